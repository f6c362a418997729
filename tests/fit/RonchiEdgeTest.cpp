#include "fit/RonchiEdge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "fit/RonchiFitInternal.h"
#include "fit/RonchiValidation.h"

namespace {

constexpr double kAperture = 200, kFocal = 1000, kDensity = 10;

// A rotationally symmetric wavefront: spherical aberration plus a radial
// edge that falls (or rises) by Edge nm from EdgeStart to the rim,
// quadratically, as a turned edge does. W'(r) in nm per unit radius.
struct TRadialWavefront {
  double Spherical = 100;  // Z(4,0), nm
  double Edge = 0;         // nm at the rim; negative: turned down
  double EdgeStart = 0.92;
  double Slope(double r) const {
    double s = Spherical * std::sqrt(5.0) * (24 * r * r * r - 12 * r);
    if (r > EdgeStart) s += Edge * 2 * (r - EdgeStart) / ((1 - EdgeStart) * (1 - EdgeStart));
    return s;
  }
};

// The grid of the fit's model (pixel centres, the profile of the fit) with
// seeded noise: mask from Inner to Outer of the radius.
void Render(const TRadialWavefront& w, double z, double normalDeg, int size, double inner, double outer,
            unsigned seed, TDoubleImage& image, TByteMask& mask, TRonchiPupilGrid& pupil) {
  const double c = (size - 1) / 2.0;
  pupil = {.Width = size, .Height = size, .PupilX = c, .PupilY = c, .PupilRadius = c, .Scale = 1};
  image = TDoubleImage(size, size);
  mask.Resize(size, size, 0);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.01);
  const double ct = std::cos(normalDeg * M_PI / 180), st = std::sin(normalDeg * M_PI / 180);
  for (int row = 0; row < size; ++row)
    for (int col = 0; col < size; ++col) {
      const double u = (col - c) / c, v = (row - c) / c, r = std::hypot(u, v);
      if (r > outer || r < inner) continue;
      const double slope = r > 0 ? w.Slope(r) * 1e-6 / (kAperture / 2) : 0;  // radians per unit of u
      const double wx = r > 0 ? slope * u / r : 0, wy = r > 0 ? slope * v / r : 0;
      const double gx = -z / kFocal * u * kAperture / 2 - (kFocal + z) * wx;
      const double gy = -z / kFocal * v * kAperture / 2 - (kFocal + z) * wy;
      const double phase = (gx * ct + gy * st) * kDensity;
      image[row][col] = 0.05 + 0.9 * RonchiProfile(phase, 0.08, 0.5).Value + noise(random);
      mask[row][col] = 1;
    }
}

// Four images, two line directions before and behind focus, with the outer
// zone sampled as the image set does it.
TRonchiObservations EdgeObservations(const TRadialWavefront& w) {
  TRonchiObservations observations;
  const double normals[] = {0, 0, 90, 90}, distances[] = {-2.5, 2.5, -2.5, 2.5};
  for (int k = 0; k < 4; ++k) {
    TRonchiObservation o;
    o.Name = std::string(1, char('A' + k));
    Render(w, distances[k], normals[k], 121, 0, 0.95, 11 + k, o.Image, o.Mask, o.Pupil);
    Render(w, distances[k], normals[k], kEdgeGridSize, kEdgeZoneInner, kEdgeZoneOuter, 31 + k, o.EdgeImage,
           o.EdgeMask, o.EdgePupil);
    o.Grating.Density = kDensity;
    o.Grating.LineNormal = normals[k];
    o.Grating.Distance = distances[k];
    o.Grating.LineBlur = 0.08;
    observations.push_back(std::move(o));
  }
  return observations;
}

TRonchiFitResult FitSet(TRonchiObservations observations) {
  TRonchiFitOptions options = DefaultFitOptions();
  options.Instrument.Aperture = kAperture;
  options.Instrument.FocalLength = kFocal;
  options.Instrument.Wavelength = 555;
  TRonchiFitResult result;
  double costRatio = 0;
  std::string error;
  EXPECT_TRUE(FitRonchiSet(observations, std::vector<bool>(observations.size(), false), options, result, costRatio,
                           error))
      << error;
  return result;
}

}  // namespace

