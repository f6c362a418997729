// Journeys through the assembled window: it is made by the program's own
// start-up function, every step triggers a menu or tool-bar action as a user
// does (dialogs answered as a user answers them), and each row asserts what
// the user sees: a file on disk, exactly one window or dialog, a field's
// value, a result cleared, a message.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinterInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QHeaderView>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "core/RonchiText.h"
#include "fit/RonchiZernike.h"
#include "imageio/RonchiImageLoad.h"
#include "report/RonchiResultJson.h"
#include "support/imageio/DngFixture.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageio/XisfFixture.h"
#include "support/imageset/RonchiSetFixtures.h"
#include "support/measure/HandHeldCentreScene.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiFitPage.h"
#include "ui/RonchiInputPage.h"
#include "ui/RonchiResultPage.h"
#include "ui/RonchiMainWindow.h"
#include "ui/VexoProtocolForm.h"

namespace fs = std::filesystem;

namespace {

// What the dialogs of one action were and how they were answered.
struct TDialogs {
  int Boxes = 0;        // message boxes
  int FileDialogs = 0;  // file dialogs
  int Windows = 0;      // other modal windows (the protocol window)
  QStringList Titles, Texts;
};

// Runs Action as the user's click and answers every modal dialog it opens:
// a message box with Button (rejected when it has none), a file dialog with
// File (cancelled when File is empty), any other dialog is looked at and closed.
TDialogs Answer(const std::function<void()>& action, const std::string& file = {},
                QMessageBox::StandardButton button = QMessageBox::NoButton) {
  TDialogs seen;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    seen.Titles << modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      ++seen.Boxes;
      seen.Texts << box->text();
      if (QAbstractButton* b = box->button(button))
        b->click();
      else
        box->reject();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ++seen.FileDialogs;
      if (file.empty()) {
        dialog->reject();
      } else {
        // As typed: the whole path into the name field, then Save / Open.
        dialog->selectFile(QString::fromStdString(file));
        if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(file));
        QMetaObject::invokeMethod(dialog, "accept");
      }
    } else if (auto* other = qobject_cast<QDialog*>(modal)) {
      ++seen.Windows;
      other->reject();
    }
  });
  timer.start();
  action();
  timer.stop();
  return seen;
}

// Runs Action as the user's click and hands each modal window it opens to
// Handle, which answers it (buttons pressed with Press, after the timer's call
// has returned). Handle returns true to be shown the same window again later.
void Drive(const std::function<void()>& action, const std::function<bool(QWidget*)>& handle) {
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal->property("journeyAnswered").toBool()) return;
    modal->setProperty("journeyAnswered", !handle(modal));
  });
  timer.start();
  action();
  timer.stop();
}

// Clicks the button Name of Window as the user does, once the caller has returned.
void Press(QWidget* window, const char* name, const std::function<void()>& after = {}) {
  auto* button = window->findChild<QAbstractButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  QMetaObject::invokeMethod(
      button,
      [button, after] {
        button->click();
        if (after) after();
      },
      Qt::QueuedConnection);
}

// Keeps a picture of Widget in RONCHI_SHOT_DIR, when it is set, for looking at by eye.
void Shot(QWidget* widget, const QString& name) {
  if (const char* dir = std::getenv("RONCHI_SHOT_DIR")) widget->grab().save(QString(dir) + "/" + name + ".png");
}

// The file URLs the program asks the desktop to open, caught for the test.
class TUrlCatcher : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> Urls;
 public slots:
  void Open(const QUrl& url) { Urls << url; }
};

// Types Text into a field as the user does: the old text selected and replaced.
void Type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

struct WindowJourney;

// One journey: a name and the steps with their checks.
struct TJourney {
  const char* Name;
  std::function<void(WindowJourney&)> Steps;
};
void PrintTo(const TJourney& journey, std::ostream* os) { *os << journey.Name; }

struct WindowJourney : public testing::TestWithParam<TJourney> {
  void SetUp() override {
    for (const auto& file : fs::directory_iterator(std::string(RONCHI_EXAMPLES_DIR) + "/example"))
      fs::copy_file(file.path(), fs::path(folder_.Path()) / file.path().filename());
    window_ = CreateMainWindow(QString::fromStdString(SettingsFileIn(folder_.Path())));
    window_->resize(1200, 721);
    window_->show();
    driver_ = window_->findChild<TRonchiAnalysisDriver*>("AnalysisDriver");
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    // Whatever a journey left unsaved goes without a question.
    window_->TestRun = true;
    if (driver_->Busy()) {
      window_->ActStop->trigger();
      EXPECT_TRUE(QTest::qWaitFor([this] { return !driver_->Busy(); }, 600000));
    }
  }

  TRonchiAnalysisForm& W() { return *window_; }
  TRonchiInputPage* Input() { return window_->InputPage(); }
  std::string Example() { return folder_.File("example.ronchiset"); }
  std::string File(const std::string& name) { return folder_.File(name); }
  QString Status() { return window_->StatusText(); }
  TRonchiResultPage* ResultPage() { return window_->findChild<TRonchiResultPage*>("ResultPage"); }
  TRonchiFitPage* FitPage() { return window_->findChild<TRonchiFitPage*>("FitPage"); }
  QAction* Action(const char* name) { return window_->findChild<QAction*>(name); }
  bool ResultActions() {
    return W().ActProtocol->isEnabled() && W().ActSaveProtocol->isEnabled() && W().ActExportWft->isEnabled();
  }
  bool NoResultShown() {
    return !W().ActProtocol->isEnabled() && !W().ActSaveProtocol->isEnabled() && !W().ActExportWft->isEnabled() &&
           ResultPage()->Summary()->toPlainText().isEmpty();
  }
  bool WaitForTheEnd() { return QTest::qWaitFor([this] { return !driver_->Busy(); }, 600000); }

  // File > Open set... with the file chosen in the dialog.
  TDialogs OpenByMenu(const std::string& path, QMessageBox::StandardButton button = QMessageBox::NoButton) {
    return Answer([this] { W().ActOpenSet->trigger(); }, path, button);
  }
  // Opens the example, chooses the validation (off: faster) and presses Analyze.
  void OpenAndAnalyse(bool validate = false) {
    ASSERT_EQ(OpenByMenu(Example()).FileDialogs, 1);
    if (Input()->ValidateCheck->isChecked() != validate) Input()->ValidateCheck->click();
    W().ActAnalyze->trigger();
    ASSERT_TRUE(driver_->Running()) << Status().toStdString();
    if (validate) return;
    ASSERT_TRUE(WaitForTheEnd());
    ASSERT_TRUE(ResultActions()) << Status().toStdString();
  }

  TScratchFolder folder_{"vexo-journey"};
  std::unique_ptr<TRonchiAnalysisForm> window_;
  TRonchiAnalysisDriver* driver_ = nullptr;
};

