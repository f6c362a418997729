/*
 * Shows one analysis run as a reliability bar, pictures, grids and summary text, and compares it
 * with a reference result. Show stores pointers to the run and its fit, fills the texts and
 * tables, lays out the body and then draws; later resizes, unit changes and zooms draw again from
 * the same pointers. The run must therefore stay alive and in place until Clear or until another
 * result replaces it, and the reference until SetReference does. Resizes ask for a queued redraw,
 * so several at once cost one drawing. The map unit lives in its own small settings file.
 */
#include "ui/RonchiResultPage.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <QCoreApplication>

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/RonchiSafeFile.h"
#include "imageset/RonchiSettings.h"

#include "report/RonchiComparePictures.h"
#include "report/RonchiPictures.h"
#include "report/RonchiResultText.h"
#include "report/RonchiSinceLast.h"
#include "ui/RonchiResultGrid.h"

namespace {

// Each column as wide as its header and its cells (a cell spanning columns
// is shared out over them, the extra to the first), the stretch column
// then taking what the others leave: nothing is cut while the grid is wide
// enough, and a scroll bar comes only when it is not.
void FitColumnsToContents(QTableWidget* grid, int stretch) {
  const double s = grid->logicalDpiX() / 96.0;
  const int cellPad = int(std::lround(12 * s)), headPad = int(std::lround(16 * s));
  const QFontMetrics cell = grid->fontMetrics(), head = grid->horizontalHeader()->fontMetrics();
  const int columns = grid->columnCount();
  std::vector<int> width(size_t(columns), 0);
  for (int c = 0; c < columns; ++c)
    if (const QTableWidgetItem* h = grid->horizontalHeaderItem(c)) width[size_t(c)] = head.horizontalAdvance(h->text()) + headPad;
  for (int r = 0; r < grid->rowCount(); ++r)
    for (int c = 0; c < columns; ++c)
      if (const QTableWidgetItem* item = grid->item(r, c); item && grid->columnSpan(r, c) == 1)
        width[size_t(c)] = std::max(width[size_t(c)], cell.horizontalAdvance(item->text()) + cellPad);
  // Spanning cells come second, when the single cells have set the widths they can share. With
  // columns of 60 and 40 px and a spanning text needing 130, the first column gains the missing 30
  // and becomes 90.
  for (int r = 0; r < grid->rowCount(); ++r)
    for (int c = 0; c < columns; ++c) {
      const int span = grid->columnSpan(r, c);
      const QTableWidgetItem* item = grid->item(r, c);
      if (span < 2 || !item) continue;
      int total = 0;
      for (int k = c; k < std::min(columns, c + span); ++k) total += width[size_t(k)];
      width[size_t(c)] += std::max(0, cell.horizontalAdvance(item->text()) + cellPad - total);
    }
  for (int c = 0; c < columns; ++c) grid->setColumnWidth(c, width[size_t(c)]);
  // The fitted width is the stretch column's minimum, so stretching can widen it but not cut its
  // text.
  FillColumn(grid, stretch, width[size_t(stretch)]);
}

}  // namespace

// Splits the body, in pixels scaled by s, into a left column of pictures and a right one of mode
// grid and tabs. Width beyond 1192 is halved between the columns. At s = 1 and 1192 x 528, right
// is 640, l 540, h 466, u 186 and e 280: the map is 530 x 280, the PSF 186 square at y 336, the
// MTF 334 wide at x 206.
TResultBodyLayout ResultBodyLayout(int width, int height, int modeGridHeight, double s) {
  const auto px = [s](double design) { return int(std::lround(design * s)); };
  const int right = px(640) + std::max(0, (width - px(1192)) / 2);
  const int l = width - right - px(12);
  // The 62 is what the pictures cannot use: 28 above the map, 6 + 22 for the gap and the PSF
  // label, 6 at the bottom. Map and PSF share the rest.
  const int h = height - px(62);
  // Below 466 the heights shrink in proportion, h = 233 giving o = 93; above it half of the
  // surplus goes to the PSF. The next line also caps the PSF by the column's width, and the map
  // takes what is left.
  const int o = h < px(466) ? h * 186 / 466 : px(186) + (h - px(466)) / 2;
  const int u = std::max(px(40), std::min(o, (l - px(30)) / 2));
  const int e = std::max(px(40), h - u);
  TResultBodyLayout r;
  r.MapTitle = QRect(px(10), px(6), std::max(0, l - px(10)), px(20));
  r.Map = QRect(px(10), px(28), std::max(0, l - px(10)), e);
  const int y = px(6) + e + px(28);
  r.PsfLabel = QRect(px(10), y, u, px(20));
  r.Psf = QRect(px(10), y + px(22), u, u);
  r.MtfLabel = QRect(u + px(20), y, std::max(0, l - px(20) - u), px(20));
  r.Mtf = QRect(u + px(20), y + px(22), std::max(0, l - px(20) - u), u);
  const int x = l + px(12), w = std::max(0, right - px(10));
  const int gridHeight = std::min(modeGridHeight, std::max(px(80), (height - px(12)) / 2));
  r.Modes = QRect(x, px(6), w, gridHeight);
  r.Summary = QRect(x, px(6) + gridHeight + px(6), w, std::max(px(40), height - gridHeight - px(18)));
  return r;
}

