/*
 * Builds the input page of the Ronchigram window: the image grid with its notes, buttons and entry
 * panel on the left, the settings groups, set file row and previews on the right. The constructor
 * makes the left column before the right one and then fills the fields, because the geometry
 * update reaches widgets of both. Settings travel as a TRonchiSettingsFields of plain texts and
 * flags, read by Fields and written by SetFields. The choice between focus and centre of curvature
 * decides which fields can be edited and whether the focal length is typed or derived from the
 * radius. Resizing shares the width between the columns and refits the file column.
 */
#include "ui/RonchiInputPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "imageset/RonchiSettings.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiImageView.h"
#include "ui/RonchiSetModel.h"

namespace {

// The parent owns the label, so callers may drop the pointer once it is in a layout. The object
// name is the handle by which Qt's findChild and style sheets can address the widget; renaming one
// breaks such lookups without a compile error. The same holds for the helpers below.
QLabel* NewLabel(const QString& text, const QString& name, QWidget* parent, bool wrap = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(wrap);
  return label;
}

QPushButton* NewButton(const QString& text, const QString& name, const QString& hint, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  return button;
}

QCheckBox* NewCheck(const QString& text, const QString& name, QWidget* parent, const QString& hint = {}) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(name);
  check->setToolTip(hint);
  return check;
}

// The 70 px minimum keeps a field wide enough to read a number when the grid layout is squeezed;
// the field starts empty and takes any text, as no validator is set.
QLineEdit* NewEdit(const QString& name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMinimumWidth(70);
  return edit;
}

// The name goes in at the start of the sentence, so pass it with a capital: "Coma" gives "Coma is
// excluded from the evaluated wavefront ...".
QString ExcludeHint(const char* what) {
  return QString("%1 is excluded from the evaluated wavefront (RMS, PV, Strehl, PSF, MTF)").arg(what);
}

}  // namespace

// The stretch of 1 gives the left column the width that remains, while the right column gets a
// fixed width from resizeEvent. The left column must be built first: ShowTestGeometry uses Panel
// and the grid's headers as well as the settings fields.
TRonchiInputPage::TRonchiInputPage(QWidget* parent) : QWidget(parent) {
  setObjectName("InputPage");
  auto* page = new QHBoxLayout(this);
  page->setObjectName("InputPageLayout");
  page->setContentsMargins(4, 6, 4, 4);
  page->addLayout(BuildLeftColumn(), 1);
  page->addWidget(BuildRightColumn());
  SetFields(TRonchiSettingsFields{});
  // Needed although SetFields may already have run it: a radio button signals toggled just when
  // its state changes, so default fields that match the button already checked would leave the
  // enabled states and hints unset.
  ShowTestGeometry();
}

