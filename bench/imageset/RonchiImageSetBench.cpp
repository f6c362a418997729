// Opening a set of eight 24-megapixel Ronchigrams: every image loaded and
// measured, as when the window opens a set, once from 16-bit mono PNG files
// and once from 8-bit colour JPEG files (a phone's photos). The thread budget
// is fixed for a process, so each figure comes from a child process of this
// program started with RONCHI_THREADS = 1, 2 and all threads; the child
// reports its wall and CPU time and its peak resident memory (what the
// opened set holds plus what loading and measuring needed on the way), the
// parent the speed-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/BenchChild.h"
#include "bench/BenchColourJpeg.h"
#include "core/RonchiMemory.h"
#include "core/RonchiParallel.h"
#include "imageset/RonchiImageSet.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

constexpr int kImages = 8;
constexpr const char* kChildVariable = "RONCHI_BENCH_OPEN_SET";
constexpr const char* kFormatVariable = "RONCHI_BENCH_OPEN_FORMAT";
constexpr const char* kKeepVariable = "RONCHI_BENCH_OPEN_KEEP";

const char* Extension(bool jpeg) { return jpeg ? ".jpg" : ".png"; }

std::string ImagePath(const std::string& folder, int i, bool jpeg) {
  return folder + "/set" + std::to_string(i + 1) + Extension(jpeg);
}

// The child: opens the set in Folder and prints "wall user system peak_MB failures".
int OpenSetChild() {
  const char* folder = std::getenv(kChildVariable);
  const char* format = std::getenv(kFormatVariable);
  if (!folder || !format) return 0;
  const bool jpeg = std::string(format) == "jpeg";
  ReturnLargeBlocksAtOnce();  // as the programs do at their start
  TRonchiImageSet set;
  set.Settings.Obstruction = 0.2;
  set.KeepImages = std::getenv(kKeepVariable) != nullptr;
  for (int i = 0; i < kImages; ++i) set.Add(ImagePath(folder, i, jpeg));
  const TProcessCost c0 = ProcessCost();
  const auto t0 = std::chrono::steady_clock::now();
  const int failures = set.AnalyseAll();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const TProcessCost c1 = ProcessCost();
  std::printf("%.6f %.6f %.6f %.1f %d\n", wall, c1.User - c0.User, c1.System - c0.System, c1.PeakMB, failures);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kChild = OpenSetChild();

TRonchiSimScene Scene(int bitDepth) {
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.2, .Wavelength = 555, .Geometry = 0};
  s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 80}};
  s.Camera = {.Width = 6000, .Height = 4000, .CentreX = 3120, .CentreY = 1960, .Radius = 1600, .Mirror = false,
              .Supersample = 1, .BitDepth = bitDepth};
  s.Photometry.GradientX = 0.05;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Images.push_back({.Name = "bench", .Density = 10, .Distance = -4, .LineNormal = 35, .Shift = 0,
                      .LineBlur = 0.08, .Duty = 0.5});
  return s;
}

// Eight copies of one simulated 6000 x 4000 frame in a scratch folder.
const std::string& SetFolder(bool jpeg) {
  static std::map<bool, std::string> folders;
  if (auto it = folders.find(jpeg); it != folders.end()) return it->second;
  const std::string dir = (std::filesystem::temp_directory_path() / "ronchi-open-set-bench").string();
  std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(ImagePath(dir, kImages - 1, jpeg))) {
    const std::string first = ImagePath(dir, 0, jpeg);
    if (jpeg) WriteColourJpeg(Scene(8), 0, first);
    else WriteSimPng(Scene(16), 0, dir, "set1.png");
    for (int i = 1; i < kImages; ++i)
      std::filesystem::copy_file(first, ImagePath(dir, i, jpeg), std::filesystem::copy_options::overwrite_existing);
  }
  return folders.emplace(jpeg, dir).first->second;
}

std::map<std::pair<bool, int>, double> gWall;

// Args: format (0 PNG, 1 JPEG), threads (0 = all processors), images kept
// whole as the window keeps them (1) or only what the fit reads, as
// `analyse` keeps them (0).
void BM_OpenSet8x24MP(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  const bool keep = state.range(2) != 0;
  const int threads = state.range(1) > 0 ? int(state.range(1)) : int(std::max(1u, std::thread::hardware_concurrency()));
  const std::string& folder = SetFolder(jpeg);
  double user = 0, system = 0, peak = 0, wall = 0;
  for (auto _ : state) {
    const std::string output = RunSelfWithThreads(threads, std::string(kChildVariable) + "='" + folder + "' " +
                                                               kFormatVariable + "=" + (jpeg ? "jpeg" : "png") +
                                                               (keep ? std::string(" ") + kKeepVariable + "=1" : ""));
    int failures = -1;
    if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %d", &wall, &user, &system, &peak, &failures) != 5 ||
        failures != 0) {
      state.SkipWithError("the child did not open the set");
      return;
    }
    state.SetIterationTime(wall);
    if (!keep) gWall[{jpeg, threads}] = wall;
  }
  state.counters["threads"] = threads;
  state.counters["user_s"] = user;
  state.counters["system_s"] = system;
  state.counters["peak_MB"] = peak;
  state.counters["load1"] = LoadAverage();
  std::printf("open 8 x 24 MP %s set, %2d thread(s), %s: %.2f s (user %.2f s, system %.2f s), peak %.0f MB\n",
              jpeg ? "JPEG" : "PNG ", threads, keep ? "whole images kept" : "fit's part kept  ", wall, user, system,
              peak);
  if (!keep && threads > 1 && gWall.count({jpeg, 1}))
    std::printf("open 8 x 24 MP %s set: speed-up %d threads / 1 thread: %.2fx\n", jpeg ? "JPEG" : "PNG ", threads,
                gWall[{jpeg, 1}] / wall);
}
BENCHMARK(BM_OpenSet8x24MP)
    ->ArgsProduct({{0, 1}, {1, 2, 0}, {0}})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->ArgNames({"jpeg", "threads", "keep"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
