/*
 * Describes every key of the set file in one constant table and answers questions about it.
 * FindSetFileKey serves names as they stand in a file: it folds case, maps a numbered image
 * section to "Image" and searches a lower-case copy of the table whose row i belongs to table row
 * i. SetFileKey serves names written in the program and wants the exact spelling. SetKeyRangeText
 * and NameDistance supply wording and nearness for messages. The rows live as long as the program,
 * so returned pointers and references stay valid.
 */
#include "imageset/RonchiSetKeys.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/RoddierCore.h"
#include "core/RonchiText.h"

namespace {

using K = TRonchiSetKeyKind;

// Ranges of the window fields where there is one; the image keys take the
// limits of the entry edits (z 0..1000 mm, turns up to 180 degrees).
constexpr TRonchiSetKey kKeys[] = {
    {.Section = "Set", .Name = "Version", .Kind = K::Integer, .Unit = "", .Low = 1, .High = 1e9, .Default = 0,
     .Words = "", .Aliases = "", .Label = "", .Hint = ""},
    {"Set", "Count", K::Integer, "", 1, 8, 0, "", "", "", ""},
    {"Set", "Reference", K::Integer, "", 1, 8, 1, "", "", "", ""},
    {"Instrument", "ApertureMm", K::Number, "mm", 1, 10000, 200, "", "", "Aperture", ""},
    {"Instrument", "FocalLengthMm", K::Number, "mm", 10, 100000, 1000, "", "", "Focal length", ""},
    {"Instrument", "ObstructionPct", K::Number, "%", 0, 90, 0, "", "", "Obstruction", ""},
    {"Instrument", "WavelengthNm", K::Number, "nm", 200, 2000, 555, "", "", "Wavelength", ""},
    {"Instrument", "DoublePass", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Instrument", "TestGeometry", K::Word, "", 0, 0, 0, "focus | centre", "center", "", ""},
    {"Instrument", "RocMm", K::Number, "mm", 20, 200000, 2000, "", "", "Radius of curvature", ""},
    {"Instrument", "ConicConstant", K::Number, "", -100, 100, 0, "", "", "Conic constant",
     "0 sphere, -1 paraboloid, below -1 hyperboloid"},
    {"Instrument", "SourceMoves", K::Bool, "", 0, 1, 1, "", "", "", ""},
    {"Instrument", "Optic", K::Word, "", 0, 0, 0, "mirror | lens", "refractor", "", ""},
    {"Instrument", "LinesPerMm", K::Number, "lines/mm", 0.5, 200, 10, "", "", "Grating lines/mm",
     "lines per inch / 25.4 = lines per mm"},
    {"Instrument", "SpiderVanes", K::Integer, "", 0, 8, 0, "", "", "Spider vanes", ""},
    {"Instrument", "SpiderWidthMm", K::Number, "mm", 0, 100, 0, "", "", "Spider vane width", ""},
    {"Instrument", "SpiderAngleDeg", K::Number, "deg", -360, 360, 0, "", "", "Spider angle", ""},
    {"Analysis", "PositionTolMm", K::Number, "mm", 0, 10, 0.02, "", "", "Tolerance of the relative grating position",
     ""},
    {"Analysis", "SamePositionTolMm", K::Number, "mm", 0, 10, 0.002, "", "",
     "Tolerance of the z difference of images at the same z", ""},
    {"Analysis", "AngleTolDeg", K::Number, "deg", 0, 45, 0.5, "", "", "Tolerance of the relative grating angle", ""},
    {"Analysis", "Trefoil", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Analysis", "Validate", K::Bool, "", 0, 1, 1, "", "", "", ""},
    {"Analysis", "ExcludeComa", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Analysis", "ExcludeAstigmatism", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Analysis", "ExcludeSpherical", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Analysis", "ZoneEdgesMm", K::NumberList, "mm", 0, 0, 0, "", "", "Zone edges",
     "from 0 to the aperture's radius, at least two"},
    {"Dark", "Enabled", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Dark", "File", K::Path, "", 0, 0, 0, "", "", "", ""},
    {"Dark", "Dark#", K::Path, "", 2, 9999, 0, "", "", "", ""},
    {"Dark", "Flat#", K::Path, "", 1, 9999, 0, "", "", "", ""},
    {"Dark", "FlatDark#", K::Path, "", 1, 9999, 0, "", "", "", ""},
    {"Dark", "Bias#", K::Path, "", 1, 9999, 0, "", "", "", ""},
    {"Image", "File", K::Path, "", 0, 0, 0, "", "", "", ""},
    {"Image", "Enabled", K::Bool, "", 0, 1, 1, "", "", "", ""},
    {"Image", "Channel", K::Word, "", 0, 0, 0, "auto | luminance | red | green | blue", "", "", ""},
    {"Image", "Side", K::Word, "", 0, 0, 0, "before | behind | auto", "intra | extra | unknown", "", ""},
    {"Image", "SideEntered", K::Bool, "", 0, 1, 1, "", "", "", ""},
    {"Image", "DistanceMm", K::Number, "mm", 0, 1000, 0, "", "", "",
     "the distance has no sign - the side of focus is the key Side; 0 = from the line count"},
    {"Image", "GratingTurnDeg", K::Number, "deg", -180, 180, 0, "", "", "", ""},
    {"Image", "Orientation", K::Word, "", 0, 0, 0, "auto | grating | camera", "", "", ""},
    {"Image", "CameraTurnDeg", K::Number, "deg", -180, 180, 90, "", "", "", ""},
    {"Image", "ManualPupil", K::Bool, "", 0, 1, 0, "", "", "", ""},
    {"Image", "PupilX", K::Number, "px", 0, 1e6, 0, "", "", "", ""},
    {"Image", "PupilY", K::Number, "px", 0, 1e6, 0, "", "", "", ""},
    {"Image", "PupilR", K::Number, "px", 0, 1e6, 0, "", "", "", ""},
};

// Empty text is not a number here. The cast matters because std::isdigit is undefined for a
// negative char, which a byte of a non-ASCII name can be.
bool IsDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A row's names in lower case, made once: the reader looks names up for
// every key of a file.
struct TLowerRow {
  // Both are folded already, so a plain == against a folded name is enough.
  std::string Section, Name;  // a numbered name without its "#"
  bool Numbered = false;
};

// Built on the first call and shared afterwards; initialisation of a function-local static is
// thread-safe. Callers rely on the order being that of kKeys.
const std::vector<TLowerRow>& LowerRows() {
  static const std::vector<TLowerRow> rows = [] {
    std::vector<TLowerRow> list;
    // Each table row gives exactly one entry. Skipping or sorting rows here would make
    // FindSetFileKey return the wrong key.
    for (const TRonchiSetKey& key : kKeys) {
      TLowerRow row{Lower(key.Section), Lower(key.Name), false};
      // "Flat#" is kept as "flat" with Numbered set.
      if (!row.Name.empty() && row.Name.back() == '#') {
        row.Name.pop_back();
        row.Numbered = true;
      }
      list.push_back(std::move(row));
    }
    return list;
  }();
  return rows;
}

// Name matches a row name; "Flat#" takes "Flat" followed by digits.
bool NameMatches(const TLowerRow& row, const std::string& lowerName) {
  if (!row.Numbered) return row.Name == lowerName;
  // The longer-than test demands at least one digit: "flat12" matches "flat", a bare "flat" does
  // not. "flatdark1" fails on the "d" and so is left for the FlatDark# row. The number itself is
  // not compared with the row's Low and High.
  return lowerName.size() > row.Name.size() && lowerName.compare(0, row.Name.size(), row.Name) == 0 &&
         std::all_of(lowerName.begin() + std::ptrdiff_t(row.Name.size()), lowerName.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::span<const TRonchiSetKey> SetFileKeys() { return kKeys; }

std::string SetKeySectionOf(const std::string& section) {
  // "image7" and "IMAGE12" both give "Image"; "Images" and a bare "image" come back as written,
  // since digits must follow the five letters.
  if (section.size() > 5 && Lower(section.substr(0, 5)) == "image" && IsDigits(section.substr(5))) return "Image";
  return section;
}

const TRonchiSetKey* FindSetFileKey(const std::string& section, const std::string& name) {
  // The section is part of the search because names repeat: Enabled and File stand under both Dark
  // and Image.
  const std::string s = Lower(SetKeySectionOf(section)), n = Lower(name);
  const std::vector<TLowerRow>& rows = LowerRows();
  // The index found in the folded rows is used directly in kKeys.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].Section == s && NameMatches(rows[i], n)) return &kKeys[i];
  return nullptr;
}

// Compares with strcmp, so case counts and a numbered key is asked for with its "#", as in
// "Flat#".
const TRonchiSetKey& SetFileKey(const char* section, const char* name) {
  for (const TRonchiSetKey& key : kKeys)
    if (std::strcmp(key.Section, section) == 0 && std::strcmp(key.Name, name) == 0) return key;
  // With NDEBUG defined the assert disappears and the first row is returned, so the reference
  // still refers to a real row.
  assert(false && "set-file key missing from the table");
  return kKeys[0];
}

std::string SetKeyRangeText(const TRonchiSetKey& key) {
  switch (key.Kind) {
    case K::Integer:
    case K::Number: {
      // A High of 1e9 or more is shown as open-ended: Version gives "1 or more", while LinesPerMm
      // gives "0.5 .. 200 lines/mm".
      std::string text = key.High >= 1e9 ? StrFormat("%g or more", key.Low) : StrFormat("%g .. %g", key.Low, key.High);
      if (*key.Unit != '\0') text += std::string(" ") + key.Unit;
      return text;
    }
    case K::Bool:
      return "0 or 1";
    case K::Word:
      // Aliases are not listed: Optic shows "mirror | lens" without "refractor".
      return key.Words;
    case K::Path:
      return "a file path";
    case K::NumberList:
      return std::string("ascending numbers, ") + key.Unit;
  }
  return "";
}

// Keeps one row of the edit table instead of all of it. Swapped letters cost two edits, so "Widht"
// is 2 from "Width"; against an empty name the distance is the length of the other.
int NameDistance(const std::string& a, const std::string& b) {
  const std::string x = Lower(a), y = Lower(b);
  std::vector<int> row(y.size() + 1);
  // Turning an empty name into the first j letters of y takes j insertions.
  for (size_t j = 0; j <= y.size(); ++j) row[j] = int(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    // Holds the previous row's value one column to the left, which the loop below overwrites
    // before it is needed.
    int diagonal = row[0];
    row[0] = int(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      const int up = row[j];
      // On the right, row[j] is still the previous row (drop a letter of x) and row[j - 1] already
      // the current one (insert a letter of y); diagonal covers a match or a replacement.
      row[j] = std::min(std::min(row[j], row[j - 1]) + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1));
      diagonal = up;
    }
  }
  return row[y.size()];
}
