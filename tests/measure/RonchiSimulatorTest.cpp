#include "measure/RonchiSimulator.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;

// A perfect 200 mm f/5 optic seen by a noise-free camera, one image.
TRonchiSimScene PerfectScene() {
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0, .Wavelength = 555, .Geometry = 0};
  s.Camera = {.Width = 401, .Height = 401, .CentreX = 200, .CentreY = 200, .Radius = 180, .Mirror = false,
              .Supersample = 2, .BitDepth = 16};
  s.Photometry.Background = 0.05;
  s.Photometry.Signal = 0.8;
  s.Images.push_back({.Name = "a", .Density = 10, .Distance = -2.0, .LineNormal = 0, .Shift = 0,
                      .LineBlur = 0.05, .Duty = 0.5});
  return s;
}

// Mean spacing of the rising mid-level crossings of a profile, in samples;
// 0 with fewer than two crossings.
double CrossingPeriod(const std::vector<double>& v) {
  double lo = 1e300, hi = -1e300;
  for (double x : v) lo = std::min(lo, x), hi = std::max(hi, x);
  const double mid = 0.5 * (lo + hi);
  std::vector<double> at;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i - 1] < mid && v[i] >= mid) at.push_back(double(i - 1) + (mid - v[i - 1]) / (v[i] - v[i - 1]));
  if (at.size() < 2) return 0;
  return (at.back() - at.front()) / double(at.size() - 1);
}

std::vector<double> RowSlice(const TDoubleImage& im, int row, int c0, int c1) {
  std::vector<double> v;
  for (int c = c0; c <= c1; ++c) v.push_back(im[row][size_t(c)]);
  return v;
}

std::vector<double> ColumnSlice(const TDoubleImage& im, int col, int r0, int r1) {
  std::vector<double> v;
  for (int r = r0; r <= r1; ++r) v.push_back(im[r][size_t(col)]);
  return v;
}

// Lines of the given period (px) across a 401 x 401 picture of the pupil
// of PerfectScene, straight: the period measured on three slices through the
// pupil (half length Reach px) agrees, and the pattern does not change along
// the lines by more than Tolerance (file units).
void ExpectStraightLines(const TDoubleImage& image, bool vertical, double period, int reach, double tolerance) {
  for (int offset : {-60, 0, 60}) {
    const auto slice = vertical ? RowSlice(image, 200 + offset, 200 - reach, 200 + reach)
                                : ColumnSlice(image, 200 + offset, 200 - reach, 200 + reach);
    EXPECT_NEAR(CrossingPeriod(slice), period, 0.005 * period) << "slice " << offset;
  }
  for (int t = 40; t <= 360; t += 8) {
    const double a = vertical ? image[150][size_t(t)] : image[t][150];
    const double b = vertical ? image[250][size_t(t)] : image[t][250];
    if (std::hypot(t - 200.0, 50.0) < 175) {
      EXPECT_NEAR(a, b, tolerance) << "at " << t;
    }
  }
}

// A sphere or conic of R 2000 mm (200 mm f/5) at its centre of curvature,
// seen like PerfectScene.
TRonchiSimScene CentreScene(double conic, bool sourceMoves, double offset) {
  TRonchiSimScene s = PerfectScene();
  s.Instrument.TestGeometry = kSimTestAtCentre;
  s.Instrument.RocMm = 2000;
  s.Instrument.ConicConstant = conic;
  s.Instrument.SourceMoves = sourceMoves;
  s.Images[0].Distance = offset;
  return s;
}

std::string ExamplesDir() {
  // The examples folder lies beside tests/ (tests/data itself may not exist).
  return (std::filesystem::path(RONCHI_TEST_DATA_DIR) / "../../examples").lexically_normal().string();
}

std::string TempDir() {
  char tmpl[] = "/tmp/ronchisimXXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

}  // namespace

