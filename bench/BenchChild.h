#pragma once
// The thread budget is read once per process: benchmarks that compare
// thread counts run this same program again as a child process with
// RONCHI_THREADS set and read what the child prints. The peak memory of a
// case is that child's own (getrusage of the child itself), so the cases
// of one run do not mix their peaks.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Runs this program with RONCHI_THREADS = Threads and the further variable
// assignments Env ("NAME='value' ..."); returns its standard output, empty
// when it could not be started or failed.
inline std::string RunSelfWithThreads(int threads, const std::string& env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "RONCHI_THREADS=" + std::to_string(threads) + " " + env + " '" + self + "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return {};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
  return pclose(child) == 0 ? output : std::string();
}

// The load average of the last minute (0 when unknown).
inline double LoadAverage() {
  double load[3] = {0, 0, 0};
  return getloadavg(load, 3) > 0 ? load[0] : 0;
}

// What a process (or a part of its run) cost: CPU seconds in user and
// system mode and the peak resident memory, MB (2^20 bytes).
struct TProcessCost {
  double User = 0, System = 0, PeakMB = 0;
};

inline double Seconds(const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

// The cost of this process so far; the peak is the highest resident set
// since it started (ru_maxrss, kB on Linux).
inline TProcessCost ProcessCost() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {Seconds(usage.ru_utime), Seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
}

// The resident memory of this process now, MB.
inline double ResidentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}
