#include "commands/scripts.h"

// Extension templates are expanded and run once scripts and extensions are in.
void run_extension(int, const char*, const char*) {}
