// Analyze, Stop and the result pages in the main window.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QRadioButton>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <memory>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiInputPage.h"

namespace {

// Drives the main window through whole analysis runs on a small simulated image set. Each test
// writes and opens a set with OpenSet, triggers Analyze, and then reads the outcome from the
// driver, the status line, the actions and the pages. A run goes on after the trigger returns, so
// tests that let one start call WaitForTheEnd before they look at its result. Tests where Analyze
// is refused go through AnswerBoxes instead, which answers the message box and returns what it
// showed.
class AnalysisInTheWindow : public testing::Test {
 protected:
  // The window is really shown because the tests ask isVisible() of its children, which is false
  // while the parent window is hidden. The settings file lies in the scratch folder, so a run of
  // the tests does not depend on settings stored elsewhere.
  void SetUp() override {
    form_ = std::make_unique<TRonchiAnalysisForm>(nullptr, QString::fromStdString(SettingsFileIn(folder_.Path())));
    form_->resize(1200, 721);
    form_->show();
    driver_ = form_->findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
    ASSERT_NE(driver_, nullptr);
  }
  // Opens the small simulated set with these sides in the window.
  void OpenSet(const std::vector<int>& sides, bool sidesEntered = true, bool validate = true) {
    // The set goes through a file rather than straight into the form, so the images are loaded the
    // way the window loads a saved set.
    TRonchiImageSet set;
    std::string message;
    ASSERT_TRUE(MakeRunSet(set, folder_.Path(), sides, message)) << message;
    set.Settings.Validate = validate;
    // An unknown side never counts as entered, whatever sidesEntered says. {kSideBefore,
    // kSideUnknown} with sidesEntered true gives true and false, which leaves the side of the
    // second image to the fit.
    for (TRonchiImageEntry& e : set.Items) e.SideEntered = sidesEntered && e.Side != kSideUnknown;
    SaveToFile(set, folder_.File("run.ronchiset"));
    form_->OpenSet(folder_.File("run.ronchiset"));
    ASSERT_EQ(form_->ImageSet().Count(), int(sides.size()));
    ASSERT_TRUE(form_->ActAnalyze->isEnabled());
  }
  // Keeps the event loop turning while it waits, so the window goes on handling events. Returns
  // false if the driver is still busy after 600000 ms, ten minutes.
  bool WaitForTheEnd() { return QTest::qWaitFor([this] { return !driver_->Busy(); }, 600000); }
  QString Status() const { return form_->StatusText(); }
  QWidget* Current() const { return form_->Pages()->currentWidget(); }
  bool ResultActions() const {
    return form_->ActProtocol->isEnabled() && form_->ActSaveProtocol->isEnabled() && form_->ActExportWft->isEnabled();
  }
  // Not the negation of ResultActions(): both demand that the three actions agree, so a mixed
  // state, say only the export enabled, fails either check.
  bool NoResultActions() const {
    return !form_->ActProtocol->isEnabled() && !form_->ActSaveProtocol->isEnabled() && !form_->ActExportWft->isEnabled();
  }
  auto* ResultPage() const { return form_->findChild<TRonchiResultPage*>("ResultPage"); }
  auto* FitPage() const { return form_->findChild<TRonchiFitPage*>("FitPage"); }

