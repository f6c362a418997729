/*
 * Checks the pictures drawn from a wavefront result, its PSF and its MTF, and the overlay on a
 * measured frame, mainly by reading single pixels of the returned QImage. Small synthetic discs
 * and grids with known values go in, so the expected colour or position follows from arithmetic;
 * the layout and scale functions are tested by tables and then used to find the pixels to read.
 * Drawing that involves text needs the Qt application, which is why those tests call
 * EnsureTestGuiApp first. Input that cannot be drawn is expected to give a null image, while a
 * tiny but non-empty size still gives a picture of that size.
 */
#include "report/RonchiPictures.h"

#include "support/report/RonchiTestGuiApp.h"

#include <QDir>
#include <QFontInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Drops the alpha channel, so comparisons concern the visible colour only.
TRonchiRgb PixelRgb(const QImage& image, int x, int y) {
  const QRgb p = image.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}

// A disc of diameter n samples; Value(x, y) in nm with x, y in [-1, 1].
template <class F>
TWavefrontResult Disc(int n, F value) {
  TWavefrontResult result;
  result.Wavefront = TDoubleImage(n, n);
  result.Pupil = TByteMask(n, n);
  // Puts the outermost samples at exactly -1 and 1. With odd n = 61, c is 30 and row 0, column 30
  // has x = 0, y = -1, which still counts as inside. With an even n no sample of row 0 would, so
  // tests that read the topmost map pixel need an odd n.
  const double c = (n - 1) * 0.5;
  for (int r = 0; r < n; ++r)
    for (int col = 0; col < n; ++col) {
      const double x = (col - c) / c, y = (r - c) / c;
      if (x * x + y * y > 1) continue;
      result.Pupil[r][col] = 1;
      result.Wavefront[r][col] = value(x, y);
    }
  // Both wavefronts start equal, so a map looks the same whichever is drawn; a test that must tell
  // them apart overwrites Corrected.
  result.Corrected = result.Wavefront;
  return result;
}

bool IsGrey(const TRonchiRgb& c) { return c.R == c.G && c.G == c.B; }

}  // namespace

// The scale runs blue, cyan, green, yellow, red in four equal steps of 0.25, with one channel
// changing in each. T = 0.125 is halfway through the first, so green is 127.5, rounded to 128.
// Values outside 0 to 1 take the end colours, and NaN is drawn like 0.
TEST(RonchiPictures, MapColourScale) {
  struct TCase {
    double T;
    TRonchiRgb Rgb;
  };
  const TCase cases[] = {
      {0, {0, 0, 255}},     {0.25, {0, 255, 255}}, {0.5, {0, 255, 0}},   {0.75, {255, 255, 0}},
      {1, {255, 0, 0}},     {0.125, {0, 128, 255}},  // 127.5 to even
      {0.375, {0, 255, 128}}, {-3, {0, 0, 255}},   {7, {255, 0, 0}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.T);
    EXPECT_EQ(MapColour(c.T), c.Rgb);
  }
}

