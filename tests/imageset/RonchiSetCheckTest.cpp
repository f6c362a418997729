/*
 * Checks, largely on synthetic measured entries, the judgements made about a set of Ronchi images
 * before the fit: whether the pupils agree, whether the sides of focus are known, whether images
 * are repeated, and what the fit then receives. The helpers build entries that differ in one
 * property, so that a message can be traced to that property. The messages count images from 1
 * while the set indexes from 0, so Item(2) appears as image 3. The same entry state (Enabled,
 * Analysed, ManualPupil, Side, DistanceMm) steers the pupil check, the common radius, the fit
 * input and the summary, and several tests change one such field between calls to show its effect.
 * The texts are compared literally, so rewording a message means changing it here too.
 */
#include "imageset/RonchiSetCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fit/RonchiCentre.h"
#include "imageset/RonchiOrientation.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"

namespace {

// The common tail of both radius messages, for a pair and for three or more images, in the wording
// for the window. The command-line audience gets other advice, which is tested separately.
const std::string kPupilAdvice =
    ": the same instrument and camera give the same pupil - check the pupil circle (Geometry tab) or whether the "
    "images were scaled differently. A wrong pupil scale biases the aberrations.";

// Line normal 0 and pupil centre 128 / 128 are the same throughout, so a pupil message can come
// from the radii alone.
TRonchiImageSet SetOfRadii(const std::vector<double>& radii) {
  TRonchiImageSet set;
  for (size_t i = 0; i < radii.size(); ++i) set.Items.push_back(MeasuredEntry(0, 128, 128, radii[i], int(i + 1)));
  return set;
}

// Entries with the given sides; Entered marks the ones the user entered.
TRonchiImageSet SetOfSides(const std::vector<int>& sides, const std::vector<bool>& entered) {
  // The two lists run in parallel: entered is indexed by the position in sides and must be at
  // least as long.
  TRonchiImageSet set;
  for (size_t i = 0; i < sides.size(); ++i) {
    TRonchiImageEntry e = MeasuredEntry(0, 128, 128, 100, int(i + 1));
    e.Side = sides[i];
    e.SideEntered = entered[i];
    set.Items.push_back(e);
  }
  return set;
}

}  // namespace

TEST(RonchiSetCheck, Median) {
  // The values come unsorted, an empty list gives 0, and an even count gives the mean of the two
  // middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
  struct TCase { std::vector<double> Values; double Expected; };
  const TCase cases[] = {{{}, 0}, {{4}, 4}, {{3, 1}, 2}, {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}, {{2, 2, 9, 2}, 2}};
  for (const auto& c : cases) EXPECT_EQ(Median(c.Values), c.Expected);
}

// Radii with their uncertainty: two images 6 px below two others (1.6 %,
// under the 2 % rule) with circles known to 0.4 px are named and the median
// is not taken; with uncertainties of 3 px they agree.
TEST(RonchiSetCheck, PupilRadiiBeyondTheirUncertainty) {
  // Gives the four circles the same uncertainty. The radii stay fixed, so the verdict changes with
  // sigma alone.
  const auto set = [](double sigma) {
    TRonchiImageSet s = SetOfRadii({380.1, 379.8, 373.8, 380.0});
    for (auto& e : s.Items) e.Frame.RadiusSigma = sigma;
    return s;
  };
  // Image 3 is held against the median of the other three, 380.0 px. The gap of 6.2 px over the
  // combined uncertainty of two circles, 0.4 * sqrt(2) = 0.57 px, gives the 11.0 sigma of the
  // text. At 3 px uncertainty the same gap is about 1.5 sigma.
  const TRonchiPupilCheck sure = CheckPupils(set(0.4));
  EXPECT_TRUE(sure.Limits);
  EXPECT_NE(sure.Text.find("The pupil radius of image(s) 3 (373.8 px, 11.0 sigma from 380.0 px) departs from the "
                           "other measured pupils by more than their uncertainties"),
            std::string::npos)
      << sure.Text;
  // 0 stands for "no common radius". It goes together with a radius message from the check, so a
  // caller must test for it before using the value as a radius.
  EXPECT_EQ(CommonPupilRadius(set(0.4)), 0);
  EXPECT_EQ(CheckPupils(set(3.0)).Text, "");
  // With agreement the median covers the four images: (379.8 + 380.0) / 2 = 379.9.
  EXPECT_NEAR(CommonPupilRadius(set(3.0)), 379.9, 1e-9);
  // A manual pupil is the user's: not compared.
  TRonchiImageSet manual = set(0.4);
  // This lifts the comparison by uncertainty. The 2 % rule stays silent as well, because 6.1 px
  // from the median of 379.9 px is 1.6 %.
  manual.Items[2].ManualPupil = true;
  EXPECT_EQ(CheckPupils(manual).Text, "");
}

