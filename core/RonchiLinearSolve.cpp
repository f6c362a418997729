/*
 * Solves small dense systems on private copies: elimination turns the matrix into an upper
 * triangle, then back substitution reads the solution from the last row up. InvertMatrix runs the
 * whole elimination again for each unit vector, which suits small sizes only.
 */
#include "core/RonchiLinearSolve.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

std::optional<TDoubleVector> SolveLinear(TDoubleMatrix a, TDoubleVector rhs, int size, TPivotLimit limit) {
  assert(size >= 0 && Height(a) >= size && Width(a) >= size && int(rhs.size()) >= size);
  double first = 0;  // |pivot| of column 0
  for (int col = 0; col < size; ++col) {
    int pivot = col;
    double largest = std::abs(a.At(col, col));
    for (int row = col + 1; row < size; ++row)
      if (std::abs(a.At(row, col)) > largest) {
        largest = std::abs(a.At(row, col));
        pivot = row;
      }
    if (largest < limit.Floor) return std::nullopt;
    if (col == 0) first = largest;
    // Written as a negated >= so that NaN fails too. With Relative 1e-12 and a first pivot of 1e6,
    // pivots below 1e-6 fail; with a first pivot of 0.01 the bound is 1e-12.
    if (limit.Relative > 0 && !(largest >= limit.Relative * std::max(1.0, first))) return std::nullopt;
    if (pivot != col) {
      for (int c = 0; c < size; ++c) std::swap(a.At(pivot, c), a.At(col, c));
      std::swap(rhs[size_t(pivot)], rhs[size_t(col)]);
    }
    const double diagonal = a.At(col, col);
    const double* pivotRow = a.Row(col);
    for (int row = col + 1; row < size; ++row) {
      const double factor = a.At(row, col) / diagonal;
      if (factor == 0) continue;
      double* target = a.Row(row);
      for (int c = col; c < size; ++c) target[c] -= factor * pivotRow[c];
      rhs[size_t(row)] -= factor * rhs[size_t(col)];
    }
  }
  TDoubleVector x(size_t(size), 0.0);
  // For rows (0 2 | 6) and (4 2 | 10) the swap puts 4 on top; then x[1] = 6 / 2 = 3 and x[0] = (10
  // - 2 * 3) / 4 = 1.
  for (int row = size - 1; row >= 0; --row) {
    double sum = rhs[size_t(row)];
    const double* r = a.Row(row);
    for (int c = row + 1; c < size; ++c) sum -= r[c] * x[size_t(c)];
    x[size_t(row)] = sum / r[row];
  }
  return x;
}

std::optional<TDoubleMatrix> InvertMatrix(const TDoubleMatrix& matrix, int size) {
  TDoubleMatrix inverse(size, size);
  for (int i = 0; i < size; ++i) {
    TDoubleVector unit(size_t(size), 0.0);
    unit[size_t(i)] = 1;
    const std::optional<TDoubleVector> column = SolveLinear(matrix, std::move(unit), size);
    if (!column) return std::nullopt;
    for (int row = 0; row < size; ++row) inverse.At(row, i) = (*column)[size_t(row)];
  }
  return inverse;
}
