#include "report/RonchiResultSummary.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <string>
#include <vector>

#include "core/RonchiText.h"
#include "fit/RonchiWavefront.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocol.h"
#include "report/RonchiPictures.h"
#include "report/RonchiProtocolFiles.h"
#include "report/RonchiReport.h"
#include "report/RonchiResultJson.h"
#include "report/RonchiResultText.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

constexpr double kLambda = 555;

// A result whose only measured mode is spherical aberration of Waves * lambda RMS.
TRonchiFitResult Spherical(double waves) {
  TRonchiFitResult fit;
  fit.Modes = {{4, 0, kLambda * waves}};
  fit.Sigma = {1};
  fit.ModeMeasured = {true};
  fit.ModePoor = {false};
  fit.PoorEstimate = fit.PoorSigma = {0};
  fit.MapResult = EvaluateWavefront(fit.Modes, 0, 61, false, false, false);
  return fit;
}

std::string JsonLine(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "(missing)";
  return json.substr(at, json.find('\n', at) - at);
}

}  // namespace

// Beyond lambda/8 the Marechal value falls far below the true Strehl ratio:
// there the headline of the summary, result.json, the window, the print
// header and the suite result is the PSF peak ratio, with the Marechal value
// beside it; at lambda/20 both agree and the Marechal value heads alone.
TEST(ResultSummary, HeadlineStrehlIsThePsfPeakBeyondAnEighthWave) {
  for (const double waves : {1.0 / 3, 1.0 / 20}) {
    SCOPED_TRACE(waves);
    const bool beyond = waves > 1.0 / 8;
    TRonchiAnalysisRun run;
    run.Instrument.Wavelength = kLambda;
    run.Result = Spherical(waves);
    const TRonchiResultSummary s = run.CurrentSummary();
    const TWavefrontResult& map = run.Result.MapResult;
    ASSERT_TRUE(s.Valid);
    EXPECT_DOUBLE_EQ(s.Rms, map.CorrectedRms);
    EXPECT_DOUBLE_EQ(s.StrehlMarechal, MarechalStrehl(map.CorrectedRms, kLambda));
    EXPECT_EQ(s.StrehlFromPsf, beyond);
    EXPECT_EQ(s.HasStrehlPsf, beyond);
    const double psf = PsfStrehl(map, kLambda);
    EXPECT_NEAR(s.Strehl, beyond ? psf : s.StrehlMarechal, 1e-12);
    if (beyond) {
      EXPECT_GT(s.Strehl, 5 * s.StrehlMarechal);  // 0.0125 against about 0.1 at lambda/3
    } else {
      EXPECT_NEAR(psf, s.StrehlMarechal, 0.02);  // the two agree where Marechal holds
    }

    const std::string json = BuildResultJson(run, "1", "set.ronchiset", s.ReliabilityName, "Done.");
    EXPECT_EQ(JsonLine(json, "strehl"), StrFormat("\"strehl\": %.10g,", s.Strehl));
    EXPECT_EQ(JsonLine(json, "strehl_marechal"), StrFormat("\"strehl_marechal\": %.10g,", s.StrehlMarechal));
    EXPECT_EQ(JsonLine(json, "strehl_note"),
              beyond ? std::string("\"strehl_note\": \"") + kStrehlFromPsfNote + "\"," : "\"strehl_note\": null,");

    TRonchiReportInput input = run.BuildReportInput();
    const std::vector<std::string> lines = ResultSummaryLines(input, "", '.');
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(StrFormat("Strehl %.3f", s.Strehl)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1] == StrFormat("%s; Marechal value %.3f.", kStrehlFromPsfNote, s.StrehlMarechal), beyond)
        << lines[1];

    const TProtocolHeader header = BuildProtocolHeader(run, "");
    EXPECT_EQ(header.Results.substr(0, header.Results.find('\r')),
              "Strehl " + FormatFixed(s.Strehl, 3) + (beyond ? " (PSF peak)" : ""));

    // The protocol keeps its Marechal line and adds the PSF line.
    const std::string protocol = BuildRonchiProtocol(input);
    EXPECT_NE(protocol.find("Strehl (Marechal): " + FormatFixed(s.StrehlMarechal, 4) + "\r\n"), std::string::npos);
    EXPECT_EQ(protocol.find("Strehl (PSF peak): " + FormatFixed(psf, 4)) != std::string::npos, beyond);
  }
}

