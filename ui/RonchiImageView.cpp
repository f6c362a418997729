#include "ui/RonchiImageView.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiGeometry.h"
#include "report/RonchiFitPictures.h"

namespace {

constexpr QRgb kPupilColour = qRgb(255, 0, 0);
constexpr QRgb kAnalysedColour = qRgb(255, 160, 0);
constexpr QRgb kNormalColour = qRgb(255, 255, 0);
constexpr int kCirclePoints = 1440;
// Fraction of the pupil radius inside which the lines are analysed.
constexpr double kAnalysedFraction = 0.95;

void Plot(QImage& picture, const TViewTransform& t, double x, double y, QRgb colour) {
  const int px = t.ViewPixelX(x), py = t.ViewPixelY(y);
  if (px < 0 || py < 0 || px >= picture.width() || py >= picture.height()) return;
  picture.setPixel(px, py, colour);
}

void PlotCircle(QImage& picture, const TViewTransform& t, double cx, double cy, double r, QRgb colour) {
  for (int k = 0; k < kCirclePoints; ++k) {
    const double a = 2 * std::numbers::pi * k / kCirclePoints;
    Plot(picture, t, cx + r * std::cos(a), cy + r * std::sin(a), colour);
  }
}

// What the views draw of an entry: its image at full resolution when the
// set keeps it, else its preview, Step full-resolution pixels per pixel.
struct TViewSource {
  const TDoubleImage& Image;
  int Step = 1;
};
TViewSource ViewSource(const TRonchiImageEntry& entry) {
  const TDoubleImage& full = entry.Analysed && Width(entry.Frame.Image) > 0 ? entry.Frame.Image : entry.Image;
  if (Width(full) > 0 || !entry.Loaded || entry.PreviewStep < 1 || Width(entry.Preview) < 1) return {full, 1};
  return {entry.Preview, entry.PreviewStep};
}
// The channel image, or the preview of an entry whose measurement failed.
const TDoubleImage& ChannelImage(const TRonchiImageEntry& entry) {
  return Width(entry.Image) > 0 || entry.Analysed ? entry.Image : ViewSource(entry).Image;
}
// A full-resolution image coordinate in the source's pixels.
double InSource(const TViewSource& source, double x) { return (x + 0.5) / source.Step - 0.5; }

}  // namespace

TViewTransform ImageViewTransform(const TDoubleImage& image, QSize size) {
  return TViewTransform::Fit(Width(image), Height(image), 0, 0, std::max(1, size.width()), std::max(1, size.height()));
}

QImage PaintImageView(const TDoubleImage& image, const TByteMask* mask, double low, double high, QSize size,
                      const TImageOverlay* overlay) {
  const int w = std::max(1, size.width()), h = std::max(1, size.height());
  QImage picture = RenderTile(image, mask, low, high, w, h);
  if (overlay == nullptr || Width(image) < 1) return picture;
  const TViewTransform t = ImageViewTransform(image, QSize(w, h));
  const TImageOverlay& o = *overlay;
  PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius, kPupilColour);
  if (o.Radius2 > 0) PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius2, kAnalysedColour);
  if (o.Radius3 > 0) PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius3, kPupilColour);
  const double a = o.LineNormalDeg * std::numbers::pi / 180;
  const int r = int(std::nearbyint(o.Radius));
  for (int s = -r; s <= r; ++s)
    Plot(picture, t, o.CentreX + s * std::cos(a), o.CentreY + s * std::sin(a), kNormalColour);
  return picture;
}

TPreviewLevels PreviewLevels(const TRonchiImageEntry& entry) {
  TPreviewLevels levels;
  if (entry.Analysed) {
    const TRonchiFrame& f = entry.Frame;
    levels.Low = f.BackgroundLevel;
    if (f.BackgroundLevel < f.BrightLevel && f.DarkLevel > f.BackgroundLevel + 0.25 * (f.BrightLevel - f.BackgroundLevel))
      levels.Low = f.DarkLevel;
    levels.High = std::max(f.BrightLevel, levels.Low + 1);
  } else {
    levels.Low = ImagePercentile(ChannelImage(entry), 1);
    levels.High = ImagePercentile(ChannelImage(entry), 99.5);
  }
  return levels;
}

const TDoubleImage& PreviewImage(const TRonchiImageEntry& entry) { return ViewSource(entry).Image; }

TViewTransform PreviewTransform(const TRonchiImageEntry& entry, QSize size) {
  // Full-resolution coordinates whether the picture comes from the image or its preview.
  const TViewSource source = ViewSource(entry);
  TViewTransform t = ImageViewTransform(source.Image, size);
  t.Scale /= source.Step;
  return t;
}

QImage DrawPreview(const TRonchiImageEntry& entry, QSize size, double obstruction) {
  if (Width(ChannelImage(entry)) < 1 && Width(ViewSource(entry).Image) < 1) return {};
  const TPreviewLevels levels = PreviewLevels(entry);
  if (!entry.Analysed) return PaintImageView(ChannelImage(entry), nullptr, levels.Low, levels.High, size, nullptr);
  const TRonchiFrame& f = entry.Frame;
  const TViewSource shown = ViewSource(entry);
  const double r = f.Radius / shown.Step;
  const TImageOverlay overlay{.CentreX = InSource(shown, f.CentreX),
                              .CentreY = InSource(shown, f.CentreY),
                              .Radius = r,
                              .Radius2 = kAnalysedFraction * r,
                              .Radius3 = obstruction * r,
                              .LineNormalDeg = f.LineNormal};
  return PaintImageView(shown.Image, nullptr, levels.Low, levels.High, size, &overlay);
}

