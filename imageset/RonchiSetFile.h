#pragma once
// The image-set file (.ronchiset, INI form): the image files (relative to
// the set file where possible) and every value entered for the set and its
// images. Measurements are not stored. Saving keeps what other writers put
// into the file (unknown sections, unknown keys of an image) and replaces the
// file only once the new content is completely on disk.

#include <span>
#include <string>
#include <vector>

#include "core/RonchiSafeFile.h"
#include "imageset/RonchiImageSet.h"

// Largest set file that is read, bytes (a set names at most a few thousand files).
constexpr long long kMaxSetFileBytes = 32ll << 20;

// Writes the set to Path. Throws std::runtime_error "cannot write PATH.tmp"
// when the temporary file cannot be written and "cannot replace PATH" when
// it cannot be moved over the set file (the old file is then untouched).
void SaveToFile(const TRonchiImageSet& set, const std::string& path);

// The file name ends in ".ronchiset" (any case).
bool IsSetFileName(const std::string& path);

// Reads a set file. On success the set's entries and settings are replaced
// (entries not loaded, calibration cache reset); on failure ErrorText tells
// why and the set is unchanged. A file whose notes (below) hold errors is
// refused here, with them as the reason (SetFileErrorsText); warnings pass.
bool LoadFromFile(TRonchiImageSet& set, const std::string& path, std::string& errorText);

// What the reader did not take as written. Reading keeps the fallbacks of
// the format (a value not understood takes the key's default, an unknown
// key is kept for the next save), and says so here.
struct TRonchiSetFileNote {
  bool Error = false;   // a value not understood: the set is not usable as written
  int Line = 0;         // 1-based line of the key in the file, 0 when there is none
  std::string Place;    // "set.ronchiset:12" (file name and line), "set.ronchiset" without a line
  std::string Message;  // "LinesPerMm = "abc" is not a number (0.5 .. 200 lines/mm)"
  std::string Text() const { return Place + ": " + Message; }
  bool operator==(const TRonchiSetFileNote&) const = default;
};

// LoadFromFile, and Notes (emptied first) tells what was not understood:
// errors for values that are not numbers, not finite, out of range or not
// one of the words of the key, for a Count that disagrees with the image
// sections, an image section without File, a mistyped section name that
// holds keys of the section it resembles, a key of one of this program's
// sections written in another (naming where it belongs) and a key given twice
// with different values; warnings for unknown keys (with the nearest known
// name) and sections, empty values and other fallbacks. Notes are in file
// order.
bool LoadFromFile(TRonchiImageSet& set, const std::string& path, std::string& errorText,
                  std::vector<TRonchiSetFileNote>& notes);

// True when some note is an error.
bool HasSetFileErrors(std::span<const TRonchiSetFileNote> notes);

// The error notes as one text ("set.ronchiset:12: ...; set.ronchiset:20: ...",
// at most three, then how many more); empty without errors.
std::string SetFileErrorsText(std::span<const TRonchiSetFileNote> notes);

// The text SaveToFile writes for Set into a new file at Path, with comment
// lines ("; " + text) put before the sections named in Comments (section
// name, lines); a section name "" puts its lines at the top.
struct TRonchiSetComment {
  std::string Section;
  std::vector<std::string> Lines;
};
std::string SetFileText(const TRonchiImageSet& set, const std::string& path,
                        const std::vector<TRonchiSetComment>& comments);


// A path as this system reads it: "\" separators become "/"; a path without
// a drive letter that does not begin with "/" is joined to Folder; the result
// is normalised lexically.
std::string ResolveSetPath(const std::string& stored, const std::string& folder);

// The path to store for Path (absolute) in a set file in Folder (with
// trailing "/"): the rest after Folder when Path begins with it, else the
// path relative to Folder with ".." steps.
std::string StoredSetPath(const std::string& path, const std::string& folder);
