/*
 * Presents the zonal readings and the radial profile of a fit as protocol text, grid rows, JSON
 * members and two plots. BuildZonesReport derives both from the fitted figure, and the protocol
 * and JSON writers call it themselves, so they share one way of choosing the target. The grid,
 * caption and drawing functions take a finished result instead. Readings exist for a moving and
 * for a fixed source; text and JSON give both, while the zonal plot shows the one the mirror is
 * set up with. A report is made only when the fit measured at least one mode.
 */
#include "report/RonchiZonesReport.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "core/RonchiJson.h"
#include "core/RonchiText.h"
#include "report/RonchiPictures.h"
#include "report/RonchiPlotFrame.h"
#include "report/RonchiReport.h"
#include "report/RonchiResultText.h"

namespace {

// False for an empty list as well. The report, the protocol section and the JSON members all
// depend on this test, so they appear or stay away together.
bool AnyMeasured(const TRonchiFitResult& fit) {
  return std::any_of(fit.ModeMeasured.begin(), fit.ModeMeasured.end(), [](bool b) { return b; });
}

std::string Mm(double v) { return FormatFixed(v, 4); }

// Writes the inner edge of the first zone and then only outer edges, which relies on neighbouring
// zones sharing an edge: zones 20-60 and 60-90 give "20.0 60.0 90.0".
std::string EdgesText(const TRonchiZonalResult& zonal) {
  std::string text;
  for (size_t k = 0; k < zonal.Zones.size(); ++k) {
    if (k == 0) text += FormatFixed(zonal.Zones[k].Inner, 1);
    text += " " + FormatFixed(zonal.Zones[k].Outer, 1);
  }
  return text;
}

// Appends to the caller's lines, with tabs between the columns. The flag selects the reading and
// the common shift together; mixing the two sources would make target, measured and departure
// disagree with the shift printed below them.
void ReadingTable(const TRonchiZonalResult& zonal, bool moving, std::vector<std::string>& lines) {
  lines.push_back(moving ? "Source moving with the knife:" : "Source fixed at R:");
  lines.push_back("Zone\tEdges [mm]\tRadius [mm]\tTarget\tMeasured\tDeparture\t1-sigma\tTolerance\tVerdict");
  for (size_t k = 0; k < zonal.Zones.size(); ++k) {
    const TRonchiZone& z = zonal.Zones[k];
    const TRonchiZoneReading& r = moving ? z.Moving : z.Fixed;
    // A plus sign is put before departures of zero or more; negative ones bring their own minus.
    // The sigma column is that of the departure, not of the measured reading.
    lines.push_back(std::to_string(k + 1) + "\t" + FormatFixed(z.Inner, 1) + "-" + FormatFixed(z.Outer, 1) + "\t" +
                    FormatFixed(z.Radius, 1) + "\t" + Mm(r.Target) + "\t" + Mm(r.Measured) + "\t" + (r.Difference >= 0 ? "+" : "") + Mm(r.Difference) + "\t" +
                    Mm(r.DifferenceSigma) + "\t" + Mm(r.Tolerance) + "\t" + (r.Pass ? "pass" : "FAIL"));
  }
  lines.push_back("Common shift of the readings [mm]: " + Mm(moving ? zonal.ShiftMoving : zonal.ShiftFixed) +
                  " (defocus is not measured: the zero of the knife is free)");
}


// Carries both sigmas, the one of the measured reading and the one of the departure, where the
// text table has room for the latter only. The numbers go in unrounded by this function.
std::string ReadingJson(const TRonchiZoneReading& r) {
  return TJsonObject()
      .Number("target_mm", r.Target)
      .Number("measured_mm", r.Measured)
      .Number("measured_sigma_mm", r.Sigma)
      .Number("departure_mm", r.Difference)
      .Number("departure_sigma_mm", r.DifferenceSigma)
      .Number("tolerance_mm", r.Tolerance)
      .Bool("pass", r.Pass)
      .Text();
}

}  // namespace

