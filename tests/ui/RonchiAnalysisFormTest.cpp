/*
 * Works the real main window through its widgets and methods and checks what the user sees, such
 * as status line, grid, labels and enabled actions, together with the image set behind them. The
 * fixture gives each test a shown window whose settings file lies in a scratch folder, and the
 * tests feed it simulated Ronchigrams. Message boxes are modal, so an action expected to raise one
 * runs inside AnswerBoxes, and other dialogs are closed by a timer set beforehand. No test starts
 * the fit: a result is marked with SetResultPresent or built by hand.
 */
#include "ui/RonchiAnalysisForm.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "imageset/RonchiSetFile.h"
#include "report/RonchiAnalysisRun.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiGeometryPage.h"
#include "ui/RonchiImageView.h"
#include "ui/RonchiInputPage.h"

namespace fs = std::filesystem;

namespace {

// Holds the window under test and short names for its entry panels and grid. Both panels show the
// same selected image, so many tests change a value in one and look for it in the other.
class RonchiAnalysisFormTest : public testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TRonchiAnalysisForm>(nullptr, QString::fromStdString(SettingsFileIn(folder_.Path())));
    form_->show();
  }
  // The default locale belongs to the whole process. DistanceTypedInEitherPanel switches it to
  // German, so it is put back here even when that test fails.
  void TearDown() override { QLocale::setDefault(QLocale::c()); }

  TRonchiAnalysisForm& Form() { return *form_; }
  TRonchiEntryPanel* Input() { return form_->InputPage()->Panel; }
  TRonchiEntryPanel* Geometry() { return form_->GeometryPage()->Panel; }
  QTableWidget* Grid() { return form_->InputPage()->Grid; }
  // QTableWidget::item returns null for a cell that does not exist, so the row must be there
  // before its text is read. Tests check the image count first where it is in doubt.
  QString Cell(int row, int column) { return Grid()->item(row, column)->text(); }
  // Types Text into a line edit and finishes the entry with Return.
  static void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    // With the old text selected, the first key replaces it; otherwise "12,5" would be added to
    // whatever the field already holds.
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }

  // Declared before form_, so the window is destroyed first and its folder is still there until
  // then.
  TScratchFolder folder_{"ui-form"};
  std::unique_ptr<TRonchiAnalysisForm> form_;
};

}  // namespace

TEST_F(RonchiAnalysisFormTest, StartsEmptyWithTheInitialTexts) {
  // Only the first 31 characters, the length of the expected text, are compared; what follows them
  // in the title is left open.
  EXPECT_EQ(Form().windowTitle().left(31), "VexoRonchi - set of Ronchigrams");
  EXPECT_GE(Form().width(), 1200);
  EXPECT_GE(Form().height(), 721);
  EXPECT_EQ(Form().Pages()->count(), 4);
  EXPECT_EQ(Form().Pages()->currentWidget(), Form().InputPage());
  EXPECT_EQ(Form().Pages()->tabText(2), "Fit");
  EXPECT_NE(Form().FitPage(), nullptr);
  EXPECT_NE(Form().ResultPage(), nullptr);
  EXPECT_EQ(Form().StatusText(),
            "Add Ronchigrams (button Add images... or drag and drop files onto the window), or open a set.");
  EXPECT_FALSE(Form().ProgressBar()->isVisible());
  EXPECT_FALSE(Form().StopButton()->isVisible());
  EXPECT_EQ(Input()->FileLabel->text(), "No image selected - add images (toolbar) or open a set.");
  EXPECT_FALSE(Input()->isEnabled());
  EXPECT_TRUE(Form().ActAddImages->isEnabled());
  EXPECT_TRUE(Form().ActOpenSet->isEnabled());
  // With no image, no run and no result there is nothing for these actions to work on, while
  // adding images and opening a set stay possible.
  for (QAction* off : {Form().ActSaveSet, Form().ActAnalyze, Form().ActStop, Form().ActProtocol,
                       Form().ActSaveProtocol, Form().ActExportWft, Form().ActAutoOrientation})
    EXPECT_FALSE(off->isEnabled()) << off->text().toStdString();
  EXPECT_EQ(Form().ActOpenSet->shortcut(), QKeySequence("Ctrl+O"));
  EXPECT_EQ(Form().ActSaveSet->shortcut(), QKeySequence("Ctrl+S"));
  QStringList menus;
  for (QAction* a : Form().menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"&File", "&Processing", "&Help"}));
  EXPECT_EQ(Form().InputPage()->CalibrationLabel->text(),
            "Calibration frames: not chosen (dark = light blocked, same exposure)");
  EXPECT_EQ(Form().InputPage()->SetFileLabel->text(), "Image set: not saved");
}

TEST_F(RonchiAnalysisFormTest, DroppingTenImagesAddsEightAndNamesTheNinth) {
  const auto files = WriteRonchigrams(folder_.Path(), 10);
  int changes = 0;
  QObject::connect(&Form(), &TRonchiAnalysisForm::SetChanged, [&] { ++changes; });
  // The box that refuses files is modal and would block the test inside DropFiles, hence
  // AnswerBoxes. Ten files meet a limit of 8, so img9 and img10 are refused, but both in a single
  // box.
  const TShownBox refused = AnswerBoxes([&] { DropFiles(&Form(), files); });
  EXPECT_EQ(refused.Count, 1);
  EXPECT_EQ(refused.Title, "Add images");
  EXPECT_EQ(Form().ImageSet().Count(), 8);
  EXPECT_EQ(Form().StatusText(),
            "8 image(s) added, 2 file(s) not added: img9.png: not added - at most 8 images can be in a set.; "
            "img10.png: not added - at most 8 images can be in a set.");
  EXPECT_EQ(Grid()->rowCount(), 8);
  // The selection counts from 0: after eight images the last one added, index 7, is selected.
  EXPECT_EQ(Form().Selected(), 7);
  EXPECT_GT(changes, 0);
  EXPECT_FALSE(Form().ActAddImages->isEnabled());  // the set is full
  // New images: side unknown, shown as "auto"; the reference is marked.
  EXPECT_EQ(Cell(0, 0), "1 *");
  EXPECT_EQ(Cell(0, 3), "reference");
  EXPECT_EQ(Cell(1, 4), "auto");
  EXPECT_EQ(Cell(1, 6), "ok");
  // Column 5 is the grating distance. None has been entered for a new image, and "lines" stands
  // there until a number is typed.
  EXPECT_EQ(Cell(1, 5), "lines");
}

