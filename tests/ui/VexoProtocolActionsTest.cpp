/*
 * Checks how the pages of a tab widget become protocol pictures, how a protocol is saved as a set
 * of files sharing one base name, and how a finished run fills the protocol window. The first
 * tests need no analysis: they work on plain coloured pages or on the main window with a default
 * run. The slow ones analyse a small simulated set first; the last of them goes through the menu
 * actions and drives the modal windows from a timer. Saving has to switch tabs to picture them, so
 * several tests also check that the page shown before comes back.
 */
#include "ui/VexoProtocolActions.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/PdfReader.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/FakeRunWindow.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiResultPage.h"
#include "ui/VexoProtocolForm.h"

namespace fs = std::filesystem;

namespace {

// Four coloured pages like the main window's Input, Geometry, Fit and Result tabs.
struct TTabs {
  QTabWidget Tabs;
  // Points to pages that belong to Tabs once addTab has taken them, so the pointers are good only
  // as long as Tabs lives.
  std::vector<TProtocolTab> Pages;
  TTabs() {
    const std::pair<const char*, QColor> pages[] = {
        {"_INPUT", Qt::red}, {"_GEOMETRY", Qt::green}, {"_FIT", Qt::blue}, {"_RESULT", Qt::yellow}};
    for (const auto& [suffix, colour] : pages) {
      auto* page = new QWidget;
      // Without this a plain child widget does not paint its own palette colour, and the centre
      // pixel checked later would show the background behind it.
      page->setAutoFillBackground(true);
      QPalette palette = page->palette();
      palette.setColor(QPalette::Window, colour);
      page->setPalette(palette);
      // The tab title is the suffix without its underscore: "_INPUT" gives "INPUT".
      Tabs.addTab(page, suffix + 1);
      Pages.push_back({suffix, page});
    }
    Tabs.resize(400, 300);
    // Page 2 is neither the first nor the last, so a grab that ends on either of them without
    // going back is noticed.
    Tabs.setCurrentIndex(2);
    Tabs.show();
    // Lets the show and layout events through, so that the pages have their on-screen size before
    // a test compares pictures with it.
    QApplication::processEvents();
  }
};

}  // namespace

TEST(ProtocolActions, TabPicturesAreTakenAsShownAndTheActivePageComesBack) {
  TTabs tabs;
  const TProtocolFilePictures pictures = GrabTabPictures(tabs.Tabs, tabs.Pages);
  // Fatal, because the loop below indexes four entries.
  ASSERT_EQ(pictures.size(), 4u);
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(pictures[k].Suffix, tabs.Pages[k].Suffix);
    const QImage& picture = pictures[k].Picture;
    ASSERT_FALSE(picture.isNull()) << k;
    EXPECT_EQ(picture.size(), tabs.Pages[k].Page->size()) << "the page area as on screen";
    // The centre lies well away from any frame, and the four colours differ, so a picture taken
    // from the wrong page fails here.
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), colours[k]) << k;
  }
  EXPECT_EQ(tabs.Tabs.currentIndex(), 2);
  // A page that is not in the tab widget yields no entry at all, rather than an entry with a null
  // picture.
  QWidget stranger;
  EXPECT_TRUE(GrabTabPictures(tabs.Tabs, {{"_X", &stranger}}).empty());
}

TEST(ProtocolActions, SaveWritesTheSetWithTabPicturesAndThePdf) {
  TTabs tabs;
  TScratchFolder folder("vexo-save");
  TRonchiAnalysisRun run;
  // Apart from the result time the run keeps its defaults, so the pictures looked for below come
  // from the tabs alone.
  run.ResultTime = "2026-01-02 03:04:05";
  // The name is given with .dat on purpose: the extension is replaced, and mirror-Ronchi.dat
  // becomes mirror-Ronchi.txt with the pictures and the PDF named after the same base.
  const std::string status = SaveProtocolTo(folder.File("mirror-Ronchi.dat"), run, &tabs.Tabs, tabs.Pages);
  EXPECT_EQ(status, "Protocol saved: " + folder.File("mirror-Ronchi.txt") + " + mirror-Ronchi.pdf (+ pictures)");
  for (const char* name : {"mirror-Ronchi.txt", "mirror-Ronchi_INPUT.png", "mirror-Ronchi_GEOMETRY.png",
                           "mirror-Ronchi_FIT.png", "mirror-Ronchi_RESULT.png", "mirror-Ronchi.pdf"})
    EXPECT_TRUE(fs::exists(folder.File(name))) << name;
  EXPECT_EQ(tabs.Tabs.currentIndex(), 2);
  // The set holds page numbers, so its size counts the pages that carry a picture, not the
  // pictures.
  const std::set<int> picturePages = PdfPicturePages(folder.File("mirror-Ronchi.pdf"));
  EXPECT_EQ(picturePages.size(), 2u) << "four tab pictures, two per page";

  // A regular file named "blocked" makes "blocked/p.txt" impossible to create. The temporary
  // stream is closed at the end of the statement, so the file exists before the save is tried.
  std::ofstream(folder.File("blocked"), std::ios::binary) << "a file";
  EXPECT_THROW(SaveProtocolTo(folder.File("blocked/p.txt"), run, &tabs.Tabs, tabs.Pages), std::runtime_error);
}

