#pragma once
// A small XISF writer for test fixtures. It shares no code with the reader:
// the XML header is put together as text, blocks are compressed by zlib's
// compress2 and liblz4, and shuffling, base64 and hex are written here.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using TBytes = std::vector<std::uint8_t>;

// Sample bytes in the requested byte order.
TBytes XisfSampleBytes(std::span<const std::uint8_t> values);
TBytes XisfSampleBytes(std::span<const std::uint16_t> values, bool bigEndian);
TBytes XisfSampleBytes(std::span<const std::uint32_t> values, bool bigEndian);
TBytes XisfSampleBytes(std::span<const float> values, bool bigEndian);
TBytes XisfSampleBytes(std::span<const double> values, bool bigEndian);

TBytes ZlibCompress(std::span<const std::uint8_t> data);  // zlib stream with header, level 9
TBytes Lz4Compress(std::span<const std::uint8_t> data);   // raw LZ4 block
TBytes Lz4HcCompress(std::span<const std::uint8_t> data); // raw LZ4 block, high compression
// Byte planes: byte 0 of every item, then byte 1, ...; a partial last item stays as it is.
TBytes ShuffleBytes(std::span<const std::uint8_t> data, size_t itemSize);
std::string Base64Text(std::span<const std::uint8_t> data, size_t lineLength = 76);
std::string HexText(std::span<const std::uint8_t> data);

// A complete XML header with one Image element:
// <Image ATTRIBUTES>CHILDREN</Image> inside the xisf root.
std::string XisfHeaderXml(const std::string& imageAttributes, const std::string& children);

// Writes signature, header length (lengthOverride when >= 0), reserved word, the XML and then tail.
void WriteXisfBytes(const std::string& path, const std::string& xml, std::span<const std::uint8_t> tail,
                    std::int64_t lengthOverride = -1);

// An XISF file whose data block is attached right after the header. The
// text "@LOCATION@" in imageAttributes is replaced by
// attachment:position:size with size = block size + sizeDelta.
void WriteXisfAttached(const std::string& path, const std::string& imageAttributes, const std::string& children,
                       std::span<const std::uint8_t> block, std::int64_t sizeDelta = 0);
