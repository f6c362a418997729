#include "fit/RonchiFitInternal.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

#include "fit/RonchiZernike.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kChunkPixels = 1024;
// Pixels whose Jacobian rows are gathered before they are folded into the
// normal equations: small enough for the rows to stay in the L1 cache.
constexpr int kBlockPixels = 64;
constexpr int kMaxHarmonics = 200;
constexpr double kMinDamping = 1e-7;
constexpr double kMaxCommonDeltaAngle = 0.2617993877991494;  // 15 degrees

// One work item of the residual loop: consecutive pixels of one image.
struct TChunk {
  int Image = 0;
  int First = 0, Last = 0;    // pixel range [First, Last)
  int ResidualStart = 0;      // index of its first residual
};

std::vector<TChunk> MakeChunks(const TFitContext& context, int image) {
  std::vector<TChunk> chunks;
  int start = 0;
  for (int k = 0; k < context.ImageCount; ++k) {
    const int count = int(context.Images[size_t(k)].Pixels.size());
    if (image < 0 || image == k)
      for (int first = 0; first < count; first += kChunkPixels)
        chunks.push_back({k, first, std::min(first + kChunkPixels, count), start + first});
    start += count;
  }
  return chunks;
}

// Sum of squares and cross products of the columns of a column-major block
// Rows (Columns columns of Stride values, Stride a multiple of 4, zero padded)
// added into the upper triangle of Sums (Columns x Columns, row-major).
// Each lane of a 4-vector accumulates every fourth pixel; the lanes are then
// added in a fixed order, so the sums are the same on every code path
// (the SSE2 and AVX2 variants perform the same operations lane by lane).
typedef double v4d __attribute__((vector_size(32)));
typedef double v4du __attribute__((vector_size(32), aligned(8)));

__attribute__((target_clones("avx2", "default")))
void AccumulateCrossProducts(const double* rows, int stride, int columns, int columnsPadded, double* sums) {
  // columnsPadded: columns rounded up to a multiple of 4, padding columns all zero.
  for (int a = 0; a < columns; a += 2) {
    const double* ra0 = rows + size_t(a) * size_t(stride);
    const double* ra1 = ra0 + stride;  // a padding column when a + 1 == columns
    for (int b = a & ~3; b < columnsPadded; b += 4) {
      const double* rb0 = rows + size_t(b) * size_t(stride);
      const double* rb1 = rb0 + stride;
      const double* rb2 = rb1 + stride;
      const double* rb3 = rb2 + stride;
      v4d s00 = {0, 0, 0, 0}, s01 = s00, s02 = s00, s03 = s00;
      v4d s10 = s00, s11 = s00, s12 = s00, s13 = s00;
      for (int q = 0; q < stride; q += 4) {
        const v4d x0 = *reinterpret_cast<const v4du*>(ra0 + q);
        const v4d x1 = *reinterpret_cast<const v4du*>(ra1 + q);
        const v4d y0 = *reinterpret_cast<const v4du*>(rb0 + q);
        const v4d y1 = *reinterpret_cast<const v4du*>(rb1 + q);
        const v4d y2 = *reinterpret_cast<const v4du*>(rb2 + q);
        const v4d y3 = *reinterpret_cast<const v4du*>(rb3 + q);
        s00 += x0 * y0; s01 += x0 * y1; s02 += x0 * y2; s03 += x0 * y3;
        s10 += x1 * y0; s11 += x1 * y1; s12 += x1 * y2; s13 += x1 * y3;
      }
      // Lanes added in place: a vector passed to a helper would cross the
      // boundary between the AVX2 and the default code with different ABIs.
      const double r0[4] = {(s00[0] + s00[1]) + (s00[2] + s00[3]), (s01[0] + s01[1]) + (s01[2] + s01[3]),
                            (s02[0] + s02[1]) + (s02[2] + s02[3]), (s03[0] + s03[1]) + (s03[2] + s03[3])};
      const double r1[4] = {(s10[0] + s10[1]) + (s10[2] + s10[3]), (s11[0] + s11[1]) + (s11[2] + s11[3]),
                            (s12[0] + s12[1]) + (s12[2] + s12[3]), (s13[0] + s13[1]) + (s13[2] + s13[3])};
      for (int j = 0; j < 4; ++j) {
        const int col = b + j;
        if (col >= columns) break;
        if (col >= a) sums[size_t(a) * size_t(columns) + size_t(col)] += r0[j];
        if (a + 1 < columns && col >= a + 1) sums[size_t(a + 1) * size_t(columns) + size_t(col)] += r1[j];
      }
    }
  }
}