// Left column: grid, its buttons, the selected image.
QVBoxLayout* TRonchiInputPage::BuildLeftColumn() {
  auto* left = new QVBoxLayout;
  left->addWidget(NewLabel("Ronchigrams of the set (1 - 8; * = reference image):", "ImageGridLabel", this));
  // The seven columns must agree with ImageGridHeaders and kImageGridWidths, which the width loop
  // below reads by the same index. Column numbers are also written out elsewhere: 1 is the file
  // column in FitFileColumn, 4 and 5 are the side and distance columns in ShowTestGeometry. Moving
  // a column means changing all of these.
  Grid = new QTableWidget(0, 7, this);
  Grid->setObjectName("ImageGrid");
  Grid->setHorizontalHeaderLabels(ImageGridHeaders());
  Grid->verticalHeader()->setVisible(false);
  // Compact rows, as in a string grid: all eight images fit at the smallest window size.
  Grid->verticalHeader()->setDefaultSectionSize(Grid->fontMetrics().height() + 6);
  // A click selects a whole row and one row at a time, so the selection stands for a single image,
  // as the buttons below the grid expect. Cells cannot be opened for typing.
  Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Grid->setMinimumHeight(150);
  // The design widths, widened where a title would be cut with a larger font.
  for (int c = 0; c < 7; ++c)
    Grid->setColumnWidth(c, std::max(kImageGridWidths[c], Grid->horizontalHeader()->sectionSizeHint(c)));
  // The side column holds its longest word uncut ("behind (default)").
  int sideWidth = 0;
  for (const char* word : {"before (default)", "behind (default)", "before (fit)", "behind (fit)"})
    sideWidth = std::max(sideWidth, Grid->fontMetrics().horizontalAdvance(word));
  // The text width alone would be too narrow, since the style insets the cell's text on both
  // sides. With a longest word of 100 px and a margin of 3 px the column needs 100 + 2 x 3 + 8 =
  // 114 px; a column that is already wider stays as it is.
  Grid->setColumnWidth(4, std::max(Grid->columnWidth(4), sideWidth + 2 * Grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8));
  // The spare width belongs to the file column, which FitFileColumn sets; a stretched last section
  // would claim it too.
  Grid->horizontalHeader()->setStretchLastSection(false);
  // The viewport also changes its width without a resize of the page, for instance when the
  // vertical scroll bar appears. The filter lets eventFilter refit the file column then.
  Grid->viewport()->installEventFilter(this);
  left->addWidget(Grid, 1);
  NotesLabel = NewLabel("", "SetFileNotesLabel", this, true);
  NotesList = new QListWidget(this);
  NotesList->setObjectName("SetFileNotesList");
  NotesList->setToolTip("What the set file holds that was not taken as written (file:line); correct the file and "
                        "open it again, or correct the values here and save the set");
  // Long notes wrap instead of scrolling sideways; at most four lines are shown at once.
  NotesList->setWordWrap(true);
  NotesList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  NotesList->setResizeMode(QListView::Adjust);
  // The limit follows the font: with a line spacing of 16 px and a frame of 1 px it is 4 x 16 + 2
  // x 1 + 4 = 70 px. Further notes are reached by scrolling.
  NotesList->setMaximumHeight(4 * fontMetrics().lineSpacing() + 2 * NotesList->frameWidth() + 4);
  left->addWidget(NotesLabel);
  left->addWidget(NotesList);
  // Hides the heading and the list until there are notes. It also sets the grid's minimum height,
  // so Grid, NotesLabel and NotesList must exist by now.
  ShowNotes({}, false);
  auto* buttons = new QHBoxLayout;
  UpButton = NewButton("Up", "UpButton", "Move the selected image up", this);
  DownButton = NewButton("Down", "DownButton", "Move the selected image down", this);
  SetReferenceButton = NewButton("Set reference", "SetReferenceButton",
                                 "Make the selected image the reference (pupil frame, grating turn 0)", this);
  AutoOrientationButton =
      NewButton("Auto orientation", "AutoOrientationButton",
                "Correct the grating turn of the images whose measured lines do not match the entry", this);
  RemoveButton = NewButton("Remove image", "RemoveImageButton", "Remove the selected image from the set", this);
  for (QPushButton* b : {UpButton, DownButton, SetReferenceButton, AutoOrientationButton, RemoveButton})
    buttons->addWidget(b);
  buttons->addStretch(1);
  left->addLayout(buttons);
  // Must be made before the first ShowTestGeometry, which passes the geometry on to the panel.
  Panel = new TRonchiEntryPanel(false, this);
  left->addWidget(Panel);
  InfoLabel = NewLabel("", "SelectionInfoLabel", this, true);
  // Fixed heights: the buttons above stay in place whatever the length of the
  // texts; a text longer than its room is whole in the label's hint.
  InfoLabel->setFixedHeight(3 * fontMetrics().lineSpacing() + 2);
  InfoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  WarningLabel = NewLabel("", "OrientationWarningLabel", this, true);
  WarningLabel->setStyleSheet("color: red");
  WarningLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  WarningLabel->setFixedHeight(2 * fontMetrics().lineSpacing() + 2);
  left->addWidget(InfoLabel);
  left->addWidget(WarningLabel);
  return left;
}

