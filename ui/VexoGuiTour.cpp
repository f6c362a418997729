/*
 * Walks the running program through its main window's pages and then its registered dialogs,
 * driven by a timer. A tick first audits and photographs what the previous tick put on show and
 * only then brings up the next page or dialog, so a new view has one interval to lay itself out
 * and paint. An empty step name ends a phase: pages give way to dialogs, and dialogs to the
 * closing lines and the program's exit. The dialogs come from a shared registry, which must not be
 * cleared while one of them is on show.
 */
#include "ui/VexoGuiTour.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTabWidget>
#include <QWidget>

#include <cstdlib>
#include <exception>

#include "ui/VexoFormFit.h"

namespace {

struct TTourEntry {
  QString Name;
  TTourDialogConstructor Constructor;
};

// A function-local static is built on first use, so registrations made while other files' globals
// are being initialised find it ready. A reference to an entry lasts only until the vector grows
// or is cleared.
std::vector<TTourEntry>& Registry() {
  static std::vector<TTourEntry> registry;
  return registry;
}

// Opens the file for appending (or creates it), writes one line and closes it,
// so a tour that ends abruptly keeps every line written so far.
void AppendLine(const QString& Path, const QString& Line) {
  if (Path.isEmpty()) return;
  QFile file(Path);
  if (!file.open(QIODevice::Append | QIODevice::Text)) return;
  file.write((Line + "\n").toUtf8());
}

QString Now() { return QTime::currentTime().toString("hh:mm:ss.zzz"); }

QString Env(const char* Name) { return QString::fromLocal8Bit(std::getenv(Name)); }

// Runs of dashes are merged first, which leaves at most one at each end for the two
// single-character trims. Number 3 with step "/Pages:Input" becomes "-Pages-Input" and then
// "step-03-Pages-Input.png".
QString ShotName(int Number, const QString& Step) {
  QString name;
  for (QChar c : Step) name += c.isLetterOrNumber() ? c : QChar('-');
  while (name.contains("--")) name.replace("--", "-");
  if (name.startsWith('-')) name.remove(0, 1);
  if (name.endsWith('-')) name.chop(1);
  return QString::asprintf("step-%02d-%s.png", Number, qPrintable(name));
}

}  // namespace

void RegisterTourDialog(const QString& Name, TTourDialogConstructor Constructor) {
  for (const auto& entry : Registry())
    if (entry.Name == Name) return;
  Registry().push_back({Name, std::move(Constructor)});
}

QStringList TourDialogNames() {
  QStringList names;
  for (const auto& entry : Registry()) names << entry.Name;
  return names;
}

void ClearTourDialogs() { Registry().clear(); }

