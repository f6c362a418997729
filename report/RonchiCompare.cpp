/*
 * Reads stored mirror test results and describes how two of them differ. ReadStoredResult picks
 * one of two parsers: ParseResultJson takes figures and terms over from JSON, while ParseWftResult
 * fits Zernike terms to a wavefront map and derives RMS, PV and Strehl itself. Both fill the same
 * TRonchiStoredResult, in nanometres, with NaN for what a source does not give. CompareResults
 * matches the terms of two such results by (n, m), and ComparisonLines turns the outcome into
 * text. ReadResultHistory gathers the results of a folder and its direct subfolders by date, for
 * HistoryLines to tabulate.
 */
#include "report/RonchiCompare.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "core/RoddierCore.h"
#include "core/RonchiText.h"
#include "fit/RonchiWavefront.h"
#include "fit/RonchiZernike.h"

namespace {

namespace fs = std::filesystem;

// Highest radial order of the decomposition of a .wft map.
constexpr int kWftOrder = 8;
// Stands for "not known" in results. It spreads through differences and std::hypot, so a change
// computed from an unknown value is itself unknown, and the text functions test with std::isfinite
// before they print such a field as "?" or "-".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small JSON reader: enough for the result file this program writes.
struct TJson {
  // Type says which of the value fields counts; the others keep their defaults. A fresh value is
  // Null.
  enum class TType { Null, Bool, Number, String, Array, Object } Type = TType::Null;
  bool Bool = false;
  double Number = 0;
  std::string String;
  std::vector<TJson> Items;
  std::map<std::string, TJson> Members;

  // Members is empty for anything but an object, so a lookup in a number or an array gives nullptr
  // too. The pointer refers into this value and lasts only as long as it does.
  const TJson* Find(const std::string& key) const {
    const auto it = Members.find(key);
    return it == Members.end() ? nullptr : &it->second;
  }
  // A member of the wrong type is treated like a missing one: "rms_nm": "12" gives the fallback,
  // not 12. StringOr and BoolOr follow the same rule.
  double NumberOr(const std::string& key, double fallback) const {
    const TJson* v = Find(key);
    return v && v->Type == TType::Number ? v->Number : fallback;
  }
  std::string StringOr(const std::string& key) const {
    const TJson* v = Find(key);
    return v && v->Type == TType::String ? v->String : std::string();
  }
  bool BoolOr(const std::string& key, bool fallback) const {
    const TJson* v = Find(key);
    return v && v->Type == TType::Bool ? v->Bool : fallback;
  }
};

// Recursive descent over the text with a single read position, pos_. Each reader leaves pos_ just
// behind what it consumed, and any syntax error throws through Fail with the byte reached.
class TJsonParser {
 public:
  // Only a reference to the text is kept, so the string must outlive the parser.
  explicit TJsonParser(const std::string& text) : text_(text) {}
  TJson Document() {
    TJson value = Value(0);
    Blank();
    // Anything but blanks after the first value makes the whole document invalid.
    if (pos_ != text_.size()) Fail();
    return value;
  }

