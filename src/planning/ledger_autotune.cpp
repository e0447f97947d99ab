// Device autotune: freshness of the data and WAL directories, the probe decision and the pending marker.
// Invariant: a directory is fresh only when it holds no store file; anything that cannot be examined counts as one;
// the marker exists from before a probe of a directory without a record until that record is written.
// Called by the configuration loader and by the daemon when it decides whether to probe the devices.
#include "planning/ledger_autotune.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/ledger_durable.h"

namespace {

constexpr const char* AUTOTUNE_STORE_NAMES[] = {
    "wal",
    "wal_archive",
    "segments",
    "indexes",
    "runtime",
    "dedup",
    "dedup_runs",
    "MANIFEST",
    "features.dat",
    "ledgers.dat",
    "sources.dat",
    "ledger_sources.dat",
    "currencies.dat",
    "synced_through.dat",
    "segment_highwater",
    "replay_hole",
    "watermark.log",
    "events.log",
    "audit.log",
    "export_leases.dat",
    "accounts",
    "genesis",
};
static_assert(sizeof(AUTOTUNE_STORE_NAMES) / sizeof(AUTOTUNE_STORE_NAMES[0]) == 22);

constexpr const char* AUTOTUNE_STORE_PREFIXES[] = {
    "state_snapshot.dat", "partition_idx", "accounts.", "cluster_", "identity_",     "chain_base", "install_",
    "checkpoint_mirror",  "prune.floor",   "dedup_",    "lane_",    "history_purge", "emit_",
};
static_assert(sizeof(AUTOTUNE_STORE_PREFIXES) / sizeof(AUTOTUNE_STORE_PREFIXES[0]) == 13);

struct DirHandle {
  DIR* dir = nullptr;
  explicit DirHandle(DIR* value) : dir(value) {}
  ~DirHandle() {
    if (dir != nullptr) closedir(dir);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

bool autotune_starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool autotune_is_store_entry(const char* name) {
  for (const char* store_name : AUTOTUNE_STORE_NAMES) {
    if (strcmp(name, store_name) == 0) return true;
  }
  for (const char* prefix : AUTOTUNE_STORE_PREFIXES) {
    if (autotune_starts_with(name, prefix)) return true;
  }
  return false;
}

bool autotune_is_empty_mark(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "lost+found") == 0;
}

// True when the store entry is a directory holding nothing but the marks (and, in runtime, the metrics
// snapshot files the daemon leaves even when no store was written). Anything unexaminable is content.
bool autotune_store_entry_empty(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* opened = fdopendir(fd);
  if (opened == nullptr) {
    close(fd);
    return false;
  }
  DirHandle dir(opened);
  const bool runtime = strcmp(name, "runtime") == 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir.dir);
    if (entry == nullptr) return errno == 0;
    if (autotune_is_empty_mark(entry->d_name)) continue;
    if (runtime && autotune_starts_with(entry->d_name, "metrics.json")) continue;
    return false;
  }
}

}  // namespace

int autotune_data_dir_fresh(const char* path) {
  if (path == nullptr) return -1;
  DirHandle dir(opendir(path));
  if (dir.dir == nullptr) return errno == ENOENT ? 1 : -1;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir.dir);
    if (entry == nullptr) return errno == 0 ? 1 : -1;
    if (!autotune_is_store_entry(entry->d_name)) continue;
    if (!autotune_store_entry_empty(dirfd(dir.dir), entry->d_name)) return 0;
  }
}

int autotune_wal_dir_fresh(const char* path) {
  if (path == nullptr) return -1;
  DirHandle dir(opendir(path));
  if (dir.dir == nullptr) return errno == ENOENT ? 1 : -1;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir.dir);
    if (entry == nullptr) return errno == 0 ? 1 : -1;
    const char* name = entry->d_name;
    if (autotune_is_empty_mark(name) || strcmp(name, ".autotune-probe.tmp") == 0 ||
        strcmp(name, ".autotune-probe-bg.tmp") == 0) {
      continue;
    }
    return 0;
  }
}

int autotune_want_probe(int reprobe_requested, int record_lacks_probe, int data_dir_fresh, int record_status,
                        int pending_present) {
  if (reprobe_requested) return 1;
  if (record_status == 0) return record_lacks_probe ? 1 : 0;
  if (record_status == -1) return (data_dir_fresh || pending_present) ? 1 : 0;
  return 0;
}

namespace {

constexpr const char AUTOTUNE_PENDING_TEXT[] = "the autotune probe ran here; its record is not written yet\n";
static_assert(sizeof(AUTOTUNE_PENDING_TEXT) - 1 == 59);

// "<data_dir>/autotune.pending" into out (1024 bytes); false (ENAMETOOLONG) when the path does not fit.
bool pending_path(const char* data_dir, char out[1024]) {
  int n = snprintf(out, 1024, "%s/%s", data_dir, AUTOTUNE_PENDING_NAME);
  if (n < 0 || n >= 1024) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

int autotune_pending_mark(const char* data_dir) {
  char path[1024];
  if (data_dir == nullptr || !pending_path(data_dir, path)) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int failed = ledger_write_full(fd, AUTOTUNE_PENDING_TEXT, sizeof(AUTOTUNE_PENDING_TEXT) - 1) != 0 ||
               ledger_sync_fd(fd, LEDGER_SYNC_FSYNC) != 0;
  int e = errno;
  if (close(fd) != 0 && !failed) {
    failed = 1;
    e = errno;
  }
  if (!failed && ledger_fsync_dir(data_dir) != 0) {
    failed = 1;
    e = errno;
  }
  if (failed) {
    unlink(path);
    errno = e;
    return -1;
  }
  return 0;
}

int autotune_pending_present(const char* data_dir) {
  char path[1024];
  if (data_dir == nullptr || !pending_path(data_dir, path)) return 0;
  return access(path, F_OK) == 0 ? 1 : 0;
}

void autotune_pending_clear(const char* data_dir) {
  char path[1024];
  if (data_dir == nullptr || !pending_path(data_dir, path)) return;
  if (unlink(path) == 0) (void)ledger_fsync_dir(data_dir);
}
