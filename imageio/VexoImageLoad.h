#pragma once
// The general loader of calibration frames (dark, flat, flat dark, bias): the
// Ronchigram loader's formats plus XISF images and camera raw files, and the
// exposure times and header keywords of such files.

#include <string>
#include <vector>

#include "core/RoddierCore.h"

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
