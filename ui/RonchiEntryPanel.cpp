/*
 * Builds the group of fields for one image of the set, in a wide layout for the Input page or a
 * narrow one for the Geometry page. Fill copies an entry into the fields, and user edits leave as
 * signals; the panel itself never writes to the set. The owner reads the fields when a signal
 * arrives, and must tell its own filling from an edit, since the pupil fields signal both.
 * UpdateEnabling depends on the orientation shown, so it belongs after Fill.
 */
#include "ui/RonchiEntryPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

#include "imageset/RonchiSettings.h"
#include "ui/RonchiSetModel.h"

const char kGratingTurnHint[] =
    "Turn of the grating lines relative to the reference image (0 = same orientation, 90 = turned)";

const char kCentreSideHint[] =
    "At the centre of curvature: before = inside (towards the mirror), behind = outside";
const char kCentreDistanceHint[] = "Grating distance from the centre of curvature, mm";

namespace {

QLabel* NewLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

QComboBox* NewList(const QStringList& items, const QString& name, QWidget* parent) {
  auto* list = new QComboBox(parent);
  list->setObjectName(name);
  list->addItems(items);
  list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return list;
}

// The range 0 to 1 is only a start; Fill widens it to the picture's size before it sets a value.
QDoubleSpinBox* NewPupilField(const QString& name, double step, QWidget* parent) {
  auto* field = new QDoubleSpinBox(parent);
  field->setObjectName(name);
  field->setDecimals(1);
  field->setRange(0, 1);
  field->setSingleStep(step);
  // Only finished entries measure again, not every key.
  field->setKeyboardTracking(false);
  // The C locale keeps the decimal point a point, whatever the system's language.
  field->setLocale(QLocale::c());
  return field;
}

}  // namespace

