/*
 * Turns an entry of the set into a grey picture with its pupil circles and line normal, and shows
 * it in a widget that can also supply finer pixels for zooming. ViewSource picks the pixels,
 * PreviewLevels the grey range, and the Paint functions draw. ShowPreview redraws when the entry's
 * key has changed, and prepares a larger detail picture and the data for full-resolution crops.
 * Both are tied to the cache key of the picture they belong to, so they are not handed out for
 * another one. The full image is read on the first crop that needs it and held until released.
 */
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
// Steps of a quarter degree: neighbouring points lie about 1 px apart at a radius of 229 view
// pixels.
constexpr int kCirclePoints = 1440;
// Fraction of the pupil radius inside which the lines are analysed.
constexpr double kAnalysedFraction = 0.95;

// Takes image coordinates; points that fall outside the picture are dropped, so circles may reach
// over its edge.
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
// set keeps it, else a level of its preview pyramid, Step full-resolution
// pixels per pixel.
struct TViewSource {
  // Borrowed from the entry or from the caller's scratch image, which must outlive this struct.
  const TDoubleImage& Image;
  int Step = 1;
};
// The coarsest level whose longer side holds WantSide pixels (the finest
// when none does); 0 asks for the first level. A single-precision level is
// widened into Scratch.
TViewSource ViewSource(const TRonchiImageEntry& entry, int wantSide = 0, TDoubleImage* scratch = nullptr) {
  // An analysed entry's frame image goes first, then the channel image. If neither has pixels and
  // there is no usable preview, the empty image is returned, so callers check the width.
  const TDoubleImage& full = entry.Analysed && Width(entry.Frame.Image) > 0 ? entry.Frame.Image : entry.Image;
  if (Width(full) > 0 || !entry.Loaded || entry.PreviewStep < 1 || Width(entry.Preview) < 1) return {full, 1};
  // Without a scratch image the coarse preview is the answer whatever side is wanted, because a
  // finer level has to be widened into a buffer.
  if (wantSide <= std::max(Width(entry.Preview), Height(entry.Preview)) || scratch == nullptr ||
      entry.FinerPreviews.empty())
    return {entry.Preview, entry.PreviewStep};
  // Relies on the levels running from coarse to fine. With levels of 800 and 1600 px, a wish for
  // 1000 takes 1600, and a wish for 3000 finds none and keeps the last, 1600.
  const TRonchiPreviewLevel* chosen = &entry.FinerPreviews.back();
  for (const TRonchiPreviewLevel& level : entry.FinerPreviews)
    if (std::max(Width(level.Image), Height(level.Image)) >= wantSide) {
      chosen = &level;
      break;
    }
  scratch->Resize(Height(chosen->Image), Width(chosen->Image));
  std::copy(chosen->Image.Data.begin(), chosen->Image.Data.end(), scratch->Data.begin());
  return {*scratch, chosen->Step};
}
// The longer side of the finest picture the entry holds, px.
int FinestSide(const TRonchiImageEntry& entry) {
  const TDoubleImage& coarse = ViewSource(entry).Image;
  int side = std::max(Width(coarse), Height(coarse));
  // Comparing addresses tells whether ViewSource fell back to the preview; a full-resolution image
  // has no finer level to look for.
  if (&coarse == &entry.Preview && !entry.FinerPreviews.empty())
    side = std::max(Width(entry.FinerPreviews.back().Image), Height(entry.FinerPreviews.back().Image));
  return side;
}
// The channel image, or the preview of an entry whose measurement failed.
const TDoubleImage& ChannelImage(const TRonchiImageEntry& entry) {
  // For an analysed entry whose channel image was not kept this is empty, which is why DrawPreview
  // also asks ViewSource before giving up.
  return Width(entry.Image) > 0 || entry.Analysed ? entry.Image : ViewSource(entry).Image;
}
// A full-resolution image coordinate in the source's pixels.
double InSource(const TViewSource& source, double x) { return (x + 0.5) / source.Step - 0.5; }

