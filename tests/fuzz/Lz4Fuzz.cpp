// libFuzzer harness of the LZ4 block decoder, checked against liblz4: the
// first two bytes give an expected size, the rest is the block.
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/VexoXisf.h"

namespace {

// Largest output liblz4 is asked for; the decoder's own bound (255 bytes per
// input byte) stays well below it for the inputs libFuzzer makes.
constexpr int kOracleCapacity = 1 << 22;

// True when a sequence of the block has match offset 0. The format calls
// such a block corrupt and the decoder rejects it; liblz4 copies the output
// onto itself instead, so it is no reference for these blocks.
bool HasZeroOffset(std::span<const std::uint8_t> in) {
  const size_t n = in.size();
  size_t ip = 0;
  // Skips an extended length: bytes up to and including the first below 255.
  auto skipLength = [&](size_t& length) {
    std::uint8_t b = 0;
    do {
      if (ip >= n) return false;
      b = in[ip++];
      length += b;
    } while (b == 255);
    return true;
  };
  while (ip < n) {
    const unsigned token = in[ip++];
    size_t literals = token >> 4, match = 0;
    if (literals == 15 && !skipLength(literals)) return false;
    if (literals >= n - ip || n - ip - literals < 2) return false;  // last sequence, or cut
    ip += literals;
    if (in[ip] == 0 && in[ip + 1] == 0) return true;
    ip += 2;
    if ((token & 15) == 15 && !skipLength(match)) return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t expected = size_t(data[0]) | size_t(data[1]) << 8;
  const std::span<const std::uint8_t> block(data + 2, size - 2);

  // The size that the header claims: success only when the block fills it exactly.
  std::vector<std::uint8_t> ours;
  const bool ok = DecodeLz4Block(block, expected, ours);
  if (ok ? ours.size() != expected : !ours.empty()) std::abort();

  static std::vector<char> reference(kOracleCapacity);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reference.data(), int(block.size()),
                                    kOracleCapacity);
  // A block liblz4 accepts is decoded to the same bytes; a block this decoder
  // accepts that liblz4 also parses has the same length.
  if (ok && n >= 0 && size_t(n) != expected) std::abort();
  if (n >= 0) {
    std::vector<std::uint8_t> full;
    if (!DecodeLz4Block(block, size_t(n), full)) {
      if (HasZeroOffset(block)) return 0;
      std::abort();
    }
    if (full.size() != size_t(n) || (n > 0 && std::memcmp(full.data(), reference.data(), size_t(n)) != 0)) std::abort();

    // The same block as an XISF data block, plain and byte-shuffled.
    std::vector<std::uint8_t> out;
    std::string message;
    if (!DecompressXisfBlock(block, "lz4:" + std::to_string(n), "", out, message) || out != full) std::abort();
    const size_t item = 1 + data[0] % 8;
    if (!DecompressXisfBlock(block, "lz4hc+sh:" + std::to_string(n) + ":" + std::to_string(item), "", out, message) ||
        out != UnshuffleBytes(full, item))
      std::abort();
  }
  return 0;
}
