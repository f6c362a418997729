// The measurement of a set's images and the fit of the set give the same
// bits for every thread budget. The budget is read once per process, so the
// set is measured and fitted in child processes of this test program.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/RonchiParallel.h"
#include "fit/RonchiFit.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetCheck.h"
#include "support/imageio/ScratchFolder.h"
#include "support/imageset/RonchiSetFixtures.h"
#include "support/TextFiles.h"

namespace {

struct THash {
  std::uint64_t Value = 14695981039346656037ull;
  void Fold(double v) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) Value = (Value ^ b) * 1099511628211ull;
  }
};

// Hashes of the measurements (every number of the frames and the analysed
// images) and of the fit of a two-image set of 640 x 480 frames.
void MeasureAndFit(std::uint64_t& measured, std::uint64_t& fitted) {
  TScratchFolder folder("set-threads");
  TRonchiSimScene scene = SmallScene({10, 100});
  scene.Camera.Width = 640;
  scene.Camera.Height = 480;
  scene.Camera.CentreX = 330.5;
  scene.Camera.CentreY = 236.25;
  scene.Camera.Radius = 190;
  TRonchiImageSet set;
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  for (int i = 0; i < 2; ++i) {
    set.Add(WriteSimPng(scene, i, folder.Path(), "img" + std::to_string(i + 1) + ".png"));
    set.Item(i).DistanceMm = 2.5;
  }
  set.Item(1).GratingTurnDeg = 90;
  set.Item(1).Orientation = kOrientGrating;
  ASSERT_EQ(set.AnalyseAll(), 0) << set.Item(0).Message << " / " << set.Item(1).Message;
  THash m;
  for (const TRonchiImageEntry& e : set.Items) {
    const TRonchiFrame& f = e.Frame;
    for (double v : {f.BackgroundLevel, f.BrightLevel, f.SaturatedFraction, f.CentreX, f.CentreY, f.Radius,
                     f.EdgeScatter, f.RimFraction, f.LineNormal, f.LinePeriod, f.LinesAcross, f.Coherence, f.DarkLevel,
                     f.Noise})
      m.Fold(v);
    for (int row = 0; row < Height(f.Image); ++row)
      for (int col = 0; col < Width(f.Image); ++col) m.Fold(f.Image[row][col]);
  }
  measured = m.Value;
  TRonchiFitInput input;
  std::string error;
  ASSERT_TRUE(BuildFitInput(set, input, error)) << error;
  input.Options.Restarts = 1;
  TRonchiFitResult result;
  ASSERT_TRUE(FitRonchi(input.Observations, input.Options, result, error)) << error;
  THash h;
  for (const TRonchiMode& mode : result.Modes) h.Fold(mode.Coefficient);
  for (double s : result.Sigma) h.Fold(s);
  h.Fold(result.BestCost);
  h.Fold(result.ResidualRms);
  fitted = h.Value;
}

}  // namespace

// The child: prints both hashes. Registered only where an environment is given.
TEST(RonchiSetThreadsEnv, PrintHashes) {
  std::uint64_t measured = 0, fitted = 0;
  MeasureAndFit(measured, fitted);
  std::printf("HASHES %016llx %016llx threads %d\n", (unsigned long long)measured, (unsigned long long)fitted,
              ThreadLimit());
}

// The last run takes the baseline code path of the residuals instead of the
// AVX2 one (where the processor has AVX2): the same bits too.
TEST(RonchiSetThreadsSlowEnv, MeasurementAndFitAreBitIdenticalForEveryThreadCount) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> hashes;
  struct TRun { int Threads; const char* Env; };
  for (const TRun& run : {TRun{1, ""}, TRun{3, ""}, TRun{15, ""}, TRun{3, "RONCHI_NO_AVX2=1 "}}) {
    const int threads = run.Threads;
    SCOPED_TRACE(StrFormat("%s%d threads", run.Env, threads));
    const std::string command = StrFormat("%sRONCHI_THREADS=%d '%s' --gtest_filter=RonchiSetThreadsEnv.PrintHashes 2>&1",
                                          run.Env, threads, self.c_str());
    std::string output;
    ASSERT_EQ(RunCapture(command, output), 0) << output;
    const size_t at = output.find("HASHES ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_NE(output.find(StrFormat("threads %d", threads), at), std::string::npos) << output;
    hashes.push_back(output.substr(at + 7, 33));
  }
  for (size_t i = 1; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hashes[0]) << "run " << i;
}
