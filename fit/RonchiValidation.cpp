#include "fit/RonchiValidation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "fit/RonchiEdge.h"
#include "fit/RonchiFitInternal.h"
#include "fit/RonchiZernike.h"

namespace {

const char* const kStopped = "Validation stopped by the user.";

// Modes added by the mode-count job when missing, in this order.
constexpr int kExtraModes[][2] = {{3, 3}, {3, -3}, {4, 2}, {4, -2}, {6, 0}};

// Unexplained variance below which an image fitted alone counts as this
// well explained in the single-images check: a structure of about 3 % of the
// fringe modulation (a fifth of the residual check's warning level). Where a
// fit explains an image to the noise (a clean picture of a mirror whose
// large aberration the model traces exactly, as at the centre of curvature),
// the ratio of two such tiny variances says nothing about the images
// agreeing.
constexpr double kSingleImageFloor = 1e-3;

// Index of the mode (N, M) in Modes, or -1.
int FindMode(const TRonchiModes& modes, int n, int m) {
  for (size_t j = 0; j < modes.size(); ++j)
    if (modes[j].N == n && modes[j].M == m) return int(j);
  return -1;
}

// An index past the end of ModeMeasured counts as not measured, so callers can loop over Modes
// without comparing the two lengths first.
bool Measured(const TRonchiFitResult& r, size_t j) { return j < r.ModeMeasured.size() && r.ModeMeasured[j]; }

// Largest |coefficient difference| of a re-fit from the main result over the
// modes measured in the main result that the re-fit has; each mode's
// difference also raises its entry of Systematic when given.
double Change(const TRonchiFitResult& main, const TRonchiFitResult& job, TDoubleVector* systematic = nullptr) {
  double largest = 0;
  for (size_t j = 0; j < main.Modes.size(); ++j) {
    if (!Measured(main, j)) continue;
    const int other = FindMode(job.Modes, main.Modes[j].N, main.Modes[j].M);
    // A mode the re-fit does not have is skipped and does not count as a change.
    if (other < 0) continue;
    // The re-fit's own ModeMeasured is not consulted here: a mode it did not measure enters with
    // its stored coefficient 0, so 40 nm in the main result then counts as a change of 40 nm.
    const double d = std::abs(job.Modes[size_t(other)].Coefficient - main.Modes[j].Coefficient);
    largest = std::max(largest, d);
    // Systematic must already hold one entry per mode of the main result. Taking the maximum lets
    // several jobs accumulate in any order.
    if (systematic) (*systematic)[j] = std::max((*systematic)[j], d);
  }
  return largest;
}

bool IsPupil(TRonchiJobKind kind) { return kind == TRonchiJobKind::PupilRadius || kind == TRonchiJobKind::PupilCentre; }

bool IsPerturbation(TRonchiJobKind kind) {
  return IsPupil(kind) || kind == TRonchiJobKind::Angle || kind == TRonchiJobKind::Distance ||
         kind == TRonchiJobKind::Density;
}

// How far the pupil jobs move an observation's circle, grid px: its own
// 1-sigma uncertainty, or the fixed steps where it has none.
double RadiusStep(const TRonchiObservation& o, const TRonchiValidationSettings& s) {
  return o.PupilRadiusSigma > 0 ? o.PupilRadiusSigma : s.PupilRadiusStep * o.Pupil.PupilRadius;
}
double CentreStep(const TRonchiObservation& o, const TRonchiValidationSettings& s) {
  return o.PupilCentreSigma > 0 ? o.PupilCentreSigma : s.PupilCentreStep * o.Pupil.PupilRadius;
}
// Mean of Step over the observations, % of the radius, for the check's text.
template <class TStep>
double MeanStepPercent(const TRonchiObservations& observations, const TRonchiValidationSettings& s, TStep step) {
  double sum = 0;
  for (const TRonchiObservation& o : observations)
    if (o.Pupil.PupilRadius > 0) sum += 100 * step(o, s) / o.Pupil.PupilRadius;
  return observations.empty() ? 0.0 : sum / double(observations.size());
}

// Appends one job that owns its copies of the images and options. Observations is taken by value
// so that callers can move a modified set in. Image is an index into the full set, or -1 when the
// job concerns no particular image.
void AddJob(std::vector<TRonchiValidationJob>& jobs, TRonchiJobKind kind, int sign, int image,
            TRonchiObservations observations, const TRonchiFitOptions& options) {
  TRonchiValidationJob job;
  job.Kind = kind;
  job.Sign = sign;
  job.Image = image;
  job.Observations = std::move(observations);
  job.Options = options;
  jobs.push_back(std::move(job));
}

// Compares the randomly started re-fits with the main fit by cost and by StartDifference, the RMS
// wavefront difference that ValidateFit stores in each successful job.
TRonchiCheck MultiStartCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                             const TRonchiValidationSettings& s) {
  TRonchiCheck check{.Name = "multi-start", .Evaluated = true, .Limit = s.StartLimit};
  const double best = main.BestCost;
  double spread = 0;
  bool failed = false;
  int marginal = 0;
  std::string lowerDetails;
  for (const TRonchiValidationJob& job : jobs) {
    if (job.Kind != TRonchiJobKind::MultiStart || !job.Success) continue;
    const double c = job.Result.BestCost;
    const double x = job.StartDifference;
    // Only starts that fit about as well as the main result say something about ambiguity. With a
    // CostWindow of 1.05 and a best cost of 2.0, a start ending at 2.3 is ignored, while one at
    // 2.08 must agree within StartLimit.
    if (c <= best * s.CostWindow) {
      spread = std::max(spread, x);
      if (x > s.StartLimit) failed = true;
    }
    // A lower cost counts against the main fit only if it is clearly lower and belongs to a
    // different wavefront. Either one alone is reported as marginal.
    if (c < best * s.LowerCostFactor && x > s.SameSolution) {
      failed = true;
      lowerDetails += StrFormat(" start %d found a lower cost (%.5g < %.5g, modes differ by %.1f nm).",
                                job.Start + 1, c, best, x);
    } else if (c < best * 0.999999) {
      ++marginal;
    }
  }
  std::string marginalDetail;
  if (marginal > 0)
    marginalDetail = StrFormat(
        " %d start(s) converged to the same solution with a marginally lower cost (< %.1f %% or modes within %.1f "
        "nm) - not a local minimum.",
        marginal, (1 - s.LowerCostFactor) * 100, s.SameSolution);
  check.Passed = !failed;
  check.Value = spread;
  check.Text = StrFormat(
      "%d starts with a spread of %.0f nm: largest RMS difference of solutions with a cost within %.0f %% of the "
      "best = %.1f nm.%s%s",
      s.StartCount, s.StartSpread, (s.CostWindow - 1) * 100, spread, lowerDetails.c_str(), marginalDetail.c_str());
  return check;
}

