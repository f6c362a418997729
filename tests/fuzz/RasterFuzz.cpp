// libFuzzer harness of the raster front: the first byte picks the extension
// (and with it the codec), the rest is the file.
//
// By default each decoded picture is capped at 4 MB through Qt's own limit
// variable, which keeps the run in the readers. With RONCHI_FUZZ_FULL_SIZE
// set, the loaders' own limits (pixel budget, file-length bounds) are the
// only ones; run it with -malloc_limit_mb so that a header which makes the
// loader ask for more than its file can hold is a finding.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("RONCHI_FUZZ_FULL_SIZE") == nullptr) setenv("QT_IMAGEIO_MAXALLOC", "4", 1);
  setenv("QT_LOGGING_RULES", "qt.gui.imageio*=false", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"input.png", "input.tif", "input.jpg", "input.bmp"};
  ExerciseLoaded(WriteInput(kNames[data[0] % 4], data + 1, size - 1));
  return 0;
}
