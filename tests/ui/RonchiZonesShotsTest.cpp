// Pictures of the zonal table, the surface profile, the target overlay and
// the comparison with a reference result, for looking at (not run by ctest):
//   RONCHI_SHOT_DIR=/tmp/shots QT_QPA_PLATFORM=xcb xvfb-run -a tests/ronchi_ui_tests --gtest_filter='*ZonesShotsEnv*'
// RONCHI_REAL_PHOTOS names the folder of real Ronchigrams for the overlay on a photo.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "report/RonchiResultJson.h"
#include "support/imageio/ScratchFolder.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiFitPage.h"
#include "ui/RonchiInputPage.h"
#include "ui/RonchiReferenceActions.h"
#include "ui/RonchiResultPage.h"
#include "ui/RonchiMainWindow.h"

namespace fs = std::filesystem;

namespace {

struct TShots {
  TRonchiAnalysisForm& Form;
  QString Dir;
  void Take(const QString& what) {
    for (const QSize size : {QSize(1366, 768), QSize(1920, 1080)}) {
      Form.resize(size);
      QTest::qWait(300);
      const QString name = QString("%1/%2-%3x%4.png").arg(Dir, what).arg(size.width()).arg(size.height());
      EXPECT_TRUE(Form.grab().save(name)) << name.toStdString();
    }
  }
};

bool Analyse(TRonchiAnalysisForm& form) {
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  if (form.InputPage()->ValidateCheck->isChecked()) form.InputPage()->ValidateCheck->click();
  form.ActAnalyze->trigger();
  return QTest::qWaitFor([&] { return !driver->Busy(); }, 600000) && driver->HasResult();
}

void TypeInto(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

void ShootResultTabs(TRonchiAnalysisForm& form, TShots& shots, const QString& prefix, int image = 0) {
  auto* result = form.findChild<TRonchiResultPage*>("ResultPage");
  form.Pages()->setCurrentWidget(result);
  result->Tabs()->setCurrentWidget(result->ZonesTab());
  shots.Take(prefix + "-zones");
  result->Tabs()->setCurrentWidget(result->ProfileTab());
  shots.Take(prefix + "-profile");
  auto* fit = form.findChild<TRonchiFitPage*>("FitPage");
  form.Pages()->setCurrentWidget(fit);
  fit->ImageList()->setCurrentIndex(image);
  if (!fit->OverlayCheck()->isChecked()) fit->OverlayCheck()->click();
  shots.Take(prefix + "-overlay");
}

}  // namespace

TEST(RonchiZonesShotsEnv, ExampleZonesOverlayAndComparison) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  TScratchFolder folder("zones-shots");
  for (const auto& file : fs::directory_iterator(std::string(RONCHI_EXAMPLES_DIR) + "/example"))
    fs::copy_file(file.path(), fs::path(folder.Path()) / file.path().filename());
  const auto form = CreateMainWindow(QString::fromStdString(SettingsFileIn(folder.Path())));
  form->TestRun = true;
  form->show();
  form->OpenSet(folder.File("example.ronchiset"));
  ASSERT_TRUE(Analyse(*form));
  TShots shots{*form, dir};
  ShootResultTabs(*form, shots, "example");

  // Last week's result: the same set with the grating entered a little off,
  // saved as a .wft; this week's is the set as it is.
  const auto* driver = form->findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  ASSERT_TRUE(form->ExportDftFringeTo(driver->Run(), folder.File("now.wft"), true));
  TypeInto(form->InputPage()->LinesPerMmEdit, "5.1");
  ASSERT_TRUE(Analyse(*form));
  ASSERT_TRUE(form->ExportDftFringeTo(driver->Run(), folder.File("last-week.wft"), true));
  TypeInto(form->InputPage()->LinesPerMmEdit, "5");
  ASSERT_TRUE(Analyse(*form));
  ASSERT_TRUE(OpenReferenceResult(*form, folder.File("last-week.wft")));
  shots.Take("example-since-last-time");
  // The protocol with its comparison section and pictures, PDF included.
  const TProtocolPdfResult pdf = form->Document().SaveProtocol(std::string(dir) + "/example-protocol.txt", {}, true);
  EXPECT_TRUE(pdf.Ok) << pdf.ErrorText;

  const char* dftfringe = std::getenv("RONCHI_DFTFRINGE_WFT");
  if (dftfringe != nullptr) {
    ASSERT_TRUE(OpenReferenceResult(*form, dftfringe)) << form->StatusText().toStdString();
    shots.Take("example-since-dftfringe");
  }
}

