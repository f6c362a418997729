#include "fit/RonchiEdge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/RonchiText.h"
#include "fit/RonchiFitInternal.h"

namespace {

// The scan of A, nm: coarse steps over +-kRange (the bands move by up to about
// a period at the rim), then fine steps around the best.
constexpr double kRange = 600, kCoarse = 20, kFine = 2;
constexpr int kCoarseCount = int(2 * kRange / kCoarse) + 1;

// The departure per unit of A, ((r - r0) / (1 - r0))^2 beyond r0, as the
// slope columns of one extra mode (radians per nm) at the image's pixels.
void EdgeSlopes(const TImageData& data, double r0, double slopeScale, TDoubleVector& slopeX, TDoubleVector& slopeY) {
  slopeX.assign(data.Pixels.size(), 0.0);
  slopeY.assign(data.Pixels.size(), 0.0);
  const double width = 1 - r0;
  for (size_t i = 0; i < data.Pixels.size(); ++i) {
    const TPix& p = data.Pixels[i];
    const double r = std::hypot(p.U, p.V);
    if (r <= r0 || r <= 0) continue;
    const double dr = 2 * (r - r0) / (width * width);  // d/dr of the profile
    slopeX[i] = dr * p.U / r * slopeScale;
    slopeY[i] = dr * p.V / r * slopeScale;
  }
}

}  // namespace

