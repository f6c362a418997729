// Earlier results read back and compared: the program's own .wft and
// result.json, the change of every term with the combined uncertainty, the
// history of a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiCompare.h"
#include "report/RonchiComparePictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiResultJson.h"
#include "report/RonchiSinceLast.h"
#include "report/RonchiWftExport.h"
#include "support/fit/RonchiSimFixture.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

namespace fs = std::filesystem;

fs::path TempFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("vexo_compare_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double TermValue(const TRonchiStoredResult& r, int n, int m) {
  for (const TRonchiStoredTerm& t : r.Terms)
    if (t.N == n && t.M == m) return t.Value;
  return NAN;
}

// A fitted result of a simulated four-image set (two line directions, both
// sides of focus, a little noise) of the default 200 mm f/5 mirror.
void FitSimulated(const TRonchiModes& truth, TRonchiAnalysisRun& run) {
  const std::vector<TSimImageSpec> specs = {
      {0, -2.5, 0}, {0, 2.5, 0.03}, {90, -2.5, 0.06}, {90, 2.5, 0.09}};
  const TRonchiSimScene scene = MakeSimScene(truth, specs, 0.01);
  run.Observations = SimulatedObservations(scene);
  run.Options = SimFitOptions(scene);
  run.Instrument = run.Options.Instrument;
  std::string error;
  ASSERT_TRUE(FitRonchi(run.Observations, run.Options, run.Result, error)) << error;
  run.HasResult = true;
}

}  // namespace

// The program's own .wft read back: the map's least squares over its pupil
// gives the exported coefficients (to 1e-6 relative), with and without an
// obstruction.
TEST(RonchiCompare, OwnWftReadsBackToItsCoefficients) {
  const TRonchiModes modes = {{2, -2, 25.071}, {2, 2, 34.956}, {3, -1, -29.931}, {3, 1, 20.042},
                              {4, 0, 59.967},  {3, 3, 39.962}, {3, -3, -28.104}, {6, 0, -7.5}};
  const fs::path dir = TempFolder("wft");
  for (const double obstruction : {0.0, 0.25}) {
    SCOPED_TRACE(obstruction);
    TRonchiFitResult fit;
    fit.Modes = modes;
    fit.ModeMeasured.assign(modes.size(), true);
    fit.MapResult = EvaluateWavefront(modes, obstruction, 241, false, false, false);
    TRonchiInstrument instrument;
    instrument.Aperture = 200;
    instrument.FocalLength = 1000;
    instrument.Obstruction = obstruction;
    instrument.Wavelength = 555;
    const std::string file = (dir / "wavefront.wft").string();
    ExportRonchiWft(file, fit, instrument);
    TRonchiStoredResult stored;
    std::string error;
    ASSERT_TRUE(ReadStoredResult(file, stored, error)) << error;
    EXPECT_EQ(stored.Kind, ".wft");
    EXPECT_DOUBLE_EQ(stored.WavelengthNm, 555);
    EXPECT_DOUBLE_EQ(stored.ApertureMm, 200);
    EXPECT_DOUBLE_EQ(stored.RocMm, 2000);
    for (const TRonchiMode& m : modes)
      EXPECT_NEAR(TermValue(stored, m.N, m.M), m.Coefficient, 1e-6 * std::abs(m.Coefficient)) << m.N << "," << m.M;
    for (const TRonchiStoredTerm& t : stored.Terms) {
      bool fitted = false;
      for (const TRonchiMode& m : modes) fitted = fitted || (m.N == t.N && m.M == t.M);
      if (!fitted) {
        EXPECT_NEAR(t.Value, 0, 1e-5) << t.N << "," << t.M;
      }
    }
    EXPECT_NEAR(stored.RmsNm, fit.MapResult.CorrectedRms, 0.01 * fit.MapResult.CorrectedRms);
    // A .wft carries no uncertainty: the change against it has none either,
    // is printed as "?" and calls no change of the centre.
    EXPECT_TRUE(std::isnan(stored.RmsSigmaNm));
    TRonchiStoredResult later = stored;
    for (TRonchiStoredTerm& t : later.Terms)
      if (t.N == 4 && t.M == 0) t.Value += 2;
    const TRonchiComparison c = CompareResults(stored, later);
    const std::string words = SphericalChangeWords(c);  // "spherical +2 nm since <date of the file>: ..."
    EXPECT_EQ(words.rfind("spherical +2 nm", 0), 0u) << words;
    EXPECT_TRUE(words.ends_with(": its uncertainty is unknown (a .wft carries none)")) << words;
    const std::vector<std::string> lines = ComparisonLines(c, stored, later);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("RMS [nm]:", 0) == 0 && l.ends_with("+- ?"); }));
  }
  fs::remove_all(dir);
}

