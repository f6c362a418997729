// Zonal knife-edge readings and the surface profile from a figure error,
// against an exact ray trace of the conic at its centre of curvature.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "fit/RonchiCentre.h"
#include "fit/RonchiZones.h"
#include "measure/RonchiConic.h"
#include "support/fit/RonchiSimFixture.h"

namespace {

TRonchiInstrument CentreInstrument(double aperture, double roc, double conic, bool moving) {
  TRonchiInstrument in;
  in.Aperture = aperture;
  in.RocMm = roc;
  in.FocalLength = roc / 2;
  in.ConicConstant = conic;
  in.TestGeometry = kTestAtCentre;
  in.SourceMoves = moving;
  return in;
}

// The offset d of the grating from R at which the ray of the zone at height
// H meets the axis in the grating plane (the knife's null), by bisection on
// the exact ray trace of the simulator.
double TracedNull(double roc, double conic, bool moving, double h) {
  const TRonchiCentreTest test{.RocMm = roc, .ConicConstant = conic, .SourceMoves = moving};
  const auto x = [&](double d) { return TraceCentreRay(test, d, h, 0).value().X; };
  double lo = -40, hi = 40;
  if (x(lo) * x(hi) > 0) throw std::runtime_error("null not bracketed");
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (x(lo) * x(mid) <= 0 ? hi : lo) = mid;
  }
  return (lo + hi) / 2;
}

// What the fit returns for a perfect measurement of a mirror of conic True
// against the target Target: the ideal of the mirror at the centre less the
// target's (both as the fit projects them).
TRonchiFigure PerfectFigure(double aperture, double roc, double trueConic, double targetConic, bool moving) {
  const TIntArray n{2, 2, 3, 3, 4, 6, 8}, m{-2, 2, -1, 1, 0, 0, 0};
  const TRonchiIdealConic mirror = IdealConicAtCentre(CentreInstrument(aperture, roc, trueConic, moving), n, m, {});
  const TRonchiIdealConic target = IdealConicAtCentre(CentreInstrument(aperture, roc, targetConic, moving), n, m, {});
  TRonchiFigure figure;
  for (size_t j = 0; j < n.size(); ++j) {
    figure.Modes.push_back({n[j], m[j], mirror.Modes[j].Coefficient - target.Modes[j].Coefficient});
    figure.Sigma.push_back(0);
  }
  return figure;
}

}  // namespace

// A paraboloid, a sphere and an oblate ellipsoid, each measured against
// another target: every zone's reading of the measured surface sits on the
// ray trace's null of the real mirror within 1 % of the zone's departure
// from the target, for a moving and a fixed source; the target's own
// readings are the ray trace's nulls of the target.
TEST(RonchiZones, ReadingsOfTheMeasuredSurfaceAreTheRayTracedNulls) {
  struct TCase {
    const char* Name;
    double Aperture, Roc, TrueConic, TargetConic;
  };
  const TCase cases[] = {
      {"paraboloid against a sphere", 200, 1600, -1, 0},
      {"sphere against a paraboloid", 200, 1600, 0, -1},
      {"oblate ellipsoid against a paraboloid", 250, 2500, 0.8, -1},
      {"under-corrected paraboloid", 300, 1980, -0.6, -1},
  };
  for (const TCase& c : cases)
    for (const bool moving : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (moving ? ", moving source" : ", fixed source"));
      TRonchiMirror mirror{.RocMm = c.Roc, .Conic = c.TargetConic, .ApertureMm = c.Aperture, .Wavelength = 555,
                           .AtCentre = true, .SourceMoves = moving};
      const TRonchiZonalResult zonal =
          ZonalReadings(PerfectFigure(c.Aperture, c.Roc, c.TrueConic, c.TargetConic, moving), mirror);
      ASSERT_TRUE(zonal.Valid) << zonal.Message;
      ASSERT_GE(zonal.Zones.size(), 5u);
      for (const TRonchiZone& zone : zonal.Zones) {
        const double real = TracedNull(c.Roc, c.TrueConic, moving, zone.Radius);
        const double ideal = TracedNull(c.Roc, c.TargetConic, moving, zone.Radius);
        const TRonchiZoneReading& r = moving ? zone.Moving : zone.Fixed;
        EXPECT_NEAR(r.Target, ideal, 1e-6) << "zone at " << zone.Radius << " mm";
        EXPECT_NEAR(r.Measured, real, 0.01 * std::abs(real - ideal)) << "zone at " << zone.Radius << " mm";
      }
    }
}

