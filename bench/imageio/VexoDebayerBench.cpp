#include "imageio/VexoDebayer.h"

#include <benchmark/benchmark.h>

// Bilinear demosaic of a width x height RGGB mosaic (a 12 MP frame at 4096).
static void BM_DemosaicBilinear(benchmark::State& state) {
  const int w = int(state.range(0)), h = w * 3 / 4;
  TDoubleImage mosaic(h, w);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mosaic[y][x] = (x * 7 + y * 13) % 4096;
  TDoubleImage r, g, b;
  for (auto _ : state) {
    DemosaicBilinear(mosaic, "RGGB", r, g, b);
    benchmark::DoNotOptimize(r.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_DemosaicBilinear)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
