/*
 * Judges a raster picture from its header, before any pixel is decoded. ReadDeclared opens the
 * file and hands it to the parser for the given format, which returns the declared size and a
 * lower bound for the file length; a zero in either stands for "not known" and switches the check
 * that needs it off. RasterFileProblem holds these numbers against the pixel budget and then the
 * real file length, while RasterLoadCostBytes turns the size into a memory estimate.
 * AcceptLoadedImage works at the other end, on the decoded picture. Nothing is cached: the
 * environment variable and the header are read again at each call.
 */
#include "imageio/VexoRasterLimits.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <QImageReader>
#include <QString>

#include "core/RoddierCore.h"
#include "imageio/RonchiRawImage.h"

namespace {

// What a raster header declares: its size and the least number of bytes a
// file needs to hold it (0: no hard bound).
struct TDeclared {
  std::int64_t Width = 0, Height = 0;
  std::uint64_t MinimumBytes = 0;
};

// Reads Size bytes at Offset; false when the file is shorter.
bool ReadAt(std::ifstream& file, std::uint64_t offset, unsigned char* out, size_t size) {
  // A seek does nothing on a stream that has already failed, so the state left by an earlier short
  // read is cleared first.
  file.clear();
  file.seekg(std::streamoff(offset));
  return file && file.read(reinterpret_cast<char*>(out), std::streamsize(size)) &&
         file.gcount() == std::streamsize(size);
}

// Each byte is widened to 32 unsigned bits before it is shifted, so a high byte of 0x80 or more
// cannot reach a sign bit. The bytes 34 12 give 0x1234 here and 0x3412 in Be16.
std::uint32_t Le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t Le32(const unsigned char* p) { return Le16(p) | Le16(p + 2) << 16; }
std::uint32_t Be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]); }
std::uint32_t Be32(const unsigned char* p) { return Be16(p) << 16 | Be16(p + 2); }

// Bytes of Height rows of Width samples of Bits bits each, rows padded to
// whole bytes.
std::uint64_t PackedBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
  // Ten samples of 1 bit take (10 + 7) / 8 = 2 bytes per row.
  return height * ((width * bits + 7) / 8);
}

