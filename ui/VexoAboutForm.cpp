/*
 * Builds the About dialog in two stages: the constructor lays out labels that are mostly empty,
 * and CreateAboutForm then fills them, so one form serves whatever name, description and version
 * it is given. The program's own variant feeds its fixed texts and compiled-in version through
 * that same path, and the Show functions run the result modally. The logo is painted by code at
 * the size asked for and collected into an icon. The dialog does not use that icon directly: it
 * takes what the application has set as its window icon and blends it onto the dialog's background
 * colour.
 */
#include "ui/VexoAboutForm.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>
#include <QLabel>
#include <QShowEvent>

#include <algorithm>
#include <cmath>

#include "ui/VexoScreenFit.h"

namespace {

constexpr char kCredit[] = "Written by the VexoRonchi developers";

QLabel* NewLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// Trimming turns a version made of blanks into an empty text, which CreateAboutForm shows as "not
// specified".
QString ProgramVersionText() { return QString(RONCHI_VERSION).trimmed(); }

QString BuildPlatformText() {
  QString os = QSysInfo::kernelType();
  // Qt reports the kernel in lower case, so "linux" becomes "Linux"; an empty name has no first
  // character to change.
  if (!os.isEmpty()) os[0] = os[0].toUpper();
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested before GCC.
  const QString toolchain = QString("Clang %1").arg(__clang_version__);
#elif defined(__GNUC__)
  const QString toolchain = QString("GCC %1").arg(__VERSION__);
#else
  const QString toolchain = "unknown compiler";
#endif
  return os + " " + QSysInfo::currentCpuArchitecture() + ", " + toolchain;
}

QImage IconOnBackground(const QIcon& icon, QSize size, const QColor& background) {
  if (icon.isNull()) return {};
  // The pixmap may come back in another size than asked for, so everything below goes by the size
  // of source.
  const QImage source = icon.pixmap(size).toImage().convertToFormat(QImage::Format_RGBA64);
  if (source.isNull()) return {};
  QImage out(source.size(), QImage::Format_RGB32);
  const double br = background.red(), bg = background.green(), bb = background.blue();
  for (int y = 0; y < source.height(); ++y) {
    const QRgba64* in = reinterpret_cast<const QRgba64*>(source.constScanLine(y));
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < source.width(); ++x) {
      // RGBA64 is not premultiplied here: the channels are the icon's own.
      const double a = in[x].alpha() / 65535.0;
      // Dividing by 257 brings 16 bits to 8, as 65535 / 257 = 255. For a background of 240 under
      // white with alpha 0.2 the result is 0.8 x 240 + 0.2 x 255 = 243.
      const auto mix = [a](double back, int channel16) { return int(std::nearbyint((1 - a) * back + a * channel16 / 257.0)); };
      line[x] = qRgb(mix(br, in[x].red()), mix(bg, in[x].green()), mix(bb, in[x].blue()));
    }
  }
  return out;
}

QPixmap ProgramLogo(int side) {
  QImage image(side, side, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels; without the fill the corners outside the disc would show
  // them.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(side * 0.05, side * 0.05, side * 0.9, side * 0.9);
  QPainterPath clip;
  clip.addEllipse(disc);
  // The bands below span the whole height of the disc's square and bulge to the left, so the clip
  // is what gives them a round edge.
  p.setClipPath(clip);
  p.fillRect(disc, QColor(20, 20, 30));
  // Curved Ronchi bands of a slightly undercorrected mirror.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 235, 170));
  const int bands = 4;
  for (int b = 0; b < bands; ++b) {
    QPainterPath band;
    // The quarter pitch centres the bands. With side 100 the disc runs from 5 to 95 and the pitch
    // is 22.5: the first band starts at 10.625 and the last ends at 89.375, which leaves 5.625 on
    // both sides.
    const double x0 = disc.left() + (b + 0.25) * disc.width() / bands;
    const double w = disc.width() / bands / 2;
    band.moveTo(x0, disc.top());
    // With both control points at 0.8 w to the left, the curve reaches 0.6 w at mid-height. The
    // right edge is the same curve moved by w and drawn upwards, so the band keeps its width.
    band.cubicTo(x0 - w * 0.8, disc.center().y(), x0 - w * 0.8, disc.center().y(), x0, disc.bottom());
    band.lineTo(x0 + w, disc.bottom());
    band.cubicTo(x0 + w * 0.2, disc.center().y(), x0 + w * 0.2, disc.center().y(), x0 + w, disc.top());
    band.closeSubpath();
    p.drawPath(band);
  }
  // The pen is centred on the disc's edge; with the clip still on, the outer half of the ring
  // would be lost.
  p.setClipping(false);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(200, 30, 30), std::max(1.0, side / 20.0)));
  p.drawEllipse(disc);
  return QPixmap::fromImage(image);
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size is painted afresh instead of scaled, so the ring stays at least 1 px wide even at 16
  // px.
  for (int side : {16, 32, 48, 64, 128}) icon.addPixmap(ProgramLogo(side));
  return icon;
}

