#include "ui/RonchiAnalysisDriver.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <memory>

#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"

namespace {

// The pieces of a main window the driver works with, and what it did to them.
struct TFakeWindow {
  QWidget Window;
  QProgressBar* Bar = new QProgressBar(&Window);
  QPushButton* StopButton = new QPushButton("Stop", &Window);
  TRonchiFitPage* FitPage = new TRonchiFitPage(&Window);
  TRonchiResultPage* ResultPage = new TRonchiResultPage(&Window);
  TRonchiImageSet Set;
  QString Status, Page = "Input";
  QStringList Boxes;         // "title: text" of every box shown
  bool Answer = true;        // answer to a Yes/No question
  bool SettingsOk = true;
  int Refreshes = 0;
  std::unique_ptr<TRonchiAnalysisDriver> Driver;

  TFakeWindow() {
    Window.resize(1200, 700);
    FitPage->resize(1180, 560);
    ResultPage->resize(1180, 560);
    TRonchiRunView view;
    view.Set = &Set;
    view.Window = &Window;
    view.ProgressBar = Bar;
    view.StopButton = StopButton;
    view.FitPage = FitPage;
    view.ResultPage = ResultPage;
    view.ReadSettings = [this](std::string& message) {
      message = "Aperture [mm]: not a number.";
      return SettingsOk;
    };
    view.Selected = [] { return 1; };
    view.ShowStatus = [this](const QString& text) { Status = text; };
    view.ShowInputPage = [this] { Page = "Input"; };
    view.ShowResultPage = [this] { Page = "Result"; };
    view.RefreshAll = [this] { ++Refreshes; };
    view.AskYesNo = [this](const QString& title, const QString& text) {
      Boxes << title + ": " + text;
      return Answer;
    };
    view.ShowError = [this](const QString& title, const QString& text) { Boxes << title + ": " + text; };
    Driver = std::make_unique<TRonchiAnalysisDriver>(view);
  }
  void MakeSet(const std::vector<int>& sides) {
    TScratchFolder* folder = new TScratchFolder("vexo-ui-driver");
    folders.emplace_back(folder);
    std::string message;
    ASSERT_TRUE(MakeRunSet(Set, folder->Path(), sides, message)) << message;
  }
  bool WaitForTheEnd() {
    return QTest::qWaitFor([this] { return !Driver->Busy(); }, 60000);
  }
  std::vector<std::unique_ptr<TScratchFolder>> folders;
};

TEST(AnalysisDriver, AnalyzeShowsTheResultOnBothPages) {
  TFakeWindow w;
  w.MakeSet({kSideBefore, kSideUnknown});
  EXPECT_FALSE(w.Bar->isVisibleTo(&w.Window));
  w.Driver->Analyze();
  ASSERT_TRUE(w.Driver->Running());
  EXPECT_TRUE(w.Bar->isVisibleTo(&w.Window));
  EXPECT_TRUE(w.StopButton->isVisibleTo(&w.Window));
  EXPECT_EQ(w.Bar->maximum(), 1000);
  EXPECT_TRUE(w.Status.startsWith("Fitting ...")) << w.Status.toStdString();
  EXPECT_FALSE(w.Driver->CanClose());
  EXPECT_EQ(w.Boxes.value(0),
            "Ronchi analysis: The calculation is still running - stop it with the Stop button (bottom right) first.");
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
  w.MakeSet({kSideUnknown, kSideUnknown, kSideUnknown, kSideUnknown});
  w.Driver->Analyze();
  ASSERT_TRUE(w.Driver->Running());
  EXPECT_TRUE(w.Status.startsWith("Fitting ... the side of focus of 4 images is decided automatically (16 "
                                  "combinations) - this may take minutes; entering the sides is faster."))
      << w.Status.toStdString();
  EXPECT_TRUE(w.Driver->CanStop());
  w.Driver->Stop();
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
