#include "imageio/RonchiSelect.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/RonchiParallel.h"

namespace {

// Ascending order that is a strict weak ordering even with NaN (NaN last), so
// that sorting a damaged image cannot break the sort.
bool SampleLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

int PercentileStep(int width, int height) {
  // Computed in single precision; nearbyintf rounds halves to even.
  const float step = std::nearbyintf(std::sqrt(float(width) * float(height) / 200000.0f));
  return std::max(1, int(step));
}

double SubsampledPercentile(const TDoubleImage& image, double p, bool finiteOnly) {
  const int h = Height(image), w = Width(image);
  if (h == 0 || w == 0) return 0;
  const int s = PercentileStep(w, h);
  const int rows = (h + s - 1) / s, perRow = (w + s - 1) / s;
  std::vector<double> samples;
  if (!finiteOnly) {
    // Every sample row gives perRow samples: the rows fill their places on
    // all threads, in the order of the serial loop below.
    samples.resize(size_t(rows) * size_t(perRow));
    constexpr int kRowsPerPiece = 16;
    ParallelFor((rows + kRowsPerPiece - 1) / kRowsPerPiece, [&](int piece) {
      for (int i = piece * kRowsPerPiece; i < std::min(rows, (piece + 1) * kRowsPerPiece); ++i) {
        const double* row = image.Row(i * s);
        double* out = samples.data() + size_t(i) * size_t(perRow);
        for (int j = 0; j < perRow; ++j) out[j] = row[j * s];
      }
    });
    return SamplePercentile(samples, p);
  }
  samples.reserve(size_t(rows) * size_t(perRow));
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w; c += s)
      if (std::isfinite(row[c])) samples.push_back(row[c]);
  }
  return SamplePercentile(samples, p);
}

