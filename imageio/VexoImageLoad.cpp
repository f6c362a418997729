/*
 * Loads XISF, camera raw, FITS and raster files into one record of red, green and blue planes with
 * a full scale and an info text. LoadImageFile picks one front by the file's content or name, and
 * each front builds its result in a local object that reaches the caller's image only on success.
 * Raster pixels pass through TVexoCaptureImage, which has to be sized first and then takes either
 * colours directly or palette indices that ResolvePalette turns into colours. The header side
 * collects "NAME=value" entries, from which ReadExposureTime takes its value unless the file is a
 * camera raw.
 */
#include "imageio/VexoImageLoad.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <QImage>

#include "core/RonchiText.h"
#include "imageio/FitsSimple.h"
#include "imageio/RasterLimits.h"
#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCameraRaw.h"
#include "imageio/VexoDebayer.h"
#include "imageio/VexoXisf.h"

namespace {

constexpr int kMinimumSize = kMinimumImageSize;
constexpr char kTooSmall[] = "The image is too small.";

// A number with "." as decimal separator; 0 when unparsable.
double ParseNumber(const std::string& text) {
  std::string s = TrimControl(text);
  // std::from_chars accepts a minus sign but no leading plus, so "+1.5" would fail without this.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be consumed, so "30 s" gives 0 rather than 30. The finite test is needed
  // because from_chars also parses "inf" and "nan".
  return !s.empty() && error == std::errc() && end == s.data() + s.size() && std::isfinite(value) ? value : 0;
}

bool TooSmall(const TDoubleImage& plane) { return Width(plane) < kMinimumSize || Height(plane) < kMinimumSize; }

// Name of a "NAME=value" entry.
std::string EntryName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Value of the first entry called name, or empty.
bool FindEntry(const std::vector<std::string>& list, const std::string& name, std::string& value) {
  // The first match wins, so the order in which a list is filled decides between duplicates.
  // Without a match, value keeps what it held before.
  for (const std::string& entry : list)
    if (EntryName(entry) == name) {
      // An entry without "=" equals its own name, and name.size() + 1 would then lie past its end,
      // where substr throws. The minimum turns that case into an empty value.
      value = entry.substr(std::min(entry.size(), name.size() + 1));
      return true;
    }
  return false;
}

bool ReadXisfKeywords(const std::string& path, std::vector<std::string>& list) {
  TXisfImage info;
  std::string message;
  if (!ReadXisfImageInfo(path, info, message)) return false;
  // The sizes from the image itself go in first. The loop below skips names already in the list,
  // so a NAXIS1 keyword stored in the file cannot replace them, and of repeated keywords only the
  // first is kept.
  list.push_back("NAXIS1=" + std::to_string(info.Width));
  list.push_back("NAXIS2=" + std::to_string(info.Height));
  if (info.Channels > 1) list.push_back("NAXIS3=" + std::to_string(info.Channels));
  for (const std::string& entry : info.Keywords) {
    std::string value;
    if (!FindEntry(list, EntryName(entry), value)) list.push_back(entry);
  }
  std::string bayer;
  // The file's own BAYERPAT keyword has priority when it has a value; the CFA pattern of the image
  // fills in otherwise.
  if (!info.CfaPattern.empty() && !(FindEntry(list, "BAYERPAT", bayer) && !bayer.empty()))
    list.push_back("BAYERPAT=" + info.CfaPattern);
  return true;
}

// The value part of a FITS card (columns 11 to 80): a quoted string with
// doubled quotes standing for one, or the text before a "/" comment.
std::string CardValue(const std::string& card) {
  const std::string field = card.size() > 10 ? TrimControl(card.substr(10)) : std::string();
  // For example, the field 'O''Neil ' / observer gives O'Neil: the doubled quote adds one quote,
  // the next single quote ends the string, and the padding is trimmed. A "/" inside the quotes
  // stays part of the value, which is why this case comes before the comment split.
  if (!field.empty() && field[0] == '\'') {
    std::string value;
    for (size_t i = 1; i < field.size(); ++i) {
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

// A FITS header is made of 2880-byte blocks of 36 cards with 80 characters each. Only the END card
// gives true; if the file stops earlier the result is false, but the entries read so far stay in
// the list.
bool ReadFitsKeywords(const std::string& path, std::vector<std::string>& list) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  char block[2880];
  while (file.read(block, sizeof block) && file.gcount() == std::streamsize(sizeof block)) {
    for (int c = 0; c < 36; ++c) {
      const std::string card(block + 80 * c, 80);
      const std::string keyword = TrimControl(card.substr(0, 8));
      if (keyword == "END") return true;
      // A value card has "= " in columns 9 and 10. Cards without it, such as COMMENT and HISTORY,
      // carry free text and are skipped.
      if (keyword.empty() || card.compare(8, 2, "= ") != 0) continue;
      list.push_back(keyword + "=" + CardValue(card));
    }
  }
  return false;
}

TVexoRawImage FromRonchi(TRonchiRawImage&& raw) {
  return {std::move(raw.Red), std::move(raw.Green), std::move(raw.Blue), raw.IsColour, raw.FullScale,
          std::move(raw.Info)};
}

// The raster front: the Ronchigram loader's codec step and sample rules, with
// the decoded pixels taken over into a TVexoCaptureImage. Codec errors throw.
bool LoadRasterFront(const std::string& path, TVexoRawImage& image, std::string& message) {
  TVexoCaptureImage capture;
  bool keepsDepth = false;
  {
    // The inner block ends the life of the decoded QImage as soon as its pixels are copied, so it
    // does not take up memory while the planes are built below.
    QImage decoded;
    if (!ReadRasterFile(path, decoded, keepsDepth, message)) return false;
    capture.Capture(decoded);
  }
  TRonchiRawImage raw;
  RasterPlanesToRaw(path, capture.Width(), capture.Height(), capture.RedPlane().data(), capture.GreenPlane().data(),
                    capture.BluePlane().data(), keepsDepth, raw);
  image = FromRonchi(std::move(raw));
  message.clear();
  return true;
}

// The FITS front: colour for three or more planes, or for a single plane with
// one of the four Bayer patterns; the full scale of FitsFullScale.
// Reader errors throw.
bool LoadFitsFront(const std::string& path, TVexoRawImage& image, std::string& message) {
  TFitsHeader header;
  TRonchiRawImage raw;
  const auto colour = [](const TFitsHeader& h) {
    // A file with exactly two planes is mono even if its header names a Bayer pattern.
    return h.NAxis3 >= 3 || (h.NAxis3 <= 1 && IsBayerPattern(h.BayerPattern));
  };
  if (!ReadFitsFrame(path, colour, raw, header, message)) return false;
  raw.FullScale = FitsFullScale(header);
  image = FromRonchi(std::move(raw));
  return true;
}

}  // namespace

void TVexoCaptureImage::SetSize(int width, int height) {
  // This has to precede the conversion to size_t, where -1 would become a huge count.
  if (width < 0 || height < 0) throw std::invalid_argument("Negative image dimension.");
  width_ = width;
  height_ = height;
  const size_t n = size_t(width) * size_t(height);
  red_.assign(n, 0);
  green_.assign(n, 0);
  blue_.assign(n, 0);
  // Swapping with an empty vector frees the memory, which clear() would not have to do. An empty
  // index_ also marks an image without palette indices.
  std::vector<std::uint32_t>().swap(index_);
}

void TVexoCaptureImage::SetColour(int x, int y, TVexoColour16 colour) {
  const size_t o = Offset(x, y);
  red_[o] = colour.Red;
  green_[o] = colour.Green;
  blue_[o] = colour.Blue;
}

TVexoColour16 TVexoCaptureImage::Colour(int x, int y) const {
  const size_t o = Offset(x, y);
  return {red_[o], green_[o], blue_[o], 65535};
}

void TVexoCaptureImage::SetIndex(int x, int y, std::uint32_t index) {
  // The index plane is created at the first index, so direct-colour images never pay for it. Its
  // length comes from red_, hence SetSize has to run before.
  if (index_.empty()) index_.assign(red_.size(), 0);
  index_[Offset(x, y)] = index;
}

std::uint32_t TVexoCaptureImage::Index(int x, int y) const { return index_.empty() ? 0 : index_[Offset(x, y)]; }

// Replaces each stored index by its palette colour; an index beyond the palette gets
// kDefaultColour instead of reading outside it. The indices are then released, so a second call
// changes nothing and Index() returns 0 from there on.
void TVexoCaptureImage::ResolvePalette(std::span<const TVexoColour16> palette) {
  if (index_.empty()) return;
  for (size_t i = 0; i < index_.size(); ++i) {
    const TVexoColour16 c = index_[i] < palette.size() ? palette[index_[i]] : kDefaultColour;
    red_[i] = c.Red;
    green_[i] = c.Green;
    blue_[i] = c.Blue;
  }
  std::vector<std::uint32_t>().swap(index_);
}

void TVexoCaptureImage::Capture(const QImage& image) {
  const int w = image.width(), h = image.height();
  SetSize(w, h);
  const QImage::Format format = image.format();
  if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono || format == QImage::Format_MonoLSB) {
    for (int y = 0; y < h; ++y) {
      if (format == QImage::Format_Indexed8) {
        const uchar* line = image.constScanLine(y);
        for (int x = 0; x < w; ++x) SetIndex(x, y, line[x]);
      } else {
        // One-bit formats pack eight pixels in a byte, with opposite bit orders in Mono and
        // MonoLSB; pixelIndex handles both.
        for (int x = 0; x < w; ++x) SetIndex(x, y, std::uint32_t(image.pixelIndex(x, y)));
      }
    }
    std::vector<TVexoColour16> palette;
    for (const QRgb c : image.colorTable())
      palette.push_back({std::uint16_t(qRed(c) * 257), std::uint16_t(qGreen(c) * 257), std::uint16_t(qBlue(c) * 257),
                         std::uint16_t(qAlpha(c) * 257)});
    ResolvePalette(palette);
    return;
  }
  for (int y = 0; y < h; ++y) {
    const size_t o = Offset(0, y);
    // The planes are contiguous, so each row is written straight to its place, starting at the
    // offset of its first pixel.
    RasterRow16(image, y, red_.data() + o, green_.data() + o, blue_.data() + o);
  }
}

bool LoadImageFile(const std::string& path, TVexoRawImage& image, std::string& message) {
  image = TVexoRawImage{};
  const bool ok = GuardedImageLoad(path, message, [&] {
    // The content test comes first, so a file that starts with the XISF signature is read as XISF
    // whatever its extension. The next two tests look at the name only, and what remains goes to
    // the raster codecs.
    if (IsXisfFile(path)) return LoadXisfImageFile(path, image, message);
    if (IsCameraRawFileName(path)) return LoadCameraRawFile(path, image, message);
    if (IsFitsFileName(path)) return LoadFitsFront(path, image, message);
    return LoadRasterFront(path, image, message);
  });
  // Callers get an empty image after a failure, never the remains of an earlier one.
  if (!ok) image = TVexoRawImage{};
  return ok;
}

double FitsNominalFullScale(const TFitsHeader& header) {
  // The largest stored integer is mapped through the header's scaling, with a BSCALE of 0 taken as
  // 1. For 16 bits with BSCALE 1 and BZERO 32768 this gives 32767 + 32768 = 65535. Other BITPIX
  // values, such as the floating-point ones, have no nominal limit and give 0, as does a result
  // that is not positive.
  const double s = header.BScale == 0 ? 1 : header.BScale, z = header.BZero;
  double value = 0;
  switch (header.BitPix) {
    case 8: value = 255 * s + z; break;
    case 16: value = 32767 * s + z; break;
    case 32: value = 2147483647.0 * s + z; break;
    default: value = 0;
  }
  return value > 0 ? value : 0;
}

bool IsXisfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char start[8] = {};
  // A file that is missing or shorter than eight bytes fails the read and counts as not XISF.
  return file.read(start, 8) && std::memcmp(start, "XISF0100", 8) == 0;
}

