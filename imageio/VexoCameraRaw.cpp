/*
 * Reads camera raw files with LibRaw, loaded at run time, and turns them into a Bayer mosaic or
 * three colour planes. The calls without a library argument decode in a forked child, so a crash
 * or hang of the decoder does not take the program down. The child writes its answer to a pipe;
 * the parent collects it within a time limit and rebuilds the record, reading the values in
 * exactly the order they were written. The ReadCameraRaw and ReadRawExposure forms that take a
 * TLibRaw decode in the calling process, and the child uses them itself. LoadCameraRawFile makes
 * the loader's image record from the result.
 */
#include "imageio/VexoCameraRaw.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <new>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/RonchiParallel.h"
#include "imageio/VexoRasterLimits.h"
#include "imageio/RonchiRawImage.h"
#include "imageio/VexoDebayer.h"

// Entry points of the loaded library. The types come from the LibRaw header
// this program was built against; the library is only accepted when its
// version matches that header, so the structure layouts agree.
struct TLibRaw::TApi {
  // Owned by this table from the moment it is set, so a candidate that is rejected later is closed
  // by the destructor.
  void* Handle = nullptr;
  decltype(&libraw_init) Init = nullptr;
  decltype(&libraw_open_buffer) OpenBuffer = nullptr;
  decltype(&libraw_unpack) Unpack = nullptr;
  decltype(&libraw_raw2image) Raw2Image = nullptr;
  decltype(&libraw_dcraw_process) DcrawProcess = nullptr;
  decltype(&libraw_get_iwidth) GetIWidth = nullptr;
  decltype(&libraw_get_iheight) GetIHeight = nullptr;
  decltype(&libraw_get_color_maximum) GetColorMaximum = nullptr;
  decltype(&libraw_close) Close = nullptr;
  decltype(&libraw_dcraw_make_mem_image) MakeMemImage = nullptr;
  decltype(&libraw_dcraw_clear_mem) ClearMem = nullptr;
  decltype(&libraw_strerror) StrError = nullptr;
  decltype(&libraw_get_iparams) GetIParams = nullptr;
  decltype(&libraw_get_imgother) GetImgOther = nullptr;
  decltype(&libraw_set_output_bps) SetOutputBps = nullptr;
  decltype(&libraw_set_no_auto_bright) SetNoAutoBright = nullptr;
  decltype(&libraw_set_output_color) SetOutputColor = nullptr;
  decltype(&libraw_set_gamma) SetGamma = nullptr;
  decltype(&libraw_set_user_mul) SetUserMul = nullptr;
  decltype(&libraw_version) VersionText = nullptr;

  ~TApi() {
    if (Handle) dlclose(Handle);
  }
};

