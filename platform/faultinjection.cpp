// The fault injection seam (see faultinjection.h).
#include "platform/faultinjection.h"

#ifdef _WIN32
#undef SetEndOfFile
#undef FlushFileBuffers
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr const char* kVariable = "QZV_FAULT_INJECTION";
constexpr const char* kLogVariable = "QZV_FAULT_INJECTION_LOG";

enum class Family { None, Write, Truncate, Flush, Alloc, New, Kill, Interrupt, Freeze };

// Assigning Plan{} both switches a plan off and restarts its counters, which is how Parse begins.
struct Plan {
  char text[160] = {};  // the text it was read from; no heap, so nothing is left behind at unload
  Family family = Family::None;
  unsigned long long n = 0;
  DWORD error = 0;
  // Calls seen since the plan was set, by what the family counts.
  unsigned long long seen = 0;
  unsigned fired = 0;
};

// The one lock covers both plans, so N counts the calls of all threads together, in the order they
// take the lock.
struct State {
  std::mutex lock;
  Plan own;          // QzFaultInjectionSetPlan
  Plan environment;  // QZV_FAULT_INJECTION, as last read
};

// In static storage and never destroyed: file calls may come late at exit, and a module that is
// unloaded leaves no heap block behind.
State& TheState() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* state = new (storage) State;
  return *state;
}

// Keeps at most 159 characters and the terminator; QzFaultCheck relies on that limit when it
// compares texts.
void SetText(Plan& plan, const std::string& text) {
  std::snprintf(plan.text, sizeof plan.text, "%s", text.c_str());
}

bool Parse(const char* text, Plan& plan) {
  plan = Plan{};
  if (!text || !*text) return true;
  // A tag behind '@' is not part of the plan: it only makes the text new, so that the counters
  // start again for the same plan.
  const std::string whole(text);
  const std::string s = whole.substr(0, whole.find('@'));
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = s.substr(0, colon);
  struct Entry {
    const char* name;
    Family family;
    DWORD error;
  };
  static const Entry kFamilies[] = {
      {"write", Family::Write, ERROR_DISK_FULL},   {"truncate", Family::Truncate, ERROR_GEN_FAILURE},
      {"flush", Family::Flush, ERROR_GEN_FAILURE}, {"alloc", Family::Alloc, ERROR_NOT_ENOUGH_MEMORY},
      {"kill", Family::Kill, 0},                   {"interrupt", Family::Interrupt, 0},
      {"freeze", Family::Freeze, 0},               {"new", Family::New, ERROR_NOT_ENOUGH_MEMORY},
  };
  const Entry* found = nullptr;
  for (const Entry& e : kFamilies) {
    if (name == e.name) found = &e;
  }
  if (!found) return false;
  char* end = nullptr;
  const char* number = s.c_str() + colon + 1;
  const unsigned long long n = std::strtoull(number, &end, 10);
  if (end == number || n == 0) return false;
  DWORD error = found->error;
  if (*end == ':') {
    const char* code = end + 1;
    const unsigned long e = std::strtoul(code, &end, 10);
    if (end == code) return false;
    error = static_cast<DWORD>(e);
  }
  if (*end) return false;
  SetText(plan, whole);
  plan.family = found->family;
  plan.n = n;
  plan.error = error;
  return true;
}

std::string ReadEnvironment() {
#ifdef _WIN32
  char buffer[512];
  const DWORD n = GetEnvironmentVariableA(kVariable, buffer, sizeof buffer);
  // On success n is the length without the terminator; for a buffer that is too small it is the
  // size needed. A value of 512 characters or more therefore reads as unset.
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
#else
  const char* value = std::getenv(kVariable);
  return value ? std::string(value) : std::string();
#endif
}

