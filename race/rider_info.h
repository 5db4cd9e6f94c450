// Rider descriptions sent by clients after identification.
#pragma once

// A client's new rider-info text (len bytes, NUL-terminated after them).
void store_rider_info(int slot, const char* text, int len);
