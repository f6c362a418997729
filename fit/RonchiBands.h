#pragma once
// The grating bands of a fitted image as phase over the pupil: the fit's own
// model, or the ideal target surface seen at the same grating distance, turn
// and phase - the bands the image would show if the mirror had its target
// figure (a paraboloid at focus, the entered conic at the centre).

#include "fit/RonchiFit.h"

// The grating phase of one image at a pupil point.
struct TRonchiBandModel {
  bool Valid = false;
  TRonchiModes Modes;         // wavefront at the test (nm): the fitted one, or the target's
  double FocalLength = 0;     // the model's f, mm
  double Z = 0;               // grating distance from the model's focus, mm
  double LineNormal = 0;      // radians
  double Shift = 0;           // grating phase shift, mm across the lines
  double Density = 0;         // lines per mm
  double PassFactor = 1;
  double HalfAperture = 100;  // mm
  double PupilX = 0, PupilY = 0, PupilRadius = 0;  // the pupil circle in the image's grid, px
  // Phase in grating periods at the normalised pupil point (U, V); 0 is the
  // middle of a bright gap, so the dark bands lie at half-integer phases.
  double Phase(double u, double v) const;
  // The same at a pixel position (column, row) of the image's grid.
  double PhaseAtPixel(double column, double row) const;
};

// Image's band model from the fit: Target false gives the fit's own model,
// Target true the ideal target surface. Invalid when Image is not an image of
// both the observations and the fit.
TRonchiBandModel RonchiBandModel(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                                 const TRonchiFitResult& fit, int image, bool target);
