#pragma once
// The Ronchi fit as seen from outside: the records that carry images into the
// fit and results out of it, and the fit of a set. The fit runs input checks,
// a grating phase search, staged Levenberg-Marquardt fits from several starts,
// elimination of modes the data cannot determine, uncertainties, per-image
// diagnostics, warnings and the wavefront on a grid; unknown sides of focus
// are decided by quick fits of every combination.
//
// The model is geometric: a ray from the pupil point (x, y) is displaced on
// the grating plane by the grating's defocus z and by the wavefront slope;
// the blurred bar profile of the grating is looked up at the displaced point,
// multiplied by a smooth illumination envelope and shifted by an offset.

#include <cstdint>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "core/RonchiParallel.h"
#include "fit/RonchiInstrument.h"
#include "measure/RonchiGeometry.h"

// Largest number of images fitted together.
constexpr int kMaxRonchiImages = 8;

// The outer zone of the pupil that the image set samples for the edge
// measurement, normalised radii: from inside the zone where a turned edge
// begins to just inside the rim (whose blur and circle error the last 2 %
// absorb), on a grid of kEdgeGridSize pixels.
constexpr double kEdgeZoneInner = 0.85;
constexpr double kEdgeZoneOuter = 0.98;
constexpr int kEdgeGridSize = 181;

// One image prepared for the fit.
struct TRonchiObservation {
  std::string Name;        // display name (file name)
  TDoubleImage Image;      // intensity, dark lines near 0 and bright gaps near 1
  TByteMask Mask;          // pupil pixels; same size as Image
  TRonchiPupilGrid Pupil;  // grid geometry; the fit reads PupilX, PupilY, PupilRadius
  TRonchiGrating Grating;  // the fit reads Density, LineNormal, Distance, LineBlur
  bool BackgroundShape = false;  // dark bands clearly above background: Background term allowed
  // The outer zone of the pupil, which the analysed radius of Image leaves
  // out, on a grid of its own (EdgePupil) in the orientation of Image: values
  // as in Image, mask 1 from kEdgeZoneInner to kEdgeZoneOuter of the radius.
  // Empty when the image set did not sample it; only the outer zone
  // measurement reads it.
  TDoubleImage EdgeImage;
  TByteMask EdgeMask;
  TRonchiPupilGrid EdgePupil;
  // 1-sigma uncertainties of the pupil circle in grid px (of each centre
  // coordinate, of the radius); 0 = not known. The validation moves the
  // pupil by them.
  double PupilCentreSigma = 0, PupilRadiusSigma = 0;
  bool operator==(const TRonchiObservation&) const = default;
};
using TRonchiObservations = std::vector<TRonchiObservation>;

struct TRonchiFitOptions {
  TRonchiInstrument Instrument;
  TIntArray ModeN{2, 2, 3, 3, 4};   // modes to fit, n
  TIntArray ModeM{-2, 2, -1, 1, 0}; // modes to fit, m; same length as ModeN
  bool FitGratingOffset = true;     // one common correction of the grating distance
  bool FitGratingRotation = true;   // one common correction of the grating turn
  bool FreeZ = false;               // every image's z free (from the line count, no prior)
  bool FreeAngle = false;           // every image's turn free (no prior)
  double ZTolerance = 0.02;         // relative grating position, mm
  double SameZTolerance = 0.002;    // z difference of images entered at the same z, mm
  double AngleTolerance = 0.5;      // relative grating turn, degrees
  double SigmaLimit = 15;           // nm; modes less certain are dropped
  bool KeepMaps = false;            // also return phase and profile residual maps
  bool FitBlur = true, FitDuty = true, FitIllumination = true, FitBackground = true;
  std::int32_t MaxIterations = 80;  // Levenberg-Marquardt iterations of the main runs
  std::int32_t Restarts = 6;        // perturbed starts per elimination pass
  bool RemoveComa = false, RemoveAstigmatism = false, RemoveSpherical = false;
  std::int32_t MapSize = 241;       // side of the wavefront evaluation grid
  TDoubleVector InitialValues;      // start values of the modes, used when its length is the mode count
  bool ZeroUnmeasurable = true;     // modes this set cannot measure are fixed at 0
  double SphericalRange = 600;      // half-range of the spherical start scan, nm
  double RestartAmplitude = 120;    // full width of the restart perturbation, nm
  std::int32_t Seed = 1000;         // seed of the restarts' random numbers
  TRonchiProgress* Progress = nullptr;  // progress and cancellation; may be absent
  std::string PupilCheck;           // passed through to the result
  bool PupilCheckLimits = false;    // passed through to the result
  bool MeasureEdge = false;         // measure the outer zone of observations that carry it (the final fit of a set)
  bool operator==(const TRonchiFitOptions&) const = default;
};

