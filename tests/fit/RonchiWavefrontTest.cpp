/*
 * Checks how Zernike coefficients become wavefront maps, and the Strehl, MTF and PSF results
 * derived from those maps. EvaluateWavefront takes a mode list, an obstruction ratio and a pixel
 * diameter and returns the pupil mask, the maps and their RMS values; that result then goes to
 * ComputeMtf or ComputePsf. Expected values come from closed forms, such as the
 * diffraction-limited MTF, the first Airy ring and the Marechal estimate, or from sums over the
 * mask pixels made in the test itself. Heights and wavelengths share one unit, because the Strehl
 * estimate depends on their ratio.
 */
#include "fit/RonchiWavefront.h"

#include "core/RonchiParallel.h"
#include "fit/RonchiZernike.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;

// A call that does not throw yields the fixed fallback text, so a missing error shows up as a
// readable mismatch. Exceptions not derived from std::exception pass through.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Counts nonzero mask pixels whatever their value. The tests use it as S in StrehlFromPsf and as
// the divisor of the RMS.
int PupilCount(const TWavefrontResult& result) {
  int count = 0;
  for (const auto v : result.Pupil.Data) count += v ? 1 : 0;
  return count;
}

// Strehl ratio from a PSF scaled to peak 1: by Parseval the unscaled PSF
// holds G^2 S in total, and the unaberrated peak is S^2, so the ratio of the
// peaks is G^2 / (S * sum of the scaled PSF).
double StrehlFromPsf(const TOpticalAnalysisData& data, int pupilSamples) {
  double sum = 0;
  for (const double v : data.Psf.Data) sum += v;
  // The first factor is a double, so the square of the grid size is not formed in int. For a flat
  // wavefront the sum is G^2 / S and the result is 1.
  return double(data.GridSize) * data.GridSize / (pupilSamples * sum);
}

// nu is the frequency as a fraction of the cutoff. At nu = 0.5 this gives 2/pi * (1.0472 - 0.4330)
// = 0.391. From 1 upwards the early 0 keeps acos and the square root inside their domain.
double DiffractionMtf(double nu) { return nu >= 1 ? 0 : (2 / kPi) * (std::acos(nu) - nu * std::sqrt(1 - nu * nu)); }

}  // namespace

TEST(WavefrontEvaluation, EmptyModesAndGridConventions) {
  const TWavefrontResult flat = EvaluateWavefront({}, 0, 10, false, false, false);
  ASSERT_EQ(Height(flat.Wavefront), 16);  // at least 16 x 16
  ASSERT_EQ(Width(flat.Wavefront), 16);
  for (const TDoubleImage* image : {&flat.Measured, &flat.Wavefront, &flat.Corrected})
    for (const double v : image->Data) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(flat.Rms, 0.0);
  EXPECT_EQ(flat.PeakToValley, 0.0);
  EXPECT_EQ(flat.CorrectedRms, 0.0);
  EXPECT_EQ(MarechalStrehl(flat.CorrectedRms, 632.8), 1.0);
  ASSERT_EQ(flat.Coefficients.size(), 15u);  // order 4 at least

  const int d = 61;
  const TWavefrontResult ring = EvaluateWavefront({{2, 2, 10}}, 0.3, d, false, false, false);
  // For d = 61, c is 30: pixel 30 is the origin and pixels 0 and 60 lie at -1 and +1, so the
  // outermost pixels on the axes still belong to the pupil.
  const double c = (d - 1) * 0.5;
  for (int row = 0; row < d; ++row)
    for (int column = 0; column < d; ++column) {
      const double x = (column - c) / c, y = (row - c) / c, r2 = x * x + y * y;
      const bool inside = r2 <= 1 && r2 >= 0.09;
      ASSERT_EQ(ring.Pupil.At(row, column) != 0, inside) << row << " " << column;
      const double expected = inside ? 10 * ZernikeWithGradient(2, 2, x, y).Value : 0.0;
      ASSERT_NEAR(ring.Wavefront.At(row, column), expected, 1e-12);
    }
}

