/*
 * Turns the chosen dark, flat, flat-dark and bias files into master frames and corrects a measured
 * image channel with them. BuildMasters loads and combines each kind, checks the results against
 * each other and stores them with a signature of the file lists, so a later call with unchanged
 * files returns the stored outcome. ApplyCalibration accepts only a record that BuildMasters has
 * marked valid; it takes single-channel frames from PrepareMasters and changes the pixels in
 * place. Loading and combining report failure by exception, which BuildMasters turns into the
 * record's error text.
 */
#include "imageio/VexoCalibration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "core/RonchiParallel.h"
#include "core/RonchiText.h"
#include "imageio/RonchiPreprocess.h"

namespace {

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Modification time in nanoseconds since the epoch; -1 when the file cannot
// be examined.
long long ModificationTime(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link reports the time of the file it points to.
  if (::stat(path.c_str(), &info) != 0) return -1;
  // The seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
  return (long long)info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
}

// Ascending with NaN last, a strict weak ordering even for damaged frames.
bool SampleLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Median of values (reordered): the middle one, or the mean of the two
// middle ones for an even count.
double Median(std::vector<double>& values) {
  // There must be at least one value. FlatLevel tests for an empty list first, and CombineFrames
  // comes here only with three or more frames.
  const size_t n = values.size(), mid = n / 2;
  // With NaN ordered last, a damaged sample counts as the largest value: 1, NaN, 3 has the median
  // 3.
  std::nth_element(values.begin(), values.begin() + long(mid), values.end(), SampleLess);
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  // After nth_element nothing before mid is greater than upper, so the lower middle value is the
  // maximum of that part and no second selection is needed. For 4, 1, 3, 2 mid is 2, upper is 3,
  // lower is 2 and the result 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + long(mid), SampleLess);
  return 0.5 * (lower + upper);
}

// A mono frame has its samples in Red alone, so loops over planes must stop at this count.
int PlaneCount(const TRonchiRawImage& frame) { return frame.IsColour ? 3 : 1; }

TDoubleImage& Plane(TRonchiRawImage& frame, int i) { return i == 0 ? frame.Red : i == 1 ? frame.Green : frame.Blue; }
const TDoubleImage& Plane(const TRonchiRawImage& frame, int i) {
  return i == 0 ? frame.Red : i == 1 ? frame.Green : frame.Blue;
}

// Same width, height and colour kind.
bool SameKind(const TRonchiRawImage& a, const TRonchiRawImage& b) {
  // Red stands for the whole frame here; the sizes of Green and Blue are not compared.
  return Width(a.Red) == Width(b.Red) && Height(a.Red) == Height(b.Red) && a.IsColour == b.IsColour;
}

// The channel of a master that is measured: the plane of a mono master, else
// the conditioning's channel choice with automatic taken as luminance.
TDoubleImage MasterChannel(const TRonchiRawImage& master, int channel) {
  TDoubleImage plane;
  int used = 0;
  // Replacing automatic by a fixed channel makes the dark, bias and flat masters all deliver the
  // same one. The channel number returned in used is not needed.
  SelectChannel(master, channel == kChannelAuto ? kChannelLuminance : channel, plane, used);
  return plane;
}

// Divides every plane of a combined flat by its level; quotients that are
// not a number or below 0.05 become 1 and are counted.
int NormaliseFlat(TRonchiRawImage& flat) {
  int notCorrected = 0;
  for (int p = 0; p < PlaneCount(flat); ++p) {
    TDoubleImage& plane = Plane(flat, p);
    const double level = FlatLevel(plane);
    // The negated comparison also refuses a NaN level, which a test for level <= 0 would let
    // through.
    if (!(level > 0))
      throw std::runtime_error(StrFormat(
          "The flat level (median %.4g) is not positive - flat dark brighter than the flat, or an empty flat?", level));
    for (double& v : plane.Data) {
      v /= level;
      // A flat value of 1 leaves the pixel undivided. At a level of 2000 a sample of 80 gives 0.04
      // and is replaced, while 120 gives 0.06 and stays. NaN needs its own test because it
      // compares false with 0.05. The count runs over planes, so one spot that is dark in three
      // colour planes adds 3.
      if (std::isnan(v) || v < 0.05) {
        v = 1;
        ++notCorrected;
      }
    }
  }
  return notCorrected;
}

}  // namespace

