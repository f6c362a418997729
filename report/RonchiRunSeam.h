#pragma once
// What the analysis run needs from the protocol text. When the protocol
// module is part of the build its own record is used; until then this
// stand-in carries the same fields, the reliability class is left empty and
// the protocol is the short result listing of RonchiAnalysisRun.cpp.

#include <string>
#include <vector>

#include "core/RoddierCore.h"
#include "fit/RonchiModel.h"
#include "fit/RonchiValidation.h"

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