QImage DrawCommonFrame(const TRonchiImageEntry& entry, bool isReference, QSize size, double obstruction) {
  if (!entry.Analysed) return {};
  TDoubleImage grid;
  TByteMask mask;
  TRonchiPupilGrid description;
  const double angle = isReference ? 0 : entry.PairOrientation.RotationDeg;
  // The analysed image when the set keeps it, else the pupil region kept for the fit.
  if (!ResamplePupilRegion(entry.PupilRegion, entry.Frame, entry.Frame.Radius, angle, false, 241, 0.05, obstruction,
                           grid, mask, description))
    return {};
  return PaintImageView(grid, &mask, 0, 1, size, nullptr);
}

TRonchiImageView::TRonchiImageView(QWidget* parent, bool square) : QWidget(parent), square_(square) {
  setMinimumSize(64, 64);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QRect TRonchiImageView::PictureRect() const {
  if (!square_) return rect();
  const int side = std::max(1, std::min(width(), height()));
  return QRect((width() - side) / 2, (height() - side) / 2, side, side);
}

TViewTransform TRonchiImageView::Transform(int imageWidth, int imageHeight) const {
  const QRect r = PictureRect();
  return TViewTransform::Fit(imageWidth, imageHeight, r.left(), r.top(), r.width(), r.height());
}

void TRonchiImageView::SetPicture(const QImage& picture) {
  picture_ = picture;
  keyed_ = false;
  update();
  emit PictureChanged();
}

void TRonchiImageView::Clear() {
  detail_ = QImage();
  SetPicture(QImage());
}

TPreviewKey PreviewKey(const TRonchiImageEntry& entry, QSize size, double obstruction, bool common, bool isReference) {
  const TRonchiFrame& f = entry.Frame;
  return TPreviewKey{.File = entry.File,
                     .Loaded = entry.Loaded,
                     .Analysed = entry.Analysed,
                     .Calibrated = entry.Calibrated,
                     .Common = common,
                     .Reference = isReference,
                     .Width = EntryImageWidth(entry),
                     .Height = EntryImageHeight(entry),
                     .ChannelUsed = entry.ChannelUsed,
                     .HotPixels = entry.HotPixels,
                     .Data = entry.Image.Empty() ? entry.Preview.Data.data() : entry.Image.Data.data(),
                     .CentreX = f.CentreX,
                     .CentreY = f.CentreY,
                     .Radius = f.Radius,
                     .LineNormal = f.LineNormal,
                     .Background = f.BackgroundLevel,
                     .Bright = f.BrightLevel,
                     .Dark = f.DarkLevel,
                     .Rotation = entry.PairOrientation.RotationDeg,
                     .Obstruction = obstruction,
                     .Size = size,
                     .Message = entry.Message};
}

int PreviewDetailSide(int viewSide, int width, int height, double factor) {
  if (viewSide < 1 || !(factor > 1)) return 0;
  const int side = std::min(int(std::lround(factor * viewSide)), std::max(width, height));
  return side >= 1.25 * viewSide ? side : 0;
}

QImage TRonchiImageView::DetailOf(const QImage& picture) const {
  return !detail_.isNull() && !picture.isNull() && picture.cacheKey() == detailFor_ ? detail_ : QImage();
}

void TRonchiImageView::ShowPreview(const TRonchiImageEntry& entry, double obstruction) {
  const TPreviewKey key = PreviewKey(entry, PictureRect().size(), obstruction, false, false);
  if (keyed_ && key == key_) return;
  const QImage picture = DrawPreview(entry, key.Size, obstruction);
  detail_ = QImage();
  const TDoubleImage& shown = PreviewImage(entry);
  // A square view: the finer picture has the same layout at a larger side.
  if (const int side = PreviewDetailSide(std::min(key.Size.width(), key.Size.height()), Width(shown), Height(shown),
                                         detailFactor_);
      side > 0 && square_ && !picture.isNull())
    detail_ = DrawPreview(entry, QSize(side, side), obstruction);
  detailFor_ = picture.cacheKey();
  SetPicture(picture);
  key_ = key;
  keyed_ = true;
}

void TRonchiImageView::ShowCommonFrame(const TRonchiImageEntry& entry, bool isReference, double obstruction) {
  const TPreviewKey key = PreviewKey(entry, PictureRect().size(), obstruction, true, isReference);
  if (keyed_ && key == key_) return;
  SetPicture(DrawCommonFrame(entry, isReference, key.Size, obstruction));
  key_ = key;
  keyed_ = true;
}

QSize TRonchiImageView::sizeHint() const { return {200, 200}; }

void TRonchiImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = PictureRect();
  if (picture_.isNull()) {
    p.fillRect(r, palette().color(QPalette::Mid));
    return;
  }
  p.drawImage(r.topLeft(), picture_);
}

void TRonchiImageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit Resized();
}

void TRonchiImageView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit Clicked();
  QWidget::mousePressEvent(event);
}
