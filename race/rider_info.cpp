#include "race/rider_info.h"

// Rider names changed after identification come later.
void store_rider_info(int, const char*, int) {}