TEST_F(RonchiAnalysisFormTest, ASetFileInADropReplacesTheImagesDroppedBeforeIt) {
  const auto files = WriteRonchigrams(folder_.Path(), 3);
  TRonchiImageSet saved;
  saved.Add(files[2]);
  saved.Settings.FocalLengthMm = 1234;
  // The ending in capitals checks that a set file is recognised in this spelling too, not only as
  // the ".ronchiset" of the other tests.
  SaveToFile(saved, folder_.File("one.RONCHISET"));
  // The set file lies between two images. Only files[2], the image named in the set, may be left:
  // neither the image dropped before the set file nor the one after it stays.
  DropFiles(&Form(), {files[0], folder_.File("one.RONCHISET"), files[1]});
  ASSERT_EQ(Form().ImageSet().Count(), 1);
  EXPECT_EQ(Form().ImageSet().Item(0).File, files[2]);
  EXPECT_EQ(Form().InputPage()->FocalLengthEdit->text(), "1234");
  EXPECT_EQ(Form().StatusText(), "Set opened: 1 image(s). Check the settings, then Analyze.");
  EXPECT_EQ(Form().SetFileName(), folder_.File("one.RONCHISET"));
}

TEST_F(RonchiAnalysisFormTest, AnUnreadableImageIsReportedAndTheNextOneStillAdded) {
  const auto files = WriteRonchigrams(folder_.Path(), 2);
  // The name ends in .png but the content is plain text, so the refusal has to come from reading
  // the file, not from its name.
  WriteAll(folder_.File("broken.png"), "not a picture");
  DropFiles(&Form(), {files[0]});
  // The broken file comes first in the drop, so that files[1] in the set proves that one failure
  // does not end the loop over the files.
  const TShownBox refused = AnswerBoxes([&] { DropFiles(&Form(), {folder_.File("broken.png"), files[1]}); });
  EXPECT_EQ(refused.Count, 1);
  ASSERT_EQ(Form().ImageSet().Count(), 2);
  EXPECT_EQ(Form().ImageSet().Item(1).File, files[1]);
  EXPECT_TRUE(Form().StatusText().startsWith("1 image(s) added, 1 file(s) not added: broken.png: "))
      << Form().StatusText().toStdString();
}

TEST_F(RonchiAnalysisFormTest, TheReferenceDisablesTurnOrientationAndCamera) {
  // With the last argument true, every second image has its lines at 90 degrees, so image 2
  // arrives with a turn of its own.
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2, true));
  Form().SelectImage(0);
  // Grating turns are counted from the reference, so the reference has none to enter, and no
  // orientation or camera choice that goes with it. Its pupil can still be set.
  for (TRonchiEntryPanel* panel : {Input(), Geometry()}) {
    EXPECT_TRUE(panel->isEnabled());
    EXPECT_FALSE(panel->Turn->isEnabled());
    EXPECT_FALSE(panel->Orientation->isEnabled());
    EXPECT_FALSE(panel->Camera->isEnabled());
    EXPECT_TRUE(panel->PupilR->isEnabled());
  }
  EXPECT_FALSE(Form().InputPage()->SetReferenceButton->isEnabled());
  Form().SelectImage(1);  // turned by 90 by the 70 degree rule
  EXPECT_EQ(Form().ImageSet().Item(1).GratingTurnDeg, 90);
  EXPECT_EQ(Input()->Turn->currentText(), "90");
  EXPECT_TRUE(Input()->Turn->isEnabled());
  EXPECT_TRUE(Input()->Orientation->isEnabled());
  EXPECT_TRUE(Input()->Camera->isEnabled());
  // "only the grating turned" disables the camera list, in both panels.
  Input()->Orientation->setCurrentIndex(kOrientGrating);
  // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex, so the
  // test sends it by hand after setting the index.
  emit Input()->Orientation->activated(kOrientGrating);
  EXPECT_EQ(Form().ImageSet().Item(1).Orientation, kOrientGrating);
  EXPECT_EQ(Geometry()->Orientation->currentIndex(), kOrientGrating);
  EXPECT_FALSE(Input()->Camera->isEnabled());
  EXPECT_FALSE(Geometry()->Camera->isEnabled());
  // Turn 0: no orientation to choose.
  Type(Geometry()->Turn->lineEdit(), "0");
  // The turn was typed in the geometry panel; the set and the input panel must both follow.
  EXPECT_EQ(Form().ImageSet().Item(1).GratingTurnDeg, 0);
  EXPECT_FALSE(Input()->Orientation->isEnabled());
  // The button is free because image 2 is selected, which is not the reference; it was off above
  // while image 1 was.
  EXPECT_TRUE(Form().InputPage()->SetReferenceButton->isEnabled());
}

