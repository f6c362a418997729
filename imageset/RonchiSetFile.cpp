/*
 * Turns a Ronchi image set into INI text and back. Saving builds the sections in a fixed order,
 * adds unknown sections and extra image keys found in the file about to be replaced, and writes
 * the result as text. Loading passes the same bytes through two readers: SimpleIni supplies the
 * values, and a line index supplies line numbers and repeated keys for the notes. A value reader
 * joins the two, checks against the key table and falls back to defaults, noting what it did not
 * take. The caller's set is assigned after reading has succeeded, so a refused file leaves it as
 * it was.
 */
#include "imageset/RonchiSetFile.h"

// SimpleIni as bytes: no character conversion, ASCII case-insensitive names;
// Debian's header keeps the template bodies behind SI_IMPLEMENTATION.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/RonchiText.h"
#include "fit/RonchiZones.h"
#include "imageset/RonchiSetKeys.h"
#include "imageset/RonchiSettings.h"

namespace fs = std::filesystem;

namespace {

// Optic: "lens" (or "refractor") 1, anything else (a mirror) 0.
int OpticFromWord(const std::string& word) {
  const std::string w = Lower(Trim(word));
  return w == "lens" || w == "refractor" ? 1 : 0;
}

// Highest number of one calibration list.
constexpr int kMaxCalibListEntries = 9999;

using TKeyValues = std::vector<std::pair<std::string, std::string>>;
// One INI section in memory. A vector, not a map, holds the keys because their order is the order
// written to the file; lookups go through FindKey, which ignores letter case. Comment lines are
// not carried.
struct TSection {
  std::string Name;
  TKeyValues Keys;
};
using TContent = std::vector<TSection>;

// Works on A-Z alone and ignores the locale, so bytes of UTF-8 names pass unchanged and names
// match as they do inside the INI reader.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Equal but for the letter case of A-Z.
bool SameName(std::string_view a, std::string_view b) {
  // The loop below indexes both names with one counter, so equal lengths must be settled first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// "Image" followed by one or more digits, any letter case.
bool IsImageSectionName(const std::string& name) {
  // Six characters are the shortest match, as in "Image1"; a bare "Image" is no image section.
  // "Image01" passes here although Load looks for "Image1", and NoteCountMismatch reports that
  // case.
  if (name.size() < 6 || !SameName(name.substr(0, 5), "image")) return false;
  // The cast is needed because std::isdigit is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// These sections are rebuilt from the set on saving, so KeepForeign does not copy them over: a
// surplus [Image9] of the old file is gone after a save with eight images.
bool IsOwnSectionName(const std::string& name) {
  return SameName(name, "Set") || SameName(name, "Instrument") || SameName(name, "Analysis") ||
         SameName(name, "Dark") || IsImageSectionName(name);
}

// A value must stay on its line: line breaks become blanks.
std::string OneLine(std::string value) {
  // A break left in a value would start a new line of the file, which could be read back as
  // another key or a section header. CR LF becomes two blanks.
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

// Pairs with TSetReader::Bool, which takes a leading "1" as yes.
std::string Bool(bool value) { return value ? "1" : "0"; }

// The folder that stored paths are relative to, with a trailing slash: "/data/sets/a.ronchiset"
// gives "/data/sets/". StoredSetPath compares by prefix and relies on the slash; without it
// "/data/sets2/x.png" would count as lying inside "/data/sets".
std::string AbsoluteFolder(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  // When the current folder cannot be determined the path is used as given, so the function does
  // not throw for that reason.
  if (ec) absolute = fs::path(path);
  std::string folder = absolute.lexically_normal().parent_path().generic_string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Absolute and normalised form of a file name; an empty name means "no file" and stays empty.
// Normalising takes out "." and ".." so that prefix comparison in StoredSetPath works.
std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  return absolute.lexically_normal().generic_string();
}

// The file's bytes, or nothing when it is missing, not a regular file,
// larger than the limit or unreadable.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // The size is tested before anything is read, so an oversized file costs no memory. The
  // error_code overloads turn a file that vanishes in between into "nothing" instead of an
  // exception.
  const auto size = fs::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(kMaxSetFileBytes)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Multi-key off makes the last of several equal keys win, and multi-line off keeps a value on one
// line. TLineIndex counts lines and picks the last occurrence on these two assumptions, so change
// the options and the index together. SimpleIni reports failures as negative codes.
bool ParseIni(const std::string& data, CSimpleIniA& ini) {
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  ini.SetMultiLine(false);
  return ini.LoadData(data.data(), data.size()) >= 0;
}

// Sections and keys in file order.
TContent ContentOf(const CSimpleIniA& ini) {
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  // SimpleIni does not hand out names in file order; sorting by load order restores it, so foreign
  // sections keep their sequence when saved.
  sections.sort(CSimpleIniA::Entry::LoadOrder());
  TContent content;
  for (const auto& section : sections) {
    // The names belong to the ini object; copying them into strings lets the content outlive it.
    // Keys above the first header arrive in a section with an empty name.
    TSection s{section.pItem, {}};
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& key : keys) {
      const char* value = ini.GetValue(section.pItem, key.pItem, "");
      s.Keys.emplace_back(key.pItem, value != nullptr ? value : "");
    }
    content.push_back(std::move(s));
  }
  return content;
}

// The pointer leads into the section's own vector and is invalid once a key is appended to it, so
// use or copy the value before adding keys.
const std::string* FindKey(const TSection& section, const std::string& key) {
  for (const auto& [k, v] : section.Keys)
    if (SameName(k, key)) return &v;
  return nullptr;
}

// Key of an image file for matching old and new image sections.
std::string MatchKey(const std::string& stored, const std::string& folder) {
  const std::string trimmed = Trim(stored);
  if (trimmed.empty()) return {};
  // Resolving first makes different spellings equal: with the folder "/data/", both "img\A.png"
  // and "/data/img/a.png" give "/data/img/a.png". Letter case is dropped, so names differing only
  // in case count as one file. An empty result means no match is possible.
  return Lower(ResolveSetPath(trimmed, folder));
}

// Puts a blank line between sections but none before the first, and ends each key with a line
// feed. Values go through OneLine here, so callers may hold raw text.
std::string Serialise(const TContent& content) {
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) text += '\n';
    text += '[' + content[i].Name + "]\n";
    for (const auto& [key, value] : content[i].Keys) text += key + '=' + OneLine(value) + '\n';
  }
  return text;
}

// Builds the sections as this program writes them, with file names relative to the folder.
// Optional keys are appended through content.back(), so each such block must directly follow the
// push of the section it extends.
TContent NewContent(const TRonchiImageSet& set, const std::string& folder) {
  const TRonchiSetSettings& s = set.Settings;
  TContent content;
  // The reference is kept from 0 in memory and from 1 in the file: RefIndex 2 is written as 3, and
  // Load subtracts the 1 again.
  content.push_back({"Set",
                     {{"Version", "1"},
                      {"Count", std::to_string(set.Count())},
                      {"Reference", std::to_string(set.RefIndex + 1)}}});
  // The obstruction is a fraction in memory and a percentage in the file: 0.25 is written as 25,
  // and Load divides by 100.
  content.push_back({"Instrument",
                     {{"ApertureMm", FormatShortest(s.ApertureMm)},
                      {"FocalLengthMm", FormatShortest(s.FocalLengthMm)},
                      {"ObstructionPct", FormatShortest(100 * s.Obstruction)},
                      {"WavelengthNm", FormatShortest(s.WavelengthNm)},
                      {"DoublePass", Bool(s.DoublePass == 1)},
                      {"LinesPerMm", FormatShortest(s.LinesPerMm)}}});
  if (s.TestGeometry == kTestAtCentre) {  // written only for a centre test, so that focus sets stay as they were
    content.back().Keys.push_back({"TestGeometry", "centre"});
    content.back().Keys.push_back({"RocMm", FormatShortest(s.RocMm)});
    content.back().Keys.push_back({"ConicConstant", FormatShortest(s.ConicConstant)});
    content.back().Keys.push_back({"SourceMoves", Bool(s.SourceMoves)});
  }
  if (s.Lens) content.back().Keys.push_back({"Optic", "lens"});  // a mirror, the usual optic, is not written
  if (s.SpiderVanes > 0) {  // written only for a spider, so that older files stay as they were
    content.back().Keys.push_back({"SpiderVanes", std::to_string(s.SpiderVanes)});
    content.back().Keys.push_back({"SpiderWidthMm", FormatShortest(s.SpiderWidthMm)});
    content.back().Keys.push_back({"SpiderAngleDeg", FormatShortest(s.SpiderAngleDeg)});
  }
  content.push_back({"Analysis",
                     {{"PositionTolMm", FormatShortest(s.PositionTolMm)},
                      {"SamePositionTolMm", FormatShortest(s.SamePositionTolMm)},
                      {"AngleTolDeg", FormatShortest(s.AngleTolDeg)},
                      {"Trefoil", Bool(s.Trefoil)},
                      {"Validate", Bool(s.Validate)},
                      {"ExcludeComa", Bool(s.ExcludeComa)},
                      {"ExcludeAstigmatism", Bool(s.ExcludeAstigmatism)},
                      {"ExcludeSpherical", Bool(s.ExcludeSpherical)}}});
  if (!s.ZoneEdgesMm.empty()) content.back().Keys.push_back({"ZoneEdgesMm", ZoneEdgesText(s.ZoneEdgesMm)});
  // The file is made absolute first because StoredSetPath compares it with an absolute folder; a
  // relative name would not match the prefix. No file gives an empty value.
  const auto stored = [&](const std::string& file) {
    return file.empty() ? std::string() : StoredSetPath(AbsolutePath(file), folder);
  };
  // Disabled calibration still gets its section when any file is named, so switching it off does
  // not lose the lists.
  if (s.DarkEnabled || !s.DarkFile.empty() || !CalibListsEmpty(s.CalibFiles)) {
    TSection dark{"Dark", {{"Enabled", Bool(s.DarkEnabled)}, {"File", stored(s.DarkFile)}}};
    for (int kind = 0; kind < kCalibKindCount; ++kind) {
      const auto k = TVexoCalibKind(kind);
      const auto& list = CalibList(s.CalibFiles, k);
      // The first dark file has the key File, so the numbered darks begin at 2 while the other
      // kinds begin at 1. ReadCalibList uses the same start and the same upper limit; both places
      // must change together.
      const int first = k == vckDark ? 2 : 1;
      for (size_t i = 0; i < list.size() && first + int(i) <= kMaxCalibListEntries; ++i)
        dark.Keys.emplace_back(CalibKeyPrefix(k) + std::to_string(first + int(i)), stored(list[i]));
    }
    content.push_back(std::move(dark));
  }
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    const bool sideKnown = e.Side != kSideUnknown;
    TSection image{"Image" + std::to_string(i + 1), {}};
    image.Keys.emplace_back("File", stored(e.File));
    image.Keys.emplace_back("Enabled", Bool(e.Enabled));
    image.Keys.emplace_back("Channel", ChannelWord(e.Channel));
    // A side found by the fit is written as "auto" instead of its value, so a fitted result is not
    // stored as if the user had given it.
    image.Keys.emplace_back("Side", e.SideByFit && !e.SideEntered ? std::string("auto") : SideWord(e.Side));
    // Covers a known side that was neither entered nor fitted; the 0 makes Load keep SideEntered
    // false although the side itself is known.
    if (sideKnown && !e.SideEntered && !e.SideByFit) image.Keys.emplace_back("SideEntered", "0");
    image.Keys.emplace_back("DistanceMm", FormatShortest(e.DistanceMm));
    image.Keys.emplace_back("GratingTurnDeg", FormatShortest(e.GratingTurnDeg));
    image.Keys.emplace_back("Orientation", OrientationWord(e.Orientation));
    image.Keys.emplace_back("CameraTurnDeg", FormatShortest(e.CameraTurnDeg));
    image.Keys.emplace_back("ManualPupil", Bool(e.ManualPupil));
    // The circle is written for a manual pupil alone. KeepForeign leaves these three keys out as
    // well, so going back to automatic detection removes them from the file.
    if (e.ManualPupil) {
      image.Keys.emplace_back("PupilX", FormatShortest(e.PupilX));
      image.Keys.emplace_back("PupilY", FormatShortest(e.PupilY));
      image.Keys.emplace_back("PupilR", FormatShortest(e.PupilR));
    }
    content.push_back(std::move(image));
  }
  return content;
}

