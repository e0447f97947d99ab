// Process-wide I/O counters, the two bulk budgets with their virtual-time pacing, the per-thread exemption, the
// read-path switches, the test hooks and the fallocate wrapper.
// Invariant: counters only grow; a budget's schedule (next_ns) moves only under its mutex, and the sleep that
// follows is outside it, in slices of at most 50 ms, never longer than 2 s per call.
// Callers: the log and the stores on their write, read, drop and prefetch paths; the daemon sets the budgets.
#include "planning/ledger_io_stats.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_internal.h"

namespace {

// Pace times are nanoseconds in uint64_t, and products of bytes and this factor pass 64 bits at
// about 18.4 GB, which is why budget_wait multiplies in 128 bits.
constexpr uint64_t NS_PER_SEC = 1000000000ULL;
// The credit is kept in bytes and turned into time at the current rate: at 64 MiB/s it is worth
// 0.5 s, at 32 MiB/s a full second.
constexpr uint64_t PACE_CREDIT_BYTES = 32ULL << 20;  // what an idle budget may lend
// Caps both the sleep of one call and how far ahead next_ns may be pushed, so debt beyond 2 s is
// forgotten instead of passed on to later callers.
constexpr uint64_t PACE_CALL_MAX_NS = 2 * NS_PER_SEC;
// Upper bound on how long a sleeping pacer goes without looking at holds, interrupts and a lifted
// budget.
constexpr uint64_t PACE_SLICE_NS = 50000000ULL;

// One bandwidth and its schedule: next_ns is the monotonic time at which the budget is next free.
struct IoBulkBudget {
  // Read without the mutex, both on entry and between slices, so a setter never has to wait for a
  // pacer.
  std::atomic<uint64_t> bytes_per_sec{0};
  // Added to after the mutex is released, hence atomic; concurrent sleepers each add their own
  // time, so the sum can exceed elapsed time.
  std::atomic<uint64_t> slept_ns{0};
  std::mutex mutex;
  // Guarded by mutex. It may lie in the past, which is how unused credit is represented; 0 gives
  // the next caller the full credit once the clock has passed that much time.
  uint64_t next_ns = 0;
};

// All process-wide: the service has no object (one page cache, one device budget per process).
IoBulkBudget g_wbudget;
// A separate schedule from the write budget, so debt run up by bulk reads never delays bulk
// writes.
IoBulkBudget g_rbudget;
// Indexed by IoClass. Relaxed order is enough for these counters: each stands alone and no other
// data is published through them.
std::atomic<uint64_t> g_io_bytes[IO_CLASS_COUNT];
std::atomic<uint64_t> g_drop_bytes[IO_DROP_SITE_COUNT];
std::atomic<uint64_t> g_writeback_windows;
std::atomic<uint64_t> g_writeback_bytes;
std::atomic<uint64_t> g_writeback_wait_ns;
std::atomic<uint64_t> g_writeback_wait_ns_max;
std::atomic<uint64_t> g_prefetch_bytes;
std::atomic<uint64_t> g_bulk_read_bytes;
std::atomic<uint64_t> g_map_random_count;
std::atomic<uint64_t> g_fd_exhausted;
std::atomic<uint64_t> g_exempt_unbalanced;
// Turns to 1 at the first unbalanced leave and is never reset, which limits the warning to one per
// process while the counter goes on.
std::atomic<int> g_exempt_unbalanced_logged{0};
std::atomic<int> g_bulk_read_direct_on{0};
std::atomic<int> g_bulk_read_shaping_on{1};
std::atomic<int> g_segment_map_random_on{1};

// The forced write-backs' turn: one piece in flight, tickets served in the order they were taken.
struct IoWritebackGate {
  // Guards both ticket numbers; it is released during the write-back itself, so newcomers can
  // queue while a piece is in flight.
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t next_ticket = 0;
  // The ticket whose holder may write now. It equals next_ticket when nobody is writing or
  // waiting.
  uint64_t serving = 0;
};
IoWritebackGate g_writeback_gate;

// Test seams: installed only by tests, read on every drop and pacing step.
std::atomic<IoDropTestHook> g_drop_hook{nullptr};
std::atomic<void*> g_drop_hook_ctx{nullptr};
std::atomic<IoWritebackTestHook> g_writeback_hook{nullptr};
std::atomic<void*> g_writeback_hook_ctx{nullptr};
std::atomic<IoPacingClockHook> g_clock_hook{nullptr};
std::atomic<IoPacingSleepHook> g_sleep_hook{nullptr};
// Shared by the clock and the sleep hook, so a test can let its sleep advance the same fake time
// that its clock reports.
std::atomic<void*> g_clock_hook_ctx{nullptr};

// Per thread: the calling thread's exemption and the drop site of the walk it runs.
thread_local uint32_t t_budget_exempt_depth = 0;
// Holds an IoDropSite value or -1; the setter lets nothing else in, so a non-negative value can
// index the drop tables.
thread_local int t_walk_drop_site = -1;

// The acquire load pairs with the release store in the setter: whoever sees the hook also sees the
// context stored before it.
uint64_t pace_now() {
  IoPacingClockHook hook = g_clock_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(g_clock_hook_ctx.load(std::memory_order_acquire)) : ledger_mono_ns();
}

// With a fake clock the time must move, through this hook or by itself, or the loop in budget_wait
// runs until a hold, an interrupt or a lifted budget ends it.
void pace_sleep(uint64_t ns) {
  IoPacingSleepHook hook = g_sleep_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(g_clock_hook_ctx.load(std::memory_order_acquire), ns);
    return;
  }
  struct timespec ts{static_cast<time_t>(ns / NS_PER_SEC), static_cast<long>(ns % NS_PER_SEC)};
  // An interrupted sleep just ends the slice early; the caller reads the clock again.
  (void)nanosleep(&ts, nullptr);
}

