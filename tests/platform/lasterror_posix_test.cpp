// The thread's last error lives in storage that exists before its first use: a module loaded
// into a host that then starts a thread never allocates it on that thread's first
// SetLastError, where a failed allocation would end the host.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/QzvFileBuilder.h"

namespace {

struct ModuleTls {
  std::string path;
  bool found = false;
  std::size_t modid = 0;
  void* data = nullptr;
};

int FindModule(struct dl_phdr_info* info, std::size_t, void* arg) {
  auto* m = static_cast<ModuleTls*>(arg);
  if (!info->dlpi_name || m->path != info->dlpi_name) return 0;
  m->found = true;
  m->modid = info->dlpi_tls_modid;
  m->data = info->dlpi_tls_data;  // this thread's block, null while it is not allocated
  return 1;
}

TEST(LastError, TheModulesThreadStorageExistsOnANewThreadBeforeFirstUse) {
  // A copy of its own, so that no earlier test has touched its storage.
  const qzvtest::TempDir dir;
  const std::filesystem::path copy = std::filesystem::path(dir.Path()) / std::filesystem::path(QZV_MODULE_PATH).filename();
  std::filesystem::copy_file(QZV_MODULE_PATH, copy);
  void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();

  ModuleTls tls;
  tls.path = copy.string();
  std::thread([&] { dl_iterate_phdr(FindModule, &tls); }).join();
  ASSERT_TRUE(tls.found);
  EXPECT_NE(tls.modid, 0u) << "the module has thread-local storage (the last error)";
  EXPECT_NE(tls.data, nullptr) << "and a new thread has it from the start";
  EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
