// The commit record cluster_commit.meta beside the WAL: its 160-byte codec, the writer thread "odb-cmeta" that
// coalesces commit advances into one in-place write, the direct writes, the boot reader and the move from the data
// directory. Invariant: a persist answers 0 only once a synced record covers its position, and the record on disk
// only moves forward: every write holds the process-wide write mutex and writes the newest target.
// Callers: cluster_init, start and stop; commit tracking (persist); boot recovery (load, write_at); engine open.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

constexpr const char* COMPONENT = "cluster";
constexpr size_t RECORD_WAL_DIR_MAX = 263;        // the WAL directory's longest accepted path
constexpr size_t RECORD_OLD_PATH_MAX = 287;       // the data-directory copy's longest accepted path
constexpr size_t MKDIRS_PATH_MAX = 511;           // commit_meta_mkdirs refuses 512 characters and more
constexpr size_t MIGRATE_READ_MAX = 4096;         // a record file this long or longer is no record
constexpr uint64_t IDLE_TURN_NS = 1000000000ULL;  // an idle writer re-checks at least every second
constexpr uint64_t WAIT_TURN_NS = 100000000ULL;   // a waiter re-checks its conditions at least every 100 ms
constexpr uint64_t RETRY_PAUSE_NS = 10000000ULL;  // the writer's pause after a failed write before it retries
static_assert(CLUSTER_COMMIT_META_OFF_SEQ == 8 && CLUSTER_COMMIT_META_OFF_TERM == 16);
static_assert(CLUSTER_COMMIT_META_OFF_LANES == 24 && CLUSTER_COMMIT_META_OFF_LANE_FLAG == 152);
static_assert(CLUSTER_COMMIT_META_SIZE == 160);
static_assert(RECORD_WAL_DIR_MAX + 1 + 19 < CLUSTER_PATH_BYTES,
              "the record path beside the WAL fits the state's field");

// Serialises every write of the record in the process: the direct writes, and the thread's so that a fallback
// write racing it can never put an older position over a newer one (per process by design).
std::mutex g_direct_write_mutex;

// The fault switch (per process, set only by tests).
std::mutex g_fault_mutex;
std::atomic<uint8_t> g_fault_armed{0};
ClusterCommitMetaFaults g_faults{};
uint32_t g_fault_writes = 0, g_fault_syncs = 0;

