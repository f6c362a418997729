/*
 * Checks the exported wavefront file from its text up to its meaning. WftText builds the text from
 * a map and its parameters, WriteWft puts it on disk, RonchiWftParams derives the parameters from
 * an instrument, and ExportRonchiWft does the whole way for a fit. ReadWft turns the text back
 * into a map in image orientation, and later tests compute the RMS and a Zernike fit from it.
 * Errors are expected as std::runtime_error with a fixed or prefixed message and no file left
 * behind.
 */
#include "report/RonchiWftExport.h"

#include "fit/RonchiWavefront.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A wft file read back the way DFTFringe reads it: two integers, W x H
// values with the last image row first, then keyword lines.
struct TWftFile {
  int W = 0, H = 0;
  TDoubleImage Map;  // [row][col] in the orientation of the exported image
  // In file order: centre x, centre y, radius x, radius y, in pixels. Obstruction stays empty when
  // the file has no such line.
  std::vector<double> Outside, Obstruction;
  double Diam = 0, Roc = 0, Lambda = 0;
  bool Trailer = false;
  // Starts true and is cleared by the first line that does not end in CR LF, including a last line
  // without a line end.
  bool CrLfOnly = true;
};

// One index runs through the lines: sizes first, then W * H values, then keywords. The at() calls
// throw when the text is too short, so a truncated file fails the test instead of reading past the
// end.
TWftFile ReadWft(const std::string& text) {
  TWftFile file;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos || line.empty() || line.back() != '\r') file.CrLfOnly = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  size_t i = 0;
  file.W = std::stoi(lines.at(i++));
  file.H = std::stoi(lines.at(i++));
  file.Map = TDoubleImage(file.H, file.W);
  // The first value belongs to the last image row, so the rows are filled from the bottom up and
  // Map can be compared index by index with the exported image.
  for (int r = file.H - 1; r >= 0; --r)
    for (int c = 0; c < file.W; ++c) file.Map[r][c] = std::stod(lines.at(i++));
  // Reads until the text ends or a token is no number; the classic locale fixes the point as
  // decimal mark.
  const auto numbers = [](const std::string& rest) {
    std::istringstream in(rest);
    in.imbue(std::locale::classic());
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    return values;
  };
  // Whatever follows the values must be a known keyword line or empty. An unknown line is reported
  // as a failure rather than skipped, so new output of the writer has to be added here too.
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("outside ellipse ", 0) == 0) file.Outside = numbers(line.substr(16));
    else if (line.rfind("obstruction ellipse ", 0) == 0) file.Obstruction = numbers(line.substr(20));
    else if (line.rfind("DIAM ", 0) == 0) file.Diam = std::stod(line.substr(5));
    else if (line.rfind("ROC ", 0) == 0) file.Roc = std::stod(line.substr(4));
    else if (line.rfind("Lambda ", 0) == 0) file.Lambda = std::stod(line.substr(7));
    else if (line == "Do Not use null1") file.Trailer = true;
    else if (!line.empty()) ADD_FAILURE() << "unexpected line: " << line;
  }
  return file;
}

// Binary mode keeps the CR LF pairs, so the result can be compared byte for byte with WftText.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A disc on an n x n grid with a known map: value = Row + 1000 * Column nm.
TWavefrontResult DiscResult(int n) {
  TWavefrontResult result;
  result.Wavefront = TDoubleImage(n, n);
  result.Pupil = TByteMask(n, n);
  // The centre falls on a pixel for odd n, such as 64 for 129, and between pixels for even n. It
  // is also the radius, so the disc touches the middle of each border; n must be at least 2, or
  // the division below has a zero divisor.
  const double c = (n - 1) * 0.5;
  for (int r = 0; r < n; ++r)
    for (int col = 0; col < n; ++col) {
      const double x = (col - c) / c, y = (r - c) / c;
      if (x * x + y * y > 1) continue;
      result.Pupil[r][col] = 1;
      result.Wavefront[r][col] = r + 1000.0 * col;
    }
  // Both maps start out equal; a test that needs to tell them apart changes one of them.
  result.Corrected = result.Wavefront;
  return result;
}

