/*
 * Builds a list of simulated pictures with known pupil circles, measures them and compares the
 * found circle with the true one. PupilDisturbanceFamily starts each case from a focus or
 * centre-of-curvature scene and changes the photometry, the frame or the JPEG settings.
 * MeasurePupilDisturbance takes the truth from the scene, has PupilDisturbanceImage render the
 * picture, passes it to MeasureRonchigram and fills an outcome, which PupilDisturbanceRow prints.
 * The cases hold scenes rather than pixels, so nothing is rendered until a case is measured.
 */
#include "support/measure/PupilDisturbance.h"

#include <cmath>
#include <cstdio>

#include "core/RonchiText.h"
#include "support/measure/HandHeldCentreScene.h"

namespace {

// A 200 mm f/5 mirror tested near focus with 16 lines/mm 2.5 mm before
// focus (8 lines across), photographed by a camera with a soft rim, shot
// noise and a little read noise.
TRonchiSimScene FocusScene(int width, int height, double cx, double cy, double r) {
  TRonchiSimScene s;
  s.Instrument.Aperture = 200;
  s.Instrument.FocalLength = 1000;
  s.Modes = {{.N = 4, .M = 0, .Coefficient = 30}, {.N = 2, .M = 2, .Coefficient = -20}};
  s.Camera = {.Width = width, .Height = height, .CentreX = cx, .CentreY = cy, .Radius = r, .Mirror = false,
              .Supersample = r > 600 ? 1 : 2, .BitDepth = 16};
  s.Photometry.Background = 0.04;
  s.Photometry.Signal = 0.6;
  s.Photometry.Veil = 0.01;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.RimSoftness = 1.0;
  s.Photometry.Seed = 7;
  TRonchiSimExposure e;
  e.Name = "focus";
  e.Density = 16;
  // The beam is 200 * 2.5 / 1000 = 0.5 mm wide at this distance, and 0.5 mm at 16 lines/mm gives
  // the 8 lines. A change of density, distance or focal length changes the band count of every
  // case built on this scene.
  e.Distance = -2.5;
  e.LineNormal = 20;
  e.Shift = 0.013;
  s.Images = {e};
  return s;
}

// A paraboloid of 250 mm at the centre of curvature with a hand-held tester
// (3.94 lines/mm, source moving with the grating), offset mm from it.
TRonchiSimScene CentreScene(double focalRatio, double offset, double lineNormal) {
  // The radius of curvature is twice the focal length: f/3.3 at 250 mm has a focal length of 825
  // mm and a radius of 1650 mm.
  TRonchiSimScene s = HandHeldCentreScene(250, 2 * focalRatio * 250, true, HandHeldCentreCamera());
  s.Images = {HandHeldCentreExposure("centre", offset, lineNormal, 0.05)};
  return s;
}

}  // namespace

