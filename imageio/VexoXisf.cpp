/*
 * Decodes the first image of an XISF file into planes of doubles in stages: the header is read and
 * parsed, the Image element checked, its data block fetched as bytes, decompressed and unshuffled,
 * and the samples converted one at a time. The stages live in the unnamed namespace and may throw;
 * the exported readers around them catch standard exceptions, empty their result and put the text
 * into the message. Each stage checks declared sizes against what it already knows before it
 * allocates. The last part turns the result into the loader's colour planes or into a keyword
 * list.
 */
#include "imageio/VexoXisf.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/RonchiText.h"
#include "imageio/VexoRasterLimits.h"
#include "imageio/RonchiRawImage.h"
#include "imageio/VexoDebayer.h"

namespace {

constexpr char kSignature[] = "XISF0100";
constexpr std::int64_t kMaxPixels = 500000000;
constexpr std::int64_t kMaxUncompressed = 2147483647;

// Neither deflate (at most 1032:1) nor LZ4 (at most 255:1, one length byte
// adds 255 bytes) can expand a block further than this; a declared size above
// the bound marks a damaged block before anything is allocated for it.
constexpr std::uint64_t kZlibMaxRatio = 1032;
constexpr std::uint64_t kLz4MaxRatio = 255;
// Keeps tiny blocks from failing the ratio test. With 1000 compressed bytes the test lets through
// up to 1000 * 1032 + 1024 = 1033024 bytes for zlib and 1000 * 255 + 1024 = 256024 for LZ4.
constexpr std::uint64_t kRatioSlack = 1024;

std::string Upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

bool SameText(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  // The loop ends when either text ends, so the two are equal only if both stand at their
  // terminator here; "Gray" and "Grayscale" part at this point.
  return *a == *b;
}

// Always returns at least one part, so callers may read element 0 without a check: n separators
// give n + 1 parts, empty ones included. "8::3" gives "8", "", "3", and an empty text gives one
// empty part.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(separator, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// A whole decimal integer (blanks around and a leading "+" allowed), else fallback.
template <class T>
T ParseInteger(const std::string& text, T fallback) {
  std::string s = TrimControl(text);
  // std::from_chars accepts a leading minus but no plus, so the plus has to go first.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  T value{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing characters and values outside T count as failures too. As a 32-bit integer, "12x" and
  // "99999999999" both give the fallback, so callers choose a fallback that their own range check
  // rejects.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return fallback;
  return value;
}

// A finite number with "." as decimal separator.
bool ParseNumber(const std::string& text, double& value) {
  std::string s = TrimControl(text);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // std::from_chars also reads "inf" and "nan", which is why finiteness is tested separately. On
  // failure value may still have been written, so the caller must look at the result first.
  return !s.empty() && error == std::errc() && end == s.data() + s.size() && std::isfinite(value);
}

pugi::xml_node ChildElement(const pugi::xml_node& parent, const char* name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element && SameText(child.name(), name)) return child;
  return {};
}

// Attribute value, names compared without case; empty when absent.
std::string Attribute(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (SameText(a.name(), name)) return a.value();
  // An absent attribute and an empty one look the same to the caller; the code that reads
  // colorSpace, compression and subblocks relies on that to apply its defaults.
  return {};
}

