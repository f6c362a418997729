#pragma once
// Pictures of a Ronchigram for the window: the image rendered into a view
// (fitted, centred, block means when reduced) with the measured circles and
// the line normal drawn over it, and the widget that shows such a picture.

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <functional>
#include <string>

#include "core/RoddierCore.h"
#include "imageset/RonchiImageSet.h"
#include "ui/RonchiViewTransform.h"

// What is drawn over an image, in image coordinates (px).
struct TImageOverlay {
  double CentreX = 0, CentreY = 0;
  double Radius = 0;          // pupil, red
  double Radius2 = 0;         // analysed radius, orange; 0 = none
  double Radius3 = 0;         // obstruction, red; 0 = none
  double LineNormalDeg = 0;   // line normal through the centre, yellow, length 2 x Radius
  bool operator==(const TImageOverlay&) const = default;
};

// The transform with which PaintImageView draws an image of that size into a
// picture of that size.
TViewTransform ImageViewTransform(const TDoubleImage& image, QSize size);

// The image rendered at Size (at least 1 x 1) as RenderTile does it: grey =
// (value - Low) / (High - Low) clamped, black outside the image and the mask.
// The overlay (when given) is drawn in single pixels; points outside are skipped.
QImage PaintImageView(const TDoubleImage& image, const TByteMask* mask, double low, double high, QSize size,
                      const TImageOverlay* overlay);

// The part Crop (in the pixels of a picture of which Transform maps the
// image's coordinates) of Image drawn into Size without smoothing (each
// output pixel the image pixel under its centre, so enlarged pixels stay
// square), grey as PaintImageView, black outside the image; the overlay in
// the image's coordinates drawn over it.
QImage PaintImageCrop(const TDoubleImage& image, const TViewTransform& transform, const QRectF& crop, QSize size,
                      double low, double high, const TImageOverlay* overlay);

// Grey levels of an entry's preview: an analysed image from its background
// (or its dark level when the dark bands lie well above it) to its bright
// level; otherwise the 1st to the 99.5th percentile of the channel image.
struct TPreviewLevels {
  double Low = 0, High = 1;
  bool operator==(const TPreviewLevels&) const = default;
};
TPreviewLevels PreviewLevels(const TRonchiImageEntry& entry);

// The image that the preview of an entry shows: the analysed image of an
// analysed entry (its channel image when the frame holds none), else the channel image.
const TDoubleImage& PreviewImage(const TRonchiImageEntry& entry);
// The transform of that image into a preview picture of Size.
TViewTransform PreviewTransform(const TRonchiImageEntry& entry, QSize size);

// The preview of an entry at Size: the analysed image with its pupil, the
// analysed radius (0.95 of the pupil), the obstruction (fraction of the
// pupil) and the line normal; the channel image without overlay when not
// analysed; a null image when the entry has no channel image.
QImage DrawPreview(const TRonchiImageEntry& entry, QSize size, double obstruction);

// The selected image resampled into the pupil frame of the reference
// (rotated by its orientation), values 0..1 as black..white inside its mask;
// null when the entry is not analysed or cannot be resampled.
QImage DrawCommonFrame(const TRonchiImageEntry& entry, bool isReference, QSize size, double obstruction);

// What a preview shows: changes of any of these redraw it, else the last
// picture is kept (a 24-megapixel image takes tens of milliseconds to reduce).
struct TPreviewKey {
  std::string File;
  bool Loaded = false, Analysed = false, Calibrated = false, Common = false, Reference = false;
  int Width = 0, Height = 0, ChannelUsed = 0, HotPixels = 0;
  const void* Data = nullptr;  // the channel image's samples
  double CentreX = 0, CentreY = 0, Radius = 0, LineNormal = 0, Background = 0, Bright = 0, Dark = 0;
  double Rotation = 0, Obstruction = 0;
  QSize Size;
  std::string Message;
  bool operator==(const TPreviewKey&) const = default;
};
TPreviewKey PreviewKey(const TRonchiImageEntry& entry, QSize size, double obstruction, bool common, bool isReference);

