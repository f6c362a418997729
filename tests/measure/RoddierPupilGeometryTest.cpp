#include "measure/RoddierPupilGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdio>
#include <ostream>
#include <random>

#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiImageOps.h"
#include "measure/RonchiRowBands.h"
#include "support/measure/SyntheticRonchigram.h"

namespace {

// One row of the table below. Rows are filled by position, so a new field belongs at the end with
// a default, as Flatten has.
struct TPupilCase {
  const char* Name;  // test name: letters, digits and underscores
  TSyntheticRonchigram Picture;
  // What the detector is told, which may differ from Picture.Obstruction: one case has a real
  // obstruction of 0.35 and passes 0 here.
  double ObstructionRatio;
  double MaxCentreErrorPx;
  double MaxRadiusErrorPx;
  double MinRimFraction;
  bool Flatten = false;  // found only after FlattenImage, as the measurement does
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TPupilCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TPupilCase& c, std::ostream* os) { *os << c.Name; }

// A clean pupil of radius r in an image with a margin of 0.4 r around it.
TSyntheticRonchigram Clean(double r, double period) {
  TSyntheticRonchigram s;
  s.Width = int(std::ceil(2.9 * r)) + 7;
  s.Height = int(std::ceil(2.8 * r)) + 4;
  // The fractions put the centre between pixels: half the width ends in .0 or .5, so CentreX ends
  // in .37 or .87. The centre is fixed here, and a later change of Width or Height does not move
  // it.
  s.CentreX = 0.5 * s.Width + 0.37;
  s.CentreY = 0.5 * s.Height - 0.21;
  s.Radius = r;
  s.Period = period;
  return s;
}

// Takes the picture by value and returns the changed copy, so that a variant can be written as one
// expression inside the table.
template <class F>
TSyntheticRonchigram With(TSyntheticRonchigram s, F change) {
  change(s);
  return s;
}

// Tolerances are what the detector reaches on each case. On a clean pupil
// about a quarter of the rays lose their rim point where a dark band runs
// along the rim (the closing cannot fill it), so the rim share stays near
// 0.7. With a strongly vignetted rim the fine refinement skips every ray (the
// rim is below 75 % of the plateau) and the profile rim, about 0.85 px
// inside, stays. A rim dark over half of the circumference pulls every stage
// to a compromise circle a few px inside.
const TPupilCase kPupilCases[] = {
    {"CleanR60", Clean(60, 14), 0, 0.3, 0.3, 0.6},
    {"CleanR150", Clean(150.3, 25), 0, 0.3, 0.3, 0.6},
    {"CleanR300", Clean(299.6, 40), 0, 0.3, 0.3, 0.6},
    {"CleanR600", Clean(600.2, 60), 0, 0.3, 0.3, 0.6},
    {"Obstruction030", With(Clean(300, 40), [](auto& s) { s.Obstruction = 0.3; }), 0.3, 0.3, 0.3, 0.6},
    {"Obstruction035ToldNone", With(Clean(300, 40), [](auto& s) { s.Obstruction = 0.35; }), 0, 0.3, 0.3, 0.6},
    {"GradientAndStripes", With(Clean(300, 40),
                                  [](auto& s) {
                                    s.GradientX = 0.04;
                                    s.GradientY = -0.02;
                                    s.ColumnStripes = 6;
                                    s.RowStripes = 3;
                                  }),
     0, 0.3, 0.3, 0.6},
    {"StrongGradientFlattened", With(Clean(300, 40),
                                        [](auto& s) {
                                          // Gradients are in levels per pixel: 0.12 over the width
                                          // of about 877 px raises the background by about 105
                                          // levels from the left to the right edge.
                                          s.GradientX = 0.12;
                                          s.GradientY = -0.05;
                                          s.Curvature = 1e-4;
                                          s.ColumnStripes = 6;
                                        }),
     0, 0.3, 0.3, 0.6, true},
    {"VignettedRim030", With(Clean(300, 40), [](auto& s) { s.Vignetting = 0.3; }), 0, 0.3, 0.3, 0.6},
    {"VignettedRim060", With(Clean(300, 40), [](auto& s) { s.Vignetting = 0.6; }), 0, 0.3, 1.0, 0.6},
    {"SoftRim", With(Clean(300, 40), [](auto& s) { s.RimBlur = 2.5; }), 0, 0.3, 0.3, 0.6},
    {"Noise", With(Clean(300, 40), [](auto& s) { s.Noise = 12; }), 0, 0.3, 0.3, 0.6},
    {"StrongNoise", With(Clean(300, 40), [](auto& s) { s.Noise = 40; }), 0, 0.3, 0.5, 0.5},
    {"NoiseR60", With(Clean(60, 14), [](auto& s) { s.Noise = 12; }), 0, 0.3, 0.3, 0.6},
    {"TouchingBorder", With(Clean(300, 40), [](auto& s) { s.CentreX = 250.3; }), 0, 0.3, 0.3, 0.5},
    {"RimDarkOverHalf", With(Clean(300, 40),
                                [](auto& s) {
                                  s.DarkArcFromDeg = 0;
                                  s.DarkArcToDeg = 180;
                                  s.DarkArcWidth = 0.02;
                                }),
     0, 4.0, 4.0, 0.4},
};

}  // namespace

