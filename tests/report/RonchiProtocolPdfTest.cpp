/*
 * Checks the making of the protocol PDF from its parts up to the whole save: turning text into
 * plain ASCII, breaking long lines, sizing pictures and finding those that belong to a text.
 * SaveProtocolPdf is given a writer callback that puts the text and its pictures on disk; the PDF
 * is then made from the files found there. The finished documents are read back page by page.
 * Failures are provoked with a replaced rename function, a file standing where a folder should be,
 * and a writer that throws.
 */
#include "report/RonchiProtocolPdf.h"

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ASSERT leaves only this helper, not the calling test, and it compiles here only because the
// helper returns void.
void WritePicture(const std::string& path, int width, int height, QRgb colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
}

// Moves the modification time into the past, so that a test gets an old file without waiting.
void SetAge(const std::string& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The protocol lines "line 1" .. "line N".
std::string NumberedText(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

// A copy for looking at the pages, when the caller asks for one.
void KeepForViewing(const std::string& file, const std::string& name) {
  // Does nothing unless the variable is set. The folder it names must already exist; an earlier
  // copy in it is replaced.
  if (const char* dir = std::getenv("RONCHI_TEST_KEEP_DIR"))
    fs::copy_file(file, fs::path(dir) / name, fs::copy_options::overwrite_existing);
}

int FailingRename(const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

}  // namespace

TEST(RonchiProtocolPdf, PdfTextSpellsOutTheTable) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // One character can become several ("°" gives "deg", "ß" gives "ss"). A character without a
  // spelling becomes one question mark however many bytes it has: the Chinese character takes
  // three bytes in UTF-8 and gives one.
  constexpr TCase kCases[] = {
      {"plain ASCII ~!", "plain ASCII ~!"},
      {"a\tb", "a    b"},
      {"12°", "12 deg"},
      {"±²³×", "+/-^2^3x"},
      {"µm μm", "um um"},
      {"λ π σ φ Δ δ", "lambda pi sigma phi Delta delta"},
      {"a–b—c−d", "a-b-c-d"},
      {"‘q’ “qq”", "'q' \"qq\""},
      {"…≈≤≥", "...~<=>="},
      {"ÁÄáäČčĎď", "AAaaCcDd"},
      {"ÉĚéěÍíŇň", "EEeeIiNn"},
      {"ÓÖóöŘřŠš", "OOooRrSs"},
      {"ŤťÚÜŮúüů", "TtUUUuuu"},
      {"ÝýŽžß", "YyZzss"},
      {"€ ñ 中 \x01", "? ? ? ?"},
      {"caf\xff", "caf?"},  // a byte that is not UTF-8
  };
  for (const TCase& c : kCases) EXPECT_EQ(PdfText(c.Text), c.Expected) << c.Text;
}

TEST(RonchiProtocolPdf, LongLinesBecomePiecesOf106Characters) {
  const std::string line(250, 'x');
  // The two blanks that open a continuation count towards the 106, so the 250 characters split
  // into 106 + 104 + 40. The trailing blanks are dropped and make no piece of their own.
  const std::vector<std::string> pieces = PdfLinePieces(line + "   ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(106, 'x'));
  EXPECT_EQ(pieces[1], "  " + std::string(104, 'x'));
  EXPECT_EQ(pieces[2], "  " + std::string(40, 'x'));
  EXPECT_EQ(PdfLinePieces(std::string(106, 'y')).size(), 1u);
  // A line of blanks still gives one empty piece, so an empty line of the protocol keeps its place
  // on the page.
  EXPECT_EQ(PdfLinePieces("   "), std::vector<std::string>{""});
}

// Words stay whole ("systematic", not "systemat" + "ic"); only a word longer
// than a piece is cut, and the blanks at a break are dropped.
TEST(RonchiProtocolPdf, LongLinesBreakAtBlanks) {
  std::string words;
  // Words of 11 and 10 letters in turn. Nine of them fill the first piece with 103 characters, and
  // a tenth would make 114; the 30 words therefore take three pieces of nine and one of three.
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string(i % 2 ? "systematic" : "astigmatism");
  const std::string path = "/" + std::string(150, 'p');
  struct TCase {
    const char* Name;
    std::string Line;
    std::vector<std::string> Pieces;
  };
  // The path has 151 characters. After "see" it starts a new piece with 104 of them behind the
  // indent, and the other 47 share the last piece with " now". With its own indent of four blanks
  // it is cut after 102, because there is no earlier word to break at.
  const TCase cases[] = {
      {"blank just after a full piece", std::string(106, 'a') + "  b", {std::string(106, 'a'), "  b"}},
      {"word longer than the line", "see " + path + " now",
       {"see", "  " + path.substr(0, 104), "  " + path.substr(104) + " now"}},
      {"indented long word", "    " + path, {"    " + path.substr(0, 102), "  " + path.substr(102)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<std::string> pieces = PdfLinePieces(c.Line);
    EXPECT_EQ(pieces, c.Pieces);
    for (const std::string& piece : pieces) EXPECT_LE(piece.size(), 106u) << piece;
  }
  // Words: the pieces hold whole words, put back together they give the
  // line, and each is as full as the next word allows.
  const std::vector<std::string> pieces = PdfLinePieces(words);
  ASSERT_EQ(pieces.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(pieces[i]);
    const std::string piece = i == 0 ? pieces[i] : pieces[i].substr(2);
    EXPECT_TRUE(i == 0 || pieces[i].rfind("  ", 0) == 0);
    EXPECT_LE(pieces[i].size(), 106u);
    joined += (i ? " " : "") + piece;
    if (i + 1 < pieces.size()) {
      // For a last piece of one word, find gives npos; the count is then still far larger than the
      // piece, and substr takes all the rest.
      const std::string next = pieces[i + 1].substr(2, pieces[i + 1].find(' ', 2) - 2);
      EXPECT_GT(pieces[i].size() + 1 + next.size(), 106u) << next;
    }
  }
  EXPECT_EQ(joined, words);
}

TEST(RonchiProtocolPdf, PicturesAre180WideOrAtMost119Point5High) {
  struct TCase {
    int W, H;
    double Width, Height;
  };
  // The width is 180 unless the height would pass 119.5. A picture of 100 x 100 would be 180 high,
  // so it is scaled by its height; 916 x 308 gives 180 * 308 / 916 = 60.52 and keeps the full
  // width.
  for (const TCase& c : {TCase{2000, 200, 180, 18}, TCase{200, 1000, 23.9, 119.5}, TCase{916, 308, 180, 60.52},
                         TCase{100, 100, 119.5, 119.5}}) {
    const TPdfPictureSize size = PdfPictureSize(c.W, c.H);
    EXPECT_NEAR(size.Width, c.Width, 0.01) << c.W << " x " << c.H;
    EXPECT_NEAR(size.Height, c.Height, 0.01) << c.W << " x " << c.H;
  }
  EXPECT_EQ(PdfPictureCaption("/a/b/run-Ronchi_MAP.png"), "MAP");
  EXPECT_EQ(PdfPictureCaption("/a/b/plain.png"), "plain");
}

TEST(RonchiProtocolPdf, FindsTheFreshPicturesOfTheTextSorted) {
  TScratchFolder dir("pdf-find");
  const std::string text = dir.File("run.txt");
  // Each file below the first two fails one condition: run_OLD is too old, other_MAP has another
  // base name, runMAP lacks the underscore, run_DIR.png is a folder and run_TXT.txt is no PNG.
  WritePicture(dir.File("run_PSF.png"), 4, 4, 0xff0000);
  WritePicture(dir.File("run_MAP.png"), 4, 4, 0x00ff00);
  WritePicture(dir.File("run_OLD.png"), 4, 4, 0x0000ff);
  WritePicture(dir.File("other_MAP.png"), 4, 4, 0x0000ff);
  WritePicture(dir.File("runMAP.png"), 4, 4, 0x0000ff);
  fs::create_directory(dir.File("run_DIR.png"));
  WriteText(dir.File("run_TXT.txt"), "x");
  SetAge(dir.File("run_OLD.png"), std::chrono::seconds(10));

  // The pictures were written just before this moment and still count as fresh, while one 10
  // seconds old does not.
  const std::vector<std::string> fresh = FindProtocolPictures(text, std::chrono::system_clock::now());
  EXPECT_EQ(fresh, (std::vector<std::string>{dir.File("run_MAP.png"), dir.File("run_PSF.png")}));
  // A start time at the epoch switches the age condition off, so run_OLD comes back; the other
  // conditions still hold.
  const std::vector<std::string> all = FindProtocolPictures(text, std::chrono::system_clock::time_point{});
  EXPECT_EQ(all, (std::vector<std::string>{dir.File("run_MAP.png"), dir.File("run_OLD.png"), dir.File("run_PSF.png")}));
}

TEST(RonchiProtocolPdf, SavedDocumentReadsBackWithTextFirstAndTwoPicturesPerPage) {
  TScratchFolder dir("pdf-save");
  const std::string base = dir.File("mirror-Ronchi");
  WritePicture(base + "_STALE.png", 40, 40, 0x000000);
  SetAge(base + "_STALE.png", std::chrono::seconds(30));
  // The pictures have to be written inside the callback: those made during the save count as
  // fresh, while the STALE one, 30 seconds old, stays out of the PDF.
  const auto writer = [&](const std::string& textPath) {
    EXPECT_EQ(textPath, base + ".txt");
    WriteText(textPath, "VEXORONCHI - RONCHI ANALYSIS PROTOCOL\r\n" + NumberedText(59));
    WritePicture(base + "_MAP.png", 600, 400, 0x2080ff);
    WritePicture(base + "_PSF.png", 300, 300, 0x808080);
    WritePicture(base + "_WIDE.png", 2000, 200, 0xff8000);
    WritePicture(base + "_TINY.png", 1, 40, 0x00ff00);  // too narrow: left out
  };
  const TProtocolPdfResult result = SaveProtocolPdf(base + ".txt", "VexoRonchi protocol µ", writer);
  ASSERT_TRUE(result.Ok) << result.ErrorText;
  EXPECT_EQ(result.ResultText, base + ".txt + mirror-Ronchi.pdf (+ pictures)");
  const std::string pdf = base + ".pdf";
  KeepForViewing(pdf, "protocol-pdf.pdf");

  // 60 lines fit on page 1; three pictures need pages 2 and 3.
  EXPECT_EQ(PdfPageCount(pdf), 3);
  EXPECT_EQ(PdfInfoField(pdf, "Title"), "VexoRonchi protocol u");
  EXPECT_EQ(PdfInfoField(pdf, "Author"), "VexoAnalyser");
  EXPECT_NE(PdfInfoField(pdf, "CreationDate"), "");
  EXPECT_EQ(PdfInfoField(pdf, "Page size"), "595.276 x 841.89 pts (A4)");
  const std::string page1 = PdfPageText(pdf, 1);
  EXPECT_NE(page1.find("VexoRonchi protocol u - page 1 - 20"), std::string::npos) << page1;  // pdftotext joins blanks
  EXPECT_NE(page1.find("VEXORONCHI - RONCHI ANALYSIS PROTOCOL"), std::string::npos);
  EXPECT_NE(page1.find("line 1\n"), std::string::npos);
  EXPECT_NE(page1.find("line 59"), std::string::npos);
  const std::string page2 = PdfPageText(pdf, 2), page3 = PdfPageText(pdf, 3);
  EXPECT_NE(page2.find("MAP"), std::string::npos) << page2;
  EXPECT_NE(page2.find("PSF"), std::string::npos) << page2;
  EXPECT_NE(page3.find("WIDE"), std::string::npos) << page3;
  EXPECT_EQ(page3.find("TINY"), std::string::npos);
  EXPECT_EQ((page2 + page3).find("STALE"), std::string::npos);
  EXPECT_EQ(PdfPicturePages(pdf), (std::set<int>{2, 3}));
  // pdfimages prints two heading lines, which tail skips, and then one line per picture: MAP, PSF
  // and WIDE.
  EXPECT_EQ(RunCommand("pdfimages -list " + ShellQuoted(pdf) + " | tail -n +3 | wc -l"), "3\n");
}

TEST(RonchiProtocolPdf, TextBeyondOnePageContinuesOnTheNext) {
  TScratchFolder dir("pdf-long");
  std::string error;
  std::vector<std::string> lines;
  for (int i = 1; i <= 80; ++i) lines.push_back("row " + std::to_string(i));
  // The folder "sub" does not exist yet; writing the PDF creates it.
  ASSERT_TRUE(WriteProtocolPdf(dir.File("sub/long.pdf"), "T", lines, {}, error)) << error;
  EXPECT_EQ(PdfPageCount(dir.File("sub/long.pdf")), 2);
  // (278 - 21) / 3.55 = 72 lines on the first page.
  EXPECT_NE(PdfPageText(dir.File("sub/long.pdf"), 1).find("row 72\n"), std::string::npos);
  EXPECT_NE(PdfPageText(dir.File("sub/long.pdf"), 2).find("row 73\n"), std::string::npos);
}

TEST(RonchiProtocolPdf, FailuresKeepTheOlderProtocol) {
  TScratchFolder dir("pdf-fail");
  const std::string base = dir.File("p");
  WriteText(base + ".pdf", "older pdf");
  // Writes through WriteFileReplacing, so the replaced rename already stops the text. That is why
  // no p.txt exists afterwards and the older PDF is never reached.
  const auto writer = [&](const std::string& textPath) { WriteFileReplacing(textPath, "new text\r\n"); };

  // The disk refuses to take the new file over the old one.
  SetRenameFunctionForTesting(FailingRename);
  const TProtocolPdfResult full = SaveProtocolPdf(base + ".txt", "T", writer);
  SetRenameFunctionForTesting(nullptr);
  EXPECT_FALSE(full.Ok);
  EXPECT_NE(full.ErrorText.find("cannot replace"), std::string::npos) << full.ErrorText;
  EXPECT_EQ(ReadText(base + ".pdf"), "older pdf");
  EXPECT_FALSE(fs::exists(base + ".txt"));
  EXPECT_FALSE(fs::exists(base + ".pdf.tmp"));

  // A folder that cannot be created (a file stands in its place).
  WriteText(dir.File("blocked"), "a file");
  std::string error;
  EXPECT_FALSE(WriteProtocolPdf(dir.File("blocked/p.pdf"), "T", {"x"}, {}, error));
  EXPECT_NE(error.find("Cannot create the folder"), std::string::npos) << error;

  // A failing writer ends the save with its message.
  const TProtocolPdfResult failed =
      SaveProtocolPdf(base + ".txt", "T", [](const std::string&) { throw std::runtime_error("disk gone"); });
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.ErrorText, "disk gone");
  EXPECT_EQ(ReadText(base + ".pdf"), "older pdf");
}
