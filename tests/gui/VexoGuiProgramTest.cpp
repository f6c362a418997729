// The window program run as a child process: self-test runs, suite batch
// jobs and the GUI tour. The test executable runs under xvfb-run (or with a
// display); single cases put the child on the offscreen platform.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "support/TextFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using TEnv = std::map<std::string, std::string>;

// A child process of Program with Arguments in Folder; Env is added to this
// process's environment (an empty value removes the variable).
class TChild {
 public:
  TChild(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
         const TEnv& env = {}) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    // The window's settings file lives in the test's folder, never in the user's.
    ::setenv("VEXO_CONFIG_DIR", (folder + "/config").c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    const std::string log = folder + "/child-output.txt";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ~TChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t Pid() const { return pid_; }
  // The exit code; -1 for a child ended by a signal or killed after Timeout.
  int Wait(std::chrono::seconds timeout = 600s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

const std::string kProgram = VEXO_GUI_PATH;
const std::string kCli = VEXO_CLI_PATH;

// The bundled example copied into Folder/set; Validate off unless asked for.
std::string CopyExample(const std::string& folder, bool validate) {
  const fs::path set = fs::path(folder) / "set";
  fs::create_directories(set);
  for (const auto& file : fs::directory_iterator(RONCHI_EXAMPLE_DIR))
    fs::copy_file(file.path(), set / file.path().filename(), fs::copy_options::overwrite_existing);
  const std::string path = (set / "example.ronchiset").string();
  std::string text = ReadText(path);
  const size_t at = text.find("Validate=1");
  if (!validate && at != std::string::npos) text.replace(at, 10, "Validate=0");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

int RunProgram(const std::vector<std::string>& arguments, const std::string& folder, const TEnv& env = {}) {
  TChild child(kProgram, arguments, folder, env);
  return child.Wait();
}

// Distinct colours of a picture, counted up to Limit.
int ColourCount(const std::string& path, int limit = 1000) {
  const QImage image(QString::fromStdString(path));
  QSet<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < limit; y += 2)
    for (int x = 0; x < image.width() && colours.size() < limit; x += 2) colours.insert(image.pixel(x, y));
  return int(colours.size());
}

// The protocol without its result time and without the one line that says
// where the fit pictures are (the window names its protocol window, the
// command line the picture file beside the protocol).
std::string WithoutResultTime(const std::string& protocol) {
  const std::string timeless = std::regex_replace(protocol, std::regex("Result time: [^\r\n]*"), "Result time:");
  return std::regex_replace(timeless, std::regex("(Pictures measured / model / residual of every image:)[^\r\n]*"),
                            "$1");
}

bool WaitForFile(const std::string& path, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A number written in general format with 10 significant digits and ".".
bool IsTenDigitNumber(const std::string& text) {
  if (text.empty() || text.find(',') != std::string::npos) return false;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.10g", std::strtod(text.c_str(), nullptr));
  return text == buffer;
}

}  // namespace

TEST(GuiSelfTest, ExampleSetWritesWhatTheCommandLineWrites) {
  TScratchFolder folder("vexo-gui-selftest");
  const std::string set = CopyExample(folder.Path(), false);
  ASSERT_EQ(RunProgram({"--test-set=" + set + ";" + folder.File("out") + ";PDF"}, folder.Path()), 0)
      << ReadText(folder.File("child-output.txt"));
  const std::string out = folder.File("out") + "/";
  for (const char* name : {"ronchi_gui_input.png", "ronchi_gui_geometry.png", "ronchi_gui_fit.png",
                           "ronchi_gui_result.png", "ronchi_gui_summary.txt", "ronchi_gui_protocol.txt",
                           "ronchi_gui_protocol_MAP.png", "ronchi_gui_protocol_INPUT.png",
                           "ronchi_gui_wavefront.wft", "ronchi_gui_protocol_print.pdf", "ronchi_gui_progress.txt"})
    EXPECT_TRUE(fs::exists(out + name)) << name;
  // The tab pictures show the pages, not an empty window.
  for (const char* name : {"ronchi_gui_input.png", "ronchi_gui_geometry.png", "ronchi_gui_fit.png",
                           "ronchi_gui_result.png"})
    EXPECT_GT(ColourCount(out + name), 50) << name;
  EXPECT_EQ(ReadText(out + "ronchi_gui_protocol_print.pdf").rfind("%PDF", 0), 0u);
  const std::vector<std::string> summary = Lines(ReadText(out + "ronchi_gui_summary.txt"));
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary[0].rfind("Done in ", 0), 0u) << summary[0];  // the status line comes first
  const std::vector<std::string> progress = Lines(ReadText(out + "ronchi_gui_progress.txt"));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::regex_match(progress[0], std::regex(" *[0-9]+\\.[0-9] s  .+"))) << progress[0];
  EXPECT_EQ(progress.back(), summary[0]);

  TChild cli(kCli, {"analyse", set, "--out", folder.File("cli")}, folder.Path());
  ASSERT_EQ(cli.Wait(), 0);
  EXPECT_EQ(WithoutResultTime(ReadText(out + "ronchi_gui_protocol.txt")),
            WithoutResultTime(ReadText(folder.File("cli/protocol.txt"))));
  EXPECT_EQ(ReadText(out + "ronchi_gui_wavefront.wft"), ReadText(folder.File("cli/wavefront.wft")));
}

TEST(GuiSelfTest, MissingSetFailingPrintAndTwoImages) {
  TScratchFolder folder("vexo-gui-selftest");
  const std::string set = CopyExample(folder.Path(), false);
  // A set that does not exist: exit code 2, no progress log (nothing ran).
  EXPECT_EQ(RunProgram({"--test-set=" + folder.File("none.ronchiset") + ";" + folder.File("missing")},
                       folder.Path()), 2);
  EXPECT_TRUE(fs::exists(folder.File("missing/ronchi_gui_input.png")));
  EXPECT_FALSE(fs::exists(folder.File("missing/ronchi_gui_progress.txt")));
  // A printer that does not exist: exit code 3, the summary ends with the reason.
  EXPECT_EQ(RunProgram({"--test-set=" + set + ";" + folder.File("print") + ";No such printer"}, folder.Path()), 3);
  const std::vector<std::string> summary = Lines(ReadText(folder.File("print/ronchi_gui_summary.txt")));
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary.back().rfind("Print: ", 0), 0u) << summary.back();
  EXPECT_TRUE(fs::exists(folder.File("print/ronchi_gui_wavefront.wft")));
  // Two images: the same grating turn, image 1 before and image 2 behind focus, output into the current folder.
  const std::string images = folder.File("set/before-0.png") + ";" + folder.File("set/behind-0.png");
  EXPECT_EQ(RunProgram({"--test=" + images + ";;5;1;0;1;0", "ignored.png"}, folder.Path()), 0)
      << ReadText(folder.File("child-output.txt"));
  EXPECT_TRUE(fs::exists(folder.File("ronchi_gui_wavefront.wft")));
  EXPECT_NE(ReadText(folder.File("ronchi_gui_protocol.txt")).find("before-0.png"), std::string::npos);
}

