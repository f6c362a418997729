/*
 * Turns FITS files into planes of doubles, top row first, together with the header fields, a Bayer
 * mosaic being interpolated to three planes. Both readers take the same path: cards are parsed
 * into a header, the sizes are checked against limits and file length, and then memory is
 * allocated, the samples are read and scaled, and bottom-up rows are flipped. The mono reader is
 * lenient about malformed cards, while the colour reader throws on them. The image loader on top
 * lets the mono header choose between the two and then settles the full-scale value. Reader
 * failures travel as exceptions, and the callers' outputs are assigned after the last step that
 * can throw. The keyword lister stands apart, with its own file access and card parsing.
 */
#include "imageio/FitsSimple.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "imageio/VexoRasterLimits.h"
#include "imageio/RonchiRawImage.h"
#include "imageio/VexoDebayer.h"

namespace {

// FITS pads the header and the data to multiples of this size; one block holds 36 cards.
constexpr std::int64_t kBlockBytes = 2880;
constexpr std::int64_t kCardBytes = 80;
constexpr std::int64_t kMaxPixels = 500000000;
constexpr std::int64_t kMaxRowBytes = 268435456;  // 256 MiB
// A row longer than this is still read whole, one row per read.
constexpr std::int64_t kChunkBytes = 1048576;     // 1 MiB of whole rows per read

const char* const kUnsupported = "The file does not contain a supported FITS header or image data.";
const char* const kEndOfData = "Unexpected end of FITS data.";

// Throws std::runtime_error, which no function here catches, so callers of the loaders must be
// ready for it even where a loader also returns false.
[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// Strips blanks and control characters at both ends. The cast to unsigned char keeps bytes from
// 0x80 up from counting as negative and being cut too. The result points into the caller's text
// and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// A FITS file opened read-only (other readers and writers are not locked out).
// Only regular files: a pipe or device has no length to check sizes against.
class TFitsFile {
 public:
  explicit TFitsFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(StrFormat("Cannot open the file: %s.", std::strerror(errno)));
    struct stat st {};
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here before failing.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      Fail("Not a regular file.");
    }
    // Taken once at opening. The later size checks use this value, and a file that shrinks
    // afterwards shows up as a short count from ReadAt.
    size_ = std::int64_t(st.st_size);
  }
  ~TFitsFile() { ::close(fd_); }
  TFitsFile(const TFitsFile&) = delete;
  TFitsFile& operator=(const TFitsFile&) = delete;

  std::int64_t Size() const { return size_; }
  std::int64_t Remaining(std::int64_t offset) const { return std::max<std::int64_t>(0, size_ - offset); }

