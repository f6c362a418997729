#pragma once
// The program's main window: owns the image set on screen, shows every image
// as it was measured, and is the one place where the user edits the set.
// The tool bar and menus carry the actions; the pages "Input", "Geometry",
// "Fit" and "Result" sit in one page container; the status panel at the
// bottom shows the status line and, during a run, the progress and Stop.

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageset/RonchiSettings.h"
#include "ui/VexoPupilEdit.h"
#include "ui/RonchiSetModel.h"
#include "ui/RonchiViewTransform.h"

class QAction;
class QMessageBox;
class TRonchiAnalysisRun;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolBar;
class TRonchiEntryPanel;
class TRonchiGeometryPage;
class TRonchiInputPage;
class TImageZoomSet;
struct TRonchiAddResult;

class TRonchiAnalysisForm : public QMainWindow {
  Q_OBJECT

 public:
  // SettingsFile: the settings file to load now and save on close; empty =
  // the program's own (SettingsPath of the executable).
  explicit TRonchiAnalysisForm(QWidget* parent = nullptr, const QString& settingsFile = {});
  ~TRonchiAnalysisForm() override;

  // The set on screen, its selection and file.
  TRonchiSetModel& Model() { return model_; }
  TRonchiImageSet& ImageSet() { return model_.Set; }
  int Selected() const { return model_.Selected; }
  bool HasSelection() const { return model_.HasSelection(); }
  const std::string& SetFileName() const { return model_.SetFileName; }

  // Operations used by the program entry, the test runs and the suite jobs.
  void AddImages(const std::vector<std::string>& files);
  // Opens a set file (asks first when the set on screen has unsaved changes).
  void OpenSet(const std::string& path);
  bool SaveSetTo(const std::string& path);
  // The document on screen: set, file, reading notes, result and whether it is current.
  TRonchiDocument& Document() { return model_.Document; }
  const TRonchiDocument& Document() const { return model_.Document; }
  // Before the set on screen is replaced or the window closes with unsaved
  // changes: the question "Image set" with Save, Discard and Cancel. True when
  // the work may go (saved or discarded), false when the user cancelled or
  // the save failed. Nothing is asked in test runs or without changes.
  bool ConfirmDiscard();
  // The unsaved-changes question (not shown).
  static QMessageBox* CreateUnsavedChangesBox(QWidget* parent);
  bool CanAnalyse() const { return model_.CanAnalyse(); }
  std::string NotAnalysedList() const { return model_.NotAnalysedList(); }
  void SelectImage(int index);
  void ShowSetFile(const std::string& path);
  void ShowDarkFile();
  void ReanalyzeAllForDark();

  // Refreshing the views.
  void RefreshAll();
  void RefreshGeometry();
  void UpdateEnabling();
  // The result on screen no longer belongs to the set: called after every
  // change of the set (emits ResultCleared; the result display drops its result).
  virtual void ClearResult();

  // "Export DFTFringe..." for the result of Run: asks first when the export
  // needs a warning, then the output save dialog, then ExportDftFringeTo.
  void ExportDftFringe(const TRonchiAnalysisRun& run);
  // Writes the run's corrected map to Path (its extension made ".wft") and
  // shows the status line; an error box titled "DFTFringe export" on failure.
  bool ExportDftFringeTo(const TRonchiAnalysisRun& run, const std::string& path, bool warned);

  // Reads the settings fields into the set; false with the message in ErrorText.
  bool ReadSettings(std::string& errorText);

  // Run state, set by the analysis run: busy disables the editing; a result
  // enables the protocol and export actions; Stop is offered while a stop
  // can still be requested.
  bool IsBusy() const { return runBusy_ || loading_; }
  void SetRunState(bool busy, bool stopAvailable);
  void SetResultPresent(bool present);
  bool ResultPresent() const { return resultPresent_; }
  // Shows or hides the progress bar and Stop of the status panel.
  void ShowRunPanel(bool visible);

  // Test runs and suite jobs ask nothing: set-open errors go to the status
  // line and the settings file is not written on close.
  bool TestRun = false;

  // The status line.
  void SetStatus(const QString& text);
  QString StatusText() const;

  // Widgets the other parts of the window build into.
  QTabWidget* Pages() const { return pages_; }
  QWidget* FitPage() const;
  QWidget* ResultPage() const;
  // Puts Page in place of the page with the object name Name (the old one is deleted).
  void ReplacePage(const QString& name, QWidget* page, const QString& title);
  TRonchiInputPage* InputPage() const { return input_; }
  TRonchiGeometryPage* GeometryPage() const { return geometry_; }
  QLabel* StatusLabel() const { return statusLabel_; }
  QProgressBar* ProgressBar() const { return progress_; }
  QPushButton* StopButton() const { return stopButton_; }
  QToolBar* ToolBar() const { return toolBar_; }
  // The zoom of every picture view (pages add theirs: maximum zoom 16, or 8
  // for the map, PSF and MTF) and the pupil editor on the Geometry page's
  // picture of the selected image.
  TImageZoomSet* ZoomSet() const { return zoomSet_; }
  TPupilEditor* PupilEditor() const { return pupilEditor_.get(); }

