#include "fit/RonchiPupilRefine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "fit/RonchiCentre.h"
#include "fit/RonchiFitInternal.h"
#include "fit/RonchiZernike.h"
#include "measure/RonchiImageOps.h"

namespace {

constexpr double kPi = std::numbers::pi;

// The band about the circle the fit used, normalised radii: from well inside
// the analysed radius to just inside the reach of the pupil region.
constexpr double kBandInner = 0.80, kBandOuter = 1.08;
// At most this many band pixels are read (a regular subsample beyond).
constexpr double kBandSamples = 150000;
// Sectors of the rim, each with its own amplitude and levels.
constexpr int kSectors = 36;
// Blur of the rim in the model, px: the camera's and the pixels' own.
constexpr double kRimBlurPx = 1.2;
// Radius scan before the simplex: relative half-range and step.
constexpr double kScanRange = 0.07, kScanStep = 0.005;
// Centre scan: directions, and steps of a share of the radius in each.
constexpr int kScanDirections = 12;
constexpr int kScanShiftSteps = 4;
constexpr double kScanShiftStep = 0.01;
// Farthest a matched circle may lie from the one given, share of its radius.
constexpr double kMatchReach = 0.10;
// Below this agreement of model and image the model is not carried to the rim.
constexpr double kMinCorrelation = 0.9;
// The set's circle is tried only where its rim lies inside this band about
// the picture's own circle (share of its radius).
constexpr double kSetBandInner = 0.85, kSetBandOuter = 1.06;
// Rim matchings and re-fits after the first fit.
constexpr int kRounds = 2;

// The fitted model of one image as a function of the normalised pupil
// coordinates (u, v) of the circle it was fitted with.
class TRimModel {
 public:
  TRimModel(const TRonchiFitResult& fit, const TRonchiFitOptions& options, const TRonchiObservation& observation,
            int index) {
    const TRonchiImageFit& image = fit.Images[size_t(index)];
    const TRonchiInstrument& instrument = options.Instrument;
    TRonchiModes modes = fit.Modes;
    double f = instrument.FocalLength, z = image.Z;
    // At the centre the rays see the wavefront there: the fitted modes stand
    // for the ideal conic inside the analysed radius only (its higher orders
    // grow fast towards the rim of a fast mirror), so the ideal enters
    // exactly, less its defocus part (the model's focus shift s, a ray
    // slope k x with k = s / (R (R - s))), and the modes with the ideal's
    // share taken off.
    const bool atCentre = fit.Conic.Active;
    double defocusSlope = 0;
    if (atCentre) {
      modes = fit.Conic.CentreModes;
      for (size_t j = 0; j < modes.size() && j < fit.Conic.IdealModes.size(); ++j)
        modes[j].Coefficient -= fit.Conic.IdealModes[j].Coefficient;
      const double shift = fit.Conic.FocusShift, roc = instrument.RocMm;
      f = CentreFitInstrument(instrument, shift).FocalLength;
      z = CentreFitDistance(instrument, shift, image.Z);
      defocusSlope = shift / (roc * (roc - shift));
    }
    const double halfAperture = instrument.Aperture / 2;
    const double theta = image.LineNormal * kPi / 180;
    const double ct = std::cos(theta), st = std::sin(theta);
    const double slopeFactor = -(f + z) * PassFactor(instrument) * 1e-6 / halfAperture;
    const double density = observation.Grating.Density;
    const TRonchiProfileTable table = BuildProfileTable(image.LineBlur, image.Duty);
    profile_.resize(kProfileSteps);
    for (int i = 0; i < kProfileSteps; ++i) profile_[size_t(i)] = RonchiProfile(table, double(i) / kProfileSteps).Value;
    phase_ = TDoubleImage(kPhaseGrid, kPhaseGrid);
    ParallelFor(kPhaseGrid, [&](int row) {
      const double v = -kReach + 2 * kReach * row / (kPhaseGrid - 1);
      for (int col = 0; col < kPhaseGrid; ++col) {
        const double u = -kReach + 2 * kReach * col / (kPhaseGrid - 1);
        const TZernikePoint w = EvaluateModes(modes, u, v);
        double gx = -z / f * u * halfAperture + slopeFactor * w.Dx;
        double gy = -z / f * v * halfAperture + slopeFactor * w.Dy;
        const double rho = std::hypot(u, v);
        if (atCentre && rho > 0) {
          const double r = rho * halfAperture;  // mm
          double slope = 0;                     // nm per mm
          if (instrument.RocMm * instrument.RocMm > (1 + instrument.ConicConstant) * r * r)
            ConicWavefrontAtCentre(r, instrument.RocMm, instrument.ConicConstant, instrument.RocMm, instrument.RocMm,
                                   &slope);
          const double radial = slope * 1e-6 - defocusSlope * r;  // rad
          gx -= (f + z) * PassFactor(instrument) * radial * u / rho;
          gy -= (f + z) * PassFactor(instrument) * radial * v / rho;
        }
        phase_.At(row, col) = (gx * ct + gy * st - image.Shift) * density;
      }
    });
  }

