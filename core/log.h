// The console log: standard error, written a line at a time. Tests swap the
// sink to read exactly what an operator would see.
#pragma once

#include <cstddef>

using LogSink = void (*)(const char* text, size_t len);

extern LogSink g_log_sink;

void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process with the one running failure that may end it.
[[noreturn]] void fatal_out_of_memory();
