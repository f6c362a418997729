// Calibration of the reported uncertainties: renders random image sets of
// known optics with the simulator, analyses each one the way the command
// line does (pictures on disk, image set, measurement, side of focus, fit and
// validation), and counts how often the error of a measured mode lies within
// 1 x and 3 x its reported total uncertainty.
//
// Besides the simulator's own camera terms (background gradients, stripes,
// noise, illumination slopes, a soft rim) the sets draw disturbances that the
// model does not know: a blur of the whole picture (camera focus, seeing), a
// bright or dark diffraction band at the rim, unequal exposure and illumination
// of the images of one set, and 8-bit JPEG files.
//
//   ronchi_coverage [--sets N] [--seed S] [--verbose]
//
// --verbose prints under every set the text of each failed check and the
// error of every image's measured pupil radius with its reported sigma.
// Exit code 0 when at least 97 % of the measured modes lie within 3 x, at
// least 68 % within 1 x and at least 95 % of those of the sets with one line
// direction within 3 x; 2 when not; 1 on bad arguments or when no set could
// be analysed.
#include <QGuiApplication>
#include <QImage>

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

#include "fit/RonchiValidation.h"
#include "fit/RonchiZernike.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiOrientation.h"
#include "measure/RonchiSimulator.h"
#include "report/RonchiAnalysisRun.h"

namespace {

namespace fs = std::filesystem;

constexpr double kGoal = 0.97;             // share of modes within 3 x their total uncertainty
constexpr double kGoalOne = 0.68;          // share within 1 x
constexpr double kGoalOneDirection = 0.95; // share within 3 x of the sets with one line direction
constexpr double kAberrationRange = 150;   // nm, every default mode uniform in +-
constexpr int kWorstShown = 8;

// Disturbances of the pictures beyond the simulator's model.
struct TDisturbance {
  double Blur = 0;        // Gaussian blur of the whole picture, px (sigma); 0 = none
  double RimBand = 0;     // intensity of a band at the rim, fraction of the signal (+ bright, - dark)
  double RimBandWidth = 1.5;  // its Gaussian width, px
  double Exposure = 0;    // relative spread of the signal between the images of the set
  double Illumination = 0;  // spread of the illumination slopes between the images
  int JpegQuality = 0;    // > 0: the pictures are 8-bit JPEG files of this quality
  std::string Text() const {
    std::string t;
    if (Blur > 0) t += StrFormat(", blur %.1f px", Blur);
    if (RimBand != 0) t += StrFormat(", rim band %+.2f", RimBand);
    if (Exposure > 0) t += StrFormat(", exposures +-%.0f %%", 100 * Exposure);
    if (Illumination > 0) t += StrFormat(", illumination +-%.2f", Illumination);
    if (JpegQuality > 0) t += StrFormat(", JPEG %d", JpegQuality);
    return t;
  }
};

// One random set: the scene that renders it and what the user enters.
struct TCoverageSet {
  TRonchiSimScene Scene;
  std::vector<TRonchiSimPhotometry> Photometry;  // per image: the scene's, unequal when drawn so
  TDisturbance Disturbance;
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

