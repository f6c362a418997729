/*
 * Turns a fit, its validation and the set-up into a plain text protocol, together with the verdict
 * phrases in it. BuildRonchiProtocol passes one vector of lines through a fixed series of section
 * functions and joins it at the end. The verdict is formed in stages: SetClass rates the image
 * layout, FitClass lowers that for limits of the fit, ReliabilityClass lowers it again by the
 * validation, and the text functions explain the outcome. The fit and its input are read and never
 * changed. The one piece of shared state is the program version, kept behind a mutex; it must be
 * set before a protocol is built to appear in it.
 */
#include "report/RonchiProtocol.h"
#include "report/RonchiZonesReport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/RonchiText.h"
#include "fit/RonchiCentre.h"
#include "fit/RonchiEdge.h"
#include "fit/RonchiInstrument.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "report/RonchiReport.h"
#include "report/RonchiResultText.h"

namespace {

// Stands in when the report input carries an empty title.
constexpr const char* kDefaultTitle = "VEXORODDIER - RONCHI ANALYSIS PROTOCOL";
// Appended after each collected line, the last one included. Breaks inside a block pushed as one
// entry, such as the input text or the warnings, stay as they came.
constexpr const char* kLineEnd = "\r\n";

// A function-local static is created on first use, and the language makes that creation
// thread-safe, so the mutex exists even if the version is set during static initialisation.
std::mutex& VersionMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a bare reference to the shared string, so callers must hold VersionMutex for as long as
// they use it; the two public version functions do.
std::string& VersionText() {
  static std::string text;
  return text;
}

// Entry I of a per-mode or per-image array; Fallback beyond its end.
template <class T>
T At(const std::vector<T>& values, size_t i, T fallback = T{}) {
  // Short or empty arrays are legal here: a result without some per-mode array reads as fallback
  // values instead of running past the end. The conversion to T also turns the proxy element of a
  // std::vector<bool> into a real bool.
  return i < values.size() ? T(values[i]) : fallback;
}

// Covers both primary astigmatism modes, M = 2 and M = -2; a mode such as N = 4, M = 2 does not
// count.
bool IsAstigmatism(const TRonchiMode& mode) { return mode.N == 2 && std::abs(mode.M) == 2; }

// A mode without an entry in the array counts as measurable.
bool Unmeasurable(const TRonchiFitResult& fit, size_t mode) { return At(fit.ModeUnmeasurable, mode, false); }

// Status words of a result as a function of (validated, passed).
std::string PassStatus(bool validated, bool passed) {
  // Without a validation the second argument has no effect, so callers may pass any value for it
  // then.
  if (validated && passed) return "reliable (all validation checks passed)";
  if (validated) return "orientation only - not reliable (validation failed)";
  return "not validated - orientation only";
}

// The fit's layout, or the layout of the observations when the result has none.
TRonchiSetLayout EffectiveLayout(const TRonchiObservations& observations, const TRonchiFitResult& fit) {
  // A count of 0 marks a result that carries no layout.
  if (fit.Layout.ImageCount != 0) return fit.Layout;
  return AnalyseSetLayout(observations);
}

bool TwoAtSameEnteredZ(const TRonchiObservations& observations) {
  // Compares each pair once. The 1e-9 absorbs rounding of the entered numbers, so 1.5 and 1.5
  // match while 1.5 and 1.501 do not.
  for (size_t i = 0; i < observations.size(); ++i)
    for (size_t j = i + 1; j < observations.size(); ++j)
      if (std::abs(observations[i].Grating.Distance - observations[j].Grating.Distance) <= 1e-9) return true;
  return false;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

void SetProtocolProgramVersion(const std::string& version) {
  std::lock_guard lock(VersionMutex());
  VersionText() = version;
}

std::string ProtocolProgramVersion() {
  // The copy for the caller is made before the lock is released, so a later change of the version
  // cannot disturb it.
  std::lock_guard lock(VersionMutex());
  return VersionText();
}

std::string ReliabilityClassName(int reliabilityClass) {
  // An unknown number falls to LOW, so a bad value never reads as a better class than it should.
  switch (reliabilityClass) {
    case kReliabilityLimited: return "LIMITED";
    case kReliabilityNormal: return "NORMAL";
    case kReliabilityHigh: return "HIGH";
    default: return "LOW";
  }
}

int SetClass(const TRonchiSetLayout& layout) {
  // The order of the tests matters: a count of 0 or 1 is LOW whatever else the layout says, then
  // one direction caps the set at LIMITED. Two directions give NORMAL, and HIGH needs balanced
  // sides as well as three images. Two images along two directions therefore stay NORMAL even if
  // Balanced is set.
  if (layout.ImageCount <= 1) return kReliabilityLow;
  if (layout.DirectionCount <= 1) return kReliabilityLimited;
  if (layout.Balanced && layout.ImageCount >= 3) return kReliabilityHigh;
  return kReliabilityNormal;
}

bool AstigmatismUndetermined(const TRonchiFitResult& fit) {
  // Modes flagged as unmeasurable are passed over: this asks for astigmatism the set could have
  // measured but the fit did not determine. The loop stops at the shorter array, so a mode without
  // a measured flag is not counted.
  for (size_t i = 0; i < fit.Modes.size() && i < fit.ModeMeasured.size(); ++i)
    if (IsAstigmatism(fit.Modes[i]) && !fit.ModeMeasured[i] && !Unmeasurable(fit, i)) return true;
  return false;
}

int FitClass(const TRonchiFitResult& fit) {
  // Every step below can only lower the class, so their order does not change the result. A HIGH
  // set with undetermined astigmatism comes out NORMAL; if the pupil check limits it as well, it
  // comes out LIMITED. The comparisons rely on the class constants rising in value from LOW over
  // LIMITED and NORMAL to HIGH.
  int k = SetClass(fit.Layout);
  if (AstigmatismUndetermined(fit) && k > kReliabilityNormal) k = kReliabilityNormal;
  if (fit.PupilCheckLimits && k > kReliabilityLimited) k = kReliabilityLimited;
  // A fitted z far from its entry: the aberrations may have taken up the rest of the error.
  if (fit.ZLimits && k > kReliabilityLimited) k = kReliabilityLimited;
  // A measured mode whose uncertainty, with what a dropped mode did to it, exceeds the limit of the drop rule.
  if (fit.DropLimits && k > kReliabilityLimited) k = kReliabilityLimited;
  return k;
}

int ReliabilityClass(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation) {
  const int k = FitClass(fit);
  // A clean validation keeps the class of the fit and a failed one drops it to LOW. A structure
  // warning, like a missing validation, caps it at LIMITED instead, even when Passed is false. An
  // unvalidated HIGH fit thus becomes LIMITED, while an unvalidated LOW one stays LOW.
  if (validated && !validation.StructureWarning) return validation.Passed ? k : kReliabilityLow;
  return std::min(k, kReliabilityLimited);
}

bool CheckFailed(const TRonchiValidationResult& validation, const std::string& name) {
  // A check that was not evaluated is not a failure, and neither is a name missing from the list.
  // The name must match exactly, so renaming a check means changing the strings passed in here as
  // well.
  return std::any_of(validation.Checks.begin(), validation.Checks.end(),
                     [&](const TRonchiCheck& check) { return check.Name == name && check.Evaluated && !check.Passed; });
}

bool PassedAboveLimit(const TRonchiCheck& check) {
  // Finds checks whose number alone would look like a failure, so that the protocol can explain
  // why they passed. Checks that only warn are left out.
  return check.Evaluated && check.Passed && !check.WarningOnly && check.Value > check.Limit;
}

std::string PassedAboveLimitReason(const TRonchiCheck& check) {
  // Both phrases finish the sentence that ValidationSection starts with "is above the limit ...",
  // so they must keep fitting after its comma.
  return check.Name == "leave-one-out" ? "but the change is alike for every image: no image deviates"
                                       : "which alone does not fail this check";
}

std::string ResultStatusText(bool validated, const TRonchiValidationResult& validation) {
  // Asked before the pass status, because a structure warning leaves the coefficients usable and
  // the plain "validation failed" wording would say too much.
  if (validated && validation.StructureWarning)
    return "coefficients valid, absolute RMS / PV / Strehl underestimated (validation warning)";
  return PassStatus(validated, validation.Passed);
}

std::string ValidationNote(bool validated, const TRonchiValidationResult& validation, bool noSideEntered) {
  // No note is the normal result for a passed or missing validation, also when StructureWarning is
  // set on a passed one. Callers must test for the empty string before adding it to a sentence or
  // a line.
  if (!validated || validation.Passed) return {};
  // A warning from the outer zone alone is a fault of the mirror, not of the set-up.
  const auto warns = [&](const char* name) {
    // Matches a check that passed but serves as a warning only; CheckFailed above looks for the
    // opposite case, an evaluated check that did not pass.
    return std::any_of(validation.Checks.begin(), validation.Checks.end(), [&](const TRonchiCheck& c) {
      return c.Name == name && c.Evaluated && c.Passed && c.WarningOnly;
    });
  };
  // The edge gets the blame only when the residual check does not warn as well. If both warn, the
  // structure may reach further in, and the more general note below is used.
  if (validation.StructureWarning && warns("turned edge") && !warns("residual"))
    return "NOTE: the outer zone of the mirror departs from the fitted wavefront (a turned edge, see RESULTS) - the "
           "measured coefficients hold, RMS / PV / Strehl leave the edge out.";
  if (validation.StructureWarning)
    return "NOTE: the residual has a structure above the image noise - typical of zones, a turned edge or an "
           "unfitted trefoil (structure above the fitted modes); if the optics should be smooth, check the pupil "
           "circle, the grating distance z and the grating density.";
  // From here on the most specific cause comes first: a named deviating image, then images that
  // disagree in general, then a residual. One note is returned, even if several checks failed.
  const bool leaveOneOut = CheckFailed(validation, "leave-one-out");
  if (leaveOneOut && !validation.DeviatingImage.empty())
    return "CHECK: image " + validation.DeviatingImage +
           " deviates from the others - check its side of focus, grating distance z and grating turn.";
  // Also reached when leave-one-out failed without naming an image.
  if (CheckFailed(validation, "single images") || leaveOneOut) {
    // Every side already "auto": the fit chose them, and the user can only enter them.
    std::string note = noSideEntered
                           ? "CHECK: the images are not explained by one common wavefront - check the side of focus "
                             "the fit chose for every image (enter it where you know it), the grating distance z and "
                             "the grating turn relative to the reference image (which should show clear lines)"
                           : "CHECK: the images are not explained by one common wavefront - check the side of focus "
                             "of every image (or set it to \"auto\"), the grating distance z and the grating turn "
                             "relative to the reference image (which should show clear lines)";
    // Added before the full stop, which is why the two texts above end without one.
    if (!validation.WorstImage.empty()) note += " (clearly the largest disagreement: image " + validation.WorstImage + ")";
    return note + ".";
  }
  // Reached only when neither the single images nor leave-one-out failed, so the model as a whole
  // is suspected rather than one image.
  if (CheckFailed(validation, "residual"))
    return "CHECK: the model leaves a systematic residual - check the pupil circle, the side of focus and z of the "
           "images, the grating density, and the grating turn of every image relative to the reference image (which "
           "should show clear lines).";
  // A failure of some other check gets no advice; its numbers still appear in the validation
  // section.
  return {};
}

std::string ReliabilityText(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation) {
  // The class is settled before the reason is looked for. The chain below only picks the first
  // reason that fits, so reordering it changes the explanation but never the class.
  const int b = ReliabilityClass(fit, validated, validation);
  const TRonchiSetLayout& layout = fit.Layout;
  const std::string note = ValidationNote(validated, validation, fit.NoSideEntered);
  std::string reason;
  // Comes first because one image is LOW by its layout, whatever the validation says.
  if (layout.ImageCount <= 1) {
    reason = "one Ronchigram measures one component of the wavefront slope only; no second image to check the result "
             "against";
  } else if (validated && validation.StructureWarning) {
    reason = "validation warning: " + validation.Summary;
    if (!note.empty()) reason += " " + note;
  } else if (validated && !validation.Passed) {
    reason = "the validation failed: " + validation.Summary;
    // The three limits below are named when the final class is LIMITED and a validation was made.
    // If one line direction alone would already have given LIMITED, the pupil check is still the
    // reason shown, since it is asked earlier. With several limits set, the pupil check goes
    // before the grating distance and that before the dropped mode.
    if (!note.empty()) reason += " " + note;
  } else if (fit.PupilCheckLimits && b == kReliabilityLimited && validated) {
    reason = "input check: " + fit.PupilCheck;
  } else if (fit.ZLimits && b == kReliabilityLimited && validated) {
    reason = "a fitted grating distance z lies far from its entry - see WARNINGS";
  } else if (fit.DropLimits && b == kReliabilityLimited && validated) {
    reason = "a measured mode depends on a dropped mode - see WARNINGS";
  } else if (!validated) {
    // Any result without a validation ends here at the latest, so the reasons further down may
    // speak of a passed one.
    reason = "not validated";
  } else if (layout.DirectionCount == 1) {
    reason = "one line direction - the astigmatism is not fully measurable";
  } else if (SetClass(layout) == kReliabilityHigh && AstigmatismUndetermined(fit)) {
    // Here FitClass has lowered a HIGH set to NORMAL; the text names the astigmatism so that the
    // reader does not look for the fault in the set of images.
    reason = "the set allows HIGH, but the astigmatism is not fully determined";
    if (fit.ZFromLineCount) reason += " (grating distance z from the line count - enter z)";
  } else if (b == kReliabilityHigh) {
    // Must follow the astigmatism test and precede the balance test: a HIGH class implies balanced
    // sides.
    reason = "two line directions, balanced sides of focus, validation incl. leave-one-out passed";
  } else if (!layout.Balanced) {
    reason = "unbalanced sides of focus - sensitive to the pupil scale and grating density";
  } else {
    // What is left is a balanced set that is still not HIGH, such as two images along two
    // directions.
    reason = "two line directions, validation passed";
  }
  std::string text = ReliabilityClassName(b) + " - " + reason;
  const int allowed = FitClass(fit);
  // Tells what a validation could gain. A HIGH fit that was not validated prints "LIMITED - not
  // validated (the set allows HIGH after a passed validation)". If the fit itself allows no more
  // than LIMITED, nothing is promised.
  if (b == kReliabilityLimited && !validated && allowed > kReliabilityLimited)
    text += " (the set allows " + ReliabilityClassName(allowed) + " after a passed validation)";
  return text;
}

std::string ReliabilityWarning(const TRonchiObservations& observations, const TRonchiFitResult& fit, bool validated,
                               const TRonchiValidationResult& validation) {
  // Decided by the number of observations, before any class is computed, so that a single image
  // gets the specific warning and not the general LOW text.
  if (observations.size() == 1)
    return "SINGLE RONCHIGRAM - astigmatism not measured, sign not verified, RMS / PV / Strehl may be underestimated";
  const int k = ReliabilityClass(fit, validated, validation);
  // NORMAL and HIGH return an empty string, on which the header leaves out its WARNING line.
  if (k == kReliabilityLow || k == kReliabilityLimited)
    return "Reliability " + ReliabilityClassName(k) + " - see CONFIGURATION AND LIMITATIONS";
  return {};
}

std::string ExportWarning(const TRonchiObservations& observations, const TRonchiFitResult& /*fit*/, bool validated,
                          const TRonchiValidationResult& validation) {
  std::string w;
  // The single-image text and the validation text are independent and may both appear, joined by a
  // space.
  if (observations.size() == 1)
    w = "The result comes from a single Ronchigram: the astigmatism is not measured (0 in the exported map), the sign "
        "of the aberrations follows the entered side of focus and is not verified, RMS / PV / Strehl may be "
        "underestimated.";
  if (!(validated && validation.Passed)) {
    if (!w.empty()) w += " ";
    if (validated && validation.StructureWarning)
      w += "The measured coefficients are valid, but the absolute RMS / PV / Strehl are underestimated (validation "
           "warning: structure above the fitted modes).";
    else
      w += "The result is " + PassStatus(validated, false) + ".";
  }
  // Added only after a reason. An empty return is what ExportSection takes as permission without a
  // warning, so nothing may be appended unconditionally here.
  if (!w.empty()) w += " Use the exported wavefront as an orientation only.";
  return w;
}

std::string PsfStrehlLine(const TRonchiResultSummary& summary) {
  // The PSF value is worth a line of its own only where the Marechal estimate is outside its range
  // and a PSF Strehl exists; otherwise the empty string makes the caller skip it.
  if (!summary.MarechalOutOfRange || !summary.HasStrehlPsf) return "";
  return "Strehl (PSF peak): " + FormatFixed(summary.StrehlPsf, 4) + " - " + kMarechalRangeNote + ".";
}

TRonchiResultSummary ReportSummary(const TRonchiReportInput& input) {
  // A summary already filled by the caller is preferred, so the protocol repeats its figures;
  // without one it is computed here from the fit.
  if (input.Summary.Valid) return input.Summary;
  return SummariseResult(input.Fit, input.Validated, input.Validation, input.Wavelength);
}

std::string ModeStatusText(const TRonchiFitResult& fit, int mode) {
  // The limit at 0 keeps a negative mode from turning into a huge index. Each test below also asks
  // for mode >= 0, so a negative mode ends as "not determined".
  const size_t i = size_t(std::max(mode, 0));
  if (mode >= 0 && At(fit.ModeMeasured, i, false)) {
    // The order measured, poor, unmeasurable, undetermined is the same precedence ModeSection uses
    // to choose its numbers; the two must stay in step, or a row would show a status that
    // contradicts its value.
    if (!DependsOnDroppedModes(fit, mode)) return "measured";
    // The uncertainty quoted is the total one including the dropped modes, so it can differ from
    // the statistical sigma in the same table row.
    return "measured - depends on the dropped " + DroppedModeNames(fit) + " (+- " +
           FormatFixed(TotalSigma(fit, mode), 1) + " nm)";
  }
  if (mode >= 0 && At(fit.ModePoor, i, false)) return "poorly determined - not used";
  if (mode >= 0 && Unmeasurable(fit, i)) return "not measurable with this image set - set to 0";
  // Names the cause where it is known: with z taken from the line count, an astigmatism mode can
  // be missing although the set could measure it.
  if (fit.ZFromLineCount && mode >= 0 && i < fit.Modes.size() && IsAstigmatism(fit.Modes[i]))
    return "not determined (z from the line count) - set to 0";
  return "not determined - set to 0";
}

std::string ExcludedAberrations(const TRonchiFitOptions& options) {
  std::string list;
  // Puts the comma before a word only if one is already listed, so coma and spherical give "coma,
  // spherical aberration" and no option gives an empty string.
  const auto add = [&](bool set, const char* word) {
    if (!set) return;
    if (!list.empty()) list += ", ";
    list += word;
  };
  add(options.RemoveComa, "coma");
  add(options.RemoveAstigmatism, "astigmatism");
  add(options.RemoveSpherical, "spherical aberration");
  return list;
}

std::string ConfigurationName(const TRonchiSetLayout& layout) {
  // Single image and one direction are handled first, so the wording below may take two or more
  // directions for granted.
  if (layout.ImageCount <= 1) return "single Ronchigram";
  if (layout.DirectionCount == 1)
    return layout.BothSides ? "one line direction, images before and behind focus"
                            : "one line direction, all images on one side of focus";
  std::string name = StrFormat("%d line directions", int(layout.DirectionCount));
  // Asked before the balance, because a set on one side of focus is better described by that than
  // as unbalanced.
  if (layout.OneSide) return name + ", all images on one side of focus";
  if (layout.Balanced) return name + ", every direction before and behind focus (balanced)";
  return name + ", sides of focus unbalanced";
}

// With 2 and 1 this gives "2 before, 1 behind focus", with 0 and 1 "1 behind focus"; a side
// without images is not mentioned.
std::string SidesText(int before, int behind) {
  std::string text;
  if (before > 0) text = StrFormat("%d before", before);
  if (behind > 0) {
    if (!text.empty()) text += ", ";
    text += StrFormat("%d behind", behind);
  }
  return text + " focus";
}

std::string ZFromLineCountNote(const TRonchiFitResult& fit) {
  if (!fit.ZFromLineCount) return {};
  std::string undetermined;
  for (size_t i = 0; i < fit.Modes.size(); ++i) {
    // Unmeasurable modes are left out because ConfigurationLines gives each of them a line with
    // its own explanation.
    if (!IsAstigmatism(fit.Modes[i]) || At(fit.ModeMeasured, i, false) || Unmeasurable(fit, i)) continue;
    if (!undetermined.empty()) undetermined += ", ";
    undetermined += ZernikeModeName(fit.Modes[i].N, fit.Modes[i].M);
  }
  std::string note =
      "Grating distance z from the line count (free z for every image): z cannot be separated from the astigmatism "
      "along the grating lines";
  // If each astigmatism mode was still measured, the line count costs accuracy only; otherwise the
  // missing modes are named.
  note += undetermined.empty() ? " - the astigmatism has a larger uncertainty"
                               : " - " + undetermined + " not determined (set to 0)";
  return note + ". Recommended: enter the measured grating distance z of every image.";
}

void ConfigurationLines(const TRonchiObservations& observations, const TRonchiFitResult& fit, bool validated,
                        const TRonchiValidationResult& validation, std::vector<std::string>& lines) {
  // Taken through the fallback, so the set can be described even when the fit carries no layout.
  const TRonchiSetLayout layout = EffectiveLayout(observations, fit);
  const int directions = layout.DirectionCount;

  // Two directions build a line such as "Image set: 3 image(s), 2 line direction(s): line normal
  // 0.0 deg - 1 before, 1 behind focus; line normal 90.0 deg - 1 before focus". The directions are
  // numbered by their index in the layout arrays, which are read with 0 for missing entries.
  std::string setLine = StrFormat("Image set: %d image(s), %d line direction(s):", int(layout.ImageCount), directions);
  for (int k = 0; k < directions; ++k) {
    if (k > 0) setLine += ";";
    setLine += StrFormat(" line normal %.1f deg - ", At(layout.DirectionNormal, size_t(k), 0.0)) +
               SidesText(At(layout.BeforeCount, size_t(k), 0), At(layout.BehindCount, size_t(k), 0));
  }
  lines.push_back(setLine);
  lines.push_back("Configuration: " + ConfigurationName(layout));

  bool anyUnmeasurable = false, astigmatismMissing = false;
  for (size_t j = 0; j < fit.Modes.size(); ++j) {
    // Set for an unmeasurable astigmatism as well as for an undetermined one, since the quality
    // figures lack it in both cases.
    if (IsAstigmatism(fit.Modes[j]) && !At(fit.ModeMeasured, j, false)) astigmatismMissing = true;
    if (!Unmeasurable(fit, j)) continue;
    anyUnmeasurable = true;
    // One direction with images on both sides still fixes more than images on one side, where the
    // grating rotation is mixed in too; the reason given follows that difference.
    const std::string why =
        directions == 1 && layout.BothSides
            ? "astigmatism along the grating lines cannot be separated from the grating distance z"
            : "with one line direction on one side of focus the astigmatism cannot be separated from the grating "
              "distance z and the grating rotation";
    lines.push_back(ZernikeModeName(fit.Modes[j].N, fit.Modes[j].M) + ": not measurable with this set - " + why +
                    " (set to 0).");
  }
  // Lines at an angle to the image axis mix the unmeasurable astigmatism into the measured one. A
  // share up to 0.05 is not worth a line; 0.12 prints as "up to 12 %".
  if (directions == 1 && layout.BothSides && layout.LeakShare > 0.05)
    lines.push_back(StrFormat(
        "The lines are %.1f deg from the image axis: the measured astigmatism contains up to %.0f %% of the "
        "unmeasurable one.",
        layout.LineAngle, 100 * layout.LeakShare));
  if (directions == 1)
    lines.push_back(
        "With one line direction coma and trefoil are not fully separable (one slope component only): a trefoil of "
        "the optics shifts the coma - see the validation \"mode count\".");
  if (const std::string note = ZFromLineCountNote(fit); !note.empty()) lines.push_back(note);
  if (!fit.PupilCheck.empty())
    lines.push_back((fit.PupilCheckLimits ? "PUPIL CHECK (reliability LIMITED at most): " : "PUPIL CHECK: ") +
                    fit.PupilCheck);
  // A missing mode enters the map as 0, so the figures can only describe what was measured. One
  // image triggers the caution even without an astigmatism mode in the list.
  if (anyUnmeasurable || astigmatismMissing || layout.ImageCount <= 1)
    lines.push_back("RMS, PV and Strehl contain the measured modes only - without the astigmatism they may be "
                    "UNDERESTIMATED.");
  // Images on both sides pin the relative signs against each other; on one side, a wrong entry
  // would flip the result without the images contradicting it.
  lines.push_back(layout.OneSide
                      ? "Sign of the aberrations: follows the entered side of focus (all images on one side) - not "
                        "verified by the images."
                      : "Sign of the aberrations: images before and behind focus - the relative sides are verified "
                        "by the fit.");
  // Four exclusive cases. One image is asked before the validation switch, because no setting
  // could make a comparison possible for it; two images have no true leave-one-out, so the joint
  // fit is compared with the single fits.
  if (layout.ImageCount <= 1)
    lines.push_back("Consistency check: not possible (one image).");
  else if (!validated)
    lines.push_back(std::string("Consistency check: NOT PERFORMED - the validation is switched off (it would compare ") +
                    (layout.ImageCount == 2 ? "the joint fit with the fits of the single images"
                                            : "single images and leave-one-out") +
                    ").");
  else if (layout.ImageCount == 2)
    lines.push_back("Consistency check: joint fit against the fits of the single images.");
  else
    lines.push_back("Consistency check: single images and leave-one-out (every image left out once).");
  // Sets with one direction get their own recommendation below, so this one starts at two
  // directions.
  if (directions >= 2 && !layout.Balanced) {
    std::string missing;
    for (int k = 0; k < directions; ++k) {
      const int before = At(layout.BeforeCount, size_t(k), 0), behind = At(layout.BehindCount, size_t(k), 0);
      if (before > 0 && behind > 0) continue;
      if (!missing.empty()) missing += ", ";
      // Names the side to add, not the one present: a direction at 90 deg with images before focus
      // only gives "line normal 90 deg behind focus". Both format strings take the same single
      // number, so they can share the argument.
      missing += StrFormat(before == 0 ? "line normal %.0f deg before focus" : "line normal %.0f deg behind focus",
                           At(layout.DirectionNormal, size_t(k), 0.0));
    }
    lines.push_back(
        "Unbalanced sides of focus: an error of the pupil radius or of the grating density shifts the images before "
        "and behind focus in opposite senses and biases the astigmatism (see \"geometry sensitivity\"). Recommended: "
        "add " +
        missing + ".");
  }
  if (directions == 1)
    lines.push_back("Recommended: add an image with the grating turned by 90 deg to measure the astigmatism.");
  // Independent of the recommendation above; one direction on one side of focus receives both.
  if (layout.OneSide && layout.ImageCount >= 1)
    lines.push_back("Recommended: an image on the other side of focus verifies the sign of the aberrations.");
  // The same note may also stand in the RELIABILITY line, where it is part of the reason.
  if (const std::string note = ValidationNote(validated, validation, fit.NoSideEntered); !note.empty())
    lines.push_back(note);
}

namespace {

using TLines = std::vector<std::string>;

// Title, version, time, method, status and reliability with its warning.
void HeaderSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitResult& fit = input.Fit;
  const TRonchiValidationResult& validation = input.Validation;
  const bool validated = input.Validated;
  lines.push_back(input.Title.empty() ? kDefaultTitle : input.Title);
  lines.push_back("");
  const std::string version = ProtocolProgramVersion();
  lines.push_back("Program version: " + (version.empty() ? std::string("(unknown)") : version));
  // An empty result time is replaced by the time at which the protocol is built.
  lines.push_back("Result time: " + (input.ResultTime.empty() ? LocalTimeText() : input.ResultTime));
  lines.push_back(StrFormat("Method: joint image fit of %d Ronchigram(s), geometric model (docs/Ronchi.md)",
                            int(input.Observations.size())));
  lines.push_back("RESULT STATUS: " + ResultStatusText(validated, validation));
  lines.push_back("RELIABILITY: " + ReliabilityText(fit, validated, validation));
  const std::string warning = ReliabilityWarning(input.Observations, fit, validated, validation);
  if (!warning.empty()) lines.push_back("WARNING: " + warning);
  // The two hints exclude each other: with a structure warning the figures are known to be too
  // small, otherwise an unpassed validation leaves them as a rough guide.
  if (validated && validation.StructureWarning)
    lines.push_back("  The absolute RMS / PV / Strehl below are underestimated (structure above the fitted modes).");
  else if (!(validated && validation.Passed))
    lines.push_back("  The absolute RMS / PV / Strehl below are an orientation value only.");
}

// One table row per fitted image.
void ImageTableSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitResult& fit = input.Fit;
  const TRonchiSetLayout layout = EffectiveLayout(input.Observations, fit);
  lines.push_back("IMAGES OF THE FIT");
  lines.push_back("#\tImage\tDirection\tLine normal [deg]\tSide of focus\tz [mm]\tDuty\tCorrelation\tResidual");
  for (size_t i = 0; i < fit.Images.size(); ++i) {
    const TRonchiImageFit& image = fit.Images[i];
    // Directions are stored from 0 and printed from 1; an image without an entry in the layout
    // gets a dash.
    const std::string direction =
        i < layout.ImageDirection.size() ? StrFormat("%d", int(layout.ImageDirection[i]) + 1) : std::string("-");
    // The sign of z decides the side: negative is before focus, and exactly 0 is listed as behind.
    // The nine values must keep the order of the heading above.
    lines.push_back(StrFormat("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", int(i) + 1, image.Name.c_str(),
                              direction.c_str(), FormatFixed(image.LineNormal, 2).c_str(),
                              image.Z < 0 ? "before" : "behind", FormatFixed(image.Z, 3).c_str(),
                              FormatFixed(image.Duty, 2).c_str(), FormatFixed(image.Correlation, 3).c_str(),
                              FormatFixed(image.Residual, 4).c_str()));
  }
  // The file on disk can only point to the picture beside it, while the window can also refer to
  // its own display and the printout.
  lines.push_back(input.Audience == TRonchiTextAudience::Window
                      ? "Pictures measured / model / residual of every image: protocol window, printout and _FITS.png."
                      : "Pictures measured / model / residual of every image: _FITS.png beside this protocol.");
}

// Whether the wavefront export may be used, and what it leaves out.
void ExportSection(const TRonchiReportInput& input, TLines& lines) {
  lines.push_back("DFTFRINGE EXPORT");
  // The warning text is made once in the condition and stays in scope in the else branch, where it
  // is printed.
  if (const std::string w = ExportWarning(input.Observations, input.Fit, input.Validated, input.Validation);
      w.empty()) {
    lines.push_back("Allowed: the exported .wft is the evaluated map of the measured modes (single pass).");
  } else {
    lines.push_back(
        "Allowed with a warning: the exported .wft is the evaluated map of the measured modes (single pass).");
    lines.push_back("EXPORT WARNING: " + w);
  }
  lines.push_back("DFTFringe draws +y up: it shows the map flipped top to bottom against the map picture of "
                  "this protocol; the signs of the coefficients agree.");
  // Excluded aberrations are missing from the exported map though they were measured, so the
  // reader is sent back to the results.
  if (const std::string excluded = ExcludedAberrations(input.Options); !excluded.empty())
    lines.push_back("Not in the exported map (excluded from the quality by the options): " + excluded +
                    " - the measured values are in RESULTS.");
}

void InstrumentSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitOptions& options = input.Options;
  const TRonchiObservations& observations = input.Observations;
  lines.push_back("INSTRUMENT AND SET-UP");
  lines.push_back("Aperture [mm]: " + FormatFixed(input.Aperture, 3));
  // Keeps the focal ratio finite for an aperture of 0; 1000 mm over 200 mm prints as f/5.00.
  const double divisor = input.Aperture < 1e-9 ? 1e-9 : input.Aperture;
  lines.push_back("Focal length [mm]: " + FormatFixed(input.FocalLength, 3) + "  (f/" +
                  FormatFixed(input.FocalLength / divisor, 2) + ")");
  lines.push_back("Central obstruction [-]: " + FormatFixed(input.Obstruction, 3));
  lines.push_back("Wavelength [nm]: " + FormatFixed(input.Wavelength, 1));
  // Double pass is tested first and wins; an active conic result then marks the test at the centre
  // of curvature, and whatever remains is single pass.
  lines.push_back(
      input.Geometry == 1
          ? "Geometry: double pass (autocollimation against a flat); the model doubles W, the result is single pass"
          : input.Fit.Conic.Active ? "Geometry: at the centre of curvature (source and grating near it, one reflection on the mirror)"
                   : "Geometry: single pass (star at focus)");
  if (options.Instrument.Lens && !input.Fit.Conic.Active) lines.push_back("Optic: a lens (refractor objective)");
  // The sign convention of z is spelled out because the number means an offset from the centre of
  // curvature here, and no longer a distance from focus.
  if (const TRonchiInstrument& in = options.Instrument; input.Fit.Conic.Active)
    lines.push_back("Test at the centre of curvature: radius of curvature [mm] " + FormatFixed(in.RocMm, 3) +
                    ", target conic " + FormatFixed(in.ConicConstant, 4) + ", source " +
                    (in.SourceMoves ? "moving with the grating" : "fixed at the centre") +
                    "; z is the grating's offset from the paraxial centre of curvature (before = inside)");
  // The density of the first image stands for the whole set; the test for an empty list protects
  // front().
  if (!observations.empty())
    lines.push_back("Grating [lines/mm]: " + FormatFixed(observations.front().Grating.Density, 3));
  if (options.FreeZ) {
    lines.push_back("Relative grating position: free for each image (z from the line count)");
  } else {
    lines.push_back("Tolerance of the relative grating position [mm]: " + FormatFixed(options.ZTolerance, 4));
    // The second tolerance is listed only where it has something to tighten: both values positive,
    // the pair tolerance the smaller one, and two images entered at the same z. With 0.5 and 0.1
    // mm and two images at z = 3 it appears; with 0.1 and 0.5 it does not.
    if (options.ZTolerance > 0 && options.SameZTolerance > 0 && options.ZTolerance > options.SameZTolerance &&
        TwoAtSameEnteredZ(observations))
      lines.push_back("Tolerance of the z difference of images at the same entered z [mm]: " +
                      FormatFixed(options.SameZTolerance, 4));
  }
  lines.push_back(options.FreeAngle
                      ? "Relative grating angle: free for each image"
                      : "Tolerance of the relative grating angle [deg]: " + FormatFixed(options.AngleTolerance, 3));
  // The ratio compares the best choice of sides with the second best, so it exists only when the
  // program chose them.
  if (input.AutoSide)
    lines.push_back("Side of focus: chosen automatically (cost ratio best / second " +
                    FormatFixed(input.SideCostRatio, 3) + ")");
}

void EvaluationSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitOptions& options = input.Options;
  lines.push_back("EVALUATION");
  lines.push_back("Piston, tilt and defocus: not measured by Ronchi (always removed)");
  lines.push_back("Coma removed from the quality: " + YesNo(options.RemoveComa));
  lines.push_back("Astigmatism removed from the quality: " + YesNo(options.RemoveAstigmatism));
  // With a conic active, the removal applies to the figure error, and the addition keeps a reader
  // from thinking that the measured conic was altered.
  lines.push_back("Spherical aberration removed from the quality: " + YesNo(options.RemoveSpherical) +
                  (input.Fit.Conic.Active && options.RemoveSpherical
                       ? " (that of the figure error; the measured conic is reported as it is)"
                       : ""));
  lines.push_back(
      StrFormat("Map: modal wavefront of the measured modes, %d px grid", Width(input.Fit.MapResult.Wavefront)));
}

// RMS, PV and Strehl of the evaluated map.
void ResultSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiResultSummary summary = ReportSummary(input);
  lines.push_back("RESULTS (single pass)");
  // With an active conic the figures below describe the departure from the target conic, so the
  // conic and that note must come before them.
  if (const TRonchiConicResult& conic = summary.Conic; conic.Active) {
    lines.push_back(ConicResultText(conic, input.Options.Instrument, '.'));
    lines.push_back(kFigureErrorNote);
  }
  // The share in wavelengths is the same value divided by the wavelength: 25 nm at 550 nm gives
  // 0.0455 lambda.
  lines.push_back("RMS [nm]: " + FormatFixed(summary.Rms, 2) + "   (" +
                  FormatFixed(summary.Rms / input.Wavelength, 4) + " lambda)");
  lines.push_back("PV [nm]: " + FormatFixed(summary.PeakToValley, 2) + "   (" +
                  FormatFixed(summary.PeakToValley / input.Wavelength, 4) + " lambda)");
  lines.push_back("Strehl (Marechal): " + FormatFixed(summary.StrehlMarechal, 4));
  if (const std::string psf = PsfStrehlLine(summary); !psf.empty()) lines.push_back(psf);
  lines.push_back("RMS of all measured modes [nm]: " + FormatFixed(summary.RmsAllModes, 2));
  lines.push_back(kWavefrontErrorNote);
  lines.push_back(SurfaceErrorLine(summary, input.Wavelength, '.'));
  // An empty text means no turned edge to report; the line then also drops its uncertainty.
  if (const std::string edge = TurnedEdgeText(summary.Edge); !edge.empty())
    lines.push_back("Outer zone (beyond the analysed radius): " + edge + " (+- " +
                    FormatFixed(summary.Edge.SigmaNm, 0) + " nm at the rim; RMS, PV and Strehl above leave it out).");
}

