/*
 * Magnifies, pans and saves the pictures of image views. Mouse, wheel and context menu events
 * reach one set object through event filters; it looks up the view's zoomer, offers mouse events
 * to that zoomer's hook and lets its pan have those not taken. A zoomer keeps an opaque copy of
 * the unzoomed picture and a zoom state in that copy's pixels; free functions change the state,
 * and a render step puts the matching part into the view. As the view then holds a zoomed picture,
 * a flag separates the zoomer's own changes from outside ones, which mark the copy stale until its
 * next use.
 */
#include "ui/VexoZoom.h"

#include <QAction>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "imageset/RonchiSetFile.h"

bool IsZoomed(const TZoomState& state) { return state.Zoom > kZoomedAbove; }

// The visible part must stay inside the picture, so the centre keeps half a visible width from
// each side. At width 400 and zoom 2 it may lie from 100 to 300; at zoom 1 only 200 is left. The
// zoom is limited first because both halves are divided by it.
void ApplyZoomLimits(TZoomState& state) {
  state.Zoom = std::min(std::max(state.MaxZoom, 1.0), std::max(state.Zoom, 1.0));
  const double halfX = state.Width * 0.5 / state.Zoom, halfY = state.Height * 0.5 / state.Zoom;
  state.CenterX = std::min(std::max(state.CenterX, halfX), state.Width - halfX);
  state.CenterY = std::min(std::max(state.CenterY, halfY), state.Height - halfY);
}

// MaxZoom is kept; it belongs to the zoomer and not to the picture.
void ResetZoomState(TZoomState& state, double width, double height) {
  state.Width = width;
  state.Height = height;
  state.Zoom = 1;
  state.CenterX = width * 0.5;
  state.CenterY = height * 0.5;
}

QPointF ControlToPicture(QPointF control, const QRectF& drawn, QSizeF picture) {
  // An empty picture or drawing area would divide by zero, so the point comes back unchanged.
  if (picture.width() <= 0 || picture.height() <= 0 || drawn.width() <= 0 || drawn.height() <= 0) return control;
  return {picture.width() * (control.x() - drawn.left()) / drawn.width(),
          picture.height() * (control.y() - drawn.top()) / drawn.height()};
}

// The view picture has the size of the source, so its middle shows the centre. With width 400,
// zoom 2 and centre 100, view x 300 is source x (300 - 200) / 2 + 100 = 150; SourceToView takes
// 150 back to 300.
QPointF ViewToSource(const TZoomState& state, QPointF view) {
  return {(view.x() - state.Width / 2) / state.Zoom + state.CenterX,
          (view.y() - state.Height / 2) / state.Zoom + state.CenterY};
}

QPointF SourceToView(const TZoomState& state, QPointF source) {
  return {state.Width / 2 + (source.x() - state.CenterX) * state.Zoom,
          state.Height / 2 + (source.y() - state.CenterY) * state.Zoom};
}

// Widget pixels per source pixel: a picture 400 wide drawn 800 wide at zoom 2 gives 4. Without a
// usable width the zoom alone is returned.
double DisplayScale(const TZoomState& state, const QRectF& drawn) {
  if (state.Width <= 0 || drawn.width() <= 0) return state.Zoom;
  return drawn.width() * state.Zoom / state.Width;
}

// Keeps the source point under the cursor in place. With width 400, zoom 1 and centre 200, view x
// 300 shows source x 300; at zoom 2 the centre becomes 300 - 100 / 2 = 250, and view x 300 still
// shows 300. Near the border the limits win and the point may shift.
bool ZoomAround(TZoomState& state, QPointF picturePoint, double steps) {
  if (state.Width <= 0 || state.Height <= 0) return false;
  const QPointF s = ViewToSource(state, picturePoint);
  const double zoom = std::clamp(state.Zoom * std::pow(kWheelZoomStep, steps), 1.0, std::max(state.MaxZoom, 1.0));
  // At either end of the range nothing changes, and false lets the caller skip the redraw.
  if (std::abs(zoom - state.Zoom) < 1e-9) return false;
  state.Zoom = zoom;
  state.CenterX = s.x() - (picturePoint.x() - state.Width / 2) / zoom;
  state.CenterY = s.y() - (picturePoint.y() - state.Height / 2) / zoom;
  ApplyZoomLimits(state);
  return true;
}

