/*
 * Turns a finished analysis run into its files on disk and into the header and pictures a protocol
 * view shows. SaveProtocolFiles builds the text and every picture in memory and then hands them to
 * WriteProtocolFiles, so an exception while drawing comes before the first file is written. A
 * picture that could not be made travels along as a null image and is dropped at writing. The PDF
 * variant wraps the same save in a callback, while the view functions reuse the fit pictures and
 * the reliability texts.
 */
#include "report/RonchiProtocolFiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>

#include <filesystem>
#include <stdexcept>

#include "fit/RonchiWavefront.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiComparePictures.h"
#include "report/RonchiFitPictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiProtocol.h"
#include "report/RonchiReport.h"
#include "report/RonchiSinceLast.h"
#include "report/RonchiTargetOverlay.h"
#include "report/RonchiZonesReport.h"

TProtocolFilePictures ProtocolResultPictures(const TRonchiObservations& observations, const TRonchiFitResult& result,
                                             double wavelength, double apertureMm, double focalLengthMm) {
  TProtocolFilePictures pictures;
  const TWavefrontResult& map = result.MapResult;
  QImage mapPicture = DrawWavefrontMap(map, QSize(kProtocolMapWidth, kProtocolMapHeight));
  // Paints onto the finished map, so it must come after DrawWavefrontMap and before the image is
  // put into the list.
  DrawOuterZone(mapPicture, map, result.Edge);
  pictures.push_back({"_MAP", mapPicture});
  TOpticalAnalysisData optics;
  try {
    ComputePsf(map, true, wavelength, optics);
  } catch (const std::exception&) {
    optics.Clear();  // no PSF and MTF pictures
  }
  // Both stay null without a valid PSF but are still appended below, so the list keeps its four
  // entries in a fixed order.
  QImage psf, mtf;
  if (optics.Valid) {
    const TOpticsScale scale = OpticsScale(optics, map, apertureMm, wavelength, focalLengthMm);
    psf = DrawPsf(optics.Psf, QSize(kProtocolPsfSide, kProtocolPsfSide), 2, scale);
    mtf = DrawMtfPlot(optics, QSize(kProtocolMtfWidth, kProtocolMtfHeight), scale);
  }
  pictures.push_back({"_PSF", psf});
  pictures.push_back({"_MTF", mtf});
  pictures.push_back({"_FITS", BuildFitsPicture(observations, result)});
  return pictures;
}

void WriteProtocolFiles(const std::string& textPath, const std::string& text, const TProtocolFilePictures& pictures) {
  WriteFileReplacing(textPath, text);
  // Only the last extension goes: "m42.v2.txt" gives the base "m42.v2" and the map file
  // "m42.v2_MAP.png". FindProtocolPictures depends on this naming, as it searches for the stem
  // followed by an underscore.
  const std::string base = std::filesystem::path(textPath).replace_extension().string();
  for (const TProtocolFilePicture& p : pictures) {
    if (p.Picture.isNull() || p.Picture.width() < 1 || p.Picture.height() < 1) continue;
    const std::string path = base + p.Suffix + ".png";
    // Encoding into memory first means that a picture which cannot be encoded throws before its
    // target file is touched.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!p.Picture.save(&buffer, "PNG")) throw std::runtime_error("Cannot write " + path + ".");
    WriteFileReplacing(path, std::string_view(png.constData(), size_t(png.size())));
  }
}

void SaveProtocolFiles(const std::string& textPath, const TRonchiAnalysisRun& run,
                       const TProtocolFilePictures& extraPictures) {
  const std::string text = BuildRonchiProtocol(run.BuildReportInput());
  TProtocolFilePictures pictures = ProtocolResultPictures(run.Observations, run.Result, run.Instrument.Wavelength,
                                                          run.Instrument.Aperture, run.Instrument.FocalLength);
  const TRonchiZonesReport zones = BuildZonesReport(run.Result, run.Options.Instrument, run.Validated, run.Validation);
  pictures.push_back({"_ZONES", DrawZonalPlot(zones.Zonal, QSize(kZonesPictureWidth, kZonesPictureHeight))});
  pictures.push_back(
      {"_PROFILE", DrawSurfaceProfile(zones.Profile, QSize(kZonesPictureWidth, kZonesPictureHeight), run.Result.Edge)});
  pictures.push_back({"_TARGET", DrawTargetOverlays(run.Observations, run.Options, run.Result)});
  // Without a reference there is no entry at all. A "_CHANGE" file from an earlier save stays on
  // disk, and the PDF leaves it out by its time stamp.
  if (run.Reference)
    pictures.push_back({"_CHANGE", DrawDifferenceMap(*run.Reference, StoredResultOfRun(run), run.Instrument.Obstruction,
                                                     QSize(kZonesPictureWidth, kZonesPictureHeight))});
  // Files are written in list order, so an extra picture with a suffix used above would replace
  // that picture.
  pictures.insert(pictures.end(), extraPictures.begin(), extraPictures.end());
  WriteProtocolFiles(textPath, text, pictures);
}

