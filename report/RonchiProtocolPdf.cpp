/*
 * Builds an A4 PDF from a protocol text and the PNG pictures beside it, using libharu.
 * SaveProtocolPdf drives the whole path: it notes the time, lets the callback write the files,
 * reads the text back, finds the pictures written since and passes both to WriteProtocolPdf. There
 * each line is converted to ASCII, wrapped and set page by page, and the pictures follow two to a
 * page. Errors of the libharu calls collect in the document until Check throws, and both functions
 * turn exceptions into an error text for the caller.
 */
#include "report/RonchiProtocolPdf.h"

#include <hpdf.h>

#include <QImage>
#include <QPainter>
#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "imageset/RonchiSetFile.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPageHeightMm = 297;  // A4 portrait
constexpr double kLeftMm = 15;
constexpr double kLineStepMm = 3.55;
constexpr double kTextBottomMm = 278;
constexpr size_t kPieceChars = 106;
// The height is chosen so that two pictures with captions share a page: the lower one ends at 271
// mm at most, above the page line at 289 mm.
constexpr double kPictureWidthMm = 180, kPictureHeightMm = 119.5;

// Text can be longer than the one character it replaces, so a line must be converted before it is
// measured and wrapped.
struct TTransliteration {
  char32_t Code;
  const char* Text;
};

// Characters outside printable ASCII that have a spelling; all others print "?".
constexpr TTransliteration kTransliterations[] = {
    {U'\t', "    "},  {U'°', " deg"},    {U'±', "+/-"},   {U'²', "^2"},       {U'³', "^3"},   {U'×', "x"},
    {U'µ', "u"},      {U'μ', "u"},       {U'λ', "lambda"}, {U'π', "pi"},      {U'σ', "sigma"}, {U'φ', "phi"},
    {U'Δ', "Delta"},  {U'δ', "delta"},   {U'–', "-"},     {U'—', "-"},        {U'−', "-"},    {U'‘', "'"},
    {U'’', "'"},      {U'“', "\""},      {U'”', "\""},    {U'…', "..."},      {U'≈', "~"},    {U'≤', "<="},
    {U'≥', ">="},     {U'Á', "A"},       {U'Ä', "A"},     {U'á', "a"},        {U'ä', "a"},    {U'Č', "C"},
    {U'č', "c"},      {U'Ď', "D"},       {U'ď', "d"},     {U'É', "E"},        {U'Ě', "E"},    {U'é', "e"},
    {U'ě', "e"},      {U'Í', "I"},       {U'í', "i"},     {U'Ň', "N"},        {U'ň', "n"},    {U'Ó', "O"},
    {U'Ö', "O"},      {U'ó', "o"},       {U'ö', "o"},     {U'Ř', "R"},        {U'ř', "r"},    {U'Š', "S"},
    {U'š', "s"},      {U'Ť', "T"},       {U'ť', "t"},     {U'Ú', "U"},        {U'Ü', "U"},    {U'Ů', "U"},
    {U'ú', "u"},      {U'ü', "u"},       {U'ů', "u"},     {U'Ý', "Y"},        {U'ý', "y"},    {U'Ž', "Z"},
    {U'ž', "z"},      {U'ß', "ss"},
};

// Has to run before PdfText, which would turn a trailing carriage return into "?" and a trailing
// tab into four blanks.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// "yyyy-mm-dd hh:nn" of the local time.
std::string MinuteText(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// libharu reports errors through a callback; it records the first one and
// the calls below check the document's error state.
void HPDF_STDCALL RecordError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* userData) {
  auto* first = static_cast<HPDF_STATUS*>(userData);
  // Later errors are often mere consequences, so the first code is the one worth reporting.
  if (*first == 0) *first = errorNo;
  (void)detailNo;
}

// Owns the libharu document, which keeps a pointer to error_. A copy would free the document
// twice, and its errors would land in the first object.
class TPdfDocument {
 public:
  TPdfDocument() : doc_(HPDF_New(RecordError, &error_)) {
    if (doc_ == nullptr) throw std::runtime_error("Cannot create the PDF document.");
  }
  ~TPdfDocument() { HPDF_Free(doc_); }
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;
  HPDF_Doc Get() const { return doc_; }
  // Throws when libharu has reported an error since the last check.
  void Check(const std::string& what) {
    if (error_ == 0) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(error_));
    // Both the record here and libharu's own state are cleared, else the next Check would report
    // the same error again.
    error_ = 0;
    HPDF_ResetError(doc_);
    throw std::runtime_error(what + " (PDF error " + code + ").");
  }
  std::string Bytes() {
    HPDF_SaveToStream(doc_);
    Check("Cannot build the PDF document");
    HPDF_ResetStream(doc_);
    std::string bytes;
    HPDF_BYTE buffer[65536];
    for (;;) {
      // Goes in as the buffer's capacity and comes back as the number of bytes read, so it is set
      // anew in each round.
      HPDF_UINT32 size = sizeof buffer;
      const HPDF_STATUS status = HPDF_ReadFromStream(doc_, buffer, &size);
      // Appended before the status is examined, because the last, partly filled block arrives
      // together with HPDF_STREAM_EOF.
      bytes.append(reinterpret_cast<const char*>(buffer), size);
      if (status == HPDF_STREAM_EOF) break;
      if (status != HPDF_OK) {
        error_ = 0;
        HPDF_ResetError(doc_);
        throw std::runtime_error("Cannot build the PDF document.");
      }
    }
    return bytes;
  }

 private:
  // Declared before doc_ so that it is initialised first: HPDF_New receives its address, and a
  // later initialisation would wipe out an error recorded there.
  HPDF_STATUS error_ = 0;
  HPDF_Doc doc_;
};

