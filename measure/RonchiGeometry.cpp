#include "measure/RonchiGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/RonchiParallel.h"
#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiImageOps.h"
#include "measure/RonchiRowBands.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kSpectrumSteps = 1500;                  // geometric frequency grid: 1501 frequencies
constexpr double kMaxFrequency = 0.3333333432674408;  // one third, as a single-precision value
// Rim scatter (share of the radius) and ellipticity above which the circle
// is said not to describe the rim. Real photos whose circle fits stay below
// about 7 % scatter; bands across a strongly vignetted rim can give the rim
// points of the closed image an ellipticity of 10 % around a right circle.
constexpr double kMaxRimScatter = 0.08;
constexpr double kMaxRimEllipticity = 0.12;

// The part of image that a Gaussian of sigma followed by central differences
// needs around the disc of radius u about (cx, cy): inside it, smoothing the
// crop gives the same values as smoothing the whole image, since the crop
// only ends at image borders or beyond the reach of the kernel.
struct TCrop {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;  // inclusive pixel range
};

TCrop CropAround(const TDoubleImage& image, double cx, double cy, double u, double sigma) {
  const int reach = int(std::max(1.0, std::ceil(3.0 * sigma))) + 2;
  auto clampTo = [](double v, int hi) { return int(std::clamp(v, 0.0, double(hi))); };
  TCrop c;
  c.X0 = clampTo(std::floor(cx - u) - reach, Width(image) - 1);
  c.X1 = clampTo(std::ceil(cx + u) + reach, Width(image) - 1);
  c.Y0 = clampTo(std::floor(cy - u) - reach, Height(image) - 1);
  c.Y1 = clampTo(std::ceil(cy + u) + reach, Height(image) - 1);
  return c;
}

// The pixel classes of AnalyseLines by distance d from the centre: pupil
// (d <= 0.9 r; band when also d >= a), outside (d >= 1.15 r). The levels are
// percentiles of the lists of their values in row-major order, taken as
// ImagePercentile takes a one-row image: every s-th value of a list of n,
// s = PercentileStep(n, 1). In each row the classes are runs of columns
// (the squared distance falls up to the centre column and rises after it),
// so the lists are counted from the runs and only the values of the
// sub-samples are read.
struct TPixelClasses {
  long Pupil = 0, Band = 0, Outside = 0, Saturated = 0;  // list lengths and the saturated pupil pixels
  std::vector<double> PupilSamples, BandSamples, OutsideSamples;
};

TPixelClasses ClassifyPixels(const TDoubleImage& image, const TDoubleImage& raw, double cx, double cy, double r,
                             double a, double fullScale, double saturation) {
  const int width = Width(image), height = Height(image);
  const double rp2 = (0.9 * r) * (0.9 * r), ro2 = (1.15 * r) * (1.15 * r), a2 = a * a;
  // Per row: the pupil run, the run inside a within it (not band) and the
  // run inside 1.15 r (not outside); the band and the outside are what is
  // left of the pupil and of the row, at most two pieces each.
  struct TPiece {
    int First = 1, Last = 0;
    long Count() const { return First > Last ? 0 : long(Last - First + 1); }
  };
  struct TRowClasses {
    TPiece Pupil, Band[2], Outside[2];
    long Saturated = 0;
  };
  std::vector<TRowClasses> rows(static_cast<size_t>(height));
  const auto without = [](TPiece whole, TPiece hole, TPiece (&out)[2]) {
    if (hole.First > hole.Last) {
      out[0] = whole;
      return;
    }
    out[0] = {whole.First, hole.First - 1};
    out[1] = {hole.Last + 1, whole.Last};
  };
  ForEachRow(0, height - 1, [&](int y) {
    const double dy = y - cy;
    const auto d2 = [&](int x) {
      const double dx = x - cx;
      return dx * dx + dy * dy;
    };
    TRowClasses& c = rows[size_t(y)];
    const auto pupil = RunAbout(0, width - 1, cx, [&](int x) { return d2(x) <= rp2; });
    c.Pupil = {pupil.first, pupil.second};
    const auto hole = RunAbout(c.Pupil.First, c.Pupil.Last, cx, [&](int x) { return !(d2(x) >= a2); });
    if (c.Pupil.First <= c.Pupil.Last) without(c.Pupil, {hole.first, hole.second}, c.Band);
    const auto nearby = RunAbout(0, width - 1, cx, [&](int x) { return !(d2(x) >= ro2); });
    without({0, width - 1}, {nearby.first, nearby.second}, c.Outside);
    if (fullScale > 0) {
      const double* rawRow = raw.Row(y);
      for (int x = c.Pupil.First; x <= c.Pupil.Last; ++x) c.Saturated += rawRow[x] >= saturation;
    }
  });
  TPixelClasses all;
  std::vector<long> firstPupil(static_cast<size_t>(height)), firstBand(static_cast<size_t>(height)),
      firstOutside(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const TRowClasses& c = rows[size_t(y)];
    firstPupil[size_t(y)] = all.Pupil;
    firstBand[size_t(y)] = all.Band;
    firstOutside[size_t(y)] = all.Outside;
    all.Pupil += c.Pupil.Count();
    all.Band += c.Band[0].Count() + c.Band[1].Count();
    all.Outside += c.Outside[0].Count() + c.Outside[1].Count();
    all.Saturated += c.Saturated;
  }
  const long stepPupil = PercentileStep(int(all.Pupil), 1), stepBand = PercentileStep(int(all.Band), 1);
  const long stepOutside = PercentileStep(int(all.Outside), 1);
  all.PupilSamples.assign(size_t((all.Pupil + stepPupil - 1) / stepPupil), 0.0);
  all.BandSamples.assign(size_t((all.Band + stepBand - 1) / stepBand), 0.0);
  all.OutsideSamples.assign(size_t((all.Outside + stepOutside - 1) / stepOutside), 0.0);
  // Element i of a list is sampled when i is a multiple of the step, into
  // place i / step.
  const auto sample = [](const double* row, TPiece piece, long& index, long step, std::vector<double>& samples) {
    if (piece.First > piece.Last) return;
    for (long x = piece.First + (step - index % step) % step; x <= piece.Last; x += step)
      samples[size_t((index + (x - piece.First)) / step)] = row[x];
    index += piece.Count();
  };
  ForEachRow(0, height - 1, [&](int y) {
    const TRowClasses& c = rows[size_t(y)];
    const double* row = image.Row(y);
    long iPupil = firstPupil[size_t(y)], iBand = firstBand[size_t(y)], iOutside = firstOutside[size_t(y)];
    sample(row, c.Pupil, iPupil, stepPupil, all.PupilSamples);
    for (const TPiece& piece : c.Band) sample(row, piece, iBand, stepBand, all.BandSamples);
    for (const TPiece& piece : c.Outside) sample(row, piece, iOutside, stepOutside, all.OutsideSamples);
  });
  return all;
}

