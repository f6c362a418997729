#include "imageio/RonchiPreprocess.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <QImage>
#include <QImageReader>
#include <QRgba64>
#include <QString>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "imageio/FitsSimple.h"
#include "imageio/RasterLimits.h"
#include "imageio/VexoImageLoad.h"

namespace {

// Bigger than Qt's default (256 MB) so that 16-bit colour images of some tens
// of megapixels decode; QT_IMAGEIO_MAXALLOC, when set, still wins.
constexpr int kRasterAllocationLimitMb = 1024;

// The file name without its folder.
std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The extension with its dot, lower case: everything from the last "." of the
// file name (".fits" for a file named ".fits"); empty without a dot.
std::string LowerExtension(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  return Lower(dot == std::string::npos ? std::string() : name.substr(dot));
}

// Ascending order that is a strict weak ordering even with NaN (NaN last), so
// that sorting a damaged image cannot break the sort.
bool SampleLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

double LargestSample(const TDoubleImage& image, double start) {
  double m = start;
  for (const double v : image.Data)
    if (v > m) m = v;
  return m;
}

// Readers of the 16-bit channels of one pixel of a decoded image, per native
// layout, so that the common layouts need no converted copy. 8-bit channels
// count as v * 257, as Qt's conversion to 16 bits per channel gives them.
struct TGrey8 {
  using TPixel = uchar;
  static constexpr bool kGrey = true;
  static unsigned R(TPixel p) { return p * 257u; }
  static unsigned G(TPixel p) { return p * 257u; }
  static unsigned B(TPixel p) { return p * 257u; }
};
struct TGrey16 {
  using TPixel = quint16;
  static constexpr bool kGrey = true;
  static unsigned R(TPixel p) { return p; }
  static unsigned G(TPixel p) { return p; }
  static unsigned B(TPixel p) { return p; }
};
struct TRgb32 {
  using TPixel = QRgb;
  static constexpr bool kGrey = false;
  static unsigned R(TPixel p) { return unsigned(qRed(p)) * 257u; }
  static unsigned G(TPixel p) { return unsigned(qGreen(p)) * 257u; }
  static unsigned B(TPixel p) { return unsigned(qBlue(p)) * 257u; }
};
struct TRgba64 {
  using TPixel = QRgba64;
  static constexpr bool kGrey = false;
  static unsigned R(TPixel p) { return p.red(); }
  static unsigned G(TPixel p) { return p.green(); }
  static unsigned B(TPixel p) { return p.blue(); }
};

// Rows of a decoded image in its native layout, read through TAccess.
template <class TAccess>
struct TImageRows {
  static constexpr bool kGrey = TAccess::kGrey;
  using TPixel = typename TAccess::TPixel;
  struct TRow {
    const TPixel* Px;
    unsigned R(int x) const { return TAccess::R(Px[x]); }
    unsigned G(int x) const { return TAccess::G(Px[x]); }
    unsigned B(int x) const { return TAccess::B(Px[x]); }
  };
  const QImage& Image;
  TRow Row(int y) const { return {reinterpret_cast<const TPixel*>(Image.constScanLine(y))}; }
};

// Rows of three 16-bit planes, row-major.
struct TPlaneRows {
  static constexpr bool kGrey = false;
  struct TRow {
    const std::uint16_t *Red, *Green, *Blue;
    unsigned R(int x) const { return Red[x]; }
    unsigned G(int x) const { return Green[x]; }
    unsigned B(int x) const { return Blue[x]; }
  };
  int Width;
  const std::uint16_t *Red, *Green, *Blue;
  TRow Row(int y) const {
    const size_t o = size_t(y) * size_t(Width);
    return {Red + o, Green + o, Blue + o};
  }
};

// Fills the planes, IsColour and FullScale of Out from the w x h pixels of
// Source. KeepsDepth (PNG, TIFF): 16-bit when any channel is not a multiple
// of 257, else the multiples divided out; otherwise (JPEG, BMP) the high byte.
template <class TSource>
void DecodePixels(const TSource& source, int w, int h, bool keepsDepth, TRonchiRawImage& out) {
  bool sixteen = false, colour = false;
  const bool scan = keepsDepth || !TSource::kGrey;
  for (int y = 0; scan && y < h && !(colour && (sixteen || !keepsDepth)); ++y) {
    const auto px = source.Row(y);
    bool rowColour = false, rowSixteen = false;
    for (int x = 0; x < w; ++x) {
      const unsigned r = px.R(x), g = px.G(x), b = px.B(x);
      if constexpr (!TSource::kGrey) rowColour |= g != r || g != b;
      rowSixteen |= r % 257 != 0 || g % 257 != 0 || b % 257 != 0;
    }
    colour = colour || rowColour;
    sixteen = sixteen || (keepsDepth && rowSixteen);
  }

  out.IsColour = colour;
  out.Red.Resize(h, w);
  if (colour) {
    out.Green.Resize(h, w);
    out.Blue.Resize(h, w);
  }
  auto fill = [&](auto value) {
    for (int y = 0; y < h; ++y) {
      const auto px = source.Row(y);
      double* r = out.Red.Row(y);
      if (colour) {
        double* g = out.Green.Row(y);
        double* b = out.Blue.Row(y);
        for (int x = 0; x < w; ++x) {
          r[x] = value(px.R(x));
          g[x] = value(px.G(x));
          b[x] = value(px.B(x));
        }
      } else {
        for (int x = 0; x < w; ++x) r[x] = value(px.R(x));
      }
    }
  };
  if (!keepsDepth)
    fill([](unsigned v) { return double(v >> 8); });
  else if (sixteen)
    fill([](unsigned v) { return double(v); });
  else
    fill([](unsigned v) { return double(v / 257); });  // exact: v is a multiple of 257
  out.FullScale = sixteen ? 65535 : 255;
}

template <class TAccess>
void DecodeImage(const QImage& image, bool keepsDepth, TRonchiRawImage& out) {
  DecodePixels(TImageRows<TAccess>{image}, image.width(), image.height(), keepsDepth, out);
}

template <class TAccess>
void CopyRow(const QImage& image, int y, std::uint16_t* red, std::uint16_t* green, std::uint16_t* blue) {
  const auto px = TImageRows<TAccess>{image}.Row(y);
  for (int x = 0, w = image.width(); x < w; ++x) {
    red[x] = std::uint16_t(px.R(x));
    green[x] = std::uint16_t(px.G(x));
    blue[x] = std::uint16_t(px.B(x));
  }
}

// Rows of a decoded image in any layout, each converted to 16-bit channels
// on demand (RasterRow16) into one row buffer, so that no converted copy of
// the whole image is made.
class TConvertedRows {
 public:
  static constexpr bool kGrey = false;
  explicit TConvertedRows(const QImage& image) : image_(image), rows_(3 * size_t(image.width())) {}
  TPlaneRows::TRow Row(int y) const {
    const size_t w = size_t(image_.width());
    std::uint16_t* red = rows_.data();
    RasterRow16(image_, y, red, red + w, red + 2 * w);
    return {red, red + w, red + 2 * w};
  }