 private:
  [[noreturn]] void Fail() const { throw std::runtime_error("not a JSON document (at byte " + std::to_string(pos_) + ")"); }
  void Blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Skips blanks before it looks, and these stay skipped when the character is not there. Callers
  // can therefore try one character after another.
  bool Take(char c) {
    Blank();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Moves on only after a full match, so Value can try "true", "false" and "null" in turn at the
  // same position. Near the end of the text the comparison sees a shorter piece and simply fails.
  bool Word(const char* word) {
    const size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  std::string String() {
    if (!Take('"')) Fail();
    std::string s;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\') {
        if (pos_ >= text_.size()) Fail();
        c = text_[pos_++];
        switch (c) {
          case 'n': s += '\n'; break;
          case 'r': s += '\r'; break;
          case 't': s += '\t'; break;
          case 'b': s += '\b'; break;
          case 'f': s += '\f'; break;
          case 'u': {
            if (pos_ + 4 > text_.size()) Fail();
            const unsigned code = unsigned(std::strtoul(text_.substr(pos_, 4).c_str(), nullptr, 16));
            pos_ += 4;
            if (code < 0x80) {
              s += char(code);
            } else if (code < 0x800) {
              s += char(0xC0 | (code >> 6));
              s += char(0x80 | (code & 0x3F));
            } else {
              s += char(0xE0 | (code >> 12));
              s += char(0x80 | ((code >> 6) & 0x3F));
              s += char(0x80 | (code & 0x3F));
            }
            break;
          }
          // Covers the escaped quote, backslash and slash, which stand for themselves.
          default: s += c;
        }
      } else {
        s += c;
      }
    }
    // The loop also ends when the text runs out; without a closing quote the string is incomplete.
    if (pos_ >= text_.size()) Fail();
    ++pos_;
    return s;
  }
  TJson Value(int depth) {
    // Bounds the recursion, so that deeply nested input ends in an exception rather than
    // exhausting the stack.
    if (depth > 64) Fail();
    Blank();
    if (pos_ >= text_.size()) Fail();
    // Starts as Null, which is why the branch for "null" below has nothing to do but consume the
    // word.
    TJson v;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      v.Type = TJson::TType::Object;
      // The empty object has to be handled first, because the loop expects a key in each pass.
      // That also makes a comma before the closing brace an error. Arrays work the same way.
      if (Take('}')) return v;
      do {
        Blank();
        const std::string key = String();
        if (!Take(':')) Fail();
        // When a key occurs twice, the later value replaces the earlier one.
        v.Members[key] = Value(depth + 1);
      } while (Take(','));
      if (!Take('}')) Fail();
    } else if (c == '[') {
      ++pos_;
      v.Type = TJson::TType::Array;
      if (Take(']')) return v;
      do v.Items.push_back(Value(depth + 1));
      while (Take(','));
      if (!Take(']')) Fail();
    } else if (c == '"') {
      v.Type = TJson::TType::String;
      v.String = String();
    } else if (Word("true")) {
      v.Type = TJson::TType::Bool;
      v.Bool = true;
    } else if (Word("false")) {
      v.Type = TJson::TType::Bool;
    } else if (Word("null")) {
    } else {
      // strtod stops by itself at the first character that cannot belong to the number, and at the
      // latest at the terminating zero of c_str().
      const char* start = text_.c_str() + pos_;
      char* end = nullptr;
      v.Number = std::strtod(start, &end);
      // end == start means that no number was found. The finite test turns away "nan" and "inf",
      // which strtod accepts, and overflowing input such as 1e999.
      if (end == start || !std::isfinite(v.Number)) Fail();
      v.Type = TJson::TType::Number;
      pos_ += size_t(end - start);
    }
    return v;
  }
  const std::string& text_;
  size_t pos_ = 0;
};

// Binary mode keeps the bytes as they are, without line end translation. An empty file gives an
// empty string; it is up to the parsers to reject it.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return s.str();
}

// Gives an empty string when the time cannot be read, so a missing date never makes a result
// unreadable.
std::string FileDate(const std::string& path) {
  std::error_code error;
  const auto stamp = fs::last_write_time(path, error);
  if (error) return {};
  // The file clock may have another epoch than the system clock, hence the conversion before
  // to_time_t, which also needs the system clock's own duration type.
  const auto system = std::chrono::file_clock::to_sys(stamp);
  return FormatLocalTime(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system)));
}

// Carries the RMS uncertainty over to the Strehl ratio to first order: the factor is the slope of
// exp(-(k rms)^2), which is -2 k^2 rms times the Strehl ratio. With a wavelength of 550 nm and an
// RMS of 20 +- 2 nm the slope is about 0.005 per nm, so the result is about 0.010.
double MarechalSigma(double rms, double rmsSigma, double wavelength) {
  if (!(wavelength > 0)) return kNaN;
  const double k = 2 * std::numbers::pi / wavelength;
  return std::abs(2 * k * k * rms * MarechalStrehl(rms, wavelength)) * rmsSigma;
}

// The RMS's 1-sigma from the terms': RMS = sqrt(sum c^2) of unit-RMS terms.
double RmsSigmaOfTerms(const std::vector<TRonchiStoredTerm>& terms, double rms) {
  // The slope of the RMS against one term is c / RMS, so the uncertainties add up as sqrt(sum (c
  // sigma)^2) / RMS. Terms of 3 +- 1 and 4 +- 1 with an RMS of 5 give sqrt(9 + 16) / 5 = 1. A zero
  // or NaN RMS gives 0 instead of a division by it.
  if (!(rms > 0)) return 0;
  double v = 0;
  for (const TRonchiStoredTerm& t : terms) v += std::pow(t.Value * t.Sigma, 2);
  return std::sqrt(v) / rms;
}

