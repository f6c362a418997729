/*
 * Keeps an ordered list of Ronchi images with one reference image, and loads, calibrates and
 * measures them singly or as a batch. An entry is loaded first, then measured: a channel is
 * selected from its raw data, optionally dark-corrected, cleared of hot pixels and passed to the
 * pupil and line measurement. The calibration masters are shared by the whole set, so they must be
 * prepared before measuring, which only reads them. That lets the batch measure several entries in
 * parallel on working copies and move the results back at the end.
 */
#include "imageset/RonchiImageSet.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"

namespace {

constexpr const char* kSideWords[] = {"before", "behind", "auto"};
constexpr const char* kOrientationWords[] = {"auto", "grating", "camera"};
constexpr const char* kChannelWords[] = {"auto", "luminance", "red", "green", "blue"};

// Threshold of the hot-pixel removal, in sigma of the neighbour differences.
constexpr double kHotPixelSigma = 8.0;

}  // namespace

// A number outside 0..2 gives "before", the same fallback SideFromWord uses for a word it does not
// know.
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

int TestGeometryFromWord(const std::string& word) {
  const std::string w = Lower(word);
  return w == "centre" || w == "center" ? kTestAtCentre : kTestAtFocus;
}

// The position in kChannelWords is itself the channel number, so reordering that table changes
// what stored words mean. "Green" gives 3; an unknown word gives 0, the automatic choice.
int ChannelFromWord(const std::string& word) {
  const std::string w = Lower(word);
  for (int i = 0; i < 5; ++i)
    if (w == kChannelWords[i]) return i;
  return 0;
}

// Throws on a bad index, whereas Delete and Move ignore one. The reference points into the vector,
// so do not hold it across Add, Delete, Move or Clear.
TRonchiImageEntry& TRonchiImageSet::Item(int index) {
  if (index < 0 || index >= Count()) throw std::runtime_error(StrFormat("Ronchi image set: index %d out of range", index));
  return Items[size_t(index)];
}

const TRonchiImageEntry& TRonchiImageSet::Item(int index) const {
  if (index < 0 || index >= Count()) throw std::runtime_error(StrFormat("Ronchi image set: index %d out of range", index));
  return Items[size_t(index)];
}

// Returns the new entry's index, or -1 when the set is full. The file is not read here.
int TRonchiImageSet::Add(const std::string& file) {
  if (Count() >= kMaxSetImages) return -1;
  TRonchiImageEntry entry;
  entry.File = file;
  Items.push_back(std::move(entry));
  return Count() - 1;
}

// Keeps RefIndex on the same image: with reference 3, deleting entry 1 makes it 2. Deleting the
// reference itself hands the role to the first entry.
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
  // After the erase, inserting at "to" makes that the entry's final index in both directions: A B
  // C D with Move(0, 2) becomes B C A D. If C was the reference, its index drops from 2 to 1,
  // which the cases below follow.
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

bool TRonchiImageSet::LoadEntry(int index) { return LoadEntryFile(Item(index)); }

// Clears the old state and frees the old pixels before reading, so a failed load cannot leave an
// earlier image behind. It needs no set, so batch workers can call it on their own copies.
bool LoadEntryFile(TRonchiImageEntry& entry) try {
  entry.Loaded = false;
  entry.Analysed = false;
  entry.Raw = TRonchiRawImage{};
  std::string message;
  entry.Loaded = LoadRonchiImage(entry.File, entry.Raw, message);
  entry.Message = entry.Loaded ? entry.Raw.Info : message;
  return entry.Loaded;
} catch (const std::bad_alloc&) {
  entry.Raw = TRonchiRawImage{};
  entry.Loaded = false;
  entry.Message = "Not enough memory to load the image.";
  return false;
}

bool TRonchiImageSet::AnalyseEntry(int index, bool autoPupil) {
  TRonchiImageEntry& entry = Item(index);
  try {
    // The returned text is not needed here, because MeasureEntry reads the stored CalibMessage and
    // reports it as the entry's failure.
    if (Settings.DarkEnabled) PrepareCalibration();
  } catch (const std::bad_alloc&) {
    entry.Analysed = false;
    entry.Message = "Not enough memory to measure the image.";
    return false;
  }
  return MeasureEntry(entry, autoPupil);
}

