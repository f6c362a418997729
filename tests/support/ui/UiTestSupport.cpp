/*
 * Helps window tests act as a user would and gives them finished runs to show. Pictures are
 * rendered through the image-set fixtures, files are dropped by sending the drag events directly,
 * and message boxes are answered from a timer while the tested action is still blocked in them.
 * The last functions fill an analysis run, by copying another or with fixed numbers, so that no
 * fit has to be computed.
 */
#include "support/ui/UiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "report/RonchiAnalysisRun.h"
#include "support/imageset/RonchiSetFixtures.h"

std::vector<std::string> WriteRonchigrams(const std::string& folder, int count, bool turned, const std::string& name) {
  std::vector<double> normals;
  // With turned set, every second picture has its line normal at 90 deg; otherwise all are at 0.
  for (int i = 0; i < count; ++i) normals.push_back(turned && i % 2 == 1 ? 90 : 0);
  const TRonchiSimScene scene = SmallScene(normals);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(WriteSimPng(scene, i, folder, name + std::to_string(i + 1) + ".png"));
  return paths;
}

void DropFiles(QWidget* target, const std::vector<std::string>& files) {
  QMimeData data;
  QList<QUrl> urls;
  for (const std::string& f : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f)));
  data.setUrls(urls);
  const QPoint at = target->rect().center();
  // The enter event goes first, as in a real drag, so the target's enter handler runs before its
  // drop handler.
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

// A modal box blocks action() in its own event loop, but timers still fire there, so the timer can
// find the box and close it. Boxes shown one after another are each answered; Title and Text keep
// the last one, and Count tells how many there were.
TShownBox AnswerBoxes(const std::function<void()>& action, int button) {
  TShownBox shown;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shown.Title = box->windowTitle();
    shown.Text = box->text();
    ++shown.Count;
    // With button 0, or a button the box does not have, the box is rejected instead, so action()
    // is not left waiting.
    if (button != 0 && box->button(QMessageBox::StandardButton(button)) != nullptr)
      box->button(QMessageBox::StandardButton(button))->click();
    else
      box->reject();
  });
  timer.start();
  action();
  timer.stop();
  return shown;
}

std::string SettingsFileIn(const std::string& folder) { return folder + "/VexoRonchi.cfg"; }

// Members are copied one by one, so a member added to the run reaches the copy only when it is
// also listed here.
void CopyRunResult(const TRonchiAnalysisRun& from, TRonchiAnalysisRun& to) {
  to.Observations = from.Observations;
  to.SideUnknown = from.SideUnknown;
  to.EntryIndex = from.EntryIndex;
  to.Options = from.Options;
  to.Instrument = from.Instrument;
  to.InputText = from.InputText;
  to.BaseName = from.BaseName;
  to.PupilCheck = from.PupilCheck;
  to.AnySideUnknown = from.AnySideUnknown;
  to.ValidateAsked = from.ValidateAsked;
  to.Audience = from.Audience;
  to.HasResult = from.HasResult;
  to.Stopped = from.Stopped;
  to.ErrorText = from.ErrorText;
  to.Result = from.Result;
  to.Validated = from.Validated;
  to.Validation = from.Validation;
  to.CostRatio = from.CostRatio;
  to.ResultTime = from.ResultTime;
  to.SidesChosen = from.SidesChosen;
  to.OpticsComputed = from.OpticsComputed;
  to.OpticalData = from.OpticalData;
  to.OpticsError = from.OpticsError;
}

void MakeCentreResult(TRonchiAnalysisRun& run) {
  run.Instrument.TestGeometry = kTestAtCentre;
  run.Instrument.RocMm = 2000;
  run.Instrument.FocalLength = 1000;
  run.Instrument.SourceMoves = true;
  run.Instrument.ConicConstant = -1;
  // Copied after the last change to run.Instrument, so that the options hold the same instrument
  // as the run.
  run.Options.Instrument = run.Instrument;
  // The numbers agree with each other: a measured -0.998 against a target of -1 is a correction of
  // 99.8 percent.
  run.Result.Conic = TRonchiConicResult{.Active = true,
                                        .TargetConic = -1,
                                        .Measured = -0.998,
                                        .Sigma = 0.012,
                                        .HasCorrection = true,
                                        .CorrectionPct = 99.8};
}
