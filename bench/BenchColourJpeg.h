#pragma once
// Colour JPEG files of simulated Ronchigrams, as a phone takes them: 8 bits
// per channel, red the simulated frame, green and blue weaker, so that the
// three planes differ and the loader keeps all of them.

#include <QImage>
#include <QString>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "measure/RonchiSimulator.h"

// Renders image Index of Scene (which should have BitDepth 8) to Path.
inline void WriteColourJpeg(const TRonchiSimScene& scene, int index, const std::string& path) {
  const TRonchiSimImage sim = SimulateRonchigram(scene, index);
  const int width = Width(sim.Image), height = Height(sim.Image);
  QImage picture(width, height, QImage::Format_RGB888);
  for (int row = 0; row < height; ++row) {
    uchar* line = picture.scanLine(row);
    for (int col = 0; col < width; ++col) {
      const double v = std::clamp(sim.Image[row][size_t(col)], 0.0, 255.0);
      line[3 * col] = uchar(v);
      line[3 * col + 1] = uchar(0.8 * v);
      line[3 * col + 2] = uchar(0.55 * v);
    }
  }
  if (!picture.save(QString::fromStdString(path), "JPG", 92)) throw std::runtime_error("Cannot write " + path + ".");
}
