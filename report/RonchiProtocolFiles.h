#pragma once
// The protocol file set on disk: the protocol text and the PNG pictures
// beside it, all named after one base path B (the text path without its
// extension). The command line, the suite job and the window write through
// the same functions; the window adds the pictures of its tabs.

#include <QImage>

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocolPdf.h"
#include "report/RonchiProtocolPrint.h"

// One picture of the file set, written to B + Suffix + ".png".
struct TProtocolFilePicture {
  std::string Suffix;  // "_MAP", "_PSF", "_MTF", "_FITS", "_INPUT", ...
  QImage Picture;      // a null or empty picture is skipped without message
};
using TProtocolFilePictures = std::vector<TProtocolFilePicture>;

// Sizes of the result pictures of the file set, px.
constexpr int kProtocolMapWidth = 640, kProtocolMapHeight = 560;
constexpr int kProtocolPsfSide = 512;
constexpr int kProtocolMtfWidth = 640, kProtocolMtfHeight = 480;

// The result pictures of the file set in the order they are written: "_MAP"
// (wavefront map), "_PSF" and "_MTF" (of the PSF at Wavelength, nm; both null
// when the PSF cannot be computed) and "_FITS" (the composite of the fits of
// every image). With the aperture (and the focal length) the PSF carries its
// angular scale and the Airy radius, the MTF its frequencies on the sky.
// Needs a QGuiApplication for the texts.
TProtocolFilePictures ProtocolResultPictures(const TRonchiObservations& observations, const TRonchiFitResult& result,
                                             double wavelength, double apertureMm = 0, double focalLengthMm = 0);

// Writes Text (its line ends as they are) to TextPath, then each picture in
// order as PNG to B + Suffix + ".png", every file through a temporary in the
// same folder that is flushed to disk and renamed over the target, so an
// interrupted save never leaves a truncated file under a final name. Throws
// std::runtime_error at the first file that cannot be written ("cannot write
// PATH.tmp" or "cannot replace PATH" for the text, "Cannot write PATH." for a
// picture); the files written before stay.
void WriteProtocolFiles(const std::string& textPath, const std::string& text, const TProtocolFilePictures& pictures);

// The file set of the last result of Run: the protocol text of its report
// input, its result pictures, then ExtraPictures (the window passes its tab
// pictures "_INPUT", "_GEOMETRY", "_FIT" and "_RESULT"). No PDF. Errors as
// WriteProtocolFiles.
void SaveProtocolFiles(const std::string& textPath, const TRonchiAnalysisRun& run,
                       const TProtocolFilePictures& extraPictures = {});

// Title of the protocol PDF.
inline constexpr const char* kProtocolPdfTitle = "VexoRonchi protocol";

// The file set of SaveProtocolFiles and the PDF of it beside the text
// (TextPath with ".pdf"). Errors come back in the result; files written
// before an error stay.
TProtocolPdfResult SaveProtocolFilesWithPdf(const std::string& textPath, const TRonchiAnalysisRun& run,
                                            const TProtocolFilePictures& extraPictures = {});

// The pictures of the fit of every image: the composite and one per image.
struct TRonchiFitPictures {
  QImage FitsPicture;                    // null without fitted images
  std::vector<QImage> ImageFitPictures;  // one per image k < min(fitted images, observations)
};
// Rebuilt from the last result; needs a QGuiApplication for the captions.
TRonchiFitPictures BuildFitPictures(const TRonchiObservations& observations, const TRonchiFitResult& result);

// The header of the protocol window and printout: Info "[Version V; ]Result
// TIME - reliability CLASS, TEXT", the reliability warning, and Results
// "Strehl S" CR LF "RMS R nm    PV P nm" of the evaluated wavefront; S is the headline Strehl,
// followed by " (PSF peak)" where that is the PSF peak ratio.
TProtocolHeader BuildProtocolHeader(const TRonchiAnalysisRun& run, const std::string& versionText,
                                    const QColor& resultsColor = QColor());

// The result pictures as the window shows them.
struct TProtocolResultImages {
  QImage Map, Psf, Mtf;
};
// Map, PSF, MTF, the composite of the fits, then every image's fit picture
// captioned "Image K - NAME: measured | model | residual".
TProtocolPictures BuildProtocolPictures(const TProtocolResultImages& images, const TRonchiFitPictures& fits,
                                        const TRonchiObservations& observations);
