// The zoomable result pictures: the wheel, the pan and the picture menu on a
// view alone, and the journey through the window (a real run, real wheel
// events on the Fit and Result pictures, the map's unit remembered).
#include "ui/RonchiResultPicture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiFitPage.h"
#include "ui/RonchiResultPage.h"

namespace {

// A wheel turn of Notches at Pos, delivered as the window system delivers it.
void Wheel(QWidget* widget, QPointF pos, int notches) {
  QWheelEvent event(pos, widget->mapToGlobal(pos), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// A picture function that records the sizes asked for.
struct TRecordingRenderer {
  std::vector<QSize>* Sizes;
  QImage operator()(QSize size) const {
    Sizes->push_back(size);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image;
  }
};

}  // namespace

TEST(RonchiResultPicture, WheelZoomsAroundTheMouseAndDrawsThePictureAgainMagnified) {
  std::vector<QSize> sizes;
  TRonchiResultPicture view("MapPicture", nullptr, 8);
  view.resize(300, 200);
  view.show();
  view.SetRenderer(TRecordingRenderer{&sizes});
  ASSERT_EQ(sizes.back(), QSize(300, 200));
  EXPECT_FALSE(view.IsZoomed());

  Wheel(&view, QPointF(60, 50), 3);
  EXPECT_NEAR(view.Zoom().Zoom, 1.25 * 1.25 * 1.25, 1e-9);
  // The point under the mouse stays there.
  EXPECT_NEAR(ViewToSource(view.Zoom(), QPointF(60, 50)).x(), 60, 1e-6);
  EXPECT_NEAR(ViewToSource(view.Zoom(), QPointF(60, 50)).y(), 50, 1e-6);
  // The magnified picture is drawn once the wheel rests, at the magnified size.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.Detail().width() > 300; }, 2000));
  EXPECT_EQ(view.Detail().size(), DetailRenderSize(QSize(300, 200), view.Zoom().Zoom, 12e6));
  EXPECT_EQ(view.Image().size(), QSize(300, 200)) << "the protocol takes the picture at the view's size";

  // The limits: no more than the maximum, and back to 1 at most.
  Wheel(&view, QPointF(60, 50), 40);
  EXPECT_DOUBLE_EQ(view.Zoom().Zoom, 8);
  // A drag pans: the picture follows the mouse.
  const double centreX = view.Zoom().CenterX;
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(150, 100));
  QTest::mouseMove(&view, QPoint(110, 100));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(110, 100));
  EXPECT_NEAR(view.Zoom().CenterX, centreX + 40 / 8.0, 1e-6);

  // A redraw of the same size (a new result) keeps the zoom; the menu's "Whole picture" resets it.
  view.SetRenderer(TRecordingRenderer{&sizes});
  EXPECT_TRUE(view.IsZoomed());
  QAction* whole = view.PictureMenu()->findChild<QAction*>("miImageFit");
  ASSERT_NE(whole, nullptr);
  whole->trigger();
  EXPECT_FALSE(view.IsZoomed());
  Wheel(&view, QPointF(10, 10), -2);
  EXPECT_FALSE(view.IsZoomed());

  // A double-click goes back to the whole picture as well.
  Wheel(&view, QPointF(150, 100), 2);
  ASSERT_TRUE(view.IsZoomed());
  QTest::mouseDClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(150, 100));
  EXPECT_FALSE(view.IsZoomed());
  // An empty view does not zoom.
  view.Clear();
  Wheel(&view, QPointF(150, 100), 2);
  EXPECT_FALSE(view.IsZoomed());
}

TEST(RonchiResultPicture, SavesThePictureAsShownWithItsZoomLabelOrWhole) {
  TScratchFolder folder("vexo-result-picture");
  TRonchiResultPicture view("PsfPicture", nullptr, 8);
  view.setProperty(kPictureNameProperty, QString("ImagePSF"));
  view.resize(200, 200);
  QImage gradient(200, 200, QImage::Format_RGB32);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) gradient.setPixel(x, y, qRgb(x, y, 0));
  view.SetImage(gradient);
  Wheel(&view, QPointF(0, 0), 4);
  ASSERT_TRUE(view.IsZoomed());
  QString proposed;
  view.OnChooseFile = [&](const QString& name, QString& chosen, int& filter) {
    proposed = name;
    chosen = QString::fromStdString(folder.File("shown"));
    filter = 1;
    return true;
  };
  const QString shown = view.SavePicture(false);
  EXPECT_EQ(proposed, "psf.png");
  ASSERT_FALSE(shown.isEmpty());
  const QImage saved(shown);
  ASSERT_EQ(saved.size(), QSize(200, 200));
  // The top left corner magnified: the far corner shows about a fifth of the gradient.
  EXPECT_LT(qRed(saved.pixel(150, 150)), 100);
  view.OnChooseFile = [&](const QString&, QString& chosen, int& filter) {
    chosen = QString::fromStdString(folder.File("whole.bmp"));
    filter = 1;
    return true;
  };
  const QImage whole(view.SavePicture(true));
  EXPECT_EQ(qRed(whole.pixel(150, 150)), 150);
}