 private:
  const QImage& image_;
  mutable std::vector<std::uint16_t> rows_;
};

// "PNG 640x480, mono, 8 bit": the extension without its dot, at most four
// characters, in upper case.
std::string RasterInfo(const std::string& path, const TRonchiRawImage& raw) {
  std::string tag = LowerExtension(path).substr(1, 4);
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return StrFormat("%s %dx%d, %s, %d bit", tag.c_str(), Width(raw.Red), Height(raw.Red),
                   raw.IsColour ? "colour" : "mono", raw.FullScale == 65535 ? 16 : 8);
}

// True when the JPEG file ends with its end-of-image marker (FF D9), padding
// zero bytes after it allowed.
bool JpegHasEnd(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return true;  // not ours to judge: the codec reported what it read
  const std::streamoff size = file.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 4096);
  std::string bytes(size_t(tail), '\0');
  file.seekg(size - tail);
  file.read(bytes.data(), tail);
  size_t end = bytes.find_last_not_of('\0');
  return end != std::string::npos && end >= 1 && (unsigned char)bytes[end] == 0xD9 &&
         (unsigned char)bytes[end - 1] == 0xFF;
}

// Rows at the bottom of a decoded JPEG that hold only the decoder's fill
// (mid grey, 128 in every channel): where a file that ends early has no data.
int JpegFillRows(const QImage& image) {
  int rows = 0;
  for (int y = image.height() - 1; y >= 0; --y, ++rows) {
    bool fill = true;
    for (int x = 0; x < image.width() && fill; ++x) {
      const QRgb c = image.pixel(x, y);
      fill = qRed(c) == 128 && qGreen(c) == 128 && qBlue(c) == 128;
    }
    if (!fill) break;
  }
  return rows;
}

}  // namespace

bool ReadRasterFile(const std::string& path, QImage& image, bool& keepsDepth, std::string& message) {
  const std::string ext = LowerExtension(path);
  const char* format = nullptr;
  keepsDepth = false;  // PNG and TIFF may hold 16-bit samples; JPEG and BMP count as 8-bit
  if (ext == ".png") {
    format = "png";
    keepsDepth = true;
  } else if (ext == ".tif" || ext == ".tiff") {
    format = "tiff";
    keepsDepth = true;
  } else if (ext == ".jpg" || ext == ".jpeg") {
    format = "jpeg";
  } else if (ext == ".bmp") {
    format = "bmp";
  } else {
    message = "Unsupported image format " + ext + ".";
    return false;
  }

  image = QImage();
  {
    QImageReader reader(QString::fromStdString(path), format);
    reader.setAutoDetectImageFormat(false);  // the extension decides the codec
    reader.setAutoTransform(false);
    if (qEnvironmentVariableIsEmpty("QT_IMAGEIO_MAXALLOC")) reader.setAllocationLimit(kRasterAllocationLimitMb);
    // Refused before decoding: Qt's readers return a full-size picture for
    // missing pixel data, so a short file could otherwise claim gigabytes.
    const QSize declared = reader.size();
    if (const std::string problem = RasterFileProblem(path, format, declared.width(), declared.height());
        !problem.empty())
      throw std::runtime_error(problem);
    if (!reader.read(&image)) {
      // Qt says only "Unable to read image data" when the picture's buffer could not be had.
      if (declared.isValid() && QImage(declared, QImage::Format_RGBA64).isNull()) throw std::bad_alloc();
      throw std::runtime_error(reader.errorString().toStdString());
    }
  }
  // A JPEG cut short decodes to its full size with the missing rows grey;
  // measured, the grey part would pass for the picture.
  if (std::strcmp(format, "jpeg") == 0 && !JpegHasEnd(path)) {
    if (const int rows = JpegFillRows(image); rows > 0) {
      const int percent = std::max(1, int(std::lround(100.0 * rows / std::max(image.height(), 1))));
      image = QImage();
      throw std::runtime_error(StrFormat("the file ends early: the lower %d %% of the picture is missing.", percent));
    }
  }
  if (image.width() < 16 || image.height() < 16) {
    image = QImage();
    message = "The image is too small.";
    return false;
  }
  message.clear();
  return true;
}

void RasterRow16(const QImage& image, int y, std::uint16_t* red, std::uint16_t* green, std::uint16_t* blue) {
  switch (image.format()) {
    case QImage::Format_Grayscale8: CopyRow<TGrey8>(image, y, red, green, blue); break;
    case QImage::Format_Grayscale16: CopyRow<TGrey16>(image, y, red, green, blue); break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: CopyRow<TRgb32>(image, y, red, green, blue); break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: CopyRow<TRgba64>(image, y, red, green, blue); break;
    case QImage::Format_Indexed8: {
      // An index outside the palette gives opaque black, as Qt's conversion.
      const QList<QRgb> table = image.colorTable();
      const uchar* line = image.constScanLine(y);
      for (int x = 0, w = image.width(); x < w; ++x) {
        const QRgb c = line[x] < table.size() ? table[line[x]] : qRgb(0, 0, 0);
        red[x] = std::uint16_t(qRed(c) * 257);
        green[x] = std::uint16_t(qGreen(c) * 257);
        blue[x] = std::uint16_t(qBlue(c) * 257);
      }
      break;
    }
    default: {
      // Other layouts one row at a time through Qt's conversion, so that no
      // 64-bit copy of the whole image is made.
      const QImage row = image.copy(0, y, image.width(), 1).convertToFormat(QImage::Format_RGBA64);
      if (row.isNull()) throw std::runtime_error("Not enough memory to convert the image.");
      CopyRow<TRgba64>(row, 0, red, green, blue);
    }
  }
}

void RasterPlanesToRaw(const std::string& path, int width, int height, const std::uint16_t* red,
                       const std::uint16_t* green, const std::uint16_t* blue, bool keepsDepth, TRonchiRawImage& raw) {
  TRonchiRawImage out;
  DecodePixels(TPlaneRows{width, red, green, blue}, width, height, keepsDepth, out);
  out.Info = RasterInfo(path, out);
  raw = std::move(out);
}

