#pragma once
// The thread budget is read once per process: benchmarks that compare
// thread counts run this same program again as a child process with
// RONCHI_THREADS set and read what the child prints.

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
