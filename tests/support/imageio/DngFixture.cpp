/*
 * Assembles a whole DNG file in memory and writes it out in one go. The tags are collected as
 * entries with ready encoded payloads, sorted, and serialised into a main directory, followed by
 * an optional EXIF directory and then the samples. Offsets that depend on directory sizes start as
 * zero and are patched once those sizes are known, so entries must not be added or resized after
 * the layout has been computed.
 */
#include "support/imageio/DngFixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace {

enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10 };

// One directory entry before layout. Count is the number of values of Type, not of bytes: three
// shorts have Count 3 and a Payload of 6 bytes.
struct TEntry {
  std::uint16_t Tag, Type;
  std::uint32_t Count;
  std::vector<std::uint8_t> Payload;  // little-endian values
};

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

TEntry Shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  TEntry e{tag, kShort, std::uint32_t(values.size()), {}};
  for (auto v : values) Put16(e.Payload, v);
  return e;
}
TEntry Longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  TEntry e{tag, kLong, std::uint32_t(values.size()), {}};
  for (auto v : values) Put32(e.Payload, v);
  return e;
}
TEntry Bytes(std::uint16_t tag, std::vector<std::uint8_t> values) {
  return {tag, kByte, std::uint32_t(values.size()), std::move(values)};
}
// TIFF counts the terminating NUL, so "Vexo" has a count of 5.
TEntry Ascii(std::uint16_t tag, const std::string& text) {
  TEntry e{tag, kAscii, std::uint32_t(text.size() + 1), std::vector<std::uint8_t>(text.begin(), text.end())};
  e.Payload.push_back(0);
  return e;
}
TEntry Rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
  TEntry e{tag, kRational, 1, {}};
  Put32(e.Payload, numerator);
  Put32(e.Payload, denominator);
  return e;
}
TEntry IdentityMatrix(std::uint16_t tag) {
  TEntry e{tag, kSRational, 9, {}};
  // Each value is a numerator and denominator pair; i = 0, 4 and 8 are the diagonal and become
  // 1/1, the rest 0/1.
  for (int i = 0; i < 9; ++i) {
    Put32(e.Payload, i % 4 == 0 ? 1 : 0);
    Put32(e.Payload, 1);
  }
  return e;
}

// Letters other than R and G fall through to 2, the code for blue.
std::uint8_t CfaColour(char letter) { return letter == 'R' ? 0 : letter == 'G' ? 1 : 2; }

