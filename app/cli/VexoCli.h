#pragma once
// The commands of vexoronchi-cli. Each takes the arguments after the command
// name and returns the process exit code (0 success, 1 usage or settings,
// 2 images not loaded).

// describe FILE: loads a Ronchigram and prints its description, size, full
// scale, the automatically chosen channel and the 5 / 50 / 99.5 % percentiles.
int CmdDescribe(int argc, char** argv);
