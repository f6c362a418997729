#include "measure/RonchiBackground.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/measure/SyntheticRonchigram.h"

namespace {

TSyntheticRonchigram Pupil() {
  TSyntheticRonchigram s;
  s.Width = 640;
  s.Height = 560;
  s.CentreX = 300.4;
  s.CentreY = 290.7;
  s.Radius = 180;
  s.Period = 36;
  s.Noise = 2;
  return s;
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

// RMS and mean of a - b over the pixels within `inside` of the pupil centre
// (or beyond `outside`).
struct TDiff { double Mean = 0, Rms = 0; };
TDiff Compare(const TDoubleImage& a, const TDoubleImage& b, const TSyntheticRonchigram& s, double inside,
              double outside) {
  std::vector<double> d;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x) {
      const double r = std::hypot(x - s.CentreX, y - s.CentreY) / s.Radius;
      if (r <= inside || r >= outside) d.push_back(a[y][x] - b[y][x]);
    }
  const double m = Mean(d);
  double q = 0;
  for (double v : d) q += (v - m) * (v - m);
  return {m, std::sqrt(q / double(d.size()))};
}

}  // namespace

TEST(Polynomial, TermsAndExactFit) {
  EXPECT_EQ(PolynomialTermCount(0), 1);
  EXPECT_EQ(PolynomialTermCount(3), 10);
  const std::vector<double> expected = {1, 2, 3, 4, 6, 9, 8, 12, 18, 27};  // 1; x, y; x2, xy, y2; x3 ...
  EXPECT_EQ(PolynomialTerms(2, 3, 3), expected);
  const std::vector<double> c = {0.5, -1, 2, 0.25, -0.75, 1.5, 0.1, -0.2, 0.3, -0.4};
  std::vector<double> xs, ys, vs;
  for (int i = -4; i <= 4; ++i)
    for (int j = -4; j <= 4; ++j) {
      xs.push_back(i / 4.0);
      ys.push_back(j / 4.0);
      vs.push_back(EvaluatePolynomial(c, i / 4.0, j / 4.0, 3));
    }
  std::vector<unsigned char> flags(xs.size(), 1);
  std::vector<double> fit;
  ASSERT_TRUE(SolvePolynomialFit(xs, ys, vs, flags, 3, fit));
  for (size_t k = 0; k < c.size(); ++k) EXPECT_NEAR(fit[k], c[k], 1e-10) << k;
  // Fewer than terms + 2 samples in use, or samples on one line: no fit.
  flags.assign(xs.size(), 0);
  for (int k = 0; k < 11; ++k) flags[size_t(k * 7)] = 1;
  EXPECT_FALSE(SolvePolynomialFit(xs, ys, vs, flags, 3, fit));
  std::vector<double> line(20, 0.5), along(20), values(20, 1.0);
  for (int k = 0; k < 20; ++k) along[size_t(k)] = k * 0.1;
  EXPECT_FALSE(SolvePolynomialFit(line, along, values, std::vector<unsigned char>(20, 1), 1, fit));
}

TEST(Polynomial, RobustFitRejectsBrightOutliersFirst) {
  std::mt19937 random(2);
  std::normal_distribution<double> gauss(0, 0.01);
  std::vector<double> xs, ys, vs;
  for (int i = -5; i <= 5; ++i)
    for (int j = -5; j <= 5; ++j) {
      xs.push_back(i / 5.0);
      ys.push_back(j / 5.0);
      double v = 3 + 0.5 * xs.back() - 0.25 * ys.back() * ys.back() + gauss(random);
      if (i * i + j * j <= 4) v += 5;  // a bright blob, as the pupil in dark-level cells
      vs.push_back(v);
    }
  std::vector<double> c;
  double sigma = 0;
  ASSERT_TRUE(FitPolynomialRobust(xs, ys, vs, 2, 4.0, 1.5, c, sigma));
  EXPECT_NEAR(c[0], 3, 0.02);
  EXPECT_NEAR(c[1], 0.5, 0.02);
  EXPECT_NEAR(c[5], -0.25, 0.03);
  EXPECT_LT(sigma, 0.03);
}

