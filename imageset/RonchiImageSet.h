#pragma once
// The image set: one to eight Ronchigrams of the same optic with the facts
// of each exposure, one of them the reference image, and the settings of the
// whole set. The set owns its entries (each its loaded file, its measured
// channel and its measurement) and the calibration masters, loads and
// measures the entries, and keeps the reference consistent when entries are
// added, removed or moved.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/RonchiPreprocess.h"
#include "fit/RonchiInstrument.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetCalib.h"
#include "measure/RonchiGeometry.h"

// Largest number of images in a set.
constexpr int kMaxSetImages = 8;

// Side of focus of an image.
enum : std::int32_t { kSideBefore = 0, kSideBehind = 1, kSideUnknown = 2 };
// How the grating turn was made.
enum : std::int32_t { kOrientAuto = 0, kOrientGrating = 1, kOrientCamera = 2 };

// Called before an entry of a long loop is loaded: its index, the number of
// files of the loop and the file. Lets a window show progress between images.
using TRonchiEntryProgress = std::function<void(int index, int count, const std::string& file)>;

// Settings of the whole set. The first five fields are the instrument block,
// copied as one unit into the fit options.
struct TRonchiSetSettings {
  double ApertureMm = 200;           // clear aperture, mm
  double FocalLengthMm = 1000;       // focal length, mm
  double Obstruction = 0;            // central obstruction, fraction of the aperture
  double WavelengthNm = 555;         // nm
  std::int32_t DoublePass = 0;       // 1 autocollimation (double pass), else single pass
  std::int32_t TestGeometry = 0;     // kTestAtFocus, kTestAtCentre (at the centre of curvature)
  double RocMm = 2000;               // radius of curvature, mm (centre test; FocalLengthMm is then RocMm / 2)
  double ConicConstant = 0;          // target conic constant (centre test)
  bool SourceMoves = true;           // the source moves with the grating (centre test)
  bool Lens = false;                 // the optic is a lens (a refractor's objective, tested at focus)
  std::vector<double> ZoneEdgesMm;   // zone mask of the zonal readings, mm from the axis; empty = the Couder zones
  double LinesPerMm = 10;            // grating density
  std::int32_t SpiderVanes = 0;      // vanes of the secondary's spider, 0 = none
  double SpiderWidthMm = 0;          // width of a vane, mm
  double SpiderAngleDeg = 0;         // direction of the first vane in the images, deg from +column towards +row
  double PositionTolMm = 0.02;       // tolerance of the relative grating position, mm
  double SamePositionTolMm = 0.002;  // tolerance of the z difference of images entered at the same z, mm
  double AngleTolDeg = 0.5;          // tolerance of the relative grating angle, deg
  bool Trefoil = false;              // fit trefoil as well
  bool Validate = true;              // validate the fit
  bool ExcludeComa = false;          // coma excluded from the evaluated wavefront
  bool ExcludeAstigmatism = false;
  bool ExcludeSpherical = false;
  bool DarkEnabled = false;          // calibrate every image with the calibration frames
  std::string DarkFile;              // the first dark frame
  TVexoCalibFiles CalibFiles;        // further darks, flats, flat darks, bias frames
  bool operator==(const TRonchiSetSettings&) const = default;
};

// The image file as it was loaded, to tell later whether it is still the
// same file, and the identity of its pixels.
struct TRonchiFileStamp {
  std::uint64_t Size = 0;        // file length, bytes; 0 = not loaded
  std::int64_t ModifiedNs = 0;   // last modification, ns of the file clock
  std::uint64_t ContentHash = 0; // hash of the length and of the first and last 64 KiB
  std::uint64_t PixelHash = 0;   // hash of the decoded planes, their size and colour
  int Width = 0, Height = 0;     // image size, px
  bool operator==(const TRonchiFileStamp&) const = default;
};

// One level of an entry's preview pyramid: the picture reduced by block
// means of Step x Step pixels.
struct TRonchiPreviewLevel {
  TImage<float> Image;
  std::int32_t Step = 0;
  bool operator==(const TRonchiPreviewLevel&) const = default;
};