// One table row per requested mode.
void ModeSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitResult& fit = input.Fit;
  const TRonchiValidationResult& validation = input.Validation;
  const bool validated = input.Validated;
  lines.push_back("MEASURED MODES [nm] (circle Zernike, RMS-normalised, single pass)");
  // The two extra columns exist only with a validation, which supplies the systematic and total
  // uncertainty. Rows of measured modes below follow the same condition.
  lines.push_back(validated ? "Name\tn\tm\tValue\t1-sigma stat.\tsystematic\ttotal\tStatus"
                            : "Name\tn\tm\tValue\t1-sigma stat.\tStatus");
  for (size_t i = 0; i < fit.Modes.size(); ++i) {
    const TRonchiMode& mode = fit.Modes[i];
    const std::string name = ZernikeModeName(mode.N, mode.M);
    const std::string status = ModeStatusText(fit, int(i));
    const std::string head = StrFormat("%s\t%d\t%d\t", name.c_str(), int(mode.N), int(mode.M));
    if (At(fit.ModeMeasured, i, false)) {
      std::string line = head + FormatFixed(mode.Coefficient, 2) + "\t" + FormatFixed(At(fit.Sigma, i), 2) + "\t";
      // The total is indexed directly and therefore needs the length test; the systematic part
      // goes through At and reads 0 if it is missing.
      if (validated && i < validation.Total.size())
        line += FormatFixed(At(validation.Systematic, i), 2) + "\t" + FormatFixed(validation.Total[i], 2) + "\t";
      lines.push_back(line + status);
    } else if (At(fit.ModePoor, i, false)) {
      // The parentheses mark a number that is shown for information and used neither in the map
      // nor in the RMS.
      lines.push_back(head + "(" + FormatFixed(At(fit.PoorEstimate, i), 1) + ")\t(" +
                      FormatFixed(At(fit.PoorSigma, i), 1) + ")\t" + status);
    } else {
      lines.push_back(head + "-\t-\t" + status);
    }
  }
  lines.push_back("Values in parentheses: estimate of a poorly determined mode, not used in the map and RMS.");
  lines.push_back("Largest correlation of a measured mode: " + FormatFixed(fit.MaxCorrelation, 3));
  // The table below belongs to the test at the centre of curvature, so lines meant for each
  // protocol must be added before this return.
  if (!fit.Conic.Active) return;
  lines.push_back("At the centre of curvature [nm]: fitted wavefront there, of the ideal target conic, figure error");
  lines.push_back("Name\tn\tm\tAt the centre\tIdeal conic\tFigure error");
  // Runs over three parallel arrays and stops at the shortest, so the two direct index reads of
  // the conic modes stay in range.
  for (size_t i = 0; i < fit.Modes.size() && i < fit.Conic.CentreModes.size() && i < fit.Conic.IdealModes.size(); ++i) {
    const TRonchiMode& mode = fit.Modes[i];
    // Without a measured value the three columns would compare nothing.
    if (!At(fit.ModeMeasured, i, false)) continue;
    lines.push_back(StrFormat("%s\t%d\t%d\t%s\t%s\t%s", ZernikeModeName(mode.N, mode.M).c_str(), int(mode.N),
                              int(mode.M), FormatFixed(fit.Conic.CentreModes[i].Coefficient, 2).c_str(),
                              FormatFixed(fit.Conic.IdealModes[i].Coefficient, 2).c_str(),
                              FormatFixed(mode.Coefficient, 2).c_str()));
  }
}

