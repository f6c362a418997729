/*
 * Checks the wording and the rules of the Ronchi protocol, from single sentences up to whole texts
 * compared with golden files. Small helpers fill observations, fits, layouts and validations by
 * hand; the tests combine them, pass them to the text functions or to BuildRonchiProtocol, and
 * compare the resulting lines. The reliability class runs through most of it: the layout sets a
 * ceiling, the fit can lower it and the validation decides last. The last tests feed the same fit
 * to the protocol and result.json, which have to agree. The program version is shared state, so
 * TVersionScope sets it only for the golden texts.
 */
#include "report/RonchiProtocol.h"

#include <gtest/gtest.h>

#include "core/RonchiText.h"
#include "fit/RonchiWavefront.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiReport.h"
#include "report/RonchiResultJson.h"
#include "report/RonchiResultText.h"
#include "report/RonchiZonesReport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Records filled by hand, so that the texts do not depend on a fit ----

TRonchiObservation Observation(const std::string& name, double density, double lineNormal, double z) {
  TRonchiObservation o;
  o.Name = name;
  o.Grating.Density = density;
  o.Grating.LineNormal = lineNormal;
  // The sign carries the side of focus: a negative z is reported as before focus, a positive one
  // as behind it.
  o.Grating.Distance = z;
  return o;
}

TRonchiImageFit ImageFit(const std::string& name, double z, double lineNormal, double blur, double duty,
                         double correlation, double residual) {
  TRonchiImageFit image;
  image.Name = name;
  image.Z = z;
  image.LineNormal = lineNormal;
  image.LineBlur = blur;
  image.Duty = duty;
  image.Correlation = correlation;
  image.Residual = residual;
  return image;
}

// Value, limit and the passed flag are independent here; nothing is derived. A test can thus build
// a check that passed with 92.24 over a limit of 10, or one that passed with a warning.
TRonchiCheck Check(const std::string& name, bool evaluated, bool passed, double value, double limit,
                   const std::string& text, bool warningOnly = false) {
  TRonchiCheck check;
  check.Name = name;
  check.Evaluated = evaluated;
  check.Passed = passed;
  check.WarningOnly = warningOnly;
  check.Value = value;
  check.Limit = limit;
  check.Text = text;
  return check;
}

// normals, before and behind run in parallel, one entry per line direction, and must have the same
// length. imageDirection has one entry per image and holds an index into normals.
TRonchiSetLayout Layout(int images, std::vector<double> normals, std::vector<int> before, std::vector<int> behind,
                        std::vector<int> imageDirection) {
  TRonchiSetLayout layout;
  layout.ImageCount = images;
  layout.DirectionCount = int(normals.size());
  layout.DirectionNormal = normals;
  layout.BeforeCount.assign(before.begin(), before.end());
  layout.BehindCount.assign(behind.begin(), behind.end());
  layout.ImageDirection.assign(imageDirection.begin(), imageDirection.end());
  bool anyBefore = false, anyBehind = false;
  for (int b : before) anyBefore |= b > 0;
  for (int b : behind) anyBehind |= b > 0;
  // One side means that no image of the whole set lies on the other side, whatever the number of
  // directions. A set without any images counts as one side too.
  layout.OneSide = !(anyBefore && anyBehind);
  layout.Balanced = true;
  // A direction seen from both sides sets BothSides. One seen from a single side spoils the
  // balance, but only if the set as a whole has both sides. With before {1, 1} and behind {1, 0},
  // direction 0 sets BothSides and direction 1 clears Balanced; with before {0, 0} and behind {1,
  // 1}, Balanced stays true.
  for (size_t d = 0; d < normals.size(); ++d) {
    if (before[d] > 0 && behind[d] > 0) layout.BothSides = true;
    else if (!layout.OneSide) layout.Balanced = false;
  }
  return layout;
}

// The five default modes, all measured, with the layout given.
TRonchiFitResult MeasuredFit(const TRonchiSetLayout& layout) {
  TRonchiFitResult fit;
  // Tests address the modes by position: 0 and 1 are astigmatism 45 and 0 deg, 2 and 3 coma Y and
  // X, 4 spherical aberration. The arrays below run parallel to this list, so a mode added here
  // needs an entry in each of them.
  fit.Modes = {{2, -2, 10}, {2, 2, -5}, {3, -1, 8}, {3, 1, 3}, {4, 0, 20}};
  fit.Sigma = {1, 1, 1, 1, 1};
  fit.ModeMeasured = {true, true, true, true, true};
  fit.ModePoor = {false, false, false, false, false};
  fit.PoorEstimate = fit.PoorSigma = {0, 0, 0, 0, 0};
  fit.Layout = layout;
  return fit;
}

TRonchiSetLayout OneImage() { return Layout(1, {0}, {1}, {0}, {0}); }
TRonchiSetLayout OneDirectionBothSides() { return Layout(2, {0}, {1}, {1}, {0, 0}); }
// Images 0 and 1 have their lines in the first direction, 2 and 3 in the second, with one image
// before and one behind focus in each. This is the set that allows HIGH, so most rules are shown
// by taking something away from it.
TRonchiSetLayout BalancedFour() { return Layout(4, {0, 90}, {1, 1}, {1, 1}, {0, 0, 1, 1}); }
// Two directions, both images behind focus: one side counts as balanced.
TRonchiSetLayout TwoDirectionsBehind() { return Layout(2, {0, 90}, {0, 0}, {1, 1}, {0, 1}); }
// The second direction has an image before focus only, which breaks the balance while the set
// still has both sides.
TRonchiSetLayout UnbalancedThree() { return Layout(3, {0, 90}, {1, 1}, {1, 0}, {0, 0, 1}); }

TRonchiValidationResult Passed() {
  TRonchiValidationResult v;
  v.Passed = true;
  v.Summary = "All checks passed: the measured coefficients are determined by the images.";
  return v;
}

// Passed keeps its default, which the functions under test read as not passed. The name of the
// check goes into the summary too, because the reliability text quotes the summary. The deviating
// image and the worst image are separate: the first is named as the culprit, the second only as
// the largest disagreement.
TRonchiValidationResult Failed(const std::string& check, const std::string& deviating = "",
                               const std::string& worst = "") {
  TRonchiValidationResult v;
  v.Checks = {Check(check, true, false, 12, 10, "details")};
  v.Summary = "1 check(s) failed (" + check + "): orientation result only - the absolute RMS / Strehl are not reliable.";
  v.DeviatingImage = deviating;
  v.WorstImage = worst;
  return v;
}

// The one check has passed, with a warning, and Passed itself is not set. Only the flag
// StructureWarning keeps this record from reading as a failed validation.
TRonchiValidationResult StructureWarning() {
  TRonchiValidationResult v;
  v.Checks = {Check("residual", true, true, 1.2, 1, "details", true)};
  v.StructureWarning = true;
  v.Summary = "1 check(s) with a warning (residual): ...";
  return v;
}

// All images get the same direction and the same z. That does not matter to tests whose fit brings
// its own layout, since the directions and sides are then taken from the layout; only the number
// of images has to fit.
TRonchiObservations Images(int count) {
  TRonchiObservations observations;
  for (int i = 0; i < count; ++i) observations.push_back(Observation(StrFormat("i%d", i), 10, 0, -2));
  return observations;
}

// Only text that ends in CR LF becomes a line: "a\r\nb" gives just "a". Empty lines are kept, so a
// line's position in the vector is its position in the protocol.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Restores the program version after a test that sets it.
struct TVersionScope {
  explicit TVersionScope(const std::string& version) { SetProtocolProgramVersion(version); }
  // Goes back to the empty version, not to the one set before, so scopes must not be nested. Tests
  // that expect "(unknown)" in the protocol rely on this.
  ~TVersionScope() { SetProtocolProgramVersion(""); }
};

// ---- Reliability class ----

