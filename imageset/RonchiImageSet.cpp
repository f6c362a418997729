/*
 * Keeps an ordered list of images with one reference among them and takes an entry through
 * stamping, decoding, channel selection, dark calibration, hot-pixel removal and pupil
 * measurement. Decoded planes are given up once measured if the file's stamp allows them to be
 * read again, and the stamp is compared before each such reading. AnalyseAll works on copies in
 * several threads and moves the results back at the end. The calibration masters are shared:
 * PrepareCalibration has to run before the entries are measured, because MeasureEntry is const and
 * just reads them.
 */
#include "imageset/RonchiImageSet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/RonchiMemory.h"
#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "imageio/VexoRasterLimits.h"

namespace {

// The position in each table is the numeric value of the setting, so these orders must follow the
// constants. Reordering the channel words would change what ChannelFromWord returns.
constexpr const char* kSideWords[] = {"before", "behind", "auto"};
constexpr const char* kOrientationWords[] = {"auto", "grating", "camera"};
constexpr const char* kChannelWords[] = {"auto", "luminance", "red", "green", "blue"};

// Threshold of the hot-pixel removal, in sigma of the neighbour differences.
constexpr double kHotPixelSigma = 8.0;

// Bytes at each end of a file that its content hash reads.
constexpr std::uint64_t kStampEndBytes = 64 << 10;

// 64-bit FNV-1a over Bytes, continuing from Hash.
std::uint64_t Fnv(std::uint64_t hash, const unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  return hash;
}

// A strong mix of one 64-bit word into Hash (the finaliser of SplitMix64).
std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
  // The old hash enters both shifted and by exclusive or, so the result depends on the order in
  // which words are mixed: the same pieces in another order give another hash.
  std::uint64_t z = hash ^ (word + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Hash of a plane: pieces of a fixed length hashed on the threads of the
// budget, their hashes mixed in order.
std::uint64_t PlaneHash(const TDoubleImage& plane) {
  // The piece length is fixed and not derived from the number of threads, so a plane has the same
  // hash on any machine load. A plane of 1000000 samples gives 4 pieces, the last one shorter.
  constexpr size_t kPiece = size_t(1) << 18;
  const size_t n = plane.Size();
  std::vector<std::uint64_t> pieces((n + kPiece - 1) / kPiece);
  ParallelFor(int(pieces.size()), [&](int p) {
    const size_t first = size_t(p) * kPiece, last = std::min(n, first + kPiece);
    std::uint64_t h = 0x84222325cbf29ce4ULL, g = 0;
    for (size_t i = first; i < last; ++i) {
      std::uint64_t word;
      // Takes the bit pattern of the double, so values that compare equal but are stored
      // differently, such as 0.0 and -0.0, hash differently.
      std::memcpy(&word, plane.Data.data() + i, sizeof word);
      h = (h ^ word) * 0x100000001b3ULL;
      g = std::rotl(g, 7) + word;
    }
    pieces[size_t(p)] = Mix(h, g);
  });
  // The dimensions go in first: without them a 2 x 3 and a 3 x 2 plane with the same samples in
  // sequence would share a hash.
  std::uint64_t hash = Mix(std::uint64_t(plane.Width), std::uint64_t(plane.Height));
  for (const std::uint64_t p : pieces) hash = Mix(hash, p);
  return hash;
}

std::string FileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Releases the decoded planes; Info, IsColour and FullScale stay.
void ReleasePlanes(TRonchiRawImage& raw) {
  raw.Red = TDoubleImage();
  raw.Green = TDoubleImage();
  raw.Blue = TDoubleImage();
}


// Reads the planes of a measured entry again, when its file is unchanged;
// the message otherwise.
std::string ReloadPlanes(TRonchiImageEntry& entry) {
  // The stamp is compared before decoding, so a measurement never mixes pixels of a rewritten file
  // with results of the old one. Raw is replaced only after a successful load.
  if (std::string changed = EntryFileChanged(entry); !changed.empty()) return changed;
  TRonchiRawImage raw;
  std::string message;
  if (!LoadRonchiImage(entry.File, raw, message)) return message;
  entry.Raw = std::move(raw);
  return "";
}

}  // namespace

bool TakeChannel(TRonchiRawImage& raw, int channel, TDoubleImage& image, int& used) {
  // A plane of a colour image may be held alone (LoadRonchiChannel).
  const bool alone = raw.IsColour && (channel == kChannelGreen || channel == kChannelBlue);
  // Tests the plane that the request will use, or red for requests that need several. On false
  // neither raw nor image has been touched.
  if (Width(alone ? (channel == kChannelGreen ? raw.Green : raw.Blue) : raw.Red) == 0) return false;
  if (raw.IsColour && channel == kChannelAuto) {
    // The automatic choice depends on the content of the planes and is left to SelectChannel; the
    // other branches need no search and move a plane out without copying it.
    SelectChannel(raw, channel, image, used);
  } else if (!raw.IsColour || channel == kChannelRed) {
    used = raw.IsColour ? kChannelRed : kChannelLuminance;
    image = std::move(raw.Red);
  } else if (channel == kChannelGreen) {
    used = kChannelGreen;
    image = std::move(raw.Green);
  } else if (channel == kChannelBlue) {
    used = kChannelBlue;
    image = std::move(raw.Blue);
  } else {
    TDoubleImage& red = raw.Red;
    const TDoubleImage &green = raw.Green, &blue = raw.Blue;
    const size_t n = red.Size(), piece = size_t(1) << 16;
    ParallelFor(int((n + piece - 1) / piece), [&](int p) {
      const size_t first = size_t(p) * piece, last = std::min(n, first + piece);
      // Luminance is written over the red plane, which saves a fourth plane of doubles. Each index
      // reads its three samples before writing and belongs to one piece, so the threads do not
      // disturb each other. The weights add up to 1, which keeps the scale.
      for (size_t i = first; i < last; ++i)
        red.Data[i] = 0.299 * red.Data[i] + 0.587 * green.Data[i] + 0.114 * blue.Data[i];
    });
    used = kChannelLuminance;
    image = std::move(red);
  }
  // Drops what is left as well, so after a successful call raw has no planes and a further channel
  // requires reading the file again.
  ReleasePlanes(raw);
  return true;
}

TRonchiFileStamp FileStampOf(const std::string& path) {
  TRonchiFileStamp stamp;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // From here on any failure returns a stamp with Size 0, which the rest of the code reads as "no
  // stamp": such an entry cannot be read again and keeps its planes.
  if (error) return stamp;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return stamp;
  std::ifstream file(path, std::ios::binary);
  if (!file) return stamp;
  // Holds the first and last 64 KiB, or the whole file when it is no longer than 128 KiB.
  std::vector<unsigned char> bytes(size_t(std::min<std::uintmax_t>(size, 2 * kStampEndBytes)));
  const size_t head = std::min(bytes.size(), size_t(kStampEndBytes));
  file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(head));
  if (bytes.size() > head) {
    // Places the second read so that it ends at the end of the file. For 200000 bytes it starts at
    // 134464; for 100000 bytes, where 34464 remain, it starts at 65536, directly after the first
    // part.
    file.seekg(std::streamoff(size - (bytes.size() - head)));
    file.read(reinterpret_cast<char*>(bytes.data() + head), std::streamsize(bytes.size() - head));
  }
  if (!file) return stamp;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The length is hashed along with the bytes, so two files with equal ends but different lengths
  // differ. It is the true length, before an empty file is given Size 1 below.
  const std::uint64_t length = size;
  hash = Fnv(hash, reinterpret_cast<const unsigned char*>(&length), sizeof length);
  stamp.ContentHash = Fnv(hash, bytes.data(), bytes.size());
  stamp.Size = size == 0 ? 1 : size;  // an empty file is still a file that was read
  stamp.ModifiedNs = std::int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  return stamp;
}

