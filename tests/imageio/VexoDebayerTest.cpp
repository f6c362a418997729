/*
 * Checks how a Bayer pattern is chosen and shifted, and how a mosaic is interpolated to three
 * colour planes. Synthetic scenes give each colour as a function of position and are sampled
 * through a pattern, so the correct planes are known in advance. Both the interpolation and the
 * wrapper that falls back to a single plane are covered.
 */
#include "imageio/VexoDebayer.h"

#include <gtest/gtest.h>

namespace {

const char* const kPatterns[] = {"RGGB", "BGGR", "GRBG", "GBRG"};

// Index 0 red, 1 green, 2 blue of the pattern letter at pixel (x, y).
int ColourAt(const std::string& pattern, int x, int y) {
  // The pattern holds the 2 x 2 cell row by row. Pixel (3, 1) gives index 2 * 1 + 1 = 3, which is
  // B in RGGB.
  const char letter = pattern[size_t(2 * (y % 2) + x % 2)];
  return letter == 'R' ? 0 : letter == 'B' ? 2 : 1;
}

// A scene given per colour as a function of (x, y), sampled through the pattern.
template <class F>
TDoubleImage Mosaic(const std::string& pattern, int width, int height, F scene) {
  TDoubleImage mosaic(height, width);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) mosaic[y][x] = scene(ColourAt(pattern, x, y), x, y);
  return mosaic;
}

}  // namespace

TEST(VexoDebayer, PatternChoiceAndShift) {
  struct TChoice {
    const char* File;
    TVexoBayerMode Mode;
    const char* Expected;
  };
  // In auto mode the file's pattern is used in upper case, or nothing if it is not Bayer. Any
  // other mode overrides the file: mono drops a valid pattern, and a named one works without any.
  constexpr TChoice kChoices[] = {{"rggb", vbmAuto, "RGGB"}, {"GbRg", vbmAuto, "GBRG"}, {"RGBG", vbmAuto, ""},
                                  {"", vbmAuto, ""},         {"RGGB", vbmMono, ""},     {"", vbmBGGR, "BGGR"}};
  for (const auto& c : kChoices) {
    SCOPED_TRACE(c.File);
    EXPECT_EQ(ChooseBayerPattern(c.File, c.Mode), c.Expected);
  }
  struct TShift {
    int Dx, Dy;
    const char* Expected;
  };
  // Only the parity of a shift matters. One column swaps the letters in each row, so RG/GB becomes
  // GR/BG, and -1 must do the same although -1 % 2 is -1 in C++.
  constexpr TShift kShifts[] = {{0, 0, "RGGB"}, {1, 0, "GRBG"},  {0, 1, "GBRG"},
                                {1, 1, "BGGR"}, {2, 4, "RGGB"},  {-1, 0, "GRBG"}};
  for (const auto& s : kShifts) {
    SCOPED_TRACE(StrFormat("%d %d", s.Dx, s.Dy));
    EXPECT_EQ(ShiftBayerPattern("RGGB", s.Dx, s.Dy), s.Expected);
  }
  EXPECT_EQ(BayerModeText(vbmGRBG), "GRBG");
  EXPECT_EQ(DebayerMethodText(vdmBilinear), "bilinear");
}

TEST(VexoDebayer, TwoByTwoCellGivesEveryPixelTheCellColours) {
  TDoubleImage mosaic(2, 2);
  mosaic[0][0] = 10;  // R
  mosaic[0][1] = 20;  // G
  mosaic[1][0] = 30;  // G
  mosaic[1][1] = 40;  // B
  TDoubleImage r, g, b;
  ASSERT_TRUE(DemosaicBilinear(mosaic, "RGGB", r, g, b));
  EXPECT_EQ(r.Data, (TSamples<double>{10, 10, 10, 10}));
  EXPECT_EQ(b.Data, (TSamples<double>{40, 40, 40, 40}));
  // The red and blue corners have no green sample and take the mean of their two green neighbours,
  // (20 + 30) / 2 = 25; the green pixels keep 20 and 30.
  EXPECT_EQ(g.Data, (TSamples<double>{25, 20, 30, 25}));
}

