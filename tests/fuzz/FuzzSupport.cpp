#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "imageio/RonchiPreprocess.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::filesystem::path dir = base / ("ronchi-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}

}  // namespace

std::string WriteInput(const std::string& name, const std::uint8_t* data, size_t size) {
  const std::string path = Folder() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

void ExerciseLoaded(const std::string& path) {
  TRonchiRawImage raw;
  std::string message;
  if (!LoadRonchiImage(path, raw, message)) {
    if (message.empty() || raw != TRonchiRawImage{}) std::abort();  // a failure must say why and return nothing
    return;
  }
  if (!message.empty() || raw.Info.empty() || Width(raw.Red) < 16 || Height(raw.Red) < 16) std::abort();
  if (raw.IsColour && (Width(raw.Green) != Width(raw.Red) || Height(raw.Blue) != Height(raw.Red))) std::abort();
  // Large decoded pictures would spend the run in the (already covered)
  // pixel loops instead of in the readers.
  if (raw.Red.Size() > 65536) return;
  TDoubleImage plane;
  int used = 0;
  for (const int channel : {kChannelAuto, kChannelLuminance}) {
    if (!SelectChannel(raw, channel, plane, used)) std::abort();
    ImagePercentile(plane, 5);
    ImagePercentile(plane, 99.5);
  }
  RemoveHotPixels(plane, 8);
  TDoubleImage result;
  SubtractDarkFrame(plane, raw.Red, raw.FullScale, result, message);
}
