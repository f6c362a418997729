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
// - rim matching after the fit (FitRonchiSetAtRim): the fitted model carried
//   out to the rim and beyond, compared with the picture across a band about
//   the rim (per sector of the rim a free amplitude falling linearly with the
//   radius and free levels inside and outside), the circle moved and scaled
//   to fit that band best, then the set fitted again (twice at most); a
//   circle that departs from the other pictures' is also tried at theirs,
//   each judged with a model fitted with it.
//
// The last case hands the fit the circles as the pupil search finds them
// on the fast paraboloid (one misses the rim along a dark band).
//
// BM_PupilRefinement prints one table: per case and way the circle error
// (largest over the images of the centre distance and the radius error, px),
// the coma, astigmatism and spherical (or conic) errors against the truth
// and in units of the fit's own uncertainty, the wall time (rim matching:
// with its first fit), the fits after the first and the Levenberg-Marquardt
// iterations (of the last fit; of all fits of the search).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/RonchiText.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiPupilRefine.h"
#include "support/fit/RonchiRimCases.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct TRun {
  bool Ok = false;
  TRonchiFitResult Result;
  std::vector<TRimCircle> Circles;
  int Fits = 0;        // fits after the first
  int Iterations = 0;  // Levenberg-Marquardt iterations of the last fit, or of all the fits of a search
  double Seconds = 0;
};

TRun Fit(const TRimCase& c, const std::vector<TRimCircle>& circles, const TRonchiFitOptions& options) {
  TRun run;
  const auto t0 = std::chrono::steady_clock::now();
  run.Circles = circles;
  std::string error;
  run.Ok = FitRonchi(RimCaseObservations(c, circles), options, run.Result, error);
  run.Iterations = run.Result.Iterations;
  run.Seconds = Seconds(t0);
  return run;
}

// FitRonchiSetAtRim from the circles.
TRun RimMatching(const TRimCase& c, const std::vector<TRimCircle>& circles) {
  TRun run;
  const auto t0 = std::chrono::steady_clock::now();
  TRonchiObservations observations = RimCaseObservations(c, circles);
  std::vector<TRonchiPupilSource> sources = RimCaseSources(c, circles);
  double ratio = 0;
  std::string error;
  TRonchiRimRefinement refinement;
  run.Ok = FitRonchiSetAtRim(observations, sources, std::vector<bool>(c.Images.size(), false), c.Options, run.Result,
                             ratio, error, &refinement);
  run.Circles = SourceCircles(sources);
  run.Fits = refinement.Refits;
  run.Iterations = run.Result.Iterations;
  run.Seconds = Seconds(t0);
  return run;
}

// The circle as unknowns of the fit, emulated: a coordinate search of each
// image's centre and a common radius scale on the fit's own cost, parabolas
// through three quick fits (no restarts, 40 iterations, modes from the last
// fit) per coordinate, twice, then the full fit.
TRun CostSearch(const TRimCase& c, const TRun& first) {
  TRun out;
  const auto t0 = std::chrono::steady_clock::now();
  TRonchiFitOptions quick = c.Options;
  quick.Restarts = 0;
  quick.MaxIterations = 40;
  for (const TRonchiMode& m : first.Result.Modes) quick.InitialValues.push_back(m.Coefficient);
  std::vector<TRimCircle> circles = first.Circles;
  auto cost = [&](const std::vector<TRimCircle>& trial) {
    const TRun run = Fit(c, trial, quick);
    ++out.Fits;
    out.Iterations += run.Iterations;
    return run.Ok ? run.Result.BestCost : std::numeric_limits<double>::infinity();
  };
  double current = cost(circles);
  const int k = int(c.Images.size());
  for (int round = 0; round < 2; ++round) {
    const double h = round == 0 ? 0.01 : 0.003;  // of the radius
    for (int coordinate = 0; coordinate < 2 * k + 1; ++coordinate) {
      auto moved = [&](double t) {
        std::vector<TRimCircle> trial = circles;
        if (coordinate == 2 * k) {
          for (TRimCircle& circle : trial) circle.R *= 1 + t;
        } else {
          TRimCircle& circle = trial[size_t(coordinate / 2)];
          (coordinate % 2 ? circle.Y : circle.X) += t * circle.R;
        }
        return trial;
      };
      const double minus = cost(moved(-h)), plus = cost(moved(h));
      const double curvature = plus + minus - 2 * current;
      const double t = curvature > 0 ? std::clamp(0.5 * h * (minus - plus) / curvature, -3 * h, 3 * h)
                                     : (plus < minus ? h : -h);
      const std::vector<TRimCircle> trial = moved(t);
      const double value = cost(trial);
      if (value < current) {
        current = value;
        circles = trial;
      }
    }
  }
  const TRun last = Fit(c, circles, c.Options);
  out.Ok = last.Ok;
  out.Result = last.Result;
  out.Circles = circles;
  out.Iterations += last.Iterations;
  out.Seconds = Seconds(t0);
  return out;
}

