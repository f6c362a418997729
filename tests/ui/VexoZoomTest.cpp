/*
 * Checks image zooming from the bare arithmetic up to the widgets. The first cases drive
 * TZoomState through free functions and compare centres, crops and scales with numbers worked out
 * by hand. The middle ones send mouse and wheel events to a TRonchiImageView and read back the
 * zoomer's state or the coloured pixels on show. The saving cases go through TImageZoomSet, whose
 * callbacks take the place of the file dialog and collect messages, and the last one zooms past
 * the stored previews until the image file is read again. Changes made by a new picture are
 * queued, so those cases must run the event loop before looking.
 */
#include "ui/VexoZoom.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <unistd.h>

#include "imageset/RonchiSetFile.h"
#include "support/imageio/ScratchFolder.h"
#include "support/ui/UiTestSupport.h"

namespace {

// A picture whose pixels tell where they are: red = x, green = y (both < 256).
QImage CoordinatePicture(int width, int height) {
  QImage picture(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.setPixel(x, y, qRgb(x, y, 128));
  return picture;
}

void Wheel(QWidget* view, QPoint pos, int angleDelta) {
  // One wheel notch is an angle delta of 120, and the cases below count each notch as a zoom
  // factor of 1.25. The local and the global position must name the same spot.
  QWheelEvent event(QPointF(pos), QPointF(view->mapToGlobal(pos)), QPoint(), QPoint(0, angleDelta), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // sendEvent delivers the event before it returns, so callers can check the zoom state on the
  // next line without running the event loop.
  QApplication::sendEvent(view, &event);
}

// The source pixel shown at a widget position of a zoomed view, read from the
// coordinate picture's colours.
QPoint ShownSourcePixel(const TRonchiImageView& view, QPoint pos) {
  // Picture() is the image as drawn, not the source, so a colour read here has been through the
  // zoom. Position and pixel agree because the fixture's view and picture are both 240 x 200.
  const QRgb pixel = view.Picture().pixel(pos);
  return {qRed(pixel), qGreen(pixel)};
}

// A 240 x 200 view showing the coordinate picture, with one zoomer that
// handles the mouse.
struct TZoomFixture {
  // View is declared before Set so that it is destroyed after it; the set and its zoomer never
  // outlive the widget they were given.
  TRonchiImageView View{nullptr, false};
  TImageZoomSet Set;
  TImageZoomer* Zoomer;
  explicit TZoomFixture(double maxZoom = 16) {
    // The object name matters to the saving cases: the proposed file name "fita" is derived from
    // it.
    View.setObjectName("ImageFitA");
    View.resize(240, 200);
    View.SetPicture(CoordinatePicture(240, 200));
    // The pointer comes from the set and is not deleted here.
    Zoomer = Set.Add(&View, maxZoom, true);
    View.show();
  }
};

}  // namespace

TEST(ImageZoomMath, WheelKeepsTheSourcePointUnderTheMouseUntilALimitStopsIt) {
  struct TCase { const char* Name; QPointF Mouse; double Steps; bool Fixed; };
  // Zooming in from the whole picture can hold any point in it: the left edge of the crop becomes
  // m - m / zoom, which is never below 0 for a mouse at m. The first three cases therefore demand
  // an unmoved point.
  const TCase cases[] = {
      {"middle, in", {120, 100}, 1, true},
      {"off centre, three steps", {70, 140}, 3, true},
      {"corner, in", {2, 3}, 4, true},
      {"corner after zooming in, out", {5, 190}, -1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TZoomState state;
    ResetZoomState(state, 240, 200);
    if (!c.Fixed) {
      // Six steps give a zoom of 1.25^6, about 3.81, so that the step out that follows has
      // something to undo.
      ASSERT_TRUE(ZoomAround(state, QPointF(200, 20), 6));
    }
    const QPointF before = ViewToSource(state, c.Mouse);
    ASSERT_TRUE(ZoomAround(state, c.Mouse, c.Steps));
    const QPointF after = ViewToSource(state, c.Mouse);
    // The shown part never leaves the picture.
    const QRect crop = CropRect(state);
    EXPECT_GE(crop.left(), 0);
    EXPECT_GE(crop.top(), 0);
    // QRect::right() is the last column inside the rectangle, so one is added to get the edge to
    // compare with the width.
    EXPECT_LE(crop.right() + 1, 240);
    EXPECT_LE(crop.bottom() + 1, 200);
    if (c.Fixed) {
      EXPECT_NEAR(after.x(), before.x(), 1e-9);
      EXPECT_NEAR(after.y(), before.y(), 1e-9);
    } else {
      // Zooming out near the edge: the limit moves the centre, not the zoom.
      EXPECT_NEAR(state.Zoom, std::pow(1.25, 5), 1e-9);
      // Half the 240 pixel view covers 120 / Zoom source pixels, so this difference is the left
      // edge of the shown part.
      EXPECT_GE(state.CenterX - 120 / state.Zoom, -1e-9);
    }
  }
}

TEST(ImageZoomMath, WheelAtTheLimitsChangesNothing) {
  TZoomState state;
  ResetZoomState(state, 240, 200);
  // Set after ResetZoomState so that the reset cannot overwrite the limit this case relies on.
  state.MaxZoom = 16;
  const TZoomState unzoomed = state;
  // ZoomAround returns false when the state stays as it was, and the comparison with the copy
  // shows that the centre has not drifted either.
  EXPECT_FALSE(ZoomAround(state, QPointF(50, 50), -1));
  EXPECT_EQ(state, unzoomed);
  // Forty steps would be 1.25^40, about 7500, so the zoom stops at exactly 16. The call still
  // returns true because the state changed.
  ASSERT_TRUE(ZoomAround(state, QPointF(50, 50), 40));
  EXPECT_DOUBLE_EQ(state.Zoom, 16);
  const TZoomState atMax = state;
  EXPECT_FALSE(ZoomAround(state, QPointF(80, 20), 1));
  EXPECT_EQ(state, atMax);
  // A state that was never given a picture size refuses to zoom.
  TZoomState empty;
  EXPECT_FALSE(ZoomAround(empty, QPointF(1, 1), 1));
}

TEST(ImageZoomMath, PanMovesTheSourceWithTheMouseWithinThePicture) {
  TZoomState state;
  ResetZoomState(state, 240, 200);
  state.Zoom = 4;
  const QPointF pressCentre(120, 100);
  const QPointF before = ViewToSource(state, QPointF(100, 100));
  // The mouse goes 40 right and 20 up, which is 10 and 5 source pixels at zoom 4, so the centre
  // moves from (120, 100) to (110, 105). The source point (115, 100) stays under the mouse.
  PanState(state, QPointF(100, 100), pressCentre, QPointF(140, 80));
  const QPointF after = ViewToSource(state, QPointF(140, 80));
  EXPECT_NEAR(after.x(), before.x(), 1e-9);
  EXPECT_NEAR(after.y(), before.y(), 1e-9);
  // The pan is given the press point and the centre at the press, not the last position, so this
  // call does not build on the one before.
  PanState(state, QPointF(100, 100), pressCentre, QPointF(5000, -5000));
  // At zoom 4 the shown part is 60 x 50, so the centre can come no closer than 30 to the left edge
  // and 25 to the bottom, giving 30 and 175.
  EXPECT_DOUBLE_EQ(state.CenterX, 240 / 8.0);
  EXPECT_DOUBLE_EQ(state.CenterY, 200 - 200 / 8.0);
}

TEST(ImageZoomMath, MappingsOfAStretchedPicture) {
  // A 100 x 50 picture drawn into 200 x 100 widget pixels at (10, 20).
  const QRectF drawn(10, 20, 200, 100);
  // The point is 100 right of and 50 below the drawn corner, and each picture pixel covers two
  // widget pixels, hence (50, 25).
  EXPECT_EQ(ControlToPicture(QPointF(110, 70), drawn, QSizeF(100, 50)), QPointF(50, 25));
  // An empty picture size would mean a division by zero; the point comes back unchanged.
  EXPECT_EQ(ControlToPicture(QPointF(3, 4), drawn, QSizeF()), QPointF(3, 4));
  TZoomState state;
  ResetZoomState(state, 100, 50);
  state.Zoom = 2;
  state.CenterX = 30;
  // The picture is stretched by 200 / 100 = 2 and zoomed by 2, so a source pixel covers 4 widget
  // pixels.
  EXPECT_DOUBLE_EQ(DisplayScale(state, drawn), 4);
  const QPointF source = ViewToSource(state, QPointF(10, 40));
  // x is 30 + (10 - 50) / 2 = 10 and y is 25 + (40 - 25) / 2 = 32.5, the vertical centre still
  // being the middle of the picture.
  EXPECT_EQ(source, QPointF(10, 32.5));
  EXPECT_EQ(SourceToView(state, source), QPointF(10, 40));
  EXPECT_EQ(ZoomLabel(2), "zoom 2.0x");
}

TEST(ImageZoomMath, MagnifiedPicturesAreDrawnAtTheViewsResolutionWithinABound) {
  struct TCase {
    const char* Name;
    QSize View;
    double Zoom, MaxPixels;
    QSize Expected;
  };
  // In the bounded case 1000 x 500 at zoom 8 would be 32 million pixels, 16 times the limit, so
  // each side shrinks by 4 from 8000 x 4000 to 2000 x 1000.
  const TCase cases[] = {
      {"unzoomed", {300, 200}, 1, 12e6, {300, 200}},
      {"zoom 2.5", {300, 200}, 2.5, 12e6, {750, 500}},
      {"bounded, aspect kept", {1000, 500}, 8, 2e6, {2000, 1000}},
      {"zoom below 1 counts as 1", {40, 40}, 0.5, 12e6, {40, 40}},
      {"empty view", {0, 10}, 2, 12e6, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DetailRenderSize(c.View, c.Zoom, c.MaxPixels), c.Expected);
  }
  // The part shown of a picture drawn at any resolution is the crop mapped onto it.
  TZoomState state{.Width = 200, .Height = 100, .Zoom = 4, .MaxZoom = 8, .CenterX = 50, .CenterY = 60};
  // At zoom 4 the crop is 50 x 25 around (50, 60), so it starts at (25, 47.5). A drawing four
  // times as large scales all four numbers by 4.
  EXPECT_EQ(DetailSourceRect(state, QSize(200, 100)), QRectF(25, 47.5, 50, 25));
  EXPECT_EQ(DetailSourceRect(state, QSize(800, 400)), QRectF(100, 190, 200, 100));
  EXPECT_TRUE(DetailSourceRect(state, QSize()).isNull());
  // The finer preview of a photo: four times the view, never beyond the photo's own pixels, none when barely finer.
  EXPECT_EQ(PreviewDetailSide(400, 4000, 3000, 4), 1600);
  // Four times 400 would be 1600, but the longer side of the photo has only 1000 pixels.
  EXPECT_EQ(PreviewDetailSide(400, 1000, 700, 4), 1000);
  EXPECT_EQ(PreviewDetailSide(400, 450, 450, 4), 0);
  EXPECT_EQ(PreviewDetailSide(400, 4000, 3000, 0), 0);
}

TEST(ImageZoomView, WheelAndMiddleDragKeepThePointUnderTheCursor) {
  TZoomFixture f;
  const QPoint mouse(60, 150);
  Wheel(&f.View, mouse, 3 * 120);
  EXPECT_NEAR(f.Zoomer->State().Zoom, std::pow(1.25, 3), 1e-9);
  EXPECT_EQ(f.View.cursor().shape(), Qt::PointingHandCursor);
  // The magnified view shows the same source pixel under the cursor as before (within a shown pixel).
  const QPoint shown = ShownSourcePixel(f.View, mouse);
  EXPECT_LE(std::abs(shown.x() - 60), 1);
  EXPECT_LE(std::abs(shown.y() - 150), 1);
  // The top left corner now shows a pixel near (29, 73), which proves that the picture on show was
  // magnified and not just the state changed.
  EXPECT_NE(ShownSourcePixel(f.View, QPoint(0, 0)), QPoint(0, 0));

  // A middle-button drag carries that pixel along with the mouse.
  QTest::mousePress(&f.View, Qt::MiddleButton, Qt::NoModifier, mouse);
  EXPECT_EQ(f.View.cursor().shape(), Qt::SizeAllCursor);
  // At zoom 1.95 the drag of 40 right and 30 up moves the centre about 20 left and 15 down. That
  // stays clear of the picture's edges; a drag that hit one would no longer carry the pixel along.
  QTest::mouseMove(&f.View, QPoint(100, 120));
  QTest::mouseRelease(&f.View, Qt::MiddleButton, Qt::NoModifier, QPoint(100, 120));
  const QPoint carried = ShownSourcePixel(f.View, QPoint(100, 120));
  EXPECT_LE(std::abs(carried.x() - shown.x()), 1);
  EXPECT_LE(std::abs(carried.y() - shown.y()), 1);

  // A double-click shows the whole picture again.
  QTest::mouseDClick(&f.View, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_FALSE(f.Zoomer->IsZoomed());
  EXPECT_EQ(f.View.Picture(), CoordinatePicture(240, 200).convertToFormat(QImage::Format_RGB32));
  EXPECT_NE(f.View.cursor().shape(), Qt::PointingHandCursor);
}

TEST(ImageZoomView, AWheelTurnThatReachesTheFormZoomsThePictureUnderTheMouse) {
  QWidget form;
  form.resize(400, 300);
  // The form owns the view as its child. The set is declared after the form and so goes away
  // first, while the view still exists.
  auto* view = new TRonchiImageView(&form, false);
  view->setGeometry(100, 50, 240, 200);
  view->SetPicture(CoordinatePicture(240, 200));
  TImageZoomSet set;
  TImageZoomer* zoomer = set.Add(view, 16, true);
  set.HookFormWheel(&form);
  form.show();
  QCursor::setPos(view->mapToGlobal(QPoint(30, 40)));
  if (view->mapFromGlobal(QCursor::pos()) != QPoint(30, 40)) GTEST_SKIP() << "the platform does not move the cursor";
  // The event goes to the form, not the view. Form position (130, 90) less the view's corner (100,
  // 50) is (30, 40), the spot where the real cursor was put.
  Wheel(&form, QPoint(130, 90), 120);
  EXPECT_NEAR(zoomer->State().Zoom, 1.25, 1e-9);
  const QPointF source = zoomer->ViewToSource(zoomer->ControlToPicture(QPointF(30, 40)));
  EXPECT_NEAR(source.x(), 30, 1e-9);
  EXPECT_NEAR(source.y(), 40, 1e-9);
}

TEST(ImageZoomView, UnzoomedPressesAndWheelsDownDoNothing) {
  TZoomFixture f;
  const QImage before = f.View.Picture();
  Wheel(&f.View, QPoint(30, 30), -120);
  QTest::mousePress(&f.View, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
  QTest::mouseMove(&f.View, QPoint(90, 60));
  QTest::mouseRelease(&f.View, Qt::LeftButton, Qt::NoModifier, QPoint(90, 60));
  EXPECT_FALSE(f.Zoomer->IsZoomed());
  EXPECT_FALSE(f.Zoomer->IsPanning());
  EXPECT_EQ(f.View.Picture(), before);
}

TEST(ImageZoomView, ANewPictureOfTheSameSizeKeepsTheZoomAnotherSizeDoesNot) {
  TZoomFixture f;
  f.Zoomer->SetZoom(3, QPointF(80, 70));
  ASSERT_TRUE(f.Zoomer->IsZoomed());

  QImage next = CoordinatePicture(240, 200);
  // Same size but other colours, so the check of Source() below can tell the new picture from the
  // old.
  next.invertPixels();
  f.View.SetPicture(next);
  EXPECT_FALSE(f.Zoomer->IsZoomed());  // at once unzoomed, the restore is queued
  // The restore runs from the event loop; without this call the zoom would still read as 1.
  QCoreApplication::processEvents();
  EXPECT_DOUBLE_EQ(f.Zoomer->State().Zoom, 3);
  EXPECT_DOUBLE_EQ(f.Zoomer->State().CenterX, 80);
  EXPECT_EQ(f.Zoomer->Source(), next.convertToFormat(QImage::Format_RGB32));

  f.View.SetPicture(CoordinatePicture(120, 100));
  // Events are run here too, so that a wrongly queued restore would have had its chance to show
  // up.
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.Zoomer->IsZoomed());
  EXPECT_EQ(f.Zoomer->Source().size(), QSize(120, 100));
}

TEST(ImageZoomView, PopupItemsFollowTheZoom) {
  TZoomFixture f;
  QMenu menu;
  QAction* whole = menu.addAction("Whole picture");
  QAction* shown = menu.addAction("Save picture as shown...");
  QAction* full = menu.addAction("Save the whole picture...");
  f.Set.AttachPopup(&menu, whole, shown, full, nullptr);
  // The enabled states are worked out when the popup is prepared, so it is called again after
  // every zoom change. Unzoomed, only saving as shown is on offer, since the other two would do
  // nothing different.
  f.Set.PreparePopup(&f.View);
  EXPECT_TRUE(shown->isEnabled());
  EXPECT_FALSE(full->isEnabled());
  EXPECT_FALSE(whole->isEnabled());
  f.Zoomer->SetZoom(2, QPointF(100, 100));
  f.Set.PreparePopup(&f.View);
  EXPECT_TRUE(shown->isEnabled() && full->isEnabled() && whole->isEnabled());
  TRonchiImageView empty{nullptr, false};
  f.Set.Add(&empty, 16, true);
  f.Set.PreparePopup(&empty);
  EXPECT_FALSE(shown->isEnabled());
}

TEST(ImageZoomSave, NamesAndExtensions) {
  // A leading "Image" is dropped whatever its case, the rest is put in lower case, and a prefix is
  // joined with an underscore only if it is not empty.
  EXPECT_EQ(ProposedPictureName("ImageFitA", "m1"), "m1_fita");
  EXPECT_EQ(ProposedPictureName("ImageFitA", ""), "fita");
  EXPECT_EQ(ProposedPictureName("imagePSF", ""), "psf");
  EXPECT_EQ(ProposedPictureName("MapView", "set"), "set_mapview");
  struct TCase { const char* Chosen; int Filter; const char* Written; };
  // A picture extension already typed wins over the filter, in any case. An unknown one such as
  // .tif is kept and the filter's extension added after it, and a filter number without a format,
  // such as 7, falls back to PNG.
  const TCase cases[] = {
      {"shot.tif", 1, "shot.tif.png"}, {"shot", 2, "shot.bmp"},   {"shot.JPEG", 1, "shot.JPEG"},
      {"shot", 3, "shot.jpg"},         {"shot", 7, "shot.png"},   {"a.b/shot.Png", 2, "a.b/shot.Png"},
  };
  for (const TCase& c : cases) EXPECT_EQ(PictureFileWithExtension(c.Chosen, c.Filter), c.Written) << c.Chosen;
}

TEST(ImageZoomSave, FormatFollowsTheExtensionOverWhite) {
  QTemporaryDir folder;
  QImage picture(30, 20, QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  picture.setPixel(5, 5, qRgba(255, 0, 0, 255));
  struct TCase { const char* Name; const char* Format; };
  // An extension that names no supported format is written as PNG under the name given.
  for (const TCase& c : {TCase{"p.png", "png"}, TCase{"p.BMP", "bmp"}, TCase{"p.jpg", "jpeg"},
                         TCase{"p.jpeg", "jpeg"}, TCase{"p.other", "png"}}) {
    SCOPED_TRACE(c.Name);
    const QString file = folder.filePath(c.Name);
    std::string message;
    ASSERT_TRUE(SavePictureFile(picture, file, message)) << message;
    QImageReader reader(file);
    EXPECT_EQ(reader.format(), QByteArray(c.Format));
    const QImage back = reader.read();
    EXPECT_EQ(back.size(), QSize(30, 20));
    EXPECT_FALSE(back.hasAlphaChannel());
    // JPEG is lossy, so the check allows for near-white, and it looks at a pixel far from the red
    // one at (5, 5).
    EXPECT_GT(qGray(back.pixel(25, 15)), 240);  // transparent became white
    EXPECT_FALSE(QFile::exists(file + ".tmp"));
  }
}

TEST(ImageZoomSave, AsShownAndWholeThroughTheSet) {
  TZoomFixture f;
  QTemporaryDir folder;
  QStringList status;
  QString proposed;
  f.Set.OnNamePrefix = [] { return QString("m1"); };
  f.Set.OnStatus = [&](const QString& text) { status << text; };
  f.Set.OnChooseFile = [&](const QString& name, QString& chosen, int& filter) {
    proposed = name;
    chosen = folder.filePath("shot");
    // The chosen name has no extension, so filter 2 makes it shot.bmp. BMP loses nothing, which
    // allows the exact comparison with the view below.
    filter = 2;
    return true;
  };
  f.Zoomer->SetZoom(4, QPointF(60, 50));
  const QString file = f.Set.SavePicture(&f.View, false);
  EXPECT_EQ(proposed, "m1_fita.png");
  EXPECT_EQ(file, folder.filePath("shot.bmp"));
  EXPECT_EQ(status.value(0), "Picture saved: " + file);
  EXPECT_EQ(f.Set.LastFolder, QDir(folder.path()).absolutePath() + "/");
  // As shown: the magnified view with its label, not the source.
  EXPECT_EQ(QImage(file).convertToFormat(QImage::Format_RGB32), f.View.Picture());

  f.Set.OnChooseFile = [&](const QString&, QString& chosen, int& filter) {
    chosen = folder.filePath("whole.png");
    filter = 1;
    return true;
  };
  // With true the source is saved: the zoom is still 4, yet the file must equal the whole
  // unmagnified picture.
  const QString whole = f.Set.SavePicture(&f.View, true);
  EXPECT_EQ(QImage(whole).convertToFormat(QImage::Format_RGB32), f.Zoomer->Source());

  // Returning false stands for a cancelled dialog. It gives an empty path and no status text, so
  // the count stays at the two saves before.
  f.Set.OnChooseFile = [](const QString&, QString&, int&) { return false; };
  EXPECT_TRUE(f.Set.SavePicture(&f.View, false).isEmpty());
  EXPECT_EQ(status.size(), 2);
}

TEST(ImageZoomSave, TheSaveDialogProposesTheNameAndTheChosenFilterGivesTheExtension) {
  TZoomFixture f;
  QTemporaryDir folder;
  QString title, proposed;
  // Answers the save dialog as a user who picks the BMP filter and types "shot".
  const auto answerDialog = [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    title = dialog->windowTitle();
    // fileNameEdit and fileTypeCombo are the object names inside Qt's own widget dialog; a native
    // dialog has no such children.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (!name) return;
    proposed = name->text();
    // The user picks the BMP filter in the dialog's list.
    auto* filters = dialog->findChild<QComboBox*>("fileTypeCombo");
    if (!filters) return;
    filters->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so it is
    // emitted by hand. Index 1 is the second filter, BMP.
    emit filters->activated(1);
    dialog->setDirectory(folder.path());
    name->setText("shot");
    // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the file
    // dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  };
  // Queued before SavePicture because that call blocks in the modal dialog; the timer fires inside
  // the dialog's event loop. OnChooseFile is left unset so that the real dialog opens.
  QTimer::singleShot(0, answerDialog);
  const QString file = f.Set.SavePicture(&f.View, false);
  EXPECT_EQ(title, "Save picture");
  EXPECT_EQ(proposed, "fita.png");
  EXPECT_EQ(QFileInfo(file).fileName(), "shot.bmp");
  EXPECT_EQ(QImageReader(file).format(), "bmp");

  // "shot" again: shot.bmp exists, so the user is asked; No keeps the old file.
  const QImage old(file);
  // The view must differ from the saved one, or a file replaced by mistake would look the same as
  // the old one.
  f.Zoomer->SetZoom(3, QPointF(50, 50));
  QTimer::singleShot(0, answerDialog);
  const TShownBox box = AnswerBoxes([&] { EXPECT_TRUE(f.Set.SavePicture(&f.View, false).isEmpty()); },
                                    QMessageBox::No);
  // Exactly one question is asked, and it names the final shot.bmp although only "shot" was typed.
  EXPECT_EQ(box.Count, 1);
  EXPECT_EQ(box.Text, "shot.bmp already exists.\nDo you want to replace it?");
  EXPECT_EQ(QImage(file), old);
}

TEST(ImageZoomSave, AFolderThatCannotBeWrittenGivesAMessageAndNoFile) {
  TZoomFixture f;
  QTemporaryDir folder;
  const QString locked = folder.filePath("locked");
  QDir().mkdir(locked);
  QStringList targets = {folder.filePath("missing/pic.png"), "/proc/vexo-picture-test.png"};
  // Root may write into a folder without write permission; then only the other targets hold.
  if (::geteuid() != 0) {
    // Read and execute without write: the folder can be entered, but no file can be created in it.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    targets << locked + "/pic.png";
  }
  for (const QString& target : targets) {
    SCOPED_TRACE(target.toStdString());
    QStringList errors, status;
    // A marker that no save would produce, so any change by a failed save shows.
    f.Set.LastFolder = "/before/";
    f.Set.OnStatus = [&](const QString& text) { status << text; };
    f.Set.OnSaveError = [&](const QString& text) { errors << text; };
    f.Set.OnChooseFile = [&](const QString&, QString& chosen, int& filter) {
      chosen = target;
      filter = 1;
      return true;
    };
    EXPECT_TRUE(f.Set.SavePicture(&f.View, false).isEmpty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("The picture could not be saved: cannot write ")) << errors[0].toStdString();
    EXPECT_TRUE(status.isEmpty());
    EXPECT_EQ(f.Set.LastFolder, "/before/");
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(QFile::exists(target + ".tmp"));
  }
  // Write permission is given back before the temporary folder is cleaned up.
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ImageZoomSave, AFailedReplaceKeepsTheOldFile) {
  QTemporaryDir folder;
  const QString file = folder.filePath("old.png");
  std::string message;
  ASSERT_TRUE(SavePictureFile(CoordinatePicture(10, 10), file, message));
  const QImage old(file);
  // The fake rename fails after the new picture has been written to its temporary file, so this
  // reaches the last step of a save.
  SetRenameFunctionForTesting([](const char*, const char*) { return -1; });
  EXPECT_FALSE(SavePictureFile(CoordinatePicture(40, 40), file, message));
  // The replacement applies to later saves as well, so it is taken out right after the one call
  // that needs it.
  SetRenameFunctionForTesting(nullptr);
  EXPECT_EQ(message, "The picture could not be saved: cannot replace " + file.toStdString() + ": Input/output error.");
  // The old picture is 10 x 10 and the refused one 40 x 40, so the comparison cannot pass by
  // accident.
  EXPECT_EQ(QImage(file), old);
  EXPECT_FALSE(QFile::exists(file + ".tmp"));
}

namespace {

// A grey 2400 x 1800 PNG: a left-to-right ramp with a one-pixel
// checkerboard of +-0.1 on it, which every preview level averages away.
void WriteCheckerRamp(const std::string& path, int shift) {
  QImage picture(2400, 1800, QImage::Format_Grayscale8);
  for (int y = 0; y < picture.height(); ++y) {
    uchar* line = picture.scanLine(y);
    for (int x = 0; x < picture.width(); ++x) {
      // The value stays between 0.1 and 0.9, so the grey fits a byte without clipping. A shift of
      // 1 swaps the light and dark squares and leaves size and ramp alone, which makes a changed
      // file of the same dimensions.
      const double v = 0.2 + 0.6 * x / picture.width() + ((x + y + shift) % 2 == 0 ? 0.1 : -0.1);
      line[x] = uchar(std::lround(255 * v));
    }
  }
  ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
}

// The largest grey step between pixels two apart along the middle row of a picture.
int LargestStep(const QImage& picture) {
  const int y = picture.height() / 2;
  int largest = 0;
  // Stops two columns early so that x + 2 stays inside the row; a picture narrower than three
  // pixels gives 0.
  for (int x = 0; x + 2 < picture.width(); ++x)
    largest = std::max(largest, std::abs(qGray(picture.pixel(x, y)) - qGray(picture.pixel(x + 2, y))));
  return largest;
}

}  // namespace

// A lean set keeps of an image only its preview pyramid; zooming past the
// finest level reads the file again and shows its own pixels (here the
// checkerboard that the previews average away), and a file changed since
// it was loaded is said instead.
TEST(ImageZoomView, ZoomPastThePreviewsShowsTheFullResolutionPixels) {
  TScratchFolder folder("zoomfull");
  const std::string file = folder.File("checker.png");
  WriteCheckerRamp(file, 0);
  TRonchiImageSet set;
  // Must be set before loading, since it decides whether the full image stays in memory. The
  // assertion on entry.Image below confirms that it was dropped.
  set.KeepImages = false;
  set.Add(file);
  ASSERT_TRUE(set.LoadEntry(0));
  set.AnalyseEntry(0, true);  // a poor pupil on the ramp: the views show the analysed image
  const TRonchiImageEntry& entry = set.Item(0);
  ASSERT_TRUE(entry.Image.Empty());
  ASSERT_EQ(entry.PreviewStep, 3);
  ASSERT_EQ(entry.FinerPreviews.size(), 1u);
  EXPECT_EQ(entry.FinerPreviews[0].Step, 2);
  // A step of 2 means two file pixels for each preview pixel: 2400 / 2 = 1200.
  EXPECT_EQ(Width(entry.FinerPreviews[0].Image), 1200);

  TRonchiImageView view;
  view.resize(300, 300);
  view.SetDetailFactor(3);
  int reads = 0;
  // The counter tells whether the file was read again, which the picture on show alone could not
  // prove.
  view.SetFullImageReader([&](TDoubleImage& image, std::string& message) {
    ++reads;
    return set.ReadEntryPicture(0, image, message);
  });
  view.ShowPreview(entry, 0);
  TImageZoomer zoomer(&view, 16);
  zoomer.SetZoom(3, QPointF(150, 150));
  // At zoom 3 a widget pixel spans 2400 / 300 / 3, about 2.7 file pixels, so the previews suffice.
  // The bare ramp rises by less than one grey level over two pixels.
  EXPECT_LT(LargestStep(view.Picture()), 15);  // the finer level, still averaged
  EXPECT_EQ(reads, 0);
  zoomer.SetZoom(16, QPointF(150, 150));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(view.HoldsFullImage());
  // At zoom 16 a file pixel covers two widget pixels, so pixels two apart lie on neighbouring
  // squares. These differ by 0.2 * 255 = 51, well above 40.
  EXPECT_GT(LargestStep(view.Picture()), 40) << "the checkerboard of the file";
  zoomer.SetZoom(12, QPointF(140, 160));  // panning and zooming reuse the image read
  EXPECT_EQ(reads, 1);
  EXPECT_GT(LargestStep(view.Picture()), 40);
  // Leaving the zoom releases the full image, which also means that the next deep zoom has to ask
  // the reader again.
  zoomer.ResetZoom();
  EXPECT_FALSE(view.HoldsFullImage());

  // A changed file is not shown as the image measured: the message says so.
  WriteCheckerRamp(file, 1);
  view.SetFullImageReader([&](TDoubleImage& image, std::string& message) {
    return set.ReadEntryPicture(0, image, message);
  });
  zoomer.SetZoom(16, QPointF(150, 150));
  EXPECT_FALSE(view.HoldsFullImage());
  // When the reader refuses, the view goes on showing the averaged preview at the same zoom.
  EXPECT_LT(LargestStep(view.Picture()), 15);
  EXPECT_NE(view.FullImageMessage().toStdString().find("has changed since it was loaded"), std::string::npos)
      << view.FullImageMessage().toStdString();
}
