// vexoronchi-cli analyse run as a child process on small simulated sets:
// exit codes, the result and status files, stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QString>

#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetFile.h"
#include "measure/RonchiSimulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct TChild {
  int ExitCode = -1;
  std::string Out, Err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the command line with Args; its standard output and error go to files in Folder.
// With Program, Args[0] is the program to start instead of the command line.
pid_t SpawnCli(const std::vector<std::string>& args, const std::string& folder, bool program = false) {
  std::vector<std::string> all;
  if (!program) all.push_back(VEXO_CLI_PATH);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = folder + "/cli.out", errPath = folder + "/cli.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TChild WaitCli(pid_t pid, const std::string& folder) {
  TChild child;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) child.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.Out = ReadText(folder + "/cli.out");
  child.Err = ReadText(folder + "/cli.err");
  return child;
}

TChild RunCli(const std::vector<std::string>& args, const std::string& folder, bool program = false) {
  return WaitCli(SpawnCli(args, folder, program), folder);
}

// A value of an INI-like file written by the command line, or "<missing>".
std::string IniValue(const std::string& path, const std::string& key) {
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "<missing>";
}

struct TSetRecipe {
  int Images = 2;      // 1..8: before 0, behind 90, behind 0, before 90, then again
  double Density = 10;
  bool Validate = false;
  bool BlankImage = false;    // the second picture is uniform grey: not measurable
  bool MissingImage = false;  // the second picture is not written
  bool SideUnknown = false;   // every side is left to the fit
  std::vector<double> ZoneEdgesMm;  // the set's zone mask; empty: the Couder zones
};

// Writes small simulated Ronchigrams of a 200 mm f/5 mirror and their set file
// into Folder; returns the set file.
std::string WriteSet(const std::string& folder, const TSetRecipe& recipe) {
  TRonchiSimScene scene;
  scene.Instrument = {.Aperture = 200, .FocalLength = 1000};
  scene.Modes = {{2, 2, 40}, {3, 1, 25}, {4, 0, 60}};
  scene.Camera = {.Width = 200, .Height = 180, .CentreX = 99.5, .CentreY = 89.5, .Radius = 70, .Supersample = 2};
  scene.Photometry.FullWell = 20000;
  scene.Photometry.ReadNoise = 0.002;
  const double z[] = {-2.5, 2.5, 2.5, -2.5}, normal[] = {0, 90, 0, 90};
  TRonchiImageSet set;
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  set.Settings.LinesPerMm = recipe.Density;
  set.Settings.Validate = recipe.Validate;
  set.Settings.ZoneEdgesMm = recipe.ZoneEdgesMm;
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
    const int k = set.Add(file);
    TRonchiImageEntry& e = set.Item(k);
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

TEST(VexoCliAnalyse, MissingSetFileIsNotLoaded) {
  TScratchFolder folder("vexo-cli");
  const std::string out = folder.File("out");
  const TChild c = RunCli({"analyse", folder.File("none.ronchiset"), "--out", out}, folder.Path());
  EXPECT_EQ(c.ExitCode, 2) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "failed");
}

TEST(VexoCliAnalyse, ImagesNotLoadedEndWithTwoNotMeasuredWithOne) {
  struct TCase {
    const char* Name;
    TSetRecipe Recipe;
    int ExitCode;
    const char* Message;
  };
  const TCase cases[] = {
      {"blank picture", {.BlankImage = true}, 1, "Images of the set not analysed: image-2.png"},
      {"missing picture", {.MissingImage = true}, 2, "Images of the set not loaded: image-2.png: File not found"}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TScratchFolder folder("vexo-cli");
    const std::string set = WriteSet(folder.Path(), t.Recipe), out = folder.File("out");
    const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
    EXPECT_EQ(c.ExitCode, t.ExitCode) << c.Err;
    EXPECT_NE(c.Err.find(t.Message), std::string::npos) << c.Err;
    EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
    EXPECT_NE(IniValue(out + "/result.ini", "Warnings").find("Images of the set not"), std::string::npos);
  }
}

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
  EXPECT_GE(PdfPageCount(pdf), 3);
  EXPECT_NE(PdfPageText(pdf, 1).find("VEXORONCHI - RONCHI ANALYSIS PROTOCOL"), std::string::npos);
  const std::set<int> picturePages = PdfPicturePages(pdf);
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
  EXPECT_NEAR(std::stod(json.substr(k + 50)), 60, 3);
  EXPECT_NE(c.Out.find("Protocol"), std::string::npos);
  // The protocol of a command-line run names what exists beside it.
  const std::string protocol = ReadText(out + "/protocol.txt");
  EXPECT_NE(protocol.find("every image: _FITS.png beside this protocol."), std::string::npos);
  EXPECT_EQ(protocol.find("protocol window"), std::string::npos);
}

