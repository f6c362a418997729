/*
 * Applies the calibration masters to one measured channel and converts the file lists between the
 * set's form, with the first dark kept apart, and the joined form. The functions share no state;
 * ApplySetCalibration reports a failure as text.
 */
#include "imageset/RonchiSetCalib.h"

#include <stdexcept>

#include "imageio/RonchiPreprocess.h"
#include "imageio/RonchiImageLoad.h"

bool CalibListsEmpty(const TVexoCalibFiles& files) {
  for (const auto& list : files.Lists)
    if (!list.empty()) return false;
  return true;
}

bool MastersAreColour(const TVexoCalibMasters& masters) {
  if (masters.HasDark) return masters.Dark.IsColour;
  if (masters.HasBias) return masters.Bias.IsColour;
  return masters.HasFlat && masters.Flat.IsColour;
}

std::string ApplySetCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool isColour, int channel,
                                double fullScale, const std::string& imagePath) {
  if (!masters.Valid) return masters.ErrorText.empty() ? "no calibration frame" : masters.ErrorText;
  const double exposure = ReadExposureTime(imagePath);
  std::string message;
  if (!masters.HasFlat) {
    TDoubleImage dark, flat;
    try {
      PrepareMasters(masters, channel, exposure, dark, flat);
    } catch (const std::exception& e) {
      return e.what();
    }
    // An empty prepared dark counts as success, with the image left as it is.
    if (dark.Empty()) return {};
    if (!SubtractDarkFrame(image, dark, fullScale, message)) return message;
    return {};
  }
  // Worked on a copy, so a failure part way leaves the caller's image untouched.
  TDoubleImage copy = image;
  if (!ApplyCalibration(copy, masters, isColour, channel, fullScale, exposure, message)) return message;
  image = std::move(copy);
  return {};
}

TVexoCalibFiles JoinDarkFile(const std::string& darkFile, const TVexoCalibFiles& files) {
  const bool blank = darkFile.find_first_not_of(" \t") == std::string::npos;
  return blank ? files : CalibFilesWithDark(darkFile, files);
}

// The round trip is not exact for a blank dark file: the first entry of the dark list then becomes
// the dark file.
void SplitDarkFile(const TVexoCalibFiles& lists, std::string& darkFile, TVexoCalibFiles& files) {
  files = lists;
  darkFile.clear();
  std::vector<std::string>& darks = files[vckDark];
  if (darks.empty()) return;
  darkFile = darks.front();
  darks.erase(darks.begin());
}
