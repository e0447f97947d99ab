// The hang watchdog (32 process-wide slots, the "odb-watchdog" monitor thread) and the stall recorder
// (15 process-wide step records, per-thread deferred reports).
// Invariant: each watchdog slot has one owner, released by unregister or by the thread key when its thread
// exits; the key names the claim it made, so a slot freed and claimed again is never freed by an old owner.
// Per step at most one slow report per 10 s, per hung thread at most one alert line per 60 s.
// Called by long-running cluster threads (register, tick), the engine (start, stop) and the write path.
#include "foundation/ledger_watchdog.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

constexpr uint64_t WATCHDOG_DEFAULT_CHECK_MS = 1000;
constexpr uint64_t WATCHDOG_DEFAULT_THRESHOLD_MS = 10000;
constexpr uint64_t WATCHDOG_REALERT_MS = 60000;
constexpr uint64_t STALL_SLOW_NS = 20000000;  // 20 ms
constexpr uint64_t STALL_SLOW_MS = STALL_SLOW_NS / 1000000;
constexpr uint64_t STALL_REPORT_INTERVAL_MS = 10000;

const char* const STALL_NAMES[LEDGER_STALL_STEPS] = {
    "dedup_batch_begin",  "batch_staging",         "dedup_batch_end",     "wal_wait",
    "batch_apply",        "run_resident_load",     "wal_roll_lock",       "wal_reclaim_lock",
    "mirror_init",        "mirror_teardown",       "partition_grow_lock", "run_free",
    "wal_reclaim_unlink", "wal_reclaim_dir_fsync", "wal_pwrite",
};

// Test seam: the clock overrides sit here; null (the default) reads the real clocks.
std::atomic<LedgerWatchdogClockFn> g_test_mono_ms{nullptr};
std::atomic<LedgerWatchdogClockFn> g_test_wall_ms{nullptr};

uint64_t mono_ms(void) {
  LedgerWatchdogClockFn override_fn = g_test_mono_ms.load(std::memory_order_acquire);
  if (override_fn != nullptr) return override_fn();
  return ledger_mono_ns() / 1000000ULL;
}

uint64_t wall_ms(void) {
  LedgerWatchdogClockFn override_fn = g_test_wall_ms.load(std::memory_order_acquire);
  if (override_fn != nullptr) return override_fn();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000ULL + uint64_t(now.tv_nsec) / 1000000ULL;
}

// ---- Watchdog ----

struct WatchdogSlot {
  std::atomic<const char*> name{nullptr};  // the caller's text, not copied
  std::atomic<uint64_t> last_tick_ms{0};   // monotonic ms; 0 = not armed
  // Claim word: bit 0 in use, the bits above count the claims ever made of this slot.
  std::atomic<uint64_t> claim{0};
  std::atomic<uint64_t> last_alert_ms{0};  // monotonic ms
  std::atomic<uint64_t> suppressed{0};     // alerts since the last report
};

// Per process: one monitor thread watches the registered threads of every engine.
WatchdogSlot g_slots[LEDGER_WATCHDOG_SLOTS];
std::atomic<uint32_t> g_high_water{0};
std::atomic<uint64_t> g_check_ms{WATCHDOG_DEFAULT_CHECK_MS};
std::atomic<uint64_t> g_threshold_ms{WATCHDOG_DEFAULT_THRESHOLD_MS};
std::atomic<uint64_t> g_alerts_total{0};
std::atomic<int> g_running{0};
std::mutex g_lifecycle_mutex;  // serialises start and stop
pthread_t g_monitor;
pthread_mutex_t g_wake_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake_cond = PTHREAD_COND_INITIALIZER;
bool g_stop = false;  // under g_wake_mutex

// The calling thread's claim: slot + 1 in the low 8 bits, the slot's claim word above them; 0 when none.
pthread_key_t g_slot_key;
pthread_once_t g_slot_key_once = PTHREAD_ONCE_INIT;
constexpr uint32_t KEY_SLOT_BITS = 8;

bool slot_in_use(const WatchdogSlot& slot) { return (slot.claim.load(std::memory_order_acquire) & 1) != 0; }

