/*
 * Gathers the headline figures of one finished fit into a single record. SummariseResult takes RMS
 * and PV from the corrected map, derives the Marechal Strehl, tries the PSF peak ratio only where
 * that value is out of range, and then chooses the headline Strehl. Reliability texts, conic and
 * edge are added last.
 */
#include "report/RonchiResultSummary.h"

#include <algorithm>
#include <exception>

#include "report/RonchiProtocol.h"

TRonchiResultSummary SummariseResult(const TRonchiFitResult& fit, bool validated,
                                     const TRonchiValidationResult& validation, double wavelength,
                                     const TOpticalAnalysisData* optics) {
  TRonchiResultSummary s;
  s.Valid = true;
  const TWavefrontResult& map = fit.MapResult;
  s.Wavelength = wavelength;
  s.Rms = map.CorrectedRms;
  s.PeakToValley = map.CorrectedPeakToValley;
  s.RmsAllModes = map.Rms;
  s.AnyModeMeasured = std::any_of(fit.ModeMeasured.begin(), fit.ModeMeasured.end(), [](bool m) { return m; });
  s.HasStrehl = wavelength > 0;
  s.StrehlMarechal = MarechalStrehl(s.Rms, wavelength);
  s.MarechalOutOfRange = MarechalOutOfRange(s.Rms, wavelength);
  // At 555 nm the range ends at 69.4 nm RMS (555 / 8): 50 nm skips the costly PSF, 200 nm computes
  // it or takes it from valid optics.
  if (s.MarechalOutOfRange) {
    try {
      if (optics && optics->Valid) {
        s.StrehlPsf = PsfStrehl(*optics, map, true);
      } else {
        s.StrehlPsf = PsfStrehl(map, wavelength);
      }
      s.HasStrehlPsf = true;
    } catch (const std::exception&) {
      s.StrehlPsf = 0;  // no PSF of this map: the Marechal value stands alone
    }
  }
  // Beyond lambda / 8 the Marechal value falls far below the true ratio
  // (0.006 against 0.13 at 200 nm RMS and 555 nm): there the PSF heads.
  s.StrehlFromPsf = s.MarechalOutOfRange && s.HasStrehlPsf;
  s.Strehl = s.StrehlFromPsf ? s.StrehlPsf : s.StrehlMarechal;
  s.Reliability = ReliabilityClass(fit, validated, validation);
  s.ReliabilityName = ReliabilityClassName(s.Reliability);
  s.ReliabilityText = ReliabilityText(fit, validated, validation);
  s.StatusText = ResultStatusText(validated, validation);
  s.Conic = fit.Conic;
  s.Edge = fit.Edge;
  return s;
}
