/*
 * Turns a scene description into synthetic Ronchigrams and can store them as picture files.
 * LoadSimScene fills a scene from an ini file and passes it to CheckSimScene, whose tests SimTruth
 * runs again before it works out the expected line pattern. SimulateRonchigram starts from
 * SimTruth, follows sub-samples of each pixel from the pupil to the grating, weights them with the
 * bar profile and the aperture, and adds stray light, stripes and noise. WriteSimImage then rounds
 * and stores such an image. No state is kept between calls: the random numbers depend on the
 * scene's seed, the image index, the kind of noise and, for pixel noise, the row.
 */
#include "measure/RonchiSimulator.h"

#include "measure/RonchiConic.h"
#include "measure/RonchiGeometry.h"

#define SI_NO_CONVERSION   // plain 8-bit keys and values; no UTF conversion library needed
#define SI_IMPLEMENTATION  // Debian's SimpleIni.h keeps the template bodies behind this switch
#include <SimpleIni.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <stdexcept>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"

namespace {

constexpr double kPi = std::numbers::pi;
// Sizes the tables of powers of rho (13 entries, rho^0 to rho^12), so a term of higher order must
// not reach EvaluateTerm. The messages in CheckSimScene and LoadSimScene spell the limit out as 12
// and have to follow a change here.
constexpr int kMaxZernikeOrder = 12;
constexpr int kMaxHarmonics = 200;
constexpr double kHarmonicFloor = 1e-7;

// ---------------------------------------------------------------------------
// Zernike terms, unit RMS over the unit disc:
//   Z(n,0)  = sqrt(n+1)  R(n,0,rho)
//   Z(n,m)  = sqrt(2(n+1)) R(n,|m|,rho) cos(m theta)   (m > 0)
//   Z(n,-m) = sqrt(2(n+1)) R(n,|m|,rho) sin(|m| theta)
// with theta = atan2(y, x). The radial polynomial is the explicit factorial
// sum; R, dR/drho and R/rho come from the same sum, so rho = 0 needs no
// division.
// ---------------------------------------------------------------------------
struct TZernikeTerm {
  int N = 0, M = 0;          // M signed as in the mode list
  double Norm = 0;           // normalisation factor
  double Coefficient = 0;    // nm
  std::vector<double> C;     // radial coefficient of rho^(n - 2s), s = 0..(n - |m|)/2
};

// Gives 1 for 0 and 1. For valid modes the argument is at most 12, and 12! = 479001600 is exact in
// a double, so the radial coefficients suffer no rounding from the factorials.
double Factorial(int k) {
  double f = 1;
  for (int i = 2; i <= k; ++i) f *= i;
  return f;
}

// The parity test matters because the radial polynomial steps down from rho^n by two and must end
// at rho^|m|: Z(3,1) is a mode, Z(3,2) is not.
bool ValidMode(int n, int m) { return n >= 0 && n <= kMaxZernikeOrder && std::abs(m) <= n && (n - std::abs(m)) % 2 == 0; }

// Expects a mode that ValidMode accepts; the halved sums and differences of n and |m| are exact
// only then. Z(4,0) gives C = {6, -6, 1}, that is 6 rho^4 - 6 rho^2 + 1, with Norm = sqrt(5).
TZernikeTerm MakeTerm(int n, int m, double coefficient) {
  TZernikeTerm t;
  t.N = n;
  t.M = m;
  t.Coefficient = coefficient;
  const int am = std::abs(m);
  t.Norm = m == 0 ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1.0));
  for (int s = 0; s <= (n - am) / 2; ++s) {
    const double sign = (s % 2 == 0) ? 1.0 : -1.0;
    t.C.push_back(sign * Factorial(n - s) /
                  (Factorial(s) * Factorial((n + am) / 2 - s) * Factorial((n - am) / 2 - s)));
  }
  return t;
}

// Value and gradient of one term at (x, y); Powers[k] = rho^k for k = 0..12.
void EvaluateTerm(const TZernikeTerm& t, double x, double y, double rho, const double* powers, double& z,
                  double& dx, double& dy) {
  // Derivative and quotient both leave out the constant term (p = 0). For the derivative it is
  // zero, and for R/rho it occurs only when M = 0, where the quotient is not used; with M not 0
  // the lowest power is |M|, at least 1.
  double r = 0, dr = 0, rOverRho = 0;
  for (size_t s = 0; s < t.C.size(); ++s) {
    const int p = t.N - 2 * int(s);
    r += t.C[s] * powers[p];
    if (p >= 1) {
      dr += t.C[s] * p * powers[p - 1];
      rOverRho += t.C[s] * powers[p - 1];
    }
  }
  // At the centre the direction is undefined and theta = 0 is taken. The gradient still comes out
  // right: for Z(1,1) it is (Norm, 0) and for Z(1,-1) it is (0, Norm), because R' and R/rho are
  // both 1 there.
  const double cosT = rho > 0 ? x / rho : 1.0;
  const double sinT = rho > 0 ? y / rho : 0.0;
  const int mu = std::abs(t.M);
  // cos(mu theta), sin(mu theta) by rotation.
  double cm = 1, sm = 0;
  for (int i = 0; i < mu; ++i) {
    // The new cosine waits in c until sm is updated, since the sine step needs the old cm.
    const double c = cm * cosT - sm * sinT;
    sm = sm * cosT + cm * sinT;
    cm = c;
  }
  const double a = t.Norm;
  if (t.M == 0) {
    z = a * r;
    dx = a * dr * cosT;
    dy = a * dr * sinT;
  } else if (t.M > 0) {
    z = a * r * cm;
    // Chain rule with d(theta)/dx = -sin(theta)/rho and d(theta)/dy = cos(theta)/rho. The 1/rho is
    // absorbed in R/rho, which is why the angular part carries rOverRho and not r.
    dx = a * (dr * cosT * cm + mu * rOverRho * sinT * sm);
    dy = a * (dr * sinT * cm - mu * rOverRho * cosT * sm);
  } else {
    z = a * r * sm;
    dx = a * (dr * cosT * sm - mu * rOverRho * sinT * cm);
    dy = a * (dr * sinT * sm + mu * rOverRho * cosT * cm);
  }
}

// The caller provides kMaxZernikeOrder + 1 entries. Entry 0 is 1 even for rho = 0, which keeps
// constant terms and the slope of a tilt at the centre.
void FillPowers(double rho, double* powers) {
  powers[0] = 1;
  for (int k = 1; k <= kMaxZernikeOrder; ++k) powers[k] = powers[k - 1] * rho;
}

// The gradient of the whole wavefront, nm per unit of normalised pupil
// coordinate; terms with a zero coefficient are skipped as in the fit.
class TWavefrontSlopes {
 public:
  // The radial coefficients are worked out once here because Gradient runs for each lit
  // sub-sample. Modes are not checked, so the scene must have passed CheckSimScene;
  // SimulateRonchigram sees to that by calling SimTruth first.
  explicit TWavefrontSlopes(const TRonchiModes& modes) {
    for (const auto& mode : modes)
      if (mode.Coefficient != 0) terms_.push_back(MakeTerm(mode.N, mode.M, mode.Coefficient));
  }
  // Uses only local buffers besides the fixed terms, so one object serves all threads of a pass.
  // The value z is computed along the way and dropped. Without terms the gradient is (0, 0).
  void Gradient(double x, double y, double& wx, double& wy) const {
    wx = wy = 0;
    if (terms_.empty()) return;
    const double rho = std::sqrt(x * x + y * y);
    double powers[kMaxZernikeOrder + 1];
    FillPowers(rho, powers);
    for (const auto& t : terms_) {
      double z, dx, dy;
      EvaluateTerm(t, x, y, rho, powers, z, dx, dy);
      wx += t.Coefficient * dx;
      wy += t.Coefficient * dy;
    }
  }