std::vector<std::string> ZonalReadingLines(const TRonchiZonalResult& zonal, bool movingSource) {
  std::vector<std::string> lines;
  ReadingTable(zonal, movingSource, lines);
  return lines;
}

TRonchiZonesReport BuildZonesReport(const TRonchiFitResult& fit, const TRonchiInstrument& instrument, bool validated,
                                    const TRonchiValidationResult& validation) {
  TRonchiZonesReport report;
  if (!AnyMeasured(fit)) return report;
  // The span only points into the validation, which has to outlive the call below. Without a
  // validation it is empty, so no unvalidated totals are handed on as uncertainties.
  const std::span<const double> total =
      validated ? std::span<const double>(validation.Total) : std::span<const double>();
  const TRonchiFigure figure = FigureOfFit(fit, total);
  // The result says how it was fitted: at the centre against its target conic, else at focus.
  TRonchiInstrument fitted = instrument;
  // Geometry and conic come from the fit and override the instrument's own, so an instrument whose
  // settings differ from those of the fit does not change the target the figure is read against.
  // The zone edges are still taken from the instrument passed in.
  fitted.TestGeometry = fit.Conic.Active ? kTestAtCentre : kTestAtFocus;
  if (fit.Conic.Active) fitted.ConicConstant = fit.Conic.TargetConic;
  const TRonchiMirror mirror = MirrorOfInstrument(fitted);
  report.Zonal = ZonalReadings(figure, mirror, instrument.ZoneEdgesMm);
  report.Profile = SurfaceProfile(figure, mirror, 21);
  return report;
}

// Gives seven cells per zone, with the departure and its sigma sharing one cell, for example
// "+0.0120 +- 0.0040". An invalid result gives no rows; ZoneGridCaption then supplies the message
// that says why.
std::vector<std::vector<std::string>> ZoneGridRows(const TRonchiZonalResult& zonal, bool moving, char decimal) {
  std::vector<std::vector<std::string>> rows;
  if (!zonal.Valid) return rows;
  for (size_t k = 0; k < zonal.Zones.size(); ++k) {
    const TRonchiZone& z = zonal.Zones[k];
    const TRonchiZoneReading& r = moving ? z.Moving : z.Fixed;
    rows.push_back({std::to_string(k + 1), DecimalFormat(decimal, "%.1f - %.1f", z.Inner, z.Outer),
                    DecimalFormat(decimal, "%.4f", r.Target), DecimalFormat(decimal, "%.4f", r.Measured),
                    DecimalFormat(decimal, "%+.4f +- %.4f", r.Difference, r.DifferenceSigma),
                    DecimalFormat(decimal, "+- %.4f", r.Tolerance), r.Pass ? "pass" : "FAIL"});
  }
  return rows;
}

std::string ZoneGridCaption(const TRonchiZonalResult& zonal, bool moving, char decimal) {
  if (!zonal.Valid) return zonal.Message;
  // Counted here for the source being shown, since the grid can show either one, while Passed is
  // reported elsewhere as the verdict for the source as set up.
  int failed = 0;
  for (const TRonchiZone& z : zonal.Zones) failed += (moving ? z.Moving.Pass : z.Fixed.Pass) ? 0 : 1;
  const TRonchiMirror& m = zonal.Mirror;
  std::string text = DecimalFormat(decimal, "R %.1f mm, f/%.2f, ", m.RocMm, zonal.FRatio) +
                     (m.AtCentre ? DecimalFormat(decimal, "target conic %.4f", m.Conic) : std::string("target the paraboloid")) +
                     "; " + std::to_string(zonal.Zones.size()) + (zonal.DefaultMask ? " Couder zones" : " zones as given") +
                     "; " + (moving ? "moving" : "fixed") + " source" +
                     (moving == m.SourceMoves ? " (as set up)" : "") +
                     DecimalFormat(decimal, "; readings in mm beyond R, common shift %+.4f mm: ",
                                   moving ? zonal.ShiftMoving : zonal.ShiftFixed);
  return text + (failed == 0 ? "every zone within the tolerance" : std::to_string(failed) + " zone(s) outside the tolerance");
}

