#include "core/inactivity.h"

// Called by every pass; the time-out rules come with the inactivity work.
void check_inactivity() {}
