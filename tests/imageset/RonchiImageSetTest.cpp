/*
 * Exercises a set of Ronchi images from the outside: the words for its enumerations, the list
 * edits that must keep the reference index on the same image, and the path of an entry from file
 * to loaded pixels to measured pupil and line direction. Simulated pictures of known geometry are
 * written into a scratch folder, so measured values can be held against the values that made them.
 * LoadEntry has to succeed before AnalyseEntry can, while AnalyseAll does the loading itself.
 * Failures come back as a false result or a count, with the reason left in the entry's Message.
 */
#include "imageset/RonchiImageSet.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cmath>
#include <string>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

// The names stand for no files, so such a set suits the list operations only. The number in a name
// keeps the original position readable after a move or delete. Count must not exceed 8, because
// the result of Add is not looked at here and a full set takes no more.
TRonchiImageSet SetOfNames(int count) {
  TRonchiImageSet set;
  for (int i = 0; i < count; ++i) set.Add(StrFormat("f%d", i));
  return set;
}

// Reduces the set to its file names, so that a whole order can be compared in one expectation.
std::vector<std::string> Names(const TRonchiImageSet& set) {
  std::vector<std::string> names;
  for (const auto& e : set.Items) names.push_back(e.File);
  return names;
}

}  // namespace

TEST(RonchiImageSet, EnumerationWords) {
  EXPECT_EQ(SideWord(0), "before");
  EXPECT_EQ(SideWord(1), "behind");
  EXPECT_EQ(SideWord(2), "auto");
  EXPECT_EQ(OrientationWord(1), "grating");
  EXPECT_EQ(OrientationWord(2), "camera");
  EXPECT_EQ(ChannelWord(4), "blue");
  // Each word goes through all three parsers, so a row also proves that a word of one enumeration
  // gives 0 in the other two: "Red" is channel 2 but side 0 and orientation 0. Case does not
  // matter, and an empty or unrecognised word gives 0 instead of an error.
  struct TCase { const char* Word; int Side, Orientation, Channel; };
  constexpr TCase kCases[] = {
      {"before", 0, 0, 0},   {"BEHIND", 1, 0, 0}, {"Extra", 1, 0, 0},    {"auto", 2, 0, 0},
      {"unknown", 2, 0, 0},  {"grating", 0, 1, 0}, {"Camera", 0, 2, 0},  {"luminance", 0, 0, 1},
      {"Red", 0, 0, 2},      {"green", 0, 0, 3},   {"BLUE", 0, 0, 4},    {"intra", 0, 0, 0},
      {"", 0, 0, 0},         {"purple", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Word);
    EXPECT_EQ(SideFromWord(c.Word), c.Side);
    EXPECT_EQ(OrientationFromWord(c.Word), c.Orientation);
    EXPECT_EQ(ChannelFromWord(c.Word), c.Channel);
  }
}

TEST(RonchiImageSet, ItemOutOfRangeAndFullSet) {
  TRonchiImageSet set = SetOfNames(8);
  try {
    // Valid indices are 0 to 7 here, so 8 is the first one past the end.
    set.Item(8);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Ronchi image set: index 8 out of range");
  }
  EXPECT_THROW(set.Item(-1), std::runtime_error);
  // A full set refuses by returning -1 and stays unchanged; it does not throw as Item does.
  EXPECT_EQ(set.Add("ninth"), -1);
  EXPECT_EQ(set.Count(), 8);
  TRonchiImageSet fresh;
  EXPECT_EQ(fresh.Add("a"), 0);
  const TRonchiImageEntry& e = fresh.Item(0);
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.Side, kSideBefore);
  EXPECT_EQ(e.CameraTurnDeg, 90);
  EXPECT_FALSE(e.Loaded);
}

