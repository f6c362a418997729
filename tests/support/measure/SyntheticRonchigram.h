#pragma once
// Synthetic Ronchigrams with a known pupil circle for the measurement tests:
// a bright disc crossed by straight dark grating bands on a background, with
// optional central obstruction, background gradient, column / row stripes,
// vignetted or blurred rim, a dark rim arc and seeded Gaussian noise. Pixels
// crossed by an edge are area-averaged over a sub-pixel grid, so the true
// centre and radius hold to a small fraction of a pixel.

#include <cstdint>
#include <vector>

#include "core/RoddierCore.h"

struct TSyntheticRonchigram {
  int Width = 512, Height = 512;
  double CentreX = 255.5, CentreY = 255.5;  // true pupil centre, px (column, row)
  double Radius = 200;                      // true pupil radius, px
  double Obstruction = 0;                   // central obstruction diameter / pupil diameter
  double Background = 20;                   // level outside the pupil
  double Bright = 200;                      // clear bands at the pupil centre
  double Dark = 25;                         // dark bands
  double Period = 40;                       // band period along the normal, px; 0 = no bands
  double NormalDeg = 30;                    // band normal, degrees from +column towards +row
  double Duty = 0.5;                        // clear share of each period
  double Phase = 0.25;                      // band offset at the pupil centre, periods
  double GradientX = 0, GradientY = 0;      // background slope, levels per px from the image centre
  double Curvature = 0;                     // background bowl, levels per px^2 from the image centre
  double ColumnStripes = 0, RowStripes = 0; // amplitude of uniform random offsets per column / row
  double Vignetting = 0;                    // pupil light falls to 1 - Vignetting at the rim (rho^2 law)
  double RimBlur = 0;                       // Gaussian blur of the rim and obstruction edge, px
  double DarkArcFromDeg = 0, DarkArcToDeg = 0;  // rim arc (angles from +column towards +row) left dark
  double DarkArcWidth = 0.05;               // depth of the dark arc, share of the radius
  double Noise = 0;                         // Gaussian noise sigma
  std::uint32_t Seed = 1;
  int Supersample = 16;                     // sub-pixels per axis on rim pixels (a quarter on band edges)
};

TDoubleImage MakeSyntheticRonchigram(const TSyntheticRonchigram& picture);

// The column and row offsets MakeSyntheticRonchigram adds for the stripes.
std::vector<double> SyntheticColumnStripes(const TSyntheticRonchigram& picture);
std::vector<double> SyntheticRowStripes(const TSyntheticRonchigram& picture);

// The background MakeSyntheticRonchigram puts at (x, y) without stripes.
double SyntheticBackground(const TSyntheticRonchigram& picture, double x, double y);
