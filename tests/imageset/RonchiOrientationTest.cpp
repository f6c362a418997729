/*
 * Checks how the line directions measured in a set of Ronchi images are compared with a reference
 * image, and how the grating turn entered for an image is judged, warned about and corrected. The
 * tests set up entries with chosen line normals instead of loading and measuring pictures.
 * AnalyseOrientation writes its verdict into the entries, while DirectionGroups and AutoOrient
 * return text; AutoOrient also changes turns and the reference when its second argument is true.
 * Item indices count from 0, but the images named in the texts count from 1, so index 2 is "image
 * 3".
 */
#include "imageset/RonchiOrientation.h"

#include <gtest/gtest.h>

#include "imageset/RonchiImageSet.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

// Reference with line normal RefNormal and one image with Normal, Turn, Mode and CameraTurn.
TRonchiImageSet Pair(double refNormal, double normal, double turn, int mode = kOrientAuto, double camera = 90) {
  TRonchiImageSet set;
  // The reference goes in first because the tests rely on index 0 being the reference without
  // calling SetReference.
  set.Items.push_back(MeasuredEntry(refNormal, 128, 128, 100, 1));
  TRonchiImageEntry e = MeasuredEntry(normal, 128, 128, 100, 2);
  e.GratingTurnDeg = turn;
  e.Orientation = mode;
  e.CameraTurnDeg = camera;
  set.Items.push_back(e);
  return set;
}

}  // namespace

// Line directions repeat every 180 degrees, so a difference is folded into -90 up to but not
// including 90. For example 100 - 10 = 90 becomes -90, and 0.5 - 179.5 = -179 becomes 1.
// Perpendicular lines therefore give -90 whichever image comes first, which is why later
// expectations read -90 and not 90.
TEST(RonchiOrientation, AngleDiffFoldsIntoHalfOpenRange) {
  struct TCase { double A, B, Expected; };
  constexpr TCase kCases[] = {{100, 10, -90}, {90, 0, -90},  {0, 90, -90}, {45, 0, 45},       {179, 0, -1},
                              {-135, 0, 45},  {0.5, 179.5, 1}, {0, 0, 0},  {89.999, 0, 89.999}, {-90, 0, -90}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.A << " - " << c.B);
    EXPECT_NEAR(AngleDiff(c.A, c.B), c.Expected, 1e-9);
  }
}

