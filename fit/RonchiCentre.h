#pragma once
// A conic mirror tested at its centre of curvature. A point source on the
// axis near the centre of curvature and the grating beside it: the reflected
// cone converges near the source's image, so the Ronchi model of a test at
// focus applies with the focal length f = R and the grating distance z from
// that convergence point - z = 2 d when the source moves with the grating
// (the source at R + d has its paraxial image at R - d), z = d when the source
// stays at the centre - both moved by the focus shift of the ideal conic's
// defocus part (TRonchiIdealConic). An aspheric mirror shows there its own spherical
// aberration; the figure error is what the fit measures less the wavefront
// of the ideal target conic, computed here exactly from the optical path.
//
// Geometry: mirror vertex at the origin, axis towards the centre of
// curvature; sag s(r) = r^2 / (R (1 + sqrt(1 - (1 + K) r^2 / R^2))).

#include <span>
#include <vector>

#include "fit/RonchiFit.h"
#include "measure/RonchiConic.h"

// Wavefront of the conic for a point source on the axis at SourceZ and the
// reference point on the axis at ImageZ (mm from the vertex), at height r (mm):
// W = ([S V] + [V Q]) - ([S P] + [P Q]), V the vertex and P the surface point;
// positive where the wavefront leads (converges sooner), as in the fit. nm.
// Slope receives dW/dr in nm per mm when given.
double ConicWavefrontAtCentre(double r, double roc, double conic, double sourceZ, double imageZ,
                              double* slope = nullptr);

// The ideal target conic as the fit sees it at the centre.
struct TRonchiIdealConic {
  // Per mode of the fit's list, in its order: the ideal's coefficient, nm
  // (rotationally symmetric modes only; 0 for the others).
  TRonchiModes Modes;
  double Defocus = 0;            // Z(2,0) part of the ideal wavefront, nm: the fit sees it as a grating shift
  // That shift of the fitted z, mm: the model's focus lies at R - FocusShift
  // from the mirror, and z_fit = z_paraxial + FocusShift.
  double FocusShift = 0;
  double SphericalPerConic = 0;  // d Z(4,0) / dK of the ideal, nm per unit of K; 0 without (4,0)
  int Spherical = -1;            // index of (4,0) in the mode list, -1 when not fitted
};

// The ideal conic of Instrument (RocMm, ConicConstant, Aperture) projected on
// the rotationally symmetric modes of ModeN/ModeM and on defocus, by least
// squares of the wavefront slopes over the pupil samples Rho (normalised
// radii, each one pupil pixel): the fit compares ray positions, i.e. slopes,
// so this is what it returns for the ideal mirror. The source and its image
// at the paraxial centre: moving the source by d changes the wavefront only in
// (d/R)^2. Rho empty: the full disc.
TRonchiIdealConic IdealConicAtCentre(const TRonchiInstrument& instrument, const TIntArray& modeN,
                                     const TIntArray& modeM, std::span<const double> rho);

// Normalised radii of a regular grid of PupilSize x PupilSize pixels on the
// annulus [Inner, Outer] of the unit disc: the pupil of a fit without images.
std::vector<double> AnnulusRadii(double inner, double outer, int pupilSize = 121);

// Normalised radii of every pupil pixel of the observations, as the fit sees them.
std::vector<double> ObservationRadii(const TRonchiObservations& observations);

// Grating distance from the convergence point per mm of the entered offset
// from the centre: 2 for a moving source, 1 for a fixed one.
double CentreDistanceScale(const TRonchiInstrument& instrument);
// The fit's z for an entered offset from the paraxial centre, and back, mm:
// z = s d + FocusShift with s the scale above.
double CentreFitDistance(const TRonchiInstrument& instrument, double focusShift, double offset);
double CentreOffset(const TRonchiInstrument& instrument, double focusShift, double fitDistance);

// The instrument as the fit's model sees a centre test: the focal length
// R - FocusShift, the distance of the mirror from the focus of the ideal
// conic's wavefront without its defocus part.
TRonchiInstrument CentreFitInstrument(const TRonchiInstrument& instrument, double focusShift);

// Turns the fit at the centre (Result.Modes the wavefront there) into the
// figure error: Conic.CentreModes keeps the raw coefficients, Conic.IdealModes
// the ideal's; Modes and the poor estimates become raw - ideal; the measured
// conic K_m = K + dZ(4,0) / (dZ(4,0)/dK) with its sigma from the Z(4,0)
// sigma, and the correction K_m / K in %.
void ApplyIdealConic(const TRonchiIdealConic& ideal, const TRonchiInstrument& instrument, TRonchiFitResult& result);

// The conic's sigma from the validation's total uncertainty of Z(4,0), when
// the validation covers it; nothing for a test at focus.
void ApplyValidationToConic(const std::vector<double>& total, TRonchiFitResult& result);
