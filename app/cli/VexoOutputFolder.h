#pragma once
// The output folder of one analysis run as a transaction: locked against a
// second run, checked to be writable before any work, and the result files
// written into a staging folder beside it and swapped in at once, so that
// the folder holds the whole old or the whole new result at every moment
// (also when the run is killed). status.ini, the stop file and every file
// that is not a result file stay where they are.

#include <string>

// True for the names of the result files of a run: result.ini, result.json,
// wavefront.wft and the protocol file set (protocol.txt, protocol.pdf,
// protocol_*.png).
bool IsResultFileName(const std::string& name);

class TVexoOutputFolder {
 public:
  TVexoOutputFolder() = default;
  TVexoOutputFolder(const TVexoOutputFolder&) = delete;
  TVexoOutputFolder& operator=(const TVexoOutputFolder&) = delete;
  // Releases the lock and removes a staging folder that was not committed.
  ~TVexoOutputFolder();

  // Creates Dir when missing, takes its lock (the file ".vexoronchi.lock"
  // holding this process id, locked with flock) and clears what a killed run
  // left beside it. False with the message when the folder cannot be
  // created or written (with the reason) or another process holds the lock
  // (naming it).
  bool Open(const std::string& dir, std::string& message);

  // True when the folder holds the result of a successful run (result.ini
  // with Status=ok).
  bool HasCompleteResult() const;

  // A new, empty staging folder beside the output folder for the result
  // files of this run; empty with the message on failure.
  std::string Stage(std::string& message);

  // Makes the staged result files the folder's result: the old result files
  // go, the new ones come, in one step (a directory exchange; where the file
  // system cannot exchange, file by file with result.ini last). False with
  // the message; the old result then stays.
  bool Commit(std::string& message);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;      // the output folder, absolute
  std::string staging_;  // the staging folder of this run, "" when none
  int lockFd_ = -1;
};
