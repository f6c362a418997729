#pragma once
// What a mirror maker reads at the bench, from the fitted figure: the
// equivalent knife-edge reading of each zone of a zone mask at the centre of
// curvature (moving and fixed source), the target conic's reading beside it,
// the tolerance band of the zonal test, and the rotationally symmetric
// surface error against the zone radius with the astigmatism in words.
//
// The mirror surface is the target conic plus half the figure error (a
// reflection doubles a surface error), taken along the axis with the
// obliquity of the rays. The Ronchi test does not see defocus, so the
// figure's own defocus is fixed by the vertex: the measured surface keeps the
// entered vertex radius R. Readings are then exact ray traces of that
// surface: the moving-source null of a zone is where its normals cross the
// axis, the fixed-source null where the rays of a source at R cross it after
// reflection.

#include <span>
#include <string>
#include <vector>

#include "fit/RonchiFit.h"

// The figure error of a result in the form the zonal readings and the profile
// take: the measured modes (wavefront, single pass, nm) with their 1-sigma.
struct TRonchiFigure {
  TRonchiModes Modes;    // only the modes that are part of the figure
  TDoubleVector Sigma;   // per mode, nm (0 = exact)
  bool operator==(const TRonchiFigure&) const = default;
};

// The measured modes of a fit with their uncertainty: Total (the validation's
// total per mode) where it covers the mode and is positive, else
// TotalSigma(Fit, mode).
TRonchiFigure FigureOfFit(const TRonchiFitResult& fit, std::span<const double> total = {});

// The vertex radius and target conic of the mirror: at the centre the
// entered R and K; at focus a paraboloid of R = 2 f.
struct TRonchiMirror {
  double RocMm = 2000;
  double Conic = -1;
  double ApertureMm = 200;
  double Obstruction = 0;   // ratio of the aperture
  double Wavelength = 555;  // nm
  bool AtCentre = false;    // tested at the centre of curvature (else at focus)
  bool SourceMoves = true;  // the set-up's source (a test at focus reads as a moving source)
  bool Lens = false;        // the optic is a lens: no zonal readings (kZonesOfMirrorsOnly)
  bool operator==(const TRonchiMirror&) const = default;
};
TRonchiMirror MirrorOfInstrument(const TRonchiInstrument& instrument);

// Why a lens has no zonal readings: they are the knife-edge readings of a
// mirror's zones at its centre of curvature.
inline constexpr char kZonesOfMirrorsOnly[] = "Zonal readings apply to mirrors.";

// The usual number of Couder zones for an aperture: an odd count a little
// below one zone per inch of diameter, 3 to 11.
int CouderZoneCount(double apertureMm);
// Edges of Count zones of equal area on the annulus from the obstruction to
// the rim, mm from the axis, inner to outer (Count + 1 values); Count <= 0
// takes CouderZoneCount.
std::vector<double> CouderZoneEdges(double apertureMm, double obstruction, int count = 0);
// Zone edges typed by the user, mm: numbers separated by blanks, commas or
// semicolons, strictly ascending, from 0 to the aperture's radius, at least
// two. A comma between two digits is a decimal comma ("12,5 40") where the
// edges are separated by blanks or semicolons and no decimal point is used.
// False with the reason otherwise (for a list out of order, the numbers read).
bool ParseZoneEdges(const std::string& text, double apertureMm, std::vector<double>& edges, std::string& errorText);

// One kind of reading (moving or fixed source) of one zone, mm.
struct TRonchiZoneReading {
  double Target = 0;           // reading of the target conic, mm beyond R
  double Measured = 0;         // reading of the measured surface, mm beyond R
  double Sigma = 0;            // 1-sigma of Measured, mm
  double Difference = 0;       // Measured - Target - the reference shift, mm
  double DifferenceSigma = 0;  // 1-sigma of Difference, mm
  double Tolerance = 0;        // half-width of the tolerance band, mm
  bool Pass = false;           // |Difference| <= Tolerance
  bool operator==(const TRonchiZoneReading&) const = default;
};