uintptr_t key_of(uint32_t slot, uint64_t claim) { return uintptr_t(claim << KEY_SLOT_BITS) | uintptr_t(slot + 1); }
uintptr_t key_slot_plus_one(uintptr_t key) { return key & ((uintptr_t(1) << KEY_SLOT_BITS) - 1); }

// Frees the slot whatever claim holds it (an explicit unregister).
void release_slot(uint32_t slot) {
  g_slots[slot].last_tick_ms.store(0, std::memory_order_release);
  g_slots[slot].claim.fetch_and(~uint64_t(1), std::memory_order_acq_rel);
}

// Frees the slot only while it still holds the claim the key recorded: after another thread freed it and a
// new owner claimed it, the old owner's key must not free the new owner's slot.
void release_claim(uintptr_t key) {
  uintptr_t slot_plus_one = key_slot_plus_one(key);
  if (slot_plus_one < 1 || slot_plus_one > LEDGER_WATCHDOG_SLOTS) return;
  WatchdogSlot& slot = g_slots[slot_plus_one - 1];
  uint64_t held = uint64_t(key >> KEY_SLOT_BITS);
  uint64_t expected = held;
  if (slot.claim.load(std::memory_order_acquire) != held) return;
  slot.last_tick_ms.store(0, std::memory_order_release);
  slot.claim.compare_exchange_strong(expected, held & ~uint64_t(1), std::memory_order_acq_rel);
}

// A thread that exits still registered gives its slot back here.
void release_slot_of_exiting_thread(void* value) { release_claim(reinterpret_cast<uintptr_t>(value)); }

void create_slot_key(void) { pthread_key_create(&g_slot_key, release_slot_of_exiting_thread); }

