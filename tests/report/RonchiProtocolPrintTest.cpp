/*
 * Checks the printed protocol without a printer by painting onto a white A4 image at 100 dpi and
 * looking at the returned layout and the pixels. The text helpers, which line up tab-separated
 * cells and wrap long lines, are tested as plain string functions. The page tests build a print
 * job, send it through PrintFirstPage and compare line and page counts, or look for paint in
 * chosen rectangles. Positions are worked out in millimetres and converted by mm / 25.4 * dpi.
 */
#include "report/RonchiProtocolPrint.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <string>
#include <vector>

#include "support/report/RonchiTestGuiApp.h"

namespace {

constexpr double kDpi = 100;
const QSizeF kA4{210, 297};

QImage Filled(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// The first page of Job painted at 100 dpi on white, with the layout.
struct TPrinted {
  QImage Page;
  TProtocolPageLayout Layout;
  // Counts the requests for a further page: 0 when the job fits on one page.
  int NewPages = 0;
};
TPrinted PrintFirstPage(const TProtocolPrintJob& job) {
  TPrinted printed;
  // 210 x 297 mm at 100 dpi gives 826 x 1169 pixels, rounded down.
  printed.Page = QImage(int(210 / 25.4 * kDpi), int(297 / 25.4 * kDpi), QImage::Format_RGB32);
  // Fonts sized in points follow the image's own resolution, so it must agree with the dpi passed
  // to the painter; 100 dpi is 3937 dots per metre.
  printed.Page.setDotsPerMeterX(int(kDpi / 0.0254));
  printed.Page.setDotsPerMeterY(int(kDpi / 0.0254));
  printed.Page.fill(Qt::white);
  QPainter painter(&printed.Page);
  // Further pages are painted over the first one; only page 1 is looked at.
  int pages = 0;
  // The answer false means that the device has no next page, so painting ends after page 1 and the
  // count of a longer job stays at 1.
  const auto newPage = [&] {
    ++pages;
    return false;
  };
  printed.Layout = PaintProtocolPages(painter, job, kA4, kDpi, kDpi, newPage);
  printed.NewPages = pages;
  return printed;
}

// bottom() and right() of a QRect are the last pixels inside it, hence the <= in both loops. The
// area must lie within the image.
bool AllWhite(const QImage& image, const QRect& area) {
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixel(x, y) != qRgb(255, 255, 255)) return false;
  return true;
}

std::string Lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "Line " + std::to_string(i) + "\r\n";
  return text;
}

}  // namespace

TEST(TabsToColumns, ColumnWidthsCountCharactersNotBytes) {
  const std::string text =
      "Title\r\n"
      "Name\tValue\tUnit\r\n"
      " Čeňek \t1.5\tnm\r\n"
      "x\t22\r\n"
      "\r\n"
      "a\tb  \r\n";
  // "Čeňek" has 5 characters but 7 bytes; with a gap of two blanks the second column starts at
  // character 7. Cells are trimmed first. The empty line ends the table, so "a" and "b" below it
  // get widths of their own.
  EXPECT_EQ(TabsToColumns(text),
            "Title\r\n"
            "Name   Value  Unit\r\n"
            "Čeňek  1.5    nm\r\n"
            "x      22\r\n"
            "\r\n"
            "a  b\r\n");
  // Text without tabs comes back untouched, including trailing blanks and a bare \n.
  EXPECT_EQ(TabsToColumns("no tabs  \nhere"), "no tabs  \nhere");
  EXPECT_EQ(TabsToColumns(""), "");
}

TEST(WrapPrintLines, BreaksAtBlanksInTheSecondHalfElseHard) {
  // Blanks only in the first 40 characters: no blank where a break may go.
  std::string hard;
  // Eight groups of five put the last blank at character 40, before the middle of a 100-column
  // line. The line is therefore cut at 100, and the rest follows with an indent of three as 97 + 3
  // characters.
  for (int i = 0; i < 8; ++i) hard += "abcd ";
  hard += std::string(160, 'x');
  ASSERT_EQ(hard.size(), 200u);
  const std::vector<std::string> cut = WrapPrintLines({hard}, 100);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0], hard.substr(0, 100));
  EXPECT_EQ(cut[1], "   " + std::string(97, 'x'));
  EXPECT_EQ(cut[2], "   " + std::string(3, 'x'));

  struct TCase {
    const char* Name;
    std::string Line;
    int Columns;
    std::vector<std::string> Expected;
  };
  // A break may fall on the blank just after the last column, which is then dropped: 40 letters
  // fill 40 columns exactly. Later pieces are indented by the line's own leading blanks plus
  // three, so 2 becomes 5, but by no more than a third of the columns: 20 + 3 is held at 40 / 3 =
  // 13.
  const TCase cases[] = {
      {"short, trailing blanks removed", "short   ", 40, {"short"}},
      {"empty", "", 40, {""}},
      {"break at the last blank", std::string(30, 'a') + " " + std::string(20, 'b') + " cc", 50,
       {std::string(30, 'a'), "   " + std::string(20, 'b') + " cc"}},
      {"blank at column + 1", std::string(40, 'a') + " " + std::string(5, 'b'), 40,
       {std::string(40, 'a'), "   bbbbb"}},
      {"indent follows the leading blanks", "  " + std::string(30, 'a') + " " + std::string(15, 'b'), 40,
       {"  " + std::string(30, 'a'), "     " + std::string(15, 'b')}},
      {"indent at most a third", std::string(20, ' ') + std::string(15, 'a') + " " + std::string(10, 'b'), 40,
       {std::string(20, ' ') + std::string(15, 'a'), std::string(13, ' ') + std::string(10, 'b')}},
  };
  for (const TCase& c : cases) EXPECT_EQ(WrapPrintLines({c.Line}, c.Columns), c.Expected) << c.Name;
}