TVexoAboutForm::TVexoAboutForm(QWidget* parent) : QDialog(parent) {
  setObjectName("VexoAboutForm");
  // This call replaces all window flags, so every hint the title bar needs has to be listed here.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setMinimumSize(525, 352);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(25, 20, 25, 14);
  auto* top = new QHBoxLayout;
  Picture = NewLabel("AboutPicture", this);
  Picture->setFixedSize(80, 80);
  top->addWidget(Picture);
  auto* titles = new QVBoxLayout;
  Title = NewLabel("AboutTitle", this);
  QFont big = Title->font();
  big.setBold(true);
  big.setPixelSize(30);
  Title->setFont(big);
  Title->setMinimumSize(385, 40);
  Version = NewLabel("AboutVersion", this);
  QFont bold = Version->font();
  bold.setBold(true);
  Version->setFont(bold);
  Version->setMinimumHeight(25);
  titles->addWidget(Title);
  titles->addWidget(Version);
  titles->addStretch(1);
  top->addLayout(titles, 1);
  layout->addLayout(top);
  layout->addSpacing(20);
  Description = NewLabel("AboutDescription", this);
  Description->setWordWrap(true);
  Description->setMinimumHeight(45);
  layout->addWidget(Description);
  Credit = NewLabel("AboutCredit", this);
  QFont italic = Credit->font();
  italic.setItalic(true);
  Credit->setFont(italic);
  Credit->setText(kCredit);
  Build = NewLabel("AboutBuild", this);
  Build->setStyleSheet("color: grey");
  Build->setWordWrap(true);
  for (QLabel* line : {Credit, Build}) {
    line->setMinimumHeight(25);
    layout->addWidget(line);
  }
  layout->addStretch(1);
  auto* close = new QPushButton("Close", this);
  close->setObjectName("AboutCloseButton");
  close->setMinimumSize(125, 38);
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  bar->addWidget(close);
  bar->addStretch(1);
  layout->addLayout(bar);
}

// The form is owned by the returned pointer and is also a child of owner, so the pointer must be
// released before owner is destroyed.
std::unique_ptr<TVexoAboutForm> CreateAboutForm(QWidget* owner, const QString& name, const QString& description,
                                                const QString& basedOn, const QString& version) {
  auto form = std::make_unique<TVexoAboutForm>(owner);
  form->setWindowTitle("About " + name);
  form->Title->setText(name);
  form->Description->setText(description);
  form->Version->setText("Version " + (version.isEmpty() ? QString("not specified") : version));
  // The "; " belongs to basedOn and disappears with it, leaving the platform text alone.
  form->Build->setText((basedOn.isEmpty() ? QString() : basedOn + "; ") + BuildPlatformText());
  const QImage icon = IconOnBackground(QApplication::windowIcon(), QSize(80, 80),
                                       form->palette().color(QPalette::Window));
  // Scaling also enlarges: an icon of 64 x 40 becomes 80 x 50. Without an icon the picture stays
  // blank but keeps its fixed space.
  if (!icon.isNull())
    form->Picture->setPixmap(QPixmap::fromImage(icon).scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // The size depends on the texts, so this has to follow the filling.
  form->adjustSize();
  return form;
}

void ShowAboutDialog(QWidget* owner, const QString& name, const QString& description, const QString& basedOn,
                     const QString& version) {
  auto form = CreateAboutForm(owner, name, description, basedOn, version);
  form->exec();
}

std::unique_ptr<TVexoAboutForm> CreateProgramAboutForm(QWidget* owner) {
  return CreateAboutForm(owner, "VexoRonchi",
                         "Analysis of a pair of Ronchigrams: wavefront, Zernike modes, RMS / PV, Strehl, PSF and MTF.",
                         "Based on the Ronchi module of VexoRoddier", ProgramVersionText());
}

// The temporary form lives until the end of the full expression, hence for as long as the dialog
// is open.
void ShowProgramAbout(QWidget* owner) { CreateProgramAboutForm(owner)->exec(); }

void TVexoAboutForm::showEvent(QShowEvent* event) {
  // Spontaneous show events come from the window system, for instance on restoring a minimised
  // window; fitting then could undo the user's own size.
  if (!event->spontaneous()) FitWindowToScreen(this);
  QDialog::showEvent(event);
}
