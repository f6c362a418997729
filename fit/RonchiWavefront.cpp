/*
 * Turns a set of Zernike modes into sampled maps and derives image quality figures from them.
 * EvaluateWavefront fills the TWavefrontResult that the PSF, MTF and PSF-based Strehl code reads,
 * so it comes first. That code picks its map through SelectWavefront and takes the aperture from
 * the result's pupil mask. ComputePsf also runs ComputeMtf, and PsfStrehl needs nothing but the
 * finished PSF and the mask. Row and frequency loops run in parallel without locks because each
 * iteration writes only its own row or index; only the Zernike re-fit is serialised.
 */
#include "fit/RonchiWavefront.h"

#include "core/RoddierFFT.h"
#include "core/RonchiParallel.h"
#include "fit/RonchiZernike.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Inside the pupil: the mask is read only where it overlaps the wavefront.
bool InPupil(const TByteMask& pupil, int row, int column) {
  // The bounds tests must stand before At, since the mask may be smaller than the wavefront.
  // Negative indices are not tested, so callers have to count from 0.
  return row < Height(pupil) && column < Width(pupil) && pupil.At(row, column) != 0;
}

}  // namespace

TWavefrontResult EvaluateWavefront(const TRonchiModes& modes, double obstruction, int gridSide, bool removeComa,
                                   bool removeAstigmatism, bool removeSpherical, double pupilRadius) {
  const int d = std::max(gridSide, 16);
  const double c = (d - 1) * 0.5;
  // With d = 16 the centre c is 7.5, between two pixels, and the default radius puts columns 0 and
  // 15 at x = -1 and +1.
  const double radius = pupilRadius > 0 ? pupilRadius : c;
  const double inner2 = obstruction * obstruction;
  TWavefrontResult result;
  result.Measured.Resize(d, d);
  result.Wavefront.Resize(d, d);
  result.Pupil.Resize(d, d);
  ParallelFor(d, [&](int row) {
    const double y = (row - c) / radius;
    double* w = result.Wavefront.Row(row);
    std::uint8_t* p = result.Pupil.Row(row);
    for (int column = 0; column < d; ++column) {
      const double x = (column - c) / radius;
      const double r2 = x * x + y * y;
      // Both edges belong to the pupil. Obstruction is a fraction of the radius: 0.3 leaves out
      // pixels with r2 below 0.09.
      if (r2 > 1 || r2 < inner2) continue;
      p[column] = 1;
      w[column] = EvaluateModesValue(modes, x, y);
    }
  });

  // Order 4 is the least that holds primary spherical aberration, so the exclusions below have
  // their terms even when the fitted modes stop earlier.
  int order = 4;
  for (const TRonchiMode& mode : modes) order = std::max(order, int(mode.N));
  const TZernikeExclusions exclusions{.Tilt = true,
                                      .Defocus = true,
                                      .Coma = removeComa,
                                      .Astigmatism = removeAstigmatism,
                                      .Spherical = removeSpherical};
  TZernikeFitResult fit;
  {
    // The lock covers only the re-fit and is released before the results are moved out. A
    // std::mutex is not recursive, so a caller must not already hold ProgramLock().
    std::lock_guard<std::mutex> guard(ProgramLock());
    fit = FitZernike(result.Wavefront, result.Pupil, order, exclusions);
  }
  result.Coefficients = std::move(fit.Coefficients);
  result.Corrected = std::move(fit.Corrected);
  result.Rms = fit.Rms;
  result.PeakToValley = fit.PeakToValley;
  result.CorrectedRms = fit.CorrectedRms;
  result.CorrectedPeakToValley = fit.CorrectedPeakToValley;
  return result;
}

double MarechalStrehl(double rms, double wavelength) {
  // Written as a negated comparison so that a NaN wavelength also gives 0.
  if (!(wavelength > 0)) return 0;
  // At 555 nm an RMS of 55.5 nm gives a phase of 0.628 rad and a ratio of exp(-0.395) = 0.67.
  const double phase = 2 * std::numbers::pi * rms / wavelength;
  return std::clamp(std::exp(-phase * phase), 0.0, 1.0);
}

// Returns a reference into the result, which must outlive its use; do not pass a temporary and
// keep the reference. A missing or differently sized Corrected falls back to Wavefront without an
// error.
const TDoubleImage& SelectWavefront(const TWavefrontResult& result, bool useCorrected) {
  const TDoubleImage& corrected = result.Corrected;
  if (useCorrected && !corrected.Empty() && Width(corrected) == Width(result.Wavefront) &&
      Height(corrected) == Height(result.Wavefront))
    return corrected;
  return result.Wavefront;
}