bool LoadRasterImage(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  QImage image;
  bool keepsDepth = false;
  if (!ReadRasterFile(path, image, keepsDepth, message)) return false;
  TRonchiRawImage out;
  switch (image.format()) {
    case QImage::Format_Grayscale8: DecodeImage<TGrey8>(image, keepsDepth, out); break;
    case QImage::Format_Grayscale16: DecodeImage<TGrey16>(image, keepsDepth, out); break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: DecodeImage<TRgb32>(image, keepsDepth, out); break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: DecodeImage<TRgba64>(image, keepsDepth, out); break;
    default:
      // Every other layout (palette, packed, premultiplied) one row at a
      // time through Qt's conversion; 8-bit channels expand by 257.
      DecodePixels(TConvertedRows(image), image.width(), image.height(), keepsDepth, out);
      break;
  }
  out.Info = RasterInfo(path, out);
  raw = std::move(out);
  message.clear();
  return true;
}

bool ReadFitsFrame(const std::string& path, bool (*colour)(const TFitsHeader&), TRonchiRawImage& raw,
                   TFitsHeader& header, std::string& message) {
  // The mono reader's header decides; its plane is only read for a mono
  // image (a colour file would otherwise be converted twice).
  header = ReadFitsHeader(path);
  TRonchiRawImage out;
  if (colour(header)) {
    TFitsRGBImage rgb;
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
  if (Width(out.Red) < 16 || Height(out.Red) < 16) {
    message = "The image is too small.";
    return false;
  }
  out.Info = "FITS " + FitsDescription(header);
  raw = std::move(out);
  message.clear();
  return true;
}

bool LoadRonchiFits(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  TFitsHeader header;
  TRonchiRawImage out;
  const auto colour = [](const TFitsHeader& h) { return h.NAxis3 > 2 || !h.BayerPattern.empty(); };
  if (!ReadFitsFrame(path, colour, out, header, message)) return false;
  out.FullScale = FitsFullScale(header);
  if (!(out.FullScale > 0))
    out.FullScale = LargestSample(out.Blue, LargestSample(out.Green, LargestSample(out.Red, 0)));
  raw = std::move(out);
  return true;
}

double FitsFullScale(const TFitsHeader& header) {
  if (header.Saturate > 0) return header.Saturate;
  if (header.DataMax > 0) return header.DataMax;
  return FitsNominalFullScale(header);
}

bool GuardedImageLoad(const std::string& path, std::string& message, const std::function<bool()>& load) {
  message.clear();
  // Only regular files count: a folder, pipe or device is not an image file.
  if (const std::string problem = RegularFileProblem(path); !problem.empty()) {
    message = problem;
    return false;
  }
  try {
    return load();
  } catch (const std::bad_alloc&) {
    message = "Cannot read " + FileName(path) + ": Not enough memory to load the image.";
    return false;
  } catch (const std::exception& e) {
    message = "Cannot read " + FileName(path) + ": " + e.what();
    return false;
  }
}

bool LoadRonchiImage(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  raw = {};
  const bool ok = GuardedImageLoad(path, message, [&] {
    return IsFitsFileName(path) ? LoadRonchiFits(path, raw, message) : LoadRasterImage(path, raw, message);
  });
  if (!ok) raw = {};
  return ok;
}

std::string ChannelName(int channel) {
  switch (channel) {
    case kChannelAuto: return "auto";
    case kChannelLuminance: return "luminance";
    case kChannelRed: return "red";
    case kChannelGreen: return "green";
    case kChannelBlue: return "blue";
    default: return "?";
  }
}

bool IsFitsFileName(const std::string& path) {
  const std::string ext = LowerExtension(path);
  return ext == ".fit" || ext == ".fits" || ext == ".fts";
}

int PercentileStep(int width, int height) {
  // Computed in single precision; nearbyintf rounds halves to even.
  const float step = std::nearbyintf(std::sqrt(float(width) * float(height) / 200000.0f));
  return std::max(1, int(step));
}

double SubsampledPercentile(const TDoubleImage& image, double p, bool finiteOnly) {
  const int h = Height(image), w = Width(image);
  if (h == 0 || w == 0) return 0;
  const int s = PercentileStep(w, h);
  const int rows = (h + s - 1) / s, perRow = (w + s - 1) / s;
  std::vector<double> samples;
  if (!finiteOnly) {
    // Every sample row gives perRow samples: the rows fill their places on
    // all threads, in the order of the serial loop below.
    samples.resize(size_t(rows) * size_t(perRow));
    constexpr int kRowsPerPiece = 16;
    ParallelFor((rows + kRowsPerPiece - 1) / kRowsPerPiece, [&](int piece) {
      for (int i = piece * kRowsPerPiece; i < std::min(rows, (piece + 1) * kRowsPerPiece); ++i) {
        const double* row = image.Row(i * s);
        double* out = samples.data() + size_t(i) * size_t(perRow);
        for (int j = 0; j < perRow; ++j) out[j] = row[j * s];
      }
    });
    return SamplePercentile(samples, p);
  }
  samples.reserve(size_t(rows) * size_t(perRow));
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w; c += s)
      if (std::isfinite(row[c])) samples.push_back(row[c]);
  }
  return SamplePercentile(samples, p);
}

