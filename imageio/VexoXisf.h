#pragma once
// Reader for the first image of a monolithic XISF 1.0 file: the XML header
// (parsed with pugixml), attached, inline and embedded data blocks, zlib and
// LZ4 compression with optional byte shuffling, and the FITS keywords and
// colour filter pattern of the image. Samples keep their stored values
// (no scaling); FullScale tells where saturation lies.
//
// Every function reports failure as false plus a fixed lower-case message;
// no exception leaves the module.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/RoddierCore.h"

// Sample formats, as stored in TXisfImage::SampleFormat.
enum : std::int32_t {
  kXisfUInt8 = 0,
  kXisfUInt16 = 1,
  kXisfUInt32 = 2,
  kXisfFloat32 = 3,
  kXisfFloat64 = 4,
};

struct TXisfImage {
  std::vector<TDoubleImage> Planes;  // one Height x Width plane per channel
  std::int32_t Width = 0, Height = 0, Channels = 0;
  std::int32_t SampleFormat = 0;      // kXisfUInt8 .. kXisfFloat64
  std::string ColorSpace;             // "Gray" when the file gives none
  std::string CfaPattern;             // upper case, e.g. "RGGB"; empty without a mosaic
  std::vector<std::string> Keywords;  // "NAME=value", one per FITSKeyword
  std::string Compression;            // compression attribute as written
  double FullScale = 0;               // 255, 65535, 4294967295 or the float upper bound; 0 unknown
  bool operator==(const TXisfImage&) const = default;
};

// Bytes per sample of a sample format: 1, 2, 4, 4, 8; 0 for an unknown one.
int XisfBytesPerSample(std::int32_t sampleFormat);

// Reads the signature, the header length and parses the XML header.
bool ReadXisfHeader(const std::string& path, pugi::xml_document& header, std::string& message);

// Header and Image element only: everything of TXisfImage except Planes.
bool ReadXisfImageInfo(const std::string& path, TXisfImage& image, std::string& message);

// The first image with its planes.
bool ReadXisfImage(const std::string& path, TXisfImage& image, std::string& message);

// The raw (still compressed) bytes of the image's data block, read from the
// file for an attachment or decoded from base64 / hex text for inline and
// embedded blocks. imageElement is the file's Image element.
bool LoadXisfDataBlock(const std::string& path, const pugi::xml_node& imageElement, std::vector<std::uint8_t>& block,
                       std::string& message);

// Decompresses a block after its compression and subblocks attributes.
// An empty compression copies the input.
bool DecompressXisfBlock(std::span<const std::uint8_t> input, const std::string& compression,
                         const std::string& subblocks, std::vector<std::uint8_t>& output, std::string& message);

// Decodes one raw LZ4 block (no frame header) that must expand to exactly
// expectedSize bytes. False for any damage; output is then unspecified.
bool DecodeLz4Block(std::span<const std::uint8_t> input, size_t expectedSize, std::vector<std::uint8_t>& output);

// Undoes byte shuffling: the input holds byte 0 of every item, then byte 1 of
// every item, ...; the result holds the items again. The last
// (size mod itemSize) bytes were not shuffled and are copied as they are.
std::vector<std::uint8_t> UnshuffleBytes(std::span<const std::uint8_t> data, size_t itemSize);

struct TRonchiRawImage;

// The XISF front of the image loader: the first image of an XISF file; one
// or two channels are a mosaic (demosaiced after the file's colour filter
// pattern) or mono, three or more are red, green and blue. Fails with the
// reader's message, or "The image is too small." below 16 pixels in width or
// height.
bool LoadXisfImageFile(const std::string& path, TRonchiRawImage& image, std::string& message);

// Appends the XISF image's geometry as NAXISn, its FITS keywords (the first
// of each name) and BAYERPAT from its colour filter pattern unless the
// keywords give a non-empty one; false when the header cannot be read.
bool ReadXisfKeywords(const std::string& path, std::vector<std::string>& list);
