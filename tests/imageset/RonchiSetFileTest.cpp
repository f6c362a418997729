/*
 * Exercises how a Ronchi image set is written to and read from its INI-style text file. A typical
 * test builds a TRonchiImageSet in a scratch folder, calls SaveToFile, compares the raw text, then
 * reads it back with LoadFromFile. The loader has two forms that matter here: with a notes vector
 * it falls back to defaults and reports each mistake as a note, while without it an error note
 * makes the load fail. Saving goes through a temporary file beside the target and merges in what
 * other programs put into the old file. Most expected texts are exact, so key order, line numbers
 * and message wording are all pinned by these tests.
 */
#include "imageset/RonchiSetFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "imageset/RonchiSetKeys.h"
#include "imageset/RonchiSettings.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace fs = std::filesystem;

namespace {

// A set with a bit of everything the file stores.
TRonchiImageSet SampleSet(const std::string& folder) {
  // The folder comes without a trailing slash. The image and calibration names are only names:
  // nothing creates these files, because saving and loading a set works on the paths alone. Values
  // differ from the defaults wherever a test has to see that a key was really written and read.
  TRonchiImageSet set;
  set.Settings.ApertureMm = 203.2;
  set.Settings.Obstruction = 0.25;
  set.Settings.DoublePass = 1;
  set.Settings.PositionTolMm = 0.015;
  set.Settings.Trefoil = true;
  set.Settings.Validate = false;
  set.Settings.DarkEnabled = true;
  // The first dark frame lives in DarkFile and further ones in the vckDark list, so the file shows
  // them as File and Dark2. The other kinds have no such separate first file and their numbering
  // starts at 1, as in Flat1 and Bias1.
  set.Settings.DarkFile = folder + "/cal/dark1.fits";
  set.Settings.CalibFiles[vckDark] = {folder + "/cal/dark2.fits"};
  set.Settings.CalibFiles[vckFlat] = {folder + "/cal/flat1.fits", folder + "/cal/flat2.fits"};
  set.Settings.CalibFiles[vckBias] = {"/elsewhere/bias.fits"};
  set.Add(folder + "/img/a.fits");
  set.Add(folder + "/b.png");
  set.Add("/other/place/c.png");
  TRonchiImageEntry& a = set.Item(0);
  a.Side = kSideBehind;
  // The three images cover the three ways a side is stored. An entered side is written as Side
  // alone, the untouched default of the second image needs Side=before with SideEntered=0, and the
  // unknown side of the third becomes Side=auto.
  a.SideEntered = true;
  a.DistanceMm = 2.5;
  a.Channel = 3;
  TRonchiImageEntry& b = set.Item(1);
  b.GratingTurnDeg = 90;
  b.Orientation = kOrientCamera;
  b.CameraTurnDeg = -90;
  b.ManualPupil = true;
  b.PupilX = 120.5;
  b.PupilY = 131;
  b.PupilR = 99.25;
  b.Enabled = false;
  TRonchiImageEntry& c = set.Item(2);
  c.Side = kSideUnknown;
  // Indexes in memory start at 0 and numbers in the file at 1, so this reference appears as
  // Reference=2, which is [Image2].
  set.SetReference(1);
  return set;
}

// What a set holds that the file stores (measurements aside).
void ExpectSameStoredFields(const TRonchiImageSet& a, const TRonchiImageSet& b) {
  EXPECT_EQ(a.Settings, b.Settings);
  EXPECT_EQ(a.RefIndex, b.RefIndex);
  // A differing count has to stop here, since the loop indexes b.Items with a's count. ASSERT
  // leaves only this helper, so the calling test carries on after the failure is recorded.
  ASSERT_EQ(a.Count(), b.Count());
  for (int i = 0; i < a.Count(); ++i) {
    SCOPED_TRACE(i);
    const auto &x = a.Items[size_t(i)], &y = b.Items[size_t(i)];
    EXPECT_EQ(x.File, y.File);
    EXPECT_EQ(x.Enabled, y.Enabled);
    EXPECT_EQ(x.Channel, y.Channel);
    EXPECT_EQ(x.Side, y.Side);
    EXPECT_EQ(x.SideEntered, y.SideEntered);
    EXPECT_EQ(x.DistanceMm, y.DistanceMm);
    EXPECT_EQ(x.GratingTurnDeg, y.GratingTurnDeg);
    EXPECT_EQ(x.Orientation, y.Orientation);
    EXPECT_EQ(x.CameraTurnDeg, y.CameraTurnDeg);
    EXPECT_EQ(x.ManualPupil, y.ManualPupil);
    EXPECT_EQ(x.PupilX, y.PupilX);
    EXPECT_EQ(x.PupilR, y.PupilR);
  }
}

// Turns the exception of a failed save into its message, so tests can compare it as a string. An
// empty result means the save succeeded. Only std::runtime_error is caught; an exception of
// another type goes on to the test framework and fails the test.
std::string SaveError(const TRonchiImageSet& set, const std::string& path) {
  try {
    SaveToFile(set, path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// Follows the contract of the C rename function: -1 as the result and the reason in errno. It
// touches no file, so the temporary file and the target are both still there when the saver has to
// handle the failure.
int FailingRename(const char*, const char*) {
  errno = EIO;
  return -1;
}

}  // namespace

TEST(RonchiSetFile, WritesTheTableInOrder) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  SaveToFile(SampleSet(folder.Path()), path);
  // The text pins the conversions on the way out: an obstruction of 0.25 becomes 25 per cent,
  // channel 3 becomes green, index 1 becomes Reference=2. Keys that SampleSet never sets appear
  // with their defaults. PupilX to PupilR are present only where ManualPupil=1. The paths that
  // leave the folder are computed here, because the number of ".." steps depends on where the
  // scratch folder lies.
  const std::string expected =
      "[Set]\nVersion=1\nCount=3\nReference=2\n\n"
      "[Instrument]\nApertureMm=203.2\nFocalLengthMm=1000\nObstructionPct=25\nWavelengthNm=555\nDoublePass=1\n"
      "LinesPerMm=10\n\n"
      "[Analysis]\nPositionTolMm=0.015\nSamePositionTolMm=0.002\nAngleTolDeg=0.5\nTrefoil=1\nValidate=0\n"
      "ExcludeComa=0\nExcludeAstigmatism=0\nExcludeSpherical=0\n\n"
      "[Dark]\nEnabled=1\nFile=cal/dark1.fits\nDark2=cal/dark2.fits\nFlat1=cal/flat1.fits\nFlat2=cal/flat2.fits\n"
      "Bias1=" + fs::path("/elsewhere/bias.fits").lexically_relative(folder.Path()).generic_string() + "\n\n"
      "[Image1]\nFile=img/a.fits\nEnabled=1\nChannel=green\nSide=behind\nDistanceMm=2.5\nGratingTurnDeg=0\n"
      "Orientation=auto\nCameraTurnDeg=90\nManualPupil=0\n\n"
      "[Image2]\nFile=b.png\nEnabled=0\nChannel=auto\nSide=before\nSideEntered=0\nDistanceMm=0\nGratingTurnDeg=90\n"
      "Orientation=camera\nCameraTurnDeg=-90\nManualPupil=1\nPupilX=120.5\nPupilY=131\nPupilR=99.25\n\n"
      "[Image3]\nFile=" + fs::path("/other/place/c.png").lexically_relative(folder.Path()).generic_string() +
      "\nEnabled=1\nChannel=auto\nSide=auto\nDistanceMm=0\nGratingTurnDeg=0\nOrientation=auto\nCameraTurnDeg=90\n"
      "ManualPupil=0\n";
  EXPECT_EQ(ReadAll(path), expected);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Without calibration choices there is no Dark section.
  TRonchiImageSet plain;
  plain.Add(folder.File("a.png"));
  // This save goes over the file that still has a [Dark] section from the sample set. Sections of
  // other programs survive a save, but [Dark] belongs to the format and has to vanish once the set
  // has no calibration files.
  SaveToFile(plain, path);
  EXPECT_EQ(ReadAll(path).find("[Dark]"), std::string::npos);
}

TEST(RonchiSetFile, RoundTripIsByteIdentical) {
  TScratchFolder folder("setfile");
  const std::string first = folder.File("first.ronchiset"), second = folder.File("second.ronchiset");
  const TRonchiImageSet original = SampleSet(folder.Path());
  SaveToFile(original, first);
  TRonchiImageSet loaded;
  std::string error;
  ASSERT_TRUE(LoadFromFile(loaded, first, error)) << error;
  ExpectSameStoredFields(original, loaded);
  // The second file is new, so it can take nothing over from an older text: equal bytes prove that
  // the loaded set alone holds all that was written. The save over the first file then goes
  // through the merge with existing content, which must neither double nor reorder keys.
  SaveToFile(loaded, second);
  EXPECT_EQ(ReadAll(first), ReadAll(second));
  // Saving over itself keeps it as it is.
  SaveToFile(loaded, first);
  EXPECT_EQ(ReadAll(first), ReadAll(second));
  // Opening a set reads only the description of the images. The named files do not even exist
  // here, so a loader that tried to open them would show up.
  for (const auto& e : loaded.Items) {
    EXPECT_FALSE(e.Loaded);
    EXPECT_FALSE(e.Analysed);
  }
}

TEST(RonchiSetFile, KeepsForeignSectionsAndKeys) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  SaveToFile(set, path);
  std::string text = ReadAll(path);
  // Another writer adds a section, a key to the second image and one to the set.
  text.insert(text.find("[Image2]\n") + 9, "Comment=taken at dusk\n");
  // The offset 6 is the length of "[Set]\n", which puts the new key directly below the section
  // header, ahead of the program's own keys. The 9 used for the second image is the length of
  // "[Image2]\n" in the same way.
  text.insert(text.find("[Set]\n") + 6, "Writer=suite\n");
  text += "\n[Notes]\nLine1=mirror 8 inch\nLine2=a = b\n";
  WriteAll(path, text);
  // The user removes the manual pupil of image 2 and moves image 1 to the end.
  set.Item(1).ManualPupil = false;
  // The order a, b, c becomes b, c, a, so b.png is now image 1. Its pupil values are still in
  // memory, but with ManualPupil off the keys must disappear from the file; being the format's own
  // keys, they must not be mistaken for foreign ones and copied over from the old text.
  set.Move(0, 2);
  SaveToFile(set, path);
  const std::string saved = ReadAll(path);
  const size_t image1 = saved.find("[Image1]\n"), image2 = saved.find("[Image2]\n");
  EXPECT_NE(saved.find("File=b.png\n", image1), std::string::npos);
  const size_t comment = saved.find("Comment=taken at dusk\n");
  ASSERT_NE(comment, std::string::npos) << saved;
  EXPECT_GT(comment, image1);
  EXPECT_LT(comment, image2);  // it followed its image, now number 1
  EXPECT_EQ(saved.find("PupilX"), std::string::npos);
  EXPECT_EQ(saved.find("PupilR"), std::string::npos);
  EXPECT_EQ(saved.find("Writer="), std::string::npos);  // the Set section is this program's own
  EXPECT_NE(saved.find("\n[Notes]\nLine1=mirror 8 inch\nLine2=a = b\n"), std::string::npos) << saved;
  // A second save changes nothing more.
  SaveToFile(set, path);
  // A merge that appended foreign content again, or added another blank line at each save, would
  // make the file grow. Equal text after the second save rules that out.
  EXPECT_EQ(ReadAll(path), saved);
}

TEST(RonchiSetFile, StoredPaths) {
  struct TCase { const char* Path; const char* Folder; const char* Stored; };
  // The paths are handled as text, without looking at the disk, and letter case counts: /D is not
  // /d. A relative result that would begin like a drive gets "./" in front. Without it,
  // /d/x:/b.png would be stored as x:/b.png and read back as an absolute drive path. In
  // ../e/C:a.png the drive-like part is not at the start, so no prefix is needed.
  constexpr TCase kCases[] = {{"/d/img/a.fits", "/d/", "img/a.fits"},
                              {"/d/b.png", "/d/", "b.png"},
                              {"/e/c.png", "/d/sub/", "../../e/c.png"},
                              {"/D/b.png", "/d/", "../D/b.png"},
                              {"/d/", "/d/", "."},
                              {"/d/C:a.png", "/d/", "./C:a.png"},
                              {"/d/x:/b.png", "/d/", "./x:/b.png"},
                              {"/e/C:a.png", "/d/", "../e/C:a.png"}};
  for (const auto& c : kCases) EXPECT_EQ(StoredSetPath(c.Path, c.Folder), c.Stored) << c.Path;
  struct TResolve { const char* Stored; const char* Resolved; };
  // Reading is more lenient than writing: backslashes count as slashes, blanks around the name are
  // dropped and doubled slashes collapse. C:\data\d.png has a separator after the colon and stays
  // absolute, while C:a.png has none and is taken as a plain name in the folder. An empty name
  // stays empty; joined to the folder, it would name the folder itself.
  constexpr TResolve kResolves[] = {{"img\\a.fits", "/d/img/a.fits"},  {"..\\x\\b.png", "/x/b.png"},
                                    {" b.png ", "/d/b.png"},             {"/abs/c.png", "/abs/c.png"},
                                    {"\\server\\c.png", "/server/c.png"}, {"C:\\data\\d.png", "C:/data/d.png"},
                                    {"./img//a.fits", "/d/img/a.fits"},   {"", ""},
                                    {"C:a.png", "/d/C:a.png"},            {"./C:a.png", "/d/C:a.png"},
                                    {"C:/data/d.png", "C:/data/d.png"}};
  for (const auto& c : kResolves) EXPECT_EQ(ResolveSetPath(c.Stored, "/d/"), c.Resolved) << c.Stored;
}

// An image named like a drive ("C:a.png") in the set's folder: found from
// any working folder, and save -> open -> save writes the same bytes.
TEST(RonchiSetFile, NamesThatLookLikeDrivesStayInTheSetsFolder) {
  TScratchFolder folder("setfile");
  const std::string image = folder.File("C:a.png");
  WriteAll(image, "x");
  TRonchiImageSet set;
  set.Add(image);
  const std::string path = folder.File("drive.ronchiset");
  SaveToFile(set, path);
  const std::string first = ReadAll(path);
  EXPECT_NE(first.find("File=./C:a.png\n"), std::string::npos) << first;
  const fs::path before = fs::current_path();
  fs::current_path("/");
  TRonchiImageSet read;
  std::string error;
  // The result is kept in a variable instead of being asserted at once. A failing ASSERT returns
  // from the test, and the process would then stay in the root folder for the tests that run after
  // it.
  const bool loaded = LoadFromFile(read, path, error);
  fs::current_path(before);
  ASSERT_TRUE(loaded) << error;
  ASSERT_EQ(read.Count(), 1);
  // Both sides are compared as fs::path, which goes by path elements, so a doubled separator in
  // one of the strings makes no difference.
  EXPECT_EQ(fs::path(read.Item(0).File), fs::path(image));
  SaveToFile(read, path);
  EXPECT_EQ(ReadAll(path), first);
  // A file of an earlier version with the bare name finds the image too.
  std::string old = first;
  // "File=./C:a.png" is 14 characters long, so exactly the name is replaced and the line end
  // stays.
  old.replace(old.find("File=./C:a.png"), 14, "File=C:a.png");
  WriteAll(path, old);
  ASSERT_TRUE(LoadFromFile(read, path, error)) << error;
  EXPECT_EQ(fs::path(read.Item(0).File), fs::path(image));
}

TEST(RonchiSetFile, MovedFolderAndBackslashPathsOpen) {
  TScratchFolder folder("setfile");
  fs::create_directories(folder.File("one/img"));
  const TRonchiSimScene scene = SmallScene({0, 90});
  TRonchiImageSet set;
  // Real pictures are written in this test, unlike in most others, because AnalyseAll is called on
  // the loaded sets. WriteSimPng returns the path of the file it made.
  set.Add(WriteSimPng(scene, 0, folder.File("one/img"), "a.png"));
  set.Add(WriteSimPng(scene, 1, folder.File("one"), "b.png"));
  set.Item(1).GratingTurnDeg = 90;
  SaveToFile(set, folder.File("one/s.ronchiset"));
  // After the rename the absolute paths held by the first set no longer exist. Loading can only
  // succeed in finding the pictures if the stored names are relative and are resolved against the
  // folder the set file is in now.
  fs::rename(folder.File("one"), folder.File("two"));
  TRonchiImageSet moved;
  std::string error;
  ASSERT_TRUE(LoadFromFile(moved, folder.File("two/s.ronchiset"), error)) << error;
  EXPECT_EQ(moved.Item(0).File, folder.File("two/img/a.png"));
  EXPECT_EQ(moved.AnalyseAll(), 0);

  // Written on another system: backslashes, a decimal comma, CR LF line ends.
  WriteAll(folder.File("two/w.ronchiset"),
           "[Set]\r\nVersion=1\r\nCount=2\r\n[Instrument]\r\nApertureMm=203,2\r\n"
           "[Image1]\r\nFile=img\\a.png\r\n[Image2]\r\nFile=..\\two\\b.png\r\n");
  TRonchiImageSet windows;
  // The form without notes is used on purpose: a decimal comma, CR LF and absent keys must not
  // count as errors. The carriage return must not end up in the file name either, and
  // ..\two\b.png, which leaves the folder and comes back, must be reduced to the direct path.
  ASSERT_TRUE(LoadFromFile(windows, folder.File("two/w.ronchiset"), error)) << error;
  EXPECT_DOUBLE_EQ(windows.Settings.ApertureMm, 203.2);
  EXPECT_EQ(windows.Item(0).File, folder.File("two/img/a.png"));
  EXPECT_EQ(windows.Item(1).File, folder.File("two/b.png"));
  EXPECT_EQ(windows.AnalyseAll(), 0);
}

TEST(RonchiSetFile, ReadingRules) {
  // Check is a plain function pointer, which a lambda converts to only while it captures nothing.
  // Each check therefore sees just the loaded set and no local variables of the test.
  struct TCase { const char* Name; const char* Text; void (*Check)(const TRonchiImageSet&); };
  const TCase cases[] = {
      {"only a leading 1 is true", "[Instrument]\nDoublePass=true\n[Analysis]\nTrefoil=1yes\nValidate=\n",
       [](const TRonchiImageSet& s) {
         // A flag is decided by its first character: "true" reads as 0 and "1yes" as 1. An empty
         // value is not a no; it leaves the default, which is on for Validate.
         EXPECT_EQ(s.Settings.DoublePass, 0);
         EXPECT_TRUE(s.Settings.Trefoil);
         EXPECT_TRUE(s.Settings.Validate);
       }},
      {"obstruction in per cent, decimal comma", "[Instrument]\nObstructionPct=25\nApertureMm= 203,2 \nFocalLengthMm=x\n",
       [](const TRonchiImageSet& s) {
         EXPECT_DOUBLE_EQ(s.Settings.Obstruction, 0.25);
         EXPECT_DOUBLE_EQ(s.Settings.ApertureMm, 203.2);
         // An unreadable number falls back to the default of its key, here 1000 mm, and does not
         // become 0.
         EXPECT_EQ(s.Settings.FocalLengthMm, 1000);
       }},
      {"side chosen by the fit reopens open", "[Image1]\nSide=auto\n",
       [](const TRonchiImageSet& s) {
         EXPECT_EQ(s.Item(0).Side, kSideUnknown);
         EXPECT_FALSE(s.Item(0).SideEntered);
         EXPECT_FALSE(s.Item(0).SideByFit);
       }},
      {"older writer without SideEntered", "[Image1]\nSide=behind\n[Image2]\nSide=Extra\nSideEntered=0\n",
       [](const TRonchiImageSet& s) {
         // A file that names a side but has no SideEntered key is taken to mean that the user
         // entered it. Only an explicit SideEntered=0 says otherwise. The word Extra is accepted
         // for behind.
         EXPECT_TRUE(s.Item(0).SideEntered);
         EXPECT_EQ(s.Item(1).Side, kSideBehind);
         EXPECT_FALSE(s.Item(1).SideEntered);
       }},
      {"no Side key: default side, not entered", "[Image1]\nFile=a.png\n",
       [](const TRonchiImageSet& s) {
         // Compare this with the case before: the side is "before" either way, but with no Side
         // key nobody chose it, so it does not count as entered.
         EXPECT_EQ(s.Item(0).Side, kSideBefore);
         EXPECT_FALSE(s.Item(0).SideEntered);
         EXPECT_EQ(s.Item(1).File, "");  // missing section: empty file name
         EXPECT_TRUE(s.Item(1).Enabled);
       }},
      {"words without regard to case", "[image1]\nchannel=RED\norientation=Grating\nCAMERATURNDEG=-90\n",
       [](const TRonchiImageSet& s) {
         EXPECT_EQ(s.Item(0).Channel, 2);
         EXPECT_EQ(s.Item(0).Orientation, kOrientGrating);
         EXPECT_EQ(s.Item(0).CameraTurnDeg, -90);
       }},
      {"reference 0 clamps to image 1", "[Set]\nReference=0\n", [](const TRonchiImageSet& s) { EXPECT_EQ(s.RefIndex, 0); }},
      {"reference 99 clamps to the last", "[Set]\nReference=99\n", [](const TRonchiImageSet& s) { EXPECT_EQ(s.RefIndex, 1); }},
      {"reference not a number", "[Set]\nReference=two\n", [](const TRonchiImageSet& s) { EXPECT_EQ(s.RefIndex, 0); }},
      {"calibration lists end at the first gap",
       "[Dark]\nEnabled=1\nFile=d1.fits\nDark2=d2.fits\nDark4=d4.fits\nFlat1=f1.fits\nFlatDark2=fd2.fits\n",
       [](const TRonchiImageSet& s) {
         // The dark list starts at Dark2, as File is the first dark. Dark3 is absent, so Dark4 is
         // dropped and one entry remains. FlatDark2 without a FlatDark1 leaves that list empty.
         // The last check compares the final 8 characters, the length of "/d1.fits", because the
         // folder in front changes from run to run.
         EXPECT_TRUE(s.Settings.DarkEnabled);
         EXPECT_EQ(CalibList(s.Settings.CalibFiles, vckDark).size(), 1u);
         EXPECT_EQ(CalibList(s.Settings.CalibFiles, vckFlat).size(), 1u);
         EXPECT_TRUE(CalibList(s.Settings.CalibFiles, vckFlatDark).empty());
         EXPECT_EQ(s.Settings.DarkFile.substr(s.Settings.DarkFile.size() - 8), "/d1.fits");
       }},
  };
  TScratchFolder folder("setfile");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder.File("r.ronchiset");
    std::string text = c.Text;
    // Each case needs a valid version and two images, so that Item(0) and Item(1) exist. When the
    // case brings its own [Set] section the lines go into it, right after the 6 characters of the
    // header; a second [Set] section in front would test something else.
    if (text.find("[Set]") == std::string::npos) text = "[Set]\nVersion=1\nCount=2\n" + text;
    else text.insert(text.find("[Set]\n") + 6, "Version=1\nCount=2\n");
    WriteAll(path, text);
    TRonchiImageSet set;
    // Set beforehand so that the check after loading proves something: new settings may name other
    // calibration files, so a successful load has to clear the flag.
    set.CalibValid = true;
    std::string error;
    std::vector<TRonchiSetFileNote> notes;  // the fallbacks of the format, whatever the notes say
    ASSERT_TRUE(LoadFromFile(set, path, error, notes)) << error;
    EXPECT_FALSE(set.CalibValid);
    c.Check(set);
  }
}

