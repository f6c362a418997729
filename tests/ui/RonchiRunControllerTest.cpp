/*
 * Drives the run controller through its progress display and through whole analysis runs, with a
 * replaceable clock so that times in the texts are exact. RunToEnd is the common path of the run
 * tests: it connects to the signals, calls Start, and inside the WorkerDone handler calls Finish,
 * whose text ends the wait. Stopping is tried straight after Start and again when the validation
 * is announced, since the first leaves no result and the second keeps the fit.
 */
#include "ui/RonchiRunController.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"

namespace {

TRonchiProgress::TSnapshot Snap(const std::string& caption, int position, int total) {
  return {.Caption = caption, .Position = position, .Total = total};
}

TEST(RunController, ProgressLineAndBarFollowTheClock) {
  double now = 100;
  TRonchiRunController controller;
  controller.SetClock([&] { return now; });
  // Totals count from this reset at 100, the remaining time from the first snapshot of the current
  // caption.
  controller.ResetDisplay();
  QSignalSpy spy(&controller, &TRonchiRunController::ProgressChanged);
  const auto last = [&] { return std::pair(spy.last()[0].toInt(), spy.last()[1].toString().toStdString()); };
  controller.ShowSnapshot(Snap("", 5, 10), false);
  EXPECT_EQ(spy.count(), 0);  // nothing before a caption
  controller.ShowSnapshot(Snap("Fit", 0, 3), false);
  now = 110;
  // One third took 10 s, so the other two thirds are put at 20 s; the bar counts in thousandths,
  // hence 333.
  controller.ShowSnapshot(Snap("Fit", 1, 3), false);
  EXPECT_EQ(last(), std::pair(333, std::string("Fit - 33 %, about 0:20 remaining (total 0:10)")));
  now = 111;
  controller.ShowSnapshot(Snap("Fit", 1, 6), false);  // the fraction falls: the bar stays
  EXPECT_EQ(last().first, 333);
  now = 115;
  controller.ShowSnapshot(Snap("Validation", 2, 100), false);  // a new caption starts afresh; 2 %: no estimate
  EXPECT_EQ(last(), std::pair(20, std::string("Validation - 2 % (total 0:15)")));
  now = 118;
  // Half of this caption's work took 118 - 115 = 3 s, so about 3 s remain, while the total runs on
  // from 100 to 18 s.
  controller.ShowSnapshot(Snap("Validation", 50, 100), true);
  EXPECT_EQ(last(), std::pair(500, std::string("Stopping ... Validation - 50 %, about 0:03 remaining (total 0:18)")));
}

struct TRunOutcome {
  QStringList Statuses;  // status texts, "<done>" where WorkerDone came
  bool EndedAtDone = false;
  std::string Status;    // the status line of Finish
};

// Runs Set to its end through the controller; Stop is pressed at once when StopAtStart.
TRunOutcome RunToEnd(TRonchiRunController& controller, TRonchiImageSet& set, bool validate, bool stopAtStart,
                     double* clock = nullptr) {
  TRunOutcome out;
  // Receiver of both connections. It is destroyed when RunToEnd returns, which ends them;
  // otherwise the controller, which lives on in the caller, would keep lambdas that refer to dead
  // locals.
  QObject context;
  QObject::connect(&controller, &TRonchiRunController::StatusText, &context,
                   [&](const QString& text) { out.Statuses << text; });
  QObject::connect(&controller, &TRonchiRunController::WorkerDone, &context, [&] {
    out.Statuses << "<done>";
    out.EndedAtDone = controller.Run().WorkerEnded() && !controller.Running();
    // Moved before Finish, so that the elapsed time in its text covers the step: from 0 to 12
    // gives 0:12.
    if (clock) *clock += 12;
    out.Status = controller.Finish(set);
  });
  std::string error;
  EXPECT_TRUE(controller.Start(set, "", validate, error)) << error;
  EXPECT_TRUE(controller.Running());
  EXPECT_TRUE(controller.Timer()->isActive());
  if (stopAtStart) controller.Stop();
  // The wait handles events, so the signals above can arrive during it; ten minutes is the limit.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !out.Status.empty(); }, 600000));
  EXPECT_FALSE(controller.Timer()->isActive());
  return out;
}

TEST(RunController, StatusTextsInOrderThenWorkerDoneAfterTheWorker) {
  TScratchFolder folder("vexo-ui-run");
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  TRonchiRunController controller;
  const TRunOutcome out = RunToEnd(controller, set, true, false);
  EXPECT_EQ(out.Statuses, (QStringList{"Fitting 2 Ronchigram(s) ...",
                                       "Validating the result (re-fits with perturbed set-up, may take minutes) ...",
                                       "<done>"}));
  EXPECT_TRUE(out.EndedAtDone);
  EXPECT_TRUE(controller.Run().HasResult);
  EXPECT_TRUE(controller.Run().Validated);
  EXPECT_EQ(out.Status.rfind("Done in ", 0), 0u) << out.Status;
  EXPECT_TRUE(out.Status.ends_with(".")) << out.Status;
  EXPECT_TRUE(controller.Run().OpticalData.Valid);
}

TEST(RunController, StopDuringTheFitLeavesNoResultWithTheElapsedTime) {
  TScratchFolder folder("vexo-ui-run");
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  double now = 0;
  TRonchiRunController controller;
  controller.SetClock([&] { return now; });
  const TRunOutcome out = RunToEnd(controller, set, true, true, &now);
  EXPECT_TRUE(out.Statuses.contains("Stopping ..."));
  EXPECT_EQ(out.Status, "Analysis stopped by the user after 0:12 - no result.");
  EXPECT_FALSE(controller.Run().HasResult);
}

TEST(RunController, StopDuringTheValidationKeepsTheFit) {
  TScratchFolder folder("vexo-ui-run");
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  TRonchiRunController controller;
  // The cancel is requested when the validation announces itself, so the fit is already complete
  // and its result must stay.
  controller.SetWorkerHook([&](const std::string& text) {
    if (text.starts_with("Validating")) controller.Run().Progress()->RequestCancel();
  });
  const TRunOutcome out = RunToEnd(controller, set, true, false);
  EXPECT_TRUE(controller.Run().HasResult);
  EXPECT_FALSE(controller.Run().Validated);
  EXPECT_TRUE(out.Status.ends_with(" The validation was stopped by the user - the result is NOT validated."))
      << out.Status;
}

TEST(RunController, SetThatCannotBeFittedStartsNoTimer) {
  TRonchiImageSet set;
  TRonchiRunController controller;
  std::string error;
  // An empty set makes Start return false with a text in error, and the controller stays idle.
  EXPECT_FALSE(controller.Start(set, "", false, error));
  EXPECT_EQ(error, "No image in the set.");
  EXPECT_FALSE(controller.Running());
  EXPECT_FALSE(controller.Timer()->isActive());
}

}  // namespace
