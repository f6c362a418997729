/*
 * Carries one analysis from an image set to its status line and report input, with the fit on a
 * worker thread. Prepare fills a private record, Launch hands it to the thread, WorkerBody reads
 * and writes its data there, and Finish joins the thread before moving the outcome into the public
 * members. While the worker runs, the two sides share the progress object, the status text under
 * its mutex and an atomic end flag. The free functions and the progress display turn the planned
 * work of the stages and successive snapshots into a percentage and a time estimate.
 */
#include "report/RonchiAnalysisRun.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <new>

#include <QStandardPaths>

#include "core/RoddierFFT.h"

#include "fit/RonchiCentre.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiPupilRefine.h"
#include "fit/RonchiWavefront.h"
#include "report/RonchiMatchedCircles.h"
#include "report/RonchiReport.h"
#include "report/RonchiSinceLast.h"

// Rounding comes before the choice of format, so 3599.5 s becomes 3600 and prints as "1:00:00",
// not "60:00". NaN and infinity count as 0, which also keeps them away from llround.
std::string FormatDuration(double seconds) {
  const long long s = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds) : 0;
  if (s < 3600) return StrFormat("%lld:%.2lld", s / 60, s % 60);
  return StrFormat("%lld:%.2lld:%.2lld", s / 3600, (s / 60) % 60, s % 60);
}

// Needed before every run: Update never lets the fraction fall within a planned run, so a value
// left from the run before would hold the new one up. Stage -1 means that no planned stage has
// been entered yet.
void TRonchiProgressDisplay::Start(double now) {
  runStart_ = phaseStart_ = now;
  lastPhase_.clear();
  lastFraction_ = 0;
  text_.clear();
  stage_ = -1;
  stageTotal_ = finishedUnits_ = 0;
}

// Needs a plan that is not empty, because the stage index is used on it unchecked; Update calls it
// only then. Example: with planned units 0, 100, 300 and 20, where the first stage showed a total
// of 10, position 150 in the third gives (10 + 100 + 150) / (110 + 300 + 20), about 0.60.
double TRonchiProgressDisplay::RunFraction(const TRonchiProgress::TSnapshot& snapshot) {
  const std::vector<TRonchiProgress::TStagePlan>& plan = snapshot.Plan;
  // Stages only go forward: the caption's stage is the first planned one,
  // from the running stage on, whose caption it starts with; a caption that
  // no stage names belongs to the running stage.
  int found = -1;
  for (int i = std::max(stage_, 0); i < int(plan.size()) && found < 0; ++i)
    if (snapshot.Caption.rfind(plan[size_t(i)].CaptionStart, 0) == 0) found = i;
  if (found < 0) found = std::max(stage_, 0);
  // A stage passed over enters neither the finished units nor the work still to come, so the whole
  // shrinks by its planned units.
  if (found != stage_) {
    // The stage that ended counts with its work; planned stages passed over did not run.
    if (stage_ >= 0) finishedUnits_ += std::max(plan[size_t(stage_)].Units, stageTotal_);
    stage_ = found;
    stageTotal_ = 0;
  }
  // The largest total seen is kept, so a total that drops within a stage does not shrink the work
  // already counted.
  stageTotal_ = std::max(stageTotal_, double(snapshot.Total));
  const double current = std::max(plan[size_t(stage_)].Units, stageTotal_);
  // The stage total starts at 0 and only grows, so the upper bound of the clamp is never below the
  // lower one.
  const double position = std::clamp(double(snapshot.Position), 0.0, current);
  double after = 0;
  for (size_t j = size_t(stage_) + 1; j < plan.size(); ++j) after += std::max(plan[j].Units, 0.0);
  const double whole = finishedUnits_ + current + after;
  // Avoids 0 / 0 when no stage has planned work and no total has been reported yet.
  if (!(whole > 0)) return 0;
  return std::min((finishedUnits_ + position) / whole, kRunFractionBeforeEnd);
}

