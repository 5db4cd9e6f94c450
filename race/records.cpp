#include "race/records.h"

// No record file is opened yet: races are not prepared.
bool demo_is_open() { return false; }

void write_demo_record(uint8_t, const uint8_t*, int) {}

void write_demo_frame() {}

void close_demo() {}

void close_results() {}

void open_records() {}

void append_result(int, uint32_t, int32_t) {}
