#include "FuzzSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "imageio/RonchiPreprocess.h"
#include "imageio/VexoCalibration.h"

namespace {

// Every harness runs on one thread: the engine's pool and LibRaw's OpenMP
// would otherwise spread each input over the cores. The pool reads its
// variable on its first loop. libgomp has read its own already (it comes
// with Qt Core, whose libb2 needs it, and parses the environment in its
// constructor), so its default team size is set through its entry point as
// well, for this thread, which runs every input.
const bool kOneThread = [] {
  setenv("RONCHI_THREADS", "1", 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  if (auto* setThreads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
    setThreads(1);
  return true;
}();

}  // namespace

namespace {

// The folder of this process, removed when the process ends normally
// (libFuzzer ends its runs and workers through exit()).
std::string& FolderPath() {
  static std::string folder;
  return folder;
}

void RemoveFolder() {
  std::error_code ec;
  if (!FolderPath().empty()) std::filesystem::remove_all(FolderPath(), ec);
}

std::string Folder() {
  static const std::string folder = [] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::filesystem::path dir = base / ("ronchi-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Set before atexit() so that this string outlives RemoveFolder; the static in Folder() is
    // completed later and is already destroyed when the handler runs.
    FolderPath() = dir.string();
    std::atexit(RemoveFolder);
    return dir.string();
  }();
  return folder;
}

}  // namespace

std::string WriteInput(const std::string& name, const std::uint8_t* data, size_t size) {
  const std::string path = Folder() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  // Opening with "wb" has already emptied the file, so a zero-size input leaves an empty file, not
  // the previous input's bytes.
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
  // pixel loops instead of in the readers: 128 x 128 pixels and more cost
  // twenty times the readers' time under the coverage instrumentation.
  if (raw.Red.Size() > 16384) return;
  TDoubleImage plane;
  int used = 0;
  for (const int channel : {kChannelAuto, kChannelLuminance}) {
    if (!SelectChannel(raw, channel, plane, used)) std::abort();
    ImagePercentile(plane, 5);
    ImagePercentile(plane, 99.5);
  }
  RemoveHotPixels(plane, 8);
  TDoubleImage result = plane;
  SubtractDarkFrame(result, raw.Red, raw.FullScale, message);
}

void ExerciseCalibrationFrame(const std::string& path) {
  TRonchiRawImage raw;
  std::string message;
  const bool loaded = LoadRonchiImage(path, raw, message);
  ExerciseCalibrationSteps(loaded, raw, message);
}

void ExerciseCalibrationSteps(bool loaded, TRonchiRawImage& raw, std::string message) {
  if (!loaded) {
    if (message.empty() || raw != TRonchiRawImage{}) std::abort();
    return;
  }
  if (!message.empty() || raw.Info.empty() || Width(raw.Red) < 16 || Height(raw.Red) < 16) std::abort();
  if (raw.IsColour != !raw.Green.Empty() || raw.Green.Size() != (raw.IsColour ? raw.Red.Size() : 0) ||
      raw.Blue.Size() != raw.Green.Size())
    std::abort();
  TDoubleImage plane;
  int used = 0;
  for (const int channel : {kChannelAuto, kChannelLuminance, kChannelBlue}) {
    if (!SelectChannel(raw, channel, plane, used)) std::abort();
    SubsampledPercentile(plane, 5, true);
    FlatLevel(plane);
  }
  std::string text;
  TVexoCalibMasters masters;
  masters.Valid = masters.HasDark = masters.HasFlat = true;
  masters.Dark = CombineFrames({raw, raw, raw}, text);
  masters.Flat = raw;
  if (!ApplyCalibration(plane, masters, raw.IsColour, kChannelAuto, raw.FullScale, 1, message)) std::abort();
  TDoubleImage dark = plane;
  if (!SubtractDarkFrame(plane, dark, raw.FullScale, message)) std::abort();
}
