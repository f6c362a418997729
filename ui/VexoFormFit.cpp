/*
 * Enlarges the program's windows by a common factor and reports texts and widgets that do not fit.
 * InstallFontFit puts one event filter on the application; when a window is first shown, the
 * filter runs ScaleFormLayout and then FitFormHeight, and notes the result in a marker object
 * owned by the window. That marker keeps a window from being scaled again and is what
 * FormFitFactor reads. MeasureText is the common measure for growing labels and for the audit.
 * AuditLayout walks down the visible widgets, checks their placement and passes each to AuditText,
 * collecting one line per finding.
 */
#include "ui/VexoFormFit.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSplitterHandle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolBar>
#include <QVariant>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Name of a plain QObject child that carries the state of the fit as dynamic properties, so the
// window classes need no member for it.
constexpr const char* kMarkerName = "VexoFontFitDone";
// Smaller factors count as no scaling, both when the filter is installed and in ScaleFormLayout.
constexpr double kMinFactor = 1.03;

// Halves go away from zero: 30 px at 1.25 is 37.5 and becomes 38.
int Nearest(double X) { return int(std::lround(X)); }

QRect AvailableGeometry(const QWidget* Form) {
  QScreen* screen = Form->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Without a screen a huge area stands in, so that the size limits derived from it have no
  // effect.
  return screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);
}

// The widget's text as it is drawn: "&&" is one "&", any other "&" marks a
// mnemonic and is not drawn.
QString CaptionText(const QString& Text) {
  QString result;
  result.reserve(Text.size());
  for (qsizetype i = 0; i < Text.size(); ++i) {
    if (Text[i] == '&') {
      // "Save && &Exit" becomes "Save & Exit"; the second & of a pair is skipped so that it is not
      // taken for a mnemonic mark.
      if (i + 1 < Text.size() && Text[i + 1] == '&') {
        result += '&';
        ++i;
      }
      continue;
    }
    result += Text[i];
  }
  return result;
}

int ScaledPixels(const QWidget* Control, int Pixels) {
  // Pixel counts are given for 96 dpi: 20 becomes 30 at 144 dpi.
  return Nearest(Pixels * Control->logicalDpiX() / 96.0);
}

int OneLineWidth(const QWidget* Control, const QString& Text) { return MeasureText(Control, Text, 0).width(); }

// Qt's own windows (dialogs, menus, tool tips) are of classes named Q...; the
// program's own windows are not.
bool IsOwnWindow(const QWidget* W) {
  // The name comes from the meta object, so a subclass without Q_OBJECT reports its nearest base
  // that has the macro. A dialog class of the program needs Q_OBJECT to be recognised here.
  const char* name = W->metaObject()->className();
  return name[0] != 'Q';
}

// Looks at direct children only, so the marker of a dialog nested deeper is not taken for that of
// Form.
QObject* Marker(const QWidget* Form) { return Form->findChild<QObject*>(kMarkerName, Qt::FindDirectChildrenOnly); }

void ScaleSize(QWidget* W, double F) {
  const QSize minimum = W->minimumSize();
  const QSize maximum = W->maximumSize();
  // 0 and QWIDGETSIZE_MAX mean "no limit" in Qt and have to stay as they are; a fixed side of 80
  // becomes 100 at 1.25.
  auto scaled = [F](int V) { return V == 0 || V >= QWIDGETSIZE_MAX ? V : Nearest(V * F); };
  if (minimum.width() || minimum.height()) W->setMinimumSize(scaled(minimum.width()), scaled(minimum.height()));
  if (maximum.width() < QWIDGETSIZE_MAX || maximum.height() < QWIDGETSIZE_MAX)
    W->setMaximumSize(scaled(maximum.width()), scaled(maximum.height()));
}

void ScaleFont(QWidget* W, double F) {
  QFont font = W->font();
  // A font is given in points or in pixels, and the size not in use reads -1. Scaling the one in
  // use keeps the font's unit.
  if (font.pointSizeF() > 0)
    font.setPointSizeF(font.pointSizeF() * F);
  else if (font.pixelSize() > 0)
    font.setPixelSize(Nearest(font.pixelSize() * F));
  W->setFont(font);
}

