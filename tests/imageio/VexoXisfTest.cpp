/*
 * Builds XISF files with the fixture helpers, reads them back through the reader and compares the
 * result with values computed afresh. The helpers at the top form one chain: SampleAt defines the
 * expected samples, ImageBytes lays them out as stored bytes, a test may shuffle and compress
 * those bytes and write a file, and ExpectSamples checks the decoded planes against SampleAt
 * again. Tests with files keep them in a scratch folder and overwrite the same path from case to
 * case. The last tests call the LZ4, unshuffle and block decompression functions directly on byte
 * arrays.
 */
#include "imageio/VexoXisf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"

namespace {

// The position in this list is the format number, and kBytes, the fullScale table and the loop
// over 0 to 4 use the same numbering. The order must therefore match the kXisf constants.
const char* const kFormatNames[] = {"UInt8", "UInt16", "UInt32", "Float32", "Float64"};
// Bytes per sample for each format, used as the shuffle item size and written after the raw size
// in the compression attribute.
constexpr int kBytes[] = {1, 2, 4, 4, 8};

// A value that differs in every byte position from sample to sample.
double SampleAt(int format, int c, int y, int x) {
  // Keeps base within 0 to 255, so each format below can hold its result. For c=2, y=4, x=6 the
  // sum is 74 + 44 + 18 + 1 = 137.
  const int base = (c * 37 + y * 11 + x * 3 + 1) % 256;
  switch (format) {
    case kXisfUInt8: return base;
    // The largest value is 255 * 251 + 7 = 64012, which still fits 16 bits. A base of 137 gives
    // 34394, or 0x865A, so the two bytes differ and a swapped byte order shows up.
    case kXisfUInt16: return base * 251 + 7;
    // The double factor avoids int overflow in the product. The largest result, 4278201048, stays
    // below 2^32 and is exact in a double.
    case kXisfUInt32: return base * 16777259.0 + 3;
    // Values run from -3.25 to 124.25 in steps of one half. Float represents them exactly, which
    // lets ExpectSamples compare with != and no tolerance, even after a trip through Float32.
    default: return base * 0.5 - 3.25;
  }
}

// Samples of a width x height x channels image in storage order, as bytes.
TBytes ImageBytes(int format, int width, int height, int channels, bool normal, bool bigEndian) {
  std::vector<double> values;
  // Normal storage interleaves the channels, so c is the innermost loop: all channels of pixel
  // (0,0) come first, then those of pixel (1,0).
  if (normal) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) values.push_back(SampleAt(format, c, y, x));
  } else {
    // Planar storage writes one whole channel after another, so c is the outermost loop.
    for (int c = 0; c < channels; ++c)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) values.push_back(SampleAt(format, c, y, x));
  }
  // The doubles are narrowed to the sample type before being turned into bytes. SampleAt stays in
  // range for each type, so nothing is lost. UInt8 takes no byte order because a single byte has
  // none.
  switch (format) {
    case kXisfUInt8: return XisfSampleBytes(std::vector<std::uint8_t>(values.begin(), values.end()));
    case kXisfUInt16: return XisfSampleBytes(std::vector<std::uint16_t>(values.begin(), values.end()), bigEndian);
    case kXisfUInt32: return XisfSampleBytes(std::vector<std::uint32_t>(values.begin(), values.end()), bigEndian);
    case kXisfFloat32: return XisfSampleBytes(std::vector<float>(values.begin(), values.end()), bigEndian);
    default: return XisfSampleBytes(std::span<const double>(values), bigEndian);
  }
}

