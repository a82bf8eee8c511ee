// qzv's C++ allocations through the fault injection seam (platform/faultinjection.h): with the
// plan new:N in QZV_FAULT_INJECTION, the Nth operator new of the process throws std::bad_alloc,
// so that the tests can show that every command ends an allocation failure with
// "qzv: out of memory", exit 1 and its files in a safe state. Without that variable at start-up
// an allocation costs one test of a flag.
#include <cstdlib>
#include <new>

#include "alloc_seam.h"
#include "platform/faultinjection.h"

namespace {

bool g_counting = false;  // set once by main, before any thread starts

bool Armed() noexcept {
  if (!g_counting) return false;
  static const bool armed = std::getenv("QZV_FAULT_INJECTION") != nullptr;
  return armed;
}

// The seam allocates while it reads its plan: those allocations are not counted.
thread_local bool t_inSeam = false;

bool InjectedFailure() noexcept {
  if (!Armed() || t_inSeam) return false;
  t_inSeam = true;
  const bool fails = QzFaultCheck(QzFaultPoint::New) == QzFaultAction::Fail;
  t_inSeam = false;
  return fails;
}

void* Allocate(std::size_t size) {
  if (InjectedFailure()) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void qzvtool::CountAllocationsFromHere() noexcept { g_counting = true; }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
