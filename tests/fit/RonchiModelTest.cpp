/*
 * Tests the blurred bar profile and the least-squares model built on it. The model tests share one
 * path: observations and options go through BuildFitContext, a parameter vector is drawn or set by
 * hand, and EvaluateResiduals returns the cost, the residuals and, on request, the normal
 * equations. Derivatives are compared with central differences, and rendered images with the
 * parameters that made them. Other tests cover the parameter bounds, the grouping of images by
 * direction and side, the work estimate and the default options. The parameter vector holds the
 * modes first, then two common corrections, then one block per image, and the helpers here depend
 * on that order.
 */
#include "fit/RonchiFitInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/fit/RonchiModelFixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Turns a position in the parameter vector into a label for failure messages. With 7 modes, 0 to 6
// are modes, 7 and 8 the common corrections, and index 9 gives (9 - 7 - 2) % kImageParamCount = 0,
// the first parameter of image 0.
const char* KindName(int index, int modes) {
  if (index < modes) return "mode";
  if (index == modes) return "CommonDeltaZ";
  if (index == modes + 1) return "CommonDeltaAngle";
  return kImageParams[(index - modes - 2) % kImageParamCount].Name;
}

// A small three-image set: two images at the same z (so the third prior row
// counts), one behind focus at another turn; seven modes.
struct TSmallSet {
  TRonchiObservations Observations;
  TRonchiFitOptions Options = DefaultFitOptions();
  TSmallSet() {
    Options.ModeN = {2, 2, 3, 3, 4, 3, 3};
    Options.ModeM = {-2, 2, -1, 1, 0, 3, -3};
    Observations.push_back(MakeGridObservation("A", 10, 20, -2.5, 27));
    // The 1e-10 offset shows that equal z is judged with a tolerance: BuildFitContext must still
    // pair B with A, which a later test asserts as SameZIndex {-1, 0, -1}.
    Observations.push_back(MakeGridObservation("B", 10, 20, -2.5 + 1e-10, 27));
    Observations.push_back(MakeGridObservation("C", 12, 115, 3.0, 31, 0.05, 0.3));
    Observations[2].BackgroundShape = true;
  }
};

TParams RandomParameters(const TFitContext& context, std::mt19937& generator) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int n = context.ModeCount;
  TParams p(size_t(ParamCount(context)), 0.0);
  for (int j = 0; j < n; ++j) p[size_t(j)] = 200 * u(generator);
  p[size_t(n + kCommonDeltaZ)] = 0.05 * u(generator);
  p[size_t(n + kCommonDeltaAngle)] = 0.05 * u(generator);
  for (int k = 0; k < context.ImageCount; ++k) {
    const size_t b = size_t(ImageBase(context, k));
    p[b + kShift] = 0.05 * u(generator);
    p[b + kDeltaZ] = 0.05 * u(generator);
    p[b + kDeltaAngle] = 0.02 * u(generator);
    p[b + kOffset] = 0.1 * u(generator);
    p[b + kGain] = 1 + 0.2 * u(generator);
    p[b + kGainX] = 0.2 * u(generator);
    p[b + kGainY] = 0.2 * u(generator);
    p[b + kGainR2] = 0.2 * u(generator);
    p[b + kBlur] = 0.175 + 0.125 * u(generator);
    p[b + kDuty] = 0.5 + 0.2 * u(generator);
    p[b + kBackground] = 0.15 + 0.35 * u(generator);
  }
  return p;
}

// Finite-difference step of a parameter: about 1e-5 of its typical scale.
double Step(int index, int modes) {
  if (index < modes) return 1e-3;  // nm
  // The common corrections take the same step as the per-image ones: with 7 modes, index 7 maps to
  // kDeltaZ and index 8 to kDeltaAngle. Other indices are reduced to their place within an image
  // block.
  const int kind = index < modes + 2 ? (index == modes ? kDeltaZ : kDeltaAngle) : (index - modes - 2) % kImageParamCount;
  switch (kind) {
    case kDeltaAngle: return 1e-7;
    case kShift: case kDeltaZ: return 1e-7;
    default: return 1e-6;
  }
}

}  // namespace

