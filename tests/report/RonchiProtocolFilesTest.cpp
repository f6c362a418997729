#include "report/RonchiProtocolFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

namespace fs = std::filesystem;

QImage Filled(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(RonchiProtocolFiles, WritesTextAndPresentPicturesUnderTheBaseName) {
  EnsureTestGuiApp();
  TScratchFolder folder("vexo-protocol");
  std::ofstream(folder.File("other_MAP.png")) << "another base name";
  const TProtocolFilePictures pictures = {
      {"_MAP", Filled(20, 10, Qt::red)}, {"_PSF", QImage()}, {"_FITS", Filled(8, 8, Qt::blue)}};
  WriteProtocolFiles(folder.File("run.txt"), "line 1\r\nline 2\r\n", pictures);
  EXPECT_EQ(ReadText(folder.File("run.txt")), "line 1\r\nline 2\r\n");
  EXPECT_EQ(QImage(QString::fromStdString(folder.File("run_MAP.png"))).size(), QSize(20, 10));
  EXPECT_FALSE(fs::exists(folder.File("run_PSF.png"))) << "a missing picture is skipped";
  EXPECT_TRUE(fs::exists(folder.File("run_FITS.png")));

  // Saving again overwrites the set and leaves other base names alone.
  WriteProtocolFiles(folder.File("run.txt"), "new\r\n", {{"_MAP", Filled(4, 4, Qt::green)}});
  EXPECT_EQ(ReadText(folder.File("run.txt")), "new\r\n");
  EXPECT_EQ(QImage(QString::fromStdString(folder.File("run_MAP.png"))).size(), QSize(4, 4));
  EXPECT_EQ(ReadText(folder.File("other_MAP.png")), "another base name");
}

TEST(RonchiProtocolFiles, PictureWriteErrorEndsTheSave) {
  EnsureTestGuiApp();
  TScratchFolder folder("vexo-protocol");
  fs::create_directory(folder.File("p_MAP.png"));  // a folder where the picture should go
  try {
    WriteProtocolFiles(folder.File("p.txt"), "text\r\n",
                       {{"_MAP", Filled(4, 4, Qt::red)}, {"_MTF", Filled(4, 4, Qt::red)}});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot replace " + folder.File("p_MAP.png") + ": Is a directory");
  }
  EXPECT_TRUE(fs::exists(folder.File("p.txt"))) << "files written before the error stay";
  EXPECT_FALSE(fs::exists(folder.File("p_MTF.png")));
}

TEST(RonchiProtocolFiles, ResultPicturesOfAnEmptyResultAreAllNull) {
  EnsureTestGuiApp();
  const TProtocolFilePictures pictures = ProtocolResultPictures({}, TRonchiFitResult{}, 555);
  ASSERT_EQ(pictures.size(), 4u);
  const char* const suffixes[] = {"_MAP", "_PSF", "_MTF", "_FITS"};
  for (size_t k = 0; k < pictures.size(); ++k) {
    EXPECT_EQ(pictures[k].Suffix, suffixes[k]);
    EXPECT_TRUE(pictures[k].Picture.isNull()) << suffixes[k];
  }
}