namespace {

// BlockMeanImage into samples of type T.
template <class T>
TImage<T> BlockMeans(const TDoubleImage& image, int step) {
  step = std::max(1, step);
  const int w = Width(image), h = Height(image);
  // Rounded up, so a remainder gets a block of its own: 10 pixels at step 4 give 3 blocks,
  // covering 4, 4 and 2 pixels.
  const int pw = (w + step - 1) / step, ph = (h + step - 1) / step;
  TImage<T> reduced(ph, pw);
  ParallelFor(ph, [&](int py) {
    const int y0 = py * step, y1 = std::min(h, y0 + step);
    T* out = reduced.Row(py);
    for (int px = 0; px < pw; ++px) {
      const int x0 = px * step, x1 = std::min(w, x0 + step);
      double sum = 0;
      for (int y = y0; y < y1; ++y) {
        const double* row = image.Row(y);
        for (int x = x0; x < x1; ++x) sum += row[x];
      }
      // Divides by the pixels really summed, so the smaller blocks at the right and lower edges
      // are true means and not darker than the rest.
      out[px] = T(sum / double((y1 - y0) * (x1 - x0)));
    }
  });
  return reduced;
}

}  // namespace

TDoubleImage BlockMeanImage(const TDoubleImage& image, int step) { return BlockMeans<double>(image, step); }

