// vexoronchi: the window program.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/contract/VexoContract.h"
#include "app/contract/VexoJob.h"
#include "app/contract/VexoJobGuard.h"
#include "app/contract/VexoStartup.h"
#include "app/gui/VexoTestRun.h"
#include "ui/RonchiAnalysisDriver.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/VexoAboutForm.h"
#include "ui/VexoCalibForm.h"
#include "ui/VexoFormFit.h"
#include "ui/VexoGuiTour.h"
#include "ui/RonchiMainWindow.h"
#include "ui/VexoProtocolActions.h"
#include "ui/VexoProtocolForm.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: vexoronchi [SET.ronchiset | IMAGE...]\n"
      "       vexoronchi --test-set=SET[;OUTDIR[;PRINTER[;STOP_AFTER_S]]]\n"
      "       vexoronchi --test=IMAGE1;IMAGE2[;OUTDIR[;LINES_PER_MM[;SAME_TURN[;SIDE1[;SIDE2[;VALIDATE[;PRINTER]]]]]]]\n"
      "       vexoronchi --job=SET [--out=DIR] [--batch | --setup] [--parent-pid=PID]\n"
      "Quantitative Ronchi test of telescope optics: the window program.\n\n"
      "  --test-set=...  analyse a set unattended, save pictures of the pages and the result\n"
      "                  files (ronchi_gui_*) into OUTDIR and close; PRINTER \"PDF\" also prints\n"
      "                  the protocol into ronchi_gui_protocol_print.pdf\n"
      "  --test=...      the same for two images (sides: 0 before, 1 behind, 2 unknown)\n"
      "  --job=SET       a job of the suite launcher; --out=DIR receives status.ini, result.ini,\n"
      "                  protocol.txt and wavefront.wft; --batch runs it unattended, --setup\n"
      "                  saves the set into the job when the window closes\n"
      "  --version       print the program version\n"
      "  --help          show this text\n\n"
      "Exit codes of unattended runs: 0 done, 1 settings, set check or fit failed, 2 images or set\n"
      "not loaded, 3 result files or print failed, 4 stopped.\n");
}

// The application: in a batch job an error that no handler caught ends in the
// job's exception report instead of a dialog or a plain crash.
class TVexoApplication : public QApplication {
 public:
  using QApplication::QApplication;
  // Qt delivers events through here, so an exception that leaves an event handler or a queued call
  // is caught before it reaches Qt's event loop. Fail does not return, which is why the catch
  // branches give no value.
  bool notify(QObject* receiver, QEvent* event) override {
    // The guard is installed for batch jobs with an output folder; in other runs exceptions take
    // their usual way.
    if (!TVexoBatchGuard::Installed()) return QApplication::notify(receiver, event);
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      TVexoBatchGuard::Fail(DemangledTypeName(typeid(e).name()), e.what());
    } catch (...) {
      TVexoBatchGuard::Fail("unknown", "an error of no known type");
    }
  }
};

// The dialogs the GUI tour opens after the pages of the main window.
void RegisterTourDialogs() {
  // Each factory returns a raw pointer: release() gives up the ownership of the unique_ptr, so
  // whoever calls the factory has to delete the dialog.
  RegisterTourDialog(kSampleProtocolName, [] { return CreateSampleProtocolForm(nullptr).release(); });
  RegisterTourDialog("Calibration frames", [] { return new TVexoCalibForm(nullptr); });
  RegisterTourDialog("About", [] { return CreateProgramAboutForm(nullptr).release(); });
}

}  // namespace

int main(int argc, char** argv) {
  // Usage and version are answered before any window or display is needed.
  for (int i = 1; i < argc; ++i) {
    // The first of these options ends the program, even when other arguments are wrong, since
    // those are checked after the loop.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("VexoRonchi %s\n", RONCHI_VERSION);
      return 0;
    }
  }
  // Copied before the application object exists, because Qt removes the options it knows from argc
  // and argv. The program path is left out, as ParseCommandLine expects.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const TVexoCommandLine commandLine = ParseCommandLine(arguments);
  const TVexoContract contract = ParseContract(arguments);
  if (const std::string error = ContractArgumentError(arguments); !error.empty()) {
    std::fprintf(stderr, "vexoronchi: %s\n", error.c_str());
    // The launcher learns of bad arguments from the job folder as well. Exit code 2 is not the 4
    // of a stop, so the files say "failed".
    if (contract.Active && !contract.OutDir.empty()) WriteJobFailure(contract.OutDir, 2, error, contract.JobFile);
    return 2;
  }

  // The factory makes the application a TVexoApplication, without which the notify above would not
  // be used. Declared before the window, the object is destroyed after it, as widgets need.
  const std::unique_ptr<QGuiApplication> app = StartProgram(
      argc, argv, {.Threads = {}, .Headless = false, .MakeApplication = [](int& c, char** v) {
                     return std::unique_ptr<QGuiApplication>(std::make_unique<TVexoApplication>(c, v));
                   }});
  QApplication::setApplicationName("VexoRonchi");
  QApplication::setApplicationDisplayName("VexoRonchi");
  QApplication::setWindowIcon(ProgramIcon());
  InstallFontFit();
  RegisterTourDialogs();

  const std::unique_ptr<TRonchiAnalysisForm> window = CreateMainWindow();
  TRonchiAnalysisForm& form = *window;
  // Found by its object name among the form's direct children. The next line dereferences it
  // unchecked, so CreateMainWindow must have given the driver this name and parent.
  auto* driver = form.findChild<TRonchiAnalysisDriver*>("AnalysisDriver", Qt::FindDirectChildrenOnly);
  auto* run = new TVexoTestRun(form, *driver);  // owned by the form
  form.show();

  // One mode is chosen, in this order: a set test, an image test, a suite job, then plain files.
  // With "--test=" and "--job=" together the job is not started.
  if (!commandLine.TestSetArg.empty()) {
    run->StartTest(commandLine.TestSetArg, true);
  } else if (!commandLine.TestArg.empty()) {
    run->StartTest(commandLine.TestArg, false);
  } else if (contract.Active) {
    // Installed before StartJob, so that errors from the loading of the set onwards are reported.
    // The guard joins file names to the folder directly and needs its closing "/".
    if (contract.Batch && !contract.OutDir.empty())
      TVexoBatchGuard::Install(contract.OutDir, "VexoRonchi", contract.JobFile);
    run->StartJob(contract);
  } else {
    if (!commandLine.Files.empty()) {
      // The lambda takes its own copy, because it runs after this block has ended. The form may be
      // held by reference: it outlives exec().
      const std::vector<std::string> files = commandLine.Files;
      // Queued, so that loading starts once the event loop runs and not before exec().
      QMetaObject::invokeMethod(&form, [&form, files] { form.AddImages(files); }, Qt::QueuedConnection);
    }
    StartGuiTour(&form);
  }
  app->exec();
  // The exit code comes from the run, not from exec(). The run is a child of the form, which still
  // lives while this value is read.
  return run->ExitCode();
}
