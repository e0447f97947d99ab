// The free-space guard's sampling, verdicts, reserve and burst arithmetic.
// Invariant: every stored value is an atomic exchange and every once-flag a compare-and-swap, so any number of
// admission threads may query while one samples (see ledger_disk_guard.h).
#include "planning/ledger_disk_guard.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

// Watches free space per filesystem and turns it into three graded verdicts. Entries are added
// first; a poll then samples each one, works out its reserve from the settings and the measured
// burst, and publishes the combined flags that the verdict queries read. Queries trigger the poll
// themselves, with a shared timestamp deciding who samples. Checkpoint code can bracket its work
// with ledger_disk_guard_sample and ledger_disk_guard_note_burst, which feeds the observed
// consumption back into the reserve.
constexpr const char* COMPONENT = "storage";

// Free and total bytes of the filesystem of path: 0, or -1 with errno.
int query_fs(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  DiskGuardStatvfsHook hook = ledger_disk_guard_statvfs_hook.load(std::memory_order_acquire);
  // Any non-zero hook result is folded into -1, and errno is left as the hook set it for the
  // failure message.
  if (hook != nullptr) return hook(path, free_bytes, total_bytes) == 0 ? 0 : -1;
  struct statvfs s {};
  if (statvfs(path, &s) != 0) return -1;
  // Block counts are in f_frsize units; f_bsize stands in when that field is 0. Free space uses
  // f_bavail, which leaves out blocks kept for privileged users.
  uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  *free_bytes = uint64_t(s.f_bavail) * unit;
  *total_bytes = uint64_t(s.f_blocks) * unit;
  return 0;
}

// The reserve the settings and a measured burst want on a filesystem of total bytes (*wanted), and what is kept:
// that, or half the filesystem when it is too small for it.
uint64_t reserve_of(uint32_t pct, uint64_t floor_bytes, uint64_t burst, uint64_t margin, uint64_t total,
                    uint64_t* wanted) {
  // Dividing before multiplying keeps the product from overflowing, at the cost of a few bytes of
  // rounding.
  uint64_t reserve = uint64_t(pct) * (total / 100);
  if (floor_bytes > reserve) reserve = floor_bytes;
  // With 10% of 200 GiB (20), a 5 GiB floor, a 12 GiB burst and a 1 GiB margin, the reserve is 1 +
  // 24 = 25 GiB. The margin counts only once a burst was measured.
  if (burst != 0 && margin + 2 * burst > reserve) reserve = margin + 2 * burst;
  *wanted = reserve;
  // An 8 GiB filesystem with a 10 GiB floor wants 10 but keeps 4; the caller detects the cap by
  // comparing the two values.
  return reserve > total / 2 ? total / 2 : reserve;
}

bool once(std::atomic<uint32_t>* flag) {
  uint32_t expected = 0;
  // Only the caller that turns 0 into 1 gets true, so concurrent samplers cannot log the same
  // message twice.
  return flag->compare_exchange_strong(expected, 1);
}

unsigned long long mib(uint64_t bytes) { return (unsigned long long)(bytes >> 20); }

