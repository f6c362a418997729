#pragma once
// The "Selected image" group: the details of one entry of the set, used on
// the Input page and (as "Selected image - geometry") on the Geometry page.
// The panel only shows an entry and reports edits; the window applies them
// through the set's editing functions.

#include <QGroupBox>

#include "imageset/RonchiImageSet.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TRonchiEntryPanel : public QGroupBox {
  Q_OBJECT

 public:
  // Geometry: the Geometry page's form of the panel (own labels, pupil
  // fields one per line with steps of 0.5 px, the pupil-editing check box).
  explicit TRonchiEntryPanel(bool geometry, QWidget* parent = nullptr);

  // Shows image Selected of the set, or the "no image" text without a selection.
  void Fill(const TRonchiImageSet& set, int selected);
  // The side list for entry E: its side, marked "(fit)" while the fit's choice is not confirmed.
  void ShowSide(const TRonchiImageEntry& e);
  // Enables the group and its fields by the window's rules: the pupil fields
  // and "Auto pupil" need a loaded image, the grating turn a non-reference
  // image, the orientation list a turn other than 0, the camera list a mode
  // other than "only the grating turned". TurnDeg: the entry's grating turn.
  void UpdateEnabling(bool groupEnabled, bool pupilEnabled, bool turnEnabled, double turnDeg);

  // The hints of the side and distance fields for the test geometry: at the
  // centre of curvature the distance is that from the centre of curvature.
  void ShowTestGeometry(bool atCentre);

  bool Geometry() const { return geometry_; }

  QLabel* FileLabel = nullptr;
  QComboBox* Channel = nullptr;
  QCheckBox* Use = nullptr;
  QComboBox* Side = nullptr;
  QLineEdit* Distance = nullptr;
  QComboBox* Turn = nullptr;
  QComboBox* Orientation = nullptr;
  QComboBox* Camera = nullptr;
  QDoubleSpinBox* PupilX = nullptr;
  QDoubleSpinBox* PupilY = nullptr;
  QDoubleSpinBox* PupilR = nullptr;
  QPushButton* AutoPupil = nullptr;
  QCheckBox* EditPupil = nullptr;  // Geometry panel only

 signals:
  // Use, side, z, grating turn, orientation or camera changed by the user.
  void DetailEdited();
  // The user chose a side in the list (emitted before DetailEdited, also for the side shown).
  void SideConfirmed();
  void ChannelEdited();
  void PupilEdited();
  void AutoPupilClicked();

 private:
  bool geometry_ = false;
  QLabel* distanceLabel_ = nullptr;
};

// The side list's entry for Side: "before (intra)", "behind (extra)",
// "unknown (auto)"; a known side chosen by the fit reads "before (fit)" / "behind (fit)".
QString SideListText(int side, bool byFit);

extern const char kGratingTurnHint[];
// Hints of the side and the distance of an image at the centre of curvature.
extern const char kCentreSideHint[];
extern const char kCentreDistanceHint[];