// Works like a token bucket kept as one timestamp: each call pushes next_ns forward by its cost
// and sleeps until that point. At 64 MiB/s a 16 MiB call costs 0.25 s; after a long idle time the
// first starts at now - 0.5 s and ends at now - 0.25 s, the second ends at now, and a third made
// at once sleeps 0.25 s.
void budget_wait(IoBulkBudget* budget, uint64_t bytes) {
  uint64_t bps = budget->bytes_per_sec.load(std::memory_order_relaxed);
  // Calls that return here are not charged either: next_ns stays put, so exempt or held traffic
  // leaves no debt for later callers.
  if (bps == 0 || bytes == 0 || t_budget_exempt_depth != 0 || ledger_io_budget_hold_depth() != 0) return;
  // Taken before the schedule is touched, so an interrupt that arrives while this call waits for
  // the mutex still ends its sleep.
  uint64_t generation = ledger_io_interrupt_generation();
  unsigned __int128 cost128 = static_cast<unsigned __int128>(bytes) * NS_PER_SEC / bps;
  // Clamped because a huge amount at a tiny rate does not fit 64 bits; a plain cast would wrap to
  // a small cost and skip the wait.
  uint64_t cost = cost128 > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(cost128);
  uint64_t credit = static_cast<uint64_t>(static_cast<unsigned __int128>(PACE_CREDIT_BYTES) * NS_PER_SEC / bps);
  uint64_t now = pace_now();
  uint64_t deadline;
  {
    std::lock_guard<std::mutex> guard(budget->mutex);
    uint64_t base = budget->next_ns;
    // A schedule further behind than the credit is pulled up to now - credit, so idle time beyond
    // it is not saved up. The second test catches wraparound of the sum, and the last keeps the
    // subtraction from going below 0 on a clock that is still small.
    if (base + credit < now || base + credit < base) base = now > credit ? now - credit : 0;
    uint64_t cap = now + PACE_CALL_MAX_NS;
    // Comparing cost with cap - base avoids overflow in base + cost, and testing base > cap first
    // keeps that subtraction from wrapping. base can exceed cap when another caller read a later
    // clock and took the mutex first.
    deadline = base > cap || cost > cap - base ? cap : base + cost;
    // Booked before sleeping, so a concurrent caller queues behind this one. A sleep that is cut
    // short does not give the booked time back.
    budget->next_ns = deadline;
  }
  if (deadline <= now) return;
  uint64_t start = now;
  while (now < deadline) {
    // Only a rate of 0 ends the sleep; a change to another nonzero rate leaves this deadline as
    // computed.
    if (ledger_io_interrupt_generation() != generation || ledger_io_budget_hold_depth() != 0 ||
        budget->bytes_per_sec.load(std::memory_order_relaxed) == 0) {
      break;
    }
    pace_sleep(std::min(deadline - now, PACE_SLICE_NS));
    now = pace_now();
  }
  // Measures time really passed, including oversleep, rather than the planned wait.
  if (now > start) budget->slept_ns.fetch_add(now - start, std::memory_order_relaxed);
}