// Both layouts create the same fields and differ in their placement, labels and pupil step. The
// prefix keeps object names distinct between the two panels, so a lookup by name in the window
// finds the intended one.
TRonchiEntryPanel::TRonchiEntryPanel(bool geometry, QWidget* parent) : QGroupBox(parent), geometry_(geometry) {
  const QString prefix = geometry ? "Geometry" : "Input";
  setObjectName(prefix + "DetailGroup");
  setTitle(geometry ? "Selected image - geometry" : "Selected image");

  FileLabel = NewLabel("No image selected.", prefix + "FileLabel", this);
  FileLabel->setWordWrap(true);
  // Room for two lines is kept, so a file label that wraps once does not push the fields down.
  FileLabel->setMinimumHeight(2 * fontMetrics().lineSpacing());
  FileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Channel = NewList({"automatic", "luminance", "red", "green", "blue"}, prefix + "ChannelList", this);
  Use = new QCheckBox("use the image in the fit", this);
  Use->setObjectName(prefix + "UseCheck");
  Use->setChecked(true);
  Side = NewList({SideListText(0, false), SideListText(1, false), SideListText(2, false)}, prefix + "SideList", this);
  Distance = new QLineEdit("0", this);
  Distance->setObjectName(prefix + "DistanceEdit");
  Turn = NewList({"0", "90", "-90", "45", "-45"}, prefix + "TurnList", this);
  Turn->setEditable(true);
  // A typed angle such as 30 is used but not added to the list.
  Turn->setInsertPolicy(QComboBox::NoInsert);
  Turn->setToolTip(kGratingTurnHint);
  Orientation = NewList({"auto (from the lines)", "only the grating turned", "camera turned with the grating"},
                        prefix + "OrientationList", this);
  Camera = NewList({"camera +90 deg", "camera -90 deg"}, prefix + "CameraList", this);
  const double step = geometry ? 0.5 : 1.0;
  PupilX = NewPupilField(prefix + "PupilXField", step, this);
  PupilY = NewPupilField(prefix + "PupilYField", step, this);
  PupilR = NewPupilField(prefix + "PupilRField", step, this);
  AutoPupil = new QPushButton("Auto pupil", this);
  AutoPupil->setObjectName(prefix + "AutoPupilButton");
  AutoPupil->setToolTip("Detect the pupil automatically");

  auto* grid = new QGridLayout(this);
  grid->setObjectName(prefix + "DetailLayout");
  int row = 0;
  grid->addWidget(FileLabel, row++, 0, 1, 4);
  auto* turnLabel = NewLabel("Grating turn [deg]:", prefix + "TurnLabel", this);
  turnLabel->setToolTip(kGratingTurnHint);
  // Four columns; row advances with the last widget of each line, so a widget added to a line must
  // come before that one.
  if (!geometry) {
    grid->addWidget(NewLabel("Channel:", prefix + "ChannelLabel", this), row, 0);
    grid->addWidget(Channel, row, 1);
    grid->addWidget(Use, row++, 2, 1, 2);
    grid->addWidget(NewLabel("Side of focus:", prefix + "SideLabel", this), row, 0);
    grid->addWidget(Side, row++, 1, 1, 3);
    distanceLabel_ = NewLabel("Grating distance [mm] (0 = line count):", prefix + "DistanceLabel", this);
    grid->addWidget(distanceLabel_, row, 0, 1, 2);
    grid->addWidget(Distance, row++, 2, 1, 2);
    grid->addWidget(turnLabel, row, 0);
    grid->addWidget(Turn, row++, 1);
    grid->addWidget(Orientation, row, 0, 1, 2);
    grid->addWidget(Camera, row++, 2, 1, 2);
    grid->addWidget(NewLabel("Pupil x, y, r [px]:", prefix + "PupilLabel", this), row, 0);
    auto* pupil = new QHBoxLayout;
    pupil->addWidget(PupilX);
    pupil->addWidget(PupilY);
    pupil->addWidget(PupilR);
    grid->addLayout(pupil, row, 1, 1, 2);
    grid->addWidget(AutoPupil, row++, 3);
  } else {
    // Hands back the label, because ShowTestGeometry later sets a tool tip on the one for the
    // distance.
    const auto addRow = [&](const QString& text, const QString& name, QWidget* field) {
      QLabel* label = NewLabel(text, prefix + name, this);
      grid->addWidget(label, row, 0);
      grid->addWidget(field, row++, 1);
      return label;
    };
    addRow("Channel:", "ChannelLabel", Channel);
    grid->addWidget(Use, row++, 0, 1, 2);
    addRow("Side of focus:", "SideLabel", Side);
    distanceLabel_ = addRow("z [mm] (0 = lines):", "DistanceLabel", Distance);
    grid->addWidget(turnLabel, row, 0);
    grid->addWidget(Turn, row++, 1);
    grid->addWidget(Orientation, row++, 0, 1, 2);
    grid->addWidget(Camera, row++, 0, 1, 2);
    addRow("Pupil centre x [px]:", "PupilXLabel", PupilX);
    addRow("Pupil centre y [px]:", "PupilYLabel", PupilY);
    addRow("Pupil radius [px]:", "PupilRLabel", PupilR);
    grid->addWidget(AutoPupil, row++, 0, 1, 2);
    // Only the Geometry panel makes this check box, so code that reads EditPupil must hold that
    // panel.
    EditPupil = new QCheckBox("Edit the pupil with the mouse", this);
    EditPupil->setObjectName(prefix + "EditPupilCheck");
    EditPupil->setToolTip(
        "Edit the pupil on the selected image (left picture) with the mouse: drag inside = move, at the edge = "
        "radius, outside (or with Ctrl) = new circle; middle button = pan, wheel = zoom");
    grid->addWidget(EditPupil, row++, 0, 1, 2);
    auto* note = NewLabel("Same values as on the Input tab; pupil 0.5 px per step.", prefix + "NoteLabel", this);
    note->setWordWrap(true);
    note->setStyleSheet("color: grey");
    grid->addWidget(note, row++, 0, 1, 2);
    // After the last increment row is an empty line; it takes the spare height and keeps the
    // fields together at the top.
    grid->setRowStretch(row, 1);
  }

  // clicked, activated and editingFinished come from the user, not from setChecked,
  // setCurrentIndex or setText, so Fill does not raise DetailEdited.
  connect(Use, &QCheckBox::clicked, this, &TRonchiEntryPanel::DetailEdited);
  // A side chosen in the list, even the one shown, is the user's own: confirmed first, then applied.
  connect(Side, &QComboBox::activated, this, &TRonchiEntryPanel::SideConfirmed);
  // Qt calls slots in the order of their connection, so this must stay below the SideConfirmed
  // line.
  connect(Side, &QComboBox::activated, this, &TRonchiEntryPanel::DetailEdited);
  connect(Distance, &QLineEdit::editingFinished, this, &TRonchiEntryPanel::DetailEdited);
  connect(Turn, &QComboBox::activated, this, &TRonchiEntryPanel::DetailEdited);
  // A typed angle arrives here, one picked from the list through activated above.
  connect(Turn->lineEdit(), &QLineEdit::editingFinished, this, &TRonchiEntryPanel::DetailEdited);
  connect(Orientation, &QComboBox::activated, this, &TRonchiEntryPanel::DetailEdited);
  connect(Camera, &QComboBox::activated, this, &TRonchiEntryPanel::DetailEdited);
  connect(Channel, &QComboBox::activated, this, &TRonchiEntryPanel::ChannelEdited);
  // Unlike the signals above, valueChanged also fires when the program sets a value or a smaller
  // maximum cuts one, so the owner has to ignore PupilEdited while it fills the panel.
  for (QDoubleSpinBox* field : {PupilX, PupilY, PupilR})
    connect(field, &QDoubleSpinBox::valueChanged, this, &TRonchiEntryPanel::PupilEdited);
  connect(AutoPupil, &QPushButton::clicked, this, &TRonchiEntryPanel::AutoPupilClicked);
}