TEST(RonchiSimulatorTest, ZernikeTermsAreUnitRmsAndGradientsMatchDifferences) {
  struct TMode { int N, M; };
  constexpr TMode kModes[] = {{1, 1}, {1, -1}, {2, 0}, {2, 2}, {2, -2}, {3, 1}, {3, -3}, {4, 0}, {5, 3}, {8, -4}, {12, 0}};
  for (const auto& m : kModes) {
    SCOPED_TRACE(StrFormat("Z(%d,%d)", m.N, m.M));
    // Mean square over the unit disc by a fine midpoint grid.
    const int n = 400;
    double sum = 0;
    int count = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double x = (i + 0.5) / n * 2 - 1, y = (j + 0.5) / n * 2 - 1;
        if (x * x + y * y > 1) continue;
        double z, dx, dy;
        SimZernike(m.N, m.M, x, y, z, dx, dy);
        sum += z * z;
        ++count;
      }
    EXPECT_NEAR(sum / count, 1.0, 0.01);
    // Gradient against central differences at a few points.
    for (const auto& p : {std::pair{0.31, -0.42}, std::pair{-0.7, 0.1}, std::pair{0.05, 0.9}}) {
      const double h = 1e-6;
      double z, dx, dy, zp, zm, d1, d2;
      SimZernike(m.N, m.M, p.first, p.second, z, dx, dy);
      SimZernike(m.N, m.M, p.first + h, p.second, zp, d1, d2);
      SimZernike(m.N, m.M, p.first - h, p.second, zm, d1, d2);
      EXPECT_NEAR(dx, (zp - zm) / (2 * h), 1e-5 * (1 + std::abs(dx)));
      SimZernike(m.N, m.M, p.first, p.second + h, zp, d1, d2);
      SimZernike(m.N, m.M, p.first, p.second - h, zm, d1, d2);
      EXPECT_NEAR(dy, (zp - zm) / (2 * h), 1e-5 * (1 + std::abs(dy)));
    }
  }
  // Tilt at known points, and no division by zero at the centre.
  double z, dx, dy;
  SimZernike(1, 1, 0.5, 0, z, dx, dy);
  EXPECT_DOUBLE_EQ(z, 1.0);
  EXPECT_DOUBLE_EQ(dx, 2.0);
  EXPECT_DOUBLE_EQ(dy, 0.0);
  SimZernike(1, -1, 0, 0, z, dx, dy);
  EXPECT_DOUBLE_EQ(dx, 0.0);
  EXPECT_DOUBLE_EQ(dy, 2.0);
  SimZernike(3, 2, 0.1, 0.1, z, dx, dy);  // n - |m| odd: not a term
  EXPECT_EQ(z, 0.0);
}

TEST(RonchiSimulatorTest, BarProfileIsABlurredSquareWave) {
  // Reference: the square wave of duty d convolved with a Gaussian, summed
  // over neighbouring gaps with error functions.
  auto reference = [](double phase, double sigma, double d) {
    double f = phase - std::round(phase), sum = 0;
    for (int k = -3; k <= 3; ++k)
      sum += 0.5 * (std::erf((f - k + d / 2) / (sigma * std::sqrt(2.0))) -
                    std::erf((f - k - d / 2) / (sigma * std::sqrt(2.0))));
    return sum;
  };
  struct TCase { double Sigma, Duty; };
  constexpr TCase kCases[] = {{0.45, 0.5}, {0.12, 0.5}, {0.08, 0.3}, {0.02, 0.7}, {0.003, 0.5}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(StrFormat("sigma %.3f duty %.2f", c.Sigma, c.Duty));
    double mean = 0;
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
      const double phase = -1.3 + 2.6 * i / n;
      EXPECT_NEAR(SimRonchiProfile(phase, c.Sigma, c.Duty), reference(phase, c.Sigma, c.Duty), 1e-6);
      mean += SimRonchiProfile(double(i) / n, c.Sigma, c.Duty) / n;
    }
    EXPECT_NEAR(mean, c.Duty, 1e-6);  // the open fraction of a period
  }
  EXPECT_NEAR(SimRonchiProfile(0.0, 0.02, 0.5), 1.0, 1e-6);  // middle of a bright gap
  EXPECT_NEAR(SimRonchiProfile(0.5, 0.02, 0.5), 0.0, 1e-6);  // middle of a bar
  EXPECT_EQ(SimRonchiProfile(0.2, 0.0, 0.5), 1.0);           // a sharp edge
  EXPECT_EQ(SimRonchiProfile(0.3, 0.0, 0.5), 0.0);
}

