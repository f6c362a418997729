// How quickly the window answers while it loads and measures a 4000 x 3000
// colour JPEG: a 5 ms timer and a tab change posted every 20 ms run on the
// window's thread during "Add images"; the longest gap between two of their
// calls is the longest the user waits for an answer (counter max_gap_ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchColourJpeg.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiMainWindow.h"

namespace fs = std::filesystem;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "ronchi_ui_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TRonchiSimScene PhotoScene() {
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.2, .Wavelength = 555, .Geometry = 0};
  s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 80}};
  s.Camera = {.Width = 4000, .Height = 3000, .CentreX = 2010, .CentreY = 1480, .Radius = 1300, .Mirror = false,
              .Supersample = 1, .BitDepth = 8};
  s.Photometry.GradientX = 0.05;
  s.Photometry.FullWell = 20000;
  s.Photometry.ReadNoise = 0.002;
  s.Images.push_back({.Name = "photo", .Density = 10, .Distance = -4, .LineNormal = 35, .Shift = 0,
                      .LineBlur = 0.08, .Duty = 0.5});
  return s;
}

const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / "ronchi-window-answer-bench";
    fs::create_directories(dir);
    WriteColourJpeg(PhotoScene(), 0, (dir / "photo-4000x3000.jpg").string());
    return dir;
  }();
  return folder;
}

void BM_WindowAnswersWhileAJpegLoads(benchmark::State& state) {
  App();
  const std::string jpeg = (Folder() / "photo-4000x3000.jpg").string();
  double worstGap = 0, ticks = 0;
  for (auto _ : state) {
    const std::unique_ptr<TRonchiAnalysisForm> window =
        CreateMainWindow(QString::fromStdString((Folder() / "VexoRonchi.cfg").string()));
    window->TestRun = true;
    window->resize(1200, 721);
    window->show();
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    qint64 last = 0;
    double gap = 0;
    int n = 0;
    const auto tick = [&] {
      const qint64 now = clock.nsecsElapsed();
      gap = std::max(gap, double(now - last) / 1e6);
      last = now;
      ++n;
    };
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, tick);
    // A click on a tab as the user makes it, every 20 ms.
    QTimer tabs;
    tabs.setInterval(20);
    QObject::connect(&tabs, &QTimer::timeout, [&] {
      tick();
      window->Pages()->setCurrentIndex((window->Pages()->currentIndex() + 1) % 2);
    });
    clock.start();
    timer.start();
    tabs.start();
    window->AddImages({jpeg});
    timer.stop();
    tabs.stop();
    if (window->ImageSet().Count() != 1 || !window->ImageSet().Item(0).Analysed) {
      state.SkipWithError("the photo was not measured");
      break;
    }
    worstGap = std::max(worstGap, gap);
    ticks += n;
  }
  state.counters["max_gap_ms"] = worstGap;
  state.counters["answers"] = ticks / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_WindowAnswersWhileAJpegLoads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
