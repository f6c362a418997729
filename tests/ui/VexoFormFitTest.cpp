/*
 * Checks the enlarging of a window together with its font, and the audit that finds controls which
 * lie outside their parent, overlap or cut their text. The fit acts when a window is shown after
 * InstallFontFit, or directly through ScaleFormLayout; GrowLabelToText makes room for a single
 * label. Layouts run on posted events, so tests call Settle between a change and a check that
 * depends on it. Q_OBJECT in this source file is why its moc output is included at the end.
 */
#include "ui/VexoFormFit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// A window of the program's own (its class is not one of Qt's).
class TFitTestWindow : public QWidget {
  Q_OBJECT

 public:
  // Q_OBJECT gives the class a meta-object of its own; without it metaObject()->className() would
  // say QWidget, as for the plain widget that the fit leaves alone. The object name is what
  // ControlPath prints for the window.
  TFitTestWindow() { setObjectName("FitTestWindow"); }
};

void Settle() {
  // Several rounds, because handling one event, such as a layout request, can post further ones.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Takes the installed fit out again at the end of the scope, also when a failed ASSERT returns
// early, so that later tests start without it. A window declared after the guard is destroyed
// before the fit is removed.
struct TFontFitGuard {
  explicit TFontFitGuard(double Factor) { InstallFontFit(Factor); }
  ~TFontFitGuard() { UninstallFontFit(); }
};

}  // namespace

TEST(FontFitSetting, ReadsDotDecimalsOnly) {
  struct TCase {
    const char* Text;
    double Expected;
  };
  // What is not a complete number with a dot falls back to 1.0, as do a negative number and nan.
  // 1.02 is passed through here; the threshold belongs to the fit, not to the reading.
  constexpr TCase kCases[] = {{nullptr, 1.0}, {"", 1.0},    {"1.02", 1.02}, {"1.2", 1.2}, {"1.5", 1.5},
                              {"1,2", 1.0},   {"abc", 1.0}, {"1.2x", 1.0},  {"-2", 1.0}, {"nan", 1.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text ? c.Text : "(missing)");
    EXPECT_DOUBLE_EQ(ParseFontFitSetting(c.Text), c.Expected);
  }
}

