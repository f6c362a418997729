/*
 * Checks the 2D transform on grids whose result is known in closed form, then the state it keeps
 * between calls. FFT2D works in place: it overwrites the grid it is given, so a test that needs
 * the input later keeps a copy. The plan and the wisdom path are shared by the whole process,
 * which is why the last two tests call ReleaseFFT before they measure anything.
 */
#include "core/RoddierFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

TEST(FFT, NextPowerOfTwo) {
  struct TCase { int N; int Expected; };
  // A power of two maps to itself and other sizes round up, as 1928 does to 2048. 1 << 30 is the
  // largest power of two an int holds, so one more must fail.
  for (const TCase c : {TCase{1, 1}, {2, 2}, {3, 4}, {1928, 2048}, {1 << 30, 1 << 30}}) EXPECT_EQ(NextPowerOfTwo(c.N), c.Expected) << c.N;
  struct TBad { int N; const char* Message; };
  for (const TBad c : {TBad{0, "FFT dimension must be positive."}, {-5, "FFT dimension must be positive."},
                       {(1 << 30) + 1, "FFT dimension overflow."}}) {
    try {
      NextPowerOfTwo(c.N);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.N << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

TEST(FFT, NonSquareFailsAndTinyGridsPassThrough) {
  TComplexImage grid = CreateComplexImage(3, 2);
  try {
    FFT2D(grid, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FFT2D requires a square grid for compatibility.");
  }
  TComplexImage one = CreateComplexImage(1, 1);
  one[0][0] = {2.5, -1};
  FFT2D(one, false);
  EXPECT_EQ(one[0][0], (TComplexSample{2.5, -1}));
  TComplexImage none;
  FFT2D(none, true);
  EXPECT_EQ(Height(none), 0);
}

TEST(FFT, ImpulseTransformsToOnes) {
  TComplexImage grid = CreateComplexImage(8, 8);
  // A sample at the origin has phase factor 1 in every bin, so the unscaled forward transform is 1
  // throughout.
  grid[0][0].Re = 1;
  FFT2D(grid, false);
  for (const auto& s : grid.Data) {
    EXPECT_NEAR(s.Re, 1, 1e-12);
    EXPECT_NEAR(s.Im, 0, 1e-12);
  }
}

TEST(FFT, SignConventionOfForwardTransform) {
  // exp(+2 pi i x / n) along columns: with sign -1 its energy lands in bin (0, 1).
  const int n = 16;
  TComplexImage grid = CreateComplexImage(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) grid[r][c] = {std::cos(2 * M_PI * c / n), std::sin(2 * M_PI * c / n)};
  FFT2D(grid, false);
  // All 256 samples add up in phase, giving n * n. With the opposite sign the energy would land in
  // column 15.
  EXPECT_NEAR(grid[0][1].Re, n * n, 1e-9);
  EXPECT_NEAR(std::abs(grid[0][n - 1].Re), 0, 1e-9);
}

TEST(FFT, ForwardThenInverseRestoresTheGrid) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> u(-1, 1);
  TComplexImage grid = CreateComplexImage(32, 32);
  for (auto& s : grid.Data) s = {u(random), u(random)};
  const TComplexImage original = grid;
  FFT2D(grid, false);
  // The forward transform does not scale, so the inverse has to divide by the full 32 * 32 = 1024.
  FFT2D(grid, true);
  for (size_t i = 0; i < grid.Data.size(); ++i) {
    EXPECT_NEAR(grid.Data[i].Re, original.Data[i].Re, 1e-12);
    EXPECT_NEAR(grid.Data[i].Im, original.Data[i].Im, 1e-12);
  }
}

TEST(FFT, PlansOncePerChangeOfSize) {
  ReleaseFFT();
  const int before = FFTPlanCount();
  // Only a change of size plans anew: 64, 128 and 64 again make three, while the repeated 128
  // reuses its plan.
  for (int n : {64, 128, 128, 64}) {
    TComplexImage grid = CreateComplexImage(n, n);
    FFT2D(grid, false);
  }
  EXPECT_EQ(FFTPlanCount() - before, 3);
}

TEST(FFT, WisdomFileKeepsPlansAndToleratesDamage) {
  const std::string folder = ::testing::TempDir() + "/ronchi_fft_wisdom";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/fftw-wisdom";
  // A file left by an earlier run would spoil the fresh case.
  std::filesystem::remove(file);
  TComplexImage impulse = CreateComplexImage(16, 16);
  impulse[0][0].Re = 1;

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged file" : "fresh file");
    if (damaged) {
      std::FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("(fftw-3.3.10 fftw_wisdom #x garbage", f);
      std::fclose(f);
    }
    // Without this the second pass could reuse the 16 by 16 plan in memory and not touch the
    // damaged file.
    ReleaseFFT();
    SetFFTWisdomFile(file);
    TComplexImage grid = impulse;
    FFT2D(grid, false);
    for (const auto& s : grid.Data) EXPECT_NEAR(s.Re, 1, 1e-12);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }
  // The path outlives the test, so it is changed before the folder disappears.
  SetFFTWisdomFile("");
  ReleaseFFT();
  std::filesystem::remove_all(folder);
}