// Sums of the pixel values and counts per bin of the profile across the
// lines: bin = round(ct (x - cx) + st (y - cy) + k) over the pixels with
// distance from the centre at most sqrt(u2) and, when a > 0, at least a.
// Each bin adds its pixels in row-major order whatever the thread count:
// the bins are cut into fixed chunks, and a chunk visits, row by row, only
// the columns whose bins can fall into it.
void ProfileBins(const TDoubleImage& image, double cx, double cy, double u, double u2, double a, double ct,
                 double st, int k, std::vector<double>& sum, std::vector<int>& count) {
  const int width = Width(image), height = Height(image);
  const int bins = 2 * k + 1;
  const double innerProfile2 = a > 0 ? a * a : -1.0;
  const int py0 = std::max(0, int(std::floor(cy - u))), py1 = std::min(height - 1, int(std::ceil(cy + u)));
  const int px0 = std::max(0, int(std::floor(cx - u))), px1 = std::min(width - 1, int(std::ceil(cx + u)));
  constexpr int kChunk = 16;
  sum.assign(size_t(bins), 0.0);
  count.assign(size_t(bins), 0);
  ParallelFor((bins + kChunk - 1) / kChunk, [&](int chunk) {
    const int b0 = chunk * kChunk, b1 = std::min(bins, b0 + kChunk);  // bins b0..b1-1
    // Summed here and stored once: neighbouring chunks share cache lines.
    double chunkSum[kChunk] = {};
    int chunkCount[kChunk] = {};
    for (int y = py0; y <= py1; ++y) {
      const double dy = y - cy;
      // The row's projections p = ct dx + st dy run linearly in x; the
      // bins of the chunk need p + k in [b0 - 0.5, b1 - 0.5], widened by a
      // pixel against rounding.
      int xa = px0, xb = px1;
      if (std::fabs(ct) > 1e-9) {
        const double e0 = (b0 - 0.5 - k - st * dy) / ct + cx, e1 = (b1 - 0.5 - k - st * dy) / ct + cx;
        xa = std::max(px0, int(std::clamp(std::floor(std::min(e0, e1)) - 1, -1.0, double(width))));
        xb = std::min(px1, int(std::clamp(std::ceil(std::max(e0, e1)) + 1, -1.0, double(width))));
      } else {
        const int bin = int(std::nearbyint(ct * (px0 - cx) + st * dy + k));
        if (bin < b0 - 1 || bin > b1) continue;
      }
      // Only the row's chord of the disc, widened by a pixel; the test
      // below still decides.
      const double half = std::sqrt(std::max(0.0, u2 - dy * dy));
      xa = std::max(xa, int(std::clamp(std::floor(cx - half) - 1, -1.0, double(width))));
      xb = std::min(xb, int(std::clamp(std::ceil(cx + half) + 1, -1.0, double(width))));
      const double* row = image.Row(y);
      for (int x = xa; x <= xb; ++x) {
        const double dx = x - cx;
        const double d2 = dx * dx + dy * dy;
        if (d2 > u2 || (a > 0 && d2 < innerProfile2)) continue;
        const double p = ct * dx + st * dy;
        const int bin = int(std::nearbyint(p + k));
        if (bin < b0 || bin >= b1) continue;
        chunkSum[bin - b0] += row[x];
        ++chunkCount[bin - b0];
      }
    }
    std::copy(chunkSum, chunkSum + (b1 - b0), sum.begin() + b0);
    std::copy(chunkCount, chunkCount + (b1 - b0), count.begin() + b0);
  });
}

}  // namespace

