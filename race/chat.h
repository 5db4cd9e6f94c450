// What clients say over the reliable channel: chat lines (with the
// "server," command prefix), the file-transfer control words and terrain
// erosion data for the other riders.
#pragma once

#include <cstdint>

constexpr int MAX_UPLOAD_PATH = 1024;  // bytes of prefix, name and terminator

// A chat line of len bytes; the caller has put a NUL at text[len]. Cleaned of
// escape sequences in place.
void handle_chat(int slot, char* text, int len);

// A control text of len bytes ("sendfile", "sendpart", "namefile"); the
// caller has put a NUL at text[len]. Data after "sendpart ...-" may hold any
// byte, NUL included.
void handle_control(int slot, const char* text, int len);

// Erosion data: the body after the kind byte (race number, then the data).
void relay_erosion(int slot, const uint8_t* body, int len);
