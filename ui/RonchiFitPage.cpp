/*
 * Keeps the image list, the parameter grid and the three pictures on one observation and places
 * them by hand. Show stores pointers to the caller's fit, rebuilds the list and the grid, then
 * calls ShowFitImage, which gives each picture a function that renders it for a requested size. A
 * click in the grid gets there by way of the list. The flag filling_ mutes both while they are
 * rebuilt, and redrawPending_ merges the pictures' resize signals into one later redraw.
 */
#include "ui/RonchiFitPage.h"

#include <QHeaderView>
#include <QLocale>

#include <algorithm>
#include <cmath>

#include "report/RonchiFitPictures.h"
#include "report/RonchiResultText.h"
#include "report/RonchiTargetOverlay.h"
#include "ui/RonchiResultGrid.h"

namespace {

const char* const kEmptyCaption = "measured | model | residual";

char SystemDecimal() { return QLocale().decimalPoint().at(0).toLatin1(); }

}  // namespace

// The width holds three squares and four gaps of 10; the height holds 60 above the pictures, 8
// down to the grid, the grid and 6 below it. LayoutPage uses the same numbers, so change both
// together. At scale 1 a page of 1000 x 700 with a grid of 150 gives min(320, 476) = 320.
int FitPictureSide(int width, int height, int gridHeight, double s) {
  const auto px = [s](double design) { return int(std::lround(design * s)); };
  const int side = std::min((width - px(40)) / 3, height - px(6) - gridHeight - px(8) - px(60));
  return std::max(px(64), side);
}

TRonchiFitPage::TRonchiFitPage(QWidget* parent) : QWidget(parent) {
  setObjectName("FitPage");
  imageLabel_ = new QLabel("Image:", this);
  imageLabel_->setObjectName("FitImageLabel");
  list_ = new QComboBox(this);
  list_->setObjectName("FitImageList");
  list_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  list_->setMinimumContentsLength(24);
  caption_ = new QLabel(kEmptyCaption, this);
  caption_->setObjectName("FitCaption");
  const char* names[3] = {"MeasuredPicture", "ModelPicture", "ResidualPicture"};
  const char* pictureNames[3] = {"ImageFitA", "ImageModelA", "ImageResA"};
  for (int k = 0; k < 3; ++k) {
    pictures_[k] = new TRonchiResultPicture(names[k], this, 16);
    pictures_[k]->setProperty(kPictureNameProperty, QString(pictureNames[k]));
    connect(pictures_[k], &TRonchiResultPicture::Resized, this, &TRonchiFitPage::ScheduleRedraw);
  }
  overlay_ = new QCheckBox("Target overlay", this);
  overlay_->setObjectName("TargetOverlayCheck");
  overlay_->setToolTip("Draws the bands the target surface would show (the entered conic, the image's own distance, "
                       "grating and turn) over the measured picture: where the measured bands leave them, the zone departs");
  connect(overlay_, &QCheckBox::toggled, this, [this] { ShowFitImage(list_->currentIndex()); });
  grid_ = MakeResultGrid("FitGrid", kFitGridColumns, kFitGridWidths, 0, this);
  // The signal also comes from clear, addItem and setCurrentIndex in code, hence the check of
  // filling_.
  connect(list_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!filling_) ShowFitImage(i);
  });
  // Row k of the grid and item k of the list stand for the same image. Clicking the row already
  // shown changes no index, so nothing is redrawn.
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int) {
    if (filling_ || row < 0 || row >= list_->count()) return;
    list_->setCurrentIndex(row);  // shows it through the list
  });
  Clear();
}

// With the pointers null, a redraw still in the queue ends at the first check of ShowFitImage.
void TRonchiFitPage::Clear() {
  observations_ = nullptr;
  fit_ = nullptr;
  options_ = nullptr;
  filling_ = true;
  list_->clear();
  FillResultGrid(grid_, {});
  filling_ = false;
  caption_->setText(kEmptyCaption);
  for (TRonchiResultPicture* p : pictures_) p->Clear();
  LayoutPage();
}

void TRonchiFitPage::Show(const TRonchiObservations& observations, const TRonchiFitResult& fit,
                          const TIntArray& entryIndex, const TRonchiImageSet& set, int chosen,
                          const TRonchiFitOptions* options) {
  // Addresses, not copies: the fit and the options have to stay alive as long as the observations.
  observations_ = &observations;
  fit_ = &fit;
  options_ = options;
  filling_ = true;
  list_->clear();
  for (const TRonchiObservation& o : observations) list_->addItem(QString::fromStdString(o.Name));
  FillResultGrid(grid_, FitGridRows(fit, entryIndex, set, SystemDecimal()));
  // A choice of -1 becomes 0, and 7 of 3 images becomes 2. An empty list is left out because clamp
  // needs an upper bound not below the lower one.
  if (list_->count() > 0) list_->setCurrentIndex(std::clamp(chosen, 0, list_->count() - 1));
  filling_ = false;
  LayoutPage();
  ShowFitImage(list_->currentIndex());
}

