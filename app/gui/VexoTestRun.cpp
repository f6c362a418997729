/*
 * Runs the window without a user, for a test or a batch job, and ties an interactive job to its
 * launcher. StartTest and a batch StartJob fill testArgs_, which marks the run as unattended, and
 * start a timer; its tick loads the input, saves two page pictures and starts the driver or gives
 * up with an exit code. RunEnded takes the outcome, and FinishRun writes a failure and asks the
 * window to close. Interactive jobs leave testArgs_ empty: their outputs follow ResultChanged and
 * their set is saved by the close filter. ParentEnded records that the launcher is gone.
 */
#include "app/gui/VexoTestRun.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/contract/VexoJob.h"
#include "core/RonchiText.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiProtocol.h"
#include "report/RonchiWftExport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiGeometryPage.h"
#include "ui/RonchiInputPage.h"
#include "ui/RonchiResultPage.h"
#include "ui/VexoGuiTour.h"
#include "ui/VexoProtocolActions.h"
#include "ui/VexoProtocolForm.h"

namespace fs = std::filesystem;

namespace {

// File names are appended to the folder as plain text, so it must end with "/": "/tmp/x" and
// "/tmp/x/" both give "/tmp/x/".
std::string WithSeparator(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string CurrentFolder() { return QDir::currentPath().toStdString(); }

void CreateFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows when the files are written
}

// A text file of a test run; errors are left to the files that follow.
void WriteTestText(const std::string& path, const QString& text) {
  try {
    WriteFileReplacing(path, text.toStdString());
  } catch (const std::exception&) {
  }
}

}  // namespace

TVexoTestRun::TVexoTestRun(TRonchiAnalysisForm& form, TRonchiAnalysisDriver& driver)
    : QObject(&form), form_(form), driver_(driver) {
  setObjectName("TestRun");
  // Single shot: the tick loads the input and must run once per test.
  testTimer_.setSingleShot(true);
  testTimer_.setInterval(500);
  connect(&testTimer_, &QTimer::timeout, this, &TVexoTestRun::TestTimerTick);
  pollTimer_.setInterval(250);
  connect(&pollTimer_, &QTimer::timeout, this, &TVexoTestRun::PollRun);
  launcherTimer_.setInterval(2000);
  connect(&launcherTimer_, &QTimer::timeout, this, &TVexoTestRun::WatchLauncher);
  // Connected after the driver's own handler: the run's outcome is taken over when this runs.
  TRonchiRunController& controller = driver_.Controller();
  connect(&controller, &TRonchiRunController::WorkerDone, this, &TVexoTestRun::RunEnded);
  connect(&controller, &TRonchiRunController::ProgressChanged, this,
          [this](int, const QString& text) { LogLine(text); });
  connect(&controller, &TRonchiRunController::StatusText, this, &TVexoTestRun::LogLine);
  // With testArgs_ set this does nothing, because RunEnded writes the job's outputs itself;
  // otherwise a batch job would write them twice.
  connect(&driver_, &TRonchiAnalysisDriver::ResultChanged, this, [this](bool hasResult) {
    // Interactive jobs write their outputs after every successful analysis.
    if (hasResult && !testArgs_ && JobHasOutDir()) WriteOutputsForJob();  // a failure is in the status line
  });
  // The filter sees the form's Close event before the form does, so it can save the set or hold
  // the window open.
  form_.installEventFilter(this);
}

QString TVexoTestRun::Status() const { return form_.StatusText(); }
void TVexoTestRun::SetStatus(const QString& text) { form_.SetStatus(text); }
void TVexoTestRun::AppendStatus(const QString& text) { form_.SetStatus(form_.StatusText() + text); }

// Only prepares the run. The work starts in TestTimerTick, half a second later, when the event
// loop is running and the window has been shown.
void TVexoTestRun::StartTest(const std::string& argument, bool setMode) {
  testArgs_ = SplitTestArgs(argument);
  TestSetMode = setMode;
  form_.TestRun = true;
  testTimer_.start();
}

