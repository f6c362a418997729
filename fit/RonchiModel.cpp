#include "fit/RonchiFitInternal.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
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

// Four doubles, one pixel per lane. Everything below is written lane by lane
// exactly as the model's scalar formulas (no reassociation, no fused
// multiply-add), so that a pixel gets the same bits on the AVX2 and on the
// baseline code path. Helpers taking vectors are always inlined: a vector
// passed to an out-of-line helper would cross the boundary between the AVX2
// and the default code, whose calling conventions differ.
// (-Wpsabi warns of that convention for every such helper, inlined or not.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4d __attribute__((vector_size(32)));
typedef double v4du __attribute__((vector_size(32), aligned(8)));
constexpr int kLanes = 4;

[[gnu::always_inline]] inline v4d Load4(const double* p) { return *reinterpret_cast<const v4du*>(p); }
[[gnu::always_inline]] inline void Store4(double* p, const v4d& v) { *reinterpret_cast<v4du*>(p) = v; }
[[gnu::always_inline]] inline v4d Splat(double x) { return v4d{x, x, x, x}; }

// The lanes of A, B, C and D each added as (l0 + l1) + (l2 + l3): lane j of
// the result is the sum of the j-th argument.
[[gnu::always_inline]] inline v4d LaneSums(const v4d& a, const v4d& b, const v4d& c, const v4d& d) {
  // __builtin_shufflevector (GCC 12 and clang): lanes picked from the pair (first, second), 0..7.
  const v4d ab = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
  const v4d cd = __builtin_shufflevector(c, d, 0, 4, 2, 6) + __builtin_shufflevector(c, d, 1, 5, 3, 7);
  return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}
[[gnu::always_inline]] inline double LaneSum(const v4d& a) { return (a[0] + a[1]) + (a[2] + a[3]); }

// Cross products of one block of pixels: a panel of Columns columns of
// kBlockPixels values each (column-major, pixels beyond the block's end 0).
// Entry (a, b), a <= b, of Sums (row-major, Stride per row) receives
// sum_q panel[a][q] * panel[b][q] taken in four lanes (lane l sums the
// pixels q = l, l + 4, ... in order), the lanes added as (l0 + l1) + (l2 + l3):
// a fixed order, the same on every code path. The upper triangle is cut
// into tiles of four columns: two rows of a tile at a time against its
// W columns, and the triangle of each diagonal tile, so that no product
// below the diagonal is formed.

// Rows A and A + 1 against the W columns from B.
template <int W>
[[gnu::always_inline]] inline void CrossTile2xW(const double* panel, int a, int b, double* sums, int stride) {
  const double* x0 = panel + size_t(a) * kBlockPixels;
  const double* x1 = x0 + kBlockPixels;
  const double* y = panel + size_t(b) * kBlockPixels;
  v4d s0[W], s1[W];
  for (int j = 0; j < W; ++j) s0[j] = s1[j] = Splat(0);
  for (int q = 0; q < kBlockPixels; q += kLanes) {
    const v4d u0 = Load4(x0 + q), u1 = Load4(x1 + q);
    for (int j = 0; j < W; ++j) {
      const v4d v = Load4(y + size_t(j) * kBlockPixels + q);
      s0[j] += u0 * v;
      s1[j] += u1 * v;
    }
  }
  double* r0 = sums + size_t(a) * size_t(stride) + size_t(b);
  double* r1 = r0 + stride;
  if constexpr (W == 4) {
    Store4(r0, Load4(r0) + LaneSums(s0[0], s0[1], s0[2], s0[3]));
    Store4(r1, Load4(r1) + LaneSums(s1[0], s1[1], s1[2], s1[3]));
  } else {
    for (int j = 0; j < W; ++j) {
      r0[j] += LaneSum(s0[j]);
      r1[j] += LaneSum(s1[j]);
    }
  }
}

