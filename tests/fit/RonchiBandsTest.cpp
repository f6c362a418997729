// The band phase of a fitted image rebuilt from the result: the fit's own
// model phase, at focus and at the centre of curvature.
#include <gtest/gtest.h>

#include <cmath>

#include "fit/RonchiBands.h"
#include "support/fit/RonchiSimFixture.h"

namespace {

// The largest difference between the band model and the fit's phase map, periods.
double LargestPhaseDifference(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                              const TRonchiFitResult& fit) {
  // Only pixels inside the mask count. The difference is not reduced to a fraction of a period, so
  // a model that is off by whole periods fails too.
  double worst = 0;
  for (size_t i = 0; i < observations.size(); ++i) {
    const TRonchiBandModel model = RonchiBandModel(observations, options, fit, int(i), false);
    EXPECT_TRUE(model.Valid);
    const TRonchiObservation& o = observations[i];
    for (int row = 0; row < Height(o.Mask); ++row)
      for (int col = 0; col < Width(o.Mask); ++col)
        if (o.Mask[row][col] != 0)
          worst = std::max(worst, std::abs(model.PhaseAtPixel(col, row) - fit.Images[i].PhaseMap[row][col]));
  }
  return worst;
}

}  // namespace

TEST(RonchiBands, OwnModelPhaseIsTheFitsPhaseMap) {
  // Two line directions, each on both sides of the reference point, with a different grating shift
  // per image.
  const std::vector<TSimImageSpec> specs = {{0, -2.5, 0}, {0, 2.5, 0.03}, {90, -2.5, 0.06}, {90, 2.5, 0.09}};
  struct TCase {
    const char* Name;
    bool Centre;
  };
  for (const TCase& c : {TCase{"at focus", false}, TCase{"at the centre", true}}) {
    SCOPED_TRACE(c.Name);
    // The scene is made anew for each case, because the centre case changes its instrument and
    // distances.
    TRonchiSimScene scene = MakeSimScene({{2, 2, 30}, {3, 1, -20}, {4, 0, 25}}, specs, 0.005);
    TRonchiFitOptions options = SimFitOptions(scene);
    // The simulated conic is -0.8 while the fit is told -1. This does not loosen the limit of 1e-6
    // below, as both phases compared there come from the fit and not from the scene.
    if (c.Centre) {
      scene.Instrument.TestGeometry = kSimTestAtCentre;
      scene.Instrument.RocMm = 2000;
      scene.Instrument.ConicConstant = -0.8;
      options.Instrument.TestGeometry = kTestAtCentre;
      options.Instrument.RocMm = 2000;
      options.Instrument.ConicConstant = -1;
      for (TRonchiSimExposure& e : scene.Images) e.Distance *= 2;
    }
    const TRonchiObservations observations = SimulatedObservations(scene);
    // Must be set before the fit: the comparison reads the phase map of each image.
    options.KeepMaps = true;
    TRonchiFitResult fit;
    std::string error;
    ASSERT_TRUE(FitRonchi(observations, options, fit, error)) << error;
    EXPECT_EQ(fit.Conic.Active, c.Centre);
    EXPECT_LT(LargestPhaseDifference(observations, options, fit), 1e-6);
    // Index 4 is one past the last of the four images and must give an invalid model.
    EXPECT_FALSE(RonchiBandModel(observations, options, fit, 4, false).Valid);
  }
}
