#pragma once
// The analysis document: what the user works on, shared by the window, the
// command line and the suite jobs. It owns the image set with its settings,
// the reading notes of the set file it came from, the run object with the
// last result, and whether that result still belongs to the set. Every
// front end opens, edits, checks, runs and writes through it, so the rules
// (strict reading, a result discarded by every edit the fit would see, no
// output of a result that is not current) live in one place.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetFile.h"
#include "imageset/RonchiSettings.h"
#include "report/RonchiAnalysisRun.h"
#include "report/RonchiProtocolFiles.h"

class TRonchiDocument {
 public:
  TRonchiDocument();
  ~TRonchiDocument();
  TRonchiDocument(const TRonchiDocument&) = delete;
  TRonchiDocument& operator=(const TRonchiDocument&) = delete;

  // The set. Code that changes it calls Edited (or one of the edit
  // functions below) afterwards.
  TRonchiImageSet Set;
  // The set file last opened or saved; empty while the set has none.
  std::string SetFileName;

  // Reads a set file as the command line does: on success the set is
  // replaced, Notes hold what the reader did not take as written (errors and
  // warnings with file and line), the result is gone and the set counts as
  // saved. On failure ErrorText tells why and nothing changes.
  bool Open(const std::string& path, std::string& errorText);
  // Writes the set to Path; afterwards it is the set's file, its notes are
  // those of reading it back, and the set counts as saved. False with the reason.
  bool Save(const std::string& path, std::string& errorText);

  const std::vector<TRonchiSetFileNote>& Notes() const { return notes_; }
  bool HasErrors() const;
  // One line per note: "set.ronchiset:12: error: MESSAGE".
  std::vector<std::string> NoteLines() const;
  // "Settings of the set not usable: FIRST ERROR (and N more error(s), listed
  // above) - see docs/set-file.md for every key."; empty without errors.
  std::string ErrorsStatus() const;

  // Something the fit sees has changed (images, their entries, settings):
  // the result is no longer current and the set has unsaved changes.
  void Edited();
  // The set differs from its file (or has none) since it was opened or saved.
  bool Modified() const { return modified_; }
  // Takes the window's settings fields into the set. A change of any value
  // counts as an edit; unchanged values leave the result current. False with
  // the message of the first field that is not a valid number.
  bool ApplySettings(const TRonchiSettingsFields& fields, std::string& errorText);

  // Every enabled image analysed, at least one enabled, the reference enabled.
  bool ImagesReady() const;
  // " NAME: message;" per enabled image not analysed, " the reference image is
  // switched off;", or " no image in use" (empty when ImagesReady).
  std::string NotAnalysedList() const;
  // The set may be analysed: images ready and no error in the set file's notes.
  bool CanAnalyse() const { return ImagesReady() && !HasErrors(); }
  // Why the set cannot be analysed whatever its images: the set file's
  // errors (ErrorsStatus), else "Settings of the set not usable: " and the
  // first setting out of its range; empty when the settings are usable.
  // Checked before any image is measured.
  std::string SettingsRefusal() const;
  // Why Analyze refuses: the settings (SettingsRefusal) first, then the
  // images; empty when it may start.
  std::string AnalyseRefusal() const;

  // The run object of the last and the next analysis.
  TRonchiAnalysisRun& Run() { return *run_; }
  const TRonchiAnalysisRun& Run() const { return *run_; }
  // Checks the set and prepares the run (the worker is not started): false
  // with the reason when the settings are refused (SettingsRefusal) or the
  // set cannot be fitted.
  bool PrepareRun(bool validate, std::string& errorText);
  // Takes the finished run over (marks the sides the fit chose) and returns
  // its status line; the result is current when the run has one.
  std::string FinishRun(double durationSeconds);
  // A result exists and belongs to the set as it is now.
  bool ResultCurrent() const { return current_ && run_->HasResult; }
  // The result is dropped (an edit, or a new run starting).
  void ClearResult();

  // Since last time: an earlier result of the optic (ReadStoredResult: a
  // result.json, a .wft of this program or of DFTFringe, or a result
  // folder) as the reference that the protocol of every result compares
  // with. It is not part of the set: edits and runs keep it, ClearReference
  // drops it. On failure ErrorText tells why and the reference stays as it was.
  bool OpenReference(const std::string& path, std::string& errorText);
  void ClearReference();
  // The reference, or null.
  const TRonchiStoredResult* Reference() const { return run_->Reference ? &*run_->Reference : nullptr; }

  // Outputs of the current result; each throws std::runtime_error with
  // kNoCurrentResult when the result is not current.
  static const char kNoCurrentResult[];
  // The protocol text file set (pictures, and the PDF when Pdf) for TextPath.
  TProtocolPdfResult SaveProtocol(const std::string& textPath, const TProtocolFilePictures& extraPictures, bool pdf) const;
  // The corrected map as a DFTFringe .wft file at Path (its extension made
  // ".wft"); returns the path written.
  std::string ExportWft(const std::string& path) const;

  // Called after every change of the set, its file, notes or result.
  void SetListener(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }

 private:
  void Changed() const;
  std::unique_ptr<TRonchiAnalysisRun> run_;
  std::vector<TRonchiSetFileNote> notes_;
  bool modified_ = false;
  bool current_ = false;
  std::function<void()> onChanged_;
};
