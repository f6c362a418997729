// vexoronchi-cli simulate: renders the Ronchigrams of a scene file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/cli/RonchiCli.h"
#include "measure/RonchiSimulator.h"

namespace {

// Turns one scene file into a folder of pictures and a truth.ini that gives the pupil circle, line
// normal and line period behind each picture written. CmdSimulate checks the arguments and loads
// the scene before it creates the folder, so an error in either creates no folder. One pass of the
// loop simulates an image, picks a free name, writes the picture and appends its section to the
// truth text. That text is held in memory and goes to disk only after the last image.
void PrintSimulateHelp() {
  std::printf(
      "Usage: vexoronchi-cli simulate SCENE --out DIR\n"
      "Renders the Ronchigrams of a known optic described by the scene file SCENE\n"
      "(INI; keys in examples/README.md) and writes one picture per image into DIR\n"
      "(created when missing), named after the image, plus truth.ini with the\n"
      "pupil circle, line normal and line period that a measurement should find.\n\n"
      "Options:\n"
      "  --out DIR   output folder (required)\n"
      "  --help      show this text\n");
}

// The words are matched exactly, in lower case; any word other than tiff and fits gives .png.
const char* Extension(const std::string& format) {
  if (format == "tiff") return ".tif";
  if (format == "fits") return ".fits";
  return ".png";
}

}  // namespace

int CmdSimulate(int argc, char** argv) {
  std::string scenePath, outDir;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintSimulateHelp();
      return 0;
    }
    if (a == "--out") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "simulate: --out needs a folder\n");
        return 1;
      }
      outDir = argv[++i];
    } else if (a.rfind("--out=", 0) == 0) {
      // "--out=" is 6 characters long, so "--out=pics" gives "pics". This branch must stand before
      // the general "--" test, which would reject it as unknown; an empty value is caught after
      // the loop.
      outDir = a.substr(6);
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "simulate: unknown option \"%s\" (see simulate --help)\n", a.c_str());
      return 1;
    } else if (scenePath.empty()) {
      scenePath = a;
    } else {
      std::fprintf(stderr, "simulate: only one scene file may be given\n");
      return 1;
    }
  }
  if (scenePath.empty() || outDir.empty()) {
    std::fprintf(stderr, "simulate: a scene file and --out DIR are required (see simulate --help)\n");
    return 1;
  }

  TRonchiSimScene scene;
  std::string message;
  if (!LoadSimScene(scenePath, scene, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  // create_directories reports no error for a folder that already exists, so a second run into the
  // same DIR goes on.
  if (ec || !std::filesystem::is_directory(outDir)) {
    std::fprintf(stderr, "Cannot create the folder %s.\n", outDir.c_str());
    return 1;
  }

  std::string truthText = "; Truth of the simulated images (px, degrees)\n";
  std::set<std::string> used;
  int failed = 0;
  for (int i = 0; i < int(scene.Images.size()); ++i) {
    TRonchiSimImage sim;
    try {
      sim = SimulateRonchigram(scene, i);
    } catch (const std::exception& e) {
      // An exception ends the whole run: pictures already written stay, but truth.ini is not
      // written.
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    // File names come from the scene: SafeFileStem keeps them inside DIR, and
    // a repeated name gets a number.
    std::string stem = sim.Truth.Name;
    // Three images named "a" become "a", "a-2" and "a-3". The loop tests each candidate against
    // all names used, so a scene name that is itself "a-2" is not taken twice.
    for (int k = 2; used.count(stem); ++k) stem = sim.Truth.Name + "-" + std::to_string(k);
    used.insert(stem);
    const std::string file = stem + Extension(scene.Format);
    const std::string path = (std::filesystem::path(outDir) / file).string();
    if (!WriteSimImage(path, sim.Image, scene.Camera.BitDepth, message)) {
      std::fprintf(stderr, "%s\n", message.c_str());
      // A failed write skips only this image, which gets no section in truth.ini; the others are
      // still rendered and the exit code becomes 1.
      ++failed;
      continue;
    }
    const auto& t = sim.Truth;
    // At the centre of curvature the distance is the offset d from R.
    const char* distanceName = scene.Instrument.TestGeometry == kSimTestAtCentre ? "d" : "z";
    std::printf("%-24s %s %+8.3f mm  normal %6.2f deg  period %8.3f px  lines across %6.2f\n", file.c_str(),
                distanceName, scene.Images[size_t(i)].Distance, t.LineNormal, t.LinePeriod, t.LinesAcross);
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "\n[%s]\nFile = %s\nFullScale = %.0f\nCentreX = %.4f\nCentreY = %.4f\nRadius = %.4f\n"
                  "LineNormal = %.4f\nLinePeriod = %.4f\nLinesAcross = %.4f\nDistance = %.6g\n"
                  "BackgroundLevel = %.2f\nBrightLevel = %.2f\n",
                  stem.c_str(), file.c_str(), t.FullScale, t.CentreX, t.CentreY, t.Radius, t.LineNormal,
                  t.LinePeriod, t.LinesAcross, scene.Images[size_t(i)].Distance, t.BackgroundLevel, t.BrightLevel);
    truthText += buf;
  }
  const std::string truthPath = (std::filesystem::path(outDir) / "truth.ini").string();
  std::ofstream truth(truthPath, std::ios::trunc);
  truth << truthText;
  // Closing flushes the buffered text, so the test below also sees a disk error that appears only
  // then, as well as a failed open.
  truth.close();
  if (!truth) {
    std::fprintf(stderr, "Cannot write %s.\n", truthPath.c_str());
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