// A picture as tightly packed 8-bit RGB rows, the form libharu takes.
struct TRgbPicture {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Rgb;
};

// The picture file's pixels; empty when unreadable or smaller than 2 x 2.
TRgbPicture ReadPicture(const std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  QImage image(QString::fromStdString(file));
  if (image.width() < 2 || image.height() < 2) return {};
  // Transparent pixels are shown on white, as on paper.
  QImage flat(image.size(), QImage::Format_RGB888);
  flat.fill(Qt::white);
  // The temporary painter ends with this statement, so the drawing is complete before the rows are
  // read.
  QPainter(&flat).drawImage(0, 0, image);
  TRgbPicture picture{flat.width(), flat.height(), {}};
  // Three bytes per pixel and no padding: at a width of 3, Qt stores 12 bytes per row and 9 of
  // them are copied.
  picture.Rgb.reserve(size_t(flat.width()) * flat.height() * 3);
  // Qt pads every row to 4 bytes.
  for (int y = 0; y < flat.height(); ++y)
    picture.Rgb.insert(picture.Rgb.end(), flat.constScanLine(y), flat.constScanLine(y) + size_t(flat.width()) * 3);
  return picture;
}

// Lays out pages in millimetres from the top left.
class TPdfPages {
 public:
  TPdfPages(TPdfDocument& doc, std::string title) : doc_(doc), title_(std::move(title)) {
    courier_ = HPDF_GetFont(doc_.Get(), "Courier", nullptr);
    helvetica_ = HPDF_GetFont(doc_.Get(), "Helvetica", nullptr);
    helveticaBold_ = HPDF_GetFont(doc_.Get(), "Helvetica-Bold", nullptr);
    doc_.Check("Cannot load the PDF standard fonts");
    // Taken once, so every page shows the same time even if the layout runs past a full minute.
    minute_ = MinuteText(std::time(nullptr));
  }
  double Y = 0;  // current line position, mm from the top

  // Makes the new page the target of all later drawing, so it must run before the first text or
  // picture. Grey serves the page line alone; black is set again for the body.
  void NewPage() {
    page_ = HPDF_AddPage(doc_.Get());
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    ++pageNumber_;
    HPDF_Page_SetRGBFill(page_, 96 / 255.0, 96 / 255.0, 96 / 255.0);
    Text(helvetica_, 7, kLeftMm, 289, title_ + "  -  page " + std::to_string(pageNumber_) + "  -  " + minute_);
    HPDF_Page_SetRGBFill(page_, 0, 0, 0);
    doc_.Check("Cannot add a PDF page");
    Y = 15;
  }
  void Courier(double x, double y, const std::string& text) { Text(courier_, 8, x, y, text); }
  void Bold(double size, double x, double y, const std::string& text) { Text(helveticaBold_, size, x, y, text); }
  void Picture(const TRgbPicture& rgb, double x, double top, double width, double height) {
    const HPDF_Image image = HPDF_LoadRawImageFromMem(doc_.Get(), rgb.Rgb.data(), HPDF_UINT(rgb.Width),
                                                      HPDF_UINT(rgb.Height), HPDF_CS_DEVICE_RGB, 8);
    doc_.Check("Cannot add a picture to the PDF");
    // PDF measures y upwards from the bottom edge and places an image by its lower left corner, so
    // the height is subtracted too: top 22 mm and height 119.5 mm give 297 - 22 - 119.5 = 155.5
    // mm.
    HPDF_Page_DrawImage(page_, image, HPDF_REAL(x * kPointsPerMm),
                        HPDF_REAL((kPageHeightMm - top - height) * kPointsPerMm), HPDF_REAL(width * kPointsPerMm),
                        HPDF_REAL(height * kPointsPerMm));
  }

