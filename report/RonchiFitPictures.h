#pragma once
// Pictures of the fit of every image: measured | model | residual tiles,
// one composite of all images and one picture per image.

#include <QImage>

#include "core/RoddierCore.h"
#include "fit/RonchiFit.h"

// Image rendered into a Width x Height grey tile (RGB32, black where nothing
// is drawn), scaled to fit and centred; values mapped from Low..High onto
// 0..255. Mask (when not empty) limits the pixels drawn. A reduced image
// shows the mean of the masked pixels of each b x b block, b = round(1/scale).
QImage RenderTile(const TDoubleImage& image, const TByteMask* mask, double low, double high, int width, int height);

// The composite of the first min(fitted images, observations) images: one
// column for one image, else two; cells 458 x 170 px with a caption
// "k: name - z Z mm side, corr. C" and three 150 px tiles. Null without images.
// Needs a QGuiApplication for the captions.
QImage BuildFitsPicture(const TRonchiObservations& observations, const TRonchiFitResult& result);

// One 916 x 308 px picture of image k: three 300 px tiles. Null when k has no fit.
QImage BuildImageFitPicture(const TRonchiObservations& observations, const TRonchiFitResult& result, int k);
