#include "imageio/RonchiSelect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

TEST(RonchiSelect, ImagePercentile) {
  EXPECT_EQ(ImagePercentile(TDoubleImage{}, 50), 0);
  EXPECT_EQ(ImagePercentile(TDoubleImage(0, 5), 50), 0);

  // 1 .. 100 in random order: index round(99 p / 100), halves to even.
  TDoubleImage image(10, 10);
  std::vector<double> values(100);
  for (int i = 0; i < 100; ++i) values[size_t(i)] = i + 1;
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  image.Data.assign(values.begin(), values.end());
  const std::pair<double, double> cases[] = {{0, 1}, {50, 51}, {5, 6}, {99.5, 100}, {100, 100}, {-5, 1}, {250, 100}};
  for (const auto& [p, expected] : cases) EXPECT_EQ(ImagePercentile(image, p), expected) << p;
  TDoubleImage row(1, 101);  // 0 .. 100: index 100 p / 100 exactly, halves go to even
  for (int i = 0; i <= 100; ++i) row[0][i] = i;
  EXPECT_EQ(ImagePercentile(row, 48.5), 48);
  EXPECT_EQ(ImagePercentile(row, 49.5), 50);

  const std::pair<std::pair<int, int>, int> steps[] = {
      {{100, 100}, 1}, {{632, 632}, 1}, {{1000, 1000}, 2}, {{6000, 4000}, 11}, {{3, 0}, 1}};
  for (const auto& [size, step] : steps) EXPECT_EQ(PercentileStep(size.first, size.second), step);

  // Sub-sampling: only pixels on rows and columns that are multiples of the step count.
  TDoubleImage big(1000, 1000, 7);
  for (int r = 1; r < 1000; r += 2) big[r].front() = 1e9;
  EXPECT_EQ(ImagePercentile(big, 100), 7);

  // Non-finite samples do not break the selection.
  TDoubleImage damaged(40, 40, 3);
  for (int i = 0; i < 40; ++i) damaged[i][i] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ImagePercentile(damaged, 50), 3);
}

