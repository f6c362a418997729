#include "measure/RoddierPupilGeometry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <tuple>

#include "core/RonchiParallel.h"
#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiImageOps.h"
#include "measure/RonchiRowBands.h"

namespace {

constexpr double kTwoPi = 2 * M_PI;

// A pixel bound or count as an int: NaN gives 0, far values are clamped so
// the conversion stays defined.
int ToInt(double v) { return std::isnan(v) ? 0 : int(std::clamp(v, -1e9, 1e9)); }

// Nearest integer, halves to even.
long RoundEven(double v) { return std::isnan(v) ? 0 : long(std::nearbyint(std::clamp(v, -1e15, 1e15))); }

// Upper bounds of an image over tiles of kRowBand x kRowBand pixels: a
// bound of each tile's values (NaN when it may hold one) that they exceed by
// less than the margin, which also covers the rounding of bilinear samples.
struct TTileBound {
  int Columns = 0, Rows = 0;
  std::vector<double> Largest;  // [tile row * Columns + tile column]
  double Margin = 0;

  // Whether Holds(b) for an upper bound b of every SampleBilinear value at
  // the positions on the line from (x0, y0) to (x1, y1), from the tiles of
  // the pixels they read; the positions must give samples. A NaN pixel
  // gives a NaN bound.
  template <class THolds>
  bool AllBelow(double x0, double y0, double x1, double y1, const THolds& holds) const {
    const int c0 = int(std::min(x0, x1)) / kRowBand, c1 = std::min(Columns - 1, (int(std::max(x0, x1)) + 1) / kRowBand);
    const int r0 = int(std::min(y0, y1)) / kRowBand, r1 = std::min(Rows - 1, (int(std::max(y0, y1)) + 1) / kRowBand);
    for (int row = r0; row <= r1; ++row)
      for (int c = c0; c <= c1; ++c)
        if (!holds(Largest[size_t(row) * size_t(Columns) + size_t(c)] + Margin)) return false;
    return true;
  }

  // Calls F(x0, x1) for the runs of columns of row y of the w-wide image,
  // left to right, that lie in tiles whose bound is not below level (NaN
  // tiles too): no pixel outside them reaches the level.
  template <class F>
  void ForRunsReaching(int y, int w, double level, const F& f) const {
    const double* largest = Largest.data() + size_t(y / kRowBand) * size_t(Columns);
    for (int c = 0; c < Columns;) {
      if (largest[c] + Margin < level) {
        ++c;
        continue;
      }
      int e = c;
      while (e + 1 < Columns && !(largest[e + 1] + Margin < level)) ++e;
      f(c * kRowBand, std::min(w, (e + 1) * kRowBand) - 1);
      c = e + 1;
    }
  }
};

// The disc image of PrepareDiscImage without its full-size pixels: each
// pixel blends two rows of the closed image interpolated along the columns,
// which are kept (a few per cent of the image when the closing ran on a
// reduced image), with the arithmetic of PrepareDiscImage, so that pixels,
// rows and samples have its values to the last bit.
struct TDiscImage {
  int Width = 0, Height = 0;
  double Lo = 0;              // the value outside the closed image
  int Xa = 0, Xb = 0;         // columns Xa..Xb - 1 blend two rows; the others hold Lo
  TBilinearAxis Rows;         // per row: inside the closed image, its upper closed row and the fraction
  int FirstRow = 0;           // the closed row of row 0 of Interpolated
  TDoubleImage Interpolated;  // closed rows interpolated at the columns Xa..Xb - 1, Width wide

  // The interpolated upper closed row of row y (inside); the lower one
  // follows Width values on.
  const double* Top(int y) const { return Interpolated.Row(Rows.Index[size_t(y)] - FirstRow); }

  double Pixel(int x, int y) const {
    if (!Rows.Inside[size_t(y)] || x < Xa || x >= Xb) return Lo;
    const double* t = Top(y);
    const double* b = t + Interpolated.Width;
    return t[x] + (b[x] - t[x]) * Rows.Fraction[size_t(y)];
  }

  // Columns x0..x1 of row y into out[x0..x1].
  void RowInto(int y, int x0, int x1, double* out) const {
    if (x0 > x1) return;
    if (!Rows.Inside[size_t(y)]) {
      std::fill(out + x0, out + x1 + 1, Lo);
      return;
    }
    const int a = std::clamp(Xa, x0, x1 + 1), e = std::clamp(Xb, a, x1 + 1);  // columns a..e - 1 blend
    const double* t = Top(y);
    const double* b = t + Interpolated.Width;
    const double ty = Rows.Fraction[size_t(y)];
    std::fill(out + x0, out + a, Lo);
    for (int x = a; x < e; ++x) out[x] = t[x] + (b[x] - t[x]) * ty;
    std::fill(out + e, out + x1 + 1, Lo);
  }
};

// The functions of an image in memory, for the disc image: the disc
// detector and the rim search by profiles read either.
int Width(const TDiscImage& disc) { return disc.Width; }
int Height(const TDiscImage& disc) { return disc.Height; }

bool BilinearInside(const TDiscImage& disc, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return false;
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  return !(fx + 1 >= double(disc.Width) || fy + 1 >= double(disc.Height));
}

std::optional<double> SampleBilinear(const TDiscImage& disc, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return std::nullopt;  // also rejects NaN
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  if (fx + 1 >= double(disc.Width) || fy + 1 >= double(disc.Height)) return std::nullopt;
  const int ix = int(fx), iy = int(fy);
  const double tx = x - fx, ty = y - fy;
  const double a = disc.Pixel(ix, iy), b = disc.Pixel(ix + 1, iy);
  const double c = disc.Pixel(ix, iy + 1), d = disc.Pixel(ix + 1, iy + 1);
  const double top = a + (b - a) * tx;
  const double bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

void PrefetchBilinear(const TDiscImage& disc, double x, double y) {
  if (!BilinearInside(disc, x, y)) return;
  const int ix = int(x), iy = int(y);
  for (int row = iy; row <= iy + 1; ++row)
    if (disc.Rows.Inside[size_t(row)]) {
      const double* t = disc.Top(row) + ix;
      __builtin_prefetch(t);
      __builtin_prefetch(t + disc.Interpolated.Width);
    }
}

// Row y of the image, valid at the columns x0..x1 until the next call on
// this thread: the row itself of an image in memory, a row worked out into
// a buffer of the thread's for the disc image.
const double* RowOf(const TDoubleImage& image, int y, int, int) { return image.Row(y); }

const double* RowOf(const TDiscImage& disc, int y, int x0, int x1) {
  thread_local std::vector<double> row;
  if (row.size() < size_t(disc.Width)) row.resize(size_t(disc.Width));
  disc.RowInto(y, x0, x1, row.data());
  return row.data();
}

// ImagePercentile of the disc image: the same sub-sample.
double ImagePercentile(const TDiscImage& disc, double p) {
  const int h = disc.Height, w = disc.Width;
  if (h == 0 || w == 0) return 0;
  const int s = PercentileStep(w, h);
  const int rows = (h + s - 1) / s, perRow = (w + s - 1) / s;
  std::vector<double> samples(size_t(rows) * size_t(perRow));
  ParallelFor(rows, [&](int i) {
    double* out = samples.data() + size_t(i) * size_t(perRow);
    for (int j = 0; j < perRow; ++j) out[j] = disc.Pixel(j * s, i * s);
  });
  return SamplePercentile(samples, p);
}

// Every pixel in row-major order.
std::vector<double> AllPixels(const TDoubleImage& image) {
  return std::vector<double>(image.Data.begin(), image.Data.end());
}

std::vector<double> AllPixels(const TDiscImage& disc) {
  std::vector<double> all(size_t(disc.Width) * size_t(disc.Height));
  ParallelFor(disc.Height,
              [&](int y) { disc.RowInto(y, 0, disc.Width - 1, all.data() + size_t(y) * size_t(disc.Width)); });
  return all;
}

// Element round((n - 1) q) of all pixels in ascending order. Large images
// collect only the pixels at or above a sub-sampled estimate of a slightly
// lower quantile, which holds the wanted element whenever enough pixels
// pass; otherwise every pixel is copied. With the image's tile bounds given,
// tiles below that estimate are not read.
template <class TImg>
double ExactImageQuantile(const TImg& image, double q, const TTileBound* bound = nullptr) {
  const long n = long(Width(image)) * long(Height(image));
  if (n == 0) return 0;
  const long k = std::clamp(RoundEven(double(n - 1) * q), 0L, n - 1);
  if (n > (1L << 20) && q > 0.5) {
    const double threshold = ImagePercentile(image, 100 * std::max(0.0, q - 0.004));
    std::vector<double> upper = GatherRows(0, Height(image) - 1, [&](int y, std::vector<double>& out) {
      const auto gather = [&](int x0, int x1) {
        const double* row = RowOf(image, y, x0, x1);
        for (int x = x0; x <= x1; ++x)
          if (row[x] >= threshold) out.push_back(row[x]);
      };
      if (bound) bound->ForRunsReaching(y, Width(image), threshold, gather);
      else gather(0, Width(image) - 1);
    });
    const long c = long(upper.size());
    if (c >= n - k) return SelectNth(upper, c, k - (n - c));
  }
  std::vector<double> all = AllPixels(image);
  std::nth_element(all.begin(), all.begin() + k, all.end());
  return all[size_t(k)];
}

// Steps ahead along a ray whose pixels are fetched while a sample is taken.
constexpr int kAhead = 12;

// The number of leading steps j = 0, 1, ... below limit at which inside(j)
// holds. Inside must hold on one run of steps, as it does for positions
// stepping along a straight line in a box: the run is found by halving.
template <class TInside>
int LeadingInside(int limit, const TInside& inside) {
  if (limit <= 0 || !inside(0)) return 0;
  int lo = 0, hi = limit;  // inside(lo) holds; hi is the limit or a step outside
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (inside(mid)) lo = mid;
    else hi = mid;
  }
  return lo + 1;
}

// Median and robust spread (1.4826 median absolute deviation) of a set of
// pixels.
struct TBandLevel {
  double Background = 0;
  double Noise = 0;
};

// The level of the values, which are written over.
TBandLevel LevelOf(std::vector<double>& values) {
  TBandLevel level;
  level.Background = Median(values);
  constexpr long kBlock = 1L << 16;
  const long n = long(values.size());
  ParallelFor(int((n + kBlock - 1) / kBlock), [&](int b) {
    const long first = long(b) * kBlock, last = std::min(n, first + kBlock);
    for (long i = first; i < last; ++i) values[size_t(i)] = std::fabs(values[size_t(i)] - level.Background);
  });
  level.Noise = 1.4826 * Median(values);
  return level;
}

// The border band of width e cut into 16 pieces (each side in four); the
// level of the pixels of the four pieces with the lowest medians.
template <class TImg>
TBandLevel DarkBorderLevel(const TImg& image, int e) {
  const int w = Width(image), h = Height(image);
  struct TPiece {
    int X0, X1, Y0, Y1;  // inclusive
  };
  std::vector<TPiece> pieces;
  for (int i = 0; i < 4; ++i) {
    const int x0 = i * w / 4, x1 = (i + 1) * w / 4 - 1;
    pieces.push_back({x0, x1, 0, e - 1});
    pieces.push_back({x0, x1, h - e, h - 1});
    const int y0 = e + i * (h - 2 * e) / 4, y1 = e + (i + 1) * (h - 2 * e) / 4 - 1;
    pieces.push_back({0, e - 1, y0, y1});
    pieces.push_back({w - e, w - 1, y0, y1});
  }
  std::vector<std::vector<double>> values(pieces.size());
  std::vector<std::pair<double, size_t>> medians;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const TPiece& p = pieces[k];
    for (int y = p.Y0; y <= p.Y1; ++y) {
      const double* row = RowOf(image, y, p.X0, p.X1);
      values[k].insert(values[k].end(), row + p.X0, row + p.X1 + 1);
    }
    if (values[k].empty()) continue;
    std::vector<double> copy = values[k];
    medians.push_back({Median(copy), k});
  }
  std::sort(medians.begin(), medians.end());
  std::vector<double> dark;
  for (size_t k = 0; k < std::min<size_t>(4, medians.size()); ++k)
    dark.insert(dark.end(), values[medians[k].second].begin(), values[medians[k].second].end());
  return LevelOf(dark);
}

// A ray sample of MeasureDisc: the median of the bilinear values at
// s - 0.5, s and s + 0.5 along the ray.
template <class TImg>
std::optional<double> RaySample3(const TImg& image, double cx, double cy, double c, double s, double d) {
  const auto a = SampleBilinear(image, cx + (d - 0.5) * c, cy + (d - 0.5) * s);
  if (!a) return std::nullopt;
  const auto b = SampleBilinear(image, cx + d * c, cy + d * s);
  if (!b) return std::nullopt;
  const auto e = SampleBilinear(image, cx + (d + 0.5) * c, cy + (d + 0.5) * s);
  if (!e) return std::nullopt;
  return std::max(std::min(*a, *b), std::min(std::max(*a, *b), *e));
}

