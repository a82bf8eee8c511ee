// qzv info [--json] FILE: everything the plug-in's interfaces tell of a file, and its state.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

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
  if (layout.framesList && qzvlayout::WalkFrames(file, layout, walk, error)) i.chroma = qzvlayout::FirstPictureChroma(file, layout, walk);
  if (i.tableRebuilt) i.rebuiltBecause = WhyRebuilt(layout);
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

void PrintInfoJson(const std::string& file, const InfoFacts& i) {
  const StreamFacts& f = i.f;
  std::printf("{\n  \"file\": %s,\n  \"size\": %llu,\n  \"container\": \"QZV\",\n  \"state\": \"%s\",\n", JsonString(file).c_str(),
              static_cast<unsigned long long>(i.size), i.state.c_str());
  if (!i.why.empty()) std::printf("  \"state_reason\": %s,\n", JsonString(i.why).c_str());
  std::printf("  \"frame_table\": \"%s\",\n", i.state == "unreadable" ? "unknown" : i.tableRebuilt ? "needs rebuild" : "intact");
  std::printf("  \"frame_table_forms\": [%s],\n", i.form1 && i.form2 ? "1, 2" : i.form2 ? "2" : i.form1 ? "1" : "");
  std::printf("  \"frame_table_rebuilt_because\": %s,\n", i.rebuiltBecause.empty() ? "null" : JsonString(i.rebuiltBecause).c_str());
  if (!i.haveVideo) {
    std::printf("  \"video\": null,\n");
  } else {
    long long rn = 0, rd = 1, sn = 0, sd = 0, pn = 0, pd = 0;
    RateFraction(f.fps, rn, rd);
    const bool aspect = SampleAspect(f.aspect, f.width, f.height, sn, sd) && ExactRatio(f.aspect, pn, pd);
    std::printf("  \"video\": {\n    \"codec\": \"jpeg\",\n    \"width\": %ld,\n    \"height\": %ld,\n", static_cast<long>(f.width),
                static_cast<long>(f.height));
    std::printf("    \"chroma_subsampling\": %s,\n    \"data_mask\": %s,\n", i.chroma.empty() ? "null" : JsonString(i.chroma).c_str(),
                i.mask ? JsonString(MaskText(*i.mask)).c_str() : "null");
    if (aspect) {
      std::printf("    \"sample_aspect_ratio\": \"%s\",\n    \"display_aspect_ratio\": \"%s\",\n", Ratio(sn, sd, ':').c_str(),
                  Ratio(pn, pd, ':').c_str());
    } else {
      std::printf("    \"sample_aspect_ratio\": null,\n    \"display_aspect_ratio\": null,\n");
    }
    std::printf("    \"aspect\": %.6f,\n    \"frame_rate\": \"%s\",\n    \"frame_rate_value\": %.6f,\n", f.aspect,
                Ratio(rn, rd, '/').c_str(), f.fps);
    std::printf("    \"frames\": %lld,\n    \"duration_ms\": %lld,\n    \"duration\": %.3f,\n", static_cast<long long>(f.frames),
                static_cast<long long>(f.durationMs), static_cast<double>(f.durationMs) / 1000.0);
    if (f.durationMs > 0) {
      std::printf("    \"bit_rate\": %llu,\n",
                  static_cast<unsigned long long>(static_cast<double>(i.size) * 8000.0 / static_cast<double>(f.durationMs)));
    } else {
      std::printf("    \"bit_rate\": null,\n");
    }
    std::printf("    \"field_order\": \"%s\",\n    \"growing\": %s,\n    \"color_range\": \"full\"\n  },\n",
                f.fieldOrder == 0 ? "progressive" : f.fieldOrder == 1 ? "tt" : f.fieldOrder == 2 ? "bb" : "unknown",
                f.flags & QZV_VSI_FLAG_GROWING ? "true" : "false");
  }
  if (i.audio == InfoFacts::Audio::None) {
    std::printf("  \"audio\": null\n}\n");
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    std::printf("  \"audio\": \"unknown\"\n}\n");
  } else {
    std::printf("  \"audio\": {\n    \"codec\": \"%s\",\n    \"sample_rate\": %lu,\n    \"channels\": %u,\n"
                "    \"bits_per_sample\": %u,\n    \"samples\": %lld\n  }\n}\n",
                i.wfx.wFormatTag == WAVE_FORMAT_PCM ? "pcm" : "other", static_cast<unsigned long>(i.wfx.nSamplesPerSec),
                i.wfx.nChannels, i.wfx.wBitsPerSample, static_cast<long long>(i.samples));
  }
}