namespace {

// Buffers of SelectNthKept, kept per thread so that the many small
// selections of one pass allocate nothing.
struct TSelectScratch {
  std::vector<unsigned> Counts;
  std::vector<double> Part[2], Sample, Middle;
};
thread_local TSelectScratch tSelectScratch;

// Releases, when it goes out of scope, the scratch buffers that a very
// large selection grew, so that a thread does not keep them.
struct TScratchTrim {
  TSelectScratch& Scratch;
  ~TScratchTrim() {
    constexpr size_t kKeep = size_t(1) << 20;  // values
    for (std::vector<double>* v : {&Scratch.Part[0], &Scratch.Part[1], &Scratch.Middle})
      if (v->capacity() > kKeep) std::vector<double>().swap(*v);
  }
};

// Below this many values a copy goes to nth_element directly.
constexpr long kSelectCopyLimit = 48;
// From this many values on the search starts between two values of a sample.
constexpr long kSelectSampleFrom = 1024;

// The passes of the selections over many values come in two forms, for
// AVX2 and for the baseline instruction set, chosen once at run time
// (UseAvx2Passes). Both make the same comparisons and the same arithmetic
// (no fused multiply-add) on every value and copy the same values in the
// same order, so they give the same results.
bool UseAvx2() { return UseAvx2Passes(); }

// Room a copying pass needs beyond the values it copies: the AVX2 form
// stores four values at a time wherever the next copied value goes.
constexpr size_t kCopySlack = 4;

// The buckets of BucketSelect: value v falls into
// min(Last, int((v - Low) * Scale)).
struct TBuckets {
  double Low, Scale;
  int Last;
  int Of(double v) const { return std::min(Last, int((v - Low) * Scale)); }
};

// Counts the first n values into counts[0..Last], one per bucket.
void CountBucketsBaseline(const double* data, long n, const TBuckets& cut, unsigned* counts) {
  for (long i = 0; i < n; ++i) ++counts[cut.Of(data[i])];
}

// Copies the values of the given bucket, in their order, to out; returns
// how many.
long CopyBucketBaseline(const double* data, long n, const TBuckets& cut, int bucket, double* out) {
  long m = 0;
  for (long i = 0; i < n; ++i) {
    const double v = data[i];
    out[m] = v;
    m += cut.Of(v) == bucket;
  }
  return m;
}

// Lowest and highest of values[first..last-1] (not empty) and whether a NaN
// is among them.
struct TValueRange {
  double Low = 0, High = 0;
  bool NaN = false;
};

#if defined(__x86_64__)
// Folds the lowest and highest values of four lanes, and the lanes that saw
// a NaN, into range.
__attribute__((target("avx2"))) void MergeRangeLanes(__m256d low, __m256d high, __m256d nan, TValueRange& range) {
  alignas(32) double lows[4], highs[4];
  _mm256_store_pd(lows, low);
  _mm256_store_pd(highs, high);
  range.NaN |= _mm256_movemask_pd(nan) != 0;
  for (int lane = 0; lane < 4; ++lane) {
    range.NaN |= lows[lane] != lows[lane];
    range.Low = lows[lane] < range.Low ? lows[lane] : range.Low;
    range.High = highs[lane] > range.High ? highs[lane] : range.High;
  }
}
#endif

// Counts the values below a into below and copies those in a..b (a NaN
// always is: neither comparison holds) to out in their order; returns how
// many were copied. Out has room for n values. KRange: the same pass also
// finds the range of the values (n > 0), as ValueRange does.
template <bool kRange>
long CopyWindowBaseline(const double* values, long n, double a, double b, double* out, long& below,
                        TValueRange& range) {
  long m = 0;
  below = 0;
  if (kRange && n > 0) range = {values[0], values[0], false};
  for (long i = 0; i < n; ++i) {
    const double x = values[i];
    if constexpr (kRange) {
      range.NaN |= x != x;
      range.Low = x < range.Low ? x : range.Low;
      range.High = x > range.High ? x : range.High;
    }
    below += x < a;
    out[m] = x;
    m += !(x < a) & !(x > b);
  }
  return m;
}

#if defined(__x86_64__)
// For each mask of four double lanes, the 32-bit lane indices that move the
// lanes set in the mask to the front in their order, and their number.
struct TCompressTable {
  alignas(32) int Index[16][8];
  int Count[16];
};
constexpr TCompressTable MakeCompressTable() {
  TCompressTable t{};
  for (int mask = 0; mask < 16; ++mask) {
    int k = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (mask >> lane & 1) {
        t.Index[mask][2 * k] = 2 * lane;
        t.Index[mask][2 * k + 1] = 2 * lane + 1;
        ++k;
      }
    t.Count[mask] = k;
  }
  return t;
}
constexpr TCompressTable kCompress = MakeCompressTable();

// Stores the lanes of x set in mask at out, in their order (four values are
// written); returns how many lanes were set.
__attribute__((target("avx2"))) inline int StoreCompressed(double* out, __m256d x, int mask) {
  const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.Index[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(x), index));
  return kCompress.Count[mask];
}

// The buckets of four values: (v - Low) * Scale truncated to 32 bits as the
// scalar conversion does, at most Last.
__attribute__((target("avx2"))) inline __m128i BucketsOf(__m256d x, __m256d low, __m256d scale, __m128i last) {
  return _mm_min_epi32(_mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(x, low), scale)), last);
}

__attribute__((target("avx2"))) void CountBucketsAvx2(const double* data, long n, const TBuckets& cut,
                                                      unsigned* counts) {
  const __m256d low = _mm256_set1_pd(cut.Low), scale = _mm256_set1_pd(cut.Scale);
  const __m128i last = _mm_set1_epi32(cut.Last);
  long i = 0;
  alignas(16) int index[4];
  for (; i + 4 <= n; i += 4) {
    _mm_store_si128(reinterpret_cast<__m128i*>(index), BucketsOf(_mm256_loadu_pd(data + i), low, scale, last));
    ++counts[index[0]];
    ++counts[index[1]];
    ++counts[index[2]];
    ++counts[index[3]];
  }
  CountBucketsBaseline(data + i, n - i, cut, counts);
}