// What the density jobs do to mode J through the scale alone, nm: a grating
// density off by the factor 1 +- Step scales the measured transverse
// aberration, and so the fitted wavefront, by 1 / (1 +- Step); at the centre
// of curvature that wavefront is the target conic's own aberration plus the
// figure error (Conic.CentreModes), so a mode moves by up to
// Step / (1 - Step) of its raw coefficient - about 1 % of the conic's
// spherical term, 10 nm for a 250 mm f/3.3 paraboloid. 0 at focus: there
// the raw wavefront is the figure error itself, and a mode that 1 % of scale
// moves by more than the limit (a figure error above about 1 um) is left to
// the check.
double DensityScaleChange(const TRonchiFitResult& main, const TRonchiValidationSettings& s, size_t j) {
  if (!main.Conic.Active || j >= main.Conic.CentreModes.size() || !(s.DensityStep < 1)) return 0;
  return std::abs(main.Conic.CentreModes[j].Coefficient) * s.DensityStep / (1 - s.DensityStep);
}

TRonchiCheck ModeCountCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                            const TRonchiValidationSettings& s) {
  TRonchiCheck check{.Name = "mode count", .Evaluated = true, .Limit = s.SensitivityLimit};
  double change = 0;
  std::string details;
  for (const TRonchiValidationJob& job : jobs) {
    if (job.Kind != TRonchiJobKind::ModeCount || !job.Success) continue;
    // BuildValidationJobs queues at most one mode-count job, so a plain assignment is enough.
    change = Change(main, job.Result);
    for (size_t j = 0; j < job.Result.Modes.size(); ++j) {
      const TRonchiMode& m = job.Result.Modes[j];
      // Lists only the modes the re-fit added and could measure; the modes shared with the main
      // fit are already covered by the change.
      if (FindMode(main.Modes, m.N, m.M) >= 0 || !Measured(job.Result, j)) continue;
      details += StrFormat(" %s %.1f nm;", ZernikeModeName(m.N, m.M).c_str(), m.Coefficient);
    }
  }
  check.Passed = change <= s.SensitivityLimit;
  check.Value = change;
  check.Text =
      "largest change of a measured mode with trefoil, secondary astigmatism and secondary spherical added; their "
      "values:" +
      details;
  return check;
}

TRonchiCheck SingleImageCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                              const TRonchiObservations& observations, const TRonchiValidationSettings& s,
                              std::string& worstImage) {
  TRonchiCheck check{.Name = "single images", .Limit = s.SingleImageLimit};
  if (observations.size() < 2) {
    check.Text = "only one image - there is no joint fit to compare with.";
    return check;
  }
  check.Evaluated = true;
  double g = 0, f = 0;
  int worst = -1;
  std::string details;
  for (const TRonchiValidationJob& job : jobs) {
    if (job.Kind != TRonchiJobKind::SingleImage || !job.Success || job.Result.Images.empty()) continue;
    const size_t i = size_t(job.Image);
    if (i >= main.Images.size()) continue;
    const double joint = main.Images[i].Correlation, alone = job.Result.Images[0].Correlation;
    const double x = (1 - joint) / std::max(1 - alone, kSingleImageFloor);
    details += StrFormat(" %s: alone %.4f, joint %.4f;", observations[i].Name.c_str(), alone, joint);
    if (worst < 0 || x > g) {
      if (worst >= 0) f = g;
      g = x;
      worst = int(i);
    } else {
      f = std::max(f, x);
    }
  }
  if (worst >= 0 && g > s.SingleImageLimit && g >= 2 * f) worstImage = observations[size_t(worst)].Name;
  check.Passed = g <= s.SingleImageLimit;
  check.Value = g;
  check.Text = "unexplained variance (1 - correlation) of the joint fit / of the image fitted alone:" + details;
  return check;
}

