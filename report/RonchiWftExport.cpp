/*
 * Turns a fitted wavefront into the text of a DFTFringe file and puts that text on disk. An export
 * evaluates the fitted modes again so that their edge meets the outline the file declares, derives
 * centre, radii and optic data from the fit's own map, builds the complete text in memory and then
 * hands it to the file writer. Map and parameters have to describe the same grid, because the
 * ellipses are given in its pixels. The checks run before the writer is called, so a refused
 * export leaves an existing file alone.
 */
#include "report/RonchiWftExport.h"

#include "core/RonchiSafeFile.h"
#include "fit/RonchiWavefront.h"
#include "report/RonchiReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// DFTFringe reads plain fixed-point text; 18 significant digits are more
// than a double holds, so this only suppresses exponents.
std::string WftNumber(double value) { return FormatFixedDigits(value, 10, 18); }

}  // namespace

std::string WftText(const TWavefrontResult& result, const TWftExportParams& params) {
  // Written as negated comparisons so that NaN fails like a value out of range.
  if (!(params.Lambda > 0)) throw std::runtime_error("Wavelength must be greater than zero for DFTFringe export.");
  if (!(params.Radius > 0)) throw std::runtime_error("The outer pupil radius must be greater than zero.");
  // A grid 200 px wide has Radius 99.5 and so e = 99. The check below therefore needs a Radius
  // above 1.5.
  const double e = params.Radius - 0.5;
  if (!(e > 1)) throw std::runtime_error("The outer pupil radius is too small for DFTFringe export.");
  if (!(params.Diameter > 0)) throw std::runtime_error("The mirror/aperture diameter must be greater than zero.");
  const TDoubleImage& map = params.UseCorrected ? result.Corrected : result.Wavefront;
  const int w = Width(map), h = Height(map);
  if (w < 2 || h < 2) throw std::runtime_error("The wavefront map is unavailable or has invalid dimensions.");
  if (Height(result.Pupil) != h || Width(result.Pupil) != w)
    throw std::runtime_error("The mask dimensions do not match the exported map.");
  // Scaled with the outline so that the ratio of the two ellipses stays: an obstruction of 25 in a
  // Radius of 100 becomes 24.875 in e = 99.5, still a quarter.
  const double o = params.ObstructionRadius * e / params.Radius;

  std::string text;
  // 15 bytes fit a value such as -0.1234567890 (13 characters) with its CR LF. It is an estimate:
  // longer values just make the string grow.
  text.reserve(size_t(w) * size_t(h) * 15 + 256);
  const auto line = [&text](const std::string& item) {
    text += item;
    text += "\r\n";
  };
  line(std::to_string(w));
  line(std::to_string(h));
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c) {
      double waves = result.Pupil[r][c] != 0 ? map[r][c] / params.Lambda : 0;
      if (!std::isfinite(waves)) waves = 0;
      line(WftNumber(waves));
    }
  line("outside ellipse " + WftNumber(params.CenterX) + " " + WftNumber(params.CenterY) + " " + WftNumber(e) + " " +
       WftNumber(e));
  if (o > 0)
    line("obstruction ellipse " + WftNumber(params.ObstructionCenterX) + " " + WftNumber(params.ObstructionCenterY) +
         " " + WftNumber(o) + " " + WftNumber(o));
  line("DIAM " + WftNumber(params.Diameter));
  line("ROC " + WftNumber(params.Roc));
  line("Lambda " + WftNumber(params.Lambda));
  if (params.WriteTrailer) line("Do Not use null1");
  return text;
}

void WriteWft(const std::string& fileName, const TWavefrontResult& result, const TWftExportParams& params) {
  // Built outside the try block, so a failed check keeps its own message and is not reworded as a
  // write error.
  const std::string text = WftText(result, params);
  try {
    WriteFileReplacing(fileName, text);
  } catch (const std::runtime_error& e) {
    // The message names the file as the user gave it; the reason is the helper's.
    const std::string what = e.what();
    // The last ": " is taken because a path in the message may contain one itself. Without any,
    // the whole message serves as the reason.
    const size_t colon = what.rfind(": ");
    throw std::runtime_error(StrFormat("Cannot write \"%s\": %s.", fileName.c_str(),
                                       colon == std::string::npos ? what.c_str() : what.c_str() + colon + 2));
  }
}

TWftExportParams RonchiWftParams(const TWavefrontResult& map, const TRonchiInstrument& instrument) {
  const int w = Width(map.Wavefront), h = Height(map.Wavefront);
  TWftExportParams params;
  params.Diameter = instrument.Aperture;
  params.Roc = 2 * instrument.FocalLength;
  params.Lambda = instrument.Wavelength;
  params.CenterX = (w - 1) * 0.5;
  params.CenterY = (h - 1) * 0.5;
  // The shorter side sets the circle: 200 x 180 px gives the centre (99.5, 89.5) and a Radius of
  // 89.5, which reaches the first and last row.
  params.Radius = (std::min(w, h) - 1) * 0.5;
  params.ObstructionCenterX = params.CenterX;
  params.ObstructionCenterY = params.CenterY;
  params.ObstructionRadius = instrument.Obstruction * params.Radius;
  params.UseCorrected = true;
  params.WriteTrailer = true;
  return params;
}

TWavefrontResult RonchiWftMap(const TRonchiFitResult& fit, double obstruction) {
  const TWavefrontResult& map = fit.MapResult;
  const int side = Width(map.Wavefront);
  if (side != Height(map.Wavefront) || side < 16 || fit.Modes.empty()) return map;
  // The aberrations the result's map left out are those whose coefficients it did not include.
  bool removeComa = false, removeAstigmatism = false, removeSpherical = false;
  // M is taken without its sign, so both orientations of a term count, and one left-out
  // coefficient is enough to remove the pair.
  for (const TZernikeCoefficient& c : map.Coefficients) {
    if (c.Included) continue;
    removeComa |= c.N == 3 && std::abs(c.M) == 1;
    removeAstigmatism |= c.N == 2 && std::abs(c.M) == 2;
    removeSpherical |= c.N == 4 && c.M == 0;
  }
  // Radius depends on the grid size alone, so the other instrument values can stay at their
  // defaults here.
  const double ellipse = RonchiWftParams(map, {.Obstruction = obstruction}).Radius - 0.5;
  return EvaluateWavefront(fit.Modes, obstruction, side, removeComa, removeAstigmatism, removeSpherical, ellipse);
}

void ExportRonchiWft(const std::string& fileName, const TRonchiFitResult& fit, const TRonchiInstrument& instrument) {
  const TWavefrontResult& map = fit.MapResult;
  if (Width(map.Wavefront) < 2 || Height(map.Wavefront) < 2) throw std::runtime_error("No Ronchi wavefront to export.");
  // The parameters come from the fit's own map, yet suit the evaluated one, because RonchiWftMap
  // keeps the grid size.
  WriteWft(fileName, RonchiWftMap(fit, instrument.Obstruction), RonchiWftParams(map, instrument));
}
