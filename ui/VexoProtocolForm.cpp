/*
 * Builds the protocol dialog and prints its contents, with or without the dialog being shown. The
 * constructor copies text, header and usable pictures into the form first, then creates the
 * widgets from those copies and selects the first picture. The text is kept raw: the memo and the
 * printout each get a version with the tabs turned into columns, while the clipboard gets the raw
 * one. The Print button and the batch function both end in PrintProtocolForm, which reads
 * everything from the form, so an unshown form prints the same way. Errors travel as exceptions,
 * and the button handlers turn them into message boxes.
 */
#include "ui/VexoProtocolForm.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QShowEvent>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <stdexcept>

#include "ui/VexoScreenFit.h"
#include "ui/VexoPrinterChoice.h"

namespace {

constexpr const char* kProgramTitle = "VexoRonchi";
constexpr int kThumbSide = 80;
// The pitch is the 80 px side plus a 10 px gap. Six columns end at 10 + 5 * 90 + 80 = 540 px,
// which fits the 562 px left column.
constexpr int kThumbStep = 90;   // thumbnail pitch, px
constexpr int kThumbMargin = 10;
// Has to stay below the 10 px gap between thumbnails, or the frame would reach under the
// neighbours.
constexpr int kSelectionGap = 4;  // the highlight frame reaches this far around a thumbnail

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TProtocolPictureView::TProtocolPictureView(QWidget* parent) : QWidget(parent) {}

// A null image is allowed and leaves only the background, which is how ShowPicture clears the
// large view.
void TProtocolPictureView::SetPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

void TProtocolPictureView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().base());
  if (picture_.isNull()) return;
  // The picture is enlarged as well as reduced, keeping its proportions: 400 x 200 in an 80 x 80
  // view becomes 80 x 40 and is drawn at (0, 20).
  const QSize size = picture_.size().scaled(this->size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, picture_);
}

// Clicked is emitted on the press, not on the release, and only for the left button.
void TProtocolPictureView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit Clicked();
  QWidget::mousePressEvent(event);
}

QImage ProtocolProgramIcon(int side) {
  // The pixmap can come out smaller than the requested side when the icon has no larger size; only
  // the drawn fallback is exactly side x side.
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) return icon.pixmap(side, side).toImage();
  // A grating's shadow over a pupil: the picture the program measures.
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared first; the corners outside the disc stay
  // transparent.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF pupil(side * 0.05, side * 0.05, side * 0.9, side * 0.9);
  QPainterPath disc;
  disc.addEllipse(pupil);
  painter.fillPath(disc, QColor(24, 40, 96));
  // The stripes are painted over the full height as plain rectangles, and this clip cuts them to
  // the disc.
  painter.setClipPath(disc);
  // Seven equal bands, of which the odd ones 1, 3 and 5 are painted light, so the dark disc shows
  // at both edges. For side 40 the pupil is 36 px wide and a band about 5.1 px.
  const double stripe = pupil.width() / 7;
  for (int k = 1; k < 7; k += 2)
    painter.fillRect(QRectF(pupil.left() + k * stripe, 0, stripe, side), QColor(240, 240, 220));
  // The outline pen is centred on the circle's edge, so with the clip still active its outer half
  // would be cut off.
  painter.setClipping(false);
  painter.setPen(QPen(QColor(24, 40, 96), std::max(1.0, side / 20.0)));
  painter.drawEllipse(pupil);
  return image;
}

// The order in the body matters: BuildWidgets fills the thumbnails from pictures_, and ShowPicture
// needs the widgets. With no usable picture, ShowPicture(0) takes its clearing branch.
TProtocolForm::TProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                             const TProtocolPictures& pictures)
    : QDialog(owner), rawText_(text), header_(header) {
  setObjectName("ProtocolForm");
  setWindowTitle(QString(kProgramTitle) + " protocol");
  // Copies of the pictures that have a graphic, at most one per thumbnail.
  for (const TProtocolPicture& picture : pictures) {
    // ShowPicture uses a picture's index for thumbs_ too, so pictures_ must not grow beyond the
    // number of thumbnails.
    if (int(pictures_.size()) >= kThumbCount) break;
    // Skipped before being stored, so an empty picture takes up no thumbnail and the later ones
    // move up.
    if (picture.Picture.isNull()) continue;
    pictures_.push_back(picture);
  }
  BuildWidgets();
  ShowPicture(0);
}

QString TProtocolForm::TitleText() const { return lbTitle_->text(); }
// Larger than the 40 px icon in the window's header, because this one goes to the printout.
QImage TProtocolForm::ProgramIcon() const { return ProtocolProgramIcon(128); }

