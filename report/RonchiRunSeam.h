#pragma once
// What the analysis run needs from the validation and from the protocol
// text. When their modules are part of the build their own records are used;
// until then these stand-ins carry the same fields, the run skips the
// validation and the protocol is the short result listing of
// RonchiAnalysisRun.cpp.

#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "fit/RonchiModel.h"

#if __has_include("fit/RonchiValidation.h")
#include "fit/RonchiValidation.h"
#define RONCHI_HAVE_VALIDATION 1
#else
#define RONCHI_HAVE_VALIDATION 0
struct TRonchiCheck {
  std::string Name;
  bool Evaluated = false;
  bool Passed = false;
  bool WarningOnly = false;
  double Value = 0, Limit = 0;
  std::string Text;
  bool operator==(const TRonchiCheck&) const = default;
};
struct TRonchiValidationResult {
  std::vector<TRonchiCheck> Checks;
  TDoubleVector Systematic;  // per mode, nm
  TDoubleVector Total;       // per mode, nm
  bool Passed = false;
  bool StructureWarning = false;
  std::string Summary;
  std::string WorstImage;
  std::string DeviatingImage;
  bool operator==(const TRonchiValidationResult&) const = default;
};
// "n/a", "WARNING", "ok" or "FAILED".
inline std::string CheckStatusWord(const TRonchiCheck& check) {
  if (!check.Evaluated) return "n/a";
  if (check.Passed && check.WarningOnly) return "WARNING";
  return check.Passed ? "ok" : "FAILED";
}
#endif

#if __has_include("report/RonchiProtocol.h")
#include "report/RonchiProtocol.h"
#define RONCHI_HAVE_PROTOCOL 1
#else
#define RONCHI_HAVE_PROTOCOL 0
struct TRonchiReportInput {
  std::string Title;
  std::string ResultTime;
  std::string InputText;
  double Aperture = 0, FocalLength = 0, Obstruction = 0, Wavelength = 0;
  std::int32_t Geometry = 0;
  TRonchiFitOptions Options;
  TRonchiObservations Observations;
  TRonchiFitResult Fit;
  bool Validated = false;
  TRonchiValidationResult Validation;
  bool AutoSide = false;
  double SideCostRatio = 0;
};
#endif