// Nearest integer, halves to even, as nearbyint in the default rounding mode
// but inline: adding and removing 1.5 * 2^52 rounds any |x| < 2^51.
inline double RoundToEven(double x) {
  constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52
  return std::abs(x) < 2251799813685248.0 ? (x + kShifter) - kShifter : std::nearbyint(x);
}

// sin(2 pi f) and cos(2 pi f) for |f| <= 1/2: the quarter turns are taken
// out exactly, the rest (|2 pi r| <= pi/4) goes through Taylor polynomials
// to degree 17 and 16 (truncation below 1e-19). Branch-free, so that a loop
// over pixels vectorises; no fused multiply-add, so every machine computes
// the same bits.
inline void SinCosTurns(double f, double& sine, double& cosine) {
  constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: rounds |4 f| <= 2 to the nearest
  const double q = (4 * f + kShifter) - kShifter;  // quarter turns, -2..2
  const double x = 2 * kPi * (f - 0.25 * q);  // f - q/4 is exact
  const double x2 = x * x;
  double sp = 1.0 / 355687428096000.0;  // 1/17!
  sp = sp * x2 - 1.0 / 1307674368000.0;
  sp = sp * x2 + 1.0 / 6227020800.0;
  sp = sp * x2 - 1.0 / 39916800.0;
  sp = sp * x2 + 1.0 / 362880.0;
  sp = sp * x2 - 1.0 / 5040.0;
  sp = sp * x2 + 1.0 / 120.0;
  sp = sp * x2 - 1.0 / 6.0;
  const double s = x + x * x2 * sp;
  double cp = 1.0 / 20922789888000.0;  // 1/16!
  cp = cp * x2 - 1.0 / 87178291200.0;
  cp = cp * x2 + 1.0 / 479001600.0;
  cp = cp * x2 - 1.0 / 3628800.0;
  cp = cp * x2 + 1.0 / 40320.0;
  cp = cp * x2 - 1.0 / 720.0;
  cp = cp * x2 + 1.0 / 24.0;
  cp = cp * x2 - 0.5;
  const double c = 1.0 + x2 * cp;
  // Turn by q quarters: (s, c) -> (c, -s) -> (-s, -c) -> (-c, s).
  const bool odd = q == 1 || q == -1;
  const double a = odd ? c : s, b = odd ? s : c;
  sine = (q == 0 || q == 1) ? a : -a;
  cosine = (q == 0 || q == -1) ? b : -b;
}

// Profile value only (the cost without derivatives); the same sum as RonchiProfile.
inline double ProfileValue(const TRonchiProfileTable& table, double phase) {
  double s1 = 0, c1 = 0;
  SinCosTurns(phase - RoundToEven(phase), s1, c1);
  double c = c1, s = s1, value = 0;
  const double* term = table.ValueTerm.data();
  for (int i = 0; i < table.Count; ++i) {
    value += term[i] * c;
    const double next = c * c1 - s * s1;
    s = s * c1 + c * s1;
    c = next;
  }
  return table.Duty + value;
}

// The Fourier sums of the profile for a block of pixels, harmonic by
// harmonic: the same recurrence per pixel as RonchiProfile (and so the same
// values), with the pixels in the inner loop so that it vectorises.
struct TProfileBlock {
  double Value[kBlockPixels], DPhase[kBlockPixels], DSigma[kBlockPixels], DDuty[kBlockPixels];
};

__attribute__((target_clones("avx2", "default")))
void EvaluateProfileBlock(const TRonchiProfileTable& table, int count, const double* c1, const double* s1,
                          bool derivatives, TProfileBlock& out) {
  double c[kBlockPixels], s[kBlockPixels];
  for (int q = 0; q < count; ++q) {
    c[q] = c1[q];
    s[q] = s1[q];
    out.Value[q] = out.DPhase[q] = out.DSigma[q] = out.DDuty[q] = 0;
  }
  for (int i = 0; i < table.Count; ++i) {
    const double vt = table.ValueTerm[size_t(i)], pt = table.PhaseTerm[size_t(i)];
    const double st = table.SigmaTerm[size_t(i)], dt = table.DutyTerm[size_t(i)];
    if (derivatives) {
      for (int q = 0; q < count; ++q) {
        out.Value[q] += vt * c[q];
        out.DPhase[q] += pt * s[q];
        out.DSigma[q] += st * c[q];
        out.DDuty[q] += dt * c[q];
        const double next = c[q] * c1[q] - s[q] * s1[q];
        s[q] = s[q] * c1[q] + c[q] * s1[q];
        c[q] = next;
      }
    } else {
      for (int q = 0; q < count; ++q) {
        out.Value[q] += vt * c[q];
        const double next = c[q] * c1[q] - s[q] * s1[q];
        s[q] = s[q] * c1[q] + c[q] * s1[q];
        c[q] = next;
      }
    }
  }
}

