#pragma once
// Bayer mosaics: choice and shift of the 2 x 2 colour pattern, and the
// bilinear demosaic that turns a mosaic into red, green and blue planes.
// A pattern is four colour letters of the 2 x 2 cell in reading order
// (row 0 column 0, row 0 column 1, row 1 column 0, row 1 column 1).

#include <string>

#include "core/RoddierCore.h"

enum TVexoBayerMode { vbmAuto, vbmMono, vbmRGGB, vbmBGGR, vbmGRBG, vbmGBRG };
enum TVexoDebayerMethod { vdmBilinear, vdmVNG };

// "auto", "mono", "RGGB", "BGGR", "GRBG", "GBRG".
std::string BayerModeText(TVexoBayerMode mode);
// "bilinear", "VNG".
std::string DebayerMethodText(TVexoDebayerMethod method);

// True for "RGGB", "BGGR", "GRBG" and "GBRG" (exact, upper case).
bool IsBayerPattern(const std::string& pattern);

// The pattern to demosaic with: for vbmAuto the file's pattern in upper case
// when it is one of the four (compared without case), else empty (mono);
// vbmMono gives empty and the fixed modes give their own pattern.
std::string ChooseBayerPattern(const std::string& filePattern, TVexoBayerMode mode = vbmAuto);

// The pattern seen from a mosaic cut at column dx, row dy: cell (i, j) of the
// result is cell ((dy + i) mod 2, (dx + j) mod 2) of pattern. Negative
// offsets count from the other side. A pattern that is not four letters is
// returned as it is.
std::string ShiftBayerPattern(const std::string& pattern, int dx, int dy);

// Bilinear demosaic: every pixel keeps its own colour and takes each other
// colour as the mean of the pixels of that colour in its 3 x 3 neighbourhood
// (inside the mosaic; its own value when there is none). Letters other than
// "R" and "B" count as green. False, with the planes emptied, unless the
// pattern is one of the four and the mosaic is at least 2 x 2.
bool DemosaicBilinear(const TDoubleImage& mosaic, const std::string& pattern, TDoubleImage& red,
                      TDoubleImage& green, TDoubleImage& blue);

// Colour planes of a mosaic: with a pattern and a successful demosaic the
// three planes and true (colour); otherwise red := the mosaic, green and blue
// empty, and false (mono).
bool MosaicToPlanes(const TDoubleImage& mosaic, const std::string& pattern, TDoubleImage& red, TDoubleImage& green,
                    TDoubleImage& blue);
