#pragma once
// Texts of the protocol and of files read by other programs.

#include <string>

// Value as fixed-point text with exactly Decimals decimals (0..17), '.' as the
// decimal separator whatever the user locale, no thousands separator and no
// exponent. Digits beyond the 15th significant one are printed as 0, so text
// never shows the binary noise of a double. NaN gives "NaN", infinities
// "INF" and "-INF". A value that rounds to zero never keeps a minus sign.
std::string FormatFixed(double Value, int Decimals);

// The same with at most MaxSignificant (1..18) significant digits.
std::string FormatFixedDigits(double Value, int Decimals, int MaxSignificant);