// Side of the finer picture of a square preview of ViewSide px of an image of
// Width x Height: Factor x ViewSide, but no more than the image's longer side
// (its own pixels); 0 when that is not at least 1.25 times the view's side.
int PreviewDetailSide(int viewSide, int width, int height, double factor);

// A view that shows one picture in a centred square (or the whole client
// area), grey where there is none. Clicks and size changes are signalled.
class TRonchiImageView : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiImageView(QWidget* parent = nullptr, bool square = true);

  // The area the picture is drawn into, in widget coordinates.
  QRect PictureRect() const;
  // Widget coordinates of an image of that size as PaintImageView draws it into PictureRect.
  TViewTransform Transform(int imageWidth, int imageHeight) const;
  // Shows a picture rendered at PictureRect().size() (or any size: it is drawn at the rect's top left).
  void SetPicture(const QImage& picture);
  void Clear();
  const QImage& Picture() const { return picture_; }
  // Shows the entry's preview (DrawPreview) or its picture in the pupil
  // frame of the reference (DrawCommonFrame) at PictureRect's size; drawn
  // again only when what it shows changed.
  void ShowPreview(const TRonchiImageEntry& entry, double obstruction);
  void ShowCommonFrame(const TRonchiImageEntry& entry, bool isReference, double obstruction);
  QSize sizeHint() const override;
  // With a factor above 1, ShowPreview also draws the entry's image at up to
  // Factor times the view's size (never beyond the image's own pixels), for
  // a zoomed view to draw from; 0 (the default) draws none.
  void SetDetailFactor(double factor) { detailFactor_ = factor; }
  // The finer picture of the same content as Picture, when Picture is the
  // one ShowPreview drew with it; else a null image.
  QImage DetailOf(const QImage& picture) const;
  // How the view gets the picture of its entry at full resolution when a
  // zoom goes past the finest preview level (the window reads the file
  // again); False with the message when it cannot.
  void SetFullImageReader(std::function<bool(TDoubleImage&, std::string&)> reader);
  // Pixels per pixel of the picture with that cacheKey that the view's
  // previews hold, when it is the one ShowPreview drew and the entry's image
  // has more; else 0 (no full-resolution crop to draw).
  double HeldResolution(qint64 pictureKey) const;
  // The part Crop of that picture (its pixels) drawn from the full-resolution
  // picture into Size, with the overlay; read through the reader at the first
  // call and kept until the entry shown changes or ReleaseFullImage. A null
  // image when HeldResolution is 0, without a reader, or when the reading
  // failed (FullImageMessage says why; a failure with a message is not tried
  // again for the same entry, one without is).
  QImage FullResolutionCrop(qint64 pictureKey, const QRectF& crop, QSize size);
  QString FullImageMessage() const { return fullMessage_; }
  bool HoldsFullImage() const { return !fullImage_.Empty(); }
  void ReleaseFullImage();

 signals:
  void Clicked();
  void Resized();
  // Every SetPicture (the zoomer of the view takes the new picture from here).
  void PictureChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
  bool square_ = true;
  TPreviewKey key_;
  bool keyed_ = false;
  double detailFactor_ = 0;
  QImage detail_;
  qint64 detailFor_ = 0;  // cacheKey of the picture the detail belongs to
  // What drawing the entry at full resolution needs.
  struct TFullPicture {
    qint64 Key = 0;              // cacheKey of the picture it belongs to; 0 = none
    TViewTransform Transform;    // full-resolution image -> picture pixels
    double Low = 0, High = 1;    // grey levels
    bool HasOverlay = false;
    TImageOverlay Overlay;
    double PicturePixels = 0;    // pixels of the finest preview level per picture pixel
  };
  TFullPicture full_;
  std::function<bool(TDoubleImage&, std::string&)> fullReader_;
  TDoubleImage fullImage_;
  bool fullFailed_ = false;
  QString fullMessage_;
};