// The parameters that the export of a fit puts in for a map of n x n.
TWftExportParams ParamsFor(int n, double obstruction) {
  TWftExportParams p;
  p.Diameter = 200;
  p.Roc = 2400;
  p.Lambda = 555;
  p.CenterX = p.CenterY = (n - 1) * 0.5;
  p.Radius = (n - 1) * 0.5;
  p.ObstructionCenterX = p.CenterX;
  p.ObstructionCenterY = p.CenterY;
  p.ObstructionRadius = obstruction * p.Radius;
  return p;
}

// Owns a fresh folder for one test and removes it with its content at the end, also when the test
// leaves early. It must outlive the use of the paths below it.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ronchi_wft_XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, which is why the pattern is a
    // modifiable string and is stored after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TTempFolder() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

TEST(RonchiWftExport, Map129HasTheEllipsesAndOpticLines) {
  struct TCase {
    const char* Name;
    double Obstruction;
    const char* ObstructionLine;  // nullptr: no such line
  };
  const TCase cases[] = {
      {"no obstruction", 0, nullptr},
      {"quarter obstruction", 0.25, "obstruction ellipse 64.0000000000 64.0000000000 15.8750000000 15.8750000000"},
  };
  const TWavefrontResult result = DiscResult(129);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = WftText(result, ParamsFor(129, c.Obstruction));
    // The line ends on both sides are part of the search, so the line must match as a whole and
    // not as a piece of a longer one.
    EXPECT_NE(text.find("\r\noutside ellipse 64.0000000000 64.0000000000 63.5000000000 63.5000000000\r\n"),
              std::string::npos);
    if (c.ObstructionLine)
      EXPECT_NE(text.find(std::string("\r\n") + c.ObstructionLine + "\r\n"), std::string::npos);
    else
      EXPECT_EQ(text.find("obstruction"), std::string::npos);
    const std::string tail = "\r\nDIAM 200.0000000000\r\nROC 2400.0000000000\r\nLambda 555.0000000000\r\nDo Not use null1\r\n";
    // Stops here if the text is shorter, because the subtraction below is unsigned and would wrap
    // around.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.substr(0, 10), "129\r\n129\r\n");
  }
}

TEST(RonchiWftExport, ValuesAreWavesBottomRowFirst) {
  TWavefrontResult result = DiscResult(9);
  // Two values that must not reach the file: NaN at a pixel inside the pupil, and a number at a
  // pixel the mask excludes. Both are written as 0.
  result.Corrected[4][4] = std::numeric_limits<double>::quiet_NaN();  // inside the pupil
  result.Corrected[0][0] = 777;                                       // outside the pupil
  TWftExportParams params = ParamsFor(9, 0);
  params.Lambda = 500;
  const TWftFile file = ReadWft(WftText(result, params));
  EXPECT_TRUE(file.CrLfOnly);
  ASSERT_EQ(file.W, 9);
  ASSERT_EQ(file.H, 9);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << c);
      const bool inside = result.Pupil[r][c] != 0 && !(r == 4 && c == 4);
      // The wave values are multiples of 0.002, so ten decimals hold them in full and the
      // comparison can be strict.
      EXPECT_DOUBLE_EQ(file.Map[r][c], inside ? (r + 1000.0 * c) / 500 : 0.0);
    }
  // The first value line is the left pixel of the last row: outside the disc.
  const std::string text = WftText(result, params);
  // The two size lines take 6 characters and the first value with its line end 14, together 20.
  EXPECT_EQ(text.substr(0, 20), "9\r\n9\r\n0.0000000000\r\n");
  EXPECT_NE(text.find("\r\n10.0080000000\r\n"), std::string::npos);  // row 4, column 5: 5004 nm
  EXPECT_TRUE(file.Trailer);
}