// The example with Count=3 and no [Image2] / [Image3], an aperture "abc" and a side "sideways".
std::string Damaged(const std::string& example) {
  std::string text = example;
  const auto replace = [&text](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace("Count=4", "Count=3");
  replace("ApertureMm=200", "ApertureMm=abc");
  replace("Side=before", "Side=sideways");
  return text.substr(0, text.find("[Image2]"));
}

// A set file with errors: the notes list names every error with file and
// line, the status line says the set is not usable, and Analyze refuses in a
// box saying why.
void ExpectRefusedWithNotes(WindowJourney& j, const std::string& file, int errors) {
  QListWidget* notes = j.Input()->NotesList;
  EXPECT_TRUE(notes->isVisible());
  int errorLines = 0;
  for (int i = 0; i < notes->count(); ++i) {
    const std::string line = notes->item(i)->text().toStdString();
    EXPECT_EQ(line.rfind(file + ":", 0), 0u) << line;
    errorLines += line.find(": error: ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(errorLines, errors);
  EXPECT_TRUE(j.Input()->NotesLabel->text().contains("Analyze refuses"));
  EXPECT_TRUE(j.Status().startsWith("Settings of the set not usable: " + QString::fromStdString(file) + ":"))
      << j.Status().toStdString();
  ASSERT_TRUE(j.W().ActAnalyze->isEnabled());
  const TDialogs refused = Answer([&] { j.W().ActAnalyze->trigger(); });
  EXPECT_EQ(refused.Boxes, 1);
  ASSERT_EQ(refused.Titles.size(), 1);
  EXPECT_EQ(refused.Titles[0], "Ronchi analysis");
  EXPECT_TRUE(refused.Texts[0].startsWith("Settings of the set not usable: ")) << refused.Texts[0].toStdString();
  EXPECT_FALSE(j.driver_->Running());
}

// The input edits a result must not outlive, each as the user makes it.
const std::pair<const char*, std::function<void(WindowJourney&)>> kEdits[] = {
    {"wavelength 550", [](WindowJourney& j) { Type(j.Input()->WavelengthEdit, "550"); }},
    {"aperture 250", [](WindowJourney& j) { Type(j.Input()->ApertureEdit, "250"); }},
    {"aperture abc", [](WindowJourney& j) { Type(j.Input()->ApertureEdit, "abc"); }},
    {"grating 6", [](WindowJourney& j) { Type(j.Input()->LinesPerMmEdit, "6"); }},
    {"obstruction 25", [](WindowJourney& j) { Type(j.Input()->ObstructionEdit, "25"); }},
    {"trefoil", [](WindowJourney& j) { j.Input()->TrefoilCheck->click(); }},
    {"zone edges", [](WindowJourney& j) { Type(j.Input()->ZoneEdgesEdit, "20 60 100"); }},
    {"lens", [](WindowJourney& j) { j.Input()->LensCheck->click(); }},
    {"z of image 1", [](WindowJourney& j) { Type(j.Input()->Panel->Distance, "6"); }},
    {"side of image 1", [](WindowJourney& j) { QTest::keyClick(j.Input()->Panel->Side, Qt::Key_Down); }},
};

// The protocol window's "Print..." as the user clicks it, with the print
// dialog sent to Qt's PDF printer and the output file typed in. What the
// dialogs were is returned; Pdf is where the printout goes.
TDialogs PrintToPdf(WindowJourney& j, const std::string& pdf) {
  TDialogs seen;
  bool clicked = false;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    seen.Titles << modal->windowTitle();
    if (auto* print = qobject_cast<QPrintDialog*>(modal)) {
      ++seen.FileDialogs;
      auto* printers = print->findChild<QComboBox*>("printers");
      auto* file = print->findChild<QLineEdit*>("filename");
      if (printers == nullptr || file == nullptr) {
        print->reject();
        return;
      }
      printers->setCurrentIndex(printers->count() - 1);  // "Print to File (PDF)"
      file->setText(QString::fromStdString(pdf));
      print->accept();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      ++seen.Boxes;
      seen.Texts << box->text();
      box->reject();
    } else if (auto* protocol = qobject_cast<TProtocolForm*>(modal)) {
      if (clicked) {
        protocol->reject();
        return;
      }
      ++seen.Windows;
      clicked = true;
      auto* button = protocol->findChild<QPushButton*>("btPrint");
      if (button == nullptr) {
        protocol->reject();
        return;
      }
      // The click opens the print dialog in a loop of its own; this timer keeps answering.
      QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
    } else if (auto* other = qobject_cast<QDialog*>(modal)) {
      other->reject();
    }
  });
  timer.start();
  j.W().ActProtocol->trigger();
  timer.stop();
  return seen;
}

// Three pictures of one mirror in the order a user takes them: a near the
// null (1.6 lines blurred into noise: no line direction), then b and c with
// clear lines 90 deg apart.
std::vector<std::string> NearSpherePictures(const std::string& folder) {
  TRonchiSimScene scene = SmallScene({30, 115, 25});
  scene.Modes = {{4, 0, 250}};
  scene.Photometry.ReadNoise = 0.01;
  scene.Photometry.Seed = 3;
  scene.Images[0].Distance = -0.5;
  scene.Images[0].LineBlur = 0.5;
  return {WriteSimPng(scene, 0, folder, "near-sphere_a.png"), WriteSimPng(scene, 1, folder, "near-sphere_b.png"),
          WriteSimPng(scene, 2, folder, "near-sphere_c.png")};
}

// A 250 mm f/3.3 paraboloid 5 and 6 mm outside its centre of curvature
// (a hand-held tester: 3.94 lines/mm, the source moving with the grating):
// the pupil search finds the circle of the second picture 10 px too small
// and 12 px off, along a band dark at the rim. The set file, of four images.
std::string FastParaboloidSet(const std::string& folder) {
  TRonchiSimScene s = HandHeldCentreScene(250, 1650, true, HandHeldCentreCamera());
  const double offsets[4] = {5, 5, 6, 6}, normals[4] = {0, 90, 0, 90};
  std::string set = "[Set]\nVersion=1\nCount=4\nReference=1\n[Instrument]\nApertureMm=250\nFocalLengthMm=825\n"
                    "LinesPerMm=3.94\nTestGeometry=centre\nRocMm=1650\nConicConstant=-1\nSourceMoves=1\n"
                    "[Analysis]\nValidate=1\n";
  for (int i = 0; i < 4; ++i) {
    s.Images.push_back(HandHeldCentreExposure(StrFormat("centre-%d", i + 1), offsets[i], normals[i], 0.05 + 0.03 * i));
    WriteSimPng(s, i, folder, StrFormat("centre-%d.png", i + 1));
    set += StrFormat("[Image%d]\nFile=centre-%d.png\nSide=behind\nDistanceMm=%g\nGratingTurnDeg=%g\n", i + 1, i + 1,
                     offsets[i], normals[i]);
  }
  const std::string path = folder + "/fast.ronchiset";
  std::ofstream(path) << set;
  return path;
}

std::string GridCell(QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

const TJourney kJourneys[] = {
    {"OpenTheExample",
     [](WindowJourney& j) {
       const TDialogs open = j.OpenByMenu(j.Example());
       EXPECT_EQ(open.FileDialogs, 1);
       EXPECT_EQ(open.Boxes, 0);
       EXPECT_EQ(j.Status(), "Set opened: 4 image(s). Check the settings, then Analyze.");
       EXPECT_EQ(j.Input()->Grid->rowCount(), 4);
       EXPECT_EQ(j.Input()->FocalLengthEdit->text(), "1200");
       EXPECT_FALSE(j.Input()->NotesList->isVisible());
       EXPECT_TRUE(j.W().ActAnalyze->isEnabled());
     }},
    {"AnalyseProtocolSaveProtocolExport",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       EXPECT_EQ(j.W().Pages()->currentWidget(), j.ResultPage());
       EXPECT_TRUE(j.Status().startsWith("Done in ")) << j.Status().toStdString();
       // "Protocol..." opens exactly one protocol window.
       const TDialogs protocol = Answer([&] { j.W().ActProtocol->trigger(); });
       EXPECT_EQ(protocol.Windows, 1);
       EXPECT_EQ(protocol.FileDialogs, 0);
       fs::create_directories(j.File("out"));
       // "Save protocol..." asks once for the file and writes the text, its pictures and the PDF.
       const TDialogs saved = Answer([&] { j.W().ActSaveProtocol->trigger(); }, j.File("out/mirror.txt"));
       EXPECT_EQ(saved.FileDialogs, 1);
       EXPECT_TRUE(fs::exists(j.File("out/mirror.txt")));
       EXPECT_TRUE(fs::exists(j.File("out/mirror.pdf")));
       EXPECT_TRUE(j.Status().startsWith("Protocol saved: ")) << j.Status().toStdString();
       // "Export DFTFringe..." (tool bar and menu: one action) asks for the file and writes it.
       const TDialogs exported =
           Answer([&] { j.W().ActExportWft->trigger(); }, j.File("out/mirror.wft"), QMessageBox::Yes);
       EXPECT_EQ(exported.FileDialogs, 1);
       EXPECT_TRUE(fs::exists(j.File("out/mirror.wft"))) << j.Status().toStdString();
       EXPECT_TRUE(j.Status().startsWith("DFTFringe WFT file saved: ")) << j.Status().toStdString();
     }},
    {"SaveSetAndReopen",
     [](WindowJourney& j) {
       j.OpenByMenu(j.Example());
       const TDialogs saved = Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("copy.ronchiset"));
       EXPECT_EQ(saved.FileDialogs, 1);
       const std::string text = ReadAll(j.File("copy.ronchiset"));
       EXPECT_NE(text.find("FocalLengthMm=1200"), std::string::npos) << text;
       EXPECT_EQ(j.Status().toStdString(), "Image set saved: " + j.File("copy.ronchiset"));
       // Nothing unsaved: the next open asks nothing; saving it again gives the same file.
       const TDialogs reopened = j.OpenByMenu(j.File("copy.ronchiset"));
       EXPECT_EQ(reopened.Boxes, 0);
       EXPECT_EQ(j.W().ImageSet().Count(), 4);
       Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("again.ronchiset"));
       EXPECT_EQ(ReadAll(j.File("again.ronchiset")), text);
     }},
    {"EveryInputChangedAfterAResultClearsIt",
     [](WindowJourney& j) {
       for (const auto& [name, edit] : kEdits) {
         SCOPED_TRACE(name);
         j.W().TestRun = true;  // the edits before are not asked about
         j.OpenAndAnalyse();
         j.W().TestRun = false;
         j.W().Pages()->setCurrentWidget(j.Input());
         edit(j);
         EXPECT_TRUE(j.NoResultShown()) << j.Status().toStdString();
         EXPECT_EQ(Answer([&] { j.W().ActProtocol->trigger(); }).Windows, 0);
         EXPECT_EQ(Answer([&] { j.W().ActExportWft->trigger(); }, j.File("stale.wft")).FileDialogs, 0);
         EXPECT_FALSE(fs::exists(j.File("stale.wft")));
       }
     }},
    {"OpenOverUnsavedWork",
     [](WindowJourney& j) {
       j.OpenByMenu(j.Example());
       Type(j.Input()->WavelengthEdit, "550");
       // Cancel: no file dialog, the work stays.
       const TDialogs cancelled = j.OpenByMenu(j.Example(), QMessageBox::Cancel);
       EXPECT_EQ(cancelled.Boxes, 1);
       EXPECT_EQ(cancelled.FileDialogs, 0);
       ASSERT_EQ(cancelled.Titles.size(), 1);
       EXPECT_EQ(cancelled.Titles[0], "Image set");
       EXPECT_EQ(j.Input()->WavelengthEdit->text(), "550");
       // Discard: the set file is opened as written.
       const TDialogs discarded = j.OpenByMenu(j.Example(), QMessageBox::Discard);
       EXPECT_EQ(discarded.Boxes, 1);
       EXPECT_EQ(discarded.FileDialogs, 1);
       EXPECT_EQ(j.Input()->WavelengthEdit->text(), "555");
       // Save: written into the set's file first, then opened again.
       Type(j.Input()->WavelengthEdit, "560");
       const TDialogs saved = j.OpenByMenu(j.Example(), QMessageBox::Save);
       EXPECT_EQ(saved.FileDialogs, 1);
       EXPECT_NE(ReadAll(j.Example()).find("WavelengthNm=560"), std::string::npos);
       EXPECT_EQ(j.Input()->WavelengthEdit->text(), "560");
     }},
    {"ExitWithUnsavedWork",
     [](WindowJourney& j) {
       j.OpenByMenu(j.Example());
       Type(j.Input()->ApertureEdit, "203");
       EXPECT_EQ(Answer([&] { j.W().ActExit->trigger(); }, {}, QMessageBox::Cancel).Boxes, 1);
       EXPECT_TRUE(j.W().isVisible());
       EXPECT_EQ(Answer([&] { j.W().ActExit->trigger(); }, {}, QMessageBox::Discard).Boxes, 1);
       EXPECT_FALSE(j.W().isVisible());
       EXPECT_EQ(ReadAll(j.Example()).find("ApertureMm=203"), std::string::npos);
     }},
    {"ADamagedSetFile",
     [](WindowJourney& j) {
       std::ofstream(j.File("damaged.ronchiset"), std::ios::binary) << Damaged(ReadAll(j.Example()));
       const TDialogs open = j.OpenByMenu(j.File("damaged.ronchiset"));
       EXPECT_EQ(open.Boxes, 0);
       ExpectRefusedWithNotes(j, "damaged.ronchiset", 3);
     }},
    {"ATruncatedSetFile",
     [](WindowJourney& j) {
       const std::string example = ReadAll(j.Example());
       std::ofstream(j.File("truncated.ronchiset"), std::ios::binary) << example.substr(0, example.find("[Image3]") + 12);
       j.OpenByMenu(j.File("truncated.ronchiset"));
       ExpectRefusedWithNotes(j, "truncated.ronchiset", 1);
     }},
    {"ErrorsCorrectedAndSavedLetAnalyzeRun",
     [](WindowJourney& j) {
       std::string text = ReadAll(j.Example());
       text.replace(text.find("ApertureMm=200"), 14, "ApertureMm=abc");
       std::ofstream(j.File("typo.ronchiset"), std::ios::binary) << text;
       j.OpenByMenu(j.File("typo.ronchiset"));
       ExpectRefusedWithNotes(j, "typo.ronchiset", 1);
       EXPECT_EQ(j.Input()->ApertureEdit->text(), "200");  // the key's default, shown but not analysed
       Type(j.Input()->ApertureEdit, "203");
       Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("fixed.ronchiset"));
       EXPECT_NE(ReadAll(j.File("fixed.ronchiset")).find("ApertureMm=203"), std::string::npos);
       EXPECT_FALSE(j.Input()->NotesList->isVisible());
       if (j.Input()->ValidateCheck->isChecked()) j.Input()->ValidateCheck->click();
       j.W().ActAnalyze->trigger();
       ASSERT_TRUE(j.WaitForTheEnd());
       EXPECT_TRUE(j.ResultActions()) << j.Status().toStdString();
       EXPECT_EQ(j.driver_->Run().Instrument.Aperture, 203);
     }},
    {"AFocusSetOpenedAfterACentreTestWasTyped",
     [](WindowJourney& j) {
       j.Input()->AtCentreRadio->click();
       Type(j.Input()->RocMmEdit, "2262");
       EXPECT_EQ(j.Input()->FocalLengthEdit->text(), "1131");
       j.W().TestRun = true;  // the typed fields are no set to ask about
       j.OpenAndAnalyse();
       EXPECT_TRUE(j.Input()->AtFocusRadio->isChecked());
       EXPECT_EQ(j.Input()->FocalLengthEdit->text(), "1200");
       EXPECT_EQ(j.driver_->Run().Instrument.FocalLength, 1200);
       Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("saved.ronchiset"));
       EXPECT_NE(ReadAll(j.File("saved.ronchiset")).find("FocalLengthMm=1200"), std::string::npos);
     }},
    {"ACentreTestTypedAfterAFocusSet",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       j.W().Pages()->setCurrentWidget(j.Input());
       j.Input()->AtCentreRadio->click();
       EXPECT_TRUE(j.NoResultShown());
       Type(j.Input()->RocMmEdit, "2400");
       EXPECT_EQ(j.Input()->FocalLengthEdit->text(), "1200");
       Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("centre.ronchiset"));
       const std::string text = ReadAll(j.File("centre.ronchiset"));
       EXPECT_NE(text.find("RocMm=2400"), std::string::npos) << text;
       EXPECT_NE(text.find("FocalLengthMm=1200"), std::string::npos) << text;
     }},
    {"ZonalTableAfterAnalyzeClearedByAnEdit",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       TRonchiResultPage* page = j.ResultPage();
       QTableWidget* zones = page->ZoneGrid();
       page->Tabs()->setCurrentWidget(page->ZonesTab());
       QApplication::processEvents();
       ASSERT_GE(zones->rowCount(), 3);
       EXPECT_EQ(zones->rowCount(), int(page->Zones().Zonal.Zones.size()));
       for (int r = 0; r < zones->rowCount(); ++r) {
         const QString verdict = zones->item(r, zones->columnCount() - 1)->text();
         EXPECT_TRUE(verdict == "pass" || verdict == "FAIL") << verdict.toStdString();
         EXPECT_TRUE(zones->item(r, 4)->text().contains("+-")) << "departure with its sigma";
       }
       EXPECT_TRUE(page->MovingSourceRadio()->isChecked()) << "the set-up's source first";
       EXPECT_TRUE(page->ZoneCaption()->text().contains("moving source"));
       // The other source's readings: the target column changes.
       const QString movingTarget = zones->item(zones->rowCount() - 1, 2)->text();
       page->FixedSourceRadio()->click();
       EXPECT_NE(zones->item(zones->rowCount() - 1, 2)->text(), movingTarget);
       EXPECT_TRUE(page->ZoneCaption()->text().contains("fixed source"));
       page->Tabs()->setCurrentWidget(page->ProfileTab());
       QTest::qWait(50);
       EXPECT_FALSE(page->ProfilePicture()->Image().isNull());
       // An edit of the input: table, caption and profile are gone with the result.
       j.W().Pages()->setCurrentWidget(j.Input());
       Type(j.Input()->WavelengthEdit, "550");
       EXPECT_TRUE(j.NoResultShown());
       EXPECT_EQ(zones->rowCount(), 0);
       EXPECT_TRUE(page->ZoneCaption()->text().isEmpty());
       EXPECT_TRUE(page->ProfilePicture()->Image().isNull());
     }},
    {"ZoneEdgesTypedReachTheZonesTabAndTheSetFile",
     [](WindowJourney& j) {
       ASSERT_EQ(j.OpenByMenu(j.Example()).FileDialogs, 1);
       j.Input()->ValidateCheck->click();
       // A mistyped mask: Analyze refuses in a box that says why, nothing runs.
       // The box says what was read and how to write it.
       Type(j.Input()->ZoneEdgesEdit, "20, 70,5, 40");
       const TDialogs refused = Answer([&] { j.W().ActAnalyze->trigger(); });
       ASSERT_EQ(refused.Boxes, 1);
       EXPECT_EQ(refused.Titles[0], "Ronchi analysis");
       EXPECT_EQ(refused.Texts[0].toStdString(), "Zone edges must be strictly ascending (read: 20, 70, 5, 40; separate "
                                                 "edges by blanks, decimals with a point).");
       EXPECT_FALSE(j.driver_->Running());
       Type(j.Input()->ZoneEdgesEdit, "20 50 75 110");
       const TDialogs beyond = Answer([&] { j.W().ActAnalyze->trigger(); });
       ASSERT_EQ(beyond.Boxes, 1);
       EXPECT_EQ(beyond.Texts[0].toStdString(), "Zone edges must lie between 0 and the mirror's radius (100.0 mm).");
       // Three zones of the user's on the annulus outside the 20 % obstruction, one edge with a
       // decimal comma among blanks: the table shows them.
       Type(j.Input()->ZoneEdgesEdit, "20 47,5 75 100");
       j.W().ActAnalyze->trigger();
       ASSERT_TRUE(j.WaitForTheEnd());
       ASSERT_TRUE(j.ResultActions()) << j.Status().toStdString();
       TRonchiResultPage* page = j.ResultPage();
       page->Tabs()->setCurrentWidget(page->ZonesTab());
       QApplication::processEvents();
       QTableWidget* zones = page->ZoneGrid();
       ASSERT_EQ(zones->rowCount(), 3);
       EXPECT_EQ(GridCell(zones, 0, 1), "20.0 - 47.5");
       EXPECT_EQ(GridCell(zones, 1, 1), "47.5 - 75.0");
       EXPECT_EQ(GridCell(zones, 2, 1), "75.0 - 100.0");
       EXPECT_TRUE(page->ZoneCaption()->text().contains("3 zones as given")) << page->ZoneCaption()->text().toStdString();
       Answer([&] { j.W().ActSaveSet->trigger(); }, j.File("zones.ronchiset"));
       EXPECT_NE(ReadAll(j.File("zones.ronchiset")).find("\nZoneEdgesMm=20 47.5 75 100\n"), std::string::npos);
       // Emptied, the field gives the Couder zones again.
       j.W().Pages()->setCurrentWidget(j.Input());
       j.Input()->ZoneEdgesEdit->selectAll();
       QTest::keyClick(j.Input()->ZoneEdgesEdit, Qt::Key_Delete);
       EXPECT_TRUE(j.NoResultShown());
       j.W().ActAnalyze->trigger();
       ASSERT_TRUE(j.WaitForTheEnd());
       EXPECT_GT(zones->rowCount(), 3);
       EXPECT_TRUE(page->ZoneCaption()->text().contains("Couder zones"));
     }},
    {"ALensHasNoZonalReadings",
     [](WindowJourney& j) {
       ASSERT_EQ(j.OpenByMenu(j.Example()).FileDialogs, 1);
       j.Input()->ValidateCheck->click();
       j.Input()->LensCheck->click();
       j.W().ActAnalyze->trigger();
       ASSERT_TRUE(j.WaitForTheEnd());
       ASSERT_TRUE(j.ResultActions()) << j.Status().toStdString();
       TRonchiResultPage* page = j.ResultPage();
       page->Tabs()->setCurrentWidget(page->ZonesTab());
       QApplication::processEvents();
       EXPECT_EQ(page->ZoneGrid()->rowCount(), 0);
       EXPECT_EQ(page->ZoneCaption()->text(), "Zonal readings apply to mirrors.");
       EXPECT_FALSE(page->MovingSourceRadio()->isVisible());
       EXPECT_FALSE(page->ZoneGrid()->isVisible());
       // No single surface either: the profile is the wavefront's, in the window and the protocol.
       page->Tabs()->setCurrentWidget(page->ProfileTab());
       QTest::qWait(50);
       EXPECT_TRUE(page->Zones().Profile.Wavefront);
       EXPECT_FALSE(page->ProfilePicture()->Image().isNull());
       Shot(&j.W(), "profile-lens");
       Answer([&] { j.W().ActSaveProtocol->trigger(); }, j.File("lens.txt"));
       const std::string protocol = ReadAll(j.File("lens.txt"));
       EXPECT_NE(protocol.find("\nWAVEFRONT PROFILE (rotationally symmetric wavefront error, nm of wavefront;"),
                 std::string::npos) << protocol;
       EXPECT_EQ(protocol.find("nm of surface"), std::string::npos) << protocol;
       EXPECT_TRUE(fs::exists(j.File("lens_PROFILE.png")));
       // The centre of curvature is a mirror's test: the box is off there.
       j.W().Pages()->setCurrentWidget(j.Input());
       j.Input()->AtCentreRadio->click();
       EXPECT_FALSE(j.Input()->LensCheck->isEnabled());
     }},
    {"CircleMatchedToItsRimIsTheOneShown",
     [](WindowJourney& j) {
       // The circle of image 2 as detected departs from the others; the fit
       // matches it to its rim, and the window shows the matched circle.
       ASSERT_EQ(j.OpenByMenu(FastParaboloidSet(j.folder_.Path())).FileDialogs, 1);
       TRonchiImageEntry& entry = j.W().ImageSet().Item(1);
       ASSERT_TRUE(entry.Analysed) << entry.Message;
       // Image 2's circle as a pupil search misplaced it on these pictures
       // (r -2.6 %, centre 11.8 px off), not drawn by hand: the fit may move it.
       ASSERT_FALSE(entry.ManualPupil);
       entry.PupilX = entry.Frame.CentreX = 497.4;
       entry.PupilY = entry.Frame.CentreY = 440.8;
       entry.PupilR = entry.Frame.Radius = 370.2;
       const TRonchiImageEntry& detected = entry;
       if (!j.Input()->ValidateCheck->isChecked()) j.Input()->ValidateCheck->click();
       j.W().ActAnalyze->trigger();
       ASSERT_TRUE(j.WaitForTheEnd());
       ASSERT_TRUE(j.ResultActions()) << j.Status().toStdString();
       TRonchiFitPage* fit = j.FitPage();
       j.W().Pages()->setCurrentWidget(fit);
       fit->ImageList()->setCurrentIndex(1);
       QApplication::processEvents();
       const std::string caption = fit->Caption()->text().toStdString();
       EXPECT_NE(caption.find(StrFormat("circle matched to the rim: r %.1f -> 380.", detected.PupilR)),
                 std::string::npos)
           << caption;
       Shot(j.window_.get(), "journey_rim_matched_fit");
       // The Geometry page draws the detected circle and names the matched one.
       j.W().Pages()->setCurrentIndex(1);
       QLabel* selection = j.W().findChild<QLabel*>("GeometrySelectionLine");
       ASSERT_NE(selection, nullptr);
       j.W().SelectImage(0);
       EXPECT_FALSE(selection->text().contains("matched this pupil circle")) << selection->text().toStdString();
       j.W().SelectImage(1);
       QApplication::processEvents();
       EXPECT_TRUE(selection->text().contains("The fit matched this pupil circle to its rim and used centre 497."))
           << selection->text().toStdString();
       Shot(j.window_.get(), "journey_rim_matched_geometry");
       fs::create_directories(j.File("out"));
       Answer([&] { j.W().ActSaveProtocol->trigger(); }, j.File("out/fast.txt"));
       const std::string protocol = ReadAll(j.File("out/fast.txt"));
       EXPECT_NE(protocol.find(StrFormat("(matched to its rim by the fitted model, +- ")), std::string::npos);
       EXPECT_NE(protocol.find(StrFormat("detected: centre %.2f / %.2f px, radius %.2f px)", detected.PupilX,
                                         detected.PupilY, detected.PupilR)),
                 std::string::npos)
           << protocol;
       // The set check no longer says the radius departs: the matching brought it in line.
       EXPECT_NE(protocol.find("PUPIL CHECK: The pupil circles as detected did not agree; with the circle(s) of image(s) 2 "
                               "matched to their rims by the fitted model they do"),
                 std::string::npos)
           << protocol;
       EXPECT_EQ(protocol.find("differs from the median of the set"), std::string::npos);
       EXPECT_NE(protocol.find("RELIABILITY: HIGH"), std::string::npos);
     }},
    {"TargetOverlayToggled",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       TRonchiFitPage* fit = j.FitPage();
       j.W().Pages()->setCurrentWidget(fit);
       QApplication::processEvents();
       const QImage measured = fit->Picture(0)->Image();
       ASSERT_FALSE(measured.isNull());
       // The bands are the target colour over the grey picture: far from grey.
       const auto bandPixels = [](const QImage& image) {
         int n = 0;
         for (int y = 0; y < image.height(); ++y)
           for (int x = 0; x < image.width(); ++x) {
             const QColor c = image.pixelColor(x, y);
             n += c.red() > c.green() + 100 && c.blue() > c.green() + 100 ? 1 : 0;
           }
         return n;
       };
       EXPECT_EQ(bandPixels(measured), 0);
       fit->OverlayCheck()->click();
       const QImage overlay = fit->Picture(0)->Image();
       EXPECT_GT(bandPixels(overlay), overlay.width()) << "the target's bands are drawn";
       // Another image of the fit keeps the overlay on; switched off, the plain picture is back.
       fit->ImageList()->setCurrentIndex(1);
       EXPECT_GT(bandPixels(fit->Picture(0)->Image()), 0);
       fit->ImageList()->setCurrentIndex(0);
       fit->OverlayCheck()->click();
       EXPECT_EQ(fit->Picture(0)->Image(), measured);
     }},
    {"OpenAReferenceResultAndSeeTheComparison",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       TRonchiResultPage* page = j.ResultPage();
       EXPECT_TRUE(page->CompareCaption()->text().startsWith("No reference result."));
       EXPECT_FALSE(j.Action("ActClearReference")->isEnabled());
       fs::create_directories(j.File("last-week"));
       Answer([&] { j.W().ActExportWft->trigger(); }, j.File("last-week/mirror.wft"), QMessageBox::Yes);
       ASSERT_TRUE(fs::exists(j.File("last-week/mirror.wft")));
       // A file that is no result: a box says why, nothing is compared.
       std::ofstream(j.File("notes.json")) << "{\"text\": 1}";
       const TDialogs refused = Answer([&] { j.Action("ActOpenReference")->trigger(); }, j.File("notes.json"));
       EXPECT_EQ(refused.FileDialogs, 1);
       EXPECT_EQ(refused.Boxes, 1);
       EXPECT_TRUE(refused.Titles.contains("Reference result"));
       EXPECT_EQ(page->CompareGrid()->rowCount(), 0);
       // The exported wavefront as the reference: the comparison is shown.
       const TDialogs opened = Answer([&] { j.Action("ActOpenReference")->trigger(); }, j.File("last-week/mirror.wft"));
       EXPECT_EQ(opened.FileDialogs, 1);
       EXPECT_EQ(opened.Boxes, 0);
       EXPECT_TRUE(j.Status().startsWith("Reference result: ")) << j.Status().toStdString();
       EXPECT_EQ(j.W().Pages()->currentWidget(), page);
       EXPECT_EQ(page->Tabs()->currentWidget(), page->CompareTab());
       EXPECT_TRUE(page->CompareCaption()->text().startsWith("Change since ")) << page->CompareCaption()->text().toStdString();
       QTableWidget* grid = page->CompareGrid();
       ASSERT_GE(grid->rowCount(), 4) << "terms, then RMS, Strehl and conic";
       EXPECT_EQ(grid->item(grid->rowCount() - 3, 0)->text(), "RMS [nm]");
       EXPECT_EQ(grid->item(grid->rowCount() - 2, 0)->text(), "Strehl");
       // The same wavefront read back: every term's change is far inside its combined uncertainty.
       for (int r = 0; r + 3 < grid->rowCount(); ++r) {
         const double change = QLocale().toDouble(grid->item(r, 3)->text());
         const double sigma = QLocale().toDouble(grid->item(r, 4)->text());
         EXPECT_LE(std::abs(change), std::max(1.0, sigma)) << grid->item(r, 0)->text().toStdString();
       }
       QTest::qWait(50);
       EXPECT_FALSE(page->DifferencePicture()->Image().isNull());
       EXPECT_TRUE(j.Action("ActClearReference")->isEnabled());
       // The protocol carries the comparison and its difference map.
       Answer([&] { j.W().ActSaveProtocol->trigger(); }, j.File("out.txt"));
       EXPECT_NE(ReadAll(j.File("out.txt")).find("CHANGE SINCE "), std::string::npos);
       EXPECT_TRUE(fs::exists(j.File("out_CHANGE.png")));
       // An edit drops the result, not the reference; Clear reference drops it.
       j.W().Pages()->setCurrentWidget(j.Input());
       Type(j.Input()->WavelengthEdit, "550");
       EXPECT_EQ(page->CompareGrid()->rowCount(), 0);
       EXPECT_TRUE(page->CompareCaption()->text().contains("Analyze to compare"));
       j.Action("ActClearReference")->trigger();
       EXPECT_TRUE(page->CompareCaption()->text().startsWith("No reference result."));
       EXPECT_FALSE(j.Action("ActClearReference")->isEnabled());
       EXPECT_EQ(j.W().Document().Reference(), nullptr);
     }},
    {"ATermOfOneResultSaysInItsRowWhyItHasNoChange",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       // An earlier result that measured trefoil where this one measures coma Y.
       std::string older = BuildResultJson(j.W().Document().Run(), "1", "set", "HIGH", "");
       const std::string comaY = "{\"n\": 3, \"m\": -1,";
       const size_t coma = older.find(comaY);
       ASSERT_NE(coma, std::string::npos) << older;
       older.replace(coma, comaY.size(), "{\"n\": 3, \"m\": 3,");
       std::ofstream(j.File("older.json")) << older;
       Answer([&] { j.Action("ActOpenReference")->trigger(); }, j.File("older.json"));
       TRonchiResultPage* page = j.ResultPage();
       ASSERT_EQ(page->Tabs()->currentWidget(), page->CompareTab());
       QTest::qWait(50);
       QTableWidget* grid = page->CompareGrid();
       const auto row = [&](const std::string& name) {
         for (int r = 0; r < grid->rowCount(); ++r)
           if (GridCell(grid, r, 0) == name) return r;
         return -1;
       };
       struct TCase {
         int N, M;
         const char* Reason;
         bool Before, Now;
       };
       for (const TCase& c : {TCase{3, 3, "not measured now", true, false}, TCase{3, -1, "not in the reference", false, true}}) {
         SCOPED_TRACE(c.Reason);
         const int r = row(ZernikeModeName(c.N, c.M));
         ASSERT_GE(r, 0);
         EXPECT_EQ(GridCell(grid, r, 1) == "-", !c.Before);
         EXPECT_EQ(GridCell(grid, r, 2) == "-", !c.Now);
         EXPECT_EQ(GridCell(grid, r, 3), c.Reason);
         // The reason spans the change and its +-, and is not cut.
         EXPECT_EQ(grid->columnSpan(r, 3), 2);
         EXPECT_GE(grid->columnWidth(3) + grid->columnWidth(4),
                   grid->fontMetrics().horizontalAdvance(QString(c.Reason)) + 8);
       }
       // A term of both results keeps its change and +-, without a span.
       const int spherical = row(ZernikeModeName(4, 0));
       ASSERT_GE(spherical, 0);
       EXPECT_EQ(grid->columnSpan(spherical, 3), 1);
       EXPECT_NE(GridCell(grid, spherical, 4), "");
       EXPECT_TRUE(page->CompareCaption()->text().contains("2 terms measured in only one result"))
           << page->CompareCaption()->text().toStdString();
       Shot(&j.W(), "compare-one-sided");
       // The same reference read again after an edit and Analyze: the rows are built anew.
       j.W().Pages()->setCurrentWidget(j.Input());
       Type(j.Input()->WavelengthEdit, "550");
       EXPECT_EQ(grid->rowCount(), 0);
     }},
    {"TheZonalTableFitsItsColumnsWithoutScrolling",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       TRonchiResultPage* page = j.ResultPage();
       page->Tabs()->setCurrentWidget(page->ZonesTab());
       QTableWidget* zones = page->ZoneGrid();
       for (const QSize size : {QSize(1200, 721), QSize(1366, 768), QSize(1920, 1080)}) {
         SCOPED_TRACE(std::to_string(size.width()));
         j.W().resize(size);
         QTest::qWait(50);
         ASSERT_GE(zones->rowCount(), 3);
         int total = 0;
         for (int c = 0; c < zones->columnCount(); ++c) {
           total += zones->columnWidth(c);
           // Every header and every cell whole in its column.
           int need = zones->horizontalHeader()->fontMetrics().horizontalAdvance(zones->horizontalHeaderItem(c)->text());
           for (int r = 0; r < zones->rowCount(); ++r)
             need = std::max(need, zones->fontMetrics().horizontalAdvance(zones->item(r, c)->text()));
           EXPECT_GE(zones->columnWidth(c), need + 6) << zones->horizontalHeaderItem(c)->text().toStdString();
         }
         EXPECT_LE(total, zones->viewport()->width());
         EXPECT_EQ(zones->horizontalScrollBar()->maximum(), 0);
         Shot(&j.W(), QString("zones-%1x%2").arg(size.width()).arg(size.height()));
       }
     }},
    {"Stop",
     [](WindowJourney& j) {
       j.OpenAndAnalyse(true);
       EXPECT_TRUE(j.W().ActStop->isEnabled());
       j.W().ActStop->trigger();
       EXPECT_FALSE(j.W().ActStop->isEnabled());
       ASSERT_TRUE(j.WaitForTheEnd());
       EXPECT_TRUE(j.Status().contains("stopped by the user")) << j.Status().toStdString();
       EXPECT_TRUE(j.W().ActAnalyze->isEnabled());
     }},
    {"SeveralBadImagesAtOnce",
     [](WindowJourney& j) {
       std::ofstream(j.File("fake.png"), std::ios::binary) << "not a picture, only a name ending in .png\n";
       QImage one(1, 1, QImage::Format_Grayscale8);
       one.fill(128);
       ASSERT_TRUE(one.save(QString::fromStdString(j.File("one.png"))));
       QString heading, list;
       int boxes = 0;
       Drive([&] { j.W().ActAddImages->trigger(); },
             [&](QWidget* modal) {
               if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                 // Both files chosen at once in the dialog, as typed into its name field.
                 dialog->setDirectory(QString::fromStdString(j.folder_.Path()));
                 if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText("\"fake.png\" \"one.png\"");
                 QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
               } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                 ++boxes;
                 EXPECT_EQ(box->windowTitle(), "Add images");
                 heading = box->text();
                 list = box->informativeText();
                 Shot(box, "refused-images");
                 box->accept();
               }
               return false;
             });
       EXPECT_EQ(boxes, 1) << "one list for every file not added";
       EXPECT_EQ(heading, "2 file(s) not added:");
       const QStringList lines = list.split("\n\n");
       ASSERT_EQ(lines.size(), 2) << list.toStdString();
       EXPECT_TRUE(lines[0].startsWith("fake.png: ")) << lines[0].toStdString();
       EXPECT_EQ(lines[1], "one.png: The image is too small. An image needs at least 16 x 16 pixels.");
       EXPECT_TRUE(j.Status().contains("fake.png: ") && j.Status().contains("one.png: ")) << j.Status().toStdString();
       EXPECT_EQ(j.W().ImageSet().Count(), 0);
     }},
    {"AddImagesOffersAndReadsXisfAndCameraRaw",
     [](WindowJourney& j) {
       // The example's first Ronchigram as an XISF file and as the mosaic of a camera raw file.
       TRonchiRawImage png;
       std::string message;
       ASSERT_TRUE(LoadRonchiImage(j.File("before-0.png"), png, message)) << message;
       std::vector<std::uint16_t> samples;
       for (const double v : png.Red.Data) samples.push_back(std::uint16_t(v));
       const TBytes block = XisfSampleBytes(samples, false);
       WriteXisfAttached(j.File("ronchi.xisf"),
                         StrFormat("geometry=\"%d:%d:1\" sampleFormat=\"UInt16\" @LOCATION@", Width(png.Red),
                                   Height(png.Red)),
                         "", block);
       TDngFixture dng;
       dng.Width = Width(png.Red);
       dng.Height = Height(png.Red);
       dng.Samples = samples;
       dng.WhiteLevel = 65535;
       WriteDng(j.File("ronchi.dng"), dng);
       QStringList offered;
       int boxes = 0;
       Drive([&] { j.W().ActAddImages->trigger(); },
             [&](QWidget* modal) {
               if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                 offered = dialog->nameFilters();
                 dialog->setDirectory(QString::fromStdString(j.folder_.Path()));
                 if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                   name->setText("\"ronchi.xisf\" \"ronchi.dng\"");
                 QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
               } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                 ++boxes;
                 ADD_FAILURE() << box->text().toStdString() << " " << box->informativeText().toStdString();
                 box->accept();
               }
               return false;
             });
       // The dialog offers the loader's table, and both files are added.
       EXPECT_EQ(offered.join(";;").toStdString(), ImageFileDialogFilter());
       EXPECT_TRUE(offered.front().contains("*.xisf") && offered.front().contains("*.dng"))
           << offered.front().toStdString();
       EXPECT_EQ(boxes, 0);
       ASSERT_EQ(j.W().ImageSet().Count(), 2) << j.Status().toStdString();
       for (int i = 0; i < 2; ++i) EXPECT_TRUE(j.W().ImageSet().Item(i).Loaded) << i;
     }},
    {"TheSideChosenByTheFitIsMarkedUntilConfirmed",
     [](WindowJourney& j) {
       j.OpenByMenu(j.Example());
       j.Input()->Grid->setCurrentCell(1, 0);
       ASSERT_EQ(j.W().Selected(), 1);
       QComboBox* side = j.Input()->Panel->Side;
       QTest::keyClick(side, Qt::Key_Down);  // behind -> unknown (auto)
       ASSERT_EQ(side->currentIndex(), 2);
       if (j.Input()->ValidateCheck->isChecked()) j.Input()->ValidateCheck->click();
       Answer([&] { j.W().ActAnalyze->trigger(); }, {}, QMessageBox::Yes);  // "Side of focus": analyse anyway
       ASSERT_TRUE(j.WaitForTheEnd());
       ASSERT_TRUE(j.ResultActions()) << j.Status().toStdString();
       j.W().Pages()->setCurrentWidget(j.Input());
       EXPECT_EQ(side->currentText(), "behind (fit)");
       EXPECT_EQ(j.Input()->Grid->item(1, 4)->text(), "behind (fit)");
       for (const QSize size : {QSize(1366, 768), QSize(1200, 721)}) {
         j.W().resize(size);
         QTest::qWait(50);
         // The side column holds its words uncut.
         const QString word = j.Input()->Grid->item(0, 4)->text();
         EXPECT_GE(j.Input()->Grid->columnWidth(4), j.Input()->Grid->fontMetrics().horizontalAdvance(word) + 6);
         Shot(&j.W(), QString("side-by-fit-%1x%2").arg(size.width()).arg(size.height()));
       }
       // Chosen by the user (away and back again): the user's own side, no longer marked.
       QTest::keyClick(side, Qt::Key_Down);
       QTest::keyClick(side, Qt::Key_Up);
       EXPECT_EQ(side->currentText(), "behind (extra)");
       EXPECT_EQ(j.Input()->Grid->item(1, 4)->text(), "behind");
       EXPECT_TRUE(j.W().ImageSet().Item(1).SideEntered);
       EXPECT_FALSE(j.W().ImageSet().Item(1).SideByFit);
     }},
    {"AutoPupilSaysWhatItFound",
     [](WindowJourney& j) {
       j.OpenByMenu(j.Example());
       const QPoint buttons = j.Input()->UpButton->mapTo(&j.W(), QPoint());
       j.Input()->Panel->PupilR->setValue(j.Input()->Panel->PupilR->value() - 3);  // typed: a pupil entered by hand
       EXPECT_TRUE(j.W().ImageSet().Item(0).ManualPupil);
       QTest::mouseClick(j.Input()->Panel->AutoPupil, Qt::LeftButton);
       EXPECT_FALSE(j.W().ImageSet().Item(0).ManualPupil);
       EXPECT_TRUE(j.Status().startsWith("Pupil detected automatically (image 1): x ")) << j.Status().toStdString();
       EXPECT_FALSE(j.Status().contains("by hand")) << j.Status().toStdString();
       // A longer information text leaves the buttons above it where they were.
       j.Input()->InfoLabel->setText(QString("A long line of information. ").repeated(30));
       QTest::qWait(20);
       EXPECT_EQ(j.Input()->UpButton->mapTo(&j.W(), QPoint()), buttons);
     }},
    {"UserGuideWithoutAPdfViewer",
     [](WindowJourney& j) {
       const QString guide = TRonchiAnalysisForm::UserGuidePath();
       QDir().mkpath(QFileInfo(guide).absolutePath());
       {
         QFile file(guide);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write("%PDF-1.4\n");
       }
       // The offscreen desktop opens no file: the box gives the path and its folder.
       TUrlCatcher catcher;
       QString text;
       Drive([&] { j.W().ActUserGuide->trigger(); },
             [&](QWidget* modal) {
               auto* box = qobject_cast<QMessageBox*>(modal);
               if (box == nullptr) return false;
               text = box->text();
               QDesktopServices::setUrlHandler("file", &catcher, "Open");  // from now on the folder opens
               Press(box, "OpenGuideFolderButton");
               return false;
             });
       QDesktopServices::unsetUrlHandler("file");
       EXPECT_TRUE(text.startsWith("PDF extension not associated")) << text.toStdString();
       EXPECT_TRUE(text.contains(QDir::toNativeSeparators(guide))) << text.toStdString();
       ASSERT_EQ(catcher.Urls.size(), 1);
       EXPECT_EQ(catcher.Urls[0], QUrl::fromLocalFile(QFileInfo(guide).absolutePath()));
       // "Copy path" puts the path on the clipboard.
       Drive([&] { j.W().ActUserGuide->trigger(); },
             [&](QWidget* modal) {
               if (qobject_cast<QMessageBox*>(modal)) Press(modal, "CopyGuidePathButton");
               return false;
             });
       EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(guide));
       QFile::remove(guide);
       QDir().rmdir(QFileInfo(guide).absolutePath());
     }},
    {"OutputDialogsStartInTheSetsFolder",
     [](WindowJourney& j) {
       // A first run (no folder remembered yet): the save and export dialogs
       // open where the set is, not in the program's working folder.
       j.OpenAndAnalyse();
       const QString folder = QDir(QString::fromStdString(fs::path(j.Example()).parent_path().string())).absolutePath();
       for (QAction* action : {j.W().ActSaveProtocol, j.W().ActExportWft}) {
         SCOPED_TRACE(action->text().toStdString());
         QString shown;
         Drive([&] { action->trigger(); },
               [&](QWidget* modal) {
                 if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                   shown = dialog->directory().absolutePath();
                   dialog->reject();
                 } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                   // "Export anyway?" of an unvalidated result: yes.
                   if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                     QMetaObject::invokeMethod(yes, &QAbstractButton::click, Qt::QueuedConnection);
                   else
                     box->accept();
                 }
                 return false;
               });
         EXPECT_EQ(shown.toStdString(), folder.toStdString());
       }
     }},
    {"PrintWithoutASystemPrinter",
     [](WindowJourney& j) {
       // With system printers the print dialog is shown: the row PrintToPdf drives that.
       if (!QPrinterInfo::availablePrinterNames().isEmpty()) return;
       j.OpenAndAnalyse();
       const std::string pdf = j.File("printed.pdf");
       bool printRequested = false, printed = false;
       QStringList questions;
       QFileInfo proposed;
       Drive([&] { j.W().ActProtocol->trigger(); },
             [&](QWidget* modal) {
               if (modal->objectName() == "ProtocolForm") {
                 if (!printRequested) {
                   printRequested = true;
                   Press(modal, "btPrint", [&] { printed = true; });
                   return true;
                 }
                 if (!printed) return true;
                 qobject_cast<QDialog*>(modal)->reject();
               } else if (modal->objectName() == "NoPrinterBox") {
                 questions << qobject_cast<QMessageBox*>(modal)->text();
                 Press(modal, "PrintToPdfButton");
               } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                 EXPECT_EQ(dialog->windowTitle(), "Print to PDF");
                 // A first print proposes a file beside the set, not in the documents folder.
                 if (!dialog->selectedFiles().isEmpty()) proposed = QFileInfo(dialog->selectedFiles()[0]);
                 dialog->selectFile(QString::fromStdString(pdf));
                 if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(pdf));
                 QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
               } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                 questions << box->text();
                 box->accept();
               }
               return false;
             });
       EXPECT_TRUE(printed);
       ASSERT_EQ(questions.size(), 2) << questions.join(" | ").toStdString();
       EXPECT_TRUE(questions[0].contains("(\"PDF\")")) << questions[0].toStdString();
       EXPECT_TRUE(questions[1].contains(QDir::toNativeSeparators(QString::fromStdString(pdf)))) << questions[1].toStdString();
       EXPECT_EQ(ReadAll(pdf).substr(0, 5), "%PDF-");
       EXPECT_EQ(proposed.absolutePath().toStdString(),
                 QDir(QString::fromStdString(fs::path(j.Example()).parent_path().string())).absolutePath().toStdString());
       EXPECT_TRUE(proposed.fileName().endsWith("-Ronchi-printed.pdf")) << proposed.fileName().toStdString();
     }},
    {"CloseDuringARun",
     [](WindowJourney& j) {
       j.OpenAndAnalyse(true);
       // "Exit" is off while the run goes on; the window's close button asks to stop first.
       EXPECT_FALSE(j.W().ActExit->isEnabled());
       const TDialogs kept = Answer([&] { j.W().close(); }, {}, QMessageBox::Cancel);
       EXPECT_EQ(kept.Boxes, 1);
       ASSERT_EQ(kept.Titles.size(), 1);
       EXPECT_EQ(kept.Titles[0], "Ronchi analysis");
       EXPECT_TRUE(kept.Texts[0].startsWith("The calculation is still running.")) << kept.Texts[0].toStdString();
       EXPECT_TRUE(j.W().isVisible());
       EXPECT_TRUE(j.driver_->Running()) << "Cancel leaves the run going";
       // "Stop and close": the run is stopped, its worker joined, the window closed.
       bool closed = false;
       int questions = 0;
       Drive([&] { closed = j.W().close(); },
             [&](QWidget* modal) {
               if (modal->objectName() != "StopAndCloseBox") return false;
               ++questions;
               Shot(modal, "stop-and-close");
               Press(modal, "StopAndCloseButton");
               return false;
             });
       EXPECT_EQ(questions, 1);
       EXPECT_TRUE(closed);
       EXPECT_FALSE(j.W().isVisible());
       EXPECT_FALSE(j.driver_->Busy());
       EXPECT_TRUE(j.Status().contains("stopped by the user")) << j.Status().toStdString();
     }},
    {"PrintToPdf",
     [](WindowJourney& j) {
       j.OpenAndAnalyse();
       const std::string pdf = j.File("printed.pdf");
       const TDialogs printed = PrintToPdf(j, pdf);
       EXPECT_EQ(printed.Windows, 1);
       // Without a system printer the window offers Qt's PDF printer instead of
       // the print dialog: the row PrintWithoutASystemPrinter drives that.
       if (QPrinterInfo::availablePrinterNames().isEmpty()) return;
       EXPECT_EQ(printed.Boxes, 0) << printed.Texts.join(" | ").toStdString();
       EXPECT_EQ(printed.FileDialogs, 1) << "the print dialog, once";
       ASSERT_TRUE(fs::exists(pdf));
       const std::string bytes = ReadAll(pdf);
       EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
       size_t pages = 0;
       for (size_t at = bytes.find("/Type /Page"); at != std::string::npos; at = bytes.find("/Type /Page", at + 1))
         pages += bytes.compare(at, 12, "/Type /Pages") != 0 ? 1 : 0;
       EXPECT_GE(pages, 1u);
     }},
    {"NearSpherePicturesAddedInTheOrderABC",
     [](WindowJourney& j) {
       const std::vector<std::string> files = NearSpherePictures(j.folder_.Path());
       for (const std::string& file : files) {
         const TDialogs added = Answer([&] { j.W().ActAddImages->trigger(); }, file);
         EXPECT_EQ(added.FileDialogs, 1);
       }
       QTableWidget* grid = j.Input()->Grid;
       ASSERT_EQ(grid->rowCount(), 3);
       // b, the clearest lines, is the reference; a says its direction is undetermined.
       EXPECT_EQ(j.W().ImageSet().RefIndex, 1);
       EXPECT_EQ(GridCell(grid, 1, 0), "2 *");
       EXPECT_NE(GridCell(grid, 0, 6), "ok");
       EXPECT_EQ(GridCell(grid, 1, 6), "ok");
       EXPECT_EQ(GridCell(grid, 2, 6), "ok");
       EXPECT_EQ(j.W().ImageSet().Item(2).GratingTurnDeg, 90);  // c's lines 90 deg from b's
       EXPECT_NE(j.W().ImageSet().Item(0).OrientWarning.find("undetermined"), std::string::npos);
       // Auto orientation keeps b as the reference and c's turn: they agree.
       Answer([&] { j.W().ActAutoOrientation->trigger(); });
       EXPECT_EQ(j.W().ImageSet().RefIndex, 1);
       EXPECT_EQ(j.W().ImageSet().Item(2).GratingTurnDeg, 90);
       EXPECT_EQ(j.W().ImageSet().Item(1).GratingTurnDeg, 0);
     }},
    {"AnImageFileChangedSinceItWasLoaded",
     [](WindowJourney& j) {
       const std::vector<std::string> files = NearSpherePictures(j.folder_.Path());
       Answer([&] { j.W().ActAddImages->trigger(); }, files[1]);
       ASSERT_EQ(j.W().ImageSet().Count(), 1);
       ASSERT_TRUE(j.W().ImageSet().Item(0).Analysed);
       const double radius = j.W().ImageSet().Item(0).Frame.Radius;
       fs::copy_file(files[2], files[1], fs::copy_options::overwrite_existing);
       // A pupil typed in measures the file again: the change is said, the measurement kept.
       QDoubleSpinBox* r = j.Input()->Panel->PupilR;
       const TDialogs typed = Answer([&] {
         r->setFocus();
         r->selectAll();
         QTest::keyClicks(r, "90");
         QTest::keyClick(r, Qt::Key_Return);
       });
       ASSERT_EQ(typed.Boxes, 1);
       EXPECT_EQ(typed.Titles[0], "Image set");
       EXPECT_EQ(typed.Texts[0], "near-sphere_b.png has changed since it was loaded - open it again to measure the new file.");
       EXPECT_TRUE(j.W().ImageSet().Item(0).Analysed);
       EXPECT_EQ(j.W().ImageSet().Item(0).Frame.Radius, radius);
     }},
    {"ProgressNeverFullWhileWorkRemains",
     [](WindowJourney& j) {
       // The validated example, the bar sampled every 5 ms while the run goes on.
       QProgressBar* bar = j.W().ProgressBar();
       int samples = 0, full = 0, highest = 0;
       QTimer sampler;
       sampler.setInterval(5);
       QObject::connect(&sampler, &QTimer::timeout, [&] {
         if (!j.driver_->Running() || !bar->isVisible()) return;
         ++samples;
         highest = std::max(highest, bar->value());
         if (bar->value() >= bar->maximum() || bar->text() == "100%") ++full;
       });
       sampler.start();
       j.OpenAndAnalyse(true);
       ASSERT_TRUE(j.WaitForTheEnd());
       sampler.stop();
       ASSERT_TRUE(j.ResultActions()) << j.Status().toStdString();
       EXPECT_GE(samples, 10);
       EXPECT_GT(highest, 0) << "the bar moved";
       EXPECT_EQ(full, 0) << "of " << samples << " samples";
       std::printf("progress: %d samples while running, highest %d of %d, %d full\n", samples, highest, bar->maximum(),
                   full);
     }},
};