// Takes the first MapUnit line inside [View]; the same key in another section is passed over.
// Trailing carriage returns and blanks are cut first, since WriteMapUnit ends its lines with CR LF
// and a leftover CR would spoil the match with the section name. A file that cannot be opened
// gives no lines and so nanometres.
TMapUnit ReadMapUnit(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  bool view = false;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.front() == '[') view = line == "[View]";
    else if (view && line.rfind("MapUnit=", 0) == 0) return MapUnitFromName(line.substr(8));
  }
  return TMapUnit::Nanometres;
}

// Rewrites the whole file with this one setting, so a second setting kept there would be lost
// unless it is written here too. A failed write comes back as false instead of an exception.
bool WriteMapUnit(const std::string& path, TMapUnit unit) {
  try {
    WriteFileReplacing(path, std::string("[View]\r\nMapUnit=") + MapUnitName(unit) + "\r\n");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Derived from the program's settings path, so the two files lie side by side: ronchi.cfg gives
// ronchi-view.cfg. Without a .cfg ending the suffix is just appended.
std::string ViewSettingsPath() {
  std::string path = SettingsPath(QCoreApplication::applicationFilePath().toStdString());
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".cfg") == 0) path.resize(path.size() - 4);
  return path + "-view.cfg";
}

TRonchiResultPage::TRonchiResultPage(QWidget* parent) : QWidget(parent) {
  setObjectName("ResultPage");
  panel_ = new TRonchiReliabilityPanel(this);
  conic_ = new QLabel(this);
  conic_->setObjectName("ConicResultLabel");
  conic_->setWordWrap(true);
  conic_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  conic_->setContentsMargins(10, 4, 10, 2);
  QFont bold = conic_->font();
  bold.setBold(true);
  conic_->setFont(bold);
  body_ = new QWidget(this);
  body_->setObjectName("ResultBody");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel_);
  layout->addWidget(conic_);
  layout->addWidget(body_, 1);
  mapTitle_ = new QLabel("Wavefront (single pass, measured modes)", body_);
  psfLabel_ = new QLabel("PSF", body_);
  mtfLabel_ = new QLabel("MTF", body_);
  mapTitle_->setObjectName("MapTitle");
  psfLabel_->setObjectName("PsfLabel");
  mtfLabel_->setObjectName("MtfLabel");
  unit_ = new QComboBox(body_);
  unit_->setObjectName("MapUnitBox");
  unit_->addItems({"nm", "waves"});
  unit_->setToolTip("Colour scale of the map in nm of wavefront or in waves (the surface error is half of it)");
  // Set before the signal is connected, so loading the stored unit neither writes the file again
  // nor asks for a redraw.
  unit_->setCurrentIndex(ReadMapUnit(ViewSettingsPath()) == TMapUnit::Waves ? 1 : 0);
  connect(unit_, &QComboBox::currentIndexChanged, this, [this] {
    WriteMapUnit(ViewSettingsPath(), MapUnit());
    RedrawResultPictures();
  });
  map_ = new TRonchiResultPicture("MapPicture", body_);
  psf_ = new TRonchiResultPicture("PsfPicture", body_);
  mtf_ = new TRonchiResultPicture("MtfPicture", body_);
  map_->setProperty(kPictureNameProperty, QString("ImageMap"));
  psf_->setProperty(kPictureNameProperty, QString("ImagePSF"));
  mtf_->setProperty(kPictureNameProperty, QString("ImageMTF"));
  for (TRonchiResultPicture* p : {map_, psf_, mtf_})
    connect(p, &TRonchiResultPicture::Resized, this, &TRonchiResultPage::ScheduleRedraw);
  modes_ = MakeResultGrid("ModeGrid", kModeGridColumns, kModeGridWidths, 3, body_);
  // The coefficients are of the wavefront: say so where the column names are short.
  for (int c : {1, 2})
    if (QTableWidgetItem* header = modes_->horizontalHeaderItem(c))
      header->setToolTip("nm of wavefront (single pass); the mirror's surface error is half of it");
  mapTitle_->setToolTip("Wavefront error of the measured modes (single pass); the mirror's surface error is half of it");
  tabs_ = new QTabWidget(body_);
  tabs_->setObjectName("ResultTabs");
  summary_ = new QPlainTextEdit(tabs_);
  summary_->setObjectName("SummaryText");
  // Shown while there is no result: none yet, or the inputs changed since.
  summary_->setPlaceholderText("No result for the set and settings on screen - press Analyze.");
  summary_->setReadOnly(true);
  summary_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  tabs_->addTab(summary_, "Summary");
  tabs_->addTab(BuildZonesTab(), "Zones");
  profile_ = new TRonchiResultPicture("ProfilePicture", tabs_);
  connect(profile_, &TRonchiResultPicture::Resized, this, &TRonchiResultPage::ScheduleRedraw);
  tabs_->addTab(profile_, "Profile");
  tabs_->addTab(BuildCompareTab(), "Since last time");
  // The children of body_ are placed by LayoutBody and not by a layout, so the filter must watch
  // its resizes. Clear comes last because it touches widgets of the tabs built above.
  body_->installEventFilter(this);
  Clear();
}