// The element's own character data (all text children, in order).
std::string ElementText(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

pugi::xml_node ImageElement(const pugi::xml_document& header) {
  // Looks at direct children of the root element only and takes the first match. Without a root or
  // an Image the node is null, which ParseImageInfo reports.
  return ChildElement(header.document_element(), "Image");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Hex: digit pairs, everything else ignored. Otherwise base64 (RFC 4648)
// without blanks, tabs and line breaks; decoding stops at the padding.
bool DecodeText(const std::string& text, const std::string& encoding, std::vector<std::uint8_t>& out,
                std::string& message) {
  out.clear();
  if (Lower(encoding) == "hex") {
    out.reserve(text.size() / 2);
    // Holds the first digit of a pair, or -1 between pairs. Ignored characters do not break a
    // pair, so "4 1" still gives the byte 0x41; a single digit left at the end is dropped.
    int high = -1;
    for (char c : text) {
      const int d = HexDigit(c);
      if (d < 0) continue;
      if (high < 0) {
        high = d;
      } else {
        out.push_back(std::uint8_t(high * 16 + d));
        high = -1;
      }
    }
    return true;
  }
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') break;
    const int d = Base64Digit(c);
    if (d < 0) {
      message = "bad base64 data";
      return false;
    }
    // Six bits enter per character and a byte leaves as soon as eight are there. For "QUI=" the
    // digits are 16, 20 and 8: after two, 1044 >> 4 gives 65 and 4 bits stay; the third makes 4 *
    // 64 + 8 = 264, and 264 >> 2 gives 66.
    bits = (bits << 6) | std::uint32_t(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(std::uint8_t(bits >> count));
      // Drops the bits already written, so at most six remain and the next shift cannot push old
      // data through the top of the 32-bit word.
      bits &= (1u << count) - 1;
    }
  }
  return true;
}

// Decodes an LZ4 block into out[0 .. capacity); true only when it fills
// exactly capacity bytes without reading or writing out of bounds.
bool DecodeLz4Into(const std::uint8_t* in, size_t inSize, std::uint8_t* out, size_t capacity) {
  // ip <= inSize and op <= capacity hold throughout. The bounds tests below subtract from the
  // limits instead of adding to the positions, so a huge length cannot wrap around and pass.
  size_t ip = 0, op = 0;
  while (ip < inSize) {
    const unsigned token = in[ip++];
    size_t literals = token >> 4;
    // A nibble of 15 means the length goes on in the following bytes, up to and including the
    // first one that is not 255. The bytes 255 and 10 make 15 + 255 + 10 = 280 literals.
    if (literals == 15) {
      std::uint8_t b;
      do {
        if (ip >= inSize) return false;
        b = in[ip++];
        literals += b;
      } while (b == 255);
    }
    if (literals > inSize - ip || literals > capacity - op) return false;
    if (literals > 0) std::memcpy(out + op, in + ip, literals);  // out may be null for an empty block
    ip += literals;
    op += literals;
    if (ip == inSize) break;  // the last sequence has literals only
    if (inSize - ip < 2) return false;
    // The distance back into the output is stored low byte first. Zero, or more than has been
    // written so far, would point outside the decoded data and is rejected below.
    const size_t offset = size_t(in[ip]) | (size_t(in[ip + 1]) << 8);
    ip += 2;
    if (offset == 0 || offset > op) return false;
    // The shortest match is four bytes, so the nibble stores the length less 4. A nibble of 15
    // followed by the byte 3 gives 15 + 4 + 3 = 22.
    size_t length = (token & 15) + 4;
    if ((token & 15) == 15) {
      std::uint8_t b;
      do {
        if (ip >= inSize) return false;
        b = in[ip++];
        length += b;
      } while (b == 255);
    }
    if (length > capacity - op) return false;
    // Must go byte by byte and forwards: with offset 1 each step reads the byte the step before
    // has just written, which repeats one byte length times. memcpy does not allow such overlap.
    for (size_t i = 0; i < length; ++i, ++op) out[op] = out[op - offset];  // overlap allowed
  }
  return op == capacity;
}

// Inflates one zlib stream (with header) into exactly capacity bytes.
bool InflateInto(const std::uint8_t* in, size_t inSize, std::uint8_t* out, size_t capacity) {
  // Nothing is expected, so the input is not looked at and zlib is never handed an empty output
  // buffer.
  if (capacity == 0) return true;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  constexpr size_t kChunk = size_t(1) << 30;  // avail_in and avail_out are 32-bit
  size_t inUsed = 0, outUsed = 0;
  bool ok = false;
  for (;;) {
    // Both windows are worked out afresh from the running totals on each pass, so input or output
    // beyond 1 GiB is handled over several calls to inflate.
    const size_t inChunk = std::min(kChunk, inSize - inUsed), outChunk = std::min(kChunk, capacity - outUsed);
    zs.next_in = const_cast<Bytef*>(in + inUsed);
    zs.avail_in = uInt(inChunk);
    zs.next_out = out + outUsed;
    zs.avail_out = uInt(outChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t consumed = inChunk - zs.avail_in, produced = outChunk - zs.avail_out;
    inUsed += consumed;
    outUsed += produced;
    // Success means the output is full. This is tested before the return code because the last
    // call may report Z_OK or Z_STREAM_END; input left after that point is not examined.
    if (outUsed == capacity) {
      ok = true;
      break;
    }
    if (rc != Z_OK || (consumed == 0 && produced == 0)) break;  // end, error, or no progress
  }
  inflateEnd(&zs);
  return ok;
}

// Parses the Image element into image (no planes).
bool ParseImageInfo(const pugi::xml_node& element, TXisfImage& image, std::string& message) {
  if (!element) {
    message = "the XISF file has no image";
    return false;
  }
  const std::string geometry = Attribute(element, "geometry");
  const std::vector<std::string> dims = Split(geometry, ':');
  if (dims.size() < 3) {
    message = "image geometry \"" + geometry + "\" not supported (2D images only)";
    return false;
  }
  if (dims.size() > 3) {
    message = "images with more than 2 dimensions are not supported";
    return false;
  }
  const std::int32_t width = ParseInteger<std::int32_t>(dims[0], 0);
  const std::int32_t height = ParseInteger<std::int32_t>(dims[1], 0);
  const std::int32_t channels = ParseInteger<std::int32_t>(dims[2], 0);
  if (width < 1 || height < 1 || channels < 1) {
    message = "bad image geometry";
    return false;
  }
  if (std::int64_t(width) * height * channels > kMaxPixels) {
    message = StrFormat("image too large (%d x %d x %d)", width, height, channels);
    return false;
  }
  static const char* const kFormats[] = {"UInt8", "UInt16", "UInt32", "Float32", "Float64"};
  const std::string format = Attribute(element, "sampleFormat");
  int sampleFormat = -1;
  // The index found becomes the SampleFormat value, so the order of kFormats has to match the
  // kXisf constants in the header.
  for (int i = 0; i < 5; ++i)
    if (SameText(format.c_str(), kFormats[i])) sampleFormat = i;
  if (sampleFormat < 0) {
    message = "unsupported sample format \"" + format + "\"";
    return false;
  }
  image.Width = width;
  image.Height = height;
  image.Channels = channels;
  image.SampleFormat = sampleFormat;
  image.ColorSpace = Attribute(element, "colorSpace");
  if (image.ColorSpace.empty()) image.ColorSpace = "Gray";
  image.Compression = Attribute(element, "compression");

  switch (sampleFormat) {
    case kXisfUInt8: image.FullScale = 255; break;
    case kXisfUInt16: image.FullScale = 65535; break;
    case kXisfUInt32: image.FullScale = 4294967295.0; break;
    default: {
      const std::vector<std::string> bounds = Split(Attribute(element, "bounds"), ':');
      double high = 0;
      // Floating-point images get their full scale from the second part of bounds: "0:1" gives 1.
      // A missing, unreadable or negative upper bound gives 0, which stands for unknown.
      image.FullScale = bounds.size() >= 2 && ParseNumber(bounds[1], high) && high >= 0 ? high : 0;
    }
  }

  std::string bayerKeyword;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (SameText(child.name(), "FITSKeyword")) {
      const std::string name = Upper(Attribute(child, "name"));
      std::string value = Attribute(child, "value");
      // Takes off the quotes of a FITS string value and turns each doubled quote inside into one:
      // 'it''s' becomes it's. The size test leaves a value that is a lone quote as it is.
      if (value.size() > 1 && value[0] == '\'') {
        std::string inner = value.substr(1, value.size() - 2);
        value.clear();
        for (size_t i = 0; i < inner.size(); ++i) {
          value += inner[i];
          // Steps over the second quote of a pair, the first having just been copied.
          if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
      }
      value = TrimControl(value);
      image.Keywords.push_back(name + "=" + value);
      if (name == "BAYERPAT" && bayerKeyword.empty()) bayerKeyword = value;
    } else if (SameText(child.name(), "ColorFilterArray") && image.CfaPattern.empty()) {
      image.CfaPattern = Upper(Attribute(child, "pattern"));
    }
  }
  // The keyword is applied after the loop, so a ColorFilterArray pattern wins wherever it stands
  // among the children; BAYERPAT only fills in when none was given.
  if (image.CfaPattern.empty() && !bayerKeyword.empty()) image.CfaPattern = Upper(bayerKeyword);
  return true;
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool ReadHeaderUnchecked(const std::string& path, pugi::xml_document& header, std::string& message) {
  std::ifstream file(path, std::ios::binary);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!file || ec) {
    message = "cannot open the file";
    return false;
  }
  // The fixed front of the file is 16 bytes: 8 of signature, 4 of header length with the low byte
  // first, and 4 that are read here but not used. The XML starts right after them.
  char start[16] = {};
  file.read(start, 16);
  const std::streamsize got = file.gcount();
  if (got < 8 || std::memcmp(start, kSignature, 8) != 0) {
    message = "not an XISF 1.0 file";
    return false;
  }
  std::uint32_t length = 0;
  if (got == 16)
    length = std::uint32_t((unsigned char)start[8]) | std::uint32_t((unsigned char)start[9]) << 8 |
             std::uint32_t((unsigned char)start[10]) << 16 | std::uint32_t((unsigned char)start[11]) << 24;
  // A file too short for the full front left length at 0 and ends here. size < 16 has to come
  // before the subtraction, which would wrap around otherwise, and the whole test precedes the
  // allocation of length bytes.
  if (length == 0 || size < 16 || length > size - 16) {
    message = "damaged XISF header";
    return false;
  }
  std::string xml(length, '\0');
  file.read(xml.data(), std::streamsize(length));
  if (file.gcount() != std::streamsize(length)) {
    message = "damaged XISF header";
    return false;
  }
  // Writers may pad the header with zero bytes up to the first block.
  while (!xml.empty() && xml.back() == '\0') xml.pop_back();
  const pugi::xml_parse_result result = header.load_buffer(xml.data(), xml.size(), pugi::parse_default,
                                                           pugi::encoding_utf8);
  if (!result) {
    message = std::string("XISF header: ") + result.description();
    return false;
  }
  return true;
}

bool LoadBlockUnchecked(const std::string& path, const pugi::xml_node& element, std::vector<std::uint8_t>& block,
                        std::string& message) {
  block.clear();
  const std::string location = Attribute(element, "location");
  const std::vector<std::string> parts = Split(location, ':');
  const std::string kind = Lower(parts[0]);
  // An attachment reads "attachment:position:size", both in bytes and the position counted from
  // the start of the file. With any other number of parts the location falls through to the
  // unsupported message.
  if (kind == "attachment" && parts.size() == 3) {
    const std::int64_t position = ParseInteger<std::int64_t>(parts[1], -1);
    const std::int64_t size = ParseInteger<std::int64_t>(parts[2], -1);
    std::error_code ec;
    const std::uintmax_t fileSize = std::filesystem::file_size(path, ec);
    if (ec) {
      message = "cannot open the file";
      return false;
    }
    // The position is checked first so that fileSize - position cannot wrap. The test also bounds
    // the allocation below by the real size of the file, whatever the header declares.
    if (position < 0 || size < 0 || std::uintmax_t(position) > fileSize ||
        std::uintmax_t(size) > fileSize - std::uintmax_t(position)) {
      message = "data block outside the file";
      return false;
    }
    std::ifstream file(path, std::ios::binary);
    block.resize(size_t(size));
    file.seekg(std::streamoff(position));
    file.read(reinterpret_cast<char*>(block.data()), std::streamsize(size));
    if (!file || file.gcount() != std::streamsize(size)) {  // the file shrank meanwhile
      block.clear();
      message = "data block outside the file";
      return false;
    }
    return true;
  }
  // The text of the Image element itself is the data here, and the second part of the location
  // names its encoding, as in "inline:base64".
  if (kind == "inline" && parts.size() == 2) return DecodeText(ElementText(element), parts[1], block, message);
  if (kind == "embedded") {
    const pugi::xml_node data = ChildElement(element, "Data");
    if (!data) {
      message = "embedded data without <Data>";
      return false;
    }
    // The encoding comes from the Data element, not from the location. When it is missing,
    // DecodeText treats the text as base64.
    return DecodeText(ElementText(data), Attribute(data, "encoding"), block, message);
  }
  message = "unsupported data location \"" + location + "\"";
  return false;
}

bool DecompressUnchecked(std::span<const std::uint8_t> input, const std::string& compression,
                         const std::string& subblocks, std::vector<std::uint8_t>& output, std::string& message) {
  output.clear();
  if (compression.empty()) {
    output.assign(input.begin(), input.end());
    return true;
  }
  const std::vector<std::string> parts = Split(compression, ':');
  if (parts.size() < 2) {
    message = "bad compression \"" + compression + "\"";
    return false;
  }
  std::string codec = Lower(parts[0]);
  // The attribute reads "codec:size" or "codec+sh:size:itemSize". "zlib+sh:600:2" leaves codec
  // "zlib", a decompressed size of 600 and items of 2 bytes.
  const bool shuffled = codec.size() >= 3 && codec.compare(codec.size() - 3, 3, "+sh") == 0;
  if (shuffled) codec.resize(codec.size() - 3);
  const std::int64_t size = ParseInteger<std::int64_t>(parts[1], -1);
  // An item size below 1 cannot describe shuffled items; it is read as 1 (no shuffling).
  const std::int64_t itemSize = std::max<std::int64_t>(1, parts.size() > 2 ? ParseInteger<std::int64_t>(parts[2], 1) : 1);
  if (size < 0 || size > kMaxUncompressed) {
    message = "bad compression size";
    return false;
  }
  const bool zlib = codec == "zlib";
  if (!zlib && codec != "lz4" && codec != "lz4hc") {
    message = "unsupported XISF compression \"" + codec + "\" (zlib, lz4 and lz4hc are read)";
    return false;
  }

  struct TSubBlock {
    std::uint64_t Compressed, Uncompressed;
  };
  std::vector<TSubBlock> blocks;
  if (TrimControl(subblocks).empty()) {
    blocks.push_back({input.size(), std::uint64_t(size)});
  } else {
    std::uint64_t inTotal = 0, outTotal = 0;
    // Each item is "compressed,uncompressed": "100,400:50,200" describes two pieces that lie one
    // after the other and give 600 bytes together. A trailing colon makes an empty last item,
    // which is refused.
    for (const std::string& item : Split(subblocks, ':')) {
      const std::vector<std::string> pair = Split(item, ',');
      // Marks text that is not a number. It differs from an ordinary negative number, so malformed
      // text and impossible sizes get different messages.
      constexpr std::int64_t kBad = std::numeric_limits<std::int64_t>::min();
      const std::int64_t c = pair.size() == 2 ? ParseInteger<std::int64_t>(pair[0], kBad) : kBad;
      const std::int64_t u = pair.size() == 2 ? ParseInteger<std::int64_t>(pair[1], kBad) : kBad;
      if (c == kBad || u == kBad) {
        message = "bad subblocks";
        return false;
      }
      // inTotal never exceeds the input size and outTotal never exceeds size, so the subtractions
      // cannot wrap and the pieces stay inside both buffers when they are decoded.
      if (c < 0 || u < 0 || std::uint64_t(c) > input.size() - inTotal || std::uint64_t(u) > std::uint64_t(size) - outTotal) {
        message = "bad subblock sizes";
        return false;
      }
      inTotal += std::uint64_t(c);
      outTotal += std::uint64_t(u);
      blocks.push_back({std::uint64_t(c), std::uint64_t(u)});
    }
  }

  const char* damaged = zlib ? "zlib data damaged" : "LZ4 data damaged";
  std::uint64_t total = 0;
  for (const TSubBlock& b : blocks) {
    // Runs over every piece before output is allocated, so a small block that claims a huge size
    // costs no memory.
    if (b.Uncompressed > b.Compressed * (zlib ? kZlibMaxRatio : kLz4MaxRatio) + kRatioSlack) {
      message = damaged;
      return false;
    }
    total += b.Uncompressed;
  }
  output.resize(size_t(total));
  // The pieces are independent streams; the two positions advance by the declared sizes, so each
  // decoder must fill its part exactly or the whole block is refused.
  size_t inPos = 0, outPos = 0;
  for (const TSubBlock& b : blocks) {
    const bool ok = zlib ? InflateInto(input.data() + inPos, size_t(b.Compressed), output.data() + outPos,
                                       size_t(b.Uncompressed))
                         : DecodeLz4Into(input.data() + inPos, size_t(b.Compressed), output.data() + outPos,
                                         size_t(b.Uncompressed));
    if (!ok) {
      output.clear();
      message = damaged;
      return false;
    }
    inPos += size_t(b.Compressed);
    outPos += size_t(b.Uncompressed);
  }
  // Subblocks may add up to less than the declared size, which the checks above let through. A
  // single piece always agrees, as it was created from size.
  if (total != std::uint64_t(size)) {
    output.clear();
    message = "decompressed size differs";
    return false;
  }
  // Shuffling was applied to the whole block before it was cut into pieces, so it is undone once,
  // after all of them are decoded.
  if (shuffled) output = UnshuffleBytes(output, size_t(itemSize));
  return true;
}

template <class T>
T LoadSample(const std::uint8_t* p, bool bigEndian) {
  T value;
  // The sample may lie at any address, so it is copied and not read through a cast pointer. When
  // the file's byte order differs from the machine's, the bytes are reversed: 12 34 in big-endian
  // order is 0x1234 = 4660.
  std::memcpy(&value, p, sizeof(T));
  if (bigEndian != (std::endian::native == std::endian::big)) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
  }
  return value;
}

double SampleValue(const std::uint8_t* p, std::int32_t format, bool bigEndian) {
  switch (format) {
    case kXisfUInt8: return *p;
    case kXisfUInt16: return LoadSample<std::uint16_t>(p, bigEndian);
    case kXisfUInt32: return LoadSample<std::uint32_t>(p, bigEndian);
    case kXisfFloat32: return LoadSample<float>(p, bigEndian);
    default: return LoadSample<double>(p, bigEndian);
  }
}

}  // namespace

