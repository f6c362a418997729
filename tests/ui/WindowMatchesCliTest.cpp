// The bundled example analysed in the window and by "vexoronchi-cli analyse":
// the same numbers to the last digit either prints.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QAction>
#include <QProgressBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "document/RonchiDocument.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiZernike.h"
#include "support/imageio/ScratchFolder.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiMainWindow.h"

namespace {

// A cell that was never given an item yields a null pointer from item(), so it reads as an empty
// string and the comparison fails with a readable message instead of crashing.
std::string Cell(QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

// The longest pause of the GUI thread's event loop while a run goes on, seen
// by a 20 ms timer; printed, not asserted (machine load decides it).
struct TGuiGaps {
  // The slot captures this, so the object has to stay where it was built. QTimer cannot be copied,
  // which keeps the whole struct from being copied too.
  QTimer Timer;
  QElapsedTimer Clock;
  qint64 Last = 0, Longest = 0;
  int Over100 = 0, Ticks = 0;
  TGuiGaps() {
    Timer.setInterval(20);
    QObject::connect(&Timer, &QTimer::timeout, [this] {
      // A blocked event loop delivers its timeout late, so the gap between two ticks shows the
      // pause. Ticks at 20, 40 and 190 ms give gaps of 20, 20 and 150, hence Longest 150 and
      // Over100 1.
      const qint64 now = Clock.elapsed();
      const qint64 gap = now - Last;
      Last = now;
      ++Ticks;
      Longest = std::max(Longest, gap);
      if (gap > 100) ++Over100;
    });
    // The clock starts first because elapsed() is undefined on a clock that was never started.
    // Last is 0, so the first gap counts from here.
    Clock.start();
    Timer.start();
  }
};

TEST(WindowMatchesCliSlowEnv, ExampleSetGivesTheSameNumbers) {
  const std::string setFile = std::string(RONCHI_EXAMPLES_DIR) + "/example/example.ronchiset";
  TScratchFolder scratch("vexo-ui-cli");
  QProcess cli;
  cli.start(VEXO_CLI_PATH, {"analyse", QString::fromStdString(setFile), "--out", QString::fromStdString(scratch.File("cli"))});
  // This is false on a timeout and also when the program could not be started. The exit code means
  // something only after the process has finished.
  ASSERT_TRUE(cli.waitForFinished(120000));
  ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
  const QString printed = QString::fromUtf8(cli.readAllStandardOutput());
  QFile jsonFile(QString::fromStdString(scratch.File("cli/result.json")));
  ASSERT_TRUE(jsonFile.open(QIODevice::ReadOnly));
  // Text that does not parse would give an empty object, whose missing keys read as 0 and whose
  // arrays are empty.
  const QJsonObject json = QJsonDocument::fromJson(jsonFile.readAll()).object();

  // The window as the program makes it; both analyses go through the analysis document.
  const std::unique_ptr<TRonchiAnalysisForm> window = CreateMainWindow(QString::fromStdString(SettingsFileIn(scratch.Path())));
  TRonchiAnalysisForm& form = *window;
  form.resize(1200, 721);
  form.show();
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  auto* resultPage = form.findChild<TRonchiResultPage*>("ResultPage");
  auto* fitPage = form.findChild<TRonchiFitPage*>("FitPage");
  ASSERT_TRUE(driver && resultPage && fitPage);
  form.OpenSet(setFile);
  // Triggering a disabled action does nothing, so a set that did not load is reported here with
  // the status text.
  ASSERT_TRUE(form.ActAnalyze->isEnabled()) << form.StatusText().toStdString();
  const char* shotsDir = std::getenv("RONCHI_SHOT_DIR");
  const QString folder = QString::fromStdString(shotsDir ? std::string(shotsDir) : scratch.Path());
  std::set<int> barValues;
  QImage running;  // the window once the bar has moved
  QObject::connect(form.ProgressBar(), &QProgressBar::valueChanged, [&](int v) {
    barValues.insert(v);
    // Only the first positive value takes the picture; after that the image is no longer null.
    if (running.isNull() && v > 0) running = form.grab().toImage();
  });
  // Built before the trigger, so that a pause while the run starts counts as well.
  TGuiGaps gaps;
  form.ActAnalyze->trigger();
  ASSERT_TRUE(driver->Running()) << form.StatusText().toStdString();
  // The wait keeps processing events, which lets the timer tick and the bar move. A blocking wait
  // would starve both.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !driver->Busy(); }, 600000));
  // Stopped at once, so that the checks and screen grabs below do not count as pauses of the run.
  gaps.Timer.stop();
  std::printf("GUI thread during the run: %d ticks of 20 ms, longest gap %lld ms, %d gaps over 100 ms; %zu bar values\n",
              gaps.Ticks, static_cast<long long>(gaps.Longest), gaps.Over100, barValues.size());
  ASSERT_TRUE(driver->HasResult()) << form.StatusText().toStdString();
  EXPECT_TRUE(driver->Run().Validated);
  // The set keeps distinct values: a bar that jumps from 0 straight to 100 reports only 100 and
  // fails.
  EXPECT_GE(barValues.size(), 2u);  // the bar moved

  // RMS, PV and Strehl as the command line prints them, in the summary's first line.
  const auto printedValue = [&](const char* label) {
    // Multiline mode lets ^ match at the start of each printed line. The label goes into the
    // pattern unescaped, so it must not hold regular expression characters. A missing line gives
    // "?", which shows up in the failed comparison.
    const QRegularExpressionMatch m =
        QRegularExpression(QString("^%1 +([0-9.]+)").arg(label), QRegularExpression::MultilineOption).match(printed);
    return m.hasMatch() ? m.captured(1) : QString("?");
  };
  const QString first = resultPage->Summary()->toPlainText().section('\n', 0, 0);
  EXPECT_TRUE(first.startsWith(QString("RMS %1 nm").arg(printedValue("RMS")))) << first.toStdString();
  EXPECT_TRUE(first.contains(QString("PV %1 nm").arg(printedValue("PV")))) << first.toStdString();
  EXPECT_TRUE(first.contains(QString("Strehl %1").arg(printedValue("Strehl")))) << first.toStdString();
  // The cut is at two spaces before a bracket, so the single-spaced "(0.100 lambda)" stays.
  // Without such a tail indexOf gives -1, which substr takes as the whole line.
  EXPECT_EQ(first.toStdString().substr(0, first.indexOf("  (")),
            StrFormat("RMS %.1f nm (%.3f lambda), PV %.1f nm, Strehl %.3f", json["rms_nm"].toDouble(),
                      json["rms_nm"].toDouble() / json["wavelength_nm"].toDouble(), json["pv_nm"].toDouble(),
                      json["strehl"].toDouble()));

  // Every mode: coefficient and total uncertainty (the command line prints two decimals, the grid one).
  const QJsonArray modes = json["modes"].toArray();
  QTableWidget* grid = resultPage->ModeGrid();
  // The grid, the JSON array and the window's fit are all read with the same index below, so the
  // counts must agree first.
  ASSERT_EQ(grid->rowCount(), modes.size());
  for (int i = 0; i < modes.size(); ++i) {
    const QJsonObject mode = modes[i].toObject();
    SCOPED_TRACE(mode["name"].toString().toStdString());
    // The example has to measure each mode in the list; the first one that is not ends the test.
    ASSERT_TRUE(mode["measured"].toBool());
    EXPECT_EQ(Cell(grid, i, 1), StrFormat("%.1f", mode["coefficient_nm"].toDouble()));
    EXPECT_EQ(Cell(grid, i, 2), StrFormat("%.1f", mode["total_nm"].toDouble()));
    const QString line = QString("  Z(%1,%2) %3").arg(mode["n"].toInt()).arg(mode["m"].toInt()).arg(mode["name"].toString());
    const QRegularExpressionMatch m =
        QRegularExpression("^" + QRegularExpression::escape(line) + " +(-?[0-9.]+)", QRegularExpression::MultilineOption)
            .match(printed);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    // Two decimals from the unrounded value catch what the grid hides: 12.31 and 12.34 both show
    // as 12.3.
    EXPECT_EQ(StrFormat("%.2f", driver->Run().Result.Modes[size_t(i)].Coefficient), m.captured(1).toStdString());
  }
  // Every digit the command line prints of the result, against the window's
  // analysis: the run the window shows is its document's run.
  const TRonchiAnalysisRun& run = form.Document().Run();
  // Compares addresses, not contents: driver and document must refer to one and the same run.
  EXPECT_EQ(&driver->Run(), &run);
  const TRonchiFitResult& fit = run.Result;
  // Unlike printedValue, this takes the rest of the line with its unit and any further text.
  const auto printedLine = [&](const char* label) {
    const QRegularExpressionMatch m =
        QRegularExpression(QString("^%1 +(.*)$").arg(label), QRegularExpression::MultilineOption).match(printed);
    return m.hasMatch() ? m.captured(1).toStdString() : std::string("(not printed)");
  };
  const TRonchiResultSummary summary = run.CurrentSummary();
  EXPECT_EQ(printedLine("Reliability"), summary.ReliabilityName);
  EXPECT_TRUE(resultPage->Summary()->toPlainText().contains(QString::fromStdString(summary.ReliabilityName)));
  EXPECT_EQ(printedLine("RMS"), StrFormat("%.1f nm", summary.Rms));
  EXPECT_EQ(printedLine("PV"), StrFormat("%.1f nm", summary.PeakToValley));
  // A Strehl between 0 and 1 with three decimals is five characters long, such as "0.987";
  // whatever follows it is left out.
  EXPECT_EQ(printedLine("Strehl").substr(0, 5), StrFormat("%.3f", summary.Strehl));
  EXPECT_EQ(printedLine("Validation"), run.Validation.Summary);
  if (!fit.Warnings.empty()) {
    EXPECT_EQ(printedLine("Warnings"), fit.Warnings);
  }
  bool dropColumn = false;
  // One dependent mode adds the column to the lines of all modes, so this must be settled before
  // the first line is built.
  for (size_t k = 0; k < fit.Modes.size(); ++k) dropColumn |= DependsOnDroppedModes(fit, int(k));
  int modeLines = 0;
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    // A mode beyond the end of the flags counts as not measured.
    if (k >= fit.ModeMeasured.size() || !fit.ModeMeasured[k]) continue;
    const TRonchiMode& m = fit.Modes[k];
    // The name is padded to 38 characters and the numbers are right-aligned, so the spacing is
    // compared too: -12.3456 becomes "   -12.35".
    std::string line = StrFormat("  %-38s %9.2f %8.2f",
                                 StrFormat("Z(%d,%d) %s", m.N, m.M, ZernikeModeName(m.N, m.M).c_str()).c_str(),
                                 m.Coefficient, fit.Sigma.at(k));
    if (dropColumn) line += StrFormat(" %8.2f", fit.DropSigma.at(k));
    line += StrFormat(" %8.2f", run.Validation.Total.at(k));
    // The newline makes the total the last column; an additional one in the printed line would
    // fail.
    EXPECT_TRUE(printed.contains(QString::fromStdString(line + "\n"))) << line;
    ++modeLines;
  }
  // Keeps the loop from passing with nothing compared when modes are skipped.
  EXPECT_GE(modeLines, 4);

  // The images of the fit grid.
  const QJsonArray images = json["images"].toArray();
  ASSERT_EQ(fitPage->Grid()->rowCount(), images.size());
  for (int i = 0; i < images.size(); ++i) {
    const QJsonObject image = images[i].toObject();
    EXPECT_EQ(Cell(fitPage->Grid(), i, 2), StrFormat("%.3f", image["z_mm"].toDouble()));
    EXPECT_EQ(Cell(fitPage->Grid(), i, 6), StrFormat("%.3f", image["correlation"].toDouble()));
  }

  // Pictures of both pages in a window of the two design sizes (into
  // RONCHI_SHOT_DIR when it is set, else into the scratch folder).
  running.save(folder + "/running-1200x721.png");
  for (const QSize size : {QSize(1200, 721), QSize(1920, 1080)}) {
    form.resize(size);
    // The casts give both pages one pointer type, without which the braced list has no common
    // element type.
    for (QWidget* page : {static_cast<QWidget*>(fitPage), static_cast<QWidget*>(resultPage)}) {
      form.Pages()->setCurrentWidget(page);
      // Lets the resize, the layout and the page change take effect before the grab.
      QTest::qWait(100);
      const QImage shot = form.grab().toImage();
      ASSERT_FALSE(shot.isNull());
      shot.save(QString("%1/%2-%3x%4.png").arg(folder, page == fitPage ? "fit" : "result").arg(size.width()).arg(size.height()));
    }
  }
}

}  // namespace