TMtfCurves ComputeMtf(const TWavefrontResult& result, bool useCorrected, double wavelength) {
  const TDoubleImage& wavefront = SelectWavefront(result, useCorrected);
  const int w = Width(wavefront), h = Height(wavefront);
  if (w == 0 || h == 0) throw std::runtime_error("The wavefront for MTF is unavailable.");
  if (!(wavelength > 0)) wavelength = kDefaultWavelengthNm;

  // Pupil function and its support.
  std::vector<std::uint8_t> inside(size_t(w) * size_t(h), 0);
  std::vector<double> re(inside.size(), 0.0), im(inside.size(), 0.0);
  std::int64_t count = 0;
  int firstRow = h, lastRow = -1, firstColumn = w, lastColumn = -1;
  const double phaseScale = 2 * std::numbers::pi / wavelength;
  for (int row = 0; row < h; ++row)
    for (int column = 0; column < w; ++column) {
      if (!InPupil(result.Pupil, row, column)) continue;
      const size_t k = size_t(row) * size_t(w) + size_t(column);
      inside[k] = 1;
      const double phase = phaseScale * wavefront.At(row, column);
      re[k] = std::cos(phase);
      im[k] = std::sin(phase);
      ++count;
      firstRow = std::min(firstRow, row);
      lastRow = std::max(lastRow, row);
      firstColumn = std::min(firstColumn, column);
      lastColumn = std::max(lastColumn, column);
    }
  if (count == 0) throw std::runtime_error("The pupil mask is empty.");
  // Distance between the outermost pixel centres, not a pixel count: a pupil 101 px wide gives
  // 100. At frequency 1 the wider direction is thus shifted until only its outermost pixels can
  // overlap.
  const int diameter = std::max(lastRow - firstRow, lastColumn - firstColumn);
  if (diameter < 1) throw std::runtime_error("The pupil mask is too small for MTF calculation.");

  TMtfCurves curves;
  curves.Frequencies.resize(kMtfSamples);
  curves.TheoreticalMtf.resize(kMtfSamples);
  curves.MeasuredMtf.resize(kMtfSamples);
  const double s = double(count);
  // One frequency per index: the two autocorrelation cuts at a shift of t px.
  ParallelFor(kMtfSamples, [&](int index) {
    const double nu = index / 100.0;
    // Shifts are whole pixels, so small pupils repeat values: with a diameter of 50, index 1 gives
    // 0.5, which rounds to a shift of 0.
    const int t = int(std::nearbyint(diameter * nu));  // halves to even
    std::int64_t nx = 0, ny = 0;
    double reX = 0, imX = 0, reY = 0, imY = 0;
    if (t < w)
      for (int row = 0; row < h; ++row) {
        const size_t base = size_t(row) * size_t(w);
        for (int column = 0; column + t < w; ++column) {
          const size_t a = base + size_t(column), b = a + size_t(t);
          if (!inside[a] || !inside[b]) continue;
          ++nx;
          // Real and imaginary part of a times the conjugate of b. Both pixels must lie in the
          // pupil, so the sum runs over the overlap of the aperture with its shifted copy.
          reX += re[a] * re[b] + im[a] * im[b];
          imX += im[a] * re[b] - re[a] * im[b];
        }
      }
    if (t < h)
      for (int row = 0; row + t < h; ++row) {
        const size_t base = size_t(row) * size_t(w), shifted = size_t(row + t) * size_t(w);
        for (int column = 0; column < w; ++column) {
          const size_t a = base + size_t(column), b = shifted + size_t(column);
          if (!inside[a] || !inside[b]) continue;
          ++ny;
          reY += re[a] * re[b] + im[a] * im[b];
          imY += im[a] * re[b] - re[a] * im[b];
        }
      }
    curves.Frequencies[size_t(index)] = nu;
    // Mean overlap of the two directions over the pupil area: nx = 60, ny = 50 and s = 100 give
    // 0.55. The measured curve uses the same divisor but takes the modulus of each cut before
    // averaging, so the two are directly comparable.
    curves.TheoreticalMtf[size_t(index)] = std::clamp(((nx + ny) / 2.0) / s, 0.0, 1.0);
    curves.MeasuredMtf[size_t(index)] =
        std::clamp(((std::hypot(reX, imX) + std::hypot(reY, imY)) / 2) / s, 0.0, 1.0);
  });
  // At zero shift the sums of cos^2 + sin^2 may miss s by rounding; this makes the start exact.
  curves.TheoreticalMtf[0] = 1;
  curves.MeasuredMtf[0] = 1;
  return curves;
}

int PsfGridSize(int width, int height) {
  const int s = std::min(width, height);
  // A 100 px side asks for 800 and gets 1024. From 257 px on, the cap of 2048 applies and the
  // padding falls below eightfold.
  int g = std::min(NextPowerOfTwo(s > 63 ? 8 * s : 512), 2048);
  // A wavefront wider than 2048 px still has to fit into the grid.
  return std::max(g, NextPowerOfTwo(std::max(width, height)));
}