// The armed rule's errno for the next write (ENOSPC, EIO), or 0.
int fault_next_write() {
  if (g_fault_armed.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  uint32_t n = ++g_fault_writes;
  if (g_faults.write_fail_nth != 0 && n == g_faults.write_fail_nth) return ENOSPC;
  if (g_faults.write_fail_from != 0 && n >= g_faults.write_fail_from) return EIO;
  return 0;
}

bool fault_next_sync() {
  if (g_fault_armed.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  uint32_t n = ++g_fault_syncs;
  return (g_faults.sync_fail_nth != 0 && n == g_faults.sync_fail_nth) ||
         (g_faults.sync_fail_from != 0 && n >= g_faults.sync_fail_from);
}

// (seq, term) positions: by seq, then the larger term is newer.
bool newer(uint64_t seq, uint64_t term, uint64_t than_seq, uint64_t than_term) {
  return seq > than_seq || (seq == than_seq && term > than_term);
}

// Waits on the condition until at most deadline_ns (CLOCK_MONOTONIC); the mutex is held.
void wait_until(ClusterState* c, uint64_t deadline_ns) {
  struct timespec ts;
  ts.tv_sec = time_t(deadline_ns / 1000000000ULL);
  ts.tv_nsec = long(deadline_ns % 1000000000ULL);
  cluster_cond_timedwait_cancel_safe(&c->commit_meta_cond, &c->commit_meta_mutex, &ts);
}

// Under the mutex: the target is ahead of the persisted position.
bool target_ahead(const ClusterState* c) {
  return newer(c->commit_meta_target_seq.load(), c->commit_meta_target_term, c->commit_meta_persisted_seq.load(),
               c->commit_meta_persisted_term);
}

// Under the mutex: raises the target to (seq, term) when newer and wakes the writer.
void raise_target_locked(ClusterState* c, uint64_t seq, uint64_t term) {
  if (newer(seq, term, c->commit_meta_target_seq.load(), c->commit_meta_target_term)) {
    c->commit_meta_target_seq.store(seq);
    c->commit_meta_target_term = term;
  }
  pthread_cond_broadcast(&c->commit_meta_cond);
}

// The per-lane committed high-water for the record's lane array, when boot seeded it.
bool seeded_lanes(const ClusterState* c, uint64_t* lanes) {
  if (!c->lane_committed_seeded.load()) return false;
  for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
    lanes[lane] = c->lane_committed_hw[lane].load();
  return true;
}

// The errno a failure reports: its own, or EIO when it left none.
int failure_errno() { return errno != 0 ? errno : EIO; }

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Opens the record for writing (created with mode 0644): the descriptor, and whether the file was empty before.
int open_record(const char* path, bool* fresh) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  *fresh = st.st_size == 0;
  return fd;
}

// One write on fd; a file that was empty before it also gets its name made durable.
int write_record(int fd, const char* path, bool fresh, uint64_t seq, uint64_t term, const uint64_t* lanes) {
  if (cluster_write_commit_state_fd(fd, seq, term, lanes) != 0) return -1;
  return fresh ? ledger_durable_fsync_parent_dir(path) : 0;
}

// A whole small file into buf (at most MIGRATE_READ_MAX - 1 bytes): 0 with its length, -1 with errno (EFBIG for a
// file that does not fit).
int read_small(const char* path, uint8_t* buf, size_t* len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = ledger_read_full(fd, buf, MIGRATE_READ_MAX);
  close_keeping_errno(fd);
  if (got < 0) return -1;
  if (size_t(got) >= MIGRATE_READ_MAX) {
    errno = EFBIG;
    return -1;
  }
  *len = size_t(got);
  return 0;
}

// The directory that holds path ("." for a bare name, "/" for an entry of the root).
void parent_dir(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(out, size, ".");
  } else if (slash == path) {
    snprintf(out, size, "/");
  } else {
    snprintf(out, size, "%.*s", int(slash - path), path);
  }
}

// One writer step of (seq, term) or the newer target, under the process-wide write mutex. *wrote tells whether it
// wrote (0 with nothing written: the record already covered it).
int persist_target_impl(ClusterState* c, int* fd, uint64_t seq, uint64_t term, bool* wrote) {
  *wrote = false;
  std::lock_guard<std::mutex> writes(g_direct_write_mutex);
  pthread_mutex_lock(&c->commit_meta_mutex);
  if (newer(c->commit_meta_target_seq.load(), c->commit_meta_target_term, seq, term)) {
    seq = c->commit_meta_target_seq.load();
    term = c->commit_meta_target_term;
  }
  bool covered = !newer(seq, term, c->commit_meta_persisted_seq.load(), c->commit_meta_persisted_term);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (covered) return 0;
  uint64_t lanes[CLUSTER_LANES];
  bool have_lanes = seeded_lanes(c, lanes);
  errno = 0;
  bool fresh = false;
  if (*fd < 0) *fd = open_record(c->commit_meta_path, &fresh);
  int rc = *fd >= 0 ? write_record(*fd, c->commit_meta_path, fresh, seq, term, have_lanes ? lanes : nullptr) : -1;
  int err = rc != 0 ? failure_errno() : 0;
  if (rc != 0 && *fd >= 0) {
    close(*fd);
    *fd = -1;
  }
  pthread_mutex_lock(&c->commit_meta_mutex);
  if (rc == 0) {
    if (newer(seq, term, c->commit_meta_persisted_seq.load(), c->commit_meta_persisted_term)) {
      c->commit_meta_persisted_seq.store(seq);
      c->commit_meta_persisted_term = term;
    }
    c->commit_meta_error.store(0);
    c->commit_meta_writes_total.fetch_add(1);
    *wrote = true;
  } else {
    c->commit_meta_error.store(err);
    c->commit_meta_error_gen++;
  }
  pthread_cond_broadcast(&c->commit_meta_cond);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  errno = err;
  return rc;
}

