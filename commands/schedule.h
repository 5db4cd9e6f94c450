// The command schedule: commands set with "at" for a wall-clock time, kept in
// due-time order and run as the console, one per check.
#pragma once

// Runs the first scheduled command if it is due (at most one per call).
void run_due_scheduled_command();

// Frees every entry.
void clear_schedule();
