/*
 * Checks that XISF, camera raw, FITS and Qt raster files load into one common record of red, green
 * and blue planes with a description, a colour flag and a full scale. The file-based tests write
 * small files with known samples into a scratch folder, load them and compare pixels, texts and
 * refusals with worked-out values. Mono images fill just the red plane, and a failed load must
 * leave an empty record and a message. Other tests cover the steps around loading: choosing a
 * channel, subtracting a dark frame, reading header keywords and resolving palettes.
 */
#include "imageio/VexoImageLoad.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <QColor>
#include <QImage>

#include "imageio/FitsSimple.h"
#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCameraRaw.h"
#include "support/imageio/DngFixture.h"
#include "support/imageio/RonchiImageFixtures.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 16 x 16 16-bit FITS image written by cfitsio with the given keywords
// (name, value; a value in quotes is written as a string).
void WriteKeywordFits(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keywords) {
  // Later cfitsio calls keep an earlier error in status, so the single check at the end covers the
  // whole sequence.
  fitsfile* f = nullptr;
  int status = 0;
  // fits_create_file refuses to replace an existing file, so an old one has to go first.
  std::filesystem::remove(path);
  long axes[2] = {16, 16};
  std::vector<short> pixels(256, 100);
  fits_create_file(&f, path.c_str(), &status);
  fits_create_img(f, SHORT_IMG, 2, axes, &status);
  for (const auto& [name, value] : keywords) {
    if (!value.empty() && value[0] == '\'') {
      // Only the outer quotes are cut off, so 'O'Neil / test' becomes O'Neil / test with its inner
      // quote kept. The copy also gives cfitsio the non-const pointer it takes.
      std::string text = value.substr(1, value.size() - 2);
      fits_update_key(f, TSTRING, name.c_str(), text.data(), "a string", &status);
    } else {
      double number = std::stod(value);
      fits_update_key(f, TDOUBLE, name.c_str(), &number, "a number", &status);
    }
  }
  fits_write_img(f, TSHORT, 1, 256, pixels.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

// A UInt16 XISF image whose sample (c, y, x) is 1000 c + 16 y + x, planar.
void WriteXisf(const std::string& path, int width, int height, int channels, const std::string& extraAttributes,
               const std::string& children) {
  // Sample (1, 5, 3) is 1000 + 80 + 3 = 1083. In images wider than 16 pixels values repeat: x = 16
  // in row 0 gives the same 16 as x = 0 in row 1.
  std::vector<std::uint16_t> values;
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) values.push_back(std::uint16_t(1000 * c + 16 * y + x));
  const TBytes raw = XisfSampleBytes(values, false);
  WriteXisfAttached(path,
                    StrFormat("geometry=\"%d:%d:%d\" sampleFormat=\"UInt16\" @LOCATION@ compression=\"lz4:%zu\" %s",
                              width, height, channels, raw.size(), extraAttributes.c_str()),
                    children, Lz4Compress(raw));
}

// Builds a colour image one row high, as wide as the value lists are long. Only the planes and the
// colour flag are set; Info and FullScale keep their defaults. Each plane is sized from its own
// list, so the lists should be equally long.
TVexoRawImage Colour(std::vector<double> red, std::vector<double> green, std::vector<double> blue) {
  TVexoRawImage raw;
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

// XISF is recognised from the file's content, camera raw from the name alone: the raw names below
// are never created on disk.
TEST(VexoImageLoad, FormatTests) {
  TScratchFolder folder("load");
  const std::string disguised = folder.File("dark.fits");
  WriteXisf(disguised, 16, 16, 1, "", "");
  EXPECT_TRUE(IsXisfFile(disguised));
  const std::string fits = folder.File("real.fits");
  WriteKeywordFits(fits, {});
  EXPECT_FALSE(IsXisfFile(fits));
  EXPECT_FALSE(IsXisfFile(folder.File("missing.xisf")));

  struct TCase {
    const char* Name;
    bool Raw;
  };
  constexpr TCase kNames[] = {{"dark.NEF", true},  {"a/b/flat.dng", true}, {"x.Cr3", true}, {"y.3fr", true},
                              {"z.iiq", true},     {"dark.fits", false},   {"nef", false},  {"a.nef.txt", false},
                              {"photo.jpg", false}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsCameraRawFileName(c.Name), c.Raw);
  }
}

TEST(VexoImageLoad, XisfFront) {
  TScratchFolder folder("load");
  const std::string path = folder.File("frame.xisf");
  struct TCase {
    const char* Name;
    int Width, Height, Channels;
    std::string Attributes, Children;
    bool Ok, Colour;
    std::string Text;  // Info on success, else the message
  };
  // The 15 x 200 case has 3,000 pixels, more than the 256 of an accepted 16 x 16 image, so the
  // limit is on the side length and not on the area. CYMK is named in the info text but is no
  // Bayer pattern, so that image stays mono.
  const TCase cases[] = {
      {"mono", 20, 16, 1, "", "", true, false, "XISF 20 x 16, 1 channel(s), lz4"},
      {"mosaic", 16, 18, 1, "", "<ColorFilterArray pattern=\"GBRG\" width=\"2\" height=\"2\"/>", true, true,
       "XISF 16 x 18, 1 channel(s), lz4, CFA GBRG"},
      {"not a Bayer pattern", 16, 16, 1, "", "<FITSKeyword name=\"BAYERPAT\" value=\"'CYMK'\"/>", true, false,
       "XISF 16 x 16, 1 channel(s), lz4, CFA CYMK"},
      {"RGB", 17, 16, 3, "colorSpace=\"RGB\"", "", true, true, "XISF 17 x 16, 3 channel(s), lz4"},
      {"too small", 15, 200, 1, "", "", false, false, "The image is too small."},
      {"reader message", 16, 16, 1, "subblocks=\"1\"", "", false, false, "bad subblocks"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteXisf(path, c.Width, c.Height, c.Channels, c.Attributes, c.Children);
    TVexoRawImage image;
    std::string message;
    ASSERT_EQ(LoadXisfImageFile(path, image, message), c.Ok) << message;
    if (!c.Ok) {
      EXPECT_EQ(message, c.Text);
      EXPECT_EQ(image, TVexoRawImage{});
      continue;
    }
    EXPECT_EQ(image.Info, c.Text);
    EXPECT_EQ(image.IsColour, c.Colour);
    EXPECT_EQ(image.FullScale, 65535);
    EXPECT_EQ(Width(image.Red), c.Width);
    EXPECT_EQ(Height(image.Red), c.Height);
    EXPECT_EQ(image.Green.Empty(), !c.Colour);
    if (c.Channels == 3) {
      // Planes are indexed row first, so [5][3] is y = 5, x = 3: 1083 in green and 2083 in blue.
      // Reading the planar samples as interleaved ones would give other values.
      EXPECT_EQ(image.Green[5][3], 1000 + 16 * 5 + 3);
      EXPECT_EQ(image.Blue[5][3], 2000 + 16 * 5 + 3);
    } else if (c.Colour) {
      // GBRG: (0, 0) is green, (1, 0) blue, (0, 1) red.
      EXPECT_EQ(image.Green[0][0], 0);
      EXPECT_EQ(image.Blue[0][1], 1);
      EXPECT_EQ(image.Red[1][0], 16);
    } else {
      EXPECT_EQ(image.Red[3][2], 16 * 3 + 2);
    }
  }
}

// Loads a mosaic DNG, a DNG with three samples per pixel and an empty file into the same record,
// so each load has to replace what the previous one left.
TEST(VexoImageLoad, CameraRawFront) {
  TScratchFolder folder("load");
  TDngFixture dng;
  // The offsets give the sites of the 2 x 2 pattern different levels: 0 for red, 1000 and 500 for
  // the two greens, 1500 for blue. The largest sample, 390 + 1500 = 1890, stays under the full
  // scale of 4095.
  for (int y = 0; y < dng.Height; ++y)
    for (int x = 0; x < dng.Width; ++x) dng.Samples.push_back(std::uint16_t(10 * x + 500 * (y % 2) + 1000 * (x % 2)));
  dng.ExposureTime = 0.5;
  dng.Iso = 200;
  const std::string path = folder.File("dark.DNG");
  WriteDng(path, dng);
  TVexoRawImage image;
  std::string message;
  ASSERT_TRUE(LoadCameraRawFile(path, image, message)) << message;
  EXPECT_EQ(image.Info, "RAW Vexo Test Camera 40 x 30 RGGB, 0.5 s, ISO 200");
  EXPECT_TRUE(image.IsColour);
  EXPECT_EQ(image.FullScale, 4095);
  ASSERT_EQ(Width(image.Blue), 40);
  ASSERT_EQ(Height(image.Blue), 30);
  EXPECT_EQ(image.Red[2][4], 40);          // a red pixel keeps its value
  EXPECT_EQ(image.Blue[3][5], 50 + 1500);  // a blue pixel keeps its value
  EXPECT_EQ(image.Green[2][5], 1050);      // a green pixel keeps its value
  EXPECT_DOUBLE_EQ(ReadExposureTime(path), 0.5);

  TDngFixture linear;
  // Without a filter pattern the fixture holds 3 samples for each of the 40 x 30 pixels, 3,600 in
  // all. Exposure time and ISO are left alone, so the info text ends after the size and the
  // exposure reads as 0.
  linear.CfaPattern.clear();
  linear.Samples.assign(size_t(linear.Width * linear.Height * 3), 1000);
  const std::string linearPath = folder.File("flat.dng");
  WriteDng(linearPath, linear);
  ASSERT_TRUE(LoadCameraRawFile(linearPath, image, message)) << message;
  EXPECT_EQ(image.Info, "RAW Vexo Test Camera 40 x 30");
  EXPECT_TRUE(image.IsColour);
  EXPECT_EQ(image.FullScale, 65535);
  EXPECT_EQ(ReadExposureTime(linearPath), 0);

  const std::string empty = folder.File("empty.nef");
  // The flush call keeps this an expression: std::ofstream(empty); alone would declare a variable
  // named empty. The temporary stream creates a zero-byte file and closes it at the end of the
  // statement.
  std::ofstream(empty).flush();
  EXPECT_FALSE(LoadCameraRawFile(empty, image, message));
  EXPECT_EQ(message, "empty file");
  EXPECT_EQ(image, TVexoRawImage{});

  // The form without the decoder child gives the same records and messages.
  for (const std::string& file : {path, linearPath, empty}) {
    TVexoRawImage isolated, inProcess;
    std::string isolatedMessage, inProcessMessage;
    const bool isolatedRead = LoadCameraRawFile(file, isolated, isolatedMessage);
    EXPECT_EQ(LoadCameraRawFile(ProgramLibRaw(), file, inProcess, inProcessMessage), isolatedRead) << file;
    EXPECT_EQ(inProcess, isolated) << file;
    EXPECT_EQ(inProcessMessage, isolatedMessage) << file;
  }
}

TEST(VexoImageLoad, ChannelChoiceSkipsNonFiniteSamples) {
  // The red plane has the widest finite spread; its NaN and infinity must not
  // count (an infinite 99.5 % point would win whatever the data).
  const double inf = std::numeric_limits<double>::infinity();
  // Finite values span 100 in red, 40 in green and 90 in blue, so the automatic choice should take
  // red. The first blue pixel is minus infinity, which makes the luminance there minus infinity
  // too; a plus infinity beside it would give NaN, and no equality check could pass.
  const TVexoRawImage colour = Colour({0, 100, kNaN, 50, inf}, {10, 20, 30, 40, 50}, {-inf, 0, 90, 5, 5});
  struct TCase {
    const char* Name;
    int Requested, Used;
    double First;  // value of the first pixel of the result
  };
  constexpr TCase kCases[] = {{"auto", kChannelAuto, kChannelRed, 0},
                              {"green", kChannelGreen, kChannelGreen, 10},
                              {"luminance", kChannelLuminance, kChannelLuminance, 0.587 * 10 - inf},
                              {"unknown number", 9, kChannelLuminance, 0.587 * 10 - inf}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage image;
    int used = -1;
    ASSERT_TRUE(SelectImageChannel(colour, c.Requested, image, used));
    EXPECT_EQ(used, c.Used);
    EXPECT_EQ(image[0][0], c.First);
  }
  TVexoRawImage mono;
  // A mono image has one plane to offer: a request for blue returns the red plane and reports
  // luminance as the channel used.
  mono.Red = TDoubleImage(2, 2, 7.0);
  TDoubleImage image;
  int used = -1;
  ASSERT_TRUE(SelectImageChannel(mono, kChannelBlue, image, used));
  EXPECT_EQ(used, kChannelLuminance);
  EXPECT_EQ(image, mono.Red);
  EXPECT_FALSE(SelectImageChannel(TVexoRawImage{}, kChannelAuto, image, used));

  TDoubleImage allNaN(3, 3, kNaN);
  EXPECT_EQ(ImagePercentileFinite(allNaN, 50), 0);
  EXPECT_EQ(ImagePercentileFinite(colour.Red, 100), 100);
  EXPECT_EQ(ImagePercentileFinite(colour.Red, 0), 0);
}

TEST(VexoImageLoad, DarkSubtractionInPlace) {
  TDoubleImage image(1, 5), dark(1, 5);
  image.Data = {100, 5, 995, 1000, 300};
  dark.Data = {20, 40, 30, kNaN, 10};  // finite 50 % point: index round(1.5) = 2 of 10, 20, 30, 40
  ASSERT_EQ(ImagePercentileFinite(dark, 50), 30);
  std::string message;
  // Each sample below saturation becomes image - dark + 30, where adding the dark's 50 % point
  // keeps the background level: 100 - 20 + 30 = 110 and 300 - 10 + 30 = 320.
  ASSERT_TRUE(SubtractDarkInPlace(image, dark, 1000, message)) << message;
  // Saturated at 0.995 x 1000: 995 and 1000 stay; 5 - 40 + 30 floors at 0.
  EXPECT_EQ(image.Data, (TSamples<double>{110, 0, 995, 1000, 320}));

  // The constructor takes rows, then columns, while the message gives width x height: 2 rows of 3
  // read as 3 x 2. A refused subtraction must leave the image as it was.
  TDoubleImage small(2, 3, 1.0);
  const TDoubleImage before = small;
  EXPECT_FALSE(SubtractDarkInPlace(small, dark, 1000, message));
  EXPECT_EQ(message, "the dark frame has a different size (5 x 1, image 3 x 2)");
  EXPECT_EQ(small, before);
}

TEST(VexoImageLoad, HeaderKeywordsAndExposure) {
  TScratchFolder folder("load");
  const std::string withExptime = folder.File("a.fits"), withExposure = folder.File("b.fit"),
                    without = folder.File("c.FTS"), xisf = folder.File("d.xisf"), text = folder.File("e.txt");
  // EXPTIME is preferred when both keywords are present, so 30 wins over 99. In the next file
  // EXPTIME is 0 and gives way to EXPOSURE, which again yields 30.
  WriteKeywordFits(withExptime, {{"EXPTIME", "30"}, {"EXPOSURE", "99"}, {"OBJECT", "'O'Neil / test'"}});
  WriteKeywordFits(withExposure, {{"EXPOSURE", "30"}, {"EXPTIME", "0"}});
  WriteKeywordFits(without, {{"GAIN", "2"}});
  // The NAXIS1 keyword contradicts the real width of 16 and must not appear in the list. The
  // lower-case exptime is expected in capitals, and the filter pattern is reported as a second
  // BAYERPAT entry beside the empty one.
  WriteXisf(xisf, 16, 16, 3, "",
            "<FITSKeyword name=\"NAXIS1\" value=\"999\"/><FITSKeyword name=\"exptime\" value=\"120.5\"/>"
            "<FITSKeyword name=\"BAYERPAT\" value=\"''\"/><ColorFilterArray pattern=\"rggb\"/>");
  std::ofstream(text) << "EXPTIME = 30";

  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(ReadHeaderKeywords(withExptime, list));
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list[0], "SIMPLE=T");
  EXPECT_EQ(list[1], "BITPIX=16");
  EXPECT_THAT(list, testing::Contains("OBJECT=O'Neil / test"));
  // cfitsio writes the double 30 with a decimal point and the list keeps that text, so an entry
  // EXPTIME=30 would not match.
  EXPECT_THAT(list, testing::Contains("EXPTIME=30."));

  ASSERT_TRUE(ReadHeaderKeywords(xisf, list));
  EXPECT_EQ(list, (std::vector<std::string>{"NAXIS1=16", "NAXIS2=16", "NAXIS3=3", "EXPTIME=120.5", "BAYERPAT=",
                                            "BAYERPAT=RGGB"}));
  // The text looks like a keyword, yet a .txt file is refused, and the entries of the previous
  // read are dropped.
  EXPECT_FALSE(ReadHeaderKeywords(text, list));
  EXPECT_TRUE(list.empty());

  // A FITS header cut before its END card.
  const std::string cut = folder.File("cut.fits");
  // FITS headers come in blocks of 2,880 bytes, 36 cards of 80. The copy is one card shorter than
  // a block, so it holds no complete header block.
  std::filesystem::copy_file(withExptime, cut);
  std::filesystem::resize_file(cut, 2880 - 80);
  EXPECT_FALSE(ReadHeaderKeywords(cut, list));

  struct TCase {
    std::string Path;
    double Seconds;
  };
  const TCase cases[] = {{withExptime, 30}, {withExposure, 30}, {without, 0}, {xisf, 120.5}, {text, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(ReadExposureTime(c.Path), c.Seconds);
  }
}

namespace {

// Grey 0..255 ramp, or colour with distinct channels; Deep gives 16-bit
// values that are not multiples of 257.
QImage RasterFixture(int width, int height, bool colour, bool deep) {
  QImage image(width, height, deep ? QImage::Format_RGBA64 : QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // At x = 3, y = 2 this gives 27, and the deep red sample is 27 * 250 + 1 = 6751. That lies
      // between 26 * 257 and 27 * 257, so a loader that went through 8 bits could not return it.
      // The largest, 255 * 250 + 1 = 63751, still fits 16 bits.
      const int v = (7 * x + 3 * y) % 256;
      if (deep)
        image.setPixelColor(x, y, QColor::fromRgba64(quint16(v * 250 + 1), quint16(colour ? 40000 - v : v * 250 + 1),
                                                     quint16(colour ? 3 * v : v * 250 + 1)));
      else
        image.setPixel(x, y, colour ? qRgb(v, 255 - v, v / 2) : qRgb(v, v, v));
    }
  return image;
}

}  // namespace

// Saves pictures through Qt, loads each with LoadImageFile and with LoadRonchiImage, and expects
// equal planes. Comparing two loaders on one file also suits JPEG, whose lossy coding means that
// fixture values cannot be expected back exactly.
TEST(VexoImageLoad, RasterFilesFollowTheRonchigramRules) {
  TScratchFolder folder("load");
  QImage palette(32, 16, QImage::Format_Indexed8);
  palette.setColorTable({qRgb(0, 0, 0), qRgb(10, 200, 30), qRgb(255, 128, 1)});
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) palette.setPixel(x, y, uint((x + y) % 3));
  QImage bilevel(24, 20, QImage::Format_Mono);
  bilevel.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  // Runs of three equal pixels, inverted from row to row: column 3 is white in row 0, (1 + 0) % 2
  // = 1, and black in row 1, (1 + 1) % 2 = 0.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x) bilevel.setPixel(x, y, uint((x / 3 + y) % 2));
  struct TCase {
    const char* Name;
    QImage Image;
    const char* Format;
    const char* Info;
  };
  // The info text starts with the file's own extension in capitals, so the same codec shows as TIF
  // or TIFF. A palette is expanded and counts as colour with 8 bits; a two-level black and white
  // image is mono with 8 bits.
  const TCase cases[] = {
      {"grey.png", RasterFixture(40, 30, false, false), "png", "PNG 40x30, mono, 8 bit"},
      {"colour16.PNG", RasterFixture(40, 30, true, true), "png", "PNG 40x30, colour, 16 bit"},
      {"grey16.tif", RasterFixture(20, 18, false, true).convertToFormat(QImage::Format_Grayscale16), "tiff",
       "TIF 20x18, mono, 16 bit"},
      {"colour.tiff", RasterFixture(20, 18, true, false), "tiff", "TIFF 20x18, colour, 8 bit"},
      {"colour.jpg", RasterFixture(48, 32, true, false), "jpeg", "JPG 48x32, colour, 8 bit"},
      {"grey.bmp", RasterFixture(16, 16, false, false), "bmp", "BMP 16x16, mono, 8 bit"},
      {"palette.png", palette, "png", "PNG 32x16, colour, 8 bit"},
      {"palette.bmp", palette, "bmp", "BMP 32x16, colour, 8 bit"},
      {"bilevel.png", bilevel, "png", "PNG 24x20, mono, 8 bit"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File(c.Name);
    ASSERT_TRUE(c.Image.save(QString::fromStdString(path), c.Format, 100));
    TVexoRawImage image;
    std::string message = "stale";
    ASSERT_TRUE(LoadImageFile(path, image, message)) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(image.Info, c.Info);
    // The same planes, colour kind and full scale as the Ronchigram loader.
    TRonchiRawImage ronchi;
    ASSERT_TRUE(LoadRonchiImage(path, ronchi, message)) << message;
    EXPECT_EQ(image.Red, ronchi.Red);
    EXPECT_EQ(image.Green, ronchi.Green);
    EXPECT_EQ(image.Blue, ronchi.Blue);
    EXPECT_EQ(image.IsColour, ronchi.IsColour);
    EXPECT_EQ(image.FullScale, ronchi.FullScale);
    EXPECT_EQ(image.Green.Empty(), !image.IsColour);
  }
  // The palette colours themselves, and 16-bit samples kept as they are.
  TVexoRawImage image;
  std::string message;
  ASSERT_TRUE(LoadImageFile(folder.File("palette.bmp"), image, message)) << message;
  EXPECT_EQ(image.Red[0][1], 10);
  EXPECT_EQ(image.Green[0][1], 200);
  EXPECT_EQ(image.Blue[1][1], 1);
  ASSERT_TRUE(LoadImageFile(folder.File("colour16.PNG"), image, message)) << message;
  EXPECT_EQ(image.FullScale, 65535);
  EXPECT_EQ(image.Red[2][3], (7 * 3 + 3 * 2) * 250 + 1);
  EXPECT_EQ(image.Green[2][3], 40000 - (7 * 3 + 3 * 2));
  ASSERT_TRUE(LoadImageFile(folder.File("bilevel.png"), image, message)) << message;
  EXPECT_EQ(image.Red[0][3], 255);
  EXPECT_EQ(image.Red[1][3], 0);
}

// A capture image may hold palette indexes next to its colours. The index plane appears with the
// first SetIndex and goes away when the palette is resolved or the size changes.
TEST(VexoImageLoad, CaptureImageResolvesPalettes) {
  TVexoCaptureImage capture;
  capture.SetSize(3, 2);
  EXPECT_EQ(capture.Index(2, 1), 0u);  // no index plane yet
  capture.SetColour(2, 1, {1, 2, 3, 0});
  EXPECT_EQ(capture.Colour(2, 1), (TVexoColour16{1, 2, 3, 65535}));
  capture.SetIndex(1, 0, 1);
  capture.SetIndex(2, 1, 7);  // outside the palette
  EXPECT_TRUE(capture.HasIndexPlane());
  EXPECT_EQ(capture.Index(2, 1), 7u);
  // With two entries, index 7 has no colour and the pixel gets kDefaultColour, replacing the
  // colour stored there earlier.
  const TVexoColour16 palette[] = {{100, 200, 300}, {4, 5, 6}};
  capture.ResolvePalette(palette);
  EXPECT_FALSE(capture.HasIndexPlane());
  EXPECT_EQ(capture.Colour(0, 0), (TVexoColour16{100, 200, 300}));  // index 0 where none was stored
  EXPECT_EQ(capture.Colour(1, 0), (TVexoColour16{4, 5, 6}));
  EXPECT_EQ(capture.Colour(2, 1), TVexoCaptureImage::kDefaultColour);
  capture.SetIndex(0, 0, 1);
  capture.SetSize(2, 2);  // a new size drops the index plane
  EXPECT_FALSE(capture.HasIndexPlane());
  EXPECT_EQ(capture.RedPlane().size(), 4u);

  // A decoded image whose pixels use an index beyond its colour table.
  QImage indexed(16, 16, QImage::Format_Indexed8);
  indexed.setColorTable({qRgb(1, 2, 3), qRgb(250, 251, 252)});
  indexed.fill(1);
  indexed.scanLine(5)[4] = 9;  // setPixel refuses an index outside the table
  // The capture object is 2 x 2 at this point and must take the picture's size; Capture also
  // resolves the colour table itself.
  capture.Capture(indexed);
  EXPECT_FALSE(capture.HasIndexPlane());
  // 8-bit values widen by a factor of 257, which maps 255 to 65535; 250 becomes 64250.
  EXPECT_EQ(capture.Colour(0, 0), (TVexoColour16{250 * 257, 251 * 257, 252 * 257}));
  EXPECT_EQ(capture.Colour(4, 5), TVexoCaptureImage::kDefaultColour);
}

TEST(VexoImageLoad, FitsFront) {
  TScratchFolder folder("load");
  struct TCase {
    const char* Name;
    int BitPix;
    std::vector<long> Axes;
    double BScale, BZero;
    std::vector<std::pair<std::string, std::string>> Strings;
    bool Colour;
    double FullScale;
  };
  // Full scale is BZERO + BSCALE times the largest stored integer: 32768 + 32767 = 65535, or 100 +
  // 2 * 32767 = 65634. Floating-point types have none, and -40000 + 32767 is negative, so both
  // give 0. A Bayer pattern is trimmed, read in any letter case, and applied only to an image with
  // a single plane.
  const TCase cases[] = {
      {"unsigned 16 bit", USHORT_IMG, {20, 16}, 1, 32768, {}, false, 65535},
      {"signed 16 bit", SHORT_IMG, {20, 16}, 1, 0, {}, false, 32767},
      {"scaled 16 bit", SHORT_IMG, {20, 16}, 2, 100, {}, false, 65634},
      {"8 bit", BYTE_IMG, {20, 16}, 1, 0, {}, false, 255},
      {"32 bit", LONG_IMG, {20, 16}, 1, 0, {}, false, 2147483647},
      {"float", FLOAT_IMG, {20, 16}, 1, 0, {}, false, 0},
      {"double", DOUBLE_IMG, {20, 16}, 1, 0, {}, false, 0},
      {"negative range", SHORT_IMG, {20, 16}, 1, -40000, {}, false, 0},
      {"planar RGB", USHORT_IMG, {20, 16, 3}, 1, 32768, {}, true, 65535},
      {"two planes", USHORT_IMG, {20, 16, 2}, 1, 32768, {}, false, 65535},
      {"Bayer", USHORT_IMG, {20, 16}, 1, 32768, {{"BAYERPAT", " rggb "}}, true, 65535},
      {"Bayer on one plane", USHORT_IMG, {20, 16, 1}, 1, 32768, {{"BAYERPAT", "GBRG"}}, true, 65535},
      {"Bayer on two planes", USHORT_IMG, {20, 16, 2}, 1, 32768, {{"BAYERPAT", "GBRG"}}, false, 65535},
      {"not a Bayer pattern", USHORT_IMG, {20, 16}, 1, 32768, {{"BAYERPAT", "CYMK"}}, false, 65535},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitsFixture f;
    f.BitPix = c.BitPix;
    f.Axes = c.Axes;
    // For USHORT_IMG cfitsio writes BZERO = 32768 itself, so explicit scaling is asked for with
    // SHORT_IMG alone.
    f.WriteScaling = c.BitPix == SHORT_IMG;
    f.BScale = c.BScale;
    f.BZero = c.BZero;
    f.Strings = c.Strings;
    long n = 1;
    for (long a : c.Axes) n *= a;
    // Values are physical, already scaled. With rows of 20 pixels, i = 22 falls on row 1, column
    // 2, and the check below expects BZERO + BSCALE * 22 there, so rows keep their file order.
    for (long i = 0; i < n; ++i) f.Values.push_back(c.BZero + c.BScale * double(i % 200));
    const std::string path = folder.File("frame.fts");
    WriteFits(path, f);
    TVexoRawImage image;
    std::string message;
    ASSERT_TRUE(LoadImageFile(path, image, message)) << message;
    EXPECT_EQ(image.IsColour, c.Colour);
    EXPECT_EQ(image.FullScale, c.FullScale);
    EXPECT_EQ(Height(image.Blue), c.Colour ? 16 : 0);
    ASSERT_EQ(Width(image.Red), 20);
    EXPECT_EQ(image.Info.rfind("FITS FITS: 20 x 16 px, BITPIX=", 0), 0u) << image.Info;
    if (!c.Colour) {
      EXPECT_EQ(image.Red[1][2], c.BZero + c.BScale * 22);
    }
  }

  struct THeaderCase {
    int BitPix;
    double BScale, BZero, FullScale;
  };
  // A BSCALE of 0 counts as 1: 32768 + 32767 = 65535 and -100 + 255 = 155. A negative scale,
  // floating-point samples and a BITPIX such as 12, which FITS does not define, give 0.
  constexpr THeaderCase kHeaders[] = {{16, 0, 32768, 65535}, {8, 0, -100, 155}, {32, 0.5, 0, 2147483647 * 0.5},
                                      {-32, 1, 1000, 0},     {-64, 1, 0, 0},     {16, -1, 0, 0}, {12, 1, 0, 0}};
  for (const auto& h : kHeaders) {
    SCOPED_TRACE(StrFormat("BITPIX %d BSCALE %g BZERO %g", h.BitPix, h.BScale, h.BZero));
    TFitsHeader header;
    header.BitPix = h.BitPix;
    header.BScale = h.BScale;
    header.BZero = h.BZero;
    EXPECT_EQ(FitsNominalFullScale(header), h.FullScale);
  }
}

TEST(VexoImageLoad, DispatchAndMessages) {
  TScratchFolder folder("load");
  // XISF content wins over a FITS name; raw extensions in any case.
  const std::string disguised = folder.File("dark.fits");
  WriteXisf(disguised, 20, 16, 1, "", "");
  TDngFixture dng;
  dng.Samples.assign(size_t(dng.Width * dng.Height), 700);
  const std::string raw = folder.File("flat.NEF");
  WriteDng(raw, dng);
  TFitsFixture fits;
  fits.Axes = {16, 16};
  fits.Values.assign(256, 10);
  const std::string fitsPath = folder.File("bias.FIT");
  WriteFits(fitsPath, fits);
  struct TOkCase {
    std::string Path, Info;
  };
  const TOkCase loaded[] = {{disguised, "XISF 20 x 16, 1 channel(s), lz4"},
                            {raw, "RAW Vexo Test Camera 40 x 30 RGGB"},
                            {fitsPath, "FITS FITS: 16 x 16 px, BITPIX=16"}};
  for (const TOkCase& c : loaded) {
    SCOPED_TRACE(c.Path);
    TVexoRawImage image;
    std::string message;
    ASSERT_TRUE(LoadImageFile(c.Path, image, message)) << message;
    EXPECT_EQ(image.Info, c.Info);
  }

  // Failures: the message, and an empty record.
  const std::string gif = folder.File("anim.gif"), narrow = folder.File("narrow.png"), junk = folder.File("junk.png"),
                    cut = folder.File("cut.fits"), tiny = folder.File("tiny.fits"),
                    badXisf = folder.File("bad.xisf"), empty = folder.File("empty.cr2");
  std::ofstream(gif) << "GIF89a";
  ASSERT_TRUE(RasterFixture(15, 200, false, false).save(QString::fromStdString(narrow), "png"));
  std::ofstream(junk) << "not a picture at all";
  WriteFits(cut, fits);
  // The header block stays whole but just 100 of the 16 * 16 * 2 = 512 pixel bytes remain, so the
  // header can be read and the data cannot.
  std::filesystem::resize_file(cut, 2880 + 100);
  TFitsFixture small = fits;
  small.Axes = {16, 15};
  small.Values.resize(16 * 15);
  WriteFits(tiny, small);
  WriteXisf(badXisf, 16, 16, 1, "subblocks=\"1\"", "");
  std::ofstream(empty).flush();
  struct TFailCase {
    std::string Path, Message;
  };
  // The first three are about the path itself. The GIF is refused for its extension, while
  // junk.png has an accepted name and fails in the codec.
  const TFailCase failures[] = {
      {folder.File("missing.fits"), "File not found: " + folder.File("missing.fits")},
      {folder.Path(), folder.Path() + " is a folder"},
      {"/dev/null", "/dev/null is not a regular file"},
      {gif, "Unsupported image format .gif."},
      {narrow, "The image is too small."},
      {tiny, "The image is too small."},
      {junk, "Cannot read junk.png: "},
      {cut, "Cannot read cut.fits: Unexpected end of FITS data."},
      {badXisf, "bad subblocks"},
      {empty, "empty file"},
  };
  for (const TFailCase& c : failures) {
    SCOPED_TRACE(c.Path);
    // Starts from a filled record, so the empty one expected below shows that the failed load
    // cleared it.
    TVexoRawImage image = Colour({1}, {2}, {3});
    std::string message;
    EXPECT_FALSE(LoadImageFile(c.Path, image, message));
    EXPECT_EQ(message.substr(0, c.Message.size()), c.Message);
    if (c.Path == junk) {
      EXPECT_GT(message.size(), c.Message.size());  // the codec says why
    }
    EXPECT_EQ(image, TVexoRawImage{});
  }
}
