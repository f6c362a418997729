// libFuzzer harness of the settings file: every input is a settings file.
// A read keeps the defaults for what it cannot use; what was read must
// survive a save and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "FuzzSupport.h"
#include "imageset/RonchiSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.cfg", data, size);
  TRonchiSettingsFile settings;
  if (!LoadSettingsFile(path, settings)) {
    if (!(settings == TRonchiSettingsFile{})) std::abort();  // a failed read changes nothing
    return 0;
  }
  const std::string copy = std::filesystem::path(path).replace_filename("saved.cfg").string();
  if (!SaveSettingsFile(copy, settings)) std::abort();
  TRonchiSettingsFile again;
  if (!LoadSettingsFile(copy, again) || !(again == settings)) std::abort();
  return 0;
}
