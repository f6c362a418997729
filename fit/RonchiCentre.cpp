#include "fit/RonchiCentre.h"

#include <cmath>
#include <limits>

#include "fit/RonchiFitInternal.h"
#include "fit/RonchiZernike.h"

namespace {

constexpr double kNmPerMm = 1e6;
// Step of K for the numerical derivative of Z(4,0): the ideal is nearly
// linear in K, so a central difference over +-0.01 is exact to far below 1e-6.
constexpr double kConicStep = 0.01;

// Distance from P = (r, s) to the axis point at Z, less (Z - s), without the
// cancellation of the two large lengths: r^2 / (|PZ| + Z - s).
double PathBeyondAxial(double r, double s, double z) {
  const double axial = z - s;
  return r * r / (std::hypot(r, axial) + axial);
}

struct TSlopeFit {
  TRonchiModes Modes;
  double Defocus = 0;
  int Spherical = -1;
};

// Least squares of the radial wavefront slope of the conic over the pupil
// samples on d Z(2,0)/d rho and d Z(n,0)/d rho of the fitted symmetric modes.
// A mode listed twice gets the whole coefficient at its last place.
TSlopeFit FitIdealSlopes(double roc, double conic, double halfAperture, const TIntArray& modeN,
                         const TIntArray& modeM, std::span<const double> rho) {
  TSlopeFit fit;
  const size_t count = std::min(modeN.size(), modeM.size());
  fit.Modes.resize(count);
  std::vector<int> orders{2};     // radial orders of the columns: defocus first
  std::vector<int> modeColumn(count, -1);
  for (size_t j = 0; j < count; ++j) {
    fit.Modes[j] = {modeN[j], modeM[j], 0.0};
    if (modeM[j] != 0 || modeN[j] < 4 || modeN[j] % 2 != 0) continue;
    if (modeN[j] == 4) fit.Spherical = int(j);
    int column = -1;
    for (size_t c = 0; c < orders.size(); ++c)
      if (orders[c] == modeN[j]) column = int(c);
    if (column < 0) {
      column = int(orders.size());
      orders.push_back(modeN[j]);
    }
    modeColumn[j] = column;
  }
  std::vector<bool> placed(orders.size(), false);
  for (size_t j = count; j-- > 0;) {
    if (modeColumn[j] < 0) continue;
    if (placed[size_t(modeColumn[j])]) modeColumn[j] = -1;
    else placed[size_t(modeColumn[j])] = true;
  }
  const int columns = int(orders.size());
  TDoubleMatrix normal(columns, columns);
  TDoubleVector rhs(size_t(columns), 0.0);
  std::vector<double> basis(static_cast<size_t>(columns));
  for (const double p : rho) {
    double slope = 0;
    ConicWavefrontAtCentre(p * halfAperture, roc, conic, roc, roc, &slope);
    const double target = slope * halfAperture;  // nm per unit of rho
    for (int c = 0; c < columns; ++c) basis[size_t(c)] = ZernikeWithGradient(orders[size_t(c)], 0, p, 0).Dx;
    for (int a = 0; a < columns; ++a) {
      rhs[size_t(a)] += basis[size_t(a)] * target;
      for (int b = 0; b < columns; ++b) normal.At(a, b) += basis[size_t(a)] * basis[size_t(b)];
    }
  }
  const std::optional<TDoubleVector> solution = SolveLinear(normal, rhs, columns);
  if (!solution) return fit;
  fit.Defocus = (*solution)[0];
  for (size_t j = 0; j < count; ++j)
    if (modeColumn[j] >= 0) fit.Modes[j].Coefficient = (*solution)[size_t(modeColumn[j])];
  return fit;
}

}  // namespace

double ConicWavefrontAtCentre(double r, double roc, double conic, double sourceZ, double imageZ, double* slope) {
  const double s = ConicSag(r, roc, conic);
  // [S P] - [S V] = (|SP| - (zS - s)) - s, likewise for Q.
  const double w = 2 * s - PathBeyondAxial(r, s, sourceZ) - PathBeyondAxial(r, s, imageZ);
  if (slope) {
    // ds/dr of the conic; d|PX|/dr = (r - (zX - s) ds/dr) / |PX|.
    const double ds = r / std::sqrt(roc * roc - (1 + conic) * r * r);
    const double toSource = std::hypot(r, sourceZ - s), toImage = std::hypot(r, imageZ - s);
    *slope = -((r - (sourceZ - s) * ds) / toSource + (r - (imageZ - s) * ds) / toImage) * kNmPerMm;
  }
  return w * kNmPerMm;
}

TRonchiIdealConic IdealConicAtCentre(const TRonchiInstrument& instrument, const TIntArray& modeN,
                                     const TIntArray& modeM, std::span<const double> rho) {
  std::vector<double> disc;
  if (rho.empty()) {
    disc = AnnulusRadii(instrument.Obstruction, 1);
    rho = disc;
  }
  const double roc = instrument.RocMm, a = instrument.Aperture / 2, k = instrument.ConicConstant;
  TSlopeFit fit = FitIdealSlopes(roc, k, a, modeN, modeM, rho);
  TRonchiIdealConic ideal;
  ideal.Modes = std::move(fit.Modes);
  ideal.Defocus = fit.Defocus;
  ideal.Spherical = fit.Spherical;
  // W = c Z(2,0) tilts the ray at height x by k x, k = 4 sqrt(3) c / a^2 (in
  // radians per mm with c in mm): at R + z from the mirror the ray of the
  // paraxial focus R lies at -x (z / R + (R + z) k). That is the ray of a
  // focus at R - s seen from R + z, -x (z + s) / (R - s), for every z when
  // s = R^2 k / (1 + R k).
  const double k4 = 4 * std::sqrt(3.0) * fit.Defocus / kNmPerMm / (a * a);
  ideal.FocusShift = roc * roc * k4 / (1 + roc * k4);
  if (ideal.Spherical >= 0) {
    const size_t j = size_t(ideal.Spherical);
    const double above = FitIdealSlopes(roc, k + kConicStep, a, modeN, modeM, rho).Modes[j].Coefficient;
    const double below = FitIdealSlopes(roc, k - kConicStep, a, modeN, modeM, rho).Modes[j].Coefficient;
    ideal.SphericalPerConic = (above - below) / (2 * kConicStep);
  }
  return ideal;
}

