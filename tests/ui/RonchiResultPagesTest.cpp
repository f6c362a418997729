/*
 * Compares what the result page and the fit page display with the numbers of one real validated
 * run, and checks the layout arithmetic with plain numbers. The run is computed once for the suite
 * because it is slow, and each page test builds its own page and fills it through Run(). Most
 * expected texts are formatted from the run itself, so they follow the fit when its numbers
 * change. The layout tests need neither a run nor a window.
 */
#include "ui/RonchiFitPage.h"
#include "ui/RonchiResultPage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include <memory>

#include "report/RonchiResultText.h"
#include "support/imageio/ScratchFolder.h"
#include "support/report/RonchiRunFixture.h"
#include "support/ui/UiTestSupport.h"
#include "ui/RonchiRunController.h"

namespace {

// One validated run of the small set, shared by the tests of this file.
class ResultPages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TScratchFolder>("vexo-ui-pages");
    set_ = std::make_unique<TRonchiImageSet>();
    std::string message;
    ASSERT_TRUE(MakeRunSet(*set_, folder_->Path(), {kSideBefore, kSideBehind}, message)) << message;
    controller_ = std::make_unique<TRonchiRunController>();
    bool done = false;
    // Connected before Start so that the signal cannot be missed. Finish gets the same set the run
    // was started on and comes before done is set, so the wait below ends only once the controller
    // has taken over the result.
    QObject::connect(controller_.get(), &TRonchiRunController::WorkerDone, [&] {
      controller_->Finish(*set_);
      done = true;
    });
    ASSERT_TRUE(controller_->Start(*set_, "", true, message)) << message;
    // The wait processes events, which lets the end of the run be delivered while this function is
    // blocked. It gives up after ten minutes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 600000));
    ASSERT_TRUE(controller_->Run().HasResult);
    ASSERT_TRUE(controller_->Run().Validated);
  }
  // Released in reverse order of creation: the controller worked on the set, and the set's images
  // lie in the folder. Without the resets these static objects would live until the program exits.
  static void TearDownTestSuite() {
    controller_.reset();
    set_.reset();
    folder_.reset();
  }
  static const TRonchiAnalysisRun& Run() { return controller_->Run(); }
  static inline std::unique_ptr<TScratchFolder> folder_;
  static inline std::unique_ptr<TRonchiImageSet> set_;
  static inline std::unique_ptr<TRonchiRunController> controller_;
};

// A grid returns null for a cell that was never filled. Turning that into an empty string makes a
// comparison fail with a message instead of crashing the test.
std::string Cell(QTableWidget* grid, int row, int column) {
  const QTableWidgetItem* item = grid->item(row, column);
  return item ? item->text().toStdString() : std::string();
}

TEST_F(ResultPages, ModeGridHoldsTheCoefficientsWithTheValidatedUncertainty) {
  TRonchiResultPage page;
  page.resize(1180, 560);
  page.show();
  page.Show(Run());
  const TRonchiFitResult& fit = Run().Result;
  ASSERT_EQ(page.ModeGrid()->rowCount(), int(fit.Modes.size()));
  int measured = 0;
  for (size_t i = 0; i < fit.Modes.size(); ++i) {
    SCOPED_TRACE(i);
    // Modes without a measurement are left out, and the count kept here is checked after the loop,
    // so a run that measured almost nothing cannot pass by comparing nothing.
    if (!fit.ModeMeasured[i]) continue;
    ++measured;
    EXPECT_EQ(Cell(page.ModeGrid(), int(i), 1), StrFormat("%.1f", fit.Modes[i].Coefficient));
    // For a validated run the column shows the validation's total, not the statistical sigma of
    // the fit.
    EXPECT_EQ(Cell(page.ModeGrid(), int(i), 2), StrFormat("%.1f", Run().Validation.Total[i]));
    EXPECT_EQ(Cell(page.ModeGrid(), int(i), 3), "measured");
  }
  EXPECT_GE(measured, 2);
  const QString summary = page.Summary()->toPlainText();
  EXPECT_TRUE(summary.startsWith(QString::fromStdString(StrFormat("RMS %.1f nm", fit.MapResult.CorrectedRms))));
  EXPECT_TRUE(summary.contains("\nValidation: "));
  EXPECT_TRUE(summary.contains("\nConfiguration and limitations:\n"));
  EXPECT_TRUE(page.Reliability()->Text().startsWith("Reliability: "));
  const TRonchiRgb colour = ReliabilityColour(ReliabilityClass(fit, true, Run().Validation));
  EXPECT_EQ(page.Reliability()->Colour(), QColor(colour.R, colour.G, colour.B));
  EXPECT_GE(page.Reliability()->height(), 30);
  EXPECT_TRUE(page.OpticalData().Valid);
  for (TRonchiResultPicture* p : {page.MapPicture(), page.PsfPicture(), page.MtfPicture()}) {
    SCOPED_TRACE(p->objectName().toStdString());
    EXPECT_FALSE(p->Image().isNull());
    // Each picture is painted at exactly the size of its widget, so it is shown without scaling.
    EXPECT_EQ(p->Image().size(), p->size());
  }
  EXPECT_EQ(page.PsfPicture()->width(), page.PsfPicture()->height());

  page.Clear();
  EXPECT_EQ(page.ModeGrid()->rowCount(), 0);
  EXPECT_TRUE(page.Summary()->toPlainText().isEmpty());
  EXPECT_TRUE(page.Reliability()->Text().isEmpty());
  // The cleared bar falls back to its smallest height and to the plain button colour, so no
  // reliability colour stays behind without a result.
  EXPECT_EQ(page.Reliability()->height(), 30);
  EXPECT_EQ(page.Reliability()->Colour(), QApplication::palette().color(QPalette::Button));
  EXPECT_TRUE(page.MapPicture()->Image().isNull());
  EXPECT_FALSE(page.OpticalData().Valid);
}

