/*
 * Checks drawing, moving and resizing a pupil circle with the mouse, in three stages. The plain
 * geometry functions are tested with numbers alone. Then an editor on a bare view gets real mouse
 * events, while a fixture plays the owner: it supplies the pupil, converts coordinates and records
 * previews and finished edits. Last, the same drags go through the main window, where a finished
 * edit must be stored in the image entry and the image measured with it. Positions pass from
 * widget to source to image pixels, and the expected values depend on the zoom and on a half-pixel
 * shift.
 */
#include "ui/VexoPupilEdit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imageset/RonchiImageSet.h"
#include "imageset/RonchiSetEdit.h"
#include "measure/RonchiSimulator.h"
#include "report/RonchiFitPictures.h"
#include "support/ui/UiTestSupport.h"
#include "ui/VexoZoom.h"
#include "ui/RonchiAnalysisForm.h"
#include "ui/RonchiEntryPanel.h"
#include "ui/RonchiGeometryPage.h"

namespace {

constexpr int kSide = 320;  // image and view, px: the picture shows the image one to one

// The centre 159.5 is the middle of pixel indices 0 to 319, so the pupil lies centred in the
// image. A radius of 110 leaves room outside it for presses that must miss.
TRonchiSimImage SimulatedRonchigram() {
  TRonchiSimScene scene;
  scene.Camera.Width = scene.Camera.Height = kSide;
  scene.Camera.CentreX = scene.Camera.CentreY = 159.5;
  scene.Camera.Radius = 110;
  scene.Camera.Supersample = 1;
  scene.Images.resize(1);
  return SimulateRonchigram(scene, 0);
}

// Simulated on the first call and then shared by the tests that ask for it, as a const reference
// so that none can change it for the others.
const TRonchiSimImage& Ronchigram() {
  static const TRonchiSimImage image = SimulatedRonchigram();
  return image;
}

// The arguments of one editor callback, kept so that tests can check the order and the last state.
struct TPreview {
  TPupilCircle Pupil;
  TPupilDragKind Kind;
};

// The selected-image view of a simulated Ronchigram with the editor on its
// zoomer. Image pixel (x, y) is drawn over source [x, x + 1): source = image + 0.5.
struct TEditorFixture {
  // The order of these members matters: the zoomer is made from the set and the view, and the
  // editor from the zoomer. They are destroyed the other way round, so the editor goes before what
  // it works on.
  TRonchiImageView View{nullptr, false};
  TImageZoomSet Set;
  TImageZoomer* Zoomer;
  TPupilEditor Editor;
  TPupilCircle Pupil;                 // what the owner holds
  // Read afresh on each request of the editor, so a test can lock editing halfway by clearing it.
  bool CanEdit = true;
  std::vector<TPreview> Previews;     // every live update
  std::vector<TPreview> Changes;      // finished edits

  TEditorFixture() : Zoomer(Set.Add(&View, 16, true)), Editor(Zoomer) {
    const TRonchiSimImage& sim = Ronchigram();
    View.resize(kSide, kSide);
    View.SetPicture(RenderTile(sim.Image, nullptr, 0, sim.Truth.FullScale, kSide, kSide));
    View.show();
    // Taken from the simulation's truth and not from a measurement, so expected positions carry no
    // measuring error.
    Pupil = {sim.Truth.CentreX, sim.Truth.CentreY, sim.Truth.Radius, true};
    Editor.OnCanEdit = [this](TImageZoomer*, int, Qt::MouseButton) { return CanEdit; };
    // The editor asks for the pupil through this callback, so a test may simply assign Pupil and
    // the next request sees it.
    Editor.OnGetPupil = [this](TPupilCircle& pupil) {
      pupil = Pupil;
      return true;
    };
    // The middle of the image, 159.5, becomes source 160, which is also its widget position while
    // the view is not zoomed.
    Editor.OnSourceToImage = [](double sx, double sy, double& ix, double& iy) {
      ix = sx - 0.5;
      iy = sy - 0.5;
    };
    // Must stay the exact inverse of the function above, or a circle would shift by the difference
    // on its way to the screen and back.
    Editor.OnImageToSource = [](double ix, double iy, double& sx, double& sy) {
      sx = ix + 0.5;
      sy = iy + 0.5;
    };
    // A preview is only recorded. Pupil keeps its old value during a drag, which lets tests tell
    // live updates from the finished edit.
    Editor.OnPupilPreview = [this](const TPupilCircle& p, TPupilDragKind k) { Previews.push_back({p, k}); };
    Editor.OnPupilChanged = [this](const TPupilCircle& p, TPupilDragKind k) {
      Changes.push_back({p, k});
      Pupil = p;
    };
  }

