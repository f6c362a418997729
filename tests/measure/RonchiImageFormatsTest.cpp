// The image loader's formats through the measurement: a Ronchigram read from
// an XISF file or from a camera raw file is measured as the same pixels read
// from a 16-bit PNG.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "core/RonchiText.h"
#include "imageio/RonchiImageLoad.h"
#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiGeometry.h"
#include "support/imageio/DngFixture.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"
#include "support/measure/SyntheticRonchigram.h"

namespace {

constexpr int kSize = 288;
const TSyntheticRonchigram kPicture = {.Width = kSize,
                                       .Height = kSize,
                                       .CentreX = 143.2,
                                       .CentreY = 141.7,
                                       .Radius = 110,
                                       .Background = 1500,
                                       .Bright = 52000,
                                       .Dark = 4000,
                                       .Period = 22,
                                       .NormalDeg = 12,
                                       .Noise = 300,
                                       .Seed = 5};

// The synthetic Ronchigram as 16-bit samples, row-major, each a multiple of
// 12: a bilinear demosaic of such a mosaic (means of two, three or four
// neighbours) gives whole numbers, which a 16-bit PNG holds exactly.
std::vector<std::uint16_t> Samples() {
  const TDoubleImage image = MakeSyntheticRonchigram(kPicture);
  std::vector<std::uint16_t> samples;
  for (const double v : image.Data) samples.push_back(std::uint16_t(12 * std::lround(std::clamp(v, 0.0, 65532.0) / 12)));
  return samples;
}

// A 16-bit grey PNG of a plane of whole numbers, written by Qt's codec.
void WritePng16(const std::string& path, const TDoubleImage& plane) {
  QImage image(Width(plane), Height(plane), QImage::Format_Grayscale16);
  for (int y = 0; y < Height(plane); ++y) {
    auto* line = reinterpret_cast<quint16*>(image.scanLine(y));
    for (int x = 0; x < Width(plane); ++x) line[x] = quint16(plane[y][x]);
  }
  ASSERT_TRUE(image.save(QString::fromStdString(path), "png"));
}

TDoubleImage Plane(const std::vector<std::uint16_t>& samples) {
  TDoubleImage plane(kSize, kSize);
  plane.Data.assign(samples.begin(), samples.end());
  return plane;
}

// Loads Path, picks Channel and measures it as the image set does.
struct TMeasured {
  TRonchiRawImage Raw;
  TDoubleImage Image;
  int Channel = -1;
  TRonchiFrame Frame;
};
TMeasured LoadAndMeasure(const std::string& path, int channel) {
  TMeasured m;
  std::string message;
  EXPECT_TRUE(LoadRonchiImage(path, m.Raw, message)) << message;
  EXPECT_TRUE(SelectChannel(m.Raw, channel, m.Image, m.Channel));
  EXPECT_TRUE(MeasureRonchigram(m.Image, m.Raw.FullScale, TPupilOptions{}, m.Frame, message)) << message;
  return m;
}

void ExpectSameMeasurement(const TMeasured& a, const TMeasured& b) {
  EXPECT_EQ(a.Raw.FullScale, b.Raw.FullScale);
  EXPECT_EQ(a.Image, b.Image);
  EXPECT_EQ(a.Frame, b.Frame);  // every number of the measurement, bit for bit
}

}  // namespace

TEST(RonchiImageFormats, XisfRonchigramMeasuresLikeTheSamePng) {
  TScratchFolder folder("formats");
  const std::vector<std::uint16_t> samples = Samples();
  const std::string png = folder.File("ronchigram.png"), xisf = folder.File("ronchigram.xisf");
  WritePng16(png, Plane(samples));
  const TBytes block = XisfSampleBytes(samples, false);
  WriteXisfAttached(xisf,
                    StrFormat("geometry=\"%d:%d:1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" @LOCATION@ "
                              "compression=\"zlib:%zu\"",
                              kSize, kSize, block.size()),
                    "", ZlibCompress(block));

  const TMeasured fromPng = LoadAndMeasure(png, kChannelAuto);
  const TMeasured fromXisf = LoadAndMeasure(xisf, kChannelAuto);
  EXPECT_FALSE(fromXisf.Raw.IsColour);
  EXPECT_EQ(fromXisf.Raw.FullScale, 65535);
  EXPECT_EQ(fromXisf.Raw.Red, Plane(samples));
  ExpectSameMeasurement(fromXisf, fromPng);
  EXPECT_NEAR(fromXisf.Frame.CentreX, kPicture.CentreX, 0.3);
  EXPECT_NEAR(fromXisf.Frame.CentreY, kPicture.CentreY, 0.3);
  EXPECT_NEAR(fromXisf.Frame.Radius, kPicture.Radius, 0.5);
}

TEST(RonchiImageFormats, CameraRawRonchigramMeasuresLikeTheSamePng) {
  // A grey scene on an RGGB sensor: every site holds the Ronchigram's value,
  // the linear sensor data the raw front keeps (white level at 16 bits).
  TScratchFolder folder("formats");
  TDngFixture dng;
  dng.Width = dng.Height = kSize;
  dng.Samples = Samples();
  dng.WhiteLevel = 65535;
  const std::string raw = folder.File("ronchigram.dng");
  WriteDng(raw, dng);
  const TDoubleImage sensor = Plane(dng.Samples);

  struct TCase {
    const char* Name;
    int Channel;
    int Row, Column;  // the first site of the channel's colour in the RGGB cell
  };
  constexpr TCase kCases[] = {{"red", kChannelRed, 0, 0}, {"green", kChannelGreen, 0, 1}, {"blue", kChannelBlue, 1, 1}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TMeasured fromRaw = LoadAndMeasure(raw, c.Channel);
    ASSERT_TRUE(fromRaw.Raw.IsColour);
    EXPECT_EQ(fromRaw.Channel, c.Channel);
    EXPECT_EQ(fromRaw.Raw.FullScale, 65535);
    // The chosen plane keeps the sensor's values on the sites of its colour,
    // and holds whole numbers elsewhere.
    bool sitesKept = true, whole = true;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        const double v = fromRaw.Image[y][x];
        whole = whole && v == std::floor(v) && v >= 0 && v <= 65535;
        if (y % 2 == c.Row && x % 2 == c.Column) sitesKept = sitesKept && v == sensor[y][x];
      }
    EXPECT_TRUE(sitesKept);
    ASSERT_TRUE(whole);

    const std::string png = folder.File(std::string(c.Name) + ".png");
    WritePng16(png, fromRaw.Image);
    ExpectSameMeasurement(fromRaw, LoadAndMeasure(png, kChannelAuto));
    EXPECT_NEAR(fromRaw.Frame.CentreX, kPicture.CentreX, 0.3);
    EXPECT_NEAR(fromRaw.Frame.CentreY, kPicture.CentreY, 0.3);
    EXPECT_NEAR(fromRaw.Frame.Radius, kPicture.Radius, 0.5);
  }
}