// Runs once, from the constructor, after rawText_, header_ and pictures_ are set. The widgets get
// Qt parents, so the dialog deletes them and the member pointers own nothing.
void TProtocolForm::BuildWidgets() {
  resize(1375, 900);
  setMinimumSize(1125, 700);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Header: icon, title, info, warning and the results box.
  auto* pnHeader = new QWidget(this);
  pnHeader->setObjectName("pnHeader");
  pnHeader->setMinimumHeight(82);
  auto* headerRow = new QHBoxLayout(pnHeader);
  headerRow->setContentsMargins(12, 5, 12, 5);
  headerRow->setSpacing(10);
  auto* icon = new QLabel(pnHeader);
  icon->setObjectName("imgIcon");
  icon->setFixedSize(40, 40);
  icon->setPixmap(QPixmap::fromImage(ProtocolProgramIcon(40)));
  headerRow->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  lbTitle_ = new QLabel(QString(kProgramTitle) + " - protocol", pnHeader);
  lbTitle_->setObjectName("lbTitle");
  QFont titleFont = lbTitle_->font();
  titleFont.setPixelSize(20);
  titleFont.setBold(true);
  lbTitle_->setFont(titleFont);
  lbInfo_ = new QLabel(Q(header_.Info), pnHeader);
  lbInfo_->setObjectName("lbInfo");
  lbInfo_->setStyleSheet("color: grey;");
  // Long info and warning lines wrap: the header grows rather than cutting them.
  lbInfo_->setWordWrap(true);
  lbInfo_->setToolTip(Q(header_.Info));
  lbWarning_ = new QLabel(Q(header_.Warning), pnHeader);
  lbWarning_->setObjectName("lbWarning");
  lbWarning_->setStyleSheet("color: red; font-weight: bold;");
  lbWarning_->setToolTip(Q(header_.Warning));
  lbWarning_->setWordWrap(true);
  // A hidden label takes no room in the layout, so a protocol without a warning leaves no gap in
  // the header.
  lbWarning_->setVisible(!header_.Warning.empty());
  texts->addWidget(lbTitle_);
  texts->addWidget(lbInfo_);
  texts->addWidget(lbWarning_);
  texts->addStretch(1);
  headerRow->addLayout(texts, 1);
  pnResults_ = new QFrame(pnHeader);
  pnResults_->setObjectName("pnResults");
  pnResults_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Minimum and maximum width are both 425, which fixes the width; showEvent relies on that when
  // it works out the height of the wrapped text.
  pnResults_->setMinimumSize(425, 72);
  pnResults_->setMaximumWidth(425);
  // Without a valid colour the box keeps the normal palette. With one, the automatic fill is
  // needed for the Window colour to be painted at all.
  if (header_.ResultsColor.isValid()) {
    pnResults_->setAutoFillBackground(true);
    QPalette palette = pnResults_->palette();
    palette.setColor(QPalette::Window, header_.ResultsColor);
    pnResults_->setPalette(palette);
  }
  auto* resultsBox = new QVBoxLayout(pnResults_);
  resultsBox->setContentsMargins(6, 4, 6, 4);
  QString results = Q(header_.Results);
  results.replace("\r\n", "\n");
  lbResults_ = new QLabel(results, pnResults_);
  lbResults_->setObjectName("lbResults");
  lbResults_->setAlignment(Qt::AlignCenter);
  lbResults_->setWordWrap(true);
  QFont bold = lbResults_->font();
  bold.setBold(true);
  lbResults_->setFont(bold);
  resultsBox->addWidget(lbResults_);
  pnResults_->setVisible(!header_.Results.empty());
  headerRow->addWidget(pnResults_, 0, Qt::AlignVCenter);
  root->addWidget(pnHeader);

  // Pictures on the left, the text on the right.
  auto* middle = new QHBoxLayout();
  middle->setContentsMargins(8, 0, 8, 0);
  middle->setSpacing(8);
  auto* pnLeft = new QWidget(this);
  pnLeft->setObjectName("pnLeft");
  pnLeft->setFixedWidth(562);
  auto* leftColumn = new QVBoxLayout(pnLeft);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  lbBig_ = new QLabel(pnLeft);
  lbBig_->setObjectName("lbBig");
  lbBig_->setFont(bold);
  imageBig_ = new TProtocolPictureView(pnLeft);
  imageBig_->setObjectName("ImageBig");
  imageBig_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  leftColumn->addWidget(lbBig_);
  leftColumn->addWidget(imageBig_, 1);
  auto* thumbArea = new QWidget(pnLeft);
  thumbArea->setObjectName("pnThumbs");
  // Two rows: 2 * 90 + 10 = 190 px, with the second row ending at 180.
  thumbArea->setFixedHeight(2 * kThumbStep + kThumbMargin);
  shThumbSel_ = new QFrame(thumbArea);
  shThumbSel_->setObjectName("shThumbSel");
  shThumbSel_->setStyleSheet("QFrame#shThumbSel { border: 3px solid palette(highlight); }");
  shThumbSel_->hide();
  // All twelve views are created even for fewer pictures and the spare ones are hidden, so thumbs_
  // and pictures_ share one index. Six go in a row: i = 7 gives column 1, row 1, at (100, 100).
  for (int i = 0; i < kThumbCount; ++i) {
    auto* thumb = new TProtocolPictureView(thumbArea);
    thumb->setObjectName(QString("ImageThumb%1").arg(i + 1));
    thumb->setGeometry(kThumbMargin + (i % 6) * kThumbStep, kThumbMargin + (i / 6) * kThumbStep, kThumbSide,
                       kThumbSide);
    thumb->setCursor(Qt::PointingHandCursor);
    if (i < int(pictures_.size())) {
      thumb->SetPicture(pictures_[size_t(i)].Picture);
      thumb->setToolTip(Q(pictures_[size_t(i)].Caption));
    } else {
      thumb->hide();
    }
    // The index is captured by value, as i changes with the loop. Spare views are hidden and
    // cannot be clicked, so i is a valid picture index here.
    connect(thumb, &TProtocolPictureView::Clicked, this, [this, i] { ThumbClick(i); });
    thumbs_.push_back(thumb);
  }
  leftColumn->addWidget(thumbArea);
  middle->addWidget(pnLeft);

  memoProtocol_ = new QPlainTextEdit(this);
  memoProtocol_->setObjectName("MemoProtocol");
  memoProtocol_->setReadOnly(true);
  // Long lines wrap at blanks (a narrow screen would else scroll every line sideways).
  memoProtocol_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memoProtocol_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  memoProtocol_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  memoProtocol_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont mono("Liberation Mono");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(16);
  memoProtocol_->setFont(mono);
  // Only this shown copy is changed; rawText_ keeps its tabs and line ends for copying and
  // printing.
  QString shown = Q(TabsToColumns(rawText_));
  shown.replace("\r\n", "\n");
  memoProtocol_->setPlainText(shown);
  memoProtocol_->moveCursor(QTextCursor::Start);
  middle->addWidget(memoProtocol_, 1);
  root->addLayout(middle, 1);

  // Buttons.
  auto* pnBottom = new QWidget(this);
  pnBottom->setObjectName("pnBottom");
  pnBottom->setMinimumHeight(55);
  auto* buttons = new QHBoxLayout(pnBottom);
  buttons->setContentsMargins(12, 8, 12, 8);
  const auto button = [&](const char* name, const char* text, const char* hint) {
    auto* b = new QPushButton(text, pnBottom);
    b->setObjectName(name);
    b->setToolTip(hint);
    b->setMinimumHeight(30);
    // Push buttons in a QDialog are auto-default otherwise, and Enter could then trigger one, such
    // as Print, by accident.
    b->setAutoDefault(false);
    return b;
  };
  btSave_ = button("btSave", "Save protocol + PNG...", "Text protocol of the result and PNG images (map, PSF, MTF, fits, tabs)");
  btCopy_ = button("btCopy", "Copy text", "Copy the protocol text to the clipboard");
  btPrint_ = button("btPrint", "Print...",
                    "Print the protocol (header with the icon, map, PSF, MTF, fit of every image and the text)");
  btClose_ = button("btClose", "Close", "");
  // Stays disabled until SetSaveAction passes in a callable action.
  btSave_->setEnabled(false);
  buttons->addWidget(btSave_);
  buttons->addWidget(btCopy_);
  buttons->addWidget(btPrint_);
  buttons->addStretch(1);
  buttons->addWidget(btClose_);
  root->addWidget(pnBottom);
  connect(btSave_, &QPushButton::clicked, this, [this] { btSaveClick(); });
  connect(btCopy_, &QPushButton::clicked, this, [this] { btCopyClick(); });
  connect(btPrint_, &QPushButton::clicked, this, [this] { btPrintClick(); });
  connect(btClose_, &QPushButton::clicked, this, &QDialog::reject);
}

