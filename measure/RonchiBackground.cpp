#include "measure/RonchiBackground.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/RonchiLinearSolve.h"
#include "core/RonchiParallel.h"
#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiRowBands.h"

namespace {

// A pixel bound or count as an int: NaN gives 0, far values are clamped so
// the conversion stays defined.
int ToInt(double v) { return std::isnan(v) ? 0 : int(std::clamp(v, -1e9, 1e9)); }

// Index of the q quantile of n sorted values: (n - 1) q rounded half to even.
long QuantileIndex(long n, double q) {
  const long index = long(std::nearbyint(double(n - 1) * q));
  return std::clamp(index, 0L, n - 1);
}

// The value QuantileInPlace returns, found by selection instead of a full
// sort; the order of the values afterwards is unspecified.
double SelectQuantile(std::vector<double>& values, long n, double q) {
  if (n < 1) return 0;
  return SelectNth(values, n, QuantileIndex(n, q));
}

// The value SelectQuantile gives for the first n values in their present
// order, with those values left as they are. OrderDependent as for
// SelectNthKept.
double KeptQuantile(const double* values, long n, double q, bool* orderDependent = nullptr) {
  if (n < 1) {
    if (orderDependent) *orderDependent = false;
    return 0;
  }
  return SelectNthKept(values, n, QuantileIndex(n, q), orderDependent);
}

// KeptQuantile with a guess of where the value lies (SelectNthKeptNear).
double KeptQuantileNear(const double* values, long n, double q, double low, double high,
                        bool* orderDependent = nullptr) {
  return SelectNthKeptNear(values, n, QuantileIndex(n, q), low, high, orderDependent);
}

// The polynomial as a cubic in x for a fixed y: value = a0 + a1 x + a2 x^2 + a3 x^3.
struct TRowPolynomial {
  double A[4] = {0, 0, 0, 0};
  double operator()(double x) const { return A[0] + x * (A[1] + x * (A[2] + x * A[3])); }
};

TRowPolynomial RowPolynomial(std::span<const double> c, double y, int degree) {
  TRowPolynomial p;
  int k = 0;
  for (int j = 0; j <= degree; ++j) {
    double yl = 1;
    for (int l = 0; l <= j; ++l) {
      p.A[j - l] += c[size_t(k++)] * yl;  // term x^(j-l) y^l
      yl *= y;
    }
  }
  return p;
}

// One row of the cleaned image: in[x] minus the row polynomial at ux[x]
// plus level where the gradient goes, then minus stripes[x] and rowStripe
// where stripes (not null) go.
void CleanRowBaseline(const double* in, double* out, int w, const TRowPolynomial& poly, const double* ux,
                      double level, bool gradient, const double* stripes, double rowStripe) {
  for (int x = 0; x < w; ++x) {
    double v = in[x];
    if (gradient) v = level + (v - poly(ux[x]));
    if (stripes) v = v - stripes[x] - rowStripe;
    out[x] = v;
  }
}

#if defined(__x86_64__)
// CleanRowBaseline four pixels at a time, with the same operations in the
// same order (no fused multiply-add).
__attribute__((target("avx2"))) void CleanRowAvx2(const double* in, double* out, int w, const TRowPolynomial& poly,
                                                  const double* ux, double level, bool gradient,
                                                  const double* stripes, double rowStripe) {
  const __m256d a0 = _mm256_set1_pd(poly.A[0]), a1 = _mm256_set1_pd(poly.A[1]), a2 = _mm256_set1_pd(poly.A[2]),
                a3 = _mm256_set1_pd(poly.A[3]), base = _mm256_set1_pd(level), row = _mm256_set1_pd(rowStripe);
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    __m256d v = _mm256_loadu_pd(in + x);
    if (gradient) {
      const __m256d u = _mm256_loadu_pd(ux + x);
      const __m256d p = _mm256_add_pd(
          a0, _mm256_mul_pd(u, _mm256_add_pd(a1, _mm256_mul_pd(u, _mm256_add_pd(a2, _mm256_mul_pd(u, a3))))));
      v = _mm256_add_pd(base, _mm256_sub_pd(v, p));
    }
    if (stripes) v = _mm256_sub_pd(_mm256_sub_pd(v, _mm256_loadu_pd(stripes + x)), row);
    _mm256_storeu_pd(out + x, v);
  }
  CleanRowBaseline(in + x, out + x, w - x, poly, ux + x, level, gradient, stripes ? stripes + x : nullptr,
                   rowStripe);
}
#endif

// out[i] = in[i] minus the row polynomial at ux[i], then minus stripes[i]
// where stripes (not null) go, for i < n.
void SubtractRowPolynomialBaseline(const double* in, const double* ux, int n, const TRowPolynomial& poly,
                                   const double* stripes, double* out) {
  for (int i = 0; i < n; ++i) out[i] = in[i] - poly(ux[i]);
  if (stripes)
    for (int i = 0; i < n; ++i) out[i] = out[i] - stripes[i];
}

#if defined(__x86_64__)
// SubtractRowPolynomialBaseline four values at a time, with the same
// operations in the same order.
__attribute__((target("avx2"))) void SubtractRowPolynomialAvx2(const double* in, const double* ux, int n,
                                                               const TRowPolynomial& poly, const double* stripes,
                                                               double* out) {
  const __m256d a0 = _mm256_set1_pd(poly.A[0]), a1 = _mm256_set1_pd(poly.A[1]), a2 = _mm256_set1_pd(poly.A[2]),
                a3 = _mm256_set1_pd(poly.A[3]);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d u = _mm256_loadu_pd(ux + i);
    const __m256d p = _mm256_add_pd(
        a0, _mm256_mul_pd(u, _mm256_add_pd(a1, _mm256_mul_pd(u, _mm256_add_pd(a2, _mm256_mul_pd(u, a3))))));
    const __m256d v = _mm256_sub_pd(_mm256_loadu_pd(in + i), p);
    _mm256_storeu_pd(out + i, stripes ? _mm256_sub_pd(v, _mm256_loadu_pd(stripes + i)) : v);
  }
  SubtractRowPolynomialBaseline(in + i, ux + i, n - i, poly, stripes ? stripes + i : nullptr, out + i);
}
#endif