TEST(RonchiPictures, MapLayoutTable) {
  struct TCase {
    const char* Name;
    QSize Size;
    int Scale, WidestLabel;
    bool Bar;
    QRect Map;
    QRect ColourBar;
  };
  // The label column is 62 px per scale step unless the widest label needs more: a 70 px label
  // leaves 200 - 24 - 24 - 9 - 65 = 78 px, the label plus 8. A 120 px label would leave only 15 px
  // for the map, so the bar is dropped and the map takes the whole picture. In the 600 px picture
  // the height limits the map to 184; map, bar, labels and margins take 303 px, so the group
  // starts at 148 and the map at 156.
  const TCase cases[] = {
      // 200 - 3*8 - 24 - 9 - 62 = 81 wide, 184 high: square 81, centred vertically.
      {"200 wide with bar", {200, 200}, 1, 50, true, {8, 59, 81, 81}, {98, 59, 24, 81}},
      {"120 wide fills", {120, 120}, 1, 50, false, {0, 0, 120, 120}, {}},
      {"120 x 80 centred", {120, 80}, 1, 50, false, {20, 0, 80, 80}, {}},
      {"wide labels widen the column", {200, 200}, 1, 70, true, {8, 67, 65, 65}, {82, 67, 24, 65}},
      {"labels too wide for a bar", {200, 200}, 1, 120, false, {0, 0, 200, 200}, {}},
      {"window map", {420, 420}, 1, 50, true, {8, 59, 301, 301}, {318, 59, 24, 301}},
      {"scale 2", {840, 840}, 2, 100, true, {16, 119, 602, 602}, {636, 119, 48, 602}},
      {"scale 0 counts as 1", {200, 200}, 0, 50, true, {8, 59, 81, 81}, {98, 59, 24, 81}},
      {"wide picture centres the map", {600, 200}, 1, 50, true, {156, 8, 184, 184}, {349, 8, 24, 184}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TWavefrontMapLayout layout = WavefrontMapLayout(c.Size, c.Scale, c.WidestLabel);
    EXPECT_EQ(layout.HasColourBar, c.Bar);
    EXPECT_EQ(layout.Map, c.Map);
    EXPECT_EQ(layout.ColourBar, c.ColourBar);
  }
}

TEST(RonchiPictures, LabelFontIsLiberationSans) {
  EnsureTestGuiApp();
  const QFont font = PictureFont(13);
  // QFontInfo reports the font Qt really found, not the one asked for, so a silent fallback, which
  // would change label widths and with them the layout, fails here.
  EXPECT_EQ(QFontInfo(font).family(), "Liberation Sans");
  EXPECT_EQ(QFontInfo(font).pixelSize(), 13);
}

// A flat wavefront has no range to scale by; it has to land in the middle of the colour scale
// instead of dividing by zero. The two sizes cover the layout with a colour bar and the one
// without.
TEST(RonchiPictures, FlatWavefrontIsAllGreen) {
  EnsureTestGuiApp();
  const TWavefrontResult flat = Disc(41, [](double, double) { return 12.5; });
  for (QSize size : {QSize(200, 200), QSize(120, 120)}) {
    SCOPED_TRACE(size.width());
    const QImage image = DrawWavefrontMap(flat, size);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), size);
    const QRect m = WavefrontMapLayout(flat, size, true, 1).value().Map;
    EXPECT_EQ(WavefrontMapLayout(flat, size, true, 1)->HasColourBar, size.width() == 200);
    int green = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= in
    // this and the other pixel loops.
    for (int y = m.top(); y <= m.bottom(); ++y)
      for (int x = m.left(); x <= m.right(); ++x) {
        const TRonchiRgb c = PixelRgb(image, x, y);
        // Inside the map square a pixel may only be green or the black outside the pupil; a third
        // colour would mean the edge is blended.
        if (c == TRonchiRgb{0, 255, 0}) {
          ++green;
        } else {
          EXPECT_EQ(c, (TRonchiRgb{0, 0, 0})) << x << "," << y;
        }
      }
    EXPECT_GT(green, m.width() * m.height() * 0.7);  // pi / 4 of the square
    EXPECT_EQ(PixelRgb(image, m.center().x(), m.center().y()), (TRonchiRgb{0, 255, 0}));
  }
}

TEST(RonchiPictures, MapShowsRowsTopDownWithBarAndLabels) {
  EnsureTestGuiApp();
  // Grows with the row: the top of the disc is low (blue), the bottom high (red).
  const TWavefrontResult ramp = Disc(61, [](double, double y) { return 100 * y; });
  const QImage image = DrawWavefrontMap(ramp, QSize(200, 200));
  ASSERT_FALSE(image.isNull());
  const TWavefrontMapLayout layout = WavefrontMapLayout(ramp, QSize(200, 200), true, 1).value();
  ASSERT_TRUE(layout.HasColourBar);
  const QRect m = layout.Map, bar = layout.ColourBar;
  const int cx = m.center().x();
  EXPECT_EQ(PixelRgb(image, cx, m.top()), (TRonchiRgb{0, 0, 255}));
  EXPECT_EQ(PixelRgb(image, cx, m.bottom()), (TRonchiRgb{255, 0, 0}));
  EXPECT_EQ(PixelRgb(image, m.left(), m.top()), (TRonchiRgb{0, 0, 0}));  // corner outside the pupil
  // Bar: red at the top, blue at the bottom, framed black just outside.
  EXPECT_EQ(PixelRgb(image, bar.center().x(), bar.top()), (TRonchiRgb{255, 0, 0}));
  EXPECT_EQ(PixelRgb(image, bar.center().x(), bar.bottom()), (TRonchiRgb{0, 0, 255}));
  EXPECT_EQ(PixelRgb(image, bar.center().x(), bar.top() - 1), (TRonchiRgb{0, 0, 0}));
  EXPECT_EQ(PixelRgb(image, bar.left() - 1, bar.center().y()), (TRonchiRgb{0, 0, 0}));
  // Ticks of 4 px right of the bar at the top and the bottom.
  for (int x = bar.right() + 1; x <= bar.right() + 4; ++x) {
    EXPECT_EQ(PixelRgb(image, x, bar.top()), (TRonchiRgb{0, 0, 0}));
    EXPECT_EQ(PixelRgb(image, x, bar.bottom()), (TRonchiRgb{0, 0, 0}));
  }
  // Some dark text in the label column, nothing left of the map.
  int dark = 0;
  // The count starts beyond the 4 px ticks, so frame and ticks cannot add to it and only label
  // text is left.
  for (int y = 0; y < 200; ++y)
    for (int x = bar.right() + 6; x < 200; ++x)
      if (qGray(image.pixel(x, y)) < 128) ++dark;
  EXPECT_GT(dark, 100);
  // The map begins 8 px from the left, so x = 2 is plain background.
  EXPECT_EQ(PixelRgb(image, 2, 100), (TRonchiRgb{240, 240, 240}));
}

