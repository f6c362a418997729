/*
 * Creates scratch folders and FITS files for image tests, and edits finished FITS headers as plain
 * bytes. The header helpers load the whole file and step through it in 80-byte cards, so they need
 * a file that is already closed, as WriteFits leaves it.
 */
#include "support/imageio/RonchiImageFixtures.h"

#include <fitsio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

TTempFolder::TTempFolder() {
  // mkdtemp overwrites the six X in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "ronchi-imageio-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempFolder::~TTempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

void Check(int status, const char* what) {
  if (status == 0) return;
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  throw std::runtime_error(std::string("cfitsio ") + what + ": " + text);
}

}  // namespace

void WriteFits(const std::string& path, const TFitsFixture& f) {
  int status = 0;
  fitsfile* fptr = nullptr;
  const std::string name = "!" + path;  // "!" lets cfitsio overwrite
  fits_create_file(&fptr, name.c_str(), &status);
  Check(status, "create");
  std::vector<long> axes = f.Axes;
  // cfitsio calls return at once when status is already non-zero, so the one Check after a group
  // reports its first error.
  fits_create_img(fptr, f.BitPix, int(axes.size()), axes.data(), &status);
  if (f.WriteScaling) {
    fits_update_key_dbl(fptr, "BSCALE", f.BScale, -15, nullptr, &status);
    fits_update_key_dbl(fptr, "BZERO", f.BZero, -15, nullptr, &status);
  }
  for (const auto& [key, value] : f.Strings)
    fits_update_key_str(fptr, key.c_str(), value.c_str(), nullptr, &status);
  for (const auto& [key, value] : f.Integers) {
    LONGLONG v = value;
    fits_update_key(fptr, TLONGLONG, key.c_str(), &v, nullptr, &status);
  }
  for (const std::string& card : f.Records) fits_write_record(fptr, card.c_str(), &status);
  Check(status, "keywords");
  // Must precede the write. Raw stores Values without scaling; otherwise they are physical and
  // cfitsio stores (value - BZero) / BScale, so 40000 with BZero 32768 and BScale 1 is stored as
  // 7232.
  if (f.Raw)
    fits_set_bscale(fptr, 1, 0, &status);
  else
    fits_set_bscale(fptr, f.BScale, f.BZero, &status);
  if (!f.Values.empty()) {
    std::vector<double> values = f.Values;
    fits_write_img(fptr, TDOUBLE, 1, LONGLONG(values.size()), values.data(), &status);
  }
  Check(status, "write");
  fits_close_file(fptr, &status);
  Check(status, "close");
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

void ReplaceCard(const std::string& path, const std::string& keyword, const std::string& card) {
  std::string bytes = ReadFileBytes(path);
  for (size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    std::string key = bytes.substr(at, 8);
    // For a blank keyword npos + 1 wraps to 0, which erases the whole key.
    key.erase(key.find_last_not_of(' ') + 1);
    if (key == "END") break;
    if (key == keyword) {
      std::string padded = card;
      // Also cuts a longer card to 80 characters, so the following cards keep their offsets.
      padded.resize(80, ' ');
      bytes.replace(at, 80, padded);
      WriteFileBytes(path, bytes);
      return;
    }
  }
  throw std::runtime_error("no card " + keyword);
}

long long EndCardOffset(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  // With four cards before it, END is found at 320.
  for (size_t at = 0; at + 80 <= bytes.size(); at += 80)
    if (bytes.compare(at, 8, "END     ") == 0) return (long long)at;
  return -1;
}