// Works from the values stored at the press and not from the last move, so the limits applied
// along the way do not add up: after dragging past the border, the picture follows again once the
// mouse is back within range. At zoom 2, 40 pixels to the right move the centre 20 to the left.
void PanState(TZoomState& state, QPointF pressPoint, QPointF pressCentre, QPointF point) {
  state.CenterX = pressCentre.x() - (point.x() - pressPoint.x()) / state.Zoom;
  state.CenterY = pressCentre.y() - (point.y() - pressPoint.y()) / state.Zoom;
  ApplyZoomLimits(state);
}

// Rounds the edges and takes the size from them, so the size can differ from the rounded width.
// Width 5 at zoom 2 and centre 2.5 runs from 1.25 to 3.75, which gives left 1, right 4 and width
// 3.
QRect CropRect(const TZoomState& state) {
  const double w = state.Width / state.Zoom, h = state.Height / state.Zoom;
  const int left = int(std::nearbyint(state.CenterX - w / 2)), top = int(std::nearbyint(state.CenterY - h / 2));
  const int right = int(std::nearbyint(state.CenterX + w / 2)), bottom = int(std::nearbyint(state.CenterY + h / 2));
  return QRect(left, top, right - left, bottom - top);
}

QString ZoomLabel(double zoom) { return QString::asprintf("zoom %.1fx", zoom); }

QSize DetailRenderSize(QSize view, double zoom, double maxPixels) {
  if (view.width() < 1 || view.height() < 1) return {};
  double w = view.width() * std::max(zoom, 1.0), h = view.height() * std::max(zoom, 1.0);
  // The pixel count goes with the square of the scale, hence the root: 3200 x 2400 with a limit of
  // 1,920,000 is four times too many, so both sides are halved to 1600 x 1200. A limit below 1
  // means none.
  if (maxPixels >= 1 && w * h > maxPixels) {
    const double shrink = std::sqrt(maxPixels / (w * h));
    w *= shrink;
    h *= shrink;
  }
  return {std::max(1, int(std::nearbyint(w))), std::max(1, int(std::nearbyint(h)))};
}

// The visible part in the pixels of a finer picture, left unrounded, unlike CropRect. A source 400
// wide with a detail 1600 wide at zoom 2 and centre 100 gives left 0 and width 800.
QRectF DetailSourceRect(const TZoomState& state, QSize detail) {
  if (state.Width <= 0 || state.Height <= 0 || detail.isEmpty()) return {};
  const double kx = detail.width() / state.Width, ky = detail.height() / state.Height;
  const double w = state.Width / state.Zoom, h = state.Height / state.Zoom;
  return QRectF((state.CenterX - w / 2) * kx, (state.CenterY - h / 2) * ky, w * kx, h * ky);
}

QString ProposedPictureName(const QString& objectName, const QString& prefix) {
  QString name = objectName;
  // "ImageLeft" with prefix "Set1" becomes "Set1_left": only the object name is lowered, the
  // prefix keeps its case.
  if (name.left(5).compare(QLatin1String("Image"), Qt::CaseInsensitive) == 0) name.remove(0, 5);
  name = name.toLower();
  return prefix.isEmpty() ? name : prefix + "_" + name;
}

QString PictureFileWithExtension(const QString& chosen, int filterIndex) {
  const QString lower = chosen.toLower();
  for (const char* known : {".png", ".bmp", ".jpg", ".jpeg"})
    if (lower.endsWith(QLatin1String(known))) return chosen;
  // The filter index counts from 1; other values, such as 0 for a filter not found, give .png. An
  // extension not in the list stays part of the name: "shot.tif" becomes "shot.tif.png".
  return chosen + (filterIndex == 2 ? ".bmp" : filterIndex == 3 ? ".jpg" : ".png");
}