TImage<float> BlockMeanFloat(const TDoubleImage& image, int step) { return BlockMeans<float>(image, step); }

int PreviewStepFor(int pictureSide, int levelSide) {
  // Rounded up so that the reduced side does not exceed levelSide: 6000 pixels for a level of 1600
  // give (6000 + 1599) / 1600 = 4 and a side of 1500. The result is at least 1, and a levelSide of
  // 0 does not divide by zero.
  return std::max(1, (pictureSide + levelSide - 1) / std::max(1, levelSide));
}

std::string EntryFileChanged(const TRonchiImageEntry& entry) {
  const TRonchiFileStamp now = FileStampOf(entry.File);
  const TRonchiFileStamp& then = entry.Source;
  if (now.Size == 0) return "File not found: " + entry.File;
  // Size, time and content must all agree. A file that was merely touched, with the same bytes but
  // a new time, therefore counts as changed.
  if (now.Size == then.Size && now.ModifiedNs == then.ModifiedNs && now.ContentHash == then.ContentHash) return "";
  return StrFormat("%s has changed since it was loaded - open it again to measure the new file.",
                   FileNameOf(entry.File).c_str());
}

std::uint64_t RawPixelHash(const TRonchiRawImage& raw) {
  // The 3 or 1 tells a colour image from a mono one before any plane is mixed in. Empty planes are
  // hashed too, so the three mixing steps are the same for both kinds.
  std::uint64_t hash = Mix(0, raw.IsColour ? 3 : 1);
  for (const TDoubleImage* plane : {&raw.Red, &raw.Green, &raw.Blue}) hash = Mix(hash, PlaneHash(*plane));
  return hash;
}

int EntryImageWidth(const TRonchiImageEntry& entry) {
  // Falls back on the size noted at loading, because the image itself is usually released after
  // the measurement.
  return entry.Image.Empty() ? entry.Source.Width : Width(entry.Image);
}

int EntryImageHeight(const TRonchiImageEntry& entry) {
  return entry.Image.Empty() ? entry.Source.Height : Height(entry.Image);
}

std::uint64_t EntryLoadCost(const std::string& file) { return LoadCostBytes(file); }

std::uint64_t EntryKeptCost(std::uint64_t loadCost, bool keepImages) {
  // Per pixel: the pupil region, about 4 bytes (the pupil's circle widened
  // by a tenth of the radius, in doubles, over a photo whose pupil spans
  // 80 % of its height, with the previews), and two more full images of
  // doubles when kept.
  const double bytesPerPixel = keepImages ? 16 + 4 : 4;
  // Dividing by the bytes per pixel of the load estimate gives back the number of pixels, which is
  // then charged at 4 bytes, or 20 when the images stay.
  return std::uint64_t(double(loadCost) / kMeasureBytesPerPixel * bytesPerPixel);
}

std::string SideWord(int side) { return side >= 0 && side <= 2 ? kSideWords[side] : kSideWords[0]; }

std::string OrientationWord(int orientation) {
  return orientation >= 0 && orientation <= 2 ? kOrientationWords[orientation] : kOrientationWords[0];
}

std::string ChannelWord(int channel) {
  return channel >= 0 && channel <= 4 ? kChannelWords[channel] : kChannelWords[0];
}

int SideFromWord(const std::string& word) {
  const std::string w = Lower(word);
  // Accepts "extra" and "unknown" besides the words that SideWord writes. Any other text, an empty
  // one included, means before.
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

int ChannelFromWord(const std::string& word) {
  const std::string w = Lower(word);
  for (int i = 0; i < 5; ++i)
    if (w == kChannelWords[i]) return i;
  // An unknown word gives 0, the place of "auto" in the table.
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
  // The set has a fixed upper limit; -1 tells the caller that nothing was added.
  if (Count() >= kMaxSetImages) return -1;
  TRonchiImageEntry entry;
  entry.File = file;
  Items.push_back(std::move(entry));
  return Count() - 1;
}

void TRonchiImageSet::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  Items.erase(Items.begin() + index);
  // The reference follows its image. Deleting an entry in front of it shifts it down by one, and
  // deleting the reference itself makes the first entry the new one.
  if (index == RefIndex)
    RefIndex = 0;
  else if (index < RefIndex)
    --RefIndex;
  SetReference(RefIndex);
}

