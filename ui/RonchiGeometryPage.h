#pragma once
// The Geometry page: the reference, the selected image and the selected
// image in the pupil frame of the reference as three square pictures, the
// selection, direction-group and orientation lines, the thumbnails of all
// images, and the "Selected image - geometry" panel at the right.

#include <QWidget>

#include "imageset/RonchiImageSet.h"

class QLabel;
class TRonchiEntryPanel;
class TRonchiImageView;

class TRonchiGeometryPage : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiGeometryPage(QWidget* parent = nullptr);
  // Sizes the three pictures to the room the lines below them leave (after
  // a resize, and after those lines changed).
  void FitPictures();

  TRonchiImageView* ReferenceView = nullptr;
  TRonchiImageView* SelectedView = nullptr;  // the pupil editor's picture
  TRonchiImageView* CommonView = nullptr;
  QLabel* SelectionLine = nullptr;
  QLabel* GroupsLine = nullptr;
  QLabel* OrientationLine = nullptr;
  TRonchiImageView* Thumbnails[kMaxSetImages] = {};
  QLabel* ThumbnailLabels[kMaxSetImages] = {};
  TRonchiEntryPanel* Panel = nullptr;

 signals:
  void ThumbnailClicked(int index);

 public:
  // Side of the three pictures for the page's picture area (width, height)
  // and the height of the part below them: the largest square that fits
  // three in a row and above the bottom part, at least 64 px.
  static int PictureSide(int width, int height, int bottom);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* bottom_ = nullptr;
  QLabel* captions_[3] = {};
};