// Derivative kinds of one pixel row, in the order of the parameter vector
// after the modes: the two common parameters, then the image's own eleven.
enum TKind : int {
  kdCommonZ = 0, kdCommonAngle, kdShift, kdDeltaZ, kdDeltaAngle, kdOffset, kdGain,
  kdGainX, kdGainY, kdGainR2, kdBlur, kdDuty, kdBackground, kdCount
};
static_assert(kdCommonAngle - kdCommonZ == kCommonDeltaAngle - kCommonDeltaZ);
static_assert(kdCount == kdShift + kImageParamCount, "one derivative kind per parameter of the image block");
static_assert(kdDeltaZ - kdShift == kDeltaZ && kdDeltaAngle - kdShift == kDeltaAngle && kdOffset - kdShift == kOffset &&
              kdGain - kdShift == kGain && kdGainX - kdShift == kGainX && kdGainY - kdShift == kGainY &&
              kdGainR2 - kdShift == kGainR2 && kdBlur - kdShift == kBlur && kdDuty - kdShift == kDuty &&
              kdBackground - kdShift == kBackground, "derivative kinds in the order of kImageParams");

// Result of one chunk: its share of the cost and of the normal equations.
struct TChunkBlock {
  double Cost = 0;
  std::vector<int> Compact;  // compact index per local column
  TDoubleVector Sums;        // (L + 1)^2 upper triangle, last column = J^T r
};