  // The bar profile at (u, v): 1 in a bright gap, 0 on a dark line.
  double Profile(double u, double v) const {
    const double scale = (kPhaseGrid - 1) / (2 * kReach);
    const double x = std::clamp((u + kReach) * scale, 0.0, kPhaseGrid - 1.001);
    const double y = std::clamp((v + kReach) * scale, 0.0, kPhaseGrid - 1.001);
    const int x0 = int(x), y0 = int(y);
    const double fx = x - x0, fy = y - y0;
    const double p = (1 - fy) * ((1 - fx) * phase_.At(y0, x0) + fx * phase_.At(y0, x0 + 1)) +
                     fy * ((1 - fx) * phase_.At(y0 + 1, x0) + fx * phase_.At(y0 + 1, x0 + 1));
    double q = (p - std::floor(p)) * kProfileSteps;
    const int i0 = std::min(int(q), kProfileSteps - 1);
    q -= i0;
    return (1 - q) * profile_[size_t(i0)] + q * profile_[size_t((i0 + 1) % kProfileSteps)];
  }

 private:
  // One period of the profile, and the phase (periods) on a grid over
  // [-kReach, kReach]^2: the wavefront is smooth, so bilinear interpolation
  // of its phase is exact to far below a pixel.
  static constexpr int kProfileSteps = 1024;
  static constexpr double kReach = 1.15;
  static constexpr int kPhaseGrid = 461;
  TDoubleVector profile_;
  TDoubleImage phase_;
};

struct TBandPixel {
  double X = 0, Y = 0;    // px of the picture
  double Value = 0;       // normalised as the fit's grid
  double Profile = 0;     // the model's bar profile there
  int Sector = 0;
};

// Normalised pupil coordinates of the observation's grid at picture point (x, y).
void PupilCoordinates(const TRonchiPupilSource& s, double x, double y, double& u, double& v) {
  const double c = std::cos(s.Angle * kPi / 180), n = std::sin(s.Angle * kPi / 180);
  const double px = (x - s.CentreX) / s.Radius, py = (y - s.CentreY) / s.Radius;
  // The inverse of the resampling's turn: x = (sin a v + cos a u) r, y = (cos a v - sin a u) r.
  u = c * px - n * py;
  v = n * px + c * py;
}

// The band about the circle of S, with the bar profile of the model fitted
// with the circle of Drawn (the observation's, whose coordinates the model has).
std::vector<TBandPixel> RimBand(const TRonchiPupilSource& s, const TRonchiPupilSource& drawn, const TRimModel& model) {
  std::vector<TBandPixel> band;
  double divisor = s.BrightLevel - s.BackgroundLevel;
  if (!(divisor > 0)) divisor = 1;
  const double r = s.Radius;
  const double area = kPi * (kBandOuter * kBandOuter - kBandInner * kBandInner) * r * r;
  const int stride = std::max(1, int(std::ceil(std::sqrt(area / kBandSamples))));
  const int x0 = std::max(s.X0, int(std::floor(s.CentreX - kBandOuter * r)));
  const int y0 = std::max(s.Y0, int(std::floor(s.CentreY - kBandOuter * r)));
  const int x1 = std::min(s.X0 + s.BoxWidth - 1, int(std::ceil(s.CentreX + kBandOuter * r)));
  const int y1 = std::min(s.Y0 + s.BoxHeight - 1, int(std::ceil(s.CentreY + kBandOuter * r)));
  const double vaneMargin = 0.01 + 2.0 / r;
  for (int y = y0; y <= y1; y += stride) {
    // Only the row's kept span has pixels.
    const size_t row = size_t(y - s.Y0);
    const int first = s.X0 + s.RowFirst[row];
    const int last = first + int(s.RowStart[row + 1] - s.RowStart[row]) - 1;
    for (int x = x0; x <= x1; x += stride) {
      if (x < first || x > last) continue;
      const double dx = (x - s.CentreX) / r, dy = (y - s.CentreY) / r;
      const double rho = std::hypot(dx, dy);
      if (rho < kBandInner || rho > kBandOuter) continue;
      // The vanes' shadows are dark whatever the bands do.
      if (OnSpiderVane(s.Spider, dx, dy, vaneMargin)) continue;
      double u = 0, v = 0;
      PupilCoordinates(drawn, x, y, u, v);
      double a = std::atan2(dy, dx);
      if (a < 0) a += 2 * kPi;
      const int sector = std::min(kSectors - 1, int(a / (2 * kPi) * kSectors));
      const double value = (double(s.Pixels[s.RowStart[row] + size_t(x - first)]) - s.BackgroundLevel) / divisor;
      band.push_back({double(x), double(y), value, model.Profile(u, v), sector});
    }
  }
  return band;
}

// Sum of squares left in the band by the model cut off at the circle
// (cx, cy, r), with per sector the least-squares amplitude a0 + a1 (rho - 1)
// of the bands, the level inside and the level and slope outside.
double BandCost(const std::vector<TBandPixel>& band, double cx, double cy, double r,
                std::vector<double>* sectorCosts = nullptr) {
  constexpr int kBasis = 5;
  struct TSums {
    double A[kBasis][kBasis] = {};
    double B[kBasis] = {};
    double M2 = 0;
  };
  constexpr int kChunks = 16;
  std::vector<std::vector<TSums>> partial{size_t(kChunks), std::vector<TSums>(kSectors)};
  const double edge = 1 / (std::sqrt(2.0) * kRimBlurPx);
  ParallelFor(kChunks, [&](int chunk) {
    const size_t begin = band.size() * size_t(chunk) / kChunks, end = band.size() * size_t(chunk + 1) / kChunks;
    std::vector<TSums>& sums = partial[size_t(chunk)];
    for (size_t p = begin; p < end; ++p) {
      const TBandPixel& px = band[p];
      const double d = std::hypot(px.X - cx, px.Y - cy) - r;  // px beyond the rim
      const double w = 0.5 * std::erfc(d * edge);
      const double t = d / r;
      const double basis[kBasis] = {w * px.Profile, w * px.Profile * t, w, 1 - w, (1 - w) * t};
      TSums& s = sums[size_t(px.Sector)];
      for (int a = 0; a < kBasis; ++a) {
        for (int b = a; b < kBasis; ++b) s.A[a][b] += basis[a] * basis[b];
        s.B[a] += basis[a] * px.Value;
      }
      s.M2 += px.Value * px.Value;
    }
  });
  double cost = 0;
  if (sectorCosts) sectorCosts->assign(size_t(kSectors), 0.0);
  for (int sector = 0; sector < kSectors; ++sector) {
    TSums s;
    for (const std::vector<TSums>& chunk : partial) {
      const TSums& t = chunk[size_t(sector)];
      for (int a = 0; a < kBasis; ++a) {
        for (int b = a; b < kBasis; ++b) s.A[a][b] += t.A[a][b];
        s.B[a] += t.B[a];
      }
      s.M2 += t.M2;
    }
    if (!(s.M2 > 0)) continue;
    TDoubleMatrix a(kBasis, kBasis);
    TDoubleVector b(size_t(kBasis), 0.0);
    for (int i = 0; i < kBasis; ++i) {
      for (int j = i; j < kBasis; ++j) a.At(i, j) = a.At(j, i) = s.A[i][j];
      a.At(i, i) += 1e-9 * (1 + s.A[i][i]);  // a sector without bright bands leaves the amplitude free
      b[size_t(i)] = s.B[i];
    }
    double explained = 0;
    if (const std::optional<TDoubleVector> x = SolveLinear(a, b, kBasis))
      for (int i = 0; i < kBasis; ++i) explained += (*x)[size_t(i)] * b[size_t(i)];
    cost += s.M2 - explained;
    if (sectorCosts) (*sectorCosts)[size_t(sector)] = s.M2 - explained;
  }
  return cost;
}

// Nelder-Mead on (centre x, centre y, log radius) from the best circle of a
// scan: the radius alone, the centre alone, and the circles that keep the
// rim where it is on one side and move it on the other (a rim missed along
// a dark band or a dim stretch), and the further starts given.
TRonchiRimMatch MinimiseBandCost(const std::vector<TBandPixel>& band, double cx, double cy, double r,
                                 const std::vector<TRonchiRimMatch>& starts) {
  TRonchiRimMatch match;
  auto cost = [&](const double* p) {
    ++match.Evaluations;
    return BandCost(band, p[0], p[1], std::exp(p[2]));
  };
  double start[3] = {cx, cy, std::log(r)};
  double startCost = cost(start);
  auto consider = [&](double x, double y, double radius) {
    if (!(radius > 0) || std::hypot(x - cx, y - cy) >= kMatchReach * r || std::fabs(radius - r) >= kMatchReach * r)
      return;
    const double p[3] = {x, y, std::log(radius)};
    const double value = cost(p);
    if (value < startCost) {
      startCost = value;
      std::copy(p, p + 3, start);
    }
  };
  for (double s = -kScanRange; s <= kScanRange + 1e-9; s += kScanStep) consider(cx, cy, r * std::exp(s));
  for (int direction = 0; direction < kScanDirections; ++direction) {
    const double a = 2 * kPi * direction / kScanDirections, ux = std::cos(a), uy = std::sin(a);
    for (int step = 1; step <= kScanShiftSteps; ++step) {
      const double t = step * kScanShiftStep;
      consider(cx + t * r * ux, cy + t * r * uy, r);
      // Tangent at the rim point opposite to the direction, growing and shrinking.
      consider(cx + t * r * ux, cy + t * r * uy, r * (1 + t));
      consider(cx - t * r * ux, cy - t * r * uy, r * (1 - t));
    }
  }
  for (const TRonchiRimMatch& other : starts) consider(other.CentreX, other.CentreY, other.Radius);
  double simplex[4][3];
  double values[4];
  for (int v = 0; v < 4; ++v) {
    std::copy(start, start + 3, simplex[v]);
    if (v > 0) simplex[v][v - 1] += v == 3 ? 0.01 : 0.01 * r;
    values[v] = v == 0 ? startCost : cost(simplex[v]);
  }
  for (int iteration = 0; iteration < 300; ++iteration) {
    int order[4] = {0, 1, 2, 3};
    std::sort(order, order + 4, [&](int a, int b) { return values[a] < values[b]; });
    const int lo = order[0], second = order[2], hi = order[3];
    double size = 0;  // px
    for (int v = 0; v < 4; ++v)
      size = std::max({size, std::fabs(simplex[v][0] - simplex[lo][0]), std::fabs(simplex[v][1] - simplex[lo][1]),
                       std::fabs(simplex[v][2] - simplex[lo][2]) * r});
    if (size < 0.01) break;
    double centroid[3] = {0, 0, 0};
    for (int v = 0; v < 4; ++v)
      if (v != hi)
        for (int d = 0; d < 3; ++d) centroid[d] += simplex[v][d] / 3;
    auto along = [&](double t, double* p) {
      for (int d = 0; d < 3; ++d) p[d] = centroid[d] + t * (simplex[hi][d] - centroid[d]);
    };
    auto replace = [&](const double* p, double value) {
      std::copy(p, p + 3, simplex[hi]);
      values[hi] = value;
    };
    double reflected[3];
    along(-1, reflected);
    const double fr = cost(reflected);
    if (fr < values[lo]) {
      double expanded[3];
      along(-2, expanded);
      const double fe = cost(expanded);
      if (fe < fr) replace(expanded, fe);
      else replace(reflected, fr);
    } else if (fr < values[second]) {
      replace(reflected, fr);
    } else {
      double contracted[3];
      along(fr < values[hi] ? -0.5 : 0.5, contracted);
      const double fc = cost(contracted);
      if (fc < std::min(fr, values[hi])) {
        replace(contracted, fc);
      } else {
        for (int v = 0; v < 4; ++v) {
          if (v == lo) continue;
          for (int d = 0; d < 3; ++d) simplex[v][d] = 0.5 * (simplex[v][d] + simplex[lo][d]);
          values[v] = cost(simplex[v]);
        }
      }
    }
  }
  int lo = 0;
  for (int v = 1; v < 4; ++v)
    if (values[v] < values[lo]) lo = v;
  match.CentreX = simplex[lo][0];
  match.CentreY = simplex[lo][1];
  match.Radius = std::exp(simplex[lo][2]);
  match.Cost = values[lo];
  match.Matched = std::hypot(match.CentreX - cx, match.CentreY - cy) < kMatchReach * r &&
                  std::fabs(match.Radius - r) < kMatchReach * r;
  return match;
}

// The largest of the centre's move and the radius change, px.
double CircleMove(const TRonchiPupilSource& s, const TRonchiRimMatch& m) {
  return std::max(std::hypot(m.CentreX - s.CentreX, m.CentreY - s.CentreY), std::fabs(m.Radius - s.Radius));
}

// The warnings of FitRonchiSet about the sides of focus, which a re-fit with
// the sides decided does not repeat.
std::string SideWarnings(const TRonchiFitResult& result) {
  std::string kept;
  for (const char* start : {"Side of focus of no image known", "Relative side of focus of the images ambiguous"}) {
    const size_t at = result.Warnings.find(start);
    if (at == std::string::npos) continue;
    const size_t end = result.Warnings.find(").", at);
    if (end == std::string::npos) continue;
    if (!kept.empty()) kept += ' ';
    kept.append(result.Warnings, at, end + 2 - at);
  }
  return kept;
}

// The accuracy the pupil search aims at: a smaller move is not worth a re-fit.
double MoveBound(double radius) { return std::max(0.5, 0.003 * radius); }

}  // namespace

