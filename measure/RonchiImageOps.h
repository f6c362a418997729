#pragma once
// General image operations: Gaussian smoothing (of the whole image, of a
// region, or pixel by pixel on demand with the same values), grey-level
// morphology with a disc, bilinear sampling, circle fits and the median.
// Coordinates: x is the column, y the row; a pixel's value stands at its
// integer coordinates.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/RoddierCore.h"

struct TRimPoint {
  double X = 0, Y = 0;  // px
  bool operator==(const TRimPoint&) const = default;
};

struct TCircleFit {
  double CentreX = 0, CentreY = 0, Radius = 0;  // px
  bool operator==(const TCircleFit&) const = default;
};

// Median; an even count gives the mean of the two middle values. Reorders
// values; 0 for none.
double Median(std::vector<double>& values);

// Separable Gaussian of standard deviation sigma (px), kernel radius
// max(1, ceil(3 sigma)); rows first, then columns; at the borders the weights
// of the pixels inside are renormalised. A sigma that is not above 0 gives a
// copy.
TDoubleImage GaussianSmooth(const TDoubleImage& image, double sigma);

// GaussianSmooth of the region x0..x1, y0..y1 (inclusive) of the image, with
// the same values as GaussianSmooth of the whole image there: the region's
// pixels read their neighbours from the full image. Pixel (0, 0) of the
// result is pixel (x0, y0) of the image.
TDoubleImage GaussianSmoothRegion(const TDoubleImage& image, double sigma, int x0, int y0, int x1, int y1);
// The same into Result, whose memory is used again when it has the room.
void GaussianSmoothRegion(const TDoubleImage& image, double sigma, int x0, int y0, int x1, int y1,
                          TDoubleImage& result);

// The Gaussian of GaussianSmooth: weights for the offsets -Radius..Radius
// and their sum.
struct TGaussKernel {
  int Radius = 0;
  std::vector<double> Weight;
  double FullSum = 0;
};

// The kernel of GaussianSmooth for standard deviation sigma (px): radius
// max(1, ceil(3 sigma)).
TGaussKernel GaussKernel(double sigma);

// The row pass of GaussianSmooth at column x of a row of w values; at the
// ends the weights of the values inside are renormalised.
inline double RowSmoothValue(const double* in, int x, int w, const TGaussKernel& k) {
  const int radius = k.Radius;
  const double* weight = k.Weight.data();
  double sum = 0, norm = 0;
  if (x - radius >= 0 && x + radius < w) {
    for (int i = -radius; i <= radius; ++i) sum += weight[i + radius] * in[x + i];
    norm = k.FullSum;
  } else {
    for (int i = std::max(-radius, -x); i <= std::min(radius, w - 1 - x); ++i) {
      sum += weight[i + radius] * in[x + i];
      norm += weight[i + radius];
    }
  }
  return sum / norm;
}

// Pixels of GaussianSmooth(image, sigma) one at a time, computed when asked
// with the sums of GaussianSmoothRegion in the same order (so the values are
// the same to the last bit), and bilinear samples of them. For searches
// that read a few thousand pixels along a ray: the pixels and row-pass
// values asked for last are kept in small caches. One sampler per thread.
class TLazySmooth {
 public:
  // The samples are those SampleBilinear gives on the region x0..x1,
  // y0..y1 of the smoothed image, at full-image coordinates.
  TLazySmooth(const TDoubleImage& image, const TGaussKernel& kernel, int x0, int y0, int x1, int y1)
      : image_(image), kernel_(kernel), x0_(x0), y0_(y0), regionWidth_(x1 - x0 + 1), regionHeight_(y1 - y0 + 1) {
    key_.fill(-1);
    rowKey_.fill(-1);
  }

  // Whether operator() gives a sample at (x, y).
  bool Inside(double x, double y) const {
    const double rx = x - x0_, ry = y - y0_;
    if (!(rx >= 0) || !(ry >= 0)) return false;
    const double fx = rx < 2147483647.0 ? double(int(rx)) : 2147483647.0;
    const double fy = ry < 2147483647.0 ? double(int(ry)) : 2147483647.0;
    return !(fx + 1 >= double(regionWidth_) || fy + 1 >= double(regionHeight_));
  }

