/*
 * Carries pupil circles that the fit matched to the rims into the pupil check and into the texts.
 * The link between a fit and the set is the entryIndex list: fitted image i belongs to set entry
 * entryIndex[i], counted from 0, while the texts show it counted from 1. The check runs on a copy
 * of the set with the matched circles put in. The summary is edited as finished text by finding
 * the detected circle's line and replacing it, so the set passed there must still hold the
 * detected circles.
 */
#include "report/RonchiMatchedCircles.h"

#include "core/RonchiText.h"

namespace {

bool AnyMatched(const TRonchiFitResult& result) {
  for (const TRonchiImageFit& image : result.Images)
    if (image.RimMatched) return true;
  return false;
}

// "2, 3": the set's numbers of the matched images.
std::string MatchedList(const std::vector<int>& entryIndex, const TRonchiFitResult& result) {
  std::string list;
  for (size_t i = 0; i < result.Images.size() && i < entryIndex.size(); ++i)
    if (result.Images[i].RimMatched) list += (list.empty() ? "" : ", ") + std::to_string(entryIndex[i] + 1);
  return list;
}

// The pupil line of an entry in the set summary.
std::string PupilLine(double x, double y, double r, bool manual) {
  // FollowMatchedCircles searches the summary for this exact string, so wording, decimals and the
  // leading spaces have to equal what the summary holds. With any difference the search fails and
  // the detected line stays as it was.
  return StrFormat("  pupil centre %.2f / %.2f px, radius %.2f px (%s), analysed radius %.0f %%", x, y, r,
                   manual ? "set manually" : "automatic", 95.0);
}

}  // namespace

TRonchiImageSet PupilCheckSet(const TRonchiImageSet& set) {
  TRonchiImageSet light;
  light.RefIndex = set.RefIndex;
  for (const TRonchiImageEntry& e : set.Items) {
    TRonchiImageEntry l;
    l.File = e.File;
    l.Enabled = e.Enabled;
    l.Analysed = e.Analysed;
    l.ManualPupil = e.ManualPupil;
    l.PupilX = e.PupilX;
    l.PupilY = e.PupilY;
    l.PupilR = e.PupilR;
    l.Source = e.Source;
    // The image's size, which the check compares, without its pixels.
    if (!e.Image.Empty()) {
      // An entry without pixels keeps the size already in its Source.
      l.Source.Width = Width(e.Image);
      l.Source.Height = Height(e.Image);
    }
    l.Frame.CentreSigma = e.Frame.CentreSigma;
    l.Frame.RadiusSigma = e.Frame.RadiusSigma;
    l.PairOrientation = e.PairOrientation;
    light.Items.push_back(std::move(l));
  }
  return light;
}

void CheckMatchedCircles(const TRonchiImageSet& pupilSet, const std::vector<int>& entryIndex,
                         TRonchiFitResult& result, TRonchiTextAudience audience) {
  if (!AnyMatched(result)) return;
  // The matched circles go into a copy, so the caller's set keeps the detected ones.
  TRonchiImageSet set = pupilSet;
  for (size_t i = 0; i < result.Images.size() && i < entryIndex.size(); ++i) {
    const TRonchiImageFit& image = result.Images[i];
    // Fits that point outside the set are passed over; their circles do not take part in the
    // check.
    if (!image.RimMatched || entryIndex[i] < 0 || entryIndex[i] >= set.Count()) continue;
    TRonchiImageEntry& e = set.Items[size_t(entryIndex[i])];
    e.PupilX = image.PupilX;
    e.PupilY = image.PupilY;
    e.PupilR = image.PupilR;
    e.Frame.CentreSigma = image.PupilCentreSigma;
    e.Frame.RadiusSigma = image.PupilRadiusSigma;
  }
  const TRonchiPupilCheck check = CheckPupils(set, audience);
  const std::string list = MatchedList(entryIndex, result);
  std::string text;
  if (check.Text.empty()) {
    // Here the matched circles agree. The sentence is written only if the earlier check had
    // complained; otherwise the text stays empty, as there is nothing to report.
    if (!result.PupilCheck.empty())
      text = StrFormat("The pupil circles as detected did not agree; with the circle(s) of image(s) %s matched to "
                       "their rims by the fitted model they do, and the fit used the matched circles.",
                       list.c_str());
  } else {
    text = StrFormat("With the circle(s) of image(s) %s matched to their rims by the fitted model: %s", list.c_str(),
                     check.Text.c_str());
  }
  result.PupilCheck = text;
  // Text and limits are replaced together, also when the new text is empty, so no limits of the
  // detected circles outlive their verdict.
  result.PupilCheckLimits = check.Limits;
}

