#pragma once
// The job contract with the suite launcher, without widgets: the options of
// a job on the command line, and the files in the job's output folder that
// the launcher reads (status.ini, result.ini) or writes (the stop file).

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

struct TVexoContract {
  bool Active = false;     // a job file or an output folder was given
  std::string JobFile;     // "--job=", made absolute; the job's set file (or one image)
  std::string OutDir;      // "--out=", made absolute, ending with "/"; empty when not given
  bool Batch = false;      // "--batch" given
  bool Setup = false;      // "--setup" given and "--batch" not given
  std::int32_t ParentPid = 0;  // "--parent-pid="; 0 when missing or not a number
  bool operator==(const TVexoContract&) const = default;
};

// The contract of a command line (the arguments after the program name).
// Options with a value are NAME=VALUE; matching is exact and case-sensitive,
// later occurrences overwrite earlier ones, "--out=" with an empty value is
// ignored. Other arguments are left alone.
TVexoContract ParseContract(const std::vector<std::string>& arguments);

// What is wrong with the job options of a command line, empty when nothing:
// "--parent-pid" must be a positive whole number (the last occurrence counts,
// as in ParseContract).
std::string ContractArgumentError(const std::vector<std::string>& arguments);

// The content of result.ini.
struct TVexoContractResult {
  std::string Module;
  std::string Version;
  std::string Status = "failed";  // "ok", "failed" or "stopped"
  std::string Reliability;        // the reliability class name; empty when failed
  std::string Warnings;           // line breaks are written as " | "
  double WavelengthNm = std::numeric_limits<double>::quiet_NaN();
  double DiameterMm = std::numeric_limits<double>::quiet_NaN();
  std::int32_t Surface = 0;
  double RmsNm = std::numeric_limits<double>::quiet_NaN();
  double PvNm = std::numeric_limits<double>::quiet_NaN();
  double Strehl = std::numeric_limits<double>::quiet_NaN();
  double RmsUncNm = std::numeric_limits<double>::quiet_NaN();
  std::string Set;       // the job file
  std::string Wft;       // file name relative to the folder
  std::string Protocol;  // file name relative to the folder
  bool operator==(const TVexoContractResult&) const = default;
};

// A new record: Module and Version as given, Status "failed", every number
// NaN (written as empty), Surface 0, the other texts empty.
TVexoContractResult NewContractResult(const std::string& module, const std::string& version);

// Writes status.ini into Folder (created when missing): [Status] with Phase,
// Percent, Error (line breaks as " | ") and the local Time. Nothing for an
// empty Folder; errors are ignored. The file is replaced whole through a
// temporary file, so a reader never sees half of it.
void WriteStatus(const std::string& folder, const std::string& phase, int percent, const std::string& error);

// The texts of status.ini and result.ini with the local time of now.
std::string StatusIniText(const std::string& phase, int percent, const std::string& error);
std::string ResultIniText(const TVexoContractResult& result);

// Writes result.ini into Folder (created when missing) through result.ini.tmp,
// flushed to disk and moved over result.ini. Numbers in general format with
// 10 significant digits and "." (NaN and infinities empty). False with
// "cannot write FOLDER/result.ini.tmp" or "cannot replace FOLDER/result.ini"
// in ErrorText.
bool WriteResultIni(const std::string& folder, const TVexoContractResult& result, std::string& errorText);

// The file "stop" exists in Folder (false for an empty Folder).
bool StopFileExists(const std::string& folder);

// The process Pid exists and has not ended: false for Pid < 1, for a pid no
// process has, and for a zombie (ended, not yet reaped). A process of another
// user counts as alive.
bool IsProcessAlive(std::int64_t pid);
