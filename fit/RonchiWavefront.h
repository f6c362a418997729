#pragma once
// Evaluation of a Zernike wavefront model: the maps on a square grid with the
// re-fit on the pupil-orthonormal basis, RMS, peak-to-valley, the Marechal
// Strehl ratio, and the PSF (by FFT) and MTF (by pupil autocorrelation).
// All wavefronts are single-pass wavefronts of the optic as used, in nm.

#include "core/RoddierCore.h"

#include <cstdint>

// Wavelength used by the PSF and MTF when the one given is not positive, nm.
constexpr double kDefaultWavelengthNm = 555;
// Number of MTF frequencies k/100, k = 0..100.
constexpr int kMtfSamples = 101;

// PSF and MTF of one wavefront.
struct TOpticalAnalysisData {
  TDoubleImage Psf;               // G x G intensity, zero frequency in the middle, peak 1
  TDoubleVector Frequencies;      // k/100, 1 = cut-off of the pupil
  TDoubleVector TheoreticalMtf;   // the same pupil without aberration
  TDoubleVector MeasuredMtf;      // with the wavefront
  std::int32_t GridSize = 0;      // G, the FFT grid side
  std::int32_t PupilWidth = 0;    // size of the embedded wavefront image
  std::int32_t PupilHeight = 0;
  bool Valid = false;             // holds a computed PSF and MTF

  void Clear() { *this = TOpticalAnalysisData{}; }
  bool operator==(const TOpticalAnalysisData&) const = default;
};

// The three MTF curves, kMtfSamples values each.
struct TMtfCurves {
  TDoubleVector Frequencies;
  TDoubleVector TheoreticalMtf;
  TDoubleVector MeasuredMtf;
  bool operator==(const TMtfCurves&) const = default;
};

// The modes on a d x d grid, d = max(GridSide, 16), pupil pixels being those
// with eps^2 <= x^2 + y^2 <= 1 (eps = Obstruction) in the pupil coordinates
// of the grid, with the re-fit on the pupil basis of order max(4, largest n):
// tilt and defocus always removed from Corrected, coma, astigmatism and
// spherical aberration as asked. Takes ProgramLock() for the re-fit; passes
// on the errors of the re-fit. This is also the map of a fit result: call it
// with the fitted modes, the instrument's obstruction, the map size and the
// three removal options. The pupil coordinates are (column - c) / R and
// (row - c) / R around the grid centre c = (d - 1) / 2, with R = PupilRadius
// in grid pixels, or c when PupilRadius is not positive.
TWavefrontResult EvaluateWavefront(const TRonchiModes& modes, double obstruction, int gridSide, bool removeComa,
                                   bool removeAstigmatism, bool removeSpherical, double pupilRadius = 0);

// exp(-(2 pi rms / wavelength)^2) within [0, 1]; 0 for a wavelength <= 0.
double MarechalStrehl(double rms, double wavelength);

// RMS in waves above which the Marechal approximation is outside its range.
constexpr double kMarechalLimitWaves = 1.0 / 8;
// The RMS (nm) exceeds lambda / 8 at a positive wavelength (nm).
bool MarechalOutOfRange(double rms, double wavelength);

// Corrected when asked and it has the size of Wavefront, else Wavefront.
const TDoubleImage& SelectWavefront(const TWavefrontResult& result, bool useCorrected);

// Mean of the horizontal and vertical cuts of the normalised autocorrelation
// of the pupil function exp(2 pi i W / lambda), at shifts of k/100 pupil
// diameters; the theoretical curve with W = 0. Both start at exactly 1.
// Raises "The wavefront for MTF is unavailable.", "The pupil mask is empty."
// or "The pupil mask is too small for MTF calculation.".
TMtfCurves ComputeMtf(const TWavefrontResult& result, bool useCorrected, double wavelength);

// |FFT|^2 of the pupil function embedded in a G x G grid (G a power of two,
// 512 to 2048, at least 8 times the pupil), centred and scaled to peak 1,
// and the MTF. Clears Data first; on an error ("The wavefront for PSF is
// unavailable." or an MTF error) Data stays cleared and the error is raised.
void ComputePsf(const TWavefrontResult& result, bool useCorrected, double wavelength, TOpticalAnalysisData& data);
TOpticalAnalysisData ComputePsf(const TWavefrontResult& result, bool useCorrected, double wavelength);

// Strehl ratio as the PSF peak of the wavefront over that of the same pupil
// without aberration, from Data = ComputePsf(Result, UseCorrected, ...): by
// Parseval the unscaled PSF holds G^2 S in all (S pupil samples) and the
// unaberrated peak is S^2, so the ratio is G^2 / (S * sum of the PSF scaled
// to peak 1). Valid at any RMS, unlike the Marechal value. 0 when Data holds
// no PSF.
double PsfStrehl(const TOpticalAnalysisData& data, const TWavefrontResult& result, bool useCorrected);
// The same from the PSF of the corrected map; raises the errors of ComputePsf.
double PsfStrehl(const TWavefrontResult& result, double wavelength);

// FFT grid side of the PSF for a wavefront image of Width x Height.
int PsfGridSize(int width, int height);
