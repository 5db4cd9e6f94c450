#include "race/race.h"

// No race runs until race preparation exists, so no vote can pass.
void evaluate_restart() {}

// Votes are counted once races exist.
void vote_restart(int, uint32_t) {}
