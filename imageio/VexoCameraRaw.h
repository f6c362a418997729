#pragma once
// Camera raw files through LibRaw, which is loaded at run time: from the
// program's own folder first, then the system's library. A file with a 2 x 2
// Bayer mosaic gives the undemosaiced sensor values; any other file is
// processed by LibRaw to linear 16-bit camera RGB without white balance.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/RoddierCore.h"

struct TVexoCameraRaw {
  bool IsBayer = false;          // the file holds a usable 2 x 2 Bayer mosaic
  TDoubleImage Mosaic;           // raw sensor values (Bayer case)
  TDoubleImage Red, Green, Blue; // processed planes (other files)
  std::string Pattern;           // four colour letters of the 2 x 2 cell, reading order
  double Maximum = 0;            // full scale: LibRaw's colour maximum (Bayer) or 65535
  double ExposureTime = std::numeric_limits<double>::quiet_NaN();  // s; NaN unknown
  double Iso = std::numeric_limits<double>::quiet_NaN();           // NaN unknown
  std::string Camera;            // maker and model
  std::int32_t Width = 0, Height = 0;
};

// A LibRaw shared library opened with dlopen, with its entry points
// resolved; closed on destruction.
class TLibRaw {
 public:
  // Tries the candidates in order (paths, or bare library names searched by
  // the dynamic loader). A candidate that does not exist, does not load, or
  // is a LibRaw of another version than the one this program was built for
  // is skipped; when none is left, Error() is
  // "LibRaw not found (" + candidates joined by ", " + ")". A library that
  // lacks one of the needed functions gives "LibRaw without " + its name.
  explicit TLibRaw(const std::vector<std::string>& candidates);
  ~TLibRaw();
  TLibRaw(const TLibRaw&) = delete;
  TLibRaw& operator=(const TLibRaw&) = delete;

  bool Loaded() const;
  const std::string& Error() const;  // empty when loaded
  const std::string& Path() const;   // the candidate that was used
  std::string Version() const;       // libraw_version(), empty when not loaded

  struct TApi;
  const TApi& Api() const;  // only when Loaded()

 private:
  std::unique_ptr<TApi> api_;
  std::string error_, path_;
};

// The LibRaw library names (thread-safe build first) in the program's folder
// (of /proc/self/exe), then the same names for the system's loader search.
std::vector<std::string> DefaultLibRawCandidates();

// The library from DefaultLibRawCandidates, loaded on first use and kept for
// the whole run (a failure is remembered as well).
const TLibRaw& ProgramLibRaw();

// Longest a raw decoder child may take, milliseconds; it is then ended.
constexpr int kRawDecoderTimeoutMs = 120000;

// Reads a raw file with ProgramLibRaw() in a child process (below).
bool ReadCameraRaw(const std::string& path, TVexoCameraRaw& raw, std::string& message);
// Reads a raw file with the given library in this process: a decoder that
// crashes on a damaged file takes the process with it (for tests and fuzzing).
bool ReadCameraRaw(const TLibRaw& library, const std::string& path, TVexoCameraRaw& raw, std::string& message);

// Reads a raw file in a child process (fork) that hands the result back
// through a pipe: LibRaw parses outside files, and a damaged one can make it
// crash, which then ends only the child. A child that crashes, ends without
// a whole result or takes longer than TimeoutMs gives "Cannot read NAME: the
// raw decoder failed."; an allocation failure in the child is thrown here as
// std::bad_alloc, so that it stays an out-of-memory failure.
bool ReadCameraRawIsolated(const TLibRaw& library, const std::string& path, TVexoCameraRaw& raw,
                           std::string& message, int timeoutMs = kRawDecoderTimeoutMs);

// Only opens the file and returns its shutter time in seconds; NaN when
// unknown or when the file cannot be read. The first form opens it in a
// child process, as ReadCameraRaw does.
double ReadRawExposure(const std::string& path);
double ReadRawExposure(const TLibRaw& library, const std::string& path);
double ReadRawExposureIsolated(const TLibRaw& library, const std::string& path,
                               int timeoutMs = kRawDecoderTimeoutMs);

struct TRonchiRawImage;

// The camera raw front of the image loader, reading in a child process: a
// Bayer mosaic demosaiced (the linear sensor data, full scale the raw
// maximum), other files as LibRaw processed them (65535).
bool LoadCameraRawFile(const std::string& path, TRonchiRawImage& image, std::string& message);
// The same with the given library in this process, without the child: a
// decoder that crashes on a damaged file takes the process with it (for
// tests and fuzzing).
bool LoadCameraRawFile(const TLibRaw& library, const std::string& path, TRonchiRawImage& image, std::string& message);

// The exposure of a camera raw file from LibRaw, in seconds; 0 when unknown.
double CameraRawExposureTime(const std::string& path);
