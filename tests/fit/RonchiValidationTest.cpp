/*
 * Tests the validation that follows a fit: it re-fits the images under changed starts, geometry
 * and image subsets, and turns the spread of the results into checks and a verdict. The job list,
 * the geometry check and the small helpers are tested on hand-made inputs without running a fit.
 * The tests of the verdict, of stopping and of the thread budget first call FitRonchi on a tiny
 * set drawn by the fit's own model, then pass the same observations and the result to ValidateFit.
 * The last tests go the whole way from simulated photographs through measurement, fit and
 * validation. Expected texts, limits and job counts are spelled out here, so a changed default or
 * wording shows up as a failure.
 */
#include "fit/RonchiValidation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>

#include "fit/RonchiCentre.h"
#include "fit/RonchiFitInternal.h"
#include "fit/RonchiZernike.h"
#include "support/fit/RonchiModelFixture.h"
#include "support/fit/RonchiSimFixture.h"

namespace {

// True coefficients in nm, in the order of the default modes (2,-2), (2,2), (3,-1), (3,1), (4,0).
// The order must match ModeN and ModeM, because the values are passed on by position.
const TDoubleVector kTruth5 = {30, -55, 22.5, -15, 75};

// Keeps a single fit cheap, because a validation multiplies its cost: two images already lead to
// 15 re-fits.
TRonchiFitOptions QuickOptions() {
  TRonchiFitOptions o = DefaultFitOptions();
  o.MaxIterations = 30;
  o.Restarts = 1;
  o.MapSize = 32;
  return o;
}

// A small set rendered by the fit's own model (Size x Size grid): quick fits.
TRonchiObservations TinyModelSet(const TRonchiFitOptions& options, int images, int size = 25) {
  // Neighbouring entries share a line direction and lie on opposite sides of focus, so a two-image
  // set has one direction seen from both sides. The tables hold four entries, which is the largest
  // allowed value of images.
  const double normals[] = {0, 0, 90, 90};
  const double distances[] = {-2.5, 2.5, -2.0, 3.0};
  TRonchiObservations obs;
  for (int i = 0; i < images; ++i)
    obs.push_back(MakeGridObservation(std::string(1, char('A' + i)) + " model.png", 6, normals[i], distances[i], size));
  // The start parameters supply the layout and the true modes; the loop then overwrites shift and
  // blur in each image's own block. This must be finished before the images are rendered from
  // truth.
  TParams truth = StartParameters(obs, options, kTruth5);
  for (int i = 0; i < images; ++i) {
    // The image blocks lie behind the modes, so the offset depends on the number of modes as well
    // as on the image index.
    const size_t b = size_t(ImageBase(int(options.ModeN.size()), i));
    // Each image gets a different shift. At density 6 the first is 0.02 * 6 = 0.12 of a period and
    // the second 0.04 * 6 = 0.24.
    truth[b + kShift] = 0.02 * (i + 1);
    truth[b + kBlur] = 0.1;
  }
  RenderObservations(obs, options, truth, 0.002, 5);
  return obs;
}

// A main result with the options' modes, all measured.
TRonchiFitResult FakeMain(const TRonchiFitOptions& options) {
  TRonchiFitResult r;
  // Coefficients 0, 10, 20, ... differ from mode to mode, so a job that starts from the main
  // result shows by its values which mode each one came from.
  for (size_t j = 0; j < options.ModeN.size(); ++j) r.Modes.push_back({options.ModeN[j], options.ModeM[j], 10.0 * j});
  // ModeMeasured and Sigma run parallel to Modes and need the same length.
  r.ModeMeasured.assign(r.Modes.size(), true);
  r.Sigma.assign(r.Modes.size(), 1.0);
  return r;
}

// Returns a pointer into v.Checks, valid only while v lives and its list is unchanged, or null
// when the check was not made. Whether a check exists depends on the number of images, so null is
// a regular answer.
const TRonchiCheck* FindCheck(const TRonchiValidationResult& v, const std::string& name) {
  for (const TRonchiCheck& c : v.Checks)
    if (c.Name == name) return &c;
  return nullptr;
}

// Puts the summary and each check with its status on separate lines, as the message of a failed
// expectation.
std::string Describe(const TRonchiValidationResult& v) {
  std::string s = v.Summary + "\n";
  for (const TRonchiCheck& c : v.Checks) s += c.Name + " [" + CheckStatusWord(c) + "] " + c.Text + "\n";
  return s;
}

}  // namespace

