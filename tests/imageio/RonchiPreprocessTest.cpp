#include "imageio/RonchiPreprocess.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRgba64>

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

// Channel value of a test pattern at (x, y) for channel 0..2, 8-bit.
int Pattern8(int x, int y, int channel) { return (x * 7 + y * 13 + channel * 40) % 256; }
// A smooth 8-bit pattern that lossy codecs keep within a few levels.
int Smooth8(int x, int y, int channel) { return x * 2 + y * 2 + channel * 40; }
// The same, 16-bit and not a multiple of 257 almost everywhere.
int Pattern16(int x, int y, int channel) { return (x * 1009 + y * 317 + channel * 5003 + 1) % 65536; }

// A width x height image of Format whose channels come from Value (grey
// images use channel 0 only).
QImage MakeImage(int width, int height, QImage::Format format, const std::function<int(int, int, int)>& value,
                 bool grey) {
  QImage image(width, height, format);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int r = value(x, y, 0), g = grey ? r : value(x, y, 1), b = grey ? r : value(x, y, 2);
      switch (format) {
        case QImage::Format_Grayscale8: image.scanLine(y)[x] = uchar(r); break;
        case QImage::Format_Grayscale16: reinterpret_cast<quint16*>(image.scanLine(y))[x] = quint16(r); break;
        case QImage::Format_RGBA64:
          reinterpret_cast<QRgba64*>(image.scanLine(y))[x] = QRgba64::fromRgba64(quint16(r), quint16(g), quint16(b), 65535);
          break;
        default: image.setPixel(x, y, qRgb(r, g, b)); break;
      }
    }
  return image;
}

bool IsEmpty(const TRonchiRawImage& raw) { return raw == TRonchiRawImage{}; }

}  // namespace

TEST(RonchiPreprocess, ChannelNamesAndFitsNames) {
  const std::pair<int, const char*> names[] = {{0, "auto"}, {1, "luminance"}, {2, "red"}, {3, "green"},
                                               {4, "blue"}, {5, "?"},         {-1, "?"}};
  for (const auto& [n, text] : names) EXPECT_EQ(ChannelName(n), text) << n;
  const std::pair<const char*, bool> files[] = {
      {"a.fits", true}, {"/x/B.FIT", true}, {"c.Fts", true},     {".fits", true},  {"d.fits.gz", false},
      {"fits", false},  {"e.png", false},   {"f.fits/g", false}, {"h.fitsx", false}};
  for (const auto& [name, fits] : files) EXPECT_EQ(IsFitsFileName(name), fits) << name;
}

