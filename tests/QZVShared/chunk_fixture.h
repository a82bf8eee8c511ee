// Hand-built chunk files for the chunk layer tests: bytes are laid down one by one, so that a
// test controls every size, including wrong ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>


#include "QZVShared/Riff64.h"
#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace chunktest {

class Bytes {
 public:
  std::size_t size() const { return b_.size(); }
  const std::vector<std::uint8_t>& data() const { return b_; }

  Bytes& Id(const char* id, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(id[i]));
    return *this;
  }
  Bytes& U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& Fill(std::size_t n, std::uint8_t value = 0xA5) {
    b_.insert(b_.end(), n, value);
    return *this;
  }
  // A leaf with n data bytes and its true size (or the given one).
  Bytes& Leaf(const char* id, std::size_t n) { return Leaf(id, n, n); }
  Bytes& Leaf(const char* id, std::size_t n, std::uint64_t recordedSize) {
    return Id(id, 8).U64(recordedSize).Fill(n);
  }
  Bytes& Leaf32(const char* id, std::uint32_t n) { return Id(id, 4).U32(n).Fill(n, 0x5A); }
  // Opens a list; EndList patches its size to the bytes written since.
  std::size_t BeginList(const char* id, const char* type, std::uint64_t size = 0) {
    std::size_t at = b_.size();
    Id(id, 8).U64(size).Id(type, 8);
    return at;
  }
  Bytes& EndList(std::size_t at) {
    SetU64(at + 8, b_.size() - at - 24);
    return *this;
  }
  Bytes& SetU64(std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }

 private:
  std::vector<std::uint8_t> b_;
};

inline std::basic_string<WCHAR> Wide(const std::string& ascii) { return std::basic_string<WCHAR>(ascii.begin(), ascii.end()); }

// A temporary directory and handles on files written into it.
class ChunkFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qzvtest::MakeUniqueDir(::testing::TempDir(), "qzchunk_");
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the bytes to a new file and opens it (closed at the end of the test).
  HANDLE OpenBytes(const Bytes& bytes, DWORD access = GENERIC_READ) {
    const std::string name = "f" + std::to_string(counter_++);
    {
      std::ofstream out(Path(name), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data().data()), static_cast<std::streamsize>(bytes.size()));
    }
    return OpenName(name, access);
  }
  HANDLE OpenName(const std::string& name, DWORD access) {
    HANDLE h = CreateFileW(Wide(Path(name)).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  std::vector<std::uint8_t> FileBytes(HANDLE h) {
    LONGLONG size = FileSize64(h);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size > 0 ? size : 0));
    DWORD got = 0;
    EXPECT_TRUE(QzReadFileAt(h, 0, out.data(), static_cast<DWORD>(out.size()), &got));
    out.resize(got);
    return out;
  }
  static LONGLONG Pos(HANDLE h) { return FileSeek64(h, 0, FILE_CURRENT); }

  std::string dir_;
  int counter_ = 0;
  std::vector<HANDLE> handles_;
};

inline std::string Id8(const char* p) { return std::string(p, 8); }
inline std::string Id4(const char* p) { return std::string(p, 4); }

inline std::uint64_t ReadU64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace chunktest
