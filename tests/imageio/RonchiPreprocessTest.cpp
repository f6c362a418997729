/*
 * Checks channel choice, hot pixel removal and dark subtraction on small images built in memory,
 * mostly against values worked out by hand. Channel choice ranks the three planes of a colour
 * image by the spread between a low and a high percentile, then gives back one plane or a
 * luminance mixed from the three. Hot pixel removal and dark subtraction change the image in
 * place, so the tests keep a copy of the input to compare with.
 */
#include "imageio/RonchiPreprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "support/imageio/RonchiImageFixtures.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a colour image whose planes are one row each, as wide as their list. The lists should be
// equally long, since luminance combines the planes pixel by pixel. FullScale keeps its default.
TRonchiRawImage Colour(std::vector<double> red, std::vector<double> green, std::vector<double> blue) {
  TRonchiRawImage raw;
  raw.IsColour = true;
  TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
  std::vector<double>* values[3] = {&red, &green, &blue};
  for (int i = 0; i < 3; ++i) {
    planes[i]->Resize(1, int(values[i]->size()));
    planes[i]->Data.assign(values[i]->begin(), values[i]->end());
  }
  return raw;
}

}  // namespace

TEST(RonchiPreprocess, ChannelNames) {
  const std::pair<int, const char*> names[] = {{0, "auto"}, {1, "luminance"}, {2, "red"}, {3, "green"},
                                               {4, "blue"}, {5, "?"},         {-1, "?"}};
  for (const auto& [n, text] : names) EXPECT_EQ(ChannelName(n), text) << n;
}

// With 900 pixels the 5 % sample falls near index 45 of the sorted values and the 99.5 % sample
// near 895. Red's 30 zeros end at index 29 and green's four 100s start at 896, so both spreads are
// 0, while blue has 90 - 30 = 60.
TEST(RonchiPreprocess, SelectChannel) {
  TRonchiRawImage colour;
  colour.IsColour = true;
  colour.Red = TDoubleImage(30, 30, 10);
  colour.Green = TDoubleImage(30, 30, 20);
  colour.Blue = TDoubleImage(30, 30, 30);
  for (int i = 0; i < 30; ++i) {
    colour.Red[i][i] = 0;      // a spread of 0 at 5 .. 99.5 %: single pixels stay above 99.5 %
    if (i < 4) colour.Green[i][0] = 100;  // 4 of 900 pixels: above the 99.5 % sample
  }
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 15; ++c) colour.Blue[r][c] = 90;  // half the image: the widest spread

  TDoubleImage image;
  int used = -1;
  ASSERT_TRUE(SelectChannel(colour, kChannelAuto, image, used));
  EXPECT_EQ(used, kChannelBlue);
  EXPECT_EQ(image, colour.Blue);

  ASSERT_TRUE(SelectChannel(colour, kChannelLuminance, image, used));
  EXPECT_EQ(used, kChannelLuminance);
  EXPECT_DOUBLE_EQ(image[0][1], 0.299 * 10 + 0.587 * 20 + 0.114 * 90);
  EXPECT_DOUBLE_EQ(image[1][0], 0.299 * 10 + 0.587 * 100 + 0.114 * 90);
  EXPECT_DOUBLE_EQ(image[29][29], 0.299 * 0 + 0.587 * 20 + 0.114 * 30);

  for (const int requested : {kChannelRed, kChannelGreen, kChannelBlue}) {
    ASSERT_TRUE(SelectChannel(colour, requested, image, used));
    EXPECT_EQ(used, requested);
    EXPECT_EQ(image, requested == kChannelRed ? colour.Red : requested == kChannelGreen ? colour.Green : colour.Blue);
  }

  TRonchiRawImage same = colour;  // three identical planes: red wins the tie
  same.Green = same.Blue = same.Red;
  ASSERT_TRUE(SelectChannel(same, kChannelAuto, image, used));
  EXPECT_EQ(used, kChannelRed);

  TRonchiRawImage mono;
  mono.Red = TDoubleImage(20, 20, 5);
  // A mono image keeps its data in Red; the request for blue is ignored and the plane is reported
  // as luminance.
  ASSERT_TRUE(SelectChannel(mono, kChannelBlue, image, used));
  EXPECT_EQ(used, kChannelLuminance);
  EXPECT_EQ(image, mono.Red);

  used = -1;
  EXPECT_FALSE(SelectChannel(TRonchiRawImage{}, kChannelAuto, image, used));
  EXPECT_EQ(used, -1);
}