TEST(VexoCliAnalyse, StopFileBeforeTheStartStopsWithoutAnalysis) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {}), out = folder.File("out");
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
  const pid_t pid = SpawnCli({"analyse", set, "--out", out}, folder.Path());
  ASSERT_GT(pid, 0);
  // The stop file is written as soon as the run says it validates.
  for (int i = 0; i < 3000 && ReadText(folder.File("cli.err")).find("Validating the result") == std::string::npos; ++i)
    usleep(10000);
  std::ofstream(out + "/stop") << "stop\n";
  const TChild c = WaitCli(pid, folder.Path());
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
  EXPECT_NE(json.find("\"total_nm\": "), std::string::npos);
  EXPECT_EQ(json.find("\"total_nm\": null"), std::string::npos) << "validated modes carry a total uncertainty";
  EXPECT_NE(json.find("\"drop_sigma_nm\": "), std::string::npos);
  EXPECT_NE(json.find("\"strehl_psf\": "), std::string::npos);
}

TEST(VexoCliAnalyse, InterruptAsksTheRunToStop) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4}), out = folder.File("out");
  const pid_t pid = SpawnCli({"analyse", set, "--out", out, "--threads", "1"}, folder.Path());
  ASSERT_GT(pid, 0);
  // The handler is in place once the first status is written.
  for (int i = 0; i < 400 && !fs::exists(out + "/status.ini"); ++i) usleep(10000);
  usleep(100000);
  kill(pid, SIGINT);
  const TChild c = WaitCli(pid, folder.Path());
  EXPECT_EQ(c.ExitCode, 4) << c.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "stopped");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "stopped");
}

TEST(VexoCliAnalyse, OutputFolderNotWritableEndsWithCodeThree) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {});
  std::ofstream(folder.File("plain-file")) << "x";
  const std::string out = folder.File("plain-file") + "/out";  // a folder inside a file cannot exist
  const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
  EXPECT_EQ(c.ExitCode, 3) << c.Err;
  // Refused before any image is measured, with the reason.
  EXPECT_NE(c.Err.find("Cannot create the output folder " + out + ": Not a directory."), std::string::npos) << c.Err;
  EXPECT_EQ(c.Err.find("Measuring"), std::string::npos) << c.Err;
}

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

namespace {

// Edits of a set file: each "[Section] Key=value" replaces the line of that
// key in the section, or ends the section with it (a new section at the end).
std::string EditedSet(const std::string& text, const std::vector<std::string>& edits) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const std::string& edit : edits) {
    const size_t close = edit.find("] ");
    const std::string header = edit.substr(0, close + 1), line = edit.substr(close + 2);
    const std::string key = line.substr(0, line.find('=') + 1);
    auto h = std::find(lines.begin(), lines.end(), header);
    if (h == lines.end()) {
      lines.push_back(header);
      lines.push_back(line);
      continue;
    }
    auto end = std::find_if(h + 1, lines.end(), [](const std::string& l) { return l.empty() || l[0] == '['; });
    auto k = std::find_if(h + 1, end, [&](const std::string& l) { return l.rfind(key, 0) == 0; });
    if (k != end)
      *k = line;
    else
      lines.insert(end, line);
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A number of result.json after Key ("\"rms_nm\": "), NaN when missing.
double JsonValue(const std::string& json, const std::string& key) {
  const size_t k = json.find(key);
  return k == std::string::npos ? NAN : std::stod(json.substr(k + key.size()));
}

// The modes of result.json (name, coefficient and sigma of every term).
std::string JsonModes(const std::string& json) {
  const size_t begin = json.find("\"modes\": ["), end = json.find("\"images\": [");
  return begin == std::string::npos || end == std::string::npos ? "" : json.substr(begin, end - begin);
}

}  // namespace

