#include "imageset/RonchiImageSet.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include "core/RonchiText.h"

namespace {

constexpr const char* kSideWords[] = {"before", "behind", "auto"};
constexpr const char* kOrientationWords[] = {"auto", "grating", "camera"};
constexpr const char* kChannelWords[] = {"auto", "luminance", "red", "green", "blue"};

// Threshold of the hot-pixel removal, in sigma of the neighbour differences.
constexpr double kHotPixelSigma = 8.0;

}  // namespace

std::string SideWord(int side) { return side >= 0 && side <= 2 ? kSideWords[side] : kSideWords[0]; }

std::string OrientationWord(int orientation) {
  return orientation >= 0 && orientation <= 2 ? kOrientationWords[orientation] : kOrientationWords[0];
}

std::string ChannelWord(int channel) {
  return channel >= 0 && channel <= 4 ? kChannelWords[channel] : kChannelWords[0];
}

int SideFromWord(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "behind" || w == "extra") return kSideBehind;
  if (w == "auto" || w == "unknown") return kSideUnknown;
  return kSideBefore;
}

int OrientationFromWord(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "grating") return kOrientGrating;
  if (w == "camera") return kOrientCamera;
  return kOrientAuto;
}

int ChannelFromWord(const std::string& word) {
  const std::string w = Lower(word);
  for (int i = 0; i < 5; ++i)
    if (w == kChannelWords[i]) return i;
  return 0;
}

TRonchiImageEntry& TRonchiImageSet::Item(int index) {
  if (index < 0 || index >= Count()) throw std::runtime_error(StrFormat("Ronchi image set: index %d out of range", index));
  return Items[size_t(index)];
}

const TRonchiImageEntry& TRonchiImageSet::Item(int index) const {
  if (index < 0 || index >= Count()) throw std::runtime_error(StrFormat("Ronchi image set: index %d out of range", index));
  return Items[size_t(index)];
}

int TRonchiImageSet::Add(const std::string& file) {
  if (Count() >= kMaxSetImages) return -1;
  TRonchiImageEntry entry;
  entry.File = file;
  Items.push_back(std::move(entry));
  return Count() - 1;
}

void TRonchiImageSet::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  Items.erase(Items.begin() + index);
  if (index == RefIndex)
    RefIndex = 0;
  else if (index < RefIndex)
    --RefIndex;
  SetReference(RefIndex);
}

void TRonchiImageSet::Move(int from, int to) {
  if (from < 0 || from >= Count() || to < 0 || to >= Count() || from == to) return;
  TRonchiImageEntry entry = std::move(Items[size_t(from)]);
  Items.erase(Items.begin() + from);
  Items.insert(Items.begin() + to, std::move(entry));
  if (from == RefIndex)
    RefIndex = to;
  else if (from < RefIndex && RefIndex <= to)
    --RefIndex;
  else if (to <= RefIndex && RefIndex < from)
    ++RefIndex;
}

void TRonchiImageSet::SetReference(int index) { RefIndex = Count() == 0 ? 0 : std::clamp(index, 0, Count() - 1); }

void TRonchiImageSet::Clear() {
  Items.clear();
  RefIndex = 0;
}

int TRonchiImageSet::EnabledCount() const {
  return int(std::count_if(Items.begin(), Items.end(), [](const TRonchiImageEntry& e) { return e.Enabled; }));
}

bool TRonchiImageSet::LoadEntry(int index) try {
  TRonchiImageEntry& entry = Item(index);
  entry.Loaded = false;
  entry.Analysed = false;
  entry.Raw = TRonchiRawImage{};
  std::string message;
  entry.Loaded = LoadRonchiImage(entry.File, entry.Raw, message);
  entry.Message = entry.Loaded ? entry.Raw.Info : message;
  return entry.Loaded;
} catch (const std::bad_alloc&) {
  TRonchiImageEntry& entry = Item(index);
  entry.Raw = TRonchiRawImage{};
  entry.Loaded = false;
  entry.Message = "Not enough memory to load the image.";
  return false;
}

