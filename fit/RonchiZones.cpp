#include "fit/RonchiZones.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "fit/RonchiZernike.h"
#include "measure/RonchiConic.h"

namespace {

constexpr double kMmPerNm = 1e-6;
constexpr double kAiryFactor = 1.22;

// Coefficient of rho^2 in Z(n, 0) = sqrt(n + 1) R(n, 0): the term s = k - 1
// of the radial sum, (-1)^(k-1) k (k + 1) with k = n / 2.
double RhoSquaredCoefficient(int n) {
  const int k = n / 2;
  return std::sqrt(n + 1.0) * ((k - 1) % 2 == 0 ? 1.0 : -1.0) * k * (k + 1);
}

// The rotationally symmetric part of a figure as a function of the radius:
// coefficients of Z(n, 0) for even n from 2 to the explicit order.
struct TSymmetricFigure {
  std::vector<int> N;
  std::vector<double> C;
  // Wavefront W and dW/drho at rho, nm.
  void Evaluate(double rho, double& w, double& slope) const {
    w = slope = 0;
    for (size_t j = 0; j < N.size(); ++j) {
      const TZernikePoint p = ZernikeWithGradient(N[j], 0, rho, 0);
      w += C[j] * p.Value;
      slope += C[j] * p.Dx;
    }
  }
};

bool IsSymmetric(const TRonchiMode& mode) {
  return mode.M == 0 && mode.N >= 2 && mode.N % 2 == 0 && mode.N <= kZernikeExplicitOrder;
}

TSymmetricFigure SymmetricPart(const TRonchiModes& modes) {
  TSymmetricFigure f;
  for (const TRonchiMode& m : modes)
    if (IsSymmetric(m) && m.Coefficient != 0) {
      f.N.push_back(m.N);
      f.C.push_back(m.Coefficient);
    }
  return f;
}

// The same with the defocus that keeps the vertex curvature of the conic: the
// rho^2 terms of all modes cancel.
TSymmetricFigure VertexKeepingPart(const TRonchiModes& modes) {
  TSymmetricFigure f = SymmetricPart(modes);
  double q = 0;
  for (size_t j = 0; j < f.N.size(); ++j) q += f.C[j] * RhoSquaredCoefficient(f.N[j]);
  f.N.push_back(2);
  f.C.push_back(-q / RhoSquaredCoefficient(2));
  return f;
}

// Slope and curvature of the conic's sag at h.
void ConicSlopes(double h, double roc, double conic, double& slope, double& curvature) {
  const double q = roc * roc - (1 + conic) * h * h;
  const double root = std::sqrt(q);
  slope = h / root;
  curvature = roc * roc / (q * root);
}

// Axial surface error (mm) and its slope at h of a symmetric wavefront error:
// half the wavefront, divided by the obliquity of the test's rays - at the
// centre the rays run along the normal (path 2 dz cos t), at focus they come
// in along the axis and leave at 2 t (path 2 dz cos^2 t), t the normal's
// angle to the axis.
void AxialError(const TSymmetricFigure& f, const TRonchiMirror& mirror, double h, double& error, double& slope) {
  const double a = mirror.ApertureMm / 2;
  double w = 0, dw = 0;
  f.Evaluate(h / a, w, dw);
  double s1 = 0, s2 = 0;
  ConicSlopes(h, mirror.RocMm, mirror.Conic, s1, s2);
  double g = 0, dg = 0;
  if (mirror.AtCentre) {
    g = std::sqrt(1 + s1 * s1);
    dg = s1 * s2 / g;
  } else {
    g = 1 + s1 * s1;
    dg = 2 * s1 * s2;
  }
  error = w / 2 * kMmPerNm * g;
  slope = (dw / a * g + w * dg) / 2 * kMmPerNm;
}

struct TReadings {
  std::vector<double> Moving, Fixed;
};

TReadings MeasuredReadings(const TRonchiModes& modes, const TRonchiMirror& mirror, const std::vector<double>& radii) {
  const TSymmetricFigure f = VertexKeepingPart(modes);
  TReadings r;
  for (const double h : radii) {
    double e = 0, de = 0;
    AxialError(f, mirror, h, e, de);
    r.Moving.push_back(MovingSourceNull(h, mirror.RocMm, mirror.Conic, e, de));
    r.Fixed.push_back(FixedSourceNull(h, mirror.RocMm, mirror.Conic, e, de));
  }
  return r;
}

// The shift c of all readings with the smallest max |d_i - c| / T_i: the
// optimum lies where the worst zone above meets the worst zone below, so it
// is one of the weighted midpoints of two zones (or a single zone's value).
double BestShift(const std::vector<double>& d, const std::vector<double>& t) {
  if (d.empty()) return 0;
  const auto worst = [&](double c) {
    double w = 0;
    for (size_t i = 0; i < d.size(); ++i) w = std::max(w, std::abs(d[i] - c) / t[i]);
    return w;
  };
  double best = d[0], bestWorst = worst(d[0]);
  for (size_t i = 0; i < d.size(); ++i)
    for (size_t j = i; j < d.size(); ++j) {
      const double c = (d[i] * t[j] + d[j] * t[i]) / (t[i] + t[j]);
      const double w = worst(c);
      if (w < bestWorst) {
        bestWorst = w;
        best = c;
      }
    }
  return best;
}

struct TDifferences {
  std::vector<double> Moving, Fixed;
  double ShiftMoving = 0, ShiftFixed = 0;
};

TDifferences Differences(const TReadings& measured, const TReadings& target, const std::vector<double>& tolMoving,
                         const std::vector<double>& tolFixed) {
  TDifferences d;
  for (size_t i = 0; i < measured.Moving.size(); ++i) {
    d.Moving.push_back(measured.Moving[i] - target.Moving[i]);
    d.Fixed.push_back(measured.Fixed[i] - target.Fixed[i]);
  }
  d.ShiftMoving = BestShift(d.Moving, tolMoving);
  d.ShiftFixed = BestShift(d.Fixed, tolFixed);
  for (double& v : d.Moving) v -= d.ShiftMoving;
  for (double& v : d.Fixed) v -= d.ShiftFixed;
  return d;
}

}  // namespace

