#include "imageset/RonchiSetEdit.h"

#include <gtest/gtest.h>

#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"

TEST(RonchiSetEdit, RebaseOnANewReference) {
  TRonchiImageSet set;
  const double turns[] = {0, 45, 90, -90};
  for (int i = 0; i < 4; ++i) {
    set.Items.push_back(MeasuredEntry(0, 128, 128, 100, i + 1));
    set.Item(i).GratingTurnDeg = turns[i];
  }
  EXPECT_EQ(RebaseReference(set, 2), "Image 3 is the reference now (grating turns re-based).");
  EXPECT_EQ(set.RefIndex, 2);
  // Each turn loses the 90 degrees of the new reference: 0 becomes -90 and 45 becomes -45. The
  // last one goes from -90 to -180 and stays there; it is not wrapped round to 180.
  EXPECT_EQ(set.Item(0).GratingTurnDeg, -90);
  EXPECT_EQ(set.Item(1).GratingTurnDeg, -45);
  EXPECT_EQ(set.Item(2).GratingTurnDeg, 0);
  EXPECT_EQ(set.Item(3).GratingTurnDeg, -180);
  // Index 4 is one past the last image. The empty message is the sign of refusal, and the
  // reference stays where it was.
  EXPECT_EQ(RebaseReference(set, 4), "");
  EXPECT_EQ(set.RefIndex, 2);
}

