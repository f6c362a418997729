#pragma once
// Physical model of a Ronchigram for the wavefront fit: the records that
// carry images into the fit and results out of it, the parameter vector,
// the predicted intensity of every pupil pixel with its derivatives, the
// priors tying the images together, the parameter bounds and the analysis
// of a set's grating directions and sides of focus.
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

// One image prepared for the fit.
struct TRonchiObservation {
  std::string Name;        // display name (file name)
  TDoubleImage Image;      // intensity, dark lines near 0 and bright gaps near 1
  TByteMask Mask;          // pupil pixels; same size as Image
  TRonchiPupilGrid Pupil;  // grid geometry; the fit reads PupilX, PupilY, PupilRadius
  TRonchiGrating Grating;  // the fit reads Density, LineNormal, Distance, LineBlur
  bool BackgroundShape = false;  // dark bands clearly above background: Background term allowed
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
  TDoubleImage ModelImage;     // model intensity inside the pupil, 0 outside
  TDoubleImage ResidualImage;  // model minus measured inside the pupil, 0 outside
  TDoubleImage PhaseMap, ProfileResidualMap;  // only with KeepMaps
  bool operator==(const TRonchiImageFit&) const = default;
};

struct TRonchiFitResult {
  TRonchiModes Modes;          // requested modes in request order, coefficient nm (0 when not measured)
  TDoubleVector Sigma;         // 1-sigma per mode, nm; 0 when not measured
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
  bool operator==(const TRonchiFitResult&) const = default;
};

// ---- Working records of one fit ----

// One pupil pixel.
struct TPix {
  double X = 0, Y = 0;  // position on the mirror, mm
  double U = 0, V = 0;  // normalised pupil coordinates
  double Intensity = 0; // measured value
};

struct TImageData {
  std::vector<TPix> Pixels;  // row-major scan order of the mask
  // Per fitted mode, per pixel: dZ/dx and dZ/dy at (U, V) times 1e-6 / (D/2):
  // the wavefront slope in radians per nm of coefficient.
  std::vector<TDoubleVector> SlopeX, SlopeY;
  double Density = 0;  // lines per mm
  double Z = 0;        // entered distance, mm
  double Angle = 0;    // entered line normal, radians
};

struct TFitContext {
  std::vector<TImageData> Images;
  int ModeCount = 0;   // N
  int ImageCount = 0;  // K
  double FocalLength = 0;
  double PassFactor = 1;
  std::vector<bool> Free;  // per parameter
  int PixelCount = 0;      // all pupil pixels of all images
  int ResidualCount = 0;   // PixelCount + 3K
  double ZWeight = 0, AngleWeight = 0, SameZWeight = 0;  // prior weights
  TIntArray SameZIndex;    // per image: first earlier image at the same entered z, or -1
  TRonchiProgress* Progress = nullptr;
};

// Offsets inside the parameter vector (P = N + 2 + 11K entries).
constexpr int kCommonDeltaZ = 0;      // + N
constexpr int kCommonDeltaAngle = 1;  // + N
constexpr int kImageParamCount = 11;
enum TImageParam : int {
  kShift = 0, kDeltaZ = 1, kDeltaAngle = 2, kOffset = 3, kGain = 4,
  kGainX = 5, kGainY = 6, kGainR2 = 7, kBlur = 8, kDuty = 9, kBackground = 10,
};
inline int ParamCount(int modes, int images) { return modes + 2 + kImageParamCount * images; }
inline int ImageBase(int modes, int image) { return modes + 2 + kImageParamCount * image; }
inline int ParamCount(const TFitContext& c) { return ParamCount(c.ModeCount, c.ImageCount); }
inline int ImageBase(const TFitContext& c, int image) { return ImageBase(c.ModeCount, image); }

// Start value of the blur: the image's LineBlur within [0.12, 0.45], 0.12 when not a number.
double StartBlur(double lineBlur);

// Profile of the grating: square wave of duty D blurred by a Gaussian of
// Sigma periods, as a Fourier series with the harmonics whose damping
// exp(-2 pi^2 i^2 sigma^2) is at least 1e-7 (at most 200).
struct TRonchiProfileTable {
  int Count = 0;  // harmonics summed
  double Sigma = 0, Duty = 0;
  // Per harmonic i = 1..Count (index i - 1), the damping A_i folded in:
  TDoubleVector ValueTerm;  // (2/pi) A_i sin(pi i d) / i
  TDoubleVector PhaseTerm;  // -4 A_i sin(pi i d)
  TDoubleVector SigmaTerm;  // -8 pi sigma A_i i sin(pi i d)
  TDoubleVector DutyTerm;   // 2 A_i cos(pi i d)
};
TRonchiProfileTable BuildProfileTable(double sigma, double duty);

struct TRonchiProfileValue {
  double Value = 0;   // P
  double DPhase = 0;  // dP / dphase
  double DSigma = 0;  // dP / dsigma
  double DDuty = 0;   // dP / dd
};
// Profile at Phase (periods; 0 = centre of a bright gap) from a table.
TRonchiProfileValue RonchiProfile(const TRonchiProfileTable& table, double phase);
TRonchiProfileValue RonchiProfile(double phase, double sigma, double duty);

// Context of one fit; Free starts all false, the weights at 0.
TFitContext BuildFitContext(const TRonchiObservations& observations, const TRonchiFitOptions& options);

// Normal equations over the free parameters (compact order: free parameters
// in parameter order). JtJ is symmetric, MinusJtr = -J^T r.
struct TNormalEquations {
  TDoubleMatrix JtJ;
  TDoubleVector MinusJtr;
};

// Cost (sum of squared residuals, prior rows included for Image < 0) at
// Params. Residuals gets ResidualCount entries: pixel residuals of image 0,
// 1, ... then three prior rows per image; with Image >= 0 only that image's
// pixel residuals are written, everything else is 0. With Normal, also the
// normal equations over the free parameters. The sums do not depend on the
// number of threads.
double EvaluateResiduals(const TFitContext& context, const TParams& params, int image,
                         TDoubleVector& residuals, TNormalEquations* normal = nullptr);

// Per pixel of one image at Params: model phase (periods), envelope E and
// model intensity, in the order of the image's pixels.
struct TPixelModel {
  TDoubleVector Phase, Envelope, Model;
};
TPixelModel EvaluateImageModel(const TFitContext& context, const TParams& params, int image);

// Applies the bounds of the parameters in place; Sides holds the required
// side of focus (+1 or -1) per image. Non-numbers pass unchanged.
void ProjectParameters(const TFitContext& context, TParams& params, const std::vector<int>& sides);

TRonchiSetLayout AnalyseSetLayout(const TRonchiObservations& observations);

// Progress units (one per image and iteration) a fit will take.
int FitWorkEstimate(int imageCount, const TRonchiFitOptions& options);