// Starts, residual, common corrections and every image's fit with its grating sensitivity.
void FitSection(const TRonchiReportInput& input, TLines& lines) {
  const TRonchiFitResult& fit = input.Fit;
  const TRonchiObservations& observations = input.Observations;
  lines.push_back("FIT");
  lines.push_back(StrFormat("Starts: %d, iterations: %d, RMS residual (normalised intensity): %s", int(fit.Starts),
                            int(fit.Iterations), FormatFixed(fit.ResidualRms, 4).c_str()));
  lines.push_back("Common grating offset [mm]: " + FormatFixed(fit.GratingOffset, 4) +
                  ", common rotation [deg]: " + FormatFixed(fit.GratingRotation, 3));
  // Used for the sensitivity of tests away from the centre of curvature; fields not named here
  // keep their defaults.
  const TRonchiInstrument instrument{.Aperture = input.Aperture,
                                     .FocalLength = input.FocalLength,
                                     .Obstruction = input.Obstruction,
                                     .Wavelength = input.Wavelength,
                                     .Geometry = input.Geometry};
  // At the centre z is the offset from the centre; the grating's lines follow
  // from the model's focus and distance.
  const TRonchiConicResult& conic = fit.Conic;
  // Index 0 is the side with negative z and index 1 the other, zero included, as in the image
  // table.
  const char* const sides[2] = {conic.Active ? "inside the centre" : "before focus",
                                conic.Active ? "outside the centre" : "behind focus"};
  for (size_t i = 0; i < fit.Images.size(); ++i) {
    const TRonchiImageFit& image = fit.Images[i];
    lines.push_back(StrFormat(
        "%s: z %s mm (%s), line normal %s deg, line blur %s, duty %s, correlation %s, residual %s",
        image.Name.c_str(), FormatFixed(image.Z, 4).c_str(), sides[image.Z < 0 ? 0 : 1],
        FormatFixed(image.LineNormal, 3).c_str(), FormatFixed(image.LineBlur, 3).c_str(),
        FormatFixed(image.Duty, 3).c_str(), FormatFixed(image.Correlation, 4).c_str(),
        FormatFixed(image.Residual, 4).c_str()));
    // The grating belongs to the observation, so an image fit without one keeps its first line and
    // skips the sensitivity.
    if (i >= observations.size()) continue;
    // A copy, because the distance is overwritten next and the entered value must survive in the
    // input.
    TRonchiGrating grating = observations[i].Grating;
    // The sensitivity is wanted at the position the fit found, not at the one entered. At the
    // centre, z is first converted to the distance the model uses.
    grating.Distance = conic.Active ? CentreFitDistance(input.Options.Instrument, conic.FocusShift, image.Z) : image.Z;
    // Instrument and distance must come from the same convention: for a conic both are derived
    // with the same focus shift, otherwise the lines across the pupil would be computed for a
    // mixed set-up.
    const TRonchiValidity validity = GratingSensitivity(
        conic.Active ? CentreFitInstrument(input.Options.Instrument, conic.FocusShift) : instrument, grating);
    // The shear is a fraction of the pupil, so 0.035 prints as 3.50 %.
    lines.push_back("  lines across the pupil " + FormatFixed(validity.LinesAcross, 2) +
                    ", shear of the diffraction orders " + FormatFixed(100 * validity.Shear, 2) + " % of the pupil" +
                    (validity.Message.empty() ? std::string() : " - " + validity.Message));
  }
}

