// vexoronchi: the window program.
#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "ui/RonchiAnalysisForm.h"
#include "ui/VexoAboutForm.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: vexoronchi [SET.ronchiset | IMAGE...]\n"
      "Quantitative Ronchi test of telescope optics: the window program.\n\n"
      "  --version   print the program version\n"
      "  --help      show this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Usage and version are answered before any window or display is needed.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("VexoRonchi %s\n", RONCHI_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setWindowIcon(ProgramIcon());
  TRonchiAnalysisForm form;
  form.show();
  // Files named on the command line: images are added, a set file is opened (AddImages decides).
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') files.push_back(QString::fromLocal8Bit(argv[i]).toStdString());
  if (!files.empty())
    QMetaObject::invokeMethod(&form, [&form, files] { form.AddImages(files); }, Qt::QueuedConnection);
  return app.exec();
}
