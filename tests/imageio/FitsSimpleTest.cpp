/*
 * Checks FITS reading through real files: most tests fill a TFitsFixture, write it with WriteFits
 * into a temporary folder, and read it back with the mono reader (ReadFitsImage) and the colour
 * reader (ReadFitsColour). The pixels are then compared with the fixture's own Values, so sample i
 * of the list must come back at plane, row and column order i. Damaged files are made by patching
 * or cutting a good file after it is written, and the exception text is compared per reader. The
 * two readers differ on purpose in the expectations: the mono one is lenient about odd cards, the
 * colour one strict. The last tests call the card and number parsers directly, without a file.
 */
#include "imageio/FitsSimple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/imageio/RonchiImageFixtures.h"

namespace {

// Width x height x planes samples 0, 1, 2, ... times Step plus Offset.
TFitsFixture Ramp(int bitPix, long width, long height, long planes = 0, double step = 1, double offset = 0) {
  TFitsFixture f;
  f.BitPix = bitPix;
  f.Axes = {width, height};
  // With planes 0 the file has two axes and no NAXIS3 value, which differs from a cube of one
  // plane; the sample count below still treats it as one plane.
  if (planes > 0) f.Axes.push_back(planes);
  const long n = width * height * std::max(1L, planes);
  // The value depends only on the running index, so a sample's place can be worked out: plane p,
  // row r, column c holds offset + step * (p * width * height + r * width + c).
  for (long i = 0; i < n; ++i) f.Values.push_back(offset + step * double(i));
  return f;
}

// The message of the exception Read throws, or "" when it does not throw.
std::string ErrorOf(const std::function<void()>& read) {
  // Only std::runtime_error is turned into text. An exception of another type passes through and
  // fails the calling test, instead of being mistaken for an expected message.
  try {
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Drops the image, since callers only need to know whether the mono reader throws and with what
// text.
std::string MonoError(const std::string& path) {
  return ErrorOf([&] {
    TFitsHeader header;
    ReadFitsImage(path, header);
  });
}

// The colour counterpart of MonoError. It ignores the returned flag too, so a false result without
// an exception also gives "".
std::string ColourError(const std::string& path) {
  return ErrorOf([&] {
    TFitsRGBImage image;
    TFitsHeader header;
    TFitsColorInfo info;
    ReadFitsColour(path, image, header, info);
  });
}

// Hands back the planes and fills info for the caller. A false result is recorded as a test
// failure, but the image is still returned, so the caller's checks run on whatever it holds.
TFitsRGBImage ReadColour(const std::string& path, TFitsColorInfo& info) {
  TFitsRGBImage image;
  TFitsHeader header;
  EXPECT_TRUE(ReadFitsColour(path, image, header, info));
  return image;
}

// Compares an image with the part of values that starts at first, row by row. For a 5 x 3 cube,
// first = 15 selects the second plane. The list may be longer than the image, which lets callers
// pass all planes at once.
void ExpectPlane(const TDoubleImage& image, const std::vector<double>& values, size_t first = 0) {
  // Guards the indexing below against reading past the list. A failed ASSERT leaves this helper
  // only; the calling test goes on.
  ASSERT_LE(first + image.Data.size(), values.size());
  for (int r = 0; r < image.Height; ++r)
    for (int c = 0; c < image.Width; ++c)
      ASSERT_EQ(image[r][c], values[first + size_t(r) * image.Width + c]) << "row " << r << " column " << c;
}

}  // namespace

TEST(FitsSimple, SampleFormatsGivePhysicalValues) {
  struct TCase {
    const char* Name;
    int BitPix;
    bool Scaled;
    double BScale, BZero, Step, Offset;
  };
  // Steps and offsets are chosen so that the 20 samples fit their format exactly and can be
  // compared with ==. The 8 bit case ends at 19 * 13 = 247; with BSCALE 0.5 and BZERO -10 a
  // physical value v is stored as 2v + 20, a whole number here; multiples of 0.375 are exact in
  // single precision. The -1e-300 in the last case would become zero if it passed through a float.
  const TCase cases[] = {
      {"8 bit", 8, false, 1, 0, 13, 0},
      {"16 bit signed", 16, false, 1, 0, 1111, -32768},
      {"16 bit with BZERO 32768", 16, true, 1, 32768, 1111, 0},
      {"32 bit scaled", 32, true, 0.5, -10, 1e7 + 0.5, -2e8},
      {"32 bit plain", 32, false, 1, 0, 1.5e8, -2147483648.0},
      {"single precision", -32, false, 1, 0, 0.375, -3.25},
      {"single precision scaled", -32, true, 2, 1, 0.375, -3.25},
      {"double precision", -64, false, 1, 0, M_PI, -1e-300},
  };
  TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitsFixture f = Ramp(c.BitPix, 5, 4, 0, c.Step, c.Offset);
    f.WriteScaling = c.Scaled;
    f.BScale = c.BScale;
    f.BZero = c.BZero;
    const std::string path = folder.File("formats.fits");
    WriteFits(path, f);
    TFitsHeader header;
    const TDoubleImage image = ReadFitsImage(path, header);
    EXPECT_EQ(header.BitPix, c.BitPix);
    EXPECT_EQ(header.NAxis, 2);
    EXPECT_EQ(header.NAxis1, 5);
    EXPECT_EQ(header.NAxis2, 4);
    EXPECT_EQ(header.BScale, c.BScale);
    EXPECT_EQ(header.BZero, c.BZero);
    // The size must be asserted first, because ExpectPlane takes its row and column counts from
    // the image itself.
    ASSERT_EQ(Width(image), 5);
    ASSERT_EQ(Height(image), 4);
    ExpectPlane(image, f.Values);

    // The same two-axis file through the colour reader: without a Bayer pattern it is Mono, and
    // the single plane appears in all three channels.
    TFitsColorInfo info;
    const TFitsRGBImage rgb = ReadColour(path, info);
    EXPECT_EQ(info.Layout, TFitsColorLayout::Mono);
    ExpectPlane(rgb.Red, f.Values);
    EXPECT_EQ(rgb.Green, rgb.Red);
    EXPECT_EQ(rgb.Blue, rgb.Red);
  }
}

TEST(FitsSimple, SixteenBitWithBZeroSpansTheUnsignedRange) {
  TTempFolder folder;
  // 16 x 16 samples give a last index of 255, and 255 * 257 = 65535. With BZERO 32768 the stored
  // numbers run from -32768 to 32767, the whole signed 16 bit range.
  TFitsFixture f = Ramp(16, 16, 16, 0, 257);  // 0 .. 65535 in steps of 257
  f.WriteScaling = true;
  f.BZero = 32768;
  WriteFits(folder.File("u16.fits"), f);
  TFitsHeader header;
  const TDoubleImage image = ReadFitsImage(folder.File("u16.fits"), header);
  EXPECT_EQ(image[0][0], 0);
  EXPECT_EQ(image[15][15], 65535);
}

TEST(FitsSimple, HeaderKeywords) {
  TTempFolder folder;
  TFitsFixture f = Ramp(16, 4, 3);
  // The pattern is given in lower case with blanks around it, to show that both readers trim it
  // and turn it into upper case.
  f.Strings = {{"OBJECT", "M 42"}, {"DATE-OBS", "2024-01-02T03:04:05"}, {"FILTER", "Ha"}, {"BAYERPAT", " rggb "}};
  f.Integers = {{"XBINNING", 2}, {"YBINNING", 3}};
  // Cards given as literal text, for forms such as the D exponent: 1.5D2 must be read as 150.
  // EXPTIME stands before EXPOSURE here; the second file below reverses them, so the choice cannot
  // depend on card order.
  f.Records = {"XPIXSZ  =                1.5D2 / Fortran exponent", "YPIXSZ  =                 3.76",
               "EXPTIME =                  1.5", "EXPOSURE=                  9.0"};
  const std::string path = folder.File("keys.fits");
  WriteFits(path, f);
  TFitsHeader header;
  ReadFitsImage(path, header);
  // cfitsio pads string values to 8 characters; the mono reader keeps them as written.
  EXPECT_EQ(header.ObjectName, "M 42    ");
  EXPECT_EQ(header.DateObs, "2024-01-02T03:04:05");
  EXPECT_EQ(header.Filter, "Ha      ");
  EXPECT_EQ(header.BayerPattern, "RGGB");
  EXPECT_EQ(header.XBinning, 2);
  EXPECT_EQ(header.YBinning, 3);
  EXPECT_EQ(header.XPixelSize, 150);
  EXPECT_EQ(header.YPixelSize, 3.76);
  EXPECT_EQ(header.ExposureTime, 1.5);
  EXPECT_EQ(header.NAxis3, 0);
  EXPECT_FALSE(header.HasBlank);
  EXPECT_EQ(FitsDescription(header),
            "FITS: 4 x 3 px, BITPIX=16, OBJECT=M 42    , FILTER=Ha      , DATE-OBS=2024-01-02T03:04:05");

  // The colour reader trims the strings; EXPTIME wins over an earlier EXPOSURE too.
  f.Records = {"EXPOSURE=                  9.0", "EXPTIME =                  1.5"};
  WriteFits(path, f);
  // The header variable is used again without being cleared. It still holds RGGB from the mono
  // read, so the empty BayerPattern expected below also shows that the colour reader resets the
  // field.
  TFitsRGBImage rgb;
  TFitsColorInfo info;
  ASSERT_TRUE(ReadFitsColour(path, rgb, header, info));
  EXPECT_EQ(header.ObjectName, "M 42");
  EXPECT_EQ(header.Filter, "Ha");
  EXPECT_EQ(header.ExposureTime, 1.5);
  EXPECT_EQ(header.BayerPattern, "");  // reported in the colour info instead
  EXPECT_EQ(info.BayerPattern, "RGGB");
  EXPECT_EQ(info.Layout, TFitsColorLayout::BayerMosaic);

  // With EXPTIME gone, EXPOSURE is the fallback. The header held 1.5 before this read, so 9 can
  // only come from the new file.
  f.Records = {"EXPOSURE=                  9.0"};
  WriteFits(path, f);
  ReadFitsImage(path, header);
  EXPECT_EQ(header.ExposureTime, 9);
}

TEST(FitsSimple, BlankAppliesToIntegerDataOnly) {
  struct TCase {
    const char* Name;
    int BitPix;
    double BZero;
    std::vector<double> Raw, Expected;
  };
  // BLANK is compared with the stored number, before BZERO is added. Stored 100 becomes plain 0,
  // not 32768, while its neighbour 101 becomes 101 + 32768 = 32869.
  const TCase cases[] = {
      {"16 bit", 16, 0, {100, 101, 5, 100}, {0, 101, 5, 0}},
      {"16 bit with BZERO", 16, 32768, {100, 101, 5, 100}, {0, 32869, 32773, 0}},
      {"single precision ignores BLANK", -32, 0, {100, 101, 5, 100}, {100, 101, 5, 100}},
  };
  TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFitsFixture f;
    f.BitPix = c.BitPix;
    f.Axes = {2, 2};
    f.Values = c.Raw;
    // Makes the listed values the stored samples, so that 100 in the list really matches BLANK =
    // 100 even when BZERO is set.
    f.Raw = true;
    f.WriteScaling = c.BZero != 0;
    f.BZero = c.BZero;
    f.Integers = {{"BLANK", 100}};
    WriteFits(folder.File("blank.fits"), f);
    TFitsHeader header;
    const TDoubleImage image = ReadFitsImage(folder.File("blank.fits"), header);
    // The keyword is reported for floating-point files as well; only its effect on the pixels is
    // limited to integer data.
    EXPECT_TRUE(header.HasBlank);
    EXPECT_EQ(header.Blank, 100);
    ExpectPlane(image, c.Expected);
    TFitsColorInfo info;
    ExpectPlane(ReadColour(folder.File("blank.fits"), info).Red, c.Expected);
  }
}