namespace {

std::string Trim(const std::string& s) {
  // Bytes up to the space are cut at both ends, control characters included. The cast to unsigned
  // char keeps bytes above 127 from comparing as negative and being cut too.
  size_t b = 0, e = s.size();
  while (b < e && (unsigned char)s[b] <= ' ') ++b;
  while (e > b && (unsigned char)s[e - 1] <= ' ') --e;
  return s.substr(b, e - b);
}

// A fixed-size character field cut at its first zero byte.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// T is deduced from the table's member, so the symbol gets the type declared in the LibRaw header.
// The name is the only link between the two: a wrong pairing would still compile.
template <class T>
bool Resolve(void* handle, const char* name, T& function, std::string& error) {
  function = reinterpret_cast<T>(dlsym(handle, name));
  if (function) return true;
  error = std::string("LibRaw without ") + name;
  return false;
}

bool ResolveAll(TLibRaw::TApi& api, std::string& error) {
  void* h = api.Handle;
  // The chain stops at the first missing function, and error then names that one.
  return Resolve(h, "libraw_init", api.Init, error) && Resolve(h, "libraw_open_buffer", api.OpenBuffer, error) &&
         Resolve(h, "libraw_unpack", api.Unpack, error) && Resolve(h, "libraw_raw2image", api.Raw2Image, error) &&
         Resolve(h, "libraw_dcraw_process", api.DcrawProcess, error) &&
         Resolve(h, "libraw_get_iwidth", api.GetIWidth, error) &&
         Resolve(h, "libraw_get_iheight", api.GetIHeight, error) &&
         Resolve(h, "libraw_get_color_maximum", api.GetColorMaximum, error) &&
         Resolve(h, "libraw_close", api.Close, error) &&
         Resolve(h, "libraw_dcraw_make_mem_image", api.MakeMemImage, error) &&
         Resolve(h, "libraw_dcraw_clear_mem", api.ClearMem, error) &&
         Resolve(h, "libraw_strerror", api.StrError, error) &&
         Resolve(h, "libraw_get_iparams", api.GetIParams, error) &&
         Resolve(h, "libraw_get_imgother", api.GetImgOther, error) &&
         Resolve(h, "libraw_set_output_bps", api.SetOutputBps, error) &&
         Resolve(h, "libraw_set_no_auto_bright", api.SetNoAutoBright, error) &&
         Resolve(h, "libraw_set_output_color", api.SetOutputColor, error) &&
         Resolve(h, "libraw_set_gamma", api.SetGamma, error) &&
         Resolve(h, "libraw_set_user_mul", api.SetUserMul, error) &&
         Resolve(h, "libraw_version", api.VersionText, error);
}

// True when the library's "major.minor..." version is the header's.
bool SameVersion(const char* text) {
  // Only two numbers are read, so "1.2.3" gives 1 and 2 and a different third number is accepted.
  // Text without two numbers fails the count.
  int major = -1, minor = -1;
  return text && std::sscanf(text, "%d.%d", &major, &minor) == 2 && major == LIBRAW_MAJOR_VERSION &&
         minor == LIBRAW_MINOR_VERSION;
}

// One LibRaw processor, closed on destruction.
class TProcessor {
 public:
  // Init may return null, so users must test Get() before the first call. The function table is
  // held by reference and must outlive the processor.
  explicit TProcessor(const TLibRaw::TApi& api) : api_(api), data_(api.Init(0)) {}
  ~TProcessor() {
    if (data_) api_.Close(data_);
  }
  // A copy would close the same LibRaw handle twice.
  TProcessor(const TProcessor&) = delete;
  TProcessor& operator=(const TProcessor&) = delete;
  libraw_data_t* Get() const { return data_; }

 private:
  const TLibRaw::TApi& api_;
  libraw_data_t* data_;
};

// The image is allocated by LibRaw and must go back through its own function, not through delete.
// The table pointer travels with the deleter because the function is known only at run time.
struct TMemImageFree {
  const TLibRaw::TApi* Api;
  void operator()(libraw_processed_image_t* image) const { Api->ClearMem(image); }
};

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& data, std::string& message) {
  std::ifstream file(path, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!file || ec) {
    message = "cannot open the file";
    return false;
  }
  if (size == 0) {
    message = "empty file";
    return false;
  }
  data.resize(size_t(size));
  file.read(reinterpret_cast<char*>(data.data()), std::streamsize(size));
  // A file that became shorter after its size was taken counts as unreadable, so no zero-filled
  // tail reaches the decoder.
  if (file.gcount() != std::streamsize(size)) {
    message = "cannot read the file";
    return false;
  }
  return true;
}

std::string LibRawText(const TLibRaw::TApi& api, int code) {
  const char* text = api.StrError(code);
  // Falls back to the bare number when the library has no text for the code.
  return text ? text : StrFormat("error %d", code);
}

// Steps shared by the full read and the exposure read: the file opened in a
// processor, with maker, model, ISO and shutter time.
struct TOpenedRaw {
  std::vector<unsigned char> Data;  // LibRaw reads from this buffer until the processor closes
  // Declared after Data so that it is destroyed first: members are destroyed in reverse order, and
  // LibRaw must close while the buffer still exists.
  std::unique_ptr<TProcessor> Processor;
};

