#pragma once
// Zoomable picture views. Every picture view of the window can be magnified
// with the mouse wheel around the point under the mouse, panned by dragging,
// put back to the whole picture by a double-click or the picture menu, and
// saved to a file as shown or whole.
//
// The magnification is a plain value (TZoomState) with free functions for
// every mapping, so that drawing, panning, the wheel and the pupil editor
// share one conversion between widget, shown picture and source pixels.

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/RonchiImageView.h"

class QAction;
class QFileDialog;
class QMenu;

// ---------------------------------------------------------------------------
// Zoom state and its mappings (no widget involved)

// Magnification of one view. The shown picture always has the size of the
// source (Width x Height); Zoom 1 shows the whole source, a larger zoom the
// part of width Width / Zoom around the centre, stretched over the view.
struct TZoomState {
  double Width = 0, Height = 0;     // source (= shown picture) size, px
  double Zoom = 1;                  // magnification, 1 = whole picture
  double MaxZoom = 16;              // upper limit of Zoom, at least 1
  double CenterX = 0, CenterY = 0;  // centre of the shown part, source px
  bool operator==(const TZoomState&) const = default;
};

// A view counts as zoomed above this magnification.
constexpr double kZoomedAbove = 1.0001;
// Magnification per wheel step (one notch = 120 units of angle delta).
constexpr double kWheelZoomStep = 1.25;

bool IsZoomed(const TZoomState& state);
// Zoom into [1, MaxZoom]; the centre so that the shown part stays inside the source.
void ApplyZoomLimits(TZoomState& state);
// The whole picture: Zoom 1, centre in the middle of a Width x Height source.
void ResetZoomState(TZoomState& state, double width, double height);

// Widget position to shown-picture pixels for a picture of the given size
// drawn into Drawn; the position is returned unchanged when the picture has
// no size or the rectangle is empty.
QPointF ControlToPicture(QPointF control, const QRectF& drawn, QSizeF picture);
// Shown picture to source pixels and back: s = (v - W/2) / Zoom + centre.
QPointF ViewToSource(const TZoomState& state, QPointF view);
QPointF SourceToView(const TZoomState& state, QPointF source);
// Widget pixels per source pixel; Zoom itself without a picture or rectangle.
double DisplayScale(const TZoomState& state, const QRectF& drawn);

// Wheel turn of Steps notches at a shown-picture point: the zoom is
// multiplied by 1.25^Steps within [1, MaxZoom] and the centre moved so that
// the source point under the mouse stays there (as far as the limits allow).
// False, and nothing changed, without a source or when the zoom would not change.
bool ZoomAround(TZoomState& state, QPointF picturePoint, double steps);
// A pan from PressPoint (shown picture, centre PressCentre at the press) to
// Point: the source follows the mouse; limits applied.
void PanState(TZoomState& state, QPointF pressPoint, QPointF pressCentre, QPointF point);
// Part of the source shown, each edge rounded to the nearest pixel (halves to even).
QRect CropRect(const TZoomState& state);
// The label written on a magnified view: "zoom 2.0x".
QString ZoomLabel(double zoom);

// Size at which a view of View px magnified by Zoom draws its picture again
// (View x Zoom, rounded), reduced with its aspect kept so that it holds at
// most MaxPixels pixels: a picture function is drawn at the resolution the
// magnified view shows, within a memory bound. Empty for an empty view.
QSize DetailRenderSize(QSize view, double zoom, double maxPixels);
// The part of a picture of Detail px (drawn at any resolution of the whole
// picture) that a view in State shows: the crop of State mapped onto it.
QRectF DetailSourceRect(const TZoomState& state, QSize detail);

// ---------------------------------------------------------------------------
// Saving pictures

// Property of a view that names its pictures for saving ("ImageSel"); the
// view's object name when it is not set.
constexpr char kPictureNameProperty[] = "pictureName";

// Name proposed for a view's picture: the view's object name without a
// leading "Image" (any case), lower-cased, with Prefix and "_" in front when
// Prefix is not empty ("ImageFitA", "m1" -> "m1_fita"); no extension.
QString ProposedPictureName(const QString& objectName, const QString& prefix);
// The chosen name as written: kept when it ends in .png, .bmp, .jpg or .jpeg
// (any case), otherwise the extension of the chosen filter is appended
// (1-based: 2 ".bmp", 3 ".jpg", any other ".png").
QString PictureFileWithExtension(const QString& chosen, int filterIndex);
// Writes Picture over a white background without alpha, as BMP (".bmp"),
// JPEG at quality 95 (".jpg", ".jpeg") or PNG (anything else). The file is
// replaced only once the new one is completely on disk; false with a
// message (and no file or temporary left behind) when that fails.
bool SavePictureFile(const QImage& picture, const QString& fileName, std::string& message);

// ---------------------------------------------------------------------------
// Widgets

// The rectangle of the view into which its picture is drawn (unscaled, at
// the top left of the view's picture area), widget pixels.
QRectF DrawnRect(const TRonchiImageView& view);

