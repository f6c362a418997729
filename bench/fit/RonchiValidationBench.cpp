// Wall time of a whole validation of a simulated four-image set.
//
// Run three times for the thread figures: RONCHI_THREADS=1, RONCHI_THREADS=2
// and without it (all cores). Parallel efficiency at T threads = wall(1) /
// (T * wall(T)); the "jobs" counter gives the number of re-fits. CPU is the
// time of all threads of the process, so CPU / (T * wall) shows how much of
// the budget was busy (on a loaded machine it also shows the time others took).

#include <benchmark/benchmark.h>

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

}  // namespace