TEST(RonchiProfile, HarmonicCountFollowsTheBlur) {
  struct TCase { double Sigma; int Count; };
  const TCase cases[] = {{0.45, 2}, {0.12, 7}, {0.08, 11}, {0.02, 45}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sigma);
    const TRonchiProfileTable table = BuildProfileTable(c.Sigma, 0.5);
    EXPECT_EQ(table.Count, c.Count);
    // The last harmonic kept is damped by at least 1e-7, the next one is not.
    EXPECT_GE(std::exp(-2 * kPi * kPi * c.Count * c.Count * c.Sigma * c.Sigma), 1e-7);
    EXPECT_LT(std::exp(-2 * kPi * kPi * (c.Count + 1.0) * (c.Count + 1.0) * c.Sigma * c.Sigma), 1e-7);
  }
  // The damping rule alone would ask for 903 harmonics at this blur, so 200 is a hard cap. A NaN
  // blur must end with an empty table rather than an undefined count.
  EXPECT_EQ(BuildProfileTable(0.001, 0.5).Count, 200);
  EXPECT_EQ(BuildProfileTable(NAN, 0.5).Count, 0);
}

TEST(RonchiProfile, SharpBarsAreBrightAtPhaseZeroAndDarkAtOneHalf) {
  // With blur 0.02 the points sampled off the edge are at least 0.15 / 0.02 = 7.5 blur widths from
  // a bar edge, so the blur leaves them at full light or full dark within the tolerance.
  EXPECT_NEAR(RonchiProfile(0.0, 0.02, 0.5).Value, 1.0, 1e-6);
  EXPECT_NEAR(RonchiProfile(0.5, 0.02, 0.5).Value, 0.0, 1e-6);
  EXPECT_NEAR(RonchiProfile(7.5, 0.02, 0.5).Value, 0.0, 1e-6);  // periodic
  // Duty 0.3: bright for |phase| < 0.15, mean level 0.3.
  EXPECT_NEAR(RonchiProfile(0.0, 0.02, 0.3).Value, 1.0, 1e-6);
  EXPECT_NEAR(RonchiProfile(0.4, 0.02, 0.3).Value, 0.0, 1e-6);
  EXPECT_NEAR(RonchiProfile(0.15, 0.02, 0.3).Value, 0.5, 1e-6);  // on the edge
  // Averaging 1000 evenly spaced midpoints over one period cancels every cosine whose order is not
  // a multiple of 1000. Only the constant term of the series is left, and that is the duty.
  double mean = 0;
  for (int i = 0; i < 1000; ++i) mean += RonchiProfile((i + 0.5) / 1000, 0.1, 0.3).Value / 1000;
  EXPECT_NEAR(mean, 0.3, 1e-9);
  // Heavy blur at duty 0.5: the second harmonic vanishes, P(0) = d + (2/pi) A_1.
  const double a1 = std::exp(-2 * kPi * kPi * 0.45 * 0.45);
  // The table holds just 2 harmonics at this blur, and the second carries sin(2 pi * 0.5) = 0. The
  // first alone gives 0.5 + 0.6366 * 0.01837 = 0.5117, hence the tight tolerance.
  EXPECT_NEAR(RonchiProfile(0.0, 0.45, 0.5).Value, 0.5 + 2 / kPi * a1, 1e-12);
}

TEST(RonchiProfile, MatchesTheDirectFourierSum) {
  // The series with every cosine and sine taken from the library directly.
  std::mt19937 generator(2);
  std::uniform_real_distribution<double> u(-40, 40);
  for (int trial = 0; trial < 2000; ++trial) {
    // The first 16 phases run from -1 to 0.875 in eighths, where many sines and cosines are
    // exactly 0 or 1 in size. The rest reach out to 40 periods on both sides of zero, which tests
    // the handling of large and negative phases.
    const double phase = trial < 16 ? trial * 0.125 - 1 : u(generator);  // quarter and eighth turns too
    const double sigma = 0.05, duty = 0.43;
    double value = duty, dPhase = 0;
    for (int i = 1; i <= BuildProfileTable(sigma, duty).Count; ++i) {
      const double a = std::exp(-2 * kPi * kPi * i * i * sigma * sigma);
      value += 2 / kPi * a * std::sin(kPi * i * duty) / i * std::cos(2 * kPi * i * phase);
      // Differentiating the cosine brings out -2 pi i, which cancels the 1 / i and the pi of the
      // value term and leaves the factor -4. The terms no longer shrink with 1 / i, so the sum is
      // larger and gets a looser tolerance.
      dPhase += -4 * a * std::sin(kPi * i * duty) * std::sin(2 * kPi * i * phase);
    }
    const TRonchiProfileValue p = RonchiProfile(phase, sigma, duty);
    ASSERT_NEAR(p.Value, value, 1e-12) << phase;
    ASSERT_NEAR(p.DPhase, dPhase, 1e-11) << phase;
  }
  // A non-finite phase has no position within a period. The result has to be NaN, so that a failed
  // evaluation stays visible to the caller.
  EXPECT_TRUE(std::isnan(RonchiProfile(NAN, 0.1, 0.5).Value));
  EXPECT_TRUE(std::isnan(RonchiProfile(INFINITY, 0.1, 0.5).Value));
}