TEST(RonchiPictures, MapUsesWavefrontWhenCorrectedDoesNotMatch) {
  EnsureTestGuiApp();
  TWavefrontResult result = Disc(31, [](double, double y) { return 50 * y; });
  // A 3 x 3 Corrected cannot be laid over the 31 x 31 mask, so the map has to fall back to
  // Wavefront. Once Corrected has the right size it is preferred, and its constant value gives
  // green; passing false selects the ramp again.
  result.Corrected = TDoubleImage(3, 3, 0.0);
  const QImage image = DrawWavefrontMap(result, QSize(120, 120));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(PixelRgb(image, 60, 0), (TRonchiRgb{0, 0, 255}));  // not flat: the ramp
  result.Corrected = Disc(31, [](double, double) { return 1.0; }).Wavefront;
  EXPECT_EQ(PixelRgb(DrawWavefrontMap(result, QSize(120, 120)), 60, 0), (TRonchiRgb{0, 255, 0}));
  EXPECT_EQ(PixelRgb(DrawWavefrontMap(result, QSize(120, 120), false), 60, 0), (TRonchiRgb{0, 0, 255}));
}

TEST(RonchiPictures, MapWithoutPupilIsNull) {
  TWavefrontResult none = Disc(9, [](double, double) { return 1.0; });
  none.Pupil.Fill(0);
  TWavefrontResult mismatch = Disc(9, [](double, double) { return 1.0; });
  // 8 x 9 against a 9 x 9 wavefront: every mask value is 1, so only the difference in size can
  // make the result null.
  mismatch.Pupil = TByteMask(8, 9, 1);
  const struct {
    const char* Name;
    TWavefrontResult Result;
    QSize Size;
  } cases[] = {
      {"empty result", TWavefrontResult{}, {200, 200}},
      {"no pupil pixel", none, {200, 200}},
      {"mask of another size", mismatch, {200, 200}},
      {"empty picture", Disc(9, [](double, double) { return 1.0; }), {0, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(DrawWavefrontMap(c.Result, c.Size).isNull());
  }
}

// The window is 384 samples divided by the zoom, at least 48, at most the grid side, made even and
// centred. For side 2048 and zoom 2 that is 192 samples from (2048 - 192) / 2 = 928; zoom 16 would
// give 24 and is raised to 48. Zooms of 0 and below count as 1. For side 101 the window is cut to
// 101 and then to 100.
TEST(RonchiPictures, PsfWindowTable) {
  struct TCase {
    int Side;
    double Zoom;
    TPsfWindow Window;
  };
  const TCase cases[] = {
      {2048, 1, {832, 384}},  {2048, 2, {928, 192}}, {2048, 16, {1000, 48}}, {2048, 0, {832, 384}},
      {2048, -3, {832, 384}}, {2048, 100, {1000, 48}}, {2048, 3, {960, 128}},  {2048, 5, {986, 76}},  // 76.8 -> 77 -> 76
      {100, 1, {0, 100}},     {101, 1, {0, 100}},     {40, 16, {0, 40}},       {3, 2, {0, 2}},
      {2, 2, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Side << " zoom " << c.Zoom);
    EXPECT_EQ(PsfWindow(c.Side, c.Zoom), c.Window);
  }
}

TEST(RonchiPictures, PsfIsLogGreyOfTheCentralWindow) {
  // A peak of 1 in the middle, 1e-3 in a ring of radius 30 samples, 0 elsewhere.
  const int g = 512;
  TDoubleImage psf(g, g);
  for (int r = 0; r < g; ++r)
    for (int c = 0; c < g; ++c) {
      const double d = std::hypot(r - g / 2, c - g / 2);
      // Both comparisons are strict, so on the middle row the peak is one sample and the ring too:
      // d = 30 passes, while 29 and 31 differ by exactly 1 and do not.
      psf[r][c] = d < 1 ? 1.0 : std::fabs(d - 30) < 1 ? 1e-3 : 0.0;
    }
  const QImage image = DrawPsf(psf, QSize(300, 300), 2);  // window 192 x 192 from 160
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(300, 300));
  // Sample 256 is index 96 of the window that starts at 160. First and last samples fall on first
  // and last pixels, so 191 sample steps span 299 pixel steps: 299 * 96 / 191 gives pixel 150, and
  // the ring at index 126 comes out at 197.
  const int centre = (300 - 1) * 96 / 191;  // bitmap pixel of sample 256
  EXPECT_EQ(PixelRgb(image, centre, centre), (TRonchiRgb{255, 255, 255}));
  EXPECT_EQ(PixelRgb(image, 0, 0), (TRonchiRgb{0, 0, 0}));
  // The ring at 1e-3: log(1.001) / log(2) of full scale, grey level 0.37.
  const int ring = int(std::lround((96 + 30) * 299.0 / 191));
  const TRonchiRgb ringColour = PixelRgb(image, ring, centre);
  EXPECT_TRUE(IsGrey(ringColour));
  EXPECT_NEAR(ringColour.R, 255 * std::log1p(1e-3) / std::log(2.0), 1);
  // Pixel 173 corresponds to about 14 samples from the peak, well between it and the ring, where
  // the PSF is 0.
  EXPECT_EQ(PixelRgb(image, (ring + centre) / 2, centre), (TRonchiRgb{0, 0, 0}));
}

// A constant PSF is still drawable and comes out black. A null image is kept for a grid that is
// not square, has a single sample or is empty, and for a picture without area.
TEST(RonchiPictures, PsfThatCannotBeDrawn) {
  TDoubleImage flat(64, 64, 0.5);
  const QImage flatImage = DrawPsf(flat, QSize(50, 50), 2);
  ASSERT_FALSE(flatImage.isNull());
  EXPECT_EQ(PixelRgb(flatImage, 25, 25), (TRonchiRgb{0, 0, 0}));  // no range: level 0
  EXPECT_TRUE(DrawPsf(TDoubleImage(64, 32, 1.0), QSize(50, 50), 2).isNull());
  EXPECT_TRUE(DrawPsf(TDoubleImage(1, 1, 1.0), QSize(50, 50), 2).isNull());
  EXPECT_TRUE(DrawPsf(TDoubleImage{}, QSize(50, 50), 2).isNull());
  EXPECT_TRUE(DrawPsf(flat, QSize(0, 50), 2).isNull());
}

TEST(RonchiPictures, MtfPlotAreaFollowsThePictureWidth) {
  EnsureTestGuiApp();
  std::vector<double> f(101), theo(101), meas(101);
  for (int k = 0; k <= 100; ++k) {
    f[size_t(k)] = k / 100.0;
    theo[size_t(k)] = 1 - k / 100.0;
    meas[size_t(k)] = 0.8 * (1 - k / 100.0);
  }
  struct TCase {
    QSize Size;
    int PlotWidth;
  };
  // The plot takes the width less 48 px on the left and 16 on the right, but never less than 20.
  // 420 gives 356, 84 gives exactly 20, and 80 and 83, which would give 16 and 19, are held at 20.
  const TCase cases[] = {{{80, 200}, 20}, {{83, 200}, 20}, {{84, 200}, 20}, {{420, 300}, 356}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size.width());
    const QImage image = DrawMtfPlot(f, theo, meas, c.Size);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), c.Size);
    // The frame: black on both sides of the plot at the middle of the plot height.
    const int y = 24 + 20;
    EXPECT_EQ(qGray(image.pixel(48, y)), 0);
    EXPECT_EQ(qGray(image.pixel(48 + c.PlotWidth, y)), 0);
    if (48 + c.PlotWidth + 1 < c.Size.width()) {
      EXPECT_EQ(qGray(image.pixel(48 + c.PlotWidth + 1, y)), 255);
    }
    EXPECT_EQ(qGray(image.pixel(47, y)), 255);
  }
}

