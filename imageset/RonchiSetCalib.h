#pragma once
// The image set's use of the calibration frames, kept in one place: the file
// lists of the four kinds, the masters built from them, and the two calls the
// set makes (build the masters, calibrate one measured channel).

#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/RonchiPreprocess.h"

// Kinds of calibration frame, in the order of the set file's key prefixes.
enum TVexoCalibKind : int { vckDark = 0, vckFlat = 1, vckFlatDark = 2, vckBias = 3 };
constexpr int kCalibKindCount = 4;

// Calibration file lists, absolute paths while in memory.
struct TVexoCalibFiles {
  std::vector<std::string> Lists[kCalibKindCount];
  bool operator==(const TVexoCalibFiles&) const = default;
};

// Masters built from a TVexoCalibFiles: one dark master (the first dark
// frame and the further darks).
struct TVexoCalibMasters {
  bool Valid = false;
  std::string ErrorText;
  bool HasDark = false;
  TRonchiRawImage Dark;
  bool operator==(const TVexoCalibMasters&) const = default;
};

// The list of one kind.
std::vector<std::string>& CalibList(TVexoCalibFiles& files, TVexoCalibKind kind);
const std::vector<std::string>& CalibList(const TVexoCalibFiles& files, TVexoCalibKind kind);

// Set-file key prefix of a kind: "Dark", "Flat", "FlatDark", "Bias".
const char* CalibKeyPrefix(TVexoCalibKind kind);

// The lists the masters are built from: the set's first dark file in front
// of the further darks, the other kinds as they are.
TVexoCalibFiles SetCalibLists(const std::string& darkFile, const TVexoCalibFiles& files);

// True when no list names a file.
bool CalibListsEmpty(const TVexoCalibFiles& files);

// Builds the masters of Lists; returns the reason of a failure, empty on success.
std::string BuildSetMasters(const TVexoCalibFiles& lists, TVexoCalibMasters& masters);

// True when the masters (dark, else bias, else flat) are of a colour image.
bool MastersAreColour(const TVexoCalibMasters& masters);

// Calibrates Image (the measured channel Channel of the file ImagePath) with
// the masters; empty on success, else the reason (Image is then unchanged).
std::string ApplySetCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool isColour, int channel,
                                double fullScale, const std::string& imagePath);