// An empty function is accepted and disables the button again.
void TProtocolForm::SetSaveAction(std::function<void()> action) {
  saveAction_ = std::move(action);
  btSave_->setEnabled(bool(saveAction_));
}

// The large picture, its caption, the frame and selected_ change together here, and an index out
// of range resets all four.
void TProtocolForm::ShowPicture(int index) {
  if (index < 0 || index >= int(pictures_.size())) {
    selected_ = -1;
    imageBig_->SetPicture({});
    lbBig_->clear();
    shThumbSel_->hide();
    return;
  }
  selected_ = index;
  const TProtocolPicture& picture = pictures_[size_t(index)];
  imageBig_->SetPicture(picture.Picture);
  lbBig_->setText(Q(picture.Caption));
  // The frame surrounds the thumbnail on all sides: the one at (100, 100) with side 80 gets a
  // frame at (96, 96) with side 88.
  shThumbSel_->setGeometry(thumbs_[size_t(index)]->geometry().adjusted(-kSelectionGap, -kSelectionGap,
                                                                         kSelectionGap, kSelectionGap));
  // Below its siblings the frame shows only around the thumbnail; on top it would take the mouse
  // presses meant for the picture.
  shThumbSel_->lower();
  shThumbSel_->show();
}

void TProtocolForm::ThumbClick(int index) { ShowPicture(index); }