  // Moves in two steps, so that the editor sees a drag under way and not just its end. The
  // modifiers go with the press and the release only, so Ctrl has to take effect at the press.
  void Drag(QPoint from, QPoint to, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
            Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(&View, button, modifiers, from);
    const QPoint middle = (from + to) / 2;
    QTest::mouseMove(&View, middle);
    QTest::mouseMove(&View, to);
    QTest::mouseRelease(&View, button, modifiers, to);
  }
};

// Shown-picture position of the pupil centre and a point on its rim, unzoomed.
QPoint CentreOnScreen(const TPupilCircle& p) { return QPoint(int(p.X + 0.5), int(p.Y + 0.5)); }

// Counts exact pure green, so pixels blended with the picture are left out. For scale: a circle of
// radius 30 is about 2 x 3.14 x 30 = 188 pixels round, against the lower bound of 150 expected of
// it below.
int GreenPixels(const QImage& picture) {
  int count = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.pixel(x, y) == qRgb(0, 255, 0)) ++count;
  return count;
}

}  // namespace

TEST(PupilEditorMath, HitTestByPlaceAndCtrl) {
  const TPupilCircle pupil{100, 100, 50, true};
  struct TCase { const char* Name; TPupilCircle Pupil; QPointF Point; bool Ctrl; TPupilDragKind Kind; };
  // With radius 50 and tolerance 5 the rim can be grabbed from about 45 to 55 from the centre. The
  // point (100, 45.5) is 54.5 away and still takes the rim; (100, 155.5) is 55.5 away and starts a
  // new circle. Without a usable pupil even its centre starts a new one.
  const TCase cases[] = {
      {"inside", pupil, {110, 95}, false, pdkMove},
      {"on the rim", pupil, {150, 100}, false, pdkRadius},
      {"just inside the tolerance", pupil, {100, 45.5}, false, pdkRadius},
      {"just outside the tolerance", pupil, {100, 155.5}, false, pdkNew},
      {"outside", pupil, {200, 200}, false, pdkNew},
      {"inside with Ctrl", pupil, {110, 95}, true, pdkNew},
      {"no valid pupil", {100, 100, 50, false}, {100, 100}, false, pdkNew},
      {"zero radius", {100, 100, 0, true}, {100, 100}, false, pdkNew},
  };
  for (const TCase& c : cases) EXPECT_EQ(HitTest(c.Pupil, c.Point, c.Ctrl, 5), c.Kind) << c.Name;
  // 8 widget pixels: 4 image pixels at 2 widget pixels per image pixel.
  EXPECT_DOUBLE_EQ(GrabTolerance(2), 4);
  // A scale of 0 must not be divided by; the tolerance is then the plain 8.
  EXPECT_DOUBLE_EQ(GrabTolerance(0), 8);
}