bool LineDirectionUndetermined(const TRonchiFrame& frame) {
  return (frame.LinePeriod > 0 && frame.Coherence < 0.3) ||
         (frame.LinesAcross > 0 && frame.LinesAcross < 2 && frame.Coherence < 0.5);
}

TChannelQuality PupilQuality(const TRonchiFrame& frame) {
  // A circle without a measured rim, or without lines, says nothing good.
  const bool measured = frame.Radius > 0 && frame.RimFraction > 0 && frame.LinePeriod > 0;
  return {.Saturated = frame.SaturatedFraction,
          .Scatter = measured ? std::max(frame.EdgeScatter / frame.Radius, frame.RimEllipticity) : 1.0};
}

void AppendWarning(std::string& warnings, const std::string& text) {
  if (text.empty()) return;
  if (!warnings.empty()) warnings += ' ';
  warnings += text;
}

namespace {

// MeasureLineGeometry; Scratch, when given, takes the smoothed crop.
bool MeasureLineGeometryWith(const TDoubleImage& image, double cx, double cy, double r, double fraction,
                             double innerRadius, double& normal, double& period, double& coherence,
                             TDoubleImage* scratch) {
  const int width = Width(image), height = Height(image);
  if (width < 8 || height < 8 || !(r >= 8)) return false;
  const double u = fraction * r;  // analysed radius
  const double a = innerRadius;

  // Smoothing only where the gradients are taken (the result there equals
  // that of smoothing the whole image).
  const double sigma = 1.5;
  const TCrop crop = CropAround(image, cx, cy, u, sigma);
  TDoubleImage own;
  TDoubleImage& g = scratch ? *scratch : own;
  GaussianSmoothRegion(image, sigma, crop.X0, crop.Y0, crop.X1, crop.Y1, g);

  // Structure tensor of the smoothed image: the dominant gradient direction
  // is the normal of the lines.
  const double inner2 = a > 0 ? (a + 5) * (a + 5) : -1.0;
  const double u2 = u * u;
  const int yLo = std::max(1, crop.Y0), yHi = std::min(height - 2, crop.Y1);
  const int xLo = std::max(1, crop.X0), xHi = std::min(width - 2, crop.X1);
  // Sharp edges inside the analysed disc (an obstruction that was not
  // entered, a spider vane, dust) have far steeper gradients than the bands,
  // and on large images their few pixels would outweigh the bands. Each
  // gradient's squared length is therefore capped at 4 times the 99th
  // percentile of a sub-sample, which leaves the band gradients whole.
  auto forEachGradientIn = [&](int first, int last, int step, const auto& body) {
    for (int y = first; y <= last; y += step) {
      const double dy = y - cy;
      const double* gm = g.Row(y - 1 - crop.Y0) - crop.X0;
      const double* g0 = g.Row(y - crop.Y0) - crop.X0;
      const double* gp = g.Row(y + 1 - crop.Y0) - crop.X0;
      for (int x = xLo; x <= xHi; x += step) {
        const double dx = x - cx;
        const double d2 = dx * dx + dy * dy;
        if (d2 > u2 || (a > 0 && d2 < inner2)) continue;
        body((g0[x + 1] - g0[x - 1]) / 2, (gp[x] - gm[x]) / 2);
      }
    }
  };
  std::vector<double> lengths;
  const int step = std::max(1, int(std::sqrt(u2 * kPi / 200000.0)));
  forEachGradientIn(yLo, yHi, step, [&](double gx, double gy) { lengths.push_back(gx * gx + gy * gy); });
  double cap = std::numeric_limits<double>::infinity();
  if (lengths.size() >= 100) {
    const size_t k = size_t(0.99 * double(lengths.size() - 1));
    std::nth_element(lengths.begin(), lengths.begin() + long(k), lengths.end());
    if (lengths[k] > 0) cap = 4 * lengths[k];
  }
  // The sums are taken per band of rows and the bands' sums added in band
  // order, which gives the same values on any number of threads.
  struct TTensorSums {
    double Sxx = 0, Syy = 0, Sxy = 0;
  };
  std::vector<TTensorSums> bandSums(static_cast<size_t>(RowBandCount(yLo, yHi)));
  ParallelFor(int(bandSums.size()), [&](int b) {
    const int first = yLo + b * kRowBand, last = std::min(yHi, first + kRowBand - 1);
    TTensorSums t;  // summed here, stored once: neighbouring bands share cache lines
    forEachGradientIn(first, last, 1, [&](double gx, double gy) {
      const double length2 = gx * gx + gy * gy;
      if (length2 > cap) {
        const double shrink = std::sqrt(cap / length2);
        gx *= shrink;
        gy *= shrink;
      }
      t.Sxx += gx * gx;
      t.Syy += gy * gy;
      t.Sxy += gx * gy;
    });
    bandSums[size_t(b)] = t;
  });
  double sxx = 0, syy = 0, sxy = 0;
  for (const TTensorSums& t : bandSums) {
    sxx += t.Sxx;
    syy += t.Syy;
    sxy += t.Sxy;
  }
  if (!(sxx + syy > 0)) return false;
  const double coh = std::sqrt(4 * sxy * sxy + (sxx - syy) * (sxx - syy)) / (sxx + syy);
  const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy);
  double deg = theta * 180.0 / kPi;
  deg -= 180.0 * std::floor(deg / 180.0);
  if (deg >= 180.0) deg -= 180.0;

