#pragma once
// The main window's "Protocol..." and "Save protocol..." actions, as
// functions over the last analysis run and the window's pages, so the
// window only connects its actions to them.

#include <QColor>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocolFiles.h"

class QTabWidget;
class QWidget;
class TProtocolForm;
class TRonchiAnalysisDriver;
class TRonchiAnalysisForm;
class TRonchiResultPage;

// A page of the main window whose picture belongs to the protocol file set.
struct TProtocolTab {
  std::string Suffix;       // "_INPUT", "_GEOMETRY", "_FIT", "_RESULT"
  QWidget* Page = nullptr;  // a page of the tab widget
};

// Captures every page as shown: it is made the current page, repainted and
// grabbed (QWidget::grab). The page that was current before is current
// again afterwards. Pages that are not in Tabs are skipped.
TProtocolFilePictures GrabTabPictures(QTabWidget& tabs, const std::vector<TProtocolTab>& pages);

// Writes the protocol set of Run (text, result pictures, the tab pictures)
// and its PDF for the chosen path (its extension becomes ".txt" and ".pdf").
// Returns the status line "Protocol saved: TEXT + NAME.pdf (+ pictures)";
// throws std::runtime_error with the reason when something cannot be written.
std::string SaveProtocolTo(const std::string& chosenPath, const TRonchiAnalysisRun& run, QTabWidget* tabs,
                           const std::vector<TProtocolTab>& pages);

// "Save protocol...": the save dialog (proposed name BaseName + "-Ronchi.txt"
// in Folder, asks before overwriting), then SaveProtocolTo. Returns the
// status line, empty when the user cancelled. Throws as SaveProtocolTo.
std::string SaveProtocolWithDialog(QWidget* owner, const TRonchiAnalysisRun& run, const std::string& folder,
                                   QTabWidget* tabs, const std::vector<TProtocolTab>& pages);

// The protocol window of Run's last result (not shown): protocol text,
// header and pictures, the fit pictures rebuilt from the result.
std::unique_ptr<TProtocolForm> CreateRunProtocolForm(QWidget* owner, const TRonchiAnalysisRun& run,
                                                     const TProtocolResultImages& images,
                                                     const std::string& versionText, const QColor& resultsColor);

// "Protocol...": the protocol window for Run's last result with the
// window's result pictures and SaveAction behind its Save button; Print into
// a PDF file proposes BASENAME-Ronchi-printed.pdf in OutputFolder, a name
// Save protocol does not replace (no folder: the user's documents folder).
void OpenProtocolWindow(QWidget* owner, const TRonchiAnalysisRun& run, const TProtocolResultImages& images,
                        const std::string& versionText, const QColor& resultsColor,
                        std::function<void()> saveAction, const std::string& outputFolder = {});

// The main window's pages in the protocol set: Input, Geometry, Fit and
// Result with "_INPUT", "_GEOMETRY", "_FIT" and "_RESULT"; a page the window
// does not have is left out.
std::vector<TProtocolTab> MainWindowProtocolTabs(TRonchiAnalysisForm& form);

// The map, PSF and MTF as the Result page shows them.
TProtocolResultImages ResultPageImages(const TRonchiResultPage& page);

// Answers the window's "Protocol...", "Save protocol..." and "Export DFTFringe..." with the last
// result of Driver: the protocol window (its Save button saves as well), the
// save dialog in the remembered output folder, the status line on success
// and a box titled "Save protocol" on failure; the export as the window's
// ExportDftFringe. Nothing happens without a current result. Called once, by
// the window's constructor.
void ConnectProtocolActions(TRonchiAnalysisForm& form, TRonchiAnalysisDriver& driver);