TEST(RonchiPreprocess, RasterFormats) {
  struct TCase {
    const char* File;
    const char* SaveFormat;
    QImage::Format Format;
    bool Grey;
    int Width, Height;
    const char* Info;
    bool Sixteen;     // pattern and expected values are 16-bit
    double Tolerance; // 0 for lossless codecs
  };
  const TCase cases[] = {
      {"grey-as-rgb.png", "png", QImage::Format_RGB888, true, 640, 480, "PNG 640x480, mono, 8 bit", false, 0},
      {"colour.png", "png", QImage::Format_RGB888, false, 40, 30, "PNG 40x30, colour, 8 bit", false, 0},
      {"grey16.png", "png", QImage::Format_Grayscale16, true, 40, 30, "PNG 40x30, mono, 16 bit", true, 0},
      {"colour16.png", "png", QImage::Format_RGBA64, false, 40, 30, "PNG 40x30, colour, 16 bit", true, 0},
      {"grey8.tif", "tiff", QImage::Format_Grayscale8, true, 40, 30, "TIF 40x30, mono, 8 bit", false, 0},
      {"grey16.tif", "tiff", QImage::Format_Grayscale16, true, 40, 30, "TIF 40x30, mono, 16 bit", true, 0},
      {"colour16.tiff", "tiff", QImage::Format_RGBA64, false, 40, 30, "TIFF 40x30, colour, 16 bit", true, 0},
      {"colour.bmp", "bmp", QImage::Format_RGB32, false, 40, 30, "BMP 40x30, colour, 8 bit", false, 0},
      {"grey.bmp", "bmp", QImage::Format_RGB32, true, 16, 16, "BMP 16x16, mono, 8 bit", false, 0},
      {"grey.jpg", "jpeg", QImage::Format_Grayscale8, true, 48, 32, "JPG 48x32, mono, 8 bit", false, 4},
      {"COLOUR.JPEG", "jpeg", QImage::Format_RGB888, false, 48, 32, "JPEG 48x32, colour, 8 bit", false, 6},
  };
  TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    auto value = c.Sixteen ? Pattern16 : c.Tolerance > 0 ? Smooth8 : Pattern8;
    const QImage image = MakeImage(c.Width, c.Height, c.Format, value, c.Grey);
    const std::string path = folder.File(c.File);
    ASSERT_TRUE(image.save(QString::fromStdString(path), c.SaveFormat, 100));
    TRonchiRawImage raw;
    std::string message = "stale";
    ASSERT_TRUE(LoadRonchiImage(path, raw, message)) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(raw.Info, c.Info);
    EXPECT_EQ(raw.IsColour, !c.Grey);
    EXPECT_EQ(raw.FullScale, c.Sixteen ? 65535 : 255);
    ASSERT_EQ(Width(raw.Red), c.Width);
    ASSERT_EQ(Height(raw.Red), c.Height);
    EXPECT_EQ(Height(raw.Green), c.Grey ? 0 : c.Height);
    EXPECT_EQ(Height(raw.Blue), c.Grey ? 0 : c.Height);
    const TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
    double worst = 0;
    for (int k = 0; k < (c.Grey ? 1 : 3); ++k)
      for (int y = 0; y < c.Height; ++y)
        for (int x = 0; x < c.Width; ++x) {
          const double v = (*planes[k])[y][x];
          ASSERT_EQ(v, std::floor(v));
          worst = std::max(worst, std::abs(v - value(x, y, k)));
        }
    EXPECT_LE(worst, c.Tolerance);
  }
}

TEST(RonchiPreprocess, SixteenBitMultiplesOf257CountAsEightBit) {
  TTempFolder folder;
  const QImage image = MakeImage(20, 20, QImage::Format_RGBA64,
                                 [](int x, int y, int k) { return 257 * Pattern8(x, y, k); }, false);
  for (const char* name : {"m.png", "m.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(image.save(folder.File(name).c_str()));
    TRonchiRawImage raw;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(folder.File(name), raw, message)) << message;
    EXPECT_EQ(raw.FullScale, 255);
    EXPECT_EQ(raw.Info, std::string(name[2] == 'p' ? "PNG" : "TIF") + " 20x20, colour, 8 bit");
    EXPECT_EQ(raw.Green[3][5], Pattern8(5, 3, 1));
    EXPECT_EQ(raw.Blue[19][19], Pattern8(19, 19, 2));
  }
}

TEST(RonchiPreprocess, PaletteImageGoesThroughConversion) {
  TTempFolder folder;
  QImage image(32, 16, QImage::Format_Indexed8);
  image.setColorTable({qRgb(0, 0, 0), qRgb(10, 200, 30), qRgb(255, 128, 1)});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) image.setPixel(x, y, uint((x + y) % 3));
  ASSERT_TRUE(image.save(folder.File("palette.png").c_str()));
  TRonchiRawImage raw;
  std::string message;
  ASSERT_TRUE(LoadRonchiImage(folder.File("palette.png"), raw, message)) << message;
  EXPECT_EQ(raw.Info, "PNG 32x16, colour, 8 bit");
  EXPECT_EQ(raw.Red[0][1], 10);
  EXPECT_EQ(raw.Green[0][1], 200);
  EXPECT_EQ(raw.Blue[1][1], 1);
}

