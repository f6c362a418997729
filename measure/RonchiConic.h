#pragma once
// Exact rays of a concave conic mirror tested at its centre of curvature:
// a point source on the axis, the reflected ray and where it meets the
// grating plane. The simulator renders centre tests with these rays, and
// tests of other models compare against them.
//
// Frame: the mirror vertex at the origin, z along the axis towards the
// centre of curvature, x and y the mirror (pupil) coordinates in mm, the
// same axes as the pupil of a test at focus. The surface is the conic of
// vertex radius R and conic constant K with sag
//   s(r) = r^2 / (R (1 + sqrt(1 - (1 + K) r^2 / R^2))),
// which reaches out to r^2 < R^2 / (1 + K) when 1 + K > 0.

#include <optional>

// Why a centre test cannot be a double-pass test: the settings check, the fit,
// the simulator and the command line refuse the pair with this text.
inline constexpr const char* kCentreDoublePassMessage =
    "Autocollimation (double pass) and a test at the centre of curvature exclude each other.";

// The set-up of a centre test. The grating stands at R + d from the vertex
// (d = the offset of the exposure); a moving source lies on the axis in the
// grating's plane, a fixed one at R.
struct TRonchiCentreTest {
  double RocMm = 2000;       // vertex radius of curvature R, mm
  double ConicConstant = 0;  // conic constant K of the surface: 0 sphere, -1 paraboloid
  bool SourceMoves = true;   // the source moves with the grating; false = fixed at R
  bool operator==(const TRonchiCentreTest&) const = default;
};

// A ray reflected by the mirror, where it meets the grating plane.
struct TRonchiCentreRay {
  double X = 0, Y = 0;  // transverse position on the grating plane, mm, along the pupil x and y axes
  double Lever = 0;     // axial distance from the surface point to the grating plane, mm
  bool operator==(const TRonchiCentreRay&) const = default;
};

// Sag s(r) of the conic, mm; NaN where the surface does not exist
// ((1 + K) r^2 >= R^2).
double ConicSag(double r, double rocMm, double conic);

// The ray from the source to the surface point above pupil point (x, y) mm,
// reflected about the surface normal there and followed to the grating plane
// at R + offsetMm. Empty where the surface does not exist or the reflected
// ray does not travel towards the grating plane.
std::optional<TRonchiCentreRay> TraceCentreRay(const TRonchiCentreTest& test, double offsetMm, double x, double y);

// The paraxial geometry of the centre test as a test at focus: f = R and a
// grating 2 d beyond the source's image (moving source) or d beyond the
// centre (fixed source). Returns that z, mm.
double CentreEquivalentDistance(const TRonchiCentreTest& test, double offsetMm);