// A normal batch job on both headless platforms: the X server of xvfb-run and Qt's offscreen platform.
TEST(GuiBatchJob, NormalJobOnBothPlatforms) {
  for (const char* platform : {"", "offscreen"}) {
    SCOPED_TRACE(*platform ? platform : "display");
    TScratchFolder folder("vexo-gui-job");
    const std::string set = CopyExample(folder.Path(), false);
    ASSERT_EQ(RunProgram({"--job=" + set, "--out=" + folder.File("job"), "--batch"}, folder.Path(),
                         {{"QT_QPA_PLATFORM", platform}}), 0)
        << ReadText(folder.File("child-output.txt"));
    const std::string out = folder.File("job") + "/";
    const auto status = IniValues(out + "status.ini");
    EXPECT_EQ(status.at("Phase"), "done");
    EXPECT_EQ(status.at("Percent"), "100");
    const auto result = IniValues(out + "result.ini");
    EXPECT_EQ(result.at("Status"), "ok");
    EXPECT_EQ(result.at("Set"), set);
    EXPECT_FALSE(result.at("Reliability").empty());
    for (const char* key : {"WavelengthNm", "DiameterMm", "RmsNm", "PvNm", "Strehl"})
      EXPECT_TRUE(IsTenDigitNumber(result.at(key))) << key << "=" << result.at(key);
    EXPECT_EQ(result.at("RmsNm").size(), 11u) << "10 significant digits and the point";
    for (const char* name : {"wavefront.wft", "protocol.txt", "protocol_MAP.png", "ronchi_gui_input.png",
                             "ronchi_gui_geometry.png", "ronchi_gui_progress.txt"})
      EXPECT_TRUE(fs::exists(out + name)) << name;
    EXPECT_FALSE(fs::exists(out + "protocol.pdf"));
    EXPECT_FALSE(fs::exists(out + "exception.txt"));
  }
}

