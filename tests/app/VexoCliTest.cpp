// vexoronchi-cli analyse run as a child process on small simulated sets:
// exit codes, the result and status files, stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetFile.h"
#include "measure/RonchiSimulator.h"

// Runs the program at VEXO_CLI_PATH as a child process and checks what it leaves behind: its exit
// code, the text on both output streams and the files in its output folder. A typical test takes a
// scratch folder, has WriteSet simulate pictures and save a set file there, then hands that set to
// RunCli. Tests that must act on a live run call SpawnCli and WaitCli themselves and do their work
// between the two. Both halves share cli.out and cli.err in the given folder, so one folder serves
// one run at a time.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TChild {
  // Stays -1 when the child could not be started or was ended by a signal, so neither case can
  // pass for one of the codes expected below.
  int ExitCode = -1;
  std::string Out, Err;
};

// A file that cannot be opened reads as an empty text, so callers may ask for a file before the
// run has written it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the command line with Args; its standard output and error go to files in Folder.
pid_t SpawnCli(const std::vector<std::string>& args, const std::string& folder) {
  // argv below points into these strings: the vector must be complete before the first pointer is
  // taken and must live until the spawn call returns.
  std::vector<std::string> all{VEXO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const std::string outPath = folder + "/cli.out", errPath = folder + "/cli.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC drops the text of an earlier run in the same folder; UsageErrors runs five command
  // lines one after another in one folder.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn reports failure by its return value. A pid of 0 then stands for "not started",
  // which WaitCli and the ASSERT_GT checks of the callers rely on.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TChild WaitCli(pid_t pid, const std::string& folder) {
  TChild child;
  int status = 0;
  // The test pid > 0 comes first because waitpid(0) would wait for any child of the process group.
  // WEXITSTATUS has a meaning only after a normal exit, hence the check of WIFEXITED.
  if (pid > 0 && waitpid(pid, &status, 0) == pid) child.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after the wait, when the child can add no more text.
  child.Out = ReadText(folder + "/cli.out");
  child.Err = ReadText(folder + "/cli.err");
  return child;
}

TChild RunCli(const std::vector<std::string>& args, const std::string& folder) {
  return WaitCli(SpawnCli(args, folder), folder);
}

// A value of an INI-like file written by the command line, or "<missing>".
std::string IniValue(const std::string& path, const std::string& key) {
  // Takes the first line that starts with the key and "=", whatever section it is in: "Status" on
  // "Status=ok" gives substr(7), "ok". The "=" keeps a longer key with the same beginning from
  // matching. A file that is not there also gives "<missing>".
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "<missing>";
}

// The defaults describe a set of two good pictures without validation; each test changes just the
// fields it is about.
struct TSetRecipe {
  int Images = 2;      // 1..8: before 0, behind 90, behind 0, before 90, then again
  // Goes into the set file only. The pictures are simulated with a density of 10 whatever stands
  // here.
  double Density = 10;
  bool Validate = false;
  // This flag and the next act on index 1, so they need Images of at least 2 to have an effect.
  bool BlankImage = false;    // the second picture is uniform grey: not measurable
  bool MissingImage = false;  // the second picture is not written
  bool SideUnknown = false;   // every side is left to the fit
};

// Writes small simulated Ronchigrams of a 200 mm f/5 mirror and their set file
// into Folder; returns the set file.
std::string WriteSet(const std::string& folder, const TSetRecipe& recipe) {
  TRonchiSimScene scene;
  scene.Instrument = {.Aperture = 200, .FocalLength = 1000};
  // The 60 of the last mode is the spherical term that SuccessfulRunWritesEveryOutput expects to
  // read back from result.json.
  scene.Modes = {{2, 2, 40}, {3, 1, 25}, {4, 0, 60}};
  // The centre is the middle of the pixel grid counted from 0: (200 - 1) / 2 = 99.5 and (180 - 1)
  // / 2 = 89.5. A radius of 70 keeps the disc inside the picture, from 19.5 to 159.5 in height.
  scene.Camera = {.Width = 200, .Height = 180, .CentreX = 99.5, .CentreY = 89.5, .Radius = 70, .Supersample = 2};
  scene.Photometry.FullWell = 20000;
  scene.Photometry.ReadNoise = 0.002;
  // Both arrays are read with i % 4 and belong together: image 5 takes entry 1, so 2.5 and 90. The
  // growing shift keeps images with the same entry apart, 0 for image 0 and 0.08 for image 4.
  const double z[] = {-2.5, 2.5, 2.5, -2.5}, normal[] = {0, 90, 0, 90};
  TRonchiImageSet set;
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  set.Settings.LinesPerMm = recipe.Density;
  set.Settings.Validate = recipe.Validate;
  for (int i = 0; i < recipe.Images; ++i)
    scene.Images.push_back({.Name = "image-" + std::to_string(i + 1), .Density = 10, .Distance = z[i % 4],
                            .LineNormal = normal[i % 4], .Shift = 0.02 * i});
  for (int i = 0; i < recipe.Images; ++i) {
    const std::string file = folder + "/image-" + std::to_string(i + 1) + ".png";
    TRonchiSimImage sim = SimulateRonchigram(scene, i);
    if (i == 1 && recipe.BlankImage) sim.Image.Fill(20000);
    std::string message;
    if (!(i == 1 && recipe.MissingImage)) {
      EXPECT_TRUE(WriteSimImage(file, sim.Image, 16, message)) << message;
    }
    // Done for the missing picture too, so the set names a file that is not on the disk.
    const int k = set.Add(file);
    TRonchiImageEntry& e = set.Item(k);
    // The set holds the sign of the distance as a side and its size separately: -2.5 becomes
    // kSideBefore with a DistanceMm of 2.5.
    e.Side = recipe.SideUnknown ? kSideUnknown : z[i % 4] < 0 ? kSideBefore : kSideBehind;
    e.SideEntered = !recipe.SideUnknown;
    e.DistanceMm = 2.5;
    e.GratingTurnDeg = normal[i % 4];
    e.Orientation = kOrientGrating;
  }
  const std::string path = folder + "/test.ronchiset";
  SaveToFile(set, path);
  return path;
}

// The test does not create the output folder, so the program has to make it and report the failure
// there even with no set to work on.
TEST(VexoCliAnalyse, MissingSetFileIsNotLoaded) {
  TScratchFolder folder("vexo-cli");
  const std::string out = folder.File("out");
  const TChild c = RunCli({"analyse", folder.File("none.ronchiset"), "--out", out}, folder.Path());
  EXPECT_EQ(c.ExitCode, 2) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "failed");
}