TEST(RonchiPreprocess, LoadFailures) {
  TTempFolder folder;
  const QImage narrow = MakeImage(15, 200, QImage::Format_RGB888, Pattern8, false);
  ASSERT_TRUE(narrow.save(folder.File("narrow.png").c_str()));
  ASSERT_TRUE(narrow.save(folder.File("image.gif").c_str(), "png"));
  ASSERT_TRUE(narrow.save(folder.File("noext").c_str(), "png"));
  WriteFileBytes(folder.File("text.png"), "this is not a picture\n");
  WriteFileBytes(folder.File("empty.png"), "");
  WriteFileBytes(folder.File("empty.jpg"), "");
  WriteFileBytes(folder.File("empty.fits"), "");
  // A JPEG under a PNG name: the extension picks the codec.
  ASSERT_TRUE(MakeImage(20, 20, QImage::Format_RGB888, Pattern8, false).save(folder.File("jpeg.png").c_str(), "jpeg"));
  std::filesystem::create_directory(folder.File("folder.png"));
  TFitsFixture small;
  small.Axes = {15, 20};
  small.Values.assign(300, 1);
  WriteFits(folder.File("small.fits"), small);
  TFitsFixture cut;
  cut.Axes = {20, 20};
  cut.Values.assign(400, 1);
  WriteFits(folder.File("cut.fit"), cut);
  std::filesystem::resize_file(folder.File("cut.fit"), 3000);

  struct TCase {
    std::string Path;
    std::string Message;  // exact, or the exact beginning when Prefix
    bool Prefix;
  };
  const TCase cases[] = {
      {folder.File("missing.png"), "File not found: " + folder.File("missing.png"), false},
      {folder.File("folder.png"), folder.File("folder.png") + " is a folder", false},
      {folder.File("image.gif"), "Unsupported image format .gif.", false},
      {folder.File("noext"), "Unsupported image format .", false},
      {folder.File("narrow.png"), "The image is too small.", false},
      {folder.File("small.fits"), "The image is too small.", false},
      {folder.File("cut.fit"), "Cannot read cut.fit: Unexpected end of FITS data.", false},
      {folder.File("empty.fits"), "Cannot read empty.fits: The file does not contain a supported FITS header or image data.",
       false},
      {folder.File("text.png"), "Cannot read text.png: ", true},
      {folder.File("empty.png"), "Cannot read empty.png: ", true},
      {folder.File("empty.jpg"), "Cannot read empty.jpg: ", true},
      {folder.File("jpeg.png"), "Cannot read jpeg.png: ", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    TRonchiRawImage raw;
    raw.FullScale = 9;
    raw.Info = "stale";
    std::string message;
    EXPECT_FALSE(LoadRonchiImage(c.Path, raw, message));
    if (c.Prefix) {
      EXPECT_EQ(message.substr(0, c.Message.size()), c.Message);
      EXPECT_GT(message.size(), c.Message.size());  // the codec's reason follows
    } else {
      EXPECT_EQ(message, c.Message);
    }
    EXPECT_TRUE(IsEmpty(raw));
  }
}

TEST(RonchiPreprocess, FitsFront) {
  TTempFolder folder;
  struct TCase {
    const char* Name;
    std::vector<long> Axes;
    std::vector<std::pair<std::string, std::string>> Strings;
    bool Colour;
    double Offset;  // added to the ramp 0, 1, 2, ...
    const char* Info;
  };
  const TCase cases[] = {
      {"mono", {20, 16}, {}, false, 0, "FITS FITS: 20 x 16 px, BITPIX=-32"},
      {"two planes read as mono", {20, 16, 2}, {}, false, 0, "FITS FITS: 20 x 16 px, BITPIX=-32"},
      {"planar RGB", {20, 16, 3}, {{"OBJECT", "Mirror"}}, true, 0,
       "FITS FITS: 20 x 16 px, BITPIX=-32, OBJECT=Mirror  "},
      {"Bayer", {20, 16}, {{"BAYERPAT", "GBRG"}, {"ROWORDER", "BOTTOM-UP"}}, true, 0,
       "FITS FITS: 20 x 16 px, BITPIX=-32, ROWORDER=BOTTOM-UP (rows flipped)"},
      {"all negative", {20, 16}, {}, false, -1000, "FITS FITS: 20 x 16 px, BITPIX=-32"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitsFixture f;
    f.BitPix = -32;
    f.Axes = c.Axes;
    long n = 1;
    for (long a : c.Axes) n *= a;
    for (long i = 0; i < n; ++i) f.Values.push_back(c.Offset + double(i));
    f.Strings = c.Strings;
    const std::string path = folder.File("front.fits");
    WriteFits(path, f);
    TRonchiRawImage raw;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(path, raw, message)) << message;
    EXPECT_EQ(raw.Info, c.Info);
    EXPECT_EQ(raw.IsColour, c.Colour);
    EXPECT_EQ(Height(raw.Green), c.Colour ? 16 : 0);
    ASSERT_EQ(Width(raw.Red), 20);
    ASSERT_EQ(Height(raw.Red), 16);
    // The largest sample of the planes read, never below 0.
    double largest = 0;
    for (const TDoubleImage* p : {&raw.Red, &raw.Green, &raw.Blue})
      for (double v : p->Data) largest = std::max(largest, v);
    EXPECT_EQ(raw.FullScale, largest);
    const bool planar = c.Axes.size() == 3 && c.Axes[2] == 3;
    EXPECT_EQ(raw.FullScale, c.Offset < 0 ? 0 : planar ? 959 : 319);
    if (!c.Colour) {
      EXPECT_EQ(raw.Red[15][19], c.Offset + 319);
    }
  }
}

// Integer FITS data saturate at the top of their type's range (or where
// SATURATE / DATAMAX say), not at the brightest sample of the picture: a
// 16-bit Ronchigram whose brightest pixel is 40000 is not saturated there.
TEST(RonchiPreprocess, FitsFullScaleFromTheHeader) {
  TTempFolder folder;
  struct TCase {
    const char* Name;
    int BitPix;
    bool Scaling;
    double BZero;
    std::vector<std::string> Records;
    double FullScale;
  };
  const TCase cases[] = {
      {"16 bit unsigned (BZERO 32768)", 16, true, 32768, {}, 65535},
      {"16 bit signed", 16, false, 0, {}, 32767},
      {"8 bit", 8, false, 0, {}, 255},
      {"SATURATE wins", 16, true, 32768, {"SATURATE=              50000.0", "DATAMAX =              60000.0"}, 50000},
      {"DATAMAX", 16, true, 32768, {"DATAMAX =              60000.0"}, 60000},
      {"floating point: the largest sample", -32, false, 0, {}, 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitsFixture f;
    f.BitPix = c.BitPix;
    f.Axes = {20, 16};
    f.WriteScaling = c.Scaling;
    f.BZero = c.BZero;
    f.Records = c.Records;
    for (int i = 0; i < 320; ++i) f.Values.push_back(i < 300 ? 10 : 200);
    const std::string path = folder.File("scale.fits");
    WriteFits(path, f);
    TRonchiRawImage raw;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(path, raw, message)) << message;
    EXPECT_EQ(raw.FullScale, c.FullScale);
  }
}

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

TEST(RonchiPreprocess, ImagePercentile) {
  EXPECT_EQ(ImagePercentile(TDoubleImage{}, 50), 0);
  EXPECT_EQ(ImagePercentile(TDoubleImage(0, 5), 50), 0);

  // 1 .. 100 in random order: index round(99 p / 100), halves to even.
  TDoubleImage image(10, 10);
  std::vector<double> values(100);
  for (int i = 0; i < 100; ++i) values[size_t(i)] = i + 1;
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  image.Data.assign(values.begin(), values.end());
  const std::pair<double, double> cases[] = {{0, 1}, {50, 51}, {5, 6}, {99.5, 100}, {100, 100}, {-5, 1}, {250, 100}};
  for (const auto& [p, expected] : cases) EXPECT_EQ(ImagePercentile(image, p), expected) << p;
  TDoubleImage row(1, 101);  // 0 .. 100: index 100 p / 100 exactly, halves go to even
  for (int i = 0; i <= 100; ++i) row[0][i] = i;
  EXPECT_EQ(ImagePercentile(row, 48.5), 48);
  EXPECT_EQ(ImagePercentile(row, 49.5), 50);

  const std::pair<std::pair<int, int>, int> steps[] = {
      {{100, 100}, 1}, {{632, 632}, 1}, {{1000, 1000}, 2}, {{6000, 4000}, 11}, {{3, 0}, 1}};
  for (const auto& [size, step] : steps) EXPECT_EQ(PercentileStep(size.first, size.second), step);

  // Sub-sampling: only pixels on rows and columns that are multiples of the step count.
  TDoubleImage big(1000, 1000, 7);
  for (int r = 1; r < 1000; r += 2) big[r].front() = 1e9;
  EXPECT_EQ(ImagePercentile(big, 100), 7);

  // Non-finite samples do not break the selection.
  TDoubleImage damaged(40, 40, 3);
  for (int i = 0; i < 40; ++i) damaged[i][i] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ImagePercentile(damaged, 50), 3);
}

