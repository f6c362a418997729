#include "fit/RonchiFit.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>

#include "fit/RonchiCentre.h"
#include "fit/RonchiFitInternal.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRadToDeg = 180 / kPi;
constexpr int kShiftSteps = 24;
constexpr int kStartIterations = 8;   // iterations of the photometric runs after a mode start
constexpr double kSphericalStep = 40; // nm between the spherical starts
constexpr int kProfileBins = 64;
constexpr int kMaxUnknownSides = 5;
const char* const kStopped = "Stopped by the user.";
// Largest move of a ray's focus, as a grating distance in mm, left to the
// images' z corrections when a mirror tested at its centre misses its target conic.
constexpr double kCentreFocusLimit = 1e-3;

// Progress units as an int: the product of images and iterations can exceed it.
int ProgressUnits(std::int64_t units) {
  return int(std::clamp<std::int64_t>(units, -2147483647, 2147483647));
}

void Append(std::string& warnings, const std::string& text) {
  if (text.empty()) return;
  if (!warnings.empty()) warnings += ' ';
  warnings += text;
}

// Line-normal distance folded into [0, 90] degrees.
double DirectionDistance(double a, double b) {
  // Lines have no sense of direction, so angles 180 degrees apart are equal: 10 and 190 give 0.
  // For 170 and 10 the difference 160 exceeds 90 and becomes 20.
  double delta = std::abs(a - b);
  delta -= 180 * std::floor(delta / 180);
  return delta > 90 ? 180 - delta : delta;
}

// Which parameters a stage frees; the three switches of a stage.
void SetFree(TFitContext& context, const TRonchiObservations& observations, const TRonchiFitOptions& options,
             const std::vector<bool>& measured, bool modes, bool profile, bool geometry) {
  // Rebuilds all flags from scratch, so it must run again whenever Measured changes. A dropped
  // mode is no longer freed and keeps the 0 it was set to. The common z and angle corrections are
  // freed only while the images' own values are not fully free: without priors on those, a shift
  // of all images could not be told from the common one.
  const int n = context.ModeCount;
  const int k = context.ImageCount;
  std::vector<bool>& free = context.Free;
  free.assign(size_t(ParamCount(context)), false);
  for (int j = 0; j < n; ++j) free[size_t(j)] = modes && measured[size_t(j)];
  free[size_t(n + kCommonDeltaZ)] = geometry && options.FitGratingOffset && !options.FreeZ;
  free[size_t(n + kCommonDeltaAngle)] = geometry && options.FitGratingRotation && !options.FreeAngle;
  for (int i = 0; i < k; ++i) {
    const size_t b = size_t(ImageBase(context, i));
    for (const TImageParamInfo& info : kImageParams)
      free[b + info.Index] = ImageParamFree(info, options, observations[size_t(i)], k, profile, geometry);
  }
}

// Pearson correlation of two equally long series; the product of the two
// centred sums of squares is floored at 1e-30.
double Pearson(std::span<const double> a, std::span<const double> b) {
  const size_t n = a.size();
  if (n == 0) return 0;
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(n);
  mb /= double(n);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // The floor makes a constant series, such as an evenly lit image, yield about 0 instead of a
  // division by zero.
  return sab / std::sqrt(std::max(saa * sbb, 1e-30));
}

// Median as the element at index n div 2 after a selection.
double SelectMedian(std::vector<double>& values) {
  // Needs at least one value and reorders the vector. For an even count it takes the upper of the
  // two middle values: of 4 values the third smallest.
  const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Pixel positions (row, column) of the mask in row-major order, limited to
// the part that the image covers as well (the same pixels the context holds).
void ScanPupil(const TRonchiObservation& o, std::vector<int>& rows, std::vector<int>& cols) {
  const int height = std::min(Height(o.Mask), Height(o.Image));
  const int width = std::min(Width(o.Mask), Width(o.Image));
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      if (o.Mask[row][col] != 0) {
        rows.push_back(row);
        cols.push_back(col);
      }
}

// A fitted grating distance this far from the entered one, beyond the common
// correction that all images share, means a wrong entry that the relative z
// corrections could not absorb against their prior: the rest went into the
// aberrations. The limit is 5 tolerance units, at most 10 % of the entered
// distance; 10 % alone when the relative position has no tolerance. With
// free z the entry is only a start value and nothing is checked. The
// sentence names every such image with its entered and fitted z; empty when
// none lies beyond its limit.
std::string ZDeviationWarning(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                              const std::vector<TRonchiImageFit>& images, double commonOffset) {
  if (options.FreeZ) return "";
  std::string list;
  for (size_t i = 0; i < images.size() && i < observations.size(); ++i) {
    const double entered = observations[i].Grating.Distance, fitted = images[i].Z;
    // Entered 10 mm with a tolerance of 0.1 mm gives min(1.0, 0.5) = 0.5 mm; entered 2 mm gives
    // min(0.2, 0.5) = 0.2 mm.
    double limit = 0.1 * std::abs(entered);
    if (options.ZTolerance > 0) limit = std::min(limit, 5 * options.ZTolerance);
    // The common correction is taken off first, so an offset shared by the whole set is not blamed
    // on single images. Written as a negation, the test also passes over a deviation that is not a
    // number.
    if (!(std::abs(fitted - entered - commonOffset) > limit)) continue;
    list += StrFormat("%s%s (entered %.3f mm, fitted %.3f mm)", list.empty() ? "" : ", ", images[i].Name.c_str(),
                      entered, fitted);
  }
  if (list.empty()) return "";
  return "The fitted grating distance z lies far from the entered one for " + list +
         " - more than 5 x the position tolerance (or 10 %): check the entered z and the grating density; the "
         "aberrations may be biased.";
}

// The state of the elimination pass that still held a mode it then dropped.
struct TDropEvent {
  TDoubleVector Coefficients;  // every mode's coefficient in that pass, nm
  TDoubleVector Sigma;         // every mode's sigma in that pass, nm: marginal over the dropped mode
  bool Ok = false;             // that pass's normal matrix could be inverted
  std::vector<bool> Measured;  // the modes free in that pass
};

// What fixing the dropped modes at 0 may have done to the modes kept. With
// the covariance C of the pass that still held a dropped mode d, fixing it
// moves a kept mode j by k c_d (k = C_jd / C_dd, c_d the estimate of d) and
// leaves it biased by k t_d for the true value t_d of d: the change Delta of
// c_j between that pass and the final fit estimates the bias, and
// sqrt(sigma_pass^2 - sigma_final^2) = |k| sigma_d is the uncertainty of that
// estimate (sigma_pass is the marginal sigma with d free). So a kept mode gets
// sqrt(Delta^2 + max(sigma_pass^2 - sigma_final^2, 0)), the largest over the
// drops (only Delta after a failed inversion). Measured: the modes kept;
// Sigma: their final sigma; Final: the final coefficients.
TDoubleVector DropUncertainty(const std::vector<TDropEvent>& drops, const std::vector<bool>& measured,
                              std::span<const double> sigma, std::span<const double> final) {
  TDoubleVector extra(measured.size(), 0.0);
  for (size_t j = 0; j < measured.size(); ++j) {
    if (!measured[j]) continue;
    for (const TDropEvent& d : drops) {
      if (!d.Measured[j]) continue;
      const double change = final[j] - d.Coefficients[j];
      // Example: sigma 5 nm in the pass and 3 nm at the end give a spread of 16; with a change of
      // 4 nm the mode gets sqrt(16 + 16) = 5.7 nm.
      const double spread = d.Ok ? std::max(d.Sigma[j] * d.Sigma[j] - sigma[j] * sigma[j], 0.0) : 0.0;
      extra[j] = std::max(extra[j], std::sqrt(change * change + spread));
    }
  }
  return extra;
}

}  // namespace

