// Tracked allocation: every dynamic allocation of the server goes through
// these four wrappers. With ZR_CHECK_ALLOC set to a positive number they keep
// a table of live blocks, refuse to release a pointer they did not hand out,
// and zero each block before releasing it.
#pragma once

#include <cstddef>

void* tracked_malloc(size_t size);
void* tracked_calloc(size_t count, size_t size);
void* tracked_realloc(void* ptr, size_t size);
void tracked_free(void* ptr);

// Prints "address:sequence" for every recorded block, oldest first.
void dump_allocations();

// The library release the wrappers end in; tests look at blocks through it.
extern void (*g_release_block)(void* ptr);

// Forgets the checking decision and the table, so the next call reads
// ZR_CHECK_ALLOC again. Tests only.
void reset_allocation_tracking();
