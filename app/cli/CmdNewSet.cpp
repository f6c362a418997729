// vexoronchi-cli new-set: a set file for a handful of Ronchigrams, with the
// grating turns proposed from the measured line directions and comments that
// say what the user still has to enter.
#include <QGuiApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/RonchiCli.h"
#include "app/contract/VexoStartup.h"
#include "core/RonchiText.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetCheck.h"
#include "imageset/RonchiSetEdit.h"
#include "imageset/RonchiSetFile.h"
#include "imageset/RonchiSetKeys.h"
#include "imageset/RonchiSettings.h"
#include "measure/RonchiConic.h"

namespace {

namespace fs = std::filesystem;

void PrintNewSetHelp() {
  std::printf(
      "Usage: vexoronchi-cli new-set IMAGE... --out SET.ronchiset [options]\n"
      "Loads and measures one to eight Ronchigrams of one optic, proposes the grating turn\n"
      "of every image from its measured line direction (lines about 90 deg from those of\n"
      "the reference: turned by 90 deg), and writes a commented set file. The reference is\n"
      "image 1, or the image with the clearest lines when those of image 1 show no direction\n"
      "(near the null). The sides of focus are\n"
      "left to the fit (Side=auto) and the distances to the line count (DistanceMm=0): the\n"
      "command prints what you should still enter. Then run\n"
      "  vexoronchi-cli analyse SET.ronchiset --out DIR\n"
      "Every key of the file is described in docs/set-file.md.\n"
      "Exit codes: 0 written, 1 usage or an image not measurable (the set is still\n"
      "written), 2 an image could not be loaded (nothing written).\n\n"
      "Options (the instrument; defaults in brackets):\n"
      "  --out SET            the set file to write (required; an existing file only with --force)\n"
      "  --aperture MM        clear aperture (200)\n"
      "  --focal-length MM    focal length (1000)\n"
      "  --obstruction PCT    central obstruction, %% of the aperture (0)\n"
      "  --wavelength NM      wavelength (555)\n"
      "  --lines-per-mm N     grating density (10)\n"
      "  --double-pass        autocollimation (the wavefront counts twice)\n"
      "  --centre             a test at the centre of curvature (focal length = R / 2)\n"
      "  --roc MM             radius of curvature R of the mirror, with --centre (2000)\n"
      "  --conic K            target conic constant, with --centre: 0 sphere, -1 paraboloid (0)\n"
      "  --fixed-source       with --centre: the source stays at the centre, only the grating moves\n"
      "  --channel WORD       auto, luminance, red, green or blue for every image (auto)\n"
      "  --force              replace an existing set file\n"
      "  --help               show this text\n");
}

// One row ties an option word to its [Instrument] key and to the settings field it fills, so the
// parser needs no branch per option. The limits, unit and default are not repeated here; they are
// looked up through Key.
struct TInstrumentOption {
  const char* Option;
  const char* Key;  // [Instrument] key
  double TRonchiSetSettings::*Field;
  // The text and its limits are in file units, and the factor is applied after parsing:
  // --obstruction 25 stores 0.01 x 25 = 0.25 in Obstruction.
  double Scale;     // file value x Scale = field value
  // Set when the option was parsed, and also for options that do not apply to the chosen geometry.
  // What it decides in the end is whether the key is listed among the defaults still to check.
  bool Given = false;
};

// A reference with fewer lines across, or a less coherent line pattern,
// gives an uncertain line direction.
constexpr double kFewLines = 2;
constexpr double kLowCoherence = 0.5;

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// The distance that the line count gives: the light cone at z is z D / f
// wide and holds z D n / f lines. "about 4.2 mm from focus"; at the centre of
// curvature the offset from the paraxial centre, which the target conic's
// focus shift makes differ inside and outside: "about 5.0 mm inside or 6.8 mm
// outside the centre of curvature" for an image whose side is not entered.
std::string LineCountText(const TRonchiImageEntry& e, const TRonchiSetSettings& s) {
  const double n = e.Frame.LinesAcross;
  if (s.TestGeometry != kTestAtCentre)
    return StrFormat("about %.1f mm from focus", std::abs(LineCountDistance(s, n, kSideBefore)));
  const double inside = std::abs(LineCountDistance(s, n, kSideBefore));
  const double outside = std::abs(LineCountDistance(s, n, kSideBehind));
  if (e.Side == kSideBefore || std::abs(inside - outside) < 0.05)
    return StrFormat("about %.1f mm from the centre of curvature", inside);
  if (e.Side == kSideBehind) return StrFormat("about %.1f mm from the centre of curvature", outside);
  return StrFormat("about %.1f mm inside or %.1f mm outside the centre of curvature", inside, outside);
}

std::vector<std::string> ImageComments(const TRonchiImageSet& set, int index) {
  const TRonchiImageEntry& e = set.Items[size_t(index)];
  std::vector<std::string> lines{StrFormat("image %d: %s", index + 1, FileName(e.File).c_str())};
  if (!e.Analysed) {
    lines.push_back("NOT MEASURED: " + e.Message);
    lines.push_back("set ManualPupil=1 with PupilX, PupilY, PupilR (px), or remove the image");
    return lines;
  }
  lines.push_back(StrFormat("measured: pupil r %.1f px at (%.1f, %.1f) px; %.1f lines across; line normal %.1f deg",
                            e.Frame.Radius, e.Frame.CentreX, e.Frame.CentreY, e.Frame.LinesAcross,
                            e.Frame.LineNormal));
  if (index == set.RefIndex) {
    lines.push_back("the reference image: the grating turns of the others are counted from it");
  } else {
    // + 0.0 turns a rounded -0 into 0.
    lines.push_back(StrFormat("lines %.0f deg from those of image %d: GratingTurnDeg %g proposed",
                              std::nearbyint(e.LineAngleDeg) + 0.0,
                              set.RefIndex + 1, e.GratingTurnDeg));
  }
  lines.push_back("the line count gives " + LineCountText(e, set.Settings) +
                  "; enter the measured distance in DistanceMm");
  lines.push_back("Side: auto lets the fit decide; enter before or behind focus where you know it");
  if (!e.OrientWarning.empty()) lines.push_back("ORIENTATION WARNING: " + e.OrientWarning);
  if (!e.Frame.Warnings.empty()) lines.push_back("image warnings: " + e.Frame.Warnings);
  return lines;
}

// What the command line asks for: the images, the set file, the instrument
// settings and which of the instrument options were given.
struct TNewSetRequest {
  std::vector<std::string> Images;
  std::string Out;
  bool Force = false;
  int Channel = kChannelAuto;
  TRonchiSetSettings Settings;
  TInstrumentOption Options[7] = {
      {"--aperture", "ApertureMm", &TRonchiSetSettings::ApertureMm, 1},
      {"--focal-length", "FocalLengthMm", &TRonchiSetSettings::FocalLengthMm, 1},
      {"--obstruction", "ObstructionPct", &TRonchiSetSettings::Obstruction, 0.01},
      {"--wavelength", "WavelengthNm", &TRonchiSetSettings::WavelengthNm, 1},
      {"--lines-per-mm", "LinesPerMm", &TRonchiSetSettings::LinesPerMm, 1},
      {"--roc", "RocMm", &TRonchiSetSettings::RocMm, 1},
      {"--conic", "ConicConstant", &TRonchiSetSettings::ConicConstant, 1},
  };
  bool Centre() const { return Settings.TestGeometry == kTestAtCentre; }
};

// Reads the arguments into Request; the exit code when the command ends
// here (the help, or a usage error printed), none to go on.
std::optional<int> ParseNewSetArguments(int argc, char** argv, TNewSetRequest& request) {
  TRonchiSetSettings& settings = request.Settings;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      PrintNewSetHelp();
      return 0;
    }
    if (a == "--force") {
      request.Force = true;
      continue;
    }
    if (a == "--double-pass") {
      settings.DoublePass = 1;
      continue;
    }
    if (a == "--centre" || a == "--center") {
      settings.TestGeometry = kTestAtCentre;
      continue;
    }
    if (a == "--fixed-source") {
      settings.SourceMoves = false;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      request.Images.push_back(a);
      continue;
    }
    std::string text;
    if (a == "--out") {
      if (!value(request.Out)) return std::fprintf(stderr, "new-set: --out needs a value\n"), 1;
      continue;
    }
    if (a == "--channel") {
      if (!value(text)) return std::fprintf(stderr, "new-set: --channel needs a value\n"), 1;
      const TRonchiSetKey& key = SetFileKey("Image", "Channel");
      request.Channel = ChannelFromWord(text);
      if (ChannelWord(request.Channel) != Lower(text))
        return std::fprintf(stderr, "new-set: --channel must be one of %s\n", key.Words), 1;
      continue;
    }
    TInstrumentOption* option = nullptr;
    for (TInstrumentOption& o : request.Options)
      if (a == o.Option) option = &o;
    if (option == nullptr) {
      std::fprintf(stderr, "new-set: unknown option \"%s\" (see new-set --help)\n", a.c_str());
      return 1;
    }
    if (!value(text)) return std::fprintf(stderr, "new-set: %s needs a value\n", a.c_str()), 1;
    const TRonchiSetKey& key = SetFileKey("Instrument", option->Key);
    try {
      settings.*option->Field = option->Scale * ParseSettingsField(text, option->Option, key.Low, key.High);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "new-set: %s (%s)\n", e.what(), SetKeyRangeText(key).c_str());
      return 1;
    }
    option->Given = true;
  }
  return std::nullopt;
}

