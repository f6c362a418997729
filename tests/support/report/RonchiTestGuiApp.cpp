#include "support/report/RonchiTestGuiApp.h"

#include <QGuiApplication>

#include <clocale>
#include <memory>

void EnsureTestGuiApp() {
  if (QGuiApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "ronchi_report_tests";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
  // Qt sets the C locale from the environment; numbers in files never depend on it.
  std::setlocale(LC_NUMERIC, "C");
}