// Stops before the sensor data is unpacked, which is enough for ReadRawExposure. Camera, ISO and
// time are filled in on the way; a value that is not above 0 leaves the field as it was.
bool OpenRaw(const TLibRaw& library, const std::string& path, TOpenedRaw& opened, TVexoCameraRaw& raw,
             std::string& message) {
  if (!library.Loaded()) {
    message = library.Error();
    return false;
  }
  const TLibRaw::TApi& api = library.Api();
  // The buffer must be filled before LibRaw opens it and must not be resized afterwards, since
  // LibRaw keeps reading from it.
  if (!ReadWholeFile(path, opened.Data, message)) return false;
  opened.Processor = std::make_unique<TProcessor>(api);
  libraw_data_t* lr = opened.Processor->Get();
  if (!lr) {
    message = "LibRaw: libraw_init failed";
    return false;
  }
  const int code = api.OpenBuffer(lr, opened.Data.data(), opened.Data.size());
  if (code != 0) {
    message = "LibRaw: " + LibRawText(api, code);
    return false;
  }
  if (const libraw_iparams_t* p = api.GetIParams(lr))
    raw.Camera = Trim(Field(p->make, sizeof p->make) + " " + Field(p->model, sizeof p->model));
  if (const libraw_imgother_t* o = api.GetImgOther(lr)) {
    if (o->iso_speed > 0) raw.Iso = o->iso_speed;
    if (o->shutter > 0) raw.ExposureTime = o->shutter;
  }
  return true;
}

// Has three outcomes: false is an error, true with isBayer set is a finished mosaic, and true
// without it sends the caller on to ReadProcessed, with raw still untouched by this function.
bool ReadBayer(const TLibRaw::TApi& api, libraw_data_t* lr, unsigned filters, const std::string& colours,
               TVexoCameraRaw& raw, std::string& message, bool& isBayer) {
  isBayer = false;
  const int code = api.Raw2Image(lr);
  if (code != 0) {
    message = "LibRaw raw2image: " + LibRawText(api, code);
    return false;
  }
  const int w = api.GetIWidth(lr), h = api.GetIHeight(lr);
  const auto* image = lr->image;
  if (!image || w < 1 || h < 1) {
    message = "LibRaw: no image data";
    return false;
  }
  // Colour index of a pixel from the filter word (dcraw's FC): the word
  // describes an 8 x 2 tile, two bits per pixel.
  auto colourIndex = [filters](int row, int column) { return (filters >> ((((row * 2) % 16) | (column % 2)) * 2)) % 4; };
  // The letters of the top left 2 x 2 pixels, row by row. For the filter word 0x94949494 and the
  // colours "RGB" the indices are 0, 1, 1, 2, which gives "RGGB".
  std::string pattern;
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column) {
      const unsigned c = colourIndex(row, column);
      // Index 3 can stand for a second green that a three-letter description does not list; it
      // becomes 'G'.
      pattern += c < colours.size() ? char(std::toupper((unsigned char)colours[c])) : 'G';
    }
  if (!IsBayerPattern(pattern)) return true;  // read as a processed image instead
  raw.Mosaic.Resize(h, w);
  for (int y = 0; y < h; ++y) {
    double* row = raw.Mosaic.Row(y);
    // After raw2image each pixel has four colour slots, and the sensor's sample is in the slot of
    // the pixel's own filter colour. The others are skipped, which gives one value per pixel.
    for (int x = 0; x < w; ++x) row[x] = image[size_t(y) * size_t(w) + size_t(x)][colourIndex(y, x)];
  }
  raw.IsBayer = isBayer = true;
  raw.Pattern = pattern;
  raw.Width = w;
  raw.Height = h;
  return true;
}