// Right column: settings, calibration, set file, previews.
QWidget* TRonchiInputPage::BuildRightColumn() {
  // Created before the groups because the build methods called below take right_ as the parent of
  // their widgets; resizeEvent later sets its width.
  right_ = new QWidget(this);
  right_->setObjectName("InputRightColumn");
  auto* right = new QVBoxLayout(right_);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  right->addWidget(BuildInstrumentGroup());
  right->addWidget(BuildCalculationGroup());
  right->addWidget(BuildCalibrationGroup());
  right->addLayout(BuildSetFileRow());
  right->addLayout(BuildPreviews(), 1);
  right->addWidget(NewLabel("Selected image: pupil (red), analysed radius (orange), line normal (yellow)",
                            "PreviewLegendLabel", right_, true));
  // Connects whatever edits and buttons the two groups hold, so a field added to either is covered
  // without a further connect. It runs after the groups are built, so the presets made there
  // signal nothing. Qt calls receivers in the order they were connected: a change of the radius
  // first updates the focal length (connected in BuildInstrumentGroup) and then reaches
  // SettingsEdited, where Fields already gives a matching pair. Switching the geometry toggles
  // both radio buttons and so arrives here twice.
  for (QGroupBox* group : {InstrumentGroup, CalculationGroup}) {
    for (QLineEdit* edit : group->findChildren<QLineEdit*>())
      connect(edit, &QLineEdit::textChanged, this, &TRonchiInputPage::SettingsEdited);
    for (QAbstractButton* box : group->findChildren<QAbstractButton*>())
      connect(box, &QAbstractButton::toggled, this, &TRonchiInputPage::SettingsEdited);
  }
  // The same 572 px as the smallest result of RightColumnWidth; change both together. It holds
  // until resizeEvent sets a fixed width.
  right_->setMinimumWidth(572);
  return right_;
}

