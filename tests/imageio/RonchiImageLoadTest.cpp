/*
 * Writes small image files to a temporary folder, loads them through the public loading functions
 * and compares the resulting TRonchiRawImage with numbers worked out from the formula that made
 * the pixels. The helpers produce XISF, FITS, DNG and Qt raster files, so a test controls both the
 * samples and the metadata the loader sees. A good load is judged by its planes, IsColour,
 * FullScale and Info, a refused one by its message and a record equal to a default-constructed
 * one. Planes are indexed [row][column], while the pattern functions take x before y, so the two
 * orders swap between writing and checking. Later tests tie the format table to the file dialog
 * filter, the desktop file and the loading of one channel.
 */
#include "imageio/RonchiImageLoad.h"

#include <fitsio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <sstream>

#include <QColor>
#include <QImage>
#include <QRgba64>

#include "core/RonchiText.h"
#include "imageio/FitsSimple.h"
#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCameraRaw.h"
#include "imageio/VexoXisf.h"
#include "support/imageio/DngFixture.h"
#include "support/imageio/RonchiImageFixtures.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"

namespace {

// A 16 x 16 16-bit FITS image written by cfitsio with the given keywords
// (name, value; a value in quotes is written as a string).
void WriteKeywordFits(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keywords) {
  // cfitsio calls share one status: once it is non-zero, later calls do nothing and pass it on.
  // That is why a single check after the close catches a failure in an earlier step.
  fitsfile* f = nullptr;
  int status = 0;
  // fits_create_file refuses to overwrite an existing file, so an old one has to go first.
  std::filesystem::remove(path);
  long axes[2] = {16, 16};
  std::vector<short> pixels(256, 100);
  fits_create_file(&f, path.c_str(), &status);
  fits_create_img(f, SHORT_IMG, 2, axes, &status);
  for (const auto& [name, value] : keywords) {
    if (!value.empty() && value[0] == '\'') {
      // Drops just the first and last character, so quotes inside survive: 'O'Neil / test' in
      // outer quotes is stored as O'Neil / test. The caller must supply the closing quote, since
      // the last character is cut without a look.
      std::string text = value.substr(1, value.size() - 2);
      fits_update_key(f, TSTRING, name.c_str(), text.data(), "a string", &status);
    } else {
      // An unquoted value must be numeric, because std::stod throws on other text, the empty
      // string included.
      double number = std::stod(value);
      fits_update_key(f, TDOUBLE, name.c_str(), &number, "a number", &status);
    }
  }
  // The 1 is cfitsio's one-based first element, and 256 is the full 16 x 16 picture, matching the
  // size of the pixel vector.
  fits_write_img(f, TSHORT, 1, 256, pixels.data(), &status);
  fits_close_file(f, &status);
  // In a helper, a fatal assertion returns from the helper alone. The calling test is marked as
  // failed but carries on with whatever file is there.
  ASSERT_EQ(status, 0);
}

// A UInt16 XISF image whose sample (c, y, x) is 1000 c + 16 y + x, planar.
void WriteXisf(const std::string& path, int width, int height, int channels, const std::string& extraAttributes,
               const std::string& children) {
  // Pushing with the channel outermost and x innermost gives the planar order. Sample (1, 2, 3) is
  // 1000 + 32 + 3 = 1035. Rows wider than 16 repeat numbers of the next row: x = 16, y = 0 and x =
  // 0, y = 1 are both 16.
  std::vector<std::uint16_t> values;
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) values.push_back(std::uint16_t(1000 * c + 16 * y + x));
  const TBytes raw = XisfSampleBytes(values, false);
  // The compression attribute carries the byte count before compression, taken from raw and not
  // from the packed block. A 16 x 16 mono image has 256 samples of two bytes, hence lz4:512.
  WriteXisfAttached(path,
                    StrFormat("geometry=\"%d:%d:%d\" sampleFormat=\"UInt16\" @LOCATION@ compression=\"lz4:%zu\" %s",
                              width, height, channels, raw.size(), extraAttributes.c_str()),
                    children, Lz4Compress(raw));
}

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
      // For grey, Value is asked for channel 0 alone and the result is copied to the other two, so
      // an RGB format receives equal channels that a loader may recognise as mono.
      const int r = value(x, y, 0), g = grey ? r : value(x, y, 1), b = grey ? r : value(x, y, 2);
      // The 16-bit formats are written straight into the scan line because setPixel takes a QRgb
      // with 8 bits per channel and would lose the low byte.
      switch (format) {
        case QImage::Format_Grayscale8: image.scanLine(y)[x] = uchar(r); break;
        case QImage::Format_Grayscale16: reinterpret_cast<quint16*>(image.scanLine(y))[x] = quint16(r); break;
        case QImage::Format_RGBA64:
          // Alpha is fully opaque, so a codec or a conversion has no reason to scale the colour
          // values by it.
          reinterpret_cast<QRgba64*>(image.scanLine(y))[x] = QRgba64::fromRgba64(quint16(r), quint16(g), quint16(b), 65535);
          break;
        default: image.setPixel(x, y, qRgb(r, g, b)); break;
      }
    }
  return image;
}

// Comparing the whole record with a default one also notices a leftover Info, FullScale or colour
// flag, which a check for empty planes would miss.
bool IsEmpty(const TRonchiRawImage& raw) { return raw == TRonchiRawImage{}; }

}  // namespace

