/*
 * Keeps one picture drawn for the view and, while zoomed, a sharper one drawn at the magnified
 * size. New pictures enter through TakePicture, which decides whether the zoom survives. Wheel and
 * drag events change the shared zoom state, and paintEvent cuts the visible part from whichever
 * picture Detail returns. A wheel turn first stretches what is already there; a timer then has the
 * renderer draw the sharper picture. Saving uses the same cut as painting, at the size of the kept
 * picture.
 */
#include "ui/RonchiResultPicture.h"

#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// A magnified picture function is drawn again at most at this many pixels
// (48 MB of RGB32), and only once the wheel has rested this long.
constexpr double kMaxDetailPixels = 12e6;
constexpr int kDetailDelayMs = 60;

// Puts the label in the top right corner of the target. With a target 400 px wide from x = 0 and a
// text 20 px wide, the box covers x = 373 to 396, which leaves a small gap at the edge. Painting
// and saving share it, so the saved picture carries the same label.
void DrawZoomLabel(QPainter& painter, const QRect& target, double zoom) {
  QFont font("Liberation Sans");
  font.setPointSizeF(7);
  painter.setFont(font);
  const QString label = ZoomLabel(zoom);
  const QFontMetrics metrics(font);
  const int w = metrics.horizontalAdvance(label);
  const QRect box(target.right() - w - 6, target.top() + 2, w + 4, metrics.height());
  painter.fillRect(box, QColor(255, 255, 255, 160));
  painter.setPen(QColor(96, 96, 96));
  painter.drawText(box, Qt::AlignCenter, label);
}

}  // namespace

TRonchiResultPicture::TRonchiResultPicture(const QString& name, QWidget* parent, double maxZoom) : QWidget(parent) {
  setObjectName(name);
  setMinimumSize(40, 40);
  setMouseTracking(true);
  // A limit below 1 is raised to 1, so 0.5 gives a view that cannot be magnified.
  zoom_.MaxZoom = std::max(maxZoom, 1.0);
  detailTimer_.setSingleShot(true);
  detailTimer_.setInterval(kDetailDelayMs);
  connect(&detailTimer_, &QTimer::timeout, this, &TRonchiResultPicture::RenderDetail);
  menu_ = new QMenu(this);
  menu_->setObjectName(name + "Menu");
  whole_ = menu_->addAction("Whole picture");
  whole_->setObjectName("miImageFit");
  saveShown_ = menu_->addAction("Save picture as shown...");
  saveShown_->setObjectName("miImageSave");
  saveWhole_ = menu_->addAction("Save the whole picture...");
  saveWhole_->setObjectName("miImageSaveFull");
  // The entries are enabled afresh at each opening, since picture and zoom change in between.
  // Saving the whole picture is offered only while zoomed; otherwise both save entries would give
  // the same file.
  connect(menu_, &QMenu::aboutToShow, this, [this] {
    const bool has = !image_.isNull();
    whole_->setEnabled(IsZoomed());
    saveShown_->setEnabled(has);
    saveWhole_->setEnabled(has && IsZoomed());
  });
  connect(whole_, &QAction::triggered, this, &TRonchiResultPicture::ResetZoom);
  connect(saveShown_, &QAction::triggered, this, [this] { SavePicture(false); });
  connect(saveWhole_, &QAction::triggered, this, [this] { SavePicture(true); });
}

// Common way in for every new picture. The zoom is kept only if the old and new pictures have the
// same size, because its centre is a position in picture pixels: going from 400 x 300 to 500 x 300
// returns to the whole picture even with keepZoom set.
void TRonchiResultPicture::TakePicture(const QImage& image, bool keepZoom) {
  const bool sameSize = !image_.isNull() && image.size() == image_.size();
  image_ = image;
  if (image_.isNull() || !keepZoom || !sameSize) {
    ResetZoomState(zoom_, image_.width(), image_.height());
    dragging_ = false;
  }
  // The old detail shows the former picture and must go. Recording zoom 1 lets a view kept at zoom
  // 3 pass the comparison in RenderDetail, so its detail is drawn at once and not after the timer.
  detail_ = QImage();
  detailZoom_ = 1;
  if (IsZoomed()) RenderDetail();
  UpdateCursor();
  update();
}

