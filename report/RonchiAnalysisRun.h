#pragma once
// One analysis of an image set: the checked fit input is copied into a
// worker thread that runs the Ronchi fit and, when asked, the validation,
// with a progress object that the caller polls and through which it stops
// the run. When the worker has ended the caller takes the outcome over with
// Finish (on its own thread), which marks the sides of focus the fit chose
// in the set. The same object serves the command line and the window.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiValidation.h"
#include "fit/RonchiWavefront.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetCheck.h"
#include "report/RonchiCompare.h"
#include "report/RonchiProtocol.h"
#include "report/RonchiResultSummary.h"

// A duration as m:ss below one hour (245 s -> "4:05"), else h:mm:ss
// (3723 s -> "1:02:03"); rounded to whole seconds, negative spans count as 0.
std::string FormatDuration(double seconds);

// The progress line of a run, built from successive snapshots of its
// progress object. Without a plan in the snapshots the fraction is the
// current stage's: it never moves back within one stage caption, and the
// remaining time is estimated from the stage's own start. With a plan (the
// stages of the whole run and their work) the fraction is the whole run's:
// finished stages count with their work, the stages still to come with
// their planned work, it never moves back and stays below 100 % while the
// run goes on; the remaining time is estimated from the run's start.
class TRonchiProgressDisplay {
 public:
  // Starts the run clock at Now (seconds on any monotonic clock).
  void Start(double now);
  // Takes a snapshot; false (nothing changed) while the caption is empty.
  bool Update(const TRonchiProgress::TSnapshot& snapshot, bool stopRequested, double now);
  const std::string& Text() const { return text_; }        // caption, counts, per cent, times
  double Fraction() const { return lastFraction_; }        // 0..1 of the stage, or of the run with a plan
  int BarPosition() const;                                  // 0..1000
  const std::string& Caption() const { return lastPhase_; }
  double Elapsed(double now) const { return now - runStart_; }

 private:
  // The fraction of the whole run by the snapshot's plan.
  double RunFraction(const TRonchiProgress::TSnapshot& snapshot);

  std::string lastPhase_;
  double phaseStart_ = 0, runStart_ = 0, lastFraction_ = 0;
  std::string text_;
  // With a plan: the stage running (index into the plan), the largest total
  // it has shown, and the work of the stages finished before it.
  int stage_ = -1;
  double stageTotal_ = 0, finishedUnits_ = 0;
};

// The largest fraction a planned run shows before it has ended (the bar
// reads 99 %, never 100 %, while anything is left to do).
constexpr double kRunFractionBeforeEnd = 0.99;

// Caption of the worker's last stage: the PSF and MTF of a result.
constexpr const char* kPicturesStage = "Pictures: PSF and MTF";

class TRonchiAnalysisRun {
 public:
  TRonchiAnalysisRun() = default;
  ~TRonchiAnalysisRun();  // asks a running worker to stop and joins it
  TRonchiAnalysisRun(const TRonchiAnalysisRun&) = delete;
  TRonchiAnalysisRun& operator=(const TRonchiAnalysisRun&) = delete;

  // Discards the previous result, builds the fit input of Set and starts
  // the worker. False with the reason in ErrorText when the set cannot be
  // fitted (nothing started) or a run is still going.
  bool Start(TRonchiImageSet& set, const std::string& setFile, bool validate, std::string& errorText);
  // Start in two steps, for a caller that asks the user in between: Prepare
  // does everything but starting the worker (same result and errors as
  // Start); Launch then starts it. False from Launch without a prepared input.
  bool Prepare(TRonchiImageSet& set, const std::string& setFile, bool validate, std::string& errorText);
  bool Launch();
  // Asks the running fit or validation to stop.
  void Stop();
  bool StopRequested() const;
  // The worker body has ended (Finish may be called).
  bool WorkerEnded() const { return ended_.load(); }
  // Waits for the worker, takes its outcome over and marks the sides chosen
  // by the fit in Set. Returns the status line of the outcome.
  std::string Finish(TRonchiImageSet& set, double durationSeconds);
  // The latest status text of the worker and a counter that grows with every new one.
  std::string WorkerStatus(int* sequence = nullptr) const;
  // Called on the worker thread: with every new status text, in order, and
  // once when the worker body has ended (WorkerEnded is then true). Set them
  // before Start; they must not block on the caller's thread being free.
  void SetListener(std::function<void(const std::string&)> onStatus, std::function<void()> onEnded);
  // The run's progress object (replaced at every start); null before the first.
  TRonchiProgress* Progress() const { return progress_.get(); }
  // The stages the prepared (or last launched) run goes through with their
  // planned work; the progress object of every launch carries it.
  const std::vector<TRonchiProgress::TStagePlan>& Plan() const { return plan_; }

