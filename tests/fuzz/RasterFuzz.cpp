// libFuzzer harness of the raster front: the first byte picks the extension
// (and with it the codec), the rest is the file.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep each decoded picture small; the loader honours Qt's own limit variable.
  setenv("QT_IMAGEIO_MAXALLOC", "4", 1);
  setenv("QT_LOGGING_RULES", "qt.gui.imageio*=false", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kNames[] = {"input.png", "input.tif", "input.jpg", "input.bmp"};
  ExerciseLoaded(WriteInput(kNames[data[0] % 4], data + 1, size - 1));
  return 0;
}
