#pragma once
// Test fixtures for the image loaders: a temporary folder, FITS files written
// by cfitsio (an independent writer), and byte-level damage of written files.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A fresh folder under the system temporary folder, removed with its contents
// on destruction.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What WriteFits writes: a primary image with the given axes and samples
// (first axis fastest, i.e. row after row, planes after each other).
struct TFitsFixture {
  int BitPix = 16;
  std::vector<long> Axes;      // NAXIS1, NAXIS2[, NAXIS3]
  std::vector<double> Values;  // physical values; with Raw the stored numbers
  bool Raw = false;            // store Values without applying BSCALE/BZERO
  bool WriteScaling = false;   // write the BSCALE and BZERO keywords
  double BScale = 1, BZero = 0;
  std::vector<std::pair<std::string, std::string>> Strings;   // string keywords
  std::vector<std::pair<std::string, long long>> Integers;    // integer keywords
  std::vector<std::string> Records;                           // whole cards as written
};

// Writes the file with cfitsio (overwriting); throws std::runtime_error with
// cfitsio's status text on failure.
void WriteFits(const std::string& path, const TFitsFixture& fixture);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Overwrites the header card whose keyword is Keyword with Card (padded to 80
// characters); throws when the keyword is not in the header.
void ReplaceCard(const std::string& path, const std::string& keyword, const std::string& card);

// Byte offset of the END card, or -1.
long long EndCardOffset(const std::string& path);
