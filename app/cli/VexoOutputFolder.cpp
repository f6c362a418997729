#include "app/cli/VexoOutputFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/RonchiSafeFile.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLockName[] = ".vexoronchi.lock";

std::string Reason(int error) { return std::strerror(error); }

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// The names in Folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

bool Exists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Staging folders of Dir are named ".NAME.vexo-staging-PID" beside it.
std::string StagingPrefix(const std::string& dir) {
  const fs::path p(dir);
  std::string name = ".";  // appended apart: g++ 12 warns falsely (-Wrestrict) about "." + string
  name += p.filename().string();
  name += ".vexo-staging-";
  return (p.parent_path() / name).string();
}

bool IsResultOrItsTemporary(const std::string& name);

// Puts back into Dir what a staging folder holds that Dir lacks (the
// folders and late files of the folder before an exchange), then removes
// the staging folder's result files, the temporaries of result files that
// a killed run was writing, and links. Used after a commit and for
// the leftovers of a killed run; a staging folder that still holds folders
// is left in place rather than deleting anything of the user's.
void Dissolve(const std::string& staging, const std::string& dir) {
  for (const std::string& name : Names(staging)) {
    const std::string from = Join(staging, name), to = Join(dir, name);
    if (IsResultOrItsTemporary(name) || Exists(to)) continue;
    if (IsDirectory(from) || ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
      std::rename(from.c_str(), to.c_str());
  }
  for (const std::string& name : Names(staging)) {
    const std::string path = Join(staging, name);
    if (!IsDirectory(path)) ::unlink(path.c_str());
  }
  ::rmdir(staging.c_str());
  SyncFolder(fs::path(dir).parent_path().string());
}

// A result file's name, or that of the temporary a result file is written
// through (NAME.tmp).
bool IsResultOrItsTemporary(const std::string& name) {
  constexpr std::string_view kTemporary = ".tmp";
  if (name.size() > kTemporary.size() && name.ends_with(kTemporary))
    return IsResultFileName(name.substr(0, name.size() - kTemporary.size()));
  return IsResultFileName(name);
}

// The directory exchange of Linux (renameat2 with RENAME_EXCHANGE); false
// with errno when the file system cannot do it.
bool ExchangeFolders(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool IsResultFileName(const std::string& name) {
  if (name == "result.ini" || name == "result.json" || name == "wavefront.wft") return true;
  if (name == "protocol.txt" || name == "protocol.pdf") return true;
  return name.rfind("protocol_", 0) == 0 && name.size() > 13 && name.compare(name.size() - 4, 4, ".png") == 0;
}

TVexoOutputFolder::~TVexoOutputFolder() {
  if (!staging_.empty()) Dissolve(staging_, dir_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TVexoOutputFolder::Open(const std::string& dir, std::string& message) {
  std::error_code ec;
  fs::path path = fs::absolute(dir, ec).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();  // a trailing separator
  // A link to a folder is followed: the exchange and the staging folder
  // beside it work on the folder itself, and the link stays as it is.
  if (fs::is_symlink(path, ec) && fs::is_directory(path, ec)) {
    const fs::path target = fs::canonical(path, ec);
    if (!ec) path = target;
  }
  dir_ = path.string();
  fs::create_directories(dir_, ec);
  if (!IsDirectory(dir_)) {
    message = "Cannot create the output folder " + dir_ + ": " + (ec ? ec.message() : Reason(ENOTDIR)) + ".";
    return false;
  }
  const std::string lockPath = Join(dir_, kLockName);
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    message = "Cannot write into the output folder " + dir_ + ": " + Reason(errno) + ".";
    return false;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    const ssize_t n = ::pread(lockFd_, text, sizeof text - 1, 0);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    ::close(lockFd_);
    lockFd_ = -1;
    message = "The output folder " + dir_ + " is in use by another analysis" +
              (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
              "; wait for it to end or choose another folder.";
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    message = "Cannot write into the output folder " + dir_ + ": " + Reason(errno) + ".";
    return false;
  }
  // The lock file may be old: a file created now shows that the folder takes new files.
  const std::string probe = Join(dir_, ".vexoronchi-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    message = "Cannot write into the output folder " + dir_ + ": " + Reason(errno) + ".";
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  // The result is staged beside the folder: a parent that takes no new
  // folder would only show at the end of the run.
  const std::string trial = StagingPrefix(dir_) + std::to_string(::getpid());
  if (!Exists(trial)) {
    if (::mkdir(trial.c_str(), 0700) != 0) {
      message = "Cannot create the staging folder " + trial + ": " + Reason(errno) +
                " (the results are prepared beside the output folder; its parent folder must be writable).";
      return false;
    }
    ::rmdir(trial.c_str());
  }
  // With the lock held, a staging folder of this output folder is a killed run's.
  const std::string prefix = StagingPrefix(dir_);
  const std::string prefixName = fs::path(prefix).filename().string();
  for (const std::string& name : Names(fs::path(dir_).parent_path().string()))
    if (name.rfind(prefixName, 0) == 0) Dissolve(Join(fs::path(dir_).parent_path().string(), name), dir_);
  message.clear();
  return true;
}

bool TVexoOutputFolder::HasCompleteResult() const {
  std::FILE* f = std::fopen(Join(dir_, "result.ini").c_str(), "r");
  if (!f) return false;
  char line[256];
  bool ok = false;
  while (!ok && std::fgets(line, sizeof line, f)) ok = std::strncmp(line, "Status=ok", 9) == 0;
  std::fclose(f);
  return ok;
}

std::string TVexoOutputFolder::Stage(std::string& message) {
  if (!staging_.empty()) Dissolve(staging_, dir_);
  staging_ = StagingPrefix(dir_) + std::to_string(::getpid());
  if (Exists(staging_)) Dissolve(staging_, dir_);
  struct stat folder {};
  if (::mkdir(staging_.c_str(), 0700) != 0) {
    message = "Cannot create the staging folder " + staging_ + ": " + Reason(errno) + ".";
    staging_.clear();
    return {};
  }
  // The staging folder becomes the output folder: it gets the folder's owner and permissions.
  if (::stat(dir_.c_str(), &folder) == 0) {
    if (::chown(staging_.c_str(), folder.st_uid, folder.st_gid) != 0) {
      // Only the super-user may give files away; an ordinary user owns both anyway.
    }
    ::chmod(staging_.c_str(), folder.st_mode & 07777);
  }
  message.clear();
  return staging_;
}

bool TVexoOutputFolder::Commit(std::string& message) {
  if (staging_.empty()) {
    message = "Nothing staged to move into " + dir_ + ".";
    return false;
  }
  // Every file of the folder that is not a result file is linked into the
  // staging folder, so the exchange keeps it (status.ini, the stop and lock
  // files, the user's own files); folders are moved back afterwards.
  for (const std::string& name : Names(dir_)) {
    const std::string from = Join(dir_, name), to = Join(staging_, name);
    if (IsResultFileName(name) || IsDirectory(from) || Exists(to)) continue;
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0 && Exists(from)) {
      message = "Cannot move the result into " + dir_ + ": " + Reason(errno) + ".";
      return false;  // the destructor removes the staging folder; the old result stays
    }
  }
  SyncFolder(staging_);
  if (ExchangeFolders(staging_, dir_)) {
    Dissolve(staging_, dir_);
    staging_.clear();
    message.clear();
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EXDEV) {
    message = "Cannot move the result into " + dir_ + ": " + Reason(errno) + ".";
    return false;
  }
  // No exchange on this file system: the old result files go, then the new
  // ones are moved in, result.ini (which names the others) last.
  for (const std::string& name : Names(dir_))
    if (IsResultFileName(name) && !Exists(Join(staging_, name))) ::unlink(Join(dir_, name).c_str());
  std::vector<std::string> names = Names(staging_);
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != "result.ini"; });
  for (const std::string& name : names) {
    if (!IsResultFileName(name)) continue;
    if (std::rename(Join(staging_, name).c_str(), Join(dir_, name).c_str()) != 0) {
      message = "Cannot move " + name + " into " + dir_ + ": " + Reason(errno) + ".";
      return false;
    }
  }
  SyncFolder(dir_);
  Dissolve(staging_, dir_);
  staging_.clear();
  message.clear();
  return true;
}