TEST(QuantileInPlace, RoundsHalfToEvenAndSorts) {
  std::vector<double> v = {5, 1, 4, 2, 3, 9, 0};
  EXPECT_EQ(QuantileInPlace(v, 6, 0.5), 3);  // sorted 1 2 3 4 5 9: index 2.5 -> 2
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[5], 9);
  EXPECT_EQ(v[6], 0);  // beyond n: untouched
  EXPECT_EQ(QuantileInPlace(v, 4, 0.5), 3);  // 1 2 3 4: index 1.5 -> 2
  EXPECT_EQ(QuantileInPlace(v, 6, 1.0), 9);
  EXPECT_EQ(QuantileInPlace(v, 0, 0.5), 0);
}

TEST(RemoveBackground, GradientAndStripesRemovedAndReported) {
  TSyntheticRonchigram clean = Pupil();
  TSyntheticRonchigram dirty = clean;
  dirty.GradientX = 0.06;
  dirty.GradientY = -0.03;
  dirty.ColumnStripes = 4;
  dirty.RowStripes = 3;
  const TDoubleImage image = MakeSyntheticRonchigram(dirty);
  const TDoubleImage reference = MakeSyntheticRonchigram(clean);
  TDoubleImage output;
  TRonchiBackgroundInfo info;
  ASSERT_TRUE(RemoveBackground(image, dirty.CentreX, dirty.CentreY, dirty.Radius, 0, output, info));
  EXPECT_TRUE(info.Fitted);
  EXPECT_EQ(info.Degree, 3);
  EXPECT_GT(info.CellCount, 30);
  EXPECT_TRUE(info.GradientRemoved);
  EXPECT_TRUE(info.StripesRemoved);
  // A plane of slope (0.06, -0.03) over the pupil disc: PV = 2 r |slope|.
  EXPECT_NEAR(info.BackgroundPV, 2 * dirty.Radius * std::hypot(0.06, 0.03), 1.0);
  // The bands plus what the gradient adds across the annulus.
  EXPECT_GT(info.BandAmplitude, dirty.Bright - dirty.Dark - 5);
  EXPECT_LT(info.BandAmplitude, dirty.Bright - dirty.Dark + info.BackgroundPV);
  // Column noise: pixel noise and the row stripes (uniform in [-3, 3]).
  EXPECT_NEAR(info.NoiseSigma, std::sqrt(4 + 9.0 / 3), 0.3);
  // Uniform offsets in [-a, a]: rms a / sqrt(3) per profile, the two averaged in square.
  EXPECT_NEAR(info.StripeRms, std::sqrt((16.0 / 3 + 9.0 / 3) / 2), 0.3);
  EXPECT_GT(info.StripeRms, 2 * info.StripeNoise);
  EXPECT_EQ(info.Message, StrFormat("background gradient %.0f %% of the bands removed (degree %d), "
                                    "column / row stripes %.1f %% of the bands removed",
                                    100 * info.BackgroundPV / info.BandAmplitude, info.Degree,
                                    100 * info.StripeRms / info.BandAmplitude));
  EXPECT_EQ(info.Message.find("background gradient "), 0u);
  // What is left is the clean image plus a constant: the median background level added back.
  const TDiff inside = Compare(output, reference, clean, 0.9, 1e9);
  const TDiff outside = Compare(output, reference, clean, -1, 1.2);
  EXPECT_LT(inside.Rms, 0.6);
  EXPECT_LT(outside.Rms, 0.6);
  EXPECT_NEAR(inside.Mean, outside.Mean, 0.3);
  // The pupil keeps its mean level up to the offset between the median
  // background cell and the pupil centre (here 4 levels: most cells lie
  // right of the pupil, where the gradient is positive).
  const TDiff before = Compare(image, reference, clean, 0.9, 1e9);
  EXPECT_NEAR(inside.Mean, before.Mean, 0.03 * info.BandAmplitude);
  // Output may be the input object itself.
  TDoubleImage same = image;
  TRonchiBackgroundInfo again;
  ASSERT_TRUE(RemoveBackground(same, dirty.CentreX, dirty.CentreY, dirty.Radius, 0, same, again));
  EXPECT_EQ(same, output);
}

