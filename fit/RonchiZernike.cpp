/*
 * Evaluates Zernike terms at single points and fits a sampled wavefront with them on an arbitrary
 * pupil mask. The radial part comes from a coefficient table up to radial order 12 and from a
 * recurrence above it. A fit lists the modes, gets a basis orthonormalised over the inside pixels
 * of the mask, projects the wavefront on each row and sums the rows back into two images. Recently
 * used bases stay in a process-wide two-slot cache. Whoever starts a fit holds ProgramLock() for
 * its whole duration, because the lookup itself takes no lock.
 */
#include "fit/RonchiZernike.h"

#include "core/RonchiParallel.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

// Coefficients c_s of the explicit radial sum R = sum_s c_s rho^(n - 2s),
// c_s = (-1)^s (n - s)! / (s! ((n + m)/2 - s)! ((n - m)/2 - s)!), with the
// factorials as floating-point products. For n <= 12 every factor and every
// quotient is an integer far below 2^53, so the table is exact.
double RadialCoefficient(int n, int m, int s) {
  // For n = 4, m = 0 the three values of s give 4!/(0! 2! 2!) = 6, -3!/(1! 1! 1!) = -6 and 2!/(2!
  // 0! 0!) = 1, so R = 6 rho^4 - 6 rho^2 + 1. The pair must be valid: the integer halves would
  // round an odd n - m without any error.
  auto factorial = [](int k) {
    double f = 1;
    for (int i = 2; i <= k; ++i) f *= i;
    return f;
  };
  const double c = factorial(n - s) / (factorial(s) * factorial((n + m) / 2 - s) * factorial((n - m) / 2 - s));
  return (s % 2 == 0) ? c : -c;
}

// Table of the coefficients for n, m <= 12, indexed [n][m][s].
struct TRadialTable {
  std::array<std::array<std::vector<double>, kZernikeExplicitOrder + 1>, kZernikeExplicitOrder + 1> C;
  TRadialTable() {
    // Only m of the same parity as n and not above it get entries; the other vectors stay empty.
    // Code that starts from the last element therefore has to check the pair first.
    for (int n = 0; n <= kZernikeExplicitOrder; ++n)
      for (int m = n % 2; m <= n; m += 2)
        for (int s = 0; s <= (n - m) / 2; ++s) C[n][m].push_back(RadialCoefficient(n, m, s));
  }
};

const TRadialTable& RadialTable() {
  // Built on the first call. C++ makes concurrent first calls wait for one construction, and
  // afterwards the table is only read, so it needs no lock.
  static const TRadialTable table;
  return table;
}

bool ValidMode(int n, int m) {
  const int mu = std::abs(m);
  return n >= 0 && mu <= n && (n - mu) % 2 == 0;
}

// x^k for k >= 0 by repeated multiplication (x^0 = 1, also for x = 0).
double IntPower(double x, int k) {
  double p = 1;
  for (int i = 0; i < k; ++i) p *= x;
  return p;
}

// Explicit sum from the table, n <= 12, valid (n, m), m >= 0. Summed from the
// lowest power rho^m upwards.
double TableRadial(int n, int m, double rho) {
  const std::vector<double>& c = RadialTable().C[n][m];
  const double rho2 = rho * rho;
  // Coefficient s belongs to rho^(n - 2s), so walking s downwards raises the power by rho^2 a
  // step. For n = 4, m = 0 the terms come as 1, -6 rho^2, 6 rho^4 and add up to 1 at rho = 1.
  double power = IntPower(rho, m);
  double r = 0;
  for (int s = int(c.size()) - 1; s >= 0; --s) {
    r += c[size_t(s)] * power;
    power *= rho2;
  }
  return r;
}

double Normalisation(int n, int m) { return m == 0 ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1.0)); }

