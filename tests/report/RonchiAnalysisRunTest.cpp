#include "report/RonchiAnalysisRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>
#include <string>

#include "fit/RonchiEdge.h"
#include "imageset/RonchiImageSet.h"
#include "measure/RonchiSimulator.h"
#include "report/RonchiFitPictures.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiEdgePictures.h"
#include "support/report/RonchiRunFixture.h"
#include "support/report/RonchiTestGuiApp.h"

namespace {

TEST(FormatDuration, MinutesBelowAnHourElseHours) {
  struct TCase {
    double Seconds;
    const char* Text;
  };
  const TCase cases[] = {{0, "0:00"},          {245, "4:05"},       {12.4, "0:12"},  {59.6, "1:00"},
                         {3599.4, "59:59"},    {3599.6, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"},
                         {-5, "0:00"},         {NAN, "0:00"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Seconds);
    EXPECT_EQ(FormatDuration(c.Seconds), c.Text);
  }
}

TRonchiProgress::TSnapshot Snap(const std::string& caption, int position, int total, int done = 0, int jobs = 0) {
  return {.Caption = caption, .Position = position, .Total = total, .Done = done, .Jobs = jobs};
}

TEST(ProgressDisplay, EstimateAfterThreePerCentAndTwoSecondsOfAStage) {
  TRonchiProgressDisplay d;
  d.Start(100);
  EXPECT_FALSE(d.Update(Snap("", 1, 3), false, 100.5));  // nothing before a caption
  ASSERT_TRUE(d.Update(Snap("Fit", 0, 3), false, 100));
  ASSERT_TRUE(d.Update(Snap("Fit", 1, 3), false, 110));
  // One of three steps took 110 - 100 = 10 s, so the other two need about 20 s. The bar counts in
  // thousandths: 1000 / 3 = 333.
  EXPECT_EQ(d.Text(), "Fit - 33 %, about 0:20 remaining (total 0:10)");
  EXPECT_EQ(d.BarPosition(), 333);
  // A total that grows within the same caption never moves the bar back.
  ASSERT_TRUE(d.Update(Snap("Fit", 1, 6), false, 111));
  EXPECT_EQ(d.BarPosition(), 333);
  // A new caption starts the bar and the estimate afresh; 2 % shows no estimate.
  ASSERT_TRUE(d.Update(Snap("Validation: 21 re-fits", 2, 100, 1, 21), true, 130));
  // The total still runs from Start, 130 - 100 = 30 s, although the stage is new.
  EXPECT_EQ(d.Text(), "Stopping ... Validation: 21 re-fits (1 / 21 done) - 2 % (total 0:30)");
  EXPECT_EQ(d.BarPosition(), 20);
}

// With the run's plan the bar shows the whole run: a finished fit leaves
// room for the re-fits and the pictures, a total that grows within a stage
// never moves it back, and it reads 99 %, not 100 %, while work remains.
TEST(ProgressDisplay, PlannedRunCountsEveryStageAndNeverShowsDoneEarly) {
  const std::vector<TRonchiProgress::TStagePlan> plan = {
      {"Fit of ", 1000}, {"Validation: ", 4000}, {kPicturesStage, 250}};
  auto snap = [&](const std::string& caption, int position, int total, int done = 0, int jobs = 0) {
    TRonchiProgress::TSnapshot s = Snap(caption, position, total, done, jobs);
    s.Plan = plan;
    return s;
  };
  struct TStep {
    TRonchiProgress::TSnapshot Snapshot;
    double Now;
    int Bar;
    const char* Text;
  };
  const TStep steps[] = {
      {snap("Fit of 4 Ronchigram(s)", 0, 1000), 0, 0, "Fit of 4 Ronchigram(s) - 0 % (total 0:00)"},
      {snap("Fit of 4 Ronchigram(s)", 1000, 1000), 1, 190, "Fit of 4 Ronchigram(s) - 19 % (total 0:01)"},
      // a further elimination pass: more work in the same stage
      {snap("Fit of 4 Ronchigram(s)", 1000, 2000), 1.5, 190, "Fit of 4 Ronchigram(s) - 19 % (total 0:02)"},
      {snap("Fit of 4 Ronchigram(s)", 2000, 2000), 2, 320,
       "Fit of 4 Ronchigram(s) - 32 %, about 0:04 remaining (total 0:02)"},
      {snap("Validation: 19 re-fits", 0, 4000, 0, 19), 2.5, 320,
       "Validation: 19 re-fits (0 / 19 done) - 32 %, about 0:05 remaining (total 0:03)"},
      {snap("Validation: 19 re-fits", 4000, 4000, 19, 19), 10, 960,
       "Validation: 19 re-fits (19 / 19 done) - 96 %, about 0:00 remaining (total 0:10)"},
      {snap(kPicturesStage, 250, 1), 11, 990, "Pictures: PSF and MTF - 99 %, about 0:00 remaining (total 0:11)"},
  };
  TRonchiProgressDisplay d;
  d.Start(0);
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Text);
    ASSERT_TRUE(d.Update(step.Snapshot, false, step.Now));
    EXPECT_EQ(d.BarPosition(), step.Bar);
    EXPECT_EQ(d.Text(), step.Text);
  }