TEST(RonchiProfile, DerivativesMatchCentralDifferences) {
  struct TCase { double Phase, Sigma, Duty; };
  // The blurs keep away from values where the harmonic count changes. If a harmonic came in
  // between sigma - h and sigma + h, its jump of up to about 1e-7 / i would be divided by 2e-6 and
  // could swamp the tolerance.
  const TCase cases[] = {{0.13, 0.08, 0.5}, {-2.37, 0.12, 0.4}, {0.49, 0.3, 0.7}, {5.01, 0.03, 0.2}, {0.25, 0.2, 0.5}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Phase << " " << c.Sigma << " " << c.Duty);
    const TRonchiProfileValue p = RonchiProfile(c.Phase, c.Sigma, c.Duty);
    const double h = 1e-6;
    const double dPhase =
        (RonchiProfile(c.Phase + h, c.Sigma, c.Duty).Value - RonchiProfile(c.Phase - h, c.Sigma, c.Duty).Value) / (2 * h);
    const double dSigma =
        (RonchiProfile(c.Phase, c.Sigma + h, c.Duty).Value - RonchiProfile(c.Phase, c.Sigma - h, c.Duty).Value) / (2 * h);
    const double dDuty =
        (RonchiProfile(c.Phase, c.Sigma, c.Duty + h).Value - RonchiProfile(c.Phase, c.Sigma, c.Duty - h).Value) / (2 * h);
    // The tolerance is absolute for small derivatives and relative for large ones, so a derivative
    // near zero does not demand impossible precision.
    EXPECT_NEAR(p.DPhase, dPhase, 1e-6 * (1 + std::abs(dPhase)));
    EXPECT_NEAR(p.DSigma, dSigma, 1e-6 * (1 + std::abs(dSigma)));
    EXPECT_NEAR(p.DDuty, dDuty, 1e-6 * (1 + std::abs(dDuty)));
  }
}

