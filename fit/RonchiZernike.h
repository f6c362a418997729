#pragma once
// Zernike terms: ordering and names, point evaluation with gradient, and the
// decomposition of a sampled wavefront on an arbitrary pupil mask through a
// basis orthonormalised over the actual pupil samples (with a two-slot cache).
//
// Terms are the unit-RMS (over the unit disc) polynomials
//   Z(n, 0)        = sqrt(n + 1)     R(n, 0, rho)
//   Z(n, m), m > 0 = sqrt(2 (n + 1)) R(n, m, rho) cos(m theta)
//   Z(n, m), m < 0 = sqrt(2 (n + 1)) R(n, |m|, rho) sin(|m| theta)
// with theta = atan2(y, x), measured from +x towards +y (the next row down).

#include "core/RoddierCore.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Highest radial order of the explicit radial sum and of ZernikeWithGradient.
constexpr int kZernikeExplicitOrder = 12;

// "Piston", "Tilt X", "Defocus", ... or "Z(n,m)" for terms without a name.
std::string ZernikeModeName(int n, int m);

// Every (n, m) with n <= Order, n ascending, m ascending from -n to n in steps
// of 2. Returns the common length (Order + 1)(Order + 2)/2; a negative order
// gives empty lists.
int ListZernikeModes(int order, TIntArray& nList, TIntArray& mList);

// Radial polynomial R(n, m, rho) for m >= 0 (a negative m counts as |m|);
// 0 when n - m is odd or n < m. The explicit sum up to n = 12, the Jacobi
// recurrence above.
double ZernikeRadial(int n, int m, double rho);
// The two forms behind ZernikeRadial, each valid for every n: the explicit
// factorial sum and R = (-1)^k rho^m P_k^(m,0)(1 - 2 rho^2), k = (n - m)/2.
double ZernikeRadialSum(int n, int m, double rho);
double ZernikeRadialJacobi(int n, int m, double rho);

// The normalised term Z(n, m) at polar pupil coordinates; 0 for an invalid pair.
double ZernikeValue(int n, int m, double rho, double theta);

// A value and its Cartesian gradient at one pupil point.
struct TZernikePoint {
  double Value = 0;
  double Dx = 0;  // d/dx, per unit of normalised pupil coordinate
  double Dy = 0;  // d/dy
  bool operator==(const TZernikePoint&) const = default;
};

// Z(n, m) and its gradient at (x, y) of the unit pupil, exact at rho = 0 (no
// division by rho occurs). All zero for n > 12, n < |m| or n - |m| odd.
TZernikePoint ZernikeWithGradient(int n, int m, double x, double y);

// Sum over the modes of Coefficient * (Z, dZ/dx, dZ/dy) at (x, y); nm and nm
// per unit pupil coordinate. Terms with a coefficient of exactly 0 are skipped.
TZernikePoint EvaluateModes(const TRonchiModes& modes, double x, double y);

// Sum over the modes of Coefficient * Z at (x, y), valid for every order (the
// Jacobi form above n = 12). Equal to EvaluateModes(...).Value up to n = 12.
double EvaluateModesValue(const TRonchiModes& modes, double x, double y);

// Empty when Modes x Samples doubles fit in 1 GiB, else the message that names
// What, the sizes and the limit.
std::string ZernikeMemoryMessage(int modes, int samples, const std::string& what);

// A Zernike basis built on one pupil mask.
struct TZernikeBasisContext {
  int Width = 0, Height = 0;  // size of the mask it was built for
  int SampleCount = 0;        // inside pixels S
  int ModeCount = 0;
  double CenterX = 0, CenterY = 0;  // (Width - 1)/2, (Height - 1)/2
  double Radius = 0;                // largest distance of an inside pixel from the centre, px
  TIntArray SampleColumns, SampleRows;  // of each sample, row-major scan order
  TIntArray ModeN, ModeM;
  // ModeCount x SampleCount. Row i is basis function i at every sample: mean
  // square 1 over the samples and orthogonal to every earlier row; row 0 of a
  // list that starts with piston is the constant 1.
  TDoubleMatrix Basis;
  bool operator==(const TZernikeBasisContext&) const = default;
};

