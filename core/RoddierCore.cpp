#include "core/RoddierCore.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include <sys/mman.h>

void AdviseLargePages(void* data, size_t bytes) {
  constexpr uintptr_t kPage = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

TComplexImage CreateComplexImage(int width, int height) {
  if (width < 0 || height < 0) throw std::runtime_error("Negative complex image dimension.");
  return TComplexImage(height, width);
}

std::string StrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(size_t(length));
    std::vsnprintf(text.data(), size_t(length) + 1, format, args);
  }
  va_end(args);
  return text;
}

std::string RegularFileProblem(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_regular_file(status)) return "";
  if (!fs::exists(status)) return "File not found: " + path;
  if (fs::is_directory(status)) return path + " is a folder";
  return path + " is not a regular file";
}

std::string ExecutablePath() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}