TEST(PupilEditorMath, DragKindsAndWhatCountsAsAChange) {
  const TPupilCircle start{100, 100, 50, true};
  // A move adds the mouse's way, (+10, -5), to the centre, wherever inside the circle it was taken
  // hold of.
  EXPECT_EQ(DraggedPupil(pdkMove, start, {90, 90}, {100, 85}, 5), (TPupilCircle{110, 95, 50, true}));
  // The mouse ends 60 from the centre, straight below it, so the radius becomes 60.
  EXPECT_EQ(DraggedPupil(pdkRadius, start, {150, 100}, {100, 160}, 5), (TPupilCircle{100, 100, 60, true}));
  // One pixel from the centre would make the radius 1; it stops at the minimum of 5.
  EXPECT_EQ(DraggedPupil(pdkRadius, start, {150, 100}, {101, 100}, 5).R, 5);
  // The way (3, 4) is exactly 5 long and is accepted, so the minimum itself is allowed. The next
  // case, (3, 3), is about 4.24 long and gives an invalid circle instead of being enlarged to 5.
  EXPECT_EQ(DraggedPupil(pdkNew, start, {10, 20}, {13, 24}, 5), (TPupilCircle{10, 20, 5, true}));
  EXPECT_FALSE(DraggedPupil(pdkNew, start, {10, 20}, {13, 23}, 5).Valid);
  // An edit that ends where it began is no change. A first circle is one if it is valid and has at
  // least the minimum radius.
  EXPECT_FALSE(IsPupilChange(start, start, 5));
  EXPECT_TRUE(IsPupilChange({}, {1, 2, 5, true}, 5));
  EXPECT_FALSE(IsPupilChange({}, {1, 2, 4.9, true}, 5));
  EXPECT_FALSE(IsPupilChange({}, {1, 2, 50, false}, 5));
  EXPECT_EQ(PupilChangeText(pdkMove), "Pupil moved");
  EXPECT_EQ(PupilChangeText(pdkRadius), "Pupil radius changed");
  EXPECT_EQ(PupilChangeText(pdkNew), "New pupil drawn");
  // A kind without a text of its own falls back to the bare word.
  EXPECT_EQ(PupilChangeText(0), "Pupil");
  EXPECT_EQ(PupilOverlayText({12, 3.45, 100, true}), "X 12.0  Y 3.5  R 100.0");
}

TEST(PupilEditor, MoveAtZoomTwoIsHalfTheMouseInImagePixels) {
  TEditorFixture f;
  f.Zoomer->SetZoom(2, QPointF(160, 160));
  const TPupilCircle start = f.Pupil;
  // At zoom 2 around the source centre, the pupil centre is shown at (160, 160).
  f.Drag(QPoint(170, 150), QPoint(190, 140));
  // The drag of (20, -10) widget pixels is (10, -5) image pixels at zoom 2, and arrives as one
  // finished edit despite its two mouse moves.
  ASSERT_EQ(f.Changes.size(), 1u);
  EXPECT_EQ(f.Changes[0].Kind, pdkMove);
  EXPECT_NEAR(f.Pupil.X, start.X + 10, 1e-9);
  EXPECT_NEAR(f.Pupil.Y, start.Y - 5, 1e-9);
  EXPECT_DOUBLE_EQ(f.Pupil.R, start.R);
  EXPECT_TRUE(f.Zoomer->IsZoomed());  // editing leaves the magnification alone
}

TEST(PupilEditor, EdgeDragChangesOnlyTheRadiusAndStopsAtMinRadius) {
  TEditorFixture f;
  const TPupilCircle start = f.Pupil;
  // With the centre shown at (160, 160) and a radius of 110 this is (270, 160), exactly on the
  // rim.
  const QPoint rim = CentreOnScreen(start) + QPoint(int(start.R), 0);
  f.Drag(rim, rim + QPoint(20, 0));
  ASSERT_EQ(f.Changes.size(), 1u);
  EXPECT_EQ(f.Changes[0].Kind, pdkRadius);
  EXPECT_NEAR(f.Pupil.R, start.R + 20, 1e-9);
  EXPECT_EQ(f.Pupil.X, start.X);
  EXPECT_EQ(f.Pupil.Y, start.Y);

  // Taken at the top this time, at the radius left by the first drag. The release is only about
  // 1.4 pixels from the centre, so the radius must stop at MinRadius.
  const QPoint newRim = CentreOnScreen(start) + QPoint(0, -int(f.Pupil.R));
  f.Drag(newRim, CentreOnScreen(start) + QPoint(1, 1));
  ASSERT_EQ(f.Changes.size(), 2u);
  EXPECT_DOUBLE_EQ(f.Pupil.R, f.Editor.MinRadius);
}