TEST_F(ResultPages, ResizesCostOneRedrawAndThePicturesGrow) {
  TRonchiResultPage page;
  page.resize(1180, 560);
  page.show();
  page.Show(Run());
  // Works off the events left over from showing the page, so that the count taken next does not
  // include a redraw caused by them.
  QCoreApplication::processEvents();
  const QSize small = page.MapPicture()->size();
  const int before = page.RedrawCount();
  // Five sizes in a row, from 1280 x 610 to 1680 x 810, without returning to the event loop. The
  // single redraw follows when the events are processed.
  for (int k = 1; k <= 5; ++k) page.resize(1180 + 100 * k, 560 + 50 * k);
  EXPECT_EQ(page.RedrawCount(), before);  // nothing drawn inside the resizes
  QCoreApplication::processEvents();
  EXPECT_EQ(page.RedrawCount(), before + 1);
  EXPECT_GT(page.MapPicture()->width(), small.width());
  EXPECT_GT(page.MapPicture()->height(), small.height());
  EXPECT_EQ(page.MapPicture()->Image().size(), page.MapPicture()->size());
}

TEST_F(ResultPages, TheConicLineShowsOnlyForATestAtTheCentre) {
  TRonchiResultPage page;
  page.resize(1180, 560);
  page.show();
  page.Show(Run());  // a focus result
  EXPECT_FALSE(page.ConicLine()->isVisible());
  // Mapped to the page because a widget's own y() is relative to its parent; only page coordinates
  // can be compared before and after the line appears.
  const int focusMapTop = page.MapPicture()->mapTo(&page, QPoint(0, 0)).y();

  TRonchiAnalysisRun centre;
  // The shared run is const and serves the other tests as well, so the centre result is made in a
  // copy.
  CopyRunResult(Run(), centre);
  MakeCentreResult(centre);
  page.Show(centre);
  QCoreApplication::processEvents();
  EXPECT_TRUE(page.ConicLine()->isVisible());
  EXPECT_EQ(page.ConicLine()->text().toStdString(), ConicResultText(centre.Result.Conic, centre.Instrument, '.'));
  EXPECT_TRUE(page.ConicLine()->text().contains("measured conic -0.998 +- 0.012, correction 99.8 %"));
  // Between the reliability panel and the pictures, which move down to make room.
  EXPECT_GE(page.ConicLine()->y(), page.Reliability()->geometry().bottom());
  EXPECT_GT(page.MapPicture()->mapTo(&page, QPoint(0, 0)).y(), focusMapTop);
  EXPECT_GE(page.ConicLine()->height(), page.ConicLine()->fontMetrics().height());

  page.Clear();
  EXPECT_FALSE(page.ConicLine()->isVisible());
  EXPECT_TRUE(page.ConicLine()->text().isEmpty());
  // A focus result after a centre result and a Clear must not bring the line back.
  page.Show(Run());
  EXPECT_FALSE(page.ConicLine()->isVisible());
}