TEST_F(RonchiAnalysisFormTest, DistanceTypedInEitherPanel) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  // German writes a decimal comma. The typed "12,5" must become 12.5 in the set and "12,5" in the
  // grid, while the field of the other panel shows it with a point.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  struct TCase { const char* Name; bool FromInput; };
  for (const TCase c : {TCase{"input", true}, TCase{"geometry", false}}) {
    SCOPED_TRACE(c.Name);
    TRonchiEntryPanel* source = c.FromInput ? Input() : Geometry();
    TRonchiEntryPanel* other = c.FromInput ? Geometry() : Input();
    // Wipes the 12.5 left by the first pass; without it the second pass would find the expected
    // value already in place.
    Type(source->Distance, "0");
    Type(source->Distance, "12,5");
    EXPECT_EQ(Form().ImageSet().Item(0).DistanceMm, 12.5);
    EXPECT_EQ(other->Distance->text(), "12.5");
    EXPECT_EQ(Cell(0, 5), "12,5");
    // 1500 is not accepted as a distance, and the refusal must leave the earlier 12.5 in the set
    // and in the other panel.
    Type(source->Distance, "1500");
    EXPECT_EQ(Form().ImageSet().Item(0).DistanceMm, 12.5);
    EXPECT_EQ(other->Distance->text(), "12.5");
  }
}

TEST_F(RonchiAnalysisFormTest, PupilByHand) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  // A copy, so that it keeps the measured state while the image in the set is changed below.
  const TRonchiImageEntry before = Form().ImageSet().Item(0);
  ASSERT_TRUE(before.Analysed);
  Input()->PupilR->setValue(0);  // not above 0: nothing happens
  EXPECT_FALSE(Form().ImageSet().Item(0).ManualPupil);
  EXPECT_EQ(Form().ImageSet().Item(0).Frame, before.Frame);
  // A positive radius measures with that circle and keeps it as entered by hand.
  Geometry()->PupilR->setValue(90);
  const TRonchiImageEntry& after = Form().ImageSet().Item(0);
  EXPECT_TRUE(after.ManualPupil);
  EXPECT_DOUBLE_EQ(after.PupilR, 90);
  EXPECT_NEAR(after.Frame.Radius, 90, 1e-9);
  EXPECT_DOUBLE_EQ(Input()->PupilR->value(), 90);
  // Auto pupil measures the circle again.
  QTest::mouseClick(Input()->AutoPupil, Qt::LeftButton);
  // The simulated pupil measures 100 within 2 pixels. The 90 entered by hand lies outside that
  // range, so this passes only if the circle was really measured again.
  EXPECT_NEAR(Form().ImageSet().Item(0).Frame.Radius, 100, 2);
}

TEST_F(RonchiAnalysisFormTest, ASingleImageNeedsItsSide) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  // With several images an unknown side can be left to the fit; with a single one it cannot, so
  // the warning stays until a side is chosen. Only the end of the text is compared, as other words
  // may come before it.
  EXPECT_TRUE(Form().InputPage()->WarningLabel->text().endsWith("A single Ronchigram needs its side of focus."))
      << Form().InputPage()->WarningLabel->text().toStdString();
  Input()->Side->setCurrentIndex(kSideBehind);
  emit Input()->Side->activated(kSideBehind);
  EXPECT_EQ(Form().InputPage()->WarningLabel->text(), "");
  EXPECT_EQ(Cell(0, 4), "behind");
  // The label puts the selected image in brackets, marks the reference with a star and ends with
  // the side; image 1 is both selected and the reference here.
  EXPECT_EQ(Form().GeometryPage()->ThumbnailLabels[0]->text(), "[1* behind]");
}

TEST_F(RonchiAnalysisFormTest, RemovingTheLastAndTheOnlyImage) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 3));
  ASSERT_EQ(Form().Selected(), 2);
  // Index 2 is gone after this click, so the selection has to fall back to the new last image,
  // index 1, in the window and in the grid alike.
  QTest::mouseClick(Form().InputPage()->RemoveButton, Qt::LeftButton);
  EXPECT_EQ(Form().ImageSet().Count(), 2);
  EXPECT_EQ(Form().Selected(), 1);
  EXPECT_EQ(Grid()->currentRow(), 1);
  Form().SelectImage(0);
  QTest::mouseClick(Form().InputPage()->DownButton, Qt::LeftButton);  // the reference moves along
  // Down exchanges images 0 and 1. The selection and RefIndex both go from 0 to 1 because they
  // follow the image, not the row.
  EXPECT_EQ(Form().Selected(), 1);
  EXPECT_EQ(Form().ImageSet().RefIndex, 1);
  // This click takes away the reference itself. The next one can work only if an image is still
  // selected afterwards, and it empties the set, which turns the selection to -1.
  QTest::mouseClick(Form().InputPage()->RemoveButton, Qt::LeftButton);
  QTest::mouseClick(Form().InputPage()->RemoveButton, Qt::LeftButton);
  EXPECT_EQ(Form().ImageSet().Count(), 0);
  EXPECT_EQ(Form().Selected(), -1);
  EXPECT_FALSE(Form().HasSelection());
  EXPECT_EQ(Input()->FileLabel->text(), "No image selected - add images (toolbar) or open a set.");
  EXPECT_EQ(Geometry()->FileLabel->text(), "No image selected - add images (toolbar) or open a set.");
  EXPECT_TRUE(Form().GeometryPage()->Thumbnails[0]->Picture().isNull());
  EXPECT_FALSE(Form().InputPage()->RemoveButton->isEnabled());
}