void sample_one(DiskGuard* guard, DiskGuardFs* fs) {
  uint64_t free_bytes = 0, total = 0;
  // Cleared so that a query failing without setting errno does not log an unrelated older error.
  errno = 0;
  if (query_fs(fs->path, &free_bytes, &total) != 0) {
    // Saved at once, because later calls may overwrite errno before the message is built.
    int err = errno;
    guard->statvfs_failures.fetch_add(1);
    if (once(&fs->statvfs_failed_logged)) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "disk_statvfs_failed",
                         "[disk] statvfs(%s) failed: %s; keeping the last free-space verdict for this filesystem "
                         "(logged once)\n",
                         fs->path, strerror(err));
    }
    return;
  }
  fs->free_bytes.exchange(free_bytes);
  fs->total_bytes.exchange(total);
  if (total == 0) {
    // Nothing to measure a reserve against: this filesystem can never be low.
    fs->reserve_bytes.exchange(0);
    fs->low.exchange(0);
    fs->critical.exchange(0);
    fs->exhausted.exchange(0);
    if (once(&fs->size_unknown_logged)) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "disk_size_unknown",
                         "[disk] %s reports no filesystem size: its free space cannot be watched, so a full disk "
                         "there is NOT caught before it happens. Put data on a filesystem that reports its size\n",
                         fs->path);
    }
    return;
  }
  uint64_t burst = fs->burst_bytes.load();
  uint64_t wanted = 0;
  uint64_t reserve = reserve_of(guard->min_free_pct, guard->min_free_bytes, burst, guard->burst_margin, total, &wanted);
  if (wanted != reserve && once(&fs->capped_logged)) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "disk_reserve_capped",
                       "[disk] %s: the filesystem holds %llu MiB, too small for the %llu MiB reserve this node wants "
                       "(disk_min_free_bytes=%llu MiB, %u%% of the fs, measured checkpoint burst %llu MiB x 2 + %llu "
                       "MiB); reserving half of it (%llu MiB) instead. New transfers are refused below that: this "
                       "filesystem is too small for this node's load. Logged once\n",
                       fs->path, mib(total), mib(wanted), mib(guard->min_free_bytes), guard->min_free_pct, mib(burst),
                       mib(guard->burst_margin), mib(reserve));
  }
  // Once low, free space must climb an eighth above the reserve before the verdict clears.
  bool was_low = fs->low.load() != 0;
  // The gap stops the verdict flapping around the limit. With an 80 GiB reserve, low starts under
  // 80 and clears at 90, so 85 GiB is low only if it was low before.
  bool low = free_bytes < reserve || (was_low && free_bytes < reserve + reserve / 8);
  fs->reserve_bytes.exchange(reserve);
  fs->low.exchange(low ? 1 : 0);
  // The two harsher verdicts have no such gap: with the same reserve they hold under 40 and 20 GiB
  // and clear as soon as space is back.
  fs->critical.exchange(free_bytes < reserve / 2 ? 1 : 0);
  fs->exhausted.exchange(free_bytes < reserve / 4 ? 1 : 0);
}

// Samples if due and answers the aggregate verdict; 0 for a missing or disabled guard.
int verdict(DiskGuard* guard, std::atomic<uint32_t> DiskGuard::*any) {
  // The member pointer selects which combined flag to answer, so the three public queries share
  // one path through the poll.
  if (guard == nullptr || guard->enabled == 0) return 0;
  ledger_disk_guard_poll(guard, 0);
  return (guard->*any).load() != 0 ? 1 : 0;
}

}  // namespace

std::atomic<DiskGuardStatvfsHook> ledger_disk_guard_statvfs_hook{nullptr};

void ledger_disk_guard_set_statvfs_hook(DiskGuardStatvfsHook hook) { ledger_disk_guard_statvfs_hook.store(hook); }

void ledger_disk_guard_init(DiskGuard* guard, uint32_t min_free_pct, uint64_t min_free_bytes) {
  if (guard == nullptr) return;
  guard->fs_count.store(0);
  guard->min_free_pct = min_free_pct > DISK_GUARD_MAX_PCT ? DISK_GUARD_MAX_PCT : min_free_pct;
  guard->min_free_bytes = min_free_bytes;
  guard->enabled = min_free_pct != 0 || min_free_bytes != 0 ? 1 : 0;
  // Init clears the margin, so an owner that sets it before this call loses it.
  guard->burst_margin = 0;
  for (DiskGuardFs& fs : guard->fs) {
    memset(fs.path, 0, sizeof fs.path);
    fs.dev = 0;
    fs.free_bytes.store(0);
    fs.total_bytes.store(0);
    fs.reserve_bytes.store(0);
    fs.burst_bytes.store(0);
    fs.low.store(0);
    fs.critical.store(0);
    fs.exhausted.store(0);
    fs.size_unknown_logged.store(0);
    fs.capped_logged.store(0);
    fs.statvfs_failed_logged.store(0);
  }
  // Zero means never sampled, which lets the first unforced poll through without waiting for the
  // interval.
  guard->last_poll_ns.store(0);
  guard->any_low.store(0);
  guard->any_critical.store(0);
  guard->any_exhausted.store(0);
  guard->tightest.store(0);
  guard->polls.store(0);
  guard->statvfs_failures.store(0);
}

