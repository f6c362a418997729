#pragma once
// The keys of the image-set file in one table: section, name, kind of value,
// unit, accepted range and default. The set-file reader takes its defaults
// and ranges from it and checks every value against it, the settings check
// uses the ranges of the window fields, the documentation lists the same
// rows, and the unknown-key warning proposes the nearest name in it.
// A new key is one row here plus its line in the reader and the writer.

#include <span>
#include <string>

// NumberList: numbers separated by blanks, commas or semicolons.
enum class TRonchiSetKeyKind { Integer, Number, Bool, Word, Path, NumberList };

struct TRonchiSetKey {
  const char* Section;     // "Set", "Instrument", "Analysis", "Dark"; "Image" stands for every [ImageN]
  const char* Name;        // key; a name ending in "#" is numbered ("Flat#": Flat1, Flat2, ...)
  TRonchiSetKeyKind Kind;
  const char* Unit;        // "mm", "nm", "%", "deg", "px", "lines/mm", or ""
  double Low, High;        // accepted range of a number or integer, inclusive
  double Default;          // read default of a number, integer or bool (1 = true)
  const char* Words;       // a word key: the words written, " | " between them
  const char* Aliases;     // further words read with the same meaning, or ""
  const char* Label;       // label of the window field in settings messages, or ""
  const char* Hint;        // added to a range message, or ""
};

// Every key this program reads, in the order it writes them.
std::span<const TRonchiSetKey> SetFileKeys();

// The row of Section / Name (case-insensitive; "Image7" finds the "Image"
// rows and "Flat12" the "Flat#" row); nullptr when the key is unknown.
const TRonchiSetKey* FindSetFileKey(const std::string& section, const std::string& name);

// The row of a key this program reads; a programming error (assert) when it
// is missing from the table.
const TRonchiSetKey& SetFileKey(const char* section, const char* name);

// "0.5 .. 200 lines/mm", "1 .. 8", "before | behind | auto", "0 or 1",
// "ascending numbers, mm".
std::string SetKeyRangeText(const TRonchiSetKey& key);

// "Image3" -> "Image"; every other name unchanged.
std::string SetKeySectionOf(const std::string& section);

// Levenshtein distance of two names, without regard to letter case.
int NameDistance(const std::string& a, const std::string& b);