TEST(ProtocolActions, MainWindowPagesGoIntoTheSetAndTheActivePageComesBack) {
  TScratchFolder folder("vexo-save");
  // The settings file lies in the scratch folder, which keeps the test off the user's own
  // settings.
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(folder.File("settings.cfg")));
  form.TestRun = true;
  form.resize(1200, 721);
  form.show();
  QApplication::processEvents();
  const std::vector<TProtocolTab> tabs = MainWindowProtocolTabs(form);
  ASSERT_EQ(tabs.size(), 4u);
  const char* const suffixes[] = {"_INPUT", "_GEOMETRY", "_FIT", "_RESULT"};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(tabs[k].Suffix, suffixes[k]);
    // The list follows the order of the tabs, so entry k is also tab k.
    EXPECT_EQ(form.Pages()->indexOf(tabs[k].Page), int(k));
  }
  form.Pages()->setCurrentIndex(1);
  TRonchiAnalysisRun run;
  SaveProtocolTo(folder.File("w.txt"), run, form.Pages(), tabs);
  EXPECT_EQ(form.Pages()->currentIndex(), 1);
  for (size_t k = 0; k < 4; ++k) {
    // A missing or unreadable file loads as a null image of size 0 x 0, so the size comparison
    // also catches a picture that was not written.
    const QImage picture(QString::fromStdString(folder.File(std::string("w") + suffixes[k] + ".png")));
    EXPECT_EQ(picture.size(), tabs[k].Page->size()) << suffixes[k];
  }
}

// A whole run of the small simulated set: the protocol window and the saved
// set carry its pictures.
TEST(ProtocolActionsSlowEnv, ProtocolOfARunInTheWindow) {
  TFakeWindow w;
  // Two images, one on each side of focus; they account for the "+ 2" in the thumbnail count
  // below.
  w.MakeSet({kSideBefore, kSideBehind});
  w.Window.resize(1200, 721);
  w.Driver->Analyze();
  ASSERT_TRUE(w.WaitForTheEnd());
  ASSERT_TRUE(w.Driver->HasResult());
  const TProtocolResultImages images = ResultPageImages(*w.ResultPage);
  EXPECT_FALSE(images.Map.isNull());

  const std::unique_ptr<TProtocolForm> form =
      CreateRunProtocolForm(nullptr, w.Driver->Run(), images, "0.1.0", QColor(255, 236, 179));
  // Map, PSF, MTF, composite and one picture per image, each with a graphic.
  EXPECT_EQ(form->ThumbnailCount(), 4 + 2);
  EXPECT_EQ(form->Pictures()[0].Caption, "Wavefront (single pass)");
  // The four fixed pictures take indices 0 to 3 and the two images 4 and 5, so 5 is the last
  // image.
  EXPECT_EQ(form->Pictures()[5].Kind, ppkImage);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(form->Header().Info.rfind("Version 0.1.0; Result ", 0), 0u);
  EXPECT_NE(form->RawText().find("RESULTS (single pass)"), std::string::npos);
  if (const char* dir = std::getenv("RONCHI_TEST_KEEP_DIR")) {
    form->resize(1200, 721);
    form->show();
    QApplication::processEvents();
    form->grab().save(QString::fromStdString((fs::path(dir) / "protocol-run-1200x721.png").string()));
  }

  TScratchFolder folder("vexo-save");
  // With no tab widget and no tabs, only the run's own pictures go into the set.
  SaveProtocolTo(folder.File("run.txt"), w.Driver->Run(), nullptr, {});
  for (const char* name : {"run.txt", "run_MAP.png", "run_PSF.png", "run_MTF.png", "run_FITS.png", "run.pdf"})
    EXPECT_TRUE(fs::exists(folder.File(name))) << name;
  EXPECT_GE(PdfPageCount(folder.File("run.pdf")), 3);
}

