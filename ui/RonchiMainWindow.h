#pragma once
// The program's main window as the program starts it. The window program's
// entry and the window's journey tests both call this, so the tests drive
// the window with the connections the user gets.

#include <QString>

#include <memory>

class TRonchiAnalysisForm;

// The main window with the analysis run, the result pages and every action
// of its menus and tool bar connected (once each). SettingsFile: the settings
// file to load now and save on close; empty = the program's own.
std::unique_ptr<TRonchiAnalysisForm> CreateMainWindow(const QString& settingsFile = {});