std::string CalibKindName(TVexoCalibKind kind) {
  // Indexed directly by the kind, so the order must follow TVexoCalibKind.
  static const char* const kNames[kCalibKindCount] = {"Dark", "Flat", "Flat dark", "Bias (offset)"};
  return kNames[kind];
}

std::string CalibKeyPrefix(TVexoCalibKind kind) {
  static const char* const kPrefixes[kCalibKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};
  return kPrefixes[kind];
}

TVexoCalibFiles CalibFilesWithDark(const std::string& firstDark, const TVexoCalibFiles& files) {
  TVexoCalibFiles all = files;
  // The first dark in the list is also the frame whose size and colour kind LoadCalibFrames
  // demands of the others, so firstDark sets that reference.
  if (!firstDark.empty()) all[vckDark].insert(all[vckDark].begin(), firstDark);
  return all;
}

std::string CalibFilesText(const std::string& firstDark, const TVexoCalibFiles& files) {
  const TVexoCalibFiles all = CalibFilesWithDark(firstDark, files);
  size_t total = 0;
  for (const auto& list : all.Lists) total += list.size();
  if (total == 0) return "not chosen";
  // A single file of another kind does not get its name shown: one flat alone gives "flat 1
  // file(s)".
  if (total == 1 && all[vckDark].size() == 1) return FileName(all[vckDark][0]);
  std::string text;
  for (const TVexoCalibKind kind : kCalibKinds) {
    if (all[kind].empty()) continue;
    std::string prefix = Lower(CalibKeyPrefix(kind));
    if (prefix == "flatdark") prefix = "flat dark";
    if (!text.empty()) text += ", ";
    text += prefix + " " + std::to_string(all[kind].size());
  }
  return text + " file(s)";
}

std::string CalibSignature(const TVexoCalibFiles& files) {
  std::string s;
  for (const TVexoCalibKind kind : kCalibKinds) {
    // The prefix is written even for an empty list, so moving a file to another kind changes the
    // signature. It also means that the signature is never empty and cannot match the one in a
    // default record.
    s += CalibKeyPrefix(kind) + ":";
    for (const std::string& path : files[kind]) s += path + "@" + std::to_string(ModificationTime(path)) + "|";
  }
  return s;
}

std::string DescribeFrame(const TRonchiRawImage& frame) {
  return StrFormat("%d x %d %s", Width(frame.Red), Height(frame.Red), frame.IsColour ? "colour" : "mono");
}

std::vector<TRonchiRawImage> LoadCalibFrames(TVexoCalibKind kind, const std::vector<std::string>& files,
                                           double& exposure) {
  const std::string name = CalibKindName(kind);
  std::vector<TRonchiRawImage> frames;
  double sum = 0;
  int timed = 0;
  for (const std::string& path : files) {
    // The error_code form makes a path that cannot be examined return false, so it ends in the
    // message below and not in a filesystem exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
      throw std::runtime_error(name + ": file not found - " + FileName(path));
    TRonchiRawImage frame;
    std::string message;
    if (!LoadRonchiImage(path, frame, message)) throw std::runtime_error(name + ": " + message + " - " + FileName(path));
    if (!frames.empty() && !SameKind(frame, frames.front()))
      throw std::runtime_error(name + ": " + FileName(path) + " is " + DescribeFrame(frame) + ", the first file " +
                               DescribeFrame(frames.front()));
    // Files without a usable time are left out of the mean: 30 s, none and 60 s give 45 s.
    const double t = ReadExposureTime(path);
    if (t > 0) {
      sum += t;
      ++timed;
    }
    frames.push_back(std::move(frame));
  }
  exposure = timed > 0 ? sum / timed : 0;
  return frames;
}

