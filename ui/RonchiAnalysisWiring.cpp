/*
 * Puts the Fit and Result pages into the window and joins a new driver to it. The driver receives
 * the window as a bundle of pointers and callbacks, and reports back through them; the form's
 * signals carry Analyze, Stop and the clearing of a result to the driver. An event filter lets the
 * driver refuse the closing of the window.
 */
#include "ui/RonchiAnalysisWiring.h"

#include <QCloseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiInputPage.h"

namespace {

// Closing during a run: the driver asks to stop first (or refuses in test and batch runs).
class TCloseGuard : public QObject {
 public:
  TCloseGuard(TRonchiAnalysisDriver* driver, QObject* parent) : QObject(parent), driver_(driver) {}
  // CanClose may ask the user, so it is called for Close events only. Returning true keeps a
  // refused event from the form's own closeEvent, and ignore() tells Qt that the window stays
  // open.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && !driver_->CanClose()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  TRonchiAnalysisDriver* driver_;
};

}  // namespace

TRonchiAnalysisDriver* ConnectAnalysis(TRonchiAnalysisForm& form) {
  auto* fitPage = new TRonchiFitPage(form.Pages());
  auto* resultPage = new TRonchiResultPage(form.Pages());
  form.ReplacePage("FitPage", fitPage, "Fit");
  form.ReplacePage("ResultPage", resultPage, "Result");

  TRonchiRunView view;
  view.Set = &form.ImageSet();
  view.Document = &form.Document();
  view.Window = &form;
  view.ProgressBar = form.ProgressBar();
  view.StopButton = form.StopButton();
  view.FitPage = fitPage;
  view.ResultPage = resultPage;
  // TestRun is read at each call, so setting it after the wiring still takes effect.
  view.Interactive = [&form] { return !form.TestRun; };
  view.CanAnalyse = [&form] { return form.CanAnalyse(); };
  view.ReadSettings = [&form](std::string& message) { return form.ReadSettings(message); };
  view.SetFile = [&form] { return form.SetFileName(); };
  view.Selected = [&form] { return form.Selected(); };
  view.ShowStatus = [&form](const QString& text) { form.SetStatus(text); };
  view.ShowInputPage = [&form] { form.Pages()->setCurrentWidget(form.InputPage()); };
  view.ShowResultPage = [&form, resultPage] { form.Pages()->setCurrentWidget(resultPage); };
  view.RefreshAll = [&form] { form.RefreshAll(); };
  view.UpdateEnabling = [&form] {
    // The driver is built from this view, so no pointer to it can be captured here. It is looked
    // up by name among the form's direct children instead; renaming or reparenting it would
    // silently stop the updates.
    const auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver", Qt::FindDirectChildrenOnly);
    if (!driver) return;  // still being made
    form.SetResultPresent(driver->HasResult());
    form.SetRunState(driver->Busy(), driver->CanStop());
  };
  auto* driver = new TRonchiAnalysisDriver(view, &form);
  QObject::connect(&form, &TRonchiAnalysisForm::AnalyzeRequested, driver, &TRonchiAnalysisDriver::Analyze);
  QObject::connect(&form, &TRonchiAnalysisForm::StopRequested, driver, &TRonchiAnalysisDriver::Stop);
  QObject::connect(&form, &TRonchiAnalysisForm::ResultCleared, driver, &TRonchiAnalysisDriver::ClearResult);
  // The Geometry page names a circle the fit matched to its rim.
  QObject::connect(driver, &TRonchiAnalysisDriver::ResultChanged, &form, [&form](bool hasResult) {
    if (hasResult) form.RefreshGeometry();
  });
  // The guard is a child of the driver and goes with it, so the filter cannot outlive the pointer
  // it holds.
  form.installEventFilter(new TCloseGuard(driver, driver));
  return driver;
}