 private:
  // Text with its baseline at y mm from the top.
  void Text(HPDF_Font font, double size, double x, double y, const std::string& text) {
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, HPDF_REAL(size));
    HPDF_Page_TextOut(page_, HPDF_REAL(x * kPointsPerMm), HPDF_REAL((kPageHeightMm - y) * kPointsPerMm),
                      text.c_str());
    HPDF_Page_EndText(page_);
  }

  TPdfDocument& doc_;
  std::string title_, minute_;
  HPDF_Page page_ = nullptr;
  HPDF_Font courier_ = nullptr, helvetica_ = nullptr, helveticaBold_ = nullptr;
  int pageNumber_ = 0;
};

HPDF_Date DateOf(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  HPDF_Date date{};
  date.year = local.tm_year + 1900;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  date.hour = local.tm_hour;
  date.minutes = local.tm_min;
  // tm_sec can be 60 in a leap second, which a PDF date does not allow.
  date.seconds = std::min(local.tm_sec, 59);
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes, stored as '+', 5 hours and 30
  // minutes. The sign is taken before labs, as the hour and minute fields carry none.
  long offset = local.tm_gmtoff / 60;
  date.ind = offset == 0 ? 'Z' : offset > 0 ? '+' : '-';
  offset = std::labs(offset);
  date.off_hour = int(offset / 60);
  date.off_minutes = int(offset % 60);
  return date;
}

std::string WithExtension(const std::string& fileName, const char* extension) {
  return fs::path(fileName).replace_extension(extension).string();
}

}  // namespace

std::string PdfText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Works on code points, so a character of several UTF-8 bytes gives one replacement, not one per
  // byte.
  for (const char32_t c : QString::fromStdString(text).toStdU32String()) {
    if (c >= 32 && c <= 126) {
      out += char(c);
      continue;
    }
    const auto* hit = std::find_if(std::begin(kTransliterations), std::end(kTransliterations),
                                   [c](const TTransliteration& t) { return t.Code == c; });
    out += hit != std::end(kTransliterations) ? hit->Text : "?";
  }
  return out;
}

std::vector<std::string> PdfLinePieces(const std::string& line) {
  const std::string text = PdfText(TrimRight(line));
  std::vector<std::string> pieces;
  size_t start = 0;
  // The body runs at least once, so an empty line yields one empty piece and keeps its height on
  // the page.
  do {
    const bool first = pieces.empty();
    // Later pieces are indented by two blanks, which come out of their room: 104 characters plus
    // 2.
    const size_t room = first ? kPieceChars : kPieceChars - 2;
    size_t end = std::min(text.size(), start + room);  // the piece is text[start, end)
    size_t next = end;
    if (end < text.size()) {
      // Break at the last blank that leaves a word on the piece (text[end]
      // may be that blank); a word longer than the line is cut.
      const size_t words = text.find_first_not_of(' ', start);
      size_t blank = text.rfind(' ', end);
      // Blanks that merely indent the piece do not count as a break, so no piece is left without a
      // word and the loop always advances. With 110 characters and the last usable blank at index
      // 100, the first piece is text[0, 100) and the second starts at 101.
      if (blank != std::string::npos && blank > words && blank >= start) {
        next = text.find_first_not_of(' ', blank);
        end = text.find_last_not_of(' ', blank) + 1;
      }
    }
    pieces.push_back((first ? "" : "  ") + text.substr(start, end - start));
    start = next;
  } while (start < text.size());
  return pieces;
}

TPdfPictureSize PdfPictureSize(int width, int height) {
  // Full width is tried first, and a picture too tall for its slot is scaled by height instead:
  // 640 x 560 would be 157.5 mm high, so it becomes about 136.6 x 119.5 mm. Both arguments must be
  // above zero, which ReadPicture ensures.
  TPdfPictureSize size{kPictureWidthMm, kPictureWidthMm * height / width};
  if (size.Height > kPictureHeightMm) size = {kPictureHeightMm * width / height, kPictureHeightMm};
  return size;
}

std::string PdfPictureCaption(const std::string& pictureFile) {
  const std::string stem = fs::path(pictureFile).stem().string();
  // The last underscore counts, so "run_2_MAP.png" gives "MAP".
  const size_t underscore = stem.rfind('_');
  return underscore == std::string::npos ? stem : stem.substr(underscore + 1);
}