TEST(RonchiSetFile, BadFilesChangeNothing) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("bad.ronchiset");
  struct TCase { const char* Name; std::string Content; std::string Error; };
  const std::string notASet = "Not a Ronchi image set file: " + path;
  std::string garbage;
  // Reproducible binary data. As 7919 is odd, the product runs through all 256 byte values before
  // it repeats, so each value, the zero byte included, occurs 16 times in the 4096 bytes. The
  // largest product is about 32 million and fits in an int.
  for (int i = 0; i < 4096; ++i) garbage += char((i * 7919 + 13) & 0xff);
  // Content that is no set at all gets the general message with the full path. Once [Set] has a
  // usable version, the message names file and line instead, or the file alone when the key in
  // question is absent. Counts too large for an int are reported as 2147483647, the largest 32-bit
  // value, so they still fail the range check and do not wrap round to something that looks valid.
  const TCase cases[] = {
      {"garbage bytes", garbage, notASet},
      {"empty", "", notASet},
      {"no Set section", "[Image1]\nFile=a.png\n", notASet},
      {"version 0", "[Set]\nVersion=0\nCount=1\n", notASet},
      {"version text", "[Set]\nVersion=one\nCount=1\n", notASet},
      {"count 9", "[Set]\nVersion=1\nCount=9\n", "bad.ronchiset:3: Number of images 9 outside 1 .. 8."},
      {"count 0", "[Set]\nVersion=1\nCount=0\n", "bad.ronchiset:3: Number of images 0 outside 1 .. 8."},
      {"count missing", "[Set]\nVersion=1\n",
       "bad.ronchiset: Number of images 0 outside 1 .. 8. ([Set] has no Count.)"},
      {"count empty", "[Set]\nVersion=1\nCount=\n",
       "bad.ronchiset:3: Number of images 0 outside 1 .. 8. ([Set] has no Count.)"},
      {"count negative", "[Set]\nVersion=1\nCount=-3\n", "bad.ronchiset:3: Number of images -3 outside 1 .. 8."},
      {"count not whole", "[Set]\nVersion=1\nCount=4.5\n",
       "bad.ronchiset:3: Count = \"4.5\" is not a whole number of images (1 .. 8)."},
      {"count a word", "[Set]\nVersion=1\nCount=four\n",
       "bad.ronchiset:3: Count = \"four\" is not a whole number of images (1 .. 8)."},
      {"huge count", "[Set]\nVersion=1\nCount=99999999999999\n",
       "bad.ronchiset:3: Number of images 2147483647 outside 1 .. 8."},
      {"count beyond any integer", "[Set]\nVersion=1\nCount=999999999999999999999999\n",
       "bad.ronchiset:3: Number of images 2147483647 outside 1 .. 8."},
      // Without the notes, their errors refuse the file (the window and the jobs open it so).
      {"value not a number", "[Set]\nVersion=1\nCount=1\n[Instrument]\nLinesPerMm=abc\n[Image1]\nFile=a.png\n",
       "bad.ronchiset:5: LinesPerMm = \"abc\" is not a number (0.5 .. 200 lines/mm)"},
      {"mistyped section", "[Set]\nVersion=1\nCount=1\n[Instrumnet]\nApertureMm=250\n[Image1]\nFile=a.png\n",
       "bad.ronchiset:4: [Instrumnet]: unknown section, its keys are not read - did you mean [Instrument]?"},
      {"image section without file", "[Set]\nVersion=1\nCount=1\n[Image1]\nSide=before\n",
       "bad.ronchiset:4: [Image1] names no image file (key File)"},
      // A CR alone ends a line for the INI reader, and so for the line numbers.
      {"section after a lone CR", "[Set]\nVersion=1\nCount=1\n2\r[image1]\r\nSide=before\n",
       "bad.ronchiset:5: [Image1] names no image file (key File)"},
      {"100 MB line", "[Set]\nVersion=1\nCount=1\n[Image1]\nFile=" + std::string(100u << 20, 'x') + "\n", notASet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(path, c.Content);
    // The set starts out filled, so a loader that cleared or partly overwrote it before finding
    // the error would be caught by the comparison with the copy. Callers can rely on keeping their
    // current set after a failed load.
    TRonchiImageSet set = SampleSet(folder.Path());
    const TRonchiImageSet before = set;
    std::string error;
    EXPECT_FALSE(LoadFromFile(set, path, error));
    EXPECT_EQ(error, c.Error);
    ExpectSameStoredFields(set, before);
  }
  TRonchiImageSet set;
  std::string error;
  // A missing file and a folder are told apart from bad content, each with its own message, so
  // neither is reported as something that is not a set file.
  EXPECT_FALSE(LoadFromFile(set, folder.File("none.ronchiset"), error));
  EXPECT_EQ(error, "File not found: " + folder.File("none.ronchiset"));
  EXPECT_FALSE(LoadFromFile(set, folder.Path(), error));
  EXPECT_EQ(error, folder.Path() + " is a folder");
}