bool ReadProcessed(const TLibRaw::TApi& api, libraw_data_t* lr, TVexoCameraRaw& raw, std::string& message) {
  // All output settings must be made before libraw_dcraw_process, which applies them. Together
  // they keep the samples in proportion to the light: 16 bits, a linear curve, no brightening and
  // equal channel factors.
  api.SetOutputBps(lr, 16);
  api.SetGamma(lr, 0, 1.0f);  // linear
  api.SetGamma(lr, 1, 1.0f);
  api.SetNoAutoBright(lr, 1);
  api.SetOutputColor(lr, 0);  // raw camera colour
  for (int i = 0; i < 4; ++i) api.SetUserMul(lr, i, 1.0f);  // no white balance
  int code = api.DcrawProcess(lr);
  if (code != 0) {
    message = "LibRaw process: " + LibRawText(api, code);
    return false;
  }
  code = 0;
  // MakeMemImage reports its error through code, which was cleared above so that an older value
  // cannot appear in the message.
  std::unique_ptr<libraw_processed_image_t, TMemImageFree> image(api.MakeMemImage(lr, &code), TMemImageFree{&api});
  if (!image) {
    message = "LibRaw image: " + LibRawText(api, code);
    return false;
  }
  const size_t w = image->width, h = image->height, colours = image->colors;
  // Makes sure that the sample reads below stay inside the buffer. For 4000 x 3000 pixels with 3
  // colours at least 72000000 bytes are needed.
  if (image->bits != 16 || colours < 1 || w < 1 || h < 1 || size_t(image->data_size) < w * h * colours * 2) {
    message = "LibRaw: unexpected output image";
    return false;
  }
  raw.Width = std::int32_t(w);
  raw.Height = std::int32_t(h);
  raw.Red.Resize(int(h), int(w));
  raw.Green.Resize(int(h), int(w));
  raw.Blue.Resize(int(h), int(w));
  // With fewer than three channels the last one is repeated: one channel gives 0 and 0, so all
  // planes are equal; two give 1 and 1; three give 1 and 2.
  const size_t green = std::min<size_t>(1, colours - 1), blue = std::min<size_t>(2, colours - 1);
  const unsigned char* data = image->data;
  // The data is a plain byte array, so memcpy is used to read 16-bit values without relying on its
  // alignment.
  auto sample = [&](size_t pixel, size_t channel) {
    std::uint16_t v;
    std::memcpy(&v, data + (pixel * colours + channel) * 2, 2);
    return double(v);
  };
  for (size_t i = 0; i < w * h; ++i) {
    raw.Red.Data[i] = sample(i, 0);
    raw.Green.Data[i] = sample(i, green);
    raw.Blue.Data[i] = sample(i, blue);
  }
  // Replaces the sensor maximum that the caller stored, because the processed samples are on the
  // 16-bit output scale.
  raw.Maximum = 65535;
  return true;
}

// Lets exceptions pass; ReadCameraRaw catches them and resets the record. It tries the mosaic
// first, as that keeps the sensor's own samples, and falls back to LibRaw's processed image.
bool ReadCameraRawUnchecked(const TLibRaw& library, const std::string& path, TVexoCameraRaw& raw,
                            std::string& message) {
  TOpenedRaw opened;
  if (!OpenRaw(library, path, opened, raw, message)) return false;
  const TLibRaw::TApi& api = library.Api();
  libraw_data_t* lr = opened.Processor->Get();
  // The sensor data is decoded here; opening the file has read only its description.
  int code = api.Unpack(lr);
  if (code != 0) {
    message = "LibRaw unpack: " + LibRawText(api, code);
    return false;
  }
  const libraw_iparams_t* p = api.GetIParams(lr);
  const int colours = p ? p->colors : 0;
  const unsigned filters = p ? p->filters : 0;
  const std::string description = p ? Trim(Field(p->cdesc, sizeof p->cdesc)) : std::string();
  // Valid for the mosaic path; ReadProcessed sets its own value.
  raw.Maximum = api.GetColorMaximum(lr);

  // Filter words 0 (no mosaic), 1 (Leaf CatchLight) and 9 (Fuji X-Trans) are no 2 x 2 Bayer pattern.
  if (filters != 0 && filters != 1 && filters != 9 && colours == 3 && description.size() >= 3) {
    bool isBayer = false;
    if (!ReadBayer(api, lr, filters, description, raw, message, isBayer)) return false;
    if (isBayer) return true;
  }
  return ReadProcessed(api, lr, raw, message);
}

}  // namespace

// Does not throw when no library fits: the reason is kept in error_ and Loaded() stays false. A
// library of another version is skipped and the search goes on, whereas one that lacks a needed
// function ends it.
TLibRaw::TLibRaw(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // Paths must exist; bare names are left to the dynamic loader's search.
    std::error_code ec;
    // A name with a slash is a path and is tested on disk first; a bare name such as "libraw.so"
    // goes straight to dlopen.
    if (candidate.find('/') != std::string::npos && !std::filesystem::is_regular_file(candidate, ec)) continue;
    // RTLD_NODELETE: LibRaw's processing starts OpenMP worker threads that
    // outlive the call; unmapping the library (and its libgomp) under them
    // would crash the process when the handle is closed.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) continue;
    auto api = std::make_unique<TApi>();
    api->Handle = handle;
    std::string error;
    if (!ResolveAll(*api, error)) {
      error_ = error;
      path_ = candidate;
      return;
    }
    if (!SameVersion(api->VersionText())) continue;  // another ABI: its structures cannot be read
    // This is the only place that sets api_, so Loaded() implies a complete function table and a
    // matching version.
    api_ = std::move(api);
    path_ = candidate;
    return;
  }
  std::string list;
  for (const std::string& candidate : candidates) list += (list.empty() ? "" : ", ") + candidate;
  error_ = "LibRaw not found (" + list + ")";
}