// The sweeps make up to 143 cases when full and up to 17 otherwise, in a fixed order, disturbance
// by disturbance.
std::vector<TPupilDisturbanceCase> PupilDisturbanceFamily(bool full) {
  std::vector<TPupilDisturbanceCase> cases;
  const auto add = [&](std::string name, const TRonchiSimScene& scene, int jpeg = 0, bool colour = false) {
    // A scene that CheckSimScene objects to is dropped without a message, so the family can be
    // shorter than the product of its swept lists. A new sweep value should be checked for
    // actually appearing in the table.
    if (!CheckSimScene(scene).empty()) return;
    cases.push_back({std::move(name), scene, jpeg, colour});
  };
  // Stray light beside a small mirror: a diffuse glow outside the rim, to
  // the lower left, in a 4000 x 3000 colour JPEG of quality 85 (the subset
  // in a 1600 x 1200 frame).
  {
    const std::vector<double> sizes = full ? std::vector<double>{0.5, 1, 2} : std::vector<double>{1, 2};
    const std::vector<double> levels = full ? std::vector<double>{0.2, 0.4, 0.7} : std::vector<double>{0.4};
    const std::vector<double> gaps = full ? std::vector<double>{0.3, 1, 2} : std::vector<double>{0.3, 1};
    for (double size : sizes)
      for (double level : levels)
        for (double gap : gaps) {
          // The pupil stays at 300 px in both frames, so the subset shrinks only the surroundings;
          // the centre scales with the frame, to (768, 540) in 1600 x 1200.
          const int w = full ? 4000 : 1600, h = full ? 3000 : 1200;
          const double r = 300, cx = 0.48 * w, cy = 0.45 * h;
          TRonchiSimScene s = FocusScene(w, h, cx, cy, r);
          const double a = 2.3;  // towards the lower left
          s.Photometry.GlowLevel = level;
          s.Photometry.GlowSigma = size * r;
          // The gap runs from the rim to the glow's centre in pupil radii. A gap of 0.3 puts the
          // centre 1.3 * 300 = 390 px from the pupil centre, at about (508, 831) in the small
          // frame; the sine is positive because rows count downwards.
          s.Photometry.GlowX = cx + (1 + gap) * r * std::cos(a);
          s.Photometry.GlowY = cy + (1 + gap) * r * std::sin(a);
          add(StrFormat("glow size %.1fr level %.1f at %.1fr beyond the rim", size, level, gap), s, 85, true);
        }
  }
  // A rim that dims gradually (vignetting by the tester's optic).
  {
    const std::vector<double> starts = full ? std::vector<double>{0.4, 0.55, 0.8} : std::vector<double>{0.55};
    const std::vector<double> rims = full ? std::vector<double>{0.05, 0.15, 0.3} : std::vector<double>{0.05, 0.15};
    for (double start : starts)
      for (double rim : rims) {
        TRonchiSimScene s = FocusScene(1000, 900, 503.1, 441.7, 340);
        s.Photometry.VignetteStart = start;
        s.Photometry.VignetteRim = rim;
        add(StrFormat("dimming rim from %.2fr to %.0f %%", start, 100 * rim), s);
      }
  }
  // A glow halo round the rim.
  {
    const std::vector<double> levels = full ? std::vector<double>{0.1, 0.25, 0.5} : std::vector<double>{0.25};
    const std::vector<double> widths = full ? std::vector<double>{0.02, 0.05, 0.15} : std::vector<double>{0.05, 0.15};
    for (double level : levels)
      for (double width : widths) {
        TRonchiSimScene s = FocusScene(1000, 900, 498.2, 446.9, 300);
        s.Photometry.HaloLevel = level;
        // The swept width is a share of the radius and the scene gets it in pixels: 0.05 becomes
        // 15 px. The 300 here must match the radius given to FocusScene.
        s.Photometry.HaloWidth = width * 300;
        add(StrFormat("halo %.0f %% over %.2fr", 100 * level, width), s);
      }
  }
  // The bright support strip under the mirror.
  {
    const std::vector<double> levels = full ? std::vector<double>{0.3, 0.6, 0.9} : std::vector<double>{0.6};
    const std::vector<double> widths = full ? std::vector<double>{0.4, 0.8} : std::vector<double>{0.8};
    const std::vector<double> gaps = full ? std::vector<double>{0, 4} : std::vector<double>{0};
    for (double level : levels)
      for (double width : widths)
        for (double gap : gaps) {
          TRonchiSimScene s = FocusScene(1000, 1000, 501.4, 430.2, 300);
          s.Photometry.SupportLevel = level;
          // The width is handed over as a share of the radius, unlike the halo width above, while
          // the gap is in pixels, as the case name says.
          s.Photometry.SupportWidth = width;
          s.Photometry.SupportHeight = 90;
          s.Photometry.SupportGap = gap;
          add(StrFormat("support %.1f, %.1fr wide, %.0f px below", level, width, gap), s);
        }
  }
  // Fast paraboloids inside and outside the centre of curvature.
  {
    const std::vector<double> ratios = full ? std::vector<double>{3, 3.3, 4, 5, 6} : std::vector<double>{3.3, 5};
    const std::vector<double> offsets =
        full ? std::vector<double>{-8, -5, -3, 3, 5, 6, 8} : std::vector<double>{-5, 6};
    // The full sweep gives 5 * 7 * 2 = 70 cases, about half of the whole family; the subset keeps
    // one inside and one outside position at a single line normal.
    for (double ratio : ratios)
      for (double offset : offsets)
        for (double normal : full ? std::vector<double>{0, 90} : std::vector<double>{0})
          add(StrFormat("f/%.1f paraboloid %+.0f mm from the centre, normal %.0f", ratio, offset, normal),
              CentreScene(ratio, offset, normal));
  }
  // A soft rim, as a phone camera's photograph of a small mirror gives it,
  // with a faint scattered glow just outside: a rim that is right and must
  // not be called in doubt.
  for (double softness : full ? std::vector<double>{2, 4, 8} : std::vector<double>{4}) {
    TRonchiSimScene s = FocusScene(1000, 900, 497.6, 452.3, 300);
    s.Photometry.RimSoftness = softness;
    s.Photometry.HaloLevel = 0.03;
    s.Photometry.HaloWidth = 0.05 * 300;
    add(StrFormat("soft rim %.0f px, JPEG 85 colour", softness), s, 85, true);
  }
  // JPEG quality.
  for (int quality : full ? std::vector<int>{70, 80, 85, 95} : std::vector<int>{70})
    for (bool colour : {false, true})
      add(StrFormat("JPEG quality %d%s", quality, colour ? " colour" : ""),
          FocusScene(1200, 900, 611.3, 437.8, 300), quality, colour);
  // Pupil radius and frame size.
  {
    struct TSize {
      int W, H;
      double R;
    };
    const std::vector<TSize> sizes = full ? std::vector<TSize>{{640, 480, 100}, {1600, 1200, 300}, {3000, 2000, 800},
                                                                {4000, 3000, 1100}, {6000, 4000, 1500}}
                                          : std::vector<TSize>{{640, 480, 100}};
    // The factors and the added fractions keep the true centre off the middle of the frame and off
    // whole pixels: 640 x 480 gives (324.78, 236.44).
    for (const TSize& z : sizes)
      add(StrFormat("radius %.0f in %d x %d, JPEG 90", z.R, z.W, z.H),
          FocusScene(z.W, z.H, 0.507 * z.W + 0.3, 0.493 * z.H - 0.2, z.R), 90, true);
  }
  return cases;
}

