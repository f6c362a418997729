// libFuzzer harness of the camera raw front: every input is a .dng file read
// through LibRaw, loaded at run time as the programs load it (dlopen), then
// the exposure time and the calibration steps on whatever was decoded.
//
// The programs decode raw files in a child process, so that a LibRaw crash
// ends only the child; here the decoder runs in this process (a crash is
// what the fuzzer looks for, and it does not follow children), through the
// same front and record conversion as the loader's.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCameraRaw.h"
#include "imageio/RonchiImageLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.dng", data, size);
  const TLibRaw& library = ProgramLibRaw();
  if (!library.Loaded()) std::abort();  // without LibRaw nothing would be fuzzed
  TRonchiRawImage raw;
  std::string message;
  // As LoadRonchiImage frames its fronts: exceptions become messages, a failure empties the record.
  const bool loaded =
      GuardedImageLoad(path, message, [&] { return LoadCameraRawFile(library, path, raw, message); });
  if (!loaded) raw = TRonchiRawImage{};
  ExerciseCalibrationSteps(loaded, raw, message);
  // As ReadExposureTime reads a raw file's: unknown is 0.
  double seconds = ReadRawExposure(library, path);
  if (std::isnan(seconds)) seconds = 0;
  if (!(seconds >= 0) || !std::isfinite(seconds)) std::abort();
  return 0;
}
