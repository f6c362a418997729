#pragma once
// The About dialog and the program's logo.

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <memory>

class QLabel;

class TVexoAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TVexoAboutForm(QWidget* parent = nullptr);

  QLabel* Picture = nullptr;
  QLabel* Title = nullptr;
  QLabel* Version = nullptr;
  QLabel* Description = nullptr;
  QLabel* Credit = nullptr;
  QLabel* Build = nullptr;

 protected:
  // Fits the dialog into the available area of its screen.
  void showEvent(QShowEvent* event) override;
};

// The dialog filled for a program: caption "About NAME", "Version V" ("not
// specified" when empty), the build line "BASED-ON; PLATFORM, TOOLCHAIN".
std::unique_ptr<TVexoAboutForm> CreateAboutForm(QWidget* owner, const QString& name, const QString& description,
                                                const QString& basedOn, const QString& version);
void ShowAboutDialog(QWidget* owner, const QString& name, const QString& description, const QString& basedOn,
                     const QString& version);
// The About dialog of this program.
std::unique_ptr<TVexoAboutForm> CreateProgramAboutForm(QWidget* owner);
void ShowProgramAbout(QWidget* owner);
// The program's version ("" when it carries none).
QString ProgramVersionText();
// The platform and toolchain of the build: "Linux x86_64, GCC 12.2.0".
QString BuildPlatformText();

// The icon laid over a background colour: each channel (1 - a) x background
// + a x icon with a = alpha, fully opaque; the icon's image best suited to
// Size. Null when the icon is empty.
QImage IconOnBackground(const QIcon& icon, QSize size, const QColor& background);

// The program's logo (a Ronchigram in a pupil) at Side x Side px, and the icon made of it.
QPixmap ProgramLogo(int side);
QIcon ProgramIcon();