void ScaleLayout(QLayout* Layout, double F) {
  if (!Layout) return;
  const QMargins m = Layout->contentsMargins();
  Layout->setContentsMargins(Nearest(m.left() * F), Nearest(m.top() * F), Nearest(m.right() * F),
                             Nearest(m.bottom() * F));
  if (Layout->spacing() > 0) Layout->setSpacing(Nearest(Layout->spacing() * F));
  for (int i = 0; i < Layout->count(); ++i) {
    QLayoutItem* item = Layout->itemAt(i);
    // Only nested layouts are followed. For a widget item layout() is null; the widget's own
    // layout is scaled by the loop in ScaleFormLayout, which keeps it from being scaled twice.
    if (item && item->layout()) ScaleLayout(item->layout(), F);
  }
}

void ScaleColumns(QHeaderView* Header, double F) {
  if (!Header) return;
  for (int i = 0; i < Header->count(); ++i) {
    const auto mode = Header->sectionResizeMode(i);
    // Stretched sections and those sized to their contents get their width from Qt, so a width set
    // here would not last.
    if (mode == QHeaderView::Interactive || mode == QHeaderView::Fixed)
      Header->resizeSection(i, Nearest(Header->sectionSize(i) * F));
  }
}

// The application-wide watcher of windows becoming visible.
class TFontFitHandler : public QObject {
 public:
  explicit TFontFitHandler(double Factor) : factor_(Factor) {}

  bool eventFilter(QObject* Object, QEvent* Event) override {
    if (Event->type() == QEvent::Show && Object->isWidgetType()) {
      auto* w = static_cast<QWidget*>(Object);
      if (w->isWindow()) FitOnShow(w);
    }
    // The filter only watches: false lets the event go on to its receiver.
    return false;
  }

 private:
  void FitOnShow(QWidget* Form) {
    const Qt::WindowType type = Form->windowType();
    if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::SplashScreen) return;
    if (!IsOwnWindow(Form)) return;
    QObject* marker = Marker(Form);
    // A window that is hidden and shown again keeps the size it has and is not enlarged a second
    // time.
    if (marker && marker->property("fitted").toBool()) return;
    if (!marker) {
      marker = new QObject(Form);
      marker->setObjectName(kMarkerName);
      marker->setProperty("designWidth", Form->width());
      marker->setProperty("designHeight", Form->height());
      marker->setProperty("factor", 1.0);
    }
    // Set before the scaling starts, so that another Show event for this window finds it done. The
    // factor stays 1.0 until ScaleFormLayout has returned.
    marker->setProperty("fitted", true);
    const double used = ScaleFormLayout(Form, factor_);
    marker->setProperty("factor", used);
    if (used <= 1) return;
    FitFormHeight(Form);
    // Once the window has been laid out at its new size, wrapped labels know
    // their final widths: fit the height once more.
    QPointer<QWidget> guard(Form);
    // The call runs later from the event loop, when the window may be gone; guard is null then.
    // With the handler as context, the call is dropped if the handler is deleted first.
    QMetaObject::invokeMethod(
        this, [guard] { if (guard) FitFormHeight(guard); }, Qt::QueuedConnection);
  }

  double factor_;
};

std::unique_ptr<TFontFitHandler>& Handler() {
  // The one handler of the process; an empty pointer means that none is installed.
  static std::unique_ptr<TFontFitHandler> handler;
  return handler;
}

QSize MeasureRichText(const QWidget* Control, const QString& Text, int Width) {
  QTextDocument doc;
  doc.setDefaultFont(Control->font());
  // A document has a margin by default, which would be added to the measured size.
  doc.setDocumentMargin(0);
  doc.setHtml(Text);
  // Left unset for a Width below 1, which lays the text out without wrapping.
  if (Width >= 1) doc.setTextWidth(Width);
  return {int(std::ceil(doc.idealWidth())), int(std::ceil(doc.size().height()))};
}

