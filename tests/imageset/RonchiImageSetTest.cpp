#include "imageset/RonchiImageSet.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "core/RonchiParallel.h"
#include "imageset/RonchiSetCheck.h"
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

namespace {

// Two 640 x 480 Ronchigrams, lines at 10 and 100 degrees, written into
// Folder and entered in a set with their set-up.
TRonchiImageSet TwoImageSet(const TScratchFolder& folder, bool keepImages) {
  TRonchiSimScene scene = SmallScene({10, 100});
  scene.Camera.Width = 640;
  scene.Camera.Height = 480;
  scene.Camera.CentreX = 330.5;
  scene.Camera.CentreY = 236.25;
  scene.Camera.Radius = 190;
  TRonchiImageSet set;
  set.KeepImages = keepImages;
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "img" + std::to_string(i + 1) + ".png";
    set.Add(std::filesystem::exists(folder.File(name)) ? folder.File(name) : WriteSimPng(scene, i, folder.Path(), name));
    set.Item(i).DistanceMm = 2.5;
  }
  set.Item(1).GratingTurnDeg = 90;
  set.Item(1).Orientation = kOrientGrating;
  return set;
}

TRonchiFrame WithoutImage(TRonchiFrame frame) {
  frame.Image = TDoubleImage();
  return frame;
}

}  // namespace

// A measured entry keeps no decoded planes; without KeepImages it keeps
// only the pupil region of its analysed image, and the fit gets the same
// bits from it as from the whole images.
TEST(RonchiImageSet, EntriesKeepWhatTheFitReads) {
  TScratchFolder folder("imageset");
  TRonchiImageSet whole = TwoImageSet(folder, true), lean = TwoImageSet(folder, false);
  ASSERT_EQ(whole.AnalyseAll(), 0) << whole.Item(0).Message;
  ASSERT_EQ(lean.AnalyseAll(), 0) << lean.Item(0).Message;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TRonchiImageEntry &w = whole.Item(i), &l = lean.Item(i);
    for (const TRonchiImageEntry* e : {&w, &l}) {
      EXPECT_TRUE(e->Raw.Red.Empty() && e->Raw.Green.Empty() && e->Raw.Blue.Empty());
      EXPECT_EQ(e->Raw.Info, "PNG 640x480, mono, 16 bit");
      EXPECT_EQ(e->Source.Width, 640);
      EXPECT_NE(e->Source.PixelHash, 0u);
    }
    EXPECT_EQ(Width(w.Image), 640);
    EXPECT_EQ(Width(w.Frame.Image), 640);
    EXPECT_TRUE(w.PupilRegion.Pixels.empty());
    EXPECT_TRUE(l.Image.Empty());
    EXPECT_TRUE(l.Frame.Image.Empty());
    EXPECT_GT(l.PupilRegion.Pixels.size(), 0u);
    EXPECT_LT(l.PupilRegion.Pixels.size(), w.Frame.Image.Size());
    EXPECT_EQ(WithoutImage(l.Frame), WithoutImage(w.Frame));
    // The views' preview: the analysed image itself, as it is smaller than a preview's side.
    EXPECT_EQ(l.PreviewStep, 1);
    EXPECT_EQ(l.Preview, w.Frame.Image);
    EXPECT_EQ(w.PreviewStep, 0);
    EXPECT_TRUE(w.Preview.Empty());
    EXPECT_EQ(l.Message, w.Message);
    EXPECT_EQ(l.Source, w.Source);
    // A zoomed view reads the analysed image again: the same pixels.
    TDoubleImage picture;
    std::string message;
    ASSERT_TRUE(lean.ReadEntryPicture(i, picture, message)) << message;
    EXPECT_EQ(picture, w.Frame.Image);
  }
  TRonchiFitInput a, b;
  std::string error;
  ASSERT_TRUE(BuildFitInput(whole, a, error)) << error;
  ASSERT_TRUE(BuildFitInput(lean, b, error)) << error;
  EXPECT_EQ(a.Observations, b.Observations);
  EXPECT_EQ(a.Options, b.Options);
}

// The preview's reduction: the mean of each block, narrower blocks at the
// right and bottom edges.
TEST(RonchiImageSet, BlockMeanImage) {
  TDoubleImage image(3, 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) image.At(y, x) = 10 * y + x;
  const TDoubleImage reduced = BlockMeanImage(image, 2);
  ASSERT_EQ(Width(reduced), 3);
  ASSERT_EQ(Height(reduced), 2);
  EXPECT_EQ(reduced.At(0, 0), (0 + 1 + 10 + 11) / 4.0);
  EXPECT_EQ(reduced.At(0, 2), (4 + 14) / 2.0);
  EXPECT_EQ(reduced.At(1, 1), (22 + 23) / 2.0);
  EXPECT_EQ(reduced.At(1, 2), 24);
  EXPECT_EQ(BlockMeanImage(image, 1), image);
}