namespace {

// A page is added before the pages nested in it, and its entry becomes their prefix: a tab widget
// Sub on page Input gives "/Pages:Input" and then "/Pages:Input/Sub:Limits".
void CollectInto(QWidget* Control, const QString& Prefix, std::vector<TTourPage>& Pages) {
  if (auto* tabs = qobject_cast<QTabWidget*>(Control)) {
    for (int i = 0; i < tabs->count(); ++i) {
      if (!tabs->isTabVisible(i)) continue;
      QString caption = tabs->tabText(i);
      caption.remove('&');
      const QString entry = Prefix + "/" + tabs->objectName() + ":" + caption;
      Pages.push_back({entry, tabs->widget(i)});
      CollectInto(tabs->widget(i), entry, Pages);
    }
    // The pages are also descendants of the tab widget, so going on to its children would collect
    // nested pages a second time and reach those on hidden tabs.
    return;
  }
  for (QObject* object : Control->children()) {
    if (!object->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(object);
    if (!child->isWindow()) CollectInto(child, Prefix, Pages);
  }
}

}  // namespace

std::vector<TTourPage> CollectPages(QWidget* Control, const QString& Prefix) {
  std::vector<TTourPage> pages;
  if (!Control) return pages;
  for (QObject* object : Control->children()) {
    if (!object->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(object);
    if (!child->isWindow()) CollectInto(child, Prefix, pages);
  }
  return pages;
}

void ActivatePage(QWidget* Page) {
  for (QWidget* w = Page; w && !w->isWindow(); w = w->parentWidget()) {
    // A page's parent is the tab widget's stack; the tab widget is above it.
    QWidget* stack = w->parentWidget();
    if (!stack) break;
    if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
      const int index = tabs->indexOf(w);
      // A widget two levels below a tab widget need not be a page, for example a button on its tab
      // bar; indexOf then gives -1 and the current tab stays.
      if (index >= 0) tabs->setCurrentIndex(index);
    }
  }
}

TGuiTourSettings ReadGuiTourSettings() {
  TGuiTourSettings settings;
  settings.LogPath = Env("VEXO_GUI_TOUR");
  settings.AuditPath = Env("VEXO_LAYOUT_AUDIT");
  settings.ShotFolder = Env("VEXO_GUI_TOUR_SHOTS");
  bool ok = false;
  const int ms = Env("VEXO_GUI_TOUR_MS").trimmed().toInt(&ok);
  // Zero and negative numbers fall back too: "400" gives 400, while "0" and "-5" give 2500.
  settings.IntervalMs = ok && ms > 0 ? ms : 2500;
  return settings;
}

TGuiTour::TGuiTour(QWidget* MainWindow, TGuiTourSettings Settings)
    : QObject(MainWindow), mainWindow_(MainWindow), settings_(std::move(Settings)) {
  setObjectName("GuiTour");
  timer_.setInterval(settings_.IntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TGuiTour::TourTick);
}

void TGuiTour::Start() {
  if (!settings_.ShotFolder.isEmpty()) QDir().mkpath(settings_.ShotFolder);
  timer_.start();
}

void TGuiTour::TourTick() {
  if (finished_) return;
  if (dialogPhase_) {
    // NextTourDialog still reads the old stepName_ for its audit and screenshot; the assignment
    // replaces it only after the call returns.
    stepName_ = NextTourDialog();
  } else {
    if (!started_) {
      started_ = true;
      AppendLine(settings_.LogPath, QString::asprintf("0 %s %s (start, %dx%d)", qPrintable(Now()),
                                                      qPrintable(mainWindow_->windowTitle()), mainWindow_->width(),
                                                      mainWindow_->height()));
      // The list is taken once and holds plain pointers, so the page widgets must exist until the
      // page phase is over.
      pages_ = CollectPages(mainWindow_);
      pageIndex_ = -1;
      AuditTourStep("start", mainWindow_);
      SaveShot(mainWindow_);
    } else if (!stepName_.isEmpty()) {
      AuditTourStep(stepName_, mainWindow_);
      SaveShot(mainWindow_);
    }
    // With two pages, tick 1 logs the start and shows page 0, tick 2 audits page 0 and shows page
    // 1, and tick 3 audits page 1, finds index 2 past the end and turns to the dialogs. A window
    // without pages gets there in tick 1.
    ++pageIndex_;
    stepName_.clear();
    if (pageIndex_ < int(pages_.size())) {
      ActivatePage(pages_[pageIndex_].Page);
      stepName_ = pages_[pageIndex_].Entry;
    }
    if (stepName_.isEmpty()) {
      dialogPhase_ = true;
      registryIndex_ = 0;
      stepName_ = NextTourDialog();
    }
  }
  if (!stepName_.isEmpty()) {
    ++stepCounter_;
    AppendLine(settings_.LogPath, QString::asprintf("%d %s %s", stepCounter_, qPrintable(Now()), qPrintable(stepName_)));
    return;
  }
  Finish();
}

QString TGuiTour::NextTourDialog() {
  const auto& registry = Registry();
  if (dialog_) {
    AuditTourStep(stepName_, dialog_);
    SaveShot(dialog_);
    ++dialogPageIndex_;
    if (dialogPageIndex_ < int(dialogPages_.size())) {
      ActivatePage(dialogPages_[dialogPageIndex_].Page);
      return registry[registryIndex_].Name + dialogPages_[dialogPageIndex_].Entry;
    }
    dialog_->close();
    // The QPointer is read again after close, so if closing already destroyed the dialog this
    // deletes null, which does nothing.
    delete dialog_.data();
    ++registryIndex_;
  }
  while (registryIndex_ < int(registry.size())) {
    const TTourEntry& entry = registry[registryIndex_];
    QWidget* dialog = nullptr;
    QString error;
    try {
      dialog = entry.Constructor ? entry.Constructor() : nullptr;
      if (!dialog) error = "not created";
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (!dialog) {
      // A failed dialog uses up no step number: with stepCounter_ at 7, two failures and the next
      // dialog that opens are all logged as 8.
      AppendLine(settings_.LogPath, QString::asprintf("%d %s dialog %s: %s", stepCounter_ + 1, qPrintable(Now()),
                                                      qPrintable(entry.Name), qPrintable(error)));
      ++registryIndex_;
      continue;
    }
    dialog_ = dialog;
    dialogPages_ = CollectPages(dialog);
    dialogPageIndex_ = -1;
    // Unlike a modal exec, show returns at once, so the dialog can be audited on a later timer
    // tick.
    dialog->show();
    return "dialog " + entry.Name;
  }
  return {};
}

void TGuiTour::AuditTourStep(const QString& Step, QWidget* Control) {
  if (settings_.AuditPath.isEmpty() || !Control) return;
  QStringList findings;
  try {
    AuditLayout(Control, Control->objectName(), findings);
  } catch (const std::exception& e) {
    // Findings gathered before the exception are replaced by this one line, which is counted and
    // filtered for repeats like an ordinary finding.
    findings = {Control->objectName() + ": audit failed: " + QString::fromUtf8(e.what())};
  }
  for (const QString& finding : findings) {
    if (seen_.contains(finding)) continue;
    seen_.insert(finding);
    AppendLine(settings_.AuditPath, finding + "   [" + Step + "]");
    ++totalFindings_;
  }
}

void TGuiTour::SaveShot(QWidget* Control) {
  if (settings_.ShotFolder.isEmpty() || !Control) return;
  // The counter is 0 only for the first picture, when stepName_ is still empty. It rises after the
  // picture is taken, so file numbers match the log.
  const QString step = stepCounter_ == 0 ? QString("start") : stepName_;
  Control->grab().save(QDir(settings_.ShotFolder).filePath(ShotName(stepCounter_, step)), "PNG");
}

void TGuiTour::Finish() {
  finished_ = true;
  timer_.stop();
  if (!settings_.AuditPath.isEmpty())
    AppendLine(settings_.AuditPath, QString::asprintf("%d finding(s)", totalFindings_));
  AppendLine(settings_.LogPath, QString::asprintf("%d %s end", stepCounter_ + 1, qPrintable(Now())));
  mainWindow_->close();
  QCoreApplication::quit();
}

TGuiTour* StartGuiTour(QWidget* MainWindow) {
  TGuiTourSettings settings = ReadGuiTourSettings();
  // The log path alone decides: an audit file or screenshot folder without it starts nothing.
  if (settings.LogPath.isEmpty() || !MainWindow) return nullptr;
  auto* tour = new TGuiTour(MainWindow, std::move(settings));
  tour->Start();
  return tour;
}
