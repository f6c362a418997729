#pragma once
// The image set's use of the calibration frames, kept in one place: which
// lists the masters are built from, building them, and calibrating one
// measured channel the way the set does it.

#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/VexoCalibration.h"

// The list of one kind.
inline std::vector<std::string>& CalibList(TVexoCalibFiles& files, TVexoCalibKind kind) { return files[kind]; }
inline const std::vector<std::string>& CalibList(const TVexoCalibFiles& files, TVexoCalibKind kind) {
  return files[kind];
}

// True when no list names a file.
bool CalibListsEmpty(const TVexoCalibFiles& files);

// True when the masters are of a colour camera (the dark decides, else the
// bias, else the flat).
bool MastersAreColour(const TVexoCalibMasters& masters);

// Calibrates Image, the measured channel Channel of the file ImagePath, with
// the masters scaled to the image's exposure time: without a flat the dark
// (or bias) master is subtracted with the background level kept; with a flat
// the full calibration is applied. Empty on success, else the reason (Image
// is then unchanged).
std::string ApplySetCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool isColour, int channel,
                                double fullScale, const std::string& imagePath);

// The complete lists that the calibration dialog edits: the set's dark file
// (unless it is blank) in front of its dark list.
TVexoCalibFiles JoinDarkFile(const std::string& darkFile, const TVexoCalibFiles& files);
// Back to the set's form: the first dark becomes the dark file (empty when
// there is no dark) and leaves the dark list; the other lists are copied.
void SplitDarkFile(const TVexoCalibFiles& lists, std::string& darkFile, TVexoCalibFiles& files);
