#include "commands/schedule.h"

// The schedule is empty until the "at" command exists.
void run_due_scheduled_command() {}
