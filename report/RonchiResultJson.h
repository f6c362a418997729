#pragma once
// The result of an analysis run as a JSON document for other programs:
// summary values, every mode with its uncertainties and flags, every image's
// fitted geometry and, when validated, the checks.

#include <string>

#include "report/RonchiAnalysisRun.h"

// The JSON text (UTF-8, LF line ends) of the last result of Run. Numbers in
// general format with 10 significant digits and "." as decimal separator
// (the C numeric locale must be set); NaN and infinities become null;
// "validation" is null without a validation. Version: the program version;
// SetFile: the analysed set file; Reliability: the class name of the result;
// Summary: the run's status line.
std::string BuildResultJson(const TRonchiAnalysisRun& run, const std::string& version, const std::string& setFile,
                            const std::string& reliability, const std::string& summary);