// One image of the set: what the user entered, and the loaded and measured
// data. Once measured, an entry keeps of its file only Raw's Info, IsColour
// and FullScale (the planes are read again when it is measured again); the
// set's KeepImages decides whether Image and Frame.Image stay too, or only
// PupilRegion.
struct TRonchiImageEntry {
  std::string File;                 // image file, absolute path
  bool Enabled = true;              // used in the fit
  std::int32_t Channel = 0;         // 0 automatic, 1 luminance, 2 red, 3 green, 4 blue
  std::int32_t Side = kSideBefore;  // kSideBefore, kSideBehind, kSideUnknown (the fit decides)
  double DistanceMm = 0;            // grating distance from focus, mm; 0 = from the line count
  double GratingTurnDeg = 0;        // turn of the grating lines relative to the reference, deg
  std::int32_t Orientation = kOrientAuto;  // kOrientAuto, kOrientGrating, kOrientCamera
  double CameraTurnDeg = 90;        // camera turn in camera mode: +90 or -90
  bool ManualPupil = false;         // the pupil below was given by the user and is kept
  double PupilX = 0, PupilY = 0, PupilR = 0;  // pupil centre and radius, px
  TRonchiRawImage Raw;              // the loaded file; its planes only until the entry is measured
  TRonchiFileStamp Source;          // the file as loaded
  TDoubleImage Image;               // measured channel after calibration and hot-pixel removal
  TRonchiPupilRegion PupilRegion;   // Frame.Image around the pupil, when the set does not keep Frame.Image
  // When the set does not keep the images: the picture the views show (the
  // analysed image of an analysed entry, else the measured channel) reduced
  // by block means of PreviewStep x PreviewStep pixels; PreviewStep 0 = none.
  TDoubleImage Preview;
  std::int32_t PreviewStep = 0;
  // The finer levels of the preview pyramid, made with it from the same
  // picture (kEntryPreviewSides beyond the first), coarser to finer; in
  // single precision, as they only serve the zoomed views.
  std::vector<TRonchiPreviewLevel> FinerPreviews;
  std::int32_t ChannelUsed = 0;     // channel actually measured
  TRonchiFrame Frame;               // the measurement
  bool Loaded = false;              // the file was read
  bool Analysed = false;            // the measurement succeeded (implies Loaded)
  std::string Message;              // one-line result of loading or measuring, or the error
  TRonchiPairOrientation PairOrientation;  // line directions relative to the reference
  double LineAngleDeg = 0;          // line normal minus the reference's, folded into [-90, 90)
  double AngleMismatchDeg = 0;      // measured against entered turn, deg
  std::string OrientWarning;
  std::int32_t HotPixels = 0;       // hot pixels removed in the last measurement
  bool Calibrated = false;          // calibration frames applied in the last measurement
  bool SideEntered = false;         // the side was entered by the user
  bool SideByFit = false;           // the side was chosen by the last fit
  bool operator==(const TRonchiImageEntry&) const = default;
};

// Words of the three enumerations, as written in set files and summaries.
std::string SideWord(int side);               // "before", "behind", "auto"
std::string OrientationWord(int orientation); // "auto", "grating", "camera"
std::string ChannelWord(int channel);         // "auto", "luminance", "red", "green", "blue"
// Reading back, without regard to case; unknown words give 0.
int SideFromWord(const std::string& word);    // "behind"/"extra" 1, "auto"/"unknown" 2
int OrientationFromWord(const std::string& word);
// "centre" (or "center") = kTestAtCentre, anything else kTestAtFocus.
int TestGeometryFromWord(const std::string& word);
int ChannelFromWord(const std::string& word);