TMapUnit TRonchiResultPage::MapUnit() const {
  return unit_->currentIndex() == 1 ? TMapUnit::Waves : TMapUnit::Nanometres;
}

// Goes through the combo box, so a real change is also saved and redrawn by its signal, while
// setting the present unit does nothing.
void TRonchiResultPage::SetMapUnit(TMapUnit unit) { unit_->setCurrentIndex(unit == TMapUnit::Waves ? 1 : 0); }

// Drops the pointers first, so the fill methods below see no run and show their empty state. Must
// be called before the run on show is destroyed. The reference is kept: the comparison caption
// then names it and asks for an analysis.
void TRonchiResultPage::Clear() {
  fit_ = nullptr;
  run_ = nullptr;
  opticalData_.Clear();
  for (TRonchiResultPicture* p : {map_, psf_, mtf_}) p->Clear();
  FillResultGrid(modes_, {});
  summary_->clear();
  panel_->Clear();
  conic_->clear();
  conic_->hide();
  zones_ = {};
  FillZoneGrid();
  profile_->Clear();
  FillComparison();
  LayoutBody();
}

QWidget* TRonchiResultPage::BuildZonesTab() {
  zonesTab_ = new QWidget(this);
  zonesTab_->setObjectName("ZonesTab");
  movingRadio_ = new QRadioButton("Moving source", zonesTab_);
  movingRadio_->setObjectName("MovingSourceRadio");
  movingRadio_->setToolTip("Readings with the source moving with the knife (a slit tester)");
  fixedRadio_ = new QRadioButton("Fixed source", zonesTab_);
  fixedRadio_->setObjectName("FixedSourceRadio");
  fixedRadio_->setToolTip("Readings with the source fixed at the radius of curvature");
  auto* group = new QButtonGroup(zonesTab_);
  group->addButton(movingRadio_);
  group->addButton(fixedRadio_);
  // Checked before the connection below, as FillZoneGrid needs the caption and grid that are made
  // further down. The buttons exclude each other, so the moving button's toggled signal tells of
  // both choices.
  movingRadio_->setChecked(true);
  connect(movingRadio_, &QRadioButton::toggled, this, [this] { FillZoneGrid(); });
  zoneCaption_ = new QLabel(zonesTab_);
  zoneCaption_->setObjectName("ZoneCaption");
  zoneCaption_->setWordWrap(true);
  zoneCaption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  zoneGrid_ = MakeResultGrid("ZoneGrid", kZoneGridColumns, kZoneGridWidths, kZoneGridStretch, zonesTab_);
  zoneGrid_->setToolTip("Equivalent knife-edge readings of each zone, mm beyond the radius R; the departure is "
                        "measured - target - the common shift, with its 1-sigma");
  auto* sources = new QHBoxLayout;
  sources->addWidget(movingRadio_);
  sources->addWidget(fixedRadio_);
  sources->addStretch(1);
  auto* layout = new QVBoxLayout(zonesTab_);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  layout->addLayout(sources);
  layout->addWidget(zoneCaption_);
  layout->addWidget(zoneGrid_, 1);
  layout->addStretch(0);  // holds the caption at the top while the table is hidden
  return zonesTab_;
}

