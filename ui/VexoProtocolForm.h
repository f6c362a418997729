#pragma once
// The protocol window: the text protocol beside the result pictures, with
// saving, copying and printing. The same window, not shown, prints a
// protocol to a named printer for batch runs.

#include <QDialog>
#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/RonchiProtocolPrint.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPrinter;
class QPushButton;

// Shows a picture proportionally stretched and centred.
class TProtocolPictureView : public QWidget {
  Q_OBJECT
 public:
  explicit TProtocolPictureView(QWidget* parent = nullptr);
  void SetPicture(const QImage& picture);
  const QImage& Picture() const { return picture_; }

 signals:
  void Clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
};

class TProtocolForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kThumbCount = 12;

  TProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                const TProtocolPictures& pictures);

  void SetSaveAction(std::function<void()> action);
  // The file Print proposes when the protocol goes into a PDF file; empty =
  // VexoRonchi-protocol.pdf in the user's documents folder.
  void SetPdfProposal(const QString& path) { pdfProposal_ = path; }
  // Shows picture I (0-based); an invalid index clears the large picture.
  void ShowPicture(int index);
  int SelectedPicture() const { return selected_; }
  int ThumbnailCount() const { return int(pictures_.size()); }
  const TProtocolPictures& Pictures() const { return pictures_; }
  const TProtocolHeader& Header() const { return header_; }
  const std::string& RawText() const { return rawText_; }
  QString TitleText() const;
  QImage ProgramIcon() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildWidgets();
  void ThumbClick(int index);
  void btSaveClick();
  void btCopyClick();
  void btPrintClick();

  std::string rawText_;
  TProtocolHeader header_;
  TProtocolPictures pictures_;  // the window's own copies, empty graphics left out, at most 12
  std::function<void()> saveAction_;
  QString pdfProposal_;
  int selected_ = -1;

  QLabel* lbTitle_ = nullptr;
  QLabel* lbInfo_ = nullptr;
  QLabel* lbWarning_ = nullptr;
  QFrame* pnResults_ = nullptr;
  QLabel* lbResults_ = nullptr;
  QLabel* lbBig_ = nullptr;
  TProtocolPictureView* imageBig_ = nullptr;
  std::vector<TProtocolPictureView*> thumbs_;
  QFrame* shThumbSel_ = nullptr;
  QPlainTextEdit* memoProtocol_ = nullptr;
  QPushButton* btSave_ = nullptr;
  QPushButton* btCopy_ = nullptr;
  QPushButton* btPrint_ = nullptr;
  QPushButton* btClose_ = nullptr;
};

// The program's icon: the application's window icon, else a drawn grating
// over a pupil.
QImage ProtocolProgramIcon(int side);

// Builds the window (not shown): captions, memo text in columns, thumbnails
// of the first twelve pictures that have a graphic, picture 0 selected.
std::unique_ptr<TProtocolForm> CreateProtocolForm(QWidget* owner, const std::string& text,
                                                  const TProtocolHeader& header, const TProtocolPictures& pictures);

// Shows the window modally; Save is enabled only with a save action.
void ShowProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                      const TProtocolPictures& pictures, std::function<void()> saveAction = {});

// Prints the protocol without showing the window. PrinterName empty: the
// default printer; "PDF": Qt's own PDF printer (needs OutputFile); else one
// of the installed printers. OutputFile non-empty prints into that file.
// Throws std::runtime_error ("Printer "X" not found.") on failure.
void PrintProtocolBatch(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                        const TProtocolPictures& pictures, const std::string& printerName,
                        const std::string& outputFile);

// Prints the window's protocol on Printer (job title = window caption);
// OutputFile non-empty prints into that file. Returns the page layout;
// throws std::runtime_error when the print job cannot start.
TProtocolPageLayout PrintProtocolForm(TProtocolForm& form, QPrinter& printer, const std::string& outputFile = {});

// The fixed sample protocol of the layout check, registered under this name.
inline constexpr const char* kSampleProtocolName = "Protocol";
std::string SampleProtocolText();
TProtocolHeader SampleProtocolHeader();
std::unique_ptr<TProtocolForm> CreateSampleProtocolForm(QWidget* owner);