// Dot product of two rows in eight partial sums (two-lane vectors): the
// compiler may not reorder a floating-point sum by itself, and the split both
// vectorises and shortens the rounding chains.
double Dot(const double* a, const double* b, int count) {
  typedef double TLanes __attribute__((vector_size(16)));
  TLanes s0 = {0, 0}, s1 = s0, s2 = s0, s3 = s0;
  int k = 0;
  auto load = [](const double* p) {
    TLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  // With count = 10 one round handles elements 0 to 7 and the scalar loop below adds 8 and 9. The
  // last bits of the sum depend on this grouping, so another lane count can change fit results
  // slightly.
  for (; k + 8 <= count; k += 8) {
    s0 += load(a + k) * load(b + k);
    s1 += load(a + k + 2) * load(b + k + 2);
    s2 += load(a + k + 4) * load(b + k + 4);
    s3 += load(a + k + 6) * load(b + k + 6);
  }
  const TLanes sum = (s0 + s1) + (s2 + s3);
  double total = sum[0] + sum[1];
  for (; k < count; ++k) total += a[k] * b[k];
  return total;
}

// The hash only rejects quickly; a hit also needs equal mask contents, sizes and mode lists, so
// two masks with the same hash are not confused. Context is shared with callers, so a basis whose
// slot is replaced lives on while someone still holds it.
struct TCacheEntry {
  bool Used = false;
  std::int64_t Stamp = 0;      // use counter at the last store or hit
  std::uint64_t MaskHash = 0;
  TByteMask Mask;              // copy for the exact comparison
  std::shared_ptr<const TZernikeBasisContext> Context;
};

struct TZernikeCache {
  std::array<TCacheEntry, 2> Slots;
  std::int64_t UseCounter = 0;
  TZernikeCacheStats Stats;
};

TZernikeCache& Cache() {
  static TZernikeCache cache;
  return cache;
}

// Compares inside against outside and not raw bytes, so masks that mark the pupil with 1 and with
// 255 match. The size test comes first because the loop indexes b by the length of a.
bool SameInside(const TByteMask& a, const TByteMask& b) {
  if (Height(a) != Height(b) || Width(a) != Width(b)) return false;
  for (size_t k = 0; k < a.Data.size(); ++k)
    if ((a.Data[k] != 0) != (b.Data[k] != 0)) return false;
  return true;
}

bool SameModes(const TZernikeBasisContext& context, std::span<const std::int32_t> nList,
               std::span<const std::int32_t> mList) {
  // Order counts as well as content, since the same modes in another order give a different
  // orthonormal basis. The count is checked before std::equal, which reads the context lists
  // without a bound of its own.
  const size_t count = std::min(nList.size(), mList.size());
  if (count != size_t(context.ModeCount)) return false;
  return std::equal(nList.begin(), nList.begin() + std::ptrdiff_t(count), context.ModeN.begin()) &&
         std::equal(mList.begin(), mList.begin() + std::ptrdiff_t(count), context.ModeM.begin());
}

}  // namespace

std::string ZernikeModeName(int n, int m) {
  struct TName { int N, M; const char* Name; };
  static constexpr TName kNames[] = {
      {0, 0, "Piston"},         {1, -1, "Tilt Y"},   {1, 1, "Tilt X"},    {2, -2, "Astigmatism 45 deg"},
      {2, 0, "Defocus"},        {2, 2, "Astigmatism 0 deg"},              {3, -3, "Trefoil Y"},
      {3, -1, "Coma Y"},        {3, 1, "Coma X"},    {3, 3, "Trefoil X"}, {4, 0, "Spherical aberration"},
  };
  for (const TName& name : kNames)
    if (name.N == n && name.M == m) return name.Name;
  return StrFormat("Z(%d,%d)", n, m);
}

int ListZernikeModes(int order, TIntArray& nList, TIntArray& mList) {
  nList.clear();
  mList.clear();
  // Order 2 gives (0,0), (1,-1), (1,1), (2,-2), (2,0), (2,2). Piston comes first in a non-empty
  // list, and FitZernike relies on that: later basis rows are orthogonal to a constant and so have
  // mean zero.
  for (int n = 0; n <= order; ++n)
    for (int m = -n; m <= n; m += 2) {
      nList.push_back(n);
      mList.push_back(m);
    }
  return int(nList.size());
}