TEST(RonchiModel, NormalEquationsMatchCentralDifferencesForEveryParameter) {
  TSmallSet set;
  TFitContext context = BuildFitContext(set.Observations, set.Options);
  ASSERT_EQ(context.SameZIndex, (TIntArray{-1, 0, -1}));
  // With every parameter free, row i of the normal equations belongs to parameter i, so the loops
  // below can use one index for both.
  context.Free.assign(context.Free.size(), true);
  // Nonzero weights are needed for the prior rows to take part in the comparison, and three
  // different values keep a mix-up between them from going unnoticed.
  context.ZWeight = 3;
  context.AngleWeight = 40;
  context.SameZWeight = 25;
  const int n = context.ModeCount;
  const int p = ParamCount(context);
  std::mt19937 generator(7);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(testing::Message() << "vector " << trial);
    TParams params = RandomParameters(context, generator);
    if (trial == 1) params[2] = 0;  // a mode at exactly 0 still has its column
    if (trial == 2) std::fill_n(params.begin(), n, 0.0);  // all modes at 0, as in the first stage
    TDoubleVector residuals;
    TNormalEquations normal;
    // The image argument -1 evaluates all images together with the prior rows. The returned cost
    // is the plain sum of squared residuals, without a factor of one half.
    const double cost = EvaluateResiduals(context, params, -1, residuals, &normal);
    ASSERT_EQ(int(residuals.size()), context.ResidualCount);
    double sum = 0;
    for (double r : residuals) sum += r * r;
    EXPECT_NEAR(cost, sum, 1e-12 * sum);
    ASSERT_EQ(Height(normal.JtJ), p);

    // Central-difference Jacobian, column by column.
    std::vector<TDoubleVector> columns(static_cast<size_t>(p));
    for (int i = 0; i < p; ++i) {
      const double h = Step(i, n);
      TParams plus = params, minus = params;
      plus[size_t(i)] += h;
      minus[size_t(i)] -= h;
      TDoubleVector rp, rm;
      EvaluateResiduals(context, plus, -1, rp);
      EvaluateResiduals(context, minus, -1, rm);
      columns[size_t(i)].resize(rp.size());
      // Central differences cancel the error of first order in h, so the columns are close enough
      // for the relative tolerance of 1e-5 used below.
      for (size_t q = 0; q < rp.size(); ++q) columns[size_t(i)][q] = (rp[q] - rm[q]) / (2 * h);
    }
    for (int i = 0; i < p; ++i) {
      double jtr = 0, jii = 0;
      for (size_t q = 0; q < residuals.size(); ++q) {
        jtr += columns[size_t(i)][q] * residuals[q];
        jii += columns[size_t(i)][q] * columns[size_t(i)][q];
      }
      SCOPED_TRACE(testing::Message() << "parameter " << i << " (" << KindName(i, n) << ")");
      EXPECT_NEAR(normal.JtJ.At(i, i), jii, 1e-5 * jii + 1e-12);
      // The stored vector is the negated gradient term, hence the sign change. By the
      // Cauchy-Schwarz inequality |jtr| is at most sqrt(jii * cost), so the tolerance follows the
      // largest size the entry could have and still works where it nearly cancels to zero.
      EXPECT_NEAR(-normal.MinusJtr[size_t(i)], jtr, 1e-5 * std::sqrt(jii * cost) + 1e-12);
      for (int j = 0; j < i; ++j) {
        double jij = 0, jjj = 0;
        for (size_t q = 0; q < residuals.size(); ++q) {
          jij += columns[size_t(i)][q] * columns[size_t(j)][q];
          jjj += columns[size_t(j)][q] * columns[size_t(j)][q];
        }
        EXPECT_NEAR(normal.JtJ.At(i, j), jij, 1e-5 * std::sqrt(jii * jjj) + 1e-12) << "with " << j;
        // Symmetry is required to the bit, so both halves must come from the same sum and not from
        // two separately rounded ones.
        EXPECT_EQ(normal.JtJ.At(i, j), normal.JtJ.At(j, i));
      }
    }
  }
}

