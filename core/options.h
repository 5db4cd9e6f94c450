// Start-up options: the command line and any arguments files named on it are
// read left to right into g_config and the track list.
#pragma once

// Reads argv[1..argc-1]. Prints every start-up message itself; returns false
// when start-up must end with exit status 1.
bool parse_options(int argc, char** argv);
