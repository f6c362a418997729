/*
 * Builds the main window and turns what the user does in it into edits of the image set in model_.
 * An edit of an image changes its entry, marks the document edited, drops the result and refills
 * the views. Loading files and measuring a whole set run on a second thread while the window keeps
 * handling events, with loading_ raised to hold other edits off. updating_ is raised while input
 * widgets are filled, so their change signals are not taken for the user's. The analysis is
 * attached last in the constructor, and SetRunState and SetResultPresent take in its state for the
 * enabling of the controls.
 */
#include "ui/RonchiAnalysisForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/RonchiParallel.h"
#include "imageio/RonchiImageLoad.h"
#include "imageset/RonchiOrientation.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiMatchedCircles.h"
#include "report/RonchiProtocol.h"
#include "report/RonchiWftExport.h"
#include "imageset/RonchiSetCalib.h"
#include "imageset/RonchiSetEdit.h"
#include "imageset/RonchiSetFile.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisWiring.h"
#include "ui/VexoProtocolActions.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiGeometryPage.h"
#include "ui/RonchiImageView.h"
#include "ui/RonchiInputPage.h"
#include "ui/VexoAboutForm.h"
#include "ui/VexoCalibForm.h"
#include "ui/RonchiReferenceActions.h"
#include "ui/VexoScreenFit.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSetFilter[] = "Ronchi image set (*.ronchiset)";
constexpr char kInitialStatus[] =
    "Add Ronchigrams (button Add images... or drag and drop files onto the window), or open a set.";

// Sets a flag for the lifetime of the guard and clears it again, also when an error passes.
class TFlagGuard {
 public:
  explicit TFlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagGuard() { flag_ = false; }
  // No copies: the end of a copy would clear the flag while the first guard still stands.
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  // Held by reference, so the flag must outlive the guard.
  bool& flag_;
};

// The wait cursor for the lifetime of the guard.
class TBusyCursor {
 public:
  // Qt keeps override cursors on a stack, so each one set needs exactly one restore. The guard
  // pairs them also when an error passes, and it may stand inside another wait cursor.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// The folder without the file name: "/data/set/a.png" gives "/data/set".
QString FolderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

}  // namespace

// An empty settingsFile means the program's own settings path, which LoadSettings works out. The
// order of the steps matters: the tool bar and menus need the actions, LoadSettings fills fields
// of the Input page, and the analysis is connected when all pages exist.
TRonchiAnalysisForm::TRonchiAnalysisForm(QWidget* parent, const QString& settingsFile)
    : QMainWindow(parent), settingsPath_(settingsFile) {
  setObjectName("RonchiAnalysisForm");
  InstallScreenFit();  // this window and every dialog of the program within the available screen
  QString caption = "VexoRonchi - set of Ronchigrams";
  if (!QString(RONCHI_VERSION).isEmpty()) caption += QString("  [%1]").arg(RONCHI_VERSION);
  setWindowTitle(caption);
  setWindowIcon(ProgramIcon());
  setAcceptDrops(true);
  setMinimumSize(1200, 721);
  // Each image keeps what the fit reads and a preview for the views; a new
  // measurement reads its file again.
  model_.Set.KeepImages = false;

  BuildActions();
  BuildToolBar();
  BuildMenus();

  auto* central = new QWidget(this);
  central->setObjectName("CentralWidget");
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(4, 0, 4, 0);
  pages_ = new QTabWidget(central);
  pages_->setObjectName("PageContainer");
  input_ = new TRonchiInputPage(pages_);
  geometry_ = new TRonchiGeometryPage(pages_);
  // Empty widgets hold the places of the Fit and Result pages. FitPage, ResultPage and ReplacePage
  // find them by these object names, so the names must not change on their own.
  auto* fit = new QWidget(pages_);
  fit->setObjectName("FitPage");
  auto* result = new QWidget(pages_);
  result->setObjectName("ResultPage");
  pages_->addTab(input_, "Input");
  pages_->addTab(geometry_, "Geometry");
  pages_->addTab(fit, "Fit");
  pages_->addTab(result, "Result");
  layout->addWidget(pages_, 1);
  layout->addWidget(BuildStatusPanel(central));
  setCentralWidget(central);

  // Page signals.
  connect(input_->Grid, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
    // Filling the grid selects a row and so fires this signal too; updating_ keeps that from
    // coming back as a user's choice. The row is -1 when no cell is current.
    if (!updating_ && row >= 0) SelectImage(row);
  });
  connect(input_->UpButton, &QPushButton::clicked, this, [this] { MoveClick(-1); });
  connect(input_->DownButton, &QPushButton::clicked, this, [this] { MoveClick(+1); });
  connect(input_->SetReferenceButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::SetReferenceClick);
  connect(input_->AutoOrientationButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::AutoOrientationClick);
  connect(input_->RemoveButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::RemoveClick);
  connect(input_->OpenSetButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::OpenSetClick);
  connect(input_->SaveSetButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::SaveSetClick);
  connect(input_->CalibrationButton, &QPushButton::clicked, this, &TRonchiAnalysisForm::CalibrationClick);
  connect(input_->CalibrateCheck, &QCheckBox::clicked, this, &TRonchiAnalysisForm::CalibrateCheckClick);
  connect(input_, &TRonchiInputPage::SettingsEdited, this, &TRonchiAnalysisForm::SettingChange);
  // Both panels show and edit the same selected image. The handlers get the panel that was edited,
  // so they read from that one.
  ConnectPanel(input_->Panel);
  ConnectPanel(geometry_->Panel);
  connect(geometry_, &TRonchiGeometryPage::ThumbnailClicked, this, &TRonchiAnalysisForm::SelectImage);
  connect(input_, &TRonchiInputPage::TestGeometryChanged, geometry_->Panel, &TRonchiEntryPanel::ShowTestGeometry);
  for (TRonchiImageView* view : {geometry_->ReferenceView, geometry_->SelectedView, geometry_->CommonView,
                                 input_->OwnPreview, input_->CommonPreview})
    connect(view, &TRonchiImageView::Resized, this, &TRonchiAnalysisForm::ScheduleRedraw);
  connect(&model_, &TRonchiSetModel::SetChanged, this, &TRonchiAnalysisForm::SetChanged);

  // After the connections above, which is harmless only because LoadSettings fills the fields
  // under updating_ and SettingChange then returns at once.
  LoadSettings();
  BuildPictureZoom();

  resize(minimumSize());
  // Centres the window in the area left free by panels and docks. For an area of 1920 x 1040 at
  // the origin the centre is (959, 519), and half of 1200 x 721 is (600, 360), so the corner goes
  // to (359, 159).
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  // Maximized only after size and place are set, so leaving the maximized state returns to the
  // centred window.
  if (settings_.Maximized) setWindowState(windowState() | Qt::WindowMaximized);

  ClearResult();
  RefreshAll();
  pages_->setCurrentWidget(input_);
  // The protocol actions take the object that ConnectAnalysis returns, so the analysis has to be
  // connected first.
  ConnectProtocolActions(*this, *ConnectAnalysis(*this));
  ConnectReferenceActions(*this);
}

TRonchiAnalysisForm::~TRonchiAnalysisForm() {
  // The analysis driver runs the document's run object: it stops and joins a
  // running worker and lets go of the run before the document goes.
  qDeleteAll(findChildren<TRonchiAnalysisDriver*>(Qt::FindDirectChildrenOnly));
  // The override cursor belongs to the application, not to this window, and would stay on after
  // the window is gone.
  if (runCursor_) QApplication::restoreOverrideCursor();
}