// The fallback of a persist: writes the newest target directly unless something covered (seq, term) meanwhile.
int persist_fallback(ClusterState* c, uint64_t seq, uint64_t term) {
  std::lock_guard<std::mutex> writes(g_direct_write_mutex);
  pthread_mutex_lock(&c->commit_meta_mutex);
  bool covered = !newer(seq, term, c->commit_meta_persisted_seq.load(), c->commit_meta_persisted_term);
  uint64_t target_seq = c->commit_meta_target_seq.load(), target_term = c->commit_meta_target_term;
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (covered) return 0;
  // The target is at least (seq, term): the request raised it first.
  if (cluster_persist_commit_state_direct(c, target_seq, target_term) != 0) return -1;
  pthread_mutex_lock(&c->commit_meta_mutex);
  if (newer(target_seq, target_term, c->commit_meta_persisted_seq.load(), c->commit_meta_persisted_term)) {
    c->commit_meta_persisted_seq.store(target_seq);
    c->commit_meta_persisted_term = target_term;
  }
  c->commit_meta_error.store(0);
  pthread_cond_broadcast(&c->commit_meta_cond);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The record's bytes.

void cluster_commit_meta_encode(const ClusterCommitMeta* meta, uint8_t out[CLUSTER_COMMIT_META_SIZE]) {
  memset(out, 0, CLUSTER_COMMIT_META_SIZE);
  put_u64le(out + CLUSTER_COMMIT_META_OFF_MAGIC, CLUSTER_COMMIT_META_MAGIC);
  put_u64le(out + CLUSTER_COMMIT_META_OFF_SEQ, meta->seq);
  put_u64le(out + CLUSTER_COMMIT_META_OFF_TERM, meta->term);
  if (meta->lanes_present != 0) {
    for (uint32_t lane = 0; lane < CLUSTER_LANES; lane++)
      put_u64le(out + CLUSTER_COMMIT_META_OFF_LANES + 8 * lane, meta->lanes[lane]);
  }
  put_u32le(out + CLUSTER_COMMIT_META_OFF_LANE_FLAG, meta->lanes_present != 0 ? 1 : 0);
  put_u32le(out + CLUSTER_COMMIT_META_OFF_CRC, wal_crc32(out, CLUSTER_COMMIT_META_SIZE));
}

int cluster_commit_meta_decode(const uint8_t* in, size_t len, ClusterCommitMeta* out, uint64_t* magic) {
  if (in == nullptr || len < CLUSTER_COMMIT_META_MIN_BYTES) return -1;
  uint64_t first = get_u64le(in + CLUSTER_COMMIT_META_OFF_MAGIC);
  if (first == CLUSTER_COMMIT_META_MAGIC_V1 || first == CLUSTER_COMMIT_META_MAGIC_V2) {
    if (magic != nullptr) *magic = first;
    return -2;
  }
  if (first != CLUSTER_COMMIT_META_MAGIC || len < CLUSTER_COMMIT_META_SIZE) return -1;
  uint8_t copy[CLUSTER_COMMIT_META_SIZE];
  memcpy(copy, in, sizeof(copy));
  put_u32le(copy + CLUSTER_COMMIT_META_OFF_CRC, 0);
  if (wal_crc32(copy, sizeof(copy)) != get_u32le(in + CLUSTER_COMMIT_META_OFF_CRC)) return -1;
  uint32_t flag = get_u32le(in + CLUSTER_COMMIT_META_OFF_LANE_FLAG);
  if (flag > 1) return -1;
  if (out != nullptr) {
    *out = ClusterCommitMeta{};
    out->seq = get_u64le(in + CLUSTER_COMMIT_META_OFF_SEQ);
    out->term = get_u64le(in + CLUSTER_COMMIT_META_OFF_TERM);
    out->lanes_present = uint8_t(flag);
    for (uint32_t lane = 0; flag == 1 && lane < CLUSTER_LANES; lane++)
      out->lanes[lane] = get_u64le(in + CLUSTER_COMMIT_META_OFF_LANES + 8 * lane);
  }
  if (magic != nullptr) *magic = first;
  return 0;
}

int cluster_write_commit_state_fd(int fd, uint64_t seq, uint64_t term, const uint64_t* lanes) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  ClusterCommitMeta meta{};
  meta.seq = seq;
  meta.term = term;
  if (lanes != nullptr) {
    meta.lanes_present = 1;
    memcpy(meta.lanes, lanes, sizeof(meta.lanes));
  }
  uint8_t record[CLUSTER_COMMIT_META_SIZE];
  cluster_commit_meta_encode(&meta, record);
  if (int err = fault_next_write(); err != 0) {
    errno = err;
    return -1;
  }
  ssize_t n;
  do {
    n = pwrite(fd, record, sizeof(record), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (size_t(n) != sizeof(record)) {
    errno = EIO;  // a short write leaves a record no reader trusts
    return -1;
  }
  if (fault_next_sync()) {
    errno = EIO;
    return -1;
  }
  return ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);
}

// ---------------------------------------------------------------------------------------------------------------
// Persisting: the hand-off to the writer, its thread, and the direct writes.

int cluster_persist_commit_state(ClusterState* c, uint64_t seq, uint64_t term) {
  if (c == nullptr || c->commit_meta_sync_ready == 0 || c->commit_meta_path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&c->commit_meta_mutex);
  raise_target_locked(c, seq, term);
  uint64_t generation = c->commit_meta_error_gen;
  // Bounded by the writer's progress: each turn waits at most WAIT_TURN_NS, and the writer either covers the
  // position, records a failure (bumping the generation) or leaves (clearing running) under this mutex.
  while (newer(seq, term, c->commit_meta_persisted_seq.load(), c->commit_meta_persisted_term)) {
    if (c->commit_meta_running == 0 || c->commit_meta_error.load() != 0 || c->commit_meta_error_gen != generation) {
      pthread_mutex_unlock(&c->commit_meta_mutex);
      return persist_fallback(c, seq, term);
    }
    wait_until(c, ledger_mono_ns() + WAIT_TURN_NS);
  }
  pthread_mutex_unlock(&c->commit_meta_mutex);
  return 0;
}

int cluster_commit_meta_request(ClusterState* c, uint64_t seq, uint64_t term) {
  if (c == nullptr || c->commit_meta_sync_ready == 0) return -1;
  pthread_mutex_lock(&c->commit_meta_mutex);
  raise_target_locked(c, seq, term);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  return 0;
}

int cluster_persist_commit_state_direct(ClusterState* c, uint64_t seq, uint64_t term) {
  if (c == nullptr || c->commit_meta_path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t lanes[CLUSTER_LANES];
  bool have_lanes = seeded_lanes(c, lanes);
  errno = 0;
  bool fresh = false;
  int fd = open_record(c->commit_meta_path, &fresh);
  if (fd < 0) return -1;
  int rc = write_record(fd, c->commit_meta_path, fresh, seq, term, have_lanes ? lanes : nullptr);
  if (rc != 0) errno = failure_errno();
  close_keeping_errno(fd);
  return rc;
}

int commit_meta_persist_target(ClusterState* c, int* fd, uint64_t seq, uint64_t term) {
  if (c == nullptr || fd == nullptr || c->commit_meta_sync_ready == 0) {
    errno = EINVAL;
    return -1;
  }
  bool wrote = false;
  return persist_target_impl(c, fd, seq, term, &wrote);
}

int cluster_commit_meta_window_done(uint64_t elapsed_us, uint32_t window_us, uint64_t wake_seq, uint64_t newest_seq,
                                    uint32_t max_batches) {
  if (window_us == 0 || elapsed_us >= window_us) return 1;
  uint32_t limit = max_batches > 1 ? max_batches : 1;
  return limit > 1 && newest_seq >= wake_seq && newest_seq - wake_seq + 1 >= limit ? 1 : 0;
}

void* commit_meta_thread_fn(void* arg) {
  ClusterState* c = static_cast<ClusterState*>(arg);
  int fd = -1;
  pthread_mutex_lock(&c->commit_meta_mutex);
  // The loop ends with the stop flag: each wait is timed, and stop is re-read after every wake.
  for (;;) {
    while (!target_ahead(c) && c->commit_meta_stop == 0)
      wait_until(c, ledger_mono_ns() + IDLE_TURN_NS);
    if (!target_ahead(c)) break;  // stopping with nothing pending
    // Coalesce: keep absorbing advances until the window since the wake passed (or enough arrived, or stop).
    uint64_t wake_seq = c->commit_meta_target_seq.load();
    uint64_t wake_ns = ledger_mono_ns();
    uint64_t window_ns = uint64_t(c->commit_meta_batch_window_us) * 1000;
    while (c->commit_meta_stop == 0 &&
           cluster_commit_meta_window_done((ledger_mono_ns() - wake_ns) / 1000, c->commit_meta_batch_window_us,
                                           wake_seq, c->commit_meta_target_seq.load(),
                                           c->commit_meta_max_batches) == 0) {
      wait_until(c, wake_ns + window_ns);
    }
    uint64_t seq = c->commit_meta_target_seq.load(), term = c->commit_meta_target_term;
    pthread_mutex_unlock(&c->commit_meta_mutex);
    bool wrote = false;
    int rc = persist_target_impl(c, &fd, seq, term, &wrote);
    pthread_mutex_lock(&c->commit_meta_mutex);
    if (rc == 0) continue;
    if (c->commit_meta_stop != 0) break;
    // A failing disk is not retried in a spin: the waiters already fell back to direct writes.
    uint64_t resume_ns = ledger_mono_ns() + RETRY_PAUSE_NS;
    while (c->commit_meta_stop == 0 && ledger_mono_ns() < resume_ns)
      wait_until(c, resume_ns);
  }
  c->commit_meta_running = 0;
  pthread_cond_broadcast(&c->commit_meta_cond);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (fd >= 0) close(fd);
  return nullptr;
}

void cluster_mark_commit_meta_fault(ClusterState* c) {
  if (c == nullptr || c->sync_ready == 0) return;
  int err = c->commit_meta_error.load();
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "commit_meta_fault",
                     "[cluster] ERROR: the commit record %s could not be written (%s): stepping down, and neither "
                     "voting nor leading until restart\n",
                     c->commit_meta_path, strerror(err != 0 ? err : EIO));
  cluster_lock(c, __LINE__);
  cluster_mark_raft_meta_fault_locked(c);
  cluster_unlock(c);
}

int cluster_commit_meta_fault_active(ClusterState* c) {
  return c != nullptr && c->commit_meta_error.load() != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading the record.

int cluster_load_commit_state_ex(ClusterState* c, uint64_t* seq, uint64_t* term, uint64_t lanes[CLUSTER_LANES],
                                 uint8_t* present) {
  if (seq != nullptr) *seq = 0;
  if (term != nullptr) *term = 0;
  if (lanes != nullptr) memset(lanes, 0, sizeof(uint64_t) * CLUSTER_LANES);
  if (present != nullptr) *present = 0;
  if (c == nullptr || c->commit_meta_path[0] == 0) return -1;
  int fd = open(c->commit_meta_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t record[CLUSTER_COMMIT_META_SIZE];
  ssize_t got = ledger_read_full(fd, record, sizeof(record));
  close(fd);
  if (got < 0) return -1;
  ClusterCommitMeta meta{};
  uint64_t magic = 0;
  int rc = cluster_commit_meta_decode(record, size_t(got), &meta, &magic);
  if (rc == -2) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_format_refused",
                       "[cluster] FATAL: %s has magic 0x%016llx; this build reads commit records with magic "
                       "0x%016llx (v3) only. Recreate the store, or wipe this node and re-seed it from a peer\n",
                       c->commit_meta_path, (unsigned long long)magic, (unsigned long long)CLUSTER_COMMIT_META_MAGIC);
    return -2;
  }
  if (rc != 0) return -1;
  if (seq != nullptr) *seq = meta.seq;
  if (term != nullptr) *term = meta.term;
  if (meta.lanes_present != 0) {
    if (lanes != nullptr) memcpy(lanes, meta.lanes, sizeof(meta.lanes));
    if (present != nullptr) *present = 1;
  }
  return 0;
}

int cluster_load_commit_state(ClusterState* c, uint64_t* seq, uint64_t* term) {
  return cluster_load_commit_state_ex(c, seq, term, nullptr, nullptr);
}

int cluster_commit_meta_probe_unsupported(const char* path, uint64_t* magic) {
  if (path == nullptr || path[0] == 0) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint8_t head[CLUSTER_COMMIT_META_MIN_BYTES];
  ssize_t got = ledger_read_full(fd, head, sizeof(head));
  close(fd);
  if (got != ssize_t(sizeof(head))) return 0;
  uint64_t first = get_u64le(head);
  if (first != CLUSTER_COMMIT_META_MAGIC_V1 && first != CLUSTER_COMMIT_META_MAGIC_V2) return 0;
  if (magic != nullptr) *magic = first;
  return 1;
}

int cluster_commit_meta_write_at(const char* path, uint64_t seq, uint64_t term) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  bool fresh = false;
  int fd = open_record(path, &fresh);
  if (fd < 0) {
    errno = failure_errno();
    return -1;
  }
  int rc = write_record(fd, path, fresh, seq, term, nullptr);
  if (rc != 0) errno = failure_errno();
  close_keeping_errno(fd);
  return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// Where the record lives: directories and the move from the data directory.

int commit_meta_mkdirs(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  size_t len = strlen(path);
  if (len > MKDIRS_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char prefix[MKDIRS_PATH_MAX + 1];
  memcpy(prefix, path, len + 1);
  // Each '/' after the first character ends one ancestor; the whole path is the last.
  for (size_t i = 1; i <= len; i++) {
    if (prefix[i] != '/' && prefix[i] != 0) continue;
    char saved = prefix[i];
    prefix[i] = 0;
    if (mkdir(prefix, 0755) != 0 && errno != EEXIST) return -1;
    prefix[i] = saved;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;  // something else holds the directory's name
    return -1;
  }
  return 0;
}

namespace {

// Step 3 of the move: the bytes into "<new>.tmp", synced, renamed over new and the name made durable.
int publish_copy(const char* new_path, const uint8_t* bytes, size_t len) {
  char tmp[MKDIRS_PATH_MAX + 8];
  int n = snprintf(tmp, sizeof(tmp), "%s.tmp", new_path);
  if (n < 0 || size_t(n) >= sizeof(tmp)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = ledger_write_full(fd, bytes, len);
  if (rc == 0) rc = ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);
  if (close(fd) != 0 && rc == 0) rc = -1;
  if (rc == 0) rc = rename(tmp, new_path);
  if (rc == 0) rc = ledger_durable_fsync_parent_dir(new_path);
  if (rc != 0) {
    int saved = failure_errno();
    (void)unlink(tmp);  // gone already when the rename went through
    errno = saved;
  }
  return rc;
}

}  // namespace

int cluster_commit_meta_migrate(const char* old_path, const char* new_path) {
  if (old_path == nullptr || new_path == nullptr || old_path[0] == 0 || new_path[0] == 0) return 0;
  if (strcmp(old_path, new_path) == 0) return 0;
  struct stat st;
  if (lstat(old_path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  uint8_t old_bytes[MIGRATE_READ_MAX], new_bytes[MIGRATE_READ_MAX];
  size_t old_len = 0, new_len = 0;
  if (read_small(old_path, old_bytes, &old_len) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                       "[cluster] FATAL: cannot read the commit record at its old location %s (%s); nothing was "
                       "moved\n",
                       old_path, strerror(errno));
    return -1;
  }
  bool finished_interrupted = false;
  if (lstat(new_path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    char dir[MKDIRS_PATH_MAX + 1];
    parent_dir(new_path, dir, sizeof(dir));
    if (commit_meta_mkdirs(dir) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                         "[cluster] FATAL: cannot create %s for the commit record (%s); the record stays at %s\n", dir,
                         strerror(errno), old_path);
      return -1;
    }
    if (publish_copy(new_path, old_bytes, old_len) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                         "[cluster] FATAL: could not move the commit record %s -> %s (%s); the old location stays "
                         "authoritative, retry after fixing the cause\n",
                         old_path, new_path, strerror(errno));
      return -1;
    }
  } else {
    if (read_small(new_path, new_bytes, &new_len) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                         "[cluster] FATAL: cannot read the commit record %s (%s) to compare it with the old-location "
                         "copy %s; nothing was changed\n",
                         new_path, strerror(errno), old_path);
      return -1;
    }
    if (new_len != old_len || memcmp(new_bytes, old_bytes, old_len) != 0) {
      ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_location_conflict",
                         "[cluster] FATAL: two DIFFERENT commit records exist: %s (current location, beside the WAL) "
                         "and %s (the pre-0.0.1-preview location in data_dir). One was written by something other "
                         "than this build's migration -- an older binary run against this directory, or a partial "
                         "restore. Refusing to open rather than guess which floor is true. Nothing was modified. Keep "
                         "the one that belongs to this WAL and remove the other, or re-seed the node from a peer\n",
                         new_path, old_path);
      errno = EEXIST;
      return -1;
    }
    finished_interrupted = true;  // a move a crash cut short after its rename
  }
  if (unlink(old_path) != 0 && errno != ENOENT) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                       "[cluster] FATAL: the commit record is now at %s but the old copy %s could not be removed (%s); "
                       "remove it once %s is confirmed\n",
                       new_path, old_path, strerror(errno), new_path);
    return -1;
  }
  if (ledger_durable_fsync_parent_dir(old_path) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_migrate_failed",
                       "[cluster] FATAL: removed the old commit record %s but could not make its directory durable "
                       "(%s)\n",
                       old_path, strerror(errno));
    return -1;
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "commit_meta_migrated",
                     "[cluster] commit record moved beside the WAL: %s -> %s (%zu bytes%s)\n", old_path, new_path,
                     old_len, finished_interrupted ? "; finished a move a crash interrupted" : "");
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// The lifecycle: cluster_init's steps, the thread's start and stop, the mutex and condition.