void TRonchiImageSet::Move(int from, int to) {
  if (from < 0 || from >= Count() || to < 0 || to >= Count() || from == to) return;
  TRonchiImageEntry entry = std::move(Items[size_t(from)]);
  // The entry is inserted after the removal, so to is its final position in the list, whichever
  // way it moves.
  Items.erase(Items.begin() + from);
  Items.insert(Items.begin() + to, std::move(entry));
  // Keeps the reference on the same image. With A B C D and C as reference, moving 0 to 3 gives B
  // C D A and the index goes from 2 to 1; moving 3 to 1 gives A D B C and it goes from 2 to 3.
  if (from == RefIndex)
    RefIndex = to;
  else if (from < RefIndex && RefIndex <= to)
    --RefIndex;
  else if (to <= RefIndex && RefIndex < from)
    ++RefIndex;
}

// The empty set is handled apart because std::clamp is undefined when the upper bound lies below
// the lower one, here -1 below 0.
void TRonchiImageSet::SetReference(int index) { RefIndex = Count() == 0 ? 0 : std::clamp(index, 0, Count() - 1); }

void TRonchiImageSet::Clear() {
  Items.clear();
  RefIndex = 0;
}

int TRonchiImageSet::EnabledCount() const {
  return int(std::count_if(Items.begin(), Items.end(), [](const TRonchiImageEntry& e) { return e.Enabled; }));
}

bool TRonchiImageSet::LoadEntry(int index) { return LoadEntryFile(Item(index)); }

bool LoadEntryFile(TRonchiImageEntry& entry) try {
  // Earlier results are cleared before anything can fail, so a failed load leaves no planes or
  // stamp of the previous file behind.
  entry.Loaded = false;
  entry.Analysed = false;
  entry.Raw = TRonchiRawImage{};
  entry.Source = TRonchiFileStamp{};
  std::string message;
  // The stamp is taken before the file is decoded: a file written while it
  // is read then counts as changed at the next reading.
  TRonchiFileStamp stamp = FileStampOf(entry.File);
  entry.Loaded = LoadRonchiImage(entry.File, entry.Raw, message);
  entry.Message = entry.Loaded ? entry.Raw.Info : message;
  if (entry.Loaded) {
    // Hash and size are taken while the planes are still there; they outlive the planes in Source,
    // where EntryImageWidth and EntryImageHeight look.
    stamp.PixelHash = RawPixelHash(entry.Raw);
    stamp.Width = Width(entry.Raw.Red);
    stamp.Height = Height(entry.Raw.Red);
    entry.Source = stamp;
  }
  return entry.Loaded;
} catch (const std::bad_alloc&) {
  entry.Raw = TRonchiRawImage{};
  entry.Source = TRonchiFileStamp{};
  entry.Loaded = false;
  entry.Message = "Not enough memory to load the image.";
  return false;
}

bool TRonchiImageSet::AnalyseEntry(int index, bool autoPupil) {
  TRonchiImageEntry& entry = Item(index);
  try {
    // The masters are built here because MeasureEntry is const. A reason for failure is not lost:
    // it stays in CalibMessage, and the measurement reports it.
    if (Settings.DarkEnabled) PrepareCalibration();
  } catch (const std::bad_alloc&) {
    entry.Analysed = false;
    entry.Message = "Not enough memory to measure the image.";
    return false;
  }
  return MeasureEntry(entry, autoPupil);
}

