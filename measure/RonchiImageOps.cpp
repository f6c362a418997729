#include "measure/RonchiImageOps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/RonchiParallel.h"
#include "imageio/RonchiPreprocess.h"

namespace {

// A pixel bound or count as an int: NaN gives 0, far values are clamped so
// the conversion stays defined.
int ToInt(double v) { return std::isnan(v) ? 0 : int(std::clamp(v, -1e9, 1e9)); }

// Element mid - 1 of the values in ascending order, given element mid
// (upper): upper itself when fewer than mid values lie below it, else the
// largest value below it. Values with a NaN, and a zero upper value (whose
// sign the selection decides), are selected again.
double LowerMiddle(std::vector<double>& values, long mid, double upper) {
  if (upper == 0) return SelectNth(values, long(values.size()), mid - 1);
  constexpr long kBlock = 1L << 16;
  const long n = long(values.size());
  const int blocks = int((n + kBlock - 1) / kBlock);
  std::vector<long> below(size_t(blocks), 0);
  std::vector<double> largest(size_t(blocks), -std::numeric_limits<double>::infinity());
  std::vector<char> nan(size_t(blocks), 0);
  const double* data = values.data();
  ParallelFor(blocks, [&](int b) {
    const long first = long(b) * kBlock, last = std::min(n, first + kBlock);
    long count = 0;
    double top = -std::numeric_limits<double>::infinity();
    bool anyNan = false;
    for (long i = first; i < last; ++i) {
      const double v = data[i];
      anyNan |= v != v;
      if (v < upper) {
        ++count;
        top = v > top ? v : top;
      }
    }
    below[size_t(b)] = count;
    largest[size_t(b)] = top;
    nan[size_t(b)] = anyNan;
  });
  long count = 0;
  double top = -std::numeric_limits<double>::infinity();
  for (int b = 0; b < blocks; ++b) {
    if (nan[size_t(b)]) return SelectNth(values, n, mid - 1);
    count += below[size_t(b)];
    top = std::max(top, largest[size_t(b)]);
  }
  return count < mid ? upper : top;
}

template <bool kMaximum>
void RunningExtremeOf(const double* in, int n, int k, double* out, std::vector<double>& ext, std::vector<double>& g,
                      std::vector<double>& h) {
  auto op = [](double a, double b) { return kMaximum ? std::max(a, b) : std::min(a, b); };
  const int len = 2 * k + 1, total = n + 2 * k;
  ext.resize(size_t(total));
  g.resize(size_t(total));
  h.resize(size_t(total));
  std::fill(ext.begin(), ext.begin() + k, in[0]);
  std::copy(in, in + n, ext.begin() + k);
  std::fill(ext.begin() + k + n, ext.end(), in[n - 1]);
  for (int b = 0; b < total; b += len) {
    const int e = std::min(b + len, total);
    g[size_t(b)] = ext[size_t(b)];
    for (int j = b + 1; j < e; ++j) g[size_t(j)] = op(g[size_t(j - 1)], ext[size_t(j)]);
    h[size_t(e - 1)] = ext[size_t(e - 1)];
    for (int j = e - 2; j >= b; --j) h[size_t(j)] = op(h[size_t(j + 1)], ext[size_t(j)]);
  }
  const double* hp = h.data();
  const double* gp = g.data() + 2 * k;
  for (int x = 0; x < n; ++x) out[x] = op(hp[x], gp[x]);
}

// Running maximum (or minimum) over the window [x - k, x + k] of a row of n
// values, border values replicated (van Herk / Gil-Werman: a prefix and a
// suffix extreme per block of 2k + 1 values, three comparisons per value).
void RunningExtreme(const double* in, int n, int k, bool maximum, double* out, std::vector<double>& ext,
                    std::vector<double>& g, std::vector<double>& h) {
  if (n <= 0) return;
  if (k <= 0) {
    std::copy(in, in + n, out);
    return;
  }
  if (maximum) RunningExtremeOf<true>(in, n, k, out, ext, g, h);
  else RunningExtremeOf<false>(in, n, k, out, ext, g, h);
}

}  // namespace

// Median; an even count gives the mean of the two middle values. Reorders values.
double Median(std::vector<double>& values) {
  const size_t n = values.size();
  if (n == 0) return 0;
  const long mid = long(n / 2);
  const double upper = SelectNth(values, long(n), mid);
  if (n % 2 == 1) return upper;
  // Small inputs were partitioned by nth_element: the lower middle value is
  // the largest before mid. Large ones are counted against the upper one.
  const double lower = long(n) < kSelectDirectLimit ? *std::max_element(values.begin(), values.begin() + mid)
                                                    : LowerMiddle(values, mid, upper);
  return 0.5 * (lower + upper);
}

TGaussKernel GaussKernel(double sigma) {
  TGaussKernel k;
  k.Radius = std::max(1, ToInt(std::ceil(3 * sigma)));
  k.Weight.resize(size_t(2 * k.Radius + 1));
  for (int i = -k.Radius; i <= k.Radius; ++i) {
    k.Weight[size_t(i + k.Radius)] = std::exp(-0.5 * (i / sigma) * (i / sigma));
    k.FullSum += k.Weight[size_t(i + k.Radius)];
  }
  return k;
}