TEST(RonchiSetFile, FailedReplacementKeepsTheOldFile) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  SaveToFile(set, path);
  const std::string old = ReadAll(path);
  set.Settings.ApertureMm = 300;

  SetRenameFunctionForTesting(&FailingRename);
  const std::string error = SaveError(set, path);
  // The replacement is global to the process, so it must be undone before anything can leave the
  // test. SaveError has already caught the exception of the failed save, which is why this line is
  // reached; nullptr brings back the real rename used further down.
  SetRenameFunctionForTesting(nullptr);
  // A search with rfind from position 0 tests for a prefix. The reason after the colon is left
  // open here.
  EXPECT_EQ(error.rfind("cannot replace " + path + ": ", 0), 0u) << error;
  EXPECT_EQ(ReadAll(path), old);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The target is a directory that is not empty: the real rename fails.
  fs::create_directories(folder.File("dir.ronchiset/inside"));
  // This time the operating system refuses the move, since a file cannot replace a directory. The
  // outcome must match the simulated failure: the target is untouched and the temporary file is
  // removed.
  EXPECT_EQ(SaveError(set, folder.File("dir.ronchiset")), "cannot replace " + folder.File("dir.ronchiset") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(folder.File("dir.ronchiset/inside")));
  EXPECT_FALSE(fs::exists(folder.File("dir.ronchiset.tmp")));

  // No folder for the temporary file.
  EXPECT_EQ(SaveError(set, folder.File("no/such/s.ronchiset")),
            "cannot write " + folder.File("no/such/s.ronchiset.tmp") + ": No such file or directory");
}

