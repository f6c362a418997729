// Build tool: turns the Markdown user guide into a PDF (A4, pictures scaled
// to the text width, a page number at the foot of every page).
//   vexoronchi-make-guide GUIDE.md OUT.pdf
#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Every picture no wider than the text column, keeping its aspect ratio.
bool FitPictures(QTextDocument& Doc, const QDir& Base, double TextWidth) {
  bool ok = true;
  for (QTextBlock block = Doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) continue;
      QTextImageFormat format = fragment.charFormat().toImageFormat();
      const QString path = Base.filePath(format.name());
      QImageReader reader(path);
      const QSize size = reader.size();
      if (size.isValid()) reader.setAutoTransform(true);
      if (!size.isValid()) {
        std::fprintf(stderr, "picture not found: %s\n", qPrintable(path));
        ok = false;
        continue;
      }
      const double width = std::min<double>(TextWidth, size.width());
      // Printing works on a copy of the document, which resolves no relative
      // names: the picture goes in by its absolute path and as a resource.
      format.setName(QFileInfo(path).absoluteFilePath());
      Doc.addResource(QTextDocument::ImageResource, QUrl(format.name()), reader.read());
      format.setWidth(width);
      format.setHeight(width * size.height() / size.width());
      QTextCursor cursor(&Doc);
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      cursor.setCharFormat(format);
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s GUIDE.md OUT.pdf\n", argv[0]);
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const QString input = QString::fromLocal8Bit(argv[1]);
  const QString output = QString::fromLocal8Bit(argv[2]);
  QFile file(input);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const QDir base = QFileInfo(input).absoluteDir();

  const QString temporary = output + ".tmp";
  {
    QPdfWriter writer(temporary);
    writer.setTitle("VexoRonchi User Guide");
    writer.setCreator("VexoRonchi");
    writer.setPageSize(QPageSize(QPageSize::A4));
    // QTextDocument::print adds 2 cm on every side of this.
    writer.setPageMargins(QMarginsF(3, 3, 3, 3), QPageLayout::Millimeter);
    writer.setResolution(300);

    QTextDocument doc;
    QFont font("Liberation Sans");
    font.setPointSizeF(10.5);
    doc.setDefaultFont(font);
    doc.setBaseUrl(QUrl::fromLocalFile(base.absolutePath() + "/"));
    doc.setDefaultStyleSheet("code { font-family: 'Liberation Mono'; }");
    doc.setMarkdown(QString::fromUtf8(file.readAll()));
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
      // Code blocks and inline code in the monospaced face.
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.isValid() && fragment.charFormat().fontFixedPitch()) {
          QTextCharFormat format = fragment.charFormat();
          format.setFontFamilies({"Liberation Mono"});
          QTextCursor cursor(&doc);
          cursor.setPosition(fragment.position());
          cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
          cursor.mergeCharFormat(format);
        }
      }
    }
    const QRectF page = writer.pageLayout().paintRectPixels(writer.resolution());
    // Printing lays the document out in screen pixels scaled to the device.
    const double dpi = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->logicalDotsPerInchX() : 96;
    const double textWidth = page.width() * dpi / writer.resolution() - 2 * (2 / 2.54 * dpi) - 2 * doc.documentMargin();
    if (!FitPictures(doc, base, textWidth)) return 1;
    doc.print(&writer);
  }
  QFile::remove(output);
  if (!QFile::rename(temporary, output)) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