TDoubleImage GaussianSmoothRegion(const TDoubleImage& image, double sigma, int x0, int y0, int x1, int y1) {
  TDoubleImage result;
  GaussianSmoothRegion(image, sigma, x0, y0, x1, y1, result);
  return result;
}

void GaussianSmoothRegion(const TDoubleImage& image, double sigma, int x0, int y0, int x1, int y1,
                          TDoubleImage& result) {
  const int w = Width(image), h = Height(image);
  const int ow = x1 - x0 + 1, oh = y1 - y0 + 1;
  if (ow <= 0 || oh <= 0) {
    result.Resize(0, 0);
    return;
  }
  if (!(sigma > 0)) {
    result.Resize(oh, ow);
    for (int y = 0; y < oh; ++y) std::copy(image.Row(y + y0) + x0, image.Row(y + y0) + x0 + ow, result.Row(y));
    return;
  }
  const TGaussKernel kernel = GaussKernel(sigma);
  const int radius = kernel.Radius;
  const std::vector<double>& weight = kernel.Weight;
  // Rows first, then columns, in bands of output rows: each band smooths
  // the rows it needs (its own plus the kernel radius above and below) into
  // a buffer of its own, so no full-size intermediate image is needed.
  constexpr int kBand = 64;
  const int bands = (oh + kBand - 1) / kBand;
  result.Resize(oh, ow);
  ParallelFor(bands, [&](int band) {
    const int b0 = y0 + band * kBand, b1 = std::min(y1, b0 + kBand - 1);
    const int ry0 = std::max(0, b0 - radius), ry1 = std::min(h - 1, b1 + radius);
    std::vector<double> rows(size_t(ry1 - ry0 + 1) * size_t(ow));
    // Columns whose kernel lies inside the row are summed for many columns
    // at once, each in the order of RowSmoothValue.
    const int xi0 = std::max(x0, radius), xi1 = std::min(x1, w - 1 - radius);
    for (int y = ry0; y <= ry1; ++y) {
      const double* in = image.Row(y);
      double* out = rows.data() + size_t(y - ry0) * size_t(ow);
      if (xi0 > xi1) {
        for (int x = x0; x <= x1; ++x) out[x - x0] = RowSmoothValue(in, x, w, kernel);
        continue;
      }
      for (int x = x0; x < xi0; ++x) out[x - x0] = RowSmoothValue(in, x, w, kernel);
      for (int x = xi1 + 1; x <= x1; ++x) out[x - x0] = RowSmoothValue(in, x, w, kernel);
      double* inner = out + (xi0 - x0);
      const int count = xi1 - xi0 + 1;
      std::fill(inner, inner + count, 0.0);
      for (int i = -radius; i <= radius; ++i) {
        const double wt = weight[size_t(i + radius)];
        const double* source = in + xi0 + i;
        for (int x = 0; x < count; ++x) inner[x] += wt * source[x];
      }
      const double norm = kernel.FullSum;
      for (int x = 0; x < count; ++x) inner[x] /= norm;
    }
    for (int y = b0; y <= b1; ++y) {
      double* out = result.Row(y - y0);
      std::fill(out, out + ow, 0.0);
      const int i0 = std::max(-radius, -y), i1 = std::min(radius, h - 1 - y);
      double norm = 0;
      for (int i = i0; i <= i1; ++i) {
        const double wt = weight[size_t(i + radius)];
        norm += wt;
        const double* in = rows.data() + size_t(y + i - ry0) * size_t(ow);
        for (int x = 0; x < ow; ++x) out[x] += wt * in[x];
      }
      const double inv = 1 / norm;
      for (int x = 0; x < ow; ++x) out[x] *= inv;
    }
  });
}

TDoubleImage GaussianSmooth(const TDoubleImage& image, double sigma) {
  if (image.Empty() || Width(image) == 0) return image;
  return GaussianSmoothRegion(image, sigma, 0, 0, Width(image) - 1, Height(image) - 1);
}

