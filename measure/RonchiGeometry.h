#pragma once
// The measurement of one Ronchigram: pupil, background and stripe removal,
// the levels of background, bright and dark bands, the direction and period
// of the grating lines, and the quality warnings in plain words. The result
// is a TRonchiFrame (declared with the pupil detector, which fills its circle).
// ResamplePupilFrame maps a measured frame into the normalised pupil grid
// that the wavefront fit consumes.

#include <cstddef>
#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "imageio/RonchiPreprocess.h"
#include "measure/RoddierPupilGeometry.h"
#include "measure/RonchiBackground.h"

// Description of a resampled pupil grid: its size and where the pupil lies.
struct TRonchiPupilGrid {
  int Width = 0, Height = 0;  // grid size, px
  double PupilX = 0;          // pupil centre, column, px
  double PupilY = 0;          // pupil centre, row, px
  double PupilRadius = 0;     // px
  double Scale = 0;           // grid px per image px of the description (1 here)
  bool operator==(const TRonchiPupilGrid&) const = default;
};

// Full-size buffers that successive measurements on one thread share, so
// that a measurement writes into memory the last one already mapped instead
// of faulting in fresh pages (a caller that measures images already in
// memory one after the other). The analysed image of a measurement leaves
// in its frame; a caller that no longer needs it gives it back (Cleaned =
// std::move(frame.Image)). The buffers stay mapped while the arena lives:
// a caller that decodes the next image first gains nothing from it.
struct TMeasureArena {
  TPupilBuffers Pupil;   // the pupil searches' buffers; then the line analysis's smoothed crop
  TDoubleImage Cleaned;  // the next analysed image
};

// Automatic measurement: finds the pupil (on a flattened copy when the raw
// image fails), removes background and stripes in up to two passes with a
// new pupil search after each, then analyses the lines. False with "The image
// is too small." or the pupil detector's message; every other finding is a
// warning in the frame.
bool MeasureRonchigram(const TDoubleImage& image, double fullScale, const TPupilOptions& options,
                       TRonchiFrame& frame, std::string& message);

// MeasureRonchigram with the buffers of Arena; the same results.
bool MeasureRonchigram(const TDoubleImage& image, double fullScale, const TPupilOptions& options,
                       TRonchiFrame& frame, std::string& message, TMeasureArena& arena);

// Measurement with a circle set by the user (centre and radius in px). The
// caller hands a frame in its initial state.
bool MeasureWithPupil(const TDoubleImage& image, double fullScale, const TPupilOptions& options, double centreX,
                      double centreY, double radius, TRonchiFrame& frame, std::string& message);

// Levels, line geometry and warnings of work (the image after background
// removal) for the circle (cx, cy, r); unflattened is the image before the
// removal, for the saturation count. With manual, the background is removed
// here first. False with "The image or the pupil is too small.".
bool AnalyseLines(const TDoubleImage& work, const TDoubleImage& unflattened, double fullScale,
                  const TPupilOptions& options, double cx, double cy, double r, bool manual, TRonchiFrame& frame,
                  std::string& message);

// Direction and period of the grating lines inside fraction * r of the
// centre (and outside the inner radius when it is above 0): the normal angle
// from the structure tensor of the smoothed image (degrees, 0 <= a < 180, from
// +column towards +row), the coherence of that direction (0..1), and the
// period in px from the strongest frequency of the profile across the lines.
// False when the image, the pupil or the profile is too small or flat.
bool MeasureLineGeometry(const TDoubleImage& image, double cx, double cy, double r, double fraction,
                         double innerRadius, double& normal, double& period, double& coherence);

// The spider that holds a secondary mirror: Vanes straight vanes from the
// centre outwards, the first at AngleDeg (in the image, from +column towards
// +row), the others evenly spaced around; Width is the vane width as a share
// of the pupil diameter. No vanes: none.
struct TRonchiSpider {
  int Vanes = 0;
  double Width = 0;     // vane width / pupil diameter
  double AngleDeg = 0;  // direction of the first vane, deg
  bool operator==(const TRonchiSpider&) const = default;
};