// A curve needs at least two points, all three vectors must have the same length, and the picture
// must have an area; each null case breaks one of these.
TEST(RonchiPictures, MtfPlotNeedsTwoPoints) {
  EnsureTestGuiApp();
  const std::vector<double> one{0.0}, two{0.0, 1.0};
  EXPECT_TRUE(DrawMtfPlot(one, one, one, QSize(420, 300)).isNull());
  EXPECT_TRUE(DrawMtfPlot(two, two, one, QSize(420, 300)).isNull());
  EXPECT_FALSE(DrawMtfPlot(two, two, two, QSize(420, 300)).isNull());
  EXPECT_TRUE(DrawMtfPlot(two, two, two, QSize(420, 0)).isNull());
}

namespace {

// Saves a picture for a look when RONCHI_PICTURE_DIR names a folder.
void SaveForLook(const QImage& image, const char* name) {
  // An unset and an empty variable both give an empty array, so a normal run writes nothing.
  const QByteArray folder = qgetenv("RONCHI_PICTURE_DIR");
  if (!folder.isEmpty()) {
    // mkpath also creates missing parent folders and accepts one that exists. If the folder cannot
    // be made, the save below fails and marks the calling test as failed without ending it.
    QDir().mkpath(QString::fromUtf8(folder));
    EXPECT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name + ".png"));
  }
}