void TRonchiResultPicture::SetImage(const QImage& image) {
  // Dropped before TakePicture, which may call RenderDetail; the former function would otherwise
  // draw its own picture over this one.
  renderer_ = nullptr;
  TakePicture(image, true);
}

void TRonchiResultPicture::SetRenderer(TPictureRenderer renderer) {
  renderer_ = std::move(renderer);
  // An empty function is allowed and empties the view.
  TakePicture(renderer_ ? renderer_(size()) : QImage(), true);
}

void TRonchiResultPicture::Clear() {
  renderer_ = nullptr;
  TakePicture(QImage(), false);
}

// Falls back to the plain picture while no detail has been drawn, so callers always get something
// to cut from.
const QImage& TRonchiResultPicture::Detail() const { return IsZoomed() && !detail_.isNull() ? detail_ : image_; }

void TRonchiResultPicture::ResetZoom() {
  ResetZoomState(zoom_, image_.width(), image_.height());
  // Ends a pan in progress, whose stored press point and centre belong to the zoom being left.
  dragging_ = false;
  detail_ = QImage();
  ZoomMoved();
}

bool TRonchiResultPicture::ZoomAt(QPointF widgetPoint, double steps) {
  if (image_.isNull()) return false;
  if (!ZoomAround(zoom_, WidgetToPicture(widgetPoint), steps)) return false;
  // Starting a running timer restarts it, so quick notches share one costly redraw: notches at 0,
  // 40 and 80 ms lead to a single drawing at about 140 ms.
  if (renderer_) detailTimer_.start();
  ZoomMoved();
  return true;
}

void TRonchiResultPicture::ZoomMoved() {
  UpdateCursor();
  update();
  emit ZoomChanged();
}

void TRonchiResultPicture::RenderDetail() {
  // When called directly by TakePicture, a redraw still waiting on the timer is no longer needed.
  detailTimer_.stop();
  if (!renderer_ || !IsZoomed() || std::abs(detailZoom_ - zoom_.Zoom) < 1e-9) return;
  // The detail is the whole picture magnified, not just the visible part, and is sized in device
  // pixels to be sharp on scaled screens. A view of 800 x 600 at zoom 8 would need 6400 x 4800,
  // about 31 million pixels, hence the limit.
  const QImage detail = renderer_(DetailRenderSize(size() * devicePixelRatioF(), zoom_.Zoom, kMaxDetailPixels));
  detail_ = detail;
  detailZoom_ = zoom_.Zoom;
  update();
}

