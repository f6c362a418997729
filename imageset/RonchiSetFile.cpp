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
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/RonchiText.h"
#include "imageset/RonchiSettings.h"

namespace fs = std::filesystem;

namespace {

TRenameFunction gRename = nullptr;

// Highest number of one calibration list.
constexpr int kMaxCalibListEntries = 9999;

using TKeyValues = std::vector<std::pair<std::string, std::string>>;
struct TSection {
  std::string Name;
  TKeyValues Keys;
};
using TContent = std::vector<TSection>;

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// "Image" followed by one or more digits, any letter case.
bool IsImageSectionName(const std::string& name) {
  if (name.size() < 6 || !SameName(name.substr(0, 5), "image")) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsOwnSectionName(const std::string& name) {
  return SameName(name, "Set") || SameName(name, "Instrument") || SameName(name, "Analysis") ||
         SameName(name, "Dark") || IsImageSectionName(name);
}

// A value must stay on its line: line breaks become blanks.
std::string OneLine(std::string value) {
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

std::string Bool(bool value) { return value ? "1" : "0"; }

std::string AbsoluteFolder(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  std::string folder = absolute.lexically_normal().parent_path().generic_string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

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
  const auto size = fs::file_size(path, ec);
  if (ec || size > static_cast<std::uintmax_t>(kMaxSetFileBytes)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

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
  sections.sort(CSimpleIniA::Entry::LoadOrder());
  TContent content;
  for (const auto& section : sections) {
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

const std::string* FindKey(const TSection& section, const std::string& key) {
  for (const auto& [k, v] : section.Keys)
    if (SameName(k, key)) return &v;
  return nullptr;
}

// Key of an image file for matching old and new image sections.
std::string MatchKey(const std::string& stored, const std::string& folder) {
  const std::string trimmed = Trim(stored);
  if (trimmed.empty()) return {};
  return Lower(ResolveSetPath(trimmed, folder));
}

std::string Serialise(const TContent& content) {
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    if (i > 0) text += '\n';
    text += '[' + content[i].Name + "]\n";
    for (const auto& [key, value] : content[i].Keys) text += key + '=' + OneLine(value) + '\n';
  }
  return text;
}

TContent NewContent(const TRonchiImageSet& set, const std::string& folder) {
  const TRonchiSetSettings& s = set.Settings;
  TContent content;
  content.push_back({"Set",
                     {{"Version", "1"},
                      {"Count", std::to_string(set.Count())},
                      {"Reference", std::to_string(set.RefIndex + 1)}}});
  content.push_back({"Instrument",
                     {{"ApertureMm", FormatShortest(s.ApertureMm)},
                      {"FocalLengthMm", FormatShortest(s.FocalLengthMm)},
                      {"ObstructionPct", FormatShortest(100 * s.Obstruction)},
                      {"WavelengthNm", FormatShortest(s.WavelengthNm)},
                      {"DoublePass", Bool(s.DoublePass == 1)},
                      {"LinesPerMm", FormatShortest(s.LinesPerMm)}}});
  content.push_back({"Analysis",
                     {{"PositionTolMm", FormatShortest(s.PositionTolMm)},
                      {"SamePositionTolMm", FormatShortest(s.SamePositionTolMm)},
                      {"AngleTolDeg", FormatShortest(s.AngleTolDeg)},
                      {"Trefoil", Bool(s.Trefoil)},
                      {"Validate", Bool(s.Validate)},
                      {"ExcludeComa", Bool(s.ExcludeComa)},
                      {"ExcludeAstigmatism", Bool(s.ExcludeAstigmatism)},
                      {"ExcludeSpherical", Bool(s.ExcludeSpherical)}}});
  const auto stored = [&](const std::string& file) {
    return file.empty() ? std::string() : StoredSetPath(AbsolutePath(file), folder);
  };
  if (s.DarkEnabled || !s.DarkFile.empty() || !CalibListsEmpty(s.CalibFiles)) {
    TSection dark{"Dark", {{"Enabled", Bool(s.DarkEnabled)}, {"File", stored(s.DarkFile)}}};
    for (int kind = 0; kind < kCalibKindCount; ++kind) {
      const auto k = TVexoCalibKind(kind);
      const auto& list = CalibList(s.CalibFiles, k);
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
    image.Keys.emplace_back("Side", e.SideByFit && !e.SideEntered ? std::string("auto") : SideWord(e.Side));
    if (sideKnown && !e.SideEntered && !e.SideByFit) image.Keys.emplace_back("SideEntered", "0");
    image.Keys.emplace_back("DistanceMm", FormatShortest(e.DistanceMm));
    image.Keys.emplace_back("GratingTurnDeg", FormatShortest(e.GratingTurnDeg));
    image.Keys.emplace_back("Orientation", OrientationWord(e.Orientation));
    image.Keys.emplace_back("CameraTurnDeg", FormatShortest(e.CameraTurnDeg));
    image.Keys.emplace_back("ManualPupil", Bool(e.ManualPupil));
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
  const size_t ownCount = content.size();
  // Image sections matched by the file they name; the first old one per file counts.
  std::vector<std::pair<std::string, const TSection*>> oldImages;
  for (const TSection& section : old) {
    if (!IsImageSectionName(section.Name)) continue;
    const std::string* file = FindKey(section, "File");
    const std::string key = file != nullptr ? MatchKey(*file, folder) : std::string();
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
    const auto match =
        std::find_if(oldImages.begin(), oldImages.end(), [&](const auto& p) { return p.first == key; });
    if (match == oldImages.end()) continue;
    for (const auto& [k, v] : match->second->Keys) {
      if (SameName(k, "SideEntered") || SameName(k, "PupilX") || SameName(k, "PupilY") || SameName(k, "PupilR"))
        continue;
      if (FindKey(section, k) == nullptr) section.Keys.emplace_back(k, v);
    }
  }
  for (const TSection& section : old) {
    if (section.Name.empty() || IsOwnSectionName(section.Name)) continue;
    const bool present = std::any_of(content.begin(), content.end(),
                                     [&](const TSection& s) { return SameName(s.Name, section.Name); });
    if (!present) content.push_back(section);
  }
}

// Value readers of the set file.
double ReadNumber(const CSimpleIniA& ini, const char* section, const char* key, double fallback) {
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr) return fallback;
  return ParseNumberText(value).value_or(fallback);
}

long long ReadInteger(const CSimpleIniA& ini, const char* section, const char* key, long long fallback) {
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr) return fallback;
  const std::string text = Trim(value);
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  long long result = 0;
  const auto [end, ec] = std::from_chars(first, last, result);
  if (first == last || ec != std::errc() || end != last) return fallback;
  return result;
}

bool ReadBool(const CSimpleIniA& ini, const char* section, const char* key, bool fallback) {
  const char* value = ini.GetValue(section, key, nullptr);
  if (value == nullptr || *value == '\0') return fallback;
  return value[0] == '1';
}

std::string ReadText(const CSimpleIniA& ini, const char* section, const char* key) {
  const char* value = ini.GetValue(section, key, nullptr);
  return value != nullptr ? Trim(value) : std::string();
}

std::string ReadPath(const CSimpleIniA& ini, const char* section, const char* key, const std::string& folder) {
  const std::string stored = ReadText(ini, section, key);
  return stored.empty() ? std::string() : ResolveSetPath(stored, folder);
}

}  // namespace

void SetRenameFunctionForTesting(TRenameFunction rename) { gRename = rename; }

std::string ResolveSetPath(const std::string& stored, const std::string& folder) {
  std::string s = Trim(stored);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty()) return {};
  const bool drive = s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
  fs::path path = drive || s[0] == '/' ? fs::path(s) : fs::path(folder) / s;
  return path.lexically_normal().generic_string();
}

std::string StoredSetPath(const std::string& path, const std::string& folder) {
  // A path that is the folder itself is stored as "." so that it is not lost as an empty value.
  if (path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0)
    return path.size() > folder.size() ? path.substr(folder.size()) : std::string(".");
  const fs::path relative = fs::path(path).lexically_relative(fs::path(folder));
  return relative.empty() ? path : relative.generic_string();
}

void WriteFileReplacing(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  // A stale temporary file (or a link planted in its place) is removed, and
  // the new one is created exclusively, so nothing outside is written through it.
  ::unlink(temporary.c_str());
  struct stat old {};
  const bool hasOld = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary);
  bool ok = true;
  size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  if (ok && hasOld) ::fchmod(fd, old.st_mode & 07777);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary);
  }
  const int moved = gRename != nullptr ? gRename(temporary.c_str(), path.c_str()) : std::rename(temporary.c_str(), path.c_str());
  if (moved != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot replace " + path);
  }
  // The new directory entry must reach the disk as well.
  const std::string folder = AbsoluteFolder(path);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

void SaveToFile(const TRonchiImageSet& set, const std::string& path) {
  const std::string folder = AbsoluteFolder(path);
  TContent content = NewContent(set, folder);
  if (const std::optional<std::string> data = ReadSmallFile(path)) {
    CSimpleIniA ini;
    if (ParseIni(*data, ini)) KeepForeign(ContentOf(ini), content, folder);
  }
  WriteFileReplacing(path, Serialise(content));
}

bool IsSetFileName(const std::string& path) { return Lower(fs::path(path).extension().string()) == ".ronchiset"; }

bool LoadFromFile(TRonchiImageSet& set, const std::string& path, std::string& errorText) {
  errorText.clear();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    errorText = "File not found: " + path;
    return false;
  }
  const std::optional<std::string> data = ReadSmallFile(path);
  CSimpleIniA ini;
  if (!data || !ParseIni(*data, ini) || ReadInteger(ini, "Set", "Version", 0) < 1) {
    errorText = "Not a Ronchi image set file: " + path;
    return false;
  }
  const long long count = ReadInteger(ini, "Set", "Count", 0);
  if (count < 1 || count > kMaxSetImages) {
    // The count is printed as read; one too large for an int reads as its limit.
    const long long shown = std::clamp<long long>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    errorText = StrFormat("Number of images %d outside 1 .. %d.", int(shown), kMaxSetImages);
    return false;
  }
  const std::string folder = AbsoluteFolder(path);

