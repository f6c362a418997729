#pragma once
// The edits of an image set that the main window and the command line
// share: adding images, re-basing the grating turns on a new reference, and
// the changes of one entry's details. Each returns what the caller shows.

#include <string>
#include <vector>

#include "imageset/RonchiImageSet.h"

// Outcome of AddImages.
struct TRonchiAddResult {
  int Added = 0;          // entries added (loaded)
  int Selected = -1;      // index of the last entry added, -1 when none
  std::string Message;    // the last problem ("At most 8 images ...", "NAME: why"), empty when none
  std::string SetFile;    // a ".ronchiset" in the list: the caller opens it instead (nothing was added)
  std::string Reference;  // the reference was replaced, or its line direction is undetermined; empty otherwise
  std::string Status;     // status line: Message, else the count added; then Reference
  // Every file not added, in order: "NAME: why" with the limit it missed
  // ("... at least 16 x 16 pixels", "At most 8 images ...").
  std::vector<std::string> Refused;
};

// Adds the files in order: each new entry gets the side "unknown", is loaded
// and measured with automatic pupil; while the reference's line direction is
// undetermined, the clearest image with a direction replaces it as each
// entry comes in (ReplaceUndeterminedReference); a later image whose lines turned out at
// least 70 degrees from the reference's with an orientation warning gets the
// grating turn 90 (orientation automatic). An entry that cannot be loaded is
// removed again. Stops at a full set; a set file in the list ends the loop
// (SetFile names it). Progress (when set) is called before each image is loaded.
TRonchiAddResult AddImages(TRonchiImageSet& set, const std::vector<std::string>& files,
                           const TRonchiEntryProgress& progress = {});

// Makes image Index the reference: every grating turn drops by Index's, its
// own becomes 0. Returns the status line; empty when Index is out of range.
std::string RebaseReference(TRonchiImageSet& set, int index);

// Entry edits (the index must be valid). Each returns true when the entry changed.
bool SetEntryEnabled(TRonchiImageEntry& entry, bool enabled);
// Confirms the side the last fit chose as the user's own (SideEntered for a
// known side, SideByFit cleared); false when the fit had not chosen it.
bool ConfirmEntrySide(TRonchiImageEntry& entry);
// "NAME: message" for a file that could not be added; a size refusal names the least size.
std::string RefusedFileLine(const std::string& file, const std::string& message);
// A changed side (clamped to 0..2) sets SideEntered := side is known and clears SideByFit.
bool SetEntrySide(TRonchiImageEntry& entry, int side);
// Taken only when the text is a number within 0..1000 mm.
bool SetEntryDistance(TRonchiImageEntry& entry, const std::string& text);
// Taken only when the text is a number of at most 180 degrees in magnitude.
bool SetEntryGratingTurn(TRonchiImageEntry& entry, const std::string& text);
// Clamped to 0..2.
bool SetEntryOrientation(TRonchiImageEntry& entry, int orientation);
// +90 or -90 by the sign of CameraTurnDeg; changed only when the sign differs.
bool SetEntryCameraTurn(TRonchiImageEntry& entry, double cameraTurnDeg);
// A pupil entered by hand: ignored (false) for a radius not above 0 or an
// entry not loaded; otherwise kept as manual and measured again with it.
bool SetEntryPupil(TRonchiImageSet& set, int index, double x, double y, double r);
// Channel clamped to 0..4, then measured again with automatic pupil.
bool SetEntryChannel(TRonchiImageSet& set, int index, int channel);
