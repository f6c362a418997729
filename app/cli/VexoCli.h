#pragma once
// The commands of vexoronchi-cli. Each takes the arguments after the command
// name and returns the process exit code.

// simulate SCENE --out DIR: renders the Ronchigrams of a scene file into DIR
// with truth.ini; 0 when all were written, 1 otherwise.
int CmdSimulate(int argc, char** argv);

// measure IMAGE... [options]: loads, conditions and measures each image and
// prints the measurement as text or JSON; 0 when all were measured, 1 otherwise.
int CmdMeasure(int argc, char** argv);