// Counts exact matches only, so blended pixels at the edge of a line or letter are left out. The
// area must lie inside the image, as pixel() is called without a check.
int CountColour(const QImage& image, QRgb colour, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) count += image.pixel(x, y) == colour ? 1 : 0;
  return count;
}

}  // namespace

// The three pictures of a result with 60 nm spherical aberration and 40 nm
// astigmatism at the sizes of the main window, and at scale 2.
TEST(RonchiPictures, ResultPicturesAtWindowSizes) {
  EnsureTestGuiApp();
  const TWavefrontResult result = EvaluateWavefront({{4, 0, 60}, {2, 2, 40}}, 0.2, 241, false, false, false);
  // One set of PSF and MTF data serves both scales, so differences between the two rounds come
  // from the drawing alone.
  const TOpticalAnalysisData optics = ComputePsf(result, true, 555);
  ASSERT_TRUE(optics.Valid);

  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    const QSize mapSize(420 * scale, 420 * scale);
    const QImage map = DrawWavefrontMap(result, mapSize, true, scale);
    ASSERT_EQ(map.size(), mapSize);
    const TWavefrontMapLayout layout = WavefrontMapLayout(result, mapSize, true, scale).value();
    ASSERT_TRUE(layout.HasColourBar);
    // 62 px per scale step is the least width of the label column; longer labels may widen it.
    EXPECT_GE(layout.LabelColumn, 62 * scale);
    EXPECT_EQ(layout.ColourBar.height(), layout.Map.height());
    // Both ends of the scale occur in the map, the obstruction is black.
    EXPECT_GT(CountColour(map, qRgb(255, 0, 0), layout.Map), 0);
    EXPECT_GT(CountColour(map, qRgb(0, 0, 255), layout.Map), 0);
    EXPECT_EQ(map.pixel(layout.Map.center()), qRgb(0, 0, 0));
    SaveForLook(map, scale == 1 ? "map_420" : "map_840_scale2");

    const QSize psfSize(300 * scale, 300 * scale);
    const QImage psf = DrawPsf(optics.Psf, psfSize, 2);
    ASSERT_EQ(psf.size(), psfSize);
    SaveForLook(psf, scale == 1 ? "psf_300" : "psf_600");
    // Along the middle row from the centre out: the core, a dark ring, a brighter ring.
    const int mid = psfSize.height() / 2;
    std::vector<int> profile;
    // Starts at the middle column, so index 0 is the core and the index is the distance from it in
    // pixels: 150 values at scale 1.
    for (int x = psfSize.width() / 2; x < psfSize.width(); ++x) profile.push_back(qGray(psf.pixel(x, mid)));
    EXPECT_GE(profile.front(), 250);
    // Walks downhill to the first dark ring, then uphill to the next bright one. <= and >= let the
    // walk cross runs of equal grey, which are common after rounding to 8 bits. If the profile
    // never rose, dark would reach the last index and fail the quarter limit below, 37 pixels at
    // scale 1.
    size_t dark = 1;
    while (dark + 1 < profile.size() && profile[dark + 1] <= profile[dark]) ++dark;
    size_t bright = dark;
    while (bright + 1 < profile.size() && profile[bright + 1] >= profile[bright]) ++bright;
    EXPECT_LT(dark, profile.size() / 4);
    EXPECT_GT(profile[bright], profile[dark]);

    const QSize mtfSize(420 * scale, 300 * scale);
    const QImage mtf = DrawMtfPlot(optics, mtfSize);
    ASSERT_EQ(mtf.size(), mtfSize);
    SaveForLook(mtf, scale == 1 ? "mtf_420x300" : "mtf_840x600");
    // The margins of the MTF plot are fixed in pixels: 48 left, 16 right, 24 above and 35 below.
    // As only the size is passed here, they stay the same in the larger picture, and the plot
    // grows from 356 x 241 to 776 x 541.
    const QRect plot(48, 24, mtfSize.width() - 64, mtfSize.height() - 24 - 35);
    EXPECT_GT(CountColour(mtf, qRgb(0, 0, 255), plot), 100);
    EXPECT_GT(CountColour(mtf, qRgb(255, 0, 0), plot), 100);
    // One-row legend: its blue sample line sits top right, 4 px + half a text line below the top.
    const QRect legend(plot.center().x(), 24 + 4, plot.width() / 2, 14);
    // Gaps in the dashed sample leave fewer blue pixels, hence a lower limit than for the red one.
    EXPECT_GT(CountColour(mtf, qRgb(0, 0, 255), legend), 10);  // dashed
    EXPECT_GT(CountColour(mtf, qRgb(255, 0, 0), legend), 40);
  }
  // Only the flag differs from the data drawn above, so the null image must come from Valid and
  // not from missing curves.
  TOpticalAnalysisData invalid = optics;
  invalid.Valid = false;
  EXPECT_TRUE(DrawMtfPlot(invalid, QSize(420, 300)).isNull());
}

