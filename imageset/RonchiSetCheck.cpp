/*
 * Turns an analysed image set into the input of the common fit, and checks the set for disagreeing
 * pupils, repeated images and sides of focus that were not entered. CheckPupils decides through
 * its Limits flag whether CommonPupilRadius may give one radius, and BuildFitInput maps the
 * automatic pupils with that radius. BuildFitInput renews the orientation results first;
 * CheckPupils and SetSummary use the ones stored in the entries, so AnalyseOrientation has to have
 * run after the last change of the set. SetSummary gathers the results of the checks into the
 * report text.
 */
#include "imageset/RonchiSetCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <vector>

#include "fit/RonchiCentre.h"
#include "fit/RonchiValidation.h"
#include "imageset/RonchiOrientation.h"

namespace {

// Side of the normalised pupil grid of the fit, px.
constexpr int kFitGridSize = 121;
// Rim margin of the fit: the analysed radius is 95 % of the pupil.
constexpr double kFitRimMargin = 0.05;

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The outer zone of the frame's pupil, kEdgeZoneInner to kEdgeZoneOuter of
// the radius, in the orientation of the fit's grid: the edge measurement
// compares it with the fitted wavefront carried on to the rim. Left empty
// when the frame cannot be mapped.
void SampleOuterZone(const TRonchiPupilRegion& region, const TRonchiFrame& frame, double radius, double rotation,
                     double obstruction, const TRonchiSpider& spider, TRonchiObservation& obs) {
  TDoubleImage image;
  TByteMask mask;
  TRonchiPupilGrid pupil;
  if (!ResamplePupilRegion(region, frame, radius, rotation, false, kEdgeGridSize, 1 - kEdgeZoneOuter, obstruction,
                           image, mask, pupil, spider))
    return;
  // The mapping has already cut the pupil at the outer limit; this clears what lies inside the
  // inner one, so that a ring remains.
  const double inner = kEdgeZoneInner * pupil.PupilRadius;
  for (int row = 0; row < Height(mask); ++row)
    for (int col = 0; col < Width(mask); ++col)
      if (std::hypot(col - pupil.PupilX, row - pupil.PupilY) < inner) {
        mask[row][col] = 0;
        image[row][col] = 0;
      }
  obs.EdgeImage = std::move(image);
  obs.EdgeMask = std::move(mask);
  obs.EdgePupil = pupil;
}

// The reference defines the common frame, so its rotation is 0 by definition; the others carry
// what AnalyseOrientation last stored.
double Rotation(const TRonchiImageSet& set, int index) {
  return index == set.RefIndex ? 0.0 : set.Items[size_t(index)].PairOrientation.RotationDeg;
}

// The enabled, analysed entries with a positive pupil radius.
std::vector<int> PupilEntries(const TRonchiImageSet& set) {
  std::vector<int> list;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (e.Enabled && e.Analysed && e.PupilR > 0) list.push_back(i);
  }
  return list;
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Every refusal goes through here, so that the caller is left with an empty input and default
// options instead of the one from an earlier call. The constant false lets callers return it
// directly.
bool Fail(TRonchiFitInput& input, std::string& errorText, std::string message) {
  input = TRonchiFitInput{};
  input.Options = DefaultFitOptions();
  errorText = std::move(message);
  return false;
}

}  // namespace