bool WriteProtocolPdf(const std::string& pdfFileName, const std::string& title,
                      const std::vector<std::string>& textLines, const std::vector<std::string>& pictureFiles,
                      std::string& errorText) {
  errorText.clear();
  try {
    const std::string asciiTitle = PdfText(title);
    TPdfDocument doc;
    const std::time_t now = std::time(nullptr);
    HPDF_SetInfoAttr(doc.Get(), HPDF_INFO_TITLE, asciiTitle.c_str());
    HPDF_SetInfoAttr(doc.Get(), HPDF_INFO_AUTHOR, "VexoAnalyser");
    HPDF_SetInfoAttr(doc.Get(), HPDF_INFO_CREATOR, "VexoAnalyser");
    HPDF_SetInfoDateAttr(doc.Get(), HPDF_INFO_CREATION_DATE, DateOf(now));
    HPDF_SetCompressionMode(doc.Get(), HPDF_COMP_ALL);
    doc.Check("Cannot set the PDF document information");

    TPdfPages pages(doc, asciiTitle);
    pages.NewPage();
    pages.Bold(14, kLeftMm, pages.Y + 6, asciiTitle);
    pages.Y += 4 + 2;
    for (const std::string& line : textLines)
      for (const std::string& piece : PdfLinePieces(line)) {
        // Tested before the step, so no baseline falls below 278 mm. The first page takes 72
        // pieces because of its title, the following ones 74.
        if (pages.Y + kLineStepMm > kTextBottomMm) pages.NewPage();
        pages.Y += kLineStepMm;
        pages.Courier(kLeftMm, pages.Y, piece);
      }

    int slot = 2;  // the first picture starts a page
    for (const std::string& file : pictureFiles) {
      const TRgbPicture image = ReadPicture(file);
      // Skipped before a slot is used, so an unreadable picture leaves neither a gap nor an empty
      // page.
      if (image.Rgb.empty()) continue;
      if (slot == 2) {
        pages.NewPage();
        slot = 0;
      }
      const TPdfPictureSize size = PdfPictureSize(image.Width, image.Height);
      // Gives caption baselines at 19 mm and 148.5 mm; the picture starts 3 mm below and is
      // centred in the 180 mm width.
      const double caption = slot * (kPictureHeightMm + 10) + 19;
      pages.Bold(9, kLeftMm, caption, PdfText(PdfPictureCaption(file)));
      pages.Picture(image, kLeftMm + (kPictureWidthMm - size.Width) / 2, caption + 3, size.Width, size.Height);
      ++slot;
    }
    doc.Check("Cannot lay out the PDF document");

    const fs::path folder = fs::path(pdfFileName).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec) && !fs::create_directories(folder, ec))
      throw std::runtime_error("Cannot create the folder " + folder.string() + ".");
    // Bytes finishes before WriteFileReplacing is entered, so a failed build leaves an existing
    // PDF as it was.
    WriteFileReplacing(pdfFileName, doc.Bytes());
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

std::vector<std::string> FindProtocolPictures(const std::string& textFileName,
                                              std::chrono::system_clock::time_point start) {
  const fs::path text(textFileName);
  const fs::path folder = text.parent_path().empty() ? fs::path(".") : text.parent_path();
  const std::string prefix = text.stem().string() + "_";
  // A start at or before the epoch switches the age test off and takes every matching picture.
  const bool all = start.time_since_epoch().count() <= 0;
  // The margin of two seconds admits files whose time stamps the file system stores coarsely,
  // slightly before the real time.
  const auto earliest = start - std::chrono::seconds(2);
  std::vector<std::string> files;
  std::error_code ec;
  // A folder that cannot be read ends the loop without an exception; the pictures found so far are
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (QString::fromStdString(name.substr(name.size() - 4)).toLower() != ".png") continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (!all && modified < earliest) continue;
    // Built from the caller's own parent path, so a bare file name gives bare picture names
    // without "./".
    files.push_back((text.parent_path() / name).string());
  }
  // Directory order is unspecified; sorting fixes the order in the PDF, with "_FITS" ahead of
  // "_MAP" and "_MTF".
  std::sort(files.begin(), files.end());
  return files;
}

TProtocolPdfResult SaveProtocolPdf(const std::string& fileName, const std::string& title,
                                   const TProtocolFilesWriter& writer) {
  TProtocolPdfResult result;
  const std::string pdfName = WithExtension(fileName, ".pdf");
  const std::string textName = WithExtension(fileName, ".txt");
  try {
    // Must be read before the writer runs, so that its pictures pass the age test and those of
    // older saves do not.
    const auto start = std::chrono::system_clock::now();
    writer(textName);
    // The text is read back from disk, so the PDF shows what the file holds. Binary mode leaves
    // the CR LF ends as they are, and the CR is removed below.
    std::ifstream in(textName, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + textName + ".");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    if (!WriteProtocolPdf(pdfName, title, lines, FindProtocolPictures(textName, start), result.ErrorText))
      return result;
  } catch (const std::exception& e) {
    result.ErrorText = e.what();
    return result;
  }
  result.Ok = true;
  result.ResultText = textName + " + " + fs::path(pdfName).filename().string() + " (+ pictures)";
  return result;
}