TEST(RonchiSetFile, SaveNeverWritesThroughTheOldFile) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  SaveToFile(set, path);
  const std::string old = ReadAll(path);
  // A second name of the old file keeps the old content: the new file is a
  // new inode moved over the name, not the old one truncated and rewritten.
  ASSERT_EQ(::link(path.c_str(), folder.File("old-link").c_str()), 0);
  // A link planted at the temporary name is replaced, not followed.
  ASSERT_EQ(::symlink(folder.File("victim").c_str(), (path + ".tmp").c_str()), 0);
  // The link at the temporary name was made while its target did not exist yet; the target is now
  // filled under its own name. A saver that simply opened the temporary name for writing would
  // follow the link and overwrite "keep".
  WriteAll(folder.File("victim"), "keep");
  set.Settings.ApertureMm = 300;
  SaveToFile(set, path);
  // Both names pointed to the same inode before the save. Had the saver rewritten the file in
  // place, the change would be visible through this second name as well.
  EXPECT_EQ(ReadAll(folder.File("old-link")), old);
  EXPECT_NE(ReadAll(path), old);
  EXPECT_EQ(ReadAll(folder.File("victim")), "keep");
  EXPECT_NE(ReadAll(path).find("ApertureMm=300\n"), std::string::npos);
}

TEST(RonchiSetFile, SideChosenByTheFitStaysOpen) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  TRonchiImageSet set;
  set.Add(folder.File("a.png"));
  set.Add(folder.File("b.png"));
  set.Item(0).Side = kSideBehind;  // chosen by the last fit, the user had left it open
  // SideByFit is what separates the two images, as both hold the same side in memory. A side found
  // by the fit is stored as auto, so that the next session lets the fit decide again and does not
  // treat an old result as the user's statement.
  set.Item(0).SideByFit = true;
  set.Item(1).Side = kSideBehind;  // entered
  set.Item(1).SideEntered = true;
  SaveToFile(set, path);
  const std::string text = ReadAll(path);
  // The searched text runs from the section header to the start of DistanceMm without a break. It
  // therefore also proves that no SideEntered key was written after Side.
  EXPECT_NE(text.find("[Image1]\nFile=a.png\nEnabled=1\nChannel=auto\nSide=auto\nDistanceMm"), std::string::npos) << text;
  EXPECT_NE(text.find("[Image2]\nFile=b.png\nEnabled=1\nChannel=auto\nSide=behind\nDistanceMm"), std::string::npos) << text;
  TRonchiImageSet back;
  std::string error;
  ASSERT_TRUE(LoadFromFile(back, path, error)) << error;
  EXPECT_EQ(back.Item(0).Side, kSideUnknown);
  EXPECT_FALSE(back.Item(0).SideEntered);
  EXPECT_EQ(back.Item(1).Side, kSideBehind);
  EXPECT_TRUE(back.Item(1).SideEntered);
}