// Pictures far smaller than their layout still come out at their size.
TEST(RonchiPictures, TinyPicturesKeepTheirSize) {
  EnsureTestGuiApp();
  const TWavefrontResult ramp = Disc(21, [](double x, double) { return x; });
  TDoubleImage psf(64, 64, 0.0);
  psf[32][32] = 1;
  const std::vector<double> f{0, 0.5, 1}, m{1, 0.5, 0};
  // These sizes are smaller than the fixed margins in one or both directions, so the space left
  // for the drawing would be negative unless the code limits it.
  for (QSize size : {QSize(1, 1), QSize(300, 5), QSize(5, 300), QSize(2, 2)}) {
    SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
    EXPECT_EQ(DrawWavefrontMap(ramp, size).size(), size);
    EXPECT_EQ(DrawWavefrontMap(ramp, size, true, 3).size(), size);
    EXPECT_EQ(DrawPsf(psf, size, 2).size(), size);
    EXPECT_EQ(DrawMtfPlot(f, m, m, size).size(), size);
  }
}

TEST(RonchiPictures, MeasurementOverlayMarksPupilAndLines) {
  EnsureTestGuiApp();
  TRonchiFrame frame;
  EXPECT_TRUE(DrawMeasurementOverlay(frame).isNull()) << "no image, no overlay";
  // 800 px: the lines are 2 px wide (3 px the normal), so pixels next to their centre are fully covered.
  frame.Image = TDoubleImage(800, 800);
  // Pixel values equal their column, 0 to 799. The 0.5 % level is then about 4 and the 99.8 %
  // level about 797, so column 1 must be black and column 798 white.
  for (int r = 0; r < 800; ++r)
    for (int c = 0; c < 800; ++c) frame.Image[r][c] = c;  // a ramp: grey from black to white
  frame.CentreX = 399.5;
  frame.CentreY = 399.5;
  frame.Radius = 200;
  frame.LineNormal = 90;  // the normal points down the rows
  frame.LinePeriod = 10;
  const QImage overlay = DrawMeasurementOverlay(frame);
  ASSERT_EQ(overlay.size(), QSize(800, 800));
  // Row 5 lies far above the circle, whose top is near row 200, so no mark covers the grey values
  // read there.
  EXPECT_TRUE(IsGrey(PixelRgb(overlay, 100, 5)));
  EXPECT_EQ(PixelRgb(overlay, 1, 5), (TRonchiRgb{0, 0, 0}));          // below the 0.5 % level
  EXPECT_EQ(PixelRgb(overlay, 798, 5), (TRonchiRgb{255, 255, 255}));  // above the 99.8 % level
  // The circle's left edge is at 399.5 - 200 = 199.5 and that of the 0.8 r circle at 399.5 - 160 =
  // 239.5, so columns 200 and 240 are next to the line centres. The normal runs down from the
  // centre and passes pixel (400, 500).
  EXPECT_EQ(PixelRgb(overlay, 200, 400), (TRonchiRgb{255, 0, 0}));    // pupil circle
  EXPECT_EQ(PixelRgb(overlay, 240, 400), (TRonchiRgb{255, 150, 0}));  // analysed radius 0.8 r
  EXPECT_EQ(PixelRgb(overlay, 400, 500), (TRonchiRgb{255, 255, 0}));  // the line normal
}