// The form of SubtractRowPolynomial for this processor.
using TSubtractRowPolynomial = void (*)(const double*, const double*, int, const TRowPolynomial&, const double*,
                                        double*);
TSubtractRowPolynomial SubtractRowPolynomial() {
#if defined(__x86_64__)
  if (UseAvx2Passes()) return SubtractRowPolynomialAvx2;
#endif
  return SubtractRowPolynomialBaseline;
}

void CleanRow(const double* in, double* out, int w, const TRowPolynomial& poly, const double* ux, double level,
              bool gradient, const double* stripes, double rowStripe) {
#if defined(__x86_64__)
  if (UseAvx2Passes()) return CleanRowAvx2(in, out, w, poly, ux, level, gradient, stripes, rowStripe);
#endif
  CleanRowBaseline(in, out, w, poly, ux, level, gradient, stripes, rowStripe);
}

}  // namespace

int PolynomialTermCount(int degree) { return (degree + 1) * (degree + 2) / 2; }

std::vector<double> PolynomialTerms(double x, double y, int degree) {
  std::vector<double> terms;
  terms.reserve(size_t(PolynomialTermCount(std::max(degree, 0))));
  for (int j = 0; j <= degree; ++j)
    for (int l = 0; l <= j; ++l) terms.push_back(std::pow(x, j - l) * std::pow(y, l));
  return terms;
}

double EvaluatePolynomial(std::span<const double> coefficients, double x, double y, int degree) {
  double sum = 0;
  size_t k = 0;
  for (int j = 0; j <= degree; ++j) {
    for (int l = 0; l <= j; ++l) {
      double term = 1;
      for (int e = 0; e < j - l; ++e) term *= x;
      for (int e = 0; e < l; ++e) term *= y;
      if (k < coefficients.size()) sum += coefficients[k] * term;
      ++k;
    }
  }
  return sum;
}

double QuantileInPlace(std::vector<double>& values, int n, double q) {
  n = std::min<int>(n, int(values.size()));
  if (n < 1) return 0;
  std::sort(values.begin(), values.begin() + n);
  return values[size_t(QuantileIndex(n, q))];
}

namespace {

// True when two halves of a stripe profile look like camera stripes: a[i]
// and b[i] are the medians of the same column (or row) on the two sides of
// the pupil, in column (row) order, for the entries where both exist.
// Read-out stripes run through the whole frame, so both sides show them,
// and they change from one column to the next. Light or objects on one side
// only (a lit support, a glow, the frame edge of a rotated photo) differ
// between the sides, and smooth scene structure that spans the frame hardly
// changes between neighbours; neither is a stripe. Agreement: the rms of
// the mean of the centred halves is 1.5 times that of their half
// difference; roughness: the rms step of the mean between neighbours is at
// least 0.7 times its rms (about 1.4 for independent offsets). Fewer than
// 16 entries cannot show stripes.
bool StripeLike(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() < 16) return false;
  std::vector<double> ca = a, cb = b;
  const double ma = QuantileInPlace(ca, int(ca.size()), 0.5), mb = QuantileInPlace(cb, int(cb.size()), 0.5);
  double sum2 = 0, diff2 = 0, step2 = 0, previous = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double u = a[i] - ma, v = b[i] - mb, mean = 0.5 * (u + v);
    sum2 += mean * mean;
    diff2 += 0.25 * (u - v) * (u - v);
    if (i > 0) step2 += (mean - previous) * (mean - previous);
    previous = mean;
  }
  const double n = double(a.size());
  return sum2 > 1.5 * 1.5 * diff2 && step2 / (n - 1) >= 0.7 * 0.7 * sum2 / n;
}

// The lowest of some values and how many values equal it.
struct TLowest {
  double Value = std::numeric_limits<double>::infinity();
  long Count = 0;
};

// Goes on with values[0..n) after the values lowest was taken from: a value
// below the lowest so far starts a new count, and a value equal to it (a
// zero of either sign for a zero) counts. NaNs neither count nor take part.
void LowestBaseline(const double* values, long n, TLowest& lowest) {
  double m = lowest.Value;
  long count = lowest.Count;
  for (long i = 0; i < n; ++i) {
    const double v = values[i];
    if (v < m) {
      m = v;
      count = 0;
    }
    count += v == m;
  }
  lowest = {m, count};
}

#if defined(__x86_64__)
// LowestBaseline in four lanes of every fourth value; the lanes holding the
// lowest of all add their counts. A zero lowest is found again in one scan,
// which keeps the sign of the first zero as the baseline does.
__attribute__((target("avx2"))) TLowest LowestAvx2(const double* values, long n) {
  __m256d m = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  __m256i count = _mm256_setzero_si256();
  long i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(values + i);
    const __m256d below = _mm256_cmp_pd(v, m, _CMP_LT_OQ);
    m = _mm256_blendv_pd(m, v, below);
    count = _mm256_andnot_si256(_mm256_castpd_si256(below), count);
    count = _mm256_sub_epi64(count, _mm256_castpd_si256(_mm256_cmp_pd(v, m, _CMP_EQ_OQ)));  // a true lane is -1
  }
  alignas(32) double lanes[4];
  alignas(32) long counts[4];
  _mm256_store_pd(lanes, m);
  _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
  TLowest lowest;
  for (int lane = 0; lane < 4; ++lane) lowest.Value = std::min(lowest.Value, lanes[lane]);
  for (int lane = 0; lane < 4; ++lane) lowest.Count += lanes[lane] == lowest.Value ? counts[lane] : 0;
  LowestBaseline(values + i, n - i, lowest);
  if (lowest.Value == 0) {
    lowest = {};
    LowestBaseline(values, n, lowest);
  }
  return lowest;
}
#endif

