#pragma once
// The numbers every writer reports of one finished analysis, computed once
// where the analysis ends: RMS, PV, both Strehl ratios and which of them
// heads the result, the reliability with its words, the conic of a test at
// the centre of curvature and the outer zone. The protocol, result.json,
// result.ini, the print header, the command line and the window read this
// record instead of computing the numbers again.

#include <string>

#include "fit/RonchiFit.h"
#include "fit/RonchiValidation.h"
#include "fit/RonchiWavefront.h"

struct TRonchiResultSummary {
  bool Valid = false;          // computed from a result
  double Wavelength = 0;       // nm
  double Rms = 0;              // RMS of the evaluated (corrected) wavefront, nm
  double PeakToValley = 0;     // PV of the evaluated wavefront, nm
  double RmsAllModes = 0;      // RMS of all measured modes, nm
  bool AnyModeMeasured = false;  // without one the wavefront is flat by construction
  bool HasStrehl = false;      // the wavelength is positive: both Strehl values below mean something
  double StrehlMarechal = 0;   // exp(-(2 pi Rms / Wavelength)^2); 0 without a wavelength
  bool MarechalOutOfRange = false;  // Rms above Wavelength / 8
  // The PSF peak ratio, computed only where the Marechal value is out of its
  // range (the large FFT costs), from the run's PSF when it has one.
  bool HasStrehlPsf = false;
  double StrehlPsf = 0;
  // The headline Strehl: the PSF peak ratio where the Marechal value is out
  // of its range and the PSF exists, else the Marechal value.
  double Strehl = 0;
  bool StrehlFromPsf = false;
  int Reliability = 0;          // class, kReliabilityLow .. kReliabilityHigh
  std::string ReliabilityName;  // "LOW", "LIMITED", "NORMAL", "HIGH"
  std::string ReliabilityText;  // the RELIABILITY line
  std::string StatusText;       // the RESULT STATUS line
  TRonchiConicResult Conic;     // inactive for a test at focus
  TRonchiEdgeReport Edge;       // the outer zone; not Measured when the images did not show it
  bool operator==(const TRonchiResultSummary&) const = default;
};

// The summary of a result at Wavelength (nm). Optics: the PSF of the
// corrected map when the caller has computed it (else the PSF peak ratio is
// computed here where it is needed); may be null. Never throws for a PSF
// that cannot be computed: the Marechal value then stands alone.
TRonchiResultSummary SummariseResult(const TRonchiFitResult& fit, bool validated,
                                     const TRonchiValidationResult& validation, double wavelength,
                                     const TOpticalAnalysisData* optics = nullptr);