namespace {

// Buffers of SelectNthKept, kept per thread so that the many small
// selections of one pass allocate nothing.
struct TSelectScratch {
  std::vector<unsigned> Counts;
  std::vector<double> Part[2], Sample, Middle;
};
thread_local TSelectScratch tSelectScratch;

// Releases, when it goes out of scope, the scratch buffers that a very
// large selection grew, so that a thread does not keep them.
struct TScratchTrim {
  TSelectScratch& Scratch;
  ~TScratchTrim() {
    constexpr size_t kKeep = size_t(1) << 20;  // values
    for (std::vector<double>* v : {&Scratch.Part[0], &Scratch.Part[1], &Scratch.Middle})
      if (v->capacity() > kKeep) std::vector<double>().swap(*v);
  }
};

// Below this many values a copy goes to nth_element directly.
constexpr long kSelectCopyLimit = 48;
// From this many values on the search starts between two values of a sample.
constexpr long kSelectSampleFrom = 1024;

// The passes of the selections over many values come in two forms, for
// AVX2 and for the baseline instruction set, chosen once at run time
// (UseAvx2Passes). Both make the same comparisons and the same arithmetic
// (no fused multiply-add) on every value and copy the same values in the
// same order, so they give the same results.
bool UseAvx2() { return UseAvx2Passes(); }

// Room a copying pass needs beyond the values it copies: the AVX2 form
// stores four values at a time wherever the next copied value goes.
constexpr size_t kCopySlack = 4;

// The buckets of BucketSelect: value v falls into
// min(Last, int((v - Low) * Scale)).
struct TBuckets {
  double Low, Scale;
  int Last;
  int Of(double v) const { return std::min(Last, int((v - Low) * Scale)); }
};

// Counts the first n values into counts[0..Last], one per bucket.
void CountBucketsBaseline(const double* data, long n, const TBuckets& cut, unsigned* counts) {
  for (long i = 0; i < n; ++i) ++counts[cut.Of(data[i])];
}

// Copies the values of the given bucket, in their order, to out; returns
// how many.
long CopyBucketBaseline(const double* data, long n, const TBuckets& cut, int bucket, double* out) {
  long m = 0;
  for (long i = 0; i < n; ++i) {
    const double v = data[i];
    out[m] = v;
    m += cut.Of(v) == bucket;
  }
  return m;
}

// Lowest and highest of values[first..last-1] (not empty) and whether a NaN
// is among them.
struct TValueRange {
  double Low = 0, High = 0;
  bool NaN = false;
};

#if defined(__x86_64__)
// Folds the lowest and highest values of four lanes, and the lanes that saw
// a NaN, into range.
__attribute__((target("avx2"))) void MergeRangeLanes(__m256d low, __m256d high, __m256d nan, TValueRange& range) {
  alignas(32) double lows[4], highs[4];
  _mm256_store_pd(lows, low);
  _mm256_store_pd(highs, high);
  range.NaN |= _mm256_movemask_pd(nan) != 0;
  for (int lane = 0; lane < 4; ++lane) {
    range.NaN |= lows[lane] != lows[lane];
    range.Low = lows[lane] < range.Low ? lows[lane] : range.Low;
    range.High = highs[lane] > range.High ? highs[lane] : range.High;
  }
}
#endif

// Counts the values below a into below and copies those in a..b (a NaN
// always is: neither comparison holds) to out in their order; returns how
// many were copied. Out has room for n values. KRange: the same pass also
// finds the range of the values (n > 0), as ValueRange does.
template <bool kRange>
long CopyWindowBaseline(const double* values, long n, double a, double b, double* out, long& below,
                        TValueRange& range) {
  long m = 0;
  below = 0;
  if (kRange && n > 0) range = {values[0], values[0], false};
  for (long i = 0; i < n; ++i) {
    const double x = values[i];
    if constexpr (kRange) {
      range.NaN |= x != x;
      range.Low = x < range.Low ? x : range.Low;
      range.High = x > range.High ? x : range.High;
    }
    below += x < a;
    out[m] = x;
    m += !(x < a) & !(x > b);
  }
  return m;
}

#if defined(__x86_64__)
// For each mask of four double lanes, the 32-bit lane indices that move the
// lanes set in the mask to the front in their order, and their number.
struct TCompressTable {
  alignas(32) int Index[16][8];
  int Count[16];
};
constexpr TCompressTable MakeCompressTable() {
  TCompressTable t{};
  for (int mask = 0; mask < 16; ++mask) {
    int k = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (mask >> lane & 1) {
        t.Index[mask][2 * k] = 2 * lane;
        t.Index[mask][2 * k + 1] = 2 * lane + 1;
        ++k;
      }
    t.Count[mask] = k;
  }
  return t;
}
constexpr TCompressTable kCompress = MakeCompressTable();

// Stores the lanes of x set in mask at out, in their order (four values are
// written); returns how many lanes were set.
__attribute__((target("avx2"))) inline int StoreCompressed(double* out, __m256d x, int mask) {
  const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.Index[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(x), index));
  return kCompress.Count[mask];
}

// The buckets of four values: (v - Low) * Scale truncated to 32 bits as the
// scalar conversion does, at most Last.
__attribute__((target("avx2"))) inline __m128i BucketsOf(__m256d x, __m256d low, __m256d scale, __m128i last) {
  return _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(x, low), scale)), last);
}

__attribute__((target("avx2"))) void CountBucketsAvx2(const double* data, long n, const TBuckets& cut,
                                                      unsigned* counts) {
  const __m256d low = _mm256_set1_pd(cut.Low), scale = _mm256_set1_pd(cut.Scale);
  const __m128i last = _mm_set1_epi32(cut.Last);
  long i = 0;
  alignas(16) int index[4];
  for (; i + 4 <= n; i += 4) {
    _mm_store_si128(reinterpret_cast<__m128i*>(index), BucketsOf(_mm256_loadu_pd(data + i), low, scale, last));
    ++counts[index[0]];
    ++counts[index[1]];
    ++counts[index[2]];
    ++counts[index[3]];
  }
  CountBucketsBaseline(data + i, n - i, cut, counts);
}

__attribute__((target("avx2"))) long CopyBucketAvx2(const double* data, long n, const TBuckets& cut, int bucket,
                                                    double* out) {
  const __m256d low = _mm256_set1_pd(cut.Low), scale = _mm256_set1_pd(cut.Scale);
  const __m128i last = _mm_set1_epi32(cut.Last), wanted = _mm_set1_epi32(bucket);
  long i = 0, m = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(data + i);
    const __m128i same = _mm_cmpeq_epi32(BucketsOf(x, low, scale, last), wanted);
    m += StoreCompressed(out + m, x, _mm_movemask_ps(_mm_castsi128_ps(same)));
  }
  return m + CopyBucketBaseline(data + i, n - i, cut, bucket, out + m);
}

// The range as ValueRangeAvx2 finds it.
template <bool kRange>
__attribute__((target("avx2"))) long CopyWindowAvx2(const double* values, long n, double a, double b, double* out,
                                                    long& below, TValueRange& range) {
  if (kRange && n < 8) return CopyWindowBaseline<kRange>(values, n, a, b, out, below, range);
  const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b);
  __m256i belowLanes = _mm256_setzero_si256();
  __m256d low = _mm256_setzero_pd(), high = low, nan = low;
  if constexpr (kRange) low = high = _mm256_loadu_pd(values);
  long i = 0, m = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(values + i);
    if constexpr (kRange) {
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
      low = _mm256_min_pd(x, low);  // the second operand where x is NaN
      high = _mm256_max_pd(x, high);
    }
    // Ordered comparisons: false for a NaN, as x < a and x > b are.
    const __m256d under = _mm256_cmp_pd(x, va, _CMP_LT_OQ), over = _mm256_cmp_pd(x, vb, _CMP_GT_OQ);
    belowLanes = _mm256_sub_epi64(belowLanes, _mm256_castpd_si256(under));  // a true lane is -1
    m += StoreCompressed(out + m, x, 15 & ~_mm256_movemask_pd(_mm256_or_pd(under, over)));
  }
  alignas(32) long lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), belowLanes);
  long rest = 0;
  TValueRange tail;
  m += CopyWindowBaseline<kRange>(values + i, n - i, a, b, out + m, rest, tail);
  below = lanes[0] + lanes[1] + lanes[2] + lanes[3] + rest;
  if constexpr (kRange) {
    range = i < n ? tail : TValueRange{values[0], values[0], false};
    MergeRangeLanes(low, high, nan, range);
  }
  return m;
}
#endif