QWidget* TRonchiResultPage::BuildCompareTab() {
  compareTab_ = new QWidget(this);
  compareTab_->setObjectName("CompareTab");
  compareCaption_ = new QLabel(compareTab_);
  compareCaption_->setObjectName("CompareCaption");
  compareCaption_->setWordWrap(true);
  compareCaption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  difference_ = new TRonchiResultPicture("DifferencePicture", compareTab_);
  difference_->setToolTip("The wavefront change since the reference (now - before), nm");
  connect(difference_, &TRonchiResultPicture::Resized, this, &TRonchiResultPage::ScheduleRedraw);
  compareGrid_ = MakeResultGrid("CompareGrid", kComparisonColumns, kComparisonWidths, 0, compareTab_);
  auto* row = new QHBoxLayout;
  row->addWidget(difference_, 1);
  row->addWidget(compareGrid_, 2);
  auto* layout = new QVBoxLayout(compareTab_);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  layout->addWidget(compareCaption_);
  layout->addLayout(row, 1);
  return compareTab_;
}

void TRonchiResultPage::FillZoneGrid() {
  const char decimal = QLocale().decimalPoint().at(0).toLatin1();
  const bool moving = movingRadio_->isChecked();
  if (!run_) {
    zoneCaption_->clear();
    FillResultGrid(zoneGrid_, {});
    // Shown again in case a result without readings had hidden them.
    for (QWidget* w : std::initializer_list<QWidget*>{movingRadio_, fixedRadio_, zoneGrid_}) w->setVisible(true);
    return;
  }
  zoneCaption_->setText(QString::fromStdString(ZoneGridCaption(zones_.Zonal, moving, decimal)));
  // Without readings (a lens) there is no source to choose and no table: the caption says why.
  for (QWidget* w : std::initializer_list<QWidget*>{movingRadio_, fixedRadio_, zoneGrid_}) w->setVisible(zones_.Zonal.Valid);
  FillResultGrid(zoneGrid_, ZoneGridRows(zones_.Zonal, moving, decimal));
  FitColumnsToContents(zoneGrid_, kZoneGridStretch);
  // A failing zone stands out as the zonal plot shows it.
  for (int r = 0; r < zoneGrid_->rowCount(); ++r)
    if (QTableWidgetItem* verdict = zoneGrid_->item(r, zoneGrid_->columnCount() - 1); verdict && verdict->text() == "FAIL")
      verdict->setForeground(QColor(190, 0, 0));
}

// Takes a pointer without owning the result; null ends the comparison. The caller must call again
// whenever the reference is replaced or dropped. The redraw does nothing without a fit, so
// FillComparison has to clear the difference picture itself.
void TRonchiResultPage::SetReference(const TRonchiStoredResult* reference) {
  reference_ = reference;
  FillComparison();
  RedrawResultPictures();
}