int ledger_disk_guard_add(DiskGuard* guard, const char* path) {
  if (guard == nullptr || path == nullptr || path[0] == 0) return -1;
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  uint32_t n = guard->fs_count.load();
  // Devices are compared rather than paths, so two directories on one filesystem share an entry.
  // The search comes before the capacity check, so a known device succeeds even when the table is
  // full.
  for (uint32_t i = 0; i < n; i++)
    if (guard->fs[i].dev == uint64_t(st.st_dev)) return 0;
  if (n >= DISK_GUARD_MAX_FS) return -1;
  DiskGuardFs& fs = guard->fs[n];
  snprintf(fs.path, sizeof fs.path, "%s", path);
  fs.dev = uint64_t(st.st_dev);
  // The count is raised last, once path and device are filled in, so a reader that sees the new
  // count finds a complete entry.
  guard->fs_count.store(n + 1);
  return 0;
}

void ledger_disk_guard_poll(DiskGuard* guard, int force) {
  if (guard == nullptr || guard->enabled == 0) return;
  uint32_t n = guard->fs_count.load();
  if (n == 0) return;
  uint64_t now = ledger_mono_ns();
  // Zero is reserved for "never sampled", so a clock reading of 0 is moved to 1.
  if (now == 0) now = 1;
  if (force != 0) {
    // A forced poll also restarts the interval, so unforced callers reuse its results for the next
    // 250 ms.
    guard->last_poll_ns.exchange(now);
  } else {
    uint64_t last = guard->last_poll_ns.load();
    if (last != 0 && now - last < DISK_GUARD_POLL_NS) return;
    // One caller samples; the others go on with the verdicts of the last sample.
    if (!guard->last_poll_ns.compare_exchange_strong(last, now)) return;
  }
  guard->polls.fetch_add(1);
  // Totals are gathered in locals and published after the loop, so a concurrent query never sees
  // flags cleared halfway through a sample.
  uint32_t any_low = 0, any_critical = 0, any_exhausted = 0, tightest = 0;
  bool have_tightest = false;
  int64_t best_room = 0;
  for (uint32_t i = 0; i < n; i++) {
    DiskGuardFs* fs = &guard->fs[i];
    sample_one(guard, fs);
    // A filesystem that could not be read counts with the verdicts it kept.
    any_low |= fs->low.load();
    any_critical |= fs->critical.load();
    any_exhausted |= fs->exhausted.load();
    uint64_t reserve = fs->reserve_bytes.load();
    // Without a reserve there is no room to compare, so this entry cannot become the tightest.
    if (reserve == 0) continue;
    // Signed, because room goes negative below the reserve: 15 GiB free against 20 is -5 and ranks
    // tighter than 100 against 60, which is 40.
    int64_t room = int64_t(fs->free_bytes.load()) - int64_t(reserve);
    if (!have_tightest || room < best_room) {
      have_tightest = true;
      best_room = room;
      tightest = i;
    }
  }
  guard->any_low.exchange(any_low);
  guard->any_critical.exchange(any_critical);
  guard->any_exhausted.exchange(any_exhausted);
  guard->tightest.exchange(tightest);
}

int ledger_disk_guard_low(DiskGuard* guard) { return verdict(guard, &DiskGuard::any_low); }
int ledger_disk_guard_critical(DiskGuard* guard) { return verdict(guard, &DiskGuard::any_critical); }
int ledger_disk_guard_exhausted(DiskGuard* guard) { return verdict(guard, &DiskGuard::any_exhausted); }

