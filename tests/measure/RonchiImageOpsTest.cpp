/*
 * Checks the image filters, the point sampler and the circle fits used on Ronchi pictures. The
 * filters run on small random images and are compared with slow references written straight from
 * the definitions, while the sampler and the fits get inputs whose answers are known in closed
 * form. Fixed seeds repeat the same pixels on every run, so a failure can be reproduced. The tests
 * share no state and can run in any order.
 */
#include "measure/RonchiImageOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

TEST(DiscClosing, MatchesBruteForceMorphology) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> u(0, 100);
  for (int radius : {1, 2, 5, 9}) {
    SCOPED_TRACE(radius);
    // Height comes first: 23 rows, 31 columns. At radius 9 only rows 9 to 13 have the whole disc
    // inside, so the clamped border is well exercised.
    TDoubleImage image(23, 31);
    for (double& v : image.Data) v = u(random);
    // Dilation and erosion by definition: extreme over the disc's chords,
    // rows and columns clamped to the image.
    auto brute = [&](const TDoubleImage& in, bool maximum) {
      TDoubleImage out(in.Height, in.Width);
      for (int y = 0; y < in.Height; ++y)
        for (int x = 0; x < in.Width; ++x) {
          double e = maximum ? -1e300 : 1e300;
          for (int i = -radius; i <= radius; ++i) {
            // Half length of the chord at row offset i: radius 5 and i = 3 give sqrt(16) = 4, so
            // columns -4 to 4. The 1e-9 keeps a root that lands a hair below a whole number from
            // losing a pixel.
            const int half = int(std::floor(std::sqrt(double(radius * radius - i * i)) + 1e-9));
            for (int j = -half; j <= half; ++j) {
              const double v = in[std::clamp(y + i, 0, in.Height - 1)][std::clamp(x + j, 0, in.Width - 1)];
              e = maximum ? std::max(e, v) : std::min(e, v);
            }
          }
          out[y][x] = e;
        }
      return out;
    };
    // Exact equality is fair because a minimum or maximum picks an existing pixel and rounds
    // nothing.
    EXPECT_EQ(DiscMorphology(image, radius, true), brute(image, true));
    EXPECT_EQ(DiscMorphology(image, radius, false), brute(image, false));
    // Closing dilates first and then erodes; the reverse order would be an opening.
    EXPECT_EQ(DiscClosing(image, radius), brute(brute(image, true), false));
  }
}

TEST(GaussianSmooth, RenormalisedSeparableKernel) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> u(0, 10);
  TDoubleImage image(9, 14);
  for (double& v : image.Data) v = u(random);
  for (double sigma : {0.5, 1.0, 1.7}) {
    SCOPED_TRACE(sigma);
    // Sigma 1.7 gives ceil(5.1) = 6, a window of 13 pixels. The image has only 9 rows, so every
    // column sum there is cut and depends on the renormalisation.
    const int radius = std::max(1, int(std::ceil(3 * sigma)));
    const TDoubleImage g = GaussianSmooth(image, sigma);
    // Reference: rows first, then columns, weights of inside pixels renormalised.
    TDoubleImage rows(image.Height, image.Width);
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        double s = 0, n = 0;
        for (int i = -radius; i <= radius; ++i)
          if (x + i >= 0 && x + i < image.Width) {
            const double w = std::exp(-0.5 * (i / sigma) * (i / sigma));
            s += w * image[y][x + i];
            n += w;
          }
        rows[y][x] = s / n;
      }
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        double s = 0, n = 0;
        for (int i = -radius; i <= radius; ++i)
          if (y + i >= 0 && y + i < image.Height) {
            const double w = std::exp(-0.5 * (i / sigma) * (i / sigma));
            s += w * rows[y + i][x];
            n += w;
          }
        ASSERT_NEAR(g[y][x], s / n, 1e-12) << x << "," << y;
      }
  }
  // Dividing by the weights actually used keeps a constant image constant up to its border;
  // without it the edges would darken.
  const TDoubleImage flat(20, 20, 3.5);
  for (double v : GaussianSmooth(flat, 2.0).Data) ASSERT_NEAR(v, 3.5, 1e-12);
}