TEST(RemoveBackground, NothingToRemoveOrTooSmall) {
  struct TCase {
    const char* Name;
    TSyntheticRonchigram Picture;
    double Radius;  // handed to RemoveBackground
    bool Fitted;
    int Degree;
  };
  TSyntheticRonchigram tiny = Pupil();
  tiny.Width = 31;
  tiny.Height = 64;
  tiny.CentreX = 15;
  tiny.CentreY = 30;
  tiny.Radius = 12;
  // Pupil in the top left corner of a strip: every cell lies in one sector.
  TSyntheticRonchigram strip = Pupil();
  strip.Width = 400;
  strip.Height = 32;
  strip.CentreX = 0;
  strip.CentreY = 0;
  strip.Radius = 40;
  strip.GradientX = 0.2;
  strip.Period = 8;
  const TCase cases[] = {
      {"flat background", Pupil(), 180, true, 3},
      {"image below 32 px", tiny, 12, false, -1},
      {"radius below 16 px", Pupil(), 15.9, false, -1},
      {"cells on one side only", strip, 40, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDoubleImage image = MakeSyntheticRonchigram(c.Picture);
    TDoubleImage output(1, 1, 42.0);
    TRonchiBackgroundInfo info;
    EXPECT_FALSE(RemoveBackground(image, c.Picture.CentreX, c.Picture.CentreY, c.Radius, 0, output, info));
    EXPECT_EQ(output, TDoubleImage(1, 1, 42.0));  // untouched
    EXPECT_EQ(info.Fitted, c.Fitted);
    EXPECT_EQ(info.Degree, c.Degree);
    EXPECT_FALSE(info.GradientRemoved);
    EXPECT_FALSE(info.StripesRemoved);
    EXPECT_EQ(info.Message, "");
    if (c.Fitted) {
      EXPECT_LT(info.BackgroundPV, 0.02 * info.BandAmplitude);
      EXPECT_LT(info.StripeRms, 2 * info.StripeNoise);
    }
  }
}

TEST(RemoveBackground, BandContrastOutsideTheObstruction) {
  TSyntheticRonchigram s = Pupil();
  s.Obstruction = 0.5;
  s.Noise = 0;
  TDoubleImage image = MakeSyntheticRonchigram(s);
  // A hot spot inside 0.6 r: counted without the obstruction, ignored with it.
  for (int y = 0; y < image.Height; ++y)
    for (int x = 0; x < image.Width; ++x) {
      const double r = std::hypot(x - s.CentreX, y - s.CentreY) / s.Radius;
      if (r > 0.25 && r < 0.58) image[y][x] = 5000;
    }
  TDoubleImage output;
  TRonchiBackgroundInfo with, without;
  RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0.5, output, with);
  RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0.0, output, without);
  EXPECT_DOUBLE_EQ(with.BandAmplitude, s.Bright - s.Dark);
  EXPECT_DOUBLE_EQ(without.BandAmplitude, 5000 - s.Dark);
}

// The band contrast is the 5..95 % spread of every second pixel (rows and
// columns counted from the corner of the annulus' box) with
// ri^2 <= d^2 <= ro^2, ri = max(obstruction + 0.1, 0.2) r, ro = 0.9 r: the
// same as a scan of those pixels, for circles inside the image, cut by its
// edges, with a wide obstruction, and with one that leaves no annulus.
TEST(RemoveBackground, BandContrastFromEverySecondPixelOfTheAnnulus) {
  struct TCase {
    const char* Name;
    double CentreX, CentreY, Radius, Obstruction;
  };
  const TCase cases[] = {{"inside", 300.4, 290.7, 180, 0.0},  {"cut by the left edge", 20.5, 283.25, 150, 0.2},
                         {"cut by two edges", 611.9, 3.5, 160, 0.0}, {"wide obstruction", 301, 280, 170, 0.7},
                         {"no annulus left", 300.4, 290.7, 180, 0.85}};
  std::mt19937 random(5);
  std::uniform_real_distribution<double> value(0, 1000);
  TDoubleImage image(560, 640);
  for (double& v : image.Data) v = value(random);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const double ri = c.Radius * std::max(c.Obstruction + 0.1, 0.2), ro = 0.9 * c.Radius;
    const int x0 = std::max(0, int(std::floor(c.CentreX - ro))), y0 = std::max(0, int(std::floor(c.CentreY - ro)));
    const int x1 = std::min(int(std::ceil(c.CentreX + ro)), image.Width - 1);
    const int y1 = std::min(int(std::ceil(c.CentreY + ro)), image.Height - 1);
    std::vector<double> annulus;
    for (int y = y0; y <= y1; y += 2)
      for (int x = x0; x <= x1; x += 2) {
        const double d2 = (x - c.CentreX) * (x - c.CentreX) + (y - c.CentreY) * (y - c.CentreY);
        if (ri * ri <= d2 && d2 <= ro * ro) annulus.push_back(image[y][x]);
      }
    TDoubleImage output;
    TRonchiBackgroundInfo info;
    RemoveBackground(image, c.CentreX, c.CentreY, c.Radius, c.Obstruction, output, info);
    const int n = int(annulus.size());
    if (n < 100) {
      EXPECT_EQ(info.BandAmplitude, 0) << n << " pixels";
      continue;
    }
    const double q05 = QuantileInPlace(annulus, n, 0.05), q95 = annulus[size_t(std::nearbyint((n - 1) * 0.95))];
    EXPECT_EQ(info.BandAmplitude, q95 - q05) << n << " pixels";
  }
}