double ZernikeRadialSum(int n, int m, double rho) {
  m = std::abs(m);
  if (n < m || (n - m) % 2 != 0) return 0;
  // Same order as the table form: from the lowest power rho^m upwards.
  const double rho2 = rho * rho;
  double power = IntPower(rho, m);
  double r = 0;
  for (int s = (n - m) / 2; s >= 0; --s) {
    r += RadialCoefficient(n, m, s) * power;
    power *= rho2;
  }
  return r;
}

double ZernikeRadialJacobi(int n, int m, double rho) {
  m = std::abs(m);
  if (n < m || (n - m) % 2 != 0) return 0;
  // Jacobi polynomial P_k^(m,0)(z) by its three-term recurrence (stable
  // forwards for z in [-1, 1]).
  const int k = (n - m) / 2;
  const double z = 1 - 2 * rho * rho;
  double previous = 1;  // P_0
  double current = (m + 1) + (m + 2) * (z - 1) / 2;  // P_1
  // The starting value is P_1, one step too far for k = 0, where the answer is P_0. For k = 1 the
  // loop does not run and P_1 is used as it stands.
  if (k == 0) current = previous;
  for (int i = 2; i <= k; ++i) {
    // With n = 4, m = 0, rho = 1: z = -1, P_0 = 1, P_1 = -1; at i = 2, e = 4 and the quotient is
    // (24 - 8) / 16 = 1. From i = 2 on e - 2 is at least 2, so the divisor is never 0.
    const double e = 2.0 * i + m;
    const double next = ((e - 1) * (double(m) * m + e * (e - 2) * z) * current -
                         2 * e * (i - 1) * (m + i - 1.0) * previous) /
                        (2.0 * i * (m + i) * (e - 2));
    previous = current;
    current = next;
  }
  // Odd k needs a change of sign: for n = 2, m = 0, P_1 = 1 - 2 rho^2 while R = 2 rho^2 - 1.
  const double sign = (k % 2 == 0) ? 1 : -1;
  return sign * IntPower(rho, m) * current;
}

double ZernikeRadial(int n, int m, double rho) {
  m = std::abs(m);
  if (n < m || (n - m) % 2 != 0) return 0;
  return n <= kZernikeExplicitOrder ? TableRadial(n, m, rho) : ZernikeRadialJacobi(n, m, rho);
}

double ZernikeValue(int n, int m, double rho, double theta) {
  if (!ValidMode(n, m)) return 0;
  const int mu = std::abs(m);
  const double r = Normalisation(n, m) * ZernikeRadial(n, mu, rho);
  if (m > 0) return r * std::cos(m * theta);
  if (m < 0) return r * std::sin(mu * theta);
  return r;
}