TEST(GuiBatchJob, FailuresEndWithTheirExitCodes) {
  TScratchFolder folder("vexo-gui-job");
  const std::string set = CopyExample(folder.Path(), false);
  const TEnv offscreen{{"QT_QPA_PLATFORM", "offscreen"}};
  {  // A stop file before the start: stopped, no analysis.
    fs::create_directories(folder.File("stopped"));
    std::ofstream(folder.File("stopped/stop")) << "stop\n";
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + folder.File("stopped"), "--batch"}, folder.Path(), offscreen),
              4);
    EXPECT_EQ(IniValues(folder.File("stopped/result.ini")).at("Status"), "stopped");
    EXPECT_EQ(IniValues(folder.File("stopped/result.ini")).at("Warnings"), "Stopped by VexoAnalyser before the start.");
    EXPECT_EQ(IniValues(folder.File("stopped/status.ini")).at("Phase"), "stopped");
    EXPECT_FALSE(fs::exists(folder.File("stopped/ronchi_gui_input.png")));
    EXPECT_FALSE(fs::exists(folder.File("stopped/stop"))) << "the stop file that stopped the job is removed by it";
  }
  {  // A damaged set file: not opened, exit code 2.
    std::ofstream(folder.File("damaged.ronchiset")) << "[Set]\nVersion=1\nCount=banana\n";
    EXPECT_EQ(RunProgram({"--job=" + folder.File("damaged.ronchiset"), "--out=" + folder.File("damaged"), "--batch"},
                         folder.Path(), offscreen),
              2);
    const auto result = IniValues(folder.File("damaged/result.ini"));
    EXPECT_EQ(result.at("Status"), "failed");
    EXPECT_NE(result.at("Warnings").find("(test: images not loaded)"), std::string::npos) << result.at("Warnings");
    EXPECT_EQ(IniValues(folder.File("damaged/status.ini")).at("Phase"), "failed");
  }
  {  // Errors of the set file refuse the set, with file and line, as on the command line.
    struct TCase { const char* Find; const char* Replace; const char* Warning; };
    constexpr TCase kCases[] = {
        {"[Instrument]\n", "[Instrumnet]\n", "[Instrumnet]: unknown section, its keys are not read - did you mean"},
        {"[Analysis]\n", "[Analysis]\nLinesPerMm=4\n", "LinesPerMm belongs in [Instrument], not in [Analysis]"},
        {"LinesPerMm=5\n", "LinesPerMm=5\nLinesPerMm=7\n", "LinesPerMm is given twice in [Instrument] with different"},
        {"[Image1]\n", "[Image9]\n", "Count = 4, but the file also has [Image9]"},
    };
    for (const TCase& c : kCases) {
      SCOPED_TRACE(c.Replace);
      std::string text = ReadText(set);
      text.replace(text.find(c.Find), std::string(c.Find).size(), c.Replace);
      const std::string edited = (fs::path(set).parent_path() / "edited.ronchiset").string();
      std::ofstream(edited, std::ios::binary | std::ios::trunc) << text;
      const std::string out = folder.File("edited");
      EXPECT_EQ(RunProgram({"--job=" + edited, "--out=" + out, "--batch"}, folder.Path(), offscreen), 2);
      const std::string warnings = IniValues(out + "/result.ini").at("Warnings");
      EXPECT_NE(warnings.find("edited.ronchiset:"), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(c.Warning), std::string::npos) << warnings;
    }
  }
  {  // An output folder that cannot be made (a file is in the way): the outputs fail, exit code 3.
    std::ofstream(folder.File("blocker")) << "a file\n";
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + folder.File("blocker/job"), "--batch"}, folder.Path(), offscreen),
              3);
  }
  for (const char* fault : {"exception", "segv"}) {  // The batch guard's report.
    SCOPED_TRACE(fault);
    const std::string out = folder.File(std::string("fault-") + fault);
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + out, "--batch"}, folder.Path(),
                         {{"QT_QPA_PLATFORM", "offscreen"}, {"VEXO_JOB_TEST_FAULT", fault}}),
              1);
    const std::vector<std::string> report = Lines(ReadText(out + "/exception.txt"));
    ASSERT_GE(report.size(), 3u) << "message, address and at least one frame";
    EXPECT_EQ(report[0], std::string(fault) == "segv" ? "unexpected error: SIGSEGV: invalid memory access"
                                                       : "unexpected error: std::runtime_error: fault injected by "
                                                         "the job test");
    EXPECT_EQ(report[1].rfind("at 0x", 0), 0u);
    // Frames of the program itself (a sanitizer's own frames may come first).
    EXPECT_TRUE(std::any_of(report.begin() + 2, report.end(),
                            [](const std::string& line) { return line.find("vexoronchi") != std::string::npos; }));
    EXPECT_EQ(IniValues(out + "/result.ini").at("Status"), "failed");
    EXPECT_EQ(IniValues(out + "/result.ini").at("Warnings"), report[0]);
    EXPECT_EQ(IniValues(out + "/status.ini").at("Phase"), "failed");
  }
}