// The paraboloid's zone nulls for a moving source lie at R + h^2 / (2 R);
// a fixed source doubles the departure to first order.
TEST(RonchiZones, ParaboloidTargetReadings) {
  const double R = 2000;
  for (const double h : {10.0, 50.0, 90.0}) {
    EXPECT_NEAR(MovingSourceNull(h, R, -1), h * h / (2 * R), 1e-12);
    EXPECT_NEAR(FixedSourceNull(h, R, -1), h * h / R, 0.01 * h * h / R);
    EXPECT_NEAR(MovingSourceNull(h, R, 0), 0, 1e-12);
    EXPECT_NEAR(FixedSourceNull(h, R, 0), 0, 1e-12);
  }
}

// A perfect mirror passes everywhere; a figure far outside the band fails in
// the zones it spoils; the tolerance follows 1.22 lambda N R / h; a mode's
// sigma gives the readings an uncertainty.
TEST(RonchiZones, ToleranceBandAndUncertainty) {
  const TRonchiMirror mirror{.RocMm = 2000, .Conic = -1, .ApertureMm = 200, .Wavelength = 550, .AtCentre = true};
  const TRonchiZonalResult perfect = ZonalReadings({}, mirror);
  ASSERT_TRUE(perfect.Valid);
  EXPECT_TRUE(perfect.Passed);
  EXPECT_EQ(perfect.Zones.size(), 7u);  // the usual mask of an 8-inch mirror
  const double airy = 1.22 * 550e-6 * 5;
  for (const TRonchiZone& zone : perfect.Zones) {
    EXPECT_NEAR(zone.Moving.Tolerance, airy * 2000 / zone.Radius, 1e-12);
    EXPECT_NEAR(zone.Fixed.Tolerance, 2 * zone.Moving.Tolerance, 1e-12);
    EXPECT_NEAR(zone.Moving.Difference, 0, 1e-12);
  }
  const TRonchiFigure spoiled{.Modes = {{4, 0, 150}, {6, 0, -60}}, .Sigma = {5, 0}};
  const TRonchiZonalResult bad = ZonalReadings(spoiled, mirror);
  EXPECT_FALSE(bad.Passed);
  for (const TRonchiZone& zone : bad.Zones) {
    EXPECT_GT(zone.Moving.Sigma, 0);
    EXPECT_GT(zone.Moving.DifferenceSigma, 0);
    // Five times the sigma of Z(4,0) moves the readings by five times their sigma.
    TRonchiFigure moved = spoiled;
    moved.Modes[0].Coefficient += 25;
    const double shifted = ZonalReadings(moved, mirror).Zones[size_t(&zone - bad.Zones.data())].Moving.Measured;
    EXPECT_NEAR(std::abs(shifted - zone.Moving.Measured), 5 * zone.Moving.Sigma, 0.02 * 5 * zone.Moving.Sigma);
  }
}