// Needs no re-fit: it judges the main fit's residuals against noise estimates.
TRonchiCheck ResidualCheck(const TRonchiFitResult& main, const TRonchiObservations& observations,
                           const TRonchiValidationSettings& s) {
  // The limit is 1 because the reported value is already divided by the structure limit of its
  // image.
  TRonchiCheck check{.Name = "residual", .Evaluated = true, .Limit = 1};
  double a = 0, b = 0, q = 0;
  std::string details;
  for (size_t i = 0; i < main.Images.size() && i < observations.size(); ++i) {
    const TRonchiImageFit& fit = main.Images[i];
    // The threshold depends on how many line periods the model phase spans over the pupil.
    const double limit = fit.PhaseRange >= s.FewLines ? s.StructureLimit : s.StructureLimitFewLines;
    // a is the worst structure relative to each image's own limit and decides the warning; b is
    // the worst absolute structure and decides the failure. They may come from different images.
    a = std::max(a, fit.ModelError / limit);
    b = std::max(b, fit.ModelError);
    const double laplacian = LaplacianNoise(observations[i]);
    // A noise estimate of 0 means there were no usable pixels or no measurable noise, so the ratio
    // is left out instead of dividing by zero.
    if (laplacian > 0) q = std::max(q, fit.ProfileResidual / laplacian);
    details += StrFormat(
        " %s: structure %.3f (warning above %.3g; %.1f lines), residual %.4f (without the line profile part %.4f), "
        "noise along the lines %.4f, modulation %.3f, laplacian noise %.4f;",
        fit.Name.c_str(), fit.ModelError, limit, fit.PhaseRange, fit.Residual, fit.ProfileResidual, fit.Noise,
        fit.ModelSpread, laplacian);
  }
  // Excess over the laplacian noise fails the check only together with a structure warning. With a
  // = 1.3 and b below the fail limit, the result is a warning if q is within its limit and a
  // failure if it is above.
  check.Passed = b <= s.StructureFailLimit && !(q > s.LaplacianLimit && a > 1);
  check.WarningOnly = check.Passed && a > 1;
  check.Value = a;
  check.Text = StrFormat(
                   "structure of the residual not explained by the wavefront model: residual without the line profile "
                   "part above the noise along the lines / fringe modulation (worst %.3f, failed above %.3g); "
                   "safeguard: residual without the line profile part / laplacian pixel noise %.3f (failed above %.3g "
                   "together with a structure warning):",
                   b, s.StructureFailLimit, q, s.LaplacianLimit) +
               details;
  return check;
}

// Looks for one image that disagrees with the others. Leaving out such an image changes the modes
// much more than leaving out any other, or makes the remaining set fit much better.
TRonchiCheck LeaveOneOutCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                              const TRonchiObservations& observations, const TRonchiValidationSettings& s,
                              std::string& deviatingImage) {
  TRonchiCheck check{.Name = "leave-one-out", .Evaluated = true, .Limit = s.SensitivityLimit};
  const size_t k = observations.size();
  // Per left-out image: d is the largest mode change in nm, e the same relative to its tolerance,
  // r the residual. The start values suit a failed re-fit: e = 0 keeps it from being named, while
  // d = -1 and r = DBL_MAX never stop another image from being named.
  std::vector<double> d(k, -1), e(k, 0), r(k, DBL_MAX);
  std::vector<bool> present(k, false);
  bool allSucceeded = true;
  std::string details;
  for (const TRonchiValidationJob& job : jobs) {
    if (job.Kind != TRonchiJobKind::LeaveOneOut) continue;
    const size_t i = size_t(job.Image);
    present[i] = true;
    if (!job.Success) {
      allSucceeded = false;
      details += StrFormat(" without %s: fit failed;", observations[i].Name.c_str());
      continue;
    }
    d[i] = Change(main, job.Result);
    for (size_t j = 0; j < main.Modes.size(); ++j) {
      if (!Measured(main, j)) continue;
      const int other = FindMode(job.Result.Modes, main.Modes[j].N, main.Modes[j].M);
      // Unlike d, e counts only modes measured in both fits, because it needs a sigma from each.
      if (other < 0 || !Measured(job.Result, size_t(other))) continue;
      const double sj = job.Result.Sigma[size_t(other)], sm = main.Sigma[j];
      // A change is significant only beyond the fixed limit and beyond 3 combined sigma. Sigmas of
      // 3 and 4 nm give 3 * 5 = 15 nm, so with a limit of 10 nm a change of 30 nm yields 2.
      const double scale = std::max(s.SensitivityLimit, 3 * std::sqrt(sj * sj + sm * sm));
      e[i] = std::max(e[i], std::abs(job.Result.Modes[size_t(other)].Coefficient - main.Modes[j].Coefficient) / scale);
    }
    r[i] = job.Result.ResidualRms;
    details += StrFormat(" without %s: %.1f nm (residual %.3f);", observations[i].Name.c_str(), d[i], r[i]);
  }
  double largest = 0;
  int deviating = -1;
  for (size_t j = 0; j < k; ++j) {
    if (!present[j]) continue;
    largest = std::max(largest, d[j]);
    if (!(e[j] > 1)) continue;
    bool largerChange = true, betterFit = true;
    // One other subset that misses the factor of 2 is enough to rule the criterion out, so each
    // has to hold against all other images.
    for (size_t n = 0; n < k; ++n) {
      if (n == j || !present[n]) continue;
      if (!(d[j] >= 2 * d[n])) largerChange = false;
      if (!(r[n] >= 2 * r[j])) betterFit = false;
    }
    // If several images qualify, the last one in image order is reported.
    if (largerChange || betterFit) deviating = int(j);
  }
  if (deviating >= 0) {
    deviatingImage = observations[size_t(deviating)].Name;
    details += " image " + deviatingImage + " deviates from the others (check its side of " +
               "focus, z and orientation).";
  } else if (largest > s.SensitivityLimit) {
    details += std::string(" no single deviating image identified (similar change for every ") +
               "image: sensitivity of the smaller subsets).";
  }
  // A change above the limit does not fail the check by itself. It takes a failed re-fit or an
  // identified image; without one, the text only notes the general sensitivity.
  check.Passed = allSucceeded && deviating < 0;
  check.Value = largest;
  check.Text = std::string("change of the measured modes when one image is left out; an image deviates when its "
                           "change exceeds the limit (or 3 sigma) and is ") +
               "2" + "x larger than for every other image, or the set without it fits " + "2" +
               "x better than every other subset:" + details;
  return check;
}