// Difference of the axes of the rim, relative to the radius: the residuals
// of the flagged points about the circle, fitted by c + a cos 2t + b sin 2t
// over their direction t, give an ellipse whose axes differ by 2 hypot(a, b).
// The fit c + a cos 2t + b sin 2t of the residuals of the flagged points
// about the circle: {c, a, b}; none with fewer than 8 points or a singular fit.
std::optional<std::array<double, 3>> EllipseTerms(std::span<const TRimPoint> points,
                                                  std::span<const std::uint8_t> flagged, const TCircleFit& circle) {
  double m[3][4] = {};
  int n = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    if (!flagged[k]) continue;
    const double dx = points[k].X - circle.CentreX, dy = points[k].Y - circle.CentreY;
    const double t = std::atan2(dy, dx), res = std::hypot(dx, dy) - circle.Radius;
    const double f[3] = {1, std::cos(2 * t), std::sin(2 * t)};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += f[i] * f[j];
      m[i][3] += f[i] * res;
    }
    ++n;
  }
  if (n < 8 || !(circle.Radius > 0)) return std::nullopt;
  for (int c = 0; c < 3; ++c) {  // Gauss-Jordan with partial pivoting
    int pivot = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    std::swap(m[c], m[pivot]);
    if (std::fabs(m[c][c]) < 1e-12) return std::nullopt;
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double factor = m[r][c] / m[c][c];
      for (int j = c; j < 4; ++j) m[r][j] -= factor * m[c][j];
    }
  }
  return std::array<double, 3>{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
}

double RimEllipticity(std::span<const TRimPoint> points, std::span<const std::uint8_t> flagged,
                      const TCircleFit& circle) {
  const auto terms = EllipseTerms(points, flagged, circle);
  return terms ? 2 * std::hypot((*terms)[1], (*terms)[2]) / circle.Radius : 0;
}

// Rms of the flagged points about the circle and about the ellipse of
// EllipseTerms; {0, 0} without that ellipse.
std::array<double, 2> CircleAndEllipseRms(std::span<const TRimPoint> points, std::span<const std::uint8_t> flagged,
                                          const TCircleFit& circle) {
  const auto terms = EllipseTerms(points, flagged, circle);
  if (!terms) return {0, 0};
  double sumCircle = 0, sumEllipse = 0;
  int n = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    if (!flagged[k]) continue;
    const double dx = points[k].X - circle.CentreX, dy = points[k].Y - circle.CentreY;
    const double t = std::atan2(dy, dx), res = std::hypot(dx, dy) - circle.Radius;
    const double e = res - ((*terms)[0] + (*terms)[1] * std::cos(2 * t) + (*terms)[2] * std::sin(2 * t));
    sumCircle += res * res;
    sumEllipse += e * e;
    ++n;
  }
  return {std::sqrt(sumCircle / n), std::sqrt(sumEllipse / n)};
}

bool CentreWithin(double x0, double y0, double x1, double y1, double limit) {
  return std::hypot(x1 - x0, y1 - y0) <= limit;
}

// One outside-in rim search around the circle (cx, cy, r) on the smoothed
// image held in `smooth`, whose pixel (0, 0) is pixel (ox, oy) of the full
// image of size w x h.
struct TOutsideResult {
  TCircleFit Circle;
  double Sigma = 0;
  double KeptShare = 0;
};

// SampleBilinear of an image, and whether it gives a value.
struct TImageSampler {
  const TDoubleImage& Image;
  std::optional<double> operator()(double x, double y) const { return SampleBilinear(Image, x, y); }
  bool Inside(double x, double y) const { return BilinearInside(Image, x, y); }
  void Prefetch(double x, double y) const { PrefetchBilinear(Image, x, y); }
};

// MakeSampler() gives, on each thread, a sampler(x, y) of the smoothed
// image at full-image coordinates (nullopt outside it), whose Inside(x, y)
// tells whether it gives a value there.
template <class TMakeSampler>
std::optional<TOutsideResult> OutsideInSearch(const TMakeSampler& makeSampler, int w, int h, double lo, double hi,
                                              double extra, double cx, double cy, double r) {
  constexpr int kRays = 720;
  const double range = hi - lo;
  std::vector<TRimPoint> points(kRays);
  std::vector<double> distance(kRays, 0.0);
  std::vector<std::uint8_t> has(kRays, 0);
  const int innerOffset = int(RoundEven((2 + extra) * 4));
  const int needOffset = int(RoundEven((6 + extra) * 4));
  const int backOffset = int(RoundEven((3 + extra) * 4));
  ParallelFor(kRays, [&](int k) {
    const double theta = kTwoPi * k / kRays;
    const double c = std::cos(theta), s = std::sin(theta);
    double reach = 1.3 * r;
    if (std::fabs(c) > 1e-9) reach = std::min(reach, c > 0 ? (w - 1 - cx) / c : -cx / c);
    if (std::fabs(s) > 1e-9) reach = std::min(reach, s > 0 ? (h - 1 - cy) / s : -cy / s);
    const double m = reach - 0.5;
    if (!(m >= 1.06 * r + 6)) return;
    auto sample = makeSampler();
    // The samples from m inwards, up to 0.7 r or the first one outside the
    // image, are taken when the search first reads them.
    const int n = LeadingInside(ToInt(std::ceil((m - 0.7 * r) / 0.25)) + 2, [&](int j) {
      const double d = m - 0.25 * j;
      return d > 0.7 * r && sample.Inside(cx + d * c, cy + d * s);
    });
    if (n < 48) return;
    thread_local std::vector<double> values;
    thread_local std::vector<std::uint8_t> taken;
    values.assign(size_t(n), 0.0);
    taken.assign(size_t(n), 0);
    const auto v = [&](int j) {
      if (!taken[size_t(j)]) {
        const double d = m - 0.25 * j;
        values[size_t(j)] = *sample(cx + d * c, cy + d * s);
        taken[size_t(j)] = 1;
        // The search walks inwards: the pixels a few steps on are fetched
        // from memory meanwhile.
        if (j + kAhead < n) sample.Prefetch(cx + (d - 0.25 * kAhead) * c, cy + (d - 0.25 * kAhead) * s);
      }
      return values[size_t(j)];
    };
    std::vector<double> part(16);
    const auto medianFrom = [&](int first) {
      for (int j = 0; j < 16; ++j) part[size_t(j)] = v(first + j);
      return Median(part);
    };
    const double outer = medianFrom(0);
    int kk = -1;
    for (int j = 0; j < n; ++j)
      if (v(j) > outer + 0.12 * range) {
        kk = j;
        break;
      }
    if (kk < 0 || !(kk + 24 < n) || !(kk + needOffset < n)) return;
    const int a0 = kk + innerOffset;
    if (a0 + 16 > n) return;
    double inner = medianFrom(a0);
    if (!(inner - outer >= 0.15 * range)) return;
    // A vignetted plateau still rises inwards there: its level at the rim,
    // extrapolated from a second median 4 px further in, puts the threshold
    // half-way up the edge itself (the median inside would pull it inwards).
    // Bands that darken further in leave the inner level as it is, and so
    // does noise that needed extra smoothing (its medians would only add
    // their scatter).
    if (extra == 0 && a0 + 32 <= n) {
      const double deeper = medianFrom(a0 + 16);
      if (deeper > inner) inner = std::max(inner - (deeper - inner), 0.5 * (inner + outer));
    }
    const double t = 0.5 * (inner + outer);
    const int c0 = std::max(1, kk - backOffset);
    int dIndex = -1;
    for (int j = c0; j < n; ++j)
      if (v(j) >= t) {
        dIndex = j;
        break;
      }
    if (dIndex <= c0 || !(v(dIndex - 1) < t)) return;
    const double lower = v(dIndex - 1), upper = v(dIndex);
    const double dist = m - (dIndex - 1) * 0.25 - (t - lower) * 0.25 / std::max(upper - lower, 1e-12);
    distance[size_t(k)] = dist;
    points[size_t(k)] = {cx + dist * c, cy + dist * s};
    has[size_t(k)] = 1;
  });
  std::vector<double> dists;
  for (int k = 0; k < kRays; ++k)
    if (has[size_t(k)]) dists.push_back(distance[size_t(k)]);
  const int count = int(dists.size());
  if (count <= 47) return std::nullopt;

  // The outermost strong peak of the distance histogram.
  std::vector<double> sorted = dists;
  const double median = Median(sorted);
  const double dmin = *std::min_element(dists.begin(), dists.end());
  const double dmax = *std::max_element(dists.begin(), dists.end());
  const double binWidth = 0.01 * median;
  if (!(binWidth > 0)) return std::nullopt;
  const int bins = ToInt(std::floor((dmax - dmin) / binWidth)) + 1;
  std::vector<double> histogram(size_t(bins), 0.0), smoothed(size_t(bins), 0.0);
  for (double d : dists) histogram[size_t(std::clamp(ToInt(std::floor((d - dmin) / binWidth)), 0, bins - 1))] += 1;
  for (int b = 0; b < bins; ++b) {
    double sum = histogram[size_t(b)];
    if (b > 0) sum += histogram[size_t(b - 1)];
    if (b + 1 < bins) sum += histogram[size_t(b + 1)];
    smoothed[size_t(b)] = sum / (1 + (b > 0) + (b + 1 < bins));  // mean over the bins that exist
  }
  const double largest = *std::max_element(smoothed.begin(), smoothed.end());
  int peak = -1;
  for (int b = bins - 1; b >= 0; --b)
    if (smoothed[size_t(b)] >= 0.4 * largest && smoothed[size_t(b)] >= 0.1 * count) {
      peak = b;
      break;
    }
  if (peak < 0) return std::nullopt;
  while (peak > 0 && smoothed[size_t(peak - 1)] > smoothed[size_t(peak)]) --peak;
  const double peakCentre = dmin + (peak + 0.5) * binWidth;
  std::vector<std::uint8_t> kept(kRays, 0);
  int keptCount = 0;
  for (int k = 0; k < kRays; ++k)
    if (has[size_t(k)] && std::fabs(distance[size_t(k)] - peakCentre) <= 0.03 * median) {
      kept[size_t(k)] = 1;
      ++keptCount;
    }
  if (keptCount <= 47) return std::nullopt;

  const auto robust = RobustCircleFit(points, has, kept, 6, 0.1, 48);
  if (!robust) return std::nullopt;
  const TCircleFit& circle = robust->Circle;
  if (!(circle.Radius > 0) || std::fabs(circle.Radius - r) > 0.15 * r ||
      !CentreWithin(cx, cy, circle.CentreX, circle.CentreY, 0.15 * r))
    return std::nullopt;
  return TOutsideResult{circle, robust->Sigma, double(robust->Kept) / kRays};
}

// RefineRimFromOutside on an image smoothed by max(1, smoothing), read
// through the samplers of MakeSampler; the full image is w x h. rimExtra,
// when above the smoothing's own, widens the search's offsets for a soft
// rim (px).
template <class TMakeSampler>
bool RefineRimFromOutsideSmoothed(const TMakeSampler& makeSampler, int w, int h, double lo, double hi,
                                  double smoothing, double& centreX, double& centreY, double& radius,
                                  double rimExtra = 0) {
  const double cx = centreX, cy = centreY, r = radius;
  if (!(r > 0)) return false;
  const double extra = std::max(2 * (std::max(1.0, smoothing) - 1), rimExtra);
  const auto first = OutsideInSearch(makeSampler, w, h, lo, hi, extra, cx, cy, r);
  if (!first) return false;
  const auto second = OutsideInSearch(makeSampler, w, h, lo, hi, extra, first->Circle.CentreX,
                                      first->Circle.CentreY, first->Circle.Radius);
  if (!second) return false;
  const TCircleFit& c = second->Circle;
  if (second->KeptShare < 0.2 || second->Sigma > 0.015 * c.Radius || std::fabs(c.Radius - r) > 0.15 * r) return false;
  const double tolerance = smoothing > 1 ? 0.0025 : 0.01;
  if (std::fabs(c.Radius - r) <= tolerance * r && CentreWithin(cx, cy, c.CentreX, c.CentreY, tolerance * r))
    return false;
  centreX = c.CentreX;
  centreY = c.CentreY;
  radius = c.Radius;
  return true;
}

}  // namespace

namespace {

void BuildDiscImage(const TDoubleImage& image, double lo, double hi, int& closingRadius, TDiscImage& disc,
                    TTileBound* bound);

}  // namespace

TDoubleImage PrepareDiscImage(const TDoubleImage& image, int& closingRadius) {
  TDoubleImage result;
  PrepareDiscImage(image, closingRadius, result);
  return result;
}

void PrepareDiscImage(const TDoubleImage& image, int& closingRadius, TDoubleImage& result) {
  PrepareDiscImage(image, ImagePercentile(image, 5), ImagePercentile(image, 99.5), closingRadius, result);
}

void PrepareDiscImage(const TDoubleImage& image, double lo, double hi, int& closingRadius, TDoubleImage& result) {
  TDiscImage disc;
  BuildDiscImage(image, lo, hi, closingRadius, disc, nullptr);
  if (&result == &image || Width(result) != disc.Width || Height(result) != disc.Height)
    result = TDoubleImage(disc.Height, disc.Width);
  ParallelFor(disc.Height, [&](int y) { disc.RowInto(y, 0, disc.Width - 1, result.Row(y)); });
}

