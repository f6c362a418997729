/*
 * Builds a TRonchiRunView from bare widgets and lambdas and hands it to a real
 * TRonchiAnalysisDriver, so that a run needs no main window. The lambdas write into the fields of
 * TFakeWindow and take their answers from its flags at the moment of the call, so a test may set a
 * flag any time before the question comes.
 */
#include "support/ui/FakeRunWindow.h"

#include <gtest/gtest.h>

#include <QTest>

#include "support/report/RonchiRunFixture.h"

TFakeWindow::TFakeWindow() {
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
  // The message is filled in even when SettingsOk is true; the return value alone decides.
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
  view.AskStopAndClose = [this] {
    Boxes << "Ronchi analysis: Stop and close?";
    return StopAndClose;
  };
  Driver = std::make_unique<TRonchiAnalysisDriver>(view);
}

void TFakeWindow::MakeSet(const std::vector<int>& sides) {
  std::string message;
  ASSERT_TRUE(MakeRunSet(Set, Folder.Path(), sides, message)) << message;
}

bool TFakeWindow::WaitForTheEnd() {
  // qWaitFor processes events while it waits, so queued signals and timers are still delivered.
  return QTest::qWaitFor([this] { return !Driver->Busy(); }, 600000);
}