// Evaluates one chunk: residuals into its slice and, with Jacobian, the block.
void EvaluateChunk(const TFitContext& context, const TParams& params, const TChunk& chunk,
                   const std::vector<int>& compact, bool withJacobian, double* residuals, TChunkBlock& block) {
  const int n = context.ModeCount;
  const int k = chunk.Image;
  const TImageData& data = context.Images[size_t(k)];
  const int b = ImageBase(context, k);
  const double f = context.FocalLength;
  const double pf = context.PassFactor;
  const double z = data.Z + params[size_t(n + kCommonDeltaZ)] + params[size_t(b + kDeltaZ)];
  const double theta = data.Angle + params[size_t(n + kCommonDeltaAngle)] + params[size_t(b + kDeltaAngle)];
  const double ct = std::cos(theta), st = std::sin(theta);
  const double shift = params[size_t(b + kShift)];
  const double offset = params[size_t(b + kOffset)];
  const double g0 = params[size_t(b + kGain)], g1 = params[size_t(b + kGainX)];
  const double g2 = params[size_t(b + kGainY)], g3 = params[size_t(b + kGainR2)];
  const double background = params[size_t(b + kBackground)];
  const double density = data.Density;
  const TRonchiProfileTable table = BuildProfileTable(params[size_t(b + kBlur)], params[size_t(b + kDuty)]);
  const double zOverF = -z / f;
  const double slopeFactor = -(f + z) * pf;  // grating displacement per radian of wavefront slope, mm

  // Coefficients and slope tables of the modes that contribute, as plain
  // arrays so that the pixel loop reads them without reloading the vectors.
  std::vector<int> activeModes;
  for (int j = 0; j < n; ++j)
    if (params[size_t(j)] != 0) activeModes.push_back(j);

  // Local columns: free modes, then the free common and own parameters.
  std::vector<int> freeModes;  // modes with a column
  std::vector<int> source;     // TKind of every further column
  if (withJacobian) {
    for (int j = 0; j < n; ++j)
      if (compact[size_t(j)] >= 0) {
        freeModes.push_back(j);
        block.Compact.push_back(compact[size_t(j)]);
      }
    const int common[2] = {n + kCommonDeltaZ, n + kCommonDeltaAngle};
    for (int i = 0; i < 2; ++i)
      if (compact[size_t(common[i])] >= 0) {
        source.push_back(kdCommonZ + i);
        block.Compact.push_back(compact[size_t(common[i])]);
      }
    for (int i = 0; i < kImageParamCount; ++i)
      if (compact[size_t(b + i)] >= 0) {
        source.push_back(kdShift + i);
        block.Compact.push_back(compact[size_t(b + i)]);
      }
  }
  const int modeColumns = int(freeModes.size());
  const int local = int(block.Compact.size());
  const int columns = local + 1;                 // plus the residual
  const int columnsPadded = (columns + 3) & ~3;
  std::vector<double> rows;
  if (withJacobian) {
    block.Sums.assign(size_t(columns) * size_t(columns), 0.0);
    rows.assign(size_t(columnsPadded) * kBlockPixels, 0.0);
  }

  const std::vector<TPix>& pixels = data.Pixels;
  double cost = 0;
  // A block of pixels goes through the model step by step, each step a loop
  // over the pixels (so that it vectorises); every pixel sees the same
  // operations in the same order as in a pixel-by-pixel evaluation.
  double xs[kBlockPixels], ys[kBlockPixels], us[kBlockPixels], vs[kBlockPixels], is[kBlockPixels];
  double wxs[kBlockPixels], wys[kBlockPixels], gxs[kBlockPixels], gys[kBlockPixels];
  double hs[kBlockPixels], es[kBlockPixels], r2s[kBlockPixels], rs[kBlockPixels];
  double c1s[kBlockPixels], s1s[kBlockPixels], ls[kBlockPixels], work[kBlockPixels];
  TProfileBlock profile;
  for (int start = chunk.First; start < chunk.Last; start += kBlockPixels) {
    const int count = std::min(kBlockPixels, chunk.Last - start);
    for (int q = 0; q < count; ++q) {
      const TPix& pix = pixels[size_t(start + q)];
      xs[q] = pix.X;
      ys[q] = pix.Y;
      us[q] = pix.U;
      vs[q] = pix.V;
      is[q] = pix.Intensity;
      wxs[q] = 0;
      wys[q] = 0;
    }
    for (int j : activeModes) {
      const double c = params[size_t(j)];
      const double* sx = data.SlopeX[size_t(j)].data() + start;
      const double* sy = data.SlopeY[size_t(j)].data() + start;
      for (int q = 0; q < count; ++q) {
        wxs[q] += c * sx[q];
        wys[q] += c * sy[q];
      }
    }
    for (int q = 0; q < count; ++q) {
      gxs[q] = zOverF * xs[q] + slopeFactor * wxs[q];
      gys[q] = zOverF * ys[q] + slopeFactor * wys[q];
      const double phase = (gxs[q] * ct + gys[q] * st - shift) * density;
      r2s[q] = us[q] * us[q] + vs[q] * vs[q] - 0.5;
      hs[q] = g1 * us[q] + g2 * vs[q] + g3 * r2s[q];
      es[q] = g0 + hs[q];
      // The profile has period 1: keep the fraction in [-1/2, 1/2].
      work[q] = phase - RoundToEven(phase);
    }
    for (int q = 0; q < count; ++q) SinCosTurns(work[q], s1s[q], c1s[q]);
    EvaluateProfileBlock(table, count, c1s, s1s, withJacobian, profile);
    double* const value = profile.Value;
    for (int q = 0; q < count; ++q) {
      value[q] += table.Duty;
      rs[q] = es[q] * value[q] + offset + background * hs[q] - is[q];
    }
    for (int q = 0; q < count; ++q) {
      residuals[start - chunk.First + q] = rs[q];
      cost += rs[q] * rs[q];
    }
    if (!withJacobian) continue;

    for (int q = 0; q < count; ++q) ls[q] = profile.DPhase[q] * es[q] * density;
    for (int c = 0; c < modeColumns; ++c) {
      const size_t j = size_t(freeModes[size_t(c)]);
      const double* sx = data.SlopeX[j].data() + start;
      const double* sy = data.SlopeY[j].data() + start;
      double* column = rows.data() + size_t(c) * kBlockPixels;
      for (int q = 0; q < count; ++q) column[q] = ls[q] * slopeFactor * (ct * sx[q] + st * sy[q]);
    }
    for (int c = modeColumns; c < local; ++c) {
      double* column = rows.data() + size_t(c) * kBlockPixels;
      switch (source[size_t(c - modeColumns)]) {
        case kdCommonZ:
        case kdDeltaZ:
          for (int q = 0; q < count; ++q)
            column[q] = ls[q] * (-(ct * xs[q] + st * ys[q]) / f - pf * (ct * wxs[q] + st * wys[q]));
          break;
        case kdCommonAngle:
        case kdDeltaAngle:
          for (int q = 0; q < count; ++q) column[q] = ls[q] * (-st * gxs[q] + ct * gys[q]);
          break;
        case kdShift:
          for (int q = 0; q < count; ++q) column[q] = -ls[q];
          break;
        case kdOffset:
          for (int q = 0; q < count; ++q) column[q] = 1;
          break;
        case kdGain:
          for (int q = 0; q < count; ++q) column[q] = value[q];
          break;
        case kdGainX:
          for (int q = 0; q < count; ++q) column[q] = (value[q] + background) * us[q];
          break;
        case kdGainY:
          for (int q = 0; q < count; ++q) column[q] = (value[q] + background) * vs[q];
          break;
        case kdGainR2:
          for (int q = 0; q < count; ++q) column[q] = (value[q] + background) * r2s[q];
          break;
        case kdBlur:
          for (int q = 0; q < count; ++q) column[q] = es[q] * profile.DSigma[q];
          break;
        case kdDuty:
          for (int q = 0; q < count; ++q) column[q] = es[q] * (1 + profile.DDuty[q]);
          break;
        case kdBackground:
          for (int q = 0; q < count; ++q) column[q] = hs[q];
          break;
        default:
          assert(false);
      }
    }
    std::copy(rs, rs + count, rows.data() + size_t(local) * kBlockPixels);
    for (int c = 0; c < columns; ++c)
      std::fill(rows.begin() + size_t(c) * kBlockPixels + size_t(count), rows.begin() + size_t(c + 1) * kBlockPixels,
                0.0);
    AccumulateCrossProducts(rows.data(), kBlockPixels, columns, columnsPadded, block.Sums.data());
  }
  block.Cost = cost;
}

}  // namespace

