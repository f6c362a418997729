#pragma once
// Observations whose intensities come from the fit's own model at known
// parameters: the fit must find those parameters again exactly.

#include <random>
#include <string>

#include "fit/RonchiFitInternal.h"

// One observation on a Size x Size normalised pupil grid (centre and radius
// (Size - 1) / 2) with a disc mask of relative radius 1 - Margin (an annulus
// with Obstruction > 0); the image is zero.
TRonchiObservation MakeGridObservation(const std::string& name, double density, double lineNormal, double distance,
                                       int size = 121, double margin = 0.05, double obstruction = 0);

// Fills every observation's image inside its mask with the model intensity
// at Truth (a full parameter vector for Options' modes), plus Gaussian noise
// of NoiseSigma from a generator seeded with Seed.
void RenderObservations(TRonchiObservations& observations, const TRonchiFitOptions& options, const TParams& truth,
                        double noiseSigma = 0, unsigned seed = 1);

// A parameter vector with the fit's start values (offset 0, gain 1, blur
// from LineBlur, duty 0.5, everything else 0) and the given mode coefficients.
TParams StartParameters(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                        const TDoubleVector& modes);
