// Wall time of the whole `vexoronchi-cli analyse` of the bundled example
// (open, measure, fit, validation when asked, pictures and files), run as a
// child process because the thread budget is fixed once per process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int RunAnalyse(const std::string& out, int threads, bool validate) {
  std::vector<std::string> args{VEXO_CLI_PATH, "analyse", VEXO_EXAMPLE_SET, "--out", out, "--threads",
                                std::to_string(threads)};
  if (!validate) args.push_back("--no-validate");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Args: threads (0 = all processors), validation (0 / 1).
void BM_AnalyseExample(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : int(std::max(1u, std::thread::hardware_concurrency()));
  const bool validate = state.range(1) != 0;
  const std::string out =
      (std::filesystem::temp_directory_path() / ("vexo-bench-" + std::to_string(getpid()))).string();
  for (auto _ : state) {
    const int code = RunAnalyse(out, threads, validate);
    if (code != 0) {
      state.SkipWithError(("analyse ended with exit code " + std::to_string(code)).c_str());
      break;
    }
  }
  std::filesystem::remove_all(out);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_AnalyseExample)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"threads", "validate"})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
