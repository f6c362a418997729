// vexoronchi-cli analyse: the whole analysis of a set file, unattended, with
// the job outputs written into a folder.
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cli/RonchiCli.h"
#include "app/cli/VexoOutputFolder.h"
#include "app/contract/VexoContract.h"
#include "app/contract/VexoJob.h"
#include "fit/RonchiEdge.h"
#include "app/contract/VexoStartup.h"
#include "document/RonchiDocument.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetCheck.h"
#include "imageset/RonchiSetFile.h"
#include "imageset/RonchiSettings.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocolFiles.h"
#include "report/RonchiResultJson.h"
#include "report/RonchiResultText.h"
#include "report/RonchiFitPictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiReport.h"
#include "report/RonchiWftExport.h"

namespace {

namespace fs = std::filesystem;

// Ctrl-C count; the handler only increments it (lock-free, so async-signal-safe).
std::atomic<int> gInterrupts{0};
// The build fails here on a platform whose atomic int needs a lock. Without this check the handler
// could interrupt the thread that holds that lock and wait for it without end.
static_assert(std::atomic<int>::is_always_lock_free);
// One handler serves SIGINT and SIGTERM. A count of 1 asks the run to stop in order, and a count
// of 2 makes the watchdog thread of CmdAnalyse end the process.
extern "C" void OnInterrupt(int) { gInterrupts.fetch_add(1); }

void PrintAnalyseHelp() {
  std::printf(
      "Usage: vexoronchi-cli analyse SET.ronchiset --out DIR [options]\n"
      "Opens the set, measures every enabled image, checks the set, fits the wavefront and,\n"
      "when the set asks for it, validates the fit. Writes into DIR: protocol.txt with\n"
      "protocol_MAP.png, _PSF.png, _MTF.png and _FITS.png, protocol.pdf, wavefront.wft,\n"
      "result.ini, result.json and status.ini. A file named \"stop\" in DIR, or Ctrl-C, stops the run\n"
      "(a second Ctrl-C ends at once); a stop file that ended a run is removed by it.\n"
      "The result files are staged beside DIR and moved in at once: DIR holds the whole\n"
      "old or the whole new result; a failed or stopped run keeps a complete old result.\n"
      "DIR is locked against a second run. Progress goes to standard error.\n"
      "The set file is checked before any image is measured: a value that is not a number,\n"
      "out of range or not one of the words of its key stops the run; unknown keys are\n"
      "warnings. Every key is described in docs/set-file.md; vexoronchi-cli new-set writes\n"
      "a set file for your images.\n"
      "Exit codes: 0 done (also when the validation was stopped: the result is written,\n"
      "marked as not validated), 1 set or settings not usable, images not measurable or\n"
      "fit failed, 2 set file or images not loaded, 3 outputs not written, 4 stopped\n"
      "before a result, 5 not enough memory (or threads).\n\n"
      "Options:\n"
      "  --out DIR            output folder (required; created when missing)\n"
      "  --no-validate        skip the validation even when the set asks for it\n"
      "  --threads N          threads that may compute at the same time (RONCHI_THREADS)\n"
      "  --stop-after SECONDS ask the run to stop this long after the fit started\n"
      "  --help               show this text\n");
}

std::string FolderFile(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The end of a run without result: result.ini "failed" or "stopped" and the
// status. The complete result of an earlier run in the folder is kept as it
// is (status.ini tells how this run ended).
int FinishFailed(const TVexoOutputFolder& folder, int exitCode, const std::string& statusLine,
                 const std::string& setFile) {
  const std::string& dir = folder.Dir();
  std::fprintf(stderr, "%s\n", statusLine.c_str());
  // A complete old result is kept, so the failure goes to status.ini alone. Otherwise
  // WriteJobFailure records it, as there is no result to protect.
  if (folder.HasCompleteResult()) {
    std::fprintf(stderr, "The result of the earlier run in %s is kept.\n", dir.c_str());
    // Exit code 4 is the one code that means stopped. It is written without a message, while other
    // codes carry the status line as the error text.
    WriteStatus(dir, exitCode == 4 ? "stopped" : "failed", 100, exitCode == 4 ? "" : statusLine);
  } else {
    WriteJobFailure(dir, exitCode, statusLine, setFile);
  }
  // The code is handed back unchanged, so a caller can record the failure and leave with a single
  // return statement.
  return exitCode;
}

// A stop file that ended a run is removed by it, so that it does not stop
// the next run in the folder as well.
void RemoveStopFile(const std::string& dir) {
  std::error_code ec;
  // With the error_code overload a missing or locked file raises no exception. The result is true
  // when a file was really deleted, so the message is not printed for a folder without a stop
  // file.
  if (fs::remove(FolderFile(dir, "stop"), ec))
    std::fprintf(stderr, "Removed the stop file %s.\n", FolderFile(dir, "stop").c_str());
}

// The enabled images whose file could not be read, "" when every one was.
std::string NotLoadedList(const TRonchiImageSet& set) {
  // Each entry brings its own leading space and closing semicolon, for example " a.png: message;".
  // The callers can therefore append the list straight after a colon, and an empty list means that
  // nothing failed.
  std::string list;
  for (const TRonchiImageEntry& e : set.Items) {
    if (!e.Enabled || e.Loaded) continue;
    list += ' ';  // appended apart: g++ 12 warns falsely (-Wrestrict) about " " + string
    list += fs::path(e.File).filename().string() + ": " + e.Message + ";";
  }
  return list;
}

// The job outputs of a result, written into a staging folder and moved into
// the output folder at once; false with the reason (the old result stays).
bool WriteOutputs(TVexoOutputFolder& folder, const TRonchiDocument& doc, const std::string& setFile,
                  const std::string& summary, std::string& reason) {
  const TRonchiAnalysisRun& run = doc.Run();
  // The status goes to the output folder itself and not to the staging folder, so that a program
  // watching the folder sees it while the new files are still being written elsewhere.
  WriteStatus(folder.Dir(), "writing", 90, "");
  // From here on the files go into the staging folder. An empty name means it could not be made,
  // and reason then says why.
  const std::string dir = folder.Stage(reason);
  if (dir.empty()) {
    WriteStatus(folder.Dir(), "failed", 100, reason);
    return false;
  }
  const std::string reliability = run.CurrentSummary().ReliabilityName;
  try {
    const TProtocolPdfResult saved = doc.SaveProtocol(FolderFile(dir, "protocol.txt"), {}, true);
    // SaveProtocol reports failure through its result. Turning that into an exception sends it
    // down the same path as the errors thrown by the other writers.
    if (!saved.Ok) throw std::runtime_error(saved.ErrorText);
    doc.ExportWft(FolderFile(dir, "wavefront.wft"));
    WriteFileReplacing(FolderFile(dir, "result.json"),
                       BuildResultJson(run, ProgramVersion(), setFile, reliability, summary));
  } catch (const std::bad_alloc&) {
    // This branch must stand before the one for std::exception, from which bad_alloc derives. The
    // wording matters too, because CmdAnalyse passes the reason to IsOutOfMemoryMessage to choose
    // its exit code.
    reason = "Not enough memory (or threads) to write the protocol and its pictures.";
    WriteStatus(folder.Dir(), "failed", 100, reason);
    return false;
  } catch (const std::exception& e) {
    reason = e.what();
    WriteStatus(folder.Dir(), "failed", 100, reason);
    return false;
  }
  const TVexoContractResult r = JobResultOf(run, setFile);
  // Commit runs only after result.ini has been written to the staging folder, so a failure there
  // leaves the old result in place. Both calls put their reason into the same string.
  if (!WriteResultIni(dir, r, reason) || !folder.Commit(reason)) {
    WriteStatus(folder.Dir(), "failed", 100, reason);
    return false;
  }
  // "done" is written after the commit. A reader who waits for this word then finds the new files
  // already in the folder.
  WriteStatus(folder.Dir(), "done", 100, "");
  return true;
}

// The summary goes to standard output while progress and errors go to standard error, so it can be
// redirected by itself. An empty protocolPath means that the outputs were not written, and the
// last line is then left out.
void PrintSummary(const TRonchiAnalysisRun& run, const std::string& reliability, const std::string& status,
                  const std::string& protocolPath) {
  const TRonchiFitResult& fit = run.Result;
  const TRonchiResultSummary summary = run.CurrentSummary();
  std::printf("%s\n", status.c_str());
  if (!reliability.empty()) std::printf("Reliability   %s\n", reliability.c_str());
  // Without a measured mode the wavefront is flat by construction, not a perfect optic.
  if (!summary.AnyModeMeasured) {
    std::printf("Result        no aberration measured\n");
  } else {
    std::printf("RMS           %.1f nm\nPV            %.1f nm\n", summary.Rms, summary.PeakToValley);
    if (summary.StrehlFromPsf)
      std::printf("Strehl        %.3f (PSF peak; the Marechal value %.3f is outside its range, RMS above "
                  "lambda/8)\n",
                  summary.Strehl, summary.StrehlMarechal);
    else
      std::printf("Strehl        %.3f\n", summary.Strehl);
  }
  // An empty text means there is nothing to say about the edge, and the line is dropped.
  if (const std::string edge = TurnedEdgeText(summary.Edge); !edge.empty())
    std::printf("Edge          %s\n", edge.c_str());
  if (fit.Conic.Active) {
    std::printf("Conic         %s\n", ConicResultText(fit.Conic, run.Options.Instrument, '.').c_str());
    std::printf("Modes         the figure error against the target conic; z is the offset from the centre\n");
  }
  // The +drop column: what fixing the dropped modes at 0 may have done to a mode (in the total as well).
  bool dropColumn = false;
  // One mode that depends on the dropped ones is enough to open the extra column for the whole
  // table.
  for (size_t k = 0; k < fit.Modes.size(); ++k) dropColumn |= DependsOnDroppedModes(fit, int(k));
  // The heading has to keep the widths of the rows below. Its 14 characters plus a field of 26
  // make 40, the same as the two spaces and the field of 38 in a row, and each optional heading is
  // 9 characters wide like " %8.2f".
  std::printf("Modes (nm)    %-26s %9s %8s%s%s\n", "", "coeff.", "sigma", dropColumn ? "    +drop" : "",
              run.Validated ? "    total" : "");
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    const TRonchiMode& m = fit.Modes[k];
    // The flag vectors may be shorter than the mode list. A mode without an entry counts as not
    // measured, and the size test keeps the index inside the vector.
    const bool measured = k < fit.ModeMeasured.size() && fit.ModeMeasured[k];
    const std::string name = StrFormat("Z(%d,%d) %s", m.N, m.M, ZernikeModeName(m.N, m.M).c_str());
    if (!measured) {
      const bool unmeasurable = k < fit.ModeUnmeasurable.size() && fit.ModeUnmeasurable[k];
      std::printf("  %-38s %s\n", name.c_str(), unmeasurable ? "not measurable" : "not measured");
      continue;
    }
    // A missing sigma is printed as nan, which keeps the later columns in place and does not pass
    // for an uncertainty of zero.
    std::printf("  %-38s %9.2f %8.2f", name.c_str(), m.Coefficient, k < fit.Sigma.size() ? fit.Sigma[k] : NAN);
    if (dropColumn) std::printf(" %8.2f", k < fit.DropSigma.size() ? fit.DropSigma[k] : 0.0);
    // The total column needs both a validated run and an entry for this mode. Without the entry
    // the row simply ends earlier.
    if (run.Validated && k < run.Validation.Total.size()) std::printf(" %8.2f", run.Validation.Total[k]);
    std::printf("\n");
  }
  if (run.Validated) std::printf("Validation    %s\n", run.Validation.Summary.c_str());
  if (!fit.Warnings.empty()) std::printf("Warnings      %s\n", fit.Warnings.c_str());
  if (!protocolPath.empty()) std::printf("Protocol      %s\n", protocolPath.c_str());
}

// Seconds of the steady clock, which does not jump when the system time is set. The value has no
// meaning as a date, so use differences between two calls.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Draws the progress on standard error: in place on a terminal, else one
// line per stage caption.
class TProgressPrinter {
 public:
  // The terminal test is made once, on standard error, because the progress is written there even
  // when standard output is redirected.
  TProgressPrinter() : terminal_(isatty(STDERR_FILENO) == 1) {}
  void Show(const TRonchiProgressDisplay& display) {
    if (terminal_) {
      // The bar position counts in thousandths, so 500 gives 500 * 30 / 1000 = 15 filled places of
      // 30. It has to lie in 0..1000, since both lengths are cast to an unsigned size below.
      const int width = 30, filled = display.BarPosition() * width / 1000;
      // The carriage return goes back to the start of the line, and the escape sequence at the end
      // clears what a longer earlier text left behind.
      std::fprintf(stderr, "\r[%s%s] %s\033[K", std::string(size_t(filled), '#').c_str(),
                   std::string(size_t(width - filled), '.').c_str(), display.Text().c_str());
      shown_ = true;
    } else if (display.Caption() != lastCaption_) {
      lastCaption_ = display.Caption();
      std::fprintf(stderr, "%s\n", display.Text().c_str());
    }
    std::fflush(stderr);
  }
  // A line of its own (the status texts of the run).
  void Line(const std::string& text) {
    // The bar leaves the cursor on its own line. Without this step the text would be appended to
    // the bar.
    EndLine();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void EndLine() {
    if (terminal_ && shown_) std::fprintf(stderr, "\n");
    // Clearing the flag makes a second call harmless: the line break is printed once for a drawn
    // bar.
    shown_ = false;
  }

 private:
  bool terminal_;
  // True while a bar stands on the current terminal line without a line break after it.
  bool shown_ = false;
  std::string lastCaption_;
};

}  // namespace

// Parses the options, locks the output folder, measures the set, lets a worker do the fit while
// this thread polls it, and writes the outputs. Once the folder is open, the return paths go
// through FinishFailed or WriteOutputs, which leave a final status for whoever watches the folder.
// Keep that when adding a new return.
int CmdAnalyse(int argc, char** argv) {
  std::string setFile, outDir;
  bool noValidate = false;
  double stopAfter = 0;
  std::string threads;
  // Counting starts at 0 because argv holds the arguments after the command name, not the program
  // name.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // Accepts "--out=DIR" and "--out DIR". It returns false when the argument is another option,
    // so the chain below tries the next one. A missing value ends the process with code 1 from
    // inside the lambda.
    auto value = [&](const char* option, std::string& target) {
      // The equals sign belongs to the prefix, so that a longer option name which merely begins
      // with the same letters does not match.
      const std::string prefix = std::string(option) + "=";
      if (a.rfind(prefix, 0) == 0) {
        target = a.substr(prefix.size());
        return true;
      }
      if (a != option) return false;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "analyse: %s needs a value\n", option);
        std::exit(1);
      }
      target = argv[++i];
      return true;
    };
    std::string text;
    if (a == "--help" || a == "-h") {
      PrintAnalyseHelp();
      return 0;
    } else if (a == "--no-validate") {
      noValidate = true;
    } else if (value("--out", outDir)) {
    } else if (value("--threads", threads)) {
      char* end = nullptr;
      const long n = std::strtol(threads.c_str(), &end, 10);
      // The end pointer rejects trailing characters, as in "4x". The number itself is used just
      // for this test, and the text is what StartProgram receives.
      if (threads.empty() || *end != 0 || n < 1 || n > 64) {
        std::fprintf(stderr, "analyse: --threads must be a whole number from 1 to 64\n");
        return 1;
      }
    } else if (value("--stop-after", text)) {
      // A decimal comma is accepted as well, so "2,5" is read as 2.5.
      for (char& c : text)
        if (c == ',') c = '.';
      char* end = nullptr;
      stopAfter = std::strtod(text.c_str(), &end);
      // The negated comparison also refuses NaN, for which every comparison is false. Infinity
      // needs the separate test. Zero passes and means no time limit in the polling loop.
      if (text.empty() || *end != 0 || !(stopAfter >= 0) || !std::isfinite(stopAfter)) {
        std::fprintf(stderr, "analyse: --stop-after must be a number of seconds\n");
        return 1;
      }
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "analyse: unknown option \"%s\" (see analyse --help)\n", a.c_str());
      return 1;
    } else if (setFile.empty()) {
      setFile = a;
    } else {
      std::fprintf(stderr, "analyse: only one set file may be given\n");
      return 1;
    }
  }
  if (setFile.empty() || outDir.empty()) {
    std::fprintf(stderr, "analyse: a set file and --out DIR are required (see analyse --help)\n");
    return 1;
  }
  // Qt keeps referring to argc and argv for as long as the application object lives, hence the
  // static storage.
  static int qtArgc = 1;
  static char qtName[] = "vexoronchi-cli";
  static char* qtArgv[] = {qtName, nullptr};
  const std::unique_ptr<QGuiApplication> app =
      StartProgram(qtArgc, qtArgv, {.Threads = threads, .Headless = true, .MakeApplication = {}});

  std::error_code ec;
  // The name ends up in the results and failure records, where a relative path would lose its
  // meaning once the working directory is different.
  setFile = fs::absolute(setFile, ec).lexically_normal().string();
  // The folder is locked and checked before any work; an old result in it
  // stays until the new one replaces it whole.
  TVexoOutputFolder folder;
  if (std::string error; !folder.Open(outDir, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  // From here on the folder's own form of the path is used, so that status, stop file and outputs
  // all refer to the same place.
  outDir = folder.Dir();
  // The status figure rises with the stages: loading 0, analysing 10, writing 90 and done 100.
  WriteStatus(outDir, "loading", 0, "");
  // A stop file that is already there ends the run before any image is read. The status is written
  // first and the file removed after it.
  if (StopFileExists(outDir)) {
    FinishFailed(folder, 4, "Stopped by VexoAnalyser before the start.", setFile);
    RemoveStopFile(outDir);
    return 4;
  }

  // Until these two calls a Ctrl-C has its default effect and ends the process without a status.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // A second Ctrl-C ends the process at once, also while the images are measured.
  std::jthread watchdog;
  try {
    watchdog = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (gInterrupts.load() >= 2) {
          std::fprintf(stderr, "\n");
          FinishFailed(folder, 4, "Analysis interrupted.", setFile);
          // _Exit skips destructors and exit handlers. The main thread may still be computing at
          // this point, and tearing down objects under it would be undefined.
          std::_Exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  } catch (const std::system_error& e) {
    return FinishFailed(folder, kExitOutOfMemory,
                        std::string("Not enough memory (or threads) to start the run: ") + e.what() + ".", setFile);
  }
  TProgressPrinter printer;
  TRonchiDocument doc;
  // A reference into the document: the flags set below and the measured images are what the run
  // later works on.
  TRonchiImageSet& set = doc.Set;
  std::string message;
  printer.Line("Opening " + setFile + " ...");
  if (!doc.Open(setFile, message)) return FinishFailed(folder, 2, message, setFile);
  PrintSetFileNotes(doc.Notes());
  // The settings are checked before any image is measured.
  if (const std::string refusal = doc.SettingsRefusal(); !refusal.empty())
    return FinishFailed(folder, 1, refusal, setFile);
  printer.Line(StrFormat("Measuring %d image(s) ...", set.EnabledCount()));
  // The fit reads only the pupil region of each image; nothing shows previews.
  set.KeepImages = false;
  set.KeepPreviews = false;
  try {
    set.AnalyseAll();
  } catch (const std::bad_alloc&) {
    return FinishFailed(folder, kExitOutOfMemory,
                        SetMemoryStatus(set, "Not enough memory (or threads) to load and measure the set."), setFile);
  }
  for (const TRonchiImageEntry& e : set.Items)
    if (e.Enabled) printer.Line("  " + fs::path(e.File).filename().string() + ": " + e.Message);
  // The measuring code cannot see the interrupt count, so a single Ctrl-C during AnalyseAll takes
  // effect here. A second one is handled by the watchdog in the meantime.
  if (gInterrupts.load() > 0) return FinishFailed(folder, 4, "Analysis stopped by the user before the fit.", setFile);
  if (set.Count() == 0) return FinishFailed(folder, 2, "The set holds no image.", setFile);
  const std::string notLoaded = NotLoadedList(set), notAnalysed = doc.NotAnalysedList();
  // Tested before the two lists are reported for themselves. Otherwise an image that failed for
  // want of memory would end the run with code 2 or 1, as if the file were at fault.
  if (IsOutOfMemoryMessage(notLoaded + notAnalysed))
    return FinishFailed(folder, kExitOutOfMemory,
                        SetMemoryStatus(set, "Not enough memory (or threads) to load and measure the set:" +
                                                 (notLoaded.empty() ? notAnalysed : notLoaded)),
                        setFile);
  // Load failures come before measuring failures, because an image that was not read could not be
  // measured either.
  if (!notLoaded.empty()) return FinishFailed(folder, 2, "Images of the set not loaded:" + notLoaded, setFile);
  if (!notAnalysed.empty())
    return FinishFailed(folder, 1, "Images of the set not analysed:" + notAnalysed, setFile);
  // The command line can switch the validation off but not on: the set has to ask for it.
  const bool validate = set.Settings.Validate && !noValidate;
  TRonchiAnalysisRun& run = doc.Run();
  run.Audience = TRonchiTextAudience::CommandLine;
  try {
    AnalyseOrientation(set);
    if (const std::string duplicates = DuplicateImages(set); !duplicates.empty())
      printer.Line("Set check: " + duplicates);
    const TRonchiSideWarnings sides = SideWarnings(set);
    if (!sides.Warning.empty()) printer.Line("Side of focus: " + sides.Warning);
    if (!sides.Note.empty()) printer.Line(sides.Note);
    if (!doc.PrepareRun(validate, message)) return FinishFailed(folder, 1, message, setFile);
    if (!run.Launch()) return FinishFailed(folder, 1, "The analysis could not be started.", setFile);
  } catch (const std::bad_alloc&) {
    return FinishFailed(folder, kExitOutOfMemory,
                        SetMemoryStatus(set, "Not enough memory (or threads) to start the fit."), setFile);
  }
  WriteStatus(outDir, "analysing", 10, "");
  const int m = int(std::count(run.SideUnknown.begin(), run.SideUnknown.end(), true));
  printer.Line(RunStartStatus(m, {}, run.PupilCheck));  // the side warnings were printed above

  TRonchiProgressDisplay display;
  const double start = Now();
  display.Start(start);
  // Remembers that the stop came from the file, for the final wording and for removing the file
  // afterwards.
  bool stopFile = false;
  int shownStatus = 0;
  double lastShow = -1;
  // A stop is a request to the worker. The loop goes on polling after it until the worker has
  // really ended.
  while (!run.WorkerEnded()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = Now();
    int sequence = 0;
    const std::string status = run.WorkerStatus(&sequence);
    // The sequence number and not the text decides whether a status is new. The same status is
    // thus not repeated at each poll, yet an equal text with a new number is shown.
    if (sequence != shownStatus) {
      shownStatus = sequence;
      if (!status.empty()) printer.Line(status);
    }
    // The worker's end and status are polled about every 50 ms, the display and the stop
    // conditions at most every 0.25 s. Starting lastShow at -1 lets the first pass through.
    if (now - lastShow < 0.25) continue;
    lastShow = now;
    if (display.Update(run.Progress()->Read(), run.StopRequested(), now)) printer.Show(display);
    const double seconds = display.Elapsed(now);
    // Once a stop has been requested, from whatever source, the conditions below are skipped, so
    // one message is printed and Stop is called once here.
    if (!run.StopRequested()) {
      // Compared with exactly 1, since a count of 2 or more belongs to the watchdog.
      if (gInterrupts.load() == 1) {
        printer.Line(StrFormat("%7.1f s  Ctrl-C: stopping (press again to end at once)", seconds));
        run.Stop();
      } else if (StopFileExists(outDir)) {
        printer.Line(StrFormat("%7.1f s  stop file of VexoAnalyser", seconds));
        stopFile = true;
        run.Stop();
      } else if (stopAfter > 0 && seconds >= stopAfter) {
        printer.Line(StrFormat("%7.1f s  STOP pressed", seconds));
        run.Stop();
      }
    }
  }
  printer.EndLine();
  std::string status = doc.FinishRun(Now() - start);
  // A stopped run may still have a result, for instance when just the validation was cut short.
  // Such a run goes on to write its outputs, and only one without a result ends with code 4.
  if (!run.HasResult && run.Stopped) {
    if (stopFile)
      status = StrFormat("Analysis stopped by VexoAnalyser after %s - no result.", FormatDuration(Now() - start).c_str());
    FinishFailed(folder, 4, status, setFile);
    // Removed after the status has been written, and just when the file was what stopped this run.
    if (stopFile) RemoveStopFile(outDir);
    return 4;
  }
  // The reason for the failure arrives as text, so the exit code is chosen from the status line.
  if (!run.HasResult)
    return FinishFailed(folder, IsOutOfMemoryMessage(status) ? kExitOutOfMemory : 1, status, setFile);

  printer.Line("Writing the protocol, pictures and result files ...");
  std::string reason;
  const bool written = WriteOutputs(folder, doc, setFile, status, reason);
  // A failure to write does not discard the finished fit. The summary is still printed, with the
  // reason added to its first line.
  if (!written) status += " Outputs not written: " + reason;
  PrintSummary(run, run.CurrentSummary().ReliabilityName, status,
               written ? fs::absolute(FolderFile(outDir, "protocol.txt"), ec).string() : "");
  return written ? 0 : IsOutOfMemoryMessage(reason) ? kExitOutOfMemory : 3;
}