TEST(RonchiCompare, UnreadableFilesAreRefusedWithTheReason) {
  const fs::path dir = TempFolder("bad");
  struct TCase {
    const char* Name;
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"a.wft", "abc\n", "not a .wft wavefront file"},
      {"b.wft", "3\n3\n0\n0\n", "the map of the .wft file ends early"},
      {"c.json", "{\"modes\": [", "not a JSON document"},
      {"d.json", "{\"rms_nm\": 3}", "no \"modes\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream((dir / c.Name).string()) << c.Text;
    TRonchiStoredResult r;
    std::string error;
    EXPECT_FALSE(ReadStoredResult((dir / c.Name).string(), r, error));
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
  }
  TRonchiStoredResult r;
  std::string error;
  EXPECT_FALSE(ReadStoredResult(dir.string(), r, error));
  EXPECT_NE(error.find("neither result.json nor wavefront.wft"), std::string::npos) << error;
  fs::remove_all(dir);
}

// Two simulated results written as result.json and read back: the change of
// every term equals the change of the truths within three combined sigmas,
// and so does the RMS; a folder of both gives the history in date order.
TEST(RonchiCompare, ChangeOfTwoSimulatedResultsIsTheChangeOfTheirTruths) {
  const TRonchiModes before = {{2, -2, 20}, {2, 2, -15}, {3, -1, 10}, {3, 1, 25}, {4, 0, 40}};
  const TRonchiModes after = {{2, -2, 5}, {2, 2, -30}, {3, -1, 18}, {3, 1, 10}, {4, 0, 5}};
  const fs::path dir = TempFolder("history");
  TRonchiStoredResult stored[2];
  const TRonchiModes* truths[2] = {&before, &after};
  const char* times[2] = {"2024-03-09 21:10:00", "2024-03-16 20:45:00"};
  for (int k = 0; k < 2; ++k) {
    TRonchiAnalysisRun run;
    FitSimulated(*truths[k], run);
    if (HasFatalFailure()) return;
    run.ResultTime = times[k];
    const std::string json = BuildResultJson(run, "test", "mirror.ronchiset", "LIMITED", "");
    const fs::path folder = dir / (k == 0 ? "b-week1" : "a-week2");  // names against the date order
    fs::create_directories(folder);
    std::ofstream((folder / "result.json").string()) << json;
    std::string error;
    ASSERT_TRUE(ReadStoredResult(folder.string(), stored[k], error)) << error;
    EXPECT_EQ(stored[k].Date, times[k]);
  }
  const TRonchiComparison c = CompareResults(stored[0], stored[1]);
  ASSERT_EQ(c.Terms.size(), before.size());
  for (const TRonchiTermChange& t : c.Terms) {
    double truth = 0;
    for (size_t j = 0; j < before.size(); ++j)
      if (before[j].N == t.N && before[j].M == t.M) truth = after[j].Coefficient - before[j].Coefficient;
    std::printf("Z(%d,%d): change %.2f +- %.2f nm, truth %.2f\n", t.N, t.M, t.Change, t.Sigma, truth);
    EXPECT_GT(t.Sigma, 0);
    EXPECT_NEAR(t.Change, truth, 3 * t.Sigma) << t.N << "," << t.M;
  }
  const double rmsBefore = EvaluateWavefront(before, 0, 241, false, false, false).CorrectedRms;
  const double rmsAfter = EvaluateWavefront(after, 0, 241, false, false, false).CorrectedRms;
  std::printf("RMS change %.2f +- %.2f nm, truth %.2f\n", c.RmsChange, c.RmsSigma, rmsAfter - rmsBefore);
  EXPECT_NEAR(c.RmsChange, rmsAfter - rmsBefore, 3 * c.RmsSigma);
  EXPECT_LT(c.StrehlSigma, 0.05);
  EXPECT_GT(c.StrehlChange, 0);
  EXPECT_EQ(SphericalChangeWords(c).substr(0, 10), "spherical ");
  EXPECT_NE(SphericalChangeWords(c).find("since 2024-03-09: the centre came down"), std::string::npos);
  std::vector<std::string> skipped;
  const std::vector<TRonchiStoredResult> history = ReadResultHistory(dir.string(), skipped);
  EXPECT_TRUE(skipped.empty());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Date, times[0]);
  EXPECT_EQ(history[1].Date, times[1]);
  const std::vector<std::string> lines = HistoryLines(history);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("LIMITED"), std::string::npos);
  fs::remove_all(dir);
}

