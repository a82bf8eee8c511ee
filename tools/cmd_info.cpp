// qzv info [--json] FILE: everything the plug-in's interfaces tell of a file, and its state.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

#include "batch.h"
#include "cmd_common.h"
#include "commands.h"
#include "qzvlayout.h"

namespace qzvtool {

namespace {

std::string FieldOrderText(LONG order) {
  switch (order) {
    case 0: return "progressive";
    case 1: return "two fields per frame, field A on the even lines (1)";
    case 2: return "two fields per frame, field A on the odd lines (2)";
    default: return "unknown (" + std::to_string(order) + ")";
  }
}

// What info reports: everything the plug-in's interfaces give, and the file's state.
struct InfoFacts {
  std::uintmax_t size = 0;
  bool haveVideo = false;
  StreamFacts f;
  enum class Audio { None, Unknown, Pcm } audio = Audio::None;
  WAVEFORMATEX wfx{};
  LONGLONG samples = 0;
  bool tableRebuilt = false;   // the frame table had to be rebuilt (in memory here)
  std::string state;           // intact, repairable, unreadable
  std::string why;             // for repairable and unreadable
  // What the tool reads from the file itself (toolkit/qzvlayout.h); the plug-in does not tell them.
  bool layoutRead = false;
  std::string chroma;             // of the first picture; empty: unknown
  std::optional<std::uint32_t> mask;  // a data mask other than 0
  bool form1 = false, form2 = false;  // the stored frame tables: position table, entry list
  std::string rebuiltBecause;     // when tableRebuilt
  bool walked = false;            // the frames list was walked: the byte counts below are known
  std::uint64_t videoBytes = 0, audioBytes = 0, audioFrames = 0;
  std::uint64_t dropped = 0;      // dropped-frame entries of the stored table
};

// Why a reader finds no usable stored table, as far as the file's layout tells it.
std::string WhyRebuilt(const qzvlayout::Layout& l) {
  if (!l.positionTable && !l.entryList) return "the file holds no frame table (an interrupted capture?)";
  if (!l.headerVideoFrames || *l.headerVideoFrames <= 0) return "its header records count no video frames";
  if (l.entryList && l.entryListVideo != static_cast<std::uint64_t>(*l.headerVideoFrames)) {
    return "its entry list holds " + std::to_string(l.entryListVideo) + " video entries, its header counts " +
           std::to_string(*l.headerVideoFrames);
  }
  if (!l.entryList && l.version && *l.version >= 2) {
    return "it holds only the position table, which a header of version " + std::to_string(*l.version) + " does not use";
  }
  return "its stored table disagrees with its frames";
}

// The facts the file's own layout gives.
void ReadLayoutFacts(const std::string& file, InfoFacts& i) {
  qzvlayout::Layout layout;
  qzvlayout::FrameWalk walk;
  std::string error;
  if (!qzvlayout::ReadLayout(file, layout, error)) return;
  i.layoutRead = true;
  if (layout.mask && *layout.mask != 0) i.mask = layout.mask;
  i.form1 = layout.positionTable;
  i.form2 = layout.entryList;
  if (layout.framesList && qzvlayout::WalkFrames(file, layout, walk, error)) {
    i.chroma = qzvlayout::FirstPictureChroma(file, layout, walk);
    i.walked = true;
    i.videoBytes = walk.videoBytes;
    i.audioBytes = walk.audioBytes;
    i.audioFrames = walk.audio;
  }
  if (i.tableRebuilt) {
    i.rebuiltBecause = WhyRebuilt(layout);
  } else {
    qzvlayout::FrameInspector table;
    if (table.Open(file, error)) i.dropped = table.Table().dropped;
  }
}

std::string FormsText(const InfoFacts& i) {
  if (i.form1 && i.form2) return "forms 1 and 2 (position table and entry list)";
  if (i.form2) return "form 2 (entry list)";
  if (i.form1) return "form 1 (position table)";
  return "none";
}

std::string MaskText(std::uint32_t mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(mask));
  return text;
}

std::string Ratio(long long num, long long den, char separator) {
  return std::to_string(num) + separator + std::to_string(den);
}

// The pixel format as ffprobe names it for a JPEG stream of that chroma; empty when none fits.
std::string PixFmt(const std::string& chroma) {
  struct Name {
    const char* chroma;
    const char* pixFmt;
  } static const names[] = {{"4:2:0", "yuvj420p"}, {"4:2:2", "yuvj422p"}, {"4:4:4", "yuvj444p"},
                            {"4:1:1", "yuvj411p"}, {"4:4:0", "yuvj440p"}, {"gray", "gray"}};
  for (const Name& n : names) {
    if (chroma.compare(0, std::strlen(n.chroma), n.chroma) == 0) return n.pixFmt;
  }
  return {};
}

// The PCM codec as ffprobe names it: little-endian signed samples, unsigned at 8 bits.
std::string PcmCodecName(const WAVEFORMATEX& w) {
  if (w.wFormatTag != WAVE_FORMAT_PCM) return {};
  switch (w.wBitsPerSample) {
    case 8: return "pcm_u8";
    case 16: return "pcm_s16le";
    case 24: return "pcm_s24le";
    case 32: return "pcm_s32le";
    default: return {};
  }
}

Json StringOrNull(const std::string& s) { return s.empty() ? Json::Null() : Json::String(s); }

const char* FieldOrderKey(LONG order) { return order == 0 ? "progressive" : order == 1 ? "tt" : order == 2 ? "bb" : "unknown"; }

// Bits per second of bytes over a duration in milliseconds; null when either is unknown.
Json BitRate(bool known, std::uint64_t bytes, LONGLONG ms) {
  if (!known || ms <= 0) return Json::Null();
  return Json::Uint(static_cast<unsigned long long>(static_cast<double>(bytes) * 8000.0 / static_cast<double>(ms)));
}

// The exact sample and picture aspects as "64:45" and "16:9", or nulls.
struct Aspects {
  Json sar, dar;
};
Aspects AspectsOf(const InfoFacts& i) {
  long long sn = 0, sd = 0, pn = 0, pd = 0;
  const StreamFacts& f = i.f;
  if (!i.haveVideo || !SampleAspect(f.aspect, f.width, f.height, sn, sd) || !ExactRatio(f.aspect, pn, pd)) return {};
  return {Json::String(Ratio(sn, sd, ':')), Json::String(Ratio(pn, pd, ':'))};
}

// The "video" object (the plug-in's facts and the file's own).
Json VideoJson(const InfoFacts& i, const Aspects& aspects, const std::string& rate) {
  const StreamFacts& f = i.f;
  Json v = Json::Object();
  v.Set("codec", Json::String("jpeg"));
  v.Set("width", Json::Int(f.width));
  v.Set("height", Json::Int(f.height));
  v.Set("chroma_subsampling", StringOrNull(i.chroma));
  v.Set("data_mask", i.mask ? Json::String(MaskText(*i.mask)) : Json::Null());
  v.Set("sample_aspect_ratio", aspects.sar);
  v.Set("display_aspect_ratio", aspects.dar);
  v.Set("aspect", Json::Real(f.aspect, 6));
  v.Set("frame_rate", Json::String(rate));
  v.Set("frame_rate_value", Json::Real(f.fps, 6));
  v.Set("frames", Json::Int(f.frames));
  v.Set("duration_ms", Json::Int(f.durationMs));
  v.Set("duration", Json::Real(static_cast<double>(f.durationMs) / 1000.0, 3));
  v.Set("bit_rate", BitRate(true, i.size, f.durationMs));
  v.Set("field_order", Json::String(FieldOrderKey(f.fieldOrder)));
  v.Set("growing", Json::Bool(f.flags & QZV_VSI_FLAG_GROWING));
  v.Set("color_range", Json::String("full"));
  v.Set("dropped_frames", Json::Uint(i.dropped));
  return v;
}

// The video stream as ffprobe names its keys and values.
Json VideoStreamJson(const InfoFacts& i, const Aspects& aspects, const std::string& rate) {
  const StreamFacts& f = i.f;
  Json s = Json::Object();
  s.Set("index", Json::Int(0));
  s.Set("codec_type", Json::String("video"));
  s.Set("codec_name", Json::String("mjpeg"));
  s.Set("width", Json::Int(f.width));
  s.Set("height", Json::Int(f.height));
  s.Set("pix_fmt", StringOrNull(PixFmt(i.chroma)));
  s.Set("color_range", Json::String("pc"));
  s.Set("field_order", Json::String(FieldOrderKey(f.fieldOrder)));
  s.Set("sample_aspect_ratio", aspects.sar);
  s.Set("display_aspect_ratio", aspects.dar);
  s.Set("r_frame_rate", Json::String(rate));
  s.Set("nb_frames", Json::Int(f.frames));
  s.Set("dropped_frames", Json::Uint(i.dropped));
  s.Set("duration", Json::Real(static_cast<double>(f.durationMs) / 1000.0, 6));
  s.Set("bit_rate", BitRate(i.walked, i.videoBytes, f.durationMs));
  return s;
}

// The "audio" object and the audio stream (index: after the video stream, if any).
Json AudioJson(const InfoFacts& i) {
  const WAVEFORMATEX& w = i.wfx;
  Json a = Json::Object();
  a.Set("codec", Json::String(w.wFormatTag == WAVE_FORMAT_PCM ? "pcm" : "other"));
  a.Set("sample_rate", Json::Uint(w.nSamplesPerSec));
  a.Set("channels", Json::Uint(w.nChannels));
  a.Set("bits_per_sample", Json::Uint(w.wBitsPerSample));
  a.Set("samples", Json::Int(i.samples));
  return a;
}
Json AudioStreamJson(const InfoFacts& i, long long index) {
  const WAVEFORMATEX& w = i.wfx;
  const double seconds = w.nSamplesPerSec ? static_cast<double>(i.samples) / w.nSamplesPerSec : 0.0;
  Json s = Json::Object();
  s.Set("index", Json::Int(index));
  s.Set("codec_type", Json::String("audio"));
  s.Set("codec_name", StringOrNull(PcmCodecName(w)));
  s.Set("sample_rate", Json::Uint(w.nSamplesPerSec));
  s.Set("channels", Json::Uint(w.nChannels));
  s.Set("bits_per_sample", Json::Uint(w.wBitsPerSample));
  s.Set("nb_frames", i.walked ? Json::Uint(i.audioFrames) : Json::Null());
  s.Set("nb_samples", Json::Int(i.samples));
  s.Set("duration", Json::Real(seconds, 6));
  s.Set("bit_rate", Json::Uint(static_cast<unsigned long long>(w.nSamplesPerSec) * w.nChannels * w.wBitsPerSample));
  return s;
}

Json InfoJson(const std::string& file, const InfoFacts& i) {
  Json j = Json::Object();
  j.Set("schema_version", Json::Int(kJsonSchemaVersion));
  j.Set("file", Json::String(file));
  j.Set("size", Json::Uint(i.size));
  j.Set("container", Json::String("QZV"));
  j.Set("state", Json::String(i.state));
  j.Set("state_reason", StringOrNull(i.why));
  j.Set("frame_table", Json::String(i.state == "unreadable" ? "unknown" : i.tableRebuilt ? "needs rebuild" : "intact"));
  Json forms = Json::Array();
  if (i.form1) forms.Push(Json::Int(1));
  if (i.form2) forms.Push(Json::Int(2));
  j.Set("frame_table_forms", std::move(forms));
  j.Set("frame_table_rebuilt_because", StringOrNull(i.rebuiltBecause));
  long long rn = 0, rd = 1;
  if (i.haveVideo) RateFraction(i.f.fps, rn, rd);
  const std::string rate = Ratio(rn, rd, '/');
  const Aspects aspects = AspectsOf(i);
  Json streams = Json::Array();
  j.Set("video", i.haveVideo ? VideoJson(i, aspects, rate) : Json::Null());
  if (i.haveVideo) streams.Push(VideoStreamJson(i, aspects, rate));
  if (i.audio == InfoFacts::Audio::None) {
    j.Set("audio", Json::Null());
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    j.Set("audio", Json::String("unknown"));
  } else {
    j.Set("audio", AudioJson(i));
    streams.Push(AudioStreamJson(i, static_cast<long long>(streams.Size())));
  }
  j.Set("streams", std::move(streams));
  return j;
}

// The one line of a file among several: its state and the main facts.
std::string InfoLine(const std::string& file, const InfoFacts& i) {
  std::string line = file + ": " + i.state + (i.why.empty() ? "" : ": " + i.why);
  char text[160];
  if (i.haveVideo) {
    std::snprintf(text, sizeof text, "; %ld x %ld, %.3f fps, %lld frames, %.3f s", static_cast<long>(i.f.width),
                  static_cast<long>(i.f.height), i.f.fps, static_cast<long long>(i.f.frames),
                  static_cast<double>(i.f.durationMs) / 1000.0);
    line += text;
    if (!i.chroma.empty()) line += ", " + i.chroma;
  }
  if (i.audio == InfoFacts::Audio::Pcm) {
    std::snprintf(text, sizeof text, "; audio %lu Hz, %u ch, %u bit", static_cast<unsigned long>(i.wfx.nSamplesPerSec),
                  i.wfx.nChannels, i.wfx.wBitsPerSample);
    line += text;
  } else {
    line += "; no audio";
  }
  return line + "\n";
}

std::string InfoText(const std::string& file, const InfoFacts& i) {
  const StreamFacts& f = i.f;
  std::string out;
  auto print = [&out](const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return;
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, args...);
    line.pop_back();
    out += line;
  };
  print("file         %s\n", file.c_str());
  print("file size    %llu bytes\n", static_cast<unsigned long long>(i.size));
  print("state        %s%s%s\n", i.state.c_str(), i.why.empty() ? "" : ": ", i.why.c_str());
  if (!i.haveVideo) return out;
  print("size         %ld x %ld\n", static_cast<long>(f.width), static_cast<long>(f.height));
  long long rn = 0, rd = 1;
  RateFraction(f.fps, rn, rd);
  print("frame rate   %.3f fps (%s)\n", f.fps, Ratio(rn, rd, '/').c_str());
  print("frames       %lld\n", static_cast<long long>(f.frames));
  print("duration     %.3f s (%lld ms)\n", static_cast<double>(f.durationMs) / 1000.0,
              static_cast<long long>(f.durationMs));
  if (f.durationMs > 0) {
    print("bit rate     %llu kb/s\n",
                static_cast<unsigned long long>(static_cast<double>(i.size) * 8.0 / static_cast<double>(f.durationMs)));
  }
  long long sn = 0, sd = 0, pn = 0, pd = 0;
  if (f.aspect > 0) {
    print("aspect       %.4f\n", f.aspect);
    if (SampleAspect(f.aspect, f.width, f.height, sn, sd) && ExactRatio(f.aspect, pn, pd)) {
      print("pixel aspect %lld:%lld (picture %lld:%lld)\n", sn, sd, pn, pd);
    }
  } else {
    print("aspect       unknown\n");
  }
  print("field order  %s\n", FieldOrderText(f.fieldOrder).c_str());
  if (f.flags & QZV_VSI_FLAG_GROWING) print("capture      still being written\n");
  print("chroma       %s\n", i.chroma.empty() ? "unknown" : i.chroma.c_str());
  print("data mask    %s\n", i.mask ? MaskText(*i.mask).c_str() : "none");
  print("stored table %s\n", FormsText(i).c_str());
  if (i.tableRebuilt) {
    print("frame table  rebuilt in memory, the file is unchanged ('qzv repair %s' writes it): %s\n", file.c_str(),
                i.rebuiltBecause.empty() ? "the reason is not known" : i.rebuiltBecause.c_str());
  }
  if (i.audio == InfoFacts::Audio::None) {
    print("audio        none\n");
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    print("audio        unknown: the plug-in does not read audio yet\n");
  } else {
    const WAVEFORMATEX& w = i.wfx;
    print("audio        %s, %lu Hz, %u channel%s, %u bit\n", w.wFormatTag == WAVE_FORMAT_PCM ? "PCM" : "not PCM",
                static_cast<unsigned long>(w.nSamplesPerSec), w.nChannels, w.nChannels == 1 ? "" : "s", w.wBitsPerSample);
    const double seconds = w.nSamplesPerSec ? static_cast<double>(i.samples) / w.nSamplesPerSec : 0.0;
    print("audio length %lld samples (%.3f s)\n", static_cast<long long>(i.samples), seconds);
  }
  return out;
}

