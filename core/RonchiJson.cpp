/*
 * Builds JSON by appending to one string. The typed member methods of the header pass their text
 * to Value, which adds separator, key and value, and Text puts the braces around the result.
 * Values and list items are inserted as they come, so they must be valid JSON text already.
 */
#include "core/RonchiJson.h"

#include <cassert>
#include <cmath>

#include "core/RoddierCore.h"

std::string JsonNumber(double value) { return std::isfinite(value) ? StrFormat("%.10g", value) : std::string("null"); }

std::string JsonFixed(double value, int decimals) {
  return std::isfinite(value) ? StrFormat("%.*f", decimals, value) : std::string("null");
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

TJsonObject& TJsonObject::Value(std::string_view key, const std::string& json) {
  // The separator goes in front of a member, never after it, so the text needs no trimming at the
  // end.
  if (!members_.empty()) members_ += layout_ == TLayout::Lines ? ",\n" : ", ";
  if (layout_ == TLayout::Lines) members_ += "  ";
  members_ += JsonString(std::string(key));
  members_ += ": ";
  members_ += json;
  return *this;
}

TJsonObject& TJsonObject::MemberLines(const std::string& lines) {
  assert(layout_ == TLayout::Lines);
  if (lines.empty()) return *this;
  assert(lines.size() >= 2 && lines.compare(lines.size() - 2, 2, ",\n") == 0);
  if (!members_.empty()) members_ += ",\n";
  // The closing ",\n" is dropped because the next member brings its own separator.
  members_.append(lines, 0, lines.size() - 2);
  return *this;
}

std::string TJsonObject::Text() const {
  if (layout_ == TLayout::Lines) return "{\n" + members_ + "\n}";
  return "{" + members_ + "}";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t k = 0; k < items.size(); ++k) text += (k ? ", " : "") + items[k];
  return text + "]";
}

std::string JsonBlockList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t k = 0; k < items.size(); ++k) text += (k ? ",\n    " : "\n    ") + items[k];
  return text + "\n  ]";
}
