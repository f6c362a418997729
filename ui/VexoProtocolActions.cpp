#include "ui/VexoProtocolActions.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTabWidget>

#include <filesystem>
#include <stdexcept>

#include "report/RonchiProtocol.h"
#include "ui/VexoProtocolForm.h"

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
  tabs.setCurrentIndex(previous);
  return pictures;
}

std::string SaveProtocolTo(const std::string& chosenPath, const TRonchiAnalysisRun& run, QTabWidget* tabs,
                           const std::vector<TProtocolTab>& pages) {
  const TProtocolFilePictures tabPictures = tabs != nullptr ? GrabTabPictures(*tabs, pages) : TProtocolFilePictures{};
  const std::string textPath = std::filesystem::path(chosenPath).replace_extension(".txt").string();
  const TProtocolPdfResult saved = SaveProtocolFilesWithPdf(textPath, run, tabPictures);
  if (!saved.Ok) throw std::runtime_error(saved.ErrorText);
  return "Protocol saved: " + saved.ResultText;
}

std::string SaveProtocolWithDialog(QWidget* owner, const TRonchiAnalysisRun& run, const std::string& folder,
                                   QTabWidget* tabs, const std::vector<TProtocolTab>& pages) {
  const QString proposed =
      QString::fromStdString((std::filesystem::path(folder) / (run.BaseName + "-Ronchi.txt")).string());
  QString path = QFileDialog::getSaveFileName(owner, "Save Ronchi protocol and PNG images", proposed,
                                              "Text files (*.txt)");
  if (path.isEmpty()) return {};
  if (QFileInfo(path).suffix().isEmpty()) path += ".txt";
  return SaveProtocolTo(path.toStdString(), run, tabs, pages);
}

void OpenProtocolWindow(QWidget* owner, const TRonchiAnalysisRun& run, const TProtocolResultImages& images,
                        const std::string& versionText, const QColor& resultsColor,
                        std::function<void()> saveAction) {
  const std::string text = BuildRonchiProtocol(run.BuildReportInput());
  const TProtocolHeader header = BuildProtocolHeader(run, versionText, resultsColor);
  const TProtocolPictures pictures =
      BuildProtocolPictures(images, BuildFitPictures(run.Observations, run.Result), run.Observations);
  ShowProtocolForm(owner, text, header, pictures, std::move(saveAction));
}
