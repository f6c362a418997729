#include "imageset/RonchiSetCalib.h"

namespace {

constexpr const char* kKeyPrefixes[kCalibKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};

}  // namespace

std::vector<std::string>& CalibList(TVexoCalibFiles& files, TVexoCalibKind kind) { return files.Lists[kind]; }

const std::vector<std::string>& CalibList(const TVexoCalibFiles& files, TVexoCalibKind kind) {
  return files.Lists[kind];
}

const char* CalibKeyPrefix(TVexoCalibKind kind) { return kKeyPrefixes[kind]; }

TVexoCalibFiles SetCalibLists(const std::string& darkFile, const TVexoCalibFiles& files) {
  TVexoCalibFiles lists = files;
  if (!darkFile.empty()) {
    auto& darks = CalibList(lists, vckDark);
    darks.insert(darks.begin(), darkFile);
  }
  return lists;
}

bool CalibListsEmpty(const TVexoCalibFiles& files) {
  for (const auto& list : files.Lists)
    if (!list.empty()) return false;
  return true;
}

std::string BuildSetMasters(const TVexoCalibFiles& lists, TVexoCalibMasters& masters) {
  masters = TVexoCalibMasters{};
  if (!CalibList(lists, vckFlat).empty() || !CalibList(lists, vckFlatDark).empty() || !CalibList(lists, vckBias).empty())
    masters.ErrorText = "flat and bias frames are not supported by this build";
  else if (CalibList(lists, vckDark).empty())
    masters.ErrorText = "No calibration frame chosen.";
  if (!masters.ErrorText.empty()) return masters.ErrorText;
  const auto& darks = CalibList(lists, vckDark);
  TRonchiRawImage sum;
  for (const std::string& file : darks) {
    TRonchiRawImage raw;
    std::string message;
    if (!LoadRonchiImage(file, raw, message)) return masters.ErrorText = "Dark: " + message;
    if (sum.Red.Empty()) {
      sum = raw;
      continue;
    }
    if (raw.IsColour != sum.IsColour || raw.Red.Width != sum.Red.Width || raw.Red.Height != sum.Red.Height)
      return masters.ErrorText = "Dark: the dark frames differ in size or colour";
    TDoubleImage* to[] = {&sum.Red, &sum.Green, &sum.Blue};
    const TDoubleImage* from[] = {&raw.Red, &raw.Green, &raw.Blue};
    for (int p = 0; p < 3; ++p)
      for (size_t k = 0; k < to[p]->Data.size(); ++k) to[p]->Data[k] += from[p]->Data[k];
  }
  for (TDoubleImage* plane : {&sum.Red, &sum.Green, &sum.Blue})
    for (double& v : plane->Data) v /= double(darks.size());
  masters.Dark = std::move(sum);
  masters.HasDark = masters.Valid = true;
  return {};
}

bool MastersAreColour(const TVexoCalibMasters& masters) { return masters.Dark.IsColour; }

std::string ApplySetCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool isColour, int channel,
                                double fullScale, const std::string& imagePath) {
  if (!masters.Valid || !masters.HasDark) return masters.ErrorText.empty() ? "no calibration frame" : masters.ErrorText;
  TDoubleImage dark;
  int used = 0;
  SelectChannel(masters.Dark, channel, dark, used);
  TDoubleImage result;
  std::string message;
  if (!SubtractDarkFrame(image, dark, fullScale, result, message)) return message;
  image = std::move(result);
  return {};
}
