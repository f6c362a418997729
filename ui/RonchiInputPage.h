#pragma once
// The Input page: the image grid with its buttons and the "Selected image"
// panel on the left; the instrument, calculation and calibration groups, the
// set-file line, the two previews and the set buttons on the right.

#include <QWidget>

#include "imageset/RonchiSettings.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TRonchiEntryPanel;
class TRonchiImageView;

class TRonchiInputPage : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiInputPage(QWidget* parent = nullptr);

  // The settings fields as typed, and showing a record of them.
  TRonchiSettingsFields Fields() const;
  void SetFields(const TRonchiSettingsFields& fields);
  // Width of the right column for a page width: 572 plus half of what lies beyond 1192.
  static int RightColumnWidth(int pageWidth);
  // The "File" column takes what the other columns leave (at least 170).
  void FitFileColumn();

  QTableWidget* Grid = nullptr;
  QPushButton *UpButton = nullptr, *DownButton = nullptr, *SetReferenceButton = nullptr,
              *AutoOrientationButton = nullptr, *RemoveButton = nullptr;
  TRonchiEntryPanel* Panel = nullptr;
  QLabel* InfoLabel = nullptr;
  QLabel* WarningLabel = nullptr;

  QGroupBox* InstrumentGroup = nullptr;
  QLineEdit *ApertureEdit = nullptr, *FocalLengthEdit = nullptr, *ObstructionEdit = nullptr,
            *WavelengthEdit = nullptr, *LinesPerMmEdit = nullptr;
  QCheckBox* DoublePassCheck = nullptr;
  QGroupBox* CalculationGroup = nullptr;
  QLineEdit *PositionTolEdit = nullptr, *SamePositionTolEdit = nullptr, *AngleTolEdit = nullptr;
  QCheckBox *TrefoilCheck = nullptr, *ValidateCheck = nullptr, *ExcludeComaCheck = nullptr,
            *ExcludeAstigmatismCheck = nullptr, *ExcludeSphericalCheck = nullptr;
  QGroupBox* CalibrationGroup = nullptr;
  QCheckBox* CalibrateCheck = nullptr;
  QPushButton* CalibrationButton = nullptr;
  QLabel* CalibrationLabel = nullptr;
  QLabel* SetFileLabel = nullptr;
  TRonchiImageView* OwnPreview = nullptr;
  TRonchiImageView* CommonPreview = nullptr;
  QPushButton *OpenSetButton = nullptr, *SaveSetButton = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* right_ = nullptr;
};
