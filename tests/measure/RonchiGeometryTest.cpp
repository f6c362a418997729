#include "measure/RonchiGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>
#include <string>

#include "imageio/RonchiPreprocess.h"
#include "measure/RonchiImageOps.h"
#include "measure/RonchiSimulator.h"

namespace {

// A clean 16-bit Ronchigram of a perfect optic: 200 mm f/5, 10 lines/mm.
TRonchiSimScene CleanScene(double normal, double linesAcross, double radius = 200) {
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0, .Wavelength = 555, .Geometry = 0};
  const int side = int(2 * radius + 120);
  s.Camera = {.Width = side + 37, .Height = side, .CentreX = (side + 37) / 2.0 + 3.3, .CentreY = side / 2.0 - 2.6,
              .Radius = radius, .Mirror = false, .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = 0.04;
  s.Photometry.Signal = 0.7;
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.Seed = 11;
  // Lines across = |z| D Density / f.
  const double z = -linesAcross * 1000 / (200 * 10);
  s.Images.push_back({.Name = "a", .Density = 10, .Distance = z, .LineNormal = normal, .Shift = 0.0123,
                      .LineBlur = 0.06, .Duty = 0.5});
  return s;
}

// Smallest difference of two line directions, degrees (0..90).
double DirectionError(double a, double b) {
  double d = std::fmod(std::abs(a - b), 180.0);
  return std::min(d, 180.0 - d);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(RonchiGeometryTest, MeasuresPeriodAndNormalOfSimulatedLines) {
  // Central differences shorten the gradient component with the higher
  // spatial frequency (sin(k)/k per axis), which turns the measured normal
  // towards the nearer image axis on fine lines: about 0.65 deg at a 12.5 px period
  // and 70 deg; hence the wider bound of the fine case.
  struct TCase { const char* Name; double Normal; double LinesAcross; bool Mirror; double MaxNormalError; };
  constexpr TCase kCases[] = {
      {"vertical lines", 0, 10, false, 0.3},           {"horizontal lines", 90, 10, false, 0.3},
      {"near 180 degrees", 178.5, 8, false, 0.3},      {"just above 0 degrees", 1.2, 8, false, 0.3},
      {"diagonal", 45, 6, false, 0.3},                 {"other diagonal, mirrored", 30, 8, true, 0.3},
      {"coarse, 3 lines", 120, 3, false, 0.3},         {"fine, 16 lines (12.5 px)", 70, 16, false, 0.8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s = CleanScene(c.Normal, c.LinesAcross, 100);
    s.Camera.Mirror = c.Mirror;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
    // The circle is the pupil detector's; within 1.5 px is enough here.
    EXPECT_NEAR(frame.CentreX, sim.Truth.CentreX, 1.5);
    EXPECT_NEAR(frame.CentreY, sim.Truth.CentreY, 1.5);
    EXPECT_NEAR(frame.Radius, sim.Truth.Radius, 1.5);
    EXPECT_NEAR(frame.LinePeriod, sim.Truth.LinePeriod, 0.01 * sim.Truth.LinePeriod);
    EXPECT_NEAR(frame.LinesAcross, c.LinesAcross, 0.015 * c.LinesAcross);
    EXPECT_LT(DirectionError(frame.LineNormal, sim.Truth.LineNormal), c.MaxNormalError) << frame.LineNormal;
    EXPECT_GE(frame.LineNormal, 0.0);
    EXPECT_LT(frame.LineNormal, 180.0);
    EXPECT_GT(frame.Coherence, 0.8);
    // Dark bands that meet the rim hide it there, so coarse lines may leave
    // the rim warning; nothing else is wrong with these pictures.
    if (frame.RimFraction >= 0.6) {
      EXPECT_EQ(frame.Warnings, "");
    }
    EXPECT_FALSE(Contains(frame.Warnings, "lines")) << frame.Warnings;
    EXPECT_NEAR(frame.BackgroundLevel, sim.Truth.BackgroundLevel, 0.01 * sim.Truth.FullScale);
    EXPECT_NEAR(frame.BrightLevel, sim.Truth.BrightLevel, 0.03 * sim.Truth.FullScale);
    EXPECT_NEAR(frame.DarkLevel, sim.Truth.BackgroundLevel, 0.03 * sim.Truth.FullScale);
    EXPECT_GT(frame.RimFraction, 0.5);
    EXPECT_FALSE(frame.PupilAfterFlattening);
  }
}

TEST(RonchiGeometryTest, TenLinesAcrossA400PixelPupil) {
  const TRonchiSimImage sim = SimulateRonchigram(CleanScene(0, 10, 200), 0);
  double normal = 0, period = 0, coherence = 0;
  ASSERT_TRUE(MeasureLineGeometry(sim.Image, sim.Truth.CentreX, sim.Truth.CentreY, 200, 0.8, 0, normal, period,
                                  coherence));
  EXPECT_NEAR(period, 40.0, 0.4);
  EXPECT_LT(DirectionError(normal, 0), 0.5);
  // Too small: image, radius, or a flat pupil without gradients.
  EXPECT_FALSE(MeasureLineGeometry(TDoubleImage(7, 100, 1.0), 50, 3, 20, 0.8, 0, normal, period, coherence));
  EXPECT_FALSE(MeasureLineGeometry(sim.Image, 100, 100, 7.9, 0.8, 0, normal, period, coherence));
  EXPECT_FALSE(MeasureLineGeometry(TDoubleImage(100, 100, 5.0), 50, 50, 30, 0.8, 0, normal, period, coherence));
}

TEST(RonchiGeometryTest, WarningsOfDifficultImages) {
  struct TCase {
    const char* Name;
    void (*Change)(TRonchiSimScene&);
    const char* Expect;
  };
  const TCase kCases[] = {
      {"low signal", [](TRonchiSimScene& s) { s.Photometry.Signal = 0.03; },
       "Low signal (bright lines below 5 % of full scale)."},
      {"noisy", [](TRonchiSimScene& s) { s.Photometry.Signal = 0.2, s.Photometry.ReadNoise = 0.06; }, "Noisy image (band contrast "},
      {"veil", [](TRonchiSimScene& s) { s.Photometry.Veil = 0.6; }, "Low band contrast: dark bands at "},
      {"few lines", [](TRonchiSimScene& s) { s.Images[0].Distance = -0.9; }, " lines across the pupil."},
      {"gradient", [](TRonchiSimScene& s) { s.Photometry.GradientX = 0.3; },
       "Background corrected (background gradient "},
      {"border", [](TRonchiSimScene& s) { s.Camera.CentreX = 80; }, "The pupil touches the image border."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s = CleanScene(20, 8, 90);
    c.Change(s);
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
    EXPECT_TRUE(Contains(frame.Warnings, c.Expect)) << frame.Warnings;
    if (std::string(c.Name) == "few lines") {
      EXPECT_TRUE(Contains(frame.Warnings, "Only 1.")) << frame.Warnings;
    }
    EXPECT_NE(frame.Warnings.back(), ' ');
  }
}

TEST(RonchiGeometryTest, ManualPupil) {
  TRonchiSimScene s = CleanScene(90, 8, 150);
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(MeasureWithPupil(sim.Image, sim.Truth.FullScale, TPupilOptions{}, sim.Truth.CentreX,
                               sim.Truth.CentreY, sim.Truth.Radius, frame, message))
      << message;
  EXPECT_EQ(frame.EdgeScatter, 0.0);
  EXPECT_EQ(frame.RimFraction, 0.0);
  EXPECT_EQ(frame.Warnings, "");  // no rim warning: the rim of a manual pupil is not measured
  EXPECT_EQ(frame.CentreX, sim.Truth.CentreX);
  EXPECT_EQ(frame.Radius, sim.Truth.Radius);
  EXPECT_NEAR(frame.LinePeriod, sim.Truth.LinePeriod, 0.01 * sim.Truth.LinePeriod);
  EXPECT_LT(DirectionError(frame.LineNormal, 90), 0.5);

  // Too small a pupil or image.
  TRonchiFrame small;
  EXPECT_FALSE(MeasureWithPupil(sim.Image, 65535, TPupilOptions{}, 100, 100, 7.5, small, message));
  EXPECT_EQ(message, "The image or the pupil is too small.");
  EXPECT_FALSE(MeasureWithPupil(TDoubleImage(15, 40, 1.0), 65535, TPupilOptions{}, 20, 7, 10, small, message));
  EXPECT_EQ(message, "The image or the pupil is too small.");
}

TEST(RonchiGeometryTest, FewOutsidePixelsTakeTheBackgroundFromTheWholeImage) {
  // A pupil that fills the picture: almost nothing lies beyond 1.15 r.
  TRonchiSimScene s = CleanScene(0, 6, 60);
  s.Camera.Width = 120;
  s.Camera.Height = 120;
  s.Camera.CentreX = 59.5;
  s.Camera.CentreY = 59.5;
  s.Camera.Radius = 70;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  int outside = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 120; ++x) outside += std::hypot(x - 59.5, y - 59.5) >= 1.15 * 70;
  ASSERT_LE(outside, 100);
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(MeasureWithPupil(sim.Image, 65535, TPupilOptions{}, 59.5, 59.5, 70, frame, message)) << message;
  EXPECT_DOUBLE_EQ(frame.BackgroundLevel, ImagePercentile(frame.Image, 5));
  EXPECT_TRUE(Contains(frame.Warnings, "The pupil touches the image border."));
}

TEST(RonchiGeometryTest, SaturatedPupilPixels) {
  TRonchiSimScene s = CleanScene(0, 8, 150);
  s.Photometry.ReadNoise = 0;
  TRonchiSimImage sim = SimulateRonchigram(s, 0);
  // Saturate exactly 1.5 % of the pixels within 0.9 r, spread over the pupil.
  const double cx = sim.Truth.CentreX, cy = sim.Truth.CentreY, r = 150;
  std::vector<std::pair<int, int>> pupil;
  for (int y = 0; y < Height(sim.Image); ++y)
    for (int x = 0; x < Width(sim.Image); ++x)
      if (std::hypot(x - cx, y - cy) <= 0.9 * r) pupil.push_back({y, x});
  const size_t target = size_t(std::nearbyint(0.015 * double(pupil.size())));
  for (size_t i = 0; i < target; ++i) {
    const auto [y, x] = pupil[i * pupil.size() / target];
    sim.Image[y][size_t(x)] = 65535;
  }
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(MeasureWithPupil(sim.Image, 65535, TPupilOptions{}, cx, cy, r, frame, message)) << message;
  EXPECT_NEAR(frame.SaturatedFraction, 0.015, 1e-4);
  EXPECT_TRUE(Contains(frame.Warnings, "1.5 % of the pupil is saturated.")) << frame.Warnings;
}

TEST(RonchiGeometryTest, FailuresAndLinesNotFound) {
  TRonchiFrame frame;
  std::string message;
  EXPECT_FALSE(MeasureRonchigram(TDoubleImage(15, 200, 1.0), 255, TPupilOptions{}, frame, message));
  EXPECT_EQ(message, "The image is too small.");
  EXPECT_FALSE(MeasureRonchigram(TDoubleImage(100, 100, 7.0), 255, TPupilOptions{}, frame, message));
  EXPECT_EQ(message, "The image has no contrast.");

  // A uniformly lit disc: the pupil is found, the lines are not.
  TRonchiSimScene s = CleanScene(0, 8, 120);
  s.Images[0].Distance = 0;  // at focus: the whole pupil is bright
  s.Photometry.ReadNoise = 0;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  ASSERT_TRUE(MeasureRonchigram(sim.Image, 65535, TPupilOptions{}, frame, message)) << message;
  EXPECT_TRUE(Contains(frame.Warnings, "Grating lines not found.")) << frame.Warnings;
  EXPECT_EQ(frame.LinePeriod, 0.0);
  EXPECT_EQ(frame.LinesAcross, 0.0);
  EXPECT_NEAR(frame.Radius, 120, 0.5);
}

TEST(RonchiGeometryTest, ObstructedPupil) {
  TRonchiSimScene s = CleanScene(60, 10, 180);
  s.Instrument.Obstruction = 0.3;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  TRonchiFrame frame;
  std::string message;
  const TPupilOptions options{.ObstructionRatio = 0.3, .SaturationFraction = 0.995};
  ASSERT_TRUE(MeasureRonchigram(sim.Image, 65535, options, frame, message)) << message;
  EXPECT_NEAR(frame.Radius, 180, 0.7);
  EXPECT_NEAR(frame.LinePeriod, sim.Truth.LinePeriod, 0.01 * sim.Truth.LinePeriod);
  EXPECT_LT(DirectionError(frame.LineNormal, 60), 0.5);
  EXPECT_EQ(frame.Warnings, "");
}

TEST(RonchiGeometryTest, ResampledPupilGrid) {
  // A frame whose image is the ramp v = column + 1000 row: the grid shows
  // exactly where each grid point was taken from.
  TRonchiFrame frame;
  frame.Image.Resize(300, 400);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) frame.Image[y][size_t(x)] = x + 1000.0 * y;
  frame.CentreX = 200.5;
  frame.CentreY = 150.25;
  frame.Radius = 100;
  frame.BackgroundLevel = 0;
  frame.BrightLevel = 1;  // divisor 1: grid values are image values
  struct TCase { const char* Name; double Angle; bool Mirror; double Xw, Xt, Yw, Yt; };
  // Image point = centre + Radius * (Xw w + Xt t, Yw w + Yt t) for grid row w, column t.
  constexpr TCase kCases[] = {
      {"identity", 0, false, 0, 1, 1, 0},   {"mirrored", 0, true, 0, -1, 1, 0},
      {"turned 90", 90, false, 1, 0, 0, -1}, {"turned 90, mirrored", 90, true, -1, 0, 0, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage grid;
    TByteMask mask;
    TRonchiPupilGrid desc;
    ASSERT_TRUE(ResamplePupilFrame(frame, c.Angle, c.Mirror, 121, 0.05, 0.25, grid, mask, desc));
    EXPECT_EQ(desc, (TRonchiPupilGrid{121, 121, 60, 60, 60, 1}));
    int inside = 0;
    for (int j = 0; j < 121; ++j)
      for (int k = 0; k < 121; ++k) {
        const double w = (j - 60) / 60.0, t = (k - 60) / 60.0, d2 = w * w + t * t;
        const double outer = 1 - 0.05, inner = 0.25 + 0.03;
        const bool expectIn = !(d2 > outer * outer || d2 < inner * inner);
        ASSERT_EQ(mask[j][size_t(k)] != 0, expectIn) << j << "," << k;
        if (!expectIn) {
          EXPECT_EQ(grid[j][size_t(k)], 0.0);
          continue;
        }
        ++inside;
        const double x = frame.CentreX + 100 * (c.Xw * w + c.Xt * t);
        const double y = frame.CentreY + 100 * (c.Yw * w + c.Yt * t);
        EXPECT_NEAR(grid[j][size_t(k)], x + 1000 * y, 1e-6);
      }
    EXPECT_GT(inside, 8000);
  }
  // Levels: (v - background) / (bright - background).
  frame.BackgroundLevel = 100;
  frame.BrightLevel = 300;
  TDoubleImage grid;
  TByteMask mask;
  TRonchiPupilGrid desc;
  ASSERT_TRUE(ResamplePupilFrame(frame, 0, false, 9, 0.0, 0.0, grid, mask, desc));
  EXPECT_NEAR(grid[4][4], (frame.CentreX + 1000 * frame.CentreY - 100) / 200, 1e-9);
  EXPECT_FALSE(ResamplePupilFrame(frame, 0, false, 7, 0.05, 0, grid, mask, desc));
  frame.Radius = 0;
  EXPECT_FALSE(ResamplePupilFrame(frame, 0, false, 121, 0.05, 0, grid, mask, desc));
}

TEST(RonchiGeometryTest, AppendWarningJoinsWithSingleBlanks) {
  std::string w;
  AppendWarning(w, "");
  EXPECT_EQ(w, "");
  AppendWarning(w, "One.");
  EXPECT_EQ(w, "One.");
  AppendWarning(w, "");
  AppendWarning(w, "Two.");
  EXPECT_EQ(w, "One. Two.");
}

TEST(RonchiGeometryTest, ResamplingUndoesTheSimulatedCameraMirror) {
  // The image set resamples a mirrored picture with mirror = true; the grid
  // must then show the pupil as an unmirrored camera sees it.
  TRonchiSimScene s = CleanScene(30, 6, 100);
  s.Modes = {{3, 1, 200}, {2, -2, 80}};
  s.Photometry.ReadNoise = 0;
  s.Camera.Width = 321;
  s.Camera.Height = 301;
  s.Camera.CentreX = 160;  // the picture centre, so mirroring maps columns exactly
  s.Camera.CentreY = 150;
  TDoubleImage grids[2];
  for (int mirrored = 0; mirrored < 2; ++mirrored) {
    s.Camera.Mirror = mirrored == 1;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureWithPupil(sim.Image, 65535, TPupilOptions{}, 160, 150, 100, frame, message)) << message;
    TByteMask mask;
    TRonchiPupilGrid desc;
    ASSERT_TRUE(ResamplePupilFrame(frame, 0, mirrored == 1, 121, 0.05, 0, grids[mirrored], mask, desc));
  }
  double maxDiff = 0, spread = 0;
  for (int j = 0; j < 121; ++j)
    for (int k = 0; k < 121; ++k) {
      maxDiff = std::max(maxDiff, std::abs(grids[0][j][size_t(k)] - grids[1][j][size_t(k)]));
      spread = std::max(spread, std::abs(grids[0][j][size_t(k)] - grids[0][j][size_t(120 - k)]));
    }
  EXPECT_LT(maxDiff, 1e-3);
  EXPECT_GT(spread, 0.5);  // the pupil pattern itself is not symmetric
}

// A circle fitted to a rim that is no circle says so; a clean rim says
// nothing. Partly lit: only the part of the pupil inside a second, offset
// disc is lit (a light cone that misses half the mirror). Oblique: the
// picture squeezed to 85 % in height, an elliptical outline.
TEST(RonchiGeometryTest, WarnsWhenTheCircleDoesNotDescribeTheRim) {
  struct TCase {
    const char* Name;
    int Shape;  // 0 clean, 1 partly lit, 2 oblique
    const char* Expect;
  };
  const TCase cases[] = {
      {"clean", 0, nullptr},
      {"partly lit", 1, "The pupil rim scatters by "},
      {"oblique view", 2, "The pupil outline is elliptical (axes differ by "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRonchiSimImage sim = SimulateRonchigram(CleanScene(20, 8, 120), 0);
    const double cx = sim.Truth.CentreX, cy = sim.Truth.CentreY, r = sim.Truth.Radius;
    TDoubleImage image = sim.Image;
    for (int y = 0; y < Height(image); ++y)
      for (int x = 0; x < Width(image); ++x) {
        if (c.Shape == 1 && std::hypot(x - cx - 0.8 * r, y - cy) > 1.1 * r)
          image[y][size_t(x)] = sim.Truth.BackgroundLevel;
        if (c.Shape == 2) image[y][size_t(x)] = *SampleBilinear(sim.Image, x, std::clamp(cy + (y - cy) / 0.8, 0.0,
                                                                                            Height(image) - 1.001));
      }
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureRonchigram(image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
    if (c.Expect) {
      EXPECT_TRUE(Contains(frame.Warnings, c.Expect)) << frame.Warnings;
    } else {
      EXPECT_FALSE(Contains(frame.Warnings, "pupil")) << frame.Warnings;
    }
  }
}

// Clean simulated pictures of several kinds give no warning at all: a rim
// warning that fires on clean pictures teaches users to ignore it.
TEST(RonchiGeometryTest, CleanSimulatedPicturesGiveNoWarning) {
  struct TCase {
    const char* Name;
    double Normal, LinesAcross, Radius, Obstruction, RimSoftness;
  };
  const TCase cases[] = {
      {"coarse lines", 0, 3, 150, 0, 0},          {"fine lines", 60, 14, 150, 0, 0},
      {"soft rim", 30, 6, 150, 0, 1.5},           {"obstructed, entered", 90, 5, 180, 0.25, 0},
      {"small pupil", 45, 5, 60, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s = CleanScene(c.Normal, c.LinesAcross, c.Radius);
    s.Instrument.Obstruction = c.Obstruction;
    s.Photometry.RimSoftness = c.RimSoftness;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{.ObstructionRatio = c.Obstruction},
                                  frame, message))
        << message;
    EXPECT_EQ(frame.Warnings, "");
    EXPECT_GE(frame.RimFraction, 0.6);
  }
}

// Stray light along one edge of an 8-bit picture: the gradient removal
// keeps the pupil at its level, so the bands stay within full scale.
TEST(RonchiGeometryTest, LevelsStayWithinFullScale) {
  TRonchiSimScene s = CleanScene(0, 6, 100);
  s.Camera.BitDepth = 8;
  s.Photometry.Signal = 0.85;
  s.Photometry.GradientX = 0.5;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
  EXPECT_TRUE(frame.BackgroundInfo.GradientRemoved);
  EXPECT_LE(frame.BrightLevel, frame.FullScale);
  EXPECT_NEAR(frame.BrightLevel, sim.Truth.BrightLevel, 0.05 * 255);
}

// A 24-megapixel picture with a 20 % obstruction that was not entered: the
// sharp obstruction edge must not outweigh the bands in the direction
// estimate (at this size its few steep gradients would).
TEST(RonchiGeometrySlowEnv, UnenteredObstructionOnALargePicture) {
  TRonchiSimScene s = CleanScene(0, 4.17, 1500);
  s.Camera.Width = 6000;
  s.Camera.Height = 4000;
  s.Camera.CentreX = 3000.5;
  s.Camera.CentreY = 2000.5;
  s.Camera.Supersample = 1;
  s.Instrument.Obstruction = 0.2;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  TRonchiFrame frame;
  std::string message;
  ASSERT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, TPupilOptions{}, frame, message)) << message;
  EXPECT_LT(DirectionError(frame.LineNormal, 0), 1.0) << frame.LineNormal;
  EXPECT_NEAR(frame.LinesAcross, 4.17, 0.1);
}

// The levels and the saturated share from the pixel classes, against lists
// of every pixel by its distance from the centre: circles inside the frame,
// cut by its edges, with an obstruction, and lists long enough to be
// sub-sampled.
TEST(RonchiGeometryTest, LevelsFromThePixelClassesOfEveryPixel) {
  struct TCase {
    int Width, Height;
    double Cx, Cy, R, Obstruction;
  };
  const TCase cases[] = {{1200, 1200, 600.5, 599.5, 450, 0},   {1200, 1000, 100.25, 900.75, 300, 0.3},
                         {64, 48, 10, 10, 20, 0},             {300, 200, 150, 100.5, 120, 0.9},
                         {90, 90, -30, 45, 40, 0}};
  for (const TCase& c : cases) {
    TDoubleImage image(c.Height, c.Width), raw(c.Height, c.Width);
    std::mt19937 random(3);
    for (size_t i = 0; i < image.Size(); ++i) {
      image.Data[i] = double(random() % 1000) * 0.25;
      raw.Data[i] = double(random() % 1000);
    }
    const TPupilOptions options{.ObstructionRatio = c.Obstruction, .SaturationFraction = 0.995};
    const double fullScale = 1000 * 0.99, a = c.Obstruction > 0 ? (c.Obstruction + 0.05) * c.R : 0.0;
    std::vector<double> pupil, band, outside;
    long saturated = 0;
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x) {
        const double dx = x - c.Cx, dy = y - c.Cy, d2 = dx * dx + dy * dy;
        if (d2 <= (0.9 * c.R) * (0.9 * c.R)) {
          pupil.push_back(image[y][size_t(x)]);
          saturated += raw[y][size_t(x)] >= 0.995 * fullScale;
          if (d2 >= a * a) band.push_back(image[y][size_t(x)]);
        } else if (d2 >= (1.15 * c.R) * (1.15 * c.R)) {
          outside.push_back(image[y][size_t(x)]);
        }
      }
    const auto level = [](const std::vector<double>& list, double p) {
      std::vector<double> samples;
      const size_t step = size_t(PercentileStep(int(list.size()), 1));
      for (size_t i = 0; i < list.size(); i += step) samples.push_back(list[i]);
      return SamplePercentile(samples, p);
    };
    TRonchiFrame frame;
    std::string message;
    SCOPED_TRACE(testing::Message() << c.Width << " x " << c.Height << " r " << c.R);
    ASSERT_TRUE(AnalyseLines(image, raw, fullScale, options, c.Cx, c.Cy, c.R, false, frame, message)) << message;
    EXPECT_EQ(frame.BackgroundLevel, outside.size() > 100 ? level(outside, 50) : ImagePercentile(image, 5));
    EXPECT_EQ(frame.BrightLevel, level(pupil, 95));
    EXPECT_EQ(frame.DarkLevel, band.empty() ? frame.BackgroundLevel : level(band, 5));
    EXPECT_EQ(frame.SaturatedFraction, double(saturated) / double(pupil.size()));
  }
}