// Aperture, focal length, obstruction, wavelength, grating, double pass and
// the test geometry with the centre-of-curvature fields.
QGroupBox* TRonchiInputPage::BuildInstrumentGroup() {
  InstrumentGroup = new QGroupBox("Instrument", right_);
  InstrumentGroup->setObjectName("InstrumentGroup");
  auto* inst = new QGridLayout(InstrumentGroup);
  ApertureEdit = NewEdit("ApertureEdit", InstrumentGroup);
  FocalLengthEdit = NewEdit("FocalLengthEdit", InstrumentGroup);
  ObstructionEdit = NewEdit("ObstructionEdit", InstrumentGroup);
  WavelengthEdit = NewEdit("WavelengthEdit", InstrumentGroup);
  LinesPerMmEdit = NewEdit("LinesPerMmEdit", InstrumentGroup);
  DoublePassCheck = NewCheck("Autocollimation (double pass)", "DoublePassCheck", InstrumentGroup);
  inst->addWidget(NewLabel("Aperture [mm]:", "ApertureLabel", InstrumentGroup), 0, 0);
  inst->addWidget(ApertureEdit, 0, 1);
  inst->addWidget(NewLabel("Focal length [mm]:", "FocalLengthLabel", InstrumentGroup), 0, 2);
  inst->addWidget(FocalLengthEdit, 0, 3);
  inst->addWidget(NewLabel("Obstruction [%]:", "ObstructionLabel", InstrumentGroup), 1, 0);
  inst->addWidget(ObstructionEdit, 1, 1);
  inst->addWidget(NewLabel("Wavelength [nm]:", "WavelengthLabel", InstrumentGroup), 1, 2);
  inst->addWidget(WavelengthEdit, 1, 3);
  inst->addWidget(NewLabel("Grating [lines/mm]:", "LinesPerMmLabel", InstrumentGroup), 2, 0);
  inst->addWidget(LinesPerMmEdit, 2, 1);
  inst->addWidget(DoublePassCheck, 2, 2, 1, 2);
  AtFocusRadio = new QRadioButton("At focus", InstrumentGroup);
  AtFocusRadio->setObjectName("AtFocusRadio");
  AtFocusRadio->setToolTip("The grating near the focus of the light of a star or an artificial star far away");
  AtCentreRadio = new QRadioButton("At the centre of curvature", InstrumentGroup);
  AtCentreRadio->setObjectName("AtCentreRadio");
  AtCentreRadio->setToolTip(
      "The mirror tested at its centre of curvature, the light source beside the grating; the grating distance of "
      "an image is then its distance from the centre of curvature");
  // Set before the connects below, so that this preset does not run ShowTestGeometry while the
  // page is still incomplete.
  AtFocusRadio->setChecked(true);
  auto* geometry = new QHBoxLayout;
  geometry->addWidget(AtFocusRadio);
  geometry->addWidget(AtCentreRadio);
  geometry->addStretch(1);
  inst->addLayout(geometry, 3, 0, 1, 2);
  SourceMovesCheck = NewCheck("Source moves with the grating", "SourceMovesCheck", InstrumentGroup,
                              "The light source moves with the grating (a tester with its own light); off: the "
                              "source stays at the centre of curvature and only the grating moves");
  inst->addWidget(SourceMovesCheck, 3, 2, 1, 2);
  RocMmEdit = NewEdit("RocMmEdit", InstrumentGroup);
  ConicConstantEdit = NewEdit("ConicConstantEdit", InstrumentGroup);
  const QString rocHint = "Radius of curvature of the mirror at its vertex; the focal length is half of it";
  const QString conicHint = "0 sphere, -1 paraboloid, below -1 hyperboloid";
  RocMmEdit->setToolTip(rocHint);
  ConicConstantEdit->setToolTip(conicHint);
  rocLabel_ = NewLabel("Radius of curvature [mm]:", "RocMmLabel", InstrumentGroup);
  rocLabel_->setToolTip(rocHint);
  conicLabel_ = NewLabel("Conic constant:", "ConicConstantLabel", InstrumentGroup);
  conicLabel_->setToolTip(conicHint);
  inst->addWidget(rocLabel_, 4, 0);
  inst->addWidget(RocMmEdit, 4, 1);
  inst->addWidget(conicLabel_, 4, 2);
  inst->addWidget(ConicConstantEdit, 4, 3);
  LensCheck = NewCheck("Lens (refractor objective, tested at focus)", "LensCheck", InstrumentGroup,
                       "The optic is a lens, not a mirror: the result has no zonal readings (they apply to mirrors)");
  inst->addWidget(LensCheck, 5, 0, 1, 4);
  // Listening to one of the two buttons is enough: they share a parent, so Qt keeps them exclusive
  // and a switch in either direction toggles this one once. The fields are updated before the
  // signal goes out, so a receiver that calls Fields sees the focal length of the new geometry.
  connect(AtCentreRadio, &QRadioButton::toggled, this, [this] {
    ShowTestGeometry();
    emit TestGeometryChanged(AtCentre());
  });
  connect(RocMmEdit, &QLineEdit::textChanged, this, &TRonchiInputPage::ShowFocalLengthOfRoc);
  // Whether this box is enabled depends on its own check mark: cleared at the centre of curvature,
  // it is disabled at once and cannot be checked again there.
  connect(DoublePassCheck, &QCheckBox::toggled, this, &TRonchiInputPage::ShowTestGeometry);
  return InstrumentGroup;
}