TRonchiPupilSource MakePupilSource(const TRonchiPupilRegion& region, const TRonchiFrame& frame, double radius,
                                   double angle, int gridSize, double rimMargin, double obstruction,
                                   const TRonchiSpider& spider, bool refine) {
  TRonchiPupilSource s;
  s.BackgroundLevel = frame.BackgroundLevel;
  s.BrightLevel = frame.BrightLevel;
  s.CentreX = frame.CentreX;
  s.CentreY = frame.CentreY;
  s.Radius = radius;
  s.Angle = angle;
  s.GridSize = gridSize;
  s.RimMargin = rimMargin;
  s.Obstruction = obstruction;
  s.Spider = spider;
  const TRonchiPupilRegion whole = region.Pixels.empty() && !frame.Image.Empty()
                                       ? PupilRegionOf(frame.Image, frame.CentreX, frame.CentreY, frame.Radius)
                                       : TRonchiPupilRegion{};
  const TRonchiPupilRegion& from = region.Pixels.empty() ? whole : region;
  if (from.Pixels.empty() || !(radius > 0)) return s;
  s.ImageWidth = from.ImageWidth;
  s.ImageHeight = from.ImageHeight;
  s.X0 = from.X0;
  s.Y0 = from.Y0;
  s.BoxWidth = from.BoxWidth;
  s.BoxHeight = from.BoxHeight;
  s.RowFirst = from.RowFirst;
  s.RowStart = from.RowStart;
  s.Pixels.resize(from.Pixels.size());
  std::transform(from.Pixels.begin(), from.Pixels.end(), s.Pixels.begin(), [](double v) { return float(v); });
  s.Refine = refine;
  return s;
}

