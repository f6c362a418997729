/*
 * Derives a byte budget from the environment variable or the physical memory, counts how many jobs
 * fit into it, and tunes glibc's heap so that freed memory goes back to the system. The budget and
 * its warning share WholeMegabytes, so they agree on which values are valid.
 */
#include "core/RonchiMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "core/RoddierCore.h"

namespace {

constexpr std::uint64_t kMegabyte = std::uint64_t(1) << 20;
// The budget when the system does not tell its memory.
constexpr std::uint64_t kFallbackBudget = std::uint64_t(2048) * kMegabyte;

// The megabytes of Text when it is a whole number from 1 on that fits.
std::optional<std::uint64_t> WholeMegabytes(const char* text) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // The upper bound, 2^44 - 1, keeps the later multiplication by 2^20 within 64 bits.
  if (errno != 0 || *end != '\0' || value < 1 || value > (~std::uint64_t(0)) / kMegabyte) return std::nullopt;
  return std::uint64_t(value);
}

}  // namespace

std::uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return std::uint64_t(pages) * std::uint64_t(pageSize);
}

std::uint64_t ParseMemoryBudget(const char* text, std::uint64_t physicalMemory) {
  if (const auto megabytes = WholeMegabytes(text)) return *megabytes * kMegabyte;
  if (physicalMemory == 0) return kFallbackBudget;
  return std::uint64_t(double(physicalMemory) * kDefaultMemoryShare);
}

std::uint64_t MemoryBudgetBytes() { return ParseMemoryBudget(std::getenv(kMemoryBudgetVariable), PhysicalMemoryBytes()); }

std::string MemoryVariableWarning() {
  const char* text = std::getenv(kMemoryBudgetVariable);
  if (text == nullptr || WholeMegabytes(text)) return "";
  return StrFormat("warning: %s=\"%s\" is not a whole number of megabytes from 1 on - %llu MB used (a quarter of the "
                   "memory).",
                   kMemoryBudgetVariable, text, (unsigned long long)(MemoryBudgetBytes() / kMegabyte));
}

int JobsWithinBudget(const std::vector<std::uint64_t>& costs, std::uint64_t budget) {
  std::vector<std::uint64_t> largest = costs;
  std::sort(largest.begin(), largest.end(), std::greater<>());
  int k = 0;
  std::uint64_t sum = 0;
  for (const std::uint64_t cost : largest) {
    // The first job is taken whatever its cost, so sum may exceed budget and the unsigned
    // difference wrap; the second test catches that. Costs 5, 3, 2 with budget 8 give 2 jobs.
    if (k > 0 && (cost > budget - sum || sum > budget)) break;
    sum += cost;
    ++k;
  }
  // Without any costs the result is still 1.
  return std::max(1, std::min(k, int(costs.size())));
}

void ShareHeapsUnderAddressLimit() {
#if defined(__GLIBC__)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
#endif
}

void ReturnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, int(kReturnedBlockBytes));
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // The argument 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}