void ZonesProtocolLines(const TRonchiReportInput& input, std::vector<std::string>& lines) {
  if (!AnyMeasured(input.Fit)) return;
  const TRonchiInstrument& instrument = input.Options.Instrument;
  const TRonchiZonesReport report = BuildZonesReport(input.Fit, instrument, input.Validated, input.Validation);
  const TRonchiZonalResult& zonal = report.Zonal;
  lines.push_back("");
  // The lens test comes before the validity test, so a lens gets its message alone, without the
  // heading of a section that does not apply to it. The profile further down is written in all
  // three cases if it is valid.
  if (zonal.Mirror.Lens) {
    lines.push_back(zonal.Message);  // the section is left out: a lens has no zones to read
  } else if (!zonal.Valid) {
    lines.push_back("ZONAL READINGS (the equivalent knife-edge readings of a zonal test, mm beyond the radius R)");
    lines.push_back(zonal.Message);
  } else {
    lines.push_back("ZONAL READINGS (the equivalent knife-edge readings of a zonal test, mm beyond the radius R)");
    const TRonchiMirror& m = zonal.Mirror;
    lines.push_back("Mirror: R " + FormatFixed(m.RocMm, 1) + " mm, " +
                    (m.AtCentre ? "target conic " + FormatFixed(m.Conic, 4)
                                : std::string("target the paraboloid of R = 2 f (tested at focus)")) +
                    ", f/" + FormatFixed(zonal.FRatio, 2));
    lines.push_back("Zone mask: " + std::to_string(zonal.Zones.size()) +
                    (zonal.DefaultMask ? " Couder zones of equal area" : " zones as given") + ", edges [mm]: " +
                    EdgesText(zonal) + "; a zone reads at the mean of its edges");
    // Both sources are listed whatever the set-up; the verdict at the end of the section is for
    // the source in use.
    ReadingTable(zonal, true, lines);
    ReadingTable(zonal, false, lines);
    lines.push_back("Departure: measured - target - the common shift; its 1-sigma is also the measured reading's "
                    "against the other zones.");
    lines.push_back("Tolerance: the rays of each zone within the Airy radius 1.22 lambda N = " +
                    FormatFixed(zonal.AiryRadiusMm * 1000, 2) + " um at focus; a moving-source band of " +
                    "1.22 lambda N R / h, twice that for a fixed source.");
    // Collects the numbers of the failed zones counted from 1, as in the table: zones 2 and 4 give
    // "2, 4". The text is used only when the zonal test as a whole has not passed.
    std::string failed;
    for (size_t k = 0; k < zonal.Zones.size(); ++k) {
      const TRonchiZone& z = zonal.Zones[k];
      if (!(m.SourceMoves ? z.Moving.Pass : z.Fixed.Pass)) failed += (failed.empty() ? "" : ", ") + std::to_string(k + 1);
    }
    lines.push_back(std::string("Zonal test (") + (m.SourceMoves ? "moving" : "fixed") + " source, as set up): " +
                    (zonal.Passed ? "every zone within the tolerance" : "zones " + failed + " outside the tolerance"));
  }
  const TRonchiSurfaceProfile& p = report.Profile;
  // Leaves before the astigmatism line too, since that line is taken from the profile.
  if (!p.Valid) return;
  lines.push_back("");
  if (p.Wavefront) {
    lines.push_back("WAVEFRONT PROFILE (rotationally symmetric wavefront error, nm of wavefront; piston and defocus "
                    "removed; a lens has no single surface to profile)");
    lines.push_back("Radius [mm]\tWavefront [nm]\t1-sigma [nm]\tWavefront [waves]");
  } else {
    lines.push_back("SURFACE PROFILE (rotationally symmetric surface error, nm of surface; piston and defocus removed)");
    lines.push_back("Radius [mm]\tSurface [nm]\t1-sigma [nm]\tSurface [waves]");
  }
  // Prints every second radius. For the 21 radii asked for in BuildZonesReport that is 11 rows,
  // with the centre-most and the outermost radius both kept, because the last index, 20, is even.
  for (size_t k = 0; k < p.RadiusMm.size(); k += 2)
    lines.push_back(FormatFixed(p.RadiusMm[k], 1) + "\t" + FormatFixed(p.SurfaceNm[k], 1) + "\t" +
                    FormatFixed(p.SigmaNm[k], 1) + "\t" + FormatFixed(p.SurfaceNm[k] / p.Wavelength, 4));
  std::string astig = AstigmatismWords(p);
  if (const size_t degree = astig.find("\xC2\xB0"); degree != std::string::npos) astig.replace(degree, 2, " deg");
  if (p.HasAstigmatism)
    astig += " (+- " + FormatFixed(p.AstigmatismSigmaNm, 1) +
             " nm; RMS amplitude, axis of the high diameter from the map's x axis towards its y axis)";
  lines.push_back("Astigmatism: " + astig);
}