TEST(WavefrontEvaluation, CorrectedWavefrontRemovesWhatIsAsked) {
  // Tilt and defocus carry real weight here, so keeping them in CorrectedRms by mistake would miss
  // the expected values: without them the squares add up to 3525 (RMS 59.4), with them to 6250
  // (RMS 79.1).
  const TRonchiModes modes = {{2, -2, 30}, {2, 2, -20}, {3, 1, 25}, {4, 0, 40}, {2, 0, 50}, {1, -1, 15}};
  struct TCase { const char* Name; bool Coma, Astigmatism, Spherical; double CorrectedRms; };
  // Reference RMS from the coefficients on the unit-RMS terms; the pixel
  // grid changes them by well under 1 %.
  const TCase cases[] = {
      {"nothing removed", false, false, false, std::sqrt(30.0 * 30 + 20 * 20 + 25 * 25 + 40 * 40)},
      {"coma removed", true, false, false, std::sqrt(30.0 * 30 + 20 * 20 + 40 * 40)},
      {"astigmatism removed", false, true, false, std::sqrt(25.0 * 25 + 40 * 40)},
      {"spherical removed", false, false, true, std::sqrt(30.0 * 30 + 20 * 20 + 25 * 25)},
      {"all removed", true, true, true, 0},
  };
  const double fullRms = std::sqrt(30.0 * 30 + 20 * 20 + 25 * 25 + 40 * 40 + 50 * 50 + 15 * 15);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWavefrontResult result = EvaluateWavefront(modes, 0, 121, c.Coma, c.Astigmatism, c.Spherical);
    EXPECT_NEAR(result.Rms, fullRms, 0.01 * fullRms);  // tilt and defocus stay in Rms
    // The tolerance is a share of fullRms, about 0.79, because the last case expects 0 and a
    // relative tolerance would shrink to nothing there.
    EXPECT_NEAR(result.CorrectedRms, c.CorrectedRms, 0.01 * fullRms);
    double low = 1e300, high = -1e300, sum2 = 0;
    for (size_t k = 0; k < result.Pupil.Data.size(); ++k)
      if (result.Pupil.Data[k]) {
        low = std::min(low, result.Corrected.Data[k]);
        high = std::max(high, result.Corrected.Data[k]);
        sum2 += result.Corrected.Data[k] * result.Corrected.Data[k];
      }
    EXPECT_NEAR(result.CorrectedPeakToValley, high - low, 1e-9);
    // No mean is subtracted from sum2, so this also requires the corrected map to be balanced
    // around zero on the pupil.
    EXPECT_NEAR(result.CorrectedRms, std::sqrt(sum2 / PupilCount(result)), 1e-9);
    // Holds in each of the cases: the three flags choose coma, astigmatism and spherical only,
    // while tilt and defocus stay excluded regardless.
    for (const TZernikeCoefficient& coefficient : result.Coefficients)
      if (coefficient.N == 1 || (coefficient.N == 2 && coefficient.M == 0)) {
        EXPECT_FALSE(coefficient.Included);
      }
  }
}

TEST(WavefrontEvaluation, TermsAboveTheGradientOrderReachTheMap) {
  // The gradient form stops at n = 12; the map takes values beyond it.
  const TWavefrontResult result = EvaluateWavefront({{14, 0, 20}}, 0, 121, false, false, false);
  EXPECT_NEAR(result.Rms, 20, 0.5);
  EXPECT_NEAR(result.CorrectedRms, 20, 0.5);
  EXPECT_EQ(result.Coefficients.size(), 120u);  // order 14
}

TEST(WavefrontEvaluation, ConcurrentEvaluationsAgree) {
  // Evaluations on two pupils from many threads share the basis cache.
  const TRonchiModes modes = {{2, 2, 12}, {3, -1, -8}, {4, 0, 20}};
  const TWavefrontResult reference[2] = {EvaluateWavefront(modes, 0, 81, false, false, false),
                                         EvaluateWavefront(modes, 0.4, 81, false, false, false)};
  // Sized before the loop, so each thread writes only to its own element and the vector never
  // reallocates.
  std::vector<TWavefrontResult> results(16);
  ParallelFor(16, [&](int i) { results[size_t(i)] = EvaluateWavefront(modes, i % 2 ? 0.4 : 0, 81, false, false, false); });
  // Exact equality, not a tolerance: a result may not depend on which thread built the basis or on
  // the order in which the two pupils were requested.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[size_t(i)], reference[i % 2]) << i;
}

TEST(WavefrontEvaluation, MarechalStrehlAndSelection) {
  // 55.5 / 555 is a tenth of a wave, a phase RMS of 0.2 pi = 0.628; exp(-0.395) is 0.674.
  EXPECT_NEAR(MarechalStrehl(55.5, 555), std::exp(-std::pow(0.2 * kPi, 2)), 1e-15);
  EXPECT_NEAR(MarechalStrehl(55.5, 555), 0.674, 5e-4);
  EXPECT_EQ(MarechalStrehl(10, 0), 0.0);
  EXPECT_EQ(MarechalStrehl(10, -555), 0.0);
  EXPECT_EQ(MarechalStrehl(0, 555), 1.0);
  EXPECT_LT(MarechalStrehl(1e6, 555), 1e-300);

  TWavefrontResult result;
  // SelectWavefront returns a reference, so comparing addresses shows which image was chosen. The
  // corrected one is used only if it is asked for and its size matches Wavefront.
  result.Wavefront.Resize(4, 4, 1.0);
  EXPECT_EQ(&SelectWavefront(result, true), &result.Wavefront);  // no Corrected
  result.Corrected.Resize(4, 3, 2.0);
  EXPECT_EQ(&SelectWavefront(result, true), &result.Wavefront);  // wrong size
  result.Corrected.Resize(4, 4, 2.0);
  EXPECT_EQ(&SelectWavefront(result, true), &result.Corrected);
  EXPECT_EQ(&SelectWavefront(result, false), &result.Wavefront);
}