namespace {

// The disc image of PrepareDiscImage, with its tile bounds when asked.
// Disc's buffer is used again when it has the room.
void BuildDiscImage(const TDoubleImage& image, double lo, double hi, int& closingRadius, TDiscImage& disc,
                    TTileBound* bound) {
  const int w = Width(image), h = Height(image);
  const double threshold = lo + 0.25 * (hi - lo);
  std::vector<long> rowCount(size_t(h), 0);
  ParallelFor(h, [&](int y) {
    const double* row = image.Row(y);
    long c = 0;
    for (int x = 0; x < w; ++x) c += row[x] > threshold;
    rowCount[size_t(y)] = c;
  });
  long bright = 0;
  for (long c : rowCount) bright += c;
  float size = 2.0f * std::sqrt(2.0f * float(bright) / float(M_PI));
  size = std::min(size, float(std::min(w, h)));
  const double d = size;
  closingRadius = int(std::max(2L, RoundEven(0.3 * d)));
  const int factor = int(std::max(1L, RoundEven(d / 250)));

  TDoubleImage reduced;
  if (factor == 1) {
    reduced = GaussianSmooth(image, 1);
  } else {
    const int rw = std::max(1, w / factor), rh = std::max(1, h / factor);
    reduced.Resize(rh, rw);
    ParallelFor(rh, [&](int yr) {
      const int yb = yr * factor, ye = std::min(h, yb + factor);
      for (int xr = 0; xr < rw; ++xr) {
        const int xb = xr * factor, xe = std::min(w, xb + factor);
        double sum = 0;
        for (int y = yb; y < ye; ++y) {
          const double* row = image.Row(y);
          for (int x = xb; x < xe; ++x) sum += row[x];
        }
        const long count = long(ye - yb) * long(xe - xb);
        reduced[yr][xr] = count > 0 ? sum / double(count) : lo;
      }
    });
  }
  const int rr = int(std::max(2L, RoundEven(double(closingRadius) / factor)));
  const int pad = rr + 2;
  TDoubleImage padded(Height(reduced) + 2 * pad, Width(reduced) + 2 * pad, lo);
  for (int y = 0; y < Height(reduced); ++y)
    std::copy(reduced.Row(y), reduced.Row(y) + Width(reduced), padded.Row(y + pad) + pad);
  const TDoubleImage closed = DiscClosing(padded, rr);

  // SampleBilinear of the closed image at ((x + 0.5) / factor - 0.5 + pad,
  // (y + 0.5) / factor - 0.5 + pad), with the column terms worked out once.
  const TBilinearAxis columns = BilinearAxis(w, Width(closed), [&](int x) { return (x + 0.5) / factor - 0.5 + pad; });
  disc.Rows = BilinearAxis(h, Height(closed), [&](int y) { return (y + 0.5) / factor - 0.5 + pad; });
  const TBilinearAxis& rows = disc.Rows;
  disc.Width = w;
  disc.Height = h;
  disc.Lo = lo;
  // The inside columns form one run (the positions grow with x). Each
  // closed row that an inside row blends is interpolated along the columns
  // once; the rows then only blend two of them.
  int xa = 0;
  while (xa < w && !columns.Inside[size_t(xa)]) ++xa;
  int xb = xa;
  while (xb < w && columns.Inside[size_t(xb)]) ++xb;  // columns xa..xb-1
  disc.Xa = xa;
  disc.Xb = xb;
  int firstRow = std::numeric_limits<int>::max(), lastRow = -1;  // closed rows blended
  for (int y = 0; y < h; ++y)
    if (rows.Inside[size_t(y)]) {
      firstRow = std::min(firstRow, rows.Index[size_t(y)]);
      lastRow = std::max(lastRow, rows.Index[size_t(y)] + 1);
    }
  disc.FirstRow = lastRow >= 0 ? firstRow : 0;
  disc.Interpolated.Reshape(std::max(0, lastRow - disc.FirstRow + 1), w);  // columns outside xa..xb-1 stay unset
  ParallelFor(Height(disc.Interpolated), [&](int i) {
    const double* r = closed.Row(disc.FirstRow + i);
    double* out = disc.Interpolated.Row(i);
    for (int x = xa; x < xb; ++x) {
      const int ix = columns.Index[size_t(x)];
      const double tx = columns.Fraction[size_t(x)];
      out[x] = r[ix] + (r[ix + 1] - r[ix]) * tx;
    }
  });
  if (!bound) return;
  // A band of rows is a row of tiles.
  const int tileColumns = (w + kRowBand - 1) / kRowBand, bands = RowBandCount(0, h - 1);
  std::vector<double> largestAbs(size_t(bands), 0.0);
  bound->Columns = tileColumns;
  bound->Rows = bands;
  bound->Largest.assign(size_t(tileColumns) * size_t(bands), -std::numeric_limits<double>::infinity());
  ParallelFor(bands, [&](int band) {
    int topIndex = -1;  // the closed row of the last pair taken
    // The band's tiles bound its pixels by the values they blend: lo
    // outside the closed image, and the two interpolated closed rows inside
    // it (a blend lies between them, but for rounding), taken once per pair.
    double* largest = bound->Largest.data() + size_t(band) * size_t(tileColumns);
    const auto addValue = [&](int c, double v) {
      double& m = largest[c];
      m = (m != m || v != v) ? std::numeric_limits<double>::quiet_NaN() : std::max(m, v);
      largestAbs[size_t(band)] = std::max(largestAbs[size_t(band)], std::fabs(v));
    };
    const auto addLo = [&](int x0, int x1) {  // columns x0..x1 - 1 hold lo
      if (x0 < x1)
        for (int c = x0 / kRowBand; c <= (x1 - 1) / kRowBand; ++c) addValue(c, lo);
    };
    const auto addPair = [&](const double* t, const double* b) {
      for (int c = xa / kRowBand; xa < xb && c <= (xb - 1) / kRowBand; ++c) {
        double m = -std::numeric_limits<double>::infinity(), a = 0;
        bool nan = false;
        for (int x = std::max(xa, c * kRowBand); x < std::min(xb, (c + 1) * kRowBand); ++x) {
          m = std::max(m, std::max(t[x], b[x]));
          a = std::max(a, std::max(std::fabs(t[x]), std::fabs(b[x])));
          nan |= t[x] != t[x] || b[x] != b[x];
        }
        addValue(c, nan ? std::numeric_limits<double>::quiet_NaN() : m);
        largestAbs[size_t(band)] = std::max(largestAbs[size_t(band)], a);
      }
    };
    bool loAdded = false, sidesAdded = false;
    const int first = band * kRowBand, last = std::min(h - 1, first + kRowBand - 1);
    for (int y = first; y <= last; ++y) {
      if (!rows.Inside[size_t(y)]) {
        if (!loAdded) addLo(0, w);
        loAdded = true;
        continue;
      }
      const int index = rows.Index[size_t(y)];
      if (index != topIndex) {
        topIndex = index;
        const double* t = disc.Top(y);
        addPair(t, t + w);
      }
      if (!sidesAdded) {
        addLo(0, xa);
        addLo(xb, w);
      }
      sidesAdded = true;
    }
  });
  // A pixel, and a bilinear sample of pixels, is off the exact blend of the
  // values it blends by a few units in the last place of the largest
  // magnitude among them.
  const double largestValue = bands > 0 ? *std::max_element(largestAbs.begin(), largestAbs.end()) : 0.0;
  bound->Margin = std::isfinite(largestValue) ? 1e-12 * largestValue : std::numeric_limits<double>::infinity();
}

// The start circle of MeasureDisc: the centroid of the pixels at or above
// level, and the radius at which an annulus with the obstruction ratio eps
// has their area. None with 29 such pixels or fewer. Bound, when given,
// holds the image's tile bounds.
template <class TImg>
std::optional<TCircleFit> BrightPixelCircle(const TImg& image, const TTileBound* bound, double level, double eps) {
  const int w = Width(image), h = Height(image);
  std::vector<double> rowCount(static_cast<size_t>(h)), rowSumX(static_cast<size_t>(h)), rowSumY(static_cast<size_t>(h));
  ParallelFor(h, [&](int y) {
    // Whole numbers: the count and the column sum of a row are exact in
    // either type, so they are summed in integers without a branch, and
    // only over the tiles that reach the level.
    long c = 0, sx = 0;
    const auto add = [&](int x0, int x1) {
      const double* row = RowOf(image, y, x0, x1);
      for (int x = x0; x <= x1; ++x) {
        const long bright = row[x] >= level;
        c += bright;
        sx += bright * x;
      }
    };
    if (bound) bound->ForRunsReaching(y, w, level, add);
    else add(0, w - 1);
    rowCount[size_t(y)] = double(c);
    rowSumX[size_t(y)] = double(sx);
    rowSumY[size_t(y)] = double(c) * y;
  });
  double count = 0, sumX = 0, sumY = 0;
  for (int y = 0; y < h; ++y) {
    count += rowCount[size_t(y)];
    sumX += rowSumX[size_t(y)];
    sumY += rowSumY[size_t(y)];
  }
  if (count <= 29) return std::nullopt;
  return TCircleFit{sumX / count, sumY / count, std::sqrt(count / ((1 - eps * eps) * M_PI))};
}

// The plateau of MeasureDisc: the median of the annulus about (cx, cy)
// between the obstruction and 0.75 r, whose pixels are gathered into
// scratch. Writes Plateau and HalfLevel of d; false with its message when
// the annulus is too small or not above the background.
template <class TImg>
bool MeasurePlateau(const TImg& image, double cx, double cy, double r, double eps, std::vector<double>& scratch,
                    TDiscMeasurement& d) {
  const int w = Width(image), h = Height(image);
  const double outer = 0.75 * r, inner = (eps + 0.15 * (1 - eps)) * r;
  const int y0 = std::max(0, ToInt(std::floor(cy - outer))), y1 = std::min(h - 1, ToInt(std::ceil(cy + outer)));
  const int x0 = std::max(0, ToInt(std::floor(cx - outer))), x1 = std::min(w - 1, ToInt(std::ceil(cx + outer)));
  // Per row the annulus is a run of columns less the run inside it. The runs
  // come first, so that each row then copies its pixels straight to their
  // place in the list (in row order).
  struct TRuns {
    int First = 1, Last = 0, HoleFirst = 1, HoleLast = 0;  // inclusive; empty when first > last
    size_t Count() const {
      if (First > Last) return 0;
      if (HoleFirst > HoleLast) return size_t(Last - First + 1);
      return size_t(HoleFirst - First) + size_t(Last - HoleLast);
    }
  };
  const int rows = std::max(0, y1 - y0 + 1);
  std::vector<TRuns> runs(static_cast<size_t>(rows));
  ForEachRow(y0, y1, [&](int y) {
    const double dy2 = (y - cy) * (y - cy);
    const auto dist = [&](int x) { return std::sqrt((x - cx) * (x - cx) + dy2); };
    TRuns& run = runs[size_t(y - y0)];
    std::tie(run.First, run.Last) = RunAbout(x0, x1, cx, [&](int x) { return dist(x) <= outer; });
    if (run.First > run.Last) return;
    std::tie(run.HoleFirst, run.HoleLast) =
        RunAbout(run.First, run.Last, cx, [&](int x) { return !(dist(x) >= inner); });
  });
  std::vector<size_t> start(size_t(rows) + 1, 0);
  for (int i = 0; i < rows; ++i) start[size_t(i) + 1] = start[size_t(i)] + runs[size_t(i)].Count();
  std::vector<double>& plateau = scratch;
  ResizeReusing(plateau, start.back());  // every value is written below
  ForEachRow(y0, y1, [&](int y) {
    const TRuns& run = runs[size_t(y - y0)];
    if (run.First > run.Last) return;
    const double* row = RowOf(image, y, run.First, run.Last);
    double* out = plateau.data() + start[size_t(y - y0)];
    if (run.HoleFirst > run.HoleLast) {
      std::copy(row + run.First, row + run.Last + 1, out);
    } else {
      out = std::copy(row + run.First, row + run.HoleFirst, out);
      std::copy(row + run.HoleLast + 1, row + run.Last + 1, out);
    }
  });
  if (plateau.size() <= 19) {
    d.Message = "plateau region too small";
    return false;
  }
  d.Plateau = Median(plateau);
  if (!(d.Plateau - d.Background > std::max(3 * d.Noise, 1e-12))) {
    d.Message = "plateau not above background";
    return false;
  }
  d.HalfLevel = d.Background + 0.5 * (d.Plateau - d.Background);
  return true;
}

constexpr int kDiscRays = 180;

// The rim points of MeasureDisc on kDiscRays rays from (cx, cy): walking
// inwards from outside the level half, the first position whose samples 0,
// 0.5 and 1 px further in all reach it, interpolated between the steps.
// Has flags the rays with a point. Bound, when given, holds the image's
// tile bounds.
template <class TImg>
void DiscRimPoints(const TImg& image, const TTileBound* bound, double cx, double cy, double r, double eps,
                   double half, std::vector<TRimPoint>& points, std::vector<std::uint8_t>& has) {
  const double u = std::max((eps + 0.1) * r, 0.5 * r);
  points.assign(kDiscRays, TRimPoint{});
  has.assign(kDiscRays, 0);
  ParallelFor(kDiscRays, [&](int k) {
    const double theta = kTwoPi * k / kDiscRays;
    const double c = std::cos(theta), s = std::sin(theta);
    auto sample = [&](double dist) { return RaySample3(image, cx, cy, c, s, dist); };
    double dist = 1.4 * r;
    std::optional<double> v;
    for (;; dist -= 0.25) {
      if (dist <= u) return;
      v = sample(dist);
      if (v) break;
    }
    while (*v >= half) {
      if (dist + 0.25 > 3 * r) return;
      const auto next = sample(dist + 0.25);
      if (!next) return;
      dist += 0.25;
      v = next;
    }
    double outerValue = *v;  // sample at dist + 0.25 for the next inward step
    // Whether the kSkip steps from dist inwards all lie beyond u, give
    // samples, and give samples below half by the tile bounds (with them
    // given): none of them is then the rim, and the walk passes over them.
    constexpr int kSkip = 16;
    const auto passable = [&](double from) {
      if (!bound) return false;
      const double to = from - 0.25 * (kSkip - 1);
      if (!(to > u)) return false;
      const double x0 = cx + (from + 0.5) * c, y0 = cy + (from + 0.5) * s;
      const double x1 = cx + (to - 0.5) * c, y1 = cy + (to - 0.5) * s;
      return BilinearInside(image, x0, y0) && BilinearInside(image, x1, y1) &&
             bound->AllBelow(x0, y0, x1, y1, [&](double b) { return b < half; });
    };
    for (dist -= 0.25;; dist -= 0.25) {
      if (passable(dist)) {
        for (int step = 1; step < kSkip; ++step) dist -= 0.25;
        outerValue = *sample(dist);
        continue;
      }
      if (dist <= u) return;
      const auto a = sample(dist);
      if (!a) return;
      if (*a >= half) {
        const auto b = sample(dist - 0.5);
        const auto cc = sample(dist - 1);
        if (!b || !cc) return;
        if (*b >= half && *cc >= half) {
          double pos = dist;
          if (*a != outerValue) pos += 0.25 * (*a - half) / (*a - outerValue);
          points[size_t(k)] = {cx + pos * c, cy + pos * s};
          has[size_t(k)] = 1;
          return;
        }
      }
      outerValue = *a;
    }
  });
}

// The clipped circle fit of MeasureDisc to the rim points of the rays
// flagged in has: up to five rounds, each keeping the points within
// max(3 rms, 0.15 px) of the last circle. Writes EdgeCount, RejectedCount
// and EdgeRms of d; false with its message when too few points are found
// or kept, or a fit fails.
bool FitDiscRim(const std::vector<TRimPoint>& points, const std::vector<std::uint8_t>& has, TDiscMeasurement& d,
                TCircleFit& circle) {
  int found = 0;
  for (auto f : has) found += f;
  if (found <= 29) {
    d.Message = "too few edge points";
    return false;
  }
  std::vector<TRimPoint> pts;
  for (int k = 0; k < kDiscRays; ++k)
    if (has[size_t(k)]) pts.push_back(points[size_t(k)]);
  std::vector<std::uint8_t> in(pts.size(), 1);
  std::vector<double> residuals;
  double rms = 0;
  for (int round = 0; round < 5; ++round) {
    const auto fit = FitCircleAlgebraic(pts, in, 6, 1e-12);
    if (!fit) {
      d.Message = "circle fit failed";
      return false;
    }
    circle = *fit;
    CircleResiduals(pts, circle, residuals);
    double sum2 = 0;
    int n = 0;
    for (size_t i = 0; i < pts.size(); ++i)
      if (in[i]) {
        sum2 += residuals[i] * residuals[i];
        ++n;
      }
    rms = std::sqrt(sum2 / (n > 3 ? n - 3 : 1));
    const double limit = std::max(3 * rms, 0.15);
    bool changed = false;
    for (size_t i = 0; i < pts.size(); ++i) {
      const std::uint8_t now = std::fabs(residuals[i]) <= limit ? 1 : 0;
      if (now != in[i]) changed = true;
      in[i] = now;
    }
    if (!changed) break;
  }
  int kept = 0;
  for (auto f : in) kept += f;
  if (kept <= 29) {
    d.Message = "too few edge points after clipping";
    return false;
  }
  d.EdgeCount = kept;
  d.RejectedCount = (kDiscRays - found) + (int(pts.size()) - kept);
  d.EdgeRms = rms;
  return true;
}

// The flux test of MeasureDisc: whether the pixels within 1.15 r of
// (cx, cy), each capped at 4 times the plateau's height, hold more light
// than the background.
template <class TImg>
bool HasFlux(const TImg& image, const TDiscMeasurement& d, double cx, double cy, double r) {
  const int w = Width(image), h = Height(image);
  const double cap = d.Background + 4 * (d.Plateau - d.Background);
  const double limit = 1.15 * r;
  const int y0 = std::max(0, ToInt(std::floor(cy - limit))), y1 = std::min(h - 1, ToInt(std::ceil(cy + limit)));
  const int x0 = std::max(0, ToInt(std::floor(cx - limit))), x1 = std::min(w - 1, ToInt(std::ceil(cx + limit)));
  std::vector<double> rowTotal(static_cast<size_t>(std::max(0, y1 - y0 + 1)), 0.0);
  ParallelFor(y1 - y0 + 1, [&](int j) {
    const int y = y0 + j;
    const double* row = RowOf(image, y, x0, x1);
    const double dy2 = (y - cy) * (y - cy);
    double sum = 0;
    for (int x = x0; x <= x1; ++x)
      if ((x - cx) * (x - cx) + dy2 <= limit * limit) sum += std::min(row[x], cap) - d.Background;
    rowTotal[size_t(j)] = sum;
  });
  double total = 0;
  for (double v : rowTotal) total += v;
  return total > 0;
}

// MeasureDisc from step 3 on, with the background level and noise and the
// 99.8 % quantile (top) given; the plateau pixels are gathered into scratch.
// Bound, when given, holds the image's tile bounds.
template <class TImg>
TDiscMeasurement MeasureDiscAbove(const TImg& image, const TTileBound* bound, double eps,
                                  const TBandLevel& band, double top, std::vector<double>& scratch) {
  TDiscMeasurement d;
  d.Background = band.Background;
  d.Noise = band.Noise;
  if (!(top - d.Background > std::max(5 * d.Noise, 1e-12))) {
    d.Message = "no disc above background";
    return d;
  }
  const auto start = BrightPixelCircle(image, bound, d.Background + 0.3 * (top - d.Background), eps);
  if (!start) {
    d.Message = "disc too small";
    return d;
  }
  double cx = start->CentreX, cy = start->CentreY, r = start->Radius;
  // Twice: plateau, rim points and their circle about the last circle.
  std::vector<TRimPoint> points;
  std::vector<std::uint8_t> has;
  for (int pass = 0; pass < 2; ++pass) {
    if (!MeasurePlateau(image, cx, cy, r, eps, scratch, d)) return d;
    DiscRimPoints(image, bound, cx, cy, r, eps, d.HalfLevel, points, has);
    TCircleFit circle;
    if (!FitDiscRim(points, has, d, circle)) return d;
    cx = circle.CentreX;
    cy = circle.CentreY;
    r = circle.Radius;
  }
  if (!HasFlux(image, d, cx, cy, r)) {
    d.Message = "no flux in disc";
    return d;
  }
  d.CentreX = cx;
  d.CentreY = cy;
  d.Radius = r;
  d.Valid = true;
  d.Message.clear();
  return d;
}

// MeasureDisc; bound, when given, holds the image's tile bounds. The border
// band's pixels, then the plateau's, go into band, whose memory is used
// again when it has the room.
template <class TImg>
TDiscMeasurement MeasureDiscOf(const TImg& image, const TTileBound* bound, double obstructionRatio,
                               bool darkBorder, std::vector<double>& band) {
  const int w = Width(image), h = Height(image);
  if (w < 16 || h < 16) {
    TDiscMeasurement d;
    d.Message = "image too small";
    return d;
  }
  const double eps = std::isnan(obstructionRatio) ? 0.0 : std::clamp(obstructionRatio, 0.0, 0.9);

  // Background and noise of the border band.
  const int e = std::max(2, std::min(w, h) / 16);
  // The band's pixels in row-major order: whole rows at the top and the
  // bottom, e pixels at each end of the rows between.
  const auto firstOfRow = [&](int y) {
    const size_t full = size_t(w), sides = size_t(2 * e);
    if (y <= e) return size_t(y) * full;
    if (y <= h - e) return size_t(e) * full + size_t(y - e) * sides;
    return size_t(e) * full + size_t(h - 2 * e) * sides + size_t(y - (h - e)) * full;
  };
  const size_t bandSize = firstOfRow(h);
  ResizeReusing(band, bandSize);  // every value is written below
  ForEachRow(0, h - 1, [&](int y) {
    double* out = band.data() + firstOfRow(y);
    if (y < e || y >= h - e) {
      const double* row = RowOf(image, y, 0, w - 1);
      std::copy(row, row + w, out);
    } else {
      const double* left = RowOf(image, y, 0, e - 1);
      std::copy(left, left + e, out);
      const double* right = RowOf(image, y, w - e, w - 1);
      std::copy(right + w - e, right + w, out + e);
    }
  });
  TBandLevel level;
  double top = 0;  // independent of the band level
  ParallelFor(2, [&](int part) {
    if (part == 0) level = LevelOf(band);
    else top = ExactImageQuantile(image, 0.998, bound);
  });
  // The band's buffer, done with, takes the plateau pixels.
  TDiscMeasurement d = MeasureDiscAbove(image, bound, eps, level, top, band);
  if (darkBorder && !d.Valid && (d.Message == "no disc above background" || d.Message == "plateau not above background")) {
    const TBandLevel dark = DarkBorderLevel(image, e);
    if (dark.Noise < 0.5 * level.Noise) {
      TDiscMeasurement second = MeasureDiscAbove(image, bound, eps, dark, top, band);
      if (second.Valid) return second;
    }
  }
  return d;
}

}  // namespace

