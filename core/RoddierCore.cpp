#include "core/RoddierCore.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/RonchiParallel.h"

void AdviseLargePages(void* data, size_t bytes) {
#if defined(__linux__)
  // The whole large pages inside the block are asked for, then the pages
  // are mapped at once, in pieces on the threads of the budget, which is
  // much cheaper than a fault per page on the first writes. Systems without
  // either leave the block as it is.
  const uintptr_t start = reinterpret_cast<uintptr_t>(data), stop = start + bytes;
  constexpr uintptr_t kLarge = uintptr_t(2) << 20, kSmall = 4096;
  const uintptr_t begin = (start + kLarge - 1) & ~(kLarge - 1), end = stop & ~(kLarge - 1);
#ifdef MADV_HUGEPAGE
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif
  const uintptr_t first = (start + kSmall - 1) & ~(kSmall - 1), last = stop & ~(kSmall - 1);
  if (last <= first) return;
  constexpr uintptr_t kPiece = uintptr_t(8) << 20;  // a multiple of the large page
  const uintptr_t base = first & ~(kPiece - 1);
  const int pieces = int((last - base + kPiece - 1) / kPiece);
  ParallelFor(pieces, [&](int i) {
    const uintptr_t a = std::max(first, base + uintptr_t(i) * kPiece), b = std::min(last, base + uintptr_t(i + 1) * kPiece);
    if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)bytes;
#endif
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