void budget_restart(IoBulkBudget* budget) {
  std::lock_guard<std::mutex> guard(budget->mutex);
  budget->next_ns = 0;
}

}  // namespace

void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes) {
  // The class indexes a fixed array, so the bound has to be tested before the access.
  if (io_class >= IO_CLASS_COUNT || bytes == 0) return;
  g_io_bytes[io_class].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_bytes(uint32_t io_class) {
  return io_class < IO_CLASS_COUNT ? g_io_bytes[io_class].load(std::memory_order_relaxed) : 0;
}

void ledger_io_writeback_note(uint64_t bytes, uint64_t wait_ns) {
  g_writeback_windows.fetch_add(1, std::memory_order_relaxed);
  g_writeback_bytes.fetch_add(bytes, std::memory_order_relaxed);
  g_writeback_wait_ns.fetch_add(wait_ns, std::memory_order_relaxed);
  uint64_t prev = g_writeback_wait_ns_max.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends as soon as this wait is stored or another
  // thread has stored one at least as long.
  while (wait_ns > prev && !g_writeback_wait_ns_max.compare_exchange_weak(prev, wait_ns, std::memory_order_relaxed)) {
  }
}

// Each piece takes a fresh ticket, so 10 MiB goes as 4, 4 and 2 MiB and other writers' pieces can
// come between them. sync_file_range writes data pages but neither file metadata nor the device
// cache, so a return of 0 does not make the data durable.
int ledger_io_force_writeback(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  // Started before the first ticket, so the noted wait includes time spent queueing. It reads the
  // real clock even when a pacing clock hook is installed.
  uint64_t start_ns = ledger_mono_ns();
  for (uint64_t done = 0; done < length;) {
    uint64_t piece = std::min(length - done, IO_WRITEBACK_PIECE_BYTES);
    std::unique_lock<std::mutex> lock(g_writeback_gate.mutex);
    uint64_t ticket = g_writeback_gate.next_ticket++;
    g_writeback_gate.turn.wait(lock, [&] { return g_writeback_gate.serving == ticket; });
    lock.unlock();
    IoWritebackTestHook hook = g_writeback_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(g_writeback_hook_ctx.load(std::memory_order_acquire), fd, offset + done, piece);
    int rc = sync_file_range(fd, off64_t(offset + done), off64_t(piece),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // Saved at once, since the locking and notifying below may change errno before it reaches the
    // caller.
    int err = errno;
    lock.lock();
    // Advanced on failure too; otherwise every later ticket would wait forever.
    g_writeback_gate.serving++;
    lock.unlock();
    // Wakes all waiters because each waits for its own number; waking just one could pick a thread
    // whose turn it is not and leave the right one asleep.
    g_writeback_gate.turn.notify_all();
    if (rc != 0) {
      errno = err;
      return -1;
    }
    done += piece;
  }
  ledger_io_writeback_note(length, ledger_mono_ns() - start_ns);
  return 0;
}

uint64_t ledger_io_writeback_windows(void) { return g_writeback_windows.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_bytes(void) { return g_writeback_bytes.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_wait_ns(void) { return g_writeback_wait_ns.load(std::memory_order_relaxed); }
uint64_t ledger_io_writeback_wait_ns_max(void) { return g_writeback_wait_ns_max.load(std::memory_order_relaxed); }

void ledger_io_prefetch_note(uint64_t bytes) {
  if (bytes != 0) g_prefetch_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_prefetch_bytes(void) { return g_prefetch_bytes.load(std::memory_order_relaxed); }

void ledger_io_drop_note(uint32_t site, uint64_t bytes) {
  if (site >= IO_DROP_SITE_COUNT || bytes == 0) return;
  g_drop_bytes[site].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_drop_bytes(uint32_t site) {
  return site < IO_DROP_SITE_COUNT ? g_drop_bytes[site].load(std::memory_order_relaxed) : 0;
}

void ledger_io_bulk_read_note(uint64_t bytes) {
  if (bytes != 0) g_bulk_read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_bulk_read_bytes(void) { return g_bulk_read_bytes.load(std::memory_order_relaxed); }

void ledger_io_map_random_note(void) { g_map_random_count.fetch_add(1, std::memory_order_relaxed); }
uint64_t ledger_io_map_random_total(void) { return g_map_random_count.load(std::memory_order_relaxed); }

void ledger_fd_exhausted_note(int err) {
  if (err == ENFILE || err == EMFILE) g_fd_exhausted.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ledger_fd_exhausted_total(void) { return g_fd_exhausted.load(std::memory_order_relaxed); }

uint64_t ledger_io_budget_exempt_unbalanced(void) { return g_exempt_unbalanced.load(std::memory_order_relaxed); }

// Neither wakes sleepers nor resets next_ns, so the next call at the new rate still starts from
// what was booked at the old one, at most 2 s ahead of the booking caller's clock reading.
void ledger_io_set_bulk_budget(uint64_t bytes_per_sec) {
  g_wbudget.bytes_per_sec.store(bytes_per_sec, std::memory_order_relaxed);
}
uint64_t ledger_io_bulk_budget(void) { return g_wbudget.bytes_per_sec.load(std::memory_order_relaxed); }

void ledger_io_set_bulk_read_budget(uint64_t bytes_per_sec) {
  g_rbudget.bytes_per_sec.store(bytes_per_sec, std::memory_order_relaxed);
}
uint64_t ledger_io_bulk_read_budget(void) { return g_rbudget.bytes_per_sec.load(std::memory_order_relaxed); }

uint64_t ledger_io_budget_sleep_ns(void) { return g_wbudget.slept_ns.load(std::memory_order_relaxed); }
uint64_t ledger_io_read_budget_sleep_ns(void) { return g_rbudget.slept_ns.load(std::memory_order_relaxed); }

void ledger_io_bulk_budget_wait(uint64_t bytes) { budget_wait(&g_wbudget, bytes); }
void ledger_io_bulk_read_wait(uint64_t bytes) { budget_wait(&g_rbudget, bytes); }

// The depth is per thread, so enter and leave must run on the same thread, and other threads stay
// paced.
void ledger_io_budget_exempt_enter(void) { t_budget_exempt_depth++; }

void ledger_io_budget_exempt_leave(void) {
  // At depth 0 the count stays there: a decrement would wrap to the largest value and exempt this
  // thread from then on.
  if (t_budget_exempt_depth != 0) {
    t_budget_exempt_depth--;
    return;
  }
  g_exempt_unbalanced.fetch_add(1, std::memory_order_relaxed);
  // The exchange hands the old 0 to exactly one thread, even when several get here together.
  if (g_exempt_unbalanced_logged.exchange(1) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "io", "budget_exempt_unbalanced",
                       "[io] ledger_io_budget_exempt_leave without a matching enter on this thread -- a lock "
                       "holder's budget exemption is mis-paired (bug); counted in "
                       "io_budget_exempt_unbalanced_total\n");
  }
}

uint32_t ledger_io_budget_exempt_depth(void) { return t_budget_exempt_depth; }

int ledger_io_walk_drop_scope(void) { return t_walk_drop_site; }

void ledger_io_walk_drop_scope_set(int site) {
  // Storing -1 for anything outside 0 to 7 means a bad site clears the scope instead of keeping
  // the previous one.
  t_walk_drop_site = site >= 0 && site < static_cast<int>(IO_DROP_SITE_COUNT) ? site : -1;
}

// TODO: direct I/O and read-ahead shaping of bulk reads are not wired to their callers yet; until then bulk reads
// are buffered and the kernel's read-ahead applies, whatever the switches store.
int ledger_io_set_bulk_read_direct(int on) {
  int v = on != 0 ? 1 : 0;
  g_bulk_read_direct_on.store(v, std::memory_order_relaxed);
  return v;
}
int ledger_io_bulk_read_direct(void) { return 0; }

int ledger_io_set_bulk_read_shaping(int on) {
  int v = on != 0 ? 1 : 0;
  g_bulk_read_shaping_on.store(v, std::memory_order_relaxed);
  return v;
}
int ledger_io_bulk_read_shaping(void) { return 0; }

// Any nonzero argument counts as on: 5 or -1 stores and returns 1.
int ledger_io_set_segment_map_random(int on) {
  int v = on != 0 ? 1 : 0;
  g_segment_map_random_on.store(v, std::memory_order_relaxed);
  return v;
}
int ledger_io_segment_map_random(void) { return g_segment_map_random_on.load(std::memory_order_relaxed); }

// Mode 0 also extends the file size when the range ends past the current end, so callers see the
// file grow. The result 1 sets an unsupported call apart from real failures such as a full disk.
int ledger_fs_reserve(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0 || length == 0) return 0;
  for (;;) {
    if (fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return 0;
    // A signal can interrupt a long allocation; repeating the same range is harmless because
    // blocks already allocated stay as they are.
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return 1;
    return -1;
  }
}

const char* ledger_io_class_name(uint32_t io_class) {
  // Position is the IoClass value. A class added to the enum and the count without a name here
  // would compile and leave a null pointer at its index.
  static constexpr const char* NAMES[IO_CLASS_COUNT] = {"wal",     "wal_archive",     "snapshot",
                                                        "pidx",    "dedup_run",       "segment",
                                                        "qidx_checkpoint", "qidx_cold", "acct_store"};
  return io_class < IO_CLASS_COUNT ? NAMES[io_class] : "unknown";
}

const char* ledger_io_drop_site_name(uint32_t site) {
  // Ordered by IoDropSite, with the same need to grow together with the enum and its count.
  static constexpr const char* NAMES[IO_DROP_SITE_COUNT] = {
      "dedup_run_output", "dedup_run_merge_input", "dedup_run_scrub", "dedup_run_cold_walk",
      "segment_scan",     "checkpoint_prev",       "paced_writeback", "checkpoint_newest"};
  return site < IO_DROP_SITE_COUNT ? NAMES[site] : "unknown";
}

void ledger_io_drop_test_set_hook(IoDropTestHook hook, void* ctx) {
  // The context goes first, so a thread that sees the new hook cannot pair it with the context
  // from before the installation.
  g_drop_hook_ctx.store(ctx, std::memory_order_release);
  g_drop_hook.store(hook, std::memory_order_release);
}

void ledger_io_writeback_test_set_hook(IoWritebackTestHook hook, void* ctx) {
  g_writeback_hook_ctx.store(ctx, std::memory_order_release);
  g_writeback_hook.store(hook, std::memory_order_release);
}

// Callers pass the range they are about to drop; this only reports it and adds nothing to the drop
// counters.
void ledger_io_drop_test_observe(int fd, uint64_t offset, uint64_t length, uint32_t site) {
  IoDropTestHook hook = g_drop_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(g_drop_hook_ctx.load(std::memory_order_acquire), fd, offset, length, site);
}

// Without the restart, a next_ns left from a clock reading 5000 s would lie far past the cap of a
// fake clock at 1 s, and the next paced call would sleep the full 2 s.
void ledger_io_pacing_test_set_clock(IoPacingClockHook now, IoPacingSleepHook sleep, void* ctx) {
  g_clock_hook_ctx.store(ctx, std::memory_order_release);
  g_sleep_hook.store(sleep, std::memory_order_release);
  g_clock_hook.store(now, std::memory_order_release);
  // A schedule kept on one clock means nothing on another.
  budget_restart(&g_wbudget);
  budget_restart(&g_rbudget);
}