// Every mistake names the file, line, key and what is accepted; values that
// are not understood stop the run before any image is measured, unknown keys
// and repeated images are warnings.
TEST(VexoCliSetFileMistakes, MessageAndExitCodePerLine) {
  struct TCase {
    std::vector<std::string> Edits;
    const char* Message;  // on standard error
    int ExitCode;
  };
  const TCase cases[] = {
      {{"[Instrument] LinesPerMm=nan"}, ": error: LinesPerMm = \"nan\" is not a finite number (0.5 .. 200 lines/mm)", 1},
      {{"[Instrument] LinesPerMm=inf"}, ": error: LinesPerMm = \"inf\" is not a finite number (0.5 .. 200 lines/mm)", 1},
      {{"[Instrument] LinesPerMm=abc"}, ": error: LinesPerMm = \"abc\" is not a number (0.5 .. 200 lines/mm)", 1},
      {{"[Instrument] LinesPerMm=5 lines"}, ": error: LinesPerMm = \"5 lines\" is not a number (0.5 .. 200 lines/mm)", 1},
      {{"[Image2] Side=outside"}, ": error: Side = \"outside\" is not one of before | behind | auto", 1},
      {{"[Image1] Channel=infrared"}, ": error: Channel = \"infrared\" is not one of auto | luminance | red | green | blue", 1},
      {{"[Image2] Orientation=sideways"}, ": error: Orientation = \"sideways\" is not one of auto | grating | camera", 1},
      {{"[Image1] DistanceMm=-5"}, ": error: DistanceMm = \"-5\" is outside 0 .. 1000 mm (the distance has no sign", 1},
      {{"[Set] Count=1"}, ": error: Count = 1, but the file also has [Image2]: this image is not read", 1},
      {{"[Instrument] WavelengthNm=1e308"}, ": error: WavelengthNm = \"1e308\" is outside 200 .. 2000 nm", 1},
      {{"[Instrument] ApertureMm=1e308"}, ": error: ApertureMm = \"1e308\" is outside 1 .. 10000 mm", 1},
      {{"[Instrument] WavelengthNm=-555"}, ": error: WavelengthNm = \"-555\" is outside 200 .. 2000 nm", 1},
      {{"[Instrument] ApertureMm=0"}, ": error: ApertureMm = \"0\" is outside 1 .. 10000 mm", 1},
      {{"[Instrumnet] ApertureMm=250"},
       ": error: [Instrumnet]: unknown section, its keys are not read - did you mean [Instrument]?", 1},
      {{"[Analysis] LinesPerMm=4"}, ": error: LinesPerMm belongs in [Instrument], not in [Analysis]: not read here", 1},
      {{"[Instrument] LinesPerMm =25"},
       ": error: LinesPerMm is given twice in [Instrument] with different values (\"10\" on line", 1},
      {{"[Image2] File="}, ": error: [Image2] names no image file (key File)", 1},
      {{"[Set] Count=4.5"}, "test.ronchiset:3: Count = \"4.5\" is not a whole number of images (1 .. 8).", 2},
      {{"[Set] Count=9"}, "test.ronchiset:3: Number of images 9 outside 1 .. 8.", 2},
      {{"[Instrument] FocalLenghtMm=1000"},
       ": warning: FocalLenghtMm: unknown key in [Instrument], not read (kept when the set is saved) - did you mean "
       "FocalLengthMm?",
       0},
      {{"[Instrument] LinesPerInch=254"}, ": warning: LinesPerInch: unknown key in [Instrument], not read (kept when "
                                          "the set is saved) - did you mean LinesPerMm?", 0},
      {{"[Set] Count=3", "[Image3] File=image-1.png", "[Image3] Side=before", "[Image3] DistanceMm=2.5"},
       "Set check: Images 1 and 3 name the same file (image-1.png): a repeated image adds no information", 0},
      {{"[Set] Count=3", "[Image3] File=copy.png", "[Image3] Side=before", "[Image3] DistanceMm=2.5"},
       "Set check: Images 1 and 3 have identical pixels (image-1.png, copy.png)", 0},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Edits.front());
    TScratchFolder folder("vexo-cli");
    const std::string set = WriteSet(folder.Path(), {}), out = folder.File("out");
    fs::copy_file(folder.File("image-1.png"), folder.File("copy.png"));
    WriteText(set, EditedSet(ReadText(set), t.Edits));
    const TChild c = RunCli({"analyse", set, "--out", out}, folder.Path());
    EXPECT_EQ(c.ExitCode, t.ExitCode) << c.Err;
    EXPECT_NE(c.Err.find(t.Message), std::string::npos) << c.Err;
    if (t.ExitCode == 1) {
      EXPECT_EQ(c.Err.find("Measuring"), std::string::npos) << "images measured before the settings were checked";
      EXPECT_NE(c.Err.find("Settings of the set not usable: test.ronchiset:"), std::string::npos) << c.Err;
      EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "failed");
    }
  }
}

// An older file with a key and a section of another program runs as the same file without them.
TEST(VexoCliSetFileMistakes, ForeignKeysLeaveTheResultAsItWas) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {}), older = folder.File("older.ronchiset");
  WriteText(older, EditedSet(ReadText(set), {"[Image2] FocusKnifeMm=0.3", "[Notes] Mirror=8 inch"}));
  const TChild plain = RunCli({"analyse", set, "--out", folder.File("plain")}, folder.Path());
  const TChild c = RunCli({"analyse", older, "--out", folder.File("older")}, folder.Path());
  ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Err.find("older.ronchiset:"), std::string::npos) << c.Err;
  EXPECT_NE(c.Err.find(": warning: FocusKnifeMm: unknown key in [Image2]"), std::string::npos) << c.Err;
  EXPECT_EQ(JsonModes(ReadText(folder.File("older/result.json"))), JsonModes(ReadText(folder.File("plain/result.json"))));
}