// Checks the options against each other and the request as a whole; the
// exit code of a usage error (printed), none to go on. The centre keys
// belong to a test at the centre only; there the focal length is R / 2, and
// the options not asked for count as given.
std::optional<int> CheckNewSetRequest(TNewSetRequest& request) {
  TRonchiSetSettings& settings = request.Settings;
  const bool centre = request.Centre();
  for (TInstrumentOption& o : request.Options) {
    const bool centreKey = std::string(o.Key) == "RocMm" || std::string(o.Key) == "ConicConstant";
    if (centreKey && o.Given && !centre)
      return std::fprintf(stderr, "new-set: %s needs --centre\n", o.Option), 1;
    if (std::string(o.Key) == "FocalLengthMm" && o.Given && centre)
      return std::fprintf(stderr, "new-set: --focal-length and --centre exclude each other (f = R / 2)\n"), 1;
    if (centreKey && !centre) o.Given = true;  // not asked for
    if (std::string(o.Key) == "FocalLengthMm" && centre) o.Given = true;
  }
  if (!settings.SourceMoves && !centre) return std::fprintf(stderr, "new-set: --fixed-source needs --centre\n"), 1;
  if (centre && settings.DoublePass == 1)
    return std::fprintf(stderr, "new-set: %s\n", kCentreDoublePassMessage), 1;
  if (centre) settings.FocalLengthMm = settings.RocMm / 2;
  if (request.Images.empty() || request.Out.empty()) {
    std::fprintf(stderr, "new-set: images and --out SET are required (see new-set --help)\n");
    return 1;
  }
  if (int(request.Images.size()) > kMaxSetImages) {
    std::fprintf(stderr, "new-set: at most %d images can be in a set (%d given)\n", kMaxSetImages,
                 int(request.Images.size()));
    return 1;
  }
  std::error_code ec;
  if (fs::exists(request.Out, ec) && !request.Force) {
    std::fprintf(stderr, "new-set: %s exists - choose another name or add --force\n", request.Out.c_str());
    return 1;
  }
  return std::nullopt;
}

