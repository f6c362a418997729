// Wall time of the whole `vexoronchi-cli analyse` of the bundled example
// (open, measure, fit, validation when asked, pictures and files), and the
// cost of the command line on 24-megapixel colour JPEG files (a phone's
// photos): `measure` of one, and the validated `analyse` of a set of four
// and of eight, each with its peak memory. Every run is a child process
// (the thread budget is fixed once per process); its own CPU times and peak
// resident memory come from wait4.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchChild.h"
#include "bench/BenchColourJpeg.h"

extern char** environ;

namespace {

struct TRun {
  int Code = -1;
  double Wall = 0;
  TProcessCost Cost;
};

// Runs Args (program first) with RONCHI_THREADS = Threads, output thrown away.
TRun Run(std::vector<std::string> args, int threads) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"RONCHI_THREADS=" + std::to_string(threads)};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("RONCHI_THREADS=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  TRun run;
  pid_t pid = 0;
  int status = -1;
  const auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.Cost = {Seconds(usage.ru_utime), Seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
  }
  run.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int AllThreads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// Args: threads (0 = all processors), validation (0 / 1).
void BM_AnalyseExample(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : AllThreads();
  const bool validate = state.range(1) != 0;
  const std::string out =
      (std::filesystem::temp_directory_path() / ("vexo-bench-" + std::to_string(getpid()))).string();
  for (auto _ : state) {
    std::vector<std::string> args{VEXO_CLI_PATH, "analyse", VEXO_EXAMPLE_SET, "--out", out};
    if (!validate) args.push_back("--no-validate");
    const TRun run = Run(args, threads);
    if (run.Code != 0) {
      state.SkipWithError(("analyse ended with exit code " + std::to_string(run.Code)).c_str());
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

// Eight 6000 x 4000 colour JPEGs of a 200 mm f/5 mirror (20 % obstruction,
// astigmatism, coma, spherical aberration) with a 4 lines/mm grating 4 and
// 6 mm before and behind focus, lines vertical and horizontal, and the set
// files of the four at 4 mm and of all eight. Kept in a scratch folder
// between runs.
constexpr double kDistances[] = {4, 6};
std::string SetFolder() {
  static const std::string folder = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "vexo-cli-bench-24mp").string();
    std::filesystem::create_directories(dir);
    TRonchiSimScene s;
    s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.2, .Wavelength = 555, .Geometry = 0};
    s.Modes = {{2, 2, 40}, {2, -2, -15}, {3, 1, 30}, {4, 0, 80}};
    s.Camera = {.Width = 6000, .Height = 4000, .CentreX = 3020.4, .CentreY = 1985.7, .Radius = 1700,
                .Mirror = false, .Supersample = 1, .BitDepth = 8};
    s.Photometry.GradientX = 0.03;
    s.Photometry.FullWell = 20000;
    s.Photometry.ReadNoise = 0.002;
    std::string entries;
    int n = 0;
    for (double z : kDistances)
      for (int side = 0; side < 2; ++side)
        for (int turn = 0; turn < 2; ++turn) {
          const std::string name = std::string(side == 0 ? "before" : "behind") + "-" +
                                   std::to_string(int(z)) + "mm-" + (turn == 0 ? "0" : "90");
          s.Images.push_back({.Name = name, .Density = 4, .Distance = side == 0 ? -z : z,
                              .LineNormal = turn == 0 ? 0.0 : 90.0, .Shift = 0.05 * n, .LineBlur = 0.08,
                              .Duty = 0.5});
          const std::string file = dir + "/" + name + ".jpg";
          if (!std::filesystem::exists(file)) WriteColourJpeg(s, n, file);
          ++n;
          char buf[512];
          std::snprintf(buf, sizeof buf,
                        "\n[Image%d]\nFile=%s.jpg\nEnabled=1\nChannel=auto\nSide=%s\nDistanceMm=%g\n"
                        "GratingTurnDeg=%d\nOrientation=grating\nCameraTurnDeg=90\nManualPupil=0\n",
                        n, name.c_str(), side == 0 ? "before" : "behind", z, turn == 0 ? 0 : 90);
          entries += buf;
          if (n == 4 || n == 8) {
            std::ofstream set(dir + "/set" + std::to_string(n) + ".ronchiset", std::ios::trunc);
            set << "[Set]\nVersion=1\nCount=" << n << "\nReference=1\n\n[Instrument]\nApertureMm=200\n"
                << "FocalLengthMm=1000\nObstructionPct=20\nWavelengthNm=555\nDoublePass=0\nLinesPerMm=4\n\n"
                << "[Analysis]\nValidate=1\n" << entries;
          }
        }
    return dir;
  }();
  return folder;
}

void Report(benchmark::State& state, const char* what, int threads, const TRun& run) {
  std::printf("%s, %2d thread(s): %.2f s (user %.2f s, system %.2f s), peak %.0f MB\n", what, threads, run.Wall,
              run.Cost.User, run.Cost.System, run.Cost.PeakMB);
  state.counters["threads"] = threads;
  state.counters["user_s"] = run.Cost.User;
  state.counters["system_s"] = run.Cost.System;
  state.counters["peak_MB"] = run.Cost.PeakMB;
}

// `measure` of one 24 MP colour JPEG. Arg: threads (0 = all processors).
void BM_MeasureJpeg24MP(benchmark::State& state) {
  const int threads = state.range(0) > 0 ? int(state.range(0)) : AllThreads();
  const std::string folder = SetFolder();
  TRun run;
  for (auto _ : state) {
    run = Run({VEXO_CLI_PATH, "measure", folder + "/before-4mm-0.jpg"}, threads);
    if (run.Code != 0) {
      state.SkipWithError(("measure ended with exit code " + std::to_string(run.Code)).c_str());
      return;
    }
    state.SetIterationTime(run.Wall);
  }
  Report(state, "measure 1 x 24 MP JPEG", threads, run);
}
BENCHMARK(BM_MeasureJpeg24MP)->Arg(1)->Arg(0)->ArgName("threads")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

// The validated `analyse` of four or eight 24 MP colour JPEGs. Args: images
// (4, 8), threads (0 = all processors).
void BM_AnalyseJpegSet24MP(benchmark::State& state) {
  const int images = int(state.range(0));
  const int threads = state.range(1) > 0 ? int(state.range(1)) : AllThreads();
  const std::string folder = SetFolder();
  const std::string out = folder + "/out-" + std::to_string(getpid());
  TRun run;
  for (auto _ : state) {
    run = Run({VEXO_CLI_PATH, "analyse", folder + "/set" + std::to_string(images) + ".ronchiset", "--out", out},
              threads);
    if (run.Code != 0) {
      state.SkipWithError(("analyse ended with exit code " + std::to_string(run.Code)).c_str());
      break;
    }
    state.SetIterationTime(run.Wall);
  }
  std::filesystem::remove_all(out);
  Report(state, images == 4 ? "validated analyse 4 x 24 MP JPEG" : "validated analyse 8 x 24 MP JPEG", threads, run);
}
BENCHMARK(BM_AnalyseJpegSet24MP)->ArgsProduct({{4, 8}, {1, 2, 0}})->ArgNames({"images", "threads"})->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
