/*
 * Times reading a 24-megapixel frame from two FITS files and a PNG, and taking a percentile and
 * removing hot pixels on the same picture in memory. Frames() draws the picture and writes the
 * files at its first call, and later calls share that one set. Each benchmark fetches it before
 * its loop, so this work stays out of the timing. Rates count pixels, so they compare across the
 * benchmarks.
 */
#include "imageio/RonchiPreprocess.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "support/imageio/RonchiImageFixtures.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;  // 24 megapixels

// Ronchigram-like 16-bit test frames, written once: grating stripes in a
// circular pupil, noise and a few hot pixels.
struct TFrames {
  TTempFolder Folder;
  std::string Fits, BayerFits, Png;
  TDoubleImage Plane;

  TFrames() {
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 40);
    TFitsFixture f;
    f.Axes = {kWidth, kHeight};
    f.WriteScaling = true;
    // FITS 16-bit integers are signed, so the offset of 32768 lets them hold 0 to 65535.
    f.BZero = 32768;
    f.Values.resize(size_t(kWidth) * kHeight);
    QImage png(kWidth, kHeight, QImage::Format_Grayscale16);
    for (int y = 0; y < kHeight; ++y) {
      auto* line = reinterpret_cast<quint16*>(png.scanLine(y));
      for (int x = 0; x < kWidth; ++x) {
        const double dx = x - kWidth / 2.0, dy = y - kHeight / 2.0;
        const bool inside = dx * dx + dy * dy < 1800.0 * 1800.0;
        // Stripes run from 2000 to 42000 before noise, with a period of about 126 px; the dy term
        // bends them by 32 rad, about five periods, at the pupil's edge.
        double v = 2000 + (inside ? 20000 * (1 + std::sin(x * 0.05 + dy * dy * 1e-5)) : 0) + noise(random);
        // A fixed pattern hits about one pixel in a million, some 24 per frame, the same in every
        // run.
        if ((x * 7919 + y * 104729) % 1000003 == 0) v = 65535;
        // Whole numbers within 16 bits keep the cast below exact, so the PNG gets the same values
        // as f.Values.
        v = std::clamp(std::round(v), 0.0, 65535.0);
        f.Values[size_t(y) * kWidth + x] = v;
        line[x] = quint16(v);
      }
    }
    Fits = Folder.File("frame.fits");
    WriteFits(Fits, f);
    // Same pixels again; only the added header keyword differs.
    f.Strings = {{"BAYERPAT", "RGGB"}};
    BayerFits = Folder.File("bayer.fits");
    WriteFits(BayerFits, f);
    Png = Folder.File("frame.png");
    if (!png.save(QString::fromStdString(Png), "png", 0)) throw std::runtime_error("cannot write the PNG frame");
    Plane.Resize(kHeight, kWidth);
    Plane.Data.assign(f.Values.begin(), f.Values.end());
  }
};

TFrames& Frames() {
  static TFrames frames;
  return frames;
}

void Load(benchmark::State& state, const std::string& path) {
  TRonchiRawImage raw;
  std::string message;
  for (auto _ : state) {
    if (!LoadRonchiImage(path, raw, message)) {
      state.SkipWithError(message.c_str());
      return;
    }
    benchmark::DoNotOptimize(raw.Red.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

void BM_LoadRonchiImage_Fits16(benchmark::State& state) { Load(state, Frames().Fits); }
void BM_LoadRonchiImage_FitsBayer16(benchmark::State& state) { Load(state, Frames().BayerFits); }
void BM_LoadRonchiImage_Png16(benchmark::State& state) { Load(state, Frames().Png); }

void BM_ImagePercentile(benchmark::State& state) {
  const TDoubleImage& plane = Frames().Plane;
  for (auto _ : state) benchmark::DoNotOptimize(ImagePercentile(plane, 99.5));
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

void BM_RemoveHotPixels(benchmark::State& state) {
  const TDoubleImage& plane = Frames().Plane;
  TDoubleImage image;
  for (auto _ : state) {
    state.PauseTiming();
    // The removal works in place, so each pass needs a fresh copy with its hot pixels still there.
    image = plane;
    state.ResumeTiming();
    benchmark::DoNotOptimize(RemoveHotPixels(image, 8));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

}  // namespace

BENCHMARK(BM_LoadRonchiImage_Fits16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadRonchiImage_FitsBayer16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadRonchiImage_Png16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImagePercentile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveHotPixels)->Unit(benchmark::kMillisecond);