TEST_P(WindowJourney, Row) { GetParam().Steps(*this); }

INSTANTIATE_TEST_SUITE_P(Table, WindowJourney, testing::ValuesIn(kJourneys),
                         [](const testing::TestParamInfo<TJourney>& info) { return std::string(info.param.Name); });

// Every action of the menus and the tool bar reaches at least one receiver,
// and the requests the window passes on to the protocol and export reach
// exactly one (a second one opened a second window or dialog).
// QObject::receivers is protected: a pointer to it, formed in a derived
// class, may be called on any object (no cast of the object to a type it is not).
class TReceivers : public QObject {
 public:
  static int Of(const QObject* object, const char* signal) {
    int (QObject::*count)(const char*) const = &TReceivers::receivers;
    return (object->*count)(signal);
  }
};
struct TActionReceivers {
  static int Of(const QAction* action) { return TReceivers::Of(action, SIGNAL(triggered(bool))); }
};
struct TFormReceivers {
  static int Of(const TRonchiAnalysisForm* form, const char* signal) { return TReceivers::Of(form, signal); }
};

TEST(WindowActions, EveryActionHasAReceiver) {
  TScratchFolder folder("vexo-journey");
  const std::unique_ptr<TRonchiAnalysisForm> window = CreateMainWindow(QString::fromStdString(SettingsFileIn(folder.Path())));
  const QList<QAction*> actions = window->findChildren<QAction*>();
  int checked = 0;
  for (QAction* action : actions) {
    // The window's own actions; Qt's inner ones (a field's clear button, the tool bar's view action) are not its.
    if (!action->objectName().startsWith("Act")) continue;
    SCOPED_TRACE(action->objectName().toStdString());
    EXPECT_GE(TActionReceivers::Of(action), 1);
    ++checked;
  }
  EXPECT_GE(checked, 13);
  TRonchiAnalysisForm* form = window.get();
  EXPECT_EQ(TFormReceivers::Of(form, SIGNAL(ProtocolRequested())), 1);
  EXPECT_EQ(TFormReceivers::Of(form, SIGNAL(SaveProtocolRequested())), 1);
  EXPECT_EQ(TFormReceivers::Of(form, SIGNAL(ExportWftRequested())), 1);
  EXPECT_EQ(TFormReceivers::Of(form, SIGNAL(AnalyzeRequested())), 1);
  EXPECT_EQ(TFormReceivers::Of(form, SIGNAL(StopRequested())), 1);
}

}  // namespace

#include "WindowJourneyTest.moc"
