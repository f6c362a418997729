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
// reference's) is undetermined is not compared: it keeps the entered set-up
// and gets no warning.
void AnalyseOrientation(TRonchiImageSet& set);

// Proposes a grating turn for every enabled, analysed non-reference image
// with an orientation warning; returns the proposals joined by CR LF (empty
// when there is none). With Apply the turns are set, the orientation mode
// becomes "grating" and the analysis is repeated.
std::string AutoOrient(TRonchiImageSet& set, bool apply);

// "Measured line directions relative to the reference (...)": the enabled,
// analysed images grouped by line direction within 20 degrees, images whose
// line direction is undetermined (LineDirectionUndetermined) listed apart;
// empty when the set is empty or the reference is not analysed.
std::string DirectionGroups(const TRonchiImageSet& set);
