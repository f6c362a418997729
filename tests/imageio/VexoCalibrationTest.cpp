/*
 * Writes small FITS frames to a temporary folder, combines them into master frames and checks the
 * masters, the texts about them and their effect on an image. BuildMasters takes the file lists by
 * kind and returns an empty string or an error; PrepareMasters and ApplyCalibration then work from
 * the masters it filled. The masters object also carries state between calls: its signature of
 * paths and file times decides whether a later build reads the files again, and its error text is
 * what a later ApplyCalibration reports. Expected pixels follow from simple formulas in x and y.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCalibration.h"
#include "support/imageio/RonchiImageFixtures.h"

namespace {

using TPixelValue = std::function<double(int x, int y, int plane)>;

// A float FITS frame written by cfitsio: Width x Height, three planes when
// Colour, EXPTIME when Exposure > 0. Returns the path.
struct TFrame {
  // Zero writes no EXPTIME record, which the masters treat as an unknown exposure.
  double Exposure = 0;
  bool Colour = false;
  int Width = 16, Height = 16;
};

// Values are stored plane by plane, row by row, with x running fastest, to match the axis order
// width, height, planes. Samples are 32-bit floats, so tests that compare pixels exactly need
// values a float holds exactly, such as whole numbers. Writing an existing name again replaces the
// file's content, which the rebuild test relies on.
std::string WriteFrame(const TTempFolder& folder, const std::string& name, const TPixelValue& value,
                       const TFrame& frame = {}) {
  TFitsFixture f;
  f.BitPix = -32;
  f.Axes = {frame.Width, frame.Height};
  if (frame.Colour) f.Axes.push_back(3);
  for (int p = 0; p < (frame.Colour ? 3 : 1); ++p)
    for (int y = 0; y < frame.Height; ++y)
      for (int x = 0; x < frame.Width; ++x) f.Values.push_back(value(x, y, p));
  if (frame.Exposure > 0) f.Records.push_back(StrFormat("EXPTIME = %20.6f / s", frame.Exposure));
  const std::string path = folder.File(name);
  WriteFits(path, f);
  return path;
}

TPixelValue Constant(double v) {
  return [v](int, int, int) { return v; };
}

// The order is dark, flat, flat dark, bias, so an empty list must hold the place of a kind left
// out before a later one.
TVexoCalibFiles Files(std::vector<std::string> darks, std::vector<std::string> flats = {},
                      std::vector<std::string> flatDarks = {}, std::vector<std::string> bias = {}) {
  TVexoCalibFiles files;
  files[vckDark] = std::move(darks);
  files[vckFlat] = std::move(flats);
  files[vckFlatDark] = std::move(flatDarks);
  files[vckBias] = std::move(bias);
  return files;
}

// The size test comes first because the unsigned subtraction would wrap around for a text shorter
// than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(VexoCalibration, NamesTextsAndSignature) {
  EXPECT_EQ(CalibKindName(vckDark), "Dark");
  EXPECT_EQ(CalibKindName(vckFlat), "Flat");
  EXPECT_EQ(CalibKindName(vckFlatDark), "Flat dark");
  EXPECT_EQ(CalibKindName(vckBias), "Bias (offset)");

  struct TCase {
    const char* Name;
    std::string FirstDark;
    TVexoCalibFiles Files;
    const char* Text;
  };
  // A single dark is shown by its bare file name, whether it is the separate first dark or a
  // listed one, but a single flat is shown as a count. In the last case /d0 joins the listed /d1,
  // which makes two darks.
  const TCase cases[] = {
      {"nothing", "", Files({}), "not chosen"},
      {"the set's dark alone", "/a/b/dark1.fits", Files({}), "dark1.fits"},
      {"one listed dark", "", Files({"/x/d.xisf"}), "d.xisf"},
      {"two darks", "/a/d1.fits", Files({"/a/d2.fits"}), "dark 2 file(s)"},
      {"one flat", "", Files({}, {"/f.fits"}), "flat 1 file(s)"},
      {"every kind", "/d0", Files({"/d1"}, {"/f1", "/f2", "/f3"}, {"/fd"}, {"/b1", "/b2"}),
       "dark 2, flat 3, flat dark 1, bias 2 file(s)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CalibFilesText(c.FirstDark, c.Files), c.Text);
  }
  EXPECT_EQ(CalibFilesWithDark("/d0", Files({"/d1"}))[vckDark], (std::vector<std::string>{"/d0", "/d1"}));

  TTempFolder folder;
  const std::string flat = WriteFrame(folder, "flat.fits", Constant(1));
  const std::string missing = folder.File("missing.fits");
  // Each file adds its path, "@", its modification time and "|" after the name of its kind. A
  // missing file gets the time -1 instead of an error, so its later appearance changes the
  // signature. Kinds without files still leave their name.
  const std::string s = CalibSignature(Files({missing}, {flat}));
  EXPECT_EQ(s.rfind("Dark:" + missing + "@-1|Flat:" + flat + "@", 0), 0u) << s;
  EXPECT_TRUE(EndsWith(s, "|FlatDark:Bias:")) << s;
  // The last "@" belongs to the flat, the last file listed; what stands between it and the fixed
  // tail is the flat's time.
  const std::string time =
      s.substr(s.rfind('@') + 1, s.size() - s.rfind('@') - 1 - std::string("|FlatDark:Bias:").size());
  EXPECT_GT(time.size(), 9u) << s;  // nanoseconds since the epoch
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << s;
  EXPECT_EQ(CalibSignature(TVexoCalibFiles{}), "Dark:Flat:FlatDark:Bias:");

  TRonchiRawImage frame;
  frame.Red.Resize(3, 5);
  EXPECT_EQ(DescribeFrame(frame), "5 x 3 mono");
  frame.IsColour = true;
  EXPECT_EQ(DescribeFrame(frame), "5 x 3 colour");
}

TEST(VexoCalibration, CombineRules) {
  TTempFolder folder;
  // Pixel (x, y) of dark i is base[i] + x; pixel (3, 2) of the last one is an outlier.
  const double base[] = {100, 130, 110, 400};
  // The second dark has no EXPTIME and is left out of the mean exposure: three files give (60 +
  // 30) / 2 = 45, four give (60 + 30 + 30) / 3 = 40.
  const double exposures[] = {60, 0, 30, 30};
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(WriteFrame(folder, StrFormat("dark%d.fits", i),
                               [&, i](int x, int y, int) { return i == 3 && x == 3 && y == 2 ? 1e6 : base[i] + x; },
                               {.Exposure = exposures[i]}));
  struct TCase {
    int Count;
    const char* Description;
    double Pixel00, Pixel32, Exposure;
  };
  // Two files are averaged, (100 + 130) / 2 = 115; from three on the median is taken. With four,
  // pixel (3, 2) holds 103, 113, 133 and 1e6, and the two middle values give (113 + 133) / 2 =
  // 123.
  constexpr TCase kCases[] = {
      {1, "dark (1 file)", 100, 103, 60},
      {2, "dark (2 files, mean)", 115, 118, 60},
      {3, "dark (3 files, median)", 110, 113, 45},
      {4, "dark (4 files, median)", 120, 123, 40},  // mean of the two middle values; the outlier has no weight
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Description);
    TVexoCalibMasters masters;
    const std::vector<std::string> darks(paths.begin(), paths.begin() + c.Count);
    ASSERT_EQ(BuildMasters(Files(darks), masters), "");
    EXPECT_TRUE(masters.Valid);
    EXPECT_TRUE(masters.HasDark);
    EXPECT_FALSE(masters.HasBias || masters.HasFlat);
    EXPECT_EQ(masters.Description, c.Description);
    EXPECT_EQ(masters.Dark.Red[0][0], c.Pixel00);
    EXPECT_EQ(masters.Dark.Red[2][3], c.Pixel32);
    EXPECT_EQ(masters.DarkExposure, c.Exposure);
    EXPECT_EQ(masters.Signature, CalibSignature(Files(darks)));
  }

  // Colour frames are combined plane by plane.
  std::vector<TRonchiRawImage> colour(3);
  // Red gets 0, 5 and 2 in the three frames, so its median is 2 while the mean would be 7/3; blue
  // is the same plus 20. The full scales differ (100, 101, 102) to show which one the result
  // carries.
  for (int i = 0; i < 3; ++i) {
    colour[i].IsColour = true;
    colour[i].FullScale = 100 + i;
    for (int p = 0; p < 3; ++p) {
      TDoubleImage& plane = p == 0 ? colour[i].Red : p == 1 ? colour[i].Green : colour[i].Blue;
      plane.Resize(1, 2, double(10 * p + (i == 1 ? 5 : i)));
    }
  }
  std::string text;
  const TRonchiRawImage median = CombineFrames(colour, text);
  EXPECT_EQ(text, "3 files, median");
  EXPECT_TRUE(median.IsColour);
  EXPECT_EQ(median.FullScale, 100);
  EXPECT_EQ(median.Red.Data, (TSamples<double>{2, 2}));
  EXPECT_EQ(median.Blue.Data, (TSamples<double>{22, 22}));
}

TEST(VexoCalibration, FlatLevel) {
  TDoubleImage plane(4, 4, 10.0);
  plane[0][0] = std::numeric_limits<double>::quiet_NaN();
  plane[0][1] = std::numeric_limits<double>::infinity();
  plane[3][3] = 1000;
  EXPECT_EQ(FlatLevel(plane), 10);
  TDoubleImage even(1, 4);
  // An even count gives the mean of the two middle values, here 2 and 3.
  even.Data = {4, 1, 3, 2};
  EXPECT_EQ(FlatLevel(even), 2.5);
  EXPECT_EQ(FlatLevel(TDoubleImage(2, 2, std::numeric_limits<double>::quiet_NaN())), 0);
  EXPECT_EQ(FlatLevel(TDoubleImage{}), 0);
  // Sub-sampled above a megapixel: every second row and column of 2000 x 2000.
  TDoubleImage big(2000, 2000, 5.0);
  // The odd rows are set to 99, half of the image. A median over every pixel would be (5 + 99) / 2
  // = 52; the sampled even rows hold only 5.
  for (int y = 1; y < 2000; y += 2) std::fill_n(big.Row(y), 2000, 99.0);
  EXPECT_EQ(FlatLevel(big), 5);
}

TEST(VexoCalibration, ThermalScale) {
  struct TCase {
    const char* Name;
    double Dark, Bias, Image, Scale;
  };
  // The scale is (image - bias) / (dark - bias): with a bias time of 10 it is (35 - 10) / (60 -
  // 10) = 0.5. A ratio within 2 % of 1 is taken as 1: 61 / 60 is 1.017, while 62 / 60 is 1.033 and
  // is kept. A negative result becomes 0. Times that are unknown or make no sense, such as a bias
  // as long as the dark, give 1, an unscaled dark.
  constexpr TCase kCases[] = {
      {"half the dark time", 60, 0, 30, 0.5},     {"within 2 %", 60, 0, 61, 1},
      {"just outside 2 %", 60, 0, 62, 62.0 / 60}, {"bias time counts", 60, 10, 35, 0.5},
      {"image shorter than bias", 60, 10, 5, 0},  {"dark time unknown", 0, 0, 30, 1},
      {"image time unknown", 60, 0, 0, 1},        {"negative bias time", 60, -1, 30, 1},
      {"bias not shorter", 60, 60, 30, 1},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_DOUBLE_EQ(ThermalScale(c.Dark, c.Bias, c.Image), c.Scale);
  }

  // Dark 60 s = bias 1000 + thermal 100 (+ x); an image at 30 s gets half the thermal part.
  TTempFolder folder;
  const std::string dark = WriteFrame(folder, "dark.fits", [](int x, int, int) { return 1100 + x; }, {.Exposure = 60});
  const std::string bias = WriteFrame(folder, "bias.fits", Constant(1000));
  TVexoCalibMasters masters;
  ASSERT_EQ(BuildMasters(Files({dark}, {}, {}, {bias}), masters), "");
  EXPECT_EQ(masters.Description, "dark (1 file), bias (1 file)");
  EXPECT_EQ(masters.BiasExposure, 0);
  TDoubleImage d, f;
  // The scale is 0.5 and applies only to what lies above the bias: at x = 8 the dark is 1000 + 0.5
  // * 108 = 1054. Without a flat, f comes back empty.
  PrepareMasters(masters, kChannelAuto, 30, d, f);
  EXPECT_TRUE(f.Empty());
  EXPECT_EQ(d[0][0], 1050);
  EXPECT_EQ(d[5][8], 1054);
  PrepareMasters(masters, kChannelAuto, 61, d, f);
  EXPECT_EQ(d[5][8], 1108);

  // Dark only: subtracted with its median added back.
  TVexoCalibMasters darkOnly;
  ASSERT_EQ(BuildMasters(Files({dark}), darkOnly), "");
  TDoubleImage image(16, 16, 500.0);
  std::string message;
  // The image has 30 s against the dark's 60 s, yet the full 1102 at x = 2 is subtracted: without
  // a bias the thermal part is not known separately, so the dark is not scaled. The full scale of
  // 0 turns the saturation test off.
  ASSERT_TRUE(ApplyCalibration(image, darkOnly, false, kChannelAuto, 0, 30, message)) << message;
  const double median = SubsampledPercentile(darkOnly.Dark.Red, 50, true);
  EXPECT_EQ(image[3][2], 500 - 1102 + median);
}

TEST(VexoCalibration, Flats) {
  TTempFolder folder;
  // Vignetting: 2000 over most of the frame falling to 1000 at the left
  // edge, on an offset of 200; one pixel at 3 % of the level.
  const auto flatValue = [](int x, int y, int) {
    return x == 7 && y == 9 ? 200 + 0.03 * 2000 : 200 + 1000 + 1000 * std::min(x, 4) / 4.0;
  };
  const std::string flat1 = WriteFrame(folder, "flat1.fits", flatValue, {.Exposure = 2});
  const std::string flat2 = WriteFrame(folder, "flat2.fits", flatValue, {.Exposure = 2});
  const std::string flatDark = WriteFrame(folder, "flatdark.fits", Constant(200));
  const std::string bias = WriteFrame(folder, "bias.fits", Constant(200));
  const std::string brightDark = WriteFrame(folder, "bright.fits", Constant(5000));

  struct TCase {
    const char* Name;
    TVexoCalibFiles Files;
    std::string Description;
    double Offset;  // subtracted from the flats
  };
  const std::string warning =
      " - WARNING: flat without flat dark or bias, the vignetting is under-corrected (add flat darks or bias frames)";
  // The offset for the flats is the flat dark if there is one, otherwise the bias. With neither,
  // the build still succeeds and the description carries the warning. The two flats of the first
  // case are identical, so their mean equals either one.
  const TCase cases[] = {
      {"flat dark", Files({}, {flat1, flat2}, {flatDark}),
       "flat (2 files, mean, flat dark 1 file), 1 flat pixels not corrected", 200},
      {"bias as offset", Files({}, {flat1}, {}, {bias}),
       "bias (1 file), flat (1 file, minus bias), 1 flat pixels not corrected", 200},
      {"no offset", Files({}, {flat1}), "flat (1 file, no flat dark)" + warning, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVexoCalibMasters masters;
    ASSERT_EQ(BuildMasters(c.Files, masters), "");
    EXPECT_EQ(masters.Description, c.Description);
    EXPECT_TRUE(masters.HasFlat);
    // The flats are divided by the median of (flat - offset).
    const double level = 2200 - c.Offset;
    // Columns 4 .. 15 hold 2200, so the median lies there. The left edge becomes 1000 / 2000 = 0.5
    // with the offset removed but 1200 / 2200 = 0.545 without, a weaker correction.
    EXPECT_DOUBLE_EQ(masters.Flat.Red[0][0], (1200 - c.Offset) / level);
    EXPECT_DOUBLE_EQ(masters.Flat.Red[3][12], 1);
    // The dark pixel: a quotient of 0.03 is below 0.05 and set to 1 when an
    // offset takes the 200 away; without an offset it is (200 + 60) / 2200.
    EXPECT_EQ(masters.FlatPixelsNotCorrected, c.Offset > 0 ? 1 : 0);
    EXPECT_DOUBLE_EQ(masters.Flat.Red[9][7], c.Offset > 0 ? 1 : 260.0 / 2200);
  }

  // Flat dark brighter than the flat: the level of the difference is negative.
  TVexoCalibMasters masters;
  // The median of the difference is 2200 - 5000 = -2800. Dividing by it would turn the flat's
  // signs around, so the build fails and sets no flat.
  EXPECT_EQ(BuildMasters(Files({}, {flat1}, {brightDark}), masters),
            "Flat flat1.fits: level (median -2800) not positive - flat dark brighter than the flat, or an empty flat?");
  EXPECT_FALSE(masters.Valid || masters.HasFlat);

  // Applying dark and flat: (v - D) / F + median(D).
  const std::string dark = WriteFrame(folder, "dark.fits", Constant(100));
  ASSERT_EQ(BuildMasters(Files({dark}, {flat1}, {flatDark}), masters), "");
  TDoubleImage image(16, 16, 0.0);
  // The row is made as dark plus 1000 times the flat, so dividing takes the vignetting out again:
  // 1000 * F / F + 100 = 1100 at every x. The green request has no effect on the result, as mono
  // masters have one plane.
  for (int x = 0; x < 16; ++x) image[4][x] = 100 + 1000 * masters.Flat.Red[4][x];
  std::string message;
  ASSERT_TRUE(ApplyCalibration(image, masters, false, kChannelGreen, 65535, 0, message)) << message;
  for (int x = 0; x < 16; ++x) EXPECT_NEAR(image[4][x], 1100, 1e-9) << x;
  // The image is 0 here and the flat 0.5, so the formula gives (0 - 100) / 0.5 + 100 = -100.
  EXPECT_EQ(image[0][0], 0);  // floored at 0

  // Flat alone divides.
  TVexoCalibMasters flatOnly;
  ASSERT_EQ(BuildMasters(Files({}, {flat1}, {flatDark}), flatOnly), "");
  TDoubleImage plain(16, 16, 500.0);
  ASSERT_TRUE(ApplyCalibration(plain, flatOnly, false, kChannelAuto, 0, 0, message)) << message;
  EXPECT_DOUBLE_EQ(plain[0][0], 500 / flatOnly.Flat.Red[0][0]);
}

TEST(VexoCalibration, SaturatedPixelsUntouched) {
  TTempFolder folder;
  const std::string dark = WriteFrame(folder, "dark.fits", [](int x, int, int) { return 50.0 + x; });
  const std::string flat = WriteFrame(folder, "flat.fits", [](int x, int, int) { return x < 8 ? 500.0 : 1000.0; });
  // A bias of 0 serves as the flat's offset without changing its values. The flat's median is (500
  // + 1000) / 2 = 750, so its quotients are 2/3 and 4/3 and no pixel is left unchanged by a
  // division by 1.
  const std::string bias = WriteFrame(folder, "bias.fits", Constant(0));
  struct TCase {
    const char* Name;
    TVexoCalibFiles Files;
  };
  const TCase cases[] = {
      {"dark", Files({dark})}, {"flat", Files({}, {flat}, {}, {bias})}, {"both", Files({dark}, {flat}, {}, {bias})}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVexoCalibMasters masters;
    ASSERT_EQ(BuildMasters(c.Files, masters), "");
    TDoubleImage image(16, 16, 200.0);
    image[1][1] = 995;  // 0.995 of full scale: saturated
    image[1][2] = 1000;
    // The dark at x = 3 is 53, below its median of about 57.5, so subtracting it moves 994 up a
    // little; the flat divides it by 2/3. Either way the value must change.
    image[1][3] = 994;  // below: calibrated
    std::string message;
    ASSERT_TRUE(ApplyCalibration(image, masters, false, kChannelAuto, 1000, 0, message)) << message;
    EXPECT_EQ(image[1][1], 995);
    EXPECT_EQ(image[1][2], 1000);
    EXPECT_NE(image[1][3], 994);
  }
}

TEST(VexoCalibration, MismatchesAndFailures) {
  TTempFolder folder;
  const std::string mono = WriteFrame(folder, "mono.fits", Constant(10));
  const std::string mono2 = WriteFrame(folder, "mono2.fits", Constant(20));
  const std::string wide = WriteFrame(folder, "wide.fits", Constant(10), {.Width = 20});
  const std::string colour = WriteFrame(folder, "colour.fits", Constant(10), {.Colour = true});
  const std::string gif = folder.File("frame.gif");
  std::ofstream(gif) << "GIF89a";
  struct TCase {
    const char* Name;
    TVexoCalibFiles Files;
    std::string Error;
  };
  // A flat dark alone does not count as a calibration frame. Errors within one list begin with the
  // kind and compare with the first file of that list. Errors between kinds come from comparing
  // the finished masters, and a flat dark must fit the flat just as the flat must fit the dark and
  // the bias.
  const TCase cases[] = {
      {"nothing", Files({}), "No calibration frame chosen."},
      {"flat dark alone", Files({}, {}, {mono}), "No calibration frame chosen."},
      {"missing", Files({mono}, {folder.File("gone.fits")}), "Flat: file not found - gone.fits"},
      {"unreadable", Files({mono, gif}), "Dark: Unsupported image format .gif. - frame.gif"},
      {"size differs", Files({mono, wide}), "Dark: wide.fits is 20 x 16 mono, the first file 16 x 16 mono"},
      {"kind differs", Files({}, {}, {}, {mono2, colour}),
       "Bias (offset): colour.fits is 16 x 16 colour, the first file 16 x 16 mono"},
      {"bias and dark", Files({mono}, {}, {}, {wide}), "Bias 20 x 16 mono differs from the dark 16 x 16 mono"},
      {"flat dark and flat", Files({}, {mono2}, {colour}),
       "Flat dark 16 x 16 colour differs from the flat 16 x 16 mono"},
      {"flat and dark", Files({mono}, {wide}), "Flat 20 x 16 mono differs from the dark 16 x 16 mono"},
      {"flat and bias", Files({}, {wide}, {}, {colour}), "Flat 20 x 16 mono differs from the bias 16 x 16 colour"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVexoCalibMasters masters;
    EXPECT_EQ(BuildMasters(c.Files, masters), c.Error);
    EXPECT_EQ(masters.ErrorText, c.Error);
    EXPECT_FALSE(masters.Valid || masters.HasDark || masters.HasBias || masters.HasFlat);
    EXPECT_EQ(CalibrationSummary(c.Files), "ERROR: " + c.Error);
    TDoubleImage image(16, 16, 1.0);
    std::string message;
    // Masters from a failed build are refused with the build's own error, so the cause reaches the
    // caller even if the result of BuildMasters was not looked at.
    EXPECT_FALSE(ApplyCalibration(image, masters, false, kChannelAuto, 0, 0, message));
    EXPECT_EQ(message, c.Error);
  }
  // A bias that does not fit the flats is not their offset, and fails the final check.
  TVexoCalibMasters masters;
  EXPECT_EQ(BuildMasters(Files({}, {mono2}, {}, {wide}), masters),
            "Flat 16 x 16 mono differs from the bias 20 x 16 mono");

  struct TApplyCase {
    const char* Name;
    TVexoCalibFiles Files;
    bool ImageColour;
    int Width;
    std::string Message;
  };
  const TApplyCase applies[] = {
      {"colour dark, mono image", Files({colour}), false, 16, "colour / mono differs from the image"},
      {"mono flat, colour image", Files({}, {mono}, {}, {}), true, 16, "colour / mono differs from the image"},
      {"dark size", Files({mono}), false, 17, "the dark frame has a different size (16 x 16, image 17 x 16)"},
      {"flat size", Files({}, {mono}), false, 17, "the flat has a different size (16 x 16, image 17 x 16)"},
  };
  for (const TApplyCase& c : applies) {
    SCOPED_TRACE(c.Name);
    // The same masters object serves all cases; each has other file lists, so each call builds
    // anew. The masters themselves are valid here, and the refusal comes from comparing them with
    // the image.
    ASSERT_EQ(BuildMasters(c.Files, masters), "");
    TDoubleImage image(16, c.Width, 3.0);
    const TDoubleImage before = image;
    std::string message;
    EXPECT_FALSE(ApplyCalibration(image, masters, c.ImageColour, kChannelAuto, 0, 0, message));
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(image, before);
  }
  TDoubleImage image(16, 16, 1.0);
  std::string message;
  EXPECT_FALSE(ApplyCalibration(image, TVexoCalibMasters{}, false, kChannelAuto, 0, 0, message));
  EXPECT_EQ(message, "no calibration frame");

  // A colour dark on a colour image: the requested channel of the master.
  ASSERT_EQ(BuildMasters(Files({colour}), masters), "");
  // The red plane of the dark is 10 everywhere, so 1 - 10 + 10 gives the 1 back.
  ASSERT_TRUE(ApplyCalibration(image, masters, true, kChannelRed, 0, 0, message)) << message;
  EXPECT_EQ(image[0][0], 1);
}

TEST(VexoCalibration, RebuildOnlyWhenAFileChanges) {
  TTempFolder folder;
  const std::string dark = WriteFrame(folder, "dark.fits", Constant(100));
  const std::string flat = WriteFrame(folder, "flat.fits", Constant(1000));
  const TVexoCalibFiles files = Files({dark}, {flat});
  TVexoCalibMasters masters;
  ASSERT_EQ(BuildMasters(files, masters), "");
  EXPECT_EQ(masters.Flat.Red[0][0], 1);

  // New content with the old time: the masters are kept.
  const auto time = std::filesystem::last_write_time(flat);
  WriteFrame(folder, "flat.fits", [](int x, int, int) { return x < 4 ? 500.0 : 1000.0; });
  // The time must be put back after the write, which sets a new one. Only then is the signature
  // the same as before and the stored flat kept, although the file now holds 500 at x below 4.
  std::filesystem::last_write_time(flat, time);
  ASSERT_EQ(BuildMasters(files, masters), "");
  EXPECT_EQ(masters.Flat.Red[0][0], 1);

  // A later modification time rebuilds them.
  std::filesystem::last_write_time(flat, time + std::chrono::seconds(10));
  ASSERT_EQ(BuildMasters(files, masters), "");
  EXPECT_EQ(masters.Flat.Red[0][0], 0.5);

  // A failed build is remembered for the same lists, and tried again after a change.
  std::filesystem::remove(flat);
  const std::string error = "Flat: file not found - flat.fits";
  ASSERT_EQ(BuildMasters(files, masters), error);
  // The failed build was stored with the time -1 for the flat. Writing the file again gives it a
  // real time, so the signature differs and the next call builds instead of repeating the error.
  WriteFrame(folder, "flat.fits", Constant(1000));
  std::filesystem::last_write_time(flat, time);
  const std::string signature = masters.Signature;
  EXPECT_NE(CalibSignature(files), signature);
  EXPECT_EQ(BuildMasters(files, masters), "");
}

TEST(VexoCalibration, Summary) {
  TTempFolder folder;
  const std::string dark = WriteFrame(folder, "dark.fits", Constant(100), {.Exposure = 60});
  const std::string dark2 = WriteFrame(folder, "dark2.fits", Constant(100), {.Exposure = 30});
  const std::string bias = WriteFrame(folder, "bias.fits", Constant(10), {.Exposure = 0.001});
  const std::string flat = WriteFrame(folder, "flat.fits", Constant(1000), {.Colour = false, .Width = 16});
  struct TCase {
    const char* Name;
    TVexoCalibFiles Files;
    const char* Text;
  };
  // The dark's exposure is the mean (60 + 30) / 2 = 45. EXPTIME lines appear only for masters
  // present with a known time, and the sentence on scaling needs both dark and bias. In the last
  // case the file dark.fits is used as a flat dark, so no dark is reported.
  const TCase cases[] = {
      {"dark and bias", Files({dark, dark2}, {}, {}, {bias}),
       "Masters: dark (2 files, mean), bias (1 file).\nSize 16 x 16 mono.\nDark EXPTIME 45 s.\nBias EXPTIME 0.001 s.\n"
       "The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs."},
      {"flat dark without flat", Files({dark}, {}, {bias}),
       "Masters: dark (1 file).\nSize 16 x 16 mono.\nDark EXPTIME 60 s.\nFlat dark without a flat is not used."},
      {"flat only", Files({}, {flat}, {dark}), "Masters: flat (1 file, flat dark 1 file).\nSize 16 x 16 mono."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CalibrationSummary(c.Files), c.Text);
  }
}

TEST(VexoCalibration, ColourMastersGiveTheMeasuredChannel) {
  TTempFolder folder;
  const double levels[3] = {10, 20, 30};
  const std::string dark =
      WriteFrame(folder, "dark.fits", [&](int, int, int p) { return levels[p]; }, {.Colour = true});
  // Each plane of the flat has its own level and is normalised on its own.
  const std::string flat = WriteFrame(
      folder, "flat.fits", [&](int x, int, int p) { return 100 * levels[p] * (x < 4 ? 0.5 : 1.0); }, {.Colour = true});
  TVexoCalibMasters masters;
  ASSERT_EQ(BuildMasters(Files({dark}, {flat}), masters), "");
  EXPECT_TRUE(masters.Flat.IsColour);
  // The red, green and blue flats have medians 1000, 2000 and 3000. Divided by its own median,
  // each plane runs from 0.5 to 1; one common level would shift the colour balance.
  for (const TDoubleImage* plane : {&masters.Flat.Red, &masters.Flat.Green, &masters.Flat.Blue}) {
    EXPECT_EQ((*plane)[0][0], 0.5);
    EXPECT_EQ((*plane)[0][8], 1);
  }
  struct TCase {
    const char* Name;
    int Channel;
    double Dark;
  };
  // For masters the automatic channel means luminance, not the plane of widest spread that
  // SelectChannel would take: 2.99 + 11.74 + 3.42 = 18.15. The flat stays 0.5 for every channel
  // because its planes agree and the luminance weights add up to 1.
  constexpr TCase kCases[] = {{"automatic is luminance", kChannelAuto, 0.299 * 10 + 0.587 * 20 + 0.114 * 30},
                              {"luminance", kChannelLuminance, 0.299 * 10 + 0.587 * 20 + 0.114 * 30},
                              {"red", kChannelRed, 10},
                              {"blue", kChannelBlue, 30}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage d, f;
    PrepareMasters(masters, c.Channel, 0, d, f);
    EXPECT_DOUBLE_EQ(d[3][3], c.Dark);
    EXPECT_DOUBLE_EQ(f[3][3], 0.5);
  }
}
