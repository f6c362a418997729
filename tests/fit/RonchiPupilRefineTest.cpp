// Rim matching: pupil circles handed to the fit wrong, as the pupil search
// found them on hard pictures, come back to their rims and take the figure
// with them; right circles, and circles the model cannot be trusted to judge,
// stay where they are and leave the fit as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "fit/RonchiCentre.h"
#include "fit/RonchiPupilRefine.h"
#include "fit/RonchiValidation.h"
#include "support/fit/RonchiRimCases.h"

namespace {

struct TRefined {
  bool Ok = false;
  TRonchiFitResult Result;
  TRonchiRimRefinement Refinement;
  std::vector<TRimCircle> Circles;
};

TRefined FitAtRim(const TRimCase& c, const std::vector<TRimCircle>& circles) {
  TRefined out;
  TRonchiObservations observations = RimCaseObservations(c, circles);
  std::vector<TRonchiPupilSource> sources = RimCaseSources(c, circles);
  double ratio = 0;
  std::string error;
  out.Ok = FitRonchiSetAtRim(observations, sources, std::vector<bool>(c.Images.size(), false), c.Options, out.Result,
                             ratio, error, &out.Refinement);
  EXPECT_TRUE(out.Ok) << error;
  out.Circles = SourceCircles(sources);
  return out;
}

double Bound(const TRimCase& c) {
  double r = 0;
  for (const TRimCaseImage& image : c.Images) r = std::max(r, image.TrueR);
  return std::max(0.5, 0.003 * r);
}

}  // namespace

TEST(RonchiPupilRefineSlowEnv, WrongCirclesComeBackToTheirRims) {
  struct TCase {
    const char* Name;
    TRimCaseKind Kind;
    double ComaNm;       // largest coma error left, nm
    double SphericalNm;  // at focus: spherical error left, nm
    double ConicError;   // at the centre: conic error left beyond that of the true circles
  };
  const TCase kCases[] = {
      {"glow beside the mirror, r +2 %, 2 px off", TRimCaseKind::GlowNear, 1.0, 1.5, 0},
      {"rim dimming to 15 %, r -6 %, 6 px off", TRimCaseKind::DimmingRim, 2.0, 2.0, 0},
      {"f/3.3 at +5/+6 mm, r -2 %, 2.2 px off", TRimCaseKind::FastParaboloid, 1.5, 0, 0.002},
  };
  for (const TCase& t : kCases) {
    SCOPED_TRACE(t.Name);
    const TRimCase c = MakeRimCase(t.Kind);
    const TRefined refined = FitAtRim(c, GivenCircles(c));
    ASSERT_TRUE(refined.Ok);
    EXPECT_LE(CircleError(c, refined.Circles), Bound(c)) << "handed " << CircleError(c, GivenCircles(c)) << " px off";
    EXPECT_GE(refined.Refinement.Refits, 1);
    EXPECT_NE(refined.Result.Warnings.find("matched to its rim by the fitted model"), std::string::npos)
        << refined.Result.Warnings;
    const TRonchiModes& m = refined.Result.Modes;
    for (int mm : {-1, 1}) EXPECT_NEAR(ModeCoefficient(m, 3, mm), ModeCoefficient(c.Truth, 3, mm), t.ComaNm) << mm;
    if (c.AtCentre) {
      TRonchiFitResult truth;
      std::string error;
      ASSERT_TRUE(FitRonchi(RimCaseObservations(c, TrueCircles(c)), c.Options, truth, error)) << error;
      EXPECT_NEAR(refined.Result.Conic.Measured, truth.Conic.Measured, t.ConicError);
    } else {
      EXPECT_NEAR(ModeCoefficient(m, 4, 0), ModeCoefficient(c.Truth, 4, 0), t.SphericalNm);
    }
  }
}