// The difference map is the map of the terms' change; the history plot has a
// point per result.
TEST(RonchiCompare, DifferenceMapAndHistoryPlot) {
  EnsureTestGuiApp();
  TRonchiStoredResult before, after;
  before.Terms = {{4, 0, 10, 1}, {2, 2, 5, 1}};
  after.Terms = {{4, 0, 30, 1}, {3, 1, -8, 1}};
  const QImage map = DrawDifferenceMap(before, after, 0.2, QSize(320, 280));
  // Over the terms measured in both: the astigmatism of the reference and the
  // coma of now are no change.
  const QImage expected = DrawWavefrontMap(EvaluateWavefront({{4, 0, 20}}, 0.2, 241, false, false, false), QSize(320, 280));
  ASSERT_FALSE(map.isNull());
  EXPECT_EQ(map, expected);
  EXPECT_TRUE(DrawDifferenceMap({}, {}, 0, QSize(320, 280)).isNull());
  before.Date = "2024-03-09 21:00:00";
  after.Date = "2024-03-16 21:00:00";
  before.RmsNm = 40, after.RmsNm = 30;
  EXPECT_FALSE(DrawHistoryPlot({before, after}, QSize(640, 360)).isNull());
  EXPECT_TRUE(DrawHistoryPlot({}, QSize(640, 360)).isNull());
}

// A term measured in only one of the results is not compared: no change, no
// place in the difference's RMS, and the tables say why; the common terms
// are compared as before.
TEST(RonchiCompare, TermsOfOneResultAreNotComparedAsZero) {
  TRonchiStoredResult before, after;
  before.Path = "week1/result.json", after.Path = "week2/result.json";
  before.Kind = after.Kind = "result.json";
  before.Terms = {{3, 3, 12, 2}, {4, 0, 40, 3}};
  after.Terms = {{2, 2, 9, 1}, {4, 0, 10, 4}};
  const TRonchiComparison c = CompareResults(before, after);
  ASSERT_EQ(c.Terms.size(), 3u);
  EXPECT_EQ(c.CommonTerms, 1);
  EXPECT_EQ(c.OneSidedTerms, 2);
  for (const TRonchiTermChange& t : c.Terms) {
    SCOPED_TRACE(std::to_string(t.N) + "," + std::to_string(t.M));
    EXPECT_EQ(t.Comparable(), t.N == 4);
    EXPECT_EQ(std::isfinite(t.Change), t.N == 4);
    EXPECT_EQ(std::isfinite(t.Sigma), t.N == 4);
  }
  EXPECT_DOUBLE_EQ(c.Terms[2].Change, -30);
  EXPECT_DOUBLE_EQ(c.Terms[2].Sigma, 5);
  // The RMS of the difference is that of the spherical change alone, not of (+9, -12, -30).
  EXPECT_DOUBLE_EQ(c.DifferenceRmsNm, 30);
  EXPECT_DOUBLE_EQ(c.DifferenceRmsSigma, 5);

  const std::vector<std::string> lines = ComparisonLines(c, before, after);
  const auto line = [&](const std::string& start) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    return it == lines.end() ? std::string() : *it;
  };
  const std::string astigmatism = line(ZernikeModeName(2, 2));
  const std::string trefoil = line(ZernikeModeName(3, 3));
  EXPECT_NE(astigmatism.find("not in the reference"), std::string::npos) << astigmatism;
  EXPECT_NE(trefoil.find("not measured now"), std::string::npos) << trefoil;
  for (const std::string& l : {astigmatism, trefoil}) {
    EXPECT_EQ(l.find("nan"), std::string::npos) << l;
    EXPECT_EQ(l.find("+9.0"), std::string::npos) << l;
    EXPECT_EQ(l.find("-12.0"), std::string::npos) << l;
  }
  EXPECT_EQ(line("2 terms measured in only one result"),
            "2 terms measured in only one result are not compared; the difference map and its RMS hold the 1 term "
            "measured in both.");
  EXPECT_EQ(line("RMS of the difference"), "RMS of the difference [nm]: 30.0 +- 5.0 (terms measured in both)");

  const TTextRows rows = ComparisonRows(c, before, after, '.');
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{ZernikeModeName(2, 2), "-", "9.0", "not in the reference", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{ZernikeModeName(3, 3), "12.0", "-", "not measured now", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{ZernikeModeName(4, 0), "40.0", "10.0", "-30.0", "5.0"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"RMS of the difference", "", "", "30.0", "5.0"}));
  // With the same terms on both sides there is nothing to say about them.
  after.Terms = {{3, 3, 12, 2}, {4, 0, 10, 4}};
  EXPECT_EQ(OneSidedTermsNote(CompareResults(before, after)), "");
}