int XisfBytesPerSample(std::int32_t sampleFormat) {
  switch (sampleFormat) {
    case kXisfUInt8: return 1;
    case kXisfUInt16: return 2;
    case kXisfUInt32:
    case kXisfFloat32: return 4;
    case kXisfFloat64: return 8;
    default: return 0;
  }
}

bool ReadXisfHeader(const std::string& path, pugi::xml_document& header, std::string& message) {
  message.clear();
  try {
    header.reset();
    return ReadHeaderUnchecked(path, header, message);
  } catch (const std::exception& e) {
    message = FileName(path) + ": " + e.what();
    return false;
  }
}

bool ReadXisfImageInfo(const std::string& path, TXisfImage& image, std::string& message) {
  image = TXisfImage{};
  message.clear();
  try {
    pugi::xml_document header;
    if (!ReadHeaderUnchecked(path, header, message)) return false;
    if (ParseImageInfo(ImageElement(header), image, message)) return true;
  } catch (const std::exception& e) {
    message = FileName(path) + ": " + e.what();
  }
  // Reached after a failed parse and after an exception; a half-filled image is emptied so that
  // the caller sees either a full description or none.
  image = TXisfImage{};
  return false;
}

bool ReadXisfImage(const std::string& path, TXisfImage& image, std::string& message) {
  image = TXisfImage{};
  message.clear();
  try {
    // Must outlive element below: a pugixml node is a handle into the document and owns nothing.
    pugi::xml_document header;
    if (!ReadHeaderUnchecked(path, header, message)) return false;
    const pugi::xml_node element = ImageElement(header);
    TXisfImage result;
    std::vector<std::uint8_t> block, data;
    if (!ParseImageInfo(element, result, message) || !LoadBlockUnchecked(path, element, block, message) ||
        !DecompressUnchecked(block, result.Compression, Attribute(element, "subblocks"), data, message))
      return false;
    block = {};

    const size_t w = size_t(result.Width), h = size_t(result.Height), channels = size_t(result.Channels);
    const size_t bytes = size_t(XisfBytesPerSample(result.SampleFormat));
    // Dividing the byte count leaves out an incomplete last sample. bytes cannot be 0, because
    // ParseImageInfo accepts only the five known formats. Surplus data is allowed and ignored.
    if (data.size() / bytes < channels * w * h) {
      message = "XISF data block too short";
      return false;
    }
    // Any value other than "Normal", or none, means one plane after the other; likewise samples
    // count as little-endian unless byteOrder says "big".
    const bool normal = SameText(Attribute(element, "pixelStorage").c_str(), "Normal");
    const bool bigEndian = SameText(Attribute(element, "byteOrder").c_str(), "big");
    result.Planes.resize(channels);
    for (size_t c = 0; c < channels; ++c) {
      TDoubleImage& plane = result.Planes[c];
      plane.Resize(int(h), int(w));
      for (size_t y = 0; y < h; ++y) {
        double* row = plane.Row(int(y));
        for (size_t x = 0; x < w; ++x) {
          // For 4 x 2 pixels, 3 channels and the sample x = 1, y = 1, c = 2: interleaved storage
          // gives (1 * 4 + 1) * 3 + 2 = 17, planar storage (2 * 2 + 1) * 4 + 1 = 21.
          const size_t index = normal ? (y * w + x) * channels + c : (c * h + y) * w + x;
          row[x] = SampleValue(data.data() + index * bytes, result.SampleFormat, bigEndian);
        }
      }
    }
    image = std::move(result);
    return true;
  } catch (const std::exception& e) {
    image = TXisfImage{};
    message = FileName(path) + ": " + e.what();
    return false;
  }
}