// Adds to New what the old content holds and this program does not write.
void KeepForeign(const TContent& old, TContent& content, const std::string& folder) {
  // Fixed before foreign sections are appended, so the matching loop visits just the sections made
  // from the set. That loop adds keys, not sections, which keeps its reference to content[i]
  // valid.
  const size_t ownCount = content.size();
  // Image sections matched by the file they name; the first old one per file counts.
  std::vector<std::pair<std::string, const TSection*>> oldImages;
  for (const TSection& section : old) {
    if (!IsImageSectionName(section.Name)) continue;
    const std::string* file = FindKey(section, "File");
    const std::string key = file != nullptr ? MatchKey(*file, folder) : std::string();
    // An old section without a file has nothing to be recognised by, so its extra keys are not
    // carried over.
    if (key.empty()) continue;
    const bool seen = std::any_of(oldImages.begin(), oldImages.end(), [&](const auto& p) { return p.first == key; });
    if (!seen) oldImages.emplace_back(key, &section);
  }
  for (size_t i = 0; i < ownCount; ++i) {
    TSection& section = content[i];
    if (!IsImageSectionName(section.Name)) continue;
    const std::string* file = FindKey(section, "File");
    const std::string key = file != nullptr ? MatchKey(*file, folder) : std::string();
    if (key.empty()) continue;
    // Matching by file instead of by number lets extra keys follow their image: if b.png was
    // [Image2] with a foreign key and is now first in the set, the key moves to [Image1].
    const auto match =
        std::find_if(oldImages.begin(), oldImages.end(), [&](const auto& p) { return p.first == key; });
    if (match == oldImages.end()) continue;
    for (const auto& [k, v] : match->second->Keys) {
      // NewContent leaves these keys out on purpose when they do not apply. Copying them from the
      // old file would bring back values the set no longer has.
      if (SameName(k, "SideEntered") || SameName(k, "PupilX") || SameName(k, "PupilY") || SameName(k, "PupilR"))
        continue;
      // A key already in the new section wins, so the old file can add keys but cannot overwrite a
      // current value.
      if (FindKey(section, k) == nullptr) section.Keys.emplace_back(k, v);
    }
  }
  for (const TSection& section : old) {
    // Keys above the first header come with an empty section name and are not copied, since they
    // would otherwise be written under "[]".
    if (section.Name.empty() || IsOwnSectionName(section.Name)) continue;
    const bool present = std::any_of(content.begin(), content.end(),
                                     [&](const TSection& s) { return SameName(s.Name, section.Name); });
    if (!present) content.push_back(section);
  }
}

