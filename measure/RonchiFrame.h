#pragma once
// The measurement of one Ronchigram: the analysed image with its levels, the
// pupil circle with its uncertainty, the grating lines, and the warnings of
// the measurement. Filled by the pupil search (DetectPupil) and the
// measurement of the image (MeasureRonchigram); read by the set, the fit
// and the reports.

#include <string>

#include "core/RoddierCore.h"
#include "measure/RonchiBackground.h"

// The measurement of one Ronchigram. Starts with every number 0.
struct TRonchiFrame {
  TDoubleImage Image;          // the analysed image: channel after background and stripe removal
  double FullScale = 0;        // full scale of the loaded file, file units
  double BackgroundLevel = 0;  // level outside the pupil, file units
  double BrightLevel = 0;      // level of the bright bands, file units
  double SaturatedFraction = 0;  // share of pupil pixels at or above the saturation level, 0..1
  double CentreX = 0;          // pupil centre, column, px
  double CentreY = 0;          // pupil centre, row, px
  double Radius = 0;           // pupil radius, px
  double EdgeScatter = 0;      // robust scatter of the rim points about the circle, px
  double RimFraction = 0;      // share of the rim found, 0..1
  double RimEllipticity = 0;   // difference of the axes of the rim points' ellipse / radius; 0 with a manual pupil
  double LineNormal = 0;       // normal of the grating lines, degrees from +column towards +row, 0 <= a < 180
  double LinePeriod = 0;       // period along the normal, px; 0 when not found
  double LinesAcross = 0;      // 2 Radius / LinePeriod
  double Coherence = 0;        // dominance of one gradient direction, 0..1
  std::string Warnings;        // warning texts joined by single blanks
  double DarkLevel = 0;        // level of the dark bands, file units
  double Noise = 0;            // pixel noise of Image, file units
  TRonchiBackgroundInfo BackgroundInfo;  // the last background removal
  bool PupilAfterFlattening = false;     // the pupil was found only on the flattened image
  double CentreSigma = 0;      // 1-sigma uncertainty of each centre coordinate, px; 0 = not estimated
  double RadiusSigma = 0;      // 1-sigma uncertainty of the radius, px; 0 = not estimated
  std::string PupilDoubt;      // why the detected circle may be wrong, warning sentences; empty when none
  bool operator==(const TRonchiFrame&) const = default;
};
