#pragma once
// Ronchigram pictures of a mirror with a turned edge, which the simulator's
// Zernike wavefront cannot hold: a rotationally symmetric wavefront
// (spherical aberration plus a radial departure from EdgeStart to the rim)
// rendered with the same ray rule at focus, a soft rim, background and
// seeded noise, and written as 16-bit PNG files into an image set.

#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"

struct TEdgeMirror {
  double Spherical = 100;  // Z(4,0), nm of wavefront
  double Edge = 0;         // departure at the rim, nm; negative: turned down
  double EdgeStart = 0.92; // normalised radius where it begins (quadratic to the rim)
};

// Four pictures (lines vertical and horizontal, 2.5 mm before and behind
// focus) of a 200 mm f/5 mirror with a 10 lines/mm grating, sides and
// distances entered, in Folder, added to Set and measured. False with a
// message when a picture cannot be written or measured.
bool MakeEdgeSet(TRonchiImageSet& set, const std::string& folder, const TEdgeMirror& mirror, std::string& message);
