#pragma once
// The batch guard of an unattended suite job: an error that nothing else
// handled never shows a dialog. It leaves exception.txt (the error text, the
// address and the calling frames), result.ini "failed" and status.ini
// "failed" in the job's output folder and ends the process with exit code 1.
//
// Covered are C++ exceptions that reach std::terminate (an exception that no
// handler catches reaches it before the stack is unwound, so the back-trace
// shows where it was thrown) and the crash signals SIGSEGV, SIGABRT and
// SIGFPE. The signal handler only writes texts prepared at installation with
// write(2) and rename(2), and the frames with backtrace_symbols_fd.

#include <string>

class TVexoBatchGuard {
 public:
  // Installs the process's handlers for OutDir (ending with "/") and the job file.
  // A second guard replaces the first.
  static void Install(const std::string& outDir, const std::string& moduleName, const std::string& jobFile);
  static bool Installed();

  // Writes the report of an error caught by the caller (ClassName: the
  // error's type, demangled) and ends the process with exit code 1. A second
  // error while one is handled ends the process at once.
  [[noreturn]] static void Fail(const std::string& className, const std::string& message);
};

// "unexpected error: " + ClassName + ": " + Message.
std::string UnexpectedErrorText(const std::string& className, const std::string& message);
// The demangled name of a type (typeid(x).name()).
std::string DemangledTypeName(const char* mangled);