TLowest Lowest(const double* values, long n) {
#if defined(__x86_64__)
  if (UseAvx2Passes()) return LowestAvx2(values, n);
#endif
  TLowest lowest;
  LowestBaseline(values, n, lowest);
  return lowest;
}

// Subtracts the median of the valid entries from them and zeroes the others;
// returns the sum of squares of what is left.
double CentreOnMedian(std::vector<double>& values, const std::vector<unsigned char>& valid) {
  std::vector<double> kept;
  for (size_t i = 0; i < values.size(); ++i)
    if (valid[i]) kept.push_back(values[i]);
  const double median = QuantileInPlace(kept, int(kept.size()), 0.5);
  double sum2 = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (valid[i]) {
      values[i] -= median;
      sum2 += values[i] * values[i];
    } else {
      values[i] = 0;
    }
  }
  return sum2;
}

// The pixels First..Last of a row that lie inside the mask circle; none
// when First > Last.
struct TInsideRun {
  int First = 0, Last = -1;
};

// For every row of a w x h image, the run of pixels with
// (x - cx)^2 + (y - cy)^2 not above radius2, as that test reads per pixel;
// a NaN centre puts every pixel inside, as the per-pixel test does.
std::vector<TInsideRun> MaskRuns(int w, int h, double cx, double cy, double radius2) {
  std::vector<TInsideRun> runs(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    const double dy = y - cy, dy2 = dy * dy;
    const auto [first, last] = RunAbout(0, w - 1, cx, [&](int x) {
      const double dx = x - cx;
      return !(dx * dx + dy2 > radius2);
    });
    if (first <= last) runs[size_t(y)] = {first, last};
  }
  return runs;
}

// Calls f(a, b) for the parts a..b-1 of the columns x0..x1-1 outside run,
// left to right.
template <class TF>
void ForOutside(const TInsideRun& run, int x0, int x1, const TF& f) {
  if (run.First > run.Last) {
    if (x0 < x1) f(x0, x1);
    return;
  }
  const int leftEnd = std::min(x1, run.First), rightStart = std::max(x0, run.Last + 1);
  if (x0 < leftEnd) f(x0, leftEnd);
  if (rightStart < x1) f(rightStart, x1);
}

}  // namespace

double OutsideFrameValue(const TDoubleImage& image) {
  const int w = Width(image), h = Height(image);
  // The minimum per band of rows, then over the bands in order: the same
  // value (and the same zero of either sign) as one pass over the image.
  // Each band also counts its pixels equal to its own minimum; the bands
  // whose minimum is the image's hold all pixels equal to it.
  const int bands = RowBandCount(0, h - 1);
  std::vector<double> bandLowest(size_t(bands), std::numeric_limits<double>::infinity());
  std::vector<long> bandAtLowest(size_t(bands), 0);
  ParallelFor(bands, [&](int b) {
    // The rows of a band follow each other in memory.
    const int y0 = b * kRowBand, y1 = std::min(h, (b + 1) * kRowBand);
    const TLowest lowest = Lowest(image.Row(y0), long(y1 - y0) * w);
    bandLowest[size_t(b)] = lowest.Value;
    bandAtLowest[size_t(b)] = lowest.Count;
  });
  double lowest = std::numeric_limits<double>::infinity();
  for (const double m : bandLowest) lowest = std::min(lowest, m);
  long atLowest = 0;
  for (int b = 0; b < bands; ++b)
    if (bandLowest[size_t(b)] == lowest) atLowest += bandAtLowest[size_t(b)];
  const int t = std::max(1, int(std::nearbyint(std::sqrt(double(w) * double(h) / 200000.0))));
  std::vector<double> others = GatherRows(0, h - 1, [&](int y, std::vector<double>& out) {
    if (y % t != 0) return;
    const double* row = image.Row(y);
    for (int x = 0; x < w; x += t)
      if (row[x] != lowest) out.push_back(row[x]);
  });
  if (double(atLowest) < 0.005 * double(w) * double(h) || others.size() < 16) return std::nan("");
  const double floor = SelectQuantile(others, long(others.size()), 0.01);
  return floor - lowest > 3 * EstimateNoise(image) ? lowest : std::nan("");
}

bool SolvePolynomialFit(std::span<const double> xs, std::span<const double> ys, std::span<const double> values,
                        std::span<const unsigned char> flags, int degree, std::vector<double>& coefficients) {
  const int m = PolynomialTermCount(degree);
  TDoubleMatrix a(m, m);
  TDoubleVector b(size_t(m), 0.0);
  int used = 0;
  const size_t n = std::min({xs.size(), ys.size(), values.size(), flags.size()});
  for (size_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    ++used;
    const std::vector<double> t = PolynomialTerms(xs[i], ys[i], degree);
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) a.At(r, c) += t[size_t(r)] * t[size_t(c)];
      b[size_t(r)] += t[size_t(r)] * values[i];
    }
  }
  if (used < m + 2) return false;
  std::optional<TDoubleVector> solution = SolveLinear(std::move(a), std::move(b), m, {.Floor = 0, .Relative = 1e-12});
  if (!solution) return false;
  coefficients = std::move(*solution);
  return true;
}

