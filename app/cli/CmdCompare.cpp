// compare: an earlier result against a later one, or the history of a folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "app/cli/RonchiCli.h"
#include "app/contract/VexoStartup.h"
#include "report/RonchiCompare.h"
#include "report/RonchiComparePictures.h"

namespace {

void PrintCompareUsage() {
  std::printf(
      "Usage: vexoronchi-cli compare REFERENCE CURRENT [--map PNG] [--obstruction RATIO]\n"
      "       vexoronchi-cli compare FOLDER [--plot PNG]\n"
      "With two results: the change of every Zernike term and of RMS, Strehl and conic since the\n"
      "reference, with the combined uncertainties. A result is a result.json or .wft written by this\n"
      "program, a .wft of DFTFringe (its map decomposed by least squares over its pupil), or a result\n"
      "folder. With one folder: the history of the results in it and in its sub-folders, by date.\n"
      "--map writes the map of the change (wavefront nm), --plot the RMS history, as PNG.\n"
      "Exit codes: 0 done, 1 usage, 2 a result could not be read, 3 a picture could not be written.\n");
}

}  // namespace

// One path selects the history of a folder, two paths the comparison of two results. Options and
// paths may be mixed in any order, as the paths are collected first and counted after the loop.
int CmdCompare(int argc, char** argv) {
  std::vector<std::string> paths;
  std::string mapFile, plotFile;
  double obstruction = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintCompareUsage();
      return 0;
    }
    const std::string a = argv[i];
    // An option that stands last has no value to take. It then falls through to the check below
    // and is reported as unknown.
    if ((a == "--map" || a == "--plot" || a == "--obstruction") && i + 1 < argc) {
      if (a == "--map") mapFile = argv[++i];
      else if (a == "--plot") plotFile = argv[++i];
      else obstruction = std::atof(argv[++i]);
      continue;
    }
    // A single "-" is not treated as an option and goes into the paths.
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "compare: unknown option %s (see --help)\n", argv[i]);
      return 1;
    }
    paths.push_back(argv[i]);
  }
  // The pictures' texts need an application object (no display).
  static int qtArgc = 1;
  static char qtName[] = "vexoronchi-cli";
  static char* qtArgv[] = {qtName, nullptr};
  // Created only when a picture is asked for, so a plain text comparison runs without starting Qt.
  // The pointer lives to the end of the function, past the drawing calls.
  std::unique_ptr<QGuiApplication> app;
  if (!mapFile.empty() || !plotFile.empty())
    app = StartProgram(qtArgc, qtArgv, {.Threads = "", .Headless = true, .MakeApplication = {}});
  // A picture that could not be drawn is null and gets the same message as a failed write. Both
  // callers answer false with exit code 3.
  const auto save = [](const QImage& picture, const std::string& file) {
    if (!picture.isNull() && picture.save(QString::fromStdString(file), "PNG")) return true;
    std::fprintf(stderr, "compare: cannot write %s\n", file.c_str());
    return false;
  };
  if (paths.size() == 1) {
    if (!std::filesystem::is_directory(paths[0])) {
      std::fprintf(stderr, "compare: %s is not a folder of results (give two results to compare them)\n",
                   paths[0].c_str());
      return 1;
    }
    std::vector<std::string> skipped;
    const std::vector<TRonchiStoredResult> history = ReadResultHistory(paths[0], skipped);
    // Unreadable results are named on standard error and do not end the command. It gives up when
    // none is left.
    for (const std::string& s : skipped) std::fprintf(stderr, "compare: skipped %s\n", s.c_str());
    if (history.empty()) {
      std::fprintf(stderr, "compare: no readable result in %s\n", paths[0].c_str());
      return 2;
    }
    for (const std::string& line : HistoryLines(history)) std::printf("%s\n", line.c_str());
    // The last two entries are compared, the earlier one as the reference. With five results these
    // are the indexes 3 and 4, and a single result has nothing to be compared with.
    if (history.size() >= 2) {
      std::printf("\n");
      const TRonchiComparison c = CompareResults(history[history.size() - 2], history.back());
      for (const std::string& line : ComparisonLines(c, history[history.size() - 2], history.back()))
        std::printf("%s\n", line.c_str());
    }
    // The plot comes after the text, so exit code 3 still leaves the complete history printed.
    if (!plotFile.empty() && !save(DrawHistoryPlot(history, QSize(640, 360)), plotFile)) return 3;
    return 0;
  }
  if (paths.size() != 2) {
    PrintCompareUsage();
    return 1;
  }
  TRonchiStoredResult results[2];
  // The order of the arguments counts: index 0 is the reference and index 1 the current result.
  // The first one that cannot be read ends the command.
  for (int k = 0; k < 2; ++k) {
    std::string error;
    if (!ReadStoredResult(paths[size_t(k)], results[k], error)) {
      std::fprintf(stderr, "compare: %s\n", error.c_str());
      return 2;
    }
  }
  const TRonchiComparison c = CompareResults(results[0], results[1]);
  for (const std::string& line : ComparisonLines(c, results[0], results[1])) std::printf("%s\n", line.c_str());
  if (!mapFile.empty() && !save(DrawDifferenceMap(results[0], results[1], obstruction, QSize(640, 560)), mapFile))
    return 3;
  return 0;
}