// Lowers the cost by damped Gauss-Newton steps on the free parameters, changing params in place; a
// step is taken only when it reduces the cost. Returns the cost reached, or DBL_MAX when cancelled
// before the first evaluation, so that such a run loses against finished ones. It only reads the
// context, which lets several runs share it in parallel, each with its own params and iterations.
// Whatever the exit, progress advances by ImageCount * maximum: with 3 images, a limit of 40 and a
// stop after 12 iterations, 36 units along the way and 84 at the end.
double LevenbergMarquardt(const TFitContext& context, TParams& params, int maxIterations,
                          const std::vector<int>& sides, int& iterations) {
  iterations = 0;
  const int maximum = std::max(maxIterations, 0);
  TRonchiProgress* progress = context.Progress;
  auto advance = [progress](std::int64_t units) {
    if (progress && units != 0) progress->AddPosition(ProgressUnits(units));
  };
  // Row i of the normal equations belongs to the i-th free parameter in ascending order; this list
  // maps a step back to the full vector. ParameterStatistics numbers them the same way.
  std::vector<int> freeIndex;
  for (int i = 0; i < ParamCount(context); ++i)
    if (context.Free[size_t(i)]) freeIndex.push_back(i);
  const int freeCount = int(freeIndex.size());

  // The start is projected like every trial below, so that costs are compared between parameter
  // sets held to the same limits.
  ProjectParameters(context, params, sides);
  if (IsCancelled(progress)) {
    advance(std::int64_t(context.ImageCount) * maximum);
    return DBL_MAX;
  }
  TDoubleVector residuals;
  TNormalEquations normal;
  // Image index -1 evaluates all images together. The normal equations are requested only here and
  // after an accepted step; rejected trials need just the cost.
  double cost = EvaluateResiduals(context, params, -1, residuals, &normal);
  double lambda = 1e-3;
  TParams trial;
  bool improving = true;
  while (improving && iterations < maximum && !IsCancelled(progress)) {
    ++iterations;
    advance(context.ImageCount);
    improving = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
      TDoubleMatrix damped = normal.JtJ;
      // Scaling the diagonal by 1 + lambda damps each parameter in its own units, so nm, mm and
      // radians can be mixed. The added 1e-12 keeps a parameter without influence on the
      // residuals, whose diagonal is 0, from making the system singular.
      for (int i = 0; i < freeCount; ++i) damped.At(i, i) = (1 + lambda) * normal.JtJ.At(i, i) + 1e-12;
      const std::optional<TDoubleVector> delta = SolveLinear(std::move(damped), normal.MinusJtr, freeCount);
      if (!delta) {
        lambda *= 10;
        continue;
      }
      trial = params;
      for (int i = 0; i < freeCount; ++i) trial[size_t(freeIndex[size_t(i)])] += (*delta)[size_t(i)];
      ProjectParameters(context, trial, sides);
      const double trialCost = EvaluateResiduals(context, trial, -1, residuals);
      // The negated comparison also rejects a cost that is not a number. Each rejection shortens
      // the next step; twelve in a row take lambda from 1e-3 to about 1.7e4, after which improving
      // is still false and the outer loop ends.
      if (!(trialCost < cost)) {
        lambda *= 4;
        if (lambda > 1e12) break;
        continue;
      }
      params = trial;
      const double oldCost = cost;
      cost = EvaluateResiduals(context, params, -1, residuals, &normal);
      // A gain of at most one part in 1e10 is still kept but ends the run. Less damping after a
      // success moves the method towards full Gauss-Newton steps; the floor 1e-9 lets lambda grow
      // again quickly when a later step fails.
      improving = oldCost - cost > 1e-10 * oldCost;
      lambda = std::max(lambda / 3, 1e-9);
      break;
    }
  }
  advance(std::int64_t(context.ImageCount) * (maximum - iterations));
  return cost;
}

// Uncertainties at a solution, from the inverse of the normal matrix. The set of free parameters
// is read from the context, so call it before SetFree changes the flags again. Modes that are not
// free keep sigma and inflation 0. When the inversion fails, Ok stays false, the free modes get
// the inflation DBL_MAX and their sigmas stay 0, a combination SelectModeToDrop relies on.
TParameterStatistics ParameterStatistics(const TFitContext& context, const TParams& params) {
  TParameterStatistics stats;
  const int n = context.ModeCount;
  stats.VarianceInflation.assign(size_t(n), 0.0);
  stats.Sigma.assign(size_t(n), 0.0);
  TDoubleVector residuals;
  TNormalEquations normal;
  EvaluateResiduals(context, params, -1, residuals, &normal);
  // Only the first PixelCount residuals enter, so the scatter behind the sigmas comes from the
  // images alone and not from other terms of the cost.
  double pixelSum = 0;
  for (int i = 0; i < context.PixelCount; ++i) pixelSum += residuals[size_t(i)] * residuals[size_t(i)];

  std::vector<int> compact(size_t(ParamCount(context)), -1);
  int freeCount = 0;
  for (int i = 0; i < ParamCount(context); ++i)
    if (context.Free[size_t(i)]) compact[size_t(i)] = freeCount++;
  TDoubleMatrix a = normal.JtJ;
  // A relative lift of 1e-10 lets a nearly singular matrix still be inverted: the degenerate modes
  // then show as a huge inflation rather than as a failed inversion.
  for (int i = 0; i < freeCount; ++i) a.At(i, i) = a.At(i, i) * 1.0000000001 + 1e-300;
  const std::optional<TDoubleMatrix> inverse = InvertMatrix(a, freeCount);
  if (!inverse) {
    for (int j = 0; j < n; ++j)
      if (compact[size_t(j)] >= 0) stats.VarianceInflation[size_t(j)] = DBL_MAX;
    return stats;
  }
  stats.Ok = true;
  const TDoubleMatrix& c = *inverse;
  // With no more pixels than free parameters the count is set to 1, which avoids a zero or
  // negative divisor.
  int dof = context.PixelCount - freeCount;
  if (dof <= 0) dof = 1;
  for (int j = 0; j < n; ++j) {
    const int i = compact[size_t(j)];
    if (i < 0) continue;
    const double cii = c.At(i, i);
    // The factor by which the other free parameters raise this mode's variance: 1 when it is
    // independent of them, 400 when its sigma is 20 times the one it would have with all others
    // fixed.
    stats.VarianceInflation[size_t(j)] = std::abs(cii * a.At(i, i));
    stats.Sigma[size_t(j)] = std::sqrt(std::abs(cii) * pixelSum / dof);
    if (!(cii > 0)) continue;
    // Each mode is compared with every free parameter, geometry and photometry included; pairs
    // without a mode are not looked at.
    for (int other = 0; other < freeCount; ++other) {
      if (other == i || !(c.At(other, other) > 0)) continue;
      const double r = std::abs(c.At(i, other)) / std::sqrt(cii * c.At(other, other));
      stats.MaxCorrelation = std::max(stats.MaxCorrelation, r);
    }
  }
  return stats;
}