// True for the terms that describe the shape of the wavefront. Piston (n = 0), the two tilts (n =
// 1) and defocus (2, 0) are left out; astigmatism (2, +-2) stays in.
bool Decomposed(int n, int m) { return n >= 2 && !(n == 2 && m == 0); }

// Solves the symmetric positive definite A x = b (A n x n, row-major) by Cholesky.
std::vector<double> SolveSpd(std::vector<double> a, std::vector<double> b, int n) {
  for (int j = 0; j < n; ++j) {
    double d = a[size_t(j * n + j)];
    for (int k = 0; k < j; ++k) d -= a[size_t(j * n + k)] * a[size_t(j * n + k)];
    // A pivot that is not positive means that the samples cannot tell the modes apart. Written
    // this way round, the test also catches NaN.
    if (!(d > 0)) throw std::runtime_error("the pupil of the map is too small for its decomposition");
    d = std::sqrt(d);
    a[size_t(j * n + j)] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[size_t(i * n + j)];
      for (int k = 0; k < j; ++k) s -= a[size_t(i * n + k)] * a[size_t(j * n + k)];
      a[size_t(i * n + j)] = s / d;
    }
  }
  // Forward substitution with L, then backward with its transpose, both in place in b. Only the
  // lower triangle of a is read, and it now holds L.
  for (int i = 0; i < n; ++i) {
    double s = b[size_t(i)];
    for (int k = 0; k < i; ++k) s -= a[size_t(i * n + k)] * b[size_t(k)];
    b[size_t(i)] = s / a[size_t(i * n + i)];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[size_t(i)];
    for (int k = i + 1; k < n; ++k) s -= a[size_t(k * n + i)] * b[size_t(k)];
    b[size_t(i)] = s / a[size_t(i * n + i)];
  }
  return b;
}

std::string TermName(int n, int m) { return ZernikeModeName(n, m); }

}  // namespace

