#include "ui/RonchiAnalysisForm.h"

TRonchiAnalysisForm::TRonchiAnalysisForm(QWidget* Parent) : QMainWindow(Parent) {
  setObjectName("RonchiAnalysisForm");
  setWindowTitle("VexoRonchi");
  setMinimumSize(1200, 721);
}