// Checks which table entry FindImageFormat picks. Two paths have real content behind them; the
// others are mere names, so their answer has to come from the extension without opening a file.
TEST(RonchiImageLoad, FormatChoice) {
  TScratchFolder folder("load");
  // XISF content wins over any name; otherwise the extension in any case.
  const std::string disguised = folder.File("dark.fits");
  WriteXisf(disguised, 16, 16, 1, "", "");
  const std::string fits = folder.File("real.fits");
  WriteKeywordFits(fits, {});
  struct TCase {
    std::string Path;
    const char* Format;  // nullptr: none
  };
  // The edge cases concern where an extension starts and ends: ".fits" counts although nothing
  // precedes the dot, "nef" has no dot, "f.fits/g" has its dot in the folder part, and "d.fits.gz"
  // is judged by its last extension. The missing .xisf file still gets its format by name.
  const TCase cases[] = {{disguised, "XISF"},          {fits, "FITS"},           {folder.File("missing.xisf"), "XISF"},
                         {"dark.NEF", "Camera raw"},   {"a/b/flat.dng", "Camera raw"}, {"x.Cr3", "Camera raw"},
                         {"y.3fr", "Camera raw"},      {"z.iiq", "Camera raw"},  {"/x/B.FIT", "FITS"},
                         {"c.Fts", "FITS"},            {".fits", "FITS"},        {"p.PNG", "PNG"},
                         {"t.tif", "TIFF"},            {"t.TIFF", "TIFF"},       {"j.jpeg", "JPEG"},
                         {"b.bmp", "BMP"},             {"nef", nullptr},         {"a.nef.txt", nullptr},
                         {"d.fits.gz", nullptr},       {"f.fits/g", nullptr},    {"h.fitsx", nullptr},
                         {"anim.gif", nullptr}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const TRonchiImageFormat* format = FindImageFormat(c.Path);
    // A null format and a null expectation are both turned into "none", so a mismatch prints
    // readable names instead of dereferencing a null pointer.
    EXPECT_EQ(format == nullptr ? std::string("none") : std::string(format->Name),
              c.Format == nullptr ? std::string("none") : std::string(c.Format));
  }
}

// Calls the XISF reader directly, without the dispatcher, to fix how channel count and filter
// array decide between mono and colour, and which messages come through.
TEST(RonchiImageLoad, XisfFront) {
  TScratchFolder folder("load");
  const std::string path = folder.File("frame.xisf");
  struct TCase {
    const char* Name;
    int Width, Height, Channels;
    std::string Attributes, Children;
    bool Ok, Colour;
    std::string Text;  // Info on success, else the message
  };
  // The CYMK case stays mono although the pattern is still reported in Info: an unknown filter
  // array is noted but not demosaiced. In the "too small" case one side of 15 is enough for a
  // refusal, however long the other side is, while 16 passes.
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
    // All cases reuse one path, so each write has to replace the previous file before the load.
    WriteXisf(path, c.Width, c.Height, c.Channels, c.Attributes, c.Children);
    TRonchiRawImage image;
    std::string message;
    // The flag is compared and not just required to be true, so a file that should be refused but
    // loads also stops the test here.
    ASSERT_EQ(LoadXisfImageFile(path, image, message), c.Ok) << message;
    if (!c.Ok) {
      EXPECT_EQ(message, c.Text);
      EXPECT_EQ(image, TRonchiRawImage{});
      continue;
    }
    EXPECT_EQ(image.Info, c.Text);
    EXPECT_EQ(image.IsColour, c.Colour);
    EXPECT_EQ(image.FullScale, 65535);
    EXPECT_EQ(Width(image.Red), c.Width);
    EXPECT_EQ(Height(image.Red), c.Height);
    // An empty green plane is how a mono record looks: its samples live in Red alone.
    EXPECT_EQ(image.Green.Empty(), !c.Colour);
    if (c.Channels == 3) {
      // Row 5, column 3 of the second plane holds 1000 + 80 + 3 = 1083, and the third plane 2083.
      // A swap of planes or of row and column would change these numbers.
      EXPECT_EQ(image.Green[5][3], 1000 + 16 * 5 + 3);
      EXPECT_EQ(image.Blue[5][3], 2000 + 16 * 5 + 3);
    } else if (c.Colour) {
      // GBRG: (0, 0) is green, (1, 0) blue, (0, 1) red.
      EXPECT_EQ(image.Green[0][0], 0);
      // A mosaic sample stays untouched in the plane of its own filter colour. Column 1 of row 0
      // was written as 1 and column 0 of row 1 as 16, so interpolated neighbours do not enter
      // these checks.
      EXPECT_EQ(image.Blue[0][1], 1);
      EXPECT_EQ(image.Red[1][0], 16);
    } else {
      // 16 * 3 + 2 = 50 at row 3, column 2; with the indices swapped it would be 35.
      EXPECT_EQ(image.Red[3][2], 16 * 3 + 2);
    }
  }
}

