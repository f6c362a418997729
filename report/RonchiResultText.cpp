/*
 * Turns a finished fit into the text that people read: grid rows, picture captions, summary lines
 * and the status at the start of a run. Measured numbers pass through DecimalFormat, a small
 * printf that puts the caller's decimal character into them. The grid rows read the fit's parallel
 * arrays by position through At, which supplies a fallback where an array is too short. No state
 * is kept between calls.
 */
#include "report/RonchiResultText.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fit/RonchiEdge.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"

namespace {

// Handles a single conversion: the first snprintf only measures, the second writes into a string
// of exactly that length, its closing NUL falling on the string's own terminator. A negative
// length, meaning an error, gives an empty text. The type of value must match the directive.
std::string FormatOne(const std::string& directive, auto value) {
  const int length = std::snprintf(nullptr, 0, directive.c_str(), value);
  std::string text(size_t(std::max(length, 0)), '\0');
  if (length > 0) std::snprintf(text.data(), size_t(length) + 1, directive.c_str(), value);
  return text;
}

template <class T>
T At(const std::vector<T>& values, size_t i, T fallback) {
  return i < values.size() ? values[i] : fallback;
}

// Separate overload for flags: a missing entry counts as not set.
bool At(const std::vector<bool>& values, size_t i) { return i < values.size() && values[i]; }

}  // namespace

// Takes one argument per conversion, in order, and cannot check types: a std::string must be
// passed as c_str() and an integer must have the width its directive names. A "*" width is not
// supported; it ends in the default branch and takes no argument.
std::string DecimalFormat(char decimal, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string directive = "%";
    const char* q = p + 1;
    while (*q && std::strchr("-+ #0123456789.l", *q)) directive += *q++;
    // The format ended inside a directive: the unfinished piece is not printed. Leaving by break,
    // not return, keeps va_end on the path.
    if (!*q) break;
    const char conversion = *q;
    directive += conversion;
    // "ll" is tested first because it also contains the single 'l'. The type named in va_arg must
    // be the one passed, or this and the following arguments are misread.
    const bool isLongLong = directive.find("ll") != std::string::npos;
    const bool isLong = !isLongLong && directive.find('l') != std::string::npos;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
        if (isLongLong)
          out += FormatOne(directive, va_arg(args, long long));
        else if (isLong)
          out += FormatOne(directive, va_arg(args, long));
        else
          out += FormatOne(directive, va_arg(args, int));
        break;
      case 'c':
        out += FormatOne(directive, va_arg(args, int));
        break;
      case 's':
        out += FormatOne(directive, va_arg(args, const char*));
        break;
      case 'f':
      case 'e':
      case 'g':
      case 'F':
      case 'E':
      case 'G': {
        // Only the converted number is changed. With ',' as decimal, 1.5 becomes "1,5", while full
        // stops in the format and in names such as "a.png" stay. Since only '.' is replaced, the C
        // numeric locale must use it.
        std::string number = FormatOne(directive, va_arg(args, double));
        for (char& c : number)
          if (c == '.') c = decimal;
        out += number;
        break;
      }
      default:
        out += directive;  // unknown conversion: kept as written, no argument taken
        break;
    }
    // p now stands on the conversion letter; the loop's own step moves past it.
    p = q;
  }
  va_end(args);
  return out;
}

// Any class without a case of its own, kReliabilityLow included, gets the light red, so an
// unexpected value is never shown as a good one.
TRonchiRgb ReliabilityColour(int reliabilityClass) {
  switch (reliabilityClass) {
    case kReliabilityLimited: return {255, 220, 168};
    case kReliabilityNormal: return {216, 242, 216};
    case kReliabilityHigh: return {184, 235, 184};
    default: return {255, 180, 180};
  }
}

std::string ReliabilityLabel(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation) {
  std::string label = "Reliability: " + ReliabilityText(fit, validated, validation);
  if (const std::string note = ZFromLineCountNote(fit); !note.empty()) label += "\r\n" + note;
  return label;
}

TTextRows FitGridRows(const TRonchiFitResult& fit, const TIntArray& entryIndex, const TRonchiImageSet& set,
                      char decimal) {
  TTextRows rows;
  for (size_t i = 0; i < fit.Images.size(); ++i) {
    const TRonchiImageFit& f = fit.Images[i];
    const int entry = At(entryIndex, i, -1);
    // The index is range-checked before set.Item(entry) is called below. Only an entry other than
    // the reference shows a rotation; the remaining rows take the fixed text.
    const bool other = entry >= 0 && entry < set.Count() && entry != set.RefIndex;
    rows.push_back({f.Name, f.Z < 0 ? "before" : "behind", DecimalFormat(decimal, "%.3f", f.Z),
                    DecimalFormat(decimal, "%.2f", f.LineNormal), DecimalFormat(decimal, "%.2f", f.LineBlur),
                    DecimalFormat(decimal, "%.2f", f.Duty), DecimalFormat(decimal, "%.3f", f.Correlation),
                    DecimalFormat(decimal, "%.4f", f.Residual),
                    other ? DecimalFormat(decimal, "%.0f", set.Item(entry).PairOrientation.RotationDeg)
                          : std::string("0 (reference)")});
  }
  return rows;
}