// Correlation area of an image's residual, pixels: Block^2 times the
// variance of the means of Block x Block squares inside the mask over the
// variance of the pixels - 1 for independent pixels, up to Block^2 for a
// residual smooth over the squares. The fit's sigma counts every pixel as
// independent; a structured residual carries about sqrt(area) times less
// information. Pixels is set to the number of residual pixels; 0 (and 1 as
// the area) when there is nothing to measure.
double ResidualCorrelationArea(const TDoubleImage& residual, const TByteMask& mask, std::int64_t& pixels) {
  constexpr int kBlock = 6;
  pixels = 0;
  const int height = std::min(Height(residual), Height(mask)), width = std::min(Width(residual), Width(mask));
  double sum = 0, sumSquares = 0;
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      if (mask[row][col]) {
        sum += residual[row][col];
        sumSquares += residual[row][col] * residual[row][col];
        ++pixels;
      }
  if (pixels < 4 * kBlock * kBlock) return 1;
  const double mean = sum / double(pixels), variance = sumSquares / double(pixels) - mean * mean;
  if (!(variance > 0)) return 1;
  double blockSquares = 0;
  int blocks = 0;
  for (int row = 0; row + kBlock <= height; row += kBlock)
    for (int col = 0; col + kBlock <= width; col += kBlock) {
      double blockSum = 0;
      bool inside = true;
      for (int r = row; r < row + kBlock && inside; ++r)
        for (int c = col; c < col + kBlock; ++c) {
          if (!mask[r][c]) {
            inside = false;
            break;
          }
          blockSum += residual[r][c];
        }
      if (!inside) continue;
      const double d = blockSum / (kBlock * kBlock) - mean;
      blockSquares += d * d;
      ++blocks;
    }
  if (blocks < 4) return 1;
  return std::clamp(blockSquares / blocks * kBlock * kBlock / variance, 1.0, double(kBlock * kBlock));
}

// The model's own accuracy per measured mode of the main fit, nm: what the
// data show beyond the fit's sigma, combined as
//   sqrt(max(jackknife, single, residual)^2 + leak^2 + kFloorAbsolute^2 + (kFloorRelative c)^2).
// jackknife: the spread of the leave-one-out fits (those that keep the line
// directions of the set), sqrt((m - 1) / m sum (c_i - mean)^2), the
// jackknife estimate of the joint coefficient's uncertainty; single: the
// scatter of the single-image fits about the joint fit beyond their own
// uncertainties, divided by sqrt(images) (only fits that explain their
// image at least as well as the joint fit); residual: the fit's sigma times
// sqrt(correlation area - 1) of the residual (the information a structured
// residual does not carry); leak: in a set of one line direction, the share
// of the unmeasurable astigmatism that goes into the measured one
// (LeakShare), taken as large as the largest measured mode, since the
// images cannot see it. The two constants are the accuracy of the model on
// simulated sets with disturbances it does not know (blur, rim bands,
// unequal exposures, JPEG), calibrated with tools/coverage.
constexpr double kFloorAbsolute = 0.3;   // nm
constexpr double kFloorRelative = 0.01;  // of the coefficient

