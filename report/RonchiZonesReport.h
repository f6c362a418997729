#pragma once
// The zonal readings and the surface profile of a result in the protocol
// text, the result file and two pictures: the zonal plot (each zone's
// departure from the target with its uncertainty inside the tolerance band)
// and the profile (surface error against the zone radius with its band).

#include <QImage>
#include <QSize>

#include <string>
#include <vector>

#include "fit/RonchiZones.h"
#include "report/RonchiProtocol.h"

// Zonal readings (the instrument's zone mask: its ZoneEdgesMm, or the
// Couder zones when it has none) and the profile of a result; the
// uncertainties are the validation's totals when validated. Both invalid
// when the result has no measured mode; the readings invalid for a lens.
struct TRonchiZonesReport {
  TRonchiZonalResult Zonal;
  TRonchiSurfaceProfile Profile;
};
TRonchiZonesReport BuildZonesReport(const TRonchiFitResult& fit, const TRonchiInstrument& instrument, bool validated,
                                    const TRonchiValidationResult& validation);

// Appends the ZONAL READINGS and SURFACE PROFILE sections (each after an
// empty line); for a lens the one line kZonesOfMirrorsOnly in place of the
// readings and a WAVEFRONT PROFILE; nothing when the result has no measured
// mode.
void ZonesProtocolLines(const TRonchiReportInput& input, std::vector<std::string>& lines);

// The zonal table of one source: a header, one line per zone (tab
// separated), the common shift.
std::vector<std::string> ZonalReadingLines(const TRonchiZonalResult& zonal, bool movingSource);

// The window's zonal table for one source: one row per zone with the
// columns kZoneGridColumns; readings in mm beyond R (the caption says so)
// with four decimals, Decimal as separator. Column kZoneGridStretch, the
// departure, takes the width the others leave.
inline const std::vector<std::string> kZoneGridColumns{"Zone", "Edges [mm]", "Target", "Measured",
                                                       "Departure", "Tolerance", "Pass/fail"};
inline const std::vector<int> kZoneGridWidths{44, 90, 70, 80, 130, 80, 70};
constexpr int kZoneGridStretch = 4;
std::vector<std::vector<std::string>> ZoneGridRows(const TRonchiZonalResult& zonal, bool movingSource, char decimal);
// The line above the table: mirror, mask, source, the unit of the readings,
// the common shift and the verdict of that source; the reason when there
// are no readings.
std::string ZoneGridCaption(const TRonchiZonalResult& zonal, bool movingSource, char decimal);

// The "zones" and "profile" members of the result file, each line indented by
// two blanks and ending in ",\n"; for a lens "zones_note" (kZonesOfMirrorsOnly)
// in place of "zones" and a profile of "wavefront_nm" and
// "astigmatism_wavefront_nm" in place of "surface_nm" and
// "astigmatism_surface_nm"; empty when the result has no measured mode.
std::string ZonesJsonMembers(const TRonchiFitResult& fit, const TRonchiInstrument& instrument, bool validated,
                             const TRonchiValidationResult& validation);

// The zonal plot for the set-up's source: zone radius across, the departure
// from the target's reading (mm) up, the tolerance band shaded, each zone's
// departure with its 1-sigma bar, green inside and red outside the band.
// Null without readings or for an empty size. Needs a QGuiApplication.
QImage DrawZonalPlot(const TRonchiZonalResult& zonal, QSize size);
// The profile: surface error (nm, waves on the right axis; the wavefront
// error for a lens's Wavefront profile) against the radius with its 1-sigma
// band and the astigmatism in words. With a turned edge in Edge: the outer
// zone shaded from where the departure begins, the profile carried on to the
// rim by the edge's departure (half of it on a surface: the departure is of
// the wavefront) in red, and the departure in words. Null without a profile
// or for an empty size.
QImage DrawSurfaceProfile(const TRonchiSurfaceProfile& profile, QSize size, const TRonchiEdgeReport& edge = {});
// The label of a turned edge on the profile: "turned-down edge -80 nm of
// surface (-160 nm of wavefront) from 0.93 of the radius", for a wavefront
// profile "turned-down edge -160 nm of wavefront from 0.93 of the radius";
// empty without one.
std::string ProfileEdgeLabel(const TRonchiEdgeReport& edge, bool wavefront = false);

// Sizes of the two pictures in the protocol files, px.
constexpr int kZonesPictureWidth = 640, kZonesPictureHeight = 420;