 private:
  std::vector<TZernikeTerm> terms_;
};

// ---------------------------------------------------------------------------
// Bar profile of the grating: a square wave of duty d (bright fraction)
// convolved with a Gaussian of sigma periods. As a Fourier series
//   P(phi) = d + (2/pi) sum_i A_i sin(pi i d)/i cos(2 pi i phi),
//   A_i = exp(-2 pi^2 i^2 sigma^2),
// summed up to 200 harmonics and stopped before the first A_i < 1e-7; this
// is the profile the fit evaluates. When 200 harmonics are not enough (sigma
// below about 0.0045 periods, a nearly sharp edge) the series would ring, so
// the exact sum of error functions is used instead; both agree to 1e-7
// wherever the series is complete.
// ---------------------------------------------------------------------------
class TBarProfile {
 public:
  // A negative blur counts as 0. For a blur of 0.1 periods A_9 is about 1.1e-7 and A_10 about
  // 2.7e-9, so nine coefficients are stored and the constructor returns early, leaving exact_
  // false. For blur 0 each A_i is 1, the loop runs out and the exact form is chosen.
  TBarProfile(double blur, double duty) : blur_(std::max(0.0, blur)), duty_(duty) {
    for (int i = 1; i <= kMaxHarmonics; ++i) {
      const double a = std::exp(-2.0 * kPi * kPi * double(i) * i * blur_ * blur_);
      if (a < kHarmonicFloor) return;
      coef_.push_back(2.0 / kPi * a * std::sin(kPi * i * duty_) / i);
    }
    exact_ = true;  // the series did not converge within 200 harmonics
  }

  // Phase counts periods, and whole phases lie in the middle of a bright line. Only cosines appear
  // because the profile is symmetric about that point; the sum starts from the duty, which is the
  // mean level.
  double operator()(double phase) const {
    if (exact_) return Exact(phase);
    const double c1 = std::cos(2 * kPi * phase), s1 = std::sin(2 * kPi * phase);
    double c = c1, s = s1, sum = duty_;
    for (double k : coef_) {
      sum += k * c;
      // Steps from the angle i phi to (i + 1) phi with the addition formulas, so a phase costs one
      // cosine and one sine call however many harmonics there are.
      const double cn = c * c1 - s * s1;
      s = s * c1 + c * s1;
      c = cn;
    }
    return sum;
  }

 private:
  double Exact(double phase) const {
    const double f = phase - std::nearbyint(phase);  // -0.5 .. 0.5, gap centred on 0
    const double h = 0.5 * duty_;
    // Handled apart because the formula below divides by the blur. With duty 0.5 the half width h
    // is 0.25: phase 1.2 gives f = 0.2 and full light, phase 1.4 gives f = 0.4 and none. A point
    // exactly on the edge gets the mean of both sides.
    if (blur_ <= 0) return std::abs(f) < h ? 1.0 : (std::abs(f) == h ? 0.5 : 0.0);
    double sum = 0;
    // Adds the bars of the two neighbouring periods on either side. That is ample, as this branch
    // runs only for blurs below about 0.0045 periods and |f| is at most 0.5.
    for (int k = -2; k <= 2; ++k) {
      const double a = (f - k + h) / (blur_ * std::numbers::sqrt2);
      const double b = (f - k - h) / (blur_ * std::numbers::sqrt2);
      sum += 0.5 * (std::erf(a) - std::erf(b));
    }
    return sum;
  }

  double blur_, duty_;
  bool exact_ = false;
  std::vector<double> coef_;
};

double FoldDegrees(double a) {
  double r = a - 180.0 * std::floor(a / 180.0);
  if (r >= 180.0) r -= 180.0;  // a tiny negative angle folds onto 180 in floating point
  return r;
}

// Every depth other than 8 counts as 16, so callers check the depth beforehand: SimTruth through
// CheckSimScene, WriteSimImage by its own test.
double FullScaleOf(int bitDepth) { return bitDepth == 8 ? 255.0 : 65535.0; }

// Standard normal CDF.
double NormalCdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

// Transmission of the aperture at normalised radius rho: an annulus from the
// obstruction to the rim, its edges blurred by soft px (rim radius r px).
double Aperture(double rho, double eps, double r, double soft) {
  if (soft <= 0) return (rho <= 1.0 && rho >= eps) ? 1.0 : 0.0;
  // (1 - rho) r is the distance inside the rim in px, so the transmission is 0.5 on the rim
  // itself. With r = 200 and soft = 1, rho = 0.995 lies 1 px inside and gives about 0.84.
  double t = NormalCdf((1.0 - rho) * r / soft);
  // Skipped without an obstruction, because the factor would be 0.5 at rho = 0 and darken the
  // middle of an open pupil.
  if (eps > 0) t *= NormalCdf((rho - eps) * r / soft);
  return t;
}

struct TPupilCircle {
  double Cx, Cy, R;
};

// Centre and radius are replaced one by one, so an exposure may give only a radius and keep the
// camera's centre. CheckSimScene, SimTruth and the rendering all take the circle from here and so
// agree on it.
TPupilCircle CircleOf(const TRonchiSimScene& scene, const TRonchiSimExposure& ex) {
  return {ex.CentreX.value_or(scene.Camera.CentreX), ex.CentreY.value_or(scene.Camera.CentreY),
          ex.Radius.value_or(scene.Camera.Radius)};
}

bool AtCentre(const TRonchiSimInstrument& in) { return in.TestGeometry == kSimTestAtCentre; }

TRonchiCentreTest CentreTestOf(const TRonchiSimInstrument& in) {
  return {.RocMm = in.RocMm, .ConicConstant = in.ConicConstant, .SourceMoves = in.SourceMoves};
}

// Mixes the four numbers so that each combination starts its own random sequence: stream 1 serves
// the column stripes, 2 the row stripes and 3 the pixel noise, one per row. The C++ standard fixes
// the output of seed_seq and mt19937 but not that of normal_distribution, so noise values can
// differ between standard libraries.
std::uint32_t SeedFor(unsigned seed, int image, int stream, int row) {
  std::seed_seq seq{std::uint32_t(seed), std::uint32_t(image), std::uint32_t(stream), std::uint32_t(row)};
  std::array<std::uint32_t, 1> out{};
  seq.generate(out.begin(), out.end());
  return out[0];
}

// ---------------------------------------------------------------------------
// Scene file reading.
// ---------------------------------------------------------------------------
// Trimmed, "," read as ".", "." as decimal separator whatever the locale.
bool ParseNumber(const std::string& text, double& value) {
  std::string t = Trim(text);
  // A comma is a decimal mark and not a thousands separator: "1,234" reads as 1.234, while
  // "1,234.5" turns into "1.234.5" and is refused below.
  std::replace(t.begin(), t.end(), ',', '.');
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be used up, which refuses "12px", and isfinite refuses "inf" and "nan",
  // which from_chars does read. Value may already be overwritten when the result is false, so
  // callers must give up on it then.
  return res.ec == std::errc() && res.ptr == t.data() + t.size() && std::isfinite(value);
}