// new-set on the bundled example's four pictures, with the sides and distances
// then entered, analyses to the result of the bundled set.
TEST(VexoCliNewSetSlowEnv, ExampleImagesGiveTheBundledResult) {
  TScratchFolder folder("vexo-cli");
  const std::string example = VEXO_EXAMPLE_DIR, set = folder.File("new.ronchiset");
  std::vector<std::string> args{"new-set"};
  for (const char* name : {"before-0.png", "behind-0.png", "before-90.png", "behind-90.png"})
    args.push_back(example + "/" + name);
  args.insert(args.end(), {"--out", set, "--aperture", "200", "--focal-length", "1200", "--obstruction", "20",
                           "--lines-per-mm", "5"});
  const TChild made = RunCli(args, folder.Path());
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  EXPECT_NE(made.Out.find("Still to check in the set file:"), std::string::npos) << made.Out;
  EXPECT_NE(made.Out.find("Side of every image: now auto"), std::string::npos) << made.Out;
  EXPECT_NE(made.Out.find("DistanceMm of every image: now 0"), std::string::npos) << made.Out;
  const std::string text = ReadText(set);
  EXPECT_EQ(text.rfind("; Image set written by vexoronchi-cli new-set", 0), 0u) << text;
  // The grating turns come from the lines: 0, 0, 90, 90 (setting them changes nothing).
  std::vector<std::string> edits;
  const char* sides[] = {"before", "behind", "before", "behind"};
  for (int k = 1; k <= 4; ++k) {
    const std::string section = "[Image" + std::to_string(k) + "] ";
    EXPECT_NE(text.find(section.substr(0, section.size() - 1) + "\nFile="), std::string::npos);
    edits.push_back(section + "Side=" + sides[k - 1]);
    edits.push_back(section + "DistanceMm=5");
  }
  EXPECT_EQ(EditedSet(text, {"[Image3] GratingTurnDeg=90", "[Image4] GratingTurnDeg=90", "[Image2] GratingTurnDeg=0"}),
            EditedSet(text, {}));
  WriteText(set, EditedSet(text, edits));
  // A second run without --force keeps the file.
  EXPECT_EQ(RunCli(args, folder.Path()).ExitCode, 1);

  const TChild ours = RunCli({"analyse", set, "--out", folder.File("ours"), "--no-validate"}, folder.Path());
  const TChild bundled =
      RunCli({"analyse", example + "/example.ronchiset", "--out", folder.File("bundled"), "--no-validate"},
             folder.Path());
  ASSERT_EQ(ours.ExitCode, 0) << ours.Err;
  ASSERT_EQ(bundled.ExitCode, 0) << bundled.Err;
  const std::string a = ReadText(folder.File("ours/result.json")), b = ReadText(folder.File("bundled/result.json"));
  EXPECT_EQ(JsonModes(a), JsonModes(b));
  EXPECT_EQ(JsonValue(a, "\"rms_nm\": "), JsonValue(b, "\"rms_nm\": "));
  EXPECT_NEAR(JsonValue(a, "\"rms_nm\": "), 102.6, 0.5);
  // rms_nm stays for the files already written; the new keys say which error it is.
  EXPECT_NE(a.find("\"error_kind\": \"wavefront\""), std::string::npos);
  EXPECT_EQ(JsonValue(a, "\"wavefront_rms_nm\": "), JsonValue(a, "\"rms_nm\": "));
  // Both written with ten significant digits.
  EXPECT_NEAR(JsonValue(a, "\"surface_rms_nm\": "), JsonValue(a, "\"rms_nm\": ") / 2, 1e-6);
  EXPECT_NEAR(JsonValue(a, "\"surface_pv_nm\": "), JsonValue(a, "\"pv_nm\": ") / 2, 1e-6);
}