int cluster_commit_meta_init(ClusterState* c, const NodeConfig* cfg) {
  if (c == nullptr || cfg == nullptr) return -1;
  c->commit_meta_path[0] = 0;
  c->commit_meta_batch_window_us = cfg->commit_meta_batch_window_us;
  c->commit_meta_max_batches = cfg->wal_group_max_batches;
  char wal_dir[CLUSTER_PATH_BYTES];
  char old_path[CLUSTER_PATH_BYTES];
  int n = cfg->wal_dir[0] != 0 ? snprintf(wal_dir, sizeof(wal_dir), "%s", cfg->wal_dir)
                               : snprintf(wal_dir, sizeof(wal_dir), "%s/wal", cfg->data_dir);
  int m = snprintf(old_path, sizeof(old_path), "%s/%s", cfg->data_dir, CLUSTER_COMMIT_META_FILE);
  if (n < 0 || size_t(n) > RECORD_WAL_DIR_MAX || m < 0 || size_t(m) > RECORD_OLD_PATH_MAX) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_path_too_long",
                       "[cluster] FATAL: wal_dir/data_dir too long for the commit record path\n");
    return -1;
  }
  int k = snprintf(c->commit_meta_path, sizeof(c->commit_meta_path), "%s/%s", wal_dir, CLUSTER_COMMIT_META_FILE);
  if (k < 0 || size_t(k) >= sizeof(c->commit_meta_path)) return -1;  // cannot happen: the directory fits above
  if (strcmp(old_path, c->commit_meta_path) != 0 && cluster_commit_meta_migrate(old_path, c->commit_meta_path) != 0)
    return -1;
  struct stat st;
  if (stat(wal_dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (commit_meta_mkdirs(wal_dir) != 0 || ledger_durable_fsync_parent_dir(wal_dir) != 0) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "commit_meta_dir_failed",
                       "[cluster] FATAL: cannot create %s for the commit record: %s\n", wal_dir, strerror(errno));
    return -1;
  }
  return 0;
}

