// The Geometry page's zoom on a large photo, as the program starts the window:
// a wheel turn over the selected image shows the photo's own pixels, not the
// enlarged pixels of the reduced preview.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

#include "support/imageio/ScratchFolder.h"
#include "support/ui/UiTestSupport.h"
#include "ui/ImageZoom.h"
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