// Covers a mosaic DNG, a DNG that already has three samples per pixel, and an empty file, then
// repeats them through the overload that takes a LibRaw handle.
TEST(RonchiImageLoad, CameraRawFront) {
  TScratchFolder folder("load");
  TDngFixture dng;
  // Row and column parity mark the filter colour of an RGGB mosaic: red sites hold 10 x, blue
  // sites 10 x + 1500, and the two kinds of green 10 x + 1000 or 10 x + 500. A wrong pattern phase
  // therefore shifts a checked pixel by at least 500.
  for (int y = 0; y < dng.Height; ++y)
    for (int x = 0; x < dng.Width; ++x) dng.Samples.push_back(std::uint16_t(10 * x + 500 * (y % 2) + 1000 * (x % 2)));
  dng.ExposureTime = 0.5;
  dng.Iso = 200;
  const std::string path = folder.File("dark.DNG");
  WriteDng(path, dng);
  TRonchiRawImage image;
  std::string message;
  ASSERT_TRUE(LoadCameraRawFile(path, image, message)) << message;
  EXPECT_EQ(image.Info, "RAW Vexo Test Camera 40 x 30 RGGB, 0.5 s, ISO 200");
  EXPECT_TRUE(image.IsColour);
  // The brightest sample written is 390 + 500 + 1000 = 1890 at x = 39 on an odd row, so 4095
  // cannot have been taken from the picture's own maximum.
  EXPECT_EQ(image.FullScale, 4095);
  ASSERT_EQ(Width(image.Blue), 40);
  ASSERT_EQ(Height(image.Blue), 30);
  EXPECT_EQ(image.Red[2][4], 40);          // a red pixel keeps its value
  EXPECT_EQ(image.Blue[3][5], 50 + 1500);  // a blue pixel keeps its value
  // Column 5 of row 2 is an odd column on an even row, a green site: 50 + 1000 = 1050.
  EXPECT_EQ(image.Green[2][5], 1050);      // a green pixel keeps its value
  EXPECT_DOUBLE_EQ(ReadExposureTime(path), 0.5);

  TDngFixture linear;
  // Without a filter pattern the fixture needs three samples per pixel, 40 * 30 * 3 = 3600. Info
  // then names no pattern, yet the record is still colour.
  linear.CfaPattern.clear();
  linear.Samples.assign(size_t(linear.Width * linear.Height * 3), 1000);
  const std::string linearPath = folder.File("flat.dng");
  WriteDng(linearPath, linear);
  // The record and message of the first load are passed in again, so this also shows that a new
  // load replaces the old content.
  ASSERT_TRUE(LoadCameraRawFile(linearPath, image, message)) << message;
  EXPECT_EQ(image.Info, "RAW Vexo Test Camera 40 x 30");
  EXPECT_TRUE(image.IsColour);
  EXPECT_EQ(image.FullScale, 65535);
  // An exposure time of 0 stands for "not given", and Info leaves the time out as well.
  EXPECT_EQ(ReadExposureTime(linearPath), 0);

  const std::string empty = folder.File("empty.nef");
  // Opening the temporary stream creates the file and nothing is written, which leaves zero bytes.
  std::ofstream(empty).flush();
  EXPECT_FALSE(LoadCameraRawFile(empty, image, message));
  EXPECT_EQ(message, "empty file");
  EXPECT_EQ(image, TRonchiRawImage{});

  // The form without the decoder child gives the same records and messages.
  for (const std::string& file : {path, linearPath, empty}) {
    // Both routes are compared on the good files and on the empty one, so they must agree on the
    // success flag, the record and the wording of the message.
    TRonchiRawImage isolated, inProcess;
    std::string isolatedMessage, inProcessMessage;
    const bool isolatedRead = LoadCameraRawFile(file, isolated, isolatedMessage);
    EXPECT_EQ(LoadCameraRawFile(ProgramLibRaw(), file, inProcess, inProcessMessage), isolatedRead) << file;
    EXPECT_EQ(inProcess, isolated) << file;
    EXPECT_EQ(inProcessMessage, isolatedMessage) << file;
  }
}

TEST(RonchiImageLoad, HeaderKeywordsAndExposure) {
  TScratchFolder folder("load");
  const std::string withExptime = folder.File("a.fits"), withExposure = folder.File("b.fit"),
                    without = folder.File("c.FTS"), xisf = folder.File("d.xisf"), text = folder.File("e.txt");
  // EXPTIME and EXPOSURE disagree on purpose: 30 has to win over 99. The OBJECT text holds a quote
  // and a slash, the two characters that end a string or start a comment in a FITS card when they
  // are not handled as part of the value.
  WriteKeywordFits(withExptime, {{"EXPTIME", "30"}, {"EXPOSURE", "99"}, {"OBJECT", "'O'Neil / test'"}});
  // Here EXPTIME is present but 0, which must not hide the usable EXPOSURE of 30.
  WriteKeywordFits(withExposure, {{"EXPOSURE", "30"}, {"EXPTIME", "0"}});
  WriteKeywordFits(without, {{"GAIN", "2"}});
  // The keywords clash with the image on purpose. NAXIS1 = 999 contradicts the geometry and has to
  // give way to 16, the lower-case name must come out as EXPTIME, and the empty BAYERPAT is listed
  // beside the one derived from the filter array.
  WriteXisf(xisf, 16, 16, 3, "",
            "<FITSKeyword name=\"NAXIS1\" value=\"999\"/><FITSKeyword name=\"exptime\" value=\"120.5\"/>"
            "<FITSKeyword name=\"BAYERPAT\" value=\"''\"/><ColorFilterArray pattern=\"rggb\"/>");
  std::ofstream(text) << "EXPTIME = 30";

  // The old entry proves that the reader replaces the list instead of appending to it.
  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(ReadHeaderKeywords(withExptime, list));
  // SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2 are mandatory for a two-axis image, so at least five
  // entries are due. The fatal check also guards the indexing that follows.
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list[0], "SIMPLE=T");
  EXPECT_EQ(list[1], "BITPIX=16");
  EXPECT_THAT(list, testing::Contains("OBJECT=O'Neil / test"));
  // Values stay text as they stand in the card, including the bare decimal point that cfitsio
  // writes for the double 30.
  EXPECT_THAT(list, testing::Contains("EXPTIME=30."));

  ASSERT_TRUE(ReadHeaderKeywords(xisf, list));
  // The order is part of the contract: the axes from the geometry first, then the keywords, then
  // the pattern of the filter array in upper case.
  EXPECT_EQ(list, (std::vector<std::string>{"NAXIS1=16", "NAXIS2=16", "NAXIS3=3", "EXPTIME=120.5", "BAYERPAT=",
                                            "BAYERPAT=RGGB"}));
  EXPECT_FALSE(ReadHeaderKeywords(text, list));
  // The list still held the XISF keywords before this call, so a failed read has to clear it.
  EXPECT_TRUE(list.empty());

  // A FITS header cut before its END card.
  const std::string cut = folder.File("cut.fits");
  std::filesystem::copy_file(withExptime, cut);
  // FITS headers come in blocks of 2880 bytes made of 36 cards of 80 bytes. The cut leaves 35
  // cards and no image data, and the reader must refuse such a short block.
  std::filesystem::resize_file(cut, 2880 - 80);
  EXPECT_FALSE(ReadHeaderKeywords(cut, list));

  struct TCase {
    std::string Path;
    double Seconds;
  };
  // ReadExposureTime gives 0 both for a header without a usable time and for a file it cannot read
  // as an image, so callers cannot tell the two apart by the number.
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
      // The level runs through 0 to 255 and wraps. At x = 3, y = 2 it is 21 + 6 = 27, the pixel
      // checked later in colour16.PNG.
      const int v = (7 * x + 3 * y) % 256;
      // Deep samples are v * 250 + 1, at most 63751, so they fit 16 bits. Pixel (0, 0) becomes 1,
      // a value that no 8-bit level times 257 gives, which is what keeps such a file from being
      // reported as 8 bit.
      if (deep)
        image.setPixelColor(x, y, QColor::fromRgba64(quint16(v * 250 + 1), quint16(colour ? 40000 - v : v * 250 + 1),
                                                     quint16(colour ? 3 * v : v * 250 + 1)));
      else
        image.setPixel(x, y, colour ? qRgb(v, 255 - v, v / 2) : qRgb(v, v, v));
    }
  return image;
}

}  // namespace