bool TRonchiProgressDisplay::Update(const TRonchiProgress::TSnapshot& snapshot, bool stopRequested, double now) {
  if (snapshot.Caption.empty()) return false;
  const bool planned = !snapshot.Plan.empty();
  if (snapshot.Caption != lastPhase_) {
    lastPhase_ = snapshot.Caption;
    phaseStart_ = now;
    // Without a plan each caption starts again from 0; with one the fraction must survive the
    // change of caption, as it belongs to the whole run.
    if (!planned) lastFraction_ = 0;
  }
  double f;
  if (planned) {
    f = RunFraction(snapshot);
  } else {
    f = snapshot.Total >= 1 ? double(snapshot.Position) / snapshot.Total : 0;
    f = std::clamp(f, 0.0, 1.0);
  }
  // A total that grows during a stage lowers the raw fraction: 50 of 100 is 0.5, but 50 of 200
  // only 0.25. The display then stays at 50 % until the work catches up.
  f = std::max(f, lastFraction_);
  lastFraction_ = f;
  std::string text = snapshot.Caption;
  if (snapshot.Jobs > 0) text += StrFormat(" (%d / %d done)", snapshot.Done, snapshot.Jobs);
  text += StrFormat(" - %.0f %%", 100 * f);
  // A run's fraction grows with the run's time, a stage's with the stage's.
  const double span = now - (planned ? runStart_ : phaseStart_);
  // The rest is extrapolated at the mean speed so far: 25 % after 30 s leaves 0.75 * 30 / 0.25 =
  // 90 s, shown as "1:30". The lower limits suppress wild early estimates and keep the division
  // away from f = 0.
  if (f >= 0.03 && span >= 2 && f < 1) text += ", about " + FormatDuration((1 - f) * span / f) + " remaining";
  text += " (total " + FormatDuration(now - runStart_) + ")";
  if (stopRequested) text = "Stopping ... " + text;
  text_ = text;
  return true;
}

int TRonchiProgressDisplay::BarPosition() const { return int(std::lround(1000 * lastFraction_)); }

void KeepFftPlansInUserCache() {
  const QString cacheRoot = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cacheRoot.isEmpty()) return;
  std::error_code ec;
  const std::filesystem::path cacheDir = std::filesystem::path(cacheRoot.toStdString()) / "VexoRonchi";
  // create_directories returns false for a folder that already exists, hence the second test. If
  // neither succeeds the wisdom file is simply not set; the error code overloads keep a failure
  // here from throwing.
  if (std::filesystem::create_directories(cacheDir, ec) || std::filesystem::is_directory(cacheDir, ec))
    SetFFTWisdomFile((cacheDir / "fftw-wisdom").string());
}

std::string RunBaseName(const std::string& setFile, const std::string& firstImageFile) {
  // Only the last extension goes: "mirror.v2.txt" gives "mirror.v2". An empty path has an empty
  // stem, so the loop passes on to the next candidate.
  for (const std::string& file : {setFile, firstImageFile}) {
    const std::string stem = std::filesystem::path(file).stem().string();
    if (!stem.empty()) return stem;
  }
  return "Ronchi";
}

// The order of the stages must be the order in which they run, since the display searches the plan
// forward only. Each caption here must also be the exact beginning of the caption shown during
// that stage, or the work is booked on the stage before.
std::vector<TRonchiProgress::TStagePlan> RunPlan(const TRonchiObservations& observations,
                                                 const std::vector<bool>& sideUnknown,
                                                 const TRonchiFitOptions& options, bool validate, bool pictures) {
  // The PSF and MTF of the map and the validation's checks after its last
  // re-fit, as a share of the fits' work.
  constexpr double kPictureShare = 0.05;
  const int k = int(observations.size());
  int unknown = 0;
  for (int i = 0; i < k && size_t(i) < sideUnknown.size(); ++i) unknown += sideUnknown[size_t(i)] ? 1 : 0;
  // Only the test for more than 0 uses the count, so this matters for a single image of unknown
  // side: 1 becomes 0 and no side stage is planned.
  if (unknown == k) --unknown;  // the first image then fixes the sign
  std::vector<TRonchiProgress::TStagePlan> plan;
  // The quick fits of the sides start at once and set their own total.
  if (unknown > 0) plan.push_back({"Side of focus of ", 0});
  plan.push_back({"Fit of ", double(FitWorkUnits(k, options))});
  if (validate) {
    // The re-fits as the validation will list them, on copies without pixels.
    TRonchiObservations outline;
    // The fit has not run yet, so the job list is built from an empty result; only the number of
    // observations and the options of each job enter the work units.
    for (const TRonchiObservation& o : observations)
      outline.push_back({.Name = o.Name, .Pupil = o.Pupil, .Grating = o.Grating, .BackgroundShape = o.BackgroundShape});
    double units = 0;
    for (const TRonchiValidationJob& job :
         BuildValidationJobs(outline, options, TRonchiFitResult{}, TRonchiValidationSettings{}))
      units += FitWorkUnits(int(job.Observations.size()), job.Options);
    plan.push_back({"Validation: ", units});
  }
  if (pictures) {
    double fits = 0;
    for (const auto& stage : plan) fits += stage.Units;
    // With 100 units for the fit and 300 for the validation the pictures get 20. The side stage
    // adds nothing, as its planned work is 0.
    plan.push_back({kPicturesStage, kPictureShare * fits});
  }
  return plan;
}

