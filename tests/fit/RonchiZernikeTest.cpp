/*
 * Checks the Zernike layer from the bottom up: mode lists and names, radial polynomials, values
 * with gradients, the orthonormal basis on a pixel mask, its cache, and the fit that uses it.
 * Results are compared with closed forms, with a second way of computing the same quantity, or
 * with sums taken over the mask. BasisFor builds a basis directly, while CachedBasisFor and
 * FitZernike run under ProgramLock. The cache and its counters are shared by the whole process, so
 * tests that read the counters clear it first.
 */
#include "fit/RonchiZernike.h"

#include "core/RonchiParallel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>
#include <random>

namespace {

constexpr double kPi = std::numbers::pi;

// A d x d mask of the pupil eps <= r <= 1 in the grid's pupil coordinates.
TByteMask Annulus(int d, double eps) {
  TByteMask mask(d, d);
  // For odd d the origin falls on a pixel, for even d between four: d = 64 gives c = 31.5. d must
  // be at least 2, since c is 0 for a single pixel and the divisions below would fail.
  const double c = (d - 1) * 0.5;
  for (int row = 0; row < d; ++row)
    for (int column = 0; column < d; ++column) {
      const double x = (column - c) / c, y = (row - c) / c, r2 = x * x + y * y;
      // Both edges are inclusive, and with eps = 0 the second test holds for any radius, which
      // gives the full disc.
      mask.At(row, column) = (r2 <= 1 && r2 >= eps * eps) ? 1 : 0;
    }
  return mask;
}

// Largest deviation of (1/S) B B^T from the identity.
double GramDeviation(const TZernikeBasisContext& context) {
  double worst = 0;
  // The product matrix is symmetric, so the lower triangle with its diagonal is enough. Diagonal
  // entries are compared with 1 and the others with 0.
  for (int i = 0; i < context.ModeCount; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < context.SampleCount; ++k) s += context.Basis.At(i, k) * context.Basis.At(j, k);
      worst = std::max(worst, std::abs(s / context.SampleCount - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

// Bypasses the cache and its counters and takes no lock, so the returned status and context come
// from a fresh build.
TPupilBasis BasisFor(const TByteMask& mask, int order) {
  TIntArray n, m;
  ListZernikeModes(order, n, m);
  return BuildPupilBasis(Width(mask), Height(mask), mask, n, m);
}

TPupilBasis CachedBasisFor(const TByteMask& mask, int order) {
  TIntArray n, m;
  ListZernikeModes(order, n, m);
  // The lock is held across the lookup and any build. A caller must not already hold it, since
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> guard(ProgramLock());
  return GetPupilBasis(Width(mask), Height(mask), mask, n, m);
}

// The fallback text differs from the messages expected here, so a call that fails to throw does
// not pass unnoticed.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(ZernikeModes, ListOrderAndNames) {
  TIntArray n, m;
  // Order N has (N + 1)(N + 2) / 2 modes: 15 for 4, 91 for 12. They are sorted by n, then by m
  // from -n to n in steps of 2, so Z(n,m) sits at index n(n + 1) / 2 + (n + m) / 2; for Z(4,0)
  // that is 10 + 2 = 12.
  EXPECT_EQ(ListZernikeModes(4, n, m), 15);
  EXPECT_EQ(n.back(), 4);
  EXPECT_EQ(m.back(), 4);
  EXPECT_EQ(n[12], 4);  // the 13th mode is spherical aberration
  EXPECT_EQ(m[12], 0);
  const TIntArray expectedN = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3}, expectedM = {0, -1, 1, -2, 0, 2, -3, -1, 1, 3};
  EXPECT_EQ(TIntArray(n.begin(), n.begin() + 10), expectedN);
  EXPECT_EQ(TIntArray(m.begin(), m.begin() + 10), expectedM);
  EXPECT_EQ(ListZernikeModes(12, n, m), 91);
  // The arrays still hold the 91 modes of the previous call, so this also checks that a negative
  // order empties them.
  EXPECT_EQ(ListZernikeModes(-1, n, m), 0);
  EXPECT_TRUE(n.empty() && m.empty());

  struct TCase { int N, M; const char* Name; };
  // Negative m goes with the Y or 45 degree form and positive m with the X or 0 degree form. Pairs
  // without a name of their own fall back to Z(n,m), from Z(4,2) on.
  constexpr TCase kCases[] = {{0, 0, "Piston"},       {1, -1, "Tilt Y"},    {1, 1, "Tilt X"},
                              {2, -2, "Astigmatism 45 deg"}, {2, 0, "Defocus"}, {2, 2, "Astigmatism 0 deg"},
                              {3, -3, "Trefoil Y"},    {3, -1, "Coma Y"},     {3, 1, "Coma X"},
                              {3, 3, "Trefoil X"},     {4, 0, "Spherical aberration"}, {4, 2, "Z(4,2)"},
                              {6, 0, "Z(6,0)"},        {4, -4, "Z(4,-4)"}};
  for (const TCase& c : kCases) EXPECT_EQ(ZernikeModeName(c.N, c.M), c.Name);
}

TEST(ZernikeRadial, ClosedFormsAndInvalidPairs) {
  struct TCase { const char* Name; int N, M; double (*Expected)(double); };
  // The last two rows are invalid pairs, m larger than n and n - m odd; both radial functions must
  // return 0 for them instead of failing.
  const TCase cases[] = {
      {"R00", 0, 0, [](double) { return 1.0; }},
      {"R11", 1, 1, [](double r) { return r; }},
      {"R20", 2, 0, [](double r) { return 2 * r * r - 1; }},
      {"R31", 3, 1, [](double r) { return 3 * r * r * r - 2 * r; }},
      {"R40", 4, 0, [](double r) { return 6 * std::pow(r, 4) - 6 * r * r + 1; }},
      {"R42", 4, 2, [](double r) { return 4 * std::pow(r, 4) - 3 * r * r; }},
      {"R60", 6, 0, [](double r) { return 20 * std::pow(r, 6) - 30 * std::pow(r, 4) + 12 * r * r - 1; }},
      {"R2-2 uses |m|", 2, -2, [](double r) { return r * r; }},
      {"R12 n<m", 1, 2, [](double) { return 0.0; }},
      {"R31 odd", 3, 0, [](double) { return 0.0; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Includes both ends of the range: at 0 only the constant term is left, and at 1 the
    // alternating terms of the sum cancel the most.
    for (const double rho : {0.0, 0.3, 0.71, 1.0}) {
      EXPECT_NEAR(ZernikeRadial(c.N, c.M, rho), c.Expected(rho), 1e-14) << rho;
      EXPECT_NEAR(ZernikeRadialJacobi(c.N, c.M, rho), c.Expected(rho), 1e-13) << rho;
    }
  }
  // R(n, m, 1) = 1 for every valid pair, in both forms.
  for (int n = 0; n <= 20; ++n)
    for (int m = n % 2; m <= n; m += 2) {
      EXPECT_NEAR(ZernikeRadial(n, m, 1.0), 1.0, 1e-12) << n << "," << m;
      EXPECT_NEAR(ZernikeRadialJacobi(n, m, 1.0), 1.0, 1e-12) << n << "," << m;
    }
}

TEST(ZernikeRadial, JacobiRecurrenceMatchesExplicitSum) {
  // At n = 12 both forms apply; the explicit sum is exact there up to its
  // cancellation (coefficients up to 5544), so agreement to 1e-12 is tight.
  for (int m = 0; m <= 12; m += 2)
    for (int i = 0; i <= 200; ++i) {
      const double rho = i / 200.0;
      EXPECT_NEAR(ZernikeRadialJacobi(12, m, rho), ZernikeRadialSum(12, m, rho), 1e-12) << m << " " << rho;
      // Exact equality shows that up to n = 12 ZernikeRadial takes the explicit sum itself, and
      // not just a value close to it.
      EXPECT_EQ(ZernikeRadial(12, m, rho), ZernikeRadialSum(12, m, rho));
    }
  // Above n = 12 ZernikeRadial is the recurrence.
  EXPECT_EQ(ZernikeRadial(14, 0, 0.4), ZernikeRadialJacobi(14, 0, 0.4));
  // The tolerance is ten times wider than at n = 12, because the larger coefficients of order 14
  // lose more digits when they cancel.
  EXPECT_NEAR(ZernikeRadialJacobi(14, 0, 0.4), ZernikeRadialSum(14, 0, 0.4), 1e-11);
}

TEST(ZernikeValue, ConventionsAndPoints) {
  // Terms have unit RMS on the disc: the factor is sqrt(n + 1) for m = 0 and sqrt(2(n + 1))
  // otherwise. Z(1,1) is therefore 2 rho cos(theta), which is 1 at rho = 0.5.
  EXPECT_NEAR(ZernikeValue(1, 1, 0.5, 0), 1.0, 1e-15);
  const TZernikePoint tiltX = ZernikeWithGradient(1, 1, 0.5, 0);
  EXPECT_NEAR(tiltX.Value, 1.0, 1e-15);
  EXPECT_NEAR(tiltX.Dx, 2.0, 1e-15);
  EXPECT_NEAR(tiltX.Dy, 0.0, 1e-15);
  // At the origin the angle is undefined, yet the slope of a tilt is 2 everywhere, so the gradient
  // must not depend on dividing by rho.
  const TZernikePoint tiltY = ZernikeWithGradient(1, -1, 0, 0);
  EXPECT_EQ(tiltY.Value, 0.0);
  EXPECT_NEAR(tiltY.Dx, 0.0, 1e-15);
  EXPECT_NEAR(tiltY.Dy, 2.0, 1e-15);
  // theta runs from +x towards +y: Z(1,-1) = 2 y.
  EXPECT_NEAR(ZernikeValue(1, -1, 0.5, kPi / 2), 1.0, 1e-15);
  // sqrt(3) * (2 rho^2 - 1) at the centre.
  EXPECT_NEAR(ZernikeValue(2, 0, 0, 0), -std::sqrt(3.0), 1e-15);
  // sqrt(6) * rho^2 * sin(2 theta), at its largest for 45 degrees on the rim.
  EXPECT_NEAR(ZernikeValue(2, -2, 1, kPi / 4), std::sqrt(6.0), 1e-14);
  // Beyond the explicit order the gradient form is off, the value form is not.
  EXPECT_EQ(ZernikeWithGradient(14, 0, 0.3, 0.2), TZernikePoint{});
  // The radial part is 1 on the rim, so only the factor sqrt(n + 1) = sqrt(15) is left.
  EXPECT_NEAR(ZernikeValue(14, 0, 1, 0), std::sqrt(15.0), 1e-11);
  // Invalid pairs give a zero point and not an error: here n - m is odd, and in the next line m is
  // larger than n.
  EXPECT_EQ(ZernikeWithGradient(3, 0, 0.3, 0.2), TZernikePoint{});
  EXPECT_EQ(ZernikeWithGradient(2, 4, 0.3, 0.2), TZernikePoint{});
  EXPECT_EQ(ZernikeValue(3, 2, 0.5, 1), 0.0);
}

TEST(ZernikeValue, TextbookTermsOrthonormalOnDisc) {
  // Equal-area sampling of the unit disc: ring midpoints in rho^2 (error of
  // order 1/rings^2 for polynomials in rho^2) and an angular grid finer than
  // twice the largest m (exact for the trigonometric parts).
  constexpr int kRings = 600, kAngles = 64;
  TIntArray n, m;
  const int count = ListZernikeModes(8, n, m);
  std::vector<std::vector<double>> values(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    for (int ring = 0; ring < kRings; ++ring) {
      // Midpoints evenly spaced in rho^2 give rings of equal area, so the plain mean over the
      // samples needs no weights. The first radius is sqrt(0.5 / 600) = 0.029, never 0.
      const double rho = std::sqrt((ring + 0.5) / kRings);
      for (int a = 0; a < kAngles; ++a) values[size_t(i)].push_back(ZernikeValue(n[i], m[i], rho, 2 * kPi * a / kAngles));
    }
  const double samples = double(kRings) * kAngles;
  double worst = 0;
  for (int i = 0; i < count; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (size_t k = 0; k < values[size_t(i)].size(); ++k) s += values[size_t(i)][k] * values[size_t(j)][k];
      // The mean product should be 1 for a mode with itself and 0 for two different modes. The
      // 1e-3 limit covers the radial sampling error.
      worst = std::max(worst, std::abs(s / samples - (i == j ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-3);
}

TEST(ZernikeValue, GradientMatchesCentralDifferences) {
  TIntArray n, m;
  const int count = ListZernikeModes(12, n, m);
  struct TPoint { double X, Y; };
  // The origin and the point at 1e-9 test the gradient where the angle is undefined or badly
  // determined; the point at -0.999 stays inside the disc even after the step.
  constexpr TPoint kPoints[] = {{0, 0}, {0.3, -0.2}, {-0.61, 0.45}, {0.0, 0.9}, {-0.999, 0.0}, {1e-9, -2e-9}};
  // A compromise for central differences: the truncation error falls with the square of the step,
  // while the rounding error grows as the step shrinks.
  constexpr double kStep = 1e-5;
  for (int i = 0; i < count; ++i)
    for (const TPoint& p : kPoints) {
      SCOPED_TRACE(StrFormat("Z(%d,%d) at (%g, %g)", n[i], m[i], p.X, p.Y));
      const TZernikePoint z = ZernikeWithGradient(n[i], m[i], p.X, p.Y);
      const double rho = std::hypot(p.X, p.Y);
      EXPECT_NEAR(z.Value, ZernikeValue(n[i], m[i], rho, std::atan2(p.Y, p.X)), 1e-11);
      auto value = [&](double x, double y) { return ZernikeWithGradient(n[i], m[i], x, y).Value; };
      const double dx = (value(p.X + kStep, p.Y) - value(p.X - kStep, p.Y)) / (2 * kStep);
      const double dy = (value(p.X, p.Y + kStep) - value(p.X, p.Y - kStep)) / (2 * kStep);
      // Makes the tolerance relative for the steep high-order terms and absolute where the slope
      // is near zero.
      const double scale = 1 + std::abs(dx) + std::abs(dy);
      EXPECT_NEAR(z.Dx, dx, 1e-6 * scale);
      EXPECT_NEAR(z.Dy, dy, 1e-6 * scale);
      EXPECT_TRUE(std::isfinite(z.Dx) && std::isfinite(z.Dy));
    }
}

TEST(ZernikeValue, EvaluateModesSumsAndSkipsZeros) {
  const TRonchiModes modes = {{2, 2, 30}, {3, -1, -12.5}, {4, 0, 0}, {1, 1, 4}};
  const double x = 0.37, y = -0.52;
  // The reference sum includes the term with coefficient 0, whose contribution is nothing, so
  // skipping it in EvaluateModes must not change the result.
  TZernikePoint expected;
  for (const TRonchiMode& mode : modes) {
    const TZernikePoint z = ZernikeWithGradient(mode.N, mode.M, x, y);
    expected.Value += mode.Coefficient * z.Value;
    expected.Dx += mode.Coefficient * z.Dx;
    expected.Dy += mode.Coefficient * z.Dy;
  }
  const TZernikePoint sum = EvaluateModes(modes, x, y);
  EXPECT_NEAR(sum.Value, expected.Value, 1e-12);
  EXPECT_NEAR(sum.Dx, expected.Dx, 1e-12);
  EXPECT_NEAR(sum.Dy, expected.Dy, 1e-12);
  EXPECT_NEAR(EvaluateModesValue(modes, x, y), sum.Value, 1e-12);
  EXPECT_EQ(EvaluateModes({}, x, y), TZernikePoint{});
  // A non-number in a skipped term does not reach the sum.
  const TZernikePoint withNan = EvaluateModes({{2, 2, 30}, {8, 0, 0}}, std::nan(""), 0.1);
  EXPECT_TRUE(std::isnan(withNan.Value));
  // Above order 12 only the value form contributes.
  const TRonchiModes high = {{14, 0, 5}};
  EXPECT_EQ(EvaluateModes(high, 0.2, 0.1).Value, 0.0);
  // The angle can be 0 because a term with m = 0 does not depend on it; only the radius has to
  // match the point.
  EXPECT_NEAR(EvaluateModesValue(high, 0.2, 0.1), 5 * ZernikeValue(14, 0, std::hypot(0.2, 0.1), 0), 1e-12);
}

TEST(ZernikeBasis, MemoryMessage) {
  // 91 * 1474560 values of 8 bytes are 1073479680 bytes, just under 2^30 = 1073741824, so the
  // message is empty.
  EXPECT_EQ(ZernikeMemoryMessage(91, 1474560, "Zernike fit"), "");  // just below 1 GiB
  // 91 * 2000000 * 8 bytes are 1388.55 MiB, reported as 1389.
  EXPECT_EQ(ZernikeMemoryMessage(91, 2000000, "Zernike fit"),
            "Zernike fit: 91 Zernike modes on 2000000 samples need 1389 MiB (limit 1024 MiB); reduce the Zernike "
            "order, bin or crop the images.");
  // The product of 45000 and 60000 is 2.7e9 and exceeds a 32-bit int, so the size has to be
  // computed in a wider type. The first 44 characters end at "need", which leaves the size itself
  // out of the comparison.
  EXPECT_EQ(ZernikeMemoryMessage(45000, 60000, "x").substr(0, 44), "x: 45000 Zernike modes on 60000 samples need");
}

TEST(ZernikeBasis, OrthonormalOnRaggedAndAnnularMasks) {
  // The fixed seed makes the ragged mask the same in each run. A number is drawn only for pixels
  // inside the disc, because the test of v comes first.
  std::mt19937 random(7);
  TByteMask ragged = Annulus(61, 0);
  for (auto& v : ragged.Data)
    if (v && random() % 5 == 0) v = 0;  // a fifth of the pixels dropped
  // Column 30 is the middle of the 61 columns, so the vane runs through the centre and splits the
  // pupil in two.
  for (int row = 0; row < 61; ++row) ragged.At(row, 30) = 0;  // and a spider vane
  ragged.At(3, 3) = 255;  // a stray pixel outside the disc counts as inside

  struct TCase { const char* Name; TByteMask Mask; int Order; };
  const TCase cases[] = {{"full disc", Annulus(81, 0), 12},
                         {"annulus 0.3", Annulus(81, 0.3), 10},
                         {"annulus 0.5", Annulus(101, 0.5), 8},
                         {"ragged", ragged, 10},
                         {"ring 0.95", Annulus(31, 0.95), 9},
                         {"ring 0.9", Annulus(41, 0.9), 10},
                         {"even grid", Annulus(64, 0.2), 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TPupilBasis basis = BasisFor(c.Mask, c.Order);
    // Stops the test before the context is dereferenced: a failed build has none.
    ASSERT_EQ(basis.Status, TZernikeBasisStatus::Ok);
    const TZernikeBasisContext& context = *basis.Context;
    EXPECT_EQ(context.ModeCount, (c.Order + 1) * (c.Order + 2) / 2);
    EXPECT_LT(GramDeviation(context), 1e-12);
    // Row 0 is piston. Scaled to unit mean square it is 1 at each sample, which makes its
    // coefficient in a fit the plain mean.
    for (int k = 0; k < context.SampleCount; ++k) ASSERT_NEAR(context.Basis.At(0, k), 1.0, 1e-14);
  }

  // Layout of the context on a small mask.
  TByteMask small(5, 4);
  // The mask has 5 rows and 4 columns, and the four pixels are set in row-major order, the order
  // in which the samples must come out. The value 2 counts as inside like 1.
  small.At(0, 1) = 1;
  small.At(2, 0) = 2;
  small.At(2, 3) = 1;
  small.At(4, 2) = 1;
  const TPupilBasis tiny = BasisFor(small, 1);
  ASSERT_EQ(tiny.Status, TZernikeBasisStatus::Ok);
  EXPECT_EQ(tiny.Context->SampleCount, 4);
  EXPECT_EQ(tiny.Context->SampleColumns, (TIntArray{1, 0, 3, 2}));
  EXPECT_EQ(tiny.Context->SampleRows, (TIntArray{0, 2, 2, 4}));
  EXPECT_DOUBLE_EQ(tiny.Context->CenterX, 1.5);
  EXPECT_DOUBLE_EQ(tiny.Context->CenterY, 2.0);
  // The radius reaches the farthest sample: row 0, column 1 is 2 rows and 0.5 columns from the
  // centre, while row 2, column 0 is only 1.5 away.
  EXPECT_DOUBLE_EQ(tiny.Context->Radius, std::hypot(2.0, 0.5));
}

TEST(ZernikeBasis, DegenerateMasks) {
  TByteMask centre(9, 9);
  centre.At(4, 4) = 1;
  struct TCase { const char* Name; TByteMask Mask; int Order; };
  TByteMask few = Annulus(5, 0);  // 21 pixels < 28 modes of order 6
  // The single pixel would be enough in number for the one mode of order 0, but it has no extent
  // from which a radius could be taken, so it is refused with the same status.
  const TCase cases[] = {{"too few samples", few, 6}, {"centre pixel only", centre, 0}, {"empty", TByteMask(8, 8), 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BasisFor(c.Mask, c.Order).Status, TZernikeBasisStatus::TooFewSamples);
    TDoubleImage wavefront(Height(c.Mask), Width(c.Mask));
    // FitZernike is called with the program lock held. The guard belongs to one pass of the loop
    // and is released before the next case builds its basis.
    std::lock_guard<std::mutex> guard(ProgramLock());
    EXPECT_EQ(ErrorOf([&] { FitZernike(wavefront, c.Mask, c.Order, {}); }),
              "The pupil mask does not contain enough samples for the Zernike fit.");
  }
}

TEST(ZernikeBasis, SingularModeOnNarrowAnnulus) {
  // Rings of 0.95 obstruction on small grids. On 16 px all 8 samples lie at
  // one radius, so defocus equals piston there. On 25 px, Z(6,4) is dependent
  // on the earlier modes up to rounding (Householder QR leaves 7e-14 of it):
  // one Gram-Schmidt pass leaves a remainder of 4e-13 that would become a
  // basis row far from orthogonal.
  struct TCase { const char* Name; int D, Order, Singular; };
  // Singular is the index in the mode list: Z(2,0) is at 3 + 1 = 4 and Z(6,4) at 21 + 5 = 26. The
  // 8 samples of the first ring exceed the 6 modes of order 2, so the sample count alone does not
  // reject it.
  constexpr TCase kCases[] = {{"one radius", 16, 2, 4}, {"rounding-level remainder", 25, 6, 26}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TByteMask ring = Annulus(c.D, 0.95);
    const TPupilBasis basis = BasisFor(ring, c.Order);
    ASSERT_EQ(basis.Status, TZernikeBasisStatus::Singular);
    EXPECT_EQ(basis.SingularIndex, c.Singular);
    EXPECT_EQ(basis.Context, nullptr);
    // Resets the cache and its counters, so the zeros checked below belong to this failed fit
    // alone.
    ClearZernikeCache();
    TDoubleImage wavefront(c.D, c.D);
    {
      std::lock_guard<std::mutex> guard(ProgramLock());
      EXPECT_EQ(ErrorOf([&] { FitZernike(wavefront, ring, c.Order, {}); }), "Singular annular Zernike mode.");
    }
    const TZernikeCacheStats stats = ZernikeCacheStats();
    EXPECT_EQ(stats.UsedSlots, 0);  // a failed build is not stored
    EXPECT_EQ(stats.Stores, 0);
  }
}

TEST(ZernikeBasis, MemoryLimitStopsBeforeAllocating) {
  TByteMask big(1300, 1300, 1);  // 91 modes on 1.69 M samples need 1173 MiB
  // The images are small next to the basis, about 13 MiB for this one, so the test itself needs
  // little memory as long as the limit is checked before the basis is allocated.
  TDoubleImage wavefront(1300, 1300);
  std::lock_guard<std::mutex> guard(ProgramLock());
  EXPECT_EQ(ErrorOf([&] { FitZernike(wavefront, big, 12, {}); }),
            "Zernike fit: 91 Zernike modes on 1690000 samples need 1173 MiB (limit 1024 MiB); reduce the Zernike "
            "order, bin or crop the images.");
}

TEST(ZernikeCache, HitMissAndLeastRecentlyUsedEviction) {
  // The exact counter values below rely on this reset, as other tests in the same process use the
  // cache too.
  ClearZernikeCache();
  const TByteMask a = Annulus(41, 0), b = Annulus(41, 0.3), c = Annulus(45, 0);
  const TPupilBasis first = CachedBasisFor(a, 4);
  ASSERT_EQ(first.Status, TZernikeBasisStatus::Ok);
  const TPupilBasis again = CachedBasisFor(a, 4);
  // Compares the contexts by address: equal contents would not prove a hit, since a rebuild gives
  // the same numbers.
  EXPECT_EQ(again.Context, first.Context);  // served from the cache
  EXPECT_EQ(ZernikeCacheStats(), (TZernikeCacheStats{.Hits = 1, .Misses = 1, .Stores = 1, .UsedSlots = 1}));

  // Same mask, other mode list, and an equal mask with other inside values: a
  // miss and a hit.
  EXPECT_NE(CachedBasisFor(a, 5).Context, first.Context);  // takes slot 1
  TByteMask a255 = a;
  // Only zero or nonzero matters for the key, so a mask of 255 finds the entry stored for a mask
  // of 1.
  for (auto& v : a255.Data) v = v ? 255 : 0;
  EXPECT_EQ(CachedBasisFor(a255, 4).Context, first.Context);
  EXPECT_EQ(ZernikeCacheStats(), (TZernikeCacheStats{.Hits = 2, .Misses = 2, .Stores = 2, .UsedSlots = 2}));

  // a (order 4) was used last, so b evicts a (order 5); then c evicts b.
  const TPupilBasis withB = CachedBasisFor(b, 4);
  // Besides checking the hit, this marks a as used last, so the next miss evicts b and not a.
  EXPECT_EQ(CachedBasisFor(a, 4).Context, first.Context);
  const TPupilBasis withC = CachedBasisFor(c, 4);
  EXPECT_EQ(CachedBasisFor(a, 4).Context, first.Context);
  EXPECT_EQ(CachedBasisFor(c, 4).Context, withC.Context);
  // c was used last, so rebuilding b evicts a. In total b, c and b again are the three evictions,
  // and the three lookups since the previous count raise the hits from 2 to 5.
  EXPECT_NE(CachedBasisFor(b, 4).Context, withB.Context);  // rebuilt
  EXPECT_EQ(ZernikeCacheStats(),
            (TZernikeCacheStats{.Hits = 5, .Misses = 5, .Stores = 5, .Evictions = 3, .UsedSlots = 2}));

  // A hash collision alone is no hit: the mask itself is compared.
  TByteMask other = a;
  other.At(20, 20) = 0;
  EXPECT_NE(ZernikeMaskHash(other), ZernikeMaskHash(a));
  EXPECT_EQ(ZernikeMaskHash(a255), ZernikeMaskHash(a));
  // Both masks hold 24 zeros and differ only in shape, so the dimensions must enter the hash.
  EXPECT_NE(ZernikeMaskHash(TByteMask(4, 6)), ZernikeMaskHash(TByteMask(6, 4)));
  ClearZernikeCache();
  EXPECT_EQ(ZernikeCacheStats(), TZernikeCacheStats{});
}

TEST(ZernikeFit, ReproducesCombinationsAndExcludes) {
  ClearZernikeCache();
  const int d = 71;
  const TByteMask mask = Annulus(d, 0.35);
  const TRonchiModes modes = {{0, 0, 40}, {1, 1, 25}, {2, 0, -60}, {2, -2, 33}, {3, 1, 17}, {4, 0, -21}, {4, 4, 9}};
  TDoubleImage wavefront(d, d);
  const double c = (d - 1) * 0.5;
  for (int row = 0; row < d; ++row)
    for (int column = 0; column < d; ++column)
      if (mask.At(row, column)) wavefront.At(row, column) = EvaluateModes(modes, (column - c) / c, (row - c) / c).Value;
  const TZernikeExclusions exclusions{.Tilt = true, .Defocus = true, .Coma = true};
  TZernikeFitResult fit;
  {
    std::lock_guard<std::mutex> guard(ProgramLock());
    fit = FitZernike(wavefront, mask, 4, exclusions);
  }
  ASSERT_EQ(fit.Coefficients.size(), 15u);
  double mean = 0, count = 0;
  // The mean has to be taken from the pixels: on an annulus defocus and spherical aberration do
  // not average to zero, so it is not simply the piston coefficient 40.
  for (int k = 0; k < d * d; ++k)
    if (mask.Data[size_t(k)]) {
      mean += wavefront.Data[size_t(k)];
      ++count;
    }
  mean /= count;
  // The full image is the wavefront minus its mean (piston) on the pupil.
  double sum2 = 0, low = 1e300, high = -1e300, worst = 0;
  for (int k = 0; k < d * d; ++k) {
    // Pixels outside the pupil must be exactly 0 and take no part in the mean, RMS or extremes.
    if (!mask.Data[size_t(k)]) {
      ASSERT_EQ(fit.Full.Data[size_t(k)], 0.0);
      ASSERT_EQ(fit.Corrected.Data[size_t(k)], 0.0);
      continue;
    }
    const double v = wavefront.Data[size_t(k)] - mean;
    worst = std::max(worst, std::abs(fit.Full.Data[size_t(k)] - v));
    sum2 += v * v;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_LT(worst, 1e-10);
  EXPECT_NEAR(fit.Rms, std::sqrt(sum2 / count), 1e-10);
  EXPECT_NEAR(fit.PeakToValley, high - low, 1e-10);
  // Piston is the pupil mean; the orthonormal basis splits the RMS exactly.
  EXPECT_NEAR(fit.Coefficients[0].Value, mean, 1e-10);
  double included2 = 0;
  for (const TZernikeCoefficient& coefficient : fit.Coefficients) {
    SCOPED_TRACE(coefficient.Name);
    EXPECT_EQ(coefficient.Name, ZernikeModeName(coefficient.N, coefficient.M));
    // Piston falls under N <= 1 and is excluded although the exclusions do not name it; tilt,
    // defocus and coma are the ones asked for.
    const bool excluded = (coefficient.N <= 1) || (coefficient.N == 2 && coefficient.M == 0) ||
                          (coefficient.N == 3 && std::abs(coefficient.M) == 1);
    EXPECT_EQ(coefficient.Included, !excluded);
    if (coefficient.Included) included2 += coefficient.Value * coefficient.Value;
  }
  // The basis is orthonormal on this very mask, so the squares of the included coefficients add up
  // to the mean square of the corrected map without cross terms.
  EXPECT_NEAR(fit.CorrectedRms, std::sqrt(included2), 1e-10);
  // Modes the wavefront does not hold come out zero.
  EXPECT_NEAR(fit.Coefficients[10].Value, 0.0, 1e-10);  // Z(4,-4)
}
