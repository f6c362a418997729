#include "imageio/RonchiPreprocess.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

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

bool IsFitsFileName(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".fit" || ext == ".fits" || ext == ".fts";
}

int PercentileStep(int width, int height) {
  // Computed in single precision; nearbyintf rounds halves to even.
  const float step = std::nearbyintf(std::sqrt(float(width) * float(height) / 200000.0f));
  return std::max(1, int(step));
}

double ImagePercentile(const TDoubleImage& image, double p) {
  const int h = Height(image), w = Width(image);
  if (h == 0 || w == 0) return 0;
  const int s = PercentileStep(w, h);
  std::vector<double> samples;
  samples.reserve(size_t((h + s - 1) / s) * size_t((w + s - 1) / s));
  for (int r = 0; r < h; r += s) {
    const double* row = image.Row(r);
    for (int c = 0; c < w; c += s) samples.push_back(row[c]);
  }
  const long n = long(samples.size());
  long index = std::lround(std::nearbyint(double(n - 1) * p / 100.0));
  index = std::clamp(index, 0L, n - 1);
  std::nth_element(samples.begin(), samples.begin() + index, samples.end());
  return samples[size_t(index)];
}

bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel) {
  if (Width(raw.Red) == 0) return false;
  if (!raw.IsColour) {
    image = raw.Red;
    usedChannel = kChannelLuminance;
    return true;
  }
  int used = requested;
  if (requested == kChannelAuto) {
    used = kChannelGreen;
    double best = -1;
    const TDoubleImage* planes[3] = {&raw.Red, &raw.Green, &raw.Blue};
    for (int i = 0; i < 3; ++i) {
      const double contrast = ImagePercentile(*planes[i], 99.5) - ImagePercentile(*planes[i], 5);
      if (contrast > best) {
        best = contrast;
        used = kChannelRed + i;
      }
    }
  }
  switch (used) {
    case kChannelRed: image = raw.Red; break;
    case kChannelGreen: image = raw.Green; break;
    case kChannelBlue: image = raw.Blue; break;
    default: {
      used = kChannelLuminance;
      image = TDoubleImage(Height(raw.Red), Width(raw.Red));
      for (size_t i = 0; i < image.Data.size(); ++i)
        image.Data[i] = 0.299 * raw.Red.Data[i] + 0.587 * raw.Green.Data[i] + 0.114 * raw.Blue.Data[i];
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
  std::nth_element(diffs.begin(), diffs.begin() + long(mid), diffs.end());
  double sigma = 1.4826 * diffs[mid] / std::sqrt(2.0);
  if (!(sigma > 0)) sigma = 1e-9;
  const double threshold = k * sigma;

  TDoubleImage out;  // copy made on the first replacement; tests read the input
  int count = 0;
  double neighbours[8];
  for (int r = 0; r < h; ++r) {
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
        std::sort(neighbours, neighbours + 8);
        if (out.Empty()) out = image;
        out.At(r, c) = 0.5 * (neighbours[3] + neighbours[4]);
        ++count;
      }
    }
  }
  if (count > 0) image = std::move(out);
  return count;
}

bool SubtractDarkFrame(const TDoubleImage& image, const TDoubleImage& dark, double fullScale,
                       TDoubleImage& result, std::string& message) {
  if (Width(image) != Width(dark) || Height(image) != Height(dark) || Width(image) <= 0) {
    message = StrFormat("the dark frame has a different size (%d x %d, image %d x %d)", Width(dark), Height(dark),
                        Width(image), Height(image));
    return false;
  }
  const double offset = ImagePercentile(dark, 50);
  const double limit = fullScale > 0 ? 0.995 * fullScale : std::numeric_limits<double>::infinity();
  result = TDoubleImage(Height(image), Width(image));
  for (size_t i = 0; i < image.Data.size(); ++i) {
    const double v = image.Data[i];
    result.Data[i] = v < limit ? std::max(0.0, v - dark.Data[i] + offset) : v;
  }
  message.clear();
  return true;
}
