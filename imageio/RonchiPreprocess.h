#pragma once
// The Ronchigram loader and the per-image conditioning steps: channel choice,
// plain dark subtraction, hot pixels, and the sub-sampled percentile that all
// measurement steps use as their robust statistic. Sample values stay in the
// file's own units; FullScale tells where saturation lies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/RoddierCore.h"

class QImage;
struct TFitsHeader;

// A decoded Ronchigram.
struct TRonchiRawImage {
  TDoubleImage Red;    // red plane; for a mono image the only plane
  TDoubleImage Green;  // empty for a mono image
  TDoubleImage Blue;   // empty for a mono image
  bool IsColour = false;
  double FullScale = 0;  // value of sensor or file full scale (255, 65535, the FITS SATURATE, DATAMAX or nominal range)
  std::string Info;      // one line for the image list
  bool operator==(const TRonchiRawImage&) const = default;
};

// Channel numbers as stored in the image set and its file.
enum : int {
  kChannelAuto = 0,
  kChannelLuminance = 1,
  kChannelRed = 2,
  kChannelGreen = 3,
  kChannelBlue = 4,
};

// Loads a Ronchigram: FITS (.fit, .fits, .fts) or PNG, TIFF, JPEG, BMP. False
// with a message on failure ("File not found: PATH", "Cannot read NAME: why",
// "Unsupported image format .EXT.", "The image is too small."), and Raw is
// then empty. The message is empty on success.
bool LoadRonchiImage(const std::string& path, TRonchiRawImage& raw, std::string& message);

// The frame shared by the image loaders: false with "File not found: PATH"
// unless path names a regular file, else the result of load(), with any
// exception it throws turned into "Cannot read NAME: why" (NAME without
// folder). Message is cleared first.
bool GuardedImageLoad(const std::string& path, std::string& message, const std::function<bool()>& load);

// The raster front of LoadRonchiImage (the codec is chosen by the extension).
// Returns false with "Unsupported image format .EXT." or "The image is too
// small."; throws std::runtime_error with the codec's message when decoding
// fails. PNG and TIFF keep 16-bit samples (0..65535) when any value is not a
// multiple of 257 and give 0..255 otherwise; JPEG and BMP always give 0..255.
bool LoadRasterImage(const std::string& path, TRonchiRawImage& raw, std::string& message);

// The codec step of the raster front: decodes Path with the codec its
// lower-cased extension names into Image. KeepsDepth is true for PNG and
// TIFF, which may hold 16-bit samples. False with "Unsupported image format
// .EXT." or "The image is too small."; throws std::runtime_error with the
// codec's message when decoding fails.
bool ReadRasterFile(const std::string& path, QImage& image, bool& keepsDepth, std::string& message);

// Row y of a decoded image as 16-bit red, green and blue channels (8-bit
// channels expanded x257), each Image.width() long. Palette images give the
// colours Qt resolves.
void RasterRow16(const QImage& image, int y, std::uint16_t* red, std::uint16_t* green, std::uint16_t* blue);

// The sample rules of the raster front (bit depth, colour, values, FullScale,
// Info with the tag of Path's extension) applied to three width x height
// planes of 16-bit channels, row-major.
void RasterPlanesToRaw(const std::string& path, int width, int height, const std::uint16_t* red,
                       const std::uint16_t* green, const std::uint16_t* blue, bool keepsDepth, TRonchiRawImage& raw);

// The FITS front of LoadRonchiImage: the first plane, or the colour planes
// when NAXIS3 > 2 or a Bayer pattern is given. FullScale is FitsFullScale of
// the header, and the largest sample (at least 0) for floating-point data
// without SATURATE or DATAMAX. False with "The image is too small."; FITS
// reader errors are thrown.
bool LoadRonchiFits(const std::string& path, TRonchiRawImage& raw, std::string& message);

// Where saturation lies in a FITS file: SATURATE when given, else DATAMAX,
// else the nominal range of the integer data type (FitsNominalFullScale);
// 0 for floating-point data without either keyword.
double FitsFullScale(const TFitsHeader& header);

// The reading step of the FITS fronts: the first plane with its header, and
// the colour planes instead when colour(header) is true; Info is "FITS " and
// the FITS description, FullScale is left at 0. False with "The image is too
// small."; FITS reader errors are thrown.
bool ReadFitsFrame(const std::string& path, bool (*colour)(const TFitsHeader&), TRonchiRawImage& raw,
                   TFitsHeader& header, std::string& message);

// "auto", "luminance", "red", "green", "blue"; "?" for any other number.
std::string ChannelName(int channel);

// True when the lower-cased extension is ".fit", ".fits" or ".fts".
bool IsFitsFileName(const std::string& path);

// Picks the measured plane. False only when Red has no columns. A mono image
// gives Red and reports luminance whatever was asked; "auto" takes the first
// plane of AutoChannelOrder. Reason, when given, receives why the automatic
// choice took that plane (empty for any other request).
bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel,
                   std::string* reason = nullptr);