TEST(PupilEditor, CtrlDragDrawsANewCircleAndTheFieldsFollow) {
  TEditorFixture f;
  // Kept to prove at the end that the drag left no trace on the picture.
  const QImage backdrop = f.View.Picture();
  const QPoint press = CentreOnScreen(f.Pupil) + QPoint(-10, -10);  // inside the pupil
  QTest::mousePress(&f.View, Qt::LeftButton, Qt::ControlModifier, press);
  EXPECT_EQ(f.Editor.DragKind(), pdkNew);
  EXPECT_EQ(f.View.cursor().shape(), Qt::CrossCursor);
  QTest::mouseMove(&f.View, press + QPoint(30, 0));
  ASSERT_FALSE(f.Previews.empty());
  // The press at (150, 150) is image point (149.5, 149.5), the new centre; the mouse is 30 away
  // from it.
  EXPECT_EQ(f.Previews.back().Pupil, (TPupilCircle{press.x() - 0.5, press.y() - 0.5, 30, true}));
  EXPECT_EQ(f.Previews.back().Kind, pdkNew);
  // The circle is drawn live over the picture.
  EXPECT_GT(GreenPixels(f.View.Picture()), 150);
  // The radius is measured from the press and not from the previous move: 40 pixels straight down
  // give 40.
  QTest::mouseMove(&f.View, press + QPoint(0, 40));
  EXPECT_DOUBLE_EQ(f.Previews.back().Pupil.R, 40);
  EXPECT_DOUBLE_EQ(f.Editor.CurrentPupil().R, 40);
  QTest::mouseRelease(&f.View, Qt::LeftButton, Qt::ControlModifier, press + QPoint(0, 40));
  ASSERT_EQ(f.Changes.size(), 1u);
  EXPECT_EQ(f.Changes[0].Kind, pdkNew);
  EXPECT_EQ(f.Changes[0].Pupil, (TPupilCircle{press.x() - 0.5, press.y() - 0.5, 40, true}));
  EXPECT_EQ(f.View.Picture(), backdrop);  // the overlay goes with the drag
  EXPECT_EQ(f.Editor.DragKind(), pdkNone);
}

TEST(PupilEditor, TooSmallOrMotionlessNewCirclesAreRefusedAndThePreviewUndone) {
  // The way (3, 2) is about 3.6 pixels long. The other case has no mouse move at all, only a press
  // and a release in one place.
  struct TCase { const char* Name; QPoint Offset; };
  for (const TCase& c : {TCase{"below MinRadius", {3, 2}}, TCase{"no movement", {0, 0}}}) {
    SCOPED_TRACE(c.Name);
    TEditorFixture f;
    const TPupilCircle start = f.Pupil;
    const QPoint press(20, 20);  // outside the pupil
    QTest::mousePress(&f.View, Qt::LeftButton, Qt::NoModifier, press);
    if (c.Offset != QPoint()) QTest::mouseMove(&f.View, press + c.Offset);
    QTest::mouseRelease(&f.View, Qt::LeftButton, Qt::NoModifier, press + c.Offset);
    EXPECT_TRUE(f.Changes.empty());
    // Fields that followed the drag need to be set back, so a refused circle ends with one more
    // preview: the owner's pupil, with kind pdkNone.
    ASSERT_FALSE(f.Previews.empty());
    EXPECT_EQ(f.Previews.back().Pupil, start);
    EXPECT_EQ(f.Previews.back().Kind, pdkNone);
    EXPECT_EQ(f.Pupil, start);
  }
}