void TProtocolForm::showEvent(QShowEvent* event) {
  // Designed for a large screen: on a smaller one the window shrinks to its available area.
  if (!event->spontaneous()) FitWindowToScreen(this);
  QDialog::showEvent(event);
  // The results box grows to its wrapped text, so larger fonts are never cut.
  if (pnResults_->isVisible()) {
    // The text width is what remains of the box inside margins and frame: with a frame 1 px wide,
    // 425 - 12 - 2 = 411. The same borders are added back to the height, so a label 90 px high
    // needs 90 + 8 + 2 = 100, while a short one stays at the minimum of 72.
    const QMargins m = pnResults_->layout()->contentsMargins();
    const int inner = pnResults_->width() - m.left() - m.right() - 2 * pnResults_->frameWidth();
    const int needed = lbResults_->heightForWidth(std::max(1, inner)) + m.top() + m.bottom() +
                       2 * pnResults_->frameWidth();
    pnResults_->setMinimumHeight(std::max(72, needed));
  }
}

void TProtocolForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Only a plain Escape closes; Shift+Escape and the like are left alone.
    if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) reject();
    // Accepted with modifiers too, so neither QDialog nor a parent acts on the key.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// The action reports failure by throwing; the exception is caught here because it must not pass
// through Qt's event handling.
void TProtocolForm::btSaveClick() {
  if (!saveAction_) return;
  try {
    saveAction_();
  } catch (const std::exception& e) {
    QMessageBox::warning(this, "Save protocol", e.what());
  }
}

// Copies the raw text, so the tabs survive for pasting into a table, unlike the text in the memo.
void TProtocolForm::btCopyClick() { QGuiApplication::clipboard()->setText(Q(rawText_)); }

// Without a proposal from SetPdfProposal, a fixed name in the documents folder is proposed.
// PrintProtocolForm gets no file name here and so leaves the printer's output as ChoosePrinter set
// it up.
void TProtocolForm::btPrintClick() {
  QPrinter printer(QPrinter::HighResolution);
  QString pdfFile;
  const QString proposed =
      !pdfProposal_.isEmpty() ? pdfProposal_
                              : QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
                                    .absoluteFilePath("VexoRonchi-protocol.pdf");
  if (!ChoosePrinter(this, printer, proposed, pdfFile)) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    PrintProtocolForm(*this, printer);
    // Both paths take the wait cursor off before their message box opens, since override cursors
    // are stacked and each needs one restore.
    QApplication::restoreOverrideCursor();
    if (!pdfFile.isEmpty())
      QMessageBox::information(this, "Print", "Protocol printed into the PDF file:\n" + QDir::toNativeSeparators(pdfFile));
  } catch (const std::exception& e) {
    QApplication::restoreOverrideCursor();
    QMessageBox::warning(this, "Print", QString("Printing failed: ") + e.what());
  }
}

// The caller owns the form although the owner widget is its Qt parent, so the pointer must be
// released before the owner is destroyed.
std::unique_ptr<TProtocolForm> CreateProtocolForm(QWidget* owner, const std::string& text,
                                                  const TProtocolHeader& header, const TProtocolPictures& pictures) {
  auto form = std::make_unique<TProtocolForm>(owner, text, header, pictures);
  if (owner != nullptr) {
    // Centred over the owner's top-level window using the size set in BuildWidgets: over a 1600 x
    // 1000 window at (0, 0) the centre is (799, 499), and 1375 x 900 puts the form at (112, 49).
    const QRect area = owner->window()->geometry();
    form->move(area.center() - QPoint(form->width() / 2, form->height() / 2));
  }
  return form;
}