// Expects width and height on the first two lines, one map value per line after them, then keyword
// lines in any order. The map is fitted by least squares over the pupil, and the RMS and PV come
// from what remains after a second, smaller fit. Throws when the data cannot support this.
TRonchiStoredResult ParseWftResult(const std::string& text, const std::string& path) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(Trim(line));
  // Accepts a line only if the number takes up all of it and is finite; "12 abc" and an empty line
  // fail.
  const auto number = [&](const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end != s.c_str() && *end == '\0' && std::isfinite(v);
  };
  double w = 0, h = 0;
  // The limits are checked before the conversion to int and before the map is allocated, so a text
  // file of another kind cannot ask for a huge image.
  if (lines.size() < 2 || !number(lines[0], w) || !number(lines[1], h) || w < 2 || h < 2 || w > 4096 || h > 4096 ||
      w != std::floor(w) || h != std::floor(h))
    throw std::runtime_error(path + ": not a .wft wavefront file (no map size in its first two lines)");
  const int width = int(w), height = int(h);
  const size_t count = size_t(width) * size_t(height);
  if (lines.size() < 2 + count) throw std::runtime_error(path + ": the map of the .wft file ends early");
  TDoubleImage map(height, width);
  // With width 3 and height 2, value k = 4 goes to row 2 - 1 - 1 = 0 and column 1.
  for (size_t k = 0; k < count; ++k) {
    double v = 0;
    if (!number(lines[2 + k], v)) throw std::runtime_error(path + ": value " + std::to_string(k + 1) + " of the map is not a number");
    // The rows run from the last image row up to row 0.
    map[height - 1 - int(k / size_t(width))][int(k % size_t(width))] = v;
  }
  TRonchiStoredResult r;
  r.Path = path;
  r.Kind = ".wft";
  r.Date = FileDate(path);
  r.Conic = r.ConicSigma = kNaN;
  // Without an "outside" line the pupil is the largest centred circle that fits the map. The
  // obstruction starts with zero radii, which the pupil loop takes as no obstruction.
  double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0, rx = (std::min(width, height) - 1) / 2.0, ry = rx;
  double ox = cx, oy = cy, orx = 0, ory = 0;
  for (size_t k = 2 + count; k < lines.size(); ++k) {
    std::istringstream words(lines[k]);
    std::string a, b;
    words >> a;
    if (a == "outside" || a == "obstruction") {
      words >> b;
      double v[4];
      if (!(words >> v[0] >> v[1] >> v[2] >> v[3])) throw std::runtime_error(path + ": unreadable " + a + " ellipse");
      if (a == "outside") cx = v[0], cy = v[1], rx = v[2], ry = v[3];
      else ox = v[0], oy = v[1], orx = v[2], ory = v[3];
    } else if (a == "DIAM") {
      words >> r.ApertureMm;
    } else if (a == "ROC") {
      words >> r.RocMm;
    } else if (a == "Lambda") {
      words >> r.WavelengthNm;
    }
  }
  // The map values are multiplied by the wavelength to get nanometres, so nothing below works
  // without it.
  if (!(r.WavelengthNm > 0)) throw std::runtime_error(path + ": the .wft file gives no wavelength");
  if (!(rx > 1) || !(ry > 1)) throw std::runtime_error(path + ": the pupil ellipse of the .wft file is too small");
  TIntArray nList, mList;
  const int modes = ListZernikeModes(kWftOrder, nList, mList);
  std::vector<double> normal(size_t(modes * modes), 0.0), rhs(size_t(modes), 0.0), z(size_t(modes), 0.0);
  std::vector<std::pair<int, int>> pupil;
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      // Scales the ellipse to the unit circle on which the Zernike terms are defined. Samples
      // exactly on the outer rim or on the edge of the obstruction belong to the pupil.
      const double x = (col - cx) / rx, y = (row - cy) / ry;
      if (x * x + y * y > 1) continue;
      if (orx > 0 && ory > 0 && std::pow((col - ox) / orx, 2) + std::pow((row - oy) / ory, 2) < 1) continue;
      pupil.emplace_back(row, col);
      const double rho = std::hypot(x, y), theta = std::atan2(y, x);
      for (int j = 0; j < modes; ++j) z[size_t(j)] = ZernikeValue(nList[size_t(j)], mList[size_t(j)], rho, theta);
      const double v = map[row][col] * r.WavelengthNm;
      // Sums the normal equations sample by sample, so no matrix of all samples is stored. Only
      // the lower triangle is summed here; it is mirrored after the loop.
      for (int a = 0; a < modes; ++a) {
        rhs[size_t(a)] += z[size_t(a)] * v;
        for (int b = 0; b <= a; ++b) normal[size_t(a * modes + b)] += z[size_t(a)] * z[size_t(b)];
      }
    }
  // Asks for at least four samples per mode before the fit is tried.
  if (pupil.size() < size_t(4 * modes)) throw std::runtime_error(path + ": the pupil of the map is too small for its decomposition");
  for (int a = 0; a < modes; ++a)
    for (int b = a + 1; b < modes; ++b) normal[size_t(a * modes + b)] = normal[size_t(b * modes + a)];
  const std::vector<double> c = SolveSpd(normal, rhs, modes);
  for (int j = 0; j < modes; ++j)
    if (Decomposed(nList[size_t(j)], mList[size_t(j)]))
      r.Terms.push_back({nList[size_t(j)], mList[size_t(j)], c[size_t(j)], kNaN});  // a .wft carries no sigma
  // RMS and PV of the map without piston, tilt and defocus: the residual of
  // the least squares on those four terms alone (on an annulus they are not
  // orthogonal to the others).
  std::vector<int> removed;
  for (int j = 0; j < modes; ++j)
    if (!Decomposed(nList[size_t(j)], mList[size_t(j)])) removed.push_back(j);
  const int q = int(removed.size());
  std::vector<double> subNormal(size_t(q * q), 0.0), subRhs(size_t(q), 0.0);
  // The smaller system is a selection of rows and columns from the sums already made, so the pupil
  // need not be run through again to build it. Its solution p differs in general from the same
  // terms in c, since here the other modes are not fitted along.
  for (int a = 0; a < q; ++a) {
    subRhs[size_t(a)] = rhs[size_t(removed[size_t(a)])];
    for (int b = 0; b < q; ++b) subNormal[size_t(a * q + b)] = normal[size_t(removed[size_t(a)] * modes + removed[size_t(b)])];
  }
  const std::vector<double> p = SolveSpd(subNormal, subRhs, q);
  double sum = 0, sum2 = 0, lo = INFINITY, hi = -INFINITY;
  for (const auto& [row, col] : pupil) {
    const double x = (col - cx) / rx, y = (row - cy) / ry, rho = std::hypot(x, y), theta = std::atan2(y, x);
    double v = map[row][col] * r.WavelengthNm;
    for (int a = 0; a < q; ++a) {
      const int j = removed[size_t(a)];
      v -= p[size_t(a)] * ZernikeValue(nList[size_t(j)], mList[size_t(j)], rho, theta);
    }
    sum += v;
    sum2 += v * v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double mean = sum / double(pupil.size());
  // Rounding can make the difference slightly negative for a nearly flat residual; the clamp keeps
  // the square root from returning NaN.
  r.RmsNm = std::sqrt(std::max(0.0, sum2 / double(pupil.size()) - mean * mean));
  r.PvNm = hi - lo;
  r.Strehl = MarechalStrehl(r.RmsNm, r.WavelengthNm);
  r.RmsSigmaNm = r.StrehlSigma = kNaN;
  return r;
}

