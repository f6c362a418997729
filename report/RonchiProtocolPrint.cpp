/*
 * Lays out and paints the printed protocol through a QPainter, working in millimetres that TMm
 * converts to device pixels. PaintProtocolPages splits and wraps the text, reserves room for the
 * pictures on page 1 and works out the page count before it draws anything, because each footer
 * shows the total. It then paints the pages in order and calls newPage between them. The text
 * helpers handle UTF-32 internally, so widths count characters instead of bytes. TabsToColumns
 * stands apart and aligns tabbed text into columns of blanks.
 */
#include "report/RonchiProtocolPrint.h"

#include <QFont>
#include <QFontMetricsF>
#include <QString>

#include <algorithm>
#include <cmath>

namespace {

// Metric-compatible stand-ins for Consolas and Arial; both are installed
// with fonts-liberation2.
constexpr const char* kMonoFamily = "Liberation Mono";
constexpr const char* kSansFamily = "Liberation Sans";
const QColor kGrey{128, 128, 128};

QFont PrintFont(const char* family, double points, bool bold = false) {
  QFont font(family);
  // Compares pointers, not text, so callers must pass the constant kMonoFamily itself. The hint
  // guides Qt's choice of a substitute when the family is not installed.
  font.setStyleHint(family == kMonoFamily ? QFont::Monospace : QFont::SansSerif);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

// One element per code point, so size() and substr() neither count bytes nor split a character.
std::u32string Chars(const std::string& text) { return QString::fromStdString(text).toStdU32String(); }
std::string Utf8(const std::u32string& text) { return QString::fromStdU32String(text).toStdString(); }

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t'; }
std::u32string TrimRight(std::u32string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}
std::u32string TrimLeft(const std::u32string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}
std::u32string Trim(const std::u32string& s) { return TrimLeft(TrimRight(s)); }

// Millimetres to whole device pixels.
struct TMm {
  // The two resolutions are kept apart because a device may differ between its axes. At 300 dpi,
  // 12 mm is 141.7 and rounds to 142 pixels.
  double DpiX, DpiY;
  int X(double mm) const { return int(std::lround(mm * DpiX / 25.4)); }
  int Y(double mm) const { return int(std::lround(mm * DpiY / 25.4)); }
};

// Text with its top at (x, y) device pixels.
void TextAt(QPainter& painter, const QFont& font, const QColor& colour, double x, double y, const QString& text) {
  painter.setFont(font);
  painter.setPen(colour);
  // drawText places the baseline, so the ascent is added to the top position. The metrics are
  // taken for the painter's device; screen metrics would give wrong distances on a printer.
  painter.drawText(QPointF(x, y + QFontMetricsF(font, painter.device()).ascent()), text);
}

double TextWidth(QPainter& painter, const QFont& font, const QString& text) {
  return QFontMetricsF(font, painter.device()).horizontalAdvance(text);
}

// A header line in 8 pt that ends before Right: a long line is set smaller
// (down to 6 pt) and, when even that is too wide, cut with an ellipsis, so
// it never runs off the paper.
void FittedLine(QPainter& painter, const QColor& colour, bool bold, int x, int y, int right, const QString& text) {
  // Tries 8, 7.5, 7 and 6.5 pt and settles at 6 pt without measuring; elidedText then leaves a
  // fitting text unchanged and shortens a wider one.
  double points = 8;
  while (points > 6 && x + TextWidth(painter, PrintFont(kSansFamily, points, bold), text) > right) points -= 0.5;
  const QFont font = PrintFont(kSansFamily, points, bold);
  const QString shown =
      QFontMetricsF(font, painter.device()).elidedText(text, Qt::ElideRight, std::max(1, right - x));
  TextAt(painter, font, colour, x, y, shown);
}

// The first picture of the kind that is not null, or nullptr. The pointer refers into the given
// list, which must stay unchanged while it is used.
const TProtocolPicture* FindPicture(const TProtocolPictures& pictures, TProtocolPictureKind kind) {
  for (const TProtocolPicture& p : pictures)
    if (p.Kind == kind && !p.Picture.isNull()) return &p;
  return nullptr;
}

// A picture under its caption in a box of W x HBox mm at (X, Y) mm, scaled to fit.
void PictureBox(QPainter& painter, const TMm& mm, const TProtocolPicture* picture, const QString& caption, double x,
                double y, double w, double hbox) {
  if (picture == nullptr || picture->Picture.isNull()) return;
  TextAt(painter, PrintFont(kSansFamily, 8, true), Qt::black, mm.X(x), mm.Y(y), caption);
  const QImage& image = picture->Picture;
  // The caption takes 4.5 mm of the box height, and the tighter direction sets the scale. On A4 a
  // map of 640 x 560 pixels in a box of 85.56 x 62 mm is limited by its height: 57.5 / 560 gives
  // about 65.7 x 57.5 mm.
  const double scale = std::min(w / image.width(), (hbox - 4.5) / image.height());  // mm per pixel
  const QRect target(mm.X(x), mm.Y(y + 4.5), std::max(1, mm.X(image.width() * scale)),
                     std::max(1, mm.Y(image.height() * scale)));
  // Gives transparent pictures a white ground whatever the device already shows there.
  painter.fillRect(target, Qt::white);
  painter.drawImage(target, image);
}

}  // namespace

// Replaces tabs by blanks so that cells line up. Each run of neighbouring lines with tabs forms
// its own table with its own column widths; lines without tabs pass unchanged. For "a<tab>bb"
// followed by "long<tab>x" the first column is 4 wide, so "a" gets 5 blanks and "long" gets 2.
std::string TabsToColumns(const std::string& text) {
  // Lines with their ends, so the text comes back with the same line breaks.
  std::vector<std::string> lines, ends;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t bodyEnd = end;
    if (bodyEnd > start && text[bodyEnd - 1] == '\r') --bodyEnd;
    lines.push_back(text.substr(start, bodyEnd - start));
    // Keeps the exact line end, LF or CR LF; a last line without LF gets none added.
    ends.push_back(text.substr(bodyEnd, last ? end - bodyEnd : end + 1 - bodyEnd));
    start = last ? end : end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].find('\t') == std::string::npos) {
      out += lines[i] + ends[i];
      ++i;
      continue;
    }
    size_t blockEnd = i;
    while (blockEnd < lines.size() && lines[blockEnd].find('\t') != std::string::npos) ++blockEnd;
    std::vector<std::vector<std::u32string>> cells;
    std::vector<size_t> widths;
    for (size_t k = i; k < blockEnd; ++k) {
      std::vector<std::u32string> row;
      const std::u32string line = Chars(lines[k]);
      size_t from = 0;
      for (;;) {
        const size_t tab = line.find(U'\t', from);
        row.push_back(Trim(line.substr(from, tab == std::u32string::npos ? std::u32string::npos : tab - from)));
        if (tab == std::u32string::npos) break;
        from = tab + 1;
      }
      // Rows may have different numbers of cells; the widths grow to the longest row.
      if (widths.size() < row.size()) widths.resize(row.size(), 0);
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
      cells.push_back(std::move(row));
    }
    for (size_t k = i; k < blockEnd; ++k) {
      const std::vector<std::u32string>& row = cells[k - i];
      std::u32string line;
      for (size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        // Pads to the column width plus a gap of two blanks. The last cell of a row gets no
        // padding, and TrimRight removes what empty cells leave at the end.
        if (c + 1 < row.size()) line.append(widths[c] + 2 - row[c].size(), U' ');
      }
      out += Utf8(TrimRight(line)) + ends[k];
    }
    i = blockEnd;
  }
  return out;
}