// Tolerances of the relative set-up and the options of the fit.
QGroupBox* TRonchiInputPage::BuildCalculationGroup() {
  CalculationGroup = new QGroupBox("Calculation", right_);
  CalculationGroup->setObjectName("CalculationGroup");
  auto* calc = new QGridLayout(CalculationGroup);
  PositionTolEdit = NewEdit("PositionTolEdit", CalculationGroup);
  SamePositionTolEdit = NewEdit("SamePositionTolEdit", CalculationGroup);
  AngleTolEdit = NewEdit("AngleTolEdit", CalculationGroup);
  const QString sameHint =
      "Images with the same entered z (grating only turned in place): tolerance of their z difference. 0 = only the "
      "position tolerance.";
  SamePositionTolEdit->setToolTip(sameHint);
  auto* sameLabel = NewLabel("same z [mm]:", "SamePositionTolLabel", CalculationGroup);
  sameLabel->setToolTip(sameHint);
  calc->addWidget(NewLabel("Tolerance of the relative set-up: position [mm]:", "PositionTolLabel", CalculationGroup),
                  0, 0);
  calc->addWidget(PositionTolEdit, 0, 1);
  calc->addWidget(sameLabel, 0, 2);
  calc->addWidget(SamePositionTolEdit, 0, 3);
  calc->addWidget(NewLabel("Tolerance of the relative set-up: angle [deg]:", "AngleTolLabel", CalculationGroup), 1,
                  0);
  calc->addWidget(AngleTolEdit, 1, 1);
  TrefoilCheck = NewCheck("Fit trefoil as well", "TrefoilCheck", CalculationGroup);
  ValidateCheck = NewCheck("Validate (slower)", "ValidateCheck", CalculationGroup);
  ValidateCheck->setChecked(true);
  ZoneEdgesEdit = NewEdit("ZoneEdgesEdit", CalculationGroup);
  const QString zonesHint =
      "The zone mask of the zonal readings: the zone edges in mm from the centre, ascending, separated by blanks "
      "(20 50 75 100: three zones), decimals with a point (12.5). Empty: the usual Couder zones of equal area for "
      "the aperture.";
  ZoneEdgesEdit->setToolTip(zonesHint);
  ZoneEdgesEdit->setPlaceholderText("Couder zones");
  auto* zonesLabel = NewLabel("Zone edges [mm]:", "ZoneEdgesLabel", CalculationGroup);
  zonesLabel->setToolTip(zonesHint);
  auto* checks = new QHBoxLayout;
  checks->addWidget(TrefoilCheck);
  checks->addWidget(ValidateCheck);
  checks->addSpacing(12);
  checks->addWidget(zonesLabel);
  checks->addWidget(ZoneEdgesEdit, 1);
  calc->addLayout(checks, 2, 0, 1, 4);
  ExcludeComaCheck = NewCheck("coma", "ExcludeComaCheck", CalculationGroup, ExcludeHint("Coma"));
  ExcludeAstigmatismCheck =
      NewCheck("astigmatism", "ExcludeAstigmatismCheck", CalculationGroup, ExcludeHint("Astigmatism"));
  ExcludeSphericalCheck =
      NewCheck("spherical", "ExcludeSphericalCheck", CalculationGroup, ExcludeHint("Spherical aberration"));
  auto* exclude = new QHBoxLayout;
  exclude->addWidget(NewLabel("Exclude from the evaluation:", "ExcludeLabel", CalculationGroup));
  exclude->addWidget(ExcludeComaCheck);
  exclude->addWidget(ExcludeAstigmatismCheck);
  exclude->addWidget(ExcludeSphericalCheck);
  exclude->addStretch(1);
  calc->addLayout(exclude, 3, 0, 1, 4);
  // Just the two columns with edits grow with the group; the label columns keep the width of their
  // texts.
  calc->setColumnStretch(1, 1);
  calc->setColumnStretch(3, 1);
  return CalculationGroup;
}

// The calibration switch, its dialog button and what it has chosen.
QGroupBox* TRonchiInputPage::BuildCalibrationGroup() {
  // This group is not among those BuildRightColumn connects to SettingsEdited, and neither Fields
  // nor SetFields touches its switch. Code that needs the state of CalibrateCheck has to read and
  // set it separately.
  CalibrationGroup =
      new QGroupBox("Calibration frames (dark: offset, stripes, warm pixels, glow; flat; bias)", right_);
  CalibrationGroup->setObjectName("CalibrationGroup");
  auto* cal = new QGridLayout(CalibrationGroup);
  CalibrateCheck = NewCheck("calibrate all images (dark, flat, bias)", "CalibrateCheck", CalibrationGroup);
  CalibrationButton = NewButton("Calibration...", "CalibrationButton", {}, CalibrationGroup);
  CalibrationLabel = NewLabel("Calibration frames: not chosen (dark = light blocked, same exposure)",
                              "CalibrationLabel", CalibrationGroup, true);
  cal->addWidget(CalibrateCheck, 0, 0);
  cal->addWidget(CalibrationButton, 0, 1, Qt::AlignRight);
  cal->addWidget(CalibrationLabel, 1, 0, 1, 2);
  return CalibrationGroup;
}

