#pragma once
// The loaded-image record that every image front fills.

#include <string>

#include "core/RoddierCore.h"

// A decoded image file: a Ronchigram or a calibration frame. Sample values
// stay in the file's own units; FullScale tells where saturation lies.
struct TRonchiRawImage {
  TDoubleImage Red;    // red plane; for a mono image the only plane
  TDoubleImage Green;  // empty for a mono image
  TDoubleImage Blue;   // empty for a mono image
  bool IsColour = false;
  double FullScale = 0;  // value of sensor or file full scale (255, 65535, the FITS SATURATE, DATAMAX or nominal range, the raw maximum)
  std::string Info;      // one line for the image list
  bool operator==(const TRonchiRawImage&) const = default;
};
