#pragma once
// The settings as the user types them (texts of the number fields and the
// states of the check boxes), their parsing and validation into the set's
// settings, and the program's settings file, which remembers the last
// entries from one start of the program to the next.

#include <optional>
#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"

// Trimmed, every "," turned into ".", parsed with "." as decimal separator
// whatever the locale; the whole text must be one finite number.
std::optional<double> ParseNumberText(const std::string& text);

// The shortest general form with up to 15 significant digits and "." as the
// decimal separator (200, 0.02, 1000.5).
std::string FormatShortest(double value);

// The settings fields of the main window: texts exactly as typed, check boxes.
struct TRonchiSettingsFields {
  std::string Aperture = "200";          // mm
  std::string FocalLength = "1000";      // mm
  std::string Obstruction = "0";         // per cent of the aperture
  std::string Wavelength = "555";        // nm
  std::string LinesPerMm = "10";
  std::string PositionTol = "0.02";      // mm
  std::string SamePositionTol = "0.002"; // mm
  std::string AngleTol = "0.5";          // deg
  bool DoublePass = false;
  bool AtCentre = false;                 // test at the centre of curvature
  std::string RocMm = "2000";            // mm, radius of curvature (centre test)
  std::string ConicConstant = "0";       // target conic constant (centre test)
  bool SourceMoves = true;               // the source moves with the grating (centre test)
  bool Lens = false;                     // the optic is a lens (test at focus)
  std::string ZoneEdges;                 // zone edges, mm, as typed; empty = the Couder zones
  bool Trefoil = false;
  bool Validate = true;
  bool ExcludeComa = false;
  bool ExcludeAstigmatism = false;
  bool ExcludeSpherical = false;
  bool operator==(const TRonchiSettingsFields&) const = default;
};

// The focal length of a test at the centre of curvature: half the radius of
// curvature (mm). The one place where the two are converted.
inline double FocalLengthAtCentre(double rocMm) { return rocMm / 2; }

// One number field: throws std::runtime_error with
// "LABEL: "TEXT" is not a number." or "LABEL must be between LOW and HIGH."
// (inclusive range).
double ParseSettingsField(const std::string& text, const std::string& label, double low, double high);

// Parses and stores the fields into Settings in the order instrument block,
// grating density, tolerances, option boxes, zone edges. The first invalid
// field throws (see ParseSettingsField; zone edges with the reason of
// ParseZoneEdges); what was stored before it stays
// stored. At the centre of curvature the optic is a mirror whatever Lens says.
void ReadSettingsFromWindow(const TRonchiSettingsFields& fields, TRonchiSetSettings& settings);

// The settings of a set checked as the window checks its fields (the ranges
// of the set-file keys): empty when usable, else the message of the first
// field that is not ("Wavelength must be between 200 and 2000.").
std::string CheckSetSettings(const TRonchiSetSettings& settings);

// The fields showing Settings (numbers in the shortest form with ".", the
// obstruction in per cent, the zone edges separated by blanks, the boxes as set).
TRonchiSettingsFields SettingsToWindow(const TRonchiSetSettings& settings);

// Zone edges in the shortest form, one blank between them ("" for none).
std::string ZoneEdgesText(const std::vector<double>& edgesMm);

// What the settings file remembers.
struct TRonchiSettingsFile {
  TRonchiSettingsFields Fields;
  std::string ImagesFolder;  // start folder of the image dialog; empty = not written
  std::string SetsFolder;    // start folder of the set dialogs; empty = not written
  std::string OutputFolder;  // start folder of the output save dialog; empty = not written
  bool Maximized = false;
  bool operator==(const TRonchiSettingsFile&) const = default;
};

// The folder the settings file remembers for the image dialog: that of the
// set's first image when the set has images, else LastFolder (may be empty:
// then the key is not written).
std::string ImagesFolderToRemember(const TRonchiImageSet& set, const std::string& lastFolder);

// The suite's configuration folder with a trailing "/": VEXO_CONFIG_DIR when
// set and not empty (made absolute), else the per-user configuration folder
// of the system + "VexoAnalyser". Created when missing.
std::string ConfigRoot();

// The executable's file name without extension, in the suite's own spelling
// when it is one of the suite's programs; "VexoAnalyser" when empty.
std::string ProgramKey(const std::string& executablePath);


// ConfigRoot() + ProgramKey + ".cfg".
std::string SettingsPath(const std::string& executablePath);

// When the settings file does not exist, copies the first existing older
// settings file to it: the executable's path with the extension ".ini", then
// "ReruviDizavavu.ini" in the executable's folder. True when a file was copied.
bool MigrateSettings(const std::string& executablePath, const std::string& settingsPath);

// Reads the settings file into Settings: keys present replace, missing keys
// keep what Settings holds. False when the file is missing or unreadable
// (Settings then unchanged).
bool LoadSettingsFile(const std::string& path, TRonchiSettingsFile& settings);

// Writes the settings file (temporary file, then moved over the old one).
// False when it could not be written.
bool SaveSettingsFile(const std::string& path, const TRonchiSettingsFile& settings);