  // A stage the plan does not name (the side of focus was known after all)
  // counts nothing; an unnamed caption belongs to the running stage.
  TRonchiProgressDisplay skip;
  skip.Start(0);
  TRonchiProgress::TSnapshot side = snap("Side of focus of 1 image(s): quick fits", 50, 100);
  ASSERT_TRUE(skip.Update(side, false, 0));
  EXPECT_EQ(skip.BarPosition(), 10);  // 50 of 1000 + 4000 + 250
  ASSERT_TRUE(skip.Update(snap("Validation: 19 re-fits", 2000, 4000), false, 1));
  EXPECT_EQ(skip.BarPosition(), std::lround(1000.0 * (1000 + 2000) / 5250));
}

// ASSERT_TRUE needs a function returning void, so the set comes back through the reference.
void MakeSet(TRonchiImageSet& set, const std::string& folder, bool secondSideUnknown) {
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder, {kSideBefore, secondSideUnknown ? kSideUnknown : kSideBehind}, message))
      << message;
}

TEST(AnalysisRun, FitChoosesAnUnknownSideAndMarksItInTheSet) {
  TScratchFolder folder("vexo-run");
  TRonchiImageSet set;
  MakeSet(set, folder.Path(), true);
  TRonchiAnalysisRun run;
  std::string error;
  ASSERT_TRUE(run.Start(set, folder.File("my-set.ronchiset"), false, error)) << error;
  EXPECT_TRUE(run.AnySideUnknown);
  EXPECT_EQ(run.BaseName, "my-set");
  const std::string status = run.Finish(set, 12);
  ASSERT_TRUE(run.HasResult) << status;
  // rfind at position 0 tests for a prefix, because the cost ratio that follows depends on the
  // fit. The text numbers images from 1, so its image 2 is Item(1).
  EXPECT_EQ(status.rfind("Done in 0:12. Side of focus chosen automatically: 2 behind (cost ratio ", 0), 0u) << status;
  EXPECT_EQ(set.Item(1).Side, kSideBehind);
  EXPECT_TRUE(set.Item(1).SideByFit);
  EXPECT_FALSE(set.Item(1).SideEntered);
  EXPECT_GT(run.Observations[1].Grating.Distance, 0);  // the worker's decided sign
  EXPECT_FALSE(run.ResultTime.empty());

  const TRonchiReportInput input = run.BuildReportInput();
  EXPECT_EQ(input.Title, "VEXORONCHI - RONCHI ANALYSIS PROTOCOL");
  EXPECT_EQ(input.Aperture, 200);
  EXPECT_EQ(input.FocalLength, 1000);
  EXPECT_TRUE(input.AutoSide);
  EXPECT_EQ(input.SideCostRatio, run.CostRatio);
  EXPECT_EQ(input.Fit.Modes.size(), run.Result.Modes.size());
  EXPECT_EQ(input.Options.Progress, nullptr);
  EXPECT_EQ(input.InputText, run.InputText);
}