TRonchiFitOptions DefaultFitOptions() { return TRonchiFitOptions{}; }

double StartBlur(double lineBlur) {
  if (std::isnan(lineBlur)) return 0.12;
  return std::min(std::max(lineBlur, 0.12), 0.45);
}

bool ImageParamFree(const TImageParamInfo& info, const TRonchiFitOptions& options, const TRonchiObservation& image,
                    int imageCount, bool profile, bool geometry) {
  switch (info.Stage) {
    case TParamStage::Always: break;
    case TParamStage::Geometry: if (!geometry) return false; break;
    case TParamStage::Profile: if (!profile) return false; break;
  }
  switch (info.Switch) {
    case TParamSwitch::None: return true;
    case TParamSwitch::DistancePrior: return imageCount >= 2 && (options.FreeZ || options.ZTolerance > 0);
    case TParamSwitch::AnglePrior: return imageCount >= 2 && (options.FreeAngle || options.AngleTolerance > 0);
    case TParamSwitch::Blur: return options.FitBlur;
    case TParamSwitch::Duty: return options.FitDuty;
    case TParamSwitch::Illumination: return options.FitIllumination;
    case TParamSwitch::Background: return options.FitIllumination && options.FitBackground && image.BackgroundShape;
  }
  return false;
}

double ImageParamStart(const TImageParamInfo& info, const TRonchiObservation& image) {
  return info.StartRule == TParamStart::LineBlur ? StartBlur(image.Grating.LineBlur) : info.Start;
}

TRonchiProfileTable BuildProfileTable(double sigma, double duty) {
  TRonchiProfileTable table;
  table.Sigma = sigma;
  table.Duty = duty;
  const double cd = std::cos(kPi * duty), sd = std::sin(kPi * duty);
  double ci = cd, si = sd;  // cos(pi i d), sin(pi i d) by rotation
  for (int i = 1; i <= kMaxHarmonics; ++i) {
    const double a = std::exp(-2 * kPi * kPi * double(i) * double(i) * sigma * sigma);
    if (!(a >= kMinDamping)) break;  // also stops for a non-number sigma
    table.ValueTerm.push_back((2 / kPi) * a * si / i);
    table.PhaseTerm.push_back(-4 * a * si);
    table.SigmaTerm.push_back(-8 * kPi * sigma * a * i * si);
    table.DutyTerm.push_back(2 * a * ci);
    const double next = ci * cd - si * sd;
    si = si * cd + ci * sd;
    ci = next;
  }
  table.Count = int(table.ValueTerm.size());
  return table;
}

TRonchiProfileValue RonchiProfile(const TRonchiProfileTable& table, double phase) {
  // The profile has period 1: keep the fraction in [-1/2, 1/2].
  double s1 = 0, c1 = 0;
  SinCosTurns(phase - RoundToEven(phase), s1, c1);
  double c = c1, s = s1;
  double value = 0, dPhase = 0, dSigma = 0, dDuty = 0;
  for (int i = 0; i < table.Count; ++i) {
    value += table.ValueTerm[size_t(i)] * c;
    dPhase += table.PhaseTerm[size_t(i)] * s;
    dSigma += table.SigmaTerm[size_t(i)] * c;
    dDuty += table.DutyTerm[size_t(i)] * c;
    const double next = c * c1 - s * s1;
    s = s * c1 + c * s1;
    c = next;
  }
  return {table.Duty + value, dPhase, dSigma, 1 + dDuty};
}

TRonchiProfileValue RonchiProfile(double phase, double sigma, double duty) {
  return RonchiProfile(BuildProfileTable(sigma, duty), phase);
}

