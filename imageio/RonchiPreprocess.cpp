#include "imageio/RonchiPreprocess.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/RonchiText.h"
#include "imageio/RonchiRasterLoad.h"
#include "imageio/RonchiSelect.h"

namespace {

// Ascending order that is a strict weak ordering even with NaN (NaN last), so
// that sorting a damaged image cannot break the sort.
bool SampleLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The percentile that judges a plane's spread and clipping: over the finite
// samples of its sub-sample (ChannelSamples), so that a NaN or an infinity of
// a floating-point file cannot decide the choice; 0 without finite samples.
// On finite planes it is ImagePercentile, bit for bit.
double FinitePercentile(const std::vector<double>& samples, double p) {
  std::vector<double> finite;
  finite.reserve(samples.size());
  for (const double v : samples)
    if (std::isfinite(v)) finite.push_back(v);
  return SamplePercentile(finite, p);
}

}  // namespace

std::string ChannelName(int channel) {
  switch (channel) {
    case kChannelAuto: return "auto";
    case kChannelLuminance: return "luminance";
    case kChannelRed: return "red";
    case kChannelGreen: return "green";
    case kChannelBlue: return "blue";
    default: return "?";
  }
}

namespace {

// True when the plane's bright part is mostly at full scale: at least 5 % of
// the image at or above 0.995 x fullScale, or half of the pixels above a
// quarter of the 5..99.5 % spread. A plane clipped over the pupil holds no
// band information there. Judged on the sub-sample of ImagePercentile.
bool PlaneClipped(const std::vector<double>& samples, double fullScale) {
  const auto percentile = FinitePercentile;
  if (!(fullScale > 0) || samples.empty()) return false;
  const double saturation = 0.995 * fullScale;
  if (percentile(samples, 95) >= saturation) return true;
  const double lo = percentile(samples, 5), hi = percentile(samples, 99.5);
  const double bright = lo + 0.25 * (hi - lo);
  long brightCount = 0, clipped = 0;
  for (const double v : samples)
    if (v > bright) {
      ++brightCount;
      clipped += v >= saturation;
    }
  return brightCount > 0 && 2 * clipped >= brightCount;
}

}  // namespace

std::vector<double> ChannelSamples(const TDoubleImage& plane) {
  const int h = Height(plane), w = Width(plane);
  std::vector<double> samples;
  if (h == 0 || w == 0) return samples;
  const int s = PercentileStep(w, h);
  samples.reserve(size_t((h + s - 1) / s) * size_t((w + s - 1) / s));
  for (int r = 0; r < h; r += s) {
    const double* row = plane.Row(r);
    for (int c = 0; c < w; c += s) samples.push_back(row[c]);
  }
  return samples;
}

std::vector<int> AutoChannelOrder(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                                  double fullScale, std::string* reason) {
  return AutoChannelOrderOfSamples(ChannelSamples(red), ChannelSamples(green), ChannelSamples(blue), fullScale,
                                   reason);
}

std::vector<int> AutoChannelOrderOfSamples(const std::vector<double>& red, const std::vector<double>& green,
                                           const std::vector<double>& blue, double fullScale, std::string* reason) {
  const auto percentile = FinitePercentile;
  struct TPlane {
    int Channel;
    double Spread;
    bool Clipped;
  };
  const std::vector<double>* planes[3] = {&red, &green, &blue};
  std::vector<TPlane> ranked;
  double widest = 0;
  for (int i = 0; i < 3; ++i) {
    const double spread = percentile(*planes[i], 99.5) - percentile(*planes[i], 5);
    ranked.push_back({kChannelRed + i, spread, PlaneClipped(*planes[i], fullScale)});
    widest = std::max(widest, spread);
  }
  // Widest spread first; ties keep red before green before blue.
  std::stable_sort(ranked.begin(), ranked.end(), [](const TPlane& a, const TPlane& b) { return a.Spread > b.Spread; });
  // A clipped plane goes behind the unclipped planes when one of them holds
  // at least a quarter of the widest spread (a plane of noise does not count).
  const bool usable = std::any_of(ranked.begin(), ranked.end(),
                                  [&](const TPlane& p) { return !p.Clipped && p.Spread >= 0.25 * widest; });
  std::string skipped;
  if (usable) {
    std::stable_partition(ranked.begin(), ranked.end(), [](const TPlane& p) { return !p.Clipped; });
    for (const TPlane& p : ranked)
      if (p.Clipped) skipped += (skipped.empty() ? "" : " and ") + ChannelName(p.Channel);
  }
  if (reason)
    *reason = skipped.empty() ? std::string("widest spread")
                              : skipped + " clipped at full scale over the pupil, widest spread of the others";
  std::vector<int> order;
  for (const TPlane& p : ranked) order.push_back(p.Channel);
  return order;
}