// A right circle is not worth a re-fit, and a model that agrees poorly with
// its image (the circle took in a glow far beyond the mirror) is not carried
// to the rim: the result is that of FitRonchiSet alone.
TEST(RonchiPupilRefineSlowEnv, RightCirclesAndPoorModelsLeaveTheFitAlone) {
  struct TCase {
    const char* Name;
    TRimCaseKind Kind;
    bool TrueCircles;
  };
  const TCase kCases[] = {
      {"rim dimming to 15 %, true circle", TRimCaseKind::DimmingRim, true},
      {"f/3.3 at +5/+6 mm, true circles", TRimCaseKind::FastParaboloid, true},
      // The pupil search finds the rim under the dark band along it (the
      // circle of one picture was 12 px off): the circles as found are right.
      {"f/3.3 at +5/+6 mm, circles as found", TRimCaseKind::FastParaboloidAsFound, false},
      {"circle taking in a glow, r +73 %", TRimCaseKind::GlowWide, false},
  };
  for (const TCase& t : kCases) {
    SCOPED_TRACE(t.Name);
    const TRimCase c = MakeRimCase(t.Kind);
    const std::vector<TRimCircle> circles = t.TrueCircles ? TrueCircles(c) : GivenCircles(c);
    const TRefined refined = FitAtRim(c, circles);
    TRonchiObservations observations = RimCaseObservations(c, circles);
    TRonchiFitResult plain;
    double ratio = 0;
    std::string error;
    ASSERT_TRUE(FitRonchiSet(observations, std::vector<bool>(c.Images.size(), false), c.Options, plain, ratio, error));
    EXPECT_EQ(refined.Refinement.Refits, 0);
    EXPECT_TRUE(refined.Refinement.Note.empty()) << refined.Refinement.Note;
    EXPECT_EQ(refined.Result.Modes, plain.Modes);
    EXPECT_EQ(refined.Result.Warnings, plain.Warnings);
    EXPECT_DOUBLE_EQ(CircleError(c, refined.Circles), CircleError(c, circles));
  }
}

// Drawn again with its own circle, an observation is the one the image set drew.
TEST(RonchiPupilRefine, RedrawWithTheSameCircleGivesTheSameObservation) {
  const TRimCase c = MakeRimCase(TRimCaseKind::DimmingRim);
  const std::vector<TRimCircle> circles = GivenCircles(c);
  const TRonchiObservations observations = RimCaseObservations(c, circles);
  const std::vector<TRonchiPupilSource> sources = RimCaseSources(c, circles);
  TRonchiObservation redrawn = observations[0];
  redrawn.Image = TDoubleImage();
  ASSERT_TRUE(RedrawObservation(sources[0], circles[0].X, circles[0].Y, circles[0].R, redrawn));
  EXPECT_EQ(redrawn.Mask, observations[0].Mask);
  EXPECT_EQ(redrawn.Pupil, observations[0].Pupil);
  double worst = 0;
  for (int row = 0; row < Height(redrawn.Image); ++row)
    for (int col = 0; col < Width(redrawn.Image); ++col)
      worst = std::max(worst, std::fabs(redrawn.Image[row][col] - observations[0].Image[row][col]));
  EXPECT_LT(worst, 1e-5);
  // A circle whose disc leaves the stored pixels is refused and changes nothing.
  TRonchiObservation far = observations[0];
  EXPECT_FALSE(RedrawObservation(sources[0], circles[0].X + circles[0].R, circles[0].Y, circles[0].R, far));
  EXPECT_EQ(far, observations[0]);
}

