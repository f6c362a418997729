/*
 * Turns a fitted image into its grating phase over the pupil. RonchiBandModel gathers the image's
 * geometry and picks the fitted or the target wavefront; Phase then follows the ray of a pupil
 * point to the grating plane and counts line periods there. Valid must be true before Phase is
 * used, since it divides by the focal length.
 */
#include "fit/RonchiBands.h"

#include <cmath>
#include <numbers>

#include "fit/RonchiCentre.h"
#include "fit/RonchiZernike.h"

double TRonchiBandModel::Phase(double u, double v) const {
  const TZernikePoint w = EvaluateModes(Modes, u, v);
  const double scale = 1e-6 / HalfAperture;  // slope in radians per nm per unit of pupil
  const double slope = -(FocalLength + Z) * PassFactor;
  // Without wavefront error a ray lands at -Z/f times its pupil height: Z = 1, f = 1000 and a
  // height of 100 mm give -0.1 mm, one period at 10 lines per mm.
  const double gx = -Z / FocalLength * u * HalfAperture + slope * w.Dx * scale;
  const double gy = -Z / FocalLength * v * HalfAperture + slope * w.Dy * scale;
  return (gx * std::cos(LineNormal) + gy * std::sin(LineNormal) - Shift) * Density;
}

double TRonchiBandModel::PhaseAtPixel(double column, double row) const {
  return Phase((column - PupilX) / PupilRadius, (row - PupilY) / PupilRadius);
}

TRonchiBandModel RonchiBandModel(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                                 const TRonchiFitResult& fit, int image, bool target) {
  TRonchiBandModel model;
  if (image < 0 || size_t(image) >= observations.size() || size_t(image) >= fit.Images.size()) return model;
  const TRonchiObservation& o = observations[size_t(image)];
  const TRonchiImageFit& f = fit.Images[size_t(image)];
  const TRonchiInstrument& instrument = options.Instrument;
  if (!(o.Pupil.PupilRadius > 0) || !(instrument.Aperture > 0)) return model;
  model.LineNormal = f.LineNormal * std::numbers::pi / 180;
  model.Shift = f.Shift;
  model.Density = o.Grating.Density;
  model.PassFactor = PassFactor(instrument);
  model.HalfAperture = instrument.Aperture / 2;
  model.PupilX = o.Pupil.PupilX;
  model.PupilY = o.Pupil.PupilY;
  model.PupilRadius = o.Pupil.PupilRadius;
  if (fit.Conic.Active) {
    // At the centre the fit's model focuses at R - FocusShift and the image's
    // Z is its offset from R; the target conic focuses at its own shift.
    double focusShift = fit.Conic.FocusShift;
    if (target) {
      focusShift = IdealConicAtCentre(instrument, options.ModeN, options.ModeM, ObservationRadii(observations)).FocusShift;
      model.Modes = fit.Conic.IdealModes;
    } else {
      model.Modes = fit.Conic.CentreModes;
    }
    // FocalLength + Z comes to RocMm plus the scaled offset whatever the shift: RocMm 2000, shift
    // 0.2, offset 0.5 and scale 2 give 1999.8 + 1.2 = 2001, so both models see the grating in the
    // same plane.
    model.FocalLength = instrument.RocMm - focusShift;
    model.Z = CentreFitDistance(instrument, focusShift, f.Z);
  } else {
    model.FocalLength = instrument.FocalLength;
    model.Z = f.Z;
    if (!target) model.Modes = fit.Modes;
  }
  model.Valid = model.FocalLength > 0;
  return model;
}
