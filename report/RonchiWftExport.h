#pragma once
// Export of a wavefront as a DFTFringe wavefront file (.wft).

#include "core/RoddierCore.h"
#include "fit/RonchiInstrument.h"
#include "fit/RonchiFit.h"

#include <string>

// What the .wft file says about the optic and the pupil besides the map.
struct TWftExportParams {
  double Diameter = 0;            // aperture, mm
  double Roc = 0;                 // radius of curvature, mm (2 x focal length of a mirror)
  double Lambda = 0;              // wavelength, nm; the map is written in waves of it
  double CenterX = 0;             // pupil centre, grid px: (W - 1) / 2
  double CenterY = 0;             // (H - 1) / 2
  double Radius = 0;              // outer pupil radius, grid px: (min(W, H) - 1) / 2
  double ObstructionCenterX = 0;  // grid px
  double ObstructionCenterY = 0;
  double ObstructionRadius = 0;   // grid px, obstruction ratio x Radius; 0 = none
  bool UseCorrected = true;       // export Corrected, else Wavefront
  bool WriteTrailer = true;       // last line "Do Not use null1"
  bool operator==(const TWftExportParams&) const = default;
};

// Writes the map of Result as a .wft file: W, H, the values in waves from
// the last row up to row 0 (0 outside the pupil and for non-finite values),
// the outside ellipse of radius e = Radius - 0.5, the obstruction ellipse
// scaled like it, DIAM, ROC, Lambda; CR LF line ends, numbers with 10
// decimals. The parameters are checked first: a failed check throws its
// message and leaves the disk untouched. The file is written to FileName +
// ".tmp", flushed to the disk and renamed over FileName, so a failed write
// (disk full, no permission) throws and keeps any earlier file intact.
void WriteWft(const std::string& FileName, const TWavefrontResult& Result, const TWftExportParams& Params);

// The text WriteWft writes, after the same checks.
std::string WftText(const TWavefrontResult& Result, const TWftExportParams& Params);

// The parameters of the export of a fit's map: the optic from the instrument
// (ROC = 2 x focal length), the pupil centred on the Wavefront grid with
// radius (min(W, H) - 1) / 2 and the obstruction scaled from it.
TWftExportParams RonchiWftParams(const TWavefrontResult& Map, const TRonchiInstrument& Instrument);

// The map of a fit as the .wft file carries it. DFTFringe takes the outside
// ellipse, of radius e = Radius - 0.5, as the edge of the pupil, while the
// fit's map reaches Radius: its coefficients would come out low by (e /
// Radius)^n, with a spurious tilt. So the fitted modes are evaluated again on
// the same grid with the pupil edge on e (the obstruction scaled with it) and
// the aberrations the result's map excluded removed. A map that is not square
// or smaller than 16 px, or a fit without modes, is returned unchanged.
TWavefrontResult RonchiWftMap(const TRonchiFitResult& Fit, double Obstruction);

// Exports the map of a fit (RonchiWftMap) with RonchiWftParams of its
// MapResult. Throws "No Ronchi wavefront to export." when the Wavefront map
// is narrower or lower than 2 pixels, else whatever WriteWft throws.
void ExportRonchiWft(const std::string& FileName, const TRonchiFitResult& Fit, const TRonchiInstrument& Instrument);