// Adds and measures the images of Request in Set, each with the channel
// asked for, and proposes the grating turns; the exit code when an image is
// a set file or could not be loaded (printed), none to go on.
std::optional<int> LoadNewSetImages(const TNewSetRequest& request, TRonchiImageSet& set) {
  set.Settings = request.Settings;
  int notLoaded = 0;
  for (const std::string& image : request.Images) {
    const int before = set.Count();
    const TRonchiAddResult added = AddImages(set, {image});
    if (!added.SetFile.empty()) {
      std::fprintf(stderr, "new-set: %s is a set file - give the images\n", image.c_str());
      return 1;
    }
    if (set.Count() == before) {
      std::fprintf(stderr, "%s\n", added.Message.c_str());
      ++notLoaded;
      continue;
    }
    TRonchiImageEntry& e = set.Item(set.Count() - 1);
    if (request.Channel != kChannelAuto) {
      e.Channel = request.Channel;
      set.AnalyseEntry(set.Count() - 1, true);
    }
  }
  if (notLoaded > 0) {
    std::fprintf(stderr, "new-set: %d image(s) could not be loaded - no set written\n", notLoaded);
    return 2;
  }
  AnalyseOrientation(set);
  return std::nullopt;
}

// What the user still has to check or enter, one sentence each: the
// defaults not given, the sides and distances, an uncertain reference, the
// images not measured or with an orientation warning, duplicate images.
std::vector<std::string> StillToCheck(const TNewSetRequest& request, const TRonchiImageSet& set) {
  std::vector<std::string> check;
  std::vector<std::string> defaults;
  for (const TInstrumentOption& o : request.Options) {
    if (o.Given) continue;
    const TRonchiSetKey& key = SetFileKey("Instrument", o.Key);
    defaults.push_back(StrFormat("%s %s%s%s (%s)", o.Key, FormatShortest(key.Default).c_str(), *key.Unit ? " " : "",
                                 key.Unit, o.Option));
  }
  if (!defaults.empty()) {
    std::string list;
    for (const std::string& d : defaults) list += (list.empty() ? "" : ", ") + d;
    check.push_back("[Instrument] holds defaults that were not given: " + list);
  }
  if (set.Count() == 1)
    check.push_back("Side of the image: now auto, but a single Ronchigram cannot decide its side of focus - enter "
                    "before or behind");
  else
    check.push_back("Side of every image: now auto (the fit decides the relative sides; the sign of all aberrations "
                    "then assumes that image 1 is before focus) - enter before or behind where you know it");
  check.push_back(request.Centre()
                      ? "DistanceMm of every image: now 0 (taken from the line count) - enter the measured "
                        "offset of the grating from the centre of curvature, mm, without sign (Side: before = "
                        "inside, behind = outside)"
                      : "DistanceMm of every image: now 0 (taken from the line count) - enter the measured grating "
                        "distance from focus, mm, without sign");
  // The turns are proposed from the reference's lines: few or incoherent lines there mislead all of them.
  if (set.Count() > 1 && set.Item(set.RefIndex).Analysed) {
    const TRonchiFrame& f = set.Item(set.RefIndex).Frame;
    if (f.LinesAcross < kFewLines || f.Coherence < kLowCoherence)
      check.push_back(StrFormat("image %d, the reference, shows %.1f lines across with line coherence %.2f: its line "
                                "direction is uncertain, and so are the grating turns proposed from it - give an "
                                "image with more, straighter lines first",
                                set.RefIndex + 1, f.LinesAcross, f.Coherence));
  }
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (!e.Analysed)
      check.push_back(StrFormat("image %d (%s) is not measured: %s", i + 1, FileName(e.File).c_str(),
                                e.Message.c_str()));
    else if (!e.OrientWarning.empty())
      check.push_back(StrFormat("image %d: %s", i + 1, e.OrientWarning.c_str()));
  }
  if (const std::string duplicates = DuplicateImages(set); !duplicates.empty()) check.push_back(duplicates);
  return check;
}