// Pins the order of the jobs: six multi-starts, all geometry probes with sign -1, the same probes
// with +1, the mode count, then the single images (from two images on) and leave-one-out (from
// three on). Each job is also compared with the untouched observations, so that a probe changes
// its own quantity and leaves the other images alone.
TEST(RonchiValidation, JobList) {
  using K = TRonchiJobKind;
  struct TCase {
    const char* Name;
    int Images;
    // A tolerance of 0 adds an Angle or Distance probe for each image after the first, in both
    // signs. FreeZ takes the Distance probes away again, even with a z tolerance of 0.
    double AngleTolerance, ZTolerance;
    bool FreeZ;
    // The options already contain the extra modes, so there is nothing to add and the ModeCount
    // job is left out.
    bool AllExtraModes;
    std::vector<K> Kinds;  // after the six multi-starts
  };
  const TCase cases[] = {
      {"one image", 1, 0.5, 0.02, false, false, {K::PupilRadius, K::PupilCentre, K::Density, K::PupilRadius, K::PupilCentre, K::Density, K::ModeCount}},
      {"one image, tolerances 0", 1, 0, 0, false, false,
       {K::PupilRadius, K::PupilCentre, K::Density, K::PupilRadius, K::PupilCentre, K::Density, K::ModeCount}},
      {"two images", 2, 0.5, 0.02, false, false,
       {K::PupilRadius, K::PupilCentre, K::Density, K::PupilRadius, K::PupilCentre, K::Density, K::ModeCount, K::SingleImage, K::SingleImage}},
      {"three images", 3, 0.5, 0.02, false, false,
       {K::PupilRadius, K::PupilCentre, K::Density, K::PupilRadius, K::PupilCentre, K::Density, K::ModeCount, K::SingleImage, K::SingleImage,
        K::SingleImage, K::LeaveOneOut, K::LeaveOneOut, K::LeaveOneOut}},
      {"three images, tolerances 0", 3, 0, 0, false, true,
       {K::PupilRadius, K::PupilCentre, K::Angle, K::Distance, K::Angle, K::Distance, K::Density, K::PupilRadius, K::PupilCentre, K::Angle,
        K::Distance, K::Angle, K::Distance, K::Density, K::SingleImage, K::SingleImage, K::SingleImage, K::LeaveOneOut,
        K::LeaveOneOut, K::LeaveOneOut}},
      {"two images, angle 0, free z", 2, 0, 0, true, false,
       {K::PupilRadius, K::PupilCentre, K::Angle, K::Density, K::PupilRadius, K::PupilCentre, K::Angle, K::Density, K::ModeCount, K::SingleImage,
        K::SingleImage}},
      {"two images, z 0", 2, 0.5, 0, false, false,
       {K::PupilRadius, K::PupilCentre, K::Distance, K::Density, K::PupilRadius, K::PupilCentre, K::Distance, K::Density, K::ModeCount,
        K::SingleImage, K::SingleImage}},
  };
  // The defaults are part of what is tested: the 300 nm spread, the 1 % and 0.2 % pupil steps, 0.5
  // degrees, 2 % of z and 1 % of density below all come from them.
  const TRonchiValidationSettings settings;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFitOptions options = DefaultFitOptions();
    options.AngleTolerance = c.AngleTolerance;
    options.ZTolerance = c.ZTolerance;
    options.FreeZ = c.FreeZ;
    if (c.AllExtraModes) {
      // Trefoil, secondary astigmatism and secondary spherical are all in this list, each with
      // both orientations where it has two.
      options.ModeN = {2, 3, 3, 4, 4, 4, 6};
      options.ModeM = {2, 3, -3, 2, -2, 0, 0};
    }
    TRonchiObservations obs;
    for (int i = 0; i < c.Images; ++i)
      obs.push_back(MakeGridObservation(std::string(1, char('A' + i)), 10, 30.0 * i, i % 2 ? 2.5 : -2.5, 9));
    // The second image brings the uncertainties of its pupil (grid px); the
    // others have none and are moved by the fixed steps.
    if (obs.size() > 1) {
      obs[1].PupilCentreSigma = 0.03;
      obs[1].PupilRadiusSigma = 0.02;
    }
    const TRonchiFitResult main = FakeMain(options);
    const std::vector<TRonchiValidationJob> jobs = BuildValidationJobs(obs, options, main, settings);
    ASSERT_EQ(jobs.size(), 6 + c.Kinds.size());
    // The multi-starts see the unchanged observations and differ only in seed and starting values.
    // Each has a single restart, so every job stands for one starting point.
    for (size_t j = 0; j < 6; ++j) {
      const TRonchiValidationJob& job = jobs[j];
      EXPECT_EQ(job.Kind, K::MultiStart);
      EXPECT_EQ(job.Start, int(j));
      EXPECT_EQ(job.Options.Seed, 5097 + 97 * int(j));
      EXPECT_EQ(job.Options.Restarts, 1);
      EXPECT_EQ(job.Options.RestartAmplitude, 300);
      // Start j draws from its own seed, which makes it repeatable whichever thread runs it. The
      // draw is centred on 0 and scaled to the spread: u = 0.9 becomes (0.9 - 0.5) * 300 = 120 nm.
      const std::vector<double> u = RandomUniform(778 + unsigned(j), int(options.ModeN.size()));
      ASSERT_EQ(job.Options.InitialValues.size(), u.size());
      for (size_t m = 0; m < u.size(); ++m) EXPECT_DOUBLE_EQ(job.Options.InitialValues[m], (u[m] - 0.5) * 300);
      EXPECT_EQ(job.Observations, obs);
    }
    // Counts the PupilRadius jobs that arrive with the expected sign, -1 first and then +1. Only
    // the right order reaches 2: with +1 first the count stays 0, and the following -1 brings it
    // to just 1.
    int signChanges = 0;
    for (size_t j = 6; j < jobs.size(); ++j) {
      const TRonchiValidationJob& job = jobs[j];
      SCOPED_TRACE(j);
      EXPECT_EQ(job.Kind, c.Kinds[j - 6]);
      const int sign = job.Sign;
      switch (job.Kind) {
        case K::PupilRadius:
          signChanges += sign == (signChanges == 0 ? -1 : 1);
          // A 9 x 9 grid has a pupil radius of 4. The second image moves by its own uncertainty to
          // 3.98 or 4.02, the others by the fixed 1 % to 3.96 or 4.04.
          for (size_t i = 0; i < obs.size(); ++i)
            EXPECT_DOUBLE_EQ(job.Observations[i].Pupil.PupilRadius, i == 1 ? 4 + 0.02 * sign : 4 * (1 + 0.01 * sign));
          break;
        case K::PupilCentre:
          for (size_t i = 0; i < obs.size(); ++i) {
            // The image with an uncertainty moves by 0.03 grid px, the others by 0.2 % of the
            // radius, 0.008 grid px. Both coordinates take the same signed step, so the circle
            // moves along a diagonal while its radius stays.
            const double step = i == 1 ? 0.03 : 0.002 * 4;
            EXPECT_DOUBLE_EQ(job.Observations[i].Pupil.PupilX, obs[i].Pupil.PupilX + step * sign);
            EXPECT_DOUBLE_EQ(job.Observations[i].Pupil.PupilY, obs[i].Pupil.PupilY + step * sign);
            EXPECT_EQ(job.Observations[i].Pupil.PupilRadius, obs[i].Pupil.PupilRadius);
          }
          break;
        case K::Angle:
          // The first image is never the one turned, and a job turns one image only: a common
          // rotation of all images would not test how well they agree.
          ASSERT_GE(job.Image, 1);
          for (size_t i = 0; i < obs.size(); ++i)
            EXPECT_DOUBLE_EQ(job.Observations[i].Grating.LineNormal,
                             obs[i].Grating.LineNormal + (int(i) == job.Image ? 0.5 * sign : 0));
          break;
        case K::Distance:
          // The step is relative to the image's own z, so it keeps the side of focus: -2.5 becomes
          // -2.55 with sign +1 and -2.45 with sign -1.
          ASSERT_GE(job.Image, 1);
          for (size_t i = 0; i < obs.size(); ++i)
            EXPECT_DOUBLE_EQ(job.Observations[i].Grating.Distance,
                             obs[i].Grating.Distance * (int(i) == job.Image ? 1 + 0.02 * sign : 1));
          break;
        case K::Density:
          // Unlike the angle and z, the density is changed in all images at once, to 9.9 or 10.1.
          for (const TRonchiObservation& o : job.Observations) EXPECT_DOUBLE_EQ(o.Grating.Density, 10 * (1 + 0.01 * sign));
          break;
        case K::ModeCount: {
          // The default five modes plus the five extra ones, started at the main values and 0.
          EXPECT_EQ(job.Options.ModeN, (TIntArray{2, 2, 3, 3, 4, 3, 3, 4, 4, 6}));
          EXPECT_EQ(job.Options.ModeM, (TIntArray{-2, 2, -1, 1, 0, 3, -3, 2, -2, 0}));
          EXPECT_EQ(job.Options.InitialValues, (TDoubleVector{0, 10, 20, 30, 40, 0, 0, 0, 0, 0}));
          break;
        }
        case K::SingleImage:
          // Image is an index into the full set, while the job's own list holds just that one
          // observation at index 0.
          ASSERT_EQ(job.Observations.size(), 1u);
          EXPECT_EQ(job.Observations[0], obs[size_t(job.Image)]);
          break;
        case K::LeaveOneOut:
          ASSERT_EQ(job.Observations.size(), obs.size() - 1);
          // The names are unique within the set, so the size together with the missing name proves
          // which image was left out.
          for (const TRonchiObservation& o : job.Observations) EXPECT_NE(o.Name, obs[size_t(job.Image)].Name);
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(signChanges, 2);
  }
  // The five-image counts: 23 re-fits with the default tolerances, 39 with both at 0.
  TRonchiFitOptions options = DefaultFitOptions();
  // With the default tolerances: 6 starts + 2 signs * 3 probes + 1 mode count + 5 single images +
  // 5 leave-one-out = 23. With both at 0, angle and z of four images join each sign: 6 + 2 * (3 +
  // 4 + 4) + 1 + 5 + 5 = 39.
  TRonchiObservations five;
  for (int i = 0; i < 5; ++i) five.push_back(MakeGridObservation(std::string(1, char('A' + i)), 10, 20.0 * i, -2.5, 9));
  EXPECT_EQ(BuildValidationJobs(five, options, FakeMain(options), settings).size(), 23u);
  options.AngleTolerance = options.ZTolerance = 0;
  EXPECT_EQ(BuildValidationJobs(five, options, FakeMain(options), settings).size(), 39u);
}

// The pupil's uncertainty: the measurement's own where it gave one, else the
// rim's scatter over the rim points found with a floor, or a fixed allowance
// for a circle set by hand; in grid px for an observation.
// At the centre of curvature a density job is admitted the limit plus what
// the scale of the measured wavefront moves a mode (1 % / 0.99 of its raw
// coefficient); beyond that, at focus and for the other probes the 10 nm
// limit holds.
TEST(RonchiValidation, GeometryCheckAdmitsTheDensityScaleAtTheCentre) {
  using K = TRonchiJobKind;
  // Feeds finished jobs made by hand into the check, so the admitted change can be probed closely
  // from both sides. For the spherical term at the centre it is 10 + 10.18 = 20.18 nm: 20.1 passes
  // and 20.3 fails.
  struct TCase {
    const char* Name;
    bool Centre;
    K Kind;
    // Index into main.Modes as filled below, not a Zernike order.
    size_t Mode;  // 0 astigmatism, 1 coma, 2 spherical
    double Change;  // nm
    bool Passes;
  };
  // Raw spherical 1008 nm: the scale moves it by 10.18 nm, coma (raw 3 nm) by 0.03 nm.
  const TCase cases[] = {
      {"centre, spherical by the scale", true, K::Density, 2, 10.2, true},
      {"centre, spherical by the scale and the limit", true, K::Density, 2, 20.1, true},
      {"centre, spherical beyond the scale and the limit", true, K::Density, 2, 20.3, false},
      {"centre, coma beyond the limit", true, K::Density, 1, 10.1, false},
      {"centre, spherical through the angle", true, K::Angle, 2, 10.2, false},
      {"focus, spherical", false, K::Density, 2, 10.2, false},
      {"focus, spherical within the limit", false, K::Density, 2, 9.9, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFitResult main;
    main.Modes = {{2, 2, 5}, {3, 1, 3}, {4, 0, 8}};
    main.ModeMeasured.assign(3, true);
    main.Sigma.assign(3, 1.0);
    // The allowance goes by the raw coefficients in CentreModes, not by the fitted ones in Modes.
    // From the fitted 8 nm it would come to only 0.08 nm, and the 20.1 nm case would fail.
    if (c.Centre) {
      main.Conic.Active = true;
      main.Conic.CentreModes = {{2, 2, 5}, {3, 1, 3}, {4, 0, 1008}};
    }
    TRonchiObservations obs(2);
    obs[0].Name = "A";
    obs[1].Name = "B";
    std::vector<TRonchiValidationJob> jobs;
    // The two signs push the chosen mode in opposite directions, as a real pair of probes does.
    // With a change of 10.2 the spherical 8 nm becomes 18.2 for sign -1 and -2.2 for sign +1.
    for (const int sign : {-1, 1}) {
      TRonchiValidationJob job;
      job.Kind = c.Kind;
      job.Sign = sign;
      // Only an angle probe belongs to one image; -1 marks a job that concerns the whole set.
      job.Image = c.Kind == K::Angle ? 1 : -1;
      job.Success = true;
      job.Result.Modes = main.Modes;
      job.Result.Modes[c.Mode].Coefficient -= sign * c.Change;
      jobs.push_back(job);
    }
    const TRonchiCheck check = GeometrySensitivityCheck(jobs, main, obs, {}, TDoubleVector(3, 0.0));
    EXPECT_EQ(check.Passed, c.Passes) << check.Value << " " << check.Text;
    // Ties the reported number to the verdict: Value and Limit must tell the same story as Passed,
    // also where the scale allowance widens what is admitted.
    EXPECT_EQ(check.Value <= check.Limit, c.Passes);
    // The text names the allowance for every density probe at the centre, whether the mode passes
    // or not, and stays silent in all other cases.
    EXPECT_EQ(check.Text.find("the scale of the wavefront measured at the centre") != std::string::npos,
              c.Centre && c.Kind == K::Density)
        << check.Text;
  }
}

// Without a value from the detector, the centre gets hypot(s * sqrt(2 / N), 0.2) and the radius
// hypot(s / sqrt(N), 0.2 + 0.002 r). N is the seen fraction of the rim times 720 rays, or times
// the rim's length in pixels where that is smaller, as for r = 50 with 314 px.
TEST(RonchiValidation, PupilSigmaOfAFrame) {
  struct TCase {
    const char* Name;
    // A CentreSigma or RadiusSigma of 0 means that the detector gave none. The two are replaced
    // independently, as the last case shows.
    double Radius, EdgeScatter, RimFraction, CentreSigma, RadiusSigma;
    double Centre, RadiusExpected;  // px
  };
  // 300 px, scatter 0.5 px over all 720 rays: s / sqrt(N) = 0.0186 px, s sqrt(2 / N) = 0.0264 px,
  // under the floors 0.2 + 0.002 r = 0.8 px (radius) and 0.2 px (centre).
  const double n = 720, s = 0.5;
  // Worked numbers for the scattered rim: a quarter of 720 rays leaves N = 180, so the centre gets
  // hypot(2.108, 0.2) = 2.118 px and the radius hypot(1.491, 0.8) = 1.692 px. Here the scatter
  // dominates, while for the clean rim the floors do.
  const TCase cases[] = {
      {"measured by the detector", 300, s, 1, 0.07, 0.05, 0.07, 0.05},
      {"clean rim", 300, s, 1, 0, 0, std::hypot(s * std::sqrt(2 / n), 0.2), std::hypot(s / std::sqrt(n), 0.8)},
      {"scattered rim, a quarter seen", 300, 20, 0.25, 0, 0, std::hypot(20 * std::sqrt(2 / (0.25 * n)), 0.2),
       std::hypot(20 / std::sqrt(0.25 * n), 0.8)},
      {"small pupil: one point per pixel of rim", 50, s, 1, 0, 0, std::hypot(s * std::sqrt(2 / (100 * std::numbers::pi)), 0.2),
       std::hypot(s / std::sqrt(100 * std::numbers::pi), 0.3)},
      {"set by hand", 300, 0, 0, 0, 0, 1.1, 1.1},
      {"only the radius measured", 300, s, 1, 0, 0.05, std::hypot(s * std::sqrt(2 / n), 0.2), 0.05},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFrame frame;
    frame.Radius = c.Radius;
    frame.EdgeScatter = c.EdgeScatter;
    frame.RimFraction = c.RimFraction;
    frame.CentreSigma = c.CentreSigma;
    frame.RadiusSigma = c.RadiusSigma;
    const TRonchiPupilSigma sigma = PupilSigma(frame);
    EXPECT_NEAR(sigma.Centre, c.Centre, 1e-12);
    EXPECT_NEAR(sigma.Radius, c.RadiusExpected, 1e-12);
    TRonchiObservation o;
    // The observation lives on the resampled grid, so the sigmas scale with the ratio of the
    // radii: 0.07 px at a radius of 300 px becomes 0.07 * 57 / 300 = 0.0133 grid px. PupilRadius
    // must be set before the call for that reason.
    o.Pupil.PupilRadius = 57;
    SetPupilSigma(frame, o);
    EXPECT_NEAR(o.PupilCentreSigma, c.Centre * 57 / c.Radius, 1e-12);
    EXPECT_NEAR(o.PupilRadiusSigma, c.RadiusExpected * 57 / c.Radius, 1e-12);
  }
}

// Modes are matched by their indices, not by position, and one missing on a side counts as 0. As
// the terms are orthogonal with unit RMS, the differences add in squares: 3 nm and 4 nm in two
// different terms give 5 nm.
TEST(RonchiValidation, WavefrontDifferenceRms) {
  struct TCase { const char* Name; TRonchiModes A, B; double Expected, Tolerance; };
  const TCase cases[] = {
      {"same modes", {{2, 2, 40}, {4, 0, 70}}, {{4, 0, 70}, {2, 2, 40}}, 0, 1e-9},
      {"spherical 10 nm apart", {{4, 0, 80}}, {{4, 0, 70}}, 10, 0.2},  // unit-RMS terms, sampled on the disc grid
      {"two terms", {{2, 2, 3}}, {{2, -2, -4}}, 5, 0.1},
      {"empty", {}, {}, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_NEAR(WavefrontDifferenceRms(c.A, c.B), c.Expected, c.Tolerance);
  }
}

// The estimate must see the noise and not the picture. The ramp of 0.001 per column drops out of a
// Laplacian, because the left and right neighbours deviate by -0.001 and +0.001 and cancel.
TEST(RonchiValidation, LaplacianNoiseIsThePixelSigma) {
  TRonchiObservation o = MakeGridObservation("noise", 10, 0, -2.5, 201, 0.02);
  // The fixed seed makes the sample, and with it the 5 % tolerance below, repeatable.
  std::mt19937 generator(3);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (int row = 0; row < 201; ++row)
    for (int col = 0; col < 201; ++col) o.Image[row][col] = 0.5 + 0.001 * col + noise(generator);
  EXPECT_NEAR(LaplacianNoise(o), 0.01, 0.0005);
  // No mask pixel has all four neighbours in the mask.
  TRonchiObservation sparse = o;
  // On this chequerboard the four neighbours of a mask pixel have an odd row + col and lie outside
  // the mask. With no pixel to average over, the result has to be a plain 0.
  for (int row = 0; row < 201; ++row)
    for (int col = 0; col < 201; ++col) sparse.Mask[row][col] = (row + col) % 2 == 0;
  EXPECT_EQ(LaplacianNoise(sparse), 0);
}

TEST(RonchiValidation, CheckStatusWord) {
  // A warning is a check with Passed still true, so code that looks at Passed alone does not
  // notice it. An unevaluated check reads n/a whatever its other flags would suggest.
  struct TCase { bool Evaluated, Passed, Warning; const char* Word; };
  const TCase cases[] = {{false, false, false, "n/a"}, {true, true, true, "WARNING"}, {true, true, false, "ok"},
                         {true, false, false, "FAILED"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Word);
    EXPECT_EQ(CheckStatusWord({.Evaluated = c.Evaluated, .Passed = c.Passed, .WarningOnly = c.Warning}), c.Word);
  }
}

TEST(RonchiValidation, WithoutModesThereIsNothingToValidate) {
  const TRonchiFitOptions options = QuickOptions();
  TRonchiValidationResult v;
  // Old contents show that a refused validation also clears its output, so a caller cannot mistake
  // an earlier verdict for the current one.
  v.Summary = "old";
  EXPECT_FALSE(ValidateFit(TinyModelSet(options, 1, 15), options, TRonchiFitResult{}, {}, v));
  EXPECT_EQ(v, TRonchiValidationResult{});
}

// One image leaves nothing to compare with: the single-image check stays unevaluated, and an extra
// image-set check fails on purpose. A set like this therefore cannot pass, however well the image
// is fitted.
TEST(RonchiValidation, ASingleImageFailsTheImageSetCheck) {
  const TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations obs = TinyModelSet(options, 1);
  TRonchiFitResult main;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;
  TRonchiValidationResult v;
  ASSERT_TRUE(ValidateFit(obs, options, main, {}, v));
  ASSERT_EQ(v.Checks.size(), 6u) << Describe(v);
  // The order matters here, since the checks are picked by index below.
  const char* const names[] = {"multi-start", "geometry sensitivity", "mode count", "single images", "residual",
                               "image set"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(v.Checks[i].Name, names[i]);
  const TRonchiCheck& single = v.Checks[3];
  EXPECT_FALSE(single.Evaluated);
  EXPECT_EQ(single.Limit, 1.5);
  EXPECT_EQ(single.Text, "only one image - there is no joint fit to compare with.");
  EXPECT_EQ(CheckStatusWord(single), "n/a");
  const TRonchiCheck& set = v.Checks[5];
  EXPECT_TRUE(set.Evaluated);
  EXPECT_FALSE(set.Passed);
  EXPECT_EQ(set.Value, 1);
  EXPECT_EQ(set.Limit, 2);
  EXPECT_EQ(set.Text,
            "one Ronchigram only: one component of the wavefront slope, no second image to check the result against - "
            "limited reliability, the result is an orientation value.");
  EXPECT_FALSE(v.Passed);
  EXPECT_FALSE(v.StructureWarning);
  EXPECT_NE(v.Summary.find("check(s) failed ("), std::string::npos) << v.Summary;
  EXPECT_NE(v.Summary.find("image set"), std::string::npos) << v.Summary;
  EXPECT_NE(v.Summary.find("): orientation result only - the absolute RMS / Strehl are not reliable."),
            std::string::npos);
  EXPECT_EQ(v.DeviatingImage, "");
  // Total = sqrt(Systematic^2 + Sigma^2 + Floor^2) on the measured modes, the
  // floor at least its fixed part.
  ASSERT_EQ(v.Total.size(), main.Modes.size());
  ASSERT_EQ(v.Floor.size(), main.Modes.size());
  for (size_t j = 0; j < main.Modes.size(); ++j) {
    SCOPED_TRACE(j);
    if (main.ModeMeasured[j]) {
      // The three parts are independent and add in squares: 3, 4 and 0.3 nm give sqrt(9 + 16 +
      // 0.09) = 5.01 nm. Modes that were not measured get 0 in both lists rather than a small
      // uncertainty that would look like a good result.
      EXPECT_NEAR(v.Total[j], std::sqrt(std::pow(v.Systematic[j], 2) + std::pow(TotalSigma(main, int(j)), 2) +
                                        std::pow(v.Floor[j], 2)),
                  1e-12);
      EXPECT_GE(v.Floor[j], 0.3);
    } else {
      EXPECT_EQ(v.Total[j], 0);
      EXPECT_EQ(v.Floor[j], 0);
    }
  }
}

// The checks on a small clean two-image set, and on main results changed so
// that single rules trip.
TEST(RonchiValidation, ChecksAndVerdictOfATwoImageSet) {
  const TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations obs = TinyModelSet(options, 2);
  TRonchiFitResult main;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;

  TRonchiValidationResult clean;
  ASSERT_TRUE(ValidateFit(obs, options, main, {}, clean));
  EXPECT_TRUE(clean.Passed) << Describe(clean);
  EXPECT_EQ(clean.Summary, "All checks passed: the measured coefficients are determined by the images.");
  // There is no leave-one-out with two images: leaving one out is the same as fitting the other
  // alone, which the single-image check already covers.
  ASSERT_EQ(clean.Checks.size(), 5u);
  EXPECT_EQ(FindCheck(clean, "leave-one-out"), nullptr);
  EXPECT_TRUE(FindCheck(clean, "single images")->Evaluated);
  EXPECT_EQ(clean.WorstImage, "");
  const std::string& geometry = FindCheck(clean, "geometry sensitivity")->Text;
  // rfind with position 0 can match only at the very start, so this tests for a prefix. The
  // numbers behind it depend on the fit and are left open.
  EXPECT_EQ(geometry.rfind("largest change of a measured mode (pupil circles moved by their uncertainty, which is "
                           "admitted up to the mode's total uncertainty): pupil radius +-1.00 %: ",
                           0),
            0u)
      << geometry;
  EXPECT_NE(geometry.find(" pupil centre +-0.20 % of the radius: "), std::string::npos) << geometry;
  EXPECT_NE(geometry.find(" grating density +-1.0 %: "), std::string::npos) << geometry;
  const std::string& modeCount = FindCheck(clean, "mode count")->Text;
  EXPECT_EQ(modeCount.rfind("largest change of a measured mode with trefoil, secondary astigmatism and secondary "
                            "spherical added; their values:",
                            0),
            0u);
  EXPECT_EQ(FindCheck(clean, "multi-start")->Text.rfind(
                "6 starts with a spread of 300 nm: largest RMS difference of solutions with a cost within 2 % of the "
                "best = ",
                0),
            0u);

  struct TCase {
    const char* Name;
    // A factor above 1 makes the main result look worse than the re-fits, which still reach the
    // true minimum. That imitates a main fit stuck elsewhere without having to produce one.
    double CostFactor;  // main BestCost times this
    // Needed with the higher cost to make a real failure: a lower cost counts as harmless if it is
    // within 0.1 % or the modes agree to 1.0 nm. Moving all five modes by 3 nm gives an RMS
    // difference of about 6.7 nm.
    double ModeShift;   // nm added to every main coefficient
    double ModelError, ProfileResidual;  // of every image, when > 0
    const char* Check;
    const char* Status;
    const char* Detail;
  };
  const TCase cases[] = {
      // Every start ends 0.05 % below the "best" on the same modes.
      {"marginally lower cost", 1.0005, 0, 0, 0, "multi-start", "ok",
       "start(s) converged to the same solution with a marginally lower cost (< 0.1 % or modes within 1.0 nm) - not "
       "a local minimum."},
      {"lower cost elsewhere", 1.01, 3, 0, 0, "multi-start", "FAILED", " start 1 found a lower cost ("},
      // A = 1.2 (structure 0.192 over the limit 0.16), B = 0.192, Q small.
      {"structure warning", 1, 0, 0.192, 0, "residual", "WARNING", "(warning above 0.16; "},
      {"structure failure", 1, 0, 0.4, 0, "residual", "FAILED", " structure 0.400 "},
      {"laplacian safeguard", 1, 0, 0.192, 1.0, "residual", "FAILED", "safeguard: residual without the line profile"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a fresh copy of the good result, so the changes do not add up and only
    // one rule trips at a time.
    TRonchiFitResult changed = main;
    changed.BestCost *= c.CostFactor;
    for (TRonchiMode& m : changed.Modes) m.Coefficient += c.ModeShift;
    for (TRonchiImageFit& f : changed.Images) {
      if (c.ModelError > 0) f.ModelError = c.ModelError;
      if (c.ProfileResidual > 0) f.ProfileResidual = c.ProfileResidual;
      // Set in every case, so that the expected numbers of the residual check do not depend on a
      // fitted phase range.
      f.PhaseRange = 4;
    }
    TRonchiValidationResult v;
    ASSERT_TRUE(ValidateFit(obs, options, changed, {}, v));
    const TRonchiCheck* check = FindCheck(v, c.Check);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(CheckStatusWord(*check), c.Status) << Describe(v);
    EXPECT_NE(check->Text.find(c.Detail), std::string::npos) << check->Text;
    // As a std::string the comparisons below compare the text; on the bare pointers they would
    // compare addresses.
    const std::string status = c.Status;
    if (status == "WARNING") {
      // A structure warning also withholds the overall pass. StructureWarning is what tells this
      // state, with coefficients still valid, from a real failure.
      EXPECT_FALSE(v.Passed);
      EXPECT_TRUE(v.StructureWarning);
      EXPECT_NEAR(check->Value, 1.2, 1e-9);
      EXPECT_EQ(v.Summary,
                "1 check(s) with a warning (residual): the wavefront has structure above the fitted modes (zones, "
                "turned edge) - the measured coefficients are valid, the absolute RMS / PV / Strehl are "
                "underestimated.")
          << Describe(v);
    } else if (status == "FAILED") {
      EXPECT_FALSE(v.Passed);
      // A failed residual check does not count as a structure warning as well, so the two verdicts
      // exclude each other.
      EXPECT_FALSE(v.StructureWarning);
      EXPECT_NE(v.Summary.find(std::string("check(s) failed (") ), std::string::npos);
      EXPECT_NE(v.Summary.find(c.Check), std::string::npos) << v.Summary;
    }
  }
}

TEST(RonchiValidation, StopDuringTheValidation) {
  TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations obs = TinyModelSet(options, 2);
  TRonchiFitResult main;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;
  // Raised only after the main fit, which should stay quick; just the re-fits must run long enough
  // to be interrupted.
  options.MaxIterations = 1000000;  // far longer than the test waits
  TRonchiProgress progress;
  options.Progress = &progress;
  TRonchiValidationResult v;
  bool ok = true;
  {
    // The inner block ends the thread's life before ok and v are read below; while it runs, both
    // belong to the thread. The progress object is declared outside and so outlives it.
    TRonchiThread validation([&] { ok = ValidateFit(obs, options, main, {}, v); });
    // Stop once the re-fits are under way.
    while (progress.Read().Caption.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress.RequestCancel();
    const TRonchiProgress::TSnapshot s = progress.Read();
    // The 15 re-fits are 6 starts, 3 geometry probes in two signs, 1 mode count and 2 single
    // images. Caption and job count stay readable after the cancel request.
    EXPECT_EQ(s.Caption, "Validation: 15 re-fits");
    EXPECT_EQ(s.Jobs, 15);
  }
  // A stopped validation returns false and leaves no partial checks behind; the reason stands in
  // the summary only.
  EXPECT_FALSE(ok);
  EXPECT_EQ(v.Summary, "Validation stopped by the user.");
  EXPECT_TRUE(v.Checks.empty());
}

// Run in a child process with a chosen RONCHI_THREADS (the budget is read
// once per process): validates a small two-image set and prints the peak
// of busy threads. Registered by ctest only through the test below.
TEST(RonchiValidationThreadsEnv, PrintPeakBusyThreads) {
  TRonchiFitOptions options = QuickOptions();
  const TRonchiObservations obs = TinyModelSet(options, 2);
  TRonchiFitResult main;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;
  TRonchiProgress progress;
  options.Progress = &progress;
  // Must come after the main fit, otherwise threads used there would count towards the peak of the
  // validation.
  ResetPeakBusyThreads();
  TRonchiValidationResult v;
  ASSERT_TRUE(ValidateFit(obs, options, main, {}, v));
  const TRonchiProgress::TSnapshot s = progress.Read();
  // At the end the progress has to reach its total exactly, even though re-fits may converge long
  // before MaxIterations.
  EXPECT_EQ(s.Done, s.Jobs);
  EXPECT_EQ(s.Position, s.Total);
  // The test below searches for this line and reads both numbers with the same format, so the two
  // have to change together.
  std::printf("PEAK-BUSY %d limit %d\n", PeakBusyThreads(), ThreadLimit());
}

// Starts this same executable again for each budget, since the running process has already settled
// its own. The variable is set in front of the command and reaches only the child.
TEST(RonchiValidationThreads, NeverMoreBusyThreadsThanTheLimit) {
  const std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const std::string command = StrFormat(
        "RONCHI_THREADS=%d '%s' --gtest_filter=RonchiValidationThreadsEnv.PrintPeakBusyThreads 2>&1", threads,
        self.c_str());
    // The command joins stderr to stdout, so a failure in the child appears in this test's
    // message. The pipe is read to its end before pclose, whose 0 says that the child's test
    // passed.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ASSERT_EQ(pclose(pipe), 0) << output;
    int peak = 0, limit = 0;
    const size_t at = output.find("PEAK-BUSY ");
    ASSERT_NE(at, std::string::npos) << output;
    // Both numbers must be read, or the zeros set above would enter the comparison.
    ASSERT_EQ(std::sscanf(output.c_str() + at, "PEAK-BUSY %d limit %d", &peak, &limit), 2) << output;
    EXPECT_EQ(limit, threads);
    EXPECT_LE(peak, threads);
    EXPECT_EQ(peak, threads) << "the validation should use the whole budget";
  }
}

// ---- Whole simulated sets ----

namespace {

// The same five modes, in the same order, as the default fit options.
const TRonchiModes kSimModes = {{2, -2, 80}, {2, 2, -150}, {3, -1, 60}, {3, 1, -40}, {4, 0, 120}};

// Two grating directions, each before and behind focus: a scale error of z
// cannot pass for astigmatism.
std::vector<TSimImageSpec> BalancedImages() {
  // Each entry is line direction, z and shift. Directions 7 and 97 both occur at negative and at
  // positive z.
  return {{7, -2.5, 0}, {97, 2.5, 0.01}, {97, -2.2, 0.02}, {7, 2.8, 0.03}};
}

// Four directions, each on one side of focus only.
std::vector<TSimImageSpec> AlternatingImages() {
  // With each direction on one side only, the set has less to check a z against than the balanced
  // one; the case with z wrong by 30 % uses it.
  return {{7, -2.5, 0}, {97, 2.5, 0.01}, {37, -2.2, 0.02}, {127, 2.8, 0.03}};
}

struct TSimCase {
  const char* Name;
  bool Balanced = true;    // BalancedImages, else AlternatingImages
  // Index from 0. The wrong z is entered in the observation only; the image itself is simulated
  // with the true one.
  int Broken = -1;         // image whose entered z is wrong, or -1
  // -1 puts the image on the wrong side of focus, 1.3 makes its z 30 % too large.
  double ZFactor = 1;      // its entered z is the true z times this
  double Zonal = 0;        // Z(8,0) in the simulated mirror, not fitted; nm
  double Noise = 0;        // read noise, fraction of full scale (with shot noise)
};

// Lets googletest print the case by name instead of as raw bytes. It is found through the type's
// namespace and so has to stand beside TSimCase.
void PrintTo(const TSimCase& c, std::ostream* os) { *os << c.Name; }

class RonchiValidationSetSlowEnv : public testing::TestWithParam<TSimCase> {};

}  // namespace

// Runs a whole set from simulated photographs to the verdict. A wrong z must be traced to the
// right image, an unfitted zone must give only a warning, and the clean set must pass every check.
TEST_P(RonchiValidationSetSlowEnv, Verdict) {
  const TSimCase& c = GetParam();
  TRonchiModes modes = kSimModes;
  if (c.Zonal != 0) modes.push_back({8, 0, c.Zonal});
  const TRonchiSimScene scene = MakeSimScene(modes, c.Balanced ? BalancedImages() : AlternatingImages(), c.Noise);
  TRonchiObservations obs = SimulatedObservations(scene, TSimMapping::Measured);
  TRonchiFitOptions options = SimFitOptions(scene);
  // The zonal term was appended last, so cutting the lists to the known modes removes exactly that
  // one. The fit then meets structure it cannot describe; in the other cases the lengths do not
  // change.
  options.ModeN.resize(kSimModes.size());
  options.ModeM.resize(kSimModes.size());
  // Done after the simulation and before the fit, like a wrong entry by the user: -2.2 becomes 2.2
  // in one case, 2.5 becomes 3.25 in the other.
  if (c.Broken >= 0) obs[size_t(c.Broken)].Grating.Distance *= c.ZFactor;
  TRonchiFitResult main;
  std::string error;
  ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;
  TRonchiValidationResult v;
  ASSERT_TRUE(ValidateFit(obs, options, main, {}, v));
  std::printf("%s: %s", c.Name, Describe(v).c_str());
  // Four images bring in leave-one-out, while the image-set check of a lone image is absent.
  ASSERT_EQ(v.Checks.size(), 6u);
  const TRonchiCheck* looCheck = FindCheck(v, "leave-one-out");
  ASSERT_NE(looCheck, nullptr);
  if (c.Broken >= 0) {
    EXPECT_EQ(v.DeviatingImage, obs[size_t(c.Broken)].Name) << Describe(v);
    EXPECT_EQ(CheckStatusWord(*looCheck), "FAILED");
    EXPECT_NE(looCheck->Text.find(" image " + obs[size_t(c.Broken)].Name +
                                  " deviates from the others (check its side of focus, z and orientation)."),
              std::string::npos);
    EXPECT_FALSE(v.Passed);
    EXPECT_NE(v.Summary.find("leave-one-out"), std::string::npos);
  } else if (c.Zonal != 0) {
    EXPECT_EQ(CheckStatusWord(*FindCheck(v, "residual")), "WARNING") << Describe(v);
    EXPECT_TRUE(v.StructureWarning);
    EXPECT_FALSE(v.Passed);
  } else {
    for (const TRonchiCheck& check : v.Checks) EXPECT_EQ(CheckStatusWord(check), "ok") << check.Name << ": " << check.Text;
    EXPECT_TRUE(v.Passed);
    EXPECT_EQ(v.DeviatingImage, "");
    EXPECT_EQ(v.WorstImage, "");
  }
}

// Fields left out keep their defaults, so the first case is the clean one. The names become part
// of the test names, where googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, RonchiValidationSetSlowEnv,
                         testing::Values(TSimCase{"clean"}, TSimCase{"wrong_side", true, 2, -1.0},
                                         TSimCase{"z_off_30_percent", false, 1, 1.3},
                                         TSimCase{"zonal", true, -1, 1, 40, 0.02}),
                         [](const testing::TestParamInfo<TSimCase>& info) { return info.param.Name; });

// A correct fast mirror at the centre of curvature. There a scale error of
// the pupil goes into the spherical term (and the conic) at about 3 % of the
// conic's own term per 1 %: an uncertainty of those two numbers, not a fault
// of the result. Measured as the image set measures photographs (the pupil
// found by the detector and moved in the validation by its own uncertainty),
// four images in two directions pass every check - the result is rated by
// the set (NORMAL or HIGH) - and the conic's sigma covers its error.
TEST(RonchiValidationSlowEnv, FastParaboloidAtTheCentrePasses) {
  struct TCase {
    const char* Name;
    double Aperture, Roc;  // mm
  };
  // The focal ratio is half the radius of curvature over the aperture: 1650 / 2 / 250 = 3.3.
  const TCase cases[] = {{"250 mm f/3.3", 250, 1650}, {"300 mm f/4", 300, 2400}, {"200 mm f/6", 200, 2400}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene scene =
        MakeSimScene({}, {{0, -6, 0}, {0, 6, 0.03}, {90, -6, 0.06}, {90, 6, 0.09}}, 0.002);
    // The scene has no surface errors, so with a conic constant of -1 the mirror is a perfect
    // paraboloid. All changes to the scene must be made before the observations are simulated from
    // it.
    scene.Instrument.Aperture = c.Aperture;
    scene.Instrument.TestGeometry = kSimTestAtCentre;
    scene.Instrument.RocMm = c.Roc;
    scene.Instrument.ConicConstant = -1;
    // The centre (700 - 1) / 2 = 349.5 lies between two pixels and leaves about 50 px around the
    // pupil for the detector to find the rim.
    scene.Camera = {.Width = 700, .Height = 700, .CentreX = 349.5, .CentreY = 349.5, .Radius = 300, .Supersample = 2};
    for (TRonchiSimExposure& e : scene.Images) {
      e.Density = 3.94;
      e.LineBlur = 0.06;
    }
    const TRonchiObservations obs = SimulatedObservations(scene, TSimMapping::MeasuredCommonRadius);
    for (const TRonchiObservation& o : obs) {
      // A positive sigma means that the detector gave one, so the validation moves the radius by
      // that amount and not by the fixed 1 %. The fixed step would be too hard a test for these
      // fast mirrors.
      EXPECT_GT(o.PupilRadiusSigma, 0);
      EXPECT_LT(o.PupilRadiusSigma, 0.004 * o.Pupil.PupilRadius);  // a clean 300 px rim: well below 1 %
    }
    TRonchiFitOptions options = DefaultFitOptions();
    options.Instrument.Aperture = c.Aperture;
    options.Instrument.RocMm = c.Roc;
    // The focal length has to agree with the radius of curvature, of which it is half.
    options.Instrument.FocalLength = c.Roc / 2;
    options.Instrument.ConicConstant = -1;
    options.Instrument.TestGeometry = kTestAtCentre;
    TRonchiFitResult main;
    std::string error;
    ASSERT_TRUE(FitRonchi(obs, options, main, error)) << error;
    TRonchiValidationResult v;
    ASSERT_TRUE(ValidateFit(obs, options, main, {}, v));
    // Must run before conic.Sigma is read: it brings the total uncertainties found by the
    // validation into the conic of main, which the fit alone could not know.
    ApplyValidationToConic(v.Total, main);
    const TRonchiConicResult& conic = main.Conic;
    // Index 4 is the spherical term (4,0) in the default mode order.
    std::printf("%s: K %.4f +- %.4f, Z(4,0) total %.2f nm (systematic %.2f, floor %.2f), geometry %.2f / %.0f\n%s",
                c.Name, conic.Measured, conic.Sigma, v.Total[4], v.Systematic[4], v.Floor[4],
                FindCheck(v, "geometry sensitivity")->Value, FindCheck(v, "geometry sensitivity")->Limit,
                Describe(v).c_str());
    for (const TRonchiCheck& check : v.Checks) EXPECT_EQ(CheckStatusWord(check), "ok") << check.Name << ": " << check.Text;
    EXPECT_TRUE(v.Passed);
    // What else limits the class: the set's layout and the fit's own limits.
    EXPECT_EQ(main.Layout.DirectionCount, 2);
    EXPECT_TRUE(main.Layout.Balanced);
    EXPECT_FALSE(main.ZLimits || main.DropLimits || main.PupilCheckLimits);
    // The true conic constant is -1, so Measured + 1 is the error. The bound on Sigma in the next
    // line keeps this honest, since a huge sigma would cover any error: with both, the error stays
    // below 0.04.
    EXPECT_LE(std::abs(conic.Measured + 1), 2 * conic.Sigma);
    EXPECT_LT(conic.Sigma, 0.02);
  }
}
