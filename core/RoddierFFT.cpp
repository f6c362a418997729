/*
 * Transforms square complex grids in place through FFTW, copying each grid into one shared buffer
 * and back. A single process-wide state holds that buffer and the two plans for the current size,
 * and its mutex is held for a whole transform, so concurrent calls run one after another. A change
 * of size drops the old plans and makes new ones, reading and saving FFTW's wisdom around the
 * planning if a file is set.
 */
#include "core/RoddierFFT.h"

#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/RonchiSafeFile.h"

namespace {

// An out-of-memory error that carries its message.
class TFFTMemoryError : public std::bad_alloc {
 public:
  explicit TFFTMemoryError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The plan cache: one buffer and a forward and backward plan for size N.
struct TFFTState {
  std::mutex Lock;
  int N = 0;
  fftw_complex* Buffer = nullptr;
  fftw_plan Forward = nullptr;
  fftw_plan Backward = nullptr;
  int PlanCount = 0;
  std::string WisdomFile;
  bool WisdomRead = false;

  // Leaves every pointer null and N at 0, so a second call does nothing and the next Ensure plans
  // again. PlanCount and the wisdom settings survive.
  void Clear() {
    if (Forward) fftw_destroy_plan(Forward);
    if (Backward) fftw_destroy_plan(Backward);
    if (Buffer) fftw_free(Buffer);
    Forward = Backward = nullptr;
    Buffer = nullptr;
    N = 0;
  }
  ~TFFTState() { Clear(); }

  // The caller holds Lock. N is set only once the buffer and both plans exist, so after a failure
  // it stays 0 and the next call starts over. Alternating between two sizes replans at each
  // switch.
  void Ensure(int n) {
    if (n == N) return;
    Clear();
    const double bytes = double(n) * double(n) * sizeof(fftw_complex);
    Buffer = static_cast<fftw_complex*>(fftw_malloc(size_t(n) * size_t(n) * sizeof(fftw_complex)));
    if (!Buffer)
      throw TFFTMemoryError(StrFormat("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n, n,
                                      bytes / 1048576.0));
    if (!WisdomFile.empty() && !WisdomRead) {
      fftw_import_wisdom_from_filename(WisdomFile.c_str());
      // Set whether or not the import succeeded, so a missing file is not tried again until
      // SetFFTWisdomFile is called.
      WisdomRead = true;
    }
    const int dims[2] = {n, n};
    Forward = fftw_plan_dft(2, dims, Buffer, Buffer, FFTW_FORWARD, FFTW_MEASURE);
    Backward = fftw_plan_dft(2, dims, Buffer, Buffer, FFTW_BACKWARD, FFTW_MEASURE);
    if (!Forward || !Backward) {
      Clear();
      throw TFFTMemoryError(StrFormat("FFTW 2D plan creation failed (%d x %d).", n, n));
    }
    N = n;
    ++PlanCount;
    SaveWisdom();
  }

  void SaveWisdom() const {
    if (WisdomFile.empty()) return;
    // Best effort: without a written wisdom file the next run plans again.
    try {
      ReplaceFileWith(WisdomFile, [](const std::string& temporary, std::string&) {
        return fftw_export_wisdom_to_filename(temporary.c_str()) != 0;
      });
    } catch (const std::exception&) {
    }
  }
};

TFFTState& State() {
  static TFFTState state;
  return state;
}

}  // namespace

int NextPowerOfTwo(int n) {
  if (n < 1) throw std::runtime_error("FFT dimension must be positive.");
  if (n > (1 << 30)) throw std::runtime_error("FFT dimension overflow.");
  // Doubles from 1: n = 5 passes 2 and 4 and returns 8. The limit of 2^30 above keeps the shift
  // within a signed int.
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

void FFT2D(TComplexImage& grid, bool inverse) {
  const int n = grid.Height;
  if (n == 0) return;
  if (grid.Width != n) throw std::runtime_error("FFT2D requires a square grid for compatibility.");
  if (n == 1) return;

  TFFTState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Ensure(n);  // planning overwrites the buffer, so the data goes in afterwards
  const size_t samples = size_t(n) * size_t(n);
  std::memcpy(state.Buffer, grid.Data.data(), samples * sizeof(fftw_complex));
  fftw_execute_dft(inverse ? state.Backward : state.Forward, state.Buffer, state.Buffer);
  std::memcpy(static_cast<void*>(grid.Data.data()), state.Buffer, samples * sizeof(fftw_complex));
  if (inverse) {
    // FFTW leaves both directions unscaled; for n = 4 each sample is multiplied by 1/16.
    const double scale = 1.0 / (double(n) * double(n));
    for (TComplexSample& s : grid.Data) {
      s.Re *= scale;
      s.Im *= scale;
    }
  }
}

int FFTPlanCount() {
  TFFTState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  return state.PlanCount;
}

void SetFFTWisdomFile(const std::string& path) {
  TFFTState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  // Plans already cached stay in use; the new file is first read when Ensure next has to plan.
  state.WisdomFile = path;
  state.WisdomRead = false;
}

void ReleaseFFT() {
  TFFTState& state = State();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Clear();
}