TZernikePoint ZernikeWithGradient(int n, int m, double x, double y) {
  if (n > kZernikeExplicitOrder || !ValidMode(n, m)) return {};
  const int mu = std::abs(m);
  const double rho = std::sqrt(x * x + y * y);
  // At the centre the angle is undefined, and any choice gives the same gradient: for |m| = 1 the
  // radial and angular parts combine through cos^2 + sin^2 to a constant, and for other m both dr
  // and rOver are 0 there.
  double cosT = 1, sinT = 0;
  if (rho > 0) {
    cosT = x / rho;
    sinT = y / rho;
  }
  // R, dR/drho and R/rho from the same sum: for the power p = n - 2s the terms
  // c rho^p, c p rho^(p-1) and c rho^(p-1); a p = 0 term (m = 0 only) adds to
  // R alone, so nothing is divided by rho.
  const std::vector<double>& c = RadialTable().C[n][mu];
  const double rho2 = rho * rho;
  double r = 0, dr = 0, rOver = 0;
  int p = mu;
  int s = int(c.size()) - 1;
  if (p == 0) {
    // With mu = 0 the last coefficient is the constant term. Taking it out first lets the loop
    // start at p = 2, where rho^(p-1) is a plain rho; p = 0 would ask for rho^-1.
    r += c[size_t(s)];
    --s;
    p = 2;
  }
  double power = IntPower(rho, p - 1);  // rho^(p-1)
  for (; s >= 0; --s, p += 2) {
    const double cs = c[size_t(s)];
    r += cs * power * rho;
    dr += cs * p * power;
    rOver += cs * power;
    power *= rho2;
  }
  // cos(mu theta), sin(mu theta) by rotation.
  double cosM = 1, sinM = 0;
  for (int i = 0; i < mu; ++i) {
    const double nextCos = cosM * cosT - sinM * sinT;
    sinM = sinM * cosT + cosM * sinT;
    cosM = nextCos;
  }
  const double a = Normalisation(n, m);
  TZernikePoint point;
  if (m == 0) {
    point.Value = a * r;
    point.Dx = a * dr * cosT;
    point.Dy = a * dr * sinT;
  } else if (m > 0) {
    point.Value = a * r * cosM;
    point.Dx = a * (dr * cosT * cosM + mu * rOver * sinT * sinM);
    point.Dy = a * (dr * sinT * cosM - mu * rOver * cosT * sinM);
  } else {
    point.Value = a * r * sinM;
    point.Dx = a * (dr * cosT * sinM - mu * rOver * sinT * cosM);
    point.Dy = a * (dr * sinT * sinM + mu * rOver * cosT * cosM);
  }
  return point;
}

TZernikePoint EvaluateModes(const TRonchiModes& modes, double x, double y) {
  TZernikePoint sum;
  for (const TRonchiMode& mode : modes) {
    // Modes above order 12 add nothing here, since ZernikeWithGradient returns an all-zero point
    // for them; EvaluateModesValue does include them.
    if (mode.Coefficient == 0) continue;
    const TZernikePoint z = ZernikeWithGradient(mode.N, mode.M, x, y);
    sum.Value += mode.Coefficient * z.Value;
    sum.Dx += mode.Coefficient * z.Dx;
    sum.Dy += mode.Coefficient * z.Dy;
  }
  return sum;
}

double EvaluateModesValue(const TRonchiModes& modes, double x, double y) {
  double sum = 0;
  bool needTheta = true;
  double rho = 0, theta = 0;
  for (const TRonchiMode& mode : modes) {
    if (mode.Coefficient == 0) continue;
    if (mode.N <= kZernikeExplicitOrder) {
      sum += mode.Coefficient * ZernikeWithGradient(mode.N, mode.M, x, y).Value;
      continue;
    }
    if (needTheta) {
      rho = std::sqrt(x * x + y * y);
      theta = std::atan2(y, x);
      needTheta = false;
    }
    sum += mode.Coefficient * ZernikeValue(mode.N, mode.M, rho, theta);
  }
  return sum;
}

std::string ZernikeMemoryMessage(int modes, int samples, const std::string& what) {
  const double bytes = double(modes) * double(samples) * 8.0;
  if (bytes <= 1073741824.0) return {};
  return StrFormat(
      "%s: %d Zernike modes on %d samples need %.0f MiB (limit %.0f MiB); reduce the Zernike order, bin or crop "
      "the images.",
      what.c_str(), modes, samples, bytes / 1048576.0, 1024.0);
}