bool IsScrollingContainer(const QWidget* W) {
  if (W->isWindow() || qobject_cast<const QAbstractScrollArea*>(W) || qobject_cast<const QTabWidget*>(W)) return true;
  // The viewport of a scroll area holds content larger than itself.
  const auto* area = qobject_cast<const QAbstractScrollArea*>(W->parentWidget());
  return area && area->viewport() == W;
}

// Composite widgets of Qt whose inner parts are laid out by Qt itself.
bool IsOpaqueComposite(const QWidget* W) {
  // AuditText still examines such a widget itself; AuditLayout just does not go into its parts.
  return qobject_cast<const QComboBox*>(W) || qobject_cast<const QAbstractSpinBox*>(W) ||
         qobject_cast<const QTabBar*>(W) || qobject_cast<const QToolBar*>(W) || qobject_cast<const QMenuBar*>(W) ||
         qobject_cast<const QHeaderView*>(W);
}

// isVisible is true only if the ancestors are shown too, so an audit finds nothing in a window
// that has not been shown.
bool IsShowing(const QWidget* W) { return W->isVisible() && W->width() > 0 && W->height() > 0; }

QString Bounds(const QWidget* W) {
  return QString::asprintf("(%d,%d %dx%d)", W->x(), W->y(), W->width(), W->height());
}

}  // namespace

double ParseFontFitSetting(const char* Text) {
  if (!Text) return 1.0;
  // Unusable settings end as 1.0, which is below kMinFactor and so means no fitting: "1.25" gives
  // 1.25, while "abc", "-2" and an empty text give 1.0.
  const QString text = QString::fromUtf8(Text).trimmed();
  if (text.isEmpty()) return 1.0;
  bool ok = false;
  // QString::toDouble reads the C locale: "." only, no group separators.
  const double value = text.toDouble(&ok);
  if (!ok || !std::isfinite(value) || value <= 0) return 1.0;
  return value;
}

double ReadFontFitSetting() { return ParseFontFitSetting(std::getenv("VEXO_FONT_FIT")); }

void InstallFontFit(double Factor) {
  // A second call is ignored even if it brings another factor; UninstallFontFit has to come first.
  if (Handler()) return;
  // A negative Factor asks for the environment setting. One from 0 to just below kMinFactor
  // installs nothing, and neither does a call made before the application object exists.
  const double factor = Factor < 0 ? ReadFontFitSetting() : Factor;
  if (factor < kMinFactor || !qApp) return;
  Handler() = std::make_unique<TFontFitHandler>(factor);
  qApp->installEventFilter(Handler().get());
}

void UninstallFontFit() {
  if (!Handler()) return;
  // The filter is taken off before it is deleted. Windows already enlarged keep their size and
  // their marker.
  if (qApp) qApp->removeEventFilter(Handler().get());
  Handler().reset();
}

