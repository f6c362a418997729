#pragma once
// The memory budget of loading and measuring images: how many bytes the
// images in flight (being decoded and measured at the same time) may take
// together. Loops over images start no more of them at once than the budget
// holds, whatever the thread count, so the peak does not grow with the
// number of processors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Environment variable that overrides the budget: a whole number of
// megabytes (2^20 bytes), for example RONCHI_MEMORY_MB=2048.
constexpr char kMemoryBudgetVariable[] = "RONCHI_MEMORY_MB";
// Share of the physical memory taken when the variable is absent or invalid.
constexpr double kDefaultMemoryShare = 0.25;

// The machine's physical memory, bytes (0 when the system does not say).
std::uint64_t PhysicalMemoryBytes();

// The rule behind MemoryBudgetBytes: Text is the variable's value or
// nullptr; a whole number of megabytes from 1 on gives that many
// megabytes, anything else a quarter of PhysicalMemory (2 GB when that
// is 0).
std::uint64_t ParseMemoryBudget(const char* text, std::uint64_t physicalMemory);

// The budget in bytes from RONCHI_MEMORY_MB and the physical memory.
std::uint64_t MemoryBudgetBytes();

// The warning for a RONCHI_MEMORY_MB that is set but not a whole number of
// megabytes from 1 on, with the budget used instead; empty when it is
// absent or valid.
std::string MemoryVariableWarning();

// How many of the jobs with these byte costs may run at once within the
// budget: the largest k for which the k largest costs together fit, at
// least 1 (a job larger than the whole budget still runs, alone), at most
// the number of jobs.
int JobsWithinBudget(const std::vector<std::uint64_t>& costs, std::uint64_t budget);

// Under a limit of the address space (ulimit -v), keeps the C library from
// reserving a heap of its own for every thread (64 MB of address space each
// with glibc), which would use up the limit before the images do and leave
// a new thread without room for its thread-local data (glibc then aborts).
// Threads share few heaps instead. Does nothing without such a limit or on
// other C libraries. Call once at program start, before threads are made.
void ShareHeapsUnderAddressLimit();

// Blocks from this size on are mapped for themselves and given back to the
// system as soon as they are freed.
constexpr std::size_t kReturnedBlockBytes = std::size_t(4) << 20;
// Fixes the C library's threshold for blocks mapped for themselves at
// kReturnedBlockBytes (with glibc; elsewhere nothing). glibc otherwise raises
// it after each freed large block up to 32 MB, and the per-thread buffers of
// the image loops below that then stay resident in every thread's heap
// after their loop, a share of the peak that grows with the thread count.
// Call once at program start, beside ShareHeapsUnderAddressLimit.
void ReturnLargeBlocksAtOnce();

// Gives the free memory of the C library's heaps back to the system (with
// glibc, every thread's heap; elsewhere nothing). The buffers of a large
// image's loops, freed in the heaps of the threads that made them, would
// otherwise stay resident until those threads allocate again. Takes a few
// milliseconds: call it between large steps, not inside loops.
void ReturnFreeMemory();