// Compares a decoded image with the pattern from SampleAt. A failing ASSERT here leaves this
// helper but not the test that called it, so a loop over cases goes on with the next one.
void ExpectSamples(const TXisfImage& image, int format, int width, int height, int channels) {
  ASSERT_EQ(image.Width, width);
  ASSERT_EQ(image.Height, height);
  ASSERT_EQ(image.Channels, channels);
  // The plane count and each plane's size are checked before any sample is indexed; a wrong size
  // would otherwise lead to reads outside the plane.
  ASSERT_EQ(int(image.Planes.size()), channels);
  // Mismatches are counted and reported once, so a wrong layout gives one failure line instead of
  // one per sample.
  int wrong = 0;
  for (int c = 0; c < channels; ++c) {
    ASSERT_EQ(Height(image.Planes[c]), height);
    ASSERT_EQ(Width(image.Planes[c]), width);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (image.Planes[c][y][x] != SampleAt(format, c, y, x)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

struct TCodec {
  const char* Name;  // compression codec as written, empty for none
  bool Shuffle;
};
// The plain codecs are paired with a shuffled variant, while lz4hc appears with shuffling alone.
constexpr TCodec kCodecs[] = {{"", false},   {"zlib", false},  {"zlib", true},
                              {"lz4", false}, {"lz4", true},    {"lz4hc", true}};

// Matches lower-case names exactly, and any name other than zlib or lz4 ends in the HC compressor.
// A new codec in kCodecs needs its own branch here.
TBytes Compress(const std::string& codec, std::span<const std::uint8_t> data) {
  if (codec == "zlib") return ZlibCompress(data);
  if (codec == "lz4") return Lz4Compress(data);
  return Lz4HcCompress(data);
}

}  // namespace

// Covers 5 formats x 2 storage orders x 2 byte orders x 6 codec entries = 120 files. The trace
// name identifies the combination when a check fails.
TEST(VexoXisf, ReadsEveryFormatStorageByteOrderAndCodec) {
  TScratchFolder folder("xisf");
  // Three different sizes make swapped axes visible. They are repeated as text in the geometry
  // attribute below, so both places must change together.
  constexpr int kWidth = 7, kHeight = 5, kChannels = 3;
  for (int format = 0; format < 5; ++format)
    for (bool normal : {false, true})
      for (bool big : {false, true})
        for (const TCodec& codec : kCodecs) {
          const std::string name = std::string(kFormatNames[format]) + (normal ? " normal" : " planar") +
                                   (big ? " big" : " little") + " " + codec.Name + (codec.Shuffle ? "+sh" : "");
          SCOPED_TRACE(name);
          const TBytes raw = ImageBytes(format, kWidth, kHeight, kChannels, normal, big);
          std::string attributes = "geometry=\"7:5:3\" sampleFormat=\"" + std::string(kFormatNames[format]) +
                                   "\" colorSpace=\"RGB\" @LOCATION@";
          // Floating-point formats have no natural maximum. The upper bound written here is the
          // full scale of 200 expected further down.
          if (format >= kXisfFloat32) attributes += " bounds=\"0:200\"";
          // Planar storage and little-endian order are written without an attribute, so these
          // combinations also test the reader's defaults.
          if (normal) attributes += " pixelStorage=\"Normal\"";
          if (big) attributes += " byteOrder=\"big\"";
          TBytes block = raw;
          std::string compression;
          if (codec.Name[0]) {
            // The size in the attribute is that of the uncompressed data, not of the stored block.
            // Shuffled lz4 with UInt16 has 7 * 5 * 3 * 2 = 210 raw bytes and gives "lz4+sh:210:2".
            // The same string is later expected back in image.Compression.
            compression = StrFormat("%s%s:%zu", codec.Name, codec.Shuffle ? "+sh" : "", raw.size());
            if (codec.Shuffle) compression += StrFormat(":%d", kBytes[format]);
            // Shuffling comes before compression, so the reader has to decompress first and
            // unshuffle afterwards.
            block = Compress(codec.Name, codec.Shuffle ? ShuffleBytes(raw, size_t(kBytes[format])) : raw);
            attributes += " compression=\"" + compression + "\"";
          }
          const std::string path = folder.File("image.xisf");
          WriteXisfAttached(path, attributes, "", block);

          TXisfImage image;
          std::string message;
          // The assertion ends the whole test at the first unreadable file, since the checks below
          // need a filled image.
          ASSERT_TRUE(ReadXisfImage(path, image, message)) << message;
          EXPECT_EQ(image.SampleFormat, format);
          EXPECT_EQ(image.ColorSpace, "RGB");
          EXPECT_EQ(image.Compression, compression);
          // Indexed by format: the integer entries are the largest value of the type, the two
          // floating-point entries the upper bound written above.
          const double fullScale[] = {255, 65535, 4294967295.0, 200, 200};
          EXPECT_EQ(image.FullScale, fullScale[format]);
          ExpectSamples(image, format, kWidth, kHeight, kChannels);
        }
}

TEST(VexoXisf, ReadsSubBlocksInlineAndEmbeddedData) {
  TScratchFolder folder("xisf");
  const int format = kXisfUInt16;
  const TBytes raw = ImageBytes(format, 4, 3, 2, false, false);  // 48 bytes
  // Shuffles all 48 bytes as one block: the 24 first bytes of the samples, then the 24 second
  // bytes.
  const TBytes shuffled = ShuffleBytes(raw, 2);
  auto part = [](const TBytes& data, size_t from, size_t count) {
    return TBytes(data.begin() + long(from), data.begin() + long(from + count));
  };
  // Sub-blocks: the shuffled block cut into 20 + 20 + 8 bytes, each compressed alone.
  auto subblocks = [&](const std::string& codec, std::string& attribute) {
    TBytes all;
    attribute.clear();
    // The cuts at 20 and 40 do not fall on the border at 24 between the two byte groups.
    // Unshuffling each part alone would scramble the samples, so the parts must be joined first.
    for (auto [from, count] : {std::pair<size_t, size_t>{0, 20}, {20, 20}, {40, 8}}) {
      const TBytes packed = Compress(codec, part(shuffled, from, count));
      all.insert(all.end(), packed.begin(), packed.end());
      // Builds pairs of packed size and raw size, joined by colons. The raw sizes 20, 20 and 8 add
      // up to the 48 given in the compression attribute.
      attribute += StrFormat("%s%zu,%zu", attribute.empty() ? "" : ":", packed.size(), count);
    }
    return all;
  };
  const std::string geometry = "geometry=\"4:3:2\" sampleFormat=\"UInt16\" ";
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Write;
  };
  const TCase cases[] = {
      {"zlib sub-blocks",
       [&](const std::string& path) {
         // The block is built in its own statement because subblocks fills sizes as a side effect,
         // and the attribute string below needs it complete.
         std::string sizes;
         const TBytes block = subblocks("zlib", sizes);
         WriteXisfAttached(path, geometry + "@LOCATION@ compression=\"zlib+sh:48:2\" subblocks=\"" + sizes + "\"", "",
                           block);
       }},
      {"lz4 sub-blocks",
       [&](const std::string& path) {
         std::string sizes;
         const TBytes block = subblocks("lz4", sizes);
         // The codec is written in upper case here, while the compressor gets the lower-case name;
         // the reader must accept either case.
         WriteXisfAttached(path, geometry + "@LOCATION@ compression=\"LZ4+sh:48:2\" subblocks=\"" + sizes + "\"", "",
                           block);
       }},
      {"inline base64",
       [&](const std::string& path) {
         WriteXisfBytes(path, XisfHeaderXml(geometry + "location=\"inline:base64\"", Base64Text(raw, 20)), {});
       }},
      {"inline hex",
       [&](const std::string& path) {
         WriteXisfBytes(path, XisfHeaderXml(geometry + "location=\"inline:hex\"", HexText(raw)), {});
       }},
      {"embedded base64 with keyword",
       [&](const std::string& path) {
         // A keyword stands before the Data element, so the reader has to look for Data by name
         // and cannot take the first child.
         WriteXisfBytes(path,
                        XisfHeaderXml(geometry + "location=\"embedded\"",
                                      "<FITSKeyword name=\"EXPTIME\" value=\"30\" comment=\"\"/>\n<Data encoding=\"base64\">" +
                                          Base64Text(raw) + "</Data>"),
                        {});
       }},
      {"embedded hex, zlib",
       [&](const std::string& path) {
         // Two layers are undone in turn: the hex text becomes bytes, then zlib restores the 48
         // raw bytes. The encoding name is in upper case on purpose to cover case-insensitive
         // matching.
         WriteXisfBytes(path,
                        XisfHeaderXml(geometry + "location=\"embedded\" compression=\"zlib:48\"",
                                      "<Data encoding=\"HEX\">" + HexText(ZlibCompress(raw)) + "</Data>"),
                        {});
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File("block.xisf");
    c.Write(path);
    TXisfImage image;
    std::string message;
    ASSERT_TRUE(ReadXisfImage(path, image, message)) << message;
    ExpectSamples(image, format, 4, 3, 2);
  }
}

TEST(VexoXisf, InfoGivesKeywordsPatternAndFullScale) {
  TScratchFolder folder("xisf");
  const std::string path = folder.File("info.xisf");
  // These 1024 bytes are one 16 x 16 plane of 4-byte samples. The Float64 case would need 2048,
  // yet its info read must succeed, so reading the info cannot depend on a complete data block.
  const TBytes data(16 * 16 * 4, 0);
  struct TCase {
    const char* Name;
    std::string Attributes, Children;
    std::vector<std::string> Keywords;
    std::string Pattern, ColorSpace;
    double FullScale;
  };
  // Keyword names come back in upper case, and values lose their outer quotes and padding: 'rggb
  // ' becomes rggb, and a doubled quote becomes one, as in M'42. The pattern is given in upper
  // case as well. A floating-point image has full scale 0 when the upper bound is absent, negative
  // or not a number.
  const TCase cases[] = {
      {"quoted keywords, BAYERPAT gives the pattern",
       "geometry=\"16:16:1\" sampleFormat=\"Float32\" @LOCATION@",
       "<FITSKeyword name=\"bayerpat\" value=\"'rggb    '\" comment=\"\"/>"
       "<FITSKeyword name=\"OBJECT\" value=\"'M''42 '\"/><FITSKeyword name=\"EXPTIME\" value=\" 12.5 \"/>",
       {"BAYERPAT=rggb", "OBJECT=M'42", "EXPTIME=12.5"}, "RGGB", "Gray", 0},
      {"ColorFilterArray wins over BAYERPAT, names without case",
       "GEOMETRY=\"16:16:1\" SampleFormat=\"float32\" colorspace=\"Gray\" BOUNDS=\"0:1.5\" @LOCATION@",
       "<fitskeyword name=\"BAYERPAT\" value=\"'RGGB'\"/><colorfilterarray pattern=\"gbrg\" width=\"2\" height=\"2\"/>",
       {"BAYERPAT=RGGB"}, "GBRG", "Gray", 1.5},
      {"negative bound, lone quote kept",
       "geometry=\"16:16:1\" sampleFormat=\"Float64\" bounds=\"-1:-0.5\" @LOCATION@",
       "<FITSKeyword name=\"Q\" value=\"'\"/>", {"Q='"}, "", "Gray", 0},
      {"unparsable bound", "geometry=\"16:16:1\" sampleFormat=\"Float32\" bounds=\"0:one\" @LOCATION@", "", {}, "",
       "Gray", 0},
      {"integer full scale", "geometry=\"16:16:1\" sampleFormat=\"UInt32\" colorSpace=\"RGB\" @LOCATION@", "", {}, "",
       "RGB", 4294967295.0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteXisfAttached(path, c.Attributes, c.Children, data);
    TXisfImage info;
    std::string message;
    ASSERT_TRUE(ReadXisfImageInfo(path, info, message)) << message;
    // Reading the info must not decode samples, so no planes may appear even though the file
    // carries a data block.
    EXPECT_TRUE(info.Planes.empty());
    EXPECT_EQ(info.Keywords, c.Keywords);
    EXPECT_EQ(info.CfaPattern, c.Pattern);
    EXPECT_EQ(info.ColorSpace, c.ColorSpace);
    EXPECT_EQ(info.FullScale, c.FullScale);
    EXPECT_EQ(info.Width, 16);
    EXPECT_TRUE(info.Compression.empty());
  }
  // Reads the file left behind by the last case above, so this check depends on the loop having
  // run.
  pugi::xml_document header;
  std::string message;
  ASSERT_TRUE(ReadXisfHeader(path, header, message)) << message;
  EXPECT_STREQ(header.document_element().name(), "xisf");
}

TEST(VexoXisf, DamagedFilesFailWithTheirMessage) {
  TScratchFolder folder("xisf");
  const TBytes raw = ImageBytes(kXisfUInt16, 4, 4, 1, false, false);  // 32 bytes
  const std::string mono = "geometry=\"4:4:1\" sampleFormat=\"UInt16\" ";
  auto attached = [&](const std::string& attributes, const TBytes& block, std::int64_t sizeDelta = 0) {
    // Captures by value because the returned function runs long after the argument strings are
    // gone. A sizeDelta of 1 makes the declared size one byte larger than the data.
    return [=](const std::string& path) { WriteXisfAttached(path, attributes, "", block, sizeDelta); };
  };
  auto header = [](const std::string& xml) {
    return [=](const std::string& path) { WriteXisfBytes(path, xml, {}); };
  };
  // Literal 'a', then a match with offset 0.
  const TBytes zeroOffset = {0x10, 'a', 0x00, 0x00};
  TBytes truncatedZlib = ZlibCompress(raw);
  // Half a zlib stream has a valid start but no end, so the damage shows up during inflation and
  // not at the stream header.
  truncatedZlib.resize(truncatedZlib.size() / 2);
  const TBytes lz4 = Lz4Compress(raw);
  struct TCase {
    const char* Name;
    std::function<void(const std::string&)> Write;
    // Compared as a whole string, so any rewording of a reader message has to be repeated here.
    std::string Message;
  };
  // Several cases sit right at a limit. A width of 4294967300 is 2^32 + 4 and would turn into a
  // valid 4 if cut to 32 bits. Adding the two huge attachment numbers would overflow 64 bits. A
  // size of 2147483648 is refused as a size, while 2147483647 passes that check and fails in the
  // LZ4 decoder. The image needs 4 * 4 * 2 = 32 bytes, so 31 is one too few.
  const TCase cases[] = {
      {"short file", [](const std::string& p) { WriteXisfBytes(p, "", {}, 0); std::filesystem::resize_file(p, 5); },
       "not an XISF 1.0 file"},
      {"wrong signature",
       [&](const std::string& p) {
         WriteXisfAttached(p, mono + "@LOCATION@", "", raw);
         // Opening for both input and output keeps the rest of the valid file, so the eight
         // signature bytes are the sole difference.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write("XISF0200", 8);
       },
       "not an XISF 1.0 file"},
      {"header length 0", [&](const std::string& p) { WriteXisfBytes(p, XisfHeaderXml(mono, ""), raw, 0); },
       "damaged XISF header"},
      {"header past the end",
       [&](const std::string& p) { WriteXisfBytes(p, XisfHeaderXml(mono, ""), {}, std::int64_t(XisfHeaderXml(mono, "").size()) + 1); },
       "damaged XISF header"},
      {"no reserved word", [](const std::string& p) { WriteXisfBytes(p, "", {}, 0); std::filesystem::resize_file(p, 12); },
       "damaged XISF header"},
      {"broken XML", header("<xisf><Image geometry=\"4:4:1\"></xisf>"), "XISF header: Start-end tags mismatch"},
      {"no image", header("<xisf version=\"1.0\"><Metadata/></xisf>"), "the XISF file has no image"},
      {"image not below the root", header("<xisf><Other><Image geometry=\"4:4:1\"/></Other></xisf>"),
       "the XISF file has no image"},
      {"two dimensions", header(XisfHeaderXml("geometry=\"4:4\" sampleFormat=\"UInt16\"", "")),
       "image geometry \"4:4\" not supported (2D images only)"},
      {"no geometry", header(XisfHeaderXml("sampleFormat=\"UInt16\"", "")),
       "image geometry \"\" not supported (2D images only)"},
      {"three dimensions", header(XisfHeaderXml("geometry=\"4:4:4:1\" sampleFormat=\"UInt16\"", "")),
       "images with more than 2 dimensions are not supported"},
      {"zero width", header(XisfHeaderXml("geometry=\"0:4:1\" sampleFormat=\"UInt16\"", "")), "bad image geometry"},
      {"text height", header(XisfHeaderXml("geometry=\"4:x:1\" sampleFormat=\"UInt16\"", "")), "bad image geometry"},
      {"width beyond 32 bits", header(XisfHeaderXml("geometry=\"4294967300:4:1\" sampleFormat=\"UInt16\"", "")),
       "bad image geometry"},
      {"too large", header(XisfHeaderXml("geometry=\"30000:20000:3\" sampleFormat=\"UInt8\"", "")),
       "image too large (30000 x 20000 x 3)"},
      {"sample format", header(XisfHeaderXml("geometry=\"4:4:1\" sampleFormat=\"Int16\"", "")),
       "unsupported sample format \"Int16\""},
      {"attachment one byte past the end", attached(mono + "@LOCATION@", raw, 1), "data block outside the file"},
      {"attachment position unparsable",
       header(XisfHeaderXml(mono + "location=\"attachment:x:32\"", "")), "data block outside the file"},
      {"attachment size negative", header(XisfHeaderXml(mono + "location=\"attachment:16:-1\"", "")),
       "data block outside the file"},
      {"attachment far beyond", header(XisfHeaderXml(mono + "location=\"attachment:9223372036854775807:9223372036854775807\"", "")),
       "data block outside the file"},
      {"unknown location", header(XisfHeaderXml(mono + "location=\"url:file.dat\"", "")),
       "unsupported data location \"url:file.dat\""},
      {"attachment without size", header(XisfHeaderXml(mono + "location=\"attachment:16\"", "")),
       "unsupported data location \"attachment:16\""},
      {"embedded without data", header(XisfHeaderXml(mono + "location=\"embedded\"", "<Other/>")),
       "embedded data without <Data>"},
      {"bad base64", header(XisfHeaderXml(mono + "location=\"inline:base64\"", "AAAA*AAA")), "bad base64 data"},
      {"compression without size", attached(mono + "@LOCATION@ compression=\"zlib\"", raw), "bad compression \"zlib\""},
      {"negative compression size", attached(mono + "@LOCATION@ compression=\"zlib:-2\"", raw), "bad compression size"},
      {"compression size above 2^31", attached(mono + "@LOCATION@ compression=\"lz4:2147483648\"", raw),
       "bad compression size"},
      {"unknown codec", attached(mono + "@LOCATION@ compression=\"ZStd+sh:32:2\"", raw),
       "unsupported XISF compression \"zstd\" (zlib, lz4 and lz4hc are read)"},
      {"sub-block without comma", attached(mono + "@LOCATION@ compression=\"lz4:32\" subblocks=\"12\"", lz4),
       "bad subblocks"},
      {"sub-block text", attached(mono + "@LOCATION@ compression=\"lz4:32\" subblocks=\"a,32\"", lz4), "bad subblocks"},
      {"sub-block beyond the input",
       attached(mono + "@LOCATION@ compression=\"lz4:32\" subblocks=\"" + std::to_string(lz4.size() + 1) + ",32\"", lz4),
       "bad subblock sizes"},
      {"sub-block beyond the output",
       attached(mono + "@LOCATION@ compression=\"lz4:32\" subblocks=\"" + std::to_string(lz4.size()) + ",33\"", lz4),
       "bad subblock sizes"},
      {"negative sub-block", attached(mono + "@LOCATION@ compression=\"lz4:32\" subblocks=\"-1,32\"", lz4),
       "bad subblock sizes"},
      {"sub-blocks short of the size",
       attached(mono + "@LOCATION@ compression=\"lz4:33\" subblocks=\"" + std::to_string(lz4.size()) + ",32\"", lz4),
       "decompressed size differs"},
      {"truncated zlib", attached(mono + "@LOCATION@ compression=\"zlib:32\"", truncatedZlib), "zlib data damaged"},
      {"zlib size larger than the data", attached(mono + "@LOCATION@ compression=\"zlib:33\"", ZlibCompress(raw)),
       "zlib data damaged"},
      {"zlib size beyond any ratio", attached(mono + "@LOCATION@ compression=\"zlib:2000000000\"", ZlibCompress(raw)),
       "zlib data damaged"},
      {"LZ4 match offset 0", attached(mono + "@LOCATION@ compression=\"lz4:32\"", zeroOffset), "LZ4 data damaged"},
      {"LZ4 size beyond any ratio", attached(mono + "@LOCATION@ compression=\"lz4hc:2147483647\"", lz4),
       "LZ4 data damaged"},
      {"data too short", attached(mono + "@LOCATION@", TBytes(31, 0)), "XISF data block too short"},
      {"compressed data too short",
       attached(mono + "@LOCATION@ compression=\"zlib:31\"", ZlibCompress(TBytes(31, 0))), "XISF data block too short"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File("bad.xisf");
    c.Write(path);
    TXisfImage image;
    std::string message;
    EXPECT_FALSE(ReadXisfImage(path, image, message));
    EXPECT_EQ(message, c.Message);
    // A failed read must leave the image blank, even where the failure comes late, as with damaged
    // zlib data after a valid geometry.
    EXPECT_TRUE(image.Planes.empty());
    EXPECT_EQ(image.Width, 0);
  }
}

TEST(VexoXisf, MutatedFilesNeverCrash) {
  // Random byte changes anywhere in the file, and truncations: every read
  // must end in a result, and a failure must carry a message.
  TScratchFolder folder("xisf");
  const TBytes raw = ImageBytes(kXisfUInt16, 9, 8, 3, false, false);
  struct TSource {
    const char* Name;
    std::string Compression;
    TBytes Block;
  };
  const TSource sources[] = {
      {"lz4+sh", "lz4+sh:" + std::to_string(raw.size()) + ":2", Lz4Compress(ShuffleBytes(raw, 2))},
      {"zlib", "zlib:" + std::to_string(raw.size()), ZlibCompress(raw)},
  };
  // The fixed seed repeats the same mutations on each run with one standard library. The
  // distribution's algorithm is left to the implementation, so another library may produce
  // different ones. Both sources draw from this one generator, so changing the first alters the
  // second.
  std::mt19937 random(20261221);
  for (const TSource& s : sources) {
    SCOPED_TRACE(s.Name);
    const std::string good = folder.File("good.xisf"), bad = folder.File("mutated.xisf");
    WriteXisfAttached(good, "geometry=\"9:8:3\" sampleFormat=\"UInt16\" @LOCATION@ compression=\"" + s.Compression + "\"",
                      "", s.Block);
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const TBytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Relies on the data block being the last thing in the file; anything written after it would
    // shift this start.
    const size_t blockStart = file.size() - s.Block.size();
    int failures = 0;
    for (int trial = 0; trial < 300; ++trial) {
      TBytes mutated = file;
      // Most mutations hit the data block; a few the header and its XML.
      std::uniform_int_distribution<size_t> where(trial % 5 == 0 ? 0 : blockStart, file.size() - 1);
      const int changes = 1 + trial % 4;
      // Runs before the truncation, while the indices drawn for the full file size are still
      // valid.
      for (int k = 0; k < changes; ++k) mutated[where(random)] = std::uint8_t(random());
      // The new length is at most file.size() - 1, so at least one byte is lost. It can fall
      // before the data block only when trial is also a multiple of 5, as for 0, 35 and 70.
      if (trial % 7 == 0) mutated.resize(where(random));
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the reader opens it.
      std::ofstream(bad, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(mutated.data()), std::streamsize(mutated.size()));
      TXisfImage image;
      std::string message;
      if (!ReadXisfImage(bad, image, message)) {
        ++failures;
        EXPECT_FALSE(message.empty());
      } else {
        // Changed bytes may still decode to valid but different samples, so the plane count is
        // checked and the values are not.
        EXPECT_EQ(image.Planes.size(), 3u);
      }
    }
    // Guards the test itself: if the mutations stopped reaching data that matters, nearly all 300
    // reads would succeed and the loop would prove little.
    EXPECT_GT(failures, 100);
  }
}

TEST(VexoXisf, Lz4BlockDecoder) {
  auto bytes = [](std::initializer_list<int> list) {
    TBytes b;
    for (int v : list) b.push_back(std::uint8_t(v));
    return b;
  };
  // The high half of the token is 15, which means more length bytes follow: 15 + 5 = 20 literals.
  TBytes longLiterals = bytes({0xF0, 0x05});
  for (int i = 0; i < 20; ++i) longLiterals.push_back(std::uint8_t('a' + i));
  // The single literal x comes before the match, so the whole output is 1 + 277 = 278 bytes.
  TBytes longMatch = bytes({0x1F, 'x', 0x01, 0x00, 0xFF, 0x03});  // match 4 + 15 + 255 + 3 = 277
  struct TCase {
    const char* Name;
    TBytes Block;
    size_t Expected;
    bool Ok;
    std::string Text;
  };
  // A token holds the literal count in its high half and the match length minus 4 in its low half.
  // 0x14 means one literal and a match of 8; with offset 1 the match reads bytes it has just
  // written, giving nine times a. The decoder must produce exactly the expected size, so 9 bytes
  // against an expected 6 fail, as do 3 against 4. The size of 2^40 must be refused for a block of
  // four bytes.
  const TCase cases[] = {
      {"literals only", bytes({0x30, 'a', 'b', 'c'}), 3, true, "abc"},
      {"overlapping match", bytes({0x14, 'a', 0x01, 0x00}), 9, true, "aaaaaaaaa"},
      {"match then literals", bytes({0x20, 'a', 'b', 0x02, 0x00, 0x10, 'c'}), 7, true, "ababab" "c"},
      {"long literal run", longLiterals, 20, true, "abcdefghijklmnopqrst"},
      {"long match", longMatch, 278, true, std::string(278, 'x')},
      {"empty block", {}, 0, true, ""},
      {"empty block, data expected", {}, 1, false, ""},
      {"offset 0", bytes({0x10, 'a', 0x00, 0x00}), 5, false, ""},
      {"offset beyond the output", bytes({0x10, 'a', 0x02, 0x00}), 5, false, ""},
      {"literals past the input", bytes({0x50, 'a', 'b'}), 5, false, ""},
      {"literals past the expected size", bytes({0x30, 'a', 'b', 'c'}), 2, false, ""},
      {"match past the expected size", bytes({0x14, 'a', 0x01, 0x00}), 6, false, ""},
      {"output shorter than expected", bytes({0x30, 'a', 'b', 'c'}), 4, false, ""},
      {"truncated offset", bytes({0x10, 'a', 0x01}), 5, false, ""},
      {"missing literal length byte", bytes({0xF0}), 15, false, ""},
      {"missing match length byte", bytes({0x1F, 'x', 0x01, 0x00}), 20, false, ""},
      {"huge expected size", bytes({0x30, 'a', 'b', 'c'}), size_t(1) << 40, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes out;
    EXPECT_EQ(DecodeLz4Block(c.Block, c.Expected, out), c.Ok);
    // The output is compared on success alone; its content after a failure is left open.
    if (c.Ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.Text);
    }
  }
  TBytes text;
  // The phrase has 15 characters and repeats, which gives the compressor long matches. Each
  // stretch of 997 bytes shifts the characters by 0, 1 or 2, so the text changes now and then and
  // new literals are needed.
  for (int i = 0; i < 20000; ++i) text.push_back(std::uint8_t("Ronchi grating "[i % 15] + (i / 997) % 3));
  TBytes out;
  ASSERT_TRUE(DecodeLz4Block(Lz4Compress(text), text.size(), out));
  EXPECT_EQ(out, text);
}

TEST(VexoXisf, UnshuffleRestoresItemsAndKeepsTheTail) {
  const TBytes items = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // three 3-byte items and a 2-byte tail
  const TBytes shuffled = ShuffleBytes(items, 3);
  // The first bytes of the three items come together as 1, 4, 7, then the second and third bytes.
  // The tail 10, 11 fills no whole item and stays in place.
  EXPECT_EQ(shuffled, (TBytes{1, 4, 7, 2, 5, 8, 3, 6, 9, 10, 11}));
  EXPECT_EQ(UnshuffleBytes(shuffled, 3), items);
  // Item sizes of 1 and 0 leave the data as it is, since there is nothing to regroup.
  EXPECT_EQ(UnshuffleBytes(shuffled, 1), shuffled);
  EXPECT_EQ(UnshuffleBytes(shuffled, 0), shuffled);
  // Two bytes are less than one 4-byte item, so the whole input counts as tail.
  EXPECT_EQ(UnshuffleBytes(TBytes{1, 2}, 4), (TBytes{1, 2}));
}

// Both calls must end with the same three bytes, whether the block was stored plainly or packed
// with zlib.
TEST(VexoXisf, DecompressWithoutCompressionCopies) {
  const TBytes data = {9, 8, 7};
  TBytes out;
  std::string message;
  ASSERT_TRUE(DecompressXisfBlock(data, "", "", out, message));
  EXPECT_EQ(out, data);
  // An item size of 0 is read as unshuffled data rather than divided by.
  ASSERT_TRUE(DecompressXisfBlock(ZlibCompress(data), "zlib+sh:3:0", "", out, message)) << message;
  EXPECT_EQ(out, data);
}
