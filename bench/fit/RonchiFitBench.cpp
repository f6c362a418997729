// Cost of the Ronchi model and of whole fits.
//
// Run twice for the thread figures: RONCHI_THREADS=1 (the per-pixel figures
// are meant for one thread) and without it (all cores); the fit wall time of
// the two runs gives the speed-up.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <thread>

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
void BM_OpenBlasNormalEquations(benchmark::State& state) {
  const int modes = int(state.range(0));
  const TEvalSet& set = EvalSet(modes);
  const TFitContext context = BuildFitContext(set.Observations, set.Options);
  const int rows = context.PixelCount, cols = modes + 13;
  std::vector<double> j(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  std::vector<double> r(static_cast<size_t>(rows));
  std::vector<double> jtj(static_cast<size_t>(cols) * static_cast<size_t>(cols));
  std::vector<double> jtr(static_cast<size_t>(cols));
  for (size_t i = 0; i < j.size(); ++i) j[i] = double((i * 2654435761u) % 1000) / 1000 - 0.5;
  for (size_t i = 0; i < r.size(); ++i) r[i] = double((i * 40503u) % 1000) / 1000 - 0.5;
  openblas_set_num_threads(1);
  for (auto _ : state) {
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, cols, rows, 1.0, j.data(), cols, 0.0, jtj.data(), cols);
    cblas_dgemv(CblasRowMajor, CblasTrans, rows, cols, 1.0, j.data(), cols, r.data(), 1, 0.0, jtr.data(), 1);
    benchmark::DoNotOptimize(jtj.data());
    benchmark::DoNotOptimize(jtr.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["per_px"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenBlasNormalEquations)->Arg(5)->Arg(7)->ArgName("modes")->Unit(benchmark::kMicrosecond);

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