// The set file's name with the open and save buttons.
QHBoxLayout* TRonchiInputPage::BuildSetFileRow() {
  SetFileLabel = NewLabel("Image set: not saved", "SetFileLabel", right_, true);
  SetFileLabel->setStyleSheet("color: grey");
  // Reserves two lines, so that a file name that wraps once does not shift the previews below.
  SetFileLabel->setMinimumHeight(2 * fontMetrics().lineSpacing());
  OpenSetButton = NewButton("Open set...", "OpenSetButton", "Open an image set (.ronchiset: images and all settings)",
                            right_);
  SaveSetButton = NewButton("Save set...", "SaveSetButton", "Save the image set (.ronchiset: images and all settings)",
                            right_);
  auto* setRow = new QHBoxLayout;
  setRow->addWidget(SetFileLabel, 1);
  setRow->addWidget(OpenSetButton, 0, Qt::AlignTop);
  setRow->addWidget(SaveSetButton, 0, Qt::AlignTop);
  return setRow;
}

// The selected image and the same image in the pupil frame of the reference.
QGridLayout* TRonchiInputPage::BuildPreviews() {
  // Both views use the default square form, so a picture sits centred in its cell when the cell is
  // not square. The row stretch, with the stretch BuildRightColumn gives this layout, hands spare
  // height to the pictures and not to their titles.
  auto* previews = new QGridLayout;
  OwnPreview = new TRonchiImageView(right_);
  OwnPreview->setObjectName("InputOwnPreview");
  CommonPreview = new TRonchiImageView(right_);
  CommonPreview->setObjectName("InputCommonPreview");
  previews->addWidget(NewLabel("Selected image", "OwnPreviewLabel", right_), 0, 0);
  previews->addWidget(NewLabel("right: in the pupil frame of the reference", "CommonPreviewLabel", right_), 0, 1);
  previews->addWidget(OwnPreview, 1, 0);
  previews->addWidget(CommonPreview, 1, 1);
  previews->setRowStretch(1, 1);
  return previews;
}

// Returns the texts as they stand in the fields, neither parsed nor checked, so an empty or
// malformed number reaches the caller unchanged. At the centre of curvature FocalLength is the
// derived text, not a typed one. Fields that are disabled are read as well. A new setting has to
// be added here and in SetFields, or it is lost when the fields are stored and put back.
TRonchiSettingsFields TRonchiInputPage::Fields() const {
  TRonchiSettingsFields f;
  f.Aperture = ApertureEdit->text().toStdString();
  f.FocalLength = FocalLengthEdit->text().toStdString();
  f.Obstruction = ObstructionEdit->text().toStdString();
  f.Wavelength = WavelengthEdit->text().toStdString();
  f.LinesPerMm = LinesPerMmEdit->text().toStdString();
  f.PositionTol = PositionTolEdit->text().toStdString();
  f.SamePositionTol = SamePositionTolEdit->text().toStdString();
  f.AngleTol = AngleTolEdit->text().toStdString();
  f.DoublePass = DoublePassCheck->isChecked();
  f.AtCentre = AtCentre();
  f.RocMm = RocMmEdit->text().toStdString();
  f.ConicConstant = ConicConstantEdit->text().toStdString();
  f.SourceMoves = SourceMovesCheck->isChecked();
  f.Lens = LensCheck->isChecked();
  f.ZoneEdges = ZoneEdgesEdit->text().toStdString();
  f.Trefoil = TrefoilCheck->isChecked();
  f.Validate = ValidateCheck->isChecked();
  f.ExcludeComa = ExcludeComaCheck->isChecked();
  f.ExcludeAstigmatism = ExcludeAstigmatismCheck->isChecked();
  f.ExcludeSpherical = ExcludeSphericalCheck->isChecked();
  return f;
}

