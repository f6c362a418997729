// A conic mirror at its centre of curvature: the exact optical path against
// the third-order theory and an exact ray trace, and fits of simulated centre
// tests that must give back the figure error and the conic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "fit/RonchiCentre.h"
#include "fit/RonchiFitInternal.h"
#include "fit/RonchiValidation.h"
#include "support/fit/RonchiSimFixture.h"
#include "measure/RonchiGeometry.h"

namespace {

const double kSqrt5 = std::sqrt(5.0);

TRonchiInstrument CentreInstrument(double aperture, double roc, double conic, bool moving = true,
                                   double obstruction = 0) {
  TRonchiInstrument in;
  in.Aperture = aperture;
  in.RocMm = roc;
  in.FocalLength = roc / 2;
  in.Obstruction = obstruction;
  in.ConicConstant = conic;
  in.TestGeometry = kTestAtCentre;
  in.SourceMoves = moving;
  return in;
}

// Third order: the conic departs from the sphere by K r^4 / (8 R^3); the
// wavefront, reflected near normal incidence, by twice that, whether the
// source moves or stays (the source and its image both lie at the centre).
double ThirdOrderSpherical(double aperture, double roc, double conic) {
  const double a = aperture / 2;
  return conic * std::pow(a, 4) / (24 * kSqrt5 * std::pow(roc, 3)) * 1e6;
}

// Where the reflected ray of the zone at height H crosses the axis, from an
// exact reflection of the ray from the source at SourceZ: mm from the vertex.
double AxisCrossing(double h, double roc, double conic, double sourceZ) {
  const double s = ConicSag(h, roc, conic);
  const double ds = h / std::sqrt(roc * roc - (1 + conic) * h * h);
  // Unit normal towards the centre side and the incoming direction S -> P.
  const double nx = -ds / std::hypot(1.0, ds), nz = 1 / std::hypot(1.0, ds);
  double ix = h, iz = s - sourceZ;
  const double il = std::hypot(ix, iz);
  ix /= il, iz /= il;
  const double dot = ix * nx + iz * nz;
  const double ox = ix - 2 * dot * nx, oz = iz - 2 * dot * nz;
  return s + oz * (-h / ox);
}

}  // namespace

// The exact optical path against the ray trace: at the centre of curvature
// the zone at height h of a conic nulls, in the Foucault approximation, at
// -K h^2 / (2R) from the centre with a moving source (source and grating at
// the zone's normal) and at -K h^2 / R with a fixed one. The model reads the
// zone's null from the wavefront slope: the ray at h meets the axis where
// -(z/R) h - R W'(h) = 0, at the offset z / 2 (moving) or z (fixed).
TEST(RonchiCentre, ZonalNullsFromTheWavefrontMatchTheRayTraceAndFoucault) {
  struct TCase { const char* Name; double Aperture, Roc, Conic; };
  constexpr TCase kCases[] = {{"f/10 paraboloid", 200, 4000, -1}, {"f/5 paraboloid", 200, 2000, -1},
                              {"f/3 paraboloid", 300, 1800, -1}, {"f/5 hyperboloid", 250, 2500, -1.5},
                              {"f/4 oblate ellipsoid", 200, 1600, 0.5}};
  for (const auto& c : kCases) {
    for (const double zone : {0.3, 0.7, 1.0}) {
      SCOPED_TRACE(std::string(c.Name) + ", zone " + std::to_string(zone));
      const double h = zone * c.Aperture / 2, R = c.Roc;
      double slope = 0;  // nm per mm
      ConicWavefrontAtCentre(h, R, c.Conic, R, R, &slope);
      const double w = slope * 1e-6;
      const double zModel = -R * R * w / (h + R * w);  // the ray at h crosses the axis
      // A fixed source at R: the exact reflected ray crosses the axis at the grating offset.
      const double fixedExact = AxisCrossing(h, R, c.Conic, R) - R;
      // A moving source: the zone nulls where its reflected ray returns to the
      // source (source and grating where the zone's normal meets the axis).
      double movingExact = zModel / 2;
      for (int i = 0; i < 20; ++i) {
        const double g = AxisCrossing(h, R, c.Conic, R + movingExact) - (R + movingExact);
        const double step = 1e-3;
        const double dg = (AxisCrossing(h, R, c.Conic, R + movingExact + step) - (R + movingExact + step) - g) / step;
        movingExact -= g / dg;
      }
      const double fixedFoucault = -c.Conic * h * h / R, movingFoucault = fixedFoucault / 2;
      std::printf("%s, zone %.1f: fixed source null %.4f mm (ray) %.4f (model) %.4f (Foucault); moving %.4f (ray) "
                  "%.4f (model) %.4f (Foucault)\n",
                  c.Name, zone, fixedExact, zModel, fixedFoucault, movingExact, zModel / 2, movingFoucault);
      EXPECT_NEAR(zModel, fixedExact, 5e-3 * std::abs(fixedExact));
      // With a moving source the model's ray runs R + 2d from the mirror to
      // the grating where the light runs R + d: a relative d / R more.
      EXPECT_NEAR(zModel / 2, movingExact, 1e-2 * std::abs(movingExact));
      EXPECT_NEAR(fixedExact, fixedFoucault, 0.03 * std::abs(fixedFoucault));
      EXPECT_NEAR(movingExact, movingFoucault, 0.03 * std::abs(movingFoucault));
    }
  }
}

