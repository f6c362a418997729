#pragma once
// What the window's Fit and Result pages show of one analysis, as text:
// the reliability label and colour, the rows of the fit grid and the mode
// grid, the caption of one image's fit and the summary text. Numbers are
// written with the given decimal separator (the window passes the system's);
// every other character is kept as it is. Pure functions.

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiValidation.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetCheck.h"
#include "report/RonchiPictures.h"
#include "report/RonchiProtocol.h"

// printf-style formatting in which the numbers of %f, %e and %g conversions
// use Decimal instead of '.'. Supports the conversions d, i, u, f, e, g, s, c
// and %% with flags, width and precision (no '*' and no length modifiers
// but l and ll).
std::string DecimalFormat(char decimal, const char* format, ...);

// Background of the reliability panel for a class: LIMITED (255, 220, 168),
// NORMAL (216, 242, 216), HIGH (184, 235, 184), any other (255, 180, 180).
TRonchiRgb ReliabilityColour(int reliabilityClass);

// "Reliability: " and the reliability text; the note about z taken from the
// line count follows after CR LF when there is one.
std::string ReliabilityLabel(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation);

// Columns of the fit grid.
inline const std::vector<std::string> kFitGridColumns{
    "Image", "Side", "z [mm]", "Line normal [deg]", "Line blur", "Duty", "Correlation", "Residual",
    "Image rotated [deg]"};
// Design widths of those columns, px.
inline const std::vector<int> kFitGridWidths{330, 70, 90, 120, 90, 80, 100, 100, 140};
// Columns of the mode grid and their design widths.
inline const std::vector<std::string> kModeGridColumns{"Mode", "nm", "+- nm", "Status"};
inline const std::vector<int> kModeGridWidths{150, 70, 70, 240};

using TTextRows = std::vector<std::vector<std::string>>;

// One row per fitted image. The last column shows the rotation of the set
// entry the observation came from (EntryIndex), "0 (reference)" for the
// reference or an entry outside the set.
TTextRows FitGridRows(const TRonchiFitResult& fit, const TIntArray& entryIndex, const TRonchiImageSet& set,
                      char decimal);

// One row per mode: measured, poorly determined, not measurable, not determined.
// The +- column holds the validation's total uncertainty when validated and
// it covers the mode, else the statistical sigma.
TTextRows ModeGridRows(const TRonchiFitResult& fit, bool validated, const TRonchiValidationResult& validation,
                       char decimal);

// The observation to show first: the last one from set entry Selected, else
// the first; -1 without observations.
int ChosenObservation(const TIntArray& entryIndex, int selected);

// "name: measured | model | residual   (correlation C, z Z mm side focus, line duty D)".
// At the centre of curvature z is the offset from the centre, "inside the
// centre" or "outside the centre" instead of "before focus" / "behind focus".
std::string FitImageCaption(const TRonchiImageFit& image, bool atCentre, char decimal);

// The lines of the result summary. PsfError, when not empty, is put first as
// "PSF/MTF: " + PsfError.
std::vector<std::string> ResultSummaryLines(const TRonchiReportInput& input, const std::string& psfError,
                                            char decimal);

// The line of a test at the centre of curvature, empty for a test at focus:
// "Test at the centre of curvature (R 2000 mm, source moving with the
// grating): target conic -1, measured conic -0.998 +- 0.012, correction
// 99.8 %" ("source fixed at the centre" for a fixed source; "target conic 0
// (sphere)" and no correction for a sphere).
std::string ConicResultText(const TRonchiConicResult& conic, const TRonchiInstrument& instrument, char decimal);

// What the wavefront of a test at the centre of curvature shows.
constexpr const char* kFigureErrorNote =
    "Figure error against the target conic: the map, RMS, PV, Strehl and the modes are the wavefront at focus that "
    "the surface's departure from the target gives; z is the grating's offset from the paraxial centre of curvature.";

// The first status line of a run: "Fitting ..." or, with three or more sides
// left to the fit, the number of images and combinations; then the side
// warning (else its note) and the pupil check.
std::string RunStartStatus(int unknownSides, const TRonchiSideWarnings& sides, const std::string& pupilCheck);
