#pragma once
// Mapping between the coordinates of an image and those of a view that shows
// it fitted and centred into a rectangle (as RenderTile draws it). The one
// place where view and image coordinates are converted.
//
// Image coordinates put the centre of pixel (column i, row j) at (i, j), the
// convention of the measured pupil circle; the pixel covers i - 0.5 .. i + 0.5.

#include <algorithm>
#include <cmath>

struct TViewTransform {
  double Scale = 1;    // view pixels per image pixel
  double OffsetX = 0;  // view x of the left edge of image column 0
  double OffsetY = 0;  // view y of the top edge of image row 0

  // The transform that fits an ImageWidth x ImageHeight image into the
  // rectangle (Left, Top, Width, Height), centred: the scale of RenderTile.
  static TViewTransform Fit(int imageWidth, int imageHeight, int left, int top, int width, int height) {
    TViewTransform t;
    if (imageWidth < 1 || imageHeight < 1 || width < 1 || height < 1) return t;
    t.Scale = std::min(double(width) / imageWidth, double(height) / imageHeight);
    t.OffsetX = left + (width - imageWidth * t.Scale) / 2;
    t.OffsetY = top + (height - imageHeight * t.Scale) / 2;
    return t;
  }

  // View position (sub-pixel) of an image coordinate.
  double ImageToViewX(double x) const { return (x + 0.5) * Scale + OffsetX; }
  double ImageToViewY(double y) const { return (y + 0.5) * Scale + OffsetY; }
  // Image coordinate under a view position; the inverse of ImageToView.
  double ViewToImageX(double vx) const { return (vx - OffsetX) / Scale - 0.5; }
  double ViewToImageY(double vy) const { return (vy - OffsetY) / Scale - 0.5; }
  // The view pixel that an image coordinate falls in (halves to even, as all pixel rounding).
  int ViewPixelX(double x) const { return int(std::nearbyint(ImageToViewX(x) - 0.5)); }
  int ViewPixelY(double y) const { return int(std::nearbyint(ImageToViewY(y) - 0.5)); }

  bool operator==(const TViewTransform&) const = default;
};
