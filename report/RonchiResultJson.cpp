/*
 * Builds one JSON text from an analysis run. BuildResultJson writes the outer object; the helpers
 * return finished JSON pieces that go in through Value unquoted, so plain text must pass through
 * String or JsonString first. Summary figures come from run.CurrentSummary(), the modes and the
 * image geometry from run.Result. Where a summary figure does not apply, NAN is handed over and
 * its member becomes null. The run is only read.
 */
#include "report/RonchiResultJson.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/RonchiJson.h"
#include "fit/RonchiEdge.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "report/RonchiZonesReport.h"

namespace {

// [{"n": 2, "m": 2, "coefficient_nm": 1.5}, ...] on one line.
std::string ModeList(const TRonchiModes& modes) {
  std::vector<std::string> items;
  for (const TRonchiMode& mode : modes)
    items.push_back(
        TJsonObject().Int("n", mode.N).Int("m", mode.M).Number("coefficient_nm", mode.Coefficient).Text());
  return JsonList(items);
}

// A test at the centre of curvature: the target and measured conic; the
// modes of the result are then the figure error.
void AddCentreMembers(const TRonchiAnalysisRun& run, const TRonchiConicResult& conic, TJsonObject& j) {
  const TRonchiInstrument& in = run.Options.Instrument;
  // Appended to the caller's object, so these members follow cost_ratio directly. CorrectionPct
  // counts only with HasCorrection; otherwise NAN turns the member into null instead of printing a
  // meaningless number.
  j.String("test_geometry", "centre")
      .Number("roc_mm", in.RocMm)
      .Bool("source_moves", in.SourceMoves)
      .Number("conic_target", conic.TargetConic)
      .Number("conic_measured", conic.Measured)
      .Number("conic_sigma", conic.Sigma)
      .Number("correction_pct", conic.HasCorrection ? conic.CorrectionPct : NAN)
      .Value("centre_modes", ModeList(conic.CentreModes))
      .Value("ideal_modes", ModeList(conic.IdealModes));
}

// The outer zone of the pupil: null where the images did not show it.
std::string EdgeJson(const TRonchiEdgeReport& edge) {
  if (!edge.Measured) return "null";
  // A zone that was measured but not found still gives the whole object, with found false and text
  // null, so a reader can tell it from a zone the images did not show.
  return TJsonObject()
      .Bool("found", edge.Found)
      .Number("zone_start", edge.ZoneStart)
      .Number("departure_nm", edge.DepartureNm)
      .Number("sigma_nm", edge.SigmaNm)
      .Value("text", edge.Found ? JsonString(TurnedEdgeText(edge)) : std::string("null"))
      .Text();
}

// Every mode with its uncertainties and flags, one a line.
std::string ModesJson(const TRonchiAnalysisRun& run) {
  const TRonchiFitResult& fit = run.Result;
  std::vector<std::string> items;
  // k indexes Modes and the arrays beside it, in the fit as well as in the validation, so all of
  // them must keep the same order. Their lengths are tested because nothing here relies on them
  // being equal.
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    const TRonchiMode& m = fit.Modes[k];
    const auto flag = [&](const std::vector<bool>& v) { return k < v.size() && v[k]; };
    const double sigma = k < fit.Sigma.size() ? fit.Sigma[k] : NAN;
    // There is no fallback: without a validation total_nm is null, whereas ModeGridRows then shows
    // TotalSigma. A missing sigma is null too, but a missing drop_sigma_nm is written as 0.
    const double total = run.Validated && k < run.Validation.Total.size() ? run.Validation.Total[k] : NAN;
    items.push_back(TJsonObject()
                        .Int("n", m.N)
                        .Int("m", m.M)
                        .String("name", ZernikeModeName(m.N, m.M))
                        .Number("coefficient_nm", m.Coefficient)
                        .Number("sigma_nm", sigma)
                        .Number("drop_sigma_nm", k < fit.DropSigma.size() ? fit.DropSigma[k] : 0.0)
                        .Bool("depends_on_dropped", DependsOnDroppedModes(fit, int(k)))
                        .Number("total_nm", total)
                        .Bool("measured", flag(fit.ModeMeasured))
                        .Bool("poor", flag(fit.ModePoor))
                        .Bool("unmeasurable", flag(fit.ModeUnmeasurable))
                        .Text());
  }
  return JsonBlockList(items);
}