// One picture that drops out fails the whole run, although the first one is good. The message must
// name the picture concerned.
TEST(VexoCliAnalyse, ImagesNotAnalysedEndWithCodeOne) {
  struct TCase {
    const char* Name;
    TSetRecipe Recipe;
  };
  const TCase cases[] = {{"blank picture", {.BlankImage = true}}, {"missing picture", {.MissingImage = true}}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TScratchFolder folder("vexo-cli");
    const std::string set = WriteSet(folder.Path(), t.Recipe), out = folder.File("out");
    const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
    EXPECT_EQ(c.ExitCode, 1) << c.Err;
    EXPECT_NE(c.Err.find("Images of the set not analysed: image-2.png"), std::string::npos) << c.Err;
    EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
    EXPECT_NE(IniValue(out + "/result.ini", "Warnings").find("not analysed"), std::string::npos);
  }
}

// Seven images less the first leave six open sides, one more than the fit decides, so this is the
// smallest set that reaches that message.
TEST(VexoCliAnalyse, SetCheckOrFitFailureEndsWithCodeOne) {
  struct TCase {
    const char* Name;
    TSetRecipe Recipe;
    const char* Message;
  };
  const TCase cases[] = {
      // The set check refuses one image whose side is unknown.
      {"set check", {.Images = 1, .SideUnknown = true}, "A single Ronchigram cannot decide its side of focus"},
      // The fit decides at most five unknown sides (the first image fixes the sign).
      {"fit", {.Images = 7, .SideUnknown = true}, "Fit failed: The side of focus is unknown for 6 images"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TScratchFolder folder("vexo-cli");
    const std::string set = WriteSet(folder.Path(), t.Recipe), out = folder.File("out");
    const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
    EXPECT_EQ(c.ExitCode, 1) << c.Err;
    EXPECT_NE(c.Err.find(t.Message), std::string::npos) << c.Err;
    EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
    EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "failed");
    // A failed run must not leave a protocol that could be taken for a result.
    EXPECT_FALSE(fs::exists(out + "/protocol.txt"));
  }
}

