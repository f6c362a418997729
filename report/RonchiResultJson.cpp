#include "report/RonchiResultJson.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/RonchiText.h"
#include "fit/RonchiEdge.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "report/RonchiZonesReport.h"

namespace {

std::string JsonNumber(double v) { return std::isfinite(v) ? StrFormat("%.10g", v) : std::string("null"); }
std::string JsonBool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string BuildResultJson(const TRonchiAnalysisRun& run, const std::string& version, const std::string& setFile,
                            const std::string& reliability, const std::string& summary) {
  const TRonchiFitResult& fit = run.Result;
  const TRonchiResultSummary result = run.CurrentSummary();
  const double wavelength = run.Instrument.Wavelength;
  std::string j = "{\n";
  j += "  \"version\": " + JsonString(version) + ",\n";
  j += "  \"set\": " + JsonString(setFile) + ",\n";
  j += "  \"reliability\": " + JsonString(reliability) + ",\n";
  j += "  \"summary\": " + JsonString(summary) + ",\n";
  j += "  \"result_time\": " + JsonString(run.ResultTime) + ",\n";
  j += "  \"wavelength_nm\": " + JsonNumber(wavelength) + ",\n";
  j += "  \"aperture_mm\": " + JsonNumber(run.Instrument.Aperture) + ",\n";
  j += "  \"rms_nm\": " + JsonNumber(result.Rms) + ",\n";
  j += "  \"pv_nm\": " + JsonNumber(result.PeakToValley) + ",\n";
  // rms_nm and pv_nm are of the wavefront; the surface of a mirror at normal incidence has half of them.
  j += "  \"error_kind\": \"wavefront\",\n";
  j += "  \"wavefront_rms_nm\": " + JsonNumber(result.Rms) + ",\n";
  j += "  \"wavefront_pv_nm\": " + JsonNumber(result.PeakToValley) + ",\n";
  j += "  \"surface_rms_nm\": " + JsonNumber(SurfaceError(result.Rms)) + ",\n";
  j += "  \"surface_pv_nm\": " + JsonNumber(SurfaceError(result.PeakToValley)) + ",\n";
  j += "  \"strehl\": " + JsonNumber(result.HasStrehl ? result.Strehl : NAN) + ",\n";
  j += "  \"strehl_marechal\": " + JsonNumber(result.HasStrehl ? result.StrehlMarechal : NAN) + ",\n";
  j += "  \"strehl_psf\": " + JsonNumber(result.HasStrehlPsf ? result.StrehlPsf : NAN) + ",\n";
  j += "  \"strehl_note\": " + (result.StrehlFromPsf ? JsonString(kStrehlFromPsfNote) : std::string("null")) + ",\n";
  j += "  \"cost_ratio\": " + JsonNumber(run.CostRatio) + ",\n";
  if (const TRonchiConicResult& conic = result.Conic; conic.Active) {
    // A test at the centre of curvature: the modes below are the figure error.
    const TRonchiInstrument& in = run.Options.Instrument;
    j += "  \"test_geometry\": \"centre\",\n";
    j += "  \"roc_mm\": " + JsonNumber(in.RocMm) + ",\n";
    j += "  \"source_moves\": " + JsonBool(in.SourceMoves) + ",\n";
    j += "  \"conic_target\": " + JsonNumber(conic.TargetConic) + ",\n";
    j += "  \"conic_measured\": " + JsonNumber(conic.Measured) + ",\n";
    j += "  \"conic_sigma\": " + JsonNumber(conic.Sigma) + ",\n";
    j += "  \"correction_pct\": " + JsonNumber(conic.HasCorrection ? conic.CorrectionPct : NAN) + ",\n";
    const auto modeList = [](const TRonchiModes& modes) {
      std::string list;
      for (size_t k = 0; k < modes.size(); ++k)
        list += std::string(k ? ", " : "") + "{\"n\": " + std::to_string(modes[k].N) + ", \"m\": " +
                std::to_string(modes[k].M) + ", \"coefficient_nm\": " + JsonNumber(modes[k].Coefficient) + "}";
      return "[" + list + "]";
    };
    j += "  \"centre_modes\": " + modeList(conic.CentreModes) + ",\n";
    j += "  \"ideal_modes\": " + modeList(conic.IdealModes) + ",\n";
  }
  j += ZonesJsonMembers(fit, run.Options.Instrument, run.Validated, run.Validation);
  // The outer zone of the pupil: null where the images did not show it.
  if (const TRonchiEdgeReport& edge = result.Edge; edge.Measured)
    j += "  \"edge\": {\"found\": " + JsonBool(edge.Found) + ", \"zone_start\": " + JsonNumber(edge.ZoneStart) +
         ", \"departure_nm\": " + JsonNumber(edge.DepartureNm) + ", \"sigma_nm\": " + JsonNumber(edge.SigmaNm) +
         ", \"text\": " + (edge.Found ? JsonString(TurnedEdgeText(edge)) : std::string("null")) + "},\n";
  else
    j += "  \"edge\": null,\n";
  j += "  \"warnings\": " + JsonString(fit.Warnings) + ",\n";
  j += "  \"modes\": [";
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    const TRonchiMode& m = fit.Modes[k];
    const auto flag = [&](const std::vector<bool>& v) { return k < v.size() && v[k]; };
    const double sigma = k < fit.Sigma.size() ? fit.Sigma[k] : NAN;
    const double total =
        run.Validated && k < run.Validation.Total.size() ? run.Validation.Total[k] : NAN;
    j += std::string(k ? "," : "") + "\n    {\"n\": " + std::to_string(m.N) + ", \"m\": " + std::to_string(m.M) +
         ", \"name\": " + JsonString(ZernikeModeName(m.N, m.M)) + ", \"coefficient_nm\": " +
         JsonNumber(m.Coefficient) + ", \"sigma_nm\": " + JsonNumber(sigma) + ", \"drop_sigma_nm\": " +
         JsonNumber(k < fit.DropSigma.size() ? fit.DropSigma[k] : 0.0) + ", \"depends_on_dropped\": " +
         JsonBool(DependsOnDroppedModes(fit, int(k))) + ", \"total_nm\": " + JsonNumber(total) +
         ", \"measured\": " + JsonBool(flag(fit.ModeMeasured)) + ", \"poor\": " + JsonBool(flag(fit.ModePoor)) +
         ", \"unmeasurable\": " + JsonBool(flag(fit.ModeUnmeasurable)) + "}";
  }
  j += "\n  ],\n  \"images\": [";
  for (size_t k = 0; k < fit.Images.size(); ++k) {
    const TRonchiImageFit& f = fit.Images[k];
    const std::string name = k < run.Observations.size() ? run.Observations[k].Name : f.Name;
    j += std::string(k ? "," : "") + "\n    {\"name\": " + JsonString(name) + ", \"z_mm\": " + JsonNumber(f.Z) +
         ", \"side\": " + JsonString(f.Z >= 0 ? "behind" : "before") + ", \"line_normal_deg\": " +
         JsonNumber(f.LineNormal) + ", \"correlation\": " + JsonNumber(f.Correlation) + ", \"residual\": " +
         JsonNumber(f.Residual) + "}";
  }
  j += "\n  ],\n  \"validation\": ";
  if (!run.Validated) {
    j += "null\n}\n";
    return j;
  }
  const TRonchiValidationResult& v = run.Validation;
  j += "{\"passed\": " + JsonBool(v.Passed) + ", \"structure_warning\": " + JsonBool(v.StructureWarning) +
       ", \"summary\": " + JsonString(v.Summary) + ", \"checks\": [";
  for (size_t k = 0; k < v.Checks.size(); ++k) {
    const TRonchiCheck& c = v.Checks[k];
    j += std::string(k ? "," : "") + "\n    {\"name\": " + JsonString(c.Name) + ", \"status\": " +
         JsonString(CheckStatusWord(c)) + ", \"value\": " + JsonNumber(c.Value) + ", \"limit\": " +
         JsonNumber(c.Limit) + ", \"text\": " + JsonString(c.Text) + "}";
  }
  j += "\n  ]}\n}\n";
  return j;
}