// The comments of the set file: the list Check at its top, a line on the
// instrument and analysis sections, what was measured of every image.
std::vector<TRonchiSetComment> NewSetComments(const TRonchiImageSet& set, const std::vector<std::string>& check) {
  std::vector<TRonchiSetComment> comments;
  std::vector<std::string> top{"Image set written by vexoronchi-cli new-set; every key is described in docs/set-file.md.",
                               "Still to check before vexoronchi-cli analyse:"};
  for (const std::string& c : check) top.push_back("  - " + c);
  comments.push_back({"", top});
  comments.push_back({"Instrument",
                      {"the optic and the grating: ApertureMm and FocalLengthMm in mm, ObstructionPct in % of the "
                       "aperture, WavelengthNm in nm, DoublePass 1 for autocollimation, LinesPerMm of the grating"}});
  comments.push_back({"Analysis", {"tolerances of the fit and what it fits or leaves out of the wavefront"}});
  for (int i = 0; i < set.Count(); ++i) comments.push_back({"Image" + std::to_string(i + 1), ImageComments(set, i)});
  return comments;
}

// What was written and measured, what is still to check, and what to run next.
void PrintNewSetSummary(const std::string& out, const TRonchiImageSet& set, const std::vector<std::string>& check) {
  std::printf("Wrote %s with %d image(s).\n", out.c_str(), set.Count());
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (!e.Analysed) continue;
    std::printf("  image %d %s: %.1f lines across, line normal %.1f deg, GratingTurnDeg %g%s; line count: %s\n",
                i + 1, FileName(e.File).c_str(), e.Frame.LinesAcross, e.Frame.LineNormal, e.GratingTurnDeg,
                i == set.RefIndex ? " (reference)" : "", LineCountText(e, set.Settings).c_str());
    if (!e.Frame.Warnings.empty()) std::printf("    image warnings: %s\n", e.Frame.Warnings.c_str());
  }
  std::printf("Still to check in the set file:\n");
  for (const std::string& c : check) std::printf("  - %s\n", c.c_str());
  std::printf("Then: vexoronchi-cli analyse %s --out DIR\n", out.c_str());
}

}  // namespace

int CmdNewSet(int argc, char** argv) {
  TNewSetRequest request;
  if (const std::optional<int> code = ParseNewSetArguments(argc, argv, request)) return *code;
  if (const std::optional<int> code = CheckNewSetRequest(request)) return *code;
  // The image readers need an application object (no display).
  static int qtArgc = 1;
  static char qtName[] = "vexoronchi-cli";
  static char* qtArgv[] = {qtName, nullptr};
  const std::unique_ptr<QGuiApplication> app =
      StartProgram(qtArgc, qtArgv, {.Threads = "", .Headless = true, .MakeApplication = {}});

  TRonchiImageSet set;
  if (const std::optional<int> code = LoadNewSetImages(request, set)) return *code;
  const std::vector<std::string> check = StillToCheck(request, set);
  std::error_code ec;
  const std::string path = fs::absolute(request.Out, ec).lexically_normal().string();
  try {
    WriteFileReplacing(path, SetFileText(set, path, NewSetComments(set, check)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "new-set: %s\n", e.what());
    return 1;
  }
  PrintNewSetSummary(request.Out, set, check);
  int unmeasured = 0;
  for (const TRonchiImageEntry& e : set.Items) unmeasured += !e.Analysed;
  return unmeasured > 0 ? 1 : 0;
}