std::vector<int> AutoChannelOrder(const TRonchiRawImage& raw, std::string* reason) {
  if (!raw.IsColour || Width(raw.Red) == 0) return {kChannelLuminance};
  return AutoChannelOrder(raw.Red, raw.Green, raw.Blue, raw.FullScale, reason);
}

bool LoadRonchiChannel(const std::string& path, int channel, TRonchiRawImage& raw, std::vector<int>* order,
                       std::string* reason, std::string& message) {
  const TRonchiImageFormat* format = FindImageFormat(path);
  if (format != nullptr && format->Codec != nullptr) {
    raw = {};
    const bool ok = GuardedImageLoad(path, message, [&] {
      return LoadRasterChannel(path, format->Codec, format->KeepsDepth, channel, raw, order, reason, message);
    });
    if (!ok) raw = {};
    return ok;
  }
  if (!LoadRonchiImage(path, raw, message)) return false;
  if (!raw.IsColour) {
    if (order) *order = {kChannelLuminance};
    return true;
  }
  if (channel == kChannelAuto) {
    std::vector<int> ranked = AutoChannelOrder(raw, reason);
    channel = ranked.front();
    if (order) *order = std::move(ranked);
  }
  if (channel != kChannelRed && channel != kChannelGreen && channel != kChannelBlue) return true;
  if (channel != kChannelRed) raw.Red = TDoubleImage();
  if (channel != kChannelGreen) raw.Green = TDoubleImage();
  if (channel != kChannelBlue) raw.Blue = TDoubleImage();
  return true;
}

TChannelTrial TryChannels(const std::vector<int>& order, const std::string& orderReason,
                          const std::function<std::optional<TChannelQuality>(int channel)>& measure) {
  TChannelTrial trial;
  std::string notFound, passed;
  bool bestSaturated = true;
  double bestScatter = 0;
  int last = -1;
  for (const int channel : order) {
    const std::optional<TChannelQuality> q = measure(channel);
    last = channel;
    if (!q) {
      notFound += (notFound.empty() ? "" : ", ") + ChannelName(channel);
      continue;
    }
    const bool saturated = q->Saturated > 0.5;
    if (!saturated && q->Scatter <= 0.08) {
      trial.Channel = channel;
      break;
    }
    if (!passed.empty()) passed += ", ";
    passed += saturated ? StrFormat("%s saturated over %.0f %% of the pupil", ChannelName(channel).c_str(),
                                    100 * q->Saturated)
                    : q->Scatter >= 1 ? ChannelName(channel) + " without rim or lines"
                                      : StrFormat("%s rim %.0f %% off a circle", ChannelName(channel).c_str(),
                                                  100 * q->Scatter);
    const bool better = trial.Channel < 0 || (bestSaturated && !saturated) ||
                        (bestSaturated == saturated && !saturated && q->Scatter < bestScatter);
    if (better) {
      trial.Channel = channel;
      bestSaturated = saturated;
      bestScatter = q->Scatter;
    }
  }
  trial.Rerun = trial.Channel >= 0 && trial.Channel != last;
  // The order's reason when its first plane was kept, else what the planes
  // tried showed.
  if (!order.empty() && trial.Channel == order.front() && notFound.empty() && passed.empty()) {
    trial.Note = orderReason;
  } else {
    if (!notFound.empty()) trial.Note = "no pupil found on " + notFound;
    if (!passed.empty()) trial.Note += (trial.Note.empty() ? "" : "; ") + passed;
  }
  return trial;
}

bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel,
                   std::string* reason) {
  if (reason) reason->clear();
  const TDoubleImage &red = raw.Red, &green = raw.Green, &blue = raw.Blue;
  if (Width(red) == 0) return false;
  if (!raw.IsColour) {
    image = red;
    usedChannel = kChannelLuminance;
    return true;
  }
  int used = requested;
  if (requested == kChannelAuto) used = AutoChannelOrder(red, green, blue, raw.FullScale, reason).front();
  switch (used) {
    case kChannelRed: image = red; break;
    case kChannelGreen: image = green; break;
    case kChannelBlue: image = blue; break;
    default: {
      assert(green.Size() == red.Size() && blue.Size() == red.Size());
      used = kChannelLuminance;
      image = TDoubleImage(Height(red), Width(red));
      for (size_t i = 0; i < image.Data.size(); ++i)
        image.Data[i] = 0.299 * red.Data[i] + 0.587 * green.Data[i] + 0.114 * blue.Data[i];
    }
  }
  usedChannel = used;
  return true;
}

int RemoveHotPixels(TDoubleImage& image, double k) {
  const int h = Height(image), w = Width(image);
  if (h <= 2 || w <= 2) return 0;
  const int s = PercentileStep(w, h);
  std::vector<double> diffs;
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w - 1; c += s) diffs.push_back(std::abs(row[c + 1] - row[c]));
  }
  if (diffs.size() <= 15) return 0;
  const size_t mid = diffs.size() / 2;
  std::nth_element(diffs.begin(), diffs.begin() + long(mid), diffs.end(), SampleLess);
  double sigma = 1.4826 * diffs[mid] / std::sqrt(2.0);
  if (!(sigma > 0)) sigma = 1e-9;
  const double threshold = k * sigma;

  // Every test reads the input: a replacement is written once the rows that
  // read its pixel (its own and the next) are done, so that the image is
  // changed in place without a copy.
  std::vector<std::pair<int, double>> pending[2];  // replacements of the previous and the current row
  auto write = [&](int row, std::vector<std::pair<int, double>>& list) {
    for (const auto& [c, value] : list) image.At(row, c) = value;
    list.clear();
  };
  int count = 0;
  double neighbours[8];
  for (int r = 0; r < h; ++r) {
    std::vector<std::pair<int, double>>& current = pending[r % 2];
    const int rows[3] = {std::max(r - 1, 0), r, std::min(r + 1, h - 1)};
    for (int c = 0; c < w; ++c) {
      const int cols[3] = {std::max(c - 1, 0), c, std::min(c + 1, w - 1)};
      int n = 0;
      double largest = -std::numeric_limits<double>::infinity();
      for (int dr = 0; dr < 3; ++dr)
        for (int dc = 0; dc < 3; ++dc) {
          if (dr == 1 && dc == 1) continue;
          const double v = image.At(rows[dr], cols[dc]);
          neighbours[n++] = v;
          largest = std::max(largest, v);
        }
      const double v = image.At(r, c);
      if (v - largest > threshold) {
        std::sort(neighbours, neighbours + 8, SampleLess);
        current.emplace_back(c, 0.5 * (neighbours[3] + neighbours[4]));
        ++count;
      }
    }
    if (r > 0) write(r - 1, pending[(r - 1) % 2]);  // row r was the last to read row r - 1
  }
  write(h - 1, pending[(h - 1) % 2]);
  return count;
}

bool SubtractDarkFrame(TDoubleImage& image, const TDoubleImage& dark, double fullScale, std::string& message) {
  if (Width(image) != Width(dark) || Height(image) != Height(dark) || Width(image) <= 0) {
    message = StrFormat("the dark frame has a different size (%d x %d, image %d x %d)", Width(dark), Height(dark),
                        Width(image), Height(image));
    return false;
  }
  // The median of the finite samples: a NaN of a floating-point dark must
  // not become the offset of every pixel.
  const double offset = SubsampledPercentile(dark, 50, true);
  const double limit = fullScale > 0 ? 0.995 * fullScale : std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < image.Data.size(); ++i) {
    const double v = image.Data[i];
    if (v < limit) image.Data[i] = std::max(0.0, v - dark.Data[i] + offset);
  }
  message.clear();
  return true;
}