TEST(FlattenImage, RemovesTheDarkLevelSurface) {
  TSyntheticRonchigram s = Pupil();
  s.Curvature = 4e-4;
  s.GradientX = 0.1;
  const TDoubleImage image = MakeSyntheticRonchigram(s);
  TDoubleImage flat;
  const double range = FlattenImage(image, flat);
  ASSERT_GT(range, 50);
  ASSERT_EQ(flat.Width, image.Width);
  // What was subtracted is the true background up to a constant and a
  // smooth remainder: the 20 % quantile of a cell lies on the cell's low
  // side where the bowl is steep.
  double lo = 1e300, hi = -1e300;
  for (int y = 0; y < flat.Height; y += 4)
    for (int x = 0; x < flat.Width; x += 4) {
      const double removed = image[y][x] - flat[y][x] - SyntheticBackground(s, x, y);
      lo = std::min(lo, removed);
      hi = std::max(hi, removed);
    }
  EXPECT_LT(hi - lo, 0.2 * range);
  TDoubleImage untouched(2, 2, 1.0);
  EXPECT_EQ(FlattenImage(TDoubleImage(31, 100, 5.0), untouched), 0);
  EXPECT_EQ(untouched, TDoubleImage(2, 2, 1.0));
  EXPECT_LT(FlattenImage(TDoubleImage(100, 100, 5.0), untouched), 1e-9);  // nothing to remove
}

TEST(EstimateNoise, GaussianNoiseAndTooSmallImages) {
  for (const auto& [w, h] : {std::pair{300, 200}, std::pair{3000, 2000}}) {
    SCOPED_TRACE(w);
    TDoubleImage image(h, w);
    std::mt19937 random(9);
    std::normal_distribution<double> gauss(1000, 5);
    for (double& v : image.Data) v = gauss(random);
    EXPECT_NEAR(EstimateNoise(image), 5, 0.2);
  }
  EXPECT_EQ(EstimateNoise(TDoubleImage(2, 100, 1.0)), 0);
  TDoubleImage few(3, 4);  // 3 rows x 3 differences < 16
  few[1][1] = 7;
  EXPECT_EQ(EstimateNoise(few), 0);
}

TEST(RemoveBackground, StripesAloneGiveOnlyTheStripeSentence) {
  TSyntheticRonchigram s = Pupil();
  s.ColumnStripes = 5;
  const TDoubleImage image = MakeSyntheticRonchigram(s);
  TDoubleImage output;
  TRonchiBackgroundInfo info;
  ASSERT_TRUE(RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0, output, info));
  EXPECT_FALSE(info.GradientRemoved);
  EXPECT_TRUE(info.StripesRemoved);
  EXPECT_EQ(info.Message,
            StrFormat("column / row stripes %.1f %% of the bands removed", 100 * info.StripeRms / info.BandAmplitude));
  // The column offsets are gone: every column of the output matches the clean image up to a constant.
  TSyntheticRonchigram clean = s;
  clean.ColumnStripes = 0;
  const TDoubleImage reference = MakeSyntheticRonchigram(clean);
  const TDiff d = Compare(output, reference, s, 1e9, -1);
  EXPECT_LT(d.Rms, 0.5);
}

