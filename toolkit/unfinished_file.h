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
    RemoveOutput(m_path);
  }
  // Removes what a failed command wrote at path when it is a file of its own: a device
  // (/dev/null) or a pipe it wrote into is never removed. Allocates nothing.
  static void RemoveOutput(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec || std::filesystem::is_character_file(st) || std::filesystem::is_fifo(st) || std::filesystem::is_block_file(st) ||
        std::filesystem::is_socket(st) || std::filesystem::is_directory(st)) {
      return;
    }
    if (std::filesystem::is_symlink(st)) {
      const std::filesystem::file_status target = std::filesystem::status(path, ec);
      if (ec || !std::filesystem::is_regular_file(target)) return;
    }
    std::filesystem::remove(path, ec);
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