TDiscMeasurement MeasureDisc(const TDoubleImage& image, double obstructionRatio, bool darkBorder) {
  std::vector<double> band;
  return MeasureDiscOf(image, nullptr, obstructionRatio, darkBorder, band);
}

namespace {

// Rays whose rim point lies within tolerance of the circle; the score is
// their number less the number of points farther out. Bands that hook round
// near the rim or bars that meet it leave dark patches that pull rim points
// inwards, never outwards, so a circle with bright rim beyond it is unlikely.
int ConsensusOf(std::span<const TRimPoint> points, std::span<const std::uint8_t> has, const TCircleFit& c,
                double tolerance, std::vector<std::uint8_t>* in, bool penaliseBeyond = true) {
  int score = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    bool near = false;
    if (has[k]) {
      const double res = std::hypot(points[k].X - c.CentreX, points[k].Y - c.CentreY) - c.Radius;
      near = std::fabs(res) <= tolerance;
      score += near ? 1 : res > tolerance && penaliseBeyond ? -1 : 0;
    }
    if (in) (*in)[k] = near;
  }
  return score;
}

// Rays that agree on one circle, from circles through triples of rim points
// spread round the rim: the start of the clipped fit when dark patches at
// the rim cover so much of it that a fit of all points is pulled inwards.
// Empty when no circle gathers at least minimum rays.
std::vector<std::uint8_t> RimConsensus(std::span<const TRimPoint> points, std::span<const std::uint8_t> has,
                                       double radius, int minimum, bool penaliseBeyond = true) {
  std::vector<int> index;
  for (size_t k = 0; k < points.size(); ++k)
    if (has[k]) index.push_back(int(k));
  const int n = int(index.size());
  if (n < 3) return {};
  const double tolerance = std::max(1.5, 0.006 * radius);
  constexpr double kSpreads[][2] = {{1.0 / 3, 2.0 / 3}, {1.0 / 4, 1.0 / 2}, {1.0 / 2, 3.0 / 4}, {1.0 / 6, 1.0 / 2},
                                    {1.0 / 8, 3.0 / 8}, {1.0 / 4, 5.0 / 8}};
  int best = std::numeric_limits<int>::min();
  TCircleFit bestCircle;
  for (int i = 0; i < n; i += 2)
    for (const auto& spread : kSpreads) {
      const int j = (i + int(spread[0] * n)) % n, k = (i + int(spread[1] * n)) % n;
      if (j == i || k == i || j == k) continue;
      const auto c = CircleThrough(points[size_t(index[size_t(i)])], points[size_t(index[size_t(j)])],
                                   points[size_t(index[size_t(k)])]);
      if (!c || !(c->Radius > 0.5 * radius && c->Radius < 1.5 * radius)) continue;
      const int score = ConsensusOf(points, has, *c, tolerance, nullptr, penaliseBeyond);
      if (score > best) {
        best = score;
        bestCircle = *c;
      }
    }
  if (best < minimum) return {};
  std::vector<std::uint8_t> in(points.size(), 0);
  for (int round = 0; round < 3; ++round) {
    ConsensusOf(points, has, bestCircle, tolerance, &in, penaliseBeyond);
    const auto fit = FitCircleAlgebraic(points, in, 8, 1e-30);
    if (!fit) return {};
    bestCircle = *fit;
  }
  ConsensusOf(points, has, bestCircle, tolerance, &in, penaliseBeyond);
  return in;
}

