// vexoronchi-cli measure: measures Ronchigram files.
#include <cstdio>

#include "app/cli/VexoCli.h"

int CmdMeasure(int argc, char** argv) {
  std::fprintf(stderr, "measure: not built yet\n");
  return 1;
}
