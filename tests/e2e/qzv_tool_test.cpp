// The built qzv tool, run as a user runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/QzvRun.h"
#include "platform/qzwin.h"

namespace {

using qzvtest::Contains;
using qzvtest::Q;
using qzvtest::RunQzv;
using qzvtest::ToolRun;

// The demo's folder for this test, below the test's temporary folder.
std::string DemoFolder() {
  // GoogleTest gives a null current_test_info() outside a running test, so this may be called only
  // from a test body. Within one test it yields the same path each time, which lets a test pass
  // the folder to the tool and later call this again to delete it.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "qzv_demo_" + test->name();
}

TEST(QzvTool, PrintsThePlugInInformation) {
  const char* const expected[] = {
      "format       QZV\n",
      "description  Internal QZV Import\n",
      "plug-in ID   {4D50CF6F-1664-46D9-B3AB-DC3267F3A024}\n",
      "interfaces   IQZVideoStream IQZVideoImportPlugIn IQZStatus IQZClientServerExchange2 IQZBasicAudioReader "
      "IQZColorFormatSupport\n",
  };
  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"plug-in found beside the tool", "plugin"},
      {"plug-in named on the command line", "plugin --plugin \"" QZV_MODULE_PATH "\""},
      {"the demo shows the same", "demo --dir \"" + DemoFolder() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    std::filesystem::remove_all(DemoFolder());
    EXPECT_EQ(r.status, 0) << r.err;
    // On standard error the demo shows its repair's progress and what check says of the torn
    // copy; no other "qzv: " line, which would be a failure.
    if (c.args.rfind("demo", 0) == 0) {
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("qzv: ", 0) != 0) continue;
        EXPECT_TRUE(line.find("-torn.qzv: repairable: its header records are unfinished") != std::string::npos) << line;
      }
    } else {
      EXPECT_EQ(r.err, "");
    }
    for (const char* line : expected) EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    EXPECT_NE(r.out.find("plug-in      "), std::string::npos);
  }
}

TEST(QzvTool, DemoSeesThePlugInLetGo) {
  const std::string folder = DemoFolder();
  std::filesystem::remove_all(folder);
  EXPECT_EQ(RunQzv("demo --dir \"" + folder + "\"").status, 0);
  // Again over the first run's files, as scripts/demo.sh does in the same folder each time.
  const ToolRun r = RunQzv("demo --dir \"" + folder + "\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("readers released, module can unload: yes\n"), std::string::npos) << r.out;
  if (r.out.find("cannot encode JPEG") != std::string::npos) GTEST_SKIP() << "no sample file without a JPEG encoder";
  // The built-in sample: written, accepted, described and a frame decoded by the plug-in; a torn
  // copy found repairable and repaired into a new file; all of it kept in the folder the demo names.
  for (const char* line : {": 25 video frames (320 x 240, 25.000 fps, 4:2:0 JPEG), 25 audio frames", ": a QZV file the plug-in accepts\n",
                           "frames       25\n", "duration     1.000 s (1000 ms)\n", "audio length 48000 samples (1.000 s)\n",
                           "(torn: the capture stops at byte ", "(exit 3)\n",
                           ": frame table rebuilt and written: 19 video frames (0.760 s)\n", "frames       19\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in:\n" << r.out;
  }
  EXPECT_NE(r.err.find(": frame 12 (at 480 ms) written to "), std::string::npos) << r.err;
  const std::size_t at = r.out.find("qzv check ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string sample = r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  const std::string stem = sample.substr(0, sample.size() - 4);
  EXPECT_EQ(std::filesystem::path(sample).parent_path(), std::filesystem::path(folder)) << sample;
  EXPECT_NE(r.out.find("The demo's files are in " + folder + ":\n"), std::string::npos) << r.out;
  for (const std::string& f : {sample, stem + ".png", stem + "-torn.qzv", stem + "-repaired.qzv"}) {
    EXPECT_TRUE(std::ifstream(f).good()) << f << " is not kept";
    EXPECT_NE(r.out.find("  " + f + "  "), std::string::npos) << f << " not named in:\n" << r.out;
  }
  EXPECT_EQ(RunQzv("check \"" + stem + "-torn.qzv\"").status, 3) << "the torn copy stays torn";
  std::filesystem::remove_all(folder);
}

TEST(QzvTool, Failures) {
  struct Case {
    const char* name;
    std::string args;
    const char* err;  // part of the message on standard error
  } cases[] = {
      {"plug-in that does not exist", "plugin --plugin /nonexistent/QZVReader_x64.dll", "qzv: cannot load the plug-in"},
      {"a module that is no plug-in: the tool itself", "plugin --plugin \"" QZV_BIN_DIR "/qzv\"", "qzv: "},
      {"no subcommand", "", "A subcommand is required"},
      {"unknown subcommand", "frobnicate", "qzv: frobnicate: no such command (qzv --help lists them)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// A plug-in that does not load is named by the path the loader tried, with the platform's text
// and, where the loader says more than that (dlerror on POSIX), the loader's own words.
TEST(QzvTool, APlugInThatDoesNotLoadIsNamedWithTheLoadersWords) {
  qzvtest::TempDir dir;
  const std::string text = dir.Path() + "/text.so";
  std::ofstream(text) << "not a module\n";
  const struct Case {
    const char* name;
    std::string path, tried;
    const char* system;  // the platform's text
    const char* loader;  // part of what the dynamic loader says (POSIX)
  } cases[] = {
      {"no such file", "/nonexistent/QZVReader_x64.dll", QZ_PLATFORM_WINDOWS ? "/nonexistent/QZVReader_x64.dll" : "/nonexistent/QZVReader_x64.so",
       "(error 126)", "cannot open shared object file"},
      {"a file that is no module", text, text, "(error 193)", "text.so: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = RunQzv("plugin --plugin " + Q(c.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "qzv: cannot load the plug-in " + c.tried + ": ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.system)) << r.err;
    EXPECT_EQ(Contains(r.err, std::string("; the loader says: ")), !QZ_PLATFORM_WINDOWS) << r.err;
    if (!QZ_PLATFORM_WINDOWS) {
      EXPECT_TRUE(Contains(r.err, c.loader)) << r.err;
    }
  }
}

}  // namespace