double Median(std::span<const double> values) {
  // Sorting a copy matters: CheckPupils keeps its radii in step with its list of entries. An empty
  // input gives 0, an even count the mean of the middle two: 98, 100, 102 and 110 give 101.
  std::vector<double> v(values.begin(), values.end());
  if (v.empty()) return 0;
  for (size_t i = 1; i < v.size(); ++i)  // insertion sort: a handful of values
    for (size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Three tests run one after another: radius against the set, radius against its own uncertainty,
// and centre. The two radius tests set Limits and thereby rule out a common radius; the centre
// test adds text alone, because the camera may have moved.
TRonchiPupilCheck CheckPupils(const TRonchiImageSet& set, TRonchiTextAudience audience) {
  TRonchiPupilCheck check;
  const std::vector<int> list = PupilEntries(set);
  const size_t m = list.size();
  if (m < 2) return check;
  std::vector<double> radii;
  for (int i : list) radii.push_back(set.Items[size_t(i)].PupilR);
  const double medianAll = Median(radii);
  double mean = 0;
  for (double r : radii) mean += r;
  mean /= double(m);

  std::vector<std::string> radiusList;
  double worst = 0, worstExpected = 0;
  for (size_t a = 0; a < m; ++a) {
    const double r = radii[a];
    // With two images the median lies half way and would halve the difference, so each is held
    // against the other: radii 100 and 103 are 3 apart, above 2 % of either, while the distance of
    // 1.5 to their median would pass.
    const double expected = m == 2 ? radii[1 - a] : medianAll;
    const double d = std::abs(r - expected);
    // The pixel limit takes over for small pupils, below a radius of 75 px, where 2 % is less than
    // 1.5 px.
    if (d > 0.02 * expected && d > 1.5) {
      radiusList.push_back(StrFormat("%d (%.1f px)", list[a] + 1, r));
      if (d / expected > worst) {
        worst = d / expected;
        worstExpected = expected;
      }
    }
  }

  // Radii measured with their uncertainty: an automatic pupil whose radius
  // departs from the median of the other measured ones by more than three
  // times their combined uncertainty (and by more than half a pixel) is
  // named, even below the 2 % above: a circle that the rim check doubts
  // less than it deviates is off.
  std::vector<std::string> sigmaList;
  for (size_t a = 0; a < m; ++a) {
    const TRonchiImageEntry& e = set.Items[size_t(list[a])];
    const double sigma = e.Frame.RadiusSigma;
    if (e.ManualPupil || !(sigma > 0)) continue;
    bool listed = false;
    // The opening parenthesis ends the number, so that image 1 is not taken for image 13; an image
    // already named for its radius is not named twice.
    for (const std::string& item : radiusList) listed = listed || item.rfind(StrFormat("%d (", list[a] + 1), 0) == 0;
    if (listed) continue;
    std::vector<double> others, otherSigmas;
    for (size_t b = 0; b < m; ++b) {
      const TRonchiImageEntry& o = set.Items[size_t(list[b])];
      if (b == a || o.ManualPupil || !(o.Frame.RadiusSigma > 0)) continue;
      others.push_back(radii[b]);
      otherSigmas.push_back(o.Frame.RadiusSigma);
    }
    if (others.empty()) continue;
    // Example: a sigma of 0.3 px and a median of 0.4 px for the others combine to 0.5 px, so the
    // limit is 1.5 px; on a radius of 200 px that catches a deviation of 2 px, which the 2 % test
    // lets through.
    const double expected = Median(others), combined = std::hypot(sigma, Median(otherSigmas));
    const double d = std::abs(radii[a] - expected);
    if (d > 3 * combined && d > 0.5)
      sigmaList.push_back(StrFormat("%d (%.1f px, %.1f sigma from %.1f px)", list[a] + 1, radii[a], d / combined,
                                    expected));
  }

  std::vector<std::string> centreList;
  for (size_t a = 0; a < m; ++a) {
    const TRonchiImageEntry& e = set.Items[size_t(list[a])];
    std::vector<double> xs, ys;
    for (size_t b = 0; b < m; ++b) {
      if (b == a) continue;
      const TRonchiImageEntry& o = set.Items[size_t(list[b])];
      // A centre is comparable between pictures of the same size and the same camera rotation; a
      // turned camera need not show the pupil at the same pixel.
      if (EntryImageWidth(o) != EntryImageWidth(e) || EntryImageHeight(o) != EntryImageHeight(e)) continue;
      if (std::abs(Rotation(set, list[b]) - Rotation(set, list[a])) > 1) continue;
      xs.push_back(o.PupilX);
      ys.push_back(o.PupilY);
    }
    if (xs.empty()) continue;
    const double d = std::hypot(e.PupilX - Median(xs), e.PupilY - Median(ys));
    // Both limits must be passed: at a mean radius of 100 px the 3 % decide, below about 67 px the
    // 2 px do. Of two images both are named, since the distance is mutual.
    if (d > 0.03 * mean && d > 2) centreList.push_back(StrFormat("%d (%.1f px)", list[a] + 1, d));
  }

  if (!radiusList.empty()) {
    check.Limits = true;
    if (m == 2)
      check.Text = StrFormat("The pupil radii of images %d (%.1f px) and %d (%.1f px) differ by %.1f %%", list[0] + 1,
                             radii[0], list[1] + 1, radii[1], 100 * worst);
    else
      check.Text = StrFormat("The pupil radius of image(s) %s differs from the median of the set (%.1f px) by up to %.1f %%",
                             Join(radiusList, ", ").c_str(), worstExpected, 100 * worst);
    const char* where = audience == TRonchiTextAudience::Window
                            ? "circle (Geometry tab)"
                            : "circle (vexoronchi-cli measure --overlay draws it; ManualPupil, PupilX, PupilY and "
                              "PupilR of the image in the set file fix it)";
    check.Text += std::string(": the same instrument and camera give the same pupil - check the pupil ") + where +
                  " or whether the images were scaled differently. A wrong pupil scale biases the aberrations.";
  }
  if (!sigmaList.empty()) {
    check.Limits = true;
    if (!check.Text.empty()) check.Text += ' ';
    check.Text += StrFormat("The pupil radius of image(s) %s departs from the other measured pupils by more than "
                            "their uncertainties: the common radius is not taken - check the pupil circle of the "
                            "image(s) named.",
                            Join(sigmaList, ", ").c_str());
  }
  if (!centreList.empty()) {
    if (!check.Text.empty()) check.Text += ' ';
    check.Text += StrFormat(
        "The pupil centre of image(s) %s is away from the other images of the same size: with a fixed camera the "
        "centre is the same - check the pupil circle (ignore when the camera moved between the images).",
        Join(centreList, ", ").c_str());
  }
  return check;
}

std::string DuplicateImages(const TRonchiImageSet& set) {
  namespace fs = std::filesystem;
  const auto samePath = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    // The file system comparison sees through links and different spellings of one existing file.
    // The error code keeps a missing file from throwing; the paths are then compared as text,
    // where a/../b.png equals b.png.
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  };
  // Full planes are compared when both entries still hold them, else hash and size. A hash of 0
  // never matches, or two entries without one would pass as copies.
  const auto samePixels = [](const TRonchiImageEntry& a, const TRonchiImageEntry& b) {
    if (!a.Loaded || !b.Loaded) return false;
    // Measured entries keep only the hash of their planes.
    if (a.Raw.Red.Empty() || b.Raw.Red.Empty())
      return a.Source.PixelHash != 0 && a.Source.PixelHash == b.Source.PixelHash && a.Source.Width == b.Source.Width &&
             a.Source.Height == b.Source.Height;
    return a.Raw.IsColour == b.Raw.IsColour && a.Raw.Red.Width == b.Raw.Red.Width &&
           a.Raw.Red.Height == b.Raw.Red.Height && a.Raw.Red == b.Raw.Red && a.Raw.Green == b.Raw.Green &&
           a.Raw.Blue == b.Raw.Blue;
  };
  std::vector<std::string> groups;
  std::vector<bool> done(size_t(set.Count()), false);
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& a = set.Items[size_t(i)];
    // An image already placed in a group does not open its own, so three copies give one group of
    // three and not three pairs.
    if (!a.Enabled || done[size_t(i)]) continue;
    std::vector<int> sameFile{i}, sameContent{i};
    for (int j = i + 1; j < set.Count(); ++j) {
      const TRonchiImageEntry& b = set.Items[size_t(j)];
      if (!b.Enabled || done[size_t(j)]) continue;
      if (samePath(a.File, b.File)) {
        sameFile.push_back(j);
        done[size_t(j)] = true;
      } else if (samePixels(a, b)) {
        sameContent.push_back(j);
        done[size_t(j)] = true;
      }
    }
    const auto describe = [&](const std::vector<int>& list, const char* what) {
      std::vector<std::string> numbers, names;
      for (int k : list) {
        numbers.push_back(std::to_string(k + 1));
        const std::string name = FileName(set.Items[size_t(k)].File);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
      const std::string last = numbers.back();
      numbers.pop_back();
      groups.push_back(StrFormat("images %s and %s %s (%s)", Join(numbers, ", ").c_str(), last.c_str(), what,
                                 Join(names, ", ").c_str()));
    };
    if (sameFile.size() > 1) describe(sameFile, "name the same file");
    if (sameContent.size() > 1) describe(sameContent, "have identical pixels");
  }
  if (groups.empty()) return "";
  std::string text = Join(groups, "; ");
  text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ": a repeated image adds no information but makes the uncertainties of the fit look smaller - "
                "remove the copies.";
}

double CommonPupilRadius(const TRonchiImageSet& set) {
  // Zero means that there is no common radius: the pupils disagree or fewer than two exist, and
  // BuildFitInput then uses the radius of each frame. The median includes manual circles, though
  // BuildFitInput does not impose it on them.
  if (CheckPupils(set).Limits) return 0;
  const std::vector<int> list = PupilEntries(set);
  if (list.size() < 2) return 0;
  std::vector<double> radii;
  for (int i : list) radii.push_back(set.Items[size_t(i)].PupilR);
  return Median(radii);
}

TRonchiSideWarnings SideWarnings(const TRonchiImageSet& set) {
  TRonchiSideWarnings result;
  int first = -1, j = 0;
  bool before = false, behind = false, unknown = false, entered = false;
  std::vector<std::string> notEntered;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (!e.Enabled) continue;
    if (first < 0) first = i;
    ++j;
    if (e.Side == kSideUnknown) {
      unknown = true;
      continue;
    }
    (e.Side == kSideBehind ? behind : before) = true;
    if (e.SideEntered) entered = true;
    if (!e.SideEntered && !e.SideByFit) notEntered.push_back(std::to_string(i + 1));
  }
  if (j == 0) return result;
  // The warning is for sets where all images lie on one known side and at least one of them by
  // default. Unknown or mixed sides, or no default at all, leave at most the note, which needs two
  // or more images and no entered side.
  if (unknown || (before && behind) || notEntered.empty()) {
    if (j > 1 && !entered)
      result.Note = StrFormat(
          "No side of focus entered: the fit decides the relative sides only - the sign of all aberrations assumes "
          "that image %d is %s focus. Enter the side of at least one image to fix the sign.",
          first + 1, set.Items[size_t(first)].Side == kSideBehind ? "behind" : "before");
    return result;
  }
  const char* w = behind ? "behind" : "before";
  if (j == 1)
    result.Warning = StrFormat(
        "The side of focus of the single image was not entered (default \"%s focus\"): the sign of all aberrations "
        "follows it and cannot be verified. Enter the side of focus of the image.",
        w);
  else
    result.Warning = StrFormat(
        "All %d images are evaluated %s focus, but the side of image(s) %s was not entered (default). If some images "
        "are on the other side of focus the result is wrong (the validation \"single images\" fails). Enter the sides "
        "or set them to \"auto\".",
        j, w, Join(notEntered, ", ").c_str());
  return result;
}

