/*
 * Turns a simulated scene into the observations and options that a fit takes. MakeSimScene
 * describes the exposures, SimulatedObservations renders and maps them, and SimFitOptions gives
 * the fit the same instrument and modes. The mapping either uses the simulator's own circle and
 * light levels, or measures each picture first and resamples it with the circle found. Both ways
 * yield one observation per exposure, in scene order, on the same grid.
 */
#include "support/fit/RonchiSimFixture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "fit/RonchiValidation.h"
#include "measure/RonchiGeometry.h"

namespace {

// Bilinear sample of Image at (x, y) = (column, row); false outside.
bool Bilinear(const TDoubleImage& image, double x, double y, double& value) {
  // Written as a negated test so that a NaN coordinate also counts as outside.
  if (!(x >= 0 && y >= 0 && x <= Width(image) - 1 && y <= Height(image) - 1)) return false;
  // On the last column or row the cell is moved back by one and the fraction becomes 1, so the
  // neighbour at x0 + 1 still exists: for a width of 100 and x = 99, x0 is 98 and fx is 1.
  const int x0 = std::min(int(x), Width(image) - 2), y0 = std::min(int(y), Height(image) - 2);
  const double fx = x - x0, fy = y - y0;
  value = (1 - fy) * ((1 - fx) * image.At(y0, x0) + fx * image.At(y0, x0 + 1)) +
          fy * ((1 - fx) * image.At(y0 + 1, x0) + fx * image.At(y0 + 1, x0 + 1));
  return true;
}

}  // namespace

TRonchiSimScene MakeSimScene(const TRonchiModes& modes, const std::vector<TSimImageSpec>& images, double noise) {
  TRonchiSimScene scene;
  scene.Modes = modes;
  scene.Camera.Supersample = 2;
  for (size_t i = 0; i < images.size(); ++i) {
    TRonchiSimExposure e;
    e.Name = std::string(1, char('A' + i)) + "-sim";
    e.LineNormal = images[i].LineNormal;
    e.Distance = images[i].Distance;
    e.Shift = images[i].Shift;
    scene.Images.push_back(e);
  }
  // Without noise the scene keeps the default photometry untouched.
  if (noise > 0) {
    scene.Photometry.ReadNoise = noise;
    scene.Photometry.FullWell = 20000;
  }
  return scene;
}

