#pragma once
// A run whose pupil circles were matched to their rims by the fitted model
// carries the matched circles on: the pupil check is made again with them
// (a radius that departed as detected may agree once matched), and the
// set summary's image lines name the circle the fit used, with the one the
// pupil search found.

#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetCheck.h"
#include "report/RonchiAnalysisRun.h"

// What the pupil check reads of the set: the entries without their pixels.
TRonchiImageSet PupilCheckSet(const TRonchiImageSet& set);

// The pupil check of the circles of the result (EntryIndex: the set entry
// of every fitted image). When a circle was matched to its rim, the check is
// made with the matched circles and their uncertainties and Result's
// PupilCheck and PupilCheckLimits become its verdict; the text says that
// the circles were matched (and, where the detected ones disagreed and the
// matched ones agree, that the matching brought them in line). Unchanged
// when no circle was matched.
void CheckMatchedCircles(const TRonchiImageSet& pupilSet, const std::vector<int>& entryIndex,
                         TRonchiFitResult& result, TRonchiTextAudience audience);

// The set summary of SetSummary with the pupil line of every image whose
// circle was matched to its rim naming the matched circle, its uncertainty
// and the detected circle.
std::string FollowMatchedCircles(const std::string& summary, const TRonchiImageSet& set,
                                 const std::vector<int>& entryIndex, const TRonchiFitResult& result);

// For the views of set entry Entry: where the run's result fitted it with
// a circle matched to its rim, one sentence naming that circle (the views
// draw the detected one); else empty.
std::string MatchedCircleLine(const TRonchiAnalysisRun& run, int entry);
