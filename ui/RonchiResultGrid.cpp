#include "ui/RonchiResultGrid.h"

#include <QHeaderView>
#include <QScrollBar>

#include <algorithm>

QTableWidget* MakeResultGrid(const QString& name, const std::vector<std::string>& columns,
                             const std::vector<int>& widths, QWidget* parent) {
  auto* grid = new QTableWidget(0, int(columns.size()), parent);
  grid->setObjectName(name);
  QStringList labels;
  for (const std::string& c : columns) labels << QString::fromStdString(c);
  grid->setHorizontalHeaderLabels(labels);
  for (int c = 0; c < int(widths.size()); ++c) grid->setColumnWidth(c, widths[size_t(c)]);
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setStretchLastSection(false);
  grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setWordWrap(false);
  return grid;
}

void FillResultGrid(QTableWidget* grid, const TTextRows& rows) {
  grid->clearContents();
  grid->setRowCount(int(rows.size()));
  for (int r = 0; r < int(rows.size()); ++r)
    for (int c = 0; c < int(rows[size_t(r)].size()) && c < grid->columnCount(); ++c)
      grid->setItem(r, c, new QTableWidgetItem(QString::fromStdString(rows[size_t(r)][size_t(c)])));
}

void FillColumn(QTableWidget* grid, int column, int minimum) {
  int others = 0;
  for (int c = 0; c < grid->columnCount(); ++c)
    if (c != column) others += grid->columnWidth(c);
  int client = grid->viewport()->width();
  // The vertical scroll bar takes its room once the rows outgrow the view.
  if (grid->verticalScrollBar()->isVisible()) client = std::min(client, grid->width() - grid->verticalScrollBar()->width() - 2 * grid->frameWidth());
  grid->setColumnWidth(column, std::max(minimum, client - others - 2));
}
