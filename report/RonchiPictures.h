#pragma once
// The result pictures: wavefront map with colour bar, PSF and MTF plot.
//
// Every picture is drawn off-screen with QPainter into a QImage of the size of
// the control that will show it (QImage::Format_RGB32, 24-bit colour), so the
// command line draws them without a window. A picture that cannot be drawn (no
// pupil, no PSF, no MTF, an empty size) is returned as a null QImage: the
// window clears its control, the protocol leaves the picture out.
//
// The pictures with text (map and MTF plot) need a QGuiApplication (the
// "offscreen" platform is enough); text is set in Liberation Sans, which is
// metric-compatible with Arial. The PSF picture has no text.

#include "core/RoddierCore.h"
#include "fit/RonchiFit.h"
#include "fit/RonchiWavefront.h"
#include "measure/RonchiGeometry.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QSize>

#include <optional>
#include <span>
#include <string>

// Window background behind the map and its colour bar (the classic button face
// grey); the window passes its palette colour instead.
inline const QColor kPictureBackground{240, 240, 240};

struct TRonchiRgb {
  int R = 0, G = 0, B = 0;  // 0..255
  bool operator==(const TRonchiRgb&) const = default;
};

// Colour of the map scale at T in [0, 1] (limited to it; NaN counts as 0):
// blue (0), cyan (0.25), green (0.5), yellow (0.75), red (1).
TRonchiRgb MapColour(double T);

// Where the map, its colour bar and the label column sit in a picture.
struct TWavefrontMapLayout {
  bool HasColourBar = false;
  QRect Map;          // the square map area
  QRect ColourBar;    // empty without a colour bar
  int LabelColumn = 0;  // width of the tick and label column right of the bar, px
  int Scale = 1;        // s: margins and font grow with it
  int FontPixels = 13;  // label font height, px
  bool operator==(const TWavefrontMapLayout&) const = default;
};

// Layout of a map picture of Size at Scale (values below 1 count as 1) whose
// widest colour-bar label is WidestLabel pixels wide: margin 8s, bar 24s, gap
// 9s between map and bar, label column at least 62s; without room for a map
// of 32s beside the bar the map fills the picture without bar and margins.
TWavefrontMapLayout WavefrontMapLayout(QSize Size, int Scale, int WidestLabel);

// Unit of the map's colour scale: nanometres of wavefront or waves (the
// wavefront divided by the wavelength).
enum class TMapUnit { Nanometres, Waves };
struct TMapScale {
  TMapUnit Unit = TMapUnit::Nanometres;
  double Wavelength = 0;  // nm; waves need a positive one (else nm are shown)
  bool operator==(const TMapScale&) const = default;
};
// A colour-bar label: "12.3 nm" or "0.022 waves" (wavefront error).
QString MapScaleLabel(double valueNm, const TMapScale& scale);
// "nm" / "waves": the names under which the unit is remembered; unknown names give nm.
const char* MapUnitName(TMapUnit unit);
TMapUnit MapUnitFromName(const std::string& name);

// The layout DrawWavefrontMap uses for Result (labels measured in the label
// font); nullopt when the map cannot be drawn.
std::optional<TWavefrontMapLayout> WavefrontMapLayout(const TWavefrontResult& Result, QSize Size, bool UseCorrected,
                                                      int Scale, const TMapScale& MapScale = {});

// The wavefront map (Corrected when UseCorrected and Corrected matches
// Wavefront in size, else Wavefront) with its colour bar and six labels in
// the unit of MapScale. Every map pixel is interpolated between the grid's
// samples (bilinear over the pupil samples around it, the pupil's edge where
// the interpolated mask crosses one half), so the map is smooth at any size.
// Null image without pupil pixels or for an empty Size.
QImage DrawWavefrontMap(const TWavefrontResult& Result, QSize Size, bool UseCorrected = true, int Scale = 1,
                        const QColor& Background = kPictureBackground, const TMapScale& MapScale = {});

// Marks a turned edge on a map that DrawWavefrontMap drew of Result with the
// same UseCorrected and Scale: a dashed circle where the departing zone
// begins and "turned-down edge -160 nm of wavefront" (or turned-up; in waves
// with a Waves scale) along the map's
// lower edge. Nothing without a turned edge or on a null image.
void DrawOuterZone(QImage& Map, const TWavefrontResult& Result, const TRonchiEdgeReport& Edge,
                   bool UseCorrected = true, int Scale = 1, const TMapScale& MapScale = {});

