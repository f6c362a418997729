#pragma once
// Validation of a Ronchi fit by perturbed re-fits: random starts, the pupil
// radius, grating angles, distances and density moved by a small step, extra
// modes, every image alone and every image left out. The re-fits are compared
// with the main result and condensed into named checks, per-mode systematic
// and total uncertainties and a verdict.

#include <cstdint>
#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "measure/RoddierPupilGeometry.h"

// One check of the validation.
struct TRonchiCheck {
  std::string Name;          // "multi-start", "geometry sensitivity", "mode count", "single images",
                             // "residual", "leave-one-out" or "image set"
  bool Evaluated = false;    // the check could be made
  bool Passed = false;       // evaluated and passed
  bool WarningOnly = false;  // passed, but with a warning (only the residual check)
  double Value = 0;          // the compared value
  double Limit = 0;          // its limit
  std::string Text;          // explanation with the per-image or per-perturbation details
  bool operator==(const TRonchiCheck&) const = default;
};

struct TRonchiValidationResult {
  std::vector<TRonchiCheck> Checks;  // in the order they are made
  TDoubleVector Systematic;  // per mode: largest coefficient change over the perturbation and mode-count re-fits, nm
  TDoubleVector Total;       // per mode: sqrt(Systematic^2 + Sigma^2 + DropSigma^2 + Floor^2) for measured modes, else 0; nm
  // Per measured mode: the accuracy of the model itself, nm (0 for modes not
  // measured): what the images disagree on beyond the fit's sigma (spread of
  // the leave-one-out fits, excess scatter of the single-image fits, the
  // correlation of the residual), the share of the unmeasurable astigmatism a
  // one-direction set leaks into the measured one, and a small floor.
  TDoubleVector Floor;
  bool Passed = false;       // every evaluated check passed and none warned
  bool StructureWarning = false;  // every check passed, but one or more warned
  std::string Summary;            // one sentence
  std::string WorstImage;         // the image the joint fit explains clearly worst, or empty
  std::string DeviatingImage;     // the image the leave-one-out check singles out, or empty
  bool operator==(const TRonchiValidationResult&) const = default;
};

// The fixed settings of the validation (the analysis always uses these values).
struct TRonchiValidationSettings {
  double PupilRadiusStep = 0.01;   // relative perturbation of a pupil radius whose uncertainty is not known
  double PupilCentreStep = 0.002;  // shift of a pupil centre whose uncertainty is not known, fraction of the radius
  double AngleStep = 0.5;          // perturbation of a relative grating angle, degrees
  double DistanceStep = 0.02;      // relative perturbation of a grating distance
  double DensityStep = 0.01;       // relative perturbation of the grating density
  std::int32_t StartCount = 6;     // random multi-start re-fits
  double StartSpread = 300;        // width of the random start values, nm
  double SensitivityLimit = 10;    // limit of a coefficient change, nm
  double CostWindow = 1.02;        // competing solution: cost <= CostWindow * best
  double StartLimit = 10;          // limit of the RMS difference of competing solutions, nm
  double LowerCostFactor = 0.999;  // a start "found a lower cost" below this factor times the best
  double SameSolution = 1.0;       // RMS difference below which two solutions are the same, nm
  double SingleImageLimit = 1.5;   // limit of the single-image variance ratio
  double LaplacianLimit = 5.0;     // safeguard limit of residual over pixel noise
  double StructureLimit = 0.16;    // structure limit of an image with at least FewLines lines
  double StructureLimitFewLines = 0.19;  // structure limit of an image with fewer lines
  double FewLines = 3.3;           // phase range (lines across the pupil) below which the looser limit applies
  double StructureFailLimit = 0.35;  // structure above which the residual check fails
  bool operator==(const TRonchiValidationSettings&) const = default;
};

// What a re-fit changes.
enum class TRonchiJobKind {
  MultiStart,   // random start values and restart seed
  PupilRadius,  // every pupil radius moved by its uncertainty
  PupilCentre,  // every pupil centre moved by its uncertainty along both axes
  Angle,        // the line normal of one image turned
  Distance,     // the grating distance of one image scaled
  Density,      // every grating density scaled
  ModeCount,    // trefoil, secondary astigmatism and secondary spherical added
  SingleImage,  // one image alone
  LeaveOneOut,  // every image but one
};