// Options with every default above and empty InitialValues.
TRonchiFitOptions DefaultFitOptions();

// Directions and sides of focus of a set.
struct TRonchiSetLayout {
  std::int32_t ImageCount = 0;
  std::int32_t DirectionCount = 0;
  TDoubleVector DirectionNormal;  // line-normal angle per direction, degrees in [0, 180)
  TIntArray BeforeCount;          // per direction: images with z < 0
  TIntArray BehindCount;          // per direction: images with z >= 0
  TIntArray ImageDirection;       // per image: index of its direction
  bool BothSides = false;         // some direction has images on both sides of focus
  bool OneSide = false;           // all images on one side of focus
  bool Balanced = false;          // every direction has images on both sides
  bool Astigmatism0Unmeasurable = false;
  bool Astigmatism45Unmeasurable = false;
  double LeakShare = 0;  // one direction, both sides: share of the unmeasurable astigmatism leaking
  double LineAngle = 0;  // one direction, both sides: atan(LeakShare) / 2, degrees
  bool operator==(const TRonchiSetLayout&) const = default;
};

struct TRonchiImageFit {
  std::string Name;
  double Z = 0;           // fitted grating distance, mm
  double Shift = 0;       // grating phase shift, mm across the lines
  double LineNormal = 0;  // fitted line-normal angle, degrees
  double Offset = 0, Gain = 0;
  double LineBlur = 0;    // periods
  double Duty = 0;
  double GainX = 0, GainY = 0, GainR2 = 0;  // envelope slopes
  double Background = 0;
  double Residual = 0;         // RMS of this image's pixel residuals
  double Correlation = 0;      // Pearson correlation of measured and model intensity
  double ProfileResidual = 0;  // RMS residual with a free 64-bin bar profile
  double Noise = 0;            // robust pixel noise estimate
  std::int32_t NoiseStep = 0;  // step along the lines at which Noise was taken
  double PhaseRange = 0;       // max - min model phase over the pupil, periods
  double ModelSpread = 0;      // standard deviation of the model over the pupil
  double ModelError = 0;       // systematic residual relative to ModelSpread
  // The pupil circle the image was drawn with for this fit, px of the
  // picture, and its 1-sigma uncertainties (of each centre coordinate, of
  // the radius); all 0 where the fit was not told. RimMatched: the circle is
  // the one rim matching moved the detected circle (DetectedX, DetectedY,
  // DetectedR) to, its uncertainty that of the match.
  double PupilX = 0, PupilY = 0, PupilR = 0;
  double PupilCentreSigma = 0, PupilRadiusSigma = 0;
  bool RimMatched = false;
  double DetectedX = 0, DetectedY = 0, DetectedR = 0;
  TDoubleImage ModelImage;     // model intensity inside the pupil, 0 outside
  TDoubleImage ResidualImage;  // model minus measured inside the pupil, 0 outside
  TDoubleImage PhaseMap, ProfileResidualMap;  // only with KeepMaps
  bool operator==(const TRonchiImageFit&) const = default;
};

// A test at the centre of curvature: the fitted wavefront there, less that
// of the ideal target conic, is the figure error; the conic constant the
// mirror has, from the spherical aberration left over.
struct TRonchiConicResult {
  bool Active = false;         // the test was made at the centre of curvature
  double TargetConic = 0;      // the conic constant entered
  double Measured = 0;         // the conic constant the mirror has, K_m
  double Sigma = 0;            // 1-sigma of Measured (from the Z(4,0) uncertainty)
  bool HasCorrection = false;  // the target is not a sphere: CorrectionPct is meaningful
  double CorrectionPct = 0;    // Measured / TargetConic in %
  TRonchiModes CentreModes;    // the fitted coefficients at the centre, nm (the figure error is in Modes)
  TRonchiModes IdealModes;     // the ideal target conic's coefficients at the centre, nm
  double SphericalPerConic = 0;  // d Z(4,0) / dK of the ideal, nm per unit of K
  double FocusShift = 0;         // fitted z at the paraxial centre, mm (the ideal's defocus part)
  bool operator==(const TRonchiConicResult&) const = default;
};