int cluster_commit_meta_start(ClusterState* c) {
  if (c == nullptr || c->commit_meta_sync_ready == 0 || c->commit_meta_thread_started != 0) return -1;
  pthread_mutex_lock(&c->commit_meta_mutex);
  c->commit_meta_stop = 0;
  c->commit_meta_running = 1;
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (pthread_create(&c->commit_meta_thread, nullptr, commit_meta_thread_fn, c) != 0) {
    pthread_mutex_lock(&c->commit_meta_mutex);
    c->commit_meta_running = 0;
    pthread_mutex_unlock(&c->commit_meta_mutex);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "thread_start_failed", "[cluster] cannot start thread %s\n",
                       "odb-cmeta");
    return -1;
  }
  pthread_setname_np(c->commit_meta_thread, "odb-cmeta");
  c->commit_meta_thread_started = 1;
  return 0;
}

void cluster_commit_meta_stop(ClusterState* c) {
  if (c == nullptr || c->commit_meta_sync_ready == 0) return;
  pthread_mutex_lock(&c->commit_meta_mutex);
  c->commit_meta_stop = 1;
  pthread_cond_broadcast(&c->commit_meta_cond);
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (c->commit_meta_thread_started == 0) return;
  pthread_join(c->commit_meta_thread, nullptr);
  c->commit_meta_thread_started = 0;
}