// RefineRimByProfiles; with the tile bounds of the image given, the walks
// along the rays pass over the steps whose samples cannot reach the levels
// they look for, without taking them.
template <class TImg>
bool RefineRimByProfilesOf(const TImg& image, const TTileBound* bound, double background, double plateau,
                           double& centreX, double& centreY, double& radius, double& edgeScatter,
                           double& rimFraction, double* ellipticity) {
  edgeScatter = 0;
  rimFraction = 0;
  if (ellipticity) *ellipticity = 0;
  constexpr int kRays = 720;
  const double cx = centreX, cy = centreY, r = radius;
  if (!(r > 0)) return false;
  const int w = Width(image), h = Height(image);
  const int samples = ToInt(std::floor(r / 0.25 + 1e-9)) + 1;  // 0.5 r .. 1.5 r
  const int back = int(RoundEven(0.12 * r / 0.25));
  std::vector<TRimPoint> points(kRays);
  std::vector<std::uint8_t> has(kRays, 0);
  ParallelFor(kRays, [&](int k) {
    const double theta = kTwoPi * k / kRays;
    const double c = std::cos(theta), s = std::sin(theta);
    // The profile runs to the first position outside the image; the search
    // below reads it from the outer end and takes each sample when it first
    // needs it.
    const int n = LeadingInside(samples, [&](int j) {
      const double dist = 0.5 * r + 0.25 * j;
      return BilinearInside(image, cx + dist * c, cy + dist * s);
    });
    thread_local std::vector<double> values;
    thread_local std::vector<std::uint8_t> taken;
    values.assign(size_t(n), 0.0);
    taken.assign(size_t(n), 0);
    const auto v = [&](int j) {
      if (!taken[size_t(j)]) {
        const double dist = 0.5 * r + 0.25 * j;
        values[size_t(j)] = *SampleBilinear(image, cx + dist * c, cy + dist * s);
        taken[size_t(j)] = 1;
        // The search walks inwards: the pixels a few steps on are fetched
        // from memory meanwhile.
        if (j >= kAhead) PrefetchBilinear(image, cx + (dist - 0.25 * kAhead) * c, cy + (dist - 0.25 * kAhead) * s);
      }
      return values[size_t(j)];
    };
    // Whether Holds(b) for a bound b of the samples of the steps lo..hi,
    // by the tile bounds (with them given): the walks below pass over steps
    // whose samples cannot meet their tests. The positions along the ray
    // grow steadily with the step, so the ends bound them.
    constexpr int kSkip = 16;
    const auto allBelow = [&](int lo, int hi, const auto& holds) {
      if (!bound) return false;
      const double d0 = 0.5 * r + 0.25 * lo, d1 = 0.5 * r + 0.25 * hi;
      return bound->AllBelow(cx + d0 * c, cy + d0 * s, cx + d1 * c, cy + d1 * s, holds);
    };
    // The last step whose value - background >= 0.15 (plateau - background),
    // from the outer end; a value at most b has a difference at most b's.
    const double rise = 0.15 * (plateau - background);
    const auto noRise = [&](double b) { return b - background < rise; };
    int end = -1;
    for (int j = n - 1; j >= 0 && end < 0;) {
      const int lo = std::max(0, j - kSkip + 1);
      if (allBelow(lo, j, noRise)) {
        j = lo - 1;
        continue;
      }
      for (; j >= lo; --j)
        if (v(j) - background >= rise) {
          end = j;
          break;
        }
    }
    if (end <= 0) return;
    double top = background;
    for (int j = std::max(0, end - back); j <= end; ++j) top = std::max(top, v(j));
    const double t = background + 0.5 * (top - background);
    // The outermost m with v(m - 1) >= t > v(m); steps m - 1 whose samples
    // all lie below t hold none.
    const auto belowT = [&](double b) { return b < t; };
    for (int m = n - 1; m >= 1;) {
      const int lo = std::max(0, m - kSkip);  // steps m - 1 down to lo
      if (allBelow(lo, m - 1, belowT)) {
        m = lo;
        continue;
      }
      for (; m - 1 >= lo && m >= 1; --m) {
        if (v(m - 1) >= t && t > v(m)) {
          const double dist = (m - 1 + (v(m - 1) - t) / std::max(v(m - 1) - v(m), 1e-12)) * 0.25 + 0.5 * r;
          points[size_t(k)] = {cx + dist * c, cy + dist * s};
          has[size_t(k)] = 1;
          return;
        }
      }
    }
  });
  int flaggedCount = 0;
  for (auto f : has) flaggedCount += f;
  if (flaggedCount < 32) return false;
  std::vector<double> residuals, absolute;
  // Eight rounds of fit and clipping from the rays flagged at the start.
  const auto clippedFit = [&](std::vector<std::uint8_t>& flagged, TCircleFit& circle, double& sigma) {
    int count = 0;
    for (auto f : flagged) count += f;
    for (int round = 0; round < 8; ++round) {
      if (count < 32) return false;
      const auto fit = FitCircleAlgebraic(points, flagged, 8, 1e-30);
      if (!fit) return false;
      circle = *fit;
      CircleResiduals(points, circle, residuals);
      absolute.clear();
      for (int k = 0; k < kRays; ++k)
        if (flagged[size_t(k)]) absolute.push_back(std::fabs(residuals[size_t(k)]));
      std::sort(absolute.begin(), absolute.end());
      sigma = std::max(0.3, 1.4826 * absolute[absolute.size() / 2]);
      count = 0;
      for (int k = 0; k < kRays; ++k) {
        flagged[size_t(k)] = has[size_t(k)] && -2 * sigma < residuals[size_t(k)] && residuals[size_t(k)] < 3 * sigma;
        count += flagged[size_t(k)];
      }
    }
    return count >= 32;
  };
  std::vector<std::uint8_t> flagged = has;
  TCircleFit circle;
  double sigma = 0;
  if (!clippedFit(flagged, circle, sigma)) return false;
  // When dark patches pull large parts of the rim inwards, the fit of all
  // rays settles between the rim and the patches with a scatter of several
  // per cent of the radius. A circle that many rays agree on, with a much
  // smaller scatter and hardly any rim beyond it, is the rim then. A smaller
  // scatter is left alone (a bright support or stray light next to the rim
  // can gather as many rays as the patches there, and wide bands at focus
  // leave small notches), and so is a scatter that an ellipse about the
  // circle mostly explains: an oblique view, whose outline no circle fits.
  const int withPoint = flaggedCount;
  std::vector<std::uint8_t> agreed;
  if (sigma >= 0.05 * circle.Radius) {
    const auto rms = CircleAndEllipseRms(points, has, circle);
    if (rms[1] >= 0.4 * rms[0]) agreed = RimConsensus(points, has, r, std::max(32, withPoint * 3 / 10));
  }
  if (!agreed.empty()) {
    TCircleFit consensus;
    double consensusSigma = 0;
    if (clippedFit(agreed, consensus, consensusSigma) && consensusSigma < 0.5 * sigma) {
      CircleResiduals(points, consensus, residuals);
      int beyond = 0;
      for (int k = 0; k < kRays; ++k) beyond += has[size_t(k)] && residuals[size_t(k)] >= 3 * consensusSigma;
      if (beyond <= withPoint / 20) {
        flagged = std::move(agreed);
        circle = consensus;
        sigma = consensusSigma;
      }
    }
  }
  if (!(circle.Radius > 0) || !(circle.CentreX >= -w && circle.CentreX <= 2.0 * w) ||
      !(circle.CentreY >= -h && circle.CentreY <= 2.0 * h))
    return false;
  centreX = circle.CentreX;
  centreY = circle.CentreY;
  radius = circle.Radius;
  edgeScatter = sigma;
  // The rim counts as seen on a ray whose rim point lies within 3 sigma, or
  // 1 px + 1 % of the radius, of the circle: on a clean rim the clipping
  // above also drops points that the closing of wide bands moved by a pixel.
  CircleResiduals(points, circle, residuals);
  const double tolerance = std::max(3 * sigma, 1 + 0.01 * circle.Radius);
  int seen = 0;
  for (int k = 0; k < kRays; ++k) seen += has[size_t(k)] && std::fabs(residuals[size_t(k)]) <= tolerance;
  rimFraction = double(seen) / kRays;
  if (ellipticity) *ellipticity = RimEllipticity(points, flagged, circle);
  return true;
}

}  // namespace

bool RefineRimByProfiles(const TDoubleImage& image, double background, double plateau, double& centreX,
                         double& centreY, double& radius, double& edgeScatter, double& rimFraction,
                         double* ellipticity) {
  return RefineRimByProfilesOf(image, nullptr, background, plateau, centreX, centreY, radius, edgeScatter,
                               rimFraction, ellipticity);
}

namespace {

// RefineRimFine on the samples of MakeSampler() (one sampler per thread).
template <class TMakeSampler>
bool RefineRimFineOf(const TMakeSampler& makeSampler, double background, double plateau, double& centreX,
                     double& centreY, double& radius) {
  const double cx = centreX, cy = centreY, r = radius;
  if (!(r >= 20) || !(background < plateau)) return false;
  constexpr int kRays = 1440;
  constexpr int kSamples = 89;  // r - 12 .. r + 10 in steps of 0.25
  const double contrast = plateau - background;
  std::vector<TRimPoint> points(kRays);
  std::vector<std::uint8_t> has(kRays, 0);
  ParallelFor(kRays, [&](int k) {
    const double theta = kTwoPi * k / kRays;
    const double c = std::cos(theta), s = std::sin(theta);
    auto sample = makeSampler();
    double v[kSamples];
    for (int j = 0; j < kSamples; ++j) {
      const double dist = r - 12 + 0.25 * j;
      const auto value = sample(cx + dist * c, cy + dist * s);
      if (!value) return;
      v[j] = *value;
    }
    double inner = 0, outer = 0;
    for (int j = 8; j <= 32; ++j) inner += v[j];  // r - 10 .. r - 4
    for (int j = 64; j <= 80; ++j) outer += v[j];  // r + 4 .. r + 8
    inner /= 25;
    outer /= 17;
    if (!(inner - background >= 0.75 * contrast) || !(inner - outer >= 0.6 * contrast)) return;
    const double t = 0.5 * (inner + outer);
    for (int m = 33; m < kSamples; ++m) {
      if (v[m - 1] >= t && t > v[m]) {
        const double dist = (m - 1 + (v[m - 1] - t) / std::max(v[m - 1] - v[m], 1e-12)) * 0.25 + r - 12;
        points[size_t(k)] = {cx + dist * c, cy + dist * s};
        has[size_t(k)] = 1;
        return;
      }
    }
  });
  int count = 0;
  for (auto f : has) count += f;
  if (count <= 47) return false;
  // A ray once clipped stays clipped.
  std::vector<std::uint8_t> in = has;
  const auto robust = RobustCircleFit(points, in, in, 5, 0.1, 48);
  if (!robust) return false;
  const TCircleFit& circle = robust->Circle;
  if (!(std::fabs(circle.Radius - r) <= 0.05 * r) || !CentreWithin(cx, cy, circle.CentreX, circle.CentreY, 0.05 * r))
    return false;
  centreX = circle.CentreX;
  centreY = circle.CentreY;
  radius = circle.Radius;
  return true;
}

}  // namespace

bool RefineRimFine(const TDoubleImage& image, double background, double plateau, double& centreX, double& centreY,
                   double& radius) {
  return RefineRimFineOf([&] { return TImageSampler{image}; }, background, plateau, centreX, centreY, radius);
}

namespace {

bool RefineRimFromOutsideOf(const TDoubleImage& image, double lo, double hi, double smoothing, double& centreX,
                            double& centreY, double& radius, double rimExtra) {
  const int w = Width(image), h = Height(image);
  if (!(radius > 0) || w == 0) return false;
  // Only the neighbourhood the two searches can reach is smoothed: the
  // second search starts at most 0.15 r away with at most 1.15 r and looks
  // out to 1.3 times its radius.
  const double reach = 1.7 * radius + 3;
  const int x0 = std::max(0, ToInt(std::floor(centreX - reach))), x1 = std::min(w - 1, ToInt(std::ceil(centreX + reach)));
  const int y0 = std::max(0, ToInt(std::floor(centreY - reach))), y1 = std::min(h - 1, ToInt(std::ceil(centreY + reach)));
  if (x0 > x1 || y0 > y1) return false;
  // The searches read a few thousand pixels per ray: they are smoothed as
  // they are read, with the values smoothing the region would give.
  const TGaussKernel kernel = GaussKernel(std::max(1.0, smoothing));
  const auto makeSampler = [&] { return TLazySmooth(image, kernel, x0, y0, x1, y1); };
  return RefineRimFromOutsideSmoothed(makeSampler, w, h, lo, hi, smoothing, centreX, centreY, radius, rimExtra);
}

}  // namespace

bool RefineRimFromOutside(const TDoubleImage& image, double lo, double hi, double smoothing, double& centreX,
                          double& centreY, double& radius) {
  return RefineRimFromOutsideOf(image, lo, hi, smoothing, centreX, centreY, radius, 0);
}

