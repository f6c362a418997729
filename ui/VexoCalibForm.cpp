/*
 * Lets the user edit one list of files per calibration kind and try the lists out before accepting
 * them. Lists and buttons carry their kind's number as a property, so a single slot per action
 * serves all the groups by asking which button sent the signal. While the dialog is open the list
 * widgets are the only store: ExecuteCalibDialog fills them from the caller's dark file and lists,
 * and writes back only after OK. Each edit clears the info box, because its text would describe
 * the former lists.
 */
#include "ui/VexoCalibForm.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QShowEvent>

#include <algorithm>

#include "imageio/RonchiImageLoad.h"
#include "imageset/RonchiSetCalib.h"
#include "ui/VexoScreenFit.h"

namespace {

constexpr char kIntroduction[] =
    "Each image becomes (image - dark) / normalised flat + the median of the dark (the background level stays). "
    "Every part is optional: with a dark only, only the dark is subtracted (as before). One file of a kind is used "
    "directly; two files are averaged, more are combined by the per-pixel median. Each flat is reduced by the flat "
    "dark (or the bias) and normalised by its own median. With a bias the thermal part (dark - bias) is scaled to "
    "the EXPTIME of FITS images whose exposure differs. The frames must have the size, binning and orientation of "
    "the images (FITS, PNG, TIFF, ...).";
// Captions and names are indexed by the kind's number, so their order must match TVexoCalibKind.
// The names also form the object names, such as "FlatDarkList" or "FlatDarkAddButton".
constexpr const char* kCaptions[kCalibKindCount] = {
    "Dark (same exposure and temperature as the images)", "Flat (evenly lit field)",
    "Flat dark (exposure of the flats)", "Bias / offset (shortest exposure, optional)"};
constexpr const char* kNames[kCalibKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};

}  // namespace

// A null control or a missing property counts as 0, and a number that is too large becomes the
// last kind (7 gives 3), so the result can be used as an index into Lists without a further check.
TVexoCalibKind TVexoCalibForm::KindOfControl(const QObject* control) {
  const int tag = control ? control->property("CalibKind").toInt() : 0;
  return TVexoCalibKind(std::clamp(tag, 0, kCalibKindCount - 1));
}

TVexoCalibForm::TVexoCalibForm(QWidget* parent) : QDialog(parent) {
  setObjectName("VexoCalibForm");
  setWindowTitle("Calibration frames");
  // The flags already set are kept and only the maximise button is added, which gives long paths
  // more room.
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  setMinimumSize(600, 480);
  resize(760, 640);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 4);
  auto* intro = new QLabel(kIntroduction, this);
  intro->setObjectName("CalibIntroLabel");
  intro->setWordWrap(true);
  intro->setMinimumHeight(80);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(intro);

  auto* groups = new QGridLayout;
  groups->setHorizontalSpacing(8);
  groups->setVerticalSpacing(6);
  // Two groups to a row: k = 2 goes to row 1, column 0 and k = 3 to row 1, column 1.
  for (int k = 0; k < kCalibKindCount; ++k) {
    auto* box = new QGroupBox(kCaptions[k], this);
    box->setObjectName(QString("%1Group").arg(kNames[k]));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(6, 6, 6, 6);
    auto* list = new QListWidget(box);
    list->setObjectName(QString("%1List").arg(kNames[k]));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setProperty("CalibKind", k);
    Lists[k] = list;
    row->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    // The slots are member pointers, so a further action needs only one more row here and its
    // slot.
    const struct {
      const char* Text;
      const char* Name;
      void (TVexoCalibForm::*Slot)();
    } kButtons[] = {{"Add...", "Add", &TVexoCalibForm::AddClick},
                    {"Remove", "Remove", &TVexoCalibForm::RemoveClick},
                    {"Clear", "Clear", &TVexoCalibForm::ClearClick}};
    for (const auto& b : kButtons) {
      auto* button = new QPushButton(b.Text, box);
      button->setObjectName(QString("%1%2Button").arg(kNames[k], b.Name));
      // KindOfControl reads this back in the slots; without it the button would act on kind 0.
      button->setProperty("CalibKind", k);
      button->setMinimumSize(90, 30);
      // Push buttons in a dialog are auto-default unless told otherwise, and one with the focus
      // would then take the Enter key from OK.
      button->setAutoDefault(false);
      connect(button, &QPushButton::clicked, this, b.Slot);
      buttons->addWidget(button);
    }
    buttons->addStretch(1);
    row->addLayout(buttons);
    groups->addWidget(box, k / 2, k % 2);
  }
  layout->addLayout(groups, 1);

  Info = new QPlainTextEdit(this);
  Info->setObjectName("CalibInfoBox");
  Info->setReadOnly(true);
  Info->setFixedHeight(110);
  QFont mono("Liberation Mono");
  mono.setStyleHint(QFont::Monospace);
  Info->setFont(mono);
  layout->addWidget(Info);

  auto* bar = new QHBoxLayout;
  CheckButton = new QPushButton("Check the frames", this);
  CheckButton->setObjectName("CalibCheckButton");
  CheckButton->setMinimumSize(190, 32);
  CheckButton->setAutoDefault(false);
  connect(CheckButton, &QPushButton::clicked, this, &TVexoCalibForm::CheckClick);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("CalibOkButton");
  ok->setDefault(true);
  ok->setMinimumSize(100, 32);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("CalibCancelButton");
  cancel->setMinimumSize(100, 32);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  bar->addWidget(CheckButton);
  bar->addStretch(1);
  bar->addWidget(ok);
  bar->addWidget(cancel);
  layout->addLayout(bar);
}

