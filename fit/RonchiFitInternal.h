#pragma once
// Working records of the Ronchi fit, seen only by the fit's own sources, its
// tests and its benchmarks: the pupil pixels of a fit, the parameter vector
// and its per-image block, the predicted intensity of every pupil pixel with
// its derivatives, the priors tying the images together, the parameter
// bounds, and the optimiser with its linear algebra and statistics.

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/RonchiLinearSolve.h"
#include "fit/RonchiFit.h"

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

// Offsets inside the parameter vector (P = N + 2 + 11K entries): the N mode
// coefficients (nm), the two common corrections, then one block per image.
constexpr int kCommonDeltaZ = 0;      // + N: grating distance, mm
constexpr int kCommonDeltaAngle = 1;  // + N: grating turn, radians
constexpr int kImageParamCount = 11;
enum TImageParam : int {
  kShift = 0, kDeltaZ = 1, kDeltaAngle = 2, kOffset = 3, kGain = 4,
  kGainX = 5, kGainY = 6, kGainR2 = 7, kBlur = 8, kDuty = 9, kBackground = 10,
};
inline int ParamCount(int modes, int images) { return modes + 2 + kImageParamCount * images; }
inline int ImageBase(int modes, int image) { return modes + 2 + kImageParamCount * image; }
inline int ParamCount(const TFitContext& c) { return ParamCount(c.ModeCount, c.ImageCount); }
inline int ImageBase(const TFitContext& c, int image) { return ImageBase(c.ModeCount, image); }

// Stages of the fit that may free a parameter of the image block.
enum class TParamStage : int {
  Always,    // every stage
  Geometry,  // the stages that fit the grating geometry
  Profile,   // the stages that fit the bar profile and the illumination
};
// The options (and facts of the image) that must allow it as well.
enum class TParamSwitch : int {
  None,
  DistancePrior,  // two images or more, and FreeZ or a ZTolerance above 0
  AnglePrior,     // two images or more, and FreeAngle or an AngleTolerance above 0
  Blur,           // FitBlur
  Duty,           // FitDuty
  Illumination,   // FitIllumination
  Background,     // FitIllumination, FitBackground and the image's BackgroundShape
};
enum class TParamStart : int {
  Value,     // Start
  LineBlur,  // StartBlur of the image's LineBlur
};
enum class TParamBound : int {
  None,
  Fixed,     // [Low, High]
  EnteredZ,  // within +-High times |entered z|; the side of focus is kept as well
};

