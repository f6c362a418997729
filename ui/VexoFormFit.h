#pragma once
// Font fitting and layout audit of the program's own windows.
//
// Font fitting: when VEXO_FONT_FIT asks for a factor of at least 1.03, every
// window of the program is enlarged by that factor the first time it is shown
// (size, fonts, layout margins and spacings, explicit minimum sizes, grid
// columns), never beyond the screen's available geometry, and word-wrapped
// labels grow to their text. Qt's own windows (file, message and print
// dialogs, menus, tool tips) are left alone.
//
// Layout audit: AuditLayout walks a widget tree and reports widgets that lie
// outside their parent, overlap a sibling, or show cut text.
#include <QSize>
#include <QString>
#include <QStringList>

class QLabel;
class QWidget;

// The value of VEXO_FONT_FIT as a decimal number with "." as separator; 1.0
// when the variable is missing, empty or not a number ("1,2" is not one).
double ReadFontFitSetting();
// The same rule for a given text (the environment variable's value).
double ParseFontFitSetting(const char* Text);

// Installs the application-wide handler that fits every own window on its
// first show. Does nothing when already installed or when Factor < 1.03.
// Factor < 0 means: read it with ReadFontFitSetting.
void InstallFontFit(double Factor = -1);
// Removes the handler again (tests).
void UninstallFontFit();

// Scales Form by F as described above and returns the factor used: 1.0 when
// the form has no size or F < 1.03.
double ScaleFormLayout(QWidget* Form, double F);
// The factor a fitted window was scaled by; 1.0 for any other window.
double FormFitFactor(const QWidget* Form);
// Lets a word-wrapped label take the height its text needs at its width;
// returns the growth in pixels (0 when nothing changed). The label's layout
// pushes what lies below it down, and its window grows when it must.
int GrowLabelToText(QLabel* Label);
// Makes a window as tall as its content needs at its present width (within the
// available geometry); true when the height changed.
bool FitFormHeight(QWidget* Form);

// The size of Text drawn in Control's font: wrapped at word boundaries into
// Width when Width >= 1, else on one line. Ampersands are ordinary characters.
QSize MeasureText(const QWidget* Control, const QString& Text, int Width);

// The widget's object name, or "<ClassName>" when it has none, preceded by the
// path of its parent and "." unless the parent is a window.
QString ControlPath(const QWidget* Control);
// Appends the findings for Control's children (recursively) to Findings, each
// line starting with Prefix.
void AuditLayout(const QWidget* Control, const QString& Prefix, QStringList& Findings);
// The cut-text findings of one widget.
void AuditText(const QWidget* Control, const QString& Prefix, QStringList& Findings);