// Every entry of the normal equations depends only on its two parameters'
// derivatives, so fixing other parameters leaves it the same to the bit.
TEST(RonchiModel, NormalEquationsCoverOnlyTheFreeParameters) {
  TSmallSet set;
  TFitContext all = BuildFitContext(set.Observations, set.Options);
  const int n = all.ModeCount;
  std::mt19937 generator(3);
  const TParams params = RandomParameters(all, generator);
  all.Free.assign(all.Free.size(), true);
  TDoubleVector r1;
  TNormalEquations full;
  EvaluateResiduals(all, params, -1, r1, &full);
  // Kind of a parameter: a mode (-1), a common correction (-2, -3) or its index in the image block.
  auto kind = [&](int i) { return i < n ? -1 : i < n + 2 ? n - i - 2 : (i - n - 2) % kImageParamCount; };
  struct TCase {
    const char* Name;
    bool (*Free)(int index, int kind);
  };
  // Kind -2 is the common distance and -3 the common angle. The last case uses k >= kBlur and so
  // depends on the order of the image parameters: reordering them changes which ones it frees.
  const TCase cases[] = {
      {"every third fixed", [](int i, int) { return i % 3 != 1; }},
      {"modes fixed", [](int, int k) { return k != -1; }},
      {"modes only", [](int, int k) { return k == -1; }},
      {"own distance and turn without the common ones", [](int, int k) { return k != -2 && k != -3; }},
      {"common distance and turn without the own ones", [](int, int k) { return k != kDeltaZ && k != kDeltaAngle; }},
      {"shift, offset and gain", [](int, int k) { return k == kShift || k == kOffset || k == kGain; }},
      {"one mode and the profile", [](int i, int k) { return i == 2 || k >= kBlur; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitContext some = all;
    // Maps a row of the reduced system to its full parameter index, in ascending order. In the
    // first case 1, 4, 7 and so on are fixed, so kept starts 0, 2, 3 and reduced row 2 is compared
    // with full row 3.
    std::vector<int> kept;
    for (int i = 0; i < ParamCount(some); ++i) {
      some.Free[size_t(i)] = c.Free(i, kind(i));
      if (some.Free[size_t(i)]) kept.push_back(i);
    }
    TDoubleVector r2;
    TNormalEquations part;
    EvaluateResiduals(some, params, -1, r2, &part);
    ASSERT_EQ(Height(part.JtJ), int(kept.size()));
    // Fixing a parameter must not change the model, only the columns. A fixed parameter writes no
    // prior row, so this equality also needs those rows to be 0 in the all-free run; setting prior
    // weights in this test would break it.
    EXPECT_EQ(r2, r1);
    for (size_t a = 0; a < kept.size(); ++a) {
      EXPECT_EQ(part.MinusJtr[a], full.MinusJtr[size_t(kept[a])]) << KindName(kept[a], n);
      for (size_t b = 0; b < kept.size(); ++b)
        EXPECT_EQ(part.JtJ.At(int(a), int(b)), full.JtJ.At(kept[a], kept[b]))
            << KindName(kept[a], n) << " with " << KindName(kept[b], n);
    }
  }
}

TEST(RonchiModel, OneImageEvaluationHasNoPriorRows) {
  TSmallSet set;
  TFitContext context = BuildFitContext(set.Observations, set.Options);
  context.Free.assign(context.Free.size(), true);
  context.ZWeight = context.AngleWeight = context.SameZWeight = 10;
  std::mt19937 generator(5);
  const TParams params = RandomParameters(context, generator);
  TDoubleVector all, one;
  const double total = EvaluateResiduals(context, params, -1, all);
  const double cost1 = EvaluateResiduals(context, params, 1, one);
  // Pixel residuals are stored image after image, so those of image 1 start right after the pixels
  // of image 0. The one-image run keeps these positions and holds zeros elsewhere.
  const size_t first = context.Images[0].Pixels.size(), count = context.Images[1].Pixels.size();
  double expected = 0;
  for (size_t q = 0; q < one.size(); ++q) {
    if (q >= first && q < first + count) {
      EXPECT_EQ(one[q], all[q]);
      expected += one[q] * one[q];
    } else {
      EXPECT_EQ(one[q], 0.0);
    }
  }
  EXPECT_NEAR(cost1, expected, 1e-12 * expected);
  // Prior rows of image 1: z, angle, and the same-z row against image 0.
  const size_t prior = size_t(context.PixelCount + 3);
  const int n = context.ModeCount;
  const double dz1 = params[size_t(ImageBase(n, 1) + kDeltaZ)], dz0 = params[size_t(ImageBase(n, 0) + kDeltaZ)];
  // The weight multiplies the residual before squaring, so a weight of 10 adds 100 * dz1^2 to the
  // cost. The row holds the image's own correction only, without the common one.
  EXPECT_DOUBLE_EQ(all[prior], 10 * dz1);
  EXPECT_DOUBLE_EQ(all[prior + 1], 10 * params[size_t(ImageBase(n, 1) + kDeltaAngle)]);
  EXPECT_DOUBLE_EQ(all[prior + 2], 10 * (dz1 - dz0));
  EXPECT_EQ(all[size_t(context.PixelCount + 2)], 0.0);  // image 0 has no earlier twin
  EXPECT_EQ(all[size_t(context.PixelCount + 8)], 0.0);  // nor image 2
  EXPECT_GT(total, cost1);
  // Fixed parameters write no prior row.
  context.Free.assign(context.Free.size(), false);
  EvaluateResiduals(context, params, -1, all);
  // The weights are still 10 and the vector still holds the nonzero rows of the first run, so the
  // evaluation has to clear these rows and not merely skip them.
  for (int q = context.PixelCount; q < context.ResidualCount; ++q) EXPECT_EQ(all[size_t(q)], 0.0);
}

TEST(RonchiModel, ContextHoldsPupilCoordinatesAndSlopes) {
  TRonchiFitOptions options = DefaultFitOptions();
  // A 150 mm aperture gives a radius of 75, the factor between U, V and X, Y below. It also scales
  // the slopes: at U = 1 the expected value is 2 * sqrt(6) * 1e-6 / 75, about 6.53e-8.
  options.Instrument.Aperture = 150;
  // Double pass must show up in PassFactor only. The slopes checked at the end carry no factor of
  // 2, so code that uses them has to apply it once itself.
  options.Instrument.Geometry = 1;
  TRonchiObservations obs{MakeGridObservation("A", 8, 30, -3, 21)};
  const TFitContext context = BuildFitContext(obs, options);
  EXPECT_EQ(context.ModeCount, 5);
  EXPECT_EQ(context.PassFactor, 2);
  EXPECT_EQ(context.ResidualCount, context.PixelCount + 3);
  const TImageData& data = context.Images[0];
  EXPECT_DOUBLE_EQ(data.Angle, 30 * kPi / 180);
  // Row-major scan: the first pixel is the top of the disc, V < 0.
  const TPix& top = data.Pixels.front();
  EXPECT_LE(top.V, -0.9);
  EXPECT_DOUBLE_EQ(top.X, top.U * 75);
  EXPECT_DOUBLE_EQ(top.Y, top.V * 75);
  // Astigmatism 0 deg = sqrt(6) (x^2 - y^2): dZ/dx = 2 sqrt(6) x, scaled to radians per nm.
  for (size_t i = 0; i < data.Pixels.size(); i += 37)
    EXPECT_NEAR(data.SlopeX[1][i], 2 * std::sqrt(6.0) * data.Pixels[i].U * 1e-6 / 75, 1e-15);
}

TEST(RonchiModel, ModelAtTheTruthHasZeroResiduals) {
  TSmallSet set;
  // This context only supplies the mode and image counts for drawing the parameters. The one that
  // is evaluated is built after RenderObservations has filled in the images.
  const TFitContext probe = BuildFitContext(set.Observations, set.Options);
  std::mt19937 generator(11);
  const TParams truth = RandomParameters(probe, generator);
  RenderObservations(set.Observations, set.Options, truth);
  const TFitContext context = BuildFitContext(set.Observations, set.Options);
  TDoubleVector residuals;
  // The limit applies to the sum of squares, so every single residual must be below 1e-12. This
  // ties the renderer and the fit model to the same formulas.
  EXPECT_LT(EvaluateResiduals(context, truth, -1, residuals), 1e-24);
}

TEST(RonchiModel, ProjectionAppliesTheBounds) {
  TRonchiObservations obs{MakeGridObservation("A", 10, 0, 2.0, 15), MakeGridObservation("B", 10, 90, -4.0, 15)};
  const TRonchiFitOptions options = DefaultFitOptions();
  const TFitContext context = BuildFitContext(obs, options);
  const int n = context.ModeCount;
  const size_t b0 = size_t(ImageBase(n, 0)), b1 = size_t(ImageBase(n, 1));
  // Side 1 means behind focus (z > 0) and -1 before focus (z < 0), one entry per image, here
  // matching the entered distances of +2 and -4.
  const std::vector<int> sides{1, -1};
  TParams p(size_t(ParamCount(context)), 0.0);
  p[b0 + kBlur] = 0.01;
  p[b1 + kBlur] = 0.9;
  p[b0 + kDuty] = 0.05;
  p[b1 + kDuty] = 0.95;
  p[b0 + kBackground] = -2;
  p[b1 + kBackground] = 31;
  p[b0 + kGain] = -1;
  p[b1 + kGain] = 0.5;
  p[b1 + kDeltaZ] = 2.0;               // limited to +0.3 * 4
  p[size_t(n + kCommonDeltaZ)] = -1;   // limited to -0.3 * min(2, 4)
  p[size_t(n + kCommonDeltaAngle)] = 1;
  // Own distance corrections are limited to 0.3 |z| per image, while the common one uses the
  // smallest |z| of the set: 0.3 * 2 = 0.6. Both at their limit still leave image 0 at 2 - 0.6 -
  // 0.6 = 0.8 mm.
  ProjectParameters(context, p, sides);
  EXPECT_EQ(p[b0 + kBlur], 0.02);
  EXPECT_EQ(p[b1 + kBlur], 0.45);
  EXPECT_EQ(p[b0 + kDuty], 0.15);
  EXPECT_EQ(p[b1 + kDuty], 0.85);
  EXPECT_EQ(p[b0 + kBackground], -0.9);
  EXPECT_EQ(p[b1 + kBackground], 30);
  EXPECT_EQ(p[b0 + kGain], 0.05);
  EXPECT_EQ(p[b1 + kGain], 0.5);
  EXPECT_DOUBLE_EQ(p[size_t(n + kCommonDeltaZ)], -0.6);
  EXPECT_DOUBLE_EQ(p[b1 + kDeltaZ], 1.2);
  EXPECT_DOUBLE_EQ(p[size_t(n + kCommonDeltaAngle)], 15 * kPi / 180);
  // Image 0 (z = +2): 2 - 0.6 + 0 = 1.4 stays. Push it towards focus: held at exactly +0.1 mm.
  EXPECT_EQ(p[b0 + kDeltaZ], 0.0);
  p[b0 + kDeltaZ] = -0.55;  // 2 - 0.6 - 0.55 = 0.85 ... within bounds, stays
  ProjectParameters(context, p, sides);
  EXPECT_DOUBLE_EQ(p[b0 + kDeltaZ], -0.55);
  // The distance bounds keep every image at 0.4 |z| or more from focus on its
  // entered side, so the side hold acts when the required side differs:
  // image 0 (z = +2) required before focus is held at exactly -0.05 * 2 mm.
  std::vector<int> wrongSide{-1, -1};
  ProjectParameters(context, p, wrongSide);
  // Moving image 0 from +2 to -0.1 takes a total correction of -2.1, more than the -1.2 the two
  // distance limits allow together. The side hold must therefore come after those limits and may
  // exceed them.
  EXPECT_NEAR(2 + p[size_t(n + kCommonDeltaZ)] + p[b0 + kDeltaZ], -0.1, 1e-15);

  // Non-numbers pass unchanged.
  TParams nan(size_t(ParamCount(context)), NAN);
  // Replacing a NaN with a bound would turn a failed step into a plausible value that nothing
  // later could detect.
  ProjectParameters(context, nan, sides);
  for (double v : nan) EXPECT_TRUE(std::isnan(v));
}

TEST(RonchiModel, SetLayoutGroupsDirectionsAndSides) {
  // Builds a set from pairs of line angle and distance from focus, in that order; the pixel
  // content plays no part in these checks.
  auto obs = [](std::initializer_list<std::pair<double, double>> images) {
    TRonchiObservations o;
    for (const auto& [angle, z] : images) o.push_back(MakeGridObservation("x", 10, angle, z, 9));
    return o;
  };
  {
    SCOPED_TRACE("0, 10 and 95 deg");
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{0, -2}, {10, 2}, {95, -2}}));
    EXPECT_EQ(l.DirectionCount, 2);
    // A group takes the angle of its first image, here 0 and not the mean of 0 and 10, so the
    // order of the images affects the result.
    EXPECT_EQ(l.DirectionNormal, (TDoubleVector{0, 95}));
    EXPECT_EQ(l.ImageDirection, (TIntArray{0, 0, 1}));
    EXPECT_EQ(l.BeforeCount, (TIntArray{1, 1}));
    EXPECT_EQ(l.BehindCount, (TIntArray{1, 0}));
    EXPECT_TRUE(l.BothSides);
    EXPECT_FALSE(l.OneSide);
    EXPECT_FALSE(l.Balanced);
    EXPECT_FALSE(l.Astigmatism0Unmeasurable || l.Astigmatism45Unmeasurable);
  }
  {
    SCOPED_TRACE("folding: -170 and 190 deg are 10 deg");
    // Angles are compared modulo 180 degrees. 175 is the same direction as -5, only 15 degrees
    // away from 10, so it joins the group across the wrap.
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{-170, -2}, {190, 2}, {175, 2}}));
    EXPECT_EQ(l.DirectionCount, 1);
    EXPECT_DOUBLE_EQ(l.DirectionNormal[0], 10);
  }
  {
    SCOPED_TRACE("one direction, both sides, lines at 20 deg");
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{20, -2}, {20, 2}}));
    EXPECT_TRUE(l.Astigmatism0Unmeasurable);
    EXPECT_FALSE(l.Astigmatism45Unmeasurable);
    EXPECT_TRUE(l.Balanced);
    // tan(40 deg) is 0.839, already below 1, so it is the share itself and the line angle comes
    // back as 40 / 2 = 20. Taking the reciprocal above 1 keeps the share from exceeding 1.
    const double share = std::tan(40 * kPi / 180) > 1 ? 1 / std::tan(40 * kPi / 180) : std::tan(40 * kPi / 180);
    EXPECT_NEAR(l.LeakShare, share, 1e-12);
    EXPECT_NEAR(l.LineAngle, 0.5 * std::atan(share) * 180 / kPi, 1e-12);
  }
  {
    SCOPED_TRACE("one direction at 45 deg, both sides");
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{45, -2}, {45, 2}}));
    EXPECT_TRUE(l.Astigmatism45Unmeasurable);
    EXPECT_FALSE(l.Astigmatism0Unmeasurable);
    // At 45 degrees the tangent of the doubled angle is huge, so its reciprocal is almost 0 and
    // the unmeasurable part is purely the 45 degree component.
    EXPECT_NEAR(l.LeakShare, 0, 1e-12);
  }
  {
    SCOPED_TRACE("one direction, one side");
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{0, -2}, {5, -3}}));
    EXPECT_TRUE(l.OneSide);
    // Balanced holds here although no image lies behind focus, so it must not be read as "both
    // sides are present"; OneSide and BothSides tell that.
    EXPECT_TRUE(l.Balanced);
    EXPECT_FALSE(l.BothSides);
    EXPECT_TRUE(l.Astigmatism0Unmeasurable && l.Astigmatism45Unmeasurable);
  }
  {
    SCOPED_TRACE("two directions, both balanced");
    const TRonchiSetLayout l = AnalyseSetLayout(obs({{0, -2}, {0, 2}, {90, -2}, {90, 2}}));
    EXPECT_TRUE(l.Balanced);
    EXPECT_EQ(l.DirectionCount, 2);
  }
}

