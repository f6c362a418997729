#include "report/RonchiWftExport.h"

#include "fit/RonchiWavefront.h"
#include "report/RonchiReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

// DFTFringe reads plain fixed-point text; 18 significant digits are more
// than a double holds, so this only suppresses exponents.
std::string WftNumber(double value) { return FormatFixedDigits(value, 10, 18); }

[[noreturn]] void ThrowFileError(const std::string& fileName, int error) {
  throw std::runtime_error(
      StrFormat("Cannot write \"%s\": %s.", fileName.c_str(), std::system_category().message(error).c_str()));
}

// The file descriptor of an open temporary file; closed on destruction.
class TFileHandle {
 public:
  explicit TFileHandle(int fd) : fd_(fd) {}
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Closes now and returns 0 or the errno of close (which may report a
  // delayed write error).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of Text, flushes it to the disk; 0 or an errno.
int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Makes a rename in the folder of Path durable (best effort: not every file
// system lets a folder be synced).
void SyncParentFolder(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string WftText(const TWavefrontResult& result, const TWftExportParams& params) {
  // Written as negated comparisons so that NaN fails like a value out of range.
  if (!(params.Lambda > 0)) throw std::runtime_error("Wavelength must be greater than zero for DFTFringe export.");
  if (!(params.Radius > 0)) throw std::runtime_error("The outer pupil radius must be greater than zero.");
  const double e = params.Radius - 0.5;
  if (!(e > 1)) throw std::runtime_error("The outer pupil radius is too small for DFTFringe export.");
  if (!(params.Diameter > 0)) throw std::runtime_error("The mirror/aperture diameter must be greater than zero.");
  const TDoubleImage& map = params.UseCorrected ? result.Corrected : result.Wavefront;
  const int w = Width(map), h = Height(map);
  if (w < 2 || h < 2) throw std::runtime_error("The wavefront map is unavailable or has invalid dimensions.");
  if (Height(result.Pupil) != h || Width(result.Pupil) != w)
    throw std::runtime_error("The mask dimensions do not match the exported map.");
  const double o = params.ObstructionRadius * e / params.Radius;

  std::string text;
  text.reserve(size_t(w) * size_t(h) * 15 + 256);
  const auto line = [&text](const std::string& item) {
    text += item;
    text += "\r\n";
  };
  line(std::to_string(w));
  line(std::to_string(h));
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c) {
      double waves = result.Pupil[r][c] != 0 ? map[r][c] / params.Lambda : 0;
      if (!std::isfinite(waves)) waves = 0;
      line(WftNumber(waves));
    }
  line("outside ellipse " + WftNumber(params.CenterX) + " " + WftNumber(params.CenterY) + " " + WftNumber(e) + " " +
       WftNumber(e));
  if (o > 0)
    line("obstruction ellipse " + WftNumber(params.ObstructionCenterX) + " " + WftNumber(params.ObstructionCenterY) +
         " " + WftNumber(o) + " " + WftNumber(o));
  line("DIAM " + WftNumber(params.Diameter));
  line("ROC " + WftNumber(params.Roc));
  line("Lambda " + WftNumber(params.Lambda));
  if (params.WriteTrailer) line("Do Not use null1");
  return text;
}

void WriteWft(const std::string& fileName, const TWavefrontResult& result, const TWftExportParams& params) {
  const std::string text = WftText(result, params);
  const std::string tempName = fileName + ".tmp";
  TFileHandle file(::open(tempName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.Get() < 0) ThrowFileError(fileName, errno);
  int error = WriteAll(file.Get(), text);
  const int closeError = file.Close();
  if (error == 0) error = closeError;
  if (error == 0 && std::rename(tempName.c_str(), fileName.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tempName.c_str());
    ThrowFileError(fileName, error);
  }
  SyncParentFolder(fileName);
}

TWftExportParams RonchiWftParams(const TWavefrontResult& map, const TRonchiInstrument& instrument) {
  const int w = Width(map.Wavefront), h = Height(map.Wavefront);
  TWftExportParams params;
  params.Diameter = instrument.Aperture;
  params.Roc = 2 * instrument.FocalLength;
  params.Lambda = instrument.Wavelength;
  params.CenterX = (w - 1) * 0.5;
  params.CenterY = (h - 1) * 0.5;
  params.Radius = (std::min(w, h) - 1) * 0.5;
  params.ObstructionCenterX = params.CenterX;
  params.ObstructionCenterY = params.CenterY;
  params.ObstructionRadius = instrument.Obstruction * params.Radius;
  params.UseCorrected = true;
  params.WriteTrailer = true;
  return params;
}

TWavefrontResult RonchiWftMap(const TRonchiFitResult& fit, double obstruction) {
  const TWavefrontResult& map = fit.MapResult;
  const int side = Width(map.Wavefront);
  if (side != Height(map.Wavefront) || side < 16 || fit.Modes.empty()) return map;
  // The aberrations the result's map left out are those whose coefficients it did not include.
  bool removeComa = false, removeAstigmatism = false, removeSpherical = false;
  for (const TZernikeCoefficient& c : map.Coefficients) {
    if (c.Included) continue;
    removeComa |= c.N == 3 && std::abs(c.M) == 1;
    removeAstigmatism |= c.N == 2 && std::abs(c.M) == 2;
    removeSpherical |= c.N == 4 && c.M == 0;
  }
  const double ellipse = RonchiWftParams(map, {.Obstruction = obstruction}).Radius - 0.5;
  return EvaluateWavefront(fit.Modes, obstruction, side, removeComa, removeAstigmatism, removeSpherical, ellipse);
}

void ExportRonchiWft(const std::string& fileName, const TRonchiFitResult& fit, const TRonchiInstrument& instrument) {
  const TWavefrontResult& map = fit.MapResult;
  if (Width(map.Wavefront) < 2 || Height(map.Wavefront) < 2) throw std::runtime_error("No Ronchi wavefront to export.");
  WriteWft(fileName, RonchiWftMap(fit, instrument.Obstruction), RonchiWftParams(map, instrument));
}
