/*
 * Simulates one picture per requested side, saves it as PNG, adds it to the set and measures the
 * whole set at the end. Aperture and focal length go to both the scene and the set, so the
 * analysis assumes the instrument that made the pictures.
 */
#include "support/report/RonchiRunFixture.h"

#include "measure/RonchiSimulator.h"

bool MakeRunSet(TRonchiImageSet& set, const std::string& folder, const std::vector<int>& sides, std::string& message) {
  TRonchiSimScene scene;
  scene.Instrument = {.Aperture = 200, .FocalLength = 1000};
  scene.Modes = {{2, 2, 40}, {4, 0, 60}};
  scene.Camera = {.Width = 200, .Height = 180, .CentreX = 99.5, .CentreY = 89.5, .Radius = 70, .Supersample = 2};
  const int count = int(sides.size());
  for (int k = 0; k < count; ++k) {
    const bool behind = k % 2 == 1;
    // Names run a, b, c and so on and also become the file names, so they stay letters for up to
    // 26 images.
    scene.Images.push_back({.Name = std::string(1, char('a' + k)), .Density = 10, .Distance = behind ? 2.5 : -2.5,
                            .LineNormal = double(90 * (k % 2)), .Shift = 0.02 * k});
  }
  set.Settings.ApertureMm = 200;
  set.Settings.FocalLengthMm = 1000;
  for (int k = 0; k < count; ++k) {
    const std::string file = folder + "/" + scene.Images[size_t(k)].Name + ".png";
    if (!WriteSimImage(file, SimulateRonchigram(scene, k).Image, 16, message)) return false;
    TRonchiImageEntry& e = set.Item(set.Add(file));
    e.Side = sides[size_t(k)];
    e.SideEntered = e.Side != kSideUnknown;
    // Only the size of the distance is entered; the simulated sign is not passed on here, and Side
    // holds what the caller claims.
    e.DistanceMm = 2.5;
    e.GratingTurnDeg = 90 * (k % 2);
    e.Orientation = kOrientGrating;
  }
  if (set.AnalyseAll() != 0) {
    message = "an image of the run set could not be measured";
    return false;
  }
  return true;
}