bool RunValidation(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                   const TRonchiFitResult& result, TRonchiValidationResult& validation) {
  // RunPlan lists the jobs with the same default settings; settings changed here must change there
  // too, or the planned work no longer matches.
  return ValidateFit(observations, options, result, TRonchiValidationSettings{}, validation);
}

TRonchiAnalysisRun::~TRonchiAnalysisRun() {
  // The explicit join is needed: the callbacks, the status mutex and the end flag are declared
  // after the thread and would be destroyed before it, while the worker may still use them.
  // Cancelling first keeps the join from waiting for the full run. Listeners can still be called
  // during this wait.
  if (thread_) {
    if (progress_) progress_->RequestCancel();
    thread_.reset();  // joins
  }
}

void TRonchiAnalysisRun::SetListener(std::function<void(const std::string&)> onStatus,
                                     std::function<void()> onEnded) {
  // Stored without a lock although the worker reads them, so they must not be replaced while a run
  // is going.
  onStatus_ = std::move(onStatus);
  onEnded_ = std::move(onEnded);
}

void TRonchiAnalysisRun::SetStatus(const std::string& text) {
  {
    // The lock is released before the listener is called, so a listener may call WorkerStatus
    // without a deadlock. An empty text clears the status and raises the counter but is not passed
    // on.
    std::lock_guard<std::mutex> guard(statusLock_);
    status_ = text;
    ++statusSequence_;
  }
  if (onStatus_ && !text.empty()) onStatus_(text);
}

std::string TRonchiAnalysisRun::WorkerStatus(int* sequence) const {
  // One lock covers both reads, so the counter belongs to the text returned with it.
  std::lock_guard<std::mutex> guard(statusLock_);
  if (sequence) *sequence = statusSequence_;
  return status_;
}

bool TRonchiAnalysisRun::Start(TRonchiImageSet& set, const std::string& setFile, bool validate,
                               std::string& errorText) {
  return Prepare(set, setFile, validate, errorText) && Launch();
}

bool TRonchiAnalysisRun::Prepare(TRonchiImageSet& set, const std::string& setFile, bool validate,
                                 std::string& errorText) {
  // The thread object stays until Finish, so a run whose worker has ended but whose outcome was
  // not taken over still blocks a new one.
  if (thread_) {
    errorText = "The calculation is still running.";
    return false;
  }
  // Dropped before the input is built, so that after a failure Launch finds nothing to start and
  // no earlier result remains.
  prepared_.reset();
  HasResult = Validated = Stopped = false;
  Result = TRonchiFitResult{};
  Validation = TRonchiValidationResult{};
  Summary = TRonchiResultSummary{};
  CostRatio = 0;
  ErrorText.clear();
  ResultTime.clear();
  SidesChosen.clear();
  OpticsComputed = false;
  OpticalData.Clear();
  OpticsError.clear();
  Observations.clear();
  SideUnknown.clear();
  EntryIndex.clear();

  TRonchiFitInput input;
  if (!BuildFitInput(set, input, errorText, Audience)) return false;
  InputText = SetSummary(set);
  // These members are copies and must be taken before the same fields of the input are moved into
  // the worker's record below.
  Observations = input.Observations;
  SideUnknown = input.SideUnknown;
  EntryIndex = input.EntryIndex;
  // The image's own file name: the observation's name carries its letter ("A name.png").
  BaseName = RunBaseName(setFile, EntryIndex.empty() ? std::string() : set.Item(EntryIndex.front()).File);
  Options = input.Options;
  // The progress object is replaced at every Launch, so a pointer kept here would dangle.
  Options.Progress = nullptr;
  Instrument = input.Options.Instrument;
  PupilCheck = input.Options.PupilCheck;
  AnySideUnknown = std::count(SideUnknown.begin(), SideUnknown.end(), true) > 0;
  ValidateAsked = validate;

  prepared_ = std::make_unique<TWorker>();
  prepared_->Observations = std::move(input.Observations);
  prepared_->PupilSources = std::move(input.PupilSources);
  prepared_->PupilSet = PupilCheckSet(set);
  prepared_->EntryIndex = EntryIndex;
  prepared_->Audience = Audience;
  prepared_->SideUnknown = SideUnknown;
  prepared_->Options = std::move(input.Options);
  prepared_->Validate = validate;
  return true;
}