TEST(RonchiZonesShotsEnv, OverlayOnARealPhoto) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  const char* photos = std::getenv("RONCHI_REAL_PHOTOS");
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  ASSERT_NE(photos, nullptr) << "RONCHI_REAL_PHOTOS names the folder of the real Ronchigrams";
  TScratchFolder folder("zones-shots-real");
  // Two near-sphere pictures of an 8" mirror at its centre (R about 2262 mm),
  // hand-held tester with the source moving, a grating of 100 lines per
  // inch; their lines lie 146 and 140 deg from the picture's x axis.
  std::ofstream set(folder.File("real.ronchiset"));
  set << "[Set]\nVersion=1\nCount=2\nReference=1\n\n[Instrument]\nApertureMm=203\nFocalLengthMm=1131\n"
         "ObstructionPct=0\nWavelengthNm=630\nDoublePass=0\nTestGeometry=centre\nRocMm=2262\nConicConstant=0\n"
         "SourceMoves=1\nLinesPerMm=3.94\n\n[Analysis]\nValidate=0\n";
  const char* names[] = {"b", "c"};
  const char* turns[] = {"0", "-6"};
  for (int k = 0; k < 2; ++k)
    set << "\n[Image" << k + 1 << "]\nFile=" << photos << "/hill-8in_2024-03-09_near-sphere_" << names[k]
        << ".jpg\nEnabled=1\nChannel=auto\nSide=auto\nDistanceMm=0\nGratingTurnDeg=" << turns[k]
        << "\nOrientation=grating\nCameraTurnDeg=0\nManualPupil=0\n";
  set.close();
  const auto form = CreateMainWindow(QString::fromStdString(SettingsFileIn(folder.Path())));
  form->TestRun = true;
  form->show();
  form->OpenSet(folder.File("real.ronchiset"));
  ASSERT_TRUE(Analyse(*form)) << form->StatusText().toStdString();
  TShots shots{*form, dir};
    ShootResultTabs(*form, shots, "real-near-sphere");
}

// The zone mask and the lens box on the Input page, the Zones tab of a mask
// of the user's and of a lens, and a comparison whose results measured
// different terms (trefoil fitted now, not last time).
TEST(RonchiZonesShotsEnv, ZoneMaskLensAndTermsOfOneResult) {
  const char* dir = std::getenv("RONCHI_SHOT_DIR");
  ASSERT_NE(dir, nullptr) << "RONCHI_SHOT_DIR names the folder for the pictures";
  TScratchFolder folder("zones-shots");
  for (const auto& file : fs::directory_iterator(std::string(RONCHI_EXAMPLES_DIR) + "/example"))
    fs::copy_file(file.path(), fs::path(folder.Path()) / file.path().filename());
  const auto form = CreateMainWindow(QString::fromStdString(SettingsFileIn(folder.Path())));
  form->TestRun = true;
  form->show();
  form->OpenSet(folder.File("example.ronchiset"));
  const auto take = [&](const QString& what) {
    for (const QSize size : {QSize(1366, 768), QSize(1200, 721)}) {
      form->resize(size);
      QTest::qWait(300);
      const QString name = QString("%1/%2-%3x%4.png").arg(dir, what).arg(size.width()).arg(size.height());
      EXPECT_TRUE(form->grab().save(name)) << name.toStdString();
    }
  };
  TypeInto(form->InputPage()->ZoneEdgesEdit, "20 50 75 100");
  take("mask-input");
  ASSERT_TRUE(Analyse(*form));
  auto* result = form->findChild<TRonchiResultPage*>("ResultPage");
  form->Pages()->setCurrentWidget(result);
  result->Tabs()->setCurrentWidget(result->ZonesTab());
  take("mask-zones");
  const auto* driver = form->findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  fs::create_directories(folder.File("last-week"));
  // Last week's result did not measure its first term (a set of one line direction, say).
  std::string lastWeek = BuildResultJson(driver->Run(), "1", "example", "HIGH", "");
  const size_t measured = lastWeek.find("\"measured\": true");
  ASSERT_NE(measured, std::string::npos);
  lastWeek.replace(measured, 16, "\"measured\": false");
  std::ofstream(folder.File("last-week/result.json")) << lastWeek;
  form->Pages()->setCurrentWidget(form->InputPage());
  form->InputPage()->TrefoilCheck->click();
  form->InputPage()->LensCheck->click();
  take("lens-input");
  ASSERT_TRUE(Analyse(*form));
  form->Pages()->setCurrentWidget(result);
  result->Tabs()->setCurrentWidget(result->ZonesTab());
  take("lens-zones");
  ASSERT_TRUE(OpenReferenceResult(*form, folder.File("last-week/result.json")));
  form->Pages()->setCurrentWidget(result);
  result->Tabs()->setCurrentWidget(result->CompareTab());
  take("one-sided-compare");
  const TProtocolPdfResult pdf = form->Document().SaveProtocol(std::string(dir) + "/lens-protocol.txt", {}, true);
  EXPECT_TRUE(pdf.Ok) << pdf.ErrorText;
}
