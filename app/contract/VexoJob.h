#pragma once
// The parts of a suite job and of a self-test run that need no window: the
// command line of the window program, the items of a test argument, and the
// files a job leaves in its output folder after a result or a failure.

#include <string>
#include <vector>

#include "app/contract/VexoContract.h"
#include "document/RonchiDocument.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocolFiles.h"

// The window program's own arguments. Suite options are read from the whole
// command line by ParseContract.
struct TVexoCommandLine {
  std::string TestArg;             // text after "--test="; empty when absent
  std::string TestSetArg;          // text after "--test-set="; empty when absent
  std::vector<std::string> Files;  // every other argument not starting with "-", in order
  bool operator==(const TVexoCommandLine&) const = default;
};
// Reads the arguments left to right (the program path excluded): a later test
// option replaces an earlier one, empty arguments and other options are skipped.
TVexoCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// A test argument split at ";" only: blanks do not separate, an empty item
// between two ";" counts, and an empty argument is one empty item.
std::vector<std::string> SplitTestArgs(const std::string& argument);
// Item I without surrounding blanks, or Default when there is no item I or it is empty.
std::string TestItem(const std::vector<std::string>& items, size_t i, const std::string& fallback);
// A number with "." or "," as decimal point; Fallback when the text is not one.
double TestNumber(const std::string& text, double fallback);
// A whole number; Fallback when the text is not one.
int TestInteger(const std::string& text, int fallback);

// The result record of the last result of Run for the job file SetFile:
// status "ok", reliability class, the fit's warnings, wavelength, aperture,
// corrected RMS and PV, the headline Strehl (when the wavelength is above 0), "wavefront.wft"
// and "protocol.txt".
TVexoContractResult JobResultOf(const TRonchiAnalysisRun& run, const std::string& setFile);

// The outputs of a successful job in Folder: status "writing" 90, the protocol
// file set "protocol.txt" (no PDF) with ExtraPictures, "wavefront.wft",
// result.ini, then status "done" 100. False with the reason (status "failed"
// 100 with it) at the first file that cannot be written.
bool WriteJobOutputs(const std::string& folder, const TRonchiAnalysisRun& run, const std::string& setFile,
                     const TProtocolFilePictures& extraPictures, std::string& reason);

// WriteJobOutputs for the document's result; refuses (false, the reason) a
// result that is not current.
bool WriteJobOutputs(const std::string& folder, const TRonchiDocument& document, const std::string& setFile,
                     const TProtocolFilePictures& extraPictures, std::string& reason);

// The end of a job without a result (exit code not 0): result.ini "stopped"
// for exit code 4, else "failed", with StatusLine and then every line of Notes
// as its warnings; then status.ini "stopped" or "failed" (with StatusLine as
// error), both 100.
void WriteJobFailure(const std::string& folder, int exitCode, const std::string& statusLine,
                     const std::string& setFile, const std::vector<std::string>& notes = {});
