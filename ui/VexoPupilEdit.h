#pragma once
// The pupil editor: on the picture of the selected image the user moves the
// pupil circle (drag inside), changes its radius (drag at the edge) or draws
// a new one (drag outside, or with Ctrl anywhere). The circle is drawn live
// over the view; the result goes to the owner, which stores it as a pupil
// entered by hand. Hit test and drag are plain functions of image points.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QString>

#include <functional>

class TImageZoomer;
struct TRonchiImageEntry;

// A pupil circle in pixels of the analysed image (not those of the picture shown).
struct TPupilCircle {
  double X = 0, Y = 0, R = 0;  // centre and radius, image px
  bool Valid = false;
  bool operator==(const TPupilCircle&) const = default;
};

enum TPupilDragKind { pdkNone = 0, pdkMove = 1, pdkRadius = 2, pdkNew = 3 };

// Widget pixels within which a press counts as "at the edge".
constexpr double kGrabWidgetPx = 8;

// The edge tolerance in image pixels for a display of ControlPerImage
// widget pixels per image pixel (8 image pixels when that is not positive).
double GrabTolerance(double controlPerImage);
// What a press at an image point does: pdkNew with Ctrl, without a valid
// circle of positive radius, or outside it; pdkRadius within Tolerance of
// the rim; pdkMove inside.
TPupilDragKind HitTest(const TPupilCircle& pupil, QPointF point, bool ctrl, double tolerance);
// The circle after a drag from Press to Mouse (image points) that began on Start.
TPupilCircle DraggedPupil(TPupilDragKind kind, const TPupilCircle& start, QPointF press, QPointF mouse,
                          double minRadius);
// Whether a finished drag changed the pupil: the new circle is valid, at
// least MinRadius, and the start was not valid or differs from it.
bool IsPupilChange(const TPupilCircle& start, const TPupilCircle& current, double minRadius);
// The cursor shown over a kind of drag.
Qt::CursorShape DragCursor(TPupilDragKind kind);
// Status words of a finished edit: "Pupil moved", "Pupil radius changed", "New pupil drawn", else "Pupil".
QString PupilChangeText(int kind);
// "X 12.0  Y 3.5  R 100.0"
QString PupilOverlayText(const TPupilCircle& pupil);

// The circle an edit starts from: the measured pupil of an analysed image,
// else the pupil entered by hand, else none; valid when its radius is above 0.
TPupilCircle EntryPupil(const TRonchiImageEntry& entry);
// Status line after a finished edit of image Number (1-based):
// "Pupil moved (image 2, entered by hand) - press Analyze."
QString PupilEditStatus(int kind, int number);

// The editor on one zoomer. It sees the view's mouse events first (the
// zoomer's mouse hook); presses it does not take (another button, or
// editing not allowed) go on to the zoomer's pan.
class TPupilEditor {
 public:
  explicit TPupilEditor(TImageZoomer* zoomer);
  ~TPupilEditor();
  TPupilEditor(const TPupilEditor&) = delete;
  TPupilEditor& operator=(const TPupilEditor&) = delete;

  // One mouse event of the view (kind 0 down, 1 move, 2 up); true when consumed.
  bool Mouse(int kind, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF control);
  // What a press at an image point would do with the present pupil.
  TPupilDragKind HitTest(QPointF imagePoint, bool ctrl);
  // The image point of a widget position; false when it does not map.
  bool ControlToImage(QPointF control, QPointF& image);
  // Image point to shown-picture pixels; false when it does not map.
  bool ImageToView(QPointF image, QPointF& view);

  TPupilDragKind DragKind() const { return dragKind_; }
  const TPupilCircle& CurrentPupil() const { return current_; }

  double MinRadius = 5.0;            // smallest accepted radius, image px
  QColor Colour = QColor(0, 255, 0); // overlay colour

  // May the user edit now (zoomer, event kind, button).
  std::function<bool(TImageZoomer*, int, Qt::MouseButton)> OnCanEdit;
  // The pupil of the shown image; false when there is nothing to edit.
  std::function<bool(TPupilCircle&)> OnGetPupil;
  // Source (unzoomed picture) pixels to image pixels; NaN when not mappable.
  std::function<void(double sx, double sy, double& ix, double& iy)> OnSourceToImage;
  std::function<void(double ix, double iy, double& sx, double& sy)> OnImageToSource;
  // The finished edit.
  std::function<void(const TPupilCircle&, TPupilDragKind)> OnPupilChanged;
  // The circle while dragging; the start circle with pdkNone undoes a preview.
  std::function<void(const TPupilCircle&, TPupilDragKind)> OnPupilPreview;

 private:
  double Tolerance();
  void DrawOverlay();

  TImageZoomer* zoomer_;
  TPupilDragKind dragKind_ = pdkNone;
  TPupilCircle start_, current_;
  QPointF press_;
  QImage backdrop_;
};