// True when the image point at (u, v) pupil radii from the pupil centre (u
// along +column, v along +row) lies in the shadow of a vane widened by
// margin (pupil radii) on each side.
bool OnSpiderVane(const TRonchiSpider& spider, double u, double v, double margin);

// Resamples the frame's pupil into an m x m grid (centre and radius
// (m - 1) / 2) turned by angle degrees and mirrored left-right when asked:
// values (v - BackgroundLevel) / (BrightLevel - BackgroundLevel) inside the
// disc of radius 1 - rimMargin and outside the obstruction (ratio plus
// min(rimMargin, 0.03)) and off the spider's vanes (widened by 1 % of the
// radius and half a pixel on each side, for the blur of their shadows); mask
// 1 where a value was taken, 0 elsewhere. False when m < 8 or the frame has
// no pupil.
bool ResamplePupilFrame(const TRonchiFrame& frame, double angle, bool mirror, int size, double rimMargin,
                        double obstruction, TDoubleImage& grid, TByteMask& mask, TRonchiPupilGrid& description,
                        const TRonchiSpider& spider = {});

// The part of a measured image around its pupil that the resampling reads,
// kept instead of the whole image once an image is measured: the pixels
// within the pupil's circle widened by kPupilRegionMargin of the radius and
// 2 px (and the pixel beside each, for the bilinear samples), within the
// image, so that a fit with a pupil radius a few per cent larger (the
// common radius of a set) still finds all its pixels. Each row of the
// circle's bounding box keeps only its span over the circle (about 4/5 of
// the box).
constexpr double kPupilRegionMargin = 0.1;
struct TRonchiPupilRegion {
  int ImageWidth = 0, ImageHeight = 0;  // size of the whole image, px
  int X0 = 0, Y0 = 0;                   // column and row of the bounding box in the image
  int BoxWidth = 0, BoxHeight = 0;      // size of the bounding box, px
  std::vector<int> RowFirst;            // per box row: first column kept, relative to X0
  std::vector<std::size_t> RowStart;    // per box row and one more: index of its first pixel in Pixels
  std::vector<double> Pixels;           // the kept spans, row after row
  bool operator==(const TRonchiPupilRegion&) const = default;
};

// The region of image around the circle (cx, cy, r), px.
TRonchiPupilRegion PupilRegionOf(const TDoubleImage& image, double cx, double cy, double r);

// ResamplePupilFrame of the frame's levels and centre with the pupil radius
// Radius, reading the pixels of Region instead of the frame's image (a
// region without pixels: the frame's image): the same values as
// ResamplePupilFrame on the whole image with that radius. Also false when a
// sample falls in the image but outside the region.
bool ResamplePupilRegion(const TRonchiPupilRegion& region, const TRonchiFrame& frame, double radius, double angle,
                         bool mirror, int size, double rimMargin, double obstruction, TDoubleImage& grid,
                         TByteMask& mask, TRonchiPupilGrid& description, const TRonchiSpider& spider = {});

// True when the frame does not show which way the grating lines run: lines
// were found but their coherence is below 0.3, or fewer than 2 lines cross
// the pupil with a coherence below 0.5 (a picture near the null, where the
// zones of the mirror dominate the gradients). Such an image has no line
// direction to compare or group.
bool LineDirectionUndetermined(const TRonchiFrame& frame);

// What the frame tells the automatic channel about its plane: the
// saturated share of the pupil, and how far the rim is from a circle (the
// larger of its scatter relative to the radius and its ellipticity).
TChannelQuality PupilQuality(const TRonchiFrame& frame);

// Appends text to warnings, with one blank between; empty text is ignored.
void AppendWarning(std::string& warnings, const std::string& text);