TEST(RonchiZones, ZoneMasks) {
  EXPECT_EQ(CouderZoneCount(120), 3);  // 4.7 inch
  EXPECT_EQ(CouderZoneCount(150), 5);
  EXPECT_EQ(CouderZoneCount(200), 7);
  EXPECT_EQ(CouderZoneCount(254), 9);
  EXPECT_EQ(CouderZoneCount(1000), 11);
  const std::vector<double> edges = CouderZoneEdges(200, 0.2, 4);
  ASSERT_EQ(edges.size(), 5u);
  EXPECT_DOUBLE_EQ(edges.front(), 20);
  EXPECT_DOUBLE_EQ(edges.back(), 100);
  for (size_t k = 1; k < edges.size(); ++k)  // equal areas
    EXPECT_NEAR(edges[k] * edges[k] - edges[k - 1] * edges[k - 1], (100 * 100 - 20 * 20) / 4.0, 1e-9);
  std::vector<double> typed;
  std::string error;
  EXPECT_TRUE(ParseZoneEdges("0, 40.8; 57.7 70.7\t100", 200, typed, error));
  EXPECT_EQ(typed, (std::vector<double>{0, 40.8, 57.7, 70.7, 100}));
  // A comma between digits is a decimal comma only where blanks or
  // semicolons separate and no point is used; otherwise it separates.
  struct TGood {
    const char* Text;
    std::vector<double> Edges;
  };
  const TGood good[] = {{"12,5 40", {12.5, 40}},
                        {"0;12,5;40,25", {0, 12.5, 40.25}},
                        {"  0 12,5\t100 ", {0, 12.5, 100}},
                        {"0,40,70,100", {0, 40, 70, 100}},
                        {"0, 40, 70", {0, 40, 70}},
                        {"0,5 12.5,40", {0, 5, 12.5, 40}},
                        {"0 25.4 60 100", {0, 25.4, 60, 100}}};  // as the program writes them
  for (const TGood& g : good) {
    SCOPED_TRACE(g.Text);
    EXPECT_TRUE(ParseZoneEdges(g.Text, 200, typed, error)) << error;
    EXPECT_EQ(typed, g.Edges);
  }
  struct TBad {
    const char* Text;
    const char* Message;
  };
  const TBad bad[] = {{"0 50 40 100", "Zone edges must be strictly ascending (read: 0, 50, 40, 100; separate edges "
                                      "by blanks, decimals with a point)."},
                      {"12,5", "Zone edges must be strictly ascending (read: 12, 5; separate edges by blanks, "
                               "decimals with a point)."},
                      {"12,5, 40", "Zone edges must be strictly ascending (read: 12, 5, 40; separate edges by "
                                   "blanks, decimals with a point)."},
                      {"12,5 40.5", "Zone edges must be strictly ascending (read: 12, 5, 40.5; separate edges by "
                                    "blanks, decimals with a point)."},
                      {"0 abc", "Zone edge \"abc\" is not a number."},
                      {"0 120", "Zone edges must lie between 0 and the mirror's radius (100.0 mm)."},
                      {"50", "Give at least two zone edges (mm from the centre)."}};
  for (const TBad& b : bad) {
    SCOPED_TRACE(b.Text);
    EXPECT_FALSE(ParseZoneEdges(b.Text, 200, typed, error));
    EXPECT_EQ(error, b.Message);
  }
}

