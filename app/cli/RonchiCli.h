#pragma once
// The commands of vexoronchi-cli. Each takes the arguments after the command
// name and returns the process exit code (0 success, 1 usage or settings,
// 2 images not loaded, 3 outputs not written, 4 stopped, 5 out of memory or
// threads: kExitOutOfMemory).

#include <string>
#include <vector>

#include "imageset/RonchiSetFile.h"

// describe FILE: loads a Ronchigram and prints its description, size, full
// scale, the automatically chosen channel and the 5 / 50 / 99.5 % percentiles.
int CmdDescribe(int argc, char** argv);

// simulate SCENE --out DIR: renders the Ronchigrams of a scene file into DIR
// with truth.ini; 0 when all were written, 1 otherwise.
int CmdSimulate(int argc, char** argv);

// measure IMAGE... [options]: loads, conditions and measures each image and
// prints the measurement as text or JSON; 0 when all were measured, 1 otherwise.
int CmdMeasure(int argc, char** argv);

// analyse SET --out DIR [options]: the whole analysis of a set file with the
// protocol, pictures, wavefront export and result files written into DIR.
int CmdAnalyse(int argc, char** argv);

// new-set IMAGE... --out SET [options]: measures the images, proposes the
// grating turns from the measured line directions and writes a commented set
// file; prints what is still to be entered.
int CmdNewSet(int argc, char** argv);

// compare REFERENCE CURRENT | compare FOLDER: the change since an earlier
// result, or the history of a folder of results.
int CmdCompare(int argc, char** argv);

// zones RESULT [--edges LIST]: the zonal readings of a result for a zone mask.
int CmdZones(int argc, char** argv);

// The notes of a set file on standard error, as "set.ronchiset:12: error: ...".
void PrintSetFileNotes(const std::vector<TRonchiSetFileNote>& notes);
// True for the messages of a step that ran out of memory (or threads).
bool IsOutOfMemoryMessage(const std::string& message);
// The status of a run of Set that ran out of memory: What (the step and the
// images with their messages), then what the set needs (about 34 bytes per
// pixel of every enabled image) and what to do.
std::string SetMemoryStatus(const TRonchiImageSet& set, const std::string& what);
// The warning for a RONCHI_THREADS that is set but not a whole number from 1
// to 64 (with the thread count used instead); empty when it is fine or unset.
std::string ThreadVariableWarning();