// Line numbers of the sections and keys as they stand in the file, for the
// notes; the last line of a key that is given twice (the value INI reading keeps).
class TLineIndex {
 public:
  explicit TLineIndex(const std::string& data) {
    const std::string_view text(data);
    std::string section, lowerSection;
    int number = 0;
    // Lines end as the INI reader ends them: at LF, CR LF, or a CR alone.
    for (size_t begin = 0; begin < text.size();) {
      // Splits into views without copying; the text behind them must stay alive during the
      // constructor. What is kept goes into the maps and the repeat list as strings.
      size_t end = text.find_first_of("\r\n", begin);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = TrimView(text.substr(begin, end - begin));
      // CR LF counts as one line end, so "a\r\nb" continues at index 3. On a last line without a
      // line end, end equals the size; compare accepts that position, and begin then passes the
      // size and stops the loop.
      begin = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
      // Counted before blank and comment lines are skipped, so the numbers agree with those of a
      // text editor.
      ++number;
      // A UTF-8 byte order mark in front of the first line would hide its "[" or become part of a
      // key name, so it is cut off before the line is classified.
      if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line = TrimView(line.substr(3));
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        const size_t close = line.find(']');
        section = std::string(TrimView(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
        lowerSection = Lower(section);
        // The first header of a section given twice is kept, whereas for keys the last line
        // counts. Keys under either header share one section name.
        sections_.try_emplace(lowerSection, number);
        continue;
      }
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = TrimView(line.substr(0, equals));
      const std::string_view value = TrimView(line.substr(equals + 1));
      const auto [entry, added] = keys_.try_emplace(Id(lowerSection, key));
      if (!added)
        repeated_.push_back({section, std::string(key), number, entry->second.Line, entry->second.Value != value,
                             entry->second.Value, std::string(value)});
      entry->second.Line = number;
      entry->second.Value = value;
    }
  }
  // Gives 0 for a key that is not in the file; Note then names the file without a line.
  int Key(const std::string& section, const std::string& key) const {
    const auto found = keys_.find(Id(Lower(section), key));
    return found != keys_.end() ? found->second.Line : 0;
  }
  int Section(const std::string& section) const {
    const auto found = sections_.find(Lower(section));
    return found != sections_.end() ? found->second : 0;
  }
  // One later occurrence of a key, with both values for the message. Section and Key keep the
  // letter case of the file, unlike the lookup maps.
  struct TRepeat {
    std::string Section, Key;
    int Line = 0;          // of this occurrence
    int EarlierLine = 0;   // of the one before
    bool Differs = false;  // the two values differ (trimmed)
    std::string EarlierValue, Value;
  };
  const std::vector<TRepeat>& Repeated() const { return repeated_; }

 private:
  // Blanks as Trim takes them off.
  static std::string_view TrimView(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
  }
  // Joins section and key with a line feed, which neither can contain because the text is split
  // there; "ab" with "c" and "a" with "bc" therefore stay different. The section must already be
  // in lower case; the key is lowered here.
  static std::string Id(const std::string& lowerSection, std::string_view key) {
    std::string id = lowerSection;
    id += '\n';
    for (const char c : key) id += LowerAscii(c);
    return id;
  }
  struct TKeyLine {
    int Line = 0;       // the last line that gives the key
    std::string Value;  // its value, trimmed
  };
  // Keyed by Id, so lookups ignore letter case.
  std::map<std::string, TKeyLine> keys_;
  std::map<std::string, int> sections_;
  std::vector<TRepeat> repeated_;
};

// Reads the values of a set file with the defaults and ranges of the key
// table, and notes every value it did not take as written.
class TSetReader {
 public:
  // Keeps references to the ini object and the line index, which must outlive the reader. Notes
  // may be null: the values are then read the same way and nothing is reported.
  TSetReader(const CSimpleIniA& ini, const TLineIndex& lines, const std::string& path,
             std::vector<TRonchiSetFileNote>* notes)
      : ini_(ini), lines_(lines), fileName_(fs::path(path).filename().string()), notes_(notes) {}

  // An error marks a value that was refused or a likely mistake; a warning marks one taken with a
  // reservation. LoadFromFile without notes refuses a file for errors but not for warnings. A line
  // of 0 leaves the number out of the place, as in "a.ronchiset" instead of "a.ronchiset:12".
  void Note(bool error, int line, std::string message) {
    if (notes_ == nullptr) return;
    TRonchiSetFileNote note;
    note.Error = error;
    note.Line = line;
    note.Place = line > 0 ? fileName_ + ":" + std::to_string(line) : fileName_;
    note.Message = std::move(message);
    notes_->push_back(std::move(note));
  }
  int Line(const std::string& section, const std::string& key) const { return lines_.Key(section, key); }
  int SectionLine(const std::string& section) const { return lines_.Section(section); }
  const TLineIndex& Lines() const { return lines_; }

