#include "report/RonchiReport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace {

constexpr int kMaxDecimals = 17;

// "-0.00" (a negative zero or a tiny negative value rounded away) reads as
// a sign error in a protocol: print it as "0.00".
std::string DropNegativeZero(std::string text) {
  if (!text.empty() && text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

}  // namespace

std::string FormatFixedDigits(double value, int decimals, int maxSignificant) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  maxSignificant = std::clamp(maxSignificant, 1, 18);

  // std::to_chars never looks at the locale. Rounded to the significant
  // digits first: when the fixed form would show more digits than that, the
  // number is rebuilt from the scientific digits and padded with zeros.
  char sci[64];
  const auto sciEnd = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, maxSignificant - 1);
  const std::string_view text(sci, size_t(sciEnd.ptr - sci));
  const size_t ePos = text.find('e');
  const int exponent = std::atoi(std::string(text.substr(ePos + 1)).c_str());
  const bool negative = text.front() == '-';
  if (value == 0 || decimals <= maxSignificant - 1 - exponent) {
    // The fixed form shows no more than maxSignificant digits: exact rounding.
    char fixed[400];
    const auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed, decimals);
    return DropNegativeZero(std::string(fixed, fixedEnd.ptr));
  }
  std::string digits;
  for (char c : text.substr(0, ePos))
    if (c >= '0' && c <= '9') digits += c;
  // digits[0] has the place value 10^exponent.
  std::string integerPart, fractionPart;
  if (exponent >= 0) {
    integerPart = digits.substr(0, std::min(digits.size(), size_t(exponent) + 1));
    if (integerPart.size() < size_t(exponent) + 1) integerPart.append(size_t(exponent) + 1 - integerPart.size(), '0');
    if (digits.size() > size_t(exponent) + 1) fractionPart = digits.substr(size_t(exponent) + 1);
  } else {
    integerPart = "0";
    fractionPart = std::string(size_t(-exponent - 1), '0') + digits;
  }
  fractionPart.resize(size_t(decimals), '0');
  std::string result = negative ? "-" : "";
  result += integerPart;
  if (decimals > 0) result += "." + fractionPart;
  return DropNegativeZero(result);
}

std::string FormatFixed(double value, int decimals) { return FormatFixedDigits(value, decimals, 15); }
