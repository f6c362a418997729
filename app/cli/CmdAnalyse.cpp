// vexoronchi-cli analyse: the whole analysis of a set file, unattended, with
// the job outputs written into a folder.
#include <QGuiApplication>
#include <QImage>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/VexoCli.h"
#include "core/RoddierFFT.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetCheck.h"
#include "imageset/RonchiSetFile.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiFitPictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiReport.h"
#include "report/RonchiWftExport.h"

namespace {

namespace fs = std::filesystem;

// Ctrl-C count; the handler only increments it (lock-free, so async-signal-safe).
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnInterrupt(int) { gInterrupts.fetch_add(1); }

// Sizes of the result pictures written beside the protocol, px.
constexpr int kMapWidth = 640, kMapHeight = 560;
constexpr int kPsfSide = 512;
constexpr int kMtfWidth = 640, kMtfHeight = 480;

void PrintAnalyseHelp() {
  std::printf(
      "Usage: vexoronchi-cli analyse SET.ronchiset --out DIR [options]\n"
      "Opens the set, measures every enabled image, checks the set, fits the wavefront and,\n"
      "when the set asks for it, validates the fit. Writes into DIR: protocol.txt with\n"
      "protocol_MAP.png, _PSF.png, _MTF.png and _FITS.png, wavefront.wft, result.ini,\n"
      "result.json and status.ini. A file named \"stop\" in DIR, or Ctrl-C, stops the run\n"
      "(a second Ctrl-C ends at once). Progress goes to standard error.\n"
      "Exit codes: 0 done, 1 set not usable or fit failed, 2 set or images not loaded,\n"
      "3 outputs not written, 4 stopped.\n\n"
      "Options:\n"
      "  --out DIR            output folder (required; created when missing)\n"
      "  --no-validate        skip the validation even when the set asks for it\n"
      "  --threads N          threads that may compute at the same time (RONCHI_THREADS)\n"
      "  --stop-after SECONDS ask the run to stop this long after the fit started\n"
      "  --help               show this text\n");
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += StrFormat("\\u%04x", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// General format, 10 significant digits, "." always (the C locale is set).
std::string Number10(double v) { return std::isfinite(v) ? StrFormat("%.10g", v) : std::string(); }
std::string JsonNumber(double v) { return std::isfinite(v) ? StrFormat("%.10g", v) : std::string("null"); }
std::string JsonBool(bool b) { return b ? "true" : "false"; }

std::string OneLine(std::string text) {
  for (size_t k; (k = text.find("\r\n")) != std::string::npos;) text.replace(k, 2, " | ");
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string FolderFile(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// status.ini: the phase of the run; written whole through a temporary file so
// a reader never sees half a file. Errors are ignored.
void WriteStatus(const std::string& dir, const std::string& phase, int percent, const std::string& error) {
  const std::string text = "[Status]\nPhase=" + phase + "\nPercent=" + std::to_string(percent) +
                           "\nError=" + OneLine(error) + "\nTime=" + LocalTimeText() + "\n";
  try {
    WriteFileReplacing(FolderFile(dir, "status.ini"), text);
  } catch (const std::exception&) {
  }
}

struct TResultRecord {
  std::string Status = "failed", Reliability, Warnings, Set;
  double WavelengthNm = NAN, DiameterMm = NAN, RmsNm = NAN, PvNm = NAN, Strehl = NAN;
  std::string Wft, Protocol;
};

// result.ini; false with the reason in ErrorText.
bool WriteResultIni(const std::string& dir, const TResultRecord& r, std::string& errorText) {
  std::string t = "[Result]\nContract=1\nModule=VexoRonchi\nVersion=" RONCHI_VERSION "\nStatus=" + r.Status +
                  "\nReliability=" + r.Reliability + "\nWarnings=" + OneLine(r.Warnings) +
                  "\nWavelengthNm=" + Number10(r.WavelengthNm) + "\nDiameterMm=" + Number10(r.DiameterMm) +
                  "\nSurface=0\nRmsNm=" + Number10(r.RmsNm) + "\nPvNm=" + Number10(r.PvNm) +
                  "\nStrehl=" + Number10(r.Strehl) + "\nRmsUncNm=\nTime=" + LocalTimeText() + "\nSet=" + r.Set +
                  "\n\n[Files]\nWft=" + r.Wft + "\nProtocol=" + r.Protocol + "\n";
  try {
    WriteFileReplacing(FolderFile(dir, "result.ini"), t);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
  return true;
}

// The end of a run without result: result.ini "failed" or "stopped" and the status.
int FinishFailed(const std::string& dir, int exitCode, const std::string& statusLine, const std::string& setFile) {
  std::fprintf(stderr, "%s\n", statusLine.c_str());
  TResultRecord r;
  r.Status = exitCode == 4 ? "stopped" : "failed";
  r.Warnings = statusLine;
  r.Set = setFile;
  std::string ignored;
  WriteResultIni(dir, r, ignored);
  WriteStatus(dir, exitCode == 4 ? "stopped" : "failed", 100, exitCode == 4 ? "" : statusLine);
  return exitCode;
}

bool StopFileExists(const std::string& dir) {
  std::error_code ec;
  return fs::exists(FolderFile(dir, "stop"), ec);
}

// The list of enabled images that are not analysed, "" when the set can be analysed.
std::string NotAnalysedList(const TRonchiImageSet& set) {
  std::string list;
  int enabled = 0;
  for (const TRonchiImageEntry& e : set.Items) {
    if (!e.Enabled) continue;
    ++enabled;
    if (!e.Analysed) list += " " + fs::path(e.File).filename().string() + ": " + e.Message + ";";
  }
  const bool refOff = set.Count() > 0 && !set.Item(set.RefIndex).Enabled;
  if (!list.empty() || refOff || enabled == 0) {
    if (refOff) list += " the reference image is switched off;";
    if (list.empty()) list = " no image in use";
    return list;
  }
  return "";
}

// StrehlPsf: the Strehl ratio of the PSF where the Marechal value is outside its range, else NaN (null).
std::string ResultJson(const TRonchiAnalysisRun& run, const std::string& setFile, const std::string& reliability,
                       const std::string& summary, double strehlPsf) {
  const TRonchiFitResult& fit = run.Result;
  const TWavefrontResult& map = fit.MapResult;
  const double wavelength = run.Instrument.Wavelength;
  std::string j = "{\n";
  j += "  \"version\": " + JsonString(RONCHI_VERSION) + ",\n";
  j += "  \"set\": " + JsonString(setFile) + ",\n";
  j += "  \"reliability\": " + JsonString(reliability) + ",\n";
  j += "  \"summary\": " + JsonString(summary) + ",\n";
  j += "  \"wavelength_nm\": " + JsonNumber(wavelength) + ",\n";
  j += "  \"aperture_mm\": " + JsonNumber(run.Instrument.Aperture) + ",\n";
  j += "  \"rms_nm\": " + JsonNumber(map.CorrectedRms) + ",\n";
  j += "  \"pv_nm\": " + JsonNumber(map.CorrectedPeakToValley) + ",\n";
  j += "  \"strehl\": " + JsonNumber(wavelength > 0 ? MarechalStrehl(map.CorrectedRms, wavelength) : NAN) + ",\n";
  j += "  \"strehl_psf\": " + JsonNumber(strehlPsf) + ",\n";
  j += "  \"cost_ratio\": " + JsonNumber(run.CostRatio) + ",\n";
  j += "  \"warnings\": " + JsonString(fit.Warnings) + ",\n";
  j += "  \"modes\": [";
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    const TRonchiMode& m = fit.Modes[k];
    const auto flag = [&](const std::vector<bool>& v) { return k < v.size() && v[k]; };
    const double sigma = k < fit.Sigma.size() ? fit.Sigma[k] : NAN;
    const double total =
        run.Validated && k < run.Validation.Total.size() ? run.Validation.Total[k] : NAN;
    j += std::string(k ? "," : "") + "\n    {\"n\": " + std::to_string(m.N) + ", \"m\": " + std::to_string(m.M) +
         ", \"name\": " + JsonString(ZernikeModeName(m.N, m.M)) + ", \"coefficient_nm\": " +
         JsonNumber(m.Coefficient) + ", \"sigma_nm\": " + JsonNumber(sigma) + ", \"total_nm\": " +
         JsonNumber(total) + ", \"measured\": " + JsonBool(flag(fit.ModeMeasured)) + ", \"poor\": " +
         JsonBool(flag(fit.ModePoor)) + ", \"unmeasurable\": " + JsonBool(flag(fit.ModeUnmeasurable)) + "}";
  }
  j += "\n  ],\n  \"images\": [";
  for (size_t k = 0; k < fit.Images.size(); ++k) {
    const TRonchiImageFit& f = fit.Images[k];
    const std::string name = k < run.Observations.size() ? run.Observations[k].Name : f.Name;
    j += std::string(k ? "," : "") + "\n    {\"name\": " + JsonString(name) + ", \"z_mm\": " + JsonNumber(f.Z) +
         ", \"side\": " + JsonString(f.Z >= 0 ? "behind" : "before") + ", \"line_normal_deg\": " +
         JsonNumber(f.LineNormal) + ", \"correlation\": " + JsonNumber(f.Correlation) + ", \"residual\": " +
         JsonNumber(f.Residual) + "}";
  }
  j += "\n  ],\n  \"validation\": ";
  if (!run.Validated) {
    j += "null\n}\n";
    return j;
  }
  const TRonchiValidationResult& v = run.Validation;
  j += "{\"passed\": " + JsonBool(v.Passed) + ", \"structure_warning\": " + JsonBool(v.StructureWarning) +
       ", \"summary\": " + JsonString(v.Summary) + ", \"checks\": [";
  for (size_t k = 0; k < v.Checks.size(); ++k) {
    const TRonchiCheck& c = v.Checks[k];
    j += std::string(k ? "," : "") + "\n    {\"name\": " + JsonString(c.Name) + ", \"status\": " +
         JsonString(CheckStatusWord(c)) + ", \"value\": " + JsonNumber(c.Value) + ", \"limit\": " +
         JsonNumber(c.Limit) + ", \"text\": " + JsonString(c.Text) + "}";
  }
  j += "\n  ]}\n}\n";
  return j;
}

void SavePicture(const QImage& picture, const std::string& path) {
  if (picture.isNull() || picture.width() < 1 || picture.height() < 1) return;  // a missing picture is skipped
  if (!picture.save(QString::fromStdString(path), "PNG")) throw std::runtime_error("Cannot write " + path + ".");
}

// The job outputs of a result; false with the reason.
bool WriteOutputs(const std::string& dir, const TRonchiAnalysisRun& run, const std::string& setFile,
                  const std::string& summary, std::string& reason) {
  WriteStatus(dir, "writing", 90, "");
  const TRonchiReportInput input = run.BuildReportInput();
  const std::string reliability = ReliabilityName(input);
  try {
    const std::string text = BuildRonchiProtocol(input);
    WriteFileReplacing(FolderFile(dir, "protocol.txt"), text);
    const std::string base = FolderFile(dir, "protocol");
    const TWavefrontResult& map = run.Result.MapResult;
    SavePicture(DrawWavefrontMap(map, QSize(kMapWidth, kMapHeight)), base + "_MAP.png");
    TOpticalAnalysisData optics;
    try {
      ComputePsf(map, true, run.Instrument.Wavelength, optics);
    } catch (const std::exception&) {
      optics.Clear();  // no PSF and MTF pictures
    }
    if (optics.Valid) {
      SavePicture(DrawPsf(optics.Psf, QSize(kPsfSide, kPsfSide)), base + "_PSF.png");
      SavePicture(DrawMtfPlot(optics, QSize(kMtfWidth, kMtfHeight)), base + "_MTF.png");
    }
    SavePicture(BuildFitsPicture(run.Observations, run.Result), base + "_FITS.png");
    ExportRonchiWft(FolderFile(dir, "wavefront.wft"), run.Result, run.Instrument);
    const double strehlPsf = MarechalOutOfRange(map.CorrectedRms, run.Instrument.Wavelength) && optics.Valid
                                 ? PsfStrehl(optics, map, true)
                                 : NAN;
    WriteFileReplacing(FolderFile(dir, "result.json"), ResultJson(run, setFile, reliability, summary, strehlPsf));
  } catch (const std::exception& e) {
    reason = e.what();
    WriteStatus(dir, "failed", 100, reason);
    return false;
  }
  TResultRecord r;
  r.Status = "ok";
  r.Reliability = reliability;
  r.Warnings = run.Result.Warnings;
  r.WavelengthNm = run.Instrument.Wavelength;
  r.DiameterMm = run.Instrument.Aperture;
  r.RmsNm = run.Result.MapResult.CorrectedRms;
  r.PvNm = run.Result.MapResult.CorrectedPeakToValley;
  if (run.Instrument.Wavelength > 0) r.Strehl = MarechalStrehl(r.RmsNm, run.Instrument.Wavelength);
  r.Set = setFile;
  r.Wft = "wavefront.wft";
  r.Protocol = "protocol.txt";
  if (!WriteResultIni(dir, r, reason)) {
    WriteStatus(dir, "failed", 100, reason);
    return false;
  }
  WriteStatus(dir, "done", 100, "");
  return true;
}

void PrintSummary(const TRonchiAnalysisRun& run, const std::string& reliability, const std::string& status,
                  const std::string& protocolPath) {
  const TRonchiFitResult& fit = run.Result;
  const TWavefrontResult& map = fit.MapResult;
  std::printf("%s\n", status.c_str());
  if (!reliability.empty()) std::printf("Reliability   %s\n", reliability.c_str());
  std::printf("RMS           %.1f nm\nPV            %.1f nm\nStrehl        %.3f\n", map.CorrectedRms,
              map.CorrectedPeakToValley, MarechalStrehl(map.CorrectedRms, run.Instrument.Wavelength));
  if (MarechalOutOfRange(map.CorrectedRms, run.Instrument.Wavelength)) {
    try {
      std::printf("Strehl (PSF)  %.3f - %s\n", PsfStrehl(map, run.Instrument.Wavelength), kMarechalRangeNote);
    } catch (const std::exception&) {
      // no PSF of this map: the Marechal value stands alone
    }
  }
  std::printf("Modes (nm)    %-26s %9s %8s%s\n", "", "coeff.", "sigma", run.Validated ? "    total" : "");
  for (size_t k = 0; k < fit.Modes.size(); ++k) {
    const TRonchiMode& m = fit.Modes[k];
    const bool measured = k < fit.ModeMeasured.size() && fit.ModeMeasured[k];
    const std::string name = StrFormat("Z(%d,%d) %s", m.N, m.M, ZernikeModeName(m.N, m.M).c_str());
    if (!measured) {
      const bool unmeasurable = k < fit.ModeUnmeasurable.size() && fit.ModeUnmeasurable[k];
      std::printf("  %-38s %s\n", name.c_str(), unmeasurable ? "not measurable" : "not measured");
      continue;
    }
    std::printf("  %-38s %9.2f %8.2f", name.c_str(), m.Coefficient, k < fit.Sigma.size() ? fit.Sigma[k] : NAN);
    if (run.Validated && k < run.Validation.Total.size()) std::printf(" %8.2f", run.Validation.Total[k]);
    std::printf("\n");
  }
  if (run.Validated) std::printf("Validation    %s\n", run.Validation.Summary.c_str());
  if (!fit.Warnings.empty()) std::printf("Warnings      %s\n", fit.Warnings.c_str());
  if (!protocolPath.empty()) std::printf("Protocol      %s\n", protocolPath.c_str());
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Draws the progress on standard error: in place on a terminal, else one
// line per stage caption.
class TProgressPrinter {
 public:
  TProgressPrinter() : terminal_(isatty(STDERR_FILENO) == 1) {}
  void Show(const TRonchiProgressDisplay& display) {
    if (terminal_) {
      const int width = 30, filled = display.BarPosition() * width / 1000;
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
    EndLine();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void EndLine() {
    if (terminal_ && shown_) std::fprintf(stderr, "\n");
    shown_ = false;
  }

 private:
  bool terminal_;
  bool shown_ = false;
  std::string lastCaption_;
};

}  // namespace

int CmdAnalyse(int argc, char** argv) {
  std::string setFile, outDir;
  bool noValidate = false;
  double stopAfter = 0;
  std::string threads;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* option, std::string& target) {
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
      if (threads.empty() || *end != 0 || n < 1 || n > 64) {
        std::fprintf(stderr, "analyse: --threads must be a whole number from 1 to 64\n");
        return 1;
      }
    } else if (value("--stop-after", text)) {
      for (char& c : text)
        if (c == ',') c = '.';
      char* end = nullptr;
      stopAfter = std::strtod(text.c_str(), &end);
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
  // The thread budget is read once, at the first parallel loop.
  if (!threads.empty()) setenv("RONCHI_THREADS", threads.c_str(), 1);
  // The pictures need a QGuiApplication; without a display the offscreen platform serves.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int qtArgc = 1;
  static char qtName[] = "vexoronchi-cli";
  static char* qtArgv[] = {qtName, nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  std::setlocale(LC_NUMERIC, "C");
  SetProtocolProgramVersion(RONCHI_VERSION);

  std::error_code ec;
  // FFTW's measured plans are kept in the user's cache folder: planning the
  // PSF grid otherwise costs seconds in every run.
  const QString cacheRoot = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (!cacheRoot.isEmpty()) {
    const fs::path cacheDir = fs::path(cacheRoot.toStdString()) / "VexoRonchi";
    if (fs::create_directories(cacheDir, ec) || fs::is_directory(cacheDir, ec))
      SetFFTWisdomFile((cacheDir / "fftw-wisdom").string());
  }
  setFile = fs::absolute(setFile, ec).lexically_normal().string();
  fs::create_directories(outDir, ec);  // a failure shows when the outputs are written
  fs::remove(FolderFile(outDir, "result.ini"), ec);
  WriteStatus(outDir, "loading", 0, "");
  if (StopFileExists(outDir))
    return FinishFailed(outDir, 4, "Stopped by VexoAnalyser before the start.", setFile);

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // A second Ctrl-C ends the process at once, also while the images are measured.
  std::jthread watchdog([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (gInterrupts.load() >= 2) {
        std::fprintf(stderr, "\n");
        FinishFailed(outDir, 4, "Analysis interrupted.", setFile);
        std::_Exit(4);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  TProgressPrinter printer;
  TRonchiImageSet set;
  std::string message;
  printer.Line("Opening " + setFile + " ...");
  if (!LoadFromFile(set, setFile, message)) return FinishFailed(outDir, 2, message, setFile);
  printer.Line(StrFormat("Measuring %d image(s) ...", set.EnabledCount()));
  set.AnalyseAll();
  for (const TRonchiImageEntry& e : set.Items)
    if (e.Enabled) printer.Line("  " + fs::path(e.File).filename().string() + ": " + e.Message);
  if (gInterrupts.load() > 0) return FinishFailed(outDir, 4, "Analysis stopped by the user before the fit.", setFile);
  if (set.Count() == 0) return FinishFailed(outDir, 2, "The set holds no image.", setFile);
  const std::string notAnalysed = NotAnalysedList(set);
  if (!notAnalysed.empty())
    return FinishFailed(outDir, 1, "Images of the set not analysed:" + notAnalysed, setFile);
  AnalyseOrientation(set);
  const TRonchiSideWarnings sides = SideWarnings(set);
  if (!sides.Warning.empty()) printer.Line("Side of focus: " + sides.Warning);
  if (!sides.Note.empty()) printer.Line(sides.Note);

  const bool validate = set.Settings.Validate && !noValidate;
  TRonchiAnalysisRun run;
  if (!run.Start(set, setFile, validate, message)) return FinishFailed(outDir, 1, message, setFile);
  WriteStatus(outDir, "analysing", 10, "");
  const int m = int(std::count(run.SideUnknown.begin(), run.SideUnknown.end(), true));
  std::string startText =
      m < 3 ? "Fitting ..."
            : StrFormat("Fitting ... the side of focus of %d images is decided automatically (%d combinations) - "
                        "this may take minutes; entering the sides is faster.",
                        m, 1 << m);
  if (!run.PupilCheck.empty()) startText += " PUPIL CHECK: " + run.PupilCheck;
  printer.Line(startText);

  TRonchiProgressDisplay display;
  const double start = Now();
  display.Start(start);
  bool stopFile = false;
  int shownStatus = 0;
  double lastShow = -1;
  while (!run.WorkerEnded()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = Now();
    int sequence = 0;
    const std::string status = run.WorkerStatus(&sequence);
    if (sequence != shownStatus) {
      shownStatus = sequence;
      if (!status.empty()) printer.Line(status);
    }
    if (now - lastShow < 0.25) continue;
    lastShow = now;
    if (display.Update(run.Progress()->Read(), run.StopRequested(), now)) printer.Show(display);
    const double seconds = display.Elapsed(now);
    if (!run.StopRequested()) {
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
  std::string status = run.Finish(set, Now() - start);
  if (!run.HasResult && run.Stopped) {
    if (stopFile)
      status = StrFormat("Analysis stopped by VexoAnalyser after %s - no result.", FormatDuration(Now() - start).c_str());
    return FinishFailed(outDir, 4, status, setFile);
  }
  if (!run.HasResult) return FinishFailed(outDir, 1, status, setFile);

  printer.Line("Writing the protocol, pictures and result files ...");
  std::string reason;
  const bool written = WriteOutputs(outDir, run, setFile, status, reason);
  if (!written) status += " Outputs not written: " + reason;
  PrintSummary(run, ReliabilityName(run.BuildReportInput()), status,
               written ? fs::absolute(FolderFile(outDir, "protocol.txt"), ec).string() : "");
  return written ? 0 : 3;
}