namespace {

// ImagePercentile of GaussianSmooth(image, kernel's sigma) at p0 and at p1,
// without the smoothed image: its sub-sample is smoothed pixel by pixel
// with the same sums.
std::array<double, 2> SmoothedPercentiles(const TDoubleImage& image, const TGaussKernel& kernel, double p0,
                                          double p1) {
  const int h = Height(image), w = Width(image);
  if (h == 0 || w == 0) return {0, 0};
  const int s = PercentileStep(w, h);
  const int rows = (h + s - 1) / s, perRow = (w + s - 1) / s;
  std::vector<double> samples(size_t(rows) * size_t(perRow));
  constexpr int kRowsPerPiece = 4;
  ParallelFor((rows + kRowsPerPiece - 1) / kRowsPerPiece, [&](int piece) {
    TLazySmooth smooth(image, kernel, 0, 0, w - 1, h - 1);
    for (int i = piece * kRowsPerPiece; i < std::min(rows, (piece + 1) * kRowsPerPiece); ++i) {
      double* out = samples.data() + size_t(i) * size_t(perRow);
      for (int j = 0; j < perRow; ++j) out[j] = smooth.Value(j * s, i * s);
    }
  });
  std::vector<double> copy = samples;  // each percentile reorders its samples
  return {SamplePercentile(samples, p0), SamplePercentile(copy, p1)};
}

// What the sharp edges of the picture say about a circle: the rim of a
// mirror is a step from the lit pupil to the background a few pixels wide,
// while stray light, a glow or a halo fades over tens of pixels, and a dark
// band along the rim or vignetting leaves no step at all.
struct TRimEdges {
  bool Valid = false;      // enough edge points for a circle
  TCircleFit Circle;       // circle of the edge points
  double Sigma = 0;        // robust scatter of the kept points, px
  int Kept = 0;            // points kept by the clipped fit
  double CentreVar = 0;    // variance of each centre coordinate from the fit, px^2
  double RadiusVar = 0;    // variance of the radius from the fit, px^2
  int Rays = 0;            // rays that lie in the picture
  double Support = 0;      // share of those rays with a strong edge within tolerance of the given circle
  double TightSupport = 0; // the same within max(0.6 px, 0.2 % of r)
  double FaintShare = 0;   // share with neither a strong edge near the circle nor a step in the closed image
  double BrightShare = 0;  // share with the closed image bright just outside the circle
  double BeyondShare = 0;  // share with faint light beyond the circle that ends further out
  double FaintFrom = 0, FaintTo = 0;    // widest faint arc, deg (from +column towards +row)
  double BrightFrom = 0, BrightTo = 0;  // widest bright arc, deg
};

constexpr int kEdgeRays = 720;

void AppendDoubt(std::string& doubts, const std::string& text) {
  if (!doubts.empty()) doubts += ' ';
  doubts += text;
}

// The widest run of flagged rays round the circle (wrapping), as angles in
// degrees; {0, 0} without one.
std::array<double, 2> WidestArc(const std::vector<std::uint8_t>& flag) {
  const int n = int(flag.size());
  int best = 0, bestStart = 0;
  for (int start = 0; start < n; ++start) {
    if (!flag[size_t(start)] || flag[size_t((start + n - 1) % n)]) continue;
    int len = 0;
    while (len < n && flag[size_t((start + len) % n)]) ++len;
    if (len > best) {
      best = len;
      bestStart = start;
    }
  }
  if (best == 0) {
    bool all = true;
    for (auto f : flag) all = all && f;
    return all ? std::array<double, 2>{0, 360} : std::array<double, 2>{0, 0};
  }
  return {360.0 * bestStart / n, std::fmod(360.0 * (bestStart + best) / n, 360.0)};
}

// The edge points round (cx, cy, r): on each of 720 rays, within
// max(4 px, 3 % of r) of the circle, the outermost steepest descent of the
// image smoothed by max(1, smoothing) whose step is at least 6 times the
// smoothed noise and 4 % of plateau - background; the circle fitted to
// them; and the shares of faint and bright rim about (cx, cy, r). blur,
// when above 0, is the rim's own width on the smoothed image (RimBlur), px:
// a soft rim of a photograph is an edge on that scale, not a faint one.
template <class TMakeSampler, class TImg>
TRimEdges MeasureRimEdges(const TMakeSampler& makeSampler, const TImg& prepared, double background,
                          double plateau, double noise, double smoothing, double scatter, double blur, double cx,
                          double cy, double r, double window = 0, std::vector<TRimPoint>* pointsOut = nullptr,
                          std::vector<std::uint8_t>* hasOut = nullptr) {
  TRimEdges e;
  const double contrast = plateau - background;
  if (!(r >= 8) || !(contrast > 0)) return e;
  const double se = std::max(1.0, smoothing);
  const double sw = std::max(se, blur);                  // width of the rim's edge, px
  const double a = 2 + sw;                               // px either side of an edge for its levels
  const double delta = window > 0 ? window : std::max({4.0, 0.03 * r, 2 * sw});  // search half-width, px
  const double smoothedNoise = noise / (2 * std::sqrt(M_PI) * se);
  const double minStep = std::max(6 * smoothedNoise, 0.04 * contrast);
  const double strongStep = 0.12 * contrast;
  const int ia = int(std::lround(4 * a));
  const double first = r - delta - 2 * a;
  const int n = int(std::ceil((2 * delta + 4 * a) / 0.25)) + 1;
  // The closed image's rim is blurred by its reduction and by the rim's own
  // scatter: its step is taken that far either side.
  const double m1 = std::max({3.0, 0.025 * r, 2 * scatter, 2 * blur}), m2 = std::max(6.0, 0.06 * r) + m1;
  std::vector<TRimPoint> points(kEdgeRays);
  std::vector<std::uint8_t> has(kEdgeRays, 0), strong(kEdgeRays, 0), inside(kEdgeRays, 0), closedStep(kEdgeRays, 0),
      bright(kEdgeRays, 0), beyond(kEdgeRays, 0);
  ParallelFor(kEdgeRays, [&](int k) {
    const double theta = kTwoPi * k / kEdgeRays;
    const double c = std::cos(theta), s = std::sin(theta);
    auto sample = makeSampler();
    thread_local std::vector<double> v;
    v.resize(size_t(n));
    // A wide search takes the profile up to where it leaves the picture (a
    // pupil that fills the frame); the shares need whole profiles.
    int valid = n;
    for (int j = 0; j < n; ++j) {
      const double d = first + 0.25 * j;
      const auto value = sample(cx + d * c, cy + d * s);
      if (!value) {
        if (window > 0) {
          valid = j;
          break;
        }
        return;
      }
      v[size_t(j)] = *value;
    }
    const auto pin = SampleBilinear(prepared, cx + (r - m1) * c, cy + (r - m1) * s);
    const auto pout = SampleBilinear(prepared, cx + (r + m1) * c, cy + (r + m1) * s);
    const auto pfar = SampleBilinear(prepared, cx + (r + m2) * c, cy + (r + m2) * s);
    if (window <= 0 && (!pin || !pout || !pfar)) return;
    inside[size_t(k)] = 1;
    if (window <= 0) {
      closedStep[size_t(k)] = *pin - *pout >= 0.15 * contrast;
      // Faint light beyond the circle that ends further out: a veil over a
      // part of the pupil whose bands fade before the rim, so that the rim
      // lies beyond the circle there.
      {
        const double farFrom = r + std::max(0.1 * r, 6 * a);
        double nearSum = 0, farSum = 0;
        int nearCount = 0, farCount = 0;
        for (double d = r + 2 * a; d <= r + 3 * a; d += 0.5) {
          const auto value = sample(cx + d * c, cy + d * s);
          if (value) nearSum += *value, ++nearCount;
        }
        for (double d = farFrom; d <= farFrom + a; d += 0.5) {
          const auto value = sample(cx + d * c, cy + d * s);
          if (value) farSum += *value, ++farCount;
        }
        if (nearCount > 0 && farCount > 0 &&
            nearSum / nearCount - farSum / farCount >= std::max(0.015 * contrast, 6 * smoothedNoise) &&
            farSum / farCount - background <= 0.02 * contrast)
          beyond[size_t(k)] = 1;
      }
      bright[size_t(k)] = std::min(*pout, *pfar) - background >= 0.3 * contrast;
    }
    const auto mean = [&](int j0, int j1) {
      double sum = 0;
      for (int j = j0; j <= j1; ++j) sum += v[size_t(j)];
      return sum / (j1 - j0 + 1);
    };
    // From outside inwards: the first local maximum of the descent whose
    // step is large enough and sharp enough, and whose descent is at least
    // half the steepest in the window (the tail of a halo or noise beyond
    // the rim is not the rim).
    const int jLo = std::max(2 * ia, 2), jHi = std::min(valid - 1 - 2 * ia, valid - 3);
    double steepest = 0;
    for (int j = jLo; j <= jHi; ++j) steepest = std::max(steepest, v[size_t(j - 2)] - v[size_t(j + 2)]);
    for (int j = jHi; j >= jLo; --j) {
      const double g = v[size_t(j - 2)] - v[size_t(j + 2)];  // descent over 1 px
      if (!(g > 0) || g < 0.8 * steepest) continue;
      const double gm = v[size_t(j - 3)] - v[size_t(j + 1)], gp = v[size_t(j - 1)] - v[size_t(j + 3)];
      if (g < gm || g < gp) continue;
      const double step = mean(j - 2 * ia, j - ia) - mean(j + ia, j + 2 * ia);
      if (!(step >= minStep) || !(g >= step / (2.5 * (sw + 1.5)))) continue;
      const double curvature = gm + gp - 2 * g;
      const double offset = curvature < 0 ? std::clamp(0.5 * (gm - gp) / curvature, -0.5, 0.5) : 0.0;
      const double d = first + 0.25 * (j + offset);
      points[size_t(k)] = {cx + d * c, cy + d * s};
      has[size_t(k)] = 1;
      strong[size_t(k)] = step >= strongStep;
      // Light just outside the edge: a halo or a glow that touches the rim.
      {
        const int beyondEdge = std::min(valid - 1 - ia, j + std::max(ia, int(std::lround(4 * m1))));
        if (beyondEdge > j && mean(beyondEdge, std::min(valid - 1, beyondEdge + ia)) - background >= 0.1 * contrast)
          bright[size_t(k)] = 1;
      }
      return;
    }
  });
  int rays = 0;
  for (auto f : inside) rays += f;
  e.Rays = rays;
  if (rays == 0) return e;
  // Shares about the given circle.
  std::vector<double> residuals;
  const TCircleFit given{cx, cy, r};
  CircleResiduals(points, given, residuals);
  const double near = std::max({1.0, 0.005 * r, 1.5 * scatter});
  std::vector<std::uint8_t> faint(kEdgeRays, 0), brightFlag(kEdgeRays, 0);
  int supported = 0, tight = 0, faintCount = 0, brightCount = 0, beyondCount = 0;
  for (int k = 0; k < kEdgeRays; ++k) {
    if (!inside[size_t(k)]) continue;
    const bool edge = has[size_t(k)] && strong[size_t(k)] && std::fabs(residuals[size_t(k)]) <= near;
    supported += edge;
    tight += has[size_t(k)] && strong[size_t(k)] && std::fabs(residuals[size_t(k)]) <= std::max(0.6, 0.002 * r);
    // Faint light beyond a soft rim that has its edge is the rim's own
    // scattered light, not more of the pupil.
    const bool further = beyond[size_t(k)] && !bright[size_t(k)] && !(blur > 0 && edge);
    faint[size_t(k)] = (!edge && !closedStep[size_t(k)]) || further;
    faintCount += faint[size_t(k)];
    brightFlag[size_t(k)] = bright[size_t(k)];
    brightCount += bright[size_t(k)];
    beyondCount += further;
  }
  e.Support = double(supported) / rays;
  e.TightSupport = double(tight) / rays;
  e.FaintShare = double(faintCount) / rays;
  e.BrightShare = double(brightCount) / rays;
  e.BeyondShare = double(beyondCount) / rays;
  const auto faintArc = WidestArc(faint), brightArc = WidestArc(brightFlag);
  e.FaintFrom = faintArc[0];
  e.FaintTo = faintArc[1];
  e.BrightFrom = brightArc[0];
  e.BrightTo = brightArc[1];
  if (pointsOut) *pointsOut = points;
  if (hasOut) *hasOut = has;
  // The circle of the edge points, clipped at 3 sigma.
  std::vector<std::uint8_t> in = has;
  int count = 0;
  for (auto f : in) count += f;
  if (count < 48) return e;
  const auto robust = RobustCircleFit(points, has, in, 6, 0.05, 48);
  if (!robust) return e;
  const TCircleFit& circle = robust->Circle;
  const double sigma = robust->Sigma;
  // Covariance of (cx, cy, r) from the linearised fit: each residual moves
  // by -(cos t, sin t, 1) . (dcx, dcy, dr). Neighbouring rays closer than
  // the smoothing share their noise: the count is reduced to independent ones.
  double m[3][3] = {};
  for (int k = 0; k < kEdgeRays; ++k) {
    if (!in[size_t(k)]) continue;
    const double t = std::atan2(points[size_t(k)].Y - circle.CentreY, points[size_t(k)].X - circle.CentreX);
    const double f[3] = {std::cos(t), std::sin(t), 1};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] += f[i] * f[j];
  }
  const double spacing = kTwoPi * circle.Radius / kEdgeRays;
  const double correlation = std::max(1.0, 2 * se / spacing);
  // Inverse of the symmetric 3 x 3 matrix by cofactors.
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1], c01 = m[0][2] * m[2][1] - m[0][1] * m[2][2],
               c02 = m[0][1] * m[1][2] - m[0][2] * m[1][1], c11 = m[0][0] * m[2][2] - m[0][2] * m[2][0],
               c22 = m[0][0] * m[1][1] - m[0][1] * m[1][0];
  const double det = m[0][0] * c00 + m[1][0] * c01 + m[2][0] * c02;
  if (!(det > 1e-9)) return e;
  const double var = sigma * sigma * correlation;
  e.CentreVar = 0.5 * (c00 + c11) / det * var;
  e.RadiusVar = c22 / det * var;
  e.Circle = circle;
  e.Sigma = sigma;
  e.Kept = robust->Kept;
  e.Valid = circle.Radius > 0;
  return e;
}

}  // namespace