TDoubleVector ModelFloor(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                         const TRonchiObservations& observations) {
  const size_t n = main.Modes.size();
  TDoubleVector floor(n, 0.0);
  // Correlation area of the residual, averaged over the images by pixels.
  double area = 1;
  {
    double weighted = 0;
    std::int64_t all = 0;
    for (size_t i = 0; i < main.Images.size() && i < observations.size(); ++i) {
      std::int64_t pixels = 0;
      const double a = ResidualCorrelationArea(main.Images[i].ResidualImage, observations[i].Mask, pixels);
      weighted += a * double(pixels);
      all += pixels;
    }
    if (all > 0) area = weighted / double(all);
  }
  double largest = 0;
  for (size_t j = 0; j < n; ++j)
    if (Measured(main, j)) largest = std::max(largest, std::abs(main.Modes[j].Coefficient));
  const double images = double(std::max<size_t>(observations.size(), 1));
  for (size_t j = 0; j < n; ++j) {
    if (!Measured(main, j)) continue;
    const TRonchiMode& mode = main.Modes[j];
    std::vector<double> leftOut;
    double excess = 0;
    int singles = 0;
    for (const TRonchiValidationJob& job : jobs) {
      if (!job.Success) continue;
      const bool leaveOneOut = job.Kind == TRonchiJobKind::LeaveOneOut;
      if (!leaveOneOut && job.Kind != TRonchiJobKind::SingleImage) continue;
      // An image fitted alone that it explains worse than the joint fit
      // did has not found its own solution (a local minimum): it says
      // nothing about the model's accuracy.
      if (!leaveOneOut && (job.Result.Images.empty() || size_t(job.Image) >= main.Images.size() ||
                           job.Result.Images[0].Correlation < main.Images[size_t(job.Image)].Correlation))
        continue;
      const int other = FindMode(job.Result.Modes, mode.N, mode.M);
      if (other < 0 || !Measured(job.Result, size_t(other))) continue;
      const double c = job.Result.Modes[size_t(other)].Coefficient;
      if (leaveOneOut) {
        if (job.Result.Layout.DirectionCount >= main.Layout.DirectionCount) leftOut.push_back(c);
      } else {
        const double sigma = TotalSigma(job.Result, other);
        excess += (c - mode.Coefficient) * (c - mode.Coefficient) - sigma * sigma;
        ++singles;
      }
    }
    double jackknife = 0;
    if (leftOut.size() >= 2) {
      const double m = double(leftOut.size());
      double mean = 0;
      for (double c : leftOut) mean += c / m;
      double squares = 0;
      for (double c : leftOut) squares += (c - mean) * (c - mean);
      jackknife = std::sqrt((m - 1) / m * squares);
    }
    const double single = singles > 0 ? std::sqrt(std::max(excess / singles, 0.0) / images) : 0.0;
    const double residual = TotalSigma(main, int(j)) * std::sqrt(area - 1);
    const double spread = std::max({jackknife, single, residual});
    const bool astigmatism = mode.N == 2 && std::abs(mode.M) == 2;
    const double leak =
        astigmatism && main.Layout.DirectionCount == 1 ? main.Layout.LeakShare * largest : 0.0;
    const double relative = kFloorRelative * mode.Coefficient;
    floor[j] = std::sqrt(spread * spread + leak * leak + kFloorAbsolute * kFloorAbsolute + relative * relative);
  }
  return floor;
}

}  // namespace

TRonchiCheck GeometrySensitivityCheck(const std::vector<TRonchiValidationJob>& jobs, const TRonchiFitResult& main,
                                     const TRonchiObservations& observations, const TRonchiValidationSettings& s,
                                     const TDoubleVector& total) {
  TRonchiCheck check{.Name = "geometry sensitivity", .Evaluated = true, .Limit = s.SensitivityLimit};
  double largest = 0;
  std::string details;
  double scaleChange = 0;  // largest DensityScaleChange of a measured mode, nm
  for (size_t j = 0; j < main.Modes.size(); ++j)
    if (Measured(main, j)) scaleChange = std::max(scaleChange, DensityScaleChange(main, s, j));
  for (const TRonchiValidationJob& job : jobs) {
    if (!IsPerturbation(job.Kind) || !job.Success) continue;
    TDoubleVector changes(main.Modes.size(), 0.0);
    const double change = Change(main, job.Result, &changes);
    for (size_t j = 0; j < changes.size(); ++j) {
      double limit = s.SensitivityLimit;
      if (IsPupil(job.Kind) && j < total.size()) limit = std::max(limit, total[j]);
      if (job.Kind == TRonchiJobKind::Density) limit += DensityScaleChange(main, s, j);
      largest = std::max(largest, changes[j] * s.SensitivityLimit / limit);
    }
    if (job.Sign != 1) continue;
    switch (job.Kind) {
      case TRonchiJobKind::PupilRadius:
        details += StrFormat(" pupil radius +-%.2f %%: %.1f nm;",
                             MeanStepPercent(observations, s, RadiusStep), change);
        break;
      case TRonchiJobKind::PupilCentre:
        details += StrFormat(" pupil centre +-%.2f %% of the radius: %.1f nm;",
                             MeanStepPercent(observations, s, CentreStep), change);
        break;
      case TRonchiJobKind::Angle:
        details += StrFormat(" relative angle of %s +-%.2f deg: %.1f nm;",
                             observations[size_t(job.Image)].Name.c_str(), s.AngleStep, change);
        break;
      case TRonchiJobKind::Distance:
        details += StrFormat(" relative z of %s +-%.1f %%: %.1f nm;", observations[size_t(job.Image)].Name.c_str(),
                             100 * s.DistanceStep, change);
        break;
      default:
        details += StrFormat(" grating density +-%.1f %%: %.1f nm", 100 * s.DensityStep, change);
        if (scaleChange > 0)
          details += StrFormat(" (the scale of the wavefront measured at the centre accounts for up to %.1f nm)",
                               scaleChange);
        details += ";";
        break;
    }
  }
  check.Passed = largest <= s.SensitivityLimit;
  check.Value = largest;
  check.Text =
      "largest change of a measured mode (pupil circles moved by their uncertainty, which is admitted up to the mode's "
      "total uncertainty):" +
      details;
  return check;
}