bool LoadXisfDataBlock(const std::string& path, const pugi::xml_node& imageElement, std::vector<std::uint8_t>& block,
                       std::string& message) {
  message.clear();
  try {
    return LoadBlockUnchecked(path, imageElement, block, message);
  } catch (const std::exception& e) {
    block.clear();
    message = FileName(path) + ": " + e.what();
    return false;
  }
}

bool DecompressXisfBlock(std::span<const std::uint8_t> input, const std::string& compression,
                         const std::string& subblocks, std::vector<std::uint8_t>& output, std::string& message) {
  message.clear();
  try {
    return DecompressUnchecked(input, compression, subblocks, output, message);
  } catch (const std::exception& e) {
    output.clear();
    message = e.what();
    return false;
  }
}

bool DecodeLz4Block(std::span<const std::uint8_t> input, size_t expectedSize, std::vector<std::uint8_t>& output) {
  output.clear();
  // The same bound as for XISF blocks, tested before the allocation. An allocation that still
  // fails counts as a failed decode and does not reach the caller as an exception.
  if (expectedSize > input.size() * kLz4MaxRatio + kRatioSlack) return false;
  try {
    output.resize(expectedSize);
  } catch (const std::exception&) {
    return false;
  }
  if (DecodeLz4Into(input.data(), input.size(), output.data(), expectedSize)) return true;
  output.clear();
  return false;
}