void ValidationSection(const TRonchiReportInput& input, TLines& lines) {
  lines.push_back("VALIDATION");
  if (!input.Validated) {
    lines.push_back("Not performed.");
    return;
  }
  lines.push_back(input.Validation.Summary);
  for (const TRonchiCheck& check : input.Validation.Checks)
    lines.push_back(PassedAboveLimit(check)
                        ? StrFormat("[%s] %s: passed - %.4g is above the limit %.4g, %s - %s",
                                    CheckStatusWord(check).c_str(), check.Name.c_str(), check.Value, check.Limit,
                                    PassedAboveLimitReason(check).c_str(), Trim(check.Text).c_str())
                        : StrFormat("[%s] %s: %.4g (limit %.4g) - %s", CheckStatusWord(check).c_str(),
                                    check.Name.c_str(), check.Value, check.Limit, Trim(check.Text).c_str()));
}

// The annular Zernike coefficients of the evaluated map.
void CoefficientSection(const TRonchiReportInput& input, TLines& lines) {
  lines.push_back("ZERNIKE COEFFICIENTS OF THE MAP [nm] (annular, as the Roddier result)");
  lines.push_back("Use\tn\tm\tName\tValue");
  // These come from the evaluated map and are annular, whereas the modes listed earlier are circle
  // Zernikes of the fit; the two tables need not agree number by number. The first column tells
  // whether a term is included.
  for (const TZernikeCoefficient& c : input.Fit.MapResult.Coefficients)
    lines.push_back(StrFormat("%s\t%d\t%d\t%s\t%s", c.Included ? "True" : "False", int(c.N), int(c.M),
                              c.Name.c_str(), FormatFixed(c.Value, 6).c_str()));
}

}  // namespace

