// SimulateRonchigram of one 640 x 640 picture (pupil radius 250 px, 3 x 3
// rays per pixel, a figure error and noise): at focus with the linear ray
// model, and at the centre of curvature of an f/5 paraboloid with the exact
// rays. The time per iteration is the time per picture.
#include <benchmark/benchmark.h>

#include "measure/RonchiSimulator.h"

namespace {

TRonchiSimScene Scene(bool centre) {
  TRonchiSimScene s;
  s.Instrument.Aperture = 200;
  s.Instrument.FocalLength = 1000;
  if (centre) {
    s.Instrument.TestGeometry = kSimTestAtCentre;
    s.Instrument.RocMm = 2000;
    s.Instrument.ConicConstant = -1;
  }
  s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 20}};
  s.Camera = {.Width = 640, .Height = 640, .CentreX = 319.5, .CentreY = 319.5, .Radius = 250, .Mirror = false,
              .Supersample = 3, .BitDepth = 16};
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Images.push_back({.Name = "bench", .Density = 3.94, .Distance = centre ? -5.0 : -10.0, .LineNormal = 20,
                      .Shift = 0, .LineBlur = 0.06, .Duty = 0.5});
  return s;
}

void BM_SimulateRonchigram(benchmark::State& state) {
  const TRonchiSimScene scene = Scene(state.range(0) == 1);
  for (auto _ : state) {
    TRonchiSimImage sim = SimulateRonchigram(scene, 0);
    benchmark::DoNotOptimize(sim.Image.Data.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 640);
  state.SetLabel(state.range(0) == 1 ? "centre, exact rays" : "focus");
}

BENCHMARK(BM_SimulateRonchigram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