TEST(RonchiProtocolTest, ReliabilityClassRules) {
  // The three classes are the steps of one decision: SetClass looks at the layout alone, FitClass
  // lowers it for what the fit left open, and ReliabilityClass adds the validation.
  struct TCase {
    const char* Name;
    TRonchiSetLayout Layout;
    bool AstigmatismUndetermined, PupilLimits, Validated;
    TRonchiValidationResult Validation;
    int SetClass, FitClass, Class;
  };
  // The balanced set shows the steps one by one. Its ceiling is 3; undetermined astigmatism lowers
  // it to 2 and a limiting pupil check to 1. Without a validation, or with a structure warning,
  // the final class is at most 1, and after a failed check it is 0. A single image stays at 0 even
  // when every check passed.
  const TCase cases[] = {
      {"one image, passed", OneImage(), false, false, true, Passed(), 0, 0, 0},
      {"one direction, passed", OneDirectionBothSides(), false, false, true, Passed(), 1, 1, 1},
      {"balanced four, passed", BalancedFour(), false, false, true, Passed(), 3, 3, 3},
      {"balanced four, not validated", BalancedFour(), false, false, false, Passed(), 3, 3, 1},
      {"balanced four, failed", BalancedFour(), false, false, true, Failed("residual"), 3, 3, 0},
      {"balanced four, structure warning", BalancedFour(), false, false, true, StructureWarning(), 3, 3, 1},
      {"balanced four, astigmatism undetermined", BalancedFour(), true, false, true, Passed(), 3, 2, 2},
      {"balanced four, pupil check limits", BalancedFour(), false, true, true, Passed(), 3, 1, 1},
      {"two directions behind focus", TwoDirectionsBehind(), false, false, true, Passed(), 2, 2, 2},
      {"unbalanced three", UnbalancedThree(), false, false, true, Passed(), 2, 2, 2},
      {"one direction, failed", OneDirectionBothSides(), false, false, true, Failed("residual"), 1, 1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiFitResult fit = MeasuredFit(c.Layout);
    if (c.AstigmatismUndetermined) fit.ModeMeasured[1] = false;
    fit.PupilCheckLimits = c.PupilLimits;
    EXPECT_EQ(SetClass(fit.Layout), c.SetClass);
    EXPECT_EQ(FitClass(fit), c.FitClass);
    EXPECT_EQ(ReliabilityClass(fit, c.Validated, c.Validation), c.Class);
  }
  // A fitted z far from its entry, or a mode made uncertain by a drop, caps a passed HIGH set like the pupil check.
  for (bool TRonchiFitResult::*limit : {&TRonchiFitResult::ZLimits, &TRonchiFitResult::DropLimits}) {
    TRonchiFitResult fit = MeasuredFit(BalancedFour());
    // The pointer to member sets one flag per pass on a fresh fit, so each flag is shown to lower
    // the class by itself.
    fit.*limit = true;
    EXPECT_EQ(FitClass(fit), kReliabilityLimited);
    EXPECT_EQ(ReliabilityClass(fit, true, Passed()), kReliabilityLimited);
  }
}

TEST(RonchiProtocolTest, ClassNames) {
  // Numbers outside 0 to 3 read as LOW, so an unexpected class never looks better than it is.
  const std::pair<int, const char*> cases[] = {{0, "LOW"},    {1, "LIMITED"}, {2, "NORMAL"},
                                               {3, "HIGH"},   {4, "LOW"},     {-1, "LOW"}};
  for (const auto& [k, name] : cases) EXPECT_EQ(ReliabilityClassName(k), name) << k;
}

TEST(RonchiProtocolTest, AstigmatismUndeterminedIgnoresUnmeasurableModes) {
  TRonchiFitResult fit = MeasuredFit(BalancedFour());
  EXPECT_FALSE(AstigmatismUndetermined(fit));
  fit.ModeMeasured[0] = false;  // Astigmatism 45 deg stayed undetermined
  EXPECT_TRUE(AstigmatismUndetermined(fit));
  // One entry for five modes: a mode beyond the end of this list counts as measurable. Mode 0 is
  // now excused and mode 1 is measured, so nothing is left undetermined.
  fit.ModeUnmeasurable = {true};  // ... because the set cannot measure it
  EXPECT_FALSE(AstigmatismUndetermined(fit));
  fit.ModeMeasured[2] = false;  // coma does not count
  EXPECT_FALSE(AstigmatismUndetermined(fit));
  // Only the entry of mode 0 is left, and it is false. With the unmeasurable list cleared, that
  // mode counts again, which is why the answer turns back to true; once the list is empty, no mode
  // is left to count.
  fit.ModeMeasured.resize(1);  // a mode without an entry in ModeMeasured does not count
  fit.ModeUnmeasurable.clear();
  EXPECT_TRUE(AstigmatismUndetermined(fit));
  fit.ModeMeasured.clear();
  EXPECT_FALSE(AstigmatismUndetermined(fit));
}

// ---- Status, reliability, note and warning texts ----

TEST(RonchiProtocolTest, ResultStatus) {
  // Both flags set at once: the warning has to win over Passed, because a passed validation does
  // not make the absolute values right.
  TRonchiValidationResult passedWithWarning = Passed();
  passedWithWarning.StructureWarning = true;
  struct TCase {
    const char* Name;
    bool Validated;
    TRonchiValidationResult Validation;
    const char* Text;
  };
  // The rows give the order of the decision. A missing validation comes first and hides every
  // flag, the structure warning comes second, and only then do passed and failed count.
  const TCase cases[] = {
      {"structure warning", true, StructureWarning(),
       "coefficients valid, absolute RMS / PV / Strehl underestimated (validation warning)"},
      {"passed with structure warning", true, passedWithWarning,
       "coefficients valid, absolute RMS / PV / Strehl underestimated (validation warning)"},
      {"passed", true, Passed(), "reliable (all validation checks passed)"},
      {"failed", true, Failed("residual"), "orientation only - not reliable (validation failed)"},
      {"not validated", false, Passed(), "not validated - orientation only"},
      {"not validated, structure flag ignored", false, StructureWarning(), "not validated - orientation only"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ResultStatusText(c.Validated, c.Validation), c.Text);
  }
}

TEST(RonchiProtocolTest, ValidationNoteRules) {
  TRonchiValidationResult notEvaluated = Failed("residual");
  // A check that could not be evaluated says nothing about the images, so it gives no advice even
  // though its Passed flag is false.
  notEvaluated.Checks[0].Evaluated = false;
  // Check names work as keys and are compared exactly. With a capital L this one is not
  // recognised, and the deviating image is not mentioned either.
  TRonchiValidationResult wrongCase = Failed("Leave-one-out", "b.png");
  const std::string commonWavefront =
      "CHECK: the images are not explained by one common wavefront - check the side of focus of every image (or set "
      "it to \"auto\"), the grating distance z and the grating turn relative to the reference image (which should "
      "show clear lines)";
  struct TCase {
    const char* Name;
    bool Validated;
    TRonchiValidationResult Validation;
    std::string Note;
  };
  // The advice follows the failed check. For leave-one-out, a deviating image is named alone and
  // the worst image c.png is left out; without a deviating image the note speaks of the common
  // wavefront and adds c.png in brackets. A failed check without advice of its own, such as
  // geometry sensitivity, gives an empty note.
  const TCase cases[] = {
      {"not validated", false, Failed("residual"), ""},
      {"passed", true, Passed(), ""},
      {"structure warning", true, StructureWarning(),
       "NOTE: the residual has a structure above the image noise - typical of zones, a turned edge or an unfitted "
       "trefoil (structure above the fitted modes); if the optics should be smooth, check the pupil circle, the "
       "grating distance z and the grating density."},
      {"deviating image", true, Failed("leave-one-out", "b.png", "c.png"),
       "CHECK: image b.png deviates from the others - check its side of focus, grating distance z and grating turn."},
      {"leave-one-out without deviating image", true, Failed("leave-one-out", "", "c.png"),
       commonWavefront + " (clearly the largest disagreement: image c.png)."},
      {"single images", true, Failed("single images"), commonWavefront + "."},
      {"residual", true, Failed("residual"),
       "CHECK: the model leaves a systematic residual - check the pupil circle, the side of focus and z of the "
       "images, the grating density, and the grating turn of every image relative to the reference image (which "
       "should show clear lines)."},
      {"other check", true, Failed("geometry sensitivity"), ""},
      {"not evaluated", true, notEvaluated, ""},
      {"names compared case-sensitively", true, wrongCase, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ValidationNote(c.Validated, c.Validation), c.Note);
  }
  // Every side already "auto": the advice does not ask for it again, in the
  // note and in the RELIABILITY line built from the fit.
  const std::string chosen =
      "CHECK: the images are not explained by one common wavefront - check the side of focus the fit chose for every "
      "image (enter it where you know it), the grating distance z and the grating turn relative to the reference image "
      "(which should show clear lines).";
  // The third argument says that no side of focus was entered by hand. It changes only the advice
  // about the side; the rest of the sentence stays.
  EXPECT_EQ(ValidationNote(true, Failed("single images"), true), chosen);
  // A warning of the outer zone alone names the turned edge; with a residual warning too, the residual note holds.
  TRonchiValidationResult edge = StructureWarning();
  // StructureWarning stays set from the helper, so only the checks tell the two notes apart: the
  // residual passes without a warning and the turned edge carries one.
  edge.Checks = {Check("residual", true, true, 0.5, 1, "details", false),
                 Check("turned edge", true, true, 138, 25, "turned-down edge", true)};
  EXPECT_EQ(ValidationNote(true, edge),
            "NOTE: the outer zone of the mirror departs from the fitted wavefront (a turned edge, see RESULTS) - the "
            "measured coefficients hold, RMS / PV / Strehl leave the edge out.");
  edge.Checks[0].WarningOnly = true;
  EXPECT_EQ(ValidationNote(true, edge), ValidationNote(true, StructureWarning()));
  TRonchiFitResult fit;
  // ReliabilityText has no argument for this and takes it from the fit, so the flag has to be set
  // there for the changed advice to reach the protocol.
  fit.NoSideEntered = true;
  // Four images in two directions, so that the text explains the failed validation and not a set
  // that is too small.
  fit.Layout.ImageCount = 4;
  fit.Layout.DirectionCount = 2;
  const std::string text = ReliabilityText(fit, true, Failed("single images"));
  EXPECT_NE(text.find(chosen), std::string::npos) << text;
  EXPECT_EQ(text.find("auto"), std::string::npos) << text;
}

TEST(RonchiProtocolTest, ReliabilityTextRules) {
  // These helpers take the fit by value and return the changed copy, so each row of the table
  // starts from an untouched fit.
  const auto withPupil = [](TRonchiFitResult fit) {
    fit.PupilCheckLimits = true;
    fit.PupilCheck = "radii differ by 4 %";
    return fit;
  };
  const auto zOff = [](TRonchiFitResult fit) {
    fit.ZLimits = true;
    return fit;
  };
  const auto dropped = [](TRonchiFitResult fit) {
    fit.DropLimits = true;
    return fit;
  };
  // Sets two things at once: the undetermined mode lowers the class from HIGH to NORMAL, and z
  // from the line count supplies the reason that the text adds in brackets.
  const auto astigmatismOpen = [](TRonchiFitResult fit) {
    fit.ModeMeasured[1] = false;
    fit.ZFromLineCount = true;
    return fit;
  };
  struct TCase {
    const char* Name;
    TRonchiFitResult Fit;
    bool Validated;
    TRonchiValidationResult Validation;
    std::string Text;
  };
  // Taken from ValidationNote itself, because its wording is checked in the test above. Here it
  // only matters that the note follows the summary after one blank.
  const std::string structureNote = ValidationNote(true, StructureWarning());
  // Each text is the class name followed by one reason. A missing validation comes before the
  // pupil check and the z flag, which are then not mentioned. The remark "the set allows ..."
  // appears only where a passed validation would raise the class: to HIGH for the full set, to
  // NORMAL with open astigmatism, and not at all for one direction or a fit that is already
  // limited.
  const TCase cases[] = {
      {"one image", MeasuredFit(OneImage()), true, Passed(),
       "LOW - one Ronchigram measures one component of the wavefront slope only; no second image to check the result "
       "against"},
      {"structure warning", MeasuredFit(BalancedFour()), true, StructureWarning(),
       "LIMITED - validation warning: 1 check(s) with a warning (residual): ... " + structureNote},
      {"failed with a note", MeasuredFit(BalancedFour()), true, Failed("leave-one-out", "b.png"),
       "LOW - the validation failed: " + Failed("leave-one-out").Summary +
           " CHECK: image b.png deviates from the others - check its side of focus, grating distance z and grating "
           "turn."},
      {"failed without a note", MeasuredFit(BalancedFour()), true, Failed("mode count"),
       "LOW - the validation failed: " + Failed("mode count").Summary},
      {"pupil check", withPupil(MeasuredFit(BalancedFour())), true, Passed(),
       "LIMITED - input check: radii differ by 4 %"},
      {"fitted z far from its entry", zOff(MeasuredFit(BalancedFour())), true, Passed(),
       "LIMITED - a fitted grating distance z lies far from its entry - see WARNINGS"},
      {"not validated, fitted z far from its entry", zOff(MeasuredFit(BalancedFour())), false, Passed(),
       "LIMITED - not validated"},
      {"a mode depends on a dropped one", dropped(MeasuredFit(BalancedFour())), true, Passed(),
       "LIMITED - a measured mode depends on a dropped mode - see WARNINGS"},
      {"not validated, the set allows more", MeasuredFit(BalancedFour()), false, Passed(),
       "LIMITED - not validated (the set allows HIGH after a passed validation)"},
      {"not validated, astigmatism open", astigmatismOpen(MeasuredFit(BalancedFour())), false, Passed(),
       "LIMITED - not validated (the set allows NORMAL after a passed validation)"},
      {"not validated, one direction", MeasuredFit(OneDirectionBothSides()), false, Passed(), "LIMITED - not validated"},
      {"not validated, pupil check", withPupil(MeasuredFit(BalancedFour())), false, Passed(),
       "LIMITED - not validated"},
      {"one direction", MeasuredFit(OneDirectionBothSides()), true, Passed(),
       "LIMITED - one line direction - the astigmatism is not fully measurable"},
      {"astigmatism not determined", astigmatismOpen(MeasuredFit(BalancedFour())), true, Passed(),
       "NORMAL - the set allows HIGH, but the astigmatism is not fully determined (grating distance z from the line "
       "count - enter z)"},
      {"high", MeasuredFit(BalancedFour()), true, Passed(),
       "HIGH - two line directions, balanced sides of focus, validation incl. leave-one-out passed"},
      {"unbalanced", MeasuredFit(UnbalancedThree()), true, Passed(),
       "NORMAL - unbalanced sides of focus - sensitive to the pupil scale and grating density"},
      {"two directions behind focus", MeasuredFit(TwoDirectionsBehind()), true, Passed(),
       "NORMAL - two line directions, validation passed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReliabilityText(c.Fit, c.Validated, c.Validation), c.Text);
  }
}

TEST(RonchiProtocolTest, WarningAndExportWarning) {
  const std::string single =
      "The result comes from a single Ronchigram: the astigmatism is not measured (0 in the exported map), the sign of "
      "the aberrations follows the entered side of focus and is not verified, RMS / PV / Strehl may be "
      "underestimated.";
  // Closes every export warning that is not empty, so each expected text is made of its reasons
  // plus this sentence.
  const std::string orientation = " Use the exported wavefront as an orientation only.";
  TRonchiValidationResult passedWithWarning = Passed();
  passedWithWarning.StructureWarning = true;
  struct TCase {
    const char* Name;
    int Images;
    TRonchiSetLayout Layout;
    bool Validated;
    TRonchiValidationResult Validation;
    std::string Warning, Export;
  };
  // The two warnings follow different rules. The short one depends on the class and appears for
  // everything below NORMAL; the export warning depends on the validation. One direction that
  // passed is LIMITED and has the short warning, but exports without one. A single image has both
  // even after a passed validation.
  const TCase cases[] = {
      {"one image, not validated", 1, OneImage(), false, Passed(),
       "SINGLE RONCHIGRAM - astigmatism not measured, sign not verified, RMS / PV / Strehl may be underestimated",
       single + " The result is not validated - orientation only." + orientation},
      {"one image, failed", 1, OneImage(), true, Failed("image set"),
       "SINGLE RONCHIGRAM - astigmatism not measured, sign not verified, RMS / PV / Strehl may be underestimated",
       single + " The result is orientation only - not reliable (validation failed)." + orientation},
      {"one image, passed", 1, OneImage(), true, Passed(),
       "SINGLE RONCHIGRAM - astigmatism not measured, sign not verified, RMS / PV / Strehl may be underestimated",
       single + orientation},
      {"high", 4, BalancedFour(), true, Passed(), "", ""},
      {"normal", 2, TwoDirectionsBehind(), true, Passed(), "", ""},
      {"not validated", 4, BalancedFour(), false, Passed(), "Reliability LIMITED - see CONFIGURATION AND LIMITATIONS",
       "The result is not validated - orientation only." + orientation},
      {"failed", 4, BalancedFour(), true, Failed("residual"), "Reliability LOW - see CONFIGURATION AND LIMITATIONS",
       "The result is orientation only - not reliable (validation failed)." + orientation},
      {"structure warning", 4, BalancedFour(), true, StructureWarning(),
       "Reliability LIMITED - see CONFIGURATION AND LIMITATIONS",
       "The measured coefficients are valid, but the absolute RMS / PV / Strehl are underestimated (validation "
       "warning: structure above the fitted modes)." +
           orientation},
      {"passed with structure warning", 4, BalancedFour(), true, passedWithWarning,
       "Reliability LIMITED - see CONFIGURATION AND LIMITATIONS", ""},
      {"one direction, passed", 2, OneDirectionBothSides(), true, Passed(),
       "Reliability LIMITED - see CONFIGURATION AND LIMITATIONS", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRonchiFitResult fit = MeasuredFit(c.Layout);
    EXPECT_EQ(ReliabilityWarning(Images(c.Images), fit, c.Validated, c.Validation), c.Warning);
    EXPECT_EQ(ExportWarning(Images(c.Images), fit, c.Validated, c.Validation), c.Export);
  }
}

TEST(RonchiProtocolTest, ModeStatus) {
  TRonchiFitResult fit;
  // The order differs from the default list, so the texts must come from the n and m of a mode and
  // not from its position.
  fit.Modes = {{3, 1, 5}, {4, 0, 0}, {2, -2, 0}, {2, 2, 0}, {3, -3, 0}};
  fit.ModeMeasured = {true, false, false, false, false};
  fit.ModePoor = {true, true, false, false, false};
  fit.ModeUnmeasurable = {true, true, true};  // shorter than the mode list
  struct TCase {
    const char* Name;
    bool ZFromLineCount;
    int Mode;
    const char* Text;
  };
  // The rows step down through the priorities: measured, poorly determined, not measurable, not
  // determined. Mode 3 lies beyond the end of ModeUnmeasurable and so counts as measurable. The
  // line count is given as a reason for astigmatism only; trefoil keeps the plain text under the
  // same flag.
  const TCase cases[] = {
      {"measured beats poor and unmeasurable", false, 0, "measured"},
      {"poor beats unmeasurable", false, 1, "poorly determined - not used"},
      {"unmeasurable", true, 2, "not measurable with this image set - set to 0"},
      {"astigmatism, z from the line count", true, 3, "not determined (z from the line count) - set to 0"},
      {"astigmatism", false, 3, "not determined - set to 0"},
      {"trefoil, z from the line count", true, 4, "not determined - set to 0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fit.ZFromLineCount = c.ZFromLineCount;
    EXPECT_EQ(ModeStatusText(fit, c.Mode), c.Text);
  }
  // A measured mode whose uncertainty the drop of others dominates names them with its whole 1-sigma.
  fit.Sigma = {2, 0, 0, 0, 0};
  // Mode 2 alone stays unmeasurable and is therefore missing from the dropped modes expected
  // below. Modes 1, 3 and 4 are named in the order of the mode list.
  fit.ModeUnmeasurable = {false, false, true};
  // 1.5 is less than the mode's own sigma of 2, so the drop does not dominate and the status stays
  // plain; 84 does.
  fit.DropSigma = {1.5, 0, 0, 0, 0};
  EXPECT_EQ(ModeStatusText(fit, 0), "measured");  // below its own sigma
  fit.DropSigma = {84, 0, 0, 0, 0};
  EXPECT_EQ(ModeStatusText(fit, 0), "measured - depends on the dropped Spherical aberration, Astigmatism 0 deg, "
                                    "Trefoil Y (+- 84.0 nm)");
}

TEST(RonchiProtocolTest, ShortTexts) {
  TRonchiFitOptions options;
  EXPECT_EQ(ExcludedAberrations(options), "");
  options.RemoveSpherical = true;
  EXPECT_EQ(ExcludedAberrations(options), "spherical aberration");
  // The names come out in a fixed order, not in the order in which the options were set: spherical
  // aberration was first and is listed last.
  options.RemoveComa = options.RemoveAstigmatism = true;
  EXPECT_EQ(ExcludedAberrations(options), "coma, astigmatism, spherical aberration");

  // A side without images is left out together with its comma, so 0 and 3 give "3 behind focus"
  // and not "0 before, 3 behind focus".
  const std::tuple<int, int, const char*> sides[] = {
      {2, 1, "2 before, 1 behind focus"}, {0, 3, "3 behind focus"}, {1, 0, "1 before focus"}, {0, 0, " focus"}};
  for (const auto& [before, behind, text] : sides) EXPECT_EQ(SidesText(before, behind), text);

  TRonchiSetLayout oneSideTwoDirections = Layout(3, {0, 90}, {2, 1}, {0, 0}, {0, 0, 1});
  TRonchiSetLayout oneDirectionOneSide = Layout(2, {0}, {0}, {2}, {0, 0});
  // A single direction is written as a word and judged by whether it was seen from both sides.
  // From two directions on the number is given and the balance decides, except that a set on one
  // side is called that and not balanced, although its Balanced flag is true.
  const std::pair<TRonchiSetLayout, const char*> names[] = {
      {OneImage(), "single Ronchigram"},
      {OneDirectionBothSides(), "one line direction, images before and behind focus"},
      {oneDirectionOneSide, "one line direction, all images on one side of focus"},
      {BalancedFour(), "2 line directions, every direction before and behind focus (balanced)"},
      {UnbalancedThree(), "2 line directions, sides of focus unbalanced"},
      {oneSideTwoDirections, "2 line directions, all images on one side of focus"},
  };
  for (const auto& [layout, name] : names) EXPECT_EQ(ConfigurationName(layout), name);
}

TEST(RonchiProtocolTest, ZFromLineCountNoteNamesUndeterminedAstigmatism) {
  TRonchiFitResult fit = MeasuredFit(BalancedFour());
  EXPECT_EQ(ZFromLineCountNote(fit), "");
  fit.ZFromLineCount = true;
  const std::string head =
      "Grating distance z from the line count (free z for every image): z cannot be separated from the astigmatism "
      "along the grating lines";
  const std::string tail = ". Recommended: enter the measured grating distance z of every image.";
  EXPECT_EQ(ZFromLineCountNote(fit), head + " - the astigmatism has a larger uncertainty" + tail);
  // Both astigmatism modes are now open, so the note names them in place of the remark about the
  // larger uncertainty.
  fit.ModeMeasured[0] = fit.ModeMeasured[1] = false;
  EXPECT_EQ(ZFromLineCountNote(fit), head + " - Astigmatism 45 deg, Astigmatism 0 deg not determined (set to 0)" + tail);
  // Mode 0 is unmeasurable whatever z is, so the line count is not to blame for it and only mode 1
  // remains in the note.
  fit.ModeUnmeasurable = {true};
  EXPECT_EQ(ZFromLineCountNote(fit), head + " - Astigmatism 0 deg not determined (set to 0)" + tail);
}

// ---- Configuration and limitations ----

TEST(RonchiProtocolTest, ConfigurationTwoImagesBehindFocusInOneDirection) {
  const TRonchiObservations observations = {Observation("a", 10, 0, 2), Observation("b", 10, 0, 3)};
  TRonchiFitResult fit = MeasuredFit(Layout(2, {0}, {0}, {2}, {0, 0}));
  // Both astigmatism modes are open and, on the next line, marked as unmeasurable. The second flag
  // selects the sentence that blames the image set and not the fit.
  fit.ModeMeasured[0] = fit.ModeMeasured[1] = false;
  fit.ModeUnmeasurable = {true, true};
  std::vector<std::string> lines;
  ConfigurationLines(observations, fit, false, Passed(), lines);
  const std::string unmeasurable =
      ": not measurable with this set - with one line direction on one side of focus the astigmatism cannot be "
      "separated from the grating distance z and the grating rotation (set to 0).";
  // The whole list is compared, so the order counts and no further line may appear. The two
  // recommendations at the end follow from the two gaps of this set: one line direction and one
  // side of focus.
  const std::vector<std::string> expected = {
      "Image set: 2 image(s), 1 line direction(s): line normal 0.0 deg - 2 behind focus",
      "Configuration: one line direction, all images on one side of focus",
      "Astigmatism 45 deg" + unmeasurable,
      "Astigmatism 0 deg" + unmeasurable,
      "With one line direction coma and trefoil are not fully separable (one slope component only): a trefoil of "
      "the optics shifts the coma - see the validation \"mode count\".",
      "RMS, PV and Strehl contain the measured modes only - without the astigmatism they may be UNDERESTIMATED.",
      "Sign of the aberrations: follows the entered side of focus (all images on one side) - not verified by the "
      "images.",
      "Consistency check: NOT PERFORMED - the validation is switched off (it would compare the joint fit with the "
      "fits of the single images).",
      "Recommended: add an image with the grating turned by 90 deg to measure the astigmatism.",
      "Recommended: an image on the other side of focus verifies the sign of the aberrations.",
  };
  EXPECT_EQ(lines, expected);
}

TEST(RonchiProtocolTest, ConfigurationLayoutFromObservationsWhenTheFitHasNone) {
  // One direction on both sides at 10 deg: the layout analysis gives a leak
  // share tan 20 deg = 0.364 and a line angle of 10 deg.
  const TRonchiObservations observations = {Observation("a", 10, 10, -2), Observation("b", 10, 10, 2),
                                            Observation("c", 10, 10, 2.5)};
  TRonchiFitResult fit = MeasuredFit(TRonchiSetLayout{});
  fit.ModeMeasured[1] = false;
  fit.ModeUnmeasurable = {false, true};
  // An entry already in the list must survive, because ConfigurationLines appends to the vector it
  // is given. The lines of this test therefore start at index 1.
  std::vector<std::string> lines = {"kept"};
  ConfigurationLines(observations, fit, true, Passed(), lines);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_EQ(lines[1], "Image set: 3 image(s), 1 line direction(s): line normal 10.0 deg - 1 before, 2 behind focus");
  EXPECT_EQ(lines[2], "Configuration: one line direction, images before and behind focus");
  EXPECT_EQ(lines[3],
            "Astigmatism 0 deg: not measurable with this set - astigmatism along the grating lines cannot be "
            "separated from the grating distance z (set to 0).");
  // The share comes from twice the line angle: tan(2 * 10 deg) = 0.364, printed as 36 %.
  EXPECT_EQ(lines[4],
            "The lines are 10.0 deg from the image axis: the measured astigmatism contains up to 36 % of the "
            "unmeasurable one.");
  EXPECT_TRUE(HasLine(lines, "Consistency check: single images and leave-one-out (every image left out once)."));
  EXPECT_TRUE(HasLine(lines, "Sign of the aberrations: images before and behind focus - the relative sides are "
                             "verified by the fit."));
}

TEST(RonchiProtocolTest, ConfigurationUnbalancedRecommendsTheMissingSides) {
  // Only the first direction has both sides. The second lacks an image before focus and the third
  // one behind it, and the recommendation must name exactly these two gaps.
  const TRonchiSetLayout layout = Layout(3, {0, 90, 45}, {1, 0, 1}, {1, 1, 0}, {0, 1, 2});
  const TRonchiFitResult fit = MeasuredFit(layout);
  std::vector<std::string> lines;
  ConfigurationLines(Images(3), fit, true, Passed(), lines);
  EXPECT_EQ(lines[0],
            "Image set: 3 image(s), 3 line direction(s): line normal 0.0 deg - 1 before, 1 behind focus; line normal "
            "90.0 deg - 1 behind focus; line normal 45.0 deg - 1 before focus");
  EXPECT_TRUE(HasLine(
      lines, "Unbalanced sides of focus: an error of the pupil radius or of the grating density shifts the images "
             "before and behind focus in opposite senses and biases the astigmatism (see \"geometry sensitivity\"). "
             "Recommended: add line normal 90 deg before focus, line normal 45 deg behind focus."));
  // Every mode of this fit is measured, so the line that warns of missing astigmatism must stay
  // away although the set is unbalanced.
  EXPECT_FALSE(HasLine(lines, "RMS, PV and Strehl contain the measured modes only - without the astigmatism they may "
                              "be UNDERESTIMATED."));
}

TEST(RonchiProtocolTest, ConsistencyLine) {
  struct TCase {
    const char* Name;
    TRonchiSetLayout Layout;
    bool Validated;
    const char* Line;
  };
  // Leaving one image out makes sense only if more than one remains. With two images the line
  // speaks of the single fits alone, with four it adds leave-one-out, and with one image there is
  // nothing to compare, whether the validation ran or not.
  const TCase cases[] = {
      {"one image", OneImage(), false, "Consistency check: not possible (one image)."},
      {"two images, not validated", TwoDirectionsBehind(), false,
       "Consistency check: NOT PERFORMED - the validation is switched off (it would compare the joint fit with the "
       "fits of the single images)."},
      {"four images, not validated", BalancedFour(), false,
       "Consistency check: NOT PERFORMED - the validation is switched off (it would compare single images and "
       "leave-one-out)."},
      {"two images", TwoDirectionsBehind(), true, "Consistency check: joint fit against the fits of the single images."},
      {"four images", BalancedFour(), true,
       "Consistency check: single images and leave-one-out (every image left out once)."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> lines;
    ConfigurationLines(Images(c.Layout.ImageCount), MeasuredFit(c.Layout), c.Validated, Passed(), lines);
    EXPECT_TRUE(HasLine(lines, c.Line));
  }
}

// ---- Protocol ----

TEST(RonchiProtocolTest, EmptyTitleAndTimeAndZeroAperture) {
  TRonchiReportInput input;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  input.Observations = Images(2);
  input.Fit = MeasuredFit(TwoDirectionsBehind());
  // Two observations but one fitted image: the protocol prints one grating line per fitted image,
  // which is why exactly one is counted at the end of this test.
  input.Fit.Images = {ImageFit("i0", -2, 0, 0.1, 0.5, 0.99, 0.01)};
  const std::vector<std::string> lines = SplitCrLf(BuildRonchiProtocol(input));
  ASSERT_GE(lines.size(), 5u);
  // The default for an empty title. The golden inputs with a title of their own replace it.
  EXPECT_EQ(lines[0], "VEXORODDIER - RONCHI ANALYSIS PROTOCOL");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Program version: (unknown)");
  // With no time given, the current one is filled in, so only its form can be checked.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(Result time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << lines[3];
  EXPECT_EQ(lines[4], "Method: joint image fit of 2 Ronchigram(s), geometric model (docs/Ronchi.md)");
  EXPECT_TRUE(HasLine(lines, "Aperture [mm]: 0.000"));
  // A zero aperture must not divide by zero. The ratio comes out as if the aperture were 1e-9:
  // 1000 / 1e-9 = 1e12.
  EXPECT_TRUE(HasLine(lines, "Focal length [mm]: 1000.000  (f/1000000000000.00)"));
  // Without an aperture the grating check fails: no numbers, its message appended.
  const std::string grating = "  lines across the pupil 0.00, shear of the diffraction orders 0.00 % of the pupil - ";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(grating, 0) == 0; }),
            1);
}

// A check that passed with its value above the limit says that it passed
// and why, in the protocol and in the result summary alike; the other
// lines keep their form.
TEST(RonchiProtocolTest, PassedCheckAboveItsLimitReadsAsPassed) {
  TRonchiReportInput input;
  input.ResultTime = "2026-01-02 03:04:05";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  input.Observations = Images(4);
  input.Fit = MeasuredFit(BalancedFour());
  input.Validated = true;
  input.Validation = Passed();
  // The first two checks passed with a value above their limit, and each has its own explanation.
  // The third lies below its limit and keeps the short form, and the fourth failed, so its value
  // over the limit needs no explanation.
  input.Validation.Checks = {Check("leave-one-out", true, true, 92.24, 10, "change of the measured modes"),
                             Check("mode count", true, true, 12.5, 10, "largest change"),
                             Check("multi-start", true, true, 0.42, 10, "spread"),
                             Check("residual", true, false, 2.98, 1, "structure")};
  const std::vector<std::string> lines = SplitCrLf(BuildRonchiProtocol(input));
  for (const char* line :
       {"[ok] leave-one-out: passed - 92.24 is above the limit 10, but the change is alike for every image: no image "
        "deviates - change of the measured modes",
        "[ok] mode count: passed - 12.5 is above the limit 10, which alone does not fail this check - largest change",
        "[ok] multi-start: 0.42 (limit 10) - spread", "[FAILED] residual: 2.98 (limit 1) - structure"})
    EXPECT_TRUE(HasLine(lines, line)) << line;
  // The last argument is the decimal sign. The summary also rounds more than the protocol, so
  // 92.24 there becomes 92,2 here.
  const std::vector<std::string> summary = ResultSummaryLines(input, "", ',');
  EXPECT_TRUE(HasLine(summary, "  [ok] leave-one-out: passed - 92,2 is above the limit 10, but the change is alike "
                               "for every image: no image deviates - change of the measured modes"));
}

TEST(RonchiProtocolTest, StructureWarningHeaderAndExport) {
  TRonchiReportInput input;
  input.ResultTime = "2026-01-02 03:04:05";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  input.Observations = Images(4);
  input.Fit = MeasuredFit(BalancedFour());
  input.Validated = true;
  input.Validation = StructureWarning();
  const std::vector<std::string> lines = SplitCrLf(BuildRonchiProtocol(input));
  // Fatal, since the header lines are read by position up to index 8.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[5], "RESULT STATUS: coefficients valid, absolute RMS / PV / Strehl underestimated (validation warning)");
  EXPECT_EQ(lines[6].rfind("RELIABILITY: LIMITED - validation warning: ", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "WARNING: Reliability LIMITED - see CONFIGURATION AND LIMITATIONS");
  EXPECT_EQ(lines[8], "  The absolute RMS / PV / Strehl below are underestimated (structure above the fitted modes).");
  EXPECT_TRUE(HasLine(lines, "EXPORT WARNING: The measured coefficients are valid, but the absolute RMS / PV / Strehl "
                             "are underestimated (validation warning: structure above the fitted modes). Use the "
                             "exported wavefront as an orientation only."));
  EXPECT_TRUE(HasLine(lines, "[WARNING] residual: 1.2 (limit 1) - details"));

  // The same flags with Passed set: no export warning, the status stays.
  input.Validation.Passed = true;
  const std::vector<std::string> passed = SplitCrLf(BuildRonchiProtocol(input));
  // The status looks at the structure flag before Passed, so this line does not change. The export
  // text goes by Passed and does change: the warning gives way to the sentence that allows the
  // export.
  EXPECT_EQ(passed[5], lines[5]);
  EXPECT_TRUE(HasLine(passed, "Allowed: the exported .wft is the evaluated map of the measured modes (single pass)."));
}

TEST(RonchiProtocolTest, LinesEndInCrLfAndShortArraysAreTolerated) {
  TRonchiReportInput input;
  input.Title = "T";
  input.ResultTime = "2026-01-02 03:04:05";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  input.Observations = Images(2);  // fewer observations than fitted images: no grating line for the third
  input.Fit = MeasuredFit(TwoDirectionsBehind());
  // Only the first image has a direction. The others print a dash in that column, as the line of
  // i2 below shows.
  input.Fit.Layout.ImageDirection = {0};  // shorter than the image list
  input.Fit.Images = {ImageFit("i0", -2, 0, 0.1, 0.5, 0.99, 0.01), ImageFit("i1", 2, 90, 0.1, 0.5, 0.99, 0.01),
                      ImageFit("i2", 2, 90, 0.1, 0.5, 0.99, 0.01)};
  input.Validated = true;
  input.Validation = Passed();
  // Two entries for five modes. Modes 0 and 1 are printed with the systematic and the total error,
  // while the later ones have only the coefficient and its sigma; compare the lines for
  // Astigmatism 0 deg and Coma Y below.
  input.Validation.Systematic = {1, 2};
  input.Validation.Total = {1.5, 2.5};  // shorter than the mode list
  const std::string text = BuildRonchiProtocol(input);
  ASSERT_GE(text.size(), 2u);
  // SplitCrLf would silently drop a last line without its line end, so the end of the text is
  // checked before splitting.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const std::vector<std::string> lines = SplitCrLf(text);
  // A single CR or LF inside a line would pass through SplitCrLf unnoticed.
  for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // Direction 0 is printed as 1: both the images and the directions are counted from 1 in the
  // table.
  EXPECT_TRUE(HasLine(lines, "1\ti0\t1\t0.00\tbefore\t-2.000\t0.50\t0.990\t0.0100"));
  EXPECT_TRUE(HasLine(lines, "3\ti2\t-\t90.00\tbehind\t2.000\t0.50\t0.990\t0.0100"));
  EXPECT_TRUE(HasLine(lines, "Astigmatism 0 deg\t2\t2\t-5.00\t1.00\t2.00\t2.50\tmeasured"));
  EXPECT_TRUE(HasLine(lines, "Coma Y\t3\t-1\t8.00\t1.00\tmeasured"));
  int gratingLines = 0;
  for (const std::string& line : lines) gratingLines += line.rfind("  lines across the pupil ", 0) == 0;
  // Three fitted images but two observations. The third has no grating data, so it gets its row in
  // the table and no line here.
  EXPECT_EQ(gratingLines, 2);
}

// ---- Golden protocols ----

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where the two texts differ, for a readable failure.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> a = SplitCrLf(expected), b = SplitCrLf(actual);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter text is filled up with "(end)", so a missing tail shows up as a difference and
    // not as an index past the end.
    const std::string x = i < a.size() ? a[i] : "(end)", y = i < b.size() ? b[i] : "(end)";
    if (x != y) return "line " + std::to_string(i + 1) + "\n  golden: " + x + "\n  built:  " + y;
  }
  // Reached when every complete line agrees; the difference then lies behind the last CR LF, which
  // SplitCrLf leaves out.
  return "texts differ in their line ends";
}

// One image, not validated: the smallest complete result.
TRonchiReportInput OneImageInput() {
  TRonchiReportInput input;
  input.Title = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL";
  input.ResultTime = "2026-12-21 09:30:00";
  input.Aperture = 150;
  input.FocalLength = 1200;
  input.Obstruction = 0.25;
  input.Wavelength = 632.8;
  input.Observations = {Observation("ronchi1.fits", 10, 0, -2)};
  TRonchiFitResult& fit = input.Fit;
  fit.Modes = {{2, -2, 0}, {2, 2, 0}, {3, -1, 12.3456}, {3, 1, -4.5}, {4, 0, 20.125}};
  fit.Sigma = {0, 0, 1.234, 0.9, 2.5};
  // The two astigmatism modes are not measured, and ModeUnmeasurable marks them as beyond what one
  // image can give. That list has two entries only; the modes after them count as measurable.
  fit.ModeMeasured = {false, false, true, true, true};
  fit.ModePoor = {false, false, false, false, false};
  fit.PoorEstimate = fit.PoorSigma = {0, 0, 0, 0, 0};
  fit.ModeUnmeasurable = {true, true};
  fit.Layout = Layout(1, {0}, {1}, {0}, {0});
  fit.MaxCorrelation = 0.42;
  // The fitted z and line normal differ a little from the entered -2 and 0, so mixing up entry and
  // fit in the protocol would change the golden text.
  fit.Images = {ImageFit("ronchi1.fits", -2.0123, 0.25, 0.11, 0.5, 0.9712, 0.0456)};
  fit.ResidualRms = 0.0456;
  fit.Iterations = 23;
  fit.Starts = 7;
  fit.GratingOffset = -0.0123;
  fit.GratingRotation = 0.05;
  // The map is given by its size alone. The RMS and peak-to-valley values are set by hand beside
  // it and are not computed from its content.
  fit.MapResult.Wavefront = TDoubleImage(31, 31);
  fit.MapResult.Rms = 26.75;
  fit.MapResult.CorrectedRms = 25.5;
  fit.MapResult.CorrectedPeakToValley = 110.25;
  fit.MapResult.Coefficients = {{3, -1, "Coma Y", 12.1, true}, {3, 1, "Coma X", -4.4, true},
                                {4, 0, "Spherical aberration", 20.000001, true}};
  return input;
}

// Four images in two balanced directions, validation passed: HIGH.
TRonchiReportInput FourImagesValidatedInput() {
  TRonchiReportInput input;
  input.Title = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL";
  input.ResultTime = "2026-12-21 10:00:00";
  // The text brings its own CR LF line ends, in the form in which the protocol stores them.
  input.InputText = "Images: 4 enabled of 4\r\nReference image: a.png\r\n";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Obstruction = 0.2;
  input.Wavelength = 555;
  input.Observations = {Observation("a.png", 12.5, 0, -2.5), Observation("b.png", 12.5, 0, 2.5),
                        Observation("c.png", 12.5, 90, -2.5), Observation("d.png", 12.5, 90, 2.5)};
  input.AutoSide = true;
  input.SideCostRatio = 0.4567;
  TRonchiFitResult& fit = input.Fit;
  // The sixth mode is the poorly determined one: its estimate of 7.25 has a sigma of 21.5, so its
  // coefficient here is 0 and the estimate stands apart in PoorEstimate. Every parallel array
  // needs six entries in this input.
  fit.Modes = {{2, -2, 8.5}, {2, 2, -12.25}, {3, -1, 3.1}, {3, 1, -2.2}, {4, 0, -35.5}, {3, 3, 0}};
  fit.Sigma = {0.8, 0.9, 0.7, 0.6, 1.2, 0};
  fit.ModeMeasured = {true, true, true, true, true, false};
  fit.ModePoor = {false, false, false, false, false, true};
  fit.PoorEstimate = {0, 0, 0, 0, 0, 7.25};
  fit.PoorSigma = {0, 0, 0, 0, 0, 21.5};
  fit.ModeUnmeasurable = {false, false, false, false, false, false};
  fit.Layout = BalancedFour();
  fit.MaxCorrelation = 0.615;
  fit.Images = {ImageFit("a.png", -2.4871, 0.12, 0.1, 0.48, 0.9841, 0.0312),
                ImageFit("b.png", 2.5102, 0.3, 0.12, 0.5, 0.9807, 0.0335),
                ImageFit("c.png", -2.4993, 90.05, 0.09, 0.51, 0.9866, 0.0298),
                ImageFit("d.png", 2.5034, 89.8, 0.11, 0.49, 0.9822, 0.0321)};
  fit.ResidualRms = 0.0317;
  fit.Iterations = 41;
  fit.Starts = 7;
  fit.GratingOffset = 0.0042;
  fit.GratingRotation = -0.121;
  fit.MapResult.Wavefront = TDoubleImage(41, 41);
  fit.MapResult.Rms = 40.12;
  fit.MapResult.CorrectedRms = 39.874;
  fit.MapResult.CorrectedPeakToValley = 185.005;
  fit.MapResult.Coefficients = {{2, -2, "Astigmatism 45 deg", 8.4, true},  {2, 0, "Defocus", 0.25, false},
                                {2, 2, "Astigmatism 0 deg", -12.3, true},  {3, -1, "Coma Y", 3.05, true},
                                {3, 1, "Coma X", -2.15, true},             {4, 0, "Spherical aberration", -35.45, true}};
  fit.Warnings = "Image c.png: the pupil touches the image border.";
  TRonchiValidationResult& v = input.Validation;
  input.Validated = true;
  v.Passed = true;
  v.Summary = "All checks passed: the measured coefficients are determined by the images.";
  v.Systematic = {1.5, 2, 0.8, 0.6, 3.1, 0};
  // The total is the root of the sum of squares of Sigma and Systematic: for the first mode
  // sqrt(0.8^2 + 1.5^2) = 1.70, for the second sqrt(0.9^2 + 2^2) = 2.19. Change all three lists
  // together.
  v.Total = {1.7, 2.19, 1.06, 0.85, 3.32, 0};
  v.Checks = {Check("multi-start", true, true, 0.42, 10, "6 starts with a spread of 300 nm: ... = 0.4 nm."),
              Check("geometry sensitivity", true, true, 3.1, 10, "largest change of a measured mode: ..."),
              Check("mode count", true, true, 2.345, 10, "largest change of a measured mode with trefoil ...:"),
              Check("single images", true, true, 1.2345, 1.5, "unexplained variance ...:"),
              Check("residual", true, true, 0.61, 1, "structure of the residual ...:"),
              Check("leave-one-out", true, true, 4.06, 10, "change of the measured modes ...:")};
  return input;
}

// Three images, free z, a limiting pupil check, leave-one-out failed: LOW.
TRonchiReportInput ValidationFailedInput() {
  TRonchiReportInput input;
  // No title is set, so this golden text starts with the default one.
  input.ResultTime = "2026-12-21 10:15:00";
  input.Aperture = 250;
  input.FocalLength = 1250;
  input.Obstruction = 0;
  input.Wavelength = 550;
  input.Geometry = 1;
  input.Options.FreeZ = true;
  input.Options.FreeAngle = true;
  input.Options.RemoveComa = true;
  input.Observations = {Observation("p1.fits", 8, 30, -3), Observation("p2.fits", 8, 30, 3),
                        Observation("p3.fits", 8, 120, -3)};
  TRonchiFitResult& fit = input.Fit;
  fit.Modes = {{2, -2, 15.5}, {2, 2, 0}, {3, -1, 6}, {3, 1, 9}, {4, 0, 48}};
  fit.Sigma = {2.5, 0, 1.5, 1.6, 3};
  fit.ModeMeasured = {true, false, true, true, true};
  fit.ModePoor = {false, false, false, false, false};
  fit.PoorEstimate = fit.PoorSigma = {0, 0, 0, 0, 0};
  // The direction at 30 deg has both sides, the one at 120 deg an image before focus only. The set
  // is therefore unbalanced as well, but the failed validation already takes the class down to
  // LOW.
  fit.Layout = Layout(3, {30, 120}, {1, 1}, {1, 0}, {0, 0, 1});
  fit.ZFromLineCount = true;
  fit.MaxCorrelation = 0.88;
  fit.Images = {ImageFit("p1.fits", -3.105, 30.2, 0.14, 0.52, 0.9511, 0.0623),
                ImageFit("p2.fits", 2.951, 29.9, 0.13, 0.5, 0.9488, 0.0645),
                ImageFit("p3.fits", -3.3, 121.5, 0.2, 0.45, 0.8804, 0.1042)};
  fit.ResidualRms = 0.0781;
  fit.Iterations = 80;
  fit.Starts = 7;
  fit.GratingOffset = 0.125;
  fit.GratingRotation = 1.5;
  fit.MapResult.Wavefront = TDoubleImage(21, 21);
  fit.MapResult.Rms = 55.5;
  fit.MapResult.CorrectedRms = 52.25;
  fit.MapResult.CorrectedPeakToValley = 230;
  fit.MapResult.Coefficients = {{2, -2, "Astigmatism 45 deg", 15.4, true}, {3, 1, "Coma X", 9.1, false}};
  fit.PupilCheck = "The pupil radius of p3.fits differs by 4.1 % from the median.";
  // Limits the class to LIMITED by itself. Because leave-one-out failed as well, the result ends
  // at LOW.
  fit.PupilCheckLimits = true;
  TRonchiValidationResult& v = input.Validation;
  input.Validated = true;
  v.Systematic = {6.5, 0, 2, 1.5, 9};
  // Combined as in the input above: sqrt(2.5^2 + 6.5^2) = 6.96 for the first mode. The mode that
  // was not measured has 0 throughout.
  v.Total = {6.96, 0, 2.5, 2.19, 9.49};
  v.Summary = "1 check(s) failed (leave-one-out): orientation result only - the absolute RMS / Strehl are not "
              "reliable.";
  v.WorstImage = "p3.fits";
  v.DeviatingImage = "p3.fits";
  // Two of these texts start with blanks, one ends in a line end and one in a blank; the golden
  // file fixes how they appear in the protocol. The residual check passed with 1.125 over its
  // limit of 1 and carries a warning, next to a check that failed outright.
  v.Checks = {Check("multi-start", true, true, 1.25, 10, "6 starts ..."),
              Check("residual", true, true, 1.125, 1, " structure of the residual ...:\r\n", true),
              Check("leave-one-out", true, false, 23.456, 10,
                    "  change ...: without p3.fits: 23.5 nm (residual 0.061); image p3.fits deviates from the others "
                    "(check its side of focus, z and orientation). ")};
  return input;
}

// One image with the validation run: the validation fails on the image set,
// the result is an orientation value.
TRonchiReportInput SingleImageOrientationInput() {
  TRonchiReportInput input;
  input.Title = "VEXORONCHI - RONCHI ANALYSIS PROTOCOL";
  input.ResultTime = "2026-12-21 10:30:00";
  // The last line of this text holds nothing but blanks, so the golden file also fixes what
  // becomes of it.
  input.InputText = "Images: 1 enabled of 2\r\nstar.png: behind focus (chosen by the fit)\r\n  \r\n";
  input.Aperture = 100;
  input.FocalLength = 800;
  input.Obstruction = 0;
  input.Wavelength = 530;
  input.Options.ZTolerance = 0;
  input.Options.AngleTolerance = 0.25;
  input.Options.RemoveAstigmatism = true;
  input.Options.RemoveSpherical = true;
  input.Observations = {Observation("star.png", 4, 45, 1.8)};
  input.AutoSide = true;
  input.SideCostRatio = 0.9;
  TRonchiFitResult& fit = input.Fit;
  fit.Modes = {{2, -2, 0}, {2, 2, 0}, {3, -1, -7.75}, {3, 1, 0}, {4, 0, 31}};
  fit.Sigma = {0, 0, 2.25, 0, 4};
  fit.ModeMeasured = {false, false, true, false, true};
  // Coma X was left out as poorly determined: its estimate of -18.44 is smaller than its sigma of
  // 26.06. With the two astigmatism modes marked as unmeasurable, this input shows three different
  // states of a mode in one table.
  fit.ModePoor = {false, false, false, true, false};
  fit.PoorEstimate = {0, 0, 0, -18.44, 0};
  fit.PoorSigma = {0, 0, 0, 26.06, 0};
  fit.ModeUnmeasurable = {true, true, false, false, false};
  fit.Layout = Layout(1, {45}, {0}, {1}, {0});
  fit.MaxCorrelation = 0.955;
  fit.Images = {ImageFit("star.png", 1.7655, 45.5, 0.21, 0.47, 0.9333, 0.0577)};
  fit.ResidualRms = 0.0577;
  fit.Iterations = 35;
  fit.Starts = 7;
  fit.MapResult.Wavefront = TDoubleImage(25, 25);
  fit.MapResult.Rms = 33.3;
  fit.MapResult.CorrectedRms = 7.8;
  fit.MapResult.CorrectedPeakToValley = 30.5;
  fit.MapResult.Coefficients = {{3, -1, "Coma Y", -7.7, true}, {4, 0, "Spherical aberration", 31.2, false}};
  fit.Warnings = "Image star.png: fewer than 2 grating lines across the pupil.";
  TRonchiValidationResult& v = input.Validation;
  input.Validated = true;
  v.Systematic = {0, 0, 3.5, 0, 5.25};
  v.Total = {0, 0, 4.16, 0, 6.6};
  v.Summary = "1 check(s) failed (image set): orientation result only - the absolute RMS / Strehl are not reliable.";
  // One check of each kind: passed, not evaluated and failed. Only the last makes the validation
  // fail; the one that was not evaluated has the value 0 because there was nothing to compare.
  v.Checks = {Check("multi-start", true, true, 0.5, 10, "6 starts ..."),
              Check("single images", false, false, 0, 1.5, "only one image - there is no joint fit to compare with."),
              Check("image set", true, false, 1, 2,
                    "one Ronchigram only: one component of the wavefront slope, no second image to check the result "
                    "against - limited reliability, the result is an orientation value.")};
  return input;
}

// ---- Strehl ratio ----

// Beyond lambda/8 the Marechal value collapses; the PSF's peak ratio follows
// it in the results, with the note. At lambda/20 only the Marechal line.
TEST(RonchiProtocolTest, StrehlFromThePsfWhereMarechalIsOutOfRange) {
  constexpr double kLambda = 555;
  struct TCase {
    const char* Name;
    double Spherical, Coma;  // nm
    bool PsfLine;
  };
  // Spherical and coma of equal share: RMS lambda/3 and lambda/20.
  const TCase cases[] = {{"lambda/3", kLambda / 3 / std::sqrt(2.0), kLambda / 3 / std::sqrt(2.0), true},
                         {"lambda/20", kLambda / 20 / std::sqrt(2.0), kLambda / 20 / std::sqrt(2.0), false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRonchiReportInput input = FourImagesValidatedInput();
    input.Wavelength = kLambda;
    // Replaces the hand-made map of the golden input by a computed one, because the PSF needs real
    // wavefront values. The reference points into input, which lives until the end of the pass.
    const TWavefrontResult& map = input.Fit.MapResult =
        EvaluateWavefront({{4, 0, c.Spherical}, {3, 1, c.Coma}}, 0, 61, false, false, false);
    const std::vector<std::string> lines = SplitCrLf(BuildRonchiProtocol(input));
    const auto marechal = std::find(lines.begin(), lines.end(),
                                    "Strehl (Marechal): " + FormatFixed(MarechalStrehl(map.CorrectedRms, kLambda), 4));
    // Both fatal checks guard the reading of the next line: the Marechal line must exist and must
    // not be the last one.
    ASSERT_NE(marechal, lines.end());
    ASSERT_NE(marechal + 1, lines.end());
    const bool psfLine = (marechal + 1)->rfind("Strehl (PSF peak): ", 0) == 0;
    EXPECT_EQ(psfLine, c.PsfLine) << *(marechal + 1);
    if (!c.PsfLine) continue;
    const double strehl = PsfStrehl(map, kLambda);
    EXPECT_EQ(*(marechal + 1), "Strehl (PSF peak): " + FormatFixed(strehl, 4) +
                                   " - the Marechal value is outside its range (RMS above lambda/8).");
    // The peak lies at or beside the axis: at least the on-axis ratio |mean exp(i phi)|^2.
    double re = 0, im = 0, count = 0;
    for (int row = 0; row < Height(map.Corrected); ++row)
      for (int col = 0; col < Width(map.Corrected); ++col) {
        // Points outside the pupil carry no light and must be left out of the sum and of the count
        // alike.
        if (map.Pupil[row][col] == 0) continue;
        const double phase = 2 * std::numbers::pi * map.Corrected[row][col] / kLambda;
        re += std::cos(phase);
        im += std::sin(phase);
        ++count;
      }
    // Dividing by count^2 turns the squared sum into the squared mean, which is 1 for a flat
    // wavefront.
    const double onAxis = (re * re + im * im) / (count * count);
    // The peak may lie beside the axis and be higher than the value on it, but not lower. The
    // small allowance covers the different ways of computing the two.
    EXPECT_GE(strehl, onAxis - 1e-3);
    EXPECT_LT(strehl, 0.5);
    EXPECT_GT(strehl, 5 * MarechalStrehl(map.CorrectedRms, kLambda));  // 0.0125 at lambda/3
  }
}

TEST(RonchiProtocolTest, GoldenProtocols) {
  struct TCase {
    const char* File;
    const char* Version;
    // Kept as functions and not as finished records, so each input is built inside its own pass of
    // the loop, after the version has been set.
    std::function<TRonchiReportInput()> Input;
  };
  const TCase cases[] = {
      {"one_image.txt", "", OneImageInput},
      {"four_images_validated.txt", "1.4.0.12", FourImagesValidatedInput},
      {"validation_failed.txt", "1.4.0.12", ValidationFailedInput},
      {"single_image_orientation.txt", "2.0.1.0", SingleImageOrientationInput},
  };
  // RONCHI_UPDATE_GOLDEN=1 rewrites the files; review every changed line before committing them.
  const bool update = std::getenv("RONCHI_UPDATE_GOLDEN") != nullptr;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    // Lives for one pass: the version is set before the text is built and cleared before the next
    // case. The case with an empty version fixes the header of a program without one.
    const TVersionScope version(c.Version);
    const std::string path = std::string(RONCHI_TEST_DATA_DIR) + "/protocol/" + c.File;
    const std::string built = BuildRonchiProtocol(c.Input());
    // The temporary stream is closed at the end of the statement, so the read on the next line
    // already sees the new text. In this mode the comparison can only confirm that the file was
    // written.
    if (update) std::ofstream(path, std::ios::binary) << built;
    const std::string golden = ReadFile(path);
    // An empty or missing file stops the test here with its path; otherwise the whole protocol
    // would be reported as different.
    ASSERT_FALSE(golden.empty()) << "missing golden file " << path;
    // EXPECT_TRUE and not EXPECT_EQ, so that a failure shows only the first differing line and not
    // both whole texts.
    EXPECT_TRUE(golden == built) << FirstDifference(golden, built);
  }
}

}  // namespace


