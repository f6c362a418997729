/*
 * Checks how an analysis result is saved as a set of files that share one base name: a text, PNG
 * pictures and a PDF. The first tests hand ready-made pictures to WriteProtocolFiles; the later
 * ones fill a TRonchiAnalysisRun with FillRun and pass it to SaveProtocolFilesWithPdf or to the
 * builders of the header and the picture list. Files go into a scratch folder and are read back
 * from there. The failure test swaps the rename function, which outlives the call, so it has to be
 * put back before the test goes on.
 */
#include "report/RonchiProtocolFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fit/RonchiWavefront.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiReport.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

namespace fs = std::filesystem;

QImage Filled(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// Binary mode keeps CR LF as stored, so the line ends are compared too. A file that cannot be
// opened gives an empty string, not an error.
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
  // Shares the suffix of a saved picture but not the base name, so a save that went by the suffix
  // alone would overwrite it.
  std::ofstream(folder.File("other_MAP.png")) << "another base name";
  const TProtocolFilePictures pictures = {
      {"_MAP", Filled(20, 10, Qt::red)}, {"_PSF", QImage()}, {"_FITS", Filled(8, 8, Qt::blue)}};
  WriteProtocolFiles(folder.File("run.txt"), "line 1\r\nline 2\r\n", pictures);
  EXPECT_EQ(ReadText(folder.File("run.txt")), "line 1\r\nline 2\r\n");
  // The suffix takes the place of the extension: run.txt and _MAP give run_MAP.png. Reading the
  // size back also shows that the file is a readable picture.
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
    // The text after the path is the system's wording for a rename onto a directory, so this exact
    // comparison depends on the platform's error texts.
    EXPECT_EQ(std::string(e.what()), "cannot replace " + folder.File("p_MAP.png") + ": Is a directory");
  }
  EXPECT_TRUE(fs::exists(folder.File("p.txt"))) << "files written before the error stay";
  // The pictures are written in list order and _MTF comes after the failing _MAP, so its absence
  // shows that the save stopped there.
  EXPECT_FALSE(fs::exists(folder.File("p_MTF.png")));
}

TEST(RonchiProtocolFiles, ResultPicturesOfAnEmptyResultAreAllNull) {
  EnsureTestGuiApp();
  const TProtocolFilePictures pictures = ProtocolResultPictures({}, TRonchiFitResult{}, 555);
  // Fatal, because the loop below runs to pictures.size() and would read past the four suffixes.
  ASSERT_EQ(pictures.size(), 4u);
  const char* const suffixes[] = {"_MAP", "_PSF", "_MTF", "_FITS"};
  for (size_t k = 0; k < pictures.size(); ++k) {
    EXPECT_EQ(pictures[k].Suffix, suffixes[k]);
    EXPECT_TRUE(pictures[k].Picture.isNull()) << suffixes[k];
  }
}

