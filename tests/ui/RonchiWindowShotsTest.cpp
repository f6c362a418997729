// Pictures of the window for looking at by eye, not a check: run by hand
// (the suite's name ends in "Env", so ctest leaves it out), e.g.
//   RONCHI_SHOT_DIR=/tmp/shots QT_QPA_PLATFORM=xcb xvfb-run -a tests/ronchi_ui_tests --gtest_filter='*ShotsEnv*'
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <cstdlib>
#include <string>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiInputPage.h"
#include "ui/VexoAboutForm.h"
#include "ui/VexoCalibForm.h"

TEST(RonchiWindowShotsEnv, InputAndGeometryPages) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  // Stops here before a window is made: the folder name goes into every picture's path below.
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  TScratchFolder folder("ui-shots");
  QApplication::setWindowIcon(ProgramIcon());
  // The settings file lies in the scratch folder, so the run depends on no settings left from
  // earlier use and leaves none behind.
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.show();
  form.OpenSet(RONCHI_EXAMPLES_DIR "/example/example.ronchiset");
  form.SelectImage(2);
  for (const QSize size : {QSize(1200, 721), QSize(1920, 1080)}) {
    form.resize(size);
    // The file name is chosen from the tab index, not from the page itself: index 0 is saved as
    // "input" and 1 as "geometry". Moving the tabs would put pictures under the wrong names.
    for (int page = 0; page < 2; ++page) {
      form.Pages()->setCurrentIndex(page);
      // The wait runs the event loop, so that the resize, the page change and the redraws they
      // cause are done before the grab.
      QTest::qWait(300);
      const QString name = QString("%1/%2-%3x%4.png")
                               .arg(dir, page == 0 ? "input" : "geometry")
                               .arg(size.width())
                               .arg(size.height());
      EXPECT_TRUE(form.grab().save(name)) << name.toStdString();
    }
  }
  // A full set of small simulated images, one with lines that do not match its entry.
  TRonchiAnalysisForm full(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  full.TestRun = true;
  full.show();
  // Seven images are asked for and the odd one is added to them, all in a second window, so that
  // the example set of the first does not mix with them.
  std::vector<std::string> files = WriteRonchigrams(folder.Path(), 7, true);
  TRonchiSimScene odd = SmallScene({40});
  files.push_back(WriteSimPng(odd, 0, folder.Path(), "odd-lines-with-a-long-file-name.png"));
  full.AddImages(files);
  for (const QSize size : {QSize(1200, 721), QSize(1920, 1080)}) {
    full.resize(size);
    for (int page = 0; page < 2; ++page) {
      full.Pages()->setCurrentIndex(page);
      QTest::qWait(300);
      full.grab().save(QString("%1/full-%2-%3x%4.png")
                           .arg(dir, page == 0 ? "input" : "geometry")
                           .arg(size.width())
                           .arg(size.height()));
    }
  }
  // Both the calibration form and its parent live on the stack. It must be declared after the
  // parent, so that it is destroyed first; the other way round the parent would delete a stack
  // object as its child.
  TVexoCalibForm calib(&form);
  // Shown rather than executed: a modal loop would hold the test here.
  calib.show();
  QTest::qWait(200);
  calib.grab().save(QString(dir) + "/calibration.png");
  auto about = CreateAboutForm(&form, "VexoRonchi", "Analysis of a pair of Ronchigrams: wavefront, Zernike modes, RMS / PV, Strehl, PSF and MTF.",
                               "Based on the Ronchi module of VexoRoddier", "2.99.99.999");
  about->show();
  QTest::qWait(200);
  about->grab().save(QString(dir) + "/about.png");
}

// The Input page in both test geometries and the Result page of a test at the
// centre of curvature (a focus result given the conic result by hand).
TEST(RonchiWindowShotsEnv, CentreOfCurvature) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  TScratchFolder folder("ui-shots-centre");
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  // The set goes through a file and OpenSet, so that the form takes it in as it would a saved set.
  SaveToFile(set, folder.File("run.ronchiset"));
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.show();
  form.OpenSet(folder.File("run.ronchiset"));
  TRonchiInputPage* page = form.InputPage();
  // Takes whatever the form shows at the moment of the call, at both sizes, and leaves the window
  // at 1920 x 1080. "centre-result", for example, gives centre-result-1200x721.png and
  // centre-result-1920x1080.png.
  const auto shoot = [&](const QString& what) {
    for (const QSize size : {QSize(1200, 721), QSize(1920, 1080)}) {
      form.resize(size);
      QTest::qWait(300);
      const QString name = QString("%1/%2-%3x%4.png").arg(dir, what).arg(size.width()).arg(size.height());
      EXPECT_TRUE(form.grab().save(name)) << name.toStdString();
    }
  };
  shoot("centre-input-focus");
  page->AtCentreRadio->click();
  page->RocMmEdit->setText("2400");
  page->ConicConstantEdit->setText("-1");
  shoot("centre-input-centre");

  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  ASSERT_NE(driver, nullptr);
  page->AtFocusRadio->click();  // the simulated images are a focus test of a 200 mm f/5 mirror
  // 200 mm at f/5 is a focal length of 200 x 5 = 1000 mm.
  page->FocalLengthEdit->setText("1000");
  form.ActAnalyze->trigger();
  // The wait polls with the event loop running, for at most ten minutes. A run that failed is no
  // longer busy either, hence the separate check for a result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !driver->Busy(); }, 600000));
  ASSERT_TRUE(driver->Run().HasResult);
  // The centre result is made in a run of its own, filled from the driver's, so that
  // MakeCentreResult is not let loose on the run the driver holds.
  TRonchiAnalysisRun centre;
  CopyRunResult(driver->Run(), centre);
  MakeCentreResult(centre);
  auto* result = form.findChild<TRonchiResultPage*>("ResultPage");
  ASSERT_NE(result, nullptr);
  // Handed straight to the page: no analysis produced this run, so the driver cannot deliver it.
  result->Show(centre);
  form.Pages()->setCurrentWidget(result);
  shoot("centre-result");
}

