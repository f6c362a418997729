#pragma once
// Background gradient and column / row stripe removal around a pupil, the
// flattening of an unevenly lit image before a pupil is known, and a robust
// pixel noise estimate. All statistics are taken outside the pupil (or from
// the dark level of coarse cells), so the grating bands never enter them.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/RoddierCore.h"

// What RemoveBackground found and removed.
struct TRonchiBackgroundInfo {
  bool Fitted = false;          // a background polynomial was fitted
  int Degree = -1;              // its degree 1..3, -1 when none was fitted
  int CellCount = 0;            // background cells accepted as samples
  double BackgroundPV = 0;      // peak-to-valley of the polynomial over the pupil disc, file units
  double BandAmplitude = 0;     // 95 % minus 5 % quantile of the pupil annulus, file units
  double NoiseSigma = 0;        // mean robust noise sigma of the background columns
  bool GradientRemoved = false; // the polynomial background was subtracted
  double StripeRms = 0;         // RMS of the column and row stripe profiles
  double StripeNoise = 0;       // RMS those profiles would have from noise alone
  bool StripesRemoved = false;  // the stripe profiles were subtracted
  std::string Message;          // what was removed, for the user; empty when nothing was
  bool operator==(const TRonchiBackgroundInfo&) const = default;
};

// Number of coefficients of a polynomial of total degree 0..3 in (x, y):
// (degree + 1) (degree + 2) / 2.
int PolynomialTermCount(int degree);

// The term values in coefficient order: for total degree j = 0..degree and
// l = 0..j the term x^(j-l) y^l (1; x, y; x^2, xy, y^2; x^3, x^2 y, x y^2, y^3).
std::vector<double> PolynomialTerms(double x, double y, int degree);

// Sum of coefficient * term over the terms of the given degree.
double EvaluatePolynomial(std::span<const double> coefficients, double x, double y, int degree);

// Sorts the first n values ascending in place and returns the one at index
// (n - 1) q rounded half to even, clamped to 0..n-1; 0 when n < 1. A second
// order statistic of the same values may be read directly afterwards.
double QuantileInPlace(std::vector<double>& values, int n, double q);

// Unweighted least squares over the samples whose flag is non-zero, solved by
// Gaussian elimination with partial pivoting (SolveLinear). False with fewer
// than terms + 2 samples or a pivot below 1e-12 max(1, |first pivot|).
bool SolvePolynomialFit(std::span<const double> xs, std::span<const double> ys, std::span<const double> values,
                        std::span<const unsigned char> flags, int degree, std::vector<double>& coefficients);

// Clipped re-fit: a sample stays in while -lower sigma < value - fit < upper
// sigma, sigma = 1.4826 median |value - fit| over the samples in (at least
// 1e-9); at most 10 fits, until no flag changes. False when a fit fails.
bool FitPolynomialRobust(std::span<const double> xs, std::span<const double> ys, std::span<const double> values,
                         int degree, double lower, double upper, std::vector<double>& coefficients, double& sigma);

// The value of pixels outside the picture's frame: a photo that was rotated
// or padded has corners of one constant value (usually 0) below everything
// it shows. NaN when the image minimum covers less than 0.5 % of the image
// or lies within 3 noise sigma of the lowest percent of the other pixels
// (then it is just the dark end of the background). RemoveBackground leaves
// such pixels out of the background.
double OutsideFrameValue(const TDoubleImage& image);

// Fits a polynomial of degree 1..3 to the background outside the pupil
// (centre cx, cy and radius in px, obstruction as a ratio of the aperture),
// subtracts it when its peak-to-valley exceeds 2 % of the band contrast, then
// removes column and row stripes that rise above the noise. Returns true and
// assigns the new image to output when something was removed; otherwise
// output is left as it was (the input stands for itself). Output may be the
// same object as image; an output of the image's size that is not the image
// is written over without a new allocation. Info is reset at the start and filled as far as the
// steps went. OutsideFrame, when given, is OutsideFrameValue(image), which
// is then not found again: removals from one image with several circles
// can share it.
bool RemoveBackground(const TDoubleImage& image, double cx, double cy, double radius, double obstruction,
                      TDoubleImage& output, TRonchiBackgroundInfo& info,
                      std::optional<double> outsideFrame = std::nullopt);

// Subtracts a degree-2 surface fitted to the dark level (20 % quantile) of
// coarse cells, bright cells rejected first, and adds back the surface's
// minimum. Returns the surface's peak-to-valley over its samples, file units;
// 0 when nothing was done, and then output is left as it was. Output may be
// the same object as image.
double FlattenImage(const TDoubleImage& image, TDoubleImage& output);

// Robust pixel noise sigma, file units, from absolute differences of
// horizontal neighbours on a sub-sampling grid of about 200 000 pixels:
// median * 1.4826 / sqrt(2). 0 when it cannot be estimated.
double EstimateNoise(const TDoubleImage& image);
