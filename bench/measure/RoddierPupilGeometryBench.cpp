// Pupil detection on synthetic phone-sized Ronchigrams of 1, 6 and 24
// megapixels (4:3, pupil 80 % of the height, 12 bands across, noise); the
// reported time is seconds per image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <stdexcept>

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
