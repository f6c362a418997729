/*
 * Compares the measured grating line direction of each image with that of the reference, settles
 * whether the camera turned along with the grating, and stores angles, rotation and warnings in
 * the entries. AnalyseOrientation does this from scratch; its results hold for the reference,
 * turns and modes present at that moment, so ReplaceUndeterminedReference and AutoOrient run it
 * again after they change the set. AutoOrient works from the warnings and line angles that the
 * analysis left in the entries. DirectionGroups needs no earlier orientation analysis, since it
 * takes the line normals straight from the frames.
 */
#include "imageset/RonchiOrientation.h"

#include <cmath>
#include <vector>

#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetEdit.h"
#include "measure/RonchiGeometry.h"

namespace {

// An explanation of the line directions must beat the other by this much
// (degrees of misfit) before the automatic mode trusts it.
constexpr double kAmbiguityDeg = 30;
// Mismatch between measured and entered turn that earns a warning, deg.
constexpr double kMismatchWarningDeg = 15;
// Line directions closer than this form one group, deg.
constexpr double kGroupToleranceDeg = 20;
// Lines across the pupil that a good reference shows at least: with fewer,
// a coherent direction may still come from one broad curved band.
constexpr double kReferenceLines = 3;

// Coherence and line count of an image, for the texts about the reference.
std::string LinesFacts(const TRonchiImageEntry& entry) {
  return StrFormat("coherence %.2f, %.1f lines across", entry.Frame.Coherence, entry.Frame.LinesAcross);
}

}  // namespace

// The floor term counts the half turns to take off: 170 and 10 differ by 160, floor(250 / 180) is
// 1, and the result is -20. A difference of exactly 90 comes out as -90, so a test for
// perpendicular lines has to use the absolute value.
double AngleDiff(double a, double b) { return a - b - 180.0 * std::floor((a - b + 90.0) / 180.0); }