  // Each disturbance in about a third of the sets, independently.
  TDisturbance& d = set.Disturbance;
  if (Uniform(rng, 0, 1) < 0.35) d.Blur = Uniform(rng, 0.5, 2.0);
  if (Uniform(rng, 0, 1) < 0.35) {
    d.RimBand = Uniform(rng, 0.1, 0.4) * (Uniform(rng, 0, 1) < 0.5 ? -1 : 1);
    d.RimBandWidth = Uniform(rng, 1, 3);
  }
  if (Uniform(rng, 0, 1) < 0.3) s.Photometry.RimSoftness = Uniform(rng, 0.5, 2.5);
  if (Uniform(rng, 0, 1) < 0.35) d.Exposure = Uniform(rng, 0.1, 0.4);
  if (Uniform(rng, 0, 1) < 0.35) d.Illumination = Uniform(rng, 0.05, 0.15);
  if (Uniform(rng, 0, 1) < 0.25) d.JpegQuality = UniformInt(rng, 70, 95);
  for (int i = 0; i < count; ++i) {
    TRonchiSimPhotometry p = s.Photometry;
    p.Signal *= 1 + Uniform(rng, -d.Exposure, d.Exposure);
    p.IlluminationX += Uniform(rng, -d.Illumination, d.Illumination);
    p.IlluminationY += Uniform(rng, -d.Illumination, d.Illumination);
    p.IlluminationR2 += Uniform(rng, -d.Illumination, d.Illumination);
    set.Photometry.push_back(p);
  }
  return set;
}

// What disturbs the pictures of the set, for the tables: ", soft rim 1.2 px, blur ..." or empty.
std::string DisturbanceText(const TCoverageSet& c) {
  const double soft = c.Scene.Photometry.RimSoftness;
  return (soft > 0 ? StrFormat(", soft rim %.1f px", soft) : std::string()) + c.Disturbance.Text();
}

// Gaussian blur of Sigma px, separable, edges clamped.
void Blur(TDoubleImage& image, double sigma) {
  const int reach = int(std::ceil(3 * sigma)), width = image.Width, height = image.Height;
  std::vector<double> kernel(size_t(2 * reach + 1));
  double sum = 0;
  for (int k = -reach; k <= reach; ++k) sum += kernel[size_t(k + reach)] = std::exp(-0.5 * k * k / (sigma * sigma));
  for (double& k : kernel) k /= sum;
  TDoubleImage pass(height, width);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      double v = 0;
      for (int k = -reach; k <= reach; ++k) v += kernel[size_t(k + reach)] * image[row][std::clamp(col + k, 0, width - 1)];
      pass[row][col] = v;
    }
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      double v = 0;
      for (int k = -reach; k <= reach; ++k) v += kernel[size_t(k + reach)] * pass[std::clamp(row + k, 0, height - 1)][col];
      image[row][col] = v;
    }
}

// Image Index of the set with its own photometry and the disturbances, in
// file units of the scene's bit depth: rendered without noise, then the rim
// band and the blur, then shot and read noise as the simulator adds them.
TDoubleImage RenderImage(const TCoverageSet& c, int index) {
  TRonchiSimScene scene = c.Scene;
  scene.Photometry = c.Photometry[size_t(index)];
  const TRonchiSimPhotometry noise = scene.Photometry;
  scene.Photometry.FullWell = 0;
  scene.Photometry.ReadNoise = 0;
  const TRonchiSimImage sim = SimulateRonchigram(scene, index);
  TDoubleImage image = sim.Image;
  const double fullScale = sim.Truth.FullScale;
  const TDisturbance& d = c.Disturbance;
  if (d.RimBand != 0)
    for (int row = 0; row < image.Height; ++row)
      for (int col = 0; col < image.Width; ++col) {
        const double r = std::hypot(col - sim.Truth.CentreX, row - sim.Truth.CentreY) - sim.Truth.Radius;
        image[row][col] += d.RimBand * noise.Signal * fullScale * std::exp(-0.5 * r * r / (d.RimBandWidth * d.RimBandWidth));
      }
  if (d.Blur > 0) Blur(image, d.Blur);
  std::mt19937 gen(noise.Seed * 31u + unsigned(index));
  std::normal_distribution<double> nd(0.0, 1.0);
  const double readSigma = noise.ReadNoise * fullScale;
  for (double& v : image.Data) {
    const double shotVar = noise.FullWell > 0 ? std::max(v, 0.0) * fullScale / noise.FullWell : 0.0;
    v = std::clamp(std::nearbyint(v + std::sqrt(shotVar + readSigma * readSigma) * nd(gen)), 0.0, fullScale);
  }
  return image;
}

