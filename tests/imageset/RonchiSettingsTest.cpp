/*
 * Checks the path of the settings between the window's text fields, the numeric settings of an
 * image set and a settings file on disk. Text is parsed and range-checked on the way in and
 * printed in short form on the way out, while the file keeps the window's text unparsed. The tests
 * of paths and migration share one piece of process-wide state, the variable VEXO_CONFIG_DIR,
 * which a guard object sets and puts back. There the order matters: the path is worked out first,
 * an old file is migrated to it, and only then is it loaded.
 */
#include "imageset/RonchiSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

// Turns the exception of a refused field into its message, with an empty string when nothing was
// thrown. The settings are passed by reference, so a caller can still look at what was stored
// before the throw.
std::string ReadError(const TRonchiSettingsFields& fields, TRonchiSetSettings& settings) {
  try {
    ReadSettingsFromWindow(fields, settings);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// Sets an environment variable for the life of the object.
class TEnvironment {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
  // string literals.
  TEnvironment(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than set to an empty text, since the two are
  // different states.
  ~TEnvironment() {
    if (hadOld_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace

TEST(RonchiSettings, NumberTexts) {
  struct TCase { const char* Text; bool Ok; double Value; };
  // A comma counts as the decimal sign and blanks around the number are ignored, but the whole
  // remaining text must be one finite decimal number. So "12mm" fails on its tail, and "1e999"
  // because it exceeds the range of a double.
  constexpr TCase kCases[] = {{"203,2", true, 203.2}, {" 0.5 ", true, 0.5}, {"-2", true, -2},   {"+3", true, 3},
                              {"1e3", true, 1000},    {"abc", false, 0},    {"", false, 0},     {"  ", false, 0},
                              {"1.2.3", false, 0},    {"12mm", false, 0},   {"nan", false, 0},  {"inf", false, 0},
                              {"0x10", false, 0},     {"1,5,", false, 0},   {"++1", false, 0},  {"1e999", false, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    const auto value = ParseNumberText(c.Text);
    // Stops the test on a mismatch, so that the value below is not read from an empty optional.
    ASSERT_EQ(value.has_value(), c.Ok);
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(*value, c.Value);
    }
  }
  struct TFormat { double Value; const char* Text; };
  // 100 * 0.07 is slightly more than 7 in binary; rounding to 15 significant digits gives "7", and
  // one third shows all 15. Negative zero loses its sign.
  constexpr TFormat kFormats[] = {{200, "200"}, {0.02, "0.02"}, {1000.5, "1000.5"}, {100 * 0.07, "7"},
                                  {-0.0, "0"},  {1e-7, "1e-07"}, {203.2, "203.2"},  {1.0 / 3, "0.333333333333333"}};
  for (const auto& f : kFormats) EXPECT_EQ(FormatShortest(f.Value), f.Text);
}

TEST(RonchiSettings, FieldsAreCheckedInOrder) {
  struct TCase { const char* Name; std::string TRonchiSettingsFields::*Field; const char* Text; const char* Error; };
  // Limits are tested on or just beyond their edge, as with obstruction 90 and 91. In "12,5 40"
  // the comma must be read as a decimal sign: as a separator it would give 12, 5, 40, which is not
  // ascending. In "0, 40; 70 100" it does separate.
  const TCase cases[] = {
      {"decimal comma", &TRonchiSettingsFields::Aperture, "203,2", ""},
      {"not a number", &TRonchiSettingsFields::Aperture, "20x", "Aperture: \"20x\" is not a number."},
      {"obstruction 90", &TRonchiSettingsFields::Obstruction, "90", ""},
      {"obstruction 91", &TRonchiSettingsFields::Obstruction, "91", "Obstruction must be between 0 and 90."},
      {"grating 0.4", &TRonchiSettingsFields::LinesPerMm, "0.4", "Grating lines/mm must be between 0.5 and 200."},
      {"focal length low", &TRonchiSettingsFields::FocalLength, "9.99", "Focal length must be between 10 and 100000."},
      {"wavelength high", &TRonchiSettingsFields::Wavelength, "2000.1", "Wavelength must be between 200 and 2000."},
      {"angle tolerance", &TRonchiSettingsFields::AngleTol, "45,5",
       "Tolerance of the relative grating angle must be between 0 and 45."},
      {"same z tolerance", &TRonchiSettingsFields::SamePositionTol, "",
       "Tolerance of the z difference of images at the same z: \"\" is not a number."},
      {"position tolerance", &TRonchiSettingsFields::PositionTol, "-0.1",
       "Tolerance of the relative grating position must be between 0 and 10."},
      {"zone edges blank", &TRonchiSettingsFields::ZoneEdges, "  ", ""},
      {"zone edges", &TRonchiSettingsFields::ZoneEdges, "0, 40; 70 100", ""},
      {"zone edges beyond the rim", &TRonchiSettingsFields::ZoneEdges, "0 50 101",
       "Zone edges must lie between 0 and the mirror's radius (100.0 mm)."},
      {"zone edges descending", &TRonchiSettingsFields::ZoneEdges, "0 50 40",
       "Zone edges must be strictly ascending (read: 0, 50, 40; separate edges by blanks, decimals with a point)."},
      {"zone edges with a decimal comma", &TRonchiSettingsFields::ZoneEdges, "12,5 40", ""},
      {"zone edge not a number", &TRonchiSettingsFields::ZoneEdges, "0 5O", "Zone edge \"5O\" is not a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the initial texts, so the one changed field alone decides the outcome.
    TRonchiSettingsFields fields;
    fields.*c.Field = c.Text;
    TRonchiSetSettings settings;
    EXPECT_EQ(ReadError(fields, settings), c.Error);
  }
  TRonchiSettingsFields fields;
  fields.Aperture = "203,2";
  fields.Obstruction = "90";
  fields.DoublePass = true;
  fields.Trefoil = true;
  fields.Validate = false;
  TRonchiSetSettings settings;
  ReadSettingsFromWindow(fields, settings);
  EXPECT_DOUBLE_EQ(settings.ApertureMm, 203.2);
  // The window holds the obstruction in percent and the settings hold it as a fraction: 90 becomes
  // 0.9.
  EXPECT_DOUBLE_EQ(settings.Obstruction, 0.9);
  EXPECT_EQ(settings.DoublePass, 1);
  EXPECT_TRUE(settings.Trefoil);
  EXPECT_FALSE(settings.Validate);
  // The instrument block is stored before a bad grating density stops the reading.
  fields.FocalLength = "1200";
  fields.LinesPerMm = "x";
  fields.Trefoil = false;
  TRonchiSetSettings partial;
  EXPECT_EQ(ReadError(fields, partial), "Grating lines/mm: \"x\" is not a number.");
  EXPECT_EQ(partial.FocalLengthMm, 1200);
  // The refused text leaves the initial density of 10 in place.
  EXPECT_EQ(partial.LinesPerMm, 10);
  EXPECT_FALSE(partial.Trefoil);
}

TEST(RonchiSettings, SettingsToWindowRoundTrip) {
  TRonchiSetSettings settings;
  settings.ApertureMm = 203.2;
  settings.Obstruction = 0.25;
  settings.PositionTolMm = 0.015;
  settings.DoublePass = 1;
  settings.ExcludeComa = true;
  settings.Lens = true;
  // The last edge is exactly half of the 203.2 mm aperture, so the round trip also needs an edge
  // on the rim to be accepted.
  settings.ZoneEdgesMm = {0, 25.4, 60, 101.6};
  const TRonchiSettingsFields fields = SettingsToWindow(settings);
  EXPECT_EQ(fields.ZoneEdges, "0 25.4 60 101.6");
  EXPECT_TRUE(fields.Lens);
  EXPECT_EQ(fields.Aperture, "203.2");
  EXPECT_EQ(fields.Obstruction, "25");
  EXPECT_EQ(fields.PositionTol, "0.015");
  EXPECT_TRUE(fields.DoublePass);
  EXPECT_TRUE(fields.ExcludeComa);
  TRonchiSetSettings back;
  ReadSettingsFromWindow(fields, back);
  EXPECT_EQ(back, settings);
  // The initial values of the two types are written down separately and must agree.
  EXPECT_EQ(SettingsToWindow(TRonchiSetSettings{}), TRonchiSettingsFields{});
}

TEST(RonchiSettings, ProgramKeyAndConfigRoot) {
  struct TCase { const char* Exe; const char* Key; };
  // Known program names are matched without regard to case or the .exe ending, an unknown name
  // serves as its own key, and an empty path falls back to VexoAnalyser.
  constexpr TCase kCases[] = {{"/opt/v/vexoronchi", "VexoRonchi"},   {"/opt/v/VEXORONCHI.exe", "VexoRonchi"},
                              {"/opt/v/vexoanalyser", "VexoAnalyser"}, {"/opt/v/ronchi-cli", "ronchi-cli"},
                              {"", "VexoAnalyser"}};
  for (const auto& c : kCases) EXPECT_EQ(ProgramKey(c.Exe), c.Key) << c.Exe;
  TScratchFolder folder("settings");
  const std::string wanted = folder.File("cfg/sub");
  TEnvironment env("VEXO_CONFIG_DIR", wanted);
  // Neither cfg nor sub exists yet, so asking for the root must create both levels.
  EXPECT_EQ(ConfigRoot(), wanted + "/");
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
  EXPECT_EQ(SettingsPath("/x/vexoronchi"), wanted + "/VexoRonchi.cfg");
  // An empty variable counts as not set. This guard saves the value set by the first one; being
  // destroyed first, it puts that back before the first guard restores the original.
  TEnvironment empty("VEXO_CONFIG_DIR", "");
  const std::string fallback = ConfigRoot();
  EXPECT_NE(fallback.find("/VexoAnalyser/"), std::string::npos) << fallback;
}

TEST(RonchiSettings, MigratesTheOldFileAndShowsItsValues) {
  TScratchFolder folder("settings");
  std::filesystem::create_directories(folder.File("bin"));
  std::filesystem::create_directories(folder.File("cfg"));
  const std::string exe = folder.File("bin/vexoronchi");
  WriteAll(folder.File("bin/ReruviDizavavu.ini"), "[Settings]\nApertureMm=254\nDoublePass=1\n[Window]\nMaximized=1\n");
  TEnvironment env("VEXO_CONFIG_DIR", folder.File("cfg"));
  const std::string path = SettingsPath(exe);
  // Migration takes place only while the target file is absent, which is why the file is removed
  // before the second migration below.
  ASSERT_TRUE(MigrateSettings(exe, path));
  EXPECT_FALSE(MigrateSettings(exe, path));  // once only
  TRonchiSettingsFile settings;
  ASSERT_TRUE(LoadSettingsFile(path, settings));
  EXPECT_EQ(settings.Fields.Aperture, "254");
  EXPECT_EQ(settings.Fields.FocalLength, "1000");  // missing key: initial text kept
  EXPECT_TRUE(settings.Fields.DoublePass);
  EXPECT_TRUE(settings.Maximized);
  // The file named like the executable comes first.
  std::filesystem::remove(path);
  // Both old files now lie in the folder, and their apertures of 254 and 300 tell which one was
  // read.
  WriteAll(exe + ".ini", "[Settings]\nApertureMm=300\n");
  ASSERT_TRUE(MigrateSettings(exe, path));
  ASSERT_TRUE(LoadSettingsFile(path, settings));
  EXPECT_EQ(settings.Fields.Aperture, "300");
}

TEST(RonchiSettings, SettingsFileRoundTrip) {
  TScratchFolder folder("settings");
  TRonchiSettingsFile settings;
  settings.Fields.Aperture = "203,2";  // stored as typed
  // Saving and loading do not parse the fields, so even a text that is no number must come back
  // unchanged.
  settings.Fields.Wavelength = "not checked";
  settings.Fields.Validate = false;
  settings.Fields.ExcludeSpherical = true;
  settings.SetsFolder = "/home/u/sets";
  settings.OutputFolder = "/home/u/out";
  const std::string path = folder.File("VexoRonchi.cfg");
  ASSERT_TRUE(SaveSettingsFile(path, settings));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const std::string text = ReadAll(path);
  // Searching backwards from position 0 can match only at the very start, so this fixes the
  // section header and the order of the first keys.
  EXPECT_EQ(text.rfind("[Settings]\nApertureMm=203,2\nFocalLengthMm=1000\nObstructionPct=0\nWavelengthNm=not checked\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find("Images="), std::string::npos);
  TRonchiSettingsFile back;
  ASSERT_TRUE(LoadSettingsFile(path, back));
  EXPECT_EQ(back, settings);
  TRonchiSettingsFile untouched;
  // A missing file is reported by the return value, and the caller's settings stay as they were.
  EXPECT_FALSE(LoadSettingsFile(folder.File("none.cfg"), untouched));
  EXPECT_EQ(untouched, TRonchiSettingsFile{});
  // Saving does not create missing folders, unlike ConfigRoot, so it fails here.
  EXPECT_FALSE(SaveSettingsFile(folder.File("no/such/dir/x.cfg"), settings));

  TRonchiImageSet set;
  // An empty set gives no folder, so the remembered one is kept; otherwise the first image
  // decides, even when later ones lie elsewhere.
  EXPECT_EQ(ImagesFolderToRemember(set, "/last"), "/last");
  set.Add("/images/night/a.fits");
  set.Add("/other/b.fits");
  EXPECT_EQ(ImagesFolderToRemember(set, "/last"), "/images/night");
}