// Central window of a square PSF shown at a zoom: first sample and side.
struct TPsfWindow {
  int Start = 0;
  int Side = 0;
  bool operator==(const TPsfWindow&) const = default;
};

// Window side round(384 / Zoom) limited to 48 .. PsfSide, made even, centred.
// Zoom <= 0 (or NaN) counts as 1, above 16 as 16.
TPsfWindow PsfWindow(int PsfSide, double Zoom);

// Angular scale of a PSF and of its MTF, from the aperture and the wavelength.
struct TOpticsScale {
  bool Valid = false;
  double ArcsecPerSample = 0;   // PSF sample pitch on the sky
  double AiryArcsec = 0;        // radius of the first dark ring, 1.22 lambda / D
  double CutoffPerArcsec = 0;   // MTF cut-off D / lambda, cycles per arcsec
  double CutoffPerMm = 0;       // the same at the focus, lines per mm (1 / (lambda N)); 0 without a focal length
  bool operator==(const TOpticsScale&) const = default;
};
// The scale of Data computed from Result's pupil (the PSF's FFT grid holds
// the pupil's diameter in wavefront samples: one PSF sample is
// lambda / (G delta) with delta = D / diameter). Invalid without a PSF, an
// aperture or a wavelength.
TOpticsScale OpticsScale(const TOpticalAnalysisData& Data, const TWavefrontResult& Result, double ApertureMm,
                         double WavelengthNm, double FocalLengthMm = 0);
// Length of a scale bar: the largest of 1, 2, 5 x 10^k arcsec not above MaxArcsec (0 for MaxArcsec <= 0).
double ScaleBarArcsec(double maxArcsec);

// The PSF on a logarithmic grey scale, log(1 + v), stretched over the window.
// With a valid Scale: the Airy radius as a dashed circle around the centre,
// a scale bar in arcsec and its label. Null image when the PSF is not square
// or smaller than 2 x 2.
QImage DrawPsf(const TDoubleImage& Psf, QSize Size, double Zoom = 2, const TOpticsScale& Scale = {});

// The MTF plot: theoretical (blue, dashed) and measured (red) curves over
// the normalised frequency, grid, labels and legend. Uses the first
// min(sizes) points; null image below 2 points or for an empty Size.
QImage DrawMtfPlot(std::span<const double> Frequencies, std::span<const double> TheoreticalMtf,
                   std::span<const double> MeasuredMtf, QSize Size);

// With a valid Scale a second row of labels gives the frequencies in cycles
// per arcsec, and the axis title the cut-off at the focus in lines per mm.
// PixelRatio > 1 draws the same plot PixelRatio times finer (a picture of
// Size x PixelRatio pixels, for a magnified view).
QImage DrawMtfPlot(std::span<const double> Frequencies, std::span<const double> TheoreticalMtf,
                   std::span<const double> MeasuredMtf, QSize Size, const TOpticsScale& Scale,
                   double PixelRatio = 1);

// The MTF plot of Data; null image unless Data is valid with at least 2 frequencies.
QImage DrawMtfPlot(const TOpticalAnalysisData& Data, QSize Size, const TOpticsScale& Scale = {},
                   double PixelRatio = 1);

// The measured image of Frame stretched from its 0.5 % to its 99.8 % level in
// grey, with the pupil circle (red), the analysed radius 0.8 r (orange) and,
// when a line period was found, the line normal through the centre with one
// period marked across it (yellow); lines min(w, h) / 400 px wide, at least 1.
// Pixel (i, j) covers [i, i+1) x [j, j+1), so the measured centre lies at
// +0.5. The vanes of Spider, when it has any, are outlined in cyan from the
// centre to the rim. Null for an empty image or when memory is short.
QImage DrawMeasurementOverlay(const TRonchiFrame& frame, const TRonchiSpider& spider = {});

// Liberation Sans (fonts-liberation2) at a pixel size, as Qt's fontconfig
// font database finds it; the "offscreen", xcb and wayland platforms use that
// database, the plain "minimal" one has no fonts and draws no text.
QFont PictureFont(int PixelSize);