void AnalyseOrientation(TRonchiImageSet& set) {
  // Every entry is cleared, also those the loop below skips, so that a switched-off image keeps
  // nothing from an earlier reference.
  for (auto& entry : set.Items) {
    entry.PairOrientation = TRonchiPairOrientation{};
    entry.LineAngleDeg = 0;
    entry.AngleMismatchDeg = 0;
    entry.OrientWarning.clear();
  }
  if (set.Count() == 0) return;
  TRonchiImageEntry& reference = set.Item(set.RefIndex);
  reference.PairOrientation.Text = "Reference image.";
  if (!reference.Analysed) return;
  if (ReferenceDirectionUndetermined(set)) {
    const int clearest = ClearestLinesImage(set);
    reference.OrientWarning =
        "The line direction of the reference image is undetermined (near the null?): the grating turns of the other "
        "images cannot be checked against it - make an image with clear lines the reference";
    // ClearestLinesImage passes over images without a direction, so it cannot name the reference
    // itself here. Image numbers in the texts count from 1.
    reference.OrientWarning += clearest >= 0 ? StrFormat(" (image %d: %s).", clearest + 1, LinesFacts(set.Item(clearest)).c_str())
                                             : std::string(".");
  }
  const double referenceNormal = reference.Frame.LineNormal;
  for (int i = 0; i < set.Count(); ++i) {
    if (i == set.RefIndex) continue;
    TRonchiImageEntry& entry = set.Items[size_t(i)];
    if (!entry.Enabled || !entry.Analysed) continue;
    TRonchiPairOrientation& po = entry.PairOrientation;
    // With an undetermined reference every enabled, analysed image lands here, yet the missing
    // comparison is reported once, on the reference; an image gets its own warning when its own
    // lines are unclear. LineAngleDeg and AngleMismatchDeg stay 0.
    if (LineDirectionUndetermined(entry.Frame) || LineDirectionUndetermined(reference.Frame)) {
      // No direction to compare: the entered set-up stands as it is.
      po.CameraTurned = entry.Orientation == kOrientCamera;
      // Automatic mode counts as not turned here, because without line directions nothing can
      // decide it.
      if (po.CameraTurned) po.RotationDeg = entry.CameraTurnDeg;
      po.Text = "Line direction undetermined: not compared with the reference; the entered grating turn is used.";
      if (LineDirectionUndetermined(entry.Frame))
        entry.OrientWarning = StrFormat(
            "The line direction of this image is undetermined (near the null?): its grating turn (%g deg) cannot be "
            "checked against the reference - enter it as turned when the picture was taken.",
            entry.GratingTurnDeg);
      continue;
    }
    const double b = AngleDiff(entry.Frame.LineNormal, referenceNormal);
    const double c = entry.GratingTurnDeg;
    po.LinesApartDeg = std::abs(b);
    // An entered turn of zero leaves CameraTurned false and RotationDeg 0, whatever the
    // orientation mode says.
    if (std::abs(c) < 1e-9) {
      po.Text = StrFormat("Same grating orientation as the reference (line directions %.1f deg apart).", std::abs(b));
    } else {
      const double e = std::abs(AngleDiff(b, c));                        // misfit if only the grating turned
      const double f = std::abs(AngleDiff(b, c - entry.CameraTurnDeg));  // misfit if the camera turned with it
      if (entry.Orientation == kOrientCamera) {
        po.CameraTurned = true;
      } else if (entry.Orientation == kOrientGrating) {
        po.CameraTurned = false;
      } else {
        po.Ambiguous = std::abs(e - f) < kAmbiguityDeg;
        // An ambiguous case falls back to no camera turn, hence no rotation, until the mode is
        // chosen by hand.
        po.CameraTurned = !po.Ambiguous && e > f;
      }
      if (po.CameraTurned) po.RotationDeg = entry.CameraTurnDeg;
      if (po.Ambiguous)
        po.Text = StrFormat(
            "Line directions %.0f deg apart: it cannot be told whether the camera turned with the grating (turned by "
            "%g deg); choose the orientation manually.",
            std::abs(b), c);
      else if (po.CameraTurned)
        po.Text = StrFormat(
            "Camera turned with the grating (lines %.0f deg apart in the images): image rotated by %.0f deg into the "
            "frame of the reference (the direction of the turn cannot be seen from the lines; a wrong direction makes "
            "the image inconsistent with the others - validation \"single images\" / \"residual\" fails - then try "
            "the other direction).",
            std::abs(b), entry.CameraTurnDeg);
      else
        po.Text = StrFormat("Only the grating was turned (lines %.0f deg apart), no image rotation.", std::abs(b));
    }
    entry.LineAngleDeg = b;
    // After the image rotation the lines should stand apart by just the entered turn: 2 measured,
    // rotated by 90, against a turn of 90 leaves a mismatch of 2, well under the warning limit.
    entry.AngleMismatchDeg = std::abs(AngleDiff(b + po.RotationDeg, c));
    if (po.Ambiguous)
      entry.OrientWarning = po.Text;
    else if (entry.AngleMismatchDeg > kMismatchWarningDeg)
      entry.OrientWarning = StrFormat(
          "The lines are turned by %.0f deg relative to the reference (%.0f deg after the image rotation), but the "
          "grating turn is entered as %g deg - check the grating turn and the camera setting.",
          b, AngleDiff(b + po.RotationDeg, 0), c);
  }
}

int ClearestLinesImage(const TRonchiImageSet& set) {
  int best = -1;
  bool bestEnough = false;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (!e.Enabled || !e.Analysed || LineDirectionUndetermined(e.Frame)) continue;
    const bool enough = e.Frame.LinesAcross >= kReferenceLines;
    // Enough lines outrank coherence: an image with 4 lines and coherence 0.6 replaces one with 2
    // lines and 0.9, and is not replaced by it. Among equals only a strictly higher coherence
    // wins, which keeps the first image on a tie.
    if (best < 0 || (enough && !bestEnough) ||
        (enough == bestEnough && e.Frame.Coherence > set.Items[size_t(best)].Frame.Coherence)) {
      best = i;
      bestEnough = enough;
    }
  }
  return best;
}

bool ReferenceDirectionUndetermined(const TRonchiImageSet& set) {
  if (set.Count() == 0) return false;
  const TRonchiImageEntry& reference = set.Item(set.RefIndex);
  return reference.Analysed && LineDirectionUndetermined(reference.Frame);
}

std::string ReplaceUndeterminedReference(TRonchiImageSet& set) {
  if (!ReferenceDirectionUndetermined(set)) return {};
  const int clearest = ClearestLinesImage(set);
  if (clearest < 0) return {};
  const int old = set.RefIndex;
  RebaseReference(set, clearest);
  AnalyseOrientation(set);
  return StrFormat("Image %d is the reference now (grating turns re-based): its lines are the clearest (%s), the line "
                   "direction of image %d is undetermined.",
                   clearest + 1, LinesFacts(set.Item(clearest)).c_str(), old + 1);
}