// Saves one picture per codec and pixel layout with Qt and loads it back, first checking the
// summary of each and then single pixels of three of the files.
TEST(RonchiImageLoad, RasterFilesOfEveryLayout) {
  TScratchFolder folder("load");
  QImage palette(32, 16, QImage::Format_Indexed8);
  palette.setColorTable({qRgb(0, 0, 0), qRgb(10, 200, 30), qRgb(255, 128, 1)});
  // The colour index cycles along the diagonals, so pixel (1, 0) has entry 1 and pixel (1, 1)
  // entry 2. The later pixel checks rely on this.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) palette.setPixel(x, y, uint((x + y) % 3));
  QImage bilevel(24, 20, QImage::Format_Mono);
  bilevel.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  // Stripes three pixels wide flip on each row: (3, 0) has index 1 and is white, (3, 1) has index
  // 0 and is black.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x) bilevel.setPixel(x, y, uint((x / 3 + y) % 2));
  struct TCase {
    const char* Name;
    QImage Image;
    const char* Format;
    const char* Info;
  };
  // The first word of Info is the file's own extension in upper case, not the name of the format:
  // grey16.tif gives TIF and colour.tiff gives TIFF. Bit depth and mono or colour describe the
  // decoded picture, so the palette file counts as 8-bit colour and the bilevel one as 8-bit mono.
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
    TRonchiRawImage image;
    // A successful load must empty the message, not merely leave it alone.
    std::string message = "stale";
    ASSERT_TRUE(LoadRonchiImage(path, image, message)) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(image.Info, c.Info);
    EXPECT_EQ(image.Green.Empty(), !image.IsColour);
  }
  // The palette colours themselves, and 16-bit samples kept as they are.
  TRonchiRawImage image;
  std::string message;
  // Reads files that the loop above left in the folder, so these checks depend on the names in the
  // table.
  ASSERT_TRUE(LoadRonchiImage(folder.File("palette.bmp"), image, message)) << message;
  EXPECT_EQ(image.Red[0][1], 10);
  EXPECT_EQ(image.Green[0][1], 200);
  EXPECT_EQ(image.Blue[1][1], 1);
  ASSERT_TRUE(LoadRonchiImage(folder.File("colour16.PNG"), image, message)) << message;
  EXPECT_EQ(image.FullScale, 65535);
  // With level 27 at this pixel, red is 27 * 250 + 1 = 6751 and green 40000 - 27 = 39973. Exact
  // equality shows that the samples were not squeezed through 8 bits on the way.
  EXPECT_EQ(image.Red[2][3], (7 * 3 + 3 * 2) * 250 + 1);
  EXPECT_EQ(image.Green[2][3], 40000 - (7 * 3 + 3 * 2));
  ASSERT_TRUE(LoadRonchiImage(folder.File("bilevel.png"), image, message)) << message;
  EXPECT_EQ(image.Red[0][3], 255);
  EXPECT_EQ(image.Red[1][3], 0);
}