TEST_F(RonchiAnalysisFormTest, SetReferenceAndThumbnails) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 3));
  QTest::mouseClick(Form().GeometryPage()->Thumbnails[1], Qt::LeftButton);
  EXPECT_EQ(Form().Selected(), 1);
  QTest::mouseClick(Form().InputPage()->SetReferenceButton, Qt::LeftButton);
  EXPECT_EQ(Form().ImageSet().RefIndex, 1);
  // Texts count images from 1 while Selected and RefIndex count from 0, so index 1 is "Image 2"
  // here and "2 *" in the grid.
  EXPECT_EQ(Form().StatusText(), "Image 2 is the reference now (grating turns re-based).");
  EXPECT_EQ(Cell(1, 0), "2 *");
  EXPECT_EQ(Form().GeometryPage()->ThumbnailLabels[1]->text(), "[2* auto]");
  EXPECT_EQ(Form().GeometryPage()->ThumbnailLabels[0]->text(), "1 auto");
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(Form().GeometryPage()->Thumbnails[k]->Picture().isNull());
  // Three images fill the first three thumbnails; the fourth must stay blank.
  EXPECT_TRUE(Form().GeometryPage()->Thumbnails[3]->Picture().isNull());
  // Switched off: grey label with " -", "not used" in the grid.
  Form().SelectImage(2);
  // New images are in use, so one click on the box switches this one off. The geometry panel must
  // show the same state although it was not touched.
  QTest::mouseClick(Input()->Use, Qt::LeftButton);
  EXPECT_FALSE(Form().ImageSet().Item(2).Enabled);
  EXPECT_EQ(Cell(2, 6), "not used");
  EXPECT_EQ(Form().GeometryPage()->ThumbnailLabels[2]->text(), "[3 auto -]");
  EXPECT_FALSE(Geometry()->Use->isChecked());
}

TEST_F(RonchiAnalysisFormTest, ADamagedSetFileLeavesTheSetOnScreen) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2));
  Form().SelectImage(0);
  // "zwei" is not a number, so the file exists and can be read but does not parse.
  WriteAll(folder_.File("damaged.ronchiset"), "[Set]\nVersion=1\nCount=zwei\n");
  // The images added are unsaved work: the window asks first, and the answer Discard lets the set go.
  const TShownBox box =
      AnswerBoxes([&] { Form().OpenSet(folder_.File("damaged.ronchiset")); }, QMessageBox::Discard);
  // The first box is the question about unsaved images, the second the error. Title and Text are
  // those of the last box, which is why the text can be compared with the status line further
  // down.
  EXPECT_EQ(box.Count, 2);
  EXPECT_EQ(box.Title, "Image set");
  EXPECT_FALSE(box.Text.isEmpty());
  // Discard lets the old set go, yet it is replaced only once the new one has been read; a failed
  // read leaves images, selection and file name as they were.
  EXPECT_EQ(Form().ImageSet().Count(), 2);
  EXPECT_EQ(Form().Selected(), 0);
  EXPECT_TRUE(Form().SetFileName().empty());
  // In a test run the message goes to the status line instead.
  Form().TestRun = true;
  // Called without AnswerBoxes: in a test run no box may open, neither the question nor the error,
  // since nobody would close it.
  Form().OpenSet(folder_.File("damaged.ronchiset"));
  EXPECT_EQ(Form().StatusText(), box.Text);
}

TEST_F(RonchiAnalysisFormTest, SavingIntoAFolderThatIsNotWritable) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  const std::string locked = folder_.File("locked");
  fs::create_directory(locked);
  const std::string path = locked + "/set.ronchiset";
  // An older file at the target shows that a failed save does not damage it: the new content goes
  // to path + ".tmp" first.
  WriteAll(path, "old content");
  ::chmod(locked.c_str(), 0555);
  // Permissions do not stop the super-user: a folder in the place of the temporary file does.
  if (::geteuid() == 0) {
    ::chmod(locked.c_str(), 0755);
    // A folder cannot be opened as a file for writing, so the save fails at the same step and with
    // the same start of the message as for an ordinary user.
    fs::create_directory(path + ".tmp");
  }
  // Starts as true, so that the false expected below can only come from SaveSetTo.
  bool saved = true;
  const TShownBox box = AnswerBoxes([&] { saved = Form().SaveSetTo(path); });
  ::chmod(locked.c_str(), 0755);
  EXPECT_FALSE(saved);
  EXPECT_EQ(box.Title, "Image set");
  // rfind with position 0 returns 0 only when the text starts with this prefix. The reason after
  // the colon differs between the two ways of failing and is left open.
  EXPECT_EQ(box.Text.toStdString().rfind("cannot write " + path + ".tmp: ", 0), 0u) << box.Text.toStdString();
  EXPECT_EQ(ReadAll(path), "old content");
  EXPECT_TRUE(Form().SetFileName().empty());
  // A settings field that does not parse is reported before anything is written.
  Form().InputPage()->ApertureEdit->setText("abc");
  const TShownBox bad = AnswerBoxes([&] { saved = Form().SaveSetTo(folder_.File("new.ronchiset")); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(bad.Title, "Image set");
  EXPECT_FALSE(fs::exists(folder_.File("new.ronchiset")));
}

TEST_F(RonchiAnalysisFormTest, SaveAndOpenTheSetAgain) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2, true));
  Form().InputPage()->FocalLengthEdit->setText("1500");
  Form().InputPage()->ObstructionEdit->setText("20");
  ASSERT_TRUE(Form().SaveSetTo(folder_.File("pair.ronchiset")));
  EXPECT_EQ(Form().StatusText().toStdString(), "Image set saved: " + folder_.File("pair.ronchiset"));
  EXPECT_EQ(Form().InputPage()->SetFileLabel->text().toStdString(), "Image set: pair.ronchiset\n" + folder_.Path());
  // This window has a settings file of its own, so the 1500 found below can only have come from
  // the set file.
  TRonchiAnalysisForm other(nullptr, QString::fromStdString(folder_.File("other.cfg")));
  other.OpenSet(folder_.File("pair.ronchiset"));
  EXPECT_EQ(other.ImageSet().Count(), 2);
  EXPECT_EQ(other.InputPage()->FocalLengthEdit->text(), "1500");
  EXPECT_EQ(other.ImageSet().Item(1).GratingTurnDeg, 90);
  EXPECT_TRUE(other.CanAnalyse());
  EXPECT_TRUE(other.ActAnalyze->isEnabled());
  EXPECT_EQ(other.StatusText(), "Set opened: 2 image(s). Check the settings, then Analyze.");
  // An image gone from its folder: the set opens, the image is listed as not loaded.
  fs::remove(other.ImageSet().Item(1).File);
  // No box is expected: this window has opened the set and changed nothing since, so there is no
  // unsaved work to ask about.
  other.OpenSet(folder_.File("pair.ronchiset"));
  EXPECT_EQ(other.StatusText(), "Set opened: 2 image(s), 1 could not be analysed - see the list.");
  EXPECT_EQ(other.InputPage()->Grid->item(1, 6)->text(), "not loaded");
  EXPECT_FALSE(other.ActAnalyze->isEnabled());
  // Each entry of the list begins with a space, followed by the file name and the reason, which is
  // not compared.
  EXPECT_EQ(other.NotAnalysedList().rfind(" img2.png: ", 0), 0u) << other.NotAnalysedList();
}