// One IFD written at offset: entry count, entries, next-IFD 0, then the
// values longer than 4 bytes (word aligned).
std::vector<std::uint8_t> SerialiseIfd(const std::vector<TEntry>& entries, std::uint32_t offset) {
  std::vector<std::uint8_t> out, extra;
  // Long values start behind the entry count (2 bytes), 12 bytes per entry and the next-directory
  // field (4 bytes). Two entries at offset 8 put them at 38.
  const std::uint32_t extraOffset = offset + 2 + 12 * std::uint32_t(entries.size()) + 4;
  Put16(out, std::uint32_t(entries.size()));
  for (const TEntry& e : entries) {
    Put16(out, e.Tag);
    Put16(out, e.Type);
    Put32(out, e.Count);
    // A payload of up to 4 bytes sits in the offset field itself, left-aligned and padded with
    // zeros; a single short takes its first two bytes.
    if (e.Payload.size() <= 4) {
      std::vector<std::uint8_t> value = e.Payload;
      value.resize(4, 0);
      out.insert(out.end(), value.begin(), value.end());
    } else {
      Put32(out, extraOffset + std::uint32_t(extra.size()));
      extra.insert(extra.end(), e.Payload.begin(), e.Payload.end());
      if (extra.size() % 2) extra.push_back(0);
    }
  }
  Put32(out, 0);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

void WriteDng(const std::string& path, const TDngFixture& dng) {
  const bool cfa = !dng.CfaPattern.empty();
  const std::uint32_t samples = cfa ? 1 : 3;
  // Two bytes per sample: 40 x 30 gives 2400 bytes as a mosaic and 7200 as RGB.
  const std::uint32_t stripBytes = std::uint32_t(dng.Width) * std::uint32_t(dng.Height) * samples * 2;
  if (dng.Samples.size() * 2 != stripBytes) throw std::runtime_error("DNG fixture: wrong sample count");

  std::vector<TEntry> entries = {
      Longs(254, {0}),  // NewSubFileType: main image
      Longs(256, {std::uint32_t(dng.Width)}),
      Longs(257, {std::uint32_t(dng.Height)}),
      cfa ? Shorts(258, {16}) : Shorts(258, {16, 16, 16}),
      Shorts(259, {1}),                    // no compression
      Shorts(262, {cfa ? 32803u : 34892u}),  // CFA or LinearRaw
      Ascii(271, dng.Make),
      Ascii(272, dng.Model),
      Longs(273, {0}),  // StripOffsets, patched below
      Shorts(274, {1}),
      Shorts(277, {samples}),
      Longs(278, {std::uint32_t(dng.Height)}),
      Longs(279, {stripBytes}),
      Shorts(284, {1}),
      Longs(50717, {std::uint32_t(dng.WhiteLevel)}),
      Bytes(50706, {1, 4, 0, 0}),  // DNGVersion
      Ascii(50708, dng.Make + " " + dng.Model),
      IdentityMatrix(50721),  // ColorMatrix1
      Shorts(50778, {21}),    // CalibrationIlluminant1: D65
  };
  if (cfa) {
    entries.push_back(Shorts(33421, {2, 2}));
    entries.push_back(Bytes(33422, {CfaColour(dng.CfaPattern[0]), CfaColour(dng.CfaPattern[1]),
                                    CfaColour(dng.CfaPattern[2]), CfaColour(dng.CfaPattern[3])}));
    entries.push_back(Bytes(50710, {0, 1, 2}));  // CFAPlaneColor
    entries.push_back(Shorts(50711, {1}));       // CFALayout: rectangular
  }
  // Exposure is stored in whole milliseconds, so 0.25 s becomes 250/1000.
  if (dng.ExposureTime > 0) entries.push_back(Rational(33434, std::uint32_t(std::lround(dng.ExposureTime * 1000)), 1000));
  // ISO speed lives in the EXIF sub-IFD.
  std::vector<TEntry> exif;
  if (dng.Iso > 0) {
    exif.push_back(Shorts(34855, {std::uint32_t(dng.Iso)}));
    entries.push_back(Longs(34665, {0}));  // ExifIFD offset, patched below
  }
  // TIFF requires ascending tag order within a directory, and the entries above are appended out
  // of order.
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });

  // Layout: header, IFD0 with its long values, EXIF IFD with its long values, strip.
  const std::uint32_t ifdOffset = 8;
  // The size of a directory does not depend on its offset, so serialising at 0 is enough to
  // measure it. The patch below swaps one 4-byte value for another and leaves the sizes valid.
  const std::uint32_t exifOffset = ifdOffset + std::uint32_t(SerialiseIfd(entries, 0).size());
  const std::uint32_t stripOffset = exifOffset + (exif.empty() ? 0 : std::uint32_t(SerialiseIfd(exif, 0).size()));
  for (TEntry& e : entries)
    if (e.Tag == 273 || e.Tag == 34665) {
      e.Payload.clear();
      Put32(e.Payload, e.Tag == 273 ? stripOffset : exifOffset);
    }
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  Put32(out, ifdOffset);
  const std::vector<std::uint8_t> ifd0 = SerialiseIfd(entries, ifdOffset);
  out.insert(out.end(), ifd0.begin(), ifd0.end());
  if (!exif.empty()) {
    const std::vector<std::uint8_t> exifIfd = SerialiseIfd(exif, exifOffset);
    out.insert(out.end(), exifIfd.begin(), exifIfd.end());
  }
  // Header and directories must end exactly where StripOffsets points, otherwise a reader would
  // take the wrong bytes for samples.
  if (out.size() != stripOffset) throw std::runtime_error("DNG fixture: layout error");
  for (std::uint16_t v : dng.Samples) Put16(out, v);

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}