bool SavePictureFile(const QImage& picture, const QString& fileName, std::string& message) {
  // Transparent parts are laid on white, as JPEG has no transparency and would lose it otherwise.
  QImage flat(picture.size(), QImage::Format_RGB888);
  flat.fill(Qt::white);
  {
    // The inner block ends the painter before the image is encoded.
    QPainter painter(&flat);
    painter.drawImage(0, 0, picture);
  }
  const QString lower = fileName.toLower();
  const char* format = "PNG";
  int quality = -1;
  if (lower.endsWith(".bmp")) {
    format = "BMP";
  } else if (lower.endsWith(".jpg") || lower.endsWith(".jpeg")) {
    format = "JPEG";
    quality = 95;
  }
  // Encoding goes to memory first, so a picture that cannot be encoded never touches the file on
  // disk.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (flat.isNull() || !flat.save(&buffer, format, quality)) {
    message = "The picture could not be encoded as " + std::string(format) + ".";
    return false;
  }
  try {
    WriteFileReplacing(fileName.toStdString(), std::string(bytes.constData(), size_t(bytes.size())));
  } catch (const std::exception& e) {
    message = "The picture could not be saved: " + std::string(e.what()) + ".";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

QRectF DrawnRect(const TRonchiImageView& view) {
  // Takes the picture as drawn at its own size from the top left of the area; without a picture
  // the whole area counts.
  const QRect area = view.PictureRect();
  const QImage& picture = view.Picture();
  return QRectF(QPointF(area.topLeft()), picture.isNull() ? QSizeF(area.size()) : QSizeF(picture.size()));
}

// ---------------------------------------------------------------------------

TImageZoomer::TImageZoomer(TRonchiImageView* view, double maxZoom, QObject* parent)
    : QObject(parent), view_(view), viewAlive_(view) {
  state_.MaxZoom = std::max(maxZoom, 1.0);
  connect(view_, &TRonchiImageView::PictureChanged, this, &TImageZoomer::OutsideChange);
}

const QImage& TImageZoomer::Source() {
  RefreshSource();
  return source_;
}

void TImageZoomer::RefreshSource() {
  if (!stale_) {
    // Without a picture the state follows the size of the picture area, which can change with the
    // widget.
    if (source_.isNull()) ResetZoomState(state_, view_->PictureRect().width(), view_->PictureRect().height());
    return;
  }
  stale_ = false;
  const QImage& picture = view_->Picture();
  // Detail and key must be taken now, while the view still holds the original picture; after the
  // first zoomed rendering its picture is the zoomer's own.
  detail_ = view_->DetailOf(picture);
  sourceKey_ = picture.isNull() ? 0 : picture.cacheKey();
  if (picture.isNull() || picture.width() < 1 || picture.height() < 1) {
    source_ = QImage();
  } else {
    source_ = QImage(picture.size(), QImage::Format_RGB32);
    source_.fill(Qt::white);
    QPainter painter(&source_);
    painter.drawImage(0, 0, picture);
  }
  const QSizeF size = PictureSize();
  // A rebuilt source starts unzoomed and centred, so callers refresh before they set a zoom.
  ResetZoomState(state_, size.width(), size.height());
}

QSizeF TImageZoomer::PictureSize() const {
  if (!source_.isNull()) return QSizeF(source_.size());
  return QSizeF(view_->PictureRect().size());
}

void TImageZoomer::ResetZoom() {
  RefreshSource();
  ResetZoomState(state_, state_.Width, state_.Height);
  dragging_ = false;
  RenderView();
}

bool TImageZoomer::ZoomAt(QPointF control, double steps) {
  RefreshSource();
  if (source_.isNull()) return false;
  if (!ZoomAround(state_, ControlToPicture(control), steps)) return false;
  RenderView();
  return true;
}

void TImageZoomer::RenderView() {
  ApplyZoomLimits(state_);
  UpdateCursor();
  // Back at the whole picture the source itself is shown, without a label, and the view's full
  // image is no longer needed.
  if (!IsZoomed()) {
    view_->ReleaseFullImage();
    SetViewPicture(source_);
    return;
  }
  if (source_.isNull()) return;
  const int w = source_.width(), h = source_.height();
  QImage shown(w, h, QImage::Format_RGB32);
  shown.fill(Qt::white);
  QPainter painter(&shown);
  // Past the resolution of the view's previews, from the image at full
  // resolution (the view reads it); else from the view's finer picture
  // where it has one, else from the source; enlarged pixels without
  // smoothing, so the user sees the pixels measured.
  QImage full;
  // The part is asked for in source pixels and comes back at the size shown. A null result falls
  // through to the detail or the source below.
  if (const double held = view_->HeldResolution(sourceKey_); held > 0 && state_.Zoom > held)
    full = view_->FullResolutionCrop(sourceKey_, DetailSourceRect(state_, source_.size()), QSize(w, h));
  if (!full.isNull())
    painter.drawImage(0, 0, full);
  else if (!detail_.isNull())
    painter.drawImage(QRectF(0, 0, w, h), detail_, DetailSourceRect(state_, detail_.size()));
  else
    painter.drawImage(QRectF(0, 0, w, h), source_, QRectF(CropRect(state_)));
  QFont font("Liberation Sans");
  font.setPointSizeF(7);
  painter.setFont(font);
  painter.setPen(QColor(128, 128, 128));
  // The label is painted into the picture, so saving the picture as shown includes it, while
  // saving the whole one does not.
  const QString label = ZoomLabel(state_.Zoom);
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(label);
  painter.drawText(QRect(w - textWidth - 4, 3, textWidth + 1, metrics.height()), Qt::AlignLeft | Qt::AlignTop, label);
  painter.end();
  SetViewPicture(shown);
}

QPointF TImageZoomer::ControlToPicture(QPointF control) const {
  return ::ControlToPicture(control, ::DrawnRect(*view_), QSizeF(state_.Width, state_.Height));
}

void TImageZoomer::SetViewPicture(const QImage& picture) {
  // The flag must be up during the call: OutsideChange would otherwise take this picture for a new
  // one, mark the source stale and drop the zoom.
  internalChange_ = true;
  view_->SetPicture(picture);
  internalChange_ = false;
}

bool TImageZoomer::PanMouse(int kind, Qt::MouseButton button, QPointF control) {
  RefreshSource();
  if (kind == zmeDown) {
    // An unzoomed view has nothing to pan, so the press is left to others.
    if ((button != Qt::LeftButton && button != Qt::MiddleButton) || !IsZoomed()) return false;
    pressPoint_ = ControlToPicture(control);
    pressCentre_ = QPointF(state_.CenterX, state_.CenterY);
    dragging_ = true;
    UpdateCursor();
    return true;
  }
  if (!dragging_) return false;
  if (kind == zmeMove) {
    // The stored press point stays usable while the picture moves beneath it, because view pixels
    // do not depend on the centre.
    PanState(state_, pressPoint_, pressCentre_, ControlToPicture(control));
    RenderView();
  } else {
    dragging_ = false;
    UpdateCursor();
  }
  return true;
}

void TImageZoomer::OutsideChange() {
  if (internalChange_) return;
  // The first change of a series saves the zoom; later ones find it at 1 or the restore pending,
  // and so do not overwrite it. The queued call runs from the event loop, after the code that
  // changes the picture has returned.
  if (IsZoomed() && !restorePending_) {
    restore_ = state_;
    restorePending_ = true;
    QMetaObject::invokeMethod(this, &TImageZoomer::RestoreAfterChange, Qt::QueuedConnection);
  }
  stale_ = true;
  // Size and centre stay old until RefreshSource rebuilds them; the zoom drops at once so that
  // IsZoomed answers for the new picture.
  state_.Zoom = 1;
  dragging_ = false;
  UpdateCursor();
}

void TImageZoomer::RestoreAfterChange() {
  if (!restorePending_ || !viewAlive_) return;
  restorePending_ = false;
  // A zoom or drag begun in the meantime takes precedence over the saved one.
  if (dragging_ || IsZoomed()) return;
  const QImage& picture = view_->Picture();
  // The saved centre is in source pixels and fits only a picture of the same size: 400 x 300 after
  // 400 x 300 keeps the zoom, 500 x 300 starts whole.
  if (picture.isNull() || picture.width() != int(restore_.Width) || picture.height() != int(restore_.Height)) return;
  SetZoom(restore_.Zoom, QPointF(restore_.CenterX, restore_.CenterY));
}

void TImageZoomer::SetZoom(double zoom, QPointF centre) {
  // Must come first, as a stale source would reset the zoom set below. RenderView applies the
  // limits.
  RefreshSource();
  state_.Zoom = zoom;
  state_.CenterX = centre.x();
  state_.CenterY = centre.y();
  RenderView();
}

void TImageZoomer::UpdateCursor() {
  if (IsZoomed()) {
    view_->setCursor(dragging_ ? Qt::SizeAllCursor : Qt::PointingHandCursor);
    // Remembers that the cursor is the zoomer's, so an unzoomed view keeps one set by other code,
    // such as a mouse hook.
    cursorSet_ = true;
  } else if (cursorSet_) {
    view_->unsetCursor();
    cursorSet_ = false;
  }
}

// ---------------------------------------------------------------------------

namespace {

// The order is tied to PictureFileWithExtension, where 2 is BMP and 3 is JPEG.
const QStringList& PictureFilters() {
  static const QStringList filters = {"PNG (*.png)", "BMP (*.bmp)", "JPEG (*.jpg)"};
  return filters;
}

}  // namespace

TImageZoomSet::TImageZoomSet(QObject* parent) : QObject(parent) {}

TImageZoomSet::~TImageZoomSet() {
  // The views may outlive the set: they stop reporting to it.
  for (const auto& zoomer : zoomers_)
    if (TRonchiImageView* view = zoomer->View()) view->removeEventFilter(this);
  if (form_) form_->removeEventFilter(this);
}

// The menu and the three actions must exist; the dialog may be null and is then made at the first
// save. The actions work on popupView_, which the context menu event sets.
void TImageZoomSet::AttachPopup(QMenu* popup, QAction* wholePicture, QAction* saveShown, QAction* saveWhole,
                                QFileDialog* dialog) {
  popup_ = popup;
  wholePicture_ = wholePicture;
  saveShown_ = saveShown;
  saveWhole_ = saveWhole;
  dialog_ = dialog;
  connect(popup_, &QMenu::aboutToShow, this, [this] { PreparePopup(popupView_); });
  connect(wholePicture_, &QAction::triggered, this, [this] {
    if (TImageZoomer* zoomer = ZoomerOf(popupView_)) zoomer->ResetZoom();
  });
  connect(saveShown_, &QAction::triggered, this, [this] {
    if (popupView_) SavePicture(popupView_, false);
  });
  connect(saveWhole_, &QAction::triggered, this, [this] {
    if (popupView_) SavePicture(popupView_, true);
  });
  if (dialog_) ConfigureSaveDialog();
}

// The set owns the zoomer and returns a plain pointer. Without hookMouse the view's own events are
// not filtered here, though the form's wheel still reaches it.
TImageZoomer* TImageZoomSet::Add(TRonchiImageView* view, double maxZoom, bool hookMouse) {
  zoomers_.push_back(std::make_unique<TImageZoomer>(view, maxZoom));
  if (hookMouse) {
    view->installEventFilter(this);
    // Moves without a pressed button are needed too, so that a mouse hook can react to hovering.
    view->setMouseTracking(true);
  }
  return zoomers_.back().get();
}

void TImageZoomSet::HookFormWheel(QWidget* form) {
  form_ = form;
  form->installEventFilter(this);
}

TImageZoomer* TImageZoomSet::ZoomerOf(const QWidget* view) const {
  if (!view) return nullptr;
  for (const auto& zoomer : zoomers_)
    if (zoomer->ViewWidget() == view) return zoomer.get();
  return nullptr;
}

TImageZoomer* TImageZoomSet::ZoomerUnderCursor() const {
  for (const auto& zoomer : zoomers_) {
    TRonchiImageView* view = zoomer->View();
    if (view && view->isVisible() && view->rect().contains(view->mapFromGlobal(QCursor::pos()))) return zoomer.get();
  }
  return nullptr;
}

QImage TImageZoomSet::PictureToSave(TRonchiImageView* view, bool whole) {
  TImageZoomer* zoomer = ZoomerOf(view);
  // Unzoomed, the view's picture is already the whole one.
  if (whole && zoomer && zoomer->IsZoomed()) return zoomer->Source();
  return view->Picture();
}

void TImageZoomSet::PreparePopup(TRonchiImageView* view) {
  TImageZoomer* zoomer = ZoomerOf(view);
  const bool zoomed = zoomer && zoomer->IsZoomed();
  const bool hasPicture = view && view->Picture().width() > 0;
  if (saveShown_) saveShown_->setEnabled(hasPicture);
  // Offered only while zoomed, since otherwise both save actions would write the same picture.
  if (saveWhole_) saveWhole_->setEnabled(hasPicture && zoomed);
  if (wholePicture_) wholePicture_->setEnabled(zoomed);
}

void TImageZoomSet::ConfigureSaveDialog() {
  dialog_->setWindowTitle("Save picture");
  dialog_->setAcceptMode(QFileDialog::AcceptSave);
  dialog_->setFileMode(QFileDialog::AnyFile);
  dialog_->setNameFilters(PictureFilters());
  // No default suffix: the extension of a bare name follows the chosen filter
  // ("shot" with BMP is shot.bmp), added after the dialog closes.
  dialog_->setDefaultSuffix(QString());
}

bool TImageZoomSet::RunSaveDialog(QWidget* window, const QString& proposed, QString& chosen, int& filterIndex) {
  if (!dialog_) {
    // Made at the first save: until then the window carries none of the dialog's widgets.
    dialog_ = new QFileDialog(window);
    dialog_->setObjectName("SaveImageDialog");
    ConfigureSaveDialog();
  }
  dialog_->selectNameFilter(PictureFilters().front());
  if (!LastFolder.isEmpty()) dialog_->setDirectory(LastFolder);
  dialog_->selectFile(proposed);
  if (dialog_->exec() != QDialog::Accepted || dialog_->selectedFiles().isEmpty()) return false;
  chosen = dialog_->selectedFiles().front();
  // A filter not in the list gives -1 + 1 = 0, which ends as .png.
  filterIndex = int(PictureFilters().indexOf(dialog_->selectedNameFilter())) + 1;
  // The dialog asked about the name as typed; a file under the name with the added extension is asked about here.
  const QString file = PictureFileWithExtension(chosen, filterIndex);
  if (file != chosen && QFileInfo::exists(file) &&
      QMessageBox::question(window, "Save picture",
                            QString("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(file).fileName())) !=
          QMessageBox::Yes)
    return false;
  return true;
}

// Returns the file written, or an empty string when there is no picture, the user cancels or
// saving fails. OnChooseFile and OnSaveError, where set, stand in for the dialog and the message
// box.
QString TImageZoomSet::SavePicture(TRonchiImageView* view, bool whole) {
  const QImage picture = whole ? PictureToSave(view, true) : view->Picture();
  if (picture.width() < 1 || picture.height() < 1) return {};
  if (OnNamePrefix) NamePrefix = OnNamePrefix();
  const QVariant pictureName = view->property(kPictureNameProperty);
  const QString name = pictureName.isValid() ? pictureName.toString() : view->objectName();
  const QString proposed = ProposedPictureName(name, NamePrefix) + ".png";
  QString chosen;
  int filterIndex = 1;
  const bool confirmed = OnChooseFile ? OnChooseFile(proposed, chosen, filterIndex)
                                      : RunSaveDialog(view->window(), proposed, chosen, filterIndex);
  if (!confirmed || chosen.isEmpty()) return {};
  // The same rule as in RunSaveDialog, so the name asked about there is the name written here.
  const QString file = PictureFileWithExtension(chosen, filterIndex);
  std::string message;
  if (!SavePictureFile(picture, file, message)) {
    const QString text = QString::fromStdString(message);
    if (OnSaveError) OnSaveError(text);
    else QMessageBox::warning(view->window(), "Save picture", text);
    return {};
  }
  LastFolder = QFileInfo(file).absolutePath() + "/";
  if (OnStatus) OnStatus("Picture saved: " + file);
  return file;
}

bool TImageZoomSet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_ && event->type() == QEvent::Wheel) {
    TImageZoomer* zoomer = ZoomerUnderCursor();
    if (!zoomer) return false;
    const auto* wheel = static_cast<QWheelEvent*>(event);
    // The event's position belongs to the form, so the cursor is mapped to the view instead. One
    // wheel notch is 120 units, so 240 make two steps.
    zoomer->ZoomAt(zoomer->View()->mapFromGlobal(QCursor::pos()), wheel->angleDelta().y() / 120.0);
    return true;
  }
  TImageZoomer* zoomer = ZoomerOf(qobject_cast<QWidget*>(watched));
  if (!zoomer) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (event->type() == QEvent::MouseButtonDblClick && zoomer->IsZoomed()) {
        zoomer->ResetZoom();
        return true;
      }
      // A second click of a double-click on an unzoomed view is a press like any other.
      if (zoomer->MouseHook && zoomer->MouseHook(zmeDown, mouse->button(), mouse->modifiers(), mouse->position()))
        return true;
      return zoomer->PanMouse(zmeDown, mouse->button(), mouse->position());
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const int kind = event->type() == QEvent::MouseMove ? zmeMove : zmeUp;
      // A running pan bypasses the hook, so the hook cannot take over a drag halfway.
      if (!zoomer->IsPanning() && zoomer->MouseHook &&
          zoomer->MouseHook(kind, mouse->button(), mouse->modifiers(), mouse->position()))
        return true;
      return zoomer->PanMouse(kind, mouse->button(), mouse->position());
    }
    case QEvent::Wheel: {
      const auto* wheel = static_cast<QWheelEvent*>(event);
      zoomer->ZoomAt(wheel->position(), wheel->angleDelta().y() / 120.0);
      // Consumed even at the zoom limit, so the wheel does not go on to scroll a parent.
      return true;
    }
    case QEvent::ContextMenu: {
      if (!popup_) return false;
      // Set before exec, because the menu's aboutToShow handler reads it to enable the actions.
      popupView_ = zoomer->View();
      popup_->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
      return true;
    }
    default:
      return false;
  }
}
