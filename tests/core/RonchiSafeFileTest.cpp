/*
 * Checks that replacing a file is all or nothing: the writer fills a ".tmp" file beside the
 * target, which takes the target's place only on success.
 */
#include "core/RonchiSafeFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/imageio/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, not as
// an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// A writer that fails, reports no file or throws leaves the old file as it
// was and no temporary behind; a writer that succeeds replaces it.
TEST(RonchiSafeFile, WriterFailuresKeepTheOldFile) {
  TScratchFolder folder("safe-file");
  const std::string path = folder.File("picture.png");
  WriteFileReplacing(path, "old");
  struct TCase {
    const char* Name;
    std::function<bool(const std::string&, std::string&)> Write;
    const char* Message;
  };
  // An empty reason falls back to "write failed". The third writer returns true, because
  // fs::remove reports a deletion, so the missing file must be noticed separately.
  const TCase cases[] = {
      {"fails", [](const std::string&, std::string& reason) { reason = "codec failed"; return false; },
       ": codec failed"},
      {"fails silently", [](const std::string&, std::string&) { return false; }, ": write failed"},
      {"removes its file",
       [](const std::string& t, std::string&) { return fs::remove(t); }, ": the writer left no file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      ReplaceFileWith(path, c.Write);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write " + path + ".tmp" + c.Message);
    }
    EXPECT_EQ(ReadAll(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  // The writer's exception arrives with its own type, not turned into a runtime_error, and the
  // temporary is still removed.
  EXPECT_THROW(ReplaceFileWith(path, [](const std::string&, std::string&) -> bool { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The stream is a temporary object that closes before the lambda returns, so the text is written
  // out before the file is moved.
  ReplaceFileWith(path, [](const std::string& t, std::string&) { return bool(std::ofstream(t) << "new"); });
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}