// The automatic order: the widest spread first, except that a plane clipped
// at full scale over its bright part goes behind a plane that holds at least
// a quarter of the widest spread; a plane of noise does not count as one.
TEST(RonchiPreprocess, AutoChannelOrderPutsClippedPlanesLast) {
  // Fills pixels in row order: a share of 0.3 of 1600 is 480 pixels, the top 12 rows.
  auto plane = [](double outside, double inside, double insideShare) {
    TDoubleImage p(40, 40, outside);
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 40; ++c)
        if (r * 40 + c < insideShare * 1600) p[r][c] = inside;
    return p;
  };
  struct TCase {
    const char* Name;
    double RedInside, GreenInside, BlueInside;  // level of the bright 30 % of each plane; background 20
    std::vector<int> Order;
    const char* Reason;
  };
  // In "red clipped" the spreads are 255 - 20 = 235, 100 and 40, and a quarter of the widest is
  // 58.75. Green reaches it, so red goes last, even behind blue, which does not. In the noise case
  // the others have 20 and 10, so neither displaces red and the plain order by spread stays.
  const TCase cases[] = {
      {"no plane clipped", 200, 120, 60, {kChannelRed, kChannelGreen, kChannelBlue}, "widest spread"},
      {"red clipped", 255, 120, 60, {kChannelGreen, kChannelBlue, kChannelRed},
       "red clipped at full scale over the pupil, widest spread of the others"},
      {"red and green clipped", 255, 255, 100, {kChannelBlue, kChannelRed, kChannelGreen},
       "red and green clipped at full scale over the pupil, widest spread of the others"},
      {"the others hold only noise", 255, 40, 30, {kChannelRed, kChannelGreen, kChannelBlue}, "widest spread"},
      {"all clipped", 255, 255, 255, {kChannelRed, kChannelGreen, kChannelBlue}, "widest spread"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiRawImage raw;
    raw.IsColour = true;
    raw.FullScale = 255;
    raw.Red = plane(20, c.RedInside, 0.3);
    raw.Green = plane(20, c.GreenInside, 0.3);
    raw.Blue = plane(20, c.BlueInside, 0.3);
    std::string reason;
    EXPECT_EQ(AutoChannelOrder(raw, &reason), c.Order);
    EXPECT_EQ(reason, c.Reason);
    TDoubleImage image;
    int used = 0;
    ASSERT_TRUE(SelectChannel(raw, kChannelAuto, image, used, &reason));
    EXPECT_EQ(used, c.Order.front());
  }
}

namespace {

// The fixed seed repeats the noise from run to run, but normal_distribution may give other values
// with another standard library. Expected values are therefore computed from the image, not
// written as literals.
TDoubleImage NoisyFlat(int height, int width, double level, double sigma, unsigned seed) {
  TDoubleImage image(height, width);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, sigma);
  for (double& v : image.Data) v = level + noise(random);
  return image;
}

// Clamping keeps the count at eight on the border by repeating pixels, so the median is the mean
// of sorted places 3 and 4. At the corner [0][79] the pixel itself fills three of the eight
// places: it equals some of its own neighbours and does not stand above them all.
double NeighbourMedian(const TDoubleImage& image, int r, int c) {
  std::vector<double> n;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc)
      if (dr || dc)
        n.push_back(image[std::clamp(r + dr, 0, image.Height - 1)][std::clamp(c + dc, 0, image.Width - 1)]);
  std::sort(n.begin(), n.end());
  return 0.5 * (n[3] + n[4]);
}

}  // namespace