// Takes the stored figures as they are and computes only the uncertainties of RMS and Strehl.
// Apart from "modes", which must be an array, members may be missing: the fallbacks then apply.
TRonchiStoredResult ParseResultJson(const std::string& text, const std::string& path) {
  TJson doc;
  try {
    doc = TJsonParser(text).Document();
  } catch (const std::exception& e) {
    // Puts the path in front of the parser's message, which knows only the byte position.
    throw std::runtime_error(path + ": " + e.what());
  }
  const TJson* modes = doc.Find("modes");
  if (doc.Type != TJson::TType::Object || !modes || modes->Type != TJson::TType::Array)
    throw std::runtime_error(path + ": not a result file of this program (no \"modes\")");
  TRonchiStoredResult r;
  r.Path = path;
  r.Kind = "result.json";
  r.Date = doc.StringOr("result_time");
  if (r.Date.empty()) r.Date = FileDate(path);
  r.Reliability = doc.StringOr("reliability");
  r.WavelengthNm = doc.NumberOr("wavelength_nm", 0);
  r.ApertureMm = doc.NumberOr("aperture_mm", 0);
  r.RocMm = doc.NumberOr("roc_mm", 0);
  r.RmsNm = doc.NumberOr("rms_nm", kNaN);
  r.PvNm = doc.NumberOr("pv_nm", kNaN);
  r.Strehl = doc.NumberOr("strehl", kNaN);
  r.Conic = doc.NumberOr("conic_measured", kNaN);
  r.ConicSigma = doc.NumberOr("conic_sigma", kNaN);
  if (const TJson* zones = doc.Find("zones"); zones && zones->Type == TJson::TType::Object) {
    r.HasMirror = true;
    // The radius of curvature given with the zones takes precedence over the one at the top level.
    r.RocMm = zones->NumberOr("roc_mm", r.RocMm);
    r.AtCentre = doc.StringOr("test_geometry") == "centre";
    r.TargetConic = zones->NumberOr("target_conic", -1);
    r.SourceMoves = zones->BoolOr("source_moves", true);
    const TJson* list = zones->Find("zones");
    // Edges are taken only when the file says outright that no Couder mask was used; a missing
    // entry counts as a mask. The inner edge of the first zone and the outer edge of each zone are
    // stored, so three zones give four edges.
    if (!zones->BoolOr("couder_mask", true) && list && list->Type == TJson::TType::Array && !list->Items.empty()) {
      r.ZoneEdgesMm.push_back(list->Items.front().NumberOr("inner_mm", kNaN));
      for (const TJson& zone : list->Items) r.ZoneEdgesMm.push_back(zone.NumberOr("outer_mm", kNaN));
    }
  }
  for (const TJson& m : modes->Items) {
    // Terms not marked as measured are dropped, so the comparison shows them as one-sided rather
    // than as a value of zero.
    if (!m.BoolOr("measured", false)) continue;
    // A mode without "n" gets -1, which Decomposed rejects on the next line.
    const int n = int(m.NumberOr("n", -1)), mm = int(m.NumberOr("m", 0));
    if (!Decomposed(n, mm)) continue;
    double sigma = m.NumberOr("total_nm", kNaN);
    // Without a total uncertainty the two parts are combined as independent errors, a missing part
    // counting as 0: 3 and 4 give 5.
    if (!std::isfinite(sigma)) sigma = std::hypot(m.NumberOr("sigma_nm", 0), m.NumberOr("drop_sigma_nm", 0));
    r.Terms.push_back({n, mm, m.NumberOr("coefficient_nm", 0), sigma});
  }
  r.RmsSigmaNm = RmsSigmaOfTerms(r.Terms, r.RmsNm);
  r.StrehlSigma = MarechalSigma(r.RmsNm, r.RmsSigmaNm, r.WavelengthNm);
  return r;
}