// Holds no state. It ties the two parameterised tests below to the same table, so a new row is run
// by both.
class DetectPupilCase : public testing::TestWithParam<TPupilCase> {};

TEST_P(DetectPupilCase, FindsTheTrueCircle) {
  const TPupilCase& c = GetParam();
  const TDoubleImage image = MakeSyntheticRonchigram(c.Picture);
  TRonchiFrame frame;
  std::string message;
  const TPupilOptions options{.ObstructionRatio = c.ObstructionRatio};
  if (c.Flatten) {
    // The direct attempt has to fail first. If the detector learns to find this picture without
    // flattening, the test says so, and the row no longer needs its flag.
    ASSERT_FALSE(DetectPupil(image, options, frame, message));
    TDoubleImage flat;
    ASSERT_GT(FlattenImage(image, flat), 0);
    ASSERT_TRUE(DetectPupil(flat, options, frame, message)) << message;
  } else {
    ASSERT_TRUE(DetectPupil(image, options, frame, message)) << message;
  }
  // The tolerance applies to the distance between the centres, not to each axis: errors of 0.25 px
  // in both x and y give 0.35 px and break a limit of 0.3.
  const double centreError = std::hypot(frame.CentreX - c.Picture.CentreX, frame.CentreY - c.Picture.CentreY);
  const double radiusError = frame.Radius - c.Picture.Radius;
  // Printed on success too, so that the reached accuracy can be compared with the tolerances in
  // the table. The radius error keeps its sign: negative means the circle was found too small.
  std::printf("%-24s centre error %.3f px, radius error %+.3f px, scatter %.3f, rim %.3f\n", c.Name, centreError,
              radiusError, frame.EdgeScatter, frame.RimFraction);
  EXPECT_LE(centreError, c.MaxCentreErrorPx);
  EXPECT_LE(std::fabs(radiusError), c.MaxRadiusErrorPx);
  EXPECT_GE(frame.RimFraction, c.MinRimFraction);
}

// The detector's stages run one by one through the public functions give
// the same bits as DetectPupil, which shares work between them (the disc
// image's tile maxima let the rim profiles pass over dark stretches) and
// keeps neither the disc image nor, for a noisy image, the smoothed image
// at full size.
TEST_P(DetectPupilCase, EqualsItsStagesRunOneByOne) {
  const TPupilCase& c = GetParam();
  const TDoubleImage image = MakeSyntheticRonchigram(c.Picture);
  const double lo = ImagePercentile(image, 5), hi = ImagePercentile(image, 99.5);
  if (c.Flatten) GTEST_SKIP() << "found only after flattening";
  // A noisy image: the fine and the outside-in rim on the image smoothed by f.
  const double noise = EstimateNoise(image);
  const bool noisy = noise > 0.02 * (hi - lo);
  const double f = noisy ? std::clamp(noise / ((hi - lo) * std::sqrt(M_PI) / 50), 1.0, 4.0) : 1.0;
  const TDoubleImage smoothed = noisy ? GaussianSmooth(image, f) : TDoubleImage();
  const double smoothLo = noisy ? ImagePercentile(smoothed, 5) : lo;
  const double smoothHi = noisy ? ImagePercentile(smoothed, 99.5) : hi;
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(DetectPupil(image, {.ObstructionRatio = c.ObstructionRatio}, frame, message)) << message;

  int closingRadius = 0;
  TDoubleImage prepared;
  PrepareDiscImage(image, lo, hi, closingRadius, prepared);
  const TDiscMeasurement d = MeasureDisc(prepared, c.ObstructionRatio);
  ASSERT_TRUE(d.Valid);
  double cx = d.CentreX, cy = d.CentreY, r = d.Radius, scatter = d.EdgeRms, share = 0, ellipticity = 0;
  for (int pass = 0; pass < 2; ++pass)
    RefineRimByProfiles(prepared, d.Background, d.Plateau, cx, cy, r, scatter, share, &ellipticity);
  RefineRimFine(noisy ? smoothed : image, d.Background, d.Plateau, cx, cy, r);
  RefineRimFromOutside(image, smoothLo, smoothHi, f, cx, cy, r);
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  EXPECT_EQ(bits(frame.CentreX), bits(cx));
  EXPECT_EQ(bits(frame.CentreY), bits(cy));
  EXPECT_EQ(bits(frame.Radius), bits(r));
  EXPECT_EQ(bits(frame.EdgeScatter), bits(scatter));
  EXPECT_EQ(bits(frame.RimFraction), bits(share));
  EXPECT_EQ(bits(frame.RimEllipticity), bits(ellipticity));
}