// Both parts add in quadrature: 3 nm and 4 nm give 5 nm. A missing entry counts as 0, and a
// negative mode index turns into a huge one and gives 0 as well.
double TotalSigma(const TRonchiFitResult& fit, int mode) {
  const size_t j = size_t(mode);
  const double sigma = j < fit.Sigma.size() ? fit.Sigma[j] : 0.0;
  const double drop = j < fit.DropSigma.size() ? fit.DropSigma[j] : 0.0;
  return std::hypot(sigma, drop);
}

// True for a kept mode whose drop uncertainty outweighs both its own sigma and kDropNoteLimit, so
// that small side effects of a drop are not reported.
bool DependsOnDroppedModes(const TRonchiFitResult& fit, int mode) {
  const size_t j = size_t(mode);
  if (j >= fit.ModeMeasured.size() || !fit.ModeMeasured[j] || j >= fit.DropSigma.size()) return false;
  const double sigma = j < fit.Sigma.size() ? fit.Sigma[j] : 0.0;
  return fit.DropSigma[j] > std::max(sigma, kDropNoteLimit);
}

std::string DroppedModeNames(const TRonchiFitResult& fit) {
  std::string names;
  for (size_t j = 0; j < fit.Modes.size() && j < fit.ModeMeasured.size(); ++j) {
    // Modes ruled out by the layout of the image set were fixed before the first pass; they are
    // not the result of a drop and stay off the list.
    const bool unmeasurable = j < fit.ModeUnmeasurable.size() && fit.ModeUnmeasurable[j];
    if (fit.ModeMeasured[j] || unmeasurable) continue;
    names += (names.empty() ? "" : ", ") + ZernikeModeName(fit.Modes[j].N, fit.Modes[j].M);
  }
  return names;
}

// Chooses the mode to remove next, or -1 when all remaining ones are good enough, which ends the
// passes. Nearly degenerate modes go first, even when another sigma is larger, because they
// inflate the sigmas of their partners. With a limit of 10 nm, a mode at 45 nm with inflation 900
// goes before one at 60 nm with inflation 100. Only one is chosen per pass, since removing it can
// bring the others below the limit.
int SelectModeToDrop(const std::vector<bool>& measured, const TParameterStatistics& stats, double sigmaLimit) {
  const size_t n = measured.size();
  int drop = -1;
  double dropSigma = -1;
  // After a failed inversion the sigmas are 0 and the inflations DBL_MAX. Starting from -1 then
  // lets the first mode still measured be chosen, so the passes make progress even so.
  for (size_t j = 0; j < n; ++j)
    if (measured[j] && stats.VarianceInflation[j] > 400 && (!stats.Ok || stats.Sigma[j] > 4 * sigmaLimit) &&
        stats.Sigma[j] > dropSigma) {
      drop = int(j);
      dropSigma = stats.Sigma[j];
    }
  if (drop >= 0) return drop;
  for (size_t j = 0; j < n; ++j)
    if (measured[j] && stats.Sigma[j] > sigmaLimit && stats.Sigma[j] > dropSigma) {
      drop = int(j);
      dropSigma = stats.Sigma[j];
    }
  return drop;
}

// Removes from the residuals what any periodic line profile could explain: within each of the
// phase bins it fits one factor q of the envelope by least squares and subtracts it. Returns the
// RMS of the rest and leaves the rest per pixel in pixelResidual. Two pixels in a bin with
// envelopes 1 and 2 and residuals 2 and 4 give q = 10 / 5 = 2 and a rest of 0.
double ProfileResidual(std::span<const double> phase, std::span<const double> envelope,
                       std::span<const double> residual, TDoubleVector& pixelResidual) {
  const size_t count = phase.size();
  assert(envelope.size() == count && residual.size() == count);
  std::vector<int> bin(count);
  double re[kProfileBins] = {}, ee[kProfileBins] = {};
  for (size_t i = 0; i < count; ++i) {
    // Taking the floor also folds negative phases into the period: -0.25 gives 0.75 and bin 48.
    const double fraction = phase[i] - std::floor(phase[i]);
    const double scaled = fraction * kProfileBins;
    // For a tiny negative phase the fraction can round to exactly 1, which would give bin 64; the
    // limit keeps it in bin 63.
    int b = scaled >= 0 ? int(std::min(scaled, double(kProfileBins - 1))) : 0;  // also 0 for a non-number
    bin[i] = b;
    re[b] += residual[i] * envelope[i];
    ee[b] += envelope[i] * envelope[i];
  }
  double q[kProfileBins];
  for (int b = 0; b < kProfileBins; ++b) q[b] = ee[b] > 1e-30 ? re[b] / ee[b] : 0.0;
  pixelResidual.resize(count);
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    pixelResidual[i] = residual[i] - envelope[i] * q[bin[i]];
    sum += pixelResidual[i] * pixelResidual[i];
  }
  return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// Estimates the pixel noise from residual differences between pixels lying on the same grating
// line, where the phase, and with it the model, hardly changes. The spans must hold one value per
// mask pixel in row-major order; with other lengths, or no pixel, fit stays untouched.
// fit.ProfileResidual must be set beforehand, because the model error is derived from it.
void ImageNoise(const TByteMask& mask, std::span<const double> phase, std::span<const double> profileResidual,
                std::span<const double> model, TRonchiImageFit& fit) {
  const int height = Height(mask), width = Width(mask);
  TImage<std::int32_t> index(height, width, -1);
  std::vector<int> rows, cols;
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col)
      if (mask[row][col] != 0) {
        index.At(row, col) = int(rows.size());
        rows.push_back(row);
        cols.push_back(col);
      }
  const size_t count = rows.size();
  if (count == 0 || phase.size() != count || profileResidual.size() != count || model.size() != count) return;
  // Gives the position in the pixel lists, or -1 outside the frame or the mask, so neighbours can
  // be asked for without separate edge checks.
  auto at = [&](int row, int col) { return row >= 0 && row < height && col >= 0 && col < width ? index.At(row, col) : -1; };

  // Unit vector along the lines, (column, row) components, from the phase gradient.
  std::vector<double> lineCol(count, 0.0), lineRow(count, 0.0);
  for (size_t i = 0; i < count; ++i) {
    // Central difference where both neighbours exist, one-sided at the edge of the mask, 0 for a
    // pixel without neighbours in that direction.
    auto derivative = [&](int before, int after) {
      if (before >= 0 && after >= 0) return (phase[size_t(after)] - phase[size_t(before)]) / 2;
      if (after >= 0) return phase[size_t(after)] - phase[i];
      if (before >= 0) return phase[i] - phase[size_t(before)];
      return 0.0;
    };
    const double dCol = derivative(at(rows[i], cols[i] - 1), at(rows[i], cols[i] + 1));
    const double dRow = derivative(at(rows[i] - 1, cols[i]), at(rows[i] + 1, cols[i]));
    const double norm = std::sqrt(dCol * dCol + dRow * dRow);
    // The line runs at right angles to the gradient: a phase rising only along the columns gives
    // (0, 1), along the rows. Where the phase is flat the vector stays 0 and the pixel is left out
    // below.
    if (norm > 1e-12) {
      lineCol[i] = -dRow / norm;
      lineRow[i] = dCol / norm;
    }
  }

  double minPhase = HUGE_VAL, maxPhase = -HUGE_VAL, mean = 0;
  for (size_t i = 0; i < count; ++i) {
    minPhase = std::min(minPhase, phase[i]);
    maxPhase = std::max(maxPhase, phase[i]);
    mean += model[i];
  }
  mean /= double(count);
  double variance = 0;
  for (size_t i = 0; i < count; ++i) variance += (model[i] - mean) * (model[i] - mean);
  fit.PhaseRange = maxPhase - minPhase;
  fit.ModelSpread = std::sqrt(variance / double(count));

  const int steps[3] = {1, 2, 4};
  double noise[3] = {};
  std::vector<double> differences;
  for (int s = 0; s < 3; ++s) {
    differences.clear();
    for (size_t i = 0; i < count; ++i) {
      if (lineCol[i] == 0 && lineRow[i] == 0) continue;
      // Rounding to whole pixels: direction (0.6, 0.8) and step 2 give (1.2, 1.6), thus 1 column
      // and 2 rows on. At step 1 the larger component is at least 0.7 and rounds to 1, so a pixel
      // is not paired with itself.
      const int col = cols[i] + int(std::nearbyint(steps[s] * lineCol[i]));
      const int row = rows[i] + int(std::nearbyint(steps[s] * lineRow[i]));
      const int j = at(row, col);
      if (j >= 0) differences.push_back(std::abs(profileResidual[size_t(j)] - profileResidual[i]));
    }
    // Too few pairs at one of the steps: the phase range and model spread set above remain, the
    // noise fields are left as they were.
    if (differences.size() < 100) return;
    // The factor 1.4826 turns the median absolute value of normally distributed data into its
    // sigma, and the root of 2 accounts for the difference of two pixels. The median keeps single
    // defects from raising the result: 0.01 gives 0.0105.
    noise[s] = SelectMedian(differences) * 1.4826 / std::sqrt(2.0);
  }
  fit.Noise = noise[0];
  fit.NoiseStep = 0;
  // Noise that neighbouring pixels share makes step 1 read too low. Step 2 is used when the values
  // level off, growing by less than 25 % per doubling: 0.010, 0.012, 0.013 pass and give 0.012. A
  // steeper rise points to structure along the lines, and step 1 stays.
  if (noise[0] > 0 && noise[1] > 0 && noise[1] / noise[0] < 1.25 && noise[2] / noise[1] < 1.25) {
    fit.Noise = noise[1];
    fit.NoiseStep = 2;
  }
  // The noise is taken off in quadrature and the rest related to the model's contrast: a profile
  // residual of 0.05, noise 0.03 and spread 0.2 give 0.04 / 0.2 = 0.2.
  if (fit.ModelSpread > 1e-12)
    fit.ModelError =
        std::sqrt(std::max(fit.ProfileResidual * fit.ProfileResidual - fit.Noise * fit.Noise, 0.0)) / fit.ModelSpread;
}

