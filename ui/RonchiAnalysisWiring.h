#pragma once
// Joins the analysis run and the result pages to the main window: the Fit
// and Result pages take their places, Analyze and Stop reach the driver, any
// change of the set clears the result, and the window does not close while
// a run is in progress.

class TRonchiAnalysisDriver;
class TRonchiAnalysisForm;

// Owned by the form; also found as its child named "AnalysisDriver".
TRonchiAnalysisDriver* ConnectAnalysis(TRonchiAnalysisForm& form);