void TRonchiResultPage::FillComparison() {
  const char decimal = QLocale().decimalPoint().at(0).toLatin1();
  // Reset first, so each early return below leaves no earlier result for the difference map to be
  // drawn from.
  current_.reset();
  // Spans belong to the grid and not to its items; left in place they would merge cells of the new
  // rows.
  compareGrid_->clearSpans();
  FillResultGrid(compareGrid_, {});
  difference_->Clear();
  if (!reference_) {
    compareCaption_->setText("No reference result. File > Open reference result... compares the result with an "
                             "earlier one (result.json, .wft of this program or of DFTFringe, or a result folder).");
    return;
  }
  const std::string what = reference_->Path + " (" + reference_->Kind +
                           (reference_->Date.empty() ? "" : ", " + reference_->Date) + ")";
  if (!run_) {
    compareCaption_->setText(QString::fromStdString("Reference: " + what + ". Analyze to compare the result with it."));
    return;
  }
  try {
    current_ = StoredResultOfRun(*run_);
  } catch (const std::exception& e) {
    compareCaption_->setText(QString::fromStdString("Reference: " + what + ". No comparison: " + e.what()));
    return;
  }
  const TRonchiComparison c = CompareResults(*reference_, *current_);
  std::string text = "Change since " + (c.Since.empty() ? std::string("the reference") : c.Since) + ": " + what +
                     "; wavefront nm, single pass, +- combines both uncertainties.";
  if (const std::string note = OneSidedTermsNote(c); !note.empty()) text += " " + note;
  if (const std::string words = SphericalChangeWords(c); !words.empty()) text += "\n" + words;
  compareCaption_->setText(QString::fromStdString(text));
  FillResultGrid(compareGrid_, ComparisonRows(c, *reference_, *current_, decimal));
  // A term of one result only: why it has no change, across the change and its +-.
  for (int r = 0; r < compareGrid_->rowCount(); ++r) {
    const QTableWidgetItem* sigma = compareGrid_->item(r, 4);
    QTableWidgetItem* reason = compareGrid_->item(r, 3);
    // A filled column 3 beside an empty column 4 marks a term of one result only; its text then
    // covers both columns. The spans must be set before the columns are fitted, as the fitting
    // treats spanning texts differently.
    if (!sigma || !sigma->text().isEmpty() || !reason || reason->text().isEmpty()) continue;
    compareGrid_->setSpan(r, 3, 1, 2);
    reason->setToolTip(QString::fromStdString(OneSidedTermsNote(c)));
  }
  FitColumnsToContents(compareGrid_, 0);
}

void TRonchiResultPage::Show(const TRonchiAnalysisRun& run) {
  if (!run.HasResult) return;
  const char decimal = QLocale().decimalPoint().at(0).toLatin1();
  const TRonchiFitResult& fit = run.Result;
  fit_ = &fit;
  run_ = &run;
  const int k = ReliabilityClass(fit, run.Validated, run.Validation);
  panel_->SetReliability(QString::fromStdString(ReliabilityLabel(fit, run.Validated, run.Validation)),
                         ReliabilityColour(k));
  FitReliabilityBar();
  const std::string conic = ConicResultText(fit.Conic, run.Instrument, decimal);
  conic_->setText(QString::fromStdString(conic));
  conic_->setVisible(!conic.empty());

  FillResultGrid(modes_, ModeGridRows(fit, run.Validated, run.Validation, decimal));
  zones_ = BuildZonesReport(fit, run.Options.Instrument, run.Validated, run.Validation);
  // The zonal table opens on the source of the set-up.
  {
    // Blocked because the toggle would fill the zone grid; the call below does it once, also when
    // the button was already checked and would send no signal.
    const QSignalBlocker block(movingRadio_);
    (zones_.Zonal.Mirror.SourceMoves ? movingRadio_ : fixedRadio_)->setChecked(true);
  }
  FillZoneGrid();
  obstruction_ = run.Instrument.Obstruction;
  FillComparison();
  LayoutBody();

  // PSF and MTF normally come with the run, computed on its worker thread.
  opticalData_.Clear();
  std::string psfError = run.OpticsError;
  if (run.OpticsComputed) {
    opticalData_ = run.OpticalData;
  } else {
    // Without ready data the PSF is computed here, on the calling thread. If that fails, the data
    // is cleared so that both pictures go blank, and the message goes to the summary, which is
    // therefore built last.
    try {
      ComputePsf(fit.MapResult, true, run.Instrument.Wavelength, opticalData_);
    } catch (const std::exception& e) {
      psfError = e.what();
      opticalData_.Clear();
    }
  }
  RedrawResultPictures();

  const std::vector<std::string> lines = ResultSummaryLines(run.BuildReportInput(), psfError, decimal);
  QStringList text;
  for (const std::string& line : lines) text << QString::fromStdString(line);
  summary_->setPlainText(text.join('\n'));
}