TEST(PupilEditor, MiddleButtonPansOtherButtonsAndLockedEditingPassThrough) {
  TEditorFixture f;
  f.Zoomer->SetZoom(4, QPointF(160, 160));
  const TPupilCircle start = f.Pupil;
  f.Drag(QPoint(100, 100), QPoint(140, 120), Qt::NoModifier, Qt::MiddleButton);
  // The picture follows the mouse, so the view's centre goes the other way: 40 / 4 = 10 to the
  // left and 20 / 4 = 5 up, from (160, 160) to (150, 155).
  EXPECT_NEAR(f.Zoomer->State().CenterX, 150, 1e-9);
  EXPECT_NEAR(f.Zoomer->State().CenterY, 155, 1e-9);
  EXPECT_TRUE(f.Changes.empty());
  EXPECT_EQ(f.Pupil, start);

  // A right press is left to the zoomer (and the picture menu).
  EXPECT_FALSE(f.Editor.Mouse(zmeDown, Qt::RightButton, Qt::NoModifier, QPointF(100, 100)));

  // While editing is not allowed, the left button pans too.
  f.CanEdit = false;
  f.Drag(QPoint(100, 100), QPoint(80, 100));
  // Continues from 150: a drag of 20 to the left at zoom 4 moves the centre 5 to the right.
  EXPECT_NEAR(f.Zoomer->State().CenterX, 155, 1e-9);
  EXPECT_TRUE(f.Changes.empty());
}

TEST(PupilEditor, IdleCursorTellsWhatAPressWouldDo) {
  TEditorFixture f;
  const QPoint centre = CentreOnScreen(f.Pupil);
  // The edge case lies 3 pixels outside the rim, within the 8 that count as on it when the view is
  // not zoomed.
  struct TCase { const char* Name; QPoint Pos; Qt::KeyboardModifiers Modifiers; Qt::CursorShape Cursor; };
  const TCase cases[] = {
      {"inside", centre + QPoint(20, 0), Qt::NoModifier, Qt::SizeAllCursor},
      {"at the edge", centre + QPoint(0, int(f.Pupil.R) + 3), Qt::NoModifier, Qt::SizeFDiagCursor},
      {"outside", QPoint(5, 5), Qt::NoModifier, Qt::CrossCursor},
      {"inside with Ctrl", centre, Qt::ControlModifier, Qt::CrossCursor},
  };
  for (const TCase& c : cases) {
    // Built by hand because the move has to carry Ctrl with no button held, and QTest::mouseMove
    // takes no modifiers.
    QMouseEvent move(QEvent::MouseMove, QPointF(c.Pos), QPointF(f.View.mapToGlobal(c.Pos)), Qt::NoButton,
                     Qt::NoButton, c.Modifiers);
    QApplication::sendEvent(&f.View, &move);
    EXPECT_EQ(f.View.cursor().shape(), c.Cursor) << c.Name;
  }
}

TEST(PupilEditor, EdgeToleranceIsEightWidgetPixelsAtAnyZoom) {
  TEditorFixture f;
  f.Zoomer->SetZoom(4, QPointF(160, 160));
  // At zoom 4 the 8 widget pixels are 2 image pixels.
  QPointF rim;
  // The pupil's centre is shown at 160, and 30 image pixels to its right are 120 widget pixels at
  // zoom 4, so the point appears at 280.
  ASSERT_TRUE(f.Editor.ImageToView(QPointF(f.Pupil.X + 30, f.Pupil.Y), rim));
  EXPECT_DOUBLE_EQ(rim.x(), 160 + 30 * 4);
  f.Pupil.R = 30;
  // The rim is now at 30, so 31.9 is within 2 image pixels of it. 32.1 is too far outside and
  // means a new circle; 27.9 is too far inside and means a move.
  EXPECT_EQ(f.Editor.HitTest(QPointF(f.Pupil.X + 31.9, f.Pupil.Y), false), pdkRadius);
  EXPECT_EQ(f.Editor.HitTest(QPointF(f.Pupil.X + 32.1, f.Pupil.Y), false), pdkNew);
  EXPECT_EQ(f.Editor.HitTest(QPointF(f.Pupil.X + 27.9, f.Pupil.Y), false), pdkMove);
}