// A figure falling 160 nm over the outer 8 % of the radius, beyond the
// analysed 95 %, is found in the outer zone, reported in words and flagged by
// the validation's check; a clean mirror (or one turned up) is told apart.
TEST(OuterZone, SteepTurnedEdgeIsReportedAndFlaggedCleanMirrorIsNot) {
  struct TCase {
    const char* Name;
    double Edge;
  };
  constexpr TCase kCases[] = {{"turned down", -160}, {"clean", 0}, {"turned up", 120}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TRonchiFitResult result = FitSet(EdgeObservations({.Edge = c.Edge}));
    const TRonchiEdgeReport& edge = result.Edge;
    ASSERT_TRUE(edge.Measured);
    std::printf("%s: zone from %.2f, departure %.1f +- %.1f nm\n", c.Name, edge.ZoneStart, edge.DepartureNm,
                edge.SigmaNm);
    std::vector<TRonchiCheck> checks;
    AppendOuterZoneCheck(result, checks);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].Name, "turned edge");
    EXPECT_TRUE(checks[0].Passed);
    if (c.Edge == 0) {
      EXPECT_FALSE(edge.Found);
      EXPECT_LT(std::abs(edge.DepartureNm), 10);
      EXPECT_EQ(TurnedEdgeText(edge), "");
      EXPECT_EQ(CheckStatusWord(checks[0]), "ok");
      continue;
    }
    EXPECT_TRUE(edge.Found);
    EXPECT_NEAR(edge.DepartureNm, c.Edge, 0.35 * std::abs(c.Edge));
    EXPECT_NEAR(1 - edge.ZoneStart, 0.08, 0.041);
    const std::string text = TurnedEdgeText(edge);
    EXPECT_EQ(text.rfind(c.Edge < 0 ? "turned-down edge: the outer " : "turned-up edge: the outer ", 0), 0u) << text;
    EXPECT_NE(text.find(" % departs by "), std::string::npos) << text;
    EXPECT_NE(text.find(" nm from the fitted wavefront"), std::string::npos) << text;
    EXPECT_EQ(CheckStatusWord(checks[0]), "WARNING");
    EXPECT_EQ(checks[0].Text.rfind(text, 0), 0u);
  }
}

// Without the outer zone in the observations nothing is measured and the
// validation gets no check; a fit outside a set's final fit measures nothing.
TEST(OuterZone, NothingWithoutTheZoneOrOutsideTheFinalFit) {
  TRonchiObservations observations = EdgeObservations({.Edge = -160});
  TRonchiFitOptions options = DefaultFitOptions();
  options.Instrument.Aperture = kAperture;
  options.Instrument.FocalLength = kFocal;
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(observations, options, result, error)) << error;
  EXPECT_FALSE(result.Edge.Measured);
  for (TRonchiObservation& o : observations) o.EdgeMask = {};
  const TRonchiFitResult noZone = FitSet(observations);
  EXPECT_FALSE(noZone.Edge.Measured);
  std::vector<TRonchiCheck> checks;
  AppendOuterZoneCheck(noZone, checks);
  EXPECT_TRUE(checks.empty());
}

// The validation carries the check: a turned edge is a structure above the
// fitted modes, so the verdict is a warning (coefficients valid, RMS / PV /
// Strehl underestimated) instead of a plain pass.
TEST(OuterZoneSlowEnv, ValidationWarnsOfTheTurnedEdge) {
  const TRonchiObservations observations = EdgeObservations({.Edge = -160});
  TRonchiFitOptions options = DefaultFitOptions();
  options.Instrument.Aperture = kAperture;
  options.Instrument.FocalLength = kFocal;
  options.Instrument.Wavelength = 555;
  const TRonchiFitResult result = FitSet(observations);
  TRonchiValidationResult validation;
  ASSERT_TRUE(ValidateFit(observations, options, result, TRonchiValidationSettings{}, validation));
  const auto edge = std::find_if(validation.Checks.begin(), validation.Checks.end(),
                                 [](const TRonchiCheck& c) { return c.Name == "turned edge"; });
  ASSERT_NE(edge, validation.Checks.end());
  EXPECT_EQ(CheckStatusWord(*edge), "WARNING");
  EXPECT_FALSE(validation.Passed);
  EXPECT_TRUE(validation.StructureWarning) << validation.Summary;
  EXPECT_NE(validation.Summary.find("turned edge"), std::string::npos) << validation.Summary;
}