// The pupil region that a measured entry keeps gives the fit the same bits
// as the whole analysed image, for the measured radius and for a common
// radius a few per cent larger, with the pupil inside the picture and cut
// by its corner; a radius beyond the region's margin is refused, not mapped
// with holes.
TEST(RonchiGeometry, PupilRegionResamplesAsTheWholeImage) {
  std::mt19937 generator(5);
  std::uniform_real_distribution<double> noise(0, 1000);
  TRonchiFrame frame;
  frame.Image = TDoubleImage(301, 407);
  for (double& v : frame.Image.Data) v = noise(generator);
  frame.BackgroundLevel = 80;
  frame.BrightLevel = 910;
  struct TCase { const char* Name; double Cx, Cy, R; };
  constexpr TCase kCases[] = {{"inside", 203.37, 148.61, 101.3}, {"cut by the corner", 371.2, 22.45, 88.7}};
  const TRonchiSpider spider{.Vanes = 3, .Width = 0.02, .AngleDeg = 17};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    frame.CentreX = c.Cx;
    frame.CentreY = c.Cy;
    frame.Radius = c.R;
    const TRonchiPupilRegion region = PupilRegionOf(frame.Image, c.Cx, c.Cy, c.R);
    EXPECT_LT(region.Pixels.Size(), frame.Image.Size());
    for (double scale : {1.0, 1.04}) {
      TRonchiFrame wider = frame;
      wider.Radius = c.R * scale;
      TDoubleImage expected, got;
      TByteMask expectedMask, gotMask;
      TRonchiPupilGrid expectedGrid, gotGrid;
      ASSERT_TRUE(ResamplePupilFrame(wider, 33.5, true, 121, 0.05, 0.2, expected, expectedMask, expectedGrid, spider));
      ASSERT_TRUE(ResamplePupilRegion(region, frame, c.R * scale, 33.5, true, 121, 0.05, 0.2, got, gotMask, gotGrid,
                                      spider));
      EXPECT_EQ(got, expected);
      EXPECT_EQ(gotMask, expectedMask);
      EXPECT_EQ(gotGrid, expectedGrid);
    }
  }
  frame.CentreX = 203.37;
  frame.CentreY = 148.61;
  frame.Radius = 101.3;
  const TRonchiPupilRegion region = PupilRegionOf(frame.Image, frame.CentreX, frame.CentreY, frame.Radius);
  TDoubleImage grid;
  TByteMask mask;
  TRonchiPupilGrid description;
  EXPECT_FALSE(ResamplePupilRegion(region, frame, 1.3 * frame.Radius, 0, false, 121, 0.05, 0, grid, mask, description));
}