double ScaleFormLayout(QWidget* Form, double F) {
  // Returns F if the window was scaled and 1.0 if nothing was touched. Sizes are multiplied as
  // they stand, so a second call would enlarge the window again; in FitOnShow the marker prevents
  // that.
  if (!Form || Form->width() <= 0 || Form->height() <= 0 || F < kMinFactor) return 1.0;
  const QRect area = AvailableGeometry(Form);
  // The limits are for the window with its frame: with an area 1080 high and a frame that adds 30,
  // the inside may be at most 1050 high.
  const QSize frameExtra = Form->frameGeometry().size() - Form->size();
  const int newWidth = std::min(Nearest(Form->width() * F), area.width() - frameExtra.width());
  const int newHeight = std::min(Nearest(Form->height() * F), area.height() - frameExtra.height());
  // Has to be found out before the resize moves the centre; up to 4 px of deviation in x and y
  // together still counts as centred.
  const bool centred = (Form->frameGeometry().center() - area.center()).manhattanLength() <= 4;

  // Fonts: the window's font is scaled and its widgets inherit it; a widget
  // whose font does not follow its parent's (a size of its own, a style
  // sheet, or Qt's font for its class, as item views and headers have) gets
  // its own font scaled.
  const QList<QWidget*> children = Form->findChildren<QWidget*>();
  std::vector<std::pair<QWidget*, QFont>> fonts;
  // The fonts are noted before ScaleFont changes the window's font. Afterwards an inherited font
  // has changed already and could not be told from one that stayed behind.
  for (QWidget* child : children)
    if (!child->isWindow()) fonts.emplace_back(child, child->font());
  for (QWidget* child : children) {
    if (child->isWindow()) continue;
    ScaleSize(child, F);
    ScaleLayout(child->layout(), F);
    if (auto* table = qobject_cast<QTableView*>(child)) {
      ScaleColumns(table->horizontalHeader(), F);
      QHeaderView* rows = table->verticalHeader();
      rows->setDefaultSectionSize(Nearest(rows->defaultSectionSize() * F));
    }
  }
  ScaleFont(Form, F);
  for (auto& [child, before] : fonts) {
    // At 1.25 a label that inherits 9 pt now has the expected 11.25 and is skipped; one with its
    // own 12 pt still has 12 and is set to 15. The font is read inside the loop, so a size just
    // passed on by a parent widget counts as well.
    const QFont now = child->font();
    const bool points = before.pointSizeF() > 0;
    const double expected = points ? before.pointSizeF() * F : before.pixelSize() * F;
    const double actual = points ? now.pointSizeF() : now.pixelSize();
    if (std::abs(actual - expected) <= 0.01 * expected) continue;
    QFont font = before;
    if (points)
      font.setPointSizeF(expected);
    else
      font.setPixelSize(Nearest(expected));
    child->setFont(font);
  }
  ScaleLayout(Form->layout(), F);
  ScaleSize(Form, F);
  // The scaled minimum may not push the window past the available area.
  Form->setMinimumSize(std::min(Form->minimumWidth(), newWidth), std::min(Form->minimumHeight(), newHeight));
  // Follows the limiting of the minimum, since a resize cannot go below the minimum size.
  Form->resize(newWidth, newHeight);

  if (centred) {
    Form->move(area.left() + std::max(0, (area.width() - Form->frameGeometry().width()) / 2),
               area.top() + std::max(0, (area.height() - Form->frameGeometry().height()) / 2));
  } else {
    const QRect frame = Form->frameGeometry();
    // right() is left + width - 1, hence the + 1. With an area from 0 to 1919, a frame 800 wide at
    // 1300 moves to 1920 - 800 = 1120. The outer max is applied last, so the left edge stays in
    // the area even if the frame is wider.
    const int left = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
    const int top = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    if (left != frame.left() || top != frame.top()) Form->move(left, top);
  }
  return F;
}

double FormFitFactor(const QWidget* Form) {
  if (!Form) return 1.0;
  const QObject* marker = Marker(Form);
  // A window that was not fitted reports 1.0, so callers can multiply by the result without a
  // test.
  if (!marker || !marker->property("fitted").toBool()) return 1.0;
  const double factor = marker->property("factor").toDouble();
  return factor > 0 ? factor : 1.0;
}

