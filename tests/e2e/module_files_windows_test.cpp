// The shipped Windows files as a host, an installer and a debugger see them: a version resource
// with the module's own description, imports from system DLLs only (the compiler's runtime and
// the image libraries are linked in), no DWARF sections in the file itself but a .gnu_debuglink
// to the .debug file beside it. The PE readers of tests/support are held to their bounds on
// copies of the plug-in cut short.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/qzwin.h"
#include "support/ExportTable.h"
#include <winver.h>  // after the system headers that platform/qzwin.h includes
#include "support/QzvFileBuilder.h"

namespace {

struct Shipped {
  const char* path;
  const wchar_t* description;
  DWORD fileType;
};

std::vector<Shipped> ShippedFiles() {
  std::vector<Shipped> files = {
      {QZV_MODULE_PATH, L"QZV reader", VFT_DLL},
      {QZV_BIN_DIR "/qzv.exe", L"QZV command-line host", VFT_APP},
  };
#ifdef QZV_CODEC_PATH
  files.push_back({QZV_CODEC_PATH, L"QZV JPEG codec", VFT_DLL});
#endif
  return files;
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A string value of the version resource's first translation; nullopt when it has none.
std::optional<std::wstring> VersionString(const std::vector<BYTE>& info, const wchar_t* name) {
  struct Translation {
    WORD language, codePage;
  };
  Translation* translations = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &bytes) ||
      bytes < sizeof(Translation)) {
    return std::nullopt;
  }
  wchar_t key[96];
  swprintf(key, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage, name);
  wchar_t* value = nullptr;
  UINT chars = 0;
  if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &chars) || !value) return std::nullopt;
  return std::wstring(value);
}

TEST(ShippedFiles, CarryAVersionResourceWithTheirOwnDescription) {
  for (const Shipped& s : ShippedFiles()) {
    SCOPED_TRACE(s.path);
    const std::wstring path = qzvtest::WidePath(s.path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT bytes = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &bytes));
    ASSERT_GE(bytes, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, s.fileType);

    EXPECT_EQ(VersionString(info, L"FileDescription"), std::optional<std::wstring>(s.description));
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), std::optional<std::wstring>(Wide(FileName(s.path))));
    EXPECT_EQ(VersionString(info, L"ProductName"), std::optional<std::wstring>(L"QZV reader"));
    EXPECT_FALSE(VersionString(info, L"CompanyName").has_value()) << "no maker is named";
  }
}

std::vector<std::string> LowerImports(const std::string& path) {
  std::vector<std::string> lower;
  const auto imports = qzvtest::ModuleImports(path);
  if (!imports) return lower;
  for (std::string name : *imports) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    lower.push_back(name);
  }
  return lower;
}

// What every Windows installation has; the compiler's runtime (libgcc, libstdc++, winpthread)
// and libjpeg-turbo, libpng and zlib must be linked in, not imported.
bool IsSystemDll(const std::string& name) {
  static const std::vector<std::string> system = {"advapi32.dll", "gdi32.dll",   "kernel32.dll", "msvcrt.dll",
                                                  "ntdll.dll",    "ole32.dll",   "oleaut32.dll", "shell32.dll",
                                                  "shlwapi.dll",  "user32.dll",  "version.dll",  "winmm.dll",
                                                  "ws2_32.dll",   "bcrypt.dll",  "ucrtbase.dll"};
  return std::find(system.begin(), system.end(), name) != system.end() || name.rfind("api-ms-win-", 0) == 0;
}

// FFmpeg's DLLs (avformat-N.dll, avcodec-N.dll, avutil-N.dll): qzv.exe may import them, as
// replaceable files shipped beside it; the plug-in and the codec may not.
bool IsFfmpegDll(const std::string& name) {
  for (const char* stem : {"avformat-", "avcodec-", "avutil-"}) {
    if (name.rfind(stem, 0) == 0 && name.size() > std::strlen(stem) + 4 &&
        name.compare(name.size() - 4, 4, ".dll") == 0) {
      return true;
    }
  }
  return false;
}

TEST(ShippedFiles, ImportOnlySystemDlls) {
  for (const Shipped& s : ShippedFiles()) {
    SCOPED_TRACE(s.path);
    const bool mayImportFfmpeg = s.fileType == VFT_APP;
    ASSERT_TRUE(qzvtest::ModuleImports(s.path).has_value());
    const std::vector<std::string> lower = LowerImports(s.path);
    EXPECT_NE(std::find(lower.begin(), lower.end(), "kernel32.dll"), lower.end()) << "the import directory was read";
    for (const std::string& name : lower) {
      EXPECT_TRUE(IsSystemDll(name) || (mayImportFfmpeg && IsFfmpegDll(name))) << name << " is no system DLL";
    }
  }
}