  // The report input of the last result.
  TRonchiReportInput BuildReportInput() const;
  // Summary when it is Valid, else the summary of Result computed now (for
  // a result that did not come from Finish).
  TRonchiResultSummary CurrentSummary() const;

  // Input of the run, kept from Start.
  TRonchiObservations Observations;  // after Finish with a result: the worker's, signs of z decided
  std::vector<bool> SideUnknown;
  TIntArray EntryIndex;
  TRonchiFitOptions Options;       // without the progress reference
  TRonchiInstrument Instrument;    // the instrument copy of the run
  std::string InputText;           // set summary at the start
  std::string BaseName;            // for output files
  std::string PupilCheck;          // the pupil check text, or empty
  bool AnySideUnknown = false;
  bool ValidateAsked = false;      // the run was started with the validation
  TRonchiTextAudience Audience = TRonchiTextAudience::Window;  // set before Start: who reads the texts
  // Set before Start: the worker also computes PSF and MTF of a result, so
  // that the window need not plan and run the large FFT on its own thread.
  bool ComputeOptics = false;
  // An earlier result of the optic the protocol compares this run's result
  // with ("since last time"); kept across runs until it is reset.
  std::optional<TRonchiStoredResult> Reference;

  // Outcome, set by Finish. Summary holds the numbers and words every writer
  // reports of Result, computed once by the worker when the analysis ended.
  TRonchiResultSummary Summary;
  bool HasResult = false;
  bool Stopped = false;            // a stop was requested during the run
  std::string ErrorText;           // the fit's error when it failed
  TRonchiFitResult Result;
  bool Validated = false;
  TRonchiValidationResult Validation;
  double CostRatio = 0;
  std::string ResultTime;          // "yyyy-mm-dd hh:nn:ss"
  std::string SidesChosen;         // "1 behind, 3 before" for the sides the fit chose
  bool OpticsComputed = false;     // ComputeOptics was set and the result had a map
  TOpticalAnalysisData OpticalData;  // PSF and MTF of the corrected wavefront (invalid after an error)
  std::string OpticsError;         // the message of a failed PSF or MTF computation

 private:
  struct TWorker {
    TRonchiObservations Observations;
    std::vector<TRonchiPupilSource> PupilSources;
    TRonchiImageSet PupilSet;  // what the pupil check reads of the set
    std::vector<int> EntryIndex;
    TRonchiTextAudience Audience = TRonchiTextAudience::Window;
    std::vector<bool> SideUnknown;
    TRonchiFitOptions Options;
    bool Validate = false;
    TRonchiFitResult Result;
    TRonchiValidationResult Validation;
    TRonchiResultSummary Summary;
    double CostRatio = 0;
    bool HasResult = false;
    std::string ErrorText;
    bool Stopped = false;
    bool ComputeOptics = false;
    bool OpticsComputed = false;
    TOpticalAnalysisData OpticalData;
    std::string OpticsError;
  };
  void WorkerBody();
  void SetStatus(const std::string& text);

  std::unique_ptr<TWorker> prepared_;  // input of the next Launch
  std::vector<TRonchiProgress::TStagePlan> plan_;
  std::unique_ptr<TRonchiProgress> progress_;
  std::unique_ptr<TWorker> worker_;
  std::unique_ptr<TRonchiThread> thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex statusLock_;
  std::string status_;
  int statusSequence_ = 0;
  std::function<void(const std::string&)> onStatus_;
  std::function<void()> onEnded_;
};

// FFTW's measured plans are kept in the user's cache folder between runs:
// planning the PSF grid otherwise costs seconds in every process.
void KeepFftPlansInUserCache();

// The base name of output files: the set file's name without extension, else
// the first evaluated image's file name without it, else "Ronchi".
std::string RunBaseName(const std::string& setFile, const std::string& firstImageFile);

// The stages a run of the observations goes through, with their work in the
// fit's progress units: the quick fits of the unknown sides (when any side
// is left to the fit), the fit, the validation's re-fits (Validate) and the
// pictures (Pictures, a small share of the rest).
std::vector<TRonchiProgress::TStagePlan> RunPlan(const TRonchiObservations& observations,
                                                 const std::vector<bool>& sideUnknown,
                                                 const TRonchiFitOptions& options, bool validate, bool pictures);

// The validation with its fixed settings; false when it was stopped or the
// result has no modes.
bool RunValidation(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                   const TRonchiFitResult& result, TRonchiValidationResult& validation);

// The reliability class name of a result ("HIGH", "NORMAL", "LIMITED", "LOW").
std::string ReliabilityName(const TRonchiReportInput& input);