QRect TRonchiResultPicture::TargetRect() const {
  if (image_.isNull()) return {};
  // A picture of another size is scaled up or down with its aspect kept: 400 x 200 in a view of
  // 300 x 300 becomes 300 x 150 with its top at y = 75.
  const QSize shown = image_.size() == size() ? size() : image_.size().scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

// The zoom plays no part here: the result is the place in the frame of the whole picture, not the
// picture point visible under the mouse. ZoomAround and PanState get the zoom state separately.
QPointF TRonchiResultPicture::WidgetToPicture(QPointF widget) const {
  return ControlToPicture(widget, QRectF(TargetRect()), QSizeF(image_.size()));
}

QImage TRonchiResultPicture::ShownPicture() const {
  if (image_.isNull()) return {};
  if (!IsZoomed()) return image_;
  QImage shown(image_.size(), QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so it is filled before anything is drawn on it.
  shown.fill(Qt::white);
  QPainter painter(&shown);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QImage& detail = Detail();
  // The result keeps the size of the kept picture, so a larger detail is scaled down into it.
  painter.drawImage(QRectF(shown.rect()), detail, DetailSourceRect(zoom_, detail.size()));
  DrawZoomLabel(painter, shown.rect(), zoom_.Zoom);
  return shown;
}

QString TRonchiResultPicture::SavePicture(bool whole) {
  // Taken before the file dialog opens, so a redraw or zoom change while the dialog is up does not
  // alter what is saved.
  const QImage picture = whole ? image_ : ShownPicture();
  if (picture.isNull()) return {};
  const QVariant pictureName = property(kPictureNameProperty);
  const QString proposed =
      ProposedPictureName(pictureName.isValid() ? pictureName.toString() : objectName(), QString()) + ".png";
  QString chosen;
  int filterIndex = 1;
  bool confirmed = false;
  if (OnChooseFile) {
    confirmed = OnChooseFile(proposed, chosen, filterIndex);
  } else {
    QString filter;
    chosen = QFileDialog::getSaveFileName(window(), "Save picture", proposed,
                                          "PNG (*.png);;BMP (*.bmp);;JPEG (*.jpg)", &filter);
    // The numbers follow the order of the filters in the dialog: 1 PNG, 2 BMP, 3 JPEG.
    // OnChooseFile has to use the same numbering, and an unrecognised filter counts as PNG.
    filterIndex = filter.startsWith("BMP") ? 2 : filter.startsWith("JPEG") ? 3 : 1;
    confirmed = !chosen.isEmpty();
  }
  if (!confirmed || chosen.isEmpty()) return {};
  const QString file = PictureFileWithExtension(chosen, filterIndex);
  std::string message;
  if (!SavePictureFile(picture, file, message)) {
    QMessageBox::warning(window(), "Save picture", QString::fromStdString(message));
    return {};
  }
  if (OnStatus) OnStatus("Picture saved: " + file);
  return file;
}

void TRonchiResultPicture::UpdateCursor() {
  if (IsZoomed()) setCursor(dragging_ ? Qt::SizeAllCursor : Qt::PointingHandCursor);
  else unsetCursor();
}

void TRonchiResultPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  if (image_.isNull()) return;
  const QRect target = TargetRect();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!IsZoomed()) {
    painter.drawImage(target, image_);
    return;
  }
  const QImage& detail = Detail();
  // The source rectangle is worked out for the size of the picture being cut, so the same zoom
  // state fits both the detail and the plain picture.
  painter.drawImage(QRectF(target), detail, DetailSourceRect(zoom_, detail.size()));
  DrawZoomLabel(painter, target, zoom_.Zoom);
}

// Only reports the new size. Until the owner supplies a new picture, TargetRect scales the old one
// to fit.
void TRonchiResultPicture::resizeEvent(QResizeEvent*) { emit Resized(); }

void TRonchiResultPicture::wheelEvent(QWheelEvent* event) {
  // The event is taken even at the zoom's limits, so that the page does not scroll instead.
  ZoomAt(event->position(), event->angleDelta().y() / 120.0);
  event->accept();
}

void TRonchiResultPicture::mousePressEvent(QMouseEvent* event) {
  if ((event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) && IsZoomed()) {
    // Both anchors of the pan are stored at the press and stay fixed until the release.
    pressPoint_ = WidgetToPicture(event->position());
    pressCentre_ = QPointF(zoom_.CenterX, zoom_.CenterY);
    dragging_ = true;
    UpdateCursor();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TRonchiResultPicture::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return QWidget::mouseMoveEvent(event);
  // Each move is computed from the anchors of the press, not from the previous move, so rounding
  // does not add up. No new detail is needed, because the detail covers the whole picture.
  PanState(zoom_, pressPoint_, pressCentre_, WidgetToPicture(event->position()));
  ZoomMoved();
}

void TRonchiResultPicture::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_) return QWidget::mouseReleaseEvent(event);
  dragging_ = false;
  UpdateCursor();
}

void TRonchiResultPicture::mouseDoubleClickEvent(QMouseEvent* event) {
  if (IsZoomed()) ResetZoom();
  event->accept();
}

void TRonchiResultPicture::contextMenuEvent(QContextMenuEvent* event) {
  menu_->exec(event->globalPos());
  event->accept();
}