namespace {

// Rim matching in the band about the circle of Band, the model fitted with
// the observation drawn with the circle of Drawn, from that circle.
TRonchiRimMatch MatchInBand(const TRonchiPupilSource& band, const TRonchiPupilSource& drawn,
                            const TRonchiObservation& observation, const TRonchiFitResult& fit,
                            const TRonchiFitOptions& options, int index, const std::vector<TRonchiRimMatch>& starts) {
  if (!band.Refine || band.Pixels.empty() || index < 0 || size_t(index) >= fit.Images.size() || !(band.Radius > 0) ||
      !(drawn.Radius > 0) || !(fit.Images[size_t(index)].Correlation >= kMinCorrelation))
    return {};
  const TRimModel model(fit, options, observation, index);
  const std::vector<TBandPixel> pixels = RimBand(band, drawn, model);
  if (pixels.empty()) return {};
  TRonchiRimMatch match = MinimiseBandCost(pixels, drawn.CentreX, drawn.CentreY, drawn.Radius, starts);
  // The reach counts from the circle the band was laid about.
  match.Matched = match.Matched && std::hypot(match.CentreX - band.CentreX, match.CentreY - band.CentreY) <
                                       kMatchReach * band.Radius &&
                  std::fabs(match.Radius - band.Radius) < kMatchReach * band.Radius;
  return match;
}

}  // namespace