TEST(FitsSimple, RowOrder) {
  struct TCase {
    const char* Value;
    bool Flipped;
    const char* DescriptionTail;
  };
  const TCase cases[] = {
      {"BOTTOM-UP", true, ", ROWORDER=BOTTOM-UP (rows flipped)"},
      {"bottom-up", true, ", ROWORDER=BOTTOM-UP (rows flipped)"},
      {"TOP-DOWN", false, ", ROWORDER=TOP-DOWN"},
  };
  TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value);
    // Three planes of 3 x 4 pixels, 12 samples each, so a sample is 12 * plane + 3 * row + column
    // and shows where it came from.
    TFitsFixture f = Ramp(16, 3, 4, 3);
    f.Strings = {{"ROWORDER", c.Value}};
    WriteFits(folder.File("rows.fits"), f);
    TFitsHeader header;
    const TDoubleImage image = ReadFitsImage(folder.File("rows.fits"), header);
    TFitsColorInfo info;
    const TFitsRGBImage rgb = ReadColour(folder.File("rows.fits"), info);
    for (int r = 0; r < 4; ++r) {
      // Rows are reversed inside each plane, and the planes keep their order. For BOTTOM-UP, image
      // row 0 is file row 3, so Red[0][1] is 10 and Blue[0][2] is 24 + 9 + 2 = 35.
      const int fileRow = c.Flipped ? 3 - r : r;
      EXPECT_EQ(image[r][0], fileRow * 3);
      EXPECT_EQ(rgb.Red[r][1], fileRow * 3 + 1);
      EXPECT_EQ(rgb.Green[r][1], 12 + fileRow * 3 + 1);
      EXPECT_EQ(rgb.Blue[r][2], 24 + fileRow * 3 + 2);
    }
    EXPECT_EQ(FitsDescription(header), std::string("FITS: 3 x 4 px, BITPIX=16") + c.DescriptionTail);
    EXPECT_EQ(info.RowOrder, header.RowOrder);
  }
}