TEST(SampleBilinear, InterpolatesAndFailsOutside) {
  TDoubleImage image(3, 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image[y][x] = 10 * y + x;  // bilinear exactly
  struct TCase { double X, Y; bool Ok; double Value; };
  // The plane gives 10 * 0.5 + 1.25 = 6.25. X = 3 and Y = 2 lie on the last column and row, and
  // already count as outside.
  const TCase cases[] = {
      {0, 0, true, 0},       {1.25, 0.5, true, 6.25}, {2.999, 1.999, true, 22.989},
      {3, 1, false, 0},      {1, 2, false, 0},        {-0.001, 1, false, 0},
      {1, -0.5, false, 0},   {NAN, 1, false, 0},      {1e12, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.X << "," << c.Y);
    const auto v = SampleBilinear(image, c.X, c.Y);
    // Must stop the test on a mismatch, since the value is dereferenced below.
    ASSERT_EQ(v.has_value(), c.Ok);
    if (c.Ok) {
      EXPECT_NEAR(*v, c.Value, 1e-9);
    }
  }
}

TEST(FitCircleAlgebraic, ExactCircleMaskAndDegenerateCases) {
  std::vector<TRimPoint> points;
  for (int k = 0; k < 12; ++k)
    points.push_back({1500.25 + 400 * std::cos(k * 0.5), 2200.5 + 400 * std::sin(k * 0.5)});
  points.push_back({0, 0});  // an outlier, masked out
  std::vector<std::uint8_t> mask(points.size(), 1);
  mask.back() = 0;
  const auto fit = FitCircleAlgebraic(points, mask, 8, 1e-30);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->CentreX, 1500.25, 1e-6);
  EXPECT_NEAR(fit->CentreY, 2200.5, 1e-6);
  EXPECT_NEAR(fit->Radius, 400, 1e-6);
  mask.assign(points.size(), 0);
  // Seven points miss the minimum of 8 but satisfy the minimum of 6 in the second call.
  for (int k = 0; k < 7; ++k) mask[size_t(k)] = 1;
  EXPECT_FALSE(FitCircleAlgebraic(points, mask, 8, 1e-30));  // too few points
  EXPECT_TRUE(FitCircleAlgebraic(points, mask, 6, 1e-12));
  std::vector<TRimPoint> line;
  for (int k = 0; k < 10; ++k) line.push_back({double(k), 2.0 * k});
  EXPECT_FALSE(FitCircleAlgebraic(line, {}, 6, 1e-12));  // collinear: singular
}

TEST(RobustCircleFit, DropsOutliersAndFailsWithTooFewPoints) {
  // 67 rays: points on a circle with a little scatter, 7 far inside it and one
  // ray without a point.
  std::vector<TRimPoint> points;
  std::vector<std::uint8_t> has;
  for (int k = 0; k < 67; ++k) {
    // k = 0, 11, ..., 66 are the seven outliers, 50 px inside the circle.
    const double t = 2 * M_PI * k / 67, d = k % 11 == 0 ? 250 : 300 + 0.2 * std::sin(7.0 * k);
    points.push_back({500 + d * std::cos(t), 400 + d * std::sin(t)});
    // Ray 5 still has good coordinates, so only its flag keeps it out of the fit.
    has.push_back(k != 5);
  }
  for (bool stays : {false, true}) {
    SCOPED_TRACE(stays);
    std::vector<std::uint8_t> kept = has;
    // With stays set, one vector is both input and output mask; overwriting it in place must not
    // change the result.
    const auto fit = stays ? RobustCircleFit(points, kept, kept, 6, 0.1, 48)
                           : RobustCircleFit(points, has, kept, 6, 0.1, 48);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->Circle.CentreX, 500, 0.05);
    EXPECT_NEAR(fit->Circle.CentreY, 400, 0.05);
    EXPECT_NEAR(fit->Circle.Radius, 300, 0.05);
    EXPECT_GE(fit->Sigma, 0.1);
    // 67 rays less 7 outliers and the one without a point.
    EXPECT_EQ(fit->Kept, 59);
    for (int k = 0; k < 67; ++k) EXPECT_EQ(kept[size_t(k)], k != 5 && k % 11 != 0) << k;
    std::vector<std::uint8_t> again = has;
    // 66 points go in, so a minimum of 60 fails only if it is applied after the outliers are
    // dropped.
    EXPECT_FALSE(RobustCircleFit(points, has, again, 6, 0.1, 60));  // more than remain
  }
}