TRonchiRawImage CombineFrames(std::vector<TRonchiRawImage> frames, std::string& description) {
  if (frames.empty()) throw std::invalid_argument("No frame to combine.");
  const size_t n = frames.size();
  const TRonchiRawImage& first = frames.front();
  if (n == 1) {
    description = "1 file";
    // The explicit move is needed because an element of the parameter is returned, not the
    // parameter itself; without it the whole frame would be copied.
    return std::move(frames.front());
  }
  description = StrFormat(n == 2 ? "%d files, mean" : "%d files, median", int(n));
  TRonchiRawImage out;
  out.IsColour = first.IsColour;
  out.FullScale = first.FullScale;
  out.Info = first.Info;
  for (int p = 0; p < PlaneCount(first); ++p) {
    // The first frame's size is used to index all frames, so they must agree. LoadCalibFrames has
    // checked that for the lists it returns.
    const int h = Height(Plane(first, p)), w = Width(Plane(first, p));
    TDoubleImage& result = Plane(out, p);
    result.Resize(h, w);
    ParallelFor(h, [&](int y) {
      // The scratch vector belongs to one row's call because Median reorders it; shared between
      // threads it would mix pixels. Each call writes only its own row.
      std::vector<double> values(n);
      double* row = result.Row(y);
      for (int x = 0; x < w; ++x) {
        for (size_t i = 0; i < n; ++i) values[i] = Plane(frames[i], p).Row(y)[x];
        // The median drops a single outlier, so 100, 102, 900 gives 102. Two values have no middle
        // one, and 100 and 104 are averaged to 102.
        row[x] = n == 2 ? 0.5 * (values[0] + values[1]) : Median(values);
      }
    });
  }
  return out;
}

double FlatLevel(const TDoubleImage& plane) {
  const int h = Height(plane), w = Width(plane);
  // The step thins out large frames: 6000 x 4000 gives sqrt(24) = 4.9, cut to 4, which leaves 1500
  // x 1000 samples. Up to 1000 x 1000 every pixel is used.
  const int t = std::max(1, int(std::sqrt(double(w) * double(h) / 1e6)));
  std::vector<double> samples;
  for (int y = 0; y < h; y += t) {
    const double* row = plane.Row(y);
    for (int x = 0; x < w; x += t)
      if (std::isfinite(row[x])) samples.push_back(row[x]);
  }
  return samples.empty() ? 0 : Median(samples);
}