TEST(RonchiOrientation, DecidesCameraTurnAndWarns) {
  struct TCase {
    const char* Name;
    double RefNormal, Normal, Turn;
    int Mode;
    double Camera;
    bool CameraTurned, Ambiguous;
    double Rotation, LineAngle, Mismatch;
    const char* TextStart;
    bool Warning;
  };
  const TCase cases[] = {
      {"lines 90 apart, turn 90, auto: grating only", 10, 100, 90, kOrientAuto, 90, false, false, 0, -90, 0,
       "Only the grating was turned (lines 90 deg apart), no image rotation.", false},
      {"same image entered as camera turned", 10, 100, 90, kOrientCamera, 90, true, false, 90, -90, 90,
       "Camera turned with the grating (lines 90 deg apart in the images): image rotated by 90 deg", true},
      {"turn 45, lines 45 apart", 0, 45, 45, kOrientAuto, 90, false, false, 0, 45, 0, "Only the grating was turned", false},
      {"turn 90, lines parallel: camera turned", 20, 20, 90, kOrientAuto, 90, true, false, 90, 0, 0,
       "Camera turned with the grating", false},
      {"turn 0, lines 88 apart", 0, 88, 0, kOrientAuto, 90, false, false, 0, 88, 88,
       "Same grating orientation as the reference (line directions 88.0 deg apart).", true},
      {"turn 45, lines parallel: ambiguous", 0, 0, 45, kOrientAuto, 90, false, true, 0, 0, 45,
       "Line directions 0 deg apart: it cannot be told whether the camera turned with the grating (turned by 45 deg)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set = Pair(c.RefNormal, c.Normal, c.Turn, c.Mode, c.Camera);
    AnalyseOrientation(set);
    const TRonchiImageEntry& e = set.Item(1);
    EXPECT_EQ(set.Item(0).PairOrientation.Text, "Reference image.");
    EXPECT_EQ(e.PairOrientation.CameraTurned, c.CameraTurned);
    EXPECT_EQ(e.PairOrientation.Ambiguous, c.Ambiguous);
    EXPECT_NEAR(e.PairOrientation.RotationDeg, c.Rotation, 1e-9);
    EXPECT_NEAR(e.LineAngleDeg, c.LineAngle, 1e-9);
    EXPECT_NEAR(e.PairOrientation.LinesApartDeg, std::abs(c.LineAngle), 1e-9);
    EXPECT_NEAR(e.AngleMismatchDeg, c.Mismatch, 1e-9);
    // Matching at position 0 compares the beginning of the text, so a case may list just the part
    // that identifies the decision.
    EXPECT_EQ(e.PairOrientation.Text.rfind(c.TextStart, 0), 0u) << e.PairOrientation.Text;
    EXPECT_EQ(!e.OrientWarning.empty(), c.Warning) << e.OrientWarning;
  }
  TRonchiImageSet set = Pair(10, 100, 90, kOrientCamera);
  AnalyseOrientation(set);
  EXPECT_EQ(set.Item(1).OrientWarning,
            "The lines are turned by -90 deg relative to the reference (0 deg after the image rotation), but the grating "
            "turn is entered as 90 deg - check the grating turn and the camera setting.");
}

TEST(RonchiOrientation, SkipsImagesThatCannotBeCompared) {
  TRonchiImageSet set = Pair(0, 88, 0);
  set.Items.push_back(MeasuredEntry(88, 128, 128, 100, 3));
  set.Item(2).Enabled = false;
  // With the reference not measured there is nothing to compare against: the other images get
  // neither text nor warning, and the group summary is empty. The reference keeps its label all
  // the same.
  set.Item(0).Analysed = false;
  AnalyseOrientation(set);
  EXPECT_EQ(set.Item(0).PairOrientation.Text, "Reference image.");
  EXPECT_TRUE(set.Item(1).PairOrientation.Text.empty());
  EXPECT_TRUE(set.Item(1).OrientWarning.empty());
  EXPECT_EQ(DirectionGroups(set), "");
  // Once the reference counts as measured, image 2 warns, as its lines are 88 degrees apart with a
  // turn of 0. Image 3 has the same normal but is disabled, so it stays silent.
  set.Item(0).Analysed = true;
  AnalyseOrientation(set);
  EXPECT_FALSE(set.Item(1).OrientWarning.empty());
  EXPECT_TRUE(set.Item(2).OrientWarning.empty());
}

TEST(RonchiOrientation, AutoOrientProposesAndApplies) {
  struct TCase { const char* Name; double Normal, Turn; int Mode; double NewTurn; const char* Proposal; };
  // Angles near parallel or perpendicular snap to the exact turn, 88 to 90 and 5 to 0, while an
  // oblique 35 is taken as measured.
  const TCase cases[] = {
      {"perpendicular", 88, 0, kOrientAuto, 90,
       "image 2: lines perpendicular to the reference (88 deg) - grating turned by 90 deg, camera not turned"},
      {"oblique", 35, 0, kOrientAuto, 35, "image 2: lines 35 deg from the reference - grating turned by 35 deg, camera not turned"},
      {"parallel", 5, 90, kOrientGrating, 0,
       "image 2: lines parallel to the reference (5 deg) - grating not turned (if the camera turned together with the "
       "grating, enter the grating turn 90 deg and \"camera turned\" instead)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set = Pair(0, c.Normal, c.Turn, c.Mode);
    // Passing false returns the proposal and leaves the entered turn alone; passing true returns
    // the same text and applies it. Applying also fixes the mode to grating, so a later analysis
    // does not have to decide again, and a further call finds nothing to propose.
    EXPECT_EQ(AutoOrient(set, false), c.Proposal);
    EXPECT_EQ(set.Item(1).GratingTurnDeg, c.Turn);
    EXPECT_EQ(AutoOrient(set, true), c.Proposal);
    EXPECT_EQ(set.Item(1).GratingTurnDeg, c.NewTurn);
    EXPECT_EQ(set.Item(1).Orientation, kOrientGrating);
    EXPECT_TRUE(set.Item(1).OrientWarning.empty()) << set.Item(1).OrientWarning;
    EXPECT_EQ(AutoOrient(set, true), "");
  }
  TRonchiImageSet two = Pair(0, 88, 0);
  two.Items.push_back(MeasuredEntry(35, 128, 128, 100, 3));
  // Several proposals are joined by a CR LF pair, with none after the last.
  EXPECT_EQ(AutoOrient(two, false),
            "image 2: lines perpendicular to the reference (88 deg) - grating turned by 90 deg, camera not turned\r\n"
            "image 3: lines 35 deg from the reference - grating turned by 35 deg, camera not turned");
}

TEST(RonchiOrientation, DirectionGroupsFoldPerpendicularLines) {
  TRonchiImageSet set;
  // Normals 0 and 1 fall into one group labelled by ~0, and 90 folds to -90 and forms the second.
  set.Items = {MeasuredEntry(0, 128, 128, 100, 1), MeasuredEntry(1, 128, 128, 100, 2), MeasuredEntry(90, 128, 128, 100, 3)};
  EXPECT_EQ(DirectionGroups(set),
            "Measured line directions relative to the reference (raw images, 2 group(s)): lines ~0 deg: image(s) 1, 2; "
            "lines ~-90 deg: image(s) 3");
  // Disabling an image removes it from its group without renumbering the others: image 3 is still
  // called 3.
  set.Item(1).Enabled = false;
  EXPECT_EQ(DirectionGroups(set),
            "Measured line directions relative to the reference (raw images, 2 group(s)): lines ~0 deg: image(s) 1; "
            "lines ~-90 deg: image(s) 3");
  EXPECT_EQ(DirectionGroups(TRonchiImageSet{}), "");
}

// A picture near the null (1.6 lines, coherence 0.32) has no line direction:
// it forms no group of its own, and its warning says that its grating turn
// cannot be checked (Auto orientation proposes nothing for it).
TEST(RonchiOrientation, UndeterminedDirectionStaysOutOfTheGroups) {
  TRonchiImageSet set;
  set.Items = {MeasuredEntry(0, 128, 128, 100, 1), MeasuredEntry(90, 128, 128, 100, 2),
               MeasuredEntry(63, 128, 128, 100, 3)};
  for (TRonchiImageEntry& e : set.Items) {
    e.Frame.LinePeriod = 40;
    e.Frame.Coherence = 0.9;
  }
  // A turn of 90 agrees with this image's lines, so neither a warning nor a proposal for it can
  // mix with the results for image 3.
  set.Item(1).GratingTurnDeg = 90;
  set.Item(2).Frame.LinesAcross = 1.6;
  set.Item(2).Frame.Coherence = 0.32;
  AnalyseOrientation(set);
  EXPECT_EQ(set.Item(2).OrientWarning,
            "The line direction of this image is undetermined (near the null?): its grating turn (0 deg) cannot be "
            "checked against the reference - enter it as turned when the picture was taken.");
  EXPECT_EQ(AutoOrient(set, false), "");
  EXPECT_EQ(set.Item(2).PairOrientation.Text,
            "Line direction undetermined: not compared with the reference; the entered grating turn is used.");
  EXPECT_TRUE(set.Item(1).OrientWarning.empty());
  EXPECT_EQ(DirectionGroups(set),
            "Measured line directions relative to the reference (raw images, 2 group(s)): lines ~0 deg: image(s) 1; "
            "lines ~-90 deg: image(s) 2; direction undetermined: image(s) 3");
  // DirectionGroups follows the changed frame without another AnalyseOrientation call.
  set.Item(2).Frame.Coherence = 0.6;  // few lines, but one clear direction: grouped
  EXPECT_EQ(DirectionGroups(set),
            "Measured line directions relative to the reference (raw images, 3 group(s)): lines ~0 deg: image(s) 1; "
            "lines ~-90 deg: image(s) 2; lines ~63 deg: image(s) 3");
}

// A reference near the null (no line direction) is named by its warning and
// by Auto orientation, which makes the image with the clearest lines the
// reference before it checks the grating turns against it.
TEST(RonchiOrientation, ReferenceWithoutLineDirectionGivesWay) {
  TRonchiImageSet set;
  set.Items = {MeasuredEntry(62, 128, 128, 100, 1), MeasuredEntry(146, 128, 128, 100, 2),
               MeasuredEntry(140, 128, 128, 100, 3), MeasuredEntry(56, 128, 128, 100, 4)};
  const double lines[] = {1.6, 2.5, 7.3, 4.6}, coherence[] = {0.34, 0.97, 0.90, 0.88};
  for (int i = 0; i < 4; ++i) {
    set.Item(i).Frame.LinePeriod = 40;
    set.Item(i).Frame.LinesAcross = lines[i];
    set.Item(i).Frame.Coherence = coherence[i];
  }
  // Image 2 is the most coherent but shows too few lines; image 3 is the clearest.
  EXPECT_EQ(ClearestLinesImage(set), 2);
  // With image 3 disabled the choice falls to image 4 (4.6 lines, coherence 0.88), still not to
  // the more coherent image 2 with 2.5 lines.
  set.Item(2).Enabled = false;
  EXPECT_EQ(ClearestLinesImage(set), 3);
  set.Item(2).Enabled = true;

  AnalyseOrientation(set);
  EXPECT_TRUE(ReferenceDirectionUndetermined(set));
  EXPECT_EQ(set.Item(0).OrientWarning,
            "The line direction of the reference image is undetermined (near the null?): the grating turns of the "
            "other images cannot be checked against it - make an image with clear lines the reference (image 3: "
            "coherence 0.90, 7.3 lines across).");
  // The proposal stops at the reference: image 4 is not mentioned, because its turn cannot be
  // judged until a reference with a direction is in place.
  EXPECT_EQ(AutoOrient(set, false),
            "reference: the line direction of image 1 is undetermined - make image 3, whose lines are the clearest "
            "(coherence 0.90, 7.3 lines across), the reference");
  EXPECT_EQ(set.RefIndex, 0);
  // When applying, the reference is replaced first and the turns are checked afterwards against
  // image 3. Image 4 then gives 56 - 140 = -84, close enough to perpendicular for a turn of 90,
  // while image 2 gives 146 - 140 = 6 and needs no change.
  EXPECT_EQ(AutoOrient(set, true),
            "reference: the line direction of image 1 is undetermined - image 3, whose lines are the clearest "
            "(coherence 0.90, 7.3 lines across), is the reference now (grating turns re-based)\r\n"
            "image 4: lines perpendicular to the reference (-84 deg) - grating turned by 90 deg, camera not turned");
  EXPECT_EQ(set.RefIndex, 2);
  EXPECT_EQ(set.Item(3).GratingTurnDeg, 90);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(set.Item(i).OrientWarning, "") << i;
  // Applying also renews the warnings: image 1 is no longer the reference, so its text now speaks
  // of its own grating turn.
  EXPECT_NE(set.Item(0).OrientWarning.find("its grating turn (0 deg) cannot be checked"), std::string::npos);
  EXPECT_EQ(AutoOrient(set, true), "");

  // No image with a line direction: the reference stays, and says so.
  TRonchiImageSet none;
  // Both entries are copies of the undetermined image 1, so no candidate can take over as
  // reference.
  none.Items = {set.Item(0), set.Item(0)};
  none.SetReference(0);
  EXPECT_EQ(ReplaceUndeterminedReference(none), "");
  EXPECT_EQ(AutoOrient(none, true),
            "reference: the line direction of image 1 is undetermined and no other image shows one - the grating turns "
            "cannot be checked");
  // Without a candidate the warning ends as a plain sentence and drops the bracketed hint naming a
  // better image.
  EXPECT_EQ(none.Item(0).OrientWarning.back(), '.');
  EXPECT_EQ(none.Item(0).OrientWarning.find("(image"), std::string::npos);
}