std::vector<std::uint8_t> UnshuffleBytes(std::span<const std::uint8_t> data, size_t itemSize) {
  // Starting from a copy keeps the tail that belongs to no whole item. With 7 bytes and items of
  // 2, n is 3: a0 b0 c0 a1 b1 c1 x becomes a0 a1 b0 b1 c0 c1 x.
  std::vector<std::uint8_t> out(data.begin(), data.end());
  if (itemSize <= 1) return out;
  const size_t n = data.size() / itemSize;
  for (size_t i = 0; i < itemSize; ++i)
    for (size_t k = 0; k < n; ++k) out[k * itemSize + i] = data[i * n + k];
  return out;
}

// The record front of the image loader.
namespace {

// Name of a "NAME=value" entry.
std::string EntryName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Value of the first entry called name, or empty.
bool FindEntry(const std::vector<std::string>& list, const std::string& name, std::string& value) {
  for (const std::string& entry : list)
    if (EntryName(entry) == name) {
      // Skips the name and the equals sign; the minimum keeps substr in range for an entry without
      // "=", which gives an empty value.
      value = entry.substr(std::min(entry.size(), name.size() + 1));
      return true;
    }
  return false;
}

}  // namespace

bool LoadXisfImageFile(const std::string& path, TRonchiRawImage& image, std::string& message) {
  image = TRonchiRawImage{};
  TXisfImage xisf;
  if (!ReadXisfImage(path, xisf, message)) return false;
  TRonchiRawImage result;
  // Planes beyond the third are ignored, and with two channels the first alone is used. The planes
  // are moved out, so after this block only the plain fields of xisf may be read.
  if (xisf.Channels >= 3) {
    result.Red = std::move(xisf.Planes[0]);
    result.Green = std::move(xisf.Planes[1]);
    result.Blue = std::move(xisf.Planes[2]);
    result.IsColour = true;
  } else {
    const std::string pattern = ShiftBayerPattern(ChooseBayerPattern(xisf.CfaPattern), 0, 0);
    // The demosaicing decides whether the result is colour, since its return value becomes
    // IsColour.
    result.IsColour = MosaicToPlanes(xisf.Planes[0], pattern, result.Red, result.Green, result.Blue);
  }
  result.FullScale = xisf.FullScale;
  result.Info = StrFormat("XISF %d x %d, %d channel(s)", xisf.Width, xisf.Height, xisf.Channels);
  // Shows the codec without its sizes: "zlib+sh:600:2" adds "zlib+sh" to the text.
  if (!xisf.Compression.empty()) result.Info += ", " + xisf.Compression.substr(0, xisf.Compression.find(':'));
  if (!xisf.CfaPattern.empty()) result.Info += ", CFA " + xisf.CfaPattern;
  return AcceptLoadedImage(result, image, message);
}

bool ReadXisfKeywords(const std::string& path, std::vector<std::string>& list) {
  TXisfImage info;
  std::string message;
  if (!ReadXisfImageInfo(path, info, message)) return false;
  // The geometry goes in before the keywords, so that NAXISn comes from the decoded attributes; a
  // keyword of the same name in the file is then skipped as a duplicate.
  list.push_back("NAXIS1=" + std::to_string(info.Width));
  list.push_back("NAXIS2=" + std::to_string(info.Height));
  if (info.Channels > 1) list.push_back("NAXIS3=" + std::to_string(info.Channels));
  for (const std::string& entry : info.Keywords) {
    std::string value;
    // The search covers the whole list, including what the caller had put there, so an entry
    // already present wins over the file's.
    if (!FindEntry(list, EntryName(entry), value)) list.push_back(entry);
  }
  std::string bayer;
  if (!info.CfaPattern.empty() && !(FindEntry(list, "BAYERPAT", bayer) && !bayer.empty()))
    list.push_back("BAYERPAT=" + info.CfaPattern);
  return true;
}