// Writes image Index as the set's file type; False with the reason.
bool WriteImage(const TCoverageSet& c, int index, const std::string& file, std::string& reason) {
  const TDoubleImage image = RenderImage(c, index);
  if (c.Disturbance.JpegQuality <= 0) return WriteSimImage(file, image, c.Scene.Camera.BitDepth, reason);
  const double toByte = 255.0 / (std::pow(2.0, c.Scene.Camera.BitDepth) - 1);
  QImage picture(image.Width, image.Height, QImage::Format_Grayscale8);
  for (int row = 0; row < image.Height; ++row) {
    uchar* line = picture.scanLine(row);
    for (int col = 0; col < image.Width; ++col)
      line[col] = uchar(std::clamp(std::nearbyint(image[row][col] * toByte), 0.0, 255.0));
  }
  if (!picture.save(QString::fromStdString(file), "JPG", c.Disturbance.JpegQuality)) {
    reason = "cannot write " + file;
    return false;
  }
  return true;
}

struct TModeOutcome {
  int Set = 0;
  int Directions = 0;
  bool DependsOnDrop = false;  // its uncertainty is dominated by a dropped mode
  std::string Mode;
  double Error = 0, Total = 0;  // nm
  double Sigma = 0, Systematic = 0, Floor = 0;  // the parts of Total, nm
  std::string Class, Note;
  double Ratio() const { return Total > 0 ? std::abs(Error) / Total : HUGE_VAL; }
};

// The measured pupil of one image against the truth, px.
struct TPupilOutcome {
  double RadiusError = 0, RadiusSigma = 0;  // measured - true radius; its reported 1 sigma
  double CentreError = 0, CentreSigma = 0;  // largest coordinate error of the centre; its 1 sigma
};

