#pragma once
// The Fit page: the images of the fit in a list, the measured Ronchigram,
// the model and the residual of the chosen one side by side, and the grid
// of the fitted image parameters. The target overlay draws the bands of the
// ideal target surface over the measured picture.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QWidget>

#include "fit/RonchiFit.h"
#include "imageset/RonchiImageSet.h"
#include "ui/RonchiResultPicture.h"

// Side of the three square pictures on a page of Width x Height px with a
// grid of GridHeight px at scale S.
int FitPictureSide(int width, int height, int gridHeight, double s);

class TRonchiFitPage : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiFitPage(QWidget* parent = nullptr);
  // Empties the pictures, the list and the grid.
  void Clear();
  // Shows the fit of Observations (kept by the caller until the next Clear):
  // the list, the grid and the pictures of observation Chosen.
  // Options: the fit's options, for the target overlay (none: no overlay).
  void Show(const TRonchiObservations& observations, const TRonchiFitResult& fit, const TIntArray& entryIndex,
            const TRonchiImageSet& set, int chosen, const TRonchiFitOptions* options = nullptr);
  // The pictures and caption of observation I; ignored without a result or
  // when I is not an image of the fit.
  void ShowFitImage(int i);
  int Chosen() const;

  QComboBox* ImageList() const { return list_; }
  QTableWidget* Grid() const { return grid_; }
  QLabel* Caption() const { return caption_; }
  // "Target overlay": the measured picture with the target's bands.
  QCheckBox* OverlayCheck() const { return overlay_; }
  TRonchiResultPicture* Picture(int k) const { return pictures_[k]; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void LayoutPage();
  void ScheduleRedraw();
  void Redraw();
  int GridHeight() const;

  QLabel* imageLabel_;
  QComboBox* list_;
  QLabel* caption_;
  TRonchiResultPicture* pictures_[3];
  QTableWidget* grid_;
  QCheckBox* overlay_;
  const TRonchiFitOptions* options_ = nullptr;
  const TRonchiObservations* observations_ = nullptr;
  const TRonchiFitResult* fit_ = nullptr;
  bool filling_ = false;
  bool redrawPending_ = false;
};
