#pragma once
// The window's side of one analysis run: starts the shared run object,
// polls its progress four times a second into a status text and a bar of
// 0..1000, passes the worker's status texts on in order and reports the
// worker's end on the GUI thread.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "report/RonchiAnalysisRun.h"

class TRonchiRunController : public QObject {
  Q_OBJECT

 public:
  using TClock = std::function<double()>;  // seconds on a monotonic clock

  explicit TRonchiRunController(QObject* parent = nullptr);
  // A controller of the run object Run (the analysis document's), which must
  // outlive the controller or be joined before it is destroyed.
  TRonchiRunController(TRonchiAnalysisRun& run, QObject* parent);
  ~TRonchiRunController() override;  // a running worker is stopped and joined

  // The clock of the progress display and the run's duration (steady clock by default).
  void SetClock(TClock clock) { clock_ = std::move(clock); }
  double Now() const { return clock_(); }
  // Called on the worker thread with each status text before it is passed on
  // (tests stop a run at a chosen phase with it).
  void SetWorkerHook(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

  // Starts a run of Set. False with the reason when the set cannot be fitted
  // (nothing started). Starts the progress timer.
  bool Start(TRonchiImageSet& set, const std::string& setFile, bool validate, std::string& errorText);
  // Start in two steps (the window asks about the sides in between).
  bool Prepare(TRonchiImageSet& set, const std::string& setFile, bool validate, std::string& errorText);
  bool Launch();
  // Asks the running fit or validation to stop; emits "Stopping ...".
  void Stop();
  bool Running() const { return running_; }
  bool StopRequested() const { return run_.StopRequested(); }
  // After WorkerDone: takes the outcome over, marks the sides the fit chose
  // in Set and returns the status line.
  std::string Finish(TRonchiImageSet& set);
  // Seconds since the start of the run.
  double Elapsed() const { return display_.Elapsed(Now()); }

  // Starts the progress display's run clock now (Start does it too).
  void ResetDisplay() { display_.Start(Now()); }
  // One step of the progress display with the run's snapshot (the timer's slot).
  void Tick();
  // One step with a given snapshot.
  void ShowSnapshot(const TRonchiProgress::TSnapshot& snapshot, bool stopRequested);

  TRonchiAnalysisRun& Run() { return run_; }
  const TRonchiAnalysisRun& Run() const { return run_; }
  const TRonchiProgressDisplay& Display() const { return display_; }
  QTimer* Timer() { return &timer_; }

 signals:
  void StatusText(const QString& text);                    // worker statuses, in order, and "Stopping ..."
  void ProgressChanged(int position, const QString& text);  // bar 0..1000 and the progress line
  void RunningChanged(bool running);
  void WorkerDone();                                        // the worker body has ended

 private:
  void WorkerEnded();

  // Declared before the run: the worker may still call the hook while the
  // run's destructor joins it.
  TClock clock_;
  std::function<void(const std::string&)> hook_;
  std::unique_ptr<TRonchiAnalysisRun> ownRun_;
  TRonchiAnalysisRun& run_;
  TRonchiProgressDisplay display_;
  QTimer timer_;
  bool running_ = false;
};
