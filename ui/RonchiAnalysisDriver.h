#pragma once
// Analyze, Stop and the end of a run for the main window: the checks and
// the side-of-focus question before the worker starts, the progress bar and
// status line while it runs, and the result pages when it has ended. The
// window hands in its pieces (TRonchiRunView) and keeps its own enabling.

#include <QAbstractButton>
#include <QMessageBox>
#include <QObject>
#include <QProgressBar>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "document/RonchiDocument.h"
#include "imageset/RonchiImageSet.h"
#include "ui/RonchiFitPage.h"
#include "ui/RonchiResultPage.h"
#include "ui/RonchiRunController.h"

// What the driver needs of the window. Every callback is called on the GUI thread.
struct TRonchiRunView {
  TRonchiImageSet* Set = nullptr;
  // The document the set belongs to: its run object is the driver's, it
  // refuses a set file with errors and knows whether the result is current.
  // None: the driver keeps a run of its own.
  TRonchiDocument* Document = nullptr;
  QWidget* Window = nullptr;             // parent of the message boxes
  QProgressBar* ProgressBar = nullptr;   // 0..1000, visible while running
  QAbstractButton* StopButton = nullptr; // visible while running
  TRonchiFitPage* FitPage = nullptr;
  TRonchiResultPage* ResultPage = nullptr;
  std::function<bool()> Interactive;                       // false in test and batch runs: no boxes, no question (none: true)
  std::function<bool()> CanAnalyse;                        // every enabled image analysed, reference enabled
  std::function<bool(std::string& message)> ReadSettings;  // window settings into the set
  std::function<bool()> Validate;                          // the "Validate (slower)" check box
  std::function<std::string()> SetFile;                    // path of the set file, or empty
  std::function<int()> Selected;                           // selected image, -1 for none
  std::function<void(const QString&)> ShowStatus;          // the status line
  std::function<void()> ShowInputPage;
  std::function<void()> ShowResultPage;
  std::function<void()> RefreshAll;                        // grid, thumbnails, geometry and enabling
  std::function<void()> UpdateEnabling;
  // Message boxes; the defaults are QMessageBox dialogs. AskYesNo is true for Yes.
  std::function<bool(const QString& title, const QString& text)> AskYesNo;
  std::function<void(const QString& title, const QString& text)> ShowError;
  // Closing during a run: true for "Stop and close" (default: CreateStopAndCloseBox).
  std::function<bool()> AskStopAndClose;
};

class TRonchiAnalysisDriver : public QObject {
  Q_OBJECT

 public:
  explicit TRonchiAnalysisDriver(TRonchiRunView view, QObject* parent = nullptr);

  // Checks the set, asks about sides left to the fit and starts the worker.
  void Analyze();
  // Asks the running fit to stop.
  void Stop();
  // Empties both result pages; the result is gone (protocol and export off).
  void ClearResult();
  // Shows the result of the last run on the Fit and Result pages.
  void ShowResult();
  // Whether the window may close: true when idle; during a run the question
  // "Stop and close" / "Cancel" (true after the run was stopped and its end
  // taken over). Test and batch runs are refused with a box as before.
  bool CanClose();
  // The stop-and-close question (not shown).
  static QMessageBox* CreateStopAndCloseBox(QWidget* parent);
  // Requests the stop and returns once the worker has ended and its outcome
  // is taken over (the window's events go on meanwhile, user input waits).
  void StopAndWait();

  bool Running() const { return controller_->Running(); }
  bool Busy() const { return controller_->Running() || completing_; }
  // A result is shown and still belongs to the set (the document's word).
  bool HasResult() const { return hasResult_ && (!view_.Document || view_.Document->ResultCurrent()); }
  bool CanStop() const { return controller_->Running() && !controller_->StopRequested(); }
  TRonchiRunController& Controller() { return *controller_; }
  const TRonchiAnalysisRun& Run() const { return controller_->Run(); }

 signals:
  void ResultChanged(bool hasResult);

 private:
  void WorkerDone();
  void SetRunning(bool on);
  bool Interactive() const;
  void Status(const std::string& text) { view_.ShowStatus(QString::fromStdString(text)); }

  TRonchiRunView view_;
  std::unique_ptr<TRonchiRunController> controller_;
  bool hasResult_ = false;
  bool completing_ = false;
};
