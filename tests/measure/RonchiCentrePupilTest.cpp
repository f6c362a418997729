// The automatic pupil of Ronchigrams taken at the centre of curvature of
// paraboloids: few, strongly curved bands that hook round near the rim, and
// dark or grey patches where a bar meets the edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"
#include "support/measure/PupilDisturbance.h"
#include "support/measure/HandHeldCentreScene.h"

namespace {

struct TMirror {
  const char* Name;
  double Aperture, Roc;  // mm
};

// One image of a 640 x 640 px picture with a pupil of radius 250 px, lit as
// by a hand-held tester with a 3.94 lines/mm grating.
TRonchiSimScene CentreScene(const TMirror& m, bool sourceMoves, double offset, double lineNormal, double shift) {
  TRonchiSimScene s =
      HandHeldCentreScene(m.Aperture, m.Roc, sourceMoves,
                          {.Width = 640, .Height = 640, .CentreX = 321.4, .CentreY = 318.2, .Radius = 250,
                           .Mirror = false, .Supersample = 2, .BitDepth = 16});
  s.Images = {HandHeldCentreExposure("centre", offset, lineNormal, shift)};
  return s;
}

struct TCentreCase {
  TMirror Mirror;
  bool SourceMoves;
  double Offset;      // mm from the centre of curvature, negative = inside
  double Shift;       // grating phase, mm across the lines
  double LineNormal;  // deg
};

constexpr TMirror kF5 = {"200 mm f/5", 200, 2000}, kF33 = {"300 mm f/3.3", 300, 1980};

// Largest error of centre and radius against the simulation's circle, px;
// warnings receives the frame's warnings.
double PupilError(const TCentreCase& c, std::string& what, std::string* warnings = nullptr) {
  const TRonchiSimScene scene = CentreScene(c.Mirror, c.SourceMoves, c.Offset, c.LineNormal, c.Shift);
  const TRonchiSimImage sim = SimulateRonchigram(scene, 0);
  TRonchiFrame frame;
  std::string message;
  what = std::string(c.Mirror.Name) + (c.SourceMoves ? ", moving source" : ", fixed source") + ", offset " +
         std::to_string(c.Offset) + " mm, shift " + std::to_string(c.Shift) + " mm, normal " +
         std::to_string(c.LineNormal);
  if (!MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) {
    what += ": " + message;
    return 1e9;
  }
  if (warnings) *warnings = frame.Warnings;
  what += ": found (" + std::to_string(frame.CentreX) + ", " + std::to_string(frame.CentreY) + ") r " +
          std::to_string(frame.Radius);
  return std::max(std::hypot(frame.CentreX - sim.Truth.CentreX, frame.CentreY - sim.Truth.CentreY),
                  std::fabs(frame.Radius - sim.Truth.Radius));
}

// 5 and 6 mm inside and outside the centre of an f/5 paraboloid and inside
// that of an f/3.3 one, with moving and fixed source, at two grating phases
// and both grating turns: few, strongly curved bands whose dark parts cover
// large arcs of the rim. The fit of all rim rays settled up to 40 px off.
TEST(RonchiCentrePupil, FindsTheRimBehindDarkPatches) {
  std::vector<TCentreCase> cases;
  for (bool moves : {true, false})
    for (double offset : {-6.0, -5.0, 5.0, 6.0})
      for (double shift : {0.064, 0.127}) {
        const double normal = shift < 0.1 ? 0.0 : 90.0;
        if (!moves && offset > 0 && shift > 0.1) continue;  // see the skipped table below
        cases.push_back({kF5, moves, offset, shift, normal});
        if (offset < 0) cases.push_back({kF33, moves, offset, shift, normal});
      }
  for (const TCentreCase& c : cases) {
    std::string what;
    EXPECT_LT(PupilError(c, what), 2.0) << what;
  }
}

// Cases whose rim is hidden. Outside the centre of the f/3.3 paraboloid a
// dark band runs along the rim over a whole arc and the closed disc image
// ends at its inner edge; with the fixed source at 5 and 6 mm outside the f/5
// paraboloid the bright bands fade out before the rim, which shows only
// through the faint veil over the pupil. The circle may then be several
// pixels off (7.3 px once, without a word); the circle must then carry a
// warning that it is in doubt.
TEST(RonchiCentrePupil, HiddenRimsAreFoundOrSaid) {
  const TCentreCase cases[] = {{kF33, true, 6, 0.064, 0}, {kF5, false, 5, 0.127, 0}, {kF5, false, 6, 0.127, 0}};
  for (const TCentreCase& c : cases) {
    std::string what, warnings;
    const double error = PupilError(c, what, &warnings);
    EXPECT_TRUE(error < 2.0 || HasPupilDoubt(warnings)) << what << "\n" << warnings;
  }
}

// 5 mm outside the f/3.3 paraboloid, moving and fixed source: a dark band
// runs along the rim over half of it and the veil beyond the band is only
// 2 % of the bright bands; disc and rim edges followed the band's edge (7.0
// and 3.3 px off without a word). The outermost edges of the veil give the
// rim: within max(0.5 px, 0.3 % of r), or the circle is said to be in doubt.
TEST(RonchiCentrePupil, RimUnderADarkBandIsFoundOrSaid) {
  const TCentreCase cases[] = {{kF33, true, 5, 0.064, 0}, {kF33, false, 5, 0.19, 0}};
  for (const TCentreCase& c : cases) {
    std::string what, warnings;
    const double error = PupilError(c, what, &warnings);
    std::printf("%s: error %.2f px\n", what.c_str(), error);
    EXPECT_TRUE(error <= std::max(0.5, 0.003 * 250) || HasPupilDoubt(warnings)) << what << "\n" << warnings;
  }
}

}  // namespace
