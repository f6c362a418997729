/*
 * Renders four Ronchigrams of a rotationally symmetric mirror by tracing each sub-pixel from the
 * pupil to the grating, then loads and measures them as an image set. Slope gives the wavefront's
 * radial derivative, Render turns it into a position on the grating, and Profile turns that
 * position into brightness. MakeEdgeSet writes the files and enters the same geometry in the set,
 * so the shared constants must describe both.
 */
#include "support/report/RonchiEdgePictures.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "measure/RonchiSimulator.h"

namespace {

constexpr double kAperture = 200, kFocal = 1000, kDensity = 10, kBlur = 0.08, kDuty = 0.5;

// The blurred square wave of the grating, 1 in the middle of a bright gap.
double Profile(double phase) {
  // A Fourier series whose harmonics are damped by a Gaussian blur of kBlur periods; phase 0 gives
  // about 0.998 and phase 0.5 about 0.002.
  double p = kDuty;
  for (int i = 1; i <= 40; ++i)
    p += 2 / (M_PI * i) * std::sin(M_PI * i * kDuty) * std::exp(-2 * M_PI * M_PI * i * i * kBlur * kBlur) *
         std::cos(2 * M_PI * i * phase);
  return p;
}

// dW/dr in nm per unit of the normalised radius.
double Slope(const TEdgeMirror& m, double r) {
  double s = m.Spherical * std::sqrt(5.0) * (24 * r * r * r - 12 * r);
  // Derivative of Edge * ((r - EdgeStart) / (1 - EdgeStart))^2. It starts at zero, so the slope
  // has no jump, and reaches 25 * Edge at the rim for a start of 0.92.
  if (r > m.EdgeStart) s += m.Edge * 2 * (r - m.EdgeStart) / ((1 - m.EdgeStart) * (1 - m.EdgeStart));
  return s;
}

TDoubleImage Render(const TEdgeMirror& m, double z, double normalDeg, unsigned seed) {
  constexpr int kWidth = 360, kHeight = 340, kSamples = 2;
  constexpr double kCx = 179.5, kCy = 169.5, kRadius = 150, kFull = 65535;
  TDoubleImage image(kHeight, kWidth);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.003);
  const double ct = std::cos(normalDeg * M_PI / 180), st = std::sin(normalDeg * M_PI / 180);
  for (int row = 0; row < kHeight; ++row)
    for (int col = 0; col < kWidth; ++col) {
      double sum = 0;
      for (int a = 0; a < kSamples; ++a)
        for (int b = 0; b < kSamples; ++b) {
          const double x = col - 0.5 + (b + 0.5) / kSamples, y = row - 0.5 + (a + 0.5) / kSamples;
          const double u = (x - kCx) / kRadius, v = (y - kCy) / kRadius, r = std::hypot(u, v);
          // The rim softened over about one pixel.
          const double aperture = std::clamp(0.5 - (r - 1) * kRadius, 0.0, 1.0);
          if (aperture <= 0) continue;
          // The factor 1e-6 turns nm into mm, and the division by the 100 mm radius makes the
          // slope dimensionless. Samples in the soft rim beyond r = 1 use the rim's slope.
          const double slope = r > 0 ? Slope(m, std::min(r, 1.0)) * 1e-6 / (kAperture / 2) : 0;
          const double wx = r > 0 ? slope * u / r : 0, wy = r > 0 ? slope * v / r : 0;
          // Where the ray meets the grating, in mm: a perfect mirror at z = -2.5 puts the rim at
          // 0.25 mm, which is 2.5 grating periods.
          const double gx = -z / kFocal * u * kAperture / 2 - (kFocal + z) * wx;
          const double gy = -z / kFocal * v * kAperture / 2 - (kFocal + z) * wy;
          sum += aperture * 0.7 * Profile((gx * ct + gy * st) * kDensity);
        }
      const double value = 0.04 + sum / (kSamples * kSamples) + noise(random);
      image[row][col] = std::clamp(std::nearbyint(value * kFull), 0.0, kFull);
    }
  return image;
}

}  // namespace

bool MakeEdgeSet(TRonchiImageSet& set, const std::string& folder, const TEdgeMirror& mirror, std::string& message) {
  set.Settings.ApertureMm = kAperture;
  set.Settings.FocalLengthMm = kFocal;
  set.Settings.LinesPerMm = kDensity;
  const double normals[] = {0, 0, 90, 90}, distances[] = {-2.5, 2.5, -2.5, 2.5};
  for (int k = 0; k < 4; ++k) {
    const std::string file = folder + "/edge-" + std::to_string(k + 1) + ".png";
    if (!WriteSimImage(file, Render(mirror, distances[k], normals[k], 7 + unsigned(k)), 16, message)) return false;
    TRonchiImageEntry& e = set.Item(set.Add(file));
    // The sign of the distance goes into the side and the entry keeps the magnitude.
    e.Side = distances[k] < 0 ? kSideBefore : kSideBehind;
    e.SideEntered = true;
    e.DistanceMm = 2.5;
    e.GratingTurnDeg = normals[k];
    e.Orientation = kOrientGrating;
  }
  if (set.AnalyseAll() != 0) {
    message = "a picture of the edge set could not be measured";
    return false;
  }
  return true;
}
