#pragma once
// A minimal DNG writer (little-endian TIFF, one uncompressed 16-bit strip)
// for camera raw fixtures: either a CFA mosaic or a three-sample LinearRaw
// image, with maker, model, exposure time and ISO tags.

#include <cstdint>
#include <string>
#include <vector>

struct TDngFixture {
  int Width = 40, Height = 30;
  std::string CfaPattern = "RGGB";       // letters R, G, B of the 2 x 2 cell; empty writes LinearRaw RGB
  std::vector<std::uint16_t> Samples;    // Height x Width (x 3 for LinearRaw), row-major, interleaved
  std::string Make = "Vexo", Model = "Test Camera";
  double ExposureTime = 0;               // s; 0 writes no tag
  int Iso = 0;                           // 0 writes no tag
  int WhiteLevel = 4095;
};

void WriteDng(const std::string& path, const TDngFixture& dng);