  // Declared before form_ and therefore destroyed after it: the folder with the settings and the
  // set outlives the window that uses them.
  TScratchFolder folder_{"ui-run-form"};
  std::unique_ptr<TRonchiAnalysisForm> form_;
  // Found among the children of form_, which owns it; valid only as long as the form lives.
  TRonchiAnalysisDriver* driver_ = nullptr;
};

TEST_F(AnalysisInTheWindow, AnalyzeShowsTheResultAndAnEditClearsIt) {
  OpenSet({kSideBefore, kSideUnknown}, true, false);  // "Validate (slower)" off
  ASSERT_NE(ResultPage(), nullptr);
  ASSERT_NE(FitPage(), nullptr);
  EXPECT_FALSE(form_->ProgressBar()->isVisible());
  form_->ActAnalyze->trigger();
  ASSERT_TRUE(driver_->Running());
  EXPECT_TRUE(form_->ProgressBar()->isVisible());
  EXPECT_TRUE(form_->StopButton()->isVisible());
  EXPECT_TRUE(form_->ActStop->isEnabled());
  EXPECT_FALSE(form_->ActAnalyze->isEnabled());
  // Closing asks to stop first; Cancel keeps the window and the run.
  bool closed = true;
  // closed starts as true, so the false checked next can only come from close() being refused.
  const TShownBox box = AnswerBoxes([&] { closed = form_->close(); }, QMessageBox::Cancel);
  EXPECT_FALSE(closed);
  EXPECT_EQ(box.Title, "Ronchi analysis");
  EXPECT_TRUE(box.Text.startsWith("The calculation is still running.")) << box.Text.toStdString();
  ASSERT_TRUE(WaitForTheEnd());

  ASSERT_TRUE(driver_->HasResult()) << Status().toStdString();
  EXPECT_FALSE(driver_->Run().Validated);
  EXPECT_TRUE(Status().startsWith("Done in ")) << Status().toStdString();
  EXPECT_TRUE(Status().contains("Side of focus chosen automatically: 2 behind")) << Status().toStdString();
  EXPECT_FALSE(form_->ProgressBar()->isVisible());
  EXPECT_FALSE(form_->ActStop->isEnabled());
  EXPECT_TRUE(ResultActions());
  EXPECT_EQ(Current(), ResultPage());
  // Rows count from 0, so row 1 is the second image, the one opened with an unknown side.
  EXPECT_EQ(form_->InputPage()->Grid->item(1, 4)->text(), "behind (fit)");  // the side the fit chose
  const TRonchiAnalysisRun& run = driver_->Run();
  ASSERT_EQ(ResultPage()->ModeGrid()->rowCount(), int(run.Result.Modes.size()));
  // Modes that were not measured are skipped; for the others the grid text must match the run's
  // number to one decimal, so 12.34 would read "12.3".
  for (size_t i = 0; i < run.Result.Modes.size(); ++i)
    if (run.Result.ModeMeasured[i]) {
      EXPECT_EQ(ResultPage()->ModeGrid()->item(int(i), 1)->text().toStdString(),
                StrFormat("%.1f", run.Result.Modes[i].Coefficient));
      EXPECT_EQ(ResultPage()->ModeGrid()->item(int(i), 2)->text().toStdString(),
                StrFormat("%.1f", run.Result.Sigma[i]));  // not validated: the statistical sigma
    }
  EXPECT_EQ(FitPage()->ImageList()->count(), 2);

  // Any edit of the set discards the result.
  form_->SelectImage(1);
  // Removes the image selected just before, which leaves one of two.
  form_->InputPage()->RemoveButton->click();
  EXPECT_EQ(form_->ImageSet().Count(), 1);
  EXPECT_FALSE(driver_->HasResult());
  EXPECT_TRUE(NoResultActions());
  EXPECT_EQ(ResultPage()->ModeGrid()->rowCount(), 0);
  EXPECT_TRUE(ResultPage()->Summary()->toPlainText().isEmpty());
  EXPECT_EQ(FitPage()->ImageList()->count(), 0);
  closed = false;
  AnswerBoxes([&] { closed = form_->close(); }, QMessageBox::Discard);  // the removed image is not saved
  EXPECT_TRUE(closed);
}

TEST_F(AnalysisInTheWindow, StopDuringTheFitLeavesNoResult) {
  OpenSet({kSideBefore, kSideBehind});
  form_->ActAnalyze->trigger();
  ASSERT_TRUE(driver_->Running());
  // Clicked before the event loop runs again, so the stop request comes right at the start of the
  // run.
  form_->StopButton()->click();
  EXPECT_FALSE(form_->ActStop->isEnabled());  // a stop was requested
  ASSERT_TRUE(WaitForTheEnd());
  EXPECT_FALSE(driver_->HasResult());
  // The open prefix leaves room for the time: "0:03" passes, "0:12" does not.
  EXPECT_TRUE(Status().startsWith("Analysis stopped by the user after 0:0")) << Status().toStdString();
  EXPECT_TRUE(Status().endsWith(" - no result."));
  EXPECT_TRUE(NoResultActions());
  EXPECT_TRUE(form_->ActAnalyze->isEnabled());
}

TEST_F(AnalysisInTheWindow, StopDuringTheValidationKeepsTheResult) {
  OpenSet({kSideBefore, kSideBehind});
  // The stop is tied to the progress text, not to a delay, so it falls into the validation however
  // fast the machine is. The hook has to be set before Analyze is triggered, and the set must have
  // validation on, which is OpenSet's default.
  driver_->Controller().SetWorkerHook([this](const std::string& text) {
    if (text.starts_with("Validating")) driver_->Controller().Run().Progress()->RequestCancel();
  });
  form_->ActAnalyze->trigger();
  ASSERT_TRUE(WaitForTheEnd());
  ASSERT_TRUE(driver_->HasResult());
  EXPECT_TRUE(Status().endsWith(" The validation was stopped by the user - the result is NOT validated."))
      << Status().toStdString();
  EXPECT_TRUE(ResultActions());
  // Looks at the first line of the summary only.
  EXPECT_TRUE(ResultPage()->Summary()->toPlainText().section('\n', 0, 0).endsWith("  (not validated)"));
}

TEST_F(AnalysisInTheWindow, NoToTheSideQuestionStartsNothing) {
  OpenSet({kSideBefore, kSideBefore}, false);
  // Leaves the input page first; otherwise the later check that it is the current page would pass
  // without any switch.
  form_->Pages()->setCurrentIndex(3);
  const TShownBox box = AnswerBoxes([&] { form_->ActAnalyze->trigger(); }, QMessageBox::No);
  EXPECT_EQ(box.Count, 1);
  EXPECT_EQ(box.Title, "Side of focus");
  EXPECT_TRUE(box.Text.endsWith("\n\nAnalyze anyway?"));
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(Current(), form_->InputPage());
  EXPECT_TRUE(Status().startsWith("All 2 images are evaluated before focus")) << Status().toStdString();
  EXPECT_TRUE(form_->ActAnalyze->isEnabled());
}

TEST_F(AnalysisInTheWindow, SettingsThatCannotBeReadAreReportedInABox) {
  OpenSet({kSideBefore, kSideBehind});
  auto* aperture = form_->InputPage()->findChild<QLineEdit*>("ApertureEdit");
  ASSERT_NE(aperture, nullptr);
  // Text that is no number makes reading the settings fail, so the run must not start.
  aperture->setText("abc");
  const TShownBox box = AnswerBoxes([&] { form_->ActAnalyze->trigger(); });
  EXPECT_EQ(box.Title, "Ronchi analysis");
  EXPECT_FALSE(box.Text.isEmpty());
  EXPECT_FALSE(driver_->Running());
}

TEST_F(AnalysisInTheWindow, DoublePassAtTheCentreIsReportedInABox) {
  OpenSet({kSideBefore, kSideBehind});
  TRonchiInputPage* page = form_->InputPage();
  // Real mouse clicks change the controls as a user would. Either choice alone is not what the box
  // reports; it is the two together.
  QTest::mouseClick(page->DoublePassCheck, Qt::LeftButton);
  QTest::mouseClick(page->AtCentreRadio, Qt::LeftButton);
  const TShownBox box = AnswerBoxes([&] { form_->ActAnalyze->trigger(); });
  EXPECT_EQ(box.Title, "Ronchi analysis");
  EXPECT_EQ(box.Text, "Autocollimation (double pass) and a test at the centre of curvature exclude each other.");
  EXPECT_FALSE(driver_->Running());
  EXPECT_EQ(Current(), form_->InputPage());
}

}  // namespace
