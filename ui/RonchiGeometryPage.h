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
};
