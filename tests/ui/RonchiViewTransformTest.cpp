/*
 * Checks the mapping between image and view coordinates, first by its numbers and then against the
 * picture that RenderTile draws. Fit keeps the proportions and centres the image in the rectangle.
 * Pixel centres lie on whole numbers, so the view position is the offset plus (x + 0.5) times the
 * scale.
 */
#include "ui/RonchiViewTransform.h"

#include <gtest/gtest.h>

#include <QImage>

#include "report/RonchiFitPictures.h"

TEST(RonchiViewTransform, FitsCentredAndConvertsBothWays) {
  struct TCase { const char* Name; int ImageW, ImageH, Left, Top, W, H; double Scale, OffsetX, OffsetY; };
  // The smaller ratio of sides is the scale: 200 x 100 in 100 x 100 gives 0.5, and the 50 pixels
  // of height left over split into 25 above and below.
  constexpr TCase kCases[] = {
      {"wide image in a square", 200, 100, 0, 0, 100, 100, 0.5, 0, 25},
      {"tall image, shifted rect", 50, 100, 10, 20, 100, 100, 1.0, 35, 20},
      {"enlarged", 10, 10, 0, 0, 92, 92, 9.2, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TViewTransform t = TViewTransform::Fit(c.ImageW, c.ImageH, c.Left, c.Top, c.W, c.H);
    EXPECT_DOUBLE_EQ(t.Scale, c.Scale);
    EXPECT_DOUBLE_EQ(t.OffsetX, c.OffsetX);
    EXPECT_DOUBLE_EQ(t.OffsetY, c.OffsetY);
    for (const double x : {-0.5, 0.0, 3.25, c.ImageW - 0.5}) {
      EXPECT_NEAR(t.ViewToImageX(t.ImageToViewX(x)), x, 1e-12);
      EXPECT_NEAR(t.ViewToImageY(t.ImageToViewY(x)), x, 1e-12);
    }
    // The image's outer edges lie on the edges of its drawn area.
    EXPECT_DOUBLE_EQ(t.ImageToViewX(-0.5), c.OffsetX);
    EXPECT_DOUBLE_EQ(t.ImageToViewX(c.ImageW - 0.5), c.OffsetX + c.ImageW * c.Scale);
  }
  EXPECT_EQ(TViewTransform::Fit(0, 10, 0, 0, 50, 50), TViewTransform{});
}

// The view pixel of an image coordinate is the pixel in which RenderTile
// draws that image pixel, enlarged and reduced.
TEST(RonchiViewTransform, AgreesWithTheRenderedTile) {
  for (const int side : {7, 92, 300}) {
    SCOPED_TRACE(side);
    TDoubleImage image(20, 30, 0.0);  // 20 rows of 30
    image.At(13, 17) = 1;  // row 13, column 17
    const QImage tile = RenderTile(image, nullptr, 0, 1, side, side);
    // Fit takes width before height, TDoubleImage rows before columns. At side 300 the scale is 10
    // and the top offset (300 - 200) / 2 = 50, so column 17, row 13 has its centre at 175, 185.
    const TViewTransform t = TViewTransform::Fit(30, 20, 0, 0, side, side);
    if (t.Scale >= 1) {
      EXPECT_EQ(qGray(tile.pixel(t.ViewPixelX(17), t.ViewPixelY(13))), 255);
      EXPECT_EQ(qGray(tile.pixel(t.ViewPixelX(16), t.ViewPixelY(13))), 0);
    } else {
      // At side 7 one tile pixel spans more than four image columns, so just a trace of the bright
      // pixel is asked for.
      EXPECT_GT(qGray(tile.pixel(t.ViewPixelX(17), t.ViewPixelY(13))), 0);
    }
  }
}
