// Deferred page-cache drops of superseded and newest checkpoint files, and the newest-snapshot reader count.
// Invariant: the superseded list holds at most 8 distinct paths under 512 characters; repeats and overflow
// are ignored. Callers: the snapshot writers (defer), snapshot readers that pin the newest file (pin count).
#include <string.h>

#include <atomic>
#include <mutex>

#include "planning/ledger_io_stats.h"

namespace {
constexpr size_t DEFER_PATH_MAX = 512;
constexpr int DEFER_SLOTS = 8;
struct DeferPair {
  char superseded[DEFER_PATH_MAX];
  char live[DEFER_PATH_MAX];
};
std::mutex g_defer_lock;
DeferPair g_prev_defer[DEFER_SLOTS];
int g_prev_defer_count = 0;
std::atomic<int64_t> g_newest_reader_pins{0};
}  // namespace

void ledger_io_newest_drop_defer(const char* path) {
  // TODO: remembered only inside the newest-checkpoint scope, which lands with the capacity-planning work.
  (void)path;
}

void ledger_io_prev_drop_defer(const char* superseded_path, const char* live_path) {
  if (superseded_path == nullptr || live_path == nullptr) return;
  if (strlen(superseded_path) >= DEFER_PATH_MAX || strlen(live_path) >= DEFER_PATH_MAX) return;
  std::lock_guard<std::mutex> guard(g_defer_lock);
  for (int i = 0; i < g_prev_defer_count; i++) {
    if (strcmp(g_prev_defer[i].superseded, superseded_path) == 0) return;
  }
  if (g_prev_defer_count >= DEFER_SLOTS) return;
  DeferPair& p = g_prev_defer[g_prev_defer_count++];
  memcpy(p.superseded, superseded_path, strlen(superseded_path) + 1);
  memcpy(p.live, live_path, strlen(live_path) + 1);
}

void ledger_io_newest_reader_pin(int delta) { g_newest_reader_pins.fetch_add(delta, std::memory_order_relaxed); }

int64_t ledger_io_newest_reader_pins(void) { return g_newest_reader_pins.load(std::memory_order_relaxed); }