TEST(OpticalAnalysis, PerfectPupilMtfIsTheDiffractionLimit) {
  const TWavefrontResult perfect = EvaluateWavefront({}, 0, 241, false, false, false);
  const TMtfCurves mtf = ComputeMtf(perfect, true, 555);
  ASSERT_EQ(mtf.Frequencies.size(), size_t(kMtfSamples));
  for (int k = 0; k < kMtfSamples; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(mtf.Frequencies[size_t(k)], k / 100.0);
    EXPECT_NEAR(mtf.TheoreticalMtf[size_t(k)], DiffractionMtf(k / 100.0), 0.01);
    // With a flat wavefront both curves describe the same pupil, so they must agree exactly. The
    // 0.01 above allows for the pixelated edge of the disc.
    EXPECT_EQ(mtf.MeasuredMtf[size_t(k)], mtf.TheoreticalMtf[size_t(k)]);
  }
}

TEST(OpticalAnalysis, AberratedMtfStaysBelowTheLimit) {
  const TWavefrontResult strong = EvaluateWavefront({{2, 2, 400}, {3, 1, 300}, {4, 0, -350}}, 0.25, 121, false, false, false);
  const TMtfCurves mtf = ComputeMtf(strong, true, 555);
  EXPECT_EQ(mtf.MeasuredMtf[0], 1.0);
  EXPECT_EQ(mtf.TheoreticalMtf[0], 1.0);
  double loss = 0;
  for (int k = 1; k < kMtfSamples; ++k) {
    // The autocorrelation of a pupil with phase errors cannot exceed that of the same pupil with
    // flat phase; 1e-12 only absorbs rounding.
    EXPECT_LE(mtf.MeasuredMtf[size_t(k)], mtf.TheoreticalMtf[size_t(k)] + 1e-12) << k;
    EXPECT_GE(mtf.MeasuredMtf[size_t(k)], 0.0);
    loss += mtf.TheoreticalMtf[size_t(k)] - mtf.MeasuredMtf[size_t(k)];
  }
  EXPECT_GT(loss, 5.0);  // clearly degraded
}

TEST(OpticalAnalysis, PerfectPupilPsfIsAnAiryPattern) {
  const int d = 61;
  const TWavefrontResult perfect = EvaluateWavefront({}, 0, d, false, false, false);
  const TOpticalAnalysisData data = ComputePsf(perfect, true, 555);
  ASSERT_TRUE(data.Valid);
  ASSERT_EQ(data.GridSize, 512);
  EXPECT_EQ(data.PupilWidth, d);
  EXPECT_EQ(data.PupilHeight, d);
  const int g = data.GridSize, centre = g / 2;
  EXPECT_DOUBLE_EQ(data.Psf.At(centre, centre), 1.0);
  for (const double v : data.Psf.Data) ASSERT_LE(v, 1.0);
  EXPECT_NEAR(StrehlFromPsf(data, PupilCount(perfect)), 1.0, 1e-9);

  // First dark ring at 1.22 lambda/D: 1.22 G/D grid units for a pupil of D px
  // (D of the disc with the pupil's pixel area). The minimum is located by a
  // parabola through the lowest sample and its neighbours, on both axes.
  const double diameter = 2 * std::sqrt(PupilCount(perfect) / kPi);
  // The disc is close to 60 px wide, which puts the ring near 1.22 * 512 / 60 = 10.4 grid units.
  const double expected = 1.22 * g / diameter;
  for (int axis = 0; axis < 2; ++axis) {
    SCOPED_TRACE(axis ? "vertical" : "horizontal");
    auto at = [&](int r) { return axis ? data.Psf.At(centre + r, centre) : data.Psf.At(centre, centre + r); };
    // Starting at 1 keeps at(r - 1) on the peak or beyond it. The walk stops at the first local
    // minimum, which is the first dark ring and not a later one.
    int r = 1;
    while (at(r + 1) < at(r)) ++r;
    const double a = at(r - 1), b = at(r), c = at(r + 1);
    // Vertex of the parabola through the three samples: values 4, 1, 2 would shift the minimum by
    // 0.5 * 2 / 4 = 0.25 towards the lower neighbour.
    const double ring = r + 0.5 * (a - c) / (a - 2 * b + c);
    EXPECT_NEAR(ring, expected, 0.02 * expected);
    EXPECT_LT(b, 0.01);
    EXPECT_NEAR(at(-r), b, 1e-9);  // symmetric about the centre
  }
}