// Accepts LF and CR LF. A final line end adds no empty line, so "a\r\n\r\nb\n" gives "a", "" and
// "b", and an empty text gives no lines.
std::vector<std::string> SplitProtocolLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Breaks lines at blanks to at most the given number of characters and indents the continuations.
// With 10 columns, "alpha beta gamma" gives "alpha beta" and "   gamma". An empty line stays one
// empty line.
std::vector<std::string> WrapPrintLines(const std::vector<std::string>& lines, int columns) {
  const size_t c = size_t(std::max(columns, 1));
  std::vector<std::string> out;
  for (const std::string& original : lines) {
    std::u32string s = TrimRight(Chars(original));
    size_t leading = 0;
    while (leading < s.size() && s[leading] == U' ') ++leading;
    // Taken once from the original line, so the indent does not grow with each break. The limit of
    // a third of the columns matters for the loop: a break removes more than half a line, so the
    // remainder shrinks on every pass and the loop ends.
    const std::u32string indent(std::min(leading + 3, c / 3), U' ');
    while (s.size() > c) {
      // The last blank at a 1-based position from c + 1 down to c / 2 + 1.
      size_t blank = std::u32string::npos;
      // Starting at c + 1 lets a word that ends exactly at column c stay whole. Blanks in the
      // first half are ignored, as breaking there would leave a very short line.
      for (size_t p = std::min(c + 1, s.size()); p >= c / 2 + 1 && p >= 1; --p)
        if (s[p - 1] == U' ') {
          blank = p - 1;
          break;
        }
      std::u32string rest;
      if (blank != std::u32string::npos) {
        out.push_back(Utf8(TrimRight(s.substr(0, blank))));
        rest = s.substr(blank + 1);
      } else {
        // No usable blank, so the word itself is cut at the full width.
        out.push_back(Utf8(s.substr(0, c)));
        rest = s.substr(c);
      }
      s = indent + TrimLeft(rest);
    }
    out.push_back(Utf8(s));
  }
  return out;
}