namespace {

// MeasureEntry of an entry whose planes are at hand.
bool MeasurePlanes(const TRonchiImageSet& set, TRonchiImageEntry& entry, bool autoPupil) try {
  const TRonchiSetSettings& Settings = set.Settings;
  const std::string& CalibMessage = set.CalibMessage;
  const auto CalibrateEntry = [&](TRonchiImageEntry& e) { return set.CalibrateEntry(e); };
  entry.Analysed = false;
  if (!entry.Loaded || entry.Raw.Red.Height == 0) {
    entry.Message = "Image not loaded.";
    return false;
  }
  TPupilOptions options;
  options.ObstructionRatio = Settings.Obstruction;
  std::string message, failure;
  // Selects, calibrates and measures one channel into the entry.
  // An entry that can read its file again gives its planes up as soon as
  // its channel is selected (they are the largest part of a colour image);
  // a later trial of the automatic channel reads them again.
  const bool reloadable = entry.Source.Size > 0;
  const auto measure = [&](int channel) {
    int used = 0;
    // True from the second trial on for an entry that gives up its planes: TakeChannel emptied
    // them in the trial before.
    if (entry.Raw.Red.Empty()) {
      failure = ReloadPlanes(entry);
      if (!failure.empty()) return false;
    }
    if (reloadable) TakeChannel(entry.Raw, channel, entry.Image, used);
    else SelectChannel(entry.Raw, channel, entry.Image, used);
    entry.ChannelUsed = used;
    entry.Calibrated = false;
    if (Settings.DarkEnabled) {
      // The masters were prepared before the entries were measured.
      failure = CalibMessage;
      // Calibration needs ChannelUsed, set just above, and has to come before the hot-pixel
      // removal, so that defects present in the dark frame are subtracted first.
      if (failure.empty()) failure = CalibrateEntry(entry);
      if (!failure.empty()) return false;
      entry.Calibrated = true;
    }
    entry.HotPixels = RemoveHotPixels(entry.Image, kHotPixelSigma);
    TRonchiFrame frame;
    bool ok;
    // A pupil set by hand is used only when the caller does not ask for a new search and its
    // radius is positive; otherwise the pupil is looked for in the image.
    if (!autoPupil && entry.ManualPupil && entry.PupilR > 0) {
      ok = MeasureWithPupil(entry.Image, entry.Raw.FullScale, options, entry.PupilX, entry.PupilY, entry.PupilR,
                            frame, message);
    } else {
      ok = MeasureRonchigram(entry.Image, entry.Raw.FullScale, options, frame, message);
    }
    // Stored even when the measurement failed, so Frame may hold a failed attempt; Analysed, not
    // Frame, tells whether the values count.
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
    // Has to run before the first trial, which may give up the planes that the order is derived
    // from.
    const std::vector<int> order = AutoChannelOrder(entry.Raw, &reason);
    // A trial that fails returns an empty quality, and the first failure's message is kept, as
    // that is the channel preferred at the start.
    const TChannelTrial trial = TryChannels(order, reason, [&](int channel) {
      std::optional<TChannelQuality> found;
      if (measure(channel)) found = PupilQuality(entry.Frame);
      else if (firstMessage.empty()) firstMessage = failure.empty() ? message : failure;
      return found;
    });
    // The entry holds the results of the last channel tried. When an earlier one was chosen, Rerun
    // asks for it to be measured again so that entry and choice agree.
    ok = trial.Channel >= 0 && (!trial.Rerun || measure(trial.Channel));
    reason = trial.Note;
  } else {
    ok = measure(entry.Channel);
    firstMessage = failure.empty() ? message : failure;
  }
  // Only a successful search replaces the pupil set by hand; after a failure it is still there for
  // the next attempt.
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

}  // namespace

bool TRonchiImageSet::MeasureEntry(TRonchiImageEntry& entry, bool autoPupil) const {
  return MeasureEntryKeeping(entry, autoPupil, KeepImages);
}

bool TRonchiImageSet::MeasureEntryKeeping(TRonchiImageEntry& entry, bool autoPupil, bool keepImages) const {
  entry.Analysed = false;
  // Planes released after an earlier measurement are read again here, before MeasurePlanes, which
  // treats an empty red plane as an image that was not loaded.
  if (entry.Loaded && entry.Raw.Red.Empty() && entry.Source.Size > 0) {
    std::string problem;
    try {
      problem = ReloadPlanes(entry);
    } catch (const std::bad_alloc&) {
      problem = "Not enough memory to load the image.";
    }
    if (!problem.empty()) {
      entry.Message = problem;
      return false;
    }
  }
  const bool ok = MeasurePlanes(*this, entry, autoPupil);
  // What later steps read stays: the planes are read again for the next
  // measurement, and without KeepImages only the pupil region of the
  // analysed image is kept for the fit.
  if (entry.Source.Size > 0) ReleasePlanes(entry.Raw);
  entry.Preview = TDoubleImage();
  entry.PreviewStep = 0;
  entry.FinerPreviews.clear();
  if (!keepImages) {
    try {
      // The measured channel is not needed past this point: the region and
      // the previews are made from the analysed image.
      const bool analysedShown = entry.Analysed && !entry.Frame.Image.Empty();
      // Frees one full image of doubles before the region and previews are allocated, which lowers
      // the peak. When the measurement gave no analysed image, the channel is kept a little longer
      // as the source of the preview.
      if (analysedShown) entry.Image = TDoubleImage();
      entry.PupilRegion = ok ? PupilRegionOf(entry.Frame.Image, entry.Frame.CentreX, entry.Frame.CentreY,
                                             entry.Frame.Radius)
                             : TRonchiPupilRegion{};
      const TDoubleImage& shown = analysedShown ? entry.Frame.Image : entry.Image;
      if (!shown.Empty() && KeepPreviews) {
        const int side = std::max(Width(shown), Height(shown));
        entry.PreviewStep = PreviewStepFor(side, kEntryPreviewSide);
        entry.Preview = BlockMeanImage(shown, entry.PreviewStep);
        int step = entry.PreviewStep;
        for (const int levelSide : kEntryPreviewSides) {
          const int finer = PreviewStepFor(side, levelSide);
          // Keeps a level only if it is finer than the one before and still reduced. For a side of
          // 3000, levels of 1000, 1200 and 3000 give steps 3, 3 and 1, so only the first could be
          // added.
          if (finer >= step || finer <= 1) continue;
          step = finer;
          entry.FinerPreviews.push_back({BlockMeanFloat(shown, finer), finer});
        }
      }
    } catch (const std::bad_alloc&) {
      entry.Preview = TDoubleImage();
      entry.PreviewStep = 0;
      entry.FinerPreviews.clear();
      entry.PupilRegion = TRonchiPupilRegion{};
      entry.Analysed = false;
      entry.Message = "Not enough memory to measure the image.";
    }
    // After this the entry's pixels survive only as pupil region and previews; ReadEntryImage and
    // ReadEntryPicture rebuild the full image from the file when asked.
    entry.Image = TDoubleImage();
    entry.Frame.Image = TDoubleImage();
  } else {
    entry.PupilRegion = TRonchiPupilRegion{};
  }
  // Both are needed: the measurement may have succeeded while memory ran out for the region or
  // previews, which resets Analysed.
  return ok && entry.Analysed;
}

bool TRonchiImageSet::ReadEntryImage(int index, TDoubleImage& image, std::string& message) const try {
  const TRonchiImageEntry& entry = Item(index);
  image = TDoubleImage();
  if (!entry.Loaded) {
    message = "Image not loaded.";
    return false;
  }
  // The kept image already has calibration and hot-pixel removal behind it, so it is returned as
  // it stands.
  if (!entry.Image.Empty()) {
    image = entry.Image;
    message.clear();
    return true;
  }
  // What the channel, the calibration and the reading need of the entry.
  TRonchiImageEntry copy;
  // Rebuilding works on a copy because the method is const. File and Source are what ReloadPlanes
  // needs to find the file and to check that it is unchanged.
  copy.File = entry.File;
  copy.Source = entry.Source;
  copy.Loaded = true;
  copy.ChannelUsed = entry.ChannelUsed;
  if (!entry.Raw.Red.Empty()) {
    copy.Raw = entry.Raw;
  } else if (std::string problem = ReloadPlanes(copy); !problem.empty()) {
    message = problem;
    return false;
  }
  int used = 0;
  // Uses the channel that was measured, not the one requested, so an automatic choice is not made
  // anew and may not come out differently.
  SelectChannel(copy.Raw, entry.ChannelUsed, copy.Image, used);
  if (entry.Calibrated) {
    // A message from the preparation means there are no usable masters, so it is reported and the
    // calibration is not tried.
    if (std::string problem = CalibMessage.empty() ? CalibrateEntry(copy) : CalibMessage; !problem.empty()) {
      message = problem;
      return false;
    }
  }
  // Same order and threshold as in the measurement, so the rebuilt image matches the one that was
  // measured.
  RemoveHotPixels(copy.Image, kHotPixelSigma);
  image = std::move(copy.Image);
  message.clear();
  return true;
} catch (const std::bad_alloc&) {
  image = TDoubleImage();
  message = "Not enough memory to load the image.";
  return false;
}

bool TRonchiImageSet::ReadEntryPicture(int index, TDoubleImage& image, std::string& message) const try {
  const TRonchiImageEntry& entry = Item(index);
  if (!entry.Analysed) return ReadEntryImage(index, image, message);
  image = TDoubleImage();
  if (!entry.Frame.Image.Empty()) {
    image = entry.Frame.Image;
    message.clear();
    return true;
  }
  // The same measurement on a copy that keeps its images: the pupil as
  // the entry has it (manual or found again the same way), the channel as
  // entered.
  TRonchiImageEntry copy = CopyWithoutData(const_cast<TRonchiImageEntry&>(entry));
  copy.Raw.Info = entry.Raw.Info;
  copy.Raw.IsColour = entry.Raw.IsColour;
  copy.Raw.FullScale = entry.Raw.FullScale;
  // Runs the whole measurement again with the pupil search not forced and the images kept; the
  // copy has no planes, so they are read from the file first. The entry's own results are not
  // replaced.
  if (!MeasureEntryKeeping(copy, false, true) || copy.Frame.Image.Empty()) {
    message = copy.Message;
    return false;
  }
  image = std::move(copy.Frame.Image);
  message.clear();
  return true;
} catch (const std::bad_alloc&) {
  image = TDoubleImage();
  message = "Not enough memory to load the image.";
  return false;
}

int TRonchiImageSet::AnalyseAll(const TRonchiEntryProgress& progress) {
  std::vector<int> indices;
  // Maps job numbers to positions in the set. With four images and the second disabled, indices is
  // 0, 2, 3 and job 1 works on image 2.
  for (int i = 0; i < Count(); ++i)
    if (Items[size_t(i)].Enabled) indices.push_back(i);
  // Done once, before any thread starts: the jobs read the masters at the same time, and nothing
  // may change them while they do.
  if (Settings.DarkEnabled && !indices.empty()) PrepareCalibration();
  std::vector<TRonchiImageEntry> work(indices.size());
  for (size_t j = 0; j < indices.size(); ++j) work[j] = CopyWithoutData(Items[size_t(indices[j])]);
  std::vector<std::uint64_t> costs;
  std::uint64_t kept = 0;
  for (const TRonchiImageEntry& entry : work) {
    costs.push_back(EntryLoadCost(entry.File));
    // Adds up what every finished entry will still hold, so that the jobs running at the same time
    // are planned within the memory that remains.
    kept += EntryKeptCost(costs.back(), KeepImages);
  }
  RunEntryJobs(
      int(indices.size()), [&](int j) { if (LoadEntryFile(work[size_t(j)])) MeasureEntry(work[size_t(j)], false); },
      [&](int j) {
        // Reports the position in the set and the full count, disabled images included, not the
        // job number.
        if (progress) progress(indices[size_t(j)], Count(), work[size_t(j)].File);
      },
      costs, kept);
  int failures = 0;
  for (size_t j = 0; j < indices.size(); ++j) {
    if (!work[j].Analysed) ++failures;
    // The set is changed only here, after all jobs have ended. If RunEntryJobs throws, the entries
    // keep their earlier state.
    Items[size_t(indices[j])] = std::move(work[j]);
  }
  return failures;
}

TRonchiImageEntry CopyWithoutData(TRonchiImageEntry& entry) {
  TRonchiRawImage raw;
  TDoubleImage image;
  TRonchiFrame frame;
  TRonchiPupilRegion region;
  TDoubleImage preview;
  std::vector<TRonchiPreviewLevel> finer;
  // The large members are swapped out, the rest is copied, and they are swapped back, so no pixel
  // is duplicated. The entry lacks its data in between, which is why it is taken by non-const
  // reference.
  std::swap(raw, entry.Raw);
  std::swap(image, entry.Image);
  std::swap(frame, entry.Frame);
  std::swap(region, entry.PupilRegion);
  std::swap(preview, entry.Preview);
  std::swap(finer, entry.FinerPreviews);
  TRonchiImageEntry copy = entry;
  // The copy has no preview, and a step without a preview would describe an image that is not
  // there.
  copy.PreviewStep = 0;
  std::swap(raw, entry.Raw);
  std::swap(image, entry.Image);
  std::swap(frame, entry.Frame);
  std::swap(region, entry.PupilRegion);
  std::swap(preview, entry.Preview);
  std::swap(finer, entry.FinerPreviews);
  return copy;
}

void RunEntryJobs(int count, const std::function<void(int)>& job, const std::function<void(int)>& report,
                  const std::vector<std::uint64_t>& costs, std::uint64_t kept) {
  if (count <= 0) return;
  // As many slots as the memory budget holds of the largest jobs beside
  // what the results keep; each slot takes the next job in index order
  // until none is left.
  const std::uint64_t budget = MemoryBudgetBytes();
  // Without costs there is no memory limit on the slots. Otherwise the kept bytes come off the
  // budget first, and the comparison gives 0 where the unsigned subtraction would wrap to a huge
  // budget.
  const int slots =
      costs.empty() ? count
                    : std::min(kImagesInFlight, JobsWithinBudget(costs, budget > kept ? budget - kept : 0));
  std::atomic<int> next{0};
  std::mutex errorLock;
  std::exception_ptr jobError;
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
        ParallelFor(slots, [&](int) {
          // The atomic increment hands each index to exactly one slot, so a slot with a short job
          // goes on to the next and no job runs twice.
          for (int j = next++; j < count; j = next++) {
            {
              std::lock_guard<std::mutex> guard(lock);
              started[size_t(j)] = 1;
            }
            changed.notify_one();
            try {
              job(j);
            } catch (...) {
              // An exception stops neither this slot nor the others: the first is kept, the
              // remaining jobs still run, and it is thrown again after the loop.
              std::lock_guard<std::mutex> guard(errorLock);
              if (!jobError) jobError = std::current_exception();
            }
            // What the job's loops freed in the threads' heaps goes back
            // before the next image is loaded.
            ReturnFreeMemory();
          }
        });
        if (jobError) std::rethrow_exception(jobError);
      } catch (...) {
        // Carries the error over to the calling thread, since an exception must not leave the
        // runner. It is written before finished is set under the lock, so the caller sees it once
        // it sees finished.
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
      // True when the next image in order has started. If job 1 starts before job 0, nothing is
      // reported until job 0 starts; then both follow in one go.
      const auto ready = [&] { return reported < count && started[size_t(reported)] != 0; };
      changed.wait(guard, [&] { return finished || ready(); });
      while (ready()) {
        const int j = reported++;
        // The callback runs without the lock, so a slow status update does not hold up the jobs
        // that want to mark their start.
        guard.unlock();
        report(j);
        guard.lock();
      }
      // Tested after the reports, so starts still outstanding when the last job ends are announced
      // before the loop is left.
      if (finished) break;
    }
  }
  if (error) std::rethrow_exception(error);
}