TEST(VexoDebayer, RecoversFlatAndLinearScenesForEveryPatternAndCut) {
  // A linear scene is recovered exactly away from the border: the same-colour
  // neighbours of a pixel lie symmetrically around it. A flat scene is
  // recovered everywhere, border included. Cutting the mosaic at an odd
  // column or row and shifting the pattern must give the same planes.
  auto linear = [](int c, int x, int y) { return 100.0 * (c + 1) + 3.0 * x - 7.0 * y; };
  auto flat = [](int c, int, int) { return c == 0 ? 900.0 : c == 1 ? 500.0 : 120.0; };
  constexpr int kW = 9, kH = 8;
  for (const char* pattern : kPatterns)
    for (int cut = 0; cut < 4; ++cut) {
      // The four cuts cover each parity pair; cut 3, for example, drops one column and one row.
      const int dx = cut % 2, dy = cut / 2;
      SCOPED_TRACE(StrFormat("%s cut %d %d", pattern, dx, dy));
      const std::string shifted = ShiftBayerPattern(pattern, dx, dy);
      // Pixel (0, 0) of the cut mosaic shows scene point (dx, dy). The inner lambda captures by
      // copy because it outlives the scene parameter.
      auto shiftedScene = [&](auto scene) {
        return [=](int c, int x, int y) { return scene(c, x + dx, y + dy); };
      };
      TDoubleImage planes[3];
      ASSERT_TRUE(DemosaicBilinear(Mosaic(shifted, kW, kH, shiftedScene(linear)), shifted, planes[0], planes[1],
                                   planes[2]));
      int wrong = 0;
      for (int c = 0; c < 3; ++c)
        for (int y = 1; y < kH - 1; ++y)
          for (int x = 1; x < kW - 1; ++x)
            if (std::abs(planes[c][y][x] - linear(c, x + dx, y + dy)) > 1e-9) ++wrong;
      EXPECT_EQ(wrong, 0);
      ASSERT_TRUE(
          DemosaicBilinear(Mosaic(shifted, kW, kH, shiftedScene(flat)), shifted, planes[0], planes[1], planes[2]));
      for (int c = 0; c < 3; ++c)
        for (double v : planes[c].Data) ASSERT_EQ(v, flat(c, 0, 0));
    }
}

TEST(VexoDebayer, UnusablePatternOrSizeGivesMono) {
  TDoubleImage wide(1, 6, 3.0), square(4, 4, 5.0);
  struct TCase {
    const char* Name;
    const TDoubleImage* Mosaic;
    const char* Pattern;
    bool Colour;
  };
  const TCase cases[] = {{"one row", &wide, "RGGB", false},   {"no pattern", &square, "", false},
                         {"not Bayer", &square, "RGBG", false}, {"lower case", &square, "rggb", false},
                         {"Bayer", &square, "GRBG", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage r, g, b;
    g = TDoubleImage(1, 1);  // stale planes must not survive
    EXPECT_EQ(MosaicToPlanes(*c.Mosaic, c.Pattern, r, g, b), c.Colour);
    // This holds in the colour case too, because interpolating a constant mosaic of 5 gives 5
    // everywhere.
    EXPECT_EQ(r, *c.Mosaic);
    EXPECT_EQ(g.Empty(), !c.Colour);
    EXPECT_EQ(b.Empty(), !c.Colour);
  }
  TDoubleImage r, g, b;
  // Called directly, the interpolation leaves all three planes empty on failure; handing the
  // mosaic back as the first plane is done by MosaicToPlanes.
  EXPECT_FALSE(DemosaicBilinear(wide, "RGGB", r, g, b));
  EXPECT_TRUE(r.Empty() && g.Empty() && b.Empty());
}
