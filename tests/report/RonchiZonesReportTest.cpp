// The surface profile picture with the turned edge of a result.
#include "report/RonchiZonesReport.h"

#include <gtest/gtest.h>

#include "support/report/RonchiTestGuiApp.h"

namespace {

// A profile of a 200 mm mirror with a gentle zone, sampled from the centre to the rim.
TRonchiSurfaceProfile GentleProfile() {
  TRonchiSurfaceProfile p;
  p.Valid = true;
  p.ApertureMm = 200;
  p.Wavelength = 550;
  // The last step, k = 20, gives r = 100 mm, half of the 200 mm aperture, so the profile ends
  // exactly at the rim where the edge zone is drawn.
  for (int k = 0; k <= 20; ++k) {
    const double r = 5.0 * k;
    p.RadiusMm.push_back(r);
    // The height grows with the square of the radius: 2.5 nm at 50 mm and 10 nm at the rim.
    p.SurfaceNm.push_back(10 * (r / 100) * (r / 100));
    p.SigmaNm.push_back(2);
  }
  return p;
}

// Pixels of the edge's red in the right part of the picture.
int RedPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = image.width() / 2; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      // The comparison adds 1 for a match. Bounding green and blue from above keeps white, grey
      // and pale tints out of the count.
      n += qRed(p) > 170 && qGreen(p) < 60 && qBlue(p) < 60;
    }
  return n;
}

}  // namespace

TEST(RonchiZonesReport, TurnedEdgeIsDrawnOnTheProfileWithItsSurfaceDeparture) {
  EnsureTestGuiApp();
  const TRonchiSurfaceProfile profile = GentleProfile();
  // DepartureNm is on the wavefront. Reflection doubles a surface error, so the mirror's label
  // halves it: -160 nm becomes -80 nm of surface.
  const TRonchiEdgeReport turned{.Measured = true, .Found = true, .ZoneStart = 0.93, .DepartureNm = -160,
                                 .SigmaNm = 12, .ImagesAgree = true};
  EXPECT_EQ(ProfileEdgeLabel(turned), "turned-down edge -80 nm of surface (-160 nm of wavefront) from 0.93 of the radius");
  struct TCase {
    const char* Name;
    TRonchiEdgeReport Edge;
    bool Drawn;
  };
  // The third case keeps a ZoneStart although nothing was found, so it shows that Found, not a
  // filled-in zone, decides about the drawing.
  const TCase cases[] = {
      {"turned down", turned, true},
      {"turned up", {.Measured = true, .Found = true, .ZoneStart = 0.9, .DepartureNm = 90}, true},
      {"measured, no departure", {.Measured = true, .Found = false, .ZoneStart = 0.93}, false},
      {"not measured", {}, false},
  };
  const QImage plain = DrawSurfaceProfile(profile, QSize(kZonesPictureWidth, kZonesPictureHeight));
  ASSERT_FALSE(plain.isNull());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const QImage image = DrawSurfaceProfile(profile, QSize(kZonesPictureWidth, kZonesPictureHeight), c.Edge);
    ASSERT_FALSE(image.isNull());
    if (c.Drawn) {
      EXPECT_GT(RedPixels(image), 200);
      EXPECT_FALSE(ProfileEdgeLabel(c.Edge).empty());
    } else {
      // An edge that was not found must leave the picture identical pixel for pixel to the one
      // drawn without an edge argument.
      EXPECT_EQ(image, plain);
      EXPECT_TRUE(ProfileEdgeLabel(c.Edge).empty());
    }
  }
  // The counts above prove an edge only because the plain profile contributes no pixel of this
  // red.
  EXPECT_EQ(RedPixels(plain), 0);
  // A lens's wavefront profile carries the whole departure and labels it so.
  EXPECT_EQ(ProfileEdgeLabel(turned, true), "turned-down edge -160 nm of wavefront from 0.93 of the radius");
  TRonchiSurfaceProfile wavefront = profile;
  wavefront.Wavefront = true;
  const QImage lens = DrawSurfaceProfile(wavefront, QSize(kZonesPictureWidth, kZonesPictureHeight), turned);
  EXPECT_GT(RedPixels(lens), 200);
  // The edge and the samples are the same in both pictures, so the difference must come from the
  // Wavefront flag.
  EXPECT_NE(lens, DrawSurfaceProfile(profile, QSize(kZonesPictureWidth, kZonesPictureHeight), turned));
  // The pictures are written for viewing only when the variable names a folder; the checks do not
  // depend on them.
  if (const QByteArray folder = qgetenv("RONCHI_PICTURE_DIR"); !folder.isEmpty())
    lens.save(QString::fromUtf8(folder) + "/profile-lens.png");
  if (const QByteArray folder = qgetenv("RONCHI_PICTURE_DIR"); !folder.isEmpty())
    DrawSurfaceProfile(profile, QSize(kZonesPictureWidth, kZonesPictureHeight), turned)
        .save(QString::fromUtf8(folder) + "/profile-edge.png");
}
