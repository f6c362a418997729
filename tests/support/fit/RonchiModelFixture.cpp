/*
 * Builds pupil images from the fit's own forward model instead of a camera picture. A blank grid
 * observation supplies mask, pupil and grating; a start vector sized for that set of observations
 * can then be adjusted and rendered back into the images. Rendering comes last, because the fit
 * context is built from the observations as they stand at that moment.
 */
#include "support/fit/RonchiModelFixture.h"

#include <cmath>

TRonchiObservation MakeGridObservation(const std::string& name, double density, double lineNormal, double distance,
                                       int size, double margin, double obstruction) {
  TRonchiObservation o;
  o.Name = name;
  o.Image = TDoubleImage(size, size);
  o.Mask = TByteMask(size, size);
  const double c = (size - 1) / 2.0;
  o.Pupil.Width = size;
  o.Pupil.Height = size;
  o.Pupil.PupilX = c;
  o.Pupil.PupilY = c;
  o.Pupil.PupilRadius = c;
  o.Pupil.Scale = 1;
  // The central hole is widened by the margin, but at most by 0.03: obstruction 0.2 with margin
  // 0.05 keeps radii from 0.23 to 0.95. Without an obstruction the limit is 0, so the centre pixel
  // stays in.
  const double inner = obstruction > 0 ? obstruction + std::min(margin, 0.03) : 0;
  for (int row = 0; row < size; ++row)
    for (int col = 0; col < size; ++col) {
      const double w = (row - c) / c, t = (col - c) / c;
      const double r2 = w * w + t * t;
      if (r2 <= (1 - margin) * (1 - margin) && r2 >= inner * inner) o.Mask[row][col] = 1;
    }
  o.Grating.Density = density;
  o.Grating.LineNormal = lineNormal;
  o.Grating.Distance = distance;
  return o;
}

void RenderObservations(TRonchiObservations& observations, const TRonchiFitOptions& options, const TParams& truth,
                        double noiseSigma, unsigned seed) {
  const TFitContext context = BuildFitContext(observations, options);
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int k = 0; k < context.ImageCount; ++k) {
    const TPixelModel model = EvaluateImageModel(context, truth, k);
    TRonchiObservation& o = observations[size_t(k)];
    // Model values are packed, one for each masked pixel in row-major order, so i advances only
    // inside the mask.
    size_t i = 0;
    for (int row = 0; row < Height(o.Mask); ++row)
      for (int col = 0; col < Width(o.Mask); ++col)
        if (o.Mask[row][col] != 0) {
          o.Image[row][col] = model.Model[i++] + (noiseSigma > 0 ? noiseSigma * noise(generator) : 0.0);
        }
  }
}

TParams StartParameters(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                        const TDoubleVector& modes) {
  const int n = int(options.ModeN.size());
  TParams p(size_t(ParamCount(n, int(observations.size()))), 0.0);
  for (int j = 0; j < n && j < int(modes.size()); ++j) p[size_t(j)] = modes[size_t(j)];
  for (size_t k = 0; k < observations.size(); ++k) {
    const size_t b = size_t(ImageBase(n, int(k)));
    for (const TImageParamInfo& info : kImageParams) p[b + info.Index] = ImageParamStart(info, observations[k]);
  }
  return p;
}