// The centre test from the simulator's scene through new-set --centre and
// analyse: the figure error of a perfect paraboloid and its conic.
TEST(VexoCliNewSetSlowEnv, CentreTestOfAParaboloid) {
  TScratchFolder folder("vexo-cli");
  const std::string scene = std::string(VEXO_EXAMPLE_DIR) + "/../scene-centre-paraboloid.ini";
  ASSERT_EQ(RunCli({"simulate", scene, "--out", folder.File("sim")}, folder.Path()).ExitCode, 0);
  const std::string set = folder.File("centre.ronchiset");
  std::vector<std::string> args{"new-set"};
  for (const char* name : {"inside-0.png", "outside-0.png", "inside-90.png", "outside-90.png"})
    args.push_back(folder.File(std::string("sim/") + name));
  args.insert(args.end(), {"--out", set, "--aperture", "200", "--lines-per-mm", "3.94", "--centre", "--roc", "2000",
                           "--conic", "-1"});
  const TChild made = RunCli(args, folder.Path());
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  EXPECT_NE(made.Out.find(" the centre of curvature"), std::string::npos) << made.Out;
  const std::string text = ReadText(set);
  for (const char* key : {"\nTestGeometry=centre\n", "\nRocMm=2000\n", "\nConicConstant=-1\n", "\nFocalLengthMm=1000\n"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  std::vector<std::string> edits;
  const char* sides[] = {"before", "behind", "before", "behind"};
  for (int k = 1; k <= 4; ++k) {
    edits.push_back("[Image" + std::to_string(k) + "] Side=" + sides[k - 1]);
    edits.push_back("[Image" + std::to_string(k) + "] DistanceMm=5");
  }
  WriteText(set, EditedSet(text, edits));
  const TChild run = RunCli({"analyse", set, "--out", folder.File("out"), "--no-validate"}, folder.Path());
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Out.find("Conic         Test at the centre of curvature (R 2000 mm, source moving with the grating)"),
            std::string::npos) << run.Out;
  const std::string json = ReadText(folder.File("out/result.json"));
  EXPECT_NEAR(JsonValue(json, "\"conic_measured\": "), -1, 0.02);
  EXPECT_NEAR(JsonValue(json, "\"correction_pct\": "), 100, 2);
  EXPECT_LT(JsonValue(json, "\"rms_nm\": "), 10);
  EXPECT_NE(ReadText(folder.File("out/protocol.txt")).find("Test at the centre of curvature: radius of curvature"),
            std::string::npos);

  // The centre keys need --centre, which excludes the focal length.
  EXPECT_EQ(RunCli({"new-set", "a.png", "--out", set, "--force", "--roc", "2000"}, folder.Path()).ExitCode, 1);
  const TChild both = RunCli({"new-set", "a.png", "--out", set, "--force", "--centre", "--focal-length", "900"},
                             folder.Path());
  EXPECT_EQ(both.ExitCode, 1);
  EXPECT_NE(both.Err.find("--focal-length and --centre exclude each other"), std::string::npos) << both.Err;
}

// The default path at the centre: sides "auto" and distances from the line
// count. The counted distance is the fit's own z from the focus of the target
// conic, so the fit turns an unknown side about that focus; a perfect
// paraboloid then rates NORMAL or HIGH with its conic, and the advice never
// asks for the "auto" that every side already is.
TEST(VexoCliNewSetSlowEnv, CentreDefaultPathRatesAPerfectParaboloid) {
  TScratchFolder folder("vexo-cli");
  const std::string scene = std::string(VEXO_EXAMPLE_DIR) + "/../scene-centre-paraboloid.ini";
  ASSERT_EQ(RunCli({"simulate", scene, "--out", folder.File("sim")}, folder.Path()).ExitCode, 0);
  const std::string set = folder.File("centre.ronchiset");
  std::vector<std::string> args{"new-set"};
  for (const char* name : {"inside-0.png", "outside-0.png", "inside-90.png", "outside-90.png"})
    args.push_back(folder.File(std::string("sim/") + name));
  args.insert(args.end(), {"--out", set, "--aperture", "200", "--lines-per-mm", "3.94", "--centre", "--roc", "2000",
                           "--conic", "-1"});
  const TChild made = RunCli(args, folder.Path());
  ASSERT_EQ(made.ExitCode, 0) << made.Err;
  // With the side unknown the counted offset differs inside and outside by the conic's focus shift.
  EXPECT_NE(made.Out.find("mm inside or "), std::string::npos) << made.Out;
  const TChild run = RunCli({"analyse", set, "--out", folder.File("out")}, folder.Path());
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  const std::string json = ReadText(folder.File("out/result.json"));
  EXPECT_TRUE(json.find("\"reliability\": \"NORMAL\"") != std::string::npos ||
              json.find("\"reliability\": \"HIGH\"") != std::string::npos)
      << run.Out;
  EXPECT_NEAR(JsonValue(json, "\"conic_measured\": "), -1, 0.01) << run.Out;
  EXPECT_LT(std::abs(JsonValue(json, "\"conic_measured\": ") + 1), 2 * JsonValue(json, "\"conic_sigma\": "));
  EXPECT_EQ(ReadText(folder.File("out/protocol.txt")).find("(or set it to \"auto\")"), std::string::npos);
}

TEST(VexoCliNewSet, ImagesThatCannotBeReadWriteNothing) {
  TScratchFolder folder("vexo-cli");
  const std::string set = folder.File("s.ronchiset");
  const TChild c = RunCli({"new-set", folder.Path(), "--out", set}, folder.Path());
  EXPECT_EQ(c.ExitCode, 2) << c.Err;
  EXPECT_NE(c.Err.find(" is a folder"), std::string::npos) << c.Err;
  EXPECT_FALSE(fs::exists(set));
  const TChild range = RunCli({"new-set", "a.png", "--out", set, "--lines-per-mm", "0.1"}, folder.Path());
  EXPECT_EQ(range.ExitCode, 1);
  EXPECT_NE(range.Err.find("--lines-per-mm must be between 0.5 and 200."), std::string::npos) << range.Err;
}

TEST(VexoCli, HelpAndFileMessages) {
  TScratchFolder folder("vexo-cli");
  const TChild help = RunCli({"describe", "--help"}, folder.Path());
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("Usage: vexoronchi-cli describe FILE"), std::string::npos) << help.Out;
  const TChild dir = RunCli({"describe", folder.Path()}, folder.Path());
  EXPECT_EQ(dir.ExitCode, 2);
  EXPECT_NE(dir.Err.find(folder.Path() + " is a folder"), std::string::npos) << dir.Err;
  const TChild device = RunCli({"describe", "/dev/null"}, folder.Path());
  EXPECT_NE(device.Err.find("/dev/null is not a regular file"), std::string::npos) << device.Err;
  const TChild analyse = RunCli({"analyse", "--help"}, folder.Path());
  EXPECT_NE(analyse.Out.find("docs/set-file.md"), std::string::npos) << analyse.Out;
  setenv("RONCHI_THREADS", "many", 1);
  const TChild threads = RunCli({"describe", "--help"}, folder.Path());
  unsetenv("RONCHI_THREADS");
  EXPECT_NE(threads.Err.find("warning: RONCHI_THREADS=\"many\" is not a whole number from 1 to 64 - "),
            std::string::npos)
      << threads.Err;
  setenv("RONCHI_MEMORY_MB", "2G", 1);
  const TChild memory = RunCli({"describe", "--help"}, folder.Path());
  unsetenv("RONCHI_MEMORY_MB");
  EXPECT_NE(memory.Err.find("warning: RONCHI_MEMORY_MB=\"2G\" is not a whole number of megabytes from 1 on - "),
            std::string::npos)
      << memory.Err;
}