TEST(RonchiSimulatorTest, PerfectOpticGivesStraightLinesOfThePredictedPeriod) {
  struct TCase { const char* Name; double Normal, Z, Density; int Geometry; double Defocus; };
  constexpr TCase kCases[] = {
      {"vertical lines before focus", 0, -2.0, 10, 0, 0},
      {"horizontal lines behind focus", 90, 3.0, 8, 0, 0},
      {"defocus term, single pass", 0, -2.0, 10, 0, 60},
      {"defocus term, double pass", 90, 2.0, 10, 1, -60},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s = PerfectScene();
    s.Instrument.Geometry = c.Geometry;
    if (c.Defocus != 0) s.Modes.push_back({2, 0, c.Defocus});
    s.Images[0].LineNormal = c.Normal;
    s.Images[0].Distance = c.Z;
    s.Images[0].Density = c.Density;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    // The geometry: the light cone at the grating is |z| D / f mm wide, plus
    // the focus shift of the defocus term, and it spans 2 r px.
    const double halfD = 100, f = 1000, p = c.Geometry == 1 ? 2 : 1;
    const double k = c.Z / f * halfD + (f + c.Z) * p * c.Defocus * 1e-6 * 4 * std::sqrt(3.0) / halfD;
    const double expected = 180.0 / (std::abs(k) * c.Density);
    EXPECT_NEAR(sim.Truth.LinePeriod, expected, 1e-9 * expected);
    EXPECT_NEAR(sim.Truth.LineNormal, c.Normal, 1e-12);
    ExpectStraightLines(sim.Image, c.Normal == 0, expected, 140, 1.0);
    // Phase 0 at the pupil centre is the middle of a bright gap.
    EXPECT_NEAR(sim.Image[200][200], sim.Truth.BrightLevel, 0.01 * sim.Truth.FullScale);
  }
}

TEST(RonchiSimulatorTest, MirroringFlipsThePictureLeftRight) {
  TRonchiSimScene s = PerfectScene();
  s.Modes = {{3, 1, 150}, {3, -1, -80}, {2, 2, 60}};
  s.Images[0].LineNormal = 30;
  s.Images[0].Shift = 0.013;
  const TRonchiSimImage plain = SimulateRonchigram(s, 0);
  s.Camera.Mirror = true;
  const TRonchiSimImage mirrored = SimulateRonchigram(s, 0);
  EXPECT_NEAR(plain.Truth.LineNormal, 30, 1e-9);
  EXPECT_NEAR(mirrored.Truth.LineNormal, 150, 1e-9);
  // The pupil centre is the picture centre, so column c maps onto 400 - c.
  double maxDiff = 0, spread = 0;
  for (int r = 0; r < 401; ++r)
    for (int c = 0; c < 401; ++c) {
      maxDiff = std::max(maxDiff, std::abs(mirrored.Image[r][size_t(c)] - plain.Image[r][size_t(400 - c)]));
      spread = std::max(spread, std::abs(plain.Image[r][size_t(c)] - plain.Image[r][size_t(400 - c)]));
    }
  EXPECT_LE(maxDiff, 1.0);
  EXPECT_GT(spread, 10000.0);  // the picture itself is not symmetric
}

TEST(RonchiSimulatorTest, NoiseAndStripesAreSeededAndHaveTheirLevel) {
  TRonchiSimScene s = PerfectScene();
  s.Photometry.ReadNoise = 0.002;
  s.Photometry.FullWell = 0;
  const TRonchiSimImage a = SimulateRonchigram(s, 0);
  const TRonchiSimImage b = SimulateRonchigram(s, 0);
  EXPECT_TRUE(a.Image == b.Image);
  s.Photometry.Seed = 2;
  EXPECT_FALSE(SimulateRonchigram(s, 0).Image == a.Image);
  // Read noise in a corner far from the pupil.
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 40; ++c) {
      const double v = a.Image[r][size_t(c)];
      sum += v, sum2 += v * v, ++n;
    }
  const double sd = std::sqrt(sum2 / n - (sum / n) * (sum / n));
  EXPECT_NEAR(sd, 0.002 * 65535, 0.1 * 0.002 * 65535);
  EXPECT_NEAR(sum / n, a.Truth.BackgroundLevel, 5);
  // Column stripes: columns differ, rows along a column do not.
  s.Photometry.ReadNoise = 0;
  s.Photometry.ColumnStripes = 0.01;
  const TRonchiSimImage st = SimulateRonchigram(s, 0);
  EXPECT_EQ(st.Image[0][3], st.Image[30][3]);
  double colSpread = 0;
  for (int c = 0; c < 40; ++c) colSpread = std::max(colSpread, std::abs(st.Image[0][size_t(c)] - st.Image[0][0]));
  EXPECT_GT(colSpread, 0.01 * 65535);
}

