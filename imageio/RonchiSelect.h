#pragma once
// Exact selection and the sub-sampled percentile: the robust statistic that
// the conditioning and measurement steps share. The selections give the
// value std::nth_element would leave at position k, found by counting the
// values into buckets of their range on all threads, with AVX2 forms of the
// passes where the processor has them.

#include <vector>

#include "core/RoddierCore.h"

// Percentile p (per cent) of a sub-sample of about 200 000 pixels (every s-th
// row and column); 0 for an empty image.
double ImagePercentile(const TDoubleImage& image, double p);

// ImagePercentile, optionally over the finite samples only (0 when none).
double SubsampledPercentile(const TDoubleImage& image, double p, bool finiteOnly);

// The sub-sampling step of ImagePercentile for a width x height image.
int PercentileStep(int width, int height);

// The percentile step of ImagePercentile on samples already taken: element
// round((n - 1) p / 100) in ascending order (NaN last); 0 when empty. Reorders
// the samples.
double SamplePercentile(std::vector<double>& samples, double p);

// The value std::nth_element(values, values + k, values + n) leaves at
// position k: the k-th smallest of the first n values (0 <= k < n). Large
// inputs are counted into buckets of their range on all threads and only
// the bucket that holds the k-th value is selected further; inputs with a
// NaN, and a k-th value of zero (whose sign nth_element picks), are left to
// nth_element over all n. The order of values afterwards is unspecified,
// except that fewer than kSelectDirectLimit values go to nth_element
// directly and are left partitioned as it leaves them.
inline constexpr long kSelectDirectLimit = 1L << 15;
double SelectNth(std::vector<double>& values, long n, long k);

// The value std::nth_element leaves at position k of a copy of the first n
// values (0 <= k < n), found without reordering them: the range is counted
// into buckets and only the bucket that holds the k-th value is searched
// further, with scratch kept per thread. Where nth_element's answer depends
// on the order of the values (a NaN among them, or a zero k-th value with
// zeros of both signs among them) the copy is selected by nth_element, and
// OrderDependent, when given, is set; it is cleared otherwise.
double SelectNthKept(const double* values, long n, long k, bool* orderDependent = nullptr);

// SelectNthKept with a guess: when low <= high, the values in low..high are
// searched first, which is cheap when the guess is narrow and holds the k-th
// value (a neighbouring column's result, say). Any guess gives the same
// value; a wrong one costs one pass more.
double SelectNthKeptNear(const double* values, long n, long k, double low, double high,
                         bool* orderDependent = nullptr);

// Whether the passes over many values (of the selections above, of the
// background removal) take their AVX2 form: where the processor has AVX2
// and RONCHI_NO_AVX2 is not set. Each form gives the results of the
// baseline one, bit for bit.
bool UseAvx2Passes();