class TRonchiImageSet {
 public:
  std::vector<TRonchiImageEntry> Items;  // set order, image 1 first; at most kMaxSetImages
  std::int32_t RefIndex = 0;             // reference image, within 0..Count-1 (0 when empty)
  TVexoCalibMasters CalibMasters;        // built from CalibFilesUsed
  bool CalibValid = false;               // CalibMasters belongs to CalibFilesUsed
  TVexoCalibFiles CalibFilesUsed;
  std::string CalibMessage;              // outcome of the last master build; empty = usable
  TRonchiSetSettings Settings;
  // Every measured entry keeps its measured channel (Image) and its
  // analysed image (Frame.Image) at full resolution, as the window's views
  // read them. False keeps only the pupil region of the analysed image that
  // the fit reads (about two fifths of the pixels of one plane of a photo)
  // and, with KeepPreviews, the preview pyramid for the views.
  bool KeepImages = true;
  // Without KeepImages: whether the measured entries keep their preview
  // pyramid for the views (a program without views needs none).
  bool KeepPreviews = true;

  int Count() const { return int(Items.size()); }
  // Throws std::runtime_error "Ronchi image set: index %d out of range".
  TRonchiImageEntry& Item(int index);
  const TRonchiImageEntry& Item(int index) const;
  // Appends a default entry for the file; -1 (and no change) when the set is full.
  int Add(const std::string& file);
  // Removes an entry (ignored out of range); the reference follows its image
  // and becomes image 1 when it was the one removed.
  void Delete(int index);
  // Moves one entry; the reference index follows its image.
  void Move(int from, int to);
  // RefIndex := Index clamped into 0..Count-1.
  void SetReference(int index);
  void Clear();
  int EnabledCount() const;

  // Reads the entry's file; Message is the file's info line or the error.
  bool LoadEntry(int index);
  // Measures a loaded entry: channel, calibration, hot pixels, pupil (the
  // manual circle unless AutoPupil) and lines. Message tells the outcome.
  bool AnalyseEntry(int index, bool autoPupil);
  // Measures a loaded entry that need not belong to the set, with the set's
  // settings and calibration masters; the masters must have been prepared
  // (PrepareCalibration) when calibration is on. Reads the set only, so
  // several entries may be measured at the same time. An entry whose planes
  // were released reads its file again first, and fails with the message
  // of EntryFileChanged when the file is no longer the one loaded. The
  // planes are released at the end, Image and Frame.Image too unless
  // KeepImages.
  bool MeasureEntry(TRonchiImageEntry& entry, bool autoPupil) const;
  // Loads and measures every enabled entry (manual pupils kept); returns the
  // number that failed to load or to measure. The entries are measured in
  // parallel on copies and put back at the end, so the set stays as it was
  // while they run. Progress (when set) is called on the calling thread as
  // each enabled entry starts, not necessarily in set order.
  int AnalyseAll(const TRonchiEntryProgress& progress = {});
  // Builds the masters when the file choice changed since the last build;
  // returns CalibMessage (empty when usable).
  std::string PrepareCalibration();
  // Applies the masters to the entry's measured channel; empty on success.
  std::string CalibrateEntry(TRonchiImageEntry& entry) const;
  // Forgets the masters (they are rebuilt on the next use).
  void ResetCalibration();
  // The entry's measured channel at full resolution as its last measurement
  // saw it (the file read again, the channel ChannelUsed selected,
  // calibrated when the entry was, hot pixels removed), for views that need
  // more than what the entry keeps. False with the message when the file
  // cannot be read or has changed since it was loaded.
  bool ReadEntryImage(int index, TDoubleImage& image, std::string& message) const;
  // The picture the views show of an entry at full resolution: its analysed
  // image when it is analysed (the file read and measured again as in its
  // last measurement, which gives the same pixels), else its measured
  // channel (ReadEntryImage). From the entry itself when it keeps the
  // picture. False with the message when the file cannot be read, has
  // changed since it was loaded, or no longer measures.
  bool ReadEntryPicture(int index, TDoubleImage& image, std::string& message) const;

