/*
 * Prepares input for image-set tests in two ways: scenes that are rendered and saved as PNG files,
 * and entries whose measurement is filled in directly. SmallScene supplies the scene that
 * WriteSimPng can render one exposure at a time, while MeasuredEntry needs no file on disk.
 */
#include "support/imageset/RonchiSetFixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

TRonchiSimScene SmallScene(const std::vector<double>& lineNormals, double distance) {
  TRonchiSimScene scene;
  scene.Camera.Width = scene.Camera.Height = 256;
  // The midpoint of pixel indices 0 to 255, so the pupil sits exactly in the middle of the image.
  scene.Camera.CentreX = scene.Camera.CentreY = 127.5;
  scene.Camera.Radius = 100;
  scene.Camera.Supersample = 1;
  for (size_t i = 0; i < lineNormals.size(); ++i) {
    TRonchiSimExposure e;
    e.Name = "img" + std::to_string(i + 1);
    e.LineNormal = lineNormals[i];
    e.Distance = distance;
    scene.Images.push_back(e);
  }
  return scene;
}

std::string WriteSimPng(const TRonchiSimScene& scene, int index, const std::string& folder, const std::string& name) {
  const TRonchiSimImage sim = SimulateRonchigram(scene, index);
  const std::string path = folder + "/" + name;
  std::string message;
  // The writer reports failure through its return value and message; throwing stops a test from
  // going on with a missing file.
  if (!WriteSimImage(path, sim.Image, scene.Camera.BitDepth, message)) throw std::runtime_error(message);
  return path;
}

TRonchiImageEntry MeasuredEntry(double lineNormal, double cx, double cy, double r, int n) {
  TRonchiImageEntry e;
  e.File = "/data/img" + std::to_string(n) + ".png";
  e.Loaded = e.Analysed = true;
  e.Image = TDoubleImage(256, 256);
  e.Frame.LineNormal = lineNormal;
  // The frame and the entry each hold the pupil circle, so both are set from the same arguments
  // and agree.
  e.Frame.CentreX = e.PupilX = cx;
  e.Frame.CentreY = e.PupilY = cy;
  e.Frame.Radius = e.PupilR = r;
  e.Frame.BackgroundLevel = 10;
  e.Frame.BrightLevel = 200;
  e.Frame.DarkLevel = 20;
  e.Frame.LinesAcross = 5;
  e.Frame.Image = TDoubleImage(256, 256, 100.0);
  return e;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}