// Z(4,0) of the ideal conic, exact and projected on the fit's modes, tends to
// K a^4 / (24 sqrt(5) R^3) for small apertures; the focus shift of its
// defocus part to K a^2 / (2 R) in the fit's z (the offset of the balanced
// focus -K a^2 / (4R) with a moving and -K a^2 / (2R) with a fixed source),
// and dZ(4,0)/dK to the third-order slope.
TEST(RonchiCentre, IdealConicApproachesTheThirdOrderTheory) {
  struct TCase { const char* Name; double Aperture, Roc, Conic, Tolerance; };
  constexpr TCase kCases[] = {{"f/10 paraboloid", 200, 4000, -1, 0.01}, {"f/10 hyperboloid", 300, 6000, -2, 0.01},
                              {"f/3 paraboloid", 300, 1800, -1, 0.05},
                              {"f/3 hyperboloid", 300, 1800, -2, 0.05}, {"f/3 oblate ellipsoid", 300, 1800, 0.5, 0.05}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (const bool moving : {true, false}) {
      const TRonchiInstrument in = CentreInstrument(c.Aperture, c.Roc, c.Conic, moving);
      const TRonchiIdealConic ideal = IdealConicAtCentre(in, {2, 2, 3, 3, 4}, {-2, 2, -1, 1, 0}, {});
      ASSERT_EQ(ideal.Spherical, 4);
      const double third = ThirdOrderSpherical(c.Aperture, c.Roc, c.Conic);
      const double spherical = ideal.Modes[4].Coefficient;
      const double shift = c.Conic * std::pow(c.Aperture / 2, 2) / (2 * c.Roc);
      std::printf("%s, %s source: Z(4,0) exact %.3f nm, third order %.3f nm (%+.2f %%); focus shift %.4f mm, "
                  "third order %.4f mm (%+.2f %%); dZ40/dK %.3f nm\n",
                  c.Name, moving ? "moving" : "fixed", spherical, third, 100 * (spherical / third - 1),
                  ideal.FocusShift, shift, 100 * (ideal.FocusShift / shift - 1), ideal.SphericalPerConic);
      EXPECT_NEAR(spherical, third, c.Tolerance * std::abs(third));
      EXPECT_NEAR(ideal.FocusShift, shift, c.Tolerance * std::abs(shift));
      EXPECT_NEAR(ideal.SphericalPerConic, third / c.Conic, c.Tolerance * std::abs(third / c.Conic));
      for (size_t j = 0; j < 4; ++j) EXPECT_EQ(ideal.Modes[j].Coefficient, 0.0);
    }
  }
}

