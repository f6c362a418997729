#include "fit/RonchiFit.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <cstring>
#include <unistd.h>

#include "fit/RonchiFitInternal.h"
#include "fit/RonchiZernike.h"
#include "support/fit/RonchiModelFixture.h"
#include "support/fit/RonchiSimFixture.h"
#include "support/TextFiles.h"


namespace {

// The default modes and a typical aberrated mirror, nm.
const TDoubleVector kTruth5 = {30, -55, 22.5, -15, 75};

struct TImageSpec {
  double LineNormal, Distance;
};

// Observations rendered by the fit's own model at Truth, with the photometry
// a little away from the start values.
TRonchiObservations ModelSet(const TRonchiFitOptions& options, const std::vector<TImageSpec>& images,
                             const TDoubleVector& modes, double noise = 0, int size = 121) {
  TRonchiObservations obs;
  for (size_t i = 0; i < images.size(); ++i)
    obs.push_back(MakeGridObservation(std::string(1, char('A' + i)) + " model.png", 10, images[i].LineNormal,
                                      images[i].Distance, size));
  TParams truth = StartParameters(obs, options, modes);
  const int n = int(options.ModeN.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t b = size_t(ImageBase(n, int(i)));
    truth[b + kShift] = 0.013 * double(i + 1);
    truth[b + kOffset] = 0.02;
    truth[b + kGain] = 0.95;
    truth[b + kGainX] = 0.03;
    truth[b + kBlur] = 0.1;
    truth[b + kDuty] = 0.48;
  }
  RenderObservations(obs, options, truth, noise, 17);
  return obs;
}

TRonchiFitOptions QuickOptions() {
  TRonchiFitOptions o = DefaultFitOptions();
  o.MaxIterations = 30;
  o.Restarts = 1;
  o.MapSize = 64;
  return o;
}

}  // namespace

