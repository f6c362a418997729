#pragma once
// Two-dimensional complex FFT of square grids on FFTW 3 (double precision),
// with one pair of plans and one aligned buffer kept for the last size.

#include "core/RoddierCore.h"

// The smallest power of two >= n. n < 1 fails with "FFT dimension must be
// positive.", n > 2^30 with "FFT dimension overflow.".
int NextPowerOfTwo(int n);

// In-place transform of a square grid. Forward: exponent sign -1, no scaling.
// Inverse: sign +1 and every sample divided by n^2, so forward then inverse
// returns the input. A grid that is not square fails with "FFT2D requires a
// square grid for compatibility."; buffer and plan failures raise
// std::bad_alloc-derived errors carrying their message.
void FFT2D(TComplexImage& grid, bool inverse);

// Number of plan pairs made so far (each new size plans once).
int FFTPlanCount();

// Releases the plans and the buffer (also done at program end).
void ReleaseFFT();

// A file that keeps FFTW's measured plans between runs: read before the
// first planning and rewritten (temporary file + rename) after every new
// size, so a later process skips the seconds FFTW_MEASURE spends on a large
// grid. Empty (the default) keeps no file. A missing or damaged file only
// means planning from scratch.
void SetFFTWisdomFile(const std::string& path);