 private:
  // MeasureEntry keeping the images or not, whatever KeepImages says.
  bool MeasureEntryKeeping(TRonchiImageEntry& entry, bool autoPupil, bool keepImages) const;
};

// The longer side of an entry's preview, px (a whole-number reduction of the
// image, so a little less).
constexpr int kEntryPreviewSide = 1024;
// The longer sides of the levels of an entry's preview pyramid, px, the
// first kEntryPreviewSide; a level is made only when it is finer than the
// one before and coarser than the picture itself. Zooming past the finest
// level reads the file again (ReadEntryImage).
constexpr int kEntryPreviewSides[] = {kEntryPreviewSide, 2048};

// The reduction step of a preview level of that longer side for a picture
// of that longer side: the smallest whole step that fits.
int PreviewStepFor(int pictureSide, int levelSide);

// Image reduced by the mean of every Step x Step block (the blocks of the
// last column and row may be narrower); Step 1 copies it.
TDoubleImage BlockMeanImage(const TDoubleImage& image, int step);
// The same means in single precision.
TImage<float> BlockMeanFloat(const TDoubleImage& image, int step);

// The stamp of the file at Path without its pixel hash and size; Size 0
// when it cannot be read.
TRonchiFileStamp FileStampOf(const std::string& path);

// Empty when the entry's file is still the one that was loaded (length,
// modification time and hash of its ends); otherwise the message that says
// it changed.
std::string EntryFileChanged(const TRonchiImageEntry& entry);

// Hash of the planes of a decoded image with their size and colour; the
// same on any thread count.
std::uint64_t RawPixelHash(const TRonchiRawImage& raw);

// The image size of an entry (of its measured channel when kept, else as
// loaded), px.
int EntryImageWidth(const TRonchiImageEntry& entry);
int EntryImageHeight(const TRonchiImageEntry& entry);

// SelectChannel for an image whose file can be read again: the chosen plane
// is moved into Image instead of copied (the luminance is formed in the red
// plane's buffer, each sample from the same products as SelectChannel), and
// the planes are given up, which saves one full-size buffer at the peak of a
// load. False, and nothing changed, when Raw lacks the plane (a colour
// image's green or blue plane may be held alone, as LoadRonchiChannel
// leaves it).
bool TakeChannel(TRonchiRawImage& raw, int channel, TDoubleImage& image, int& used);

// Reads the entry's file (as LoadEntry, for an entry outside a set).
bool LoadEntryFile(TRonchiImageEntry& entry);

// A copy of the entry without its loaded file, measured channel and
// measurement (the copy has them empty).
TRonchiImageEntry CopyWithoutData(TRonchiImageEntry& entry);

// Bytes that loading and measuring the file costs while it is in flight,
// known before it is decoded (LoadCostBytes).
std::uint64_t EntryLoadCost(const std::string& file);
// Bytes that a measured entry of that in-flight cost keeps: its pupil
// region, and with KeepImages its measured channel and analysed image.
std::uint64_t EntryKeptCost(std::uint64_t loadCost, bool keepImages);

// Most images loaded and measured at the same time. Each image spreads its
// own loops over the thread budget, so a second image only fills the
// threads while the first one is in a serial part (decoding, selections);
// more images in flight would add their buffers to the peak, not speed.
constexpr int kImagesInFlight = 2;

// Runs Job(0..Count-1) as one parallel loop on a thread of its own (sharing
// the thread budget with the loops inside the jobs) and calls Report(j) on
// the calling thread for every job that has begun, in the order of j (job j
// is reported once it and every job before it have begun). With Costs (the
// bytes of each job in flight), no more jobs run at once than the memory
// budget (MemoryBudgetBytes) holds beside Kept, the bytes that the results
// of all jobs will hold, and at most kImagesInFlight. Returns when all jobs are done; a job's error is
// raised afterwards.
void RunEntryJobs(int count, const std::function<void(int)>& job, const std::function<void(int)>& report,
                  const std::vector<std::uint64_t>& costs = {}, std::uint64_t kept = 0);
