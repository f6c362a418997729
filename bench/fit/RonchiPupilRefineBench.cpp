// Whether the Ronchi fit can put a wrong pupil circle right by itself.
//
// The model predicts the intensity of every pupil pixel, so the data may
// tell where the pupil lies. Two ways are measured on simulated sets whose
// circles are handed to the fit wrong, as the pupil search found them on
// hard pictures (stray light beside a small mirror, a rim dimming gradually,
// a fast paraboloid a few mm outside its centre of curvature):
//
// - in the fit: each image's centre and a common radius scale as further
//   unknowns of the fit, emulated from outside by a coordinate search on
//   the fit's own cost (each trial circle resampled and fitted again, the
//   modes starting from the last fit), so that the figures show what such
//   parameters would converge to;
// - rim matching after the fit: the fitted model carried out to the rim and
//   beyond, compared with the picture across a band about the rim (per
//   sector of the rim a free amplitude falling linearly with the radius and
//   free levels inside and outside), the circle moved and scaled to fit that
//   band best, then the set fitted again (twice at most).
//
// BM_PupilRefinement prints one table: per case and way the circle error
// (largest over the images of the centre distance and the radius error, px),
// the coma, astigmatism and spherical (or conic) errors against the truth,
// the wall time and the fits it took.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/RonchiText.h"
#include "fit/RonchiCentre.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiPupilRefine.h"
#include "fit/RonchiValidation.h"
#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kGrid = 121;
constexpr double kRimMargin = 0.05;

// One image of a case: its picture as measured, its true circle and the
// circle handed to the fit.
struct TCaseImage {
  TRonchiFrame Frame;  // measured; its circle is the one given to the fit
  double TrueX = 0, TrueY = 0, TrueR = 0;
  double Distance = 0, LineNormal = 0, Density = 0;
  std::string Name;
};

struct TCase {
  std::string Name;
  std::vector<TCaseImage> Images;
  TRonchiFitOptions Options;
  TRonchiModes Truth;     // figure error, nm
  double TrueConic = 0;   // at the centre
  bool AtCentre = false;
};

struct TCircle {
  double X = 0, Y = 0, R = 0;
};

// ---------------------------------------------------------------- scenes

