#include "ui/RonchiResultPage.h"

#include <QEvent>
#include <QHeaderView>
#include <QLocale>
#include <QVBoxLayout>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/RonchiSafeFile.h"
#include "imageset/RonchiSettings.h"

#include "report/RonchiPictures.h"
#include "report/RonchiResultText.h"
#include "ui/RonchiResultGrid.h"

TResultBodyLayout ResultBodyLayout(int width, int height, int modeGridHeight, double s) {
  const auto px = [s](double design) { return int(std::lround(design * s)); };
  const int right = px(640) + std::max(0, (width - px(1192)) / 2);
  const int l = width - right - px(12);
  const int h = height - px(62);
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

bool WriteMapUnit(const std::string& path, TMapUnit unit) {
  try {
    WriteFileReplacing(path, std::string("[View]\r\nMapUnit=") + MapUnitName(unit) + "\r\n");
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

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
  summary_ = new QPlainTextEdit(body_);
  summary_->setObjectName("SummaryText");
  summary_->setReadOnly(true);
  summary_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  body_->installEventFilter(this);
  Clear();
}

TMapUnit TRonchiResultPage::MapUnit() const {
  return unit_->currentIndex() == 1 ? TMapUnit::Waves : TMapUnit::Nanometres;
}

void TRonchiResultPage::SetMapUnit(TMapUnit unit) { unit_->setCurrentIndex(unit == TMapUnit::Waves ? 1 : 0); }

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
  LayoutBody();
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
  LayoutBody();

  // PSF and MTF normally come with the run, computed on its worker thread.
  opticalData_.Clear();
  std::string psfError = run.OpticsError;
  if (run.OpticsComputed) {
    opticalData_ = run.OpticalData;
  } else {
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
  redrawPending_ = false;
  if (!fit_) return;
  ++redraws_;
  // Picture functions of the result: a zoomed view draws them again at its magnification.
  const TRonchiFitResult* fit = fit_;
  const TMapScale mapScale{.Unit = MapUnit(), .Wavelength = run_ ? run_->Instrument.Wavelength : 0};
  const QColor background = palette().color(QPalette::Window);
  // Drawn larger for a zoomed view, the labels grow with the map (as a magnifier shows them).
  const int viewWidth = std::max(1, map_->width());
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
      return DrawMtfPlot(*optics, ratio > 1 ? mtfView : size, scale, ratio);
    });
  } else {
    psf_->Clear();
    mtf_->Clear();
  }
}

void TRonchiResultPage::FitReliabilityBar() { panel_->FitReliabilityBar(height()); }

void TRonchiResultPage::LayoutBody() {
  const double s = logicalDpiY() / 96.0;
  const int modeHeight = modes_->horizontalHeader()->sizeHint().height() +
                         std::max(5, modes_->rowCount()) * modes_->verticalHeader()->defaultSectionSize() +
                         2 * modes_->frameWidth() + 2;
  const TResultBodyLayout r = ResultBodyLayout(body_->width(), body_->height(), modeHeight, s);
  const int unitWidth = unit_->sizeHint().width();
  mapTitle_->setGeometry(r.MapTitle.adjusted(0, 0, -unitWidth - 6, 0));
  unit_->setGeometry(r.MapTitle.right() - unitWidth, r.MapTitle.top() - 2, unitWidth,
                     std::min(unit_->sizeHint().height(), r.Map.top() - r.MapTitle.top() + 2));
  map_->setGeometry(r.Map);
  psfLabel_->setGeometry(r.PsfLabel);
  psf_->setGeometry(r.Psf);
  mtfLabel_->setGeometry(r.MtfLabel);
  mtf_->setGeometry(r.Mtf);
  modes_->setGeometry(r.Modes);
  summary_->setGeometry(r.Summary);
}

void TRonchiResultPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!panel_->Text().isEmpty()) FitReliabilityBar();
}

bool TRonchiResultPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == body_ && event->type() == QEvent::Resize) LayoutBody();
  return QWidget::eventFilter(watched, event);
}

void TRonchiResultPage::ScheduleRedraw() {
  if (redrawPending_) return;
  redrawPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (redrawPending_) RedrawResultPictures();  // a direct redraw meanwhile took the request
      },
      Qt::QueuedConnection);
}