// Being const, it changes nothing in the set beyond the entry passed in, so threads may run it at
// the same time on different entries. Running out of memory becomes a message instead of an
// exception.
bool TRonchiImageSet::MeasureEntry(TRonchiImageEntry& entry, bool autoPupil) const try {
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
    // Each call starts again from Raw, because the calibration and hot-pixel steps below work on
    // Image in place. ChannelUsed must be set before CalibrateEntry, which reads it.
    SelectChannel(entry.Raw, channel, entry.Image, used);
    entry.ChannelUsed = used;
    entry.Calibrated = false;
    if (Settings.DarkEnabled) {
      // The masters were prepared before the entries were measured.
      failure = CalibMessage;
      if (failure.empty()) failure = CalibrateEntry(entry);
      if (!failure.empty()) return false;
      entry.Calibrated = true;
    }
    entry.HotPixels = RemoveHotPixels(entry.Image, kHotPixelSigma);
    TRonchiFrame frame;
    bool ok;
    // A manual pupil counts only with a positive radius and when the caller did not ask for
    // automatic detection.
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
    // Each trial overwrites Image and Frame, so the chosen channel is measured again when Rerun
    // says so. A negative channel means none was usable.
    ok = trial.Channel >= 0 && (!trial.Rerun || measure(trial.Channel));
    reason = trial.Note;
  } else {
    ok = measure(entry.Channel);
    firstMessage = failure.empty() ? message : failure;
  }
  // The manual flag is dropped only after success; a failed automatic attempt keeps the user's
  // pupil.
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
  entry.Image = TDoubleImage{};
  entry.Analysed = false;
  entry.Message = "Not enough memory to measure the image.";
  return false;
}

// Loads and measures the enabled entries and returns how many failed. Progress gets the index in
// the whole set and the full count: with entries 0 and 2 of 3 enabled it sees 0 and 2, each with
// total 3. The callback must not reorder or resize the set, since results go back by index.
int TRonchiImageSet::AnalyseAll(const TRonchiEntryProgress& progress) {
  std::vector<int> indices;
  for (int i = 0; i < Count(); ++i)
    if (Items[size_t(i)].Enabled) indices.push_back(i);
  // Done before any worker starts, because the workers read the masters without a lock.
  if (Settings.DarkEnabled && !indices.empty()) PrepareCalibration();
  std::vector<TRonchiImageEntry> work(indices.size());
  for (size_t j = 0; j < indices.size(); ++j) work[j] = CopyWithoutData(Items[size_t(indices[j])]);
  RunEntryJobs(
      int(indices.size()), [&](int j) { if (LoadEntryFile(work[size_t(j)])) MeasureEntry(work[size_t(j)], false); },
      [&](int j) {
        if (progress) progress(indices[size_t(j)], Count(), work[size_t(j)].File);
      });
  int failures = 0;
  for (size_t j = 0; j < indices.size(); ++j) {
    if (!work[j].Analysed) ++failures;
    // Results are stored only after all jobs have ended, so an exception from RunEntryJobs leaves
    // the previous results in place.
    Items[size_t(indices[j])] = std::move(work[j]);
  }
  return failures;
}

// Swaps the bulky members out during the copy and back afterwards, so pixel data is never
// duplicated; this is why the parameter is not const.
TRonchiImageEntry CopyWithoutData(TRonchiImageEntry& entry) {
  TRonchiRawImage raw;
  TDoubleImage image;
  TRonchiFrame frame;
  std::swap(raw, entry.Raw);
  std::swap(image, entry.Image);
  std::swap(frame, entry.Frame);
  TRonchiImageEntry copy = entry;
  std::swap(raw, entry.Raw);
  std::swap(image, entry.Image);
  std::swap(frame, entry.Frame);
  return copy;
}

// Calls report on the calling thread and rethrows there an exception that escaped a job.
void RunEntryJobs(int count, const std::function<void(int)>& job, const std::function<void(int)>& report) {
  if (count <= 0) return;
  // The jobs run on a thread of their own, so that this thread stays free to
  // report each start (the window updates its status line from here).
  std::mutex lock;
  std::condition_variable changed;
  // Starts are reported in index order (an image is announced once it and
  // every image before it have started), so that the status counts up.
  std::vector<char> started(size_t(count), 0);
  int reported = 0;
  bool finished = false;
  std::exception_ptr error;
  {
    TRonchiThread runner([&] {
      try {
        ParallelFor(count, [&](int j) {
          {
            std::lock_guard<std::mutex> guard(lock);
            started[size_t(j)] = 1;
          }
          changed.notify_one();
          job(j);
        });
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
      }
      changed.notify_one();
    });
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      const auto ready = [&] { return reported < count && started[size_t(reported)] != 0; };
      changed.wait(guard, [&] { return finished || ready(); });
      // Reports every start that is now contiguous: if 0, 2 and 1 start in that order, 2 waits
      // until 1 has started. The lock is released around report so that a slow callback does not
      // hold up workers marking their start.
      while (ready()) {
        const int j = reported++;
        guard.unlock();
        report(j);
        guard.lock();
      }
      // Tested after the loop above, so starts recorded just before the end are still reported.
      // After an exception, jobs that never started stay unreported.
      if (finished) break;
    }
  }
  if (error) std::rethrow_exception(error);
}

// Rebuilds the masters only when the file lists change. A failure message is cached too, so the
// same lists are not tried again until ResetCalibration, which is also needed when a file changes
// under the same name.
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

// Returns an empty string on success. Expects Image and ChannelUsed to be set already, and
// corrects Image in place.
std::string TRonchiImageSet::CalibrateEntry(TRonchiImageEntry& entry) const {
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