TEST(VexoCliAnalyse, SuccessfulRunWritesEveryOutput) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 2}), out = folder.File("out");
  const TChild c = RunCli({"analyse", set, "--out", out, "--threads", "2"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  for (const char* name : {"protocol.txt", "protocol_MAP.png", "protocol_PSF.png", "protocol_MTF.png",
                           "protocol_FITS.png", "protocol.pdf", "wavefront.wft", "result.ini", "result.json",
                           "status.ini"})
    EXPECT_TRUE(fs::exists(out + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(out + "/result.ini.tmp"));
  // The PDF: text on page 1, the four pictures two per page after it.
  const std::string pdf = out + "/protocol.pdf";
  EXPECT_EQ(PdfInfoField(pdf, "Title"), "VexoRonchi protocol");
  // One page of text and four pictures at two per page make at least 1 + 2 = 3 pages.
  EXPECT_GE(PdfPageCount(pdf), 3);
  EXPECT_NE(PdfPageText(pdf, 1).find("VEXORONCHI - RONCHI ANALYSIS PROTOCOL"), std::string::npos);
  const std::set<int> picturePages = PdfPicturePages(pdf);
  // Has to be an ASSERT: the next check dereferences begin(), which an empty set does not allow.
  // The set is ordered, so begin() is the first page with a picture.
  ASSERT_FALSE(picturePages.empty());
  EXPECT_GE(*picturePages.begin(), 2);
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "ok");
  EXPECT_EQ(IniValue(out + "/result.ini", "Wft"), "wavefront.wft");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "done");
  EXPECT_EQ(IniValue(out + "/status.ini", "Percent"), "100");
  // The spherical term of the optic is recovered.
  const std::string json = ReadText(out + "/result.json");
  const size_t k = json.find("\"name\": \"Spherical aberration\", \"coefficient_nm\": ");
  ASSERT_NE(k, std::string::npos) << json;
  // 50 is the length of the text searched for above, so the number starts right there and stod
  // stops at the first character after it. Change both together. Values from 57 to 63 pass.
  EXPECT_NEAR(std::stod(json.substr(k + 50)), 60, 3);
  EXPECT_NE(c.Out.find("Protocol"), std::string::npos);
}

TEST(VexoCliAnalyse, StopFileBeforeTheStartStopsWithoutAnalysis) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {}), out = folder.File("out");
  // The folder must exist before the stop file can be put into it. The run has to obey a stop file
  // that was there before it started, not clear it away.
  fs::create_directories(out);
  std::ofstream(out + "/stop") << "stop\n";
  const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
  EXPECT_EQ(c.ExitCode, 4) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "stopped");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "stopped");
  EXPECT_EQ(c.Err.find("Measuring"), std::string::npos) << "the images were measured";
}

TEST(VexoCliAnalyse, StopDuringTheFitLeavesNoResult) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4}), out = folder.File("out");
  // The stop has to arrive before the fit is done; a run that finished first would end with code 0
  // and a protocol.
  const TChild c = RunCli({"analyse", set, "--out", out, "--threads", "1", "--stop-after", "0.01"}, folder.Path());
  EXPECT_EQ(c.ExitCode, 4) << c.Err;
  EXPECT_NE(c.Err.find("STOP pressed"), std::string::npos) << c.Err;
  EXPECT_NE(c.Err.find("Analysis stopped by the user after 0:00 - no result."), std::string::npos) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "stopped");
  EXPECT_FALSE(fs::exists(out + "/protocol.txt"));
}

