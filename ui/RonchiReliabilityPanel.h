#pragma once
// The coloured reliability panel across the top of the Result page: one
// bold, word-wrapped, vertically centred label on the class colour.

#include <QFrame>
#include <QLabel>

#include "report/RonchiPictures.h"

// Height of the panel for word-wrapped text of TextHeight px on a page of
// PageHeight px: TextHeight + 10 when above 19, else 30, and never more than
// max(PageHeight / 3, 30).
int ReliabilityBarHeight(int textHeight, int pageHeight);

class TRonchiReliabilityPanel : public QFrame {
  Q_OBJECT

 public:
  explicit TRonchiReliabilityPanel(QWidget* parent = nullptr);
  // No text, the button-face colour, height 30.
  void Clear();
  void SetReliability(const QString& text, TRonchiRgb colour);
  QString Text() const { return label_->text(); }
  QColor Colour() const;
  // Fits the height to the text at the panel's width (PageHeight: the page's height).
  void FitReliabilityBar(int pageHeight);

 private:
  void SetColour(const QColor& colour);
  QLabel* label_;
};
