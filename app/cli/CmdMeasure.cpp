// vexoronchi-cli measure: loads, conditions and measures Ronchigram files.
#include <QImage>
#include <QString>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/cli/RonchiCli.h"
#include "app/contract/VexoStartup.h"
#include "core/RonchiJson.h"
#include "core/RonchiSafeFile.h"
#include "core/RonchiText.h"
#include "imageio/RonchiPreprocess.h"
#include "imageset/RonchiOrientation.h"
#include "imageset/RonchiSetCheck.h"
#include "imageset/RonchiSetFile.h"
#include "measure/RonchiGeometry.h"
#include "measure/RonchiSimulator.h"
#include "report/RonchiPictures.h"

namespace {

void PrintMeasureHelp() {
  std::printf(
      "Usage: vexoronchi-cli measure IMAGE|SET... [options]\n"
      "Loads each Ronchigram (FITS, PNG, TIFF, JPEG, BMP, XISF, camera raw), takes one\n"
      "channel, removes hot pixels and measures it: pupil circle, background / dark /\n"
      "bright levels, direction and period of the grating lines, and the quality\n"
      "warnings. A file that cannot be read or measured prints its message and the\n"
      "others are still measured.\n"
      "A set file (.ronchiset) measures its images with the set's own settings and\n"
      "then prints the set summary.\n"
      "Exit code 0 when every image was measured, 1 otherwise.\n\n"
      "Options:\n"
      "  --channel auto|luminance|red|green|blue   channel of a colour image (default auto)\n"
      "  --obstruction RATIO   central obstruction, fraction of the aperture (0..0.95, default 0)\n"
      "  --json                print one JSON array instead of text\n"
      "  --overlay DIR         write NAME-overlay.png per image into DIR: the pupil (red), the\n"
      "                        analysed radius 0.8 r (orange), the line normal (yellow) and\n"
      "                        the spider vanes of a set (cyan)\n"
      "  --help                show this text\n");
}

// The record of one image, filled from a set entry or from a single file and then passed to the
// report step of CmdMeasure. While Ok is false just Path and Message count, and both output forms
// leave out the rest.
struct TMeasured {
  std::string Path;
  bool Ok = false;
  std::string Message;       // why it failed
  std::string Description;   // the loader's one-line description
  int Channel = 0;           // channel measured
  std::string ChannelReason; // why the automatic choice took it; empty for a requested channel
  TRonchiSpider Spider;      // the set's spider, drawn in the overlay
  int HotPixels = 0;
  TRonchiFrame Frame;
  std::string Overlay;       // file written, or empty
};

void PrintText(const TMeasured& m) {
  std::printf("== %s\n", m.Path.c_str());
  if (!m.Ok) {
    std::printf("  %-13s %s\n", "Error", m.Message.c_str());
    return;
  }
  const TRonchiFrame& f = m.Frame;
  std::printf("  %-13s %s\n", "File", m.Description.c_str());
  // The joined string is a temporary that lives until the end of the whole printf statement, so
  // the pointer taken from it is still valid when it is printed.
  std::printf("  %-13s %s%s\n", "Channel", ChannelName(m.Channel).c_str(),
              m.ChannelReason.empty() ? "" : (" (auto: " + m.ChannelReason + ")").c_str());
  // The rim figures are stored as fractions and printed in percent, so 0.93 appears as 93 %.
  std::printf("  %-13s centre (%.2f, %.2f) px, radius %.2f px, edge scatter %.2f px, rim %.0f %%, ellipticity %.1f %%%s\n",
              "Pupil", f.CentreX, f.CentreY, f.Radius, f.EdgeScatter, 100 * f.RimFraction, 100 * f.RimEllipticity,
              f.PupilAfterFlattening ? " (found after flattening)" : "");
  std::printf("  %-13s background %.1f, dark %.1f, bright %.1f, noise %.2f, saturated %.2f %%, full scale %.0f\n",
              "Levels", f.BackgroundLevel, f.DarkLevel, f.BrightLevel, f.Noise, 100 * f.SaturatedFraction,
              f.FullScale);
  std::printf("  %-13s %.2f deg\n", "Line normal", f.LineNormal);
  std::printf("  %-13s %.2f px\n", "Line period", f.LinePeriod);
  std::printf("  %-13s %.2f\n", "Lines across", f.LinesAcross);
  std::printf("  %-13s %.3f\n", "Coherence", f.Coherence);
  std::printf("  %-13s %d\n", "Hot pixels", m.HotPixels);
  std::printf("  %-13s %s\n", "Warnings", f.Warnings.empty() ? "none" : f.Warnings.c_str());
  if (!m.Overlay.empty()) std::printf("  %-13s %s\n", "Overlay", m.Overlay.c_str());
}

// One image's record on one line. Pixel values and positions with 3
// decimals, fractions and line figures with 4, the saturated share with 5.
std::string JsonRecord(const TMeasured& m) {
  TJsonObject record;
  record.String("file", m.Path);
  record.Bool("ok", m.Ok);
  // A failed image gives a short record of file, ok and message. A reader must test "ok" before
  // looking for the measured fields.
  if (!m.Ok) return "  " + record.String("message", m.Message).Text();
  const TRonchiFrame& f = m.Frame;
  record.String("description", m.Description);
  record.String("channel", ChannelName(m.Channel));
  // This key and "overlay" are present only when they have something to say.
  if (!m.ChannelReason.empty()) record.String("channelReason", m.ChannelReason);
  record.Int("hotPixels", m.HotPixels);
  TJsonObject pupil;
  pupil.Fixed("centreX", f.CentreX, 3).Fixed("centreY", f.CentreY, 3).Fixed("radius", f.Radius, 3);
  pupil.Fixed("edgeScatter", f.EdgeScatter, 3).Fixed("rimFraction", f.RimFraction, 4);
  pupil.Fixed("centreSigma", f.CentreSigma, 3).Fixed("radiusSigma", f.RadiusSigma, 3).String("doubt", f.PupilDoubt);
  pupil.Bool("afterFlattening", f.PupilAfterFlattening);
  // The inner object is finished first and inserted as ready JSON text. Passing it to String would
  // make it a quoted string.
  record.Value("pupil", pupil.Text());
  TJsonObject levels;
  levels.Fixed("background", f.BackgroundLevel, 3).Fixed("dark", f.DarkLevel, 3).Fixed("bright", f.BrightLevel, 3);
  levels.Fixed("noise", f.Noise, 3).Fixed("saturatedFraction", f.SaturatedFraction, 5);
  levels.Fixed("fullScale", f.FullScale, 3);
  record.Value("levels", levels.Text());
  record.Fixed("lineNormal", f.LineNormal, 4);
  record.Fixed("linePeriod", f.LinePeriod, 4);
  record.Fixed("linesAcross", f.LinesAcross, 4);
  record.Fixed("coherence", f.Coherence, 4);
  record.String("warnings", f.Warnings);
  if (!m.Overlay.empty()) record.String("overlay", m.Overlay);
  return "  " + record.Text();
}

// The measurement overlay of F as PNG at Path; false with the reason.
bool WriteOverlay(const std::string& path, const TRonchiFrame& f, const TRonchiSpider& spider,
                  std::string& message) {
  // The picture is drawn before any file is touched, so a lack of memory leaves an existing
  // overlay as it was.
  const QImage picture = DrawMeasurementOverlay(f, spider);
  if (picture.isNull()) {
    message = "Not enough memory for the overlay.";
    return false;
  }
  try {
    // The writer gets a temporary name to fill, and it returns false with a reason when that
    // fails. ReplaceFileWith reports errors as exceptions, which are turned into the message
    // below.
    ReplaceFileWith(path, [&](const std::string& temporary, std::string& reason) {
      if (picture.save(QString::fromStdString(temporary), "PNG")) return true;
      reason = "the PNG writer failed";
      return false;
    });
  } catch (const std::runtime_error& e) {
    message = e.what();
    return false;
  }
  return true;
}

// The set summary (CR LF lines) as text lines, or as a JSON record.
void PrintSetSummary(const std::string& path, std::string summary, bool json, bool& firstRecord) {
  if (json) {
    const std::string record = TJsonObject().String("set", path).String("summary", summary).Text();
    // The comma is put before each record except the first. The records of images and sets share
    // the flag, so the array has no comma too many whichever comes first.
    std::printf("%s  %s", firstRecord ? "" : ",\n", record.c_str());
    firstRecord = false;
    return;
  }
  // The carriage returns are taken out one by one, which leaves plain LF line ends for the
  // terminal. The JSON branch above passes the summary on unchanged.
  for (size_t k; (k = summary.find('\r')) != std::string::npos;) summary.erase(k, 1);
  std::printf("== set %s\n%s\n", path.c_str(), summary.c_str());
}

// The accepted words are those ChannelName returns, so the two cannot drift apart. The loop relies
// on the channel constants being consecutive from kChannelAuto to kChannelBlue. When no name
// matches, channel keeps its value.
bool ParseChannel(const std::string& name, int& channel) {
  for (int c = kChannelAuto; c <= kChannelBlue; ++c)
    if (ChannelName(c) == name) return channel = c, true;
  return false;
}

}  // namespace

