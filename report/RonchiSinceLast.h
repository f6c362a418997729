#pragma once
// Since last time for the result on screen: the last result of a run in the
// form an earlier result is read back in (the numbers its result.json would
// carry), its comparison with a reference, and the rows of the window's
// comparison table.

#include <string>
#include <vector>

#include "report/RonchiAnalysisRun.h"
#include "report/RonchiCompare.h"
#include "report/RonchiResultText.h"

// The last result of Run as ReadStoredResult reads its result.json: the same
// terms, sigmas, RMS, Strehl and conic, so the window, the protocol and
// "compare" of the command line agree. Path "this analysis", Kind "current
// result". Run must have a result.
TRonchiStoredResult StoredResultOfRun(const TRonchiAnalysisRun& run);

// The comparison section of the protocol: ComparisonLines of Reference
// against the run's result; empty without a reference or a result.
std::vector<std::string> SinceLastLines(const TRonchiAnalysisRun& run);

// The rows of the comparison table: "Term", "before", "now", "change", "+-"
// per term that says something (a term below half a nanometre in both
// results and in its change is left out; a term of one result only has "-"
// for the missing value, NotComparedWords in place of its change and an
// empty "+-"), then "RMS of the difference" (over the terms in both),
// "RMS [nm]", "Strehl" and "Conic" ("-" where a result lacks the number).
// Numbers with Decimal as separator.
TTextRows ComparisonRows(const TRonchiComparison& comparison, const TRonchiStoredResult& before,
                         const TRonchiStoredResult& after, char decimal);
inline const std::vector<std::string> kComparisonColumns{"Term", "before", "now", "change", "+-"};
inline const std::vector<int> kComparisonWidths{150, 62, 62, 66, 56};