// Defined here and not in the header, because destroying the owned table needs the full TApi type.
TLibRaw::~TLibRaw() = default;

bool TLibRaw::Loaded() const { return api_ != nullptr; }
const std::string& TLibRaw::Error() const { return error_; }
const std::string& TLibRaw::Path() const { return path_; }
std::string TLibRaw::Version() const { return api_ ? std::string(api_->VersionText()) : std::string(); }
// May be called only when Loaded() is true, as there is no table otherwise.
const TLibRaw::TApi& TLibRaw::Api() const { return *api_; }

std::vector<std::string> DefaultLibRawCandidates() {
  // The thread-safe build first: the plain one shares decoder state between
  // processors, so two reads on different threads could disturb each other.
  const std::string names[] = {StrFormat("libraw_r.so.%d", LIBRAW_SHLIB_CURRENT),
                               StrFormat("libraw.so.%d", LIBRAW_SHLIB_CURRENT)};
  // The program's own directory comes first with both names, then the loader's search path with
  // both, four candidates in all. Without a known program path only the two bare names remain.
  std::vector<std::string> candidates;
  if (const std::string exe = ExecutablePath(); !exe.empty())
    for (const std::string& name : names)
      candidates.push_back((std::filesystem::path(exe).parent_path() / name).string());
  for (const std::string& name : names) candidates.push_back(name);
  return candidates;
}

const TLibRaw& ProgramLibRaw() {
  // A local static is built once even if several threads arrive together. It is loaded in the
  // parent before any fork, so each child inherits the mapped library.
  static const TLibRaw library(DefaultLibRawCandidates());
  return library;
}

bool ReadCameraRaw(const std::string& path, TVexoCameraRaw& raw, std::string& message) {
  return ReadCameraRawIsolated(ProgramLibRaw(), path, raw, message);
}

bool ReadCameraRaw(const TLibRaw& library, const std::string& path, TVexoCameraRaw& raw, std::string& message) {
  raw = TVexoCameraRaw{};
  message.clear();
  try {
    if (ReadCameraRawUnchecked(library, path, raw, message)) return true;
  } catch (const std::bad_alloc&) {
    // Shortage of memory is passed on and not turned into a message, so that it is not taken for a
    // damaged file.
    raw = TVexoCameraRaw{};
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  }
  // Whatever was read before the failure is dropped; the message stays.
  raw = TVexoCameraRaw{};
  return false;
}

double ReadRawExposure(const std::string& path) { return ReadRawExposureIsolated(ProgramLibRaw(), path); }