bool FitPolynomialRobust(std::span<const double> xs, std::span<const double> ys, std::span<const double> values,
                         int degree, double lower, double upper, std::vector<double>& coefficients, double& sigma) {
  const size_t n = std::min({xs.size(), ys.size(), values.size()});
  std::vector<unsigned char> flags(n, 1);
  std::vector<double> residuals(n), absolute;
  absolute.reserve(n);
  std::vector<double> c;
  for (int fit = 0; fit < 10; ++fit) {
    if (!SolvePolynomialFit(xs, ys, values, flags, degree, c)) return false;
    absolute.clear();
    for (size_t i = 0; i < n; ++i) {
      residuals[i] = values[i] - EvaluatePolynomial(c, xs[i], ys[i], degree);
      if (flags[i]) absolute.push_back(std::fabs(residuals[i]));
    }
    sigma = 1.4826 * QuantileInPlace(absolute, int(absolute.size()), 0.5);
    if (sigma < 1e-9) sigma = 1e-9;
    int changed = 0;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char in = (-lower * sigma < residuals[i] && residuals[i] < upper * sigma) ? 1 : 0;
      if (in != flags[i]) ++changed;
      flags[i] = in;
    }
    coefficients = c;
    if (changed == 0) break;
  }
  return true;
}

namespace {

// What every pass of RemoveBackground reads: the image, the pupil circle
// (centre and radius c, px), the picture's frame and the background pixels.
struct TBackgroundScene {
  const TDoubleImage& Image;
  int W = 0, H = 0;
  double Cx = 0, Cy = 0, C = 0;
  // Background: outside the pupil and inside the picture's frame.
  double FrameValue = 0;
  bool Framed = false;
  // The pixels of a row inside the mask circle form one run around cx
  // (dx * dx grows with |x - cx|): the background of row y is x < first(y)
  // and x > last(y).
  std::vector<TInsideRun> Inside;
  // (x - cx) / c of every column, the abscissa of the row polynomials.
  std::vector<double> Ux;

  bool InFrame(double v) const { return !(Framed && v == FrameValue); }
};

// The fitted background polynomial in (x - cx) / c and (y - cy) / c.
struct TBackgroundPolynomial {
  std::vector<double> Coefficients;
  int Degree = 0;
  double Cy = 0, C = 0;

