/*
 * Turns the entries of an image set into the texts of the window: grid rows, labels, warnings and
 * calibration lines. Apart from ClampSelection, which corrects the model's selected index, the
 * functions only read what they are given and keep nothing. Indices count from 0 and are shown
 * from 1, and the functions for labels and selection texts accept an index outside the set.
 * Numbers in the grid go through FormatPattern, so they follow the chosen locale.
 */
#include "ui/RonchiSetModel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "imageio/VexoCalibration.h"
#include "imageset/RonchiSetCalib.h"
#include "imageset/RonchiSettings.h"

namespace fs = std::filesystem;

// One width per column, in the order of ImageGridHeaders and of the cells from ImageGridRow; a new
// column has to be added in all three.
const int kImageGridWidths[7] = {34, 170, 70, 96, 56, 52, 104};
const char kNoImageSelected[] = "No image selected - add images (toolbar) or open a set.";

void TRonchiSetModel::ClampSelection() {
  if (Selected < 0 && Set.Count() > 0) Selected = 0;
  // In a set that has become empty this gives 0 - 1 = -1, the value for no selection.
  if (Selected >= Set.Count()) Selected = Set.Count() - 1;
}


QStringList ImageGridHeaders() {
  return {"#", "File", "Lines [deg]", "Grating turn", "Side", "z [mm]", "Status"};
}

// Rounds first and then writes exactly maxDecimals digits; without fixed, trailing zeros are cut.
// With three decimals 12.5 becomes "12.500" and then "12.5", while 12 becomes "12.000", then "12."
// and finally "12".
QString FormatPattern(double value, int maxDecimals, bool fixed, const QLocale& locale) {
  QLocale plain = locale;
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  const double scale = std::pow(10.0, maxDecimals);
  double rounded = std::round(value * scale) / scale;  // halves away from zero, as number patterns do
  // Rounding -0.04 to one decimal gives negative zero, which compares equal to 0 and is replaced
  // by a plain 0.
  if (rounded == 0) rounded = 0;  // no "-0"
  QString text = plain.toString(rounded, 'f', maxDecimals);
  // Without decimals there is nothing to trim, and cutting zeros would turn "100" into "1".
  if (!fixed && maxDecimals > 0) {
    const QString point = plain.decimalPoint();
    while (text.endsWith('0')) text.chop(1);
    if (text.endsWith(point)) text.chop(point.size());
  }
  return text;
}

QString FileNameOf(const std::string& path) { return QString::fromStdString(fs::path(path).filename().string()); }

QStringList ImageGridRow(const TRonchiImageSet& set, int index, const QLocale& locale) {
  const TRonchiImageEntry& e = set.Item(index);
  const bool isRef = index == set.RefIndex;
  QString number = QString::number(index + 1);
  if (isRef) number += " *";
  const QString lines = e.Analysed ? FormatPattern(e.Frame.LineNormal, 1, true, locale) : QString("-");
  QString turn;
  if (isRef) {
    turn = "reference";
  } else {
    turn = FormatPattern(e.GratingTurnDeg, 1, false, locale);
    if (e.PairOrientation.CameraTurned) turn += " + camera";
  }
  QString side = QString::fromStdString(SideWord(e.Side));
  // The suffix tells where the side came from. The fit's choice is tested first, so it wins over
  // an entered side; an entered side gets no suffix.
  if (e.Side != kSideUnknown) {
    if (e.SideByFit)
      side += " (fit)";
    else if (!e.SideEntered)
      side += " (default)";
  }
  // Without a positive distance the cell shows the word instead of a number.
  const QString z = e.DistanceMm > 0 ? FormatPattern(e.DistanceMm, 3, false, locale) : QString("lines");
  // The first condition that applies decides, from the most basic to the most special: an image
  // that is switched off reads "not used" even if it is also not loaded.
  QString status;
  if (!e.Enabled)
    status = "not used";
  else if (!e.Loaded)
    status = "not loaded";
  else if (!e.Analysed)
    status = "NO PUPIL";
  else if (!e.OrientWarning.empty())
    status = "CHECK ORIENT.";
  else
    status = "ok";
  return {number, FileNameOf(e.File), lines, turn, side, z, status};
}

