// The command schedule: commands set with "at" for a wall-clock time.
#pragma once

// Runs the first scheduled command if it is due (at most one per call).
void run_due_scheduled_command();
