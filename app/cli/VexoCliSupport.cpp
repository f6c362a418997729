// Helpers the commands share.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/cli/VexoCli.h"
#include "core/RonchiParallel.h"

// Reports set file notes and an unusable RONCHI_THREADS: the notes are printed to standard error
// at once, the thread warning is returned as text, empty when there is nothing to say.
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
  const bool whole = !value.empty() && *end == '\0';
  // A number too large for long comes back as LONG_MAX, so the upper bound catches it too.
  if (whole && n >= 1 && n <= 64) return "";
  const int used = ParseThreadLimit(text, int(std::max(1u, std::thread::hardware_concurrency())));
  return StrFormat("warning: RONCHI_THREADS=\"%s\" is not a whole number from 1 to 64 - %d thread(s) used.",
                   value.c_str(), used);
}