void TRonchiAnalysisForm::BuildActions() {
  // Without a hint the tool tip is the text less its mnemonic mark, so "&User guide" becomes "User
  // guide", and the status tip stays empty.
  const auto make = [this](const QString& text, const QString& name, const QString& hint = {}) {
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    action->setToolTip(hint.isEmpty() ? QString(text).remove('&') : hint);
    action->setStatusTip(hint);
    return action;
  };
  ActAddImages = make("&Add images...", "ActAddImages",
                      "Add Ronchigrams to the set (up to 8; also by drag and drop onto the window)");
  // Without an icon text Qt derives one from the text and drops the trailing dots; setting it
  // keeps them on the tool button.
  ActAddImages->setIconText("Add images...");
  ActOpenSet = make("&Open set...", "ActOpenSet", "Open an image set (.ronchiset: images and all settings)");
  ActOpenSet->setShortcut(QKeySequence("Ctrl+O"));
  ActSaveSet = make("&Save set...", "ActSaveSet", "Save the image set (.ronchiset: images and all settings)");
  ActSaveSet->setShortcut(QKeySequence("Ctrl+S"));
  ActCalibration = make("&Calibration frames...", "ActCalibration");
  ActProtocol = make("&Protocol...", "ActProtocol", "Preview of the protocol (text, map, PSF, MTF), print");
  ActProtocol->setIconText("Protocol...");
  ActSaveProtocol =
      make("Save p&rotocol...", "ActSaveProtocol", "Text protocol of the result and PNG images (map, PSF, MTF, tabs)");
  ActSaveProtocol->setIconText("Save protocol...");
  ActExportWft = make("&Export DFTFringe...", "ActExportWft",
                      "Evaluated wavefront map as a DFTFringe .wft file (single pass)");
  ActExportWft->setIconText("Export DFTFringe...");
  ActExit = make("E&xit", "ActExit");
  ActAnalyze = make("&Analyze", "ActAnalyze", "Fit the wavefront to the images of the set (and validate it)");
  ActAnalyze->setIconText("Analyze");
  ActStop = make("&Stop", "ActStop",
                 "Stop the calculation (the fit result is kept when only the validation is stopped)");
  ActStop->setEnabled(false);
  ActAutoOrientation = make("Auto &orientation", "ActAutoOrientation",
                            "Correct the grating turn of the images whose measured lines do not match the entry");
  ActUserGuide = make("&User guide", "ActUserGuide");
  ActAbout = make("&About", "ActAbout");

  connect(ActAddImages, &QAction::triggered, this, &TRonchiAnalysisForm::AddImagesClick);
  connect(ActOpenSet, &QAction::triggered, this, &TRonchiAnalysisForm::OpenSetClick);
  connect(ActSaveSet, &QAction::triggered, this, &TRonchiAnalysisForm::SaveSetClick);
  connect(ActCalibration, &QAction::triggered, this, &TRonchiAnalysisForm::CalibrationClick);
  connect(ActProtocol, &QAction::triggered, this, &TRonchiAnalysisForm::ProtocolRequested);
  connect(ActSaveProtocol, &QAction::triggered, this, &TRonchiAnalysisForm::SaveProtocolRequested);
  connect(ActExportWft, &QAction::triggered, this, &TRonchiAnalysisForm::ExportWftRequested);
  // Exit goes through close, so closeEvent asks about unsaved changes here as well.
  connect(ActExit, &QAction::triggered, this, &QWidget::close);
  connect(ActAnalyze, &QAction::triggered, this, &TRonchiAnalysisForm::AnalyzeRequested);
  connect(ActStop, &QAction::triggered, this, &TRonchiAnalysisForm::StopRequested);
  connect(ActAutoOrientation, &QAction::triggered, this, &TRonchiAnalysisForm::AutoOrientationClick);
  connect(ActUserGuide, &QAction::triggered, this, &TRonchiAnalysisForm::UserGuideClick);
  connect(ActAbout, &QAction::triggered, this, &TRonchiAnalysisForm::AboutClick);
}

void TRonchiAnalysisForm::BuildToolBar() {
  toolBar_ = new QToolBar("Tool bar", this);
  toolBar_->setObjectName("ToolBar");
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  toolBar_->setMinimumHeight(50);
  // The tool bar's context menu offers this action to hide the bar; disabled, it keeps the bar in
  // view.
  toolBar_->toggleViewAction()->setEnabled(false);
  logo_ = new QLabel(toolBar_);
  logo_->setObjectName("LogoPicture");
  logo_->setPixmap(ProgramLogo(40));
  logo_->setFixedSize(40, 40);
  logo_->setCursor(Qt::PointingHandCursor);
  logo_->setToolTip("About VexoRonchi");
  // A QLabel has no click signal, so eventFilter watches for the mouse release on it.
  logo_->installEventFilter(this);
  toolBar_->addWidget(logo_);
  toolBar_->addSeparator();
  // The order in this table is the order on the bar. The names go to the tool buttons, as the
  // actions already have their own.
  const struct {
    QAction* Action;
    const char* Name;
  } buttons[] = {{ActAddImages, "AddImagesButton"},     {ActAnalyze, "AnalyzeButton"},
                 {ActProtocol, "ProtocolButton"},       {ActSaveProtocol, "SaveProtocolButton"},
                 {ActExportWft, "ExportWftButton"}};
  for (const auto& b : buttons) {
    toolBar_->addAction(b.Action);
    // Qt creates the button when the action is added, so it can only be looked up after addAction.
    QWidget* button = toolBar_->widgetForAction(b.Action);
    button->setObjectName(b.Name);
    button->setMinimumHeight(36);
    if (b.Action == ActAnalyze) {
      QFont bold = button->font();
      bold.setBold(true);
      button->setFont(bold);
    }
  }
  addToolBar(Qt::TopToolBarArea, toolBar_);
}

// The menus use the same QAction objects as the tool bar, so UpdateEnabling switches a command in
// both places at once.
void TRonchiAnalysisForm::BuildMenus() {
  menuBar()->setObjectName("MenuBar");
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("FileMenu");
  file->addActions({ActAddImages, ActOpenSet, ActSaveSet, ActCalibration});
  file->addSeparator();
  file->addActions({ActProtocol, ActSaveProtocol, ActExportWft});
  file->addSeparator();
  file->addAction(ActExit);
  QMenu* processing = menuBar()->addMenu("&Processing");
  processing->setObjectName("ProcessingMenu");
  processing->addActions({ActAnalyze, ActStop});
  processing->addSeparator();
  processing->addAction(ActAutoOrientation);
  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("HelpMenu");
  help->addAction(ActUserGuide);
  help->addSeparator();
  help->addAction(ActAbout);
}

