#pragma once
// Small text helpers shared by the readers and writers of every layer. The
// printf-style StrFormat is in core/RoddierCore.h.

#include <ctime>
#include <string>

// Text without the white space (blank, tab, CR, LF, vertical tab, form feed)
// at both ends; the same set whatever the locale.
std::string Trim(const std::string& text);
// The same at the end only.
std::string TrimRight(const std::string& text);
// Text without the control characters and blanks (bytes up to 0x20) at both
// ends, as in FITS cards and XML attribute values.
std::string TrimControl(const std::string& text);

// Text with the ASCII letters A..Z made lower case; other bytes unchanged.
std::string Lower(std::string text);

// Text as a JSON string literal with its quotes: '"' and '\' escaped, CR, LF
// and tab as \r, \n and \t, other control characters as \u00XX; other bytes
// (UTF-8 included) unchanged.
std::string JsonString(const std::string& text);

// The local time of Time as "yyyy-mm-dd hh:nn:ss".
std::string FormatLocalTime(std::time_t time);
// The current local time as "yyyy-mm-dd hh:nn:ss".
std::string LocalTimeText();
