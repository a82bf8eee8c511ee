// qzv check FILE...: exit 0 when the plug-in accepts a file and reads its frame table as stored,
// 3 when 'qzv repair' makes it whole, 1 when nothing in it can be read; with --frames also every
// video frame decoded and every audio frame read, as a host reads them (4 when any is damaged).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

#include "batch.h"
#include "cmd_common.h"
#include "commands.h"
#include "qzvlayout.h"

namespace qzvtool {

namespace {

// The state and reason of a file, as the frame table tells them (the check without --frames).
struct TableState {
  int status = 0;
  std::string state;   // intact, repairable, unreadable, failed
  std::string reason;  // empty for intact
};

TableState CheckTable(Session& session, const std::string& file) {
  TableState t;
  t.state = "unreadable";
  auto fail = [&](const std::string& what) {
    t.status = FailText(file, "unreadable: " + what);
    t.reason = what;
    return t;
  };
  auto repairable = [&](const std::string& what) {
    ErrorLine("qzv: " + file + ": repairable: " + what);
    t.status = kCheckNeedsRepair;
    t.state = "repairable";
    t.reason = what;
    return t;
  };
  if (const std::string problem = InputProblem(file); !problem.empty()) {
    t.status = FailText(file, problem);
    t.state = "failed";
    t.reason = problem;
    return t;
  }
  Reader r;
  if (!MakeReader(session, r)) {
    t.status = 1;
    t.state = "failed";
    t.reason = "the plug-in creates no reader";
    return t;
  }
  LONG reserved1 = -1, reserved2 = -1;
  const HRESULT accepted = r.video->CheckFile(file.c_str(), &reserved1, &reserved2);
  if (accepted == E_FAIL && LooksLikeQzv(file)) {
    const HRESULT rebuilt = OpenWithRebuildInMemory(session, file);
    if (SUCCEEDED(rebuilt)) {
      return repairable("its header records are unfinished (an interrupted capture?); 'qzv repair " + file +
                        "' rebuilds them");
    }
    if (rebuilt == E_FAIL) return fail(NoTableCanBeBuilt(file));
  }
  // CheckWith prints its own message; its reason is the message's text.
  std::string said;
  {
    MessageCapture capture(said, MessageCapture::ProgressShown());
    t.status = CheckWith(r, file, true);
  }
  if (t.status != 0) {
    if (!said.empty()) ErrorLine(said.substr(0, said.size() - 1));
    const std::string prefix = "qzv: " + file + ": ";
    t.reason = said.compare(0, prefix.size(), prefix) == 0 ? said.substr(prefix.size(), said.size() - prefix.size() - 1) : said;
    if (!LooksLikeQzv(file)) t.state = "failed";
    return t;
  }
  // CheckFile reads only the header records. The file is intact when its frame table also reads
  // without a rebuild: a reader that has to rebuild asks first, and the refusal keeps every byte.
  const ToolProgress& progress = SetProgress(r, file, Consent::No);
  const HRESULT hr = r.audio->OpenAudio(file.c_str());
  r.audio->CloseAudio();
  // Repairable only when a rebuild finds frames: a copy cut before its first whole frame has none,
  // whatever its header records count.
  if (progress.Asked() && OpenWithRebuildInMemory(session, file) == E_FAIL) return fail(NoTableCanBeBuilt(file));
  if (progress.Asked()) {
    return repairable("its frame table is missing or disagrees with its frames; 'qzv repair " + file + "' rebuilds it");
  }
  if (FAILED(hr)) {
    t.reason = OpenProblem(file, hr);
    t.status = Fail(file, t.reason, "OpenAudio", hr);
    return t;
  }
  t.state = "intact";
  return t;
}

// A frame that does not read: which one, where and why.
struct Damage {
  bool audio = false;
  std::optional<std::uint64_t> index;  // unknown for audio read without an entry list
  LONGLONG ms = 0;
  std::optional<std::uint64_t> pos;
  std::string why;
};

std::string DamageText(const Damage& d) {
  std::string t = d.audio ? "audio frame " : "frame ";
  t += d.index ? std::to_string(*d.index) : std::string("?");
  t += " (at " + std::to_string(d.ms) + " ms";
  if (d.pos) t += ", byte offset " + std::to_string(*d.pos);
  return t + ") is damaged: " + d.why;
}

struct FramesFound {
  int status = 0;  // 1: the walk itself could not be made (the message is printed)
  LONGLONG video = 0;
  std::optional<std::uint64_t> audio;  // audio frames read; unknown without an entry list
  bool haveAudio = false;
  std::uint64_t videoDamaged = 0, audioDamaged = 0;
  std::vector<Damage> damage;
};

const GUID* FormatGuid(PixelFormat f) { return f == PixelFormat::YV12 ? &QZV_COLOR_YV12 : &QZV_COLOR_YUY2; }

// Every video frame through GetVideoFrame, walking forward as a player does (so the plug-in
// decodes ahead on its workers), in the first colour format the file's frames come in.
void CheckVideoFrames(Session& session, const std::string& file, qzvlayout::FrameInspector& inspector, FramesFound& found) {
  Reader r;
  if (!MakeReader(session, r)) {
    found.status = 1;
    return;
  }
  if (!InitVideo(r, file, found.status)) return;
  struct Exit {
    Reader& r;
    ~Exit() { r.video->Exit(); }
  } exit{r};
  StreamFacts f;
  if (!ReadFacts(r, file, f, found.status)) return;
  found.video = f.fps > 0 ? f.frames : 0;
  constexpr PixelFormat kFormats[] = {PixelFormat::YV12, PixelFormat::YUY2, PixelFormat::RGB24};
  std::size_t format = 0;
  bool proven = false;  // a frame came in kFormats[format]: a frame that does not come is damaged
  ProgressLine progress(file, found.video);
  for (LONGLONG i = 0; i < found.video; ++i) {
    LONGLONG ms = FrameTime(i, f.fps);
    const BITMAPINFOHEADER* header = nullptr;
    HRESULT hr = E_FAIL;
    qzvlayout::FrameDiagnosis d;
    for (std::size_t tried = proven ? format : 0; tried < std::size(kFormats); ++tried) {
      hr = kFormats[tried] == PixelFormat::RGB24 ? S_OK : r.color->SetColorFormat(FormatGuid(kFormats[tried]), 0, QZV_COLOR_FORMAT_REQUEST);
      if (SUCCEEDED(hr)) {
        header = nullptr;
        hr = r.video->GetVideoFrame(QZV_TIME_FORMAT_MS, &ms, nullptr, &header, nullptr, 0);
        if (SUCCEEDED(hr) && header) {
          format = tried;
          proven = true;
          break;
        }
        if (hr == E_OUTOFMEMORY) break;  // says nothing of the format or the frame
      } else if (hr != E_NOTIMPL || proven) {
        found.status = Fail(file, "the colour format was refused", "SetColorFormat", hr, false);
        return;
      }
      // A frame that does not come in a colour format no frame came in yet may be a refusal of
      // the format: the next one is tried, unless the chunk shows the damage.
      d = inspector.Video(static_cast<std::uint64_t>(i));
      if (proven || (d.known && d.broken)) break;
    }
    if (!(SUCCEEDED(hr) && header)) {
      if (!d.known) d = inspector.Video(static_cast<std::uint64_t>(i));
      Damage damage{false, static_cast<std::uint64_t>(i), ms, {}, d.known ? d.what : "the plug-in delivers no picture"};
      if (d.known) damage.pos = d.pos;
      if (hr == E_OUTOFMEMORY) {
        found.status = Fail(file, "frame " + std::to_string(i) + " could not be decoded", "GetVideoFrame", hr);
        return;
      }
      ErrorLine("qzv: " + file + ": " + DamageText(damage) + " (GetVideoFrame answered " + HrName(FAILED(hr) ? hr : E_POINTER) + ")");
      found.damage.push_back(std::move(damage));
      ++found.videoDamaged;
    }
    progress.Update(i + 1);
  }
}

// The audio stream of an open reader, read in requests of at most 1 MiB.
class AudioReads {
 public:
  AudioReads(Reader& r, const WAVEFORMATEX& w, std::uint64_t total)
      : m_r(r), m_rate(w.nSamplesPerSec), m_frameBytes(static_cast<std::uint64_t>(w.nChannels) * ((w.wBitsPerSample + 7) / 8)),
        m_total(total), m_block(std::max<std::uint64_t>(1, (1u << 20) / std::max<std::uint64_t>(1, m_frameBytes))),
        m_buffer(static_cast<std::size_t>(m_block * m_frameBytes)) {}
  // Samples [start, start + count) up to the end: S_OK, S_FALSE when the plug-in stood zeros in
  // for some (a frame it cannot read), or the first failure.
  HRESULT Read(std::uint64_t start, std::uint64_t count) {
    HRESULT result = S_OK;
    for (std::uint64_t at = start; at < start + count && at < m_total; at += m_block) {
      const std::uint64_t n = std::min({m_block, start + count - at, m_total - at});
      const HRESULT hr = m_r.audio->GetAudioBuffer(static_cast<LONGLONG>(at), m_buffer.data(), static_cast<LONG>(n * m_frameBytes));
      if (FAILED(hr)) return hr;
      if (hr != S_OK) result = S_FALSE;
    }
    return result;
  }
  LONGLONG Ms(std::uint64_t sample) const { return static_cast<LONGLONG>(sample * 1000 / m_rate); }
  std::uint64_t Total() const { return m_total; }
  std::uint64_t Rate() const { return m_rate; }

