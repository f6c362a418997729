/*
 * Checks the texts and readiness rules that the window takes from an image set: grid rows,
 * selection and thumbnail labels, the calibration line and the obstruction field. Several tests
 * start from TwoImages, two measured entries of which the first is the reference, and change
 * single fields to see which text answers. The texts follow the current state of the set, so a
 * test edits an entry and simply asks again.
 */
#include "ui/RonchiSetModel.h"

#include <gtest/gtest.h>

#include "support/imageset/RonchiSetFixtures.h"

namespace {

TRonchiImageSet TwoImages() {
  TRonchiImageSet set;
  set.Items.push_back(MeasuredEntry(0, 128, 128, 100, 1));
  set.Items.push_back(MeasuredEntry(90, 128, 128, 100, 2));
  return set;
}

}  // namespace

// Each case gets a fresh set and reads one cell of the second image's row: lines in column 2, turn
// in 3, side in 4, z in 5 and state in 6. The German locale shows that numbers follow the locale
// passed in.
TEST(RonchiSetModel, GridRows) {
  const QLocale german(QLocale::German, QLocale::Germany);
  struct TCase {
    const char* Name;
    void (*Edit)(TRonchiImageEntry&);
    int Column;
    const char* Text;
  };
  const TCase kCases[] = {
      {"side unknown", [](TRonchiImageEntry& e) { e.Side = kSideUnknown; }, 4, "auto"},
      {"side never entered", [](TRonchiImageEntry& e) { e.Side = kSideBefore; }, 4, "before (default)"},
      {"side entered", [](TRonchiImageEntry& e) { e.SideEntered = true; }, 4, "before"},
      {"side by the fit",
       [](TRonchiImageEntry& e) {
         e.Side = kSideBehind;
         e.SideByFit = true;
       },
       4, "behind (fit)"},
      {"z", [](TRonchiImageEntry& e) { e.DistanceMm = 12.5; }, 5, "12,5"},
      {"z three decimals", [](TRonchiImageEntry& e) { e.DistanceMm = 2.12345; }, 5, "2,123"},
      {"z from the lines", [](TRonchiImageEntry& e) { e.DistanceMm = 0; }, 5, "lines"},
      {"turn", [](TRonchiImageEntry& e) { e.GratingTurnDeg = 45.25; }, 3, "45,3"},
      {"turn whole", [](TRonchiImageEntry& e) { e.GratingTurnDeg = -90; }, 3, "-90"},
      {"camera turned",
       [](TRonchiImageEntry& e) {
         e.GratingTurnDeg = 90;
         e.PairOrientation.CameraTurned = true;
       },
       3, "90 + camera"},
      {"lines", [](TRonchiImageEntry& e) { e.Frame.LineNormal = 89.84; }, 2, "89,8"},
      {"lines not measured", [](TRonchiImageEntry& e) { e.Analysed = false; }, 2, "-"},
      {"not used", [](TRonchiImageEntry& e) { e.Enabled = false; }, 6, "not used"},
      {"not loaded",
       [](TRonchiImageEntry& e) {
         // Both flags are off, so this also fixes that "not loaded" goes before "NO PUPIL".
         e.Loaded = false;
         e.Analysed = false;
       },
       6, "not loaded"},
      {"no pupil", [](TRonchiImageEntry& e) { e.Analysed = false; }, 6, "NO PUPIL"},
      {"orientation", [](TRonchiImageEntry& e) { e.OrientWarning = "Check."; }, 6, "CHECK ORIENT."},
      {"fine", [](TRonchiImageEntry&) {}, 6, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set = TwoImages();
    c.Edit(set.Item(1));
    const QStringList row = ImageGridRow(set, 1, german);
    ASSERT_EQ(row.size(), 7);
    EXPECT_EQ(row[c.Column].toStdString(), c.Text);
    EXPECT_EQ(row[0], "2");
    EXPECT_EQ(row[1], "img2.png");
  }
  // Image 0 is the reference: its number gets a star and its turn column a word instead of an
  // angle. The line direction keeps its decimal in 0.0, whereas a whole turn such as -90 above
  // drops it.
  const QStringList reference = ImageGridRow(TwoImages(), 0, QLocale::c());
  EXPECT_EQ(reference[0], "1 *");
  EXPECT_EQ(reference[3], "reference");
  EXPECT_EQ(reference[2], "0.0");
}

TEST(RonchiSetModel, AnalysisReadiness) {
  TRonchiSetModel model;
  EXPECT_FALSE(model.CanAnalyse());
  EXPECT_EQ(model.NotAnalysedList(), " no image in use");
  model.Set = TwoImages();
  EXPECT_TRUE(model.CanAnalyse());
  model.Set.Item(1).Analysed = false;
  model.Set.Item(1).Message = "The pupil was not found.";
  // Gives two reasons at once: the list names the image with its message first, then the reference
  // that is switched off.
  model.Set.Item(0).Enabled = false;
  EXPECT_FALSE(model.CanAnalyse());
  EXPECT_EQ(model.NotAnalysedList(), " img2.png: The pupil was not found.; the reference image is switched off;");
  model.Set.Item(1).Enabled = false;
  EXPECT_FALSE(model.CanAnalyse());  // nothing enabled
  // Clamping takes an index past the end to the last image, here 5 to 1, and to -1 when the set is
  // empty.
  model.Selected = 5;
  model.ClampSelection();
  EXPECT_EQ(model.Selected, 1);
  model.Set.Clear();
  model.ClampSelection();
  EXPECT_EQ(model.Selected, -1);
  EXPECT_FALSE(model.HasSelection());
}

TEST(RonchiSetModel, SelectionAndThumbnailTexts) {
  TRonchiImageSet set = TwoImages();
  set.Item(0).Message = "pupil ok";
  set.Item(1).Message = "lines ok";
  set.Item(1).PairOrientation.Text = "Turned by 90 deg.";
  EXPECT_EQ(SelectionTexts(set, 0).Info, "pupil ok\nReference image: the pupil frame and grating turn 0.");
  EXPECT_EQ(SelectionTexts(set, 1).Info, "lines ok\nTurned by 90 deg.");
  set.Item(1).Analysed = false;
  EXPECT_EQ(SelectionTexts(set, 1).Warning, "The pupil was not found - set it manually (x, y, r) or check the image.");
  // With the second image out of use the first stands alone, so its unknown side becomes a
  // warning, joined after the orientation warning.
  set.Item(1).Enabled = false;
  set.Item(0).Side = kSideUnknown;
  set.Item(0).OrientWarning = "Odd lines.";
  EXPECT_EQ(SelectionTexts(set, 0).Warning, "Odd lines. A single Ronchigram needs its side of focus.");
  EXPECT_EQ(ThumbnailLabel(set, 0, 1), "1* auto");
  EXPECT_EQ(ThumbnailLabel(set, 1, 1), "[2 before -]");
  EXPECT_EQ(ThumbnailLabel(set, 2, 1), "");
  EXPECT_EQ(DetailFileLabel(set, 1, true), "Image 2: img2.png");
  EXPECT_EQ(DetailFileLabel(set, -1, false), "No image selected - add images (toolbar) or open a set.");
}

TEST(RonchiSetModel, CalibrationAndObstructionFields) {
  TRonchiSetSettings s;
  EXPECT_EQ(CalibrationLine(s), "Calibration frames: not chosen (dark = light blocked, same exposure)");
  s.DarkFile = "/d/dark.fits";
  EXPECT_EQ(CalibrationLine(s), "Dark frame: /d/dark.fits");
  s.CalibFiles[vckFlat] = {"/d/f1.fits", "/d/f2.fits"};
  // Twenty characters are the prefix alone. The text for no frames starts with the same prefix, so
  // the next check is needed to tell the two apart.
  EXPECT_EQ(CalibrationLine(s).left(20), "Calibration frames: ");
  EXPECT_NE(CalibrationLine(s), "Calibration frames: not chosen (dark = light blocked, same exposure)");
  // Percent becomes a fraction, and spaces and a decimal comma are accepted; 95 and a text that is
  // no number both give 0.
  EXPECT_DOUBLE_EQ(ObstructionOfField("20"), 0.2);
  EXPECT_DOUBLE_EQ(ObstructionOfField(" 12,5 "), 0.125);
  EXPECT_DOUBLE_EQ(ObstructionOfField("95"), 0);
  EXPECT_DOUBLE_EQ(ObstructionOfField("x"), 0);
  EXPECT_EQ(SetFileLine("/a/b/c.ronchiset"), "Image set: c.ronchiset\n/a/b");
}
