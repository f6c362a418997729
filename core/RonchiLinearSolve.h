#pragma once
// Small dense linear systems: the normal equations of the least-squares fits
// (wavefront modes and image parameters, background polynomials, conic
// terms), solved by Gaussian elimination with partial pivoting.

#include <optional>

#include "core/RoddierCore.h"

// When the elimination gives up. The pivot of a column is its entry of
// largest magnitude at or below the diagonal (the first of equal ones).
// A pivot of magnitude below Floor fails; a NaN pivot passes that test.
// With Relative > 0 a pivot fails too unless its magnitude is at least
// Relative * max(1, |first pivot|), which a NaN pivot never is; the first
// pivot is that of column 0, so the test scales with the system.
struct TPivotLimit {
  double Floor = 1e-300;
  double Relative = 0;
};

// The solution of the leading Size x Size system Matrix x = Rhs, by
// elimination with row swaps and back substitution; no value when a pivot
// fails Limit. Matrix and Rhs may be larger than Size: the rest is not read.
std::optional<TDoubleVector> SolveLinear(TDoubleMatrix matrix, TDoubleVector rhs, int size, TPivotLimit limit = {});
// The inverse of the leading Size x Size block, column by column through
// SolveLinear with the default limit; no value when a column fails.
std::optional<TDoubleMatrix> InvertMatrix(const TDoubleMatrix& matrix, int size);
