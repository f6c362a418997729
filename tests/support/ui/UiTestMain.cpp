// Test entry of the window layer: widgets need a QApplication, made once per
// process on the offscreen platform with one 1920 x 1080 screen (a desktop's,
// where the windows keep their design sizes) unless the caller chose a
// display. The settings and configuration folders point into a scratch
// folder, never the user's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/imageio/ScratchFolder.h"

int main(int argc, char** argv) {
  TScratchFolder config("vexo-ui-config");
  if (std::getenv("QT_QPA_PLATFORM") == nullptr || std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
    const std::string screens = config.File("screens.json");
    std::ofstream(screens) << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                              R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  }
  setenv("VEXO_CONFIG_DIR", config.Path().c_str(), 1);
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
