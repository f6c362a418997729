/*
 * Simulates Ronchigrams with a known pupil, measures them, and replaces the measured circles by
 * deliberately wrong ones, so that tests can see how well a fit or a rim match recovers.
 * MakeRimCase builds a scene and passes it through Measure, which keeps both the true circle and
 * the one handed over. The circle lists taken from a case, or from the sources after matching, are
 * in image order and can be turned into observations or scored by CircleError. Images, circles,
 * observations and sources correspond by index alone, so their order must be kept.
 */
#include "support/fit/RonchiRimCases.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/RonchiText.h"
#include "fit/RonchiValidation.h"
#include "measure/RonchiSimulator.h"
#include "support/measure/HandHeldCentreScene.h"

namespace {

// Observations and sources share this grid and margin, so a source redraws its observation on the
// same pixels.
constexpr int kGrid = 121;
constexpr double kRimMargin = 0.05;

// A 200 mm f/5 mirror near focus, 16 lines/mm, four images: two directions
// on both sides of focus.
TRonchiSimScene FocusScene(int width, int height, double cx, double cy, double r) {
  TRonchiSimScene s;
  s.Instrument.Aperture = 200;
  s.Instrument.FocalLength = 1000;
  s.Modes = {{2, -2, 0}, {2, 2, -40}, {3, -1, 0}, {3, 1, 0}, {4, 0, 100}};
  s.Camera = {.Width = width, .Height = height, .CentreX = cx, .CentreY = cy, .Radius = r, .Mirror = false,
              .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = 0.04;
  s.Photometry.Signal = 0.6;
  s.Photometry.Veil = 0.01;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.RimSoftness = 1.0;
  s.Photometry.Seed = 7;
  // Each direction occurs once on either side of focus: images 1 and 3 have lines at 20 deg,
  // images 2 and 4 at 110 deg.
  const double normals[4] = {20, 110, 20, 110}, distances[4] = {-2.5, -2.5, 2.5, 2.5};
  // The shifts run from 0.013 to 0.052 mm. With a period of 1/16 = 0.0625 mm that is about 0.21 to
  // 0.83 of a period, so the four images have different fringe phases.
  for (int i = 0; i < 4; ++i)
    s.Images.push_back({.Name = StrFormat("focus-%d", i + 1), .Density = 16, .Distance = distances[i],
                        .LineNormal = normals[i], .Shift = 0.013 * (i + 1)});
  return s;
}

// A 250 mm f/3.3 paraboloid with a hand-held tester (3.94 lines/mm, source
// moving with the grating), 5 and 6 mm outside the centre of curvature.
TRonchiSimScene CentreScene() {
  // The second argument is the radius of curvature, twice the focal length: 2 * 3.3 * 250 = 1650
  // mm.
  TRonchiSimScene s = HandHeldCentreScene(250, 2 * 3.3 * 250, true, HandHeldCentreCamera());
  const double offsets[4] = {5, 5, 6, 6}, normals[4] = {0, 90, 0, 90};
  for (int i = 0; i < 4; ++i)
    s.Images.push_back(HandHeldCentreExposure(StrFormat("centre-%d", i + 1), offsets[i], normals[i], 0.05 + 0.03 * i));
  return s;
}

// Every image measured (after the JPEG round trip when asked), its circle
// replaced by the true one moved by (X, Y) px and scaled by R (none: the
// circle as the pupil search found it).
TRimCase Measure(const std::string& name, const TRonchiSimScene& scene, int jpeg,
                 const std::vector<TRimCircle>& errors) {
  TRimCase c;
  c.Name = name;
  c.AtCentre = scene.Instrument.TestGeometry == kSimTestAtCentre;
  c.TrueConic = scene.Instrument.ConicConstant;
  c.Truth = scene.Modes;
  TRonchiFitOptions& o = c.Options;
  o = DefaultFitOptions();
  o.Instrument.Aperture = scene.Instrument.Aperture;
  o.Instrument.FocalLength = scene.Instrument.FocalLength;
  // At the centre the fit gets the radius of curvature and the conic as well, and the focal length
  // set above is replaced by half that radius, 825 mm for the 1650 mm mirror.
  if (c.AtCentre) {
    o.Instrument.TestGeometry = kTestAtCentre;
    o.Instrument.RocMm = scene.Instrument.RocMm;
    o.Instrument.ConicConstant = scene.Instrument.ConicConstant;
    o.Instrument.SourceMoves = scene.Instrument.SourceMoves;
    o.Instrument.FocalLength = scene.Instrument.RocMm / 2;
  }
  for (size_t i = 0; i < scene.Images.size(); ++i) {
    TRonchiSimImage sim = SimulateRonchigram(scene, int(i));
    double fullScale = sim.Truth.FullScale;
    TDoubleImage picture = std::move(sim.Image);
    if (jpeg > 0) {
      // The round trip yields values on the 8-bit scale, so the full scale must change with the
      // picture; otherwise the measurement would judge its levels against the simulator's scale.
      picture = SimJpegRoundTrip(picture, fullScale, jpeg, true);
      fullScale = 255;
    }
    TRimCaseImage image;
    std::string message;
    if (!MeasureRonchigram(picture, fullScale, TPupilOptions{}, image.Frame, message))
      throw std::runtime_error("measurement failed: " + message);
    image.Name = sim.Truth.Name;
    image.TrueX = sim.Truth.CentreX;
    image.TrueY = sim.Truth.CentreY;
    image.TrueR = sim.Truth.Radius;
    // An empty list leaves the measured circle alone. A list shorter than the set repeats its last
    // entry, so a single entry applies to all images.
    if (!errors.empty()) {
      const TRimCircle& e = errors[std::min(i, errors.size() - 1)];
      // Here a TRimCircle is an error, not a circle: X and Y are offsets in px and R is a factor.
      // With {90, 52, 518.0 / 300} a true radius of 300 px becomes 518 px. In the circle lists
      // below the same type holds absolute px.
      image.Frame.CentreX = image.TrueX + e.X;
      image.Frame.CentreY = image.TrueY + e.Y;
      image.Frame.Radius = image.TrueR * e.R;
    }
    image.Distance = scene.Images[i].Distance;
    image.LineNormal = scene.Images[i].LineNormal;
    image.Density = scene.Images[i].Density;
    c.Images.push_back(std::move(image));
  }
  return c;
}

TRonchiFrame WithCircle(const TRimCaseImage& image, const TRimCircle& circle) {
  // Works on a copy, so the case keeps its given circle and can be drawn again with others. The
  // circle is absolute, in px of the analysed picture.
  TRonchiFrame frame = image.Frame;
  frame.CentreX = circle.X;
  frame.CentreY = circle.Y;
  frame.Radius = circle.R;
  return frame;
}

}  // namespace

TRimCase MakeRimCase(TRimCaseKind kind) {
  switch (kind) {
    case TRimCaseKind::GlowWide:
    case TRimCaseKind::GlowNear: {
      const double w = 1600, h = 1200, r = 300, cx = 0.48 * w, cy = 0.45 * h;
      TRonchiSimScene s = FocusScene(int(w), int(h), cx, cy, r);
      s.Photometry.GlowLevel = 0.4;
      s.Photometry.GlowSigma = r;
      // The glow is centred 1.3 r = 390 px from the mirror's centre, 90 px beyond the rim. With a
      // sigma of 300 px it still spills over the mirror.
      s.Photometry.GlowX = cx + 1.3 * r * std::cos(2.3);
      s.Photometry.GlowY = cy + 1.3 * r * std::sin(2.3);
      // The offset is hypot(90, 52) = 104 px. The radius is 218 px too large, and that is what
      // CircleError reports, being the larger of the two.
      if (kind == TRimCaseKind::GlowWide) return Measure("glow, r +73 %, c 104 px", s, 85, {{90, 52, 518.0 / 300}});
      return Measure("glow, r +2 %, c 2 px", s, 85, {{-1.4, 1.4, 1.02}});
    }
    case TRimCaseKind::DimmingRim: {
      TRonchiSimScene s = FocusScene(1000, 900, 503.1, 441.7, 340);
      // Dimming starts at 0.55 * 340 = 187 px from the centre. The circle handed over has a radius
      // of 0.94 * 340 = 319.6 px, inside the true rim.
      s.Photometry.VignetteStart = 0.55;
      s.Photometry.VignetteRim = 0.15;
      return Measure("dimming rim, r -6 %, c 6 px", s, 0, {{4.2, -4.3, 0.94}});
    }
    case TRimCaseKind::FastParaboloid:
      // One entry for each image: the two at +5 mm keep their true circles, and only the two at +6
      // mm are wrong, the first of them also by hypot(1.6, 1.5) = 2.2 px in its centre.
      return Measure("f/3.3 +5/+6 mm, r -2 %, c 2.2 px", CentreScene(), 0,
                     {{0, 0, 1}, {0, 0, 1}, {1.6, -1.5, 372.6 / 380}, {0, 0, 373.8 / 380}});
    case TRimCaseKind::FastParaboloidAsFound:
      return Measure("f/3.3 +5/+6 mm, circles as found", CentreScene(), 0, {});
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  throw std::logic_error("unknown case");
}

std::vector<TRimCircle> GivenCircles(const TRimCase& c) {
  std::vector<TRimCircle> circles;
  for (const TRimCaseImage& image : c.Images)
    circles.push_back({image.Frame.CentreX, image.Frame.CentreY, image.Frame.Radius});
  return circles;
}

std::vector<TRimCircle> TrueCircles(const TRimCase& c) {
  std::vector<TRimCircle> circles;
  for (const TRimCaseImage& image : c.Images) circles.push_back({image.TrueX, image.TrueY, image.TrueR});
  return circles;
}

double CircleError(const TRimCase& c, const std::vector<TRimCircle>& circles) {
  double worst = 0;
  // Only images that have a circle are compared, so an empty list gives 0.
  for (size_t i = 0; i < c.Images.size() && i < circles.size(); ++i) {
    const TRimCaseImage& t = c.Images[i];
    worst = std::max({worst, std::hypot(circles[i].X - t.TrueX, circles[i].Y - t.TrueY),
                      std::fabs(circles[i].R - t.TrueR)});
  }
  return worst;
}

TRonchiObservations RimCaseObservations(const TRimCase& c, const std::vector<TRimCircle>& circles) {
  TRonchiObservations observations;
  for (size_t i = 0; i < c.Images.size(); ++i) {
    // Circles must hold an entry for every image, in the order of the images.
    const TRonchiFrame frame = WithCircle(c.Images[i], circles[i]);
    TRonchiObservation o;
    o.Name = c.Images[i].Name;
    if (!ResamplePupilFrame(frame, 0, false, kGrid, kRimMargin, 0, o.Image, o.Mask, o.Pupil))
      throw std::runtime_error("resampling failed");
    // The uncertainties are set from the frame with the replaced circle, the same one the picture
    // was resampled with.
    SetPupilSigma(frame, o);
    // The grating data are the exposure's nominal values, not measured ones, so the pupil circle
    // stays the error under test.
    o.Grating.Density = c.Images[i].Density;
    o.Grating.LineNormal = c.Images[i].LineNormal;
    o.Grating.Distance = c.Images[i].Distance;
    observations.push_back(std::move(o));
  }
  return observations;
}

std::vector<TRonchiPupilSource> RimCaseSources(const TRimCase& c, const std::vector<TRimCircle>& circles) {
  std::vector<TRonchiPupilSource> sources;
  for (size_t i = 0; i < c.Images.size(); ++i)
    sources.push_back(MakePupilSource(TRonchiPupilRegion{}, WithCircle(c.Images[i], circles[i]), circles[i].R, 0,
                                      kGrid, kRimMargin, 0, {}, true));
  return sources;
}

std::vector<TRimCircle> SourceCircles(const std::vector<TRonchiPupilSource>& sources) {
  std::vector<TRimCircle> circles;
  for (const TRonchiPupilSource& s : sources) circles.push_back({s.CentreX, s.CentreY, s.Radius});
  return circles;
}

double ModeCoefficient(const TRonchiModes& modes, int n, int m) {
  // The sign of M counts: (2, -2) and (2, 2) are different terms. The first match wins.
  for (const TRonchiMode& mode : modes)
    if (mode.N == n && mode.M == m) return mode.Coefficient;
  return 0;
}