// Shows when a FITS image counts as colour and where its full scale comes from, with whole files
// first and bare headers after them.
TEST(RonchiImageLoad, FitsColourRuleAndFullScale) {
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
  // Integer data take the top of their stored range through the scaling: 32767 + 32768 = 65535 for
  // unsigned, 32767 * 2 + 100 = 65634 for the scaled case. A negative top, 32767 - 40000, becomes
  // 0. Colour needs three planes or a known Bayer pattern on a single plane; case and surrounding
  // blanks in the pattern do not matter, and two planes are read as mono.
  const TCase cases[] = {
      {"unsigned 16 bit", USHORT_IMG, {20, 16}, 1, 32768, {}, false, 65535},
      {"signed 16 bit", SHORT_IMG, {20, 16}, 1, 0, {}, false, 32767},
      {"scaled 16 bit", SHORT_IMG, {20, 16}, 2, 100, {}, false, 65634},
      {"8 bit", BYTE_IMG, {20, 16}, 1, 0, {}, false, 255},
      {"32 bit", LONG_IMG, {20, 16}, 1, 0, {}, false, 2147483647},
      {"float: the largest sample", FLOAT_IMG, {20, 16}, 1, 0, {}, false, 199},
      {"double: the largest sample", DOUBLE_IMG, {20, 16}, 1, 0, {}, false, 199},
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
    f.WriteScaling = c.BitPix == SHORT_IMG;
    f.BScale = c.BScale;
    f.BZero = c.BZero;
    f.Strings = c.Strings;
    long n = 1;
    for (long a : c.Axes) n *= a;
    // The values are physical ones with the scaling applied. The stored ramp 0 to 199 becomes 100,
    // 102, up to 498 in the scaled case, well below the expected 65634, so an integer full scale
    // cannot come from the samples.
    for (long i = 0; i < n; ++i) f.Values.push_back(c.BZero + c.BScale * double(i % 200));
    const std::string path = folder.File("frame.fts");
    WriteFits(path, f);
    TRonchiRawImage image;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(path, image, message)) << message;
    EXPECT_EQ(image.IsColour, c.Colour);
    EXPECT_EQ(image.FullScale, c.FullScale);
    EXPECT_EQ(Height(image.Blue), c.Colour ? 16 : 0);
    ASSERT_EQ(Width(image.Red), 20);
    // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
    EXPECT_EQ(image.Info.rfind("FITS FITS: 20 x 16 px, BITPIX=", 0), 0u) << image.Info;
    if (!c.Colour) {
      // Row 1, column 2 is sample 1 * 20 + 2 = 22, so the scaled case expects 100 + 2 * 22 = 144.
      // Colour cases are left out because a mosaic is interpolated.
      EXPECT_EQ(image.Red[1][2], c.BZero + c.BScale * 22);
    }
  }

  struct THeaderCase {
    int BitPix;
    double BScale, BZero, FullScale;
  };
  // A BSCALE of 0 counts as 1: 8-bit data with BZERO -100 reach 255 - 100 = 155. The function
  // returns 0 where the header gives no nominal top: floating point, a negative scale or an
  // unknown BITPIX. The floating-point files above loaded with their largest sample instead.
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

// Sends one file of each non-raster kind through LoadRonchiImage, then a series of bad inputs,
// each with the message the user would see.
TEST(RonchiImageLoad, DispatchAndMessages) {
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
    TRonchiRawImage image;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(c.Path, image, message)) << message;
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
  // One header block and 100 data bytes remain, while 16 x 16 samples of 16 bits need 512. The
  // header still parses, so the failure arises in the data.
  std::filesystem::resize_file(cut, 2880 + 100);
  TFitsFixture small = fits;
  // Fifteen rows are one short of the limit; the samples are trimmed to 240 to keep the fixture
  // consistent with its axes.
  small.Axes = {16, 15};
  small.Values.resize(16 * 15);
  WriteFits(tiny, small);
  WriteXisf(badXisf, 16, 16, 1, "subblocks=\"1\"", "");
  std::ofstream(empty).flush();
  struct TFailCase {
    std::string Path, Message;
  };
  // The path itself is judged before the format: a missing file, a folder and a device each get
  // their own message. Only the text up to the codec's explanation is given for junk.png, since
  // that wording belongs to the codec.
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
    TRonchiRawImage image;  // stale content, which a failure must clear
    image.Red = TDoubleImage(2, 2, 1.0);
    image.IsColour = true;
    image.Info = "stale";
    std::string message;
    EXPECT_FALSE(LoadRonchiImage(c.Path, image, message));
    // The comparison covers the beginning of the message, as long as the expected text, so one
    // check serves both full messages and openings.
    EXPECT_EQ(message.substr(0, c.Message.size()), c.Message);
    if (c.Path == junk) {
      EXPECT_GT(message.size(), c.Message.size());  // the codec says why
    }
    EXPECT_EQ(image, TRonchiRawImage{});
  }
}

// Compares every pixel of the planes with the formula that made it, where the earlier raster test
// looks at a few.
TEST(RonchiImageLoad, RasterFormats) {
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
  // The first case saves equal channels in an RGB file: mono is decided by the pixels, not by the
  // layout of the file. The two JPEG files have a tolerance because their codec is lossy; the
  // others must match exactly.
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
    // Pattern8 wraps from 255 to 0, a sharp edge that JPEG would smear beyond the tolerance.
    // Smooth8 has no such jump: on 48 x 32 pixels it peaks at 94 + 62 + 80 = 236 and never leaves
    // the 8-bit range.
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
    // A mono record has nothing in Green and Blue, so indexing them here would run outside their
    // data.
    for (int k = 0; k < (c.Grey ? 1 : 3); ++k)
      for (int y = 0; y < c.Height; ++y)
        for (int x = 0; x < c.Width; ++x) {
          const double v = (*planes[k])[y][x];
          // Samples are stored as doubles but must stay whole numbers, even where a lossy codec
          // has moved them by some levels.
          ASSERT_EQ(v, std::floor(v));
          worst = std::max(worst, std::abs(v - value(x, y, k)));
        }
    EXPECT_LE(worst, c.Tolerance);
  }
}

TEST(RonchiImageLoad, SixteenBitMultiplesOf257CountAsEightBit) {
  TTempFolder folder;
  // Multiplying by 257 puts the same byte in both halves of the 16-bit value, as widening 8-bit
  // data does. Pattern8(5, 3, 1) = 35 + 39 + 40 = 114 is saved as 29298 and has to come back as
  // 114.
  const QImage image = MakeImage(20, 20, QImage::Format_RGBA64,
                                 [](int x, int y, int k) { return 257 * Pattern8(x, y, k); }, false);
  for (const char* name : {"m.png", "m.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(image.save(folder.File(name).c_str()));
    TRonchiRawImage raw;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(folder.File(name), raw, message)) << message;
    EXPECT_EQ(raw.FullScale, 255);
    // The third character tells the two names apart: 'p' in m.png, 't' in m.tif.
    EXPECT_EQ(raw.Info, std::string(name[2] == 'p' ? "PNG" : "TIF") + " 20x20, colour, 8 bit");
    EXPECT_EQ(raw.Green[3][5], Pattern8(5, 3, 1));
    EXPECT_EQ(raw.Blue[19][19], Pattern8(19, 19, 2));
  }
}