bool IsCameraRawFileName(const std::string& path) {
  static const char* const kExtensions[] = {".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2",
                                            ".dng", ".orf", ".rw2", ".raf", ".pef", ".srw", ".rwl", ".3fr",
                                            ".erf", ".kdc", ".mos", ".mrw", ".x3f", ".iiq"};
  const std::string ext = Lower(std::filesystem::path(path).extension().string());
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool LoadXisfImageFile(const std::string& path, TVexoRawImage& image, std::string& message) {
  image = TVexoRawImage{};
  TXisfImage xisf;
  if (!ReadXisfImage(path, xisf, message)) return false;
  TVexoRawImage result;
  // Channels after the third are ignored. With one or two channels only the first is used, as a
  // mosaic when the file names a known Bayer pattern and otherwise as a mono plane.
  if (xisf.Channels >= 3) {
    result.Red = std::move(xisf.Planes[0]);
    result.Green = std::move(xisf.Planes[1]);
    result.Blue = std::move(xisf.Planes[2]);
    result.IsColour = true;
  } else {
    const std::string pattern = ShiftBayerPattern(ChooseBayerPattern(xisf.CfaPattern), 0, 0);
    result.IsColour = MosaicToPlanes(xisf.Planes[0], pattern, result.Red, result.Green, result.Blue);
  }
  result.FullScale = xisf.FullScale;
  result.Info = StrFormat("XISF %d x %d, %d channel(s)", xisf.Width, xisf.Height, xisf.Channels);
  // Only the part before the first colon is shown, so "zlib:1000" appears as "zlib".
  if (!xisf.Compression.empty()) result.Info += ", " + xisf.Compression.substr(0, xisf.Compression.find(':'));
  if (!xisf.CfaPattern.empty()) result.Info += ", CFA " + xisf.CfaPattern;
  if (TooSmall(result.Red)) {
    message = kTooSmall;
    return false;
  }
  image = std::move(result);
  message.clear();
  return true;
}

namespace {

// The loaded-image record of a decoded raw file: a Bayer mosaic demosaiced,
// processed planes as they are.
bool FromCameraRaw(TVexoCameraRaw& raw, TVexoRawImage& image, std::string& message) {
  // The planes are moved out of raw where possible, so raw should not be used after this call. A
  // mosaic with an unknown pattern ends up as a mono image.
  TVexoRawImage result;
  result.FullScale = raw.Maximum;
  if (raw.IsBayer) {
    result.IsColour = MosaicToPlanes(raw.Mosaic, ShiftBayerPattern(ChooseBayerPattern(raw.Pattern), 0, 0),
                                     result.Red, result.Green, result.Blue);
  } else {
    result.Red = std::move(raw.Red);
    result.Green = std::move(raw.Green);
    result.Blue = std::move(raw.Blue);
    result.IsColour = true;
  }
  result.Info = StrFormat("RAW %s %d x %d", raw.Camera.c_str(), raw.Width, raw.Height);
  if (raw.IsBayer) result.Info += " " + raw.Pattern;
  // Unknown values are NaN and are left out of the text. A complete one reads like "RAW Maker
  // Model 6000 x 4000 RGGB, 0.005 s, ISO 800".
  if (!std::isnan(raw.ExposureTime)) result.Info += StrFormat(", %g s", raw.ExposureTime);
  if (!std::isnan(raw.Iso)) result.Info += StrFormat(", ISO %g", raw.Iso);
  if (TooSmall(result.Red)) {
    message = kTooSmall;
    return false;
  }
  image = std::move(result);
  message.clear();
  return true;
}

}  // namespace

bool LoadCameraRawFile(const std::string& path, TVexoRawImage& image, std::string& message) {
  image = TVexoRawImage{};
  TVexoCameraRaw raw;
  return ReadCameraRaw(path, raw, message) && FromCameraRaw(raw, image, message);
}

bool LoadCameraRawFile(const TLibRaw& library, const std::string& path, TVexoRawImage& image, std::string& message) {
  image = TVexoRawImage{};
  TVexoCameraRaw raw;
  return ReadCameraRaw(library, path, raw, message) && FromCameraRaw(raw, image, message);
}

double ImagePercentileFinite(const TDoubleImage& image, double p) { return SubsampledPercentile(image, p, true); }

bool SelectImageChannel(const TVexoRawImage& raw, int requested, TDoubleImage& image, int& usedChannel) {
  return SelectPlane(raw.Red, raw.Green, raw.Blue, raw.IsColour, requested, raw.FullScale, ImagePercentileFinite,
                     image, usedChannel);
}

bool SubtractDarkInPlace(TDoubleImage& image, const TDoubleImage& dark, double fullScale, std::string& message) {
  if (Width(image) != Width(dark) || Height(image) != Height(dark) || Width(image) <= 0) {
    message = StrFormat("the dark frame has a different size (%d x %d, image %d x %d)", Width(dark), Height(dark),
                        Width(image), Height(image));
    return false;
  }
  // The dark frame's median is added back, so the subtraction removes its pattern but keeps the
  // general level and clips fewer pixels at zero. With a median of 100, a pixel of 1000 over a
  // dark value of 120 becomes 980.
  const double offset = ImagePercentileFinite(dark, 50);
  // Pixels from 99.5 % of full scale upwards keep their value, so that saturated ones can still be
  // recognised afterwards. For 65535 the limit is about 65207. Without a known full scale the
  // limit is infinite and all finite pixels are corrected.
  const double limit = fullScale > 0 ? 0.995 * fullScale : std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < image.Data.size(); ++i) {
    const double v = image.Data[i];
    if (v < limit) image.Data[i] = std::max(0.0, v - dark.Data[i] + offset);
  }
  message.clear();
  return true;
}