void CountBuckets(const double* data, long n, const TBuckets& cut, unsigned* counts) {
#if defined(__x86_64__)
  if (UseAvx2()) return CountBucketsAvx2(data, n, cut, counts);
#endif
  CountBucketsBaseline(data, n, cut, counts);
}

long CopyBucket(const double* data, long n, const TBuckets& cut, int bucket, double* out) {
#if defined(__x86_64__)
  if (UseAvx2()) return CopyBucketAvx2(data, n, cut, bucket, out);
#endif
  return CopyBucketBaseline(data, n, cut, bucket, out);
}

long CopyWindow(const double* values, long n, double a, double b, double* out, long& below) {
  TValueRange unused;
#if defined(__x86_64__)
  if (UseAvx2()) return CopyWindowAvx2<false>(values, n, a, b, out, below, unused);
#endif
  return CopyWindowBaseline<false>(values, n, a, b, out, below, unused);
}

// CopyWindow that also finds the range of the values (n > 0) in the same
// pass, as ValueRange does.
long CopyWindowAndRange(const double* values, long n, double a, double b, double* out, long& below,
                        TValueRange& range) {
#if defined(__x86_64__)
  if (UseAvx2()) return CopyWindowAvx2<true>(values, n, a, b, out, below, range);
#endif
  return CopyWindowBaseline<true>(values, n, a, b, out, below, range);
}

// The k-th smallest of data[0..n), all of them numbers in [low, high] with
// low < high and a finite range: the range is cut into buckets by
// (v - low) * scale, a non-decreasing function of v, the bucket where the
// running count passes k is copied out, and the search goes on in it.
double BucketSelect(const double* data, long n, long k, double low, double high, TSelectScratch& scratch) {
  for (int turn = 0;; turn ^= 1) {
    if (!(high > low)) return low;
    std::vector<double>& part = scratch.Part[turn];
    int buckets = 16;
    while (buckets < (1 << 14) && 4L * buckets < n) buckets *= 2;
    const double scale = buckets / (high - low);
    if (n <= kSelectCopyLimit || !std::isfinite(high - low) || !std::isfinite(scale)) {
      // The values in data may be a bucket of an earlier turn, in the other
      // part; the values of the caller are copied.
      std::vector<double>& other = scratch.Part[turn ^ 1];
      if (data != other.data()) other.assign(data, data + n);
      std::nth_element(other.begin(), other.begin() + k, other.begin() + n);
      return other[size_t(k)];
    }
    const TBuckets cut{low, scale, buckets - 1};
    std::vector<unsigned>& counts = scratch.Counts;
    counts.assign(size_t(buckets), 0u);
    CountBuckets(data, n, cut, counts.data());
    int bucket = 0;
    long below = 0;
    while (below + long(counts[size_t(bucket)]) <= k) below += counts[size_t(bucket++)];
    const long inside = long(counts[size_t(bucket)]);
    if (part.size() < size_t(inside) + kCopySlack) part.resize(size_t(inside) + kCopySlack);
    double* out = part.data();
    CopyBucket(data, n, cut, bucket, out);
    double lowIn = out[0], highIn = out[0];
    for (long i = 1; i < inside; ++i) {
      lowIn = out[i] < lowIn ? out[i] : lowIn;
      highIn = out[i] > highIn ? out[i] : highIn;
    }
    data = out;
    n = inside;
    k -= below;
    low = lowIn;
    high = highIn;
  }
}

// Two values a <= b of an evenly spaced sample of the first n values that
// enclose the k-th smallest with a margin of three standard deviations of
// its rank in the sample (-inf and +inf where the margin passes the ends),
// so that nearly always the k-th value lies in a..b.
void SamplePivots(const double* values, long n, long k, int samples, std::vector<double>& sample, double& a,
                  double& b) {
  sample.resize(size_t(samples));
  const long stride = n / samples;
  for (int i = 0; i < samples; ++i) sample[size_t(i)] = values[long(i) * stride + stride / 2];
  const double q = (double(k) + 0.5) / double(n);
  const double margin = 3 * std::sqrt(samples * q * (1 - q)) + 2;
  const int lowRank = int(std::floor(q * samples - margin)), highRank = int(std::ceil(q * samples + margin));
  a = -std::numeric_limits<double>::infinity();
  b = std::numeric_limits<double>::infinity();
  if (lowRank > 0) {
    std::nth_element(sample.begin(), sample.begin() + lowRank, sample.end());
    a = sample[size_t(lowRank)];
  }
  if (highRank < samples - 1) {
    std::nth_element(sample.begin() + std::max(lowRank, 0), sample.begin() + highRank, sample.end());
    b = sample[size_t(highRank)];
  }
}

TValueRange ValueRangeBaseline(const double* values, long first, long last) {
  TValueRange r{values[first], values[first], false};
  for (long i = first; i < last; ++i) {
    const double v = values[i];
    r.NaN |= v != v;
    r.Low = v < r.Low ? v : r.Low;
    r.High = v > r.High ? v : r.High;
  }
  return r;
}

#if defined(__x86_64__)
// The same lowest and highest numbers; where they are zeros, their signs
// may differ from the baseline's, which the callers do not look at (they
// take differences of the two, and go to nth_element when both are zero).
// With a NaN among the values only the flag counts.
__attribute__((target("avx2"))) TValueRange ValueRangeAvx2(const double* values, long first, long last) {
  if (last - first < 8) return ValueRangeBaseline(values, first, last);
  __m256d low = _mm256_loadu_pd(values + first), high = low, nan = _mm256_cmp_pd(low, low, _CMP_UNORD_Q);
  long i = first + 4;
  for (; i + 4 <= last; i += 4) {
    const __m256d x = _mm256_loadu_pd(values + i);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    low = _mm256_min_pd(x, low);  // the second operand where x is NaN
    high = _mm256_max_pd(x, high);
  }
  TValueRange r = ValueRangeBaseline(values, i - 1, last);
  MergeRangeLanes(low, high, nan, r);
  return r;
}
#endif