std::string Figures(const TRimCase& c, const TRun& run) {
  if (!run.Ok) return "fit failed";
  const TRonchiModes& m = run.Result.Modes;
  auto error = [&](int n, int mm) { return ModeCoefficient(m, n, mm) - ModeCoefficient(c.Truth, n, mm); };
  std::string text = StrFormat("coma %+6.1f %+6.1f  astig %+6.1f %+6.1f", error(3, 1), error(3, -1), error(2, 2),
                               error(2, -2));
  if (c.AtCentre)
    text += StrFormat("  conic %+.4f", run.Result.Conic.Measured - c.TrueConic);
  else
    text += StrFormat("  spher %+6.1f", error(4, 0));
  // The coma's and the spherical's (conic's) errors in units of the fit's uncertainty.
  double comaZ = 0, sphericalZ = 0;
  for (size_t j = 0; j < m.size(); ++j) {
    const double sigma = TotalSigma(run.Result, int(j));
    if (!(sigma > 0)) continue;
    const double z = std::fabs(error(m[j].N, m[j].M)) / sigma;
    if (m[j].N == 3) comaZ = std::max(comaZ, z);
    if (m[j].N == 4 && !c.AtCentre) sphericalZ = z;
  }
  if (c.AtCentre && run.Result.Conic.Sigma > 0)
    sphericalZ = std::fabs(run.Result.Conic.Measured - c.TrueConic) / run.Result.Conic.Sigma;
  return text + StrFormat("  /sd %5.1f %5.1f", comaZ, sphericalZ);
}

void PrintRow(const TRimCase& c, const char* way, const TRun& run) {
  std::printf("%-34s %-18s %7.2f  %s  %5.1f s %3d %5d\n", c.Name.c_str(), way, CircleError(c, run.Circles),
              Figures(c, run).c_str(), run.Seconds, run.Fits, run.Iterations);
  std::fflush(stdout);
}

void BM_PupilRefinement(benchmark::State& state) {
  for (auto _ : state) {
    std::printf("%-34s %-18s %7s  %-72s %7s %3s %5s\n", "case", "circles", "err px",
                "errors, nm: coma X, Y  astig 0, 45  spherical (conic)  /sd coma, sph.", "time", "+fit", "LM it");
    for (TRimCaseKind kind : {TRimCaseKind::GlowWide, TRimCaseKind::GlowNear, TRimCaseKind::DimmingRim,
                              TRimCaseKind::FastParaboloid, TRimCaseKind::FastParaboloidAsFound}) {
      const TRimCase c = MakeRimCase(kind);
      PrintRow(c, "true circles", Fit(c, TrueCircles(c), c.Options));
      const TRun given = Fit(c, GivenCircles(c), c.Options);
      PrintRow(c, "given circles", given);
      PrintRow(c, "+ rim matching", RimMatching(c, GivenCircles(c)));
      PrintRow(c, "+ circle in fit", CostSearch(c, given));
      // A right circle must stay where it is.
      PrintRow(c, "true + rim match", RimMatching(c, TrueCircles(c)));
    }
  }
}
BENCHMARK(BM_PupilRefinement)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