// Measuring again reads the file again; a file that changed since it was
// loaded is said, both to a new measurement and to a view that asks for
// the full-resolution image.
TEST(RonchiImageSet, MeasuringAgainReadsTheUnchangedFile) {
  TScratchFolder folder("imageset");
  TRonchiImageSet whole = TwoImageSet(folder, true), lean = TwoImageSet(folder, false);
  ASSERT_EQ(whole.AnalyseAll(), 0);
  ASSERT_EQ(lean.AnalyseAll(), 0);
  const TRonchiFrame first = lean.Item(0).Frame;
  ASSERT_TRUE(lean.AnalyseEntry(0, false)) << lean.Item(0).Message;
  EXPECT_EQ(lean.Item(0).Frame, first);
  TDoubleImage image;
  std::string message;
  ASSERT_TRUE(lean.ReadEntryImage(0, image, message)) << message;
  EXPECT_EQ(image, whole.Item(0).Image);
  ASSERT_TRUE(whole.ReadEntryImage(0, image, message)) << message;
  EXPECT_EQ(image, whole.Item(0).Image);

  // The second image's file is written over with the first one's pixels.
  std::filesystem::copy_file(folder.File("img1.png"), folder.File("img2.png"),
                             std::filesystem::copy_options::overwrite_existing);
  const std::string changed = "img2.png has changed since it was loaded - open it again to measure the new file.";
  // The whole image kept is still the one measured; a lean entry has to read it.
  EXPECT_TRUE(whole.ReadEntryImage(1, image, message));
  EXPECT_FALSE(lean.ReadEntryImage(1, image, message));
  EXPECT_EQ(message, changed);
  for (TRonchiImageSet* set : {&whole, &lean}) {
    EXPECT_FALSE(set->AnalyseEntry(1, false));
    EXPECT_EQ(set->Item(1).Message, changed);
    EXPECT_FALSE(set->Item(1).Analysed);
  }
  // Loading the file again takes the new file.
  ASSERT_TRUE(lean.LoadEntry(1));
  ASSERT_TRUE(lean.AnalyseEntry(1, true)) << lean.Item(1).Message;
  EXPECT_EQ(WithoutImage(lean.Item(1).Frame), WithoutImage(lean.Item(0).Frame));
}

// Taking the channel out of the planes gives the bits of selecting a copy,
// for every channel of a colour image and for a mono one, and leaves no planes.
TEST(RonchiImageSet, TakeChannelGivesTheSelectedChannel) {
  TRonchiRawImage colour;
  colour.IsColour = true;
  colour.FullScale = 1;
  for (TDoubleImage* plane : {&colour.Red, &colour.Green, &colour.Blue}) *plane = TDoubleImage(37, 53);
  for (int i = 0; i < 37 * 53; ++i) {
    colour.Red.Data[size_t(i)] = std::sin(0.37 * i) * 0.5 + 0.5;
    colour.Green.Data[size_t(i)] = std::fmod(0.011 * i * i, 1.0);
    colour.Blue.Data[size_t(i)] = 1.0 / (1 + i);
  }
  TRonchiRawImage mono;
  mono.Red = colour.Green;
  mono.FullScale = 1;
  struct TCase { const char* Name; const TRonchiRawImage* Raw; int Channel; };
  const TCase kCases[] = {{"luminance", &colour, kChannelLuminance}, {"red", &colour, kChannelRed},
                          {"green", &colour, kChannelGreen},         {"blue", &colour, kChannelBlue},
                          {"automatic", &colour, kChannelAuto},      {"mono", &mono, kChannelRed}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TDoubleImage expected, got;
    int expectedUsed = -1, used = -1;
    ASSERT_TRUE(SelectChannel(*c.Raw, c.Channel, expected, expectedUsed));
    TRonchiRawImage taken = *c.Raw;
    ASSERT_TRUE(TakeChannel(taken, c.Channel, got, used));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(used, expectedUsed);
    EXPECT_TRUE(taken.Red.Empty() && taken.Green.Empty() && taken.Blue.Empty());
    EXPECT_FALSE(TakeChannel(taken, c.Channel, got, used));
  }
  // A plane held alone (as loading for one channel leaves it) is taken; a
  // plane that is not held is refused with nothing changed.
  for (const int channel : {kChannelRed, kChannelGreen, kChannelBlue}) {
    SCOPED_TRACE(ChannelName(channel));
    TRonchiRawImage alone = colour;
    TDoubleImage* planes[3] = {&alone.Red, &alone.Green, &alone.Blue};
    for (int i = 0; i < 3; ++i)
      if (kChannelRed + i != channel) *planes[i] = TDoubleImage();
    const TRonchiRawImage held = alone;
    TDoubleImage expected, got;
    int expectedUsed = -1, used = -1;
    ASSERT_TRUE(SelectChannel(colour, channel, expected, expectedUsed));
    const int other = channel == kChannelRed ? kChannelGreen : kChannelRed;
    EXPECT_FALSE(TakeChannel(alone, other, got, used));
    EXPECT_EQ(alone, held);
    ASSERT_TRUE(TakeChannel(alone, channel, got, used));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(used, expectedUsed);
  }
}

// The images in flight are limited by the memory budget beside what the
// results keep, not only by the threads, and never exceed kImagesInFlight.
TEST(RonchiImageSet, MemoryBudgetLimitsTheJobsInFlight) {
  constexpr std::uint64_t kMb = std::uint64_t(1) << 20;
  struct TCase { const char* Name; const char* BudgetMb; std::uint64_t Kept; int MaxInFlight; };
  const TCase kCases[] = {{"one job fits", "3", 0, 1}, {"two fit", "5", 0, 2}, {"the results take the room", "64", 62 * kMb, 1},
                          {"room for all: two images at once", "64", 0, kImagesInFlight}};
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    setenv("RONCHI_MEMORY_MB", c.BudgetMb, 1);
    std::atomic<int> inFlight{0}, most{0};
    std::vector<int> done(6, 0);
    RunEntryJobs(
        6,
        [&](int j) {
          const int now = ++inFlight;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          done[size_t(j)] = 1;
          --inFlight;
        },
        [](int) {}, std::vector<std::uint64_t>(6, 2 * kMb), c.Kept);
    unsetenv("RONCHI_MEMORY_MB");
    EXPECT_EQ(done, std::vector<int>(6, 1));
    EXPECT_LE(most.load(), c.MaxInFlight);
    if (ThreadLimit() >= 2) EXPECT_EQ(most.load(), c.MaxInFlight);
  }
}
