/*
 * Turns the command line and the test arguments into plain values and leaves a job's result in its
 * output folder. Text that cannot be read as a number gives the caller's fallback instead of an
 * error. While a job writes, status.ini tells how far it is: a success goes from "writing" to
 * "done" with the protocol, the wavefront and result.ini in between, a failure ends at "failed" or
 * "stopped". The overload for a document first asks whether the result is current and then hands
 * its run to the other one.
 */
#include "app/contract/VexoJob.h"

#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "app/contract/VexoStartup.h"
#include "core/RonchiText.h"
#include "fit/RonchiWavefront.h"
#include "report/RonchiWftExport.h"

namespace {

std::string FolderFile(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TVexoCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TVexoCommandLine line;
  for (const std::string& a : arguments) {
    // "--test=" does not match "--test-set=x", whose seventh character is "-", so the order of
    // these two checks is free.
    if (StartsWith(a, "--test="))
      line.TestArg = a.substr(7);
    else if (StartsWith(a, "--test-set="))
      line.TestSetArg = a.substr(11);
    else if (!a.empty() && a[0] != '-')
      line.Files.push_back(a);
  }
  return line;
}

std::vector<std::string> SplitTestArgs(const std::string& argument) {
  std::vector<std::string> items;
  size_t start = 0;
  // For "a;;b" the loop takes "a" and "" and leaves start at 3; the "b" after the last ";" is
  // added below.
  for (size_t k; (k = argument.find(';', start)) != std::string::npos; start = k + 1)
    items.push_back(argument.substr(start, k - start));
  items.push_back(argument.substr(start));
  return items;
}

std::string TestItem(const std::vector<std::string>& items, size_t i, const std::string& fallback) {
  if (i >= items.size()) return fallback;
  const std::string item = Trim(items[i]);
  return item.empty() ? fallback : item;
}

double TestNumber(const std::string& text, double fallback) {
  std::string t = Trim(text);
  // "1,5" is read as 1.5, but "1,000.5" becomes "1.000.5", where reading stops at the second
  // point, and gives the fallback.
  for (char& c : t)
    if (c == ',') c = '.';
  double value = 0;
  // from_chars does not depend on the locale. It stops at the first character that does not fit,
  // so the end is compared as well.
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  return !t.empty() && error == std::errc() && end == t.data() + t.size() ? value : fallback;
}

int TestInteger(const std::string& text, int fallback) {
  const std::string t = Trim(text);
  int value = 0;
  // "12a" and "3.5" stop early and a number too large for int sets the error: each gives the
  // fallback.
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  return !t.empty() && error == std::errc() && end == t.data() + t.size() ? value : fallback;
}

TVexoContractResult JobResultOf(const TRonchiAnalysisRun& run, const std::string& setFile) {
  const TRonchiResultSummary summary = run.CurrentSummary();
  TVexoContractResult r = NewContractResult("VexoRonchi", ProgramVersion());
  r.Status = "ok";
  r.Reliability = summary.ReliabilityName;
  r.Warnings = run.Result.Warnings;
  r.WavelengthNm = run.Instrument.Wavelength;
  r.DiameterMm = run.Instrument.Aperture;
  r.RmsNm = summary.Rms;
  r.PvNm = summary.PeakToValley;
  // Without a Strehl the field keeps what NewContractResult put there.
  if (summary.HasStrehl) r.Strehl = summary.Strehl;
  r.Set = setFile;
  r.Wft = "wavefront.wft";
  r.Protocol = "protocol.txt";
  return r;
}

bool WriteJobOutputs(const std::string& folder, const TRonchiAnalysisRun& run, const std::string& setFile,
                     const TProtocolFilePictures& extraPictures, std::string& reason) {
  WriteStatus(folder, "writing", 90, "");
  try {
    SaveProtocolFiles(FolderFile(folder, "protocol.txt"), run, extraPictures);
    ExportRonchiWft(FolderFile(folder, "wavefront.wft"), run.Result, run.Instrument);
  } catch (const std::exception& e) {
    reason = e.what();
    WriteStatus(folder, "failed", 100, reason);
    return false;
  }
  // result.ini follows the two files it names, and "done" follows result.ini, so a reader that
  // waits for "done" finds the three in place.
  if (!WriteResultIni(folder, JobResultOf(run, setFile), reason)) {
    WriteStatus(folder, "failed", 100, reason);
    return false;
  }
  WriteStatus(folder, "done", 100, "");
  return true;
}

bool WriteJobOutputs(const std::string& folder, const TRonchiDocument& document, const std::string& setFile,
                     const TProtocolFilePictures& extraPictures, std::string& reason) {
  if (!document.ResultCurrent()) {
    reason = TRonchiDocument::kNoCurrentResult;
    WriteStatus(folder, "failed", 100, reason);
    return false;
  }
  return WriteJobOutputs(folder, document.Run(), setFile, extraPictures, reason);
}

void WriteJobFailure(const std::string& folder, int exitCode, const std::string& statusLine,
                     const std::string& setFile, const std::vector<std::string>& notes) {
  const bool stopped = exitCode == 4;
  TVexoContractResult r = NewContractResult("VexoRonchi", ProgramVersion());
  r.Status = stopped ? "stopped" : "failed";
  r.Warnings = statusLine;
  for (const std::string& note : notes) r.Warnings += "\r\n" + note;
  r.Set = setFile;
  // The reason is dropped on purpose: status.ini is written even when result.ini could not be, so
  // the end of the job can still be seen.
  std::string ignored;
  WriteResultIni(folder, r, ignored);
  WriteStatus(folder, stopped ? "stopped" : "failed", 100, stopped ? "" : statusLine);
}
