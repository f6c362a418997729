#pragma once
// Checks that turn an image set into the input of the Ronchi fit, the
// warnings about sides of focus that were not entered, the consistency
// check of the pupil circles, and the multi-line set summary.

#include <span>
#include <string>
#include <vector>

#include "fit/RonchiFit.h"
#include "fit/RonchiPupilRefine.h"
#include "imageset/RonchiImageSet.h"

// Who reads a message: texts that point to a place where something is
// checked name the window's pages for the window and the command-line way
// (an option, a set-file key) for the command line.
enum class TRonchiTextAudience { Window, CommandLine };

// What the fit gets from a set.
struct TRonchiFitInput {
  TRonchiObservations Observations;  // one per enabled image, in set order
  std::vector<bool> SideUnknown;     // per observation: the fit decides the side
  TIntArray EntryIndex;              // per observation: index of its entry in the set
  TRonchiFitOptions Options;         // from the set's settings
  // Per observation: the picture it was drawn from, for rim matching of its
  // circle after the fit (a pupil entered by hand is not matched).
  std::vector<TRonchiPupilSource> PupilSources;
};

// Checks the set and builds the fit input (refreshing the orientation
// fields of the entries). False with the reason in ErrorText; Input is then
// empty with default options.
bool BuildFitInput(TRonchiImageSet& set, TRonchiFitInput& input, std::string& errorText,
                   TRonchiTextAudience audience = TRonchiTextAudience::Window);

// Sides of focus that the user did not enter.
struct TRonchiSideWarnings {
  std::string Warning;  // asked about before a fit; empty when there is nothing to ask
  std::string Note;     // for information only
};
TRonchiSideWarnings SideWarnings(const TRonchiImageSet& set);

// Consistency of the pupil circles of the enabled, analysed images.
struct TRonchiPupilCheck {
  std::string Text;     // empty when the circles agree
  bool Limits = false;  // the radii disagree: the result is limited
};
TRonchiPupilCheck CheckPupils(const TRonchiImageSet& set, TRonchiTextAudience audience = TRonchiTextAudience::Window);

// Enabled images that are in the set more than once: entries naming the
// same file, and loaded entries with identical pixels. Empty when there are
// none, else one warning naming them ("Images 1 and 5 name the same file
// (a.png) ..."): a repeated image adds no information but makes the fit's
// uncertainties look smaller.
std::string DuplicateImages(const TRonchiImageSet& set);

// The radius at which automatic pupils are fitted: the median radius of the
// enabled, analysed images when at least two have one and their radii agree,
// else 0. px.
double CommonPupilRadius(const TRonchiImageSet& set);

// The entered grating distance that LinesAcross grating lines in the pupil
// give, mm, signed by Side (behind positive, unknown as before): at focus
// z = n f / (D density), the light cone at z being z D / f wide. At the
// centre of curvature the same z from the fit's focus (f = R), as the offset
// from the centre with the focus shift of the target conic's own spherical
// aberration taken off; an unknown side counts as before, and the fit turns
// such a distance about its focus when it tries the other side.
double LineCountDistance(const TRonchiSetSettings& settings, double linesAcross, std::int32_t side);

// The side word of the entry, with " (chosen by the fit)" or
// " (default, not entered)" for a known side.
std::string SideText(const TRonchiImageEntry& entry);

// The set summary, lines joined by CR LF.
std::string SetSummary(const TRonchiImageSet& set);

// Median of the values (mean of the two middle ones for an even count); 0
// for none.
double Median(std::span<const double> values);
