#pragma once
// Replacing files safely: the new content goes to a temporary file in the
// same folder, is flushed to the disk and renamed over the old file, and the
// folder is flushed, so the file always holds the whole old or the whole new
// content, also when the program is killed or the disk is full.

#include <functional>
#include <string>
#include <string_view>

// Replaces Path with Content through Path + ".tmp" (a stale temporary, or a
// link planted in its place, is removed first; the new one is created
// exclusively, so nothing outside is written through it; an old file's
// permissions are kept). Throws std::runtime_error "cannot write TEMPORARY:
// REASON" or "cannot replace PATH: REASON"; the old file stays intact and no
// temporary is left behind.
void WriteFileReplacing(const std::string& path, std::string_view content);

// The same for writers that produce a file themselves (image codecs, PDF and
// FFTW writers): Write gets the temporary path and returns false with a
// reason on failure (the reason may stay empty: "write failed" is used).
void ReplaceFileWith(const std::string& path,
                     const std::function<bool(const std::string& temporary, std::string& reason)>& write);

// Flushes the directory entries of Folder to the disk (best effort: not
// every file system lets a folder be synced).
void SyncFolder(const std::string& folder);

// The move of the functions above; tests replace it to simulate a failing
// replacement (nullptr restores rename(2)).
using TRenameFunction = int (*)(const char* from, const char* to);
void SetRenameFunctionForTesting(TRenameFunction rename);