// The plan of a validated run holds the fit, every re-fit of the validation
// (as much work as the validation then counts) and the pictures, and the
// display of its snapshots stays below 100 % until the worker has ended.
TEST(AnalysisRun, PlanOfAValidatedRunMatchesTheWorkItCounts) {
  TScratchFolder folder("vexo-run");
  TRonchiImageSet set;
  MakeSet(set, folder.Path(), false);
  TRonchiAnalysisRun run;
  run.ComputeOptics = true;
  std::string error;
  ASSERT_TRUE(run.Start(set, "", true, error)) << error;
  // Without a set file the outputs are named after the first image's file, not its label "A ...".
  EXPECT_EQ(run.BaseName, std::filesystem::path(set.Item(0).File).stem().string());
  std::map<std::string, int> totals;  // largest total seen per caption start
  TRonchiProgressDisplay display;
  display.Start(0);
  double now = 0;
  while (!run.WorkerEnded()) {
    const TRonchiProgress::TSnapshot s = run.Progress()->Read();
    for (const auto& stage : s.Plan)
      if (!stage.CaptionStart.empty() && s.Caption.rfind(stage.CaptionStart, 0) == 0)
        totals[stage.CaptionStart] = std::max(totals[stage.CaptionStart], s.Total);
    if (display.Update(s, false, now += 0.25)) EXPECT_LT(display.Fraction(), 0.995) << display.Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(display.Update(run.Progress()->Read(), false, now + 0.25));  // the last stage, once ended
  EXPECT_LT(display.Fraction(), 0.995);
  ASSERT_TRUE(run.Finish(set, 5).rfind("Done in", 0) == 0);
  ASSERT_TRUE(run.Validated);
  const auto& plan = run.Plan();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].CaptionStart, "Fit of ");
  EXPECT_EQ(plan[1].CaptionStart, "Validation: ");
  EXPECT_EQ(plan[2].CaptionStart, kPicturesStage);
  EXPECT_EQ(plan[1].Units, totals["Validation: "]);
  EXPECT_GE(totals["Fit of "], plan[0].Units);  // elimination passes add to the estimate
  EXPECT_GT(plan[2].Units, 0);
  EXPECT_GE(display.BarPosition(), 900);
}

TEST(AnalysisRun, StopBeforeTheFitFoundAnythingLeavesNoResult) {
  TScratchFolder folder("vexo-run");
  TRonchiImageSet set;
  MakeSet(set, folder.Path(), false);
  TRonchiAnalysisRun run;
  std::string error;
  ASSERT_TRUE(run.Start(set, "", true, error)) << error;
  // Stop has to come between Start and Finish, so that Finish reports a stopped run and leaves the
  // sides in the set as they were.
  run.Stop();
  EXPECT_TRUE(run.StopRequested());
  EXPECT_EQ(run.Finish(set, 12), "Analysis stopped by the user after 0:12 - no result.");
  EXPECT_FALSE(run.HasResult);
  EXPECT_TRUE(run.Stopped);
  EXPECT_EQ(set.Item(1).Side, kSideBehind);  // nothing marked
  EXPECT_FALSE(set.Item(1).SideByFit);
}

TEST(AnalysisRun, SetThatCannotBeFittedStartsNothing) {
  TRonchiImageSet set;
  TRonchiAnalysisRun run;
  std::string error;
  EXPECT_FALSE(run.Start(set, "", false, error));
  EXPECT_EQ(error, "No image in the set.");
  EXPECT_EQ(run.Progress(), nullptr);
  EXPECT_EQ(RunBaseName("", ""), "Ronchi");
  EXPECT_EQ(RunBaseName("", "/photos/hill-8in_near-sphere_a.jpg"), "hill-8in_near-sphere_a");
  EXPECT_EQ(RunBaseName("/sets/mirror.ronchiset", "/photos/a.jpg"), "mirror");
}

TEST(FitPictures, CompositeSizeFollowsTheImageCount) {
  EnsureTestGuiApp();
  TRonchiObservations observations(3);
  TRonchiFitResult result;
  for (auto& o : observations) {
    o.Name = "x";
    o.Image = TDoubleImage(20, 20, 0.5);
    o.Mask = TByteMask(20, 20, 1);
  }
  result.Images.resize(3);
  result.Images[0].Z = -2.1234;
  struct TCase {
    int Images, Width, Height;
  };
  // The sizes follow from two columns: each column adds 468 px and each row 180 px to a fixed 10
  // px. Three images need a second row, hence 10 + 2 * 468 = 946 by 10 + 2 * 180 = 370.
  for (const TCase& c : {TCase{3, 946, 370}, TCase{1, 478, 190}, TCase{2, 946, 190}}) {
    SCOPED_TRACE(c.Images);
    const TRonchiObservations some(observations.begin(), observations.begin() + c.Images);
    const QImage picture = BuildFitsPicture(some, result);
    EXPECT_EQ(picture.width(), c.Width);
    EXPECT_EQ(picture.height(), c.Height);
  }
  EXPECT_TRUE(BuildFitsPicture({}, result).isNull());
  EXPECT_EQ(BuildImageFitPicture(observations, result, 0).size(), QSize(916, 308));
}