// Qt signals a change for the widgets whose content really differs, so one call can trigger
// SettingsEdited several times while the page holds a mix of old and new values. A receiver must
// not take the first signal for the finished state.
void TRonchiInputPage::SetFields(const TRonchiSettingsFields& f) {
  // The geometry first, then the radius, then the focal length: a radius typed
  // for an earlier centre test must not rewrite the focal length of a test at focus.
  (f.AtCentre ? AtCentreRadio : AtFocusRadio)->setChecked(true);
  RocMmEdit->setText(QString::fromStdString(f.RocMm));
  ApertureEdit->setText(QString::fromStdString(f.Aperture));
  FocalLengthEdit->setText(QString::fromStdString(f.FocalLength));
  ObstructionEdit->setText(QString::fromStdString(f.Obstruction));
  WavelengthEdit->setText(QString::fromStdString(f.Wavelength));
  LinesPerMmEdit->setText(QString::fromStdString(f.LinesPerMm));
  PositionTolEdit->setText(QString::fromStdString(f.PositionTol));
  SamePositionTolEdit->setText(QString::fromStdString(f.SamePositionTol));
  AngleTolEdit->setText(QString::fromStdString(f.AngleTol));
  // setChecked also works on a disabled box. At the centre of curvature a checked value then
  // toggles it, ShowTestGeometry runs again and enables it, so the user can clear it.
  DoublePassCheck->setChecked(f.DoublePass);
  ConicConstantEdit->setText(QString::fromStdString(f.ConicConstant));
  SourceMovesCheck->setChecked(f.SourceMoves);
  LensCheck->setChecked(f.Lens);
  ZoneEdgesEdit->setText(QString::fromStdString(f.ZoneEdges));
  // At the centre the focal length text set above has replaced the derived one, and an unchanged
  // radius text sends no signal that would restore it. This call derives it again; at focus it
  // does nothing.
  ShowFocalLengthOfRoc();
  TrefoilCheck->setChecked(f.Trefoil);
  ValidateCheck->setChecked(f.Validate);
  ExcludeComaCheck->setChecked(f.ExcludeComa);
  ExcludeAstigmatismCheck->setChecked(f.ExcludeAstigmatism);
  ExcludeSphericalCheck->setChecked(f.ExcludeSpherical);
}

bool TRonchiInputPage::AtCentre() const { return AtCentreRadio->isChecked(); }

// Brings the widgets in line with the geometry chosen; it depends on their present state alone, so
// it may be called repeatedly. Fields that do not apply are disabled but not cleared, so their
// entries are there again after switching back.
void TRonchiInputPage::ShowTestGeometry() {
  const bool centre = AtCentre();
  for (QWidget* w : std::initializer_list<QWidget*>{rocLabel_, RocMmEdit, conicLabel_, ConicConstantEdit,
                                                    SourceMovesCheck})
    w->setEnabled(centre);
  // A lens is tested at focus (at the centre the optic is a mirror whatever the box says).
  LensCheck->setEnabled(!centre);
  // Double pass cannot be chosen at the centre; a box checked before stays
  // free so that the entry can be undone (the settings check names the conflict).
  DoublePassCheck->setEnabled(!centre || DoublePassCheck->isChecked());
  // Read-only rather than disabled, so the derived number can still be selected and copied.
  FocalLengthEdit->setReadOnly(centre);
  FocalLengthEdit->setToolTip(centre ? "At the centre of curvature: half the radius of curvature" : QString());
  // A read-only field on the window's background, so that it does not look
  // typeable; at focus an empty palette, which inherits every colour again.
  QPalette p;
  if (centre) p.setColor(QPalette::Base, InstrumentGroup->palette().color(QPalette::Window));
  FocalLengthEdit->setPalette(p);
  // Switching to the centre does not change the radius text, so its textChanged signal does not
  // come; the focal length has to be derived here.
  ShowFocalLengthOfRoc();
  Panel->ShowTestGeometry(centre);
  // The side and distance columns mean something else at the centre, so their titles get a hint
  // there and lose it at focus. horizontalHeaderItem is null for a column without a title item,
  // hence the test.
  for (const int c : {4, 5})
    if (QTableWidgetItem* header = Grid->horizontalHeaderItem(c))
      header->setToolTip(centre ? (c == 4 ? kCentreSideHint : kCentreDistanceHint) : "");
}

