/*
 * Computes tick values and draws grid, frame, labels and titles around a plot with a QPainter. A
 * caller gets the plot area from PlotAreaIn, puts it with the value ranges into a TRonchiPlot and
 * hands that to DrawPlotFrame, which takes its positions from PlotTicks and its label texts from
 * PlotTickText. Text is measured in the painter's font, so that font must be set beforehand and
 * match the metrics given to PlotAreaIn.
 */
#include "report/RonchiPlotFrame.h"

#include <algorithm>
#include <cmath>

#include "core/RoddierCore.h"

// Ticks of about Count steps of 1, 2 or 5 times a power of ten over [Lo, Hi].
std::vector<double> PlotTicks(double lo, double hi, int count) {
  std::vector<double> ticks;
  const double range = hi - lo;
  // Written as a negation so that NaN is caught too; log10 below needs a positive number.
  if (!(range > 0)) return ticks;
  const double raw = range / count, power = std::pow(10, std::floor(std::log10(raw)));
  double step = power;
  // The first factor that reaches raw wins: range 1 with count 6 gives raw 0.167, power 0.1 and
  // step 0.2.
  for (const double f : {1.0, 2.0, 5.0, 10.0})
    if (f * power >= raw) {
      step = f * power;
      break;
    }
  // The billionth of a step keeps a tick at hi despite summed rounding, and prints a near-zero
  // tick as 0.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) ticks.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
  return ticks;
}

std::string PlotTickText(double v, double step) {
  // Step 0.2 gives 1 decimal, step 20 gives -1, raised to 0.
  const int decimals = std::clamp(int(-std::floor(std::log10(step) + 1e-9)), 0, 6);
  return StrFormat("%.*f", decimals, v);
}

void DrawPlotFrame(QPainter& painter, const TRonchiPlot& plot, const std::string& xTitle, const std::string& yTitle,
                   const std::string& title, bool xLabels) {
  const QFontMetrics metrics = painter.fontMetrics();
  const std::vector<double> xt = xLabels ? PlotTicks(plot.X0, plot.X1, 8) : std::vector<double>();
  const std::vector<double> yt = PlotTicks(plot.Y0, plot.Y1, 6);
  painter.setPen(QPen(QColor(216, 216, 216), 1));
  for (const double v : xt) painter.drawLine(QPointF(plot.X(v), plot.Area.top()), QPointF(plot.X(v), plot.Area.bottom()));
  for (const double v : yt) painter.drawLine(QPointF(plot.Area.left(), plot.Y(v)), QPointF(plot.Area.right(), plot.Y(v)));
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(plot.Area);
  // With fewer than two ticks there is no spacing to measure, so labels fall back to step 1.
  const double xStep = xt.size() > 1 ? xt[1] - xt[0] : 1, yStep = yt.size() > 1 ? yt[1] - yt[0] : 1;
  for (const double v : xt) {
    const QString text = QString::fromStdString(PlotTickText(v, xStep));
    painter.drawText(QPointF(plot.X(v) - metrics.horizontalAdvance(text) / 2.0, plot.Area.bottom() + metrics.ascent() + 4), text);
  }
  for (const double v : yt) {
    const QString text = QString::fromStdString(PlotTickText(v, yStep));
    painter.drawText(QPointF(plot.Area.left() - metrics.horizontalAdvance(text) - 5, plot.Y(v) + metrics.ascent() / 2.0 - 1), text);
  }
  const QString x = QString::fromStdString(xTitle);
  painter.drawText(QPointF(plot.Area.center().x() - metrics.horizontalAdvance(x) / 2.0,
                           plot.Area.bottom() + 2 * metrics.height() + 4), x);
  painter.drawText(QPointF(6, metrics.ascent() + 4), QString::fromStdString(yTitle));
  const QString t = QString::fromStdString(title);
  painter.drawText(QPointF(plot.Area.right() - metrics.horizontalAdvance(t), metrics.ascent() + 4), t);
}


QRectF PlotAreaIn(QSize size, const QFontMetrics& metrics, int rightMargin, int linesBelow) {
  const int top = metrics.height() + 14;
  return QRectF(64, top, size.width() - 64 - rightMargin,
                size.height() - top - (linesBelow * metrics.height() + 16));
}