// A moving source sits at R + d, its image at the paraxial R(R + d)/(R + 2d):
// the wavefront differs from that of the source at the centre only in (d/R)^2.
TEST(RonchiCentre, MovingSourceOffsetBarelyChangesTheWavefront) {
  const double R = 2000, d = 10;
  const double image = R * (R + d) / (R + 2 * d);
  for (const double conic : {0.0, -1.0}) {
    SCOPED_TRACE(conic);
    const double atCentre = ConicWavefrontAtCentre(100, R, conic, R, R);
    const double offset = ConicWavefrontAtCentre(100, R, conic, R + d, image);
    EXPECT_NEAR(offset, atCentre, 0.5);
  }
}

namespace {

struct TCentreScene {
  const char* Name;
  double Aperture, Roc;
  double TrueConic, TargetConic;
  bool Moving;
  TRonchiModes Figure;  // figure error of the mirror, nm
};

// A centre test simulated with the focus model in the fit's terms: f = R, the
// grating at z = 2d (moving) or d (fixed) from the paraxial centre, and the
// ideal conic's wavefront, expanded to Z(12,0) with its defocus part, added
// to the figure error. Observations carry the offsets d, as the user enters them.
struct TCentreSet {
  TRonchiObservations Observations;
  TRonchiFitOptions Options;
};

TCentreSet SimulateCentreSet(const TCentreScene& c, const std::vector<double>& offsets) {
  const TRonchiInstrument truth = CentreInstrument(c.Aperture, c.Roc, c.TrueConic, c.Moving);
  const TRonchiIdealConic ideal =
      IdealConicAtCentre(truth, {4, 6, 8, 10, 12}, {0, 0, 0, 0, 0}, AnnulusRadii(0, 1, 241));
  TRonchiModes modes = c.Figure;
  modes.push_back({2, 0, ideal.Defocus});
  for (const TRonchiMode& m : ideal.Modes) modes.push_back(m);
  std::vector<TSimImageSpec> specs;
  const double normals[] = {0, 90, 45, 135};
  for (size_t i = 0; i < offsets.size(); ++i)
    specs.push_back({.LineNormal = normals[i % 4], .Distance = CentreDistanceScale(truth) * offsets[i],
                     .Shift = 0.01 * double(i)});
  TRonchiSimScene scene = MakeSimScene(modes, specs);
  scene.Instrument.Aperture = c.Aperture;
  scene.Instrument.FocalLength = c.Roc;
  for (TRonchiSimExposure& e : scene.Images) e.Density = 8;
  TCentreSet set;
  set.Observations = SimulatedObservations(scene);
  for (size_t i = 0; i < offsets.size(); ++i) set.Observations[i].Grating.Distance = offsets[i];
  set.Options = DefaultFitOptions();
  set.Options.Instrument = CentreInstrument(c.Aperture, c.Roc, c.TargetConic, c.Moving);
  set.Options.Restarts = 2;
  return set;
}

double FigureErrorRms(const TRonchiModes& fitted, const TRonchiModes& truth) {
  TRonchiModes difference = fitted;
  for (const TRonchiMode& t : truth)
    for (TRonchiMode& m : difference)
      if (m.N == t.N && m.M == t.M) m.Coefficient -= t.Coefficient;
  double sum = 0;
  for (const TRonchiMode& m : difference) sum += m.Coefficient * m.Coefficient;
  return std::sqrt(sum);
}

}  // namespace