__attribute__((target("avx2"))) long CopyBucketAvx2(const double* data, long n, const TBuckets& cut, int bucket,
                                                    double* out) {
  const __m256d low = _mm256_set1_pd(cut.Low), scale = _mm256_set1_pd(cut.Scale);
  const __m128i last = _mm_set1_epi32(cut.Last), wanted = _mm_set1_epi32(bucket);
  long i = 0, m = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(data + i);
    const __m128i same = _mm_cmpeq_epi32(BucketsOf(x, low, scale, last), wanted);
    m += StoreCompressed(out + m, x, _mm_movemask_ps(_mm_castsi128_ps(same)));
  }
  return m + CopyBucketBaseline(data + i, n - i, cut, bucket, out + m);
}

// The range as ValueRangeAvx2 finds it.
template <bool kRange>
__attribute__((target("avx2"))) long CopyWindowAvx2(const double* values, long n, double a, double b, double* out,
                                                    long& below, TValueRange& range) {
  if (kRange && n < 8) return CopyWindowBaseline<kRange>(values, n, a, b, out, below, range);
  const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b);
  __m256i belowLanes = _mm256_setzero_si256();
  __m256d low = _mm256_setzero_pd(), high = low, nan = low;
  if constexpr (kRange) low = high = _mm256_loadu_pd(values);
  long i = 0, m = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(values + i);
    if constexpr (kRange) {
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
      low = _mm256_min_pd(x, low);  // the second operand where x is NaN
      high = _mm256_max_pd(x, high);
    }
    // Ordered comparisons: false for a NaN, as x < a and x > b are.
    const __m256d under = _mm256_cmp_pd(x, va, _CMP_LT_OQ), over = _mm256_cmp_pd(x, vb, _CMP_GT_OQ);
    belowLanes = _mm256_sub_epi64(belowLanes, _mm256_castpd_si256(under));  // a true lane is -1
    m += StoreCompressed(out + m, x, 15 & ~_mm256_movemask_pd(_mm256_or_pd(under, over)));
  }
  alignas(32) long lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), belowLanes);
  long rest = 0;
  TValueRange tail;
  m += CopyWindowBaseline<kRange>(values + i, n - i, a, b, out + m, rest, tail);
  below = lanes[0] + lanes[1] + lanes[2] + lanes[3] + rest;
  if constexpr (kRange) {
    range = i < n ? tail : TValueRange{values[0], values[0], false};
    MergeRangeLanes(low, high, nan, range);
  }
  return m;
}
#endif

void CountBuckets(const double* data, long n, const TBuckets& cut, unsigned* counts) {
#if defined(__x86_64__)
  if (UseAvx2()) return CountBucketsAvx2(data, n, cut, counts);
#endif
  CountBucketsBaseline(data, n, cut, counts);
}

long CopyBucket(const double* data, long n, const TBuckets& cut, int bucket, double* out) {
#if defined(__x86_64__)
  if (UseAvx2()) return CopyBucketAvx2(data, n, cut, bucket, out);
#endif
  return CopyBucketBaseline(data, n, cut, bucket, out);
}

long CopyWindow(const double* values, long n, double a, double b, double* out, long& below) {
  TValueRange unused;
#if defined(__x86_64__)
  if (UseAvx2()) return CopyWindowAvx2<false>(values, n, a, b, out, below, unused);
#endif
  return CopyWindowBaseline<false>(values, n, a, b, out, below, unused);
}

// CopyWindow that also finds the range of the values (n > 0) in the same
// pass, as ValueRange does.
long CopyWindowAndRange(const double* values, long n, double a, double b, double* out, long& below,
                        TValueRange& range) {
#if defined(__x86_64__)
  if (UseAvx2()) return CopyWindowAvx2<true>(values, n, a, b, out, below, range);
#endif
  return CopyWindowBaseline<true>(values, n, a, b, out, below, range);
}

