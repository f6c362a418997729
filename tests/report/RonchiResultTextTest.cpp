/*
 * Pins the wording and number formats of the texts a user reads about a fit, by comparing them
 * with literal strings. Most tests fill result structures by hand and run no fit, so a mismatch
 * points at the formatting; FiveModes supplies such a result to both the mode grid and the summary
 * tests. The listener test is the exception: it starts a real run on a scratch image set and
 * checks what the callbacks report and in which order. The decimal separator is passed in
 * explicitly, so the expected strings do not depend on the locale.
 */
#include "report/RonchiResultText.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fit/RonchiWavefront.h"
#include "report/RonchiAnalysisRun.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"

namespace {

TEST(DecimalFormat, OnlyFloatingNumbersTakeTheSeparator) {
  // The dots in the file name must survive, so the separator cannot be swapped in the finished
  // string. Width and precision still apply: 12.25 under %5.1f becomes " 12,2", padded to five
  // characters, with the exact tie rounded to the even digit.
  EXPECT_EQ(DecimalFormat(',', "%s: %.2f mm, %d of %5.1f%% %g %lld", "img.1.png", 1.5, 3, 12.25, 0.125, 7LL),
            "img.1.png: 1,50 mm, 3 of  12,2% 0,125 7");
  EXPECT_EQ(DecimalFormat('.', "%.3f", -2.5), "-2.500");
}

TEST(ReliabilityColour, OneColourPerClassAndRedForAnyOther) {
  EXPECT_EQ(ReliabilityColour(kReliabilityLimited), (TRonchiRgb{255, 220, 168}));
  EXPECT_EQ(ReliabilityColour(kReliabilityNormal), (TRonchiRgb{216, 242, 216}));
  EXPECT_EQ(ReliabilityColour(kReliabilityHigh), (TRonchiRgb{184, 235, 184}));
  EXPECT_EQ(ReliabilityColour(kReliabilityLow), (TRonchiRgb{255, 180, 180}));
  // 7 matches none of the four classes and must get the same colour as the low class.
  EXPECT_EQ(ReliabilityColour(7), (TRonchiRgb{255, 180, 180}));
}

// One mode per status: 0 and 4 measured, 1 without any flag, 2 poor with its own estimate and
// sigma, 3 unmeasurable. The vectors run parallel to Modes, so a new mode needs an entry in each
// of them.
TRonchiFitResult FiveModes() {
  TRonchiFitResult fit;
  fit.Modes = {{2, -2, 12.34}, {2, 2, 0}, {3, -1, 0}, {3, 1, 0}, {4, 0, -40.06}};
  fit.Sigma = {1.26, 0, 0, 0, 2.04};
  fit.ModeMeasured = {true, false, false, false, true};
  fit.ModePoor = {false, false, true, false, false};
  fit.PoorEstimate = {0, 0, 23.6, 0, 0};
  fit.PoorSigma = {0, 0, 17.5, 0, 0};
  fit.ModeUnmeasurable = {false, false, false, true, false};
  fit.ZFromLineCount = true;
  return fit;
}

TEST(ModeGridRows, EveryStatusWithItsNumbers) {
  const TRonchiFitResult fit = FiveModes();
  TRonchiValidationResult validation;
  validation.Total = {3.04};  // covers the first mode only
  const TTextRows rows = ModeGridRows(fit, true, validation, ',');
  ASSERT_EQ(rows.size(), 5u);
  // The label is compared with itself, so its wording is left open here; only a later check
  // demands that it is not empty. The +- value 3,0 comes from the validation total 3.04, not from
  // the fit sigma 1.26.
  EXPECT_EQ(rows[0], (std::vector<std::string>{rows[0][0], "12,3", "3,0", "measured"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{rows[1][0], "-", "-", "not determined (z from lines)"}));
  // A poor mode shows PoorEstimate and PoorSigma in whole numbers, 23.6 as (24) and 17.5 as 18;
  // the brackets set the estimate apart from a measured value.
  EXPECT_EQ(rows[2], (std::vector<std::string>{rows[2][0], "(24)", "18", "poor - not used"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{rows[3][0], "-", "-", "not measurable (set)"}));
  EXPECT_EQ(rows[4], (std::vector<std::string>{rows[4][0], "-40,1", "2,0", "measured"}));  // sigma: Total too short
  EXPECT_FALSE(rows[0][0].empty());
  // Without validation the sigma; without z from lines a plain "not determined".
  TRonchiFitResult entered = fit;
  entered.ZFromLineCount = false;
  const TTextRows plain = ModeGridRows(entered, false, validation, '.');
  EXPECT_EQ(plain[0][2], "1.3");
  EXPECT_EQ(plain[1][3], "not determined");
  // A mode that depends on a dropped one carries what the drop did to it in the +- column.
  entered.DropSigma.assign(entered.Modes.size(), 0.0);
  entered.DropSigma[0] = 84;
  const TTextRows dependent = ModeGridRows(entered, false, validation, '.');
  EXPECT_EQ(dependent[0][2], "84.0");  // sqrt(1.26^2 + 84^2)
  EXPECT_EQ(dependent[0][3], "measured - depends on a dropped mode");
  // Mode 4 has a drop sigma of 0, so its status stays plain although the vector is filled.
  EXPECT_EQ(dependent[4][3], "measured");
}

TEST(FitGridRows, SideNumbersAndTheReferenceRotation) {
  TRonchiImageSet set;
  set.Add("/data/a.png");
  set.Add("/data/b.png");
  set.Item(1).PairOrientation.RotationDeg = -90;
  set.RefIndex = 0;
  TRonchiFitResult fit;
  fit.Images.resize(2);
  fit.Images[0] = {.Name = "a", .Z = -2.5004, .LineNormal = 0.123, .LineBlur = 0.3, .Duty = 0.5, .Residual = 0.01234,
                   .Correlation = 0.98765};
  fit.Images[1].Name = "b";
  fit.Images[1].Z = 2.5;
  // {0, 1} gives the set entry behind each observation; through it the second row finds the
  // rotation of -90, while the entry at RefIndex is labelled as the reference.
  const TTextRows rows = FitGridRows(fit, {0, 1}, set, '.');
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "before", "-2.500", "0.12", "0.30", "0.50", "0.988", "0.0123",
                                               "0 (reference)"}));
  // The side follows the sign of Z: -2.5004 reads "before", 2.5 reads "behind".
  EXPECT_EQ(rows[1][1], "behind");
  EXPECT_EQ(rows[1][8], "-90");
  EXPECT_EQ(rows[0].size(), kFitGridColumns.size());
  EXPECT_EQ(ChosenObservation({0, 2, 2, 3}, 2), 2);  // the last one from the selected entry
  // No observation belongs to entry 1, so the choice falls back to the first; an empty list has
  // nothing to fall back to and gives -1.
  EXPECT_EQ(ChosenObservation({0, 2}, 1), 0);
  EXPECT_EQ(ChosenObservation({}, 0), -1);
  EXPECT_EQ(FitImageCaption(fit.Images[0], false, ','),
            "a: measured | model | residual   (correlation 0,988, z -2,500 mm before focus, line duty 0,50)");
  // The flag changes the words for the side from focus to centre; the sign of z stays in the
  // number either way.
  EXPECT_EQ(FitImageCaption(fit.Images[1], true, '.'),
            "b: measured | model | residual   (correlation 0.000, z 2.500 mm outside the centre, line duty 0.00)");
}