namespace {

// A test at the centre of curvature as the fit runs it: the entries as the
// user made them, and the ideal target conic.
struct TCentreFit {
  // Held by reference, so the caller's objects must outlive this struct; copies of it still point
  // at the user's own entries.
  const TRonchiObservations& Observations;  // offsets from the centre
  const TRonchiFitOptions& Options;         // tolerances of the offsets
  TRonchiIdealConic Ideal;
};

// The message of the first input the fit cannot take; empty when it can
// take them all.
std::string FitInputError(const TRonchiObservations& observations, const TRonchiFitOptions& options) {
  if (observations.empty() || int(observations.size()) > kMaxRonchiImages)
    return StrFormat("The Ronchi fit needs 1 to %d images.", kMaxRonchiImages);
  if (options.ModeN.size() != options.ModeM.size()) return "Invalid mode list.";
  for (const TRonchiObservation& o : observations) {
    const std::string message = CheckGrating(options.Instrument, o.Grating);
    if (!message.empty()) return message;
    if (o.Grating.Distance == 0) return "The grating distance from focus of " + o.Name + " must not be zero.";
  }
  for (size_t j = 0; j < options.ModeN.size(); ++j) {
    const int n = options.ModeN[j], m = options.ModeM[j];
    if (n < 2 || n > 12 || (n == 2 && m == 0))
      return StrFormat("Mode Z(%d,%d) cannot be fitted (piston, tilt and defocus are not measured by Ronchi).", n,
                       m);
  }
  return {};
}

// The records of Result before the fit: the set layout, the options it
// reports, N modes without uncertainty, each measured unless the layout
// cannot measure it and the options zero such modes.
void StartResult(const TRonchiObservations& observations, const TRonchiFitOptions& options, int n,
                 TRonchiFitResult& result) {
  result.Layout = AnalyseSetLayout(observations);
  result.ZFromLineCount = options.FreeZ;
  result.PupilCheck = options.PupilCheck;
  result.PupilCheckLimits = options.PupilCheckLimits;
  result.Sigma.assign(size_t(n), 0.0);
  result.ModeMeasured.assign(size_t(n), true);
  result.ModePoor.assign(size_t(n), false);
  result.PoorEstimate.assign(size_t(n), 0.0);
  result.PoorSigma.assign(size_t(n), 0.0);
  result.ModeUnmeasurable.assign(size_t(n), false);
  if (!options.ZeroUnmeasurable) return;
  for (int j = 0; j < n; ++j) {
    const int mn = options.ModeN[size_t(j)], mm = options.ModeM[size_t(j)];
    if ((mn == 2 && mm == 2 && result.Layout.Astigmatism0Unmeasurable) ||
        (mn == 2 && mm == -2 && result.Layout.Astigmatism45Unmeasurable)) {
      result.ModeUnmeasurable[size_t(j)] = true;
      result.ModeMeasured[size_t(j)] = false;
    }
  }
}

// The side of focus of every image as entered: +1 behind, -1 before.
std::vector<int> EnteredSides(const TRonchiObservations& observations) {
  std::vector<int> sides(observations.size());
  for (size_t i = 0; i < observations.size(); ++i) sides[i] = observations[i].Grating.Distance > 0 ? 1 : -1;
  return sides;
}

// The start parameters: every image's from its observation, the modes at 0.
// At the centre the ideal conic's large spherical aberration is known
// before the fit: the phase search and the first stage start from it (or
// from the start values), not from a flat wavefront.
TParams StartParameters(const TFitContext& context, const TRonchiObservations& observations,
                        const TRonchiFitOptions& options, const TCentreFit* centre,
                        const std::vector<bool>& unmeasurable) {
  const int n = context.ModeCount;
  TParams params(size_t(ParamCount(context)), 0.0);
  for (int i = 0; i < context.ImageCount; ++i) {
    const size_t b = size_t(ImageBase(context, i));
    for (const TImageParamInfo& info : kImageParams)
      params[b + info.Index] = ImageParamStart(info, observations[size_t(i)]);
  }
  if (centre)
    for (int j = 0; j < n; ++j)
      if (!unmeasurable[size_t(j)])
        params[size_t(j)] = options.InitialValues.size() == size_t(n) ? options.InitialValues[size_t(j)]
                                                                      : centre->Ideal.Modes[size_t(j)].Coefficient;
  return params;
}

// True when an image's lines are more than 30 deg from those of the first.
bool SeveralLineDirections(const TRonchiObservations& observations) {
  bool several = false;
  for (size_t i = 1; i < observations.size(); ++i)
    if (DirectionDistance(observations[i].Grating.LineNormal, observations[0].Grating.LineNormal) > 30)
      several = true;
  return several;
}

// Grating phase of every image by a scan over one period: the best of
// kShiftSteps shifts. False when the run was stopped.
bool ScanGratingPhases(const TFitContext& context, const TRonchiObservations& observations, TParams& params,
                       TRonchiProgress* progress) {
  TDoubleVector residuals;
  for (int i = 0; i < context.ImageCount; ++i) {
    if (IsCancelled(progress)) return false;
    const size_t shiftIndex = size_t(ImageBase(context, i) + kShift);
    double bestCost = HUGE_VAL, bestShift = 0;
    for (int r = 0; r < kShiftSteps; ++r) {
      params[shiftIndex] = (double(r) / kShiftSteps) / observations[size_t(i)].Grating.Density;
      const double cost = EvaluateResiduals(context, params, i, residuals);
      if (cost < bestCost) {
        bestCost = cost;
        bestShift = params[shiftIndex];
      }
    }
    params[shiftIndex] = bestShift;
  }
  return true;
}

// Prior weights: one tolerance unit costs as much as one pixel at the
// residual level of Params.
void SetPriorWeights(TFitContext& context, const TRonchiFitOptions& options, const TParams& params) {
  TDoubleVector residuals;
  const double cost = EvaluateResiduals(context, params, -1, residuals);
  const double level = std::max(std::sqrt(cost / std::max(context.PixelCount, 1)), 0.005);
  context.ZWeight = (options.FreeZ || options.ZTolerance <= 0) ? 0 : level / options.ZTolerance;
  context.SameZWeight =
      (context.ZWeight == 0 || options.SameZTolerance <= 0 || options.SameZTolerance >= options.ZTolerance)
          ? 0
          : level / options.SameZTolerance;
  context.AngleWeight =
      (options.FreeAngle || options.AngleTolerance <= 0) ? 0 : level / (options.AngleTolerance * kPi / 180);
}

// Start values of the modes: the given ones, briefly fitted, or else the
// best of a scan of the spherical aberration (about the ideal conic's at
// the centre).
void StartModes(TFitContext& context, const TRonchiObservations& observations, const TRonchiFitOptions& options,
                const TCentreFit* centre, const TRonchiFitResult& result, const std::vector<int>& sides,
                TParams& params) {
  const int n = context.ModeCount;
  const std::vector<bool>& measured = result.ModeMeasured;
  if (options.InitialValues.size() == size_t(n)) {
    for (int j = 0; j < n; ++j)
      if (!result.ModeUnmeasurable[size_t(j)]) params[size_t(j)] = options.InitialValues[size_t(j)];
    SetFree(context, observations, options, measured, false, false, false);
    int iterations = 0;
    LevenbergMarquardt(context, params, kStartIterations, sides, iterations);
    return;
  }
  int spherical = -1;
  for (int j = 0; j < n; ++j)
    if (options.ModeN[size_t(j)] == 4 && options.ModeM[size_t(j)] == 0) spherical = j;
  if (spherical < 0) return;
  std::vector<double> values;
  // At the centre the scan runs around the ideal conic's spherical aberration.
  const double middle = centre ? centre->Ideal.Modes[size_t(spherical)].Coefficient : 0.0;
  for (double s = -options.SphericalRange; s <= options.SphericalRange + 1e-9; s += kSphericalStep)
    values.push_back(middle + s);
  SetFree(context, observations, options, measured, false, false, false);
  std::vector<TParams> starts(values.size(), params);
  std::vector<double> costs(values.size(), HUGE_VAL);
  ParallelFor(int(values.size()), [&](int s) {
    starts[size_t(s)][size_t(spherical)] = values[size_t(s)];
    int done = 0;
    costs[size_t(s)] = LevenbergMarquardt(context, starts[size_t(s)], kStartIterations, sides, done);
  });
  size_t best = 0;
  for (size_t s = 1; s < values.size(); ++s)
    if (costs[s] < costs[best]) best = s;
  if (!values.empty()) params = starts[best];
}

// Elimination passes: fit from several starts, drop the worst determined
// mode, repeat, until no mode is to be dropped or the run is stopped.
// Result receives the iterations, starts and best cost, the modes measured
// and the poor estimates; Drops the state of every pass before its drop.
// Returns the statistics of the last pass.
TParameterStatistics EliminateModes(TFitContext& context, const TRonchiObservations& observations,
                                    const TRonchiFitOptions& options, const std::vector<int>& sides, TParams& params,
                                    TRonchiFitResult& result, std::vector<TDropEvent>& drops) {
  TRonchiProgress* progress = options.Progress;
  const int n = context.ModeCount, k = context.ImageCount;
  std::vector<bool>& measured = result.ModeMeasured;
  const int restarts = std::max(options.Restarts, 0);
  TParameterStatistics stats;
  stats.Sigma.assign(size_t(n), 0.0);
  for (int pass = 0; pass <= n; ++pass) {
    if (IsCancelled(progress)) break;
    if (pass > 0 && progress)
      progress->AddTotal(ProgressUnits(std::int64_t(options.MaxIterations) * k * (restarts + 1)));
    std::vector<int> perturbed;
    for (int j = 0; j < n; ++j)
      if (measured[size_t(j)] && !(options.ModeN[size_t(j)] == 4 && options.ModeM[size_t(j)] == 0))
        perturbed.push_back(j);
    std::vector<TParams> starts(size_t(restarts + 1), params);
    for (int s = 1; s <= restarts; ++s) {
      const std::vector<double> u =
          RandomUniform(std::uint32_t(std::int64_t(options.Seed) + s), int(perturbed.size()));
      for (size_t i = 0; i < perturbed.size(); ++i)
        starts[size_t(s)][size_t(perturbed[i])] += (u[i] - 0.5) * options.RestartAmplitude;
    }
    SetFree(context, observations, options, measured, true, true, true);
    std::vector<double> costs(starts.size(), HUGE_VAL);
    std::vector<int> runIterations(starts.size(), 0);
    ParallelFor(int(starts.size()), [&](int s) {
      costs[size_t(s)] =
          LevenbergMarquardt(context, starts[size_t(s)], options.MaxIterations, sides, runIterations[size_t(s)]);
    });
    size_t best = 0;
    for (size_t s = 0; s < starts.size(); ++s) {
      result.Iterations += runIterations[s];
      ++result.Starts;
      if (costs[s] < costs[best]) best = s;
    }
    params = starts[best];
    result.BestCost = costs[best];

    stats = ParameterStatistics(context, params);
    const int drop = SelectModeToDrop(measured, stats, options.SigmaLimit);
    if (drop < 0) break;
    drops.push_back({.Coefficients = TDoubleVector(params.begin(), params.begin() + n),
                     .Sigma = stats.Sigma,
                     .Ok = stats.Ok,
                     .Measured = measured});
    measured[size_t(drop)] = false;
    // A failed inversion leaves no uncertainty (sigma 0): the mode is then
    // undetermined, not a poor estimate.
    const double dropSigma = stats.Sigma[size_t(drop)];
    if (stats.Ok && dropSigma <= 4 * options.SigmaLimit) {
      result.ModePoor[size_t(drop)] = true;
      result.PoorEstimate[size_t(drop)] = params[size_t(drop)];
      result.PoorSigma[size_t(drop)] = dropSigma;
    }
    params[size_t(drop)] = 0;
  }
  return stats;
}

// The modes with their uncertainties, the common offsets and the residual
// level of the final parameters; returns the residuals of every image's
// pupil pixels, image after image.
TDoubleVector AssembleModes(const TFitContext& context, const TRonchiFitOptions& options, const TParams& params,
                            const TParameterStatistics& stats, const std::vector<TDropEvent>& drops,
                            TRonchiFitResult& result) {
  const int n = context.ModeCount;
  const std::vector<bool>& measured = result.ModeMeasured;
  result.Modes.resize(size_t(n));
  for (int j = 0; j < n; ++j) {
    result.Modes[size_t(j)] = {options.ModeN[size_t(j)], options.ModeM[size_t(j)], params[size_t(j)]};
    result.Sigma[size_t(j)] = measured[size_t(j)] ? stats.Sigma[size_t(j)] : 0.0;
  }
  result.DropSigma = DropUncertainty(drops, measured, result.Sigma, std::span<const double>(params.data(), size_t(n)));
  for (int j = 0; j < n; ++j)
    if (measured[size_t(j)] && TotalSigma(result, j) > options.SigmaLimit)
      result.DropLimits = true;
  result.MaxCorrelation = stats.MaxCorrelation;
  result.GratingOffset = params[size_t(n + kCommonDeltaZ)];
  result.GratingRotation = params[size_t(n + kCommonDeltaAngle)] * kRadToDeg;
  TDoubleVector residuals;
  EvaluateResiduals(context, params, -1, residuals);
  double pixelSum = 0;
  for (int i = 0; i < context.PixelCount; ++i) pixelSum += residuals[size_t(i)] * residuals[size_t(i)];
  result.ResidualRms = std::sqrt(pixelSum / std::max(context.PixelCount, 1));
  return residuals;
}

// Per image, each into its own record: geometry, photometry, the model and
// residual pictures, the agreement and the noise. The images' residuals
// start where the previous image's end.
void AssembleImages(const TFitContext& context, const TRonchiObservations& observations,
                    const TRonchiFitOptions& options, const TParams& params, const TDoubleVector& residuals,
                    TRonchiFitResult& result) {
  const int n = context.ModeCount, k = context.ImageCount;
  result.Images.resize(size_t(k));
  std::vector<size_t> firstResidual(size_t(k), 0);
  for (int i = 1; i < k; ++i)
    firstResidual[size_t(i)] = firstResidual[size_t(i - 1)] + context.Images[size_t(i - 1)].Pixels.size();
  ParallelFor(k, [&](int i) {
    const TRonchiObservation& o = observations[size_t(i)];
    const TImageData& data = context.Images[size_t(i)];
    const size_t b = size_t(ImageBase(context, i));
    TRonchiImageFit& fit = result.Images[size_t(i)];
    fit.Name = o.Name;
    fit.Z = o.Grating.Distance + params[size_t(n + kCommonDeltaZ)] + params[b + kDeltaZ];
    fit.LineNormal =
        o.Grating.LineNormal + (params[size_t(n + kCommonDeltaAngle)] + params[b + kDeltaAngle]) * kRadToDeg;
    for (const TImageParamInfo& info : kImageParams)
      if (info.Field != nullptr) fit.*info.Field = params[b + info.Index];

    const size_t count = data.Pixels.size();
    const std::span<const double> r(residuals.data() + firstResidual[size_t(i)], count);
    std::vector<int> rows, cols;
    ScanPupil(o, rows, cols);
    assert(rows.size() == count);
    TDoubleVector measuredValues(count), modelValues(count);
    fit.ModelImage = TDoubleImage(Height(o.Image), Width(o.Image));
    fit.ResidualImage = TDoubleImage(Height(o.Image), Width(o.Image));
    double sum = 0;
    for (size_t p = 0; p < count; ++p) {
      measuredValues[p] = data.Pixels[p].Intensity;
      modelValues[p] = measuredValues[p] + r[p];
      fit.ModelImage.At(rows[p], cols[p]) = modelValues[p];
      fit.ResidualImage.At(rows[p], cols[p]) = r[p];
      sum += r[p] * r[p];
    }
    fit.Residual = count > 0 ? std::sqrt(sum / double(count)) : 0.0;
    fit.Correlation = Pearson(measuredValues, modelValues);
    if (count == 0) return;
    const TPixelModel model = EvaluateImageModel(context, params, i);
    TDoubleVector profileResidual;
    fit.ProfileResidual = ProfileResidual(model.Phase, model.Envelope, r, profileResidual);
    ImageNoise(o.Mask, model.Phase, profileResidual, modelValues, fit);
    if (options.KeepMaps) {
      fit.PhaseMap = TDoubleImage(Height(o.Image), Width(o.Image));
      fit.ProfileResidualMap = TDoubleImage(Height(o.Image), Width(o.Image));
      for (size_t p = 0; p < count; ++p) {
        fit.PhaseMap.At(rows[p], cols[p]) = model.Phase[p];
        fit.ProfileResidualMap.At(rows[p], cols[p]) = profileResidual[p];
      }
    }
  });
}

// The warnings about single modes: poor estimates, modes moved by the
// dropped ones, astigmatism at one grating distance, modes not measurable
// or not determined.
void AppendModeWarnings(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                        const TParams& params, const std::vector<TDropEvent>& drops, TRonchiFitResult& result) {
  const int n = int(result.Modes.size()), k = int(observations.size());
  std::string& w = result.Warnings;
  for (int j = 0; j < n; ++j)
    if (result.ModePoor[size_t(j)])
      Append(w, StrFormat("%s poorly determined (estimate %.0f +- %.0f nm, limited by the set-up tolerance) - not used.",
                          ZernikeModeName(options.ModeN[size_t(j)], options.ModeM[size_t(j)]).c_str(),
                          result.PoorEstimate[size_t(j)], result.PoorSigma[size_t(j)]));
  const std::string droppedNames = DroppedModeNames(result);
  const bool severalDropped = drops.size() > 1;
  for (int j = 0; j < n; ++j) {
    if (!DependsOnDroppedModes(result, j)) continue;
    const std::string name = ZernikeModeName(options.ModeN[size_t(j)], options.ModeM[size_t(j)]);
    Append(w, StrFormat("%s depends on the dropped %s: fixing %s at 0 moved it by %.0f nm (uncertainty +- %.0f nm).",
                        name.c_str(), droppedNames.c_str(), severalDropped ? "those" : "that",
                        params[size_t(j)] - drops.front().Coefficients[size_t(j)], TotalSigma(result, j)));
  }
  bool sameZ = k >= 2;
  for (int i = 1; i < k; ++i)
    if (std::abs(observations[size_t(i)].Grating.Distance - observations[0].Grating.Distance) > 1e-9) sameZ = false;
  bool poorAstigmatism = false;
  for (int j = 0; j < n; ++j)
    if (options.ModeN[size_t(j)] == 2 && std::abs(options.ModeM[size_t(j)]) == 2 && result.ModePoor[size_t(j)])
      poorAstigmatism = true;
  if (sameZ && poorAstigmatism)
    Append(w, StrFormat("At one grating distance the astigmatism cannot be told from an error of the relative grating "
                        "turn (tolerance %.2g deg) and position (%.2g mm): add images at a second distance, or enter "
                        "smaller tolerances when the set-up is known better.",
                        options.AngleTolerance, options.ZTolerance));
  for (int j = 0; j < n; ++j) {
    const std::string name = ZernikeModeName(options.ModeN[size_t(j)], options.ModeM[size_t(j)]);
    if (result.ModeUnmeasurable[size_t(j)])
      Append(w, StrFormat("%s is not measurable with this image set (set to 0).", name.c_str()));
    else if (!result.ModeMeasured[size_t(j)] && !result.ModePoor[size_t(j)])
      Append(w, StrFormat("%s is not determined by these images (set to 0).", name.c_str()));
  }
}

// The warnings about the set: one orientation, astigmatism leaking through
// turned lines, correlated parameters, images the model does not match, and
// grating distances far from the entered ones (those of the centre test
// as the user entered them, with Centre).
void AppendSetWarnings(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                       const TCentreFit* centre, TRonchiFitResult& result) {
  std::string& w = result.Warnings;
  if (!options.ZeroUnmeasurable && !SeveralLineDirections(observations))
    Append(w, "Only one grating orientation: the astigmatism along the lines is not measurable.");
  const TRonchiSetLayout& layout = result.Layout;
  if (options.ZeroUnmeasurable && layout.DirectionCount == 1 && layout.BothSides && layout.LeakShare > 0.05) {
    const std::string astig0 = ZernikeModeName(2, 2), astig45 = ZernikeModeName(2, -2);
    const bool zeroMeasured = !layout.Astigmatism0Unmeasurable;
    Append(w, StrFormat("The lines are %.1f deg from the image axis: the measured %s contains up to %.0f %% of the "
                        "unmeasurable %s.",
                        layout.LineAngle, (zeroMeasured ? astig0 : astig45).c_str(), 100 * layout.LeakShare,
                        (zeroMeasured ? astig45 : astig0).c_str()));
  }
  if (result.MaxCorrelation > 0.95)
    Append(w, StrFormat("Strongly correlated parameters (|r| = %.2f): coefficients uncertain.", result.MaxCorrelation));
  for (const TRonchiImageFit& fit : result.Images)
    if (fit.Correlation < 0.8)
      Append(w, StrFormat("%s: poor agreement of model and image (correlation %.2f).", fit.Name.c_str(),
                          fit.Correlation));
  const std::string zWarning = ZDeviationWarning(centre ? centre->Observations : observations,
                                                 centre ? centre->Options : options, result.Images, result.GratingOffset);
  result.ZLimits = !zWarning.empty();
  Append(w, zWarning);
}

// The fit. Observations and Options are those of the model; with Centre they
// describe the centre test in the model's terms (f = R, z from the
// convergence point, the ideal conic included in the start values), and the
// result is turned into the figure error before the map and the warnings.
bool FitRonchiModel(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                    const TCentreFit* centre, TRonchiFitResult& result, std::string& errorText) try {
  result = TRonchiFitResult{};
  errorText = FitInputError(observations, options);
  if (!errorText.empty()) return false;
  TRonchiProgress* progress = options.Progress;
  if (IsCancelled(progress)) {
    errorText = kStopped;
    return false;
  }

  TFitContext context = BuildFitContext(observations, options);
  StartResult(observations, options, context.ModeCount, result);
  const std::vector<int> sides = EnteredSides(observations);
  TParams params = StartParameters(context, observations, options, centre, result.ModeUnmeasurable);
  if (!ScanGratingPhases(context, observations, params, progress)) {
    errorText = kStopped;
    result = TRonchiFitResult{};
    return false;
  }

  // Stage 1: geometry and photometry with the modes fixed.
  int iterations = 0;
  SetFree(context, observations, options, result.ModeMeasured, false, true, true);
  LevenbergMarquardt(context, params, options.MaxIterations, sides, iterations);
  SetPriorWeights(context, options, params);
  StartModes(context, observations, options, centre, result, sides, params);

  std::vector<TDropEvent> drops;
  const TParameterStatistics stats = EliminateModes(context, observations, options, sides, params, result, drops);
  if (IsCancelled(progress)) {
    result = TRonchiFitResult{};
    errorText = kStopped;
    return false;
  }

  const TDoubleVector residuals = AssembleModes(context, options, params, stats, drops, result);
  AssembleImages(context, observations, options, params, residuals, result);
  if (options.MeasureEdge) result.Edge = MeasureOuterZone(observations, options, params);
  if (centre) ApplyIdealConic(centre->Ideal, options.Instrument, result);
  result.MapResult = EvaluateWavefront(result.Modes, options.Instrument.Obstruction, options.MapSize,
                                       options.RemoveComa, options.RemoveAstigmatism, options.RemoveSpherical);

  AppendModeWarnings(observations, options, params, drops, result);
  AppendSetWarnings(observations, options, centre, result);
  return true;
} catch (const std::bad_alloc&) {
  result = TRonchiFitResult{};
  errorText = "Not enough memory for the fit.";
  return false;
}

}  // namespace