std::string ZonesJsonMembers(const TRonchiFitResult& fit, const TRonchiInstrument& instrument, bool validated,
                             const TRonchiValidationResult& validation) {
  // An empty text means there is nothing to add. Otherwise the result is a run of member lines for
  // an enclosing object, not an object of its own.
  if (!AnyMeasured(fit)) return {};
  const TRonchiZonesReport report = BuildZonesReport(fit, instrument, validated, validation);
  TJsonObject members(TJsonObject::TLayout::Lines);
  const TRonchiZonalResult& z = report.Zonal;
  if (z.Valid) {
    TJsonObject zones;
    zones.Number("roc_mm", z.Mirror.RocMm);
    // At focus the target is always the paraboloid; the conic is a centre test's.
    if (z.Mirror.AtCentre) zones.Number("target_conic", z.Mirror.Conic);
    std::vector<std::string> list;
    for (const TRonchiZone& zone : z.Zones)
      list.push_back(TJsonObject()
                         .Number("inner_mm", zone.Inner)
                         .Number("outer_mm", zone.Outer)
                         .Number("radius_mm", zone.Radius)
                         .Value("moving", ReadingJson(zone.Moving))
                         .Value("fixed", ReadingJson(zone.Fixed))
                         .Text());
    zones.Number("f_ratio", z.FRatio)
        .Number("airy_radius_mm", z.AiryRadiusMm)
        .Number("shift_moving_mm", z.ShiftMoving)
        .Number("shift_fixed_mm", z.ShiftFixed)
        .Bool("source_moves", z.Mirror.SourceMoves)
        .Bool("passed", z.Passed)
        .Bool("couder_mask", z.DefaultMask)
        .Value("zones", JsonBlockList(list));
    members.Value("zones", zones.Text());
  } else if (z.Mirror.Lens) {
    // Only a lens leaves a note; zones that are invalid for another reason add no member here, and
    // the profile below is still written if valid.
    members.String("zones_note", z.Message);
  }
  const TRonchiSurfaceProfile& p = report.Profile;
  if (p.Valid) {
    const auto list = [](const TDoubleVector& v) {
      std::vector<std::string> items;
      for (double value : v) items.push_back(JsonNumber(value));
      return JsonList(items);
    };
    // The key names follow the kind of profile, so nanometres of wavefront cannot be read as
    // nanometres of surface. When there is no astigmatism, NAN is passed in place of the stored
    // numbers, which would otherwise look like a measurement.
    members.Value("profile", TJsonObject()
                                 .Value("radius_mm", list(p.RadiusMm))
                                 .Value(p.Wavefront ? "wavefront_nm" : "surface_nm", list(p.SurfaceNm))
                                 .Value("sigma_nm", list(p.SigmaNm))
                                 .Number(p.Wavefront ? "astigmatism_wavefront_nm" : "astigmatism_surface_nm",
                                         p.HasAstigmatism ? p.AstigmatismNm : NAN)
                                 .Number("astigmatism_sigma_nm", p.HasAstigmatism ? p.AstigmatismSigmaNm : NAN)
                                 .Number("astigmatism_axis_deg", p.HasAstigmatism ? p.AstigmatismAxisDeg : NAN)
                                 .String("astigmatism_words", AstigmatismWords(p))
                                 .Text());
  }
  return members.AsMemberLines();
}

