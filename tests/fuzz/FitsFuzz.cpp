// libFuzzer harness of the FITS reader: every input is a FITS file, read by
// the mono and the colour reader and by the image loader.
#include <cstdint>
#include <stdexcept>

#include "FuzzSupport.h"
#include "imageio/FitsSimple.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.fits", data, size);
  try {
    TFitsHeader header;
    const TDoubleImage image = ReadFitsImage(path, header);
    if (Width(image) != header.NAxis1 || Height(image) != header.NAxis2) std::abort();
    FitsDescription(header);
  } catch (const std::runtime_error&) {
  }
  try {
    TFitsRGBImage rgb;
    TFitsHeader header;
    TFitsColorInfo info;
    ReadFitsColour(path, rgb, header, info);
    if (!(rgb.Green.Width == rgb.Red.Width && rgb.Blue.Height == rgb.Red.Height && rgb.Red.Width == header.NAxis1))
      std::abort();
  } catch (const std::runtime_error&) {
  }
  ExerciseLoaded(path);
  return 0;
}
