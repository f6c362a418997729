/*
 * Lets the user move, resize or redraw the pupil circle with the mouse on a zoomed image. The free
 * functions hold the geometry in image coordinates, and TPupilEditor feeds them from the zoomer's
 * mouse hook, converting widget to source to image position through its callbacks. A press fixes
 * the drag kind, the start circle and a copy of the displayed picture; each move computes the
 * circle afresh from that start and draws it over the copy. The release puts the picture back and
 * reports the circle only if it really changed.
 */
#include "ui/VexoPupilEdit.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <cmath>

#include "imageset/RonchiImageSet.h"
#include "ui/VexoZoom.h"

// Converts a grab distance in widget pixels into image pixels, so the rim is equally easy to catch
// at any zoom: at 2 widget pixels per image pixel the tolerance is half. A zero or tiny scale
// skips the division.
double GrabTolerance(double controlPerImage) {
  return controlPerImage > 1e-9 ? kGrabWidgetPx / controlPerImage : kGrabWidgetPx;
}

// With R = 100 and tolerance 5, a distance of 97 grabs the rim, 50 moves the circle and 120 starts
// a new one. Ctrl starts a new one anywhere.
TPupilDragKind HitTest(const TPupilCircle& pupil, QPointF point, bool ctrl, double tolerance) {
  if (ctrl || !pupil.Valid || !(pupil.R > 0)) return pdkNew;
  const double d = std::hypot(point.x() - pupil.X, point.y() - pupil.Y);
  // Tested before the inside, so the rim can be caught from both sides. A circle no larger than
  // the tolerance can therefore only be resized, not moved, from within.
  if (std::abs(d - pupil.R) <= tolerance) return pdkRadius;
  return d < pupil.R ? pdkMove : pdkNew;
}

// Works from the start circle and the press point rather than the previous step, so errors do not
// add up and the grabbed point stays under the mouse.
TPupilCircle DraggedPupil(TPupilDragKind kind, const TPupilCircle& start, QPointF press, QPointF mouse,
                          double minRadius) {
  TPupilCircle pupil = start;
  switch (kind) {
    case pdkMove:
      pupil.X = start.X + (mouse.x() - press.x());
      pupil.Y = start.Y + (mouse.y() - press.y());
      break;
    case pdkRadius:
      // The centre stays put and the radius follows the mouse but stops at minRadius: centre (100,
      // 100) and mouse (130, 140) give 50.
      pupil.R = std::max(std::hypot(mouse.x() - start.X, mouse.y() - start.Y), minRadius);
      break;
    case pdkNew:
      pupil.X = press.x();
      pupil.Y = press.y();
      pupil.R = std::hypot(mouse.x() - press.x(), mouse.y() - press.y());
      // A new circle is not enlarged to the minimum; it stays invalid until the drag is long
      // enough.
      pupil.Valid = pupil.R >= minRadius;
      break;
    case pdkNone:
      break;
  }
  return pupil;
}

bool IsPupilChange(const TPupilCircle& start, const TPupilCircle& current, double minRadius) {
  // Written as a negated comparison so that a NaN radius is refused too.
  if (!current.Valid || !(current.R >= minRadius)) return false;
  return !start.Valid || current.X != start.X || current.Y != start.Y || current.R != start.R;
}

Qt::CursorShape DragCursor(TPupilDragKind kind) {
  switch (kind) {
    case pdkMove:
      return Qt::SizeAllCursor;
    case pdkRadius:
      return Qt::SizeFDiagCursor;
    default:
      return Qt::CrossCursor;
  }
}

QString PupilChangeText(int kind) {
  switch (kind) {
    case pdkMove:
      return "Pupil moved";
    case pdkRadius:
      return "Pupil radius changed";
    case pdkNew:
      return "New pupil drawn";
    default:
      return "Pupil";
  }
}

QString PupilOverlayText(const TPupilCircle& pupil) {
  return QString::asprintf("X %.1f  Y %.1f  R %.1f", pupil.X, pupil.Y, pupil.R);
}

TPupilCircle EntryPupil(const TRonchiImageEntry& entry) {
  TPupilCircle pupil;
  // The analysed frame takes precedence over a pupil entered by hand. Valid is then decided by the
  // radius alone.
  if (entry.Analysed) pupil = {entry.Frame.CentreX, entry.Frame.CentreY, entry.Frame.Radius, false};
  else if (entry.ManualPupil) pupil = {entry.PupilX, entry.PupilY, entry.PupilR, false};
  pupil.Valid = pupil.R > 0;
  return pupil;
}

QString PupilEditStatus(int kind, int number) {
  return PupilChangeText(kind) + QString(" (image %1, entered by hand) - press Analyze.").arg(number);
}

// ---------------------------------------------------------------------------

TPupilEditor::TPupilEditor(TImageZoomer* zoomer) : zoomer_(zoomer) {
  // The hook captures this, so the editor must not be moved or outlive the zoomer.
  zoomer_->MouseHook = [this](int kind, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF pos) {
    return Mouse(kind, button, modifiers, pos);
  };
  zoomer_->MouseHookOwner = this;
}

TPupilEditor::~TPupilEditor() {
  // Another editor may have taken over the hook since; then it is left in place.
  if (zoomer_->MouseHookOwner == this) {
    zoomer_->MouseHook = nullptr;
    zoomer_->MouseHookOwner = nullptr;
  }
}

bool TPupilEditor::ControlToImage(QPointF control, QPointF& image) {
  zoomer_->RefreshSource();
  const QPointF source = zoomer_->ViewToSource(zoomer_->ControlToPicture(control));
  // NaN marks a point without a counterpart, and starting with it means coordinates left unset
  // count as unmapped.
  double x = NAN, y = NAN;
  OnSourceToImage(source.x(), source.y(), x, y);
  if (std::isnan(x) || std::isnan(y)) return false;
  image = QPointF(x, y);
  return true;
}

