#pragma once
// Ronchigrams of a known optic, rendered with the same geometric ray model
// that the wavefront fit inverts, so that a simulated image is exactly what
// the fit expects of a perfect camera. The camera and photometry terms
// (background, gradient, stripes, noise, rim) are added on top of that model
// so that the measurement can be exercised against known truth.
//
// A test at the centre of curvature of a conic mirror is rendered by exact
// ray tracing instead (measure/RonchiConic.h), with the figure error's slopes
// added by the same rule as at focus.
//
// Every test layer from measure upwards can build its fixtures here
// (SimulateRonchigram / SimulateScene); `vexoronchi-cli simulate` writes the
// same images to files (PNG, TIFF or FITS).

#include <optional>
#include <string>
#include <vector>

#include "core/RoddierCore.h"

// TRonchiSimInstrument::TestGeometry of a test at the centre of curvature.
constexpr int kSimTestAtCentre = 1;

// The optic and its test set-up.
struct TRonchiSimInstrument {
  double Aperture = 200;      // D, mm
  double FocalLength = 1000;  // f, mm
  double Obstruction = 0;     // central obstruction, fraction of D
  double Wavelength = 555;    // nm; recorded only: the ray model is geometric
  int Geometry = 0;           // 1 = double pass (autocollimation), else single pass
  int SpiderVanes = 0;        // vanes of a spider in front of the pupil; 0 = none
  double SpiderWidth = 0;     // vane width, mm
  double SpiderAngle = 0;     // direction of the first vane in the picture, deg from +x towards +y
  // Where the grating stands: 0 near the focus (FocalLength, Geometry) or
  // kSimTestAtCentre near the centre of curvature of a conic mirror (RocMm,
  // ConicConstant, SourceMoves; FocalLength is then not used).
  int TestGeometry = 0;
  double RocMm = 2000;        // vertex radius of curvature R, mm (centre test)
  double ConicConstant = 0;   // the mirror's true conic constant K: 0 sphere, -1 paraboloid (centre test)
  bool SourceMoves = true;    // the source moves with the grating; false = fixed at R (centre test)
  bool operator==(const TRonchiSimInstrument&) const = default;
};

// One exposure: the grating position and its bar pattern.
struct TRonchiSimExposure {
  std::string Name;          // file stem; "image-N" when empty
  double Density = 10;       // grating lines per mm
  double Distance = -2.5;    // grating distance from focus z, mm; negative = before focus. At the
                             // centre: the offset d from R, negative = inside (towards the mirror)
  double LineNormal = 0;     // normal of the grating lines on the pupil, deg from +x towards +y
  double Shift = 0;          // phase shift of the grating, mm across the lines
  double LineBlur = 0.08;    // Gaussian blur of the bar edges, grating periods
  double Duty = 0.5;         // bright (open) fraction of one period
  // Pupil circle of this image, px; the camera's when not set.
  std::optional<double> CentreX, CentreY, Radius;
  bool operator==(const TRonchiSimExposure&) const = default;
};

// The camera: image size, where the pupil lies, sampling.
struct TRonchiSimCamera {
  int Width = 640, Height = 640;    // px
  double CentreX = 319.5;           // pupil centre, column
  double CentreY = 319.5;           // pupil centre, row
  double Radius = 250;              // pupil radius, px
  bool Mirror = false;              // image mirrored left-right (pupil +x to the left)
  int Supersample = 3;              // n x n ray samples per pixel (pixel integration)
  int BitDepth = 16;                // 8 or 16: full scale 255 or 65535
  bool operator==(const TRonchiSimCamera&) const = default;
};

// Levels and defects of the picture. Levels are fractions of full scale.
struct TRonchiSimPhotometry {
  double Background = 0.04;     // level outside the pupil
  double GradientX = 0;         // background rise from the left to the right image edge
  double GradientY = 0;         // background rise from the top to the bottom image edge
  double Signal = 0.7;          // height of a bright gap above the background (envelope 1)
  double Veil = 0;              // scattered light inside the pupil, fraction of Signal
  double IlluminationX = 0;     // envelope slope along pupil x (the fit's GainX)
  double IlluminationY = 0;     // envelope slope along pupil y (the fit's GainY)
  double IlluminationR2 = 0;    // envelope term times (u^2 + v^2 - 0.5) (the fit's GainR2)
  double ColumnStripes = 0;     // rms of a random offset per column
  double RowStripes = 0;        // rms of a random offset per row
  double FullWell = 0;          // photo-electrons at full scale for shot noise; 0 = none
  double ReadNoise = 0;         // rms of Gaussian read noise
  double RimSoftness = 0;       // Gaussian blur of the aperture edge, px; 0 = sharp
  unsigned Seed = 1;            // seed of the stripes and the noise (std::mt19937)
  // Vignetting by a small tester optic: the pupil's light stays whole out to
  // VignetteStart (share of the radius; 0 = none) and falls smoothly (half
  // a cosine) to VignetteRim of it at the rim.
  double VignetteStart = 0;
  double VignetteRim = 1;
  // Stray light: a diffuse round glow, added everywhere, of peak GlowLevel
  // (fraction of full scale) and Gaussian width GlowSigma px at (GlowX,
  // GlowY) px of the picture.
  double GlowLevel = 0, GlowSigma = 0, GlowX = 0, GlowY = 0;
  // A halo round the rim outside the pupil: HaloLevel (fraction of Signal)
  // just outside the rim, falling off exponentially over HaloWidth px.
  double HaloLevel = 0, HaloWidth = 0;
  // The bright support under the mirror: a strip of SupportLevel (fraction
  // of full scale), SupportWidth pupil radii wide and SupportHeight px high,
  // centred under the pupil and starting SupportGap px below its rim.
  double SupportLevel = 0, SupportWidth = 0, SupportHeight = 0, SupportGap = 0;
  bool operator==(const TRonchiSimPhotometry&) const = default;
};