TEST(RonchiPreprocess, RemoveHotPixels) {
  const TDoubleImage flat = NoisyFlat(60, 80, 1000, 5, 3);
  {
    SCOPED_TRACE("a single hot pixel; one on the border sees itself among the clamped neighbours");
    TDoubleImage image = flat;
    image[20][30] = 65535;
    image[0][79] = 65535;
    const double inner = NeighbourMedian(image, 20, 30);
    EXPECT_EQ(RemoveHotPixels(image, 8), 1);
    EXPECT_EQ(image[20][30], inner);
    EXPECT_EQ(image[0][79], 65535);
    // With the two changed pixels put back, the comparison shows that no other pixel was touched.
    image[20][30] = flat[20][30];
    image[0][79] = flat[0][79];
    EXPECT_EQ(image, flat);
  }
  {
    SCOPED_TRACE("each pixel is judged on its neighbours as they were, also beside a replaced one");
    TDoubleImage image = flat;
    // A pass that read its own results in row order would show [20][31] and [21][30] the replaced
    // value at [20][30]. Judged on the input, the three pixels of 30000 still have 65535 beside
    // them and stay.
    image[20][30] = 65535;
    image[20][31] = 30000;  // after the hot pixel on its row
    image[21][30] = 30000;  // below it
    image[19][29] = 30000;  // before it
    const double inner = NeighbourMedian(image, 20, 30);
    EXPECT_EQ(RemoveHotPixels(image, 8), 1);
    EXPECT_EQ(image[20][30], inner);
    EXPECT_EQ(image[20][31], 30000);
    EXPECT_EQ(image[21][30], 30000);
    EXPECT_EQ(image[19][29], 30000);
  }
  {
    SCOPED_TRACE("a 2 x 2 cluster is kept");
    TDoubleImage image = flat;
    // Three of the eight neighbours of each cluster pixel are just as bright, so none of the four
    // stands alone.
    for (int r = 10; r < 12; ++r)
      for (int c = 10; c < 12; ++c) image[r][c] = 65535;
    const TDoubleImage before = image;
    EXPECT_EQ(RemoveHotPixels(image, 8), 0);
    EXPECT_EQ(image, before);
  }
  {
    SCOPED_TRACE("clean noise is untouched");
    TDoubleImage image = flat;
    EXPECT_EQ(RemoveHotPixels(image, 8), 0);
    EXPECT_EQ(image, flat);
  }
  {
    SCOPED_TRACE("a flat image has sigma 1e-9: any step up is hot");
    TDoubleImage image(20, 20, 100);
    image[5][5] = 100.001;
    EXPECT_EQ(RemoveHotPixels(image, 8), 1);
    EXPECT_EQ(image[5][5], 100);
  }
  struct TSmall {
    const char* Name;
    int Height, Width;
  };
  // The first two sizes have enough horizontal differences (2 x 49 = 98 and 50 x 1 = 50) but fewer
  // than three rows or columns. The third has 3 x 5 = 15 differences, one below the 16 that the
  // image after this loop shows to be enough.
  for (const TSmall& s : {TSmall{"two rows", 2, 50}, TSmall{"two columns", 50, 2}, TSmall{"15 differences", 3, 6},
                          TSmall{"empty", 0, 0}}) {
    SCOPED_TRACE(s.Name);
    TDoubleImage image(s.Height, s.Width, 10);
    if (s.Height > 1 && s.Width > 1) image[1][1] = 1e6;
    const TDoubleImage before = image;
    EXPECT_EQ(RemoveHotPixels(image, 8), 0);
    EXPECT_EQ(image, before);
  }
  TDoubleImage sixteen(4, 5, 10);  // 4 rows x 4 differences = 16: enough
  sixteen[1][1] = 1e6;
  EXPECT_EQ(RemoveHotPixels(sixteen, 8), 1);
}

