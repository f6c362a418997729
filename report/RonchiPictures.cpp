/*
 * Renders wavefront maps, the point spread function, the MTF plot and the measurement overlay into
 * 32-bit images. Pixels are first written straight into the scan lines, then a painter adds lines
 * and text on top. The map's geometry is computed apart from the drawing, so DrawOuterZone can
 * recompute the same layout and hit the same pixels, provided it gets the same result, size, scale
 * and units as DrawWavefrontMap. OpticsScale turns sample counts into angles and frequencies for
 * DrawPsf and DrawMtfPlot; without a valid scale those leave out the physical marks. Text needs a
 * QGuiApplication, and unusable input gives a null image or an empty optional.
 */
#include "report/RonchiPictures.h"

#include "imageio/RonchiPreprocess.h"
#include "report/RonchiReport.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPolygonF>
#include <QPen>
#include <QString>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr const char* kFontFamily = "Liberation Sans";
constexpr int kMtfFontPixels = 11;  // 8 pt at 96 dpi

// Halves to even (the default rounding mode).
int RoundEven(double value) { return int(std::nearbyint(value)); }

QRgb ToRgb(const TRonchiRgb& c) { return qRgb(c.R, c.G, c.B); }

QImage NewPicture(QSize size, const QColor& fill) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(fill);
  return image;
}

// Text with its top-left corner at (x, top).
void DrawTextAt(QPainter& painter, int x, int top, const QString& text) {
  // TextDontClip lets glyphs reach past the measured box instead of being cut at its edge.
  const QFontMetrics metrics = painter.fontMetrics();
  painter.drawText(QRect(x, top, metrics.horizontalAdvance(text) + 2, metrics.height()),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
}

}  // namespace

// The size is set in pixels, not points, so the layouts do not shift with the screen's dpi. A size
// below 1 is raised to 1 because Qt refuses such pixel sizes. The assertion works in debug builds
// only.
QFont PictureFont(int pixelSize) {
  assert(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && "text needs a QGuiApplication");
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(std::max(pixelSize, 1));
  return font;
}