TEST(PupilEditor, AFinishedEditIsMeasuredAgainWithTheDrawnCircle) {
  QTemporaryDir folder;
  const std::string file = folder.filePath("sim.png").toStdString();
  std::string message;
  ASSERT_TRUE(WriteSimImage(file, Ronchigram().Image, 16, message)) << message;
  TRonchiImageSet set;
  ASSERT_EQ(AddImages(set, {file}).Added, 1);
  // A reference into the set, so the pupil stored by SetEntryPupil below shows through it.
  const TRonchiImageEntry& entry = set.Item(0);
  ASSERT_TRUE(entry.Analysed) << entry.Message;
  EXPECT_FALSE(entry.ManualPupil);

  TEditorFixture f;
  // From here the set's entry is the owner of the pupil, in place of the fixture's own copy.
  f.Editor.OnGetPupil = [&](TPupilCircle& pupil) {
    pupil = EntryPupil(entry);
    return true;
  };
  QString status;
  f.Editor.OnPupilChanged = [&](const TPupilCircle& p, TPupilDragKind kind) {
    SetEntryPupil(set, 0, p.X, p.Y, p.R);
    // The status text counts images from 1, the set from 0.
    status = PupilEditStatus(kind, 1);
  };
  // A smaller circle drawn from the centre: Ctrl, because the press is inside the pupil.
  const QPoint centre(160, 160);
  // The press at widget (160, 160) is image point (159.5, 159.5), and 90 widget pixels are 90
  // image pixels without zoom. That is why the stored values can be compared exactly.
  f.Drag(centre, centre + QPoint(90, 0), Qt::ControlModifier);
  EXPECT_EQ(status, "New pupil drawn (image 1, entered by hand) - press Analyze.");
  EXPECT_TRUE(entry.ManualPupil);
  EXPECT_DOUBLE_EQ(entry.PupilR, 90);
  ASSERT_TRUE(entry.Analysed) << entry.Message;
  EXPECT_DOUBLE_EQ(entry.Frame.CentreX, 159.5);
  EXPECT_DOUBLE_EQ(entry.Frame.CentreY, 159.5);
  EXPECT_DOUBLE_EQ(entry.Frame.Radius, 90);
  EXPECT_EQ(EntryPupil(entry), (TPupilCircle{159.5, 159.5, 90, true}));
}


namespace {

// The main window on the Geometry page with one image: the editor on its
// picture of the selected image, driven through the window's own mapping.
struct TWindowFixture {
  // Declared before the form, whose settings file lies in it, so that the folder outlives the
  // form. The view and the panel are taken from the form and therefore follow it.
  QTemporaryDir Folder;
  TRonchiAnalysisForm Form{nullptr, QString::fromStdString(SettingsFileIn(Folder.path().toStdString()))};
  TRonchiImageView* View = Form.GeometryPage()->SelectedView;
  TRonchiEntryPanel* Panel = Form.GeometryPage()->Panel;

  TWindowFixture(const std::vector<std::string>& files, QSize size) {
    Form.TestRun = true;
    Form.show();
    Form.resize(size);
    Form.AddImages(files);
    Form.Pages()->setCurrentWidget(Form.GeometryPage());
    // ToWidget depends on the final layout, so the events must be worked off before a test asks
    // for positions.
    QCoreApplication::processEvents();  // layout and the deferred redraw
    QCoreApplication::processEvents();
  }
  // Looked up anew at each call, so it follows the current selection.
  const TRonchiImageEntry& Entry() { return Form.ImageSet().Item(Form.Selected()); }
  // Widget position of an image point of the selected image (the window's own transform).
  QPoint ToWidget(double x, double y) {
    // The editor gives a position within the drawn picture; the corner of the drawn area is added
    // because the picture need not fill the widget. Rounding to a whole pixel limits how exactly a
    // circle can be drawn.
    QPointF shown;
    EXPECT_TRUE(Form.PupilEditor()->ImageToView(QPointF(x, y), shown));
    return (shown + DrawnRect(*View).topLeft()).toPoint();
  }
  // Ctrl-drag from the centre to a point of the rim: a new circle.
  void DrawCircle(double x, double y, double r) {
    // Ctrl is needed because the centre usually lies inside the present pupil, where a plain press
    // would move it.
    const QPoint centre = ToWidget(x, y);
    QTest::mousePress(View, Qt::LeftButton, Qt::ControlModifier, centre);
    QTest::mouseMove(View, ToWidget(x + r / 2, y));
    QTest::mouseMove(View, ToWidget(x + r, y));
    QTest::mouseRelease(View, Qt::LeftButton, Qt::ControlModifier, ToWidget(x + r, y));
  }
};

}  // namespace

