#pragma once
// A small writer of JSON text, for the result files and the command line:
// values as text (numbers in the C locale, strings escaped by JsonString),
// objects built member by member, lists on one line or one item a line.

#include <string>
#include <string_view>
#include <vector>

#include "core/RonchiText.h"

// A number in general format with 10 significant digits ("%.10g"); null
// when it is not finite. Needs the C numeric locale, as all of these.
std::string JsonNumber(double value);
// A number with Decimals digits after the point ("%.*f"); null when it is
// not finite.
std::string JsonFixed(double value, int decimals);
std::string JsonBool(bool value);

// An object, its members in the order they are added. Inline: on one line,
// {"a": 1, "b": [1, 2]}. Lines: one member a line, indented by two blanks,
// "{\n  \"a\": 1,\n  \"b\": 2\n}", the layout of a document.
class TJsonObject {
 public:
  enum class TLayout { Inline, Lines };
  explicit TJsonObject(TLayout layout = TLayout::Inline) : layout_(layout) {}

  // A member whose value is JSON text already: a list, an object, null.
  TJsonObject& Value(std::string_view key, const std::string& json);
  TJsonObject& String(std::string_view key, const std::string& text) { return Value(key, JsonString(text)); }
  TJsonObject& Number(std::string_view key, double value) { return Value(key, JsonNumber(value)); }
  TJsonObject& Fixed(std::string_view key, double value, int decimals) {
    return Value(key, JsonFixed(value, decimals));
  }
  TJsonObject& Int(std::string_view key, long long value) { return Value(key, std::to_string(value)); }
  TJsonObject& Bool(std::string_view key, bool value) { return Value(key, JsonBool(value)); }
  TJsonObject& Null(std::string_view key) { return Value(key, "null"); }
  // Members of a Lines object written elsewhere as text: lines of the form
  // "  \"key\": value,\n"; nothing for an empty text.
  TJsonObject& MemberLines(const std::string& lines);

  std::string Text() const;

 private:
  TLayout layout_;
  std::string members_;
};

// A list on one line: [a, b, c].
std::string JsonList(const std::vector<std::string>& items);
// A list one item a line, as the members of a Lines object hold it: the
// items indented by four blanks, the closing bracket by two;
// "[\n    a,\n    b\n  ]", "[\n  ]" when empty.
std::string JsonBlockList(const std::vector<std::string>& items);
