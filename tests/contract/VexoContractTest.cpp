/*
 * These tests pin down what the program exchanges with the process that starts it: options come
 * in, and result.ini, status.ini and a stop file pass through a shared folder. Parsing is checked
 * as whole records against a table, while the writers are checked by reading their files back from
 * a scratch folder. The failure paths are forced with a plain file in place of a folder and with a
 * replaced rename function. The last tests cover process liveness and start-up, which changes the
 * environment and locale of the test process itself.
 */
#include "app/contract/VexoContract.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/contract/VexoStartup.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiProtocol.h"
#include "support/imageio/ScratchFolder.h"
#include "support/TextFiles.h"

namespace {

namespace fs = std::filesystem;



// Relative paths are expected to resolve against the current folder, so the table must be built in
// the same working folder as the call under test.
std::string Cwd(const std::string& name) { return (fs::current_path() / name).lexically_normal().string(); }

}  // namespace

TEST(ParseContract, OptionsAndTheirEdgeCases) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    TVexoContract Expected;
  };
  // Fields not named in a row keep their defaults, so a row also checks that nothing else was set.
  // The two bad pids keep the default ParentPid: "12x" is not read as 12, and 99999999999, above
  // 2147483647, is not cut down to 32 bits.
  const TCase cases[] = {
      {"nothing", {"image.fits"}, {}},
      {"empty --out does not activate", {"--out="}, {}},
      {"a set file alone activates", {"--job=job.ronchiset"}, {.Active = true, .JobFile = Cwd("job.ronchiset")}},
      {"output folder gets a separator", {"--out=/tmp/job/"}, {.Active = true, .OutDir = "/tmp/job/"}},
      {"relative output folder made absolute", {"--out=sub/dir"}, {.Active = true, .OutDir = Cwd("sub/dir") + "/"}},
      {"batch clears setup", {"--setup", "--batch", "--out=/j"}, {.Active = true, .OutDir = "/j/", .Batch = true}},
      {"setup alone", {"--setup", "--job=/a.ronchiset"}, {.Active = true, .JobFile = "/a.ronchiset", .Setup = true}},
      {"later occurrences win", {"--job=/a", "--job=/b", "--parent-pid=12", "--parent-pid=34"},
       {.Active = true, .JobFile = "/b", .ParentPid = 34}},
      {"pid not a number", {"--job=/a", "--parent-pid=12x"}, {.Active = true, .JobFile = "/a"}},
      {"pid beyond int32", {"--job=/a", "--parent-pid=99999999999"}, {.Active = true, .JobFile = "/a"}},
      {"matching is case-sensitive and exact", {"--Batch", "--batch=1", "--OUT=/x", "--job"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ParseContract(c.Arguments), c.Expected);
  }
}

TEST(WriteResultIni, WritesTheTableWithEmptyNumbersForNaN) {
  TScratchFolder folder("vexo-contract");
  const std::string out = folder.File("job");  // created by the writer
  TVexoContractResult r = NewContractResult("VexoRonchi", "1.2.3");
  r.Status = "ok";
  r.Reliability = "HIGH";
  // The pair \r\n must become one " | ", not two, so that the value stays on a single ini line.
  r.Warnings = "first line\r\nsecond line";
  r.WavelengthNm = 555;
  r.RmsNm = 1.0 / 3.0;
  // Infinity has no usable text form in the table either, so it is expected to come out empty just
  // like NaN.
  r.Strehl = INFINITY;
  r.Set = "/jobs/a.ronchiset";
  r.Wft = "wavefront.wft";
  std::string error;
  ASSERT_TRUE(WriteResultIni(out, r, error)) << error;
  EXPECT_FALSE(fs::exists(out + "/result.ini.tmp"));
  auto v = IniValues(out + "/result.ini");
  EXPECT_EQ(v["Contract"], "1");
  EXPECT_EQ(v["Module"], "VexoRonchi");
  EXPECT_EQ(v["Version"], "1.2.3");
  EXPECT_EQ(v["Status"], "ok");
  EXPECT_EQ(v["Warnings"], "first line | second line");
  EXPECT_EQ(v["WavelengthNm"], "555");
  // Ten significant digits are kept, while the whole number 555 above gets no decimals.
  EXPECT_EQ(v["RmsNm"], "0.3333333333");
  EXPECT_EQ(v["DiameterMm"], "");
  EXPECT_EQ(v["Strehl"], "");
  EXPECT_EQ(v["RmsUncNm"], "");
  // Surface was not set either, but it has a real default and so is written as 0 instead of empty.
  EXPECT_EQ(v["Surface"], "0");
  EXPECT_EQ(v["Set"], "/jobs/a.ronchiset");
  EXPECT_EQ(v["Wft"], "wavefront.wft");
  EXPECT_EQ(v["Protocol"], "");
  // The time differs on each run, so only its length is checked.
  EXPECT_EQ(v["Time"].size(), 19u) << v["Time"];

  // A new record is a failure with no numbers.
  ASSERT_TRUE(WriteResultIni(out, NewContractResult("VexoRonchi", ""), error));
  // The second write goes to the same folder, so the 555 of the first record must not survive.
  v = IniValues(out + "/result.ini");
  EXPECT_EQ(v["Status"], "failed");
  EXPECT_EQ(v["WavelengthNm"], "");
}