// One re-fit: its input, its result and whether it succeeded.
struct TRonchiValidationJob {
  TRonchiJobKind Kind = TRonchiJobKind::MultiStart;
  int Sign = 0;    // -1 or +1 for the perturbations, else 0
  int Image = -1;  // the image turned, moved, fitted alone or left out; -1 when none
  int Start = -1;  // multi-start number 0..StartCount-1; -1 for the other jobs
  TRonchiObservations Observations;
  TRonchiFitOptions Options;
  TRonchiFitResult Result;
  bool Success = false;
  // Multi-starts that succeeded: WavefrontDifferenceRms of the result to the
  // main fit, nm, worked out next to the other re-fits.
  double StartDifference = 0;
};

// The re-fits of a validation, in job order: the multi-starts; for the sign
// -1, then +1, the pupil radius and centre, per image but the first its angle (when
// AngleTolerance <= 0) and distance (when ZTolerance <= 0 and z is not free)
// and the density; the mode-count job when it adds a mode; one job per image
// alone (2 or more images); one per image left out (3 or more images).
std::vector<TRonchiValidationJob> BuildValidationJobs(const TRonchiObservations& observations,
                                                      const TRonchiFitOptions& options,
                                                      const TRonchiFitResult& mainResult,
                                                      const TRonchiValidationSettings& settings);

// The "geometry sensitivity" check over the finished pupil, angle, distance
// and density jobs (Total: the validation's per-mode totals, nm). The pupil
// jobs move every circle by its own uncertainty: what they do to a mode is
// an uncertainty of that mode, carried in its total, not a fault of the
// result; they fail the check only where a mode moves by more than its total
// (and the sensitivity limit) admits. At the centre of curvature a density
// job is admitted the limit plus what the scale of the measured wavefront
// alone moves the mode: the grating density off by 1 +- DensityStep scales
// the fitted wavefront - the target conic's own aberration plus the figure
// error, Conic.CentreModes - by 1 / (1 +- DensityStep), about 1 % of the
// conic's spherical term (10 nm for a 250 mm f/3.3 paraboloid); the whole
// change is in the mode's Systematic, and so in its total and the conic's
// sigma. At focus, and for the angle and distance jobs, the limit applies.
// Value is the largest change scaled to the sensitivity limit (change x
// limit / the limit that applies), so that the check fails exactly above Limit.
TRonchiCheck GeometrySensitivityCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                                      const TRonchiObservations& observations,
                                      const TRonchiValidationSettings& settings, const TDoubleVector& total);

// 1-sigma uncertainties of a pupil circle, px.
struct TRonchiPupilSigma {
  double Centre = 0;  // of each centre coordinate
  double Radius = 0;
  bool operator==(const TRonchiPupilSigma&) const = default;
};

// The uncertainties of the frame's pupil: CentreSigma and RadiusSigma where
// the measurement estimated them, otherwise an estimate from its rim (see
// the definition); a circle set by hand (no rim measured) gets a fixed
// allowance for the hand's precision.
TRonchiPupilSigma PupilSigma(const TRonchiFrame& frame);

// Sets PupilCentreSigma and PupilRadiusSigma of an observation resampled
// from Frame: PupilSigma(Frame) in grid px (scaled by the grid radius over
// Frame.Radius).
void SetPupilSigma(const TRonchiFrame& frame, TRonchiObservation& observation);

// Re-fits the observations as BuildValidationJobs lists (all jobs in one
// parallel loop, sharing the thread budget with the fits inside them) and
// fills Validation. False when the main result has no modes or when the user
// stopped the validation (Summary then "Validation stopped by the user.").
// Errors raised inside a re-fit propagate after all jobs with the first message.
bool ValidateFit(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                 const TRonchiFitResult& mainResult, const TRonchiValidationSettings& settings,
                 TRonchiValidationResult& validation);

// RMS in nm of the difference of two wavefronts without piston: the standard
// deviation of A - B over the points (i/40, j/40), i, j = -40..40, of the unit disc.
double WavefrontDifferenceRms(const TRonchiModes& a, const TRonchiModes& b);

// Robust pixel noise of an image: the median of |v - mean of the four
// neighbours| over the mask pixels whose four neighbours are in the mask,
// times 1.4826 / sqrt(1.25) (the sigma of one pixel); 0 without such pixels.
double LaplacianNoise(const TRonchiObservation& observation);

// "n/a" when not evaluated, "WARNING" when passed with a warning, "ok" when
// passed, else "FAILED".
std::string CheckStatusWord(const TRonchiCheck& check);
