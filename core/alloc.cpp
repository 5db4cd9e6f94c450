/*
 * Wraps malloc, calloc, realloc and free so that, with checking on, each live block is kept in a
 * static table with its size and a sequence number. The first wrapper call decides once from the
 * environment whether checking is on, and a full table turns it off until a reset. A release looks
 * the pointer up, zeroes the block, removes its record and hands it to g_release_block. A pointer
 * missing from the table is logged and not released.
 */
#include "core/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/platform.h"

namespace {

enum class CheckMode { Undecided, Off, On };

constexpr int32_t MAX_RECORDS = 1 << 20;

struct AllocationRecord {
  void* address;
  int32_t size;      // bytes
  int32_t sequence;  // never reused
};

CheckMode g_mode = CheckMode::Undecided;
// Static so that checking never allocates.
AllocationRecord g_table[MAX_RECORDS];
int32_t g_count = 0;
int32_t g_sequence = 0;

bool checking() {
  if (g_mode == CheckMode::Undecided) {
    const char* value = g_platform.get_env("ZR_CHECK_ALLOC");
    // A missing, non-numeric, zero or negative value leaves checking off; "2" turns it on.
    g_mode = value != nullptr && strtol(value, nullptr, 10) > 0 ? CheckMode::On : CheckMode::Off;
  }
  return g_mode == CheckMode::On;
}

void record(void* p, size_t size) {
  if (g_count >= MAX_RECORDS) {
    log_printf("Too many allocations to check!\n");
    // Later blocks would go unrecorded, so checking stops rather than reporting each of their
    // releases as not found.
    g_mode = CheckMode::Off;
    return;
  }
  g_table[g_count++] = AllocationRecord{p, static_cast<int32_t>(size), g_sequence++};
}

// Newest first: blocks are mostly released soon after they are made.
int32_t find(void* p) {
  for (int32_t i = g_count - 1; i >= 0; --i) {
    if (g_table[i].address == p) return i;
  }
  return -1;
}

void remove_at(int32_t i) {
  // Shifts the later entries down one place, keeping the oldest-first order; with 5 entries and i
  // 1, three entries move.
  memmove(&g_table[i], &g_table[i + 1], static_cast<size_t>(g_count - i - 1) * sizeof g_table[0]);
  --g_count;
}

}  // namespace

void (*g_release_block)(void* ptr) = free;

void* tracked_malloc(size_t size) {
  void* p = malloc(size);
  if (p != nullptr && checking()) record(p, size);
  return p;
}

void* tracked_calloc(size_t count, size_t size) {
  void* p = calloc(count, size);
  if (p != nullptr && checking()) record(p, count * size);
  return p;
}

void* tracked_realloc(void* ptr, size_t size) {
  if (!checking()) return realloc(ptr, size);
  // Look the old block up first: its address must not be used once released.
  int32_t i = ptr != nullptr ? find(ptr) : -1;
  uintptr_t old_address = reinterpret_cast<uintptr_t>(ptr);
  void* p = realloc(ptr, size);
  if (p == nullptr && size != 0) return p;  // the old block stays valid and recorded
  if (old_address != 0) {
    if (i >= 0) {
      remove_at(i);
    } else {
      log_printf("Allocation not found for %p!\n", reinterpret_cast<void*>(old_address));
    }
  }
  if (p != nullptr) record(p, size);
  return p;
}

void tracked_free(void* ptr) {
  if (ptr == nullptr) return;
  if (!checking()) {
    g_release_block(ptr);
    return;
  }
  int32_t i = find(ptr);
  if (i < 0) {
    log_printf("Allocation not found for %p!\n", ptr);
    return;
  }
  // The size recorded at allocation gives how many bytes are cleared.
  memset(ptr, 0, static_cast<size_t>(g_table[i].size));
  remove_at(i);
  g_release_block(ptr);
}

void dump_allocations() {
  for (int32_t i = 0; i < g_count; ++i) log_printf("%p:%d\n", g_table[i].address, g_table[i].sequence);
}

void reset_allocation_tracking() {
  g_mode = CheckMode::Undecided;
  g_count = 0;
  g_sequence = 0;
}
