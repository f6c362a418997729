#pragma once
// Helpers of the window tests: simulated Ronchigrams on disk, synthetic
// drops, and message boxes answered while they are shown.

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;
class TRonchiAnalysisForm;
class TRonchiAnalysisRun;
struct TRonchiConicResult;

// Writes Count small simulated Ronchigrams (256 x 256, lines at 0 deg, and
// at 90 deg for every second one when Turned) into Folder as NAME1.png ...; returns the paths.
std::vector<std::string> WriteRonchigrams(const std::string& folder, int count, bool turned = false,
                                          const std::string& name = "img");

// Drops the files onto the widget as a file manager would (drag enter, then drop).
void DropFiles(QWidget* target, const std::vector<std::string>& files);

// A message box that was shown and closed.
struct TShownBox {
  QString Title, Text;
  int Count = 0;  // boxes closed
};
// Runs Action; every modal message box it opens is recorded and closed with
// Button (a QMessageBox::StandardButton; 0 = the default / escape button).
TShownBox AnswerBoxes(const std::function<void()>& action, int button = 0);

// A window with its own settings file in Folder, marked not as a test run
// unless TestRun (so that error boxes are shown).
std::string SettingsFileIn(const std::string& folder);

// Copies the input and the outcome of a finished run into To (a run cannot be
// copied as a whole: it owns its worker), so that a test can alter a result.
void CopyRunResult(const TRonchiAnalysisRun& from, TRonchiAnalysisRun& to);

// Makes Run's result that of a test at the centre of curvature: R 2000 mm, a
// moving source, target conic -1, measured -0.998 +- 0.012 (99.8 %).
void MakeCentreResult(TRonchiAnalysisRun& run);