std::string SideText(const TRonchiImageEntry& entry) {
  std::string text = SideWord(entry.Side);
  if (entry.Side != kSideUnknown) {
    if (entry.SideByFit)
      text += " (chosen by the fit)";
    else if (!entry.SideEntered)
      text += " (default, not entered)";
  }
  return text;
}

double LineCountDistance(const TRonchiSetSettings& s, double linesAcross, std::int32_t side) {
  const double sign = side == kSideBehind ? 1.0 : -1.0;
  // The line count grows with the distance from focus, so it can be turned round: 5 lines at 1000
  // mm focal length, 200 mm aperture and 10 lines per mm give 5 * 1000 / (200 * 10) = 2.5 mm,
  // negative before focus. An unknown side counts as before.
  if (s.TestGeometry != kTestAtCentre) return sign * (linesAcross * s.FocalLengthMm / (s.ApertureMm * s.LinesPerMm));
  TRonchiInstrument instrument{s.ApertureMm, s.FocalLengthMm, s.Obstruction, s.WavelengthNm, s.DoublePass};
  instrument.TestGeometry = kTestAtCentre;
  instrument.RocMm = s.RocMm;
  instrument.ConicConstant = s.ConicConstant;
  instrument.SourceMoves = s.SourceMoves;
  const double z = sign * linesAcross * s.RocMm / (s.ApertureMm * s.LinesPerMm);
  // The ideal conic is computed only for a radius of curvature above the aperture; otherwise the
  // offset is taken without a focus shift.
  if (!(s.RocMm > s.ApertureMm)) return CentreOffset(instrument, 0, z);
  const double inner = s.Obstruction > 0 ? s.Obstruction + 0.03 : 0.0;
  // Rim margin and grid size are those of the fit, so the focus shift is taken out to the same
  // analysed radius; with an obstruction of 0.3 the radii start at 0.33.
  const TRonchiIdealConic ideal =
      IdealConicAtCentre(instrument, {4}, {0}, AnnulusRadii(inner, 1 - kFitRimMargin, kFitGridSize));
  return CentreOffset(instrument, ideal.FocusShift, z);
}