  // Pixel (x, y) of the smoothed image, at full-image coordinates inside
  // the image (the region does not bound it).
  double Value(int x, int y) { return Pixel(x, y); }

  // Fetches the image pixels that the sample at (x, y) reads, when inside.
  void Prefetch(double x, double y) const {
    if (!Inside(x, y)) return;
    const int ix = int(x - x0_) + x0_, iy = int(y - y0_) + y0_, radius = kernel_.Radius;
    const int x0 = std::max(0, ix - radius);
    for (int row = std::max(0, iy - radius); row <= std::min(Height(image_) - 1, iy + 1 + radius); ++row)
      __builtin_prefetch(image_.Row(row) + x0);
  }

  std::optional<double> operator()(double x, double y) {
    const double rx = x - x0_, ry = y - y0_;
    if (!(rx >= 0) || !(ry >= 0)) return std::nullopt;
    const double fx = rx < 2147483647.0 ? double(int(rx)) : 2147483647.0;
    const double fy = ry < 2147483647.0 ? double(int(ry)) : 2147483647.0;
    if (fx + 1 >= double(regionWidth_) || fy + 1 >= double(regionHeight_)) return std::nullopt;
    const int ix = int(fx) + x0_, iy = int(fy) + y0_;
    const double tx = rx - fx, ty = ry - fy;
    if (ix != cornerX_ || iy != cornerY_) {  // steps along a ray mostly stay between the same four pixels
      cornerX_ = ix;
      cornerY_ = iy;
      corner_ = {Pixel(ix, iy), Pixel(ix + 1, iy), Pixel(ix, iy + 1), Pixel(ix + 1, iy + 1)};
    }
    const auto [a, b, c, d] = corner_;
    const double top = a + (b - a) * tx;
    const double bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
  }

 private:
  static size_t Slot(int x, int y, size_t slots) { return size_t(unsigned(x) * 7u + unsigned(y) * 131u) % slots; }

  double RowValue(int x, int y) {
    const long key = long(y) * long(Width(image_)) + x;
    const size_t slot = Slot(x, y, kRowSlots);
    if (rowKey_[slot] != key) {
      rowKey_[slot] = key;
      rowValue_[slot] = RowSmoothValue(image_.Row(y), x, Width(image_), kernel_);
    }
    return rowValue_[slot];
  }

  double Pixel(int x, int y) {
    const long key = long(y) * long(Width(image_)) + x;
    const size_t slot = Slot(x, y, kSlots);
    if (key_[slot] == key) return value_[slot];
    const int h = Height(image_), radius = kernel_.Radius;
    const int i0 = std::max(-radius, -y), i1 = std::min(radius, h - 1 - y);
    double norm = 0, sum = 0;
    for (int i = i0; i <= i1; ++i) {
      const double wt = kernel_.Weight[size_t(i + radius)];
      norm += wt;
      sum += wt * RowValue(x, y + i);
    }
    const double inv = 1 / norm;
    key_[slot] = key;
    value_[slot] = sum * inv;
    return value_[slot];
  }

  static constexpr size_t kSlots = 512, kRowSlots = 4096;
  const TDoubleImage& image_;
  const TGaussKernel& kernel_;
  int x0_, y0_, regionWidth_, regionHeight_;
  int cornerX_ = -1, cornerY_ = -1;  // the four pixels of the last sample
  std::array<double, 4> corner_{};
  std::array<long, kSlots> key_;
  // The values are written before a key first matches: left unset, so that
  // a sampler made per ray costs no more than its keys.
  std::array<double, kSlots> value_;
  std::array<long, kRowSlots> rowKey_;
  std::array<double, kRowSlots> rowValue_;
};

// Grey-level closing (dilation, then erosion) with a disc of the given radius
// (px), built from horizontal chords; borders replicated.
TDoubleImage DiscClosing(const TDoubleImage& image, int radius);

// Grey-level dilation (maximum = true) or erosion with the disc of DiscClosing.
TDoubleImage DiscMorphology(const TDoubleImage& image, int radius, bool maximum);

// Whether SampleBilinear gives a value at column x, row y.
inline bool BilinearInside(const TDoubleImage& image, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return false;
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  return !(fx + 1 >= double(image.Width) || fy + 1 >= double(image.Height));
}

