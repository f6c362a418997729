/*
 * Keeps the program's windows inside the usable area of their screen. An event filter on the
 * application object watches Show events and passes a qualifying top-level window on for fitting
 * once. Fitting measures the frame, picks a screen and a centre, has a plain calculation work out
 * size, minimum and position, then applies them in that order.
 */
#include "ui/VexoScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

constexpr char kFittedProperty[] = "vexoScreenFitted";

// Fits each own window once, when it is first shown.
class TScreenFitHandler : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show || !object->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(object);
    // The class name comes from the nearest class with Q_OBJECT, so a window subclass without that
    // macro counts as Qt's own and is left alone.
    if (!w->isWindow() || w->metaObject()->className()[0] == 'Q' || w->property(kFittedProperty).toBool()) return false;
    const Qt::WindowType type = w->windowType();
    if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::SplashScreen) return false;
    // Marked even when the window opens maximised, so restoring and showing it again later does
    // not trigger a fit.
    w->setProperty(kFittedProperty, true);
    if (!(w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) FitWindowToScreen(w);
    return false;
  }
};

}  // namespace

void InstallScreenFit() {
  QCoreApplication* app = QCoreApplication::instance();
  // The handler is a named child of the application, which makes a second call find it and also
  // ends its life with the application.
  if (!app || app->findChild<TScreenFitHandler*>("ScreenFitHandler", Qt::FindDirectChildrenOnly)) return;
  auto* handler = new TScreenFitHandler(app);
  handler->setObjectName("ScreenFitHandler");
  app->installEventFilter(handler);
}

TScreenPlacement PlaceOnScreen(QSize client, QSize minimum, QMargins margins, QPoint centre, const QRect& available) {
  const int frameW = margins.left() + margins.right(), frameH = margins.top() + margins.bottom();
  const QSize room(std::max(1, available.width() - frameW), std::max(1, available.height() - frameH));
  TScreenPlacement p;
  // With margins 4, 30, 4, 4 on a 1280 x 720 area, a 1375 x 900 client becomes 1272 x 686.
  p.Client = client.boundedTo(room).expandedTo(QSize(1, 1));
  p.Minimum = minimum.boundedTo(p.Client);
  const int outerW = p.Client.width() + frameW, outerH = p.Client.height() + frameH;
  int x = centre.x() - outerW / 2, y = centre.y() - outerH / 2;
  // Right and bottom edges first, then left and top: a window larger than the
  // area (only its frame can be) keeps its title bar and left edge on screen.
  x = std::max(std::min(x, available.left() + available.width() - outerW), available.left());
  y = std::max(std::min(y, available.top() + available.height() - outerH), available.top());
  p.FrameTopLeft = QPoint(x, y);
  return p;
}

void FitWindowToScreen(QWidget* window) {
  if (!window || !window->isWindow()) return;
  const QWidget* owner = window->parentWidget() ? window->parentWidget()->window() : nullptr;
  QScreen* screen = owner && owner->screen() ? owner->screen() : window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QRect frame = window->frameGeometry(), inner = window->geometry();
  QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                   frame.bottom() - inner.bottom());
  // Before the window system has framed the window, a title bar and borders of common size are assumed.
  if (margins.isNull()) margins = QMargins(4, 30, 4, 4);
  const QPoint centre = owner && owner->isVisible() ? owner->frameGeometry().center() : available.center();
  const TScreenPlacement p = PlaceOnScreen(window->size(), window->minimumSize(), margins, centre, available);
  // The minimum goes first: a widget cannot be resized below it.
  window->setMinimumSize(p.Minimum);
  window->resize(p.Client);
  // For a top-level window move places the frame, while resize set the client without it.
  window->move(p.FrameTopLeft);
}
