// An output file that a command is making: removed unless it was finished, on every failure and
// also while an exception (out of memory) passes on its way to qzv's main. Standard library only.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace qzvtool {

class UnfinishedFile {
 public:
  // Nothing is removed until Arm(): a file the command has not made yet (an existing one that
  // --force would replace, a name it could not create) is never touched. "-" is standard output,
  // which is never removed. Declare it before what holds the file open, so that the file is
  // closed first (Windows removes no open file).
  explicit UnfinishedFile(const std::string& utf8Path)
      : m_path(utf8Path == "-" ? std::filesystem::path() : std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end()))) {}
  ~UnfinishedFile() {
    if (!m_armed || m_kept || m_path.empty()) return;
    std::error_code ignored;  // the name is ready: removing it allocates nothing
    std::filesystem::remove(m_path, ignored);
  }
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  // The command has made the file.
  void Arm() noexcept { m_armed = true; }
  // Before the command makes it: when nothing is there yet, whatever appears is the command's
  // (a writer that fails half-way through its own creation leaves no stub).
  void ArmIfNew() noexcept {
    std::error_code ec;
    if (!m_path.empty() && !std::filesystem::exists(m_path, ec) && !ec) m_armed = true;
  }
  // The file is finished: it stays.
  void Keep() noexcept { m_kept = true; }

 private:
  std::filesystem::path m_path;
  bool m_armed = false, m_kept = false;
};

}  // namespace qzvtool
