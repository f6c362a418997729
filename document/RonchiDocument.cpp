/*
 * Keeps an image set, the notes from reading its file and the result of its analysis in step for
 * every front end. A file is read into a local set that is swapped in only when reading succeeds,
 * and an edit drops the result and tells the listener. An analysis starts with PrepareRun, is
 * carried out on the run object and ends with FinishRun, which makes the result current; until
 * then SaveProtocol and ExportWft throw.
 */
#include "document/RonchiDocument.h"

#include <filesystem>
#include <stdexcept>

#include "core/RonchiText.h"
#include "report/RonchiWftExport.h"

namespace fs = std::filesystem;

const char TRonchiDocument::kNoCurrentResult[] =
    "No current result: the set or its settings changed since the analysis - press Analyze.";

// The run object exists from the start and is never replaced, so run_ is dereferenced without a
// null test.
TRonchiDocument::TRonchiDocument() : run_(std::make_unique<TRonchiAnalysisRun>()) {}
TRonchiDocument::~TRonchiDocument() = default;

void TRonchiDocument::Changed() const {
  if (onChanged_) onChanged_();
}

bool TRonchiDocument::Open(const std::string& path, std::string& errorText) {
  TRonchiImageSet read;
  std::vector<TRonchiSetFileNote> notes;
  if (!LoadFromFile(read, path, errorText, notes)) return false;
  // What the set keeps of its images is the front end's choice, not the file's.
  read.KeepImages = Set.KeepImages;
  read.KeepPreviews = Set.KeepPreviews;
  Set = std::move(read);
  notes_ = std::move(notes);
  SetFileName = path;
  modified_ = false;
  // ClearResult may itself call the listener, so the set, notes, name and flag are already the new
  // ones here.
  ClearResult();
  Changed();
  return true;
}