// What the plug-in tells: the frame table read or rebuilt in memory, the audio, the video facts;
// false with the message printed when the video facts cannot be had from an accepted file.
bool ReadPlugInFacts(Session& session, const std::string& file, InfoFacts& i, HRESULT& accepted, HRESULT& opened, int& rc) {
  InMemoryRebuild rebuild;
  Reader r;
  if (!MakeReader(session, r)) {
    rc = 1;
    return false;
  }
  StatusInfo status{};
  status.pProgress = &rebuild;
  r.status->SetStatusInfo(&status);  // without it the reader rebuilds in memory all the same
  struct Unhook {
    Reader& r;
    ~Unhook() {
      StatusInfo none{};
      r.status->SetStatusInfo(&none);  // clears the reader's pointer (and answers E_INVALIDARG)
    }
  } unhook{r};
  LONG reserved1 = -1, reserved2 = -1;
  accepted = r.video->CheckFile(file.c_str(), &reserved1, &reserved2);
  // The frame table: read as stored, or rebuilt in memory (an interrupted capture's header counts
  // are 0, so CheckFile refuses it; the rebuilt table still describes its whole frames).
  opened = r.audio->OpenAudio(file.c_str());
  i.tableRebuilt = rebuild.asked;
  const HRESULT audioCheck = r.audio->CheckAudioFile(file.c_str());
  if (SUCCEEDED(opened) && audioCheck == S_OK) {
    AudioStreamInfo asi;
    std::memset(&asi, 0, sizeof asi);
    if (SUCCEEDED(r.audio->GetAudioInfo(&asi))) {
      i.audio = InfoFacts::Audio::Pcm;
      i.wfx = asi.wfx;
      i.samples = asi.llTotalSamples;
    }
  } else if (audioCheck == E_NOTIMPL) {
    i.audio = InfoFacts::Audio::Unknown;
  }
  r.audio->CloseAudio();
  if (accepted == S_OK && !i.tableRebuilt) {
    i.haveVideo = ReadFacts(r, file, i.f, rc);
    return i.haveVideo;
  }
  if (SUCCEEDED(opened)) {
    // What a host's Init makes of it, from the table rebuilt in memory: the header's counts may
    // name frames that a cut copy no longer holds.
    const HRESULT init = r.video->Init(file.c_str(), nullptr, 0);
    if (SUCCEEDED(init)) i.haveVideo = ReadFacts(r, file, i.f, rc);
    r.video->Exit();
    if (i.haveVideo || accepted != S_OK) return true;
  }
  if (accepted == S_OK) {
    rc = 0;
    i.haveVideo = ReadFacts(r, file, i.f, rc);
    if (i.haveVideo && i.tableRebuilt && opened == E_FAIL) {
      // The header records' count of frames a rebuild does not find (a copy cut short).
      i.f.frames = 0;
      i.f.durationMs = 0;
    }
    return i.haveVideo;
  }
  return true;
}