  TRonchiSetSettings s;
  s.ApertureMm = ReadNumber(ini, "Instrument", "ApertureMm", 200);
  s.FocalLengthMm = ReadNumber(ini, "Instrument", "FocalLengthMm", 1000);
  s.Obstruction = ReadNumber(ini, "Instrument", "ObstructionPct", 0) / 100;
  s.WavelengthNm = ReadNumber(ini, "Instrument", "WavelengthNm", 555);
  s.DoublePass = ReadBool(ini, "Instrument", "DoublePass", false) ? 1 : 0;
  s.LinesPerMm = ReadNumber(ini, "Instrument", "LinesPerMm", 10);
  s.PositionTolMm = ReadNumber(ini, "Analysis", "PositionTolMm", 0.02);
  s.SamePositionTolMm = ReadNumber(ini, "Analysis", "SamePositionTolMm", 0.002);
  s.AngleTolDeg = ReadNumber(ini, "Analysis", "AngleTolDeg", 0.5);
  s.Trefoil = ReadBool(ini, "Analysis", "Trefoil", false);
  s.Validate = ReadBool(ini, "Analysis", "Validate", true);
  s.ExcludeComa = ReadBool(ini, "Analysis", "ExcludeComa", false);
  s.ExcludeAstigmatism = ReadBool(ini, "Analysis", "ExcludeAstigmatism", false);
  s.ExcludeSpherical = ReadBool(ini, "Analysis", "ExcludeSpherical", false);
  s.DarkEnabled = ReadBool(ini, "Dark", "Enabled", false);
  s.DarkFile = ReadPath(ini, "Dark", "File", folder);
  for (int kind = 0; kind < kCalibKindCount; ++kind) {
    const auto k = TVexoCalibKind(kind);
    auto& list = CalibList(s.CalibFiles, k);
    for (int n = k == vckDark ? 2 : 1; n <= kMaxCalibListEntries; ++n) {
      const std::string key = CalibKeyPrefix(k) + std::to_string(n);
      const std::string file = ReadPath(ini, "Dark", key.c_str(), folder);
      if (file.empty()) break;
      list.push_back(file);
    }
  }