  // Profile across the lines: mean of the unsmoothed pixels per unit of the
  // coordinate along the normal.
  const int k = int(std::ceil(u));
  const int bins = 2 * k + 1;
  std::vector<double> sum;
  std::vector<int> count;
  const double ct = std::cos(theta), st = std::sin(theta);
  ProfileBins(image, cx, cy, u, u2, a, ct, st, k, sum, count);
  int filled = 0;
  double meanAll = 0;
  for (int l = 0; l < bins; ++l)
    if (count[size_t(l)] > 0) {
      sum[size_t(l)] /= count[size_t(l)];
      meanAll += sum[size_t(l)];
      ++filled;
    }
  if (filled < 8) return false;
  meanAll /= filled;
  // Hann window over the profile, its mean removed.
  std::vector<double> q(size_t(bins), 0.0);
  for (int l = 0; l < bins; ++l)
    if (count[size_t(l)] > 0)
      q[size_t(l)] = (0.5 - 0.5 * std::cos(2 * kPi * l / (2.0 * k))) * (sum[size_t(l)] - meanAll);
  std::vector<int> used;
  for (int l = 0; l < bins; ++l)
    if (q[size_t(l)] != 0) used.push_back(l);

  // Power on a geometric frequency grid from 1/(1.6 u) to 1/3 cycles per px.
  const double fMin = 1.0 / (1.6 * u);
  const double ratio = kMaxFrequency / fMin;
  std::vector<double> power(kSpectrumSteps + 1, 0.0);
  ParallelFor(kSpectrumSteps + 1, [&](int m) {
    const double fm = fMin * std::pow(ratio, double(m) / kSpectrumSteps);
    double re = 0, im = 0;
    for (int l : used) {
      const double w = 2 * kPi * fm * l;
      re += q[size_t(l)] * std::cos(w);
      im += q[size_t(l)] * std::sin(w);
    }
    power[size_t(m)] = re * re + im * im;
  });
  int best = 0;
  for (int m = 1; m <= kSpectrumSteps; ++m)
    if (power[size_t(m)] > power[size_t(best)]) best = m;
  double peak = best;
  if (best >= 1 && best < kSpectrumSteps) {
    const double c = power[size_t(best + 1)] + power[size_t(best - 1)] - 2 * power[size_t(best)];
    if (c < 0) peak = best + 0.5 * (power[size_t(best - 1)] - power[size_t(best + 1)]) / c;
  }
  normal = deg;
  coherence = coh;
  period = 1.0 / (fMin * std::pow(ratio, peak / kSpectrumSteps));
  return true;
}

}  // namespace

bool MeasureLineGeometry(const TDoubleImage& image, double cx, double cy, double r, double fraction,
                         double innerRadius, double& normal, double& period, double& coherence) {
  return MeasureLineGeometryWith(image, cx, cy, r, fraction, innerRadius, normal, period, coherence, nullptr);
}