bool FitFormHeight(QWidget* Form) {
  if (!Form || !Form->layout()) return false;
  QLayout* layout = Form->layout();
  // Brings the layout up to date first, so that the sizes asked for next include recent changes of
  // texts and minimums.
  layout->activate();
  int needed = layout->totalMinimumSize().height();
  // Wrapped text needs more height the narrower it is, so the need is asked for at the present
  // width.
  if (layout->hasHeightForWidth()) needed = std::max(needed, layout->totalHeightForWidth(Form->width()));
  needed = std::max(needed, Form->minimumSizeHint().height());
  if (needed <= Form->height()) return false;
  // The size of a maximised or full-screen window is set by the window system and is left alone.
  if (Form->isWindow() && (Form->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return false;
  const QRect area = AvailableGeometry(Form);
  const int frameExtra = Form->frameGeometry().height() - Form->height();
  const int height = std::min(needed, area.height() - frameExtra);
  // The screen may leave no room to grow, and the window must not shrink here; false tells the
  // caller that nothing changed.
  if (height <= Form->height()) return false;
  Form->resize(Form->width(), height);
  return true;
}

int GrowLabelToText(QLabel* Label) {
  if (!Label || Label->isHidden() || Label->text().isEmpty()) return 0;
  const int width = Label->contentsRect().width();
  const int needed = MeasureText(Label, Label->text(), std::max(1, width)).height();
  // With 48 needed and 30 at hand the growth is 48 + 2 - 30 = 20. A label that is high enough is
  // left as it is, so repeated calls do not add up.
  const int growth = needed + 2 - Label->contentsRect().height();
  if (growth <= 0) return 0;
  const QMargins m = Label->contentsMargins();
  // The minimum applies to the whole label, while the measured height covers the contents only, so
  // the margins are added.
  Label->setMinimumHeight(needed + 2 + m.top() + m.bottom());
  // The parent's layout has to take in the new minimum before FitFormHeight asks the window how
  // much height it needs.
  if (QWidget* parent = Label->parentWidget(); parent && parent->layout()) parent->layout()->activate();
  FitFormHeight(Label->window());
  return growth;
}

QSize MeasureText(const QWidget* Control, const QString& Text, int Width) {
  if (!Control) return {};
  const auto* label = qobject_cast<const QLabel*>(Control);
  // With AutoText a QLabel decides by the content whether to draw rich text, so the same test is
  // used here.
  const bool rich = label ? (label->textFormat() == Qt::RichText ||
                             (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(Text)))
                          : false;
  if (rich) return MeasureRichText(Control, Text, Width);
  // Mnemonics are not requested in the flags below, so an & is measured like any other character;
  // captions have to pass through CaptionText first. Line breaks in the text count even when Width
  // is below 1.
  const QFontMetrics metrics(Control->font());
  constexpr int kLarge = 1 << 20;
  if (Width >= 1)
    return metrics.boundingRect(QRect(0, 0, Width, kLarge), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Text)
        .size();
  return metrics.boundingRect(QRect(0, 0, kLarge, kLarge), Qt::AlignLeft | Qt::AlignTop, Text).size();
}

QString ControlPath(const QWidget* Control) {
  if (!Control) return {};
  const QString own = Control->objectName().isEmpty()
                          ? QStringLiteral("<%1>").arg(QString::fromLatin1(Control->metaObject()->className()))
                          : Control->objectName();
  const QWidget* parent = Control->parentWidget();
  // The recursion stops below the window, so a path reads DarkGroup.DarkAddButton without the
  // window's name.
  if (!parent || Control->isWindow() || parent->isWindow()) return own;
  return ControlPath(parent) + "." + own;
}

void AuditText(const QWidget* Control, const QString& Prefix, QStringList& Findings) {
  const QString path = ControlPath(Control);
  if (const auto* label = qobject_cast<const QLabel*>(Control)) {
    const QString text = label->text();
    // A label that shows a picture has no text to be cut.
    if (text.isEmpty() || label->pixmap().isNull() == false) return;
    const QRect inner = label->contentsRect();
    if (label->wordWrap()) {
      const int needed = MeasureText(label, text, std::max(1, inner.width())).height();
      // Here the width is given and the height is compared, with 2 px of tolerance: at a height of
      // 30 a need of 32 passes and 33 is reported.
      if (inner.height() + 2 < needed)
        Findings << QString::asprintf("%s: TEXT CUT %s (wrapped text needs %d px, height %d): \"%s\"",
                                      qPrintable(Prefix), qPrintable(path), needed, inner.height(),
                                      qPrintable(text.left(60)));
    } else {
      const int needed = MeasureText(label, text, 0).width();
      if (inner.width() + 2 < needed)
        Findings << QString::asprintf("%s: TEXT CUT %s (one line needs %d px, width %d): \"%s\"", qPrintable(Prefix),
                                      qPrintable(path), needed, inner.width(), qPrintable(text.left(60)));
    }
    return;
  }
  if (qobject_cast<const QCheckBox*>(Control) || qobject_cast<const QRadioButton*>(Control)) {
    const QString text = CaptionText(static_cast<const QAbstractButton*>(Control)->text());
    if (text.isEmpty()) return;
    const int needed = OneLineWidth(Control, text) + ScaledPixels(Control, 20);
    if (Control->width() + 2 < needed)
      Findings << QString::asprintf("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", qPrintable(Prefix),
                                    qPrintable(path), needed, Control->width(), qPrintable(text));
    return;
  }
  if (const auto* button = qobject_cast<const QPushButton*>(Control)) {
    const QString text = CaptionText(button->text());
    if (text.isEmpty()) return;
    const int needed = OneLineWidth(Control, text) + 6;
    // Buttons get no tolerance, so a single missing pixel is reported.
    if (Control->width() < needed)
      Findings << QString::asprintf("%s: TEXT CUT %s (needs %d px, width %d): \"%s\"", qPrintable(Prefix),
                                    qPrintable(path), needed, Control->width(), qPrintable(text));
    return;
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(Control)) {
    int widest = 0;
    // The widest item counts and not the current one, since the box must be able to show whichever
    // is chosen.
    for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, OneLineWidth(Control, combo->itemText(i)));
    if (widest == 0) return;
    const int needed = widest + ScaledPixels(Control, 26);
    if (Control->width() + 2 < needed)
      Findings << QString::asprintf("%s: combo items wider than %s (needs %d px, width %d)", qPrintable(Prefix),
                                    qPrintable(path), needed, Control->width());
    return;
  }
  if (const auto* group = qobject_cast<const QGroupBox*>(Control)) {
    const QString text = CaptionText(group->title());
    if (text.isEmpty()) return;
    const int needed = OneLineWidth(Control, text) + 16;
    if (Control->width() < needed)
      Findings << QString::asprintf("%s: TEXT CUT %s caption (needs %d px, width %d)", qPrintable(Prefix),
                                    qPrintable(path), needed, Control->width());
  }
}

void AuditLayout(const QWidget* Control, const QString& Prefix, QStringList& Findings) {
  if (!Control) return;
  QList<const QWidget*> showing;
  for (const QObject* object : Control->children()) {
    // children() also returns layouts and plain objects such as the fit marker, so the type is
    // tested before the cast.
    if (!object->isWidgetType()) continue;
    const auto* child = static_cast<const QWidget*>(object);
    if (child->isWindow() || !IsShowing(child)) continue;
    showing << child;
  }
  const bool checkPlacement = !IsScrollingContainer(Control);
  for (qsizetype i = 0; i < showing.size(); ++i) {
    const QWidget* child = showing[i];
    if (checkPlacement) {
      const QRect r = child->geometry();
      // In a parent 200 wide a child at x = 150 may be 52 wide, as 202 is within the tolerance; at
      // 53 it is reported.
      if (r.x() + r.width() > Control->width() + 2 || r.y() + r.height() > Control->height() + 2 || r.x() < -2 ||
          r.y() < -2)
        Findings << QString::asprintf("%s: OUTSIDE %s %s parent client %dx%d", qPrintable(Prefix),
                                      qPrintable(ControlPath(child)), qPrintable(Bounds(child)), Control->width(),
                                      Control->height());
      // Starting at i + 1 compares each pair once and no widget with itself.
      for (qsizetype j = i + 1; j < showing.size(); ++j) {
        const QWidget* other = showing[j];
        if (qobject_cast<const QSplitterHandle*>(child) || qobject_cast<const QSplitterHandle*>(other)) continue;
        const QRect overlap = r.intersected(other->geometry());
        // The common area must exceed 2 px in both directions, so neighbours that merely touch are
        // not reported.
        if (overlap.width() > 2 && overlap.height() > 2)
          Findings << QString::asprintf("%s: OVERLAP %s %s x %s %s", qPrintable(Prefix),
                                        qPrintable(ControlPath(child)), qPrintable(Bounds(child)),
                                        qPrintable(ControlPath(other)), qPrintable(Bounds(other)));
      }
    }
    // Texts are checked even where placement is not. Only descendants are examined: the text of
    // the widget passed in by the first caller is left out.
    AuditText(child, Prefix, Findings);
    if (!IsOpaqueComposite(child)) AuditLayout(child, Prefix, Findings);
  }
}
