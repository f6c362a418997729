#pragma once
// The subcommands of vexoronchi-cli. Each gets the arguments after the
// program name (argv[0] is the subcommand itself) and returns the exit code.

int CmdSimulate(int argc, char** argv);
int CmdMeasure(int argc, char** argv);
