// Three pictures on which the pupil search once gave a wrong circle without
// a word: stray light beside a small mirror, a rim dimmed by vignetting, and
// a fast paraboloid outside its centre of curvature.
#include <gtest/gtest.h>

#include "core/RonchiText.h"
#include "support/measure/PupilDisturbance.h"

namespace {

TPupilDisturbanceOutcome Measure(const std::string& name) {
  for (const TPupilDisturbanceCase& c : PupilDisturbanceFamily(true))
    if (c.Name == name) {
      const TPupilDisturbanceOutcome o = MeasurePupilDisturbance(c);
      std::printf("%s\n", PupilDisturbanceRow(c, o).c_str());
      return o;
    }
  ADD_FAILURE() << "no case " << name;
  return {};
}

// A 4000 x 3000 colour JPEG (quality 85) of a mirror of radius 300 px with a
// bright diffuse glow beside it: the disc took in mirror and glow (radius
// 605 px, 391 px off). The mirror is found, and the glow is named.
TEST(RonchiPupilDoubt, StrayLightBesideASmallMirror) {
  const TPupilDisturbanceOutcome o = Measure("glow size 1.0r level 0.7 at 0.3r beyond the rim");
  ASSERT_TRUE(o.Measured) << o.Message;
  EXPECT_LE(o.ErrorPx, o.BoundPx);
  EXPECT_NE(o.Frame.Warnings.find("a glow beside it"), std::string::npos) << o.Frame.Warnings;
  EXPECT_LE(o.ErrorPx, 3 * std::max(o.Frame.CentreSigma, o.Frame.RadiusSigma));
}

// Light falling smoothly from 40 % or 55 % of the radius to 30 % of
// the centre's at the rim: the half-level rim lay 2.2 to 2.6 px inside
// (0.7 % of the radius). Now within 0.5 % of the radius.
TEST(RonchiPupilDoubt, ARimThatDimsGradually) {
  for (const char* name : {"dimming rim from 0.40r to 30 %", "dimming rim from 0.55r to 30 %"}) {
    SCOPED_TRACE(name);
    const TPupilDisturbanceOutcome o = Measure(name);
    ASSERT_TRUE(o.Measured) << o.Message;
    EXPECT_LE(o.ErrorPx, 0.005 * o.TrueR);
  }
}

// A 250 mm f/3.3 paraboloid 6 mm outside its centre of curvature: a dark
// band along the rim over an arc put the circle 1.7 px off (0.44 % of the
// radius). Now within 0.3 % of the radius, and the faint arc is said.
TEST(RonchiPupilDoubt, AFastParaboloidOutsideTheCentre) {
  for (const char* name : {"f/3.3 paraboloid +6 mm from the centre, normal 0",
                           "f/3.3 paraboloid +6 mm from the centre, normal 90"}) {
    SCOPED_TRACE(name);
    const TPupilDisturbanceOutcome o = Measure(name);
    ASSERT_TRUE(o.Measured) << o.Message;
    EXPECT_TRUE(o.ErrorPx <= 0.003 * o.TrueR || o.Warned) << o.Frame.Warnings;
    EXPECT_LE(o.ErrorPx, 2 * std::max(o.Frame.CentreSigma, o.Frame.RadiusSigma));
  }
}

// A photograph's soft rim (blurred by 2 and 4 px, a faint glow outside, a
// colour JPEG) is found within the bound and not called in doubt. The
// outside-in search put a 4 px soft rim 5.2 px outside (its half level lay
// on the edge's foot), and the sharp-edge test took the whole soft rim for a
// faint one, and so warned on nearly every real photo.
TEST(RonchiPupilDoubt, ASoftRimIsFoundAndNotInDoubt) {
  for (double softness : {2, 4}) {
    const std::string name = StrFormat("soft rim %.0f px, JPEG 85 colour", softness);
    SCOPED_TRACE(name);
    const TPupilDisturbanceOutcome o = Measure(name);
    ASSERT_TRUE(o.Measured) << o.Message;
    EXPECT_LE(o.ErrorPx, o.BoundPx);
    EXPECT_EQ(o.Frame.PupilDoubt, "");
  }
}

}  // namespace