TEST(RonchiSimulatorTest, PicturesReadBackUnchanged) {
  TRonchiSimScene s = PerfectScene();
  s.Camera.Width = 97;
  s.Camera.Height = 61;
  s.Camera.CentreX = 40;
  s.Camera.CentreY = 30;
  s.Camera.Radius = 25;
  s.Images[0].Distance = -8;
  const std::string dir = TempDir();
  struct TCase { const char* File; int Bits; };
  constexpr TCase kCases[] = {{"a16.png", 16}, {"a8.png", 8}, {"a16.tif", 16}, {"a8.tiff", 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.File);
    s.Camera.BitDepth = c.Bits;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    const std::string path = dir + "/" + c.File;
    std::string message;
    ASSERT_TRUE(WriteSimImage(path, sim.Image, c.Bits, message)) << message;
    QImage back(QString::fromStdString(path));
    ASSERT_FALSE(back.isNull());
    ASSERT_EQ(back.width(), 97);
    ASSERT_EQ(back.height(), 61);
    EXPECT_EQ(back.depth(), c.Bits == 16 ? 16 : 8);
    int bad = 0;
    for (int r = 0; r < 61; ++r) {
      const uchar* line = back.constScanLine(r);
      for (int col = 0; col < 97; ++col) {
        const double v = c.Bits == 16 ? reinterpret_cast<const quint16*>(line)[col] : line[col];
        bad += v != sim.Image[r][size_t(col)];
      }
    }
    EXPECT_EQ(bad, 0);
  }
  // FITS, read with cfitsio: unsigned 16 bits through BZERO, first row first.
  s.Camera.BitDepth = 16;
  const TRonchiSimImage sim = SimulateRonchigram(s, 0);
  const std::string path = dir + "/a16.fits";
  std::string message;
  ASSERT_TRUE(WriteSimImage(path, sim.Image, 16, message)) << message;
  fitsfile* fp = nullptr;
  int status = 0;
  ASSERT_EQ(fits_open_file(&fp, path.c_str(), READONLY, &status), 0) << status;
  int bitpix = 0, naxis = 0;
  long dims[2] = {0, 0};
  fits_get_img_param(fp, 2, &bitpix, &naxis, dims, &status);
  EXPECT_EQ(bitpix, 16);
  EXPECT_EQ(naxis, 2);
  EXPECT_EQ(dims[0], 97);
  EXPECT_EQ(dims[1], 61);
  char roworder[FLEN_VALUE] = "";
  fits_read_key(fp, TSTRING, "ROWORDER", roworder, nullptr, &status);
  EXPECT_STREQ(roworder, "TOP-DOWN");
  std::vector<double> data(97 * 61);
  long first[2] = {1, 1};
  int anynul = 0;
  fits_read_pix(fp, TDOUBLE, first, long(data.size()), nullptr, data.data(), &anynul, &status);
  fits_close_file(fp, &status);
  ASSERT_EQ(status, 0);
  int bad = 0;
  for (int r = 0; r < 61; ++r)
    for (int c = 0; c < 97; ++c) bad += data[size_t(r) * 97 + size_t(c)] != sim.Image[r][size_t(c)];
  EXPECT_EQ(bad, 0);
  EXPECT_GT(*std::max_element(data.begin(), data.end()), 40000.0);  // above 32767: the BZERO offset works
  std::filesystem::remove_all(dir);
}