bool ParseBool(const std::string& text, bool& value) {
  const std::string t = Lower(Trim(text));
  // The comma operator stores the setting and then returns true for "understood"; the result is
  // not the setting itself. Unknown words leave value as it was.
  if (t == "1" || t == "true" || t == "yes" || t == "on") return value = true, true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return value = false, true;
  return false;
}

// "Z(n,m)" with optional blanks.
bool ParseModeKey(const std::string& key, int& n, int& m) {
  std::string k;
  for (char c : key)
    if (!std::isspace(static_cast<unsigned char>(c))) k += c;
  // Six characters is the shortest form, "Z(0,0)", with the blanks already removed. Checking the
  // size first also keeps the index and substr accesses in range.
  if (k.size() < 6 || (k[0] != 'Z' && k[0] != 'z') || k[1] != '(' || k.back() != ')') return false;
  const std::string inner = k.substr(2, k.size() - 3);
  const size_t comma = inner.find(',');
  if (comma == std::string::npos) return false;
  const std::string a = inner.substr(0, comma), b = inner.substr(comma + 1);
  auto r1 = std::from_chars(a.data(), a.data() + a.size(), n);
  auto r2 = std::from_chars(b.data(), b.data() + b.size(), m);
  // Both numbers must be used up entirely, so "Z(2,0,0)" fails on its second comma. Whether the
  // pair is a real mode is left to ValidMode.
  return r1.ec == std::errc() && r1.ptr == a.data() + a.size() && r2.ec == std::errc() &&
         r2.ptr == b.data() + b.size();
}

// Typed access to the ini file that remembers which keys were asked for. A missing key is no error
// and leaves the caller's default in place. Unknown gives a meaningful answer only once all
// readers of a section have run. The ini object is held by reference and must outlive the reader.
class TSceneReader {
 public:
  TSceneReader(const CSimpleIniA& ini, const std::string& path) : ini_(ini), path_(path) {}

  // Each reader returns false and sets Error on a value that cannot be read.
  bool Number(const char* section, const char* key, double& value) {
    const char* v = Seen(section, key);
    if (!v) return true;
    if (!ParseNumber(v, value)) return Fail(section, key, "is not a number");
    return true;
  }
  bool Integer(const char* section, const char* key, int& value) {
    // Goes through a double, so "1e3" and "640.0" are valid whole numbers. The limit of 1e9 keeps
    // the conversion to int in range.
    double d = value;
    if (!Number(section, key, d)) return false;
    if (d != std::floor(d) || std::abs(d) > 1e9) return Fail(section, key, "is not a whole number");
    value = int(d);
    return true;
  }
  bool Unsigned(const char* section, const char* key, unsigned& value) {
    double d = value;
    if (!Number(section, key, d)) return false;
    // 4294967295 is the largest 32-bit unsigned value; anything beyond it could not be converted.
    if (d != std::floor(d) || d < 0 || d > 4294967295.0) return Fail(section, key, "is not a whole number >= 0");
    value = unsigned(d);
    return true;
  }
  bool Optional(const char* section, const char* key, std::optional<double>& value) {
    // Absence is tested first: Number would return true for a missing key as well, and value would
    // then be set to 0 instead of staying empty.
    if (!ini_.GetValue(section, key)) return true;
    double d = 0;
    if (!Number(section, key, d)) return false;
    value = d;
    return true;
  }
  bool Bool(const char* section, const char* key, bool& value) {
    const char* v = Seen(section, key);
    if (v && !ParseBool(v, value)) return Fail(section, key, "is not true or false");
    return true;
  }
  bool Text(const char* section, const char* key, std::string& value) {
    // Cannot fail; it returns true so that it can stand in the same chain of conditions as the
    // other readers.
    const char* v = Seen(section, key);
    if (v) value = Trim(v);
    return true;
  }
  const char* Seen(const char* section, const char* key) {
    const char* v = ini_.GetValue(section, key);
    // Section and key are stored in lower case since SimpleIni finds them whatever their case;
    // Unknown compares them in the same form.
    if (v) known_[Lower(section)].push_back(Lower(key));
    return v;
  }
  void Known(const char* section, const char* key) { known_[Lower(section)].push_back(Lower(key)); }

  // First key of Section that no reader asked for, or empty.
  std::string Unknown(const char* section) const {
    CSimpleIniA::TNamesDepend keys;
    ini_.GetAllKeys(section, keys);
    // Load order makes the reported key the first unknown one in the file. A section from which
    // nothing was read has no entry in known_, and its first key is then reported.
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    const auto it = known_.find(Lower(section));
    for (const auto& k : keys) {
      const std::string name = Lower(k.pItem);
      if (it == known_.end() || std::find(it->second.begin(), it->second.end(), name) == it->second.end())
        return k.pItem;
    }
    return {};
  }

  // Returns false on all calls so that a reader can report and leave in one statement. Error holds
  // just the latest failure.
  bool Fail(const std::string& section, const std::string& key, const std::string& what) {
    Error = path_ + ": [" + section + "] " + key + " " + what + ".";
    return false;
  }

  std::string Error;

 private:
  const CSimpleIniA& ini_;
  std::string path_;
  std::map<std::string, std::vector<std::string>> known_;
};

// ---------------------------------------------------------------------------
// FITS output: primary HDU, 80-character cards in 2880-byte blocks, data
// big-endian. 16 bits are stored signed with BZERO = 32768 (the usual way of
// writing unsigned 16-bit FITS). Rows are written top row first, and the
// header says so with ROWORDER = 'TOP-DOWN'.
// ---------------------------------------------------------------------------
std::string Card(const std::string& key, const std::string& value, const std::string& comment) {
  char buf[81];
  // 8 + 2 + 20 + 3 + 47 makes exactly 80 characters plus the closing zero. The value ends in
  // column 30, where the fixed FITS format wants numbers and logical values.
  std::snprintf(buf, sizeof buf, "%-8.8s= %20s / %-47.47s", key.c_str(), value.c_str(), comment.c_str());
  std::string c(buf);
  c.resize(80, ' ');
  return c;
}

std::string StringCard(const std::string& key, const std::string& value, const std::string& comment) {
  // The opening quote and at least eight characters come before the closing quote, as FITS asks of
  // strings; shorter values are padded with blanks. The value must not contain a single quote,
  // which FITS would need doubled.
  std::string quoted = "'" + value;
  while (quoted.size() < 9) quoted += ' ';
  quoted += "'";
  char buf[81];
  std::snprintf(buf, sizeof buf, "%-8.8s= %-20s / %-47.47s", key.c_str(), quoted.c_str(), comment.c_str());
  std::string c(buf);
  c.resize(80, ' ');
  return c;
}

