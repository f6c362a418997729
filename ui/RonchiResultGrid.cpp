/*
 * Builds read-only text tables and keeps one column of each filling the spare width. Each grid
 * gets a filter object that watches its viewport and, on a resize, queues a new width calculation
 * from the widths the other columns have at that moment. Filling a table replaces only its rows,
 * so the headers stay.
 */
#include "ui/RonchiResultGrid.h"

#include <QHeaderView>
#include <QEvent>

#include <algorithm>

namespace {

// Fits the stretch column whenever the viewport changes size (with the grid,
// or when a scroll bar comes or goes); queued, so that the header has
// taken the new width.
class TStretchColumn : public QObject {
 public:
  // The grid as parent deletes the filter along with itself, so the filter needs no owner
  // elsewhere.
  TStretchColumn(QTableWidget* grid, int column, int minimum) : QObject(grid), grid_(grid), column_(column), minimum_(minimum) {}
  void Fit() { FillColumn(grid_, column_, minimum_); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) QMetaObject::invokeMethod(this, &TStretchColumn::Fit, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
  }

 private:
  QTableWidget* grid_;
  int column_, minimum_;
};

}  // namespace

QTableWidget* MakeResultGrid(const QString& name, const std::vector<std::string>& columns,
                             const std::vector<int>& widths, int stretch, QWidget* parent) {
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
  // Stretch must be an index into widths as well as a column: its design width becomes the
  // minimum.
  auto* filter = new TStretchColumn(grid, stretch, widths[size_t(stretch)]);
  grid->viewport()->installEventFilter(filter);
  return grid;
}

// Cells beyond the grid's columns are dropped; a short row leaves its last cells without an item.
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
  // With 500 px of viewport and 300 in the other columns this gives 198; with 400 it would give
  // 98, so a minimum of 120 holds.
  grid->setColumnWidth(column, std::max(minimum, grid->viewport()->width() - others - 2));
}
