#pragma once
// The unattended runs of the window program: the self-tests (--test= with
// two images, --test-set= with a set file) and the suite jobs (batch,
// interactive, setup). Drives the real main window: opens the images, saves
// pictures of its pages, presses Analyze, writes the result files, and sets
// the process's exit code:
//   0 normal end, 1 settings/set check/fit failed or set images not analysed,
//   2 images or set not loaded, 3 result files for the launcher or the print
//   failed, 4 stopped.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/contract/VexoContract.h"

class TRonchiAnalysisDriver;
class TRonchiAnalysisForm;

class TVexoTestRun : public QObject {
  Q_OBJECT

 public:
  TVexoTestRun(TRonchiAnalysisForm& form, TRonchiAnalysisDriver& driver);

  // Stores the items of Argument and arms the one-shot test timer (500 ms);
  // everything else happens when it fires, with the window on screen.
  void StartTest(const std::string& argument, bool setMode);
  // Starts a suite job on the window (it keeps a copy of Contract).
  void StartJob(const TVexoContract& contract);

  int ExitCode() const { return exitCode_; }
  bool TestRunning() const { return testArgs_.has_value(); }

  // State of a test or batch run.
  std::optional<std::vector<std::string>> TestArgs() const { return testArgs_; }
  bool TestSetMode = false;
  std::string TestOutDir;         // ends with "/"
  std::string TestPrinter;        // non-empty: print the protocol into ronchi_gui_protocol_print.pdf
  double TestStopAfter = 0;       // s after the analysis started; 0 = never
  std::optional<QStringList> TestLog;
  bool ParentEnded = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void TestTimerTick();
  void FirstTickSetMode();
  void FirstTickImages();
  void SaveTabPicture(QWidget* page, const std::string& fileName);
  void StartAnalysis();
  void RunEnded();
  void WriteTestResults();
  bool WriteOutputsForJob();
  void FinishRun();
  void PollRun();
  void WatchLauncher();
  // Looks at the launcher now; true when it has gone (the watch's reaction is done).
  bool LauncherGone();
  void LogLine(const QString& text);
  void AppendStatus(const QString& text);
  QString Status() const;
  void SetStatus(const QString& text);
  bool JobHasOutDir() const { return contract_.Active && !contract_.OutDir.empty(); }

  TRonchiAnalysisForm& form_;
  TRonchiAnalysisDriver& driver_;
  std::optional<std::vector<std::string>> testArgs_;
  TVexoContract contract_;
  QTimer testTimer_;
  QTimer pollTimer_;     // stop file and stop-after during a run
  QTimer launcherTimer_;
  int exitCode_ = 0;
  bool analysing_ = false;
  bool stoppedByLauncher_ = false;
  bool jobSetOpened_ = false;
  bool closeAfterStop_ = false;
  bool finished_ = false;
  bool stopFileSeen_ = false;              // a stop file ended this job before it started
  // A batch job with a launcher: while the set loads and measures (the GUI
  // thread is busy with it), a thread of its own looks at the launcher four
  // times a second and ends the job at once when it has gone.
  std::atomic<bool> loading_{false};
  std::jthread loadWatch_;
  void StartLoadWatch();
  std::vector<std::string> failureNotes_;  // the set file's notes for result.ini
  QString lastLogged_;
};

// The batch-job fault injection of the job tests: VEXO_JOB_TEST_FAULT
// "exception" throws from an event handler, "segv" and "abort" raise the
// signal, "fpe" raises SIGFPE. Read only in batch jobs.
void InjectJobTestFault();