// Reads all options first and then handles the files in the order given. Each image ends in the
// report lambda, which writes the overlay, counts failures and prints the record, so one bad file
// does not keep the others from being measured.
int CmdMeasure(int argc, char** argv) {
  std::vector<std::string> files;
  int channel = kChannelAuto;
  double obstruction = 0;
  bool json = false;
  std::string overlayDir;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the value. On a null return the message has already been printed,
    // and the callers just return 1.
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "measure: %s needs a value\n", option);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      PrintMeasureHelp();
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--channel") {
      const char* v = value("--channel");
      if (!v) return 1;
      if (!ParseChannel(v, channel)) {
        std::fprintf(stderr, "measure: unknown channel \"%s\" (auto, luminance, red, green or blue)\n", v);
        return 1;
      }
    } else if (a == "--obstruction") {
      const char* v = value("--obstruction");
      if (!v) return 1;
      std::string t = v;
      for (char& c : t)
        if (c == ',') c = '.';
      char* end = nullptr;
      obstruction = std::strtod(t.c_str(), &end);
      // Written as a negated range test so that NaN is refused too. A decimal comma was turned
      // into a point above, so "0,25" is accepted as 0.25.
      if (t.empty() || *end != 0 || !(obstruction >= 0 && obstruction <= 0.95)) {
        std::fprintf(stderr, "measure: --obstruction must be a number between 0 and 0.95\n");
        return 1;
      }
    } else if (a == "--overlay") {
      const char* v = value("--overlay");
      if (!v) return 1;
      overlayDir = v;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "measure: unknown option \"%s\" (see measure --help)\n", a.c_str());
      return 1;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "measure: no image given (see measure --help)\n");
    return 1;
  }
  if (!overlayDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(overlayDir, ec);
    // create_directories gives no error for a folder that is already there. The second test makes
    // sure that the path really is a folder before any image is measured.
    if (ec || !std::filesystem::is_directory(overlayDir)) {
      std::fprintf(stderr, "Cannot create the folder %s.\n", overlayDir.c_str());
      return 1;
    }
  }

  const TPupilOptions options{.ObstructionRatio = obstruction, .SaturationFraction = 0.995};
  // The overlay names used so far in this run, needed because images from different folders may
  // have the same file name.
  std::set<std::string> overlayNames;
  int failed = 0;
  bool outOfMemory = false;  // an image not measured for want of memory or threads: exit code 5
  if (json) std::printf("[\n");
  bool firstRecord = true;
  // The overlay has to be written before the record is printed, since the record contains its
  // path.
  const auto report = [&](TMeasured& m) {
    if (m.Ok && !overlayDir.empty()) {
      const std::string stem = SafeFileStem(std::filesystem::path(m.Path).stem().string(), "image");
      std::string name = stem + "-overlay.png";
      // Counts up until the name is free. Two images with the stem m1 give m1-overlay.png and
      // m1-2-overlay.png, so the second does not replace the first.
      for (int k = 2; overlayNames.count(name); ++k) name = stem + "-" + std::to_string(k) + "-overlay.png";
      overlayNames.insert(name);
      const std::string path = (std::filesystem::path(overlayDir) / name).string();
      std::string message;
      if (WriteOverlay(path, m.Frame, m.Spider, message)) {
        m.Overlay = path;
      } else {
        std::fprintf(stderr, "%s\n", message.c_str());
        ++failed;  // measured, but an asked-for output is missing
      }
    }
    // Adds 1 for an image that was not measured and 0 otherwise.
    failed += !m.Ok;
    outOfMemory = outOfMemory || (!m.Ok && IsOutOfMemoryMessage(m.Message));
    if (json) {
      std::printf("%s%s", firstRecord ? "" : ",\n", JsonRecord(m).c_str());
      firstRecord = false;
    } else {
      PrintText(m);
    }
    // Flushed after each image, so that a reader at the other end of a pipe gets the result as
    // soon as it is there.
    std::fflush(stdout);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    TMeasured m;
    m.Path = files[i];
    if (IsSetFileName(m.Path)) {
      // A set: its enabled images measured with the set's own settings, then its summary.
      TRonchiImageSet set;
      std::vector<TRonchiSetFileNote> notes;
      // When the set cannot be loaded, m still has Ok false and now carries the reason. The set
      // file is then reported like a failed image.
      if (!LoadFromFile(set, m.Path, m.Message, notes)) {
        report(m);
        continue;
      }
      PrintSetFileNotes(notes);
      // Errors in the set file count as one failure for the exit code, but the images are measured
      // all the same.
      failed += HasSetFileErrors(notes);
      set.KeepImages = !overlayDir.empty();  // the overlay draws the whole analysed image
      set.AnalyseAll();
      for (const TRonchiImageEntry& e : set.Items) {
        if (!e.Enabled) continue;
        // Copies the set entry into the common record. The spider width becomes a fraction of the
        // aperture: 3 mm on 200 mm gives 0.015. An aperture of 0 gives a width of 0 and avoids the
        // division.
        TMeasured entry{.Path = e.File, .Ok = e.Analysed, .Message = e.Message, .Description = e.Raw.Info,
                        .Channel = e.ChannelUsed,
                        .Spider = {.Vanes = set.Settings.SpiderVanes,
                                   .Width = set.Settings.ApertureMm > 0
                                                ? set.Settings.SpiderWidthMm / set.Settings.ApertureMm
                                                : 0.0,
                                   .AngleDeg = set.Settings.SpiderAngleDeg},
                        .HotPixels = e.HotPixels, .Frame = e.Frame};
        report(entry);
      }
      AnalyseOrientation(set);
      // Printed after the records of the images, and through the same firstRecord flag, so that it
      // fits into the JSON array.
      PrintSetSummary(m.Path, SetSummary(set), json, firstRecord);
      continue;
    }
    try {
      // Of a colour image only the plane measured first is held (the planes
      // are most of its memory); the automatic channel tries its planes in
      // order while the pupil is not found or mostly saturated, and a
      // further trial reads the unchanged file again for its plane.
      TRonchiRawImage raw;
      std::vector<int> order;
      std::string orderReason;
      if (!LoadRonchiChannel(m.Path, channel, raw, &order, &orderReason, m.Message)) {
        report(m);  // the loader's message
        continue;
      }
      m.Description = raw.Info;
      // The stamp of the file as it was measured first. It is compared before a later read, so
      // that planes of two different versions are not mixed in one result.
      const TRonchiFileStamp stamp = FileStampOf(m.Path);
      // Tells whether the planes needed for a channel are in memory. A grey image needs just its
      // red plane, a single colour needs its own plane, and any other choice, such as luminance,
      // needs all three.
      const auto holds = [&](int c) {
        if (!raw.IsColour) return !raw.Red.Empty();
        if (c == kChannelGreen) return !raw.Green.Empty();
        if (c == kChannelBlue) return !raw.Blue.Empty();
        return !raw.Red.Empty() && (c == kChannelRed || (!raw.Green.Empty() && !raw.Blue.Empty()));
      };
      // Measures one channel and leaves the outcome in m, reading the file again if its planes are
      // not held. Each call overwrites the frame, hot pixel count and channel of the call before.
      const auto measure = [&](int c) {
        if (!holds(c)) {
          const TRonchiFileStamp now = FileStampOf(m.Path);
          // A size of 0 counts as a change, and so does a difference in size, time or content
          // hash.
          if (now.Size == 0 || now.Size != stamp.Size || now.ModifiedNs != stamp.ModifiedNs ||
              now.ContentHash != stamp.ContentHash) {
            m.Message = std::filesystem::path(m.Path).filename().string() + " has changed while it was measured.";
            // The assignment is intended: it marks the record as failed and returns false in one
            // step, as the other exits of this lambda do.
            return m.Ok = false;
          }
          if (!LoadRonchiChannel(m.Path, c, raw, nullptr, nullptr, m.Message)) return m.Ok = false;
        }
        TDoubleImage image;
        // TakeChannel also stores the channel it used in m.Channel, which is how a grey image
        // measured with the automatic setting gets its channel name.
        if (!TakeChannel(raw, c, image, m.Channel)) {
          m.Message = "The image is empty.";
          return m.Ok = false;
        }
        // Hot pixels are removed before the measurement, which then works on the corrected plane.
        m.HotPixels = RemoveHotPixels(image, 8);
        return m.Ok = MeasureRonchigram(image, raw.FullScale, options, m.Frame, m.Message);
      };
      // Trying several channels makes sense for a colour image with the automatic setting. In the
      // other cases the channel is measured once.
      if (channel == kChannelAuto && raw.IsColour) {
        std::string firstMessage;
        // TryChannels decides from the returned quality whether to go on. An empty optional tells
        // it that the measurement in this channel failed.
        const TChannelTrial trial = TryChannels(order, orderReason, [&](int c) {
          std::optional<TChannelQuality> found;
          if (measure(c)) found = PupilQuality(m.Frame);
          else if (firstMessage.empty()) firstMessage = m.Message;
          return found;
        });
        // After several trials m holds the figures of the last one. When the chosen channel was a
        // different one it is measured again, so that the frame, the hot pixels and the channel
        // name belong together.
        if (trial.Channel >= 0 && trial.Rerun) measure(trial.Channel);
        // No channel could be measured. The message of the first failure is reported, not that of
        // the last fallback.
        if (trial.Channel < 0) m.Message = firstMessage;
        m.ChannelReason = trial.Note;
      } else {
        measure(channel);
      }
    } catch (const std::bad_alloc&) {
      m.Ok = false;
      // The exception may have come in the middle of a measurement, so the partly filled frame is
      // reset.
      m.Frame = TRonchiFrame{};
      // The report lambda tests this text with IsOutOfMemoryMessage, which is how the failure
      // reaches the exit code.
      m.Message = "Not enough memory to measure the image.";
    }
    report(m);
  }
  // The last record was printed without a line end, so the break is added before the closing
  // bracket.
  if (json) std::printf("%s]\n", firstRecord ? "" : "\n");
  // A lack of memory decides the code even when other images failed for other reasons. A missing
  // overlay alone gives 1.
  return failed == 0 ? 0 : outOfMemory ? kExitOutOfMemory : 1;
}