// Fills the focal length from the radius at the centre of curvature: a radius of 2400 gives 1200.
// A text that is no number empties the field, so that no focal length of an earlier radius remains
// beside it. Writing the field does not lead back here, since just the radius edit is connected to
// this method.
void TRonchiInputPage::ShowFocalLengthOfRoc() {
  // At focus the focal length is the user's own entry and must not be overwritten. After a switch
  // from the centre the derived number therefore stays in the field until it is replaced.
  if (!AtCentre()) return;
  const std::optional<double> roc = ParseNumberText(RocMmEdit->text().toStdString());
  FocalLengthEdit->setText(roc ? QString::fromStdString(FormatShortest(FocalLengthAtCentre(*roc))) : QString());
}

// The right column gets half of the page width beyond 1192 px, the left column the rest. A page of
// 1400 px gives 572 + 208 / 2 = 676; at 1192 px or less the result is 572. The integer division
// drops an odd pixel.
int TRonchiInputPage::RightColumnWidth(int pageWidth) { return 572 + std::max(0, pageWidth - 1192) / 2; }

// With a viewport of 700 px and 500 px in the other columns the file column becomes 700 - 500 - 2
// = 198 px, which leaves the columns 2 px short of the viewport. With a viewport of 580 px the 78
// px left are too few: the column stays at 110 px and the grid scrolls sideways.
void TRonchiInputPage::FitFileColumn() {
  int others = 0;
  for (int c = 0; c < Grid->columnCount(); ++c)
    if (c != 1) others += Grid->columnWidth(c);
  // The file column takes what the others leave, down to a short name's width
  // (the full path is in the cell's hint).
  Grid->setColumnWidth(1, std::max(110, Grid->viewport()->width() - others - 2));
}

// The event is observed, not consumed: the base class returns false, so the viewport still handles
// its own resize.
bool TRonchiInputPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Grid->viewport() && event->type() == QEvent::Resize) FitFileColumn();
  return QWidget::eventFilter(watched, event);
}

void TRonchiInputPage::resizeEvent(QResizeEvent* event) {
  // Uses the width from the event, the page's new one. The layout may pass the change on to the
  // grid later, so the fit at the end of this method can still see the old viewport; the
  // viewport's own resize then repeats it through eventFilter.
  right_->setFixedWidth(RightColumnWidth(event->size().width()));
  QWidget::resizeEvent(event);
  FitFileColumn();
}

// Replaces the notes shown before; an empty list hides the heading and the list and gives the grid
// its full minimum height back. The flag errors governs just the heading's text and colour, while
// the red of a single line comes from its own text, so the caller has to keep the two consistent.
void TRonchiInputPage::ShowNotes(const std::vector<std::string>& lines, bool errors) {
  NotesList->clear();
  for (const std::string& line : lines) {
    // Giving the list as parent appends the item and makes the list its owner; clear deletes it at
    // the next call.
    auto* item = new QListWidgetItem(QString::fromStdString(line), NotesList);
    item->setToolTip(item->text());
    // Matches the marker with its colons and blanks, as in "a.ronchiset:12: error: ...", so a note
    // that merely mentions the word error keeps the normal colour. The wording of the reader's
    // messages must keep this form.
    if (line.find(": error: ") != std::string::npos) item->setForeground(Qt::red);
  }
  NotesLabel->setText(errors ? "The set file has errors - Analyze refuses until they are corrected:"
                             : "Notes on reading the set file:");
  NotesLabel->setStyleSheet(errors ? "color: red" : "");
  NotesLabel->setVisible(!lines.empty());
  NotesList->setVisible(!lines.empty());
  // The notes take their room from the grid, not from the selected image's panel.
  Grid->setMinimumHeight(lines.empty() ? 150 : 90);
}