TValueRange ValueRange(const double* values, long first, long last) {
#if defined(__x86_64__)
  if (UseAvx2()) return ValueRangeAvx2(values, first, last);
#endif
  return ValueRangeBaseline(values, first, last);
}

}  // namespace

double SelectNth(std::vector<double>& values, long n, long k) {
  assert(0 <= k && k < n && size_t(n) <= values.size());
  const auto plain = [&] {
    std::nth_element(values.begin(), values.begin() + k, values.begin() + n);
    return values[size_t(k)];
  };
  if (n < kSelectDirectLimit) return plain();
  constexpr long kBlock = 1L << 16;
  const int blocks = int((n + kBlock - 1) / kBlock);
  const double* data = values.data();
  auto blockRange = [&](int b, long& first, long& last) {
    first = long(b) * kBlock;
    last = std::min(n, first + kBlock);
  };
  // Range of the values, and whether there is a NaN.
  std::vector<double> blockLow(static_cast<size_t>(blocks)), blockHigh(static_cast<size_t>(blocks));
  std::vector<char> blockNan(static_cast<size_t>(blocks), 0);
  {
    // First the values between two values of a sample, with the range in
    // the same pass; nth_element is called in the same cases as below (a
    // NaN, no range, a zero k-th value), so the values are left as below.
    std::vector<double> sample;
    double a = 0, b = 0;
    SamplePivots(data, n, k, 1024, sample, a, b);
    std::vector<long> blockBelow(static_cast<size_t>(blocks), 0);
    std::vector<std::vector<double>> parts(static_cast<size_t>(blocks));
    ParallelFor(blocks, [&](int block) {
      long first, last;
      blockRange(block, first, last);
      thread_local std::vector<double> between;
      between.resize(size_t(kBlock));
      double* out = between.data();
      long below = 0;
      TValueRange range;
      const long m = CopyWindowAndRange(data + first, last - first, a, b, out, below, range);
      blockLow[size_t(block)] = range.Low;
      blockHigh[size_t(block)] = range.High;
      blockNan[size_t(block)] = range.NaN;
      blockBelow[size_t(block)] = below;
      parts[size_t(block)].assign(out, out + m);
    });
    double low = blockLow[0], high = blockHigh[0];
    long below = 0, inside = 0;
    for (int block = 0; block < blocks; ++block) {
      if (blockNan[size_t(block)]) return plain();
      low = std::min(low, blockLow[size_t(block)]);
      high = std::max(high, blockHigh[size_t(block)]);
      below += blockBelow[size_t(block)];
      inside += long(parts[size_t(block)].size());
    }
    if (!(high > low) || !std::isfinite(high - low)) return plain();
    if (below <= k && k < below + inside) {
      // The window is joined on all threads. A large one (the sample's
      // margin keeps about a tenth of the values) is searched on all
      // threads in turn: the k-th value is the same whichever way it is
      // found. A window that keeps most values (many equal ones) is
      // searched here, so that each turn shrinks the search.
      std::vector<size_t> offset(parts.size() + 1, 0);
      for (size_t p = 0; p < parts.size(); ++p) offset[p + 1] = offset[p] + parts[p].size();
      std::vector<double> middle(static_cast<size_t>(inside));
      ParallelFor(blocks, [&](int block) {
        const auto& part = parts[size_t(block)];
        std::copy(part.begin(), part.end(), middle.begin() + long(offset[size_t(block)]));
      });
      double v = 0;
      if (inside >= kSelectDirectLimit * 4 && inside <= n / 2) {
        v = SelectNth(middle, inside, k - below);
      } else {
        const auto [lowIn, highIn] = std::minmax_element(middle.begin(), middle.end());
        const TScratchTrim trim{tSelectScratch};
        v = BucketSelect(middle.data(), inside, k - below, *lowIn, *highIn, tSelectScratch);
      }
      return v == 0 ? plain() : v;
    }
  }
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    const TValueRange range = ValueRange(data, first, last);
    blockLow[size_t(b)] = range.Low;
    blockHigh[size_t(b)] = range.High;
    blockNan[size_t(b)] = range.NaN;
  });
  double low = blockLow[0], high = blockHigh[0];
  for (int b = 0; b < blocks; ++b) {
    if (blockNan[size_t(b)]) return plain();
    low = std::min(low, blockLow[size_t(b)]);
    high = std::max(high, blockHigh[size_t(b)]);
  }
  if (!(high > low) || !std::isfinite(high - low)) return plain();
  // Buckets by (v - low) * scale: a non-decreasing function of v, so the
  // k-th value lies in the bucket where the running count passes k.
  constexpr int kBuckets = 4096;
  const double scale = kBuckets / (high - low);
  auto bucketOf = [&](double v) { return std::min(kBuckets - 1, int((v - low) * scale)); };
  std::vector<long> counts(size_t(blocks) * kBuckets, 0);
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    long* c = counts.data() + size_t(b) * kBuckets;
    for (long i = first; i < last; ++i) ++c[bucketOf(data[i])];
  });
  std::vector<long> total(kBuckets, 0);
  for (int b = 0; b < blocks; ++b)
    for (int j = 0; j < kBuckets; ++j) total[size_t(j)] += counts[size_t(b) * kBuckets + size_t(j)];
  int bucket = 0;
  long below = 0;
  while (below + total[size_t(bucket)] <= k) below += total[size_t(bucket++)];
  // A bucket of one value (flat image parts give many equal values) needs
  // no further selection.
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    double lowIn = std::numeric_limits<double>::infinity(), highIn = -lowIn;
    for (long i = first; i < last; ++i)
      if (bucketOf(data[i]) == bucket) {
        lowIn = std::min(lowIn, data[i]);
        highIn = std::max(highIn, data[i]);
      }
    blockLow[size_t(b)] = lowIn;
    blockHigh[size_t(b)] = highIn;
  });
  const double lowIn = *std::min_element(blockLow.begin(), blockLow.end());
  const double highIn = *std::max_element(blockHigh.begin(), blockHigh.end());
  if (lowIn == highIn) return lowIn == 0 ? plain() : lowIn;
  std::vector<std::vector<double>> parts(static_cast<size_t>(blocks));
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    for (long i = first; i < last; ++i)
      if (bucketOf(data[i]) == bucket) parts[size_t(b)].push_back(data[i]);
  });
  std::vector<double> middle;
  middle.reserve(size_t(total[size_t(bucket)]));
  for (const auto& part : parts) middle.insert(middle.end(), part.begin(), part.end());
  std::nth_element(middle.begin(), middle.begin() + (k - below), middle.end());
  const double v = middle[size_t(k - below)];
  // Zeros of both signs compare equal: which one nth_element leaves there
  // depends on the order, so that case is left to it.
  return v == 0 ? plain() : v;
}

double SamplePercentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const long n = long(samples.size());
  const long index = std::clamp(long(std::nearbyint(double(n - 1) * p / 100.0)), 0L, n - 1);
  // Without a NaN, SampleLess makes the comparisons of operator<, so that
  // nth_element leaves the same value with either, which SelectNth gives.
  if (!ValueRange(samples.data(), 0, n).NaN) return SelectNth(samples, n, index);
  std::nth_element(samples.begin(), samples.begin() + index, samples.end(), SampleLess);
  return samples[size_t(index)];
}

namespace {

// What the search between two values found.
enum class TWindow { Missed, Found, NaN };

// The k-th smallest of the first n values when it lies in a..b: one pass
// counts the values below a and copies those in a..b, and only these are
// searched further. NaN when a NaN is among the copied values (a NaN always
// is), Missed when the k-th value lies outside a..b.
TWindow WindowSelect(const double* values, long n, long k, double a, double b, TSelectScratch& scratch,
                     double& v) {
  std::vector<double>& middle = scratch.Middle;
  if (middle.size() < size_t(n) + 1) middle.resize(size_t(n) + 1);
  double* out = middle.data();
  long below = 0;
  const long m = CopyWindow(values, n, a, b, out, below);
  if (!(below <= k && k < below + m)) return TWindow::Missed;
  const TValueRange range = ValueRange(out, 0, m);
  if (range.NaN) return TWindow::NaN;
  v = BucketSelect(out, m, k - below, range.Low, range.High, scratch);
  return TWindow::Found;
}

}  // namespace

double SelectNthKept(const double* values, long n, long k, bool* orderDependent) {
  const double none = std::nan("");
  return SelectNthKeptNear(values, n, k, none, none, orderDependent);
}

double SelectNthKeptNear(const double* values, long n, long k, double low, double high, bool* orderDependent) {
  assert(0 <= k && k < n);
  if (orderDependent) *orderDependent = false;
  TSelectScratch& scratch = tSelectScratch;
  const TScratchTrim trim{scratch};
  const auto orderedCopy = [&] {
    if (orderDependent) *orderDependent = true;
    std::vector<double>& copy = scratch.Part[0];
    copy.assign(values, values + n);
    std::nth_element(copy.begin(), copy.begin() + k, copy.end());
    return copy[size_t(k)];
  };
  double v = 0;
  TWindow window = TWindow::Missed;
  if (n >= kSelectSampleFrom) {
    if (low <= high) window = WindowSelect(values, n, k, low, high, scratch, v);
    if (window == TWindow::Missed) {
      int samples = 128;
      while (samples < 1024 && 2L * samples * samples < n) samples *= 2;
      double a = 0, b = 0;
      SamplePivots(values, n, k, samples, scratch.Sample, a, b);
      window = WindowSelect(values, n, k, a, b, scratch, v);
    }
  }
  if (window == TWindow::NaN) return orderedCopy();
  if (window == TWindow::Missed) {
    const TValueRange range = ValueRange(values, 0, n);
    if (range.NaN) return orderedCopy();
    v = BucketSelect(values, n, k, range.Low, range.High, scratch);
  }
  if (v != 0) return v;
  // Zeros of both signs compare equal: which one nth_element leaves at k
  // depends on the order, unless all zeros have the same sign.
  bool positive = false, negative = false;
  for (long i = 0; i < n; ++i)
    if (values[i] == 0) (std::signbit(values[i]) ? negative : positive) = true;
  if (positive && negative) return orderedCopy();
  return negative ? -0.0 : 0.0;
}

bool UseAvx2Passes() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && !std::getenv("RONCHI_NO_AVX2");
  return avx2;
#else
  return false;
#endif
}

double ImagePercentile(const TDoubleImage& image, double p) { return SubsampledPercentile(image, p, false); }

namespace {

// True when the plane's bright part is mostly at full scale: at least 5 % of
// the image at or above 0.995 x fullScale, or half of the pixels above a
// quarter of the 5..99.5 % spread. A plane clipped over the pupil holds no
// band information there. Judged on the sub-sample of ImagePercentile.
bool PlaneClipped(const TDoubleImage& plane, double fullScale, double (*percentile)(const TDoubleImage&, double)) {
  if (!(fullScale > 0) || Width(plane) == 0) return false;
  const double saturation = 0.995 * fullScale;
  if (percentile(plane, 95) >= saturation) return true;
  const double lo = percentile(plane, 5), hi = percentile(plane, 99.5);
  const double bright = lo + 0.25 * (hi - lo);
  const int s = PercentileStep(Width(plane), Height(plane));
  long brightCount = 0, clipped = 0;
  for (int r = 0; r < Height(plane); r += s) {
    const double* row = plane.Row(r);
    for (int c = 0; c < Width(plane); c += s)
      if (row[c] > bright) {
        ++brightCount;
        clipped += row[c] >= saturation;
      }
  }
  return brightCount > 0 && 2 * clipped >= brightCount;
}

}  // namespace

std::vector<int> AutoChannelOrder(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                                  double fullScale, double (*percentile)(const TDoubleImage&, double),
                                  std::string* reason) {
  struct TPlane {
    int Channel;
    double Spread;
    bool Clipped;
  };
  const TDoubleImage* planes[3] = {&red, &green, &blue};
  std::vector<TPlane> ranked;
  double widest = 0;
  for (int i = 0; i < 3; ++i) {
    const double spread = percentile(*planes[i], 99.5) - percentile(*planes[i], 5);
    ranked.push_back({kChannelRed + i, spread, PlaneClipped(*planes[i], fullScale, percentile)});
    widest = std::max(widest, spread);
  }
  // Widest spread first; ties keep red before green before blue.
  std::stable_sort(ranked.begin(), ranked.end(), [](const TPlane& a, const TPlane& b) { return a.Spread > b.Spread; });
  // A clipped plane goes behind the unclipped planes when one of them holds
  // at least a quarter of the widest spread (a plane of noise does not count).
  const bool usable = std::any_of(ranked.begin(), ranked.end(),
                                  [&](const TPlane& p) { return !p.Clipped && p.Spread >= 0.25 * widest; });
  std::string skipped;
  if (usable) {
    std::stable_partition(ranked.begin(), ranked.end(), [](const TPlane& p) { return !p.Clipped; });
    for (const TPlane& p : ranked)
      if (p.Clipped) skipped += (skipped.empty() ? "" : " and ") + ChannelName(p.Channel);
  }
  if (reason)
    *reason = skipped.empty() ? std::string("widest spread")
                              : skipped + " clipped at full scale over the pupil, widest spread of the others";
  std::vector<int> order;
  for (const TPlane& p : ranked) order.push_back(p.Channel);
  return order;
}

