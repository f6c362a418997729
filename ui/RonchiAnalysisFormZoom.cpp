// The main window's zoomable pictures and its answers to the pupil editor.
#include "ui/RonchiAnalysisForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QMenu>

#include <cmath>

#include "ui/VexoZoom.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiGeometryPage.h"
#include "ui/RonchiImageView.h"
#include "ui/RonchiInputPage.h"

namespace {

// Maximum magnification of the Ronchigram pictures.
constexpr double kImageMaxZoom = 16;

}  // namespace

// Wires up the zoom set, the picture menu and the pupil editor. The Input and Geometry pages must
// exist by now, because their views are dereferenced here. The selected view has to be added to
// the zoom set before the pupil editor asks that set for its zoomer.
void TRonchiAnalysisForm::BuildPictureZoom() {
  auto* menu = new QMenu(this);
  menu->setObjectName("pmImage");
  QAction* fit = menu->addAction("Whole picture");
  fit->setObjectName("miImageFit");
  QAction* save = menu->addAction("Save picture as shown...");
  save->setObjectName("miImageSave");
  QAction* saveFull = menu->addAction("Save the whole picture...");
  saveFull->setObjectName("miImageSaveFull");

  zoomSet_ = new TImageZoomSet(this);
  // The picture save dialog is made at the first save.
  zoomSet_->AttachPopup(menu, fit, save, saveFull, nullptr);
  // The names under which the pictures are proposed for saving ("ImageSel" -> "sel.png").
  const std::pair<TRonchiImageView*, const char*> views[] = {
      {input_->OwnPreview, "ImagePreview"},       {input_->CommonPreview, "ImagePreviewCommon"},
      {geometry_->ReferenceView, "ImageRef"},     {geometry_->SelectedView, "ImageSel"},
      {geometry_->CommonView, "ImageSelCommon"},
  };
  for (const auto& [view, name] : views) {
    view->setProperty(kPictureNameProperty, QString(name));
    zoomSet_->Add(view, kImageMaxZoom, true);
  }
  // A zoom past the previews reads the shown image's file again.
  const auto reader = [this](TRonchiImageView* view, bool reference) {
    // Set and selection are looked up at each call, not when the reader is installed, so one
    // reader serves whichever image is shown. Without a selection the index is -1 and the test
    // below turns it away.
    view->SetFullImageReader([this, reference](TDoubleImage& image, std::string& message) {
      const TRonchiImageSet& set = ImageSet();
      const int index = reference ? set.RefIndex : (HasSelection() ? Selected() : -1);
      // Busy includes loading, when another thread may be working on the set, so no entry may be
      // read then.
      if (index < 0 || index >= set.Count() || IsBusy()) {
        message.clear();  // nothing to read now; asked again at the next zoom
        return false;
      }
      QApplication::setOverrideCursor(Qt::WaitCursor);
      SetStatus(QString("Reading %1 at full resolution ...").arg(QFileInfo(QString::fromStdString(set.Item(index).File)).fileName()));
      const bool ok = set.ReadEntryPicture(index, image, message);
      QApplication::restoreOverrideCursor();
      // Success empties the status line to remove the "Reading" text; a failure leaves its message
      // there.
      SetStatus(ok ? QString() : QString::fromStdString(message));
      return ok;
    });
  };
  reader(input_->OwnPreview, false);
  reader(geometry_->SelectedView, false);
  reader(geometry_->ReferenceView, true);
  zoomSet_->HookFormWheel(this);
  zoomSet_->OnNamePrefix = [this] {
    // Only the folder and the last suffix are dropped: "lab/mirror.v2.set" gives the prefix
    // "mirror.v2".
    return SetFileName().empty() ? QString() : QFileInfo(QString::fromStdString(SetFileName())).completeBaseName();
  };
  zoomSet_->OnStatus = [this](const QString& text) { SetStatus(text); };

  pupilEditor_ = std::make_unique<TPupilEditor>(zoomSet_->ZoomerOf(geometry_->SelectedView));
  pupilEditor_->MinRadius = 5.0;
  pupilEditor_->OnCanEdit = [this](TImageZoomer*, int, Qt::MouseButton) {
    if (!geometry_->Panel->EditPupil->isChecked() || !HasSelection() || IsBusy()) return false;
    const TRonchiImageEntry& e = ImageSet().Item(Selected());
    return e.Loaded && EntryImageWidth(e) > 0;
  };
  pupilEditor_->OnGetPupil = [this](TPupilCircle& pupil) {
    if (!HasSelection()) return false;
    pupil = EntryPupil(ImageSet().Item(Selected()));
    return true;
  };
  // Both conversions fetch the transform anew, so they follow a change of selection or of the
  // rendered picture even between two calls.
  pupilEditor_->OnSourceToImage = [this](double sx, double sy, double& ix, double& iy) {
    const TViewTransform t = SelectedViewTransform();
    ix = t.ViewToImageX(sx);
    iy = t.ViewToImageY(sy);
  };
  pupilEditor_->OnImageToSource = [this](double ix, double iy, double& sx, double& sy) {
    const TViewTransform t = SelectedViewTransform();
    sx = t.ImageToViewX(ix);
    sy = t.ImageToViewY(iy);
  };
  pupilEditor_->OnPupilPreview = [this](const TPupilCircle& pupil, TPupilDragKind) { PupilPreview(pupil); };
  pupilEditor_->OnPupilChanged = [this](const TPupilCircle& pupil, TPupilDragKind kind) { PupilEdited(pupil, kind); };
}

TViewTransform TRonchiAnalysisForm::SelectedViewTransform() {
  // The source of the zoomer is the picture that DrawPreview rendered; its size fixes the transform.
  TImageZoomer* zoomer = zoomSet_->ZoomerOf(geometry_->SelectedView);
  if (!HasSelection() || !zoomer) return {};
  const QImage& source = zoomer->Source();
  // With no picture in the zoomer yet, the view's picture rectangle supplies the size.
  const QSize size = source.isNull() ? geometry_->SelectedView->PictureRect().size() : source.size();
  return PreviewTransform(ImageSet().Item(Selected()), size);
}

// Shows a drag in the Geometry panel's fields without touching the entry, which changes only in
// PupilEdited. The fields round to one decimal: 812.37 is shown as 812.4, while the entry later
// receives 812.37.
void TRonchiAnalysisForm::PupilPreview(const TPupilCircle& pupil) {
  TRonchiEntryPanel* panel = geometry_->Panel;
  // setValue emits valueChanged like a typed value, so the flag marks these changes as the
  // program's own. The earlier value is put back instead of false, or a call inside a larger
  // update would end that update's protection too soon.
  const bool wasUpdating = updating_;
  updating_ = true;
  panel->PupilX->setValue(pupil.X);
  panel->PupilY->setValue(pupil.Y);
  panel->PupilR->setValue(pupil.R);
  updating_ = wasUpdating;
}

// Ends a drag: the circle goes into the entry unrounded and is marked manual before Remeasure
// runs, which is told not to look for the pupil itself. The status text comes last so that it
// stays on the line after the measuring; images are numbered from 1 there.
void TRonchiAnalysisForm::PupilEdited(const TPupilCircle& pupil, TPupilDragKind kind) {
  if (!HasSelection()) return;
  const int index = Selected();
  TRonchiImageEntry& entry = ImageSet().Item(index);
  entry.ManualPupil = true;
  entry.PupilX = pupil.X;
  entry.PupilY = pupil.Y;
  entry.PupilR = pupil.R;
  Remeasure(index, false);
  SetStatus(PupilEditStatus(kind, index + 1));
}