namespace {

// AnalyseLines; Owned, when given, is the work image itself, which may then
// be moved into the frame instead of copied; Scratch, when given, is a
// buffer whose memory the line analysis may use.
bool AnalyseLinesOf(const TDoubleImage& work, TDoubleImage* owned, const TDoubleImage& unflattened,
                    double fullScale, const TPupilOptions& options, double cx, double cy, double r, bool manual,
                    TRonchiFrame& frame, std::string& message, TDoubleImage* scratch = nullptr) {
  try {
    const int width = Width(work), height = Height(work);
    if (width < 16 || height < 16 || !(r >= 8)) {
      message = "The image or the pupil is too small.";
      return false;
    }
    const TDoubleImage* analysed = &work;
    TDoubleImage cleaned;
    if (manual) {
      TRonchiBackgroundInfo info;
      if (RemoveBackground(work, cx, cy, r, options.ObstructionRatio, cleaned, info)) analysed = &cleaned;
      frame.BackgroundInfo = info;
    }
    const TDoubleImage& image = *analysed;
    frame.FullScale = fullScale;
    frame.CentreX = cx;
    frame.CentreY = cy;
    frame.Radius = r;
    frame.Warnings.clear();
    frame.SaturatedFraction = 0;
    const double a = options.ObstructionRatio > 0 ? (options.ObstructionRatio + 0.05) * r : 0.0;

    // The noise, the pixel classes with their levels, and the line geometry
    // are independent of each other: they are measured side by side.
    const bool sameSize = Width(unflattened) == width && Height(unflattened) == height;
    bool linesFound = false;
    double normal = 0, period = 0, coherence = 0;
    TPixelClasses classes;
    ParallelFor(2, [&](int part) {
      if (part == 1) {
        linesFound = MeasureLineGeometryWith(image, cx, cy, r, 0.8, a, normal, period, coherence, scratch);
        return;
      }
      frame.Noise = EstimateNoise(image);
      // Pixel classes by distance from the centre.
      classes = ClassifyPixels(image, sameSize ? unflattened : image, cx, cy, r, a, fullScale,
                               options.SaturationFraction * fullScale);
      double bandLevel = 0;  // the three levels are independent selections
      ParallelFor(3, [&](int level) {
        if (level == 0)
          frame.BackgroundLevel =
              classes.Outside > 100 ? SamplePercentile(classes.OutsideSamples, 50) : ImagePercentile(image, 5);
        else if (level == 1)
          frame.BrightLevel =
              classes.Pupil > 0 ? SamplePercentile(classes.PupilSamples, 95) : ImagePercentile(image, 99.5);
        else if (classes.Band > 0)
          bandLevel = SamplePercentile(classes.BandSamples, 5);
      });
      frame.DarkLevel = classes.Band > 0 ? bandLevel : frame.BackgroundLevel;
    });
    if (classes.Pupil > 0) frame.SaturatedFraction = double(classes.Saturated) / double(classes.Pupil);
    if (&frame.Image != &image) {
      if (analysed == &cleaned) frame.Image = std::move(cleaned);
      else if (owned == &work) frame.Image = std::move(*owned);
      else frame.Image = work;
    }

    if (linesFound) {
      frame.LineNormal = normal;
      frame.LinePeriod = period;
      frame.Coherence = coherence;
      frame.LinesAcross = 2 * r / period;
    } else {
      frame.LineNormal = frame.LinePeriod = frame.Coherence = frame.LinesAcross = 0;
      AppendWarning(frame.Warnings, "Grating lines not found.");
    }

    // Warnings, in this order.
    std::string& w = frame.Warnings;
    const double bright = frame.BrightLevel, dark = frame.DarkLevel, bg = frame.BackgroundLevel;
    // A manual pupil has no rim measurement (RimFraction 0), so the rim
    // warning would always fire; it is given for detected pupils only.
    if (!manual && frame.RimFraction < 0.6)
      AppendWarning(w, StrFormat("Pupil edge visible on only %.0f %% of the rim (vignetting / dark rim) - check "
                                 "the pupil circle.",
                                 100 * frame.RimFraction));
    // A circle fitted to a rim that is no circle (a partly lit or cut pupil,
    // an annotated picture, an oblique view) still has a small formal error;
    // the scatter and the ellipse of the rim points show it.
    // The sharp-edge check of the pupil search: a faint rim or bright light
    // beside it.
    if (!manual) AppendWarning(w, frame.PupilDoubt);
    if (!manual && frame.EdgeScatter > kMaxRimScatter * r)
      AppendWarning(w, StrFormat("The pupil rim scatters by %.0f px (%.0f %% of the radius) about the circle - the "
                                 "circle does not describe the rim (partly lit, cut or annotated pupil?); check the "
                                 "pupil circle.",
                                 frame.EdgeScatter, 100 * frame.EdgeScatter / r));
    if (!manual && frame.RimEllipticity > kMaxRimEllipticity)
      AppendWarning(w, StrFormat("The pupil outline is elliptical (axes differ by %.0f %%) - the circle does not "
                                 "describe the rim (oblique view or cut pupil?); check the pupil circle.",
                                 100 * frame.RimEllipticity));
    if (frame.SaturatedFraction > 0.01)
      AppendWarning(w, StrFormat("%.1f %% of the pupil is saturated.", 100 * frame.SaturatedFraction));
    if (bright - bg < 0.05 * std::max(fullScale, 1e-12))
      AppendWarning(w, "Low signal (bright lines below 5 % of full scale).");
    if (frame.Noise > 0 && 8 * frame.Noise > bright - dark)
      AppendWarning(w, StrFormat("Noisy image (band contrast %.1f x the pixel noise).", (bright - dark) / frame.Noise));
    if (bright - bg > 0 && dark - bg > 0.25 * (bright - bg))
      AppendWarning(w, StrFormat("Low band contrast: dark bands at %.0f %% of the bright lines (veil / scattered "
                                 "light / diffraction).",
                                 100 * (dark - bg) / (bright - bg)));
    const TRonchiBackgroundInfo& info = frame.BackgroundInfo;
    if (frame.PupilAfterFlattening || info.GradientRemoved || info.StripesRemoved) {
      std::string text = "Background corrected (" + info.Message;
      if (frame.PupilAfterFlattening) {
        if (!info.Message.empty()) text += "; ";
        text += "pupil found only after flattening the background";
      }
      AppendWarning(w, text + ").");
    }
    if (frame.LinePeriod > 0 && frame.Coherence < 0.3)
      AppendWarning(w, StrFormat("Line direction uncertain (coherence %.2f).", frame.Coherence));
    if (frame.LinesAcross > 0 && frame.LinesAcross < 2)
      AppendWarning(w, StrFormat("Only %.1f lines across the pupil.", frame.LinesAcross));
    if (LineDirectionUndetermined(frame))
      AppendWarning(w, "The line direction is undetermined (near the null?): the image is left out of the "
                       "direction groups and compared with no other image.");
    const double n = std::nearbyint(r);
    if (cx - n < 0 || cy - n < 0 || cx + n >= width || cy + n >= height)
      AppendWarning(w, "The pupil touches the image border.");
    message.clear();
    return true;
  } catch (const std::bad_alloc&) {
    message = "Not enough memory to measure the image.";
    return false;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

}  // namespace

bool AnalyseLines(const TDoubleImage& work, const TDoubleImage& unflattened, double fullScale,
                  const TPupilOptions& options, double cx, double cy, double r, bool manual, TRonchiFrame& frame,
                  std::string& message) {
  return AnalyseLinesOf(work, nullptr, unflattened, fullScale, options, cx, cy, r, manual, frame, message);
}

bool MeasureWithPupil(const TDoubleImage& image, double fullScale, const TPupilOptions& options, double centreX,
                      double centreY, double radius, TRonchiFrame& frame, std::string& message) {
  frame.PupilAfterFlattening = false;
  return AnalyseLines(image, image, fullScale, options, centreX, centreY, radius, true, frame, message);
}

bool MeasureRonchigram(const TDoubleImage& image, double fullScale, const TPupilOptions& options,
                       TRonchiFrame& frame, std::string& message) {
  // Buffers of this measurement alone: freed when it returns.
  TMeasureArena arena;
  return MeasureRonchigram(image, fullScale, options, frame, message, arena);
}

bool MeasureRonchigram(const TDoubleImage& image, double fullScale, const TPupilOptions& options,
                       TRonchiFrame& frame, std::string& message, TMeasureArena& arena) {
  try {
    if (Width(image) < 16 || Height(image) < 16) {
      message = "The image is too small.";
      return false;
    }
    if (&image == &frame.Image) {  // the frame is reset below: measure a copy
      const TDoubleImage copy = image;
      return MeasureRonchigram(copy, fullScale, options, frame, message, arena);
    }
    // The frame takes its image at the end (the analysed image, or this one
    // on failure), so the pupil searches below copy no image.
    frame = TRonchiFrame{};
    frame.FullScale = fullScale;
    const auto fail = [&](std::string text) {
      if (frame.Image.Empty()) frame.Image = image;
      message = std::move(text);
      return false;
    };

    // Pupil on the image itself, else on a copy with the background
    // flattened; the flattened copy serves only to find the pupil.
    // When both fail, the background is taken from the dark part of the
    // border: the pupil may fill the frame or stray light lie along an edge.
    // The pupil searches share their buffers.
    std::string first, ignored;
    bool darkBorder = false;
    TPupilBuffers& buffers = arena.Pupil;
    if (!DetectPupil(image, options, frame, first, false, buffers)) {
      TDoubleImage flat;
      if (FlattenImage(image, flat) > 0 && DetectPupil(flat, options, frame, ignored, false, buffers)) {
        frame.PupilAfterFlattening = true;
      } else if (DetectPupil(image, options, frame, ignored, true, buffers)) {
        darkBorder = true;
      } else {
        return fail(first);
      }
    }

    // Up to two background passes, each followed by a new pupil search on the
    // cleaned image; after the second pass's new circle the background is
    // removed once more with that circle. A removal that changes nothing
    // leaves the last cleaned image and the info describing it. Every
    // removal reads the image itself, so each writes over the last cleaned
    // image, whose pupil search is done by then.
    TDoubleImage& cleaned = arena.Cleaned;
    const TDoubleImage* work = &image;
    TRonchiBackgroundInfo info;
    bool firstRemoval = true;
    // Every removal works on the same image: its value outside the frame is found once.
    std::optional<double> frameValue;
    auto removeWith = [&](double cx, double cy, double r) {
      TRonchiBackgroundInfo passInfo;
      if (!frameValue) frameValue = OutsideFrameValue(image);
      const bool changed = RemoveBackground(image, cx, cy, r, options.ObstructionRatio, cleaned, passInfo, frameValue);
      if (changed) {
        work = &cleaned;
        info = passInfo;
      } else if (firstRemoval) {
        info = passInfo;  // nothing removed at all: keep what the removal measured
      }
      firstRemoval = false;
      return changed;
    };
    for (int pass = 0; pass < 2; ++pass) {
      if (!removeWith(frame.CentreX, frame.CentreY, frame.Radius)) break;
      TRonchiFrame probe = frame;
      if (!DetectPupil(*work, options, probe, ignored, darkBorder, buffers)) break;
      frame.CentreX = probe.CentreX;
      frame.CentreY = probe.CentreY;
      frame.Radius = probe.Radius;
      frame.EdgeScatter = probe.EdgeScatter;
      frame.RimFraction = probe.RimFraction;
      frame.RimEllipticity = probe.RimEllipticity;
      frame.CentreSigma = probe.CentreSigma;
      frame.RadiusSigma = probe.RadiusSigma;
      frame.PupilDoubt = probe.PupilDoubt;
      if (pass == 1) removeWith(frame.CentreX, frame.CentreY, frame.Radius);
    }
    frame.BackgroundInfo = info;
    // The pupil searches are done: their pixel list is freed, and the
    // buffer of their disc image takes the line analysis's smoothed crop. An
    // image from which nothing was removed is analysed as a copy in the
    // arena's buffer, which the frame takes.
    buffers.Values = std::vector<double>();
    TDoubleImage& spare = buffers.Prepared;
    if (work == &image) {
      cleaned = image;
      work = &cleaned;
    }
    const bool analysed = AnalyseLinesOf(*work, &cleaned, image, fullScale, options, frame.CentreX, frame.CentreY,
                                         frame.Radius, false, frame, message, &spare);
    if (analysed) return true;
    return fail(message);
  } catch (const std::bad_alloc&) {
    message = "Not enough memory to measure the image.";
  } catch (const std::exception& e) {
    message = e.what();
  }
  try {
    if (frame.Image.Empty()) frame.Image = image;
  } catch (const std::bad_alloc&) {
  }
  return false;
}

bool OnSpiderVane(const TRonchiSpider& spider, double u, double v, double margin) {
  if (spider.Vanes <= 0) return false;
  const double half = spider.Width + margin;  // half the width in pupil radii: Width is a share of the diameter
  for (int k = 0; k < spider.Vanes; ++k) {
    const double a = (spider.AngleDeg + 360.0 * k / spider.Vanes) * kPi / 180.0;
    const double along = u * std::cos(a) + v * std::sin(a), across = -u * std::sin(a) + v * std::cos(a);
    if (along > -half && std::fabs(across) <= half) return true;
  }
  return false;
}

namespace {

// Whether SampleBilinear gives a value at (x, y) of an image of w x h pixels.
bool InsideImage(int w, int h, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return false;
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  return !(fx + 1 >= double(w) || fy + 1 >= double(h));
}

// The bilinear value of SampleBilinear at (x, y) of the region's bounding
// box, from the same four pixels with the same operations; nullopt when one
// of them is not kept.
std::optional<double> SampleRegion(const TRonchiPupilRegion& region, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return std::nullopt;
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  if (fx + 1 >= double(region.BoxWidth) || fy + 1 >= double(region.BoxHeight)) return std::nullopt;
  const int ix = int(fx), iy = int(fy);
  const auto kept = [&](int row) {
    const int first = region.RowFirst[size_t(row)];
    const std::size_t count = region.RowStart[size_t(row) + 1] - region.RowStart[size_t(row)];
    return ix >= first && std::size_t(ix - first) + 1 < count;
  };
  if (!kept(iy) || !kept(iy + 1)) return std::nullopt;
  const double tx = x - fx, ty = y - fy;
  const double* r0 = region.Pixels.data() + region.RowStart[size_t(iy)] + (ix - region.RowFirst[size_t(iy)]);
  const double* r1 = region.Pixels.data() + region.RowStart[size_t(iy) + 1] + (ix - region.RowFirst[size_t(iy) + 1]);
  const double top = r0[0] + (r0[1] - r0[0]) * tx;
  const double bottom = r1[0] + (r1[1] - r1[0]) * tx;
  return top + (bottom - top) * ty;
}

// ResamplePupilFrame with the pupil radius Radius, sampling the whole image
// Pixels or (Region not null) the kept pixels of a region of an image of
// imageWidth x imageHeight whose box starts at pixel (x0, y0). A sample that
// lies in the image but outside the kept pixels makes it fail.
bool ResamplePixels(const TDoubleImage& pixels, const TRonchiPupilRegion* region, int x0, int y0, int imageWidth,
                    int imageHeight, const TRonchiFrame& frame, double radius, double angle, bool mirror, int size,
                    double rimMargin, double obstruction, TDoubleImage& grid, TByteMask& mask,
                    TRonchiPupilGrid& description, const TRonchiSpider& spider) {
  if (size < 8 || !(radius > 0)) return false;
  const double c0 = (size - 1) * 0.5, r0 = (size - 1) * 0.5;
  description = {.Width = size, .Height = size, .PupilX = c0, .PupilY = c0, .PupilRadius = r0, .Scale = 1};
  const double inner = obstruction > 0 ? obstruction + std::min(rimMargin, 0.03) : 0.0;
  const double outer = 1.0 - rimMargin;
  const double c = std::cos(angle * kPi / 180.0), s = std::sin(angle * kPi / 180.0);
  const double sign = mirror ? -1.0 : 1.0;
  double divisor = frame.BrightLevel - frame.BackgroundLevel;
  if (!(divisor > 0)) divisor = 1;
  const bool whole = region == nullptr;
  grid.Resize(size, size, 0.0);
  mask.Resize(size, size, 0);
  for (int j = 0; j < size; ++j) {
    const double w = (j - c0) / r0;
    for (int k = 0; k < size; ++k) {
      const double t = (k - c0) / r0;
      const double d2 = w * w + t * t;
      if (d2 > outer * outer || d2 < inner * inner) continue;
      const double x = sign * (s * w + c * t) * radius + frame.CentreX;
      const double y = (c * w - s * t) * radius + frame.CentreY;
      if (OnSpiderVane(spider, (x - frame.CentreX) / radius, (y - frame.CentreY) / radius, 0.01 + 0.5 / radius))
        continue;
      std::optional<double> v;
      if (whole) {
        v = SampleBilinear(pixels, x, y);
      } else {
        // x - x0 and its floor's distance to it are exact for x >= x0 >= 0,
        // so the value is that of the whole image.
        if (!InsideImage(imageWidth, imageHeight, x, y)) continue;
        if (x < x0 || y < y0) return false;
        v = SampleRegion(*region, x - x0, y - y0);
        if (!v) return false;
      }
      if (!v) continue;
      grid[j][size_t(k)] = (*v - frame.BackgroundLevel) / divisor;
      mask[j][size_t(k)] = 1;
    }
  }
  return true;
}

}  // namespace

bool ResamplePupilFrame(const TRonchiFrame& frame, double angle, bool mirror, int size, double rimMargin,
                        double obstruction, TDoubleImage& grid, TByteMask& mask, TRonchiPupilGrid& description,
                        const TRonchiSpider& spider) {
  return ResamplePixels(frame.Image, nullptr, 0, 0, Width(frame.Image), Height(frame.Image), frame, frame.Radius,
                        angle, mirror, size, rimMargin, obstruction, grid, mask, description, spider);
}

TRonchiPupilRegion PupilRegionOf(const TDoubleImage& image, double cx, double cy, double r) {
  TRonchiPupilRegion region;
  region.ImageWidth = Width(image);
  region.ImageHeight = Height(image);
  if (region.ImageWidth == 0 || !(r > 0)) return region;
  const double reach = kPupilRegionMargin * r + 2;
  const auto clampTo = [](double v, int hi) { return int(std::clamp(v, 0.0, double(hi))); };
  region.X0 = clampTo(std::floor(cx - r - reach), region.ImageWidth - 1);
  region.Y0 = clampTo(std::floor(cy - r - reach), region.ImageHeight - 1);
  const int x1 = clampTo(std::ceil(cx + r + reach), region.ImageWidth - 1);
  const int y1 = clampTo(std::ceil(cy + r + reach), region.ImageHeight - 1);
  const int w = x1 - region.X0 + 1, h = y1 - region.Y0 + 1;
  region.BoxWidth = w;
  region.BoxHeight = h;
  // Row Y serves the samples of rows Y - 1 to Y + 1 (exclusive); its span
  // covers the circle of radius r + reach + 1 over that band, and the pixel
  // right of it. A box that is the whole image keeps its rows whole, so
  // that every sample in the image finds its pixels.
  const bool whole = w == region.ImageWidth && h == region.ImageHeight;
  const double reachAll = r + reach + 1;
  region.RowFirst.resize(size_t(h));
  region.RowStart.resize(size_t(h) + 1);
  region.RowStart[0] = 0;
  for (int row = 0; row < h; ++row) {
    int first = 0, last = w - 1;
    if (!whole) {
      const double y = region.Y0 + row;
      const double dy = std::max(0.0, std::fabs(y - cy) - 1);
      if (dy <= reachAll) {
        const double half = std::sqrt(reachAll * reachAll - dy * dy);
        first = std::clamp(int(std::floor(cx - half)) - region.X0, 0, w - 1);
        last = std::clamp(int(std::floor(cx + half)) + 1 - region.X0, 0, w - 1);
      } else {
        first = 0;
        last = -1;
      }
    }
    region.RowFirst[size_t(row)] = first;
    region.RowStart[size_t(row) + 1] = region.RowStart[size_t(row)] + size_t(std::max(0, last - first + 1));
  }
  region.Pixels.resize(region.RowStart.back());
  ParallelFor(h, [&](int row) {
    const size_t n = region.RowStart[size_t(row) + 1] - region.RowStart[size_t(row)];
    const double* from = image.Row(region.Y0 + row) + region.X0 + region.RowFirst[size_t(row)];
    std::copy(from, from + n, region.Pixels.data() + region.RowStart[size_t(row)]);
  });
  return region;
}

bool ResamplePupilRegion(const TRonchiPupilRegion& region, const TRonchiFrame& frame, double radius, double angle,
                         bool mirror, int size, double rimMargin, double obstruction, TDoubleImage& grid,
                         TByteMask& mask, TRonchiPupilGrid& description, const TRonchiSpider& spider) {
  if (region.Pixels.empty())
    return ResamplePixels(frame.Image, nullptr, 0, 0, Width(frame.Image), Height(frame.Image), frame, radius, angle,
                          mirror, size, rimMargin, obstruction, grid, mask, description, spider);
  return ResamplePixels(frame.Image, &region, region.X0, region.Y0, region.ImageWidth, region.ImageHeight, frame,
                        radius, angle, mirror, size, rimMargin, obstruction, grid, mask, description, spider);
}