bool BuildFitInput(TRonchiImageSet& set, TRonchiFitInput& input, std::string& errorText,
                   TRonchiTextAudience audience) {
  errorText.clear();
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (e.Enabled && !e.Analysed)
      return Fail(input, errorText,
                  StrFormat("Image %d (%s) is not analysed: %s", i + 1, FileName(e.File).c_str(), e.Message.c_str()));
  }
  const int enabled = set.EnabledCount();
  if (enabled == 0) return Fail(input, errorText, "No image in the set.");
  if (enabled > kMaxRonchiImages)
    return Fail(input, errorText, StrFormat("At most %d images can be evaluated together.", kMaxRonchiImages));
  const TRonchiImageEntry& reference = set.Item(set.RefIndex);
  if (!reference.Enabled) return Fail(input, errorText, "The reference image is switched off.");
  if (enabled == 1) {
    for (const auto& e : set.Items)
      if (e.Enabled && e.Side == kSideUnknown)
        return Fail(input, errorText,
                    "A single Ronchigram cannot decide its side of focus - enter \"before\" or \"behind\" focus for it.");
  }
  const TRonchiSetSettings& s = set.Settings;
  if (s.ApertureMm <= 0 || s.FocalLengthMm <= 0 || s.LinesPerMm <= 0)
    return Fail(input, errorText, "Aperture, focal length and grating density must be positive.");

  // Has to come before CommonPupilRadius and Rotation, which both read the stored rotations, and
  // before the grids are mapped with them.
  AnalyseOrientation(set);
  const double commonRadius = CommonPupilRadius(set);
  TRonchiFitInput result;
  result.Options = DefaultFitOptions();
  const double referenceNormal = set.Item(set.RefIndex).Frame.LineNormal;
  // Counts the enabled images, so letters and image numbers differ once one is switched off: with
  // image 1 off, image 2 becomes A. EntryIndex leads back to the set.
  int k = 0;
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    if (!e.Enabled) continue;
    TRonchiObservation obs;
    const double rotation = Rotation(set, i);
    obs.Name = std::string(1, char('A' + k)) + " " + FileName(e.File);
    const TRonchiFrame& frame = e.Frame;
    const double radius = commonRadius > 0 && !e.ManualPupil ? commonRadius : frame.Radius;
    const TRonchiSpider spider{.Vanes = s.SpiderVanes,
                               .Width = s.ApertureMm > 0 ? s.SpiderWidthMm / s.ApertureMm : 0.0,
                               .AngleDeg = s.SpiderAngleDeg};
    // The entry's pupil region, or its whole analysed image when it keeps that.
    const bool mapped = ResamplePupilRegion(e.PupilRegion, frame, radius, rotation, false, kFitGridSize,
                                            kFitRimMargin, s.Obstruction, obs.Image, obs.Mask, obs.Pupil, spider);
    if (!mapped) return Fail(input, errorText, StrFormat("Image %d: the pupil cannot be mapped.", i + 1));
    SampleOuterZone(e.PupilRegion, frame, radius, rotation, s.Obstruction, spider, obs);
    // Takes the same radius, rotation, grid size and margin as the mapping above; change them
    // together, or the source describes another grid than obs.Image.
    result.PupilSources.push_back(MakePupilSource(e.PupilRegion, frame, radius, rotation, kFitGridSize, kFitRimMargin,
                                                  s.Obstruction, spider, !e.ManualPupil));
    // The circle's uncertainty in px of the grid, which was drawn with radius.
    SetPupilSigma(frame, obs);
    // The uncertainties come from the frame's own radius, while the grid may be drawn with the
    // common one. A larger circle on the same grid makes an image pixel smaller there: 98 against
    // 100 px scales them by 0.98.
    if (radius > 0 && frame.Radius > 0) {
      obs.PupilCentreSigma *= frame.Radius / radius;
      obs.PupilRadiusSigma *= frame.Radius / radius;
    }
    const double span = frame.BrightLevel - frame.BackgroundLevel;
    // True when the dark lines stay clearly brighter than the background: levels of 100 for the
    // background, 400 dark and 1100 bright give 300 against a limit of 250. A frame without any
    // span gives false.
    obs.BackgroundShape = span > 0 && frame.DarkLevel - frame.BackgroundLevel > 0.25 * span;
    obs.Grating = TRonchiGrating{};
    obs.Grating.Density = s.LinesPerMm;
    // The entered turn is used, not the measured direction of the image; the reference is the zero
    // point even if a turn is stored in its entry.
    obs.Grating.LineNormal = referenceNormal + (i == set.RefIndex ? 0.0 : e.GratingTurnDeg);
    const double z = e.DistanceMm;
    // Without an entered distance the line count gives a starting value. FreeZ belongs to the
    // options shared by all images, so one missing distance sets it for the whole fit.
    if (z <= 0) {
      obs.Grating.Distance = LineCountDistance(s, e.Frame.LinesAcross, e.Side);
      result.Options.FreeZ = true;
    } else {
      obs.Grating.Distance = e.Side == kSideBehind ? z : -z;
    }
    result.Observations.push_back(std::move(obs));
    // SideUnknown, EntryIndex, PupilSources and Observations run in step, one element per enabled
    // image.
    result.SideUnknown.push_back(e.Side == kSideUnknown);
    result.EntryIndex.push_back(i);
    ++k;
  }
  TRonchiFitOptions& o = result.Options;
  o.Instrument = TRonchiInstrument{s.ApertureMm, s.FocalLengthMm, s.Obstruction, s.WavelengthNm, s.DoublePass};
  o.Instrument.TestGeometry = s.TestGeometry;
  o.Instrument.RocMm = s.RocMm;
  o.Instrument.ConicConstant = s.ConicConstant;
  o.Instrument.SourceMoves = s.SourceMoves;
  o.Instrument.Lens = s.Lens;
  o.Instrument.ZoneEdgesMm = s.ZoneEdgesMm;
  // The two lists form pairs, here (3, 3) and (3, -3), so both must grow together.
  if (s.Trefoil) {
    o.ModeN.insert(o.ModeN.end(), {3, 3});
    o.ModeM.insert(o.ModeM.end(), {3, -3});
  }
  o.ZTolerance = s.PositionTolMm;
  o.SameZTolerance = s.SamePositionTolMm;
  o.AngleTolerance = s.AngleTolDeg;
  o.RemoveComa = s.ExcludeComa;
  o.RemoveAstigmatism = s.ExcludeAstigmatism;
  o.RemoveSpherical = s.ExcludeSpherical;
  // Called again for the wording, which depends on the audience; the limits come out the same as
  // in CommonPupilRadius.
  const TRonchiPupilCheck pupils = CheckPupils(set, audience);
  o.PupilCheck = pupils.Text;
  o.PupilCheckLimits = pupils.Limits;
  input = std::move(result);
  return true;
}

