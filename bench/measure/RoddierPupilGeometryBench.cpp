// Pupil detection on synthetic phone-sized Ronchigrams of 1, 6 and 24
// megapixels (4:3, pupil 80 % of the height, 12 bands across, noise); the
// reported time is seconds per image. A second case runs the detection in
// a child process at one and at all threads and prints its wall, user and
// system time with the child's peak resident memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/BenchChild.h"
#include "measure/RoddierPupilGeometry.h"
#include "support/measure/SyntheticRonchigram.h"

namespace {

const TDoubleImage& Image(int megapixels) {
  // Adding to a std::map leaves its elements in place, so references returned for earlier sizes
  // stay valid.
  static std::map<int, TDoubleImage> cache;
  auto it = cache.find(megapixels);
  if (it != cache.end()) return it->second;
  TSyntheticRonchigram s;
  // Solves width * height = pixels for a 4:3 image: 1 megapixel gives height 866 and width 1155.
  s.Height = int(std::lround(std::sqrt(megapixels * 1e6 * 3 / 4)));
  s.Width = int(std::lround(s.Height * 4.0 / 3));
  s.CentreX = 0.52 * s.Width;
  s.CentreY = 0.49 * s.Height;
  s.Radius = 0.4 * s.Height;
  s.Period = 2 * s.Radius / 12;
  s.Noise = 4;
  // Divided by the width so that gradient times width is 10 at each image size.
  s.GradientX = 10.0 / s.Width;
  s.Supersample = 4;
  return cache.emplace(megapixels, MakeSyntheticRonchigram(s)).first->second;
}

void BM_DetectPupil(benchmark::State& state) {
  const TDoubleImage& image = Image(int(state.range(0)));
  for (auto _ : state) {
    TRonchiFrame frame;
    std::string message;
    // A failed detection throws, so it cannot pass as a fast result.
    if (!DetectPupil(image, {}, frame, message)) throw std::runtime_error(message);
    benchmark::DoNotOptimize(frame.Radius);
  }
  // Uses the real pixel count, 1000230 for the 1-megapixel image, because the sides are rounded.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(image.Size()));
  state.counters["width"] = image.Width;
  state.counters["height"] = image.Height;
}

}  // namespace

BENCHMARK(BM_DetectPupil)->Arg(1)->Arg(6)->Arg(24)->Unit(benchmark::kSecond)->UseRealTime();

// The child of the thread comparison: makes the image of RONCHI_BENCH_PUPIL
// megapixels and prints the best wall time of three detections in one set
// of buffers (as the measurement's pupil searches share them) with that
// run's user and system CPU time, the peak resident memory of the whole
// child and its resident memory with the image alone.
constexpr const char* kPupilChildVariable = "RONCHI_BENCH_PUPIL";
int PupilChild() {
  const char* text = std::getenv(kPupilChildVariable);
  if (!text) return 0;
  const TDoubleImage& image = Image(std::atoi(text));
  const double imageMB = ResidentMB();
  double bestWall = 1e300, bestUser = 0, bestSystem = 0;
  TPupilBuffers buffers;
  for (int run = 0; run < 3; ++run) {
    const TProcessCost c0 = ProcessCost();
    const auto t0 = std::chrono::steady_clock::now();
    TRonchiFrame frame;
    std::string message;
    if (!DetectPupil(image, {}, frame, message, false, buffers)) std::_Exit(1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const TProcessCost c1 = ProcessCost();
    if (wall < bestWall) {
      bestWall = wall;
      bestUser = c1.User - c0.User;
      bestSystem = c1.System - c0.System;
    }
  }
  std::printf("%.6f %.6f %.6f %.1f %.1f\n", bestWall, bestUser, bestSystem, ProcessCost().PeakMB, imageMB);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kPupilChild = PupilChild();

// DetectPupil with one thread and with all threads, each in a child
// process; the figures are printed after the row.
void BM_DetectPupilThreads(benchmark::State& state) {
  const int megapixels = int(state.range(0));
  const int all = int(std::max(1u, std::thread::hardware_concurrency()));
  double wall[2] = {0, 0}, user[2] = {0, 0}, system[2] = {0, 0}, peak[2] = {0, 0}, image[2] = {0, 0};
  for (auto _ : state) {
    for (int t = 0; t < 2; ++t) {
      const std::string output =
          RunSelfWithThreads(t == 0 ? 1 : all, std::string(kPupilChildVariable) + "=" + std::to_string(megapixels));
      if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf", &wall[t], &user[t], &system[t], &peak[t], &image[t]) !=
              5 ||
          !(wall[t] > 0)) {
        state.SkipWithError("the detecting child failed");
        return;
      }
    }
    state.SetIterationTime(wall[1]);
  }
  for (int t = 0; t < 2; ++t)
    std::printf("DetectPupil %2d MP, %2d thread(s): %.3f s (user %.3f s, system %.3f s), peak %.0f MB "
                "(image alone %.0f MB)\n",
                megapixels, t == 0 ? 1 : all, wall[t], user[t], system[t], peak[t], image[t]);
  state.counters["one_thread_s"] = wall[0];
  state.counters["peak_MB"] = peak[1];
  state.counters["system_s"] = system[1];
}
BENCHMARK(BM_DetectPupilThreads)->Arg(24)->ArgName("MP")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