TPupilBasis BuildPupilBasis(int width, int height, const TByteMask& mask, std::span<const std::int32_t> nList,
                            std::span<const std::int32_t> mList) {
  assert(nList.size() == mList.size());
  assert(Width(mask) == width && Height(mask) == height);
  const int modeCount = int(std::min(nList.size(), mList.size()));
  // Only the part of the mask inside width x height is read.
  const int rows = std::min(height, Height(mask));
  const int columns = std::min(width, Width(mask));
  const double centerX = (width - 1) * 0.5, centerY = (height - 1) * 0.5;

  TPupilBasis result;
  int count = 0;
  double radius2 = 0;
  for (int row = 0; row < rows; ++row) {
    const std::uint8_t* line = mask.Row(row);
    for (int column = 0; column < columns; ++column) {
      if (!line[column]) continue;
      ++count;
      const double dy = row - centerY, dx = column - centerX;
      radius2 = std::max(radius2, dy * dy + dx * dx);
    }
  }
  const double radius = std::sqrt(radius2);
  // Fewer samples than modes cannot carry that many independent rows. The radius is 0 for an empty
  // mask and for a lone pixel exactly at the centre, and it is a divisor below.
  if (count < modeCount || radius <= 0) {
    result.Status = TZernikeBasisStatus::TooFewSamples;
    return result;
  }
  const std::string memory = ZernikeMemoryMessage(modeCount, count, "Zernike fit");
  if (!memory.empty()) throw std::runtime_error(memory);

  auto context = std::make_shared<TZernikeBasisContext>();
  context->Width = width;
  context->Height = height;
  context->SampleCount = count;
  context->ModeCount = modeCount;
  context->CenterX = centerX;
  context->CenterY = centerY;
  context->Radius = radius;
  context->ModeN.assign(nList.begin(), nList.begin() + modeCount);
  context->ModeM.assign(mList.begin(), mList.begin() + modeCount);
  context->SampleColumns.reserve(size_t(count));
  context->SampleRows.reserve(size_t(count));
  // Polar coordinates of every sample, shared by all modes.
  std::vector<double> rho(static_cast<size_t>(count)), cosT(rho.size()), sinT(rho.size());
  for (int row = 0, k = 0; row < rows; ++row) {
    const std::uint8_t* line = mask.Row(row);
    for (int column = 0; column < columns; ++column) {
      if (!line[column]) continue;
      context->SampleColumns.push_back(column);
      context->SampleRows.push_back(row);
      // The farthest inside pixel lands at rho = 1. This scan must keep the order of the stored
      // rows and columns: index k means the same pixel in rho, in the basis and in the samples of
      // FitZernike.
      const double x = (column - centerX) / radius, y = (row - centerY) / radius;
      const double r = std::sqrt(x * x + y * y);
      rho[size_t(k)] = r;
      cosT[size_t(k)] = r > 0 ? x / r : 1;
      sinT[size_t(k)] = r > 0 ? y / r : 0;
      ++k;
    }
  }

  TDoubleMatrix& basis = context->Basis;
  basis.Resize(modeCount, count);
  const double invCount = 1.0 / count;
  for (int i = 0; i < modeCount; ++i) {
    const int n = nList[size_t(i)], m = mList[size_t(i)];
    double* b = basis.Row(i);
    // Z(n, m) at every sample, cos/sin(|m| theta) by rotation.
    if (ValidMode(n, m)) {
      const int mu = std::abs(m);
      const double a = Normalisation(n, m);
      for (int k = 0; k < count; ++k) {
        double cosM = 1, sinM = 0;
        for (int j = 0; j < mu; ++j) {
          const double nextCos = cosM * cosT[size_t(k)] - sinM * sinT[size_t(k)];
          sinM = sinM * cosT[size_t(k)] + cosM * sinT[size_t(k)];
          cosM = nextCos;
        }
        const double r = a * ZernikeRadial(n, mu, rho[size_t(k)]);
        b[k] = m > 0 ? r * cosM : (m < 0 ? r * sinM : r);
      }
    }
    // Modified Gram-Schmidt: project out each earlier row from the current,
    // already partly reduced row.
    const double raw = std::sqrt(Dot(b, b, count) * invCount);
    auto project = [&] {
      for (int j = 0; j < i; ++j) {
        const double* bj = basis.Row(j);
        // Uses b as already reduced by the rows before j, which is what makes the scheme the
        // modified one. The earlier rows already have mean square 1, so no division by their norm
        // is needed.
        const double s = Dot(b, bj, count) * invCount;
        for (int k = 0; k < count; ++k) b[k] -= s * bj[k];
      }
      return std::sqrt(Dot(b, b, count) * invCount);
    };
    const double norm = project();
    // A mode whose remainder is below 1e-10 of its own RMS is dependent on the
    // earlier ones up to rounding: what is left is accumulated rounding error
    // (about 1e-13 relative on small rings), not a direction of the pupil.
    if (norm < 1e-14 || norm < 1e-10 * raw) {
      result.Status = TZernikeBasisStatus::Singular;
      result.SingularIndex = i;
      return result;
    }
    // One pass leaves the row orthogonal to the earlier ones only to about
    // eps * raw / norm, 1e-10 on narrow annuli. When the pass removed more
    // than 1 - 1/sqrt(2) of the row, a second pass restores orthogonality to
    // rounding ("twice is enough", Kahan-Parlett); otherwise one suffices.
    const double refined = norm < raw * std::numbers::sqrt2 / 2 ? project() : norm;
    const double scale = 1.0 / refined;
    for (int k = 0; k < count; ++k) b[k] *= scale;
  }
  result.Context = std::move(context);
  return result;
}

