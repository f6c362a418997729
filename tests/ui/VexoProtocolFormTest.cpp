/*
 * Checks the protocol window through its named child widgets, and the batch print by reading back
 * the PDF it writes. Most window tests open one rich sample with a long info line, a warning,
 * results, a table and more pictures than there are thumbnails; others use an empty protocol or
 * the built-in sample. The text goes in with tabs between columns and CR LF line ends; the memo
 * shows it in padded columns while the raw text stays as given. When RONCHI_TEST_KEEP_DIR is set,
 * screenshots and PDFs are copied there for viewing.
 */
#include "ui/VexoProtocolForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"

namespace fs = std::filesystem;

namespace {

// The fill is needed because a new QImage has uninitialised pixels.
QImage Filled(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// Thirteen pictures with a graphic and one without, second in the list.
TProtocolPictures ManyPictures() {
  // Each graphic has its own width, 60 + 10 * k, so a test can tell from the size which picture is
  // shown: picture 3 is 90 px wide. The hue k * 25 reaches 325 at k = 13 and so stays below the
  // limit of 360.
  TProtocolPictures pictures;
  for (int k = 0; k < 14; ++k)
    pictures.push_back({k == 0 ? ppkMap : ppkImage, "picture " + std::to_string(k),
                        k == 1 ? QImage() : Filled(60 + 10 * k, 40, QColor::fromHsv(k * 25, 200, 220))});
  return pictures;
}

// Finds a widget by type and object name at any depth. A missing name or a different type throws,
// which fails the test with the name in the message instead of using a null pointer.
template <class T>
T* Child(QWidget& form, const char* name) {
  T* widget = form.findChild<T*>(name);
  if (widget == nullptr) throw std::runtime_error(std::string("no widget ") + name);
  return widget;
}

std::string Lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "Protocol line " + std::to_string(i) + "\r\n";
  return text;
}

// A protocol window as the main window opens it, for tests and screenshots.
std::unique_ptr<TProtocolForm> ResultForm() {
  TProtocolHeader header;
  // Long enough to need wrapping beside the results box, which the layout test relies on.
  header.Info = "Version 0.1.0; Result 2026-01-02 03:04:05 - reliability LIMITED, LIMITED - not validated (the set "
                "allows HIGH after a passed validation)";
  header.Warning = "Reliability LIMITED - see CONFIGURATION AND LIMITATIONS";
  header.Results = "Strehl 0.912\r\nRMS 24.1 nm    PV 98.7 nm";
  header.ResultsColor = QColor(255, 236, 179);
  std::string text = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL\r\n\r\nIMAGES OF THE FIT\r\n"
                     "#\tImage\tSide of focus\tz [mm]\r\n1\tČerný_1.fits\tbefore\t-2.123\r\n2\tb.fits\tbehind\t1.500\r\n";
  text += Lines(80);
  return CreateProtocolForm(nullptr, text, header, ManyPictures());
}

// A wrapping label is as high as its wrapped text, another as wide as its text.
bool ShowsWholeText(const QLabel& label) {
  // The layout sets the width of a wrapping label, so only its height can fall short; a label
  // without wrapping is cut off at the side instead.
  return label.wordWrap() ? label.height() >= label.heightForWidth(label.width())
                          : label.width() >= label.sizeHint().width();
}

std::string WithoutBlanks(std::string text) {
  // Removes spaces only; tabs and line ends stay.
  std::erase(text, ' ');
  return text;
}

// Copies for looking at, when the caller names a folder for them.
void SaveShot(QWidget& form, const char* name) {
  // Does nothing when the variable is not set, so a normal run leaves no files behind.
  if (const char* dir = std::getenv("RONCHI_TEST_KEEP_DIR"))
    form.grab().save(QString::fromStdString((fs::path(dir) / name).string()));
}
void KeepForViewing(const std::string& file, const char* name) {
  if (const char* dir = std::getenv("RONCHI_TEST_KEEP_DIR"))
    fs::copy_file(file, fs::path(dir) / name, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(ProtocolForm, TwelveThumbnailsOfTheFirstPicturesWithAGraphic) {
  const std::unique_ptr<TProtocolForm> form = ResultForm();
  form->show();
  // Of the 14 pictures 13 have a graphic, one more than there are thumbnails, so this tests the
  // upper limit too.
  ASSERT_EQ(form->ThumbnailCount(), 12);
  for (int i = 1; i <= 12; ++i) {
    // The object names count from 1, while SelectedPicture and ShowPicture count from 0.
    auto* thumb = Child<TProtocolPictureView>(*form, ("ImageThumb" + std::to_string(i)).c_str());
    EXPECT_TRUE(thumb->isVisible()) << i;
    // The empty picture 1 is skipped: thumbnail 2 shows picture 2, thumbnail 12 picture 12.
    EXPECT_EQ(thumb->toolTip(), QString("picture %1").arg(i == 1 ? 0 : i)) << i;
  }
  // The form keeps only the pictures it shows: the empty picture 1 and the surplus picture 13 are
  // both gone from the list.
  EXPECT_EQ(form->Pictures().back().Caption, "picture 12");
  EXPECT_EQ(form->SelectedPicture(), 0);
  EXPECT_EQ(Child<QLabel>(*form, "lbBig")->text(), "picture 0");

  // A click on a thumbnail shows its picture with the frame 4 px around it.
  auto* third = Child<TProtocolPictureView>(*form, "ImageThumb3");
  QTest::mouseClick(third, Qt::LeftButton);
  // The third thumbnail has index 2 but shows picture 3, because picture 1 was skipped.
  EXPECT_EQ(form->SelectedPicture(), 2);
  EXPECT_EQ(Child<QLabel>(*form, "lbBig")->text(), "picture 3");
  // Picture 3 is 60 + 10 * 3 = 90 px wide; the view hands back the picture in its own size, not
  // scaled to the widget.
  EXPECT_EQ(Child<TProtocolPictureView>(*form, "ImageBig")->Picture().size(), QSize(90, 40));
  auto* frame = Child<QFrame>(*form, "shThumbSel");
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(frame->geometry(), third->geometry().adjusted(-4, -4, 4, 4));
  // With 12 pictures the valid indices are 0 to 11. Index 12 is one past the end and clears the
  // selection, the frame and the caption.
  form->ShowPicture(12);
  EXPECT_FALSE(frame->isVisible());
  EXPECT_TRUE(Child<QLabel>(*form, "lbBig")->text().isEmpty());
}

TEST(ProtocolForm, HeaderMemoAndButtons) {
  const std::unique_ptr<TProtocolForm> form = ResultForm();
  form->show();
  EXPECT_EQ(form->windowTitle(), "VexoRonchi protocol");
  EXPECT_EQ(Child<QLabel>(*form, "lbTitle")->text(), "VexoRonchi - protocol");
  EXPECT_TRUE(Child<QLabel>(*form, "lbWarning")->isVisible());
  EXPECT_TRUE(Child<QFrame>(*form, "pnResults")->isVisible());
  const QString memo = Child<QPlainTextEdit>(*form, "MemoProtocol")->toPlainText();
  // Each column is as wide as its longest entry plus two blanks. "before" stands under "Side of
  // focus" with its 13 characters, so 7 blanks of padding and 2 of gap come before the number.
  EXPECT_TRUE(memo.contains("1  Černý_1.fits  before         -2.123\n")) << memo.toStdString();
  EXPECT_FALSE(Child<QPushButton>(*form, "btSave")->isEnabled()) << "no save action";
  int saves = 0;
  // Setting an action also enables the button; a click on a disabled button would leave the count
  // at 0.
  form->SetSaveAction([&] { ++saves; });
  QTest::mouseClick(Child<QPushButton>(*form, "btSave"), Qt::LeftButton);
  EXPECT_EQ(saves, 1);
  QTest::mouseClick(Child<QPushButton>(*form, "btCopy"), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), form->RawText()) << "the raw text, with tabs";
}

TEST(ProtocolForm, EmptyResultsAndWarningAreHidden) {
  const std::unique_ptr<TProtocolForm> form = CreateProtocolForm(nullptr, "x\r\n", {}, {});
  // A child counts as visible only while its window is shown, so without this the checks for
  // hidden widgets would pass for the wrong reason.
  form->show();
  EXPECT_FALSE(Child<QFrame>(*form, "pnResults")->isVisible());
  EXPECT_FALSE(Child<QLabel>(*form, "lbWarning")->isVisible());
  EXPECT_EQ(form->ThumbnailCount(), 0);
  EXPECT_FALSE(Child<QFrame>(*form, "shThumbSel")->isVisible());
}

TEST(ProtocolForm, OnlyAPlainEscapeCloses) {
  const std::unique_ptr<TProtocolForm> form = CreateSampleProtocolForm(nullptr);
  form->show();
  // With Shift or Ctrl held the key must leave the window open; the same window then has to close
  // on the plain key.
  QTest::keyClick(form.get(), Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_TRUE(form->isVisible());
  QTest::keyClick(form.get(), Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_TRUE(form->isVisible());
  QTest::keyClick(form.get(), Qt::Key_Escape);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->result(), QDialog::Rejected);
}

TEST(ProtocolForm, SampleProtocolForTheLayoutCheck) {
  const std::unique_ptr<TProtocolForm> form = CreateSampleProtocolForm(nullptr);
  form->show();
  EXPECT_EQ(Child<QLabel>(*form, "lbInfo")->text(), "Mirror 254 mm f/5.5, single pass, 532 nm (layout check)");
  EXPECT_EQ(Child<QLabel>(*form, "lbResults")->text(), "RMS 0.045 waves\nPV 0.210 waves\nStrehl 0.923");
  // "Spherical aberration" has 20 characters and sets the first column to 22 with the gap, hence
  // 15 blanks after "Zernike". Numbers are aligned to the left like text.
  EXPECT_EQ(Child<QPlainTextEdit>(*form, "MemoProtocol")->toPlainText(),
            "Protocol\n\nZernike               Value   Unit\nDefocus               0.012   waves\n"
            "Spherical aberration  -0.034  waves\n");
  // The results box has grown to its three lines.
  form->resize(1200, 721);
  // The resize takes effect on the labels only once the layout events have been handled.
  QApplication::processEvents();
  auto* results = Child<QLabel>(*form, "lbResults");
  EXPECT_GE(results->height(), results->heightForWidth(results->width()));
  SaveShot(*form, "protocol-sample-1200x721.png");
}

TEST(ProtocolForm, LayoutAtTheSmallAndTheLargeScreen) {
  const std::unique_ptr<TProtocolForm> form = ResultForm();
  struct TCase {
    int W, H;
    const char* Shot;
  };
  for (const TCase& c : {TCase{1200, 721, "protocol-form-1200x721.png"}, TCase{1920, 1080, "protocol-form-1920x1080.png"}}) {
    form->resize(c.W, c.H);
    form->show();
    QApplication::processEvents();
    // A window does not shrink below its minimum size, so this fails at 1200 x 721 if the contents
    // demand more room.
    EXPECT_EQ(form->size(), QSize(c.W, c.H));
    // Every button shows its whole text and the memo keeps most of the width.
    for (const char* name : {"btSave", "btCopy", "btPrint", "btClose"}) {
      auto* b = Child<QPushButton>(*form, name);
      EXPECT_GE(b->width(), b->sizeHint().width()) << name;
    }
    // The limit leaves 562 + 60 px for everything beside the memo: it must be wider than 578 px at
    // 1200 and wider than 1298 px at 1920.
    EXPECT_GT(Child<QPlainTextEdit>(*form, "MemoProtocol")->width(), c.W - 562 - 60);
    for (const char* name : {"lbResults", "lbInfo", "lbWarning"}) {
      auto* label = Child<QLabel>(*form, name);
      EXPECT_TRUE(ShowsWholeText(*label)) << name;
    }
    EXPECT_LE(Child<QLabel>(*form, "lbInfo")->geometry().right(),
              Child<QFrame>(*form, "pnResults")->geometry().left()) << "the info line stops before the results box";
    EXPECT_LE(Child<QFrame>(*form, "pnResults")->geometry().right(), c.W);
    SaveShot(*form, c.Shot);
  }
}

TEST(ProtocolForm, BatchPrintToThePdfPrinter) {
  TScratchFolder folder("vexo-print");
  TProtocolPictures pictures = {{ppkMap, "Wavefront (single pass)", Filled(640, 560, QColor(40, 120, 220))},
                                {ppkPSF, "PSF", Filled(512, 512, Qt::darkGray)},
                                {ppkMTF, "MTF", Filled(640, 480, QColor(250, 250, 240))},
                                {ppkFits, "Fit of every image: measured | model | residual", Filled(946, 370, Qt::darkGreen)}};
  TProtocolHeader header;
  header.Info = "Version 0.1.0; Result 2026-01-02 03:04:05 - reliability LOW";
  header.Results = "Strehl 0.912\r\nRMS 24.1 nm    PV 98.7 nm";
  std::string text = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL\r\n";
  text += Lines(28);
  // 201 characters, of which the 192 q's offer no place to break, so the line has to be cut to fit
  // the column.
  text += std::string(8, 'w') + " " + std::string(192, 'q') + "\r\n";  // 30 lines, the last cut hard
  const std::string pdf = folder.File("print.pdf");
  PrintProtocolBatch(nullptr, text, header, pictures, "PDF", pdf);
  KeepForViewing(pdf, "protocol-print.pdf");

  // The title, results, 30 lines and all four pictures have to fit on a single page.
  EXPECT_EQ(PdfPageCount(pdf), 1);
  EXPECT_EQ(PdfInfoField(pdf, "Title"), "VexoRonchi protocol");
  const std::string page = PdfPageText(pdf, 1);
  EXPECT_NE(WithoutBlanks(page).find("1/1"), std::string::npos) << page;  // pdftotext may drop the blanks
  EXPECT_NE(page.find("VexoRonchi - protocol"), std::string::npos);
  EXPECT_NE(page.find("Strehl 0.912"), std::string::npos);
  EXPECT_NE(page.find("Protocol line 28"), std::string::npos);
  EXPECT_NE(page.find("Fit of every image"), std::string::npos);
  EXPECT_NE(page.find("VexoRonchi 0.1.0 - "), std::string::npos) << "the footer names the version";
  EXPECT_EQ(PdfPicturePages(pdf), (std::set<int>{1}));

  // A longer text goes on to further pages, and the footer counts them.
  PrintProtocolBatch(nullptr, Lines(200), {}, pictures, "PDF", pdf);
  KeepForViewing(pdf, "protocol-print-long.pdf");
  // The second print went to the same file name, so the count is that of the longer protocol.
  const int pages = PdfPageCount(pdf);
  EXPECT_GE(pages, 3);
  // Blanks are taken out of both sides, since the text extraction may drop them.
  EXPECT_NE(WithoutBlanks(PdfPageText(pdf, pages)).find(WithoutBlanks(PageNumberText(pages, pages))),
            std::string::npos);
}

TEST(ProtocolForm, BatchPrintErrors) {
  // EXPECT_THROW checks only the type; the explicit catch allows the message to be compared as
  // well.
  try {
    PrintProtocolBatch(nullptr, "x\r\n", {}, {}, "No Such Printer 42", "");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Printer \"No Such Printer 42\" not found.");
  }
  // The PDF printer needs a file name; an empty one is an error.
  EXPECT_THROW(PrintProtocolBatch(nullptr, "x\r\n", {}, {}, "PDF", ""), std::runtime_error);
}