TRonchiPupilSigma PupilSigma(const TRonchiFrame& frame) {
  // A circle fitted to N rim points of scatter s has sigma(radius) = s /
  // sqrt(N) and sigma(each centre coordinate) = s sqrt(2 / N). The rim
  // searches place one point per ray, at most about one per pixel of the
  // circumference (and 720 rays), of which RimFraction was found. The rim's
  // own systematic errors (the edge profile of a soft, blurred or
  // diffracting rim, the level of the threshold) do not average out over the
  // points and are common to the images of a set: the radius keeps a floor
  // of kRimFloor px plus kRimFloorRelative of the radius. On the simulated
  // sets of the coverage tool, whose radii are off by up to 1-2 % where the
  // rim is soft or banded and by about 0.05 px where it is clean, two thirds
  // of the radii lie within this sigma. Such errors are radial and leave the
  // centre in place: the centre keeps kRimFloor px only (all but 2 % of the
  // centres there lie within 3 sigma).
  // A circle set by hand has no rim measurement: kManual px, the precision
  // of a circle dragged over the picture, plus the relative floor.
  constexpr double kRimFloor = 0.2, kRimFloorRelative = 0.002, kManual = 0.5;
  TRonchiPupilSigma sigma{.Centre = frame.CentreSigma, .Radius = frame.RadiusSigma};
  if (sigma.Centre > 0 && sigma.Radius > 0) return sigma;
  double centre = kManual + kRimFloorRelative * frame.Radius, radius = centre;
  if (frame.RimFraction > 0 && frame.EdgeScatter > 0 && frame.Radius > 0) {
    const double points = std::max(1.0, frame.RimFraction * std::min(2 * std::numbers::pi * frame.Radius, 720.0));
    radius = std::hypot(frame.EdgeScatter / std::sqrt(points), kRimFloor + kRimFloorRelative * frame.Radius);
    centre = std::hypot(frame.EdgeScatter * std::sqrt(2 / points), kRimFloor);
  }
  if (!(sigma.Centre > 0)) sigma.Centre = centre;
  if (!(sigma.Radius > 0)) sigma.Radius = radius;
  return sigma;
}

void SetPupilSigma(const TRonchiFrame& frame, TRonchiObservation& observation) {
  const TRonchiPupilSigma sigma = PupilSigma(frame);
  const double scale = frame.Radius > 0 ? observation.Pupil.PupilRadius / frame.Radius : 0.0;
  observation.PupilCentreSigma = sigma.Centre * scale;
  observation.PupilRadiusSigma = sigma.Radius * scale;
}

std::vector<TRonchiValidationJob> BuildValidationJobs(const TRonchiObservations& observations,
                                                      const TRonchiFitOptions& options,
                                                      const TRonchiFitResult& mainResult,
                                                      const TRonchiValidationSettings& settings) {
  std::vector<TRonchiValidationJob> jobs;
  const int k = int(observations.size());
  const size_t modeCount = std::min(options.ModeN.size(), options.ModeM.size());

  for (int j = 0; j < settings.StartCount; ++j) {
    TRonchiFitOptions o = options;
    o.Seed = 5097 + 97 * j;
    o.RestartAmplitude = settings.StartSpread;
    o.Restarts = 1;
    const std::vector<double> u = RandomUniform(std::uint32_t(778 + j), int(modeCount));
    o.InitialValues.assign(modeCount, 0.0);
    for (size_t m = 0; m < modeCount; ++m) o.InitialValues[m] = (u[m] - 0.5) * settings.StartSpread;
    AddJob(jobs, TRonchiJobKind::MultiStart, 0, -1, observations, o);
    jobs.back().Start = j;
  }

  for (const int sign : {-1, 1}) {
    TRonchiObservations pupil = observations;
    for (TRonchiObservation& o : pupil) o.Pupil.PupilRadius += sign * RadiusStep(o, settings);
    AddJob(jobs, TRonchiJobKind::PupilRadius, sign, -1, std::move(pupil), options);
    // Both centre coordinates at once: to first order a shift along x moves
    // other modes than one along y, so one job shows both.
    TRonchiObservations centred = observations;
    for (TRonchiObservation& o : centred) {
      const double d = sign * CentreStep(o, settings);
      o.Pupil.PupilX += d;
      o.Pupil.PupilY += d;
    }
    AddJob(jobs, TRonchiJobKind::PupilCentre, sign, -1, std::move(centred), options);
    for (int i = 1; i < k; ++i) {
      if (options.AngleTolerance <= 0) {
        TRonchiObservations turned = observations;
        turned[size_t(i)].Grating.LineNormal += sign * settings.AngleStep;
        AddJob(jobs, TRonchiJobKind::Angle, sign, i, std::move(turned), options);
      }
      if (options.ZTolerance <= 0 && !options.FreeZ) {
        TRonchiObservations moved = observations;
        moved[size_t(i)].Grating.Distance *= 1 + sign * settings.DistanceStep;
        AddJob(jobs, TRonchiJobKind::Distance, sign, i, std::move(moved), options);
      }
    }
    TRonchiObservations density = observations;
    for (TRonchiObservation& o : density) o.Grating.Density *= 1 + sign * settings.DensityStep;
    AddJob(jobs, TRonchiJobKind::Density, sign, -1, std::move(density), options);
  }

  {
    TRonchiFitOptions o = options;
    o.ModeN.resize(modeCount);
    o.ModeM.resize(modeCount);
    o.InitialValues.assign(modeCount, 0.0);
    for (size_t j = 0; j < modeCount && j < mainResult.Modes.size(); ++j)
      o.InitialValues[j] = mainResult.Modes[j].Coefficient;
    bool added = false;
    for (const auto& extra : kExtraModes) {
      bool present = false;
      for (size_t j = 0; j < modeCount; ++j) present = present || (o.ModeN[j] == extra[0] && o.ModeM[j] == extra[1]);
      if (present) continue;
      o.ModeN.push_back(extra[0]);
      o.ModeM.push_back(extra[1]);
      o.InitialValues.push_back(0);
      added = true;
    }
    if (added) AddJob(jobs, TRonchiJobKind::ModeCount, 0, -1, observations, o);
  }

  if (k >= 2)
    for (int i = 0; i < k; ++i) AddJob(jobs, TRonchiJobKind::SingleImage, 0, i, {observations[size_t(i)]}, options);
  if (k >= 3)
    for (int i = 0; i < k; ++i) {
      TRonchiObservations others;
      for (int n = 0; n < k; ++n)
        if (n != i) others.push_back(observations[size_t(n)]);
      AddJob(jobs, TRonchiJobKind::LeaveOneOut, 0, i, std::move(others), options);
    }
  return jobs;
}

