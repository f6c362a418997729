/*
 * Renders the fit of measured images as grey tiles, so that measurement, model and residual can be
 * compared side by side. RenderTile scales one image into one tile, DrawTiles places three of them
 * in a row, and the two Build functions supply position, tile size and step. Observations and
 * fitted images are paired by index, so both lists must follow the same order.
 */
#include "report/RonchiFitPictures.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "report/RonchiPictures.h"

QImage RenderTile(const TDoubleImage& image, const TByteMask* mask, double low, double high, int width, int height) {
  QImage tile(width, height, QImage::Format_RGB32);
  tile.fill(Qt::black);
  const int cols = Width(image), rows = Height(image);
  if (cols < 1 || rows < 1 || width < 1 || height < 1) return tile;
  // A mask of another size is ignored, since indexing it with image coordinates would read the
  // wrong pixels or leave its bounds.
  const bool useMask = mask && Width(*mask) == cols && Height(*mask) == rows;
  const double scale = std::min(double(width) / cols, double(height) / rows);
  const double offX = (width - cols * scale) / 2, offY = (height - rows * scale) / 2;
  const int block = std::max(1, int(std::lround(1 / scale)));
  // Equal or reversed limits would give a zero or negative divisor below.
  const double range = std::max(high - low, 1e-12);
  for (int ty = 0; ty < height; ++ty) {
    auto* line = reinterpret_cast<QRgb*>(tile.scanLine(ty));
    const int iy = int(std::floor((ty - offY) / scale));
    if (iy < 0 || iy >= rows) continue;
    for (int tx = 0; tx < width; ++tx) {
      const int ix = int(std::floor((tx - offX) / scale));
      if (ix < 0 || ix >= cols) continue;
      if (useMask && !mask->At(iy, ix)) continue;
      double value = image.At(iy, ix);
      // Shrinking averages a block, because picking one pixel would alias fine lines. A 600 px
      // image in a 150 px tile has scale 0.25 and block 4, so up to 16 pixels go into one mean.
      if (scale < 0.999) {
        double sum = 0;
        int count = 0;
        for (int y = iy; y < std::min(rows, iy + block); ++y)
          for (int x = ix; x < std::min(cols, ix + block); ++x)
            if (!useMask || mask->At(y, x)) sum += image.At(y, x), ++count;
        if (count > 0) value = sum / count;
      }
      const double v = std::clamp((value - low) / range, 0.0, 1.0);
      const int g = int(std::lround(255 * v));
      line[tx] = qRgb(g, g, g);
    }
  }
  return tile;
}

namespace {

void DrawTiles(QPainter& p, const TRonchiObservation& obs, const TRonchiImageFit& fit, int x, int y, int side,
               int step) {
  p.drawImage(x, y, RenderTile(obs.Image, &obs.Mask, 0, 1, side, side));
  p.drawImage(x + step, y, RenderTile(fit.ModelImage, nullptr, 0, 1, side, side));
  // The symmetric range puts a zero residual at mid-grey: v = 0.5 gives lround(127.5) = 128.
  p.drawImage(x + 2 * step, y, RenderTile(fit.ResidualImage, nullptr, -0.5, 0.5, side, side));
}

}  // namespace

QImage BuildFitsPicture(const TRonchiObservations& observations, const TRonchiFitResult& result) {
  const int n = int(std::min(observations.size(), result.Images.size()));
  if (n == 0) return {};
  const int columns = n == 1 ? 1 : 2;
  const int rows = (n + columns - 1) / columns;
  QImage picture((458 + 10) * columns + 10, (170 + 10) * rows + 10, QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter p(&picture);
  QFont font = PictureFont(13);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::black);
  for (int k = 0; k < n; ++k) {
    const int x = (k % columns) * 468 + 10, y = (k / columns) * 180 + 10;
    const TRonchiImageFit& fit = result.Images[size_t(k)];
    const std::string caption = StrFormat("%d: %s - z %.3f mm %s, corr. %.3f", k + 1,
                                          observations[size_t(k)].Name.c_str(), fit.Z,
                                          fit.Z >= 0 ? "behind" : "before", fit.Correlation);
    // The clip keeps a long caption out of the next cell and is undone before the tiles are drawn,
    // which it would otherwise cut off.
    p.save();
    p.setClipRect(x, y + 2, 458, 20);
    p.drawText(QRect(x, y + 2, 458, 20), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(caption));
    p.restore();
    // Three tiles end at 2 * 154 + 150 = 458, exactly the cell width.
    DrawTiles(p, observations[size_t(k)], fit, x, y + 20, 150, 154);
  }
  return picture;
}

QImage BuildImageFitPicture(const TRonchiObservations& observations, const TRonchiFitResult& result, int k) {
  if (k < 0 || size_t(k) >= observations.size() || size_t(k) >= result.Images.size()) return {};
  QImage picture(916, 308, QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter p(&picture);
  DrawTiles(p, observations[size_t(k)], result.Images[size_t(k)], 4, 4, 300, 304);
  return picture;
}
