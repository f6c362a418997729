#pragma once
// Windows that fit the screen they open on. A dialog designed for a large
// screen (the protocol window is 1375 x 900) is made no larger than the
// screen's available area, its minimum size lowered with it, and placed
// inside that area: centred on its owner where that fits, never off screen.

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

// Where a window goes: its client size, its minimum client size and the top
// left of its frame.
struct TScreenPlacement {
  QSize Client;
  QSize Minimum;
  QPoint FrameTopLeft;
  bool operator==(const TScreenPlacement&) const = default;
};

// The placement of a window whose client is Client (minimum Minimum) with a
// frame of Margins around it, centred on Centre, on a screen whose available
// area is Available: the client no larger than the area minus the frame, the
// minimum no larger than the client, the frame moved inside the area (its
// top left corner kept visible when the area is smaller still).
TScreenPlacement PlaceOnScreen(QSize client, QSize minimum, QMargins margins, QPoint centre, const QRect& available);

// Applies PlaceOnScreen to a top-level window on its screen (the owner's
// centre, else its own): resizes, lowers the minimum and moves it. Call it
// when the window is about to be shown (its showEvent). Nothing for a
// window without a screen.
void FitWindowToScreen(QWidget* window);

// Installs the application-wide handler that fits every window of the
// program (not Qt's own dialogs, which fit themselves) the first time it is
// shown; a maximised or full-screen window is left alone. Does nothing when
// already installed or without an application object.
void InstallScreenFit();