namespace {

// Sets the four corners outside the frame of a photo rotated by 45 degrees
// (a quarter of the width along each edge) to value.
void FillCorners(TDoubleImage& image, double value) {
  const int w = Width(image), h = Height(image);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x + y < w / 4 || (w - 1 - x) + y < w / 4 || x + (h - 1 - y) < w / 4 || (w - 1 - x) + (h - 1 - y) < w / 4)
        image[y][size_t(x)] = value;
}

}  // namespace

// What is not a camera stripe must not be removed as one: the constant
// corners outside the frame of a rotated photo, a lit strip on one side of
// the pupil (the support of a mirror), a smooth horizontal band of light
// across the whole frame. Real stripes of the same size are still removed.
TEST(RemoveBackground, StripesOnlyFromStripesOfTheBackground) {
  struct TCase {
    const char* Name;
    void (*Change)(TDoubleImage& image, const TSyntheticRonchigram& s);
    bool Stripes;
  };
  const TCase cases[] = {
      {"black corners of a rotated photo",
       [](TDoubleImage& image, const TSyntheticRonchigram&) { FillCorners(image, 0); }, false},
      {"lit strip below the pupil",
       [](TDoubleImage& image, const TSyntheticRonchigram& s) {
         for (int y = int(s.CentreY + 1.2 * s.Radius); y < int(s.CentreY + 1.2 * s.Radius) + 12; ++y)
           for (int x = int(s.CentreX - 0.8 * s.Radius); x < int(s.CentreX + 0.8 * s.Radius); ++x)
             image[y][size_t(x)] += 120;
       },
       false},
      {"smooth band of light across the frame",
       [](TDoubleImage& image, const TSyntheticRonchigram& s) {
         for (int y = 0; y < Height(image); ++y)
           for (int x = 0; x < Width(image); ++x)
             image[y][size_t(x)] += 40 * std::exp(-0.5 * std::pow((y - s.CentreY - 0.9 * s.Radius) / 15.0, 2));
       },
       false},
      {"column stripes", [](TDoubleImage& image, const TSyntheticRonchigram&) {
         std::mt19937 random(3);
         std::uniform_real_distribution<double> offset(-5, 5);
         for (int x = 0; x < Width(image); ++x) {
           const double o = offset(random);
           for (int y = 0; y < Height(image); ++y) image[y][size_t(x)] += o;
         }
       },
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSyntheticRonchigram s = Pupil();
    s.Radius = 170;
    TDoubleImage image = MakeSyntheticRonchigram(s);
    c.Change(image, s);
    TDoubleImage output;
    TRonchiBackgroundInfo info;
    RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0, output, info);
    EXPECT_EQ(info.StripesRemoved, c.Stripes) << info.Message;
  }
}

// The constant corners outside the frame of a rotated photo are no
// background: the cells that lie mostly in them give no samples. Black
// corners and a frame value below everything the photo shows alike; a
// photo without corners has no frame value. The value handed in gives what
// the removal finds by itself.
TEST(RemoveBackground, CornersOutsideTheFrameGiveNoCells) {
  TSyntheticRonchigram s = Pupil();
  s.Radius = 170;
  const TDoubleImage clean = MakeSyntheticRonchigram(s);
  EXPECT_TRUE(std::isnan(OutsideFrameValue(clean)));
  TDoubleImage output;
  TRonchiBackgroundInfo all;
  RemoveBackground(clean, s.CentreX, s.CentreY, s.Radius, 0, output, all);
  ASSERT_GT(all.CellCount, 0);
  for (const double value : {0.0, -100.0}) {
    SCOPED_TRACE(value);
    TDoubleImage image = clean;
    FillCorners(image, value);
    EXPECT_EQ(OutsideFrameValue(image), value);
    TRonchiBackgroundInfo info, given;
    TDoubleImage cleaned, again;
    RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0, cleaned, info);
    EXPECT_LT(info.CellCount, all.CellCount - 4);
    RemoveBackground(image, s.CentreX, s.CentreY, s.Radius, 0, again, given, OutsideFrameValue(image));
    EXPECT_EQ(given, info);
    EXPECT_EQ(again.Data, cleaned.Data);
  }
}
