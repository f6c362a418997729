#pragma once
// Reading the text files that the programs write, for tests.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

// The whole file as it is on disk; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// KEY=VALUE lines of an INI file (sections ignored; keys are unique in the job files).
inline std::map<std::string, std::string> IniValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Runs a shell command, collects what it prints into Output and returns its
// wait status (pclose), or -1 when it could not be started.
inline int RunCapture(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return pclose(pipe);
}
