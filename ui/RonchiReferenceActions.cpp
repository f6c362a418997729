/*
 * Lets the user pick a stored result as the reference and hands it to the result page for
 * comparison. A menu action runs a file or folder dialog, the chosen path goes to
 * OpenReferenceResult, and the document loads and keeps the reference while the page gets only a
 * pointer to it. The page must therefore be told whenever the document's reference changes, as
 * both the opening and the clearing path do here.
 */
#include "ui/RonchiReferenceActions.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTabWidget>

#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiResultPage.h"

namespace {

const char kReferenceTitle[] = "Reference result";

// Null when the form's page is absent or of another type; callers then skip the page and still
// update the document and the status line.
TRonchiResultPage* ResultPageOf(TRonchiAnalysisForm& form) {
  return qobject_cast<TRonchiResultPage*>(form.ResultPage());
}

// The chosen file or folder, empty when the user cancelled.
QString ChooseReference(TRonchiAnalysisForm& form, bool folder) {
  QFileDialog dialog(&form, folder ? "Open reference folder" : "Open reference result",
                     QString::fromStdString(form.OutputFolder()));
  dialog.setObjectName(folder ? "OpenReferenceFolderDialog" : "OpenReferenceDialog");
  if (folder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({"Results (*.json *.wft)", "All files (*)"});
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

}  // namespace

bool OpenReferenceResult(TRonchiAnalysisForm& form, const std::string& path) {
  std::string error;
  if (!form.Document().OpenReference(path, error)) {
    // A modal box would hold up a test run until it was closed, so the error goes to the status
    // line there. The page and its tabs stay as they were.
    if (form.TestRun)
      form.SetStatus(QString::fromStdString(std::string(kReferenceTitle) + ": " + error));
    else
      QMessageBox::critical(&form, kReferenceTitle, QString::fromStdString(error));
    return false;
  }
  const TRonchiStoredResult* reference = form.Document().Reference();
  if (TRonchiResultPage* page = ResultPageOf(form)) {
    page->SetReference(reference);
    form.Pages()->setCurrentWidget(page);
    page->Tabs()->setCurrentWidget(page->CompareTab());
  }
  form.SetStatus(QString::fromStdString("Reference result: " + reference->Path +
                                        (reference->Date.empty() ? "" : " of " + reference->Date)));
  form.UpdateEnabling();
  return true;
}

void ConnectReferenceActions(TRonchiAnalysisForm& form) {
  TRonchiAnalysisForm* window = &form;
  const auto make = [window](const char* text, const char* name, const char* tip) {
    auto* action = new QAction(text, window);
    action->setObjectName(name);
    action->setToolTip(tip);
    action->setStatusTip(tip);
    return action;
  };
  QAction* open = make("Open &reference result...", "ActOpenReference",
                       "Compares the result with an earlier one: a result.json, or a .wft of this program or of DFTFringe");
  QAction* openFolder = make("Open reference &folder...", "ActOpenReferenceFolder",
                             "Compares the result with the result saved in a folder (its result.json, else wavefront.wft)");
  QAction* clear = make("Clear reference", "ActClearReference", "Stops comparing with the reference result");
  clear->setEnabled(false);
  if (auto* file = form.findChild<QMenu*>("FileMenu")) {
    // Both inserts go before Exit, so the separator lands between "Clear reference" and Exit.
    // Without a menu named FileMenu the actions exist but are in no menu.
    file->insertActions(form.ActExit, {open, openFolder, clear});
    file->insertSeparator(form.ActExit);
  }
  const auto choose = [window](bool folder) {
    const QString path = ChooseReference(*window, folder);
    if (!path.isEmpty()) OpenReferenceResult(*window, path.toStdString());
  };
  QObject::connect(open, &QAction::triggered, window, [choose] { choose(false); });
  QObject::connect(openFolder, &QAction::triggered, window, [choose] { choose(true); });
  QObject::connect(clear, &QAction::triggered, window, [window] {
    // The page's pointer is reset in the same slot, before the event loop can repaint from a
    // reference the document has dropped.
    window->Document().ClearReference();
    if (TRonchiResultPage* page = ResultPageOf(*window)) page->SetReference(nullptr);
    window->SetStatus("Reference result cleared.");
  });
  // Clear is offered while there is a reference; the document tells of every change.
  const auto enable = [window, clear] { clear->setEnabled(window->Document().Reference() != nullptr); };
  QObject::connect(window, &TRonchiAnalysisForm::SetChanged, clear, enable);
  // Slots of one signal run in connection order, so these come after the opening and clearing
  // slots above, when the dialog has closed and the document holds the new state.
  QObject::connect(open, &QAction::triggered, clear, enable);
  QObject::connect(openFolder, &QAction::triggered, clear, enable);
  QObject::connect(clear, &QAction::triggered, clear, enable);
}
