// vexoronchi-cli analyse under pressure, as a child process: threads that
// cannot be created, a small address space, an output folder whose parent
// takes no new folder or that is a link, a raw decoder that crashes. Every
// run must end by itself, with its result or with a message and exit code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetFile.h"
#include "measure/RonchiSimulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;  // preloading and address space limits break the sanitizers
#else
constexpr bool kSanitizerBuild = false;
#endif

// Longest a run may take before it counts as hanging (the runs here take seconds).
constexpr auto kHangLimit = std::chrono::seconds(120);

struct TRun {
  bool Ended = false;  // by itself, before kHangLimit
  int ExitCode = -1;
  std::string Err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs "/bin/sh -c Script" with the command line as $0 and Args as $1...,
// with Env added to the environment; kills it when it outlives kHangLimit.
TRun RunShell(const std::string& script, const std::vector<std::string>& args, const std::string& folder,
              const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"/bin/sh", "-c", script, VEXO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errPath = folder + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  TRun run;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return run;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.Ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (run.Ended) run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Err = ReadText(errPath);
  return run;
}

// Small simulated Ronchigrams of a 200 mm f/5 mirror and their set file in
// Folder (Width x Height pixels each); returns the set file.
std::string WriteSet(const std::string& folder, int images, int width = 200, int height = 180) {
  TRonchiSimScene scene;
  scene.Instrument = {.Aperture = 200, .FocalLength = 1000};
  scene.Modes = {{2, 2, 40}, {3, 1, 25}, {4, 0, 60}};
  scene.Camera = {.Width = width, .Height = height, .CentreX = width / 2 - 0.5, .CentreY = height / 2 - 0.5,
                  .Radius = 0.39 * height, .Supersample = width > 1000 ? 1 : 2};
  scene.Photometry.FullWell = 20000;
  scene.Photometry.ReadNoise = 0.002;
  const double z[] = {-2.5, 2.5, 2.5, -2.5}, normal[] = {0, 90, 0, 90};
  for (int i = 0; i < images; ++i)
    scene.Images.push_back({.Name = "image-" + std::to_string(i + 1), .Density = 10, .Distance = z[i % 4],
                            .LineNormal = normal[i % 4], .Shift = 0.02 * i});
  TRonchiImageSet set;
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  set.Settings.LinesPerMm = 10;
  set.Settings.Validate = false;
  for (int i = 0; i < images; ++i) {
    const std::string file = folder + "/image-" + std::to_string(i + 1) + ".png";
    std::string message;
    EXPECT_TRUE(WriteSimImage(file, SimulateRonchigram(scene, i).Image, 16, message)) << message;
    TRonchiImageEntry& e = set.Item(set.Add(file));
    e.Side = z[i % 4] < 0 ? kSideBefore : kSideBehind;
    e.DistanceMm = 2.5;
    e.GratingTurnDeg = normal[i % 4];
    e.Orientation = kOrientGrating;
  }
  const std::string path = folder + "/test.ronchiset";
  SaveToFile(set, path);
  return path;
}

// Staging folders left beside Out.
int StagingFoldersBeside(const std::string& out) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(out).parent_path()))
    n += entry.path().filename().string().find(".vexo-staging-") != std::string::npos;
  return n;
}

std::string StatusPhase(const std::string& out) {
  const std::string text = ReadText(out + "/status.ini");
  const size_t at = text.find("Phase=");
  return at == std::string::npos ? "<none>" : text.substr(at + 6, text.find('\n', at) - at - 6);
}

// A run that ended: with its result, or with a memory message and code 5;
// never half-written.
void ExpectEndedCleanly(const TRun& run, const std::string& out) {
  ASSERT_TRUE(run.Ended) << "still running after " << kHangLimit.count() << " s: " << run.Err;
  EXPECT_TRUE(run.ExitCode == 0 || run.ExitCode == 5) << run.ExitCode << " " << run.Err;
  if (run.ExitCode == 5) EXPECT_NE(run.Err.find("Not enough memory (or threads)"), std::string::npos) << run.Err;
  EXPECT_EQ(StagingFoldersBeside(out), 0);
  const std::string phase = StatusPhase(out);
  EXPECT_TRUE(phase == "done" || phase == "failed" || phase == "<none>") << phase;
}

}  // namespace

// pthread_create fails after the first N threads of the process: at the
// start (Qt's drawing threads), in the engine's pool, for the fit's worker.
TEST(VexoCliPressure, ThreadsThatCannotStartEndTheRunWithAMessage) {
  if (kSanitizerBuild) GTEST_SKIP() << "the sanitizers' runtime must be loaded first";
  TScratchFolder folder("vexo-pressure");
  const std::string set = WriteSet(folder.Path(), 2);
  struct TCase { int Allowed; int ExitCode; };  // -1: 0 or 5
  constexpr TCase kCases[] = {{0, 5}, {2, 5}, {4, -1}, {5, -1}, {7, -1}, {1000, 0}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Allowed);
    const std::string out = folder.File("out-" + std::to_string(c.Allowed));
    const std::vector<std::string> env = {"LD_PRELOAD=" VEXO_FAIL_THREADS_PATH,
                                          "VEXO_THREADS_ALLOWED=" + std::to_string(c.Allowed)};
    const TRun run = RunShell("exec \"$0\" analyse \"$1\" --out \"$2\" --threads 4", {set, out}, folder.Path(), env);
    ExpectEndedCleanly(run, out);
    std::printf("  %d threads allowed: exit code %d\n", c.Allowed, run.ExitCode);
    if (c.ExitCode >= 0) EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
  }
}

