#pragma once
// The GUI tour: when VEXO_GUI_TOUR names a log file, the main window steps by
// itself through all its pages, then opens every registered dialog and its
// pages one after the other, logs each step and, when VEXO_LAYOUT_AUDIT names
// a file, writes the layout findings of each step there (each finding once, at
// the first step where it appears). VEXO_GUI_TOUR_MS sets the step interval
// (2500 ms when missing or not a number); VEXO_GUI_TOUR_SHOTS names a folder
// that receives a screenshot of every step. At the end the program closes.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

class QWidget;

using TTourDialogConstructor = std::function<QWidget*()>;

// Registers a dialog for the tour; a second registration under the same name
// is ignored. The constructor returns a new top-level dialog (or nullptr).
void RegisterTourDialog(const QString& Name, TTourDialogConstructor Constructor);
QStringList TourDialogNames();
void ClearTourDialogs();

// A page of a window: the entry text ("/Pages:Input") and the page widget.
struct TTourPage {
  QString Entry;
  QWidget* Page = nullptr;
};
// Every visible page of every tab widget under Control, depth first; entries
// are Prefix + "/" + tab widget name + ":" + page caption.
std::vector<TTourPage> CollectPages(QWidget* Control, const QString& Prefix = {});
// Makes Page and every page above it the current page of its tab widget.
void ActivatePage(QWidget* Page);

struct TGuiTourSettings {
  QString LogPath;     // empty: no tour
  QString AuditPath;   // empty: no audit
  QString ShotFolder;  // empty: no screenshots
  int IntervalMs = 2500;
};
TGuiTourSettings ReadGuiTourSettings();

class TGuiTour : public QObject {
  Q_OBJECT

 public:
  TGuiTour(QWidget* MainWindow, TGuiTourSettings Settings);
  void Start();
  // One step of the tour; public so tests can step without the timer.
  void TourTick();
  bool Finished() const { return finished_; }
  int TotalFindings() const { return totalFindings_; }

 private:
  QString NextTourDialog();
  void AuditTourStep(const QString& Step, QWidget* Control);
  void SaveShot(QWidget* Control);
  void Finish();

  QWidget* mainWindow_;
  TGuiTourSettings settings_;
  QTimer timer_;
  std::vector<TTourPage> pages_;
  int pageIndex_ = -1;
  QString stepName_;
  QSet<QString> seen_;
  int totalFindings_ = 0;
  bool started_ = false;
  bool dialogPhase_ = false;
  int registryIndex_ = 0;
  int stepCounter_ = 0;
  QPointer<QWidget> dialog_;
  std::vector<TTourPage> dialogPages_;
  int dialogPageIndex_ = -1;
  bool finished_ = false;
};

// Starts the tour on MainWindow when VEXO_GUI_TOUR is set; returns the tour
// (owned by the main window) or nullptr.
TGuiTour* StartGuiTour(QWidget* MainWindow);