// Stops during a validated run on one thread, which lasts about three seconds
// on a fast machine: the job looks for the stop file four times a second and
// at the launcher every two seconds.
TEST(GuiBatchJob, StopFileAndEndedLauncherStopTheRun) {
  TScratchFolder folder("vexo-gui-job");
  const std::string set = CopyExample(folder.Path(), true);
  const TEnv env{{"QT_QPA_PLATFORM", "offscreen"}, {"RONCHI_THREADS", "1"}};
  {  // The stop file shortly after the analysis starts (it starts as the geometry picture is saved).
    const std::string out = folder.File("stop");
    TChild job(kProgram, {"--job=" + set, "--out=" + out, "--batch"}, folder.Path(), env);
    ASSERT_TRUE(WaitForFile(out + "/ronchi_gui_geometry.png", 60s));
    std::this_thread::sleep_for(200ms);
    std::ofstream(out + "/stop") << "stop\n";
    EXPECT_EQ(job.Wait(), 4);
    EXPECT_EQ(IniValues(out + "/result.ini").at("Status"), "stopped");
    EXPECT_EQ(IniValues(out + "/status.ini").at("Phase"), "stopped");
    EXPECT_FALSE(fs::exists(out + "/wavefront.wft"));
    EXPECT_NE(ReadText(out + "/ronchi_gui_progress.txt").find("s  stop file of VexoAnalyser"), std::string::npos);
    // The stop file went with the run it stopped: the next job into the folder runs.
    EXPECT_FALSE(fs::exists(out + "/stop"));
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + out, "--batch"}, folder.Path(), env), 0);
    EXPECT_EQ(IniValues(out + "/result.ini").at("Status"), "ok");
  }
  {  // The launcher ends during the run: the job writes the stop file itself and removes it at its end.
    const std::string out = folder.File("parent");
    TChild launcher("/bin/sleep", {"1"}, folder.Path());
    TChild job(kProgram,
               {"--job=" + set, "--out=" + out, "--batch", "--parent-pid=" + std::to_string(launcher.Pid())},
               folder.Path(), env);
    EXPECT_EQ(launcher.Wait(), 0);
    EXPECT_EQ(job.Wait(), 4);
    EXPECT_FALSE(fs::exists(out + "/stop"));
    EXPECT_EQ(IniValues(out + "/result.ini").at("Status"), "stopped");
    // The launcher may end while the images load (a loaded machine) or during the fit.
    const std::string warnings = IniValues(out + "/result.ini").at("Warnings");
    if (warnings.find("VexoAnalyser has ended while the images were loaded.") == std::string::npos) {
      EXPECT_NE(warnings.find(": VexoAnalyser ended - no result."), std::string::npos) << warnings;
      EXPECT_NE(ReadText(out + "/ronchi_gui_progress.txt").find("s  stop file of VexoAnalyser (the launcher ended)"),
                std::string::npos);
    }
    EXPECT_FALSE(fs::exists(out + "/wavefront.wft"));
  }
}

