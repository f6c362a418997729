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
#include <cstdint>
#include <ctime>
#include <filesystem>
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

// The frame of Megapixels as a file of doubles in the scratch folder (width,
// height as two int32, then the samples), so that the measuring child reads
// its input instead of simulating it: the child's peak memory is then the
// input image plus what the measurement needs.
std::string FrameFile(int megapixels) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ronchi-measure-bench-" + std::to_string(megapixels) + "mp.bin"))
          .string();
  const TDoubleImage& image = Frame(megapixels).Image;
  const std::uintmax_t bytes = 8 + image.Size() * sizeof(double);
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == bytes) return path;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    const std::int32_t size[2] = {image.Width, image.Height};
    std::fwrite(size, sizeof size, 1, f);
    std::fwrite(image.Data.data(), sizeof(double), image.Size(), f);
    std::fclose(f);
  }
  return path;
}

TDoubleImage ReadFrameFile(const std::string& path) {
  TDoubleImage image;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return image;
  std::int32_t size[2] = {0, 0};
  if (std::fread(size, sizeof size, 1, f) == 1 && size[0] > 0 && size[1] > 0) {
    image.Resize(size[1], size[0]);
    if (std::fread(image.Data.data(), sizeof(double), image.Size(), f) != image.Size()) image = TDoubleImage();
  }
  std::fclose(f);
  return image;
}

// The child of the thread comparison: reads the frame of RONCHI_BENCH_MEASURE
// megapixels from the file RONCHI_BENCH_FRAME and prints the best wall time of
// a few measurements in one arena (as one worker measures the images of a
// set) with that run's user and system CPU time, the peak resident memory of
// the whole child and its resident memory with the input image alone. The
// first measurement maps the arena's buffers, the later ones reuse them.
constexpr const char* kChildVariable = "RONCHI_BENCH_MEASURE";
constexpr const char* kFrameVariable = "RONCHI_BENCH_FRAME";
int MeasureChild() {
  const char* text = std::getenv(kChildVariable);
  const char* file = std::getenv(kFrameVariable);
  if (!text || !file) return 0;
  const int megapixels = std::atoi(text);
  const TDoubleImage image = ReadFrameFile(file);
  if (image.Empty()) std::_Exit(1);
  const double inputMB = ResidentMB();
  const TPupilOptions options{.ObstructionRatio = 0.2, .SaturationFraction = 0.995};
  double bestWall = 1e300, bestUser = 0, bestSystem = 0;
  // The buffers of one worker, shared by its measurements as in a set.
  TMeasureArena arena;
  for (int run = 0; run < (megapixels >= 24 ? 3 : 4); ++run) {
    const TProcessCost c0 = ProcessCost();
    const auto t0 = std::chrono::steady_clock::now();
    TRonchiFrame frame;
    std::string message;
    if (!MeasureRonchigram(image, 65535, options, frame, message, arena)) std::_Exit(1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const TProcessCost c1 = ProcessCost();
    arena.Cleaned = std::move(frame.Image);
    if (wall < bestWall) {
      bestWall = wall;
      bestUser = c1.User - c0.User;
      bestSystem = c1.System - c0.System;
    }
  }
  std::printf("%.6f %.6f %.6f %.1f %.1f\n", bestWall, bestUser, bestSystem, ProcessCost().PeakMB, inputMB);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kChild = MeasureChild();

// MeasureRonchigram with one thread and with all threads, each in a child
// process; the speed-up, the CPU time in user and system mode and the peak
// memory are printed after the row.
void BM_MeasureRonchigramThreads(benchmark::State& state) {
  const int megapixels = int(state.range(0));
  const int all = int(std::max(1u, std::thread::hardware_concurrency()));
  const std::string file = FrameFile(megapixels);
  double wall[2] = {0, 0}, user[2] = {0, 0}, system[2] = {0, 0}, peak[2] = {0, 0}, input[2] = {0, 0};
  for (auto _ : state) {
    for (int t = 0; t < 2; ++t) {
      const std::string output = RunSelfWithThreads(
          t == 0 ? 1 : all, std::string(kChildVariable) + "=" + std::to_string(megapixels) + " " + kFrameVariable +
                                "='" + file + "'");
      if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf", &wall[t], &user[t], &system[t], &peak[t], &input[t]) !=
              5 ||
          !(wall[t] > 0)) {
        state.SkipWithError("the measuring child failed");
        return;
      }
    }
    state.SetIterationTime(wall[1]);
  }
  for (int t = 0; t < 2; ++t)
    std::printf("MeasureRonchigram %2d MP, %2d thread(s): %.3f s (user %.3f s, system %.3f s), peak %.0f MB "
                "(input image alone %.0f MB)\n",
                megapixels, t == 0 ? 1 : all, wall[t], user[t], system[t], peak[t], input[t]);
  std::printf("MeasureRonchigram %2d MP: speed-up %.2fx, load %.1f\n", megapixels, wall[0] / wall[1], LoadAverage());
  state.counters["one_thread_s"] = wall[0];
  state.counters["speedup"] = wall[0] / wall[1];
  state.counters["peak_MB"] = peak[1];
  state.counters["system_s"] = system[1];
}
BENCHMARK(BM_MeasureRonchigramThreads)->Arg(1)->Arg(6)->Arg(24)->ArgName("MP")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