TRonchiRimMatch MatchPupilRim(const TRonchiPupilSource& source, const TRonchiObservation& observation,
                              const TRonchiFitResult& fit, const TRonchiFitOptions& options, int index,
                              const std::vector<TRonchiRimMatch>& starts) {
  return MatchInBand(source, source, observation, fit, options, index, starts);
}

TRonchiRimSigma RimMatchSigma(const TRonchiPupilSource& source, const TRonchiObservation& observation,
                              const TRonchiFitResult& fit, const TRonchiFitOptions& options, int index) {
  TRonchiRimSigma sigma;
  const double r = source.Radius;
  if (source.Pixels.empty() || !(r > 0) || index < 0 || size_t(index) >= fit.Images.size()) return sigma;
  const TRimModel model(fit, options, observation, index);
  const std::vector<TBandPixel> band = RimBand(source, source, model);
  if (band.empty()) return sigma;
  // Every sector's cost over radii about the circle's: a sector whose least
  // cost lies inside the scan places its rim there (parabola through the
  // least and its neighbours).
  constexpr int kHalfSteps = 30;
  const double reach = std::max(3.0, 0.03 * r), step = reach / kHalfSteps;
  std::vector<std::vector<double>> costs(2 * kHalfSteps + 1);
  ParallelFor(2 * kHalfSteps + 1, [&](int j) {
    BandCost(band, source.CentreX, source.CentreY, r + (j - kHalfSteps) * step, &costs[size_t(j)]);
  });
  std::vector<double> angle, offset;
  for (int sector = 0; sector < kSectors; ++sector) {
    int best = 0;
    for (int j = 1; j <= 2 * kHalfSteps; ++j)
      if (costs[size_t(j)][size_t(sector)] < costs[size_t(best)][size_t(sector)]) best = j;
    if (best == 0 || best == 2 * kHalfSteps) continue;
    const double a = costs[size_t(best - 1)][size_t(sector)], b = costs[size_t(best)][size_t(sector)],
                 c = costs[size_t(best + 1)][size_t(sector)];
    const double curvature = a - 2 * b + c;
    if (!(curvature > 0)) continue;
    const double t = std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
    angle.push_back(2 * kPi * (sector + 0.5) / kSectors);
    offset.push_back((best - kHalfSteps + t) * step);
  }
  sigma.Sectors = int(angle.size());
  if (2 * sigma.Sectors < kSectors) return sigma;
  // The circle through the sectors' rims: offset = dr + dx cos a + dy sin a.
  TDoubleMatrix normal(3, 3);
  TDoubleVector rhs(3, 0.0);
  for (size_t p = 0; p < angle.size(); ++p) {
    const double basis[3] = {1, std::cos(angle[p]), std::sin(angle[p])};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) normal.At(i, j) += basis[i] * basis[j];
      rhs[size_t(i)] += basis[i] * offset[p];
    }
  }
  const std::optional<TDoubleVector> x = SolveLinear(normal, rhs, 3);
  if (!x) return {};
  double squares = 0;
  for (size_t p = 0; p < angle.size(); ++p) {
    const double d = offset[p] - ((*x)[0] + (*x)[1] * std::cos(angle[p]) + (*x)[2] * std::sin(angle[p]));
    squares += d * d;
  }
  const double variance = squares / double(angle.size() - 3);
  double inverse[3] = {0, 0, 0};  // diagonal of the inverse normal matrix
  for (int i = 0; i < 3; ++i) {
    TDoubleVector unit(3, 0.0);
    unit[size_t(i)] = 1;
    if (const std::optional<TDoubleVector> column = SolveLinear(normal, unit, 3)) inverse[i] = (*column)[size_t(i)];
  }
  const double floor = 0.5 * MoveBound(r);
  sigma.Radius = std::sqrt(variance * inverse[0] + (*x)[0] * (*x)[0] + floor * floor);
  sigma.Centre = std::sqrt(variance * std::max(inverse[1], inverse[2]) +
                           std::max((*x)[1] * (*x)[1], (*x)[2] * (*x)[2]) + floor * floor);
  return sigma;
}

