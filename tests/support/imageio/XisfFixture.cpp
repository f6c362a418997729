/*
 * Assembles XISF files byte by byte from plain values and text. Samples are first turned into
 * bytes, which a caller may shuffle, compress or write as base64 or hex text before placing them
 * in a file. For an attached block, WriteXisfAttached works out the block position, gets the
 * header text from XisfHeaderXml and passes both to WriteXisfBytes, which puts the fixed prefix in
 * front. The functions share no state, and compression or write errors are thrown as
 * std::runtime_error.
 */
#include "support/imageio/XisfFixture.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Copies each value to its in-memory bytes and emits them forwards or backwards. The 16-bit value
// 0x1234 lies in memory as 34 12, so bigEndian picks index 1, then 0, and gives 12 34.
template <class T>
TBytes Serialise(std::span<const T> values, bool bigEndian) {
  TBytes out;
  out.reserve(values.size() * sizeof(T));
  for (const T& v : values) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));  // the test machine is little-endian (x86-64)
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(bytes[bigEndian ? sizeof(T) - 1 - i : i]);
  }
  return out;
}

// Replaces the first occurrence only and returns the text unchanged when there is none, so
// attributes without the placeholder pass through as they are.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  const size_t pos = text.find(what);
  if (pos != std::string::npos) text.replace(pos, what.size(), with);
  return text;
}

}  // namespace

TBytes XisfSampleBytes(std::span<const std::uint8_t> values) { return TBytes(values.begin(), values.end()); }
TBytes XisfSampleBytes(std::span<const std::uint16_t> values, bool bigEndian) { return Serialise(values, bigEndian); }
TBytes XisfSampleBytes(std::span<const std::uint32_t> values, bool bigEndian) { return Serialise(values, bigEndian); }
TBytes XisfSampleBytes(std::span<const float> values, bool bigEndian) { return Serialise(values, bigEndian); }
TBytes XisfSampleBytes(std::span<const double> values, bool bigEndian) { return Serialise(values, bigEndian); }

TBytes ZlibCompress(std::span<const std::uint8_t> data) {
  // compress2 takes size as the room available and overwrites it with the length produced. The
  // buffer therefore starts at zlib's worst case and is cut down afterwards.
  uLongf size = compressBound(uLong(data.size()));
  TBytes out(size);
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

TBytes Lz4Compress(std::span<const std::uint8_t> data) {
  // LZ4_compressBound is the worst-case output size, so incompressible input still fits. The LZ4
  // interface counts in int, which limits how large the input may be.
  TBytes out(size_t(LZ4_compressBound(int(data.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                     int(data.size()), int(out.size()));
  if (n <= 0) throw std::runtime_error("LZ4_compress_default failed");
  out.resize(size_t(n));
  return out;
}

TBytes Lz4HcCompress(std::span<const std::uint8_t> data) {
  TBytes out(size_t(LZ4_compressBound(int(data.size()))));
  const int n = LZ4_compress_HC(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                int(data.size()), int(out.size()), LZ4HC_CLEVEL_MAX);
  if (n <= 0) throw std::runtime_error("LZ4_compress_HC failed");
  out.resize(size_t(n));
  return out;
}

// Item k's byte b moves to b * items + k. Five bytes 0 1 2 3 4 with itemSize 2 make two items and
// come out as 0 2 1 3 4, the odd last byte keeping its place from the initial copy. itemSize must
// not be zero.
TBytes ShuffleBytes(std::span<const std::uint8_t> data, size_t itemSize) {
  TBytes out(data.begin(), data.end());
  const size_t items = data.size() / itemSize;
  for (size_t k = 0; k < items; ++k)
    for (size_t b = 0; b < itemSize; ++b) out[b * items + k] = data[k * itemSize + b];
  return out;
}

std::string Base64Text(std::span<const std::uint8_t> data, size_t lineLength) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t column = 0;
  auto put = [&](char c) {
    // The break goes in before the next character rather than after a full line, so the text never
    // ends in one. The space after the newline is not counted in the column, and lineLength 0
    // keeps everything on one line.
    if (lineLength > 0 && column == lineLength) {
      text += "\n ";
      column = 0;
    }
    text += c;
    ++column;
  };
  // Three bytes become four 6-bit characters; missing bytes count as zero and their characters
  // become '='. The single byte 0x4D gives the indices 19 and 16, hence "TQ==".
  for (size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t a = data[i], b = i + 1 < data.size() ? data[i + 1] : 0, c = i + 2 < data.size() ? data[i + 2] : 0;
    const std::uint32_t triple = (a << 16) | (b << 8) | c;
    put(kAlphabet[(triple >> 18) & 63]);
    put(kAlphabet[(triple >> 12) & 63]);
    put(i + 1 < data.size() ? kAlphabet[(triple >> 6) & 63] : '=');
    put(i + 2 < data.size() ? kAlphabet[triple & 63] : '=');
  }
  return text;
}

std::string HexText(std::span<const std::uint8_t> data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    // Sixteen bytes make a line of 32 digits; testing before the byte is written avoids a trailing
    // newline.
    if (i > 0 && i % 16 == 0) text += "\n";
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::string XisfHeaderXml(const std::string& imageAttributes, const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n"
         "<Image " + imageAttributes + ">" + children + "</Image>\n"
         "<Metadata><Property id=\"XISF:CreatorApplication\" type=\"String\">fixture</Property></Metadata>\n"
         "</xisf>";
}

void WriteXisfBytes(const std::string& path, const std::string& xml, std::span<const std::uint8_t> tail,
                    std::int64_t lengthOverride) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A negative override means the true XML size. The length is stored lowest byte first, so 300 is
  // written as 44, 1, 0, 0.
  const std::uint32_t length = lengthOverride >= 0 ? std::uint32_t(lengthOverride) : std::uint32_t(xml.size());
  const unsigned char prefix[16] = {'X', 'I', 'S', 'F', '0', '1', '0', '0',
                                    (unsigned char)(length & 255), (unsigned char)((length >> 8) & 255),
                                    (unsigned char)((length >> 16) & 255), (unsigned char)(length >> 24),
                                    0, 0, 0, 0};
  out.write(reinterpret_cast<const char*>(prefix), 16);
  out.write(xml.data(), std::streamsize(xml.size()));
  out.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteXisfAttached(const std::string& path, const std::string& imageAttributes, const std::string& children,
                       std::span<const std::uint8_t> block, std::int64_t sizeDelta) {
  // The position depends on the header length, which depends on the digits
  // of the position: iterate until it no longer changes.
  std::uint64_t position = 0;
  std::string xml;
  // If the XML takes 500 bytes with position 0, the next try is 516; its two extra digits make the
  // XML 502 bytes, so 518 follows and then holds. sizeDelta changes only the size stated in the
  // header, while the block is written whole.
  for (;;) {
    const std::string location = "location=\"attachment:" + std::to_string(position) + ":" +
                                 std::to_string(std::int64_t(block.size()) + sizeDelta) + "\"";
    xml = XisfHeaderXml(Replace(imageAttributes, "@LOCATION@", location), children);
    if (position == 16 + xml.size()) break;
    position = 16 + xml.size();
  }
  WriteXisfBytes(path, xml, block);
}
