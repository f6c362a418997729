// vexoronchi-cli: the analysis from the command line, without a window.
#include "app/cli/RonchiCli.h"
#include "app/contract/VexoStartup.h"
#include "core/RonchiMemory.h"
#include "core/RonchiParallel.h"
#include "imageio/VexoRasterLimits.h"
#include "imageio/VexoRasterThreads.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace {

void PrintUsage() {
  std::printf(
      "Usage: vexoronchi-cli COMMAND [ARGS]   (COMMAND --help for its options)\n"
      "Quantitative Ronchi test of telescope optics.\n\n"
      "Commands:\n"
      "  describe FILE              print what a Ronchigram file holds\n"
      "  simulate SCENE --out DIR   render the Ronchigrams of a scene file\n"
      "  measure IMAGE...           measure pupil, levels and grating lines of images\n"
      "  new-set IMAGE... --out SET write a set file for images (then fill in sides, distances)\n"
      "  analyse SET --out DIR      analyse a set file and write protocol and results\n"
      "  compare REF CUR | FOLDER   change since an earlier result, or a folder's history\n"
      "  zones RESULT [--edges E]   zonal knife-edge readings of a result for a zone mask\n"
      "  --version                  print the program version\n"
      "  --help                     show this text\n"
      "The set file is described in docs/set-file.md.\n");
}

int RunCommand(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage();
    return argc < 2 ? 1 : 0;
  }
  const std::string command = argv[1];
  if (command == "--version") {
    std::printf("VexoRonchi %s\n", ProgramVersion().c_str());
    return 0;
  }
  if (const std::string warning = ThreadVariableWarning(); !warning.empty())
    std::fprintf(stderr, "%s\n", warning.c_str());
  if (const std::string warning = MemoryVariableWarning(); !warning.empty())
    std::fprintf(stderr, "%s\n", warning.c_str());
  if (const std::string warning = MaxMegapixelsVariableWarning(); !warning.empty())
    std::fprintf(stderr, "%s\n", warning.c_str());
  // The commands without an application object still convert images with
  // Qt's thread pool (analyse and new-set start it with the program).
  if (command == "describe" || command == "measure" || command == "simulate") {
    if (std::string message; !StartRasterThreads(RasterThreadCount(ThreadLimit()), message)) {
      std::fprintf(stderr, "vexoronchi-cli: %s\n", message.c_str());
      return kExitOutOfMemory;
    }
  }
  if (command == "new-set") return CmdNewSet(argc - 2, argv + 2);
  if (command == "describe") return CmdDescribe(argc - 2, argv + 2);
  if (command == "simulate") return CmdSimulate(argc - 2, argv + 2);
  if (command == "measure") return CmdMeasure(argc - 2, argv + 2);
  if (command == "analyse") return CmdAnalyse(argc - 2, argv + 2);
  if (command == "compare") return CmdCompare(argc - 2, argv + 2);
  if (command == "zones") return CmdZones(argc - 2, argv + 2);
  std::fprintf(stderr, "vexoronchi-cli: unknown command \"%s\" (see --help)\n", command.c_str());
  return 1;
}

}  // namespace

// An allocation failure (or a thread the system would not create) that no
// command turned into its own message ends the program with a message and
// kExitOutOfMemory, not with an abort.
int main(int argc, char** argv) {
  ShareHeapsUnderAddressLimit();
  ReturnLargeBlocksAtOnce();
  try {
    return RunCommand(argc, argv);
  } catch (const std::bad_alloc& e) {
    const std::string reason = e.what();
    std::fprintf(stderr, "vexoronchi-cli: Not enough memory (or threads)%s\n",
                 reason.find("Thread") != std::string::npos ? (": " + reason).c_str() : ".");
    return kExitOutOfMemory;
  } catch (const std::system_error& e) {
    // std::thread and its kin: a thread the system would not create.
    const bool resources = e.code() == std::errc::resource_unavailable_try_again ||
                           e.code() == std::errc::not_enough_memory;
    std::fprintf(stderr, "vexoronchi-cli: %s%s\n", resources ? "Not enough memory (or threads): " : "", e.what());
    return resources ? kExitOutOfMemory : 1;
  }
}