// Draws the departures with error bars over the tolerance band. It relies on the zones running
// from the innermost to the outermost, as the first and last are used for the band and the scale.
// The result is null for an invalid or empty one and for sizes below 160 x 120 px.
QImage DrawZonalPlot(const TRonchiZonalResult& zonal, QSize size) {
  if (!zonal.Valid || zonal.Zones.empty() || size.width() < 160 || size.height() < 120) return {};
  const bool moving = zonal.Mirror.SourceMoves;
  const auto reading = [&](const TRonchiZone& z) -> const TRonchiZoneReading& { return moving ? z.Moving : z.Fixed; };
  double extent = 0;
  for (const TRonchiZone& z : zonal.Zones)
    extent = std::max(extent, std::abs(reading(z).Difference) + reading(z).DifferenceSigma);
  // The band widens towards the centre without bound: show it up to three
  // times its width at the outer zone, or further when a zone lies beyond.
  const double outerTolerance = reading(zonal.Zones.back()).Tolerance;
  // The factor 1.15 keeps the error bars off the frame. With an outer tolerance of 0.05 mm, a
  // largest departure plus sigma of 0.10 gives 0.115 against 0.15, so the axis ends at 0.15; one
  // of 0.20 moves it to 0.23.
  extent = std::max(extent * 1.15, 3 * outerTolerance);
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(PictureFont(12));
  const QFontMetrics metrics = painter.fontMetrics();
  TRonchiPlot plot;
  plot.Area = PlotAreaIn(size, metrics);
  plot.X0 = 0;
  plot.X1 = zonal.Mirror.ApertureMm / 2;
  plot.Y0 = -extent;
  plot.Y1 = extent;
  // Tolerance band: 1.22 lambda N R / h (x 2 for a fixed source), from the
  // innermost zone's inner edge out to the rim.
  const double toleranceAtUnit = reading(zonal.Zones.front()).Tolerance * zonal.Zones.front().Radius;
  QPolygonF band;
  // Starts at no less than 2 % of the rim radius, because a mask may begin at 0, where the band's
  // 1 / h has no value. A rim at 100 mm gives 2 mm.
  const double h0 = std::max(zonal.Zones.front().Inner, 0.02 * plot.X1);
  for (int k = 0; k <= 100; ++k) {
    const double h = h0 + (plot.X1 - h0) * k / 100;
    band << QPointF(plot.X(h), plot.Y(std::min(toleranceAtUnit / h, extent)));
  }
  // Returns along the lower edge from the rim inwards, so the outline closes without crossing
  // itself. Both edges are cut off at the axis limit, beyond which the band would leave the plot
  // area near the centre.
  for (int k = 100; k >= 0; --k) {
    const double h = h0 + (plot.X1 - h0) * k / 100;
    band << QPointF(plot.X(h), plot.Y(-std::min(toleranceAtUnit / h, extent)));
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(214, 236, 214));
  painter.drawPolygon(band);
  // Drawn after the band, so that the filled area does not cover the frame and its labels.
  DrawPlotFrame(painter, plot, "zone radius [mm]", "departure from the target's reading [mm]",
            std::string(moving ? "moving source" : "fixed source") + (zonal.Passed ? ": within tolerance" : ": outside tolerance"));
  painter.setPen(QPen(QColor(128, 128, 128), 1, Qt::DashLine));
  painter.drawLine(QPointF(plot.Area.left(), plot.Y(0)), QPointF(plot.Area.right(), plot.Y(0)));
  QPolygonF curve;
  for (const TRonchiZone& z : zonal.Zones) curve << QPointF(plot.X(z.Radius), plot.Y(reading(z).Difference));
  painter.setPen(QPen(QColor(40, 40, 40), 1.5));
  painter.drawPolyline(curve);
  for (size_t k = 0; k < zonal.Zones.size(); ++k) {
    const TRonchiZone& z = zonal.Zones[k];
    const TRonchiZoneReading& r = reading(z);
    const QColor colour = r.Pass ? QColor(0, 140, 0) : QColor(210, 0, 0);
    const double x = plot.X(z.Radius), y = plot.Y(r.Difference);
    painter.setPen(QPen(QColor(150, 150, 150), 1));
    // The grey bar spans the zone from edge to edge at the height of its reading; the dot and
    // error bar sit at the zone's radius.
    painter.drawLine(QPointF(plot.X(z.Inner), y), QPointF(plot.X(z.Outer), y));
    painter.setPen(QPen(colour, 2));
    const double top = plot.Y(std::min(r.Difference + r.DifferenceSigma, extent));
    const double bottom = plot.Y(std::max(r.Difference - r.DifferenceSigma, -extent));
    painter.drawLine(QPointF(x, top), QPointF(x, bottom));
    painter.drawLine(QPointF(x - 4, top), QPointF(x + 4, top));
    painter.drawLine(QPointF(x - 4, bottom), QPointF(x + 4, bottom));
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(x, y), 4, 4);
    painter.setPen(QPen(Qt::black, 1));
    // Half the text width is taken off, so the zone number stands centred under its dot, just
    // above the lower edge of the plot.
    painter.drawText(QPointF(x - metrics.horizontalAdvance(QString::number(k + 1)) / 2.0, plot.Area.bottom() - 4),
                     QString::number(k + 1));
  }
  return image;
}