TEST(FitsSimple, EndCardInTheLastSlotOfABlockNeedsNoPadding) {
  TTempFolder folder;
  TFitsFixture f = Ramp(16, 4, 4);
  // cfitsio writes 8 cards of its own for a 2D image: 27 more put END at card 36.
  for (int i = 0; i < 27; ++i) f.Integers.push_back({"FILL" + std::to_string(i), i});
  const std::string path = folder.File("end.fits");
  WriteFits(path, f);
  // Stops the test if the header layout is not the one intended. A block is 36 cards of 80 bytes,
  // so END must start at 2800 and the data at 2880; a reader that skipped one more block would
  // miss the samples.
  ASSERT_EQ(EndCardOffset(path), 2880 - 80);
  TFitsHeader header;
  ExpectPlane(ReadFitsImage(path, header), f.Values);
  TFitsColorInfo info;
  ExpectPlane(ReadColour(path, info).Red, f.Values);
}

TEST(FitsSimple, CubesGiveTheirFirstPlanes) {
  TTempFolder folder;
  for (const long planes : {2L, 3L, 4L}) {
    SCOPED_TRACE(planes);
    // Each plane has 15 samples, hence the starting indexes 0, 15 and 30 below. Sample values run
    // on from plane to plane, so a mixed-up plane is noticed.
    const TFitsFixture f = Ramp(-32, 5, 3, planes);
    WriteFits(folder.File("cube.fits"), f);
    TFitsHeader header;
    const TDoubleImage mono = ReadFitsImage(folder.File("cube.fits"), header);
    EXPECT_EQ(header.NAxis, 3);
    EXPECT_EQ(header.NAxis3, planes);
    ExpectPlane(mono, f.Values);

    TFitsColorInfo info;
    const TFitsRGBImage rgb = ReadColour(folder.File("cube.fits"), info);
    EXPECT_EQ(info.NAxis3, planes);
    // Three or more planes are taken as red, green and blue, and a fourth is ignored. Two planes
    // cannot make a colour image, so the first one is used for all channels.
    if (planes >= 3) {
      EXPECT_EQ(info.Layout, TFitsColorLayout::PlanarRgb);
      ExpectPlane(rgb.Red, f.Values, 0);
      ExpectPlane(rgb.Green, f.Values, 15);
      ExpectPlane(rgb.Blue, f.Values, 30);
    } else {
      EXPECT_EQ(info.Layout, TFitsColorLayout::Mono);
      ExpectPlane(rgb.Blue, f.Values, 0);
    }
  }
}