TEST(RonchiSetFile, ImageSectionsMatchByTheFileTheyName) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("s.ronchiset");
  // Written elsewhere: backslashes, other letter case, a detour through "..",
  // and a second section naming the same file (only the first one counts).
  WriteAll(path,
           "[Set]\nVersion=1\nCount=2\n[Image1]\nFile=..\\" + fs::path(folder.Path()).filename().string() +
               "\\IMG\\A.PNG\nTaken=first\n[Image2]\nFile=img/a.png\nTaken=second\nLens=x\n");
  // The set holds one image, and its name resolves to the same path as ..\folder\IMG\A.PNG once
  // separators, the detour and letter case are ignored. Matching old sections is thus more
  // tolerant than writing paths, where case is kept. The first match hands over its foreign key;
  // the second section and its keys are dropped, since no image is left for them.
  TRonchiImageSet set;
  set.Add(folder.File("img/a.png"));
  SaveToFile(set, path);
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find("Taken=first\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Taken=second"), std::string::npos) << text;
  EXPECT_EQ(text.find("Lens="), std::string::npos) << text;
  EXPECT_EQ(text.find("[Image2]"), std::string::npos) << text;
}

namespace {

// A plain two-image set file; each line of Edits replaces the line of its
// key in its section ("[Image2] Side=outside"), or is added at the end of
// the section when the key is not there.
std::string EditedSetText(const std::vector<std::string>& edits) {
  // A vector keeps the sections in this order, which a map would not. The notes tests expect exact
  // line numbers, so adding, removing or moving a line here shifts many of the expected texts.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
      {"Set", {"Version=1", "Count=2", "Reference=1"}},
      {"Instrument",
       {"ApertureMm=200", "FocalLengthMm=1000", "ObstructionPct=0", "WavelengthNm=555", "DoublePass=0",
        "LinesPerMm=10"}},
      {"Image1", {"File=a.png", "Side=before", "DistanceMm=2.5", "GratingTurnDeg=0"}},
      {"Image2", {"File=b.png", "Side=behind", "DistanceMm=2.5", "GratingTurnDeg=90"}}};
  for (const std::string& edit : edits) {
    // An edit must contain "] ". For "[Image2] Side=outside" the bracket is at 7, so the section
    // is the 6 characters from position 1, "Image2", and the line starts at 9 with "Side=outside".
    const size_t close = edit.find("] ");
    const std::string section = edit.substr(1, close - 1), line = edit.substr(close + 2);
    auto s = std::find_if(sections.begin(), sections.end(), [&](const auto& x) { return x.first == section; });
    if (s == sections.end()) s = sections.insert(sections.end(), {section, {}});
    const std::string key = line.substr(0, line.find('='));
    // The equals sign is part of the comparison, so a key does not match a longer one that begins
    // with the same letters. As a match is replaced, this helper cannot produce the same key
    // twice; a test that needs this inserts the line by hand.
    auto l = std::find_if(s->second.begin(), s->second.end(), [&](const std::string& x) { return x.rfind(key + "=", 0) == 0; });
    if (l != s->second.end())
      *l = line;
    else
      s->second.push_back(line);
  }
  std::string text;
  for (const auto& [name, lines] : sections) {
    text += "[" + name + "]\n";
    for (const std::string& line : lines) text += line + "\n";
  }
  return text;
}

