/*
 * Makes the main form without a parent; the caller owns it.
 */
#include "ui/RonchiMainWindow.h"

#include "ui/RonchiAnalysisForm.h"

std::unique_ptr<TRonchiAnalysisForm> CreateMainWindow(const QString& settingsFile) {
  return std::make_unique<TRonchiAnalysisForm>(nullptr, settingsFile);
}
