// Race settings the marshal commands change: the homologated bike classes
// and the knockout text sent to riders at each race start.
#pragma once

constexpr int CLASS_LIST_SIZE = 4096;     // bytes, NUL included
constexpr int KNOCKOUT_TEXT_SIZE = 1024;  // bytes, NUL included

// Bike names joined by "|"; empty: every bike may race.
extern char g_class_list[CLASS_LIST_SIZE];
extern char g_knockout_text[KNOCKOUT_TEXT_SIZE];

void reset_race_settings();
