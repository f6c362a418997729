#pragma once
// A small simulated image set for whole analysis runs: 200 mm f/5, 10
// lines/mm, 200 x 180 px images with a pupil of 70 px, written as PNG files
// into a folder and measured.

#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"

// One image per side: image k at z = -2.5 mm for even k, +2.5 mm for odd k,
// lines turned by 90 deg from one image pair to the next; Sides[k] is the
// entered side (kSideUnknown leaves it to the fit). Returns false with a
// message when an image cannot be written or measured.
bool MakeRunSet(TRonchiImageSet& set, const std::string& folder, const std::vector<int>& sides, std::string& message);