TEST(RonchiFit, InputChecks) {
  TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations one = ModelSet(options, {{0, -2.5}}, kTruth5, 0, 21);
  struct TCase {
    const char* Name;
    int Images;
    TIntArray N, M;
    double Aperture, Distance, Density;
    const char* Message;
  };
  const TCase cases[] = {
      {"no image", 0, {2}, {2}, 200, -2.5, 10, "The Ronchi fit needs 1 to 8 images."},
      {"nine images", 9, {2}, {2}, 200, -2.5, 10, "The Ronchi fit needs 1 to 8 images."},
      {"mode lists", 1, {2, 2}, {2}, 200, -2.5, 10, "Invalid mode list."},
      {"aperture", 1, {2}, {2}, 0, -2.5, 10, "Aperture must be greater than zero."},
      {"density", 1, {2}, {2}, 200, -2.5, 0, "Grating density must be greater than zero."},
      {"distance zero", 1, {2}, {2}, 200, 0, 10,
       "The grating distance from focus of A model.png must not be zero."},
      {"defocus", 1, {2}, {0}, 200, -2.5, 10,
       "Mode Z(2,0) cannot be fitted (piston, tilt and defocus are not measured by Ronchi)."},
      {"tilt", 1, {1}, {1}, 200, -2.5, 10,
       "Mode Z(1,1) cannot be fitted (piston, tilt and defocus are not measured by Ronchi)."},
      {"order 13", 1, {13}, {1}, 200, -2.5, 10,
       "Mode Z(13,1) cannot be fitted (piston, tilt and defocus are not measured by Ronchi)."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiObservations obs(size_t(c.Images), one[0]);
    for (auto& o : obs) {
      o.Grating.Distance = c.Distance;
      o.Grating.Density = c.Density;
    }
    TRonchiFitOptions o = options;
    o.ModeN = c.N;
    o.ModeM = c.M;
    o.Instrument.Aperture = c.Aperture;
    TRonchiFitResult result;
    result.BestCost = 5;
    std::string error;
    EXPECT_FALSE(FitRonchi(obs, o, result, error));
    EXPECT_EQ(error, c.Message);
    EXPECT_EQ(result, TRonchiFitResult{});
  }
  {
    SCOPED_TRACE("cancelled before the start");
    TRonchiProgress progress;
    progress.RequestCancel();
    options.Progress = &progress;
    TRonchiFitResult result;
    std::string error;
    EXPECT_FALSE(FitRonchi(one, options, result, error));
    EXPECT_EQ(error, "Stopped by the user.");
  }
}

TEST(RonchiFit, ModeDropRule) {
  // Sigma limit 15: sigma 50 is dropped (with an estimate, 50 <= 60), 70
  // without; 12 stays; a large variance inflation only counts above 60 nm or
  // when the inversion failed.
  struct TCase {
    const char* Name;
    TDoubleVector Sigma, Inflation;
    std::vector<bool> Measured;
    bool Ok;
    int Drop;
  };
  const TCase cases[] = {
      {"12 stays", {12, 3}, {10, 10}, {true, true}, true, -1},
      {"50 dropped", {12, 50}, {10, 10}, {true, true}, true, 1},
      {"largest sigma first", {70, 50}, {10, 10}, {true, true}, true, 0},
      {"inflated beyond 4 limits wins", {50, 61}, {10, 500}, {true, true}, true, 1},
      {"inflation alone does not", {50, 20}, {10, 500}, {true, true}, true, 0},
      {"not measured are skipped", {90, 20}, {10, 10}, {false, true}, true, 1},
      {"failed inversion: first free", {0, 0}, {DBL_MAX, DBL_MAX}, {true, true}, false, 0},
      {"ties go to the first", {30, 30}, {10, 10}, {true, true}, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TParameterStatistics s;
    s.Sigma = c.Sigma;
    s.VarianceInflation = c.Inflation;
    s.Ok = c.Ok;
    EXPECT_EQ(SelectModeToDrop(c.Measured, s, 15), c.Drop);
  }
}

TEST(RonchiFit, ProfileResidualRemovesABarProfileError) {
  // Residual = E * g(frac(phase)) for a bin-wise constant g: fully removed.
  std::vector<double> phase, envelope, residual;
  for (int i = 0; i < 4000; ++i) {
    phase.push_back(-3 + i * 0.00173);
    envelope.push_back(0.8 + 0.0001 * i);
    const int bin = int((phase.back() - std::floor(phase.back())) * 64);
    residual.push_back(envelope.back() * 0.01 * std::sin(bin * 0.3));
  }
  TDoubleVector pixel;
  EXPECT_LT(ProfileResidual(phase, envelope, residual, pixel), 1e-15);
  // Noise is not: its RMS stays.
  std::mt19937 generator(3);
  std::normal_distribution<double> noise(0, 0.02);
  for (double& r : residual) r = noise(generator);
  const double rms = ProfileResidual(phase, envelope, residual, pixel);
  EXPECT_NEAR(rms, 0.02, 0.002);
  EXPECT_EQ(pixel.size(), residual.size());
}

TEST(RonchiFit, ImageNoiseEstimatesPixelNoise) {
  // A linear phase across columns (lines along the rows), profile residual = white noise.
  const int size = 61;
  TRonchiObservation o = MakeGridObservation("n", 10, 0, -2, size);
  std::vector<double> phase, residual, model;
  std::mt19937 generator(5);
  std::normal_distribution<double> noise(0, 0.03);
  for (int row = 0; row < size; ++row)
    for (int col = 0; col < size; ++col)
      if (o.Mask[row][col]) {
        phase.push_back(0.2 * col + 0.01 * row);
        residual.push_back(noise(generator));
        model.push_back(0.5 + 0.3 * std::cos(phase.back()));
      }
  TRonchiImageFit fit;
  fit.ProfileResidual = 0.04;
  ImageNoise(o.Mask, phase, residual, model, fit);
  EXPECT_NEAR(fit.Noise, 0.03, 0.003);
  EXPECT_EQ(fit.NoiseStep, 2);  // white noise: steps 1, 2 and 4 agree
  EXPECT_NEAR(fit.PhaseRange, 0.2 * 56 + 0.01 * 56, 0.5);
  EXPECT_GT(fit.ModelSpread, 0.1);
  EXPECT_NEAR(fit.ModelError, std::sqrt(0.04 * 0.04 - fit.Noise * fit.Noise) / fit.ModelSpread, 1e-12);
  // Too few pixels: nothing but range and spread.
  TRonchiObservation small = MakeGridObservation("s", 10, 0, -2, 9);
  std::vector<double> p2, r2, m2;
  for (int row = 0; row < 9; ++row)
    for (int col = 0; col < 9; ++col)
      if (small.Mask[row][col]) p2.push_back(0.2 * col), r2.push_back(noise(generator)), m2.push_back(0.5);
  TRonchiImageFit few;
  ImageNoise(small.Mask, p2, r2, m2, few);
  EXPECT_EQ(few.Noise, 0);
  EXPECT_EQ(few.NoiseStep, 0);
  EXPECT_GT(few.PhaseRange, 0);
}

TEST(RonchiFit, RecoversTheModesOfAModelRenderedSet) {
  TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations obs =
      ModelSet(options, {{0, -2.5}, {0, 2.5}, {90, -2.0}, {90, 3.0}}, kTruth5);
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  ASSERT_EQ(result.Modes.size(), 5u);
  for (size_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(ZernikeModeName(result.Modes[j].N, result.Modes[j].M));
    EXPECT_TRUE(result.ModeMeasured[j]);
    EXPECT_NEAR(result.Modes[j].Coefficient, kTruth5[j], 1e-6);
    EXPECT_LT(result.Sigma[j], 1e-6);
  }
  EXPECT_LT(result.ResidualRms, 1e-9);
  EXPECT_EQ(result.Warnings, "");
  ASSERT_EQ(result.Images.size(), 4u);
  EXPECT_EQ(result.Starts, 2);  // one pass, start 0 and one restart
  EXPECT_GT(result.Iterations, 0);
  EXPECT_NEAR(result.GratingOffset, 0, 1e-9);
  EXPECT_NEAR(result.GratingRotation, 0, 1e-9);
  for (size_t i = 0; i < 4; ++i) {
    const TRonchiImageFit& fit = result.Images[i];
    SCOPED_TRACE(fit.Name);
    EXPECT_EQ(fit.Name, obs[i].Name);
    EXPECT_NEAR(fit.Z, obs[i].Grating.Distance, 1e-9);
    EXPECT_NEAR(fit.LineNormal, obs[i].Grating.LineNormal, 1e-9);
    EXPECT_NEAR(fit.Shift, 0.013 * double(i + 1), 1e-9);
    EXPECT_NEAR(fit.LineBlur, 0.1, 1e-9);
    EXPECT_NEAR(fit.Duty, 0.48, 1e-9);
    EXPECT_NEAR(fit.Gain, 0.95, 1e-9);
    EXPECT_NEAR(fit.GainX, 0.03, 1e-9);
    EXPECT_NEAR(fit.Offset, 0.02, 1e-9);
    EXPECT_GT(fit.Correlation, 0.999999);
    EXPECT_LT(fit.ProfileResidual, 1e-9);
    EXPECT_GT(fit.PhaseRange, 3);
    EXPECT_GT(fit.ModelSpread, 0.2);
    // Model and residual images: measured + residual inside the pupil, 0 outside.
    ASSERT_EQ(Height(fit.ModelImage), 121);
    for (int row = 0; row < 121; row += 7)
      for (int col = 0; col < 121; col += 5) {
        if (obs[i].Mask[row][col]) {
          EXPECT_NEAR(fit.ModelImage[row][col], obs[i].Image[row][col], 1e-9);
        } else {
          EXPECT_EQ(fit.ModelImage[row][col], 0);
          EXPECT_EQ(fit.ResidualImage[row][col], 0);
        }
      }
    EXPECT_TRUE(fit.PhaseMap.Empty());  // only with KeepMaps
  }
  // The wavefront of the fitted modes on the map grid.
  EXPECT_EQ(Height(result.MapResult.Wavefront), 64);
  EXPECT_GT(result.MapResult.CorrectedRms, 10);
}


namespace {

// Astigmatism, coma, spherical aberration and trefoil between 20 and 300 nm.
const TRonchiModes kSimModes = {{2, -2, 80}, {2, 2, -150}, {3, -1, 60}, {3, 1, -40},
                                {4, 0, 120}, {3, 3, 35},   {3, -3, -25}};

// The same with one term at 300 nm.
const TRonchiModes kStrongSpherical = {{2, -2, 80}, {2, 2, -150}, {3, -1, 60}, {3, 1, -40},
                                       {4, 0, 300}, {3, 3, 35},   {3, -3, -25}};
const TRonchiModes kStrongAstigmatism = {{2, -2, 80}, {2, 2, -300}, {3, -1, 60}, {3, 1, -40},
                                         {4, 0, 120}, {3, 3, 35},   {3, -3, -25}};

// Images alternately before and behind focus, the grating turned by 90 deg
// between neighbours and by a further 30 deg per pair.
std::vector<TSimImageSpec> AlternatingSet(int count) {
  std::vector<TSimImageSpec> specs;
  for (int i = 0; i < count; ++i)
    specs.push_back({double((i % 2) * 90 + 7 + 30 * (i / 2)), (i % 2 ? 2.5 : -2.5) + 0.3 * (i / 2), 0.01 * i});
  return specs;
}

struct TRecoveryCase {
  const char* Name;
  int Images;
  double Noise;  // read noise, fraction of full scale (with shot noise)
  TSimMapping Mapping = TSimMapping::Measured;
  const TRonchiModes* Modes = &kSimModes;
  double IlluminationR2 = 0;  // envelope term of the simulator; -1.478 makes the rim 15 % of the centre
};

void PrintTo(const TRecoveryCase& c, std::ostream* os) { *os << c.Name; }

class RonchiFitRecoverySlowEnv : public testing::TestWithParam<TRecoveryCase> {};

}  // namespace

// The simulator renders camera pictures with the same ray model; they are
// measured and mapped into the fit's pupil grid as the image set does it (one
// case maps them with the simulator's own circle and levels instead, which
// separates the error of the pupil measurement from that of the fit).
TEST_P(RonchiFitRecoverySlowEnv, MeasuredCoefficientsMatchTheTruth) {
  const TRecoveryCase& c = GetParam();
  const TRonchiModes& modes = *c.Modes;
  TRonchiSimScene scene = MakeSimScene(modes, AlternatingSet(c.Images), c.Noise);
  if (c.IlluminationR2 != 0) {
    // A vignetted rim: the centre at 1 - R2 / 2, the rim at 1 + R2 / 2 of
    // the signal; the rim is still found where the disc meets the background.
    scene.Photometry.IlluminationR2 = c.IlluminationR2;
    scene.Photometry.Signal = 0.5;
    for (int i = 0; i < int(scene.Images.size()); ++i) {
      const TRonchiSimImage sim = SimulateRonchigram(scene, i);
      TRonchiFrame frame;
      std::string message;
      ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
      EXPECT_NEAR(frame.Radius, sim.Truth.Radius, 0.005 * sim.Truth.Radius);
      EXPECT_LT(std::hypot(frame.CentreX - sim.Truth.CentreX, frame.CentreY - sim.Truth.CentreY), 1.0);
    }
  }
  const TRonchiObservations obs = SimulatedObservations(scene, c.Mapping);
  const TRonchiFitOptions options = SimFitOptions(scene);
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  EXPECT_EQ(result.Warnings, "");
  std::string line = c.Name;
  for (size_t j = 0; j < modes.size(); ++j) {
    const TRonchiMode& truth = modes[j];
    SCOPED_TRACE(ZernikeModeName(truth.N, truth.M));
    ASSERT_TRUE(result.ModeMeasured[j]);
    const double error = result.Modes[j].Coefficient - truth.Coefficient;
    RecordProperty(StrFormat("error_%d_%d", truth.N, truth.M), StrFormat("%.4f", error));
    RecordProperty(StrFormat("sigma_%d_%d", truth.N, truth.M), StrFormat("%.4f", result.Sigma[j]));
    line += StrFormat(" Z(%d,%d) %+.3f (sigma %.3f)", truth.N, truth.M, error, result.Sigma[j]);
    if (c.Noise == 0) {
      EXPECT_LT(std::abs(error), 2.0);
    } else {
      EXPECT_GT(result.Sigma[j], 0);
      EXPECT_LT(std::abs(error), 3 * result.Sigma[j]);
    }
  }
  std::printf("%s\n", line.c_str());
  for (const TRonchiImageFit& fit : result.Images) {
    SCOPED_TRACE(fit.Name);
    EXPECT_NEAR(fit.LineBlur, 0.08, c.Noise == 0 ? 0.005 : 0.02);
    if (c.Noise > 0) {
      EXPECT_GT(fit.Noise, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, RonchiFitRecoverySlowEnv,
                         testing::Values(TRecoveryCase{"two_images", 2, 0}, TRecoveryCase{"four_images", 4, 0},
                                         TRecoveryCase{"eight_images", 8, 0},
                                         TRecoveryCase{"four_images_true_pupil", 4, 0, TSimMapping::Truth},
                                         TRecoveryCase{"two_images_300nm_spherical", 2, 0, TSimMapping::Measured,
                                                       &kStrongSpherical},
                                         TRecoveryCase{"two_images_300nm_spherical_true_pupil", 2, 0,
                                                       TSimMapping::Truth, &kStrongSpherical},
                                         TRecoveryCase{"four_images_300nm_astigmatism", 4, 0, TSimMapping::Measured,
                                                       &kStrongAstigmatism},
                                         TRecoveryCase{"two_images_noisy", 2, 0.01},
                                         TRecoveryCase{"four_images_noisy", 4, 0.01},
                                         TRecoveryCase{"eight_images_noisy", 8, 0.02},
                                         TRecoveryCase{"four_images_noisy_rim_at_15_percent", 4, 0.01,
                                                       TSimMapping::Measured, &kSimModes, -1.478}),
                         [](const testing::TestParamInfo<TRecoveryCase>& info) { return info.param.Name; });

TEST(RonchiFit, OneLineDirectionOnBothSidesCannotMeasureTheAstigmatismAlongTheLines) {
  // Lines at 20 deg: the component of 0 deg is the one along the lines.
  TRonchiModes modes = kSimModes;
  modes[1].Coefficient = 0;
  const TRonchiSimScene scene = MakeSimScene(modes, {{20, -2.5, 0}, {20, 2.5, 0.02}});
  const TRonchiObservations obs = SimulatedObservations(scene);
  TRonchiFitOptions options = SimFitOptions(scene);
  options.MaxIterations = 40;
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  EXPECT_TRUE(result.Layout.Astigmatism0Unmeasurable);
  EXPECT_TRUE(result.ModeUnmeasurable[1]);
  EXPECT_FALSE(result.ModeMeasured[1]);
  EXPECT_EQ(result.Modes[1].Coefficient, 0.0);  // fixed, never perturbed by the restarts
  EXPECT_EQ(result.Sigma[1], 0.0);
  EXPECT_NE(result.Warnings.find("Astigmatism 0 deg is not measurable with this image set (set to 0)."),
            std::string::npos)
      << result.Warnings;
  EXPECT_NE(result.Warnings.find(StrFormat(
                "The lines are %.1f deg from the image axis: the measured Astigmatism 45 deg contains up to %.0f %% of "
                "the unmeasurable Astigmatism 0 deg.",
                result.Layout.LineAngle, 100 * result.Layout.LeakShare)),
            std::string::npos)
      << result.Warnings;
  EXPECT_EQ(result.Warnings.find("Only one grating orientation"), std::string::npos);

  // Without fixing it, the set says so in a different warning.
  options.ZeroUnmeasurable = false;
  options.Restarts = 0;
  options.SigmaLimit = 1e9;  // keep every mode
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  EXPECT_FALSE(result.ModeUnmeasurable[1]);
  EXPECT_NE(result.Warnings.find("Only one grating orientation: the astigmatism along the lines is not measurable."),
            std::string::npos)
      << result.Warnings;
}

// Each grating direction on one side of focus only: a common scale error of
// the entered z cannot go into the common offset, so the fit moves every z
// against its prior and puts the rest into the astigmatism. That must be
// said, naming every image; correct entries must not warn.
TEST(RonchiFitZEntrySlowEnv, FittedZFarFromTheEntryIsWarnedForEveryImage) {
  const TRonchiModes modes = {{2, -2, 30}, {2, 2, -55}, {3, -1, 22.5}, {3, 1, -15}, {4, 0, 75}};
  const TRonchiSimScene scene =
      MakeSimScene(modes, {{0, -2, 0}, {0, -4, 0.01}, {90, 2, 0.02}, {90, 4, 0.03}}, 0.005);
  const TRonchiObservations correct = SimulatedObservations(scene);
  TRonchiObservations tooLarge = correct;
  for (TRonchiObservation& o : tooLarge) o.Grating.Distance *= 1.3;
  const TRonchiFitOptions options = SimFitOptions(scene);
  const std::string sentence = "The fitted grating distance z lies far from the entered one for ";
  TRonchiFitResult result;
  std::string error;

  ASSERT_TRUE(FitRonchi(tooLarge, options, result, error)) << error;
  EXPECT_TRUE(result.ZLimits);
  ASSERT_NE(result.Warnings.find(sentence), std::string::npos) << result.Warnings;
  for (size_t i = 0; i < tooLarge.size(); ++i) {
    SCOPED_TRACE(tooLarge[i].Name);
    EXPECT_GT(std::abs(result.Images[i].Z - tooLarge[i].Grating.Distance), 5 * options.ZTolerance);
    EXPECT_NE(result.Warnings.find(StrFormat("%s (entered %.3f mm, fitted %.3f mm)", tooLarge[i].Name.c_str(),
                                             tooLarge[i].Grating.Distance, result.Images[i].Z)),
              std::string::npos)
        << result.Warnings;
  }

  ASSERT_TRUE(FitRonchi(correct, options, result, error)) << error;
  EXPECT_FALSE(result.ZLimits);
  EXPECT_EQ(result.Warnings.find(sentence), std::string::npos) << result.Warnings;
  for (size_t j = 0; j < modes.size(); ++j) EXPECT_NEAR(result.Modes[j].Coefficient, modes[j].Coefficient, 3);

  // A zero point of the z scale that is off for all images alike is what the common correction is for.
  TRonchiObservations shifted = correct;
  for (TRonchiObservation& o : shifted) o.Grating.Distance += 0.25;
  ASSERT_TRUE(FitRonchi(shifted, options, result, error)) << error;
  EXPECT_NEAR(result.GratingOffset, -0.25, 0.02);
  EXPECT_FALSE(result.ZLimits) << result.Warnings;
}

// Lines at 20 and 110 deg on both sides of focus, all at the same distance:
// only the astigmatism component tied to the lines is determined, the rest
// is limited by the angle tolerance. The fit drops the 45 deg mode; the
// 0 deg mode then takes up the determined component. Its uncertainty must
// cover what the drop did to it, and the set must not pass for NORMAL.
TEST(RonchiFitDropSlowEnv, ModeDependingOnADroppedModeCarriesTheChangeInItsUncertainty) {
  const TRonchiModes modes = {{2, -2, -100}, {2, 2, 0}, {3, -1, 0}, {3, 1, 0}, {4, 0, 0}};
  const TRonchiSimScene scene =
      MakeSimScene(modes, {{20, -2.5, 0}, {20, 2.5, 0.01}, {110, -2.5, 0.02}, {110, 2.5, 0.03}}, 0.005);
  const TRonchiObservations obs = SimulatedObservations(scene, TSimMapping::Measured);
  TRonchiFitOptions options = SimFitOptions(scene);
  options.AngleTolerance = 0.5;
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  // The 0 deg mode takes up the determined component of the dropped 45 deg one.
  ASSERT_TRUE(result.ModePoor[0]) << result.Warnings;
  EXPECT_LT(result.Modes[1].Coefficient, -50);
  for (size_t j = 0; j < modes.size(); ++j) {
    if (!result.ModeMeasured[j]) continue;
    SCOPED_TRACE(ZernikeModeName(modes[j].N, modes[j].M));
    EXPECT_LE(std::abs(result.Modes[j].Coefficient - modes[j].Coefficient), 3 * TotalSigma(result, int(j)));
    EXPECT_GE(result.DropSigma[j], 0);
  }
  EXPECT_TRUE(DependsOnDroppedModes(result, 1));
  EXPECT_GT(TotalSigma(result, 1), options.SigmaLimit);
  EXPECT_TRUE(result.DropLimits);  // the reliability cannot exceed LIMITED
  EXPECT_NE(result.Warnings.find("Astigmatism 0 deg depends on the dropped Astigmatism 45 deg: fixing that at 0 moved "
                                 "it by "),
            std::string::npos)
      << result.Warnings;
  for (size_t j = 2; j < modes.size(); ++j) EXPECT_FALSE(DependsOnDroppedModes(result, int(j)));
}

TEST(RonchiFit, RestartCountsAndMaps) {
  const TRonchiFitOptions base = QuickOptions();
  const TRonchiObservations obs = ModelSet(base, {{0, -2.5}, {90, 2.5}}, kTruth5, 0.002, 61);
  for (int restarts : {0, -3, 2}) {
    SCOPED_TRACE(restarts);
    TRonchiFitOptions options = base;
    options.Restarts = restarts;
    options.KeepMaps = restarts == 2;
    TRonchiFitResult result;
    std::string error;
    ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
    // Passes x starts per pass: every mode stays, so a single pass.
    EXPECT_EQ(result.Starts, std::max(restarts, 0) + 1);
    EXPECT_EQ(result.Images[0].PhaseMap.Empty(), !options.KeepMaps);
    EXPECT_EQ(result.Images[1].ProfileResidualMap.Empty(), !options.KeepMaps);
    for (size_t j = 0; j < kTruth5.size(); ++j) EXPECT_NEAR(result.Modes[j].Coefficient, kTruth5[j], 2);
  }
}

TEST(RonchiFit, PoorImagesAreReported) {
  TRonchiFitOptions options = QuickOptions();
  options.Restarts = 0;
  TRonchiObservations obs = ModelSet(options, {{0, -2.5}, {90, 2.5}}, kTruth5, 0, 41);
  std::mt19937 generator(9);
  std::uniform_real_distribution<double> u(0, 1);
  for (double& v : obs[1].Image.Data) v = u(generator);  // no lines at all
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  EXPECT_NE(result.Warnings.find(StrFormat("B model.png: poor agreement of model and image (correlation %.2f).",
                                           result.Images[1].Correlation)),
            std::string::npos)
      << result.Warnings;
}

TEST(RonchiFitSet, SideMessages) {
  const TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations model = ModelSet(options, {{0, -2.5}}, kTruth5, 0, 21);
  TRonchiFitResult result;
  double ratio = 5;
  std::string error;
  TRonchiObservations one = model;
  EXPECT_FALSE(FitRonchiSet(one, {true}, options, result, ratio, error));
  EXPECT_EQ(error, "A single Ronchigram cannot decide its side of focus - enter it.");
  EXPECT_EQ(ratio, 0);
  TRonchiObservations seven(7, model[0]);
  EXPECT_FALSE(FitRonchiSet(seven, {false, true, true, true, true, true, true}, options, result, ratio, error));
  EXPECT_EQ(error,
            "The side of focus is unknown for 6 images - at most 5 can be decided automatically (32 combinations); "
            "enter the side of the others.");
  // Every combination fails: the last failure's message.
  TRonchiObservations bad(2, model[0]);
  for (auto& o : bad) o.Grating.Density = -1;
  EXPECT_FALSE(FitRonchiSet(bad, {false, true}, options, result, ratio, error));
  EXPECT_EQ(error, "Grating density must be greater than zero.");
}

TEST(RonchiFitSidesSlowEnv, DecidesUnknownSides) {
  struct TCase {
    const char* Name;
    std::vector<TSimImageSpec> Images;
    std::vector<bool> Unknown;
  };
  const TCase cases[] = {
      {"two images, both unknown", {{7, -2.5, 0}, {97, 2.5, 0.01}}, {true, true}},
      {"four images, three unknown", AlternatingSet(4), {false, true, true, true}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRonchiSimScene scene = MakeSimScene(kSimModes, c.Images);
    TRonchiObservations obs = SimulatedObservations(scene, TSimMapping::Measured);
    // Unknown sides enter as before focus; the first of an all-unknown set keeps its sign.
    for (size_t i = 0; i < obs.size(); ++i)
      if (c.Unknown[i] && !(i == 0 && c.Unknown[0] && c.Unknown[1])) obs[i].Grating.Distance = -std::abs(obs[i].Grating.Distance);
    TRonchiFitOptions options = SimFitOptions(scene);
    options.MaxIterations = 40;
    options.Restarts = 1;
    TRonchiProgress progress;
    options.Progress = &progress;
    TRonchiFitResult result;
    double ratio = 0;
    std::string error;
    ASSERT_TRUE(FitRonchiSet(obs, c.Unknown, options, result, ratio, error)) << error;
    EXPECT_EQ(error, "");
    for (size_t i = 0; i < obs.size(); ++i) EXPECT_EQ(obs[i].Grating.Distance, scene.Images[i].Distance) << i;
    EXPECT_GT(ratio, 0);
    EXPECT_LT(ratio, 0.5);
    for (size_t j = 0; j < kSimModes.size(); ++j) EXPECT_NEAR(result.Modes[j].Coefficient, kSimModes[j].Coefficient, 2);
    const bool allUnknown = c.Unknown[0];
    EXPECT_EQ(result.Warnings.find("Side of focus of no image known") != std::string::npos, allUnknown)
        << result.Warnings;
    const TRonchiProgress::TSnapshot s = progress.Read();
    EXPECT_EQ(s.Caption, StrFormat("Fit of %d Ronchigram(s)", int(obs.size())));
    EXPECT_EQ(s.Position, s.Total);
  }
}

TEST(RonchiFitSet, KnownSidesRunOneFit) {
  const TRonchiFitOptions base = QuickOptions();
  TRonchiObservations obs = ModelSet(base, {{0, -2.5}, {90, 2.5}}, kTruth5, 0, 61);
  TRonchiFitOptions options = base;
  TRonchiProgress progress;
  options.Progress = &progress;
  TRonchiFitResult viaSet, direct;
  double ratio = 1;
  std::string error;
  ASSERT_TRUE(FitRonchiSet(obs, {false, false}, options, viaSet, ratio, error)) << error;
  EXPECT_EQ(ratio, 0);
  const TRonchiProgress::TSnapshot s = progress.Read();
  EXPECT_EQ(s.Caption, "Fit of 2 Ronchigram(s)");
  EXPECT_EQ(s.Total, FitWorkEstimate(2, options));
  EXPECT_EQ(s.Position, s.Total);
  ASSERT_TRUE(FitRonchi(obs, base, direct, error));
  EXPECT_EQ(viaSet.Modes, direct.Modes);
}

TEST(RonchiFit, CancellationFromAnotherThreadStopsTheFit) {
  const TRonchiSimScene scene = MakeSimScene(kSimModes, AlternatingSet(4));
  const TRonchiObservations obs = SimulatedObservations(scene);
  TRonchiFitOptions options = SimFitOptions(scene);
  options.MaxIterations = 1000000;  // far longer than the test waits
  options.Restarts = 2;
  TRonchiProgress progress;
  options.Progress = &progress;
  TRonchiFitResult result;
  std::string error;
  bool ok = true;
  {
    TRonchiThread fit([&] { ok = FitRonchi(obs, options, result, error); });
    // Stop once the fit has made progress (it is then inside its iterations).
    while (progress.Read().Position < 20 * 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress.RequestCancel();
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Stopped by the user.");
  EXPECT_EQ(result, TRonchiFitResult{});
}

namespace {

// FNV-1a over the bytes of the numbers of a result.
std::uint64_t ResultHash(const TRonchiFitResult& r) {
  std::uint64_t h = 14695981039346656037ull;
  auto fold = [&h](double v) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  };
  for (const TRonchiMode& m : r.Modes) fold(m.Coefficient);
  for (double s : r.Sigma) fold(s);
  fold(r.BestCost);
  fold(r.ResidualRms);
  fold(r.MaxCorrelation);
  fold(r.Iterations);
  for (const TRonchiImageFit& f : r.Images) {
    for (double v : {f.Z, f.Shift, f.LineNormal, f.Offset, f.Gain, f.LineBlur, f.Duty, f.Noise, f.ProfileResidual})
      fold(v);
    for (double v : f.ModelImage.Data) fold(v);
  }
  for (double v : r.MapResult.Wavefront.Data) fold(v);
  return h;
}

}  // namespace

// Run in a child process with a chosen RONCHI_THREADS (the budget is read
// once per process); prints the hash of a complete fit. Not run by ctest on
// its own (suites ending in Env are registered only where an environment is
// given).
TEST(RonchiFitThreadsEnv, PrintResultHash) {
  TRonchiFitOptions options = QuickOptions();
  options.Restarts = 3;
  const TRonchiObservations obs =
      ModelSet(options, {{0, -2.5}, {0, 2.5}, {90, -2.0}, {90, 3.0}}, kTruth5, 0.01, 61);
  TRonchiFitResult result;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, result, error)) << error;
  std::printf("RESULT-HASH %016llx threads %d\n", (unsigned long long)ResultHash(result), ThreadLimit());
}

TEST(RonchiFitThreadsSlowEnv, ResultsAreBitIdenticalForEveryThreadCount) {
  const std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  std::vector<std::string> hashes;
  for (int threads : {1, 2, 3, 8, 15}) {
    SCOPED_TRACE(threads);
    const std::string command = StrFormat("RONCHI_THREADS=%d '%s' --gtest_filter=RonchiFitThreadsEnv.PrintResultHash 2>&1",
                                          threads, self.c_str());
    std::string output;
    ASSERT_EQ(RunCapture(command, output), 0) << output;
    const size_t at = output.find("RESULT-HASH ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_NE(output.find(StrFormat("threads %d", threads), at), std::string::npos) << output;
    hashes.push_back(output.substr(at + 12, 16));
  }
  for (size_t i = 1; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hashes[0]) << "run " << i;
}

// A four-vane spider over a 35 % obstruction: the vanes' shadows, entered
// with the instrument, are left out of the fit's pixels, so the set gives
// the modes of the same set without vanes (a real 30 nm astigmatism at
// 45 deg included) and no structure warning.
TEST(RonchiFitSpiderSlowEnv, VanesLeftOutOfTheFitGiveTheModesWithoutVanes) {
  TRonchiModes modes = kSimModes;
  for (TRonchiMode& m : modes)
    if (m.N == 2 && m.M == -2) m.Coefficient = 30;
  auto fit = [&](int vanes) {
    TRonchiSimScene scene = MakeSimScene(modes, AlternatingSet(4), 0.01);
    scene.Instrument.Obstruction = 0.35;
    scene.Instrument.SpiderVanes = vanes;
    scene.Instrument.SpiderWidth = 10;  // mm on a 200 mm aperture
    scene.Instrument.SpiderAngle = 12;
    const TRonchiObservations obs = SimulatedObservations(scene, TSimMapping::Measured);
    TRonchiFitResult result;
    std::string error;
    EXPECT_TRUE(FitRonchi(obs, SimFitOptions(scene), result, error)) << error;
    return result;
  };
  const TRonchiFitResult plain = fit(0), spider = fit(4);
  EXPECT_EQ(spider.Warnings, "");
  ASSERT_EQ(plain.Modes.size(), spider.Modes.size());
  for (size_t j = 0; j < modes.size(); ++j) {
    SCOPED_TRACE(ZernikeModeName(modes[j].N, modes[j].M));
    EXPECT_TRUE(spider.ModeMeasured[j]);
    const double sigma = std::hypot(plain.Sigma[j], spider.Sigma[j]);
    EXPECT_LT(std::abs(spider.Modes[j].Coefficient - plain.Modes[j].Coefficient), 3 * sigma);
    EXPECT_LT(std::abs(spider.Modes[j].Coefficient - modes[j].Coefficient), 3 * spider.Sigma[j] + 1.0);
  }
}
