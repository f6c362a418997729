// The pupil circle on pictures whose rim is hard to see: every case of the
// disturbance family is found within max(0.5 px, 0.3 % of the radius), or
// its warnings say that the circle is in doubt; the table (case, error px,
// bound px, the circle's sigma, warnings) is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/measure/PupilDisturbance.h"

namespace {

void CheckFamily(bool full) {
  const std::vector<TPupilDisturbanceCase> cases = PupilDisturbanceFamily(full);
  std::printf("%-58s %7s %5s\n", "case", "err px", "bound");
  for (const TPupilDisturbanceCase& c : cases) {
    const TPupilDisturbanceOutcome o = MeasurePupilDisturbance(c);
    std::printf("%s\n", PupilDisturbanceRow(c, o).c_str());
    std::fflush(stdout);
    EXPECT_TRUE(o.Measured) << c.Name << ": " << o.Message;
    EXPECT_TRUE(o.Acceptable()) << PupilDisturbanceRow(c, o) << "\n" << o.Frame.Warnings;
    // The circle's own uncertainty covers its error where it is right.
    EXPECT_GT(std::min(o.Frame.CentreSigma, o.Frame.RadiusSigma), 0) << c.Name;
    if (o.Measured && o.ErrorPx <= o.BoundPx)
      EXPECT_LE(o.ErrorPx, 3 * std::max(o.Frame.CentreSigma, o.Frame.RadiusSigma)) << PupilDisturbanceRow(c, o);
  }
}

TEST(RonchiPupilDisturbance, RepresentativeCasesAreRightOrWarned) { CheckFamily(false); }

// The whole sweep: about a hundred pictures up to 6000 x 4000 px.
TEST(RonchiPupilDisturbanceSlowEnv, EveryCaseIsRightOrWarned) { CheckFamily(true); }

}  // namespace