std::string PageNumberText(int page, int pages) { return std::to_string(page) + " / " + std::to_string(pages); }

// Plans 0.25 mm per pixel, at most the text width and 100 mm height. 600 x 200 pixels give 150 x
// 50 mm. When the height limit applies, the width is not reduced here; PictureBox keeps the aspect
// ratio when it draws. An empty size gives an invalid QSizeF.
QSizeF FitsBlockPictureMm(QSize picture, double textWidthMm) {
  if (picture.width() <= 0 || picture.height() <= 0) return {};
  const double width = std::min(0.25 * picture.width(), textWidthMm);
  return {width, std::min(width * picture.height() / picture.width(), 100.0)};
}

// Paints all pages and returns the layout used. The painter must already be active on the first
// page; newPage is called before each further one, and false from it ends the painting. The
// returned layout still holds the planned page count in that case.
TProtocolPageLayout PaintProtocolPages(QPainter& painter, const TProtocolPrintJob& job, QSizeF pageMm, double dpiX,
                                       double dpiY, const std::function<bool()>& newPage) {
  const TMm mm{dpiX, dpiY};
  const double leftMm = 12, rightMm = pageMm.width() - 12, topMm = 10, bottomMm = pageMm.height() - 8;
  const double textWidthMm = rightMm - leftMm;
  const int L = mm.X(leftMm), R = mm.X(rightMm), T = mm.Y(topMm);
  const QDateTime now = job.Now.isValid() ? job.Now : QDateTime::currentDateTime();

  TProtocolPageLayout layout;
  const QFont textFont = PrintFont(kMonoFamily, 8);
  const QFontMetricsF textMetrics(textFont, painter.device());
  // Whole pixels and at least 1, because the line counts below divide by it.
  layout.LineHeight = std::max(1, int(std::lround(textMetrics.height() * 1.08)));
  layout.Columns = std::max(40, int((R - L) / std::max(1.0, textMetrics.horizontalAdvance(QChar('M')))));
  const std::vector<std::string> lines = WrapPrintLines(SplitProtocolLines(job.Text), layout.Columns);
  layout.Lines = int(lines.size());

  const double headerMm = job.Header.Warning.empty() ? 11 : 14;
  const double contentTopMm = topMm + headerMm + 5;
  const TProtocolPicture* fits = FindPicture(job.Pictures, ppkFits);
  const TProtocolPicture* profile = FindPicture(job.Pictures, ppkProfile);
  const TProtocolPicture* graph2 = FindPicture(job.Pictures, ppkGraph2);
  QSizeF fitsMm;
  double extraMm = 0;
  // The composite of the fits has the block to itself; the profile and the second graph are used
  // only without it. 4.5 mm is for the caption and 4 mm for the gap to the text.
  if (fits != nullptr) {
    fitsMm = FitsBlockPictureMm(fits->Picture.size(), textWidthMm);
    extraMm = fitsMm.height() + 4.5 + 4;
  } else if (profile != nullptr || graph2 != nullptr) {
    extraMm = 58 + 4;
  }
  layout.ExtraBlock = mm.Y(extraMm);
  const int textBottom = mm.Y(bottomMm - 7);
  // Must match the start of the text on page 1 further down: 62 mm for the upper pictures, 4 mm
  // gap and the extra block. At least one line per page is assumed, so the page count stays
  // finite.
  layout.LinesPage1 = std::max(1, (textBottom - mm.Y(contentTopMm + 62 + 4 + extraMm)) / layout.LineHeight);
  layout.LinesFurther = std::max(1, (textBottom - mm.Y(contentTopMm)) / layout.LineHeight);
  // Rounds the remainder up to full pages: 130 lines with 40 on page 1 and 60 on the others give 1
  // + (90 + 59) / 60 = 3.
  layout.Pages = layout.Lines <= layout.LinesPage1
                     ? 1
                     : 1 + (layout.Lines - layout.LinesPage1 + layout.LinesFurther - 1) / layout.LinesFurther;

  const QString title = QString::fromStdString(job.Title);
  QString results = QString::fromStdString(job.Header.Results);
  // CR LF is replaced first; otherwise a pair would turn into two gaps of four blanks. This puts
  // the two lines from BuildProtocolHeader side by side.
  results.replace("\r\n", "    ").replace('\n', "    ").replace('\r', "    ");
  results = results.trimmed();
  QString footer = QString::fromStdString(job.ProgramTitle);
  const QString info = QString::fromStdString(job.Header.Info);
  // Takes the version from the form BuildProtocolHeader writes: from "Version V; Result ..." the
  // part after 8 characters up to the first ";" is "V".
  if (info.startsWith("Version ")) footer += " " + info.mid(8).section(';', 0, 0);
  footer += " - " + now.toString("yyyy-MM-dd HH:mm");

  int line = 0;
  for (int page = 1; page <= layout.Pages; ++page) {
    if (page > 1 && !newPage()) break;
    // Header.
    if (!job.Icon.isNull()) painter.drawImage(QRect(L, T, mm.X(11), mm.Y(11)), job.Icon);
    const QFont titleFont = PrintFont(kSansFamily, 14, true);
    TextAt(painter, titleFont, Qt::black, mm.X(leftMm + 14), T, title);
    if (!results.isEmpty()) {
      // The results are right-aligned and must start after the title plus 4 mm. The title is
      // measured at 10 pt and multiplied by 1.4 for its 14 pt. The loop below shrinks the results
      // in steps of 1 pt, down to 6 pt.
      const double minLeft =
          mm.X(leftMm + 14) + 1.4 * TextWidth(painter, PrintFont(kSansFamily, 10, true), title) + mm.X(4);
      double points = 10;
      while (points > 6 && R - TextWidth(painter, PrintFont(kSansFamily, points), results) < minLeft) points -= 1;
      const QFont font = PrintFont(kSansFamily, points);
      TextAt(painter, font, Qt::black, R - TextWidth(painter, font, results), mm.Y(topMm + 1), results);
    }
    FittedLine(painter, kGrey, false, mm.X(leftMm + 14), mm.Y(topMm + 6.5), R, info);
    if (!job.Header.Warning.empty())
      FittedLine(painter, Qt::red, true, mm.X(leftMm + 14), mm.Y(topMm + 10.5), R,
                 QString::fromStdString(job.Header.Warning));
    const auto rule = [&](double yMm) {
      painter.setPen(QPen(kGrey, std::max(1, mm.Y(0.2))));
      painter.drawLine(L, mm.Y(yMm), R, mm.Y(yMm));
    };
    rule(topMm + headerMm + 2);

    int y = mm.Y(contentTopMm);
    int count = layout.LinesFurther;
    if (page == 1) {
      // The three boxes take 46, 25 and 25 percent of the text width, with gaps of 2 percent
      // between them.
      PictureBox(painter, mm, FindPicture(job.Pictures, ppkMap), "Wavefront", leftMm, contentTopMm,
                 0.46 * textWidthMm, 62);
      PictureBox(painter, mm, FindPicture(job.Pictures, ppkPSF), "PSF", leftMm + 0.48 * textWidthMm, contentTopMm,
                 0.25 * textWidthMm, 62);
      PictureBox(painter, mm, FindPicture(job.Pictures, ppkMTF), "MTF", leftMm + 0.75 * textWidthMm, contentTopMm,
                 0.25 * textWidthMm, 62);
      const double blockTopMm = contentTopMm + 62 + 4;
      if (fits != nullptr) {
        // The box is as wide as the text, so the planned height is what holds the picture to 0.25
        // mm per pixel.
        PictureBox(painter, mm, fits, QString::fromStdString(fits->Caption), leftMm, blockTopMm, textWidthMm,
                   fitsMm.height() + 4.5);
      } else {
        if (profile != nullptr)
          PictureBox(painter, mm, profile, QString::fromStdString(profile->Caption), leftMm, blockTopMm,
                     0.49 * textWidthMm, 58);
        if (graph2 != nullptr)
          PictureBox(painter, mm, graph2, QString::fromStdString(graph2->Caption), leftMm + 0.51 * textWidthMm,
                     blockTopMm, 0.49 * textWidthMm, 58);
      }
      // Same sum as in LinesPage1; if the two differ, the text runs into the footer or leaves a
      // gap.
      y = mm.Y(contentTopMm + 62 + 4 + extraMm);
      count = layout.LinesPage1;
    }
    for (int k = 0; k < count && line < layout.Lines; ++k, ++line, y += layout.LineHeight)
      TextAt(painter, textFont, Qt::black, L, y, QString::fromStdString(lines[size_t(line)]));

    // Footer.
    rule(bottomMm - 5);
    const QFont footerFont = PrintFont(kSansFamily, 7);
    TextAt(painter, footerFont, kGrey, L, mm.Y(bottomMm - 4), footer);
    const QString pageText = QString::fromStdString(PageNumberText(page, layout.Pages));
    TextAt(painter, footerFont, kGrey, R - TextWidth(painter, footerFont, pageText), mm.Y(bottomMm - 4), pageText);
  }
  return layout;
}
