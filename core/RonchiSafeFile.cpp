/*
 * Puts new content in place of a file by way of a sibling named path + ".tmp". WriteFileReplacing
 * fills that temporary itself, ReplaceFileWith lets a callback fill it; both flush it to the disk
 * before Commit moves it over the target, so the name changes over only to finished data. A
 * failure up to the move removes the temporary and throws. The rename pointer is the one piece of
 * state kept between calls; it has no lock, so set it before other threads write.
 */
#include "core/RonchiSafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

TRenameFunction gRename = nullptr;

std::string Reason(int error) { return std::strerror(error); }

std::string FolderOf(const std::string& path) {
  // A bare name such as "a.txt" has an empty parent path, which open would refuse; it becomes ".".
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// Flushes the file at Path to the disk; 0 or an errno.
int SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Moves the finished Temporary over Path and flushes the folder; on failure
// the temporary is removed and the error thrown.
void Commit(const std::string& temporary, const std::string& path) {
  errno = 0;  // a replaced move may fail without setting it
  const int moved = gRename != nullptr ? gRename(temporary.c_str(), path.c_str())
                                       : std::rename(temporary.c_str(), path.c_str());
  if (moved != 0) {
    // Saved before unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + Reason(error != 0 ? error : EIO));
  }
  SyncFolder(FolderOf(path));
}

}  // namespace

void SetRenameFunctionForTesting(TRenameFunction rename) { gRename = rename; }

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void WriteFileReplacing(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  struct stat old {};
  const bool hasOld = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + Reason(errno));
  int error = 0;
  size_t done = 0;
  while (error == 0 && done < content.size()) {
    // A write may take fewer bytes than asked: done advances by the count taken and the next round
    // sends the rest. A call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else if (n == 0) error = EIO;
    else done += size_t(n);
  }
  // The umask may have cut the 0666 given to open, so the old mode bits are set explicitly.
  if (error == 0 && hasOld) ::fchmod(fd, old.st_mode & 07777);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Some file systems report a delayed write error only on close; an earlier error keeps
  // precedence.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary + ": " + Reason(error));
  }
  Commit(temporary, path);
}

void ReplaceFileWith(const std::string& path,
                     const std::function<bool(const std::string& temporary, std::string& reason)>& write) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  // Claimed exclusively first, so that the writer never follows a planted link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + Reason(errno));
  ::close(fd);
  std::string reason;
  bool ok = false;
  try {
    ok = write(temporary, reason);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  struct stat written {};
  // lstat does not follow links, so a link left at the temporary's name is refused as well as a
  // missing file.
  if (ok && (::lstat(temporary.c_str(), &written) != 0 || !S_ISREG(written.st_mode))) {
    ok = false;
    reason = "the writer left no file";
  }
  if (ok) {
    if (const int error = SyncFile(temporary); error != 0) {
      ok = false;
      reason = Reason(error);
    }
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary + ": " + (reason.empty() ? "write failed" : reason));
  }
  Commit(temporary, path);
}
