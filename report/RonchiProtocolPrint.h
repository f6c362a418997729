#pragma once
// What the protocol window shows and prints, and the printed page layout.
// The layout paints on any QPainter in millimetres converted with the
// device's resolution, so the window prints it on a QPrinter and the tests
// check it on a QImage, without widgets.

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QPainter>

#include <functional>
#include <string>
#include <vector>

enum TProtocolPictureKind { ppkMap, ppkPSF, ppkMTF, ppkProfile, ppkGraph2, ppkFits, ppkImage };

struct TProtocolPicture {
  TProtocolPictureKind Kind = ppkImage;
  std::string Caption;  // title and hint of the picture
  QImage Picture;       // may be null
};
using TProtocolPictures = std::vector<TProtocolPicture>;

struct TProtocolHeader {
  std::string Info;     // grey line under the title
  std::string Warning;  // red bold line; empty: none
  std::string Results;  // may hold line breaks; empty: no results box
  QColor ResultsColor;  // invalid: the window's own colour
};

// Tab-separated blocks as aligned columns: a run of lines with tabs is one
// block; cells are trimmed, every cell but the last of a line padded to its
// column's width (in characters, not bytes) plus 2; trailing blanks removed.
// Lines without tabs are kept. Line ends (CR LF or LF) are kept as they are.
std::string TabsToColumns(const std::string& text);

// The text as lines, without their CR LF or LF ends.
std::vector<std::string> SplitProtocolLines(const std::string& text);

// Lines wrapped to Columns characters: breaks at the last blank between
// Columns / 2 + 1 and Columns + 1 (1-based), else hard after Columns
// characters; continuation lines are indented by min(leading blanks + 3,
// Columns / 3) blanks.
std::vector<std::string> WrapPrintLines(const std::vector<std::string>& lines, int columns);

// Everything the printout shows.
struct TProtocolPrintJob {
  std::string ProgramTitle = "VexoRonchi";
  std::string Title;      // the window's title label
  TProtocolHeader Header;
  TProtocolPictures Pictures;
  std::string Text;       // the text as shown, tabs already in columns
  QImage Icon;            // may be null
  QDateTime Now;          // invalid: the current time
};

// Page figures of one printout, device pixels.
struct TProtocolPageLayout {
  int LineHeight = 0, Columns = 0;
  int Lines = 0;        // wrapped lines
  int LinesPage1 = 0, LinesFurther = 0;
  int Pages = 0;
  int ExtraBlock = 0;   // height of the fits or profile block on page 1, 0 without
};

// The footer's page text "1 / 3".
std::string PageNumberText(int page, int pages);

// Paints Job on the pages of Painter's device of PageMm (paper size, mm,
// painter origin at the paper's top left) at DpiX x DpiY; NewPage starts the
// next page and returns false when the device cannot. Returns the layout.
TProtocolPageLayout PaintProtocolPages(QPainter& painter, const TProtocolPrintJob& job, QSizeF pageMm, double dpiX,
                                       double dpiY, const std::function<bool()>& newPage);

// Printed width and height, mm, of the composite fit picture on page 1:
// 0.25 mm per pixel, at most the text width, at most 100 high.
QSizeF FitsBlockPictureMm(QSize picture, double textWidthMm);
