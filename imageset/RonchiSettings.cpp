/*
 * Carries the settings between three forms: the texts and boxes of the window, the checked numbers
 * of a set, and the program's own settings file. ReadSettingsFromWindow parses the texts against
 * the ranges of the set-file key table, SettingsToWindow goes the other way, and CheckSetSettings
 * chains the two to test a set. The settings file stores the window form, so its texts are not
 * range-checked on loading. MigrateSettings acts only while the file at SettingsPath does not
 * exist, so it has to run before the first SaveSettingsFile.
 */
#include "imageset/RonchiSettings.h"

#include <QStandardPaths>
#include <QString>

// SimpleIni as bytes: no character conversion, ASCII case-insensitive names;
// Debian's header keeps the template bodies behind SI_IMPLEMENTATION.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/RonchiText.h"
#include "imageset/RonchiSetFile.h"
#include "imageset/RonchiSetKeys.h"
#include "fit/RonchiZones.h"
#include "measure/RonchiConic.h"

namespace fs = std::filesystem;

namespace {

// The suite's programs as the launcher spells them.
constexpr const char* kSuitePrograms[] = {"VexoAnalyser", "VexoRonchi"};

// Ties a text field to its key through a member pointer. LoadSettingsFile and SaveSettingsFile
// walk the same table, so one new row covers both directions.
struct TNumberField {
  std::string TRonchiSettingsFields::*Text;
  const char* Key;  // settings-file key
};

// The row order is the order of the lines written under [Settings]. Renaming a key makes values
// saved under the old name go unread.
constexpr TNumberField kNumberFields[] = {
    {&TRonchiSettingsFields::Aperture, "ApertureMm"},
    {&TRonchiSettingsFields::FocalLength, "FocalLengthMm"},
    {&TRonchiSettingsFields::Obstruction, "ObstructionPct"},
    {&TRonchiSettingsFields::Wavelength, "WavelengthNm"},
    {&TRonchiSettingsFields::LinesPerMm, "LinesPerMm"},
    {&TRonchiSettingsFields::PositionTol, "PositionTolMm"},
    {&TRonchiSettingsFields::SamePositionTol, "SamePositionTolMm"},
    {&TRonchiSettingsFields::AngleTol, "AngleTolDeg"},
    {&TRonchiSettingsFields::RocMm, "RocMm"},
    {&TRonchiSettingsFields::ConicConstant, "ConicConstant"},
    {&TRonchiSettingsFields::ZoneEdges, "ZoneEdgesMm"},
};

struct TBoxField {
  bool TRonchiSettingsFields::*State;
  const char* Key;
};

// TestAtCentre and Lens are plain 0/1 boxes here, whereas the set file expresses the same choices
// as words under TestGeometry and Optic.
constexpr TBoxField kBoxFields[] = {
    {&TRonchiSettingsFields::DoublePass, "DoublePass"},
    {&TRonchiSettingsFields::AtCentre, "TestAtCentre"},
    {&TRonchiSettingsFields::SourceMoves, "SourceMoves"},
    {&TRonchiSettingsFields::Lens, "Lens"},
    {&TRonchiSettingsFields::Trefoil, "Trefoil"},
    {&TRonchiSettingsFields::Validate, "Validate"},
    {&TRonchiSettingsFields::ExcludeComa, "ExcludeComa"},
    {&TRonchiSettingsFields::ExcludeAstigmatism, "ExcludeAstigmatism"},
    {&TRonchiSettingsFields::ExcludeSpherical, "ExcludeSpherical"},
};

// Lets callers append a file name directly. An empty folder becomes "/".
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Accepts a decimal comma and ignores the locale: "12,5" gives 12.5. The whole text must be the
// number, so "12 mm" is refused, and so is "1,234.5", which turns into "1.234.5".
std::optional<double> ParseNumberText(const std::string& text) {
  std::string t = Trim(text);
  std::replace(t.begin(), t.end(), ',', '.');
  if (t.empty()) return std::nullopt;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  // Refuses a lone "+" and a doubled one such as "++5".
  if (first == last || *first == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", hence the finite test; the end test catches trailing
  // characters.
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Fifteen significant digits hide binary rounding: 0.1 + 0.2 comes out as "0.3". The decimal sign
// is a point in every locale, so ParseNumberText can read the text back.
std::string FormatShortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  // to_chars writes no terminating zero; result.ptr marks the end.
  std::string text(buffer, result.ptr);
  if (text == "-0") text = "0";
  return text;
}

double ParseSettingsField(const std::string& text, const std::string& label, double low, double high) {
  const std::optional<double> value = ParseNumberText(text);
  if (!value) throw std::runtime_error(StrFormat("%s: \"%s\" is not a number.", label.c_str(), text.c_str()));
  // Both limits are themselves accepted.
  if (*value < low || *value > high)
    throw std::runtime_error(StrFormat("%s must be between %g and %g.", label.c_str(), low, high));
  return *value;
}

namespace {

// A window field with the label and range of its set-file key.
double ParseKeyField(const std::string& text, const char* section, const char* key) {
  // The label starts the error message, so a key used here needs a non-empty Label in its table
  // row.
  const TRonchiSetKey& row = SetFileKey(section, key);
  return ParseSettingsField(text, row.Label, row.Low, row.High);
}

}  // namespace

// Throws std::runtime_error at the first field refused. Values are stored step by step after the
// first four numbers have parsed, so a later refusal leaves the earlier ones in Settings; a caller
// that needs the old values passes a copy, as CheckSetSettings does.
void ReadSettingsFromWindow(const TRonchiSettingsFields& fields, TRonchiSetSettings& settings) {
  const double aperture = ParseKeyField(fields.Aperture, "Instrument", "ApertureMm");
  // At the centre of curvature the focal length is not entered: it is R / 2.
  const double roc = fields.AtCentre ? ParseKeyField(fields.RocMm, "Instrument", "RocMm") : 0;
  // At the centre of curvature the focal length text is not parsed at all, so an unreadable entry
  // there does not matter.
  const double focal = fields.AtCentre ? FocalLengthAtCentre(roc) : ParseKeyField(fields.FocalLength, "Instrument", "FocalLengthMm");
  const double obstruction = ParseKeyField(fields.Obstruction, "Instrument", "ObstructionPct");
  const double wavelength = ParseKeyField(fields.Wavelength, "Instrument", "WavelengthNm");
  settings.ApertureMm = aperture;
  settings.FocalLengthMm = focal;
  // The window shows percent, the set holds a fraction: 25 becomes 0.25.
  settings.Obstruction = obstruction / 100;
  settings.WavelengthNm = wavelength;
  settings.DoublePass = fields.DoublePass ? 1 : 0;
  settings.TestGeometry = fields.AtCentre ? kTestAtCentre : kTestAtFocus;
  // In the focus test these three keep the values Settings already had, and their texts are not
  // checked.
  if (fields.AtCentre) {
    if (fields.DoublePass)
      throw std::runtime_error(kCentreDoublePassMessage);
    settings.RocMm = roc;
    settings.ConicConstant = ParseKeyField(fields.ConicConstant, "Instrument", "ConicConstant");
    settings.SourceMoves = fields.SourceMoves;
  }
  settings.LinesPerMm = ParseKeyField(fields.LinesPerMm, "Instrument", "LinesPerMm");
  settings.PositionTolMm = ParseKeyField(fields.PositionTol, "Analysis", "PositionTolMm");
  settings.SamePositionTolMm = ParseKeyField(fields.SamePositionTol, "Analysis", "SamePositionTolMm");
  settings.AngleTolDeg = ParseKeyField(fields.AngleTol, "Analysis", "AngleTolDeg");
  settings.Trefoil = fields.Trefoil;
  settings.Validate = fields.Validate;
  settings.ExcludeComa = fields.ExcludeComa;
  settings.ExcludeAstigmatism = fields.ExcludeAstigmatism;
  settings.ExcludeSpherical = fields.ExcludeSpherical;
  // A ticked lens box has no effect at the centre of curvature.
  settings.Lens = fields.Lens && !fields.AtCentre;
  std::vector<double> edges;
  std::string edgesError;
  // Blank text means no zones and clears edges stored earlier. The aperture is passed along
  // because the edges are bounded by its radius: 100 mm for an aperture of 200 mm.
  if (!Trim(fields.ZoneEdges).empty() && !ParseZoneEdges(fields.ZoneEdges, aperture, edges, edgesError))
    throw std::runtime_error(edgesError);
  settings.ZoneEdgesMm = std::move(edges);
}

// Returns the message of the first value refused, or an empty string when all pass. Going through
// the window texts applies the same ranges and wording as typing the values in.
std::string CheckSetSettings(const TRonchiSetSettings& settings) {
  // The shortest form keeps 15 digits; "nan" and "inf" are refused as not numbers.
  const TRonchiSettingsFields fields = SettingsToWindow(settings);
  // Starts as a copy and is thrown away, so the caller's settings stay as they are.
  TRonchiSetSettings scratch = settings;
  try {
    ReadSettingsFromWindow(fields, scratch);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TRonchiSettingsFields SettingsToWindow(const TRonchiSetSettings& settings) {
  TRonchiSettingsFields fields;
  fields.Aperture = FormatShortest(settings.ApertureMm);
  fields.FocalLength = FormatShortest(settings.FocalLengthMm);
  // The rounding in FormatShortest matters here: 100 * 0.29 is 28.999999999999996 in binary, yet
  // the field shows "29".
  fields.Obstruction = FormatShortest(100 * settings.Obstruction);
  fields.Wavelength = FormatShortest(settings.WavelengthNm);
  fields.LinesPerMm = FormatShortest(settings.LinesPerMm);
  fields.PositionTol = FormatShortest(settings.PositionTolMm);
  fields.SamePositionTol = FormatShortest(settings.SamePositionTolMm);
  fields.AngleTol = FormatShortest(settings.AngleTolDeg);
  fields.DoublePass = settings.DoublePass == 1;
  fields.AtCentre = settings.TestGeometry == kTestAtCentre;
  fields.RocMm = FormatShortest(settings.RocMm);
  fields.ConicConstant = FormatShortest(settings.ConicConstant);
  fields.SourceMoves = settings.SourceMoves;
  fields.Trefoil = settings.Trefoil;
  fields.Validate = settings.Validate;
  fields.ExcludeComa = settings.ExcludeComa;
  fields.ExcludeAstigmatism = settings.ExcludeAstigmatism;
  fields.ExcludeSpherical = settings.ExcludeSpherical;
  fields.Lens = settings.Lens;
  fields.ZoneEdges = ZoneEdgesText(settings.ZoneEdgesMm);
  return fields;
}

// Edges 0, 50 and 100 give "0 50 100". No edges give an empty text, which ReadSettingsFromWindow
// takes as no zones.
std::string ZoneEdgesText(const std::vector<double>& edgesMm) {
  std::string text;
  for (const double edge : edgesMm) text += (text.empty() ? "" : " ") + FormatShortest(edge);
  return text;
}

// An empty set keeps the folder remembered before; otherwise the first image decides, wherever the
// others lie.
std::string ImagesFolderToRemember(const TRonchiImageSet& set, const std::string& lastFolder) {
  if (set.Count() == 0) return lastFolder;
  return fs::path(set.Items.front().File).parent_path().string();
}

// VEXO_CONFIG_DIR wins when it is set and not empty; a relative value is resolved against the
// current directory. The result ends in "/" and the folder is created as a side effect.
std::string ConfigRoot() {
  std::string root;
  const char* env = std::getenv("VEXO_CONFIG_DIR");
  std::error_code ec;
  if (env != nullptr && *env != '\0') {
    root = fs::absolute(fs::path(env), ec).lexically_normal().string();
    if (ec) root = env;
  } else {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The programs of the suite share this folder; the file name from ProgramKey keeps their
    // settings apart.
    root = WithSlash(base.toStdString()) + "VexoAnalyser";
  }
  root = WithSlash(root);
  // The error code overload does not throw for a folder that cannot be made, and the path is
  // returned either way.
  fs::create_directories(root, ec);
  return root;
}

// Drops folder and extension, then restores the listed spelling: "/opt/vexoronchi" gives
// "VexoRonchi". A name not in the list is kept as it is, so a renamed program gets its own file.
std::string ProgramKey(const std::string& executablePath) {
  const std::string name = fs::path(executablePath).stem().string();
  if (name.empty()) return "VexoAnalyser";
  for (const char* program : kSuitePrograms)
    if (Lower(name) == Lower(program)) return program;
  return name;
}

std::string SettingsPath(const std::string& executablePath) {
  return ConfigRoot() + ProgramKey(executablePath) + ".cfg";
}

// True only when a file was copied. Existing settings are left alone, and the source stays where
// it was.
bool MigrateSettings(const std::string& executablePath, const std::string& settingsPath) {
  std::error_code ec;
  if (fs::exists(settingsPath, ec) || executablePath.empty()) return false;
  const fs::path exe(executablePath);
  // Tried in this order, the first that can be copied wins: the executable's path with the
  // extension .ini, then the fixed name in the same folder.
  const fs::path candidates[] = {fs::path(exe).replace_extension(".ini"), exe.parent_path() / "ReruviDizavavu.ini"};
  for (const fs::path& candidate : candidates) {
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (fs::equivalent(candidate, settingsPath, ec)) continue;
    // With skip_existing, a settings file that appeared since the first test is not overwritten. A
    // failed copy moves on to the next candidate.
    if (fs::copy_file(candidate, settingsPath, fs::copy_options::skip_existing, ec) && !ec) return true;
  }
  return false;
}

// Keys absent from the file keep the values the caller put into Settings, so defaults belong there
// before the call. On false nothing has changed.
bool LoadSettingsFile(const std::string& path, TRonchiSettingsFile& settings) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  CSimpleIniA ini;
  // SimpleIni reports failures as negative codes.
  if (ini.LoadFile(path.c_str()) < 0) return false;
  TRonchiSettingsFile loaded = settings;
  // A key that is present but empty does replace the text, unlike the boxes below, where an empty
  // value keeps the old state.
  for (const auto& field : kNumberFields)
    if (const char* value = ini.GetValue("Settings", field.Key, nullptr)) loaded.Fields.*field.Text = value;
  // Just the first character counts: "1" ticks the box, while "0" or "true" clears it.
  for (const auto& box : kBoxFields)
    if (const char* value = ini.GetValue("Settings", box.Key, nullptr); value != nullptr && *value != '\0')
      loaded.Fields.*box.State = value[0] == '1';
  if (const char* value = ini.GetValue("Paths", "Images", nullptr)) loaded.ImagesFolder = value;
  if (const char* value = ini.GetValue("Paths", "Sets", nullptr)) loaded.SetsFolder = value;
  if (const char* value = ini.GetValue("Paths", "Output", nullptr)) loaded.OutputFolder = value;
  if (const char* value = ini.GetValue("Window", "Maximized", nullptr); value != nullptr && *value != '\0')
    loaded.Maximized = value[0] == '1';
  settings = std::move(loaded);
  return true;
}

// Builds the whole file from Settings alone, so keys that other writers added to it are not
// carried over.
bool SaveSettingsFile(const std::string& path, const TRonchiSettingsFile& settings) {
  std::string text = "[Settings]\n";
  for (const auto& field : kNumberFields) text += std::string(field.Key) + "=" + settings.Fields.*field.Text + "\n";
  for (const auto& box : kBoxFields) text += std::string(box.Key) + "=" + (settings.Fields.*box.State ? "1" : "0") + "\n";
  std::string paths;
  if (!settings.ImagesFolder.empty()) paths += "Images=" + settings.ImagesFolder + "\n";
  if (!settings.SetsFolder.empty()) paths += "Sets=" + settings.SetsFolder + "\n";
  if (!settings.OutputFolder.empty()) paths += "Output=" + settings.OutputFolder + "\n";
  // Empty folders are left out, and the heading with them when none is set; on loading, the
  // caller's folders then stay in place.
  if (!paths.empty()) text += "\n[Paths]\n" + paths;
  text += std::string("\n[Window]\nMaximized=") + (settings.Maximized ? "1" : "0") + "\n";
  try {
    // A write that fails with std::runtime_error is reported as false, without the reason.
    WriteFileReplacing(path, text);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}
