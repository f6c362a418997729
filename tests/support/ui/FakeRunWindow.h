#pragma once
// The pieces of a main window that the analysis driver works with, and a
// record of what it did to them: status line, active page, boxes.

#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <vector>

#include "support/imageio/ScratchFolder.h"
#include "ui/RonchiAnalysisDriver.h"

// The pieces of a main window the driver works with, and what it did to them.
struct TFakeWindow {
  QWidget Window;
  QProgressBar* Bar = new QProgressBar(&Window);
  QPushButton* StopButton = new QPushButton("Stop", &Window);
  TRonchiFitPage* FitPage = new TRonchiFitPage(&Window);
  TRonchiResultPage* ResultPage = new TRonchiResultPage(&Window);
  TRonchiImageSet Set;
  QString Status, Page = "Input";
  QStringList Boxes;         // "title: text" of every box shown
  bool Answer = true;        // answer to a Yes/No question
  bool StopAndClose = false; // answer to the stop-and-close question
  bool SettingsOk = true;
  int Refreshes = 0;
  std::unique_ptr<TRonchiAnalysisDriver> Driver;

  TFakeWindow();
  // The small simulated set with these sides (see MakeRunSet).
  void MakeSet(const std::vector<int>& sides);
  // Waits for the run to end (up to ten minutes, for the sanitizer builds).
  bool WaitForTheEnd();
  TScratchFolder Folder{"vexo-ui-driver"};
};