TRonchiFigure FigureOfFit(const TRonchiFitResult& fit, std::span<const double> total) {
  TRonchiFigure figure;
  for (size_t j = 0; j < fit.Modes.size(); ++j) {
    if (j >= fit.ModeMeasured.size() || !fit.ModeMeasured[j]) continue;
    figure.Modes.push_back(fit.Modes[j]);
    const double sigma = j < total.size() && total[j] > 0 ? total[j] : TotalSigma(fit, int(j));
    figure.Sigma.push_back(std::isfinite(sigma) ? sigma : 0.0);
  }
  return figure;
}

TRonchiMirror MirrorOfInstrument(const TRonchiInstrument& instrument) {
  TRonchiMirror mirror;
  mirror.ApertureMm = instrument.Aperture;
  mirror.Obstruction = instrument.Obstruction;
  mirror.Wavelength = instrument.Wavelength;
  mirror.AtCentre = instrument.TestGeometry == kTestAtCentre;
  mirror.Lens = instrument.Lens && !mirror.AtCentre;
  if (mirror.AtCentre) {
    mirror.RocMm = instrument.RocMm;
    mirror.Conic = instrument.ConicConstant;
    mirror.SourceMoves = instrument.SourceMoves;
  } else {
    mirror.RocMm = 2 * instrument.FocalLength;
    mirror.Conic = -1;
    mirror.SourceMoves = true;
  }
  return mirror;
}

int CouderZoneCount(double apertureMm) {
  const double inches = apertureMm / 25.4;
  int count = int(std::nearbyint(inches)) - 1;
  if (count % 2 == 0) count -= 1;
  return std::clamp(count, 3, 11);
}

std::vector<double> CouderZoneEdges(double apertureMm, double obstruction, int count) {
  if (count <= 0) count = CouderZoneCount(apertureMm);
  const double a = apertureMm / 2, inner = std::clamp(obstruction, 0.0, 0.95) * a;
  std::vector<double> edges;
  for (int k = 0; k <= count; ++k) edges.push_back(std::sqrt(inner * inner + (a * a - inner * inner) * k / count));
  edges.back() = a;
  return edges;
}

