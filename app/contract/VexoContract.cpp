/*
 * Turns job options into a TVexoContract and exchanges state with the launcher through small files
 * in the output folder. Status and result records are first built as INI text, with free text
 * forced onto one line, and then written by replacing the whole file. A status write fails
 * silently, whereas a result write reports its error. The stop file and the process check only
 * read state and can be polled at any time.
 */
#include "app/contract/VexoContract.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/RoddierCore.h"
#include "core/RonchiText.h"
#include "imageset/RonchiSetFile.h"

namespace {

namespace fs = std::filesystem;

// One INI line: CR LF as " | ", any other line break as a blank.
std::string OneLine(std::string text) {
  // Pairs go first, or each CR LF would become two blanks: "a\r\nb" gives "a | b". The replacement
  // contains no line break, so the search ends.
  for (size_t k; (k = text.find("\r\n")) != std::string::npos;) text.replace(k, 2, " | ");
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// General format, 10 significant digits, "." as long as the C numeric locale is set.
std::string Number10(double v) { return std::isfinite(v) ? StrFormat("%.10g", v) : std::string(); }

std::string FolderFile(const std::string& folder, const std::string& name) {
  return (fs::path(folder) / name).string();
}

// The "=" is part of the prefix, so "--output=x" does not match "--out". Value is left untouched
// when the name differs and may be empty when it matches.
bool OptionValue(const std::string& argument, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (argument.rfind(prefix, 0) != 0) return false;
  value = argument.substr(prefix.size());
  return true;
}

// Falls back to the path as given when it cannot be made absolute, so parsing goes on without an
// exception.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

TVexoContract ParseContract(const std::vector<std::string>& arguments) {
  TVexoContract contract;
  std::string value;
  for (const std::string& a : arguments) {
    if (OptionValue(a, "--job", value)) {
      // An empty "--job=" clears an earlier job file, unlike an empty "--out=", which keeps the
      // earlier folder.
      contract.JobFile = value.empty() ? value : Absolute(value);
    } else if (OptionValue(a, "--out", value)) {
      if (value.empty()) continue;
      contract.OutDir = Absolute(value);
      if (contract.OutDir.back() != '/') contract.OutDir += '/';
    } else if (a == "--batch") {
      contract.Batch = true;
    } else if (a == "--setup") {
      contract.Setup = true;
    } else if (OptionValue(a, "--parent-pid", value)) {
      std::int32_t pid = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // The number must fill the whole value: "12x" and the too large 2147483648 both give 0. A
      // negative number is stored as it is; ContractArgumentError reports it.
      contract.ParentPid = error == std::errc() && end == value.data() + value.size() ? pid : 0;
    }
  }
  contract.Active = !contract.JobFile.empty() || !contract.OutDir.empty();
  // Done after the loop so that "--batch" wins whatever the order of the options.
  if (contract.Batch) contract.Setup = false;
  return contract;
}

std::string ContractArgumentError(const std::vector<std::string>& arguments) {
  std::string value, error;
  for (const std::string& a : arguments) {
    if (!OptionValue(a, "--parent-pid", value)) continue;
    std::int32_t pid = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), pid);
    const bool whole = !value.empty() && failure == std::errc() && end == value.data() + value.size();
    // Each occurrence overwrites the verdict, so a valid later "--parent-pid" clears the error of
    // an earlier one.
    error = whole && pid >= 1 ? ""
                              : "--parent-pid must be the launcher's process id, a whole number from 1 to 2147483647, "
                                "not \"" + value + "\".";
  }
  return error;
}

TVexoContractResult NewContractResult(const std::string& module, const std::string& version) {
  TVexoContractResult result;
  result.Module = module;
  result.Version = version;
  return result;
}

std::string StatusIniText(const std::string& phase, int percent, const std::string& error) {
  return "[Status]\nPhase=" + phase + "\nPercent=" + std::to_string(percent) + "\nError=" + OneLine(error) +
         "\nTime=" + LocalTimeText() + "\n";
}

// Texts pass through OneLine so that a line break inside one cannot start a new key. A number that
// is not finite leaves its key with nothing after the "=".
std::string ResultIniText(const TVexoContractResult& r) {
  return "[Result]\nContract=1\nModule=" + OneLine(r.Module) + "\nVersion=" + OneLine(r.Version) +
         "\nStatus=" + OneLine(r.Status) + "\nReliability=" + OneLine(r.Reliability) +
         "\nWarnings=" + OneLine(r.Warnings) + "\nWavelengthNm=" + Number10(r.WavelengthNm) +
         "\nDiameterMm=" + Number10(r.DiameterMm) + "\nSurface=" + std::to_string(r.Surface) +
         "\nRmsNm=" + Number10(r.RmsNm) + "\nPvNm=" + Number10(r.PvNm) + "\nStrehl=" + Number10(r.Strehl) +
         "\nRmsUncNm=" + Number10(r.RmsUncNm) + "\nTime=" + LocalTimeText() + "\nSet=" + OneLine(r.Set) +
         "\n\n[Files]\nWft=" + OneLine(r.Wft) + "\nProtocol=" + OneLine(r.Protocol) + "\n";
}

void WriteStatus(const std::string& folder, const std::string& phase, int percent, const std::string& error) {
  if (folder.empty()) return;
  const std::string text = StatusIniText(phase, percent, error);
  // Progress reports must not end the analysis, so a failed write is dropped.
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    WriteFileReplacing(FolderFile(folder, "status.ini"), text);
  } catch (const std::exception&) {
  }
}

// ErrorText is set only on failure and keeps its old content otherwise.
bool WriteResultIni(const std::string& folder, const TVexoContractResult& r, std::string& errorText) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows as "cannot write"
  const std::string text = ResultIniText(r);
  try {
    WriteFileReplacing(FolderFile(folder, "result.ini"), text);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
  return true;
}

bool StopFileExists(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  // The error code form does not throw; a folder that cannot be examined counts as holding no stop
  // request.
  return fs::exists(FolderFile(folder, "stop"), ec);
}

bool IsProcessAlive(std::int64_t pid) {
  // kill() takes 0 and negative numbers as process groups, so they are refused first; the upper
  // bound keeps the cast to pid_t from changing the number.
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks existence only; EPERM: the process exists but belongs to another user.
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); its state in /proc tells it has ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;  // no /proc: trust kill()
  // The process name stands in parentheses and may itself hold blanks or ")", so the last ")" is
  // the one to search for. In "42 (a) b) S 1" the state S follows it after one blank.
  const size_t close = line.rfind(')');
  // A line too short to hold a state leaves the answer of kill() standing.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}