TEST(ResultSummaryLines, FirstLineNotesTheValidation) {
  TRonchiReportInput input;
  // With 25 nm RMS this gives 25 / 500 = 0.050 lambda and a Strehl ratio of exp(-(2 pi * 0.05)^2)
  // = 0.906.
  input.Wavelength = 500;
  input.Fit = FiveModes();
  input.Fit.MapResult.CorrectedRms = 25;
  input.Fit.MapResult.CorrectedPeakToValley = 120.04;
  // Ending is what the first line must end with; for the passed case it is the Strehl number
  // itself, which proves that no note follows.
  struct TCase {
    const char* Name;
    bool Validated, Passed, Structure;
    const char* Ending;
  };
  const TCase cases[] = {{"not validated", false, false, false, "  (not validated)"},
                         {"passed", true, true, false, "Strehl 0.906"},
                         {"structure warning", true, false, true, "  (underestimated - validation warning)"},
                         {"failed", true, false, false, "  (orientation only - not reliable)"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    input.Validated = c.Validated;
    input.Validation.Passed = c.Passed;
    input.Validation.StructureWarning = c.Structure;
    const std::vector<std::string> lines = ResultSummaryLines(input, "", '.');
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a prefix: the numbers stay the same whatever the validation
    // says.
    EXPECT_EQ(lines[0].rfind("RMS 25.0 nm (0.050 lambda), PV 120.0 nm, Strehl 0.906", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.Ending)) << lines[0];
    const bool hasValidation =
        std::find(lines.begin(), lines.end(), "The +- column contains the statistical and systematic uncertainty.") !=
        lines.end();
    EXPECT_EQ(hasValidation, c.Validated);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Configuration and limitations:"), lines.end());
  }
  EXPECT_EQ(ResultSummaryLines(input, "The pupil mask is empty.", '.')[0], "PSF/MTF: The pupil mask is empty.");
}

TEST(RunStartStatus, CombinationsFromThreeUnknownSidesThenWarningAndPupilCheck) {
  // Two unknown sides mean only 4 combinations and add no notice; four give 2^4 = 16 and do.
  EXPECT_EQ(RunStartStatus(2, {}, ""), "Fitting ...");
  EXPECT_EQ(RunStartStatus(4, {}, ""),
            "Fitting ... the side of focus of 4 images is decided automatically (16 combinations) - this may take "
            "minutes; entering the sides is faster.");
  // The warning displaces the note: "N." is missing here and appears only once the warning is
  // empty.
  EXPECT_EQ(RunStartStatus(0, {.Warning = "W.", .Note = "N."}, "radii differ"), "Fitting ... W. PUPIL CHECK: radii differ");
  EXPECT_EQ(RunStartStatus(0, {.Warning = "", .Note = "N."}, ""), "Fitting ... N.");
}

TEST(AnalysisRunListener, StatusTextsInOrderThenTheEndAndTheOpticsOfTheResult) {
  TScratchFolder folder("vexo-listener");
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  std::mutex lock;
  std::vector<std::string> events;
  bool endedWhenTold = false;
  TRonchiAnalysisRun run;
  // The listener is set before Start so that the first status text is not lost. Both callbacks
  // lock because they may run on the worker's thread.
  run.SetListener(
      [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(text);
      },
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        // Records whether the run already counts as ended inside the end callback, since a
        // listener may react by asking WorkerEnded at once.
        endedWhenTold = run.WorkerEnded();
        events.push_back("<end>");
      });
  run.ComputeOptics = true;
  ASSERT_TRUE(run.Start(set, "", true, message)) << message;
  // Finish comes before the results and the event list are read; the reads below take no lock and
  // so rely on the callbacks being over.
  run.Finish(set, 1);
  EXPECT_TRUE(run.HasResult);
  EXPECT_TRUE(run.OpticsComputed);
  EXPECT_TRUE(run.OpticalData.Valid);
  // The stored optics must equal a fresh computation from the final map, so they cannot stem from
  // an earlier state of the fit.
  EXPECT_EQ(run.OpticalData, ComputePsf(run.Result.MapResult, true, run.Instrument.Wavelength));
  EXPECT_TRUE(endedWhenTold);
  // Comparing the whole list also rules out repeated or extra texts and anything after the end
  // mark.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Fitting 2 Ronchigram(s) ...",
                        "Validating the result (re-fits with perturbed set-up, may take minutes) ...", "<end>"}));
}

}  // namespace

TEST(ConicResultText, TargetsSourcesAndTheFocusTest) {
  TRonchiInstrument instrument;
  instrument.RocMm = 2000;
  TRonchiConicResult conic;
  // An inactive conic result gives no text at all, even with the instrument filled in.
  EXPECT_EQ(ConicResultText(conic, instrument, '.'), "");
  conic.Active = true;
  conic.TargetConic = -1;
  conic.Measured = -0.9981;
  conic.Sigma = 0.0123;
  conic.HasCorrection = true;
  conic.CorrectionPct = 99.81;
  EXPECT_EQ(ConicResultText(conic, instrument, ','),
            "Test at the centre of curvature (R 2000 mm, source moving with the grating): target conic -1, measured "
            "conic -0,998 +- 0,012, correction 99,8 %");
  instrument.SourceMoves = false;
  conic.TargetConic = 0;
  // For a sphere the target conic is 0; without a correction the sentence must stop after the
  // uncertainty.
  conic.HasCorrection = false;
  EXPECT_EQ(ConicResultText(conic, instrument, '.'),
            "Test at the centre of curvature (R 2000 mm, source fixed at the centre): target conic 0 (sphere), measured "
            "conic -0.998 +- 0.012");
}
