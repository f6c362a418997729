/*
 * Puts the run's current result into the form of an earlier stored one, compares it with the run's
 * reference and lays a comparison out as text rows. SinceLastLines takes its "now" side from
 * StoredResultOfRun, so both sides of the comparison are of one type. ComparisonRows works on a
 * finished comparison and the two results behind it, and only formats.
 */
#include "report/RonchiSinceLast.h"

#include <algorithm>
#include <cmath>

#include "fit/RonchiZernike.h"
#include "report/RonchiResultJson.h"

TRonchiStoredResult StoredResultOfRun(const TRonchiAnalysisRun& run) {
  const std::string reliability = ReliabilityClassName(ReliabilityClass(run.Result, run.Validated, run.Validation));
  // Through the result file's own text, so a result compared now and the
  // same result read back later give the same numbers.
  TRonchiStoredResult r =
      ParseResultJson(BuildResultJson(run, ProtocolProgramVersion(), "", reliability, ""), "this analysis");
  r.Kind = "current result";
  return r;
}

std::vector<std::string> SinceLastLines(const TRonchiAnalysisRun& run) {
  // The reference is dereferenced below, so this test has to come first.
  if (!run.Reference || !run.HasResult) return {};
  const TRonchiStoredResult now = StoredResultOfRun(run);
  return ComparisonLines(CompareResults(*run.Reference, now), *run.Reference, now);
}

TTextRows ComparisonRows(const TRonchiComparison& c, const TRonchiStoredResult& before,
                         const TRonchiStoredResult& after, char decimal) {
  // A value that is not finite becomes "-", so no nan or inf reaches the table.
  const auto number = [decimal](const char* format, double v) {
    return std::isfinite(v) ? DecimalFormat(decimal, format, v) : std::string("-");
  };
  TTextRows rows;
  for (const TRonchiTermChange& t : c.Terms) {
    if (!TermSaysSomething(t)) continue;
    // A term of one result only has no change (not its value against 0): the row says why.
    if (!t.Comparable())
      rows.push_back({ZernikeModeName(t.N, t.M), t.InBefore ? number("%.1f", t.Before) : "-",
                      t.InAfter ? number("%.1f", t.After) : "-", NotComparedWords(t), ""});
    else
      rows.push_back({ZernikeModeName(t.N, t.M), number("%.1f", t.Before), number("%.1f", t.After),
                      number("%+.1f", t.Change), number("%.1f", t.Sigma)});
  }
  // Before and after stay blank: this number belongs to the pair, not to either result.
  rows.push_back({"RMS of the difference", "", "", number("%.1f", c.DifferenceRmsNm), number("%.1f", c.DifferenceRmsSigma)});
  // The change is the comparison's own number, not the difference of the rounded cells: 10.04 and
  // 10.16 can show as 10.0, 10.2 and +0.1.
  rows.push_back({"RMS [nm]", number("%.1f", before.RmsNm), number("%.1f", after.RmsNm),
                  number("%+.1f", c.RmsChange), number("%.1f", c.RmsSigma)});
  rows.push_back({"Strehl", number("%.3f", before.Strehl), number("%.3f", after.Strehl),
                  number("%+.3f", c.StrehlChange), number("%.3f", c.StrehlSigma)});
  rows.push_back({"Conic", number("%.4f", before.Conic), number("%.4f", after.Conic),
                  number("%+.4f", c.ConicChange), number("%.4f", c.ConicSigma)});
  return rows;
}