TFitContext BuildFitContext(const TRonchiObservations& observations, const TRonchiFitOptions& options) {
  TFitContext context;
  const int n = int(std::min(options.ModeN.size(), options.ModeM.size()));
  context.ModeCount = n;
  context.ImageCount = int(observations.size());
  context.FocalLength = options.Instrument.FocalLength;
  context.PassFactor = PassFactor(options.Instrument);
  context.Progress = options.Progress;
  const double halfAperture = options.Instrument.Aperture / 2;
  const double slopeScale = 1e-6 / halfAperture;
  context.Images.resize(observations.size());
  for (size_t k = 0; k < observations.size(); ++k) {
    const TRonchiObservation& o = observations[k];
    TImageData& data = context.Images[k];
    data.Density = o.Grating.Density;
    data.Z = o.Grating.Distance;
    data.Angle = o.Grating.LineNormal * kPi / 180;
    // Only pixels that the image holds too count (the two should have one size).
    const int rows = std::min(Height(o.Mask), Height(o.Image));
    const int cols = std::min(Width(o.Mask), Width(o.Image));
    for (int row = 0; row < rows; ++row)
      for (int col = 0; col < cols; ++col) {
        if (o.Mask[row][col] == 0) continue;
        TPix p;
        p.U = (col - o.Pupil.PupilX) / o.Pupil.PupilRadius;
        p.V = (row - o.Pupil.PupilY) / o.Pupil.PupilRadius;
        p.X = p.U * halfAperture;
        p.Y = p.V * halfAperture;
        p.Intensity = o.Image[row][col];
        data.Pixels.push_back(p);
      }
    context.PixelCount += int(data.Pixels.size());
  }
  ParallelFor(context.ImageCount, [&](int k) {
    TImageData& data = context.Images[size_t(k)];
    data.SlopeX.assign(size_t(n), TDoubleVector(data.Pixels.size()));
    data.SlopeY.assign(size_t(n), TDoubleVector(data.Pixels.size()));
    for (int j = 0; j < n; ++j)
      for (size_t i = 0; i < data.Pixels.size(); ++i) {
        const TZernikePoint z =
            ZernikeWithGradient(options.ModeN[size_t(j)], options.ModeM[size_t(j)], data.Pixels[i].U, data.Pixels[i].V);
        data.SlopeX[size_t(j)][i] = z.Dx * slopeScale;
        data.SlopeY[size_t(j)][i] = z.Dy * slopeScale;
      }
  });
  context.ResidualCount = context.PixelCount + 3 * context.ImageCount;
  context.Free.assign(size_t(ParamCount(context)), false);
  context.SameZIndex.assign(size_t(context.ImageCount), -1);
  for (int k = 0; k < context.ImageCount; ++k)
    for (int m = 0; m < k; ++m)
      if (std::abs(context.Images[size_t(k)].Z - context.Images[size_t(m)].Z) <= 1e-9) {
        context.SameZIndex[size_t(k)] = m;
        break;
      }
  return context;
}