// The 34 bytes are the 14-byte file header and the info header up to the end of its compression
// field. The info header's own size, at offset 14, decides which layout the fields after it
// follow.
TDeclared BmpMinimum(std::ifstream& file) {
  unsigned char h[34];
  if (!ReadAt(file, 0, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return {};
  const std::uint32_t infoSize = Le32(h + 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bits = 0, compression = 0;
  if (infoSize == 12) {  // OS/2 core header: 16-bit sizes, never compressed
    width = Le16(h + 18);
    height = Le16(h + 20);
    bits = Le16(h + 24);
  } else if (infoSize >= 16) {
    width = std::int32_t(Le32(h + 18));
    // A negative height marks rows stored from top to bottom. The value is held in 64 bits, so
    // negating -2147483648 below cannot overflow.
    height = std::int32_t(Le32(h + 22));
    bits = Le16(h + 28);
    // A 16-byte info header ends at offset 30, just before this field; the bytes there belong to
    // something else, so the file counts as uncompressed.
    compression = infoSize >= 20 ? Le32(h + 30) : 0;
  } else {
    return {};
  }
  // BI_RGB, BI_BITFIELDS and BI_ALPHABITFIELDS store every pixel; the RLE
  // and embedded JPEG/PNG kinds have no such bound.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || bits == 0) return {};
  // The size is still returned without a byte bound, so the pixel budget applies to compressed
  // files too.
  if (compression != 0 && compression != 3 && compression != 6) return {width, height, 0};
  // Rows are padded to four bytes; the last row's padding may be missing.
  const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
  // For 10 x 10 pixels of 24 bits with a 40-byte info header the stride is 32 and the last row 30
  // bytes: 14 + 40 + 32 * 9 + 30 = 372.
  return {width, height, 14 + infoSize + stride * std::uint64_t(height - 1) + (std::uint64_t(width) * bits + 7) / 8};
}

TDeclared PngMinimum(std::ifstream& file) {
  unsigned char h[29];
  if (!ReadAt(file, 0, h, sizeof h) || std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0)
    return {};
  const std::uint64_t width = Be32(h + 16), height = Be32(h + 20), depth = h[24];
  int channels = 0;
  // The colour type gives the samples per pixel: grey or palette index 1, red-green-blue 3, grey
  // with alpha 2, colour with alpha 4.
  switch (h[25]) {
    case 0:
    case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return {};
  }
  if (width == 0 || height == 0 || depth == 0) return {};
  // Each row carries one filter byte; deflate expands at most 1032 times.
  const std::uint64_t raw = PackedBytes(width, height, depth * std::uint64_t(channels)) + height;
  // The signature takes 8 bytes and the whole IHDR chunk 25. A 1000 x 1000 picture with three
  // 8-bit channels has 3001000 raw bytes, so at least 33 + 2907 = 2940 in the file.
  return {std::int64_t(width), std::int64_t(height), 8 + 25 + raw / 1032};
}

TDeclared TiffMinimum(std::ifstream& file) {
  unsigned char h[8];
  if (!ReadAt(file, 0, h, sizeof h)) return {};
  const bool little = h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0;
  const bool big = h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42;
  if (!little && !big) return {};
  // The byte order mark holds for every later number in the file, so all fields go through these
  // two readers.
  const auto u16 = [&](const unsigned char* p) { return little ? Le16(p) : Be16(p); };
  const auto u32 = [&](const unsigned char* p) { return little ? Le32(p) : Be32(p); };
  const std::uint64_t ifd = u32(h + 4);
  unsigned char countBytes[2];
  if (!ReadAt(file, ifd, countBytes, 2)) return {};
  const std::uint32_t count = u16(countBytes);
  // These are the values TIFF prescribes for absent tags. Width and height have no default and
  // stay 0, which rejects the directory after the loop.
  std::uint64_t width = 0, height = 0, bits = 1, samples = 1, compression = 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char e[12];
    if (!ReadAt(file, ifd + 2 + 12 * std::uint64_t(i), e, sizeof e)) return {};
    const std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
    // SHORT and LONG values of one element sit in the entry itself.
    const std::uint64_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    switch (tag) {
      case 256: width = value; break;
      case 257: height = value; break;
      case 258:
        // The entry has four bytes for values, enough for two SHORTs but not for three. With 8, 8,
        // 8 for a colour picture the entry holds an offset instead; the first size read there
        // stands for every sample.
        if (n == 1 || (n == 2 && type == 3)) {
          bits = value;
        } else if (type == 3) {  // one size per sample, stored elsewhere
          unsigned char b[2];
          if (!ReadAt(file, u32(e + 8), b, 2)) return {};
          bits = u16(b);
        }
        break;
      case 259: compression = value; break;
      case 277: samples = value; break;
      default: break;
    }
  }
  if (width == 0 || height == 0 || bits == 0 || samples == 0) return {};
  // The ratio is the largest expansion of the compression, so dividing by it keeps the result a
  // lower bound. Both deflate codes share one ratio, and the LZW division gives 3640.
  std::uint64_t ratio = 0;
  switch (compression) {
    case 1: ratio = 1; break;
    case 8:
    case 32946: ratio = 1032; break;
    case 5: ratio = 4096 * 8 / 9; break;
    case 32773: ratio = 64; break;
    default: return {std::int64_t(width), std::int64_t(height), 0};
  }
  return {std::int64_t(width), std::int64_t(height), 8 + PackedBytes(width, height, bits * samples) / ratio};
}

// Huffman-coded JPEG (baseline, extended, progressive) spends at least one
// bit on every 8 x 8 block of its first component (the DC code); arithmetic,
// lossless and hierarchical files have no such bound.
TDeclared JpegMinimum(std::ifstream& file) {
  unsigned char h[2];
  if (!ReadAt(file, 0, h, 2) || h[0] != 0xFF || h[1] != 0xD8) return {};
  std::uint64_t offset = 2;
  // The cap ends the walk on a file that is one long run of markers or fill bytes; the size then
  // counts as unknown.
  for (int segments = 0; segments < 256; ++segments) {
    unsigned char m[4];
    if (!ReadAt(file, offset, m, 4) || m[0] != 0xFF) return {};
    const unsigned marker = m[1];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0xFF) {
      // After a fill byte the next byte may itself be the 0xFF that starts a marker, so only one
      // byte is skipped.
      offset += marker == 0xFF ? 1 : 2;  // fill bytes and markers without a length
      continue;
    }
    const std::uint32_t length = Be16(m + 2);
    // C4, C8 and CC lie within the range of the frame headers but are none: they carry no picture
    // size.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      unsigned char f[5];
      if (!ReadAt(file, offset + 4, f, 5)) return {};
      const std::int64_t height = Be16(f + 1), width = Be16(f + 3);
      if (width == 0 || height == 0) return {};
      if (marker > 0xC2) return {width, height, 0};
      const std::uint64_t blocks = std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
      // One bit per block is an eighth of a byte: 1000 x 1000 pixels make 125 * 125 = 15625
      // blocks, hence 1953 bytes after the frame header.
      return {width, height, offset + 2 + length + blocks / 8};
    }
    // Scan data or the end of the picture before a frame header leaves the size unknown. A length
    // counts its own two bytes, so less than 2 is damage.
    if (marker == 0xDA || marker == 0xD9 || length < 2) return {};
    offset += 2 + length;
  }
  return {};
}

}  // namespace

