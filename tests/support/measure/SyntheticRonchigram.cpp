/*
 * Renders a Ronchigram from a formula, so that the true pupil circle and background are known
 * exactly. Each pixel is the sum of the background, the pupil light, a column and a row offset and
 * optional noise. Only the pupil light is averaged over sub-pixels, on a grid chosen by how near
 * the pixel lies to an edge. The stripe and background functions are the same ones the renderer
 * uses, so a test can recompute what was added.
 */
#include "support/measure/SyntheticRonchigram.h"

#include <cmath>
#include <random>

#include "core/RonchiParallel.h"

namespace {

// The same seed repeats the same offsets on the same standard library. A zero amplitude gives all
// zeros, and a negative count gives an empty list.
std::vector<double> Offsets(int n, double amplitude, std::uint32_t seed) {
  std::vector<double> v(size_t(std::max(n, 0)), 0.0);
  if (amplitude == 0) return v;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  for (double& x : v) x = u(random);
  return v;
}

// Both angles are measured from the start of the arc and wrapped to 0..360, so arcs across zero
// work. From 350 to 10 the span is 20: angle 5 gives 15 and is inside, 345 gives 355 and is
// outside.
bool InArc(double angleDeg, double from, double to) {
  if (from == to) return false;
  auto wrap = [](double a) { return a - 360 * std::floor(a / 360); };
  const double a = wrap(angleDeg - from), span = wrap(to - from);
  return a <= span;
}

}  // namespace

std::vector<double> SyntheticColumnStripes(const TSyntheticRonchigram& picture) {
  return Offsets(picture.Width, picture.ColumnStripes, picture.Seed * 7919u + 1u);
}

std::vector<double> SyntheticRowStripes(const TSyntheticRonchigram& picture) {
  return Offsets(picture.Height, picture.RowStripes, picture.Seed * 104729u + 2u);
}

double SyntheticBackground(const TSyntheticRonchigram& picture, double x, double y) {
  const double dx = x - 0.5 * (picture.Width - 1), dy = y - 0.5 * (picture.Height - 1);
  return picture.Background + picture.GradientX * dx + picture.GradientY * dy + picture.Curvature * (dx * dx + dy * dy);
}

TDoubleImage MakeSyntheticRonchigram(const TSyntheticRonchigram& picture) {
  const int w = picture.Width, h = picture.Height;
  TDoubleImage image(h, w);
  const std::vector<double> columns = SyntheticColumnStripes(picture), rows = SyntheticRowStripes(picture);
  const double cn = std::cos(picture.NormalDeg * M_PI / 180), sn = std::sin(picture.NormalDeg * M_PI / 180);
  const double R = picture.Radius, inner = picture.Obstruction * picture.Radius;
  const double blur = picture.RimBlur;
  const int ss = std::max(1, picture.Supersample);
  // 0.75 px is just over half a pixel's diagonal (0.707), so no pixel cut by a sharp edge is
  // missed; a blurred edge adds four sigma on either side.
  const double edgeReach = 0.75 + 4 * blur;

  // Pupil light at a point, relative to the background: 0 outside.
  auto light = [&](double x, double y) {
    const double dx = x - picture.CentreX, dy = y - picture.CentreY;
    const double rho = std::sqrt(dx * dx + dy * dy);
    double t;
    if (blur > 0) {
      // The blurred rim is half bright exactly at R, and about 0.16 remains one blur width
      // outside, so blurring does not move the true radius.
      t = 0.5 * std::erfc((rho - R) / (std::sqrt(2.0) * blur));
      if (inner > 0) t *= 0.5 * std::erfc((inner - rho) / (std::sqrt(2.0) * blur));
    } else {
      t = (rho <= R && rho >= inner) ? 1.0 : 0.0;
    }
    if (t == 0) return 0.0;
    // Points in the dark arc fall to the background level, not to Dark. With width 0.05 and radius
    // 200 the arc reaches inwards to 190 px.
    if (picture.DarkArcFromDeg != picture.DarkArcToDeg && rho > (1 - picture.DarkArcWidth) * R &&
        InArc(std::atan2(dy, dx) * 180 / M_PI, picture.DarkArcFromDeg, picture.DarkArcToDeg))
      return 0.0;
    double level = picture.Bright;
    if (picture.Period > 0) {
      const double p = (cn * dx + sn * dy) / picture.Period + picture.Phase;
      // With period 40, phase 0.25 and duty 0.5, p is 0.25 at the centre (clear), reaches 0.5 at
      // 10 px along the normal, where the dark band starts, and 1 at 30 px, where it ends.
      if (p - std::floor(p) >= picture.Duty) level = picture.Dark;
    }
    const double vignette = 1 - picture.Vignetting * (rho / R) * (rho / R);
    return t * (level - picture.Background) * vignette;
  };
  // Sub-pixels per axis for the pixel at (x, y): the full grid where the rim
  // or the obstruction edge may cross it (they carry the true circle), a
  // quarter of it where only a band or dark-arc edge may, 1 elsewhere.
  auto grid = [&](double x, double y) {
    const double dx = x - picture.CentreX, dy = y - picture.CentreY;
    const double rho = std::sqrt(dx * dx + dy * dy);
    if (std::fabs(rho - R) < edgeReach) return ss;
    if (inner > 0 && std::fabs(rho - inner) < edgeReach) return ss;
    if (rho > R + edgeReach) return 1;
    const int coarse = std::max(1, ss / 4);
    if (picture.DarkArcFromDeg != picture.DarkArcToDeg && rho > (1 - picture.DarkArcWidth) * R - 1) return coarse;
    if (picture.Period > 0) {
      const double p = (cn * dx + sn * dy) / picture.Period + picture.Phase;
      const double f = p - std::floor(p);
      // Distance in px to the nearest band edge; the edges lie at fractions 0, Duty and 1. For f =
      // 0.49, duty 0.5 and period 40 it is 0.4 px, so the pixel gets the coarse grid.
      const double distance = std::min({f, std::fabs(f - picture.Duty), 1 - f}) * picture.Period;
      if (distance < 0.75) return coarse;
    }
    return 1;
  };

  ParallelFor(h, [&](int y) {
    // Each row seeds its own generator from its index, so the noise does not depend on how the
    // rows are shared among threads.
    std::mt19937 random(picture.Seed * 1000003u + std::uint32_t(y));
    std::normal_distribution<double> gauss(0.0, 1.0);
    double* out = image.Row(y);
    for (int x = 0; x < w; ++x) {
      double a;
      const int n = grid(x, y);
      if (n > 1) {
        double sum = 0;
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) sum += light(x - 0.5 + (i + 0.5) / n, y - 0.5 + (j + 0.5) / n);
        a = sum / (n * n);
      } else {
        a = light(x, y);
      }
      double v = SyntheticBackground(picture, x, y) + a + columns[size_t(x)] + rows[size_t(y)];
      if (picture.Noise > 0) v += picture.Noise * gauss(random);
      out[x] = v;
    }
  });
  return image;
}
