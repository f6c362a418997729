// Cost of the Ronchi model and of whole fits.
//
// Run twice for the thread figures: RONCHI_THREADS=1 (the per-pixel figures
// are meant for one thread) and without it (all cores); the fit wall time of
// the two runs gives the speed-up.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "bench/BenchChild.h"
#include <thread>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiFitInternal.h"
#include "support/fit/RonchiSimFixture.h"

namespace {

const TRonchiModes kModes7 = {{2, -2, 80}, {2, 2, -150}, {3, -1, 60}, {3, 1, -40},
                              {4, 0, 120}, {3, 3, 35},   {3, -3, -25}};

std::vector<TSimImageSpec> FourImages() {
  return {{7, -2.5, 0}, {97, 2.5, 0.01}, {37, -2.2, 0.02}, {127, 2.8, 0.03}};
}

// Four simulated observations on the 121 x 121 grid with 5 or 7 modes.
struct TEvalSet {
  TRonchiSimScene Scene;
  TRonchiObservations Observations;
  TRonchiFitOptions Options;
  explicit TEvalSet(int modes) {
    TRonchiModes m(kModes7.begin(), kModes7.begin() + modes);
    Scene = MakeSimScene(m, FourImages());
    Observations = SimulatedObservations(Scene, TSimMapping::Measured);
    Options = SimFitOptions(Scene);
  }
};

const TEvalSet& EvalSet(int modes) {
  static const TEvalSet five(5), seven(7);
  return modes == 5 ? five : seven;
}

// Parameters near a solution: the truth modes, start photometry.
TParams NearTruth(const TFitContext& context, const TEvalSet& set) {
  TParams p(size_t(ParamCount(context)), 0.0);
  for (int j = 0; j < context.ModeCount; ++j) p[size_t(j)] = set.Scene.Modes[size_t(j)].Coefficient;
  for (int k = 0; k < context.ImageCount; ++k) {
    const size_t b = size_t(ImageBase(context, k));
    p[b + kGain] = 1;
    p[b + kBlur] = 0.1;
    p[b + kDuty] = 0.5;
  }
  return p;
}

void BM_EvaluateResiduals(benchmark::State& state) {
  const int modes = int(state.range(0));
  const bool jacobian = state.range(1) != 0;
  const TEvalSet& set = EvalSet(modes);
  TFitContext context = BuildFitContext(set.Observations, set.Options);
  context.Free.assign(context.Free.size(), true);
  const TParams params = NearTruth(context, set);
  TDoubleVector residuals;
  TNormalEquations normal;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvaluateResiduals(context, params, -1, residuals, jacobian ? &normal : nullptr));
  }
  state.SetItemsProcessed(state.iterations() * context.PixelCount);
  // Seconds per pixel ("85n" = 85 ns), from the CPU time of the loop.
  state.counters["per_px"] = benchmark::Counter(double(context.PixelCount),
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  state.counters["threads"] = ThreadLimit();
  state.counters["pixels"] = context.PixelCount;
}
BENCHMARK(BM_EvaluateResiduals)->ArgsProduct({{5, 7}, {0, 1}})->ArgNames({"modes", "jacobian"})
    ->Unit(benchmark::kMicrosecond);

// Reference: J^T J (dsyrk) and J^T r (dgemv) of a dense pixels x (N + 13)
// matrix with OpenBLAS on one thread.
// A dense pixels x (N + 13) matrix and residual vector of fixed pseudo-random values.
struct TBlasReference {
  int Rows = 0, Cols = 0;
  std::vector<double> J, R, JtJ, JtR;
  TBlasReference(int rows, int cols) : Rows(rows), Cols(cols) {
    J.resize(size_t(rows) * size_t(cols));
    R.resize(size_t(rows));
    JtJ.resize(size_t(cols) * size_t(cols));
    JtR.resize(size_t(cols));
    for (size_t i = 0; i < J.size(); ++i) J[i] = double((i * 2654435761u) % 1000) / 1000 - 0.5;
    for (size_t i = 0; i < R.size(); ++i) R[i] = double((i * 40503u) % 1000) / 1000 - 0.5;
    openblas_set_num_threads(1);
  }
  void Run() {
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, Cols, Rows, 1.0, J.data(), Cols, 0.0, JtJ.data(), Cols);
    cblas_dgemv(CblasRowMajor, CblasTrans, Rows, Cols, 1.0, J.data(), Cols, R.data(), 1, 0.0, JtR.data(), 1);
    benchmark::DoNotOptimize(JtJ.data());
    benchmark::DoNotOptimize(JtR.data());
  }
};