TEST(RonchiPreprocess, ChannelChoiceSkipsNonFiniteSamples) {
  // The red plane has the widest finite spread; its NaN and infinity must not
  // count (an infinite 99.5 % point would win whatever the data).
  const double inf = std::numeric_limits<double>::infinity();
  // Finite spreads are 100 for red (0, 50, 100), 40 for green and 90 for blue (0, 5, 5, 90), so
  // red wins only narrowly over blue.
  const TRonchiRawImage colour = Colour({0, 100, kNaN, 50, inf}, {10, 20, 30, 40, 50}, {-inf, 0, 90, 5, 5});
  struct TCase {
    const char* Name;
    int Requested, Used;
    double First;  // value of the first pixel of the result
  };
  // Luminance does not skip non-finite samples: blue's minus infinity makes the first pixel minus
  // infinity, which still compares equal. A NaN there would not. A channel number that is not
  // known falls back to luminance.
  constexpr TCase kCases[] = {{"auto", kChannelAuto, kChannelRed, 0},
                              {"green", kChannelGreen, kChannelGreen, 10},
                              {"luminance", kChannelLuminance, kChannelLuminance, 0.587 * 10 - inf},
                              {"unknown number", 9, kChannelLuminance, 0.587 * 10 - inf}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage image;
    int used = -1;
    ASSERT_TRUE(SelectChannel(colour, c.Requested, image, used));
    EXPECT_EQ(used, c.Used);
    EXPECT_EQ(image[0][0], c.First);
  }
  EXPECT_EQ(AutoChannelOrder(colour).front(), kChannelRed);
}

TEST(RonchiPreprocess, SubtractDarkFrame) {
  TDoubleImage image(4, 5, 500), dark(4, 5, 40);
  std::string message = "stale";
  // One outlier among 20 samples leaves the dark's median at 40, so this pixel gives 500 - 600 +
  // 40 = -60 before the floor.
  dark[0][0] = 600;   // brighter than the image: floored at 0
  image[1][1] = 995;  // at 0.995 x full scale: unchanged
  image[1][2] = 994.9;
  image[2][2] = 2000;
  image[3][3] = kNaN;  // stays NaN
  TDoubleImage result = image;
  ASSERT_TRUE(SubtractDarkFrame(result, dark, 1000, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(result[0][0], 0);
  EXPECT_EQ(result[3][4], 500);  // the dark's median 40 is added back
  EXPECT_EQ(result[1][1], 995);
  EXPECT_DOUBLE_EQ(result[1][2], 994.9);
  EXPECT_EQ(result[2][2], 2000);
  EXPECT_TRUE(std::isnan(result[3][3]));
  result = image;
  ASSERT_TRUE(SubtractDarkFrame(result, dark, 0, message));  // no full scale: nothing saturated
  EXPECT_EQ(result[2][2], 2000);
  EXPECT_EQ(result[1][1], 995);

  // The offset is the median of the dark's finite samples: index round(1.5)
  // = 2 of 10, 20, 30, 40; a NaN in the dark leaves its pixel as it was.
  TDoubleImage row(1, 5), nanDark(1, 5);
  // With the offset 30, the first pixel becomes 100 - 20 + 30 = 110 and the last 300 - 10 + 30 =
  // 320.
  row.Data = {100, 5, 995, 1000, 300};
  nanDark.Data = {20, 40, 30, kNaN, 10};
  ASSERT_TRUE(SubtractDarkFrame(row, nanDark, 1000, message)) << message;
  // Saturated at 0.995 x 1000: 995 and 1000 stay; 5 - 40 + 30 floors at 0.
  EXPECT_EQ(row.Data, (TSamples<double>{110, 0, 995, 1000, 320}));

  struct TCase {
    TDoubleImage Image, Dark;
    const char* Message;
  };
  // Images are constructed as height, width, but the message gives width first: TDoubleImage(5, 4)
  // reads "4 x 5". Two empty images have equal sizes and are refused all the same.
  const TCase cases[] = {
      {TDoubleImage(4, 5), TDoubleImage(5, 4), "the dark frame has a different size (4 x 5, image 5 x 4)"},
      {TDoubleImage(4, 5), TDoubleImage(4, 6), "the dark frame has a different size (6 x 4, image 5 x 4)"},
      {TDoubleImage(), TDoubleImage(), "the dark frame has a different size (0 x 0, image 0 x 0)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TDoubleImage unchanged = c.Image;
    EXPECT_FALSE(SubtractDarkFrame(unchanged, c.Dark, 1000, message));
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(unchanged, c.Image);
  }
}