namespace {

// A mosaic whose sites hold 100 (red), 200 (green) and 50 (blue) for a
// pattern and offsets; every demosaiced plane must then be constant.
TFitsFixture UniformMosaic(const std::string& pattern, long width, long height, int xOffset, int yOffset) {
  TFitsFixture f;
  f.BitPix = 16;
  f.Axes = {width, height};
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) {
      // The pattern's four letters are the 2 x 2 cell read row by row, and the offsets move the
      // starting point within it. For RGGB with xOffset 1, pixel (0, 0) takes index 1, a G.
      // Offsets must not be negative, or the remainder could give a negative index.
      const char letter = pattern[size_t(2 * ((yOffset + y) % 2) + (xOffset + x) % 2)];
      f.Values.push_back(letter == 'R' ? 100 : letter == 'G' ? 200 : 50);
    }
  f.Strings = {{"BAYERPAT", pattern}};
  f.Integers = {{"XBAYROFF", xOffset}, {"YBAYROFF", yOffset}};
  return f;
}

}  // namespace

TEST(FitsSimple, BayerMosaicOfUniformColourGivesConstantPlanes) {
  TTempFolder folder;
  for (const char* pattern : {"RGGB", "BGGR", "GRBG", "GBRG"})
    for (const auto& [xo, yo] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 3}, std::pair{1, 1}})
      for (const auto& [w, h] : {std::pair{2L, 2L}, std::pair{7L, 6L}, std::pair{2L, 5L}}) {
        // The sizes cover the smallest allowed mosaic, an odd width and an odd height, where
        // border pixels lack some neighbours. The message names the combination, since the file
        // name is the same for all of them.
        SCOPED_TRACE(testing::Message() << pattern << " offsets " << xo << "," << yo << " size " << w << "x" << h);
        WriteFits(folder.File("bayer.fits"), UniformMosaic(pattern, w, h, xo, yo));
        TFitsColorInfo info;
        const TFitsRGBImage rgb = ReadColour(folder.File("bayer.fits"), info);
        EXPECT_EQ(info.Layout, TFitsColorLayout::BayerMosaic);
        // Only the parity of an offset matters in a 2 x 2 cell, and the reader reports the reduced
        // value: 3 comes back as 1.
        EXPECT_EQ(info.XBayerOffset, xo & 1);
        EXPECT_EQ(info.YBayerOffset, yo & 1);
        EXPECT_EQ(rgb.Red, TDoubleImage(int(h), int(w), 100));
        EXPECT_EQ(rgb.Green, TDoubleImage(int(h), int(w), 200));
        EXPECT_EQ(rgb.Blue, TDoubleImage(int(h), int(w), 50));
      }
}

