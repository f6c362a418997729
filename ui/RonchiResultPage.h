#pragma once
// The Result page: the reliability panel, the wavefront map, PSF and MTF,
// the grid of the Zernike modes, and under it the summary text, the zonal
// readings, the surface profile and the change since a reference result
// on tabs.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRect>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>

#include <optional>

#include "fit/RonchiWavefront.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiCompare.h"
#include "report/RonchiZonesReport.h"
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

  // Since last time: the reference to compare every shown result with (kept
  // by the caller; null: none). Shows the comparison with the result on the
  // page, or only the reference while there is none.
  void SetReference(const TRonchiStoredResult* reference);

  // The tabs under the mode grid: "Summary", "Zones", "Profile", "Since last time".
  QTabWidget* Tabs() const { return tabs_; }
  QWidget* ZonesTab() const { return zonesTab_; }
  QWidget* ProfileTab() const { return profile_; }
  QWidget* CompareTab() const { return compareTab_; }
  // The zonal table of the source chosen with the two radio buttons.
  QTableWidget* ZoneGrid() const { return zoneGrid_; }
  QLabel* ZoneCaption() const { return zoneCaption_; }
  QRadioButton* MovingSourceRadio() const { return movingRadio_; }
  QRadioButton* FixedSourceRadio() const { return fixedRadio_; }
  TRonchiResultPicture* ProfilePicture() const { return profile_; }
  const TRonchiZonesReport& Zones() const { return zones_; }
  // The comparison: what is compared, the difference map and the table of changes.
  QLabel* CompareCaption() const { return compareCaption_; }
  TRonchiResultPicture* DifferencePicture() const { return difference_; }
  QTableWidget* CompareGrid() const { return compareGrid_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayoutBody();
  void ScheduleRedraw();
  QWidget* BuildZonesTab();
  QWidget* BuildCompareTab();
  void FillZoneGrid();
  void FillComparison();

  TRonchiReliabilityPanel* panel_;
  QLabel* conic_;
  QWidget* body_;
  QLabel *mapTitle_, *psfLabel_, *mtfLabel_;
  TRonchiResultPicture *map_, *psf_, *mtf_;
  QComboBox* unit_;
  QTableWidget* modes_;
  QPlainTextEdit* summary_;
  QTabWidget* tabs_;
  QWidget *zonesTab_, *compareTab_;
  QTableWidget *zoneGrid_, *compareGrid_;
  QLabel *zoneCaption_, *compareCaption_;
  QRadioButton *movingRadio_, *fixedRadio_;
  TRonchiResultPicture *profile_, *difference_;
  TRonchiZonesReport zones_;
  const TRonchiAnalysisRun* run_ = nullptr;        // the run of the shown result
  const TRonchiStoredResult* reference_ = nullptr;
  std::optional<TRonchiStoredResult> current_;     // the shown result as a stored one, while compared
  double obstruction_ = 0;
  const TRonchiFitResult* fit_ = nullptr;
  TOpticalAnalysisData opticalData_;
  bool redrawPending_ = false;
  int redraws_ = 0;
};
