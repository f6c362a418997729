// compare: an earlier result against a later one, or the history of a folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli/VexoCli.h"
#include "report/RonchiCompare.h"

namespace {

void PrintCompareUsage() {
  std::printf(
      "Usage: vexoronchi-cli compare REFERENCE CURRENT\n"
      "       vexoronchi-cli compare FOLDER\n"
      "With two results: the change of every Zernike term and of RMS, Strehl and conic since the\n"
      "reference, with the combined uncertainties. A result is a result.json or .wft written by this\n"
      "program, a .wft of DFTFringe (its map decomposed by least squares over its pupil), or a result\n"
      "folder. With one folder: the history of the results in it and in its sub-folders, by date.\n"
      "Exit codes: 0 done, 1 usage, 2 a result could not be read.\n");
}

}  // namespace

int CmdCompare(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintCompareUsage();
      return 0;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "compare: unknown option %s (see --help)\n", argv[i]);
      return 1;
    }
    paths.push_back(argv[i]);
  }
  if (paths.size() == 1) {
    if (!std::filesystem::is_directory(paths[0])) {
      std::fprintf(stderr, "compare: %s is not a folder of results (give two results to compare them)\n",
                   paths[0].c_str());
      return 1;
    }
    std::vector<std::string> skipped;
    const std::vector<TRonchiStoredResult> history = ReadResultHistory(paths[0], skipped);
    for (const std::string& s : skipped) std::fprintf(stderr, "compare: skipped %s\n", s.c_str());
    if (history.empty()) {
      std::fprintf(stderr, "compare: no readable result in %s\n", paths[0].c_str());
      return 2;
    }
    for (const std::string& line : HistoryLines(history)) std::printf("%s\n", line.c_str());
    if (history.size() >= 2) {
      std::printf("\n");
      const TRonchiComparison c = CompareResults(history[history.size() - 2], history.back());
      for (const std::string& line : ComparisonLines(c, history[history.size() - 2], history.back()))
        std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  if (paths.size() != 2) {
    PrintCompareUsage();
    return 1;
  }
  TRonchiStoredResult results[2];
  for (int k = 0; k < 2; ++k) {
    std::string error;
    if (!ReadStoredResult(paths[size_t(k)], results[k], error)) {
      std::fprintf(stderr, "compare: %s\n", error.c_str());
      return 2;
    }
  }
  const TRonchiComparison c = CompareResults(results[0], results[1]);
  for (const std::string& line : ComparisonLines(c, results[0], results[1])) std::printf("%s\n", line.c_str());
  return 0;
}
