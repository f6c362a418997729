#include "ui/RonchiGeometryPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiImageView.h"

namespace {

// Side of a thumbnail, px.
constexpr int kThumbnailSide = 92;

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
    pictures->addWidget(caption, 0, k);
    *views[k] = new TRonchiImageView(this);
    (*views[k])->setObjectName(names[k]);
    pictures->addWidget(*views[k], 1, k);
    pictures->setColumnStretch(k, 1);
  }
  pictures->setRowStretch(1, 1);
  left->addLayout(pictures, 1);

  SelectionLine = NewLabel("", "GeometrySelectionLine", this);
  GroupsLine = NewLabel("", "GeometryGroupsLine", this);
  OrientationLine = NewLabel("", "GeometryOrientationLine", this);
  for (QLabel* line : {SelectionLine, GroupsLine, OrientationLine}) left->addWidget(line);
  left->addWidget(NewLabel("All images of the set (click to select; * = reference, - = not used in the fit):",
                           "ThumbnailsLabel", this));
  auto* thumbs = new QGridLayout;
  for (int k = 0; k < kMaxSetImages; ++k) {
    auto* view = new TRonchiImageView(this, false);
    view->setObjectName(QString("Thumbnail%1").arg(k + 1));
    view->setFixedSize(kThumbnailSide, kThumbnailSide);
    view->setCursor(Qt::PointingHandCursor);
    connect(view, &TRonchiImageView::Clicked, this, [this, k] { emit ThumbnailClicked(k); });
    auto* label = new QLabel(this);
    label->setObjectName(QString("ThumbnailLabel%1").arg(k + 1));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setMinimumWidth(kThumbnailSide);
    thumbs->addWidget(view, 0, k, Qt::AlignHCenter);
    thumbs->addWidget(label, 1, k);
    Thumbnails[k] = view;
    ThumbnailLabels[k] = label;
  }
  thumbs->setColumnStretch(kMaxSetImages, 1);
  left->addLayout(thumbs);
  page->addLayout(left, 1);

  Panel = new TRonchiEntryPanel(true, this);
  Panel->setMinimumWidth(300);
  page->addWidget(Panel);
}
