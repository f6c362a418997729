/*
 * Chooses a Bayer pattern and interpolates a mosaic into three colour planes. The result of
 * ChooseBayerPattern, empty for mono, can pass through ShiftBayerPattern and then goes to
 * MosaicToPlanes. That function tries DemosaicBilinear and falls back to a single plane, so its
 * return value tells colour from mono, not success from failure. The functions keep no state
 * between calls.
 */
#include "imageio/VexoDebayer.h"

#include <algorithm>
#include <cctype>

#include "core/RonchiParallel.h"

std::string BayerModeText(TVexoBayerMode mode) {
  switch (mode) {
    case vbmAuto: return "auto";
    case vbmMono: return "mono";
    case vbmRGGB: return "RGGB";
    case vbmBGGR: return "BGGR";
    case vbmGRBG: return "GRBG";
    case vbmGBRG: return "GBRG";
  }
  return "auto";
}

std::string DebayerMethodText(TVexoDebayerMethod method) { return method == vdmVNG ? "VNG" : "bilinear"; }

bool IsBayerPattern(const std::string& pattern) {
  return pattern == "RGGB" || pattern == "BGGR" || pattern == "GRBG" || pattern == "GBRG";
}

std::string ChooseBayerPattern(const std::string& filePattern, TVexoBayerMode mode) {
  switch (mode) {
    case vbmAuto: {
      std::string upper = filePattern;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
      return IsBayerPattern(upper) ? upper : std::string();
    }
    case vbmMono: return {};
    // The texts of the fixed modes serve as patterns here, so another spelling in BayerModeText
    // would make IsBayerPattern refuse them.
    default: return BayerModeText(mode);
  }
}

std::string ShiftBayerPattern(const std::string& pattern, int dx, int dy) {
  if (pattern.size() != 4) return pattern;
  // Offsets reduced to 0 or 1 first, so negative ones wrap as well.
  const int ox = ((dx % 2) + 2) % 2, oy = ((dy % 2) + 2) % 2;
  // RGGB seen from dx = 1, dy = 0 takes letters 1, 0, 3 and 2 and becomes GRBG.
  std::string shifted(4, ' ');
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) shifted[size_t(2 * i + j)] = pattern[size_t(2 * ((oy + i) % 2) + (ox + j) % 2)];
  return shifted;
}

bool DemosaicBilinear(const TDoubleImage& mosaic, const std::string& pattern, TDoubleImage& red,
                      TDoubleImage& green, TDoubleImage& blue) {
  const int h = Height(mosaic), w = Width(mosaic);
  if (!IsBayerPattern(pattern) || h < 2 || w < 2) {
    red = green = blue = TDoubleImage();
    return false;
  }
  // Colour index of each cell position: 0 red, 1 green, 2 blue.
  int cell[4];
  for (int k = 0; k < 4; ++k) cell[k] = pattern[size_t(k)] == 'R' ? 0 : pattern[size_t(k)] == 'B' ? 2 : 1;
  TDoubleImage planes[3] = {TDoubleImage(h, w), TDoubleImage(h, w), TDoubleImage(h, w)};
  // Rows can run in parallel because each call writes only row y of the planes and just reads the
  // mosaic.
  ParallelFor(h, [&](int y) {
    const int y0 = std::max(0, y - 1), y1 = std::min(h - 1, y + 1);
    for (int x = 0; x < w; ++x) {
      // At a border the window shrinks to two columns or rows. It still covers a whole 2 x 2 cell,
      // so every colour of an accepted pattern is found at least once.
      const int x0 = std::max(0, x - 1), x1 = std::min(w - 1, x + 1);
      double sum[3] = {0, 0, 0};
      int count[3] = {0, 0, 0};
      for (int yy = y0; yy <= y1; ++yy) {
        const double* row = mosaic.Row(yy);
        for (int xx = x0; xx <= x1; ++xx) {
          const int c = cell[2 * (yy & 1) + (xx & 1)];
          sum[c] += row[xx];
          ++count[c];
        }
      }
      const double own = mosaic.Row(y)[x];
      const int ownColour = cell[2 * (y & 1) + (x & 1)];
      for (int c = 0; c < 3; ++c)
        planes[c].Row(y)[x] = c == ownColour || count[c] == 0 ? own : sum[c] / count[c];
    }
  });
  red = std::move(planes[0]);
  green = std::move(planes[1]);
  blue = std::move(planes[2]);
  return true;
}

bool MosaicToPlanes(const TDoubleImage& mosaic, const std::string& pattern, TDoubleImage& red, TDoubleImage& green,
                    TDoubleImage& blue) {
  if (!pattern.empty() && DemosaicBilinear(mosaic, pattern, red, green, blue)) return true;
  // A refused demosaic has emptied all three planes, so red is filled after the attempt.
  red = mosaic;
  green = blue = TDoubleImage();
  return false;
}