TRonchiObservations SimulatedObservations(const TRonchiSimScene& scene, TSimMapping mapping) {
  TRonchiObservations observations;
  const int size = 121;
  // c0 = 60 is both the centre index and the pupil radius in grid pixels, so indices 0 to 120 span
  // -1 to 1.
  const double c0 = (size - 1) / 2.0, margin = 0.05;
  const bool measured = mapping == TSimMapping::Measured || mapping == TSimMapping::MeasuredCommonRadius;
  std::vector<TRonchiFrame> frames;
  // All pictures are measured before any is resampled, because the common radius needs the radii
  // of the whole set.
  if (measured) {
    TPupilOptions pupilOptions;
    pupilOptions.ObstructionRatio = scene.Instrument.Obstruction;
    for (size_t i = 0; i < scene.Images.size(); ++i) {
      const TRonchiSimImage sim = SimulateRonchigram(scene, int(i));
      TRonchiFrame frame;
      std::string message;
      if (!MeasureRonchigram(sim.Image, sim.Truth.FullScale, pupilOptions, frame, message))
        throw std::runtime_error("measurement failed: " + message);
      frames.push_back(std::move(frame));
    }
    if (mapping == TSimMapping::MeasuredCommonRadius) {
      std::vector<double> radii;
      for (const TRonchiFrame& f : frames) radii.push_back(f.Radius);
      std::sort(radii.begin(), radii.end());
      const size_t k = radii.size();
      // An even count takes the mean of the middle two: radii 100, 101, 103 and 110 give 102. Only
      // the radius is shared; each frame keeps its own centre.
      const double median = k % 2 ? radii[k / 2] : 0.5 * (radii[k / 2 - 1] + radii[k / 2]);
      for (TRonchiFrame& f : frames) f.Radius = median;
    }
  }
  double referenceNormal = 0;
  for (size_t i = 0; i < scene.Images.size(); ++i) {
    if (measured) {
      const TRonchiFrame& frame = frames[i];
      TRonchiObservation o;
      o.Name = SimTruth(scene, int(i)).Name;
      // The vane width is handed over as a fraction of the aperture, so it is divided by the
      // diameter here.
      const TRonchiSpider spider{.Vanes = scene.Instrument.SpiderVanes,
                                 .Width = scene.Instrument.SpiderWidth / scene.Instrument.Aperture,
                                 .AngleDeg = scene.Instrument.SpiderAngle};
      if (!ResamplePupilFrame(frame, 0, false, size, margin, scene.Instrument.Obstruction, o.Image, o.Mask, o.Pupil,
                              spider))
        throw std::runtime_error("resampling failed");
      SetPupilSigma(frame, o);
      // The angle by which image 0 was measured off its nominal direction, applied to all images.
      // If 20 deg is measured as 20.3, an exposure at 110 deg gets 110.3. Image 0 must therefore
      // come first in the loop.
      if (i == 0) referenceNormal = frame.LineNormal - scene.Images[0].LineNormal;
      o.Grating.Density = scene.Images[i].Density;
      o.Grating.LineNormal = referenceNormal + scene.Images[i].LineNormal;
      o.Grating.Distance = scene.Images[i].Distance;
      observations.push_back(std::move(o));
      continue;
    }
    const TRonchiSimImage sim = SimulateRonchigram(scene, int(i));
    TRonchiObservation o;
    o.Name = sim.Truth.Name;
    o.Image = TDoubleImage(size, size);
    o.Mask = TByteMask(size, size);
    const double span = sim.Truth.BrightLevel - sim.Truth.BackgroundLevel;
    for (int row = 0; row < size; ++row)
      for (int col = 0; col < size; ++col) {
        const double w = (row - c0) / c0, t = (col - c0) / c0;
        // The margin cuts the disc at 0.95 of the radius, 57 grid pixels from the centre; in the
        // middle row column 118, at 58 / 60 = 0.967, is left out.
        if (w * w + t * t > (1 - margin) * (1 - margin)) continue;
        double v = 0;
        // A point that falls outside the camera picture stays out of the mask, so a pupil cut by
        // the frame loses only those pixels.
        if (!Bilinear(sim.Image, t * sim.Truth.Radius + sim.Truth.CentreX, w * sim.Truth.Radius + sim.Truth.CentreY, v))
          continue;
        // The background level maps to 0 and the bright level to 1. A scene without contrast
        // divides by 1 instead of 0.
        o.Image[row][col] = (v - sim.Truth.BackgroundLevel) / (span > 0 ? span : 1);
        o.Mask[row][col] = 1;
      }
    o.Pupil = {size, size, c0, c0, c0, 1};
    o.Grating.Density = scene.Images[i].Density;
    o.Grating.LineNormal = scene.Images[i].LineNormal;
    o.Grating.Distance = scene.Images[i].Distance;
    observations.push_back(std::move(o));
  }
  return observations;
}

TRonchiFitOptions SimFitOptions(const TRonchiSimScene& scene) {
  TRonchiFitOptions o = DefaultFitOptions();
  o.Instrument.Aperture = scene.Instrument.Aperture;
  o.Instrument.FocalLength = scene.Instrument.FocalLength;
  o.Instrument.Obstruction = scene.Instrument.Obstruction;
  o.Instrument.Wavelength = scene.Instrument.Wavelength;
  o.Instrument.Geometry = scene.Instrument.Geometry;
  // The default modes are dropped first, so only the scene's terms are fitted. A term with
  // coefficient 0 still counts as a mode. ModeN and ModeM are parallel lists and must grow
  // together.
  o.ModeN.clear();
  o.ModeM.clear();
  for (const TRonchiMode& m : scene.Modes) {
    o.ModeN.push_back(m.N);
    o.ModeM.push_back(m.M);
  }
  // The test geometry, radius of curvature and conic are not carried over; a test at the centre of
  // curvature sets them itself.
  return o;
}