// Loads, then decides in a fixed order: errors in the set end with 2, a launcher that is gone with
// 4, a form that can analyse starts the run, and what is left ends with 1 or 2. Each ending sets
// exitCode_ and the status line before FinishRun, which reads both.
void TVexoTestRun::TestTimerTick() {
  testTimer_.stop();
  if (TestSetMode)
    FirstTickSetMode();
  else
    FirstTickImages();
  // Loading and measuring are over: from here the job's own checks look at the launcher.
  if (loading_.exchange(false) && loadWatch_.joinable()) {
    // exchange lets one side alone take loading_ from true to false. Here this side has won, so
    // the watch thread can no longer end the process. join waits for its current sleep, at most
    // about 250 ms.
    loadWatch_.request_stop();
    loadWatch_.join();
  }
  SaveTabPicture(form_.InputPage(), "ronchi_gui_input.png");
  SaveTabPicture(form_.GeometryPage(), "ronchi_gui_geometry.png");
  const TRonchiDocument& doc = form_.Document();
  if (TestSetMode && !form_.SetFileName().empty() && doc.HasErrors()) {
    // The set as written is not what the fit would see: nothing is analysed.
    exitCode_ = 2;
    SetStatus(QString::fromStdString(doc.ErrorsStatus()));
    // FinishRun passes these lines on to result.ini, below the status line.
    failureNotes_ = doc.NoteLines();
    FinishRun();
    return;
  }
  if (LauncherGone()) {
    exitCode_ = 4;
    SetStatus("Stopped: VexoAnalyser has ended before the analysis started.");
    FinishRun();
    return;
  }
  if (form_.CanAnalyse()) {
    StartAnalysis();
    return;
  }
  // A set with images that still cannot be analysed is a matter of settings, exit code 1 with the
  // images named; without a set or images nothing was loaded, exit code 2.
  if (TestSetMode && !form_.SetFileName().empty() && form_.ImageSet().Count() > 0) {
    exitCode_ = 1;
    SetStatus("Images of the set not analysed:" + QString::fromStdString(form_.NotAnalysedList()));
  } else {
    AppendStatus(" (test: images not loaded)");
    exitCode_ = 2;
  }
  FinishRun();
}

// Items: set, folder, printer, seconds until the stop. "a.ronchiset;/tmp/out;;30" writes to
// "/tmp/out/", prints nothing and stops after 30 s. A missing limit is 0, which PollRun takes as
// no limit. A batch job gives the first two items alone.
void TVexoTestRun::FirstTickSetMode() {
  const std::vector<std::string>& items = *testArgs_;
  TestOutDir = WithSeparator(TestItem(items, 1, CurrentFolder()));
  TestPrinter = TestItem(items, 2, "");
  TestStopAfter = TestNumber(TestItem(items, 3, "0"), 0);
  CreateFolder(TestOutDir);
  form_.OpenSet(TestItem(items, 0, ""));
}

// Items: two images, folder, lines per mm, same turn, two sides, validation, printer. A missing
// grating value keeps what the input page shows.
void TVexoTestRun::FirstTickImages() {
  const std::vector<std::string>& items = *testArgs_;
  TestOutDir = WithSeparator(TestItem(items, 2, CurrentFolder()));
  TestPrinter = TestItem(items, 8, "");
  CreateFolder(TestOutDir);
  TRonchiInputPage* input = form_.InputPage();
  input->LinesPerMmEdit->setText(
      QString::fromStdString(TestItem(items, 3, input->LinesPerMmEdit->text().toStdString())));
  input->ValidateCheck->setChecked(TestItem(items, 7, "0") == "1");
  form_.AddImages({TestItem(items, 0, ""), TestItem(items, 1, "")});
  TRonchiImageSet& set = form_.ImageSet();
  // With another count the entries stay as loaded, and TestTimerTick decides how the run goes on.
  if (set.Count() != 2) return;
  for (int k = 0; k < 2; ++k) {
    TRonchiImageEntry& entry = set.Item(k);
    // Items 5 and 6 belong to images 0 and 1. "7" is limited to 2, while "x" is no number and
    // becomes 0.
    entry.Side = std::clamp(TestInteger(TestItem(items, 5 + k, "0"), 0), 0, 2);
    entry.SideEntered = entry.Side != kSideUnknown;
  }
  TRonchiImageEntry& second = set.Item(1);
  // Just the number 1 means the same grating turn, 0 degrees; a missing item or another value
  // gives 90.
  second.GratingTurnDeg = TestInteger(TestItem(items, 4, "0"), 0) == 1 ? 0 : 90;
  second.Orientation = kOrientAuto;
  form_.SelectImage(0);
  form_.RefreshAll();
}

