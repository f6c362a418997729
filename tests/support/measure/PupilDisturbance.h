#pragma once
// The disturbance family of the pupil search: simulated Ronchigrams whose
// rim is hard to see for one reason each (stray light beside the mirror, a
// rim that dims gradually, a glow halo outside it, the support under the
// mirror, few curved bands of fast paraboloids at the centre of curvature, a
// soft rim, JPEG compression, small and large pupils in large frames), with
// the parameter of the disturbance swept. Each case knows its true circle; the
// measurement must find it within max(0.5 px, 0.3 % of the radius) or say in
// a pupil warning that the circle is in doubt.

#include <string>
#include <vector>

#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"

struct TPupilDisturbanceCase {
  std::string Name;
  TRonchiSimScene Scene;  // one image
  int JpegQuality = 0;    // 0: the simulated picture as it is, else stored as a JPEG of this quality
  bool Colour = false;    // the JPEG in colour (red LED light), its red plane measured
};

// The family. Full: every swept value; otherwise a few representative cases
// of each disturbance, small enough for the ordinary test run.
std::vector<TPupilDisturbanceCase> PupilDisturbanceFamily(bool full);

// The picture of the case, as the measurement receives it, and its full scale.
TDoubleImage PupilDisturbanceImage(const TPupilDisturbanceCase& c, double& fullScale);

struct TPupilDisturbanceOutcome {
  bool Measured = false;  // MeasureRonchigram succeeded
  std::string Message;    // its message on failure
  double ErrorPx = 0;     // largest of the centre distance and the radius error, px
  double BoundPx = 0;     // max(0.5, 0.003 r)
  bool Warned = false;    // the frame's warnings hold a pupil doubt
  TRonchiFrame Frame;     // without its image
  double TrueX = 0, TrueY = 0, TrueR = 0;
  // Within the bound or warned (a failed measurement is said too).
  bool Acceptable() const { return !Measured || ErrorPx <= BoundPx || Warned; }
};

// Whether the warnings say that the circle may be wrong: one of the pupil
// doubt sentences or the older rim, scatter and outline warnings.
bool HasPupilDoubt(const std::string& warnings);

TPupilDisturbanceOutcome MeasurePupilDisturbance(const TPupilDisturbanceCase& c);

// One line of the family's table: case, error px, bound px, sigma, warning.
std::string PupilDisturbanceRow(const TPupilDisturbanceCase& c, const TPupilDisturbanceOutcome& o);