TEST(PupilEditorWindow, ADrawnCircleIsStoredByHandAndTheImageMeasuredWithIt) {
  QTemporaryDir images;
  TWindowFixture f(WriteRonchigrams(images.path().toStdString(), 1), QSize(1200, 721));
  ASSERT_TRUE(f.Entry().Analysed) << f.Entry().Message;
  // A copy, because drawing a circle later replaces the frame in the entry.
  const TRonchiFrame automatic = f.Entry().Frame;
  // A fifth smaller than the measured circle, so the stored radius cannot be mistaken for the
  // automatic one.
  const double cx = automatic.CentreX, cy = automatic.CentreY, r = 0.8 * automatic.Radius;
  // One widget pixel in image pixels: how exactly a drawn circle can hit the target.
  const double step = 1 / (f.Form.ZoomSet()->ZoomerOf(f.View)->DisplayScale() *
                           PreviewTransform(f.Entry(), f.View->Picture().size()).Scale);

  // Without "Edit the pupil with the mouse" the left button leaves the pupil alone.
  f.DrawCircle(cx, cy, r);
  EXPECT_FALSE(f.Entry().ManualPupil);

  f.Panel->EditPupil->setChecked(true);
  const QPoint centre = f.ToWidget(cx, cy);
  QTest::mousePress(f.View, Qt::LeftButton, Qt::ControlModifier, centre);
  QTest::mouseMove(f.View, f.ToWidget(cx + r, cy));
  // The fields follow the drag; nothing is stored or measured yet.
  EXPECT_NEAR(f.Panel->PupilR->value(), r, step + 0.05);
  EXPECT_NEAR(f.Panel->PupilX->value(), cx, step + 0.05);
  EXPECT_FALSE(f.Entry().ManualPupil);
  QTest::mouseRelease(f.View, Qt::LeftButton, Qt::ControlModifier, f.ToWidget(cx + r, cy));

  const TRonchiImageEntry& e = f.Entry();
  EXPECT_TRUE(e.ManualPupil);
  EXPECT_NEAR(e.PupilR, r, step);
  EXPECT_NEAR(e.PupilX, cx, step);
  EXPECT_NEAR(e.PupilY, cy, step);
  ASSERT_TRUE(e.Analysed) << e.Message;
  // The measurement has to use the stored circle as it is, so these agree exactly, while the
  // comparison with the intended circle above allows one widget pixel.
  EXPECT_DOUBLE_EQ(e.Frame.CentreX, e.PupilX);
  EXPECT_DOUBLE_EQ(e.Frame.CentreY, e.PupilY);
  EXPECT_DOUBLE_EQ(e.Frame.Radius, e.PupilR);
  EXPECT_EQ(f.Form.StatusText(), "New pupil drawn (image 1, entered by hand) - press Analyze.");
  EXPECT_NEAR(f.Panel->PupilR->value(), e.PupilR, 0.051);
}

TEST(PupilEditorWindow, EveryPictureOfThePagesZoomsAndTheSelectedOneSavesAsSel) {
  QTemporaryDir images;
  TWindowFixture f(WriteRonchigrams(images.path().toStdString(), 1), QSize(1200, 721));
  for (TRonchiImageView* view : {f.Form.GeometryPage()->ReferenceView, f.Form.GeometryPage()->SelectedView,
                                 f.Form.GeometryPage()->CommonView})
    EXPECT_NE(f.Form.ZoomSet()->ZoomerOf(view), nullptr) << view->objectName().toStdString();
  QString proposed;
  // Returning false stands for a chooser that was closed without a file: the proposed name is
  // caught and no path is given.
  f.Form.ZoomSet()->OnChooseFile = [&](const QString& name, QString&, int&) {
    proposed = name;
    return false;
  };
  f.Form.ZoomSet()->SavePicture(f.View, false);
  EXPECT_EQ(proposed, "sel.png");
}

