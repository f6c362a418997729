/*
 * Claims a directory no other live holder has by trying numbered names until one can be newly
 * created, and hands out paths inside it as strings.
 */
#pragma once
// A fresh folder under the system temp folder, removed with its contents on destruction.

#include <unistd.h>

#include <filesystem>
#include <string>

class TScratchFolder {
 public:
  explicit TScratchFolder(const std::string& tag = "vexo") {
    const auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      // create_directory returns false when the directory already exists, so a second folder with
      // the same tag in this process moves on to the next number.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TScratchFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  std::string Path() const { return path_.string(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};
