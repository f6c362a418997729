// The target overlay: the ideal surface's dark bands drawn over the measured
// picture.
#include <gtest/gtest.h>

#include "report/RonchiTargetOverlay.h"
#include "support/fit/RonchiSimFixture.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

struct TBandHits {
  double UnderBands = 0;  // mean measured intensity under the drawn bands
  double Pupil = 0;       // mean over the pupil
  int Count = 0;          // band pixels
};

// The overlay at the observation's own grid, so picture pixel = grid pixel.
TBandHits Hits(const TRonchiObservations& observations, const TRonchiFitOptions& options, const TRonchiFitResult& fit,
               int image) {
  const TRonchiObservation& o = observations[size_t(image)];
  const QImage overlay = DrawTargetOverlay(observations, options, fit, image, QSize(Width(o.Image), Height(o.Image)));
  EXPECT_FALSE(overlay.isNull());
  TBandHits hits;
  double all = 0;
  int pupil = 0;
  for (int row = 0; row < Height(o.Image); ++row)
    for (int col = 0; col < Width(o.Image); ++col) {
      if (o.Mask[row][col] == 0) continue;
      all += o.Image[row][col];
      ++pupil;
      const QRgb p = overlay.pixel(col, row);
      if (qRed(p) > qGreen(p) + 100 && qBlue(p) > qGreen(p) + 100) {
        hits.UnderBands += o.Image[row][col];
        ++hits.Count;
      }
    }
  hits.Pupil = all / pupil;
  if (hits.Count > 0) hits.UnderBands /= hits.Count;
  return hits;
}

TRonchiFitResult Fit(const TRonchiObservations& observations, const TRonchiFitOptions& options) {
  TRonchiFitResult fit;
  std::string error;
  EXPECT_TRUE(FitRonchi(observations, options, fit, error)) << error;
  return fit;
}

}  // namespace

// A mirror of the target figure, at focus and at the centre: the drawn bands
// lie on its dark bands in every image. A mirror off its target: they leave
// them.
TEST(RonchiTargetOverlay, PerfectMirrorsBandsLieOnTheMeasuredBands) {
  EnsureTestGuiApp();
  const std::vector<TSimImageSpec> specs = {{0, -2.5, 0}, {0, 2.5, 0.03}, {90, -2.5, 0.06}, {90, 2.5, 0.09}};
  struct TCase {
    const char* Name;
    bool Centre;
    double Spherical;  // nm of figure error
    bool OnBands;
  };
  const TCase cases[] = {{"perfect, at focus", false, 0, true},
                         {"perfect paraboloid at the centre", true, 0, true},
                         {"spherical aberration at focus", false, 400, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene scene = MakeSimScene({{4, 0, c.Spherical}}, specs, 0.005);
    TRonchiFitOptions options = SimFitOptions(scene);
    options.ModeN = {2, 2, 3, 3, 4};
    options.ModeM = {-2, 2, -1, 1, 0};
    if (c.Centre) {
      scene.Instrument.TestGeometry = kSimTestAtCentre;
      scene.Instrument.RocMm = 2000;
      scene.Instrument.ConicConstant = -1;
      options.Instrument.TestGeometry = kTestAtCentre;
      options.Instrument.RocMm = 2000;
      options.Instrument.ConicConstant = -1;
    }
    const TRonchiObservations observations = SimulatedObservations(scene);
    const TRonchiFitResult fit = Fit(observations, options);
    for (int i = 0; i < int(observations.size()); ++i) {
      const TBandHits hits = Hits(observations, options, fit, i);
      ASSERT_GT(hits.Count, 50) << "image " << i;
      // Dark bands read near 0, bright gaps near 1: the middles of the dark
      // bands hold a few per cent of the pupil's mean.
      if (c.OnBands) {
        EXPECT_LT(hits.UnderBands, 0.05 * hits.Pupil) << "image " << i;
      } else {
        EXPECT_GT(hits.UnderBands, 0.25 * hits.Pupil) << "image " << i;
      }
    }
  }
  EXPECT_TRUE(DrawTargetOverlay({}, DefaultFitOptions(), TRonchiFitResult{}, 0, QSize(100, 100)).isNull());
}

// Lines at 45 and 135 deg tell a band model turned the wrong way from the
// measured one (at 0 and 90 deg the mirror image is the same picture).
TEST(RonchiTargetOverlay, ObliqueLinesKeepTheirDirection) {
  EnsureTestGuiApp();
  const std::vector<TSimImageSpec> specs = {{45, -2.5, 0}, {45, 2.5, 0.03}, {135, -2.5, 0.06}, {135, 2.5, 0.09}};
  const TRonchiSimScene scene = MakeSimScene({{4, 0, 0}}, specs, 0.005);
  TRonchiFitOptions options = SimFitOptions(scene);
  options.ModeN = {2, 2, 3, 3, 4};
  options.ModeM = {-2, 2, -1, 1, 0};
  const TRonchiObservations observations = SimulatedObservations(scene);
  const TRonchiFitResult fit = Fit(observations, options);
  for (int i = 0; i < int(observations.size()); ++i) {
    const TBandHits hits = Hits(observations, options, fit, i);
    ASSERT_GT(hits.Count, 50) << "image " << i;
    EXPECT_LT(hits.UnderBands, 0.05 * hits.Pupil) << "image " << i;
  }
}