// Kinds of the mouse events handed to a zoomer's mouse hook.
enum TZoomMouseEvent { zmeDown = 0, zmeMove = 1, zmeUp = 2 };
// Sees a view's mouse events (kind, button, modifiers, widget position)
// before the zoomer; true consumes the event.
using TZoomMouseHook = std::function<bool(int kind, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPointF pos)>;

// The magnification of one view. Keeps an unzoomed copy of the picture that
// the owner last put into the view (Source) and renders the magnified part.
class TImageZoomer : public QObject {
  Q_OBJECT

 public:
  TImageZoomer(TRonchiImageView* view, double maxZoom, QObject* parent = nullptr);

  TRonchiImageView* View() const { return viewAlive_ ? view_ : nullptr; }
  // The view as a plain widget (safe to compare while the view is being destroyed).
  const QWidget* ViewWidget() const { return viewAlive_.data(); }
  const TZoomState& State() const { return state_; }
  bool IsZoomed() const { return ::IsZoomed(state_); }
  bool IsPanning() const { return dragging_; }
  // The unzoomed picture, taken again first when the view's picture changed.
  const QImage& Source();
  void RefreshSource();
  void ResetZoom();
  // Wheel turn at a widget position; false when nothing changed.
  bool ZoomAt(QPointF control, double steps);
  void RenderView();
  // Sets the magnification and the centre (source px) and renders; limits applied.
  void SetZoom(double zoom, QPointF centre);
  QPointF ControlToPicture(QPointF control) const;
  QPointF ViewToSource(QPointF view) const { return ::ViewToSource(state_, view); }
  QPointF SourceToView(QPointF source) const { return ::SourceToView(state_, source); }
  double DisplayScale() const { return ::DisplayScale(state_, ::DrawnRect(*view_)); }
  // Puts a picture of the zoomer's own making into the view (not an outside change).
  void SetViewPicture(const QImage& picture);

  TZoomMouseHook MouseHook;
  const void* MouseHookOwner = nullptr;  // who installed MouseHook (removed only by its owner)

  // Pan handling of one mouse event; true when it was used.
  bool PanMouse(int kind, Qt::MouseButton button, QPointF control);

 private:
  void OutsideChange();
  void RestoreAfterChange();
  void UpdateCursor();
  QSizeF PictureSize() const;

  TRonchiImageView* view_;
  QPointer<QWidget> viewAlive_;
  QImage source_;
  QImage detail_;  // the view's finer picture of the same content, when it has one
  qint64 sourceKey_ = 0;  // cacheKey of the view's picture the source was made from
  TZoomState state_;
  bool dragging_ = false;
  QPointF pressPoint_, pressCentre_;
  bool stale_ = true;
  bool internalChange_ = false;
  bool cursorSet_ = false;
  bool restorePending_ = false;
  TZoomState restore_;
};

// The zoomers of all picture views of a window, the picture menu and the
// picture save dialog.
class TImageZoomSet : public QObject {
  Q_OBJECT

 public:
  explicit TImageZoomSet(QObject* parent = nullptr);
  ~TImageZoomSet() override;

  // The picture menu and its three items (whole picture, save as shown,
  // save whole) and the save dialog, all owned by the window; without a
  // dialog, one is made (on the view's window) at the first save.
  void AttachPopup(QMenu* popup, QAction* wholePicture, QAction* saveShown, QAction* saveWhole, QFileDialog* dialog);
  // A zoomer for View; with HookMouse the set handles the view's mouse,
  // wheel and double-click events and opens the picture menu on it.
  TImageZoomer* Add(TRonchiImageView* view, double maxZoom, bool hookMouse);
  // Wheel turns that reach Form go to the picture view under the mouse.
  void HookFormWheel(QWidget* form);
  TImageZoomer* ZoomerOf(const QWidget* view) const;
  // The whole source of a zoomed view when Whole is set, else the view's picture.
  QImage PictureToSave(TRonchiImageView* view, bool whole);
  // Asks for a file and writes the picture; the file name, empty when
  // nothing was saved.
  QString SavePicture(TRonchiImageView* view, bool whole);
  // Enables the menu items for the view on which the menu opens.
  void PreparePopup(TRonchiImageView* view);

  QString LastFolder;  // folder of the last saved picture, with a trailing '/'
  QString NamePrefix;  // the last prefix from OnNamePrefix
  std::function<QString()> OnNamePrefix;
  std::function<void(const QString&)> OnStatus;
  // Asks for the file name; fills the chosen name and 1-based filter index.
  // The default runs the save dialog.
  std::function<bool(const QString& proposed, QString& chosen, int& filterIndex)> OnChooseFile;
  // Shows why a picture could not be written; the default is a message box "Save picture".
  std::function<void(const QString& message)> OnSaveError;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ConfigureSaveDialog();
  bool RunSaveDialog(QWidget* window, const QString& proposed, QString& chosen, int& filterIndex);
  TImageZoomer* ZoomerUnderCursor() const;

  std::vector<std::unique_ptr<TImageZoomer>> zoomers_;
  QMenu* popup_ = nullptr;
  QAction* wholePicture_ = nullptr;
  QAction* saveShown_ = nullptr;
  QAction* saveWhole_ = nullptr;
  QPointer<QFileDialog> dialog_;
  TRonchiImageView* popupView_ = nullptr;
  QPointer<QWidget> form_;
};