// The notes of reading Text as "set.ronchiset".
std::vector<TRonchiSetFileNote> NotesOf(const std::string& folder, const std::string& text, TRonchiImageSet& set) {
  const std::string path = folder + "/set.ronchiset";
  WriteAll(path, text);
  std::vector<TRonchiSetFileNote> notes;
  std::string error;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. Mistakes in the text do not make this load fail; they come back as notes, and the
  // set holds the fallback values.
  EXPECT_TRUE(LoadFromFile(set, path, error, notes)) << error;
  return notes;
}

}  // namespace

// Each case changes one line and pins the single note it causes. A known key in the wrong place,
// or below a mistyped section name, is an error because a value would silently be ignored; a key
// the format does not know is only a warning and is kept. Zone limits follow from the plain file:
// an aperture of 200 mm gives a radius of 100 mm, so the edge at 120 is outside.
TEST(RonchiSetFileNotes, MistakesAreNamedWithLineAndRange) {
  struct TCase {
    const char* Edit;
    // True marks a note that makes the form of LoadFromFile without notes refuse the file; false
    // marks a warning with which the file still opens.
    bool Error;
    const char* Text;  // the whole note, place included
  };
  // Lines: [Set] 1-4, [Instrument] 5-11, [Image1] 12-16, [Image2] 17-21; an added key ends its section.
  const TCase cases[] = {
      {"[Instrument] LinesPerMm=abc", true, "set.ronchiset:11: LinesPerMm = \"abc\" is not a number (0.5 .. 200 lines/mm)"},
      {"[Instrument] LinesPerMm=nan", true,
       "set.ronchiset:11: LinesPerMm = \"nan\" is not a finite number (0.5 .. 200 lines/mm)"},
      {"[Instrument] LinesPerMm=inf", true,
       "set.ronchiset:11: LinesPerMm = \"inf\" is not a finite number (0.5 .. 200 lines/mm)"},
      {"[Instrument] LinesPerMm=5 lines", true,
       "set.ronchiset:11: LinesPerMm = \"5 lines\" is not a number (0.5 .. 200 lines/mm)"},
      {"[Instrument] WavelengthNm=1e308", true, "set.ronchiset:9: WavelengthNm = \"1e308\" is outside 200 .. 2000 nm"},
      {"[Instrument] WavelengthNm=-555", true, "set.ronchiset:9: WavelengthNm = \"-555\" is outside 200 .. 2000 nm"},
      {"[Instrument] ApertureMm=1e308", true, "set.ronchiset:6: ApertureMm = \"1e308\" is outside 1 .. 10000 mm"},
      {"[Instrument] ApertureMm=0", true, "set.ronchiset:6: ApertureMm = \"0\" is outside 1 .. 10000 mm"},
      {"[Image2] Side=outside", true, "set.ronchiset:19: Side = \"outside\" is not one of before | behind | auto"},
      {"[Image1] Channel=infrared", true,
       "set.ronchiset:17: Channel = \"infrared\" is not one of auto | luminance | red | green | blue"},
      {"[Image2] Orientation=sideways", true,
       "set.ronchiset:22: Orientation = \"sideways\" is not one of auto | grating | camera"},
      {"[Image1] DistanceMm=-5", true,
       "set.ronchiset:15: DistanceMm = \"-5\" is outside 0 .. 1000 mm (the distance has no sign - the side of focus "
       "is the key Side; 0 = from the line count)"},
      {"[Set] Count=1", true,
       "set.ronchiset:3: Count = 1, but the file also has [Image2]: this image is not read (correct Count or remove "
       "the sections)"},
      {"[Set] Count=3", true, "set.ronchiset:3: Count = 3, but the file has no [Image3] (an image without a file)"},
      {"[Image02] File=c.png", true,
       "set.ronchiset:3: Count = 2, but the file also has [Image02]: this image is not read (correct Count or remove "
       "the sections)"},
      {"[Instrument] FocalLenghtMm=1200", false,
       "set.ronchiset:12: FocalLenghtMm: unknown key in [Instrument], not read (kept when the set is saved) - did "
       "you mean FocalLengthMm?"},
      {"[Instrument] LinesPerInch=127", false,
       "set.ronchiset:12: LinesPerInch: unknown key in [Instrument], not read (kept when the set is saved) - did you "
       "mean LinesPerMm?"},
      {"[Instrument] ApertureMmApertureMmApertureMm=250", false,
       "set.ronchiset:12: ApertureMmApertureMmApertureMm: unknown key in [Instrument], not read (kept when the set "
       "is saved)"},
      {"[Image2] Comment=taken at dusk", false,
       "set.ronchiset:22: Comment: unknown key in [Image2], not read (kept when the set is saved)"},
      {"[Instrumnet] ApertureMm=250", true,
       "set.ronchiset:22: [Instrumnet]: unknown section, its keys are not read - did you mean [Instrument]?"},
      {"[Analysys] Trefoil=1", true,
       "set.ronchiset:22: [Analysys]: unknown section, its keys are not read - did you mean [Analysis]?"},
      {"[Imgae2] DistanceMm=3", true,
       "set.ronchiset:22: [Imgae2]: unknown section, its keys are not read - did you mean [Image2]?"},
      {"[Setup] Author=me", false, "set.ronchiset:22: [Setup]: unknown section, not read - did you mean [Set]?"},
      {"[Analysis] LinesPerMm=4", true,
       "set.ronchiset:23: LinesPerMm belongs in [Instrument], not in [Analysis]: not read here"},
      {"[Image1] ApertureMm=250", true,
       "set.ronchiset:17: ApertureMm belongs in [Instrument], not in [Image1]: not read here"},
      {"[Instrument] DistanceMm=5", true,
       "set.ronchiset:12: DistanceMm belongs in [ImageN], not in [Instrument]: not read here"},
      {"[Analysis] Enabled=1", true,
       "set.ronchiset:23: Enabled belongs in [Dark] or [ImageN], not in [Analysis]: not read here"},
      {"[Image3] Enabled=1", true,
       "set.ronchiset:3: Count = 2, but the file also has [Image3]: this image is not read (correct Count or remove "
       "the sections)"},
      {"[Analysis] ZoneEdgesMm=0 50 40", true,
       "set.ronchiset:23: ZoneEdgesMm = \"0 50 40\": zone edges must be strictly ascending (read: 0, 50, 40; separate "
       "edges by blanks, decimals with a point)"},
      {"[Analysis] ZoneEdgesMm=0; 50; 7O", true, "set.ronchiset:23: ZoneEdgesMm = \"0; 50; 7O\": zone edge \"7O\" is not a number"},
      {"[Analysis] ZoneEdgesMm=0 60 120", true,
       "set.ronchiset:23: ZoneEdgesMm = \"0 60 120\": zone edges must lie between 0 and the mirror's radius (100.0 mm)"},
      {"[Analysis] ZoneEdgesMm=80", true,
       "set.ronchiset:23: ZoneEdgesMm = \"80\": give at least two zone edges (mm from the centre)"},
      {"[Instrument] Optic=prism", true, "set.ronchiset:12: Optic = \"prism\" is not one of mirror | lens"},
      {"[Instrument] DoublePass=true", false,
       "set.ronchiset:10: DoublePass = \"true\" is read as 0 (only a leading \"1\" means yes; write 1 or 0)"},
      {"[Instrument] ObstructionPct=0.25", false,
       "set.ronchiset:8: ObstructionPct = 0.25 is 0.25 % of the aperture - for a fraction of 0.25 write 25"},
      {"[Instrument] LinesPerMm=", false, "set.ronchiset:11: LinesPerMm is empty: 10 lines/mm used"},
      {"[Set] Reference=5", false, "set.ronchiset:4: Reference = 5 is outside 1 .. 2: image 2 is the reference"},
      {"[Image1] ManualPupil=1", false,
       "set.ronchiset:17: ManualPupil = 1 without a PupilR above 0: the pupil is detected automatically"},
  };
  TScratchFolder folder("setfile");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Edit);
    TRonchiImageSet set;
    const std::vector<TRonchiSetFileNote> notes = NotesOf(folder.Path(), EditedSetText({c.Edit}), set);
    // One mistake must give one note, with no follow-up messages. ASSERT also protects the access
    // to notes[0] below.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Error, c.Error);
    EXPECT_EQ(notes[0].Text(), c.Text);
    EXPECT_EQ(HasSetFileErrors(notes), c.Error);
  }
  // A clean file has nothing to say; the fallbacks of the format stay (a bad value reads as the default).
  TRonchiImageSet set;
  EXPECT_TRUE(NotesOf(folder.Path(), EditedSetText({}), set).empty());
  // The plain file has Side=behind for the second image, and the edit replaces that line. The
  // result "before" is therefore the default of the key, not something left over from the file.
  NotesOf(folder.Path(), EditedSetText({"[Instrument] LinesPerMm=abc", "[Image2] Side=outside"}), set);
  EXPECT_EQ(set.Settings.LinesPerMm, 10);
  EXPECT_EQ(set.Item(1).Side, kSideBefore);
}

