#pragma once
// The start of both executables: thread budget, application object, numeric
// locale, program version and FFTW's plan cache, in this order. No widgets:
// the window program passes a factory for its QApplication.

#include <QGuiApplication>

#include <functional>
#include <memory>
#include <string>

// Exit code of a program that ran out of memory or threads (the command
// line's code for it; also the code when the start itself fails so).
constexpr int kExitOutOfMemory = 5;

// The program version ("0.1.0").
std::string ProgramVersion();

struct TProgramStartOptions {
  std::string Threads;    // value for RONCHI_THREADS (1..64, checked by the caller); empty keeps the environment's
  bool Headless = false;  // no display needed: QT_QPA_PLATFORM defaults to "offscreen"
  // Creates the application object; a QGuiApplication when absent.
  std::function<std::unique_ptr<QGuiApplication>(int& argc, char** argv)> MakeApplication;
};

// Sets the thread budget (read once, at the first parallel loop), creates the
// application object on Argc and Argv (both must outlive it), sets the C
// numeric locale (Qt sets the user's), starts Qt's drawing threads for the
// whole run (a start that fails prints why and ends the process with
// kExitOutOfMemory), gives the protocol the program version
// and keeps FFTW's measured plans in the user's cache folder (planning the PSF
// grid otherwise costs seconds in every run).
std::unique_ptr<QGuiApplication> StartProgram(int& argc, char** argv, const TProgramStartOptions& options);