// One row A against the W columns from B (the last row of an odd tile).
template <int W>
[[gnu::always_inline]] inline void CrossTile1xW(const double* panel, int a, int b, double* sums, int stride) {
  const double* x0 = panel + size_t(a) * kBlockPixels;
  const double* y = panel + size_t(b) * kBlockPixels;
  v4d s0[W];
  for (int j = 0; j < W; ++j) s0[j] = Splat(0);
  for (int q = 0; q < kBlockPixels; q += kLanes) {
    const v4d u0 = Load4(x0 + q);
    for (int j = 0; j < W; ++j) s0[j] += u0 * Load4(y + size_t(j) * kBlockPixels + q);
  }
  double* r0 = sums + size_t(a) * size_t(stride) + size_t(b);
  for (int j = 0; j < W; ++j) r0[j] += LaneSum(s0[j]);
}

// The upper triangle of the W x W tile on the diagonal at A.
template <int W>
[[gnu::always_inline]] inline void CrossTriangle(const double* panel, int a, double* sums, int stride) {
  constexpr int kEntries = W * (W + 1) / 2;
  const double* x = panel + size_t(a) * kBlockPixels;
  v4d s[kEntries];
  for (int e = 0; e < kEntries; ++e) s[e] = Splat(0);
  for (int q = 0; q < kBlockPixels; q += kLanes) {
    v4d u[W];
    for (int i = 0; i < W; ++i) u[i] = Load4(x + size_t(i) * kBlockPixels + q);
    int e = 0;
    for (int i = 0; i < W; ++i)
      for (int j = i; j < W; ++j) s[e++] += u[i] * u[j];
  }
  int e = 0;
  for (int i = 0; i < W; ++i)
    for (int j = i; j < W; ++j) sums[size_t(a + i) * size_t(stride) + size_t(a + j)] += LaneSum(s[e++]);
}

template <int W>
[[gnu::always_inline]] inline void CrossColumnTile(const double* panel, int rows, int b, double* sums, int stride) {
  // Rows 0 .. Rows-1 (all above the tile at B) against the tile's W columns.
  int a = 0;
  for (; a + 1 < rows; a += 2) CrossTile2xW<W>(panel, a, b, sums, stride);
  if (a < rows) CrossTile1xW<W>(panel, a, b, sums, stride);
}

[[gnu::always_inline]] inline void AccumulateCrossProducts(const double* panel, int columns, double* sums, int stride) {
  for (int b = 0; b < columns; b += 4) {
    switch (std::min(4, columns - b)) {
      case 4: CrossColumnTile<4>(panel, b, b, sums, stride); CrossTriangle<4>(panel, b, sums, stride); break;
      case 3: CrossColumnTile<3>(panel, b, b, sums, stride); CrossTriangle<3>(panel, b, sums, stride); break;
      case 2: CrossColumnTile<2>(panel, b, b, sums, stride); CrossTriangle<2>(panel, b, sums, stride); break;
      default: CrossColumnTile<1>(panel, b, b, sums, stride); CrossTriangle<1>(panel, b, sums, stride); break;
    }
  }
}

// Nearest integer, halves to even, as nearbyint in the default rounding mode
// but inline: adding and removing 1.5 * 2^52 rounds any |x| < 2^51.
inline double RoundToEven(double x) {
  constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52
  return std::abs(x) < 2251799813685248.0 ? (x + kShifter) - kShifter : std::nearbyint(x);
}

