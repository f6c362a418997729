#include "ui/RonchiImageView.h"

#include <gtest/gtest.h>

#include <cmath>

#include "measure/RonchiGeometry.h"

namespace {

// A 200 x 100 analysed entry: background 10, bright bands 200, dark bands at Dark.
TRonchiImageEntry Entry(double dark) {
  TRonchiImageEntry e;
  e.Loaded = e.Analysed = true;
  e.Image = TDoubleImage(100, 200, 10.0);
  e.Frame.Image = e.Image;
  e.Frame.CentreX = 99.5;
  e.Frame.CentreY = 49.5;
  e.Frame.Radius = 40;
  e.Frame.BackgroundLevel = 10;
  e.Frame.BrightLevel = 200;
  e.Frame.DarkLevel = dark;
  e.Frame.LineNormal = 90;
  return e;
}

}  // namespace

TEST(RonchiImageView, PreviewLevels) {
  // Dark bands well above the background: the dark level is black.
  EXPECT_EQ(PreviewLevels(Entry(100)), (TPreviewLevels{100, 200}));
  EXPECT_EQ(PreviewLevels(Entry(40)), (TPreviewLevels{10, 200}));
  TRonchiImageEntry flat = Entry(100);
  flat.Frame.BrightLevel = 5;  // bright below the background: high is low + 1
  EXPECT_EQ(PreviewLevels(flat), (TPreviewLevels{10, 11}));
  TRonchiImageEntry raw = Entry(0);
  raw.Analysed = false;
  for (int x = 0; x < 200; ++x) raw.Image.At(50, x) = x;
  const TPreviewLevels p = PreviewLevels(raw);
  EXPECT_EQ(p.Low, 10);
  EXPECT_GT(p.High, 10);
}

TEST(RonchiImageView, OverlayColoursAndPlaces) {
  const TRonchiImageEntry e = Entry(40);
  const QImage picture = DrawPreview(e, QSize(400, 400), 0.25);
  ASSERT_EQ(picture.size(), QSize(400, 400));
  const TViewTransform t = ImageViewTransform(e.Image, picture.size());
  const auto at = [&](double x, double y) { return picture.pixel(t.ViewPixelX(x), t.ViewPixelY(y)); };
  EXPECT_EQ(at(99.5 + 40, 49.5), qRgb(255, 0, 0));          // pupil
  EXPECT_EQ(at(99.5 - 0.95 * 40, 49.5), qRgb(255, 160, 0));  // analysed radius
  EXPECT_EQ(at(99.5 + 10, 49.5), qRgb(255, 0, 0));           // obstruction
  EXPECT_EQ(at(99.5, 49.5 - 20), qRgb(255, 255, 0));         // line normal at 90 deg: vertical
  EXPECT_EQ(at(99.5 - 20, 49.5 - 20), qRgb(0, 0, 0));        // the image itself, at its black level
  EXPECT_EQ(picture.pixel(200, 20), qRgb(0, 0, 0));          // outside the image
  // No obstruction circle without an obstruction.
  const QImage open = DrawPreview(e, QSize(400, 400), 0);
  EXPECT_EQ(open.pixel(t.ViewPixelX(99.5 + 10), t.ViewPixelY(49.5)), qRgb(0, 0, 0));
}

TEST(RonchiImageView, NothingToShow) {
  TRonchiImageEntry none;
  EXPECT_TRUE(DrawPreview(none, QSize(92, 92), 0).isNull());
  TRonchiImageEntry unmeasured = Entry(0);
  unmeasured.Analysed = false;
  EXPECT_TRUE(DrawCommonFrame(unmeasured, false, QSize(92, 92), 0).isNull());
  const QImage plain = DrawPreview(unmeasured, QSize(92, 92), 0);
  EXPECT_EQ(plain.size(), QSize(92, 92));
  EXPECT_EQ(PaintImageView(TDoubleImage(), nullptr, 0, 1, QSize(0, 0), nullptr).size(), QSize(1, 1));
}

TEST(RonchiImageView, ThumbnailOfALargeImageShowsBlockMeans) {
  // Columns alternate 0 and 100: every reduced pixel shows their mean (a
  // block of 33 columns holds one more of one kind: 48.5 % or 51.5 %).
  TDoubleImage image(2000, 3000);
  for (int y = 0; y < 2000; ++y)
    for (int x = 0; x < 3000; ++x) image.At(y, x) = (x % 2) * 100.0;
  const QImage thumb = PaintImageView(image, nullptr, 0, 100, QSize(92, 92), nullptr);
  EXPECT_NEAR(qGray(thumb.pixel(46, 46)), 128, 5);
  EXPECT_NEAR(qGray(thumb.pixel(10, 40)), 128, 5);
}