// Runs a test at focus directly. A centre test is refitted once at most, with the focus of the
// conic just measured, when the first fit shows the mirror far enough off its target.
bool FitRonchi(const TRonchiObservations& observations, const TRonchiFitOptions& options, TRonchiFitResult& result,
               std::string& errorText) {
  const TRonchiInstrument& instrument = options.Instrument;
  if (instrument.TestGeometry != kTestAtCentre) return FitRonchiModel(observations, options, nullptr, result, errorText);
  result = TRonchiFitResult{};
  // Written as negations so that values which are not numbers are refused too.
  if (!(instrument.RocMm > 0) || !(instrument.Aperture > 0) || instrument.Aperture >= instrument.RocMm) {
    errorText = "The radius of curvature must be positive and larger than the aperture.";
    return false;
  }
  if (PassFactor(instrument) != 1) {
    errorText = kCentreDoublePassMessage;
    return false;
  }
  TCentreFit centre{observations, options, {}};
  const std::vector<double> radii = ObservationRadii(observations);
  centre.Ideal = IdealConicAtCentre(instrument, options.ModeN, options.ModeM, radii);
  // The model's terms: f and z from the focus of the ideal without its
  // defocus part, the tolerances of the offsets scaled like z, start values
  // of the figure error plus the ideal.
  const double scale = CentreDistanceScale(instrument);
  // One centre fit for a given focus shift, on copies of the entries. With a moving source the
  // scale is 2: an offset of 0.5 mm and a shift of 0.03 mm give z = 1.03 mm, and a tolerance of
  // 0.1 mm becomes 0.2 mm. Initial values are expected as the whole wavefront at the centre, the
  // ideal included.
  auto fit = [&](double focusShift, const TDoubleVector& initialValues) {
    TRonchiObservations modelObservations = observations;
    for (TRonchiObservation& o : modelObservations)
      o.Grating.Distance = CentreFitDistance(instrument, focusShift, o.Grating.Distance);
    TRonchiFitOptions modelOptions = options;
    modelOptions.Instrument = CentreFitInstrument(instrument, focusShift);
    modelOptions.ZTolerance *= scale;
    modelOptions.SameZTolerance *= scale;
    modelOptions.InitialValues = initialValues;
    TCentreFit model = centre;
    // ApplyIdealConic converts z back with this value, so it must be the shift used to convert the
    // distances above.
    model.Ideal.FocusShift = focusShift;
    return FitRonchiModel(modelObservations, modelOptions, &model, result, errorText);
  };
  // The caller gives figure errors, the model fits the whole wavefront, so the ideal is added. A
  // list of another length is passed on as it is; FitRonchiModel ignores it and starts from the
  // ideal.
  TDoubleVector initialValues = options.InitialValues;
  if (initialValues.size() == centre.Ideal.Modes.size())
    for (size_t j = 0; j < initialValues.size(); ++j) initialValues[j] += centre.Ideal.Modes[j].Coefficient;
  if (!fit(centre.Ideal.FocusShift, initialValues)) return false;
  // A mirror off its target focuses elsewhere: its rays leave the model's
  // focus in proportion to z, which the images' z corrections would only
  // take up against their priors (and in part as astigmatism). Once more,
  // then, with the focus of the conic measured, from the coefficients found.
  const double measured = result.Conic.Measured;
  // Without a usable Z(4,0) there is no measured conic and so no better focus to refit with.
  if (!std::isfinite(measured)) return true;
  TRonchiInstrument mirror = instrument;
  mirror.ConicConstant = measured;
  const double focusShift = IdealConicAtCentre(mirror, options.ModeN, options.ModeM, radii).FocusShift;
  double farthest = 0;
  for (const TRonchiImageFit& image : result.Images)
    farthest = std::max(farthest, std::abs(CentreFitDistance(instrument, focusShift, image.Z)));
  // A focus error of 0.5 mm at z = 10 mm and R = 2000 mm moves the rays' focus by 0.0025 mm, above
  // the limit of 0.001 mm, and calls for the second fit.
  if (std::abs(focusShift - centre.Ideal.FocusShift) * farthest / instrument.RocMm <= kCentreFocusLimit) return true;
  // CentreModes holds the coefficients before the ideal was subtracted, which is the form the
  // lambda expects. Modes dropped in the first fit start at 0 but are free again in the second.
  TDoubleVector raw;
  for (const TRonchiMode& mode : result.Conic.CentreModes) raw.push_back(mode.Coefficient);
  // A copy is needed because FitRonchiModel clears Result at its start.
  const TRonchiFitResult first = result;
  TRonchiFitOptions again = options;
  again.InitialValues = raw;
  if (options.Progress) options.Progress->AddTotal(FitWorkEstimate(int(observations.size()), again));
  if (fit(focusShift, raw)) return true;
  if (errorText == kStopped) return false;
  result = first;  // the second fit failed: the first stands
  errorText.clear();
  return true;
}