QString DetailFileLabel(const TRonchiImageSet& set, int index, bool geometryPanel) {
  if (index < 0 || index >= set.Count()) return kNoImageSelected;
  const TRonchiImageEntry& e = set.Item(index);
  const QString name = FileNameOf(e.File);
  if (geometryPanel) return QString("Image %1: %2").arg(index + 1).arg(name);
  // Name and loader information are filled in by one call, so a file name that itself contains
  // "%3" is not taken for a placeholder.
  QString text = e.Loaded ? QString("Image %1: %2  (%3)").arg(index + 1).arg(name, QString::fromStdString(e.Raw.Info))
                          : QString("Image %1: %2").arg(index + 1).arg(name);
  return text + "\n" + QString::fromStdString(fs::path(e.File).parent_path().string());
}

// An index outside the set gives two empty texts. The reference image gets its own note and never
// the orientation text of a pair.
TSelectionTexts SelectionTexts(const TRonchiImageSet& set, int selected) {
  TSelectionTexts texts;
  if (selected < 0 || selected >= set.Count()) return texts;
  const TRonchiImageEntry& e = set.Item(selected);
  texts.Info = QString::fromStdString(e.Message);
  if (selected == set.RefIndex)
    texts.Info += "\nReference image: the pupil frame and grating turn 0.";
  else if (!e.PairOrientation.Text.empty())
    texts.Info += "\n" + QString::fromStdString(e.PairOrientation.Text);
  if (e.Enabled && e.Loaded && !e.Analysed)
    texts.Warning = "The pupil was not found - set it manually (x, y, r) or check the image.";
  else
    texts.Warning = QString::fromStdString(e.OrientWarning);
  // Applies when the selected image is the only enabled one. The sentence is added to an earlier
  // warning; trimming removes the leading space when there was none.
  if (set.EnabledCount() == 1 && e.Enabled && e.Side == kSideUnknown)
    texts.Warning = (texts.Warning + " A single Ronchigram needs its side of focus.").trimmed();
  return texts;
}

QString AutoPupilStatus(const TRonchiImageSet& set, int index) {
  if (index < 0 || index >= set.Count()) return {};
  const TRonchiImageEntry& e = set.Item(index);
  // The analysed flag decides between the circle found and the entry's message as the reason for
  // the failure. The position counts from 1, as in the grid.
  if (e.Analysed)
    return QString::asprintf("Pupil detected automatically (image %d): x %.1f, y %.1f, r %.1f px - press Analyze.",
                             index + 1, e.PupilX, e.PupilY, e.PupilR);
  return QString("Automatic pupil (image %1) failed: %2 - set the pupil by hand (x, y, r).")
      .arg(index + 1)
      .arg(QString::fromStdString(e.Message));
}

// Builds the label from the inside out, so the brackets enclose all marks: the second image, as
// reference, switched off and selected, reads "[2* behind -]" if its side word is "behind".
QString ThumbnailLabel(const TRonchiImageSet& set, int k, int selected) {
  if (k < 0 || k >= set.Count()) return {};
  const TRonchiImageEntry& e = set.Item(k);
  QString text = QString::number(k + 1);
  if (k == set.RefIndex) text += "*";
  text += " " + QString::fromStdString(SideWord(e.Side));
  if (!e.Enabled) text += " -";
  if (k == selected) text = "[" + text + "]";
  return text;
}

QString CalibrationLine(const TRonchiSetSettings& settings) {
  // First asks whether anything is chosen at all, the dark frame included. The last line is
  // therefore reached only when the dark frame is the sole choice.
  if (CalibListsEmpty(CalibFilesWithDark(settings.DarkFile, settings.CalibFiles)))
    return "Calibration frames: not chosen (dark = light blocked, same exposure)";
  if (!CalibListsEmpty(settings.CalibFiles))
    return "Calibration frames: " + QString::fromStdString(CalibFilesText(settings.DarkFile, settings.CalibFiles));
  return "Dark frame: " + QString::fromStdString(settings.DarkFile);
}

QString SetFileLine(const std::string& path) {
  return "Image set: " + FileNameOf(path) + "\n" + QString::fromStdString(fs::path(path).parent_path().string());
}

// Text that is no number and values outside the range both count as no obstruction: "25" gives
// 0.25, while "95" and "-5" give 0, not the nearest limit.
double ObstructionOfField(const QString& text) {
  const auto value = ParseNumberText(text.toStdString());
  return value && *value >= 0 && *value <= 90 ? *value / 100 : 0;
}
