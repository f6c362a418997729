#pragma once
// The protocol as one PDF document: the caller writes the text protocol and
// its PNG pictures, then the text is read back and laid out with the
// pictures on A4 pages in the PDF standard fonts (Courier, Helvetica), so
// the document needs no embedded font. Text in these fonts is limited to
// printable ASCII; PdfText spells out the rest.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Outcome of a PDF save: Ok with the text for the status line, or the reason.
struct TProtocolPdfResult {
  bool Ok = false;
  std::string ResultText;  // "TEXT + NAME.pdf (+ pictures)"
  std::string ErrorText;
};

// Writes the text protocol and its "_*.png" pictures for a text file name;
// throws std::runtime_error with the reason when a file cannot be written.
using TProtocolFilesWriter = std::function<void(const std::string& textPath)>;

// Runs Writer for FileName with the extension ".txt", reads the text back,
// collects the pictures written during this save and writes FileName with
// the extension ".pdf". A failing writer or PDF ends the save with its
// message; whatever was written before stays.
TProtocolPdfResult SaveProtocolPdf(const std::string& fileName, const std::string& title,
                                   const TProtocolFilesWriter& writer);

// The document: title and text lines on the first pages (pieces of at most
// 106 characters), then two pictures per page with their captions. Written
// through a temporary file in the target folder (created when missing), so a
// failure never leaves a truncated PDF under the final name. False with the
// reason on any error.
bool WriteProtocolPdf(const std::string& pdfFileName, const std::string& title,
                      const std::vector<std::string>& textLines, const std::vector<std::string>& pictureFiles,
                      std::string& errorText);

// Text as printable ASCII: tab -> four blanks, degree sign -> " deg",
// Greek letters by name, Central European letters without accents, dashes,
// quotes and relations in ASCII; any other character -> "?".
std::string PdfText(const std::string& text);

// The pieces of one text line as printed: trailing blanks removed,
// transliterated, cut into pieces of at most 106 characters, every piece
// after the first prefixed with two blanks. A line breaks at blanks (the
// blanks at a break are dropped); only a word longer than a piece is cut.
std::vector<std::string> PdfLinePieces(const std::string& line);

// Printed size of a picture of Width x Height pixels, mm: 180 wide, or at
// most 119.5 high keeping the aspect ratio.
struct TPdfPictureSize {
  double Width = 0, Height = 0;
};
TPdfPictureSize PdfPictureSize(int width, int height);

// Caption of a picture file: the name without folder and extension, from
// its last "_" on ("B_MAP.png" -> "MAP").
std::string PdfPictureCaption(const std::string& pictureFile);

// The files TEXTSTEM_*.png beside TextFileName (not folders) modified no
// earlier than 2 s before Start, sorted by name; every such file when Start
// is at or before the epoch.
std::vector<std::string> FindProtocolPictures(const std::string& textFileName,
                                              std::chrono::system_clock::time_point start);