std::string SetSummary(const TRonchiImageSet& set) {
  std::vector<std::string> lines;
  lines.push_back(StrFormat("Image set: %d image(s), %d evaluated; reference image %d", set.Count(), set.EnabledCount(),
                            set.RefIndex + 1));
  if (const std::string groups = DirectionGroups(set); !groups.empty()) lines.push_back(groups);
  for (int i = 0; i < set.Count(); ++i) {
    const TRonchiImageEntry& e = set.Items[size_t(i)];
    std::string label = std::to_string(i + 1);
    if (i == set.RefIndex) label += " (reference)";
    if (!e.Enabled) label += " (switched off)";
    lines.push_back(StrFormat("Image %s: %s", label.c_str(), e.File.c_str()));
    if (e.Loaded) lines.push_back(StrFormat("  %s; channel %s", e.Raw.Info.c_str(), ChannelWord(e.ChannelUsed).c_str()));
    if (e.Analysed) {
      // The 95 is written out here and has to follow kFitRimMargin if that changes.
      lines.push_back(StrFormat("  pupil centre %.2f / %.2f px, radius %.2f px (%s), analysed radius %.0f %%", e.PupilX,
                                e.PupilY, e.PupilR, e.ManualPupil ? "set manually" : "automatic", 95.0));
      lines.push_back(StrFormat(
          "  %.2f lines across the pupil, line normal %.2f deg, line coherence %.3f, saturated %.2f %%",
          e.Frame.LinesAcross, e.Frame.LineNormal, e.Frame.Coherence, 100 * e.Frame.SaturatedFraction));
    }
    const std::string distance = e.DistanceMm > 0 ? StrFormat("%g mm", e.DistanceMm) : "from the line count";
    lines.push_back(StrFormat("  entered: side of focus %s, grating distance from focus %s, grating turned by %g deg",
                              SideText(e).c_str(), distance.c_str(), e.GratingTurnDeg));
    if (i != set.RefIndex && !e.PairOrientation.Text.empty())
      lines.push_back("  orientation: " + e.PairOrientation.Text +
                      StrFormat(" (rotated by %.1f deg)", e.PairOrientation.RotationDeg));
    if (!e.OrientWarning.empty()) lines.push_back("  ORIENTATION WARNING: " + e.OrientWarning);
    if (e.Analysed && !e.Frame.Warnings.empty()) lines.push_back("  image warnings: " + e.Frame.Warnings);
    if (e.Enabled && !e.Analysed) lines.push_back("  not analysed: " + e.Message);
  }
  if (const double radius = CommonPupilRadius(set); radius > 0)
    lines.push_back(StrFormat("Pupil radius of the fit: %.2f px common to the automatic pupils (median of the images - "
                              "their radii match; a relative scale error of the images would bias the astigmatism)",
                              radius));
  if (const std::string duplicates = DuplicateImages(set); !duplicates.empty())
    lines.push_back("DUPLICATE IMAGES WARNING: " + duplicates);
  const TRonchiSideWarnings sides = SideWarnings(set);
  // At most one of the two lines appears, because SideWarnings returns before the warning once it
  // takes the note branch.
  if (!sides.Warning.empty()) lines.push_back("SIDE OF FOCUS WARNING: " + sides.Warning);
  if (!sides.Note.empty()) lines.push_back("SIDE OF FOCUS NOTE: " + sides.Note);
  return Join(lines, "\r\n");
}
