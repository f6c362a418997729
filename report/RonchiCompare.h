#pragma once
// Since last time: an earlier result read back as the reference - a
// result.json or .wft written by this program, or a .wft of DFTFringe - the
// change of every term and of RMS, conic and Strehl with the combined
// uncertainty, and the history of a folder of results of one mirror.

#include <string>
#include <vector>

// One Zernike term of a stored result, wavefront nm (single pass).
struct TRonchiStoredTerm {
  int N = 0, M = 0;
  double Value = 0;  // nm
  double Sigma = 0;  // 1-sigma, nm; NaN when the file carries none (.wft)
  bool operator==(const TRonchiStoredTerm&) const = default;
};

// What an earlier result says about the optic. Numbers the file does not
// carry are NaN.
struct TRonchiStoredResult {
  std::string Path;         // the file read
  std::string Kind;         // "result.json" or ".wft"
  std::string Date;         // "yyyy-mm-dd hh:nn:ss": the result's time, else the file's
  std::string Reliability;  // "HIGH" ... "LOW"; empty for a .wft
  double WavelengthNm = 0, ApertureMm = 0, RocMm = 0;
  std::vector<TRonchiStoredTerm> Terms;  // measured terms, without piston, tilt and defocus
  double RmsNm = 0, RmsSigmaNm = 0;      // corrected RMS of the wavefront
  double PvNm = 0;
  double Strehl = 0, StrehlSigma = 0;
  double Conic = 0, ConicSigma = 0;      // measured conic (NaN at focus and for a .wft)
  // The mirror of the zonal readings (a result.json's "zones"): at the
  // centre the target conic and the source, else the paraboloid at focus.
  bool HasMirror = false;
  bool AtCentre = false, SourceMoves = true;
  double TargetConic = -1;
  // The zone edges of its readings, mm, when they were a mask of the user's
  // (empty: the Couder zones).
  std::vector<double> ZoneEdgesMm;
  bool operator==(const TRonchiStoredResult&) const = default;
};

// Reads Path: a result.json, a .wft (decomposed by least squares over its
// pupil on the unit-RMS Zernike terms up to order 8), or a folder holding
// result.json (else wavefront.wft). False with the reason.
bool ReadStoredResult(const std::string& path, TRonchiStoredResult& result, std::string& errorText);

// The .wft text's map decomposed (Path names it in messages). Throws
// std::runtime_error with the reason.
TRonchiStoredResult ParseWftResult(const std::string& text, const std::string& path);
// The result.json text. Throws std::runtime_error with the reason.
TRonchiStoredResult ParseResultJson(const std::string& text, const std::string& path);

// The change of one term, nm: After - Before with sqrt(sB^2 + sA^2). A term
// measured in only one of the results is not comparable: its absence is no
// measurement of 0, so Change and Sigma are NaN.
struct TRonchiTermChange {
  int N = 0, M = 0;
  double Before = 0, After = 0, Change = 0, Sigma = 0;
  bool InBefore = false, InAfter = false;  // measured there
  bool Comparable() const { return InBefore && InAfter; }
  bool operator==(const TRonchiTermChange&) const = default;
};

// The term is worth a line: measured at half a nanometre or more in either
// result, or changed by that much.
bool TermSaysSomething(const TRonchiTermChange& term);

// What a term missing on one side is called in the tables: "not in the
// reference" or "not measured now".
std::string NotComparedWords(const TRonchiTermChange& term);

struct TRonchiComparison {
  std::string Since;  // date of the reference
  std::vector<TRonchiTermChange> Terms;  // in (n, m) order
  // The change of the wavefront over the terms measured in both (the
  // difference map): its RMS, nm, with the 1-sigma (NaN when a result
  // carries no uncertainties), and how many terms it holds and leaves out.
  double DifferenceRmsNm = 0, DifferenceRmsSigma = 0;
  int CommonTerms = 0, OneSidedTerms = 0;
  double RmsChange = 0, RmsSigma = 0;
  double StrehlChange = 0, StrehlSigma = 0;
  double ConicChange = 0, ConicSigma = 0;  // NaN when either lacks a conic
  bool operator==(const TRonchiComparison&) const = default;
};

TRonchiComparison CompareResults(const TRonchiStoredResult& before, const TRonchiStoredResult& after);

// "spherical -35 +- 6 nm since 2024-03-09: the centre came down" - what the
// change of Z(4,0) means on the surface (the centre against the edge); empty
// without a spherical term in both.
std::string SphericalChangeWords(const TRonchiComparison& comparison);

// The sentence on the terms measured in only one result and the difference
// map ("3 terms measured in only one result are not compared; the
// difference map and its RMS hold the 5 terms measured in both."); empty when
// every term is in both.
std::string OneSidedTermsNote(const TRonchiComparison& comparison);

// The comparison as text lines: a header, one line per term ("Name n m
// before after change +- sigma", a term of one result with "-" and
// NotComparedWords), the note on such terms, the RMS of the difference,
// RMS, Strehl and conic.
std::vector<std::string> ComparisonLines(const TRonchiComparison& comparison, const TRonchiStoredResult& before,
                                         const TRonchiStoredResult& after);

// Every result in Folder: its result.json and .wft files and those of its
// sub-folders one level down (a folder's result.json preferred over its .wft),
// sorted by date. Files that cannot be read are named in Skipped.
std::vector<TRonchiStoredResult> ReadResultHistory(const std::string& folder, std::vector<std::string>& skipped);

// The history table: "Date  RMS [nm]  conic  Strehl  reliability  file", one
// line per result.
std::vector<std::string> HistoryLines(const std::vector<TRonchiStoredResult>& history);
