#pragma once
// The frame of the result plots: value-to-pixel mapping, ticks of 1, 2 or 5
// times a power of ten, grid, labels and titles.

#include <QFontMetrics>
#include <QPainter>
#include <QRectF>

#include <string>
#include <vector>

struct TRonchiPlot {
  QRectF Area;  // the plot area in the picture, px
  double X0 = 0, X1 = 1, Y0 = 0, Y1 = 1;  // value ranges across and up
  double X(double v) const { return Area.left() + (v - X0) / (X1 - X0) * Area.width(); }
  double Y(double v) const { return Area.bottom() - (v - Y0) / (Y1 - Y0) * Area.height(); }
};

// The plot area of a picture of Size drawn in the font of Metrics: 64 px
// for the y labels on the left, RightMargin px on the right, a title line
// above, and LinesBelow lines of text (tick labels, x title, notes) below.
QRectF PlotAreaIn(QSize size, const QFontMetrics& metrics, int rightMargin = 20, int linesBelow = 2);

// Ticks of about Count steps over [Lo, Hi]; empty for an empty range.
std::vector<double> PlotTicks(double lo, double hi, int count);
// A tick value with the decimals its step needs.
std::string PlotTickText(double v, double step);
// Grid (light grey), frame, tick labels of both axes, the x title under the
// labels, the y title at the top left and Title at the top right, in the
// painter's font. Without XLabels the x axis has neither ticks nor labels
// (the caller labels it).
void DrawPlotFrame(QPainter& painter, const TRonchiPlot& plot, const std::string& xTitle, const std::string& yTitle,
                   const std::string& title, bool xLabels = true);