TEST(FitsSimple, BayerDemosaicValues) {
  TTempFolder folder;
  // 4 x 4 RGGB mosaic with distinct values:
  //   R 1  G 2  R 3  G 4
  //   G 5  B 6  G 7  B 8
  //   R 9  G10  R11  G12
  //   G13  B14  G15  B16
  TFitsFixture f = Ramp(16, 4, 4, 0, 1, 1);
  f.Strings = {{"BAYERPAT", "RGGB"}};
  WriteFits(folder.File("rggb.fits"), f);
  TFitsColorInfo info;
  const TFitsRGBImage rgb = ReadColour(folder.File("rggb.fits"), info);
  // Inner blue site (x 1, y 1): diagonal reds, direct greens.
  EXPECT_EQ(rgb.Blue[1][1], 6);
  EXPECT_EQ(rgb.Red[1][1], (1 + 3 + 9 + 11) / 4.0);
  EXPECT_EQ(rgb.Green[1][1], (2 + 5 + 7 + 10) / 4.0);
  // Inner green site in a blue row (x 2, y 1): blue from left and right, red from above and below.
  EXPECT_EQ(rgb.Green[1][2], 7);
  EXPECT_EQ(rgb.Blue[1][2], (6 + 8) / 2.0);
  EXPECT_EQ(rgb.Red[1][2], (3 + 11) / 2.0);
  // Inner red site (x 2, y 2).
  EXPECT_EQ(rgb.Red[2][2], 11);
  EXPECT_EQ(rgb.Green[2][2], (7 + 15 + 10 + 12) / 4.0);
  EXPECT_EQ(rgb.Blue[2][2], (6 + 8 + 14 + 16) / 4.0);
  // Corner (0, 0): red site; greens and the blue of its 2 x 2 neighbourhood.
  EXPECT_EQ(rgb.Red[0][0], 1);
  EXPECT_EQ(rgb.Green[0][0], (2 + 5) / 2.0);
  EXPECT_EQ(rgb.Blue[0][0], 6);
  // Border green site (x 1, y 0): the two reds beside it, the blues below.
  EXPECT_EQ(rgb.Red[0][1], (1 + 3) / 2.0);
  EXPECT_EQ(rgb.Blue[0][1], 6);
  EXPECT_EQ(rgb.Green[0][1], 2);

  // XBAYROFF 1 turns RGGB into GRBG.
  f.Integers = {{"XBAYROFF", 1}};
  WriteFits(folder.File("shifted.fits"), f);
  // The offset must be removed before the second file is written, or GRBG would be shifted as
  // well. Both files hold the same samples 1 to 16, so equal results mean that both patterns were
  // placed alike.
  f.Integers.clear();
  f.Strings = {{"BAYERPAT", "GRBG"}};
  WriteFits(folder.File("grbg.fits"), f);
  EXPECT_EQ(ReadColour(folder.File("shifted.fits"), info), ReadColour(folder.File("grbg.fits"), info));
}