TEST(ResultBodyLayout, PicturesFillTheLeftPartDownToTheMargin) {
  struct TCase {
    int Width, Height;
  };
  for (const TCase c : {TCase{1180, 500}, TCase{1900, 900}, TCase{700, 300}}) {
    SCOPED_TRACE(c.Width);
    const TResultBodyLayout r = ResultBodyLayout(c.Width, c.Height, 150, 1);
    EXPECT_EQ(r.Psf.width(), r.Psf.height());
    EXPECT_EQ(r.Mtf.height(), r.Psf.height());
    // QRect::right() is the last column inside the rectangle, so this leaves at least 11 free
    // columns between the map and the table.
    EXPECT_LE(r.Map.right(), r.Modes.left() - 12);
    EXPECT_LE(r.Modes.right(), c.Width - 10);
    EXPECT_LE(r.Summary.bottom(), c.Height);
    if (c.Height >= 400) {
      // bottom() is the last row inside, hence the + 1. At height 500 the picture ends on row 493,
      // which leaves 6 rows free. The low 300 px case is not held to this.
      EXPECT_EQ(r.Psf.bottom() + 1, c.Height - 6);
    }
  }
  // The right part takes half of any width beyond 1192 px.
  EXPECT_EQ(ResultBodyLayout(1392, 600, 150, 1).Modes.width(), 640 + 100 - 10);
}

TEST(ReliabilityBarHeight, FollowsTheTextWithinThirtyAndAThirdOfThePage) {
  struct TCase {
    int Text, Page, Height;
  };
  // The bar is the text height plus 10, at least 30 and at most a third of the page. 19 gives 29
  // and is raised to 30, 40 gives 50, and 300 is cut to 600 / 3 = 200. On a 60 px page the third
  // is only 20, and the minimum of 30 wins.
  for (const TCase c : {TCase{0, 600, 30}, TCase{19, 600, 30}, TCase{40, 600, 50}, TCase{300, 600, 200},
                        TCase{40, 60, 30}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ReliabilityBarHeight(c.Text, c.Page), c.Height);
  }
}

TEST_F(ResultPages, FitPageListGridAndPicturesOfTheChosenImage) {
  TRonchiFitPage page;
  page.resize(1180, 560);
  page.show();
  const TRonchiAnalysisRun& run = Run();
  // This changes the set shared by the suite and is not undone, so a later test that reads the
  // second item would see 90 degrees.
  set_->Item(1).PairOrientation.RotationDeg = 90;  // as for a camera turned with the grating
  page.Show(run.Observations, run.Result, run.EntryIndex, *set_, 0);
  ASSERT_EQ(page.ImageList()->count(), 2);
  ASSERT_EQ(page.Grid()->rowCount(), 2);
  EXPECT_EQ(page.Grid()->columnCount(), int(kFitGridColumns.size()));
  EXPECT_EQ(Cell(page.Grid(), 0, 8), "0 (reference)");
  EXPECT_EQ(Cell(page.Grid(), 1, 8), "90");
  EXPECT_EQ(Cell(page.Grid(), 0, 1), "before");
  EXPECT_EQ(Cell(page.Grid(), 1, 1), "behind");
  EXPECT_EQ(page.Caption()->text().toStdString(), FitImageCaption(run.Result.Images[0], false, '.'));
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(page.Picture(k)->Image().isNull());
    EXPECT_EQ(page.Picture(k)->width(), page.Picture(k)->height());
  }
  EXPECT_GE(page.Grid()->columnWidth(0), 330);

  // A click on the second row chooses the second image.
  const QRect cell = page.Grid()->visualItemRect(page.Grid()->item(1, 2));
  QTest::mouseClick(page.Grid()->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(page.Chosen(), 1);
  EXPECT_EQ(page.Caption()->text().toStdString(), FitImageCaption(run.Result.Images[1], false, '.'));
  page.ShowFitImage(7);  // no such image: ignored
  EXPECT_EQ(page.Chosen(), 1);

  page.Clear();
  EXPECT_EQ(page.ImageList()->count(), 0);
  EXPECT_EQ(page.Grid()->rowCount(), 0);
  // With no image chosen the caption returns to its general heading.
  EXPECT_EQ(page.Caption()->text(), "measured | model | residual");
  EXPECT_TRUE(page.Picture(0)->Image().isNull());
}

}  // namespace