std::string BuildMasters(const TVexoCalibFiles& files, TVexoCalibMasters& masters) {
  const std::string signature = CalibSignature(files);
  if (signature == masters.Signature) return masters.ErrorText;
  // Clears the flags, exposures and description of the previous build, so nothing old can stand
  // beside the new signature.
  masters = TVexoCalibMasters{};
  masters.Signature = signature;
  try {
    std::string darkText, biasText, flatText, flatDarkText;
    if (!files[vckDark].empty()) {
      masters.Dark = CombineFrames(LoadCalibFrames(vckDark, files[vckDark], masters.DarkExposure), darkText);
      masters.HasDark = true;
    }
    if (!files[vckBias].empty()) {
      masters.Bias = CombineFrames(LoadCalibFrames(vckBias, files[vckBias], masters.BiasExposure), biasText);
      masters.HasBias = true;
      if (masters.HasDark && !SameKind(masters.Bias, masters.Dark))
        throw std::runtime_error("Bias " + DescribeFrame(masters.Bias) + " differs from the dark " +
                                 DescribeFrame(masters.Dark));
    }
    // Records whether an offset was taken from the flats; the warning in the description depends
    // on it.
    bool flatOffset = false;
    if (!files[vckFlat].empty()) {
      double flatExposure = 0;
      std::vector<TRonchiRawImage> flats = LoadCalibFrames(vckFlat, files[vckFlat], flatExposure);
      TRonchiRawImage offset;
      if (!files[vckFlatDark].empty()) {
        double flatDarkExposure = 0;
        offset = CombineFrames(LoadCalibFrames(vckFlatDark, files[vckFlatDark], flatDarkExposure), flatDarkText);
        if (!SameKind(offset, flats.front()))
          throw std::runtime_error("Flat dark " + DescribeFrame(offset) + " differs from the flat " +
                                   DescribeFrame(flats.front()));
        flatOffset = true;
      } else if (masters.HasBias && SameKind(masters.Bias, flats.front())) {
        // The bias stands in for a missing flat dark. One of another size or colour kind is passed
        // over here, and the comparison after the flat is combined then ends the build.
        offset = masters.Bias;
        flatOffset = true;
      }
      // Each flat is brought to a level of 1 before combining, plane by plane. Otherwise the
      // median of flats with different brightness would choose by exposure and not by the pixel's
      // relative response.
      for (size_t f = 0; f < flats.size(); ++f) {
        for (int p = 0; p < PlaneCount(flats[f]); ++p) {
          TDoubleImage& plane = Plane(flats[f], p);
          if (flatOffset) {
            const TDoubleImage& o = Plane(offset, p);
            for (size_t i = 0; i < plane.Data.size(); ++i) plane.Data[i] -= o.Data[i];
          }
          // The level must be measured after the offset is gone. A pixel of 1100 with offset 100
          // and a remaining level of 2000 gives 0.5; with the offset left in, it would be 1100 /
          // 2100 = 0.52.
          const double level = FlatLevel(plane);
          if (!(level > 0))
            throw std::runtime_error(
                StrFormat("Flat %s: level (median %.4g) not positive - flat dark brighter than the flat, or an "
                          "empty flat?",
                          FileName(files[vckFlat][f]).c_str(), level));
          for (double& v : plane.Data) v /= level;
        }
      }
      masters.Flat = CombineFrames(std::move(flats), flatText);
      // The median of flats that each have level 1 need not have level 1 itself, so the combined
      // flat is normalised again, and its very low values are replaced at this point.
      masters.FlatPixelsNotCorrected = NormaliseFlat(masters.Flat);
      masters.HasFlat = true;
      if (masters.HasDark && !SameKind(masters.Flat, masters.Dark))
        throw std::runtime_error("Flat " + DescribeFrame(masters.Flat) + " differs from the dark " +
                                 DescribeFrame(masters.Dark));
      if (masters.HasBias && !SameKind(masters.Flat, masters.Bias))
        throw std::runtime_error("Flat " + DescribeFrame(masters.Flat) + " differs from the bias " +
                                 DescribeFrame(masters.Bias));
    }

    std::string& d = masters.Description;
    if (masters.HasDark) d = "dark (" + darkText + ")";
    if (masters.HasBias) d += (d.empty() ? "" : ", ") + std::string("bias (") + biasText + ")";
    if (masters.HasFlat) {
      d += (d.empty() ? "" : ", ") + std::string("flat (") + flatText;
      // "minus bias" is true whenever it is reached, because a bias that did not match the flat
      // has already thrown.
      if (!files[vckFlatDark].empty())
        d += ", flat dark " + flatDarkText;
      else if (masters.HasBias)
        d += ", minus bias";
      else
        d += ", no flat dark";
      d += ")";
      if (!flatOffset)
        d += " - WARNING: flat without flat dark or bias, the vignetting is under-corrected "
             "(add flat darks or bias frames)";
      if (masters.FlatPixelsNotCorrected > 0)
        d += StrFormat(", %d flat pixels not corrected", masters.FlatPixelsNotCorrected);
    }
    masters.Valid = masters.HasDark || masters.HasBias || masters.HasFlat;
    // Flat darks alone also end here, since they only serve the flats and build no master.
    if (!masters.Valid) masters.ErrorText = "No calibration frame chosen.";
  } catch (const std::exception& e) {
    // Only the flags are reset. Frames combined before the failure may still be in the record, so
    // readers must go by the flags.
    masters.Valid = masters.HasDark = masters.HasBias = masters.HasFlat = false;
    masters.ErrorText = e.what();
  }
  return masters.ErrorText;
}

double ThermalScale(double tDark, double tBias, double tImage) {
  // These tests also guarantee a positive divisor below. A bias without a known time arrives as 0
  // and counts as zero exposure.
  if (tDark <= 0 || tImage <= 0 || tBias < 0 || tDark <= tBias) return 1;
  if (std::abs(tDark - tImage) <= 0.02 * tImage) return 1;
  // With a 120 s dark, a 0 s bias and a 60 s image the factor is 0.5. An image shorter than the
  // bias gives 0 and not a negative thermal part.
  return std::max(tImage - tBias, 0.0) / (tDark - tBias);
}