  // Actions of the menus and the tool bar.
  QAction *ActAddImages = nullptr, *ActOpenSet = nullptr, *ActSaveSet = nullptr, *ActCalibration = nullptr,
          *ActProtocol = nullptr, *ActSaveProtocol = nullptr, *ActExportWft = nullptr, *ActExit = nullptr,
          *ActAnalyze = nullptr, *ActStop = nullptr, *ActAutoOrientation = nullptr, *ActUserGuide = nullptr,
          *ActAbout = nullptr;

  // The folders the dialogs start in, as remembered by the settings file.
  const TRonchiSettingsFile& SettingsFile() const { return settings_; }
  // The folder the output dialogs start in: the one last chosen, else the
  // set file's, else the first image's (empty when there is none).
  std::string OutputFolder() const;
  const QString& SettingsFilePath() const { return settingsPath_; }
  // Writes the settings file now (as on close).
  bool SaveSettings();

  // The user guide: the program's folder + "Help/" + program key + "-UserGuide.pdf".
  static QString UserGuidePath();

 signals:
  // After every change of the set, of its selection or of its file.
  void SetChanged();
  // The result was discarded.
  void ResultCleared();
  // An image of a long loop (adding, opening, measuring again) is about to be loaded.
  void EntryProgress(int index, int count);
  // The status line shows a new text.
  void StatusChanged(const QString& text);
  // The user asked for these; the analysis and protocol parts answer them.
  void AnalyzeRequested();
  void StopRequested();
  void ProtocolRequested();
  void SaveProtocolRequested();
  void ExportWftRequested();

 public slots:
  void AddImagesClick();
  void OpenSetClick();
  void SaveSetClick();
  void CalibrationClick();
  void UserGuideClick();
  void AboutClick();
  void AutoOrientationClick();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildActions();
  void BuildToolBar();
  void BuildMenus();
  QWidget* BuildStatusPanel(QWidget* parent);
  void ConnectPanel(TRonchiEntryPanel* panel);
  void OpenSetNow(const std::string& path);
  void ShowNotes();
  // Every file of an add that was not added, with why, in one box "Add images".
  void ShowRefusedFiles(const TRonchiAddResult& result);
  void FillImageGrid();
  void FillDetail(TRonchiEntryPanel* panel);
  void FillSelectionInfo();
  void DetailChange(TRonchiEntryPanel* source);
  void ChannelChange(TRonchiEntryPanel* source);
  void PupilChange(TRonchiEntryPanel* source);
  void Remeasure(int index, bool autoPupil);
  // False, with the message in a box (the status line in test runs), when
  // the entry's file has changed since it was loaded.
  bool SameFileAsLoaded(int index);
  void SettingChange();
  void CalibrateCheckClick();
  void RemoveClick();
  void MoveClick(int step);
  void SetReferenceClick();
  void ScheduleRedraw();
  void AfterSetChange();
  double ObstructionField() const;
  void LoadSettings();
  // Shows "what (k of n): NAME" and emits EntryProgress, posted to the
  // window from a loop on another thread.
  std::function<void(int, int, const std::string&)> PostedEntryProgress(const char* what);
  // Runs Work (loading and measuring the set, while loading_ is set) on a
  // thread of its own and returns when it has ended; the window's events go
  // on meanwhile. An exception of Work is raised here again.
  void RunBesideTheWindow(const std::function<void()>& work);
  // The picture menu, the picture save dialog, the zoomers and the pupil editor.
  void BuildPictureZoom();
  // The transform of the selected image into the picture shown on the Geometry page.
  TViewTransform SelectedViewTransform();
  void PupilPreview(const TPupilCircle& pupil);
  void PupilEdited(const TPupilCircle& pupil, TPupilDragKind kind);

  TRonchiSetModel model_;
  bool updating_ = false;
  bool runBusy_ = false, stopAvailable_ = false, resultPresent_ = false;
  bool loading_ = false;
  bool runCursor_ = false;
  bool redrawPending_ = false;
  TRonchiSettingsFile settings_;
  QString settingsPath_;

  QToolBar* toolBar_ = nullptr;
  QTabWidget* pages_ = nullptr;
  TRonchiInputPage* input_ = nullptr;
  TRonchiGeometryPage* geometry_ = nullptr;
  QLabel* logo_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  TImageZoomSet* zoomSet_ = nullptr;
  std::unique_ptr<TPupilEditor> pupilEditor_;
};