INSTANTIATE_TEST_SUITE_P(Synthetic, DetectPupilCase, testing::ValuesIn(kPupilCases),
                         [](const testing::TestParamInfo<TPupilCase>& info) { return std::string(info.param.Name); });

TEST(DetectPupil, FailureMessages) {
  struct TCase { const char* Name; TDoubleImage Image; const char* Message; };
  // 36 of the 144 pixels are bright, a quarter, so the low and high percentiles are 10 and 200.
  // The picture thus passes the contrast test and is refused for its size.
  TDoubleImage tiny(12, 12, 10.0);
  for (int y = 3; y < 9; ++y)
    for (int x = 3; x < 9; ++x) tiny[y][x] = 200;
  // Image sizes are given as height, then width. Noise has contrast as well, so this picture gets
  // as far as the search for a disc.
  TDoubleImage noise(200, 240);
  std::mt19937 random(5);
  std::normal_distribution<double> gauss(100, 10);
  for (double& v : noise.Data) v = gauss(random);
  const TCase cases[] = {
      {"flat", TDoubleImage(300, 400, 77.0), "The image has no contrast."},
      {"empty", TDoubleImage(), "The image has no contrast."},
      {"tiny", tiny, "Pupil not found: image too small"},
      {"only noise", noise, "Pupil not found: no disc above background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFrame frame;
    std::string message;
    EXPECT_FALSE(DetectPupil(c.Image, {}, frame, message));
    EXPECT_EQ(message, c.Message);
  }
}

TEST(MeasureDisc, PlainDiscWithAndWithoutObstruction) {
  for (double obstruction : {0.0, 0.35}) {
    SCOPED_TRACE(obstruction);
    // The period of 0 asks for a pupil without bands: the picture goes to MeasureDisc without any
    // closing, and the plateau is expected to equal Bright exactly.
    TSyntheticRonchigram s = Clean(120, 0);
    s.Obstruction = obstruction;
    const TDoubleImage image = MakeSyntheticRonchigram(s);
    const TDiscMeasurement d = MeasureDisc(image, obstruction);
    ASSERT_TRUE(d.Valid) << d.Message;
    EXPECT_NEAR(d.CentreX, s.CentreX, 0.3);
    EXPECT_NEAR(d.CentreY, s.CentreY, 0.3);
    EXPECT_NEAR(d.Radius, s.Radius, 0.3);
    EXPECT_DOUBLE_EQ(d.Background, s.Background);
    EXPECT_DOUBLE_EQ(d.Plateau, s.Bright);  // the annulus outside the obstruction
    // The level halfway between background and plateau, compared with the picture's own two
    // levels.
    EXPECT_DOUBLE_EQ(d.HalfLevel, 0.5 * (s.Background + s.Bright));
    EXPECT_GE(d.EdgeCount, 150);
  }
}

TEST(MeasureDisc, FailureMessages) {
  // Draws n x n pixels of 200 on a background of 10. The number of bright pixels decides how far
  // the measurement gets: 25 and 36 are refused for different reasons, 64 are accepted.
  auto square = [](int n) {
    TDoubleImage image(100, 100, 10.0);
    for (int y = 40; y < 40 + n; ++y)
      for (int x = 40; x < 40 + n; ++x) image[y][x] = 200;
    return image;
  };
  TDoubleImage ring(200, 200, 10.0);  // bright only between 45 and 60 px: the plateau annulus is dark
  // The ring covers pi (60^2 - 45^2), about 4950 pixels, as many as a disc of radius 39.7. A disc
  // of that size about the same centre lies wholly in the dark hole.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      if (const double r = std::hypot(x - 100, y - 100); r > 45 && r < 60) ring[y][x] = 200;
  struct TCase { const char* Name; TDoubleImage Image; const char* Message; };
  // Each picture gets past the check that stops the one before it, so the table also fixes which
  // message wins.
  const TCase cases[] = {
      {"15 rows", TDoubleImage(15, 40, 1.0), "image too small"},
      {"flat", TDoubleImage(40, 40, 1.0), "no disc above background"},
      {"25 bright pixels", square(5), "disc too small"},
      {"36 bright pixels", square(6), "plateau region too small"},
      {"ring", ring, "plateau not above background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDiscMeasurement d = MeasureDisc(c.Image, 0);
    EXPECT_FALSE(d.Valid);
    EXPECT_EQ(d.Message, c.Message);
  }
  // The counterpart to the refused squares: 64 bright pixels are enough.
  EXPECT_TRUE(MeasureDisc(square(8), 0).Valid);
}

TEST(PrepareDiscImage, FillsTheBandsAndKeepsTheRim) {
  const TSyntheticRonchigram s = Clean(150, 30);
  const TDoubleImage image = MakeSyntheticRonchigram(s);
  int closingRadius = 0;
  const TDoubleImage p = PrepareDiscImage(image, closingRadius);
  ASSERT_EQ(p.Width, image.Width);
  ASSERT_EQ(p.Height, image.Height);
  EXPECT_NEAR(closingRadius, 90, 2);  // 0.3 x the disc diameter from the bright half of the pupil
  // Inside 0.7 r the dark bands are gone; far outside the background stays.
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) {
      // Distances between 0.7 r and 1.2 r are left unchecked, since the rim and the effect of the
      // closing near it fall there.
      const double d = std::hypot(x - s.CentreX, y - s.CentreY);
      if (d < 0.7 * s.Radius) {
        ASSERT_NEAR(p[y][x], s.Bright, 1.0) << x << "," << y;
      } else if (d > 1.2 * s.Radius) {
        ASSERT_NEAR(p[y][x], s.Background, 1.0) << x << "," << y;
      }
    }
}

// The disc image by its definition: the image reduced by block means (or
// smoothed when not reduced), padded with lo, closed, and sampled back at
// every pixel's position in the closed image, lo where the sample fails.
TDoubleImage DiscImageByDefinition(const TDoubleImage& image, double lo, double hi, int& factorOut) {
  const int w = image.Width, h = image.Height;
  long bright = 0;
  // A pixel counts as bright from a quarter of the way up: with lo 15 and hi 190 that is above
  // 58.75.
  for (double v : image.Data) bright += v > lo + 0.25 * (hi - lo);
  // The bands leave about half of the pupil bright, so the count is doubled before it is turned
  // into a diameter. For r = 150 about 35300 bright pixels give 2 sqrt(2 * 35300 / pi), about 300.
  // The arithmetic is in float on purpose of the exact comparison: double could round to another
  // radius or factor.
  const float size = std::min(2.0f * std::sqrt(2.0f * float(bright) / float(M_PI)), float(std::min(w, h)));
  const int radius = int(std::max(2.0, std::nearbyint(0.3 * double(size))));
  // A diameter of 80 gives 0.32 and is raised to 1, 600 gives 2.4 and so 2, 860 gives 3.44 and so
  // 3.
  const int factor = int(std::max(1.0, std::nearbyint(double(size) / 250)));
  factorOut = factor;
  TDoubleImage reduced;
  if (factor == 1) {
    reduced = GaussianSmooth(image, 1);
  } else {
    // The division drops a remainder: 7 columns with a factor of 3 give 2 blocks, and the last
    // column belongs to none. The lower limit of 1 keeps an image smaller than the factor from
    // vanishing.
    reduced = TDoubleImage(std::max(1, h / factor), std::max(1, w / factor));
    for (int yr = 0; yr < reduced.Height; ++yr)
      for (int xr = 0; xr < reduced.Width; ++xr) {
        double sum = 0;
        long count = 0;
        for (int y = yr * factor; y < std::min(h, (yr + 1) * factor); ++y)
          for (int x = xr * factor; x < std::min(w, (xr + 1) * factor); ++x, ++count) sum += image[y][x];
        reduced[yr][xr] = sum / double(count);
      }
  }
  // The closing radius is scaled to reduced pixels. The dilation carries bright values at most rr
  // pixels into the padding, so its outer two rows and columns stay at lo and the clamping at the
  // border repeats nothing but lo.
  const int rr = int(std::max(2.0, std::nearbyint(double(radius) / factor))), pad = rr + 2;
  TDoubleImage padded(reduced.Height + 2 * pad, reduced.Width + 2 * pad, lo);
  for (int y = 0; y < reduced.Height; ++y)
    for (int x = 0; x < reduced.Width; ++x) padded[y + pad][x + pad] = reduced[y][x];
  const TDoubleImage closed = DiscClosing(padded, rr);
  TDoubleImage out(h, w);
  // Maps pixel centres, not corners. With a factor of 2, x = 0 and x = 1 fall at -0.25 and 0.25,
  // evenly about the centre of block 0; pad then shifts them into the padded image.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[y][x] = SampleBilinear(closed, (x + 0.5) / factor - 0.5 + pad, (y + 0.5) / factor - 0.5 + pad).value_or(lo);
  return out;
}

TEST(PrepareDiscImage, EqualsItsDefinitionWithAndWithoutReduction) {
  // A small pupil (not reduced), and large ones reduced by 2 and 3 in images
  // whose sizes the factor does not divide, so that rows and columns at the
  // far edges have no closed pixels on both sides.
  for (double r : {40.0, 300.0, 430.0}) {
    SCOPED_TRACE(r);
    TSyntheticRonchigram s = Clean(r, 0.2 * r);
    // Changed after Clean has set the centre, so the pupil stays where it was and the extra column
    // and rows are added at the far edges.
    s.Width += 1;
    s.Height += 2;
    const TDoubleImage image = MakeSyntheticRonchigram(s);
    // Fixed levels instead of percentiles, so that both computations start from the same numbers.
    const double lo = 15, hi = 190;
    int factor = 0, closingRadius = 0;
    const TDoubleImage expected = DiscImageByDefinition(image, lo, hi, factor);
    EXPECT_EQ(factor, r < 100 ? 1 : r < 350 ? 2 : 3);
    TDoubleImage actual;
    PrepareDiscImage(image, lo, hi, closingRadius, actual);
    ASSERT_EQ(actual.Width, image.Width);
    ASSERT_EQ(actual.Height, image.Height);
    // Equality is exact, so a faster way of computing the disc image has to keep the order of its
    // rounding too.
    EXPECT_TRUE(actual == expected);
  }
}

TEST(RimRefinements, KeepTheCircleWhenTheirTestsFail) {
  // A flat image has no rim: every refinement leaves the circle as it was.
  const TDoubleImage flat(200, 200, 50.0);
  // Scatter and share start at 1 to show that the profile stage sets both to 0 even when it
  // rejects its result, while the circle stays untouched.
  double cx = 100, cy = 90, r = 60, scatter = 1, share = 1;
  EXPECT_FALSE(RefineRimByProfiles(flat, 10, 200, cx, cy, r, scatter, share));
  EXPECT_EQ(scatter, 0);
  EXPECT_EQ(share, 0);
  EXPECT_FALSE(RefineRimFine(flat, 10, 200, cx, cy, r));
  EXPECT_FALSE(RefineRimFromOutside(flat, 10, 200, 1, cx, cy, r));
  EXPECT_EQ(cx, 100);
  EXPECT_EQ(cy, 90);
  EXPECT_EQ(r, 60);
}

TEST(RimRefinements, EachRecoversAnOffsetCircle) {
  const TSyntheticRonchigram s = With(Clean(200, 0), [](auto& x) { x.RimBlur = 0.7; });
  const TDoubleImage image = MakeSyntheticRonchigram(s);
  enum TStage { kProfiles, kFine, kOutside };
  struct TCase { const char* Name; TStage Stage; double Offset; };
  for (const TCase c : {TCase{"profiles", kProfiles, 3}, TCase{"fine", kFine, 3}, TCase{"outside", kOutside, 6}}) {
    SCOPED_TRACE(c.Name);
    // Centre and radius are wrong together. With an offset of 3 the starting circle lies between 3
    // sqrt(2) + 3 = 7.2 px outside the true rim and 1.2 px inside it, depending on the direction;
    // with 6 it is twice that.
    double cx = s.CentreX + c.Offset, cy = s.CentreY - c.Offset, r = s.Radius + c.Offset, scatter = 0, share = 0;
    bool accepted = false;
    switch (c.Stage) {
      case kProfiles:
        accepted = RefineRimByProfiles(image, s.Background, s.Bright, cx, cy, r, scatter, share);
        // Without bands hardly a ray loses its rim point, so the share is far above the 0.7 of the
        // banded pictures.
        EXPECT_GT(share, 0.95);
        EXPECT_LT(scatter, 0.35);
        break;
      case kFine: accepted = RefineRimFine(image, s.Background, s.Bright, cx, cy, r); break;
      case kOutside: accepted = RefineRimFromOutside(image, s.Background, s.Bright, 1, cx, cy, r); break;
    }
    ASSERT_TRUE(accepted);
    EXPECT_NEAR(cx, s.CentreX, 0.1);
    EXPECT_NEAR(cy, s.CentreY, 0.1);
    EXPECT_NEAR(r, s.Radius, 0.1);
  }
}

// The runs of columns within a squared distance of a centre column, against
// a scan of every column: centres between, on and far off the columns, not
// finite ones, and bounds that take none, some or all.
TEST(RunAbout, MatchesAScanOfEveryColumn) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const double centres[] = {-40.5, -3, 0, 0.5, 7.25, 19.5, 20, 63, 64, 90.75, 1e300, -inf, inf, nan};
  const double bounds[] = {-1, 0, 0.25, 4, 30.3, 400, 1e4, inf, nan};
  for (const double cx : centres)
    for (const double bound : bounds)
      for (const bool strict : {false, true}) {
        // The 2.5 plays the part of the squared row distance, which is the same for a whole row.
        // The strict form is not the same as d2 < bound: with a NaN it holds for every column,
        // while the other form holds for none.
        const auto holds = [&](int x) {
          const double dx = x - cx, d2 = dx * dx + 2.5;
          return strict ? !(d2 >= bound) : d2 <= bound;
        };
        // First above last stands for an empty run. For cx 7.25 and bound 4 the scan keeps columns
        // 7 and 8, as dx^2 may be at most 1.5.
        int first = 1, last = 0;
        for (int x = 3; x <= 64; ++x)
          if (holds(x)) {
            if (first > last) first = x;
            last = x;
          }
        const auto run = RunAbout(3, 64, cx, holds);
        SCOPED_TRACE(testing::Message() << "cx " << cx << " bound " << bound << " strict " << strict);
        // An empty run may be returned as any pair with first above second, so the two numbers
        // themselves are not compared.
        if (first > last) EXPECT_GT(run.first, run.second);
        else EXPECT_EQ(run, std::make_pair(first, last));
      }
  // An empty range of columns must give an empty run even when the condition would hold
  // everywhere.
  EXPECT_GT(RunAbout(5, 4, 4.5, [](int) { return true; }).first, RunAbout(5, 4, 4.5, [](int) { return true; }).second);
}