TEST(RonchiWftExport, UseCorrectedChoosesTheMapAndTrailerIsOptional) {
  TWavefrontResult result = DiscResult(5);
  // Fills the pixels outside the mask as well. With a wavelength of 100 the centre must read 1.0,
  // where the corrected map would give 2002 / 100 = 20.02, and the corner must still be 0.
  result.Wavefront.Fill(100);
  TWftExportParams params = ParamsFor(5, 0);
  params.Lambda = 100;
  params.UseCorrected = false;
  params.WriteTrailer = false;
  const TWftFile file = ReadWft(WftText(result, params));
  EXPECT_DOUBLE_EQ(file.Map[2][2], 1.0);
  EXPECT_DOUBLE_EQ(file.Map[0][0], 0.0);  // outside the mask
  EXPECT_FALSE(file.Trailer);
}

// Each case spoils one thing in an otherwise valid 9 x 9 export; one case spoils two, to fix that
// the wavelength is tested before the radius. NaN has its own case because it compares false with
// everything, so a test for "<= 0" would let it through.
TEST(RonchiWftExport, ChecksFailInOrderAndWriteNothing) {
  struct TCase {
    const char* Name;
    void (*Change)(TWavefrontResult&, TWftExportParams&);
    const char* Message;
  };
  const TCase cases[] = {
      {"wavelength 0", [](TWavefrontResult&, TWftExportParams& p) { p.Lambda = 0; },
       "Wavelength must be greater than zero for DFTFringe export."},
      {"wavelength NaN", [](TWavefrontResult&, TWftExportParams& p) { p.Lambda = std::nan(""); },
       "Wavelength must be greater than zero for DFTFringe export."},
      {"wavelength before radius", [](TWavefrontResult&, TWftExportParams& p) { p.Lambda = -1; p.Radius = 0; },
       "Wavelength must be greater than zero for DFTFringe export."},
      {"radius 0", [](TWavefrontResult&, TWftExportParams& p) { p.Radius = 0; },
       "The outer pupil radius must be greater than zero."},
      {"radius 1.5", [](TWavefrontResult&, TWftExportParams& p) { p.Radius = 1.5; },
       "The outer pupil radius is too small for DFTFringe export."},
      {"diameter 0", [](TWavefrontResult&, TWftExportParams& p) { p.Diameter = 0; },
       "The mirror/aperture diameter must be greater than zero."},
      {"map one row", [](TWavefrontResult& r, TWftExportParams&) { r.Corrected = TDoubleImage(1, 9); },
       "The wavefront map is unavailable or has invalid dimensions."},
      {"no corrected map", [](TWavefrontResult& r, TWftExportParams&) { r.Corrected = {}; },
       "The wavefront map is unavailable or has invalid dimensions."},
      {"mask rows", [](TWavefrontResult& r, TWftExportParams&) { r.Pupil = TByteMask(8, 9); },
       "The mask dimensions do not match the exported map."},
      {"mask columns", [](TWavefrontResult& r, TWftExportParams&) { r.Pupil = TByteMask(9, 10); },
       "The mask dimensions do not match the exported map."},
  };
  TTempFolder folder;
  const fs::path target = folder.Path() / "m.wft";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew for each case, since Change alters them in place.
    TWavefrontResult result = DiscResult(9);
    TWftExportParams params = ParamsFor(9, 0);
    c.Change(result, params);
    try {
      WriteWft(target.string(), result, params);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    // Looks at the whole folder, so a leftover temporary file counts as well as the target. That
    // also lets the cases share the folder.
    EXPECT_TRUE(fs::is_empty(folder.Path()));
  }
}

// For n = 2 the radius is 0.5 pixel, which is what the message complains about. The inner handler
// checks the text and throws again so that EXPECT_THROW still sees the type.
TEST(RonchiWftExport, TwoByTwoMapIsTooSmall) {
  TWavefrontResult result;
  result.Corrected = result.Wavefront = TDoubleImage(2, 2, 1.0);
  result.Pupil = TByteMask(2, 2, 1);
  EXPECT_THROW(
      {
        try {
          WftText(result, ParamsFor(2, 0));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "The outer pupil radius is too small for DFTFringe export.");
          throw;
        }
      },
      std::runtime_error);
}