// The disturbances of the pupil search: each puts its light where and as
// strong as its keys say, and the scene file reads them.
TEST(RonchiSimulatorTest, StrayLightHaloSupportAndVignetting) {
  TRonchiSimScene s;
  s.Camera = {.Width = 400, .Height = 400, .CentreX = 200, .CentreY = 180, .Radius = 100, .Mirror = false,
              .Supersample = 1, .BitDepth = 16};
  s.Photometry.Background = 0.05;
  s.Photometry.Signal = 0.6;
  s.Images = {TRonchiSimExposure{.Distance = 0}};  // at focus: the whole pupil is lit by the envelope
  const auto level = [](const TRonchiSimScene& scene, int x, int y) {
    return SimulateRonchigram(scene, 0).Image[y][size_t(x)] / 65535.0;
  };
  const double inside = level(s, 200, 180);
  TRonchiSimScene glow = s;
  glow.Photometry.GlowLevel = 0.2;
  glow.Photometry.GlowSigma = 30;
  glow.Photometry.GlowX = 350;
  glow.Photometry.GlowY = 60;
  EXPECT_NEAR(level(glow, 350, 60), 0.25, 1e-4);
  EXPECT_NEAR(level(glow, 350, 120), 0.05 + 0.2 * std::exp(-2.0), 1e-4);
  TRonchiSimScene halo = s;
  halo.Photometry.HaloLevel = 0.5;
  halo.Photometry.HaloWidth = 10;
  EXPECT_NEAR(level(halo, 200 + 110, 180), 0.05 + 0.5 * 0.6 * std::exp(-1.0), 2e-3);
  EXPECT_NEAR(level(halo, 200, 180), inside, 1e-4);
  TRonchiSimScene support = s;
  support.Photometry.SupportLevel = 0.3;
  support.Photometry.SupportWidth = 0.5;
  support.Photometry.SupportHeight = 20;
  support.Photometry.SupportGap = 5;
  EXPECT_NEAR(level(support, 200, 290), 0.35, 1e-4);   // 5 px below the rim at row 280
  EXPECT_NEAR(level(support, 200 + 60, 290), 0.05, 1e-4);  // beyond half a radius
  EXPECT_NEAR(level(support, 200, 312), 0.05, 1e-4);   // below the strip
  TRonchiSimScene vignetted = s;
  vignetted.Photometry.VignetteStart = 0.5;
  vignetted.Photometry.VignetteRim = 0.2;
  EXPECT_NEAR(level(vignetted, 200 + 40, 180), inside, 1e-4);
  EXPECT_NEAR(level(vignetted, 200 + 75, 180) - 0.05, 0.6 * (0.2 + 0.8 * 0.5), 2e-3);  // half-way down
  vignetted.Photometry.VignetteRim = 1.5;
  EXPECT_NE(CheckSimScene(vignetted), "");

  const std::string path = (std::filesystem::temp_directory_path() / "vexo-sim-disturbances.ini").string();
  {
    std::ofstream out(path);
    out << "[Photometry]\nGlowLevel = 0.2\nGlowSigma = 30\nGlowX = 350\nGlowY = 60\nHaloLevel = 0.5\nHaloWidth = 10\n"
           "SupportLevel = 0.3\nSupportWidth = 0.5\nSupportHeight = 20\nSupportGap = 5\nVignetteStart = 0.5\n"
           "VignetteRim = 0.2\n[Image 1]\nDistance = -2\n";
  }
  TRonchiSimScene read;
  std::string message;
  ASSERT_TRUE(LoadSimScene(path, read, message)) << message;
  std::filesystem::remove(path);
  EXPECT_EQ(read.Photometry.GlowY, 60);
  EXPECT_EQ(read.Photometry.HaloWidth, 10);
  EXPECT_EQ(read.Photometry.SupportGap, 5);
  EXPECT_EQ(read.Photometry.VignetteRim, 0.2);

  // A JPEG of quality 90 keeps the picture within a level or two of 255 on
  // average; in colour the subsampled chroma smears the sharp rim of the
  // red plane by tens of levels, in grey much less.
  const TRonchiSimImage sim = SimulateRonchigram(glow, 0);
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "grey");
    const TDoubleImage jpeg = SimJpegRoundTrip(sim.Image, 65535, 90, colour);
    double sum = 0, worst = 0;
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 400; ++x) {
        const double e = std::fabs(jpeg[y][size_t(x)] - sim.Image[y][size_t(x)] / 257.0);
        sum += e;
        worst = std::max(worst, e);
      }
    EXPECT_LT(sum / (400 * 400), 1.5);
    EXPECT_LT(worst, colour ? 80 : 30);
  }
}