// Fits of simulated centre tests give back the figure error against the
// target conic and the conic the mirror has.
TEST(RonchiCentreFitSlowEnv, FigureErrorAndConicAreRecovered) {
  const TRonchiModes figure{{2, 2, 25}, {3, -1, -15}};
  const std::vector<TCentreScene> cases = {
      {"200 mm f/5 paraboloid, moving source", 200, 2000, -1, -1, true, figure},
      {"under-corrected (K -0.5) entered as a paraboloid", 200, 2000, -0.5, -1, true, figure},
      {"fixed source", 200, 2000, -1, -1, false, figure},
      {"300 mm f/3.3 paraboloid", 300, 1980, -1, -1, true, figure},
  };
  for (const TCentreScene& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCentreSet set = SimulateCentreSet(c, {-6, 6, -4, 4});
    TRonchiFitResult result;
    std::string error;
    ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
    const TRonchiConicResult& conic = result.Conic;
    ASSERT_TRUE(conic.Active);
    // A mirror that misses its target has that miss in the figure error's
    // spherical aberration, and its own focus: the images' z, given back as
    // offsets from the centre, move by the difference of the two focus shifts.
    const TRonchiInstrument truth = CentreInstrument(c.Aperture, c.Roc, c.TrueConic, c.Moving);
    const TRonchiIdealConic own = IdealConicAtCentre(truth, set.Options.ModeN, set.Options.ModeM,
                                                     ObservationRadii(set.Observations));
    TRonchiModes expected = c.Figure;
    expected.push_back({4, 0, own.Modes[4].Coefficient - conic.IdealModes[4].Coefficient});
    const double rms = FigureErrorRms(result.Modes, expected);
    std::printf("%s: figure error off by %.2f nm RMS (figure error RMS %.2f nm), K_m %.4f +- %.4f, correction "
                "%.2f %%, Z(4,0) at the centre %.1f nm (ideal %.1f nm)\n",
                c.Name, rms, result.MapResult.CorrectedRms, conic.Measured, conic.Sigma, conic.CorrectionPct,
                conic.CentreModes[4].Coefficient, conic.IdealModes[4].Coefficient);
    EXPECT_LT(rms, 1.0);
    EXPECT_NEAR(conic.Measured, c.TrueConic, 0.005);
    EXPECT_NEAR(conic.CorrectionPct, 100 * c.TrueConic / c.TargetConic, 0.5);
    const double moved = (own.FocusShift - conic.FocusShift) / CentreDistanceScale(truth);
    for (size_t i = 0; i < result.Images.size(); ++i)
      EXPECT_NEAR(result.Images[i].Z, set.Observations[i].Grating.Distance + moved, 0.02);
  }
}

// Entered as a sphere, the paraboloid's own spherical aberration is the
// figure error, as a fit at the centre without the conic showed it; the
// measured conic is still the paraboloid's.
TEST(RonchiCentreFitSlowEnv, SphereTargetShowsTheWholeSpherical) {
  const TCentreSet set = SimulateCentreSet({"sphere", 200, 2000, -1, 0, true, {}}, {-6, 6, -4, 4});
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
  const double third = ThirdOrderSpherical(200, 2000, -1);
  EXPECT_NEAR(result.Modes[4].Coefficient, third, 3);
  EXPECT_NEAR(result.Conic.Measured, -1, 0.01);
  EXPECT_FALSE(result.Conic.HasCorrection);
  EXPECT_NEAR(result.MapResult.Coefficients.empty() ? 0 : result.MapResult.CorrectedRms, std::abs(third), 5);
}

