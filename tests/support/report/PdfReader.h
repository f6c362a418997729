#pragma once
// PDF files read back with poppler-utils (pdfinfo, pdftotext, pdfimages), a
// reader independent of the writers under test.

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

// Output of a shell command; Status gets its exit status (-1 when it could not run).
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int code = ::pclose(pipe);
  if (status) *status = code;
  return out;
}

inline std::string ShellQuoted(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The value of one "Key:" line of pdfinfo, trimmed; empty when missing.
inline std::string PdfInfoField(const std::string& file, const std::string& key) {
  std::istringstream in(RunCommand("pdfinfo " + ShellQuoted(file)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) {
      const size_t start = line.find_first_not_of(' ', key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  return {};
}

inline int PdfPageCount(const std::string& file) {
  const std::string pages = PdfInfoField(file, "Pages");
  return pages.empty() ? -1 : std::stoi(pages);
}

// The text of page Page (1-based) in reading layout.
inline std::string PdfPageText(const std::string& file, int page) {
  const std::string p = std::to_string(page);
  return RunCommand("pdftotext -layout -f " + p + " -l " + p + " " + ShellQuoted(file) + " -");
}

// The pages that hold pictures, from pdfimages -list.
inline std::set<int> PdfPicturePages(const std::string& file) {
  std::istringstream in(RunCommand("pdfimages -list " + ShellQuoted(file)));
  std::set<int> pages;
  std::string line;
  std::getline(in, line);  // header
  std::getline(in, line);  // rule
  for (int page; in >> page; std::getline(in, line)) pages.insert(page);
  return pages;
}