bool ParseZoneEdges(const std::string& text, double apertureMm, std::vector<double>& edges, std::string& errorText) {
  edges.clear();
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  // "12,5 40" is a decimal comma, not the edges 12, 5 and 40: where the edges
  // are separated by blanks or semicolons, no decimal point is used and every
  // comma stands between two digits, a comma is the decimal sign. Otherwise
  // (as in "0,40,70" or "0, 40; 70") it separates edges.
  bool decimalComma = text.find('.') == std::string::npos && text.find(',') != std::string::npos;
  bool separated = false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == ',' && (k == 0 || k + 1 == text.size() || !isDigit(text[k - 1]) || !isDigit(text[k + 1])))
      decimalComma = false;
    if ((isBlank(text[k]) || text[k] == ';') && k > 0 && !isBlank(text[k - 1]) && text[k - 1] != ';') separated = true;
  }
  decimalComma = decimalComma && separated;
  std::string item;
  const auto take = [&]() -> bool {
    if (item.empty()) return true;
    std::string number = item;
    if (decimalComma) std::replace(number.begin(), number.end(), ',', '.');
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || !std::isfinite(v)) {
      errorText = "Zone edge \"" + item + "\" is not a number.";
      return false;
    }
    edges.push_back(v);
    item.clear();
    return true;
  };
  for (const char c : text) {
    if (isBlank(c) || c == ';' || (c == ',' && !decimalComma)) {
      if (!take()) return false;
    } else {
      item += c;
    }
  }
  if (!take()) return false;
  const double a = apertureMm / 2;
  if (edges.size() < 2) {
    errorText = "Give at least two zone edges (mm from the centre).";
    return false;
  }
  for (size_t k = 0; k < edges.size(); ++k) {
    if (edges[k] < 0 || edges[k] > a * (1 + 1e-9)) {
      errorText = "Zone edges must lie between 0 and the mirror's radius (" + StrFormat("%.1f", a) + " mm).";
      return false;
    }
  }
  for (size_t k = 1; k < edges.size(); ++k) {
    if (!(edges[k] > edges[k - 1])) {
      // Say what was read: a decimal comma among commas that separate reads as two edges.
      std::string read;
      for (const double e : edges) read += (read.empty() ? "" : ", ") + StrFormat("%g", e);
      errorText = "Zone edges must be strictly ascending (read: " + read +
                  "; separate edges by blanks, decimals with a point).";
      return false;
    }
  }
  return true;
}

double MovingSourceNull(double h, double roc, double conic, double error, double errorSlope) {
  double s1 = 0, s2 = 0;
  ConicSlopes(h, roc, conic, s1, s2);
  const double z = ConicSag(h, roc, conic) + error, slope = s1 + errorSlope;
  // The normal (-z', 1) from (h, z) meets the axis after h / z' along the axis.
  return (z + h / slope) - roc;
}

double FixedSourceNull(double h, double roc, double conic, double error, double errorSlope) {
  double s1 = 0, s2 = 0;
  ConicSlopes(h, roc, conic, s1, s2);
  const double z = ConicSag(h, roc, conic) + error, slope = s1 + errorSlope;
  // Source S = (0, R), incoming a = P - S, reflected about n = (-z', 1).
  const double ax = h, az = z - roc;
  const double nx = -slope, nz = 1;
  const double scale = 2 * (ax * nx + az * nz) / (nx * nx + nz * nz);
  const double bx = ax - scale * nx, bz = az - scale * nz;
  const double t = -h / bx;
  return (z + t * bz) - roc;
}

