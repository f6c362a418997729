#pragma once
// Fixtures of the image-set tests: simulated Ronchigrams written to a
// scratch folder as PNG files, and entries whose measurement is filled in
// by hand (no image needed) for the orientation and set checks.

#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"
#include "measure/RonchiSimulator.h"

// A small scene (256 x 256 px, pupil radius 100 px, 200 mm f/5, 10 lines/mm)
// with one exposure per line normal (deg), all at Distance mm.
TRonchiSimScene SmallScene(const std::vector<double>& lineNormals, double distance = -2.5);

// Renders image Index of the scene to Folder/Name as a 16-bit PNG; returns the path.
std::string WriteSimPng(const TRonchiSimScene& scene, int index, const std::string& folder, const std::string& name);

// An analysed, enabled entry with the given line normal and pupil circle
// (file name "imgN.png" in /data).
TRonchiImageEntry MeasuredEntry(double lineNormal, double cx = 128, double cy = 128, double r = 100, int n = 1);

// The whole file as bytes ("" when it cannot be read).
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
