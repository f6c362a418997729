/*
 * Sets up the caller's printer along one of two paths: Qt's print dialog when the system has
 * printers, otherwise a question followed by a file dialog for a PDF. Both paths report the PDF
 * file through pdfFile, which is cleared first and so stays empty after a cancel.
 */
#include "ui/VexoPrinterChoice.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>

#include <memory>

// The box is returned without being shown, and the caller has to delete it unless parent does so
// first.
QMessageBox* CreateNoPrinterBox(QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::Question, "Print",
                              "No system printer is installed.\n\nPrint into a PDF file with Qt's own PDF printer "
                              "(\"PDF\")?",
                              QMessageBox::Cancel, parent);
  box->setObjectName("NoPrinterBox");
  QPushButton* pdf = box->addButton("Print to PDF...", QMessageBox::AcceptRole);
  pdf->setObjectName("PrintToPdfButton");
  box->setDefaultButton(pdf);
  box->setEscapeButton(QMessageBox::Cancel);
  return box;
}

bool ChoosePrinter(QWidget* parent, QPrinter& printer, const QString& proposedPdf, QString& pdfFile) {
  pdfFile.clear();
  if (!QPrinterInfo::availablePrinterNames().isEmpty()) {
    // Qt's dialog lists the system printers and its own "Print to File (PDF)".
    QPrintDialog dialog(&printer, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    if (printer.outputFormat() == QPrinter::PdfFormat) pdfFile = printer.outputFileName();
    return true;
  }
  const std::unique_ptr<QMessageBox> box(CreateNoPrinterBox(parent));
  box->exec();
  // Escape and closing the box count as Cancel, so only a click on the PDF button goes on.
  if (box->clickedButton() != box->findChild<QPushButton*>("PrintToPdfButton")) return false;
  QFileDialog dialog(parent, "Print to PDF", proposedPdf, "PDF file (*.pdf)");
  dialog.setObjectName("PrintToPdfDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("pdf");
  dialog.selectFile(proposedPdf);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  pdfFile = dialog.selectedFiles().front();
  // The printer is touched only once a file is named; cancelling on this path leaves its settings
  // alone.
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setOutputFileName(pdfFile);
  return true;
}