TEST(RonchiSetFileNotes, KeyGivenTwiceAndCalibrationGapsAreSaid) {
  TScratchFolder folder("setfile");
  TRonchiImageSet set;
  std::string text = EditedSetText({"[Dark] Flat1=f1.fits", "[Dark] Flat3=f3.fits"});
  text += "[Image3]\n";  // a section the count does not name
  text.insert(text.find("LinesPerMm=10\n") + 14, "LinesPerMm=4\n");
  const std::vector<TRonchiSetFileNote> notes = NotesOf(folder.Path(), text, set);
  std::vector<std::string> texts;
  for (const auto& n : notes) texts.push_back(n.Text());
  EXPECT_EQ(set.Settings.LinesPerMm, 4);  // the later value, as the note says
  EXPECT_EQ(set.Settings.CalibFiles[vckFlat].size(), 1u);
  // ElementsAre checks the order too: the notes come sorted by line, 3, 12 and 25, although they
  // result from quite different checks.
  EXPECT_THAT(texts, ::testing::ElementsAre(
                         "set.ronchiset:3: Count = 2, but the file also has [Image3]: this image is not read (correct "
                         "Count or remove the sections)",
                         "set.ronchiset:12: LinesPerMm is given twice in [Instrument] with different values (\"10\" "
                         "on line 11, \"4\" here): keep the one you mean",
                         "set.ronchiset:25: Flat3 is not read: the list stops at the first missing number (Flat2)"));
}

// A file of an older writer: sides without SideEntered, a key and a section
// of another program. It opens with warnings only and a
// save writes it back byte for byte.
TEST(RonchiSetFileNotes, OlderFileWithForeignKeysOpensAndResavesIdentically) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("old.ronchiset");
  const std::string old =
      "[Set]\nVersion=1\nCount=2\nReference=1\n\n"
      "[Instrument]\nApertureMm=200\nFocalLengthMm=1000\nObstructionPct=0\nWavelengthNm=555\nDoublePass=0\n"
      "LinesPerMm=10\n\n"
      "[Analysis]\nPositionTolMm=0.02\nSamePositionTolMm=0.002\nAngleTolDeg=0.5\nTrefoil=0\nValidate=0\n"
      "ExcludeComa=0\nExcludeAstigmatism=0\nExcludeSpherical=0\n\n"
      "[Image1]\nFile=a.png\nEnabled=1\nChannel=auto\nSide=before\nDistanceMm=2.5\nGratingTurnDeg=0\n"
      "Orientation=grating\nCameraTurnDeg=90\nManualPupil=0\nFocusKnifeMm=0.3\n\n"
      "[Image2]\nFile=b.png\nEnabled=1\nChannel=auto\nSide=behind\nDistanceMm=2.5\nGratingTurnDeg=90\n"
      "Orientation=grating\nCameraTurnDeg=90\nManualPupil=0\n\n"
      "[Notes]\nMirror=8 inch, second figuring\n";
  WriteAll(path, old);
  TRonchiImageSet set;
  std::vector<TRonchiSetFileNote> notes;
  std::string error;
  ASSERT_TRUE(LoadFromFile(set, path, error, notes)) << error;
  EXPECT_FALSE(HasSetFileErrors(notes));
  // Only the foreign key inside [Image1] is worth a note. The [Notes] section gives none, unlike
  // [Setup] in the test above, whose name is close to that of a known section.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text(),
            "old.ronchiset:34: FocusKnifeMm: unknown key in [Image1], not read (kept when the set is saved)");
  EXPECT_EQ(set.Item(1).Side, kSideBehind);
  // Both sides count as entered because the file has no SideEntered key. This is also what keeps
  // the file unchanged: an entered side is saved without that key, so the next save adds no line.
  EXPECT_TRUE(set.Item(0).SideEntered && set.Item(1).SideEntered);
  SaveToFile(set, path);
  EXPECT_EQ(ReadAll(path), old);
  SaveToFile(set, path);
  EXPECT_EQ(ReadAll(path), old);
}

// The documentation lists every key of the table with its range and default.
TEST(RonchiSetFileNotes, DocumentationListsEveryKey) {
  // The path is built from a macro set at compile time, so the test finds the documentation from
  // whichever working folder it runs in.
  const std::string doc = ReadAll(std::string(RONCHI_TEST_DATA_DIR) + "/../../docs/set-file.md");
  ASSERT_FALSE(doc.empty());
  for (const TRonchiSetKey& key : SetFileKeys()) {
    std::string name = key.Name;
    SCOPED_TRACE(name);
    // A name ending in # stands for a numbered series and is looked up with its lowest number: a
    // key Dark# with a Low of 2 is searched as Dark2.
    if (name.back() == '#') name = name.substr(0, name.size() - 1) + std::to_string(int(key.Low));
    // A cell is "| text |"; built with append, g++ 12 warns falsely (-Wrestrict) about "| " + string.
    const auto cell = [](const std::string& text) {
      std::string c = "| ";
      c += text;
      c += " |";
      return c;
    };
    // The closing backtick belongs to the search text. Without it, looking for Side could stop at
    // a row for SideEntered. The range, default and words are then looked for in this one row
    // only, so that a match elsewhere in the document does not count.
    std::string start = "| `";
    start += name;
    start += '`';
    const size_t row = doc.find(start);
    ASSERT_NE(row, std::string::npos);
    const std::string line = doc.substr(row, doc.find('\n', row) - row);
    if (key.Kind == TRonchiSetKeyKind::Number || key.Kind == TRonchiSetKeyKind::Integer) {
      EXPECT_NE(line.find(cell(SetKeyRangeText(key))), std::string::npos) << line;
      // A default of 0 in [Set] is not demanded from the document; for number keys of the other
      // sections a 0 has to be listed like any other default.
      if (key.Default != 0 || std::string(key.Section) != "Set") {
        EXPECT_NE(line.find(cell(FormatShortest(key.Default))), std::string::npos) << line;
      }
    }
    if (key.Kind == TRonchiSetKeyKind::Word) {
      const std::string words = key.Words;
      // Splits the words at " | ". For "mirror | lens" the first end is 6 and the next start 9;
      // then nothing more is found, min cuts the end to the length 13, and the start becomes 16,
      // which ends the loop.
      for (size_t b = 0; b < words.size();) {
        const size_t e = std::min(words.find(" | ", b), words.size());
        std::string word = "`";
        word += words.substr(b, e - b);
        word += '`';
        EXPECT_NE(line.find(word), std::string::npos) << line;
        b = e + 3;
      }
    }
  }
}

