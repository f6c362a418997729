/*
 * Chooses a reader for an image file from one constant table, kFormats, and runs it.
 * FindImageFormat picks the row from the file's first bytes or its extension, and loading, header
 * keywords, exposure time and load cost then go through the function pointers of that row.
 * LoadRonchiImage runs the row's reader inside GuardedImageLoad, which turns standard exceptions
 * into messages. The dialog filter and MIME list are built from the same rows, so a new row
 * reaches them without further code. Nothing is remembered between calls: each path lookup opens
 * the file anew.
 */
#include "imageio/RonchiImageLoad.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

#include "core/RonchiText.h"
#include "imageio/FitsSimple.h"
#include "imageio/VexoRasterLimits.h"
#include "imageio/RonchiRasterLoad.h"
#include "imageio/VexoCameraRaw.h"
#include "imageio/VexoXisf.h"

namespace {

// The file name without its folder.
std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The extension with its dot, lower case: everything from the last "." of the
// file name (".fits" for a file named ".fits"); empty without a dot.
std::string LowerExtension(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  // "M31.FIT" gives ".fit". A name that ends in a dot gives ".", which is not empty but matches no
  // row of the table.
  return Lower(dot == std::string::npos ? std::string() : name.substr(dot));
}

// A number with "." as decimal separator; 0 when unparsable.
double ParseNumber(const std::string& text) {
  std::string s = TrimControl(text);
  // std::from_chars accepts a minus sign but no leading plus, so "+30" would otherwise fail to
  // parse.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be a number: "1.5e2" gives 150, while "30 s" gives 0. std::from_chars also
  // parses "inf" and "nan", which isfinite turns into 0.
  return !s.empty() && error == std::errc() && end == s.data() + s.size() && std::isfinite(value) ? value : 0;
}

// Value of the first "NAME=value" entry called name.
bool FindEntry(const std::vector<std::string>& list, const std::string& name, std::string& value) {
  for (const std::string& entry : list)
    if (entry.substr(0, entry.find('=')) == name) {
      // Skips the name and its "=": for "EXPTIME=30" the value starts at 8. An entry without "="
      // also matches by its whole text; std::min then keeps the start within the string, where
      // substr would throw, and the value is empty.
      value = entry.substr(std::min(entry.size(), name.size() + 1));
      return true;
    }
  return false;
}

// Empty parts are dropped, so doubled separators do no harm and an empty text gives an empty list.
// The text must not be nullptr, so a row without MIME types holds "".
std::vector<std::string> Split(const char* text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// These adaptors give readers with different parameters the one signature that the Load pointer of
// the table needs. Only the raster one uses its row, for the codec and the sample depth.
bool LoadRaster(const std::string& path, const TRonchiImageFormat& format, TRonchiRawImage& raw,
                std::string& message) {
  return LoadRasterImage(path, format.Codec, format.KeepsDepth, raw, message);
}
bool LoadFits(const std::string& path, const TRonchiImageFormat&, TRonchiRawImage& raw, std::string& message) {
  return LoadFitsImage(path, raw, message);
}
bool LoadXisf(const std::string& path, const TRonchiImageFormat&, TRonchiRawImage& raw, std::string& message) {
  return LoadXisfImageFile(path, raw, message);
}
bool LoadCameraRaw(const std::string& path, const TRonchiImageFormat&, TRonchiRawImage& raw, std::string& message) {
  return LoadCameraRawFile(path, raw, message);
}

// The raster header's declared pixels; other formats count the file's bytes.
std::uint64_t CostByCodec(const std::string& path, const TRonchiImageFormat& format) {
  // Codec is nullptr in the FITS, XISF and camera raw rows, which makes this the same call
  // LoadCostBytes uses for an unrecognised file.
  return RasterLoadCostBytes(path, format.Codec);
}

// The camera raw extensions LibRaw reads.
constexpr char kRawExtensions[] =
    ".cr2 .cr3 .crw .nef .nrw .arw .srf .sr2 .dng .orf .rw2 .raf .pef .srw .rwl .3fr .erf .kdc .mos .mrw .x3f .iiq";

// Signature formats are recognised before any extension (an XISF file named
// .fits is read as XISF); the rest by extension, in this order in the
// file dialogs.
constexpr TRonchiImageFormat kFormats[] = {
    {"FITS", ".fit .fits .fts", nullptr, "image/fits", nullptr, false, LoadFits, ReadFitsKeywords, nullptr,
     CostByCodec},
    {"PNG", ".png", nullptr, "image/png", "png", true, LoadRaster, nullptr, nullptr, CostByCodec},
    {"TIFF", ".tif .tiff", nullptr, "image/tiff", "tiff", true, LoadRaster, nullptr, nullptr, CostByCodec},
    {"JPEG", ".jpg .jpeg", nullptr, "image/jpeg", "jpeg", false, LoadRaster, nullptr, nullptr, CostByCodec},
    {"BMP", ".bmp", nullptr, "image/bmp", "bmp", false, LoadRaster, nullptr, nullptr, CostByCodec},
    {"XISF", ".xisf", "XISF0100", "", nullptr, false, LoadXisf, ReadXisfKeywords, nullptr, CostByCodec},
    {"Camera raw", kRawExtensions, nullptr, "image/x-dcraw;image/x-canon-cr2;image/x-nikon-nef;image/x-adobe-dng",
     nullptr, false, LoadCameraRaw, nullptr, CameraRawExposureTime, CostByCodec},
};

}  // namespace

// The table has static storage, so this span and the row pointers from FindImageFormat stay valid
// for the whole run.
std::span<const TRonchiImageFormat> ImageFormats() { return kFormats; }

std::vector<std::string> FormatExtensions(const TRonchiImageFormat& format) { return Split(format.Extensions, ' '); }

std::vector<std::string> ImageFileExtensions() {
  std::vector<std::string> all;
  for (const TRonchiImageFormat& format : kFormats)
    for (std::string& e : FormatExtensions(format)) all.push_back(std::move(e));
  return all;
}

const TRonchiImageFormat* FindImageFormat(const std::string& path) {
  // Longer than the one signature in the table, which has 8 characters. A signature of more than
  // 16 could never match, so this buffer must grow with such a row.
  char start[16] = {};
  std::streamsize got = 0;
  {
    // A file that cannot be opened leaves got at 0 and is still matched by extension, so a result
    // does not prove that the file exists. The block closes the file before a reader opens it.
    std::ifstream file(path, std::ios::binary);
    if (file) {
      file.read(start, sizeof start);
      got = file.gcount();
    }
  }
  // All signatures are tried before the first extension; merging the two loops would let the FITS
  // row claim an XISF file named .fits.
  for (const TRonchiImageFormat& format : kFormats)
    if (format.Signature != nullptr) {
      const size_t n = std::strlen(format.Signature);
      if (size_t(got) >= n && std::memcmp(start, format.Signature, n) == 0) return &format;
    }
  const std::string ext = LowerExtension(path);
  if (ext.empty()) return nullptr;
  for (const TRonchiImageFormat& format : kFormats) {
    const std::vector<std::string> extensions = FormatExtensions(format);
    // Compares whole extensions; a text search in format.Extensions would also accept ".fi" as
    // part of ".fit".
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return &format;
  }
  return nullptr;
}

std::string ImageFileDialogFilter() {
  // Turns ".fit" and ".fits" into "*.fit *.fits".
  auto patterns = [](const std::vector<std::string>& extensions) {
    std::string text;
    for (const std::string& e : extensions) text += (text.empty() ? "*" : " *") + e;
    return text;
  };
  std::string filter = "Supported images (" + patterns(ImageFileExtensions()) + ")";
  for (const TRonchiImageFormat& format : kFormats)
    filter += ";;" + std::string(format.Name) + " (" + patterns(FormatExtensions(format)) + ")";
  return filter + ";;All files (*)";
}

std::vector<std::string> ImageMimeTypes() {
  std::vector<std::string> types;
  for (const TRonchiImageFormat& format : kFormats)
    for (std::string& t : Split(format.MimeTypes, ';')) types.push_back(std::move(t));
  return types;
}

bool GuardedImageLoad(const std::string& path, std::string& message, const std::function<bool()>& load) {
  message.clear();
  // Only regular files count: a folder, pipe or device is not an image file.
  if (const std::string problem = RegularFileProblem(path); !problem.empty()) {
    message = problem;
    return false;
  }
  try {
    // When load returns false by itself, the message it set is passed on unchanged.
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
  // The format lookup also runs inside the guard, after the file check, so its exceptions become
  // messages too.
  const bool ok = GuardedImageLoad(path, message, [&] {
    const TRonchiImageFormat* format = FindImageFormat(path);
    if (format == nullptr) {
      message = "Unsupported image format " + LowerExtension(path) + ".";
      return false;
    }
    return format->Load(path, *format, raw, message);
  });
  // A reader may have filled part of raw before it failed.
  if (!ok) raw = {};
  return ok;
}

bool ReadHeaderKeywords(const std::string& path, std::vector<std::string>& list) {
  // The list is cleared only here, so entries added before a failure remain in it although the
  // result is false.
  list.clear();
  try {
    const TRonchiImageFormat* format = FindImageFormat(path);
    if (format != nullptr && format->Keywords != nullptr) return format->Keywords(path, list);
  } catch (const std::exception&) {
  }
  return false;
}

double ReadExposureTime(const std::string& path) {
  const TRonchiImageFormat* format = FindImageFormat(path);
  if (format != nullptr && format->Exposure != nullptr) return format->Exposure(path);
  std::vector<std::string> list;
  // The result is ignored on purpose of the lookup below: entries read from an incomplete header
  // can still give the exposure.
  ReadHeaderKeywords(path, list);
  std::string value;
  double t = FindEntry(list, "EXPTIME", value) ? ParseNumber(value) : 0;
  // EXPOSURE is also tried when EXPTIME is present but unparsable, zero or negative: EXPTIME=0
  // with EXPOSURE=12.5 gives 12.5.
  if (!(t > 0)) t = FindEntry(list, "EXPOSURE", value) ? ParseNumber(value) : 0;
  return t > 0 ? t : 0;
}

std::uint64_t LoadCostBytes(const std::string& path) {
  const TRonchiImageFormat* format = FindImageFormat(path);
  return format != nullptr ? format->LoadCost(path, *format) : RasterLoadCostBytes(path, nullptr);
}
