#include "measure/RonchiConic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// The offset d at which the ray from the zone at height h (on the x axis)
// meets the grating on the axis, found by bisection on the traced rays.
double NullOffset(const TRonchiCentreTest& test, double h) {
  auto x = [&](double d) { return TraceCentreRay(test, d, h, 0).value().X; };
  const double reach = 4.0 * h * h / test.RocMm + 1.0;
  double lo = -reach, hi = reach;
  EXPECT_LT(x(lo) * x(hi), 0) << "no null between " << lo << " and " << hi;
  for (int i = 0; i < 200 && hi - lo > 1e-13 * test.RocMm; ++i) {
    const double mid = 0.5 * (lo + hi);
    (x(lo) * x(mid) <= 0 ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

// The zonal readings of the knife-edge test, the mirror maker's check of a
// conic at its centre: the zone at height h is nulled at the offset
//   -K h^2 / (2 R)  with the source moving with the grating (its normal meets
//                   the axis there), and
//   -K h^2 / R      with a fixed source at R (where its reflected rays cross
//                   the axis),
// both to first order: their relative departure is of order h^2 / R^2 (below
// 0.7 % at the rim of an f/3 mirror). The normal of a conic at height h meets
// the axis exactly at s(h) + sqrt(R^2 - (1 + K) h^2), which for the
// paraboloid is R + h^2 / (2 R): that case is exact.
TEST(RonchiConicTest, ZonesAreNulledAtTheirKnifeEdgeReadings) {
  const double kAperture = 200;
  const double kFocalRatios[] = {3, 4, 5, 8, 10};
  const double kConics[] = {-1, -0.5, -2, 0.6};
  const double kZones[] = {0.3, 0.5, 0.7, 0.85, 1.0};
  double worstMoving = 0, worstFixed = 0;
  for (double n : kFocalRatios)
    for (double k : kConics)
      for (double zone : kZones) {
        const double R = 2 * n * kAperture, h = zone * kAperture / 2;
        SCOPED_TRACE(testing::Message() << "f/" << n << ", K " << k << ", h " << h << " mm");
        const double h2R2 = h * h / (R * R);
        // Moving source: the exact normal and its first-order reading.
        const TRonchiCentreTest moving{.RocMm = R, .ConicConstant = k, .SourceMoves = true};
        const double dMoving = NullOffset(moving, h);
        const double normalMeetsAxis = ConicSag(h, R, k) + std::sqrt(R * R - (1 + k) * h * h) - R;
        EXPECT_NEAR(dMoving, normalMeetsAxis, 1e-10 * R);
        const double readingMoving = -k * h * h / (2 * R);
        if (k == -1) {
          EXPECT_NEAR(dMoving, readingMoving, 1e-10 * R);
        }
        const double relMoving = std::abs(dMoving - readingMoving) / std::abs(readingMoving);
        // The next order of the normal's reading is (1 + K) h^2 / (4 R^2) of it.
        EXPECT_LE(relMoving, (std::abs(1 + k) / 4 + 0.01) * h2R2);
        // Fixed source at R.
        const TRonchiCentreTest fixed{.RocMm = R, .ConicConstant = k, .SourceMoves = false};
        const double dFixed = NullOffset(fixed, h);
        const double readingFixed = -k * h * h / R;
        const double relFixed = std::abs(dFixed - readingFixed) / std::abs(readingFixed);
        // Found here: at most 0.75 h^2 / R^2 of the reading.
        EXPECT_LE(relFixed, 1.0 * h2R2);
        worstMoving = std::max(worstMoving, relMoving / h2R2);
        worstFixed = std::max(worstFixed, relFixed / h2R2);
      }
  std::printf("zonal readings: worst relative departure from -K h^2/(2R) %.3f h^2/R^2, from -K h^2/R %.3f h^2/R^2\n",
              worstMoving, worstFixed);
}

// A sphere with the source at its centre sends every ray back to the
// source; with the grating moved, the paraxial geometry is that of a test at
// focus with f = R and z = 2 d (moving source) or d (fixed source).
TEST(RonchiConicTest, SphereReturnsTheSourceAndHasTheParaxialScale) {
  for (bool moves : {true, false}) {
    SCOPED_TRACE(moves ? "moving source" : "fixed source");
    const TRonchiCentreTest sphere{.RocMm = 1500, .ConicConstant = 0, .SourceMoves = moves};
    for (double r : {0.0, 5.0, 40.0, 100.0, 150.0})
      for (double angle : {0.0, 0.7, 2.0, 4.1}) {
        const auto ray = TraceCentreRay(sphere, 0, r * std::cos(angle), r * std::sin(angle));
        ASSERT_TRUE(ray);
        EXPECT_NEAR(ray->X, 0, 1e-12 * 1500);
        EXPECT_NEAR(ray->Y, 0, 1e-12 * 1500);
        EXPECT_NEAR(ray->Lever, 1500 - ConicSag(r, 1500, 0), 1e-9);
      }
    for (double d : {-6.0, 4.0}) {
      const double z = CentreEquivalentDistance(sphere, d);
      EXPECT_EQ(z, moves ? 2 * d : d);
      // Near the axis the ray lands at -(z / R) x, as at focus.
      const auto ray = TraceCentreRay(sphere, d, 0.3, -0.2);
      ASSERT_TRUE(ray);
      EXPECT_NEAR(ray->X, -z / 1500 * 0.3, 1e-6 * std::abs(z / 1500 * 0.3));
      EXPECT_NEAR(ray->Y, z / 1500 * 0.2, 1e-6 * std::abs(z / 1500 * 0.2));
    }
  }
}

TEST(RonchiConicTest, SurfaceEndsWhereTheConicCloses) {
  // An ellipsoid with 1 + K = 4 closes at r = R / 2.
  EXPECT_TRUE(std::isnan(ConicSag(600, 1000, 3)));
  EXPECT_NEAR(ConicSag(100, 1000, 3), 1000 * (1 - std::sqrt(1 - 4 * 0.01)) / 4, 1e-12);
  const TRonchiCentreTest ellipsoid{.RocMm = 1000, .ConicConstant = 3, .SourceMoves = true};
  EXPECT_FALSE(TraceCentreRay(ellipsoid, 0, 500, 0));
  EXPECT_FALSE(TraceCentreRay(ellipsoid, 0, 0, 510));
  EXPECT_TRUE(TraceCentreRay(ellipsoid, 0, 0, 400));
  // A paraboloid's sag is r^2 / (2 R) and it never closes.
  EXPECT_NEAR(ConicSag(300, 1000, -1), 45, 1e-12);
}