// The outer zone of the pupil, from about 90 % of the radius to the rim,
// which the analysed radius of the fit leaves out: measured from the
// images against the fitted wavefront carried on to the rim (fit/RonchiEdge.h).
struct TRonchiEdgeReport {
  bool Measured = false;   // the images held the outer zone and it was measured
  bool Found = false;      // the zone departs clearly from the fitted wavefront: a turned edge
  double ZoneStart = 0;    // normalised pupil radius where the departure begins
  double DepartureNm = 0;  // wavefront minus the fitted one at the rim, nm; negative: turned down
  double SigmaNm = 0;      // 1-sigma of DepartureNm, nm
  bool ImagesAgree = false;  // every image alone shows a departure of the same sign and similar size
  bool operator==(const TRonchiEdgeReport&) const = default;
};

struct TRonchiFitResult {
  TRonchiModes Modes;          // requested modes in request order, coefficient nm (0 when not measured)
  TDoubleVector Sigma;         // 1-sigma per mode, nm; 0 when not measured
  // Per measured mode, nm: what fixing the dropped modes at 0 may have done
  // to it, the change of its coefficient since the last pass that held a
  // dropped mode combined with the part of that pass's sigma beyond the
  // final one; 0 when no mode was dropped or for modes not measured.
  TDoubleVector DropSigma;
  std::vector<bool> ModeMeasured;
  std::vector<bool> ModePoor;  // dropped as poorly determined, but an estimate exists
  TDoubleVector PoorEstimate, PoorSigma;  // nm
  std::vector<bool> ModeUnmeasurable;
  TRonchiSetLayout Layout;
  bool ZFromLineCount = false;  // copy of FreeZ
  double MaxCorrelation = 0;    // largest |correlation| of a mode with another free parameter
  std::vector<TRonchiImageFit> Images;
  double BestCost = 0;          // sum of squares including prior rows
  double ResidualRms = 0;       // RMS of the pixel residuals
  std::int32_t Iterations = 0, Starts = 0;
  double GratingOffset = 0;     // common correction of the grating distance, mm
  double GratingRotation = 0;   // common correction of the grating turn, degrees
  TWavefrontResult MapResult;
  std::string Warnings;
  std::string PupilCheck;
  bool PupilCheckLimits = false;
  bool ZLimits = false;         // a fitted z lies far from its entry (warned): reliability LIMITED at most
  bool DropLimits = false;      // a measured mode's sigma with DropSigma exceeds SigmaLimit: LIMITED at most
  TRonchiConicResult Conic;     // test at the centre of curvature; inactive at focus
  TRonchiEdgeReport Edge;       // the outer zone; measured only when the options ask for it
  bool NoSideEntered = false;   // the side of focus of every image was left to the fit
  bool operator==(const TRonchiFitResult&) const = default;
};

// One complete fit with the sides of focus as entered (the sign of each
// grating distance). False with the reason in ErrorText (Result then at its
// defaults); errors of the Zernike basis and of parallel loops propagate.
// Re-entrant: several fits may run at the same time.
bool FitRonchi(const TRonchiObservations& observations, const TRonchiFitOptions& options, TRonchiFitResult& result,
               std::string& errorText);

// Decides the sides of focus of the images flagged in SideUnknown (one flag
// per observation) by quick fits of every combination, writes the decided
// signs into Observations, then runs the full fit. CostRatio: lowest over
// second lowest cost of the combinations, 0 when nothing was decided.
bool FitRonchiSet(TRonchiObservations& observations, const std::vector<bool>& sideUnknown,
                  const TRonchiFitOptions& options, TRonchiFitResult& result, double& costRatio,
                  std::string& errorText);

// The work of one FitRonchi of ImageCount images with Options, in the units
// in which the fit advances its progress object (an estimate made before it
// starts; further elimination passes add to it).
int FitWorkUnits(int imageCount, const TRonchiFitOptions& options);

// Directions and sides of focus of the observations, and which astigmatism
// terms they cannot measure.
TRonchiSetLayout AnalyseSetLayout(const TRonchiObservations& observations);

// A measured mode's 1-sigma with what the drop of other modes may have done
// to it: sqrt(Sigma^2 + DropSigma^2), nm (0 beyond the arrays).
double TotalSigma(const TRonchiFitResult& fit, int mode);
// DropSigma below this, nm, is not worth a note.
constexpr double kDropNoteLimit = 1.0;
// The mode is measured and the drop of other modes dominates its
// uncertainty: DropSigma above its Sigma and above kDropNoteLimit.
bool DependsOnDroppedModes(const TRonchiFitResult& fit, int mode);
// Names of the modes dropped from the fit (neither measured nor
// unmeasurable), in mode order, joined by ", "; empty when none was dropped.
std::string DroppedModeNames(const TRonchiFitResult& fit);