// Every image's fitted geometry, one a line.
std::string ImagesJson(const TRonchiAnalysisRun& run) {
  const TRonchiFitResult& fit = run.Result;
  std::vector<std::string> items;
  for (size_t k = 0; k < fit.Images.size(); ++k) {
    const TRonchiImageFit& f = fit.Images[k];
    // Observations and images are matched by position. The fit's own name serves only when there
    // are fewer observations than images.
    const std::string name = k < run.Observations.size() ? run.Observations[k].Name : f.Name;
    TJsonObject item;
    item.String("name", name)
        .Number("z_mm", f.Z)
        .String("side", f.Z >= 0 ? "behind" : "before")
        .Number("line_normal_deg", f.LineNormal)
        .Number("correlation", f.Correlation)
        .Number("residual", f.Residual);
    // The circle the final fit drew the image with, px of the picture.
    if (f.PupilR > 0)
      item.Number("pupil_x_px", f.PupilX)
          .Number("pupil_y_px", f.PupilY)
          .Number("pupil_r_px", f.PupilR)
          .Number("pupil_centre_sigma_px", f.PupilCentreSigma)
          .Number("pupil_radius_sigma_px", f.PupilRadiusSigma)
          .Bool("pupil_matched_to_rim", f.RimMatched);
    // Without a rim match the detected circle is left out, not written as null, and so is the
    // pupil circle when PupilR is 0. Readers must test whether these members exist.
    if (f.RimMatched)
      item.Number("detected_pupil_x_px", f.DetectedX)
          .Number("detected_pupil_y_px", f.DetectedY)
          .Number("detected_pupil_r_px", f.DetectedR);
    items.push_back(item.Text());
  }
  return JsonBlockList(items);
}

// The validation with its checks, one a line; null without a validation.
std::string ValidationJson(const TRonchiAnalysisRun& run) {
  if (!run.Validated) return "null";
  const TRonchiValidationResult& v = run.Validation;
  std::vector<std::string> checks;
  // The status word comes from CheckStatusWord, as in ResultSummaryLines, so the JSON and the text
  // summary name the same status for a check.
  for (const TRonchiCheck& c : v.Checks)
    checks.push_back(TJsonObject()
                         .String("name", c.Name)
                         .String("status", CheckStatusWord(c))
                         .Number("value", c.Value)
                         .Number("limit", c.Limit)
                         .String("text", c.Text)
                         .Text());
  return TJsonObject()
      .Bool("passed", v.Passed)
      .Bool("structure_warning", v.StructureWarning)
      .String("summary", v.Summary)
      .Value("checks", JsonBlockList(checks))
      .Text();
}

}  // namespace

std::string BuildResultJson(const TRonchiAnalysisRun& run, const std::string& version, const std::string& setFile,
                            const std::string& reliability, const std::string& summary) {
  const TRonchiFitResult& fit = run.Result;
  const TRonchiResultSummary result = run.CurrentSummary();
  TJsonObject j(TJsonObject::TLayout::Lines);
  // With an Rms of 20 nm, rms_nm and wavefront_rms_nm are both 20 and surface_rms_nm is 10. Given
  // a wavelength, strehl equals strehl_psf where StrehlFromPsf is set and strehl_marechal
  // otherwise; strehl_note is null in the second case.
  j.String("version", version)
      .String("set", setFile)
      .String("reliability", reliability)
      .String("summary", summary)
      .String("result_time", run.ResultTime)
      .Number("wavelength_nm", run.Instrument.Wavelength)
      .Number("aperture_mm", run.Instrument.Aperture)
      .Number("rms_nm", result.Rms)
      .Number("pv_nm", result.PeakToValley)
      // rms_nm and pv_nm are of the wavefront; the surface of a mirror at normal incidence has half of them.
      .String("error_kind", "wavefront")
      .Number("wavefront_rms_nm", result.Rms)
      .Number("wavefront_pv_nm", result.PeakToValley)
      .Number("surface_rms_nm", SurfaceError(result.Rms))
      .Number("surface_pv_nm", SurfaceError(result.PeakToValley))
      .Number("strehl", result.HasStrehl ? result.Strehl : NAN)
      .Number("strehl_marechal", result.HasStrehl ? result.StrehlMarechal : NAN)
      .Number("strehl_psf", result.HasStrehlPsf ? result.StrehlPsf : NAN)
      .Value("strehl_note", result.StrehlFromPsf ? JsonString(kStrehlFromPsfNote) : std::string("null"))
      .Number("cost_ratio", run.CostRatio);
  // The call chain is interrupted here because the centre members exist only for an active conic;
  // in other tests they are absent altogether, not null.
  if (result.Conic.Active) AddCentreMembers(run, result.Conic, j);
  j.MemberLines(ZonesJsonMembers(fit, run.Options.Instrument, run.Validated, run.Validation))
      .Value("edge", EdgeJson(result.Edge))
      .String("warnings", fit.Warnings)
      .Value("modes", ModesJson(run))
      .Value("images", ImagesJson(run))
      .Value("validation", ValidationJson(run));
  return j.Text() + "\n";
}