TEST(RonchiSetCheck, PupilRadiiAndCommonRadius) {
  // 11 px is above 2 % of 500 px (and 1.5 px): both images deviate, and the
  // larger relative deviation is 11/500 (not 11/511).
  TRonchiImageSet differ = SetOfRadii({500, 511});
  // Two images are compared with each other, not with their median: from 505.5 px both would be
  // off by 5.5 px, or 1.1 %, and the difference would go unreported.
  const TRonchiPupilCheck check = CheckPupils(differ);
  EXPECT_TRUE(check.Limits);
  EXPECT_EQ(check.Text, "The pupil radii of images 1 (500.0 px) and 2 (511.0 px) differ by 2.2 %" + kPupilAdvice);
  EXPECT_EQ(CommonPupilRadius(differ), 0);
  // On the command line the advice names the overlay and the set-file keys, not the window's page.
  const std::string cli = CheckPupils(differ, TRonchiTextAudience::CommandLine).Text;
  EXPECT_NE(cli.find("check the pupil circle (vexoronchi-cli measure --overlay draws it; ManualPupil, PupilX, PupilY "
                     "and PupilR of the image in the set file fix it) or whether"),
            std::string::npos)
      << cli;
  EXPECT_EQ(cli.find("Geometry tab"), std::string::npos);
  // 9 px stays below 2 % of 500 px.
  EXPECT_EQ(CheckPupils(SetOfRadii({500, 509})).Text, "");
  // Small pupils: 2 % of 40 px is 0.8 px, but 1.5 px is the least deviation reported.
  EXPECT_EQ(CheckPupils(SetOfRadii({40, 41.4})).Text, "");
  // 1.6 px passes the floor of 1.5 px where the 1.4 px above did not. Both are beyond 2 % of the
  // radius, so it is the floor that decides here.
  EXPECT_TRUE(CheckPupils(SetOfRadii({40, 41.6})).Limits);

  TRonchiImageSet agree = SetOfRadii({500, 506});
  EXPECT_EQ(CheckPupils(agree).Text, "");
  EXPECT_FALSE(CheckPupils(agree).Limits);
  // 6 px is 1.2 % of 500 px, so the pupils agree and the mean of the two middle values, 503 px, is
  // taken.
  EXPECT_EQ(CommonPupilRadius(agree), 503);

  // From three images on, the reference is the median of the whole set, the deviating image
  // included: (110 - 100.5) / 100.5 = 9.5 %. Without image 3 the median would be 100.25 px and the
  // text would say 9.7 %.
  TRonchiImageSet three = SetOfRadii({100, 100.5, 110});
  EXPECT_EQ(CheckPupils(three).Text,
            "The pupil radius of image(s) 3 (110.0 px) differs from the median of the set (100.5 px) by up to 9.5 %" +
                kPupilAdvice);
  // A disabled or unmeasured image takes no part; one left gives no common radius.
  three.Item(2).Enabled = false;
  // Image 3 is out, which leaves (100 + 100.5) / 2. The median follows the images taking part, so
  // switching one off can also turn a refusal (0) into a radius.
  EXPECT_EQ(CommonPupilRadius(three), 100.25);
  three.Item(1).Analysed = false;
  EXPECT_EQ(CommonPupilRadius(three), 0);
  EXPECT_EQ(CheckPupils(three).Text, "");
}