QWidget* TRonchiAnalysisForm::BuildStatusPanel(QWidget* parent) {
  auto* panel = new QWidget(parent);
  panel->setObjectName("StatusPanel");
  panel->setMinimumHeight(50);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(4, 2, 4, 2);
  statusLabel_ = new QLabel(kInitialStatus, panel);
  statusLabel_->setObjectName("StatusLabel");
  // Status texts can be long, such as the list of refused files, so the label wraps; its text can
  // be selected to copy a path out of it.
  statusLabel_->setWordWrap(true);
  statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(statusLabel_, 1);
  progress_ = new QProgressBar(panel);
  progress_->setObjectName("ProgressBar");
  progress_->setRange(0, 1000);
  progress_->setToolTip("Progress of the current phase of the calculation");
  progress_->setMinimumWidth(200);
  layout->addWidget(progress_);
  stopButton_ = new QPushButton("Stop", panel);
  stopButton_->setObjectName("StopButton");
  stopButton_->setToolTip("Stop the calculation (the fit result is kept when only the validation is stopped)");
  connect(stopButton_, &QPushButton::clicked, this, &TRonchiAnalysisForm::StopRequested);
  layout->addWidget(stopButton_);
  // Comes after both widgets are created, since ShowRunPanel uses progress_ and stopButton_
  // without checking them.
  ShowRunPanel(false);
  return panel;
}

// Wires one entry panel to the selected image. It is called once for each of the two panels, and a
// second call for the same panel would run every handler twice.
void TRonchiAnalysisForm::ConnectPanel(TRonchiEntryPanel* panel) {
  connect(panel, &TRonchiEntryPanel::DetailEdited, this, [this, panel] { DetailChange(panel); });
  connect(panel, &TRonchiEntryPanel::ChannelEdited, this, [this, panel] { ChannelChange(panel); });
  connect(panel, &TRonchiEntryPanel::PupilEdited, this, [this, panel] { PupilChange(panel); });
  connect(panel, &TRonchiEntryPanel::AutoPupilClicked, this, [this] {
    if (!HasSelection()) return;
    // The index is kept for the status text, which is read from the entry and therefore has to
    // follow the measurement.
    const int index = model_.Selected;
    Remeasure(index, true);
    SetStatus(AutoPupilStatus(model_.Set, index));
  });
  // Confirming a side marks the set as changed but does not go through AfterSetChange, so the
  // result on screen stays.
  connect(panel, &TRonchiEntryPanel::SideConfirmed, this, [this] {
    if (updating_ || !HasSelection()) return;
    // Choosing the side the fit chose makes it the user's own.
    if (ConfirmEntrySide(model_.Set.Item(model_.Selected))) model_.Document.Edited();
  });
}

// ---------------------------------------------------------------- views

void TRonchiAnalysisForm::RefreshAll() {
  // Comes first, because everything below uses the selection as an index into the set, which may
  // have become shorter.
  model_.ClampSelection();
  // Done before the views are filled, since RefreshGeometry shows the orientation text and warning
  // of the selected entry.
  AnalyseOrientation(model_.Set);
  {
    TFlagGuard guard(updating_);
    FillImageGrid();
    FillDetail(input_->Panel);
    FillDetail(geometry_->Panel);
    FillSelectionInfo();
  }
  RefreshGeometry();
  UpdateEnabling();
}

// Writes one row for each image in the order of the set, so the row number is the image index that
// SelectImage expects.
void TRonchiAnalysisForm::FillImageGrid() {
  TFlagGuard guard(updating_);
  QTableWidget* grid = input_->Grid;
  const TRonchiImageSet& set = model_.Set;
  grid->setRowCount(set.Count());
  const QLocale locale;
  for (int i = 0; i < set.Count(); ++i) {
    const QStringList cells = ImageGridRow(set, i, locale);
    for (int c = 0; c < cells.size(); ++c) {
      // Cells that exist are reused and only get new text. A new row starts without items, so they
      // are created on first use and then belong to the grid.
      QTableWidgetItem* item = grid->item(i, c);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        grid->setItem(i, c, item);
      }
      item->setText(cells[c]);
      // Column 1 gets the full path as its tool tip.
      if (c == 1) item->setToolTip(QString::fromStdString(set.Item(i).File));
    }
  }
  if (HasSelection()) {
    // Selecting the row emits currentCellChanged; the guard at the top keeps it from calling
    // SelectImage.
    grid->selectRow(model_.Selected);
    grid->scrollToItem(grid->item(model_.Selected, 0));
  } else
    grid->clearSelection();
  input_->FitFileColumn();
}

void TRonchiAnalysisForm::FillDetail(TRonchiEntryPanel* panel) {
  TFlagGuard guard(updating_);
  // -1 stands for no selection.
  panel->Fill(model_.Set, HasSelection() ? model_.Selected : -1);
}

void TRonchiAnalysisForm::FillSelectionInfo() {
  const TSelectionTexts texts = SelectionTexts(model_.Set, HasSelection() ? model_.Selected : -1);
  input_->InfoLabel->setText(texts.Info);
  input_->InfoLabel->setToolTip(texts.Info);
  input_->WarningLabel->setText(texts.Warning);
  input_->WarningLabel->setToolTip(texts.Warning);
}

// Reads the text in the field and not the value stored in the set, so the pictures follow what is
// typed before the settings are taken over.
double TRonchiAnalysisForm::ObstructionField() const { return ObstructionOfField(input_->ObstructionEdit->text()); }

// Redraws the previews, the lines under them and the thumbnails from the entries as they are;
// nothing is measured here. It can therefore run after each edit and each resize.
void TRonchiAnalysisForm::RefreshGeometry() {
  const TRonchiImageSet& set = model_.Set;
  const double c = ObstructionField();
  TRonchiGeometryPage* g = geometry_;
  // RefIndex is used unchecked, so it has to be a valid index whenever the set holds an image.
  if (set.Count() > 0)
    g->ReferenceView->ShowPreview(set.Item(set.RefIndex), c);
  else
    g->ReferenceView->Clear();
  g->SelectionLine->clear();
  g->OrientationLine->clear();
  if (HasSelection()) {
    const int s = model_.Selected;
    const TRonchiImageEntry& e = set.Item(s);
    const bool isRef = s == set.RefIndex;
    g->SelectedView->ShowPreview(e, c);
    input_->OwnPreview->ShowPreview(e, c);
    // Not analysed: the common-frame pictures stay cleared.
    g->CommonView->ShowCommonFrame(e, isRef, c);
    input_->CommonPreview->ShowCommonFrame(e, isRef, c);
    // Images are numbered from 1, so index 0 reads "Image 1". The name and the message go in with
    // one arg call, which replaces both in one pass; a "%3" inside a file name is then not taken
    // for a place to fill.
    QString selection =
        QString("Image %1 (%2): %3").arg(s + 1).arg(FileNameOf(e.File), QString::fromStdString(e.Message));
    if (const std::string matched = MatchedCircleLine(model_.Document.Run(), s); !matched.empty())
      selection += "\n" + QString::fromStdString(matched);
    g->SelectionLine->setText(selection);
    g->FitPictures();
    QString orientation = isRef ? QString("The selected image is the reference.")
                                : "Orientation: " + QString::fromStdString(e.PairOrientation.Text);
    if (!e.OrientWarning.empty()) orientation += "\nWARNING: " + QString::fromStdString(e.OrientWarning);
    g->OrientationLine->setText(orientation);
  } else {
    for (TRonchiImageView* view : {g->SelectedView, input_->OwnPreview, g->CommonView, input_->CommonPreview})
      view->Clear();
  }
  g->GroupsLine->setText(QString::fromStdString(DirectionGroups(set)));
  // Runs over all places and not only over the images, so a thumbnail left by a removed image is
  // emptied. With 3 images, places 0 to 2 are drawn and the others cleared.
  for (int k = 0; k < kMaxSetImages; ++k) {
    QLabel* label = g->ThumbnailLabels[k];
    if (k >= set.Count()) {
      g->Thumbnails[k]->Clear();
      label->clear();
      continue;
    }
    g->Thumbnails[k]->ShowPreview(set.Item(k), c);
    label->setText(ThumbnailLabel(set, k, HasSelection() ? model_.Selected : -1));
    // An empty style sheet takes the grey off again when the image is enabled.
    label->setStyleSheet(set.Item(k).Enabled ? QString() : QString("color: grey"));
  }
}

