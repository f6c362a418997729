#pragma once
// The program's main window.
#include <QMainWindow>

class TRonchiAnalysisForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TRonchiAnalysisForm(QWidget* Parent = nullptr);
};