QString SideListText(int side, bool byFit) {
  static const char* const kTexts[] = {"before (intra)", "behind (extra)", "unknown (auto)"};
  // Values outside the list are drawn to its ends: -1 reads as "before (intra)", 7 as "unknown
  // (auto)".
  side = std::clamp(side, 0, 2);
  // A side the fit chose stays marked until the user chooses one.
  if (byFit && side != kSideUnknown) return QString::fromStdString(SideWord(side)) + " (fit)";
  return kTexts[side];
}

// Shows the entry at the selected index. With no valid selection only the label changes and the
// fields keep their last values, so they must not be read as an entry's data then.
void TRonchiEntryPanel::Fill(const TRonchiImageSet& set, int selected) {
  FileLabel->setText(DetailFileLabel(set, selected, geometry_));
  if (selected < 0 || selected >= set.Count()) {
    FileLabel->setToolTip({});
    return;
  }
  const TRonchiImageEntry& e = set.Item(selected);
  FileLabel->setToolTip(QString::fromStdString(e.File));
  Channel->setCurrentIndex(std::clamp(int(e.Channel), 0, 4));
  Use->setChecked(e.Enabled);
  ShowSide(e);
  Distance->setText(QString::fromStdString(FormatShortest(e.DistanceMm)));
  Turn->setEditText(QString::fromStdString(FormatShortest(e.GratingTurnDeg)));
  Orientation->setCurrentIndex(std::clamp(int(e.Orientation), 0, 2));
  // The list holds just the two directions: a negative turn selects "-90", zero or a positive one
  // "+90".
  Camera->setCurrentIndex(e.CameraTurnDeg < 0 ? 1 : 0);
  const int w = EntryImageWidth(e), h = EntryImageHeight(e);
  // Maxima come before values because a spin box cuts a value to its range: a centre of 2010.5
  // would become 1 under the initial limit. An image of width 0 still gets a maximum of 1. The
  // radius may reach the longer side.
  PupilX->setMaximum(std::max(1, w));
  PupilY->setMaximum(std::max(1, h));
  PupilR->setMaximum(std::max({1, w, h}));
  PupilX->setValue(e.PupilX);
  PupilY->setValue(e.PupilY);
  PupilR->setValue(e.PupilR);
}

void TRonchiEntryPanel::ShowSide(const TRonchiImageEntry& e) {
  const int side = std::clamp(int(e.Side), 0, 2);
  // Each text is written again, so a "(fit)" mark left by the image shown before disappears. With
  // side 1 chosen by the fit, only item 1 carries the mark.
  for (int i = 0; i < Side->count(); ++i) Side->setItemText(i, SideListText(i, e.SideByFit && i == side));
  Side->setCurrentIndex(side);
}

// An empty text removes the tool tip, so switching away from the centre of curvature leaves no
// stale hint.
void TRonchiEntryPanel::ShowTestGeometry(bool atCentre) {
  const QString distance = atCentre ? kCentreDistanceHint : "";
  Distance->setToolTip(distance);
  distanceLabel_->setToolTip(distance);
  Side->setToolTip(atCentre ? kCentreSideHint : "");
}

void TRonchiEntryPanel::UpdateEnabling(bool groupEnabled, bool pupilEnabled, bool turnEnabled, double turnDeg) {
  // In Qt a disabled group keeps its children disabled whatever they are set to below; their own
  // settings count once the group is enabled.
  setEnabled(groupEnabled);
  for (QWidget* w : {static_cast<QWidget*>(PupilX), static_cast<QWidget*>(PupilY), static_cast<QWidget*>(PupilR),
                     static_cast<QWidget*>(AutoPupil)})
    w->setEnabled(pupilEnabled);
  Turn->setEnabled(turnEnabled);
  // Orientation matters only for a turned grating: -45 enables the choice, 0 does not, and the
  // small tolerance treats rounding residue as 0.
  const bool orientEnabled = turnEnabled && std::abs(turnDeg) > 1e-9;
  Orientation->setEnabled(orientEnabled);
  // The camera's direction has no meaning when only the grating was turned; under "auto" it stays
  // available.
  Camera->setEnabled(orientEnabled && Orientation->currentIndex() != kOrientGrating);
}
