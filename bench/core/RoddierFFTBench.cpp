/*
 * Times a 2D FFT on square grids and the bare cost of a ParallelFor call with a nearly empty body.
 */
#include "core/RoddierFFT.h"
#include "core/RonchiParallel.h"

#include <benchmark/benchmark.h>

static void BM_FFT2D(benchmark::State& state) {
  const int n = int(state.range(0));
  TComplexImage grid = CreateComplexImage(n, n);
  grid[n / 2][n / 2].Re = 1;
  FFT2D(grid, false);  // plan outside the timing
  for (auto _ : state) {
    FFT2D(grid, false);
    benchmark::DoNotOptimize(grid.Data.data());
  }
  // Counts grid points: n = 512 adds 262144 items per turn.
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n);
}
BENCHMARK(BM_FFT2D)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

static void BM_ParallelForOverhead(benchmark::State& state) {
  // DoNotOptimize keeps the loop body from being removed.
  for (auto _ : state) ParallelFor(int(state.range(0)), [](int i) { benchmark::DoNotOptimize(i); });
}
BENCHMARK(BM_ParallelForOverhead)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
