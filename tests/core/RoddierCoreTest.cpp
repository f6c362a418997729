/*
 * Fixes the rules that users of the image and mask grids build on: row-major storage, the size of
 * an empty image, and what copying, moving and resizing do to the samples, with small checks of
 * ImageCentre and StrFormat. Each test makes its own objects, so they can run in any order. The
 * last one repeats copy and resize on images of several megabytes.
 */
#include "core/RoddierCore.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(RoddierCore, ImageWithoutRowsHasNoSize) {
  TDoubleImage image;
  EXPECT_EQ(Height(image), 0);
  EXPECT_EQ(Width(image), 0);
  int rows = 0;
  for (int r = 0; r < Height(image); ++r) ++rows;
  EXPECT_EQ(rows, 0);
  // The 7 columns asked for are not remembered: without rows the width is 0.
  TDoubleImage noRows(0, 7);
  EXPECT_EQ(Width(noRows), 0);
}

TEST(RoddierCore, RowColumnIndexingIsRowMajor) {
  TDoubleImage image(3, 5, 1.5);
  EXPECT_EQ(Height(image), 3);
  EXPECT_EQ(Width(image), 5);
  image[2][4] = 7;
  image[1][0] = 3;
  EXPECT_EQ(image.Data[2 * 5 + 4], 7);
  EXPECT_EQ(image.Data[1 * 5 + 0], 3);
  EXPECT_EQ(image[0].size(), 5u);
  EXPECT_EQ(image.At(1, 0), 3);
}

TEST(RoddierCore, CopyIsDeepAndMoveTakesTheStorage) {
  TDoubleImage a(4, 4, 2.0);
  TDoubleImage b = a;
  b[1][1] = 9;
  EXPECT_EQ(a[1][1], 2.0);
  // Taken before the move; the same address in c proves that the samples were handed over, not
  // copied.
  const double* storage = a.Data.data();
  TDoubleImage c = std::move(a);
  EXPECT_EQ(c.Data.data(), storage);
}

TEST(RoddierCore, MaskValuesOtherThanOneCountAsInside) {
  TByteMask mask(1, 3);
  mask[0][0] = 2;
  mask[0][1] = 255;
  int inside = 0;
  // 2 and 255 count once each, and the third sample, never set, must start as 0.
  for (auto v : mask[0]) inside += v != 0;
  EXPECT_EQ(inside, 2);
}

TEST(RoddierCore, EvenGridCentreLiesBetweenSamples) {
  EXPECT_DOUBLE_EQ(ImageCentre(16), 7.5);
  EXPECT_DOUBLE_EQ(ImageCentre(15), 7.0);
}

TEST(RoddierCore, ComplexImageCreation) {
  // Width comes first here, while the TDoubleImage constructor takes rows first.
  TComplexImage grid = CreateComplexImage(3, 2);
  EXPECT_EQ(Height(grid), 2);
  EXPECT_EQ(Width(grid), 3);
  EXPECT_EQ(grid[1][2], TComplexSample{});
  // Caught by hand because the message is compared too.
  try {
    CreateComplexImage(-1, 2);
    FAIL() << "negative width accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Negative complex image dimension.");
  }
  EXPECT_THROW(CreateComplexImage(2, -1), std::runtime_error);
}

TEST(RoddierCore, StrFormat) {
  EXPECT_EQ(StrFormat("Z(%d,%d)", 8, 0), "Z(8,0)");
  EXPECT_EQ(StrFormat("%s", ""), "");
  EXPECT_EQ(StrFormat("%.0f MiB", 64.0), "64 MiB");
}

// Images of 8 MB and more take fresh large-page storage on copy and resize.
TEST(RoddierCore, LargeImagesCopyAndResizeLikeSmallOnes) {
  TDoubleImage large(1100, 1000);  // 8.8 MB
  // The pattern does not repeat from row to row: row 0 starts with -300, row 1 with 1000 % 977 -
  // 300 = -277, so a misplaced row is noticed.
  for (size_t i = 0; i < large.Size(); ++i) large.Data[i] = double(i % 977) - 300;
  const TDoubleImage copy = large;
  EXPECT_EQ(copy, large);
  TDoubleImage small(3, 2, 5.0), wider(1200, 1100, 1.0);
  small = large;  // grows
  wider = large;  // fits in the storage it has
  EXPECT_EQ(small, large);
  EXPECT_EQ(wider, large);
  // Self-assignment must not release or overwrite the samples it reads from.
  small = small;
  EXPECT_EQ(small, large);
  TDoubleImage grown(2, 2, 9.0);
  // The fill replaces the old samples as well: none of the four 9.0 may remain.
  grown.Resize(1500, 1000, -2.5);
  EXPECT_EQ(Height(grown), 1500);
  EXPECT_EQ(Width(grown), 1000);
  EXPECT_EQ(std::count(grown.Data.begin(), grown.Data.end(), -2.5), 1500L * 1000L);
  grown.Resize(1, 3, 4.0);
  EXPECT_EQ(grown, TDoubleImage(1, 3, 4.0));
  // Sized again within the storage it has, a large image holds the new fill
  // everywhere, not its old samples.
  TDoubleImage reused = large;
  reused.Resize(1000, 1050, 7.0);
  EXPECT_EQ(std::count(reused.Data.begin(), reused.Data.end(), 7.0), 1000L * 1050L);
  // Without a fill value the samples become 0, not the 7.0 left from the line before.
  reused.Resize(1100, 1000);
  EXPECT_EQ(std::count(reused.Data.begin(), reused.Data.end(), 0.0), 1100L * 1000L);
  TComplexImage waves(800, 800, {1.5, -2});  // 10 MB
  waves.Resize(900, 800);
  EXPECT_EQ(std::count(waves.Data.begin(), waves.Data.end(), TComplexSample{}), 900L * 800L);
}
