#pragma once
// The image set on screen with its selection and set file, and the texts the
// window shows for it (grid cells, detail labels, selection information,
// thumbnail labels, calibration and set-file lines). The edits themselves are
// the set's and RonchiSetEdit's; this only says how the window shows them.

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <string>

#include "document/RonchiDocument.h"
#include "imageset/RonchiImageSet.h"

class TRonchiSetModel : public QObject {
  Q_OBJECT

 public:
  explicit TRonchiSetModel(QObject* parent = nullptr) : QObject(parent) {}

  // The document on screen: the window's set and file are the document's.
  TRonchiDocument Document;
  TRonchiImageSet& Set = Document.Set;
  int Selected = -1;                               // selected image; -1 for none
  std::string& SetFileName = Document.SetFileName;  // set file last opened or saved; empty while the set has none

  bool HasSelection() const { return Selected >= 0 && Selected < Set.Count(); }
  // The first image when nothing is selected, the last one when the selection lies beyond the set.
  void ClampSelection();
  // Every enabled image analysed, at least one enabled, the reference enabled
  // (the set file's errors are the document's to refuse, with the reason).
  bool CanAnalyse() const { return Document.ImagesReady(); }
  // Why the set cannot be analysed: " NAME: message;" per enabled image not
  // analysed, " the reference image is switched off;", or " no image in use".
  std::string NotAnalysedList() const { return Document.ImagesReady() ? " no image in use" : Document.NotAnalysedList(); }

  // Tells the listeners that the set, its selection or its file changed.
  void NotifyChanged() { emit SetChanged(); }

 signals:
  void SetChanged();
};

// Column titles of the image grid and their initial widths.
QStringList ImageGridHeaders();
extern const int kImageGridWidths[7];

// The seven cells of image Index in the grid; numbers written in Locale's
// decimal separator.
QStringList ImageGridRow(const TRonchiImageSet& set, int index, const QLocale& locale);

// "0.#", "0.0" and "0.###" number patterns in a locale (no group separator).
QString FormatPattern(double value, int maxDecimals, bool fixed, const QLocale& locale);

// The file label of a detail panel: "Image N: NAME" (geometry panel), with
// the loader's information and the folder on a second line on the input panel.
QString DetailFileLabel(const TRonchiImageSet& set, int index, bool geometryPanel);
extern const char kNoImageSelected[];

// The information and warning lines of the Input page for the selection.
struct TSelectionTexts {
  QString Info, Warning;
};
TSelectionTexts SelectionTexts(const TRonchiImageSet& set, int selected);
// The status line after "Auto pupil" on image Index: the detected circle, or
// why the detection failed.
QString AutoPupilStatus(const TRonchiImageSet& set, int index);

// Label under thumbnail K: "N* behind -", in "[ ]" when selected.
QString ThumbnailLabel(const TRonchiImageSet& set, int k, int selected);

// The calibration line of the Input page for the set's files.
QString CalibrationLine(const TRonchiSetSettings& settings);
// "Image set: NAME" and the folder on a second line.
QString SetFileLine(const std::string& path);

// The obstruction field as a fraction of the aperture: a number within
// 0..90 per cent, else 0.
double ObstructionOfField(const QString& text);

// "NAME" of a path, without its folder.
QString FileNameOf(const std::string& path);