TEST(RonchiSimulatorTest, ExampleSceneLoads) {
  const std::string path = ExamplesDir() + "/scene-4img.ini";
  TRonchiSimScene s;
  std::string message;
  ASSERT_TRUE(LoadSimScene(path, s, message)) << message;
  EXPECT_EQ(s.Instrument.Aperture, 254);
  EXPECT_EQ(s.Instrument.FocalLength, 1270);
  ASSERT_EQ(s.Images.size(), 4u);
  EXPECT_EQ(s.Images[0].Name, "before-0");
  EXPECT_LT(s.Images[0].Distance, 0);
  EXPECT_GT(s.Images[1].Distance, 0);
  EXPECT_EQ(s.Images[2].LineNormal, 90);
  bool spherical = false;
  for (const auto& m : s.Modes) spherical |= m.N == 4 && m.M == 0 && m.Coefficient > 0;
  EXPECT_TRUE(spherical);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(SimTruth(s, i).LinesAcross, 6.5 * 254 * 4 / 1270.0, 1e-9);
  // The paraboloid at its centre of curvature: 5 mm inside and outside with a
  // moving source, |2 d| D nu / R lines across in the central zone.
  ASSERT_TRUE(LoadSimScene(ExamplesDir() + "/scene-centre-paraboloid.ini", s, message)) << message;
  EXPECT_EQ(s.Instrument.TestGeometry, kSimTestAtCentre);
  EXPECT_EQ(s.Instrument.RocMm, 2000);
  EXPECT_EQ(s.Instrument.ConicConstant, -1);
  EXPECT_TRUE(s.Instrument.SourceMoves);
  ASSERT_EQ(s.Images.size(), 4u);
  EXPECT_LT(s.Images[0].Distance, 0);
  EXPECT_GT(s.Images[1].Distance, 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(SimTruth(s, i).LinesAcross, 2 * 5 * 200 * 3.94 / 2000, 1e-9);
}

TEST(RonchiSimulatorTest, SceneFileErrorsNameSectionAndKey) {
  struct TCase { const char* Name; const char* Text; const char* Expect; };
  const TCase kCases[] = {
      {"defaults", "[Image 1]\n", ""},
      {"comma decimal", "[Instrument]\nAperture = 150,5\n[Image x]\nName = a/../b\n", ""},
      {"bad number", "[Instrument]\nAperture = wide\n[Image 1]\n", "[Instrument] Aperture is not a number."},
      {"unknown key", "[Camera]\nWidht = 100\n[Image 1]\n", "unknown key Widht in [Camera]."},
      {"unknown section", "[Optics]\n[Image 1]\n", "unknown section [Optics]."},
      {"bad mode", "[Wavefront]\nZ(3,2) = 5\n[Image 1]\n", "[Wavefront] Z(3,2) is not a Zernike term"},
      {"z beyond f", "[Instrument]\nFocalLength = 100\n[Image 1]\nDistance = -100\n",
       "Image 1: grating distance from focus must be smaller than the focal length."},
      {"no images", "[Instrument]\n", "The scene has no images."},
      {"geometry", "[Instrument]\nGeometry = triple\n[Image 1]\n", "Geometry must be single or double."},
      {"centre test", "[Instrument]\nTestGeometry = center\nRocMm = 1500\nConicConstant = -1\nSourceMoves = no\n"
                      "FocalLength = -1\n[Image 1]\nDistance = 600\n", ""},
      {"test geometry", "[Instrument]\nTestGeometry = side\n[Image 1]\n", "TestGeometry must be focus or centre"},
      {"centre and double pass", "[Instrument]\nTestGeometry = centre\nGeometry = double\n[Image 1]\n",
       "Autocollimation (double pass) and a test at the centre of curvature exclude each other."},
      {"offset beyond R/2", "[Instrument]\nTestGeometry = centre\nRocMm = 1000\n[Image 1]\nDistance = -500\n",
       "Image 1: grating offset from the centre of curvature must be smaller than half the radius."},
      {"closed ellipsoid", "[Instrument]\nTestGeometry = centre\nRocMm = 300\nConicConstant = 8\n[Image 1]\n",
       "The conic surface does not reach the rim of the aperture."},
      {"radius", "[Instrument]\nTestGeometry = centre\nRocMm = 0\n[Image 1]\n",
       "Radius of curvature must be greater than zero."},
  };
  const std::string dir = TempDir();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir + "/scene.ini";
    std::ofstream(path) << c.Text;
    TRonchiSimScene s;
    std::string message;
    const bool ok = LoadSimScene(path, s, message);
    if (*c.Expect == 0) {
      EXPECT_TRUE(ok) << message;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(message.find(c.Expect), std::string::npos) << message;
    }
    if (std::string(c.Name) == "centre test") {
      EXPECT_EQ(s.Instrument.TestGeometry, kSimTestAtCentre);
      EXPECT_EQ(s.Instrument.RocMm, 1500);
      EXPECT_EQ(s.Instrument.ConicConstant, -1);
      EXPECT_FALSE(s.Instrument.SourceMoves);
    }
    if (std::string(c.Name) == "comma decimal") {
      EXPECT_EQ(s.Instrument.Aperture, 150.5);
      EXPECT_EQ(s.Images[0].Name, "a_.._b");  // no path separators reach a file name
    }
  }
  std::filesystem::remove_all(dir);
  TRonchiSimScene s;
  std::string message;
  EXPECT_FALSE(LoadSimScene(dir + "/missing.ini", s, message));
  EXPECT_NE(message.find("Cannot read the scene file"), std::string::npos);
}