bool TPupilEditor::ImageToView(QPointF image, QPointF& view) {
  double x = NAN, y = NAN;
  OnImageToSource(image.x(), image.y(), x, y);
  if (std::isnan(x) || std::isnan(y)) return false;
  view = zoomer_->SourceToView(QPointF(x, y));
  return true;
}

double TPupilEditor::Tolerance() {
  // Widget pixels per image pixel: image to source, then the zoomed display.
  double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
  // Measures how long 100 image pixels along x become: 50 source pixels at display scale 2 give k
  // = 1. An unmapped point gives NaN, passed on as 0.
  OnImageToSource(0, 0, x0, y0);
  OnImageToSource(100, 0, x1, y1);
  const double k = std::hypot(x1 - x0, y1 - y0) / 100 * zoomer_->DisplayScale();
  return GrabTolerance(std::isnan(k) ? 0 : k);
}

TPupilDragKind TPupilEditor::HitTest(QPointF imagePoint, bool ctrl) {
  TPupilCircle pupil;
  if (!OnGetPupil || !OnGetPupil(pupil)) pupil = TPupilCircle{};
  return ::HitTest(pupil, imagePoint, ctrl, Tolerance());
}

bool TPupilEditor::Mouse(int kind, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF control) {
  // Permission and callbacks are checked only between drags, so a drag under way can always
  // finish.
  if (dragKind_ == pdkNone) {
    if (OnCanEdit && !OnCanEdit(zoomer_, kind, button)) return false;
    if (!OnGetPupil || !OnSourceToImage || !OnImageToSource) return false;
  }
  const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
  TRonchiImageView* view = zoomer_->View();
  QPointF point;
  const bool maps = ControlToImage(control, point);
  if (kind == zmeDown) {
    if (button != Qt::LeftButton) return false;
    // Another left press during a drag is swallowed and leaves the start values alone.
    if (dragKind_ != pdkNone) return true;
    TPupilCircle start;
    if (maps && OnGetPupil(start)) {
      start_ = start;
      dragKind_ = ::HitTest(start_, point, ctrl, Tolerance());
      press_ = point;
      // A new circle begins with radius 0 and invalid, so a click without a drag changes nothing.
      current_ = dragKind_ == pdkNew ? TPupilCircle{point.x(), point.y(), 0, false} : start_;
      // Kept without overlay; DrawOverlay paints on a fresh copy each time, so earlier circles
      // leave no trace.
      backdrop_ = view->Picture().convertToFormat(QImage::Format_RGB32);
      view->setCursor(DragCursor(dragKind_));
    }
    return true;
  }
  if (kind == zmeMove) {
    if (dragKind_ != pdkNone) {
      if (maps) {
        current_ = DraggedPupil(dragKind_, start_, press_, point, MinRadius);
        if (OnPupilPreview) OnPupilPreview(current_, dragKind_);
        DrawOverlay();
        view->setCursor(DragCursor(dragKind_));
      }
      // Where the mouse has no image position, the drag goes on with the last circle.
      return true;
    }
    if (!maps) return false;
    view->setCursor(DragCursor(HitTest(point, ctrl)));
    return true;
  }
  if (dragKind_ == pdkNone) return false;
  const TPupilDragKind finished = dragKind_;
  // Cleared before the callbacks run, so they find the editor idle.
  dragKind_ = pdkNone;
  const bool changed = IsPupilChange(start_, current_, MinRadius);
  if (!backdrop_.isNull()) zoomer_->SetViewPicture(backdrop_);
  backdrop_ = QImage();
  if (changed) {
    if (OnPupilChanged) OnPupilChanged(current_, finished);
  } else if (start_.Valid && OnPupilPreview) {
    // The moves have already sent previews, so the old circle is sent again to undo them.
    OnPupilPreview(start_, pdkNone);
  }
  return true;
}

void TPupilEditor::DrawOverlay() {
  if (backdrop_.isNull()) return;
  QImage shown = backdrop_.copy();
  QPainter painter(&shown);
  QPointF centre, edge;
  if (current_.R > 0 && ImageToView(QPointF(current_.X, current_.Y), centre) &&
      ImageToView(QPointF(current_.X + current_.R, current_.Y), edge)) {
    // The distance between mapped centre and mapped rim point stays right even if the mapping
    // rotates or mirrors the image.
    const double r = std::hypot(edge.x() - centre.x(), edge.y() - centre.y());
    const int left = int(std::nearbyint(centre.x() - r)), top = int(std::nearbyint(centre.y() - r));
    const int right = int(std::nearbyint(centre.x() + r)) + 1, bottom = int(std::nearbyint(centre.y() + r)) + 1;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Colour, 2));
    painter.drawEllipse(QRect(left, top, right - left, bottom - top));
    const int x = int(std::nearbyint(centre.x())), y = int(std::nearbyint(centre.y()));
    painter.setPen(QPen(Colour, 1));
    painter.drawLine(x - 6, y, x + 6, y);
    painter.drawLine(x, y - 6, x, y + 6);
  }
  QFont font("Liberation Sans");
  font.setPointSizeF(8);
  painter.setFont(font);
  painter.setPen(Colour);
  const QFontMetrics metrics(font);
  const QString text = PupilOverlayText(current_);
  // Lower left corner, 4 px above the edge; the text appears even when the circle cannot be
  // mapped.
  const int top = shown.height() - metrics.height() - 4;
  painter.drawText(QRect(4, top, metrics.horizontalAdvance(text) + 2, metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                   text);
  painter.end();
  zoomer_->SetViewPicture(shown);
}
