// libFuzzer harness of the image-set file: every input is a .ronchiset file.
// A failed open must say why and leave the set as it was; an opened set must
// be within its limits and survive a save / open / save round trip with the
// second file byte-identical to the first.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "FuzzSupport.h"
#include "imageset/RonchiSetFile.h"

namespace {

bool SameStored(const TRonchiImageSet& a, const TRonchiImageSet& b) {
  if (a.Count() != b.Count() || a.RefIndex != b.RefIndex || !(a.Settings == b.Settings)) return false;
  for (int i = 0; i < a.Count(); ++i) {
    const auto &x = a.Items[size_t(i)], &y = b.Items[size_t(i)];
    if (x.File != y.File || x.Side != y.Side || x.SideEntered != y.SideEntered || x.Channel != y.Channel) return false;
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Saved(const TRonchiImageSet& set, const std::string& path) {
  std::filesystem::remove(path);
  SaveToFile(set, path);
  return ReadAll(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string path = WriteInput("input.ronchiset", data, size);
  TRonchiImageSet set;
  set.Add("/keep/me.png");
  set.Settings.ApertureMm = 123;
  const TRonchiImageSet before = set;
  std::string error;
  if (!LoadFromFile(set, path, error)) {
    if (error.empty() || !SameStored(set, before)) std::abort();
    return 0;
  }
  if (!error.empty() || set.Count() < 1 || set.Count() > kMaxSetImages || set.RefIndex < 0 ||
      set.RefIndex >= set.Count())
    std::abort();
  for (const auto& e : set.Items)
    if (e.Loaded || e.Analysed || e.SideByFit) std::abort();
  // Saving over the input keeps its foreign content; both must work.
  SaveToFile(set, path);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string first = Saved(set, folder + "/first.ronchiset");
  TRonchiImageSet again;
  if (!LoadFromFile(again, folder + "/first.ronchiset", error)) std::abort();
  if (Saved(again, folder + "/second.ronchiset") != first) std::abort();
  return 0;
}
