/*
 * Carries a finished analysis run into protocol files or into the protocol window. Saving goes
 * from the file dialog to SaveProtocolTo, which first captures the tab pages as pictures and then
 * writes the text, picture and PDF files under one base name. Showing builds the form from the run
 * and the result page's images, and hands it the same save action that the main window uses.
 * ConnectProtocolActions ties both to the main window's signals and is the place where save errors
 * become a message.
 */
#include "ui/VexoProtocolActions.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTabWidget>

#include <filesystem>
#include <stdexcept>

#include "report/RonchiProtocol.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiResultPage.h"
#include "ui/VexoProtocolForm.h"

// Brings each page to the front in turn and captures it, so the window visibly changes pages
// meanwhile. The pictures follow the order of pages, and a page that is not in tabs is left out.
TProtocolFilePictures GrabTabPictures(QTabWidget& tabs, const std::vector<TProtocolTab>& pages) {
  TProtocolFilePictures pictures;
  const int previous = tabs.currentIndex();
  for (const TProtocolTab& tab : pages) {
    const int index = tabs.indexOf(tab.Page);
    if (index < 0) continue;
    tabs.setCurrentIndex(index);
    // Layouts and redraws posted by the page run before it is captured.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    pictures.push_back({tab.Suffix, tab.Page->grab().toImage()});
  }
  // The user gets back the page that was open before the capture.
  tabs.setCurrentIndex(previous);
  return pictures;
}

std::string SaveProtocolTo(const std::string& chosenPath, const TRonchiAnalysisRun& run, QTabWidget* tabs,
                           const std::vector<TProtocolTab>& pages) {
  // The pages are captured before any file is written; without a tab widget the protocol simply
  // has no tab pictures.
  const TProtocolFilePictures tabPictures = tabs != nullptr ? GrabTabPictures(*tabs, pages) : TProtocolFilePictures{};
  // The text path always ends in ".txt", whatever was chosen: "M1.dat" becomes "M1.txt".
  const std::string textPath = std::filesystem::path(chosenPath).replace_extension(".txt").string();
  const TProtocolPdfResult saved = SaveProtocolFilesWithPdf(textPath, run, tabPictures);
  // A failed save is turned into an exception, so a returned text always means success.
  if (!saved.Ok) throw std::runtime_error(saved.ErrorText);
  return "Protocol saved: " + saved.ResultText;
}

std::string SaveProtocolWithDialog(QWidget* owner, const TRonchiAnalysisRun& run, const std::string& folder,
                                   QTabWidget* tabs, const std::vector<TProtocolTab>& pages) {
  // With folder "out" and base name "M1" the proposal is "out/M1-Ronchi.txt"; an empty folder
  // leaves the bare file name.
  const QString proposed =
      QString::fromStdString((std::filesystem::path(folder) / (run.BaseName + "-Ronchi.txt")).string());
  QString path = QFileDialog::getSaveFileName(owner, "Save Ronchi protocol and PNG images", proposed,
                                              "Text files (*.txt)");
  // An empty result means that the user cancelled, not that saving failed.
  if (path.isEmpty()) return {};
  if (QFileInfo(path).suffix().isEmpty()) path += ".txt";
  return SaveProtocolTo(path.toStdString(), run, tabs, pages);
}

std::unique_ptr<TProtocolForm> CreateRunProtocolForm(QWidget* owner, const TRonchiAnalysisRun& run,
                                                     const TProtocolResultImages& images,
                                                     const std::string& versionText, const QColor& resultsColor) {
  return CreateProtocolForm(owner, BuildRonchiProtocol(run.BuildReportInput()),
                            BuildProtocolHeader(run, versionText, resultsColor),
                            BuildProtocolPictures(images, BuildFitPictures(run.Observations, run.Result),
                                                  run.Observations));
}

// Blocks until the window is closed. saveAction can run during that time, so whatever it refers to
// must still exist then.
void OpenProtocolWindow(QWidget* owner, const TRonchiAnalysisRun& run, const TProtocolResultImages& images,
                        const std::string& versionText, const QColor& resultsColor,
                        std::function<void()> saveAction, const std::string& outputFolder) {
  const std::unique_ptr<TProtocolForm> form = CreateRunProtocolForm(owner, run, images, versionText, resultsColor);
  form->SetSaveAction(std::move(saveAction));
  // Without an output folder no PDF name is proposed. The "-printed" part keeps the proposal apart
  // from the name used for saving.
  if (!outputFolder.empty())
    form->SetPdfProposal(
        QString::fromStdString((std::filesystem::path(outputFolder) / (run.BaseName + "-Ronchi-printed.pdf")).string()));
  form->exec();
}

// The first two pages are found by position, so moving them in the tab widget would put the wrong
// suffix on their pictures. Pages that do not exist are dropped.
std::vector<TProtocolTab> MainWindowProtocolTabs(TRonchiAnalysisForm& form) {
  std::vector<TProtocolTab> tabs;
  const std::pair<const char*, QWidget*> pages[] = {{"_INPUT", form.Pages()->widget(0)},
                                                    {"_GEOMETRY", form.Pages()->widget(1)},
                                                    {"_FIT", form.FitPage()},
                                                    {"_RESULT", form.ResultPage()}};
  for (const auto& [suffix, page] : pages)
    if (page != nullptr) tabs.push_back({suffix, page});
  return tabs;
}

// All three pictures of the page must exist, as their pointers are used unchecked.
TProtocolResultImages ResultPageImages(const TRonchiResultPage& page) {
  return {page.MapPicture()->Image(), page.PsfPicture()->Image(), page.MtfPicture()->Image()};
}

void ConnectProtocolActions(TRonchiAnalysisForm& form, TRonchiAnalysisDriver& driver) {
  // The lambdas outlive this function, so they hold copies of these pointers. The connections end
  // with the form, but nothing tracks the driver: it must live as long as the form can send these
  // signals.
  TRonchiAnalysisForm* window = &form;
  TRonchiAnalysisDriver* run = &driver;
  const auto save = [window, run] {
    if (!run->HasResult()) return;
    // Exceptions must not pass from a slot into Qt's event loop, so a failed save ends here as a
    // warning.
    try {
      const std::string status = SaveProtocolWithDialog(window, run->Run(), window->OutputFolder(),
                                                        window->Pages(), MainWindowProtocolTabs(*window));
      // After a cancel the previous status text stays.
      if (!status.empty()) window->SetStatus(QString::fromStdString(status));
    } catch (const std::exception& e) {
      QMessageBox::warning(window, "Save protocol", e.what());
    }
  };
  QObject::connect(&form, &TRonchiAnalysisForm::SaveProtocolRequested, &form, save);
  // save is copied into this lambda so that it can be passed on to the protocol window.
  QObject::connect(&form, &TRonchiAnalysisForm::ProtocolRequested, &form, [window, run, save] {
    if (!run->HasResult()) return;
    // The cast gives null for a missing page or one of another type; the protocol then opens with
    // empty images and an invalid colour.
    const auto* resultPage = qobject_cast<const TRonchiResultPage*>(window->ResultPage());
    const TProtocolResultImages images = resultPage != nullptr ? ResultPageImages(*resultPage) : TProtocolResultImages{};
    const QColor colour = resultPage != nullptr ? resultPage->Reliability()->Colour() : QColor();
    OpenProtocolWindow(window, run->Run(), images, ProtocolProgramVersion(), colour, save, window->OutputFolder());
  });
  QObject::connect(&form, &TRonchiAnalysisForm::ExportWftRequested, &form, [window, run] {
    if (run->HasResult()) window->ExportDftFringe(run->Run());
  });
}
