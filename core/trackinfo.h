// Trackinfo files: "key=value" lines describing one track.
#pragma once

// Called for each line that holds "=": the key is the text before the first
// "=", the value the rest without trailing CR/LF characters.
using TrackinfoLineFn = void (*)(const char* key, const char* value, void* ctx);

// Reads the file line by line (a line longer than 1023 bytes is read as
// several lines). Returns false when the file cannot be opened.
bool read_trackinfo_lines(const char* path, TrackinfoLineFn fn, void* ctx);

// True when the file opens and holds the keys "dir", "firstlap", "normallap"
// and "hash".
bool trackinfo_is_valid(const char* path);
