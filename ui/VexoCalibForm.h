#pragma once
// The calibration dialog: the dark, flat, flat-dark and bias frames of an
// image set in four lists, an introduction to the arithmetic, and a check
// that builds the masters once into a record of its own.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <string>

#include "imageio/VexoCalibration.h"

class QListWidget;
class QPlainTextEdit;
class QPushButton;

class TVexoCalibForm : public QDialog {
  Q_OBJECT

 public:
  explicit TVexoCalibForm(QWidget* parent = nullptr);

  // The lists shown, in kind order.
  void SetLists(const TVexoCalibFiles& lists);
  TVexoCalibFiles ListsOfDialog() const;
  // Appends the files to the kind's list, skipping paths already listed
  // (compared without regard to letter case); the start folder becomes the
  // first file's folder.
  void AddFiles(TVexoCalibKind kind, const QStringList& files);
  // The kind a list or button stands for: its "CalibKind" property limited to 0..3.
  static TVexoCalibKind KindOfControl(const QObject* control);

  QString InitialFolder;  // start folder of the file dialog; empty = unset
  QListWidget* Lists[kCalibKindCount] = {};
  QPlainTextEdit* Info = nullptr;
  QPushButton* CheckButton = nullptr;

 public slots:
  void AddClick();
  void RemoveClick();
  void ClearClick();
  void CheckClick();

 protected:
  // Fits the dialog into the available area of its screen.
  void showEvent(QShowEvent* event) override;
};

// Shows the dialog on the set's dark file and calibration lists; on OK both
// are replaced by what the dialog holds and the result is true, otherwise
// they are left as they were.
bool ExecuteCalibDialog(QWidget* owner, std::string& darkFile, TVexoCalibFiles& files, const QString& initialFolder);