// The one place that decides which controls are usable, worked out anew from the set, the
// selection, the result and the busy state. Code that changes one of these has to call it
// afterwards, or the controls keep their old state.
void TRonchiAnalysisForm::UpdateEnabling() {
  const TRonchiImageSet& set = model_.Set;
  const bool busy = IsBusy();
  const bool sel = HasSelection();
  // Null without a selection; each use below tests sel first.
  const TRonchiImageEntry* e = sel ? &set.Item(model_.Selected) : nullptr;
  int analysed = 0;
  for (const auto& item : set.Items) analysed += item.Analysed ? 1 : 0;
  ActAddImages->setEnabled(!busy && set.Count() < kMaxSetImages);
  input_->RemoveButton->setEnabled(!busy && sel);
  ActOpenSet->setEnabled(!busy);
  input_->OpenSetButton->setEnabled(!busy);
  ActSaveSet->setEnabled(!busy && set.Count() >= 1);
  // Copied from the action, so the button and the menu entry cannot disagree.
  input_->SaveSetButton->setEnabled(ActSaveSet->isEnabled());
  // A set file with errors keeps Analyze offered: pressing it says why it refuses.
  ActAnalyze->setEnabled(!busy && (CanAnalyse() || model_.Document.HasErrors()));
  for (QAction* a : {ActProtocol, ActSaveProtocol, ActExportWft}) a->setEnabled(!busy && resultPresent_);
  // Stop does not follow busy like the other commands, because it is the one needed during a run.
  // It goes off as soon as SetRunState says that stopping is no longer available.
  ActStop->setEnabled(runBusy_ && stopAvailable_);
  stopButton_->setEnabled(ActStop->isEnabled());
  // With three images, index 0 can only move down, index 1 both ways and index 2 only up.
  input_->UpButton->setEnabled(!busy && sel && model_.Selected >= 1);
  input_->DownButton->setEnabled(!busy && sel && model_.Selected < set.Count() - 1);
  input_->SetReferenceButton->setEnabled(!busy && sel && model_.Selected != set.RefIndex && e->Analysed);
  input_->AutoOrientationButton->setEnabled(!busy && analysed >= 2);
  ActAutoOrientation->setEnabled(input_->AutoOrientationButton->isEnabled());
  input_->InstrumentGroup->setEnabled(!busy);
  input_->CalculationGroup->setEnabled(!busy);
  input_->Grid->setEnabled(!busy);
  ActExit->setEnabled(!busy);
  // Read after the groups above have been switched, since a widget inside a disabled group reports
  // itself as disabled.
  ActCalibration->setEnabled(input_->CalibrationButton->isEnabled());
  const bool pupil = sel && e->Loaded;
  const bool turn = sel && model_.Selected != set.RefIndex;
  const double turnDeg = sel ? e->GratingTurnDeg : 0;
  for (TRonchiEntryPanel* panel : {input_->Panel, geometry_->Panel})
    panel->UpdateEnabling(!busy && sel, pupil, turn, turnDeg);
}

// Merges redraw requests: one change of layout can resize five views, and they share a single
// RefreshGeometry once the event loop comes round.
void TRonchiAnalysisForm::ScheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  // Queued with this window as context: dropped when the window is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before drawing, so a resize caused by the redraw itself can ask for another one.
        redrawPending_ = false;
        // While busy nothing is drawn, as a worker may be changing the entries the pictures come
        // from.
        if (!IsBusy()) RefreshGeometry();
      },
      Qt::QueuedConnection);
}

void TRonchiAnalysisForm::SetStatus(const QString& text) {
  statusLabel_->setText(text);
  emit StatusChanged(text);
}

QString TRonchiAnalysisForm::StatusText() const { return statusLabel_->text(); }

// Drops the result in the window and in the document and then tells the listeners. resultPresent_
// goes off first, so a listener that calls UpdateEnabling finds the protocol and export commands
// disabled. The document is not marked as edited here.
void TRonchiAnalysisForm::ClearResult() {
  resultPresent_ = false;
  model_.Document.ClearResult();
  emit ResultCleared();
  model_.NotifyChanged();
}

// The common end of an edit of the set. The result has to go before the views are filled, because
// RefreshGeometry reads the matched circles from the document's run by image index, and a moved or
// removed image would get another one's line.
void TRonchiAnalysisForm::AfterSetChange() {
  model_.Document.Edited();
  ClearResult();
  RefreshAll();
}

// Takes in the state of the calculation. runCursor_ remembers whether this window has set the busy
// cursor: the calls true, true, false set it once and restore it once.
void TRonchiAnalysisForm::SetRunState(bool busy, bool stopAvailable) {
  runBusy_ = busy;
  stopAvailable_ = stopAvailable;
  // The application-start cursor while a run computes.
  if (busy && !runCursor_) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    runCursor_ = true;
  } else if (!busy && runCursor_) {
    QApplication::restoreOverrideCursor();
    runCursor_ = false;
  }
  UpdateEnabling();
}

void TRonchiAnalysisForm::SetResultPresent(bool present) {
  resultPresent_ = present;
  UpdateEnabling();
}

void TRonchiAnalysisForm::ShowRunPanel(bool visible) {
  progress_->setVisible(visible);
  stopButton_->setVisible(visible);
}

// Found by name at each call, so a page put in with ReplacePage has to carry the same object name
// to be found later.
QWidget* TRonchiAnalysisForm::FitPage() const { return pages_->findChild<QWidget*>("FitPage"); }
QWidget* TRonchiAnalysisForm::ResultPage() const { return pages_->findChild<QWidget*>("ResultPage"); }

// Puts a page in the place of the one with this object name, at the same tab position. If no page
// has the name, the new one is added as the last tab.
void TRonchiAnalysisForm::ReplacePage(const QString& name, QWidget* page, const QString& title) {
  for (int i = 0; i < pages_->count(); ++i) {
    QWidget* old = pages_->widget(i);
    if (old->objectName() != name) continue;
    // Noted before the removal, because taking out the current tab makes another one current.
    const bool current = pages_->currentIndex() == i;
    pages_->removeTab(i);
    pages_->insertTab(i, page, title);
    if (current) pages_->setCurrentIndex(i);
    // removeTab does not delete the page. Deletion waits for the event loop, so events still under
    // way for the old page find it alive.
    old->deleteLater();
    return;
  }
  pages_->addTab(page, title);
}

// ---------------------------------------------------------------- the set

// "what (k of n): NAME" in the status line and the progress signal, posted
// to the window from the thread that loads or measures.
std::function<void(int, int, const std::string&)> TRonchiAnalysisForm::PostedEntryProgress(const char* what) {
  // Only the pointer of what is kept, and it is read later by the queued call, so it must point to
  // text that stays, such as a literal. The file name is copied.
  return [this, what](int index, int count, const std::string& file) {
    // Widgets may only be touched on their own thread, so the loading thread posts the text and
    // goes on without waiting.
    QMetaObject::invokeMethod(
        this,
        [this, what, index, count, file] {
          SetStatus(QString("%1 %2 of %3: %4 ...").arg(what).arg(index + 1).arg(count).arg(FileNameOf(file)));
          emit EntryProgress(index, count);
        },
        Qt::QueuedConnection);
  };
}

