// libFuzzer harness of the camera raw front: every input is a .dng file read
// through LibRaw, loaded at run time as the programs load it (dlopen), then
// the exposure time and the calibration steps on whatever was decoded.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "imageio/VexoImageLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.dng", data, size);
  ExerciseCalibrationFrame(path);
  const double seconds = ReadExposureTime(path);
  if (!(seconds >= 0) || !std::isfinite(seconds)) std::abort();  // 0 stands for unknown
  return 0;
}