std::vector<double> AnnulusRadii(double inner, double outer, int pupilSize) {
  std::vector<double> radii;
  const double c = (pupilSize - 1) / 2.0;
  for (int row = 0; row < pupilSize; ++row)
    for (int col = 0; col < pupilSize; ++col) {
      const double p = std::hypot(col - c, row - c) / c;
      if (p <= outer && p >= inner) radii.push_back(p);
    }
  return radii;
}

std::vector<double> ObservationRadii(const TRonchiObservations& observations) {
  std::vector<double> radii;
  for (const TRonchiObservation& o : observations) {
    const int rows = std::min(Height(o.Mask), Height(o.Image));
    const int cols = std::min(Width(o.Mask), Width(o.Image));
    if (!(o.Pupil.PupilRadius > 0)) continue;
    for (int row = 0; row < rows; ++row)
      for (int col = 0; col < cols; ++col)
        if (o.Mask[row][col] != 0)
          radii.push_back(std::hypot(col - o.Pupil.PupilX, row - o.Pupil.PupilY) / o.Pupil.PupilRadius);
  }
  return radii;
}

double CentreDistanceScale(const TRonchiInstrument& instrument) { return instrument.SourceMoves ? 2.0 : 1.0; }

double CentreFitDistance(const TRonchiInstrument& instrument, double focusShift, double offset) {
  return CentreDistanceScale(instrument) * offset + focusShift;
}

double CentreOffset(const TRonchiInstrument& instrument, double focusShift, double fitDistance) {
  return (fitDistance - focusShift) / CentreDistanceScale(instrument);
}

TRonchiInstrument CentreFitInstrument(const TRonchiInstrument& instrument, double focusShift) {
  TRonchiInstrument fit = instrument;
  fit.FocalLength = instrument.RocMm - focusShift;
  return fit;
}

void ApplyIdealConic(const TRonchiIdealConic& ideal, const TRonchiInstrument& instrument, TRonchiFitResult& result) {
  TRonchiConicResult& conic = result.Conic;
  conic.Active = true;
  conic.TargetConic = instrument.ConicConstant;
  conic.CentreModes = result.Modes;
  conic.IdealModes = ideal.Modes;
  conic.SphericalPerConic = ideal.SphericalPerConic;
  conic.FocusShift = ideal.FocusShift;
  const auto flag = [](const std::vector<bool>& v, size_t j) { return j < v.size() && v[j]; };
  for (size_t j = 0; j < result.Modes.size() && j < ideal.Modes.size(); ++j) {
    const double offset = ideal.Modes[j].Coefficient;
    if (flag(result.ModeMeasured, j)) result.Modes[j].Coefficient -= offset;
    if (flag(result.ModePoor, j) && j < result.PoorEstimate.size()) result.PoorEstimate[j] -= offset;
  }
  conic.Measured = conic.Sigma = std::numeric_limits<double>::quiet_NaN();
  const size_t s = size_t(ideal.Spherical);
  if (ideal.Spherical >= 0 && ideal.SphericalPerConic != 0 && s < result.Modes.size()) {
    const double perConic = ideal.SphericalPerConic;
    if (flag(result.ModeMeasured, s)) {
      conic.Measured = conic.TargetConic + result.Modes[s].Coefficient / perConic;
      conic.Sigma = TotalSigma(result, ideal.Spherical) / std::abs(perConic);
    } else if (flag(result.ModePoor, s)) {
      conic.Measured = conic.TargetConic + result.PoorEstimate[s] / perConic;
      conic.Sigma = result.PoorSigma[s] / std::abs(perConic);
    }
  }
  conic.HasCorrection = conic.TargetConic != 0 && std::isfinite(conic.Measured);
  conic.CorrectionPct = conic.HasCorrection ? 100 * conic.Measured / conic.TargetConic : 0.0;
  for (TRonchiImageFit& image : result.Images) image.Z = CentreOffset(instrument, ideal.FocusShift, image.Z);
  result.GratingOffset /= CentreDistanceScale(instrument);
}

void ApplyValidationToConic(const std::vector<double>& total, TRonchiFitResult& result) {
  TRonchiConicResult& conic = result.Conic;
  if (!conic.Active || conic.SphericalPerConic == 0 || !std::isfinite(conic.Measured)) return;
  for (size_t j = 0; j < result.Modes.size() && j < total.size() && j < result.ModeMeasured.size(); ++j)
    if (result.Modes[j].N == 4 && result.Modes[j].M == 0 && result.ModeMeasured[j] && total[j] > 0)
      conic.Sigma = total[j] / std::abs(conic.SphericalPerConic);
}
