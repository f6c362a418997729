// Opening a set of eight 24-megapixel Ronchigrams: how long each image
// takes, whether the status line shows every image while the set loads, and
// how long the thumbnails and previews take once the images are measured.
// A measurement, not a check of the normal run (the suite's name ends in
// "Env", so ctest leaves it out), with the peak memory of the process
// (one run per process; RONCHI_KEEP_IMAGES=1 keeps the whole images as the
// window once did):
//   tests/ronchi_ui_tests --gtest_filter='RonchiLargeSetEnv.*'
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisForm.h"

namespace {

// The resident memory of the process now, MB.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

TEST(RonchiLargeSetEnv, EightImagesOf24Megapixels) {
  TScratchFolder folder("ui-large");
  // A 6000 x 4000 Ronchigram: a simulated 1500 x 1000 image enlarged four times.
  TRonchiSimScene scene = SmallScene({0, 90});
  scene.Camera.Width = 1500;
  scene.Camera.Height = 1000;
  scene.Camera.CentreX = 749.5;
  scene.Camera.CentreY = 499.5;
  scene.Camera.Radius = 420;
  TRonchiImageSet set;
  for (int k = 0; k < 2; ++k) {
    const std::string small = WriteSimPng(scene, k, folder.Path(), "small.png");
    const QImage big = QImage(QString::fromStdString(small)).scaled(6000, 4000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (int i = k; i < 8; i += 2) {
      const std::string path = folder.File("big" + std::to_string(i + 1) + ".png");
      ASSERT_TRUE(big.save(QString::fromStdString(path)));
      set.Add(path);
      set.Item(set.Count() - 1).GratingTurnDeg = k == 0 ? 0 : 90;
    }
  }
  SaveToFile(set, folder.File("big.ronchiset"));

  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.show();
  const bool keep = std::getenv("RONCHI_KEEP_IMAGES") != nullptr;
  if (keep) form.Document().Set.KeepImages = true;
  QElapsedTimer clock;
  std::vector<std::pair<qint64, QString>> statuses;
  QObject::connect(&form, &TRonchiAnalysisForm::StatusChanged,
                   [&](const QString& text) { statuses.push_back({clock.elapsed(), text}); });
  clock.start();
  form.OpenSet(folder.File("big.ronchiset"));
  const qint64 opened = clock.elapsed();
  const double held = ResidentMB();
  for (const auto& [ms, text] : statuses) std::printf("%7lld ms  %s\n", (long long)ms, text.toUtf8().constData());
  EXPECT_EQ(form.ImageSet().Count(), 8);
  EXPECT_EQ(statuses.size(), 9u);  // one line per image, then the outcome
  // Thumbnails and previews drawn afresh (a size change), then a new selection (kept thumbnails).
  clock.restart();
  form.resize(form.size() + QSize(40, 40));
  QApplication::processEvents();
  form.RefreshGeometry();
  const qint64 redraw = clock.elapsed();
  clock.restart();
  form.SelectImage(3);
  const qint64 select = clock.elapsed();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("open %lld ms; views redrawn after a resize in %lld ms; another image selected in %lld ms; %s; "
              "peak %.0f MB, %.0f MB resident once opened\n",
              (long long)opened, (long long)redraw, (long long)select,
              keep ? "whole images kept" : "the fit's part and a preview kept", usage.ru_maxrss / 1024.0, held);
}
