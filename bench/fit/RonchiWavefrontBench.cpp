#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"

#include <benchmark/benchmark.h>

namespace {

// The fit's default modes with typical coefficients, plus one term of order
// Order when it is above 4 (it sets the order of the re-fit basis).
TRonchiModes BenchModes(int order) {
  TRonchiModes modes = {{2, -2, 35}, {2, 2, -20}, {3, -1, 18}, {3, 1, -12}, {4, 0, 45}};
  if (order > 4) modes.push_back({order, 0, 5});
  return modes;
}

constexpr int kGrid = 241;  // default map size

}  // namespace

// Every iteration builds the pupil basis (the cache is emptied untimed).
static void BM_EvaluateWavefrontBuild(benchmark::State& state) {
  const TRonchiModes modes = BenchModes(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    ClearZernikeCache();
    state.ResumeTiming();
    TWavefrontResult result = EvaluateWavefront(modes, 0.25, kGrid, false, false, false);
    benchmark::DoNotOptimize(result.CorrectedRms);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kGrid) * kGrid);
}
BENCHMARK(BM_EvaluateWavefrontBuild)->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

// The basis comes from the cache.
static void BM_EvaluateWavefrontCached(benchmark::State& state) {
  const TRonchiModes modes = BenchModes(int(state.range(0)));
  ClearZernikeCache();
  EvaluateWavefront(modes, 0.25, kGrid, false, false, false);
  for (auto _ : state) {
    TWavefrontResult result = EvaluateWavefront(modes, 0.25, kGrid, false, false, false);
    benchmark::DoNotOptimize(result.CorrectedRms);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kGrid) * kGrid);
}
BENCHMARK(BM_EvaluateWavefrontCached)->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

// PSF of the default map: a 2048 x 2048 FFT, plus the MTF. The FFT is planned
// once before the timing.
static void BM_ComputePsf(benchmark::State& state) {
  const TWavefrontResult result = EvaluateWavefront(BenchModes(4), 0.25, kGrid, false, false, false);
  TOpticalAnalysisData data;
  ComputePsf(result, true, 555, data);
  for (auto _ : state) {
    ComputePsf(result, true, 555, data);
    benchmark::DoNotOptimize(data.Psf.Data.data());
  }
  state.counters["grid"] = data.GridSize;
}
BENCHMARK(BM_ComputePsf)->Unit(benchmark::kMillisecond);

static void BM_ComputeMtf(benchmark::State& state) {
  const TWavefrontResult result = EvaluateWavefront(BenchModes(4), 0.25, kGrid, false, false, false);
  for (auto _ : state) {
    TMtfCurves mtf = ComputeMtf(result, true, 555);
    benchmark::DoNotOptimize(mtf.MeasuredMtf.data());
  }
}
BENCHMARK(BM_ComputeMtf)->Unit(benchmark::kMillisecond);