  // The raw value, or nullptr when the key is missing.
  const char* Raw(const std::string& section, const char* key) const {
    return ini_.GetValue(section.c_str(), key, nullptr);
  }

  // Returns the value or the table's default. A missing key takes the default silently, an empty
  // one with a warning, and an unreadable or out-of-range one with an error. The limits themselves
  // are allowed.
  double Number(const std::string& section, const char* name) {
    const TRonchiSetKey& key = SetFileKey(SetKeySectionOf(section).c_str(), name);
    const char* raw = Raw(section, name);
    if (raw == nullptr) return key.Default;
    const std::string text = Trim(raw);
    if (text.empty()) {
      Empty(section, key, FormatShortest(key.Default));
      return key.Default;
    }
    const std::optional<double> value = ParseNumberText(text);
    if (!value) {
      const std::string lower = Lower(text);
      // "nan" and "inf" look like numbers to many programs, so the message says "finite number"
      // for them.
      const bool infinite = lower.find("nan") != std::string::npos || lower.find("inf") != std::string::npos;
      Note(true, Line(section, name),
           StrFormat("%s = \"%s\" is not a %snumber (%s)", name, text.c_str(), infinite ? "finite " : "",
                     SetKeyRangeText(key).c_str()));
      return key.Default;
    }
    if (*value < key.Low || *value > key.High) {
      std::string message = StrFormat("%s = \"%s\" is outside %s", name, text.c_str(), SetKeyRangeText(key).c_str());
      // The hint from the table is added to the range message alone, where a wrong unit or scale
      // is a likely cause.
      if (*key.Hint != '\0') message += std::string(" (") + key.Hint + ")";
      Note(true, Line(section, name), message);
      return key.Default;
    }
    return *value;
  }

  // An integer key; Present tells whether the key was there and readable.
  long long Integer(const std::string& section, const char* name, bool* present = nullptr) {
    const TRonchiSetKey& key = SetFileKey(SetKeySectionOf(section).c_str(), name);
    // Stays false for an unreadable value too, so Load does not report a bad Reference a second
    // time as out of range.
    if (present != nullptr) *present = false;
    const char* raw = Raw(section, name);
    if (raw == nullptr) return (long long)key.Default;
    const std::string text = Trim(raw);
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (first != last && *first == '+') ++first;
    long long result = 0;
    const auto [end, ec] = std::from_chars(first, last, result);
    // The whole text must be used up: "3.5" stops after the 3 and is refused. An integer that does
    // not fit is refused here as well. The result is not compared with the key's range; Load tests
    // Reference against the count itself.
    if (first == last || ec != std::errc() || end != last) {
      if (text.empty())
        Empty(section, key, FormatShortest(key.Default));
      else
        Note(true, Line(section, name),
             StrFormat("%s = \"%s\" is not a whole number (%s)", name, text.c_str(), SetKeyRangeText(key).c_str()));
      return (long long)key.Default;
    }
    if (present != nullptr) *present = true;
    return result;
  }

  bool Bool(const std::string& section, const char* name) {
    const TRonchiSetKey& key = SetFileKey(SetKeySectionOf(section).c_str(), name);
    const bool fallback = key.Default != 0;
    const char* raw = Raw(section, name);
    // An empty value takes the default without a note, unlike numbers and words.
    if (raw == nullptr || *raw == '\0') return fallback;
    // The first character decides, so "10" is yes and "yes" is no; anything but a plain 0 or 1 is
    // reported as a warning, since a value has still been obtained.
    const bool value = raw[0] == '1';
    const std::string text = Trim(raw);
    if (text != "0" && text != "1")
      Note(false, Line(section, name),
           StrFormat("%s = \"%s\" is read as %d (only a leading \"1\" means yes; write 1 or 0)", name, text.c_str(),
                     value ? 1 : 0));
    return value;
  }

  // A word key: the index of the word among the key's words (aliases mapped
  // by FromWord); an unknown word is an error and gives the first word.
  int Word(const std::string& section, const char* name, int (*fromWord)(const std::string&)) {
    const TRonchiSetKey& key = SetFileKey(SetKeySectionOf(section).c_str(), name);
    const char* raw = Raw(section, name);
    if (raw == nullptr) return 0;
    const std::string text = Trim(raw);
    if (text.empty()) {
      Empty(section, key, FirstWord(key));
      return 0;
    }
    // The table is checked before fromWord is called, because a converter such as OpticFromWord
    // turns an unknown word into 0 without saying so. The table comparison uses lower case, but
    // fromWord gets the text as written and has to handle letter case itself.
    if (!IsWordOf(Lower(text), key.Words) && !IsWordOf(Lower(text), key.Aliases)) {
      Note(true, Line(section, name),
           StrFormat("%s = \"%s\" is not one of %s", name, text.c_str(), SetKeyRangeText(key).c_str()));
      return 0;
    }
    return fromWord(text);
  }

  // The zone edges, mm (ParseZoneEdges against the aperture); an empty
  // or missing key gives none, a list not usable is an error and gives none.
  std::vector<double> ZoneEdges(const std::string& section, const char* name, double apertureMm) {
    const std::string text = Text(section, name);
    std::vector<double> edges;
    std::string problem;
    // Edges are returned here for a usable list; the failure path below returns an empty list, so
    // edges already collected from a bad text do not get through.
    if (text.empty() || ParseZoneEdges(text, apertureMm, edges, problem)) return edges;
    // The problem text is shaped to follow "name = value:" in the middle of a sentence, hence the
    // small first letter and the dropped full stop.
    if (!problem.empty()) problem[0] = char(std::tolower(static_cast<unsigned char>(problem[0])));
    if (!problem.empty() && problem.back() == '.') problem.pop_back();
    Note(true, Line(section, name), StrFormat("%s = \"%s\": %s", name, text.c_str(), problem.c_str()));
    return {};
  }

  std::string Text(const std::string& section, const char* key) const {
    const char* value = Raw(section, key);
    return value != nullptr ? Trim(value) : std::string();
  }

  std::string Path(const std::string& section, const char* key, const std::string& folder) const {
    const std::string stored = Text(section, key);
    return stored.empty() ? std::string() : ResolveSetPath(stored, folder);
  }

