// Wall time of a whole validation of a simulated four-image set.
//
// BM_ValidateFit times it at the process's thread budget (RONCHI_THREADS, or
// all cores); the "jobs" counter gives the number of re-fits. CPU is the time
// of all threads of the process, so CPU / (T * wall) shows how much of the
// budget was busy (on a loaded machine it also shows the time others took).
// BM_ValidationEfficiency prints the parallel efficiency wall(1) / (T *
// wall(T)) at 1, 2, 4, 8 and 15 threads in one run: it starts itself twice per
// thread count as a child process with that RONCHI_THREADS, keeps the better
// time and prints the load average with each line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "bench/BenchChild.h"

#include "fit/RonchiValidation.h"
#include "support/fit/RonchiSimFixture.h"

namespace {

struct TValidationSet {
  TRonchiObservations Observations;
  TRonchiFitOptions Options;
  TRonchiFitResult Main;
  TValidationSet() {
    const TRonchiModes modes = {{2, -2, 80}, {2, 2, -150}, {3, -1, 60}, {3, 1, -40}, {4, 0, 120}};
    const TRonchiSimScene scene =
        MakeSimScene(modes, {{7, -2.5, 0}, {97, 2.5, 0.01}, {37, -2.2, 0.02}, {127, 2.8, 0.03}});
    Observations = SimulatedObservations(scene, TSimMapping::Measured);
    Options = SimFitOptions(scene);
    std::string error;
    if (!FitRonchi(Observations, Options, Main, error)) Main = TRonchiFitResult{};
  }
};

const TValidationSet& ValidationSet() {
  static const TValidationSet set;
  return set;
}

void BM_ValidateFit(benchmark::State& state) {
  const TValidationSet& set = ValidationSet();
  if (set.Main.Modes.empty()) {
    state.SkipWithError("the main fit failed");
    return;
  }
  const TRonchiValidationSettings settings;
  for (auto _ : state) {
    TRonchiValidationResult validation;
    if (!ValidateFit(set.Observations, set.Options, set.Main, settings, validation))
      state.SkipWithError("the validation failed");
    benchmark::DoNotOptimize(validation.Passed);
  }
  state.counters["threads"] = ThreadLimit();
  state.counters["jobs"] = double(BuildValidationJobs(set.Observations, set.Options, set.Main, settings).size());
}
BENCHMARK(BM_ValidateFit)->Unit(benchmark::kMillisecond)->Iterations(2)->MeasureProcessCPUTime()->UseRealTime();

// The child of the efficiency figures: the best wall time of three
// validations, in seconds.
constexpr const char* kChildVariable = "RONCHI_BENCH_VALIDATE";
int ValidateChild() {
  if (!std::getenv(kChildVariable)) return 0;
  const TValidationSet& set = ValidationSet();
  const TRonchiValidationSettings settings;
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    TRonchiValidationResult validation;
    const auto t0 = std::chrono::steady_clock::now();
    if (set.Main.Modes.empty() || !ValidateFit(set.Observations, set.Options, set.Main, settings, validation))
      std::_Exit(1);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%.6f\n", best);
  std::fflush(stdout);
  std::_Exit(0);
}
const int kChild = ValidateChild();

// Parallel efficiency wall(1) / (T wall(T)) at 1, 2, 4, 8 and 15 threads,
// each the best of two child processes; printed as lines after the table
// row. The two rounds run one after the other over all thread counts, so
// that a slow minute of a shared machine weighs on every count alike.
void BM_ValidationEfficiency(benchmark::State& state) {
  std::map<int, double> wall;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round)
      for (int threads : {1, 2, 4, 8, 15}) {
        const std::string output = RunSelfWithThreads(threads, std::string(kChildVariable) + "=1");
        double seconds = 0;
        if (std::sscanf(output.c_str(), "%lf", &seconds) != 1 || !(seconds > 0)) {
          state.SkipWithError("the child validation failed");
          return;
        }
        wall[threads] = round == 0 ? seconds : std::min(wall[threads], seconds);
      }
  }
  for (const auto& [threads, seconds] : wall) {
    const double efficiency = wall[1] / (threads * seconds);
    std::printf("validation efficiency at %2d threads: %5.1f %% (%.3f s, load %.1f)\n", threads, 100 * efficiency,
                seconds, LoadAverage());
    state.counters["eff" + std::to_string(threads)] = efficiency;
  }
}
BENCHMARK(BM_ValidationEfficiency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