// A one-image set of a 6000 x 4000 picture under address space limits from
// too small to enough: each run ends with its result or code 5.
TEST(VexoCliPressureSlowEnv, AddressSpaceLimitsEndTheRun) {
  if (kSanitizerBuild) GTEST_SKIP() << "address space limits break the sanitizers' shadow memory";
  TScratchFolder folder("vexo-pressure");
  const std::string set = WriteSet(folder.Path(), 1, 6000, 4000);
  for (const int limit : {400000, 1200000, 1950000, 2400000, 3000000}) {
    SCOPED_TRACE(limit);
    const std::string out = folder.File("out-" + std::to_string(limit));
    const TRun run = RunShell("ulimit -v " + std::to_string(limit) + "; exec \"$0\" analyse \"$1\" --out \"$2\"",
                              {set, out}, folder.Path());
    ExpectEndedCleanly(run, out);
  }
}

// The output folder: a parent that takes no new folder is found before any
// image is measured; a link to a folder is followed and stays a link.
TEST(VexoCliPressure, OutputFolderIsCheckedAndLinksAreFollowed) {
  if (kSanitizerBuild) GTEST_SKIP() << "runs as another user";
  TScratchFolder folder("vexo-pressure");
  const std::string set = WriteSet(folder.Path(), 2);
  // The super-user may write anywhere: the run is made as nobody then.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string parent = folder.File("locked");
  fs::create_directory(parent);
  fs::create_directory(parent + "/out");
  chmod(folder.Path().c_str(), 0755);
  chmod((parent + "/out").c_str(), 0777);
  chmod(parent.c_str(), 0555);
  const TRun locked = RunShell(as + "\"$0\" analyse \"$1\" --out \"$2\"", {set, parent + "/out"}, folder.Path());
  ASSERT_TRUE(locked.Ended);
  EXPECT_EQ(locked.ExitCode, 3) << locked.Err;
  EXPECT_NE(locked.Err.find("Cannot create the staging folder " + parent + "/.out.vexo-staging-"), std::string::npos)
      << locked.Err;
  EXPECT_EQ(locked.Err.find("Measuring"), std::string::npos) << locked.Err;
  chmod(parent.c_str(), 0755);

  const std::string target = folder.File("target"), link = folder.File("link");
  fs::create_directory(target);
  fs::create_directory_symlink(target, link);
  const TRun linked = RunShell("exec \"$0\" analyse \"$1\" --out \"$2\" --no-validate", {set, link}, folder.Path());
  ASSERT_TRUE(linked.Ended);
  EXPECT_EQ(linked.ExitCode, 0) << linked.Err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(target + "/result.ini"));
  EXPECT_EQ(StagingFoldersBeside(target + "/x"), 0);
}

// A 64-byte TIFF/DNG whose CFAPattern makes the system's LibRaw crash, as the
// dark frame and as an image of the set: a message and an exit code, the
// other images measured.
TEST(VexoCliPressure, ARawFileThatCrashesTheDecoderIsAMessage) {
  TScratchFolder folder("vexo-pressure");
  const std::string set = WriteSet(folder.Path(), 2);
  std::string dng = std::string("II*\0\x08\0\0\0", 8);
  const unsigned char ifd[] = {1, 0, 0x8E, 0x82, 1, 0, 36, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0};
  dng.append(reinterpret_cast<const char*>(ifd), sizeof ifd);
  dng.resize(64, '\0');
  std::ofstream(folder.File("bad.dng"), std::ios::binary) << dng;
  const std::string text = ReadText(set);
  const std::string asDark = folder.File("dark.ronchiset"), asImage = folder.File("image.ronchiset");
  std::string dark = text;
  dark.insert(dark.find("[Image1]"), "[Dark]\nEnabled=1\nFile=bad.dng\n\n");
  std::ofstream(asDark) << dark;
  std::string image = text;
  image.replace(image.find("File=image-2.png"), 16, "File=bad.dng");
  std::ofstream(asImage) << image;
  struct TCase { const char* Name; std::string Set; int ExitCode; const char* Message; };
  const TCase cases[] = {{"dark frame", asDark, 1, "Cannot read bad.dng: the raw decoder failed."},
                         {"image", asImage, 2, "bad.dng: "}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = folder.File(std::string("out-") + c.Name);
    const TRun run = RunShell("exec \"$0\" analyse \"$1\" --out \"$2\"", {c.Set, out}, folder.Path());
    ASSERT_TRUE(run.Ended);
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("image-1.png: "), std::string::npos) << run.Err;  // the other image was measured
  }
}
