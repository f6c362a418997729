#include "imageio/VexoImageLoad.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "imageio/RonchiPreprocess.h"
#include "support/imageio/DngFixture.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 16 x 16 16-bit FITS image written by cfitsio with the given keywords
// (name, value; a value in quotes is written as a string).
void WriteFits(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keywords) {
  fitsfile* f = nullptr;
  int status = 0;
  std::filesystem::remove(path);
  long axes[2] = {16, 16};
  std::vector<short> pixels(256, 100);
  fits_create_file(&f, path.c_str(), &status);
  fits_create_img(f, SHORT_IMG, 2, axes, &status);
  for (const auto& [name, value] : keywords) {
    if (!value.empty() && value[0] == '\'') {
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

TVexoRawImage Colour(std::vector<double> red, std::vector<double> green, std::vector<double> blue) {
  TVexoRawImage raw;
  raw.IsColour = true;
  TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
  std::vector<double>* values[3] = {&red, &green, &blue};
  for (int i = 0; i < 3; ++i) {
    planes[i]->Resize(1, int(values[i]->size()));
    planes[i]->Data = *values[i];
  }
  return raw;
}

}  // namespace

TEST(VexoImageLoad, FormatTests) {
  TScratchFolder folder("load");
  const std::string disguised = folder.File("dark.fits");
  WriteXisf(disguised, 16, 16, 1, "", "");
  EXPECT_TRUE(IsXisfFile(disguised));
  const std::string fits = folder.File("real.fits");
  WriteFits(fits, {});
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

TEST(VexoImageLoad, CameraRawFront) {
  TScratchFolder folder("load");
  TDngFixture dng;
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
  std::ofstream(empty).flush();
  EXPECT_FALSE(LoadCameraRawFile(empty, image, message));
  EXPECT_EQ(message, "empty file");
  EXPECT_EQ(image, TVexoRawImage{});
}

TEST(VexoImageLoad, ChannelChoiceSkipsNonFiniteSamples) {
  // The red plane has the widest finite spread; its NaN and infinity must not
  // count (an infinite 99.5 % point would win whatever the data).
  const double inf = std::numeric_limits<double>::infinity();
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
  ASSERT_TRUE(SubtractDarkInPlace(image, dark, 1000, message)) << message;
  // Saturated at 0.995 x 1000: 995 and 1000 stay; 5 - 40 + 30 floors at 0.
  EXPECT_EQ(image.Data, (std::vector<double>{110, 0, 995, 1000, 320}));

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
  WriteFits(withExptime, {{"EXPTIME", "30"}, {"EXPOSURE", "99"}, {"OBJECT", "'O'Neil / test'"}});
  WriteFits(withExposure, {{"EXPOSURE", "30"}, {"EXPTIME", "0"}});
  WriteFits(without, {{"GAIN", "2"}});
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
  EXPECT_THAT(list, testing::Contains("EXPTIME=30."));

  ASSERT_TRUE(ReadHeaderKeywords(xisf, list));
  EXPECT_EQ(list, (std::vector<std::string>{"NAXIS1=16", "NAXIS2=16", "NAXIS3=3", "EXPTIME=120.5", "BAYERPAT=",
                                            "BAYERPAT=RGGB"}));
  EXPECT_FALSE(ReadHeaderKeywords(text, list));
  EXPECT_TRUE(list.empty());

  // A FITS header cut before its END card.
  const std::string cut = folder.File("cut.fits");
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