TEST(FitPictures, TileMapsTheRangeAndAveragesMaskedBlocks) {
  // 4 x 4 image reduced onto a 2 x 2 tile: each tile pixel is the mean of a
  // 2 x 2 block over the masked pixels only.
  TDoubleImage image(4, 4, 0.0);
  TByteMask mask(4, 4, 1);
  image.At(0, 0) = 1.0;  // block (0, 0): 1, 0, 0 and a masked-out 1
  image.At(1, 1) = 1.0;
  mask.At(1, 1) = 0;
  image.At(2, 2) = image.At(2, 3) = image.At(3, 2) = image.At(3, 3) = 2.0;  // above the range: white
  mask.At(0, 2) = mask.At(0, 3) = mask.At(1, 2) = mask.At(1, 3) = 0;        // fully masked block
  // At takes row then column, pixel takes x then y, so the masked block in rows 0-1 and columns
  // 2-3 is tile pixel (1, 0). The mean of 2 in the lower right block is clipped to the range end
  // 1.
  const QImage tile = RenderTile(image, &mask, 0, 1, 2, 2);
  EXPECT_EQ(qGray(tile.pixel(0, 0)), 85);   // 1/3
  EXPECT_EQ(tile.pixel(1, 0), qRgb(0, 0, 0));  // masked pixel stays black
  EXPECT_EQ(qGray(tile.pixel(1, 1)), 255);
  EXPECT_EQ(qGray(tile.pixel(0, 1)), 0);
}

}  // namespace

// Pictures of a mirror whose figure falls 160 nm over the outer 8 % of the
// radius (plus 100 nm of spherical aberration), measured and analysed with
// the validation as the window does it: the outer zone, which the analysed
// radius leaves out, is measured from the pictures, the edge reported and
// the reliability lowered by the validation's warning; the same mirror
// without the edge reports none and keeps its class.
TEST(AnalysisRun, TurnedEdgeFromThePicturesIsReportedAndFlagged) {
  for (const double edge : {-160.0, 0.0}) {
    SCOPED_TRACE(edge);
    TScratchFolder folder("vexo-edge");
    TRonchiImageSet set;
    std::string error;
    ASSERT_TRUE(MakeEdgeSet(set, folder.Path(), {.Edge = edge}, error)) << error;
    TRonchiAnalysisRun run;
    ASSERT_TRUE(run.Start(set, "", true, error)) << error;
    const std::string status = run.Finish(set, 1);
    ASSERT_TRUE(run.HasResult) << status;
    ASSERT_TRUE(run.Validated);
    const TRonchiResultSummary& summary = run.Summary;
    ASSERT_TRUE(summary.Edge.Measured);
    std::printf("edge %.0f nm: zone from %.2f, departure %.1f +- %.1f nm, %s\n", edge, summary.Edge.ZoneStart,
                summary.Edge.DepartureNm, summary.Edge.SigmaNm, summary.ReliabilityText.c_str());
    if (edge == 0) {
      EXPECT_FALSE(summary.Edge.Found);
      EXPECT_GE(summary.Reliability, kReliabilityNormal) << summary.ReliabilityText;
      continue;
    }
    EXPECT_TRUE(summary.Edge.Found);
    EXPECT_LT(summary.Edge.DepartureNm, -100);
    EXPECT_EQ(TurnedEdgeText(summary.Edge).rfind("turned-down edge: the outer ", 0), 0u);
    EXPECT_LE(summary.Reliability, kReliabilityLimited) << summary.ReliabilityText;
    EXPECT_TRUE(run.Validation.StructureWarning) << run.Validation.Summary;
  }
}
