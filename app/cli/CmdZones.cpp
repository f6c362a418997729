// zones: the zonal readings of a result for a zone mask of the user's.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli/RonchiCli.h"
#include "fit/RonchiZones.h"
#include "report/RonchiCompare.h"
#include "report/RonchiZonesReport.h"

namespace {

// Works out zonal readings from a stored result without a new fit. CmdZones turns the stored terms
// into a figure and the stored instrument data into a mirror, and ZonalReadings combines both with
// the zone edges. The readings are printed for a moving and for a fixed source, then one verdict
// for the source mode of the stored test. Errors end the command before any reading is printed.
void PrintZonesUsage() {
  std::printf(
      "Usage: vexoronchi-cli zones RESULT [--edges \"E0 E1 ... En\"] [--obstruction RATIO]\n"
      "The equivalent knife-edge readings of every zone (moving and fixed source) of a result.json\n"
      "written by analyse (or its folder), beside the target's, with the departures, their\n"
      "uncertainties and the tolerance verdicts. --edges: the zone edges in mm from the centre,\n"
      "ascending, separated by blanks, decimals with a point (\"20 47.5 75 100\"; default: the\n"
      "result's own zone mask, the set's ZoneEdgesMm, else the usual Couder zones of equal area\n"
      "for the aperture).\n"
      "Exit codes: 0 done, 1 usage or edges not usable, 2 the result could not be read.\n");
}

}  // namespace

int CmdZones(int argc, char** argv) {
  std::string path, edgesText;
  double obstruction = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      PrintZonesUsage();
      return 0;
    }
    if ((a == "--edges" || a == "--obstruction") && i + 1 < argc) {
      if (a == "--edges") edgesText = argv[++i];
      else obstruction = std::atof(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zones: unknown option %s (see --help)\n", a.c_str());
      return 1;
    } else if (path.empty()) {
      path = a;
    } else {
      PrintZonesUsage();
      return 1;
    }
  }
  if (path.empty()) {
    PrintZonesUsage();
    return 1;
  }
  TRonchiStoredResult stored;
  std::string error;
  if (!ReadStoredResult(path, stored, error)) {
    std::fprintf(stderr, "zones: %s\n", error.c_str());
    return 2;
  }
  if (!stored.HasMirror) {
    std::fprintf(stderr, "zones: %s holds no zonal readings (a result.json of a mirror written by analyse)\n",
                 stored.Path.c_str());
    return 2;
  }
  // The stored target conic counts only for a test at the centre of curvature; otherwise the
  // target is a paraboloid, conic -1. The obstruction comes from the command line alone and is 0
  // without the option.
  TRonchiMirror mirror{.RocMm = stored.RocMm, .Conic = stored.AtCentre ? stored.TargetConic : -1.0,
                       .ApertureMm = stored.ApertureMm, .Obstruction = obstruction,
                       .Wavelength = stored.WavelengthNm, .AtCentre = stored.AtCentre,
                       .SourceMoves = stored.SourceMoves};
  std::vector<double> edges = stored.ZoneEdgesMm;
  // The stored edges are the starting value, and the parser runs only when --edges gave some text.
  // Without either, the list goes on empty.
  if (!edgesText.empty() && !ParseZoneEdges(edgesText, mirror.ApertureMm, edges, error)) {
    std::fprintf(stderr, "zones: %s\n", error.c_str());
    return 1;
  }
  TRonchiFigure figure;
  for (const TRonchiStoredTerm& t : stored.Terms) {
    figure.Modes.push_back({t.N, t.M, t.Value});
    // Sigma must stay parallel to Modes, one entry per term, so a term without a finite
    // uncertainty gets 0 instead of being left out; this also keeps NaN out of the figure.
    figure.Sigma.push_back(std::isfinite(t.Sigma) ? t.Sigma : 0.0);
  }
  const TRonchiZonalResult zonal = ZonalReadings(figure, mirror, edges);
  if (!zonal.Valid) {
    std::fprintf(stderr, "zones: %s\n", zonal.Message.c_str());
    return 1;
  }
  std::printf("Zonal readings of %s (mm beyond R = %.1f mm, f/%.2f)\n", stored.Path.c_str(), mirror.RocMm,
              zonal.FRatio);
  for (const bool moving : {true, false})
    for (const std::string& line : ZonalReadingLines(zonal, moving)) std::printf("%s\n", line.c_str());
  // The exit code stays 0 when zones are outside the tolerance: a script has to read this line for
  // the verdict.
  std::printf("Zonal test (%s source, as set up): %s\n", mirror.SourceMoves ? "moving" : "fixed",
              zonal.Passed ? "every zone within the tolerance" : "some zones outside the tolerance");
  return 0;
}