TEST_F(RonchiAnalysisFormTest, ChannelAndObstructionChanges) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  // Marks a result as present without a fit, so that the channel change can be seen to drop it.
  Form().SetResultPresent(true);
  Geometry()->Channel->setCurrentIndex(2);
  emit Geometry()->Channel->activated(2);
  EXPECT_EQ(Form().ImageSet().Item(0).Channel, 2);
  EXPECT_TRUE(Form().ImageSet().Item(0).Analysed);
  EXPECT_EQ(Input()->Channel->currentIndex(), 2);
  EXPECT_FALSE(Form().ResultPresent());
  // The obstruction field redraws the pictures with the new circle and drops the result.
  Form().SetResultPresent(true);
  // The cache key of a QImage changes with its contents, so a different key shows that the picture
  // was drawn anew without comparing pixels.
  const qint64 before = Form().GeometryPage()->ReferenceView->Picture().cacheKey();
  QTest::keyClicks(Form().InputPage()->ObstructionEdit, "5");
  EXPECT_FALSE(Form().ResultPresent());
  EXPECT_NE(Form().GeometryPage()->ReferenceView->Picture().cacheKey(), before);
}

TEST_F(RonchiAnalysisFormTest, TheBundledExampleOpens) {
  Form().OpenSet(RONCHI_EXAMPLES_DIR "/example/example.ronchiset");
  // Must stop the test on failure: the loop below reads four grid rows, and a missing row would
  // give a null cell.
  ASSERT_EQ(Form().ImageSet().Count(), 4);
  EXPECT_EQ(Form().StatusText(), "Set opened: 4 image(s). Check the settings, then Analyze.");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Cell(i, 6), "ok") << i;
  EXPECT_EQ(Cell(1, 4), "behind");
  EXPECT_EQ(Cell(0, 5), "5");
  EXPECT_TRUE(Form().CanAnalyse());
  // No image failed here, and with nothing to list the function returns this fixed text.
  EXPECT_EQ(Form().NotAnalysedList(), " no image in use");
  EXPECT_FALSE(Form().GeometryPage()->ReferenceView->Picture().isNull());
  EXPECT_FALSE(Form().InputPage()->CommonPreview->Picture().isNull());
  EXPECT_NE(Form().GeometryPage()->GroupsLine->text(), "");
}

TEST_F(RonchiAnalysisFormTest, SettingsAreSavedOnCloseAndLoadedAtCreation) {
  Form().InputPage()->ApertureEdit->setText("250");
  // Closing writes the settings file and creating a window reads it, so the first window must be
  // closed before the second is made.
  Form().close();
  TRonchiAnalysisForm again(nullptr, QString::fromStdString(SettingsFileIn(folder_.Path())));
  EXPECT_EQ(again.InputPage()->ApertureEdit->text(), "250");
  // Test runs leave the settings file alone.
  again.TestRun = true;
  // This 300 must not reach the file: the third window still reads the 250 stored when the first
  // one closed.
  again.InputPage()->ApertureEdit->setText("300");
  again.close();
  TRonchiAnalysisForm third(nullptr, QString::fromStdString(SettingsFileIn(folder_.Path())));
  EXPECT_EQ(third.InputPage()->ApertureEdit->text(), "250");
}

