#include "imageio/RonchiRasterLoad.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <vector>

#include <QImage>
#include <QImageReader>
#include <QRgba64>
#include <QString>

#include "core/RonchiText.h"
#include "imageio/RonchiPreprocess.h"
#include "imageio/RonchiRawImage.h"
#include "imageio/VexoRasterLimits.h"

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
// Of a colour image only the plane Channel names is filled (red, green or
// blue; kChannelAuto the first of the automatic order, judged on the
// sub-sample read from Source, with Order and Reason set when given); any
// other channel fills all three. A mono image fills Red and gives the order
// {luminance}.
template <class TSource>
void DecodePixels(const TSource& source, int w, int h, bool keepsDepth, int channel, TRonchiRawImage& out,
                  std::vector<int>* order, std::string* reason) {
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
  out.FullScale = sixteen ? 65535 : 255;
  auto fill = [&](auto value) {
    if (colour && channel == kChannelAuto) {
      // The sub-sample the automatic order judges, read from the decoded
      // pixels with the values the planes would hold.
      std::vector<double> samples[3];
      const int s = PercentileStep(w, h);
      for (auto& v : samples) v.reserve(size_t((h + s - 1) / s) * size_t((w + s - 1) / s));
      for (int y = 0; y < h; y += s) {
        const auto px = source.Row(y);
        for (int x = 0; x < w; x += s) {
          samples[0].push_back(value(px.R(x)));
          samples[1].push_back(value(px.G(x)));
          samples[2].push_back(value(px.B(x)));
        }
      }
      std::vector<int> ranked = AutoChannelOrderOfSamples(samples[0], samples[1], samples[2], out.FullScale, reason);
      channel = ranked.front();
      if (order) *order = std::move(ranked);
    } else if (!colour && order) {
      *order = {kChannelLuminance};
    }
    const bool one = channel == kChannelRed || channel == kChannelGreen || channel == kChannelBlue;
    const bool red = !colour || !one || channel == kChannelRed;
    const bool green = colour && (!one || channel == kChannelGreen);
    const bool blue = colour && (!one || channel == kChannelBlue);
    if (red) out.Red.Resize(h, w);
    if (green) out.Green.Resize(h, w);
    if (blue) out.Blue.Resize(h, w);
    for (int y = 0; y < h; ++y) {
      const auto px = source.Row(y);
      if (red) {
        double* r = out.Red.Row(y);
        for (int x = 0; x < w; ++x) r[x] = value(px.R(x));
      }
      if (green) {
        double* g = out.Green.Row(y);
        for (int x = 0; x < w; ++x) g[x] = value(px.G(x));
      }
      if (blue) {
        double* b = out.Blue.Row(y);
        for (int x = 0; x < w; ++x) b[x] = value(px.B(x));
      }
    }
  };
  if (!keepsDepth)
    fill([](unsigned v) { return double(v >> 8); });
  else if (sixteen)
    fill([](unsigned v) { return double(v); });
  else
    fill([](unsigned v) { return double(v / 257); });  // exact: v is a multiple of 257
}

template <class TAccess>
void DecodeImage(const QImage& image, bool keepsDepth, int channel, TRonchiRawImage& out, std::vector<int>* order,
                 std::string* reason) {
  DecodePixels(TImageRows<TAccess>{image}, image.width(), image.height(), keepsDepth, channel, out, order, reason);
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
std::string RasterInfo(const std::string& path, int width, int height, const TRonchiRawImage& raw) {
  std::string tag = LowerExtension(path).substr(1, 4);
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return StrFormat("%s %dx%d, %s, %d bit", tag.c_str(), width, height,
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

bool ReadRasterFile(const std::string& path, const char* format, QImage& image, std::string& message) {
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
  if (std::string problem = ImageSizeProblem(image.width(), image.height()); !problem.empty()) {
    image = QImage();
    message = problem;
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

bool LoadRasterImage(const std::string& path, const char* format, bool keepsDepth, TRonchiRawImage& raw,
                     std::string& message) {
  return LoadRasterChannel(path, format, keepsDepth, kChannelLuminance, raw, nullptr, nullptr, message);
}

bool LoadRasterChannel(const std::string& path, const char* format, bool keepsDepth, int channel,
                       TRonchiRawImage& raw, std::vector<int>* order, std::string* reason, std::string& message) {
  QImage image;
  if (!ReadRasterFile(path, format, image, message)) return false;
  TRonchiRawImage out;
  switch (image.format()) {
    case QImage::Format_Grayscale8: DecodeImage<TGrey8>(image, keepsDepth, channel, out, order, reason); break;
    case QImage::Format_Grayscale16: DecodeImage<TGrey16>(image, keepsDepth, channel, out, order, reason); break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: DecodeImage<TRgb32>(image, keepsDepth, channel, out, order, reason); break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: DecodeImage<TRgba64>(image, keepsDepth, channel, out, order, reason); break;
    default:
      // Every other layout (palette, packed, premultiplied) one row at a
      // time through Qt's conversion; 8-bit channels expand by 257.
      DecodePixels(TConvertedRows(image), image.width(), image.height(), keepsDepth, channel, out, order, reason);
      break;
  }
  out.Info = RasterInfo(path, image.width(), image.height(), out);
  raw = std::move(out);
  message.clear();
  return true;
}
