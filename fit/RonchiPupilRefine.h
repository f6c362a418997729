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
  // The analysed picture about the pupil as the pupil region keeps it: a box
  // from (X0, Y0) of BoxWidth x BoxHeight, of which each row keeps one span
  // (RowFirst, RowStart as in TRonchiPupilRegion), in single precision.
  std::vector<float> Pixels;
  std::vector<int> RowFirst;
  std::vector<std::size_t> RowStart;
  int ImageWidth = 0, ImageHeight = 0, X0 = 0, Y0 = 0, BoxWidth = 0, BoxHeight = 0;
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

// The 1-sigma uncertainty of a circle matched at its rim, px (of each centre
// coordinate, of the radius), from the rim band about Source's circle with
// the model fitted with it. Every sector of the rim places the rim on its
// own (the radius at which that sector's share of the match cost is least);
// a circle through those places has the uncertainty their scatter gives it,
// and the distance from it to Source's circle is added (the match of the
// whole band and that of its sectors disagree by what the model leaves
// unexplained). Never below a floor of half the accuracy target,
// max(0.25 px, 0.15 % of the radius): the set is not fitted again for a
// smaller move, so the circle is known no better. Zero when fewer than half
// of the sectors place their rim.
struct TRonchiRimSigma {
  double Centre = 0, Radius = 0;
  int Sectors = 0;  // sectors that placed their rim
  bool operator==(const TRonchiRimSigma&) const = default;
};
TRonchiRimSigma RimMatchSigma(const TRonchiPupilSource& source, const TRonchiObservation& observation,
                              const TRonchiFitResult& fit, const TRonchiFitOptions& options, int index);

// Draws the observation again from its source with the circle (cx, cy, r):
// Image, Mask, Pupil and, when it had them, the outer zone. False (the
// observation unchanged) when the circle cannot be mapped.
bool RedrawObservation(const TRonchiPupilSource& source, double cx, double cy, double r,
                       TRonchiObservation& observation);

// What FitRonchiSetAtRim did, per observation and in all.
struct TRonchiRimRefinement {
  std::vector<TRonchiRimMatch> Matches;  // the last matching of every observation
  std::vector<TRonchiRimSigma> Sigmas;   // of every moved circle at the end, else zero
  int Refits = 0;                        // fits after the first
  std::string Note;                      // the circles moved, one sentence each; empty when none
};

// FitRonchiSet, rim matching of the sources' circles (and the trial of the
// other pictures' circle for one that departs from them) and, when a circle
// moved beyond the accuracy target, the set redrawn (Sources updated to the
// new circles) and fitted again. A failed or stopped re-fit leaves the last
// good result and its observations. The note of the moved circles is added
// to the result's warnings. Every image of the result carries the circle it
// was last drawn with (PupilX, PupilY, PupilR) and its uncertainty, in px of
// the picture: a moved circle that of RimMatchSigma (RimMatched, with the
// detected circle), which also becomes the observation's PupilCentreSigma and
// PupilRadiusSigma (grid px) for the validation; where the sectors cannot
// say, the larger of it and the detected circle's is kept. Returns what
// FitRonchiSet of the first fit returned.
bool FitRonchiSetAtRim(TRonchiObservations& observations, std::vector<TRonchiPupilSource>& sources,
                       const std::vector<bool>& sideUnknown, const TRonchiFitOptions& options,
                       TRonchiFitResult& result, double& costRatio, std::string& errorText,
                       TRonchiRimRefinement* refinement = nullptr);
