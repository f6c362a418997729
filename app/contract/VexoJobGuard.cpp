#include "app/contract/VexoJobGuard.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <typeinfo>

#include "app/contract/VexoContract.h"
#include "app/contract/VexoStartup.h"

namespace {

constexpr int kMaxFrames = 64;
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGFPE};

// What a handler writes for one error: prepared before any error, because a
// signal handler may not allocate.
struct TFailureTexts {
  std::string FirstLine;  // exception.txt's first line, with its line end
  std::string ResultIni;
  std::string StatusIni;
};

struct TGuardState {
  std::string OutDir, Module, JobFile;
  std::string ExceptionPath, ResultPath, ResultTmpPath, StatusPath;
  TFailureTexts Signals[std::size(kCrashSignals)];
};

// Owned for the rest of the process; never freed, so a late signal still finds it.
TGuardState* gState = nullptr;
std::atomic<bool> gHandling{false};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

const char* SignalMessage(int sig) {
  switch (sig) {
    case SIGSEGV: return "invalid memory access";
    case SIGABRT: return "the program was aborted";
    case SIGFPE: return "arithmetic error";
    default: return "crash";
  }
}

// Writes that are safe in a signal handler.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= size_t(n);
  }
}
void WriteText(int fd, const std::string& text) { WriteAll(fd, text.data(), text.size()); }

void WriteAddressLine(int fd, const void* address) {
  char line[] = "at 0x0000000000000000\n";
  uintptr_t v = reinterpret_cast<uintptr_t>(address);
  for (int k = 20; k >= 5; --k, v >>= 4) line[k] = "0123456789abcdef"[v & 15];
  WriteAll(fd, line, sizeof(line) - 1);
}

// A whole file through a temporary and rename(2).
void ReplaceFile(const std::string& path, const std::string& tmpPath, const std::string& text) {
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteText(fd, text);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) ::unlink(tmpPath.c_str());
}

TFailureTexts FailureTexts(const TGuardState& state, const std::string& text) {
  TVexoContractResult r = NewContractResult(state.Module, ProgramVersion());
  r.Status = "failed";
  r.Warnings = text;
  r.Set = state.JobFile;
  return {text + "\n", ResultIniText(r), StatusIniText("failed", 100, text)};
}

// exception.txt, result.ini and status.ini; async-signal-safe once Texts exist.
void WriteReport(const TFailureTexts& texts, const void* address, void* const* frames, int frameCount) {
  const int fd = ::open(gState->ExceptionPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteText(fd, texts.FirstLine);
    WriteAddressLine(fd, address);
    backtrace_symbols_fd(frames, frameCount, fd);
    ::fsync(fd);
    ::close(fd);
  }
  ReplaceFile(gState->ResultPath, gState->ResultTmpPath, texts.ResultIni);
  ReplaceFile(gState->StatusPath, gState->StatusPath + ".tmp", texts.StatusIni);
}

extern "C" void OnCrashSignal(int sig, siginfo_t* info, void* /*context*/) {
  if (gHandling.exchange(true) || gState == nullptr) ::_exit(1);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const TFailureTexts* texts = &gState->Signals[0];
  for (size_t k = 0; k < std::size(kCrashSignals); ++k)
    if (kCrashSignals[k] == sig) texts = &gState->Signals[k];
  // The faulting address of a SIGSEGV or SIGFPE raised by the processor; for a
  // signal sent by a process (abort, raise, kill) the frame that got it.
  const bool fault = info != nullptr && info->si_code > 0 && sig != SIGABRT;
  const void* address = fault ? info->si_addr : (count > 2 ? frames[2] : nullptr);
  WriteReport(*texts, address, frames, count);
  ::_exit(1);
}

void OnTerminate() {
  std::string className = "unknown", message = "no message";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      className = DemangledTypeName(typeid(e).name());
      message = e.what();
    } catch (...) {
      if (const std::type_info* type = abi::__cxa_current_exception_type()) className = DemangledTypeName(type->name());
    }
  } else {
    className = "std::terminate";
    message = "called without an exception";
  }
  TVexoBatchGuard::Fail(className, message);
}

}  // namespace

std::string UnexpectedErrorText(const std::string& className, const std::string& message) {
  return "unexpected error: " + className + ": " + message;
}

std::string DemangledTypeName(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return result;
}

void TVexoBatchGuard::Install(const std::string& outDir, const std::string& moduleName, const std::string& jobFile) {
  auto* state = new TGuardState;
  state->OutDir = outDir;
  state->Module = moduleName;
  state->JobFile = jobFile;
  state->ExceptionPath = outDir + "exception.txt";
  state->ResultPath = outDir + "result.ini";
  state->ResultTmpPath = state->ResultPath + ".tmp";
  state->StatusPath = outDir + "status.ini";
  for (size_t k = 0; k < std::size(kCrashSignals); ++k)
    state->Signals[k] = FailureTexts(*state, UnexpectedErrorText(SignalName(kCrashSignals[k]),
                                                                 SignalMessage(kCrashSignals[k])));
  gState = state;  // an earlier state stays allocated: a handler may be reading it
  // The first call of backtrace loads libgcc; later calls in a handler must not.
  void* warmUp[2];
  backtrace(warmUp, 2);
  std::set_terminate(OnTerminate);
  // A stack of its own, so that a stack overflow can still be reported.
  static char altStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof(altStack);
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int sig : kCrashSignals) ::sigaction(sig, &action, nullptr);
}

bool TVexoBatchGuard::Installed() { return gState != nullptr; }

void TVexoBatchGuard::Fail(const std::string& className, const std::string& message) {
  if (gHandling.exchange(true) || gState == nullptr) std::_Exit(1);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const std::string text = UnexpectedErrorText(className, message);
  std::fprintf(stderr, "%s\n", text.c_str());
  WriteReport(FailureTexts(*gState, text), count > 1 ? frames[1] : nullptr, frames, count);
  std::_Exit(1);
}
