/*
 * Builds a compressed block once, untimed, in the layout an XISF file uses for shuffled 16-bit
 * samples, then times only its decoding.
 */
#include "imageio/VexoXisf.h"

#include <zlib.h>

#include <benchmark/benchmark.h>

// Inflating and unshuffling a zlib+sh block of 16-bit samples (a 4096 x 3072 frame at 4096).
static void BM_DecompressZlibShuffled(benchmark::State& state) {
  const size_t w = size_t(state.range(0)), h = w * 3 / 4, n = w * h;
  std::vector<std::uint8_t> planes(2 * n);  // byte planes: low bytes, then high bytes
  for (size_t i = 0; i < n; ++i) {
    // A smooth ramp that stays below 65536: at width 1024, row 1, column 0 gives 1003, split into
    // low byte 235 and high byte 3.
    const unsigned v = unsigned(1000 + (i % w) + 3 * (i / w) % 977);
    planes[i] = std::uint8_t(v);
    planes[n + i] = std::uint8_t(v >> 8);
  }
  uLongf size = compressBound(uLong(planes.size()));
  std::vector<std::uint8_t> block(size);
  // size goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize then trims to.
  compress2(block.data(), &size, planes.data(), uLong(planes.size()), 6);
  block.resize(size);
  // Codec, uncompressed byte count and item size: "zlib+sh:1572864:2" at width 1024.
  const std::string compression = "zlib+sh:" + std::to_string(planes.size()) + ":2";
  std::vector<std::uint8_t> out;
  std::string message;
  for (auto _ : state) {
    DecompressXisfBlock(block, compression, "", out, message);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_DecompressZlibShuffled)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
