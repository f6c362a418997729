// libFuzzer harness of the XISF reader: every input is an XISF file, read
// header-only, in full, for its keywords and exposure, and by the general
// image loader, whose result then goes through the channel choice and the calibration steps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "imageio/RonchiImageLoad.h"
#include "imageio/VexoXisf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One thread: the frames are small, and starting workers for every input
  // would cost more than the work.
  setenv("RONCHI_THREADS", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.xisf", data, size);
  std::string message;
  TXisfImage info;
  const bool infoOk = ReadXisfImageInfo(path, info, message);
  if (!infoOk && (message.empty() || info != TXisfImage{})) std::abort();

  TXisfImage image;
  if (ReadXisfImage(path, image, message)) {
    if (!infoOk || image.Planes.size() != size_t(image.Channels)) std::abort();
    for (const TDoubleImage& plane : image.Planes)
      if (Width(plane) != image.Width || Height(plane) != image.Height) std::abort();
    image.Planes.clear();
    if (image != info) std::abort();  // the full read describes the image as the header-only read does
  } else if (message.empty() || image != TXisfImage{}) {
    std::abort();
  }

  std::vector<std::string> keywords;
  if (ReadHeaderKeywords(path, keywords) != infoOk) std::abort();
  if (!(ReadExposureTime(path) >= 0)) std::abort();
  ExerciseCalibrationFrame(path);
  return 0;
}