// The departure is stored in wavefront, and a mirror's surface error is half of that: -120 nm from
// 0.92 reads "turned-down edge -60 nm of surface (-120 nm of wavefront) from 0.92 of the radius".
// The text is empty unless an edge was both measured and found.
std::string ProfileEdgeLabel(const TRonchiEdgeReport& edge, bool wavefront) {
  if (!edge.Measured || !edge.Found) return {};
  if (wavefront)
    return StrFormat("%s edge %.0f nm of wavefront from %.2f of the radius",
                     edge.DepartureNm < 0 ? "turned-down" : "turned-up", edge.DepartureNm, edge.ZoneStart);
  return StrFormat("%s edge %.0f nm of surface (%.0f nm of wavefront) from %.2f of the radius",
                   edge.DepartureNm < 0 ? "turned-down" : "turned-up", edge.DepartureNm / 2, edge.DepartureNm,
                   edge.ZoneStart);
}

// Draws the profile with its 1-sigma band, the turned edge if there is one, and a second axis in
// waves. The range of the left axis has to be settled first, edge included, since all later
// positions are computed from it.
QImage DrawSurfaceProfile(const TRonchiSurfaceProfile& profile, QSize size, const TRonchiEdgeReport& edge) {
  if (!profile.Valid || profile.RadiusMm.size() < 2 || size.width() < 160 || size.height() < 120) return {};
  // Starting both limits at 0 keeps the dashed zero line inside the plot even when the whole
  // profile lies on one side of it.
  double lo = 0, hi = 0;
  for (size_t k = 0; k < profile.RadiusMm.size(); ++k) {
    lo = std::min(lo, profile.SurfaceNm[k] - profile.SigmaNm[k]);
    hi = std::max(hi, profile.SurfaceNm[k] + profile.SigmaNm[k]);
  }
  // The turned edge: from the profile at the zone's start to the profile at
  // the rim plus the wavefront's departure there (half of it on a surface).
  const double edgeNm = profile.Wavefront ? edge.DepartureNm : edge.DepartureNm / 2;
  // A zone starting at the centre or at the rim is not drawn: the bend needs a stretch of radius
  // between its start and the rim.
  const bool turned = edge.Measured && edge.Found && edge.ZoneStart > 0 && edge.ZoneStart < 1;
  const double rim = profile.ApertureMm / 2;
  // Interpolates linearly between the neighbouring radii, which must ascend, and holds the end
  // values outside them. Radii 0, 5, 10 with 0, 4, 10 nm give at radius 7 t = 0.4 and 6.4 nm.
  const auto profileAt = [&](double radius) {
    const TDoubleVector& r = profile.RadiusMm;
    if (radius <= r.front()) return profile.SurfaceNm.front();
    for (size_t k = 1; k < r.size(); ++k)
      if (radius <= r[k]) {
        const double t = (radius - r[k - 1]) / (r[k] - r[k - 1]);
        return profile.SurfaceNm[k - 1] + t * (profile.SurfaceNm[k] - profile.SurfaceNm[k - 1]);
      }
    return profile.SurfaceNm.back();
  };
  // ZoneStart is a fraction of the rim radius: 0.9 on a 200 mm aperture is 90 mm.
  const double edgeStart = edge.ZoneStart * rim;
  const double edgeRimNm = profileAt(rim) + edgeNm;
  // The rim point lies off the profile by the edge's departure, so the limits are widened for it
  // before the axis is fixed.
  if (turned) {
    lo = std::min(lo, edgeRimNm);
    hi = std::max(hi, edgeRimNm);
  }
  // A flat profile would give an axis of no height. A range under 2 nm is widened by 1 nm on both
  // sides, so 0..0 becomes -1..1, and tiny errors are not blown up to full height.
  if (hi - lo < 2) {
    hi += 1;
    lo -= 1;
  }
  const double pad = 0.1 * (hi - lo);
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(PictureFont(12));
  const QFontMetrics metrics = painter.fontMetrics();
  TRonchiPlot plot;
  plot.Area = PlotAreaIn(size, metrics, 66, 3);
  plot.X0 = 0;
  plot.X1 = profile.ApertureMm / 2;
  plot.Y0 = lo - pad;
  plot.Y1 = hi + pad;
  QPolygonF band, curve;
  for (size_t k = 0; k < profile.RadiusMm.size(); ++k) {
    band << QPointF(plot.X(profile.RadiusMm[k]), plot.Y(profile.SurfaceNm[k] + profile.SigmaNm[k]));
    curve << QPointF(plot.X(profile.RadiusMm[k]), plot.Y(profile.SurfaceNm[k]));
  }
  // Goes back along the lower limit to close the band. The index is unsigned, so it is tested
  // before it is decremented; a test for k >= 0 would never end.
  for (size_t k = profile.RadiusMm.size(); k-- > 0;)
    band << QPointF(plot.X(profile.RadiusMm[k]), plot.Y(profile.SurfaceNm[k] - profile.SigmaNm[k]));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(200, 218, 245));
  painter.drawPolygon(band);
  DrawPlotFrame(painter, plot, "zone radius [mm]", profile.Wavefront ? "wavefront error [nm]" : "surface error [nm]",
                profile.Wavefront ? "rotationally symmetric wavefront error" : "rotationally symmetric surface error");
  painter.setPen(QPen(QColor(128, 128, 128), 1, Qt::DashLine));
  painter.drawLine(QPointF(plot.Area.left(), plot.Y(0)), QPointF(plot.Area.right(), plot.Y(0)));
  painter.setPen(QPen(QColor(0, 60, 170), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawPolyline(curve);
  if (turned) {
    const QColor red(200, 0, 0);
    // The fill is nearly transparent because it is laid over the curve and band already drawn.
    painter.fillRect(QRectF(QPointF(plot.X(edgeStart), plot.Area.top()), QPointF(plot.X(rim), plot.Area.bottom())),
                     QColor(255, 0, 0, 36));
    painter.setPen(QPen(red, 1, Qt::DashLine));
    painter.drawLine(QPointF(plot.X(edgeStart), plot.Area.top()), QPointF(plot.X(edgeStart), plot.Area.bottom()));
    // The edge as the images show it: a smooth bend from the zone's start to the rim's departure.
    QPolygonF bend;
    // The departure grows with the square of t, so the bend leaves the profile without a kink: for
    // -60 nm at the rim, halfway through the zone it is -15 nm. At t = 1 it meets the dot drawn at
    // the rim.
    for (int k = 0; k <= 16; ++k) {
      const double t = k / 16.0, r = edgeStart + t * (rim - edgeStart);
      bend << QPointF(plot.X(r), plot.Y(profileAt(r) + t * t * edgeNm));
    }
    painter.setPen(QPen(red, 2));
    painter.drawPolyline(bend);
    painter.setBrush(red);
    painter.drawEllipse(QPointF(plot.X(rim), plot.Y(edgeRimNm)), 3, 3);
    painter.setBrush(Qt::NoBrush);
    const QString label = QString::fromStdString(ProfileEdgeLabel(edge, profile.Wavefront));
    // A turned-down edge is labelled at the bottom of the plot, a turned-up one at the top.
    const double labelY = edge.DepartureNm < 0 ? plot.Area.bottom() - metrics.descent() - 4
                                               : plot.Area.top() + metrics.ascent() + 4;
    // Aligned to the right, but never starting left of the plot area, so a label too long for the
    // plot keeps its beginning.
    const double labelX = std::max(plot.Area.left() + 4, plot.Area.right() - metrics.horizontalAdvance(label) - 4);
    painter.fillRect(QRectF(labelX - 2, labelY - metrics.ascent(), metrics.horizontalAdvance(label) + 4,
                            metrics.height()), QColor(255, 255, 255, 210));
    painter.setPen(red);
    painter.drawText(QPointF(labelX, labelY), label);
  }
  // Right axis: waves (of surface, or of wavefront for a lens) at the wavelength.
  if (profile.Wavelength > 0) {
    painter.setPen(QPen(Qt::black, 1));
    // Converts the limits of the left axis, so both scales describe the same heights: at 550 nm
    // the tick 0.1 stands at 55 nm.
    const double w0 = plot.Y0 / profile.Wavelength, w1 = plot.Y1 / profile.Wavelength;
    const std::vector<double> ticks = PlotTicks(w0, w1, 6);
    // The spacing goes to the tick text along with the value; with fewer than two ticks there is
    // none to measure, and 1 is used.
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1;
    for (const double w : ticks) {
      const double y = plot.Y(w * profile.Wavelength);
      painter.drawLine(QPointF(plot.Area.right(), y), QPointF(plot.Area.right() + 4, y));
      painter.drawText(QPointF(plot.Area.right() + 7, y + metrics.ascent() / 2.0 - 1),
                       QString::fromStdString(PlotTickText(w, step)));
    }
    const QString title = QString::fromStdString(StrFormat("waves (%.0f nm)", profile.Wavelength));
    painter.drawText(QPointF(size.width() - metrics.horizontalAdvance(title) - 4,
                             plot.Area.bottom() + 2 * metrics.height() + 4), title);
  }
  painter.setPen(QPen(Qt::black, 1));
  // Read as UTF-8, since the words can hold a degree sign. The note on the amplitude is added only
  // when there is an astigmatism for it to describe.
  painter.drawText(QPointF(plot.Area.left(), size.height() - metrics.descent() - 6),
                   QString::fromUtf8(AstigmatismWords(profile).c_str()) +
                       QString::fromLatin1(profile.HasAstigmatism ? " (RMS amplitude)" : ""));
  return image;
}
