#pragma once
// Calibration masters: the user's dark, flat, flat-dark and bias files turned
// into one master per kind (mean of two, median of three or more), checked
// against each other, and applied to the measured channel of a Ronchigram.
// Masters keep the file's own units; the flat master is normalised to a
// level of 1.

#include <array>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/RonchiImageLoad.h"

enum TVexoCalibKind : int { vckDark, vckFlat, vckFlatDark, vckBias };
constexpr int kCalibKindCount = 4;
constexpr TVexoCalibKind kCalibKinds[kCalibKindCount] = {vckDark, vckFlat, vckFlatDark, vckBias};

// The file lists, one per kind (indexed by TVexoCalibKind); absolute paths.
struct TVexoCalibFiles {
  std::array<std::vector<std::string>, kCalibKindCount> Lists;
  std::vector<std::string>& operator[](TVexoCalibKind kind) { return Lists[kind]; }
  const std::vector<std::string>& operator[](TVexoCalibKind kind) const { return Lists[kind]; }
  bool operator==(const TVexoCalibFiles&) const = default;
};

struct TVexoCalibMasters {
  bool Valid = false;     // at least one master is built
  std::string ErrorText;  // reason of the last failed build; empty after a successful one
  std::string Signature;  // CalibSignature of the lists the masters were built from
  bool HasDark = false, HasBias = false, HasFlat = false;
  TRonchiRawImage Dark, Bias, Flat;  // Flat normalised to a level of 1
  double DarkExposure = 0;         // mean exposure of the dark files, s; 0 when none has one
  double BiasExposure = 0;         // mean exposure of the bias files, s; 0 when none has one
  int FlatPixelsNotCorrected = 0;  // flat pixels set to 1 (too dark or not a number)
  std::string Description;         // which masters were built from how many files
  bool operator==(const TVexoCalibMasters&) const = default;
};

// "Dark", "Flat", "Flat dark", "Bias (offset)".
std::string CalibKindName(TVexoCalibKind kind);

// Key prefix in the image-set file: "Dark", "Flat", "FlatDark", "Bias".
std::string CalibKeyPrefix(TVexoCalibKind kind);

// The lists with firstDark (the image set's own dark file; ignored when
// empty) put in front of the dark list.
TVexoCalibFiles CalibFilesWithDark(const std::string& firstDark, const TVexoCalibFiles& files);

// Short text for the main window: "not chosen" without files; the file name
// when the only file is one dark; else "dark 2, flat 5, flat dark 3 file(s)".
std::string CalibFilesText(const std::string& firstDark, const TVexoCalibFiles& files);

// For every kind "PREFIX:" and per file "PATH@MTIME|" with the modification
// time as an integer (ns; -1 for a missing file), so that touching a file
// changes it.
std::string CalibSignature(const TVexoCalibFiles& files);

// "%d x %d %s": width, height, "colour" or "mono".
std::string DescribeFrame(const TRonchiRawImage& frame);

// Loads every file of one kind (all of the first file's size and colour
// kind); Exposure is the mean of the exposure times above 0, else 0. Throws
// std::runtime_error with a message that names the kind and the file.
std::vector<TRonchiRawImage> LoadCalibFrames(TVexoCalibKind kind, const std::vector<std::string>& files,
                                           double& exposure);

// Pixel-wise combination of frames of one size (at least one): the frame
// itself ("1 file"), the mean of two ("2 files, mean") or the median of
// three or more ("%d files, median"; even counts give the mean of the two
// middle values). IsColour, FullScale and Info come from the first frame.
TRonchiRawImage CombineFrames(std::vector<TRonchiRawImage> frames, std::string& description);

// Median of the finite samples of every t-th row and column, with
// t = max(1, trunc(sqrt(width * height / 1e6))); 0 when none is left.
double FlatLevel(const TDoubleImage& plane);

// Builds the masters unless the signature of files equals Masters.Signature.
// Returns Masters.ErrorText (empty on success); a failure keeps the new
// signature, so the same lists are not tried again until a file changes.
std::string BuildMasters(const TVexoCalibFiles& files, TVexoCalibMasters& masters);

// Factor for the thermal part (dark - bias) of a dark of exposure tDark
// applied to an image of exposure tImage (s): 1 when a time is unknown, the
// bias time is not below the dark time, or the image is within 2 % of the
// dark; else max(tImage - tBias, 0) / (tDark - tBias).
double ThermalScale(double tDark, double tBias, double tImage);

// The dark D and flat F for one measured channel (0, automatic, counts as
// luminance): D = (dark - bias) x ThermalScale + bias, or the dark or the
// bias alone; F the flat's channel. Either is left empty when not built.
// Throws std::invalid_argument when the dark and bias masters differ in size.
void PrepareMasters(const TVexoCalibMasters& masters, int channel, double imageExposure, TDoubleImage& dark,
                    TDoubleImage& flat);

// Calibrates one measured channel in place; pixels at or above
// 0.995 x fullScale keep their value. With dark and flat
// v := max(0, (v - D) / F + median(D)); flat only v / F; dark only the dark
// subtraction of SubtractDarkFrame. False with a message, the image then
// unchanged, when the masters are not valid or do not fit the image.
bool ApplyCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool imageIsColour, int channel,
                      double fullScale, double imageExposure, std::string& message);

// The text of the calibration check: the masters built into a fresh record,
// then "ERROR: why", or lines on the masters, their size and exposures.
std::string CalibrationSummary(const TVexoCalibFiles& files);