TTextRows ModeGridRows(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation,
                       char decimal) {
  TTextRows rows;
  // Each row has four cells: name, coefficient, uncertainty and status. The flags are tested in
  // the order measured, poor, unmeasurable, and the first one set decides the row.
  for (size_t i = 0; i < fit.Modes.size(); ++i) {
    const TRonchiMode& mode = fit.Modes[i];
    std::vector<std::string> row{ZernikeModeName(mode.N, mode.M)};
    if (At(fit.ModeMeasured, i)) {
      // The statistical sigma with what fixing a dropped mode at 0 may have done to this one (in Total as well).
      const double uncertainty =
          validated && i < validation.Total.size() ? validation.Total[i] : TotalSigma(fit, int(i));
      row.insert(row.end(), {DecimalFormat(decimal, "%.1f", mode.Coefficient),
                             DecimalFormat(decimal, "%.1f", uncertainty),
                             DependsOnDroppedModes(fit, int(i)) ? "measured - depends on a dropped mode" : "measured"});
    } else if (At(fit.ModePoor, i)) {
      // Brackets mark an estimate that is not used in the result: 12.4 is shown as "(12)".
      row.insert(row.end(), {DecimalFormat(decimal, "(%.0f)", At(fit.PoorEstimate, i, 0.0)),
                             DecimalFormat(decimal, "%.0f", At(fit.PoorSigma, i, 0.0)), "poor - not used"});
    } else {
      // A mode the set cannot measure keeps that reason even when z came from the line count; the
      // line count wording is limited to n 2, m +-2.
      const char* status = At(fit.ModeUnmeasurable, i)                                     ? "not measurable (set)"
                           : fit.ZFromLineCount && mode.N == 2 && std::abs(mode.M) == 2 ? "not determined (z from lines)"
                                                                                          : "not determined";
      row.insert(row.end(), {"-", "-", status});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int ChosenObservation(const TIntArray& entryIndex, int selected) {
  // Searched from the end, so the last match wins: with {4, 7, 4}, selecting 4 gives 2. An entry
  // not in the list, such as 9, gives 0, the first observation; only an empty list gives -1, which
  // the caller must not use as an index.
  for (int i = int(entryIndex.size()) - 1; i >= 0; --i)
    if (entryIndex[size_t(i)] == selected) return i;
  return entryIndex.empty() ? -1 : 0;
}

std::string FitImageCaption(const TRonchiImageFit& image, bool atCentre, char decimal) {
  const char* side = atCentre ? (image.Z < 0 ? "inside the centre" : "outside the centre")
                              : (image.Z < 0 ? "before focus" : "behind focus");
  std::string caption =
      DecimalFormat(decimal, "%s: measured | model | residual   (correlation %.3f, z %.3f mm %s, line duty %.2f)",
                    image.Name.c_str(), image.Correlation, image.Z, side, image.Duty);
  // The shift is the straight distance between both centres: from (100, 100) to (103, 104) it
  // reads 5.0 px.
  if (image.RimMatched)
    caption += DecimalFormat(decimal, "; circle matched to the rim: r %.1f -> %.1f px, centre moved %.1f px",
                             image.DetectedR, image.PupilR,
                             std::hypot(image.PupilX - image.DetectedX, image.PupilY - image.DetectedY));
  return caption;
}

std::vector<std::string> ResultSummaryLines(const TRonchiReportInput& input, const std::string& psfError,
                                            char decimal) {
  const TRonchiFitResult& fit = input.Fit;
  const TRonchiValidationResult& v = input.Validation;
  const TRonchiResultSummary summary = ReportSummary(input);
  const double lambda = input.Wavelength;
  std::vector<std::string> lines;
  if (!psfError.empty()) lines.push_back("PSF/MTF: " + psfError);
  // Order matters: Passed and StructureWarning mean something only after a validation, and a
  // structure warning is mentioned only when the validation did not pass.
  const char* note = !input.Validated        ? "  (not validated)"
                     : v.Passed              ? ""
                     : v.StructureWarning    ? "  (underestimated - validation warning)"
                                             : "  (orientation only - not reliable)";
  // Without a wavelength the lambda figure is printed as 0.000 instead of dividing by zero. With
  // one, 55.5 nm at 555 nm gives 0.100.
  lines.push_back(DecimalFormat(decimal, "RMS %.1f nm (%.3f lambda), PV %.1f nm, Strehl %.3f%s", summary.Rms,
                                lambda > 0 ? summary.Rms / lambda : 0.0, summary.PeakToValley, summary.Strehl,
                                note));
  if (summary.StrehlFromPsf)
    lines.push_back(DecimalFormat(decimal, "%s; Marechal value %.3f.", kStrehlFromPsfNote, summary.StrehlMarechal));
  lines.push_back(kWavefrontErrorNote);
  lines.push_back(SurfaceErrorLine(summary, lambda, decimal));
  if (const std::string edge = TurnedEdgeText(summary.Edge); !edge.empty())
    lines.push_back("Outer zone: " + edge + " (not in RMS, PV and Strehl).");
  if (fit.Conic.Active) {
    lines.push_back(ConicResultText(fit.Conic, input.Options.Instrument, decimal));
    lines.push_back(kFigureErrorNote);
  }
  lines.push_back("Reliability: " + ReliabilityText(fit, input.Validated, v));
  lines.push_back(
      "Wavefront: single pass, from the measured modes only (piston, tilt and defocus are not measured by Ronchi).");
  // The casts to int are needed: DecimalFormat reads an int for "%d", whatever type the fit
  // stores.
  lines.push_back(DecimalFormat(
      decimal, "Common grating offset %.4f mm, common rotation %.2f deg; fit %d starts, %d iterations, RMS residual %.3f.",
      fit.GratingOffset, fit.GratingRotation, int(fit.Starts), int(fit.Iterations), fit.ResidualRms));
  for (const TRonchiImageFit& f : fit.Images)
    lines.push_back(DecimalFormat(decimal, "%s: z %.3f mm, line normal %.2f deg, blur %.2f, duty %.2f, correlation %.3f",
                                  f.Name.c_str(), f.Z, f.LineNormal, f.LineBlur, f.Duty, f.Correlation));
  if (input.Validated) {
    lines.push_back("");
    lines.push_back("Validation: " + v.Summary);
    // A check may pass although its value exceeds the limit. It gets its own wording with the
    // reason, since "passed" beside a larger value would look like a contradiction.
    for (const TRonchiCheck& c : v.Checks)
      lines.push_back(PassedAboveLimit(c)
                          ? DecimalFormat(decimal, "  [%s] %s: passed - %.3g is above the limit %.3g, %s - %s",
                                          CheckStatusWord(c).c_str(), c.Name.c_str(), c.Value, c.Limit,
                                          PassedAboveLimitReason(c).c_str(), c.Text.c_str())
                          : DecimalFormat(decimal, "  [%s] %s: %.3g (limit %.3g) - %s", CheckStatusWord(c).c_str(),
                                          c.Name.c_str(), c.Value, c.Limit, c.Text.c_str()));
    lines.push_back("The +- column contains the statistical and systematic uncertainty.");
  }
  bool dependent = false;
  // One dependent mode is enough for the single explanation below, which names the dropped modes
  // rather than the dependent ones.
  for (size_t i = 0; i < fit.Modes.size(); ++i) dependent |= DependsOnDroppedModes(fit, int(i));
  if (dependent) {
    lines.push_back("For a mode that depends on a dropped mode the +- column includes what fixing the dropped " +
                    DroppedModeNames(fit) + " at 0 may have done to it.");
  }
  if (!fit.Warnings.empty()) {
    lines.push_back("");
    lines.push_back("Warnings: " + fit.Warnings);
  }
  lines.push_back("");
  lines.push_back("Configuration and limitations:");
  // Appends to lines, so it has to come after the heading.
  ConfigurationLines(input.Observations, fit, input.Validated, v, lines);
  return lines;
}

std::string RunStartStatus(int unknownSides, const TRonchiSideWarnings& sides, const std::string& pupilCheck) {
  // Every undecided side doubles the combinations: 3 images give 8, 5 give 32. Below three the
  // short text suffices.
  std::string text =
      unknownSides < 3
          ? "Fitting ..."
          : StrFormat("Fitting ... the side of focus of %d images is decided automatically (%d combinations) - "
                      "this may take minutes; entering the sides is faster.",
                      unknownSides, 1 << unknownSides);
  // A warning displaces the note, so at most one of the two appears; the pupil check is added
  // independently of both.
  if (!sides.Warning.empty())
    text += " " + sides.Warning;
  else if (!sides.Note.empty())
    text += " " + sides.Note;
  if (!pupilCheck.empty()) text += " PUPIL CHECK: " + pupilCheck;
  return text;
}

std::string ConicResultText(const TRonchiConicResult& conic, const TRonchiInstrument& instrument, char decimal) {
  if (!conic.Active) return "";
  std::string text = DecimalFormat(decimal, "Test at the centre of curvature (R %.6g mm, %s): target conic %.6g%s, ",
                                   instrument.RocMm,
                                   instrument.SourceMoves ? "source moving with the grating" : "source fixed at the centre",
                                   conic.TargetConic, conic.TargetConic == 0 ? " (sphere)" : "");
  // A measured conic that is NaN or infinite ends the text here, so neither sigma nor correction
  // is printed without a value they belong to. Otherwise -0.98 with sigma 0.015 reads "-0.980 +-
  // 0.015".
  if (!std::isfinite(conic.Measured)) return text + "measured conic not determined (spherical aberration not measured)";
  text += DecimalFormat(decimal, "measured conic %.3f +- %.3f", conic.Measured, conic.Sigma);
  if (conic.HasCorrection) text += DecimalFormat(decimal, ", correction %.1f %%", conic.CorrectionPct);
  return text;
}