  TRowPolynomial Row(int y) const { return RowPolynomial(Coefficients, (y - Cy) / C, Degree); }
};

// Band contrast over the pupil annulus, every second pixel: the spread
// between the 5 % and 95 % quantiles; none with fewer than 100 samples.
std::optional<double> AnnulusBandAmplitude(const TBackgroundScene& scene, double obstruction) {
  const TDoubleImage& image = scene.Image;
  const int w = scene.W, h = scene.H;
  const double cx = scene.Cx, cy = scene.Cy, c = scene.C;
  const double ratio = std::isnan(obstruction + 0.1) ? 0.2 : std::max(obstruction + 0.1, 0.2);
  const double ri = c * ratio, ro = 0.9 * c;
  const int x0 = std::max(0, ToInt(std::floor(cx - ro))), y0 = std::max(0, ToInt(std::floor(cy - ro)));
  const int x1 = std::min(ToInt(std::ceil(cx + ro)), w - 1), y1 = std::min(ToInt(std::ceil(cy + ro)), h - 1);
  std::vector<double> samples = GatherRows(y0, y1, [&](int y, std::vector<double>& out) {
    if ((y - y0) % 2 != 0) return;
    const double* row = image.Row(y);
    const double dy2 = (y - cy) * (y - cy);
    const auto d2 = [&](int x) { return (x - cx) * (x - cx) + dy2; };
    // The columns within the outer circle and those within the inner one
    // form runs about cx (d2 grows with |x - cx|); the annulus is the
    // first run without the second, every second column from x0.
    const auto [o0, o1] = RunAbout(x0, x1, cx, [&](int x) { return d2(x) <= ro * ro; });
    const auto [i0, i1] = RunAbout(x0, x1, cx, [&](int x) { return !(ri * ri <= d2(x)); });
    const auto take = [&](int a, int b) {  // the columns a..b-1
      for (int x = a + ((a - x0) & 1); x < b; x += 2) out.push_back(row[x]);
    };
    if (o0 > o1) return;
    if (i0 > i1) {
      take(o0, o1 + 1);
    } else {
      take(o0, std::min(o1 + 1, i0));
      take(std::max(o0, i1 + 1), o1 + 1);
    }
  });
  const long n = long(samples.size());
  if (n < 100) return std::nullopt;
  const double q05 = SelectQuantile(samples, n, 0.05);
  const double q95 = SelectQuantile(samples, n, 0.95);
  return q95 - q05;
}

// The background samples: per cell, the median of its background pixels at
// their mean position, in units of c from the pupil centre; Sectors: how
// many of the eight sectors about the centre hold a cell.
struct TBackgroundCells {
  std::vector<double> X, Y, V;
  int Sectors = 0;
};

TBackgroundCells MeasureBackgroundCells(const TBackgroundScene& scene) {
  const TDoubleImage& image = scene.Image;
  const int w = scene.W, h = scene.H;
  const double cx = scene.Cx, cy = scene.Cy, c = scene.C;
  const int s = std::max(12, ToInt(std::nearbyint(c / 5)));
  const int nx = std::max(1, w / s), ny = std::max(1, h / s);
  std::vector<double> cellX(size_t(nx) * ny), cellY(size_t(nx) * ny), cellV(size_t(nx) * ny);
  std::vector<unsigned char> cellOk(size_t(nx) * ny, 0);
  ParallelFor(nx * ny, [&](int cell) {
    const int i = cell % nx, j = cell / nx;
    const int yb = j * h / ny, ye = (j + 1) * h / ny - 1;
    const int xb = i * w / nx, xe = (i + 1) * w / nx - 1;
    // Cells of up to a million pixels reuse a buffer kept by the thread.
    thread_local std::vector<double> kept;
    std::vector<double> own;
    const size_t area = size_t(xe - xb + 1) * size_t(ye - yb + 1);
    std::vector<double>& values = area <= (size_t(1) << 20) ? kept : own;
    values.resize(area);
    long count = 0;
    // The coordinates are whole numbers, so their sums are exact in any order.
    double sx = 0, sy = 0;
    for (int y = yb; y <= ye; ++y) {
      const double* row = image.Row(y);
      ForOutside(scene.Inside[size_t(y)], xb, xe + 1, [&](int a, int b) {
        if (scene.Framed) {
          for (int x = a; x < b; ++x) {
            values[size_t(count)] = row[x];
            const bool in = scene.InFrame(row[x]);
            count += in;
            sx += in ? x : 0;
            sy += in ? y : 0;
          }
        } else {
          std::copy(row + a, row + b, values.data() + count);
          count += b - a;
          sx += (double(a) + double(b - 1)) * double(b - a) * 0.5;
          sy += double(y) * double(b - a);
        }
      });
    }
    const size_t k = size_t(j) * nx + i;
    if (count < long(area) / 2 || count < 16) return;
    cellOk[k] = 1;
    cellX[k] = (sx / double(count) - cx) / c;
    cellY[k] = (sy / double(count) - cy) / c;
    cellV[k] = KeptQuantile(values.data(), count, 0.5);
  });
  TBackgroundCells cells;
  bool sectors[8] = {false, false, false, false, false, false, false, false};
  for (size_t k = 0; k < cellOk.size(); ++k) {
    if (!cellOk[k]) continue;
    cells.X.push_back(cellX[k]);
    cells.Y.push_back(cellY[k]);
    cells.V.push_back(cellV[k]);
    int sector = ToInt(std::floor((std::atan2(cellY[k], cellX[k]) + M_PI) / (2 * M_PI) * 8));
    sectors[std::clamp(sector, 0, 7)] = true;
  }
  cells.Sectors = int(std::count(sectors, sectors + 8, true));
  return cells;
}

// The highest polynomial degree the cells support: 3 with 30 cells in 7
// sectors, 2 with 15 in 5, 1 with 6 in 2; 0 for none.
int BackgroundDegree(const TBackgroundCells& cells) {
  const int n = int(cells.X.size()), k = cells.Sectors;
  if (n >= 30 && k >= 7) return 3;
  if (n >= 15 && k >= 5) return 2;
  if (n >= 6 && k >= 2) return 1;
  return 0;
}

// The fitted background over the unit pupil, on a grid of 33 x 33 points:
// its peak to valley and its mean.
struct TPupilBackground {
  double PeakToValley = 0, Mean = 0;
};

TPupilBackground BackgroundOverPupil(const TBackgroundPolynomial& polynomial) {
  double pmin = std::numeric_limits<double>::infinity(), pmax = -pmin, psum = 0;
  int pcount = 0;
  for (int i = -16; i <= 16; ++i) {
    for (int j = -16; j <= 16; ++j) {
      const double u = i / 16.0, v = j / 16.0;
      if (u * u + v * v > 1) continue;
      const double p = EvaluatePolynomial(polynomial.Coefficients, u, v, polynomial.Degree);
      pmin = std::min(pmin, p);
      pmax = std::max(pmax, p);
      psum += p;
      ++pcount;
    }
  }
  return {.PeakToValley = pmax - pmin, .Mean = psum / pcount};
}

// Column stripes: the median residual of each column's background pixels
// (Median), with the noise sigma and count of those pixels. The medians
// above and below the pupil centre are kept apart as well (Above, Below,
// where Split is set), to see whether both sides show the same stripes.
struct TColumnStripes {
  std::vector<double> Median, Sigma, Above, Below;
  std::vector<int> Count;
  std::vector<unsigned char> Valid, Split;
};

TColumnStripes MeasureColumnStripes(const TBackgroundScene& scene, const TBackgroundPolynomial& polynomial) {
  const TDoubleImage& image = scene.Image;
  const int w = scene.W, h = scene.H;
  const TSubtractRowPolynomial subtractPolynomial = SubtractRowPolynomial();
  std::vector<double> p(size_t(w), 0.0), sigmaX(size_t(w), 0.0), pAbove(size_t(w), 0.0), pBelow(size_t(w), 0.0);
  std::vector<int> countX(size_t(w), 0);
  std::vector<unsigned char> validX(size_t(w), 0), splitX(size_t(w), 0);
  constexpr int kBlock = 32, kAhead = 8;
  const int blocks = (w + kBlock - 1) / kBlock;
  // Rows below split lie above the pupil centre (y < cy).
  const int split = std::clamp(ToInt(std::ceil(scene.Cy)), 0, h);
  ParallelFor(blocks, [&](int b) {
    const int xb = b * kBlock, xe = std::min(w, xb + kBlock);
    // The residuals of column x in rows ascending, from columns[(x - xb) * h].
    thread_local std::vector<double> columns, absolute;
    columns.resize(size_t(kBlock) * size_t(h));
    absolute.resize(size_t(h));
    long count[kBlock] = {}, above[kBlock] = {};
    double residual[kBlock];  // of the part of a row being gathered
    for (int y = 0; y < h; ++y) {
      if (y == split) std::copy(count, count + kBlock, above);
      // The block's part of a row is a few cache lines far from the last
      // row's: fetch ahead, the hardware does not see that pattern.
      if (y + kAhead < h) {
        const char* ahead = reinterpret_cast<const char*>(image.Row(y + kAhead) + xb);
        for (int line = 0; line < (xe - xb) * int(sizeof(double)); line += 64) __builtin_prefetch(ahead + line);
      }
      const double* row = image.Row(y);
      const TRowPolynomial poly = polynomial.Row(y);
      ForOutside(scene.Inside[size_t(y)], xb, xe, [&](int a, int e) {
        subtractPolynomial(row + a, scene.Ux.data() + a, e - a, poly, nullptr, residual);
        for (int x = a; x < e; ++x) {
          const int i = x - xb;
          columns[size_t(i) * size_t(h) + size_t(count[i])] = residual[x - a];
          count[i] += scene.InFrame(row[x]);
        }
      });
    }
    if (split >= h) std::copy(count, count + kBlock, above);
    // The medians of a column and of its halves are first looked for near
    // those of the column before (a quarter of its noise sigma either
    // side), its whole median between those of its two halves: any guess
    // gives the same values, a good one saves most of the work.
    const double none = std::nan("");
    double lastAbove = none, lastBelow = none, lastMedian = none, lastMad = none;
    for (int x = xb; x < xe; ++x) {
      const double* r = columns.data() + size_t(x - xb) * size_t(h);
      const long n = count[x - xb], upper = above[x - xb];
      if (n < 16) continue;
      const double reach = 0.25 * 1.4826 * lastMad;
      double median = 0;
      if (upper >= 8 && n - upper >= 8) {  // rows ascend: the first `upper` residuals lie above
        const double a = KeptQuantileNear(r, upper, 0.5, lastAbove - reach, lastAbove + reach);
        const double b = KeptQuantileNear(r + upper, n - upper, 0.5, lastBelow - reach, lastBelow + reach);
        pAbove[size_t(x)] = lastAbove = a;
        pBelow[size_t(x)] = lastBelow = b;
        splitX[size_t(x)] = 1;
        median = KeptQuantileNear(r, n, 0.5, std::min(a, b), std::max(a, b));
      } else {
        median = KeptQuantileNear(r, n, 0.5, lastMedian - reach, lastMedian + reach);
      }
      lastMedian = median;
      for (long i = 0; i < n; ++i) absolute[size_t(i)] = std::fabs(r[i] - median);
      bool ordered = false;
      double mad = KeptQuantileNear(absolute.data(), n, 0.5, 0.8 * lastMad, 1.25 * lastMad, &ordered);
      lastMad = mad;
      if (ordered) {
        // A NaN among the deviations: their order matters, and it is the
        // one selecting the median leaves.
        std::vector<double> v(r, r + n);
        SelectQuantile(v, n, 0.5);
        for (double& d : v) d = std::fabs(d - median);
        mad = SelectQuantile(v, n, 0.5);
      }
      validX[size_t(x)] = 1;
      countX[size_t(x)] = int(n);
      p[size_t(x)] = median;
      sigmaX[size_t(x)] = 1.4826 * mad;
    }
  });
  return {.Median = std::move(p),
          .Sigma = std::move(sigmaX),
          .Above = std::move(pAbove),
          .Below = std::move(pBelow),
          .Count = std::move(countX),
          .Valid = std::move(validX),
          .Split = std::move(splitX)};
}

// Row stripes on what the column stripes P left: the median residual of
// each row's background pixels (Median, with their Count), the two sides
// (left and right of the pupil centre) apart as well (Left, Right, where
// Split is set). RowReach: how far from those of the row before a side's
// median is first looked for.
struct TRowStripes {
  std::vector<double> Median, Left, Right;
  std::vector<int> Count;
  std::vector<unsigned char> Valid, Split;
};

TRowStripes MeasureRowStripes(const TBackgroundScene& scene, const TBackgroundPolynomial& polynomial,
                              const std::vector<double>& p, double rowReach) {
  const TDoubleImage& image = scene.Image;
  const int w = scene.W, h = scene.H;
  const TSubtractRowPolynomial subtractPolynomial = SubtractRowPolynomial();
  std::vector<double> q(size_t(h), 0.0), qLeft(size_t(h), 0.0), qRight(size_t(h), 0.0);
  std::vector<int> countY(size_t(h), 0);
  std::vector<unsigned char> validY(size_t(h), 0), splitY(size_t(h), 0);
  // Columns below middle lie left of the pupil centre (x < cx).
  const int middle = std::clamp(ToInt(std::ceil(scene.Cx)), 0, w);
  // Rows go in runs of kRowRun, so that the medians of a row's sides are
  // first looked for near those of the row before (a quarter of the noise
  // sigma either side): any guess gives the same values.
  constexpr int kRowRun = 16;
  ParallelFor((h + kRowRun - 1) / kRowRun, [&](int run) {
    double lastLeft = std::nan(""), lastRight = std::nan("");
    for (int y = run * kRowRun; y < std::min(h, (run + 1) * kRowRun); ++y) {
      const double* row = image.Row(y);
      const TRowPolynomial poly = polynomial.Row(y);
      // The residuals left of the centre, then those right of it.
      thread_local std::vector<double> residuals;
      residuals.resize(size_t(w));
      long count = 0;
      auto gather = [&](int a, int e) {
        double* out = residuals.data() + count;
        subtractPolynomial(row + a, scene.Ux.data() + a, e - a, poly, p.data() + a, out);
        if (!scene.Framed) {
          count += e - a;
          return;
        }
        // Pixels outside the frame are left out: the residuals move down
        // over them (count never passes the index read).
        for (int x = a; x < e; ++x) {
          residuals[size_t(count)] = out[x - a];
          count += scene.InFrame(row[x]);
        }
      };
      ForOutside(scene.Inside[size_t(y)], 0, middle, gather);
      const long left = count;
      ForOutside(scene.Inside[size_t(y)], middle, w, gather);
      const long right = count - left;
      if (count < 16) continue;
      const double* r = residuals.data();
      const bool sides = left >= 8 && right >= 8;
      if (sides) {
        qLeft[size_t(y)] = lastLeft = KeptQuantileNear(r, left, 0.5, lastLeft - rowReach, lastLeft + rowReach);
        qRight[size_t(y)] = lastRight =
            KeptQuantileNear(r + left, right, 0.5, lastRight - rowReach, lastRight + rowReach);
        splitY[size_t(y)] = 1;
      }
      // The whole row's median is first looked for between those of its sides.
      bool ordered = false;
      double median = sides ? KeptQuantileNear(r, count, 0.5, std::min(qLeft[size_t(y)], qRight[size_t(y)]),
                                               std::max(qLeft[size_t(y)], qRight[size_t(y)]), &ordered)
                            : KeptQuantile(r, count, 0.5, &ordered);
      if (ordered && sides) {
        // The order matters here, and it is the one selecting the two
        // sides leaves.
        std::vector<double> v(r, r + count);
        std::vector<double> a(v.begin(), v.begin() + left), e(v.begin() + left, v.end());
        SelectQuantile(a, left, 0.5);
        SelectQuantile(e, right, 0.5);
        std::copy(a.begin(), a.end(), v.begin());
        std::copy(e.begin(), e.end(), v.begin() + left);
        median = SelectQuantile(v, count, 0.5);
      }
      validY[size_t(y)] = 1;
      countY[size_t(y)] = int(count);
      q[size_t(y)] = median;
    }
  });
  return {.Median = std::move(q),
          .Left = std::move(qLeft),
          .Right = std::move(qRight),
          .Count = std::move(countY),
          .Valid = std::move(validY),
          .Split = std::move(splitY)};
}

// Profiles whose two sides disagree are structure of the scene, not
// stripes: StripeLike over the entries where Split is set.
bool SidesAgree(const std::vector<double>& a, const std::vector<double>& b, const std::vector<unsigned char>& split) {
  std::vector<double> sa, sb;
  for (size_t i = 0; i < split.size(); ++i)
    if (split[i]) {
      sa.push_back(a[i]);
      sb.push_back(b[i]);
    }
  return StripeLike(sa, sb);
}

// The column and row stripes to remove: P per column, Q per row, zero where
// there is nothing to remove; fills the stripe and noise figures of Info
// and whether the stripes are removed. Needs 16 measured columns.
void MeasureStripes(const TBackgroundScene& scene, const TBackgroundPolynomial& polynomial,
                    TRonchiBackgroundInfo& info, std::vector<double>& p, std::vector<double>& q) {
  const int w = scene.W, h = scene.H;
  TColumnStripes columns = MeasureColumnStripes(scene, polynomial);
  p = std::move(columns.Median);
  q.assign(size_t(h), 0.0);
  int validColumns = 0;
  double sumS = 0, sumV = 0;
  for (int x = 0; x < w; ++x) {
    if (!columns.Valid[size_t(x)]) continue;
    ++validColumns;
    sumS += columns.Sigma[size_t(x)];
    const double sm = 1.2533 * columns.Sigma[size_t(x)];
    sumV += sm * sm / columns.Count[size_t(x)];
  }
  if (validColumns < 16) return;
  info.NoiseSigma = sumS / validColumns;
  info.StripeNoise = std::sqrt(sumV / validColumns);
  info.StripeRms = std::sqrt(CentreOnMedian(p, columns.Valid) / validColumns);
  // Profiles whose two sides disagree are neither measured nor removed.
  const bool columnStripes = SidesAgree(columns.Above, columns.Below, columns.Split);
  if (!columnStripes) {
    std::fill(p.begin(), p.end(), 0.0);
    info.StripeRms = 0;
  }

  // Row stripes on what the columns left, again with the two sides apart.
  TRowStripes rows = MeasureRowStripes(scene, polynomial, p, 0.25 * info.NoiseSigma);
  q = std::move(rows.Median);
  const bool rowStripes = SidesAgree(rows.Left, rows.Right, rows.Split);
  int validRows = 0;
  double sumVr = 0;
  for (int y = 0; y < h; ++y) {
    if (!rows.Valid[size_t(y)]) continue;
    ++validRows;
    const double sm = 1.2533 * info.NoiseSigma;
    sumVr += sm * sm / rows.Count[size_t(y)];
  }
  if (validRows < 16) {
    std::fill(q.begin(), q.end(), 0.0);
  } else {
    const double sumQ2 = rowStripes ? CentreOnMedian(q, rows.Valid) : 0.0;
    if (!rowStripes) std::fill(q.begin(), q.end(), 0.0);
    info.StripeRms = std::sqrt((info.StripeRms * info.StripeRms + sumQ2 / validRows) * 0.5);
    info.StripeNoise = std::sqrt((info.StripeNoise * info.StripeNoise + sumVr / validRows) * 0.5);
  }
  info.StripesRemoved = info.StripeRms > 2 * info.StripeNoise && info.StripeRms > 0.003 * info.BandAmplitude;
}

// What was removed, as RemoveBackground's message.
std::string BackgroundMessage(const TRonchiBackgroundInfo& info) {
  std::string message;
  if (info.GradientRemoved)
    message = StrFormat("background gradient %.0f %% of the bands removed (degree %d)",
                        100 * info.BackgroundPV / info.BandAmplitude, info.Degree);
  if (info.StripesRemoved) {
    if (!message.empty()) message += ", ";
    message +=
        StrFormat("column / row stripes %.1f %% of the bands removed", 100 * info.StripeRms / info.BandAmplitude);
  }
  return message;
}

}  // namespace

