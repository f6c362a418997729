/*
 * Checks the calibration dialog and the About window without a user. The modal dialog is driven by
 * a callback queued before it opens, which changes its lists and then accepts or rejects it; the
 * caller's dark file and file lists are compared afterwards. Other cases use a form directly,
 * without running it, to check how paths are added, what the check reports and how kinds out of
 * range are treated. The About cases compare label texts and the colours of an icon blended onto a
 * background.
 */
#include "ui/VexoCalibForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "ui/VexoAboutForm.h"

namespace {

// Runs the dialog that ExecuteCalibDialog opens: Edit changes it, then it is
// closed with OK (Accept) or Cancel.
bool RunDialog(std::string& dark, TVexoCalibFiles& files, bool accept,
               const std::function<void(TVexoCalibForm&)>& edit) {
  // Queued before the dialog opens, because ExecuteCalibDialog blocks; the dialog's own event loop
  // then runs it. Capturing by reference works since the locals outlive that loop.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<TVexoCalibForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    edit(*dialog);
    if (accept)
      dialog->accept();
    else
      dialog->reject();
  });
  return ExecuteCalibDialog(nullptr, dark, files, {});
}

// Texts in row order, so comparisons check the order of the files as well.
QStringList Items(const QListWidget* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

}  // namespace

// The dialog shows the dark file and the extra darks as one list, dark file first. On OK the first
// row becomes the dark file again and the rest become the extras.
TEST(VexoCalibForm, DarkFileAndExtraDarks) {
  std::string dark = "/d/D.fits";
  TVexoCalibFiles files;
  files[vckDark] = {"/d/E1.fits", "/d/E2.fits"};
  QStringList shown;
  EXPECT_TRUE(RunDialog(dark, files, true, [&](TVexoCalibForm& f) { shown = Items(f.Lists[vckDark]); }));
  EXPECT_EQ(shown, (QStringList{"/d/D.fits", "/d/E1.fits", "/d/E2.fits"}));
  EXPECT_EQ(dark, "/d/D.fits");
  EXPECT_EQ(files[vckDark], (std::vector<std::string>{"/d/E1.fits", "/d/E2.fits"}));

  // Removing D: E1 becomes the dark file.
  EXPECT_TRUE(RunDialog(dark, files, true, [](TVexoCalibForm& f) {
    f.Lists[vckDark]->item(0)->setSelected(true);
    f.findChild<QPushButton*>("DarkRemoveButton")->click();
  }));
  EXPECT_EQ(dark, "/d/E1.fits");
  EXPECT_EQ(files[vckDark], (std::vector<std::string>{"/d/E2.fits"}));

  // Cancel after changes leaves everything as it was.
  EXPECT_FALSE(RunDialog(dark, files, false, [](TVexoCalibForm& f) {
    f.findChild<QPushButton*>("DarkClearButton")->click();
    // A second list is changed too, so that Cancel is checked for more than the dark files.
    f.AddFiles(vckFlat, {"/d/F.fits"});
  }));
  EXPECT_EQ(dark, "/d/E1.fits");
  EXPECT_TRUE(files[vckFlat].empty());
}

TEST(VexoCalibForm, AddingAndChecking) {
  TVexoCalibForm form;
  form.AddFiles(vckFlat, {"/d/Flat1.fits", "/d/flat2.fits"});
  form.AddFiles(vckFlat, {"/D/FLAT1.FITS", "/d/flat3.fits"});  // the same path in other letters is not added twice
  EXPECT_EQ(Items(form.Lists[vckFlat]), (QStringList{"/d/Flat1.fits", "/d/flat2.fits", "/d/flat3.fits"}));
  // "/D" comes from the first path of the latest call, although that path was refused as a
  // duplicate; its letters are kept as given.
  EXPECT_EQ(form.InitialFolder, "/D");
  form.findChild<QPushButton*>("FlatClearButton")->click();
  form.CheckClick();
  EXPECT_EQ(form.Info->toPlainText(), "No calibration frame chosen - the images are used as loaded.");
  form.AddFiles(vckBias, {"/nowhere/bias.fits"});
  form.CheckClick();
  EXPECT_TRUE(form.Info->toPlainText().startsWith("ERROR: ")) << form.Info->toPlainText().toStdString();
  // A file that fails the check stays in its list.
  EXPECT_EQ(form.ListsOfDialog()[vckBias], (std::vector<std::string>{"/nowhere/bias.fits"}));
  // Kinds out of range act on the nearest list.
  QObject low, high, flat;
  low.setProperty("CalibKind", -3);
  high.setProperty("CalibKind", 9);
  flat.setProperty("CalibKind", 1);
  EXPECT_EQ(TVexoCalibForm::KindOfControl(&low), vckDark);
  EXPECT_EQ(TVexoCalibForm::KindOfControl(&high), vckBias);
  EXPECT_EQ(TVexoCalibForm::KindOfControl(&flat), vckFlat);
}

TEST(VexoAboutForm, VersionAndBuildLines) {
  auto about = CreateAboutForm(nullptr, "VexoRonchi", "A description.", "", "");
  EXPECT_EQ(about->windowTitle(), "About VexoRonchi");
  EXPECT_EQ(about->Version->text(), "Version not specified");
  EXPECT_EQ(about->Build->text(), BuildPlatformText());
  auto based = CreateAboutForm(nullptr, "VexoRonchi", "A description.", "Module of VexoAnalyser", "2.99.99.999");
  EXPECT_EQ(based->Version->text(), "Version 2.99.99.999");
  EXPECT_EQ(based->Build->text(), "Module of VexoAnalyser; " + BuildPlatformText());
  // The program has no web page: no label offers an address.
  for (const QLabel* label : based->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("http") || label->text().contains("www.")) << label->text().toStdString();
}

// Alpha 128 of 255 lets about half of each colour through: red 255 x 128 / 255 = 128, and blue 255
// x 127 / 255 = 127. One step either way is allowed for rounding. The result is opaque, and an
// icon without a picture gives a null image.
TEST(VexoAboutForm, IconLaidOverTheBackground) {
  QImage half(4, 4, QImage::Format_ARGB32);
  half.fill(qRgba(255, 0, 0, 128));
  const QImage out = IconOnBackground(QIcon(QPixmap::fromImage(half)), QSize(4, 4), QColor(0, 0, 255));
  ASSERT_FALSE(out.isNull());
  const QColor c = out.pixelColor(1, 1);
  EXPECT_NEAR(c.red(), 128, 1);
  EXPECT_NEAR(c.blue(), 127, 1);
  EXPECT_EQ(c.alpha(), 255);
  EXPECT_TRUE(IconOnBackground(QIcon(), QSize(4, 4), Qt::white).isNull());
}