// Each FFmpeg DLL qzv.exe imports lies beside it and needs nothing but the system and its siblings.
TEST(ShippedFiles, FfmpegDllsOfQzvLieBesideItAndImportOnlySystemDlls) {
  const std::string exe = QZV_BIN_DIR "/qzv.exe";
  std::vector<std::string> pending, seen;
  for (const std::string& name : LowerImports(exe)) {
    if (IsFfmpegDll(name)) pending.push_back(name);
  }
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    SCOPED_TRACE(name);
    const std::string path = QZV_BIN_DIR "/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << "not beside qzv.exe";
    ASSERT_TRUE(qzvtest::ModuleImports(path).has_value());
    for (const std::string& dep : LowerImports(path)) {
      if (IsFfmpegDll(dep)) {
        pending.push_back(dep);
      } else {
        EXPECT_TRUE(IsSystemDll(dep)) << dep << " is no system DLL";
      }
    }
  }
#ifdef QZV_TEST_HAS_LIBAV
  EXPECT_EQ(seen.size(), 3u) << "qzv.exe imports avformat, avcodec and avutil";
#endif
}

// CRC-32 as .gnu_debuglink stores it (reflected polynomial 0xEDB88320).
std::uint32_t Crc32(const std::vector<unsigned char>& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(ShippedFiles, KeepTheirDebugInformationInADebugFileBesideThem) {
  for (const Shipped& s : ShippedFiles()) {
    SCOPED_TRACE(s.path);
    const auto file = qzvtest::ReadModuleFile(s.path);
    ASSERT_TRUE(file.has_value());
    const auto sections = qzvtest::ModuleSections(qzvtest::ModuleBytes(*file));
    ASSERT_TRUE(sections.has_value());
    ASSERT_FALSE(sections->empty());
    const qzvtest::ModuleSection* link = nullptr;
    for (const qzvtest::ModuleSection& section : *sections) {
      EXPECT_NE(section.name.rfind(".debug", 0), 0u) << section.name << " is still in the file";
      if (section.name == ".gnu_debuglink") link = &section;
    }
    ASSERT_NE(link, nullptr) << "no .gnu_debuglink section";

    // The link: the .debug file's name, NUL, padding to four bytes, the file's CRC-32.
    const std::string debugName = FileName(s.path) + ".debug";
    const std::size_t crcAt = (debugName.size() + 1 + 3) / 4 * 4;
    ASSERT_GE(link->fileSize, crcAt + 4);
    const unsigned char* data = file->data() + link->fileOffset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), debugName);
    const std::uint32_t crc = data[crcAt] | data[crcAt + 1] << 8 | data[crcAt + 2] << 16 |
                              static_cast<std::uint32_t>(data[crcAt + 3]) << 24;

    const std::string debugPath = std::string(s.path) + ".debug";
    const auto debug = qzvtest::ReadModuleFile(debugPath);
    ASSERT_TRUE(debug.has_value()) << "no " << debugPath;
    EXPECT_EQ(crc, Crc32(*debug)) << "the link names another build's debug file";
    const auto debugSections = qzvtest::ModuleSections(qzvtest::ModuleBytes(*debug));
    ASSERT_TRUE(debugSections.has_value());
    EXPECT_TRUE(std::any_of(debugSections->begin(), debugSections->end(),
                            [](const qzvtest::ModuleSection& x) { return x.name == ".debug_info"; }))
        << "the debug file holds no DWARF";
  }
}

TEST(ModuleFileReaders, AFileCutShortGivesNoAnswerOrTheWholeOne) {
  const auto file = qzvtest::ReadModuleFile(QZV_MODULE_PATH);
  ASSERT_TRUE(file.has_value());
  const qzvtest::ModuleBytes whole(*file);
  const auto exports = qzvtest::ModuleExports(whole);
  const auto imports = qzvtest::ModuleImports(whole);
  const auto sections = qzvtest::ModuleSections(whole);
  ASSERT_TRUE(exports && imports && sections);

  // Every header byte, then cuts spread over the whole file (where the directories and the
  // string table lie).
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 4096 && n < whole.size(); ++n) cuts.push_back(n);
  for (std::size_t k = 1; k < 400; ++k) cuts.push_back(whole.size() / 400 * k + k % 7);
  cuts.push_back(whole.size() - 1);
  for (const std::size_t n : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    const qzvtest::ModuleBytes cut = whole.first(n);
    ::testing::TestPartResultArray failures;
    std::optional<std::set<std::string>> e, i;
    std::optional<std::vector<qzvtest::ModuleSection>> s;
    {
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      e = qzvtest::ModuleExports(cut);
      i = qzvtest::ModuleImports(cut);
      s = qzvtest::ModuleSections(cut);
    }
    if (e) {
      EXPECT_EQ(*e, *exports);
    }
    if (i) {
      EXPECT_EQ(*i, *imports);
    }
    if (s) {
      ASSERT_EQ(s->size(), sections->size());
      for (std::size_t k = 0; k < s->size(); ++k) EXPECT_EQ((*s)[k].name, (*sections)[k].name);
    }
    // Every answer left out was reported.
    const int missing = !e + !i + !s;
    EXPECT_GE(failures.size(), missing);
  }
}

}  // namespace