// Replaces what the lists show and takes the paths as they are; the check for duplicates is made
// only in AddFiles.
void TVexoCalibForm::SetLists(const TVexoCalibFiles& lists) {
  for (TVexoCalibKind kind : kCalibKinds) {
    Lists[kind]->clear();
    for (const std::string& file : lists[kind]) Lists[kind]->addItem(QString::fromStdString(file));
  }
  Info->clear();
}

// The item texts are the paths themselves, read back in the order shown. A kind without items
// gives an empty list.
TVexoCalibFiles TVexoCalibForm::ListsOfDialog() const {
  TVexoCalibFiles lists;
  for (TVexoCalibKind kind : kCalibKinds)
    for (int i = 0; i < Lists[kind]->count(); ++i) lists[kind].push_back(Lists[kind]->item(i)->text().toStdString());
  return lists;
}

void TVexoCalibForm::AddFiles(TVexoCalibKind kind, const QStringList& files) {
  QListWidget* list = Lists[kind];
  for (const QString& file : files) {
    bool listed = false;
    // The search covers items added earlier in this same call, so "A.fits" followed by "a.fits" in
    // files adds only the first.
    for (int i = 0; i < list->count() && !listed; ++i)
      listed = list->item(i)->text().compare(file, Qt::CaseInsensitive) == 0;
    if (!listed) list->addItem(file);
  }
  // The folder is taken over even when all the files were already listed, so the next Add opens
  // where the user last was.
  if (!files.isEmpty()) InitialFolder = QFileInfo(files.front()).absolutePath();
  Info->clear();
}

void TVexoCalibForm::AddClick() {
  // sender() is only valid while a slot runs from a signal; in a direct call it is null and kind 0
  // is used.
  const TVexoCalibKind kind = KindOfControl(sender());
  const QString title = "Add " + QString::fromStdString(CalibKindName(kind)).toLower() + " frames";
  const QStringList files =
      QFileDialog::getOpenFileNames(this, title, InitialFolder, QString::fromStdString(ImageFileDialogFilter()));
  // A cancelled file dialog returns no files, and then the lists, the start folder and the info
  // text all stay.
  if (!files.isEmpty()) AddFiles(kind, files);
}

void TVexoCalibForm::RemoveClick() {
  QListWidget* list = Lists[KindOfControl(sender())];
  // Runs backwards because removing a row moves the later ones up: with rows 1 and 2 selected, a
  // forward loop would remove row 1 and step over the other. takeItem hands the item to the
  // caller, hence the delete.
  for (int i = list->count() - 1; i >= 0; --i)
    if (list->item(i)->isSelected()) delete list->takeItem(i);
  Info->clear();
}

void TVexoCalibForm::ClearClick() {
  Lists[KindOfControl(sender())]->clear();
  Info->clear();
}

// Checks the lists as they stand in the dialog, accepted or not, and changes nothing but the info
// text.
void TVexoCalibForm::CheckClick() {
  const TVexoCalibFiles lists = ListsOfDialog();
  if (CalibListsEmpty(lists)) {
    Info->setPlainText("No calibration frame chosen - the images are used as loaded.");
    return;
  }
  // Override cursors are stacked for the whole application, so this one needs exactly one restore.
  // The catch turns a failed summary into text and lets control reach that restore.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString text;
  try {
    text = QString::fromStdString(CalibrationSummary(lists));
  } catch (const std::exception& e) {
    text = QString("ERROR: ") + e.what();
  }
  QApplication::restoreOverrideCursor();
  Info->setPlainText(text);
}

bool ExecuteCalibDialog(QWidget* owner, std::string& darkFile, TVexoCalibFiles& files, const QString& initialFolder) {
  TVexoCalibForm dialog(owner);
  dialog.SetLists(JoinDarkFile(darkFile, files));
  // An existing folder from the caller comes first, then the folder of the dark file; otherwise
  // the start folder stays unset.
  if (!initialFolder.isEmpty() && QFileInfo(initialFolder).isDir())
    dialog.InitialFolder = initialFolder;
  else if (!darkFile.empty())
    dialog.InitialFolder = QFileInfo(QString::fromStdString(darkFile)).absolutePath();
  if (dialog.exec() != QDialog::Accepted) return false;
  // The caller's dark file and lists are written only here, so leaving by Cancel or by closing the
  // window cannot alter them.
  SplitDarkFile(dialog.ListsOfDialog(), darkFile, files);
  return true;
}

void TVexoCalibForm::showEvent(QShowEvent* event) {
  // Only a show made by the program is fitted; one that comes from the window system keeps the
  // size the user gave.
  if (!event->spontaneous()) FitWindowToScreen(this);
  QDialog::showEvent(event);
}