// The zone mask and a lens are written only when given (other files stay as
// they were) and read back as written; the mask is checked against the
// aperture read from the same file, and a lens at the centre is refused.
TEST(RonchiSetFile, ZoneMaskAndLensRoundTrip) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("zones.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  SaveToFile(set, path);
  EXPECT_EQ(ReadAll(path).find("ZoneEdgesMm"), std::string::npos);
  EXPECT_EQ(ReadAll(path).find("Optic"), std::string::npos);
  // The sample aperture of 203.2 mm gives a radius of 101.6 mm, so the last edge at 100 still lies
  // on the mirror.
  set.Settings.ZoneEdgesMm = {0, 30.5, 50, 70, 100};
  set.Settings.Lens = true;
  SaveToFile(set, path);
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find("\nZoneEdgesMm=0 30.5 50 70 100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nOptic=lens\n"), std::string::npos) << text;
  TRonchiImageSet loaded;
  std::vector<TRonchiSetFileNote> notes;
  std::string error;
  ASSERT_TRUE(LoadFromFile(loaded, path, error, notes)) << error;
  // The streamed text is evaluated only when the check fails, that is when there is at least one
  // note, so front() is never called on an empty vector.
  EXPECT_TRUE(notes.empty()) << notes.front().Text();
  EXPECT_EQ(loaded.Settings.ZoneEdgesMm, set.Settings.ZoneEdgesMm);
  EXPECT_TRUE(loaded.Settings.Lens);
  EXPECT_EQ(CheckSetSettings(loaded.Settings), "");
  // Saved again unchanged, the file is the same to the byte.
  SaveToFile(loaded, path);
  EXPECT_EQ(ReadAll(path), text);
  // The same edges are outside a smaller mirror of the same file.
  TRonchiImageSet small;
  // An aperture of 150 mm gives a radius of 75 mm, and the edge at 100 is outside. The whole mask
  // is then dropped; it is not shortened to the edges that would fit.
  const std::vector<TRonchiSetFileNote> smallNotes =
      NotesOf(folder.Path(), EditedSetText({"[Instrument] ApertureMm=150", "[Analysis] ZoneEdgesMm=0 50 100"}), small);
  ASSERT_EQ(smallNotes.size(), 1u);
  EXPECT_EQ(smallNotes[0].Text(),
            "set.ronchiset:23: ZoneEdgesMm = \"0 50 100\": zone edges must lie between 0 and the mirror's radius (75.0 mm)");
  EXPECT_TRUE(small.Settings.ZoneEdgesMm.empty());
  TRonchiImageSet centre;
  const std::vector<TRonchiSetFileNote> centreNotes =
      NotesOf(folder.Path(), EditedSetText({"[Instrument] TestGeometry=centre", "[Instrument] Optic=refractor"}), centre);
  ASSERT_EQ(centreNotes.size(), 1u);
  EXPECT_TRUE(centreNotes[0].Error);
  EXPECT_EQ(centreNotes[0].Text(), "set.ronchiset:13: Optic = lens goes with TestGeometry = focus: a lens is not "
                                   "tested at a centre of curvature");
  EXPECT_FALSE(centre.Settings.Lens);
}

// The spider keys are written for a spider only (files without one stay as
// they were) and read back; absent keys mean no spider.
TEST(RonchiSetFile, SpiderKeysOnlyForASpider) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("spider.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  set.Settings.SpiderVanes = 0;
  SaveToFile(set, path);
  EXPECT_EQ(ReadAll(path).find("Spider"), std::string::npos);
  set.Settings.SpiderVanes = 4;
  set.Settings.SpiderWidthMm = 2.5;
  set.Settings.SpiderAngleDeg = 45;
  SaveToFile(set, path);
  // One search over the three neighbouring lines pins their order as well as their values.
  EXPECT_NE(ReadAll(path).find("SpiderVanes=4\nSpiderWidthMm=2.5\nSpiderAngleDeg=45\n"), std::string::npos)
      << ReadAll(path);
  TRonchiImageSet loaded;
  std::string error;
  ASSERT_TRUE(LoadFromFile(loaded, path, error)) << error;
  EXPECT_EQ(loaded.Settings.SpiderVanes, 4);
  EXPECT_EQ(loaded.Settings.SpiderWidthMm, 2.5);
  EXPECT_EQ(loaded.Settings.SpiderAngleDeg, 45);
}

// The centre-of-curvature keys are written for such a test only; the focal
// length then follows the radius.
TEST(RonchiSetFile, CentreTestKeysOnlyForACentreTest) {
  TScratchFolder folder("setfile");
  const std::string path = folder.File("centre.ronchiset");
  TRonchiImageSet set = SampleSet(folder.Path());
  SaveToFile(set, path);
  EXPECT_EQ(ReadAll(path).find("TestGeometry"), std::string::npos);
  set.Settings.TestGeometry = kTestAtCentre;
  // SampleSet has double pass switched on, which a test at the centre of curvature excludes. It
  // has to be cleared for the settings to pass the check below.
  set.Settings.DoublePass = 0;
  set.Settings.RocMm = 2400;
  // Half the radius of curvature, 2400 / 2 = 1200. The loaded set must show the same pair of
  // values.
  set.Settings.FocalLengthMm = 1200;
  set.Settings.ConicConstant = -1;
  set.Settings.SourceMoves = false;
  SaveToFile(set, path);
  EXPECT_NE(ReadAll(path).find("TestGeometry=centre\nRocMm=2400\nConicConstant=-1\nSourceMoves=0\n"), std::string::npos)
      << ReadAll(path);
  TRonchiImageSet loaded;
  std::string error;
  ASSERT_TRUE(LoadFromFile(loaded, path, error)) << error;
  EXPECT_EQ(loaded.Settings.TestGeometry, kTestAtCentre);
  EXPECT_EQ(loaded.Settings.RocMm, 2400);
  EXPECT_EQ(loaded.Settings.FocalLengthMm, 1200);
  EXPECT_EQ(loaded.Settings.ConicConstant, -1);
  EXPECT_FALSE(loaded.Settings.SourceMoves);
  EXPECT_EQ(CheckSetSettings(loaded.Settings), "");
  // Starting from settings that have just passed, this one change shows that the message comes
  // from the combination of double pass and centre test and from nothing else.
  loaded.Settings.DoublePass = 1;
  EXPECT_EQ(CheckSetSettings(loaded.Settings),
            "Autocollimation (double pass) and a test at the centre of curvature exclude each other.");
}