std::uint64_t ZernikeMaskHash(const TByteMask& mask) {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t h = kOffsetBasis;
  auto fold = [&h](std::uint64_t v) { h = (h ^ v) * kPrime; };
  const int rows = Height(mask), columns = Width(mask);
  fold(std::uint64_t(rows));
  for (int row = 0; row < rows; ++row) {
    fold(std::uint64_t(columns));
    const std::uint8_t* line = mask.Row(row);
    for (int column = 0; column < columns; ++column) fold(line[column] != 0 ? 1 : 0);
  }
  return h;
}

TPupilBasis GetPupilBasis(int width, int height, const TByteMask& mask, std::span<const std::int32_t> nList,
                          std::span<const std::int32_t> mList) {
  TZernikeCache& cache = Cache();
  const std::uint64_t hash = ZernikeMaskHash(mask);
  for (TCacheEntry& slot : cache.Slots) {
    if (!slot.Used || slot.MaskHash != hash) continue;
    const TZernikeBasisContext& context = *slot.Context;
    if (context.Width != width || context.Height != height || !SameModes(context, nList, mList) ||
        !SameInside(slot.Mask, mask))
      continue;
    slot.Stamp = ++cache.UseCounter;
    ++cache.Stats.Hits;
    return {TZernikeBasisStatus::Ok, -1, slot.Context};
  }

  // Counted before the build, so a build that fails or throws is still a miss. A failed result is
  // returned without touching the slots.
  ++cache.Stats.Misses;
  TPupilBasis built = BuildPupilBasis(width, height, mask, nList, mList);
  if (built.Status != TZernikeBasisStatus::Ok) return built;
  const double bytes = double(built.Context->ModeCount) * double(built.Context->SampleCount) * 8.0;
  // With the 91 modes of order 12 the limit allows 276,547 samples. A larger basis goes to the
  // caller and leaves both slots as they were.
  if (bytes > double(kZernikeCacheLimitBytes)) return built;  // used once, not kept

  TCacheEntry* target = nullptr;
  for (TCacheEntry& slot : cache.Slots)
    if (!slot.Used) {
      target = &slot;
      break;
    }
  if (!target) {
    // Stamps come from one rising counter, so the smaller one marks the slot that was stored or
    // hit longer ago.
    target = cache.Slots[1].Stamp < cache.Slots[0].Stamp ? &cache.Slots[1] : &cache.Slots[0];
    ++cache.Stats.Evictions;
  }
  target->Used = true;
  target->Stamp = ++cache.UseCounter;
  target->MaskHash = hash;
  target->Mask = mask;
  target->Context = built.Context;
  ++cache.Stats.Stores;
  return built;
}

TZernikeCacheStats ZernikeCacheStats() {
  // A thread that already holds ProgramLock(), for instance around FitZernike, must not call this:
  // one thread cannot lock a std::mutex twice. UsedSlots is counted here and not kept up to date
  // in the stored counters.
  std::lock_guard<std::mutex> guard(ProgramLock());
  TZernikeCacheStats stats = Cache().Stats;
  stats.UsedSlots = 0;
  for (const TCacheEntry& slot : Cache().Slots) stats.UsedSlots += slot.Used ? 1 : 0;
  return stats;
}