bool RemoveBackground(const TDoubleImage& image, double cx, double cy, double radius, double obstruction,
                      TDoubleImage& output, TRonchiBackgroundInfo& info, std::optional<double> outsideFrame) {
  info = TRonchiBackgroundInfo{};
  info.Degree = -1;
  const int w = Width(image), h = Height(image);
  const double c = radius;
  if (w < 32 || h < 32 || !(c >= 16)) return false;

  const double maskRadius2 = (1.15 * c) * (1.15 * c);
  TBackgroundScene scene{.Image = image, .W = w, .H = h, .Cx = cx, .Cy = cy, .C = c};
  scene.FrameValue = outsideFrame ? *outsideFrame : OutsideFrameValue(image);
  scene.Framed = !std::isnan(scene.FrameValue);
  scene.Inside = MaskRuns(w, h, cx, cy, maskRadius2);
  scene.Ux.resize(size_t(w));
  for (int x = 0; x < w; ++x) scene.Ux[size_t(x)] = (x - cx) / c;

  const std::optional<double> bandAmplitude = AnnulusBandAmplitude(scene, obstruction);
  if (!bandAmplitude) return false;
  info.BandAmplitude = *bandAmplitude;
  if (!(info.BandAmplitude > 0)) return false;

  const TBackgroundCells cells = MeasureBackgroundCells(scene);
  info.CellCount = int(cells.X.size());
  TBackgroundPolynomial polynomial{.Degree = BackgroundDegree(cells), .Cy = cy, .C = c};
  if (polynomial.Degree == 0) return false;
  double fitSigma = 0;
  for (; polynomial.Degree >= 1; --polynomial.Degree)
    if (FitPolynomialRobust(cells.X, cells.Y, cells.V, polynomial.Degree, 3.0, 3.0, polynomial.Coefficients,
                            fitSigma))
      break;
  if (polynomial.Degree < 1) return false;
  info.Fitted = true;
  info.Degree = polynomial.Degree;

  const TPupilBackground overPupil = BackgroundOverPupil(polynomial);
  info.BackgroundPV = overPupil.PeakToValley;
  info.GradientRemoved = 0.02 * info.BandAmplitude < info.BackgroundPV;
  // The level added back is the fitted background's mean over the pupil, so
  // that the pupil keeps its level in file units (and within full scale):
  // the median of the cells would shift it by the difference between the
  // background under the pupil and that of the whole frame, which stray
  // light along one edge makes large.
  const double level = info.GradientRemoved ? overPupil.Mean : 0.0;

  std::vector<double> p, q;
  MeasureStripes(scene, polynomial, info, p, q);

  if (!info.GradientRemoved && !info.StripesRemoved) return false;
  // An output of the right size is written over (a set of passes keeps its
  // buffer), else a new image is made.
  TDoubleImage fresh;
  const bool reuse = &output != &image && Width(output) == w && Height(output) == h;
  if (!reuse) fresh.Resize(h, w);
  TDoubleImage& result = reuse ? output : fresh;
  const bool gradient = info.GradientRemoved, stripes = info.StripesRemoved;
  ParallelFor(h, [&](int y) {
    CleanRow(image.Row(y), result.Row(y), w, polynomial.Row(y), scene.Ux.data(), level, gradient,
             stripes ? p.data() : nullptr, q[size_t(y)]);
  });
  info.Message = BackgroundMessage(info);
  if (!reuse) output = std::move(fresh);
  return true;
}

