// Race control: preparation, start, progress, restart voting.
#pragma once

#include <cstdint>

// Counts the restart votes and prepares the next race when the vote passes.
void evaluate_restart();

// A client's restart request (already acknowledged) with its vote value.
void vote_restart(int slot, uint32_t vote);
