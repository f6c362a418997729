#pragma once
// Reader for the primary image of uncompressed FITS files (no extensions,
// tables or tile compression). Two readers share the format: the mono reader
// takes the first plane of any supported image with a lenient header parser;
// the colour reader parses strictly and decides the colour layout (planar RGB
// cube, a single plane, or a Bayer mosaic, demosaiced bilinearly). Samples
// keep their physical values (raw * BSCALE + BZERO). All failures throw
// std::runtime_error with a fixed English message; no partial image is
// returned.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/RoddierCore.h"

// Keywords of a primary header. The mono reader fills every field; the colour
// reader leaves NAxis3, BayerPattern, the binning and the pixel sizes at their
// defaults (it reports axes and pattern in TFitsColorInfo).
struct TFitsHeader {
  std::int32_t BitPix = 0;  // 8, 16, 32, -32 or -64
  std::int32_t NAxis = 0;
  std::int32_t NAxis1 = 0;  // width, px
  std::int32_t NAxis2 = 0;  // height, px
  double BScale = 1;
  double BZero = 0;
  std::string ObjectName;    // OBJECT as written
  std::string DateObs;       // DATE-OBS as written
  std::string Filter;        // FILTER as written
  std::int32_t NAxis3 = 0;   // number of planes, 0 when absent
  std::string BayerPattern;  // BAYERPAT, trimmed, upper case
  std::int32_t XBinning = 0;
  std::int32_t YBinning = 0;
  double XPixelSize = 0;     // XPIXSZ as written, um
  double YPixelSize = 0;     // YPIXSZ as written, um
  std::string RowOrder;      // ROWORDER, trimmed, upper case
  double ExposureTime = 0;   // s, EXPTIME or else EXPOSURE; 0 when unknown
  bool HasBlank = false;     // a parsable BLANK was given
  std::int64_t Blank = 0;    // the raw BLANK value
  double Saturate = 0;       // SATURATE as written (physical units), 0 when absent
  double DataMax = 0;        // DATAMAX as written (physical units), 0 when absent
  bool operator==(const TFitsHeader&) const = default;
};

enum class TFitsColorLayout { Automatic, Mono, PlanarRgb, BayerMosaic };

// What the colour reader found out about the layout.
struct TFitsColorInfo {
  TFitsColorLayout Layout = TFitsColorLayout::Automatic;
  std::int32_t NAxis1 = 0, NAxis2 = 0, NAxis3 = 0;  // as read; NAxis3 0 when absent
  std::string BayerPattern;                         // trimmed, upper case
  std::string RowOrder;                             // trimmed, upper case
  std::int32_t XBayerOffset = 0, YBayerOffset = 0;  // XBAYROFF, YBAYROFF, lowest bit only
  bool operator==(const TFitsColorInfo&) const = default;
};

// Three planes of the same size.
struct TFitsRGBImage {
  TDoubleImage Red, Green, Blue;
  bool operator==(const TFitsRGBImage&) const = default;
};

// The mono reader: the first image plane (NAXIS1 wide, NAXIS2 high), rows
// flipped when ROWORDER is BOTTOM-UP; BLANK pixels of integer data become 0.
TDoubleImage ReadFitsImage(const std::string& path, TFitsHeader& header);

// The header of the mono reader with all its checks, without reading the
// data: throws exactly where ReadFitsImage would, short of a file that
// shrinks while it is read.
TFitsHeader ReadFitsHeader(const std::string& path);

// The colour reader with automatic layout: NAXIS 3 with NAXIS3 >= 3 gives the
// first three planes as red, green and blue; NAXIS 2 with a BAYERPAT gives the
// demosaiced mosaic; anything else the first plane copied into all three.
// Returns true; failures throw.
bool ReadFitsColour(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info);

// One line for the image list, e.g. "FITS: 3008 x 3008 px, BITPIX=16, ROWORDER=TOP-DOWN".
std::string FitsDescription(const TFitsHeader& header);

// Columns 1..8 of a card, trimmed.
std::string FitsCardKeyword(std::string_view card);

// True when the card carries a value ("=" in column 9 of a card longer than 9
// characters); Text is then columns 11 onward, trimmed.
bool FitsCardValueText(std::string_view card, std::string& text);

// The value of a card's value text: a quoted string (doubled quotes stand for
// one quote) or the text before a "/" comment, trimmed. Strict (the colour
// reader) removes trailing blanks inside the quotes and throws "Unterminated
// FITS string." without a closing quote; lenient keeps the quoted characters
// as they are and takes everything after an unclosed quote.
std::string FitsCardValue(std::string_view valueText, bool strict);

// A decimal 32-bit integer after trimming; false when it does not parse whole.
bool FitsInteger(std::string_view text, std::int32_t& value);
// A decimal 64-bit integer after trimming.
bool FitsInteger64(std::string_view text, std::int64_t& value);
// A finite number with "." as decimal separator; a Fortran "D" exponent counts as "E".
bool FitsNumber(std::string_view text, double& value);

struct TRonchiRawImage;

// The FITS front of the image loader: the first plane, or the colour planes
// for three or more planes, or for a single plane with one of the four Bayer
// patterns (demosaiced). FullScale is FitsFullScale of the header, else the
// largest sample (at least 0) for floating-point data without SATURATE or
// DATAMAX; Info is "FITS " and FitsDescription. False with "The image is too
// small."; reader errors are thrown.
bool LoadFitsImage(const std::string& path, TRonchiRawImage& raw, std::string& message);

// Where saturation lies in a FITS file: SATURATE when given, else DATAMAX,
// else the nominal range of the integer data type (FitsNominalFullScale);
// 0 for floating-point data without either keyword.
double FitsFullScale(const TFitsHeader& header);

// The nominal full scale of integer FITS data: 255 s + z (BITPIX 8),
// 32767 s + z (16), 2147483647 s + z (32) with s = BSCALE (1 when 0) and
// z = BZERO; 0 for floating-point data or a result not above 0.
double FitsNominalFullScale(const TFitsHeader& header);

// Appends "KEYWORD=value" for every valued card of the primary header; true
// only when the END card was found.
bool ReadFitsKeywords(const std::string& path, std::vector<std::string>& list);
