/*
 * Paints a stored picture centred and scaled to the view, keeping its aspect ratio, and tells the
 * owner when the size changes.
 */
#include "ui/RonchiResultPicture.h"

#include <QPainter>

TRonchiResultPicture::TRonchiResultPicture(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  setMinimumSize(40, 40);
}

void TRonchiResultPicture::SetImage(const QImage& image) {
  image_ = image;
  update();
}

void TRonchiResultPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  if (image_.isNull()) return;
  // A 200 x 100 image in a 300 x 300 view becomes 300 x 150, placed 75 px from the top.
  const QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image_);
}

void TRonchiResultPicture::resizeEvent(QResizeEvent*) { emit Resized(); }