bool TRonchiAnalysisRun::Launch() {
  if (thread_ || !prepared_) return false;
  // A fresh object for each run keeps an earlier stop request from cancelling this one. It
  // destroys the previous object, so callers must fetch the pointer again after Launch.
  progress_ = std::make_unique<TRonchiProgress>();
  worker_ = std::move(prepared_);
  worker_->Options.Progress = progress_.get();
  // Read at Launch, so it may still change after Prepare; the audience was already copied there.
  worker_->ComputeOptics = ComputeOptics;
  plan_ = RunPlan(worker_->Observations, worker_->SideUnknown, worker_->Options, worker_->Validate, ComputeOptics);
  progress_->SetPlan(plan_);
  // Must come before the thread starts: a worker that ended at once would otherwise have its flag
  // overwritten, and the caller would wait for an end already past.
  ended_ = false;
  SetStatus("");
  thread_ = std::make_unique<TRonchiThread>([this] { WorkerBody(); });
  return true;
}

void TRonchiAnalysisRun::WorkerBody() {
  TWorker& w = *worker_;
  try {
    SetStatus(StrFormat("Fitting %d Ronchigram(s) ...", int(w.Observations.size())));
    w.Result = TRonchiFitResult{};
    w.ErrorText.clear();
    // The circles are matched to their rims by the fitted model, and the set
    // fitted again when one of them moved.
    w.HasResult = FitRonchiSetAtRim(w.Observations, w.PupilSources, w.SideUnknown, w.Options, w.Result, w.CostRatio,
                                    w.ErrorText);
    w.PupilSources.clear();
    // The pupil check of the circles the fit used, before the reliability is judged.
    if (w.HasResult) CheckMatchedCircles(w.PupilSet, w.EntryIndex, w.Result, w.Audience);
    // A stop and a result can come together. The result is then kept and only the validation is
    // skipped.
    w.Stopped = progress_->IsCancelled();
    if (w.HasResult && w.Validate && !w.Stopped) {
      SetStatus("Validating the result (re-fits with perturbed set-up, may take minutes) ...");
      w.Validation = TRonchiValidationResult{};
      const bool done = RunValidation(w.Observations, w.Options, w.Result, w.Validation);
      // RunValidation returns false both for a stop and for a result without modes, so the stop is
      // tested first. A stop that arrives just as the validation completes discards it as well.
      if (progress_->IsCancelled()) {
        w.Stopped = true;
        w.Validate = false;
        w.Validation = TRonchiValidationResult{};
      } else if (!done) {
        w.Validate = false;  // a result without modes has nothing to validate
        w.Validation = TRonchiValidationResult{};
      } else {
        // The conic measured at the centre: its sigma from the total uncertainty of Z(4,0).
        ApplyValidationToConic(w.Validation.Total, w.Result);
      }
    }
    // The stop flag is not tested here: a stopped run that has a result still gets its pictures.
    if (w.HasResult && w.ComputeOptics) {
      progress_->SetStage(kPicturesStage, 0);
      progress_->AddTotal(1);
      w.OpticsComputed = true;
      // Has its own handler so that a failure, including a lack of memory, costs only the pictures
      // and not the fit. OpticsComputed stays true then, with cleared data and the message in
      // OpticsError.
      try {
        ComputePsf(w.Result.MapResult, true, w.Options.Instrument.Wavelength, w.OpticalData);
      } catch (const std::exception& e) {
        w.OpticalData.Clear();
        w.OpticsError = e.what();
      }
      progress_->AddPosition(1);
    }
    // Comes last because it reads the conic adjusted by the validation and the optical data.
    if (w.HasResult)
      w.Summary = SummariseResult(w.Result, w.Validate, w.Validation, w.Options.Instrument.Wavelength,
                                  w.OpticsComputed ? &w.OpticalData : nullptr);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to stand first to give its own
    // message.
    w.HasResult = false;
    w.ErrorText = "Not enough memory for the analysis.";
  } catch (const std::exception& e) {
    w.HasResult = false;
    w.ErrorText = e.what();
  } catch (...) {
    w.HasResult = false;
    w.ErrorText = "Unexpected error in the analysis.";
  }
  // Set only after the last write to the worker's record. The callback still runs on this thread,
  // so it must not call Finish, which would make the thread join itself.
  ended_ = true;
  if (onEnded_) onEnded_();
}

void TRonchiAnalysisRun::Stop() {
  // The progress object outlives the run; testing the thread keeps a late call from marking a run
  // already taken over as stopped.
  if (progress_ && thread_) progress_->RequestCancel();
}

bool TRonchiAnalysisRun::StopRequested() const { return progress_ && progress_->IsCancelled(); }