TEST(RonchiWftExport, WriteReplacesTheFileAndLeavesNoTemporary) {
  TTempFolder folder;
  const fs::path target = folder.Path() / "mirror-Ronchi.wft";
  { std::ofstream(target) << "old"; }
  const TWavefrontResult result = DiscResult(17);
  const TWftExportParams params = ParamsFor(17, 0.2);
  // An existing target is no error: its old content goes completely, and the new bytes equal
  // WftText for the same arguments.
  WriteWft(target.string(), result, params);
  EXPECT_EQ(ReadText(target), WftText(result, params));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

// A write that fails at the end (here the target is a folder, so the
// rename fails) reports it and leaves no partial file behind.
TEST(RonchiWftExport, FailedWriteReportsAndCleansUp) {
  TTempFolder folder;
  const fs::path target = folder.Path() / "taken";
  fs::create_directory(target);
  // The parent folder is absent, so this write cannot even create a file, whereas the other path
  // lets it get as far as the rename.
  const fs::path missing = folder.Path() / "no such folder" / "m.wft";
  for (const fs::path& path : {target, missing}) {
    SCOPED_TRACE(path.string());
    try {
      WriteWft(path.string(), DiscResult(9), ParamsFor(9, 0));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Fixes the start of the message with the quoted path; the reason after the colon is left
      // open because it comes from the failure at hand.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot write \"" + path.string() + "\": ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // The clean-up must not touch what stood at the target before.
  EXPECT_TRUE(fs::is_directory(target));
}

// The geometry follows from the map size: centre and radius are (129 - 1) / 2 = 64, and the
// obstruction is 0.25 * 64 = 16. The radius of curvature is twice the focal length, 2 * 1200 =
// 2400.
TEST(RonchiWftExport, ParamsOfA129Map) {
  struct TCase {
    const char* Name;
    double Obstruction;
    double ObstructionRadius;
  };
  const TCase cases[] = {{"open", 0, 0}, {"quarter", 0.25, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TWavefrontResult map;
    // Wavefront alone is given a size, so the parameters have to take the grid from this map.
    map.Wavefront = TDoubleImage(129, 129);
    const TWftExportParams p =
        RonchiWftParams(map, {.Aperture = 250, .FocalLength = 1200, .Obstruction = c.Obstruction, .Wavelength = 632.8});
    EXPECT_EQ(p.CenterX, 64);
    EXPECT_EQ(p.CenterY, 64);
    EXPECT_EQ(p.Radius, 64);
    EXPECT_EQ(p.ObstructionRadius, c.ObstructionRadius);
    EXPECT_EQ(p.ObstructionCenterX, 64);
    EXPECT_EQ(p.Roc, 2400);
    EXPECT_EQ(p.Diameter, 250);
    EXPECT_EQ(p.Lambda, 632.8);
    EXPECT_TRUE(p.UseCorrected);
    EXPECT_TRUE(p.WriteTrailer);
  }
}

// The exported map, read back like DFTFringe does, over the pupil that its
// ellipse lines describe, has the RMS of the corrected wavefront.
TEST(RonchiWftExport, ReadBackRmsIsTheCorrectedRms) {
  struct TCase {
    const char* Name;
    TRonchiModes Modes;
    double Obstruction;
    int Grid;
  };
  const TCase cases[] = {
      {"spherical and astigmatism", {{4, 0, 60}, {2, 2, 40}}, 0, 129},
      {"coma, obstructed", {{3, 1, 35}, {4, 0, -20}, {3, 3, 15}}, 0.3, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWavefrontResult result = EvaluateWavefront(c.Modes, c.Obstruction, c.Grid, false, false, false);
    // The wavelength is left at the default of the structure, which the check further down expects
    // to be 555.
    const TRonchiInstrument instrument{.Aperture = 200, .FocalLength = 1000, .Obstruction = c.Obstruction};
    const TWftExportParams params = RonchiWftParams(result, instrument);
    const TWftFile file = ReadWft(WftText(result, params));
    ASSERT_EQ(file.W, c.Grid);
    ASSERT_EQ(file.H, c.Grid);
    ASSERT_EQ(file.Outside.size(), 4u);
    EXPECT_EQ(file.Diam, 200);
    EXPECT_EQ(file.Roc, 2000);
    EXPECT_EQ(file.Lambda, 555);
    // The grid's pupil reaches half a pixel beyond the ellipse radius.
    const double cx = file.Outside[0], cy = file.Outside[1], outer = file.Outside[2] + 0.5;
    // The obstruction is scaled up in the same ratio as the outer radius. On the 101 grid with 0.3
    // the file holds 49.5 and 14.85, which gives back 50 and 15.
    const double inner = file.Obstruction.empty() ? 0 : file.Obstruction[2] / file.Outside[2] * outer;
    EXPECT_EQ(file.Obstruction.empty(), c.Obstruction == 0);
    double sum = 0, sum2 = 0;
    int count = 0;
    for (int r = 0; r < file.H; ++r)
      for (int col = 0; col < file.W; ++col) {
        const double rho = std::hypot(col - cx, r - cy);
        // The small margin keeps pixels that lie exactly on an edge when hypot rounds to the wrong
        // side.
        if (rho > outer + 1e-9 || rho < inner - 1e-9) continue;
        EXPECT_NE(result.Pupil[r][col], 0) << r << "," << col;
        sum += file.Map[r][col];
        sum2 += file.Map[r][col] * file.Map[r][col];
        ++count;
      }
    int pupilCount = 0;
    for (const auto v : result.Pupil.Data) pupilCount += v != 0;
    // Each counted pixel was found in the pupil, so equal counts mean that both sets of pixels are
    // the same.
    EXPECT_EQ(count, pupilCount);
    // The spread about the mean: a constant offset in the map would not change it.
    const double rms = std::sqrt(sum2 / count - (sum / count) * (sum / count));
    EXPECT_NEAR(rms, result.CorrectedRms / 555, 1e-6);
    // Guards the comparison above, which an all-zero map with a zero RMS would also pass.
    EXPECT_GT(rms, 0.01);
  }
}

TEST(RonchiWftExport, ExportOfAFitWritesItsCorrectedMap) {
  TTempFolder folder;
  const fs::path target = folder.Path() / "mirror-Ronchi.wft";
  TRonchiFitResult fit;
  fit.MapResult = EvaluateWavefront({{4, 0, 50}, {3, 1, 20}}, 0.25, 129, false, false, false);
  const TRonchiInstrument instrument{.Aperture = 150, .FocalLength = 1200, .Obstruction = 0.25, .Wavelength = 632.8};
  ExportRonchiWft(target.string(), fit, instrument);
  const TWftFile file = ReadWft(ReadText(target));
  EXPECT_EQ(file.W, 129);
  EXPECT_EQ(file.Outside, (std::vector<double>{64, 64, 63.5, 63.5}));
  EXPECT_EQ(file.Obstruction, (std::vector<double>{64, 64, 15.875, 15.875}));
  EXPECT_EQ(file.Diam, 150);
  EXPECT_EQ(file.Roc, 2400);
  EXPECT_EQ(file.Lambda, 632.8);
  EXPECT_TRUE(file.Trailer);
  const double c = 64;  // a sample of the corrected map, in waves
  // The file carries ten decimals, so rounding can move a value by at most half of this tolerance.
  EXPECT_NEAR(file.Map[10][70], fit.MapResult.Corrected[10][70] / 632.8, 1e-10);
  // Makes the sample meaningful: if the two maps agreed at this pixel, the check before it could
  // not tell which one was exported.
  EXPECT_NE(fit.MapResult.Corrected[10][70], fit.MapResult.Wavefront[10][70]);
  EXPECT_EQ(file.Map[int(c)][int(c)], 0.0);  // inside the obstruction

  const struct {
    const char* Name;
    TDoubleImage Wavefront;
  } empty[] = {{"no map", {}}, {"one column", TDoubleImage(9, 1)}, {"one row", TDoubleImage(1, 9)}};
  // Just the uncorrected map is replaced, the corrected one stays usable. The export must refuse
  // on Wavefront alone when it has fewer than two rows or columns, and must do so before it
  // creates a file.
  for (const auto& e : empty) {
    SCOPED_TRACE(e.Name);
    TRonchiFitResult none = fit;
    none.MapResult.Wavefront = e.Wavefront;
    try {
      ExportRonchiWft((folder.Path() / "none.wft").string(), none, instrument);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "No Ronchi wavefront to export.");
    }
    EXPECT_FALSE(fs::exists(folder.Path() / "none.wft"));
  }
}

namespace {

// Radial polynomial R(n, |m|) by its factorial sum (written out here rather
// than taken from the engine, so the read-back is independent of it).
double RadialPolynomial(int n, int m, double rho) {
  m = std::abs(m);
  const auto factorial = [](int k) {
    double f = 1;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
  };
  double sum = 0;
  for (int s = 0; s <= (n - m) / 2; ++s)
    sum += (s % 2 ? -1 : 1) * factorial(n - s) /
           (factorial(s) * factorial((n + m) / 2 - s) * factorial((n - m) / 2 - s)) * std::pow(rho, n - 2 * s);
  return sum;
}

struct TTerm {
  int N, M;
};

// The Zernike decomposition DFTFringe makes of a .wft file: the values in
// file order are the rows of its matrix, drawn from the top with +y up, so
// file row k lies at y = (cy - k) / e; the outside ellipse (radius e) and the
// obstruction ellipse bound the pupil; the circle Zernike polynomials up to
// Order, not normalised, are fitted by least squares. The coefficients are
// returned converted to the unit-RMS normalisation, in waves, per term.
std::vector<std::pair<TTerm, double>> DftFringeDecomposition(const std::string& text, int order) {
  const TWftFile file = ReadWft(text);
  std::vector<TTerm> terms;
  // m moves in steps of 2 because the radial polynomial exists for even n - |m|. Order 6 gives 1 +
  // 2 + ... + 7 = 28 terms.
  for (int n = 0; n <= order; ++n)
    for (int m = -n; m <= n; m += 2) terms.push_back({n, m});
  const size_t t = terms.size();
  const double cx = file.Outside.at(0), cy = file.Outside.at(1), e = file.Outside.at(2);
  const double inner = file.Obstruction.empty() ? 0 : file.Obstruction.at(2);
  // The t x t normal matrix, stored row by row, the right-hand side, and the terms evaluated at
  // one pixel. Summing per pixel avoids keeping a row for each pixel of the map.
  std::vector<double> a(t * t, 0.0), b(t, 0.0), row(t);
  for (int k = 0; k < file.H; ++k)
    for (int col = 0; col < file.W; ++col) {
      const double x = (col - cx) / e, y = (cy - k) / e;
      const double rho = std::hypot(x, y);
      // rho is in units of the outside radius while the obstruction radius is in pixels, hence the
      // factor e. Pixels on either edge take part.
      if (rho > 1 || rho * e < inner) continue;
      const double theta = std::atan2(y, x);
      const double value = file.Map[file.H - 1 - k][col];  // ReadWft turned the rows into image order
      for (size_t i = 0; i < t; ++i) {
        const TTerm& z = terms[i];
        // Positive M takes the cosine and negative M the sine of |M| theta; M = 0 has no angular
        // part.
        const double angular = z.M > 0 ? std::cos(z.M * theta) : z.M < 0 ? std::sin(-z.M * theta) : 1.0;
        row[i] = RadialPolynomial(z.N, z.M, rho) * angular;
      }
      for (size_t i = 0; i < t; ++i) {
        b[i] += row[i] * value;
        for (size_t j = 0; j < t; ++j) a[i * t + j] += row[i] * row[j];
      }
    }
  // Gauss-Jordan on the normal equations (positive definite: no pivoting needed).
  for (size_t p = 0; p < t; ++p) {
    // Copied first, because dividing the row also changes the diagonal element itself. The factor
    // f below is held in a variable for the same reason.
    const double pivot = a[p * t + p];
    for (size_t j = 0; j < t; ++j) a[p * t + j] /= pivot;
    b[p] /= pivot;
    for (size_t i = 0; i < t; ++i) {
      if (i == p) continue;
      const double f = a[i * t + p];
      for (size_t j = 0; j < t; ++j) a[i * t + j] -= f * a[p * t + j];
      b[i] -= f * b[p];
    }
  }
  std::vector<std::pair<TTerm, double>> result;
  for (size_t i = 0; i < t; ++i) {
    // The RMS of the plain term over the unit circle is 1 / norm, so its coefficient is norm times
    // larger than the unit-RMS one. The norm is sqrt(5) for (4, 0) and sqrt(6) for (2, 2).
    const double norm = std::sqrt((terms[i].M == 0 ? 1.0 : 2.0) * (terms[i].N + 1));
    result.push_back({terms[i], b[i] / norm});
  }
  return result;
}

}  // namespace

// DFTFringe's own decomposition of an exported fit gives back the fitted
// coefficients: the map's pupil ends where the file's outside ellipse says.
TEST(RonchiWftExport, DftFringeDecompositionGivesTheFittedCoefficients) {
  struct TCase {
    const char* Name;
    TRonchiModes Modes;
    double Obstruction;
    bool RemoveSpherical;
  };
  const TCase cases[] = {
      {"open pupil", {{2, -2, -20}, {2, 2, 45}, {3, -1, 12}, {3, 1, 30}, {4, 0, 90}}, 0, false},
      {"obstructed, trefoil", {{2, -2, 25}, {3, 1, 35}, {3, 3, 15}, {4, 0, -60}}, 0.2, false},
      {"spherical excluded", {{2, 2, 30}, {4, 0, 80}, {3, -1, -25}}, 0.25, true},
  };
  constexpr double kLambda = 555;
  TTempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFitResult fit;
    fit.Modes = c.Modes;
    fit.MapResult = EvaluateWavefront(c.Modes, c.Obstruction, 241, false, false, c.RemoveSpherical);
    const TRonchiInstrument instrument{.Aperture = 200, .FocalLength = 1000, .Obstruction = c.Obstruction,
                                       .Wavelength = kLambda};
    // The cases share one path, so each export also replaces the file of the case before.
    const fs::path target = folder.Path() / "fit.wft";
    ExportRonchiWft(target.string(), fit, instrument);
    // Scale for the terms that should vanish, where a tolerance relative to the expected value
    // would be zero.
    double largest = 0;
    for (const TRonchiMode& m : c.Modes) largest = std::max(largest, std::abs(m.Coefficient));
    // The fit goes to order 6 although the cases stop at 4, so that error leaking into higher
    // terms is noticed too.
    for (const auto& [term, waves] : DftFringeDecomposition(ReadText(target), 6)) {
      if (term.N == 0 || (term.N == 2 && term.M == 0)) continue;  // piston and defocus are removed
      // Stays 0 for a term that was not fitted and for the spherical term when it was taken out of
      // the map. In the open pupil case the 90 nm term may be off by 0.45 nm, the 30 nm term by
      // 0.15 nm, and an absent term by 0.45 nm.
      double expected = 0;
      for (const TRonchiMode& m : c.Modes)
        if (m.N == term.N && m.M == term.M && !(c.RemoveSpherical && m.N == 4 && m.M == 0)) expected = m.Coefficient;
      SCOPED_TRACE(StrFormat("Z(%d,%d)", term.N, term.M));
      // Within 0.5 % of a fitted term; the other terms (tilt included) below 0.5 % of the largest.
      EXPECT_NEAR(waves * kLambda, expected, 0.005 * (expected != 0 ? std::abs(expected) : largest));
    }
  }
}
