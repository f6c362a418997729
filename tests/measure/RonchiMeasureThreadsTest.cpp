// The measurement gives the same bits for every thread budget and with or
// without its AVX2 passes. The budget is read once per process, so the
// images are measured in child processes of this test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/RonchiParallel.h"
#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"
#include "support/TextFiles.h"

namespace {

struct THash {
  std::uint64_t Value = 14695981039346656037ull;
  void Fold(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) Value = (Value ^ bytes[i]) * 1099511628211ull;
  }
  void Fold(double v) { Fold(&v, sizeof v); }
  void Fold(const std::string& text) { Fold(text.data(), text.size()); }
};

// Every number and text of the frame, and its analysed image.
void FoldFrame(const TRonchiFrame& f, THash& h) {
  for (double v : {f.FullScale, f.BackgroundLevel, f.BrightLevel, f.SaturatedFraction, f.CentreX, f.CentreY, f.Radius,
                   f.EdgeScatter, f.RimFraction, f.RimEllipticity, f.LineNormal, f.LinePeriod, f.LinesAcross,
                   f.Coherence, f.DarkLevel, f.Noise})
    h.Fold(v);
  h.Fold(f.Warnings);
  const TRonchiBackgroundInfo& b = f.BackgroundInfo;
  for (double v : {double(b.Degree), double(b.CellCount), b.BackgroundPV, b.BandAmplitude, b.NoiseSigma, b.StripeRms,
                   b.StripeNoise, double(b.GradientRemoved), double(b.StripesRemoved), double(f.PupilAfterFlattening)})
    h.Fold(v);
  h.Fold(b.Message);
  h.Fold(f.Image.Data.data(), f.Image.Data.size() * sizeof(double));
  h.Fold(double(Width(f.Image)));
}

// A 16-bit frame of 1200 x 900 px (pupil radius 340 px, obstruction 0.25)
// with a background gradient, column and row stripes and read noise: the
// automatic measurement runs all three background removals with their pupil
// searches. Noisy: a faint pupil in strong noise, found on the smoothed image.
TRonchiSimScene Scene(bool noisy) {
  TRonchiSimScene s;
  s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0.25, .Wavelength = 555, .Geometry = 0};
  s.Modes = {{2, 2, 40}, {3, 1, 30}, {4, 0, 60}};
  s.Camera = {.Width = 1200, .Height = 900, .CentreX = 611.3, .CentreY = 437.8, .Radius = 340,
              .Mirror = false, .Supersample = 1, .BitDepth = 16};
  s.Photometry.GradientX = 0.3;
  s.Photometry.GradientY = 0.1;
  s.Photometry.ColumnStripes = 0.03;
  s.Photometry.RowStripes = 0.02;
  s.Photometry.ReadNoise = 0.003;
  s.Photometry.Seed = 5;
  if (noisy) {
    s.Photometry.Signal = 0.2;
    s.Photometry.ReadNoise = 0.06;
    s.Photometry.ColumnStripes = s.Photometry.RowStripes = 0;
    s.Photometry.GradientX = s.Photometry.GradientY = 0;
  }
  s.Images.push_back({.Name = "threads", .Density = 10, .Distance = -3.5, .LineNormal = 35, .Shift = 0.1,
                      .LineBlur = 0.08, .Duty = 0.5});
  return s;
}

// Hash of the automatic measurements of both frames and of a manual pupil
// on the first.
std::uint64_t MeasureAll() {
  const TPupilOptions options{.ObstructionRatio = 0.25, .SaturationFraction = 0.995};
  THash h;
  for (const bool noisy : {false, true}) {
    const TRonchiSimImage sim = SimulateRonchigram(Scene(noisy), 0);
    TRonchiFrame frame;
    std::string message;
    EXPECT_TRUE(MeasureRonchigram(sim.Image, sim.Truth.FullScale, options, frame, message)) << message;
    if (noisy) {
      EXPECT_NE(frame.Warnings.find("Noisy image"), std::string::npos) << frame.Warnings;
    } else {
      EXPECT_TRUE(frame.BackgroundInfo.GradientRemoved && frame.BackgroundInfo.StripesRemoved) << frame.Warnings;
    }
    FoldFrame(frame, h);
    if (noisy) continue;
    TRonchiFrame manual;
    EXPECT_TRUE(MeasureWithPupil(sim.Image, sim.Truth.FullScale, options, 612.1, 436.9, 337.5, manual, message))
        << message;
    FoldFrame(manual, h);
  }
  return h.Value;
}

}  // namespace

// The child: prints the hash. Registered only where an environment is given.
TEST(RonchiMeasureThreadsEnv, PrintHash) {
  const std::uint64_t hash = MeasureAll();
  std::printf("HASH %016llx threads %d\n", (unsigned long long)hash, ThreadLimit());
}

TEST(RonchiMeasureThreadsSlowEnv, MeasurementIsBitIdenticalForEveryThreadCount) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> hashes;
  // The last run takes the baseline passes where the processor has AVX2.
  struct TRun {
    int Threads;
    const char* Environment;
  };
  for (const TRun& run : {TRun{1, ""}, TRun{3, ""}, TRun{15, ""}, TRun{3, "RONCHI_NO_AVX2=1 "}}) {
    const int threads = run.Threads;
    SCOPED_TRACE(StrFormat("%d threads %s", threads, run.Environment));
    const std::string command = StrFormat("%sRONCHI_THREADS=%d '%s' --gtest_filter=RonchiMeasureThreadsEnv.PrintHash 2>&1",
                                          run.Environment, threads, self.c_str());
    std::string output;
    ASSERT_EQ(RunCapture(command, output), 0) << output;
    const size_t at = output.find("HASH ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_NE(output.find(StrFormat("threads %d", threads), at), std::string::npos) << output;
    hashes.push_back(output.substr(at + 5, 16));
  }
  for (size_t i = 1; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hashes[0]) << "run " << i;
}