// Address space limits break the sanitizers' shadow memory, so the limit test
// runs in the plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// Under a 400 MB address space limit the measurement of a 24-megapixel
// picture runs out of memory: the command ends with a message and exit
// code 1, not with an abort.
TEST(VexoCliMeasure, OutOfMemoryIsAMessage) {
  if (kSanitizerBuild) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  TScratchFolder folder("vexo-cli");
  QImage picture(6000, 4000, QImage::Format_Grayscale8);
  for (int y = 0; y < picture.height(); ++y) {
    uchar* row = picture.scanLine(y);
    for (int x = 0; x < picture.width(); ++x) {
      const double dx = x - 3000.0, dy = y - 2000.0;
      row[x] = dx * dx + dy * dy < 1800.0 * 1800.0 ? ((x / 60) % 2 ? 220 : 40) : 10;
    }
  }
  const std::string image = folder.File("big.jpg");
  ASSERT_TRUE(picture.save(QString::fromStdString(image), "JPEG", 90));
  const TChild c = RunCli({"/bin/sh", "-c", std::string("ulimit -v 400000; exec \"$0\" measure \"$1\""), VEXO_CLI_PATH,
                           image},
                          folder.Path(), true);
  EXPECT_EQ(c.ExitCode, 5) << c.Out << c.Err;  // as analyse: out of memory
  EXPECT_NE((c.Out + c.Err).find("Not enough memory"), std::string::npos) << c.Out << c.Err;
}

// The JSON record of a measured pupil carries the circle's uncertainty and
// the reasons why it may be wrong: none on a clean picture, the faint rim
// of a picture whose light fades towards the rim.
TEST(VexoCliMeasure, JsonPupilHasItsUncertaintyAndDoubt) {
  TScratchFolder folder("vexo-cli");
  TRonchiSimScene scene;
  scene.Instrument = {.Aperture = 200, .FocalLength = 1000};
  scene.Modes = {{4, 0, 30}};
  scene.Camera = {.Width = 800, .Height = 600, .CentreX = 400.3, .CentreY = 290.6, .Radius = 150, .Supersample = 2};
  scene.Photometry.FullWell = 20000;
  scene.Photometry.ReadNoise = 0.002;
  scene.Images = {{.Name = "focus", .Density = 16, .Distance = -2.5, .LineNormal = 20, .Shift = 0.013}};
  const std::string clean = folder.File("clean.png"), dim = folder.File("dim.png");
  std::string message;
  ASSERT_TRUE(WriteSimImage(clean, SimulateRonchigram(scene, 0).Image, 16, message)) << message;
  scene.Photometry.VignetteStart = 0.4;
  scene.Photometry.VignetteRim = 0.05;
  ASSERT_TRUE(WriteSimImage(dim, SimulateRonchigram(scene, 0).Image, 16, message)) << message;
  const TChild c = RunCli({"measure", clean, dim, "--json"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Out << c.Err;
  const size_t second = c.Out.find("dim.png");
  ASSERT_NE(second, std::string::npos) << c.Out;
  const std::string first = c.Out.substr(0, second), other = c.Out.substr(second);
  for (const std::string& record : {first, other}) {
    EXPECT_GT(JsonValue(record, "\"centreSigma\": "), 0) << record;
    EXPECT_GT(JsonValue(record, "\"radiusSigma\": "), 0) << record;
  }
  EXPECT_NE(first.find("\"doubt\": \"\""), std::string::npos) << first;
  EXPECT_NE(other.find("\"doubt\": \"Pupil circle in doubt: "), std::string::npos) << other;
}

namespace {

// The result files of an output folder by name, with their bytes.
std::map<std::string, std::string> ResultFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("result.", 0) == 0 || name.rfind("protocol", 0) == 0 || name == "wavefront.wft")
      files[name] = ReadText(entry.path().string());
  }
  return files;
}

// Folders a run left beside Dir (staging folders of killed runs are
// cleared by the next run).
int EntriesBeside(const std::string& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(dir).parent_path()))
    n += entry.path().filename().string().find(".vexo-staging-") != std::string::npos;
  return n;
}

}  // namespace