TRonchiZonalResult ZonalReadings(const TRonchiFigure& figure, const TRonchiMirror& mirror,
                                 std::span<const double> edgesMm) {
  TRonchiZonalResult result;
  result.Mirror = mirror;
  const double a = mirror.ApertureMm / 2;
  if (mirror.Lens) {
    result.Message = kZonesOfMirrorsOnly;
    return result;
  }
  if (!(a > 0) || !(mirror.RocMm > 0) || !(mirror.Wavelength > 0)) {
    result.Message = "No zonal readings: the aperture, radius of curvature and wavelength must be positive.";
    return result;
  }
  if ((1 + mirror.Conic) * a * a >= mirror.RocMm * mirror.RocMm) {
    result.Message = "No zonal readings: the conic surface does not reach the mirror's rim.";
    return result;
  }
  std::vector<double> edges(edgesMm.begin(), edgesMm.end());
  result.DefaultMask = edges.empty();
  if (edges.empty()) edges = CouderZoneEdges(mirror.ApertureMm, mirror.Obstruction);
  std::vector<double> radii, tolMoving, tolFixed;
  result.FRatio = mirror.RocMm / 2 / mirror.ApertureMm;
  result.AiryRadiusMm = kAiryFactor * mirror.Wavelength * kMmPerNm * result.FRatio;
  for (size_t k = 0; k + 1 < edges.size(); ++k) {
    TRonchiZone zone;
    zone.Inner = edges[k];
    zone.Outer = edges[k + 1];
    zone.Radius = (zone.Inner + zone.Outer) / 2;
    if (!(zone.Radius > 0)) continue;
    result.Zones.push_back(zone);
    radii.push_back(zone.Radius);
    // A moving-source reading error dL tilts the zone's normals by dL h / R^2,
    // which moves its rays at focus by dL h / R.
    tolMoving.push_back(result.AiryRadiusMm * mirror.RocMm / zone.Radius);
    tolFixed.push_back(2 * tolMoving.back());
  }
  if (result.Zones.empty()) {
    result.Message = "No zonal readings: the zone mask has no zone.";
    return result;
  }
  const TReadings target = MeasuredReadings({}, mirror, radii);
  const TReadings measured = MeasuredReadings(figure.Modes, mirror, radii);
  const TDifferences diff = Differences(measured, target, tolMoving, tolFixed);
  result.ShiftMoving = diff.ShiftMoving;
  result.ShiftFixed = diff.ShiftFixed;
  // Each mode's sigma through the whole reduction, by central differences
  // (the readings are nearly linear in the coefficients).
  const size_t n = radii.size();
  std::vector<double> varMoving(n, 0), varFixed(n, 0), varDiffMoving(n, 0), varDiffFixed(n, 0);
  for (size_t j = 0; j < figure.Modes.size() && j < figure.Sigma.size(); ++j) {
    const double sigma = figure.Sigma[j];
    if (!(sigma > 0) || !IsSymmetric(figure.Modes[j])) continue;
    TRonchiModes up = figure.Modes, down = figure.Modes;
    up[j].Coefficient += sigma;
    down[j].Coefficient -= sigma;
    const TReadings ru = MeasuredReadings(up, mirror, radii), rd = MeasuredReadings(down, mirror, radii);
    const TDifferences du = Differences(ru, target, tolMoving, tolFixed);
    const TDifferences dd = Differences(rd, target, tolMoving, tolFixed);
    for (size_t i = 0; i < n; ++i) {
      varMoving[i] += std::pow((ru.Moving[i] - rd.Moving[i]) / 2, 2);
      varFixed[i] += std::pow((ru.Fixed[i] - rd.Fixed[i]) / 2, 2);
      varDiffMoving[i] += std::pow((du.Moving[i] - dd.Moving[i]) / 2, 2);
      varDiffFixed[i] += std::pow((du.Fixed[i] - dd.Fixed[i]) / 2, 2);
    }
  }
  result.Passed = true;
  for (size_t i = 0; i < n; ++i) {
    TRonchiZone& zone = result.Zones[i];
    zone.Moving = {.Target = target.Moving[i], .Measured = measured.Moving[i], .Sigma = std::sqrt(varMoving[i]),
                   .Difference = diff.Moving[i], .DifferenceSigma = std::sqrt(varDiffMoving[i]),
                   .Tolerance = tolMoving[i], .Pass = std::abs(diff.Moving[i]) <= tolMoving[i]};
    zone.Fixed = {.Target = target.Fixed[i], .Measured = measured.Fixed[i], .Sigma = std::sqrt(varFixed[i]),
                  .Difference = diff.Fixed[i], .DifferenceSigma = std::sqrt(varDiffFixed[i]),
                  .Tolerance = tolFixed[i], .Pass = std::abs(diff.Fixed[i]) <= tolFixed[i]};
    result.Passed = result.Passed && (mirror.SourceMoves ? zone.Moving.Pass : zone.Fixed.Pass);
  }
  result.Valid = true;
  return result;
}

