#pragma once
// Simulated sets whose pupil circles are handed to the fit wrong, as the
// pupil search found them on hard pictures: stray light beside a small
// mirror, a rim that dims gradually, a fast paraboloid a few mm outside its
// centre of curvature. Each image is measured as the image set measures it
// and keeps its analysed picture, so that the circle can be matched to its
// rim and the observation drawn again.

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiPupilRefine.h"
#include "measure/RonchiGeometry.h"

enum class TRimCaseKind {
  GlowWide,        // a glow beside a 300 px mirror, colour JPEG 85; circle taking in the glow (r +73 %, 104 px off)
  GlowNear,        // the same picture, circle r +2 % and 2 px off
  DimmingRim,      // light falling from 0.55 r to 15 % at the rim; circle r -6 % and 6 px off
  FastParaboloid,  // 250 mm f/3.3 at +5 and +6 mm from the centre; the 6 mm circles r -2 %, one 2.2 px off
  FastParaboloidAsFound,  // the same pictures with the circles as the pupil search finds them
};

struct TRimCaseImage {
  std::string Name;
  TRonchiFrame Frame;  // as measured, with its analysed picture; the circle is the one handed to the fit
  double TrueX = 0, TrueY = 0, TrueR = 0;  // px
  double Distance = 0, LineNormal = 0, Density = 0;
};

struct TRimCase {
  std::string Name;
  std::vector<TRimCaseImage> Images;
  TRonchiFitOptions Options;
  TRonchiModes Truth;    // the figure error, nm
  bool AtCentre = false;
  double TrueConic = 0;  // at the centre
};

struct TRimCircle {
  double X = 0, Y = 0, R = 0;  // px
};

TRimCase MakeRimCase(TRimCaseKind kind);

std::vector<TRimCircle> GivenCircles(const TRimCase& c);
std::vector<TRimCircle> TrueCircles(const TRimCase& c);

// Largest over the images of the centre distance and the radius error, px.
double CircleError(const TRimCase& c, const std::vector<TRimCircle>& circles);

// The observations drawn with the circles (121 px grid, rim margin 0.05, as
// the image set draws them) and their sources for rim matching.
TRonchiObservations RimCaseObservations(const TRimCase& c, const std::vector<TRimCircle>& circles);
std::vector<TRonchiPupilSource> RimCaseSources(const TRimCase& c, const std::vector<TRimCircle>& circles);
std::vector<TRimCircle> SourceCircles(const std::vector<TRonchiPupilSource>& sources);

// The coefficient of Z(n, m) in the modes, 0 when absent.
double ModeCoefficient(const TRonchiModes& modes, int n, int m);
