// Opening a set of eight 24-megapixel Ronchigrams (16-bit PNG files): every
// image loaded and measured, as when the window opens a set. The thread
// budget is fixed for a process, so each figure comes from a child process
// of this program started with RONCHI_THREADS = 1 and with all threads; the
// child reports its wall and CPU time, the parent the speed-up.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "bench/BenchChild.h"
#include "core/RonchiParallel.h"
#include "imageset/RonchiImageSet.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

constexpr int kImages = 8;
constexpr const char* kChildVariable = "RONCHI_BENCH_OPEN_SET";

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::string ImagePath(const std::string& folder, int i) { return folder + "/set" + std::to_string(i + 1) + ".png"; }

// The child: opens the set in Folder and prints "wall cpu failures".
int OpenSetChild() {
  const char* folder = std::getenv(kChildVariable);
  if (!folder) return 0;
  TRonchiImageSet set;
  set.Settings.Obstruction = 0.2;
  for (int i = 0; i < kImages; ++i) set.Add(ImagePath(folder, i));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const int failures = set.AnalyseAll();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %.6f %d\n", wall, CpuSeconds() - cpu0, failures);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kChild = OpenSetChild();

// Eight copies of one simulated 6000 x 4000 frame in a scratch folder.
const std::string& SetFolder() {
  static const std::string folder = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "ronchi-open-set-bench").string();
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(ImagePath(dir, kImages - 1))) {
      TRonchiSimScene s;
      s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.2, .Wavelength = 555, .Geometry = 0};
      s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 80}};
      s.Camera = {.Width = 6000, .Height = 4000, .CentreX = 3120, .CentreY = 1960, .Radius = 1600, .Mirror = false,
                  .Supersample = 1, .BitDepth = 16};
      s.Photometry.GradientX = 0.05;
      s.Photometry.FullWell = 20000;
      s.Photometry.ReadNoise = 0.002;
      s.Images.push_back({.Name = "bench", .Density = 10, .Distance = -4, .LineNormal = 35, .Shift = 0,
                          .LineBlur = 0.08, .Duty = 0.5});
      const std::string first = WriteSimPng(s, 0, dir, "set1.png");
      for (int i = 1; i < kImages; ++i)
        std::filesystem::copy_file(first, ImagePath(dir, i), std::filesystem::copy_options::overwrite_existing);
    }
    return dir;
  }();
  return folder;
}

std::map<int, double> gWall;

void BM_OpenSet8x24MP(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : int(std::max(1u, std::thread::hardware_concurrency()));
  const std::string& folder = SetFolder();
  double cpu = 0;
  for (auto _ : state) {
    const std::string output = RunSelfWithThreads(threads, std::string(kChildVariable) + "='" + folder + "'");
    double wall = 0, seconds = 0;
    int failures = -1;
    if (std::sscanf(output.c_str(), "%lf %lf %d", &wall, &seconds, &failures) != 3 || failures != 0) {
      state.SkipWithError("the child did not open the set");
      return;
    }
    state.SetIterationTime(wall);
    cpu += seconds;
    gWall[threads] = wall;
  }
  state.counters["threads"] = threads;
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["load1"] = LoadAverage();
  if (threads > 1 && gWall.count(1))
    std::printf("open 8 x 24 MP set: speed-up %d threads / 1 thread: %.2fx\n", threads, gWall[1] / gWall[threads]);
}
BENCHMARK(BM_OpenSet8x24MP)->Arg(1)->Arg(0)->ArgName("threads")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
