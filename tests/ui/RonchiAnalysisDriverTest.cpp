/*
 * Runs the analysis driver against the fake window through the ways a run can go: finished with a
 * result on both pages, refused before the worker starts, or stopped by the user. Each case makes
 * its own TFakeWindow, calls Analyze and then reads the status, page and boxes left behind. A
 * started run goes on in the background, so its outcome is checked only after WaitForTheEnd.
 */
#include "ui/RonchiAnalysisDriver.h"

#include <gtest/gtest.h>

#include "support/ui/FakeRunWindow.h"

namespace {

TEST(AnalysisDriver, AnalyzeShowsTheResultOnBothPages) {
  TFakeWindow w;
  // One side is given and one is unknown, so the fit has to decide the side of image 2 itself.
  w.MakeSet({kSideBefore, kSideUnknown});
  w.Set.Settings.Validate = false;  // the side search is the long part here
  EXPECT_FALSE(w.Bar->isVisibleTo(&w.Window));
  w.Driver->Analyze();
  ASSERT_TRUE(w.Driver->Running());
  EXPECT_TRUE(w.Bar->isVisibleTo(&w.Window));
  EXPECT_TRUE(w.StopButton->isVisibleTo(&w.Window));
  EXPECT_EQ(w.Bar->maximum(), 1000);
  EXPECT_TRUE(w.Status.startsWith("Fitting ...")) << w.Status.toStdString();
  EXPECT_FALSE(w.Driver->CanClose());  // the stop-and-close question answered with Cancel
  EXPECT_EQ(w.Boxes.value(0), "Ronchi analysis: Stop and close?");
  EXPECT_TRUE(w.Driver->Running());
  ASSERT_TRUE(w.WaitForTheEnd());
  EXPECT_TRUE(w.Driver->HasResult());
  EXPECT_TRUE(w.Driver->CanClose());
  EXPECT_FALSE(w.Bar->isVisibleTo(&w.Window));
  EXPECT_TRUE(w.Status.startsWith("Done in ")) << w.Status.toStdString();
  EXPECT_TRUE(w.Status.contains("Side of focus chosen automatically: 2 behind (cost ratio ")) << w.Status.toStdString();
  EXPECT_EQ(w.Refreshes, 1);
  EXPECT_TRUE(w.Set.Item(1).SideByFit);
  EXPECT_EQ(w.Page, "Result");
  EXPECT_EQ(w.ResultPage->ModeGrid()->rowCount(), int(w.Driver->Run().Result.Modes.size()));
  EXPECT_FALSE(w.ResultPage->MapPicture()->Image().isNull());
  EXPECT_EQ(w.FitPage->ImageList()->count(), 2);
  EXPECT_EQ(w.FitPage->Chosen(), 1);  // the observation of the selected image

  w.Driver->ClearResult();  // as after any edit of the set
  EXPECT_FALSE(w.Driver->HasResult());
  EXPECT_EQ(w.ResultPage->ModeGrid()->rowCount(), 0);
  EXPECT_EQ(w.FitPage->ImageList()->count(), 0);
}

TEST(AnalysisDriver, ChecksBeforeTheWorkerStarts) {
  {
    SCOPED_TRACE("settings not usable");
    TFakeWindow w;
    w.MakeSet({kSideBefore, kSideBehind});
    w.SettingsOk = false;
    w.Driver->Analyze();
    EXPECT_FALSE(w.Driver->Running());
    EXPECT_EQ(w.Boxes, QStringList{"Ronchi analysis: Aperture [mm]: not a number."});
  }
  {
    SCOPED_TRACE("no fit input");
    TFakeWindow w;
    // Without MakeSet the set is empty; the refusal must appear both as a box and in the status
    // line.
    w.Driver->Analyze();
    EXPECT_FALSE(w.Driver->Running());
    EXPECT_EQ(w.Boxes, QStringList{"Ronchi analysis: No image in the set."});
    EXPECT_EQ(w.Status, "No image in the set.");
  }
  {
    SCOPED_TRACE("No to the side question");
    TFakeWindow w;
    w.MakeSet({kSideBefore, kSideBefore});
    for (TRonchiImageEntry& e : w.Set.Items) e.SideEntered = false;
    w.Answer = false;
    // Page starts as "Input", so it is moved away first; otherwise the last check of this block
    // would pass without the driver doing anything.
    w.Page = "Result";
    w.Driver->Analyze();
    EXPECT_FALSE(w.Driver->Running());
    ASSERT_EQ(w.Boxes.size(), 1);
    EXPECT_TRUE(w.Boxes[0].startsWith("Side of focus: All 2 images are evaluated before focus"));
    EXPECT_TRUE(w.Boxes[0].endsWith(".\n\nAnalyze anyway?"));
    EXPECT_TRUE(w.Status.startsWith("All 2 images are evaluated before focus"));
    EXPECT_EQ(w.Page, "Input");
  }
}

TEST(AnalysisDriver, FourUnknownSidesNameTheCombinationsAndStopLeavesNoResult) {
  TFakeWindow w;
  // Each unknown side doubles the work: 2 x 2 x 2 x 2 = 16 combinations, the number in the status
  // text.
  w.MakeSet({kSideUnknown, kSideUnknown, kSideUnknown, kSideUnknown});
  w.Driver->Analyze();
  ASSERT_TRUE(w.Driver->Running());
  EXPECT_TRUE(w.Status.startsWith("Fitting ... the side of focus of 4 images is decided automatically (16 "
                                  "combinations) - this may take minutes; entering the sides is faster."))
      << w.Status.toStdString();
  EXPECT_TRUE(w.Driver->CanStop());
  w.Driver->Stop();
  // Stop is only a request: the run stays busy until WaitForTheEnd returns, and a second stop is
  // not offered meanwhile.
  EXPECT_FALSE(w.Driver->CanStop());
  EXPECT_EQ(w.Status, "Stopping ...");
  ASSERT_TRUE(w.WaitForTheEnd());
  EXPECT_FALSE(w.Driver->HasResult());
  EXPECT_TRUE(w.Status.startsWith("Analysis stopped by the user after ")) << w.Status.toStdString();
  EXPECT_TRUE(w.Status.endsWith(" - no result."));
  EXPECT_TRUE(w.Boxes.isEmpty());
  EXPECT_EQ(w.ResultPage->ModeGrid()->rowCount(), 0);
}

}  // namespace