TProtocolPdfResult SaveProtocolFilesWithPdf(const std::string& textPath, const TRonchiAnalysisRun& run,
                                            const TProtocolFilePictures& extraPictures) {
  // The callback's parameter is a path, not the protocol text: SaveProtocolPdf passes textPath
  // with its extension set to ".txt". Capturing by reference holds because the callback runs
  // before SaveProtocolPdf returns.
  return SaveProtocolPdf(textPath, kProtocolPdfTitle,
                         [&](const std::string& text) { SaveProtocolFiles(text, run, extraPictures); });
}

TRonchiFitPictures BuildFitPictures(const TRonchiObservations& observations, const TRonchiFitResult& result) {
  TRonchiFitPictures pictures;
  // Fitted images and observations are paired by index; the smaller count keeps k valid in both
  // lists.
  const int n = int(std::min(result.Images.size(), observations.size()));
  if (n == 0) return pictures;
  pictures.FitsPicture = BuildFitsPicture(observations, result);
  for (int k = 0; k < n; ++k) pictures.ImageFitPictures.push_back(BuildImageFitPicture(observations, result, k));
  return pictures;
}

TProtocolHeader BuildProtocolHeader(const TRonchiAnalysisRun& run, const std::string& versionText,
                                    const QColor& resultsColor) {
  TProtocolHeader header;
  header.Info = "Result " + run.ResultTime + " - reliability " +
                ReliabilityClassName(ReliabilityClass(run.Result, run.Validated, run.Validation)) + ", " +
                ReliabilityText(run.Result, run.Validated, run.Validation);
  if (!versionText.empty()) header.Info = "Version " + versionText + "; " + header.Info;
  header.Warning = ReliabilityWarning(run.Observations, run.Result, run.Validated, run.Validation);
  const TRonchiResultSummary summary = run.CurrentSummary();
  char text[240];
  // Surface figures are half the wavefront ones: an RMS of 12.2 nm gives 6.1 nm in the third line.
  // A summary without a Strehl ratio prints zero. The temporary strings behind c_str() live until
  // the call ends.
  std::snprintf(text, sizeof text, "Strehl %s%s\r\nWavefront RMS %s nm    PV %s nm\r\nSurface RMS %s nm    PV %s nm",
                FormatFixed(summary.HasStrehl ? summary.Strehl : 0, 3).c_str(),
                summary.StrehlFromPsf ? " (PSF peak)" : "",
                FormatFixed(summary.Rms, 1).c_str(), FormatFixed(summary.PeakToValley, 1).c_str(),
                FormatFixed(SurfaceError(summary.Rms), 1).c_str(),
                FormatFixed(SurfaceError(summary.PeakToValley), 1).c_str());
  header.Results = text;
  header.ResultsColor = resultsColor;
  return header;
}

TProtocolPictures BuildProtocolPictures(const TProtocolResultImages& images, const TRonchiFitPictures& fits,
                                        const TRonchiObservations& observations) {
  TProtocolPictures pictures = {{ppkMap, "Wavefront (single pass)", images.Map},
                                {ppkPSF, "PSF", images.Psf},
                                {ppkMTF, "MTF", images.Mtf},
                                {ppkFits, "Fit of every image: measured | model | residual", fits.FitsPicture}};
  for (size_t k = 0; k < fits.ImageFitPictures.size(); ++k) {
    // A fit picture without a matching observation is kept, with an empty name in its caption.
    const std::string name = k < observations.size() ? observations[k].Name : std::string();
    pictures.push_back({ppkImage, "Image " + std::to_string(k + 1) + " - " + name + ": measured | model | residual",
                        fits.ImageFitPictures[k]});
  }
  return pictures;
}
