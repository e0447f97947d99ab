// Deferred page-cache drops of checkpoint files: the list, the install-origin mark, the newest-reader pins and the
// flushes that drop what was deferred.
// Invariant: at most 8 distinct paths of under 512 bytes are listed; a path that names the live file (same inode)
// is never dropped, nor a newest-checkpoint file while a reader pins it. Flushes are serialised by their own
// mutex, taken before the list's. Callers: the snapshot and index writers (defer), the snapshot store's pin, the
// checkpoint end (flush) and the WAL reclaim thread (install flush).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "planning/ledger_io_internal.h"
#include "planning/ledger_io_stats.h"

namespace {

constexpr size_t DEFER_PATH_MAX = 512;
constexpr int DEFER_SLOTS = 8;
constexpr uint64_t DROP_CHUNK_BYTES = 64ULL << 20;
constexpr long DROP_CHUNK_PAUSE_NS = 200000;  // spreads a large drop out

struct IoDeferEntry {
  char path[DEFER_PATH_MAX];
  char live[DEFER_PATH_MAX];  // empty: no live file to compare with
  int install_origin;
  uint32_t site;
};

// Process-wide: the page cache is.
std::mutex g_defer_mutex;  // guards the list and the install-origin flag
IoDeferEntry g_defer[DEFER_SLOTS];
int g_defer_count = 0;
int g_defer_install_origin = 0;
std::mutex g_flush_mutex;  // serialises flushes; taken before g_defer_mutex
std::atomic<int64_t> g_newest_reader_pins{0};

void defer(const char* path, const char* live, uint32_t site) {
  std::lock_guard<std::mutex> guard(g_defer_mutex);
  for (int i = 0; i < g_defer_count; i++) {
    if (strcmp(g_defer[i].path, path) != 0) continue;
    // An ordinary defer of a path an install listed takes it out of the install group.
    if (g_defer_install_origin == 0) g_defer[i].install_origin = 0;
    return;
  }
  if (g_defer_count >= DEFER_SLOTS) return;
  IoDeferEntry& e = g_defer[g_defer_count++];
  memcpy(e.path, path, strlen(path) + 1);
  memcpy(e.live, live, strlen(live) + 1);
  e.install_origin = g_defer_install_origin;
  e.site = site;
}

void drop_one(const IoDeferEntry& e) {
  int fd = open(e.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  struct stat live_st;
  if (e.live[0] != 0 && stat(e.live, &live_st) == 0 && live_st.st_dev == st.st_dev && live_st.st_ino == st.st_ino) {
    close(fd);  // the path now names live data
    return;
  }
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  for (uint64_t off = 0; off < size;) {
    if (off != 0) {
      struct timespec pause{0, DROP_CHUNK_PAUSE_NS};
      (void)nanosleep(&pause, nullptr);
    }
    uint64_t len = std::min(DROP_CHUNK_BYTES, size - off);
    ledger_io_drop_test_observe(fd, off, len, e.site);
    if (posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_DONTNEED) == 0) {
      ledger_io_drop_note(e.site, len);
    }
    off += len;
  }
  close(fd);
}

// Moves the selected entries out of the list under its mutex, then drops them outside it.
void flush_selected(bool install_only) {
  IoDeferEntry work[DEFER_SLOTS];
  int n = 0;
  {
    std::lock_guard<std::mutex> guard(g_defer_mutex);
    int kept = 0;
    for (int i = 0; i < g_defer_count; i++) {
      if (!install_only || g_defer[i].install_origin != 0) {
        work[n++] = g_defer[i];
      } else {
        if (kept != i) g_defer[kept] = g_defer[i];
        kept++;
      }
    }
    g_defer_count = kept;
  }
  bool newest_pinned = g_newest_reader_pins.load() > 0;
  for (int i = 0; i < n; i++) {
    if (newest_pinned && work[i].site == IO_DROP_SITE_CHECKPOINT_NEWEST) continue;  // being read: discarded
    drop_one(work[i]);
  }
}

}  // namespace

void ledger_io_prev_drop_defer(const char* path, const char* live_path) {
  if (path == nullptr || path[0] == 0 || live_path == nullptr) return;
  if (strlen(path) >= DEFER_PATH_MAX || strlen(live_path) >= DEFER_PATH_MAX) return;
  defer(path, live_path, IO_DROP_SITE_CHECKPOINT_PREV);
}

void ledger_io_newest_drop_defer(const char* path) {
  if (path == nullptr || path[0] == 0 || strlen(path) >= DEFER_PATH_MAX) return;
  if (ledger_io_ckpt_drop_newest() == 0 || ledger_io_newest_scope_depth() == 0) return;
  defer(path, "", IO_DROP_SITE_CHECKPOINT_NEWEST);
}

void ledger_io_newest_reader_pin(int delta) { g_newest_reader_pins.fetch_add(delta); }

int64_t ledger_io_newest_reader_pins(void) { return g_newest_reader_pins.load(); }

void ledger_io_prev_drop_install_origin(int on) {
  std::lock_guard<std::mutex> guard(g_defer_mutex);
  g_defer_install_origin = on != 0 ? 1 : 0;
}

void ledger_io_prev_drop_flush(void) {
  std::lock_guard<std::mutex> flush(g_flush_mutex);
  flush_selected(false);
}

void ledger_io_prev_drop_flush_install(void) {
  std::unique_lock<std::mutex> flush(g_flush_mutex, std::try_to_lock);
  if (!flush.owns_lock()) return;  // never wait behind a checkpoint's flush
  flush_selected(true);
}

void ledger_io_prev_drop_test_hold_flush(int on) {
  if (on != 0) {
    g_flush_mutex.lock();
  } else {
    g_flush_mutex.unlock();
  }
}