namespace {

struct TRayCase {
  const char* Name;
  double Aperture, Roc, TrueConic, TargetConic;
  bool Moving;
  TRonchiModes Figure;      // the scene's figure error, nm
  double MaxFigureErrorNm;  // largest RMS of the fitted figure error less the scene's
  double ConicTolerance;
};

// A centre test rendered by the simulator's exact ray trace and measured as
// the image set measures photographs: four images, 6 mm inside and outside
// the centre, lines vertical and horizontal, a 3.94 lines/mm grating (100
// lines per inch) of a hand-held tester.
TCentreSet TracedCentreSet(const TRayCase& c, double distanceError = 0) {
  std::vector<TSimImageSpec> specs;
  const double offsets[] = {-6, 6, -6, 6}, normals[] = {0, 0, 90, 90};
  for (int i = 0; i < 4; ++i) specs.push_back({.LineNormal = normals[i], .Distance = offsets[i], .Shift = 0.03 * i});
  TRonchiSimScene scene = MakeSimScene(c.Figure, specs, 0.002);
  scene.Instrument.Aperture = c.Aperture;
  scene.Instrument.TestGeometry = kSimTestAtCentre;
  scene.Instrument.RocMm = c.Roc;
  scene.Instrument.ConicConstant = c.TrueConic;
  scene.Instrument.SourceMoves = c.Moving;
  for (TRonchiSimExposure& e : scene.Images) {
    e.Density = 3.94;
    e.LineBlur = 0.06;
  }
  // Measured as the image set measures a photograph whose pupil circle the
  // user has set: levels, lines and the resampling into the fit's grid.
  TCentreSet set;
  for (int i = 0; i < 4; ++i) {
    const TRonchiSimImage sim = SimulateRonchigram(scene, i);
    TRonchiFrame frame;
    std::string message;
    if (!MeasureWithPupil(sim.Image, sim.Truth.FullScale, TPupilOptions{}, sim.Truth.CentreX, sim.Truth.CentreY,
                          sim.Truth.Radius, frame, message))
      throw std::runtime_error("measurement failed: " + message);
    TRonchiObservation o;
    o.Name = sim.Truth.Name;
    if (!ResamplePupilFrame(frame, 0, false, 121, 0.05, 0, o.Image, o.Mask, o.Pupil))
      throw std::runtime_error("resampling failed");
    o.Grating.Density = scene.Images[size_t(i)].Density;
    o.Grating.LineNormal = normals[i];
    o.Grating.Distance = offsets[i];
    set.Observations.push_back(std::move(o));
  }
  for (TRonchiObservation& o : set.Observations) o.Grating.Distance *= 1 + distanceError;
  set.Options = DefaultFitOptions();
  set.Options.Instrument = CentreInstrument(c.Aperture, c.Roc, c.TargetConic, c.Moving);
  return set;
}

}  // namespace

// Simulated photographs of centre tests, measured and fitted as the program
// does it: the figure error against the target conic, the measured conic and
// the correction.
TEST(RonchiCentreRaySlowEnv, ExactCentreTestsGiveBackFigureAndConic) {
  const TRonchiModes none;
  const TRonchiModes figure{{2, 2, 20}, {3, 1, 15}};
  const std::vector<TRayCase> cases = {
      {"200 mm f/5 paraboloid", 200, 2000, -1, -1, true, none, 5, 0.02},
      {"under-corrected (K -0.5) entered as a paraboloid", 200, 2000, -0.5, -1, true, none, 5, 0.02},
      {"fixed source, with a figure error", 200, 2000, -1, -1, false, figure, 5, 0.02},
      {"300 mm f/3.3 paraboloid", 300, 1980, -1, -1, true, none, 10, 0.02},
  };
  for (const TRayCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCentreSet set = TracedCentreSet(c);
    TRonchiFitResult result;
    std::string error;
    ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
    const TRonchiConicResult& conic = result.Conic;
    // The miss of the target is figure error; the rest must be the scene's.
    const TRonchiInstrument truth = CentreInstrument(c.Aperture, c.Roc, c.TrueConic, c.Moving);
    const TRonchiIdealConic own = IdealConicAtCentre(truth, set.Options.ModeN, set.Options.ModeM,
                                                     ObservationRadii(set.Observations));
    TRonchiModes expected = c.Figure;
    expected.push_back({4, 0, own.Modes[4].Coefficient - conic.IdealModes[4].Coefficient});
    const double off = FigureErrorRms(result.Modes, expected);
    std::printf("%s: figure error RMS %.2f nm (off the scene's by %.2f nm), K_m %.4f +- %.4f, correction %.2f %%; "
                "Z(4,0) at the centre %.1f nm, ideal %.1f nm; z",
                c.Name, result.MapResult.CorrectedRms, off, conic.Measured, conic.Sigma, conic.CorrectionPct,
                conic.CentreModes[4].Coefficient, conic.IdealModes[4].Coefficient);
    for (const TRonchiImageFit& image : result.Images) std::printf(" %.3f", image.Z);
    std::printf("\n");
    EXPECT_LT(off, c.MaxFigureErrorNm);
    if (c.Figure.empty()) {
      EXPECT_LT(result.MapResult.CorrectedRms, c.MaxFigureErrorNm + std::abs(expected[0].Coefficient));
    }
    EXPECT_NEAR(conic.Measured, c.TrueConic, c.ConicTolerance);
    EXPECT_NEAR(conic.CorrectionPct, 100 * c.TrueConic / c.TargetConic, 2);
    EXPECT_GT(conic.Sigma, 0);
    for (size_t i = 0; i < result.Images.size(); ++i)
      EXPECT_NEAR(result.Images[i].Z, set.Observations[i].Grating.Distance, 0.2);
  }
}

