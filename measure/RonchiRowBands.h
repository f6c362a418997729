#pragma once
// Whole-image passes cut into fixed bands of rows for ParallelFor. The bands
// do not depend on the thread count and their parts are joined in band
// order, so a pass gives the same values, in the same order, on any number
// of threads.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/RoddierCore.h"
#include "core/RonchiParallel.h"

// Rows per band of the passes below.
inline constexpr int kRowBand = 32;

// Number of bands of kRowBand rows over the rows y0..y1 (0 when y1 < y0).
inline int RowBandCount(int y0, int y1) { return y1 < y0 ? 0 : (y1 - y0 + kRowBand) / kRowBand; }

// Gives Buffer Size values, using its memory again when it has the room;
// otherwise it gets fresh storage, on large pages when it is large. The
// values are zero where the buffer grew and left as they were elsewhere.
inline void ResizeReusing(std::vector<double>& buffer, size_t size) {
  if (size > buffer.capacity()) {
    std::vector<double> fresh;
    fresh.reserve(size);
    if (size * sizeof(double) >= kLargeImageBytes) AdviseLargePages(fresh.data(), size * sizeof(double));
    buffer.swap(fresh);
  }
  buffer.resize(size);
}

// The values that Gather(y, out) appends for the rows y0..y1 in turn, in
// the order a serial loop over the rows would give them; the rows are
// gathered by bands in parallel.
template <class TGather>
std::vector<double> GatherRows(int y0, int y1, const TGather& gather);

// GatherRows into All, whose memory is used again when it has the room: a
// pass that gathers many values in turn needs no fresh buffer each time.
template <class TGather>
void GatherRowsInto(int y0, int y1, const TGather& gather, std::vector<double>& all) {
  const int bands = RowBandCount(y0, y1);
  if (bands == 0) {
    all.clear();
    return;
  }
  std::vector<std::vector<double>> parts(static_cast<size_t>(bands));
  ParallelFor(bands, [&](int b) {
    const int first = y0 + b * kRowBand, last = std::min(y1, first + kRowBand - 1);
    for (int y = first; y <= last; ++y) gather(y, parts[size_t(b)]);
  });
  std::vector<size_t> first(parts.size() + 1, 0);
  for (size_t b = 0; b < parts.size(); ++b) first[b + 1] = first[b] + parts[b].size();
  const size_t total = first.back();
  ResizeReusing(all, total);  // what it held is written over: no zeros are written first
  ParallelFor(bands, [&](int b) {
    std::copy(parts[size_t(b)].begin(), parts[size_t(b)].end(), all.begin() + long(first[size_t(b)]));
  });
}

template <class TGather>
std::vector<double> GatherRows(int y0, int y1, const TGather& gather) {
  std::vector<double> all;
  GatherRowsInto(y0, y1, gather, all);
  return all;
}

// The columns x0..x1 of a row at which Holds(x) holds, when they form one
// run about the column of cx, as the columns whose distance from a centre at
// column cx (a function falling up to cx and rising after it) is below a
// bound do: {first, last}, first > last when there are none.
template <class THolds>
std::pair<int, int> RunAbout(int x0, int x1, double cx, const THolds& holds) {
  if (x0 > x1) return {1, 0};
  const double below = std::floor(cx);
  const int c0 = std::isnan(below) ? x0 : int(std::clamp(below, double(x0), double(x1)));
  const int c1 = std::min(x1, c0 + 1);  // the lowest of the function lies at c0 or c1
  const int seed = holds(c0) ? c0 : holds(c1) ? c1 : x1 + 1;
  if (seed > x1) return {1, 0};
  int lo = x0, hi = seed;  // first column that holds
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (holds(mid)) hi = mid;
    else lo = mid + 1;
  }
  const int first = lo;
  lo = seed;
  hi = x1;  // last column that holds
  while (lo < hi) {
    const int mid = hi - (hi - lo) / 2;
    if (holds(mid)) lo = mid;
    else hi = mid - 1;
  }
  return {first, lo};
}

// Calls Body(y) for the rows y0..y1 by bands in parallel; Body writes only
// what belongs to its row.
template <class TBody>
void ForEachRow(int y0, int y1, const TBody& body) {
  ParallelFor(RowBandCount(y0, y1), [&](int b) {
    const int first = y0 + b * kRowBand, last = std::min(y1, first + kRowBand - 1);
    for (int y = first; y <= last; ++y) body(y);
  });
}
