// Lines the loaded plug-in writes while a host uses it, as the host's logger receives them.
// A copy of the module in a folder without the codec module: opening a file for video fails at
// the codec, which writes one LastError line (level 5, host flag 0x08); the reader's trace lines
// and the frame table's level-3 lines of the same call arrive only for a host bound at a
// threshold below 5. The module beside its codec: a frame request writes its level-3 site line,
// which the host's own threshold decides. Each test loads copies of its own, since a module's
// bridge keeps the first logger it bound for the rest of the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/comptr.h"
#include "platform/qzwin.h"
#include "qzv/qzv.h"
#include "support/FakeHost.h"
#include "support/FakeHostLogger.h"
#include "support/LoadedModule.h"
#include "support/QzvFileBuilder.h"

namespace {

using qzvtest::FakeHost;
using qzvtest::FakeHostLogger;
using qzvtest::HostLoggerCall;
using qzvtest::WideText;

bool Contains(const WideText& text, const char* part) {
  WideText w;
  for (const char* p = part; *p; ++p) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*p)));
  return text.find(w) != WideText::npos;
}

// Commands the logger received from call index `from` on (1 writes a line, 2 asks the threshold).
std::vector<LONG> Commands(const FakeHostLogger& logger, size_t from) {
  std::vector<LONG> out;
  const auto calls = logger.Calls();
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].kind == HostLoggerCall::Kind::Command) out.push_back(calls[i].command);
  return out;
}

// A copy of the plug-in, alone in dir (without its codec) or with its codec beside it, loaded
// for the rest of the process: its bridge keeps the logger it binds.
qzvtest::LoadedModule& LoadCopy(const qzvtest::TempDir& dir, bool withCodec, std::string& path) {
  const std::filesystem::path folder(dir.Path());
  std::vector<std::string> files = {QZV_MODULE_PATH};
#ifdef QZV_CODEC_PATH
  if (withCodec) files.push_back(QZV_CODEC_PATH);
#else
  (void)withCodec;
#endif
  for (const std::string& original : files)
    std::filesystem::copy_file(original, folder / std::filesystem::path(original).filename());
  path = (folder / std::filesystem::path(QZV_MODULE_PATH).filename()).string();
  // Never freed, like the module itself; held where the leak checker sees it.
  static auto* const kept = new std::vector<qzvtest::LoadedModule*>;
  kept->push_back(new qzvtest::LoadedModule(path));
  kept->back()->KeepLoaded();
  return *kept->back();
}

// The host's threshold at binding decides which lines the module formats at all: at 5 (the
// module's own logger threshold) its trace and level-3 lines never arrive, whatever the host
// says later; a host bound at 1 gets them.
TEST(ModuleLines, AFailedVideoOpenReachesTheHostAsOneLastErrorLineAndTraceLinesOnlyWhenAskedFor) {
  // The modules keep the loggers they bound for the rest of the process.
  static FakeHostLogger* const loggers[] = {new FakeHostLogger, new FakeHostLogger};
  const struct {
    const char* name;
    LONG bindThreshold;
    FakeHostLogger* logger;
  } cases[] = {
      {"host bound at threshold 5", 5, loggers[0]},
      {"host bound at threshold 1", 1, loggers[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qzvtest::TempDir dir;
    std::string path;
    qzvtest::LoadedModule& module = LoadCopy(dir, false, path);
    ASSERT_TRUE(module.Loaded()) << path;
    ASSERT_NE(module.setHost, nullptr);
    ASSERT_NE(module.getClassObject, nullptr);

    FakeHostLogger* const logger = c.logger;
    logger->SetThreshold(c.bindThreshold);
    FakeHost host;
    host.AddInterface(IID_IHostLogger, logger);
    ASSERT_EQ(module.setHost(&host, nullptr), S_OK);
    ASSERT_EQ(logger->CallCount(), 6u);  // the binding
    logger->SetThreshold(1);  // a later change does not lower the module's logger threshold

    // A capture without a frame table: opening it rebuilds the table in memory (many trace and
    // level-3 lines) before the decoder is created.
    qzvtest::CaptureSpec spec = qzvtest::InterleavedCapture(5, false);
    spec.tables = qzvtest::TableForms::None;
    const std::string file = dir.Write("capture.qzv", qzvtest::BuildCapture(spec).bytes);

    ComPtr<IQZVideoStream> stream;
    ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, stream.PutVoid()), S_OK);

    const size_t before = logger->CallCount();
    EXPECT_EQ(stream->Init(file.c_str(), nullptr, 0), E_FAIL);
    const auto lines = logger->Lines(before);
    ASSERT_FALSE(lines.empty());
    const auto& last = lines.back();
    EXPECT_TRUE(Contains(last.text, "QZJPEGDLL/QZJPEG/QZJPEG(85) QZCoCreateInstance: ERROR LoadLibraryEx FAILED "
                                    "for library "))
        << qzvtest::Utf8(last.text);
    EXPECT_TRUE(Contains(last.text, "QZJPEG_x64")) << qzvtest::Utf8(last.text);
    EXPECT_TRUE(Contains(last.text, "(LastError = ")) << qzvtest::Utf8(last.text);
    EXPECT_EQ(last.flags, 0x08u);
    if (c.bindThreshold == 5) {
      EXPECT_EQ(lines.size(), 1u);
      // One threshold question before the line, and nothing for the filtered lines.
      EXPECT_EQ(Commands(*logger, before), (std::vector<LONG>{2, 1}));
    } else {
      bool trace = false;
      for (const auto& line : lines) trace = trace || Contains(line.text, "CQZVFileInfo::ReadFrameTable:  WARNING");
      EXPECT_TRUE(trace) << "the rebuild's trace lines";
    }
    EXPECT_EQ(stream->Exit(), S_OK);

    // A host threshold above the line's level: the host is asked and nothing is written.
    logger->SetThreshold(6);
    const size_t quiet = logger->CallCount();
    EXPECT_EQ(stream->Init(file.c_str(), nullptr, 0), E_FAIL);
    EXPECT_TRUE(logger->Lines(quiet).empty());
    if (c.bindThreshold == 5) {
      EXPECT_EQ(Commands(*logger, quiet), (std::vector<LONG>{2}));
    }
    EXPECT_EQ(stream->Exit(), S_OK);

    stream.Reset();
    ASSERT_EQ(module.setHost(nullptr, nullptr), S_OK);
    EXPECT_EQ(host.RefCount(), 0);
  }
}