namespace {

// One damaged or unusual file and the message of each reader ("" = reads).
struct TDamage {
  const char* Name;
  // Creates the case at the given path. This may be a file, a folder or, for the missing case,
  // nothing at all.
  std::function<void(const std::string& path)> Make;
  // Also the message expected from ReadFitsHeader.
  const char* Mono;
  const char* Colour;
};

// The sound file that most cases start from: a 2880 byte header, then 20 * 16 samples of 2 bytes,
// 640 bytes before padding.
void WriteBase(const std::string& path) { WriteFits(path, Ramp(16, 20, 16)); }

// Patches one card after the file is written, so the header can contradict the data, which a
// fixture written through cfitsio would not allow so easily. The lambda copies only the pointers,
// so both texts must outlive it; string literals do.
std::function<void(const std::string&)> WithCard(const char* keyword, const char* card) {
  return [=](const std::string& path) {
    WriteBase(path);
    ReplaceCard(path, keyword, card);
  };
}

std::function<void(const std::string&)> CutTo(long long bytes) {
  return [=](const std::string& path) {
    WriteBase(path);
    // The cut decides which part is missing. 3519 bytes is one short of the last sample; 1000
    // bytes keeps the 9 cards up to END (720 bytes) but not the padding; 400 bytes ends after five
    // cards, before END.
    std::filesystem::resize_file(path, std::uintmax_t(bytes));
  };
}

}  // namespace