void PrepareMasters(const TVexoCalibMasters& masters, int channel, double imageExposure, TDoubleImage& dark,
                    TDoubleImage& flat) {
  dark = {};
  flat = {};
  if (masters.HasDark && masters.HasBias) {
    dark = MasterChannel(masters.Dark, channel);
    const TDoubleImage bias = MasterChannel(masters.Bias, channel);
    if (bias.Size() != dark.Size())
      throw std::invalid_argument("Bias " + DescribeFrame(masters.Bias) + " differs from the dark " +
                                  DescribeFrame(masters.Dark));
    const double scale = ThermalScale(masters.DarkExposure, masters.BiasExposure, imageExposure);
    // Only the thermal part grows with time, so the bias is taken out, and added back unscaled:
    // dark 300, bias 100 and factor 0.5 give 200.
    for (size_t i = 0; i < dark.Data.size(); ++i) dark.Data[i] = (dark.Data[i] - bias.Data[i]) * scale + bias.Data[i];
  } else if (masters.HasDark) {
    dark = MasterChannel(masters.Dark, channel);
  } else if (masters.HasBias) {
    dark = MasterChannel(masters.Bias, channel);
  }
  if (masters.HasFlat) flat = MasterChannel(masters.Flat, channel);
}

bool ApplyCalibration(TDoubleImage& image, const TVexoCalibMasters& masters, bool imageIsColour, int channel,
                      double fullScale, double imageExposure, std::string& message) {
  if (!masters.Valid) {
    message = masters.ErrorText.empty() ? "no calibration frame" : masters.ErrorText;
    return false;
  }
  // BuildMasters has made sure that the masters agree in colour kind, so any one of them can stand
  // for all.
  const TRonchiRawImage& reference = masters.HasDark ? masters.Dark : masters.HasBias ? masters.Bias : masters.Flat;
  if (reference.IsColour != imageIsColour) {
    message = "colour / mono differs from the image";
    return false;
  }
  TDoubleImage dark, flat;
  try {
    PrepareMasters(masters, channel, imageExposure, dark, flat);
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
  // Both size checks come before the first write, so a refusal here leaves the image as it was.
  const int w = Width(image), h = Height(image);
  if (!dark.Empty() && (Width(dark) != w || Height(dark) != h)) {
    message =
        StrFormat("the dark frame has a different size (%d x %d, image %d x %d)", Width(dark), Height(dark), w, h);
    return false;
  }
  if (!flat.Empty() && (Width(flat) != w || Height(flat) != h)) {
    message = StrFormat("the flat has a different size (%d x %d, image %d x %d)", Width(flat), Height(flat), w, h);
    return false;
  }
  // A full scale of 65535 puts the limit at 65207.3. Without a known full scale the limit is
  // infinite and no finite pixel is exempt.
  const double limit = fullScale > 0 ? 0.995 * fullScale : std::numeric_limits<double>::infinity();
  if (!flat.Empty() && !dark.Empty()) {
    // Adding the dark's median back keeps faint pixels from being cut at 0. With v = 1100, D =
    // 100, F = 0.5 and a median of 100 the result is 2100.
    const double m = SubsampledPercentile(dark, 50, true);
    for (size_t i = 0; i < image.Data.size(); ++i) {
      const double v = image.Data[i];
      if (v < limit) image.Data[i] = std::max(0.0, (v - dark.Data[i]) / flat.Data[i] + m);
    }
  } else if (!flat.Empty()) {
    for (size_t i = 0; i < image.Data.size(); ++i)
      if (image.Data[i] < limit) image.Data[i] /= flat.Data[i];
  } else if (!dark.Empty() && !SubtractDarkFrame(image, dark, fullScale, message)) {
    return false;
  }
  message.clear();
  return true;
}

std::string CalibrationSummary(const TVexoCalibFiles& files) {
  // A fresh record has an empty signature, so the files are read anew on each call.
  TVexoCalibMasters masters;
  const std::string error = BuildMasters(files, masters);
  if (!error.empty()) return "ERROR: " + error;
  std::vector<std::string> lines;
  lines.push_back("Masters: " + masters.Description + ".");
  const TRonchiRawImage& reference = masters.HasDark ? masters.Dark : masters.HasBias ? masters.Bias : masters.Flat;
  lines.push_back("Size " + DescribeFrame(reference) + ".");
  if (masters.HasDark && masters.DarkExposure > 0)
    lines.push_back(StrFormat("Dark EXPTIME %.4g s.", masters.DarkExposure));
  if (masters.HasBias && masters.BiasExposure > 0)
    lines.push_back(StrFormat("Bias EXPTIME %.4g s.", masters.BiasExposure));
  if (masters.HasDark && masters.HasBias)
    lines.push_back("The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs.");
  if (!files[vckFlatDark].empty() && !masters.HasFlat) lines.push_back("Flat dark without a flat is not used.");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}