// Runs blue, cyan, green, yellow, red in four equal stretches, with one channel moving in each.
// For t = 0.375, a is 1.5 and the second stretch gives (0, 255, 128), as 127.5 rounds to the even
// 128. Values outside 0..1 take the end colours, and NaN is drawn as the lowest.
TRonchiRgb MapColour(double t) {
  if (std::isnan(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  const double a = 4 * t;
  if (a < 1) return {0, RoundEven(255 * a), 255};
  if (a < 2) return {0, 255, RoundEven(255 * (2 - a))};
  if (a < 3) return {RoundEven(255 * (a - 2)), 255, 0};
  return {255, RoundEven(255 * (4 - a)), 0};
}

// Waves need a positive wavelength; without one the label falls back to nm, so there is no
// division by zero. At 550 nm, 137.5 nm reads "0.250 waves".
QString MapScaleLabel(double valueNm, const TMapScale& scale) {
  if (scale.Unit == TMapUnit::Waves && scale.Wavelength > 0)
    return QString::fromStdString(FormatFixed(valueNm / scale.Wavelength, 3) + " waves");
  return QString::fromStdString(FormatFixed(valueNm, 1) + " nm");
}

const char* MapUnitName(TMapUnit unit) { return unit == TMapUnit::Waves ? "waves" : "nm"; }

// An unknown or empty name means nm, so a setting that cannot be read still gives a usable unit.
TMapUnit MapUnitFromName(const std::string& name) { return name == "waves" ? TMapUnit::Waves : TMapUnit::Nanometres; }

// Pure geometry, without fonts: the caller passes the widest label in pixels. At 400 x 300, scale
// 1 and narrow labels, 400 - 24 - 24 - 9 - 62 leaves 281 px of width, the height leaves 284, and
// the map becomes a 281 px square at (8, 9) with the bar starting at x = 298. When the bar does
// not fit, the map gets the whole picture without margins.
TWavefrontMapLayout WavefrontMapLayout(QSize size, int scale, int widestLabel) {
  TWavefrontMapLayout layout;
  const int s = std::max(scale, 1);
  layout.Scale = s;
  layout.FontPixels = 13 * s;
  const int margin = 8 * s, bar = 24 * s, gap = 9 * s;
  const int w = size.width(), h = size.height();
  // The bar fits when a map of 32s is left beside it; the first test, before
  // the labels are measured, asks for 32 pixels with the narrowest column.
  int labelColumn = 62 * s;
  bool withBar = w - 3 * margin - bar - gap - labelColumn >= 32;
  if (withBar) {
    labelColumn = std::max(labelColumn, widestLabel + 8 * s);
    // Asked again because wide labels may have taken the room: at scale 1 a 70 px label widens the
    // column from 62 to 78 px.
    withBar = w - 3 * margin - bar - gap - labelColumn >= 32 * s;
  }
  QRect area;
  if (withBar) {
    area = QRect(margin, margin, w - 3 * margin - bar - gap - labelColumn, h - 2 * margin);
    if (area.height() < 1) withBar = false;
  }
  if (!withBar) area = QRect(0, 0, w, h);
  // The map is kept square; the lower bound of 0 covers sizes that would come out negative.
  const int side = std::max(std::min(area.width(), area.height()), 0);
  layout.Map = QRect(area.left() + (area.width() - side) / 2, area.top() + (area.height() - side) / 2, side, side);
  layout.HasColourBar = withBar;
  if (withBar) {
    // Placed from the map square, not from the area, so the bar stays beside the map when the
    // height is the limit and the square is centred.
    layout.ColourBar = QRect(layout.Map.left() + side + gap, layout.Map.top(), bar, side);
    layout.LabelColumn = labelColumn;
  }
  return layout;
}

namespace {

// What the map shows: the chosen image, its pupil, its colour range and the
// six colour-bar labels (top to bottom).
struct TMapContent {
  // Map and Pupil point into the TWavefrontResult given to MapContent, so the content must not
  // outlive that result.
  const TDoubleImage* Map = nullptr;
  const TByteMask* Pupil = nullptr;
  double Lo = 0, Hi = 0;
  std::array<QString, 6> Labels;
};

// Gathers what both the layout and the drawing need, so the two cannot differ in range or labels.
// A corrected map of another size than the wavefront is ignored in favour of the raw wavefront,
// and a pupil that does not fit the grid, or an empty grid, gives no content.
std::optional<TMapContent> MapContent(const TWavefrontResult& result, bool useCorrected, const TMapScale& mapScale) {
  const bool corrected = useCorrected && !result.Corrected.Empty() &&
                         Height(result.Corrected) == Height(result.Wavefront) &&
                         Width(result.Corrected) == Width(result.Wavefront);
  const TDoubleImage& map = corrected ? result.Corrected : result.Wavefront;
  const TByteMask& pupil = result.Pupil;
  const int gridH = Height(map), gridW = Width(map);
  if (gridH == 0 || gridW == 0) return std::nullopt;
  if (Height(pupil) != gridH || Width(pupil) != gridW) return std::nullopt;

  // Colour range over the pupil pixels; non-finite samples are left black.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int r = 0; r < gridH; ++r)
    for (int c = 0; c < gridW; ++c)
      if (pupil[r][c] != 0 && std::isfinite(map[r][c])) {
        lo = std::min(lo, map[r][c]);
        hi = std::max(hi, map[r][c]);
      }
  // The limits are still infinite when the pupil holds no finite sample.
  if (std::isinf(lo) || std::isinf(hi)) return std::nullopt;
  // A flat map would make the later division by hi - lo fail. Widened by half a nanometre to both
  // sides, its value falls at t = 0.5 and the disc is drawn green.
  if (std::fabs(hi - lo) <= 1e-30) {
    lo -= 0.5;
    hi += 0.5;
  }
  TMapContent content{&map, &pupil, lo, hi, {}};
  // Equal steps from the top down: a range of -50 to 50 nm gives 50, 30, 10, -10, -30 and -50.
  for (int k = 0; k < 6; ++k)
    content.Labels[size_t(k)] = MapScaleLabel(hi - k * (hi - lo) / 5, mapScale);
  return content;
}

// Layout with the labels measured in the label font; the font is made only
// when a bar can fit at all.
TWavefrontMapLayout MeasuredLayout(const TMapContent& content, QSize size, int scale) {
  // If the bar fails with the narrowest column it cannot fit with a wider one. Small maps are
  // therefore laid out without creating a font, and so without needing a QGuiApplication.
  int widest = 0;
  if (WavefrontMapLayout(size, scale, 0).HasColourBar) {
    const QFontMetrics metrics(PictureFont(13 * std::max(scale, 1)));
    for (const QString& label : content.Labels) widest = std::max(widest, metrics.horizontalAdvance(label));
  }
  return WavefrontMapLayout(size, scale, widest);
}

}  // namespace

// Gives callers the rectangles DrawWavefrontMap uses for the same arguments, so that marks or
// mouse positions can be related to the map.
std::optional<TWavefrontMapLayout> WavefrontMapLayout(const TWavefrontResult& result, QSize size, bool useCorrected,
                                                      int scale, const TMapScale& mapScale) {
  const std::optional<TMapContent> content = MapContent(result, useCorrected, mapScale);
  if (!content || size.width() <= 0 || size.height() <= 0) return std::nullopt;
  return MeasuredLayout(*content, size, scale);
}

// Works in three stages: the content fixes range and labels, the layout fixes the rectangles, then
// the map square is filled pixel by pixel and the bar is painted beside it. Pixels of the square
// outside the pupil become black; the background colour remains around the square.
QImage DrawWavefrontMap(const TWavefrontResult& result, QSize size, bool useCorrected, int scale,
                        const QColor& background, const TMapScale& mapScale) {
  const std::optional<TMapContent> content = MapContent(result, useCorrected, mapScale);
  if (!content || size.width() <= 0 || size.height() <= 0) return {};
  const TDoubleImage& map = *content->Map;
  const TByteMask& pupil = *content->Pupil;
  const int gridH = Height(map), gridW = Width(map);
  const double lo = content->Lo, hi = content->Hi;
  const int s = std::max(scale, 1);
  const TWavefrontMapLayout layout = MeasuredLayout(*content, size, s);

  QImage image = NewPicture(size, background);
  const QRect& m = layout.Map;
  const int side = m.width();
  const QRgb black = qRgb(0, 0, 0);
  // Bilinear between the four samples around each map pixel, over those of
  // them in the pupil. The pupil's edge is the circle through its outermost
  // samples (and the obstruction's hole the circle inside its innermost
  // ones), so a magnified map has a round edge, not the grid's steps.
  const auto inside = [&](int r, int c) { return pupil[r][c] != 0 && std::isfinite(map[r][c]); };
  // MapContent has found at least one finite pupil sample, so these bounds are set by the loop and
  // do not keep their start values.
  int firstRow = gridH, lastRow = -1, firstColumn = gridW, lastColumn = -1;
  for (int r = 0; r < gridH; ++r)
    for (int c = 0; c < gridW; ++c)
      if (inside(r, c)) {
        firstRow = std::min(firstRow, r);
        lastRow = std::max(lastRow, r);
        firstColumn = std::min(firstColumn, c);
        lastColumn = std::max(lastColumn, c);
      }
  const double cy = (firstRow + lastRow) / 2.0, cx = (firstColumn + lastColumn) / 2.0;
  // The half sample takes the edge to the outer border of the outermost sample: a pupil over
  // columns 0 to 240 has its centre at 120 and a radius of 120.5.
  const double outer = std::max(lastRow - firstRow, lastColumn - firstColumn) / 2.0 + 0.5;
  double hole = 0;  // radius of the obstruction's hole, grid px
  {
    // The hole is measured along the middle row, from the centre to the right as far as the first
    // pupil sample. With the centre at 120 and that sample at 150 the radius is 30 - 0.5 = 29.5.
    // If the centre itself lies in the pupil, the radius stays 0 and no hole is cut.
    const int row = std::clamp(int(std::lround(cy)), 0, gridH - 1);
    int c = std::clamp(int(std::lround(cx)), 0, gridW - 1);
    if (!inside(row, c)) {
      while (c <= lastColumn && !inside(row, c)) ++c;
      hole = std::max(0.0, std::fabs(c - cx) - 0.5);
    }
  }
  for (int i = 0; i < side; ++i) {
    // The first and last map rows fall exactly on the first and last grid rows: 481 rows over a
    // 241-row grid advance by 0.5 samples. A one-pixel map would divide by zero and takes row 0.
    const double y = side > 1 ? double(gridH - 1) * i / (side - 1) : 0;
    // On the last row r1 equals r0 and fy is 0, so nothing is read past the grid.
    const int r0 = std::min(int(y), gridH - 1), r1 = std::min(r0 + 1, gridH - 1);
    const double fy = y - r0;
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(m.top() + i)) + m.left();
    for (int j = 0; j < side; ++j) {
      const double x = side > 1 ? double(gridW - 1) * j / (side - 1) : 0;
      const int c0 = std::min(int(x), gridW - 1), c1 = std::min(c0 + 1, gridW - 1);
      const double fx = x - c0;
      const double weights[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
      const int rows[4] = {r0, r0, r1, r1}, columns[4] = {c0, c1, c0, c1};
      const double d = std::hypot(x - cx, y - cy);
      if (d > outer || d < hole) {
        line[j] = black;
        continue;
      }
      // Dividing by the covered weight keeps the values true at the rim. With four weights of 0.25
      // and one sample outside, the sum is divided by 0.75; without that the missing sample would
      // pull the result towards 0.
      double covered = 0, sum = 0;
      for (int k = 0; k < 4; ++k)
        if (inside(rows[k], columns[k])) {
          covered += weights[k];
          sum += weights[k] * map[rows[k]][columns[k]];
        }
      if (covered > 1e-9) {
        line[j] = ToRgb(MapColour((sum / covered - lo) / (hi - lo)));
        continue;
      }
      // Between the outermost samples and the edge: the nearest pupil sample around.
      const int nr = RoundEven(y), nc = RoundEven(x);
      double best = std::numeric_limits<double>::infinity(), value = 0;
      for (int r = std::max(0, nr - 1); r <= std::min(gridH - 1, nr + 1); ++r)
        for (int c = std::max(0, nc - 1); c <= std::min(gridW - 1, nc + 1); ++c)
          if (inside(r, c) && std::hypot(c - x, r - y) < best) {
            best = std::hypot(c - x, r - y);
            value = map[r][c];
          }
      // With no pupil sample among the nine around it, the pixel stays black although it lies
      // inside the circle.
      line[j] = std::isfinite(best) ? ToRgb(MapColour((value - lo) / (hi - lo))) : black;
    }
  }
  if (!layout.HasColourBar) return image;

  const QRect& bar = layout.ColourBar;
  for (int k = 0; k < bar.height(); ++k) {
    // The top row is t = 1, the colour of Hi, to match the labels that run from Hi downwards. A
    // bar one pixel high shows that colour too.
    const double t = bar.height() > 1 ? 1 - double(k) / (bar.height() - 1) : 1;
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(bar.top() + k)) + bar.left();
    std::fill(line, line + bar.width(), ToRgb(MapColour(t)));
  }
  QPainter painter(&image);
  // Width 0 is Qt's cosmetic pen: one pixel wide whatever the transformation.
  painter.setPen(QPen(Qt::black, 0));
  painter.setBrush(Qt::NoBrush);
  // Frame just outside the bar, so the end colours stay visible.
  painter.drawRect(bar.adjusted(-1, -1, 0, 0));
  const QFont font = PictureFont(layout.FontPixels);
  painter.setFont(font);
  const QFontMetrics metrics(font);
  const int tick = 4 * s;
  for (int k = 0; k < 6; ++k) {
    // The ticks divide the bar in the same fifths as the label values, so tick k stands at the
    // colour of label k. On a bar 281 px high they lie at 0, 56, 112, 168, 224 and 280.
    const int y = bar.top() + RoundEven((bar.height() - 1) * k / 5.0);
    const int x0 = bar.left() + bar.width();
    painter.drawLine(x0, y, x0 + tick - 1, y);
    const QString& label = content->Labels[size_t(k)];
    const int textW = metrics.horizontalAdvance(label), textH = metrics.height();
    // The labels are centred on their ticks, so the first and last reach past the bar; the clamps
    // hold them inside the picture, and the inner maximum keeps the range valid when a text is
    // larger than the picture.
    const int x = std::clamp(x0 + tick + 4 * s, 0, std::max(size.width() - textW, 0));
    const int top = std::clamp(y - textH / 2, 0, std::max(size.height() - textH, 0));
    DrawTextAt(painter, x, top, label);
  }
  return image;
}

// To be called after DrawWavefrontMap on its image, with the same result, useCorrected, scale and
// mapScale: the label widths enter the layout, so another unit could move the map square and
// misplace the circle. Without a measured and found edge the image stays untouched.
void DrawOuterZone(QImage& image, const TWavefrontResult& result, const TRonchiEdgeReport& edge, bool useCorrected,
                   int scale, const TMapScale& mapScale) {
  if (image.isNull() || !edge.Measured || !edge.Found) return;
  const std::optional<TWavefrontMapLayout> layout =
      WavefrontMapLayout(result, image.size(), useCorrected, scale, mapScale);
  if (!layout) return;
  const QRect& m = layout->Map;
  const int s = std::max(scale, 1);
  // The map's square holds the pupil disc: its centre and radius in pixels.
  const double cx = m.left() + (m.width() - 1) / 2.0, cy = m.top() + (m.height() - 1) / 2.0;
  // ZoneStart is a fraction of the pupil radius: 0.9 on a 281 px map gives a circle of 0.9 x 140 =
  // 126 px.
  const double r = edge.ZoneStart * (m.width() - 1) / 2.0;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // Two dashed circles, shifted by one dash length, fill each other's gaps with white and black,
  // so the line shows on light and dark colours alike. Qt counts dash lengths in pen widths, so
  // the pattern grows with the scale.
  for (const auto& [colour, dash] : {std::pair{QColor(Qt::white), 0}, std::pair{QColor(Qt::black), 1}}) {
    QPen pen(colour, s);
    pen.setDashPattern({4.0, 4.0});
    pen.setDashOffset(4.0 * dash);
    painter.setPen(pen);
    painter.drawEllipse(QPointF(cx, cy), r, r);
  }
  const QFont font = PictureFont(layout->FontPixels);
  painter.setFont(font);
  const QString amount = mapScale.Unit == TMapUnit::Waves && mapScale.Wavelength > 0
                             ? QString::fromStdString(FormatFixed(edge.DepartureNm / mapScale.Wavelength, 3) + " waves")
                             : QString::number(edge.DepartureNm, 'f', 0) + " nm";
  // The sign of the departure picks the word: below 0 the edge is called turned-down, otherwise
  // turned-up.
  const QString label =
      QString("%1 edge %2 of wavefront").arg(edge.DepartureNm < 0 ? "turned-down" : "turned-up", amount);
  const QFontMetrics metrics(font);
  // The label lies at the lower left inside the map square, on a white box that keeps it readable
  // over the black corner and the colours.
  const int x = m.left() + 2 * s, y = m.bottom() - metrics.height() - s;
  painter.fillRect(QRect(x - s, y, metrics.horizontalAdvance(label) + 2 * s, metrics.height()), Qt::white);
  painter.setPen(Qt::black);
  DrawTextAt(painter, x, y, label);
}

// Picks a centred window of even side. A 512-sample PSF at zoom 1 gives 384 samples from 64; at
// zoom 16 the 24 samples are raised to 48, so the picture stops changing beyond zoom 8. Zoom
// values that are NaN, 0 or negative count as 1.
TPsfWindow PsfWindow(int psfSide, double zoom) {
  if (!(zoom > 0)) zoom = 1;
  zoom = std::min(zoom, 16.0);
  int c = RoundEven(384 / zoom);
  c = std::max(c, 48);
  // The limit by the PSF's own side comes after the minimum of 48, so a small PSF is shown whole,
  // less one sample if its side is odd.
  c = std::min(c, psfSide);
  if (c % 2 != 0) --c;
  c = std::max(c, 2);
  return {(psfSide - c) / 2, c};
}

namespace {

constexpr double kArcsecPerRadian = 206264.80624709636;

// "0.5\"" style text of an angle in arcsec, with as few decimals as it needs.
QString ArcsecText(double arcsec) {
  // Whole numbers suffice from 10 up and for round values such as 2; 1.5 gets one decimal, 0.25
  // two, and angles below 0.1 three.
  const int decimals = arcsec >= 10 ? 0 : arcsec >= 1 ? (std::fabs(arcsec - std::round(arcsec)) < 1e-9 ? 0 : 1)
                                                      : arcsec >= 0.1 ? 2 : 3;
  return QString::fromStdString(FormatFixed(arcsec, decimals)) + QStringLiteral("\"");
}

}  // namespace

// Converts between samples and physical units. For 200 mm aperture, 550 nm, a pupil 240 samples
// across and a 512 grid, one PSF sample is about 0.266 arcsec, the Airy radius 0.692 arcsec and
// the cut-off 1.76 cycles per arcsec; with 1200 mm focal length the cut-off is about 303 lines/mm.
// Missing or non-positive aperture or wavelength leaves Valid false.
TOpticsScale OpticsScale(const TOpticalAnalysisData& data, const TWavefrontResult& result, double apertureMm,
                         double wavelengthNm, double focalLengthMm) {
  TOpticsScale scale;
  if (!data.Valid || data.GridSize < 2 || !(apertureMm > 0) || !(wavelengthNm > 0)) return scale;
  // The pupil's diameter in wavefront samples, as the MTF measures it: the
  // extent between the outermost pupil samples.
  const TByteMask& pupil = result.Pupil;
  int firstRow = Height(pupil), lastRow = -1, firstColumn = Width(pupil), lastColumn = -1;
  for (int r = 0; r < Height(pupil); ++r)
    for (int c = 0; c < Width(pupil); ++c)
      if (pupil[r][c] != 0) {
        firstRow = std::min(firstRow, r);
        lastRow = std::max(lastRow, r);
        firstColumn = std::min(firstColumn, c);
        lastColumn = std::max(lastColumn, c);
      }
  // Counts the intervals between the outermost samples, not the samples: 241 in a row make a
  // diameter of 240. The larger extent wins, so a pupil cut on one side still gives the full
  // diameter.
  const int diameter = std::max(lastRow - firstRow, lastColumn - firstColumn);
  if (diameter < 1) return scale;
  const double lambdaMm = wavelengthNm * 1e-6;
  const double pitchMm = apertureMm / diameter;  // pupil sample pitch
  // A Fourier transform over GridSize samples of this pitch has an angular step of wavelength /
  // (GridSize x pitch): a larger padded grid samples the PSF more finely but does not change the
  // Airy radius.
  scale.ArcsecPerSample = lambdaMm / (data.GridSize * pitchMm) * kArcsecPerRadian;
  scale.AiryArcsec = 1.22 * lambdaMm / apertureMm * kArcsecPerRadian;
  scale.CutoffPerArcsec = apertureMm / lambdaMm / kArcsecPerRadian;
  // 0 stands for an unknown focal length; DrawMtfPlot then leaves the cut-off at the focus out of
  // its titles.
  scale.CutoffPerMm = focalLengthMm > 0 ? apertureMm / (lambdaMm * focalLengthMm) : 0;
  scale.Valid = std::isfinite(scale.ArcsecPerSample) && scale.ArcsecPerSample > 0;
  return scale;
}

// Finds the largest of 1, 2 or 5 times a power of ten that does not exceed the limit: 3.7 gives 2,
// and 0.7 gives 0.5. The small tolerance accepts a limit that misses a round value only by
// rounding. An unusable limit gives 0, which DrawPsf turns into no bar.
double ScaleBarArcsec(double maxArcsec) {
  if (!(maxArcsec > 0) || !std::isfinite(maxArcsec)) return 0;
  const double decade = std::pow(10.0, std::floor(std::log10(maxArcsec)));
  for (const double m : {5.0, 2.0, 1.0})
    if (m * decade <= maxArcsec * (1 + 1e-12)) return m * decade;
  return decade;
}

// Shows the window on a logarithmic grey scale stretched between its own smallest and largest
// value, so faint rings stay visible beside the core. The greys of two pictures are therefore not
// comparable in absolute terms.
QImage DrawPsf(const TDoubleImage& psf, QSize size, double zoom, const TOpticsScale& scale) {
  const int side = Height(psf);
  // A window is at least 2 x 2 samples: a smaller PSF has none.
  if (side < 2 || Width(psf) != side || size.width() <= 0 || size.height() <= 0) return {};
  const TPsfWindow window = PsfWindow(side, zoom);
  const int c = window.Side, start = window.Start;

  TDoubleImage logValues(c, c);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int r = 0; r < c; ++r)
    for (int col = 0; col < c; ++col) {
      // Infinite samples are cut to the largest double, whose logarithm is finite; one of them
      // would otherwise make the range infinite.
      const double v = psf[start + r][start + col];
      // NaN counts as 0 like a negative value.
      const double lv = std::log1p(v > 0 ? std::min(v, std::numeric_limits<double>::max()) : 0.0);
      logValues[r][col] = lv;
      lo = std::min(lo, lv);
      hi = std::max(hi, lv);
    }
  // A window of equal values has no range; with hi one above lo it is drawn black.
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;

  QImage image(size, QImage::Format_RGB32);
  const int w = size.width(), h = size.height();
  for (int y = 0; y < h; ++y) {
    // The nearest sample is taken, without interpolation, so magnified samples keep sharp borders.
    // The end pixels show the end samples of the window.
    const int row = h > 1 ? RoundEven(double(c - 1) * y / (h - 1)) : 0;
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int col = w > 1 ? RoundEven(double(c - 1) * x / (w - 1)) : 0;
      const double level = 255 * (logValues[row][col] - lo) / (hi - lo);
      const int grey = std::isfinite(level) ? std::clamp(RoundEven(level), 0, 255) : 255;
      line[x] = qRgb(grey, grey, grey);
    }
  }
  if (!scale.Valid || w < 24 || h < 24) return image;
  // Below this side the texts would cover the PSF: the Airy circle alone marks the scale.
  const bool withTexts = std::min(w, h) >= 120;

  // Samples of the window to bitmap pixels: sample k lies at k (w - 1) / (c - 1);
  // the PSF's centre (zero frequency) is sample c / 2 of the window.
  const double pxPerSampleX = w > 1 ? double(w - 1) / (c - 1) : 1, pxPerSampleY = h > 1 ? double(h - 1) / (c - 1) : 1;
  // The integer division is meant: for a 512-sample PSF the window starts at 64 and sample 192 of
  // it is sample 256, the middle of the full grid.
  const QPointF centre(c / 2 * pxPerSampleX, c / 2 * pxPerSampleY);
  const double pxPerArcsec = pxPerSampleX / scale.ArcsecPerSample;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const int s = std::max(1, std::min(w, h) / 200);
  const QColor mark(255, 170, 0);
  const double airy = scale.AiryArcsec * pxPerArcsec;
  // A radius under 2 px would be a blot, and one as large as the picture would leave little or
  // nothing of the circle in view.
  if (airy >= 2 && airy < std::max(w, h)) {
    QPen pen(mark, s);
    pen.setDashPattern({3.0, 3.0});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The two axes are scaled apart, so in a picture that is not square the circle becomes the
    // ellipse that fits the stretched PSF.
    painter.drawEllipse(centre, airy, airy * pxPerSampleY / pxPerSampleX);
  }
  if (!withTexts) return image;
  const QFont font = PictureFont(std::max(10, std::min(w, h) / 18));
  painter.setFont(font);
  const QFontMetrics metrics(font);
  // The bar may take up to 30 % of the width before it is rounded down to a round angle. It is
  // measured in the horizontal scale, as it lies horizontally.
  const double barArcsec = ScaleBarArcsec(0.3 * w / pxPerArcsec);
  const int bar = RoundEven(barArcsec * pxPerArcsec);
  const int margin = std::max(4, w / 30);
  const int barY = h - margin - metrics.height() - 2 * s;
  if (bar >= 4) {
    painter.setPen(QPen(QColor(255, 255, 255), 2 * s, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(margin, barY, margin + bar, barY);
    painter.drawLine(margin, barY - 3 * s, margin, barY + 3 * s);
    painter.drawLine(margin + bar, barY - 3 * s, margin + bar, barY + 3 * s);
    painter.setPen(Qt::white);
    DrawTextAt(painter, margin, barY + 2 * s, ArcsecText(barArcsec));
  }
  painter.setPen(mark);
  const QString airyText = QStringLiteral("Airy r ") + ArcsecText(scale.AiryArcsec);
  DrawTextAt(painter, std::max(0, w - margin - metrics.horizontalAdvance(airyText)), margin / 2, airyText);
  return image;
}

// The default scale is not valid, so this form draws the normalized frequency axis alone.
QImage DrawMtfPlot(std::span<const double> frequencies, std::span<const double> theoretical,
                   std::span<const double> measured, QSize size) {
  return DrawMtfPlot(frequencies, theoretical, measured, size, TOpticsScale{});
}

// Size is in logical pixels; pixelRatio enlarges the bitmap for dense screens while the layout
// below stays the same. The three series are cut to the shortest of them, and fewer than two
// points give a null image. A ratio that is not finite counts as 1, others are held within 1 to
// 16.
QImage DrawMtfPlot(std::span<const double> frequencies, std::span<const double> theoretical,
                   std::span<const double> measured, QSize size, const TOpticsScale& scale, double pixelRatio) {
  const size_t n = std::min({frequencies.size(), theoretical.size(), measured.size()});
  if (n < 2 || size.width() <= 0 || size.height() <= 0) return {};

  const double ratio = std::isfinite(pixelRatio) ? std::clamp(pixelRatio, 1.0, 16.0) : 1.0;
  // The bitmap takes the enlarged size and the painter the matching scale, so the coordinates that
  // follow remain logical: 400 x 300 at ratio 2 is drawn into 800 x 600.
  QImage image = NewPicture(ratio > 1 ? QSize(RoundEven(size.width() * ratio), RoundEven(size.height() * ratio)) : size,
                            Qt::white);
  QPainter painter(&image);
  painter.scale(ratio, ratio);
  const QFont font = PictureFont(kMtfFontPixels);
  painter.setFont(font);
  const QFontMetrics metrics(font);
  const int th = std::max(metrics.height(), 1);

  const int left = 48, top = 24;
  const int width = size.width() < 84 ? 20 : size.width() - 64;
  const bool physical = scale.Valid && scale.CutoffPerArcsec > 0;
  // Room below the plot for the tick labels and the axis title, which grows with the font height;
  // the physical scale adds one more row.
  const int bottom = (th >= 13 ? 2 * th + 9 : 34) + (physical ? th + 2 : 0);
  int height = size.height() - bottom - 24;
  // In a very low picture the plot keeps 20 px and runs past the lower border instead of
  // collapsing to nothing.
  if (height < 20) height = 20;
  const auto xOf = [&](double f) { return left + RoundEven(width * f); };
  // An MTF value that is NaN is drawn on the zero line, and values outside 0..1 stop at the frame.
  const auto yOf = [&](double m) {
    if (std::isnan(m)) m = 0;
    return top + height - RoundEven(height * std::clamp(m, 0.0, 1.0));
  };

  painter.setPen(QPen(QColor(216, 216, 216), 0));
  for (int k = 0; k <= 10; ++k) {
    const int x = xOf(k / 10.0), y = yOf(k / 10.0);
    painter.drawLine(x, top, x, top + height);
    painter.drawLine(left, y, left + width, y);
  }
  painter.setPen(QPen(Qt::black, 0));
  painter.drawRect(left, top, width, height);

  // Label step: 1, 2, 5 or 10 tenths, the first whose spacing fits the text.
  const QString zeroLabel = QStringLiteral("0.0");
  const int labelW = metrics.horizontalAdvance(zeroLabel);
  // Example with labels needing 21 px: a plot 300 px wide has 30 px per tenth and labels each
  // tenth; at 100 px the steps of 10 and 20 px are too small, so labels stand at 0.0, 0.5 and 1.0.
  const auto stepFor = [](double spacingPerTenth, double needed) {
    for (int step : {1, 2, 5})
      if (spacingPerTenth * step >= needed) return step;
    return 10;
  };
  const int xStep = stepFor(width / 10.0, labelW + 4);
  const int yStep = stepFor(height / 10.0, th + 2);
  for (int k = 0; k <= 10; k += xStep) {
    const QString label = QString::fromStdString(FormatFixed(k / 10.0, 1));
    DrawTextAt(painter, xOf(k / 10.0) - metrics.horizontalAdvance(label) / 2, top + height + 5, label);
  }
  for (int k = 0; k <= 10; k += yStep) {
    const QString label = QString::fromStdString(FormatFixed(k / 10.0, 1));
    DrawTextAt(painter, left - 6 - metrics.horizontalAdvance(label), yOf(k / 10.0) - th / 2, label);
  }
  int titleTop = top + height + th + 7;
  QString xTitle = QStringLiteral("Normalized frequency");
  if (physical) {
    // The same ticks in cycles per arcsec on the sky, a row below.
    const double step = scale.CutoffPerArcsec * xStep / 10.0;
    // The decimals follow the distance between ticks, so neighbouring labels stay distinct: a step
    // of 0.176 gets two.
    const int decimals = step >= 1 ? 1 : step >= 0.1 ? 2 : 3;
    // Far to the left of the picture, so the first label is not taken for an overlap.
    int lastRight = -1 << 20;
    for (int k = 0; k <= 10; k += xStep) {
      const QString label = QString::fromStdString(FormatFixed(scale.CutoffPerArcsec * k / 10.0, decimals));
      const int x = xOf(k / 10.0) - metrics.horizontalAdvance(label) / 2;
      if (x <= lastRight + 4) continue;  // a longer number than "0.0" may not fit every tick
      painter.setPen(QColor(0, 90, 0));
      DrawTextAt(painter, x, top + height + 5 + th + 1, label);
      lastRight = x + metrics.horizontalAdvance(label);
    }
    painter.setPen(QPen(Qt::black, 0));
    titleTop += th + 2;
    // The longest title that fits the picture: the cut-off at the focus where there is room.
    const QString perMm = QString::fromStdString(FormatFixed(scale.CutoffPerMm, 0) + " lines/mm at focus");
    // Ordered from the most to the least detailed. The shortest is set beforehand and remains if
    // none fits.
    QStringList titles;
    if (scale.CutoffPerMm > 0)
      titles << "Normalized frequency / cycles per arcsec (cut-off " + perMm + ")"
             << "Normalized / cycles per arcsec; cut-off " + perMm;
    titles << "Normalized frequency / cycles per arcsec" << "Normalized / cycles per arcsec";
    xTitle = titles.back();
    for (const QString& title : titles)
      if (metrics.horizontalAdvance(title) <= size.width() - 8) {
        xTitle = title;
        break;
      }
  }
  const int titleWidth = metrics.horizontalAdvance(xTitle);
  DrawTextAt(painter, std::clamp(left + width / 2 - titleWidth / 2, 2, std::max(2, size.width() - titleWidth - 2)),
             titleTop, xTitle);
  DrawTextAt(painter, 5, 4, QStringLiteral("MTF"));

  // Points without a finite frequency are left out and the line runs on to the next one. Clamping
  // the frequency to -1..2 keeps the pixel numbers small, yet a curve going beyond the axis still
  // leaves the plot and is cut by the clip.
  const auto drawCurve = [&](std::span<const double> values, const QPen& pen) {
    painter.setPen(pen);
    QPolygon points;
    for (size_t i = 0; i < n; ++i)
      if (std::isfinite(frequencies[i])) points << QPoint(xOf(std::clamp(frequencies[i], -1.0, 2.0)), yOf(values[i]));
    painter.drawPolyline(points);
  };
  // Clip and antialiasing apply to the curves alone; restore brings the plain state back for the
  // legend. The clip is one pixel larger than the plot because the frame's right and lower lines
  // lie at left + width and top + height.
  painter.save();
  painter.setClipRect(QRect(left, top, width + 1, height + 1));
  painter.setRenderHint(QPainter::Antialiasing);
  drawCurve(theoretical, QPen(QColor(0, 0, 255), 2, Qt::DashLine, Qt::FlatCap));
  // Drawn second, the measured curve covers the theoretical one where they coincide.
  drawCurve(measured, QPen(QColor(255, 0, 0), 2, Qt::SolidLine, Qt::FlatCap));
  painter.restore();

  // Legend, top right inside the plot, on the plot's own background.
  const QString theoText = QStringLiteral("theoretical"), measText = QStringLiteral("measured");
  const int wt = metrics.horizontalAdvance(theoText), wm = metrics.horizontalAdvance(measText);
  const QPen theoPen(QColor(0, 0, 255), 2, Qt::DashLine, Qt::FlatCap);
  const QPen measPen(QColor(255, 0, 0), 2, Qt::SolidLine, Qt::FlatCap);
  const auto legendItem = [&](int x, int rowTop, int lineLength, int textGap, const QPen& pen, const QString& text) {
    const int y = rowTop + th / 2;
    painter.setPen(pen);
    painter.drawLine(x, y, x + lineLength, y);
    painter.setPen(QPen(Qt::black, 0));
    DrawTextAt(painter, x + lineLength + textGap, rowTop, text);
    return x + lineLength + textGap + metrics.horizontalAdvance(text);
  };
  const int legendTop = top + 4;
  // The 98 px are two line samples of 32, two text gaps of 5, 16 between the items and 8 to the
  // right border.
  const int oneRowLeft = left + width - wm - wt - 98;
  if (oneRowLeft >= left + 6) {
    const int end = legendItem(oneRowLeft, legendTop, 32, 5, theoPen, theoText);
    legendItem(end + 16, legendTop, 32, 5, measPen, measText);
  } else {
    // In a narrow plot the items stand one above the other with shorter line samples; the left
    // bound keeps them off the vertical axis.
    const int x = std::max(left + width - std::max(wt, wm) - 26, left + 4);
    legendItem(x, legendTop, 16, 4, theoPen, theoText);
    legendItem(x, legendTop + th + 2, 16, 4, measPen, measText);
  }
  return image;
}

QImage DrawMtfPlot(const TOpticalAnalysisData& data, QSize size, const TOpticsScale& scale, double pixelRatio) {
  if (!data.Valid) return {};
  return DrawMtfPlot(data.Frequencies, data.TheoreticalMtf, data.MeasuredMtf, size, scale, pixelRatio);
}

// Shows what was measured on the frame over its own image: the pupil circle with a second one at
// 0.8 of its radius, the spider vanes, and the line direction and period. The picture has the
// frame's pixel size, so the measured coordinates apply without scaling.
QImage DrawMeasurementOverlay(const TRonchiFrame& f, const TRonchiSpider& spider) {
  const TDoubleImage& im = f.Image;
  const int w = Width(im), h = Height(im);
  QImage picture(w, h, QImage::Format_RGB32);
  if (picture.isNull()) return picture;
  // Percentiles instead of minimum and maximum keep a few very dark or bright pixels from
  // flattening the contrast. A frame without contrast gets scale 0 and is drawn black.
  const double lo = ImagePercentile(im, 0.5), hi = ImagePercentile(im, 99.8);
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
    const double* src = im.Row(y);
    for (int x = 0; x < w; ++x) {
      const int g = int(std::clamp((src[x] - lo) * scale, 0.0, 255.0));
      line[x] = qRgb(g, g, g);
    }
  }
  {
    // The painter ends with this block, before the picture is returned.
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // Lines grow with the frame so they survive a reduced view: 1 px up to 400 px of the shorter
    // side, 4 px at 1600.
    const double width = std::max(1.0, std::min(w, h) / 400.0);
    // Measured centres count pixel middles as whole numbers, while Qt's coordinates start at a
    // pixel's corner; hence the half pixel.
    const QPointF centre(f.CentreX + 0.5, f.CentreY + 0.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 0, 0), width));
    p.drawEllipse(centre, f.Radius, f.Radius);
    p.setPen(QPen(QColor(255, 150, 0), width));
    p.drawEllipse(centre, 0.8 * f.Radius, 0.8 * f.Radius);
    // Each vane as the outline of its shadow: a strip of the vane's width
    // from the centre to the rim.
    p.setPen(QPen(QColor(0, 220, 255), width));
    // The vanes are spread evenly over the full turn from AngleDeg: four from 30 degrees stand at
    // 30, 120, 210 and 300. As y runs downwards in the image, growing angles turn clockwise on the
    // screen. With 0 vanes the loop does not run, so there is no division by zero.
    for (int k = 0; k < spider.Vanes; ++k) {
      const double a = (spider.AngleDeg + 360.0 * k / spider.Vanes) * M_PI / 180.0;
      const QPointF along(std::cos(a) * f.Radius, std::sin(a) * f.Radius);
      // Width is a fraction of the pupil radius laid off to both sides of the axis: 0.01 at a
      // radius of 500 px makes a strip 10 px across.
      const QPointF across(-std::sin(a) * spider.Width * f.Radius, std::cos(a) * spider.Width * f.Radius);
      p.drawPolygon(QPolygonF({centre + across, centre + along + across, centre + along - across, centre - across}));
    }
    // A period of 0 or less draws neither the normal nor the period marks.
    if (f.LinePeriod > 0) {
      const double a = f.LineNormal * M_PI / 180.0;
      const QPointF d(std::cos(a) * f.Radius, std::sin(a) * f.Radius);
      p.setPen(QPen(QColor(255, 255, 0), 1.5 * width));
      p.drawLine(centre - d, centre + d);
      // One period marked across the normal at the centre.
      const QPointF n(-std::sin(a) * 0.1 * f.Radius, std::cos(a) * 0.1 * f.Radius);
      // LinePeriod is taken in image pixels along the normal, so the two short marks stand one
      // period apart and can be compared directly with the lines in the picture.
      const QPointF step(std::cos(a) * f.LinePeriod, std::sin(a) * f.LinePeriod);
      p.drawLine(centre - n, centre + n);
      p.drawLine(centre + step - n, centre + step + n);
    }
  }
  return picture;
}
