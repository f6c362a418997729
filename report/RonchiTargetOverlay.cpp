/*
 * Paints the target's dark bands over a measured pupil picture, for one image or as a captioned
 * sheet of tiles. DrawTargetOverlay asks the band model for the pattern's phase at the output
 * pixels inside the mask and blends in the band colour where that phase is near half a period.
 * DrawTargetOverlays calls it per image and sets the results in a grid.
 */
#include "report/RonchiTargetOverlay.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "fit/RonchiBands.h"
#include "report/RonchiPictures.h"

QImage DrawTargetOverlay(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                         const TRonchiFitResult& fit, int image, QSize size) {
  if (size.width() < 1 || size.height() < 1) return {};
  const TRonchiBandModel model = RonchiBandModel(observations, options, fit, image, true);
  if (!model.Valid) return {};
  const TRonchiObservation& o = observations[size_t(image)];
  const int w = std::min(Width(o.Image), Width(o.Mask)), h = std::min(Height(o.Image), Height(o.Mask));
  if (w < 1 || h < 1) return {};
  QImage picture(size, QImage::Format_RGB32);
  const QRgb outside = qRgb(40, 40, 40);
  const double sx = double(w) / size.width(), sy = double(h) / size.height();
  const double alpha = 0.8;
  for (int y = 0; y < size.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
    // Pixel centres map to pixel centres: 100 rows drawn on 300 give y = 1 row 0 and y = 0 row
    // -0.33, which the clamp below brings to 0. The phase takes the unrounded position, so band
    // edges stay smooth when enlarged.
    const double row = (y + 0.5) * sy - 0.5;
    const int r = std::clamp(int(std::nearbyint(row)), 0, h - 1);
    for (int x = 0; x < size.width(); ++x) {
      const double col = (x + 0.5) * sx - 0.5;
      const int c = std::clamp(int(std::nearbyint(col)), 0, w - 1);
      if (o.Mask[r][c] == 0) {
        line[x] = outside;
        continue;
      }
      const int grey = std::clamp(int(std::nearbyint(255 * o.Image[r][c])), 0, 255);
      const double phase = model.PhaseAtPixel(col, row);
      // floor keeps the fraction in 0..1 for negative phases too (-0.3 gives 0.7); a band covers
      // fractions 0.44 to 0.56.
      const double fraction = phase - std::floor(phase);
      if (std::abs(fraction - 0.5) < kTargetBandHalfWidth) {
        const auto mix = [&](int band) { return int(std::nearbyint(alpha * band + (1 - alpha) * grey)); };
        line[x] = qRgb(mix(kTargetBandColour.red()), mix(kTargetBandColour.green()), mix(kTargetBandColour.blue()));
      } else {
        line[x] = qRgb(grey, grey, grey);
      }
    }
  }
  return picture;
}

QImage DrawTargetOverlays(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                          const TRonchiFitResult& fit, int tile) {
  const int n = int(std::min(observations.size(), fit.Images.size()));
  if (n == 0 || tile < 16) return {};
  // Rounds up: 5 images give 4 columns and 2 rows, at tile 300 a picture of 1240 x 664 px.
  const int columns = std::min(n, 4), rows = (n + 3) / 4;
  const int caption = 20, gap = 8;
  QImage picture(columns * tile + (columns + 1) * gap, rows * (tile + caption) + (rows + 1) * gap,
                 QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.setFont(PictureFont(13));
  bool any = false;
  for (int k = 0; k < n; ++k) {
    const int x = gap + (k % 4) * (tile + gap), y = gap + (k / 4) * (tile + caption + gap);
    const QImage overlay = DrawTargetOverlay(observations, options, fit, k, QSize(tile, tile));
    painter.setPen(Qt::black);
    painter.drawText(QRect(x, y, tile, caption), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(std::to_string(k + 1) + ": " + observations[size_t(k)].Name));
    // The caption is already drawn, so an image without an overlay keeps its number above a blank
    // tile.
    if (overlay.isNull()) continue;
    painter.drawImage(x, y + caption, overlay);
    any = true;
  }
  painter.end();
  return any ? picture : QImage();
}