int FitWorkUnits(int imageCount, const TRonchiFitOptions& options) { return FitWorkEstimate(imageCount, options); }

bool FitRonchiSet(TRonchiObservations& observations, const std::vector<bool>& sideUnknown,
                  const TRonchiFitOptions& options, TRonchiFitResult& result, double& costRatio,
                  std::string& errorText) try {
  result = TRonchiFitResult{};
  costRatio = 0;
  errorText.clear();
  TRonchiProgress* progress = options.Progress;
  const int k = int(observations.size());
  std::vector<int> unknown;
  for (int i = 0; i < k; ++i)
    if (size_t(i) < sideUnknown.size() && sideUnknown[size_t(i)]) unknown.push_back(i);
  if (k == 1 && !unknown.empty()) {
    errorText = "A single Ronchigram cannot decide its side of focus - enter it.";
    return false;
  }
  const bool noneKnown = k > 0 && int(unknown.size()) == k;
  if (noneKnown) unknown.erase(unknown.begin());  // the first image is the reference of the sign
  const char* const noneKnownWarning =
      "Side of focus of no image known: the sign of all aberrations is not determined (taken from the entered side "
      "of the first image).";

  // The final fit of the set also measures the outer zone of the pupil.
  TRonchiFitOptions full = options;
  full.MeasureEdge = true;
  auto fullFit = [&] {
    if (progress) {
      progress->SetStage(StrFormat("Fit of %d Ronchigram(s)", k), 0);
      progress->AddTotal(FitWorkEstimate(k, options));
    }
    return FitRonchi(observations, full, result, errorText);
  };
  if (unknown.empty()) {
    const bool ok = fullFit();
    if (ok && noneKnown) {
      Append(result.Warnings, noneKnownWarning);
      result.NoSideEntered = true;
    }
    return ok;
  }
  const int u = int(unknown.size());
  if (u > kMaxUnknownSides) {
    errorText = StrFormat(
        "The side of focus is unknown for %d images - at most %d can be decided automatically (%d combinations); "
        "enter the side of the others.",
        u, kMaxUnknownSides, 1 << kMaxUnknownSides);
    return false;
  }

  // The distance of an image tried behind focus (else before). At the centre
  // of curvature a distance from the line count is the fit's own z from the
  // focus of the model - the offset from the paraxial centre moved by the
  // target conic's focus shift - so its side turns about that focus; an
  // entered offset turns about the paraxial centre.
  const TRonchiInstrument& instrument = options.Instrument;
  const bool turnAtFocus = instrument.TestGeometry == kTestAtCentre && options.FreeZ && instrument.RocMm > 0 &&
                           instrument.Aperture > 0 && instrument.Aperture < instrument.RocMm;
  const double focusShift =
      turnAtFocus
          ? IdealConicAtCentre(instrument, options.ModeN, options.ModeM, ObservationRadii(observations)).FocusShift
          : 0.0;
  const auto sided = [&](double distance, bool behind) {
    if (!turnAtFocus) return behind ? std::abs(distance) : -std::abs(distance);
    const double z = std::abs(CentreFitDistance(instrument, focusShift, distance));
    return CentreOffset(instrument, focusShift, behind ? z : -z);
  };
  const int combinations = 1 << u;
  TRonchiFitOptions quick = options;
  quick.MaxIterations = std::min(options.MaxIterations, 40);
  quick.Restarts = 0;
  if (progress) {
    progress->SetStage(StrFormat("Side of focus of %d image(s): quick fits of the combinations", u), combinations);
    progress->AddTotal(combinations * FitWorkEstimate(k, quick));
  }
  std::vector<bool> succeeded(size_t(combinations), false);
  std::vector<double> costs(size_t(combinations), 0.0);
  std::vector<std::string> errors(static_cast<size_t>(combinations));
  ParallelFor(combinations, [&](int c) {
    TRonchiObservations trial = observations;
    for (int bit = 0; bit < u; ++bit) {
      double& z = trial[size_t(unknown[size_t(bit)])].Grating.Distance;
      z = sided(z, (c >> bit) & 1);
    }
    TRonchiFitResult quickResult;
    succeeded[size_t(c)] = FitRonchi(trial, quick, quickResult, errors[size_t(c)]);
    costs[size_t(c)] = quickResult.BestCost;
    if (progress) progress->JobDone();
  });
  if (IsCancelled(progress)) {
    errorText = kStopped;
    return false;
  }
  int best = -1;
  bool hasSecond = false;
  double second = 0;
  std::string lastError;
  for (int c = 0; c < combinations; ++c) {
    if (!succeeded[size_t(c)]) {
      lastError = errors[size_t(c)];
      continue;
    }
    if (best < 0 || costs[size_t(c)] < costs[size_t(best)]) {
      if (best >= 0) {
        second = costs[size_t(best)];
        hasSecond = true;
      }
      best = c;
    } else if (!hasSecond || costs[size_t(c)] < second) {
      second = costs[size_t(c)];
      hasSecond = true;
    }
  }
  if (best < 0) {
    errorText = lastError;
    return false;
  }
  for (int bit = 0; bit < u; ++bit) {
    double& z = observations[size_t(unknown[size_t(bit)])].Grating.Distance;
    z = sided(z, (best >> bit) & 1);
  }
  if (!fullFit()) return false;
  costRatio = hasSecond ? costs[size_t(best)] / std::max(second, 1e-300) : 0.0;
  if (noneKnown) {
    Append(result.Warnings, noneKnownWarning);
    result.NoSideEntered = true;
  }
  if (costRatio > 0.9)
    Append(result.Warnings, StrFormat("Relative side of focus of the images ambiguous (cost ratio %.2f).", costRatio));
  return true;
} catch (const std::bad_alloc&) {
  result = TRonchiFitResult{};
  errorText = "Not enough memory for the fit.";
  return false;
}
