// MeasureRonchigram on simulated 16-bit frames of about 1, 6 and 24
// megapixels (3:2, pupil radius 0.4 of the height, 8 lines across, noise and
// a background gradient), one image per iteration. The time per iteration
// is the time per image; items/s is pixels per second, which stays about
// constant when the cost grows linearly with the image size.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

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

}  // namespace