TEST_F(RonchiAnalysisFormTest, TheTestGeometrySwitchesTheInstrumentFields) {
  TRonchiInputPage* page = Form().InputPage();
  // These fields have a meaning only for a test at the centre of curvature, so they are locked at
  // focus and freed together by the radio button.
  QWidget* centreFields[] = {page->RocMmEdit, page->ConicConstantEdit, page->SourceMovesCheck};
  EXPECT_TRUE(page->AtFocusRadio->isChecked());
  for (QWidget* w : centreFields) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(page->FocalLengthEdit->isReadOnly());
  EXPECT_TRUE(Input()->Distance->toolTip().isEmpty());
  EXPECT_EQ(page->ConicConstantEdit->toolTip(), "0 sphere, -1 paraboloid, below -1 hyperboloid");

  QTest::mouseClick(page->AtCentreRadio, Qt::LeftButton);
  ASSERT_TRUE(page->AtCentre());
  for (QWidget* w : centreFields) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  // At the centre the focal length is not an input but half the radius of curvature: 2000 / 2 =
  // 1000. It is read-only so that the two cannot disagree.
  EXPECT_TRUE(page->FocalLengthEdit->isReadOnly());
  EXPECT_EQ(page->FocalLengthEdit->text(), "1000");  // R 2000 as it starts
  EXPECT_FALSE(page->DoublePassCheck->isEnabled());
  page->RocMmEdit->selectAll();
  QTest::keyClicks(page->RocMmEdit, "24");
  // After the keys "2" and "4" the radius is 24 and the focal length 12; two zeros more make it
  // 2400 and 1200.
  EXPECT_EQ(page->FocalLengthEdit->text(), "12");  // follows every key
  QTest::keyClicks(page->RocMmEdit, "00");
  EXPECT_EQ(page->FocalLengthEdit->text(), "1200");
  QTest::keyClicks(page->RocMmEdit, "x");
  // "2400x" is not a number. The focal length goes blank instead of keeping a value that no longer
  // belongs to the radius.
  EXPECT_EQ(page->FocalLengthEdit->text(), "");
  // Takes the "x" away again, which leaves 2400 and brings back the 1200 that the fields are
  // checked for below.
  QTest::keyClick(page->RocMmEdit, Qt::Key_Backspace);
  // The distance of an image is now that from the centre of curvature, in both panels and the grid.
  for (TRonchiEntryPanel* panel : {Input(), Geometry()}) {
    EXPECT_EQ(panel->Distance->toolTip(), "Grating distance from the centre of curvature, mm");
    EXPECT_FALSE(panel->Side->toolTip().isEmpty());
  }
  EXPECT_EQ(Grid()->horizontalHeaderItem(5)->toolTip(), "Grating distance from the centre of curvature, mm");
  const TRonchiSettingsFields fields = page->Fields();
  EXPECT_TRUE(fields.AtCentre);
  EXPECT_EQ(fields.RocMm, "2400");
  EXPECT_EQ(fields.FocalLength, "1200");

  // Back at focus: the focal length stays R / 2 and can be typed again; the focus texts come back.
  QTest::mouseClick(page->AtFocusRadio, Qt::LeftButton);
  for (QWidget* w : centreFields) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(page->FocalLengthEdit->isReadOnly());
  EXPECT_EQ(page->FocalLengthEdit->text(), "1200");
  EXPECT_TRUE(page->DoublePassCheck->isEnabled());
  EXPECT_TRUE(Geometry()->Distance->toolTip().isEmpty());
  EXPECT_TRUE(Grid()->horizontalHeaderItem(5)->toolTip().isEmpty());
  // Double pass chosen at focus stays free at the centre, so that it can be undone there.
  QTest::mouseClick(page->DoublePassCheck, Qt::LeftButton);
  QTest::mouseClick(page->AtCentreRadio, Qt::LeftButton);
  EXPECT_TRUE(page->DoublePassCheck->isEnabled());
  QTest::mouseClick(page->DoublePassCheck, Qt::LeftButton);
  // Once cleared at the centre, the box locks again, as there is nothing left to undo.
  EXPECT_FALSE(page->DoublePassCheck->isEnabled());
}

TEST_F(RonchiAnalysisFormTest, CentreFieldsInTheSetFileAndTheSettingsFile) {
  TRonchiImageSet set;
  for (const std::string& file : WriteRonchigrams(folder_.Path(), 2, true)) set.Add(file);
  set.Settings.TestGeometry = kTestAtCentre;
  // Differs from the radius of 2000 that a new window starts with, so finding 2400 on the page
  // shows that it was read from the file.
  set.Settings.RocMm = 2400;
  // Half of RocMm, as the page works it out itself, so that the file saved again can match this
  // one byte for byte.
  set.Settings.FocalLengthMm = 1200;
  set.Settings.ConicConstant = -1.25;
  set.Settings.SourceMoves = false;
  SaveToFile(set, folder_.File("centre.ronchiset"));
  Form().OpenSet(folder_.File("centre.ronchiset"));
  TRonchiInputPage* page = Form().InputPage();
  EXPECT_TRUE(page->AtCentreRadio->isChecked());
  EXPECT_EQ(page->RocMmEdit->text(), "2400");
  EXPECT_EQ(page->ConicConstantEdit->text(), "-1.25");
  EXPECT_FALSE(page->SourceMovesCheck->isChecked());
  EXPECT_EQ(page->FocalLengthEdit->text(), "1200");
  EXPECT_TRUE(page->FocalLengthEdit->isReadOnly());
  ASSERT_TRUE(Form().SaveSetTo(folder_.File("again.ronchiset")));
  // Opening and saving without an edit must lose, add or reformat nothing, the centre keys
  // included.
  EXPECT_EQ(ReadAll(folder_.File("again.ronchiset")), ReadAll(folder_.File("centre.ronchiset")));
  // Saved at focus, the file has none of the centre keys.
  QTest::mouseClick(page->AtFocusRadio, Qt::LeftButton);
  ASSERT_TRUE(Form().SaveSetTo(folder_.File("focus.ronchiset")));
  EXPECT_EQ(ReadAll(folder_.File("focus.ronchiset")).find("TestGeometry"), std::string::npos);
  EXPECT_EQ(ReadAll(folder_.File("focus.ronchiset")).find("RocMm"), std::string::npos);

  // The settings file remembers the centre fields from one start to the next.
  QTest::mouseClick(page->AtCentreRadio, Qt::LeftButton);
  // Taken before closing, to be compared with what a new window reads back from the settings file.
  const TRonchiSettingsFields fields = page->Fields();
  // The test geometry was switched after the last save, so closing may ask about the set. Discard
  // gives up that change in the set, yet the settings file must still be written.
  AnswerBoxes([&] { Form().close(); }, QMessageBox::Discard);
  TRonchiAnalysisForm again(nullptr, QString::fromStdString(SettingsFileIn(folder_.Path())));
  EXPECT_TRUE(again.InputPage()->Fields() == fields);
  EXPECT_TRUE(again.InputPage()->AtCentreRadio->isChecked());
  EXPECT_EQ(again.InputPage()->ConicConstantEdit->text(), "-1.25");
  EXPECT_FALSE(again.InputPage()->SourceMovesCheck->isChecked());
  EXPECT_EQ(again.GeometryPage()->Panel->Distance->toolTip(), "Grating distance from the centre of curvature, mm");
}

