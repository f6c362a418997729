#pragma once
// Since last time in the main window: the File menu's "Open reference
// result...", "Open reference folder..." and "Clear reference". The
// reference belongs to the document (which the protocol reads); the Result
// page's "Since last time" tab shows its comparison with the result.

#include <string>

class TRonchiAnalysisForm;

// Opens Path (result.json, .wft, or a result folder) as the reference: the
// comparison tab is filled and made current, the status line tells what was
// opened. A box titled "Reference result" says why it failed (the status
// line in test runs); the reference before stays.
bool OpenReferenceResult(TRonchiAnalysisForm& form, const std::string& path);

// Makes the three actions (named "ActOpenReference", "ActOpenReferenceFolder",
// "ActClearReference"), puts them into the File menu before "Exit" and
// connects them. Called once, by the window's constructor.
void ConnectReferenceActions(TRonchiAnalysisForm& form);