std::string FollowMatchedCircles(const std::string& summary, const TRonchiImageSet& set,
                                 const std::vector<int>& entryIndex, const TRonchiFitResult& result) {
  std::string text = summary;
  for (size_t i = 0; i < result.Images.size() && i < entryIndex.size(); ++i) {
    const TRonchiImageFit& image = result.Images[i];
    if (!image.RimMatched || entryIndex[i] < 0 || entryIndex[i] >= set.Count()) continue;
    const TRonchiImageEntry& e = set.Items[size_t(entryIndex[i])];
    const std::string detected = PupilLine(e.PupilX, e.PupilY, e.PupilR, e.ManualPupil);
    const std::string header = StrFormat("Image %d", entryIndex[i] + 1);
    // The entry's own line: the first pupil line after its header.
    size_t at = text.find("\n" + header);
    // A summary that lacks the header or the detected line is left unchanged for this image; the
    // other images are still handled.
    if (at == std::string::npos) continue;
    at = text.find(detected, at);
    if (at == std::string::npos) continue;
    // The new line repeats the detected circle, so the summary shows both what the search found
    // and what the fit used.
    const std::string matched = StrFormat(
        "  pupil centre %.2f / %.2f px, radius %.2f px (matched to its rim by the fitted model, +- %.2f / %.2f px; "
        "detected: centre %.2f / %.2f px, radius %.2f px), analysed radius %.0f %%",
        image.PupilX, image.PupilY, image.PupilR, image.PupilCentreSigma, image.PupilRadiusSigma, e.PupilX, e.PupilY,
        e.PupilR, 95.0);
    text.replace(at, detected.size(), matched);
  }
  if (AnyMatched(result)) {
    const std::string common = "Pupil radius of the fit: ";
    const std::string note = StrFormat("Pupil circles of image(s) %s matched to their rims by the fitted model: the "
                                       "fit used the matched circles (see the image lines).",
                                       MatchedList(entryIndex, result).c_str());
    // The summary's lines end in CR LF.
    const size_t at = text.find("\n" + common);
    if (at != std::string::npos) {
      // The search begins behind the line feed found, so it meets the end of the radius line
      // itself. Inserting CR LF and the note in front of that line end puts the note on a line of
      // its own directly below, and the old line end then closes the note.
      const size_t end = text.find("\r\n", at + 1);
      text.insert(end == std::string::npos ? text.size() : end, "\r\n" + note);
    } else {
      // Without a radius line the note goes to the end, with no blank line ahead of it when the
      // summary is empty.
      text += (text.empty() ? "" : "\r\n") + note;
    }
  }
  return text;
}

std::string MatchedCircleLine(const TRonchiAnalysisRun& run, int entry) {
  if (!run.HasResult) return "";
  for (size_t i = 0; i < run.Result.Images.size() && i < run.EntryIndex.size(); ++i) {
    const TRonchiImageFit& image = run.Result.Images[i];
    // Both sides count from 0 here; the 1-based number is for display in the other texts. The
    // first matching fit decides.
    if (run.EntryIndex[i] != entry || !image.RimMatched) continue;
    return StrFormat("The fit matched this pupil circle to its rim and used centre %.1f / %.1f px, radius %.1f px "
                     "(+- %.1f / %.1f px); the circle drawn is the detected one.",
                     image.PupilX, image.PupilY, image.PupilR, image.PupilCentreSigma, image.PupilRadiusSigma);
  }
  return "";
}