// Bilinear value at column x, row y from the four pixels around
// (floor x, floor y); nullopt when one of them lies outside the image.
inline std::optional<double> SampleBilinear(const TDoubleImage& image, double x, double y) {
  if (!(x >= 0) || !(y >= 0)) return std::nullopt;  // also rejects NaN
  const double fx = x < 2147483647.0 ? double(int(x)) : 2147483647.0;
  const double fy = y < 2147483647.0 ? double(int(y)) : 2147483647.0;
  if (fx + 1 >= double(image.Width) || fy + 1 >= double(image.Height)) return std::nullopt;
  const int ix = int(fx), iy = int(fy);
  const double tx = x - fx, ty = y - fy;
  const double* r0 = image.Row(iy) + ix;
  const double* r1 = r0 + image.Width;
  const double top = r0[0] + (r0[1] - r0[0]) * tx;
  const double bottom = r1[0] + (r1[1] - r1[0]) * tx;
  return top + (bottom - top) * ty;
}

// Fetches the two rows of pixels that SampleBilinear at (x, y) reads, when
// it gives a value there.
inline void PrefetchBilinear(const TDoubleImage& image, double x, double y) {
  if (!BilinearInside(image, x, y)) return;
  const double* p = image.Row(int(y)) + int(x);
  __builtin_prefetch(p);
  __builtin_prefetch(p + image.Width);
}

// One axis of SampleBilinear for n positions: whether the position lies
// inside an axis of size samples, the lower pixel and the fraction.
struct TBilinearAxis {
  std::vector<std::uint8_t> Inside;
  std::vector<int> Index;
  std::vector<double> Fraction;
};

template <class TPosition>
TBilinearAxis BilinearAxis(int n, int samples, const TPosition& position) {
  TBilinearAxis axis;
  axis.Inside.assign(size_t(n), 0);
  axis.Index.assign(size_t(n), 0);
  axis.Fraction.assign(size_t(n), 0.0);
  for (int i = 0; i < n; ++i) {
    const double v = position(i);
    if (!(v >= 0)) continue;
    const double f = v < 2147483647.0 ? double(int(v)) : 2147483647.0;
    if (f + 1 >= double(samples)) continue;
    axis.Inside[size_t(i)] = 1;
    axis.Index[size_t(i)] = int(f);
    axis.Fraction[size_t(i)] = v - f;
  }
  return axis;
}

// Least squares for x^2 + y^2 + D x + E y + F = 0 over the points whose mask
// entry is non-zero (an empty mask uses all points), solved by Gauss-Jordan
// elimination with partial pivoting. Nullopt with fewer than minPoints
// points, a pivot below minPivot, or cx^2 + cy^2 - F not above 0.
std::optional<TCircleFit> FitCircleAlgebraic(std::span<const TRimPoint> points, std::span<const std::uint8_t> mask,
                                             int minPoints, double minPivot);

// The circle through three points; none when they are (nearly) on a line.
std::optional<TCircleFit> CircleThrough(const TRimPoint& a, const TRimPoint& b, const TRimPoint& c);

// Distance of each point from the circle: positive outside.
void CircleResiduals(std::span<const TRimPoint> points, const TCircleFit& c, std::vector<double>& residuals);

// The result of RobustCircleFit.
struct TRobustCircle {
  TCircleFit Circle;
  double Sigma = 0;  // robust scatter of the kept points about the circle, px
  int Kept = 0;      // points kept after the last round
};

// A circle fitted again and again to the points flagged in kept (each fit by
// FitCircleAlgebraic of at least 8 points, pivot 1e-30), for the given
// number of rounds: after each fit the scatter is max(sigmaFloor,
// 1.4826 median |residual|) of the kept points, and the points flagged in
// has within 3 scatters of the circle are kept. Has may be kept's own
// flags: a point once dropped then stays dropped. Kept receives the last
// flags. Nullopt when a fit fails or a round keeps fewer than minKept points.
std::optional<TRobustCircle> RobustCircleFit(std::span<const TRimPoint> points, std::span<const std::uint8_t> has,
                                             std::vector<std::uint8_t>& kept, int rounds, double sigmaFloor,
                                             int minKept);
