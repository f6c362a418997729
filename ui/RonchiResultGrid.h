#pragma once
// The read-only text grids of the Fit and Result pages: whole-row
// selection, a header row, design column widths, one stretch column.

#include <QTableWidget>

#include <string>
#include <vector>

#include "report/RonchiResultText.h"

// A grid named Name with the given columns and design widths; column
// Stretch takes the width the others leave (at least its design width)
// whenever the grid changes size or is filled.
QTableWidget* MakeResultGrid(const QString& name, const std::vector<std::string>& columns,
                             const std::vector<int>& widths, int stretch, QWidget* parent);
// Replaces the rows (header row only for none); cells are not editable.
void FillResultGrid(QTableWidget* grid, const TTextRows& rows);
// Column takes the grid's client width less the other columns and 2 px, at least Minimum.
void FillColumn(QTableWidget* grid, int column, int minimum);
