#pragma once
// The pictures of a hand-held tester at the centre of curvature of a
// paraboloid: 3.94 lines/mm, a 16-bit camera, a faint veil and a slightly
// soft rim, with Camera's frame and pupil circle. Images are added by the
// caller (their exposures: HandHeldCentreExposure).

#include <string>

#include "measure/RonchiSimulator.h"

inline TRonchiSimScene HandHeldCentreScene(double apertureMm, double rocMm, bool sourceMoves,
                                           const TRonchiSimCamera& camera) {
  TRonchiSimScene s;
  s.Instrument.Aperture = apertureMm;
  s.Instrument.TestGeometry = kSimTestAtCentre;
  s.Instrument.RocMm = rocMm;
  s.Instrument.ConicConstant = -1;
  s.Instrument.SourceMoves = sourceMoves;
  s.Camera = camera;
  s.Photometry.Background = 0.03;
  s.Photometry.GradientX = 0.01;
  s.Photometry.Signal = 0.65;
  s.Photometry.Veil = 0.02;
  s.Photometry.IlluminationR2 = -0.05;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.RimSoftness = 1.0;
  s.Photometry.Seed = 11;
  return s;
}

// One picture offset mm outside the centre (negative: inside) with the
// grating's lines at lineNormal deg and its phase shift mm.
inline TRonchiSimExposure HandHeldCentreExposure(const std::string& name, double offset, double lineNormal,
                                                 double shift) {
  return {.Name = name, .Density = 3.94, .Distance = offset, .LineNormal = lineNormal, .Shift = shift,
          .LineBlur = 0.06};
}

// The 1000 x 900 camera of the fast-paraboloid sets, pupil r 380 px.
inline TRonchiSimCamera HandHeldCentreCamera() {
  return {.Width = 1000, .Height = 900, .CentreX = 497.3, .CentreY = 452.6, .Radius = 380, .Mirror = false,
          .Supersample = 2, .BitDepth = 16};
}