// The k-th smallest of data[0..n), all of them numbers in [low, high] with
// low < high and a finite range: the range is cut into buckets by
// (v - low) * scale, a non-decreasing function of v, the bucket where the
// running count passes k is copied out, and the search goes on in it.
double BucketSelect(const double* data, long n, long k, double low, double high, TSelectScratch& scratch) {
  for (int turn = 0;; turn ^= 1) {
    if (!(high > low)) return low;
    std::vector<double>& part = scratch.Part[turn];
    int buckets = 16;
    while (buckets < (1 << 14) && 4L * buckets < n) buckets *= 2;
    const double scale = buckets / (high - low);
    if (n <= kSelectCopyLimit || !std::isfinite(high - low) || !std::isfinite(scale)) {
      // The values in data may be a bucket of an earlier turn, in the other
      // part; the values of the caller are copied.
      std::vector<double>& other = scratch.Part[turn ^ 1];
      if (data != other.data()) other.assign(data, data + n);
      std::nth_element(other.begin(), other.begin() + k, other.begin() + n);
      return other[size_t(k)];
    }
    const TBuckets cut{low, scale, buckets - 1};
    std::vector<unsigned>& counts = scratch.Counts;
    counts.assign(size_t(buckets), 0u);
    CountBuckets(data, n, cut, counts.data());
    int bucket = 0;
    long below = 0;
    while (below + long(counts[size_t(bucket)]) <= k) below += counts[size_t(bucket++)];
    const long inside = long(counts[size_t(bucket)]);
    if (part.size() < size_t(inside) + kCopySlack) part.resize(size_t(inside) + kCopySlack);
    double* out = part.data();
    CopyBucket(data, n, cut, bucket, out);
    double lowIn = out[0], highIn = out[0];
    for (long i = 1; i < inside; ++i) {
      lowIn = out[i] < lowIn ? out[i] : lowIn;
      highIn = out[i] > highIn ? out[i] : highIn;
    }
    data = out;
    n = inside;
    k -= below;
    low = lowIn;
    high = highIn;
  }
}

// Two values a <= b of an evenly spaced sample of the first n values that
// enclose the k-th smallest with a margin of three standard deviations of
// its rank in the sample (-inf and +inf where the margin passes the ends),
// so that nearly always the k-th value lies in a..b.
void SamplePivots(const double* values, long n, long k, int samples, std::vector<double>& sample, double& a,
                  double& b) {
  sample.resize(size_t(samples));
  const long stride = n / samples;
  for (int i = 0; i < samples; ++i) sample[size_t(i)] = values[long(i) * stride + stride / 2];
  const double q = (double(k) + 0.5) / double(n);
  const double margin = 3 * std::sqrt(samples * q * (1 - q)) + 2;
  const int lowRank = int(std::floor(q * samples - margin)), highRank = int(std::ceil(q * samples + margin));
  a = -std::numeric_limits<double>::infinity();
  b = std::numeric_limits<double>::infinity();
  if (lowRank > 0) {
    std::nth_element(sample.begin(), sample.begin() + lowRank, sample.end());
    a = sample[size_t(lowRank)];
  }
  if (highRank < samples - 1) {
    std::nth_element(sample.begin() + std::max(lowRank, 0), sample.begin() + highRank, sample.end());
    b = sample[size_t(highRank)];
  }
}

TValueRange ValueRangeBaseline(const double* values, long first, long last) {
  TValueRange r{values[first], values[first], false};
  for (long i = first; i < last; ++i) {
    const double v = values[i];
    r.NaN |= v != v;
    r.Low = v < r.Low ? v : r.Low;
    r.High = v > r.High ? v : r.High;
  }
  return r;
}

