// Per-race record files for outside tools: the results file and the demo file.
// Both are rewritten from the start at every race preparation and closed at
// the next one or at shutdown. Write errors never stop the server: each
// file reports a failure on the console once, not at every write.
#pragma once

#include <cstdint>

enum DemoRecordType : uint8_t {
  DEMO_RECORD_FRAME = 1,
  DEMO_RECORD_TEXT = 2,
  DEMO_RECORD_ERODE_SETTING = 3,
  DEMO_RECORD_EROSION = 5,
};

constexpr int DEMO_RECORD_HEADER_SIZE = 9;  // link, tick, type
constexpr int DEMO_FRAME_ENTRY_SIZE = 44;   // rider index, tick, state record

bool demo_is_open();
// Appends one record to the open demo file: a 9-byte header (data length
// XOR the previous record's, race tick, type) and the data.
void write_demo_record(uint8_t type, const uint8_t* data, int len);
// Writes every racing rider's state records stored since the last frame,
// oldest first, and marks them written.
void write_demo_frame();
void close_demo();

// Opens this race's results and demo files and writes their heads.
void open_records();

// Appends a progress line to the results file when it is open.
void append_result(int slot, uint32_t checkpoint, int32_t tick);

// Closes the results file if open and then runs the results command.
void close_results();
