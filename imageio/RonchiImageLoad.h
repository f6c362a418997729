#pragma once
// The image loader: one table of the file formats the program reads, and the
// entry that loads a Ronchigram or a calibration frame through it. The table
// also gives the header keywords and exposure time of a file, its load cost
// before decoding, the file dialogs' filter and the desktop file's types.
// A new format is a front (a function that fills TRonchiRawImage) and a row.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "imageio/RonchiRawImage.h"

// One readable file format.
struct TRonchiImageFormat {
  const char* Name;        // as the file dialogs show it: "FITS", "Camera raw"
  const char* Extensions;  // lower case with the dot, separated by spaces: ".fit .fits .fts"
  const char* Signature;   // first bytes that name the format whatever the file is called; nullptr: none
  const char* MimeTypes;   // the desktop file's types, separated by ";"; empty: none registered
  const char* Codec;       // the Qt codec of a raster format ("png"); nullptr for the others
  bool KeepsDepth;         // the raster codec may hold 16-bit samples (PNG, TIFF)
  // Fills Raw; false with a message, or throws std::runtime_error.
  bool (*Load)(const std::string& path, const TRonchiImageFormat& format, TRonchiRawImage& raw, std::string& message);
  // Appends "KEYWORD=value" entries of the header; true when it was read.
  // nullptr: the format has no keywords.
  bool (*Keywords)(const std::string& path, std::vector<std::string>& list);
  // Exposure in seconds, 0 when unknown; nullptr: EXPTIME, else EXPOSURE,
  // of the keywords.
  double (*Exposure)(const std::string& path);
  // The size limit: bytes that loading and measuring the file costs at most
  // (LoadCostBytes), known before it is decoded.
  std::uint64_t (*LoadCost)(const std::string& path, const TRonchiImageFormat& format);
};

// The readable formats: FITS, PNG, TIFF, JPEG, BMP, XISF, camera raw.
std::span<const TRonchiImageFormat> ImageFormats();

// The format of the file: the one whose signature the file starts with,
// else the one of its lower-cased extension (from the last "." of the file
// name); nullptr when neither matches.
const TRonchiImageFormat* FindImageFormat(const std::string& path);

// The extensions of one format, or of all formats in table order.
std::vector<std::string> FormatExtensions(const TRonchiImageFormat& format);
std::vector<std::string> ImageFileExtensions();

// The filter of the file dialogs that open images: "Supported images (...)"
// with every extension, one entry per format, then "All files (*)", joined
// by ";;".
std::string ImageFileDialogFilter();

// The MIME types of the formats in table order, for the desktop file.
std::vector<std::string> ImageMimeTypes();

// Loads an image file of any format of the table, chosen by FindImageFormat.
// False with a message on failure ("File not found: PATH", "Cannot read
// NAME: why" when a reader throws, the XISF and raw readers' own messages,
// "Unsupported image format .EXT.", "The image is too small."), and Raw is
// then empty. The message is empty on success.
bool LoadRonchiImage(const std::string& path, TRonchiRawImage& raw, std::string& message);

// The frame shared by the image loaders: false with "File not found: PATH"
// unless path names a regular file, else the result of load(), with any
// exception it throws turned into "Cannot read NAME: why" (NAME without
// folder). Message is cleared first.
bool GuardedImageLoad(const std::string& path, std::string& message, const std::function<bool()>& load);

// Fills list (cleared first) with the "KEYWORD=value" entries of the file's
// header: for an XISF file its geometry as NAXISn, its FITS keywords and
// BAYERPAT from its colour filter pattern (true when the header was read);
// for a FITS file the header cards (true only when the END card was found).
// False for other files.
bool ReadHeaderKeywords(const std::string& path, std::vector<std::string>& list);

// Exposure in seconds: from LibRaw for a camera raw file, otherwise from the
// EXPTIME or else EXPOSURE keyword; 0 when unknown.
double ReadExposureTime(const std::string& path);

// Bytes that loading and measuring the image file Path costs at most while
// it is in flight, known before it is decoded: for a raster file the pixels
// its header declares times kMeasureBytesPerPixel (RasterLoadCostBytes);
// any other file counts one pixel per byte of its length (a bound for FITS;
// a compressed XISF or raw file can hold more pixels than bytes).
std::uint64_t LoadCostBytes(const std::string& path);