// A run that fails or is stopped leaves the complete result of an earlier
// run as it was; status.ini tells how the run ended, and a stop file that
// ended a run is removed by it.
TEST(VexoCliAnalyse, FailedAndStoppedRunsKeepTheOldResult) {
  TScratchFolder folder("vexo-cli");
  fs::create_directories(folder.File("good"));
  fs::create_directories(folder.File("missing"));
  fs::create_directories(folder.File("long"));
  const std::string good = WriteSet(folder.File("good"), {.Images = 2});
  const std::string missing = WriteSet(folder.File("missing"), {.Images = 2, .MissingImage = true});
  const std::string longer = WriteSet(folder.File("long"), {.Images = 4});
  const std::string out = folder.File("out");
  ASSERT_EQ(RunCli({"analyse", good, "--out", out}, folder.Path()).ExitCode, 0);
  const auto old = ResultFiles(out);
  ASSERT_EQ(old.count("result.ini"), 1u);

  const TChild failed = RunCli({"analyse", missing, "--out", out}, folder.Path());
  EXPECT_EQ(failed.ExitCode, 2) << failed.Err;
  EXPECT_NE(failed.Err.find("The result of the earlier run in " + out + " is kept."), std::string::npos) << failed.Err;
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "failed");
  EXPECT_TRUE(ResultFiles(out) == old) << "the failed run changed the old result";

  const TChild stopped =
      RunCli({"analyse", longer, "--out", out, "--threads", "1", "--stop-after", "0.01"}, folder.Path());
  EXPECT_EQ(stopped.ExitCode, 4) << stopped.Err;
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "stopped");
  EXPECT_TRUE(ResultFiles(out) == old) << "the stopped run changed the old result";

  std::ofstream(out + "/stop") << "stop\n";
  const TChild early = RunCli({"analyse", good, "--out", out}, folder.Path());
  EXPECT_EQ(early.ExitCode, 4) << early.Err;
  EXPECT_NE(early.Err.find("Removed the stop file " + out + "/stop."), std::string::npos) << early.Err;
  EXPECT_FALSE(fs::exists(out + "/stop"));
  EXPECT_TRUE(ResultFiles(out) == old) << "the run stopped before the start changed the old result";
  EXPECT_EQ(RunCli({"analyse", good, "--out", out}, folder.Path()).ExitCode, 0) << "a removed stop file stops no run";
  EXPECT_EQ(EntriesBeside(out), 0);
}

// The staging folder of a run killed while it wrote a picture holds the
// picture's temporary beside the result files and a file the user put into
// the output folder meanwhile: the next run keeps the user's file and
// brings no temporary into the folder.
TEST(VexoCliAnalyse, KilledRunsTemporariesAreNotCarriedIntoTheFolder) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 2}), out = folder.File("out");
  ASSERT_EQ(RunCli({"analyse", set, "--out", out, "--no-validate"}, folder.Path()).ExitCode, 0);
  const std::string killed = folder.File(".out.vexo-staging-999999");
  fs::create_directories(killed);
  for (const char* name : {"protocol_MAP.png.tmp", "result.json.tmp", "result.ini", "notes.txt"})
    std::ofstream(killed + "/" + name) << name << "\n";
  const TChild next = RunCli({"analyse", set, "--out", out, "--no-validate"}, folder.Path());
  ASSERT_EQ(next.ExitCode, 0) << next.Err;
  EXPECT_EQ(ReadText(out + "/notes.txt"), "notes.txt\n");
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().filename() != "status.ini.tmp") EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "ok");
  EXPECT_EQ(EntriesBeside(out), 0);
}

// Two runs into one folder at once: the second is refused with a message
// naming the first, and the folder holds the first run's whole result.
TEST(VexoCliAnalyse, SecondRunIntoTheSameFolderIsRefused) {
  // The first run is stood in for by this process holding the folder's lock,
  // so the two runs overlap however fast or slow the machine is.
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4}), out = folder.File("out");
  fs::create_directories(out);
  const int lock = ::open((out + "/.vexoronchi.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::pwrite(lock, pid.data(), pid.size(), 0), ssize_t(pid.size()));
  const TChild refused = RunCli({"analyse", set, "--out", out + "/", "--threads", "1", "--no-validate"}, folder.Path());
  EXPECT_EQ(refused.ExitCode, 3) << refused.Err;
  EXPECT_NE(refused.Err.find("The output folder " + out + " is in use by another analysis (process " + pid + ")"),
            std::string::npos)
      << refused.Err;
  EXPECT_FALSE(fs::exists(out + "/result.ini"));
  ::close(lock);
  const TChild done = RunCli({"analyse", set, "--out", out, "--threads", "1", "--no-validate"}, folder.Path());
  EXPECT_EQ(done.ExitCode, 0) << done.Err;
  EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "ok");
  EXPECT_EQ(IniValue(out + "/status.ini", "Phase"), "done");
}

