/*
 * Builds the Geometry page from Qt layouts, except for the side of its three large pictures, which
 * FitPictures computes and sets as a fixed size. That side depends on the height of the widget
 * below the pictures, whose wrapped lines grow as the page narrows. The page draws no image
 * itself: its views, lines and panel are public for the owner to fill, and a click on a thumbnail
 * leaves as a signal with its index.
 */
#include "ui/RonchiGeometryPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiImageView.h"

namespace {

// Side of a thumbnail, px.
constexpr int kThumbnailSide = 92;
// The selected image's view keeps a picture of up to this many times its side
// for zooming (drawing it costs about 50 ms more per change of a 24-megapixel image).
constexpr double kPreviewDetailFactor = 3;

// Word wrap makes the label's height depend on its width, which is why FitPictures asks for
// heights at a given width.
QLabel* NewLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

}  // namespace

TRonchiGeometryPage::TRonchiGeometryPage(QWidget* parent) : QWidget(parent) {
  setObjectName("GeometryPage");
  auto* page = new QHBoxLayout(this);
  page->setObjectName("GeometryPageLayout");
  auto* left = new QVBoxLayout;

  auto* pictures = new QGridLayout;
  pictures->setHorizontalSpacing(34);
  const char* captions[3] = {"Reference: pupil and obstruction (red), analysed radius (orange), line normal (yellow)",
                             "Selected image: pupil, analysed radius, line normal",
                             "Selected image in the pupil frame of the reference"};
  const char* names[3] = {"GeometryReferenceView", "GeometrySelectedView", "GeometryCommonView"};
  TRonchiImageView** views[3] = {&ReferenceView, &SelectedView, &CommonView};
  for (int k = 0; k < 3; ++k) {
    auto* caption = NewLabel(captions[k], QString(names[k]) + "Label", this);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    captions_[k] = caption;
    pictures->addWidget(caption, 0, k);
    *views[k] = new TRonchiImageView(this);
    (*views[k])->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    (*views[k])->setObjectName(names[k]);
    pictures->addWidget(*views[k], 1, k);
    pictures->setColumnStretch(k, 1);
  }
  left->addLayout(pictures);

  // One widget holds everything below the pictures, so its height can be asked for as a whole.
  bottom_ = new QWidget(this);
  bottom_->setObjectName("GeometryBottom");
  auto* lower = new QVBoxLayout(bottom_);
  lower->setContentsMargins(0, 0, 0, 0);
  SelectionLine = NewLabel("", "GeometrySelectionLine", bottom_);
  GroupsLine = NewLabel("", "GeometryGroupsLine", bottom_);
  OrientationLine = NewLabel("", "GeometryOrientationLine", bottom_);
  for (QLabel* line : {SelectionLine, GroupsLine, OrientationLine}) lower->addWidget(line);
  lower->addWidget(NewLabel("All images of the set (click to select; * = reference, - = not used in the fit):",
                            "ThumbnailsLabel", bottom_));
  auto* thumbs = new QGridLayout;
  // Every possible thumbnail is created once, used or not. The index sent on a click counts from
  // 0, the object names from 1.
  for (int k = 0; k < kMaxSetImages; ++k) {
    auto* view = new TRonchiImageView(bottom_, false);
    view->setObjectName(QString("Thumbnail%1").arg(k + 1));
    view->setFixedSize(kThumbnailSide, kThumbnailSide);
    view->setCursor(Qt::PointingHandCursor);
    connect(view, &TRonchiImageView::Clicked, this, [this, k] { emit ThumbnailClicked(k); });
    auto* label = new QLabel(bottom_);
    label->setObjectName(QString("ThumbnailLabel%1").arg(k + 1));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setMinimumWidth(kThumbnailSide);
    thumbs->addWidget(view, 0, k, Qt::AlignHCenter);
    thumbs->addWidget(label, 1, k);
    Thumbnails[k] = view;
    ThumbnailLabels[k] = label;
  }
  // The empty column after the last thumbnail takes the spare width and keeps the row packed to
  // the left.
  thumbs->setColumnStretch(kMaxSetImages, 1);
  lower->addLayout(thumbs);
  left->addWidget(bottom_);
  left->addStretch(1);
  page->addLayout(left, 1);

  Panel = new TRonchiEntryPanel(true, this);
  Panel->setMinimumWidth(300);
  page->addWidget(Panel);
  // A zoomed view shows the photo's own pixels rather than enlarged preview pixels.
  SelectedView->SetDetailFactor(kPreviewDetailFactor);
}

// For 1048 x 700 with 250 below, the width allows (1048 - 48 - 68) / 3 = 310 and the height 700 -
// 250 - 66 - 4 = 380, so the side is 310.
int TRonchiGeometryPage::PictureSide(int width, int height, int bottom) {
  constexpr int kGap = 34;
  return std::max(64, std::min((width - 48 - 2 * kGap) / 3, height - bottom - 66 - 4));
}

void TRonchiGeometryPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitPictures();
}

// Has to run again after a line's text changes, since no resize need follow. The bottom layout's
// remembered heights are dropped first, or the old text would still count.
void TRonchiGeometryPage::FitPictures() {
  // The lines' heights as they read now.
  if (bottom_->layout()) bottom_->layout()->invalidate();
  // Squares as large as the width of the left part and the height above the bottom part allow.
  const int leftWidth = width() - Panel->width() - 24;
  // Qt answers a negative height when a widget's height does not depend on its width; the size
  // hint serves then.
  const int bottom = bottom_->heightForWidth(leftWidth) > 0 ? bottom_->heightForWidth(leftWidth)
                                                             : bottom_->sizeHint().height();
  int captionHeight = 0;
  for (QLabel* caption : captions_) captionHeight = std::max(captionHeight, caption->sizeHint().height());
  // The design's 66 px above the pictures are the captions' place here.
  const int side = PictureSide(leftWidth + 48, height() - captionHeight + 66 - 24, bottom);
  for (TRonchiImageView* view : {ReferenceView, SelectedView, CommonView}) view->setFixedSize(side, side);
}