bool TRonchiImageSet::AnalyseEntry(int index, bool autoPupil) try {
  TRonchiImageEntry& entry = Item(index);
  entry.Analysed = false;
  if (!entry.Loaded || entry.Raw.Red.Height == 0) {
    entry.Message = "Image not loaded.";
    return false;
  }
  TPupilOptions options;
  options.ObstructionRatio = Settings.Obstruction;
  std::string message, failure;
  // Selects, calibrates and measures one channel into the entry.
  const auto measure = [&](int channel) {
    int used = 0;
    SelectChannel(entry.Raw, channel, entry.Image, used);
    entry.ChannelUsed = used;
    entry.Calibrated = false;
    if (Settings.DarkEnabled) {
      failure = PrepareCalibration();
      if (failure.empty()) failure = CalibrateEntry(entry);
      if (!failure.empty()) return false;
      entry.Calibrated = true;
    }
    entry.HotPixels = RemoveHotPixels(entry.Image, kHotPixelSigma);
    TRonchiFrame frame;
    bool ok;
    if (!autoPupil && entry.ManualPupil && entry.PupilR > 0) {
      ok = MeasureWithPupil(entry.Image, entry.Raw.FullScale, options, entry.PupilX, entry.PupilY, entry.PupilR,
                            frame, message);
    } else {
      ok = MeasureRonchigram(entry.Image, entry.Raw.FullScale, options, frame, message);
    }
    entry.Frame = std::move(frame);
    return ok;
  };
  // The automatic channel of a colour image tries its planes in order while
  // the pupil is not found or mostly saturated; any other request measures
  // the one channel asked for.
  const bool automatic = entry.Channel == kChannelAuto && entry.Raw.IsColour;
  std::string reason, firstMessage;
  bool ok;
  if (automatic) {
    const std::vector<int> order = AutoChannelOrder(entry.Raw, &reason);
    const TChannelTrial trial = TryChannels(order, reason, [&](int channel) {
      std::optional<TChannelQuality> found;
      if (measure(channel)) found = PupilQuality(entry.Frame);
      else if (firstMessage.empty()) firstMessage = failure.empty() ? message : failure;
      return found;
    });
    ok = trial.Channel >= 0 && (!trial.Rerun || measure(trial.Channel));
    reason = trial.Note;
  } else {
    ok = measure(entry.Channel);
    firstMessage = failure.empty() ? message : failure;
  }
  if (ok && autoPupil) entry.ManualPupil = false;
  entry.Analysed = ok;
  if (!ok) {
    entry.Message = firstMessage;
    return false;
  }
  entry.PupilX = entry.Frame.CentreX;
  entry.PupilY = entry.Frame.CentreY;
  entry.PupilR = entry.Frame.Radius;
  entry.Message = StrFormat("channel %s", ChannelWord(entry.ChannelUsed).c_str());
  if (automatic) entry.Message += " (auto: " + reason + ")";
  entry.Message += StrFormat("; pupil r %.1f px; %.1f lines across, normal %.1f deg", entry.Frame.Radius,
                             entry.Frame.LinesAcross, entry.Frame.LineNormal);
  if (entry.Calibrated) entry.Message += "; dark frame subtracted";
  if (entry.HotPixels >= 1) entry.Message += StrFormat("; %d hot pixel(s) removed", int(entry.HotPixels));
  if (!entry.Frame.Warnings.empty()) entry.Message += "; " + entry.Frame.Warnings;
  return true;
} catch (const std::bad_alloc&) {
  TRonchiImageEntry& entry = Item(index);
  entry.Image = TDoubleImage{};
  entry.Analysed = false;
  entry.Message = "Not enough memory to measure the image.";
  return false;
}

int TRonchiImageSet::AnalyseAll(const TRonchiEntryProgress& progress) {
  int failures = 0;
  for (int i = 0; i < Count(); ++i) {
    if (!Items[size_t(i)].Enabled) continue;
    if (progress) progress(i, Count(), Items[size_t(i)].File);
    if (!LoadEntry(i) || !AnalyseEntry(i, false)) ++failures;
  }
  return failures;
}

std::string TRonchiImageSet::PrepareCalibration() {
  const TVexoCalibFiles lists = CalibFilesWithDark(Settings.DarkFile, Settings.CalibFiles);
  if (!CalibValid || !(lists == CalibFilesUsed)) {
    CalibMessage.clear();
    if (!CalibListsEmpty(lists)) {
      const std::string reason = BuildMasters(lists, CalibMasters);
      if (!reason.empty()) CalibMessage = "Dark frame: " + reason;
    } else {
      CalibMasters = TVexoCalibMasters{};
      CalibMessage = "Dark frame: choose the file.";
    }
    CalibValid = true;
    CalibFilesUsed = lists;
  }
  return CalibMessage;
}

std::string TRonchiImageSet::CalibrateEntry(TRonchiImageEntry& entry) {
  if (MastersAreColour(CalibMasters) != entry.Raw.IsColour) return "Dark frame: colour / mono differs from the image.";
  const std::string reason = ApplySetCalibration(entry.Image, CalibMasters, entry.Raw.IsColour, entry.ChannelUsed,
                                                 entry.Raw.FullScale, entry.File);
  return reason.empty() ? std::string() : "Dark frame: " + reason + ".";
}

void TRonchiImageSet::ResetCalibration() {
  CalibMasters = TVexoCalibMasters{};
  CalibValid = false;
  CalibFilesUsed = TVexoCalibFiles{};
  CalibMessage.clear();
}