// The border level of the disc measurement is the median of an even number
// of band pixels, more than a selection takes directly: the two middle
// values differ, or are equal among many equal ones.
TEST(MeasureDisc, BorderMedianOfManyValuesIsExact) {
  for (const int levels : {2, 21}) {
    TDoubleImage image(640, 640);
    std::mt19937 random(5);
    // Two levels put long stretches of equal values around the middle; 21 levels spread whole
    // numbers from -4 to 16.
    for (double& v : image.Data) v = levels == 2 ? (random() % 2 ? 7.0 : -3.0) : double(random() % levels) - 4.0;
    // The band is a sixteenth of the side, 40 px, which makes 640^2 - 560^2 = 96000 pixels.
    const int e = 640 / 16;
    std::vector<double> band;
    for (int y = 0; y < 640; ++y)
      for (int x = 0; x < 640; ++x)
        if (x < e || x >= 640 - e || y < e || y >= 640 - e) band.push_back(image[y][size_t(x)]);
    ASSERT_EQ(band.size() % 2, 0u);
    // Sorts its own copy, so band can be used again for the deviations.
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    };
    const double background = median(band);
    // Overwrites the values with their distance from the background, so the median has to be taken
    // before. The factor 1.4826 below turns the median deviation into the standard deviation of
    // Gaussian noise.
    for (double& v : band) v = std::fabs(v - background);
    // Valid is not asserted, since the picture holds no disc: the two levels are read whatever the
    // outcome.
    const TDiscMeasurement d = MeasureDisc(image, 0);
    EXPECT_EQ(d.Background, background) << levels;
    EXPECT_EQ(d.Noise, 1.4826 * median(band)) << levels;
  }
}