namespace {

// Runs Action; Handle gets each modal widget it opens (the innermost first
// shown), once, and must close it.
void HandleModal(const std::function<void()>& action, const std::function<void(QWidget*)>& handle) {
  // The action blocks in the event loop of the modal window it opens, so code after it cannot
  // reach that window. The timer still fires inside that loop and passes the window to the
  // handler.
  QTimer timer;
  QWidget* handled = nullptr;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == handled) return;
    // Remembered before the handler runs, so that a further tick, during the handler or while the
    // window is still closing, does not handle the same window twice.
    handled = modal;
    handle(modal);
  });
  // Has to start before the action, which returns only once the window is closed. If no modal
  // window opens, the handler is not called and the caller's variables keep their initial values.
  timer.start(20);
  action();
}

}  // namespace

// The menu actions of the main window on the result of a real run.
TEST(ProtocolActionsSlowEnv, ProtocolAndSaveProtocolOfTheMainWindow) {
  TScratchFolder folder("vexo-window-protocol");
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.resize(1200, 721);
  form.show();
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  // The base name "mirror" comes back in the file name the save dialog proposes.
  SaveToFile(set, folder.File("mirror.ronchiset"));
  form.OpenSet(folder.File("mirror.ronchiset"));
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  ASSERT_NE(driver, nullptr);
  form.ActAnalyze->trigger();
  // Waits with the event loop running, for at most 60 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !driver->Busy(); }, 60000));
  ASSERT_TRUE(form.ActProtocol->isEnabled());
  auto* resultPage = form.findChild<TRonchiResultPage*>("ResultPage");
  ASSERT_NE(resultPage, nullptr);

  // "Protocol...": the window of the result, with the Result page's colour and pictures.
  int thumbnails = 0;
  QColor colour;
  bool saveEnabled = false;
  HandleModal([&] { form.ActProtocol->trigger(); },
              [&](QWidget* modal) {
                auto* protocol = qobject_cast<TProtocolForm*>(modal);
                ASSERT_NE(protocol, nullptr) << modal->metaObject()->className();
                thumbnails = protocol->ThumbnailCount();
                colour = protocol->Header().ResultsColor;
                saveEnabled = protocol->findChild<QPushButton*>("btSave")->isEnabled();
                protocol->reject();
              });
  EXPECT_EQ(thumbnails, 4 + 2);
  EXPECT_EQ(colour, resultPage->Reliability()->Colour());
  EXPECT_TRUE(saveEnabled);

  // "Save protocol...": the dialog proposes BASE-Ronchi.txt; the set, the tab pictures and the PDF are written.
  form.Pages()->setCurrentIndex(1);
  QString title, proposed;
  const std::string chosen = folder.File("saved.txt");
  HandleModal([&] { form.ActSaveProtocol->trigger(); },
              [&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
                title = dialog->windowTitle();
                // Read before another file is selected; value(0) gives an empty string if nothing
                // is proposed, and the check after the dialog then fails.
                proposed = dialog->selectedFiles().value(0);
                // selectFile leaves the name field alone while it has the focus,
                // which the dialog may or may not have given it by now.
                if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->clearFocus();
                dialog->selectFile(QString::fromStdString(chosen));
                // accept is protected in QFileDialog but public in QDialog. As it is virtual, the
                // call through the base still runs the file dialog's version.
                static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept checks the name
              });
  EXPECT_EQ(title, "Save Ronchi protocol and PNG images");
  EXPECT_TRUE(proposed.endsWith("/mirror-Ronchi.txt")) << proposed.toStdString();
  for (const char* name : {"saved.txt", "saved_MAP.png", "saved_PSF.png", "saved_MTF.png", "saved_FITS.png",
                           "saved_INPUT.png", "saved_GEOMETRY.png", "saved_FIT.png", "saved_RESULT.png", "saved.pdf"})
    EXPECT_TRUE(fs::exists(folder.File(name))) << name;
  EXPECT_EQ(form.Pages()->currentIndex(), 1) << "the page shown before the save";
  EXPECT_EQ(form.StatusText().toStdString(), "Protocol saved: " + chosen + " + saved.pdf (+ pictures)");
  EXPECT_EQ(QImage(QString::fromStdString(folder.File("saved_RESULT.png"))).size(), resultPage->size());
  if (const char* dir = std::getenv("RONCHI_TEST_KEEP_DIR"))
    for (const char* name : {"saved_RESULT.png", "saved.pdf"})
      fs::copy_file(folder.File(name), fs::path(dir) / (std::string("window-") + name),
                    fs::copy_options::overwrite_existing);
}
