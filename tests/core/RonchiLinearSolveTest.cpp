/*
 * Checks the linear solver and the matrix inversion on small systems whose answers are known
 * beforehand. Both return an optional, which is empty when a pivot is too small. The first test
 * covers row swaps, the leading block and the default limit; the second compares the default limit
 * with a relative one on the same matrices.
 */
#include "core/RonchiLinearSolve.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(RonchiLinearSolve, PivotsAndFailsOnSingularSystems) {
  TDoubleMatrix a(3, 3);
  const double values[3][3] = {{0, 2, 1}, {1, 1, 1}, {4, -1, 2}};  // a zero first pivot needs a row swap
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a.At(r, c) = values[r][c];
  const TDoubleVector x = {1.5, -2, 0.25};
  // The right side is computed from a chosen x, so the solution is known: row 0 gives 2 * (-2) + 1
  // * 0.25 = -3.75.
  TDoubleVector b(3, 0.0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) b[size_t(r)] += values[r][c] * x[size_t(c)];
  const auto solution = SolveLinear(a, b, 3);
  ASSERT_TRUE(solution);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*solution)[size_t(i)], x[size_t(i)], 1e-14);
  // This inverts the same matrix that SolveLinear was given, so the identity below also depends on
  // that call leaving it unchanged.
  const auto inverse = InvertMatrix(a, 3);
  ASSERT_TRUE(inverse);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += values[r][k] * inverse->At(k, c);
      EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-14);
    }
  // Only the leading block counts.
  TDoubleMatrix big(4, 4, 7.0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) big.At(r, c) = values[r][c];
  const auto leading = SolveLinear(big, {b[0], b[1], b[2], 99}, 3);
  ASSERT_TRUE(leading);
  EXPECT_EQ(leading->size(), 3u);
  EXPECT_NEAR((*leading)[1], -2, 1e-14);

  // The second row is twice the first: with 2 as the pivot, elimination leaves 2 - 0.5 * 4 = 0.
  TDoubleMatrix singular(2, 2);
  singular.At(0, 0) = 1;
  singular.At(0, 1) = 2;
  singular.At(1, 0) = 2;
  singular.At(1, 1) = 4;
  EXPECT_FALSE(SolveLinear(singular, {1, 1}, 2));
  EXPECT_FALSE(InvertMatrix(singular, 2));
  // The default limit refuses 1e-301 but still accepts 1e-300. A system of size 0 counts as
  // solved.
  TDoubleMatrix tiny(1, 1, 1e-301);
  EXPECT_FALSE(SolveLinear(tiny, {1}, 1));
  EXPECT_TRUE(SolveLinear(TDoubleMatrix(1, 1, 1e-300), {1}, 1));
  EXPECT_TRUE(SolveLinear(TDoubleMatrix(), {}, 0));
}

// The limit relative to the first pivot, as the background polynomials use
// it: a pivot that is small next to the first fails, a NaN pivot fails, and
// a small system with pivots below 1 is measured against 1.
TEST(RonchiLinearSolve, RelativePivotLimit) {
  const TPivotLimit relative{.Floor = 0, .Relative = 1e-12};
  struct TCase {
    const char* Name;
    double A00, A11;
    bool Solved, SolvedByFloor;
  };
  // A first pivot of 1e3 puts the relative limit at 1e3 * 1e-12 = 1e-9, so 1e-10 fails and 1e-8
  // passes.
  const TCase cases[] = {
      {"well conditioned", 4, 2, true, true},
      {"second pivot 1e-13 of the first", 1e3, 1e-10, false, true},
      {"second pivot 1e-11 of the first", 1e3, 1e-8, true, true},
      {"pivots below 1 against 1", 1e-11, 1e-11, true, true},
      {"first pivot below 1e-12", 1e-13, 1, false, true},
      {"zero pivot", 1, 0, false, false},
      {"NaN pivot", 1, std::nan(""), false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The test counts on zeros off the diagonal, which make A00 and A11 themselves the pivots.
    TDoubleMatrix a(2, 2);
    a.At(0, 0) = c.A00;
    a.At(1, 1) = c.A11;
    EXPECT_EQ(SolveLinear(a, {1, 1}, 2, relative).has_value(), c.Solved);
    EXPECT_EQ(SolveLinear(a, {1, 1}, 2).has_value(), c.SolvedByFloor);
  }
}