TEST(RonchiPictures, MapScaleInNanometresOrWaves) {
  EnsureTestGuiApp();
  struct TCase {
    const char* Name;
    double Value;
    TMapScale Scale;
    const char* Label;
  };
  // Waves are the value divided by the wavelength, both in nm: 55.5 / 555 = 0.100, with the sign
  // kept. A wavelength of 0 cannot be divided by, so the label stays in nm.
  const TCase cases[] = {
      {"nm", 12.34, {}, "12.3 nm"},
      {"waves", 55.5, {.Unit = TMapUnit::Waves, .Wavelength = 555}, "0.100 waves"},
      {"negative waves", -27.75, {.Unit = TMapUnit::Waves, .Wavelength = 555}, "-0.050 waves"},
      {"waves without a wavelength stay nm", 55.5, {.Unit = TMapUnit::Waves, .Wavelength = 0}, "55.5 nm"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MapScaleLabel(c.Value, c.Scale).toStdString(), c.Label);
  }
  // Name and unit must convert back into each other, or a unit stored by its name would return as
  // another.
  EXPECT_EQ(MapUnitFromName(MapUnitName(TMapUnit::Waves)), TMapUnit::Waves);
  EXPECT_EQ(MapUnitFromName(MapUnitName(TMapUnit::Nanometres)), TMapUnit::Nanometres);
  const TWavefrontResult tilt = Disc(41, [](double x, double) { return 100 * x; });
  const QImage nm = DrawWavefrontMap(tilt, QSize(400, 300));
  const QImage waves = DrawWavefrontMap(tilt, QSize(400, 300), true, 1, kPictureBackground,
                                        {.Unit = TMapUnit::Waves, .Wavelength = 550});
  // A null image would also differ from the nm map and let the comparison below pass for the wrong
  // reason.
  ASSERT_FALSE(waves.isNull());
  EXPECT_NE(nm, waves) << "other labels";
}

// A map drawn larger than its grid is interpolated: a tilt across a 21-sample
// grid shows a smooth ramp of colours, not 21 steps, and a round edge.
TEST(RonchiPictures, MapIsDrawnAtThePicturesResolution) {
  EnsureTestGuiApp();
  const TWavefrontResult tilt = Disc(21, [](double x, double) { return 100 * x; });
  const QImage image = DrawWavefrontMap(tilt, QSize(420, 420));
  const std::optional<TWavefrontMapLayout> layout = WavefrontMapLayout(tilt, QSize(420, 420), true, 1);
  ASSERT_TRUE(layout);
  const QRect& m = layout->Map;
  std::vector<QRgb> colours;
  const int y = m.top() + m.height() / 2;
  for (int x = m.left(); x <= m.right(); ++x) {
    const QRgb c = image.pixel(x, y);
    // Records a colour only when it changes along the row and skips black, so each entry is one
    // step of the ramp. Drawing samples as blocks could give no more than 21.
    if (c != qRgb(0, 0, 0) && (colours.empty() || colours.back() != c)) colours.push_back(c);
  }
  EXPECT_GT(colours.size(), 100u) << "a ramp, not the grid's 21 steps";
  // The edge: the first lit pixel of each row follows the circle within a pixel.
  const double cx = m.left() + (m.width() - 1) / 2.0, cy = m.top() + (m.height() - 1) / 2.0;
  // 10 samples lie on each side of the centre, so the drawn edge is at 10.5 / 10 of the half
  // width. On a 301 px map that is 157.5 px, wider than the square, which is why the expected
  // column is limited to the map's left side for the middle rows.
  const double r = (m.width() - 1) / 2.0 * (10.5 / 10);  // the circle half a sample beyond the outermost ones
  // The top and bottom eighths are left out: there the circle runs almost level, and a small shift
  // in height would move the first lit pixel by many columns.
  for (int row = m.top() + m.height() / 8; row < m.bottom() - m.height() / 8; row += 7) {
    int first = m.left();
    while (first < m.right() && image.pixel(first, row) == qRgb(0, 0, 0)) ++first;
    const double expected = cx - std::sqrt(std::max(0.0, r * r - (row - cy) * (row - cy)));
    EXPECT_NEAR(first, std::max(expected, double(m.left())), 1.5) << "row " << row;
  }
}

