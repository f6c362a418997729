#include "imageio/RonchiPreprocess.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <QImage>
#include <QImageReader>
#include <QRgba64>
#include <QString>

#include "imageio/FitsSimple.h"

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
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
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

// Fills the planes, IsColour and FullScale of Out from a decoded image.
// KeepsDepth (PNG, TIFF): 16-bit when any channel is not a multiple of 257,
// else the multiples divided out; otherwise (JPEG, BMP) the high byte.
template <class TAccess>
void DecodePixels(const QImage& image, bool keepsDepth, TRonchiRawImage& out) {
  using TPixel = typename TAccess::TPixel;
  const int w = image.width(), h = image.height();
  auto line = [&](int y) { return reinterpret_cast<const TPixel*>(image.constScanLine(y)); };
  bool sixteen = false, colour = false;
  const bool scan = keepsDepth || !TAccess::kGrey;
  for (int y = 0; scan && y < h && !(colour && (sixteen || !keepsDepth)); ++y) {
    const TPixel* px = line(y);
    bool rowColour = false, rowSixteen = false;
    for (int x = 0; x < w; ++x) {
      const unsigned r = TAccess::R(px[x]), g = TAccess::G(px[x]), b = TAccess::B(px[x]);
      if constexpr (!TAccess::kGrey) rowColour |= g != r || g != b;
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
      const TPixel* px = line(y);
      double* r = out.Red.Row(y);
      if (colour) {
        double* g = out.Green.Row(y);
        double* b = out.Blue.Row(y);
        for (int x = 0; x < w; ++x) {
          r[x] = value(TAccess::R(px[x]));
          g[x] = value(TAccess::G(px[x]));
          b[x] = value(TAccess::B(px[x]));
        }
      } else {
        for (int x = 0; x < w; ++x) r[x] = value(TAccess::R(px[x]));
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

}  // namespace

bool LoadRasterImage(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  const std::string ext = LowerExtension(path);
  const char* format = nullptr;
  bool keepsDepth = false;  // PNG and TIFF may hold 16-bit samples; JPEG and BMP count as 8-bit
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

  QImage image;
  {
    QImageReader reader(QString::fromStdString(path), format);
    reader.setAutoDetectImageFormat(false);  // the extension decides the codec
    reader.setAutoTransform(false);
    if (qEnvironmentVariableIsEmpty("QT_IMAGEIO_MAXALLOC")) reader.setAllocationLimit(kRasterAllocationLimitMb);
    if (!reader.read(&image)) throw std::runtime_error(reader.errorString().toStdString());
  }
  const int w = image.width(), h = image.height();
  if (w < 16 || h < 16) {
    message = "The image is too small.";
    return false;
  }
  TRonchiRawImage out;
  switch (image.format()) {
    case QImage::Format_Grayscale8: DecodePixels<TGrey8>(image, keepsDepth, out); break;
    case QImage::Format_Grayscale16: DecodePixels<TGrey16>(image, keepsDepth, out); break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: DecodePixels<TRgb32>(image, keepsDepth, out); break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64: DecodePixels<TRgba64>(image, keepsDepth, out); break;
    default:
      // Every other layout (palette, packed, premultiplied) through Qt's
      // conversion; 8-bit channels expand by 257.
      image.convertTo(QImage::Format_RGBA64);
      if (image.isNull() || image.format() != QImage::Format_RGBA64)
        throw std::runtime_error("Not enough memory to convert the image.");
      DecodePixels<TRgba64>(image, keepsDepth, out);
      break;
  }
  const bool sixteen = out.FullScale == 65535;

  std::string tag = ext.substr(1, 4);
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  out.Info =
      StrFormat("%s %dx%d, %s, %d bit", tag.c_str(), w, h, out.IsColour ? "colour" : "mono", sixteen ? 16 : 8);
  raw = std::move(out);
  message.clear();
  return true;
}

bool LoadRonchiFits(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  // The mono reader's header decides; its plane is only read for a mono
  // image (a colour file would otherwise be converted twice).
  TFitsHeader header = ReadFitsHeader(path);
  TRonchiRawImage out;
  if (header.NAxis3 > 2 || !header.BayerPattern.empty()) {
    TFitsRGBImage rgb;
    TFitsHeader colourHeader;
    TFitsColorInfo info;
    ReadFitsColour(path, rgb, colourHeader, info);
    out.Red = std::move(rgb.Red);
    out.Green = std::move(rgb.Green);
    out.Blue = std::move(rgb.Blue);
    out.IsColour = true;
    out.FullScale = LargestSample(out.Blue, LargestSample(out.Green, LargestSample(out.Red, 0)));
  } else {
    out.Red = ReadFitsImage(path, header);
    out.FullScale = LargestSample(out.Red, 0);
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

bool LoadRonchiImage(const std::string& path, TRonchiRawImage& raw, std::string& message) {
  raw = {};
  message.clear();
  // Only regular files count: a folder, pipe or device is not an image file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    message = "File not found: " + path;
    return false;
  }
  bool ok = false;
  try {
    ok = IsFitsFileName(path) ? LoadRonchiFits(path, raw, message) : LoadRasterImage(path, raw, message);
  } catch (const std::exception& e) {
    ok = false;
    message = "Cannot read " + FileName(path) + ": " + e.what();
  }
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

double ImagePercentile(const TDoubleImage& image, double p) {
  const int h = Height(image), w = Width(image);
  if (h == 0 || w == 0) return 0;
  const int s = PercentileStep(w, h);
  std::vector<double> samples;
  samples.reserve(size_t((h + s - 1) / s) * size_t((w + s - 1) / s));
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w; c += s) samples.push_back(row[c]);
  }
  const long n = long(samples.size());
  long index = std::lround(std::nearbyint(double(n - 1) * p / 100.0));
  index = std::clamp(index, 0L, n - 1);
  std::nth_element(samples.begin(), samples.begin() + index, samples.end(), SampleLess);
  return samples[size_t(index)];
}

bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel) {
  if (Width(raw.Red) == 0) return false;
  if (!raw.IsColour) {
    image = raw.Red;
    usedChannel = kChannelLuminance;
    return true;
  }
  int used = requested;
  if (requested == kChannelAuto) {
    used = kChannelGreen;
    double best = -1;
    const TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
    for (int i = 0; i < 3; ++i) {
      const double contrast = ImagePercentile(*planes[i], 99.5) - ImagePercentile(*planes[i], 5);
      if (contrast > best) {
        best = contrast;
        used = kChannelRed + i;
      }
    }
  }
  switch (used) {
    case kChannelRed: image = raw.Red; break;
    case kChannelGreen: image = raw.Green; break;
    case kChannelBlue: image = raw.Blue; break;
    default: {
      assert(raw.Green.Size() == raw.Red.Size() && raw.Blue.Size() == raw.Red.Size());
      used = kChannelLuminance;
      image = TDoubleImage(Height(raw.Red), Width(raw.Red));
      for (size_t i = 0; i < image.Data.size(); ++i)
        image.Data[i] = 0.299 * raw.Red.Data[i] + 0.587 * raw.Green.Data[i] + 0.114 * raw.Blue.Data[i];
    }
  }
  usedChannel = used;
  return true;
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