namespace {

// A run with a small result: two fitted images, a flat map, no PSF.
void FillRun(TRonchiAnalysisRun& run) {
  run.Observations.resize(2);
  run.Result.Images.resize(2);
  for (size_t k = 0; k < 2; ++k) {
    run.Observations[k].Name = "img" + std::to_string(k + 1) + ".fits";
    run.Observations[k].Image = TDoubleImage(24, 24, 0.5);
    run.Observations[k].Mask = TByteMask(24, 24, 1);
    run.Result.Images[k].Name = run.Observations[k].Name;
    run.Result.Images[k].Z = k == 0 ? -2.1234 : 1.5;
  }
  run.Instrument.Wavelength = 532;
  run.ResultTime = "2026-03-04 05:06:07";
  run.Result.MapResult.CorrectedRms = 30;
  // Not a round value: it prints as 120.0, and its half, the surface value 60.02, as 60.0 in the
  // header test.
  run.Result.MapResult.CorrectedPeakToValley = 120.04;
  run.HasResult = true;
}

// Built during static initialisation, before any test calls EnsureTestGuiApp. That works for
// QImage, which needs no application object, but would not for QPixmap.
const TProtocolFilePictures kTabPictures = {{"_INPUT", Filled(300, 200, Qt::gray)},
                                            {"_GEOMETRY", Filled(300, 200, Qt::darkGray)},
                                            {"_FIT", Filled(300, 200, Qt::cyan)},
                                            {"_RESULT", Filled(300, 200, Qt::yellow)}};

// Has the signature of std::rename and touches neither file. It sets errno as well as returning
// -1, because a caller reads the reason from there.
int FailingRename(const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

}  // namespace

TEST(RonchiProtocolFiles, SaveWithPdfWritesTheSetTabPicturesAndThePdf) {
  EnsureTestGuiApp();
  TScratchFolder folder("vexo-protocol");
  TRonchiAnalysisRun run;
  FillRun(run);
  const TProtocolPdfResult saved = SaveProtocolFilesWithPdf(folder.File("m-Ronchi.txt"), run, kTabPictures);
  ASSERT_TRUE(saved.Ok) << saved.ErrorText;
  // The text file is given with its full path, the PDF by its file name only.
  EXPECT_EQ(saved.ResultText, folder.File("m-Ronchi.txt") + " + m-Ronchi.pdf (+ pictures)");
  for (const char* suffix : {"_FITS", "_INPUT", "_GEOMETRY", "_FIT", "_RESULT"})
    EXPECT_TRUE(fs::exists(folder.File(std::string("m-Ronchi") + suffix + ".png"))) << suffix;
  EXPECT_FALSE(fs::exists(folder.File("m-Ronchi_PSF.png"))) << "no PSF without a pupil";
  // The text first, then five pictures on three more pages in the order of their names.
  const std::string pdf = folder.File("m-Ronchi.pdf");
  // The number of text pages depends on the length of the protocol, so pages are counted from the
  // end. Five pictures at two per page take the last three, which leaves pages - 3 as the last
  // text page and needs at least four pages in all.
  const int pages = PdfPageCount(pdf);
  ASSERT_GE(pages, 4);
  EXPECT_NE(PdfPageText(pdf, 1).find("VEXORONCHI - RONCHI ANALYSIS PROTOCOL"), std::string::npos);
  EXPECT_NE(PdfPageText(pdf, pages - 3).find("ZERNIKE COEFFICIENTS OF THE MAP"), std::string::npos);
  const std::string first = PdfPageText(pdf, pages - 2), last = PdfPageText(pdf, pages);
  // The line end tells the caption FIT from FITS, which stands on the same page.
  EXPECT_NE(first.find("FIT\n"), std::string::npos) << first;
  EXPECT_NE(first.find("FITS"), std::string::npos) << first;
  EXPECT_NE(last.find("RESULT"), std::string::npos) << last;
  EXPECT_EQ(PdfPicturePages(pdf), (std::set<int>{pages - 2, pages - 1, pages}));
}

TEST(RonchiProtocolFiles, FailedSaveLeavesTheOlderProtocolIntact) {
  EnsureTestGuiApp();
  TScratchFolder folder("vexo-protocol");
  TRonchiAnalysisRun run;
  FillRun(run);
  const std::string base = folder.File("p");
  std::ofstream(base + ".txt", std::ios::binary) << "older text";
  std::ofstream(base + ".pdf", std::ios::binary) << "older pdf";
  std::ofstream(base + "_INPUT.png", std::ios::binary) << "older picture";

  // Disk full: no temporary can be moved over its target.
  SetRenameFunctionForTesting(FailingRename);
  const TProtocolPdfResult full = SaveProtocolFilesWithPdf(base + ".txt", run, kTabPictures);
  // Reset right after the one call, before any check, so that the second half of the test and
  // later tests rename normally.
  SetRenameFunctionForTesting(nullptr);
  EXPECT_FALSE(full.Ok);
  // The text is the first target, so its name is the one in the message. Only the start is
  // compared; the system's reason follows it.
  EXPECT_EQ(full.ErrorText.rfind("cannot replace " + base + ".txt: ", 0), 0u) << full.ErrorText;
  EXPECT_EQ(ReadText(base + ".txt"), "older text");
  EXPECT_EQ(ReadText(base + ".pdf"), "older pdf");
  EXPECT_EQ(ReadText(base + "_INPUT.png"), "older picture");
  for (const auto& entry : fs::directory_iterator(folder.Path()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

  // A folder that cannot be written (a file stands where it should be).
  std::ofstream(folder.File("blocked"), std::ios::binary) << "a file";
  // Here the temporary p.txt.tmp cannot even be opened, so the message says "cannot write" and not
  // "cannot replace".
  const TProtocolPdfResult blocked = SaveProtocolFilesWithPdf(folder.File("blocked/p.txt"), run, kTabPictures);
  EXPECT_FALSE(blocked.Ok);
  EXPECT_EQ(blocked.ErrorText, "cannot write " + folder.File("blocked/p.txt") + ".tmp: Not a directory");
  EXPECT_EQ(ReadText(folder.File("blocked")), "a file");
}

TEST(RonchiProtocolFiles, HeaderAndPictureListOfAResult) {
  EnsureTestGuiApp();
  TRonchiAnalysisRun run;
  FillRun(run);
  const TProtocolHeader header = BuildProtocolHeader(run, "1.2.3", QColor(200, 255, 200));
  const std::string reliability = ReliabilityText(run.Result, false, run.Validation);
  EXPECT_EQ(header.Info, "Version 1.2.3; Result 2026-03-04 05:06:07 - reliability LOW, " + reliability);
  // With an empty version the part "Version ...; " is dropped and the text starts at the result
  // time.
  EXPECT_EQ(BuildProtocolHeader(run, "").Info.rfind("Result 2026-03-04 05:06:07", 0), 0u);
  EXPECT_EQ(header.Warning, ReliabilityWarning(run.Observations, run.Result, false, run.Validation));
  // The surface values are half the wavefront values: 30 / 2 = 15.0 and 120.04 / 2 = 60.02, shown
  // as 60.0.
  EXPECT_EQ(header.Results, "Strehl " + FormatFixed(MarechalStrehl(30, 532), 3) + "\r\nWavefront RMS 30.0 nm    PV 120.0 nm\r\nSurface RMS 15.0 nm    PV 60.0 nm");
  EXPECT_EQ(header.ResultsColor, QColor(200, 255, 200));

  const TRonchiFitPictures fits = BuildFitPictures(run.Observations, run.Result);
  EXPECT_EQ(fits.FitsPicture.size(), QSize(946, 190));
  ASSERT_EQ(fits.ImageFitPictures.size(), 2u);
  EXPECT_TRUE(BuildFitPictures({}, run.Result).FitsPicture.isNull());
  const TProtocolPictures pictures =
      BuildProtocolPictures({Filled(4, 4, Qt::red), QImage(), Filled(4, 4, Qt::blue)}, fits, run.Observations);
  // Three result pictures, one overview of the fits and one picture for each of the two images.
  // The size must hold before the loop indexes expected.
  ASSERT_EQ(pictures.size(), 6u);
  const std::pair<TProtocolPictureKind, std::string> expected[] = {
      {ppkMap, "Wavefront (single pass)"},
      {ppkPSF, "PSF"},
      {ppkMTF, "MTF"},
      {ppkFits, "Fit of every image: measured | model | residual"},
      {ppkImage, "Image 1 - img1.fits: measured | model | residual"},
      {ppkImage, "Image 2 - img2.fits: measured | model | residual"}};
  for (size_t k = 0; k < pictures.size(); ++k) {
    EXPECT_EQ(pictures[k].Kind, expected[k].first) << k;
    EXPECT_EQ(pictures[k].Caption, expected[k].second) << k;
  }
  // The null PSF keeps its place and caption, so the pictures after it do not move up.
  EXPECT_TRUE(pictures[1].Picture.isNull());
  EXPECT_EQ(pictures[4].Picture.size(), QSize(916, 308));
}