// An indexed image has no channel samples of its own, so the loader must look each pixel up in the
// colour table; reading the raw indices would give 0, 1 or 2.
TEST(RonchiImageLoad, PaletteImageGoesThroughConversion) {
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

// Collects refusals that depend on the name, the size or damaged content, and checks that stale
// fields of the record are cleared in each.
TEST(RonchiImageLoad, LoadFailures) {
  TTempFolder folder;
  const QImage narrow = MakeImage(15, 200, QImage::Format_RGB888, Pattern8, false);
  ASSERT_TRUE(narrow.save(folder.File("narrow.png").c_str()));
  // Valid PNG data under a .gif name and under no extension are both refused: for raster files the
  // name decides and the content is not tried.
  ASSERT_TRUE(narrow.save(folder.File("image.gif").c_str(), "png"));
  ASSERT_TRUE(narrow.save(folder.File("noext").c_str(), "png"));
  WriteFileBytes(folder.File("text.png"), "this is not a picture\n");
  WriteFileBytes(folder.File("empty.png"), "");
  WriteFileBytes(folder.File("empty.jpg"), "");
  WriteFileBytes(folder.File("empty.fits"), "");
  // A JPEG under a PNG name: the extension picks the codec.
  ASSERT_TRUE(MakeImage(20, 20, QImage::Format_RGB888, Pattern8, false).save(folder.File("jpeg.png").c_str(), "jpeg"));
  // A folder whose name ends in .png must be recognised as a folder before a codec is asked.
  std::filesystem::create_directory(folder.File("folder.png"));
  TFitsFixture small;
  small.Axes = {15, 20};
  small.Values.assign(300, 1);
  WriteFits(folder.File("small.fits"), small);
  TFitsFixture cut;
  cut.Axes = {20, 20};
  cut.Values.assign(400, 1);
  WriteFits(folder.File("cut.fit"), cut);
  // After a header block of 2880 bytes, 120 bytes of data are left, far fewer than 400 samples
  // take.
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
      // The strict comparison demands that some reason follows the fixed opening, without pinning
      // the codec's wording.
      EXPECT_GT(message.size(), c.Message.size());  // the codec's reason follows
    } else {
      EXPECT_EQ(message, c.Message);
    }
    EXPECT_TRUE(IsEmpty(raw));
  }
}

// Uses 32-bit floating-point data, where the full scale has to be found in the samples, and checks
// that it covers just the planes that were read.
TEST(RonchiImageLoad, FitsFront) {
  TTempFolder folder;
  struct TCase {
    const char* Name;
    std::vector<long> Axes;
    std::vector<std::pair<std::string, std::string>> Strings;
    bool Colour;
    double Offset;  // added to the ramp 0, 1, 2, ...
    const char* Info;
  };
  // Info shows the OBJECT text with the padding to eight characters that FITS strings carry, so
  // "Mirror" is followed by two blanks. A bottom-up row order is reported together with the flip.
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
    // The ramp ends at 20 * 16 * 3 - 1 = 959 for three planes and at 319 for one. With two planes
    // the file goes up to 639, yet 319 is expected because the second plane is ignored. The
    // negative ramp runs from -1000 to -681 and gives 0.
    EXPECT_EQ(raw.FullScale, c.Offset < 0 ? 0 : planar ? 959 : 319);
    if (!c.Colour) {
      // Row 15, column 19 is the last sample of the first plane: 15 * 20 + 19 = 319.
      EXPECT_EQ(raw.Red[15][19], c.Offset + 319);
    }
  }
}

// Integer FITS data saturate at the top of their type's range (or where
// SATURATE / DATAMAX say), not at the brightest sample of the picture: a
// 16-bit Ronchigram whose brightest pixel is 40000 is not saturated there.
TEST(RonchiImageLoad, FitsFullScaleFromTheHeader) {
  TTempFolder folder;
  struct TCase {
    const char* Name;
    int BitPix;
    bool Scaling;
    double BZero;
    std::vector<std::string> Records;
    double FullScale;
  };
  // A keyword in the header outranks the range of the data type, and SATURATE outranks DATAMAX
  // when both are there. The floating-point case has neither, so it falls back to the samples.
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
    // The picture holds 300 samples of 10 and 20 of 200. Only the floating-point case may answer
    // 200; the same number elsewhere would mean the header was ignored.
    for (int i = 0; i < 320; ++i) f.Values.push_back(i < 300 ? 10 : 200);
    const std::string path = folder.File("scale.fits");
    WriteFits(path, f);
    TRonchiRawImage raw;
    std::string message;
    ASSERT_TRUE(LoadRonchiImage(path, raw, message)) << message;
    EXPECT_EQ(raw.FullScale, c.FullScale);
  }
}


TEST(RonchiImageLoad, JpegThatEndsEarlyIsRefused) {
  TTempFolder folder;
  // A picture with detail in each row spreads the compressed bytes over its height, so the share
  // of bytes cut off roughly matches the share of rows lost.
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
  // Keeping 10 % of the bytes should lose about 90 % of the height, 50 % about half. The ranges
  // are wide because headers and uneven compression shift the figure. A HighPercent of 0 marks the
  // file that must load.
  constexpr TCase kCases[] = {{"cut to 10 %", 0.10, 80, 97}, {"cut to 50 %", 0.50, 35, 65}, {"whole", 1.0, 0, 0}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File("cut.jpg");
    // The previous case left a shortened file under this name, and copy_file would fail on it
    // without the overwrite option.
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
    // sscanf returns 1 as soon as the number is read, whatever text comes after it. The end of the
    // sentence therefore needs its own search below.
    ASSERT_EQ(std::sscanf(message.c_str(), "Cannot read cut.jpg: the file ends early: the lower %d %%", &percent), 1)
        << message;
    EXPECT_GE(percent, c.LowPercent);
    EXPECT_LE(percent, c.HighPercent);
    EXPECT_NE(message.find(" % of the picture is missing."), std::string::npos) << message;
  }
  // Growing a file with resize_file fills the new bytes with zeros. Extra bytes after a complete
  // picture must not be taken for damage.
  std::filesystem::resize_file(whole, size + 512);  // zero padding after the end marker
  TRonchiRawImage raw;
  std::string message;
  EXPECT_TRUE(LoadRonchiImage(whole, raw, message)) << message;
}