std::string ReadLogPath() {
#ifdef _WIN32
  char buffer[1024];
  const DWORD n = GetEnvironmentVariableA(kLogVariable, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
#else
  const char* value = std::getenv(kLogVariable);
  return value ? std::string(value) : std::string();
#endif
}

const char* CallName(QzFaultPoint point) {
  switch (point) {
    case QzFaultPoint::Write: return "a write";
    case QzFaultPoint::Truncate: return "a truncation";
    case QzFaultPoint::Flush: return "a flush";
    case QzFaultPoint::New: return "an operator new";
    case QzFaultPoint::Allocation: break;
  }
  return "an allocation";
}

void Announce(const Plan& plan, QzFaultPoint point) {
  const std::string line = std::string("qzv fault injection: ") + plan.text + " fired at " + CallName(point) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  const std::string path = ReadLogPath();
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

// Ends the process as a kill does. SIGINT on POSIX goes to the process's handler, if it has one,
// which decides (as after a Ctrl-C): true when the process goes on.
bool EndProcess(Family family) {
#ifdef _WIN32
  (void)family;
  TerminateProcess(GetCurrentProcess(), 137);
  std::_Exit(137);
#else
  if (family == Family::Interrupt) {
    std::raise(SIGINT);
    return true;
  }
  std::raise(SIGKILL);
  std::_Exit(137);
#endif
}

bool Counts(Family family, QzFaultPoint point) {
  switch (family) {
    case Family::Write: return point == QzFaultPoint::Write;
    case Family::Truncate: return point == QzFaultPoint::Truncate;
    case Family::Flush: return point == QzFaultPoint::Flush;
    case Family::Alloc: return point == QzFaultPoint::Allocation;
    case Family::New: return point == QzFaultPoint::New;
    case Family::Kill:
    case Family::Interrupt:
    case Family::Freeze: return point != QzFaultPoint::Allocation && point != QzFaultPoint::New;
    case Family::None: break;
  }
  return false;
}

QzFaultAction Apply(Plan& plan, QzFaultPoint point) {
  if (!Counts(plan.family, point)) return QzFaultAction::Proceed;
  ++plan.seen;
  if (plan.family == Family::Freeze) {
    if (plan.seen < plan.n) return QzFaultAction::Proceed;
    if (plan.seen == plan.n) {
      ++plan.fired;
      Announce(plan, point);
    }
    return QzFaultAction::Pretend;
  }
  if (plan.seen != plan.n) return QzFaultAction::Proceed;
  ++plan.fired;
  Announce(plan, point);
  if ((plan.family == Family::Kill || plan.family == Family::Interrupt) && EndProcess(plan.family)) {
    return QzFaultAction::Proceed;
  }
  SetLastError(plan.error);
  return QzFaultAction::Fail;
}

}  // namespace

namespace {
// Set while a check runs on this thread: what the check itself calls (an allocation of a program
// whose operator new asks the seam, a write of the log line) is never a fault, and never waits
// for the lock this thread holds.
thread_local bool t_inCheck = false;
}  // namespace

QzFaultAction QzFaultCheck(QzFaultPoint point) noexcept {
  if (t_inCheck) return QzFaultAction::Proceed;
  struct InCheck {
    InCheck() noexcept { t_inCheck = true; }
    ~InCheck() { t_inCheck = false; }
  } inCheck;
  const DWORD error = GetLastError();
  try {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    QzFaultAction action = QzFaultAction::Proceed;
    if (s.own.family != Family::None) {
      action = Apply(s.own, point);
    } else {
      const std::string text = ReadEnvironment();
      if (text.compare(0, sizeof s.environment.text - 1, s.environment.text) != 0 && !Parse(text.c_str(), s.environment)) {
        s.environment = Plan{};
        SetText(s.environment, text);  // not a plan: no fault, and no new parse until it changes
      }
      if (s.environment.family != Family::None) action = Apply(s.environment, point);
    }
    if (action != QzFaultAction::Fail) SetLastError(error);
    return action;
  } catch (...) {
    SetLastError(error);
    return QzFaultAction::Proceed;
  }
}

bool QzFaultInjectionSetPlan(const char* plan) noexcept {
  try {
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (Parse(plan, s.own)) return true;
    s.own = Plan{};
    return false;
  } catch (...) {
    return false;
  }
}

bool QzFaultInjectionSetEnvironment(const char* plan, const char* logPath) noexcept {
  auto set = [](const char* name, const char* value) {
    const bool clear = !value || !*value;
#ifdef _WIN32
    // Removing a variable that does not exist reports failure on Windows; that counts as success
    // here, since the variable is gone either way.
    return SetEnvironmentVariableA(name, clear ? nullptr : value) != FALSE || clear;
#else
    return (clear ? unsetenv(name) : setenv(name, value, 1)) == 0;
#endif
  };
  // The log path goes first, so a plan is not visible before its log, and is not set at all if the
  // log path fails. A null logPath removes an earlier one.
  return set(kLogVariable, logPath) && set(kVariable, plan);
}

// Faults fired by the environment's plan are not included. A plan announces itself once, so the
// result is 0 or 1, and setting a plan returns it to 0.
unsigned QzFaultInjectionFired() noexcept {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.own.fired;
}

#ifdef _WIN32
BOOL QzFaultSetEndOfFile(HANDLE file) noexcept {
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Truncate); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, nullptr, 0);
  // The header's macro is undefined at the top of this file; with it in place this call would
  // expand to the function itself and recurse.
  return ::SetEndOfFile(file);
}

BOOL QzFaultFlushFileBuffers(HANDLE file) noexcept {
  if (const QzFaultAction fault = QzFaultCheck(QzFaultPoint::Flush); fault != QzFaultAction::Proceed)
    return QzFaultResult(fault, nullptr, 0);
  return ::FlushFileBuffers(file);
}
#endif
