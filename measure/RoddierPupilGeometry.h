#pragma once
// Pupil detection: a disc / plateau detector on a copy of the image whose dark
// grating bands were closed by grey-level morphology, then three rim
// refinements (radial profiles, a fine rim search on the smoothed image and
// an outside-in search), each accepted only when it passes its own tests.
// Coordinates: x is the column, y the row; a pixel's value stands at its
// integer coordinates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "measure/RonchiFrame.h"

// Options of the pupil search, handed in by the image set.
struct TPupilOptions {
  double ObstructionRatio = 0;       // central obstruction diameter / pupil diameter; 0 = none
  double SaturationFraction = 0.995; // pixels at or above this share of full scale count as saturated
  bool operator==(const TPupilOptions&) const = default;
};

// Result of MeasureDisc.
struct TDiscMeasurement {
  bool Valid = false;      // detection succeeded
  double CentreX = 0;      // disc centre, column, px
  double CentreY = 0;      // disc centre, row, px
  double Radius = 0;       // disc radius, px
  double EdgeRms = 0;      // rms residual of the last rim circle fit, px
  int EdgeCount = 0;       // rim points kept by the last fit
  int RejectedCount = 0;   // rays without a rim point plus clipped points, last pass
  double Background = 0;   // median of the border band
  double Noise = 0;        // 1.4826 median |value - Background| over the border band
  double Plateau = 0;      // median level of the illuminated disc
  double HalfLevel = 0;    // Background + 0.5 (Plateau - Background)
  std::string Message;     // failure text, empty on success
  bool operator==(const TDiscMeasurement&) const = default;
};

// Finds the pupil circle and writes CentreX, CentreY, Radius, EdgeScatter and
// RimFraction of frame. False with "The image has no contrast." or
// "Pupil not found: " + the disc detector's message.
// With darkBorder, a disc that does not rise above the border band is
// looked for above the dark part of the band (see MeasureDisc).
bool DetectPupil(const TDoubleImage& image, const TPupilOptions& options, TRonchiFrame& frame,
                 std::string& message, bool darkBorder = false);

// The large buffers of DetectPupil, which hold their last contents
// afterwards: repeated searches on images of one size reuse them instead of
// allocating them each. The disc image of PrepareDiscImage is never made at
// full size: its pixels are worked out from the rows of the closed image
// interpolated along the columns.
struct TPupilBuffers {
  TDoubleImage Prepared;       // the disc image's interpolated closed rows, image width
  std::vector<double> Values;  // pixel lists of the disc detector
};

// DetectPupil with its buffers in Buffers.
bool DetectPupil(const TDoubleImage& image, const TPupilOptions& options, TRonchiFrame& frame,
                 std::string& message, bool darkBorder, TPupilBuffers& buffers);

// Disc / plateau detector on an image whose bands are closed; obstruction is
// the central obstruction ratio (clamped to 0..0.9). The background level
// and noise come from a border band of min(width, height) / 16 px. When the
// disc does not rise above that level and darkBorder is set, they come from
// the four darkest of its 16 pieces (four per side) instead, when their
// spread is below half that of the whole band: a pupil that fills the frame,
// or stray light along one edge, covers the rest.
TDiscMeasurement MeasureDisc(const TDoubleImage& image, double obstructionRatio, bool darkBorder = false);

// A copy of the image in which the dark grating bands are filled by a
// grey-level closing, so that the pupil becomes a flat disc; the closing is
// done on an image reduced until the pupil is about 250 px across.
// closingRadius receives the closing radius in full-size pixels.
TDoubleImage PrepareDiscImage(const TDoubleImage& image, int& closingRadius);

// PrepareDiscImage into Result, which is written over when it already has
// the image's size and is resized otherwise.
void PrepareDiscImage(const TDoubleImage& image, int& closingRadius, TDoubleImage& result);

// PrepareDiscImage with the image's 5 % and 99.5 % levels (ImagePercentile)
// given.
void PrepareDiscImage(const TDoubleImage& image, double lo, double hi, int& closingRadius, TDoubleImage& result);

// Rim from the half-height crossing of 720 radial profiles. Sets edgeScatter
// and rimFraction to 0 at its start; when accepted, replaces the circle and
// sets the robust rim scatter (px), the share of rays used and, when asked,
// the ellipticity of the rim points (difference of the axes of the ellipse
// they describe, relative to the radius; 0 when not accepted). True when
// accepted.
bool RefineRimByProfiles(const TDoubleImage& image, double background, double plateau, double& centreX,
                         double& centreY, double& radius, double& edgeScatter, double& rimFraction,
                         double* ellipticity = nullptr);

// Rim at the mid level between the inner and outer means of 1440 short
// profiles across the current rim; accepted when radius and centre move by at
// most 5 % of the radius. True when accepted.
bool RefineRimFine(const TDoubleImage& image, double background, double plateau, double& centreX, double& centreY,
                   double& radius);

// Outermost strong rim from 720 rays walking inwards from outside the pupil,
// on the image smoothed by max(1, smoothing); lo and hi are the 5 % and
// 99.5 % levels. True when the circle was replaced.
bool RefineRimFromOutside(const TDoubleImage& image, double lo, double hi, double smoothing, double& centreX,
                          double& centreY, double& radius);