TEST(RonchiResultPicture, MapUnitIsReadBackAndUnknownTextsAreNanometres) {
  TScratchFolder folder("vexo-view-settings");
  const std::string path = folder.File("view.cfg");
  EXPECT_EQ(ReadMapUnit(path), TMapUnit::Nanometres) << "no file";
  ASSERT_TRUE(WriteMapUnit(path, TMapUnit::Waves));
  EXPECT_EQ(ReadMapUnit(path), TMapUnit::Waves);
  ASSERT_TRUE(WriteMapUnit(path, TMapUnit::Nanometres));
  EXPECT_EQ(ReadMapUnit(path), TMapUnit::Nanometres);
  EXPECT_EQ(MapUnitFromName("furlongs"), TMapUnit::Nanometres);
  EXPECT_FALSE(WriteMapUnit(folder.File("missing/folder/view.cfg"), TMapUnit::Waves));
}

// The window as the program starts it: a run, then the wheel over the Fit and
// Result pictures as a user turns it.
TEST(ResultPicturesSlowEnv, WheelZoomsEveryFitAndResultPictureOfTheWindow) {
  TScratchFolder folder("vexo-zoom-journey");
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.resize(1200, 721);
  form.show();
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  SaveToFile(set, folder.File("mirror.ronchiset"));
  form.OpenSet(folder.File("mirror.ronchiset"));
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  ASSERT_NE(driver, nullptr);
  form.ActAnalyze->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !driver->Busy(); }, 120000));
  auto* resultPage = form.findChild<TRonchiResultPage*>("ResultPage");
  auto* fitPage = form.findChild<TRonchiFitPage*>("FitPage");
  ASSERT_NE(resultPage, nullptr);
  ASSERT_NE(fitPage, nullptr);
  const char* shots = std::getenv("RONCHI_SHOT_DIR");

  form.Pages()->setCurrentWidget(form.FitPage());
  QTest::qWait(100);
  for (const char* name : {"MeasuredPicture", "ModelPicture", "ResidualPicture"}) {
    SCOPED_TRACE(name);
    auto* picture = fitPage->findChild<TRonchiResultPicture*>(name);
    ASSERT_NE(picture, nullptr);
    ASSERT_FALSE(picture->Image().isNull());
    const QPointF centre(picture->width() / 2.0, picture->height() / 2.0);
    Wheel(picture, centre, 4);
    EXPECT_TRUE(picture->IsZoomed());
    EXPECT_NEAR(picture->Zoom().Zoom, std::pow(1.25, 4), 1e-9);
  }
  // Another image of the fit keeps the magnification, so that images compare at one zoom.
  if (fitPage->ImageList()->count() > 1) fitPage->ImageList()->setCurrentIndex(1);
  EXPECT_TRUE(fitPage->Picture(0)->IsZoomed());
  if (shots) {
    QTest::qWait(200);
    form.grab().save(QString(shots) + "/fit-zoomed.png");
  }

  form.Pages()->setCurrentWidget(form.ResultPage());
  QTest::qWait(100);
  for (TRonchiResultPicture* picture : {resultPage->MapPicture(), resultPage->PsfPicture(), resultPage->MtfPicture()}) {
    SCOPED_TRACE(picture->objectName().toStdString());
    ASSERT_FALSE(picture->Image().isNull());
    Wheel(picture, QPointF(picture->width() / 2.0, picture->height() / 2.0), 5);
    EXPECT_TRUE(picture->IsZoomed());
    // Drawn again at the magnified size, not enlarged pixels.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picture->Detail().width() > picture->Image().width() * 2; }, 3000));
  }
  if (shots) form.grab().save(QString(shots) + "/result-zoomed.png");
  resultPage->MapPicture()->ResetZoom();

  // The map in waves: other labels, and the choice remembered by the next window.
  const QImage inNm = resultPage->MapPicture()->Image();
  resultPage->MapUnitBox()->setCurrentIndex(1);
  EXPECT_EQ(resultPage->MapUnit(), TMapUnit::Waves);
  EXPECT_NE(resultPage->MapPicture()->Image(), inNm);
  EXPECT_EQ(ReadMapUnit(ViewSettingsPath()), TMapUnit::Waves);
  {
    TRonchiResultPage next;
    EXPECT_EQ(next.MapUnit(), TMapUnit::Waves);
  }
  if (shots) {
    QTest::qWait(100);
    form.grab().save(QString(shots) + "/result-waves.png");
    resultPage->MapPicture()->Image().save(QString(shots) + "/map-waves.png");
    resultPage->PsfPicture()->Image().save(QString(shots) + "/psf-scale.png");
    resultPage->MtfPicture()->Image().save(QString(shots) + "/mtf-scale.png");
  }
  resultPage->MapUnitBox()->setCurrentIndex(0);
  EXPECT_EQ(ReadMapUnit(ViewSettingsPath()), TMapUnit::Nanometres);
}