// The estimate is (iterations + 8 * starts + (restarts + 1) * iterations) * images. With the
// defaults that is (80 + 248 + 560) * 4 = 3552. A spherical range of 600 gives 31 starts and 20
// gives 2, given initial values need one, and without the spherical mode the middle term drops
// out. Negative restarts count as 0, and zero images count as one.
TEST(RonchiModel, WorkEstimate) {
  struct TCase { const char* Name; int Images; int Iterations; int Restarts; double Range; bool Initial; bool Spherical; int Expected; };
  const TCase cases[] = {
      {"defaults", 4, 80, 6, 600, false, true, (80 + 8 * 31 + 7 * 80) * 4},
      {"initial values", 2, 80, 6, 600, true, true, (80 + 8 + 7 * 80) * 2},
      {"no spherical", 1, 80, 6, 600, false, false, 80 + 7 * 80},
      {"negative restarts", 3, 40, -3, 600, false, true, (40 + 8 * 31 + 40) * 3},
      {"zero images", 0, 80, 0, 20, false, true, 80 + 8 * 2 + 80},
      {"capped", 8, 2000000000, 6, 600, false, true, 33554431},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFitOptions o = DefaultFitOptions();
    o.MaxIterations = c.Iterations;
    o.Restarts = c.Restarts;
    o.SphericalRange = c.Range;
    if (!c.Spherical) o.ModeN = {2, 2}, o.ModeM = {-2, 2};
    // Initial values go one to one with the modes, so their number is taken only after the line
    // above may have shortened the mode list.
    if (c.Initial) o.InitialValues.assign(o.ModeN.size(), 1.0);
    EXPECT_EQ(FitWorkEstimate(c.Images, o), c.Expected);
  }
}

