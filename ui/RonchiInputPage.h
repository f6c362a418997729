#pragma once
// The Input page: the image grid with its buttons and the "Selected image"
// panel on the left; the instrument, calculation and calibration groups, the
// set-file line, the two previews and the set buttons on the right.

#include <QWidget>

#include <string>
#include <vector>

#include "imageset/RonchiSettings.h"

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QVBoxLayout;
class TRonchiEntryPanel;
class TRonchiImageView;

class TRonchiInputPage : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiInputPage(QWidget* parent = nullptr);

  // The settings fields as typed, and showing a record of them.
  TRonchiSettingsFields Fields() const;
  void SetFields(const TRonchiSettingsFields& fields);
  // The test geometry chosen: at the centre of curvature (else at focus).
  bool AtCentre() const;
  // Width of the right column for a page width: 572 plus half of what lies beyond 1192.
  static int RightColumnWidth(int pageWidth);
  // The "File" column takes what the other columns leave (at least 170).
  void FitFileColumn();

  QTableWidget* Grid = nullptr;
  // The reading notes of the set file, one line each ("set.ronchiset:12:
  // error: ..."), under the grid while there are any.
  QLabel* NotesLabel = nullptr;
  QListWidget* NotesList = nullptr;
  void ShowNotes(const std::vector<std::string>& lines, bool errors);
  QPushButton *UpButton = nullptr, *DownButton = nullptr, *SetReferenceButton = nullptr,
              *AutoOrientationButton = nullptr, *RemoveButton = nullptr;
  TRonchiEntryPanel* Panel = nullptr;
  QLabel* InfoLabel = nullptr;
  QLabel* WarningLabel = nullptr;

  QGroupBox* InstrumentGroup = nullptr;
  QLineEdit *ApertureEdit = nullptr, *FocalLengthEdit = nullptr, *ObstructionEdit = nullptr,
            *WavelengthEdit = nullptr, *LinesPerMmEdit = nullptr;
  QCheckBox* DoublePassCheck = nullptr;
  // The test geometry. At the centre the focal-length field is read-only and
  // shows half the radius of curvature; at focus the centre fields are off.
  QRadioButton *AtFocusRadio = nullptr, *AtCentreRadio = nullptr;
  QLineEdit *RocMmEdit = nullptr, *ConicConstantEdit = nullptr;
  QCheckBox* SourceMovesCheck = nullptr;
  // The optic is a lens (no zonal readings); at focus only.
  QCheckBox* LensCheck = nullptr;
  QGroupBox* CalculationGroup = nullptr;
  QLineEdit *PositionTolEdit = nullptr, *SamePositionTolEdit = nullptr, *AngleTolEdit = nullptr;
  QCheckBox *TrefoilCheck = nullptr, *ValidateCheck = nullptr, *ExcludeComaCheck = nullptr,
            *ExcludeAstigmatismCheck = nullptr, *ExcludeSphericalCheck = nullptr;
  // The zone mask of the zonal readings, mm; empty = the Couder zones.
  QLineEdit* ZoneEdgesEdit = nullptr;
  QGroupBox* CalibrationGroup = nullptr;
  QCheckBox* CalibrateCheck = nullptr;
  QPushButton* CalibrationButton = nullptr;
  QLabel* CalibrationLabel = nullptr;
  QLabel* SetFileLabel = nullptr;
  TRonchiImageView* OwnPreview = nullptr;
  TRonchiImageView* CommonPreview = nullptr;
  QPushButton *OpenSetButton = nullptr, *SaveSetButton = nullptr;

 signals:
  // The test geometry changed (also when fields are shown by SetFields).
  void TestGeometryChanged(bool atCentre);
  // A settings field of the Instrument or Calculation group changed (typed,
  // chosen or filled by SetFields).
  void SettingsEdited();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The parts of the page, built in this order by the constructor (the order
  // of the focus chain); each creates its widgets and returns its layout.
  QVBoxLayout* BuildLeftColumn();
  QWidget* BuildRightColumn();
  QGroupBox* BuildInstrumentGroup();
  QGroupBox* BuildCalculationGroup();
  QGroupBox* BuildCalibrationGroup();
  QHBoxLayout* BuildSetFileRow();
  QGridLayout* BuildPreviews();

  // Enabling of the instrument fields for the geometry, and the focal length
  // as R / 2 at the centre.
  void ShowTestGeometry();
  void ShowFocalLengthOfRoc();

  QWidget* right_ = nullptr;
  QLabel *rocLabel_ = nullptr, *conicLabel_ = nullptr;
};