  std::vector<TRonchiImageEntry> items;
  for (int k = 1; k <= int(count); ++k) {
    const std::string name = "Image" + std::to_string(k);
    const char* section = name.c_str();
    TRonchiImageEntry e;
    e.File = ReadPath(ini, section, "File", folder);
    e.Enabled = ReadBool(ini, section, "Enabled", true);
    e.Channel = ChannelFromWord(ReadText(ini, section, "Channel"));
    const char* side = ini.GetValue(section, "Side", nullptr);
    e.Side = SideFromWord(side != nullptr ? Trim(side) : std::string("before"));
    e.SideEntered = side != nullptr && e.Side != kSideUnknown && ReadBool(ini, section, "SideEntered", true);
    e.SideByFit = false;
    e.DistanceMm = ReadNumber(ini, section, "DistanceMm", 0);
    e.GratingTurnDeg = ReadNumber(ini, section, "GratingTurnDeg", 0);
    e.Orientation = OrientationFromWord(ReadText(ini, section, "Orientation"));
    e.CameraTurnDeg = ReadNumber(ini, section, "CameraTurnDeg", 90);
    e.ManualPupil = ReadBool(ini, section, "ManualPupil", false);
    e.PupilX = ReadNumber(ini, section, "PupilX", 0);
    e.PupilY = ReadNumber(ini, section, "PupilY", 0);
    e.PupilR = ReadNumber(ini, section, "PupilR", 0);
    items.push_back(std::move(e));
  }

  set.Clear();
  set.Settings = std::move(s);
  set.ResetCalibration();
  set.Items = std::move(items);
  set.SetReference(int(std::clamp<long long>(ReadInteger(ini, "Set", "Reference", 1), -1000000, 1000000)) - 1);
  return true;
}