double FlattenImage(const TDoubleImage& image, TDoubleImage& output) {
  const int w = Width(image), h = Height(image);
  if (w < 32 || h < 32) return 0;
  const double u = std::min(w, h) * 0.5;
  const int s = std::max(8, std::min(w, h) / 12);
  const int nx = std::max(1, w / s), ny = std::max(1, h / s);
  std::vector<double> xs(size_t(nx) * ny), ys(size_t(nx) * ny), vs(size_t(nx) * ny);
  ParallelFor(ny, [&](int j) {
    const int yb = j * h / ny, ye = (j + 1) * h / ny - 1;
    std::vector<double> values;
    for (int i = 0; i < nx; ++i) {
      const int xb = i * w / nx, xe = (i + 1) * w / nx - 1;
      values.clear();
      for (int y = yb; y <= ye; ++y) values.insert(values.end(), image.Row(y) + xb, image.Row(y) + xe + 1);
      const size_t k = size_t(j) * nx + i;
      xs[k] = ((xb + xe) * 0.5 - w * 0.5) / u;
      ys[k] = ((yb + ye) * 0.5 - h * 0.5) / u;
      vs[k] = SelectQuantile(values, long(values.size()), 0.2);
    }
  });
  if (xs.size() < 12) return 0;
  std::vector<double> coef;
  double sigma = 0;
  if (!FitPolynomialRobust(xs, ys, vs, 2, 4.0, 1.5, coef, sigma)) return 0;
  double m = std::numeric_limits<double>::infinity(), big = -m;
  for (size_t k = 0; k < xs.size(); ++k) {
    const double v = EvaluatePolynomial(coef, xs[k], ys[k], 2);
    m = std::min(m, v);
    big = std::max(big, v);
  }
  const double range = big - m;
  if (!(range > 0)) return 0;
  TDoubleImage result(h, w);
  ParallelFor(h, [&](int y) {
    const double* in = image.Row(y);
    double* out = result.Row(y);
    const TRowPolynomial poly = RowPolynomial(coef, (y - h * 0.5) / u, 2);
    for (int x = 0; x < w; ++x) out[x] = in[x] - poly((x - w * 0.5) / u) + m;
  });
  output = std::move(result);
  return range;
}

double EstimateNoise(const TDoubleImage& image) {
  const int w = Width(image), h = Height(image);
  if (w < 3 || h < 3) return 0;
  const int t = std::max(1, int(std::nearbyint(std::sqrt(double(w) * double(h) / 200000.0))));
  // The differences of every t-th row and column, in row-major order; each
  // sample row fills its own places, on all threads.
  const int rows = (h + t - 1) / t, perRow = (w - 1 + t - 1) / t;
  std::vector<double> d(size_t(rows) * size_t(perRow));
  ForEachRow(0, rows - 1, [&](int i) {
    const double* row = image.Row(i * t);
    double* out = d.data() + size_t(i) * size_t(perRow);
    for (int j = 0; j < perRow; ++j) out[j] = std::fabs(row[j * t + 1] - row[j * t]);
  });
  if (d.size() < 16) return 0;
  return SelectQuantile(d, long(d.size()), 0.5) * 1.4826 / std::sqrt(2.0);
}
