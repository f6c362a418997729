/*
 * Checks the default instrument and grating, and the functions PassFactor, CheckGrating and
 * GratingSensitivity that work on them. Cases use designated initializers, so a field left out of
 * a case keeps its default, and the expected numbers rest on those defaults. Message texts are
 * compared in full except for one rounding tie, so rewording a message means editing these tables
 * too. GratingSensitivity has to hand on the message of CheckGrating when that check fails.
 */
#include "fit/RonchiInstrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(RonchiInstrument, DefaultsAndPassFactor) {
  const TRonchiInstrument instrument;
  EXPECT_EQ(instrument, (TRonchiInstrument{200, 1000, 0, 555, 0}));
  const TRonchiGrating grating;
  EXPECT_EQ(grating, (TRonchiGrating{10, 0, -2.5, 0, 0, 0.08}));
  EXPECT_EQ(PassFactor(instrument), 1);
  EXPECT_EQ(PassFactor({.Geometry = 1}), 2);
  EXPECT_EQ(PassFactor({.Geometry = 2}), 1);  // only 1 means double pass
  EXPECT_EQ(PassFactor({.Geometry = -1}), 1);
}

TEST(RonchiInstrument, CheckGratingFirstFailureWins) {
  // Ordered comparisons with NaN are false, so a test written as "Aperture <= 0" would let it
  // through. The two not-a-number cases need conditions that reject whatever is not shown to be in
  // range.
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct TCase { const char* Name; TRonchiInstrument Instrument; TRonchiGrating Grating; const char* Message; };
  const TCase cases[] = {
      {"defaults", {}, {}, ""},
      {"zero aperture", {.Aperture = 0}, {}, "Aperture must be greater than zero."},
      {"aperture before focal length", {.Aperture = -1, .FocalLength = 0}, {}, "Aperture must be greater than zero."},
      {"zero focal length", {.FocalLength = 0}, {}, "Focal length must be greater than zero."},
      {"negative obstruction", {.Obstruction = -0.01}, {}, "Obstruction must be between 0 and 0.95."},
      {"obstruction 0.95", {.Obstruction = 0.95}, {}, ""},
      {"obstruction 0.96", {.Obstruction = 0.96}, {}, "Obstruction must be between 0 and 0.95."},
      {"zero density", {}, {.Density = 0}, "Grating density must be greater than zero."},
      {"at the focal length", {}, {.Distance = 1000}, "Grating distance from focus must be smaller than the focal length."},
      {"behind, negative", {}, {.Distance = -1000.5}, "Grating distance from focus must be smaller than the focal length."},
      {"just inside", {}, {.Distance = 999.9}, ""},
      {"zero distance passes here", {}, {.Distance = 0}, ""},
      {"not-a-number aperture", {.Aperture = kNan}, {}, "Aperture must be greater than zero."},
      {"not-a-number distance", {}, {.Distance = kNan}, "Grating distance from focus must be smaller than the focal length."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckGrating(c.Instrument, c.Grating), c.Message);
  }
}

// Lines across the pupil are density * aperture * |distance| / focal length: 10 * 200 * 2.5 / 1000
// = 5. Shear is wavelength * density * focal length / aperture: 555e-6 * 10 * 1000 / 200 =
// 0.02775, whatever the distance.
TEST(RonchiInstrument, GratingSensitivity) {
  struct TCase {
    const char* Name;
    TRonchiInstrument Instrument;
    TRonchiGrating Grating;
    double LinesAcross, Shear;
    const char* Message;
  };
  const TCase cases[] = {
      {"5 lines", {}, {.Distance = 2.5}, 5.0, 0.02775, ""},
      {"1 line", {}, {.Distance = -0.5}, 1.0, 0.02775,
       "Only 1.0 grating lines across the pupil (minimum 2): low sensitivity, move the grating further from focus."},
      {"exactly 2 lines", {}, {.Distance = 1}, 2.0, 0.02775, ""},
      {"200 lines at f/5", {}, {.Density = 200, .Distance = 2.5}, 100.0, 0.555, nullptr},  // 55.5 %, a tie
      {"fine grating", {}, {.Density = 150, .Distance = 2.5}, 75.0, 0.41625,
       "Diffraction orders of the grating are sheared by 42 % of the pupil (limit 10 %): the geometric Ronchi model "
       "is inaccurate, use a coarser grating."},
      {"shear wins over few lines", {}, {.Density = 300, .Distance = 0.01}, 0.6, 0.8325,
       "Diffraction orders of the grating are sheared by 83 % of the pupil (limit 10 %): the geometric Ronchi model "
       "is inaccurate, use a coarser grating."},
      {"failed check", {}, {.Distance = 1000}, 0, 0,
       "Grating distance from focus must be smaller than the focal length."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRonchiValidity validity = GratingSensitivity(c.Instrument, c.Grating);
    EXPECT_NEAR(validity.LinesAcross, c.LinesAcross, 1e-12);
    EXPECT_NEAR(validity.Shear, c.Shear, 1e-12);
    // A null Message marks the 55.5 % case, which may print as 55 or 56 depending on how the
    // double falls, so only the text before the number is compared.
    if (c.Message)
      EXPECT_EQ(validity.Message, c.Message);
    else
      EXPECT_EQ(validity.Message.rfind("Diffraction orders of the grating are sheared by", 0), 0u);
  }
}
