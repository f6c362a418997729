/*
 * These tests cover a batch job from its command line to the files it leaves after a failure.
 * Parsing and the test item helpers are checked in process, and WriteJobFailure by reading back
 * result.ini and status.ini. The guard ends the process it is installed in, so each fault runs in
 * a forked child while the parent examines the exit status and the files left behind.
 */
#include "app/contract/VexoJob.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "app/contract/VexoJobGuard.h"
#include "support/imageio/ScratchFolder.h"
#include "support/TextFiles.h"

namespace {



// Runs Body in a child process and returns its exit status (waitpid form).
int RunInChild(const std::function<void()>& body) {
  // A body that returns normally gives exit status 0, so a fault that did not end the child is
  // told apart from the guard's status 1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(ParseCommandLine, TestOptionsAndFiles) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    TVexoCommandLine Expected;
  };
  // Contract options such as "--job=x" are passed over here instead of being taken for files, and
  // a bare "--test=" equals the default record.
  const TCase cases[] = {
      {"nothing", {}, {}},
      {"files in order, options and empty arguments skipped",
       {"b.png", "", "--job=x", "-v", "a.fits"}, {.Files = {"b.png", "a.fits"}}},
      {"test items kept with their case", {"--test=A.png;B.png"}, {.TestArg = "A.png;B.png"}},
      {"later test option wins", {"--test-set=a", "--test-set=B"}, {.TestSetArg = "B"}},
      {"both test options", {"--test=x", "--test-set=y", "f"}, {.TestArg = "x", .TestSetArg = "y", .Files = {"f"}}},
      {"option name alone has an empty value", {"--test="}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ParseCommandLine(c.Arguments), c.Expected);
  }
}

TEST(TestItems, SplitAtSemicolonsOnlyWithTrimmedDefaults) {
  // The seven items are "A b.png", a blank, "D", "10,5", "x" and two empty ones, since the final
  // semicolon also opens an item. The comma must not split, as it may be a decimal point.
  const std::vector<std::string> items = SplitTestArgs("A b.png; ;D;10,5;x;;");
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], "A b.png");  // a blank does not separate
  EXPECT_EQ(TestItem(items, 1, "cwd"), "cwd");  // blank item: default
  EXPECT_EQ(TestItem(items, 2, "cwd"), "D");
  EXPECT_EQ(TestItem(items, 7, "0"), "0");  // beyond the list
  // Even an empty text yields one item, which is empty.
  EXPECT_EQ(SplitTestArgs("").size(), 1u);
  EXPECT_DOUBLE_EQ(TestNumber(TestItem(items, 3, "0"), 0), 10.5);  // "," as decimal point
  EXPECT_DOUBLE_EQ(TestNumber("2.5", 0), 2.5);
  EXPECT_DOUBLE_EQ(TestNumber("x", 0), 0);
  // The whole text must be a number: "3s" gives the fallback 7, not 3.
  EXPECT_DOUBLE_EQ(TestNumber("3s", 7), 7);
  EXPECT_EQ(TestInteger(" 1 ", 0), 1);
  // A fraction is not truncated to 1; it gives the fallback.
  EXPECT_EQ(TestInteger("1.5", 0), 0);
  EXPECT_EQ(TestInteger("", 2), 2);
}

TEST(WriteJobFailure, StoppedAndFailedResults) {
  TScratchFolder folder("vexo-job");
  const std::string out = folder.Path() + "/";
  // Code 4 is reported as "stopped", while code 1 below is reported as "failed".
  WriteJobFailure(out, 4, "Stopped by VexoAnalyser before the start.", "/jobs/a.ronchiset");
  EXPECT_EQ(IniValues(out + "result.ini")["Status"], "stopped");
  EXPECT_EQ(IniValues(out + "result.ini")["Warnings"], "Stopped by VexoAnalyser before the start.");
  EXPECT_EQ(IniValues(out + "result.ini")["Set"], "/jobs/a.ronchiset");
  EXPECT_EQ(IniValues(out + "status.ini")["Phase"], "stopped");
  // A stop is not an error, so the message goes to Warnings in result.ini only.
  EXPECT_EQ(IniValues(out + "status.ini")["Error"], "");
  // Written over the stopped job's files, so both must be replaced completely.
  WriteJobFailure(out, 1, "Fit failed: no\r\nconvergence", "/jobs/a.ronchiset");
  EXPECT_EQ(IniValues(out + "result.ini")["Status"], "failed");
  EXPECT_EQ(IniValues(out + "result.ini")["Warnings"], "Fit failed: no | convergence");
  EXPECT_EQ(IniValues(out + "status.ini")["Phase"], "failed");
  EXPECT_EQ(IniValues(out + "status.ini")["Percent"], "100");
  EXPECT_EQ(IniValues(out + "status.ini")["Error"], "Fit failed: no | convergence");
}

TEST(BatchGuard, UncaughtExceptionAndCrashSignalsLeaveTheReport) {
  struct TCase {
    const char* Name;
    std::function<void()> Fault;
    const char* FirstLine;
  };
  const TCase cases[] = {
      {"exception", [] { throw std::invalid_argument("bad value"); },
       "unexpected error: std::invalid_argument: bad value"},
      {"SIGSEGV", [] { std::raise(SIGSEGV); }, "unexpected error: SIGSEGV: invalid memory access"},
      {"SIGABRT", [] { std::abort(); }, "unexpected error: SIGABRT: the program was aborted"},
      {"SIGFPE", [] { std::raise(SIGFPE); }, "unexpected error: SIGFPE: arithmetic error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh folder for each case keeps a report from an earlier fault from satisfying the
    // checks.
    TScratchFolder folder("vexo-guard");
    const std::string out = folder.Path() + "/";
    const int status = RunInChild([&] {
      // Installed in the child only, so the test process keeps its own signal and terminate
      // handling.
      TVexoBatchGuard::Install(out, "VexoRonchi", "/jobs/a.ronchiset");
      // Nothing catches it: the test framework's own handler is outside this noexcept call.
      [&c]() noexcept { c.Fault(); }();
    });
    // Even after a crash signal the child must end by a normal exit with status 1, not be killed
    // by that signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::istringstream report(ReadText(out + "exception.txt"));
    std::string line;
    std::getline(report, line);
    EXPECT_EQ(line, c.FirstLine);
    std::getline(report, line);
    // Only the prefix is compared, because the address changes between builds and runs.
    EXPECT_EQ(line.rfind("at 0x", 0), 0u) << line;
    int frames = 0;
    while (std::getline(report, line)) frames += line.empty() ? 0 : 1;
    // The depth of the stack varies too, so one non-empty line after the address is enough.
    EXPECT_GE(frames, 1);
    const auto result = IniValues(out + "result.ini");
    EXPECT_EQ(result.at("Status"), "failed");
    // The first line of the report must also reach both ini files, so the cause can be read
    // without exception.txt.
    EXPECT_EQ(result.at("Warnings"), c.FirstLine);
    EXPECT_EQ(result.at("Set"), "/jobs/a.ronchiset");
    EXPECT_EQ(IniValues(out + "status.ini")["Phase"], "failed");
    EXPECT_EQ(IniValues(out + "status.ini")["Error"], c.FirstLine);
  }
}
