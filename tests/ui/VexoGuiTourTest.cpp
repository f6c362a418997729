/*
 * Checks the tour that steps through a window's tab pages and registered dialogs and writes a log
 * and, on request, layout findings and pictures. RunTour calls TourTick itself and lets events run
 * in between, until Finished. TTourTestWindow supplies nested tabs and one label that stays cut,
 * so that page order and the single report of a lasting finding can be checked. Dialogs are
 * registered outside the tour object, which is why a guard clears them after the test.
 */
#include "ui/VexoGuiTour.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

namespace {

class TTourTestWindow : public QWidget {
  Q_OBJECT

 public:
  TTourTestWindow() {
    setObjectName("TourTestWindow");
    setWindowTitle("Tour test");
    auto* column = new QVBoxLayout(this);
    auto* panel = new QWidget(this);
    panel->setObjectName("Panel");
    // The panel has no layout of its own, so this minimum is what keeps room for the label, 20
    // pixels high.
    panel->setMinimumHeight(40);
    column->addWidget(panel);
    // Cut on every step: reported once, at the first.
    auto* cut = new QLabel("A caption far wider than the box it was given", panel);
    cut->setObjectName("CutLabel");
    cut->setGeometry(0, 0, 40, 20);
    Tabs = new QTabWidget(this);
    Tabs->setObjectName("Pages");
    column->addWidget(Tabs);
    Tabs->addTab(new QWidget, "Input");
    auto* inner = new QTabWidget;
    inner->setObjectName("Inner");
    inner->addTab(new QWidget, "One");
    inner->addTab(new QWidget, "Two");
    Tabs->addTab(inner, "Result");
    resize(500, 300);
  }
  QTabWidget* Tabs;
};

QStringList ReadLines(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Runs a tour to its end, one tick at a time, letting layouts settle between.
void RunTour(TGuiTour& Tour) {
  // The bound of 50 ticks turns a tour that does not end into a failed Finished check instead of a
  // hang.
  for (int i = 0; i < 50 && !Tour.Finished(); ++i) {
    Tour.TourTick();
    for (int k = 0; k < 3; ++k) QApplication::processEvents();
  }
}

struct TRegistryGuard {
  ~TRegistryGuard() { ClearTourDialogs(); }
};

}  // namespace

TEST(GuiTour, PagesCollectedDepthFirst) {
  TTourTestWindow window;
  const auto pages = CollectPages(&window);
  // A page comes before the pages nested in it, and its path is the start of theirs.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].Entry, "/Pages:Input");
  EXPECT_EQ(pages[1].Entry, "/Pages:Result");
  EXPECT_EQ(pages[2].Entry, "/Pages:Result/Inner:One");
  EXPECT_EQ(pages[3].Entry, "/Pages:Result/Inner:Two");
  // Showing an inner page must switch the outer tabs too, here to Result at index 1.
  ActivatePage(pages[3].Page);
  EXPECT_EQ(window.Tabs->currentIndex(), 1);
}

TEST(GuiTour, WalksPagesAndDialogsAndReportsEachFindingOnce) {
  TRegistryGuard guard;
  RegisterTourDialog("About", [] {
    auto* dialog = new QDialog;
    dialog->setObjectName("AboutDialog");
    dialog->resize(200, 100);
    return dialog;
  });
  RegisterTourDialog("About", [] { return nullptr; });  // same name: ignored
  // A factory that returns null must be logged and must not stop the tour.
  RegisterTourDialog("Broken", [] { return nullptr; });
  EXPECT_EQ(TourDialogNames(), QStringList({"About", "Broken"}));

  QTemporaryDir dir;
  TTourTestWindow window;
  window.show();
  TGuiTourSettings settings{.LogPath = dir.filePath("tour.log"),
                            .AuditPath = dir.filePath("audit.txt"),
                            .ShotFolder = dir.filePath("shots")};
  TGuiTour tour(&window, settings);
  tour.Start();
  RunTour(tour);
  ASSERT_TRUE(tour.Finished());

  const QStringList log = ReadLines(settings.LogPath);
  ASSERT_GE(log.size(), 7);
  EXPECT_TRUE(log[0].startsWith("0 ")) << log[0].toStdString();
  EXPECT_TRUE(log[0].endsWith("Tour test (start, 500x300)")) << log[0].toStdString();
  const QString all = log.join("\n");
  for (const char* step : {" /Pages:Input", " /Pages:Result", " /Pages:Result/Inner:Two", " dialog About",
                           " dialog Broken: not created"})
    EXPECT_TRUE(all.contains(step)) << step << "\n" << all.toStdString();
  EXPECT_TRUE(log.back().endsWith(" end")) << log.back().toStdString();

  const QStringList audit = ReadLines(settings.AuditPath);
  // The label is cut throughout but reported once, with the step where it was first seen; the last
  // line is the count.
  ASSERT_EQ(audit.size(), 2) << audit.join("\n").toStdString();
  EXPECT_TRUE(audit[0].startsWith("TourTestWindow: TEXT CUT Panel.CutLabel (one line needs ")) << audit[0].toStdString();
  EXPECT_TRUE(audit[0].endsWith("   [start]")) << audit[0].toStdString();
  EXPECT_EQ(audit[1], "1 finding(s)");
  EXPECT_TRUE(QFile::exists(dir.filePath("shots/step-00-start.png")));
  // The page's path gives the file name: the leading slash is dropped and the colon becomes a
  // hyphen.
  EXPECT_TRUE(QFile::exists(dir.filePath("shots/step-01-Pages-Input.png")));
}

TEST(GuiTour, WithoutAuditOnlyTheLogIsWritten) {
  QTemporaryDir dir;
  TTourTestWindow window;
  window.show();
  // Start is not called here: the ticks alone take the tour to its end. The audit and picture
  // paths stay empty, so tour.log must be the one file in the folder.
  TGuiTour tour(&window, {.LogPath = dir.filePath("tour.log")});
  RunTour(tour);
  EXPECT_TRUE(tour.Finished());
  EXPECT_FALSE(ReadLines(dir.filePath("tour.log")).isEmpty());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"tour.log"}));
}

#include "VexoGuiTourTest.moc"