TEST(RonchiImageSet, ReferenceFollowsItsImage) {
  // With Move set, A is the old and B the new position. Otherwise A is the position to delete and
  // B is ignored.
  struct TCase { const char* Name; int Ref; bool Move; int A, B; std::vector<std::string> Order; int NewRef; };
  // The reference must stay on its image, not on its number. Moving f0 from 0 to 3 with f2 as
  // reference slides f2 from 2 to 1, so the index becomes 1. Deleting the reference itself falls
  // back to index 0, not to a neighbour, and an edit out of range changes neither order nor
  // reference.
  const TCase cases[] = {
      {"delete the reference", 2, false, 2, 0, {"f0", "f1", "f3"}, 0},
      {"delete before the reference", 2, false, 0, 0, {"f1", "f2", "f3"}, 1},
      {"delete after the reference", 1, false, 3, 0, {"f0", "f1", "f2"}, 1},
      {"delete out of range", 1, false, 4, 0, {"f0", "f1", "f2", "f3"}, 1},
      {"delete the last, which is the reference", 3, false, 3, 0, {"f0", "f1", "f2"}, 0},
      {"move the reference", 1, true, 1, 3, {"f0", "f2", "f3", "f1"}, 3},
      {"move across the reference forward", 2, true, 0, 3, {"f1", "f2", "f3", "f0"}, 1},
      {"move across the reference backward", 1, true, 3, 0, {"f3", "f0", "f1", "f2"}, 2},
      {"move behind the reference", 0, true, 1, 3, {"f0", "f2", "f3", "f1"}, 0},
      {"move out of range", 1, true, 1, 4, {"f0", "f1", "f2", "f3"}, 1},
      {"move onto itself", 1, true, 2, 2, {"f0", "f1", "f2", "f3"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set = SetOfNames(4);
    set.SetReference(c.Ref);
    if (c.Move)
      set.Move(c.A, c.B);
    else
      set.Delete(c.A);
    EXPECT_EQ(Names(set), c.Order);
    EXPECT_EQ(set.RefIndex, c.NewRef);
  }
  TRonchiImageSet set = SetOfNames(3);
  // The index is clamped into the set: with 3 images 7 becomes 2 and -3 becomes 0. An empty set
  // has no last index to clamp to and gives 0.
  set.SetReference(7);
  EXPECT_EQ(set.RefIndex, 2);
  set.SetReference(-3);
  EXPECT_EQ(set.RefIndex, 0);
  set.Clear();
  set.SetReference(2);
  EXPECT_EQ(set.RefIndex, 0);
}

TEST(RonchiImageSet, LoadsAndMeasuresAPicture) {
  TScratchFolder folder("imageset");
  const TRonchiSimScene scene = SmallScene({30});
  TRonchiImageSet set;
  set.Add(WriteSimPng(scene, 0, folder.Path(), "a.png"));
  // Analysis does not load the file on its own; it refuses and says so in Message.
  EXPECT_FALSE(set.AnalyseEntry(0, true));
  EXPECT_EQ(set.Item(0).Message, "Image not loaded.");
  ASSERT_TRUE(set.LoadEntry(0)) << set.Item(0).Message;
  EXPECT_EQ(set.Item(0).Message, set.Item(0).Raw.Info);
  ASSERT_TRUE(set.AnalyseEntry(0, true)) << set.Item(0).Message;
  const TRonchiImageEntry& e = set.Item(0);
  EXPECT_TRUE(e.Analysed);
  EXPECT_NEAR(e.PupilR, 100, 1.5);
  // 127.5 is the middle of the pixel indices 0 to 255.
  EXPECT_NEAR(e.PupilX, 127.5, 1.5);
  EXPECT_NEAR(e.Frame.LineNormal, 30, 1.0);
  // A search with rfind from position 0 that returns 0 means "starts with". The expected text is
  // formatted from the entry's own fields, so message and fields must agree, while further text
  // may follow.
  EXPECT_EQ(e.Message.rfind(StrFormat("channel luminance; pupil r %.1f px; %.1f lines across, normal %.1f deg",
                                      e.Frame.Radius, e.Frame.LinesAcross, e.Frame.LineNormal),
                            0),
            0u)
      << e.Message;
}

TEST(RonchiImageSet, ManualPupilRules) {
  TScratchFolder folder("imageset");
  TRonchiImageSet set;
  set.Add(WriteSimPng(SmallScene({0}), 0, folder.Path(), "a.png"));
  ASSERT_TRUE(set.LoadEntry(0));
  // A reference into the set: edits made through it reach the next AnalyseEntry, and its results
  // are read back the same way.
  TRonchiImageEntry& e = set.Item(0);
  // A manual pupil of radius 0 is not used: the automatic detection runs.
  e.ManualPupil = true;
  e.PupilX = e.PupilY = 50;
  e.PupilR = 0;
  ASSERT_TRUE(set.AnalyseEntry(0, false)) << e.Message;
  EXPECT_NEAR(e.PupilR, 100, 1.5);
  EXPECT_TRUE(e.ManualPupil);
  // A manual circle is kept as given.
  e.PupilX = 126;
  e.PupilY = 129;
  e.PupilR = 95;
  ASSERT_TRUE(set.AnalyseEntry(0, false)) << e.Message;
  // Compared exactly, since a manual circle passes through without any detection that could shift
  // it.
  EXPECT_EQ(e.Frame.Radius, 95);
  EXPECT_EQ(e.PupilX, 126);
  EXPECT_TRUE(e.ManualPupil);
  // The automatic pupil replaces it and clears the manual flag.
  ASSERT_TRUE(set.AnalyseEntry(0, true));
  EXPECT_FALSE(e.ManualPupil);
  EXPECT_NEAR(e.PupilR, 100, 1.5);
}

TEST(RonchiImageSet, AnalyseAllCountsEnabledFailuresOnly) {
  TScratchFolder folder("imageset");
  TRonchiImageSet set;
  set.Add(WriteSimPng(SmallScene({0}), 0, folder.Path(), "a.png"));
  set.Add(folder.File("missing-but-off.png"));
  // The file of this entry does not exist. Being switched off, it is not even tried, so it counts
  // as no failure and gets no message.
  set.Item(1).Enabled = false;
  EXPECT_EQ(set.AnalyseAll(), 0);
  EXPECT_TRUE(set.Item(0).Analysed);
  EXPECT_FALSE(set.Item(1).Loaded);
  EXPECT_TRUE(set.Item(1).Message.empty());
  set.Add(folder.File("missing.png"));
  std::vector<int> reported;  // the progress names each enabled entry before it is loaded
  // The count passed to the callback is the size of the whole set, 3, including the entry that is
  // switched off; the index is the position in the set. The indices therefore run 0, 2 and leave a
  // gap.
  EXPECT_EQ(set.AnalyseAll([&](int index, int count, const std::string& file) {
    EXPECT_EQ(count, 3);
    EXPECT_EQ(file, set.Item(index).File);
    reported.push_back(index);
  }), 1);
  EXPECT_EQ(reported, (std::vector<int>{0, 2}));
  EXPECT_FALSE(set.Item(2).Loaded);
  EXPECT_NE(set.Item(2).Message.find("missing.png"), std::string::npos) << set.Item(2).Message;
}

TEST(RonchiImageSet, CalibrationWithoutFileFailsEveryMeasurement) {
  TScratchFolder folder("imageset");
  TRonchiImageSet set;
  set.Settings.DarkEnabled = true;
  set.Add(WriteSimPng(SmallScene({0}), 0, folder.Path(), "a.png"));
  // Both entries name the same readable picture, so only the missing dark file can make them fail.
  set.Add(folder.File("a.png"));
  EXPECT_EQ(set.AnalyseAll(), 2);
  for (const auto& e : set.Items) {
    EXPECT_TRUE(e.Loaded);
    EXPECT_FALSE(e.Analysed);
    EXPECT_EQ(e.Message, "Dark frame: choose the file.");
  }
  // CalibValid also holds after a build that failed; whether it failed is told by CalibMessage.
  EXPECT_TRUE(set.CalibValid);
  EXPECT_EQ(set.CalibMessage, "Dark frame: choose the file.");
}

TEST(RonchiImageSet, DarkFrameIsAppliedAndReused) {
  TScratchFolder folder("imageset");
  const TRonchiSimScene scene = SmallScene({0});
  TRonchiImageSet set;
  set.Add(WriteSimPng(scene, 0, folder.Path(), "a.png"));
  ASSERT_TRUE(set.LoadEntry(0));
  std::string message;
  ASSERT_TRUE(WriteSimImage(folder.File("dark.png"), TDoubleImage(256, 256, 500.0), 16, message)) << message;
  set.Settings.DarkEnabled = true;
  set.Settings.DarkFile = folder.File("dark.png");
  ASSERT_TRUE(set.AnalyseEntry(0, true)) << set.Item(0).Message;
  EXPECT_TRUE(set.Item(0).Calibrated);
  EXPECT_NE(set.Item(0).Message.find("; dark frame subtracted"), std::string::npos) << set.Item(0).Message;
  EXPECT_TRUE(set.CalibValid);
  EXPECT_EQ(set.CalibMessage, "");
  EXPECT_EQ(set.CalibFilesUsed[vckDark], std::vector<std::string>{folder.File("dark.png")});

  // Another choice is built anew: a dark of another size fails the measurement, not the loading.
  ASSERT_TRUE(WriteSimImage(folder.File("small.png"), TDoubleImage(100, 120, 500.0), 16, message)) << message;
  // Changing the setting is enough to get the new dark used; no reset is called in between.
  set.Settings.DarkFile = folder.File("small.png");
  EXPECT_FALSE(set.AnalyseEntry(0, true));
  EXPECT_TRUE(set.Item(0).Loaded);
  EXPECT_EQ(set.Item(0).Message.rfind("Dark frame: ", 0), 0u) << set.Item(0).Message;
  EXPECT_NE(set.Item(0).Message.find("different size"), std::string::npos) << set.Item(0).Message;

  // A colour dark does not fit a mono image.
  QImage colour(256, 256, QImage::Format_RGB32);
  colour.fill(qRgb(10, 20, 30));
  ASSERT_TRUE(colour.save(QString::fromStdString(folder.File("colour.png"))));
  set.Settings.DarkFile = folder.File("colour.png");
  EXPECT_FALSE(set.AnalyseEntry(0, true));
  EXPECT_EQ(set.Item(0).Message, "Dark frame: colour / mono differs from the image.");

  // A file that cannot be read.
  set.Settings.DarkFile = folder.File("none.png");
  EXPECT_FALSE(set.AnalyseEntry(0, true));
  EXPECT_EQ(set.Item(0).Message.rfind("Dark frame: ", 0), 0u);
  EXPECT_EQ(set.CalibMessage, set.Item(0).Message);
}

// A phone photo under a red LED: the red plane is clipped at full scale over
// the whole pupil (and bright outside it), the bands show only in green and
// blue. The automatic channel must measure a plane that holds the bands and
// say why it left red out.
TEST(RonchiImageSet, AutomaticChannelSkipsAPlaneClippedOverThePupil) {
  TScratchFolder folder("imageset");
  TRonchiSimScene scene = SmallScene({30});
  // The simulated values go into 8 bit colour channels below, so the camera has to deliver 8 bit
  // values.
  scene.Camera.BitDepth = 8;
  const TRonchiSimImage sim = SimulateRonchigram(scene, 0);
  QImage picture(256, 256, QImage::Format_RGB32);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const bool inside = std::hypot(x - 127.5, y - 127.5) <= 100;
      const int bands = int(sim.Image[y][size_t(x)]);
      // Blue is green plus 12, capped at 255 because qRgb keeps only the low 8 bits: 250 + 12 =
      // 262 would wrap to 6 and draw false dark bands.
      picture.setPixel(x, y, qRgb(inside ? 255 : 20, bands, std::min(255, bands + 12)));
    }
  const std::string path = folder.Path() + "/red-led.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));

  TRonchiImageSet set;
  set.Add(path);
  ASSERT_TRUE(set.LoadEntry(0)) << set.Item(0).Message;
  ASSERT_TRUE(set.Item(0).Raw.IsColour);
  ASSERT_TRUE(set.AnalyseEntry(0, true)) << set.Item(0).Message;
  const TRonchiImageEntry& e = set.Item(0);
  // Both planes hold the same bands, so either choice is right.
  EXPECT_TRUE(e.ChannelUsed == kChannelGreen || e.ChannelUsed == kChannelBlue) << e.ChannelUsed;
  EXPECT_NEAR(e.PupilR, 100, 1.5);
  EXPECT_NEAR(e.Frame.LineNormal, 30, 1.0);
  EXPECT_NE(e.Message.find(" (auto: red clipped at full scale over the pupil"), std::string::npos) << e.Message;

  set.Item(0).Channel = kChannelRed;  // asked for, red is measured and no reason is given
  // The result is left unchecked: only the channel used and the message matter here, not whether a
  // plane without bands can be measured.
  set.AnalyseEntry(0, true);
  EXPECT_EQ(set.Item(0).ChannelUsed, kChannelRed);
  EXPECT_EQ(set.Item(0).Message.find("(auto:"), std::string::npos) << set.Item(0).Message;
}