TEST(ModuleLines, AFrameRequestLineOfLevel3IsDecidedByTheHostThreshold) {
#ifndef QZV_CODEC_PATH
  GTEST_SKIP() << "the codec module QZJPEG_x64 is not built here";
#else
  // A private copy with its codec: the built module may already be bound to another test's
  // logger for the rest of the process (a bridge binds once).
  const qzvtest::TempDir dir;
  std::string path;
  qzvtest::LoadedModule& module = LoadCopy(dir, true, path);
  ASSERT_TRUE(module.Loaded()) << path;
  ASSERT_NE(module.setHost, nullptr);
  ASSERT_NE(module.getClassObject, nullptr);

  static FakeHostLogger* const logger = new FakeHostLogger;
  static FakeHost* const host = new FakeHost;  // the codec module keeps the host it was handed
  logger->SetThreshold(1);
  host->AddInterface(IID_IHostLogger, logger);
  ASSERT_EQ(module.setHost(host, nullptr), S_OK);

  // Pattern bytes, not pictures: the request fails at the decoder, after its line.
  const std::string file = dir.Write("capture.qzv", qzvtest::BuildCapture(qzvtest::InterleavedCapture(5, false)).bytes);
  ComPtr<IQZVideoStream> stream;
  ASSERT_EQ(module.CreateReader(IID_IQZVideoStream, stream.PutVoid()), S_OK);
  ASSERT_EQ(stream->Init(file.c_str(), nullptr, 0), S_OK);

  const struct {
    const char* name;
    LONG threshold;
    bool arrives;
  } cases[] = {
      {"host threshold 3 takes level 3", 3, true},
      {"host threshold 4 drops it after asking", 4, false},
      {"host threshold 0 takes nothing", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger->SetThreshold(c.threshold);
    const size_t before = logger->CallCount();
    const LONGLONG at = 80;  // frame 2 at 25 frames per second
    const BITMAPINFOHEADER* header = nullptr;
    EXPECT_EQ(stream->GetVideoFrame(QZV_TIME_FORMAT_MS, &at, nullptr, &header, nullptr, 0), E_FAIL);
    const auto lines = logger->Lines(before);
    if (c.arrives) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(Contains(lines[0].text, "CQZVVideoStream::GetVideoFrame - getting video frame   2 (MS =    80)\n"))
          << qzvtest::Utf8(lines[0].text);
      EXPECT_EQ(lines[0].flags, 0x08u);
      EXPECT_EQ(Commands(*logger, before), (std::vector<LONG>{2, 1}));
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(Commands(*logger, before), (std::vector<LONG>{2}));
    }
  }
  EXPECT_EQ(stream->Exit(), S_OK);
  stream.Reset();
#endif
}

}  // namespace
