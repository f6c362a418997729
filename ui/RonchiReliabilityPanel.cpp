/*
 * Shows one text on a coloured band whose height follows the wrapped text. Setting text and colour
 * leaves the height alone; it is fitted in a separate call, because wrapping depends on the
 * panel's current width. The colour is held only in the panel's palette and is read back from
 * there.
 */
#include "ui/RonchiReliabilityPanel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>

#include <algorithm>

// Text 48 px high wants 58: on a 600 px page the cap is 200 and 58 stands, on a 120 px page the
// cap of 40 wins.
int ReliabilityBarHeight(int textHeight, int pageHeight) {
  const int wanted = textHeight > 19 ? textHeight + 10 : 30;
  return std::min(std::max(pageHeight / 3, 30), wanted);
}

TRonchiReliabilityPanel::TRonchiReliabilityPanel(QWidget* parent) : QFrame(parent), label_(new QLabel(this)) {
  setObjectName("ReliabilityPanel");
  label_->setObjectName("ReliabilityLabel");
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont font = label_->font();
  font.setBold(true);
  label_->setFont(font);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 2, 10, 2);
  layout->addWidget(label_);
  setAutoFillBackground(true);
  Clear();
}

void TRonchiReliabilityPanel::SetColour(const QColor& colour) {
  QPalette p = palette();
  p.setColor(QPalette::Window, colour);
  setPalette(p);
}

QColor TRonchiReliabilityPanel::Colour() const { return palette().color(QPalette::Window); }

void TRonchiReliabilityPanel::Clear() {
  label_->clear();
  SetColour(QApplication::palette().color(QPalette::Button));
  setFixedHeight(30);
}

void TRonchiReliabilityPanel::SetReliability(const QString& text, TRonchiRgb colour) {
  label_->setText(QString(text).replace("\r\n", "\n"));
  SetColour(QColor(colour.R, colour.G, colour.B));
}

void TRonchiReliabilityPanel::FitReliabilityBar(int pageHeight) {
  const int w = width() - 20;  // the label's own width inside its 10 px margins
  // Stays 0 for no text or for a width too small to wrap in, which gives the 30 px bar.
  int b = 0;
  if (!label_->text().isEmpty() && w > 50)
    b = QFontMetrics(label_->font()).boundingRect(QRect(0, 0, w, 100000), Qt::TextWordWrap, label_->text()).height();
  setFixedHeight(ReliabilityBarHeight(b, pageHeight));
}
