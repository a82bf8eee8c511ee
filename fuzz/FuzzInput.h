// Shared pieces of the fuzz targets: the input as a file the file layer opens, and a check that
// stops the run with a message when an invariant of the code under test does not hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/qzwin.h"
#include "support/QzvFileBuilder.h"

namespace qzvfuzz {

// A crash the fuzzer records: the invariant named in the message did not hold.
#define QZV_FUZZ_REQUIRE(cond)                                                             \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);    \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// The process's scratch folder (under TMPDIR), made once and removed at exit.
inline const qzvtest::TempDir& ScratchDir() {
  static const qzvtest::TempDir dir;
  return dir;
}

// Writes bytes to name in the scratch folder and opens the file through the file layer.
class InputFile {
 public:
  InputFile(std::span<const std::uint8_t> bytes, const char* name, bool write = false)
      : m_path(ScratchDir().Write(name, bytes)), m_handle(qzvtest::FileHandle::Open(m_path, write)) {
    QZV_FUZZ_REQUIRE(m_handle.Valid());
  }
  HANDLE Get() const { return m_handle.Get(); }
  const std::string& Path() const { return m_path; }
  void Close() { m_handle.Close(); }
  void Reopen(bool write) {
    m_handle = qzvtest::FileHandle::Open(m_path, write);
    QZV_FUZZ_REQUIRE(m_handle.Valid());
  }

 private:
  std::string m_path;
  qzvtest::FileHandle m_handle;
};

// Little-endian numbers taken from the front of the input; zero once the input runs out.
class ParamReader {
 public:
  explicit ParamReader(std::span<const std::uint8_t> data) : m_data(data) {}
  std::uint64_t Take(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes && !m_data.empty(); ++i) {
      v |= std::uint64_t{m_data.front()} << (8 * i);
      m_data = m_data.subspan(1);
    }
    return v;
  }
  std::span<const std::uint8_t> Rest() const { return m_data; }

 private:
  std::span<const std::uint8_t> m_data;
};

}  // namespace qzvfuzz