// Expects width times height samples, row after row, already limited to the range of the bit
// depth. On failure message is set and the result is false.
bool WriteFits(const std::string& path, const std::vector<std::uint16_t>& samples, int width, int height,
               int bitDepth, std::string& message) {
  std::string header;
  header += Card("SIMPLE", "T", "conforms to FITS standard");
  header += Card("BITPIX", bitDepth == 8 ? "8" : "16", "bits per data value");
  header += Card("NAXIS", "2", "number of data axes");
  header += Card("NAXIS1", std::to_string(width), "columns");
  header += Card("NAXIS2", std::to_string(height), "rows");
  // Left out for 8 bits, because FITS defines BITPIX = 8 as unsigned and no offset is needed.
  if (bitDepth != 8) {
    header += Card("BZERO", "32768", "unsigned 16-bit data");
    header += Card("BSCALE", "1", "");
  }
  header += StringCard("ROWORDER", "TOP-DOWN", "first row is the top of the picture");
  header += StringCard("OBJECT", "Simulated Ronchigram", "");
  std::string end = "END";
  end.resize(80, ' ');
  header += end;
  // Rounds up to whole blocks: the ten cards of a 16-bit image take 800 bytes and are filled to
  // 2880. The header is filled with blanks, the data below with zero bytes, as the standard
  // demands.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');

  std::string data;
  data.reserve(samples.size() * 2 + 2880);
  for (std::uint16_t v : samples) {
    if (bitDepth == 8) {
      data += char(std::uint8_t(v));
    } else {
      // Flipping the top bit subtracts 32768: 40000 (0x9C40) becomes 0x1C40 = 7232, and 0 becomes
      // -32768. Readers add BZERO and get the sample back. Shifting out the high byte first gives
      // big-endian order on any machine.
      const std::uint16_t stored = std::uint16_t(v ^ 0x8000u);  // v - 32768 as two's complement
      data += char(stored >> 8);
      data += char(stored & 0xff);
    }
  }
  data.resize((data.size() + 2879) / 2880 * 2880, '\0');

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    message = "Cannot create " + path + ".";
    return false;
  }
  out.write(header.data(), std::streamsize(header.size()));
  out.write(data.data(), std::streamsize(data.size()));
  // Closed before the test, because a full disk may show only when the last buffered bytes are
  // flushed.
  out.close();
  if (!out) {
    message = "Cannot write " + path + ".";
    return false;
  }
  return true;
}

}  // namespace

// A mode that ValidMode refuses gives zeros. The coefficient passed to MakeTerm plays no part, as
// EvaluateTerm leaves it out; points outside the unit disc are evaluated like others.
void SimZernike(int n, int m, double x, double y, double& z, double& dzdx, double& dzdy) {
  z = dzdx = dzdy = 0;
  if (!ValidMode(n, m)) return;
  const TZernikeTerm t = MakeTerm(n, m, 1.0);
  const double rho = std::sqrt(x * x + y * y);
  double powers[kMaxZernikeOrder + 1];
  FillPowers(rho, powers);
  EvaluateTerm(t, x, y, rho, powers, z, dzdx, dzdy);
}

// Builds the harmonics anew on each call, which suits single values; SimulateRonchigram keeps one
// profile for the whole image instead.
double SimRonchiProfile(double phase, double blur, double duty) { return TBarProfile(blur, duty)(phase); }

// Returns the first problem found, or an empty text. Tests of the form !(a > 0) also refuse NaN,
// which a <= 0 would let pass. The order matters: aperture and radius of curvature are checked
// before ConicSag and TraceCentreRay compute with them.
std::string CheckSimScene(const TRonchiSimScene& scene) {
  const auto& in = scene.Instrument;
  const auto& cam = scene.Camera;
  const auto& ph = scene.Photometry;
  const bool centre = AtCentre(in);
  if (!(in.Aperture > 0)) return "Aperture must be greater than zero.";
  if (in.TestGeometry != 0 && !centre) return "Test geometry must be focus or centre.";
  if (!centre && !(in.FocalLength > 0)) return "Focal length must be greater than zero.";
  if (centre) {
    if (!(in.RocMm > 0) || !std::isfinite(in.RocMm)) return "Radius of curvature must be greater than zero.";
    if (!std::isfinite(in.ConicConstant)) return "Conic constant must be a number.";
    if (in.Geometry == 1)
      return kCentreDoublePassMessage;
    if (std::isnan(ConicSag(0.5 * in.Aperture, in.RocMm, in.ConicConstant)))
      return "The conic surface does not reach the rim of the aperture.";
  }
  if (!(in.Obstruction >= 0 && in.Obstruction <= 0.95)) return "Obstruction must be between 0 and 0.95.";
  for (const auto& mode : scene.Modes)
    if (!ValidMode(mode.N, mode.M))
      return StrFormat("Zernike term Z(%d,%d) is not a valid mode of order 0..12.", mode.N, mode.M);
  if (cam.Width < 16 || cam.Height < 16 || cam.Width > 20000 || cam.Height > 20000)
    return "Image width and height must be between 16 and 20000 pixels.";
  if (cam.Supersample < 1 || cam.Supersample > 16) return "Supersample must be between 1 and 16.";
  if (cam.BitDepth != 8 && cam.BitDepth != 16) return "Bit depth must be 8 or 16.";
  if (scene.Format != "png" && scene.Format != "tiff" && scene.Format != "fits")
    return "Format must be png, tiff or fits.";
  // Zero is allowed and switches the effect off, for instance no shot noise with FullWell = 0 or a
  // sharp rim with RimSoftness = 0.
  if (ph.FullWell < 0 || ph.ReadNoise < 0 || ph.ColumnStripes < 0 || ph.RowStripes < 0 || ph.RimSoftness < 0)
    return "Noise, stripe and rim values must not be negative.";
  // VignetteStart below 1 keeps the width of the fall-off, 1 - VignetteStart, above zero. A start
  // of 0 means no vignetting at all in SimulateRonchigram.
  if (!(ph.VignetteStart >= 0 && ph.VignetteStart < 1) || !(ph.VignetteRim >= 0 && ph.VignetteRim <= 1))
    return "VignetteStart must lie in 0..1 (below 1) and VignetteRim in 0..1.";
  if (!(ph.GlowLevel >= 0) || !(ph.GlowSigma >= 0) || !(ph.HaloLevel >= 0) || !(ph.HaloWidth >= 0) ||
      !(ph.SupportLevel >= 0) || !(ph.SupportWidth >= 0) || !(ph.SupportHeight >= 0) || !(ph.SupportGap >= 0) ||
      !std::isfinite(ph.GlowX) || !std::isfinite(ph.GlowY))
    return "Glow, halo and support values must not be negative.";
  if (scene.Images.empty()) return "The scene has no images.";
  for (size_t i = 0; i < scene.Images.size(); ++i) {
    const auto& ex = scene.Images[i];
    const std::string who = StrFormat("Image %d: ", int(i) + 1);
    if (!(ex.Density > 0)) return who + "grating density must be greater than zero.";
    if (centre) {
      // Distances may be negative, on either side of the centre. The bound keeps the lever R + d
      // positive, as the limit for the focus test below does for f + z.
      if (!(std::abs(ex.Distance) < 0.5 * in.RocMm))
        return who + "grating offset from the centre of curvature must be smaller than half the radius.";
      // The rim's rays deviate most; when they reach the grating, all do.
      if (!TraceCentreRay(CentreTestOf(in), ex.Distance, 0.5 * in.Aperture, 0))
        return who + "the rays of the rim do not reach the grating.";
    } else if (!(std::abs(ex.Distance) < in.FocalLength)) {
      return who + "grating distance from focus must be smaller than the focal length.";
    }
    if (!(ex.LineBlur >= 0 && ex.LineBlur <= 1)) return who + "line blur must be between 0 and 1 period.";
    if (!(ex.Duty > 0 && ex.Duty < 1)) return who + "duty must lie between 0 and 1.";
    const TPupilCircle c = CircleOf(scene, ex);
    if (!(c.R > 0) || !std::isfinite(c.Cx) || !std::isfinite(c.Cy))
      return who + "the pupil radius must be greater than zero.";
  }
  return {};
}