TEST(RonchiSetCheck, PupilCentres) {
  struct TCase { const char* Name; double Radius, Offset; bool Reported; };
  // The limit grows with the radius but has a floor in pixels: 3 px is reported at radius 80 (3.8
  // %) and not at radius 200 (1.5 %), while 1.9 px at radius 20 stays silent although it is 9.5 %.
  constexpr TCase kCases[] = {{"3 px at radius 80", 80, 3, true},
                              {"3 px at radius 200", 200, 3, false},
                              {"1.9 px at radius 20", 20, 1.9, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set = SetOfRadii({c.Radius, c.Radius, c.Radius});
    set.Item(2).PupilX += c.Offset;
    const TRonchiPupilCheck check = CheckPupils(set);
    // A displaced centre gives a text but leaves Limits false, unlike a deviating radius: the
    // camera may simply have been moved between the images.
    EXPECT_FALSE(check.Limits);
    if (c.Reported)
      EXPECT_EQ(check.Text, StrFormat("The pupil centre of image(s) 3 (%.1f px) is away from the other images of the same "
                                      "size: with a fixed camera the centre is the same - check the pupil circle (ignore "
                                      "when the camera moved between the images).",
                                      c.Offset));
    else
      EXPECT_EQ(check.Text, "");
  }
  // Images of another size or rotated into the reference frame are not compared.
  TRonchiImageSet set = SetOfRadii({80, 80});
  // The shift of 10 px stays in place to the end of the test and is far above the 3 px reported at
  // this radius. The silence below therefore comes from the size and the rotation, and the last
  // check, with both restored, shows that the message returns.
  set.Item(1).PupilX += 10;
  set.Item(1).Image = TDoubleImage(300, 256);
  EXPECT_EQ(CheckPupils(set).Text, "");
  set.Item(1).Image = TDoubleImage(256, 256);
  set.Item(1).PairOrientation.RotationDeg = 90;
  EXPECT_EQ(CheckPupils(set).Text, "");
  set.Item(1).PairOrientation.RotationDeg = 0;
  EXPECT_NE(CheckPupils(set).Text, "");
}

TEST(RonchiSetCheck, SideWarnings) {
  struct TCase { const char* Name; std::vector<int> Sides; std::vector<bool> Entered; const char* Warning; const char* Note; };
  // The sides are 0 before, 1 behind and 2 unknown. A Warning arises when the evaluated images
  // share one side and some of these sides were not entered; it lists just those images. A Note
  // arises when the sides differ or are unknown and none was entered, because the fit then finds
  // relative sides but not the overall sign. One entered side is enough to silence the Note, but
  // not the Warning.
  const TCase cases[] = {
      {"single behind, not entered", {kSideBehind}, {false},
       "The side of focus of the single image was not entered (default \"behind focus\"): the sign of all aberrations "
       "follows it and cannot be verified. Enter the side of focus of the image.",
       ""},
      {"three before, none entered", {0, 0, 0}, {false, false, false},
       "All 3 images are evaluated before focus, but the side of image(s) 1, 2, 3 was not entered (default). If some "
       "images are on the other side of focus the result is wrong (the validation \"single images\" fails). Enter the "
       "sides or set them to \"auto\".",
       ""},
      {"three before, one entered", {0, 0, 0}, {false, true, false},
       "All 3 images are evaluated before focus, but the side of image(s) 1, 3 was not entered (default). If some "
       "images are on the other side of focus the result is wrong (the validation \"single images\" fails). Enter the "
       "sides or set them to \"auto\".",
       ""},
      {"all entered", {0, 1}, {true, true}, "", ""},
      {"both sides, none entered", {0, 1}, {false, false}, "",
       "No side of focus entered: the fit decides the relative sides only - the sign of all aberrations assumes that "
       "image 1 is before focus. Enter the side of at least one image to fix the sign."},
      {"unknown sides", {2, 1}, {false, false}, "",
       "No side of focus entered: the fit decides the relative sides only - the sign of all aberrations assumes that "
       "image 1 is before focus. Enter the side of at least one image to fix the sign."},
      {"unknown and one entered", {2, 1}, {false, true}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRonchiSideWarnings w = SideWarnings(SetOfSides(c.Sides, c.Entered));
    EXPECT_EQ(w.Warning, c.Warning);
    EXPECT_EQ(w.Note, c.Note);
  }
  EXPECT_EQ(SideWarnings(TRonchiImageSet{}).Warning, "");
  // A side chosen by the fit is not a default left standing, so two images behind focus give no
  // warning although neither side was entered.
  TRonchiImageSet byFit = SetOfSides({1, 1}, {false, false});
  for (auto& e : byFit.Items) e.SideByFit = true;
  EXPECT_EQ(SideWarnings(byFit).Warning, "");
  EXPECT_EQ(SideText(byFit.Item(0)), "behind (chosen by the fit)");
  EXPECT_EQ(SideText(SetOfSides({0}, {false}).Item(0)), "before (default, not entered)");
  EXPECT_EQ(SideText(SetOfSides({0}, {true}).Item(0)), "before");
  EXPECT_EQ(SideText(SetOfSides({2}, {false}).Item(0)), "auto");
}

TEST(RonchiSetCheck, FitInputRefusals) {
  // Edit is a plain function pointer, so the lambdas below must stay without captures.
  struct TCase { const char* Name; void (*Edit)(TRonchiImageSet&); const char* Error; };
  const TCase cases[] = {
      {"not analysed",
       [](TRonchiImageSet& s) {
         s.Item(1).Analysed = false;
         s.Item(1).Message = "Pupil not found: no disc.";
       },
       "Image 2 (img2.png) is not analysed: Pupil not found: no disc."},
      {"no image", [](TRonchiImageSet& s) { s.Clear(); }, "No image in the set."},
      {"all off", [](TRonchiImageSet& s) { for (auto& e : s.Items) e.Enabled = false; }, "No image in the set."},
      {"reference off", [](TRonchiImageSet& s) { s.Item(0).Enabled = false; }, "The reference image is switched off."},
      {"single unknown side",
       [](TRonchiImageSet& s) {
         // Deleting the second image leaves one with an unknown side. Between several images the
         // fit can settle the relative sides, but a single one has nothing to be relative to.
         s.Delete(1);
         s.Item(0).Side = kSideUnknown;
       },
       "A single Ronchigram cannot decide its side of focus - enter \"before\" or \"behind\" focus for it."},
      {"aperture zero", [](TRonchiImageSet& s) { s.Settings.ApertureMm = 0; },
       "Aperture, focal length and grating density must be positive."},
      {"grating negative", [](TRonchiImageSet& s) { s.Settings.LinesPerMm = -1; },
       "Aperture, focal length and grating density must be positive."},
      {"pupil cannot be mapped",
       [](TRonchiImageSet& s) {
         s.Item(1).ManualPupil = true;
         s.Item(1).Frame.Radius = 0;
       },
       "Image 2: the pupil cannot be mapped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiImageSet set;
    set.Items = {MeasuredEntry(0, 128, 128, 100, 1), MeasuredEntry(0, 128, 128, 100, 2)};
    c.Edit(set);
    TRonchiFitInput input;
    // A leftover from an earlier call: a refusal must empty the observations and put the options
    // back to their defaults, so that a caller who ignores the result cannot fit old data.
    input.Observations.resize(1);
    std::string error;
    EXPECT_FALSE(BuildFitInput(set, input, error));
    EXPECT_EQ(error, c.Error);
    EXPECT_TRUE(input.Observations.empty());
    EXPECT_EQ(input.Options, DefaultFitOptions());
  }
}

TEST(RonchiSetCheck, FitInputFromTheSet) {
  TRonchiImageSet set;
  // Four entries for four paths: an entered distance, an unknown side, a distance from the line
  // count together with a manual pupil, and one that is switched off below. Line normals of 10 and
  // 100 deg are 90 deg apart, which matches the grating turn entered for the second image.
  set.Items = {MeasuredEntry(10, 128, 128, 100, 1), MeasuredEntry(100, 128, 128, 100, 2),
               MeasuredEntry(10, 128, 128, 101, 3), MeasuredEntry(10, 128, 128, 100, 4)};
  set.Item(0).DistanceMm = 2;  // before focus
  set.Item(0).SideEntered = true;
  set.Item(1).DistanceMm = 2;
  set.Item(1).Side = kSideUnknown;
  set.Item(1).GratingTurnDeg = 90;
  set.Item(2).Side = kSideBehind;  // z from the line count: 5 lines, 200 mm f/5, 10 lines/mm -> 2.5 mm
  set.Item(2).ManualPupil = true;
  set.Item(3).Enabled = false;
  set.Item(0).Frame.DarkLevel = 80;  // dark bands well above the background
  set.Settings.Trefoil = true;
  set.Settings.Obstruction = 0.2;
  set.Settings.PositionTolMm = 0.03;
  set.Settings.ExcludeComa = true;
  set.Settings.DoublePass = 1;
  TRonchiFitInput input;
  std::string error;
  ASSERT_TRUE(BuildFitInput(set, input, error)) << error;
  ASSERT_EQ(input.Observations.size(), 3u);
  // EntryIndex leads from an observation back to its entry in the set. Image 4 is switched off and
  // gets neither an observation nor an index.
  EXPECT_EQ(input.EntryIndex, (TIntArray{0, 1, 2}));
  EXPECT_EQ(input.SideUnknown, (std::vector<bool>{false, true, false}));
  const auto& o = input.Observations;
  EXPECT_EQ(o[0].Name, "A img1.png");
  EXPECT_EQ(o[2].Name, "C img3.png");
  // Before focus is negative, behind is positive. The unknown side of the second image starts as
  // before focus, hence -2, and the SideUnknown flag tells the fit that this sign is open.
  EXPECT_DOUBLE_EQ(o[0].Grating.Distance, -2);
  EXPECT_DOUBLE_EQ(o[1].Grating.Distance, -2);
  EXPECT_DOUBLE_EQ(o[2].Grating.Distance, 2.5);
  EXPECT_DOUBLE_EQ(o[0].Grating.LineNormal, 10);
  EXPECT_DOUBLE_EQ(o[1].Grating.LineNormal, 100);
  EXPECT_DOUBLE_EQ(o[1].Grating.Density, 10);
  EXPECT_TRUE(o[0].BackgroundShape);
  EXPECT_FALSE(o[1].BackgroundShape);
  EXPECT_EQ(o[0].Image.Width, 121);
  EXPECT_EQ(o[0].Mask.Height, 121);
  // Row and column 60 are the middle of the 121 pixel grid. Column 20 lies 40 pixels from it,
  // clear of the obstruction of 0.2 of the radius.
  EXPECT_EQ(o[0].Mask[60][60], 0);  // inside the obstruction
  EXPECT_EQ(o[0].Mask[60][20], 1);
  // The outer zone, which the fit's 95 % leaves out, on its own finer grid:
  // exactly the pixels from kEdgeZoneInner to kEdgeZoneOuter of the radius,
  // with the values of the fit's grid.
  for (const TRonchiObservation& obs : o) {
    ASSERT_EQ(obs.EdgeMask.Width, kEdgeGridSize);
    const TRonchiPupilGrid& g = obs.EdgePupil;
    int inside = 0, wrong = 0;
    for (int row = 0; row < kEdgeGridSize; ++row)
      for (int col = 0; col < kEdgeGridSize; ++col) {
        const double r = std::hypot(col - g.PupilX, row - g.PupilY) / g.PupilRadius;
        // Pixels within 0.01 of the radius from either limit belong to neither zone nor outside,
        // so rounding at the rim cannot fail the test.
        const bool zone = r >= kEdgeZoneInner + 0.01 && r <= kEdgeZoneOuter - 0.01;
        const bool outside = r < kEdgeZoneInner - 0.01 || r > kEdgeZoneOuter + 0.01;
        if (obs.EdgeMask[row][col] != 0) {
          ++inside;
          // The expected value is the same for every masked pixel: (100 - 10) / (200 - 10) =
          // 0.474, whatever the spacing of the grid.
          EXPECT_NEAR(obs.EdgeImage[row][col], (100.0 - 10) / (200 - 10), 1e-12);
        }
        wrong += (zone && obs.EdgeMask[row][col] == 0) || (outside && obs.EdgeMask[row][col] != 0);
      }
    // Guards the other checks: if the zone shrank to a few pixels, wrong could still be 0 and the
    // values would hardly have been tested.
    EXPECT_GT(inside, 5000);
    EXPECT_EQ(wrong, 0);
  }
  const TRonchiFitOptions& opt = input.Options;
  // One distance taken from the line count is enough to free z, although the other two were
  // entered. Further down, entering 3 mm for that image fixes z again.
  EXPECT_TRUE(opt.FreeZ);
  // Read in pairs with ModeM: the first five are the default modes, and Trefoil appends (3, 3) and
  // (3, -3). Excluding coma does not take (3, -1) and (3, 1) out of the list; it is passed on as
  // RemoveComa.
  EXPECT_EQ(opt.ModeN, (TIntArray{2, 2, 3, 3, 4, 3, 3}));
  EXPECT_EQ(opt.ModeM, (TIntArray{-2, 2, -1, 1, 0, 3, -3}));
  EXPECT_EQ(opt.Instrument, (TRonchiInstrument{200, 1000, 0.2, 555, 1}));
  EXPECT_EQ(opt.ZTolerance, 0.03);
  EXPECT_TRUE(opt.RemoveComa);
  EXPECT_FALSE(opt.RemoveSpherical);
  EXPECT_EQ(opt.PupilCheck, "");
  // The orientation fields were refreshed on the way.
  EXPECT_EQ(set.Item(0).PairOrientation.Text, "Reference image.");
  EXPECT_NE(set.Item(1).PairOrientation.Text, "");

  set.Item(2).DistanceMm = 3;
  ASSERT_TRUE(BuildFitInput(set, input, error));
  EXPECT_FALSE(input.Options.FreeZ);
  EXPECT_EQ(input.Options.ModeN.size(), 7u);
  set.Settings.Trefoil = false;
  ASSERT_TRUE(BuildFitInput(set, input, error));
  EXPECT_EQ(input.Options.ModeN, DefaultFitOptions().ModeN);
}

TEST(RonchiSetCheck, CommonRadiusAppliesToAutomaticPupilsOnly) {
  TRonchiImageSet set = SetOfRadii({100, 104, 102});
  // The manual pupil still counts for the median, and here it decides: 100 and 104 alone differ by
  // 4 % and would give no common radius, but from the median of 102 they are 2 px away, just under
  // 2 %. What the manual pupil does not do is take over the common radius for its own mapping.
  set.Item(2).ManualPupil = true;
  for (auto& e : set.Items) e.DistanceMm = 2;
  TRonchiFitInput input;
  std::string error;
  ASSERT_TRUE(BuildFitInput(set, input, error)) << error;
  // Median 102: the automatic pupils of radius 100 and 104 are both mapped at
  // 102 px, so the same image pixels map to the same grid pixels.
  ASSERT_EQ(input.Observations.size(), 3u);
  EXPECT_EQ(input.Observations[0].Image, input.Observations[1].Image);
  EXPECT_EQ(CommonPupilRadius(set), 102);
}

TEST(RonchiSetCheck, Summary) {
  TRonchiImageSet set;
  set.Items = {MeasuredEntry(0, 128, 128, 100, 1), MeasuredEntry(88, 128, 128, 101, 2), MeasuredEntry(0, 128, 128, 100, 3)};
  set.Item(0).Raw.Info = "PNG 256 x 256, 16 bit";
  set.Item(0).ChannelUsed = 1;
  set.Item(0).DistanceMm = 2.5;
  set.Item(0).SideEntered = true;
  set.Item(1).Frame.Warnings = "Low signal.";
  set.Item(2).Enabled = false;
  set.Item(2).Analysed = false;
  set.Item(2).Side = kSideUnknown;
  // Fills the orientation texts that the summary prints. The lines of image 2 are turned by 88 deg
  // while its grating turn is entered as 0, which gives the orientation warning expected below.
  AnalyseOrientation(set);
  const std::string summary = SetSummary(set);
  const std::string expected =
      "Image set: 3 image(s), 2 evaluated; reference image 1\r\n"
      "Measured line directions relative to the reference (raw images, 2 group(s)): lines ~0 deg: image(s) 1; lines "
      "~88 deg: image(s) 2\r\n"
      "Image 1 (reference): /data/img1.png\r\n"
      "  PNG 256 x 256, 16 bit; channel luminance\r\n"
      "  pupil centre 128.00 / 128.00 px, radius 100.00 px (automatic), analysed radius 95 %\r\n"
      "  5.00 lines across the pupil, line normal 0.00 deg, line coherence 0.000, saturated 0.00 %\r\n"
      "  entered: side of focus before, grating distance from focus 2.5 mm, grating turned by 0 deg\r\n"
      "Image 2: /data/img2.png\r\n";
  // rfind from position 0 tests for a prefix: the summary must start with this text, while the
  // lines after it are looked up wherever they stand.
  EXPECT_EQ(summary.rfind(expected, 0), 0u) << summary;
  for (const char* line : {
           "\r\nImage 2: /data/img2.png\r\n",
           "  entered: side of focus before (default, not entered), grating distance from focus from the line count, "
           "grating turned by 0 deg\r\n",
           "  orientation: Same grating orientation as the reference (line directions 88.0 deg apart). (rotated by 0.0 "
           "deg)\r\n",
           "  ORIENTATION WARNING: The lines are turned by 88 deg",
           "  image warnings: Low signal.\r\n",
           "Image 3 (switched off): /data/img3.png\r\n",
           "  entered: side of focus auto, grating distance from focus from the line count, grating turned by 0 deg",
           "\r\nPupil radius of the fit: 100.50 px common to the automatic pupils (median of the images - their radii "
           "match; a relative scale error of the images would bias the astigmatism)\r\n",
           "\r\nSIDE OF FOCUS WARNING: All 2 images are evaluated before focus, but the side of image(s) 2 was not entered",
       })
    EXPECT_NE(summary.find(line), std::string::npos) << line << "\n---\n" << summary;
  // Image 3 is unmeasured but switched off, so its missing analysis is not reported. Switching it
  // on below brings the line out, with its message.
  EXPECT_EQ(summary.find("not analysed"), std::string::npos);
  set.Item(2).Enabled = true;
  set.Item(2).Message = "Pupil not found: no disc.";
  EXPECT_NE(SetSummary(set).find("\r\n  not analysed: Pupil not found: no disc."), std::string::npos);
}

TEST(RonchiSetCheck, DuplicateImages) {
  TRonchiImageSet set;
  for (int n = 1; n <= 4; ++n) set.Items.push_back(MeasuredEntry(0, 128, 128, 100, n));
  EXPECT_EQ(DuplicateImages(set), "");
  set.Items[3].File = set.Items[0].File;  // the same file twice
  for (int i : {1, 2}) {                  // two files with the same pixels
    // Identical pixels are looked for in the raw image. The fixtures alone gave no duplicate
    // above; images 2 and 3 count as copies once they are loaded with the same red plane.
    set.Items[size_t(i)].Loaded = true;
    set.Items[size_t(i)].Raw.Red = TDoubleImage(4, 3, 7.0);
  }
  EXPECT_EQ(DuplicateImages(set),
            "Images 1 and 4 name the same file (img1.png); images 2 and 3 have identical pixels (img2.png, img3.png): a "
            "repeated image adds no information but makes the uncertainties of the fit look smaller - remove the "
            "copies.");
  // Image 2 has lost its partner, so the pixel part disappears, while the repeated file name of
  // images 1 and 4 is still reported.
  set.Items[2].Enabled = false;  // a copy that is switched off does not count
  EXPECT_EQ(DuplicateImages(set).find("identical pixels"), std::string::npos);
  EXPECT_NE(SetSummary(set).find("DUPLICATE IMAGES WARNING: Images 1 and 4 name the same file"), std::string::npos);
}

// Measured entries keep only the hash of their pixels: two files with the
// same pixels are still found.
TEST(RonchiSetCheck, DuplicatePixelsOfMeasuredFiles) {
  TScratchFolder folder("setcheck");
  const std::string first = WriteSimPng(SmallScene({0, 90}), 0, folder.Path(), "a.png");
  const std::string other = WriteSimPng(SmallScene({0, 90}), 1, folder.Path(), "c.png");
  std::filesystem::copy_file(first, folder.File("b.png"));
  TRonchiImageSet set;
  // Pixels are not kept after the measurement. The empty red plane checked below proves it, so the
  // match of a.png and b.png, which have different names, must come from the stored hash.
  set.KeepImages = false;
  for (const std::string& file : {first, folder.File("b.png"), other}) set.Add(file);
  ASSERT_EQ(set.AnalyseAll(), 0);
  ASSERT_TRUE(set.Item(0).Raw.Red.Empty());
  EXPECT_NE(DuplicateImages(set).find("1 and 2 have identical pixels (a.png, b.png)"), std::string::npos)
      << DuplicateImages(set);
  EXPECT_EQ(DuplicateImages(set).find("c.png"), std::string::npos);
}

// z from the line count at the centre of curvature: the light cone there
// holds z D n / R lines at the fit's z from its focus, given back as the
// offset from the centre with the target conic's focus shift taken off, so
// that the fit sees the counted z again; an unknown side counts as before.
TEST(RonchiSetCheck, LineCountDistanceAtTheCentre) {
  TRonchiSetSettings s;
  s.ApertureMm = 200;
  s.LinesPerMm = 4;
  s.TestGeometry = kTestAtCentre;
  s.RocMm = 2000;
  s.FocalLengthMm = 1000;
  s.ConicConstant = -1;
  // Away from the centre of curvature the distance is lines * focal length / (aperture * density)
  // = 5 * 1000 / (200 * 10) = 2.5 mm, returned negative before focus; hence the minus sign.
  EXPECT_DOUBLE_EQ(-LineCountDistance(TRonchiSetSettings{}, 5, kSideBefore), 5 * 1000.0 / (200 * 10));
  TRonchiInstrument in;
  in.Aperture = 200;
  in.TestGeometry = kTestAtCentre;
  in.RocMm = 2000;
  in.ConicConstant = -1;
  // Uses the same aperture, radius of curvature and conic as the settings. The shift is computed
  // over the annulus from 0 to 0.95 of the radius, and a shift from another annulus would not
  // cancel out in the round trip below.
  const double shift = IdealConicAtCentre(in, {4}, {0}, AnnulusRadii(0, 0.95)).FocusShift;
  EXPECT_NEAR(shift, -2.5, 0.05);
  struct TCase { const char* Name; bool Moving; std::int32_t Side; double FitZ; double Shift; };
  const TCase cases[] = {{"moving, behind", true, kSideBehind, 10, shift},
                         {"moving, before", true, kSideBefore, -10, shift},
                         {"fixed, behind", false, kSideBehind, 10, shift},
                         {"moving, side unknown", true, kSideUnknown, -10, shift}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Settings and instrument must agree on whether the source moves: one is used to turn the
    // counted z into an offset, the other to turn the offset back.
    s.SourceMoves = in.SourceMoves = c.Moving;
    const double offset = LineCountDistance(s, 4, c.Side);  // 4 lines: |z| = 4 R / (D n) = 10 mm
    EXPECT_NEAR(CentreFitDistance(in, c.Shift, offset), c.FitZ, 1e-9);
  }

  TRonchiImageSet set;
  set.Items = {MeasuredEntry(10, 128, 128, 100, 1), MeasuredEntry(100, 128, 128, 100, 2)};
  // Image 1 has no entered distance and takes the path from the line count; image 2 keeps its 6
  // mm.
  set.Item(0).Frame.LinesAcross = 4;
  set.Item(1).Side = kSideBehind;
  set.Item(1).DistanceMm = 6;
  set.Settings = s;
  set.Settings.SourceMoves = true;
  TRonchiFitInput input;
  std::string error;
  ASSERT_TRUE(BuildFitInput(set, input, error)) << error;
  EXPECT_TRUE(input.Options.FreeZ);
  // The observation carries the offset from the centre, not the counted z of 10 mm. The entered 6
  // mm of image 2 is already such an offset and goes through unchanged, with no focus shift
  // applied.
  EXPECT_DOUBLE_EQ(input.Observations[0].Grating.Distance, LineCountDistance(set.Settings, 4, kSideBefore));
  EXPECT_DOUBLE_EQ(input.Observations[1].Grating.Distance, 6);
  EXPECT_EQ(input.Options.Instrument.TestGeometry, kTestAtCentre);
}