std::string TRonchiAnalysisRun::Finish(TRonchiImageSet& set, double durationSeconds) {
  // Finish hands an outcome over once; a further call, or one before any Launch, returns an empty
  // text and changes nothing.
  if (!worker_) return "";
  // Blocks until the worker body has returned; only then may its record be read without a lock.
  thread_.reset();  // joins
  std::unique_ptr<TWorker> w = std::move(worker_);
  Stopped = w->Stopped;
  const std::string duration = FormatDuration(durationSeconds);
  // Tested before the failure branch, so that a fit cancelled without a result is reported as
  // stopped and not as failed.
  if (Stopped && !w->HasResult) {
    HasResult = false;
    return StrFormat("Analysis stopped by the user after %s - no result.", duration.c_str());
  }
  if (!w->HasResult) {
    HasResult = false;
    ErrorText = w->ErrorText;
    return "Fit failed: " + ErrorText;
  }
  Observations = std::move(w->Observations);
  Result = std::move(w->Result);
  Validated = w->Validate;
  Validation = std::move(w->Validation);
  Summary = std::move(w->Summary);
  CostRatio = w->CostRatio;
  OpticsComputed = w->OpticsComputed;
  OpticalData = std::move(w->OpticalData);
  OpticsError = std::move(w->OpticsError);
  ResultTime = LocalTimeText();
  HasResult = true;
  // The circles matched to their rims are those of the result.
  InputText = FollowMatchedCircles(InputText, set, EntryIndex, Result);
  PupilCheck = Result.PupilCheck;

  std::vector<std::string> chosen;
  // The three lists run in parallel, one element per fitted image; EntryIndex leads back to the
  // place in the set, which may hold other entries too.
  for (size_t i = 0; i < Observations.size() && i < SideUnknown.size() && i < EntryIndex.size(); ++i) {
    if (!SideUnknown[i]) continue;
    const int entry = EntryIndex[i];
    if (entry < 0 || entry >= set.Count()) continue;
    // The sign of the fitted distance decides, and exactly 0 counts as behind. Entry 2 with z =
    // -0.4 is marked as before focus and listed as "3 before", since the text counts from 1.
    const double z = i < Result.Images.size() ? Result.Images[i].Z : Observations[i].Grating.Distance;
    TRonchiImageEntry& e = set.Item(entry);
    e.Side = z >= 0 ? kSideBehind : kSideBefore;
    // Marks the side as the fit's choice and not as one entered by hand.
    e.SideEntered = false;
    e.SideByFit = true;
    chosen.push_back(StrFormat("%d %s", entry + 1, SideWord(e.Side).c_str()));
  }
  for (size_t k = 0; k < chosen.size(); ++k) SidesChosen += (k ? ", " : "") + chosen[k];
  std::string status =
      SidesChosen.empty()
          ? StrFormat("Done in %s.", duration.c_str())
          : StrFormat("Done in %s. Side of focus chosen automatically: %s (cost ratio %.2f).", duration.c_str(),
                      SidesChosen.c_str(), CostRatio);
  if (Stopped) status += " The validation was stopped by the user - the result is NOT validated.";
  return status;
}

TRonchiReportInput TRonchiAnalysisRun::BuildReportInput() const {
  // Built from the public members, so it belongs between Finish and the next Prepare, which clears
  // them.
  TRonchiReportInput input;
  input.Title = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL";
  input.ResultTime = ResultTime;
  input.InputText = InputText;
  input.Aperture = Instrument.Aperture;
  input.FocalLength = Instrument.FocalLength;
  input.Obstruction = Instrument.Obstruction;
  input.Wavelength = Instrument.Wavelength;
  input.Geometry = Instrument.Geometry;
  input.Options = Options;
  input.Observations = Observations;
  input.Fit = Result;
  input.Validated = Validated;
  input.Validation = Validation;
  input.AutoSide = AnySideUnknown;
  input.SideCostRatio = CostRatio;
  input.Audience = Audience;
  input.Summary = CurrentSummary();
  input.ComparisonLines = SinceLastLines(*this);
  return input;
}

TRonchiResultSummary TRonchiAnalysisRun::CurrentSummary() const {
  if (Summary.Valid) return Summary;
  // Takes the same arguments as the summary made in WorkerBody, with a null pointer when no PSF
  // and MTF were computed.
  return SummariseResult(Result, Validated, Validation, Instrument.Wavelength,
                         OpticsComputed ? &OpticalData : nullptr);
}

std::string ReliabilityName(const TRonchiReportInput& input) {
  // Judged from the fit and validation in the report input, not from its stored summary.
  return ReliabilityClassName(ReliabilityClass(input.Fit, input.Validated, input.Validation));
}
