// The main loop: one thread, one pass every 1/128 s.
#pragma once

// Runs the server until it has shut down. Returns false when it could not
// start (the message is printed); start-up then exits with status 1.
bool run_main_loop();

// The loop in three steps, so tests can drive single passes on a fake clock.
bool main_loop_start();
bool main_loop_pass();  // false once the loop has ended
void main_loop_finish();

// Pacing: waits for the next tick and moves g_state.now. A late pass is not
// made up for: `now` jumps to the present.
void pace_pass();
