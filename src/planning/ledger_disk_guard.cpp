// The free-space guard and process memory figures (see ledger_disk_guard.h).
#include "planning/ledger_disk_guard.h"

#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

constexpr const char* COMPONENT = "storage";

std::atomic<DiskGuardStatvfsHook> g_statvfs_hook{nullptr};  // per process: it stands for the machine's filesystems

// Free and total bytes of the filesystem of path: 0, or -1 with errno.
int query_fs(const char* path, uint64_t* free_bytes, uint64_t* total_bytes) {
  DiskGuardStatvfsHook hook = g_statvfs_hook.load(std::memory_order_acquire);
  if (hook != nullptr) return hook(path, free_bytes, total_bytes);
  struct statvfs s {};
  if (statvfs(path, &s) != 0) return -1;
  uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  *free_bytes = uint64_t(s.f_bavail) * unit;
  *total_bytes = uint64_t(s.f_blocks) * unit;
  return 0;
}

// max(byte floor, pct of the size), at most half of the filesystem; *capped says whether the cap applied.
uint64_t reserve_of(uint32_t pct, uint64_t floor_bytes, uint64_t total, bool* capped) {
  uint64_t reserve = uint64_t(pct) * (total / 100);
  if (floor_bytes > reserve) reserve = floor_bytes;
  *capped = reserve > total / 2;
  return *capped ? total / 2 : reserve;
}

bool once(std::atomic<uint32_t>* flag) {
  uint32_t expected = 0;
  return flag->compare_exchange_strong(expected, 1);
}

void sample_one(DiskGuard* guard, DiskGuardFs* fs) {
  uint64_t free_bytes = 0, total = 0;
  if (query_fs(fs->path, &free_bytes, &total) != 0) {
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
  fs->free_bytes.store(free_bytes);
  fs->total_bytes.store(total);
  if (total == 0) {
    fs->reserve_bytes.store(0);
    fs->low.store(0);
    if (once(&fs->size_unknown_logged)) {
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "disk_size_unknown",
                         "[disk] %s reports no filesystem size: its free space cannot be watched, so a full disk "
                         "there is NOT caught before it happens. Put data on a filesystem that reports its size\n",
                         fs->path);
    }
    return;
  }
  bool capped = false;
  uint64_t wanted = 0;
  uint64_t reserve = reserve_of(guard->min_free_pct, guard->min_free_bytes, total, &capped);
  if (capped) {
    wanted = uint64_t(guard->min_free_pct) * (total / 100);
    if (guard->min_free_bytes > wanted) wanted = guard->min_free_bytes;
  }
  if (capped && once(&fs->capped_logged)) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "disk_reserve_capped",
                       "[disk] %s: the filesystem holds %llu MiB, too small for the %llu MiB reserve this node wants "
                       "(disk_min_free_bytes=%llu MiB, %u%% of the fs, measured checkpoint burst %llu MiB x 2 + %llu "
                       "MiB); reserving half of it (%llu MiB) instead. New transfers are refused below that: this "
                       "filesystem is too small for this node's load. Logged once\n",
                       fs->path, (unsigned long long)(total >> 20), (unsigned long long)(wanted >> 20),
                       (unsigned long long)(guard->min_free_bytes >> 20), guard->min_free_pct, 0ULL,
                       (unsigned long long)(guard->burst_margin >> 20), (unsigned long long)(reserve >> 20));
  }
  // Once low, free space must climb an eighth above the reserve before the verdict clears.
  bool was_low = fs->low.load() != 0;
  bool low = free_bytes < reserve || (was_low && free_bytes < reserve + reserve / 8);
  fs->reserve_bytes.store(reserve);
  fs->low.store(low ? 1 : 0);
}

}  // namespace

void ledger_disk_guard_set_statvfs_hook(DiskGuardStatvfsHook hook) { g_statvfs_hook.store(hook); }

void ledger_disk_guard_init(DiskGuard* guard, uint32_t min_free_pct, uint64_t min_free_bytes) {
  if (guard == nullptr) return;
  guard->fs_count.store(0);
  guard->min_free_pct = min_free_pct > DISK_GUARD_MAX_PCT ? DISK_GUARD_MAX_PCT : min_free_pct;
  guard->min_free_bytes = min_free_bytes;
  guard->enabled = min_free_pct != 0 || min_free_bytes != 0 ? 1 : 0;
  guard->burst_margin = 0;
  for (DiskGuardFs& fs : guard->fs) {
    memset(fs.path, 0, sizeof fs.path);
    fs.dev = 0;
    fs.free_bytes.store(0);
    fs.total_bytes.store(0);
    fs.reserve_bytes.store(0);
    fs.low.store(0);
    fs.size_unknown_logged.store(0);
    fs.capped_logged.store(0);
    fs.statvfs_failed_logged.store(0);
  }
  guard->last_poll_ns.store(0);
  guard->any_low.store(0);
  guard->tightest.store(0);
  guard->polls.store(0);
  guard->statvfs_failures.store(0);
}