void ClassifyState(const std::string& file, HRESULT accepted, HRESULT opened, InfoFacts& i) {
  if (accepted != S_OK && SUCCEEDED(opened)) {
    i.state = "repairable";
    i.why = "its header records are unfinished (an interrupted capture?); 'qzv repair " + file + "' rebuilds them";
  } else if (accepted != S_OK && opened == E_FAIL) {
    i.state = "unreadable";
    i.why = NoTableCanBeBuilt(file);
  } else if (accepted != S_OK) {
    i.state = "unreadable";
    i.why = "the plug-in finds no video frame in it (CheckFile answered " + HrName(accepted) + ")";
  } else if (i.tableRebuilt && opened == E_FAIL) {
    i.state = "unreadable";
    i.why = NoTableCanBeBuilt(file);
  } else if (i.tableRebuilt) {
    i.state = "repairable";
    i.why = "its frame table is missing or disagrees with its frames; 'qzv repair " + file + "' rebuilds it";
  } else {
    i.state = "intact";
  }
}

// One file's report: the facts as text (a block, or one line among several files) and as JSON.
FileReport InfoReport(Session& session, const std::string& file, bool oneLine) {
  FileReport report;
  report.state = "failed";
  if (!InputReadable(file, report.status)) return report;
  if (!LooksLikeQzv(file)) {
    report.status = FailText(file, kNotQzv);
    return report;
  }
  InfoFacts i;
  std::error_code ec;
  i.size = std::filesystem::file_size(PathOf(file), ec);
  HRESULT accepted = E_FAIL, opened = E_FAIL;
  if (!ReadPlugInFacts(session, file, i, accepted, opened, report.status)) return report;
  ClassifyState(file, accepted, opened, i);
  ReadLayoutFacts(file, i);
  report.state = i.state;
  report.text = oneLine ? InfoLine(file, i) : InfoText(file, i);
  report.json = InfoJson(file, i);
  return report;
}

}  // namespace

int RunInfo(Session& session, const InfoArgs& a) {
  const bool oneLine = a.batch.inputs.size() > 1 || a.batch.recursive;
  return RunBatch(session, a.batch, "info",
                  [oneLine](Session& s, const std::string& file) { return InfoReport(s, file, oneLine); });
}

Command InfoCommand() {
  static InfoArgs info;  // CLI11 writes into it while parsing
  return {"info", "print the size, frame rate, length, aspect, field order and audio of a QZV file",
          [](CLI::App& app) {
            AddBatchOptions(app, info.batch, "the QZV files (with -r: folders too)");
            app.footer("With more than one file, one line each and a summary on standard error.\n"
                       "Examples:\n  qzv info capture.qzv\n  qzv info --json capture.qzv\n  qzv info --json-lines -r archive/");
          },
          [](Session& s) { return RunInfo(s, info); }};
}

}  // namespace qzvtool