TEST(RonchiSetEdit, EntryEdits) {
  TRonchiImageEntry e;
  e.Side = kSideUnknown;
  e.SideByFit = true;
  EXPECT_FALSE(SetEntrySide(e, 2));  // unchanged side: nothing entered
  EXPECT_TRUE(e.SideByFit);
  EXPECT_TRUE(SetEntrySide(e, 1));
  EXPECT_TRUE(e.SideEntered);
  EXPECT_FALSE(e.SideByFit);
  EXPECT_TRUE(SetEntrySide(e, 7));  // clamped to unknown
  EXPECT_EQ(e.Side, kSideUnknown);
  EXPECT_FALSE(e.SideEntered);

  struct TCase { const char* Text; bool Distance, Turn; double Value; };
  constexpr TCase kCases[] = {{"2,5", true, true, 2.5},   {"0", true, true, 0},        {"1000", true, false, 1000},
                              {"1000.01", false, false, 0}, {"-1", false, true, -1},   {"180", true, true, 180},
                              {"-180", false, true, -180},  {"180.5", true, false, 180.5}, {"x", false, false, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    TRonchiImageEntry d;
    // Both fields start at 7, a value no row of the table enters, so a refused text that still
    // changed a field would show.
    d.DistanceMm = d.GratingTurnDeg = 7;
    EXPECT_EQ(SetEntryDistance(d, c.Text), c.Distance);
    EXPECT_EQ(d.DistanceMm, c.Distance ? c.Value : 7);
    EXPECT_EQ(SetEntryGratingTurn(d, c.Text), c.Turn);
    EXPECT_EQ(d.GratingTurnDeg, c.Turn ? c.Value : 7);
  }

  // Out-of-range indexes go to the nearest end of the list: 5 becomes the last orientation and -1
  // the first.
  EXPECT_TRUE(SetEntryOrientation(e, 5));
  EXPECT_EQ(e.Orientation, kOrientCamera);
  EXPECT_TRUE(SetEntryOrientation(e, -1));
  EXPECT_EQ(e.Orientation, kOrientAuto);
  // 90 is already the camera turn of a fresh entry, so nothing changes and the answer is false. Of
  // the other two, -90 is taken and -45 is refused.
  EXPECT_FALSE(SetEntryCameraTurn(e, 90));
  EXPECT_TRUE(SetEntryCameraTurn(e, -90));
  EXPECT_EQ(e.CameraTurnDeg, -90);
  EXPECT_FALSE(SetEntryCameraTurn(e, -45));
  EXPECT_TRUE(SetEntryEnabled(e, false));
  EXPECT_FALSE(e.Enabled);

  TRonchiImageSet set;
  set.Items.push_back(MeasuredEntry(0));
  EXPECT_FALSE(SetEntryPupil(set, 0, 10, 10, 0));
  EXPECT_FALSE(SetEntryPupil(set, 0, 10, 10, -3));
  EXPECT_FALSE(set.Item(0).ManualPupil);
}

TEST(RonchiSetEdit, AddImages) {
  TScratchFolder folder("setedit");
  // Reference lines at 0 deg; the second image's lines are perpendicular
  // while its turn is entered as 0, so the 70 degree rule sets the turn to 90.
  const TRonchiSimScene scene = SmallScene({0, 90, 40});
  const std::string a = WriteSimPng(scene, 0, folder.Path(), "a.png");
  const std::string b = WriteSimPng(scene, 1, folder.Path(), "b.png");
  const std::string c = WriteSimPng(scene, 2, folder.Path(), "c.png");
  TRonchiImageSet set;
  std::vector<std::string> tried;
  TRonchiAddResult added = AddImages(set, {a, folder.File("missing.png"), b, c},
                                     [&](int index, int count, const std::string& file) {
                                       EXPECT_EQ(count, 4);
                                       // The callback comes once per file, in list order and with
                                       // a zero-based index, for the missing file too.
                                       EXPECT_EQ(index, int(tried.size()));
                                       tried.push_back(file);
                                     });
  EXPECT_EQ(tried, (std::vector<std::string>{a, folder.File("missing.png"), b, c}));
  EXPECT_EQ(added.Added, 3);
  EXPECT_EQ(set.Count(), 3);
  EXPECT_EQ(added.Selected, 2);
  // A failing file does not stop the ones after it; its bare name, without the folder, opens the
  // message.
  EXPECT_EQ(added.Message.rfind("missing.png: ", 0), 0u) << added.Message;
  EXPECT_EQ(added.Status, added.Message);
  for (const auto& e : set.Items) {
    EXPECT_TRUE(e.Analysed) << e.Message;
    EXPECT_EQ(e.Side, kSideUnknown);
  }
  EXPECT_EQ(set.Item(1).GratingTurnDeg, 90);
  EXPECT_EQ(set.Item(1).Orientation, kOrientAuto);
  EXPECT_EQ(set.Item(2).GratingTurnDeg, 0);  // 40 deg: a warning, but left as entered
  EXPECT_NE(set.Item(2).OrientWarning, "");

  TRonchiImageSet one;
  added = AddImages(one, {a});
  EXPECT_EQ(added.Status,
            "1 image(s) added - 1 in the set. Check the side of focus, the grating distance and the grating turn of "
            "every image, then Analyze.");

  // A full set takes nothing more, and the files after the first refused one are not tried.
  TRonchiImageSet full;
  for (int i = 0; i < 8; ++i) full.Items.push_back(MeasuredEntry(0, 128, 128, 100, i + 1));
  // Neither the count nor the message depends on ninth.png existing: the limit of 8 is reported,
  // not a missing file.
  added = AddImages(full, {folder.File("ninth.png"), a});
  EXPECT_EQ(full.Count(), 8);
  EXPECT_EQ(added.Added, 0);
  EXPECT_EQ(added.Status, "At most 8 images can be in a set - ninth.png not added.");

  // A set file in the list is handed back to be opened; nothing is added.
  TRonchiImageSet other;
  // No such file was written, so the name alone marks it as a set file, and the mixed-case
  // extension counts. The image after it is not added either.
  added = AddImages(other, {folder.File("x.RonchiSet"), a});
  EXPECT_EQ(added.SetFile, folder.File("x.RonchiSet"));
  EXPECT_EQ(other.Count(), 0);
}

// Added in the order near-null, clear, clear (as three photos of one session
// often are): the near-null picture shows no line direction, so the next
// image, with clear lines, becomes the reference, and the third image's
// perpendicular lines are checked against it.
TEST(RonchiSetEdit, AddImagesNeverKeepsAReferenceWithoutLineDirection) {
  TScratchFolder folder("setedit-ref");
  TRonchiSimScene scene = SmallScene({30, 115, 25});
  scene.Modes = {{4, 0, 250}};
  scene.Photometry.ReadNoise = 0.01;
  scene.Photometry.Seed = 3;
  scene.Images[0].Distance = -0.5;  // 1.6 lines, blurred into noise
  scene.Images[0].LineBlur = 0.5;
  const std::string a = WriteSimPng(scene, 0, folder.Path(), "a.png");
  const std::string b = WriteSimPng(scene, 1, folder.Path(), "b.png");
  const std::string c = WriteSimPng(scene, 2, folder.Path(), "c.png");

  // One call (the window's Add images) and one call per image (the command line's new-set) agree.
  TRonchiImageSet together, oneByOne;
  const TRonchiAddResult added = AddImages(together, {a, b, c});
  for (const std::string& file : {a, b, c}) AddImages(oneByOne, {file});
  for (TRonchiImageSet* set : {&together, &oneByOne}) {
    ASSERT_EQ(set->Count(), 3);
    for (const auto& e : set->Items) ASSERT_TRUE(e.Analysed) << e.Message;
    ASSERT_TRUE(LineDirectionUndetermined(set->Item(0).Frame)) << set->Item(0).Message;
    EXPECT_EQ(set->RefIndex, 1);
    EXPECT_EQ(set->Item(1).GratingTurnDeg, 0);
    EXPECT_EQ(set->Item(2).GratingTurnDeg, 90);  // lines 90 deg from b's
    EXPECT_NE(set->Item(0).OrientWarning.find("its grating turn (0 deg) cannot be checked"), std::string::npos);
    EXPECT_EQ(set->Item(1).OrientWarning, "");
    EXPECT_EQ(set->Item(2).OrientWarning, "");
  }
  EXPECT_NE(added.Status.find("Image 2 is the reference now (grating turns re-based): its lines are the clearest"),
            std::string::npos)
      << added.Status;
  EXPECT_NE(added.Status.find("the line direction of image 1 is undetermined."), std::string::npos) << added.Status;

  // The near-null picture alone stays the reference, but not silently: the
  // status line and its orientation warning (the grid's "CHECK ORIENT.") say so.
  TRonchiImageSet alone;
  const TRonchiAddResult only = AddImages(alone, {a});
  EXPECT_EQ(alone.RefIndex, 0);
  EXPECT_EQ(only.Status,
            "1 image(s) added - 1 in the set. Check the side of focus, the grating distance and the grating turn of "
            "every image, then Analyze. The line direction of the reference image 1 is undetermined (near the null?): "
            "add an image with clear lines, it becomes the reference.");
  EXPECT_EQ(alone.Item(0).OrientWarning.rfind("The line direction of the reference image is undetermined", 0), 0u)
      << alone.Item(0).OrientWarning;
}