TEST_F(RonchiAnalysisFormTest, RunStateDisablesEditingAndDrops) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2));
  // Puts the window into its running state directly, without a driver or a worker.
  Form().SetRunState(true, true);
  EXPECT_TRUE(Form().ActStop->isEnabled());
  EXPECT_FALSE(Form().ActAnalyze->isEnabled());
  EXPECT_FALSE(Input()->isEnabled());
  EXPECT_FALSE(Form().InputPage()->InstrumentGroup->isEnabled());
  // The name "late" keeps the new file apart from img1.png and img2.png, which the set is using.
  // The drop is ignored without a box, so it needs no AnswerBoxes.
  DropFiles(&Form(), WriteRonchigrams(folder_.Path(), 1, false, "late"));
  EXPECT_EQ(Form().ImageSet().Count(), 2);
  Form().SetRunState(false, false);
  Form().SetResultPresent(true);
  EXPECT_TRUE(Form().ActExportWft->isEnabled());
  // Any edit of the set discards the result.
  QTest::mouseClick(Form().InputPage()->UpButton, Qt::LeftButton);
  // Adding two images left the second one selected, so Up really changed the order of the set.
  EXPECT_FALSE(Form().ResultPresent());
  EXPECT_FALSE(Form().ActExportWft->isEnabled());
}

TEST_F(RonchiAnalysisFormTest, DftFringeExport) {
  TRonchiAnalysisRun run;
  // The run claims a result but holds no map, so the export has to look at the map itself and not
  // only at this flag.
  run.HasResult = true;
  const std::string path = folder_.File("out-Ronchi.txt");
  // Without a map: the error box, nothing written.
  bool ok = true;
  const TShownBox box = AnswerBoxes([&] { ok = Form().ExportDftFringeTo(run, path, false); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(box.Title, "DFTFringe export");
  EXPECT_EQ(box.Text, "No Ronchi wavefront to export.");
  // A small flat map: written under the ".wft" name, with the status texts.
  TWavefrontResult& map = run.Result.MapResult;
  // Nine by nine zeros with every pixel inside the pupil: the smallest kind of input that still
  // counts as a map, since only the file and the texts matter here.
  map.Wavefront = map.Corrected = TDoubleImage(9, 9, 0.0);
  map.Pupil = TByteMask(9, 9, 1);
  // With coma taken out of the result, the last sentence of the status text has to say so.
  run.Options.RemoveComa = true;
  ASSERT_TRUE(Form().ExportDftFringeTo(run, path, true));
  EXPECT_TRUE(fs::exists(folder_.File("out-Ronchi.wft")));
  EXPECT_EQ(Form().StatusText().toStdString(),
            "DFTFringe WFT file saved: " + folder_.File("out-Ronchi.wft") +
                " - orientation only (see DFTFRINGE EXPORT in the protocol). Without the excluded coma (as the "
                "evaluated result).");
}

TEST_F(RonchiAnalysisFormTest, EveryControlHasAName) {
  // Collects all offenders instead of stopping at the first, so that one run of the test names
  // each control that still needs an object name.
  QStringList unnamed;
  // findChildren goes down through all levels, so controls on pages that are not in front are
  // included.
  for (QWidget* w : Form().findChildren<QWidget*>()) {
    const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QGroupBox*>(w) ||
                         qobject_cast<QTableWidget*>(w) || qobject_cast<TRonchiImageView*>(w) ||
                         qobject_cast<QProgressBar*>(w);
    // Parts that Qt builds inside its own widgets (the line edit of a list or spin box, the corner of a grid).
    QWidget* parent = w->parentWidget();
    // The form does not create these parts and so cannot be asked to name them. Names starting
    // with "qt_" are given by Qt itself.
    const bool inner = parent && (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractSpinBox*>(parent) ||
                                  qobject_cast<QAbstractItemView*>(parent) ||
                                  w->objectName().startsWith("qt_"));
    if (control && !inner && w->objectName().isEmpty())
      unnamed << QString("%1 \"%2\"").arg(w->metaObject()->className(),
                                          qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text() : QString());
  }
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(", ").toStdString();
}

TEST_F(RonchiAnalysisFormTest, CalibrationSwitchedOnWithoutFramesAsksForThem) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 1));
  bool dialogShown = false;
  // The timer must be set before the click: the click opens a modal dialog and does not return
  // until it is closed. The dialog runs its own event loop, in which this fires and rejects it.
  QTimer::singleShot(50, [&] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      // If no dialog comes up, the flag stays false and the check after the click fails.
      dialogShown = dialog->objectName() == "VexoCalibForm";
      dialog->reject();
    }
  });
  QTest::mouseClick(Form().InputPage()->CalibrateCheck, Qt::LeftButton);
  EXPECT_TRUE(dialogShown);
  // Rejecting the dialog leaves no frames to work with, so the check box and the setting both go
  // back to off, and the image keeps its measurement.
  EXPECT_FALSE(Form().InputPage()->CalibrateCheck->isChecked());
  EXPECT_FALSE(Form().ImageSet().Settings.DarkEnabled);
  EXPECT_TRUE(Form().ImageSet().Item(0).Analysed);
}