void PrintInfoText(const std::string& file, const InfoFacts& i) {
  const StreamFacts& f = i.f;
  std::printf("file         %s\n", file.c_str());
  std::printf("file size    %llu bytes\n", static_cast<unsigned long long>(i.size));
  std::printf("state        %s%s%s\n", i.state.c_str(), i.why.empty() ? "" : ": ", i.why.c_str());
  if (!i.haveVideo) return;
  std::printf("size         %ld x %ld\n", static_cast<long>(f.width), static_cast<long>(f.height));
  long long rn = 0, rd = 1;
  RateFraction(f.fps, rn, rd);
  std::printf("frame rate   %.3f fps (%s)\n", f.fps, Ratio(rn, rd, '/').c_str());
  std::printf("frames       %lld\n", static_cast<long long>(f.frames));
  std::printf("duration     %.3f s (%lld ms)\n", static_cast<double>(f.durationMs) / 1000.0,
              static_cast<long long>(f.durationMs));
  if (f.durationMs > 0) {
    std::printf("bit rate     %llu kb/s\n",
                static_cast<unsigned long long>(static_cast<double>(i.size) * 8.0 / static_cast<double>(f.durationMs)));
  }
  long long sn = 0, sd = 0, pn = 0, pd = 0;
  if (f.aspect > 0) {
    std::printf("aspect       %.4f\n", f.aspect);
    if (SampleAspect(f.aspect, f.width, f.height, sn, sd) && ExactRatio(f.aspect, pn, pd)) {
      std::printf("pixel aspect %lld:%lld (picture %lld:%lld)\n", sn, sd, pn, pd);
    }
  } else {
    std::printf("aspect       unknown\n");
  }
  std::printf("field order  %s\n", FieldOrderText(f.fieldOrder).c_str());
  if (f.flags & QZV_VSI_FLAG_GROWING) std::printf("capture      still being written\n");
  std::printf("chroma       %s\n", i.chroma.empty() ? "unknown" : i.chroma.c_str());
  std::printf("data mask    %s\n", i.mask ? MaskText(*i.mask).c_str() : "none");
  std::printf("stored table %s\n", FormsText(i).c_str());
  if (i.tableRebuilt) {
    std::printf("frame table  rebuilt in memory, the file is unchanged ('qzv repair %s' writes it): %s\n", file.c_str(),
                i.rebuiltBecause.empty() ? "the reason is not known" : i.rebuiltBecause.c_str());
  }
  if (i.audio == InfoFacts::Audio::None) {
    std::printf("audio        none\n");
  } else if (i.audio == InfoFacts::Audio::Unknown) {
    std::printf("audio        unknown: the plug-in does not read audio yet\n");
  } else {
    const WAVEFORMATEX& w = i.wfx;
    std::printf("audio        %s, %lu Hz, %u channel%s, %u bit\n", w.wFormatTag == WAVE_FORMAT_PCM ? "PCM" : "not PCM",
                static_cast<unsigned long>(w.nSamplesPerSec), w.nChannels, w.nChannels == 1 ? "" : "s", w.wBitsPerSample);
    const double seconds = w.nSamplesPerSec ? static_cast<double>(i.samples) / w.nSamplesPerSec : 0.0;
    std::printf("audio length %lld samples (%.3f s)\n", static_cast<long long>(i.samples), seconds);
  }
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

}  // namespace

int RunInfo(Session& session, const InfoArgs& a) {
  if (int rc = 0; !InputReadable(a.file, rc)) return rc;
  if (!LooksLikeQzv(a.file)) return FailText(a.file, kNotQzv);
  InfoFacts i;
  std::error_code ec;
  i.size = std::filesystem::file_size(PathOf(a.file), ec);
  HRESULT accepted = E_FAIL, opened = E_FAIL;
  if (int rc = 0; !ReadPlugInFacts(session, a.file, i, accepted, opened, rc)) return rc;
  ClassifyState(a.file, accepted, opened, i);
  ReadLayoutFacts(a.file, i);
  if (a.json) {
    PrintInfoJson(a.file, i);
  } else {
    PrintInfoText(a.file, i);
  }
  return 0;
}

Command InfoCommand() {
  static InfoArgs info;  // CLI11 writes into it while parsing
  return {"info", "print the size, frame rate, length, aspect, field order and audio of a QZV file",
          [](CLI::App& app) {
            app.add_option("FILE", info.file, "the QZV file")->required();
            app.add_flag("--json", info.json, "print one JSON object");
            app.footer("Examples:\n  qzv info capture.qzv\n  qzv info --json capture.qzv");
          },
          [](Session& s) { return RunInfo(s, info); }};
}

}  // namespace qzvtool