std::string BuildRonchiProtocol(const TRonchiReportInput& input) {
  TLines lines;
  // Sections do not add the blank line after themselves; the calls here do. A new section needs
  // its own separator, and an optional one must add it inside its condition, as the input text
  // does, or an absent section leaves a double gap.
  HeaderSection(input, lines);
  lines.push_back("");
  lines.push_back("CONFIGURATION AND LIMITATIONS");
  ConfigurationLines(input.Observations, input.Fit, input.Validated, input.Validation, lines);
  lines.push_back("");
  ImageTableSection(input, lines);
  lines.push_back("");
  ExportSection(input, lines);
  lines.push_back("");
  if (!input.InputText.empty()) {
    lines.push_back("INPUT");
    // Trailing white space is cut so that a final line break in the input does not widen the gap
    // before the next section.
    lines.push_back(TrimRight(input.InputText));
    lines.push_back("");
  }
  InstrumentSection(input, lines);
  lines.push_back("");
  EvaluationSection(input, lines);
  lines.push_back("");
  ResultSection(input, lines);
  lines.push_back("");
  ModeSection(input, lines);
  lines.push_back("");
  FitSection(input, lines);
  lines.push_back("");
  ValidationSection(input, lines);
  lines.push_back("");
  if (!input.Fit.Warnings.empty()) {
    lines.push_back("WARNINGS");
    // The warnings form one entry, whatever line breaks they contain.
    lines.push_back(input.Fit.Warnings);
    lines.push_back("");
  }
  CoefficientSection(input, lines);
  ZonesProtocolLines(input, lines);
  // Comparison lines arrive finished, with their own heading if they have one; the blank line is
  // added only when they exist.
  if (!input.ComparisonLines.empty()) {
    lines.push_back("");
    lines.insert(lines.end(), input.ComparisonLines.begin(), input.ComparisonLines.end());
  }

  std::string text;
  for (const std::string& line : lines) text += line + kLineEnd;
  return text;
}

std::string SurfaceErrorLine(const TRonchiResultSummary& summary, double wavelength, char decimal) {
  const double rms = SurfaceError(summary.Rms), pv = SurfaceError(summary.PeakToValley);
  std::string line = "Surface error (mirror at normal incidence): RMS " + FormatFixed(rms, 1) + " nm";
  // The share in wavelengths is left out when the wavelength is not positive, which also avoids
  // the division by 0.
  if (wavelength > 0) line += " (" + FormatFixed(rms / wavelength, 3) + " lambda)";
  line += ", PV " + FormatFixed(pv, 1) + " nm";
  if (wavelength > 0) line += " (" + FormatFixed(pv / wavelength, 3) + " lambda)";
  // The fixed words contain no full stop, so each one found is a decimal point. Text with a full
  // stop added to this line would be changed as well.
  if (decimal != '.') std::replace(line.begin(), line.end(), '.', decimal);
  return line;
}