TRonchiSimScene FocusScene(int width, int height, double cx, double cy, double r, const TRonchiModes& modes) {
  TRonchiSimScene s;
  s.Instrument.Aperture = 200;
  s.Instrument.FocalLength = 1000;
  s.Modes = modes;
  s.Camera = {.Width = width, .Height = height, .CentreX = cx, .CentreY = cy, .Radius = r, .Mirror = false,
              .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = 0.04;
  s.Photometry.Signal = 0.6;
  s.Photometry.Veil = 0.01;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.RimSoftness = 1.0;
  s.Photometry.Seed = 7;
  const double normals[4] = {20, 110, 20, 110}, distances[4] = {-2.5, -2.5, 2.5, 2.5};
  for (int i = 0; i < 4; ++i) {
    TRonchiSimExposure e;
    e.Name = StrFormat("focus-%d", i + 1);
    e.Density = 16;
    e.Distance = distances[i];
    e.LineNormal = normals[i];
    e.Shift = 0.013 * (i + 1);
    s.Images.push_back(e);
  }
  return s;
}

TRonchiSimScene CentreScene(double focalRatio) {
  TRonchiSimScene s;
  s.Instrument.Aperture = 250;
  s.Instrument.TestGeometry = kSimTestAtCentre;
  s.Instrument.RocMm = 2 * focalRatio * 250;
  s.Instrument.ConicConstant = -1;
  s.Instrument.SourceMoves = true;
  s.Camera = {.Width = 1000, .Height = 900, .CentreX = 497.3, .CentreY = 452.6, .Radius = 380, .Mirror = false,
              .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = 0.03;
  s.Photometry.GradientX = 0.01;
  s.Photometry.Signal = 0.65;
  s.Photometry.Veil = 0.02;
  s.Photometry.IlluminationR2 = -0.05;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.RimSoftness = 1.0;
  s.Photometry.Seed = 11;
  const double offsets[4] = {5, 5, 6, 6}, normals[4] = {0, 90, 0, 90};
  for (int i = 0; i < 4; ++i) {
    TRonchiSimExposure e;
    e.Name = StrFormat("centre-%d", i + 1);
    e.Density = 3.94;
    e.Distance = offsets[i];
    e.LineNormal = normals[i];
    e.Shift = 0.05 + 0.03 * i;
    e.LineBlur = 0.06;
    s.Images.push_back(e);
  }
  return s;
}

// Measures every image of the scene (after an optional JPEG round trip) and
// hands the fit the circle moved by (dx, dy) and scaled by scale per image.
TCase MakeCase(const std::string& name, const TRonchiSimScene& scene, int jpeg, bool colour,
               const std::vector<TCircle>& errors) {
  TCase c;
  c.Name = name;
  c.AtCentre = scene.Instrument.TestGeometry == kSimTestAtCentre;
  c.TrueConic = scene.Instrument.ConicConstant;
  c.Truth = scene.Modes;
  TRonchiFitOptions& o = c.Options;
  o = DefaultFitOptions();
  o.Instrument.Aperture = scene.Instrument.Aperture;
  o.Instrument.FocalLength = scene.Instrument.FocalLength;
  if (c.AtCentre) {
    o.Instrument.TestGeometry = kTestAtCentre;
    o.Instrument.RocMm = scene.Instrument.RocMm;
    o.Instrument.ConicConstant = scene.Instrument.ConicConstant;
    o.Instrument.SourceMoves = scene.Instrument.SourceMoves;
    o.Instrument.FocalLength = scene.Instrument.RocMm / 2;
  }
  for (size_t i = 0; i < scene.Images.size(); ++i) {
    TRonchiSimImage sim = SimulateRonchigram(scene, int(i));
    double fullScale = sim.Truth.FullScale;
    TDoubleImage picture = std::move(sim.Image);
    if (jpeg > 0) {
      picture = SimJpegRoundTrip(picture, fullScale, jpeg, colour);
      fullScale = 255;
    }
    TCaseImage image;
    std::string message;
    if (!MeasureRonchigram(picture, fullScale, TPupilOptions{}, image.Frame, message))
      throw std::runtime_error("measurement failed: " + message);
    image.TrueX = sim.Truth.CentreX;
    image.TrueY = sim.Truth.CentreY;
    image.TrueR = sim.Truth.Radius;
    const TCircle& e = errors[std::min(i, errors.size() - 1)];
    image.Frame.CentreX = image.TrueX + e.X;
    image.Frame.CentreY = image.TrueY + e.Y;
    image.Frame.Radius = image.TrueR * e.R;
    image.Distance = scene.Images[i].Distance;
    image.LineNormal = scene.Images[i].LineNormal;
    image.Density = scene.Images[i].Density;
    image.Name = sim.Truth.Name;
    c.Images.push_back(std::move(image));
  }
  return c;
}

// ---------------------------------------------------------------- fitting

TRonchiObservations Observe(const TCase& c, const std::vector<TCircle>& circles) {
  TRonchiObservations observations;
  for (size_t i = 0; i < c.Images.size(); ++i) {
    TRonchiFrame frame = c.Images[i].Frame;
    frame.CentreX = circles[i].X;
    frame.CentreY = circles[i].Y;
    frame.Radius = circles[i].R;
    TRonchiObservation o;
    o.Name = c.Images[i].Name;
    if (!ResamplePupilFrame(frame, 0, false, kGrid, kRimMargin, 0, o.Image, o.Mask, o.Pupil))
      throw std::runtime_error("resampling failed");
    SetPupilSigma(frame, o);
    o.Grating.Density = c.Images[i].Density;
    o.Grating.LineNormal = c.Images[i].LineNormal;
    o.Grating.Distance = c.Images[i].Distance;
    observations.push_back(std::move(o));
  }
  return observations;
}

std::vector<TCircle> GivenCircles(const TCase& c) {
  std::vector<TCircle> circles;
  for (const TCaseImage& image : c.Images) circles.push_back({image.Frame.CentreX, image.Frame.CentreY, image.Frame.Radius});
  return circles;
}

std::vector<TCircle> TrueCircles(const TCase& c) {
  std::vector<TCircle> circles;
  for (const TCaseImage& image : c.Images) circles.push_back({image.TrueX, image.TrueY, image.TrueR});
  return circles;
}

double CircleError(const TCase& c, const std::vector<TCircle>& circles) {
  double worst = 0;
  for (size_t i = 0; i < c.Images.size(); ++i) {
    const TCaseImage& t = c.Images[i];
    worst = std::max({worst, std::hypot(circles[i].X - t.TrueX, circles[i].Y - t.TrueY),
                      std::fabs(circles[i].R - t.TrueR)});
  }
  return worst;
}

struct TFitRun {
  bool Ok = false;
  TRonchiFitResult Result;
  std::vector<TCircle> Circles;
};

TFitRun Fit(const TCase& c, const std::vector<TCircle>& circles, const TRonchiFitOptions& options) {
  TFitRun run;
  run.Circles = circles;
  std::string error;
  run.Ok = FitRonchi(Observe(c, circles), options, run.Result, error);
  return run;
}

double Mode(const TRonchiModes& modes, int n, int m) {
  for (const TRonchiMode& mode : modes)
    if (mode.N == n && mode.M == m) return mode.Coefficient;
  return 0;
}

// ------------------------------------------------------ the rim matching

struct TRefined {
  TFitRun Run;
  int Fits = 0;
  int Iterations = 0;
  double Seconds = 0;
};

// FitRonchiSetAtRim from the circles: its time and re-fits beyond the first fit.
TRefined RimMatching(const TCase& c, const std::vector<TCircle>& circles) {
  const auto t0 = std::chrono::steady_clock::now();
  TRefined out;
  TRonchiObservations observations = Observe(c, circles);
  std::vector<TRonchiPupilSource> sources;
  for (size_t i = 0; i < c.Images.size(); ++i) {
    TRonchiFrame frame = c.Images[i].Frame;
    frame.CentreX = circles[i].X;
    frame.CentreY = circles[i].Y;
    frame.Radius = circles[i].R;
    sources.push_back(MakePupilSource(TRonchiPupilRegion{}, frame, circles[i].R, 0, kGrid, kRimMargin, 0, {}, true));
  }
  double ratio = 0;
  std::string error;
  TRonchiRimRefinement refinement;
  out.Run.Ok = FitRonchiSetAtRim(observations, sources, std::vector<bool>(c.Images.size(), false), c.Options,
                                 out.Run.Result, ratio, error, &refinement);
  for (const TRonchiPupilSource& s : sources) out.Run.Circles.push_back({s.CentreX, s.CentreY, s.Radius});
  out.Fits = refinement.Refits;
  out.Iterations = out.Run.Result.Iterations;
  out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

// ------------------------------------------- the circle as fit unknowns

// Coordinate search of each image's centre and a common radius scale on the
// fit's cost: parabolas through three quick fits per coordinate, twice.
TRefined CostSearch(const TCase& c, const TFitRun& first) {
  const auto t0 = std::chrono::steady_clock::now();
  TRefined out;
  TRonchiFitOptions quick = c.Options;
  quick.Restarts = 0;
  quick.MaxIterations = 40;
  std::vector<TCircle> circles = first.Circles;
  TDoubleVector start;
  for (const TRonchiMode& m : first.Result.Modes) start.push_back(m.Coefficient);
  quick.InitialValues = start;
  auto cost = [&](const std::vector<TCircle>& trial) {
    TFitRun run = Fit(c, trial, quick);
    ++out.Fits;
    out.Iterations += run.Result.Iterations;
    return run.Ok ? run.Result.BestCost : std::numeric_limits<double>::infinity();
  };
  double current = cost(circles);
  const int k = int(c.Images.size());
  for (int round = 0; round < 2; ++round) {
    const double h = round == 0 ? 0.01 : 0.003;  // of the radius
    for (int coordinate = 0; coordinate < 2 * k + 1; ++coordinate) {
      auto moved = [&](double t) {
        std::vector<TCircle> trial = circles;
        if (coordinate == 2 * k) {
          for (TCircle& circle : trial) circle.R *= 1 + t;
        } else {
          TCircle& circle = trial[size_t(coordinate / 2)];
          (coordinate % 2 ? circle.Y : circle.X) += t * circle.R;
        }
        return trial;
      };
      const double minus = cost(moved(-h)), plus = cost(moved(h));
      const double curvature = plus + minus - 2 * current;
      double t = 0;
      if (curvature > 0) t = std::clamp(0.5 * h * (minus - plus) / curvature, -3 * h, 3 * h);
      else t = plus < minus ? h : -h;
      const std::vector<TCircle> trial = moved(t);
      const double value = cost(trial);
      if (value < current) {
        current = value;
        circles = trial;
      }
    }
  }
  out.Run = Fit(c, circles, c.Options);
  ++out.Fits;
  out.Iterations += out.Run.Result.Iterations;
  out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

// ------------------------------------------------------------- the table

std::string Figures(const TCase& c, const TFitRun& run) {
  if (!run.Ok) return "fit failed";
  const TRonchiModes& m = run.Result.Modes;
  const double comaX = Mode(m, 3, 1) - Mode(c.Truth, 3, 1), comaY = Mode(m, 3, -1) - Mode(c.Truth, 3, -1);
  const double astig0 = Mode(m, 2, 2) - Mode(c.Truth, 2, 2), astig45 = Mode(m, 2, -2) - Mode(c.Truth, 2, -2);
  std::string text = StrFormat("coma %+7.1f %+7.1f  astig %+6.1f %+6.1f", comaX, comaY, astig0, astig45);
  if (c.AtCentre)
    text += StrFormat("  conic %+.4f", run.Result.Conic.Measured - c.TrueConic);
  else
    text += StrFormat("  spher %+6.1f", Mode(m, 4, 0) - Mode(c.Truth, 4, 0));
  // The coma's and the spherical's (conic's) errors in units of their uncertainty.
  double comaZ = 0, sphericalZ = 0;
  for (size_t j = 0; j < m.size(); ++j) {
    const double sigma = TotalSigma(run.Result, int(j));
    if (!(sigma > 0)) continue;
    const double z = std::fabs(m[j].Coefficient - Mode(c.Truth, m[j].N, m[j].M)) / sigma;
    if (m[j].N == 3) comaZ = std::max(comaZ, z);
    if (m[j].N == 4 && !c.AtCentre) sphericalZ = z;
  }
  if (c.AtCentre && run.Result.Conic.Sigma > 0)
    sphericalZ = std::fabs(run.Result.Conic.Measured - c.TrueConic) / run.Result.Conic.Sigma;
  return text + StrFormat("  /sd %5.1f %5.1f", comaZ, sphericalZ);
}

void PrintRow(const TCase& c, const char* way, const TFitRun& run, double seconds, int fits, int iterations) {
  std::printf("%-34s %-18s %7.2f  %s  %6.1f s %3d fits %5d it\n", c.Name.c_str(), way, CircleError(c, run.Circles),
              Figures(c, run).c_str(), seconds, fits, iterations);
  std::fflush(stdout);
}

void RunCase(const TCase& c) {
  auto timed = [&](const std::vector<TCircle>& circles) {
    const auto t0 = std::chrono::steady_clock::now();
    TFitRun run = Fit(c, circles, c.Options);
    return std::make_pair(run, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  const auto [truth, truthSeconds] = timed(TrueCircles(c));
  PrintRow(c, "true circles", truth, truthSeconds, 1, truth.Result.Iterations);
  const auto [given, givenSeconds] = timed(GivenCircles(c));
  PrintRow(c, "given circles", given, givenSeconds, 1, given.Result.Iterations);
  const TRefined rim = RimMatching(c, GivenCircles(c));
  PrintRow(c, "+ rim matching", rim.Run, rim.Seconds, rim.Fits, rim.Iterations);
  const TRefined search = CostSearch(c, given);
  PrintRow(c, "+ circle in fit", search.Run, search.Seconds, search.Fits, search.Iterations);
  // A clean case must not move: rim matching from the true circles.
  const TRefined clean = RimMatching(c, TrueCircles(c));
  PrintRow(c, "true + rim match", clean.Run, clean.Seconds, clean.Fits, clean.Iterations);
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  const TRonchiModes focusTruth = {{2, -2, 0}, {2, 2, -40}, {3, -1, 0}, {3, 1, 0}, {4, 0, 100}};
  {
    // Stray light beside a small mirror: the circle as the search took it,
    // taking in mirror and glow (radius 518 for 300, centre 104 px off).
    const double w = 1600, h = 1200, r = 300, cx = 0.48 * w, cy = 0.45 * h;
    TRonchiSimScene s = FocusScene(int(w), int(h), cx, cy, r, focusTruth);
    s.Photometry.GlowLevel = 0.4;
    s.Photometry.GlowSigma = r;
    s.Photometry.GlowX = cx + 1.3 * r * std::cos(2.3);
    s.Photometry.GlowY = cy + 1.3 * r * std::sin(2.3);
    cases.push_back(MakeCase("1 glow, r +73 %, c 104 px", s, 85, true, {{90, 52, 518.0 / 300}}));
    cases.push_back(MakeCase("1b glow, r +2 %, c 2 px", s, 85, true, {{-1.4, 1.4, 1.02}}));
  }
  {
    TRonchiSimScene s = FocusScene(1000, 900, 503.1, 441.7, 340, focusTruth);
    s.Photometry.VignetteStart = 0.55;
    s.Photometry.VignetteRim = 0.15;
    cases.push_back(MakeCase("2 dimming rim, r -6 %, c 6 px", s, 0, false, {{4.2, -4.3, 0.94}}));
  }
  {
    const TRonchiSimScene s = CentreScene(3.3);
    cases.push_back(MakeCase("3 f/3.3 +5/+6 mm, r -2 %, c 2.2", s, 0, false,
                             {{0, 0, 1}, {0, 0, 1}, {1.6, -1.5, 372.6 / 380}, {0, 0, 373.8 / 380}}));
  }
  return cases;
}

void BM_PupilRefinement(benchmark::State& state) {
  for (auto _ : state) {
    std::printf("%-34s %-18s %7s  %s\n", "case", "circles", "err px",
                "errors nm: coma X, Y  astig 0, 45  spherical (conic)  /sd: coma, spher. (conic)  time, fits, LM iterations");
    for (const TCase& c : Cases()) RunCase(c);
  }
}
BENCHMARK(BM_PupilRefinement)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