void ComputePsf(const TWavefrontResult& result, bool useCorrected, double wavelength, TOpticalAnalysisData& data) {
  data.Clear();
  const TDoubleImage& wavefront = SelectWavefront(result, useCorrected);
  const int w = Width(wavefront), h = Height(wavefront);
  if (w < 2 || h < 2) throw std::runtime_error("The wavefront for PSF is unavailable.");
  if (!(wavelength > 0)) wavelength = kDefaultWavelengthNm;

  const int g = PsfGridSize(w, h);
  TComplexImage grid = CreateComplexImage(g, g);
  // Centring is not critical: moving the pupil within the grid changes only the phase of the
  // spectrum, which the squared modulus drops.
  const int left = (g - w) / 2, top = (g - h) / 2;
  const double phaseScale = 2 * std::numbers::pi / wavelength;
  ParallelFor(h, [&](int row) {
    const std::span<TComplexSample> line = grid[top + row];
    for (int column = 0; column < w; ++column) {
      if (!InPupil(result.Pupil, row, column)) continue;
      const double phase = phaseScale * wavefront.At(row, column);
      line[size_t(left + column)] = {std::cos(phase), std::sin(phase)};
    }
  });
  FFT2D(grid, false);

  // Built in a local object and moved to data at the very end, so an exception from ComputeMtf
  // leaves data cleared rather than half filled.
  TOpticalAnalysisData out;
  out.Psf.Resize(g, g);
  const int half = g / 2;
  // One maximum per row lets the threads work without a shared peak; they are merged after the
  // loop.
  std::vector<double> rowMax(static_cast<size_t>(g), 0.0);
  ParallelFor(g, [&](int row) {
    // Rotates the spectrum by half a grid: with g = 512, output row 256 reads row 0, the zero
    // frequency, and output row 0 reads row 256.
    const std::span<const TComplexSample> source = std::as_const(grid)[(row + half) % g];
    double* target = out.Psf.Row(row);
    double peak = 0;
    for (int column = 0; column < g; ++column) {
      const TComplexSample& f = source[size_t((column + half) % g)];
      target[column] = f.Re * f.Re + f.Im * f.Im;
      peak = std::max(peak, target[column]);
    }
    rowMax[size_t(row)] = peak;
  });
  const double peak = *std::max_element(rowMax.begin(), rowMax.end());
  // A spectrum of zeros stays unscaled instead of being divided by 0.
  if (peak > 0) {
    const double scale = 1 / peak;
    for (double& v : out.Psf.Data) v *= scale;
  }
  out.GridSize = g;
  out.PupilWidth = w;
  out.PupilHeight = h;
  TMtfCurves mtf = ComputeMtf(result, useCorrected, wavelength);
  out.Frequencies = std::move(mtf.Frequencies);
  out.TheoreticalMtf = std::move(mtf.TheoreticalMtf);
  out.MeasuredMtf = std::move(mtf.MeasuredMtf);
  out.Valid = true;
  data = std::move(out);
}

TOpticalAnalysisData ComputePsf(const TWavefrontResult& result, bool useCorrected, double wavelength) {
  TOpticalAnalysisData data;
  ComputePsf(result, useCorrected, wavelength, data);
  return data;
}

// The flag should match the one given to ComputePsf, though it does not alter the sample count,
// because SelectWavefront returns only maps of the size of Wavefront. The aberrations enter
// through data alone.
double PsfStrehl(const TOpticalAnalysisData& data, const TWavefrontResult& result, bool useCorrected) {
  if (!data.Valid || data.GridSize <= 0) return 0;
  const TDoubleImage& wavefront = SelectWavefront(result, useCorrected);
  double samples = 0;
  for (int row = 0; row < Height(wavefront); ++row)
    for (int column = 0; column < Width(wavefront); ++column) samples += InPupil(result.Pupil, row, column) ? 1 : 0;
  double sum = 0;
  for (const double v : data.Psf.Data) sum += v;
  if (!(samples > 0 && sum > 0)) return 0;
  // With G = 512, 1000 pupil samples and a PSF sum of 300, the ratio is 262144 / 300000 = 0.87.
  return std::clamp(double(data.GridSize) * data.GridSize / (samples * sum), 0.0, 1.0);
}

double PsfStrehl(const TWavefrontResult& result, double wavelength) {
  // A wavelength that is not positive is replaced by the default inside ComputePsf, whereas
  // MarechalStrehl returns 0 for it.
  return PsfStrehl(ComputePsf(result, true, wavelength), result, true);
}

bool MarechalOutOfRange(double rms, double wavelength) {
  // The limit itself still counts as in range: at 555 nm that is 69.375 nm. Without a positive
  // wavelength the answer is false.
  return wavelength > 0 && rms > kMarechalLimitWaves * wavelength;
}