TEST(WriteResultIni, FailuresNameTheFile) {
  TScratchFolder folder("vexo-contract");
  std::string error;
  // The folder is a plain file: nothing can be written into it.
  std::ofstream(folder.File("file")) << "x";
  EXPECT_FALSE(WriteResultIni(folder.File("file"), NewContractResult("VexoRonchi", ""), error));
  EXPECT_EQ(error, "cannot write " + folder.File("file") + "/result.ini.tmp: Not a directory");

  std::ofstream(folder.File("result.ini")) << "old";
  // The replacement sets errno as a failing rename would, because the expected message ends with
  // the text for that code.
  SetRenameFunctionForTesting([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  EXPECT_FALSE(WriteResultIni(folder.Path(), NewContractResult("VexoRonchi", ""), error));
  // The hook outlives this test, so it is cleared before the checks; otherwise later writes in
  // this process would fail too.
  SetRenameFunctionForTesting(nullptr);
  EXPECT_EQ(error, "cannot replace " + folder.File("result.ini") + ": Permission denied");
  // A failed replacement must leave the previous result intact and remove the temporary file.
  EXPECT_EQ(ReadText(folder.File("result.ini")), "old");
  EXPECT_FALSE(fs::exists(folder.File("result.ini.tmp")));
}

TEST(WriteStatus, PhaseLinesAndIgnoredErrors) {
  TScratchFolder folder("vexo-contract");
  // This folder does not exist yet, so WriteStatus has to create it.
  const std::string out = folder.File("new") + "/";
  WriteStatus(out, "failed", 100, "Fit failed:\r\nno pixels");
  const std::string text = ReadText(out + "status.ini");
  // rfind with position 0 tests for a prefix; the comparison stops at "Time=" because the value
  // after it varies.
  EXPECT_EQ(text.rfind("[Status]\nPhase=failed\nPercent=100\nError=Fit failed: | no pixels\nTime=", 0), 0u) << text;
  WriteStatus("", "done", 100, "");             // nothing, no crash
  WriteStatus("/proc/no-such", "done", 100, "");  // not writable: ignored
}

TEST(StopFileExists, LooksForTheFileNamedStop) {
  TScratchFolder folder("vexo-contract");
  EXPECT_FALSE(StopFileExists(folder.Path()));
  EXPECT_FALSE(StopFileExists(""));
  std::ofstream(folder.File("stop")) << "parent ended\n";
  EXPECT_TRUE(StopFileExists(folder.Path()));
  EXPECT_TRUE(StopFileExists(folder.Path() + "/"));
}

TEST(IsProcessAlive, RunningEndedAndZombieProcesses) {
  // For kill(), zero and negative pids address process groups, so a bare probe with them could
  // succeed without any such process.
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-5));
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  EXPECT_TRUE(IsProcessAlive(1));  // init: alive, whoever owns it

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  // Until it is reaped the ended child is a zombie.
  siginfo_t info{};
  // Waits until the child has ended, so there is no race, and WNOWAIT leaves it unreaped for the
  // next check. A zombie still has its pid, yet must count as ended.
  ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(IsProcessAlive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(IsProcessAlive(child));
}

TEST(StartProgram, SetsLocaleVersionThreadsAndPlanCache) {
  TScratchFolder cache("vexo-cache");
  setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  // Removed first, so that the "offscreen" found below can only come from the headless start.
  unsetenv("QT_QPA_PLATFORM");
  // Qt keeps references to argc and argv for the life of the application object, hence static
  // storage.
  static int argc = 1;
  static char name[] = "contract-test";
  static char* argv[] = {name, nullptr};
  const auto app = StartProgram(argc, argv, {.Threads = "3", .Headless = true, .MakeApplication = {}});
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  EXPECT_STREQ(std::getenv("RONCHI_THREADS"), "3");
  // A decimal comma here would change how C functions read and print numbers.
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  EXPECT_FALSE(ProgramVersion().empty());
  EXPECT_EQ(ProtocolProgramVersion(), ProgramVersion());
  EXPECT_TRUE(fs::is_directory(cache.File("VexoRonchi")));
}
