// The windows of the program on a laptop's screen: the offscreen platform
// with one screen of 1366 x 768 pixels (its own process, so that the other
// window tests keep their screen). The main window is built as the program
// builds it; the protocol window opens on it with the result of a real run.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/VexoAboutForm.h"
#include "ui/VexoCalibForm.h"
#include "ui/VexoProtocolForm.h"
#include "ui/VexoScreenFit.h"

namespace {

constexpr QRect kLaptop(0, 0, 1366, 768);

// The window's frame and every visible button lie on the screen.
void ExpectOnScreen(QWidget* window) {
  SCOPED_TRACE(window->objectName().toStdString());
  const QRect available = window->screen()->availableGeometry();
  ASSERT_EQ(available, kLaptop);
  EXPECT_TRUE(available.contains(window->frameGeometry()))
      << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
      << window->frameGeometry().width() << "x" << window->frameGeometry().height();
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(available.contains(global)) << button->objectName().toStdString();
  }
}

// Runs Action; the first modal window it opens is handed to Handle.
void HandleModal(const std::function<void()>& action, const std::function<void(QWidget*)>& handle) {
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      timer.stop();
      handle(modal);
    }
  });
  timer.start(20);
  action();
}

}  // namespace

TEST(ScreenPlacement, WindowsShrinkToTheAvailableAreaAndStayOnIt) {
  const QMargins frame(4, 30, 4, 4);
  struct TCase {
    const char* Name;
    QSize Client, Minimum;
    QPoint Centre;
    QRect Available;
    TScreenPlacement Expected;
  };
  const TCase cases[] = {
      // The protocol window's design on a laptop: 1375 x 900 centred at the screen's centre went to (-6, -67).
      {"protocol on a laptop", {1375, 900}, {1125, 700}, {683, 384}, kLaptop, {{1358, 734}, {1125, 700}, {0, 0}}},
      {"minimum above the screen", {1375, 900}, {1125, 800}, {683, 384}, kLaptop, {{1358, 734}, {1125, 734}, {0, 0}}},
      {"fits: centred on the owner", {600, 400}, {300, 200}, {683, 384}, kLaptop, {{600, 400}, {300, 200}, {379, 167}}},
      {"owner near the right edge", {600, 400}, {300, 200}, {1300, 700}, kLaptop, {{600, 400}, {300, 200}, {758, 334}}},
      // Centred on the owner it would overhang the left edge of its screen.
      {"second screen to the left", {800, 600}, {0, 0}, {-900, 300}, QRect(-1280, 0, 1280, 1024),
       {{800, 600}, {0, 0}, {-1280, 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PlaceOnScreen(c.Client, c.Minimum, frame, c.Centre, c.Available), c.Expected);
  }
}

TEST(SmallScreenSlowEnv, ProtocolWindowAndDialogsFitA1366x768Screen) {
  TScratchFolder folder("vexo-small-screen");
  TRonchiAnalysisForm form(nullptr, QString::fromStdString(SettingsFileIn(folder.Path())));
  form.TestRun = true;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ExpectOnScreen(&form);
  TRonchiImageSet set;
  std::string message;
  ASSERT_TRUE(MakeRunSet(set, folder.Path(), {kSideBefore, kSideBehind}, message)) << message;
  SaveToFile(set, folder.File("mirror.ronchiset"));
  form.OpenSet(folder.File("mirror.ronchiset"));
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
  ASSERT_NE(driver, nullptr);
  form.ActAnalyze->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !driver->Busy(); }, 120000));
  ASSERT_TRUE(form.ActProtocol->isEnabled());

  bool seen = false;
  HandleModal([&] { form.ActProtocol->trigger(); },
              [&](QWidget* modal) {
                auto* protocol = qobject_cast<TProtocolForm*>(modal);
                ASSERT_NE(protocol, nullptr) << modal->metaObject()->className();
                seen = true;
                QTest::qWait(100);
                ExpectOnScreen(protocol);
                // The text wraps: no line scrolls sideways.
                auto* memo = protocol->findChild<QPlainTextEdit*>("MemoProtocol");
                ASSERT_NE(memo, nullptr);
                EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
                EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0);
                if (const char* dir = std::getenv("RONCHI_SHOT_DIR"))
                  protocol->grab().save(QString(dir) + "/protocol-1366x768.png");
                protocol->reject();
              });
  EXPECT_TRUE(seen);

  TVexoCalibForm calib(&form);
  calib.show();
  QTest::qWait(50);
  ExpectOnScreen(&calib);
  calib.close();
  auto about = CreateProgramAboutForm(&form);
  about->show();
  QTest::qWait(50);
  ExpectOnScreen(about.get());
}

int main(int argc, char** argv) {
  TScratchFolder config("vexo-small-screen-config");
  const QString screens = QString::fromStdString(config.File("screens.json"));
  {
    QFile file(screens);
    if (!file.open(QIODevice::WriteOnly)) return 2;
    file.write(R"({"windowFrameMargins": true, "screens": [{"name": "laptop", "x": 0, "y": 0,
                   "width": 1366, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  }
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.toStdString()).c_str(), 1);
  setenv("VEXO_CONFIG_DIR", config.Path().c_str(), 1);
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