TEST(OpticalAnalysis, PsfPeakMatchesMarechalForSmallAberrations) {
  struct TCase { const char* Name; TRonchiModes Modes; };
  const TCase cases[] = {
      {"astigmatism", {{2, 2, 25}}},
      {"astigmatism lambda/16", {{2, 2, 35}}},
      {"spherical", {{4, 0, 30}}},
      {"coma", {{3, -1, 28}}},
      {"mixed", {{2, -2, 15}, {3, 1, 12}, {4, 0, -18}, {3, 3, 10}}},
      {"obstructed", {{2, 2, 20}, {4, 0, 20}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first letter of the name selects the obstruction, so another case whose name starts with
    // 'o' would also get 0.3.
    const TWavefrontResult result = EvaluateWavefront(c.Modes, c.Name[0] == 'o' ? 0.3 : 0, 61, false, false, false);
    const TOpticalAnalysisData data = ComputePsf(result, true, 555);
    const double strehl = StrehlFromPsf(data, PupilCount(result));
    EXPECT_NEAR(PsfStrehl(data, result, true), strehl, 1e-12);
    const double marechal = MarechalStrehl(result.CorrectedRms, 555);
    // The mildest case, 25 nm at 555 nm, has a phase RMS of 0.283 and an estimate of 0.923. Above
    // 0.95 the 0.02 tolerance below would say little.
    EXPECT_LT(marechal, 0.95);  // aberrated enough to tell
    EXPECT_NEAR(strehl, marechal, 0.02);
  }
}

TEST(OpticalAnalysis, GridSizeAndErrors) {
  struct TSize { int W, H, G; };
  // The sizes fit a power of two of at least eight times the longer side, up to 2048: 64 gives
  // 512, 100 needs 800 and gets 1024, 300 would need 2400 and stays at 2048. Longer sides get the
  // power of two that holds them, such as 4096 for 3000.
  constexpr TSize kSizes[] = {{241, 241, 2048}, {200, 200, 2048}, {60, 60, 512}, {63, 63, 512},
                              {64, 64, 512},    {100, 90, 1024},  {300, 300, 2048}, {3000, 3000, 4096},
                              {2, 5000, 8192}};
  for (const TSize& s : kSizes) EXPECT_EQ(PsfGridSize(s.W, s.H), s.G) << s.W << " x " << s.H;

  TOpticalAnalysisData data;
  // The record starts with stale contents, so the checks after the failed call prove that it was
  // cleared and not merely left untouched.
  data.Valid = true;
  data.GridSize = 7;
  data.Psf.Resize(2, 2, 1.0);
  TWavefrontResult one;
  one.Wavefront.Resize(1, 1);
  one.Pupil.Resize(1, 1, 1);
  EXPECT_EQ(ErrorOf([&] { ComputePsf(one, true, 555, data); }), "The wavefront for PSF is unavailable.");
  EXPECT_FALSE(data.Valid);
  EXPECT_TRUE(data.Psf.Empty());
  EXPECT_EQ(data.GridSize, 0);

  TWavefrontResult single;
  single.Wavefront.Resize(5, 5);
  single.Pupil.Resize(5, 5);
  EXPECT_EQ(ErrorOf([&] { ComputeMtf(single, true, 555); }), "The pupil mask is empty.");
  // The MTF error of a PSF run leaves the record cleared as well.
  data.Valid = true;
  EXPECT_EQ(ErrorOf([&] { ComputePsf(single, true, 555, data); }), "The pupil mask is empty.");
  EXPECT_FALSE(data.Valid);
  EXPECT_TRUE(data.Psf.Empty() && data.MeasuredMtf.empty());
  // One set pixel passes the check for an empty mask and must be caught by the separate check on
  // its size.
  single.Pupil.At(2, 3) = 1;
  EXPECT_EQ(ErrorOf([&] { ComputeMtf(single, true, 555); }), "The pupil mask is too small for MTF calculation.");
  EXPECT_EQ(ErrorOf([] { ComputeMtf(TWavefrontResult{}, false, 555); }), "The wavefront for MTF is unavailable.");

  // A wavelength <= 0 means 555 nm.
  const TWavefrontResult aberrated = EvaluateWavefront({{2, 2, 60}}, 0, 41, false, false, false);
  EXPECT_EQ(ComputeMtf(aberrated, true, 0).MeasuredMtf, ComputeMtf(aberrated, true, 555).MeasuredMtf);
  // Guards the comparison above: the curve does depend on the wavelength, so equality at 0 and 555
  // is not trivial.
  EXPECT_NE(ComputeMtf(aberrated, true, 0).MeasuredMtf, ComputeMtf(aberrated, true, 700).MeasuredMtf);
}