// A circle matched to its rim is the one the result carries, with the
// uncertainty of the match: the true circle lies within it, it is never below
// the floor, and the validation, moving the matched circles by it, gives the
// modes they move totals that cover their actual errors. The circle the pupil
// search found stays in the record.
TEST(RonchiPupilRefineSlowEnv, MatchedCircleCarriesItsOwnUncertainty) {
  const TRimCaseKind kCases[] = {TRimCaseKind::GlowNear, TRimCaseKind::DimmingRim, TRimCaseKind::FastParaboloid,
                                 TRimCaseKind::FastParaboloidAsFound};
  std::printf("%-40s %5s %8s %8s %8s %8s | %-6s %9s %9s\n", "case", "image", "err c px", "sigma c", "err r px",
              "sigma r", "mode", "error nm", "total nm");
  std::printf("(validation: %s)\n", "passed / verdict per case below");
  for (const TRimCaseKind kind : kCases) {
    const TRimCase c = MakeRimCase(kind);
    SCOPED_TRACE(c.Name);
    const std::vector<TRimCircle> given = GivenCircles(c);
    TRonchiObservations observations = RimCaseObservations(c, given);
    std::vector<TRonchiPupilSource> sources = RimCaseSources(c, given);
    TRonchiFitResult result;
    TRonchiRimRefinement refinement;
    double ratio = 0;
    std::string error;
    ASSERT_TRUE(FitRonchiSetAtRim(observations, sources, std::vector<bool>(c.Images.size(), false), c.Options, result,
                                  ratio, error, &refinement))
        << error;
    for (size_t i = 0; i < c.Images.size(); ++i) {
      const TRonchiImageFit& f = result.Images[i];
      const TRimCaseImage& t = c.Images[i];
      EXPECT_DOUBLE_EQ(f.PupilX, sources[i].CentreX);
      EXPECT_DOUBLE_EQ(f.PupilR, sources[i].Radius);
      const double centreError = std::max(std::fabs(f.PupilX - t.TrueX), std::fabs(f.PupilY - t.TrueY));
      const double radiusError = std::fabs(f.PupilR - t.TrueR);
      std::printf("%-40s %5zu %8.2f %8.2f %8.2f %8.2f%s\n", c.Name.c_str(), i, centreError, f.PupilCentreSigma,
                  radiusError, f.PupilRadiusSigma, f.RimMatched ? "  matched" : "");
      if (!f.RimMatched) continue;
      // The sigma again, timed for the table: what the uncertainty costs.
      const auto t0 = std::chrono::steady_clock::now();
      const TRonchiRimSigma again = RimMatchSigma(sources[i], observations[i], result, c.Options, int(i));
      std::printf("%-40s %5zu sigma of the match: %d sectors placed, %.0f ms\n", c.Name.c_str(), i, again.Sectors,
                  1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_DOUBLE_EQ(again.Radius, f.PupilRadiusSigma);
      EXPECT_DOUBLE_EQ(f.DetectedX, given[i].X);
      EXPECT_DOUBLE_EQ(f.DetectedR, given[i].R);
      const double floor = 0.5 * std::max(0.5, 0.003 * f.PupilR);
      EXPECT_GE(f.PupilRadiusSigma, floor);
      EXPECT_GE(f.PupilCentreSigma, floor);
      EXPECT_LE(radiusError, 3 * f.PupilRadiusSigma) << i;
      EXPECT_LE(centreError, 3 * f.PupilCentreSigma) << i;
      // The validation moves the observation by it, in grid px.
      EXPECT_NEAR(observations[i].PupilRadiusSigma, f.PupilRadiusSigma * observations[i].Pupil.PupilRadius / f.PupilR,
                  1e-9);
    }
    TRonchiValidationResult validation;
    ASSERT_TRUE(ValidateFit(observations, c.Options, result, TRonchiValidationSettings{}, validation));
    // For the table: the totals had the matched circles kept the detected circles' doubt.
    TRonchiObservations asDetected = observations;
    const TRonchiObservations given0 = RimCaseObservations(c, given);
    for (size_t i = 0; i < asDetected.size(); ++i) {
      asDetected[i].PupilCentreSigma = given0[i].PupilCentreSigma;
      asDetected[i].PupilRadiusSigma = given0[i].PupilRadiusSigma;
    }
    TRonchiValidationResult detectedValidation;
    ASSERT_TRUE(ValidateFit(asDetected, c.Options, result, TRonchiValidationSettings{}, detectedValidation));
    for (size_t j = 0; j < result.Modes.size(); ++j) {
      const TRonchiMode& m = result.Modes[j];
      const bool moved = m.N == 3 || (m.N == 4 && m.M == 0) || (m.N == 2 && m.M != 0);
      if (!moved || !(validation.Total[j] > 0)) continue;
      const double actual = m.Coefficient - ModeCoefficient(c.Truth, m.N, m.M);
      std::printf("%-40s %5s %8s %8s %8s %8s | Z%d%+d %+9.2f %9.2f (%.2f with the detected circles' sigma)\n",
                  c.Name.c_str(), "", "", "", "", "", m.N, m.M, actual, validation.Total[j],
                  detectedValidation.Total[j]);
      EXPECT_LE(std::fabs(actual), validation.Total[j]) << "Z" << m.N << "," << m.M;
    }
    if (c.AtCentre) {
      ApplyValidationToConic(validation.Total, result);
      std::printf("%-40s conic %.4f (true %.4f) +- %.4f\n", c.Name.c_str(), result.Conic.Measured, c.TrueConic,
                  result.Conic.Sigma);
      EXPECT_LE(std::fabs(result.Conic.Measured - c.TrueConic), result.Conic.Sigma);
    }
    std::printf("%-40s validation %s (with the detected circles' sigma %s)\n", c.Name.c_str(),
                validation.Passed ? "passed" : "not passed", detectedValidation.Passed ? "passed" : "not passed");
  }
}