namespace {

// The variable's value as a budget: a positive finite number (blanks around
// it allowed), else nothing.
std::optional<double> ParseMegapixels(const char* text) {
  std::string value = text != nullptr ? text : "";
  const size_t begin = value.find_first_not_of(" \t"), end = value.find_last_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  value = value.substr(begin, end - begin + 1);
  char* stop = nullptr;
  // strtod sets errno on a range error but does not reset it, so an old value would reject a good
  // number.
  errno = 0;
  const double parsed = std::strtod(value.c_str(), &stop);
  if (errno != 0 || stop == value.c_str() || *stop != '\0' || !std::isfinite(parsed) || !(parsed > 0))
    return std::nullopt;
  return parsed;
}

}  // namespace

double MaxImageMegapixels() {
  return ParseMegapixels(std::getenv(kMaxMegapixelsVariable)).value_or(kDefaultMaxMegapixels);
}

std::string MaxMegapixelsVariableWarning() {
  const char* text = std::getenv(kMaxMegapixelsVariable);
  if (text == nullptr || ParseMegapixels(text)) return "";
  return StrFormat("warning: %s=\"%s\" is not a positive number of megapixels - the default of %g megapixels is used.",
                   kMaxMegapixelsVariable, text, kDefaultMaxMegapixels);
}

std::string PixelBudgetProblem(std::int64_t width, std::int64_t height) {
  // Computed in double, as the product of two large sizes could overflow 64 bits. 12000 x 9000
  // gives 108 megapixels and about 3672 MB, above the default of 100; a picture exactly at the
  // limit passes.
  const double megapixels = double(width) * double(height) / 1e6;
  const double limit = MaxImageMegapixels();
  if (megapixels <= limit) return {};
  return StrFormat(
      "The image is too large: %lld x %lld pixels (%.1f megapixels, about %.0f MB to load and measure); the limit "
      "is %g megapixels (environment variable %s).",
      (long long)width, (long long)height, megapixels, megapixels * kMeasureBytesPerPixel, limit,
      kMaxMegapixelsVariable);
}

namespace {

// The format must not be null, since strcmp reads it; a caller that may have none has to test
// first, as RasterLoadCostBytes does.
TDeclared ReadDeclared(const std::string& path, const char* format) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  if (std::strcmp(format, "bmp") == 0) return BmpMinimum(file);
  if (std::strcmp(format, "png") == 0) return PngMinimum(file);
  if (std::strcmp(format, "tiff") == 0) return TiffMinimum(file);
  if (std::strcmp(format, "jpeg") == 0) return JpegMinimum(file);
  return {};
}

}  // namespace

std::uint64_t RasterMinimumFileBytes(const std::string& path, const char* format) {
  return ReadDeclared(path, format).MinimumBytes;
}

std::string RasterFileProblem(const std::string& path, const char* format, int codecWidth, int codecHeight) {
  TDeclared declared = ReadDeclared(path, format);
  // In this case MinimumBytes is 0 as well, so only the budget is checked against the codec's
  // size, not the file length.
  if (declared.Width <= 0 || declared.Height <= 0) {  // the codec's reading of the header
    declared.Width = codecWidth;
    declared.Height = codecHeight;
  }
  if (declared.Width > 0 && declared.Height > 0)
    if (std::string problem = PixelBudgetProblem(declared.Width, declared.Height); !problem.empty()) return problem;
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  // A length that cannot be read is no problem here; it just leaves the check out.
  if (declared.MinimumBytes == 0 || error || length >= declared.MinimumBytes) return {};
  return StrFormat("The file is too short for the image it declares: %lld x %lld pixels need at least %llu bytes, "
                   "the file has %llu bytes.",
                   (long long)declared.Width, (long long)declared.Height, (unsigned long long)declared.MinimumBytes,
                   (unsigned long long)length);
}

std::uint64_t RasterLoadCostBytes(const std::string& path, const char* format) {
  double pixels = 0;
  if (format != nullptr) {
    const TDeclared declared = ReadDeclared(path, format);
    pixels = double(declared.Width) * double(declared.Height);
    if (!(pixels > 0)) {
      // Fetches only the size, without decoding the picture.
      const QSize size = QImageReader(QString::fromStdString(path)).size();
      pixels = size.isValid() ? double(size.width()) * double(size.height()) : 0.0;
    }
  }
  if (!(pixels > 0)) {
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    // A 20000000-byte file without a known size counts as 20 million pixels, or 680000000 bytes.
    // If the length cannot be read either, the cost is 0.
    pixels = error ? 0.0 : double(length);
  }
  return std::uint64_t(pixels * kMeasureBytesPerPixel);
}

std::string ImageSizeProblem(int width, int height) {
  return width < kMinimumImageSize || height < kMinimumImageSize ? "The image is too small." : "";
}

bool AcceptLoadedImage(TRonchiRawImage& result, TRonchiRawImage& image, std::string& message) {
  // Only the red plane is measured, as it is the one that mono pictures have too. The test comes
  // before the move, so a refusal leaves both pictures as they were.
  if (std::string problem = ImageSizeProblem(Width(result.Red), Height(result.Red)); !problem.empty()) {
    message = problem;
    return false;
  }
  image = std::move(result);
  message.clear();
  return true;
}
