/*
 * Fills and edits an image set on behalf of its callers. AddImages loads and measures files in
 * parallel into temporary entries, then moves the loaded ones into the set one at a time, since
 * reference choice and orientation depend on the entries already there. The small setters check or
 * clamp their input before writing, and their bool tells the caller whether the input was taken.
 * Edits to side, distance, turn or orientation only store values, while a new pupil or channel
 * makes the set measure that image again at once.
 */
#include "imageset/RonchiSetEdit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "imageio/VexoRasterLimits.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetFile.h"
#include "imageset/RonchiSettings.h"

namespace {

// Lines at least this far from the reference's with a warning: the grating
// was most likely turned by 90 degrees.
constexpr double kPerpendicularDeg = 70;

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

TRonchiAddResult AddImages(TRonchiImageSet& set, const std::vector<std::string>& files,
                           const TRonchiEntryProgress& progress) {
  TRonchiAddResult result;
  // Done once before the jobs start, because they measure against this one set in parallel.
  if (set.Settings.DarkEnabled) set.PrepareCalibration();
  // Files are taken in waves of as many as the set has room for; the images
  // of a wave are loaded and measured in parallel, then entered in order, so
  // that a file that cannot be loaded leaves its place to the next one.
  size_t next = 0;
  // Set when a set file is reached; next then stays on that file, and SetFile is read from it
  // after the loop.
  bool stop = false;
  // Every round takes files or ends the loop: a wave is empty only at a set file or when the set
  // is full. With a limit of 8, six images present and five files given, the first wave takes two;
  // if one fails to load, the next wave takes one more.
  while (!stop && next < files.size()) {
    std::vector<size_t> wave;
    for (; next < files.size(); ++next) {
      if (IsSetFileName(files[next])) {
        stop = true;
        break;
      }
      // Tested after the set file check, so a set file is still recognised when the set is full.
      if (set.Count() + int(wave.size()) >= kMaxSetImages) break;
      wave.push_back(next);
    }
    std::vector<TRonchiImageEntry> entries(wave.size());
    for (size_t w = 0; w < wave.size(); ++w) {
      entries[w].File = files[wave[w]];
      entries[w].Side = kSideUnknown;
    }
    // Costs must stay in the order of the wave, one per job.
    std::vector<std::uint64_t> costs;
    std::uint64_t kept = 0;  // what the set holds after the wave, roughly
    for (const TRonchiImageEntry& entry : set.Items) kept += EntryKeptCost(EntryLoadCost(entry.File), set.KeepImages);
    for (const TRonchiImageEntry& entry : entries) {
      costs.push_back(EntryLoadCost(entry.File));
      kept += EntryKeptCost(costs.back(), set.KeepImages);
    }
    RunEntryJobs(
        int(wave.size()),
        [&](int w) {
          // Each job writes only its own slot, so the entries vector must keep its size while the
          // jobs run.
          TRonchiImageEntry& entry = entries[size_t(w)];
          if (LoadEntryFile(entry)) set.MeasureEntry(entry, true);
        },
        [&](int w) {
          // Translates the slot in the wave to the position in the whole list: after a first wave
          // of files 0 to 4, slot 1 reports 6.
          if (progress) progress(int(wave[size_t(w)]), int(files.size()), files[wave[size_t(w)]]);
        },
        costs, kept);
    for (size_t w = 0; w < wave.size(); ++w) {
      TRonchiImageEntry& entry = entries[w];
      if (!entry.Loaded) {
        result.Message = FileName(entry.File) + ": " + entry.Message;
        result.Refused.push_back(RefusedFileLine(entry.File, entry.Message));
        continue;
      }
      const int index = set.Add(entry.File);
      // Replaces the whole new entry, so values that must survive, such as the unknown side, are
      // set on the temporary entry beforehand.
      set.Item(index) = std::move(entry);
      if (set.Item(index).Analysed) {
        // A reference without a line direction gives way to the clearest
        // image as soon as one has a direction: every turn is checked
        // against the reference's lines.
        if (std::string note = ReplaceUndeterminedReference(set); !note.empty()) result.Reference = std::move(note);
      }
      // RefIndex is read after the possible replacement above, as this image may just have become
      // the reference. The orientation must be refreshed before its warning and line angle are
      // tested: with a warning, 85 or -85 degrees gives a turn of 90, while 40 degrees leaves the
      // turn alone.
      if (index != set.RefIndex && set.Item(index).Analysed) {
        AnalyseOrientation(set);
        TRonchiImageEntry& added = set.Item(index);
        if (!added.OrientWarning.empty() && std::abs(added.LineAngleDeg) >= kPerpendicularDeg) {
          added.GratingTurnDeg = 90;
          added.Orientation = kOrientAuto;
        }
      }
      ++result.Added;
      result.Selected = index;
    }
    if (!stop && next < files.size() && !IsSetFileName(files[next]) && set.Count() >= kMaxSetImages) {
      // Takes the place of an earlier load failure in Message; that failure is still listed in
      // Refused.
      result.Message =
          StrFormat("At most %d images can be in a set - %s not added.", kMaxSetImages, FileName(files[next]).c_str());
      for (size_t k = next; k < files.size() && !IsSetFileName(files[k]); ++k)
        result.Refused.push_back(
            StrFormat("%s: not added - at most %d images can be in a set.", FileName(files[k]).c_str(), kMaxSetImages));
      break;
    }
  }
  if (stop) {
    result.SetFile = files[next];
    return result;
  }
  // The orientation of the last image entered follows its new turn.
  if (result.Added > 0) AnalyseOrientation(set);
  // This note overrides one about a replaced reference, because it describes the final state.
  if (result.Added > 0 && ReferenceDirectionUndetermined(set))
    result.Reference = StrFormat(
        "The line direction of the reference image %d is undetermined (near the null?): add an image with clear lines, "
        "it becomes the reference.",
        set.RefIndex + 1);
  if (!result.Message.empty())
    result.Status = result.Message;
  else if (result.Added > 0)
    result.Status = StrFormat(
        "%d image(s) added - %d in the set. Check the side of focus, the grating distance and the grating turn of every "
        "image, then Analyze.",
        result.Added, set.Count());
  if (!result.Reference.empty()) result.Status += (result.Status.empty() ? "" : " ") + result.Reference;
  return result;
}

std::string RebaseReference(TRonchiImageSet& set, int index) {
  if (index < 0 || index >= set.Count()) return {};
  // Copied first, because the loop also changes the entry it comes from. Turns of 0, 90 and 45
  // re-based on the second image become -90, 0 and -45, so the differences between images are
  // kept.
  const double x = set.Items[size_t(index)].GratingTurnDeg;
  for (auto& entry : set.Items) entry.GratingTurnDeg -= x;
  set.Items[size_t(index)].GratingTurnDeg = 0;
  set.SetReference(index);
  return StrFormat("Image %d is the reference now (grating turns re-based).", index + 1);
}

bool SetEntryEnabled(TRonchiImageEntry& entry, bool enabled) {
  if (entry.Enabled == enabled) return false;
  entry.Enabled = enabled;
  return true;
}

// SetEntrySide returns early for an unchanged side and would leave SideByFit set, so accepting the
// fit's choice needs this separate step.
bool ConfirmEntrySide(TRonchiImageEntry& entry) {
  if (!entry.SideByFit) return false;
  entry.SideByFit = false;
  entry.SideEntered = entry.Side != kSideUnknown;
  return true;
}

std::string RefusedFileLine(const std::string& file, const std::string& message) {
  const std::string name = FileName(file);
  // The loader's "Cannot read NAME: why" names the file a second time.
  const std::string named = "Cannot read " + name + ": ";
  // Matches only at the start of the message: "Cannot read a.png: no access" becomes "a.png:
  // cannot be read - no access".
  if (message.rfind(named, 0) == 0) return name + ": cannot be read - " + message.substr(named.size());
  std::string line = name + ": " + message;
  // Compares the exact text, so rewording that message where it is produced drops the size hint.
  if (message == "The image is too small.")
    line += StrFormat(" An image needs at least %d x %d pixels.", kMinimumImageSize, kMinimumImageSize);
  return line;
}

bool SetEntrySide(TRonchiImageEntry& entry, int side) {
  side = std::clamp(side, 0, 2);
  if (side == entry.Side) return false;
  entry.Side = side;
  entry.SideEntered = side != kSideUnknown;
  entry.SideByFit = false;
  return true;
}

// True means the text was accepted, even if the number equals the stored one; a refused text
// leaves the old distance.
bool SetEntryDistance(TRonchiImageEntry& entry, const std::string& text) {
  const auto value = ParseNumberText(text);
  if (!value || *value < 0 || *value > 1000) return false;
  entry.DistanceMm = *value;
  return true;
}

bool SetEntryGratingTurn(TRonchiImageEntry& entry, const std::string& text) {
  const auto value = ParseNumberText(text);
  if (!value || std::abs(*value) > 180) return false;
  entry.GratingTurnDeg = *value;
  return true;
}

bool SetEntryOrientation(TRonchiImageEntry& entry, int orientation) {
  orientation = std::clamp(orientation, 0, 2);
  if (orientation == entry.Orientation) return false;
  entry.Orientation = orientation;
  return true;
}

bool SetEntryCameraTurn(TRonchiImageEntry& entry, double cameraTurnDeg) {
  const double turn = cameraTurnDeg < 0 ? -90.0 : 90.0;
  // Only the signs are compared: 30 counts as +90 and changes nothing on an entry already at 90.
  // Zero counts as positive.
  if ((turn < 0) == (entry.CameraTurnDeg < 0)) return false;
  entry.CameraTurnDeg = turn;
  return true;
}

bool SetEntryPupil(TRonchiImageSet& set, int index, double x, double y, double r) {
  TRonchiImageEntry& entry = set.Item(index);
  // Written as a negated comparison so that a NaN radius is refused too.
  if (!(r > 0) || !entry.Loaded) return false;
  entry.ManualPupil = true;
  entry.PupilX = x;
  entry.PupilY = y;
  entry.PupilR = r;
  // The pupil fields must be stored before this call, which measures with them; false keeps the
  // pupil from being found automatically.
  set.AnalyseEntry(index, false);
  return true;
}

// Measures again even when the channel is unchanged, and always returns true.
bool SetEntryChannel(TRonchiImageSet& set, int index, int channel) {
  TRonchiImageEntry& entry = set.Item(index);
  entry.Channel = std::clamp(channel, 0, 4);
  set.AnalyseEntry(index, true);
  return true;
}
