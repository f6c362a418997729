/*
 * Loads one image file and prints its basic figures as "Key: value" lines on standard output. The
 * raw image goes through the automatic channel selection, and the percentiles are taken from the
 * plane this returns. Usage errors and load failures go to standard error with their own exit
 * codes.
 */
#include "app/cli/RonchiCli.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "imageio/RonchiPreprocess.h"

int CmdDescribe(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::printf(
        "Usage: vexoronchi-cli describe FILE\n"
        "Loads a Ronchigram (FITS, PNG, TIFF, JPEG, BMP, XISF, camera raw) and prints its\n"
        "description, width, height, full scale, the channel chosen automatically and the\n"
        "5 / 50 / 99.5 %% percentiles of that channel.\n"
        "Exit codes: 0 done, 1 usage, 2 the file could not be loaded.\n");
    return 0;
  }
  if (argc != 1 || argv[0][0] == '-') {
    std::fprintf(stderr, "Usage: vexoronchi-cli describe FILE   (describe --help)\n");
    return 1;
  }
  const std::string path = argv[0];
  TRonchiRawImage raw;
  std::string message;
  if (!LoadRonchiImage(path, raw, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  TDoubleImage plane;
  int channel = kChannelAuto;
  // The second argument asks for the automatic choice, and the last one returns the channel
  // actually taken, which is printed below.
  SelectChannel(raw, kChannelAuto, plane, channel);
  // printf runs in the "C" locale here: numbers always use ".".
  std::printf("Info: %s\n", raw.Info.c_str());
  // The size is read from the red plane, which is also the plane that holds the data of a grey
  // image.
  std::printf("Width: %d\n", Width(raw.Red));
  std::printf("Height: %d\n", Height(raw.Red));
  std::printf("FullScale: %.10g\n", raw.FullScale);
  std::printf("Channel: %s\n", ChannelName(channel).c_str());
  for (const double p : {5.0, 50.0, 99.5}) std::printf("Percentile %g%%: %.10g\n", p, ImagePercentile(plane, p));
  return 0;
}
