#pragma once
// A view that shows one picture drawn off-screen for its size, zoomable: the
// mouse wheel magnifies around the point under the mouse, a drag pans, a
// double-click or the picture menu returns to the whole picture, and the
// menu saves the picture as shown or whole.
//
// The owner gives either a finished picture (SetImage: a zoomed view then
// magnifies that picture) or the picture function itself (SetRenderer: a
// zoomed view draws the picture again at the magnified size, so a map or a
// plot stays sharp at any zoom). A picture of another size than the view is
// scaled smoothly to fit and centred; the rest shows the window's background.
// Emits Resized so that the owner draws the picture again.

#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "ui/VexoZoom.h"

class QMenu;

// Draws the picture at a size (px); may return a smaller picture of the
// same aspect (an image shown at its own resolution), or a null image.
using TPictureRenderer = std::function<QImage(QSize)>;

class TRonchiResultPicture : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiResultPicture(const QString& name, QWidget* parent = nullptr, double maxZoom = 8);
  // A finished picture; a null image empties the view. Keeps the zoom when
  // the view already showed a picture.
  void SetImage(const QImage& image);
  // The picture function: drawn now at the view's size and again at every
  // magnification. Keeps the zoom when the view already showed a picture.
  void SetRenderer(TPictureRenderer renderer);
  // Empties the view and returns it to the whole picture.
  void Clear();
  // The picture at the view's size (what the protocol and the tests take).
  const QImage& Image() const { return image_; }
  // The picture the zoomed view is cut from (the view's picture when not zoomed).
  const QImage& Detail() const;

  const TZoomState& Zoom() const { return zoom_; }
  bool IsZoomed() const { return ::IsZoomed(zoom_); }
  void ResetZoom();
  // Wheel turn of Steps notches at a widget position; false when nothing changed.
  bool ZoomAt(QPointF widgetPoint, double steps);
  // The shown picture: the magnified part with its zoom label, or the picture.
  QImage ShownPicture() const;
  // Saves the shown or the whole picture (asks for the file); the file name, empty when nothing was saved.
  QString SavePicture(bool whole);
  QMenu* PictureMenu() const { return menu_; }

  // Asks for the file name of a saved picture (tests replace the dialog).
  std::function<bool(const QString& proposed, QString& chosen, int& filterIndex)> OnChooseFile;
  std::function<void(const QString&)> OnStatus;

 signals:
  void Resized();
  void ZoomChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QRect TargetRect() const;
  QPointF WidgetToPicture(QPointF widget) const;
  void ZoomMoved();
  void RenderDetail();
  void UpdateCursor();
  void TakePicture(const QImage& image, bool keepZoom);

  QImage image_;
  QImage detail_;        // the picture at the magnified size (renderer only)
  double detailZoom_ = 1;
  TPictureRenderer renderer_;
  TZoomState zoom_;
  bool dragging_ = false;
  QPointF pressPoint_, pressCentre_;
  QTimer detailTimer_;
  QMenu* menu_ = nullptr;
  QAction *whole_ = nullptr, *saveShown_ = nullptr, *saveWhole_ = nullptr;
};
