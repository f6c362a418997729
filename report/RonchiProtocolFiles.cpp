#include "report/RonchiProtocolFiles.h"

#include <QString>

#include <filesystem>
#include <stdexcept>

#include "fit/RonchiWavefront.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiFitPictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiProtocol.h"

TProtocolFilePictures ProtocolResultPictures(const TRonchiObservations& observations, const TRonchiFitResult& result,
                                             double wavelength) {
  TProtocolFilePictures pictures;
  const TWavefrontResult& map = result.MapResult;
  pictures.push_back({"_MAP", DrawWavefrontMap(map, QSize(kProtocolMapWidth, kProtocolMapHeight))});
  TOpticalAnalysisData optics;
  try {
    ComputePsf(map, true, wavelength, optics);
  } catch (const std::exception&) {
    optics.Clear();  // no PSF and MTF pictures
  }
  QImage psf, mtf;
  if (optics.Valid) {
    psf = DrawPsf(optics.Psf, QSize(kProtocolPsfSide, kProtocolPsfSide));
    mtf = DrawMtfPlot(optics, QSize(kProtocolMtfWidth, kProtocolMtfHeight));
  }
  pictures.push_back({"_PSF", psf});
  pictures.push_back({"_MTF", mtf});
  pictures.push_back({"_FITS", BuildFitsPicture(observations, result)});
  return pictures;
}

void WriteProtocolFiles(const std::string& textPath, const std::string& text, const TProtocolFilePictures& pictures) {
  WriteFileReplacing(textPath, text);
  const std::string base = std::filesystem::path(textPath).replace_extension().string();
  for (const TProtocolFilePicture& p : pictures) {
    if (p.Picture.isNull() || p.Picture.width() < 1 || p.Picture.height() < 1) continue;
    const std::string path = base + p.Suffix + ".png";
    ReplaceFileWith(path, [&](const std::string& temporary, std::string& reason) {
      if (p.Picture.save(QString::fromStdString(temporary), "PNG")) return true;
      reason = "the PNG writer failed";
      return false;
    });
  }
}

void SaveProtocolFiles(const std::string& textPath, const TRonchiAnalysisRun& run,
                       const TProtocolFilePictures& extraPictures) {
  const std::string text = BuildRonchiProtocol(run.BuildReportInput());
  TProtocolFilePictures pictures = ProtocolResultPictures(run.Observations, run.Result, run.Instrument.Wavelength);
  pictures.insert(pictures.end(), extraPictures.begin(), extraPictures.end());
  WriteProtocolFiles(textPath, text, pictures);
}
