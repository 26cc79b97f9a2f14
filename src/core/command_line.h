// The controller's command line: it has none beyond --help and --version, which
// answer and end the process before anything else happens (no setting read, no
// file, no log, no board call). Every deployment value is a setting.
#pragma once

// -1 when there are no arguments and the controller starts; otherwise the exit
// status after answering: 0 for --help (the usage on standard output) and
// --version, 2 for anything else (the usage on standard error).
int command_line_answer(int argc, char **argv);