 private:
  Reader& m_r;
  std::uint64_t m_rate, m_frameBytes, m_total, m_block;
  Bytes m_buffer;
};

// OpenAudio and the format; false with found.status set and the message printed.
bool OpenAudioOf(Reader& r, const std::string& file, FramesFound& found, WAVEFORMATEX& w, std::uint64_t& total) {
  SetProgress(r, file, Consent::No);
  HRESULT hr = r.audio->OpenAudio(file.c_str());
  if (FAILED(hr)) {
    found.status = Fail(file, "the plug-in cannot read its audio", "OpenAudio", hr);
    return false;
  }
  AudioStreamInfo asi;
  std::memset(&asi, 0, sizeof asi);
  hr = r.audio->GetAudioInfo(&asi);
  if (FAILED(hr)) {
    found.status = Fail(file, "the plug-in gives no audio format", "GetAudioInfo", hr);
    return false;
  }
  w = asi.wfx;
  total = asi.llTotalSamples > 0 ? static_cast<std::uint64_t>(asi.llTotalSamples) : 0;
  if (w.nChannels == 0 || w.wBitsPerSample == 0 || w.nSamplesPerSec == 0) {
    found.status = FailText(file, "its audio format record names no samples (" + std::to_string(w.nChannels) + " channels, " +
                                      std::to_string(w.wBitsPerSample) + " bits, " + std::to_string(w.nSamplesPerSec) + " Hz)");
    return false;
  }
  return true;
}

// Every audio frame through GetAudioBuffer: one request per frame of the stored entry list (so
// that a frame the plug-in stands zeros in for is named), else one second at a time. A failure
// is no damage in the file (memory ran out, the file went away): the walk fails.
void CheckAudioFrames(Session& session, const std::string& file, qzvlayout::FrameInspector& inspector, FramesFound& found) {
  Reader r;
  if (!MakeReader(session, r)) {
    found.status = 1;
    return;
  }
  if (r.audio->CheckAudioFile(file.c_str()) != S_OK) return;  // no audio
  found.haveAudio = true;
  struct Closer {
    Reader& r;
    ~Closer() { r.audio->CloseAudio(); }
  } closer{r};
  WAVEFORMATEX w{};
  std::uint64_t total = 0;
  if (!OpenAudioOf(r, file, found, w, total)) return;
  AudioReads audio(r, w, total);
  // Samples [start, start + count) that do not read are one damaged frame (index and offset
  // when the entry list names it); false when the walk failed.
  auto check = [&](std::uint64_t start, std::uint64_t count, std::optional<std::size_t> k) {
    const HRESULT hr = audio.Read(start, count);
    if (FAILED(hr)) {
      found.status = Fail(file, "no audio at sample " + std::to_string(start), "GetAudioBuffer", hr);
      return false;
    }
    if (hr == S_OK) return true;
    Damage damage{true, {}, audio.Ms(start), {},
                  "samples " + std::to_string(start) + " to " + std::to_string(start + count - 1) + " hold an audio frame that cannot be read"};
    if (k) {
      damage.index = *k;
      damage.pos = inspector.Table().audio[*k].pos;
      damage.why = inspector.Audio(*k).what;
    }
    ErrorLine("qzv: " + file + ": " + DamageText(damage) + "; zeros stand in for its samples");
    found.damage.push_back(std::move(damage));
    ++found.audioDamaged;
    return true;
  };
  const std::vector<qzvlayout::StoredEntry>& entries = inspector.Table().audio;
  if (!entries.empty()) {
    std::uint64_t start = 0;
    for (std::size_t k = 0; k < entries.size() && start < total; start += entries[k].samples, ++k) {
      if (!check(start, entries[k].samples, k)) return;
    }
    found.audio = entries.size();
    return;
  }
  for (std::uint64_t at = 0; at < total; at += audio.Rate()) {
    if (!check(at, std::min(audio.Rate(), total - at), std::nullopt)) return;
  }
}

Json DamageJson(const Damage& d) {
  Json j = Json::Object();
  j.Set("stream", Json::String(d.audio ? "audio" : "video"));
  j.Set("index", d.index ? Json::Uint(*d.index) : Json::Null());
  j.Set("time_ms", Json::Int(d.ms));
  j.Set("byte_offset", d.pos ? Json::Uint(*d.pos) : Json::Null());
  j.Set("reason", Json::String(d.why));
  return j;
}

FileReport CheckReport(Session& session, const std::string& file, bool frames) {
  const TableState t = CheckTable(session, file);
  FileReport report;
  report.status = t.status;
  report.state = t.state;
  std::string reason = t.reason;
  FramesFound found;
  const bool walk = frames && t.status == 0;
  if (walk) {
    qzvlayout::FrameInspector inspector;
    std::string error;
    if (!inspector.Open(file, error)) {
      found.status = FailText(file, error);
    } else {
      CheckVideoFrames(session, file, inspector, found);
      if (found.status == 0) CheckAudioFrames(session, file, inspector, found);
    }
    if (found.status != 0) {
      report.status = found.status;
      report.state = "failed";
      reason = "its frames could not be walked";
    } else if (!found.damage.empty()) {
      report.status = kCheckDamagedFrames;
      report.state = "damaged";
      reason = std::to_string(found.videoDamaged) + " of " + std::to_string(found.video) + " video frames";
      if (found.haveAudio) {
        reason += " and " + std::to_string(found.audioDamaged) +
                  (found.audio ? " of " + std::to_string(*found.audio) : std::string()) + " audio frames";
      }
      reason += " do not read";
      ErrorLine("qzv: " + file + ": damaged: " + reason + "; 'qzv salvage " + file +
                " -o NEW' writes the others into a new file");
    }
  }
  if (report.status == 0) {
    report.text = file + ": a QZV file the plug-in accepts";
    if (walk) {
      report.text += "; its " + std::to_string(found.video) + " video frames decode";
      if (found.haveAudio) {
        report.text += found.audio ? " and its " + std::to_string(*found.audio) + " audio frames read" : " and its audio reads";
      }
    }
    report.text += "\n";
  }
  Json j = Json::Object();
  j.Set("schema_version", Json::Int(kJsonSchemaVersion));
  j.Set("file", Json::String(file));
  j.Set("state", Json::String(report.state));
  j.Set("state_reason", reason.empty() ? Json::Null() : Json::String(reason));
  j.Set("exit_status", Json::Int(report.status));
  j.Set("frames_checked", Json::Bool(walk && found.status == 0));
  const bool counted = walk && found.status == 0;
  j.Set("video_frames", counted ? Json::Int(found.video) : Json::Null());
  j.Set("video_damaged", counted ? Json::Uint(found.videoDamaged) : Json::Null());
  j.Set("audio_frames", counted && found.audio ? Json::Uint(*found.audio) : Json::Null());
  j.Set("audio_damaged", counted && found.haveAudio ? Json::Uint(found.audioDamaged) : Json::Null());
  Json damaged = Json::Array();
  for (const Damage& d : found.damage) damaged.Push(DamageJson(d));
  j.Set("damaged", std::move(damaged));
  report.json = std::move(j);
  return report;
}

}  // namespace

int RunCheck(Session& session, const CheckArgs& a) {
  if (a.frames) {
    // The frames are decoded in the file's own YUV format where the plug-in offers it, and ahead
    // on worker threads while the walk goes forward (QZV_DECODE_AHEAD still decides when set).
    session.Host().SetFeature(QZV_FEATURE_NON_RGB, true);
    session.Host().SetFeature(QZV_FEATURE_YV12_TO_YUY2, false);
    session.Host().SetFeature(QZV_FEATURE_DECODE_AHEAD, true);
  }
  return RunBatch(session, a.batch, "check",
                  [frames = a.frames](Session& s, const std::string& file) { return CheckReport(s, file, frames); });
}

Command CheckCommand() {
  static CheckArgs check;  // CLI11 writes into it while parsing
  return {"check", "tell intact (exit 0), repairable (3) and unreadable (1) files apart; --frames reads every frame",
          [](CLI::App& app) {
            AddBatchOptions(app, check.batch, "the QZV files (with -r: folders too)");
            app.add_flag("--frames", check.frames,
                         "also decode every video frame and read every audio frame, and name each damaged one (exit 4)");
            app.footer("Exit status: 0 intact, 3 repairable ('qzv repair' rebuilds its frame table), 4 damaged frames (--frames),\n"
                       "1 unreadable, 2 a usage error; of several files the worst: 1, then 4, then 3.\n"
                       "Examples:\n  qzv check capture.qzv && echo intact\n  qzv check --frames capture.qzv\n"
                       "  qzv check -r archive/ --jobs 4 --json-lines > report.jsonl");
          },
          [](Session& s) { return RunCheck(s, check); }};
}

}  // namespace qzvtool