// SelectNth and SelectNthKept give the value nth_element leaves at k, bit
// for bit: on inputs large enough for the bucket and sample selections, on
// those they leave to nth_element (a NaN among them, a zero k-th value),
// and on orders whose evenly spaced sample misleads (the values at the
// sampled places are outliers). SelectNthKept leaves the values as they
// were and says when the answer depends on their order; SelectNthKeptNear
// gives the same for any guess.
TEST(RonchiSelect, SelectNthMatchesNthElement) {
  struct TCase {
    const char* Name;
    long Size;
    std::function<double(std::mt19937&, long)> Value;
  };
  const auto gaussian = [](std::mt19937& g, long) { return std::normal_distribution<double>(100, 5)(g); };
  const auto ties = [](std::mt19937& g, long) { return double(g() % 7); };
  const auto heavyTail = [](std::mt19937& g, long) {
    return std::cauchy_distribution<double>(0, 1)(g) * (g() % 16 == 0 ? 1e6 : 1.0);
  };
  const auto mixedZeros = [](std::mt19937& g, long i) {
    return i % 3 ? std::uniform_real_distribution<double>(-1, 1)(g) : (g() % 2 ? 0.0 : -0.0);
  };
  // Outliers at every stride-th place, where an evenly spaced sample looks.
  const auto sampledOutliers = [](long stride) {
    return [stride](std::mt19937& g, long i) {
      return i % stride == stride / 2 ? 1e6 + double(i) : std::uniform_real_distribution<double>(0, 1)(g);
    };
  };
  const TCase kCases[] = {
      {"one value", 1, gaussian},
      {"below the copy limit", 40, gaussian},
      {"bucket selection only", 700, gaussian},
      {"sample window", 3000, gaussian},
      {"integer ties", 3000, ties},
      {"heavy tails", 6000, heavyTail},
      {"all equal", 2000, [](std::mt19937&, long) { return 3.5; }},
      {"negative zeros only", 2000, [](std::mt19937&, long) { return -0.0; }},
      {"zeros of both signs, small", 2000, [](std::mt19937&, long i) { return i % 2 ? 0.0 : -0.0; }},
      {"misleading sample, small", 3000, sampledOutliers(3000 / 128)},
      {"one infinity", 3000,
       [](std::mt19937& g, long i) {
         return i == 5 ? std::numeric_limits<double>::infinity() : std::uniform_real_distribution<double>(0, 1)(g);
       }},
      {"a NaN, small", 3000,
       [](std::mt19937& g, long i) { return i == 77 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g); }},
      {"below the direct limit", kSelectDirectLimit - 1, gaussian},
      {"gaussian", 300000, gaussian},
      {"integer ties, large", 300000, ties},
      {"one far outlier", 300000,
       [](std::mt19937& g, long i) { return i == 1234 ? 1e300 : std::uniform_real_distribution<double>(0, 1)(g); }},
      {"misleading sample", 300000, sampledOutliers(300000 / 1024)},
      {"a NaN", 300000,
       [](std::mt19937& g, long i) { return i == 77 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g); }},
      {"zeros of both signs in the middle", 300000, mixedZeros},
      // Windows of over 128 K values are searched again as a whole input.
      {"gaussian, window searched again", 2000000, gaussian},
      {"integer ties, window of most values", 2000000, ties},
      {"zeros of both signs in a window searched again", 2000000, mixedZeros},
      // NaNs where the passes over four values at a time start and end.
      {"NaNs first and last, odd size", 300001,
       [](std::mt19937& g, long i) {
         return i == 0 || i == 300000 ? std::nan("") : std::uniform_real_distribution<double>(-1, 1)(g);
       }},
  };
  const auto bits = [](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 g(7);
    std::vector<double> values(static_cast<size_t>(c.Size));
    for (long i = 0; i < c.Size; ++i) values[size_t(i)] = c.Value(g, i);
    // The answer depends on the order with a NaN, or with a zero k-th value
    // when zeros of both signs are present.
    const bool nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
    const bool bothZeros = std::count(values.begin(), values.end(), 0.0) >
                           std::max(std::count_if(values.begin(), values.end(),
                                                  [](double v) { return v == 0 && std::signbit(v); }),
                                    std::count_if(values.begin(), values.end(),
                                                  [](double v) { return v == 0 && !std::signbit(v); }));
    for (const long k : {0L, c.Size / 3, c.Size / 2, c.Size - 1}) {
      std::vector<double> expected = values, actual = values;
      std::nth_element(expected.begin(), expected.begin() + k, expected.end());
      const double v = SelectNth(actual, c.Size, k);
      EXPECT_EQ(bits(v), bits(expected[size_t(k)])) << "SelectNth, k " << k << ": " << v;
      const bool dependent = nan || (expected[size_t(k)] == 0 && bothZeros);
      bool orderDependent = !dependent;
      const std::vector<double> before = values;
      const double kept = SelectNthKept(values.data(), c.Size, k, &orderDependent);
      EXPECT_EQ(bits(kept), bits(expected[size_t(k)])) << "SelectNthKept, k " << k << ": " << kept;
      EXPECT_TRUE(std::equal(values.begin(), values.end(), before.begin(),
                             [&](double a, double b) { return bits(a) == bits(b); }));
      EXPECT_EQ(orderDependent, dependent) << "k " << k;
      // A guess of where the value lies changes nothing, whether it holds
      // the value, misses it or is empty.
      const double e = expected[size_t(k)];
      const std::pair<double, double> guesses[] = {{e - 1e-3, e + 1e-3}, {e, e}, {1e9, 2e9}, {1, -1}};
      for (const auto& [low, high] : guesses) {
        bool guessDependent = !dependent;
        const double near = SelectNthKeptNear(values.data(), c.Size, k, low, high, &guessDependent);
        EXPECT_EQ(bits(near), bits(e)) << "SelectNthKeptNear " << low << ".." << high << ", k " << k;
        EXPECT_EQ(guessDependent, dependent) << "k " << k;
      }
    }
    // SamplePercentile gives what nth_element leaves with NaN ordered last.
    for (const double p : {5.0, 50.0, 95.0}) {
      std::vector<double> expected = values, actual = values;
      const long k = long(std::nearbyint(double(c.Size - 1) * p / 100));
      std::nth_element(expected.begin(), expected.begin() + k, expected.end(), [](double a, double b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
      });
      EXPECT_EQ(bits(SamplePercentile(actual, p)), bits(expected[size_t(k)])) << "SamplePercentile " << p;
    }
  }
}

// A JPEG cut short decodes with its missing rows grey: refused with the share
// that is missing; the whole file and one padded with zeros after its end load.