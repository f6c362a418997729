/*
 * Takes one analysis from the checks before it to the result pages after it, on the window's
 * thread. Analyze refuses or asks first, then launches the controller's worker. The controller's
 * signals move the progress bar and status line, and WorkerDone takes the outcome over and shows
 * it or reports the failure. hasResult_ records that a run ended with a result, while completing_
 * keeps the driver busy until the outcome is taken over. Missing dialog callbacks get message
 * boxes in the constructor, but ShowStatus has no default and must be set by the window.
 */
#include "ui/RonchiAnalysisDriver.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <memory>

#include "imageset/RonchiSetCheck.h"
#include "report/RonchiResultText.h"

namespace {

const char* const kAnalysisTitle = "Ronchi analysis";

}  // namespace

TRonchiAnalysisDriver::TRonchiAnalysisDriver(TRonchiRunView view, QObject* parent)
    : QObject(parent),
      view_(std::move(view)),
      controller_(view_.Document ? std::make_unique<TRonchiRunController>(view_.Document->Run(), this)
                                 : std::make_unique<TRonchiRunController>(this)) {
  setObjectName("AnalysisDriver");
  // Only callbacks left empty are filled in, so a caller can supply its own answers. No is the
  // default button here: pressing Enter does not start a doubtful run.
  if (!view_.AskYesNo)
    view_.AskYesNo = [w = view_.Window](const QString& title, const QString& text) {
      return QMessageBox::question(w, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
             QMessageBox::Yes;
    };
  if (!view_.Interactive) view_.Interactive = [] { return true; };
  if (!view_.AskStopAndClose)
    view_.AskStopAndClose = [w = view_.Window] {
      const std::unique_ptr<QMessageBox> box(CreateStopAndCloseBox(w));
      box->exec();
      return box->clickedButton() == box->findChild<QPushButton*>("StopAndCloseButton");
    };
  if (!view_.ShowError)
    view_.ShowError = [w = view_.Window](const QString& title, const QString& text) {
      QMessageBox::critical(w, title, text);
    };
  // The bar counts in thousandths: a position of 500 is half way.
  if (view_.ProgressBar) view_.ProgressBar->setRange(0, 1000);
  connect(controller_.get(), &TRonchiRunController::StatusText, this, [this](const QString& text) { view_.ShowStatus(text); });
  connect(controller_.get(), &TRonchiRunController::ProgressChanged, this, [this](int position, const QString& text) {
    if (view_.ProgressBar) view_.ProgressBar->setValue(position);
    view_.ShowStatus(text);
  });
  connect(controller_.get(), &TRonchiRunController::WorkerDone, this, &TRonchiAnalysisDriver::WorkerDone);
  SetRunning(false);
}

bool TRonchiAnalysisDriver::Interactive() const { return view_.Interactive(); }

void TRonchiAnalysisDriver::SetRunning(bool on) {
  if (view_.ProgressBar) {
    view_.ProgressBar->setValue(0);
    view_.ProgressBar->setVisible(on);
  }
  if (view_.StopButton) view_.StopButton->setVisible(on);
}

void TRonchiAnalysisDriver::Analyze() {
  // Busy also covers the takeover in WorkerDone, so a start from one of the callbacks there is
  // refused.
  if (Busy() || !view_.Set) return;
  std::string message;
  // A set file with errors is not analysed as the defaults the reader fell back to.
  if (view_.Document && view_.Document->HasErrors()) {
    message = view_.Document->ErrorsStatus();
    size_t at = message.find("listed above");
    // 12 is the length of "listed above", which would make no sense in a message box.
    if (at != std::string::npos) message.replace(at, 12, "listed on the Input page");
    if (Interactive()) view_.ShowError(kAnalysisTitle, QString::fromStdString(message));
    Status(message);
    return;
  }
  if (view_.CanAnalyse && !view_.CanAnalyse()) return;
  TRonchiImageSet& set = *view_.Set;
  // Read before ClearResult, so settings that are refused leave the earlier result on screen.
  if (view_.ReadSettings && !view_.ReadSettings(message)) {
    if (Interactive())
      view_.ShowError(kAnalysisTitle, QString::fromStdString(message));
    else
      Status("Settings of the set not usable: " + message);
    return;
  }
  ClearResult();
  // The window's check box wins over the flag stored in the set.
  const bool validate = view_.Validate ? view_.Validate() : set.Settings.Validate;
  const bool prepared =
      view_.Document ? view_.Document->PrepareRun(validate, message)
                     : controller_->Prepare(set, view_.SetFile ? view_.SetFile() : std::string(), validate, message);
  if (!prepared) {
    if (Interactive()) view_.ShowError(kAnalysisTitle, QString::fromStdString(message));
    Status(message);
    return;
  }
  // Asked after the run is prepared but before Launch, so No leaves no worker to stop. Runs
  // without boxes go on, and the start status gets the warning instead.
  const TRonchiSideWarnings sides = SideWarnings(set);
  if (!sides.Warning.empty() && Interactive() &&
      !view_.AskYesNo("Side of focus", QString::fromStdString(sides.Warning + "\n\nAnalyze anyway?"))) {
    Status(sides.Warning);
    if (view_.ShowInputPage) view_.ShowInputPage();
    return;
  }
  const TRonchiAnalysisRun& run = controller_->Run();
  // Counts the images whose side is left to the fit: flags true, false, true give 2.
  const int unknown = int(std::count(run.SideUnknown.begin(), run.SideUnknown.end(), true));
  if (!controller_->Launch()) return;
  SetRunning(true);
  if (view_.UpdateEnabling) view_.UpdateEnabling();
  Status(RunStartStatus(unknown, sides, run.PupilCheck));
}

// Only requests the stop. The controller keeps running until its end arrives in WorkerDone, but
// CanStop turns false with the request, hence the refresh of the enabling.
void TRonchiAnalysisDriver::Stop() {
  if (!controller_->Running()) return;
  controller_->Stop();
  if (view_.UpdateEnabling) view_.UpdateEnabling();
}

void TRonchiAnalysisDriver::WorkerDone() {
  // Keeps Busy true although the worker has ended, so StopAndWait does not return before the
  // outcome is taken over.
  completing_ = true;
  SetRunning(false);
  if (view_.UpdateEnabling) view_.UpdateEnabling();
  const std::string status =
      view_.Document ? view_.Document->FinishRun(controller_->Elapsed()) : controller_->Finish(*view_.Set);
  const TRonchiAnalysisRun& run = controller_->Run();
  if (!run.HasResult) {
    Status(status);
    if (!run.Stopped && Interactive())
      view_.ShowError(kAnalysisTitle, QString::fromStdString("The fit failed: " + run.ErrorText));
  } else {
    // Set before ShowResult, which returns at once without it.
    hasResult_ = true;
    Status(status);
    if (view_.RefreshAll) view_.RefreshAll();  // the grid shows the sides chosen by the fit
    ShowResult();
    emit ResultChanged(true);
  }
  completing_ = false;
  // The refresh at the start still saw Busy; only this one can release the controls.
  if (view_.UpdateEnabling) view_.UpdateEnabling();
}

void TRonchiAnalysisDriver::ClearResult() {
  const bool had = hasResult_;
  hasResult_ = false;
  if (view_.Document) view_.Document->ClearResult();
  if (view_.FitPage) view_.FitPage->Clear();
  if (view_.ResultPage) view_.ResultPage->Clear();
  // Sent only when a result was there, so repeated clearing stays silent.
  if (had) emit ResultChanged(false);
  if (view_.UpdateEnabling) view_.UpdateEnabling();
}

void TRonchiAnalysisDriver::ShowResult() {
  const TRonchiAnalysisRun& run = controller_->Run();
  // Both flags are needed: without a document, ClearResult resets hasResult_ but leaves the
  // controller's run as it is.
  if (!hasResult_ || !run.HasResult) return;
  if (view_.ResultPage) view_.ResultPage->Show(run);
  if (view_.FitPage)
    view_.FitPage->Show(run.Observations, run.Result, run.EntryIndex, *view_.Set,
                        ChosenObservation(run.EntryIndex, view_.Selected ? view_.Selected() : -1), &run.Options);
  if (view_.ShowResultPage) view_.ShowResultPage();
}

QMessageBox* TRonchiAnalysisDriver::CreateStopAndCloseBox(QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Question, kAnalysisTitle,
                              "The calculation is still running.\n\nStop it and close the window? The result of "
                              "this run is lost unless only its validation is stopped.",
                              QMessageBox::Cancel, parent);
  box->setObjectName("StopAndCloseBox");
  QPushButton* stop = box->addButton("Stop and close", QMessageBox::AcceptRole);
  stop->setObjectName("StopAndCloseButton");
  // Enter and Esc both keep the calculation running.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setEscapeButton(QMessageBox::Cancel);
  return box;
}

void TRonchiAnalysisDriver::StopAndWait() {
  if (!Busy()) return;
  Stop();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The worker's end arrives as a queued call: the events run (user input
  // held back) until the run has been taken over on this thread.
  while (Busy()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 50);
  QApplication::restoreOverrideCursor();
}

bool TRonchiAnalysisDriver::CanClose() {
  if (!Busy()) return true;
  if (!Interactive()) {
    view_.ShowError(kAnalysisTitle,
                    "The calculation is still running - stop it with the Stop button (bottom right) first.");
    return false;
  }
  // The run may end by itself while the question is open; StopAndWait then returns at once.
  if (!view_.AskStopAndClose()) return false;
  StopAndWait();
  return true;
}