// The profile is half the symmetric wavefront error; the astigmatism's
// amplitude and axis in words.
TEST(RonchiZones, SurfaceProfileAndAstigmatism) {
  const TRonchiMirror mirror{.RocMm = 2000, .Conic = -1, .ApertureMm = 200, .Wavelength = 550};
  const double c = std::cos(70 * M_PI / 180), s = std::sin(70 * M_PI / 180);
  const TRonchiFigure figure{.Modes = {{2, 2, 46 * c}, {2, -2, 46 * s}, {4, 0, 20}, {3, 1, 30}},
                             .Sigma = {3, 3, 2, 1}};
  const TRonchiSurfaceProfile p = SurfaceProfile(figure, mirror, 11);
  ASSERT_TRUE(p.Valid);
  ASSERT_EQ(p.RadiusMm.size(), 11u);
  EXPECT_DOUBLE_EQ(p.RadiusMm.back(), 100);
  EXPECT_NEAR(p.SurfaceNm.front(), 20 * std::sqrt(5.0) / 2, 1e-9);   // centre of Z(4,0)
  EXPECT_NEAR(p.SurfaceNm.back(), 20 * std::sqrt(5.0) / 2, 1e-9);    // and its rim
  EXPECT_NEAR(p.SigmaNm.front(), 2 * std::sqrt(5.0) / 2, 1e-9);
  EXPECT_NEAR(p.AstigmatismNm, 23, 1e-9);
  EXPECT_NEAR(p.AstigmatismAxisDeg, 35, 1e-9);
  EXPECT_NEAR(p.AstigmatismSigmaNm, 1.5, 1e-9);
  EXPECT_EQ(AstigmatismWords(p), "astigmatism 23 nm of surface, axis 35\xC2\xB0");
  const TRonchiSurfaceProfile none = SurfaceProfile({.Modes = {{4, 0, 20}}, .Sigma = {2}}, mirror);
  EXPECT_EQ(AstigmatismWords(none), "astigmatism not measured with this image set");
  // A lens has no single surface: its profile is the wavefront error itself.
  TRonchiMirror lens = mirror;
  lens.Lens = true;
  const TRonchiSurfaceProfile w = SurfaceProfile(figure, lens, 11);
  ASSERT_TRUE(w.Valid && w.Wavefront && !p.Wavefront);
  EXPECT_NEAR(w.SurfaceNm.front(), 20 * std::sqrt(5.0), 1e-9);
  EXPECT_NEAR(w.SigmaNm.front(), 2 * std::sqrt(5.0), 1e-9);
  EXPECT_NEAR(w.AstigmatismNm, 46, 1e-9);
  EXPECT_NEAR(w.AstigmatismSigmaNm, 3, 1e-9);
  EXPECT_NEAR(w.AstigmatismAxisDeg, 35, 1e-9);
  EXPECT_EQ(AstigmatismWords(w), "astigmatism 46 nm of wavefront, axis 35\xC2\xB0");
}

// The whole chain on simulated photographs of centre tests (exact rays, a
// little noise), fitted as the program fits them: the zonal readings of the
// fitted figure sit on the ray trace's nulls of the real mirror within 1 % of
// the zone's departure from the target.
TEST(RonchiZonesSlowEnv, ReadingsOfFittedSimulatedCentreTests) {
  struct TCase {
    const char* Name;
    double TrueConic, TargetConic;
    bool Moving;
  };
  const TCase cases[] = {{"paraboloid against a sphere", -1, 0, true},
                         {"sphere against a paraboloid", 0, -1, false},
                         {"oblate ellipsoid against a paraboloid", 0.5, -1, true}};
  const std::vector<TSimImageSpec> specs = {{0, -5, 0}, {0, 5, 0.03}, {90, -5, 0.06}, {90, 5, 0.09}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene scene = MakeSimScene({}, specs, 0.003);
    scene.Instrument.TestGeometry = kSimTestAtCentre;
    scene.Instrument.RocMm = 2000;
    scene.Instrument.ConicConstant = c.TrueConic;
    scene.Instrument.SourceMoves = c.Moving;
    for (TRonchiSimExposure& e : scene.Images) e.Density = 3.94;
    const TRonchiObservations observations = SimulatedObservations(scene);
    TRonchiFitOptions options = DefaultFitOptions();
    options.ModeN = {2, 2, 3, 3, 4, 6};
    options.ModeM = {-2, 2, -1, 1, 0, 0};
    options.Instrument = CentreInstrument(200, 2000, c.TargetConic, c.Moving);
    TRonchiFitResult fit;
    std::string error;
    ASSERT_TRUE(FitRonchi(observations, options, fit, error)) << error;
    const TRonchiMirror mirror = MirrorOfInstrument(options.Instrument);
    const TRonchiZonalResult zonal = ZonalReadings(FigureOfFit(fit), mirror);
    ASSERT_TRUE(zonal.Valid) << zonal.Message;
    for (const TRonchiZone& zone : zonal.Zones) {
      const double real = TracedNull(2000, c.TrueConic, c.Moving, zone.Radius);
      const double ideal = TracedNull(2000, c.TargetConic, c.Moving, zone.Radius);
      const TRonchiZoneReading& r = c.Moving ? zone.Moving : zone.Fixed;
      EXPECT_NEAR(r.Measured, real, 0.01 * std::abs(real - ideal))
          << "zone at " << zone.Radius << " mm";
    }
  }
}