TEST(FontFit, EnlargesOwnWindowsOnceAndOnlyAboveTheThreshold) {
  struct TCase {
    const char* Name;
    double Factor;
    QSize Expected;
  };
  // 300 x 200 times 1.2 is 360 x 240; 1.02 lies below the 1.03 used below and leaves size and
  // recorded factor alone.
  const TCase kCases[] = {{"1.02 changes nothing", 1.02, {300, 200}}, {"1.2 enlarges", 1.2, {360, 240}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TFontFitGuard fit(c.Factor);
    TFitTestWindow window;
    window.resize(300, 200);
    // Read before show, since showing is what enlarges the font.
    const double pointSize = window.font().pointSizeF();
    window.show();
    Settle();
    EXPECT_EQ(window.size(), c.Expected);
    if (c.Factor >= 1.03) {
      EXPECT_NEAR(window.font().pointSizeF(), pointSize * c.Factor, 1e-9);
      EXPECT_DOUBLE_EQ(FormFitFactor(&window), c.Factor);
    } else {
      EXPECT_DOUBLE_EQ(FormFitFactor(&window), 1.0);
    }
    // A second show fits nothing again.
    window.hide();
    window.show();
    Settle();
    EXPECT_EQ(window.size(), c.Expected);
  }
}

TEST(FontFit, LeavesQtsOwnWindowsAlone) {
  TFontFitGuard fit(1.5);
  QWidget plain;  // a Qt class: stands for Qt's own dialogs
  plain.resize(300, 200);
  plain.show();
  Settle();
  EXPECT_EQ(plain.size(), QSize(300, 200));
}

TEST(FontFit, NeverBeyondTheAvailableGeometry) {
  TFitTestWindow window;
  const QRect area = window.screen()->availableGeometry();
  // For an area more than 150 pixels wide, 1.5 times this width goes past the screen. The factor
  // is still returned in full, and the window is held to the area without falling below its old
  // width.
  window.resize(area.width() - 50, area.height() - 50);
  EXPECT_DOUBLE_EQ(ScaleFormLayout(&window, 1.5), 1.5);
  EXPECT_LE(window.width(), area.width());
  EXPECT_LE(window.height(), area.height());
  EXPECT_GE(window.width(), area.width() - 50);
}

TEST(FontFit, RightAnchoredButtonKeepsItsScaledDistance) {
  TFitTestWindow window;
  auto* row = new QHBoxLayout(&window);
  row->setContentsMargins(10, 10, 10, 10);
  row->addStretch();
  auto* button = new QPushButton("OK", &window);
  button->setObjectName("OkButton");
  row->addWidget(button);
  window.resize(400, 100);
  window.show();
  Settle();
  // right() is x + width - 1, hence the extra 1 to get the true gap.
  EXPECT_EQ(window.width() - button->geometry().right() - 1, 10);
  ScaleFormLayout(&window, 1.5);
  Settle();
  // Window and margin both grow by 1.5: 400 to 600, and 10 to 15.
  EXPECT_EQ(window.width(), 600);
  EXPECT_EQ(window.width() - button->geometry().right() - 1, 15);
}

TEST(FontFit, WrappedLabelPushesWhatLiesBelowAndTheWindowGrows) {
  TFitTestWindow window;
  auto* column = new QVBoxLayout(&window);
  auto* label = new QLabel("One short line.", &window);
  label->setObjectName("Note");
  label->setWordWrap(true);
  label->setFixedWidth(200);
  auto* button = new QPushButton("Next", &window);
  column->addWidget(label);
  column->addWidget(button);
  column->addStretch();
  window.resize(260, 90);
  window.show();
  Settle();
  const int buttonTop = button->y();
  const int windowHeight = window.height();
  const int lineHeight = QFontMetrics(label->font()).lineSpacing();
  // Four lines' worth of text: three more than before.
  label->setText(QString("word ").repeated(14).trimmed());
  label->setMinimumHeight(0);
  // Puts the label back to one line, so there is something to grow. No events run before
  // GrowLabelToText, so the layout cannot give it the room first.
  label->resize(label->width(), lineHeight);
  const int needed = MeasureText(label, label->text(), label->contentsRect().width()).height();
  // Guards the checks below: with fewer than three lines the button would not have to move down by
  // two.
  ASSERT_GE(needed, 3 * lineHeight);
  GrowLabelToText(label);
  Settle();
  EXPECT_GE(label->height(), needed);
  EXPECT_GE(button->y(), buttonTop + 2 * lineHeight);
  EXPECT_GT(window.height(), windowHeight);
  EXPECT_EQ(GrowLabelToText(label), 0);
}

TEST(LayoutAudit, OutsideAllowsTwoPixels) {
  struct TCase {
    int Past;
    bool Finding;
  };
  constexpr TCase kCases[] = {{0, false}, {2, false}, {3, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Past);
    TFitTestWindow window;
    auto* column = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget(&window);
    tabs->setObjectName("Pages");
    column->addWidget(tabs);
    auto* sheet = new QWidget;
    sheet->setObjectName("Sheet");
    tabs->addTab(sheet, "Sheet");
    window.resize(400, 300);
    window.show();
    Settle();
    // Made after Settle, because the sheet has its final width only then. A child added to a
    // visible parent stays hidden until its own show.
    auto* box = new QWidget(sheet);
    box->setObjectName("Box");
    // Starting at 10, this width puts the right edge exactly Past pixels beyond the sheet.
    box->setGeometry(10, 10, sheet->width() - 10 + c.Past, 20);
    box->show();
    QStringList findings;
    AuditLayout(&window, "FitTestWindow", findings);
    ASSERT_EQ(findings.size(), c.Finding ? 1 : 0) << findings.join("\n").toStdString();
    if (c.Finding) {
      EXPECT_TRUE(findings[0].startsWith("FitTestWindow: OUTSIDE Pages.qt_tabwidget_stackedwidget.Sheet.Box (10,10 "))
          << findings[0].toStdString();
    }
  }
}

TEST(LayoutAudit, OverlapAndCutTexts) {
  // The window's own children are not placed-checked (a window scrolls its
  // content); the panel's are.
  TFitTestWindow window;
  window.resize(500, 300);
  auto* panel = new QWidget(&window);
  panel->setObjectName("Panel");
  panel->setGeometry(0, 0, 250, 90);
  auto* a = new QWidget(panel);
  a->setObjectName("A");
  a->setGeometry(10, 10, 100, 30);
  auto* b = new QWidget(panel);
  b->setObjectName("B");
  b->setGeometry(105, 20, 100, 30);  // 5 x 20 overlap with A
  auto* touching = new QWidget(panel);
  touching->setObjectName("Touching");
  touching->setGeometry(10, 38, 90, 30);  // 2 px high overlap with A: none
  auto* cut = new QLabel("A label much wider than its box", &window);
  cut->setObjectName("CutLabel");
  cut->setGeometry(10, 100, 40, 20);
  auto* wrapped = new QLabel(QString("word ").repeated(30), &window);
  wrapped->setObjectName("WrappedLabel");
  wrapped->setWordWrap(true);
  wrapped->setGeometry(10, 130, 120, 20);
  auto* button = new QPushButton("Save protocol...", &window);
  button->setObjectName("SaveButton");
  button->setGeometry(300, 100, 30, 25);
  auto* combo = new QComboBox(&window);
  combo->setObjectName("Turns");
  combo->addItems({"0", "a very long item of the list"});
  combo->setGeometry(300, 150, 60, 25);
  // An empty label has no text to cut, so its 1 x 1 box must not add a sixth finding.
  auto* empty = new QLabel(&window);
  empty->setGeometry(300, 200, 1, 1);
  window.show();
  Settle();
  QStringList findings;
  AuditLayout(&window, "W", findings);
  const QString all = findings.join("\n");
  EXPECT_EQ(findings.size(), 5) << all.toStdString();
  EXPECT_TRUE(all.contains("W: OVERLAP Panel.A (10,10 100x30) x Panel.B (105,20 100x30)")) << all.toStdString();
  EXPECT_FALSE(all.contains("Touching")) << all.toStdString();
  EXPECT_TRUE(all.contains("W: TEXT CUT CutLabel (one line needs ")) << all.toStdString();
  EXPECT_TRUE(all.contains("W: TEXT CUT WrappedLabel (wrapped text needs ")) << all.toStdString();
  EXPECT_TRUE(all.contains("W: TEXT CUT SaveButton (needs ")) << all.toStdString();
  EXPECT_TRUE(all.contains("W: combo items wider than Turns (needs ")) << all.toStdString();
}

TEST(LayoutAudit, ControlPathNamesUnnamedWidgetsByClass) {
  TFitTestWindow window;
  auto* panel = new QWidget(&window);
  auto* label = new QLabel("x", panel);
  label->setObjectName("Caption");
  // The window is left out of the path of a control inside it and is named when it is itself the
  // control.
  EXPECT_EQ(ControlPath(label), "<QWidget>.Caption");
  EXPECT_EQ(ControlPath(&window), "FitTestWindow");
}

#include "VexoFormFitTest.moc"