// Runs work on a second thread and returns when it has ended, while a local event loop keeps the
// window alive. To the caller it is an ordinary blocking call, errors included, but other handlers
// of the window can run in between.
void TRonchiAnalysisForm::RunBesideTheWindow(const std::function<void()>& work) {
  // The caller must have raised loading_ already, otherwise a click handled by the local loop
  // could change the set under the worker.
  assert(loading_);
  std::exception_ptr error;
  QEventLoop loop;
  {
    // The window keeps answering (tabs, views, menus); the loading state
    // keeps every editor of the set off until the work is done.
    TRonchiThread worker([&] {
      // An error must not leave the thread function, as that would end the program. It is kept
      // here and thrown again below on the window's thread.
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // Posted and not called directly: if the work ends before loop.exec has started, a direct
      // quit would be lost and the loop would never end, while a posted one waits for it.
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
  }
  // Thrown only after the block has ended the thread object, so the worker no longer writes to
  // error.
  if (error) std::rethrow_exception(error);
}

void TRonchiAnalysisForm::AddImages(const std::vector<std::string>& files) {
  // A set file among the files replaces the set: asked before anything is added.
  if (std::any_of(files.begin(), files.end(), [](const std::string& f) { return IsSetFileName(f); }) &&
      !ConfirmDiscard())
    return;
  TRonchiAddResult result;
  {
    // The block ends loading_ and the wait cursor before the views are refreshed below.
    // UpdateEnabling is called inside it, so the controls go off before the worker starts.
    TFlagGuard loading(loading_);
    UpdateEnabling();
    TBusyCursor cursor;
    // Taken from the field before the worker starts, so the images are measured with the
    // obstruction now on screen.
    model_.Set.Settings.Obstruction = ObstructionField();
    RunBesideTheWindow([&] { result = ::AddImages(model_.Set, files, PostedEntryProgress("Loading image")); });
  }
  // A set file replaces the whole set, so the selection and status of the images added before it
  // no longer matter.
  if (!result.SetFile.empty()) {
    // Images added before the set file was met have already changed the set. The result goes even
    // if opening the file then fails.
    if (result.Added > 0) ClearResult();
    // The question about unsaved changes was asked at the top, so OpenSet, which would ask again,
    // is not used.
    OpenSetNow(result.SetFile);
    return;
  }
  // A negative value leaves the selection as it was.
  if (result.Selected >= 0) model_.Selected = result.Selected;
  AfterSetChange();
  if (!result.Status.empty()) SetStatus(QString::fromStdString(result.Status));
  if (!result.Refused.empty()) ShowRefusedFiles(result);
}

// Reports files that were not taken. With two images added and one refused the heading reads "2
// image(s) added, 1 file(s) not added:"; with none added the first part is left out.
void TRonchiAnalysisForm::ShowRefusedFiles(const TRonchiAddResult& result) {
  QStringList lines;
  for (const std::string& line : result.Refused) lines << QString::fromStdString(line);
  const QString heading = result.Added > 0
                              ? QString("%1 image(s) added, %2 file(s) not added:").arg(result.Added).arg(lines.size())
                              : QString("%1 file(s) not added:").arg(lines.size());
  QString status = heading + " " + lines.join("; ");
  if (!result.Reference.empty()) status += " " + QString::fromStdString(result.Reference);
  SetStatus(status);
  // A test run has nobody to close a modal box, so it ends with the status line.
  if (TestRun) return;
  QMessageBox box(QMessageBox::Warning, "Add images", heading, QMessageBox::Ok, this);
  box.setObjectName("RefusedImagesBox");
  box.setInformativeText(lines.join("\n\n"));
  box.exec();
}

void TRonchiAnalysisForm::OpenSet(const std::string& path) {
  if (ConfirmDiscard()) OpenSetNow(path);
}

// Replaces the set without a question, so the caller must have got a yes from ConfirmDiscard.
// After reading the file it fills the window, measures all images beside it and then reports
// errors of the file or images that failed.
void TRonchiAnalysisForm::OpenSetNow(const std::string& path) {
  std::string error;
  // The views are refreshed even when opening fails, so they show whatever the model holds then.
  if (!model_.Document.Open(path, error)) {
    if (TestRun)
      SetStatus(QString::fromStdString(error));
    else
      QMessageBox::critical(this, "Image set", QString::fromStdString(error));
    RefreshAll();
    return;
  }
  {
    TFlagGuard guard(updating_);
    // Filled under updating_: otherwise SettingChange would mark the set just opened as edited.
    input_->SetFields(SettingsToWindow(model_.Set.Settings));
    input_->CalibrateCheck->setChecked(model_.Set.Settings.DarkEnabled);
  }
  int failures = 0;
  {
    TFlagGuard loading(loading_);
    UpdateEnabling();
    TBusyCursor cursor;
    RunBesideTheWindow([&] { failures = model_.Set.AnalyseAll(PostedEntryProgress("Measuring image")); });
  }
  model_.Selected = model_.Set.RefIndex;
  // ClearResult and RefreshAll are called on their own and not through AfterSetChange, which would
  // mark the newly opened set as changed and bring up the save question on closing.
  ClearResult();
  RefreshAll();
  ShowSetFile(path);
  ShowDarkFile();
  ShowNotes();
  const TRonchiDocument& doc = model_.Document;
  // Errors in the file come before the count of failed images, since Analyze refuses such a set.
  if (doc.HasErrors())
    SetStatus(QString::fromStdString(doc.ErrorsStatus()).replace("listed above", "listed on the Input page"));
  else if (failures == 0)
    SetStatus(QString("Set opened: %1 image(s). Check the settings, then Analyze.").arg(model_.Set.Count()));
  else
    SetStatus(QString("Set opened: %1 image(s), %2 could not be analysed - see the list.")
                  .arg(model_.Set.Count())
                  .arg(failures));
}

void TRonchiAnalysisForm::ShowNotes() {
  const TRonchiDocument& doc = model_.Document;
  input_->ShowNotes(doc.NoteLines(), doc.HasErrors());
}

// Returns the box without showing it. The caller owns it; ConfirmDiscard deletes it when it
// returns.
QMessageBox* TRonchiAnalysisForm::CreateUnsavedChangesBox(QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Warning, "Image set",
                              "The image set has changes that are not saved.\n\nSave them before you go on?",
                              QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
  box->setObjectName("UnsavedChangesBox");
  // Enter saves and Esc goes back, so neither key throws changes away.
  box->setDefaultButton(QMessageBox::Save);
  box->setEscapeButton(QMessageBox::Cancel);
  return box;
}

// True means the caller may replace the set or close the window. Save counts as a yes only if the
// file was written.
bool TRonchiAnalysisForm::ConfirmDiscard() {
  // An empty set is never asked about, even when its document counts as modified.
  if (TestRun || !model_.Document.Modified() || model_.Set.Count() == 0) return true;
  const std::unique_ptr<QMessageBox> box(CreateUnsavedChangesBox(this));
  const int answer = box->exec();
  if (answer == QMessageBox::Discard) return true;
  if (answer != QMessageBox::Save) return false;
  // With a known file the set is written there at once. A failed save gives false, so the caller
  // stops and the changes remain.
  if (!model_.SetFileName.empty()) return SaveSetTo(model_.SetFileName);
  SaveSetClick();
  // SaveSetClick returns nothing, so the modified state tells whether it saved; a cancelled dialog
  // leaves it set.
  return !model_.Document.Modified();
}

bool TRonchiAnalysisForm::ReadSettings(std::string& errorText) {
  return model_.Document.ApplySettings(input_->Fields(), errorText);
}

bool TRonchiAnalysisForm::SaveSetTo(const std::string& path) {
  std::string error;
  // The file is written only if the fields of the window were accepted; error then holds the
  // message of the step that failed.
  const bool ok = ReadSettings(error) && model_.Document.Save(path, error);
  if (!ok) {
    if (TestRun)
      SetStatus(QString::fromStdString(error));
    else
      QMessageBox::critical(this, "Image set", QString::fromStdString(error));
    return false;
  }
  ShowSetFile(path);
  ShowNotes();
  UpdateEnabling();
  SetStatus("Image set saved: " + QString::fromStdString(path));
  model_.NotifyChanged();
  return true;
}

void TRonchiAnalysisForm::ShowSetFile(const std::string& path) {
  input_->SetFileLabel->setText(SetFileLine(path));
  input_->SetFileLabel->setToolTip(QString::fromStdString(path));
}

void TRonchiAnalysisForm::ShowDarkFile() {
  input_->CalibrationLabel->setText(CalibrationLine(model_.Set.Settings));
}

// Makes an image the selected one. Only loading blocks it, so another image can be looked at
// during a calculation. Selecting is no edit: the document and the result stay as they are.
void TRonchiAnalysisForm::SelectImage(int index) {
  if (loading_) return;
  // An index that is already selected returns here, so refilling the views cannot start a second
  // round.
  if (index < 0 || index >= model_.Set.Count() || index == model_.Selected) return;
  model_.Selected = index;
  RefreshAll();
  model_.NotifyChanged();
}

void TRonchiAnalysisForm::RemoveClick() {
  if (IsBusy() || !HasSelection()) return;
  model_.Set.Delete(model_.Selected);
  // Removing the last of three images moves the selection from 2 to 1. Removing the only image
  // gives -1, no selection.
  if (model_.Selected >= model_.Set.Count()) model_.Selected = model_.Set.Count() - 1;
  AfterSetChange();
}

// Swaps places by step, -1 for up and +1 for down, and keeps the moved image selected. At either
// end of the list nothing happens and the result stays.
void TRonchiAnalysisForm::MoveClick(int step) {
  if (IsBusy() || !HasSelection()) return;
  const int target = model_.Selected + step;
  if (target < 0 || target >= model_.Set.Count()) return;
  model_.Set.Move(model_.Selected, target);
  model_.Selected = target;
  AfterSetChange();
}

void TRonchiAnalysisForm::SetReferenceClick() {
  if (IsBusy() || !HasSelection()) return;
  // The text is kept and shown after the refresh, so that it is the last word in the status line.
  const std::string status = RebaseReference(model_.Set, model_.Selected);
  AfterSetChange();
  SetStatus(QString::fromStdString(status));
}

void TRonchiAnalysisForm::AutoOrientationClick() {
  if (IsBusy()) return;
  // The returned text holds one change per line and is empty when nothing was changed.
  const QString proposals = QString::fromStdString(AutoOrient(model_.Set, true));
  AfterSetChange();
  if (proposals.isEmpty()) {
    SetStatus("The entered orientation of every image matches its lines - nothing changed.");
    return;
  }
  // The lines are joined for the status line: "a\r\nb" becomes "a; b". The box below keeps the
  // line breaks and only drops the carriage returns.
  SetStatus("Orientation corrected: " + QString(proposals).replace("\r\n", "; "));
  if (!TestRun) QMessageBox::information(this, "Auto orientation", "Changed:\n" + QString(proposals).remove('\r'));
}

// Takes over all plain fields of the edited panel, not only the one that changed, so the panel
// must hold the complete state of the selected entry. Nothing is measured again. The steps at the
// end are those of AfterSetChange without refilling the source panel.
void TRonchiAnalysisForm::DetailChange(TRonchiEntryPanel* source) {
  if (updating_ || !HasSelection()) return;
  TRonchiImageEntry& e = model_.Set.Item(model_.Selected);
  SetEntryEnabled(e, source->Use->isChecked());
  SetEntrySide(e, source->Side->currentIndex());
  SetEntryDistance(e, source->Distance->text().toStdString());
  SetEntryGratingTurn(e, source->Turn->currentText().toStdString());
  SetEntryOrientation(e, source->Orientation->currentIndex());
  // Index 1 stands for -90 degrees; any other index, including -1 for no choice, gives +90.
  SetEntryCameraTurn(e, source->Camera->currentIndex() == 1 ? -90 : 90);
  // Only the other panel is filled. Writing to the one being edited could disturb the text the
  // user is typing; just its side display is brought up to date.
  FillDetail(source == input_->Panel ? geometry_->Panel : input_->Panel);
  {
    TFlagGuard guard(updating_);
    source->ShowSide(e);
  }
  model_.Document.Edited();
  ClearResult();
  AnalyseOrientation(model_.Set);
  FillImageGrid();
  {
    TFlagGuard guard(updating_);
    FillSelectionInfo();
  }
  RefreshGeometry();
  UpdateEnabling();
}

bool TRonchiAnalysisForm::SameFileAsLoaded(int index) {
  // A measurement reads the file again: one that changed since it was
  // loaded is said, and the entry keeps the measurement of the file it had.
  const TRonchiImageEntry& entry = model_.Set.Item(index);
  // Without a loaded image, or with a recorded size of 0, there is nothing to compare the file
  // with, and the measurement may go on.
  if (!entry.Loaded || entry.Source.Size == 0) return true;
  const std::string changed = EntryFileChanged(entry);
  if (changed.empty()) return true;
  if (TestRun)
    SetStatus(QString::fromStdString(changed));
  else
    QMessageBox::critical(this, "Image set", QString::fromStdString(changed));
  {
    TFlagGuard guard(updating_);
    FillSelectionInfo();
  }
  return false;
}

// Measures one image again and treats it as an edit. Unlike loading it runs on the window's own
// thread, so the window does not respond until it is done; the wait cursor shows that.
void TRonchiAnalysisForm::Remeasure(int index, bool autoPupil) {
  if (!SameFileAsLoaded(index)) return;
  model_.Set.Settings.Obstruction = ObstructionField();
  {
    TBusyCursor cursor;
    model_.Set.AnalyseEntry(index, autoPupil);
  }
  AfterSetChange();
}

void TRonchiAnalysisForm::ChannelChange(TRonchiEntryPanel* source) {
  if (updating_ || !HasSelection()) return;
  // Checked before the channel is set, so a file that has changed on disk leaves the entry as it
  // was.
  if (!SameFileAsLoaded(model_.Selected)) return;
  model_.Set.Settings.Obstruction = ObstructionField();
  {
    TBusyCursor cursor;
    SetEntryChannel(model_.Set, model_.Selected, source->Channel->currentIndex());
  }
  AfterSetChange();
}

void TRonchiAnalysisForm::PupilChange(TRonchiEntryPanel* source) {
  if (updating_ || !HasSelection() || !model_.Set.Item(model_.Selected).Loaded) return;
  // A radius of 0 would leave no pupil to measure in, so the entry keeps its old one.
  if (!(source->PupilR->value() > 0)) return;
  if (!SameFileAsLoaded(model_.Selected)) return;
  model_.Set.Settings.Obstruction = ObstructionField();
  {
    TBusyCursor cursor;
    SetEntryPupil(model_.Set, model_.Selected, source->PupilX->value(), source->PupilY->value(),
                  source->PupilR->value());
  }
  AfterSetChange();
}

// Does not copy the fields into the set; ReadSettings does that before saving, where a wrong value
// can be reported. The pictures are redrawn at once because they use the obstruction field.
void TRonchiAnalysisForm::SettingChange() {
  if (updating_) return;
  // Every field the fit reads: the result on screen no longer belongs to the settings.
  model_.Document.Edited();
  ClearResult();
  RefreshGeometry();
}

// ---------------------------------------------------------------- calibration

void TRonchiAnalysisForm::ReanalyzeAllForDark() {
  TRonchiImageSet& set = model_.Set;
  // Reset before the first image is measured, so that none of them still uses the earlier
  // calibration.
  set.ResetCalibration();
  set.Settings.Obstruction = ObstructionField();
  {
    TFlagGuard loading(loading_);
    UpdateEnabling();
    TBusyCursor cursor;
    // Beside the window, as loading: a set of large photos takes seconds.
    const auto progress = PostedEntryProgress("Measuring image");
    RunBesideTheWindow([&] {
      for (int i = 0; i < set.Count(); ++i) {
        // An entry whose image was not loaded has nothing to measure and is passed over.
        if (!set.Item(i).Loaded) continue;
        progress(i, set.Count(), set.Item(i).File);
        // A pupil set by hand is kept; only the others are searched again.
        set.AnalyseEntry(i, !set.Item(i).ManualPupil);
      }
    });
  }
  AfterSetChange();
}

// Switching off measures all images again without calibration, and switching on with frames chosen
// measures them with it. Switched on without frames it opens the dialog, and CalibrationClick
// unticks the box again if none are chosen.
void TRonchiAnalysisForm::CalibrateCheckClick() {
  if (updating_) return;
  TRonchiSetSettings& s = model_.Set.Settings;
  s.DarkEnabled = input_->CalibrateCheck->isChecked();
  if (!s.DarkEnabled)
    ReanalyzeAllForDark();
  else if (!CalibListsEmpty(CalibFilesWithDark(s.DarkFile, s.CalibFiles)))
    ReanalyzeAllForDark();
  else
    CalibrationClick();
}

void TRonchiAnalysisForm::CalibrationClick() {
  if (IsBusy()) return;
  TRonchiSetSettings& s = model_.Set.Settings;
  // The dialog works on copies, so Cancel leaves the settings as they were.
  std::string dark = s.DarkFile;
  TVexoCalibFiles files = s.CalibFiles;
  const bool ok = ExecuteCalibDialog(this, dark, files, QString::fromStdString(settings_.ImagesFolder));
  if (ok) {
    s.DarkFile = dark;
    s.CalibFiles = files;
  }
  // Worked out after the new lists are taken over. Cancelling while frames are set enters neither
  // branch below, so nothing is measured again and the result stays.
  const bool any = !CalibListsEmpty(CalibFilesWithDark(s.DarkFile, s.CalibFiles));
  if (ok && any) {
    // Accepting the dialog with frames switches calibration on, even if the box was not ticked
    // before.
    s.DarkEnabled = true;
    {
      TFlagGuard guard(updating_);
      input_->CalibrateCheck->setChecked(true);
    }
    ShowDarkFile();
    ReanalyzeAllForDark();
  } else if (!any) {
    // Kept before the flag is cleared, since it tells whether the images were measured with
    // calibration on.
    const bool wasOn = s.DarkEnabled;
    {
      TFlagGuard guard(updating_);
      input_->CalibrateCheck->setChecked(false);
    }
    s.DarkEnabled = false;
    ShowDarkFile();
    // Images calibrated with frames that are now gone are measured again without them.
    if (wasOn) ReanalyzeAllForDark();
  }
}

// ---------------------------------------------------------------- dialogs

void TRonchiAnalysisForm::AddImagesClick() {
  // The action's own state already covers the busy state and the limit on images, as
  // UpdateEnabling sets it from both.
  if (!ActAddImages->isEnabled()) return;
  const QStringList files =
      QFileDialog::getOpenFileNames(this, "Add Ronchigrams", QString::fromStdString(settings_.ImagesFolder),
                                    QString::fromStdString(ImageFileDialogFilter()));
  if (files.isEmpty()) return;
  // The folder of the first file is where the dialog starts next time.
  settings_.ImagesFolder = FolderOf(files.front()).toStdString();
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(f.toStdString());
  AddImages(paths);
  pages_->setCurrentWidget(input_);
}

void TRonchiAnalysisForm::OpenSetClick() {
  // The question comes before the file dialog, so Cancel spares the user the choice of a file.
  // That is why OpenSetNow is called below and not OpenSet.
  if (IsBusy() || !ConfirmDiscard()) return;
  QFileDialog dialog(this, "Open image set", QString::fromStdString(settings_.SetsFolder), kSetFilter);
  dialog.setObjectName("OpenSetDialog");
  dialog.setNameFilters({kSetFilter, "All files (*)"});
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix("ronchiset");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().front();
  settings_.SetsFolder = FolderOf(path).toStdString();
  OpenSetNow(path.toStdString());
  pages_->setCurrentWidget(input_);
}

void TRonchiAnalysisForm::SaveSetClick() {
  if (IsBusy() || model_.Set.Count() == 0) return;
  std::string error;
  // Checked before the dialog, so a wrong field is reported before a name is chosen. SaveSetTo
  // reads the settings again, as it is also called without this dialog.
  if (!ReadSettings(error)) {
    QMessageBox::critical(this, "Image set", QString::fromStdString(error));
    return;
  }
  QString proposed;
  if (!model_.SetFileName.empty()) {
    proposed = QString::fromStdString(model_.SetFileName);
  } else {
    // A set without a file is named after its first image: "/data/m1.png" proposes
    // "/data/m1.ronchiset", or "/sets/m1.ronchiset" when "/sets" is the remembered folder.
    const fs::path first(model_.Set.Item(0).File);
    const std::string name = fs::path(first.filename()).replace_extension(".ronchiset").string();
    const std::string folder = settings_.SetsFolder.empty() ? first.parent_path().string() : settings_.SetsFolder;
    proposed = QString::fromStdString((fs::path(folder) / name).string());
  }
  QFileDialog dialog(this, "Save image set", proposed, kSetFilter);
  dialog.setObjectName("SaveSetDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("ronchiset");
  dialog.selectFile(proposed);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().front();
  settings_.SetsFolder = FolderOf(path).toStdString();
  SaveSetTo(path.toStdString());
}

// Looks beside the program first, then in an unpacked package and last in the system's data
// folders, so a copy delivered with the program wins over an installed one.
QString TRonchiAnalysisForm::UserGuidePath() {
  const QString program = QCoreApplication::applicationFilePath();
  const QString name = QString::fromStdString(ProgramKey(program.toStdString())) + "-UserGuide.pdf";
  const QString beside = QCoreApplication::applicationDirPath() + "/Help/" + name;
  if (QFileInfo::exists(beside)) return beside;
  // An installed program keeps its guide in the data folder: /usr/share/vexoronchi/Help, or
  // share/vexoronchi/Help beside the bin folder of an unpacked package.
  const QString unpacked =
      QDir(QCoreApplication::applicationDirPath() + "/../share/vexoronchi/Help").absoluteFilePath(name);
  if (QFileInfo::exists(unpacked)) return unpacked;
  const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation, "vexoronchi/Help/" + name);
  // If the guide is nowhere, the path beside the program is returned although it does not exist;
  // UserGuideClick checks that and names it in its message.
  return installed.isEmpty() ? beside : installed;
}

void TRonchiAnalysisForm::UserGuideClick() {
  const QString path = UserGuidePath();
  if (!QFileInfo::exists(path)) {
    QMessageBox::critical(this, "User guide", "User guide not found:\n" + path);
    return;
  }
  // A false result means the desktop could not open the file; only then does the box below offer
  // the folder or the path.
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return;
  // No program opens PDF files here: the user gets the path and its folder.
  const QString native = QDir::toNativeSeparators(path);
  QMessageBox box(QMessageBox::Warning, "User guide",
                  "PDF extension not associated: no program is set to open PDF files.\n\nThe user guide is:\n" + native,
                  QMessageBox::Close, this);
  box.setObjectName("UserGuideBox");
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* folder = box.addButton("Open folder", QMessageBox::ActionRole);
  folder->setObjectName("OpenGuideFolderButton");
  QPushButton* copy = box.addButton("Copy path", QMessageBox::ActionRole);
  copy->setObjectName("CopyGuidePathButton");
  box.setDefaultButton(folder);
  box.exec();
  if (box.clickedButton() == copy) {
    QGuiApplication::clipboard()->setText(native);
    SetStatus("Path of the user guide copied: " + native);
  } else if (box.clickedButton() == folder) {
    const QString dir = QFileInfo(path).absolutePath();
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
      SetStatus("Folder of the user guide opened: " + QDir::toNativeSeparators(dir));
    } else {
      // The last way out: with neither the file nor its folder opening, the path goes to the
      // clipboard.
      QGuiApplication::clipboard()->setText(native);
      SetStatus("The folder cannot be opened either - path of the user guide copied: " + native);
    }
  }
}

// Where an export dialog starts: the folder used last, else that of the set file, else that of the
// first image. It is empty when none of these is known.
std::string TRonchiAnalysisForm::OutputFolder() const {
  if (!settings_.OutputFolder.empty()) return settings_.OutputFolder;
  if (!model_.SetFileName.empty()) return fs::path(model_.SetFileName).parent_path().string();
  if (!model_.Set.Items.empty()) return fs::path(model_.Set.Items.front().File).parent_path().string();
  return {};
}

void TRonchiAnalysisForm::AboutClick() { ShowProgramAbout(this); }

// Asks about doubtful results and for a file name, then leaves the writing to ExportDftFringeTo.
// No is the default answer to the warning, and closing that box counts as No.
void TRonchiAnalysisForm::ExportDftFringe(const TRonchiAnalysisRun& run) {
  if (IsBusy() || !run.HasResult) return;
  const std::string warning = ExportWarning(run.Observations, run.Result, run.Validated, run.Validation);
  if (!warning.empty() &&
      QMessageBox::warning(this, "DFTFringe export", QString::fromStdString(warning) + "\n\nExport anyway?",
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // A run named "m1" with the output folder "/out" proposes "/out/m1-Ronchi.wft".
  const QString proposed = QString::fromStdString((fs::path(OutputFolder()) / (run.BaseName + "-Ronchi.wft")).string());
  QFileDialog dialog(this, "Export the Ronchi wavefront for DFTFringe", proposed, "DFTFringe wavefront (*.wft)");
  dialog.setObjectName("ExportWftDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("wft");
  dialog.selectFile(proposed);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().front();
  settings_.OutputFolder = FolderOf(path).toStdString();
  // Passes on that there was a warning, so the status line repeats it after the file is saved.
  ExportDftFringeTo(run, path.toStdString(), !warning.empty());
}

bool TRonchiAnalysisForm::ExportDftFringeTo(const TRonchiAnalysisRun& run, const std::string& path, bool warned) {
  // The ending is replaced, not added: "map.txt" becomes "map.wft", and a name without an ending
  // gets one.
  const std::string file = fs::path(path).replace_extension(".wft").string();
  try {
    // The document's own result is written only while it is current.
    if (&run == &model_.Document.Run())
      model_.Document.ExportWft(file);
    else
      ExportRonchiWft(file, run.Result, run.Instrument);
  } catch (const std::exception& e) {
    // A failed export ends here as a message and false; the exception does not reach the caller.
    if (TestRun)
      SetStatus(e.what());
    else
      QMessageBox::critical(this, "DFTFringe export", e.what());
    return false;
  }
  QString status = "DFTFringe WFT file saved: " + QString::fromStdString(file);
  if (warned) status += " - orientation only (see DFTFRINGE EXPORT in the protocol).";
  const std::string excluded = ExcludedAberrations(run.Options);
  if (!excluded.empty()) status += " Without the excluded " + QString::fromStdString(excluded) + " (as the evaluated result).";
  SetStatus(status);
  return true;
}

// ---------------------------------------------------------------- settings, events

void TRonchiAnalysisForm::LoadSettings() {
  // A path given to the constructor is used as it is. Only the program's own path goes through
  // MigrateSettings, which has to run before the file is loaded.
  if (settingsPath_.isEmpty()) {
    const std::string exe = QCoreApplication::applicationFilePath().toStdString();
    const std::string path = SettingsPath(exe);
    MigrateSettings(exe, path);
    settingsPath_ = QString::fromStdString(path);
  }
  LoadSettingsFile(settingsPath_.toStdString(), settings_);
  // Keeps the loaded fields from being handled as edits by SettingChange.
  TFlagGuard guard(updating_);
  input_->SetFields(settings_.Fields);
}

// Collects the fields and the window state now and not as they change, so it must run while the
// widgets still exist; closeEvent calls it before the window closes.
bool TRonchiAnalysisForm::SaveSettings() {
  settings_.Fields = input_->Fields();
  settings_.ImagesFolder = ImagesFolderToRemember(model_.Set, settings_.ImagesFolder);
  settings_.Maximized = isMaximized();
  return SaveSettingsFile(settingsPath_.toStdString(), settings_);
}

void TRonchiAnalysisForm::closeEvent(QCloseEvent* event) {
  // While a worker loads, RunBesideTheWindow still stands on the call stack and uses this window.
  // Closing is refused without a question until it has returned.
  if (loading_) {
    event->ignore();
    return;
  }
  if (!ConfirmDiscard()) {
    event->ignore();
    return;
  }
  // Test runs leave the settings file untouched.
  if (!TestRun) SaveSettings();
  QMainWindow::closeEvent(event);
}

void TRonchiAnalysisForm::dragEnterEvent(QDragEnterEvent* event) {
  // A drag that is not accepted here gives no drop later.
  if (event->mimeData()->hasUrls() && !IsBusy()) event->acceptProposedAction();
}

void TRonchiAnalysisForm::dropEvent(QDropEvent* event) {
  // Tested again, because work may have started between the drag entering and the drop.
  if (IsBusy()) return;
  std::vector<std::string> files;
  // Links to web pages and other places that are not local files are passed over; if nothing is
  // left, the drop is not accepted.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
  if (files.empty()) return;
  event->acceptProposedAction();
  AddImages(files);
  pages_->setCurrentWidget(input_);
}

bool TRonchiAnalysisForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == logo_ && event->type() == QEvent::MouseButtonRelease) {
    AboutClick();
    // True ends the handling of the release here; all other events go on to the base class.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}