std::vector<int> AutoChannelOrder(const TRonchiRawImage& raw, std::string* reason) {
  if (!raw.IsColour || Width(raw.Red) == 0) return {kChannelLuminance};
  return AutoChannelOrder(raw.Red, raw.Green, raw.Blue, raw.FullScale, ImagePercentile, reason);
}

TChannelTrial TryChannels(const std::vector<int>& order, const std::string& orderReason,
                          const std::function<std::optional<TChannelQuality>(int channel)>& measure) {
  TChannelTrial trial;
  std::string notFound, passed;
  bool bestSaturated = true;
  double bestScatter = 0;
  int last = -1;
  for (const int channel : order) {
    const std::optional<TChannelQuality> q = measure(channel);
    last = channel;
    if (!q) {
      notFound += (notFound.empty() ? "" : ", ") + ChannelName(channel);
      continue;
    }
    const bool saturated = q->Saturated > 0.5;
    if (!saturated && q->Scatter <= 0.08) {
      trial.Channel = channel;
      break;
    }
    if (!passed.empty()) passed += ", ";
    passed += saturated ? StrFormat("%s saturated over %.0f %% of the pupil", ChannelName(channel).c_str(),
                                    100 * q->Saturated)
                    : q->Scatter >= 1 ? ChannelName(channel) + " without rim or lines"
                                      : StrFormat("%s rim %.0f %% off a circle", ChannelName(channel).c_str(),
                                                  100 * q->Scatter);
    const bool better = trial.Channel < 0 || (bestSaturated && !saturated) ||
                        (bestSaturated == saturated && !saturated && q->Scatter < bestScatter);
    if (better) {
      trial.Channel = channel;
      bestSaturated = saturated;
      bestScatter = q->Scatter;
    }
  }
  trial.Rerun = trial.Channel >= 0 && trial.Channel != last;
  // The order's reason when its first plane was kept, else what the planes
  // tried showed.
  if (!order.empty() && trial.Channel == order.front() && notFound.empty() && passed.empty()) {
    trial.Note = orderReason;
  } else {
    if (!notFound.empty()) trial.Note = "no pupil found on " + notFound;
    if (!passed.empty()) trial.Note += (trial.Note.empty() ? "" : "; ") + passed;
  }
  return trial;
}

bool SelectPlane(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue, bool isColour,
                 int requested, double fullScale, double (*percentile)(const TDoubleImage&, double),
                 TDoubleImage& image, int& usedChannel, std::string* reason) {
  if (reason) reason->clear();
  if (Width(red) == 0) return false;
  if (!isColour) {
    image = red;
    usedChannel = kChannelLuminance;
    return true;
  }
  int used = requested;
  if (requested == kChannelAuto) used = AutoChannelOrder(red, green, blue, fullScale, percentile, reason).front();
  switch (used) {
    case kChannelRed: image = red; break;
    case kChannelGreen: image = green; break;
    case kChannelBlue: image = blue; break;
    default: {
      assert(green.Size() == red.Size() && blue.Size() == red.Size());
      used = kChannelLuminance;
      image = TDoubleImage(Height(red), Width(red));
      for (size_t i = 0; i < image.Data.size(); ++i)
        image.Data[i] = 0.299 * red.Data[i] + 0.587 * green.Data[i] + 0.114 * blue.Data[i];
    }
  }
  usedChannel = used;
  return true;
}

bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel,
                   std::string* reason) {
  return SelectPlane(raw.Red, raw.Green, raw.Blue, raw.IsColour, requested, raw.FullScale, ImagePercentile, image,
                     usedChannel, reason);
}

int RemoveHotPixels(TDoubleImage& image, double k) {
  const int h = Height(image), w = Width(image);
  if (h <= 2 || w <= 2) return 0;
  const int s = PercentileStep(w, h);
  std::vector<double> diffs;
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w - 1; c += s) diffs.push_back(std::abs(row[c + 1] - row[c]));
  }
  if (diffs.size() <= 15) return 0;
  const size_t mid = diffs.size() / 2;
  std::nth_element(diffs.begin(), diffs.begin() + long(mid), diffs.end(), SampleLess);
  double sigma = 1.4826 * diffs[mid] / std::sqrt(2.0);
  if (!(sigma > 0)) sigma = 1e-9;
  const double threshold = k * sigma;

  TDoubleImage out;  // copy made on the first replacement; tests read the input
  int count = 0;
  double neighbours[8];
  for (int r = 0; r < h; ++r) {
    const int rows[3] = {std::max(r - 1, 0), r, std::min(r + 1, h - 1)};
    for (int c = 0; c < w; ++c) {
      const int cols[3] = {std::max(c - 1, 0), c, std::min(c + 1, w - 1)};
      int n = 0;
      double largest = -std::numeric_limits<double>::infinity();
      for (int dr = 0; dr < 3; ++dr)
        for (int dc = 0; dc < 3; ++dc) {
          if (dr == 1 && dc == 1) continue;
          const double v = image.At(rows[dr], cols[dc]);
          neighbours[n++] = v;
          largest = std::max(largest, v);
        }
      const double v = image.At(r, c);
      if (v - largest > threshold) {
        std::sort(neighbours, neighbours + 8, SampleLess);
        if (out.Empty()) out = image;
        out.At(r, c) = 0.5 * (neighbours[3] + neighbours[4]);
        ++count;
      }
    }
  }
  if (count > 0) image = std::move(out);
  return count;
}

bool SubtractDarkFrame(const TDoubleImage& image, const TDoubleImage& dark, double fullScale,
                       TDoubleImage& result, std::string& message) {
  if (Width(image) != Width(dark) || Height(image) != Height(dark) || Width(image) <= 0) {
    message = StrFormat("the dark frame has a different size (%d x %d, image %d x %d)", Width(dark), Height(dark),
                        Width(image), Height(image));
    return false;
  }
  const double offset = ImagePercentile(dark, 50);
  const double limit = fullScale > 0 ? 0.995 * fullScale : std::numeric_limits<double>::infinity();
  result = TDoubleImage(Height(image), Width(image));
  for (size_t i = 0; i < image.Data.size(); ++i) {
    const double v = image.Data[i];
    result.Data[i] = v < limit ? std::max(0.0, v - dark.Data[i] + offset) : v;
  }
  message.clear();
  return true;
}
