#pragma once
// The general loader of calibration frames (dark, flat, flat dark, bias): the
// Ronchigram loader's formats plus XISF images and camera raw files, and the
// exposure times and header keywords of such files.

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/RoddierCore.h"

class QImage;
class TLibRaw;
struct TFitsHeader;

// A decoded calibration frame; the fields of TRonchiRawImage.
struct TVexoRawImage {
  TDoubleImage Red;    // red plane; for a mono image the only plane
  TDoubleImage Green;  // empty for a mono image
  TDoubleImage Blue;   // empty for a mono image
  bool IsColour = false;
  double FullScale = 0;  // value of sensor or file full scale; 0 unknown
  std::string Info;      // one line describing the file
  bool operator==(const TVexoRawImage&) const = default;
};

// One colour of 16-bit channels.
struct TVexoColour16 {
  std::uint16_t Red = 0, Green = 0, Blue = 0, Alpha = 65535;
  bool operator==(const TVexoColour16&) const = default;
};

// The decode target of the raster front: three planes of 16-bit words (red,
// green, blue; width x height each, row-major), 6 bytes per pixel instead of
// a 64-bit colour, plus a 32-bit index plane while a palette image is filled.
class TVexoCaptureImage {
 public:
  // Colour of an index outside the palette: opaque black, as Qt's codecs
  // give it.
  static constexpr TVexoColour16 kDefaultColour{0, 0, 0, 65535};

  // Allocates the three planes (zero) and drops the index plane.
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Keeps red, green and blue of the colour; alpha is not stored.
  void SetColour(int x, int y, TVexoColour16 colour);
  // The stored channels with alpha 65535.
  TVexoColour16 Colour(int x, int y) const;

  // Allocates the index plane on first use and keeps the index there.
  void SetIndex(int x, int y, std::uint32_t index);
  // The stored index; 0 when there is no index plane.
  std::uint32_t Index(int x, int y) const;
  bool HasIndexPlane() const { return !index_.empty(); }

  // Writes every stored index's palette colour into the planes (an index
  // outside the palette gives kDefaultColour) and drops the index plane.
  // Without an index plane nothing changes.
  void ResolvePalette(std::span<const TVexoColour16> palette);

  // Takes over a decoded image: palette images (1- and 8-bit indexed) go
  // through the index plane and ResolvePalette, every other layout as its
  // 16-bit channels (8-bit channels x257).
  void Capture(const QImage& image);

  const std::vector<std::uint16_t>& RedPlane() const { return red_; }
  const std::vector<std::uint16_t>& GreenPlane() const { return green_; }
  const std::vector<std::uint16_t>& BluePlane() const { return blue_; }

 private:
  size_t Offset(int x, int y) const {
    assert(x >= 0 && x < width_ && y >= 0 && y < height_);
    return size_t(y) * size_t(width_) + size_t(x);
  }
  int width_ = 0, height_ = 0;
  std::vector<std::uint16_t> red_, green_, blue_;
  std::vector<std::uint32_t> index_;
};

// Loads a calibration frame. Dispatch: the XISF signature (whatever the
// name), then a camera raw extension, then a FITS name, else the raster
// codecs. False with a message on failure ("File not found: PATH", "Cannot
// read NAME: why" for FITS and raster files, the XISF and raw readers' own
// messages, "Unsupported image format .EXT.", "The image is too small."),
// and Image is then empty. The message is empty on success.
bool LoadImageFile(const std::string& path, TVexoRawImage& image, std::string& message);

// The nominal full scale of integer FITS data: 255 s + z (BITPIX 8),
// 32767 s + z (16), 2147483647 s + z (32) with s = BSCALE (1 when 0) and
// z = BZERO; 0 for floating-point data or a result not above 0.
double FitsNominalFullScale(const TFitsHeader& header);

// True when the file's first eight bytes are "XISF0100", whatever its name.
bool IsXisfFile(const std::string& path);

// True for the camera raw extensions (.cr2, .nef, .dng, ...), compared in lower case.
bool IsCameraRawFileName(const std::string& path);

// The XISF front: the first image of an XISF file; one or two channels are a
// mosaic (demosaiced after the file's colour filter pattern) or mono, three
// or more are red, green and blue. Fails with the reader's message, or
// "The image is too small." below 16 pixels in width or height.
bool LoadXisfImageFile(const std::string& path, TVexoRawImage& image, std::string& message);

// The camera raw front: a Bayer mosaic demosaiced, other files as LibRaw
// processed them; FullScale is the raw maximum (65535 for processed files).
bool LoadCameraRawFile(const std::string& path, TVexoRawImage& image, std::string& message);
// The same with the given library in this process, without the child that
// LoadImageFile reads raw files in: a decoder that crashes on a damaged file
// takes the process with it (for tests and fuzzing).
bool LoadCameraRawFile(const TLibRaw& library, const std::string& path, TVexoRawImage& image, std::string& message);

// Percentile p (per cent) with the sub-sampling of ImagePercentile, skipping
// NaN and infinite samples; 0 when no sample is left.
double ImagePercentileFinite(const TDoubleImage& image, double p);

// SelectChannel on a calibration frame, with ImagePercentileFinite for the
// automatic choice.
bool SelectImageChannel(const TVexoRawImage& raw, int requested, TDoubleImage& image, int& usedChannel);

// In place: image minus dark plus the dark's median (ImagePercentileFinite),
// floored at 0; pixels at or above 0.995 x fullScale stay as they are. False
// with a message on a size mismatch, the image then unchanged.
bool SubtractDarkInPlace(TDoubleImage& image, const TDoubleImage& dark, double fullScale, std::string& message);

// Fills list (cleared first) with "KEYWORD=value" entries: for an XISF file
// its geometry as NAXISn, its FITS keywords and BAYERPAT from its colour
// filter pattern (true when the header was read); for a FITS name the header
// cards (true only when the END card was found). False for other files.
bool ReadHeaderKeywords(const std::string& path, std::vector<std::string>& list);

// Exposure in seconds from LibRaw for a camera raw file, otherwise from the
// EXPTIME or else EXPOSURE keyword; 0 when unknown.
double ReadExposureTime(const std::string& path);
