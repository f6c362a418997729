/*
 * Cleans, converts and formats short texts. The helpers work byte by byte on fixed ASCII ranges
 * and return new strings, so the locale does not change what is trimmed, lowered or escaped, and
 * calls share no state.
 */
#include "core/RonchiText.h"

#include "core/RoddierCore.h"

namespace {

// Codes 9 to 13 and the blank. The unsigned argument keeps UTF-8 bytes, 0x80 and above, outside
// the range.
bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlank(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && IsBlank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string TrimRight(const std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(0, e);
}

std::string TrimControl(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned: a signed UTF-8 byte would be negative and end in the c < 0x20 branch as an
  // escape.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += StrFormat("\\u%04x", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string FormatLocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string LocalTimeText() { return FormatLocalTime(std::time(nullptr)); }