int ledger_disk_guard_add(DiskGuard* guard, const char* path) {
  if (guard == nullptr || path == nullptr || path[0] == 0) return -1;
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  uint32_t n = guard->fs_count.load();
  for (uint32_t i = 0; i < n; i++)
    if (guard->fs[i].dev == uint64_t(st.st_dev)) return 0;
  if (n >= DISK_GUARD_MAX_FS) return -1;
  DiskGuardFs& fs = guard->fs[n];
  snprintf(fs.path, sizeof fs.path, "%s", path);
  fs.dev = uint64_t(st.st_dev);
  guard->fs_count.store(n + 1);
  return 0;
}

void ledger_disk_guard_poll(DiskGuard* guard, int force) {
  if (guard == nullptr || guard->enabled == 0) return;
  uint32_t n = guard->fs_count.load();
  if (n == 0) return;
  uint64_t now = ledger_mono_ns();
  if (now == 0) now = 1;
  if (force != 0) {
    guard->last_poll_ns.store(now);
  } else {
    uint64_t last = guard->last_poll_ns.load();
    if (last != 0 && now - last < DISK_GUARD_POLL_NS) return;
    // One caller samples; the others go on with the verdicts of the last sample.
    if (!guard->last_poll_ns.compare_exchange_strong(last, now)) return;
  }
  guard->polls.fetch_add(1);
  uint32_t any_low = 0, tightest = 0;
  bool have_tightest = false;
  int64_t best_room = 0;
  for (uint32_t i = 0; i < n; i++) {
    DiskGuardFs* fs = &guard->fs[i];
    sample_one(guard, fs);
    any_low |= fs->low.load();
    uint64_t reserve = fs->reserve_bytes.load();
    if (reserve == 0) continue;
    int64_t room = int64_t(fs->free_bytes.load()) - int64_t(reserve);
    if (!have_tightest || room < best_room) {
      have_tightest = true;
      best_room = room;
      tightest = i;
    }
  }
  guard->any_low.store(any_low);
  guard->tightest.store(tightest);
}

int ledger_disk_guard_low(DiskGuard* guard) {
  if (guard == nullptr || guard->enabled == 0) return 0;
  ledger_disk_guard_poll(guard, 0);
  return guard->any_low.load() != 0 ? 1 : 0;
}

int ledger_disk_guard_tightest(DiskGuard* guard, DiskGuardTightest* out) {
  if (out != nullptr) *out = DiskGuardTightest{};
  if (guard == nullptr) return 0;
  uint32_t n = guard->fs_count.load();
  if (n == 0) return 0;
  uint32_t i = guard->tightest.load();
  if (i >= n) i = 0;
  if (out != nullptr) {
    const DiskGuardFs& fs = guard->fs[i];
    out->free_bytes = fs.free_bytes.load();
    out->reserve_bytes = fs.reserve_bytes.load();
    out->total_bytes = fs.total_bytes.load();
    out->path = fs.path;
  }
  return 1;
}

uint64_t ledger_disk_guard_reserve_for_path(const char* path, uint32_t min_free_pct, uint64_t min_free_bytes, int* ok) {
  if (ok != nullptr) *ok = 0;
  if (path == nullptr || path[0] == 0) return 0;
  uint64_t free_bytes = 0, total = 0;
  if (query_fs(path, &free_bytes, &total) != 0) return 0;
  if (ok != nullptr) *ok = 1;
  if (min_free_pct == 0 && min_free_bytes == 0) return 0;
  bool capped = false;
  uint32_t pct = min_free_pct > DISK_GUARD_MAX_PCT ? DISK_GUARD_MAX_PCT : min_free_pct;
  return reserve_of(pct, min_free_bytes, total, &capped);
}

void ledger_disk_guard_sample(DiskGuard* guard, DiskGuardSample* out) {
  if (out == nullptr) return;
  *out = DiskGuardSample{};
  if (guard == nullptr || guard->enabled == 0) return;
  ledger_disk_guard_poll(guard, 1);
  uint32_t n = guard->fs_count.load();
  for (uint32_t i = 0; i < n; i++) {
    uint64_t free_bytes = guard->fs[i].free_bytes.load();
    if (out->count == 0 || free_bytes < out->least_free_bytes) out->least_free_bytes = free_bytes;
    out->count++;
  }
}

void ledger_disk_guard_note_burst(DiskGuard* guard, const DiskGuardSample* start, const DiskGuardSample* end) {
  // TODO: the reserve that follows a checkpoint's measured burst comes with the rest of capacity planning.
  (void)start;
  (void)end;
  if (guard != nullptr && guard->enabled != 0) ledger_disk_guard_poll(guard, 1);
}

uint64_t ledger_process_anon_bytes(void) {
  FILE* f = fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "RssAnon:", 8) == 0) {
      if (sscanf(line + 8, "%llu", &kib) != 1) kib = 0;
      break;
    }
  }
  fclose(f);
  return uint64_t(kib) * 1024;
}

uint64_t ledger_process_heap_free_bytes(void) {
  struct mallinfo2 m = mallinfo2();
  return uint64_t(m.fordblks);
}