bool ValidateFit(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                 const TRonchiFitResult& mainResult, const TRonchiValidationSettings& settings,
                 TRonchiValidationResult& validation) {
  validation = TRonchiValidationResult{};
  if (mainResult.Modes.empty()) return false;
  TRonchiProgress* progress = options.Progress;

  std::vector<TRonchiValidationJob> jobs = BuildValidationJobs(observations, options, mainResult, settings);
  if (progress) {
    progress->SetStage(StrFormat("Validation: %d re-fits", int(jobs.size())), int(jobs.size()));
    for (const TRonchiValidationJob& job : jobs)
      progress->AddTotal(FitWorkEstimate(int(job.Observations.size()), job.Options));
  }
  // Longest jobs first (work estimate times pupil pixels), so that the loop
  // does not end on one long fit; every job still writes only its own slot.
  std::vector<double> work(jobs.size(), 0.0);
  for (size_t j = 0; j < jobs.size(); ++j) {
    std::int64_t pixels = 0;
    for (const TRonchiObservation& o : jobs[j].Observations)
      pixels += std::count_if(o.Mask.Data.begin(), o.Mask.Data.end(), [](std::uint8_t v) { return v != 0; });
    work[j] = double(FitWorkEstimate(int(jobs[j].Observations.size()), jobs[j].Options)) * double(pixels) /
              double(std::max<size_t>(jobs[j].Observations.size(), 1));
  }
  std::vector<int> order(jobs.size());
  for (size_t j = 0; j < order.size(); ++j) order[j] = int(j);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return work[size_t(a)] > work[size_t(b)]; });
  ParallelFor(int(jobs.size()), [&](int index) {
    TRonchiValidationJob& job = jobs[size_t(order[size_t(index)])];
    std::string error;
    job.Success = FitRonchi(job.Observations, job.Options, job.Result, error);
    // The multi-start check's comparison with the main fit is done here,
    // while the longer re-fits still run.
    if (job.Success && job.Kind == TRonchiJobKind::MultiStart)
      job.StartDifference = WavefrontDifferenceRms(job.Result.Modes, mainResult.Modes);
    // The checks read the results' numbers only: the job's copy of the
    // images, and the model images and wavefront maps of its result, are
    // freed by the thread that fitted it, not serially after the loop.
    TRonchiObservations().swap(job.Observations);
    for (TRonchiImageFit& fit : job.Result.Images)
      fit.ModelImage = fit.ResidualImage = fit.PhaseMap = fit.ProfileResidualMap = TDoubleImage();
    job.Result.MapResult = TWavefrontResult();
    if (progress) progress->JobDone();
  });
  if (IsCancelled(progress)) {
    validation.Summary = kStopped;
    return false;
  }

  const TRonchiFitResult& main = mainResult;
  const size_t n = main.Modes.size();
  validation.Systematic.assign(n, 0.0);
  validation.Total.assign(n, 0.0);
  for (const TRonchiValidationJob& job : jobs)
    if (job.Success && (IsPerturbation(job.Kind) || job.Kind == TRonchiJobKind::ModeCount))
      Change(main, job.Result, &validation.Systematic);
  validation.Floor = ModelFloor(jobs, main, observations);
  for (size_t j = 0; j < n; ++j)
    if (Measured(main, j)) {
      // The fit's sigma with what the drop of other modes may have done to
      // the mode, the re-fits' changes and the model's own accuracy.
      const double sigma = TotalSigma(main, int(j));
      validation.Total[j] = std::sqrt(validation.Systematic[j] * validation.Systematic[j] + sigma * sigma +
                                      validation.Floor[j] * validation.Floor[j]);
    }

  std::vector<TRonchiCheck>& checks = validation.Checks;
  checks.push_back(MultiStartCheck(jobs, main, settings));
  checks.push_back(GeometrySensitivityCheck(jobs, main, observations, settings, validation.Total));
  checks.push_back(ModeCountCheck(jobs, main, settings));
  checks.push_back(SingleImageCheck(jobs, main, observations, settings, validation.WorstImage));
  checks.push_back(ResidualCheck(main, observations, settings));
  if (observations.size() >= 3) checks.push_back(LeaveOneOutCheck(jobs, main, observations, settings,
                                                                   validation.DeviatingImage));
  AppendOuterZoneCheck(main, checks);
  if (observations.size() == 1)
    checks.push_back({.Name = "image set",
                      .Evaluated = true,
                      .Passed = false,
                      .Value = 1,
                      .Limit = 2,
                      .Text = "one Ronchigram only: one component of the wavefront slope, no second image to check "
                              "the result against - limited reliability, the result is an orientation value."});

  validation.Passed = true;
  std::string failures, warnings;
  int failureCount = 0, warningCount = 0;
  for (const TRonchiCheck& check : checks) {
    if (!check.Evaluated) continue;
    if (!check.Passed) {
      validation.Passed = false;
      failures += (failureCount++ > 0 ? ", " : "") + check.Name;
    } else if (check.WarningOnly) {
      warnings += (warningCount++ > 0 ? ", " : "") + check.Name;
    }
  }
  if (validation.Passed && warningCount > 0) {
    validation.Passed = false;
    validation.StructureWarning = true;
    validation.Summary = StrFormat(
        "%d check(s) with a warning (%s): the wavefront has structure above the fitted modes (zones, turned edge) - "
        "the measured coefficients are valid, the absolute RMS / PV / Strehl are underestimated.",
        warningCount, warnings.c_str());
  } else if (validation.Passed) {
    validation.Summary = "All checks passed: the measured coefficients are determined by the images.";
  } else {
    validation.Summary = StrFormat(
        "%d check(s) failed (%s): orientation result only - the absolute RMS / Strehl are not reliable.",
        failureCount, failures.c_str());
  }
  return true;
}