TEST_F(RonchiAnalysisFormTest, AutoOrientationAndUserGuideMessages) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2));
  ASSERT_TRUE(Form().ActAutoOrientation->isEnabled());
  Form().ActAutoOrientation->trigger();
  EXPECT_EQ(Form().StatusText(), "The entered orientation of every image matches its lines - nothing changed.");
  // Relies on there being no guide beside the test program; the next test creates one and has to
  // remove it again.
  const TShownBox guide = AnswerBoxes([&] { Form().ActUserGuide->trigger(); });
  EXPECT_EQ(guide.Title, "User guide");
  EXPECT_EQ(guide.Text, "User guide not found:\n" + TRonchiAnalysisForm::UserGuidePath());
  EXPECT_TRUE(TRonchiAnalysisForm::UserGuidePath().endsWith("/Help/ronchi_ui_tests-UserGuide.pdf"));
}

// Opens URLs for the test instead of the system's PDF viewer.
class TUrlCatcher : public QObject {
  Q_OBJECT

 public:
  // Keeps every address in the order it came, so that a test can check the number of calls as well
  // as the target.
  QList<QUrl> Urls;
 public slots:
  // Has to be a slot: QDesktopServices finds it by its name, given as text, and passes the address
  // as a QUrl.
  void Open(const QUrl& url) { Urls << url; }
};

TEST_F(RonchiAnalysisFormTest, UserGuideIsOpenedFromTheProgramsHelpFolder) {
  const QString help = QCoreApplication::applicationDirPath() + "/Help";
  const QString guide = help + "/ronchi_ui_tests-UserGuide.pdf";
  // mkpath also succeeds when the folder is already there.
  QDir().mkpath(help);
  {
    // The surrounding block closes the file, so its content is written out before the window looks
    // for the guide.
    QFile file(guide);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4\n");
  }
  TUrlCatcher catcher;
  // The handler holds for the whole process and points to a local object, so it has to be taken
  // off before catcher goes out of scope.
  QDesktopServices::setUrlHandler("file", &catcher, "Open");
  EXPECT_EQ(TRonchiAnalysisForm::UserGuidePath(), guide);
  Form().ActUserGuide->trigger();
  QDesktopServices::unsetUrlHandler("file");
  // Cleared away before the ASSERT below, which would leave the test early; a guide left behind
  // would break the test for the missing guide. rmdir removes the folder only when it is empty.
  QFile::remove(guide);
  QDir().rmdir(help);
  ASSERT_EQ(catcher.Urls.size(), 1);
  EXPECT_EQ(catcher.Urls[0], QUrl::fromLocalFile(guide));
}

TEST_F(RonchiAnalysisFormTest, TheLogoAndTheMenuOpenTheAboutDialog) {
  QStringList titles;
  QTimer closer;
  closer.setInterval(10);
  // Both ways of opening the dialog block until it is closed, so a repeating timer closes it from
  // inside. A tick with no dialog open does nothing, and accept hides the dialog, so each opening
  // adds one title.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      titles << dialog->windowTitle();
      dialog->accept();
    }
  });
  closer.start();
  QLabel* logo = Form().findChild<QLabel*>("LogoPicture");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->toolTip(), "About VexoRonchi");
  QTest::mouseClick(logo, Qt::LeftButton);
  Form().ActAbout->trigger();
  closer.stop();
  // One title from the click on the logo and one from the menu action.
  EXPECT_EQ(titles, (QStringList{"About VexoRonchi", "About VexoRonchi"}));
}

TEST_F(RonchiAnalysisFormTest, CalibrationSwitchedOnAndOffMeasuresAgain) {
  Form().AddImages(WriteRonchigrams(folder_.Path(), 2));
  std::string message;
  // The dark frame has the 256 x 256 size of the simulated Ronchigrams and the same value in every
  // pixel.
  ASSERT_TRUE(WriteSimImage(folder_.File("dark.png"), TDoubleImage(256, 256, 100.0), 16, message)) << message;
  Form().ImageSet().Settings.DarkFile = folder_.File("dark.png");
  // The file name was put into the set directly, past the dialog, so the label has to be brought
  // up to date by this call.
  Form().ShowDarkFile();
  EXPECT_EQ(Form().InputPage()->CalibrationLabel->text().toStdString(), "Dark frame: " + folder_.File("dark.png"));
  Form().SetResultPresent(true);
  // A dark frame is already chosen, so unlike in the test without frames no dialog opens and the
  // click returns by itself.
  QTest::mouseClick(Form().InputPage()->CalibrateCheck, Qt::LeftButton);
  EXPECT_TRUE(Form().ImageSet().Settings.DarkEnabled);
  for (const auto& e : Form().ImageSet().Items) {
    EXPECT_TRUE(e.Calibrated) << e.Message;
    EXPECT_TRUE(e.Analysed) << e.Message;
  }
  // Calibration changes the pictures that are measured, so a result from before no longer belongs
  // to them.
  EXPECT_FALSE(Form().ResultPresent());
  QTest::mouseClick(Form().InputPage()->CalibrateCheck, Qt::LeftButton);
  EXPECT_FALSE(Form().ImageSet().Settings.DarkEnabled);
  // Switching off must measure the images again without the frame, not just clear the setting.
  for (const auto& e : Form().ImageSet().Items) EXPECT_FALSE(e.Calibrated);
}

#include "RonchiAnalysisFormTest.moc"