namespace {

// "NAME (*.a *.b)" split into the name and the extensions (".a", ".b").
std::string Upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::pair<std::string, std::vector<std::string>> FilterEntry(const std::string& entry) {
  // In "JPEG (*.jpg *.jpeg)" open is 4 and close 18, so the text between the brackets starts at 6
  // and is 18 - 4 - 2 = 12 characters long.
  const size_t open = entry.find(" ("), close = entry.rfind(')');
  // An entry without a closing bracket at its very end comes back whole with no extensions, so the
  // comparison in the test fails and shows the odd text.
  if (open == std::string::npos || close != entry.size() - 1) return {entry, {}};
  std::vector<std::string> extensions;
  std::stringstream patterns(entry.substr(open + 2, close - open - 2));
  // A pattern that does not start with a star is kept with the word "bad" in front, which cannot
  // equal a real extension and so surfaces in the comparison.
  for (std::string p; patterns >> p;) extensions.push_back(p.rfind("*", 0) == 0 ? p.substr(1) : "bad " + p);
  return {entry.substr(0, open), extensions};
}

// A small file of the format, written by an independent tool: cfitsio, Qt's
// codecs, the XISF and DNG fixture writers.
void WriteFormatFixture(const TRonchiImageFormat& format, const std::string& path) {
  // Choosing the writer by format name means a new table entry without its own branch lands in the
  // last one, where it must name a Qt codec or fail.
  const std::string name = format.Name;
  if (name == "FITS") {
    TFitsFixture fits;
    fits.Axes = {20, 16};
    fits.Values.assign(320, 10);
    WriteFits(path, fits);
  } else if (name == "XISF") {
    WriteXisf(path, 20, 16, 1, "", "");
  } else if (name == "Camera raw") {
    TDngFixture dng;
    dng.Samples.assign(size_t(dng.Width * dng.Height), 700);
    WriteDng(path, dng);
  } else {
    ASSERT_NE(format.Codec, nullptr) << name;
    // The codec is passed explicitly, so the content is fixed by the table entry and not guessed
    // by Qt from the extension under test.
    ASSERT_TRUE(RasterFixture(24, 20, true, false).save(QString::fromStdString(path), format.Codec)) << name;
  }
}

}  // namespace