double EvaluateResiduals(const TFitContext& context, const TParams& params, int image, TDoubleVector& residuals,
                         TNormalEquations* normal) {
  assert(int(params.size()) == ParamCount(context));
  const int paramCount = ParamCount(context);
  const bool withJacobian = normal != nullptr;
  std::vector<int> compact(size_t(paramCount), -1);
  int freeCount = 0;
  for (int i = 0; i < paramCount; ++i)
    if (context.Free[size_t(i)]) compact[size_t(i)] = freeCount++;

  residuals.assign(size_t(context.ResidualCount), 0.0);
  const std::vector<TChunk> chunks = MakeChunks(context, image);
  std::vector<TChunkBlock> blocks(chunks.size());
  ParallelFor(int(chunks.size()), [&](int c) {
    const TChunk& chunk = chunks[size_t(c)];
    EvaluateChunk(context, params, chunk, compact, withJacobian, residuals.data() + chunk.ResidualStart,
                  blocks[size_t(c)]);
  });

  double cost = 0;
  if (withJacobian) {
    normal->JtJ = TDoubleMatrix(freeCount, freeCount);
    normal->MinusJtr.assign(size_t(freeCount), 0.0);
  }
  for (const TChunkBlock& block : blocks) {
    cost += block.Cost;
    if (!withJacobian) continue;
    const int local = int(block.Compact.size());
    const int columns = local + 1;
    for (int a = 0; a < local; ++a) {
      const int ga = block.Compact[size_t(a)];
      const double* row = block.Sums.data() + size_t(a) * size_t(columns);
      for (int b = a; b < local; ++b) normal->JtJ.At(ga, block.Compact[size_t(b)]) += row[b];
      normal->MinusJtr[size_t(ga)] += row[local];
    }
  }

  if (image < 0) {
    for (int k = 0; k < context.ImageCount; ++k) {
      const int dzIndex = ImageBase(context, k) + kDeltaZ;
      const int daIndex = ImageBase(context, k) + kDeltaAngle;
      const size_t row = size_t(context.PixelCount + 3 * k);
      auto addPrior = [&](size_t residualIndex, int first, int second, double weight) {
        // One prior row: weight * (p[first] - p[second]), second < 0 for none.
        double value = weight * (params[size_t(first)] - (second >= 0 ? params[size_t(second)] : 0.0));
        residuals[residualIndex] = value;
        cost += value * value;
        if (!withJacobian) return;
        const int ca = compact[size_t(first)];
        normal->JtJ.At(ca, ca) += weight * weight;
        normal->MinusJtr[size_t(ca)] += weight * value;
        if (second >= 0) {
          const int cb = compact[size_t(second)];
          normal->JtJ.At(cb, cb) += weight * weight;
          normal->JtJ.At(std::min(ca, cb), std::max(ca, cb)) -= weight * weight;
          normal->MinusJtr[size_t(cb)] -= weight * value;
        }
      };
      if (context.ZWeight > 0 && context.Free[size_t(dzIndex)]) addPrior(row, dzIndex, -1, context.ZWeight);
      if (context.AngleWeight > 0 && context.Free[size_t(daIndex)])
        addPrior(row + 1, daIndex, -1, context.AngleWeight);
      const int m = context.SameZIndex[size_t(k)];
      if (context.SameZWeight > 0 && m >= 0) {
        const int otherIndex = ImageBase(context, m) + kDeltaZ;
        if (context.Free[size_t(dzIndex)] && context.Free[size_t(otherIndex)])
          addPrior(row + 2, dzIndex, otherIndex, context.SameZWeight);
      }
    }
  }

  if (withJacobian) {
    for (int a = 0; a < freeCount; ++a) {
      for (int b = 0; b < a; ++b) normal->JtJ.At(a, b) = normal->JtJ.At(b, a);
      normal->MinusJtr[size_t(a)] = -normal->MinusJtr[size_t(a)];
    }
  }
  return cost;
}

TPixelModel EvaluateImageModel(const TFitContext& context, const TParams& params, int image) {
  const int n = context.ModeCount;
  const TImageData& data = context.Images[size_t(image)];
  const int b = ImageBase(context, image);
  const double f = context.FocalLength;
  const double z = data.Z + params[size_t(n + kCommonDeltaZ)] + params[size_t(b + kDeltaZ)];
  const double theta = data.Angle + params[size_t(n + kCommonDeltaAngle)] + params[size_t(b + kDeltaAngle)];
  const double ct = std::cos(theta), st = std::sin(theta);
  const double slopeFactor = -(f + z) * context.PassFactor;
  const TRonchiProfileTable table = BuildProfileTable(params[size_t(b + kBlur)], params[size_t(b + kDuty)]);
  TPixelModel model;
  const size_t count = data.Pixels.size();
  model.Phase.resize(count);
  model.Envelope.resize(count);
  model.Model.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const TPix& pix = data.Pixels[i];
    double wx = 0, wy = 0;
    for (int j = 0; j < n; ++j)
      if (params[size_t(j)] != 0) {
        wx += params[size_t(j)] * data.SlopeX[size_t(j)][i];
        wy += params[size_t(j)] * data.SlopeY[size_t(j)][i];
      }
    const double gx = -z / f * pix.X + slopeFactor * wx;
    const double gy = -z / f * pix.Y + slopeFactor * wy;
    const double phase = (gx * ct + gy * st - params[size_t(b + kShift)]) * data.Density;
    const double h = params[size_t(b + kGainX)] * pix.U + params[size_t(b + kGainY)] * pix.V +
                     params[size_t(b + kGainR2)] * (pix.U * pix.U + pix.V * pix.V - 0.5);
    const double e = params[size_t(b + kGain)] + h;
    model.Phase[i] = phase;
    model.Envelope[i] = e;
    model.Model[i] = e * ProfileValue(table, phase) + params[size_t(b + kOffset)] +
                     params[size_t(b + kBackground)] * h;
  }
  return model;
}

