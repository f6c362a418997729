/*
 * Writes small raw files with known sample values, reads them back through LibRaw and compares the
 * resulting record field by field. Bayer files must come back as an untouched mosaic with its
 * pattern, while other layouts must come back as three linear planes scaled to 65535. Reads that
 * take a TLibRaw run in the test process, so they can serve as the reference for the isolated
 * reads and for the overloads without a library. The remaining tests cover the order in which
 * library candidates are tried, the messages of failed reads, and a file that brings the decoder
 * down.
 */
#include "imageio/VexoCameraRaw.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/imageio/DngFixture.h"
#include "support/imageio/ScratchFolder.h"

namespace {

// Distinct values per pixel and plane, below the white level 4095.
std::uint16_t SensorValue(int x, int y, int plane = 0) { return std::uint16_t(100 + 7 * x + 53 * y + 300 * plane); }

// Stores one sample per pixel, row by row, so a reader that swaps rows and columns fails the
// comparison. Exposure and ISO are set here so that a test can tell a value that was read from the
// NaN of an unknown one.
TDngFixture BayerDng(const std::string& pattern) {
  TDngFixture dng;
  dng.CfaPattern = pattern;
  for (int y = 0; y < dng.Height; ++y)
    for (int x = 0; x < dng.Width; ++x) dng.Samples.push_back(SensorValue(x, y));
  dng.ExposureTime = 2.5;
  dng.Iso = 800;
  return dng;
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A library that
// failed to load is therefore recorded as a failure, and the caller still gets the reference.
const TLibRaw& SystemLibRaw() {
  const TLibRaw& library = ProgramLibRaw();
  EXPECT_TRUE(library.Loaded()) << library.Error();
  return library;
}

}  // namespace

TEST(VexoCameraRaw, ReadsTheBayerMosaicOfADng) {
  TScratchFolder folder("raw");
  for (const char* pattern : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    SCOPED_TRACE(pattern);
    const std::string path = folder.File(std::string(pattern) + ".dng");
    const TDngFixture dng = BayerDng(pattern);
    WriteDng(path, dng);
    TVexoCameraRaw raw;
    std::string message;
    ASSERT_TRUE(ReadCameraRaw(SystemLibRaw(), path, raw, message)) << message;
    EXPECT_TRUE(raw.IsBayer);
    EXPECT_EQ(raw.Pattern, pattern);
    EXPECT_EQ(raw.Width, dng.Width);
    EXPECT_EQ(raw.Height, dng.Height);
    EXPECT_EQ(raw.Maximum, 4095);
    EXPECT_EQ(raw.Camera, "Vexo Test Camera");
    EXPECT_DOUBLE_EQ(raw.ExposureTime, 2.5);
    EXPECT_DOUBLE_EQ(raw.Iso, 800);
    // The sizes are asserted before the loop because the loop indexes the mosaic by the fixture's
    // size, and a smaller image would be read out of range.
    ASSERT_EQ(Height(raw.Mosaic), dng.Height);
    ASSERT_EQ(Width(raw.Mosaic), dng.Width);
    // Mismatches are counted so that a broken read reports one failure per pattern, not one for
    // each of the 1200 pixels.
    int wrong = 0;
    for (int y = 0; y < dng.Height; ++y)
      for (int x = 0; x < dng.Width; ++x)
        if (raw.Mosaic[y][x] != SensorValue(x, y)) ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(raw.Red.Empty());
    EXPECT_DOUBLE_EQ(ReadRawExposure(SystemLibRaw(), path), 2.5);
  }
}

TEST(VexoCameraRaw, ProcessesANonBayerFileToLinearRgbWithoutWhiteBalance) {
  TScratchFolder folder("raw");
  TDngFixture dng;
  dng.CfaPattern.clear();  // LinearRaw: three samples per pixel, filter word 0
  for (int y = 0; y < dng.Height; ++y)
    for (int x = 0; x < dng.Width; ++x)
      for (int plane = 0; plane < 3; ++plane) dng.Samples.push_back(SensorValue(x, y, plane));
  const std::string path = folder.File("linear.dng");
  WriteDng(path, dng);
  TVexoCameraRaw raw;
  std::string message;
  ASSERT_TRUE(ReadCameraRaw(SystemLibRaw(), path, raw, message)) << message;
  EXPECT_FALSE(raw.IsBayer);
  EXPECT_TRUE(raw.Mosaic.Empty());
  EXPECT_EQ(raw.Maximum, 65535);
  // This fixture sets neither exposure nor ISO, and the record must show that as NaN rather than
  // as a number that looks real.
  EXPECT_TRUE(std::isnan(raw.ExposureTime));
  EXPECT_TRUE(std::isnan(raw.Iso));
  ASSERT_EQ(raw.Width, dng.Width);
  ASSERT_EQ(raw.Height, dng.Height);
  // Linear and without white balance: one common gain maps every stored
  // value of every plane to its output (up to the rounding to integers).
  const TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
  // The gain is measured at one red pixel, whose stored value is 100, and then applied to all
  // three planes. A separate multiplier per colour would leave green or blue far from the
  // prediction.
  const double gain = raw.Red[0][0] / SensorValue(0, 0, 0);
  EXPECT_GT(gain, 1.0);
  double worst = 0;
  for (int plane = 0; plane < 3; ++plane) {
    ASSERT_EQ(Height(*planes[plane]), dng.Height);
    ASSERT_EQ(Width(*planes[plane]), dng.Width);
    for (int y = 0; y < dng.Height; ++y)
      for (int x = 0; x < dng.Width; ++x)
        worst = std::max(worst, std::abs((*planes[plane])[y][x] - gain * SensorValue(x, y, plane)));
  }
  // The gain comes from an output rounded to an integer, so its error grows with the stored value:
  // 0.5 at 100 becomes about 12.5 at the largest value, 2510 (x 39, y 29, plane 2). The limit
  // therefore includes one gain, the output step of one stored unit.
  EXPECT_LT(worst, 1.0 + gain);
}

TEST(VexoCameraRaw, AMosaicThatIsNoBayerPatternIsProcessed) {
  // Both greens in one column: a 2 x 2 mosaic, but none of the four Bayer layouts.
  TScratchFolder folder("raw");
  const std::string path = folder.File("rgbg.dng");
  WriteDng(path, BayerDng("RGBG"));
  TVexoCameraRaw raw;
  std::string message;
  ASSERT_TRUE(ReadCameraRaw(SystemLibRaw(), path, raw, message)) << message;
  EXPECT_FALSE(raw.IsBayer);
  EXPECT_TRUE(raw.Pattern.empty());
  EXPECT_TRUE(raw.Mosaic.Empty());
  EXPECT_EQ(raw.Maximum, 65535);
  // The processed planes keep the full sensor size; a decoder that merged each 2 x 2 cell into one
  // pixel would give 20 x 15.
  EXPECT_EQ(Width(raw.Blue), 40);
  EXPECT_EQ(Height(raw.Blue), 30);
}

TEST(VexoCameraRaw, LibraryCandidates) {
  TScratchFolder folder("raw");
  const std::string dngPath = folder.File("a.dng");
  WriteDng(dngPath, BayerDng("RGGB"));
  const std::string notALibrary = folder.File("libraw.so.20");
  std::ofstream(notALibrary) << "not a shared library";

  // Missing library: every read fails with the candidate list.
  const TLibRaw missing({"/nonexistent/vexo/libraw.so.20", notALibrary});
  EXPECT_FALSE(missing.Loaded());
  const std::string expected = "LibRaw not found (/nonexistent/vexo/libraw.so.20, " + notALibrary + ")";
  EXPECT_EQ(missing.Error(), expected);
  TVexoCameraRaw raw;
  std::string message;
  EXPECT_FALSE(ReadCameraRaw(missing, dngPath, raw, message));
  EXPECT_EQ(message, expected);
  EXPECT_TRUE(std::isnan(ReadRawExposure(missing, dngPath)));

  // A library that is not LibRaw.
  const TLibRaw other({"libz.so.1"});
  EXPECT_FALSE(other.Loaded());
  EXPECT_EQ(other.Error(), "LibRaw without libraw_init");

  // A copy of the system library in a folder of its own (as beside the
  // program) is taken before the system one.
  void* system = dlopen(SystemLibRaw().Path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(system, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(dlsym(system, "libraw_init"), &info), 0);
  const std::string copy = folder.File("own/libraw.so.20");
  std::filesystem::create_directory(folder.File("own"));
  std::filesystem::copy_file(info.dli_fname, copy);
  // Closed only after the copy, because the name in info belongs to the loaded library.
  dlclose(system);
  // The first candidate is missing, so the search must go on to the copy and stop there, before
  // the system name.
  const TLibRaw own({"/nonexistent/libraw.so.20", copy, "libraw.so.20"});
  ASSERT_TRUE(own.Loaded()) << own.Error();
  EXPECT_EQ(own.Path(), copy);
  EXPECT_EQ(own.Version().rfind("0.", 0), 0u);
  ASSERT_TRUE(ReadCameraRaw(own, dngPath, raw, message)) << message;
  EXPECT_EQ(raw.Pattern, "RGGB");

  const std::vector<std::string> defaults = DefaultLibRawCandidates();
  const std::string folderOfProgram = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // The program's own folder comes before the loader's search path, and within each the _r library
  // comes before the plain one.
  EXPECT_EQ(defaults, (std::vector<std::string>{folderOfProgram + "/libraw_r.so.20", folderOfProgram + "/libraw.so.20",
                                                "libraw_r.so.20", "libraw.so.20"}));
}

TEST(VexoCameraRaw, UnreadableFilesFailWithTheirMessage) {
  TScratchFolder folder("raw");
  const std::string empty = folder.File("empty.nef"), text = folder.File("text.cr2");
  std::ofstream(empty).flush();
  // The file has content, so it passes the check for empty files and the refusal has to come from
  // LibRaw itself.
  std::ofstream(text) << std::string(4096, 'x');
  struct TCase {
    const char* Name;
    std::string Path, Message;
    // When set, only the start of the message is compared, since the rest is the library's own
    // wording; the size check then makes sure that some wording follows.
    bool Prefix;
  };
  const TCase cases[] = {{"empty file", empty, "empty file", false},
                         {"missing file", folder.File("none.dng"), "cannot open the file", false},
                         {"not a raw file", text, "LibRaw: ", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVexoCameraRaw raw;
    std::string message;
    EXPECT_FALSE(ReadCameraRaw(SystemLibRaw(), c.Path, raw, message));
    if (c.Prefix) {
      EXPECT_EQ(message.rfind(c.Message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.Message.size());
    } else {
      EXPECT_EQ(message, c.Message);
    }
    EXPECT_TRUE(std::isnan(ReadRawExposure(SystemLibRaw(), c.Path)));
  }
}

namespace {

// A 64-byte little-endian TIFF/DNG with one entry: CFAPattern (0x828E), type
// BYTE, count 36, its values at offset 40. The system's LibRaw reads wild
// memory on it while it opens the file.
std::string DamagingDng() {
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The second
  // group is the offset of the first directory, 8, directly after this header.
  std::string data = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  const unsigned char ifd[] = {1,    0,                    // one entry
                               0x8E, 0x82, 1, 0,           // tag 0x828E, type BYTE
                               36,   0,    0, 0,           // count 36
                               40,   0,    0, 0,           // offset of the values
                               0,    0,    0, 0};          // no next IFD
  data.append(reinterpret_cast<const char*>(ifd), sizeof ifd);
  // Header and directory take 8 + 18 = 26 bytes and the rest is zero. The 36 values from offset 40
  // would run to byte 75, past the end of the 64-byte file.
  data.resize(64, '\0');
  return data;
}

}  // namespace

TEST(VexoCameraRaw, TheChildProcessHandsBackTheSameRecord) {
  TScratchFolder folder("raw");
  TDngFixture linear;
  linear.CfaPattern.clear();
  for (int i = 0; i < linear.Width * linear.Height * 3; ++i) linear.Samples.push_back(std::uint16_t(100 + 3 * i));
  // The two fixtures fill different parts of the record, the mosaic and the three planes, so both
  // must survive the way back from the child.
  const std::pair<const char*, TDngFixture> fixtures[] = {{"bayer.dng", BayerDng("GBRG")}, {"linear.dng", linear}};
  for (const auto& [name, dng] : fixtures) {
    SCOPED_TRACE(name);
    const std::string path = folder.File(name);
    WriteDng(path, dng);
    TVexoCameraRaw here, child;
    std::string hereMessage, childMessage;
    ASSERT_TRUE(ReadCameraRaw(SystemLibRaw(), path, here, hereMessage)) << hereMessage;
    ASSERT_TRUE(ReadCameraRawIsolated(SystemLibRaw(), path, child, childMessage)) << childMessage;
    EXPECT_EQ(child.IsBayer, here.IsBayer);
    EXPECT_EQ(child.Pattern, here.Pattern);
    EXPECT_EQ(child.Maximum, here.Maximum);
    EXPECT_EQ(child.Camera, here.Camera);
    EXPECT_EQ(child.Width, here.Width);
    EXPECT_EQ(child.Height, here.Height);
    // NaN never equals NaN, so an unknown exposure is compared by its state first and by value
    // only when it is known.
    EXPECT_EQ(std::isnan(child.ExposureTime), std::isnan(here.ExposureTime));
    if (!std::isnan(here.ExposureTime)) EXPECT_EQ(child.ExposureTime, here.ExposureTime);
    EXPECT_TRUE(child.Mosaic == here.Mosaic && child.Red == here.Red && child.Green == here.Green &&
                child.Blue == here.Blue);
    const double exposure = ReadRawExposureIsolated(SystemLibRaw(), path);
    EXPECT_TRUE(std::isnan(exposure) ? std::isnan(here.ExposureTime) : exposure == here.ExposureTime);
  }
  // The program's own reads go through the child; failures keep their message.
  TVexoCameraRaw raw;
  std::string message;
  EXPECT_TRUE(ReadCameraRaw(folder.File("bayer.dng"), raw, message)) << message;
  EXPECT_EQ(ReadRawExposure(folder.File("bayer.dng")), 2.5);
  std::ofstream(folder.File("text.nef")) << std::string(4096, 'x');
  EXPECT_FALSE(ReadCameraRaw(folder.File("text.nef"), raw, message));
  EXPECT_EQ(message.rfind("LibRaw: ", 0), 0u) << message;
}

TEST(VexoCameraRaw, ADecoderThatCrashesEndsOnlyItsChild) {
  TScratchFolder folder("raw");
  const std::string path = folder.File("bad.dng");
  std::ofstream(path, std::ios::binary) << DamagingDng();
  // The fixture does crash the library when it runs in the process itself.
  EXPECT_EXIT(
      {
        TVexoCameraRaw raw;
        std::string message;
        ReadCameraRaw(ProgramLibRaw(), path, raw, message);
        std::_Exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
  TVexoCameraRaw raw;
  std::string message;
  // The same file read without a library argument must return normally in this process, with a
  // message that gives the file name without its folder and with no partial image.
  EXPECT_FALSE(ReadCameraRaw(path, raw, message));
  EXPECT_EQ(message, "Cannot read bad.dng: the raw decoder failed.");
  EXPECT_TRUE(raw.Mosaic.Empty() && raw.Red.Empty());
  EXPECT_TRUE(std::isnan(ReadRawExposure(path)));
}