// Scenes at focus render exactly the pictures of the bundled example set.
TEST(RonchiSimulatorTest, FocusScenesRenderTheBundledExample) {
  TRonchiSimScene s;
  std::string message;
  ASSERT_TRUE(LoadSimScene(ExamplesDir() + "/scene-example.ini", s, message)) << message;
  ASSERT_EQ(s.Images.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const TRonchiSimImage sim = SimulateRonchigram(s, i);
    SCOPED_TRACE(sim.Truth.Name);
    QImage stored(QString::fromStdString(ExamplesDir() + "/example/" + sim.Truth.Name + ".png"));
    ASSERT_EQ(stored.format(), QImage::Format_Grayscale16);
    ASSERT_EQ(stored.width(), Width(sim.Image));
    ASSERT_EQ(stored.height(), Height(sim.Image));
    int bad = 0;
    for (int r = 0; r < stored.height(); ++r) {
      const auto* line = reinterpret_cast<const quint16*>(stored.constScanLine(r));
      for (int c = 0; c < stored.width(); ++c) bad += line[c] != sim.Image[r][size_t(c)];
    }
    EXPECT_EQ(bad, 0);
  }
}

// A sphere at its centre of curvature shows straight lines, as many across
// the pupil as a test at focus with f = R and z = 2 d (moving source) or d
// (fixed source): |2 d| D nu / R and |d| D nu / R.
TEST(RonchiSimulatorTest, SphereAtTheCentreGivesStraightLinesOfTheParaxialCount) {
  struct TCase { const char* Name; bool Moves; double Offset, Normal, Density; };
  constexpr TCase kCases[] = {
      {"moving source inside", true, -4, 0, 10},
      {"moving source outside, horizontal lines", true, 3, 90, 8},
      {"fixed source outside", false, 6, 0, 10},
      {"fixed source inside, horizontal lines", false, -8, 90, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s = CentreScene(0, c.Moves, c.Offset);
    s.Images[0].LineNormal = c.Normal;
    s.Images[0].Density = c.Density;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    const double lines = (c.Moves ? 2 : 1) * std::abs(c.Offset) * 200 * c.Density / 2000;
    EXPECT_NEAR(sim.Truth.LinesAcross, lines, 1e-9 * lines);
    const double period = 2 * 180 / lines;
    EXPECT_NEAR(sim.Truth.LinePeriod, period, 1e-9 * period);
    ExpectStraightLines(sim.Image, c.Normal == 0, period, 160, 0.002 * 65535);
  }
}

// The figure error's slopes act over the distance to the grating: a
// defocus term Z(2,0) of c nm is a surface deeper by c sqrt(3) r^2 / a^2 nm
// / 2, so the sphere with it looks like the sphere of radius
// R - 2 sqrt(3) c R^2 / a^2 (c in mm) without it, tested from the same place.
TEST(RonchiSimulatorTest, DefocusFigureErrorLooksLikeAChangedRadius) {
  const double c20 = 150, R = 2000, a = 100;
  const double changed = R - 2 * std::sqrt(3.0) * c20 * 1e-6 * R * R / (a * a);
  // The source moves with the grating, so both tests see the same source
  // and grating position, R - 5 mm from the vertex.
  TRonchiSimScene withError = CentreScene(0, true, -5);
  withError.Modes = {{2, 0, c20}};
  TRonchiSimScene sphere = CentreScene(0, true, R - 5 - changed);
  sphere.Instrument.RocMm = changed;
  const TRonchiSimScene plain = CentreScene(0, true, -5);
  const TRonchiSimImage a1 = SimulateRonchigram(withError, 0), a2 = SimulateRonchigram(sphere, 0);
  const TRonchiSimImage a3 = SimulateRonchigram(plain, 0);
  EXPECT_NEAR(a1.Truth.LinesAcross, a2.Truth.LinesAcross, 0.01 * a2.Truth.LinesAcross);
  double maxDiff = 0, effect = 0;
  for (int r = 0; r < 401; ++r)
    for (int col = 0; col < 401; ++col) {
      maxDiff = std::max(maxDiff, std::abs(a1.Image[r][size_t(col)] - a2.Image[r][size_t(col)]));
      effect = std::max(effect, std::abs(a1.Image[r][size_t(col)] - a3.Image[r][size_t(col)]));
    }
  EXPECT_LT(maxDiff, 0.01 * 65535);
  EXPECT_GT(effect, 0.3 * 65535);  // the figure error changes the picture a lot
}

// A paraboloid at its centre: the zone at height h is nulled (one shade all
// round) with the grating at its knife-edge reading, and the bands bow
// outwards inside the centre of curvature and inwards outside it.
TEST(RonchiSimulatorTest, ParaboloidAtTheCentreNullsItsZonesAndBowsTheBands) {
  // The zone at 0.6 a: offset h^2 / (2R) with a moving source, h^2 / R fixed.
  const double h = 60, R = 2000;
  for (bool moves : {true, false}) {
    SCOPED_TRACE(moves ? "moving source" : "fixed source");
    TRonchiSimScene s = CentreScene(-1, moves, moves ? h * h / (2 * R) : h * h / R);
    // The axis falls on the slope of a bar, so any stray ray changes the
    // shade; a soft edge keeps the shade on the ring from varying with the
    // rounding of the pixel positions.
    s.Images[0].Shift = 0.025;
    s.Images[0].LineBlur = 0.18;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    auto ringSpread = [&](double radius) {
      double lo = 1e300, hi = -1e300;
      for (int k = 0; k < 72; ++k) {
        const double t = k * kPi / 36;
        const double v = sim.Image[int(std::lround(200 + radius * std::sin(t)))][size_t(std::lround(200 + radius * std::cos(t)))];
        lo = std::min(lo, v), hi = std::max(hi, v);
      }
      return hi - lo;
    };
    EXPECT_LT(ringSpread(0.6 * 180), 0.02 * 65535);
    EXPECT_GT(ringSpread(0.3 * 180), 0.3 * 65535);
    EXPECT_GT(ringSpread(0.9 * 180), 0.3 * 65535);
  }
  // The first dark band right of the centre, on the middle row and on rows
  // 0.5 r above and below: further out in the middle inside, nearer outside.
  for (double offset : {-5.0, 5.0}) {
    SCOPED_TRACE(offset < 0 ? "inside" : "outside");
    TRonchiSimScene s = CentreScene(-1, true, offset);
    s.Images[0].Density = 3.94;
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    // The middle of the band: halfway between the falling and the rising
    // crossing of the mid level.
    const double mid = 0.5 * (sim.Truth.BrightLevel + sim.Truth.BackgroundLevel);
    auto firstDark = [&](int row) {
      double fall = 0;
      for (int c = 201; c < 370; ++c) {
        const double v0 = sim.Image[row][size_t(c - 1)], v1 = sim.Image[row][size_t(c)];
        const double at = c - 1 + (mid - v0) / (v1 - v0);
        if (v0 >= mid && v1 < mid) fall = at;
        if (fall > 0 && v0 < mid && v1 >= mid) return 0.5 * (fall + at);
      }
      return 0.0;
    };
    const double middle = firstDark(200), top = firstDark(110), bottom = firstDark(290);
    ASSERT_GT(middle, 0);
    ASSERT_GT(top, 0);
    EXPECT_NEAR(top, bottom, 0.5);
    if (offset < 0) EXPECT_GT(middle, top + 3);
    else EXPECT_LT(middle, top - 3);
  }
}