// The overlay of an analysed entry in full-resolution image coordinates.
TImageOverlay EntryOverlay(const TRonchiImageEntry& entry, double obstruction) {
  // The obstruction is a fraction of the pupil radius; at 0 the third radius is 0 and PlotOverlay
  // leaves that circle out.
  const TRonchiFrame& f = entry.Frame;
  return TImageOverlay{.CentreX = f.CentreX,
                       .CentreY = f.CentreY,
                       .Radius = f.Radius,
                       .Radius2 = kAnalysedFraction * f.Radius,
                       .Radius3 = obstruction * f.Radius,
                       .LineNormalDeg = f.LineNormal};
}

void PlotOverlay(QImage& picture, const TViewTransform& t, const TImageOverlay& o) {
  PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius, kPupilColour);
  if (o.Radius2 > 0) PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius2, kAnalysedColour);
  if (o.Radius3 > 0) PlotCircle(picture, t, o.CentreX, o.CentreY, o.Radius3, kPupilColour);
  const double a = o.LineNormalDeg * std::numbers::pi / 180;
  const int r = int(std::nearbyint(o.Radius));
  // Steps of one image pixel from -r to r draw a full diameter through the centre.
  for (int s = -r; s <= r; ++s)
    Plot(picture, t, o.CentreX + s * std::cos(a), o.CentreY + s * std::sin(a), kNormalColour);
}

}  // namespace

TViewTransform ImageViewTransform(const TDoubleImage& image, QSize size) {
  return TViewTransform::Fit(Width(image), Height(image), 0, 0, std::max(1, size.width()), std::max(1, size.height()));
}

// The overlay has to be in the pixels of the image passed in, because the transform is derived
// from that image's size.
QImage PaintImageView(const TDoubleImage& image, const TByteMask* mask, double low, double high, QSize size,
                      const TImageOverlay* overlay) {
  const int w = std::max(1, size.width()), h = std::max(1, size.height());
  QImage picture = RenderTile(image, mask, low, high, w, h);
  if (overlay == nullptr || Width(image) < 1) return picture;
  PlotOverlay(picture, ImageViewTransform(image, QSize(w, h)), *overlay);
  return picture;
}

// The crop is given in pixels of the picture that the transform belongs to. For a crop 50 wide
// starting at 100 and an output 500 wide, kx is 10: a scale of 0.1 becomes 1 and an offset of 20
// becomes (20 - 100) * 10 = -800. One scale serves both axes, so crop and output need the same
// proportions.
QImage PaintImageCrop(const TDoubleImage& image, const TViewTransform& transform, const QRectF& crop, QSize size,
                      double low, double high, const TImageOverlay* overlay) {
  const int w = std::max(1, size.width()), h = std::max(1, size.height());
  QImage picture(w, h, QImage::Format_RGB32);
  picture.fill(Qt::black);
  // Written as negated comparisons so that a NaN size also ends here, with a black picture.
  if (Width(image) < 1 || !(crop.width() > 0) || !(crop.height() > 0)) return picture;
  // Output pixels per picture pixel, and the image's transform into the output.
  const double kx = w / crop.width(), ky = h / crop.height();
  TViewTransform t = transform;
  t.Scale = transform.Scale * kx;
  t.OffsetX = (transform.OffsetX - crop.left()) * kx;
  t.OffsetY = (transform.OffsetY - crop.top()) * ky;
  // The floor keeps the division finite when high is not above low.
  const double range = std::max(high - low, 1e-12);
  // Goes through the output pixels and fetches the nearest image pixel for each, so an enlarged
  // crop shows whole pixels without gaps. Places outside the image stay black from the fill.
  for (int py = 0; py < h; ++py) {
    const int iy = int(std::nearbyint(t.ViewToImageY(py + 0.5)));
    if (iy < 0 || iy >= Height(image)) continue;
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(py));
    const double* row = image.Row(iy);
    for (int px = 0; px < w; ++px) {
      const int ix = int(std::nearbyint(t.ViewToImageX(px + 0.5)));
      if (ix < 0 || ix >= Width(image)) continue;
      const int g = int(std::lround(255 * std::clamp((row[ix] - low) / range, 0.0, 1.0)));
      line[px] = qRgb(g, g, g);
    }
  }
  // Drawn last and through the crop's transform, so the lines stay one output pixel thin at any
  // zoom.
  if (overlay) PlotOverlay(picture, t, *overlay);
  return picture;
}

