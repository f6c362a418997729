#pragma once
// The pupil circle checked against the fitted model at the rim. The fit
// reads the pupil only inside 95 % of the radius, so a circle found a few
// per cent too small or off centre (a rim that dims gradually, a glow beside
// it, a dark band along it) gives a confident wrong figure. The fitted model
// says where the bright and dark bands run in the picture, carried on past
// the circle the fit used; the picture shows where they stop. Rim matching
// compares the two across a band about the rim and moves and scales the
// circle until the model, cut off at the circle (blurred by about a pixel),
// explains the band best. Per sector of the rim the bands' amplitude (falling
// linearly with the radius, for vignetting) and the levels inside and
// outside are free, so that a dim rim or a smooth glow does not pull the
// circle.
//
// FitRonchiSetAtRim fits a set, matches every automatic circle at its rim,
// and when a circle moved by more than the pupil search's accuracy target
// (max(0.5 px, 0.3 % of the radius)) draws the images again with the
// matched circles and fits once more (twice at most). A picture whose circle
// departs from the others' of the same size (one camera) is also fitted with
// theirs, and the circle whose own model explains the rim band better is
// kept: a rim hidden along a dark band gives the model fitted with the wrong
// circle nothing to move it by. A clean image whose circle was right is not
// fitted again, so its result does not change.

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "measure/RonchiGeometry.h"

// What rim matching and the redrawing of an observation read of one image:
// the analysed picture about the pupil (stored in single precision; the
// pupil search's levels are far coarser) and how the observation was drawn.
struct TRonchiPupilSource {
  bool Refine = false;          // an automatic circle with pixels: it may be matched
  TImage<float> Pixels;         // the analysed picture from (X0, Y0) on
  int ImageWidth = 0, ImageHeight = 0, X0 = 0, Y0 = 0;
  double BackgroundLevel = 0, BrightLevel = 0;  // file units, as in the frame
  double CentreX = 0, CentreY = 0, Radius = 0;  // the circle the observation was drawn with, px
  double Angle = 0;             // turn of the observation's grid, deg (as ResamplePupilRegion)
  int GridSize = 0;             // side of the observation's grid
  double RimMargin = 0;         // rim margin of the observation's grid
  double Obstruction = 0;
  TRonchiSpider Spider;
  bool operator==(const TRonchiPupilSource&) const = default;
};

// The source of an observation drawn by ResamplePupilRegion(region, frame,
// radius, angle, false, gridSize, rimMargin, obstruction, ..., spider); Refine
// as given, and false when the region has no pixels and the frame no image.
TRonchiPupilSource MakePupilSource(const TRonchiPupilRegion& region, const TRonchiFrame& frame, double radius,
                                   double angle, int gridSize, double rimMargin, double obstruction,
                                   const TRonchiSpider& spider, bool refine);

struct TRonchiRimMatch {
  bool Matched = false;  // the band decided a circle within reach of the one given
  double CentreX = 0, CentreY = 0, Radius = 0;  // px of the picture
  int Evaluations = 0;   // circles tried
  double Cost = 0;       // sum of squares the model leaves in the band at the circle
  bool operator==(const TRonchiRimMatch&) const = default;
};

// Rim matching of image Index of the fit (Observation that image as the fit
// read it, Source the picture it was drawn from). Not Matched when the source may not be
// refined, the model agrees poorly with the image, or the best circle lies
// at the edge of the search (10 % of the radius). Starts: further circles
// to try (the other pictures' of the same size, which one camera shares).
TRonchiRimMatch MatchPupilRim(const TRonchiPupilSource& source, const TRonchiObservation& observation,
                              const TRonchiFitResult& fit, const TRonchiFitOptions& options, int index,
                              const std::vector<TRonchiRimMatch>& starts = {});

// Draws the observation again from its source with the circle (cx, cy, r):
// Image, Mask, Pupil and, when it had them, the outer zone. False (the
// observation unchanged) when the circle cannot be mapped.
bool RedrawObservation(const TRonchiPupilSource& source, double cx, double cy, double r,
                       TRonchiObservation& observation);

// What FitRonchiSetAtRim did, per observation and in all.
struct TRonchiRimRefinement {
  std::vector<TRonchiRimMatch> Matches;  // the last matching of every observation
  int Refits = 0;                        // fits after the first
  std::string Note;                      // the circles moved, one sentence each; empty when none
};

// FitRonchiSet, rim matching of the sources' circles (and the trial of the
// other pictures' circle for one that departs from them) and, when a circle
// moved beyond the accuracy target, the set redrawn (Sources updated to the
// new circles) and fitted again. A failed or stopped re-fit leaves the last
// good result and its observations. The note of the moved circles is added
// to the result's warnings. Returns what FitRonchiSet of the first fit returned.
bool FitRonchiSetAtRim(TRonchiObservations& observations, std::vector<TRonchiPupilSource>& sources,
                       const std::vector<bool>& sideUnknown, const TRonchiFitOptions& options,
                       TRonchiFitResult& result, double& costRatio, std::string& errorText,
                       TRonchiRimRefinement* refinement = nullptr);
