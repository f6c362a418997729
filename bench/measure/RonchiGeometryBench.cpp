// MeasureRonchigram on simulated 16-bit frames of about 1, 6 and 24
// megapixels (3:2, pupil radius 0.4 of the height, 8 lines across, noise and
// a background gradient), one image per iteration. The time per iteration
// is the time per image; items/s is pixels per second, which stays about
// constant when the cost grows linearly with the image size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "bench/BenchChild.h"

#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"

namespace {

const TRonchiSimImage& Frame(int megapixels) {
  static std::map<int, TRonchiSimImage> cache;
  auto it = cache.find(megapixels);
  if (it != cache.end()) return it->second;
  const int height = megapixels == 1 ? 816 : megapixels == 6 ? 2000 : 4000;
  const int width = height * 3 / 2;
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.2, .Wavelength = 555, .Geometry = 0};
  s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 80}};
  s.Camera = {.Width = width, .Height = height, .CentreX = width * 0.52, .CentreY = height * 0.49,
              .Radius = 0.4 * height, .Mirror = false, .Supersample = 1, .BitDepth = 16};
  s.Photometry.GradientX = 0.05;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Images.push_back({.Name = "bench", .Density = 10, .Distance = -4, .LineNormal = 35, .Shift = 0,
                      .LineBlur = 0.08, .Duty = 0.5});
  return cache.emplace(megapixels, SimulateRonchigram(s, 0)).first->second;
}

void BM_MeasureRonchigram(benchmark::State& state) {
  const TRonchiSimImage& sim = Frame(int(state.range(0)));
  const TPupilOptions options{.ObstructionRatio = 0.2, .SaturationFraction = 0.995};
  for (auto _ : state) {
    TRonchiFrame frame;
    std::string message;
    const bool ok = MeasureRonchigram(sim.Image, sim.Truth.FullScale, options, frame, message);
    if (!ok) state.SkipWithError(message.c_str());
    benchmark::DoNotOptimize(frame.LinePeriod);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sim.Image.Size()));
  state.counters["MPix"] = double(sim.Image.Size()) / 1e6;
}

BENCHMARK(BM_MeasureRonchigram)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kSecond)->UseRealTime()->MinTime(2.0);

// The child of the thread comparison: the best wall time (and the process
// CPU time of that run) of a few measurements of the frame of
// RONCHI_BENCH_MEASURE megapixels.
constexpr const char* kChildVariable = "RONCHI_BENCH_MEASURE";
int MeasureChild() {
  const char* text = std::getenv(kChildVariable);
  if (!text) return 0;
  const int megapixels = std::atoi(text);
  const TRonchiSimImage& sim = Frame(megapixels);
  const TPupilOptions options{.ObstructionRatio = 0.2, .SaturationFraction = 0.995};
  double bestWall = 1e300, bestCpu = 0;
  for (int run = 0; run < (megapixels >= 24 ? 3 : 4); ++run) {
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    TRonchiFrame frame;
    std::string message;
    if (!MeasureRonchigram(sim.Image, sim.Truth.FullScale, options, frame, message)) std::_Exit(1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (wall < bestWall) {
      bestWall = wall;
      bestCpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    }
  }
  std::printf("%.6f %.6f\n", bestWall, bestCpu);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kChild = MeasureChild();

// MeasureRonchigram with one thread and with all threads, each in a child
// process; the speed-up is printed after the row.
void BM_MeasureRonchigramThreads(benchmark::State& state) {
  const int megapixels = int(state.range(0));
  const int all = int(std::max(1u, std::thread::hardware_concurrency()));
  double wall[2] = {0, 0}, cpu[2] = {0, 0};
  for (auto _ : state) {
    for (int t = 0; t < 2; ++t) {
      const std::string output =
          RunSelfWithThreads(t == 0 ? 1 : all, std::string(kChildVariable) + "=" + std::to_string(megapixels));
      if (std::sscanf(output.c_str(), "%lf %lf", &wall[t], &cpu[t]) != 2 || !(wall[t] > 0)) {
        state.SkipWithError("the measuring child failed");
        return;
      }
    }
    state.SetIterationTime(wall[1]);
  }
  std::printf("MeasureRonchigram %2d MP: 1 thread %.3f s (CPU %.3f s), %d threads %.3f s (CPU %.3f s), speed-up %.2fx, "
              "load %.1f\n",
              megapixels, wall[0], cpu[0], all, wall[1], cpu[1], wall[0] / wall[1], LoadAverage());
  state.counters["one_thread_s"] = wall[0];
  state.counters["speedup"] = wall[0] / wall[1];
}
BENCHMARK(BM_MeasureRonchigramThreads)->Arg(1)->Arg(6)->Arg(24)->ArgName("MP")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