// One parameter of the per-image block.
struct TImageParamInfo {
  TImageParam Index;
  const char* Name;
  TParamStart StartRule;
  double Start;  // start value with TParamStart::Value
  TParamBound Bound;
  double Low, High;
  TParamStage Stage;
  TParamSwitch Switch;
  // Field of the image's fit result that receives the fitted value; none for
  // the two corrections, which are composed into Z and LineNormal.
  double TRonchiImageFit::*Field;
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The per-image block, in parameter order. The shift starts at 0 and is then
// set by the scan over one grating period.
inline constexpr TImageParamInfo kImageParams[kImageParamCount] = {
    {kShift, "Shift", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Always, TParamSwitch::None,
     &TRonchiImageFit::Shift},
    {kDeltaZ, "DeltaZ", TParamStart::Value, 0, TParamBound::EnteredZ, 0, 0.3, TParamStage::Geometry,
     TParamSwitch::DistancePrior, nullptr},
    {kDeltaAngle, "DeltaAngle", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Geometry,
     TParamSwitch::AnglePrior, nullptr},
    {kOffset, "Offset", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Always, TParamSwitch::None,
     &TRonchiImageFit::Offset},
    {kGain, "Gain", TParamStart::Value, 1, TParamBound::Fixed, 0.05, kUnbounded, TParamStage::Always,
     TParamSwitch::None, &TRonchiImageFit::Gain},
    {kGainX, "GainX", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Profile,
     TParamSwitch::Illumination, &TRonchiImageFit::GainX},
    {kGainY, "GainY", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Profile,
     TParamSwitch::Illumination, &TRonchiImageFit::GainY},
    {kGainR2, "GainR2", TParamStart::Value, 0, TParamBound::None, 0, 0, TParamStage::Profile,
     TParamSwitch::Illumination, &TRonchiImageFit::GainR2},
    {kBlur, "Blur", TParamStart::LineBlur, 0, TParamBound::Fixed, 0.02, 0.45, TParamStage::Profile,
     TParamSwitch::Blur, &TRonchiImageFit::LineBlur},
    {kDuty, "Duty", TParamStart::Value, 0.5, TParamBound::Fixed, 0.15, 0.85, TParamStage::Profile,
     TParamSwitch::Duty, &TRonchiImageFit::Duty},
    {kBackground, "Background", TParamStart::Value, 0, TParamBound::Fixed, -0.9, 30, TParamStage::Profile,
     TParamSwitch::Background, &TRonchiImageFit::Background},
};

consteval bool ImageParamsInOrder() {
  for (int i = 0; i < kImageParamCount; ++i)
    if (kImageParams[i].Index != i) return false;
  return true;
}
static_assert(ImageParamsInOrder(), "kImageParams must list the block in parameter order");

// Whether a stage with the three switches of SetFree frees the parameter of
// image Image (of ImageCount) under Options.
bool ImageParamFree(const TImageParamInfo& info, const TRonchiFitOptions& options, const TRonchiObservation& image,
                    int imageCount, bool profile, bool geometry);

// Start value of the parameter for Image.
double ImageParamStart(const TImageParamInfo& info, const TRonchiObservation& image);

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

// Progress units (one per image and iteration) a fit will take.
int FitWorkEstimate(int imageCount, const TRonchiFitOptions& options);

// Damped Gauss-Newton on the free parameters of Context from Params (in/out),
// every trial point projected on the bounds with Sides. Returns the last
// accepted cost (the largest double when cancelled before the start);
// Iterations receives the iterations done. Advances the progress by
// ImageCount * MaxIterations in total.
double LevenbergMarquardt(const TFitContext& context, TParams& params, int maxIterations,
                          const std::vector<int>& sides, int& iterations);

struct TParameterStatistics {
  TDoubleVector VarianceInflation;  // per mode: |C_ii (J^T J)_ii|; 0 for fixed modes
  TDoubleVector Sigma;              // per mode: 1-sigma, nm; 0 for fixed modes
  double MaxCorrelation = 0;        // largest |correlation| of a mode with another free parameter
  bool Ok = false;                  // the normal matrix could be inverted
};
// Uncertainties of the modes at Params over the free parameters of Context.
TParameterStatistics ParameterStatistics(const TFitContext& context, const TParams& params);

// The mode an elimination pass drops, or -1: among measured modes with a
// variance inflation above 400 and (a failed inversion or sigma above
// 4 SigmaLimit) the one with the largest sigma; else among measured modes
// with sigma above SigmaLimit the largest; the first on ties.
int SelectModeToDrop(const std::vector<bool>& measured, const TParameterStatistics& stats, double sigmaLimit);

// RMS of the residuals after a free 64-bin bar profile is fitted: per bin of
// the phase's fraction q = sum(r E) / sum(E^2), residual r - E q. PixelResidual
// receives the per-pixel values.
double ProfileResidual(std::span<const double> phase, std::span<const double> envelope,
                       std::span<const double> residual, TDoubleVector& pixelResidual);

// Noise and model error of one image from the per-pixel phase, profile
// residual and model (pixels in row-major order of Mask): fills PhaseRange,
// ModelSpread, Noise, NoiseStep and ModelError of Fit (ProfileResidual must
// be set already). Nothing is filled when the counts do not match the mask.
void ImageNoise(const TByteMask& mask, std::span<const double> phase, std::span<const double> profileResidual,
                std::span<const double> model, TRonchiImageFit& fit);

// The outer zone of the pupil against the fitted wavefront (fit/RonchiEdge.cpp):
// with every parameter at the fit's Params (same layout as EvaluateImageModel
// reads), a radial departure A ((r - r0) / (1 - r0))^2 beyond r0 is added to
// the wavefront and A and r0 are chosen to explain the observations' outer
// zones (EdgeImage) best. Not Measured when an observation has no outer zone.
TRonchiEdgeReport MeasureOuterZone(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                                   const TParams& params);