TRonchiEdgeReport MeasureOuterZone(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                                   const TParams& params) {
  TRonchiEdgeReport report;
  if (observations.empty() || !(options.Instrument.Aperture > 0)) return report;
  TRonchiObservations zones = observations;
  for (TRonchiObservation& o : zones) {
    if (Height(o.EdgeMask) == 0 || Height(o.EdgeImage) != Height(o.EdgeMask) || !(o.EdgePupil.PupilRadius > 0))
      return report;
    o.Image = std::move(o.EdgeImage);
    o.Mask = std::move(o.EdgeMask);
    o.Pupil = o.EdgePupil;
    o.EdgeImage = {};
    o.EdgeMask = {};
  }
  TFitContext context = BuildFitContext(zones, options);
  const int n = context.ModeCount, k = context.ImageCount;
  if (int(params.size()) != ParamCount(n, k) || context.PixelCount < 50 * k) return report;
  // The departure enters as mode n, ahead of the common corrections.
  TParams extended(params.begin(), params.begin() + n);
  extended.push_back(0);
  extended.insert(extended.end(), params.begin() + n, params.end());
  context.ModeCount = n + 1;
  const double slopeScale = 1e-6 / (options.Instrument.Aperture / 2);

  // The cost of all images at A; PerImage, when given, receives each image's part.
  const auto cost = [&](double amplitude, TDoubleVector* perImage = nullptr) {
    extended[size_t(n)] = amplitude;
    double sum = 0;
    for (int image = 0; image < k; ++image) {
      const TPixelModel model = EvaluateImageModel(context, extended, image);
      const std::vector<TPix>& pixels = context.Images[size_t(image)].Pixels;
      double part = 0;
      for (size_t i = 0; i < pixels.size(); ++i) {
        const double r = model.Model[i] - pixels[i].Intensity;
        part += r * r;
      }
      if (perImage) (*perImage)[size_t(image)] = part;
      sum += part;
    }
    return sum;
  };

  // The scan of A for every zone start.
  double bestCost = std::numeric_limits<double>::infinity(), bestA = 0, bestStart = kEdgeZoneStarts.front();
  double curvature = 0;
  // Per zone start, per coarse A, per image: the images' own parts of the cost.
  const int coarseCount = kCoarseCount;
  using TPerImage = std::vector<TDoubleVector>;
  std::vector<TPerImage> parts(kEdgeZoneStarts.size(), TPerImage(size_t(coarseCount), TDoubleVector(size_t(k))));
  size_t bestZone = 0;
  const double flatCost = cost(0);
  for (size_t zone = 0; zone < kEdgeZoneStarts.size(); ++zone) {
    const double r0 = kEdgeZoneStarts[zone];
    for (TImageData& data : context.Images) {
      data.SlopeX.resize(size_t(n));
      data.SlopeY.resize(size_t(n));
      TDoubleVector sx, sy;
      EdgeSlopes(data, r0, slopeScale, sx, sy);
      data.SlopeX.push_back(std::move(sx));
      data.SlopeY.push_back(std::move(sy));
    }
    double coarseA = 0, coarseCost = flatCost;
    for (int step = 0; step < coarseCount; ++step) {
      const double a = -kRange + step * kCoarse;
      if (const double c = cost(a, &parts[zone][size_t(step)]); c < coarseCost) {
        coarseCost = c;
        coarseA = a;
      }
    }
    double fineA = coarseA, fineCost = coarseCost;
    for (double a = coarseA - kCoarse; a <= coarseA + kCoarse + 1e-9; a += kFine)
      if (const double c = cost(a); c < fineCost) {
        fineCost = c;
        fineA = a;
      }
    // Parabola through the neighbours: the minimum and the cost's curvature.
    const double lo = cost(fineA - kFine), hi = cost(fineA + kFine);
    const double second = (lo - 2 * fineCost + hi) / (kFine * kFine);
    double a = fineA, c = fineCost;
    if (second > 0) {
      const double step = std::clamp(-(hi - lo) / (2 * kFine * second), -kFine, kFine);
      a = fineA + step;
      c = cost(a);
      if (c > fineCost) {
        a = fineA;
        c = fineCost;
      }
    }
    if (c < bestCost) {
      bestCost = c;
      bestA = a;
      bestStart = r0;
      bestZone = zone;
      curvature = second;
    }
  }
  // A turned edge shows in every image, whatever its line direction; a rim
  // that one picture renders badly (a pupil circle off, glare) does not.
  // Every image's own best A (coarse) must have the sign of the joint one and
  // at least 40 % of its size.
  bool agree = true;
  for (int image = 0; image < k; ++image) {
    int best = 0;
    for (int step = 1; step < coarseCount; ++step)
      if (parts[bestZone][size_t(step)][size_t(image)] < parts[bestZone][size_t(best)][size_t(image)]) best = step;
    const double own = -kRange + best * kCoarse;
    if (own * bestA <= 0 || std::abs(own) < 0.4 * std::abs(bestA)) agree = false;
  }
  report.Measured = true;
  report.ZoneStart = bestStart;
  report.DepartureNm = bestA;
  // sigma^2 = 2 s^2 / (d^2 cost / dA^2), s^2 the residual variance per pixel.
  const double variance = bestCost / std::max(context.PixelCount - 2, 1);
  report.SigmaNm = curvature > 0 ? std::sqrt(2 * variance / curvature) : std::numeric_limits<double>::infinity();
  report.ImagesAgree = agree;
  report.Found = agree && std::abs(bestA) >= kEdgeLimitNm && std::abs(bestA) >= 3 * report.SigmaNm;
  return report;
}

std::string TurnedEdgeText(const TRonchiEdgeReport& edge) {
  if (!edge.Measured || !edge.Found) return "";
  return StrFormat("%s edge: the outer %.0f %% departs by %.0f nm from the fitted wavefront",
                   edge.DepartureNm < 0 ? "turned-down" : "turned-up", 100 * (1 - edge.ZoneStart),
                   std::abs(edge.DepartureNm));
}

void AppendOuterZoneCheck(const TRonchiFitResult& main, std::vector<TRonchiCheck>& checks) {
  const TRonchiEdgeReport& edge = main.Edge;
  if (!edge.Measured) return;
  TRonchiCheck check{.Name = "turned edge",
                     .Evaluated = true,
                     .Passed = true,
                     .WarningOnly = edge.Found,
                     .Value = std::abs(edge.DepartureNm),
                     .Limit = kEdgeLimitNm};
  check.Text = edge.Found ? TurnedEdgeText(edge) + StrFormat(" (+- %.0f nm at the rim).", edge.SigmaNm)
                          : StrFormat("departure of the outer zone from the fitted wavefront at the rim %.1f +- %.1f "
                                      "nm: no turned edge.",
                                      edge.DepartureNm, edge.SigmaNm);
  checks.push_back(std::move(check));
}