std::string AutoOrient(TRonchiImageSet& set, bool apply) {
  AnalyseOrientation(set);
  std::string text;
  if (ReferenceDirectionUndetermined(set)) {
    const int old = set.RefIndex;
    const int clearest = ClearestLinesImage(set);
    if (clearest < 0) {
      text = StrFormat("reference: the line direction of image %d is undetermined and no other image shows one - the "
                       "grating turns cannot be checked",
                       old + 1);
    } else {
      const std::string facts = LinesFacts(set.Item(clearest));
      if (apply) {
        RebaseReference(set, clearest);
        AnalyseOrientation(set);
        text = StrFormat("reference: the line direction of image %d is undetermined - image %d, whose lines are the "
                         "clearest (%s), is the reference now (grating turns re-based)",
                         old + 1, clearest + 1, facts.c_str());
      } else {
        text = StrFormat("reference: the line direction of image %d is undetermined - make image %d, whose lines are "
                         "the clearest (%s), the reference",
                         old + 1, clearest + 1, facts.c_str());
      }
    }
  }
  for (int i = 0; i < set.Count(); ++i) {
    TRonchiImageEntry& entry = set.Items[size_t(i)];
    // While an undetermined reference is still in place, images with a clear direction carry no
    // warning and the others are skipped below, so no turn is proposed and the text ends with the
    // reference sentence.
    if (i == set.RefIndex || !entry.Enabled || !entry.Analysed || entry.OrientWarning.empty()) continue;
    // Lines without a direction give nothing to propose.
    if (LineDirectionUndetermined(entry.Frame)) continue;
    const double b = entry.LineAngleDeg;
    double turn;
    std::string line;
    // The camera is taken as not turned in all three cases. Lines near parallel or perpendicular
    // snap to 0 or 90, so -88 gives 90 (both signs of 90 are the same line direction); in between
    // the measured angle is rounded, -41.6 to -42.
    if (std::abs(b) <= 20) {
      turn = 0;
      line = StrFormat(
          "image %d: lines parallel to the reference (%.0f deg) - grating not turned (if the camera turned together "
          "with the grating, enter the grating turn 90 deg and \"camera turned\" instead)",
          i + 1, b);
    } else if (std::abs(b) >= 70) {
      turn = 90;
      line = StrFormat("image %d: lines perpendicular to the reference (%.0f deg) - grating turned by 90 deg, camera "
                       "not turned",
                       i + 1, b);
    } else {
      turn = std::nearbyint(b);
      line = StrFormat("image %d: lines %.0f deg from the reference - grating turned by %.0f deg, camera not turned",
                       i + 1, b, turn);
    }
    if (!text.empty()) text += "\r\n";
    text += line;
    if (apply) {
      entry.GratingTurnDeg = turn;
      // Fixing the mode keeps the automatic decision from reading the new turn as a camera turn or
      // as ambiguous.
      entry.Orientation = kOrientGrating;
    }
  }
  if (apply) AnalyseOrientation(set);
  return text;
}

std::string DirectionGroups(const TRonchiImageSet& set) {
  if (set.Count() == 0) return {};
  const TRonchiImageEntry& reference = set.Item(set.RefIndex);
  if (!reference.Analysed) return {};
  std::vector<double> angles;
  std::vector<std::string> members;
  std::string undetermined;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& entry = set.Items[size_t(i)];
    if (!entry.Enabled || !entry.Analysed) continue;
    if (LineDirectionUndetermined(entry.Frame)) {
      undetermined += (undetermined.empty() ? "" : ", ") + std::to_string(i + 1);
      continue;
    }
    const double a = AngleDiff(entry.Frame.LineNormal, reference.Frame.LineNormal);
    // The first image of a group sets its angle and later members do not move it, so the grouping
    // depends on the set order: 0, 15 and 30 give one group of 0 and 15, and 30 alone. AngleDiff
    // makes 88 and -89 neighbours, 3 degrees apart.
    size_t g = 0;
    while (g < angles.size() && std::abs(AngleDiff(a, angles[g])) > kGroupToleranceDeg) ++g;
    if (g == angles.size()) {
      angles.push_back(a);
      members.emplace_back();
    }
    if (!members[g].empty()) members[g] += ", ";
    members[g] += std::to_string(i + 1);
  }
  std::string text =
      StrFormat("Measured line directions relative to the reference (raw images, %d group(s)): ", int(angles.size()));
  for (size_t g = 0; g < angles.size(); ++g) {
    if (g > 0) text += "; ";
    text += StrFormat("lines ~%.0f deg: image(s) %s", angles[g], members[g].c_str());
  }
  if (!undetermined.empty()) text += (angles.empty() ? "" : "; ") + ("direction undetermined: image(s) " + undetermined);
  return text;
}
