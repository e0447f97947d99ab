// Process-wide I/O accounting counters, the bulk write budget wait and the fallocate wrapper.
// Invariant: counters only grow; a bad class or site is ignored, never an error.
// Callers: the log and the stores on their write, drop and prefetch paths.
#include "planning/ledger_io_stats.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>

namespace {
std::atomic<uint64_t> g_io_bytes[IO_CLASS_COUNT];
std::atomic<uint64_t> g_writeback_windows;
std::atomic<uint64_t> g_writeback_bytes;
std::atomic<uint64_t> g_writeback_ns;
std::atomic<uint64_t> g_writeback_longest_ns;
std::atomic<uint64_t> g_prefetch_bytes;
std::atomic<uint64_t> g_drop_bytes[IO_DROP_SITE_COUNT];
std::atomic<int> g_segment_map_random{1};
std::atomic<uint64_t> g_map_random_count;
std::atomic<uint64_t> g_fd_exhausted;
std::atomic<uint64_t> g_bulk_read_bytes;
thread_local int t_walk_drop_site = -1;
thread_local uint32_t t_budget_exempt_depth = 0;
}  // namespace

void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes) {
  if (io_class >= IO_CLASS_COUNT || bytes == 0) return;
  g_io_bytes[io_class].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_bytes_total(uint32_t io_class) {
  return io_class < IO_CLASS_COUNT ? g_io_bytes[io_class].load(std::memory_order_relaxed) : 0;
}

void ledger_io_writeback_note(uint64_t bytes, uint64_t ns) {
  g_writeback_windows.fetch_add(1, std::memory_order_relaxed);
  g_writeback_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_writeback_ns.fetch_add(ns, std::memory_order_relaxed);
  uint64_t prev = g_writeback_longest_ns.load(std::memory_order_relaxed);
  while (ns > prev && !g_writeback_longest_ns.compare_exchange_weak(prev, ns, std::memory_order_relaxed)) {
  }
}

uint64_t ledger_io_writeback_windows(void) { return g_writeback_windows.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_bytes(void) { return g_writeback_bytes.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_wait_ns(void) { return g_writeback_ns.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_wait_ns_max(void) { return g_writeback_longest_ns.load(std::memory_order_relaxed); }
uint64_t ledger_io_prefetch_bytes(void) { return g_prefetch_bytes.load(std::memory_order_relaxed); }

void ledger_io_bulk_budget_wait(uint64_t bytes) {
  if (t_budget_exempt_depth != 0) return;
  // TODO: pacing against the process-wide bulk write budget lands with the resource guards; with no budget set
  // the wait returns at once.
  (void)bytes;
}

void ledger_io_budget_exempt_enter(void) { t_budget_exempt_depth++; }

void ledger_io_budget_exempt_leave(void) {
  if (t_budget_exempt_depth != 0) t_budget_exempt_depth--;
}

void ledger_io_prefetch_note(uint64_t bytes) {
  if (bytes != 0) g_prefetch_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void ledger_io_drop_note(uint32_t site, uint64_t bytes) {
  if (site >= IO_DROP_SITE_COUNT || bytes == 0) return;
  g_drop_bytes[site].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_drop_total(uint32_t site) {
  return site < IO_DROP_SITE_COUNT ? g_drop_bytes[site].load(std::memory_order_relaxed) : 0;
}

void ledger_io_drop_test_observe(int fd, uint64_t offset, uint64_t length, uint32_t site) {
  (void)fd;
  (void)offset;
  (void)length;
  (void)site;
}

// TODO: direct I/O, read-ahead shaping and the bulk read budget land with the resource guards; until then bulk
// reads are buffered, the kernel's read-ahead applies and the wait returns at once.
int ledger_io_bulk_read_direct(void) { return 0; }
int ledger_io_bulk_read_shaping(void) { return 0; }
void ledger_io_bulk_read_wait(uint64_t bytes) { (void)bytes; }

void ledger_io_bulk_read_note(uint64_t bytes) {
  if (bytes != 0) g_bulk_read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_bulk_read_total(void) { return g_bulk_read_bytes.load(std::memory_order_relaxed); }

int ledger_io_walk_drop_scope(void) { return t_walk_drop_site; }

void ledger_io_walk_drop_scope_set(int site) { t_walk_drop_site = site >= 0 && site < 8 ? site : -1; }

int ledger_io_segment_map_random(void) { return g_segment_map_random.load(std::memory_order_relaxed); }

void ledger_io_segment_map_random_set(int on) { g_segment_map_random.store(on ? 1 : 0, std::memory_order_relaxed); }

void ledger_io_map_random_note(void) { g_map_random_count.fetch_add(1, std::memory_order_relaxed); }
uint64_t ledger_io_map_random_total(void) { return g_map_random_count.load(std::memory_order_relaxed); }

void ledger_fd_exhausted_note(int err) {
  if (err == ENFILE || err == EMFILE) g_fd_exhausted.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ledger_fd_exhausted_total(void) { return g_fd_exhausted.load(std::memory_order_relaxed); }

int ledger_fs_reserve(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0 || length == 0) return 0;
  for (;;) {
    if (fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return 1;
    return -1;
  }
}

namespace {
std::atomic<uint64_t> g_io_bulk_budget{0};
std::atomic<uint64_t> g_io_bulk_read_budget{0};
std::atomic<int> g_io_bulk_read_direct_on{0};
std::atomic<int> g_io_bulk_read_shaping_on{1};
}  // namespace

void ledger_io_set_bulk_budget(uint64_t bytes_per_s) { g_io_bulk_budget.store(bytes_per_s, std::memory_order_relaxed); }
void ledger_io_set_bulk_read_budget(uint64_t bytes_per_s) {
  g_io_bulk_read_budget.store(bytes_per_s, std::memory_order_relaxed);
}
void ledger_io_set_bulk_read_direct(int on) { g_io_bulk_read_direct_on.store(on ? 1 : 0, std::memory_order_relaxed); }
void ledger_io_set_bulk_read_shaping(int on) { g_io_bulk_read_shaping_on.store(on ? 1 : 0, std::memory_order_relaxed); }
void ledger_io_set_segment_map_random(int on) { ledger_io_segment_map_random_set(on); }
uint64_t ledger_io_bulk_budget(void) { return g_io_bulk_budget.load(std::memory_order_relaxed); }
uint64_t ledger_io_bulk_read_budget(void) { return g_io_bulk_read_budget.load(std::memory_order_relaxed); }

const char* ledger_io_class_name(uint32_t io_class) {
  static constexpr const char* NAMES[IO_CLASS_COUNT] = {"wal",     "wal_archive",     "snapshot",
                                                        "pidx",    "dedup_run",       "segment",
                                                        "qidx_checkpoint", "qidx_cold", "acct_store"};
  return io_class < IO_CLASS_COUNT ? NAMES[io_class] : "unknown";
}

const char* ledger_io_drop_site_name(uint32_t site) {
  static constexpr const char* NAMES[IO_DROP_SITE_COUNT] = {
      "dedup_run_output", "dedup_run_merge_input", "dedup_run_scrub", "dedup_run_cold_walk",
      "segment_scan",     "checkpoint_prev",       "paced_writeback", "checkpoint_newest"};
  return site < IO_DROP_SITE_COUNT ? NAMES[site] : "unknown";
}