namespace {

TDoubleImage NoisyFlat(int height, int width, double level, double sigma, unsigned seed) {
  TDoubleImage image(height, width);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, sigma);
  for (double& v : image.Data) v = level + noise(random);
  return image;
}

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
    image[20][30] = flat[20][30];
    image[0][79] = flat[0][79];
    EXPECT_EQ(image, flat);
  }
  {
    SCOPED_TRACE("a 2 x 2 cluster is kept");
    TDoubleImage image = flat;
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

TEST(RonchiPreprocess, SubtractDarkFrame) {
  TDoubleImage image(4, 5, 500), dark(4, 5, 40), result;
  std::string message;
  dark[0][0] = 600;   // brighter than the image: floored at 0
  image[1][1] = 995;  // at 0.995 x full scale: unchanged
  image[1][2] = 994.9;
  image[2][2] = 2000;
  ASSERT_TRUE(SubtractDarkFrame(image, dark, 1000, result, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(result[0][0], 0);
  EXPECT_EQ(result[3][4], 500);  // the dark's median 40 is added back
  EXPECT_EQ(result[1][1], 995);
  EXPECT_DOUBLE_EQ(result[1][2], 994.9);
  EXPECT_EQ(result[2][2], 2000);
  ASSERT_TRUE(SubtractDarkFrame(image, dark, 0, result, message));  // no full scale: nothing saturated
  EXPECT_EQ(result[2][2], 2000);
  EXPECT_EQ(result[1][1], 995);

  struct TCase {
    TDoubleImage Image, Dark;
    const char* Message;
  };
  const TCase cases[] = {
      {TDoubleImage(4, 5), TDoubleImage(5, 4), "the dark frame has a different size (4 x 5, image 5 x 4)"},
      {TDoubleImage(4, 5), TDoubleImage(4, 6), "the dark frame has a different size (6 x 4, image 5 x 4)"},
      {TDoubleImage(), TDoubleImage(), "the dark frame has a different size (0 x 0, image 0 x 0)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    EXPECT_FALSE(SubtractDarkFrame(c.Image, c.Dark, 1000, result, message));
    EXPECT_EQ(message, c.Message);
  }
}

// SelectNth and SelectNthKept give the value nth_element leaves at k, bit
// for bit: on inputs large enough for the bucket and sample selections, on
// those they leave to nth_element (a NaN among them, a zero k-th value),
// and on orders whose evenly spaced sample misleads (the values at the
// sampled places are outliers). SelectNthKept leaves the values as they
// were and says when the answer depends on their order; SelectNthKeptNear
// gives the same for any guess.
TEST(RonchiPreprocess, SelectNthMatchesNthElement) {
  struct TCase {
    const char* Name;
    long Size;
    std::function<double(std::mt19937&, long)> Value;
  };
  const auto gaussian = [](std::mt19937& g, long) { return std::normal_distribution<double>(100, 5)(g); };
  const auto ties = [](std::mt19937& g, long) { return double(g() % 7); };
  const auto heavyTail = [](std::mt19937& g, long) {
    return std::cauchy_distribution<double>(0, 1)(g) * (g() % 16 == 0 ? 1e6 : 1.0);
  };
  const auto mixedZeros = [](std::mt19937& g, long i) {
    return i % 3 ? std::uniform_real_distribution<double>(-1, 1)(g) : (g() % 2 ? 0.0 : -0.0);
  };
  // Outliers at every stride-th place, where an evenly spaced sample looks.
  const auto sampledOutliers = [](long stride) {
    return [stride](std::mt19937& g, long i) {
      return i % stride == stride / 2 ? 1e6 + double(i) : std::uniform_real_distribution<double>(0, 1)(g);
    };
  };
  const TCase kCases[] = {
      {"one value", 1, gaussian},
      {"below the copy limit", 40, gaussian},
      {"bucket selection only", 700, gaussian},
      {"sample window", 3000, gaussian},
      {"integer ties", 3000, ties},
      {"heavy tails", 6000, heavyTail},
      {"all equal", 2000, [](std::mt19937&, long) { return 3.5; }},
      {"negative zeros only", 2000, [](std::mt19937&, long) { return -0.0; }},
      {"zeros of both signs, small", 2000, [](std::mt19937&, long i) { return i % 2 ? 0.0 : -0.0; }},
      {"misleading sample, small", 3000, sampledOutliers(3000 / 128)},
      {"one infinity", 3000,
       [](std::mt19937& g, long i) {
         return i == 5 ? std::numeric_limits<double>::infinity() : std::uniform_real_distribution<double>(0, 1)(g);
       }},
      {"a NaN, small", 3000,
       [](std::mt19937& g, long i) { return i == 77 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g); }},
      {"below the direct limit", kSelectDirectLimit - 1, gaussian},
      {"gaussian", 300000, gaussian},
      {"integer ties, large", 300000, ties},
      {"one far outlier", 300000,
       [](std::mt19937& g, long i) { return i == 1234 ? 1e300 : std::uniform_real_distribution<double>(0, 1)(g); }},
      {"misleading sample", 300000, sampledOutliers(300000 / 1024)},
      {"a NaN", 300000,
       [](std::mt19937& g, long i) { return i == 77 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g); }},
      {"zeros of both signs in the middle", 300000, mixedZeros},
      // Windows of over 128 K values are searched again as a whole input.
      {"gaussian, window searched again", 2000000, gaussian},
      {"integer ties, window of most values", 2000000, ties},
      {"zeros of both signs in a window searched again", 2000000, mixedZeros},
      // NaNs where the passes over four values at a time start and end.
      {"NaNs first and last, odd size", 300001,
       [](std::mt19937& g, long i) {
         return i == 0 || i == 300000 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g);
       }},
  };
  const auto bits = [](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 g(7);
    std::vector<double> values(static_cast<size_t>(c.Size));
    for (long i = 0; i < c.Size; ++i) values[size_t(i)] = c.Value(g, i);
    // The answer depends on the order with a NaN, or with a zero k-th value
    // when zeros of both signs are present.
    const bool nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
    const bool bothZeros = std::count(values.begin(), values.end(), 0.0) >
                           std::max(std::count_if(values.begin(), values.end(),
                                                  [](double v) { return v == 0 && std::signbit(v); }),
                                    std::count_if(values.begin(), values.end(),
                                                  [](double v) { return v == 0 && !std::signbit(v); }));
    for (const long k : {0L, c.Size / 3, c.Size / 2, c.Size - 1}) {
      std::vector<double> expected = values, actual = values;
      std::nth_element(expected.begin(), expected.begin() + k, expected.end());
      const double v = SelectNth(actual, c.Size, k);
      EXPECT_EQ(bits(v), bits(expected[size_t(k)])) << "SelectNth, k " << k << ": " << v;
      const bool dependent = nan || (expected[size_t(k)] == 0 && bothZeros);
      bool orderDependent = !dependent;
      const std::vector<double> before = values;
      const double kept = SelectNthKept(values.data(), c.Size, k, &orderDependent);
      EXPECT_EQ(bits(kept), bits(expected[size_t(k)])) << "SelectNthKept, k " << k << ": " << kept;
      EXPECT_TRUE(std::equal(values.begin(), values.end(), before.begin(),
                             [&](double a, double b) { return bits(a) == bits(b); }));
      EXPECT_EQ(orderDependent, dependent) << "k " << k;
      // A guess of where the value lies changes nothing, whether it holds
      // the value, misses it or is empty.
      const double e = expected[size_t(k)];
      const std::pair<double, double> guesses[] = {{e - 1e-3, e + 1e-3}, {e, e}, {1e9, 2e9}, {1, -1}};
      for (const auto& [low, high] : guesses) {
        bool guessDependent = !dependent;
        const double near = SelectNthKeptNear(values.data(), c.Size, k, low, high, &guessDependent);
        EXPECT_EQ(bits(near), bits(e)) << "SelectNthKeptNear " << low << ".." << high << ", k " << k;
        EXPECT_EQ(guessDependent, dependent) << "k " << k;
      }
    }
    // SamplePercentile gives what nth_element leaves with NaN ordered last.
    for (const double p : {5.0, 50.0, 95.0}) {
      std::vector<double> expected = values, actual = values;
      const long k = long(std::nearbyint(double(c.Size - 1) * p / 100));
      std::nth_element(expected.begin(), expected.begin() + k, expected.end(), [](double a, double b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
      });
      EXPECT_EQ(bits(SamplePercentile(actual, p)), bits(expected[size_t(k)])) << "SamplePercentile " << p;
    }
  }
}

// A JPEG cut short decodes with its missing rows grey: refused with the share
// that is missing; the whole file and one padded with zeros after its end load.
TEST(RonchiPreprocess, JpegThatEndsEarlyIsRefused) {
  TTempFolder folder;
  QImage picture(400, 300, QImage::Format_RGB888);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb((x * 3) % 200 + 20, (y * 5) % 200 + 20, 90));
  const std::string whole = folder.File("whole.jpg");
  ASSERT_TRUE(picture.save(whole.c_str(), "JPEG", 95));
  const auto size = std::filesystem::file_size(whole);
  struct TCase {
    const char* Name;
    double Kept;                 // share of the file's bytes kept
    int LowPercent, HighPercent;  // range of the missing share said (0: loads)
  };
  constexpr TCase kCases[] = {{"cut to 10 %", 0.10, 80, 97}, {"cut to 50 %", 0.50, 35, 65}, {"whole", 1.0, 0, 0}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File("cut.jpg");
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, std::uintmax_t(double(size) * c.Kept));
    TRonchiRawImage raw;
    std::string message;
    const bool loaded = LoadRonchiImage(path, raw, message);
    if (c.HighPercent == 0) {
      EXPECT_TRUE(loaded) << message;
      continue;
    }
    EXPECT_FALSE(loaded);
    int percent = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "Cannot read cut.jpg: the file ends early: the lower %d %%", &percent), 1)
        << message;
    EXPECT_GE(percent, c.LowPercent);
    EXPECT_LE(percent, c.HighPercent);
    EXPECT_NE(message.find(" % of the picture is missing."), std::string::npos) << message;
  }
  std::filesystem::resize_file(whole, size + 512);  // zero padding after the end marker
  TRonchiRawImage raw;
  std::string message;
  EXPECT_TRUE(LoadRonchiImage(whole, raw, message)) << message;
}