#if defined(__x86_64__)
// The same lowest and highest numbers; where they are zeros, their signs
// may differ from the baseline's, which the callers do not look at (they
// take differences of the two, and go to nth_element when both are zero).
// With a NaN among the values only the flag counts.
__attribute__((target("avx2"))) TValueRange ValueRangeAvx2(const double* values, long first, long last) {
  if (last - first < 8) return ValueRangeBaseline(values, first, last);
  __m256d low = _mm256_loadu_pd(values + first), high = low, nan = _mm256_cmp_pd(low, low, _CMP_UNORD_Q);
  long i = first + 4;
  for (; i + 4 <= last; i += 4) {
    const __m256d x = _mm256_loadu_pd(values + i);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
    low = _mm256_min_pd(x, low);  // the second operand where x is NaN
    high = _mm256_max_pd(x, high);
  }
  TValueRange r = ValueRangeBaseline(values, i - 1, last);
  MergeRangeLanes(low, high, nan, r);
  return r;
}
#endif

TValueRange ValueRange(const double* values, long first, long last) {
#if defined(__x86_64__)
  if (UseAvx2()) return ValueRangeAvx2(values, first, last);
#endif
  return ValueRangeBaseline(values, first, last);
}

}  // namespace

double SelectNth(std::vector<double>& values, long n, long k) {
  assert(0 <= k && k < n && size_t(n) <= values.size());
  const auto plain = [&] {
    std::nth_element(values.begin(), values.begin() + k, values.begin() + n);
    return values[size_t(k)];
  };
  if (n < kSelectDirectLimit) return plain();
  constexpr long kBlock = 1L << 16;
  const int blocks = int((n + kBlock - 1) / kBlock);
  const double* data = values.data();
  auto blockRange = [&](int b, long& first, long& last) {
    first = long(b) * kBlock;
    last = std::min(n, first + kBlock);
  };
  // Range of the values, and whether there is a NaN.
  std::vector<double> blockLow(static_cast<size_t>(blocks)), blockHigh(static_cast<size_t>(blocks));
  std::vector<char> blockNan(static_cast<size_t>(blocks), 0);
  {
    // First the values between two values of a sample, with the range in
    // the same pass; nth_element is called in the same cases as below (a
    // NaN, no range, a zero k-th value), so the values are left as below.
    std::vector<double> sample;
    double a = 0, b = 0;
    SamplePivots(data, n, k, 1024, sample, a, b);
    std::vector<long> blockBelow(static_cast<size_t>(blocks), 0);
    std::vector<std::vector<double>> parts(static_cast<size_t>(blocks));
    ParallelFor(blocks, [&](int block) {
      long first, last;
      blockRange(block, first, last);
      thread_local std::vector<double> between;
      between.resize(size_t(kBlock));
      double* out = between.data();
      long below = 0;
      TValueRange range;
      const long m = CopyWindowAndRange(data + first, last - first, a, b, out, below, range);
      blockLow[size_t(block)] = range.Low;
      blockHigh[size_t(block)] = range.High;
      blockNan[size_t(block)] = range.NaN;
      blockBelow[size_t(block)] = below;
      parts[size_t(block)].assign(out, out + m);
    });
    double low = blockLow[0], high = blockHigh[0];
    long below = 0, inside = 0;
    for (int block = 0; block < blocks; ++block) {
      if (blockNan[size_t(block)]) return plain();
      low = std::min(low, blockLow[size_t(block)]);
      high = std::max(high, blockHigh[size_t(block)]);
      below += blockBelow[size_t(block)];
      inside += long(parts[size_t(block)].size());
    }
    if (!(high > low) || !std::isfinite(high - low)) return plain();
    if (below <= k && k < below + inside) {
      // The window is joined on all threads. A large one (the sample's
      // margin keeps about a tenth of the values) is searched on all
      // threads in turn: the k-th value is the same whichever way it is
      // found. A window that keeps most values (many equal ones) is
      // searched here, so that each turn shrinks the search.
      std::vector<size_t> offset(parts.size() + 1, 0);
      for (size_t p = 0; p < parts.size(); ++p) offset[p + 1] = offset[p] + parts[p].size();
      std::vector<double> middle(static_cast<size_t>(inside));
      ParallelFor(blocks, [&](int block) {
        const auto& part = parts[size_t(block)];
        std::copy(part.begin(), part.end(), middle.begin() + long(offset[size_t(block)]));
      });
      double v = 0;
      if (inside >= kSelectDirectLimit * 4 && inside <= n / 2) {
        v = SelectNth(middle, inside, k - below);
      } else {
        const auto [lowIn, highIn] = std::minmax_element(middle.begin(), middle.end());
        const TScratchTrim trim{tSelectScratch};
        v = BucketSelect(middle.data(), inside, k - below, *lowIn, *highIn, tSelectScratch);
      }
      return v == 0 ? plain() : v;
    }
  }
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    const TValueRange range = ValueRange(data, first, last);
    blockLow[size_t(b)] = range.Low;
    blockHigh[size_t(b)] = range.High;
    blockNan[size_t(b)] = range.NaN;
  });
  double low = blockLow[0], high = blockHigh[0];
  for (int b = 0; b < blocks; ++b) {
    if (blockNan[size_t(b)]) return plain();
    low = std::min(low, blockLow[size_t(b)]);
    high = std::max(high, blockHigh[size_t(b)]);
  }
  if (!(high > low) || !std::isfinite(high - low)) return plain();
  // Buckets by (v - low) * scale: a non-decreasing function of v, so the
  // k-th value lies in the bucket where the running count passes k.
  constexpr int kBuckets = 4096;
  const double scale = kBuckets / (high - low);
  auto bucketOf = [&](double v) { return std::min(kBuckets - 1, int((v - low) * scale)); };
  std::vector<long> counts(size_t(blocks) * kBuckets, 0);
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    long* c = counts.data() + size_t(b) * kBuckets;
    for (long i = first; i < last; ++i) ++c[bucketOf(data[i])];
  });
  std::vector<long> total(kBuckets, 0);
  for (int b = 0; b < blocks; ++b)
    for (int j = 0; j < kBuckets; ++j) total[size_t(j)] += counts[size_t(b) * kBuckets + size_t(j)];
  int bucket = 0;
  long below = 0;
  while (below + total[size_t(bucket)] <= k) below += total[size_t(bucket++)];
  // A bucket of one value (flat image parts give many equal values) needs
  // no further selection.
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    double lowIn = std::numeric_limits<double>::infinity(), highIn = -lowIn;
    for (long i = first; i < last; ++i)
      if (bucketOf(data[i]) == bucket) {
        lowIn = std::min(lowIn, data[i]);
        highIn = std::max(highIn, data[i]);
      }
    blockLow[size_t(b)] = lowIn;
    blockHigh[size_t(b)] = highIn;
  });
  const double lowIn = *std::min_element(blockLow.begin(), blockLow.end());
  const double highIn = *std::max_element(blockHigh.begin(), blockHigh.end());
  if (lowIn == highIn) return lowIn == 0 ? plain() : lowIn;
  std::vector<std::vector<double>> parts(static_cast<size_t>(blocks));
  ParallelFor(blocks, [&](int b) {
    long first, last;
    blockRange(b, first, last);
    for (long i = first; i < last; ++i)
      if (bucketOf(data[i]) == bucket) parts[size_t(b)].push_back(data[i]);
  });
  std::vector<double> middle;
  middle.reserve(size_t(total[size_t(bucket)]));
  for (const auto& part : parts) middle.insert(middle.end(), part.begin(), part.end());
  std::nth_element(middle.begin(), middle.begin() + (k - below), middle.end());
  const double v = middle[size_t(k - below)];
  // Zeros of both signs compare equal: which one nth_element leaves there
  // depends on the order, so that case is left to it.
  return v == 0 ? plain() : v;
}

double SamplePercentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const long n = long(samples.size());
  const long index = std::clamp(long(std::nearbyint(double(n - 1) * p / 100.0)), 0L, n - 1);
  // Without a NaN, SampleLess makes the comparisons of operator<, so that
  // nth_element leaves the same value with either, which SelectNth gives.
  if (!ValueRange(samples.data(), 0, n).NaN) return SelectNth(samples, n, index);
  std::nth_element(samples.begin(), samples.begin() + index, samples.end(), SampleLess);
  return samples[size_t(index)];
}

namespace {

// What the search between two values found.
enum class TWindow { Missed, Found, NaN };

// The k-th smallest of the first n values when it lies in a..b: one pass
// counts the values below a and copies those in a..b, and only these are
// searched further. NaN when a NaN is among the copied values (a NaN always
// is), Missed when the k-th value lies outside a..b.
TWindow WindowSelect(const double* values, long n, long k, double a, double b, TSelectScratch& scratch,
                     double& v) {
  std::vector<double>& middle = scratch.Middle;
  if (middle.size() < size_t(n) + 1) middle.resize(size_t(n) + 1);
  double* out = middle.data();
  long below = 0;
  const long m = CopyWindow(values, n, a, b, out, below);
  if (!(below <= k && k < below + m)) return TWindow::Missed;
  const TValueRange range = ValueRange(out, 0, m);
  if (range.NaN) return TWindow::NaN;
  v = BucketSelect(out, m, k - below, range.Low, range.High, scratch);
  return TWindow::Found;
}

}  // namespace