enum class TZernikeBasisStatus : int { Ok = 0, TooFewSamples = 1, Singular = 2 };

// Outcome of building or looking up a basis. The context is shared read-only
// (the cache may hold the same one); it is null unless Status is Ok.
struct TPupilBasis {
  TZernikeBasisStatus Status = TZernikeBasisStatus::Ok;
  int SingularIndex = -1;  // first mode that is linearly dependent on the earlier ones, or -1
  std::shared_ptr<const TZernikeBasisContext> Context;
};

// Samples the terms of the lists at every inside pixel of Mask (pupil
// coordinates scaled by the largest inside radius) and orthonormalises them
// in list order by modified Gram-Schmidt under <a, b> = (1/S) sum a_k b_k,
// with a second pass for a mode that lost much of its norm to the earlier
// ones. TooFewSamples when the mask has fewer inside pixels than modes or
// radius 0; Singular when what is left of a mode after projection is below
// 1e-14, or below 1e-10 of the mode's own RMS (dependent up to rounding).
// Raises the memory message (What = "Zernike fit") before allocating a basis
// over 1 GiB.
TPupilBasis BuildPupilBasis(int width, int height, const TByteMask& mask, std::span<const std::int32_t> nList,
                            std::span<const std::int32_t> mList);

// BuildPupilBasis served from a cache of the two most recently used bases of
// at most 192 MiB each (exact comparison of mask and mode lists). The caller
// must hold ProgramLock(): the cache is not locked by itself.
TPupilBasis GetPupilBasis(int width, int height, const TByteMask& mask, std::span<const std::int32_t> nList,
                          std::span<const std::int32_t> mList);

// Largest basis the cache keeps, bytes.
constexpr std::int64_t kZernikeCacheLimitBytes = 201326592;  // 192 MiB

// Process-wide cache counters since start or the last ClearZernikeCache.
struct TZernikeCacheStats {
  std::int64_t Hits = 0;
  std::int64_t Misses = 0;     // lookups that built a basis
  std::int64_t Stores = 0;     // built bases put into a slot
  std::int64_t Evictions = 0;  // stores that replaced a used slot
  int UsedSlots = 0;
  bool operator==(const TZernikeCacheStats&) const = default;
};
// Both take ProgramLock() themselves.
TZernikeCacheStats ZernikeCacheStats();
void ClearZernikeCache();

// 64-bit FNV-1a over the row count, each row's length and one 0/1 byte per
// mask pixel (inside = 1), as the cache compares masks.
std::uint64_t ZernikeMaskHash(const TByteMask& mask);

// Modes left out of the corrected wavefront of FitZernike (piston always is).
struct TZernikeExclusions {
  bool Tilt = false;         // n = 1
  bool Defocus = false;      // (2, 0)
  bool Coma = false;         // n = 3, |m| = 1
  bool Astigmatism = false;  // n = 2, |m| = 2
  bool Spherical = false;    // (4, 0)
  bool operator==(const TZernikeExclusions&) const = default;
};

// A sampled wavefront decomposed on the pupil basis.
struct TZernikeFitResult {
  TZernikeCoefficientArray Coefficients;  // every mode up to the order, list order
  TDoubleImage Full;       // sum of all modes but piston at the samples, 0 elsewhere
  TDoubleImage Corrected;  // sum of the Included modes at the samples, 0 elsewhere
  double Rms = 0;          // nm, of Full over the samples
  double PeakToValley = 0;
  double CorrectedRms = 0;
  double CorrectedPeakToValley = 0;
  bool operator==(const TZernikeFitResult&) const = default;
};

// Least-squares coefficients of Wavefront (nm) over the inside pixels of Mask
// on the pupil-orthonormalised basis of every mode up to Order. Raises "The
// pupil mask does not contain enough samples for the Zernike fit.", "Singular
// annular Zernike mode." or the memory message. Wavefront and Mask have the
// same size. The caller must hold ProgramLock() (the basis cache is shared).
TZernikeFitResult FitZernike(const TDoubleImage& wavefront, const TByteMask& mask, int order,
                             const TZernikeExclusions& exclusions);