  // Reads up to Bytes at Offset; returns the number read (short only at the end).
  size_t ReadAt(std::int64_t offset, void* buffer, size_t bytes) const {
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    // pread may deliver less than asked, so the loop goes on until the request is filled. An
    // interrupted call is repeated; the end of the file and a read error both end the loop, and
    // the caller sees them alike as a short count.
    while (done < bytes) {
      const ssize_t n = ::pread(fd_, out + done, bytes - done, off_t(offset + std::int64_t(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    return done;
  }

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// Hands out the 80-byte cards of the header from large block reads.
class TCardReader {
 public:
  explicit TCardReader(const TFitsFile& file) : file_(file) {}

  // The next card, or false when it cannot be read whole.
  bool Next(std::string_view& card) {
    // The buffer holds 16 blocks, or 576 cards, and is refilled at position_, which is the file
    // offset of the byte at next_. A partial card at the end of the file is therefore read again,
    // found shorter than 80 bytes and refused.
    if (next_ + kCardBytes > std::int64_t(buffer_.size())) {
      buffer_.resize(size_t(kBlockBytes * 16));
      const size_t n = file_.ReadAt(position_, buffer_.data(), buffer_.size());
      buffer_.resize(n);
      next_ = 0;
      if (std::int64_t(n) < kCardBytes) return false;
    }
    // The card is a view into the buffer: a later call that refills it makes the view invalid, so
    // anything to be kept must be copied first.
    card = std::string_view(buffer_.data() + next_, size_t(kCardBytes));
    next_ += kCardBytes;
    position_ += kCardBytes;
    return true;
  }
  // Bytes of the file consumed by the cards returned so far.
  std::int64_t Position() const { return position_; }

 private:
  const TFitsFile& file_;
  std::vector<char> buffer_;
  std::int64_t next_ = 0;
  std::int64_t position_ = 0;
};

bool IsValidBitPix(int bitPix) {
  return bitPix == 8 || bitPix == 16 || bitPix == 32 || bitPix == -32 || bitPix == -64;
}

// Parses the exposure keywords: EXPTIME wins wherever it stands, EXPOSURE only
// counts while no exposure above 0 is known.
void TakeExposure(const std::string& keyword, const std::string& value, TFitsHeader& header) {
  double t = 0;
  // Unreadable, zero and negative times leave the header as it was. With EXPOSURE 30 and EXPTIME
  // 10 the result is 10 in either order: EXPTIME overwrites, and a later EXPOSURE finds a time
  // above 0.
  if (!FitsNumber(value, t) || !(t > 0)) return;
  if (keyword == "EXPTIME" || !(header.ExposureTime > 0)) header.ExposureTime = t;
}

void TakeBlank(const std::string& value, TFitsHeader& header) {
  std::int64_t blank = 0;
  // The last BLANK card decides: an unreadable one also clears a value taken from an earlier card.
  header.HasBlank = FitsInteger64(value, blank);
  header.Blank = header.HasBlank ? blank : 0;
}

// FITS stores the most significant byte first. Building the value by shifts gives the same result
// on any host byte order.
inline std::uint16_t Load16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  // The bytes are widened to unsigned before the shift, since a promoted int could overflow when a
  // byte of 128 or more moves up by 24 bits.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t Load64(const std::uint8_t* p) { return (std::uint64_t(Load32(p)) << 32) | Load32(p + 4); }

// 8-bit samples are unsigned, 16-bit and 32-bit ones signed: the bytes FF FE load as 65534 and
// become -2. For the floating-point formats memcpy carries the bit pattern over without breaking
// the aliasing rules.
template <int BitPix> inline double RawSample(const std::uint8_t* p) {
  if constexpr (BitPix == 8) {
    return double(*p);
  } else if constexpr (BitPix == 16) {
    return double(std::int16_t(Load16(p)));
  } else if constexpr (BitPix == 32) {
    return double(std::int32_t(Load32(p)));
  } else if constexpr (BitPix == -32) {
    float f;
    const std::uint32_t u = Load32(p);
    std::memcpy(&f, &u, sizeof f);
    return double(f);
  } else {
    double d;
    const std::uint64_t u = Load64(p);
    std::memcpy(&d, &u, sizeof d);
    return d;
  }
}

template <int BitPix>
void ConvertRow(const std::uint8_t* src, double* dst, int count, bool scaled, double bScale, double bZero) {
  constexpr int kBytes = (BitPix < 0 ? -BitPix : BitPix) / 8;
  // The test stands outside the loops so that unscaled data skip the arithmetic per sample.
  if (scaled) {
    for (int i = 0; i < count; ++i) dst[i] = RawSample<BitPix>(src + size_t(i) * kBytes) * bScale + bZero;
  } else {
    for (int i = 0; i < count; ++i) dst[i] = RawSample<BitPix>(src + size_t(i) * kBytes);
  }
}

// The sample format of the data of one header.
struct TSampleFormat {
  int BitPix = 0;
  double BScale = 1, BZero = 0;
  bool HasBlank = false;
  std::int64_t Blank = 0;
};

TSampleFormat FormatOf(const TFitsHeader& header) {
  return {header.BitPix, header.BScale, header.BZero, header.HasBlank, header.Blank};
}

std::int64_t SampleBytes(int bitPix) { return std::abs(bitPix) / 8; }

// Bounds the read buffer; checked before the image is allocated.
void CheckRowBytes(int bitPix, int width) {
  // A row of exactly the limit passes: 33554432 samples of 64 bits are the widest allowed, and
  // twice as many of 32 bits.
  if (SampleBytes(bitPix) * width > kMaxRowBytes) Fail("The FITS image row is too long for this application.");
}

// Reads one plane at Offset into Image (already sized), in chunks of whole rows.
void ReadPlane(const TFitsFile& file, std::int64_t offset, const TSampleFormat& format, TDoubleImage& image) {
  const int width = image.Width, height = image.Height;
  const std::int64_t rowBytes = SampleBytes(format.BitPix) * width;
  CheckRowBytes(format.BitPix, width);
  if (height == 0 || width == 0) return;
  // Whole rows per read: 4000 samples of 16 bits make 8000 bytes a row, so 131 rows fit into 1
  // MiB. For a row above 1 MiB the quotient is 0 and is raised to 1. The return for an empty image
  // above also keeps rowBytes from being a zero divisor.
  const int chunkRows = int(std::min<std::int64_t>(height, std::max<std::int64_t>(1, kChunkBytes / rowBytes)));
  std::vector<std::uint8_t> buffer(size_t(chunkRows) * size_t(rowBytes));
  const bool scaled = !(format.BScale == 1 && format.BZero == 0);
  for (int row = 0; row < height; row += chunkRows) {
    // The last chunk may hold fewer rows than the buffer has room for.
    const int rows = std::min(chunkRows, height - row);
    const size_t bytes = size_t(rows) * size_t(rowBytes);
    if (file.ReadAt(offset + std::int64_t(row) * rowBytes, buffer.data(), bytes) != bytes) Fail(kEndOfData);
    for (int i = 0; i < rows; ++i) {
      const std::uint8_t* src = buffer.data() + size_t(i) * size_t(rowBytes);
      double* dst = image.Row(row + i);
      switch (format.BitPix) {
        case 8: ConvertRow<8>(src, dst, width, scaled, format.BScale, format.BZero); break;
        case 16: ConvertRow<16>(src, dst, width, scaled, format.BScale, format.BZero); break;
        case 32: ConvertRow<32>(src, dst, width, scaled, format.BScale, format.BZero); break;
        case -32: ConvertRow<-32>(src, dst, width, scaled, format.BScale, format.BZero); break;
        case -64: ConvertRow<-64>(src, dst, width, scaled, format.BScale, format.BZero); break;
        default: Fail(kUnsupported);
      }
    }
  }
  if (format.HasBlank && format.BitPix > 0) {
    // The samples are already scaled at this point, so the blank value has to go through the same
    // formula before it is compared. With BSCALE 1, BZERO 100 and BLANK -5 the samples equal to 95
    // become 0. Floating-point data are left out because BLANK applies to integer formats.
    const double blank = format.BScale * double(format.Blank) + format.BZero;
    for (double& v : image.Data)
      if (v == blank) v = 0;
  }
}

void FlipRows(TDoubleImage& image) {
  const int h = image.Height, w = image.Width;
  // The middle row of an odd height stays where it is, and a height of 0 or 1 makes no swap.
  for (int top = 0, bottom = h - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(image.Row(top), image.Row(top) + w, image.Row(bottom));
}

// Colour codes of the Bayer sites.
enum { kR = 0, kG = 1, kB = 2 };

// Bilinear demosaic of a Bayer mosaic. Cell holds the colours of the 2 x 2
// pattern in reading order, already shifted by the Bayer offsets.
void Demosaic(const TDoubleImage& mosaic, const int cell[4], TFitsRGBImage& out) {
  const int h = mosaic.Height, w = mosaic.Width;
  TDoubleImage* planes[3] = {&out.Red, &out.Green, &out.Blue};
  for (TDoubleImage* p : planes) p->Resize(h, w);
  // The lowest bit of each coordinate picks the site within the 2 x 2 cell, so the pattern repeats
  // from pixel (0, 0) of the mosaic as stored.
  auto colourAt = [&](int x, int y) { return cell[2 * (y & 1) + (x & 1)]; };

  // Inner rows in bands of 64 on the parallel loop: each band writes its own rows.
  constexpr int kBand = 64;
  const int inner = std::max(0, h - 2);
  // The first and last rows are left to the border code. For 200 rows there are 198 inner ones in
  // 4 bands, and the last band covers rows 193 to 198. The planes are sized beforehand, so the
  // bands write to fixed memory and share nothing but read-only input.
  ParallelFor((inner + kBand - 1) / kBand, [&](int band) {
    for (int y = 1 + band * kBand, last = std::min(h - 1, 1 + (band + 1) * kBand); y < last; ++y) {
      const double* up = mosaic.Row(y - 1);
      const double* mid = mosaic.Row(y);
      const double* down = mosaic.Row(y + 1);
      double* rgb[3] = {out.Red.Row(y), out.Green.Row(y), out.Blue.Row(y)};
      for (int x = 1; x < w - 1; ++x) {
        const int c = colourAt(x, y);
        const double m = mid[x];
        if (c == kG) {
          // At a green site one of the other colours lies left and right and the other one above
          // and below, so each is the mean of two samples. Which is which depends on the row, and
          // the horizontal neighbour tells.
          const int across = colourAt(x + 1, y);  // red or blue: the other sites of this row
          const int third = across == kR ? kB : kR;
          rgb[kG][x] = m;
          rgb[across][x] = 0.5 * (mid[x - 1] + mid[x + 1]);
          rgb[third][x] = 0.5 * (up[x] + down[x]);
        } else {
          // Around a red or blue site the four direct neighbours are green and the four diagonal
          // ones have the opposite colour.
          const double direct = 0.25 * (up[x] + down[x] + mid[x - 1] + mid[x + 1]);
          const double diagonal = 0.25 * (up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1]);
          const int other = c == kR ? kB : kR;
          rgb[c == kR ? kR : kB][x] = m;
          rgb[kG][x] = direct;
          rgb[other][x] = diagonal;
        }
      }
    }
  });

  // Border pixels: the own colour from the site, the others as the mean of
  // the sites of that colour in the 3 x 3 neighbourhood inside the image.
  auto border = [&](int x, int y) {
    // Cut at the edges, the neighbourhood of a corner still holds 2 x 2 pixels, one of each site
    // of the cell. At corner (0, 0) of an RGGB mosaic green is the mean of two samples and blue is
    // the single diagonal one.
    const int c = colourAt(x, y);
    double sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
      for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
        const int k = colourAt(xx, yy);
        sum[k] += mosaic.At(yy, xx);
        ++count[k];
      }
    for (int k = 0; k < 3; ++k) {
      if (k == c) {
        planes[k]->At(y, x) = mosaic.At(y, x);
      } else {
        // Reached when the mosaic is a single pixel wide or high, so that a colour can be absent;
        // the check avoids a division by zero.
        if (count[k] == 0) Fail("Bayer image is too small.");
        planes[k]->At(y, x) = sum[k] / count[k];
      }
    }
  };
  for (int x = 0; x < w; ++x) {
    border(x, 0);
    // A single row is both top and bottom, and the test keeps it from being done twice.
    if (h > 1) border(x, h - 1);
  }
  // Starts at 1 and stops before the last row because the corners were done with the top and
  // bottom rows.
  for (int y = 1; y < h - 1; ++y) {
    border(0, y);
    if (w > 1) border(w - 1, y);
  }
}

}  // namespace

// The case is kept, so a keyword written in lower case does not match the names the readers
// compare with.
std::string FitsCardKeyword(std::string_view card) { return std::string(Trim(card.substr(0, 8))); }

bool FitsCardValueText(std::string_view card, std::string& text) {
  // A value needs "=" in column 9; cards such as COMMENT without it give false. The output text is
  // then left unchanged and may still hold the previous card's value, so callers must look at the
  // result first.
  if (card.size() <= 9 || card[8] != '=') return false;
  text = card.size() > 10 ? std::string(Trim(card.substr(10))) : std::string();
  return true;
}

std::string FitsCardValue(std::string_view v, bool strict) {
  // Quoted text is handled before the search for "/", so a slash inside the quotes stays part of
  // the value. A doubled quote stands for one: 'it''s' / note gives it's.
  if (!v.empty() && v.front() == '\'') {
    std::string s;
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '\'') {
        if (i + 1 < v.size() && v[i + 1] == '\'') {
          s += '\'';
          ++i;
          continue;
        }
        // Only trailing blanks go, leading ones are kept. Without strict the trailing blanks stay
        // as well.
        if (strict)
          while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
      }
      s += v[i];
    }
    if (strict) Fail("Unterminated FITS string.");
    // The lenient result for a missing closing quote is the raw text after the opening one, with
    // doubled quotes left doubled and any comment included.
    return std::string(v.substr(1));
  }
  const size_t slash = v.find('/');
  return slash == std::string_view::npos ? std::string(v) : std::string(Trim(v.substr(0, slash)));
}

namespace {
template <class T> bool ParseInteger(std::string_view text, T& value) {
  text = Trim(text);
  // from_chars does not accept a leading plus, so it is removed here. It stays in front of a
  // second sign, so that "+-5" is refused and not read as -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text must be a number that fits the type: "16.0" fails, and 3000000000 fails for 32
  // bits but not for 64. On failure the output keeps its old value, which the lenient header
  // reader relies on.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}
}  // namespace

bool FitsInteger(std::string_view text, std::int32_t& value) { return ParseInteger(text, value); }
bool FitsInteger64(std::string_view text, std::int64_t& value) { return ParseInteger(text, value); }

bool FitsNumber(std::string_view text, double& value) {
  std::string s = Upper(Trim(text));
  // FITS allows D as the exponent letter of double precision, which from_chars does not know:
  // 1.5D3 becomes 1.5E3 and reads as 1500.
  std::replace(s.begin(), s.end(), 'D', 'E');
  std::string_view t = s;
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars also accepts words for infinity and NaN; the isfinite test refuses them.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

namespace {

// The lenient header of the mono reader and its checks; returns the offset of
// the data.
std::int64_t ReadMonoHeader(const TFitsFile& file, TFitsHeader& header) {
  TCardReader cards(file);
  header = {};
  std::string text;
  for (;;) {
    std::string_view card;
    // A header that runs out before its END card cannot be located against the data, so it is
    // refused here.
    if (!cards.Next(card)) Fail(kUnsupported);
    const std::string key = FitsCardKeyword(card);
    if (key == "END") break;
    if (!FitsCardValueText(card, text)) continue;
    const std::string value = FitsCardValue(text, false);
    // The result of the parse is dropped on purpose of leniency: an unreadable number leaves the
    // field at its default or at the value of an earlier card. Mandatory fields are tested after
    // the loop.
    auto integer = [&](std::int32_t& field) { FitsInteger(value, field); };
    auto number = [&](double& field) { FitsNumber(value, field); };
    if (key == "BITPIX") integer(header.BitPix);
    else if (key == "NAXIS") integer(header.NAxis);
    else if (key == "NAXIS1") integer(header.NAxis1);
    else if (key == "NAXIS2") integer(header.NAxis2);
    else if (key == "NAXIS3") integer(header.NAxis3);
    else if (key == "XBINNING") integer(header.XBinning);
    else if (key == "YBINNING") integer(header.YBinning);
    else if (key == "BSCALE") number(header.BScale);
    else if (key == "BZERO") number(header.BZero);
    else if (key == "XPIXSZ") number(header.XPixelSize);
    else if (key == "SATURATE") number(header.Saturate);
    else if (key == "DATAMAX") number(header.DataMax);
    else if (key == "YPIXSZ") number(header.YPixelSize);
    else if (key == "OBJECT") header.ObjectName = value;
    else if (key == "DATE-OBS") header.DateObs = value;
    else if (key == "FILTER") header.Filter = value;
    else if (key == "BAYERPAT") header.BayerPattern = Upper(Trim(value));
    else if (key == "ROWORDER") header.RowOrder = Upper(Trim(value));
    else if (key == "BLANK") TakeBlank(value, header);
    else if (key == "EXPTIME" || key == "EXPOSURE") TakeExposure(key, value, header);
  }
  // Rounds up to the next block: 37 cards end at byte 2960 and the data start at 5760, while a
  // header of exactly 2880 bytes stays at 2880.
  const std::int64_t dataStart = (cards.Position() + kBlockBytes - 1) / kBlockBytes * kBlockBytes;

  if (!(header.NAxis1 > 0 && header.NAxis2 > 0 && IsValidBitPix(header.BitPix))) Fail(kUnsupported);
  if (header.NAxis < 2) Fail("The FITS file does not contain a 2D image (NAXIS < 2).");
  // Widened before the multiplication, since two 32-bit sizes can overflow 32 bits but not 64.
  const std::int64_t pixels = std::int64_t(header.NAxis1) * header.NAxis2;
  if (pixels > kMaxPixels) Fail("The FITS image is too large for this application.");
  // Covers the first plane only, the one the mono reader loads.
  if (file.Remaining(dataStart) < SampleBytes(header.BitPix) * pixels) Fail(kEndOfData);
  CheckRowBytes(header.BitPix, header.NAxis1);
  return dataStart;
}

}  // namespace

TFitsHeader ReadFitsHeader(const std::string& path) {
  TFitsFile file(path);
  TFitsHeader header;
  // The size checks run here too, so a file whose first plane is cut short is refused although no
  // pixels are read.
  ReadMonoHeader(file, header);
  return header;
}

TDoubleImage ReadFitsImage(const std::string& path, TFitsHeader& headerOut) {
  TFitsFile file(path);
  TFitsHeader header;
  const std::int64_t dataStart = ReadMonoHeader(file, header);
  TDoubleImage image(header.NAxis2, header.NAxis1);
  ReadPlane(file, dataStart, FormatOf(header), image);
  // Any other ROWORDER text, or none, leaves the rows in file order.
  if (header.RowOrder == "BOTTOM-UP") FlipRows(image);
  headerOut = header;
  return image;
}

bool ReadFitsColour(const std::string& path, TFitsRGBImage& imageOut, TFitsHeader& headerOut,
                    TFitsColorInfo& infoOut) {
  TFitsFile file(path);
  TCardReader cards(file);
  TFitsHeader header;
  TFitsColorInfo info;
  // The flags tell a keyword that was present from a default value, so that missing mandatory
  // cards can be reported.
  bool seenBitPix = false, seenNAxis = false, seenNAxis1 = false, seenNAxis2 = false, seenNAxis3 = false;
  std::string text;
  // The increment clears first even when the SIMPLE card is left through continue.
  for (bool first = true;; first = false) {
    std::string_view card;
    if (!cards.Next(card)) Fail("Unexpected end of FITS header.");
    const std::string key = FitsCardKeyword(card);
    const bool hasValue = FitsCardValueText(card, text);
    if (first) {
      if (key != "SIMPLE" || !hasValue || FitsCardValue(text, true) != "T")
        Fail("Only an uncompressed primary FITS image is supported.");
      continue;
    }
    if (key == "END") break;
    auto integer = [&](std::int32_t& field, bool& seen) {
      if (!hasValue || !FitsInteger(FitsCardValue(text, true), field)) Fail("Invalid FITS integer: " + key);
      seen = true;
    };
    auto number = [&](double& field) {
      if (!hasValue || !FitsNumber(FitsCardValue(text, true), field)) Fail("Invalid FITS number: " + key);
    };
    // Takes the flag for the optional Bayer offsets, where nobody needs to know whether they were
    // given.
    bool seenOther = false;
    // The numeric keywords stand before the test for a missing value, so such a card without a
    // value throws, whereas a text keyword without one is skipped. NAXIS3 goes into the colour
    // info here and not into the header.
    if (key == "BITPIX") integer(header.BitPix, seenBitPix);
    else if (key == "NAXIS") integer(header.NAxis, seenNAxis);
    else if (key == "NAXIS1") integer(header.NAxis1, seenNAxis1);
    else if (key == "NAXIS2") integer(header.NAxis2, seenNAxis2);
    else if (key == "NAXIS3") integer(info.NAxis3, seenNAxis3);
    else if (key == "XBAYROFF") integer(info.XBayerOffset, seenOther);
    else if (key == "YBAYROFF") integer(info.YBayerOffset, seenOther);
    else if (key == "BSCALE") number(header.BScale);
    else if (key == "BZERO") number(header.BZero);
    else if (!hasValue) continue;
    else if (key == "OBJECT") header.ObjectName = FitsCardValue(text, true);
    else if (key == "DATE-OBS") header.DateObs = FitsCardValue(text, true);
    else if (key == "FILTER") header.Filter = FitsCardValue(text, true);
    else if (key == "BAYERPAT") info.BayerPattern = Upper(Trim(FitsCardValue(text, true)));
    else if (key == "ROWORDER") header.RowOrder = Upper(Trim(FitsCardValue(text, true)));
    else if (key == "BLANK") TakeBlank(FitsCardValue(text, true), header);
    else if (key == "EXPTIME" || key == "EXPOSURE") TakeExposure(key, FitsCardValue(text, true), header);
  }
  if (!(seenBitPix && seenNAxis && seenNAxis1 && seenNAxis2)) Fail("Missing mandatory FITS image keywords.");
  if (header.NAxis != 2 && header.NAxis != 3) Fail("Color API supports only NAXIS=2 or NAXIS=3.");
  if (header.NAxis == 3 && (!seenNAxis3 || info.NAxis3 < 1)) Fail("Invalid NAXIS3.");
  if (header.NAxis1 < 1 || header.NAxis2 < 1) Fail("Invalid FITS dimensions.");
  if (!IsValidBitPix(header.BitPix)) Fail("Unsupported FITS BITPIX.");
  const std::int64_t position = cards.Position();
  // The outer remainder turns a full block of padding into 0 when the header already ends on a
  // block boundary. Position 2960 needs 2800 bytes.
  const std::int64_t padding = (kBlockBytes - position % kBlockBytes) % kBlockBytes;
  if (file.Remaining(position) < padding) Fail("Truncated FITS header padding.");
  const std::int64_t dataStart = position + padding;
  // Only the parity of an offset matters for a 2 x 2 pattern, so the info returned holds 0 or 1;
  // an offset of -1 becomes 1.
  info.XBayerOffset &= 1;
  info.YBayerOffset &= 1;
  info.NAxis1 = header.NAxis1;
  info.NAxis2 = header.NAxis2;
  info.RowOrder = header.RowOrder;

  // NAXIS decides first: a cube is colour from three planes up, of which the first three are read,
  // and with one or two planes its first is read as mono. A Bayer pattern counts for NAXIS=2
  // alone.
  if (header.NAxis == 3)
    info.Layout = info.NAxis3 >= 3 ? TFitsColorLayout::PlanarRgb : TFitsColorLayout::Mono;
  else
    info.Layout = info.BayerPattern.empty() ? TFitsColorLayout::Mono : TFitsColorLayout::BayerMosaic;

  int cell[4] = {kR, kG, kG, kB};
  if (info.Layout == TFitsColorLayout::BayerMosaic) {
    const std::string& p = info.BayerPattern;
    if (p != "RGGB" && p != "BGGR" && p != "GRBG" && p != "GBRG") Fail("Missing or unsupported Bayer pattern.");
    if (header.NAxis1 < 2 || header.NAxis2 < 2) Fail("Bayer image must be at least 2x2 pixels.");
    // Pixel (x, y) has the letter at 2 ((YOff + y) mod 2) + ((XOff + x) mod 2):
    // fold the offsets into the cell once.
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        // RGGB with an X offset of 1 reads the letters 1, 0, 3, 2 and so becomes GRBG.
        const char letter = p[size_t(2 * ((info.YBayerOffset + y) & 1) + ((info.XBayerOffset + x) & 1))];
        cell[2 * y + x] = letter == 'R' ? kR : letter == 'G' ? kG : kB;
      }
  }

  const int planes = info.Layout == TFitsColorLayout::PlanarRgb ? 3 : 1;
  const std::int64_t pixels = std::int64_t(header.NAxis1) * header.NAxis2;
  // The pixel limit is shared by the planes read: three planes allow 166666666 pixels each.
  if (pixels > kMaxPixels / planes) Fail("The FITS color image is too large for this application.");
  const std::int64_t planeBytes = SampleBytes(header.BitPix) * pixels;
  if (file.Remaining(dataStart) < planeBytes * planes) Fail(kEndOfData);
  CheckRowBytes(header.BitPix, header.NAxis1);

  const TSampleFormat format = FormatOf(header);
  TFitsRGBImage image;
  switch (info.Layout) {
    case TFitsColorLayout::PlanarRgb: {
      TDoubleImage* targets[3] = {&image.Red, &image.Green, &image.Blue};
      for (int k = 0; k < 3; ++k) {
        targets[k]->Resize(header.NAxis2, header.NAxis1);
        ReadPlane(file, dataStart + k * planeBytes, format, *targets[k]);
      }
      break;
    }
    case TFitsColorLayout::BayerMosaic: {
      TDoubleImage mosaic(header.NAxis2, header.NAxis1);
      ReadPlane(file, dataStart, format, mosaic);
      Demosaic(mosaic, cell, image);
      break;
    }
    default:
      image.Red.Resize(header.NAxis2, header.NAxis1);
      ReadPlane(file, dataStart, format, image.Red);
      // Mono data are copied to all three planes, so callers get planes of equal size for every
      // layout.
      image.Green = image.Red;
      image.Blue = image.Red;
      break;
  }
  // Flipping has to follow the demosaic: the cell is laid out for rows in file order, and with an
  // even height a flipped mosaic would start on the other row of the pattern.
  if (header.RowOrder == "BOTTOM-UP") {
    FlipRows(image.Red);
    FlipRows(image.Green);
    FlipRows(image.Blue);
  }
  imageOut = std::move(image);
  headerOut = header;
  infoOut = info;
  return true;
}

std::string FitsDescription(const TFitsHeader& header) {
  std::string s = StrFormat("FITS: %d x %d px, BITPIX=%d", header.NAxis1, header.NAxis2, header.BitPix);
  if (!header.ObjectName.empty()) s += ", OBJECT=" + header.ObjectName;
  if (!header.Filter.empty()) s += ", FILTER=" + header.Filter;
  if (!header.DateObs.empty()) s += ", DATE-OBS=" + header.DateObs;
  if (header.RowOrder == "BOTTOM-UP")
    s += ", ROWORDER=BOTTOM-UP (rows flipped)";
  else if (!header.RowOrder.empty())
    s += ", ROWORDER=" + header.RowOrder;
  return s;
}

// The record fronts of the image loader.
namespace {

// Start is the lower bound of the result, which lets calls be nested to get the maximum over
// several planes. An empty plane returns it unchanged, and NaN samples are passed over because the
// comparison is false.
double LargestSample(const TDoubleImage& image, double start) {
  double m = start;
  for (const double v : image.Data)
    if (v > m) m = v;
  return m;
}

// The reading step of the FITS front: the first plane with its header, and
// the colour planes instead when colour(header) is true; Info is "FITS " and
// the FITS description, FullScale is left at 0. False with "The image is too
// small."; FITS reader errors are thrown.
bool ReadFitsFrame(const std::string& path, bool (*colour)(const TFitsHeader&), TRonchiRawImage& raw,
                   TFitsHeader& header, std::string& message) {
  // The mono reader's header decides; its plane is only read for a mono
  // image (a colour file would otherwise be converted twice).
  header = ReadFitsHeader(path);
  TRonchiRawImage out;
  if (colour(header)) {
    TFitsRGBImage rgb;
    // Kept apart from the caller's header because the strict reader does not take SATURATE and
    // DATAMAX, which FitsFullScale needs from the mono reader's header.
    TFitsHeader colourHeader;
    TFitsColorInfo info;
    ReadFitsColour(path, rgb, colourHeader, info);
    out.Red = std::move(rgb.Red);
    out.Green = std::move(rgb.Green);
    out.Blue = std::move(rgb.Blue);
    out.IsColour = true;
  } else {
    out.Red = ReadFitsImage(path, header);
  }
  // Red stands for all planes, which have the same size. On this return raw is untouched, but the
  // header is already filled.
  if (std::string problem = ImageSizeProblem(Width(out.Red), Height(out.Red)); !problem.empty()) {
    message = problem;
    return false;
  }
  out.Info = "FITS " + FitsDescription(header);
  raw = std::move(out);
  message.clear();
  return true;
}

// The value part of a FITS card (columns 11 to 80): a quoted string with
// doubled quotes standing for one, or the text before a "/" comment.
std::string CardValue(const std::string& card) {
  const std::string field = card.size() > 10 ? TrimControl(card.substr(10)) : std::string();
  if (!field.empty() && field[0] == '\'') {
    std::string value;
    for (size_t i = 1; i < field.size(); ++i) {
      // Unlike FitsCardValue, a string without a closing quote is accepted here with its doubled
      // quotes folded.
      if (field[i] == '\'') {
        if (i + 1 < field.size() && field[i + 1] == '\'') {
          value += '\'';
          ++i;
          continue;
        }
        break;
      }
      value += field[i];
    }
    return TrimControl(value);
  }
  return TrimControl(field.substr(0, field.find('/')));
}

}  // namespace

bool LoadFitsImage(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  TFitsHeader header;
  TRonchiRawImage out;
  // Three or more planes mean colour whatever the pattern says. Exactly two planes are read as
  // mono, even with a Bayer pattern.
  const auto colour = [](const TFitsHeader& h) {
    return h.NAxis3 >= 3 || (h.NAxis3 <= 1 && IsBayerPattern(h.BayerPattern));
  };
  if (!ReadFitsFrame(path, colour, out, header, message)) return false;
  out.FullScale = FitsFullScale(header);
  // Reached for floating-point data without a usable SATURATE or DATAMAX, among others. The
  // brightest sample of the planes then serves as full scale, and it stays 0 when no sample lies
  // above 0.
  if (!(out.FullScale > 0))
    out.FullScale = LargestSample(out.Blue, LargestSample(out.Green, LargestSample(out.Red, 0)));
  raw = std::move(out);
  return true;
}

double FitsFullScale(const TFitsHeader& header) {
  // A stated saturation level goes before the stated maximum, and the range of the sample format
  // is the last resort. Zero and negative entries count as not given.
  if (header.Saturate > 0) return header.Saturate;
  if (header.DataMax > 0) return header.DataMax;
  return FitsNominalFullScale(header);
}

double FitsNominalFullScale(const TFitsHeader& header) {
  // A BSCALE of 0 would collapse the range to BZERO, so it counts as 1.
  const double s = header.BScale == 0 ? 1 : header.BScale, z = header.BZero;
  double value = 0;
  switch (header.BitPix) {
    case 8: value = 255 * s + z; break;
    // The largest stored value goes through the scaling: BZERO 32768 with BSCALE 1 gives 65535,
    // the range of unsigned 16-bit data. Floating-point formats have no such limit and give 0.
    case 16: value = 32767 * s + z; break;
    case 32: value = 2147483647.0 * s + z; break;
    default: value = 0;
  }
  return value > 0 ? value : 0;
}

bool ReadFitsKeywords(const std::string& path, std::vector<std::string>& list) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  char block[2880];
  // Works in whole blocks, so a short block at the end of the file is not searched. True is
  // returned only once END is found; on false the list may already hold entries from earlier
  // blocks.
  while (file.read(block, sizeof block) && file.gcount() == std::streamsize(sizeof block)) {
    for (int c = 0; c < 36; ++c) {
      const std::string card(block + 80 * c, 80);
      const std::string keyword = TrimControl(card.substr(0, 8));
      if (keyword == "END") return true;
      // Asks for "=" and a blank in columns 9 and 10, stricter than FitsCardValueText, which
      // ignores column 10.
      if (keyword.empty() || card.compare(8, 2, "= ") != 0) continue;
      // Entries are appended without clearing the list, and a repeated keyword gives repeated
      // entries. A card with GAIN and the field 100 / unit adds GAIN=100.
      list.push_back(keyword + "=" + CardValue(card));
    }
  }
  return false;
}