// A test at the centre of curvature: the conic result and the coefficients
// at the centre in the protocol, the summary and result.json; z as the
// offset from the centre, and the grating lines from the model's own z.
TEST(RonchiProtocolTest, CentreOfCurvatureResult) {
  TRonchiReportInput input;
  input.ResultTime = "2026-01-02 03:04:05";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  // The radius of curvature is twice the focal length of 1000. SourceMoves changes the geometry:
  // source and grating shift together, so the distance z counts differently than with a fixed
  // source.
  input.Options.Instrument = {.Aperture = 200, .FocalLength = 1000, .TestGeometry = kTestAtCentre, .RocMm = 2000,
                              .ConicConstant = -1, .SourceMoves = true};
  input.Observations = {Observation("inside", 4, 0, -5), Observation("outside", 4, 90, 5)};
  input.Fit = MeasuredFit(TwoDirectionsBehind());
  input.Fit.Images = {ImageFit("inside", -5, 0, 0.1, 0.5, 0.99, 0.01), ImageFit("outside", 5, 90, 0.1, 0.5, 0.99, 0.01)};
  TRonchiConicResult& conic = input.Fit.Conic;
  conic.Active = true;
  conic.TargetConic = -1;
  conic.Measured = -0.98;
  conic.Sigma = 0.012;
  conic.HasCorrection = true;
  conic.CorrectionPct = 98;
  conic.FocusShift = -2.5;
  // Both lists start as copies of the fitted modes, so they have the same n and m at the same
  // positions, and the table can print the three side by side.
  conic.CentreModes = input.Fit.Modes;
  conic.IdealModes = input.Fit.Modes;
  for (TRonchiMode& m : conic.IdealModes) m.Coefficient = m.N == 4 ? -232.9 : 0.0;
  // Keeps the relation of the table: at the centre = ideal conic + figure error. For spherical
  // aberration that is -232.9 + 20 = -212.9, so the last column must give back the fitted 20.
  conic.CentreModes[4].Coefficient = input.Fit.Modes[4].Coefficient - 232.9;
  const std::vector<std::string> lines = SplitCrLf(BuildRonchiProtocol(input));
  const std::string text = ConicResultText(conic, input.Options.Instrument, '.');
  // The text is spelled out here once; the protocol and the summary below are then compared with
  // the same string, so all of them must use the same words.
  EXPECT_EQ(text, "Test at the centre of curvature (R 2000 mm, source moving with the grating): target conic -1, "
                  "measured conic -0.980 +- 0.012, correction 98.0 %");
  EXPECT_TRUE(HasLine(lines, text));
  EXPECT_TRUE(HasLine(lines, kFigureErrorNote));
  EXPECT_TRUE(HasLine(lines, "Name\tn\tm\tAt the centre\tIdeal conic\tFigure error"));
  EXPECT_TRUE(HasLine(lines, StrFormat("Spherical aberration\t4\t0\t%s\t-232.90\t%s",
                                       FormatFixed(conic.CentreModes[4].Coefficient, 2).c_str(),
                                       FormatFixed(input.Fit.Modes[4].Coefficient, 2).c_str())));
  // 5 mm outside with a moving source: 7.5 mm from the model's focus at
  // 2002.5 mm, a cone of 0.75 mm holding 3 lines of the 4 per mm grating.
  const auto outside = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("outside: z 5.0000 mm (outside the centre)", 0) == 0; });
  ASSERT_NE(outside, lines.end());
  // The 30 characters end with the comma after the number, so 3.00 is compared in full while the
  // shear that follows is left open.
  EXPECT_EQ((outside + 1)->substr(0, 30), "  lines across the pupil 3.00,");
  const std::vector<std::string> summary = ResultSummaryLines(input, "", '.');
  EXPECT_NE(std::find(summary.begin(), summary.end(), text), summary.end());
  // No star at focus in a test at the centre of curvature.
  EXPECT_TRUE(HasLine(lines, "Geometry: at the centre of curvature (source and grating near it, one reflection on the "
                             "mirror)"));

  // Carries the same options, instrument and fit as input, so that result.json and the protocol
  // describe one result.
  TRonchiAnalysisRun run;
  run.Options = input.Options;
  run.Instrument = input.Options.Instrument;
  run.Result = input.Fit;
  const std::string json = BuildResultJson(run, "1", "set", "LOW", "");
  for (const char* key : {"\"test_geometry\": \"centre\"", "\"conic_measured\": -0.98", "\"conic_sigma\": 0.012",
                          "\"correction_pct\": 98", "\"centre_modes\": [", "\"ideal_modes\": ["})
    EXPECT_NE(json.find(key), std::string::npos) << key;
  // A test at focus keeps its files as they were: no centre keys, no conic line.
  run.Result.Conic = TRonchiConicResult{};
  input.Fit.Conic = TRonchiConicResult{};
  // The instrument still says that the test is at the centre. With the conic record reset, none of
  // these lines may appear, so it is that record which switches them on and not the set-up.
  EXPECT_EQ(BuildResultJson(run, "1", "set", "LOW", "").find("conic"), std::string::npos);
  EXPECT_EQ(BuildRonchiProtocol(input).find("centre of curvature"), std::string::npos);
}

