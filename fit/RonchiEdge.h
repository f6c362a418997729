#pragma once
// The turned edge: the commonest figuring fault at the rim, shown by the
// Ronchi test as bands hooking in the outer zone. The fit analyses the pupil
// to 95 % of its radius; the outer zone (kEdgeZoneInner to kEdgeZoneOuter of
// the radius, sampled by the image set) is then compared with the fitted
// wavefront carried on to the rim, with a radial departure of its own added
// beyond a zone start. This header turns that measurement into words and
// into a validation check.

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiValidation.h"

// A departure at the rim of at least this much (nm of wavefront), and three
// times its own sigma, is a turned edge.
constexpr double kEdgeLimitNm = 25;
// The zone starts the measurement tries, normalised radii.
inline const std::vector<double> kEdgeZoneStarts{0.88, 0.90, 0.92, 0.94};

// "turned-down edge: the outer 8 % departs by 160 nm from the fitted
// wavefront" ("turned-up" for a departure above the fitted wavefront); empty
// without a turned edge.
std::string TurnedEdgeText(const TRonchiEdgeReport& edge);

// The check "turned edge" of a validation, appended when the main result's
// outer zone was measured: passed, with a warning where the zone departs (a
// structure above the fitted modes: the coefficients hold, RMS / PV / Strehl
// are underestimated). Nothing is appended without a measurement.
void AppendOuterZoneCheck(const TRonchiFitResult& main, std::vector<TRonchiCheck>& checks);