std::string TRonchiImageSet::PrepareCalibration() {
  const TVexoCalibFiles lists = CalibFilesWithDark(Settings.DarkFile, Settings.CalibFiles);
  // The masters are rebuilt only when the file lists differ from those last used. The lists are
  // compared, not the contents of the files, so ResetCalibration is what forces a new build from
  // the same files.
  if (!CalibValid || !(lists == CalibFilesUsed)) {
    CalibMessage.clear();
    if (!CalibListsEmpty(lists)) {
      const std::string reason = BuildMasters(lists, CalibMasters);
      if (!reason.empty()) CalibMessage = "Dark frame: " + reason;
    } else {
      CalibMasters = TVexoCalibMasters{};
      CalibMessage = "Dark frame: choose the file.";
    }
    // Set after a failure as well: the message is remembered and returned on later calls, without
    // trying the same files again.
    CalibValid = true;
    CalibFilesUsed = lists;
  }
  return CalibMessage;
}

std::string TRonchiImageSet::CalibrateEntry(TRonchiImageEntry& entry) const {
  // Raw.IsColour is still valid here although the planes may be gone, because ReleasePlanes leaves
  // it in place.
  if (MastersAreColour(CalibMasters) != entry.Raw.IsColour) return "Dark frame: colour / mono differs from the image.";
  const std::string reason = ApplySetCalibration(entry.Image, CalibMasters, entry.Raw.IsColour, entry.ChannelUsed,
                                                 entry.Raw.FullScale, entry.File);
  return reason.empty() ? std::string() : "Dark frame: " + reason + ".";
}

void TRonchiImageSet::ResetCalibration() {
  CalibMasters = TVexoCalibMasters{};
  // Makes the next PrepareCalibration build again, even from the same file lists.
  CalibValid = false;
  CalibFilesUsed = TVexoCalibFiles{};
  CalibMessage.clear();
}
