#pragma once
// How the images of a set lie relative to the reference image: the measured
// line directions are compared with the entered grating turns, the camera
// turn is decided where it was left automatic, each image gets the rotation
// that brings it into the frame of the reference, and contradictions are
// turned into warnings or into corrected grating turns.

#include <string>

class TRonchiImageSet;

// Line directions of one image relative to the reference.
struct TRonchiPairOrientation {
  double LinesApartDeg = 0;  // angle between the image's and the reference's line directions, 0..90
  bool CameraTurned = false; // the camera turned together with the grating (entered or decided)
  double RotationDeg = 0;    // rotation into the reference frame: CameraTurnDeg when CameraTurned, else 0
  bool Ambiguous = false;    // automatic mode: both explanations fit almost equally well
  std::string Text;          // one-sentence description
  bool operator==(const TRonchiPairOrientation&) const = default;
};

// a - b folded into [-90, 90) degrees: the signed difference of two line
// directions (a line direction repeats every 180 degrees).
double AngleDiff(double a, double b);

// Recomputes PairOrientation, LineAngleDeg, AngleMismatchDeg and
// OrientWarning of every entry. An image whose line direction (or the
// reference's) is undetermined is not compared: it keeps the entered set-up;
// an image whose own direction is undetermined is warned that its turn
// cannot be checked, and a reference without direction that no image can be
// checked against it (and which image could take its place, see
// ClearestLinesImage).
void AnalyseOrientation(TRonchiImageSet& set);

// The image whose grating lines are clearest, the natural reference: among
// the enabled, analysed images with a determined line direction, the most
// coherent of those with at least 3 lines across the pupil (of all of them
// when none has 3); the first in set order on a tie. -1 when no image has a
// determined line direction.
int ClearestLinesImage(const TRonchiImageSet& set);

// True when the reference image is analysed but its line direction is
// undetermined (near the null): no grating turn can be checked against it.
bool ReferenceDirectionUndetermined(const TRonchiImageSet& set);

// Makes the image with the clearest lines the reference (grating turns
// re-based on it) when the reference's line direction is undetermined and
// another image has a determined one. Returns the sentence that tells the
// user (empty when nothing changed); the orientation analysis is repeated.
std::string ReplaceUndeterminedReference(TRonchiImageSet& set);

// Proposes a grating turn for every enabled, analysed non-reference image
// with an orientation warning and a line direction; returns the proposals joined by CR LF (empty
// when there is none). A reference whose line direction is undetermined
// comes first: the proposal names it and the image with the clearest lines;
// with Apply that image becomes the reference (grating turns re-based)
// before the turns are proposed. With Apply the turns are set, the
// orientation mode becomes "grating" and the analysis is repeated.
std::string AutoOrient(TRonchiImageSet& set, bool apply);

// "Measured line directions relative to the reference (...)": the enabled,
// analysed images grouped by line direction within 20 degrees, images whose
// line direction is undetermined (LineDirectionUndetermined) listed apart;
// empty when the set is empty or the reference is not analysed.
std::string DirectionGroups(const TRonchiImageSet& set);
