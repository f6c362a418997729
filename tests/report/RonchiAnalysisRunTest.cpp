#include "report/RonchiAnalysisRun.h"

#include <gtest/gtest.h>

#include <cmath>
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
  EXPECT_EQ(d.Text(), "Fit - 33 %, about 0:20 remaining (total 0:10)");
  EXPECT_EQ(d.BarPosition(), 333);
  // A total that grows within the same caption never moves the bar back.
  ASSERT_TRUE(d.Update(Snap("Fit", 1, 6), false, 111));
  EXPECT_EQ(d.BarPosition(), 333);
  // A new caption starts the bar and the estimate afresh; 2 % shows no estimate.
  ASSERT_TRUE(d.Update(Snap("Validation: 21 re-fits", 2, 100, 1, 21), true, 130));
  EXPECT_EQ(d.Text(), "Stopping ... Validation: 21 re-fits (1 / 21 done) - 2 % (total 0:30)");
  EXPECT_EQ(d.BarPosition(), 20);
}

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

TEST(AnalysisRun, StopBeforeTheFitFoundAnythingLeavesNoResult) {
  TScratchFolder folder("vexo-run");
  TRonchiImageSet set;
  MakeSet(set, folder.Path(), false);
  TRonchiAnalysisRun run;
  std::string error;
  ASSERT_TRUE(run.Start(set, "", true, error)) << error;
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
  EXPECT_EQ(RunBaseName("", {}), "Ronchi");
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
