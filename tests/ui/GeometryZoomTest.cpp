// The Geometry page's zoom on a large photo, as the program starts the window:
// a wheel turn over the selected image shows the photo's own pixels, not the
// enlarged pixels of the reduced preview.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "support/ui/UiTestSupport.h"
#include "ui/VexoZoom.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiImageView.h"

namespace {

// Spread of the grey levels of the middle of a picture (0 for a flat grey).
double GreySpread(const QImage& picture) {
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int y = picture.height() / 4; y < 3 * picture.height() / 4; ++y)
    for (int x = picture.width() / 4; x < 3 * picture.width() / 4; ++x) {
      const double g = qGray(picture.pixel(x, y));
      sum += g;
      sum2 += g * g;
      ++n;
    }
  return n > 0 ? std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n))) : 0;
}

// Median grey step between pixels two apart along the middle rows of a
// picture: the contrast of the finest detail shown (an overlay line does
// not move it).
int MedianStep(const QImage& picture) {
  std::vector<int> steps;
  for (int y = 2 * picture.height() / 5; y < 3 * picture.height() / 5; y += 7)
    for (int x = picture.width() / 4; x + 2 < 3 * picture.width() / 4; ++x)
      steps.push_back(std::abs(qGray(picture.pixel(x, y)) - qGray(picture.pixel(x + 2, y))));
  if (steps.empty()) return 0;
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  return steps[steps.size() / 2];
}

}  // namespace

TEST(GeometryZoom, ZoomedViewOfALargePhotoShowsItsOwnPixels) {
  TScratchFolder folder("vexo-geometry-zoom");
  // 2-px stripes: a preview reduced four times or more averages them to one grey.
  QImage photo(1800, 1800, QImage::Format_Grayscale8);
  for (int y = 0; y < photo.height(); ++y)
    for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, (x / 2) % 2 ? qRgb(230, 230, 230) : qRgb(20, 20, 20));
  const std::string file = folder.File("stripes.png");
  ASSERT_TRUE(photo.save(QString::fromStdString(file)));

  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.resize(1200, 721);
  form.show();
  form.AddImages({file});
  form.SelectImage(0);
  form.Pages()->setCurrentIndex(1);
  QTest::qWait(50);
  auto* view = form.findChild<TRonchiImageView*>("GeometrySelectedView");
  ASSERT_NE(view, nullptr);
  ASSERT_FALSE(view->Picture().isNull());
  ASSERT_LT(view->Picture().width(), 1800 / 3) << "the preview is reduced";
  EXPECT_LT(GreySpread(view->Picture()), 20) << "the reduced preview shows the stripes as grey";

  const QPointF centre = view->PictureRect().center();
  QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120 * 8), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &wheel);
  EXPECT_GT(GreySpread(view->Picture()), 60) << "the zoomed view shows the stripes";
  if (const char* dir = std::getenv("RONCHI_SHOT_DIR")) form.grab().save(QString(dir) + "/geometry-zoomed.png");
}

// Past the resolution of the previews the window reads the photo again: a
// one-pixel checkerboard on a ramp, which both preview levels average
// away, shows at
// a high zoom; a photo changed since it was opened is said in the status
// line and the view keeps the preview.
TEST(GeometryZoom, ZoomPastThePreviewsReadsThePhotoAgain) {
  TScratchFolder folder("vexo-geometry-zoom-full");
  const auto write = [&](int shift) {
    QImage photo(3000, 3000, QImage::Format_Grayscale8);
    for (int y = 0; y < photo.height(); ++y) {
      uchar* line = photo.scanLine(y);
      for (int x = 0; x < photo.width(); ++x)
        line[x] = uchar(std::lround(255 * (0.2 + 0.6 * x / photo.width() + ((x + y + shift) % 2 ? 0.1 : -0.1))));
    }
    return photo.save(QString::fromStdString(folder.File("checker.png")));
  };
  ASSERT_TRUE(write(0));
  const std::string file = folder.File("checker.png");

  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.resize(1200, 721);
  form.show();
  form.AddImages({file});
  form.SelectImage(0);
  form.Pages()->setCurrentIndex(1);
  QTest::qWait(50);
  auto* view = form.findChild<TRonchiImageView*>("GeometrySelectedView");
  ASSERT_NE(view, nullptr);
  ASSERT_FALSE(view->Picture().isNull());
  ASSERT_EQ(form.ImageSet().Item(0).FinerPreviews.size(), 1u) << "a 2048-pixel level beside the preview";
  const QPointF centre = view->PictureRect().center();
  const auto wheel = [&](int notches) {
    QWheelEvent event(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &event);
  };
  wheel(4);  // 2.4x: the finer level, averaged
  EXPECT_LT(MedianStep(view->Picture()), 10);
  EXPECT_FALSE(view->HoldsFullImage());
  wheel(9);  // 16x
  EXPECT_TRUE(view->HoldsFullImage());
  EXPECT_GT(MedianStep(view->Picture()), 40) << "the photo's own pixels";
  if (const char* dir = std::getenv("RONCHI_SHOT_DIR")) form.grab().save(QString(dir) + "/geometry-zoomed-full.png");

  // Back to the whole picture: the full-resolution image is given up; the
  // photo changed since: the next zoom says so and keeps the preview.
  wheel(-13);
  EXPECT_FALSE(view->HoldsFullImage());
  QTest::qWait(20);
  ASSERT_TRUE(write(1));
  wheel(13);
  EXPECT_FALSE(view->HoldsFullImage());
  EXPECT_LT(MedianStep(view->Picture()), 10);
  EXPECT_TRUE(form.StatusText().contains("checker.png has changed since it was loaded")) << form.StatusText().toStdString();
}