const DiskGuardFs* ledger_disk_guard_tightest(DiskGuard* guard) {
  if (guard == nullptr) return nullptr;
  uint32_t n = guard->fs_count.load();
  if (n == 0) return nullptr;
  uint32_t i = guard->tightest.load();
  // The index is checked against the count, with the first entry as the fallback.
  return &guard->fs[i < n ? i : 0];
}

uint64_t ledger_disk_guard_reserve_for_path(const char* path, uint32_t min_free_pct, uint64_t min_free_bytes, int* ok) {
  if (ok != nullptr) *ok = 0;
  if (path == nullptr || path[0] == 0) return 0;
  uint64_t free_bytes = 0, total = 0;
  if (query_fs(path, &free_bytes, &total) != 0) return 0;
  if (ok != nullptr) *ok = 1;
  // Tested after the query, so *ok tells a reserve of 0 by configuration from a filesystem that
  // could not be read.
  if (min_free_pct == 0 && min_free_bytes == 0) return 0;
  uint32_t pct = min_free_pct > DISK_GUARD_MAX_PCT ? DISK_GUARD_MAX_PCT : min_free_pct;
  uint64_t wanted = 0;
  return reserve_of(pct, min_free_bytes, 0, 0, total, &wanted);
}

void ledger_disk_guard_sample(DiskGuard* guard, uint64_t out_free[DISK_GUARD_MAX_FS]) {
  if (out_free == nullptr) return;
  for (uint32_t i = 0; i < DISK_GUARD_MAX_FS; i++)
    out_free[i] = 0;
  if (guard == nullptr) return;
  // Forced, since a paced poll could leave figures up to 250 ms old. A filesystem whose query
  // fails contributes its last known free bytes.
  ledger_disk_guard_poll(guard, 1);
  uint32_t n = guard->fs_count.load();
  for (uint32_t i = 0; i < n && i < DISK_GUARD_MAX_FS; i++)
    out_free[i] = guard->fs[i].free_bytes.load();
}

void ledger_disk_guard_note_burst(DiskGuard* guard, const uint64_t free_before[DISK_GUARD_MAX_FS],
                                  const uint64_t free_after[DISK_GUARD_MAX_FS]) {
  if (guard == nullptr) return;
  if (guard->enabled != 0 && free_before != nullptr && free_after != nullptr) {
    uint32_t n = guard->fs_count.load();
    for (uint32_t i = 0; i < n && i < DISK_GUARD_MAX_FS; i++) {
      DiskGuardFs* fs = &guard->fs[i];
      // Space may have grown between the samples; that counts as 0 used instead of wrapping around
      // to a huge number.
      uint64_t used = free_before[i] > free_after[i] ? free_before[i] - free_after[i] : 0;
      uint64_t old = fs->burst_bytes.load();
      // The burst decays by an eighth per checkpoint and jumps to any larger measurement.
      uint64_t burst = old - old / 8;
      // From an old burst of 800 MiB, 100 used gives 700 after decay, while 900 used gives 900.
      if (used > burst) burst = used;
      fs->burst_bytes.exchange(burst);
      // Compared with the old value before decay: after 800 MiB a new burst must exceed 1000 to be
      // logged, which keeps small changes quiet.
      if (burst > old + old / 4 && burst > DISK_GUARD_BURST_LOG_MIN) {
        ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "disk_reserve_burst",
                           "[disk] %s: a checkpoint took %llu MiB of free space at its peak; the reserve now keeps "
                           "at least 2 x that + %llu MiB\n",
                           fs->path, mib(used), mib(guard->burst_margin));
      }
    }
  }
  // Sampling right away puts the new burst into the reserve without waiting for the interval; it
  // also runs when an array was missing.
  ledger_disk_guard_poll(guard, 1);
}
