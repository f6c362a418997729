#include "fit/RonchiInstrument.h"

#include "core/RoddierCore.h"

#include <cmath>

int PassFactor(const TRonchiInstrument& instrument) { return instrument.Geometry == 1 ? 2 : 1; }

std::string CheckGrating(const TRonchiInstrument& instrument, const TRonchiGrating& grating) {
  // Written so that a NaN fails every check.
  if (!(instrument.Aperture > 0)) return "Aperture must be greater than zero.";
  if (!(instrument.FocalLength > 0)) return "Focal length must be greater than zero.";
  if (!(instrument.Obstruction >= 0 && instrument.Obstruction <= 0.95)) return "Obstruction must be between 0 and 0.95.";
  if (!(grating.Density > 0)) return "Grating density must be greater than zero.";
  if (!(std::abs(grating.Distance) < instrument.FocalLength))
    return "Grating distance from focus must be smaller than the focal length.";
  return {};
}

TRonchiValidity GratingSensitivity(const TRonchiInstrument& instrument, const TRonchiGrating& grating) {
  TRonchiValidity validity;
  validity.Message = CheckGrating(instrument, grating);
  if (!validity.Message.empty()) return validity;
  // The light cone has diameter |z| D / f at the grating.
  validity.LinesAcross = std::abs(grating.Distance) * instrument.Aperture * grating.Density / instrument.FocalLength;
  // Diffraction order m leaves at m lambda nu; at the pupil, seen from focus
  // (distance f), the orders are lambda nu f apart, a fraction lambda nu f / D.
  validity.Shear = instrument.Wavelength * 1e-6 * (instrument.FocalLength / instrument.Aperture) * grating.Density;
  if (validity.Shear > 0.1)
    validity.Message = StrFormat(
        "Diffraction orders of the grating are sheared by %.0f %% of the pupil (limit %.0f %%): the geometric Ronchi "
        "model is inaccurate, use a coarser grating.",
        100 * validity.Shear, 10.0);
  else if (validity.LinesAcross < 2)
    validity.Message = StrFormat(
        "Only %.1f grating lines across the pupil (minimum %.0f): low sensitivity, move the grating further from "
        "focus.",
        validity.LinesAcross, 2.0);
  return validity;
}
