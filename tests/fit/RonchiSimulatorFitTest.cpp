// The simulator and the fit model must agree: a noise-free simulated
// Ronchigram, measured and resampled the way the image set does it, leaves
// almost no residual in the model at the true parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit/RonchiFitInternal.h"
#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"

TEST(RonchiSimulatorFit, ModelResidualAtTheTrueParametersIsTiny) {
  struct TCase { const char* Name; bool Mirror; int Geometry; double Normal, Z; };
  constexpr TCase kCases[] = {
      {"single pass", false, 0, 20, -3},
      {"double pass, behind focus", false, 1, 110, 2.5},
      {"mirrored camera", true, 0, 65, -3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRonchiSimScene s;
    s.Instrument = {.Aperture = 200, .FocalLength = 1000, .Obstruction = 0, .Wavelength = 555, .Geometry = c.Geometry};
    s.Modes = {{2, 2, 60}, {3, 1, 40}, {4, 0, 100}};
    s.Camera = {.Width = 501, .Height = 501, .CentreX = 250, .CentreY = 250, .Radius = 200, .Mirror = c.Mirror,
                .Supersample = 3, .BitDepth = 16};
    s.Photometry.Background = 0.05;
    s.Photometry.Signal = 0.7;
    s.Images.push_back({.Name = "a", .Density = 10, .Distance = c.Z, .LineNormal = c.Normal, .Shift = 0.013,
                        .LineBlur = 0.1, .Duty = 0.5});
    const TRonchiSimImage sim = SimulateRonchigram(s, 0);
    TRonchiFrame frame;
    std::string message;
    ASSERT_TRUE(MeasureWithPupil(sim.Image, 65535, TPupilOptions{}, 250, 250, 200, frame, message)) << message;
    // The true levels, so that the normalised image has offset 0 and gain 1.
    frame.BackgroundLevel = 65535 * 0.05;
    frame.BrightLevel = 65535 * 0.75;
    TRonchiObservation o;
    o.Name = "a";
    ASSERT_TRUE(ResamplePupilFrame(frame, 0, c.Mirror, 121, 0.05, 0, o.Image, o.Mask, o.Pupil));
    o.Grating.Density = 10;
    o.Grating.LineNormal = c.Normal;
    o.Grating.Distance = c.Z;
    o.Grating.LineBlur = 0.1;
    TRonchiFitOptions options = DefaultFitOptions();
    options.Instrument.Aperture = 200;
    options.Instrument.FocalLength = 1000;
    options.Instrument.Geometry = c.Geometry;
    options.ModeN = {2, 3, 4};
    options.ModeM = {2, 1, 0};
    const TFitContext context = BuildFitContext({o}, options);
    auto rms = [&](double shift) {
      TParams p(size_t(ParamCount(context)), 0.0);
      p[0] = 60, p[1] = 40, p[2] = 100;
      const int b = ImageBase(context, 0);
      p[size_t(b + kShift)] = shift;
      p[size_t(b + kGain)] = 1;
      p[size_t(b + kBlur)] = 0.1;
      p[size_t(b + kDuty)] = 0.5;
      TDoubleVector residuals;
      return std::sqrt(EvaluateResiduals(context, p, -1, residuals) / context.PixelCount);
    };
    EXPECT_LT(rms(0.013), 0.002);         // pixel integration, resampling and 16-bit rounding
    EXPECT_GT(rms(0.013 + 0.005), 0.05);  // a twentieth of a period off is plainly visible
  }
}