TDoubleImage DiscMorphology(const TDoubleImage& image, int radius, bool maximum) {
  const int w = Width(image), h = Height(image);
  if (radius <= 0 || w == 0) return image;
  std::vector<int> halfWidth(size_t(radius + 1));
  for (int i = 0; i <= radius; ++i)
    halfWidth[size_t(i)] = ToInt(std::floor(std::sqrt(double(radius) * radius - double(i) * i) + 1e-9));
  // Row offsets with the same chord half-width form one group: the running
  // extreme of the row-wise extreme of its rows equals the extreme of the
  // rows' running extremes, so each group costs one running extreme.
  struct TGroup {
    int First, Last, HalfWidth;
  };
  std::vector<TGroup> groups;
  for (int i = 0; i <= radius; ++i) {
    if (i > 0 && halfWidth[size_t(i)] == groups.back().HalfWidth) groups.back().Last = i;
    else groups.push_back({i, i, halfWidth[size_t(i)]});
  }
  TDoubleImage result(h, w);
  ParallelFor(h, [&](int y) {
    thread_local std::vector<double> rows, filtered, ext, g, hh;
    rows.resize(size_t(w));
    filtered.resize(size_t(w));
    double* out = result.Row(y);
    std::fill(out, out + w, maximum ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
    for (const TGroup& group : groups) {
      const double* first = image.Row(std::clamp(y + group.First, 0, h - 1));
      std::copy(first, first + w, rows.begin());
      for (int j = group.First; j <= group.Last; ++j) {
        for (int sign = -1; sign <= 1; sign += 2) {
          const double* in = image.Row(std::clamp(y + sign * j, 0, h - 1));
          if (maximum)
            for (int x = 0; x < w; ++x) rows[size_t(x)] = std::max(rows[size_t(x)], in[x]);
          else
            for (int x = 0; x < w; ++x) rows[size_t(x)] = std::min(rows[size_t(x)], in[x]);
        }
      }
      RunningExtreme(rows.data(), w, group.HalfWidth, maximum, filtered.data(), ext, g, hh);
      if (maximum)
        for (int x = 0; x < w; ++x) out[x] = std::max(out[x], filtered[size_t(x)]);
      else
        for (int x = 0; x < w; ++x) out[x] = std::min(out[x], filtered[size_t(x)]);
    }
  });
  return result;
}

TDoubleImage DiscClosing(const TDoubleImage& image, int radius) {
  return DiscMorphology(DiscMorphology(image, radius, true), radius, false);
}

std::optional<TCircleFit> FitCircleAlgebraic(std::span<const TRimPoint> points, std::span<const std::uint8_t> mask,
                                             int minPoints, double minPivot) {
  // Normal equations of [x y 1] (D E F)^T = -(x^2 + y^2).
  double a[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  int n = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!mask.empty() && (i >= mask.size() || !mask[i])) continue;
    const double x = points[i].X, y = points[i].Y, z = -(x * x + y * y);
    const double row[3] = {x, y, 1};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] += row[r] * row[c];
      a[r][3] += row[r] * z;
    }
    ++n;
  }
  if (n < minPoints) return std::nullopt;
  for (int k = 0; k < 3; ++k) {
    int pivot = k;
    for (int r = k + 1; r < 3; ++r)
      if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
    if (!(std::fabs(a[pivot][k]) >= minPivot)) return std::nullopt;
    if (pivot != k)
      for (int c = 0; c < 4; ++c) std::swap(a[k][c], a[pivot][c]);
    const double p = a[k][k];
    for (int c = k; c < 4; ++c) a[k][c] /= p;
    for (int r = 0; r < 3; ++r) {
      if (r == k) continue;
      const double f = a[r][k];
      for (int c = k; c < 4; ++c) a[r][c] -= f * a[k][c];
    }
  }
  const double cx = -a[0][3] / 2, cy = -a[1][3] / 2;
  const double r2 = cx * cx + cy * cy - a[2][3];
  if (!(r2 > 0)) return std::nullopt;
  return TCircleFit{cx, cy, std::sqrt(r2)};
}

std::optional<TCircleFit> CircleThrough(const TRimPoint& a, const TRimPoint& b, const TRimPoint& c) {
  const double bx = b.X - a.X, by = b.Y - a.Y, cx = c.X - a.X, cy = c.Y - a.Y;
  const double det = 2 * (bx * cy - by * cx);
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  if (!(std::fabs(det) > 1e-9 * (b2 + c2))) return std::nullopt;
  const double ux = (cy * b2 - by * c2) / det, uy = (bx * c2 - cx * b2) / det;
  return TCircleFit{a.X + ux, a.Y + uy, std::hypot(ux, uy)};
}

void CircleResiduals(std::span<const TRimPoint> points, const TCircleFit& c, std::vector<double>& residuals) {
  residuals.resize(points.size());
  for (size_t i = 0; i < points.size(); ++i)
    residuals[i] = std::hypot(points[i].X - c.CentreX, points[i].Y - c.CentreY) - c.Radius;
}

std::optional<TRobustCircle> RobustCircleFit(std::span<const TRimPoint> points, std::span<const std::uint8_t> has,
                                             std::vector<std::uint8_t>& kept, int rounds, double sigmaFloor,
                                             int minKept) {
  TRobustCircle result;
  std::vector<double> residuals, absolute;
  for (int round = 0; round < rounds; ++round) {
    const auto fit = FitCircleAlgebraic(points, kept, 8, 1e-30);
    if (!fit) return std::nullopt;
    result.Circle = *fit;
    CircleResiduals(points, result.Circle, residuals);
    absolute.clear();
    for (size_t k = 0; k < points.size(); ++k)
      if (kept[k]) absolute.push_back(std::fabs(residuals[k]));
    result.Sigma = std::max(sigmaFloor, 1.4826 * Median(absolute));
    result.Kept = 0;
    for (size_t k = 0; k < points.size(); ++k) {
      kept[k] = has[k] && std::fabs(residuals[k]) < 3 * result.Sigma;
      result.Kept += kept[k];
    }
    if (result.Kept < minKept) return std::nullopt;
  }
  return result;
}