namespace {

// A start circle from the sharp edges of the picture: the pixels whose
// gradient reaches 30 % of the 99.9 % quantile of the gradients (grating
// bands and the rim, never a diffuse glow), their centroid and the 95 %
// quantile of their distances from it. Computed on block means of about
// 750 px across the smaller side. None with fewer than 50 such pixels.
std::optional<TCircleFit> SharpEdgeDisc(const TDoubleImage& image) {
  const int w = Width(image), h = Height(image);
  const int q = std::max(1, int(std::lround(std::min(w, h) / 750.0)));
  const int rw = w / q, rh = h / q;
  if (rw < 16 || rh < 16) return std::nullopt;
  TDoubleImage reduced(rh, rw);
  ParallelFor(rh, [&](int yr) {
    for (int xr = 0; xr < rw; ++xr) {
      double sum = 0;
      for (int y = yr * q; y < yr * q + q; ++y)
        for (int x = xr * q; x < xr * q + q; ++x) sum += image[y][size_t(x)];
      reduced[yr][size_t(xr)] = sum / (q * q);
    }
  });
  const TDoubleImage smooth = GaussianSmooth(reduced, 1.0);
  TDoubleImage magnitude(rh, rw, 0.0);
  ParallelFor(rh - 2, [&](int j) {
    const int y = j + 1;
    for (int x = 1; x < rw - 1; ++x)
      magnitude[y][size_t(x)] = std::hypot(smooth[y][size_t(x + 1)] - smooth[y][size_t(x - 1)],
                                           smooth[y + 1][size_t(x)] - smooth[y - 1][size_t(x)]);
  });
  std::vector<double> all(magnitude.Data.begin(), magnitude.Data.end());
  const size_t k = size_t(0.999 * double(all.size() - 1));
  std::nth_element(all.begin(), all.begin() + long(k), all.end());
  const double threshold = 0.3 * all[k];
  if (!(threshold > 0)) return std::nullopt;
  double sx = 0, sy = 0;
  long n = 0;
  for (int y = 1; y < rh - 1; ++y)
    for (int x = 1; x < rw - 1; ++x)
      if (magnitude[y][size_t(x)] >= threshold) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 50) return std::nullopt;
  const double mx = sx / double(n), my = sy / double(n);
  std::vector<double> distance;
  for (int y = 1; y < rh - 1; ++y)
    for (int x = 1; x < rw - 1; ++x)
      if (magnitude[y][size_t(x)] >= threshold) distance.push_back(std::hypot(x - mx, y - my));
  const size_t i = size_t(0.95 * double(distance.size() - 1));
  std::nth_element(distance.begin(), distance.begin() + long(i), distance.end());
  return TCircleFit{(mx + 0.5) * q - 0.5, (my + 0.5) * q - 0.5, distance[i] / 0.975 * q};
}

// The blur of the rim about (cx, cy, r), px: the lower quartile over the rays whose
// light falls by at least 40 % of plateau - background across the circle of
// the distance between its 25 % and 75 % levels, as the standard deviation
// of a Gaussian edge (that distance / 1.349), on the samples makeSampler
// gives. 0 with fewer than 24 such rays.
template <class TMakeSampler>
double RimBlur(const TMakeSampler& makeSampler, double background, double plateau, double cx, double cy, double r) {
  const double contrast = plateau - background;
  if (!(r >= 8) || !(contrast > 0)) return 0;
  const double span = std::max(8.0, 0.1 * r);
  const int n = int(std::ceil(2 * span / 0.5)) + 1;
  std::vector<double> widths(kEdgeRays, -1);
  ParallelFor(kEdgeRays, [&](int k) {
    const double theta = kTwoPi * k / kEdgeRays;
    const double c = std::cos(theta), s = std::sin(theta);
    auto sample = makeSampler();
    thread_local std::vector<double> v;
    v.resize(size_t(n));
    for (int j = 0; j < n; ++j) {
      const double d = r - span + 0.5 * j;
      const auto value = sample(cx + d * c, cy + d * s);
      if (!value) return;
      v[size_t(j)] = *value;
    }
    const int band = std::max(2, int(0.4 * span / 0.5));
    double inner = 0, outer = 0;
    for (int j = 0; j < band; ++j) inner += v[size_t(j)], outer += v[size_t(n - 1 - j)];
    inner /= band;
    outer /= band;
    const double fall = inner - outer;
    if (!(fall >= 0.4 * contrast)) return;
    int j25 = -1, j75 = -1;
    for (int j = n - 1; j >= 0; --j) {
      if (j25 < 0 && v[size_t(j)] >= outer + 0.25 * fall) j25 = j;
      if (j25 >= 0 && v[size_t(j)] >= outer + 0.75 * fall) {
        j75 = j;
        break;
      }
    }
    if (j25 < 0 || j75 < 0) return;
    widths[size_t(k)] = 0.5 * (j25 - j75) / 1.349;
  });
  std::vector<double> kept;
  for (double w : widths)
    if (w >= 0) kept.push_back(w);
  if (kept.size() < 24) return 0;
  const size_t q = kept.size() / 4;
  std::nth_element(kept.begin(), kept.begin() + long(q), kept.end());
  return kept[q];
}

// The outermost edge of any light on each of 720 rays round (cx, cy, r):
// walking inwards from max(8 px, 8 % of r) outside the circle to max(4 px,
// 3 % of r) inside it, on the image smoothed by max(1, smoothing), the first
// sharp descent (as in MeasureRimEdges) whose step is at least 6 times the
// smoothed noise and 1 % of plateau - background and beyond which the ray
// stays at its far end's level. Under a dark band that
// runs along the rim only the faint veil over the pupil marks the rim, one
// or two per cent of the bright bands: too faint for the rim edges, but a
// sharp step all the same. Has flags the rays with such an edge.
template <class TMakeSampler>
void OutermostEdges(const TMakeSampler& makeSampler, double background, double plateau, double noise,
                    double smoothing, double cx, double cy, double r, std::vector<TRimPoint>& points,
                    std::vector<std::uint8_t>& has) {
  points.assign(kEdgeRays, TRimPoint{});
  has.assign(kEdgeRays, 0);
  const double contrast = plateau - background;
  if (!(r >= 8) || !(contrast > 0)) return;
  const double se = std::max(1.0, smoothing);
  const double a = 2 + se;
  const double smoothedNoise = noise / (2 * std::sqrt(M_PI) * se);
  const double minStep = std::max(6 * smoothedNoise, 0.01 * contrast);
  const int ia = int(std::lround(4 * a));
  const double first = r - std::max(4.0, 0.03 * r) - 2 * a, last = r + std::max(8.0, 0.08 * r) + 2 * a;
  const int n = int(std::ceil((last - first) / 0.25)) + 1;
  ParallelFor(kEdgeRays, [&](int k) {
    const double theta = kTwoPi * k / kEdgeRays;
    const double c = std::cos(theta), s = std::sin(theta);
    auto sample = makeSampler();
    thread_local std::vector<double> v;
    v.resize(size_t(n));
    for (int j = 0; j < n; ++j) {
      const auto value = sample(cx + (first + 0.25 * j) * c, cy + (first + 0.25 * j) * s);
      if (!value) return;
      v[size_t(j)] = *value;
    }
    const auto mean = [&](int j0, int j1) {
      double sum = 0;
      for (int j = j0; j <= j1; ++j) sum += v[size_t(j)];
      return sum / (j1 - j0 + 1);
    };
    const double far = mean(n - ia, n - 1);
    for (int j = n - 1 - 2 * ia; j >= 2 * ia; --j) {
      const double g = v[size_t(j - 2)] - v[size_t(j + 2)];
      if (!(g > 0)) continue;
      const double gm = v[size_t(j - 3)] - v[size_t(j + 1)], gp = v[size_t(j - 1)] - v[size_t(j + 3)];
      if (g < gm || g < gp) continue;
      const double outside = mean(j + ia, j + 2 * ia);
      const double step = mean(j - 2 * ia, j - ia) - outside;
      if (!(step >= minStep) || !(g >= step / (2.5 * (se + 1.5)))) continue;
      // Beyond the pupil's edge the picture is dark to the end of the ray;
      // an edge within a halo or a glow is not the pupil's.
      if (outside - far > std::max(3 * smoothedNoise, 0.25 * step)) continue;
      const double curvature = gm + gp - 2 * g;
      const double offset = curvature < 0 ? std::clamp(0.5 * (gm - gp) / curvature, -0.5, 0.5) : 0.0;
      const double d = first + 0.25 * (j + offset);
      points[size_t(k)] = {cx + d * c, cy + d * s};
      has[size_t(k)] = 1;
      return;
    }
  });
}