// The rule of SelectChannel on loose planes, with the full scale the clip
// test uses (0: no clip test) and the percentile to judge the spread by (the
// general loader skips non-finite samples).
bool SelectPlane(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue, bool isColour,
                 int requested, double fullScale, double (*percentile)(const TDoubleImage&, double),
                 TDoubleImage& image, int& usedChannel, std::string* reason = nullptr);

// The planes the automatic channel tries, best first: by the widest
// 5..99.5 % spread (ties keep red before green before blue), except that a
// plane clipped at full scale over its bright part goes behind the others
// when one of them holds at least a quarter of the widest spread. Reason,
// when given, says why the first was taken ("widest spread", or which planes
// were clipped). A mono image gives luminance alone.
std::vector<int> AutoChannelOrder(const TRonchiRawImage& raw, std::string* reason = nullptr);
std::vector<int> AutoChannelOrder(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                                  double fullScale, double (*percentile)(const TDoubleImage&, double),
                                  std::string* reason = nullptr);

// What the measurement of one plane found, for the automatic channel.
struct TChannelQuality {
  double Saturated = 0;  // saturated share of the pupil, 0..1
  double Scatter = 0;    // how far the rim is from a circle, share of the radius; 1 without rim or lines
};

// The result of trying the automatic channel's planes in turn.
struct TChannelTrial {
  int Channel = -1;   // the plane to measure; -1 when none gave a pupil
  bool Rerun = false; // it was not the last plane measured: measure it again
  std::string Note;   // why that plane: the order's reason, or what the planes tried showed
};

// Measures the planes of order in turn with measure(channel), which returns
// what it found, or nothing when no pupil was found, until a pupil is at
// most half saturated and its rim is within 8 % of the radius of a circle.
// When none is, the plane with the least scatter among those at most half
// saturated is taken, else the first that gave a pupil. OrderReason is the
// note when the first plane is kept.
TChannelTrial TryChannels(const std::vector<int>& order, const std::string& orderReason,
                          const std::function<std::optional<TChannelQuality>(int channel)>& measure);

// Percentile p (per cent) of a sub-sample of about 200 000 pixels (every s-th
// row and column); 0 for an empty image.
double ImagePercentile(const TDoubleImage& image, double p);

// The percentile step of ImagePercentile on samples already taken: element
// round((n - 1) p / 100) in ascending order (NaN last); 0 when empty. Reorders
// the samples.
double SamplePercentile(std::vector<double>& samples, double p);

// The value std::nth_element(values, values + k, values + n) leaves at
// position k: the k-th smallest of the first n values (0 <= k < n). Large
// inputs are counted into buckets of their range on all threads and only
// the bucket that holds the k-th value is selected further; inputs with a
// NaN, and a k-th value of zero (whose sign nth_element picks), are left to
// nth_element over all n. The order of values afterwards is unspecified,
// except that fewer than kSelectDirectLimit values go to nth_element
// directly and are left partitioned as it leaves them.
inline constexpr long kSelectDirectLimit = 1L << 15;
double SelectNth(std::vector<double>& values, long n, long k);

// The value std::nth_element leaves at position k of a copy of the first n
// values (0 <= k < n), found without reordering them: the range is counted
// into buckets and only the bucket that holds the k-th value is searched
// further, with scratch kept per thread. Where nth_element's answer depends
// on the order of the values (a NaN among them, or a zero k-th value with
// zeros of both signs among them) the copy is selected by nth_element, and
// OrderDependent, when given, is set; it is cleared otherwise.
double SelectNthKept(const double* values, long n, long k, bool* orderDependent = nullptr);

// SelectNthKept with a guess: when low <= high, the values in low..high are
// searched first, which is cheap when the guess is narrow and holds the k-th
// value (a neighbouring column's result, say). Any guess gives the same
// value; a wrong one costs one pass more.
double SelectNthKeptNear(const double* values, long n, long k, double low, double high,
                         bool* orderDependent = nullptr);

// Whether the passes over many values (of the selections above, of the
// background removal) take their AVX2 form: where the processor has AVX2
// and RONCHI_NO_AVX2 is not set. Each form gives the results of the
// baseline one, bit for bit.
bool UseAvx2Passes();

// ImagePercentile, optionally over the finite samples only (0 when none).
double SubsampledPercentile(const TDoubleImage& image, double p, bool finiteOnly);

// The sub-sampling step of ImagePercentile for a width x height image.
int PercentileStep(int width, int height);

// Replaces pixels brighter than all 8 neighbours by more than k sigma (sigma
// from neighbour differences) with the median of the neighbours; returns the
// number replaced. The image set calls it with k = 8.
int RemoveHotPixels(TDoubleImage& image, double k);

// Image minus dark plus the dark's median, floored at 0; pixels at or above
// 0.995 x FullScale stay as they are. False with a message on a size mismatch.
bool SubtractDarkFrame(const TDoubleImage& image, const TDoubleImage& dark, double fullScale,
                       TDoubleImage& result, std::string& message);