// Validations take long under the sanitizers: suites ending in "SlowEnv" are labelled slow.
TEST(VexoCliAnalyseSlowEnv, StopDuringTheValidationKeepsTheFitResult) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4, .Validate = true}), out = folder.File("out");
  // Started without waiting, because the stop file must appear while the run is at work.
  const pid_t pid = SpawnCli({"analyse", set, "--out", out}, folder.Path());
  ASSERT_GT(pid, 0);
  // The stop file is written as soon as the run says it validates.
  for (int i = 0; i < 3000 && ReadText(folder.File("cli.err")).find("Validating the result") == std::string::npos; ++i)
    usleep(10000);
  // Reached once the text was seen, or after 3000 waits of 10 ms, about 30 s. The temporary stream
  // closes at the end of the statement, so the file is complete before the wait begins.
  std::ofstream(out + "/stop") << "stop\n";
  const TChild c = WaitCli(pid, folder.Path());
  // Unlike a stop during the fit, which gives code 4, this one comes when a result exists: the run
  // counts as a success and only the validation is null.
  EXPECT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Err.find("stop file"), std::string::npos) << c.Err;
  EXPECT_NE(c.Out.find("The validation was stopped by the user - the result is NOT validated."), std::string::npos)
      << c.Out;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "ok");
  EXPECT_NE(ReadText(out + "/result.json").find("\"validation\": null"), std::string::npos);
  EXPECT_TRUE(fs::exists(out + "/protocol.txt"));
}

TEST(VexoCliAnalyseSlowEnv, ValidatedRunReportsItsChecks) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 2, .Validate = true}), out = folder.File("out");
  const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  const std::string json = ReadText(out + "/result.json");
  for (const char* check : {"multi-start", "geometry sensitivity", "mode count", "single images", "residual"})
    EXPECT_NE(json.find(std::string("{\"name\": \"") + check + "\", \"status\": "), std::string::npos) << check;
  // Needed beside the next check, which would also hold if the key were absent altogether.
  EXPECT_NE(json.find("\"total_nm\": "), std::string::npos);
  EXPECT_EQ(json.find("\"total_nm\": null"), std::string::npos) << "validated modes carry a total uncertainty";
}

TEST(VexoCliAnalyse, InterruptAsksTheRunToStop) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4}), out = folder.File("out");
  const pid_t pid = SpawnCli({"analyse", set, "--out", out, "--threads", "1"}, folder.Path());
  // Must stop the test on failure: kill with a pid of 0 would send the interrupt to the test's own
  // process group.
  ASSERT_GT(pid, 0);
  // The handler is in place once the first status is written.
  for (int i = 0; i < 400 && !fs::exists(out + "/status.ini"); ++i) usleep(10000);
  usleep(100000);
  kill(pid, SIGINT);
  const TChild c = WaitCli(pid, folder.Path());
  // Code 4 shows that the program handled the signal itself; the default action of SIGINT would
  // end it by signal, which WaitCli reports as -1.
  EXPECT_EQ(c.ExitCode, 4) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "stopped");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "stopped");
}

TEST(VexoCliAnalyse, OutputFolderNotWritableEndsWithCodeThree) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {});
  // A file in place of the parent folder stops the super-user as well, which permission bits would
  // not.
  std::ofstream(folder.File("plain-file")) << "x";
  const std::string out = folder.File("plain-file") + "/out";  // a folder inside a file cannot exist
  const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
  EXPECT_EQ(c.ExitCode, 3) << c.Err;
  // With no folder to hold result.ini, the failure can only be seen in the exit code and the
  // printed text.
  EXPECT_NE(c.Out.find("Outputs not written"), std::string::npos) << c.Out;
}

// No a.ronchiset is created here, and a set that cannot be loaded ends with code 2. Code 1
// therefore shows that the arguments are refused before the set is opened.
TEST(VexoCliAnalyse, UsageErrors) {
  TScratchFolder folder("vexo-cli");
  const std::vector<std::vector<std::string>> cases = {
      {"analyse"}, {"analyse", "a.ronchiset"}, {"analyse", "a.ronchiset", "--out", "x", "--threads", "0"},
      {"analyse", "a.ronchiset", "--out", "x", "--stop-after", "soon"}, {"analyse", "a.ronchiset", "--bogus"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(RunCli(args, folder.Path()).ExitCode, 1);
  }
}

}  // namespace