TEST(FitsSimple, DamagedAndUnusualFiles) {
  const char* kUnsupported = "The file does not contain a supported FITS header or image data.";
  const char* kEnd = "Unexpected end of FITS data.";
  // Each row gives a name, the maker, the mono message and the colour message. Where the mono text
  // is "" and the colour text is not, the mono reader accepts something that the colour reader
  // refuses.
  const TDamage cases[] = {
      {"intact", WriteBase, "", ""},
      {"SIMPLE = F", WithCard("SIMPLE", "SIMPLE  =                    F"), "",
       "Only an uncompressed primary FITS image is supported."},
      {"NAXIS1 not a number", WithCard("NAXIS1", "NAXIS1  = 'twenty'"), kUnsupported, "Invalid FITS integer: NAXIS1"},
      {"NAXIS1 real", WithCard("NAXIS1", "NAXIS1  =                 20.0"), kUnsupported, "Invalid FITS integer: NAXIS1"},
      {"BSCALE not a number",
       [](const std::string& path) {
         TFitsFixture f = Ramp(16, 20, 16);
         f.Records = {"BSCALE  = 'one'"};
         WriteFits(path, f);
       },
       "", "Invalid FITS number: BSCALE"},
      {"unterminated string",
       [](const std::string& path) {
         // The missing closing quote is tolerated by the mono reader, in line with the lenient
         // mode of FitsCardValue, and refused by the strict colour reader.
         TFitsFixture f = Ramp(16, 20, 16);
         f.Records = {"OBJECT  = 'open ended"};
         WriteFits(path, f);
       },
       "", "Unterminated FITS string."},
      {"BITPIX missing", WithCard("BITPIX", "COMMENT   no BITPIX"), kUnsupported, "Missing mandatory FITS image keywords."},
      {"BITPIX 12", WithCard("BITPIX", "BITPIX  =                   12"), kUnsupported, "Unsupported FITS BITPIX."},
      {"NAXIS 1", WithCard("NAXIS", "NAXIS   =                    1"),
       "The FITS file does not contain a 2D image (NAXIS < 2).", "Color API supports only NAXIS=2 or NAXIS=3."},
      {"NAXIS 3 without NAXIS3", WithCard("NAXIS", "NAXIS   =                    3"), "", "Invalid NAXIS3."},
      {"NAXIS1 0", WithCard("NAXIS1", "NAXIS1  =                    0"), kUnsupported, "Invalid FITS dimensions."},
      {"NAXIS2 negative", WithCard("NAXIS2", "NAXIS2  =                   -5"), kUnsupported,
       "Invalid FITS dimensions."},
      {"absurd axes", WithCard("NAXIS1", "NAXIS1  =           2000000000"),
       "The FITS image is too large for this application.", "The FITS color image is too large for this application."},
      {"axes beyond the file", WithCard("NAXIS1", "NAXIS1  =              1000000"), kEnd, kEnd},
      {"cube too large for colour",
       [](const std::string& path) {
         // The file itself is tiny. The patched header claims 20,000,000 x 10 pixels in three
         // planes: too much for the colour reader, while the mono reader gets past its size check
         // and then finds the data missing.
         WriteFits(path, Ramp(8, 20, 16, 3, 0));
         ReplaceCard(path, "NAXIS1", "NAXIS1  =             20000000");
         ReplaceCard(path, "NAXIS2", "NAXIS2  =                   10");
       },
       kEnd, "The FITS color image is too large for this application."},
      {"row too long (sparse file)",
       [](const std::string& path) {
         WriteFits(path, Ramp(-64, 4, 1));
         ReplaceCard(path, "NAXIS1", "NAXIS1  =             40000000");
         // Extends the file to the full 320,000,000 bytes that the single row of doubles claims.
         // Without this the readers would report the end of the data and never reach the row
         // length limit. The added part reads as zeros and need not take up disk space where the
         // file system supports holes.
         std::filesystem::resize_file(path, 2880 + 8ull * 40000000);
       },
       "The FITS image row is too long for this application.", "The FITS image row is too long for this application."},
      {"bad Bayer pattern",
       [](const std::string& path) {
         // RGBG uses valid letters but has no two-green 2 x 2 arrangement with one red and one
         // blue in the supported set. The mono reader does not demosaic and still reads the file.
         TFitsFixture f = Ramp(16, 20, 16);
         f.Strings = {{"BAYERPAT", "RGBG"}};
         WriteFits(path, f);
       },
       "", "Missing or unsupported Bayer pattern."},
      {"Bayer one row",
       [](const std::string& path) {
         // One row cannot supply all three colours, so demosaicing needs at least two rows and two
         // columns; a plain mono read has no such need.
         TFitsFixture f = Ramp(16, 20, 1);
         f.Strings = {{"BAYERPAT", "RGGB"}};
         WriteFits(path, f);
       },
       "", "Bayer image must be at least 2x2 pixels."},
      {"data cut short", CutTo(2880 + 2 * 20 * 16 - 1), kEnd, kEnd},
      {"header padding cut", CutTo(1000), kEnd, "Truncated FITS header padding."},
      {"header cut", CutTo(400), kUnsupported, "Unexpected end of FITS header."},
      {"zero bytes", [](const std::string& path) { WriteFileBytes(path, ""); }, kUnsupported,
       "Unexpected end of FITS header."},
      {"text file", [](const std::string& path) { WriteFileBytes(path, "hello\n"); }, kUnsupported,
       "Unexpected end of FITS header."},
      {"folder", [](const std::string& path) { std::filesystem::create_directory(path); }, "Not a regular file.",
       "Not a regular file."},
      {"missing", [](const std::string&) {}, "Cannot open the file: No such file or directory.",
       "Cannot open the file: No such file or directory."},
  };
  TTempFolder folder;
  int index = 0;
  for (const TDamage& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a path of its own. The folder case leaves a directory behind, and the missing
    // case must not find a file from an earlier one.
    const std::string path = folder.File("case" + std::to_string(index++) + ".fits");
    c.Make(path);
    EXPECT_EQ(MonoError(path), c.Mono);
    // So cases such as the data cut one byte short must fail here too, although only the header is
    // asked for.
    EXPECT_EQ(ErrorOf([&] { ReadFitsHeader(path); }), c.Mono);  // the header alone fails alike
    EXPECT_EQ(ColourError(path), c.Colour);
  }
}

TEST(FitsSimple, DescriptionFormat) {
  // Text fields left empty are omitted together with their label and comma, as the second check
  // shows after RowOrder is cleared.
  TFitsHeader header{.BitPix = -32, .NAxis1 = 3008, .NAxis2 = 2000, .RowOrder = "TOP-DOWN"};
  EXPECT_EQ(FitsDescription(header), "FITS: 3008 x 2000 px, BITPIX=-32, ROWORDER=TOP-DOWN");
  header.RowOrder.clear();
  header.DateObs = "2025-03-01";
  EXPECT_EQ(FitsDescription(header), "FITS: 3008 x 2000 px, BITPIX=-32, DATE-OBS=2025-03-01");
}

