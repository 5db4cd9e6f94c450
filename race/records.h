// Per-race record files for outside tools: the results file and the demo file.
#pragma once

bool demo_is_open();
// Writes one frame of every rider's newest state to the demo file.
void write_demo_frame();
void close_demo();

// Closes the results file if open and runs the results command on it.
void close_results();