// The record is computed once: the run's writers read the worker's record,
// not a fresh computation from the RMS.
TEST(ResultSummary, WritersReadTheRunsRecord) {
  TRonchiAnalysisRun run;
  run.Instrument.Wavelength = kLambda;
  run.Result = Spherical(1.0 / 20);
  run.Summary = run.CurrentSummary();
  run.Summary.Strehl = 0.5;  // a value no formula gives for this map
  run.Summary.ReliabilityName = "NORMAL";
  EXPECT_EQ(BuildProtocolHeader(run, "").Results.substr(0, 12), "Strehl 0.500");
  const std::string json = BuildResultJson(run, "1", "s", run.Summary.ReliabilityName, "Done.");
  EXPECT_EQ(JsonLine(json, "strehl"), "\"strehl\": 0.5,");
  EXPECT_NE(ResultSummaryLines(run.BuildReportInput(), "", '.')[0].find("Strehl 0.500"), std::string::npos);
  // Without a wavelength there is no Strehl ratio.
  TRonchiAnalysisRun dark;
  dark.Instrument.Wavelength = 0;
  dark.Result = Spherical(1.0 / 3);
  const TRonchiResultSummary s = dark.CurrentSummary();
  EXPECT_FALSE(s.HasStrehl);
  EXPECT_FALSE(s.StrehlFromPsf);
  EXPECT_EQ(JsonLine(BuildResultJson(dark, "1", "s", "LOW", ""), "strehl"), "\"strehl\": null,");
}

// A turned edge found in the outer zone reaches every writer: the window's
// summary, the protocol's results, result.json, and the map, which marks
// where the zone begins; a clean outer zone adds no words.
TEST(ResultSummary, TurnedEdgeInEveryWriterAndOnTheMap) {
  EnsureTestGuiApp();
  TRonchiAnalysisRun run;
  run.Instrument.Wavelength = kLambda;
  run.Result = Spherical(1.0 / 20);
  run.Result.Edge = {.Measured = true, .Found = true, .ZoneStart = 0.92, .DepartureNm = -160.4, .SigmaNm = 2.2};
  const std::string text = "turned-down edge: the outer 8 % departs by 160 nm from the fitted wavefront";
  EXPECT_EQ(run.CurrentSummary().Edge, run.Result.Edge);
  const std::vector<std::string> lines = ResultSummaryLines(run.BuildReportInput(), "", '.');
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Outer zone: " + text + " (not in RMS, PV and Strehl)."),
            lines.end());
  EXPECT_NE(BuildRonchiProtocol(run.BuildReportInput())
                .find("Outer zone (beyond the analysed radius): " + text +
                      " (+- 2 nm at the rim; RMS, PV and Strehl above leave it out).\r\n"),
            std::string::npos);
  EXPECT_EQ(JsonLine(BuildResultJson(run, "1", "s", "LIMITED", ""), "edge"),
            "\"edge\": {\"found\": true, \"zone_start\": 0.92, \"departure_nm\": -160.4, \"sigma_nm\": 2.2, "
            "\"text\": \"" + text + "\"},");

  const QImage plain = DrawWavefrontMap(run.Result.MapResult, QSize(300, 240));
  QImage marked = plain;
  DrawOuterZone(marked, run.Result.MapResult, run.Result.Edge);
  EXPECT_NE(marked, plain);
  // A look at the marked map: RONCHI_PICTURE_DIR names a folder.
  if (const QByteArray folder = qgetenv("RONCHI_PICTURE_DIR"); !folder.isEmpty()) {
    QDir().mkpath(QString::fromUtf8(folder));
    EXPECT_TRUE(marked.save(QString::fromUtf8(folder) + "/map_turned_edge.png"));
  }
  const std::optional<TWavefrontMapLayout> layout = WavefrontMapLayout(run.Result.MapResult, QSize(300, 240), true, 1);
  ASSERT_TRUE(layout);
  // Inside the zone's circle the map is untouched.
  const QPoint centre = layout->Map.center();
  EXPECT_EQ(marked.pixel(centre), plain.pixel(centre));

  run.Result.Edge.Found = false;
  QImage clean = plain;
  DrawOuterZone(clean, run.Result.MapResult, run.Result.Edge);
  EXPECT_EQ(clean, plain);
  const std::string protocol = BuildRonchiProtocol(run.BuildReportInput());
  EXPECT_EQ(protocol.find("Outer zone"), std::string::npos);
  EXPECT_NE(JsonLine(BuildResultJson(run, "1", "s", "HIGH", ""), "edge").find("\"found\": false"), std::string::npos);
}
