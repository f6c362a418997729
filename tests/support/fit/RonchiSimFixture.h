#pragma once
// Image sets from the Ronchigram simulator, turned into fit observations the
// way the image set does it: each picture is mapped into the 121 x 121
// normalised pupil grid with a rim margin of 0.05.

#include <vector>

#include "fit/RonchiFit.h"
#include "measure/RonchiSimulator.h"

struct TSimImageSpec {
  double LineNormal = 0;  // deg
  double Distance = -2.5; // mm
  double Shift = 0;       // mm
};

// A scene of the default instrument (200 mm, f/5, single pass) and camera
// with the given modes and images; Noise adds read noise (fraction of full
// scale) and shot noise.
TRonchiSimScene MakeSimScene(const TRonchiModes& modes, const std::vector<TSimImageSpec>& images, double noise = 0);

// How the pictures become observations.
enum class TSimMapping {
  Truth,     // the simulator's pupil circle and levels, the exposures' line normals
  Measured,  // MeasureRonchigram and ResamplePupilFrame as the image set does; the
             // line normal of image 0 as measured, the others turned from it by the
             // exposures' differences; the pupils' uncertainties by SetPupilSigma
  MeasuredCommonRadius,  // Measured, with the median radius of the images for every
                         // one, as the image set does for automatic pupils that agree
};

// Observations of every image of the scene with the distance of each
// exposure and the scene's density.
TRonchiObservations SimulatedObservations(const TRonchiSimScene& scene, TSimMapping mapping = TSimMapping::Truth);

// Fit options for the scene's instrument and modes.
TRonchiFitOptions SimFitOptions(const TRonchiSimScene& scene);