// The file dialogs offer what the loader reads: the filter's first entry
// holds every extension of the table, then one entry per format with its
// own; a file of each format loads under each of its extensions, in lower
// and upper case, and no extension belongs to two formats.
TEST(RonchiImageLoad, DialogFilterAndLoaderAcceptTheSameFiles) {
  std::vector<std::string> entries;
  const std::string filter = ImageFileDialogFilter();
  // Qt separates filter entries with ";;". The last entry has no separator after it, so it is
  // stored before the loop ends.
  for (size_t start = 0;;) {
    const size_t end = filter.find(";;", start);
    entries.push_back(filter.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  const std::span<const TRonchiImageFormat> formats = ImageFormats();
  // Two entries are not formats: the joint one at the front and "All files" at the back. The fatal
  // check keeps entries[i + 1] within bounds further down.
  ASSERT_EQ(entries.size(), formats.size() + 2) << filter;
  EXPECT_EQ(entries.back(), "All files (*)");
  const auto [allName, all] = FilterEntry(entries.front());
  EXPECT_EQ(allName, "Supported images");
  // Vectors are compared element by element, so the joint entry must list the extensions in table
  // order too.
  EXPECT_EQ(all, ImageFileExtensions());
  for (const char* ext : {".fit", ".fits", ".fts", ".png", ".tif", ".tiff", ".jpg", ".jpeg", ".bmp", ".xisf", ".cr2",
                          ".nef", ".arw", ".dng", ".orf", ".rw2", ".raf", ".pef"})
    EXPECT_NE(std::find(all.begin(), all.end(), ext), all.end()) << ext;
  // A set drops duplicates, so equal sizes mean that no extension occurs twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "an extension of two formats";

  TScratchFolder folder("formats");
  for (size_t i = 0; i < formats.size(); ++i) {
    const TRonchiImageFormat& format = formats[i];
    SCOPED_TRACE(format.Name);
    // Entry 0 is the joint one, which shifts the formats by one place.
    const auto [name, extensions] = FilterEntry(entries[i + 1]);
    EXPECT_EQ(name, format.Name);
    EXPECT_EQ(extensions, FormatExtensions(format));
    EXPECT_NE(format.Load, nullptr);
    EXPECT_NE(format.LoadCost, nullptr);
    for (const std::string& lower : extensions) {
      // The table has to hold lower-case extensions; the upper-case variant is made here from it.
      EXPECT_EQ(lower, Lower(lower));
      for (const std::string& ext : std::vector<std::string>{lower, Upper(lower)}) {
        SCOPED_TRACE(ext);
        const std::string path = folder.File("frame" + ext);
        WriteFormatFixture(format, path);
        // Compares addresses, not names: the lookup must return the very element of the table that
        // ImageFormats() exposes.
        EXPECT_EQ(FindImageFormat(path), &format);
        TRonchiRawImage image;
        std::string message;
        EXPECT_TRUE(LoadRonchiImage(path, image, message)) << message;
        EXPECT_GT(LoadCostBytes(path), 0u);
        // Removing the file keeps the upper-case write from meeting the lower-case one on file
        // systems that ignore case.
        std::filesystem::remove(path);
      }
    }
  }
}

// The desktop file advertises the set file and the image types of the table.
TEST(RonchiImageLoad, DesktopFileListsTheTableTypes) {
  std::ifstream desktop(RONCHI_DESKTOP_FILE);
  ASSERT_TRUE(desktop) << RONCHI_DESKTOP_FILE;
  // The expected line is built in table order with a semicolon after each type, the list form of
  // desktop entries. A reordered or missing type makes the comparison fail.
  std::string expected = "MimeType=application/x-vexoronchi-set;";
  for (const std::string& type : ImageMimeTypes()) expected += type + ";";
  std::string line, found;
  // The scan does not stop at the first match, so a later MimeType line would replace an earlier
  // one. Without such a line, found stays empty and the check fails.
  while (std::getline(desktop, line))
    if (line.rfind("MimeType=", 0) == 0) found = line;
  EXPECT_EQ(found, expected) << "packaging/vexoronchi.desktop must list the types of ImageFormats()";
  EXPECT_NE(expected.find("image/x-adobe-dng;"), std::string::npos);
}

// Loading for one channel keeps of a colour image only the plane measured,
// exactly as the whole load holds it, and the automatic order of the whole
// load; a mono image keeps its one plane. Raster files judge the order on
// the decoded pixels, other formats on the loaded planes.
TEST(RonchiImageLoad, LoadRonchiChannelKeepsOnePlane) {
  TTempFolder folder;
  // Blue has the widest spread, then red, then green.
  const auto colour = [](int x, int y, int c) {
    // Blue covers up to 256 levels, red 60 to 179 and green 100 to 139, so the spreads are clearly
    // ranked.
    return c == 2 ? (x * 9 + y * 5) % 256 : c == 0 ? 60 + (x * 3 + y) % 120 : 100 + (x + y) % 40;
  };
  // Adding 0 to 199 moves many samples off the multiples of 257: pixel (1, 0) in red is 257 * 63 +
  // 1 = 16192. Without it the TIFF would count as 8 bit.
  const auto wide = [&](int x, int y, int c) { return 257 * colour(x, y, c) + (x + 2 * y + c) % 200; };
  ASSERT_TRUE(MakeImage(40, 30, QImage::Format_RGB888, colour, false).save(folder.File("c8.png").c_str()));
  ASSERT_TRUE(MakeImage(40, 30, QImage::Format_RGBA64, wide, false).save(folder.File("c16.tif").c_str()));
  ASSERT_TRUE(MakeImage(40, 30, QImage::Format_RGB888, colour, false).save(folder.File("c.jpg").c_str(), "jpeg"));
  ASSERT_TRUE(MakeImage(40, 30, QImage::Format_Grayscale8, colour, true).save(folder.File("mono.png").c_str()));
  WriteXisf(folder.File("c.xisf"), 40, 30, 3, "", "");
  for (const char* name : {"c8.png", "c16.tif", "c.jpg", "mono.png", "c.xisf"}) {
    SCOPED_TRACE(name);
    const std::string path = folder.File(name);
    TRonchiRawImage whole;
    std::string message, wholeReason;
    ASSERT_TRUE(LoadRonchiImage(path, whole, message)) << message;
    // The full load is the reference for the order and its reason, so the test states no order of
    // its own and stays valid if the ranking rule changes.
    const std::vector<int> wholeOrder = AutoChannelOrder(whole, &wholeReason);
    EXPECT_EQ(whole.IsColour, std::string(name) != "mono.png");
    for (const int channel : {kChannelAuto, kChannelRed, kChannelGreen, kChannelBlue, kChannelLuminance}) {
      SCOPED_TRACE(ChannelName(channel));
      TRonchiRawImage raw;
      std::vector<int> order;
      std::string reason;
      ASSERT_TRUE(LoadRonchiChannel(path, channel, raw, &order, &reason, message)) << message;
      EXPECT_EQ(raw.IsColour, whole.IsColour);
      EXPECT_EQ(raw.FullScale, whole.FullScale);
      EXPECT_EQ(raw.Info, whole.Info);
      if (channel == kChannelAuto) {
        EXPECT_EQ(order, wholeOrder);
        // For a mono image there is no choice to explain, so the one-channel load returns an empty
        // reason whatever the full ranking wrote.
        EXPECT_EQ(reason, whole.IsColour ? wholeReason : "");
      }
      // Automatic choice keeps the front of the order, and luminance needs all three planes
      // because it is mixed from them. For mono, "all" also holds: Green and Blue are empty in the
      // full load, so equality demands that they stay empty.
      const int kept = channel == kChannelAuto ? wholeOrder.front() : channel;
      const bool all = !whole.IsColour || kept == kChannelLuminance;
      EXPECT_EQ(raw.Red, all || kept == kChannelRed ? whole.Red : TDoubleImage());
      EXPECT_EQ(raw.Green, all || kept == kChannelGreen ? whole.Green : TDoubleImage());
      EXPECT_EQ(raw.Blue, all || kept == kChannelBlue ? whole.Blue : TDoubleImage());
    }
  }
  TRonchiRawImage raw;
  std::string message;
  // Order and reason are optional: null is passed for both, and the failure is still told through
  // the message and the emptied record.
  EXPECT_FALSE(LoadRonchiChannel(folder.File("missing.png"), kChannelAuto, raw, nullptr, nullptr, message));
  EXPECT_EQ(message, "File not found: " + folder.File("missing.png"));
  EXPECT_TRUE(IsEmpty(raw));
}