TEST(FitsSimple, CardValues) {
  struct TCase {
    const char* Card;
    bool HasValue;
    const char* Lenient;
    const char* Strict;  // nullptr: throws
  };
  // A value needs "= " in columns 9 and 10 exactly: the COMMENT card has its sign one column late,
  // and "KEY     =" lacks the blank. Inside quotes a doubled quote stands for one and a slash does
  // not begin a comment. Strict reading also drops trailing blanks.
  const TCase cases[] = {
      {"NAXIS1  =                  640 / width", true, "640", "640"},
      {"OBJECT  = 'M 42    '           / name", true, "M 42    ", "M 42"},
      {"OBJECT  = 'it''s / here'", true, "it's / here", "it's / here"},
      {"OBJECT  = 'open", true, "open", nullptr},
      {"OBJECT  = ''", true, "", ""},
      {"COMMENT  = shifted by one", false, "", ""},
      {"HISTORY   written by hand", false, "", ""},
      {"KEY     =", false, "", ""},
      {"KEY     = ", true, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Card);
    std::string text;
    ASSERT_EQ(FitsCardValueText(c.Card, text), c.HasValue);
    // Without a value there is nothing to decode, so the two text columns of such rows are not
    // used.
    if (!c.HasValue) continue;
    EXPECT_EQ(FitsCardValue(text, false), c.Lenient);
    if (c.Strict) {
      EXPECT_EQ(FitsCardValue(text, true), c.Strict);
    } else {
      EXPECT_EQ(ErrorOf([&] { FitsCardValue(text, true); }), "Unterminated FITS string.");
    }
  }
  // The keyword is the first eight columns without trailing blanks. DATE-OBS fills all eight, and
  // a card shorter than that, such as END, is accepted.
  EXPECT_EQ(FitsCardKeyword("DATE-OBS= '2024'"), "DATE-OBS");
  EXPECT_EQ(FitsCardKeyword("END"), "END");
}

TEST(FitsSimple, Numbers) {
  struct TCase {
    const char* Text;
    bool Ok;
    double Value;
  };
  // Blanks around the number and a D exponent in either case are accepted. A decimal comma,
  // trailing letters, NAN and a value too large for a double are refused.
  const TCase numbers[] = {{"1.5D2", true, 150},  {" 1.5d-1 ", true, 0.15}, {"+3", true, 3},   {"-2.5E3", true, -2500},
                           {".5", true, 0.5},      {"1,5", false, 0},       {"", false, 0},    {"1e999", false, 0},
                           {"NAN", false, 0},      {"+-1", false, 0},       {"12abc", false, 0}};
  for (const TCase& c : numbers) {
    SCOPED_TRACE(c.Text);
    // A starting value that no row expects as a result, so the check below shows that a refused
    // text leaves the output unchanged.
    double v = -7;
    EXPECT_EQ(FitsNumber(c.Text, v), c.Ok);
    EXPECT_DOUBLE_EQ(v, c.Ok ? c.Value : -7);
  }
  // The limit is exact: 2147483647 is the largest 32 bit value and one more is refused rather than
  // wrapped. A double holds each of these integers exactly, so the shared TCase can be used.
  const TCase integers[] = {{"42", true, 42},       {" -7 ", true, -7},        {"+8", true, 8},
                            {"2147483647", true, 2147483647.0},               {"2147483648", false, 0},
                            {"4.0", false, 0},      {"0x10", false, 0},        {"", false, 0}};
  for (const TCase& c : integers) {
    SCOPED_TRACE(c.Text);
    std::int32_t v = -1;
    EXPECT_EQ(FitsInteger(c.Text, v), c.Ok);
    EXPECT_EQ(v, c.Ok ? std::int32_t(c.Value) : -1);
  }
  std::int64_t big = 0;
  // The lowest 64 bit value has no positive counterpart, so a parser that read the digits first
  // and then changed the sign would overflow here.
  EXPECT_TRUE(FitsInteger64("-9223372036854775808", big));
  EXPECT_EQ(big, INT64_MIN);
}