// Blocks in exec until the dialog closes, then destroys it, so the save action has to stay usable
// only that long.
void ShowProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                      const TProtocolPictures& pictures, std::function<void()> saveAction) {
  const std::unique_ptr<TProtocolForm> form = CreateProtocolForm(owner, text, header, pictures);
  form->SetSaveAction(std::move(saveAction));
  form->exec();
}

// File name, job name and page mode are set before the painter begins, because that starts the
// job. An empty outputFile is not passed on, as it would clear a file name the printer already
// has.
TProtocolPageLayout PrintProtocolForm(TProtocolForm& form, QPrinter& printer, const std::string& outputFile) {
  if (!outputFile.empty()) printer.setOutputFileName(Q(outputFile));
  printer.setDocName(form.windowTitle());
  printer.setFullPage(true);  // coordinates from the paper's top left corner
  QPainter painter;
  if (!painter.begin(&printer)) throw std::runtime_error("The print job cannot be started.");
  TProtocolPrintJob job;
  job.ProgramTitle = kProgramTitle;
  job.Title = form.TitleText().toStdString();
  job.Header = form.Header();
  job.Pictures = form.Pictures();
  job.Text = TabsToColumns(form.RawText());
  job.Icon = form.ProgramIcon();
  // The full sheet, margins included, to match the full page mode above; A4 gives 210 x 297.
  const QSizeF pageMm = printer.pageLayout().fullRect(QPageLayout::Millimeter).size();
  const TProtocolPageLayout layout = PaintProtocolPages(painter, job, pageMm, printer.logicalDpiX(),
                                                        printer.logicalDpiY(), [&printer] { return printer.newPage(); });
  // Ending the painter completes the job, so the state is checked after it to catch errors that
  // show up only then.
  painter.end();
  if (printer.printerState() == QPrinter::Error) throw std::runtime_error("The printer reported an error.");
  return layout;
}

// Builds the form without showing it and throws when the printer cannot be determined. The name
// "PDF" is tested before the installed printers, so a printer installed under that name is not
// looked up.
void PrintProtocolBatch(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                        const TProtocolPictures& pictures, const std::string& printerName,
                        const std::string& outputFile) {
  const std::unique_ptr<TProtocolForm> form = CreateProtocolForm(owner, text, header, pictures);
  QPrinter printer(QPrinter::HighResolution);
  if (printerName == "PDF") {
    // Qt's own PDF printer: every machine has it, it prints into a file.
    if (outputFile.empty()) throw std::runtime_error("The printer \"PDF\" needs an output file name.");
    // Format and A4 are set only here; the other cases keep the printer's own page settings.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageSize(QPageSize(QPageSize::A4));
  } else if (!printerName.empty()) {
    // Checked by name first, so that a misspelt printer ends in an error instead of a job sent
    // elsewhere.
    if (!QPrinterInfo::availablePrinterNames().contains(Q(printerName)))
      throw std::runtime_error("Printer \"" + printerName + "\" not found.");
    // With no printer name, an output file is enough even on a machine without printers; only when
    // both are missing must a default printer exist.
    printer.setPrinterName(Q(printerName));
  } else if (outputFile.empty() && QPrinterInfo::defaultPrinter().isNull()) {
    throw std::runtime_error("No printer is installed.");
  }
  PrintProtocolForm(*form, printer, outputFile);
}

// Contains tabs and "\r\n" line ends, so the sample exercises both the column layout and the line
// end conversion of the memo.
std::string SampleProtocolText() {
  return "Protocol\r\n"
         "\r\n"
         "Zernike\tValue\tUnit\r\n"
         "Defocus\t0.012\twaves\r\n"
         "Spherical aberration\t-0.034\twaves\r\n";
}

// Info, warning and results are all filled, so the optional warning line and results box both
// appear in the layout.
TProtocolHeader SampleProtocolHeader() {
  TProtocolHeader header;
  header.Info = "Mirror 254 mm f/5.5, single pass, 532 nm (layout check)";
  header.Warning = "Reliability LIMITED: 2 image(s) not evaluated";
  header.Results = "RMS 0.045 waves\r\nPV 0.210 waves\r\nStrehl 0.923";
  return header;
}

// Without pictures the large view stays empty and all thumbnails are hidden.
std::unique_ptr<TProtocolForm> CreateSampleProtocolForm(QWidget* owner) {
  return CreateProtocolForm(owner, SampleProtocolText(), SampleProtocolHeader(), {});
}