// Writes the pictures, fills an image set as a user would and runs the
// analysis with validation. False with the reason when it could not finish.
bool AnalyseSet(const TCoverageSet& c, const fs::path& folder, TRonchiAnalysisRun& run,
                std::vector<TPupilOutcome>& pupils, std::string& reason) {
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
    const std::string file = (folder / (e.Name + (c.Disturbance.JpegQuality > 0 ? ".jpg" : ".png"))).string();
    if (!WriteImage(c, int(i), file, reason)) return false;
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
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiFrame& frame = set.Items[size_t(i)].Frame;
    const TRonchiSimTruth truth = SimTruth(s, i);
    const TRonchiPupilSigma sigma = PupilSigma(frame);
    pupils.push_back({.RadiusError = frame.Radius - truth.Radius,
                      .RadiusSigma = sigma.Radius,
                      .CentreError = std::max(std::abs(frame.CentreX - truth.CentreX), std::abs(frame.CentreY - truth.CentreY)),
                      .CentreSigma = sigma.Centre});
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
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
    } else if ((a == "--sets" || a == "--seed") && i + 1 < argc) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      if (value < 1) {
        std::fprintf(stderr, "%s must be a positive whole number\n", a.c_str());
        return 1;
      }
      if (a == "--sets") sets = int(value);
      else seed = unsigned(value);
    } else {
      std::fprintf(stderr, "Usage: ronchi_coverage [--sets N] [--seed S] [--verbose]\n");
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
              "unknown sides, blur, rim bands and soft rims, unequal exposures and illumination, JPEG\n\n",
              sets, seed, kAberrationRange);
  std::printf("%4s %3s %4s %6s %7s %-8s %8s %7s %7s  %s\n", "set", "img", "dirs", "auto", "obstr", "class", "measured",
              "in 1x", "in 3x", "worst |error| / total");
  std::vector<TModeOutcome> outcomes;
  std::vector<TPupilOutcome> pupils;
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
    if (!AnalyseSet(c, folder, run, pupils, reason)) {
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
      o.Sigma = TotalSigma(fit, int(j));
      if (run.Validated && j < run.Validation.Systematic.size()) o.Systematic = run.Validation.Systematic[j];
      if (run.Validated && j < run.Validation.Floor.size()) o.Floor = run.Validation.Floor[j];
      o.Class = className;
      o.Note = StrFormat("%d images, %d direction(s), %d auto side(s), obstruction %.2f%s", int(c.Scene.Images.size()),
                         c.Directions, unknown, c.Scene.Instrument.Obstruction, DisturbanceText(c).c_str());
      ++measured;
      within1 += o.Ratio() <= 1;
      within3 += o.Ratio() <= 3;
      if (o.Ratio() > worst) {
        worst = o.Ratio();
        worstMode = o.Mode;
      }
      outcomes.push_back(o);
    }
    std::string failedChecks, failedTexts;
    for (const TRonchiCheck& check : run.Validation.Checks)
      if (run.Validated && check.Evaluated && !check.Passed) {
        failedChecks += (failedChecks.empty() ? "" : ", ") + check.Name;
        failedTexts += "       " + check.Name + ": " + check.Text + "\n";
      }
    const std::string dropped = DroppedModeNames(fit);
    std::printf("%4d %3d %4d %6d %7.2f %-8s %8d %7d %7d  %.2f (%s)%s%s%s\n", index + 1, int(c.Scene.Images.size()),
                c.Directions, unknown, c.Scene.Instrument.Obstruction, className.c_str(), measured, within1, within3,
                worst, worstMode.c_str(), dropped.empty() ? "" : ("  dropped: " + dropped).c_str(),
                failedChecks.empty() ? "" : ("  failed: " + failedChecks).c_str(), DisturbanceText(c).c_str());
    if (verbose) {
      std::printf("%s       pupil radius error / sigma, px:", failedTexts.c_str());
      for (size_t i = pupils.size() - c.Scene.Images.size(); i < pupils.size(); ++i)
        std::printf(" %+.2f/%.2f", pupils[i].RadiusError, pupils[i].RadiusSigma);
      std::printf("\n");
    }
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
  std::printf("Within 1 x the total uncertainty: %.1f %% (goal %.0f %%; a Gaussian error would give 68.3 %%)\n",
              100 * share(1, all).first, 100 * kGoalOne);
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
  if (!pupils.empty()) {
    double radiusSquares = 0, sigmaSum = 0;
    int radius1 = 0, radius3 = 0, centre3 = 0;
    for (const TPupilOutcome& p : pupils) {
      radiusSquares += p.RadiusError * p.RadiusError;
      sigmaSum += p.RadiusSigma;
      radius1 += std::abs(p.RadiusError) <= p.RadiusSigma;
      radius3 += std::abs(p.RadiusError) <= 3 * p.RadiusSigma;
      centre3 += p.CentreError <= 3 * p.CentreSigma;
    }
    const double count = double(pupils.size());
    std::printf("Pupils of %d images: radius error rms %.3f px, mean reported sigma %.3f px; radius within 1 x / 3 x "
                "its sigma %.1f %% / %.1f %%, centre within 3 x %.1f %%\n",
                int(pupils.size()), std::sqrt(radiusSquares / count), sigmaSum / count, 100 * radius1 / count,
                100 * radius3 / count, 100 * centre3 / count);
  }
  std::sort(outcomes.begin(), outcomes.end(),
            [](const TModeOutcome& a, const TModeOutcome& b) { return a.Ratio() > b.Ratio(); });
  std::printf("\nWorst cases:\n");
  for (int i = 0; i < std::min(kWorstShown, total); ++i) {
    const TModeOutcome& o = outcomes[size_t(i)];
    std::printf("  set %2d  %-28s error %8.2f nm  total %7.2f nm (sigma %.2f, systematic %.2f, floor %.2f)  ratio %6.2f  "
                "%s, %s\n",
                o.Set, o.Mode.c_str(), o.Error, o.Total, o.Sigma, o.Systematic, o.Floor, o.Ratio(), o.Class.c_str(),
                o.Note.c_str());
  }
  const auto oneDirection = [](const TModeOutcome& o) { return o.Directions == 1; };
  const bool met = share(3, all).first >= kGoal && share(1, all).first >= kGoalOne &&
                   (share(3, oneDirection).second == 0 || share(3, oneDirection).first >= kGoalOneDirection);
  std::printf("\nGoals (%.0f %% within 3 x, %.0f %% within 1 x, one direction %.0f %% within 3 x): %s\n", 100 * kGoal,
              100 * kGoalOne, 100 * kGoalOneDirection, met ? "met" : "NOT met");
  return met ? 0 : 2;
}
