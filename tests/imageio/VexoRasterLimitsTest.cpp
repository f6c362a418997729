/*
 * Checks that raster files whose headers promise far more pixels than the file could hold are
 * refused with little memory used, and that a pixel budget set by an environment variable is
 * obeyed. The helpers build such BMP, PNG and TIFF files byte by byte, and LoadInChild loads a
 * file in a forked process and sends the outcome back through a pipe. The variable is shared by
 * the whole process: the tests that set it unset it at the end, and the first budget check expects
 * it unset.
 */
#include "imageio/VexoRasterLimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QImage>

#include "imageio/RonchiImageLoad.h"
#include "support/imageio/ScratchFolder.h"

namespace {

using TBytes = std::vector<unsigned char>;

// Appends the n lowest bytes of v, lowest first, so 1408 as four bytes is 80 05 00 00 in hex. n
// may be 4 at most, as a wider shift of a 32-bit value is undefined.
void PutLe(TBytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back((v >> (8 * i)) & 0xff);
}
void PutBe(TBytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back((v >> (8 * i)) & 0xff);
}

void WriteBytes(const std::string& path, const TBytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An 8-bit palette BMP of 1,408 bytes (headers, 256 palette entries, 330
// bytes of pixels) whose header declares Width x Height pixels.
TBytes ShortBmp(int width, int height) {
  TBytes b = {'B', 'M'};
  PutLe(b, 1408, 4);
  PutLe(b, 0, 4);
  PutLe(b, 14 + 40 + 1024, 4);  // pixel data offset
  PutLe(b, 40, 4);
  PutLe(b, std::uint32_t(width), 4);
  PutLe(b, std::uint32_t(height), 4);
  PutLe(b, 1, 2);
  PutLe(b, 8, 2);
  PutLe(b, 0, 4);  // BI_RGB
  PutLe(b, 0, 4);
  PutLe(b, 2835, 4);
  PutLe(b, 2835, 4);
  PutLe(b, 256, 4);
  PutLe(b, 0, 4);
  for (int i = 0; i < 256; ++i) PutLe(b, std::uint32_t(i * 0x010101), 4);
  b.resize(1408, 0x80);
  return b;
}

void PutPngChunk(TBytes& b, const char* type, const TBytes& data) {
  // The length counts the data alone, while the CRC covers type and data together, which is why
  // both are joined in body first.
  PutBe(b, std::uint32_t(data.size()));
  TBytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  b.insert(b.end(), body.begin(), body.end());
  PutBe(b, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// A grey 8-bit PNG declaring Width x Height pixels with one short IDAT.
TBytes ShortPng(int width, int height) {
  TBytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  TBytes header;
  PutBe(header, std::uint32_t(width));
  PutBe(header, std::uint32_t(height));
  header.insert(header.end(), {8, 0, 0, 0, 0});
  PutPngChunk(b, "IHDR", header);
  // 64 rows of 16 grey pixels, each row with a leading filter byte: well-formed data for a width
  // of 16, but far from the 4,000,000 rows declared.
  TBytes raw(17 * 64, 0);
  // compress reads size as the room available and writes back the length used, so the buffer is
  // cut to that afterwards.
  uLongf size = compressBound(uLong(raw.size()));
  TBytes packed(size);
  compress(packed.data(), &size, raw.data(), uLong(raw.size()));
  packed.resize(size);
  PutPngChunk(b, "IDAT", packed);
  PutPngChunk(b, "IEND", {});
  return b;
}

// A little-endian uncompressed grey 8-bit TIFF declaring Width x Height
// pixels in one strip, with 300 bytes of pixels.
TBytes ShortTiff(int width, int height) {
  TBytes b = {'I', 'I', 42, 0};
  PutLe(b, 8, 4);
  // TIFF wants tags in ascending order. The strip offset is 8 + 2 + 9 * 12 + 4 = 122, just past
  // the header and this directory, so adding an entry changes both it and the count written below.
  const struct { std::uint16_t Tag, Type; std::uint32_t Value; } entries[] = {
      {256, 4, std::uint32_t(width)}, {257, 4, std::uint32_t(height)}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
      {273, 4, 8 + 2 + 9 * 12 + 4},  {277, 3, 1}, {278, 4, std::uint32_t(height)}, {279, 4, std::uint32_t(width) * std::uint32_t(height)}};
  PutLe(b, 9, 2);
  for (const auto& e : entries) {
    PutLe(b, e.Tag, 2);
    PutLe(b, e.Type, 2);
    PutLe(b, 1, 4);
    PutLe(b, e.Value, 4);
  }
  PutLe(b, 0, 4);
  b.resize(b.size() + 300, 0x40);
  return b;
}

// Crosses the pipe as plain bytes, so it must hold no pointers; hence a fixed character array and
// not a std::string, whose memory the parent could not reach.
struct TChildLoad {
  // Starts as true so that a child that dies before reporting is not taken for a refusal.
  bool Ok = true;
  long PeakGrowthKb = 0;  // growth of the child's peak resident size during the load
  char Message[512] = {};
};

// Loads Path in a child process, so the peak resident size of the load is
// its own.
TChildLoad LoadInChild(const std::string& path) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    TChildLoad result;
    // ru_maxrss is a high-water mark, so the difference of two readings shows how far the load
    // raised the peak; on Linux it is in KB.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string message;
    TRonchiRawImage raw;
    result.Ok = LoadRonchiImage(path, raw, message);
    ::getrusage(RUSAGE_SELF, &after);
    result.PeakGrowthKb = after.ru_maxrss - before.ru_maxrss;
    std::strncpy(result.Message, message.c_str(), sizeof result.Message - 1);
    const bool written = ::write(fds[1], &result, sizeof result) == ssize_t(sizeof result);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent's write end is already closed, so a child that dies without writing ends this read
  // instead of blocking it.
  TChildLoad result;
  const bool read = ::read(fds[0], &result, sizeof result) == ssize_t(sizeof result);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the loading child ended abnormally";
  return result;
}

}  // namespace

// Headers that declare 16 x 4,000,000 pixels in files of a few hundred bytes
// are refused before decoding, with a bounded peak memory.
TEST(RasterLimits, ShortFilesDeclaringHugeImagesFailFast) {
  TScratchFolder folder;
  struct TCase {
    const char* Name;
    TBytes Bytes;
  };
  const TCase cases[] = {{"huge.bmp", ShortBmp(16, 4000000)},
                         {"huge.png", ShortPng(16, 4000000)},
                         {"huge.tif", ShortTiff(16, 4000000)}};
  ASSERT_EQ(cases[0].Bytes.size(), 1408u);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File(c.Name);
    WriteBytes(path, c.Bytes);
    EXPECT_GT(RasterMinimumFileBytes(path, std::strstr(c.Name, ".tif") ? "tiff" : std::strstr(c.Name, ".png") ? "png" : "bmp"),
              c.Bytes.size());
    const TChildLoad load = LoadInChild(path);
    EXPECT_FALSE(load.Ok);
    EXPECT_EQ(std::string(load.Message).rfind(std::string("Cannot read ") + c.Name +
                                                  ": The file is too short for the image it declares: 16 x "
                                                  "4000000 pixels need at least ",
                                              0),
              0u)
        << load.Message;
    EXPECT_LT(load.PeakGrowthKb, 64 * 1024) << "peak memory grew by " << load.PeakGrowthKb << " KB";
  }
}

// Complete files pass the length check (rows of odd widths, last-row padding
// missing in a BMP), and the pixel budget follows its environment variable.
TEST(RasterLimits, CompleteFilesLoadAndTheBudgetCanBeChanged) {
  TScratchFolder folder;
  // A 24-bit row of 37 pixels takes 111 bytes, padded to 112 in a BMP.
  QImage picture(37, 21, QImage::Format_RGB32);
  picture.fill(qRgb(10, 200, 30));
  for (const char* name : {"ok.bmp", "ok.png", "ok.tif", "ok.jpg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(picture.save(QString::fromUtf8(folder.File(name).c_str())));
    TRonchiRawImage raw;
    std::string message;
    EXPECT_TRUE(LoadRonchiImage(folder.File(name), raw, message)) << message;
  }
  // A JPEG whose frame header is made to declare 8000 x 8000 pixels: a
  // Huffman-coded file needs a bit per 8 x 8 block, 125,000 bytes here.
  std::ifstream jpegFile(folder.File("ok.jpg"), std::ios::binary);
  TBytes jpeg((std::istreambuf_iterator<char>(jpegFile)), std::istreambuf_iterator<char>());
  // Skips the two-byte start marker, then hops from segment to segment: two marker bytes plus a
  // big-endian length that includes itself. The walk stops at a baseline (C0) or progressive (C2)
  // frame header, where height sits at offsets 5 and 6 and width at 7 and 8.
  size_t sof = 2;
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && (jpeg[sof + 1] == 0xC0 || jpeg[sof + 1] == 0xC2)))
    sof += 2 + (size_t(jpeg[sof + 2]) << 8 | jpeg[sof + 3]);
  ASSERT_LT(sof + 9, jpeg.size());
  jpeg[sof + 5] = jpeg[sof + 7] = 8000 >> 8;
  jpeg[sof + 6] = jpeg[sof + 8] = 8000 & 0xff;
  WriteBytes(folder.File("huge.jpg"), jpeg);
  const TChildLoad load = LoadInChild(folder.File("huge.jpg"));
  EXPECT_FALSE(load.Ok);
  EXPECT_EQ(std::string(load.Message).rfind("Cannot read huge.jpg: The file is too short for the image it declares: "
                                            "8000 x 8000 pixels need at least 125",
                                            0),
            0u)
      << load.Message;

  TBytes bmp = ShortBmp(40, 40);  // 1,600 bytes of pixels needed, 330 held
  WriteBytes(folder.File("cut.bmp"), bmp);
  EXPECT_FALSE(RasterFileProblem(folder.File("cut.bmp"), "bmp", 0, 0).empty());
  // 1078 + 1600 = 2678 bytes now. The size field in the header still says 1408, so the check has
  // to go by the real file length.
  bmp.resize(14 + 40 + 1024 + 40 * 40, 0);  // whole rows
  WriteBytes(folder.File("cut.bmp"), bmp);
  EXPECT_EQ(RasterFileProblem(folder.File("cut.bmp"), "bmp", 0, 0), "");

  EXPECT_EQ(MaxImageMegapixels(), kDefaultMaxMegapixels);
  // Exactly 100 megapixels is still allowed. The 4896 MB named below for 144 megapixels is 34
  // bytes a pixel.
  EXPECT_EQ(PixelBudgetProblem(10000, 10000), "");
  EXPECT_EQ(PixelBudgetProblem(12000, 12000),
            "The image is too large: 12000 x 12000 pixels (144.0 megapixels, about 4896 MB to load and measure); the "
            "limit is 100 megapixels (environment variable RONCHI_MAX_MEGAPIXELS).");
  ::setenv(kMaxMegapixelsVariable, "0.0005", 1);
  // 0.0005 megapixels are 500 pixels, fewer than the 37 * 21 = 777 of the picture.
  TRonchiRawImage raw;
  std::string message;
  EXPECT_FALSE(LoadRonchiImage(folder.File("ok.png"), raw, message));
  EXPECT_EQ(message.rfind("Cannot read ok.png: The image is too large: 37 x 21 pixels", 0), 0u) << message;
  ::setenv(kMaxMegapixelsVariable, "300", 1);
  EXPECT_EQ(PixelBudgetProblem(12000, 12000), "");
  ::setenv(kMaxMegapixelsVariable, "many", 1);
  EXPECT_EQ(MaxImageMegapixels(), kDefaultMaxMegapixels);
  ::unsetenv(kMaxMegapixelsVariable);
}

TEST(RasterLimits, ABudgetVariableThatIsNoPositiveNumberIsSaid) {
  struct TCase { const char* Value; double Budget; bool Warned; };
  // The whole text has to be a finite positive number: 10abc is refused for its tail, while blanks
  // around 2.5 are accepted. A refused value gives the default of 100 and a warning.
  constexpr TCase kCases[] = {{"abc", 100, true}, {"0", 100, true},   {"-5", 100, true}, {"10abc", 100, true},
                              {"", 100, true},    {"inf", 100, true}, {"250", 250, false}, {" 2.5 ", 2.5, false}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Value);
    setenv(kMaxMegapixelsVariable, c.Value, 1);
    EXPECT_EQ(MaxImageMegapixels(), c.Budget);
    const std::string warning = MaxMegapixelsVariableWarning();
    if (c.Warned)
      EXPECT_EQ(warning, std::string("warning: RONCHI_MAX_MEGAPIXELS=\"") + c.Value +
                             "\" is not a positive number of megapixels - the default of 100 megapixels is used.");
    else
      EXPECT_EQ(warning, "");
  }
  unsetenv(kMaxMegapixelsVariable);
  EXPECT_EQ(MaxMegapixelsVariableWarning(), "");
}