bool TRonchiDocument::Save(const std::string& path, std::string& errorText) {
  try {
    SaveToFile(Set, path);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
  // The notes are those of the file as it is now: what was written is read back.
  TRonchiImageSet check;
  std::vector<TRonchiSetFileNote> notes;
  std::string ignored;
  // A failed reading back does not fail the save: the notes stay the earlier ones and the reason
  // is dropped.
  if (LoadFromFile(check, path, ignored, notes)) notes_ = std::move(notes);
  SetFileName = path;
  modified_ = false;
  Changed();
  return true;
}

bool TRonchiDocument::HasErrors() const { return HasSetFileErrors(notes_); }

std::vector<std::string> TRonchiDocument::NoteLines() const {
  std::vector<std::string> lines;
  for (const TRonchiSetFileNote& note : notes_)
    lines.push_back(note.Place + ": " + (note.Error ? "error" : "warning") + ": " + note.Message);
  return lines;
}

// Counts all errors but quotes only the first: three errors and two warnings give the first
// error's text and "(and 2 more error(s), listed above)".
std::string TRonchiDocument::ErrorsStatus() const {
  int errors = 0;
  std::string first;
  for (const TRonchiSetFileNote& note : notes_)
    if (note.Error && errors++ == 0) first = note.Text();
  if (errors == 0) return "";
  std::string status = "Settings of the set not usable: " + first;
  if (errors > 1) status += StrFormat(" (and %d more error(s), listed above)", errors - 1);
  return status + " - see docs/set-file.md for every key.";
}

void TRonchiDocument::Edited() {
  modified_ = true;
  ClearResult();
  Changed();
}

bool TRonchiDocument::ApplySettings(const TRonchiSettingsFields& fields, std::string& errorText) {
  // The fields go into a copy, so a bad number halfway leaves the set's settings untouched.
  TRonchiSetSettings settings = Set.Settings;
  try {
    ReadSettingsFromWindow(fields, settings);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
  if (settings == Set.Settings) return true;
  Set.Settings = std::move(settings);
  Edited();
  return true;
}

bool TRonchiDocument::ImagesReady() const {
  bool any = false;
  for (const TRonchiImageEntry& e : Set.Items) {
    if (!e.Enabled) continue;
    if (!e.Analysed) return false;
    any = true;
  }
  // An image that is switched off does not hold the set back, but a reference that is switched off
  // does.
  return any && Set.Count() > 0 && Set.Item(Set.RefIndex).Enabled;
}

std::string TRonchiDocument::NotAnalysedList() const {
  if (ImagesReady()) return "";
  std::string text;
  for (const TRonchiImageEntry& e : Set.Items)
    if (e.Enabled && !e.Analysed) {
      text += ' ';
      text += fs::path(e.File).filename().string();
      text += ": ";
      text += e.Message;
      text += ';';
    }
  // With every image switched off this message already appears, which leaves the text below for a
  // set without images.
  if (Set.Count() > 0 && !Set.Item(Set.RefIndex).Enabled) text += " the reference image is switched off;";
  if (text.empty()) text = " no image in use";
  return text;
}

std::string TRonchiDocument::SettingsRefusal() const {
  if (HasErrors()) return ErrorsStatus();
  if (const std::string error = CheckSetSettings(Set.Settings); !error.empty())
    return "Settings of the set not usable: " + error;
  return "";
}

std::string TRonchiDocument::AnalyseRefusal() const {
  if (const std::string refusal = SettingsRefusal(); !refusal.empty()) return refusal;
  if (!ImagesReady()) return "Images of the set not analysed:" + NotAnalysedList();
  return "";
}

bool TRonchiDocument::PrepareRun(bool validate, std::string& errorText) {
  if (const std::string refusal = SettingsRefusal(); !refusal.empty()) {
    errorText = refusal;
    return false;
  }
  // Dropped before Prepare, so a set that cannot be fitted ends without a current result, while
  // refused settings return earlier and keep it.
  ClearResult();
  return run_->Prepare(Set, SetFileName, validate, errorText);
}

std::string TRonchiDocument::FinishRun(double durationSeconds) {
  const std::string status = run_->Finish(Set, durationSeconds);
  current_ = run_->HasResult;
  Changed();
  return status;
}

// Only the flag falls: the run object keeps its data, and ResultCurrent then blocks the outputs.
// The listener hears of it only when a current result was lost, so Edited notifies twice in that
// case.
void TRonchiDocument::ClearResult() {
  const bool had = current_;
  current_ = false;
  if (had) Changed();
}

TProtocolPdfResult TRonchiDocument::SaveProtocol(const std::string& textPath, const TProtocolFilePictures& extraPictures,
                                                 bool pdf) const {
  if (!ResultCurrent()) throw std::runtime_error(kNoCurrentResult);
  if (pdf) return SaveProtocolFilesWithPdf(textPath, *run_, extraPictures);
  TProtocolPdfResult result;
  // A write failure here comes back in ErrorText, whereas a result that is not current throws
  // above.
  try {
    SaveProtocolFiles(textPath, *run_, extraPictures);
    result.Ok = true;
  } catch (const std::exception& e) {
    result.ErrorText = e.what();
  }
  return result;
}

std::string TRonchiDocument::ExportWft(const std::string& path) const {
  if (!ResultCurrent()) throw std::runtime_error(kNoCurrentResult);
  // Replaces whatever follows the last dot: "mirror.v2" becomes "mirror.wft", so the returned name
  // can differ from the given one.
  const std::string file = fs::path(path).replace_extension(".wft").string();
  ExportRonchiWft(file, run_->Result, run_->Instrument);
  return file;
}

bool TRonchiDocument::OpenReference(const std::string& path, std::string& errorText) {
  TRonchiStoredResult reference;
  if (!ReadStoredResult(path, reference, errorText)) return false;
  if (reference.Terms.empty()) {
    errorText = path + ": the result holds no measured term to compare with";
    return false;
  }
  run_->Reference = std::move(reference);
  Changed();
  return true;
}

void TRonchiDocument::ClearReference() {
  if (!run_->Reference) return;
  run_->Reference.reset();
  Changed();
}
