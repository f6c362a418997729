// Helpers the commands share.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QImageReader>
#include <QString>

#include "app/cli/RonchiCli.h"
#include "core/RonchiParallel.h"
#include "imageio/VexoRasterLimits.h"

// Gives the commands their shared messages: set file notes go straight to standard error, while
// the thread and memory texts are returned as strings for the caller to print. SetMemoryStatus
// adds up the pixels of the enabled images to estimate the memory need.
void PrintSetFileNotes(const std::vector<TRonchiSetFileNote>& notes) {
  for (const TRonchiSetFileNote& note : notes)
    std::fprintf(stderr, "%s: %s: %s\n", note.Place.c_str(), note.Error ? "error" : "warning", note.Message.c_str());
}

std::string ThreadVariableWarning() {
  const char* text = std::getenv("RONCHI_THREADS");
  if (text == nullptr) return "";
  const std::string value = text;
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  // An empty value also leaves end at the terminator, so it is ruled out separately; "8x" stops at
  // the x and fails.
  const bool whole = !value.empty() && *end == '\0';
  if (whole && n >= 1 && n <= 64) return "";
  const int used = ParseThreadLimit(text, int(std::max(1u, std::thread::hardware_concurrency())));
  return StrFormat("warning: RONCHI_THREADS=\"%s\" is not a whole number from 1 to 64 - %d thread(s) used.",
                   value.c_str(), used);
}

// The test is a case-sensitive search for wording, so a reworded failure message would no longer
// be recognised here.
bool IsOutOfMemoryMessage(const std::string& message) {
  return message.find("Not enough memory") != std::string::npos ||
         message.find("Thread creation failed") != std::string::npos;
}

std::string SetMemoryStatus(const TRonchiImageSet& set, const std::string& what) {
  // Loaded images give their size; the others the size their header declares, where Qt reads it.
  double pixels = 0;
  int known = 0, enabled = 0;
  for (const TRonchiImageEntry& e : set.Items) {
    if (!e.Enabled) continue;
    ++enabled;
    double n = 0;
    if (e.Loaded && e.Raw.Red.Width > 0) {
      n = double(e.Raw.Red.Width) * double(e.Raw.Red.Height);
    } else {
      // Only the size is asked for, so the image is not decoded. An invalid size leaves n at 0:
      // the image counts as enabled but not as known, and the text then says "readable".
      const QSize size = QImageReader(QString::fromStdString(e.File)).size();
      if (size.isValid()) n = double(size.width()) * double(size.height());
    }
    if (n > 0) ++known;
    pixels += n;
  }
  std::string status = what;
  // At 34 bytes per pixel, two images of 4000 x 3000 give 24.0 megapixels and 816 MB.
  if (pixels > 0)
    status += StrFormat(" The %s%d image(s) hold %.1f megapixels and need about %.0f MB (about %g bytes per pixel).",
                        known < enabled ? "readable " : "", known, pixels / 1e6, pixels * kMeasureBytesPerPixel / 1e6,
                        kMeasureBytesPerPixel);
  return status + " Free memory, raise the limit (ulimit -v) or use fewer threads (--threads).";
}
