#pragma once
// Pictures of the comparison with an earlier result: the difference map and
// the history plot of a mirror's results.

#include <QImage>
#include <QSize>

#include <vector>

#include "report/RonchiCompare.h"

// The wavefront of the terms' change (After - Before over the terms measured
// in both; a term of one result only is left out) as a map with its colour
// bar in nm, on the pupil with the obstruction ratio. Null when neither has
// terms or for an empty size.
QImage DrawDifferenceMap(const TRonchiStoredResult& before, const TRonchiStoredResult& after, double obstruction,
                         QSize size);

// The RMS of every result in date order with its 1-sigma bar, each labelled
// with its date (month-day) below. Null without results or for an empty
// size. Needs a QGuiApplication.
QImage DrawHistoryPlot(const std::vector<TRonchiStoredResult>& history, QSize size);
