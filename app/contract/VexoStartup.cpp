#include "app/contract/VexoStartup.h"

#include <QStandardPaths>
#include <QString>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/RoddierFFT.h"
#include "core/RonchiMemory.h"
#include "core/RonchiParallel.h"
#include "imageio/VexoRasterThreads.h"
#include "report/RonchiProtocol.h"

std::string ProgramVersion() { return RONCHI_VERSION; }

std::unique_ptr<QGuiApplication> StartProgram(int& argc, char** argv, const TProgramStartOptions& options) {
  ShareHeapsUnderAddressLimit();
  ReturnLargeBlocksAtOnce();
  if (!options.Threads.empty()) setenv("RONCHI_THREADS", options.Threads.c_str(), 1);
  // Pictures need an application object; without a display the offscreen platform serves.
  if (options.Headless && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::unique_ptr<QGuiApplication> app =
      options.MakeApplication ? options.MakeApplication(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  // Before anything is drawn: Qt's painting of large images must never wait
  // for a thread that cannot be created later.
  if (std::string message; !StartRasterThreads(RasterThreadCount(ThreadLimit()), message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kExitOutOfMemory);  // the pool's threads are stuck: no clean shutdown
  }
  SetProtocolProgramVersion(ProgramVersion());

  namespace fs = std::filesystem;
  const QString cacheRoot = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (!cacheRoot.isEmpty()) {
    std::error_code ec;
    const fs::path cacheDir = fs::path(cacheRoot.toStdString()) / "VexoRonchi";
    if (fs::create_directories(cacheDir, ec) || fs::is_directory(cacheDir, ec))
      SetFFTWisdomFile((cacheDir / "fftw-wisdom").string());
  }
  return app;
}