// NaN stands for every kind of failure as well as for a time that is not known; the reason is not
// passed on.
double ReadRawExposure(const TLibRaw& library, const std::string& path) {
  try {
    TOpenedRaw opened;
    TVexoCameraRaw raw;
    std::string message;
    if (OpenRaw(library, path, opened, raw, message)) return raw.ExposureTime;
  } catch (const std::exception&) {
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// The child's answer on the pipe: a magic word, a status byte, then either
// the message or the record with its planes. Sample planes go as 16-bit
// integers when every value is one (LibRaw's samples always are), else as
// doubles.
constexpr char kAnswerMagic[4] = {'V', 'X', 'R', 'W'};
// Shortage of memory has its own status so that the parent can throw std::bad_alloc again; as a
// failed read it would reach the user as a message about the file.
enum TAnswer : unsigned char { kAnswerFailed = 0, kAnswerRead = 1, kAnswerOutOfMemory = 2 };

// After the first failed write ok_ stays false and later calls do nothing, so the writing code
// need not test each step. The parent notices the short answer when it reads it.
class TPipeWriter {
 public:
  explicit TPipeWriter(int fd) : fd_(fd) {}
  void Bytes(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (ok_ && size > 0) {
      // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
      // stopped.
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      p += n;
      size -= size_t(n);
    }
  }
  // Writes the value as it lies in memory. Both ends are the same program on the same machine, so
  // byte order and sizes agree, but T must be a plain value without pointers.
  template <class T> void Value(T value) { Bytes(&value, sizeof value); }
  void Text(const std::string& text) {
    Value<std::uint32_t>(std::uint32_t(text.size()));
    Bytes(text.data(), text.size());
  }
  void Plane(const TDoubleImage& image) {
    Value<std::int32_t>(image.Height);
    Value<std::int32_t>(image.Width);
    // One value such as 12.5 or NaN sends the whole plane as doubles. An empty plane passes the
    // test, since all_of is true for no elements, and takes just the 9 bytes of height, width and
    // sample size.
    const bool whole = std::all_of(image.Data.begin(), image.Data.end(),
                                   [](double v) { return v >= 0 && v <= 65535 && v == std::floor(v); });
    Value<unsigned char>(whole ? 2 : 8);
    if (!whole) {
      Bytes(image.Data.data(), image.Data.size() * sizeof(double));
      return;
    }
    std::vector<std::uint16_t> chunk;
    // Converting 65536 samples at a time limits the extra memory to 128 KiB, where a full copy
    // would need a quarter of the plane again.
    for (size_t first = 0; first < image.Data.size(); first += 1 << 16) {
      const size_t last = std::min(image.Data.size(), first + (1 << 16));
      chunk.assign(image.Data.begin() + std::ptrdiff_t(first), image.Data.begin() + std::ptrdiff_t(last));
      Bytes(chunk.data(), chunk.size() * sizeof(std::uint16_t));
    }
  }

 private:
  int fd_;
  bool ok_ = true;
};

// Takes the answer apart in the order it was written and refuses to read past its end. It refers
// to the caller's string, which must outlive it and stay unchanged.
class TAnswerReader {
 public:
  explicit TAnswerReader(const std::string& data) : data_(data) {}
  bool Bytes(void* out, size_t size) {
    // at_ never exceeds the size, so the difference cannot wrap; at_ + size could, for a very
    // large size.
    if (data_.size() - at_ < size) return false;
    std::memcpy(out, data_.data() + at_, size);
    at_ += size;
    return true;
  }
  template <class T> bool Value(T& value) { return Bytes(&value, sizeof value); }
  bool Text(std::string& text) {
    std::uint32_t size = 0;
    if (!Value(size) || data_.size() - at_ < size) return false;
    text.assign(data_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool Plane(TDoubleImage& image) {
    std::int32_t h = 0, w = 0;
    unsigned char bytes = 0;
    if (!Value(h) || !Value(w) || !Value(bytes) || h < 0 || w < 0 || (bytes != 2 && bytes != 8)) return false;
    const size_t n = size_t(h) * size_t(w);
    // Checked before Resize, so a damaged header cannot ask for a huge image. Dividing avoids an
    // overflow of n * bytes: with 10 bytes left and 2-byte samples at most 5 are accepted.
    if ((data_.size() - at_) / bytes < n) return false;
    image.Resize(h, w);
    if (bytes == 8) return Bytes(image.Data.data(), n * sizeof(double));
    const auto* samples = reinterpret_cast<const unsigned char*>(data_.data() + at_);
    for (size_t i = 0; i < n; ++i) {
      std::uint16_t v;
      std::memcpy(&v, samples + 2 * i, 2);
      image.Data[i] = v;
    }
    at_ += 2 * n;
    return true;
  }
  bool AtEnd() const { return at_ == data_.size(); }

 private:
  const std::string& data_;
  size_t at_ = 0;
};

// The child: reads the file with the library in process and writes the
// answer. Never returns; it must not run the parent's exit handlers.
[[noreturn]] void ServeDecoderChild(const TLibRaw& library, const std::string& path, bool exposureOnly, int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the program, whatever ends that
  // fork passes on the parent's signal handlers, which belong to the program and not to the
  // decoder; with the default action these signals end the child.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  RunLoopsSerially();  // the parent's pool threads do not exist here
  // Only the answer's pipe stays open: a pipe of a decoder that another
  // thread of the parent started meanwhile must close when that child ends.
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(4, ~0u, 0);
  TPipeWriter out(fd);
  out.Bytes(kAnswerMagic, sizeof kAnswerMagic);
  try {
    TVexoCameraRaw raw;
    std::string message;
    bool ok = true;
    // An exposure read is sent as a successful record even when the time is unknown, which is then
    // NaN. The other fields keep their initial values.
    if (exposureOnly) raw.ExposureTime = ReadRawExposure(library, path);
    else ok = ReadCameraRaw(library, path, raw, message);
    if (!ok) {
      out.Value<unsigned char>(kAnswerFailed);
      out.Text(message);
    } else {
      // The order and types from here on are the format of the answer. ReadCameraRawIsolated reads
      // the same sequence, and ReadRawExposureIsolated its beginning up to the exposure, so a
      // change here must be made in both.
      out.Value<unsigned char>(kAnswerRead);
      out.Value<unsigned char>(raw.IsBayer ? 1 : 0);
      out.Text(raw.Pattern);
      out.Value(raw.Maximum);
      out.Value(raw.ExposureTime);
      out.Value(raw.Iso);
      out.Text(raw.Camera);
      out.Value(raw.Width);
      out.Value(raw.Height);
      for (const TDoubleImage* plane : {&raw.Mosaic, &raw.Red, &raw.Green, &raw.Blue}) out.Plane(*plane);
    }
  } catch (const std::bad_alloc&) {
    // ReadCameraRaw lets std::bad_alloc through before a status has been written, so this byte
    // takes the place of the status.
    out.Value<unsigned char>(kAnswerOutOfMemory);
  } catch (...) {
    ::_exit(3);
  }
  ::_exit(0);
}

// Reads everything the child writes until it closes the pipe or the time is
// up; false when the time ran out.
bool ReadAll(int fd, std::string& data, int timeoutMs) {
  // One deadline covers the whole answer, so a child that sends a little now and then cannot
  // extend its time. The steady clock is not moved by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[1 << 16];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within an int; a wait without
    // data goes back to the deadline test.
    const int ready = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // closed (or broken): the answer is complete or the child failed
    data.append(buffer, size_t(n));
  }
}

// Runs the decoder in a child; the answer's bytes and whether the child
// ended by itself with exit code 0.
bool RunDecoderChild(const TLibRaw& library, const std::string& path, bool exposureOnly, int timeoutMs,
                     std::string& answer) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of programs that another thread may start with exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::bad_alloc();  // out of descriptors or memory
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::bad_alloc();  // the system has no room for another process
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Does not return, so everything below runs in the parent only.
    ServeDecoderChild(library, path, exposureOnly, fds[1]);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. If it were open, the pipe would still have a
  // writer and read would not report the end of the data.
  const bool intime = ReadAll(fds[0], answer, timeoutMs);
  // The kill must come before waitpid, which would otherwise wait for a decoder that hangs.
  if (!intime) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  // Collects the child so that it does not remain as a zombie; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, as in a crash, fails WIFEXITED, and one that left through the
  // catch-all handler has exit code 3. Either way its answer is not used.
  return intime && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string DecoderFailed(const std::string& path) {
  return "Cannot read " + std::filesystem::path(path).filename().string() + ": the raw decoder failed.";
}

}  // namespace

bool ReadCameraRawIsolated(const TLibRaw& library, const std::string& path, TVexoCameraRaw& raw,
                           std::string& message, int timeoutMs) {
  raw = TVexoCameraRaw{};
  message.clear();
  if (!library.Loaded()) {
    message = library.Error();  // nothing of LibRaw runs: nothing to contain
    return false;
  }
  std::string answer;
  const bool ended = RunDecoderChild(library, path, false, timeoutMs, answer);
  TAnswerReader in(answer);
  char magic[4] = {};
  // Starts at a value that is none of the statuses in TAnswer.
  unsigned char kind = 255;
  if (!ended || !in.Bytes(magic, 4) || std::memcmp(magic, kAnswerMagic, 4) != 0 || !in.Value(kind)) {
    message = DecoderFailed(path);
    return false;
  }
  // Passes the child's shortage of memory on as if the file had been decoded in this process.
  if (kind == kAnswerOutOfMemory) throw std::bad_alloc();
  if (kind == kAnswerFailed) {
    if (!in.Text(message)) message = DecoderFailed(path);
    return false;
  }
  unsigned char bayer = 0;
  // Reads in the writer's order and stops at the first value that is missing. An unknown status
  // fails as well, and AtEnd refuses an answer with bytes left over.
  const bool whole = kind == kAnswerRead && in.Value(bayer) && in.Text(raw.Pattern) && in.Value(raw.Maximum) &&
                     in.Value(raw.ExposureTime) && in.Value(raw.Iso) && in.Text(raw.Camera) &&
                     in.Value(raw.Width) && in.Value(raw.Height) && in.Plane(raw.Mosaic) && in.Plane(raw.Red) &&
                     in.Plane(raw.Green) && in.Plane(raw.Blue) && in.AtEnd();
  if (!whole) {
    raw = TVexoCameraRaw{};
    message = DecoderFailed(path);
    return false;
  }
  raw.IsBayer = bayer != 0;
  return true;
}

double ReadRawExposureIsolated(const TLibRaw& library, const std::string& path, int timeoutMs) {
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  if (!library.Loaded()) return unknown;
  std::string answer;
  try {
    // Failure to create the pipe or the child arrives as std::bad_alloc and also gives NaN here,
    // unlike in ReadCameraRawIsolated, which lets it through.
    if (!RunDecoderChild(library, path, true, timeoutMs, answer)) return unknown;
  } catch (const std::bad_alloc&) {
    return unknown;
  }
  TAnswerReader in(answer);
  char magic[4] = {};
  unsigned char kind = 255, bayer = 0;
  std::string pattern;
  double maximum = 0, exposure = unknown;
  // The values before the exposure are read only to get past them. What follows it is ignored, so
  // AtEnd is not asked for here.
  if (!in.Bytes(magic, 4) || std::memcmp(magic, kAnswerMagic, 4) != 0 || !in.Value(kind) || kind != kAnswerRead ||
      !in.Value(bayer) || !in.Text(pattern) || !in.Value(maximum) || !in.Value(exposure))
    return unknown;
  return exposure;
}

// The record front of the image loader.
namespace {

// The loaded-image record of a decoded raw file: a Bayer mosaic demosaiced,
// processed planes as they are.
bool FromCameraRaw(TVexoCameraRaw& raw, TRonchiRawImage& image, std::string& message) {
  TRonchiRawImage result;
  // The sensor's maximum for a mosaic, 65535 for processed planes; either way it is on the scale
  // of the samples stored beside it.
  result.FullScale = raw.Maximum;
  if (raw.IsBayer) {
    // The shift is 0, 0 because the pattern was taken from the mosaic's own first pixel.
    // MosaicToPlanes decides whether the result counts as colour.
    result.IsColour = MosaicToPlanes(raw.Mosaic, ShiftBayerPattern(ChooseBayerPattern(raw.Pattern), 0, 0),
                                     result.Red, result.Green, result.Blue);
  } else {
    // The planes are moved out, so raw must not be used for its samples afterwards.
    result.Red = std::move(raw.Red);
    result.Green = std::move(raw.Green);
    result.Blue = std::move(raw.Blue);
    result.IsColour = true;
  }
  // Gives text such as "RAW Maker Model 6000 x 4000 RGGB, 0.5 s, ISO 100"; the time and the ISO
  // value are left out when they are NaN.
  result.Info = StrFormat("RAW %s %d x %d", raw.Camera.c_str(), raw.Width, raw.Height);
  if (raw.IsBayer) result.Info += " " + raw.Pattern;
  if (!std::isnan(raw.ExposureTime)) result.Info += StrFormat(", %g s", raw.ExposureTime);
  if (!std::isnan(raw.Iso)) result.Info += StrFormat(", ISO %g", raw.Iso);
  return AcceptLoadedImage(result, image, message);
}

}  // namespace

bool LoadCameraRawFile(const std::string& path, TRonchiRawImage& image, std::string& message) {
  image = TRonchiRawImage{};
  TVexoCameraRaw raw;
  // A failed decode skips the conversion, so the image stays empty and the decoder's message is
  // kept.
  return ReadCameraRaw(path, raw, message) && FromCameraRaw(raw, image, message);
}

// Decodes in the calling process with the given library, without the child and its time limit.
bool LoadCameraRawFile(const TLibRaw& library, const std::string& path, TRonchiRawImage& image, std::string& message) {
  image = TRonchiRawImage{};
  TVexoCameraRaw raw;
  return ReadCameraRaw(library, path, raw, message) && FromCameraRaw(raw, image, message);
}

double CameraRawExposureTime(const std::string& path) {
  const double t = ReadRawExposure(path);
  // Callers of this form get 0 for an unknown time and need no NaN test.
  return std::isnan(t) ? 0 : t;
}
