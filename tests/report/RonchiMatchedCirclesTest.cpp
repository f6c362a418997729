// A circle matched to its rim by the fitted model is the one the run's
// texts name: the pupil check is made again with it and the set summary's
// image line shows it beside the detected one.
#include <gtest/gtest.h>

#include <string>

#include "report/RonchiMatchedCircles.h"

namespace {

// Four images of one camera; the third's circle found 10 px too small.
TRonchiImageSet FourImages() {
  TRonchiImageSet set;
  // The two middle radii, 380.0 and 380.1, average 380.05, the radius the tests later give the
  // matched circle; 372.0 stays about 8 px away from it.
  const double radii[4] = {380.1, 380.0, 370.2, 380.2};
  for (int i = 0; i < 4; ++i) {
    TRonchiImageEntry e;
    e.File = "/data/centre-" + std::to_string(i + 1) + ".png";
    e.Loaded = e.Analysed = true;
    e.Source.Width = 1000;
    e.Source.Height = 900;
    e.PupilX = e.Frame.CentreX = 497.3;
    // The third circle is shifted as well as small: its upper edge is at 440.8 - 370.2 = 70.6,
    // near the others' 72.6, but its lower edge is at 811.0 instead of about 832.6.
    e.PupilY = e.Frame.CentreY = i == 2 ? 440.8 : 452.6;
    e.PupilR = e.Frame.Radius = radii[i];
    e.Frame.CentreSigma = e.Frame.RadiusSigma = 0.3;
    set.Items.push_back(e);
  }
  return set;
}

// Builds by hand what a fit would hand over: the check made with the detected circles, and one
// image fit per entry in the same order. matched is a 0-based index; -1 equals no index, so all
// circles stay as detected and radius is not used.
TRonchiFitResult FittedWith(const TRonchiImageSet& set, int matched, double radius) {
  TRonchiFitResult result;
  const TRonchiPupilCheck check = CheckPupils(set);
  result.PupilCheck = check.Text;
  result.PupilCheckLimits = check.Limits;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    TRonchiImageFit f;
    f.PupilX = e.PupilX;
    f.PupilY = e.PupilY;
    f.PupilR = e.PupilR;
    f.PupilCentreSigma = f.PupilRadiusSigma = 0.3;
    if (i == matched) {
      f.RimMatched = true;
      // The detected circle is kept beside the matched one, since the summary line has to print
      // both. X needs no change, as all four images share 497.3.
      f.DetectedX = e.PupilX;
      f.DetectedY = e.PupilY;
      f.DetectedR = e.PupilR;
      f.PupilY = 452.6;
      f.PupilR = radius;
      f.PupilCentreSigma = f.PupilRadiusSigma = 0.57;
    }
    result.Images.push_back(f);
  }
  return result;
}

}  // namespace

TEST(RonchiMatchedCircles, PupilCheckIsMadeWithTheMatchedCircles) {
  const TRonchiImageSet set = FourImages();
  const std::vector<int> entries{0, 1, 2, 3};
  // Makes sure the set really fails the check before matching; otherwise the first case could not
  // show that matching resolves it.
  const TRonchiPupilCheck detected = CheckPupils(set);
  ASSERT_TRUE(detected.Limits);
  ASSERT_NE(detected.Text.find("differs from the median of the set"), std::string::npos) << detected.Text;
  struct TCase {
    const char* Name;
    int Matched;
    double Radius;
    std::string TextStart;
    bool Limits;
  };
  const TCase kCases[] = {
      {"matched into line", 2, 380.05,
       "The pupil circles as detected did not agree; with the circle(s) of image(s) 3 matched to their rims by the "
       "fitted model they do",
       false},
      {"matched, still apart", 2, 372.0, "With the circle(s) of image(s) 3 matched to their rims by the fitted model: "
                                         "The pupil radius of image(s) 3 (372.0 px) differs",
       true},
      {"none matched", -1, 0, detected.Text, true},
  };
  for (const TCase& t : kCases) {
    SCOPED_TRACE(t.Name);
    // CheckMatchedCircles changes the result in place, so each case needs a fresh one.
    TRonchiFitResult result = FittedWith(set, t.Matched, t.Radius);
    CheckMatchedCircles(PupilCheckSet(set), entries, result, TRonchiTextAudience::Window);
    // rfind from position 0 can only match at the start, so this tests the beginning of the text
    // and leaves the rest open. Index 2 appears there as image 3, counted from 1.
    EXPECT_EQ(result.PupilCheck.rfind(t.TextStart, 0), 0u) << result.PupilCheck;
    EXPECT_EQ(result.PupilCheckLimits, t.Limits);
  }
}

TEST(RonchiMatchedCircles, SummaryLineNamesTheMatchedAndTheDetectedCircle) {
  const TRonchiImageSet set = FourImages();
  const std::string summary = SetSummary(set);
  const std::string detectedLine =
      "  pupil centre 497.30 / 440.80 px, radius 370.20 px (automatic), analysed radius 95 %";
  // The line must be present first, or its absence after the call would prove nothing.
  ASSERT_NE(summary.find(detectedLine), std::string::npos) << summary;
  const std::string followed = FollowMatchedCircles(summary, set, {0, 1, 2, 3}, FittedWith(set, 2, 380.05));
  EXPECT_EQ(followed.find(detectedLine), std::string::npos) << followed;
  EXPECT_NE(followed.find("  pupil centre 497.30 / 452.60 px, radius 380.05 px (matched to its rim by the fitted "
                          "model, +- 0.57 / 0.57 px; detected: centre 497.30 / 440.80 px, radius 370.20 px), analysed "
                          "radius 95 %\r\n"),
            std::string::npos)
      << followed;
  // The other images' lines stay as they were; the note says the fit used the matched circle.
  EXPECT_NE(followed.find("  pupil centre 497.30 / 452.60 px, radius 380.20 px (automatic)"), std::string::npos);
  EXPECT_NE(followed.find("Pupil circles of image(s) 3 matched to their rims by the fitted model: the fit used the "
                          "matched circles"),
            std::string::npos)
      << followed;
  // Nothing matched: the summary unchanged.
  EXPECT_EQ(FollowMatchedCircles(summary, set, {0, 1, 2, 3}, FittedWith(set, -1, 0)), summary);
}
