// Since last time for the result of a run: its stored form, the protocol's
// comparison section and the rows of the window's comparison table.
#include "report/RonchiSinceLast.h"

#include <gtest/gtest.h>

#include <string>

#include "fit/RonchiWavefront.h"
#include "report/RonchiProtocol.h"

namespace {

constexpr double kLambda = 555;

// Gives Run a result has spherical aberration and coma, both measured.
void SetResult(TRonchiAnalysisRun& run) {
  run.Instrument.Wavelength = kLambda;
  run.Options.Instrument.Wavelength = kLambda;
  run.ResultTime = "2024-03-16 21:30:00";
  TRonchiFitResult& fit = run.Result;
  fit.Modes = {{3, 1, 20}, {4, 0, 60}};
  fit.Sigma = {2, 3};
  fit.ModeMeasured = {true, true};
  fit.ModePoor = {false, false};
  fit.PoorEstimate = fit.PoorSigma = {0, 0};
  fit.MapResult = EvaluateWavefront(fit.Modes, 0, 61, false, false, false);
  run.HasResult = true;
}

}  // namespace

TEST(RonchiSinceLast, StoredFormCarriesTheMeasuredTermsAndTheRms) {
  TRonchiAnalysisRun run;
  SetResult(run);
  const TRonchiStoredResult now = StoredResultOfRun(run);
  ASSERT_EQ(now.Terms.size(), 2u);
  EXPECT_EQ(now.Terms[1].N, 4);
  EXPECT_NEAR(now.Terms[1].Value, 60, 1e-9);
  EXPECT_NEAR(now.Terms[1].Sigma, 3, 1e-9);
  EXPECT_NEAR(now.RmsNm, run.Result.MapResult.CorrectedRms, 1e-7);  // 10 digits of the result file
  EXPECT_EQ(now.Date, "2024-03-16 21:30:00");
  // Compared with itself: nothing changed.
  const TRonchiComparison same = CompareResults(now, now);
  for (const TRonchiTermChange& t : same.Terms) EXPECT_EQ(t.Change, 0);
  EXPECT_EQ(same.RmsChange, 0);
}

// The protocol has the comparison section only while a reference is set; a
// spherical term 35 nm lower than last time reads as the centre come down.
TEST(RonchiSinceLast, ProtocolSectionWithAReferenceOnly) {
  TRonchiAnalysisRun run;
  SetResult(run);
  EXPECT_TRUE(SinceLastLines(run).empty());
  EXPECT_EQ(BuildRonchiProtocol(run.BuildReportInput()).find("CHANGE SINCE"), std::string::npos);

  TRonchiStoredResult before = StoredResultOfRun(run);
  before.Date = "2024-03-09 20:00:00";
  before.Terms[1].Value = 95;
  run.Reference = before;
  const std::string protocol = BuildRonchiProtocol(run.BuildReportInput());
  EXPECT_NE(protocol.find("\r\n\r\nCHANGE SINCE 2024-03-09 20:00:00"), std::string::npos) << protocol;
  EXPECT_NE(protocol.find("spherical -35 +- 4 nm since 2024-03-09: the centre came down"), std::string::npos)
      << protocol;
  run.HasResult = false;
  EXPECT_TRUE(SinceLastLines(run).empty()) << "nothing to compare without a result";

  run.HasResult = true;
  const TRonchiStoredResult now = StoredResultOfRun(run);
  const TTextRows rows = ComparisonRows(CompareResults(before, now), before, now, ',');
  ASSERT_EQ(rows.size(), 6u);  // the two terms, the RMS of their difference, RMS, Strehl, conic
  EXPECT_EQ(rows[1], (std::vector<std::string>{"Spherical aberration", "95,0", "60,0", "-35,0", "4,2"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"RMS of the difference", "", "", "35,0", "4,2"}));
  EXPECT_EQ(rows[3][0], "RMS [nm]");
  EXPECT_EQ(rows[4][0], "Strehl");
  EXPECT_EQ(rows[5], (std::vector<std::string>{"Conic", "-", "-", "-", "-"}));
}
