/*
 * Pins the exact text that numbers get: a table of values runs through FormatFixed, another test
 * caps the significant digits with FormatFixedDigits, and the last one swaps the global locale
 * around a call. The expected strings are literals, so rounding, sign and padding are compared
 * character by character.
 */
#include "report/RonchiReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

namespace {

struct TCase {
  const char* Name;
  double Value;
  int Decimals;
  const char* Text;
};

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr TCase kCases[] = {
    {"one decimal", 1.25, 1, "1.2"},  // the double 1.25 is an exact tie: to even
    {"rounds up", 1.26, 1, "1.3"},
    {"no decimals", 2.5, 0, "2"},
    {"padded", 2400, 10, "2400.0000000000"},
    {"negative", -3.14159, 3, "-3.142"},
    {"tiny negative is zero", -0.04, 1, "0.0"},
    {"negative zero", -0.0, 2, "0.00"},
    {"half ellipse", 63.5, 10, "63.5000000000"},
    {"15 digits kept", 0.1, 17, "0.10000000000000000"},  // binary 0.1000000000000000055...
    {"large", 123456789012.5, 3, "123456789012.500"},
    {"beyond 15 digits", 1234567890123456789.0, 1, "1234567890123460000.0"},
    {"small with few decimals", 1.23456789e-7, 5, "0.00000"},
    {"small with many decimals", 1.23456789e-7, 12, "0.000000123457"},
    {"carry", 9.9996, 3, "10.000"},
    {"NaN", kNan, 2, "NaN"},
    {"infinity", kInf, 2, "INF"},
    {"minus infinity", -kInf, 2, "-INF"},
};

}  // namespace

// FormatFixed keeps at most 15 significant digits and fills up with zeros, so 1234567890123456789
// comes out as 1234567890123460000.0. A value that rounds to zero loses its minus sign.
TEST(RonchiReport, FormatFixedTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FormatFixed(c.Value, c.Decimals), c.Text);
  }
}

TEST(RonchiReport, FormatFixedDigitsLimitsSignificantDigits) {
  EXPECT_EQ(FormatFixedDigits(1.0 / 3, 10, 18), "0.3333333333");
  EXPECT_EQ(FormatFixedDigits(1234567.891, 10, 18), "1234567.8910000001");  // the double itself
  EXPECT_EQ(FormatFixedDigits(1234567.891, 10, 5), "1234600.0000000000");
  EXPECT_EQ(FormatFixedDigits(-2.0 / 3, 10, 18), "-0.6666666667");
}

// A program that switched the global locale to a decimal comma still writes points.
TEST(RonchiReport, FormatFixedIgnoresTheLocale) {
  struct TComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale owns the facet made with new and deletes it along with its last copy.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new TComma));
  const std::string text = FormatFixed(12345.5, 2);
  // Put back before the comparison, so the comma reaches neither a failure message nor the tests
  // that follow.
  std::locale::global(previous);
  EXPECT_EQ(text, "12345.50");
}