void ProjectParameters(const TFitContext& context, TParams& params, const std::vector<int>& sides) {
  // Comparisons are written so that a non-number fails them and stays as it is.
  auto limit = [](double& v, double lo, double hi) {
    if (v < lo) v = lo;
    else if (v > hi) v = hi;
  };
  const int n = context.ModeCount;
  double minAbsZ = HUGE_VAL;
  for (int k = 0; k < context.ImageCount; ++k) {
    const int b = ImageBase(context, k);
    const double absZ = std::abs(context.Images[size_t(k)].Z);
    minAbsZ = std::min(minAbsZ, absZ);
    for (const TImageParamInfo& info : kImageParams) {
      double& value = params[size_t(b + info.Index)];
      if (info.Bound == TParamBound::Fixed) limit(value, info.Low, info.High);
      else if (info.Bound == TParamBound::EnteredZ) limit(value, -info.High * absZ, info.High * absZ);
    }
  }
  if (context.ImageCount > 0) limit(params[size_t(n + kCommonDeltaZ)], -0.3 * minAbsZ, 0.3 * minAbsZ);
  for (int k = 0; k < context.ImageCount && k < int(sides.size()); ++k) {
    const double entered = context.Images[size_t(k)].Z;
    const double nearest = 0.05 * std::abs(entered);
    double& deltaZ = params[size_t(ImageBase(context, k) + kDeltaZ)];
    const double fitted = entered + params[size_t(n + kCommonDeltaZ)] + deltaZ;
    if (fitted * sides[size_t(k)] < nearest)
      deltaZ = nearest * sides[size_t(k)] - entered - params[size_t(n + kCommonDeltaZ)];
  }
  limit(params[size_t(n + kCommonDeltaAngle)], -kMaxCommonDeltaAngle, kMaxCommonDeltaAngle);
}

TRonchiSetLayout AnalyseSetLayout(const TRonchiObservations& observations) {
  TRonchiSetLayout layout;
  layout.ImageCount = int(observations.size());
  bool anyBehind = false, anyBefore = false;
  for (const TRonchiObservation& o : observations) {
    const double angle = o.Grating.LineNormal;
    const double a = angle - 180 * std::floor(angle / 180);
    int direction = -1;
    for (size_t d = 0; d < layout.DirectionNormal.size(); ++d) {
      double delta = std::abs(a - layout.DirectionNormal[d]);
      delta -= 180 * std::floor(delta / 180);
      if (delta > 90) delta = 180 - delta;
      if (delta <= 30) {
        direction = int(d);
        break;
      }
    }
    if (direction < 0) {
      direction = int(layout.DirectionNormal.size());
      layout.DirectionNormal.push_back(a);
      layout.BeforeCount.push_back(0);
      layout.BehindCount.push_back(0);
    }
    layout.ImageDirection.push_back(direction);
    if (o.Grating.Distance < 0) {
      ++layout.BeforeCount[size_t(direction)];
      anyBefore = true;
    } else {
      ++layout.BehindCount[size_t(direction)];
      anyBehind = true;
    }
  }
  layout.DirectionCount = int(layout.DirectionNormal.size());
  layout.OneSide = !(anyBehind && anyBefore);
  layout.Balanced = true;
  for (int d = 0; d < layout.DirectionCount; ++d) {
    if (layout.BeforeCount[size_t(d)] > 0 && layout.BehindCount[size_t(d)] > 0) layout.BothSides = true;
    else if (!layout.OneSide) layout.Balanced = false;
  }
  if (layout.DirectionCount == 1) {
    if (layout.BothSides) {
      double c = 0, s = 0;
      for (const TRonchiObservation& o : observations) {
        const double t = 2 * o.Grating.LineNormal * kPi / 180;
        c += std::cos(t);
        s += std::sin(t);
      }
      c /= double(observations.size());
      s /= double(observations.size());
      if (std::abs(s) > std::abs(c)) layout.Astigmatism45Unmeasurable = true;
      else layout.Astigmatism0Unmeasurable = true;
      layout.LeakShare = std::min(std::abs(c), std::abs(s)) / std::max({std::abs(c), std::abs(s), 1e-12});
      layout.LineAngle = 0.5 * std::atan(layout.LeakShare) * 180 / kPi;
    } else {
      layout.Astigmatism0Unmeasurable = true;
      layout.Astigmatism45Unmeasurable = true;
    }
  }
  return layout;
}

int FitWorkEstimate(int imageCount, const TRonchiFitOptions& options) {
  const double iterations = options.MaxIterations;
  const double restarts = std::max(options.Restarts, 0);
  const size_t n = std::min(options.ModeN.size(), options.ModeM.size());
  const bool useInitial = options.InitialValues.size() == n;
  double total = iterations;
  if (useInitial) {
    total += 8;
  } else {
    bool spherical = false;
    for (size_t j = 0; j < n; ++j) spherical = spherical || (options.ModeN[j] == 4 && options.ModeM[j] == 0);
    double starts = spherical ? std::floor((2 * options.SphericalRange + 1e-9) / 40) + 1 : 0;
    if (!(starts > 0)) starts = 0;  // the scan runs no start for a negative or non-number range
    total += 8 * starts;
  }
  total += (restarts + 1) * iterations;
  total *= std::max(imageCount, 1);
  return int(std::clamp(total, 0.0, 33554431.0));
}