void cluster_commit_meta_state_init(ClusterState* c) {
  if (c == nullptr || c->commit_meta_sync_ready != 0) return;
  pthread_mutex_init(&c->commit_meta_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&c->commit_meta_cond, &attr);
  pthread_condattr_destroy(&attr);
  c->commit_meta_sim_fd = -1;
  c->commit_meta_sync_ready = 1;
}

void cluster_commit_meta_state_destroy(ClusterState* c) {
  if (c == nullptr || c->commit_meta_sync_ready == 0) return;
  cluster_commit_meta_stop(c);
  if (c->commit_meta_sim_fd >= 0) close(c->commit_meta_sim_fd);
  c->commit_meta_sim_fd = -1;
  pthread_cond_destroy(&c->commit_meta_cond);
  pthread_mutex_destroy(&c->commit_meta_mutex);
  c->commit_meta_sync_ready = 0;
}

void cluster_metrics_fill_commit_meta(const ClusterState* c, ClusterMetrics* out) {
  if (c == nullptr || out == nullptr) return;
  uint64_t target = c->commit_meta_target_seq.load(), persisted = c->commit_meta_persisted_seq.load();
  out->commit_meta_lag = target > persisted ? target - persisted : 0;
  out->commit_meta_writes_total = c->commit_meta_writes_total.load();
}

// ---------------------------------------------------------------------------------------------------------------
// Test switches.

int cluster_sim_commit_meta_tick(ClusterState* c) {
  if (c == nullptr || c->commit_meta_sync_ready == 0) return 0;
  pthread_mutex_lock(&c->commit_meta_mutex);
  bool ahead = target_ahead(c);
  uint64_t seq = c->commit_meta_target_seq.load(), term = c->commit_meta_target_term;
  pthread_mutex_unlock(&c->commit_meta_mutex);
  if (!ahead) return 0;
  bool wrote = false;
  return persist_target_impl(c, &c->commit_meta_sim_fd, seq, term, &wrote) == 0 && wrote ? 1 : 0;
}

void cluster_commit_meta_fault_injection_set(const ClusterCommitMetaFaults* faults) {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  g_faults = faults != nullptr ? *faults : ClusterCommitMetaFaults{};
  g_fault_writes = 0;
  g_fault_syncs = 0;
  g_fault_armed.store(faults != nullptr ? 1 : 0, std::memory_order_release);
}

void cluster_commit_meta_fault_injection_reset(void) { cluster_commit_meta_fault_injection_set(nullptr); }