TPreviewLevels PreviewLevels(const TRonchiImageEntry& entry) {
  TPreviewLevels levels;
  if (entry.Analysed) {
    const TRonchiFrame& f = entry.Frame;
    levels.Low = f.BackgroundLevel;
    // Black moves up to the dark level when that lies more than a quarter of the way from
    // background to bright. With background 10 and bright 210 the limit is 60: a dark level of 80
    // becomes the low end, one of 50 leaves it at 10.
    if (f.BackgroundLevel < f.BrightLevel && f.DarkLevel > f.BackgroundLevel + 0.25 * (f.BrightLevel - f.BackgroundLevel))
      levels.Low = f.DarkLevel;
    levels.High = std::max(f.BrightLevel, levels.Low + 1);
  } else {
    // Percentiles rather than the extremes, so that a few outlying pixels do not set the contrast.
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
  // The fit gives view pixels per source pixel. At step 4 a scale of 0.8 becomes 0.2 view pixels
  // per full-resolution pixel.
  t.Scale /= source.Step;
  return t;
}

QImage DrawPreview(const TRonchiImageEntry& entry, QSize size, double obstruction) {
  if (Width(ChannelImage(entry)) < 1 && Width(ViewSource(entry).Image) < 1) return {};
  const TPreviewLevels levels = PreviewLevels(entry);
  // Declared ahead of the source, which may refer to it until the painting is done.
  TDoubleImage scratch;
  const TViewSource shown = ViewSource(entry, std::max(size.width(), size.height()), &scratch);
  if (!entry.Analysed) {
    const TDoubleImage& channel = Width(entry.Image) > 0 ? entry.Image : shown.Image;
    return PaintImageView(channel, nullptr, levels.Low, levels.High, size, nullptr);
  }
  const TRonchiFrame& f = entry.Frame;
  // The frame is in full-resolution pixels, the source may be coarser. Lengths are divided by the
  // step, while positions also shift by half a pixel: at step 4, 101.5 becomes 102 / 4 - 0.5 = 25.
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
  // The reference defines the common frame and is not turned; another image is turned by its pair
  // orientation.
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

// A square view of 300 x 200 gives a side of 200 starting at (50, 0); otherwise the whole widget
// is used.
QRect TRonchiImageView::PictureRect() const {
  if (!square_) return rect();
  const int side = std::max(1, std::min(width(), height()));
  return QRect((width() - side) / 2, (height() - side) / 2, side, side);
}

// Maps into widget coordinates, including the offset of the centred square, whereas
// ImageViewTransform starts at the picture's own corner.
TViewTransform TRonchiImageView::Transform(int imageWidth, int imageHeight) const {
  const QRect r = PictureRect();
  return TViewTransform::Fit(imageWidth, imageHeight, r.left(), r.top(), r.width(), r.height());
}

// A picture set from outside belongs to no key, so the next ShowPreview or ShowCommonFrame draws
// again.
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

// Gathers what the drawn picture depends on. The address of the pixel data stands in for the
// pixels, which would be slow to compare. Anything new that DrawPreview or DrawCommonFrame reads
// belongs here too, or the views would keep an outdated picture.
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

// A view side of 400 with factor 3 gives 1200 for a 6000 px image. For a 450 px image the side
// would be 450, below 1.25 * 400 = 500, and 0 says that a second picture is not worth drawing.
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
  // A square view: the finer picture has the same layout at a larger side,
  // from the finest preview level it needs.
  const int finest = FinestSide(entry);
  if (const int side = PreviewDetailSide(std::min(key.Size.width(), key.Size.height()), finest, finest, detailFactor_);
      side > 0 && square_ && !picture.isNull())
    detail_ = DrawPreview(entry, QSize(side, side), obstruction);
  // Copies of a QImage share its cache key, so the copy stored by SetPicture and those passed on
  // still match.
  detailFor_ = picture.cacheKey();
  // What a zoom past the finest level needs to draw the full-resolution pixels.
  ReleaseFullImage();
  fullFailed_ = false;
  full_ = TFullPicture{};
  // Filled when the photo has more pixels than the finest level held; otherwise full_ stays reset
  // and HeldResolution reports 0.
  if (!picture.isNull() && std::max(EntryImageWidth(entry), EntryImageHeight(entry)) > finest) {
    full_.Transform = PreviewTransform(entry, key.Size);
    const TPreviewLevels levels = PreviewLevels(entry);
    full_.Low = levels.Low;
    full_.High = levels.High;
    full_.HasOverlay = entry.Analysed;
    if (entry.Analysed) full_.Overlay = EntryOverlay(entry, obstruction);
    // Finest pixels per shown pixel: a level of 1600 px in a view of 400 gives 4.
    full_.PicturePixels = double(finest) / std::max(1, std::max(key.Size.width(), key.Size.height()));
    full_.Key = picture.cacheKey();
  }
  // The detail and full_ are set before this, as PictureChanged may lead a receiver to ask for
  // them at once. The key follows, because SetPicture clears keyed_.
  SetPicture(picture);
  key_ = key;
  keyed_ = true;
}

// An image from the previous reader and its failure no longer count.
void TRonchiImageView::SetFullImageReader(std::function<bool(TDoubleImage&, std::string&)> reader) {
  fullReader_ = std::move(reader);
  ReleaseFullImage();
  fullFailed_ = false;
}

double TRonchiImageView::HeldResolution(qint64 pictureKey) const {
  return full_.Key != 0 && pictureKey == full_.Key ? full_.PicturePixels : 0;
}

// A failure with a message is remembered until ShowPreview draws anew or another reader is set, so
// zooming does not repeat a hopeless read.
QImage TRonchiImageView::FullResolutionCrop(qint64 pictureKey, const QRectF& crop, QSize size) {
  if (HeldResolution(pictureKey) <= 0 || !fullReader_ || fullFailed_) return {};
  if (fullImage_.Empty()) {
    std::string message;
    // Read into a local image, so a failed read leaves fullImage_ empty and no partial image is
    // taken for a complete one.
    TDoubleImage image;
    if (!fullReader_(image, message)) {
      // A refusal without a message (the window is busy) is asked again at the next zoom.
      fullFailed_ = !message.empty();
      fullMessage_ = QString::fromStdString(message);
      return {};
    }
    fullImage_ = std::move(image);
    fullMessage_.clear();
  }
  return PaintImageCrop(fullImage_, full_.Transform, crop, size, full_.Low, full_.High,
                        full_.HasOverlay ? &full_.Overlay : nullptr);
}

void TRonchiImageView::ReleaseFullImage() { fullImage_ = TDoubleImage(); }

// Leaves detail_ and full_ as they are; their keys belong to another picture, so DetailOf and
// HeldResolution offer nothing for this one.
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
  // Drawn without scaling to the widget, so after a resize the old size shows until a new picture
  // is set.
  p.drawImage(r.topLeft(), picture_);
}

// The view does not keep the entry and cannot redraw it; the receiver has to call ShowPreview or
// ShowCommonFrame again, where the new size changes the key.
void TRonchiImageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit Resized();
}

void TRonchiImageView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit Clicked();
  QWidget::mousePressEvent(event);
}