// The sharp-edge check of the circle found by the rim refinements: takes the
// circle of the edge points when it is well determined and the circle lies
// off it, estimates the circle's uncertainty and says why it is in doubt.
template <class TImg>
void CheckRimEdges(const TDoubleImage& image, const TImg& prepared, const TDiscMeasurement& d, double noise,
                   double smoothing, double& cx, double& cy, double& r, TRonchiFrame& frame) {
  frame.CentreSigma = frame.RadiusSigma = 0;
  frame.PupilDoubt.clear();
  const int w = Width(image), h = Height(image);
  const TGaussKernel kernel = GaussKernel(std::max(1.0, smoothing));
  const auto makeSampler = [&] { return TLazySmooth(image, kernel, 0, 0, w - 1, h - 1); };
  const auto measure = [&](double x, double y, double radius) {
    return MeasureRimEdges(makeSampler, prepared, d.Background, d.Plateau, noise, smoothing, frame.EdgeScatter, 0.0,
                           x, y, radius);
  };
  TRimEdges edges = measure(cx, cy, r);
  // Hardly any sharp rim on a circle whose rim is faint nearly all round:
  // the disc may have taken in stray light or a glow beside the mirror. The
  // sharp edges of the picture (bands and rim) give another start; its
  // circle is taken when far more of its rim is sharp.
  bool rescued = false;
  if (edges.Rays > 0 && edges.Support < 0.3) {
    if (const auto start = SharpEdgeDisc(image)) {
      double x = start->CentreX, y = start->CentreY, radius = start->Radius, scatter = 0, fraction = 0, ellipticity = 0;
      bool refined = false;
      for (int pass = 0; pass < 2; ++pass)
        refined = RefineRimByProfilesOf(prepared, nullptr, d.Background, d.Plateau, x, y, radius, scatter, fraction,
                                        &ellipticity) || refined;
      TRimEdges found = refined ? measure(x, y, radius) : TRimEdges{};
      if (found.Valid && found.Kept >= kEdgeRays / 4) {
        const TRimEdges again = measure(found.Circle.CentreX, found.Circle.CentreY, found.Circle.Radius);
        if (again.Valid && again.Support >= std::max(0.35, 2 * edges.Support)) {
          cx = found.Circle.CentreX;
          cy = found.Circle.CentreY;
          r = found.Circle.Radius;
          frame.EdgeScatter = scatter;
          frame.RimFraction = fraction;
          frame.RimEllipticity = ellipticity;
          edges = again;
          rescued = true;
        }
      }
    }
  }
  // Bright light joined to the disc on one side (the support under the
  // mirror) pulls the circle towards it. The outermost sharp edges within
  // half a radius of the circle hold the rim on most rays and the far edge
  // of that light on the others: the circle most of them agree on, whatever
  // lies beyond it, is the rim's.
  bool joined = false;
  if (!rescued && edges.Rays > 0 && edges.Support < 0.3) {
    std::vector<TRimPoint> wide;
    std::vector<std::uint8_t> wideHas;
    MeasureRimEdges(makeSampler, prepared, d.Background, d.Plateau, noise, smoothing, frame.EdgeScatter, 0.0, cx, cy, r,
                    0.5 * r, &wide, &wideHas);
    int withPoint = 0;
    for (auto f : wideHas) withPoint += f;
    const std::vector<std::uint8_t> agreed = RimConsensus(wide, wideHas, r, std::max(48, withPoint * 4 / 10), false);
    const auto fit = agreed.empty() ? std::nullopt : FitCircleAlgebraic(wide, agreed, 8, 1e-30);
    if (fit) {
      const TRimEdges found = measure(fit->CentreX, fit->CentreY, fit->Radius);
      if (found.Valid && found.Kept >= kEdgeRays / 4) {
        const TRimEdges again = measure(found.Circle.CentreX, found.Circle.CentreY, found.Circle.Radius);
        if (again.Valid && again.Support >= std::max(0.35, 2 * edges.Support)) {
          cx = found.Circle.CentreX;
          cy = found.Circle.CentreY;
          r = found.Circle.Radius;
          // The rim as the sharp edges give it: their scatter and the share
          // of the rim they hold.
          frame.EdgeScatter = again.Sigma;
          frame.RimFraction = again.Support;
          frame.RimEllipticity = 0;
          edges = again;
          joined = true;
        }
      }
    }
  }
  if (joined)
    AppendDoubt(frame.PupilDoubt, "Pupil circle in doubt: bright light joins the disc of the picture on one side (the "
                                  "support or stray light?); the circle follows the sharp rim elsewhere - check the "
                                  "pupil circle.");
  if (rescued)
    AppendDoubt(frame.PupilDoubt, "Pupil circle in doubt: the bright disc of the picture is larger than the sharp rim of "
                                  "the mirror (stray light or a glow beside it?); the circle follows the sharp rim - "
                                  "check the pupil circle.");
  double pathX = cx, pathY = cy, pathR = r;  // the circle of the other path
  if (edges.Valid) {
    pathX = edges.Circle.CentreX;
    pathY = edges.Circle.CentreY;
    pathR = edges.Circle.Radius;
    const double moved = std::hypot(pathX - cx, pathY - cy), grown = std::fabs(pathR - r);
    const double tolerance = std::max(0.1, 3 * std::sqrt(std::max(edges.CentreVar, edges.RadiusVar)));
    const double delta = std::max(4.0, 0.03 * r);
    // Taken only when clearly more of the sharp rim lies on it: band edges
    // near the rim give points too, and on a good circle they must not
    // move it.
    if (edges.Kept >= kEdgeRays / 4 && edges.Sigma <= std::max(0.5, 0.006 * r) &&
        (moved > tolerance || grown > tolerance) && moved <= delta && grown <= delta) {
      const TRimEdges again = measure(pathX, pathY, pathR);
      if (again.Valid && again.TightSupport >= edges.TightSupport + 0.05) {
        std::swap(cx, pathX);
        std::swap(cy, pathY);
        std::swap(r, pathR);
        edges = again;
      }
    }
  }
  // A rim hidden under a dark band that runs along it (few, strongly curved
  // bands of a fast mirror at its centre of curvature): disc and rim edges
  // follow the band's edge there, while the faint veil over the pupil ends
  // further out. The outermost sharp edges of any light show it; when most
  // of them lie on one circle that holds the others too, that circle is the
  // rim's (a circle that lies off it follows band edges); when they lie
  // beyond the circle on an arc without agreeing on another circle, the
  // circle is in doubt on a sharp rim (beyond a photograph's soft rim, its
  // scattered light and the bevel give such edges too).
  double blur = RimBlur(makeSampler, d.Background, d.Plateau, cx, cy, r);
  const auto isSharp = [&] { return blur <= std::max(1.0, smoothing) + 1.5; };
  if (!rescued && !joined) {
    std::vector<TRimPoint> outer;
    std::vector<std::uint8_t> outerHas;
    OutermostEdges(makeSampler, d.Background, d.Plateau, noise, smoothing, cx, cy, r, outer, outerHas);
    const double tolerance = std::max(1.0, 0.005 * r);
    const auto beyondShare = [&](const TCircleFit& c, double within, std::vector<std::uint8_t>* flags) {
      std::vector<double> residuals;
      CircleResiduals(outer, c, residuals);
      int count = 0;
      for (int k = 0; k < kEdgeRays; ++k) {
        const bool beyond = outerHas[size_t(k)] && residuals[size_t(k)] > within;
        count += beyond;
        if (flags) (*flags)[size_t(k)] = beyond;
      }
      return double(count) / kEdgeRays;
    };
    std::vector<std::uint8_t> beyondFlags(kEdgeRays, 0);
    const double share = beyondShare({cx, cy, r}, tolerance, &beyondFlags);
    if (share >= 0.05) {
      std::vector<std::uint8_t> kept = outerHas;
      const auto fit = RobustCircleFit(outer, outerHas, kept, 6, 0.05, 48);
      const bool consistent = fit && fit->Kept >= kEdgeRays / 2 && fit->Sigma <= std::max(0.5, 0.006 * r);
      const bool other = consistent && (std::hypot(fit->Circle.CentreX - cx, fit->Circle.CentreY - cy) > tolerance ||
                                        std::fabs(fit->Circle.Radius - r) > tolerance);
      // The new circle encloses the old one's pupil and leaves no edge
      // beyond itself.
      const bool enclosing = other && fit->Circle.Radius > r && fit->Circle.Radius <= r + std::max(8.0, 0.08 * r) &&
                             beyondShare(fit->Circle, std::max(2 * tolerance, 3 * fit->Sigma), nullptr) < 0.02;
      if (enclosing) {
        pathX = cx;
        pathY = cy;
        pathR = r;
        cx = fit->Circle.CentreX;
        cy = fit->Circle.CentreY;
        r = fit->Circle.Radius;
        edges = measure(cx, cy, r);
        blur = RimBlur(makeSampler, d.Background, d.Plateau, cx, cy, r);
      } else if (const auto arc = WidestArc(beyondFlags);
                 isSharp() && (!consistent || other) && std::fmod(arc[1] - arc[0] + 360.0, 360.0) >= 20) {
        // Single rays with an edge beyond the circle are noise or stray
        // light; a rim hidden under a band leaves a whole arc.
        AppendDoubt(frame.PupilDoubt,
                    StrFormat("Pupil circle in doubt: faint light reaches beyond the circle over %.0f %% of the rim "
                              "(widest arc %.0f to %.0f deg; the rim hidden by a dark band?) - check the pupil circle.",
                              100 * share, arc[0], arc[1]));
      }
    }
  }
  // Uncertainty: the edge fit's own, the disagreement of the two paths, and
  // a share of the radius for the rim that is not seen.
  const double dc = std::hypot(pathX - cx, pathY - cy), dr = std::fabs(pathR - r);
  double centreVar = edges.CentreVar, radiusVar = edges.RadiusVar;
  if (!edges.Valid) {
    const double n = std::max(8.0, kEdgeRays * std::max(frame.RimFraction, 0.01));
    centreVar = 2 * frame.EdgeScatter * frame.EdgeScatter / n;
    radiusVar = frame.EdgeScatter * frame.EdgeScatter / n;
  }
  // A faint or bright rim says nothing against a circle on which the sharp
  // edges and the disc agree to the accuracy asked of a circle, unless faint
  // light beyond it shows more of the pupil there.
  const double bound = std::max(0.5, 0.003 * r);
  const bool agree = edges.Valid && !rescued && !joined && dc <= bound && dr <= bound;
  // Where they do not agree, the part of the rim that is faint or lies next
  // to bright light may hold the circle anywhere within a few per cent.
  // A rim that scatters by several per cent about its circle (support,
  // cut or partly lit pupil) adds its scatter.
  double unseen = agree ? 0.0 : 0.02 * r * std::clamp(edges.FaintShare + edges.BrightShare, 0.0, 1.0);
  if (!agree && frame.EdgeScatter > 0.05 * r) unseen = std::hypot(unseen, frame.EdgeScatter);
  // The rim model's own bias (edge blur, bands crossing the rim, sampling)
  // on simulated pictures with known circles: up to about 0.1 px + 0.03 % of r.
  const double floor = 0.1 + 0.0003 * r;
  frame.CentreSigma = std::sqrt(centreVar + 0.25 * dc * dc + unseen * unseen + floor * floor);
  frame.RadiusSigma = std::sqrt(radiusVar + 0.25 * dr * dr + unseen * unseen + floor * floor);
  if (edges.Rays == 0) return;
  // A photograph's rim is often softer than the sharp-edge test allows (a
  // Gaussian edge passes it up to a width of about max(1, smoothing) + 1.5
  // px): the whole rim would count as faint. Its doubts are judged on the
  // rim's own scale instead: edges as wide as the rim, the disc's and the
  // edges' circles agreeing within that width, faint light beyond the rim's
  // edge taken for its scattered light. Sharp rims, rims on which the sharp
  // test finds no circle at all (light that fades gradually towards the
  // rim) and circles that were recovered keep the sharp test.
  TRimEdges judged = edges;
  bool agreed = agree;
  if (edges.Valid && !rescued && !joined && !isSharp()) {
    const TRimEdges soft = MeasureRimEdges(makeSampler, prepared, d.Background, d.Plateau, noise, smoothing,
                                           frame.EdgeScatter, blur, cx, cy, r);
    if (soft.Rays > 0 && soft.Valid) {
      const double softDc = std::hypot(soft.Circle.CentreX - cx, soft.Circle.CentreY - cy);
      const double softDr = std::fabs(soft.Circle.Radius - r);
      const double within = std::max(bound, blur);
      judged = soft;
      agreed = softDc <= within && softDr <= within;
    }
  }
  // Dark bands that meet the rim leave short faint arcs all round, which
  // the rest of the rim bridges; a long faint arc, or a faint rim over half
  // the circle, leaves the circle to the part that is seen.
  const double faintArc = std::fmod(judged.FaintTo - judged.FaintFrom + 360.0, 360.0);
  if ((!agreed || judged.BeyondShare >= 0.1) &&
      (judged.FaintShare >= 0.5 ||
       (judged.FaintShare >= 0.2 && (faintArc >= 90 || judged.FaintTo - judged.FaintFrom == 360))))
    AppendDoubt(frame.PupilDoubt,
                StrFormat("Pupil circle in doubt: the rim is faint over %.0f %% of the circle (widest arc %.0f to %.0f "
                          "deg) - check the pupil circle.",
                          100 * judged.FaintShare, judged.FaintFrom, judged.FaintTo));
  if (!agreed && judged.BrightShare >= 0.1)
    AppendDoubt(frame.PupilDoubt,
                StrFormat("Pupil circle in doubt: a bright region touches the circle over %.0f %% of the rim (widest "
                          "arc %.0f to %.0f deg; stray light, a halo or the support?) - check the pupil circle.",
                          100 * judged.BrightShare, judged.BrightFrom, judged.BrightTo));
}

}  // namespace

bool DetectPupil(const TDoubleImage& image, const TPupilOptions& options, TRonchiFrame& frame,
                 std::string& message, bool darkBorder) {
  TPupilBuffers buffers;
  return DetectPupil(image, options, frame, message, darkBorder, buffers);
}

bool DetectPupil(const TDoubleImage& image, const TPupilOptions& options, TRonchiFrame& frame,
                 std::string& message, bool darkBorder, TPupilBuffers& buffers) {
  message.clear();
  // The disc image keeps its interpolated rows in the buffers' image, which
  // takes them back at the end.
  TDiscImage prepared;
  prepared.Interpolated = std::move(buffers.Prepared);
  struct TGiveBack {
    TDoubleImage& To;
    TDoubleImage& From;
    ~TGiveBack() { To = std::move(From); }
  } giveBack{buffers.Prepared, prepared.Interpolated};
  try {
    double lo = 0, hi = 0, noise = 0;  // independent of each other
    ParallelFor(3, [&](int i) {
      if (i == 0) lo = ImagePercentile(image, 5);
      else if (i == 1) hi = ImagePercentile(image, 99.5);
      else noise = EstimateNoise(image);
    });
    if (!(lo < hi)) {
      message = "The image has no contrast.";
      return false;
    }
    const double imageLo = lo, imageHi = hi;
    // A noisy image is searched on GaussianSmooth(image, f) for the fine
    // and the outside-in rim, whose pixels are smoothed as they are read.
    double f = 1;
    const bool noisy = noise > 0.02 * (hi - lo);
    TGaussKernel kernel;
    if (noisy) {
      f = std::clamp(noise / ((hi - lo) * std::sqrt(M_PI) / 50), 1.0, 4.0);
      kernel = GaussKernel(f);
      const auto levels = SmoothedPercentiles(image, kernel, 5, 99.5);
      lo = levels[0];
      hi = levels[1];
      if (!(lo < hi)) {
        message = "The image has no contrast.";
        return false;
      }
    }
    int closingRadius = 0;
    TTileBound tiles;
    BuildDiscImage(image, imageLo, imageHi, closingRadius, prepared, &tiles);
    const TDiscMeasurement d = MeasureDiscOf(prepared, &tiles, options.ObstructionRatio, darkBorder, buffers.Values);
    if (!d.Valid) {
      message = "Pupil not found: " + d.Message;
      return false;
    }
    double cx = d.CentreX, cy = d.CentreY, r = d.Radius;
    frame.EdgeScatter = d.EdgeRms;
    // Twice; a first pass that keeps the circle leaves the second the same
    // inputs, and so the same result.
    const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
    for (int pass = 0; pass < 2; ++pass) {
      const double x0 = cx, y0 = cy, r0 = r;
      const bool moved = RefineRimByProfilesOf(prepared, &tiles, d.Background, d.Plateau, cx, cy, r,
                                               frame.EdgeScatter, frame.RimFraction, &frame.RimEllipticity);
      if (!moved || (same(cx, x0) && same(cy, y0) && same(r, r0))) break;
    }
    // The noisy path reads the whole image smoothed by f = max(1, f), the
    // other one the image itself; RimBlur reads it smoothed by max(1, f).
    const int w = Width(image), h = Height(image);
    const TGaussKernel blurKernel = GaussKernel(std::max(1.0, f));
    const auto smoothSampler = [&] { return TLazySmooth(image, blurKernel, 0, 0, w - 1, h - 1); };
    if (noisy) RefineRimFineOf(smoothSampler, d.Background, d.Plateau, cx, cy, r);
    else RefineRimFine(image, d.Background, d.Plateau, cx, cy, r);
    // A photograph's soft rim: the outside-in search's first rise above the
    // outer level lies on the edge's foot, and its inner level a few pixels
    // further in is still on the slope, so that the half level between them
    // puts the rim outside by about the rim's width. A second search with
    // offsets widened to reach the plateau (from 12 % of the edge's rise at
    // about +1.2 sigma to -2 sigma) corrects that move; it is taken only
    // where it keeps the first one's centre and puts the rim between the
    // two searches' starting and ending radii (its deep inner level may
    // reach bands and structure that the narrow one does not).
    double rimExtra = 0;
    {
      const double blur = RimBlur(smoothSampler, d.Background, d.Plateau, cx, cy, r);
      if (blur > std::max(1.0, f) + 1.5) rimExtra = 3 * blur - 2;
    }
    const auto outsideIn = [&](double& x, double& y, double& radius, double extra) {
      if (noisy)
        RefineRimFromOutsideSmoothed(smoothSampler, w, h, lo, hi, f, x, y, radius, extra);
      else
        RefineRimFromOutsideOf(image, lo, hi, f, x, y, radius, extra);
    };
    const double fx = cx, fy = cy, fr = r;
    outsideIn(cx, cy, r, 0.0);
    double softDc = 0, softDr = 0;  // disagreement of the two searches on a soft rim, px
    if (rimExtra > 0) {
      double wx = fx, wy = fy, wr = fr;
      outsideIn(wx, wy, wr, rimExtra);
      // A soft rim's outward bias is a radial one: the centre stays.
      const double tolerance = std::max(0.5, 0.003 * fr);
      if (std::hypot(wx - cx, wy - cy) <= tolerance && wr <= r + tolerance && wr >= std::min(r, fr) - tolerance) {
        cx = wx;
        cy = wy;
        r = wr;
      } else {
        softDc = std::hypot(wx - cx, wy - cy);
        softDr = std::fabs(wr - r);
      }
    }
    CheckRimEdges(image, prepared, d, noise, f, cx, cy, r, frame);
    // Where the two searches of a soft rim disagree, the circle may lie
    // anywhere between them: their disagreement is a part of its
    // uncertainty. (Not a doubt of its own: on photographs the widened
    // search also meets bands and the bevel, and would warn on most.)
    frame.CentreSigma = std::hypot(frame.CentreSigma, 0.5 * softDc);
    frame.RadiusSigma = std::hypot(frame.RadiusSigma, 0.5 * softDr);
    frame.CentreX = cx;
    frame.CentreY = cy;
    frame.Radius = r;
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}