// Forms the difference by appending the modes of b with opposite sign: 30 nm in a and 20 nm in b
// leave 10 nm. A mode present in only one list enters in full, so the lists need not match.
double WavefrontDifferenceRms(const TRonchiModes& a, const TRonchiModes& b) {
  TRonchiModes both = a;
  for (const TRonchiMode& m : b) both.push_back({m.N, m.M, -m.Coefficient});
  double sum = 0, sumSquares = 0;
  int count = 0;
  for (int i = -40; i <= 40; ++i)
    for (int j = -40; j <= 40; ++j) {
      // Samples the unit disc in steps of 1/40; 1600 is the squared radius of 40 steps. The centre
      // is always included, so count cannot be zero.
      if (i * i + j * j > 1600) continue;
      const double v = EvaluateModes(both, i / 40.0, j / 40.0).Value;
      sum += v;
      sumSquares += v * v;
      ++count;
    }
  const double mean = sum / count;
  // Subtracting the squared mean removes a constant offset between the wavefronts. Rounding can
  // push the difference slightly below zero for nearly equal wavefronts, hence the lower bound
  // before the root.
  return std::sqrt(std::max(sumSquares / count - mean * mean, 0.0));
}

// Estimates pixel noise from the difference between each pixel and the mean of its four
// neighbours. A linear brightness slope cancels in that difference, and the median keeps a few
// sharp edges from dominating.
double LaplacianNoise(const TRonchiObservation& observation) {
  const TByteMask& mask = observation.Mask;
  const TDoubleImage& image = observation.Image;
  const int height = std::min(Height(mask), Height(image)), width = std::min(Width(mask), Width(image));
  std::vector<double> values;
  for (int row = 1; row + 1 < height; ++row)
    for (int col = 1; col + 1 < width; ++col) {
      // The pixel and its four neighbours must all lie in the pupil, or the pupil edge would be
      // taken for noise.
      if (!mask[row][col] || !mask[row - 1][col] || !mask[row + 1][col] || !mask[row][col - 1] || !mask[row][col + 1])
        continue;
      const double mean = (image[row - 1][col] + image[row + 1][col] + image[row][col - 1] + image[row][col + 1]) / 4;
      values.push_back(std::abs(image[row][col] - mean));
    }
  // Without a usable pixel the result is 0, which ResidualCheck takes as no estimate.
  if (values.empty()) return 0;
  const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  // 1.4826 turns the median absolute deviation of Gaussian noise into a standard deviation. The
  // divisor is sqrt(1 + 1/4), because the mean of four neighbours adds a quarter of the pixel
  // variance. A median of 0.01 gives about 0.0133.
  return *middle * 1.4826 / 1.118033988749895;
}

std::string CheckStatusWord(const TRonchiCheck& check) {
  // Evaluated is tested first, since Passed has no meaning for a check that did not run.
  if (!check.Evaluated) return "n/a";
  if (check.Passed && check.WarningOnly) return "WARNING";
  if (check.Passed) return "ok";
  return "FAILED";
}