// Throws std::runtime_error for a scene that fails its check or an index out of range. Index
// counts from 0, while the fallback name counts from 1. SimulateRonchigram relies on this check.
TRonchiSimTruth SimTruth(const TRonchiSimScene& scene, int index) {
  const std::string problem = CheckSimScene(scene);
  if (!problem.empty()) throw std::runtime_error(problem);
  if (index < 0 || index >= int(scene.Images.size())) throw std::runtime_error("Image index out of range.");
  const auto& ex = scene.Images[size_t(index)];
  const auto& in = scene.Instrument;
  const auto& ph = scene.Photometry;
  const TPupilCircle c = CircleOf(scene, ex);
  TRonchiSimTruth t;
  t.Name = SafeFileStem(ex.Name, StrFormat("image-%d", index + 1));
  t.FullScale = FullScaleOf(scene.Camera.BitDepth);
  t.CentreX = c.Cx;
  t.CentreY = c.Cy;
  t.Radius = c.R;
  // Swapping left and right turns a normal at angle a into one at 180 - a, for instance 30 into
  // 150 degrees.
  t.LineNormal = FoldDegrees(scene.Camera.Mirror ? 180.0 - ex.LineNormal : ex.LineNormal);
  // The ray height on the grating is linear in the pupil coordinate for the
  // defocus of the grating and the Zernike defocus term Z(2,0) =
  // sqrt(3)(2 rho^2 - 1), whose slope is 4 sqrt(3) u:
  //   X = -u [ (z/f) D/2 + (f + z) p c20 1e-6 4 sqrt(3) / (D/2) ].
  // At the centre of curvature the paraxial rays (the central zone) see
  // f = R and z = 2 d (moving source) or d (fixed source); the slopes of the
  // figure error act over the lever R + d.
  double c20 = 0;
  // Sums all modes that match, since a scene built in code may list Z(2,0) more than once and
  // TWavefrontSlopes adds up repeats too.
  for (const auto& mode : scene.Modes)
    if (mode.N == 2 && mode.M == 0) c20 += mode.Coefficient;
  const double halfD = 0.5 * in.Aperture;
  const bool centre = AtCentre(in);
  const double p = in.Geometry == 1 ? 2.0 : 1.0;
  const double z = centre ? CentreEquivalentDistance(CentreTestOf(in), ex.Distance) : ex.Distance;
  const double f = centre ? in.RocMm : in.FocalLength;
  const double lever = centre ? in.RocMm + ex.Distance : (f + z) * p;
  // Example at focus without defocus term: D = 200, f = 1000 and z = 5 mm give k = 0.5 mm. With 4
  // lines per mm that is 2 periods per pupil radius; for R = 200 px the line period is 100 px and
  // 4 lines cross the pupil.
  const double k = (z / f) * halfD + lever * c20 * 1e-6 * 4.0 * std::sqrt(3.0) / halfD;  // mm per unit u
  const double cyclesPerPx = std::abs(k) * ex.Density / c.R;
  // When both defocus parts are zero or cancel there are no straight lines to count, and 0 stands
  // for "no period".
  t.LinePeriod = cyclesPerPx > 0 ? 1.0 / cyclesPerPx : 0.0;
  t.LinesAcross = t.LinePeriod > 0 ? 2.0 * c.R / t.LinePeriod : 0.0;
  const double w1 = std::max(1, scene.Camera.Width - 1), h1 = std::max(1, scene.Camera.Height - 1);
  t.BackgroundLevel = t.FullScale * ph.Background;
  const double bgAtPupil = ph.Background + ph.GradientX * (c.Cx / w1 - 0.5) + ph.GradientY * (c.Cy / h1 - 0.5);
  // Level of a fully bright line at the pupil centre, where the R2 term of the envelope, u^2 + v^2
  // - 0.5, equals -0.5. Vignetting, glow, support light and noise are not part of it.
  t.BrightLevel = t.FullScale * (bgAtPupil + ph.Signal * (1.0 - 0.5 * ph.IlluminationR2 + ph.Veil));
  return t;
}