struct TRonchiSimScene {
  TRonchiSimInstrument Instrument;
  TRonchiModes Modes;   // wavefront Zernike terms, nm, unit-RMS polynomials
  TRonchiSimCamera Camera;
  TRonchiSimPhotometry Photometry;
  std::vector<TRonchiSimExposure> Images;
  std::string Format = "png";  // files written by the command line: "png", "tiff" or "fits"
  bool operator==(const TRonchiSimScene&) const = default;
};

// What the measurement of one simulated image should find.
struct TRonchiSimTruth {
  std::string Name;          // file stem
  double FullScale = 0;      // 255 or 65535
  double CentreX = 0;        // pupil centre, column, px
  double CentreY = 0;        // pupil centre, row, px
  double Radius = 0;         // pupil radius, px
  double LineNormal = 0;     // line normal in the image, deg, 0 <= a < 180 (mirroring applied)
  double LinePeriod = 0;     // px along the normal, from z and the defocus term; 0 at focus
  double LinesAcross = 0;    // 2 Radius / LinePeriod
  double BackgroundLevel = 0;  // file units, at the image centre
  double BrightLevel = 0;      // file units, background + signal (+ veil) at the pupil centre
  bool operator==(const TRonchiSimTruth&) const = default;
};

struct TRonchiSimImage {
  TDoubleImage Image;        // file units, rounded and clipped to 0..FullScale
  TRonchiSimTruth Truth;
};

// Empty when the scene can be rendered, else what is wrong with it.
std::string CheckSimScene(const TRonchiSimScene& scene);

// Renders image Index of the scene. Throws std::runtime_error with the
// CheckSimScene message when the scene is invalid or Index is out of range.
TRonchiSimImage SimulateRonchigram(const TRonchiSimScene& scene, int index);

// The image as an 8-bit JPEG of the given quality (1..100) would give it
// back, in file units 0..255 (the image is scaled from fullScale to 8 bits
// first). With colour, the picture is stored as the red light of a red LED
// (green and blue at a third and a fifth of red) with the encoder's chroma
// subsampling, and its red plane is returned.
TDoubleImage SimJpegRoundTrip(const TDoubleImage& image, double fullScale, int quality, bool colour);

// Every image of the scene, in order.
std::vector<TRonchiSimImage> SimulateScene(const TRonchiSimScene& scene);

// The truth of image Index without rendering it.
TRonchiSimTruth SimTruth(const TRonchiSimScene& scene, int index);

// Reads a scene file (INI; keys in examples/README.md). False with a message
// naming the file, section and key on any error.
bool LoadSimScene(const std::string& path, TRonchiSimScene& scene, std::string& message);

// Writes Image as a grey picture, format by the extension of Path: ".png",
// ".tif"/".tiff" (QImage, 8 or 16 bits) or ".fit"/".fits"/".fts" (FITS,
// BITPIX 8 or 16 with BZERO 32768, rows top-down). Values are rounded and
// clipped to 0..2^BitDepth - 1. False with a message when it cannot be written.
bool WriteSimImage(const std::string& path, const TDoubleImage& image, int bitDepth, std::string& message);

// A file stem made safe for a path: letters, digits, '-', '_' and '.', other
// characters replaced by '_', no leading '.'; Fallback when nothing is left.
std::string SafeFileStem(const std::string& name, const std::string& fallback);

// The building blocks of the model, exposed so that tests can check them.

// Orthonormal Zernike term Z(n, m) and its gradient at (x, y) of the unit
// pupil (n <= 12; other n, or n - |m| odd, give zeros).
void SimZernike(int n, int m, double x, double y, double& z, double& dzdx, double& dzdy);

// The bar profile of the grating at phase (periods): a square wave of duty
// d, blurred by a Gaussian of Blur periods; 1 in the middle of a bright gap
// (phase 0) for small blur.
double SimRonchiProfile(double phase, double blur, double duty);
