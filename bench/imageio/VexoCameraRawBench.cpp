#include "imageio/VexoCameraRaw.h"

#include <benchmark/benchmark.h>

#include <string>

#include "support/imageio/DngFixture.h"
#include "support/imageio/ScratchFolder.h"

namespace {

// A Bayer DNG of Width x 3/4 Width pixels in a scratch folder.
std::string BayerDngFile(TScratchFolder& folder, int width) {
  TDngFixture dng;
  dng.Width = width;
  dng.Height = width * 3 / 4;
  dng.Samples.resize(size_t(dng.Width) * size_t(dng.Height));
  for (size_t i = 0; i < dng.Samples.size(); ++i) dng.Samples[i] = std::uint16_t((i * 37) % 4096);
  const std::string path = folder.File("bench.dng");
  WriteDng(path, dng);
  return path;
}

}  // namespace

// A raw read in this process (Arg 1: 0) and in a child process that hands the
// planes back (1): the difference is the cost of containing a decoder crash.
static void BM_ReadCameraRaw(benchmark::State& state) {
  TScratchFolder folder("raw-bench");
  const std::string path = BayerDngFile(folder, int(state.range(0)));
  const bool isolated = state.range(1) != 0;
  for (auto _ : state) {
    TVexoCameraRaw raw;
    std::string message;
    const bool ok = isolated ? ReadCameraRawIsolated(ProgramLibRaw(), path, raw, message)
                             : ReadCameraRaw(ProgramLibRaw(), path, raw, message);
    if (!ok) state.SkipWithError(message.c_str());
    benchmark::DoNotOptimize(raw.Mosaic.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * (state.range(0) * 3 / 4));
}
BENCHMARK(BM_ReadCameraRaw)->ArgsProduct({{64, 1024, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);