TRonchiSurfaceProfile SurfaceProfile(const TRonchiFigure& figure, const TRonchiMirror& mirror, int samples) {
  TRonchiSurfaceProfile profile;
  const double a = mirror.ApertureMm / 2;
  if (!(a > 0) || samples < 2) return profile;
  profile.ApertureMm = mirror.ApertureMm;
  profile.Wavelength = mirror.Wavelength;
  profile.Wavefront = mirror.Lens;
  // A mirror's surface error is half the wavefront's; a lens shows the wavefront.
  const double toProfile = profile.Wavefront ? 1.0 : 0.5;
  const double inner = std::clamp(mirror.Obstruction, 0.0, 0.95);
  TRonchiModes symmetric;
  std::vector<double> sigma;
  double c22 = 0, c2m2 = 0, s22 = 0, s2m2 = 0;
  int astigmatismTerms = 0;
  for (size_t j = 0; j < figure.Modes.size(); ++j) {
    const TRonchiMode& m = figure.Modes[j];
    const double s = j < figure.Sigma.size() ? figure.Sigma[j] : 0.0;
    if (IsSymmetric(m) && m.N >= 4) {
      symmetric.push_back(m);
      sigma.push_back(s);
    }
    if (m.N == 2 && m.M == 2) {
      c22 = m.Coefficient;
      s22 = s;
      ++astigmatismTerms;
    }
    if (m.N == 2 && m.M == -2) {
      c2m2 = m.Coefficient;
      s2m2 = s;
      ++astigmatismTerms;
    }
  }
  for (int k = 0; k < samples; ++k) {
    const double rho = inner + (1 - inner) * k / (samples - 1);
    double w = 0, var = 0;
    for (size_t j = 0; j < symmetric.size(); ++j) {
      const double z = ZernikeValue(symmetric[j].N, 0, rho, 0);
      w += symmetric[j].Coefficient * z;
      var += std::pow(sigma[j] * z, 2);
    }
    profile.RadiusMm.push_back(rho * a);
    profile.SurfaceNm.push_back(w * toProfile);
    profile.SigmaNm.push_back(std::sqrt(var) * toProfile);
  }
  profile.HasAstigmatism = astigmatismTerms == 2;
  if (profile.HasAstigmatism) {
    // W = A sqrt(6) rho^2 cos(2 (theta - phi)) with A cos 2 phi = c(2,2), A sin 2 phi = c(2,-2).
    const double amp = std::hypot(c22, c2m2);
    profile.AstigmatismNm = amp * toProfile;
    profile.AstigmatismSigmaNm =
        (amp > 0 ? std::hypot(c22 * s22, c2m2 * s2m2) / amp : std::hypot(s22, s2m2)) * toProfile;
    double axis = std::atan2(c2m2, c22) / 2 * 180 / std::numbers::pi;
    if (axis < 0) axis += 180;
    if (axis >= 180) axis -= 180;
    profile.AstigmatismAxisDeg = axis;
  }
  profile.Valid = true;
  return profile;
}

std::string AstigmatismWords(const TRonchiSurfaceProfile& profile) {
  if (!profile.HasAstigmatism) return "astigmatism not measured with this image set";
  int axis = int(std::nearbyint(profile.AstigmatismAxisDeg));
  if (axis >= 180) axis -= 180;
  return StrFormat("astigmatism %.0f nm of %s, axis %d\xC2\xB0", profile.AstigmatismNm,
                   profile.Wavefront ? "wavefront" : "surface", axis);
}
