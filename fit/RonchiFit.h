#pragma once
// The Ronchi fit: input checks, grating phase search, staged
// Levenberg-Marquardt fits from several starts, elimination of modes the
// data cannot determine, uncertainties, per-image diagnostics, warnings and
// the wavefront on a grid; and the decision of unknown sides of focus by
// quick fits of every combination.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fit/RonchiModel.h"

// One complete fit with the sides of focus as entered (the sign of each
// grating distance). False with the reason in ErrorText (Result then at its
// defaults); errors of the Zernike basis and of parallel loops propagate.
// Re-entrant: several fits may run at the same time.
bool FitRonchi(const TRonchiObservations& observations, const TRonchiFitOptions& options, TRonchiFitResult& result,
               std::string& errorText);

// Decides the sides of focus of the images flagged in SideUnknown (one flag
// per observation) by quick fits of every combination, writes the decided
// signs into Observations, then runs the full fit. CostRatio: lowest over
// second lowest cost of the combinations, 0 when nothing was decided.
bool FitRonchiSet(TRonchiObservations& observations, const std::vector<bool>& sideUnknown,
                  const TRonchiFitOptions& options, TRonchiFitResult& result, double& costRatio,
                  std::string& errorText);

// Damped Gauss-Newton on the free parameters of Context from Params (in/out),
// every trial point projected on the bounds with Sides. Returns the last
// accepted cost (the largest double when cancelled before the start);
// Iterations receives the iterations done. Advances the progress by
// ImageCount * MaxIterations in total.
double LevenbergMarquardt(const TFitContext& context, TParams& params, int maxIterations,
                          const std::vector<int>& sides, int& iterations);

// Gaussian elimination with partial pivoting of the leading Size x Size
// system; no value when a pivot is below 1e-300 in magnitude.
std::optional<TDoubleVector> SolveLinear(TDoubleMatrix matrix, TDoubleVector rhs, int size);
// Inverse of the leading Size x Size block, column by column through SolveLinear.
std::optional<TDoubleMatrix> InvertMatrix(const TDoubleMatrix& matrix, int size);

struct TParameterStatistics {
  TDoubleVector VarianceInflation;  // per mode: |C_ii (J^T J)_ii|; 0 for fixed modes
  TDoubleVector Sigma;              // per mode: 1-sigma, nm; 0 for fixed modes
  double MaxCorrelation = 0;        // largest |correlation| of a mode with another free parameter
  bool Ok = false;                  // the normal matrix could be inverted
};
// Uncertainties of the modes at Params over the free parameters of Context.
TParameterStatistics ParameterStatistics(const TFitContext& context, const TParams& params);

// The mode an elimination pass drops, or -1: among measured modes with a
// variance inflation above 400 and (a failed inversion or sigma above
// 4 SigmaLimit) the one with the largest sigma; else among measured modes
// with sigma above SigmaLimit the largest; the first on ties.
int SelectModeToDrop(const std::vector<bool>& measured, const TParameterStatistics& stats, double sigmaLimit);

// RMS of the residuals after a free 64-bin bar profile is fitted: per bin of
// the phase's fraction q = sum(r E) / sum(E^2), residual r - E q. PixelResidual
// receives the per-pixel values.
double ProfileResidual(std::span<const double> phase, std::span<const double> envelope,
                       std::span<const double> residual, TDoubleVector& pixelResidual);

// Noise and model error of one image from the per-pixel phase, profile
// residual and model (pixels in row-major order of Mask): fills PhaseRange,
// ModelSpread, Noise, NoiseStep and ModelError of Fit (ProfileResidual must
// be set already). Nothing is filled when the counts do not match the mask.
void ImageNoise(const TByteMask& mask, std::span<const double> phase, std::span<const double> profileResidual,
                std::span<const double> model, TRonchiImageFit& fit);