void check_slots(uint64_t now_ms, uint64_t threshold_ms) {
  uint32_t scan = g_high_water.load(std::memory_order_acquire);
  if (scan > LEDGER_WATCHDOG_SLOTS) scan = LEDGER_WATCHDOG_SLOTS;
  for (uint32_t i = 0; i < scan; i++) {
    WatchdogSlot& slot = g_slots[i];
    if (!slot_in_use(slot)) continue;
    uint64_t tick = slot.last_tick_ms.load(std::memory_order_acquire);
    if (tick == 0 || now_ms < tick || now_ms - tick < threshold_ms) continue;
    g_alerts_total.fetch_add(1, std::memory_order_relaxed);
    uint64_t last_alert = slot.last_alert_ms.load(std::memory_order_relaxed);
    if (last_alert != 0 && now_ms >= last_alert && now_ms - last_alert < WATCHDOG_REALERT_MS) {
      slot.suppressed.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    slot.last_alert_ms.store(now_ms, std::memory_order_relaxed);
    uint64_t suppressed = slot.suppressed.exchange(0, std::memory_order_relaxed);
    const char* name = slot.name.load(std::memory_order_acquire);
    ledger_log_message(LOG_LEVEL_WARN, "watchdog", "thread_hang_suspected",
                       "[watchdog] thread '%s' has not ticked for %llu ms (threshold %llu ms; %llu more alert(s) "
                       "for it since the last report)",
                       name != nullptr ? name : "<unnamed>", static_cast<unsigned long long>(now_ms - tick),
                       static_cast<unsigned long long>(threshold_ms), static_cast<unsigned long long>(suppressed));
  }
}

void* monitor_main(void*) {
  pthread_setname_np(pthread_self(), "odb-watchdog");
  const uint64_t check_ms = g_check_ms.load();
  const uint64_t threshold_ms = g_threshold_ms.load();
  pthread_mutex_lock(&g_wake_mutex);
  while (!g_stop) {
    struct timespec deadline;
    ledger_make_realtime_deadline(check_ms * 1000000ULL, &deadline);
    while (!g_stop && pthread_cond_timedwait(&g_wake_cond, &g_wake_mutex, &deadline) != ETIMEDOUT) {
    }
    if (g_stop) break;
    pthread_mutex_unlock(&g_wake_mutex);
    check_slots(mono_ms(), threshold_ms);
    pthread_mutex_lock(&g_wake_mutex);
  }
  pthread_mutex_unlock(&g_wake_mutex);
  return nullptr;
}

// ---- Stall recorder ----

struct StallSlot {
  std::atomic<uint64_t> max_ns{0};
  std::atomic<uint64_t> max_at_ms{0};       // wall ms
  std::atomic<uint64_t> slow_count{0};
  std::atomic<uint64_t> last_report_ms{0};  // wall ms; 0 = never reported
  std::atomic<uint64_t> unreported{0};
};

// Per process: the steps are code paths, reported to the process log whichever engine runs them.
StallSlot g_stall[LEDGER_STALL_STEPS];

// Per thread: the slow step this thread holds back until its deferring scope ends.
thread_local bool t_stall_deferring = false;
thread_local int64_t t_pending_step = -1;
thread_local uint64_t t_pending_ns = 0;

// Logs when this step's report period has passed and this thread wins it; else counts the note as unreported.
void stall_report(uint32_t step, uint64_t duration_ns) {
  StallSlot& record = g_stall[step];
  uint64_t now = wall_ms();
  uint64_t last = record.last_report_ms.load(std::memory_order_relaxed);
  bool period_over = last == 0 || now < last || now - last >= STALL_REPORT_INTERVAL_MS;
  if (!period_over || !record.last_report_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    record.unreported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t taken = record.unreported.exchange(0, std::memory_order_relaxed);
  ledger_log_message(LOG_LEVEL_WARN, "stall", "stall_step_slow",
                     "[stall] %s took %.1f ms (max %.1f ms; %llu more over %llu ms since the last report)",
                     STALL_NAMES[step], double(duration_ns) / 1e6,
                     double(record.max_ns.load(std::memory_order_relaxed)) / 1e6,
                     static_cast<unsigned long long>(taken), static_cast<unsigned long long>(STALL_SLOW_MS));
}

}  // namespace

int ledger_watchdog_register(const char* thread_name) {
  if (thread_name == nullptr || thread_name[0] == '\0') return -1;
  pthread_once(&g_slot_key_once, create_slot_key);
  release_claim(reinterpret_cast<uintptr_t>(pthread_getspecific(g_slot_key)));
  pthread_setspecific(g_slot_key, nullptr);

  for (uint32_t i = 0; i < LEDGER_WATCHDOG_SLOTS; i++) {
    WatchdogSlot& slot = g_slots[i];
    uint64_t free_claim = slot.claim.load(std::memory_order_acquire);
    if ((free_claim & 1) != 0) continue;
    uint64_t claim = free_claim + 3;  // the next claim count, in use
    if (!slot.claim.compare_exchange_strong(free_claim, claim, std::memory_order_acq_rel)) continue;
    slot.name.store(thread_name, std::memory_order_release);
    slot.last_alert_ms.store(0, std::memory_order_relaxed);
    slot.suppressed.store(0, std::memory_order_relaxed);
    slot.last_tick_ms.store(mono_ms(), std::memory_order_release);
    uint32_t high_water = g_high_water.load(std::memory_order_relaxed);
    while (high_water < i + 1 &&
           !g_high_water.compare_exchange_weak(high_water, i + 1, std::memory_order_acq_rel)) {
    }
    pthread_setspecific(g_slot_key, reinterpret_cast<void*>(key_of(i, claim)));
    return int(i);
  }
  return -1;
}

void ledger_watchdog_unregister(int slot) {
  if (slot < 0 || slot >= int(LEDGER_WATCHDOG_SLOTS)) return;
  pthread_once(&g_slot_key_once, create_slot_key);
  if (key_slot_plus_one(reinterpret_cast<uintptr_t>(pthread_getspecific(g_slot_key))) == uintptr_t(slot) + 1)
    pthread_setspecific(g_slot_key, nullptr);
  release_slot(uint32_t(slot));
}

void ledger_watchdog_tick(int slot) {
  if (slot < 0 || slot >= int(LEDGER_WATCHDOG_SLOTS)) return;
  g_slots[slot].last_tick_ms.store(mono_ms(), std::memory_order_release);
}

int ledger_watchdog_start(uint64_t check_ms, uint64_t threshold_ms) {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  if (g_running.load() != 0) return -1;
  if (check_ms == 0) check_ms = WATCHDOG_DEFAULT_CHECK_MS;
  if (threshold_ms == 0) threshold_ms = WATCHDOG_DEFAULT_THRESHOLD_MS;
  // The monitor looks once per interval, so a shorter threshold could not be kept anyway.
  uint64_t two_checks = check_ms > UINT64_MAX / 2 ? UINT64_MAX : check_ms * 2;
  if (threshold_ms < two_checks) threshold_ms = two_checks;
  g_check_ms.store(check_ms);
  g_threshold_ms.store(threshold_ms);
  pthread_mutex_lock(&g_wake_mutex);
  g_stop = false;
  pthread_mutex_unlock(&g_wake_mutex);
  if (pthread_create(&g_monitor, nullptr, monitor_main, nullptr) != 0) return -1;
  g_running.store(1);
  ledger_log_message(LOG_LEVEL_INFO, "watchdog", "started", "[watchdog] monitor started (check=%llums threshold=%llums)",
                     static_cast<unsigned long long>(check_ms), static_cast<unsigned long long>(threshold_ms));
  return 0;
}

int ledger_watchdog_stop(void) {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  if (g_running.load() == 0) return 0;
  pthread_mutex_lock(&g_wake_mutex);
  g_stop = true;
  pthread_cond_signal(&g_wake_cond);
  pthread_mutex_unlock(&g_wake_mutex);
  pthread_join(g_monitor, nullptr);
  g_running.store(0);
  return 1;
}

int ledger_watchdog_running(void) { return g_running.load(); }

uint32_t ledger_watchdog_slots_in_use(void) {
  uint32_t count = 0;
  for (const WatchdogSlot& slot : g_slots) count += slot_in_use(slot) ? 1 : 0;
  return count;
}

uint64_t ledger_watchdog_alerts_total(void) { return g_alerts_total.load(); }

void ledger_stall_note(uint32_t step, uint64_t duration_ns) {
  if (step >= LEDGER_STALL_STEPS) return;
  StallSlot& record = g_stall[step];
  uint64_t max_ns = record.max_ns.load(std::memory_order_relaxed);
  while (duration_ns > max_ns) {
    if (record.max_ns.compare_exchange_weak(max_ns, duration_ns, std::memory_order_relaxed)) {
      record.max_at_ms.store(wall_ms(), std::memory_order_relaxed);
      break;
    }
  }
  if (duration_ns <= STALL_SLOW_NS) return;
  record.slow_count.fetch_add(1, std::memory_order_relaxed);
  if (t_stall_deferring) {
    if (t_pending_step < 0) {
      t_pending_step = int64_t(step);
      t_pending_ns = duration_ns;
    } else {
      record.unreported.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  stall_report(step, duration_ns);
}

void ledger_stall_note_deferred(uint32_t step, uint64_t duration_ns) {
  t_stall_deferring = true;
  ledger_stall_note(step, duration_ns);
  t_stall_deferring = false;
}

void ledger_stall_flush(void) {
  if (t_pending_step < 0) return;
  uint32_t step = uint32_t(t_pending_step);
  uint64_t duration_ns = t_pending_ns;
  t_pending_step = -1;
  t_pending_ns = 0;
  stall_report(step, duration_ns);
}

const char* ledger_stall_name(uint32_t step) { return step < LEDGER_STALL_STEPS ? STALL_NAMES[step] : "unknown"; }

void ledger_stall_snapshot(StallRecord out[LEDGER_STALL_STEPS]) {
  if (out == nullptr) return;
  for (uint32_t i = 0; i < LEDGER_STALL_STEPS; i++) {
    out[i].max_ns = g_stall[i].max_ns.load(std::memory_order_relaxed);
    out[i].max_at_ms = g_stall[i].max_at_ms.load(std::memory_order_relaxed);
    out[i].slow_count = g_stall[i].slow_count.load(std::memory_order_relaxed);
  }
}

void ledger_stall_test_reset(void) {
  for (StallSlot& record : g_stall) {
    record.max_ns.store(0);
    record.max_at_ms.store(0);
    record.slow_count.store(0);
    record.last_report_ms.store(0);
    record.unreported.store(0);
  }
}

void ledger_watchdog_test_set_clocks(LedgerWatchdogClockFn mono_ms_fn, LedgerWatchdogClockFn wall_ms_fn) {
  g_test_mono_ms.store(mono_ms_fn, std::memory_order_release);
  g_test_wall_ms.store(wall_ms_fn, std::memory_order_release);
}