TDoubleImage PupilDisturbanceImage(const TPupilDisturbanceCase& c, double& fullScale) {
  TRonchiSimImage sim = SimulateRonchigram(c.Scene, 0);
  fullScale = sim.Truth.FullScale;
  // The move matters: a member of a local object is not moved implicitly on return, so a plain
  // return would copy the picture.
  if (c.JpegQuality <= 0) return std::move(sim.Image);
  // The round trip needs the simulator's full scale to interpret the samples, so fullScale may
  // change to the 8-bit 255 only after this call.
  TDoubleImage image = SimJpegRoundTrip(sim.Image, fullScale, c.JpegQuality, c.Colour);
  fullScale = 255;
  return image;
}

// Matches fixed pieces of the measurement's warning sentences. If that wording changes, a warned
// case counts as unwarned; the same list stands in PupilDisturbanceRow and has to change with this
// one.
bool HasPupilDoubt(const std::string& warnings) {
  for (const char* text : {"Pupil circle in doubt", "Pupil edge visible on only", "The pupil rim scatters",
                           "The pupil outline is elliptical"})
    if (warnings.find(text) != std::string::npos) return true;
  return false;
}

TPupilDisturbanceOutcome MeasurePupilDisturbance(const TPupilDisturbanceCase& c) {
  TPupilDisturbanceOutcome o;
  const TRonchiSimTruth truth = SimTruth(c.Scene, 0);
  o.TrueX = truth.CentreX;
  o.TrueY = truth.CentreY;
  o.TrueR = truth.Radius;
  // The relative part takes over above a radius of about 167 px: 100 px gives the floor of 0.5 px,
  // 300 px gives 0.9 px.
  o.BoundPx = std::max(0.5, 0.003 * truth.Radius);
  double fullScale = 0;
  const TDoubleImage image = PupilDisturbanceImage(c, fullScale);
  o.Measured = MeasureRonchigram(image, fullScale, TPupilOptions{}, o.Frame, o.Message);
  // Emptied before the failure return as well, so a caller collecting outcomes does not keep the
  // large frames in memory.
  o.Frame.Image = TDoubleImage();
  // On failure ErrorPx stays 0 and Warned stays false; Acceptable passes such an outcome through
  // Measured alone.
  if (!o.Measured) return o;
  o.ErrorPx = std::max(std::hypot(o.Frame.CentreX - truth.CentreX, o.Frame.CentreY - truth.CentreY),
                       std::fabs(o.Frame.Radius - truth.Radius));
  o.Warned = HasPupilDoubt(o.Frame.Warnings);
  return o;
}

std::string PupilDisturbanceRow(const TPupilDisturbanceCase& c, const TPupilDisturbanceOutcome& o) {
  if (!o.Measured) return StrFormat("%-58s  not measured: %s", c.Name.c_str(), o.Message.c_str());
  std::string doubt;
  for (const char* text : {"Pupil circle in doubt", "Pupil edge visible on only", "The pupil rim scatters",
                           "The pupil outline is elliptical"}) {
    const size_t at = o.Frame.Warnings.find(text);
    if (at == std::string::npos) continue;
    // Keeps the warning only up to its first " - ", or 60 characters when there is none, so that
    // several doubts fit on one row.
    const size_t end = o.Frame.Warnings.find(" - ", at);
    doubt += (doubt.empty() ? "" : " | ") + o.Frame.Warnings.substr(at, end == std::string::npos ? 60 : end - at);
  }
  // WRONG marks a circle that was measured, lies beyond the bound and raised no doubt.
  return StrFormat("%-58s %7.2f %5.2f  sd c %.2f r %.2f  %s%s", c.Name.c_str(), o.ErrorPx, o.BoundPx,
                   o.Frame.CentreSigma, o.Frame.RadiusSigma, o.Acceptable() ? "" : "WRONG ", doubt.c_str());
}