TEST(RonchiImageView, APreviewIsDrawnAgainOnlyWhenItsContentChanged) {
  TRonchiImageView view(nullptr);
  view.resize(120, 100);
  TRonchiImageEntry e = Entry(40);
  view.ShowPreview(e, 0.2);
  const qint64 first = view.Picture().cacheKey();
  EXPECT_EQ(view.Picture().size(), QSize(100, 100));
  view.ShowPreview(e, 0.2);
  EXPECT_EQ(view.Picture().cacheKey(), first);
  struct TCase { const char* Name; void (*Edit)(TRonchiImageEntry&, double&); };
  const TCase kCases[] = {
      {"pupil", [](TRonchiImageEntry& x, double&) { x.Frame.Radius += 1; }},
      {"obstruction", [](TRonchiImageEntry&, double& c) { c = 0.3; }},
      {"not measured", [](TRonchiImageEntry& x, double&) { x.Analysed = false; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageEntry edited = e;
    double obstruction = 0.2;
    view.ShowPreview(e, 0.2);
    const qint64 before = view.Picture().cacheKey();
    c.Edit(edited, obstruction);
    view.ShowPreview(edited, obstruction);
    EXPECT_NE(view.Picture().cacheKey(), before);
  }
  view.resize(200, 200);
  view.ShowPreview(e, 0.2);
  EXPECT_EQ(view.Picture().size(), QSize(200, 200));
  // In a wider view the square sits in the middle; the transform follows it.
  view.resize(300, 200);
  const TViewTransform t = view.Transform(200, 100);
  EXPECT_EQ(view.PictureRect(), QRect(50, 0, 200, 200));
  EXPECT_DOUBLE_EQ(t.ImageToViewX(-0.5), 50);
  EXPECT_DOUBLE_EQ(t.ImageToViewY(-0.5), 50);
}

// A set that keeps only the fit's part of its images shows them from the
// entry's preview: the same place of every overlay, the same transform into
// full-resolution coordinates, nearly the same grey, and the same picture in
// the reference's pupil frame (from the pupil region).
TEST(RonchiImageView, PreviewOfALeanEntryShowsTheWholeImage) {
  TRonchiImageEntry whole;
  whole.Loaded = whole.Analysed = true;
  whole.Image = TDoubleImage(1200, 2100, 10.0);
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 2100; ++x) {
      const double dx = x - 1040.5, dy = y - 610.0;
      if (dx * dx + dy * dy < 500.0 * 500.0) whole.Image.At(y, x) = std::sin(x * 0.03) > 0 ? 200 : 40;
    }
  whole.Frame.Image = whole.Image;
  whole.Frame.CentreX = 1040.5;
  whole.Frame.CentreY = 610;
  whole.Frame.Radius = 500;
  whole.Frame.BackgroundLevel = 10;
  whole.Frame.BrightLevel = 200;
  whole.Frame.DarkLevel = 40;
  whole.Frame.LineNormal = 0;
  TRonchiImageEntry lean = whole;
  lean.PupilRegion = PupilRegionOf(whole.Frame.Image, 1040.5, 610, 500);
  lean.PreviewStep = 3;
  lean.Preview = BlockMeanImage(whole.Frame.Image, 3);
  lean.Image = TDoubleImage();
  lean.Frame.Image = TDoubleImage();
  lean.Source.Width = 2100;
  lean.Source.Height = 1200;

  const QSize size(420, 420);
  const TViewTransform fromPreview = PreviewTransform(lean, size), fromWhole = PreviewTransform(whole, size);
  EXPECT_DOUBLE_EQ(fromPreview.Scale, fromWhole.Scale);
  EXPECT_DOUBLE_EQ(fromPreview.OffsetX, fromWhole.OffsetX);
  EXPECT_DOUBLE_EQ(fromPreview.OffsetY, fromWhole.OffsetY);
  const QImage a = DrawPreview(whole, size, 0.2), b = DrawPreview(lean, size, 0.2);
  ASSERT_EQ(a.size(), b.size());
  const TViewTransform t = PreviewTransform(whole, size);
  for (const double angle : {0.7, 2.0, 3.5, 5.1}) {  // off the line normal, drawn over the circle
    const double x = 1040.5 + 500 * std::cos(angle), y = 610 + 500 * std::sin(angle);
    EXPECT_EQ(b.pixel(t.ViewPixelX(x), t.ViewPixelY(y)), qRgb(255, 0, 0)) << angle;
  }
  double difference = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) difference += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
  EXPECT_LT(difference / (a.width() * a.height()), 4.0);
  EXPECT_EQ(DrawCommonFrame(lean, false, size, 0.2), DrawCommonFrame(whole, false, size, 0.2));
  EXPECT_EQ(PreviewKey(lean, size, 0.2, false, false).Width, 2100);
}
