#pragma once
// The per-image conditioning steps: channel choice, hot pixels and plain dark
// subtraction, on the record the image loader fills. The loader and the
// selection module come with this header: the steps start from the one and
// judge planes by the other.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/RonchiImageLoad.h"
#include "imageio/RonchiRawImage.h"
#include "imageio/RonchiSelect.h"

// Channel numbers as stored in the image set and its file.
enum : int {
  kChannelAuto = 0,
  kChannelLuminance = 1,
  kChannelRed = 2,
  kChannelGreen = 3,
  kChannelBlue = 4,
};

// "auto", "luminance", "red", "green", "blue"; "?" for any other number.
std::string ChannelName(int channel);

// Picks the measured plane. False only when Red has no columns. A mono image
// gives Red and reports luminance whatever was asked; "auto" takes the first
// plane of AutoChannelOrder. Reason, when given, receives why the automatic
// choice took that plane (empty for any other request).
bool SelectChannel(const TRonchiRawImage& raw, int requested, TDoubleImage& image, int& usedChannel,
                   std::string* reason = nullptr);

// The planes the automatic channel tries, best first: by the widest
// 5..99.5 % spread (ties keep red before green before blue), except that a
// plane clipped at full scale over its bright part goes behind the others
// when one of them holds at least a quarter of the widest spread. Spread
// and clipping are judged on the finite samples of ImagePercentile's
// sub-sample (full scale 0: no clip test). Reason, when given, says why the
// first was taken ("widest spread", or which planes were clipped). A mono
// image gives luminance alone.
std::vector<int> AutoChannelOrder(const TRonchiRawImage& raw, std::string* reason = nullptr);
std::vector<int> AutoChannelOrder(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                                  double fullScale, std::string* reason = nullptr);

// The samples AutoChannelOrder judges a plane by: ImagePercentile's
// sub-sample (every PercentileStep-th row and column from the first), row by
// row, non-finite values included.
std::vector<double> ChannelSamples(const TDoubleImage& plane);

// AutoChannelOrder of a colour image's three planes given by their
// ChannelSamples, so that the choice needs no plane in doubles.
std::vector<int> AutoChannelOrderOfSamples(const std::vector<double>& red, const std::vector<double>& green,
                                           const std::vector<double>& blue, double fullScale,
                                           std::string* reason = nullptr);

// LoadRonchiImage for measuring one channel: of a colour image only the
// plane that Channel names is kept (red, green or blue; for kChannelAuto the
// first of AutoChannelOrder, whose order and reason go to Order and Reason
// when given; luminance keeps all three), the others left empty. IsColour,
// FullScale and Info describe the whole image. A raster file's planes that
// are not kept are never widened to doubles, which is most of a colour
// photo's memory. A mono image keeps Red and gives the order {luminance}.
bool LoadRonchiChannel(const std::string& path, int channel, TRonchiRawImage& raw, std::vector<int>* order,
                       std::string* reason, std::string& message);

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

// Replaces pixels brighter than all 8 neighbours by more than k sigma (sigma
// from neighbour differences) with the median of the neighbours; returns the
// number replaced. The image set calls it with k = 8.
int RemoveHotPixels(TDoubleImage& image, double k);

// In place: image minus dark plus the dark's median (over its finite
// samples, SubsampledPercentile), floored at 0; pixels at or above
// 0.995 x FullScale (FullScale 0: none) and NaN pixels stay as they are.
// False with a message on a size mismatch, the image then unchanged.
bool SubtractDarkFrame(TDoubleImage& image, const TDoubleImage& dark, double fullScale, std::string& message);