// The launcher is looked at before anything is analysed, and its process id must be one.
TEST(GuiBatchJob, ALauncherGoneAtTheStartAndAParentPidThatIsNoNumber) {
  TScratchFolder folder("vexo-gui-job");
  const std::string set = CopyExample(folder.Path(), false);
  const TEnv offscreen{{"QT_QPA_PLATFORM", "offscreen"}};
  TChild ended("/bin/true", {}, folder.Path());
  const int pid = ended.Pid();
  ASSERT_EQ(ended.Wait(), 0);
  const std::string out = folder.File("gone");
  EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + out, "--batch", "--parent-pid=" + std::to_string(pid)},
                       folder.Path(), offscreen),
            4);
  EXPECT_EQ(IniValues(out + "/result.ini").at("Status"), "stopped");
  EXPECT_FALSE(fs::exists(out + "/wavefront.wft"));
  EXPECT_FALSE(fs::exists(out + "/stop"));
  for (const char* bad : {"abc", "0", "-5", "12x"}) {
    SCOPED_TRACE(bad);
    const std::string badOut = folder.File(std::string("bad-") + bad);
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + badOut, "--batch", std::string("--parent-pid=") + bad},
                         folder.Path(), offscreen),
              2);
    EXPECT_EQ(IniValues(badOut + "/result.ini").at("Status"), "failed");
    EXPECT_NE(IniValues(badOut + "/result.ini").at("Warnings").find("--parent-pid must be"), std::string::npos);
    EXPECT_FALSE(fs::exists(badOut + "/ronchi_gui_input.png"));
  }
}