void ClearZernikeCache() {
  std::lock_guard<std::mutex> guard(ProgramLock());
  Cache() = TZernikeCache{};
}

TZernikeFitResult FitZernike(const TDoubleImage& wavefront, const TByteMask& mask, int order,
                             const TZernikeExclusions& exclusions) {
  assert(Width(wavefront) == Width(mask) && Height(wavefront) == Height(mask));
  TIntArray nList, mList;
  const int modeCount = ListZernikeModes(order, nList, mList);
  const TPupilBasis basis = GetPupilBasis(Width(mask), Height(mask), mask, nList, mList);
  if (basis.Status == TZernikeBasisStatus::TooFewSamples)
    throw std::runtime_error("The pupil mask does not contain enough samples for the Zernike fit.");
  if (basis.Status == TZernikeBasisStatus::Singular) throw std::runtime_error("Singular annular Zernike mode.");
  const TZernikeBasisContext& context = *basis.Context;
  const int count = context.SampleCount;

  // The wavefront at the samples, in sample order.
  std::vector<double> samples(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k)
    samples[size_t(k)] = wavefront.At(context.SampleRows[size_t(k)], context.SampleColumns[size_t(k)]);

  TZernikeFitResult result;
  result.Coefficients.resize(size_t(modeCount));
  std::vector<double> full(static_cast<size_t>(count), 0.0), corrected(full.size(), 0.0);
  for (int i = 0; i < modeCount; ++i) {
    const int n = nList[size_t(i)], m = mList[size_t(i)];
    const double* b = context.Basis.Row(i);
    TZernikeCoefficient& c = result.Coefficients[size_t(i)];
    c.N = n;
    c.M = m;
    c.Name = ZernikeModeName(n, m);
    // The rows are orthonormal under the mean product, so each least-squares coefficient is a
    // plain mean of sample times row, with no system to solve. It refers to the orthonormalised
    // row, which on a general mask mixes in earlier terms, so it need not equal the coefficient of
    // ZernikeValue.
    c.Value = Dot(samples.data(), b, count) / count;
    const bool piston = n == 0 && m == 0;
    c.Included = !piston;
    if ((exclusions.Tilt && n == 1) || (exclusions.Defocus && n == 2 && m == 0) ||
        (exclusions.Coma && n == 3 && std::abs(m) == 1) || (exclusions.Astigmatism && n == 2 && std::abs(m) == 2) ||
        (exclusions.Spherical && n == 4 && m == 0))
      c.Included = false;
    // Piston is reported as a coefficient but enters neither image. The other excluded modes still
    // go into full and are missing from corrected only.
    if (piston) continue;
    for (int k = 0; k < count; ++k) full[size_t(k)] += c.Value * b[k];
    if (c.Included)
      for (int k = 0; k < count; ++k) corrected[size_t(k)] += c.Value * b[k];
  }

  result.Full.Resize(Height(mask), Width(mask));
  result.Corrected.Resize(Height(mask), Width(mask));
  // Takes the RMS about zero without removing a mean, because the summed rows are orthogonal to
  // the constant row 0. There is at least one value to replace the infinities, since a successful
  // basis has a positive radius.
  auto statistics = [count](const std::vector<double>& values, double& rms, double& pv) {
    double sum2 = 0, low = std::numeric_limits<double>::infinity(), high = -low;
    for (const double v : values) {
      sum2 += v * v;
      low = std::min(low, v);
      high = std::max(high, v);
    }
    rms = std::sqrt(sum2 / count);
    pv = high - low;
  };
  statistics(full, result.Rms, result.PeakToValley);
  statistics(corrected, result.CorrectedRms, result.CorrectedPeakToValley);
  for (int k = 0; k < count; ++k) {
    const int row = context.SampleRows[size_t(k)], column = context.SampleColumns[size_t(k)];
    result.Full.At(row, column) = full[size_t(k)];
    result.Corrected.At(row, column) = corrected[size_t(k)];
  }
  return result;
}