// The reading notes of a damaged set file on the Input page, and the question
// before unsaved work is replaced.
TEST(RonchiWindowShotsEnv, SetFileNotesAndTheUnsavedChangesQuestion) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  TScratchFolder folder("ui-shots");
  // The images are copied next to where the damaged set will be written, and the example folder
  // itself is only read.
  for (const char* name : {"before-0.png", "behind-0.png", "before-90.png", "behind-90.png"})
    QFile::copy(QString(RONCHI_EXAMPLES_DIR "/example/") + name, QString::fromStdString(folder.File(name)));
  QFile example(RONCHI_EXAMPLES_DIR "/example/example.ronchiset");
  ASSERT_TRUE(example.open(QIODevice::ReadOnly));
  QString text = QString::fromUtf8(example.readAll());
  // Two kinds of damage: a count that no longer agrees with the sections, and an aperture that is
  // not a number.
  text.replace("Count=4", "Count=3").replace("ApertureMm=200", "ApertureMm=abc");
  // Only the first image's side is spoilt; 11 is the length of "Side=before".
  text.replace(text.indexOf("Side=before"), 11, "Side=sideways");
  // Cutting at the second image section leaves fewer images than the Count=3 written above.
  text.truncate(text.indexOf("[Image2]"));
  QFile damaged(QString::fromStdString(folder.File("damaged.ronchiset")));
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write(text.toUtf8());
  // The object lives to the end of the test, so it is closed here to have the whole text on disk
  // before OpenSet reads it.
  damaged.close();

  QApplication::setWindowIcon(ProgramIcon());
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.show();
  form.OpenSet(folder.File("damaged.ronchiset"));
  for (const QSize size : {QSize(1200, 721), QSize(1366, 768)}) {
    form.resize(size);
    QTest::qWait(300);
    form.grab().save(QString("%1/doc_set_file_notes_%2x%3.png").arg(dir).arg(size.width()).arg(size.height()));
  }
  // The form is the parent, but the box is declared later and so is deleted first, which takes it
  // off the form's list of children.
  const std::unique_ptr<QMessageBox> box(TRonchiAnalysisForm::CreateUnsavedChangesBox(&form));
  box->show();
  QTest::qWait(300);
  box->grab().save(QString("%1/doc_unsaved_changes_question.png").arg(dir));
}

// Three photos of one mirror added one by one in the order given (by hand:
// RONCHI_PHOTOS lists the files, separated by ":"), the input and geometry
// pages after each is added.
TEST(RonchiWindowShotsEnv, PhotosAddedOneByOne) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  const char* photos = std::getenv("RONCHI_PHOTOS");
  ASSERT_TRUE(dir != nullptr && photos != nullptr) << "RONCHI_SHOT_DIR and RONCHI_PHOTOS name the pictures";
  TScratchFolder folder("ui-shots");
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.show();
  form.resize(1200, 721);
  // Empty parts are dropped, so "a.jpg::b.jpg" gives two files. A path that itself contains ":"
  // cannot be named this way.
  const QStringList files = QString(photos).split(':', Qt::SkipEmptyParts);
  for (int k = 0; k < files.size(); ++k) {
    form.AddImages({files[k].toStdString()});
    for (int page = 0; page < 2; ++page) {
      form.Pages()->setCurrentIndex(page);
      QTest::qWait(300);
      // Files are counted from 1: the first gives photos-1-input.png and photos-1-geometry.png.
      const QString name = QString("%1/photos-%2-%3.png").arg(dir).arg(k + 1).arg(page == 0 ? "input" : "geometry");
      EXPECT_TRUE(form.grab().save(name)) << name.toStdString();
    }
    std::printf("after %d: %s\n", k + 1, form.StatusText().toStdString().c_str());
  }
}