// sin(2 pi f) and cos(2 pi f) for |f| <= 1/2, for one value or four lanes
// with the same operations in the same order: the quarter turns are taken
// out exactly, the rest (|2 pi r| <= pi/4) goes through Taylor polynomials
// to degree 17 and 16 (truncation below 1e-19). Branch-free, so that a loop
// over pixels vectorises; no fused multiply-add, so every machine computes
// the same bits.
template <class T>
[[gnu::always_inline]] inline void SinCosTurns(const T& f, T& sine, T& cosine) {
  constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52: rounds |4 f| <= 2 to the nearest
  const T q = (4 * f + kShifter) - kShifter;  // quarter turns, -2..2
  const T x = 2 * kPi * (f - 0.25 * q);  // f - q/4 is exact
  const T x2 = x * x;
  T sp = T{} + 1.0 / 355687428096000.0;  // 1/17!
  sp = sp * x2 - 1.0 / 1307674368000.0;
  sp = sp * x2 + 1.0 / 6227020800.0;
  sp = sp * x2 - 1.0 / 39916800.0;
  sp = sp * x2 + 1.0 / 362880.0;
  sp = sp * x2 - 1.0 / 5040.0;
  sp = sp * x2 + 1.0 / 120.0;
  sp = sp * x2 - 1.0 / 6.0;
  const T s = x + x * x2 * sp;
  T cp = T{} + 1.0 / 20922789888000.0;  // 1/16!
  cp = cp * x2 - 1.0 / 87178291200.0;
  cp = cp * x2 + 1.0 / 479001600.0;
  cp = cp * x2 - 1.0 / 3628800.0;
  cp = cp * x2 + 1.0 / 40320.0;
  cp = cp * x2 - 1.0 / 720.0;
  cp = cp * x2 + 1.0 / 24.0;
  cp = cp * x2 - 0.5;
  const T c = 1.0 + x2 * cp;
  // Turn by q quarters: (s, c) -> (c, -s) -> (-s, -c) -> (-c, s).
  const auto odd = q == 1 || q == -1;
  const T a = odd ? c : s, b = odd ? s : c;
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

// RoundToEven lane by lane, without a branch: |x| < 2^51 as above; up to
// 2^52 the same rounding through 2^52 with x's sign; beyond (and for
// non-numbers) x itself, which is what nearbyint returns there.
[[gnu::always_inline]] inline v4d RoundToEven4(const v4d& x) {
  constexpr double kShifter = 6755399441055744.0;   // 1.5 * 2^52
  constexpr double kTwo51 = 2251799813685248.0, kTwo52 = 4503599627370496.0;
  const v4d near = (x + kShifter) - kShifter;
  const v4d t = x < 0 ? Splat(-kTwo52) : Splat(kTwo52);
  const v4d mid = (x + t) - t;
  const v4d far = (x > -kTwo52 && x < kTwo52) ? mid : x;
  return (x > -kTwo51 && x < kTwo51) ? near : far;
}

// The Fourier sums of the profile for G groups of four pixels at once (G
// independent recurrences hide each other's latency), harmonic by harmonic
// with the same recurrence per pixel as RonchiProfile.
template <int G, bool Derivatives>
[[gnu::always_inline]] inline void ProfileSums(const TRonchiProfileTable& table, const v4d* c1, const v4d* s1,
                                               v4d* value, v4d* dPhase, v4d* dSigma, v4d* dDuty) {
  v4d c[G], s[G];
  for (int g = 0; g < G; ++g) {
    c[g] = c1[g];
    s[g] = s1[g];
    value[g] = dPhase[g] = dSigma[g] = dDuty[g] = Splat(0);
  }
  const double* vt = table.ValueTerm.data();
  const double* pt = table.PhaseTerm.data();
  const double* st = table.SigmaTerm.data();
  const double* dt = table.DutyTerm.data();
  for (int i = 0; i < table.Count; ++i) {
    for (int g = 0; g < G; ++g) {
      value[g] += vt[i] * c[g];
      if constexpr (Derivatives) {
        dPhase[g] += pt[i] * s[g];
        dSigma[g] += st[i] * c[g];
        dDuty[g] += dt[i] * c[g];
      }
      const v4d next = c[g] * c1[g] - s[g] * s1[g];
      s[g] = s[g] * c1[g] + c[g] * s1[g];
      c[g] = next;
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
  std::vector<int> Panel;    // panel column per local column, then that of the residual
  int Stride = 0;            // row length of Sums
  TDoubleVector Sums;        // cross products of the panel columns, upper triangle
};

// Pixels of one group: four lanes.
struct TGroupInput {
  v4d X, Y, U, V, I;
};

[[gnu::always_inline]] inline void LoadGroup(const TPix* pix, TGroupInput& in) {
  in.X = v4d{pix[0].X, pix[1].X, pix[2].X, pix[3].X};
  in.Y = v4d{pix[0].Y, pix[1].Y, pix[2].Y, pix[3].Y};
  in.U = v4d{pix[0].U, pix[1].U, pix[2].U, pix[3].U};
  in.V = v4d{pix[0].V, pix[1].V, pix[2].V, pix[3].V};
  in.I = v4d{pix[0].Intensity, pix[1].Intensity, pix[2].Intensity, pix[3].Intensity};
}

// Evaluates one chunk: residuals into its slice and, with Jacobian, the
// cross products of its derivative columns and residuals. The pixels go
// through the model in groups of four, G groups at a time; with the Jacobian
// every block of kBlockPixels pixels leaves one column per distinct
// derivative (the common and the image's own distance and turn corrections
// have the same derivative, so they share a column) and the residual in a
// panel whose cross products are added to the chunk's sums.
[[gnu::always_inline]] inline void EvaluateChunkBody(const TFitContext& context, const TParams& params,
                                                     const TChunk& chunk, const std::vector<int>& compact,
                                                     bool withJacobian, double* residuals, TChunkBlock& block) {
  constexpr int G = 2;  // groups evaluated together
  static_assert(kBlockPixels % (G * kLanes) == 0, "whole groups per block");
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

  // Modes that contribute to the slopes (non-zero coefficient).
  std::vector<int> activeModes;
  for (int j = 0; j < n; ++j)
    if (params[size_t(j)] != 0) activeModes.push_back(j);

  // Local columns: free modes, then the free common and own parameters; each
  // maps to a panel column: the free modes, one per distinct further kind,
  // the residual last.
  std::vector<int> freeModes;  // modes with a column
  std::vector<int> panelKinds;  // TKind of every panel column after the modes
  if (withJacobian) {
    for (int j = 0; j < n; ++j)
      if (compact[size_t(j)] >= 0) {
        block.Panel.push_back(int(freeModes.size()));
        freeModes.push_back(j);
        block.Compact.push_back(compact[size_t(j)]);
      }
    auto addKind = [&](int kind, int index) {
      if (compact[size_t(index)] < 0) return;
      // The distance and turn corrections share their column.
      const int shared = kind == kdDeltaZ ? kdCommonZ : kind == kdDeltaAngle ? kdCommonAngle : kind;
      const auto at = std::find(panelKinds.begin(), panelKinds.end(), shared);
      block.Panel.push_back(int(freeModes.size()) + int(at - panelKinds.begin()));
      if (at == panelKinds.end()) panelKinds.push_back(shared);
      block.Compact.push_back(compact[size_t(index)]);
    };
    addKind(kdCommonZ, n + kCommonDeltaZ);
    addKind(kdCommonAngle, n + kCommonDeltaAngle);
    for (int i = 0; i < kImageParamCount; ++i) addKind(kdShift + i, b + i);
  }
  const int modeColumns = int(freeModes.size());
  const int panelColumns = modeColumns + int(panelKinds.size()) + 1;  // plus the residual
  int kindColumn[kdCount];  // panel column of each kind that has one, else -1
  std::fill_n(kindColumn, int(kdCount), -1);
  for (size_t i = 0; i < panelKinds.size(); ++i) kindColumn[panelKinds[i]] = modeColumns + int(i);
  std::vector<double> panel;
  if (withJacobian) {
    block.Panel.push_back(panelColumns - 1);
    block.Stride = (panelColumns + 3) & ~3;
    block.Sums.assign(size_t(block.Stride) * size_t(block.Stride), 0.0);
    panel.assign(size_t(panelColumns) * kBlockPixels, 0.0);
  }
  const double duty = table.Duty;
  // Per mode, the block's slopes: in the tables, or for the last (short)
  // block of an image in copies padded with zeros, so that every group of
  // pixels is read whole.
  std::vector<const double*> slopeX(static_cast<size_t>(n)), slopeY(static_cast<size_t>(n));
  std::vector<double> padded;
  TPix paddedPixels[kBlockPixels];
  double cost = 0;
  for (int start = chunk.First; start < chunk.Last; start += kBlockPixels) {
    const int count = std::min(kBlockPixels, chunk.Last - start);
    const TPix* pixels = data.Pixels.data() + start;
    for (int j = 0; j < n; ++j) {
      slopeX[size_t(j)] = data.SlopeX[size_t(j)].data() + start;
      slopeY[size_t(j)] = data.SlopeY[size_t(j)].data() + start;
    }
    if (count < kBlockPixels) {
      std::fill(std::copy(pixels, pixels + count, paddedPixels), paddedPixels + kBlockPixels, TPix{});
      pixels = paddedPixels;
      padded.assign(2 * size_t(n) * kBlockPixels, 0.0);
      for (int j = 0; j < n; ++j) {
        double* px = padded.data() + 2 * size_t(j) * kBlockPixels;
        slopeX[size_t(j)] = std::copy(slopeX[size_t(j)], slopeX[size_t(j)] + count, px) - count;
        slopeY[size_t(j)] = std::copy(slopeY[size_t(j)], slopeY[size_t(j)] + count, px + kBlockPixels) - count;
      }
    }
    for (int q0 = 0; q0 < count; q0 += G * kLanes) {
      TGroupInput in[G];
      v4d wx[G], wy[G], gx[G], gy[G], r2[G], h[G], e[G], c1[G], s1[G];
      v4d value[G], dPhase[G], dSigma[G], dDuty[G], r[G];
      for (int g = 0; g < G; ++g) {
        LoadGroup(pixels + q0 + g * kLanes, in[g]);
        wx[g] = wy[g] = Splat(0);
      }
      for (int j : activeModes) {
        const double c = params[size_t(j)];
        const double* sx = slopeX[size_t(j)] + q0;
        const double* sy = slopeY[size_t(j)] + q0;
        for (int g = 0; g < G; ++g) {
          wx[g] += c * Load4(sx + g * kLanes);
          wy[g] += c * Load4(sy + g * kLanes);
        }
      }
      for (int g = 0; g < G; ++g) {
        gx[g] = zOverF * in[g].X + slopeFactor * wx[g];
        gy[g] = zOverF * in[g].Y + slopeFactor * wy[g];
        const v4d phase = (gx[g] * ct + gy[g] * st - shift) * density;
        r2[g] = in[g].U * in[g].U + in[g].V * in[g].V - 0.5;
        h[g] = g1 * in[g].U + g2 * in[g].V + g3 * r2[g];
        e[g] = g0 + h[g];
        // The profile has period 1: keep the fraction in [-1/2, 1/2].
        SinCosTurns(phase - RoundToEven4(phase), s1[g], c1[g]);
      }
      if (withJacobian) ProfileSums<G, true>(table, c1, s1, value, dPhase, dSigma, dDuty);
      else ProfileSums<G, false>(table, c1, s1, value, dPhase, dSigma, dDuty);
      for (int g = 0; g < G; ++g) {
        value[g] += duty;
        r[g] = e[g] * value[g] + offset + background * h[g] - in[g].I;
        const v4d squares = r[g] * r[g];
        const int q = q0 + g * kLanes;
        double* out = residuals + (start - chunk.First) + q;
        const int valid = std::min(kLanes, count - q);
        for (int l = 0; l < valid; ++l) {
          out[l] = r[g][l];
          cost += squares[l];
        }
      }
      if (!withJacobian) continue;

      for (int g = 0; g < G; ++g) {
        const int q = q0 + g * kLanes;
        const v4d l = dPhase[g] * e[g] * density;
        const v4d ls = l * slopeFactor;
        for (int c = 0; c < modeColumns; ++c) {
          const size_t j = size_t(freeModes[size_t(c)]);
          const v4d sx = Load4(slopeX[j] + q), sy = Load4(slopeY[j] + q);
          Store4(panel.data() + size_t(c) * kBlockPixels + size_t(q), ls * (ct * sx + st * sy));
        }
        // Every further column where it is wanted; the tests are the same for
        // every group of the chunk.
        const TGroupInput& p = in[g];
        double* const base = panel.data() + size_t(q);
        auto put = [&](int kind, const v4d& v) { Store4(base + size_t(kindColumn[kind]) * kBlockPixels, v); };
        if (kindColumn[kdCommonZ] >= 0) put(kdCommonZ, l * (-(ct * p.X + st * p.Y) / f - pf * (ct * wx[g] + st * wy[g])));
        if (kindColumn[kdCommonAngle] >= 0) put(kdCommonAngle, l * (-st * gx[g] + ct * gy[g]));
        if (kindColumn[kdShift] >= 0) put(kdShift, -l);
        if (kindColumn[kdOffset] >= 0) put(kdOffset, Splat(1));
        if (kindColumn[kdGain] >= 0) put(kdGain, value[g]);
        if (kindColumn[kdGainX] >= 0) put(kdGainX, (value[g] + background) * p.U);
        if (kindColumn[kdGainY] >= 0) put(kdGainY, (value[g] + background) * p.V);
        if (kindColumn[kdGainR2] >= 0) put(kdGainR2, (value[g] + background) * r2[g]);
        if (kindColumn[kdBlur] >= 0) put(kdBlur, e[g] * dSigma[g]);
        if (kindColumn[kdDuty] >= 0) put(kdDuty, e[g] * (1 + dDuty[g]));
        if (kindColumn[kdBackground] >= 0) put(kdBackground, h[g]);
        Store4(base + size_t(panelColumns - 1) * kBlockPixels, r[g]);
      }
    }
    if (!withJacobian) continue;
    // Pixels beyond the block's end add nothing.
    if (count < kBlockPixels)
      for (int c = 0; c < panelColumns; ++c)
        std::fill_n(panel.data() + size_t(c) * kBlockPixels + size_t(count), kBlockPixels - count, 0.0);
    AccumulateCrossProducts(panel.data(), panelColumns, block.Sums.data(), block.Stride);
  }
  block.Cost = cost;
}

// The chunk evaluation compiled twice, for AVX2 and for the baseline
// instruction set, chosen once at run time: AVX2 where the processor has it
// and RONCHI_NO_AVX2 is not set. Neither variant uses fused multiply-add and
// both perform the same operations in the same order on every value, so
// they give the same bits.
__attribute__((target("avx2"))) void EvaluateChunkAvx2(const TFitContext& context, const TParams& params,
                                                       const TChunk& chunk, const std::vector<int>& compact,
                                                       bool withJacobian, double* residuals, TChunkBlock& block) {
  EvaluateChunkBody(context, params, chunk, compact, withJacobian, residuals, block);
}

void EvaluateChunkBaseline(const TFitContext& context, const TParams& params, const TChunk& chunk,
                           const std::vector<int>& compact, bool withJacobian, double* residuals, TChunkBlock& block) {
  EvaluateChunkBody(context, params, chunk, compact, withJacobian, residuals, block);
}

void EvaluateChunk(const TFitContext& context, const TParams& params, const TChunk& chunk,
                   const std::vector<int>& compact, bool withJacobian, double* residuals, TChunkBlock& block) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && !std::getenv("RONCHI_NO_AVX2");
  (avx2 ? EvaluateChunkAvx2 : EvaluateChunkBaseline)(context, params, chunk, compact, withJacobian, residuals, block);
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
  ParallelFor(context.ImageCount, [&](int k) {
    const TRonchiObservation& o = observations[size_t(k)];
    TImageData& data = context.Images[size_t(k)];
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
    data.SlopeX.resize(size_t(n));
    data.SlopeY.resize(size_t(n));
  });
  for (const TImageData& data : context.Images) context.PixelCount += int(data.Pixels.size());
  // The slopes of every mode of every image on their own.
  ParallelFor(context.ImageCount * n, [&](int index) {
    TImageData& data = context.Images[size_t(index / n)];
    const int j = index % n;
    TDoubleVector& slopeX = data.SlopeX[size_t(j)];
    TDoubleVector& slopeY = data.SlopeY[size_t(j)];
    slopeX.resize(data.Pixels.size());
    slopeY.resize(data.Pixels.size());
    for (size_t i = 0; i < data.Pixels.size(); ++i) {
      const TZernikePoint z =
          ZernikeWithGradient(options.ModeN[size_t(j)], options.ModeM[size_t(j)], data.Pixels[i].U, data.Pixels[i].V);
      slopeX[i] = z.Dx * slopeScale;
      slopeY[i] = z.Dy * slopeScale;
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
    // Cross product of the panel columns of local columns A and B.
    auto sum = [&](int a, int b) {
      const int pa = block.Panel[size_t(a)], pb = block.Panel[size_t(b)];
      return block.Sums[size_t(std::min(pa, pb)) * size_t(block.Stride) + size_t(std::max(pa, pb))];
    };
    for (int a = 0; a < local; ++a) {
      const int ga = block.Compact[size_t(a)];
      for (int b = a; b < local; ++b) normal->JtJ.At(ga, block.Compact[size_t(b)]) += sum(a, b);
      normal->MinusJtr[size_t(ga)] += sum(a, local);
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