void BM_OpenBlasNormalEquations(benchmark::State& state) {
  const int modes = int(state.range(0));
  const TEvalSet& set = EvalSet(modes);
  const TFitContext context = BuildFitContext(set.Observations, set.Options);
  TBlasReference reference(context.PixelCount, modes + 13);
  for (auto _ : state) reference.Run();
  const int rows = reference.Rows;
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["per_px"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenBlasNormalEquations)->Arg(5)->Arg(7)->ArgName("modes")->Unit(benchmark::kMicrosecond);

// CPU seconds of this thread.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The child of the ratio line (run with RONCHI_THREADS=1): the residuals with
// the normal equations and the OpenBLAS reference of the same shape, timed
// in turns on this thread's CPU clock. Prints the median of the ratios of
// the two times of each turn (the two runs of a turn share the machine's
// state of the moment, which on a shared machine changes faster than the
// best time of either settles), then the best time of each.
constexpr const char* kRatioChild = "RONCHI_BENCH_BLAS_RATIO";
int BlasRatioChild() {
  if (!std::getenv(kRatioChild)) return 0;
  const TEvalSet& set = EvalSet(5);
  TFitContext context = BuildFitContext(set.Observations, set.Options);
  context.Free.assign(context.Free.size(), true);
  const TParams params = NearTruth(context, set);
  TDoubleVector residuals;
  TNormalEquations normal;
  TBlasReference reference(context.PixelCount, 5 + 13);
  double ours = 1e300, blas = 1e300;
  std::vector<double> ratios;
  for (int rep = 0; rep < 300; ++rep) {
    double t0 = ThreadCpuSeconds();
    benchmark::DoNotOptimize(EvaluateResiduals(context, params, -1, residuals, &normal));
    const double oursTurn = ThreadCpuSeconds() - t0;
    t0 = ThreadCpuSeconds();
    reference.Run();
    const double blasTurn = ThreadCpuSeconds() - t0;
    ours = std::min(ours, oursTurn);
    blas = std::min(blas, blasTurn);
    if (blasTurn > 0) ratios.push_back(oursTurn / blasTurn);
  }
  std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(ratios.size() / 2), ratios.end());
  std::printf("%.6f %.9f %.9f\n", ratios.empty() ? 0.0 : ratios[ratios.size() / 2], ours, blas);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kRatio = BlasRatioChild();

void BM_BlasRatio(benchmark::State& state) {
  double ratio = 0, ours = 0, blas = 0;
  for (auto _ : state) {
    const std::string output = RunSelfWithThreads(1, std::string(kRatioChild) + "=1");
    if (std::sscanf(output.c_str(), "%lf %lf %lf", &ratio, &ours, &blas) != 3 || !(ratio > 0)) {
      state.SkipWithError("the ratio child failed");
      return;
    }
  }
  std::printf("ratio to BLAS (modes 5, with Jacobian, 1 thread): %.2fx (median of 300 turns; best %.1f us / %.1f us = "
              "%.2fx; load %.1f)\n",
              ratio, 1e6 * ours, 1e6 * blas, ours / blas, LoadAverage());
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_BlasRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

// A whole analysis of a simulated four-image set: side of focus entered.
void BM_FitRonchiSet(benchmark::State& state) {
  const TEvalSet& set = EvalSet(7);
  for (auto _ : state) {
    TRonchiObservations obs = set.Observations;
    TRonchiFitResult result;
    double ratio = 0;
    std::string error;
    if (!FitRonchiSet(obs, std::vector<bool>(obs.size(), false), set.Options, result, ratio, error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(result.BestCost);
  }
  state.counters["threads"] = ThreadLimit();
}
BENCHMARK(BM_FitRonchiSet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Time from a stop request (made while the fit iterates) until FitRonchi returns.
void BM_CancelLatency(benchmark::State& state) {
  const TEvalSet& set = EvalSet(7);
  double totalMs = 0;
  for (auto _ : state) {
    TRonchiFitOptions options = set.Options;
    TRonchiProgress progress;
    options.Progress = &progress;
    TRonchiFitResult result;
    std::string error;
    std::chrono::steady_clock::time_point requested, returned;
    {
      TRonchiThread fit([&] {
        FitRonchi(set.Observations, options, result, error);
        returned = std::chrono::steady_clock::now();
      });
      // Wait until the elimination passes run (past the first stage and the spherical starts).
      const int busy = 4 * (options.MaxIterations + 8 * 31 + 10);
      while (progress.Read().Position < busy) std::this_thread::sleep_for(std::chrono::microseconds(200));
      requested = std::chrono::steady_clock::now();
      progress.RequestCancel();
    }
    if (error != "Stopped by the user.") state.SkipWithError("the fit was not stopped");
    const double ms = std::chrono::duration<double, std::milli>(returned - requested).count();
    totalMs += ms;
    state.SetIterationTime(ms / 1000);
  }
  state.counters["stop_ms"] = totalMs / double(state.iterations());
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