bool ReadHeaderKeywords(const std::string& path, std::vector<std::string>& list) {
  list.clear();
  try {
    if (IsXisfFile(path)) return ReadXisfKeywords(path, list);
    // A reader that throws ends in the same false as an unsupported file, and entries collected
    // before that remain in the list.
    if (IsFitsFileName(path)) return ReadFitsKeywords(path, list);
  } catch (const std::exception&) {
  }
  return false;
}

double ReadExposureTime(const std::string& path) {
  // The XISF test comes first here as in LoadImageFile, so both treat a given file as the same
  // kind.
  if (!IsXisfFile(path) && IsCameraRawFileName(path)) {
    const double t = ReadRawExposure(path);
    return std::isnan(t) ? 0 : t;
  }
  std::vector<std::string> list;
  // The result is ignored on purpose: a header that broke off may still have delivered the
  // exposure, and an empty list simply leads to 0.
  ReadHeaderKeywords(path, list);
  std::string value;
  double t = FindEntry(list, "EXPTIME", value) ? ParseNumber(value) : 0;
  // EXPOSURE is consulted when EXPTIME is absent, unparsable or not positive, so "EXPTIME=0" with
  // "EXPOSURE=2.5" gives 2.5.
  if (!(t > 0)) t = FindEntry(list, "EXPOSURE", value) ? ParseNumber(value) : 0;
  return t > 0 ? t : 0;
}
