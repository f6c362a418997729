#pragma once
// Shared parts of the loader harnesses: inputs are written to a file (the
// loaders take paths) in a per-process folder, preferably in memory.

#include <cstddef>
#include <cstdint>
#include <string>

struct TRonchiRawImage;

// Writes Size bytes to Name inside the harness folder and returns the path.
std::string WriteInput(const std::string& name, const std::uint8_t* data, size_t size);

// Runs the conditioning steps on whatever a successful load produced, so that
// odd sample values (NaN, infinities, huge ranges) reach them too.
void ExerciseLoaded(const std::string& path);

// Loads the file with the image loader (as the calibration does) and runs
// the channel choice, the flat level, the combination and the application of
// masters made from it on whatever a successful load produced.
void ExerciseCalibrationFrame(const std::string& path);

// The checks and steps of ExerciseCalibrationFrame on the result of a load
// made elsewhere: Loaded and Message as the loader returned them.
void ExerciseCalibrationSteps(bool loaded, TRonchiRawImage& raw, std::string message);