// Takes a file or a result folder; in a folder result.json is preferred to wavefront.wft. Failures
// do not throw but return false with the reason in errorText, and result keeps its former content,
// since it is assigned only after parsing has succeeded.
bool ReadStoredResult(const std::string& path, TRonchiStoredResult& result, std::string& errorText) {
  try {
    std::string file = path;
    if (fs::is_directory(path)) {
      if (fs::exists(fs::path(path) / "result.json")) file = (fs::path(path) / "result.json").string();
      else if (fs::exists(fs::path(path) / "wavefront.wft")) file = (fs::path(path) / "wavefront.wft").string();
      else throw std::runtime_error(path + ": the folder holds neither result.json nor wavefront.wft");
    }
    const std::string text = ReadWholeFile(file);
    // Any extension other than .wft is read as JSON.
    result = Lower(fs::path(file).extension().string()) == ".wft" ? ParseWftResult(text, file)
                                                                  : ParseResultJson(text, file);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

TRonchiComparison CompareResults(const TRonchiStoredResult& before, const TRonchiStoredResult& after) {
  TRonchiComparison c;
  c.Since = before.Date;
  // Keyed by (n, m), so a term of both results meets in one entry, and the list comes out ordered
  // by n and then m.
  std::map<std::pair<int, int>, TRonchiTermChange> terms;
  for (const TRonchiStoredTerm& t : before.Terms) {
    TRonchiTermChange& x = terms[{t.N, t.M}];
    x.N = t.N, x.M = t.M, x.Before = t.Value, x.InBefore = true;
    x.Sigma = t.Sigma;
  }
  for (const TRonchiStoredTerm& t : after.Terms) {
    TRonchiTermChange& x = terms[{t.N, t.M}];
    x.N = t.N, x.M = t.M, x.After = t.Value, x.InAfter = true;
    // Combines both uncertainties as independent: 3 and 4 nm give 5 nm. If either is NaN, as for
    // each term of a .wft, the combined one is NaN as well.
    x.Sigma = std::hypot(x.Sigma, t.Sigma);
  }
  double sumSquares = 0, variance = 0;
  for (auto& [key, x] : terms) {
    if (x.Comparable()) {
      x.Change = x.After - x.Before;
      // Unit-RMS terms: the RMS of their sum is the root of the sum of squares.
      sumSquares += x.Change * x.Change;
      variance += std::pow(x.Change * x.Sigma, 2);
      ++c.CommonTerms;
    } else {
      // A one-sided term gets no change, and it does not enter the sums for the difference RMS.
      x.Change = x.Sigma = kNaN;
      ++c.OneSidedTerms;
    }
    c.Terms.push_back(x);
  }
  c.DifferenceRmsNm = std::sqrt(sumSquares);
  // Same propagation as in RmsSigmaOfTerms, applied to the changes. Two identical results have a
  // difference of 0 and get 0 here instead of 0 / 0.
  c.DifferenceRmsSigma = c.DifferenceRmsNm > 0 ? std::sqrt(variance) / c.DifferenceRmsNm : 0.0;
  c.RmsChange = after.RmsNm - before.RmsNm;
  c.RmsSigma = std::hypot(after.RmsSigmaNm, before.RmsSigmaNm);
  c.StrehlChange = after.Strehl - before.Strehl;
  c.StrehlSigma = std::hypot(after.StrehlSigma, before.StrehlSigma);
  c.ConicChange = after.Conic - before.Conic;
  c.ConicSigma = std::hypot(after.ConicSigma, before.ConicSigma);
  return c;
}

// The change is tested as well because two small values can lie on either side of zero: 0.4 before
// and -0.4 now are each below 0.5, but differ by 0.8.
bool TermSaysSomething(const TRonchiTermChange& t) {
  return std::max(std::abs(t.Before), std::abs(t.After)) >= 0.5 || (t.Comparable() && std::abs(t.Change) >= 0.5);
}

std::string NotComparedWords(const TRonchiTermChange& t) {
  if (t.Comparable()) return {};
  return t.InAfter ? "not in the reference" : "not measured now";
}

std::string OneSidedTermsNote(const TRonchiComparison& c) {
  int shown = 0;
  // Counts just the one-sided terms that pass the same filter as the table rows, so the number in
  // the note agrees with the rows shown.
  for (const TRonchiTermChange& t : c.Terms) shown += !t.Comparable() && TermSaysSomething(t) ? 1 : 0;
  if (shown == 0) return {};
  return StrFormat("%d term%s measured in only one result %s not compared; the difference map and its RMS hold the "
                   "%d term%s measured in both.",
                   shown, shown == 1 ? "" : "s", shown == 1 ? "is" : "are", c.CommonTerms,
                   c.CommonTerms == 1 ? "" : "s");
}

namespace {
// An uncertainty, or "?" where a result carries none.
std::string SigmaText(const char* format, double sigma) {
  return std::isfinite(sigma) ? StrFormat(format, sigma) : std::string("?");
}
}  // namespace

std::string SphericalChangeWords(const TRonchiComparison& comparison) {
  for (const TRonchiTermChange& t : comparison.Terms) {
    // Spherical aberration is reported only if both results hold it; otherwise the function
    // returns an empty string and callers leave the line out.
    if (t.N != 4 || t.M != 0 || !t.InBefore || !t.InAfter) continue;
    // Z(4,0) is high at the centre and at the rim against the 70 % zone;
    // on the surface its sign tells whether the centre rose against the edge.
    // Without the uncertainty of both results (a .wft carries none) no change is called.
    std::string words;
    // The unknown uncertainty must be asked first, since comparisons with NaN are false and the
    // last branch would then call a direction. With 5 nm, a change of -8 is within 10 and not
    // called, while -12 reads as "the centre came down".
    if (!std::isfinite(t.Sigma)) words = "its uncertainty is unknown (a .wft carries none)";
    else if (t.Sigma > 0 && std::abs(t.Change) <= 2 * t.Sigma) words = "no clear change (within twice its uncertainty)";
    else words = t.Change < 0 ? "the centre came down" : "the centre came up";
    std::string text = std::isfinite(t.Sigma) ? StrFormat("spherical %+.0f +- %.0f nm", t.Change, t.Sigma)
                                              : StrFormat("spherical %+.0f nm", t.Change);
    // Ten characters hold a date written as YYYY-MM-DD and cut off the time of day.
    if (!comparison.Since.empty()) text += " since " + comparison.Since.substr(0, 10);
    return text + ": " + words;
  }
  return {};
}

std::vector<std::string> ComparisonLines(const TRonchiComparison& c, const TRonchiStoredResult& before,
                                         const TRonchiStoredResult& after) {
  std::vector<std::string> lines;
  lines.push_back("CHANGE SINCE " + (c.Since.empty() ? std::string("the reference") : c.Since) +
                  " (wavefront nm, single pass; +- combines both uncertainties)");
  lines.push_back("Reference: " + before.Path + " (" + before.Kind + (before.Date.empty() ? "" : ", " + before.Date) + ")");
  lines.push_back("Current:   " + after.Path + " (" + after.Kind + (after.Date.empty() ? "" : ", " + after.Date) + ")");
  lines.push_back(StrFormat("%-22s %3s %3s %10s %10s %10s %8s", "Term", "n", "m", "before", "now", "change", "+-"));
  for (const TRonchiTermChange& t : c.Terms) {
    // A term of a decomposed map below half a nanometre in both results says nothing.
    if (!TermSaysSomething(t)) continue;
    // Inside the loop these two names hide the parameters of the same name; after it, before and
    // after mean the whole results again.
    const std::string before = t.InBefore ? StrFormat("%.1f", t.Before) : "-";
    const std::string after = t.InAfter ? StrFormat("%.1f", t.After) : "-";
    if (t.Comparable())
      lines.push_back(StrFormat("%-22s %3d %3d %10s %10s %+10.1f %8s", TermName(t.N, t.M).c_str(), t.N, t.M,
                                before.c_str(), after.c_str(), t.Change, SigmaText("%.1f", t.Sigma).c_str()));
    else
      lines.push_back(StrFormat("%-22s %3d %3d %10s %10s %10s %8s  %s", TermName(t.N, t.M).c_str(), t.N, t.M,
                                before.c_str(), after.c_str(), "-", "-", NotComparedWords(t).c_str()));
  }
  if (const std::string note = OneSidedTermsNote(c); !note.empty()) lines.push_back(note);
  lines.push_back(StrFormat("RMS of the difference [nm]: %.1f +- %s (terms measured in both)", c.DifferenceRmsNm,
                            SigmaText("%.1f", c.DifferenceRmsSigma).c_str()));
  lines.push_back(StrFormat("RMS [nm]: %.1f -> %.1f, change %+.1f +- %s", before.RmsNm, after.RmsNm, c.RmsChange,
                            SigmaText("%.1f", c.RmsSigma).c_str()));
  lines.push_back(StrFormat("Strehl: %.3f -> %.3f, change %+.3f +- %s", before.Strehl, after.Strehl, c.StrehlChange,
                            SigmaText("%.3f", c.StrehlSigma).c_str()));
  // The conic change is finite only if both results have a conic, so this one test covers both
  // sides.
  if (std::isfinite(c.ConicChange))
    lines.push_back(StrFormat("Conic: %.4f -> %.4f, change %+.4f +- %.4f", before.Conic, after.Conic, c.ConicChange,
                              c.ConicSigma));
  else
    lines.push_back("Conic: not measured in both (a test at the centre of curvature gives it)");
  if (const std::string words = SphericalChangeWords(c); !words.empty()) lines.push_back(words);
  return lines;
}

// Looks at the folder itself and one level below it. A file that cannot be read does not end the
// search: its message goes to skipped, which is appended to and not cleared.
std::vector<TRonchiStoredResult> ReadResultHistory(const std::string& folder, std::vector<std::string>& skipped) {
  std::vector<TRonchiStoredResult> history;
  std::vector<std::string> candidates;
  const auto collect = [&](const fs::path& dir) {
    std::error_code error;
    std::vector<std::string> json, wft;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, error)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = Lower(e.path().extension().string());
      // Takes other .json names too, but not status.json.
      if (e.path().filename() == "result.json" || (ext == ".json" && e.path().filename() != "status.json"))
        json.push_back(e.path().string());
      else if (ext == ".wft")
        wft.push_back(e.path().string());
    }
    // Directory iteration has no defined order. Sorting makes the list repeatable, and the stable
    // sort by date keeps this order among equal dates.
    std::sort(json.begin(), json.end());
    std::sort(wft.begin(), wft.end());
    // A result folder's own .wft is the same result as its result.json.
    if (!json.empty() && fs::exists(dir / "result.json")) wft.erase(std::remove(wft.begin(), wft.end(), (dir / "wavefront.wft").string()), wft.end());
    candidates.insert(candidates.end(), json.begin(), json.end());
    candidates.insert(candidates.end(), wft.begin(), wft.end());
  };
  collect(folder);
  std::error_code error;
  std::vector<fs::path> subfolders;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, error))
    if (e.is_directory()) subfolders.push_back(e.path());
  std::sort(subfolders.begin(), subfolders.end());
  for (const fs::path& sub : subfolders) collect(sub);
  for (const std::string& file : candidates) {
    TRonchiStoredResult r;
    std::string message;
    if (ReadStoredResult(file, r, message)) history.push_back(std::move(r));
    else skipped.push_back(message);
  }
  // Dates are compared as text, which follows time as long as they are written with the year
  // first. Results without a date come first.
  std::stable_sort(history.begin(), history.end(),
                   [](const TRonchiStoredResult& a, const TRonchiStoredResult& b) { return a.Date < b.Date; });
  return history;
}

std::vector<std::string> HistoryLines(const std::vector<TRonchiStoredResult>& history) {
  std::vector<std::string> lines;
  lines.push_back(StrFormat("%-19s %9s %9s %8s %-11s %s", "Date", "RMS [nm]", "conic", "Strehl", "reliability", "file"));
  // The c_str() of the formatted conic stays valid because the temporary string lives until the
  // whole push_back expression is done. Unknown conics and empty reliabilities appear as "-".
  for (const TRonchiStoredResult& r : history)
    lines.push_back(StrFormat("%-19s %9.1f %9s %8.3f %-11s %s", r.Date.c_str(), r.RmsNm,
                              std::isfinite(r.Conic) ? StrFormat("%.4f", r.Conic).c_str() : "-", r.Strehl,
                              r.Reliability.empty() ? "-" : r.Reliability.c_str(), r.Path.c_str()));
  return lines;
}