// The zonal readings follow the set-up: the zone mask the user gave, and
// none at all for a lens (a line says why), in the protocol and result.json
// alike; the rest of the result stays.
TEST(RonchiProtocolTest, ZonalReadingsFollowTheMaskAndTheOptic) {
  TRonchiReportInput input;
  input.ResultTime = "2026-01-02 03:04:05";
  input.Aperture = 200;
  input.FocalLength = 1000;
  input.Wavelength = 555;
  input.Options.Instrument = {.Aperture = 200, .FocalLength = 1000};
  input.Observations = {Observation("before", 4, 0, -5), Observation("behind", 4, 90, 5)};
  input.Fit = MeasuredFit(TwoDirectionsBehind());
  TRonchiAnalysisRun run;
  run.Result = input.Fit;
  // Builds both texts anew from the current input and overwrites the two arguments. Call it after
  // every change of the instrument, or the checks read old texts. Options and instrument are
  // copied into run each time; the fit was copied once and is not changed in this test.
  const auto outputs = [&](std::vector<std::string>& lines, std::string& json) {
    lines = SplitCrLf(BuildRonchiProtocol(input));
    run.Options = input.Options;
    run.Instrument = input.Options.Instrument;
    json = BuildResultJson(run, "1", "set", "LOW", "");
  };
  std::vector<std::string> lines;
  std::string json;
  outputs(lines, json);
  // No edges were given, so the default mask is used and result.json marks it as a Couder mask.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Zone mask: 7 Couder zones of equal area", 0) == 0;
  }));
  EXPECT_NE(json.find("\"couder_mask\": true"), std::string::npos);

  // Four edges make three zones. The last runs from 80 to 100 and is read at the mean of its
  // edges, 90, which both texts must show.
  input.Options.Instrument.ZoneEdgesMm = {0, 50, 80, 100};
  outputs(lines, json);
  EXPECT_TRUE(HasLine(lines, "Zone mask: 3 zones as given, edges [mm]: 0.0 50.0 80.0 100.0; a zone reads at the mean "
                             "of its edges"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("3\t80.0-100.0\t90.0\t", 0) == 0; }));
  EXPECT_NE(json.find("\"couder_mask\": false"), std::string::npos);
  EXPECT_NE(json.find("{\"inner_mm\": 80, \"outer_mm\": 100, \"radius_mm\": 90,"), std::string::npos) << json;

  // Taken before the lens flag is set: the profile and the lines of the mirror are the reference
  // for the comparison below.
  const TRonchiSurfaceProfile mirrorProfile = BuildZonesReport(input.Fit, input.Options.Instrument, false, {}).Profile;
  const std::vector<std::string> mirrorLines = lines;
  EXPECT_NE(json.find("\"surface_nm\": ["), std::string::npos);
  // The zone edges are still set, so the checks also show that a mask given by the user is ignored
  // for a lens.
  input.Options.Instrument.Lens = true;
  outputs(lines, json);
  const auto section = std::find(lines.begin(), lines.end(), kZonesOfMirrorsOnly);
  ASSERT_NE(section, lines.end());
  // The note stands alone between two empty lines, as a section of its own in place of the
  // readings.
  EXPECT_EQ(*(section - 1), "");
  EXPECT_EQ(*(section + 1), "");
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("ZONAL READINGS") != std::string::npos || l.find("Zone mask") != std::string::npos ||
           l.find("Zonal test") != std::string::npos;
  }));
  EXPECT_TRUE(HasLine(lines, "Optic: a lens (refractor objective)"));
  // A lens has no single surface: its profile is the wavefront, twice the
  // mirror's surface profile of the same wavefront, and says so everywhere.
  const TRonchiSurfaceProfile lensProfile = BuildZonesReport(input.Fit, input.Options.Instrument, false, {}).Profile;
  ASSERT_TRUE(lensProfile.Wavefront && lensProfile.Valid && mirrorProfile.Valid && !mirrorProfile.Wavefront);
  ASSERT_EQ(lensProfile.SurfaceNm.size(), mirrorProfile.SurfaceNm.size());
  for (size_t k = 0; k < lensProfile.SurfaceNm.size(); ++k) {
    // A mirror reflects the light, so an error of its surface counts twice in the wavefront. The
    // uncertainties scale by the same factor.
    EXPECT_NEAR(lensProfile.SurfaceNm[k], 2 * mirrorProfile.SurfaceNm[k], 1e-9);
    EXPECT_NEAR(lensProfile.SigmaNm[k], 2 * mirrorProfile.SigmaNm[k], 1e-9);
  }
  // Returns the two lines after the first one that starts with head, joined by a bar, or an empty
  // string when the heading is missing or fewer than two lines follow it. The caller can thus
  // compare the column names and the first row in one step.
  const auto after = [](const std::vector<std::string>& text, const std::string& head) {
    auto it = std::find_if(text.begin(), text.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    return it == text.end() || it + 2 >= text.end() ? std::string() : *(it + 1) + "|" + *(it + 2);
  };
  // The last column is the wavefront error divided by the wavelength of 555 nm, while the second
  // holds the same value in nm.
  EXPECT_EQ(after(lines, "WAVEFRONT PROFILE (rotationally symmetric wavefront error, nm of wavefront;"),
            "Radius [mm]\tWavefront [nm]\t1-sigma [nm]\tWavefront [waves]|" +
                FormatFixed(lensProfile.RadiusMm[0], 1) + "\t" + FormatFixed(lensProfile.SurfaceNm[0], 1) + "\t" +
                FormatFixed(lensProfile.SigmaNm[0], 1) + "\t" + FormatFixed(lensProfile.SurfaceNm[0] / 555, 4));
  // The mirror's text must contain the heading that the lens must not have. Without this check, a
  // changed heading would let the next one pass for no reason.
  EXPECT_NE(after(mirrorLines, "SURFACE PROFILE (rotationally symmetric surface error, nm of surface;"), "");
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("SURFACE PROFILE") != std::string::npos || l.find("nm of surface") != std::string::npos;
  }));
  // The closing quote belongs to the search, so the key zones_note, which must be there, does not
  // match.
  EXPECT_EQ(json.find("\"zones\":"), std::string::npos);
  EXPECT_NE(json.find("\"zones_note\": \"Zonal readings apply to mirrors.\",\n"), std::string::npos);
  EXPECT_NE(json.find("\"profile\":"), std::string::npos);
  EXPECT_NE(json.find("\"wavefront_nm\": ["), std::string::npos);
  EXPECT_EQ(json.find("surface_nm"), std::string::npos);
  EXPECT_EQ(json.find("nm of surface"), std::string::npos);
  // At the centre of curvature the optic is a mirror whatever the flag says.
  const TRonchiMirror mirror = MirrorOfInstrument({.TestGeometry = kTestAtCentre, .Lens = true});
  EXPECT_FALSE(mirror.Lens);
}
