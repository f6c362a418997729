// Test entry of the window layer: widgets need a QApplication, made once per
// process on the offscreen platform unless the caller chose a display. The
// settings and configuration folders point into a scratch folder, never the user's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include <clocale>
#include <cstdlib>

#include "support/imageio/ScratchFolder.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TScratchFolder config("vexo-ui-config");
  setenv("VEXO_CONFIG_DIR", config.Path().c_str(), 1);
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
