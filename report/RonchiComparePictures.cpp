/*
 * Turns stored results into two pictures. The difference map feeds the term changes worked out by
 * CompareResults back through the wavefront evaluation and the shared map drawing, so it looks
 * like an ordinary wavefront map. The history plot sets up a plot frame scaled to the largest RMS
 * plus its sigma, then places the results by their index in the list, not by elapsed time. A null
 * image is the answer to unusable input.
 */
#include "report/RonchiComparePictures.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "fit/RonchiWavefront.h"
#include "report/RonchiPictures.h"
#include "report/RonchiPlotFrame.h"

QImage DrawDifferenceMap(const TRonchiStoredResult& before, const TRonchiStoredResult& after, double obstruction,
                         QSize size) {
  if (size.width() < 1 || size.height() < 1 || (before.Terms.empty() && after.Terms.empty())) return {};
  const TRonchiComparison c = CompareResults(before, after);
  TRonchiModes modes;
  // Over the terms measured in both: a term missing on one side is not a change.
  for (const TRonchiTermChange& t : c.Terms)
    if (t.Comparable()) modes.push_back({t.N, t.M, t.Change});
  const TWavefrontResult map = EvaluateWavefront(modes, obstruction, 241, false, false, false);
  return DrawWavefrontMap(map, size);
}

QImage DrawHistoryPlot(const std::vector<TRonchiStoredResult>& history, QSize size) {
  if (history.empty() || size.width() < 160 || size.height() < 120) return {};
  double hi = 0;
  // The sigma counts towards the range so that the top of the tallest bar stays inside the plot.
  for (const TRonchiStoredResult& r : history)
    if (std::isfinite(r.RmsNm)) hi = std::max(hi, r.RmsNm + (std::isfinite(r.RmsSigmaNm) ? r.RmsSigmaNm : 0));
  // Reached when no result has a finite RMS above 0; the axis still needs a height.
  if (!(hi > 0)) hi = 1;
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(PictureFont(12));
  const QFontMetrics metrics = painter.fontMetrics();
  TRonchiPlot plot;
  plot.Area = PlotAreaIn(size, metrics);
  // Half a slot of margin on both sides: a single result gets -0.5 to 0.5 and sits in the middle
  // instead of on a range of zero width.
  plot.X0 = -0.5;
  plot.X1 = double(history.size()) - 0.5;
  plot.Y0 = 0;
  plot.Y1 = hi * 1.15;
  DrawPlotFrame(painter, plot, "", "RMS [nm]", "RMS of the wavefront, result by result", false);
  // Month and day; with the time where two results share a day.
  bool sharedDay = false;
  // Comparing neighbours finds shared days because the history comes in date order.
  for (size_t k = 1; k < history.size(); ++k)
    sharedDay = sharedDay || history[k].Date.substr(0, 10) == history[k - 1].Date.substr(0, 10);
  QPolygonF curve;
  for (size_t k = 0; k < history.size(); ++k) {
    const TRonchiStoredResult& r = history[k];
    const double x = plot.X(double(k));
    painter.setPen(QPen(Qt::black, 1));
    // From "2024-03-09 21:15:00" this takes "03-09", or "03-09 21:15" when days are shared; a
    // shorter date is shown whole.
    const QString date =
        QString::fromStdString(r.Date.size() >= 16 ? r.Date.substr(5, sharedDay ? 11 : 5) : r.Date);
    painter.drawLine(QPointF(x, plot.Area.bottom()), QPointF(x, plot.Area.bottom() + 4));
    painter.drawText(QPointF(x - metrics.horizontalAdvance(date) / 2.0, plot.Area.bottom() + metrics.ascent() + 6), date);
    // A result without RMS keeps its date label, and the curve joins its neighbours across the
    // gap.
    if (!std::isfinite(r.RmsNm)) continue;
    curve << QPointF(x, plot.Y(r.RmsNm));
    const double s = std::isfinite(r.RmsSigmaNm) ? r.RmsSigmaNm : 0;
    painter.setPen(QPen(QColor(0, 60, 170), 2));
    painter.drawLine(QPointF(x, plot.Y(r.RmsNm + s)), QPointF(x, plot.Y(std::max(r.RmsNm - s, 0.0))));
  }
  painter.setPen(QPen(QColor(0, 60, 170), 1.5));
  painter.drawPolyline(curve);
  painter.setBrush(QColor(0, 60, 170));
  for (const QPointF& p : curve) painter.drawEllipse(p, 4, 4);
  return image;
}
