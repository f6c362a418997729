#pragma once
// The Result page: the reliability panel, the wavefront map, PSF and MTF,
// the grid of the Zernike modes and the summary text of one result.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRect>
#include <QTableWidget>
#include <QWidget>

#include "fit/RonchiWavefront.h"
#include "report/RonchiAnalysisRun.h"
#include "ui/RonchiReliabilityPanel.h"
#include "ui/RonchiResultPicture.h"

// Where the parts of the page body (below the reliability panel) lie for a
// body of Width x Height px at scale S.
struct TResultBodyLayout {
  QRect MapTitle, Map, PsfLabel, Psf, MtfLabel, Mtf, Modes, Summary;
};
TResultBodyLayout ResultBodyLayout(int width, int height, int modeGridHeight, double s);

// The unit of the map's colour scale as the view settings file remembers it
// ("[View]" "MapUnit=nm" or "waves"): nm when the file or the key is missing.
TMapUnit ReadMapUnit(const std::string& path);
// Writes the unit into the view settings file (replaced whole); false when it cannot be written.
bool WriteMapUnit(const std::string& path, TMapUnit unit);
// The view settings file beside the program's settings file: its name with "-view" before ".cfg".
std::string ViewSettingsPath();

class TRonchiResultPage : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiResultPage(QWidget* parent = nullptr);
  // Empties the pictures, the grid, the summary and the reliability panel.
  void Clear();
  // Shows the result of Run (which keeps it until the next Clear).
  void Show(const TRonchiAnalysisRun& run);
  // Draws map, PSF and MTF again at the pictures' sizes.
  void RedrawResultPictures();
  void FitReliabilityBar();
  const TOpticalAnalysisData& OpticalData() const { return opticalData_; }

  TRonchiReliabilityPanel* Reliability() const { return panel_; }
  // The result of a test at the centre of curvature (measured conic and
  // correction) under the reliability panel; hidden for a test at focus.
  QLabel* ConicLine() const { return conic_; }
  QTableWidget* ModeGrid() const { return modes_; }
  QPlainTextEdit* Summary() const { return summary_; }
  TRonchiResultPicture* MapPicture() const { return map_; }
  TRonchiResultPicture* PsfPicture() const { return psf_; }
  TRonchiResultPicture* MtfPicture() const { return mtf_; }
  // The unit of the map's colour scale, "nm" or "waves"; the choice is remembered.
  QComboBox* MapUnitBox() const { return unit_; }
  TMapUnit MapUnit() const;
  void SetMapUnit(TMapUnit unit);
  int RedrawCount() const { return redraws_; }  // pictures drawn since the page was made

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayoutBody();
  void ScheduleRedraw();

  TRonchiReliabilityPanel* panel_;
  QLabel* conic_;
  QWidget* body_;
  QLabel *mapTitle_, *psfLabel_, *mtfLabel_;
  TRonchiResultPicture *map_, *psf_, *mtf_;
  QComboBox* unit_;
  const TRonchiAnalysisRun* run_ = nullptr;
  QTableWidget* modes_;
  QPlainTextEdit* summary_;
  const TRonchiFitResult* fit_ = nullptr;
  TOpticalAnalysisData opticalData_;
  bool redrawPending_ = false;
  int redraws_ = 0;
};
