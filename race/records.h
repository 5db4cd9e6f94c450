// Per-race record files for outside tools: the results file and the demo file.
#pragma once

#include <cstdint>

enum DemoRecordType : uint8_t {
  DEMO_RECORD_FRAME = 1,
  DEMO_RECORD_TEXT = 2,
  DEMO_RECORD_ERODE_SETTING = 3,
  DEMO_RECORD_EROSION = 5,
};

bool demo_is_open();
// Appends one record to the open demo file.
void write_demo_record(uint8_t type, const uint8_t* data, int len);
// Writes one frame of every rider's newest state to the demo file.
void write_demo_frame();
void close_demo();

// Opens this race's results and demo files and writes their heads.
void open_records();

// Appends a progress line to the open results file.
void append_result(int slot, uint32_t checkpoint, int32_t tick);

// Closes the results file if open and runs the results command on it.
void close_results();
