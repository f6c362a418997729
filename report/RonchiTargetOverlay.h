#pragma once
// The target overlay: the dark bands the ideal target surface would show
// (entered conic at the centre of curvature, the paraboloid at focus) at the
// image's own grating distance, turn and phase, drawn over the measured
// picture in a contrasting colour, so the zones that depart stand out where
// the measured bands leave the drawn ones.

#include <QColor>
#include <QImage>
#include <QSize>

#include "fit/RonchiFit.h"

// Colour of the target's bands.
inline const QColor kTargetBandColour{255, 0, 220};
// Half width of a drawn band, grating periods around the dark band's middle.
constexpr double kTargetBandHalfWidth = 0.06;

// The measured pupil picture of Image (grey, the normalised intensity) scaled
// to Size with the target's band middles drawn in kTargetBandColour. Null
// when Image is not fitted, has no pupil, or Size is empty. No text.
QImage DrawTargetOverlay(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                         const TRonchiFitResult& fit, int image, QSize size);

// Every fitted image's overlay as tiles of Tile x Tile px, up to four in a
// row, each captioned with its number and name. Null without fitted images.
// Needs a QGuiApplication for the captions.
QImage DrawTargetOverlays(const TRonchiObservations& observations, const TRonchiFitOptions& options,
                          const TRonchiFitResult& fit, int tile = 300);
