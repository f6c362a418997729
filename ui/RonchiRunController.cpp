/*
 * Connects a run object, whose worker lives on its own thread, with signals on the GUI thread.
 * Prepare and Launch start a run, the timer turns progress snapshots into display signals, and the
 * listener posts status texts and the worker's end as queued calls. WorkerEnded then clears the
 * running flag and announces the end, after which the owner calls Finish to collect the outcome.
 */
#include "ui/RonchiRunController.h"

#include <chrono>

TRonchiRunController::TRonchiRunController(QObject* parent)
    : TRonchiRunController(*new TRonchiAnalysisRun, parent) {
  // Takes ownership of the run that the delegated constructor already holds by reference. An empty
  // ownRun_ is how the destructor recognises a run belonging to someone else.
  ownRun_.reset(&run_);
}

TRonchiRunController::TRonchiRunController(TRonchiAnalysisRun& run, QObject* parent) : QObject(parent), run_(run) {
  setObjectName("RunController");
  clock_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  KeepFftPlansInUserCache();
  run_.ComputeOptics = true;
  timer_.setInterval(250);
  connect(&timer_, &QTimer::timeout, this, &TRonchiRunController::Tick);
  // Both run on the worker thread; the queued calls keep their order and are
  // dropped once this object is gone.
  run_.SetListener(
      [this](const std::string& text) {
        if (hook_) hook_(text);
        // The text is copied into the posted call, since that call runs later, when the worker's
        // string may be gone.
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(text)] { emit StatusText(text); }, Qt::QueuedConnection);
      },
      [this] { QMetaObject::invokeMethod(this, &TRonchiRunController::WorkerEnded, Qt::QueuedConnection); });
}

TRonchiRunController::~TRonchiRunController() {
  // A run of another owner may outlive this object: its worker is stopped and
  // joined here, and it no longer reports to this object.
  if (!ownRun_) {
    if (running_) {
      run_.Stop();
      // The outcome is thrown away, so an empty set stands in for the caller's.
      TRonchiImageSet none;
      run_.Finish(none, 0);
    }
    // The listeners capture this object, so a run that lives on must not keep them.
    run_.SetListener({}, {});
  }
}

bool TRonchiRunController::Start(TRonchiImageSet& set, const std::string& setFile, bool validate,
                                 std::string& errorText) {
  return Prepare(set, setFile, validate, errorText) && Launch();
}

bool TRonchiRunController::Prepare(TRonchiImageSet& set, const std::string& setFile, bool validate,
                                   std::string& errorText) {
  if (running_) {
    errorText = "The calculation is still running.";
    return false;
  }
  return run_.Prepare(set, setFile, validate, errorText);
}

bool TRonchiRunController::Launch() {
  if (running_) return false;
  // The clock starts before the worker does, so the elapsed time covers the whole run.
  ResetDisplay();
  if (!run_.Launch()) return false;
  running_ = true;
  timer_.start();
  emit RunningChanged(true);
  return true;
}

void TRonchiRunController::Stop() {
  // Only asks for the stop: the controller counts as running until WorkerEnded arrives.
  if (!running_ || !run_.Progress()) return;
  run_.Stop();
  emit StatusText("Stopping ...");
}

void TRonchiRunController::Tick() {
  if (!running_ || !run_.Progress()) return;
  ShowSnapshot(run_.Progress()->Read(), run_.StopRequested());
}

void TRonchiRunController::ShowSnapshot(const TRonchiProgress::TSnapshot& snapshot, bool stopRequested) {
  // Signals only when the display reports a change, which spares listeners needless repaints.
  if (display_.Update(snapshot, stopRequested, Now()))
    emit ProgressChanged(display_.BarPosition(), QString::fromStdString(display_.Text()));
}

void TRonchiRunController::WorkerEnded() {
  if (!running_) return;
  // Cleared before the signals go out, so slots of RunningChanged and WorkerDone already see
  // Running() as false.
  running_ = false;
  timer_.stop();
  emit RunningChanged(false);
  emit WorkerDone();
}

// The duration is read at this call, so it includes the time the worker's end waited in the event
// queue.
std::string TRonchiRunController::Finish(TRonchiImageSet& set) { return run_.Finish(set, Elapsed()); }
