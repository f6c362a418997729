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

// One image of the set: what the user entered, and the loaded and measured data.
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
  TRonchiRawImage Raw;              // the loaded file
  TDoubleImage Image;               // measured channel after calibration and hot-pixel removal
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
  // several entries may be measured at the same time.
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
};

// Reads the entry's file (as LoadEntry, for an entry outside a set).
bool LoadEntryFile(TRonchiImageEntry& entry);

// A copy of the entry without its loaded file, measured channel and
// measurement (the copy has them empty).
TRonchiImageEntry CopyWithoutData(TRonchiImageEntry& entry);

// Runs Job(0..Count-1) as one parallel loop on a thread of its own (sharing
// the thread budget with the loops inside the jobs) and calls Report(j) on
// the calling thread for every job that has begun, in the order of j (job j
// is reported once it and every job before it have begun). Returns when all
// jobs are done; a job's error is raised afterwards.
void RunEntryJobs(int count, const std::function<void(int)>& job, const std::function<void(int)>& report);