double SelectNthKept(const double* values, long n, long k, bool* orderDependent) {
  const double none = std::nan("");
  return SelectNthKeptNear(values, n, k, none, none, orderDependent);
}

double SelectNthKeptNear(const double* values, long n, long k, double low, double high, bool* orderDependent) {
  assert(0 <= k && k < n);
  if (orderDependent) *orderDependent = false;
  TSelectScratch& scratch = tSelectScratch;
  const TScratchTrim trim{scratch};
  const auto orderedCopy = [&] {
    if (orderDependent) *orderDependent = true;
    std::vector<double>& copy = scratch.Part[0];
    copy.assign(values, values + n);
    std::nth_element(copy.begin(), copy.begin() + k, copy.end());
    return copy[size_t(k)];
  };
  double v = 0;
  TWindow window = TWindow::Missed;
  if (n >= kSelectSampleFrom) {
    if (low <= high) window = WindowSelect(values, n, k, low, high, scratch, v);
    if (window == TWindow::Missed) {
      int samples = 128;
      while (samples < 1024 && 2L * samples * samples < n) samples *= 2;
      double a = 0, b = 0;
      SamplePivots(values, n, k, samples, scratch.Sample, a, b);
      window = WindowSelect(values, n, k, a, b, scratch, v);
    }
  }
  if (window == TWindow::NaN) return orderedCopy();
  if (window == TWindow::Missed) {
    const TValueRange range = ValueRange(values, 0, n);
    if (range.NaN) return orderedCopy();
    v = BucketSelect(values, n, k, range.Low, range.High, scratch);
  }
  if (v != 0) return v;
  // Zeros of both signs compare equal: which one nth_element leaves at k
  // depends on the order, unless all zeros have the same sign.
  bool positive = false, negative = false;
  for (long i = 0; i < n; ++i)
    if (values[i] == 0) (std::signbit(values[i]) ? negative : positive) = true;
  if (positive && negative) return orderedCopy();
  return negative ? -0.0 : 0.0;
}

bool UseAvx2Passes() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && !std::getenv("RONCHI_NO_AVX2");
  return avx2;
#else
  return false;
#endif
}

double ImagePercentile(const TDoubleImage& image, double p) { return SubsampledPercentile(image, p, false); }