struct TRonchiZone {
  double Inner = 0, Outer = 0;  // edges, mm from the axis
  double Radius = 0;            // the zone's radius for its reading: the mean of the edges, mm
  TRonchiZoneReading Moving;    // source moving with the knife
  TRonchiZoneReading Fixed;     // source fixed at R
  bool operator==(const TRonchiZone&) const = default;
};

struct TRonchiZonalResult {
  bool Valid = false;
  std::string Message;            // why there are no readings; empty when Valid
  TRonchiMirror Mirror;
  double FRatio = 0;              // f / D with f = R / 2
  double AiryRadiusMm = 0;        // 1.22 lambda N, mm: the transverse aberration allowed at focus
  // The knife positions' zero is free (defocus is not measured): the common
  // shift of all readings that sits the departures best in the band, mm.
  double ShiftMoving = 0, ShiftFixed = 0;
  bool DefaultMask = true;        // the Couder zones of the aperture (else the edges given)
  std::vector<TRonchiZone> Zones;
  bool Passed = false;            // every zone passes for the set-up's own source
  bool operator==(const TRonchiZonalResult&) const = default;
};

// The zonal readings of Figure on Mirror for the zone Edges (mm, ascending;
// empty: CouderZoneEdges); invalid with kZonesOfMirrorsOnly for a lens. Tolerance (the zonal test's criterion after
// Millies-Lacroix): the transverse aberration at focus of a zone's rays within
// the Airy radius 1.22 lambda N, i.e. a moving-source reading within
// 1.22 lambda N R / h of the target's, twice that for a fixed source. The
// uncertainties propagate each mode's sigma through the whole reduction
// (surface, readings, reference shift), modes taken independent.
TRonchiZonalResult ZonalReadings(const TRonchiFigure& figure, const TRonchiMirror& mirror,
                                 std::span<const double> edgesMm = {});

// Readings of one surface point, mm beyond R, of the conic plus an axial
// surface error E (mm) with slope dE/dh, exact ray traces: the moving-source
// null (normal meets the axis) and the fixed-source null (the ray of a source
// at R meets the axis after reflection).
double MovingSourceNull(double h, double roc, double conic, double error = 0, double errorSlope = 0);
double FixedSourceNull(double h, double roc, double conic, double error = 0, double errorSlope = 0);

// The rotationally symmetric surface error against the zone radius and the
// astigmatism. A lens has no single reflecting surface: its profile is the
// wavefront error itself (Wavefront), in the same members.
struct TRonchiSurfaceProfile {
  bool Valid = false;
  bool Wavefront = false;   // the values are of the wavefront (a lens), not half of it on a surface
  double ApertureMm = 0, Wavelength = 0;
  TDoubleVector RadiusMm;   // sample radii, from the obstruction to the rim
  TDoubleVector SurfaceNm;  // surface error there, nm (half the symmetric wavefront error; defocus removed);
                            // for Wavefront the symmetric wavefront error
  TDoubleVector SigmaNm;    // its 1-sigma, nm
  bool HasAstigmatism = false;   // both astigmatism terms are part of the figure
  double AstigmatismNm = 0;      // RMS-normalised amplitude on the surface (Wavefront: of the wavefront), nm
  double AstigmatismSigmaNm = 0;
  double AstigmatismAxisDeg = 0; // the high diameter, deg from the picture's +x towards +y, [0, 180)
  bool operator==(const TRonchiSurfaceProfile&) const = default;
};
TRonchiSurfaceProfile SurfaceProfile(const TRonchiFigure& figure, const TRonchiMirror& mirror, int samples = 101);

// "astigmatism 23 nm of surface, axis 35°" (whole nm and degrees; "nm of
// wavefront" for a Wavefront profile), or "astigmatism not measured with this
// image set".
std::string AstigmatismWords(const TRonchiSurfaceProfile& profile);