// Entered as a sphere, the paraboloid's own spherical aberration at the centre
// is the figure error, as the program showed it before it knew the conic.
TEST(RonchiCentreRaySlowEnv, ParaboloidEnteredAsSphereShowsItsWholeSpherical) {
  const TCentreSet set = TracedCentreSet({"sphere", 200, 2000, -1, 0, true, {}, 0, 0});
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
  std::printf("entered as a sphere: Z(4,0) %.1f nm, K_m %.4f +- %.4f, RMS %.1f nm\n", result.Modes[4].Coefficient,
              result.Conic.Measured, result.Conic.Sigma, result.MapResult.CorrectedRms);
  EXPECT_NEAR(result.Modes[4].Coefficient, ThirdOrderSpherical(200, 2000, -1), 5);
  EXPECT_NEAR(result.Conic.Measured, -1, 0.02);
  EXPECT_FALSE(result.Conic.HasCorrection);
}

// z from the line count: the entered offsets only start the fit (here 15 %
// off), every image's z is free.
TEST(RonchiCentreRaySlowEnv, FreeDistancesFindTheOffsets) {
  TCentreSet set = TracedCentreSet({"free z", 200, 2000, -1, -1, true, {}, 0, 0}, 0.15);
  set.Options.FreeZ = true;
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
  std::printf("z free: K_m %.4f +- %.4f, RMS %.1f nm; z", result.Conic.Measured, result.Conic.Sigma,
              result.MapResult.CorrectedRms);
  for (const TRonchiImageFit& image : result.Images) std::printf(" %.3f", image.Z);
  std::printf("\n");
  EXPECT_NEAR(result.Conic.Measured, -1, 0.05);
  for (size_t i = 0; i < result.Images.size(); ++i)
    EXPECT_NEAR(result.Images[i].Z, set.Observations[i].Grating.Distance / 1.15, 0.3);
}

// The validation re-fits a centre test as it is: every re-fit gives the
// figure error too, so the comparisons hold, and the spread of Z(4,0) feeds
// the conic's uncertainty.
TEST(RonchiCentreRaySlowEnv, ValidationComparesFigureErrors) {
  const TCentreSet set = TracedCentreSet({"validated", 200, 2000, -1, -1, true, {}, 0, 0});
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(set.Observations, set.Options, result, error)) << error;
  TRonchiValidationResult validation;
  ASSERT_TRUE(ValidateFit(set.Observations, set.Options, result, TRonchiValidationSettings{}, validation));
  std::printf("validated: %s\n", validation.Summary.c_str());
  for (const TRonchiCheck& check : validation.Checks) {
    if (check.Name == "multi-start" || check.Name == "geometry sensitivity" || check.Name == "mode count") {
      EXPECT_TRUE(check.Passed) << check.Name << ": " << check.Text;
    }
  }
  const double fitSigma = result.Conic.Sigma;
  ApplyValidationToConic(validation.Total, result);
  std::printf("conic sigma: fit %.4f, validated %.4f (Z(4,0) total %.2f nm)\n", fitSigma, result.Conic.Sigma,
              validation.Total[4]);
  EXPECT_NEAR(result.Conic.Sigma, validation.Total[4] / std::abs(result.Conic.SphericalPerConic), 1e-12);
  // The pupil scale (+-1 %) moves the large raw spherical aberration by some
  // nm: the conic's uncertainty is mostly that of the pupil scale.
  EXPECT_GT(result.Conic.Sigma, fitSigma);
  EXPECT_LT(result.Conic.Sigma, 0.05);
}