TEST(RonchiPictures, OpticsScaleMatchesTheDiffractionOfTheComputedPsf) {
  // A flat 200 mm pupil at 500 nm: its PSF's first dark ring lies at 1.22 lambda / D.
  const TWavefrontResult flat = Disc(101, [](double, double) { return 0.0; });
  const TOpticalAnalysisData data = ComputePsf(flat, false, 500);
  const TOpticsScale scale = OpticsScale(data, flat, 200, 500, 1000);
  ASSERT_TRUE(scale.Valid);
  // 500 nm is 500e-6 mm and 206264.806 converts radians to arcseconds, giving about 0.629 arcsec.
  // The cutoff D / lambda is the inverse kind of quantity, about 1.94 cycles per arcsec. In the
  // focal plane it is 1 / (0.0005 * 5) = 400 per mm.
  EXPECT_NEAR(scale.AiryArcsec, 1.22 * 500e-6 / 200 * 206264.806, 1e-6);
  EXPECT_NEAR(scale.CutoffPerArcsec, 200 / 500e-6 / 206264.806, 1e-6);
  EXPECT_NEAR(scale.CutoffPerMm, 400, 1e-9);  // 1 / (lambda N) at f/5
  const int g = data.GridSize, c = g / 2;
  // Moves out from the peak at g / 2 until the values stop falling, which is the first dark ring.
  // The ring can only be found to a whole sample, hence the tolerance of one sample.
  int k = c + 1;
  while (k + 1 < g && data.Psf[c][k + 1] < data.Psf[c][k]) ++k;
  EXPECT_NEAR((k - c) * scale.ArcsecPerSample, scale.AiryArcsec, 1.0 * scale.ArcsecPerSample)
      << "first minimum at sample " << k - c;
  EXPECT_FALSE(OpticsScale(data, flat, 0, 500).Valid) << "no aperture";
  EXPECT_FALSE(OpticsScale({}, flat, 200, 500).Valid) << "no PSF";
  // Without the last argument only the value per mm is lost; the angular scale does not depend on
  // the focal length.
  EXPECT_EQ(OpticsScale(data, flat, 200, 500).CutoffPerMm, 0) << "no focal length";
}

TEST(RonchiPictures, PsfCarriesItsScaleAndTheMtfItsFrequenciesOnTheSky) {
  EnsureTestGuiApp();
  struct TBar {
    double Max, Bar;
  };
  // The bar is the largest length of the form 1, 2 or 5 times a power of ten that does not exceed
  // the maximum: 3.7 gives 2 and 0.9 gives 0.5. A maximum of 0 gives no bar.
  for (const TBar& b : {TBar{3.7, 2}, TBar{0.9, 0.5}, TBar{10, 10}, TBar{0.13, 0.1}, TBar{0, 0}})
    EXPECT_DOUBLE_EQ(ScaleBarArcsec(b.Max), b.Bar) << b.Max;
  const TWavefrontResult flat = Disc(101, [](double, double) { return 0.0; });
  const TOpticalAnalysisData data = ComputePsf(flat, false, 500);
  const TOpticsScale scale = OpticsScale(data, flat, 200, 500, 1000);
  const QImage plain = DrawPsf(data.Psf, QSize(300, 300), 2);
  const QImage scaled = DrawPsf(data.Psf, QSize(300, 300), 2, scale);
  const auto orange = [](const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        // Adds 1 for an orange pixel. Grey has equal channels and cannot have red above 200 and
        // blue below 60 at once, so the PSF itself never counts and the plain picture must give 0.
        n += qRed(p) > 200 && qGreen(p) > 100 && qGreen(p) < 200 && qBlue(p) < 60;
      }
    return n;
  };
  EXPECT_EQ(orange(plain), 0);
  EXPECT_GT(orange(scaled), 50) << "the Airy circle and its label";
  const QImage mtf = DrawMtfPlot(data, QSize(334, 186));
  const QImage sky = DrawMtfPlot(data, QSize(334, 186), scale);
  // With the sizes equal, a difference between the two images can only come from what is drawn.
  ASSERT_EQ(sky.size(), mtf.size());
  EXPECT_NE(sky, mtf);
  // Drawn finer for a magnified view: the same plot at twice the pixels.
  EXPECT_EQ(DrawMtfPlot(data, QSize(334, 186), scale, 2).size(), QSize(668, 372));
  SaveForLook(scaled, "psf-scale");
  SaveForLook(sky, "mtf-sky");
}