// Works in two passes: the first writes the noise-free picture in grey levels, the second adds
// stripes and noise and rounds. Profile, slopes and scene are only read in the parallel loops, and
// each call writes just its own row.
TRonchiSimImage SimulateRonchigram(const TRonchiSimScene& scene, int index) {
  TRonchiSimImage out;
  out.Truth = SimTruth(scene, index);  // validates the scene
  const auto& ex = scene.Images[size_t(index)];
  const auto& in = scene.Instrument;
  const auto& cam = scene.Camera;
  const auto& ph = scene.Photometry;
  const TPupilCircle circle = CircleOf(scene, ex);
  const double fullScale = out.Truth.FullScale;
  const int width = cam.Width, height = cam.Height, ss = cam.Supersample;

  const TBarProfile profile(ex.LineBlur, ex.Duty);
  const TWavefrontSlopes slopes(scene.Modes);
  const double f = in.FocalLength, z = ex.Distance;
  const double p = in.Geometry == 1 ? 2.0 : 1.0;  // pass factor: the wavefront is met twice in autocollimation
  const double halfD = 0.5 * in.Aperture;
  const double slopeScale = 1e-6 / halfD;  // nm per unit pupil coordinate -> radians
  const double theta = ex.LineNormal * kPi / 180.0;
  const double cosT = std::cos(theta), sinT = std::sin(theta);
  const double eps = in.Obstruction;
  const TRonchiSpider spider{.Vanes = in.SpiderVanes, .Width = in.SpiderWidth / in.Aperture, .AngleDeg = in.SpiderAngle};
  const double soft = ph.RimSoftness;
  // 0.75 px covers the half diagonal of a pixel (0.707 px), and five sigma of a soft rim leave
  // less than 1e-6 of the light outside. With R = 200 px and soft = 1 px, pixels beyond 1.02875
  // radii skip the costly sub-sampling.
  const double margin = (0.75 + 5.0 * soft) / circle.R;  // normalised reach of a pixel and its blurred edge
  const double mirror = cam.Mirror ? -1.0 : 1.0;
  const double w1 = std::max(1, width - 1), h1 = std::max(1, height - 1);
  const bool centre = AtCentre(in);
  const TRonchiCentreTest centreTest = CentreTestOf(in);

  out.Image.Resize(height, width);
  ParallelFor(height, [&](int row) {
    auto line = out.Image[row];
    for (int col = 0; col < width; ++col) {
      // The position runs from -0.5 to 0.5 across the picture, so a gradient is the total change
      // from edge to edge and leaves the middle unchanged.
      const double background =
          ph.Background + ph.GradientX * (col / w1 - 0.5) + ph.GradientY * (row / h1 - 0.5);
      const double tc = (col - circle.Cx) / circle.R, wc = (row - circle.Cy) / circle.R;
      const double rc = std::sqrt(tc * tc + wc * wc);
      double pupilSum = 0;
      if (rc <= 1.0 + margin && (eps <= 0 || rc >= eps - margin)) {
        for (int sy = 0; sy < ss; ++sy) {
          // Sub-samples sit evenly inside the pixel, which reaches half a pixel to each side of
          // its integer coordinate: at -0.25 and 0.25 for Supersample 2, at the centre itself for
          // 1.
          const double yr = row + (sy + 0.5) / ss - 0.5;
          for (int sx = 0; sx < ss; ++sx) {
            const double xc = col + (sx + 0.5) / ss - 0.5;
            // Normalised pupil coordinates of the ray; a mirrored camera
            // shows pupil +x towards the left of the picture.
            const double u = mirror * (xc - circle.Cx) / circle.R;
            const double v = (yr - circle.Cy) / circle.R;
            const double rho = std::sqrt(u * u + v * v);
            const double transmission = Aperture(rho, eps, circle.R, soft);
            if (transmission <= 0) continue;
            // The spider's shadow, fixed in the picture.
            if (OnSpiderVane(spider, (xc - circle.Cx) / circle.R, v, 0)) continue;
            // Wavefront slopes (radians) at the pupil point.
            double gu, gv;
            slopes.Gradient(u, v, gu, gv);
            const double wx = gu * slopeScale, wy = gv * slopeScale;
            const double x = u * halfD, y = v * halfD;
            double gx, gy;
            if (centre) {
              // The exact ray of the conic from the source to the grating
              // plane, displaced by the figure error's slopes over the
              // distance from the mirror to the grating.
              const auto ray = TraceCentreRay(centreTest, ex.Distance, x, y);
              // A ray that does not arrive adds no light; its sub-sample stays dark.
              if (!ray) continue;
              gx = ray->X - ray->Lever * wx;
              gy = ray->Y - ray->Lever * wy;
            } else {
              // Ray position on the grating plane, mm: the geometric shadow of
              // the pupil point (x, y) mm at distance z from focus, -(z/f)(x, y),
              // displaced by the transverse ray aberration -(f + z) p (Wx, Wy).
              gx = -(z / f) * x - (f + z) * p * wx;
              gy = -(z / f) * y - (f + z) * p * wy;
            }
            // Coordinate across the lines and the grating phase in periods.
            const double xi = gx * cosT + gy * sinT - ex.Shift;
            // Density is in lines per mm, as gx and gy are in mm, and so is Shift: at 4 lines per
            // mm a shift of 0.125 mm moves the pattern by half a period.
            const double phase = xi * ex.Density;
            // Illumination envelope, as the fit's gain terms.
            double envelope = 1.0 + ph.IlluminationX * u + ph.IlluminationY * v +
                              ph.IlluminationR2 * (u * u + v * v - 0.5);
            if (ph.VignetteStart > 0 && rho > ph.VignetteStart) {
              // Half a cosine wave leads from 1 at the start to VignetteRim at the rim. With start
              // 0.8 and rim value 0.4, rho = 0.9 gives t = 0.5 and a factor of 0.7. The min holds
              // the rim value for the light of a soft edge beyond rho = 1.
              const double t = std::min(1.0, (rho - ph.VignetteStart) / std::max(1e-9, 1.0 - ph.VignetteStart));
              envelope *= ph.VignetteRim + (1.0 - ph.VignetteRim) * 0.5 * (1.0 + std::cos(kPi * t));
            }
            // The veil passes the aperture but is not shaped by lines or envelope, so it lifts
            // dark and bright lines alike and lowers the contrast.
            pupilSum += transmission * (envelope * profile(phase) + ph.Veil);
          }
        }
        // Divides by all sub-samples, also those skipped by aperture, spider or a lost ray, so a
        // pixel half covered by the pupil gets about half the light.
        pupilSum /= double(ss) * ss;
      }
      double stray = 0;
      if (ph.GlowLevel > 0 && ph.GlowSigma > 0) {
        const double gx = col - ph.GlowX, gy = row - ph.GlowY;
        stray += ph.GlowLevel * std::exp(-0.5 * (gx * gx + gy * gy) / (ph.GlowSigma * ph.GlowSigma));
      }
      if (ph.HaloLevel > 0 && ph.HaloWidth > 0) {
        // Outside the rim only; the pixel's share outside the aperture.
        const double beyond = (rc - 1.0) * circle.R;
        // The blur is at least 0.5 px here, so the halo sets in smoothly even at a sharp rim. The
        // obstruction is passed as 0, which keeps the halo out of the central hole.
        const double outside = 1.0 - Aperture(rc, 0.0, circle.R, std::max(soft, 0.5));
        stray += ph.HaloLevel * ph.Signal * outside * std::exp(-std::max(0.0, beyond) / ph.HaloWidth);
      }
      if (ph.SupportLevel > 0 && ph.SupportHeight > 0) {
        // Rows count downwards, so the support is a rectangle below the pupil. With Cy = 240, R =
        // 200 and a gap of 5 px it starts at row 445; its half width is SupportWidth pupil radii.
        const double top = circle.Cy + circle.R + ph.SupportGap;
        if (std::abs(col - circle.Cx) <= ph.SupportWidth * circle.R && row >= top && row < top + ph.SupportHeight)
          stray += ph.SupportLevel;
      }
      // Values may still be negative or above full scale here. Limiting them must wait until
      // stripes and noise are added, or the noise at black and at saturation would be wrong.
      line[size_t(col)] = fullScale * (background + stray + ph.Signal * pupilSum);
    }
  });

  // Column and row stripes: one random offset per column and per row.
  std::vector<double> colOffset(size_t(width), 0.0), rowOffset(size_t(height), 0.0);
  if (ph.ColumnStripes > 0) {
    // One generator hands out the offsets in column order, before the parallel pass, so they do
    // not depend on threads. Without stripes the offsets stay 0.
    std::mt19937 gen(SeedFor(ph.Seed, index, 1, 0));
    std::normal_distribution<double> nd(0.0, ph.ColumnStripes * fullScale);
    for (auto& o : colOffset) o = nd(gen);
  }
  if (ph.RowStripes > 0) {
    std::mt19937 gen(SeedFor(ph.Seed, index, 2, 0));
    std::normal_distribution<double> nd(0.0, ph.RowStripes * fullScale);
    for (auto& o : rowOffset) o = nd(gen);
  }
  // Noise: shot noise with the variance of a Poisson count of FullWell
  // electrons at full scale, plus Gaussian read noise; one generator per row
  // so that the result does not depend on the thread count.
  const bool noisy = ph.FullWell > 0 || ph.ReadNoise > 0;
  const double readSigma = ph.ReadNoise * fullScale;
  ParallelFor(height, [&](int row) {
    auto line = out.Image[row];
    std::mt19937 gen(SeedFor(ph.Seed, index, 3, row));
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int col = 0; col < width; ++col) {
      double v = line[size_t(col)] + colOffset[size_t(col)] + rowOffset[size_t(row)];
      if (noisy) {
        // A level v stands for v FullWell / fullScale electrons, whose variance scaled back to
        // grey levels is v fullScale / FullWell. With full scale 65535 and 50000 electrons, half
        // scale gives a variance of about 42948 and a sigma of about 207 levels. A level pushed
        // below zero by a stripe counts as 0, which keeps the root real.
        const double shotVar = ph.FullWell > 0 ? std::max(v, 0.0) * fullScale / ph.FullWell : 0.0;
        // Variances of independent noise add, so one random draw per pixel covers shot and read
        // noise together.
        v += std::sqrt(shotVar + readSigma * readSigma) * nd(gen);
      }
      // The result holds whole grey levels, cut off at 0 and full scale as a sensor's output would
      // be.
      line[size_t(col)] = std::clamp(std::nearbyint(v), 0.0, fullScale);
    }
  });
  return out;
}