// One-line edits of the example that the set-file reader cannot take as
// written: a job and a set self-test refuse them with the reader's notes
// (file:line), as the command line does.
TEST(GuiBatchJob, SetFileErrorsAreRefusedWithTheirNotes) {
  struct TCase {
    const char* Name;
    const char* From;
    const char* To;
    const char* Line;  // "example.ronchiset:N"
  };
  const TCase cases[] = {{"distance with unit", "DistanceMm=5\n", "DistanceMm=5mm\n", "example.ronchiset:32"},
                         {"density not a number", "LinesPerMm=5\n", "LinesPerMm=abc\n", "example.ronchiset:15"},
                         {"thousands separator", "FocalLengthMm=1200\n", "FocalLengthMm=1,200\n",
                          "example.ronchiset:11"}};
  TScratchFolder folder("vexo-gui-job");
  const std::string set = CopyExample(folder.Path(), false);
  const std::string original = ReadText(set);
  const TEnv offscreen{{"QT_QPA_PLATFORM", "offscreen"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string text = original;
    text.replace(text.find(c.From), std::string(c.From).size(), c.To);
    std::ofstream(set, std::ios::binary | std::ios::trunc) << text;
    const std::string out = folder.File(std::string("job-") + c.Name);
    EXPECT_EQ(RunProgram({"--job=" + set, "--out=" + out, "--batch"}, folder.Path(), offscreen), 2);
    const auto result = IniValues(out + "/result.ini");
    EXPECT_EQ(result.at("Status"), "failed");
    EXPECT_NE(result.at("Warnings").find(std::string(c.Line) + ": error: "), std::string::npos) << result.at("Warnings");
    EXPECT_EQ(result.at("RmsNm"), "");
    EXPECT_FALSE(fs::exists(out + "/wavefront.wft"));
    const std::string testOut = folder.File(std::string("test-") + c.Name);
    EXPECT_EQ(RunProgram({"--test-set=" + set + ";" + testOut}, folder.Path(), offscreen), 2);
    EXPECT_FALSE(fs::exists(testOut + "/ronchi_gui_wavefront.wft"));
  }
}

// Interactive and setup jobs close by themselves when the launcher has gone; a
// setup job saves the set into the job file as it closes.
TEST(GuiBatchJob, WindowJobsCloseWhenTheLauncherEnds) {
  for (const bool setup : {false, true}) {
    SCOPED_TRACE(setup ? "setup" : "interactive");
    TScratchFolder folder("vexo-gui-job");
    const std::string set = CopyExample(folder.Path(), false);
    const std::string before = ReadText(set);
    const std::string out = folder.File("job");
    TChild launcher("/bin/sleep", {"1"}, folder.Path());
    std::vector<std::string> arguments{"--job=" + set, "--out=" + out,
                                       "--parent-pid=" + std::to_string(launcher.Pid())};
    if (setup) arguments.push_back("--setup");
    TChild job(kProgram, arguments, folder.Path(), {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(launcher.Wait(), 0);
    EXPECT_EQ(job.Wait(300s), 0);
    EXPECT_EQ(IniValues(out + "/status.ini").at("Phase"), "open");
    EXPECT_FALSE(fs::exists(out + "/result.ini"));
    const std::string after = ReadText(set);
    if (setup) {
      // Written again by the window: the comment lines of the bundled file are gone, the images stay.
      EXPECT_EQ(after.find("; The bundled example set"), std::string::npos);
      EXPECT_NE(after.find("behind-90.png"), std::string::npos);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

// The GUI tour over the analysed example at two font factors: no layout finding.
TEST(GuiTour, NoFindingAtFontFactorsOneAndOneAndAHalf) {
  const char* shotRoot = std::getenv("VEXO_TOUR_SHOTS_ROOT");
  for (const char* factor : {"1.0", "1.5"}) {
    SCOPED_TRACE(factor);
    TScratchFolder folder("vexo-gui-tour");
    const std::string set = CopyExample(folder.Path(), false);
    const std::string shots =
        shotRoot != nullptr ? std::string(shotRoot) + "/factor-" + factor : folder.File("shots");
    fs::remove_all(shots);
    fs::create_directories(shots);
    EXPECT_EQ(RunProgram({"--test-set=" + set + ";" + folder.File("out")}, folder.Path(),
                         {{"VEXO_FONT_FIT", factor},
                          {"VEXO_GUI_TOUR", folder.File("tour.log")},
                          {"VEXO_LAYOUT_AUDIT", folder.File("audit.txt")},
                          {"VEXO_GUI_TOUR_MS", "400"},
                          {"VEXO_GUI_TOUR_SHOTS", shots}}),
              0)
        << ReadText(folder.File("child-output.txt"));
    const std::string audit = ReadText(folder.File("audit.txt"));
    const std::vector<std::string> auditLines = Lines(audit);
    ASSERT_FALSE(auditLines.empty());
    EXPECT_EQ(auditLines.back(), "0 finding(s)") << audit;
    const std::string log = ReadText(folder.File("tour.log"));
    for (const char* step : {"/PageContainer:Input", "/PageContainer:Geometry", "/PageContainer:Fit", "/PageContainer:Result",
                             "dialog Protocol", "dialog Calibration frames", "dialog About"})
      EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
    EXPECT_NE(Lines(log).back().find(" end"), std::string::npos) << log;
    EXPECT_GE(std::distance(fs::directory_iterator(shots), fs::directory_iterator()), 7);
  }
}