bool RedrawObservation(const TRonchiPupilSource& source, double cx, double cy, double r,
                       TRonchiObservation& observation) {
  if (source.Pixels.empty() || !(r > 0)) return false;
  TRonchiPupilRegion region;
  region.ImageWidth = source.ImageWidth;
  region.ImageHeight = source.ImageHeight;
  region.X0 = source.X0;
  region.Y0 = source.Y0;
  region.BoxWidth = source.BoxWidth;
  region.BoxHeight = source.BoxHeight;
  region.RowFirst = source.RowFirst;
  region.RowStart = source.RowStart;
  region.Pixels.assign(source.Pixels.begin(), source.Pixels.end());
  TRonchiFrame frame;
  frame.BackgroundLevel = source.BackgroundLevel;
  frame.BrightLevel = source.BrightLevel;
  frame.CentreX = cx;
  frame.CentreY = cy;
  frame.Radius = r;
  TDoubleImage image;
  TByteMask mask;
  TRonchiPupilGrid pupil;
  if (!ResamplePupilRegion(region, frame, r, source.Angle, false, source.GridSize, source.RimMargin,
                           source.Obstruction, image, mask, pupil, source.Spider))
    return false;
  TDoubleImage edgeImage;
  TByteMask edgeMask;
  TRonchiPupilGrid edgePupil;
  const bool edge = !observation.EdgeImage.Empty();
  if (edge) {
    if (!ResamplePupilRegion(region, frame, r, source.Angle, false, kEdgeGridSize, 1 - kEdgeZoneOuter,
                             source.Obstruction, edgeImage, edgeMask, edgePupil, source.Spider))
      return false;
    const double inner = kEdgeZoneInner * edgePupil.PupilRadius;
    for (int row = 0; row < Height(edgeMask); ++row)
      for (int col = 0; col < Width(edgeMask); ++col)
        if (std::hypot(col - edgePupil.PupilX, row - edgePupil.PupilY) < inner) {
          edgeMask[row][col] = 0;
          edgeImage[row][col] = 0;
        }
  }
  observation.Image = std::move(image);
  observation.Mask = std::move(mask);
  observation.Pupil = pupil;
  if (edge) {
    observation.EdgeImage = std::move(edgeImage);
    observation.EdgeMask = std::move(edgeMask);
    observation.EdgePupil = edgePupil;
  }
  return true;
}