void TRonchiResultPage::RedrawResultPictures() {
  // Cleared first, so a request still queued finds nothing to do after this drawing.
  redrawPending_ = false;
  if (!fit_) return;
  ++redraws_;
  // Picture functions of the result: a zoomed view draws them again at its magnification.
  const TRonchiFitResult* fit = fit_;
  const TMapScale mapScale{.Unit = MapUnit(), .Wavelength = run_ ? run_->Instrument.Wavelength : 0};
  const QColor background = palette().color(QPalette::Window);
  // Drawn larger for a zoomed view, the labels grow with the map (as a magnifier shows them).
  const int viewWidth = std::max(1, map_->width());
  // Holds the fit by pointer, so the renderer is good only while the run lives. The view's width
  // is the one at this moment, so a resize needs a new renderer. A view 530 px wide gives scale 2
  // when asked for 1060 and still 1 when asked for 742 (1.4 times).
  map_->SetRenderer([fit, mapScale, background, viewWidth](QSize size) {
    const int scale = std::max(1, int(std::lround(double(size.width()) / viewWidth)));
    QImage map = DrawWavefrontMap(fit->MapResult, size, true, scale, background, mapScale);
    DrawOuterZone(map, fit->MapResult, fit->Edge, true, scale, mapScale);
    return map;
  });
  if (opticalData_.Valid) {
    const TOpticalAnalysisData* optics = &opticalData_;
    const TOpticsScale scale =
        run_ ? OpticsScale(opticalData_, fit->MapResult, run_->Instrument.Aperture, run_->Instrument.Wavelength,
                           run_->Instrument.FocalLength)
             : TOpticsScale{};
    psf_->SetRenderer([optics, scale](QSize size) { return DrawPsf(optics->Psf, size, 2, scale); });
    const QSize mtfView = mtf_->size();
    mtf_->SetRenderer([optics, scale, mtfView](QSize size) {
      // The plot keeps its layout at the view's size and is drawn finer for a zoomed view.
      const double ratio = std::max(1.0, double(size.width()) / std::max(1, mtfView.width()));
      // With a view 334 px wide and 668 asked for, the ratio is 2 and the layout stays that of
      // 334. At ratio 1 the asked size is used as it is.
      return DrawMtfPlot(*optics, ratio > 1 ? mtfView : size, scale, ratio);
    });
  } else {
    psf_->Clear();
    mtf_->Clear();
  }
  // Profile and difference are plain images of the present size, with no renderer, so a resize
  // needs this method again.
  profile_->SetImage(DrawSurfaceProfile(zones_.Profile, profile_->size()));
  if (reference_ && current_)
    difference_->SetImage(DrawDifferenceMap(*reference_, *current_, obstruction_, difference_->size()));
  else
    difference_->Clear();
}

void TRonchiResultPage::FitReliabilityBar() { panel_->FitReliabilityBar(height()); }

void TRonchiResultPage::LayoutBody() {
  const double s = logicalDpiY() / 96.0;
  // Room for at least five rows, so a short or empty table keeps a steady size.
  const int modeHeight = modes_->horizontalHeader()->sizeHint().height() +
                         std::max(5, modes_->rowCount()) * modes_->verticalHeader()->defaultSectionSize() +
                         2 * modes_->frameWidth() + 2;
  const TResultBodyLayout r = ResultBodyLayout(body_->width(), body_->height(), modeHeight, s);
  const int unitWidth = unit_->sizeHint().width();
  mapTitle_->setGeometry(r.MapTitle.adjusted(0, 0, -unitWidth - 6, 0));
  // The box sits at the right end of the title line, which gives up its width and 6 px. It starts
  // 2 px higher and may reach down to the map but not over it: at s = 1 from 4 to 28, so at most
  // 24 high.
  unit_->setGeometry(r.MapTitle.right() - unitWidth, r.MapTitle.top() - 2, unitWidth,
                     std::min(unit_->sizeHint().height(), r.Map.top() - r.MapTitle.top() + 2));
  map_->setGeometry(r.Map);
  psfLabel_->setGeometry(r.PsfLabel);
  psf_->setGeometry(r.Psf);
  mtfLabel_->setGeometry(r.MtfLabel);
  mtf_->setGeometry(r.Mtf);
  modes_->setGeometry(r.Modes);
  tabs_->setGeometry(r.Summary);
}

void TRonchiResultPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A bar with text wraps anew at the new width; an empty one keeps the height Clear gave it.
  if (!panel_->Text().isEmpty()) FitReliabilityBar();
}

bool TRonchiResultPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == body_ && event->type() == QEvent::Resize) LayoutBody();
  return QWidget::eventFilter(watched, event);
}

void TRonchiResultPage::ScheduleRedraw() {
  // One queued call serves the requests that come before it runs. It waits for the event loop,
  // when LayoutBody has placed all the pictures; drawing on each signal would repeat the whole
  // work for each picture.
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (redrawPending_) RedrawResultPictures();  // a direct redraw meanwhile took the request
      },
      Qt::QueuedConnection);
}