// Killed (SIGKILL) at random moments while it writes its outputs, a run
// leaves the folder with the complete old or the complete new result: every
// file readable and all of one run. Two sets with different results take
// turns, so a mix shows as files that disagree.
TEST(VexoCliAnalyseSlowEnv, KilledWhileWritingLeavesAWholeResult) {
  TScratchFolder folder("vexo-cli");
  const std::string sets[2] = {"two", "four"};
  fs::create_directories(folder.File("two"));
  fs::create_directories(folder.File("four"));
  const std::string setFiles[2] = {WriteSet(folder.File("two"), {.Images = 2}),
                                   WriteSet(folder.File("four"), {.Images = 4})};
  std::string wft[2], rms[2];
  for (int k = 0; k < 2; ++k) {
    const std::string ref = folder.File("ref-" + sets[k]);
    ASSERT_EQ(RunCli({"analyse", setFiles[k], "--out", ref}, folder.Path()).ExitCode, 0);
    wft[k] = ReadText(ref + "/wavefront.wft");
    rms[k] = IniValue(ref + "/result.ini", "RmsNm");
  }
  ASSERT_NE(rms[0], rms[1]);
  const std::string out = folder.File("out");
  ASSERT_EQ(RunCli({"analyse", setFiles[0], "--out", out}, folder.Path()).ExitCode, 0);

  std::mt19937 random(23);
  std::uniform_int_distribution<int> delayMs(0, 300);
  int newResults = 0;
  constexpr int kRuns = 10;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const int k = (i + 1) % 2;
    const pid_t pid = SpawnCli({"analyse", setFiles[k], "--out", out}, folder.Path());
    ASSERT_GT(pid, 0);
    // Wait until the run writes its outputs, then kill it a random moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (IniValue(out + "/status.ini", "Phase") == "writing") break;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    // One result, whole: the values of result.ini, result.json, the
    // protocol and the wavefront file agree, and every picture reads.
    const std::string r = IniValue(out + "/result.ini", "RmsNm");
    ASSERT_TRUE(r == rms[0] || r == rms[1]) << r;
    const int held = r == rms[0] ? 0 : 1;
    newResults += held == k;
    EXPECT_EQ(IniValue(out + "/result.ini", "Status"), "ok");
    EXPECT_NE(ReadText(out + "/result.json").find("\"rms_nm\": " + r + ","), std::string::npos);
    EXPECT_TRUE(ReadText(out + "/wavefront.wft") == wft[held]) << "the wavefront file is of the other run";
    char rmsLine[64];
    std::snprintf(rmsLine, sizeof rmsLine, "RMS [nm]: %.2f ", std::stod(r));
    EXPECT_NE(ReadText(out + "/protocol.txt").find(rmsLine), std::string::npos) << rmsLine;
    for (const char* picture : {"protocol_MAP.png", "protocol_PSF.png", "protocol_MTF.png", "protocol_FITS.png"})
      EXPECT_FALSE(QImage(QString::fromStdString(out + "/" + picture)).isNull()) << picture;
    // A kill can leave the temporary of the live status file (it is written
    // all through the run and replaced by the next); no result file may.
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().filename() != "status.ini.tmp") EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  std::printf("%d of %d killed runs left their new result, the others the old one\n", newResults, kRuns);
  ASSERT_EQ(RunCli({"analyse", setFiles[0], "--out", out}, folder.Path()).ExitCode, 0);
  EXPECT_EQ(EntriesBeside(out), 0) << "a killed run's staging folder was not cleared";
}

// compare of two runs of one set, the history of their folder, and the zonal
// readings of a result for a zone mask typed in.
TEST(VexoCliCompare, TwoResultsHistoryAndZones) {
  TScratchFolder folder("vexo-cli");
  const std::string set = WriteSet(folder.Path(), {.Images = 4});
  const std::string history = folder.File("history");
  for (const char* week : {"week1", "week2"}) {
    const TChild c = RunCli({"analyse", set, "--out", history + "/" + week, "--no-validate"}, folder.Path());
    ASSERT_EQ(c.ExitCode, 0) << c.Err;
  }
  TChild c = RunCli({"compare", history + "/week1", history + "/week2/result.json"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Out.find("Spherical aberration"), std::string::npos) << c.Out;
  EXPECT_NE(c.Out.find("change +0.0 +-"), std::string::npos) << c.Out;  // the same set twice: no change of the RMS
  // The program's own .wft against its result.json: the terms agree.
  c = RunCli({"compare", history + "/week1/wavefront.wft", history + "/week1"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  c = RunCli({"compare", history}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Out.find("week1/result.json"), std::string::npos) << c.Out;
  EXPECT_NE(c.Out.find("week2/result.json"), std::string::npos) << c.Out;
  c = RunCli({"compare", folder.File("none.json"), history + "/week1"}, folder.Path());
  EXPECT_EQ(c.ExitCode, 2);
  c = RunCli({"zones", history + "/week1", "--edges", "0 50 80 100"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Out.find("\n3\t80.0-100.0\t90.0\t"), std::string::npos) << c.Out;
  c = RunCli({"zones", history + "/week1", "--edges", "0 50 40"}, folder.Path());
  EXPECT_EQ(c.ExitCode, 1);
  EXPECT_NE(c.Err.find("Zone edges must be strictly ascending (read: 0, 50, 40;"), std::string::npos) << c.Err;

  // A set with a zone mask of its own: the analysis reads those zones, and
  // "zones" of its result keeps them unless told otherwise.
  fs::create_directories(folder.File("masked"));
  const std::string masked = WriteSet(folder.File("masked"), {.Images = 4, .ZoneEdgesMm = {0, 50, 80, 100}});
  EXPECT_NE(ReadText(masked).find("\nZoneEdgesMm=0 50 80 100\n"), std::string::npos);
  c = RunCli({"analyse", masked, "--out", folder.File("masked/out"), "--no-validate"}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(ReadText(folder.File("masked/out/protocol.txt")).find("Zone mask: 3 zones as given, edges [mm]: 0.0 50.0 80.0 100.0"),
            std::string::npos);
  EXPECT_NE(ReadText(folder.File("masked/out/result.json")).find("\"couder_mask\": false"), std::string::npos);
  c = RunCli({"zones", folder.File("masked/out")}, folder.Path());
  ASSERT_EQ(c.ExitCode, 0) << c.Err;
  EXPECT_NE(c.Out.find("\n3\t80.0-100.0\t90.0\t"), std::string::npos) << c.Out;
  EXPECT_EQ(c.Out.find("\n4\t"), std::string::npos) << c.Out;
}