bool FitRonchiSetAtRim(TRonchiObservations& observations, std::vector<TRonchiPupilSource>& sources,
                       const std::vector<bool>& sideUnknown, const TRonchiFitOptions& options,
                       TRonchiFitResult& result, double& costRatio, std::string& errorText,
                       TRonchiRimRefinement* refinement) {
  TRonchiRimRefinement done;
  const bool ok = FitRonchiSet(observations, sideUnknown, options, result, costRatio, errorText);
  const size_t k = observations.size();
  if (!ok || sources.size() != k) {
    if (refinement) *refinement = std::move(done);
    return ok;
  }
  // Where each matched circle started, for the note, and its uncertainty, px.
  const std::vector<TRonchiPupilSource> first = sources;
  std::vector<TRonchiRimSigma> detected(k);
  for (size_t i = 0; i < k; ++i) {
    const double toPx = observations[i].Pupil.PupilRadius > 0 ? first[i].Radius / observations[i].Pupil.PupilRadius : 0;
    detected[i] = {.Centre = observations[i].PupilCentreSigma * toPx, .Radius = observations[i].PupilRadiusSigma * toPx};
  }
  std::vector<bool> moved(k, false);
  for (int round = 0; round < kRounds; ++round) {
    if (options.Progress && options.Progress->IsCancelled()) break;
    done.Matches.assign(k, TRonchiRimMatch{});
    ParallelFor(int(k), [&](int i) {
      // With one camera the other pictures' circles are where this one's should be.
      std::vector<TRonchiRimMatch> starts;
      const TRonchiPupilSource& own = sources[size_t(i)];
      for (const TRonchiPupilSource& other : sources)
        if (&other != &own && other.ImageWidth == own.ImageWidth && other.ImageHeight == own.ImageHeight &&
            other.Radius > 0)
          starts.push_back({.CentreX = other.CentreX, .CentreY = other.CentreY, .Radius = other.Radius});
      done.Matches[size_t(i)] = MatchPupilRim(own, observations[size_t(i)], result, options, i, starts);
    });
    TRonchiObservations redrawn = observations;
    std::vector<TRonchiPupilSource> next = sources;
    bool any = false;
    for (size_t i = 0; i < k; ++i) {
      const TRonchiRimMatch& m = done.Matches[i];
      if (!m.Matched || CircleMove(sources[i], m) <= MoveBound(sources[i].Radius)) continue;
      if (!RedrawObservation(sources[i], m.CentreX, m.CentreY, m.Radius, redrawn[i])) continue;
      next[i].CentreX = m.CentreX;
      next[i].CentreY = m.CentreY;
      next[i].Radius = m.Radius;
      moved[i] = any = true;
    }
    if (!any) break;
    // The sides of focus are decided now: the set is fitted again as it stands.
    TRonchiFitResult again;
    double ratio = 0;
    std::string error;
    if (!FitRonchiSet(redrawn, std::vector<bool>(k, false), options, again, ratio, error)) break;
    ++done.Refits;
    // What the first fit said of the sides stays true of the re-fit.
    again.NoSideEntered = result.NoSideEntered;
    AppendWarning(again.Warnings, SideWarnings(result));
    result = std::move(again);
    observations = std::move(redrawn);
    sources = std::move(next);
  }
  // A picture whose circle departs from the others' of the same size: with
  // one camera theirs is where its rim should be. A rim hidden along a dark
  // band gives the model fitted with the wrong circle nothing to move it by,
  // so each circle is judged with a model fitted with it, in the same band,
  // and the better kept.
  for (size_t i = 0; i < k && k >= 3; ++i) {
    if (options.Progress && options.Progress->IsCancelled()) break;
    const TRonchiPupilSource& own = sources[i];
    if (!own.Refine) continue;
    std::vector<double> xs, ys, rs;
    for (size_t j = 0; j < k; ++j)
      if (j != i && sources[j].ImageWidth == own.ImageWidth && sources[j].ImageHeight == own.ImageHeight &&
          sources[j].Radius > 0) {
        xs.push_back(sources[j].CentreX);
        ys.push_back(sources[j].CentreY);
        rs.push_back(sources[j].Radius);
      }
    if (xs.size() < 2) continue;
    TRonchiPupilSource set = own;
    set.CentreX = Median(xs);
    set.CentreY = Median(ys);
    set.Radius = Median(rs);
    const TRonchiRimMatch toSet{.CentreX = set.CentreX, .CentreY = set.CentreY, .Radius = set.Radius};
    const double apart = std::hypot(set.CentreX - own.CentreX, set.CentreY - own.CentreY);
    if (CircleMove(own, toSet) <= MoveBound(own.Radius) || apart + set.Radius > kSetBandOuter * own.Radius ||
        set.Radius - apart < kSetBandInner * own.Radius)
      continue;
    TRonchiObservations trial = observations;
    if (!RedrawObservation(own, set.CentreX, set.CentreY, set.Radius, trial[i])) continue;
    TRonchiFitResult withSet;
    double ratio = 0;
    std::string error;
    if (!FitRonchiSet(trial, std::vector<bool>(k, false), options, withSet, ratio, error)) continue;
    ++done.Refits;
    const TRonchiRimMatch a = MatchInBand(own, own, observations[i], result, options, int(i), {});
    const TRonchiRimMatch b = MatchInBand(own, set, trial[i], withSet, options, int(i), {});
    if (!b.Matched || (a.Matched && !(b.Cost < a.Cost))) continue;
    // The set's circle explains the rim better: from the circle matched with it.
    TRonchiObservations redrawn = observations;
    if (!RedrawObservation(own, b.CentreX, b.CentreY, b.Radius, redrawn[i])) continue;
    TRonchiFitResult again;
    if (!FitRonchiSet(redrawn, std::vector<bool>(k, false), options, again, ratio, error)) continue;
    ++done.Refits;
    again.NoSideEntered = result.NoSideEntered;
    AppendWarning(again.Warnings, SideWarnings(result));
    result = std::move(again);
    observations = std::move(redrawn);
    sources[i].CentreX = b.CentreX;
    sources[i].CentreY = b.CentreY;
    sources[i].Radius = b.Radius;
    done.Matches[i] = b;
    moved[i] = true;
  }
  for (size_t i = 0; i < k; ++i) {
    if (!moved[i]) continue;
    const TRonchiPupilSource& a = first[i];
    const TRonchiPupilSource& b = sources[i];
    done.Note += StrFormat("%sPupil circle of %s matched to its rim by the fitted model: centre %.1f, %.1f -> %.1f, "
                           "%.1f px, radius %.1f -> %.1f px.",
                           done.Note.empty() ? "" : " ", observations[i].Name.c_str(), a.CentreX, a.CentreY,
                           b.CentreX, b.CentreY, a.Radius, b.Radius);
  }
  AppendWarning(result.Warnings, done.Note);
  // The circles the result was fitted with; a moved one with the
  // uncertainty of its match, which the validation then moves it by.
  done.Sigmas.assign(k, TRonchiRimSigma{});
  ParallelFor(int(k), [&](int i) {
    if (moved[size_t(i)]) done.Sigmas[size_t(i)] = RimMatchSigma(sources[size_t(i)], observations[size_t(i)], result, options, i);
  });
  for (size_t i = 0; i < k && i < result.Images.size(); ++i) {
    TRonchiImageFit& image = result.Images[i];
    const TRonchiPupilSource& s = sources[i];
    image.PupilX = s.CentreX;
    image.PupilY = s.CentreY;
    image.PupilR = s.Radius;
    TRonchiRimSigma sigma = detected[i];
    if (moved[i]) {
      image.RimMatched = true;
      image.DetectedX = first[i].CentreX;
      image.DetectedY = first[i].CentreY;
      image.DetectedR = first[i].Radius;
      sigma = done.Sigmas[i];
      if (!(sigma.Centre > 0 && sigma.Radius > 0)) {
        // The sectors could not say: the detected circle's doubt stays.
        const double floor = 0.5 * MoveBound(s.Radius);
        sigma.Centre = std::max(detected[i].Centre, floor);
        sigma.Radius = std::max(detected[i].Radius, floor);
      }
      TRonchiObservation& o = observations[i];
      const double toGrid = s.Radius > 0 ? o.Pupil.PupilRadius / s.Radius : 0;
      o.PupilCentreSigma = sigma.Centre * toGrid;
      o.PupilRadiusSigma = sigma.Radius * toGrid;
    }
    image.PupilCentreSigma = sigma.Centre;
    image.PupilRadiusSigma = sigma.Radius;
  }
  if (refinement) *refinement = std::move(done);
  return true;
}
