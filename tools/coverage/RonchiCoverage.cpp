// Calibration of the reported uncertainties: renders random image sets of
// known optics with the simulator, analyses each one the way the command
// line does (pictures on disk, image set, measurement, side of focus, fit and
// validation), and counts how often the error of a measured mode lies within
// 1 x and 3 x its reported total uncertainty.
//
//   ronchi_coverage [--sets N] [--seed S]
//
// Exit code 0 when at least 95 % of the measured modes lie within 3 x, 2 when
// not, 1 on bad arguments or when no set could be analysed.
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fit/RonchiZernike.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiOrientation.h"
#include "measure/RonchiSimulator.h"
#include "report/RonchiAnalysisRun.h"

namespace {

namespace fs = std::filesystem;

constexpr double kGoal = 0.95;             // share of modes within 3 x their total uncertainty
constexpr double kAberrationRange = 150;   // nm, every default mode uniform in +-
constexpr int kWorstShown = 8;

// One random set: the scene that renders it and what the user enters.
struct TCoverageSet {
  TRonchiSimScene Scene;
  std::vector<bool> SideUnknown;  // per image: entered as "auto"
  int Directions = 0;
};

double Uniform(std::mt19937& rng, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(rng);
}

int UniformInt(std::mt19937& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// A random optic, layout and camera. The grating density puts 3 to 7 lines
// across the pupil at the set's typical distance; the images lie at that
// distance or within 0.8 to 1.25 of it, on random sides, in one or two
// directions.
TCoverageSet RandomSet(std::mt19937& rng) {
  TCoverageSet set;
  TRonchiSimScene& s = set.Scene;
  s.Instrument.Aperture = Uniform(rng, 150, 300);
  s.Instrument.FocalLength = s.Instrument.Aperture * Uniform(rng, 4, 8);
  s.Instrument.Obstruction = Uniform(rng, 0, 1) < 0.5 ? 0 : Uniform(rng, 0.1, 0.3);
  s.Instrument.Wavelength = 555;
  const int n[] = {2, 2, 3, 3, 4}, m[] = {-2, 2, -1, 1, 0};
  for (int j = 0; j < 5; ++j) s.Modes.push_back({n[j], m[j], Uniform(rng, -kAberrationRange, kAberrationRange)});
  const double radius = Uniform(rng, 150, 200);
  s.Camera = {.Width = 480, .Height = 460, .CentreX = 240 + Uniform(rng, -20, 20),
              .CentreY = 230 + Uniform(rng, -20, 20), .Radius = radius, .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = Uniform(rng, 0.02, 0.08);
  s.Photometry.GradientX = Uniform(rng, -0.04, 0.04);
  s.Photometry.GradientY = Uniform(rng, -0.04, 0.04);
  s.Photometry.Signal = Uniform(rng, 0.5, 0.8);
  s.Photometry.Veil = Uniform(rng, 0, 0.04);
  s.Photometry.IlluminationX = Uniform(rng, -0.1, 0.1);
  s.Photometry.IlluminationY = Uniform(rng, -0.1, 0.1);
  s.Photometry.IlluminationR2 = Uniform(rng, -0.1, 0.1);
  s.Photometry.ColumnStripes = Uniform(rng, 0, 0.004);
  s.Photometry.RowStripes = Uniform(rng, 0, 0.004);
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = Uniform(rng, 0.002, 0.015);
  s.Photometry.Seed = unsigned(rng());

  const double distance = Uniform(rng, 2, 5);  // mm
  const double lines = Uniform(rng, 3, 7);
  const double density = std::max(1.0, std::round(lines * s.Instrument.FocalLength / (s.Instrument.Aperture * distance)));
  // A third of the sets take every image at the same distance from focus, as is common at the bench (the
  // astigmatism across the lines then rests on the angle tolerance and may be dropped); most of those are
  // the bench's four images: two directions 90 deg apart, each before and behind focus.
  const bool sameDistance = Uniform(rng, 0, 1) < 1.0 / 3;
  const bool benchFour = sameDistance && Uniform(rng, 0, 1) < 0.7;
  const int count = benchFour ? 4 : UniformInt(rng, 2, 8);
  set.Directions = !benchFour && Uniform(rng, 0, 1) < 0.15 ? 1 : 2;
  const double base = Uniform(rng, 0, 180), turn = benchFour ? 90 : Uniform(rng, 60, 120);
  int unknown = Uniform(rng, 0, 1) < 0.3 ? UniformInt(rng, 1, std::min(2, count - 1)) : 0;
  for (int i = 0; i < count; ++i) {
    TRonchiSimExposure e;
    e.Name = StrFormat("img%d", i + 1);
    e.Density = density;
    // Both directions appear whenever two are drawn: the first two images take one each.
    const int direction = set.Directions == 1 ? 0 : benchFour ? i / 2 : i < 2 ? i : UniformInt(rng, 0, 1);
    e.LineNormal = base + direction * turn + (benchFour ? 0 : Uniform(rng, -3, 3));
    const double side = benchFour ? (i % 2 ? 1 : -1) : Uniform(rng, 0, 1) < 0.5 ? -1 : 1;
    e.Distance = distance * (sameDistance ? 1.0 : Uniform(rng, 0.8, 1.25)) * side;
    e.Shift = Uniform(rng, 0, 1) / density;
    e.LineBlur = Uniform(rng, 0.05, 0.15);
    e.Duty = Uniform(rng, 0.45, 0.55);
    s.Images.push_back(e);
  }
  set.SideUnknown.assign(size_t(count), false);
  for (int i = count - 1; i >= 1 && unknown > 0; --i, --unknown) set.SideUnknown[size_t(i)] = true;
  return set;
}

struct TModeOutcome {
  int Set = 0;
  int Directions = 0;
  bool DependsOnDrop = false;  // its uncertainty is dominated by a dropped mode
  std::string Mode;
  double Error = 0, Total = 0;  // nm
  std::string Class, Note;
  double Ratio() const { return Total > 0 ? std::abs(Error) / Total : HUGE_VAL; }
};

// Writes the pictures, fills an image set as a user would and runs the
// analysis with validation. False with the reason when it could not finish.
bool AnalyseSet(const TCoverageSet& c, const fs::path& folder, TRonchiAnalysisRun& run, std::string& reason) {
  const TRonchiSimScene& s = c.Scene;
  TRonchiImageSet set;
  set.Settings.ApertureMm = s.Instrument.Aperture;
  set.Settings.FocalLengthMm = s.Instrument.FocalLength;
  set.Settings.Obstruction = s.Instrument.Obstruction;
  set.Settings.WavelengthNm = s.Instrument.Wavelength;
  set.Settings.LinesPerMm = s.Images.front().Density;
  set.Settings.Validate = true;
  for (size_t i = 0; i < s.Images.size(); ++i) {
    const TRonchiSimExposure& e = s.Images[i];
    const std::string file = (folder / (e.Name + ".png")).string();
    if (!WriteSimImage(file, SimulateRonchigram(s, int(i)).Image, s.Camera.BitDepth, reason)) return false;
    TRonchiImageEntry& entry = set.Item(set.Add(file));
    entry.Side = c.SideUnknown[i] ? kSideUnknown : e.Distance < 0 ? kSideBefore : kSideBehind;
    entry.SideEntered = !c.SideUnknown[i];
    entry.DistanceMm = std::abs(e.Distance);
    entry.GratingTurnDeg = e.LineNormal - s.Images.front().LineNormal;
    entry.Orientation = kOrientGrating;
  }
  if (set.AnalyseAll() != 0) {
    reason = "measurement failed:";
    for (const TRonchiImageEntry& e : set.Items)
      if (!e.Analysed) reason += StrFormat(" %s: %s;", fs::path(e.File).filename().c_str(), e.Message.c_str());
    return false;
  }
  AnalyseOrientation(set);
  if (!run.Start(set, "", true, reason)) return false;
  while (!run.WorkerEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string status = run.Finish(set, 0);
  if (!run.HasResult) {
    reason = status;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int sets = 40;
  unsigned seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--sets" || a == "--seed") && i + 1 < argc) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (value < 1) {
        std::fprintf(stderr, "%s must be a positive whole number\n", a.c_str());
        return 1;
      }
      if (a == "--sets") sets = int(value);
      else seed = unsigned(value);
    } else {
      std::fprintf(stderr, "Usage: ronchi_coverage [--sets N] [--seed S]\n");
      return 1;
    }
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");

  std::string pattern = (fs::temp_directory_path() / "ronchi_coverage_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "Cannot create a temporary folder.\n");
    return 1;
  }
  const fs::path root = pattern;
  std::printf("%d random sets, seed %u: aberrations within +-%.0f nm, 2-8 images, noise, gradients, obstruction, "
              "unknown sides\n\n",
              sets, seed, kAberrationRange);
  std::printf("%4s %3s %4s %6s %7s %-8s %8s %7s %7s  %s\n", "set", "img", "dirs", "auto", "obstr", "class", "measured",
              "in 1x", "in 3x", "worst |error| / total");
  std::vector<TModeOutcome> outcomes;
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int index = 0; index < sets; ++index) {
    std::mt19937 rng(seed * 7919u + unsigned(index));
    const TCoverageSet c = RandomSet(rng);
    const fs::path folder = root / StrFormat("set%02d", index + 1);
    fs::create_directories(folder);
    TRonchiAnalysisRun run;
    std::string reason;
    const int unknown = int(std::count(c.SideUnknown.begin(), c.SideUnknown.end(), true));
    if (!AnalyseSet(c, folder, run, reason)) {
      ++failed;
      std::printf("%4d %3d %4d %6d %7.2f not analysed: %s\n", index + 1, int(c.Scene.Images.size()), c.Directions,
                  unknown, c.Scene.Instrument.Obstruction, reason.c_str());
      fs::remove_all(folder);
      continue;
    }
    fs::remove_all(folder);
    const TRonchiFitResult& fit = run.Result;
    const std::string className = ReliabilityName(run.BuildReportInput());
    int measured = 0, within1 = 0, within3 = 0;
    double worst = 0;
    std::string worstMode;
    for (size_t j = 0; j < fit.Modes.size(); ++j) {
      if (!fit.ModeMeasured[j]) continue;
      TModeOutcome o;
      o.Set = index + 1;
      o.Directions = c.Directions;
      o.DependsOnDrop = DependsOnDroppedModes(fit, int(j));
      o.Mode = ZernikeModeName(fit.Modes[j].N, fit.Modes[j].M);
      o.Error = fit.Modes[j].Coefficient - c.Scene.Modes[j].Coefficient;
      o.Total = run.Validated && j < run.Validation.Total.size() ? run.Validation.Total[j] : fit.Sigma[j];
      o.Class = className;
      o.Note = StrFormat("%d images, %d direction(s), %d auto side(s), obstruction %.2f", int(c.Scene.Images.size()),
                         c.Directions, unknown, c.Scene.Instrument.Obstruction);
      ++measured;
      within1 += o.Ratio() <= 1;
      within3 += o.Ratio() <= 3;
      if (o.Ratio() > worst) {
        worst = o.Ratio();
        worstMode = o.Mode;
      }
      outcomes.push_back(o);
    }
    std::string failedChecks;
    for (const TRonchiCheck& check : run.Validation.Checks)
      if (run.Validated && check.Evaluated && !check.Passed) failedChecks += (failedChecks.empty() ? "" : ", ") + check.Name;
    const std::string dropped = DroppedModeNames(fit);
    std::printf("%4d %3d %4d %6d %7.2f %-8s %8d %7d %7d  %.2f (%s)%s%s\n", index + 1, int(c.Scene.Images.size()),
                c.Directions, unknown, c.Scene.Instrument.Obstruction, className.c_str(), measured, within1, within3,
                worst, worstMode.c_str(), dropped.empty() ? "" : ("  dropped: " + dropped).c_str(),
                failedChecks.empty() ? "" : ("  failed: " + failedChecks).c_str());
    std::fflush(stdout);
  }
  fs::remove_all(root);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const int total = int(outcomes.size());
  if (total == 0) {
    std::printf("\nNo set could be analysed.\n");
    return 1;
  }
  // Share of the outcomes that pass Select within Limit x their total uncertainty, and their count.
  const auto share = [&](double limit, auto select) {
    int count = 0, within = 0;
    for (const TModeOutcome& o : outcomes) {
      if (!select(o)) continue;
      ++count;
      within += o.Ratio() <= limit;
    }
    return std::pair<double, int>(count > 0 ? double(within) / count : 0.0, count);
  };
  const auto all = [](const TModeOutcome&) { return true; };
  std::printf("\n%d of %d sets analysed in %.0f s; %d measured modes.\n", sets - failed, sets, seconds, total);
  std::printf("Within 1 x the total uncertainty: %.1f %% (a Gaussian error would give 68.3 %%)\n",
              100 * share(1, all).first);
  std::printf("Within 3 x the total uncertainty: %.1f %% (goal %.0f %%)\n", 100 * share(3, all).first, 100 * kGoal);
  for (int directions = 1; directions <= 2; ++directions) {
    const auto select = [&](const TModeOutcome& o) { return o.Directions == directions; };
    std::printf("  sets with %d line direction(s), %d modes: %.1f %% within 1 x, %.1f %% within 3 x\n", directions,
                share(1, select).second, 100 * share(1, select).first, 100 * share(3, select).first);
  }
  const auto dependent = [](const TModeOutcome& o) { return o.DependsOnDrop; };
  std::printf("  modes that depend on a dropped mode, %d: %.1f %% within 1 x, %.1f %% within 3 x\n",
              share(1, dependent).second, 100 * share(1, dependent).first, 100 * share(3, dependent).first);
  const auto rated = [](const TModeOutcome& o) { return o.Class == "NORMAL" || o.Class == "HIGH"; };
  std::printf("  results rated NORMAL or HIGH, %d modes: %.1f %% within 1 x, %.1f %% within 3 x\n",
              share(1, rated).second, 100 * share(1, rated).first, 100 * share(3, rated).first);
  std::sort(outcomes.begin(), outcomes.end(),
            [](const TModeOutcome& a, const TModeOutcome& b) { return a.Ratio() > b.Ratio(); });
  std::printf("\nWorst cases:\n");
  for (int i = 0; i < std::min(kWorstShown, total); ++i) {
    const TModeOutcome& o = outcomes[size_t(i)];
    std::printf("  set %2d  %-28s error %8.2f nm  total %7.2f nm  ratio %6.2f  %s, %s\n", o.Set, o.Mode.c_str(),
                o.Error, o.Total, o.Ratio(), o.Class.c_str(), o.Note.c_str());
  }
  return share(3, all).first >= kGoal ? 0 : 2;
}
