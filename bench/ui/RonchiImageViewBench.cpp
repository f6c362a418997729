// Previews and thumbnails of a 24-megapixel Ronchigram: the block means of
// the reduction dominate, so a thumbnail costs about one pass over the image;
// 1200 is the finer picture the selected image's 400 px view keeps for zooming.
#include <benchmark/benchmark.h>

#include <cmath>

#include "ui/RonchiImageView.h"

namespace {

// A measured 6000 x 4000 entry with a striped pupil.
TRonchiImageEntry LargeEntry() {
  TRonchiImageEntry e;
  e.Loaded = e.Analysed = true;
  e.Image = TDoubleImage(4000, 6000);
  for (int y = 0; y < 4000; ++y)
    for (int x = 0; x < 6000; ++x) e.Image.At(y, x) = 1000 + 800 * std::sin(x * 0.01);
  e.Frame.CentreX = 2999.5;
  e.Frame.CentreY = 1999.5;
  e.Frame.Radius = 1800;
  e.Frame.BackgroundLevel = 200;
  e.Frame.BrightLevel = 1800;
  e.Frame.DarkLevel = 250;
  e.Frame.LineNormal = 0;
  return e;
}

void BM_DrawPreview24Mp(benchmark::State& state) {
  static const TRonchiImageEntry entry = LargeEntry();
  const int side = int(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(DrawPreview(entry, QSize(side, side), 0.2));
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_DrawPreview24Mp)->Arg(92)->Arg(400)->Arg(800)->Arg(1200)->Unit(benchmark::kMillisecond);

}  // namespace