TEST(RonchiModel, DefaultOptions) {
  const TRonchiFitOptions o = DefaultFitOptions();
  // ModeN and ModeM are parallel arrays read in pairs: the first mode is (2, -2) and the last (4,
  // 0). Both must change together.
  EXPECT_EQ(o.ModeN, (TIntArray{2, 2, 3, 3, 4}));
  EXPECT_EQ(o.ModeM, (TIntArray{-2, 2, -1, 1, 0}));
  EXPECT_EQ(o.Instrument.Aperture, 200);
  EXPECT_EQ(o.Instrument.FocalLength, 1000);
  EXPECT_EQ(o.Instrument.Wavelength, 555);
  EXPECT_TRUE(o.InitialValues.empty());
  EXPECT_EQ(o.MaxIterations, 80);
  EXPECT_EQ(o.Restarts, 6);
  EXPECT_EQ(o.MapSize, 241);
  EXPECT_EQ(o.Seed, 1000);
  EXPECT_EQ(o.Progress, nullptr);
  EXPECT_TRUE(o.ZeroUnmeasurable && o.FitBlur && o.FitDuty && o.FitIllumination && o.FitBackground);
  // The starting blur is held between 0.12 and 0.45. Raising 0.08 to 0.12 also cuts the profile
  // series from 11 harmonics to 7.
  EXPECT_EQ(StartBlur(0.08), 0.12);
  EXPECT_EQ(StartBlur(0.3), 0.3);
  EXPECT_EQ(StartBlur(0.6), 0.45);
  // The order of arguments matters for NaN: std::max(0.12, NaN) returns 0.12, while std::max(NaN,
  // 0.12) would return NaN.
  EXPECT_EQ(StartBlur(NAN), 0.12);
}