// The result stays on the 0..255 scale of the JPEG and is not brought back to fullScale. In colour
// only the red channel is returned. Throws std::runtime_error when the picture cannot be encoded
// or decoded.
TDoubleImage SimJpegRoundTrip(const TDoubleImage& image, double fullScale, int quality, bool colour) {
  const int w = Width(image), h = Height(image);
  const double scale = fullScale > 0 ? 255.0 / fullScale : 1.0;
  QImage picture(w, h, colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
  for (int y = 0; y < h; ++y) {
    uchar* line = picture.scanLine(y);
    const double* in = image.Row(y);
    for (int x = 0; x < w; ++x) {
      const double v = std::clamp(in[x] * scale, 0.0, 255.0);
      if (colour) {
        // Red carries the signal at full strength, green a third and blue a fifth: a value of 150
        // is stored as 150, 50, 30.
        line[3 * x] = uchar(std::nearbyint(v));
        line[3 * x + 1] = uchar(std::nearbyint(v / 3));
        line[3 * x + 2] = uchar(std::nearbyint(v / 5));
      } else {
        line[x] = uchar(std::nearbyint(v));
      }
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "JPEG", std::clamp(quality, 1, 100)))
    throw std::runtime_error("The picture cannot be stored as JPEG.");
  QImage back;
  if (!back.loadFromData(bytes, "JPEG")) throw std::runtime_error("The JPEG picture cannot be read back.");
  // The decoder chooses its own pixel layout, so the picture is converted before the loop below
  // may count on three bytes, or one, per pixel.
  back = back.convertToFormat(colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
  TDoubleImage out(h, w);
  for (int y = 0; y < h; ++y) {
    const uchar* line = back.constScanLine(y);
    double* o = out.Row(y);
    for (int x = 0; x < w; ++x) o[x] = colour ? line[3 * x] : line[x];
  }
  return out;
}

// The index enters the random seed, so exposures with equal settings still get different noise. A
// scene without images gives an empty list and no exception, as the check runs inside
// SimulateRonchigram.
std::vector<TRonchiSimImage> SimulateScene(const TRonchiSimScene& scene) {
  std::vector<TRonchiSimImage> images;
  for (int i = 0; i < int(scene.Images.size()); ++i) images.push_back(SimulateRonchigram(scene, i));
  return images;
}

// Leading dots go after the replacement, so "../m 42" first becomes ".._m_42" and then "_m_42",
// with no path separator left and no hidden file. The fallback is returned unchanged, without this
// treatment.
std::string SafeFileStem(const std::string& name, const std::string& fallback) {
  std::string s;
  for (char c : Trim(name)) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    s += ok ? c : '_';
  }
  while (!s.empty() && s[0] == '.') s.erase(0, 1);
  if (s.size() > 120) s.resize(120);
  return s.empty() ? fallback : s;
}

// Everything is read into a local scene that replaces the caller's only after the last check, so a
// failed load leaves scene untouched and explains itself in message.
bool LoadSimScene(const std::string& path, TRonchiSimScene& scene, std::string& message) {
  CSimpleIniA ini;
  ini.SetUnicode(false);
  ini.SetMultiKey(false);
  const SI_Error rc = ini.LoadFile(path.c_str());
  if (rc < 0) {
    message = "Cannot read the scene file " + path + ".";
    return false;
  }
  TRonchiSimScene s;
  TSceneReader r(ini, path);
  auto fail = [&] {
    message = r.Error;
    return false;
  };

  // [Instrument]
  const char* kIn = "Instrument";
  // The chain stops at the first reader that fails, so r.Error still describes that key when
  // fail() copies it.
  if (!r.Number(kIn, "Aperture", s.Instrument.Aperture) || !r.Number(kIn, "FocalLength", s.Instrument.FocalLength) ||
      !r.Number(kIn, "Obstruction", s.Instrument.Obstruction) ||
      !r.Number(kIn, "Wavelength", s.Instrument.Wavelength))
    return fail();
  if (const char* g = r.Seen(kIn, "Geometry")) {
    const std::string t = Lower(Trim(g));
    if (t == "double" || t == "1") s.Instrument.Geometry = 1;
    else if (t == "single" || t == "0") s.Instrument.Geometry = 0;
    else {
      r.Fail(kIn, "Geometry", "must be single or double");
      return fail();
    }
  }
  if (const char* g = r.Seen(kIn, "TestGeometry")) {
    const std::string t = Lower(Trim(g));
    if (t == "centre" || t == "center" || t == "1") s.Instrument.TestGeometry = kSimTestAtCentre;
    else if (t == "focus" || t == "0") s.Instrument.TestGeometry = 0;
    else {
      r.Fail(kIn, "TestGeometry", "must be focus or centre");
      return fail();
    }
  }
  if (!r.Number(kIn, "RocMm", s.Instrument.RocMm) || !r.Number(kIn, "ConicConstant", s.Instrument.ConicConstant) ||
      !r.Bool(kIn, "SourceMoves", s.Instrument.SourceMoves))
    return fail();

  // [Wavefront]: Z(n,m) = coefficient in nm.
  {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("Wavefront", keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    // The keys are the data here and cannot be looked up from a fixed list. Each one must parse as
    // a mode or the load fails, which is why this section is absent from the search for unknown
    // keys further down.
    for (const auto& k : keys) {
      int n = 0, m = 0;
      if (!ParseModeKey(k.pItem, n, m) || !ValidMode(n, m)) {
        r.Fail("Wavefront", k.pItem, "is not a Zernike term Z(n,m) with n <= 12, |m| <= n, n - |m| even");
        return fail();
      }
      double c = 0;
      if (!r.Number("Wavefront", k.pItem, c)) return fail();
      auto it = std::find_if(s.Modes.begin(), s.Modes.end(),
                             [&](const TRonchiMode& md) { return md.N == n && md.M == m; });
      // Catches one mode written in two ways, such as "Z(2,0)" and "Z(2, 0)", which are different
      // keys to the ini parser.
      if (it != s.Modes.end()) {
        r.Fail("Wavefront", k.pItem, "is given twice");
        return fail();
      }
      s.Modes.push_back({n, m, c});
    }
  }

  // [Camera]
  const char* kCam = "Camera";
  if (!r.Integer(kCam, "Width", s.Camera.Width) || !r.Integer(kCam, "Height", s.Camera.Height)) return fail();
  // The defaults follow the picture size, so width and height have to be read before and the
  // file's own centre and radius after. For 640 by 480 pixels they are 319.5, 239.5 and 192.
  s.Camera.CentreX = (s.Camera.Width - 1) * 0.5;
  s.Camera.CentreY = (s.Camera.Height - 1) * 0.5;
  s.Camera.Radius = 0.4 * std::min(s.Camera.Width, s.Camera.Height);
  if (!r.Number(kCam, "CentreX", s.Camera.CentreX) || !r.Number(kCam, "CentreY", s.Camera.CentreY) ||
      !r.Number(kCam, "Radius", s.Camera.Radius) || !r.Bool(kCam, "Mirror", s.Camera.Mirror) ||
      !r.Integer(kCam, "Supersample", s.Camera.Supersample) || !r.Integer(kCam, "BitDepth", s.Camera.BitDepth))
    return fail();

  // [Photometry]
  const char* kPh = "Photometry";
  auto& ph = s.Photometry;
  if (!r.Number(kPh, "Background", ph.Background) || !r.Number(kPh, "GradientX", ph.GradientX) ||
      !r.Number(kPh, "GradientY", ph.GradientY) || !r.Number(kPh, "Signal", ph.Signal) ||
      !r.Number(kPh, "Veil", ph.Veil) || !r.Number(kPh, "IlluminationX", ph.IlluminationX) ||
      !r.Number(kPh, "IlluminationY", ph.IlluminationY) || !r.Number(kPh, "IlluminationR2", ph.IlluminationR2) ||
      !r.Number(kPh, "ColumnStripes", ph.ColumnStripes) || !r.Number(kPh, "RowStripes", ph.RowStripes) ||
      !r.Number(kPh, "FullWell", ph.FullWell) || !r.Number(kPh, "ReadNoise", ph.ReadNoise) ||
      !r.Number(kPh, "RimSoftness", ph.RimSoftness) || !r.Unsigned(kPh, "Seed", ph.Seed) ||
      !r.Number(kPh, "VignetteStart", ph.VignetteStart) || !r.Number(kPh, "VignetteRim", ph.VignetteRim) ||
      !r.Number(kPh, "GlowLevel", ph.GlowLevel) || !r.Number(kPh, "GlowSigma", ph.GlowSigma) ||
      !r.Number(kPh, "GlowX", ph.GlowX) || !r.Number(kPh, "GlowY", ph.GlowY) ||
      !r.Number(kPh, "HaloLevel", ph.HaloLevel) || !r.Number(kPh, "HaloWidth", ph.HaloWidth) ||
      !r.Number(kPh, "SupportLevel", ph.SupportLevel) || !r.Number(kPh, "SupportWidth", ph.SupportWidth) ||
      !r.Number(kPh, "SupportHeight", ph.SupportHeight) || !r.Number(kPh, "SupportGap", ph.SupportGap))
    return fail();

  // [Output]
  if (!r.Text("Output", "Format", s.Format)) return fail();
  // Only spelling is settled here; CheckSimScene refuses formats that are not known.
  s.Format = Lower(s.Format);
  if (s.Format == "tif") s.Format = "tiff";
  if (s.Format == "fit" || s.Format == "fts") s.Format = "fits";

  // [Image ...] sections, in file order.
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  sections.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> imageSections;
  for (const auto& sec : sections) {
    const std::string name = sec.pItem;
    const std::string low = Lower(name);
    // Any section whose name begins with "image", in any case, is an exposure. Other unknown names
    // are refused, so a misspelt section does not quietly fall back to defaults.
    if (low.rfind("image", 0) == 0) {
      imageSections.push_back(name);
      continue;
    }
    if (low != "instrument" && low != "wavefront" && low != "camera" && low != "photometry" && low != "output") {
      message = path + ": unknown section [" + name + "].";
      return false;
    }
  }
  for (const auto& secName : imageSections) {
    const char* sec = secName.c_str();
    // Starts from fresh defaults in each section; nothing carries over from the exposure before.
    TRonchiSimExposure ex;
    if (!r.Text(sec, "Name", ex.Name) || !r.Number(sec, "Density", ex.Density) ||
        !r.Number(sec, "Distance", ex.Distance) || !r.Number(sec, "LineNormal", ex.LineNormal) ||
        !r.Number(sec, "Shift", ex.Shift) || !r.Number(sec, "LineBlur", ex.LineBlur) ||
        !r.Number(sec, "Duty", ex.Duty) || !r.Optional(sec, "CentreX", ex.CentreX) ||
        !r.Optional(sec, "CentreY", ex.CentreY) || !r.Optional(sec, "Radius", ex.Radius))
      return fail();
    const std::string fallback = StrFormat("image-%d", int(s.Images.size()) + 1);
    // Without a Name key the rest of the section title is used: "[Image 12 inch]" becomes
    // "12_inch", and a bare "[Image]" falls back to its position, such as "image-1".
    ex.Name = SafeFileStem(ex.Name.empty() ? Trim(secName.substr(5)) : ex.Name, fallback);
    s.Images.push_back(ex);
  }

  // Must come after all the reads above, since a key counts as known only once a reader has asked
  // for it.
  for (const char* sec : {kIn, kCam, kPh, "Output"}) {
    const std::string unknown = r.Unknown(sec);
    if (!unknown.empty()) {
      message = path + ": unknown key " + unknown + " in [" + sec + "].";
      return false;
    }
  }
  for (const auto& secName : imageSections) {
    const std::string unknown = r.Unknown(secName.c_str());
    if (!unknown.empty()) {
      message = path + ": unknown key " + unknown + " in [" + secName + "].";
      return false;
    }
  }

  const std::string problem = CheckSimScene(s);
  if (!problem.empty()) {
    message = path + ": " + problem;
    return false;
  }
  scene = std::move(s);
  message.clear();
  return true;
}

// Stores the values as they are, without rescaling, so the image must already be on the scale of
// bitDepth. Failures are reported through message and a false result.
bool WriteSimImage(const std::string& path, const TDoubleImage& image, int bitDepth, std::string& message) {
  if (bitDepth != 8 && bitDepth != 16) {
    message = "Bit depth must be 8 or 16.";
    return false;
  }
  const int width = Width(image), height = Height(image);
  if (width < 1 || height < 1) {
    message = "The image is empty.";
    return false;
  }
  const double top = FullScaleOf(bitDepth);
  std::vector<std::uint16_t> samples(size_t(width) * size_t(height));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double v = image.Data[i];
    // Converting a value outside the range of the integer type is undefined, so values are rounded
    // and limited first and non-finite ones become 0. For 8 bits the limit of 255 also makes the
    // later narrowing to a byte lossless.
    samples[i] = std::uint16_t(std::isfinite(v) ? std::clamp(std::nearbyint(v), 0.0, top) : 0.0);
  }
  std::string ext;
  // The file type follows from the text after the last dot, in any case. A path without a dot
  // leaves ext empty and ends in the message about unknown formats.
  if (const size_t dot = path.find_last_of('.'); dot != std::string::npos) ext = Lower(path.substr(dot));
  if (ext == ".fit" || ext == ".fits" || ext == ".fts") return WriteFits(path, samples, width, height, bitDepth, message);

  const char* format = nullptr;
  if (ext == ".png") format = "PNG";
  else if (ext == ".tif" || ext == ".tiff") format = "TIFF";
  else {
    message = "Unknown image format of " + path + " (use .png, .tif, .tiff or .fits).";
    return false;
  }
  QImage picture(width, height, bitDepth == 8 ? QImage::Format_Grayscale8 : QImage::Format_Grayscale16);
  if (picture.isNull()) {
    message = "Not enough memory for the image.";
    return false;
  }
  for (int row = 0; row < height; ++row) {
    // Rows are copied one at a time because QImage pads each to a multiple of 4 bytes: 641 pixels
    // of 8 bits occupy 644 bytes, while samples has no gaps.
    const std::uint16_t* src = samples.data() + size_t(row) * size_t(width);
    if (bitDepth == 8) {
      auto* dst = reinterpret_cast<std::uint8_t*>(picture.scanLine(row));
      for (int col = 0; col < width; ++col) dst[col] = std::uint8_t(src[col]);
    } else {
      auto* dst = reinterpret_cast<std::uint16_t*>(picture.scanLine(row));
      std::copy(src, src + width, dst);
    }
  }
  if (!picture.save(QString::fromStdString(path), format)) {
    message = "Cannot write " + path + ".";
    return false;
  }
  return true;
}