// A real photograph on which the automatic pupil fails, with the circle to
// draw: VEXO_REAL_PHOTO=file VEXO_REAL_PUPIL="x,y,r" (image px); screenshots
// of the Geometry page go to VEXO_SHOTS when set. Not part of the test run
// (suite name ending in Env): run by name, under a real X server for the shots.
TEST(PupilEditorRealPhotoEnv, APupilDrawnWithTheMouseLetsThePhotoBeMeasured) {
  const char* photo = std::getenv("VEXO_REAL_PHOTO");
  const char* circle = std::getenv("VEXO_REAL_PUPIL");
  // Skipped rather than failed, since the photo and its circle have to be supplied by hand.
  if (!photo || !circle) GTEST_SKIP() << "set VEXO_REAL_PHOTO and VEXO_REAL_PUPIL";
  const QStringList parts = QString(circle).split(',');
  ASSERT_EQ(parts.size(), 3);
  const double x = parts[0].toDouble(), y = parts[1].toDouble(), r = parts[2].toDouble();
  const QString shots = std::getenv("VEXO_SHOTS") ? std::getenv("VEXO_SHOTS") : "";
  const QString stem = QFileInfo(photo).completeBaseName();
  for (const QSize size : {QSize(1200, 721), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    // A new window for each size, so that the circle drawn at the first size is not there at the
    // second.
    TWindowFixture f({photo}, size);
    std::printf("%dx%d automatic: %s\n", size.width(), size.height(), f.Entry().Message.c_str());
    // The photo is meant to be one that cannot be measured automatically; otherwise the drawn
    // circle would prove nothing.
    EXPECT_FALSE(f.Entry().Analysed);
    f.Panel->EditPupil->setChecked(true);
    // A small pupil is magnified first, as a user would: the wheel over its centre.
    const double onScreen = f.ToWidget(x + r, y).x() - f.ToWidget(x, y).x();
    // The most whole wheel steps that keep the radius within 0.4 of the picture's width. If the
    // picture is 500 wide, the radius 50 on screen and a step were 1.25, the factor wanted is 0.4
    // x 500 / 50 = 4; log 4 / log 1.25 is about 6.2, so 6 steps. A pupil that is already large
    // gives a negative number, which becomes 0.
    const int steps = std::clamp(int(std::floor(std::log(0.4 * f.View->PictureRect().width() / onScreen) /
                                                std::log(kWheelZoomStep))), 0, 8);
    if (steps > 0) {
      const QPoint at = f.ToWidget(x, y);
      // Qt counts 120 units for one wheel notch, so one event carries all the steps.
      QWheelEvent wheel(QPointF(at), QPointF(f.View->mapToGlobal(at)), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(f.View, &wheel);
    }
    // Both offsets are r / sqrt(2), so the point is r from the centre, up and to the right. It is
    // worked out after the wheel event, because zooming changes the mapping to the widget.
    const QPoint rim = f.ToWidget(x + r * M_SQRT1_2, y - r * M_SQRT1_2);
    // No Ctrl here: with no valid pupil found, a plain press already starts a new circle.
    QTest::mousePress(f.View, Qt::LeftButton, Qt::NoModifier, f.ToWidget(x, y));
    QTest::mouseMove(f.View, rim);
    // Grabbed before the release, while the circle is still drawn over the picture.
    if (!shots.isEmpty()) f.Form.grab().save(QDir(shots).filePath(QString("%1-%2-drawing.png").arg(stem).arg(size.width())));
    QTest::mouseRelease(f.View, Qt::LeftButton, Qt::NoModifier, rim);
    // Lets redraws left pending by the release happen before the final picture is taken.
    QCoreApplication::processEvents();
    std::printf("drawn: x %.1f y %.1f r %.1f: %s\n", f.Entry().PupilX, f.Entry().PupilY, f.Entry().PupilR,
                f.Entry().Message.c_str());
    std::printf("status: %s\n", f.Form.StatusText().toStdString().c_str());
    EXPECT_TRUE(f.Entry().ManualPupil);
    EXPECT_TRUE(f.Entry().Analysed);
    if (!shots.isEmpty()) f.Form.grab().save(QDir(shots).filePath(QString("%1-%2.png").arg(stem).arg(size.width())));
  }
}