 private:
  // A key present without a value is a warning that tells which default took its place, with the
  // unit where the table has one.
  void Empty(const std::string& section, const TRonchiSetKey& key, const std::string& used) {
    std::string unit = *key.Unit != '\0' ? std::string(" ") + key.Unit : std::string();
    Note(false, Line(section, key.Name), StrFormat("%s is empty: %s%s used", key.Name, used.c_str(), unit.c_str()));
  }
  static std::string FirstWord(const TRonchiSetKey& key) {
    const std::string words = key.Words;
    // Cuts at the first blank, so a list of several words needs a blank before its first bar: "a |
    // b" gives "a". A single word is returned whole.
    return words.substr(0, words.find(' '));
  }
  // Looks for a word in a list separated by bars, blanks around the words ignored. The comparison
  // is exact in letter case, so the caller passes lower case. An empty list matches nothing.
  static bool IsWordOf(const std::string& word, const std::string& words) {
    for (size_t begin = 0; begin < words.size();) {
      size_t end = words.find('|', begin);
      if (end == std::string::npos) end = words.size();
      if (Trim(words.substr(begin, end - begin)) == word) return true;
      begin = end + 1;
    }
    return false;
  }

  const CSimpleIniA& ini_;
  const TLineIndex& lines_;
  std::string fileName_;
  std::vector<TRonchiSetFileNote>* notes_;
};

// The concrete names of the table (numbered keys with their first number),
// for the nearest-name proposal.
std::vector<std::string> KnownNames(const std::string& section) {
  std::vector<std::string> names;
  for (const TRonchiSetKey& key : SetFileKeys()) {
    if (!SameName(key.Section, section)) continue;
    std::string name = key.Name;
    // A trailing "#" in the table stands for a number. It is replaced by the lowest one allowed,
    // so a key with Low 2 is proposed with a 2 at its end.
    if (name.back() == '#') name = name.substr(0, name.size() - 1) + std::to_string(int(key.Low));
    names.push_back(name);
  }
  return names;
}

// The nearest known name when it is close enough to be a typing mistake, else "".
// Two names differ in at least as many edits as in length: a candidate that
// cannot come nearer than the best so far is not measured, and when no
// candidate can be close enough none is.
std::string NearestName(const std::string& name, const std::vector<std::string>& known) {
  const auto lengthGap = [&](const std::string& candidate) {
    // The smaller length is taken from the larger because the sizes are unsigned and a plain
    // difference could wrap around.
    return int(std::max(name.size(), candidate.size()) - std::min(name.size(), candidate.size()));
  };
  const auto allowedFor = [&](const std::string& candidate) {
    // Allows a third of the longer name's length, but at least 2 edits. "AperturMm" against
    // "ApertureMm" is 1 edit with 10 / 3 = 3 allowed, so it is proposed.
    return std::max(2, int(std::max(name.size(), candidate.size())) / 3);
  };
  if (std::none_of(known.begin(), known.end(),
                   [&](const std::string& candidate) { return lengthGap(candidate) <= allowedFor(candidate); }))
    return {};
  std::string best;
  int bestDistance = 1 << 30;
  for (const std::string& candidate : known) {
    // The length gap is a lower bound of the distance, so this candidate could at best tie. Ties
    // keep the earlier name, which makes the order of the known names count.
    if (lengthGap(candidate) >= bestDistance) continue;
    const int d = NameDistance(name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return bestDistance <= allowedFor(best) ? best : std::string();
}

// Unknown keys in the sections this program reads, misspelt section names,
// keys given twice.
void NoteUnknownNames(const TContent& content, TSetReader& reader) {
  static const char* const kOwnSections[] = {"Set", "Instrument", "Analysis", "Dark"};
  for (const TSection& section : content) {
    const std::string generic = SetKeySectionOf(section.Name);
    if (!IsOwnSectionName(section.Name)) {
      std::vector<std::string> own(std::begin(kOwnSections), std::end(kOwnSections));
      // An image section with the number the mistyped name carries.
      const size_t digits = section.Name.find_last_not_of("0123456789") + 1;
      own.push_back("Image" + (digits < section.Name.size() ? section.Name.substr(digits) : std::string("1")));
      const std::string near = NearestName(section.Name, own);
      // A section that resembles none of this program's is taken to belong to someone else and
      // passes without a note.
      if (near.empty()) continue;
      // A near name that holds keys of the section it resembles is that
      // section mistyped: its values would all silently take their defaults.
      const std::string nearGeneric = SetKeySectionOf(near);
      // One key known to the resembled section is enough to raise the note from a warning to an
      // error.
      const bool itsKeys = std::any_of(section.Keys.begin(), section.Keys.end(), [&](const auto& kv) {
        return FindSetFileKey(nearGeneric, kv.first) != nullptr;
      });
      if (itsKeys)
        reader.Note(true, reader.SectionLine(section.Name),
                    StrFormat("[%s]: unknown section, its keys are not read - did you mean [%s]?",
                              section.Name.c_str(), near.c_str()));
      else
        reader.Note(false, reader.SectionLine(section.Name),
                    StrFormat("[%s]: unknown section, not read - did you mean [%s]?", section.Name.c_str(),
                              near.c_str()));
      continue;
    }
    std::optional<std::vector<std::string>> known;  // made for the first unknown key
    for (const auto& [key, value] : section.Keys) {
      if (FindSetFileKey(generic, key) != nullptr) continue;
      // A key of another of this program's sections: written in the wrong place.
      std::string homes;
      for (const char* home : {"Set", "Instrument", "Analysis", "Dark", "Image"})
        if (!SameName(home, generic) && FindSetFileKey(home, key) != nullptr)
          homes += std::string(homes.empty() ? "" : " or ") + "[" + (SameName(home, "Image") ? "ImageN" : home) + "]";
      if (!homes.empty()) {
        reader.Note(true, reader.Line(section.Name, key),
                    StrFormat("%s belongs in %s, not in [%s]: not read here", key.c_str(), homes.c_str(),
                              section.Name.c_str()));
        continue;
      }
      if (!known) known = KnownNames(generic);
      const std::string near = NearestName(key, *known);
      std::string message =
          StrFormat("%s: unknown key in [%s], not read (kept when the set is saved)", key.c_str(), section.Name.c_str());
      if (!near.empty()) message += " - did you mean " + near + "?";
      reader.Note(false, reader.Line(section.Name, key), message);
    }
  }
  for (const TLineIndex::TRepeat& r : reader.Lines().Repeated()) {
    // Repeats in foreign sections are left alone. In this program's own sections differing values
    // are an error, as one of them is silently lost; equal values are just a warning.
    if (!IsOwnSectionName(r.Section)) continue;
    if (r.Differs)
      reader.Note(true, r.Line,
                  StrFormat("%s is given twice in [%s] with different values (\"%s\" on line %d, \"%s\" here): keep "
                            "the one you mean",
                            r.Key.c_str(), r.Section.c_str(), r.EarlierValue.c_str(), r.EarlierLine, r.Value.c_str()));
    else
      reader.Note(false, r.Line,
                  StrFormat("%s is given twice in [%s]: this later value is used", r.Key.c_str(), r.Section.c_str()));
  }
}

// Count must name exactly the image sections [Image1] .. [ImageCount]; a
// section such as [Image01] or [Image9] is not read.
void NoteCountMismatch(const TContent& content, long long count, TSetReader& reader) {
  std::vector<std::string> missing, extra;
  // Indexed by image number, with element 0 unused. The count has to be checked before this call:
  // ReadCount limits it to 1 .. kMaxSetImages, which keeps the allocation small and the size
  // positive.
  std::vector<bool> present(size_t(count) + 1, false);
  for (const TSection& section : content) {
    if (!IsImageSectionName(section.Name)) continue;
    long long n = 0;
    const std::string digits = section.Name.substr(5);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Comparing the digits with the number written back rejects leading zeros. With Count = 3 and
    // the sections Image1, Image2, Image01 and Image5, the last two are extra and [Image3] is
    // missing.
    const bool read = ec == std::errc() && n >= 1 && n <= count && digits == std::to_string(n);
    if (read)
      present[size_t(n)] = true;
    else
      extra.push_back("[" + section.Name + "]");
  }
  for (long long k = 1; k <= count; ++k)
    if (!present[size_t(k)]) missing.push_back("[Image" + std::to_string(k) + "]");
  const auto join = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  const int line = reader.Line("Set", "Count");
  if (!extra.empty())
    reader.Note(true, line,
                StrFormat("Count = %lld, but the file also has %s: %s not read (correct Count or remove the sections)",
                          count, join(extra).c_str(), extra.size() == 1 ? "this image is" : "these images are"));
  if (!missing.empty())
    reader.Note(true, line,
                StrFormat("Count = %lld, but the file has no %s (%s without a file)", count, join(missing).c_str(),
                          missing.size() == 1 ? "an image" : "images"));
}

bool NoteLess(const TRonchiSetFileNote& a, const TRonchiSetFileNote& b) {
  // Notes without a line (about the whole file) come first.
  return a.Line < b.Line;
}

}  // namespace

namespace {

// A drive path of another system: a letter, ":" and a separator ("C:\\data",
// "C:/data"). "C:a.png" is a file name here (":" is allowed in names).
bool HasDrive(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

// A stored relative name that a reader could take for a drive ("C:a.png")
// goes with "./" in front.
std::string Unambiguous(const std::string& stored) {
  // Wider than HasDrive: a letter and a colon are enough. The "./" does no harm on reading, as
  // ResolveSetPath normalises "/data/./C:a.png" to "/data/C:a.png".
  const bool driveLike = stored.size() >= 2 && std::isalpha(static_cast<unsigned char>(stored[0])) && stored[1] == ':';
  return driveLike ? "./" + stored : stored;
}

}  // namespace

// Backslashes count as separators, so files written with them can be read: "img\a.png" in "/data/"
// gives "/data/img/a.png". Paths starting with a slash or a drive are not joined to the folder. An
// empty value stays empty instead of turning into the folder.
std::string ResolveSetPath(const std::string& stored, const std::string& folder) {
  std::string s = Trim(stored);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty()) return {};
  fs::path path = HasDrive(s) || s[0] == '/' ? fs::path(s) : fs::path(folder) / s;
  return path.lexically_normal().generic_string();
}

// Counterpart of ResolveSetPath. Expects a normalised absolute path and a folder ending in "/", as
// AbsoluteFolder gives it. "/data/sets/img/a.png" in "/data/sets/" is stored as "img/a.png".
std::string StoredSetPath(const std::string& path, const std::string& folder) {
  // A path that is the folder itself is stored as "." so that it is not lost as an empty value.
  if (path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0)
    return path.size() > folder.size() ? Unambiguous(path.substr(folder.size())) : std::string(".");
  // A file outside the folder is stored by way of "..": "/data/img/a.png" seen from "/data/sets/"
  // becomes "../img/a.png". Where no relative path exists, as between different roots, the full
  // path is stored.
  const fs::path relative = fs::path(path).lexically_relative(fs::path(folder));
  return relative.empty() ? path : Unambiguous(relative.generic_string());
}

void SaveToFile(const TRonchiImageSet& set, const std::string& path) {
  const std::string folder = AbsoluteFolder(path);
  TContent content = NewContent(set, folder);
  // The old file must be read before it is replaced, as it is the source of the foreign content.
  // If it is missing, too large or not parsable, the set is written without additions.
  if (const std::optional<std::string> data = ReadSmallFile(path)) {
    CSimpleIniA ini;
    // The parsed content is a temporary that lives until KeepForeign returns; the pointers taken
    // into it there do not outlast the call.
    if (ParseIni(*data, ini)) KeepForeign(ContentOf(ini), content, folder);
  }
  WriteFileReplacing(path, Serialise(content));
}

bool IsSetFileName(const std::string& path) { return Lower(fs::path(path).extension().string()) == ".ronchiset"; }

namespace {

// The calibration list of one kind, up to the first missing number; a
// numbered key after the gap is noted as not read.
std::vector<std::string> ReadCalibList(const CSimpleIniA& ini, TSetReader& reader, TVexoCalibKind kind,
                                       const std::string& folder) {
  std::vector<std::string> list;
  const std::string prefix = CalibKeyPrefix(kind);
  // Must agree with the first number NewContent writes for this kind.
  int n = kind == vckDark ? 2 : 1;
  for (; n <= kMaxCalibListEntries; ++n) {
    const std::string key = prefix + std::to_string(n);
    const std::string file = reader.Path("Dark", key.c_str(), folder);
    // An empty value ends the list like a missing key. The counter then stands at the gap, and the
    // notes below depend on that.
    if (file.empty()) break;
    list.push_back(file);
  }
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys("Dark", keys);
  for (const auto& key : keys) {
    const std::string name = key.pItem;
    if (name.size() <= prefix.size() || !SameName(name.substr(0, prefix.size()), prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    int number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Skips names whose rest is not a pure number, and numbers up to the gap, which were read or
    // are the gap. With 1, 2 and 4 present the counter stops at 3, so just 4 is reported.
    if (ec != std::errc() || end != digits.data() + digits.size() || number <= n) continue;
    reader.Note(false, reader.Line("Dark", name),
                StrFormat("%s is not read: the list stops at the first missing number (%s%d)", name.c_str(),
                          prefix.c_str(), n));
  }
  return list;
}

// Set/Count, which must be a whole number from 1 to 8; otherwise the error
// with the file and line of the key.
bool ReadCount(const CSimpleIniA& ini, const TSetReader& reader, const std::string& path, long long& count,
               std::string& errorText) {
  // The count is parsed here and not by TSetReader::Integer, because a bad count must refuse the
  // file; a default would load the wrong number of images.
  const int line = reader.Line("Set", "Count");
  const std::string place = fs::path(path).filename().string() + (line > 0 ? ":" + std::to_string(line) : "") + ": ";
  const char* raw = ini.GetValue("Set", "Count", nullptr);
  const std::string text = raw != nullptr ? Trim(raw) : std::string();
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  count = 0;
  const auto [end, ec] = std::from_chars(first, last, count);
  // A number too large for long long still consists of digits only, and from_chars reports its end
  // correctly. It is treated as whole and set to the limit matching its sign, so it gets the range
  // message and not "not a whole number".
  const bool whole = first != last && end == last && (ec == std::errc() || ec == std::errc::result_out_of_range);
  if (ec == std::errc::result_out_of_range) count = *first == '-' ? std::numeric_limits<long long>::min()
                                                                  : std::numeric_limits<long long>::max();
  // Tested before the whole-number check, which an empty text would fail too with a less helpful
  // message.
  if (raw == nullptr || text.empty()) {
    errorText = place + StrFormat("Number of images 0 outside 1 .. %d. ([Set] has no Count.)", kMaxSetImages);
    return false;
  }
  if (!whole) {
    errorText = place + StrFormat("Count = \"%s\" is not a whole number of images (1 .. %d).", text.c_str(),
                                  kMaxSetImages);
    return false;
  }
  if (count < 1 || count > kMaxSetImages) {
    // The count is printed as read; one too large for an int reads as its limit.
    const long long shown =
        std::clamp<long long>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    errorText = place + StrFormat("Number of images %d outside 1 .. %d.", int(shown), kMaxSetImages);
    return false;
  }
  return true;
}

// Fills the set and returns true even when the notes contain errors; the callers decide what those
// mean. False is kept for a file that cannot be used at all, with the reason in errorText and the
// set untouched.
bool Load(TRonchiImageSet& set, const std::string& path, std::string& errorText,
          std::vector<TRonchiSetFileNote>* notes) {
  errorText.clear();
  if (notes != nullptr) notes->clear();
  // Asked first because it gives a specific reason; the later checks share one general message.
  if (const std::string problem = RegularFileProblem(path); !problem.empty()) {
    errorText = problem;
    return false;
  }
  const std::optional<std::string> data = ReadSmallFile(path);
  CSimpleIniA ini;
  if (!data || !ParseIni(*data, ini)) {
    errorText = "Not a Ronchi image set file: " + path;
    return false;
  }
  const TLineIndex lines(*data);
  // This reader gets no notes, as problems with Version and Count are reported through errorText.
  // The second reader, made once the file is accepted, collects the notes.
  TSetReader reader(ini, lines, path, nullptr);
  if (reader.Integer("Set", "Version") < 1) {
    errorText = "Not a Ronchi image set file: " + path;
    return false;
  }
  long long count = 0;
  if (!ReadCount(ini, reader, path, count, errorText)) return false;
  const std::string folder = AbsoluteFolder(path);
  TSetReader read(ini, lines, path, notes);
  const TContent content = ContentOf(ini);
  NoteUnknownNames(content, read);
  NoteCountMismatch(content, count, read);

  TRonchiSetSettings s;
  s.ApertureMm = read.Number("Instrument", "ApertureMm");
  s.FocalLengthMm = read.Number("Instrument", "FocalLengthMm");
  const double obstructionPct = read.Number("Instrument", "ObstructionPct");
  // Catches a fraction written where a percentage is meant. The value is still taken as written:
  // 0.25 gives an obstruction of 0.0025, and the note suggests 25.
  if (obstructionPct > 0 && obstructionPct < 1)
    read.Note(false, read.Line("Instrument", "ObstructionPct"),
              StrFormat("ObstructionPct = %g is %g %% of the aperture - for a fraction of %g write %g",
                        obstructionPct, obstructionPct, obstructionPct, 100 * obstructionPct));
  s.Obstruction = obstructionPct / 100;
  s.WavelengthNm = read.Number("Instrument", "WavelengthNm");
  s.DoublePass = read.Bool("Instrument", "DoublePass") ? 1 : 0;
  s.TestGeometry = read.Word("Instrument", "TestGeometry", TestGeometryFromWord);
  s.RocMm = read.Number("Instrument", "RocMm");
  s.ConicConstant = read.Number("Instrument", "ConicConstant");
  s.SourceMoves = read.Bool("Instrument", "SourceMoves");
  s.Lens = read.Word("Instrument", "Optic", OpticFromWord) == 1;
  // The two settings contradict each other. The centre test is kept and the lens dropped, so the
  // set stays consistent even when the caller accepts a file with errors.
  if (s.Lens && s.TestGeometry == kTestAtCentre) {
    read.Note(true, read.Line("Instrument", "Optic"),
              "Optic = lens goes with TestGeometry = focus: a lens is not tested at a centre of curvature");
    s.Lens = false;
  }
  // The focal length of a mirror is half its radius of curvature, so RocMm 2400 gives 1200. This
  // replaces a FocalLengthMm in the file and therefore has to come after both have been read.
  if (s.TestGeometry == kTestAtCentre) s.FocalLengthMm = s.RocMm / 2;
  s.LinesPerMm = read.Number("Instrument", "LinesPerMm");
  s.SpiderVanes = int(read.Integer("Instrument", "SpiderVanes"));
  s.SpiderWidthMm = read.Number("Instrument", "SpiderWidthMm");
  s.SpiderAngleDeg = read.Number("Instrument", "SpiderAngleDeg");
  s.PositionTolMm = read.Number("Analysis", "PositionTolMm");
  s.SamePositionTolMm = read.Number("Analysis", "SamePositionTolMm");
  s.AngleTolDeg = read.Number("Analysis", "AngleTolDeg");
  s.Trefoil = read.Bool("Analysis", "Trefoil");
  s.Validate = read.Bool("Analysis", "Validate");
  s.ExcludeComa = read.Bool("Analysis", "ExcludeComa");
  s.ExcludeAstigmatism = read.Bool("Analysis", "ExcludeAstigmatism");
  s.ExcludeSpherical = read.Bool("Analysis", "ExcludeSpherical");
  // The edges are checked against the aperture, so ApertureMm must be read before this line.
  s.ZoneEdgesMm = read.ZoneEdges("Analysis", "ZoneEdgesMm", s.ApertureMm);
  s.DarkEnabled = read.Bool("Dark", "Enabled");
  s.DarkFile = read.Path("Dark", "File", folder);
  for (int kind = 0; kind < kCalibKindCount; ++kind)
    CalibList(s.CalibFiles, TVexoCalibKind(kind)) = ReadCalibList(ini, read, TVexoCalibKind(kind), folder);

  std::vector<TRonchiImageEntry> items;
  // An entry is added even for a section that is missing, filled with defaults and an empty file
  // name, so that position and image number stay in step.
  for (int k = 1; k <= int(count); ++k) {
    const std::string section = "Image" + std::to_string(k);
    TRonchiImageEntry e;
    e.File = read.Path(section, "File", folder);
    // GetSectionSize is negative for a section that does not exist. That case is already reported
    // by NoteCountMismatch, so just an existing section without a file is noted here.
    if (e.File.empty() && ini.GetSectionSize(section.c_str()) >= 0)
      read.Note(true, read.SectionLine(section), StrFormat("[%s] names no image file (key File)", section.c_str()));
    e.Enabled = read.Bool(section, "Enabled");
    e.Channel = read.Word(section, "Channel", ChannelFromWord);
    const bool sidePresent = read.Raw(section, "Side") != nullptr;
    e.Side = read.Word(section, "Side", SideFromWord);
    // A side counts as entered when the key is there, its word names a side and SideEntered does
    // not say no. The last read is skipped if the first two fail.
    e.SideEntered = sidePresent && e.Side != kSideUnknown && read.Bool(section, "SideEntered");
    e.SideByFit = false;
    e.DistanceMm = read.Number(section, "DistanceMm");
    e.GratingTurnDeg = read.Number(section, "GratingTurnDeg");
    e.Orientation = read.Word(section, "Orientation", OrientationFromWord);
    e.CameraTurnDeg = read.Number(section, "CameraTurnDeg");
    e.ManualPupil = read.Bool(section, "ManualPupil");
    e.PupilX = read.Number(section, "PupilX");
    e.PupilY = read.Number(section, "PupilY");
    e.PupilR = read.Number(section, "PupilR");
    // The flag itself stays set; the note tells the user that it has no effect with such a radius.
    if (e.ManualPupil && !(e.PupilR > 0))
      read.Note(false, read.Line(section, "ManualPupil"),
                "ManualPupil = 1 without a PupilR above 0: the pupil is detected automatically");
    items.push_back(std::move(e));
  }
  bool referencePresent = false;
  const long long reference = read.Integer("Set", "Reference", &referencePresent);
  if (referencePresent && (reference < 1 || reference > count))
    read.Note(false, read.Line("Set", "Reference"),
              StrFormat("Reference = %lld is outside 1 .. %lld: image %lld is the reference", reference, count,
                        reference < 1 ? 1 : count));

  // Nothing from here on refuses the file, so the old contents can go. The images are placed
  // before SetReference is called, since the reference points at one of them.
  set.Clear();
  set.Settings = std::move(s);
  set.ResetCalibration();
  set.Items = std::move(items);
  // The clamp comes before the cast because a reference may be any long long; it keeps both the
  // conversion to int and the subtraction of 1 within range.
  set.SetReference(int(std::clamp<long long>(reference, -1000000, 1000000)) - 1);
  // A stable sort keeps notes of the same line in the order they were made.
  if (notes != nullptr) std::stable_sort(notes->begin(), notes->end(), NoteLess);
  return true;
}

}  // namespace

bool LoadFromFile(TRonchiImageSet& set, const std::string& path, std::string& errorText) {
  // Without the notes, the errors among them refuse the file: a value not
  // understood would otherwise be replaced by its default without a word.
  std::vector<TRonchiSetFileNote> notes;
  // Load fills its set even when values were refused, so it works on a separate one here; the
  // caller's set is replaced after the notes have been checked.
  TRonchiImageSet read;
  if (!Load(read, path, errorText, &notes)) return false;
  if (const std::string errors = SetFileErrorsText(notes); !errors.empty()) {
    errorText = errors;
    return false;
  }
  set = std::move(read);
  return true;
}

// Joins the first three errors and counts the rest: five errors end in "(and 2 more error(s))".
// Warnings are left out. LoadFromFile takes an empty result as "no errors".
std::string SetFileErrorsText(std::span<const TRonchiSetFileNote> notes) {
  std::string text;
  int errors = 0;
  for (const TRonchiSetFileNote& note : notes) {
    if (!note.Error) continue;
    if (++errors <= 3) text += (text.empty() ? "" : "; ") + note.Text();
  }
  if (errors > 3) text += StrFormat(" (and %d more error(s))", errors - 3);
  return text;
}

// True here means the file was readable, not that its values were accepted. The caller has to look
// at the notes, for example with HasSetFileErrors, before relying on the set.
bool LoadFromFile(TRonchiImageSet& set, const std::string& path, std::string& errorText,
                  std::vector<TRonchiSetFileNote>& notes) {
  return Load(set, path, errorText, &notes);
}

bool HasSetFileErrors(std::span<const TRonchiSetFileNote> notes) {
  return std::any_of(notes.begin(), notes.end(), [](const TRonchiSetFileNote& n) { return n.Error; });
}

// Gives the text of the set with comment lines added. The path serves to make file names relative;
// the file there is not read, so foreign content does not appear, unlike in SaveToFile.
std::string SetFileText(const TRonchiImageSet& set, const std::string& path,
                        const std::vector<TRonchiSetComment>& comments) {
  const TContent content = NewContent(set, AbsoluteFolder(path));
  std::string text;
  const auto commentsOf = [&](const std::string& section) {
    std::string lines;
    // Section names are compared exactly, letter case included, and several comments for one
    // section are joined in order. OneLine keeps a line break in a comment from producing a line
    // without ";" that would be read as a key.
    for (const TRonchiSetComment& c : comments)
      if (c.Section == section)
        for (const std::string& line : c.Lines) lines += (line.empty() ? ";" : "; " + OneLine(line)) + '\n';
    return lines;
  };
  text += commentsOf("");
  for (size_t i = 0; i < content.size(); ++i) {
    // Sets comments for the head of the file apart from those of the first section; without such
    // comments the text starts directly with the first section.
    if (i > 0 || !text.empty()) text += '\n';
    text += commentsOf(content[i].Name);
    text += '[' + content[i].Name + "]\n";
    for (const auto& [key, value] : content[i].Keys) text += key + '=' + OneLine(value) + '\n';
  }
  return text;
}
