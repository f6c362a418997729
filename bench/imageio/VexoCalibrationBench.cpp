/*
 * Times the calibration steps on synthetic 24-megapixel frames held in memory: combining several
 * frames, finding a flat's level, and applying dark and flat to one channel. Frame() makes the
 * inputs before the loops. Where a step consumes or changes its input, a copy is made with the
 * clock paused.
 */
#include "imageio/VexoCalibration.h"

#include <benchmark/benchmark.h>

#include <random>

#include "imageio/RonchiPreprocess.h"
#include "support/imageio/RonchiImageFixtures.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;  // 24 megapixels

// A mono frame: vignetted level with noise, seeded per frame.
TRonchiRawImage Frame(unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 30);
  TRonchiRawImage frame;
  frame.FullScale = 65535;
  frame.Red.Resize(kHeight, kWidth);
  for (int y = 0; y < kHeight; ++y) {
    double* row = frame.Red.Row(y);
    for (int x = 0; x < kWidth; ++x) {
      const double dx = x - kWidth / 2.0, dy = y - kHeight / 2.0;
      // The level falls from 20000 at the centre to 7000 in the corners (13e6 * 1e-3 = 13000
      // less), far enough from 0 and 65535 that the noise needs no clamping.
      row[x] = 20000 - 1e-3 * (dx * dx + dy * dy) + noise(random);
    }
  }
  return frame;
}

void BM_CombineFrames(benchmark::State& state) {
  std::vector<TRonchiRawImage> frames;
  // Seeds from 1 up give each frame its own noise.
  for (int i = 0; i < state.range(0); ++i) frames.push_back(Frame(unsigned(i + 1)));
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TRonchiRawImage> copy = frames;
    state.ResumeTiming();
    benchmark::DoNotOptimize(CombineFrames(std::move(copy), text).Red.Data.data());
  }
  // Counts the pixels of one frame, not of all inputs, so the rate drops as frames are added.
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

void BM_FlatLevel(benchmark::State& state) {
  const TRonchiRawImage flat = Frame(7);
  for (auto _ : state) benchmark::DoNotOptimize(FlatLevel(flat.Red));
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

// Dark and flat applied to one 24-megapixel channel (the per-image work).
void BM_ApplyCalibration(benchmark::State& state) {
  TVexoCalibMasters masters;
  masters.Valid = masters.HasDark = masters.HasFlat = true;
  masters.Dark = Frame(3);
  masters.Flat = Frame(4);
  // Brings the flat to about 1 at the centre and 0.35 in the corners.
  for (double& v : masters.Flat.Red.Data) v /= 20000;
  const TDoubleImage image = Frame(5).Red;
  TDoubleImage work;
  std::string message;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, later passes would calibrate an already calibrated plane.
    work = image;
    state.ResumeTiming();
    if (!ApplyCalibration(work, masters, false, kChannelAuto, 65535, 0, message)) {
      state.SkipWithError(message.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

}  // namespace

BENCHMARK(BM_CombineFrames)->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlatLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyCalibration)->Unit(benchmark::kMillisecond)->UseRealTime();