int TRonchiFitPage::Chosen() const { return list_->currentIndex(); }

// Clearing the flag first turns a queued Redraw into a no-op, so the same pictures are not set up
// twice.
void TRonchiFitPage::ShowFitImage(int i) {
  redrawPending_ = false;
  if (!observations_ || !fit_ || i < 0 || i >= int(observations_->size()) || i >= int(fit_->Images.size())) return;
  const TRonchiObservation& o = (*observations_)[size_t(i)];
  const TRonchiImageFit& f = fit_->Images[size_t(i)];
  const TByteMask* mask = !o.Mask.Empty() ? &o.Mask : nullptr;
  // Reduced to the view (or to a zoomed view's magnified size) when larger;
  // a smaller image is drawn at its own size and scaled up smoothly by the
  // view instead of in blocks.
  const int own = std::max(o.Image.Width, o.Image.Height);
  // Builds a renderer that holds pointers into the observation or the fit and reads the pixels
  // when it is called. In a view of 400 x 300 an image of 241 px gives a side of 241, one of 1000
  // px a side of 300.
  const auto tile = [own, mask](const TDoubleImage* image, double low, double high) {
    return [=](QSize size) {
      const int side = std::max(1, std::min(std::min(size.width(), size.height()), own));
      return RenderTile(*image, mask, low, high, side, side);
    };
  };
  if (overlay_->isChecked() && options_) {
    // The target's bands over the measured picture, drawn at the view's size.
    const auto measured = tile(&o.Image, 0, 1);
    pictures_[0]->SetRenderer([this, i, measured](QSize size) {
      const QImage overlay = DrawTargetOverlay(*observations_, *options_, *fit_, i, size);
      return !overlay.isNull() ? overlay : measured(size);
    });
  } else {
    pictures_[0]->SetRenderer(tile(&o.Image, 0, 1));
  }
  pictures_[1]->SetRenderer(tile(&f.ModelImage, 0, 1));
  pictures_[2]->SetRenderer(tile(&f.ResidualImage, -0.5, 0.5));
  caption_->setText(QString::fromStdString(FitImageCaption(f, fit_->Conic.Active, SystemDecimal())));
}

int TRonchiFitPage::GridHeight() const {
  // Header and at least four rows; the grid takes any height the pictures leave.
  const int rows = std::max(4, grid_->rowCount());
  return grid_->horizontalHeader()->sizeHint().height() + rows * grid_->verticalHeader()->defaultSectionSize() +
         2 * grid_->frameWidth() + 2;
}

// Scale 1 is 96 dpi; at 144 dpi a design length of 10 becomes 15 px. Clear and Show call this too,
// because the number of grid rows changes the side of the pictures.
void TRonchiFitPage::LayoutPage() {
  const double s = logicalDpiY() / 96.0;
  const auto px = [s](double design) { return int(std::lround(design * s)); };
  const int w = width(), h = height();
  const QSize listSize = list_->sizeHint();
  const int labelWidth = imageLabel_->sizeHint().width();
  imageLabel_->setGeometry(px(10), px(6), labelWidth, listSize.height());
  const int listWidth = std::max(listSize.width(), px(240));
  list_->setGeometry(px(10) + labelWidth + px(6), px(6), listWidth, listSize.height());
  overlay_->setGeometry(px(10) + labelWidth + px(6) + listWidth + px(16), px(6), overlay_->sizeHint().width(),
                        listSize.height());
  const int captionTop = px(6) + listSize.height() + px(4);
  caption_->setGeometry(px(10), captionTop, std::max(0, w - px(20)), std::max(caption_->sizeHint().height(), px(60) - captionTop - px(2)));
  const int side = FitPictureSide(w, h, GridHeight(), s);
  for (int k = 0; k < 3; ++k) pictures_[k]->setGeometry(px(10) + k * (side + px(10)), px(60), side, side);
  const int gridTop = px(60) + side + px(8);
  grid_->setGeometry(px(10), gridTop, std::max(0, w - px(20)), std::max(px(40), h - px(6) - gridTop));
}

void TRonchiFitPage::resizeEvent(QResizeEvent*) { LayoutPage(); }

// One layout can resize all three pictures. The first signal queues Redraw and the others return;
// being queued, it runs after the layout has finished.
void TRonchiFitPage::ScheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(this, &TRonchiFitPage::Redraw, Qt::QueuedConnection);
}

void TRonchiFitPage::Redraw() {
  if (!redrawPending_) return;
  redrawPending_ = false;
  ShowFitImage(list_->currentIndex());
}