TEST(ProtocolPrint, FitsBlockSizeOnThePage) {
  struct TCase {
    int W, H;
    double Width, Height;
  };
  // 478 pixels become 119.5 mm, or 0.25 mm per pixel. At that scale 946 pixels would need 236.5
  // mm, so the width is held at 186 mm and the height shrinks in proportion.
  for (const TCase& c : {TCase{946, 370, 186, 186.0 * 370 / 946}, TCase{478, 190, 119.5, 47.5}, TCase{400, 2000, 100, 100}}) {
    const QSizeF size = FitsBlockPictureMm(QSize(c.W, c.H), 186);
    EXPECT_NEAR(size.width(), c.Width, 1e-9) << c.W;
    EXPECT_NEAR(size.height(), c.Height, 1e-9) << c.W;
  }
}

TEST(ProtocolPrint, ThirtyLinesWithAFitPictureFitOnePage) {
  EnsureTestGuiApp();
  TProtocolPrintJob job;
  job.Title = "VexoRonchi - protocol";
  job.Header.Info = "Version 0.1.0; Result 2026-01-02 03:04:05";
  job.Header.Results = "Strehl 0.900\r\nRMS 20.0 nm    PV 80.0 nm";
  job.Pictures = {{ppkMap, "Wavefront (single pass)", Filled(640, 560, Qt::blue)},
                  {ppkFits, "Fit of every image", Filled(946, 370, Qt::darkGreen)}};
  job.Text = Lines(30);
  const TPrinted printed = PrintFirstPage(job);
  EXPECT_EQ(printed.Layout.Lines, 30);
  EXPECT_EQ(printed.Layout.Pages, 1);
  EXPECT_EQ(printed.NewPages, 0);
  EXPECT_GE(printed.Layout.LinesPage1, 30);
  // The picture is 72.75 mm high and the block takes 8.5 mm more; 81.25 mm at 100 dpi rounds to
  // 320 pixels.
  EXPECT_EQ(printed.Layout.ExtraBlock, int(std::lround((186.0 * 370 / 946 + 8.5) * kDpi / 25.4)));
  EXPECT_EQ(PageNumberText(1, printed.Layout.Pages), "1 / 1");
  // About 109 characters of 8 pt Liberation Mono across 186 mm.
  EXPECT_GE(printed.Layout.Columns, 100);
  EXPECT_LE(printed.Layout.Columns, 112);
}

TEST(ProtocolPrint, LongTextContinuesOnFurtherPages) {
  EnsureTestGuiApp();
  TProtocolPrintJob job;
  job.Title = "T";
  job.Text = Lines(300);
  const TPrinted printed = PrintFirstPage(job);
  const TProtocolPageLayout& l = printed.Layout;
  EXPECT_GT(l.LinesFurther, l.LinesPage1);
  // Adding LinesFurther - 1 before the integer division rounds up, so a partly filled last page
  // counts. With 60 and 70 lines, for example, the remaining 240 give 309 / 70 = 4 further pages.
  EXPECT_EQ(l.Pages, 1 + (300 - l.LinesPage1 + l.LinesFurther - 1) / l.LinesFurther);
  EXPECT_EQ(printed.NewPages, 1) << "the painter stops when the device has no next page";
}

TEST(ProtocolPrint, EmptyResultsTextPrintsNothingRightOfTheTitle) {
  EnsureTestGuiApp();
  TProtocolPrintJob job;
  job.Title = "VexoRonchi - protocol";
  job.Text = Lines(3);
  // The results area: the right half of the header band.
  const QRect area(int(110 / 25.4 * kDpi), int(10 / 25.4 * kDpi), int(88 / 25.4 * kDpi), int(6 / 25.4 * kDpi));
  EXPECT_TRUE(AllWhite(PrintFirstPage(job).Page, area));
  // The counter-check: the same area must show paint once there are results, or the white area
  // above would prove nothing.
  job.Header.Results = "Strehl 0.900\r\nRMS 20.0 nm    PV 80.0 nm";
  EXPECT_FALSE(AllWhite(PrintFirstPage(job).Page, area));
}

TEST(ProtocolPrint, LongHeaderLinesStayInsideTheMargins) {
  EnsureTestGuiApp();
  TProtocolPrintJob job;
  job.Title = "VexoRonchi - protocol";
  job.Header.Info = "Version 0.1.0; Result 2026-12-21 13:35:55 - reliability HIGH, HIGH - two line directions, "
                    "balanced sides of focus, validation incl. leave-one-out passed";
  // The second word has no blank inside and is wider than the page, so breaking at blanks cannot
  // keep it within the margins.
  job.Header.Warning = std::string(40, 'W') + " " + std::string(200, 'w');
  const QImage page = PrintFirstPage(job).Page;
  // From the right margin (12 mm) to the paper edge, over the info and warning lines.
  const int right = int(std::lround((210 - 12) / 25.4 * kDpi)) + 1;
  const QRect beyond(right, int(16 / 25.4 * kDpi), page.width() - right, int(8 / 25.4 * kDpi));
  EXPECT_TRUE(AllWhite(page, beyond));
}
