#include "measure/RonchiConic.h"

#include <cmath>
#include <limits>

double ConicSag(double r, double rocMm, double conic) {
  const double r2 = r * r;
  const double q = 1.0 - (1.0 + conic) * r2 / (rocMm * rocMm);
  if (!(q > 0)) return std::numeric_limits<double>::quiet_NaN();
  return r2 / (rocMm * (1.0 + std::sqrt(q)));
}

std::optional<TRonchiCentreRay> TraceCentreRay(const TRonchiCentreTest& test, double offsetMm, double x, double y) {
  const double R = test.RocMm, k = test.ConicConstant;
  const double r2 = x * x + y * y;
  const double q = 1.0 - (1.0 + k) * r2 / (R * R);
  if (!(q > 0)) return std::nullopt;
  const double root = std::sqrt(q);
  const double sag = r2 / (R * (1.0 + root));
  // ds/dr = r / (R sqrt(q)); the normal (-ds/dx, -ds/dy, 1) points towards
  // the centre of curvature. It is left unnormalised: the reflection below
  // divides by its squared length.
  const double nx = -x / (R * root), ny = -y / (R * root);
  const double nn = nx * nx + ny * ny + 1.0;
  const double gratingZ = R + offsetMm;
  const double sourceZ = test.SourceMoves ? gratingZ : R;
  // Incoming direction a = P - S (any length: the reflection is linear in a
  // and only the ratios of the reflected direction matter).
  const double ax = x, ay = y, az = sag - sourceZ;
  const double scale = 2.0 * (ax * nx + ay * ny + az) / nn;
  const double bx = ax - scale * nx, by = ay - scale * ny, bz = az - scale;
  const double lever = gratingZ - sag;
  if (!(bz > 0) || !(lever > 0)) return std::nullopt;
  const double t = lever / bz;
  return TRonchiCentreRay{.X = x + t * bx, .Y = y + t * by, .Lever = lever};
}

double CentreEquivalentDistance(const TRonchiCentreTest& test, double offsetMm) {
  return test.SourceMoves ? 2.0 * offsetMm : offsetMm;
}