// Takes the whole window with the page in front, so the page stays selected afterwards. A page
// that does not exist is skipped.
void TVexoTestRun::SaveTabPicture(QWidget* page, const std::string& fileName) {
  if (page == nullptr) return;
  form_.Pages()->setCurrentWidget(page);
  form_.repaint();
  // Layouts and redraws posted by the page run before it is captured.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  form_.grab().save(QString::fromStdString(TestOutDir + fileName), "PNG");
}

void TVexoTestRun::StartLoadWatch() {
  // Set before the thread starts, as its loop ends at once when it reads false.
  loading_ = true;
  // The thread works on its own copy and does not touch contract_, which belongs to the main
  // thread.
  const TVexoContract contract = contract_;
  // Loading can keep the main thread busy for longer than a timer interval, and then
  // launcherTimer_ does not fire. This thread looks at the launcher every 250 ms meanwhile.
  loadWatch_ = std::jthread([this, contract](std::stop_token stop) {
    while (!stop.stop_requested() && loading_.load()) {
      if (!IsProcessAlive(contract.ParentPid)) {
        if (!loading_.exchange(false)) return;  // the analysis has started: the run's own watch takes over
        WriteJobFailure(contract.OutDir, 4, "Stopped: VexoAnalyser has ended while the images were loaded.",
                        contract.JobFile);
        std::error_code ec;
        fs::remove(contract.OutDir + "stop", ec);  // one the job wrote for the ended launcher
        // The main thread is still in the middle of loading, so the process ends here without
        // destructors; the job's files are already written.
        std::_Exit(4);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
}

void TVexoTestRun::StartAnalysis() {
  // Set before the driver starts, because RunEnded ignores the end of a worker while this is
  // false.
  analysing_ = true;
  driver_.Analyze();
  if (!driver_.Running()) {  // settings not usable or the set check failed; the status line says why
    analysing_ = false;
    exitCode_ = 1;
    FinishRun();
    return;
  }
  TestLog.emplace();
  // Cleared so that the first line is not dropped as a repeat of the last run's.
  lastLogged_.clear();
  LogLine(Status());
  pollTimer_.start();
  if (contract_.Batch) InjectJobTestFault();
}

void TVexoTestRun::LogLine(const QString& text) {
  // Progress and status signals both come here and may carry the same text; a repeat of the last
  // line is dropped. Nothing is logged before StartAnalysis creates the log or after RunEnded.
  if (!TestLog || !analysing_ || text.isEmpty() || text == lastLogged_) return;
  lastLogged_ = text;
  // The time is padded to seven characters to line up the texts: 12.34 s gives "   12.3 s".
  TestLog->append(QString::asprintf("%7.1f s  %s", driver_.Controller().Elapsed(), qPrintable(text)));
}

void TVexoTestRun::PollRun() {
  // A stop is asked for once; after that the run is left to end through WorkerDone.
  if (!driver_.Running() || driver_.Controller().StopRequested()) return;
  WatchLauncher();  // a launcher that is gone writes the stop file seen below at once
  if (JobHasOutDir() && StopFileExists(contract_.OutDir)) {
    // The job writes the stop file itself when the launcher has gone.
    LogLine(ParentEnded ? "stop file of VexoAnalyser (the launcher ended)" : "stop file of VexoAnalyser");
    // Tells FinishRun to remove the stop file.
    stoppedByLauncher_ = true;
    driver_.Stop();
  } else if (TestStopAfter > 0 && driver_.Controller().Elapsed() >= TestStopAfter) {
    // Looked at every 250 ms, so the stop can come a little after the limit.
    driver_.Stop();
  }
}

void TVexoTestRun::RunEnded() {
  if (closeAfterStop_) {
    // The close that eventFilter held back is repeated from the event loop, after the other
    // handlers of this signal have run.
    QTimer::singleShot(0, &form_, &QWidget::close);
    return;
  }
  // Interactive runs end here; ResultChanged takes care of their outputs.
  if (!testArgs_ || !analysing_) return;
  analysing_ = false;
  pollTimer_.stop();
  const TRonchiAnalysisRun& run = driver_.Run();
  const QString launcherEnded = QString::fromStdString(
      StrFormat("Analysis stopped after %s: VexoAnalyser ended - no result.",
                FormatDuration(driver_.Controller().Elapsed()).c_str()));
  // No result: a stop gives 4 and keeps the status line unless the launcher has ended, a failed
  // fit gives 1 with its error text.
  if (!run.HasResult) {
    if (run.Stopped) {
      exitCode_ = 4;
      if (ParentEnded) SetStatus(launcherEnded);
    } else {
      SetStatus("Fit failed: " + QString::fromStdString(run.ErrorText));
      exitCode_ = 1;
    }
    FinishRun();
    return;
  }
  if (run.Stopped) {
    // A stopped run may still hold a result. A test writes it out and keeps exit code 4; a batch
    // job goes on to FinishRun, which reports "stopped".
    exitCode_ = 4;
    // A batch job keeps no result of a stopped run, even when only the validation was stopped.
    if (contract_.Batch) {
      const QString byLauncher = QString::fromStdString(
          StrFormat("Analysis stopped by VexoAnalyser after %s - no result.",
                    FormatDuration(driver_.Controller().Elapsed()).c_str()));
      SetStatus(ParentEnded ? launcherEnded : byLauncher);
      FinishRun();
      return;
    }
  }
  if (JobHasOutDir() && !WriteOutputsForJob()) exitCode_ = 3;
  // The ronchi_gui_* results belong to tests; a batch job has its outputs from the line above.
  if (!contract_.Batch) WriteTestResults();
  FinishRun();
}

// WriteJobOutputs has set status.ini to "failed" when it returns false. The reason also goes to
// the status line, from where FinishRun copies it into result.ini for a batch job.
bool TVexoTestRun::WriteOutputsForJob() {
  std::string reason;
  const TProtocolFilePictures tabs = GrabTabPictures(*form_.Pages(), MainWindowProtocolTabs(form_));
  if (WriteJobOutputs(contract_.OutDir, form_.Document(), contract_.JobFile, tabs, reason)) return true;
  AppendStatus(" Outputs for VexoAnalyser not written: " + QString::fromStdString(reason));
  return false;
}

// Each output has its own handler, so a protocol that cannot be written does not keep the
// wavefront or the print from being tried. The page pictures come first, before the summary text
// is changed.
void TVexoTestRun::WriteTestResults() {
  const TRonchiAnalysisRun& run = driver_.Run();
  SaveTabPicture(form_.FitPage(), "ronchi_gui_fit.png");
  SaveTabPicture(form_.ResultPage(), "ronchi_gui_result.png");
  auto* resultPage = qobject_cast<TRonchiResultPage*>(form_.ResultPage());
  QPlainTextEdit* summary = resultPage != nullptr ? resultPage->Summary() : nullptr;
  const std::string summaryPath = TestOutDir + "ronchi_gui_summary.txt";
  if (summary != nullptr) {
    // The status line goes on top in the widget itself, so that a later print error can be
    // appended and the whole text written again.
    summary->setPlainText(Status() + "\n" + summary->toPlainText());
    WriteTestText(summaryPath, summary->toPlainText());
  }
  try {
    SaveProtocolTo(TestOutDir + "ronchi_gui_protocol.txt", run, form_.Pages(), MainWindowProtocolTabs(form_));
  } catch (const std::exception& e) {
    AppendStatus(" Protocol not written: " + QString::fromStdString(e.what()));
  }
  try {
    form_.Document().ExportWft(TestOutDir + "ronchi_gui_wavefront.wft");
  } catch (const std::exception& e) {
    AppendStatus(" Wavefront not written: " + QString::fromStdString(e.what()));
  }
  if (TestPrinter.empty()) return;
  try {
    // Without a result page the print goes on with no page images and an invalid colour.
    const TProtocolResultImages images = resultPage != nullptr ? ResultPageImages(*resultPage) : TProtocolResultImages{};
    const QColor colour = resultPage != nullptr ? resultPage->Reliability()->Colour() : QColor();
    PrintProtocolBatch(&form_, BuildRonchiProtocol(run.BuildReportInput()),
                       BuildProtocolHeader(run, ProtocolProgramVersion(), colour),
                       BuildProtocolPictures(images, BuildFitPictures(run.Observations, run.Result), run.Observations),
                       TestPrinter, TestOutDir + "ronchi_gui_protocol_print.pdf");
  } catch (const std::exception& e) {
    if (summary != nullptr) {
      summary->appendPlainText("Print: " + QString::fromStdString(e.what()));
      WriteTestText(summaryPath, summary->toPlainText());
    }
    exitCode_ = 3;
  }
}

void TVexoTestRun::FinishRun() {
  // The ending is carried out once, even if another path arrives here later.
  if (finished_) return;
  finished_ = true;
  pollTimer_.stop();
  launcherTimer_.stop();
  // Exit code 0 leaves the files alone: the successful outputs would be overwritten by a failure.
  if (JobHasOutDir() && exitCode_ != 0)
    WriteJobFailure(contract_.OutDir, exitCode_, Status().toStdString(), contract_.JobFile, failureNotes_);
  // A stop file that ended this run, or that this run wrote for an ended
  // launcher, is removed: it must not stop the next job in the folder.
  if (JobHasOutDir() && (stopFileSeen_ || stoppedByLauncher_ || ParentEnded)) {
    std::error_code ec;
    fs::remove(contract_.OutDir + "stop", ec);
  }
  // The log exists once an analysis has started; its last line is the final status, with whatever
  // the outputs appended to it.
  if (TestLog) {
    TestLog->append(Status());
    WriteTestText(TestOutDir + "ronchi_gui_progress.txt", TestLog->join('\n') + '\n');
  }
  // With the GUI tour asked for, the tour walks the window with its result and closes it at its end.
  if (!contract_.Batch && !ReadGuiTourSettings().LogPath.isEmpty() && StartGuiTour(&form_) != nullptr) return;
  // Closed from the event loop, since StartJob can get here before app->exec(), when closing the
  // last window could not end a loop that does not run yet.
  QTimer::singleShot(0, &form_, &QWidget::close);
}

void TVexoTestRun::StartJob(const TVexoContract& contract) {
  contract_ = contract;
  if (!contract_.OutDir.empty()) {
    CreateFolder(contract_.OutDir);
    std::error_code ec;
    // An earlier job's result in the same folder must not be taken for this one's while the new
    // job runs.
    fs::remove(contract_.OutDir + "result.ini", ec);
    WriteStatus(contract_.OutDir, "loading", 0, "");
  }
  if (contract_.Batch) {
    form_.TestRun = true;
    // Checked before loading, so a stop asked for during the start costs no work.
    if (StopFileExists(contract_.OutDir)) {
      exitCode_ = 4;
      stopFileSeen_ = true;
      SetStatus("Stopped by VexoAnalyser before the start.");
      FinishRun();
      return;
    }
    if (LauncherGone()) {
      exitCode_ = 4;
      SetStatus("Stopped: VexoAnalyser has ended before the start.");
      FinishRun();
      return;
    }
    // The launcher is looked at between the images while the set loads and measures as well.
    connect(&form_, &TRonchiAnalysisForm::EntryProgress, this, &TVexoTestRun::WatchLauncher);
    // The job file itself is the first item: it may hold a ";".
    std::string outDir = contract_.OutDir;
    // The closing "/" is taken off here and put back by WithSeparator. An empty item makes the
    // test folder the current one.
    if (!outDir.empty()) outDir.pop_back();
    testArgs_ = std::vector<std::string>{contract_.JobFile, outDir};
    TestSetMode = true;
    testTimer_.start();
    WriteStatus(contract_.OutDir, "analysing", 10, "");
    if (contract_.ParentPid > 0) {
      launcherTimer_.start();
      // The watch reports through files in the output folder, so it needs one.
      if (!contract_.OutDir.empty()) StartLoadWatch();
    }
    return;
  }
  form_.show();
  if (!contract_.JobFile.empty()) {
    form_.AddImages({contract_.JobFile});
    // Remembers whether the set really opened. If not, closing the window must not save over the
    // job file.
    jobSetOpened_ = !form_.SetFileName().empty();
  }
  if (contract_.Setup) {
    form_.Pages()->setCurrentWidget(form_.InputPage());
    SetStatus("VexoAnalyser: complete the parameters of the test and evaluate - the set is saved into the job "
              "when this window is closed.");
  }
  if (!contract_.OutDir.empty()) WriteStatus(contract_.OutDir, "open", 0, "");
  if (contract_.ParentPid > 0) {
    launcherTimer_.start();
    QTimer::singleShot(0, this, &TVexoTestRun::WatchLauncher);  // a launcher gone already closes the window now
  }
}

// Looks afresh instead of waiting for the next timer tick. Without a launcher process to watch the
// answer is false.
bool TVexoTestRun::LauncherGone() {
  if (contract_.ParentPid <= 0) return false;
  WatchLauncher();
  return ParentEnded;
}

// Called by timers, between images and by PollRun, so it must bear repeated calls. In a batch job
// the first one that misses the launcher writes the stop file, and the run then ends the same way
// as on a stop by the launcher.
void TVexoTestRun::WatchLauncher() {
  if (contract_.ParentPid <= 0 || IsProcessAlive(contract_.ParentPid)) return;
  if (contract_.Batch) {
    if (ParentEnded) return;
    ParentEnded = true;
    launcherTimer_.stop();
    if (contract_.OutDir.empty()) {
      // Without a folder there is no place for a stop file, so the driver is stopped directly.
      driver_.Stop();
      return;
    }
    std::ofstream stop(contract_.OutDir + "stop", std::ios::binary | std::ios::trunc);
    stop << "parent ended\n";
    return;
  }
  ParentEnded = true;
  // launcherTimer_ keeps running in this branch, which gives the next try after 2 s.
  form_.TestRun = true;  // nobody is there to answer a question
  form_.close();  // a refused close is tried again at the next tick
}

// Returning true swallows the close, false lets the form handle it. Unattended runs pass straight
// through, as FinishRun has already done their work.
bool TVexoTestRun::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &form_ || event->type() != QEvent::Close || testArgs_) return QObject::eventFilter(watched, event);
  if (driver_.Busy()) {
    if (!ParentEnded) return false;  // the window's own guard explains why it stays open
    // Stop only asks; the window stays until the worker is done and RunEnded closes it.
    driver_.Stop();
    closeAfterStop_ = true;
    event->ignore();
    return true;
  }
  if (contract_.Setup && !contract_.JobFile.empty() && jobSetOpened_) {
    if (ParentEnded) form_.TestRun = true;  // nobody is there to read an error box
    // A failed save keeps the window open, so the user can try again. With the launcher gone the
    // window closes all the same.
    if (!form_.SaveSetTo(contract_.JobFile) && !ParentEnded) {
      event->ignore();
      return true;
    }
  }
  return false;
}

// Lets a test check the batch guard: the variable names the fault, and an unknown name does
// nothing. The exception goes through TVexoApplication::notify, the other three through the signal
// handler.
void InjectJobTestFault() {
  const char* fault = std::getenv("VEXO_JOB_TEST_FAULT");
  if (fault == nullptr) return;
  const std::string kind = fault;
  // Queued, so the fault strikes from the event loop, after StartAnalysis has returned. The name
  // is copied into the lambda.
  QTimer::singleShot(0, qApp, [kind] {
    if (kind == "exception") throw std::runtime_error("fault injected by the job test");
    if (kind == "segv") std::raise(SIGSEGV);
    if (kind == "abort") std::abort();
    if (kind == "fpe") std::raise(SIGFPE);
  });
}
