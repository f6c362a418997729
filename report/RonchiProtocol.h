#pragma once
// The outcome of one analysis in words: the reliability class of a result
// with its status, reliability, warning and export-warning texts, and the
// plain-text protocol. The same functions feed the main window, the export
// dialog, the protocol files and the suite's result file, so the same words
// appear everywhere. Every function is pure and never throws.

#include <cstdint>
#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiValidation.h"
#include "imageset/RonchiSetCheck.h"
#include "report/RonchiResultSummary.h"

// Reliability classes; comparisons are on these integers.
constexpr int kReliabilityLow = 0;
constexpr int kReliabilityLimited = 1;
constexpr int kReliabilityNormal = 2;
constexpr int kReliabilityHigh = 3;

// Everything the protocol reports about one result, assembled afresh by the
// caller before every use.
struct TRonchiReportInput {
  std::string Title;       // first line; empty: "VEXORODDIER - RONCHI ANALYSIS PROTOCOL"
  std::string ResultTime;  // "yyyy-mm-dd hh:nn:ss"; empty: the current local time
  std::string InputText;   // image set summary, may hold line breaks; empty: no INPUT section
  // The instrument record, in its order.
  double Aperture = 0;        // mm
  double FocalLength = 0;     // mm
  double Obstruction = 0;     // ratio of the aperture
  double Wavelength = 0;      // nm
  std::int32_t Geometry = 0;  // 1 = double pass, any other value single pass
  TRonchiFitOptions Options;          // the options the fit ran with
  TRonchiObservations Observations;   // one per evaluated image, in image order
  TRonchiFitResult Fit;
  bool Validated = false;             // the validation ran for this result
  TRonchiValidationResult Validation; // meaningful only when Validated
  bool AutoSide = false;              // the side of focus was chosen automatically
  double SideCostRatio = 0;           // cost ratio best / second of that choice
  TRonchiTextAudience Audience = TRonchiTextAudience::Window;  // where the protocol is read
  TRonchiResultSummary Summary;       // the run's summary of Fit; computed from Fit when not Valid
  // The change since an earlier result (SinceLastLines), printed as the last
  // section; empty: no reference, no section.
  std::vector<std::string> ComparisonLines;
  bool operator==(const TRonchiReportInput&) const = default;
};

// The summary the writers of Input report: Input.Summary when it is Valid,
// else computed from Input's fit, validation and wavelength.
TRonchiResultSummary ReportSummary(const TRonchiReportInput& input);

// The program's version as printed in the protocol; set once at start by the
// main window. Empty prints "(unknown)".
void SetProtocolProgramVersion(const std::string& version);
std::string ProtocolProgramVersion();

// "LOW", "LIMITED", "NORMAL", "HIGH"; any value but 1, 2, 3 gives "LOW".
std::string ReliabilityClassName(int reliabilityClass);

// The best class the configuration of a set allows.
int SetClass(const TRonchiSetLayout& layout);
// Some astigmatism mode (n = 2, |m| = 2) stayed undetermined although the set
// could measure it.
bool AstigmatismUndetermined(const TRonchiFitResult& fit);
// The set's class, lowered by an undetermined astigmatism, a limiting pupil
// check, a fitted z far from its entry and a mode made uncertain by a drop.
int FitClass(const TRonchiFitResult& fit);
// The class of the result: HIGH and NORMAL only after a passed validation
// without structure warning; a failed validation gives LOW.
int ReliabilityClass(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation);

// Some check of exactly that name (case-sensitive) was evaluated and failed.
bool CheckFailed(const TRonchiValidationResult& validation, const std::string& name);
// A check that passed although its value lies above its limit (the value
// alone does not decide it); such a line must not read as a failure.
bool PassedAboveLimit(const TRonchiCheck& check);
// Why such a check passed: "but the change is alike for every image: no
// image deviates" for the leave-one-out check, else "which alone does not
// fail this check".
std::string PassedAboveLimitReason(const TRonchiCheck& check);

std::string ResultStatusText(bool validated, const TRonchiValidationResult& validation);
// The RELIABILITY line: class name, " - " and the reason.
std::string ReliabilityText(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation);
// A hint what to check after a failed validation; may be empty. With
// NoSideEntered (every side was left to the fit) it does not suggest "auto".
std::string ValidationNote(bool validated, const TRonchiValidationResult& validation, bool noSideEntered = false);
// The WARNING line of the protocol; may be empty.
std::string ReliabilityWarning(const TRonchiObservations& observations, const TRonchiFitResult& fit, bool validated,
                               const TRonchiValidationResult& validation);
// Shown before a wavefront export; empty when the export needs no warning.
std::string ExportWarning(const TRonchiObservations& observations, const TRonchiFitResult& fit, bool validated,
                          const TRonchiValidationResult& validation);

// Why a Strehl ratio from the PSF accompanies the Marechal value.
constexpr const char* kMarechalRangeNote = "the Marechal value is outside its range (RMS above lambda/8)";
// Why the headline Strehl is the PSF peak ratio where it is.
constexpr const char* kStrehlFromPsfNote =
    "Strehl from the PSF peak: the Marechal value is outside its range (RMS above lambda/8)";
// What RMS and PV of a result are: errors of the wavefront, whose surface
// error at a mirror used at normal incidence is half as large.
constexpr const char* kWavefrontErrorNote =
    "RMS and PV above are wavefront errors (single pass); the mirror's surface error is half of them:";
// Surface error of a mirror at normal incidence of a wavefront error (nm): half of it.
constexpr double SurfaceError(double wavefrontErrorNm) { return wavefrontErrorNm / 2; }
// "Surface error (mirror at normal incidence): RMS 6.1 nm (0.011 lambda), PV 24.3 nm"
// with Decimal as separator; without the waves for a wavelength <= 0.
std::string SurfaceErrorLine(const TRonchiResultSummary& summary, double wavelength, char decimal);

// "Strehl (PSF peak): 0.1234 - " + kMarechalRangeNote + "." when the
// summary's RMS exceeds lambda / 8 and it holds the PSF peak ratio, else empty.
std::string PsfStrehlLine(const TRonchiResultSummary& summary);

// Status of mode Mode of the fit ("measured", "poorly determined - not used", ...).
std::string ModeStatusText(const TRonchiFitResult& fit, int mode);
// The aberrations the options remove from the quality, joined by ", "; may be empty.
std::string ExcludedAberrations(const TRonchiFitOptions& options);
std::string ConfigurationName(const TRonchiSetLayout& layout);
// "2 before, 1 behind focus"; " focus" when both are 0.
std::string SidesText(int before, int behind);
// Why z and astigmatism could not be separated when z came from the line count; may be empty.
std::string ZFromLineCountNote(const TRonchiFitResult& fit);
// Appends the lines of the CONFIGURATION AND LIMITATIONS section. A fit
// result without layout (ImageCount 0) takes the layout of the observations.
void ConfigurationLines(const TRonchiObservations& observations, const TRonchiFitResult& fit, bool validated,
                        const TRonchiValidationResult& validation, std::vector<std::string>& lines);

// The complete protocol: lines ending in CR LF, columns separated by tabs,
// numbers for other programs with '.' as decimal separator.
std::string BuildRonchiProtocol(const TRonchiReportInput& input);
