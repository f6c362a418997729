#pragma once
// The printer of a print job from the window. With system printers Qt's
// print dialog offers them and its own PDF printer; without any, only Qt's
// PDF printer ("PDF") can print, into a file the user names.

#include <QString>

class QMessageBox;
class QPrinter;
class QWidget;

// Sets Printer up as chosen by the user: the print dialog when the system
// has printers, else the question "Print" offering Qt's PDF printer and the
// file dialog for the PDF file (ProposedPdf first). False when the
// user cancelled. PdfFile receives the file printed into (empty for a
// system printer).
bool ChoosePrinter(QWidget* parent, QPrinter& printer, const QString& proposedPdf, QString& pdfFile);

// The question shown when no system printer is installed (not shown).
QMessageBox* CreateNoPrinterBox(QWidget* parent);
