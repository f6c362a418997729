#pragma once
// The optical set-up: the instrument and the grating of one image, and the
// checks that tell whether a grating set-up can be evaluated.

#include <cstdint>
#include <string>
#include <vector>

// The instrument; the same five values, in the same order, as the start of
// the image set's settings, which copy them as one block.
struct TRonchiInstrument {
  double Aperture = 200;      // aperture D, mm
  double FocalLength = 1000;  // focal length f, mm
  double Obstruction = 0;     // central obstruction as a fraction of D
  double Wavelength = 555;    // wavelength lambda, nm
  std::int32_t Geometry = 0;  // 1 = double pass (autocollimation), anything else single pass
  // Where the grating stands: kTestAtFocus (the light comes from a star or
  // an artificial star far away) or kTestAtCentre (a mirror tested at its
  // centre of curvature with a source beside the grating).
  std::int32_t TestGeometry = 0;
  double RocMm = 2000;         // radius of curvature R of the mirror at its vertex, mm (centre test)
  double ConicConstant = 0;    // target conic constant K: 0 sphere, -1 paraboloid (centre test)
  bool SourceMoves = true;     // the source moves with the grating; false = fixed at the centre (centre test)
  // What the readings of the result take from the set-up beside the fit: the
  // optic is a lens (a refractor's objective, tested at focus), which has no
  // mirror surface to give zonal readings of; and the zone mask of those
  // readings, edges in mm from the axis, ascending (empty: the Couder zones).
  bool Lens = false;
  std::vector<double> ZoneEdgesMm;
  bool operator==(const TRonchiInstrument&) const = default;
};

// Test geometries of TRonchiInstrument::TestGeometry.
enum : std::int32_t { kTestAtFocus = 0, kTestAtCentre = 1 };

// 2 for double pass (the light meets the optic twice), else 1.
int PassFactor(const TRonchiInstrument& instrument);

// The grating of one image.
struct TRonchiGrating {
  double Density = 10;       // grating lines per mm
  double LineNormal = 0;     // direction of the normal to the lines, deg from +x towards +y
  double Distance = -2.5;    // distance from focus z, mm; negative = before focus
  double Spare = 0;          // kept for the record layout; the image set leaves it 0
  std::int32_t SpareFlag = 0;  // likewise
  double LineBlur = 0.08;    // blur of the line edges, grating periods (start value of the fit)
  bool operator==(const TRonchiGrating&) const = default;
};

// How well a grating set-up suits the geometric Ronchi model.
struct TRonchiValidity {
  double LinesAcross = 0;  // grating lines inside the light cone at the grating
  double Shear = 0;        // separation of neighbouring diffraction orders, fraction of the pupil
  std::string Message;     // empty when usable and sensitive enough
  bool operator==(const TRonchiValidity&) const = default;
};

// Empty when the set-up can be evaluated, else the first failing check's message.
std::string CheckGrating(const TRonchiInstrument& instrument, const TRonchiGrating& grating);

// The line count across the pupil and the diffraction shear, with a warning
// when the shear exceeds 10 % or fewer than 2 lines cross the pupil. When
// CheckGrating fails its message is returned and both numbers stay 0.
TRonchiValidity GratingSensitivity(const TRonchiInstrument& instrument, const TRonchiGrating& grating);
