// Sharded run tier: the SHARDS and COVERAGE records, open (parallel shard opening, refusals that protect the
// routing), compactor and big-lane threads, routing, batched lookups, publish across shards and sums over shards.
// Invariant: the tier refuses to open whenever its routing cannot be proven (shard count changed, unknown or a
// flat pre-shard manifest) or a shard SHARDS names is missing (every shard's directory and MANIFEST are durable
// before SHARDS is written), and COVERAGE is written and synced before the in-memory coverage value moves.
// Callers: the run back end (ledger_dedup_runstore.cpp); the configuration loader reads SHARDS.
#include "dedup/ledger_dedup_shardset.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dedup/ledger_dedup_compact.h"
#include "dedup/ledger_dedup_fuse.h"
#include "dedup/ledger_dedup_run_reaper.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_runstore.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

constexpr size_t TIER_PATH_MAX = 512;
// Sizes the stack buffer of dedup_shardset_prefetch: 128 identities of 32 bytes are 4 KiB.
constexpr uint32_t PREFETCH_CHUNK = 128;
constexpr uint64_t SCRUB_STEP_NS = 100ULL * 1000 * 1000;
// Upper bound on the time one scrub step may make up for, so a compactor coming back from a long
// merge does not read a huge amount at once.
constexpr uint64_t SCRUB_BUDGET_CAP_NS = 1000ULL * 1000 * 1000;
constexpr uint32_t BIG_LANE_THREADS = 2;
constexpr uint64_t WAIT_SLICE_NS = 100ULL * 1000 * 1000;  // idle waits re-check the stop flag at least this often

// One shard with its compactor thread. The thread keeps a pointer to its slot, and the mutex
// cannot be moved, so slots live in a fixed array for the tier's whole life. The open_ fields are
// written by the worker that opens the shard and read only after the workers are joined, so they
// need no lock.
struct ShardSlot {
  DedupRunTier* tier = nullptr;
  ShardRunSet* set = nullptr;
  uint32_t index = 0;
  char path[TIER_PATH_MAX] = {};
  std::mutex mu;
  std::condition_variable cv;  // libstdc++ waits on the monotonic clock for timed waits
  std::thread compactor;
  uint32_t compactor_started = 0;
  // A flag rather than a bare notification, so a signal given while the compactor is busy is still
  // seen when it next waits.
  uint32_t wake = 0;  // under mu
  int32_t open_status = 0;
  int32_t open_errno = 0;
  const char* open_step = nullptr;
};

// Test seams: set and read back only by tests, read by every tier's open.
std::atomic<uint32_t> g_open_threads{0};
std::atomic<uint32_t> g_test_open_delay_us{0};
std::atomic<uint32_t> g_test_opening_now{0};
std::atomic<uint32_t> g_test_opening_max{0};

}  // namespace

// The tier as a whole. coverage mirrors the COVERAGE record on disk and changes only through
// coverage_store; coverage_fd stays open so each change rewrites the same file. The slots own the
// run sets, and every thread that uses them must be joined before the slots are freed.
struct DedupRunTier {
  char path[TIER_PATH_MAX] = {};
  uint32_t shards = 0;
  std::unique_ptr<ShardSlot[]> slots;
  std::atomic<uint32_t> stopping{0};
  std::atomic<uint32_t> io_idle{0};
  // Set only when the reaper reference was obtained, so tier_free releases exactly what was
  // acquired.
  bool reaper_ref = false;
  std::atomic<uint64_t> scrub_rate{0};
  std::mutex coverage_mu;
  uint64_t coverage = 0;  // under coverage_mu
  int coverage_fd = -1;
  std::thread big[BIG_LANE_THREADS];
  uint32_t big_count = 0;
  // Start position of the next big-lane pass; read and advanced under big_mu.
  uint32_t sweep = 0;
  std::mutex big_mu;
  std::condition_variable big_cv;
  uint32_t big_wake = 0;  // under big_mu
};

// The identities of one batch, regrouped so each shard's identities are contiguous. A position in
// ids also indexes fuse_keys and position_group, and table maps an identity to its position by
// open addressing. The tier pointer is borrowed, so a batch must be ended before its tier is
// closed.
struct DedupLookupBatch {
  DedupRunTier* tier;
  uint32_t n;
  uint32_t mask;
  std::vector<uint32_t> table;  // position + 1, 0 empty
  std::vector<uint8_t> ids;     // n * 32, grouped by shard
  std::vector<uint64_t> fuse_keys;
  std::vector<uint32_t> group_shard;
  std::vector<uint32_t> group_start;
  std::vector<uint32_t> position_group;
  std::vector<DedupShardBatchState> states;  // one per group
  uint32_t opened_states = 0;

  ~DedupLookupBatch() {
    // Only states whose begin call returned are ended. When building the batch throws halfway, the
    // remaining states were never started.
    for (uint32_t g = 0; g < opened_states; g++)
      dedup_runset_batch_end(&states[g]);
  }
};

namespace {

// ---- Records ----

void log_open_io(const char* step, const char* path, int err) {
  // The error number is a parameter because callers often close a descriptor before logging, which
  // may change errno.
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_tier_open_io_failed",
                     "[dedup-run] cannot %s for the run tier at %s: %s (errno=%d); the tier is not opened\n", step,
                     path, strerror(err), err);
}

// 0 when the 32 bytes were written and synced; -1 with errno.
int record_write(int fd, uint32_t magic, uint64_t value) {
  uint8_t rec[DEDUP_TIER_RECORD_SIZE];
  dedup_tier_record_encode(magic, value, rec);
  // Always rewrites the record at offset 0. A short write sets no errno, so EIO is supplied for
  // the callers that report it. Success is returned only after the sync, which is what lets
  // coverage_store move its value afterwards.
  ssize_t n = pwrite(fd, rec, sizeof(rec), 0);
  if (n != ssize_t(sizeof(rec))) {
    if (n >= 0) errno = EIO;
    return -1;
  }
  return ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
}

// A newly created, empty file gives a short read and so -1, the same answer as a damaged record.
// Callers therefore need no separate case for a first open.
int record_read(int fd, uint32_t magic, uint64_t* value) {
  uint8_t rec[DEDUP_TIER_RECORD_SIZE];
  ssize_t n = pread(fd, rec, sizeof(rec), 0);
  if (n != ssize_t(sizeof(rec))) return -1;
  return dedup_tier_record_decode(rec, size_t(n), magic, value);
}

bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Creates a directory or accepts an existing one. A new directory's name is made durable in its parent, so a
// crash cannot lose a directory whose files were already synced.
int make_dir(const char* path) {
  // Creates one level only; the parent has to exist. The parent's name is cut out as in the
  // store's own directory code: "/" for a top-level path and "." for one without a slash.
  if (mkdir(path, 0700) == 0) {
    char parent[TIER_PATH_MAX + 8];
    snprintf(parent, sizeof(parent), "%s", path);
    char* slash = strrchr(parent, '/');
    if (slash == parent) {
      parent[1] = 0;
    } else if (slash) {
      *slash = 0;
    } else {
      snprintf(parent, sizeof(parent), ".");
    }
    return ledger_fsync_dir(parent);
  }
  if (errno != EEXIST) return -1;
  // EEXIST does not tell a directory from a file of that name, so a file is turned into ENOTDIR
  // here instead of failing later on a path below it.
  if (!is_dir(path)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// The shard's directory and an empty MANIFEST, each name made durable in its parent, so a SHARDS record written
// afterwards never names a shard a crash could lose. 0, or -1 with errno and *step set.
int make_shard_skeleton(const char* shard_dir, const char** step) {
  *step = "create its directory";
  // step is set before each action, so on failure it already names the one that failed and the
  // caller can put it into its message.
  if (make_dir(shard_dir) != 0) return -1;
  char manifest[TIER_PATH_MAX + 32];
  *step = "create its MANIFEST";
  int n = snprintf(manifest, sizeof(manifest), "%s/MANIFEST", shard_dir);
  if (n < 0 || size_t(n) >= sizeof(manifest)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  bool existed = exists(manifest);
  // Opened without O_TRUNC, so a MANIFEST that is already there keeps its content and only a
  // missing one is created empty.
  int fd = open(manifest, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  if (existed) return 0;
  *step = "make its MANIFEST durable";
  return ledger_fsync_dir(shard_dir);
}

// A shard left by a creation that stopped before SHARDS was written: an empty MANIFEST and nothing else. It holds
// no identity, so the routing it was made for does not matter.
bool shard_is_bare(const char* shard_dir) {
  // Whatever cannot be checked answers false: the caller then treats the shard as holding data and
  // refuses, instead of routing over it afresh.
  char manifest[TIER_PATH_MAX + 32];
  int n = snprintf(manifest, sizeof(manifest), "%s/MANIFEST", shard_dir);
  if (n < 0 || size_t(n) >= sizeof(manifest)) return false;
  struct stat st;
  if (stat(manifest, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  DIR* d = opendir(shard_dir);
  if (d == nullptr) return false;
  bool bare = true;
  while (struct dirent* e = readdir(d)) {
    // Any other name, even a stray file, makes the shard not bare, because it could be a run the
    // empty MANIFEST does not list.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, "MANIFEST") == 0) continue;
    bare = false;
    break;
  }
  closedir(d);
  return bare;
}

// Refusal of a tier whose SHARDS names a shard that is not on disk whole: opened empty, it would answer "absent"
// for identities it held, and retries of acknowledged transfers would post twice.
int refuse_missing_shard(const char* path, uint32_t shards, uint32_t shard, const char* missing, const char* what,
                         RunStoreState* state) {
  // A text cut short at the buffer's end still names the tier and the shard first.
  int n = snprintf(state->open_error, sizeof(state->open_error),
                   "the run tier at %s records %u shards but shard %u has no %s (%s): its identities would answer "
                   "absent and retries of acknowledged transfers would post twice. Restore %s from a backup of this "
                   "node, or move %s aside (do not delete it) and let the tier rebuild from local segments",
                   path, shards, shard, what, missing, missing, path);
  // The text stays in state->open_error, from where run_open copies it to the handle. The function
  // always answers -1, so callers can return its result directly.
  if (n < 0) state->open_error[0] = 0;
  ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_missing", "[dedup-run] %s\n", state->open_error);
  return -1;
}

// Picks a shard from the first 12 bits of the identity. An id starting AB CD gives 0xABC, which is
// shard 4 of 8 (0xABC & 7) and shard 60 of 64 (0xABC & 63). Runs on disk were split by this
// function, so changing it makes stored identities unfindable.
uint32_t route(uint32_t shards, const uint8_t* id) {
  return ((uint32_t(id[0]) << 4) | (uint32_t(id[1]) >> 4)) & (shards - 1);
}

// ---- Opening ----

void open_one_shard(ShardSlot* slot) {
  uint32_t delay = g_test_open_delay_us.load();
  // Tracks how many opens overlap. On a failed exchange seen is reloaded, so the loop ends as soon
  // as the recorded maximum is at least this thread's count.
  uint32_t now = g_test_opening_now.fetch_add(1) + 1;
  uint32_t seen = g_test_opening_max.load();
  while (now > seen && !g_test_opening_max.compare_exchange_weak(seen, now)) {
  }
  if (delay) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  if (make_dir(slot->path) != 0) {
    slot->open_status = -1;
    slot->open_errno = errno;
    slot->open_step = "create its directory";
  } else {
    // Cleared first, so a run set open that fails without setting errno is reported as "no errno"
    // rather than with a stale error from an earlier call.
    errno = 0;
    if (dedup_runset_open(slot->path, &slot->set) != 0) {
      // tier_free later hands this pointer to dedup_runset_close, so it must not keep whatever the
      // failed open left in it.
      slot->set = nullptr;
      slot->open_status = -1;
      slot->open_errno = errno;
      slot->open_step = "open its run set";
    }
  }
  g_test_opening_now.fetch_sub(1);
}

// Shared by all opening threads. next hands out shard indexes, so each shard is opened exactly
// once however many workers run. The object lives on the stack of open_shards_parallel, which
// joins every worker before returning.
struct OpenWork {
  DedupRunTier* tier;
  std::atomic<uint32_t> next{0};
};

void open_worker_loop(OpenWork* work) {
  for (;;) {
    uint32_t i = work->next.fetch_add(1);
    if (i >= work->tier->shards) return;
    open_one_shard(&work->tier->slots[i]);
  }
}

void* open_worker_main(void* arg) {
  open_worker_loop(static_cast<OpenWork*>(arg));
  return nullptr;
}

void open_shards_parallel(DedupRunTier* tier) {
  OpenWork work;
  work.tier = tier;
  // Without a set thread count, one worker per online processor is used, capped by the number of
  // shards. With 16 processors and 8 shards that is 7 new threads plus the calling one.
  uint32_t workers = g_open_threads.load();
  if (workers == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    workers = online > 0 ? uint32_t(online) : 1;
  }
  workers = std::min(workers, std::min(tier->shards, DEDUP_TIER_MAX_SHARDS));
  std::vector<pthread_t> started;
  if (workers > 1) {
    pthread_attr_t attr;
    bool attr_ok = pthread_attr_init(&attr) == 0;
    if (attr_ok) pthread_attr_setstacksize(&attr, 8u << 20);
    for (uint32_t i = 0; i + 1 < workers; i++) {
      pthread_t t;
      // Failing to start a thread is no error: the calling thread takes part in the same loop and
      // opens whatever the others do not.
      if (pthread_create(&t, attr_ok ? &attr : nullptr, open_worker_main, &work) != 0) break;
      started.push_back(t);
    }
    if (attr_ok) pthread_attr_destroy(&attr);
  }
  open_worker_loop(&work);
  // Besides keeping work alive, the joins make the workers' writes to the slots visible to the
  // caller, which reads open_status without a lock.
  for (pthread_t t : started)
    pthread_join(t, nullptr);
}

// ---- Threads ----

void enter_idle_io_class() {
  // ioprio_set(IOPRIO_WHO_PROCESS, this thread, class idle << 13 | priority 0)
  constexpr int IOPRIO_WHO_PROCESS = 1;
  // The raw system call is used because glibc has no wrapper for it. The 0 means the calling
  // thread, so foreground threads keep their priority. The result is ignored: without the idle
  // class the thread just does its I/O at normal priority.
  constexpr int IOPRIO_CLASS_IDLE = 3;
  (void)syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE << 13);
}

// One thread per shard with two duties: paced scrubbing, which runs on a timer, and merging, which
// runs only after a signal. The I/O class is chosen once at the start.
void compactor_main(ShardSlot* slot) {
  DedupRunTier* tier = slot->tier;
  char name[16];
  snprintf(name, sizeof(name), "odb-cmp-%u", slot->index);
  pthread_setname_np(pthread_self(), name);
  if (tier->io_idle.load()) enter_idle_io_class();
  uint64_t last_step_ns = ledger_mono_ns();
  for (;;) {
    bool woken = false;
    {
      std::unique_lock<std::mutex> lock(slot->mu);
      // The wait ends on a signal, on stop, or when the next scrub step is due. With scrubbing off
      // there is no due time, so it sleeps in slices of 100 ms. Leaving through a due time keeps
      // woken false, and no merge is tried.
      while (!slot->wake && !tier->stopping.load()) {
        if (tier->scrub_rate.load() == 0) {
          slot->cv.wait_for(lock, std::chrono::nanoseconds(WAIT_SLICE_NS));
          continue;
        }
        uint64_t now = ledger_mono_ns();
        uint64_t due = last_step_ns + SCRUB_STEP_NS;
        if (now >= due) break;
        slot->cv.wait_for(lock, std::chrono::nanoseconds(due - now));
        if (ledger_mono_ns() >= due) break;
      }
      // The flag is taken and cleared under the lock before any work starts. A signal that arrives
      // during the merges sets it again and leads to another round.
      woken = slot->wake != 0;
      slot->wake = 0;
    }
    if (tier->stopping.load()) return;
    uint64_t rate = tier->scrub_rate.load();
    uint64_t now = ledger_mono_ns();
    if (rate == 0) {
      // With scrubbing off the clock still moves on, so switching it on later does not bill the
      // idle time to the first step.
      last_step_ns = now;
    } else {
      uint64_t budget = dedup_shardset_scrub_budget(rate, tier->shards, now - last_step_ns);
      // A budget of 0 leaves last_step_ns alone, so at a very low rate the elapsed time adds up
      // until it is worth at least one byte.
      if (budget > 0) {
        (void)dedup_runset_scrub_step(slot->set, budget);
        last_step_ns = now;
      }
    }
    if (!woken) continue;
    // Merges until nothing is left. Answer 1 means a merge was done and the small lane is tried
    // again first; 0 means that lane had nothing. Big merges are taken here only when no big-lane
    // thread runs, so they do not hold up small ones. Any other answer ends the round until the
    // next signal.
    while (!tier->stopping.load()) {
      int rc = dedup_runset_compact_lane(slot->set, DEDUP_COMPACT_LANE_SMALL);
      if (rc == 0 && tier->big_count == 0) rc = dedup_runset_compact_lane(slot->set, DEDUP_COMPACT_LANE_BIG);
      if (rc != 1) break;
    }
  }
}

// Runs big merges for all shards, apart from the shard compactors, so a long merge does not keep a
// shard's small runs waiting.
void big_lane_main(DedupRunTier* tier, uint32_t order) {
  char name[16];
  snprintf(name, sizeof(name), "odb-cmpbig-%u", order);
  pthread_setname_np(pthread_self(), name);
  if (tier->io_idle.load()) enter_idle_io_class();
  // On Linux the nice value belongs to a thread, so passing the thread id lowers only this thread
  // and not the whole process.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
  for (;;) {
    uint32_t n;
    {
      std::unique_lock<std::mutex> lock(tier->big_mu);
      while (!tier->big_wake && !tier->stopping.load()) {
        tier->big_cv.wait_for(lock, std::chrono::nanoseconds(WAIT_SLICE_NS));
      }
      // Each pass starts one shard further on, so no shard is always served first. With 8 shards
      // and sweep at 5 the order is 5, 6, 7, 0 to 4. Since the shard count is a power of two, the
      // order stays even when the counter wraps.
      n = tier->sweep++;
      tier->big_wake = 0;
    }
    if (tier->stopping.load()) return;
    bool merged = true;
    // Goes round again as long as some shard merged something, and returns to waiting only after a
    // whole pass found no work. The stop flag is tested between shards, so a stop waits for at
    // most the merge in progress.
    while (merged && !tier->stopping.load()) {
      merged = false;
      for (uint32_t i = 0; i < tier->shards && !tier->stopping.load(); i++) {
        if (dedup_runset_compact_lane(tier->slots[(n + i) % tier->shards].set, DEDUP_COMPACT_LANE_BIG) == 1)
          merged = true;
      }
    }
  }
}

void stop_threads(DedupRunTier* tier) {
  // The flag is set before any wakeup. Taking each mutex before notifying ensures that a thread
  // which had just read the old flag is already waiting and gets the notification.
  tier->stopping.store(1);
  {
    std::lock_guard<std::mutex> lock(tier->big_mu);
    tier->big_wake = 1;
  }
  tier->big_cv.notify_all();
  for (uint32_t i = 0; i < tier->big_count; i++) {
    if (tier->big[i].joinable()) tier->big[i].join();
  }
  for (uint32_t i = 0; i < tier->shards; i++) {
    ShardSlot& s = tier->slots[i];
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.wake = 1;
    }
    s.cv.notify_all();
    // Every compactor has seen the stop flag by this time or will at its next check, so the
    // threads wind down side by side though they are joined one by one. After the last join
    // nothing uses the run sets any more.
    if (s.compactor.joinable()) s.compactor.join();
  }
}

// Frees everything the open built; threads must already be stopped.
void tier_free(DedupRunTier* tier) {
  // slots is null when their allocation failed; this function also cleans up after an open that
  // stopped partway.
  if (tier->slots) {
    for (uint32_t i = 0; i < tier->shards; i++) {
      dedup_runset_close(tier->slots[i].set);
      tier->slots[i].set = nullptr;
    }
  }
  if (tier->reaper_ref) {
    // The drain comes while the reaper reference is still held, and after the run sets were
    // closed.
    dedup_run_reaper_drain_prefix(tier->path);
    dedup_run_reaper_release();
  }
  if (tier->coverage_fd >= 0) close(tier->coverage_fd);
  delete tier;
}

// Writes COVERAGE and then moves the value; caller holds coverage_mu.
int coverage_store(DedupRunTier* tier, uint64_t seq) {
  // A failed write leaves the in-memory value as it was, so the tier does not claim coverage that
  // was not synced.
  if (record_write(tier->coverage_fd, DEDUP_COVERAGE_MAGIC, seq) != 0) return -1;
  tier->coverage = seq;
  return 0;
}

// Coverage only rises here; a seq at or below the current value succeeds without touching the
// disk. Lowering it goes through coverage_store with 0 instead. The check and the write share one
// lock, so two publishes finishing out of order cannot move it back.
int coverage_raise(DedupRunTier* tier, uint64_t seq) {
  std::lock_guard<std::mutex> lock(tier->coverage_mu);
  if (seq <= tier->coverage) return 0;
  return coverage_store(tier, seq);
}

// Splits a batch by shard with a counting sort and publishes each part as its own call. Entries of
// one shard keep their input order.
int publish_grouped(DedupRunTier* tier, const PartitionEntry* entries, size_t n, bool covered) {
  if (!tier || (!entries && n > 0)) return -1;
  if (n == 0) return 0;
  std::vector<uint32_t> start(tier->shards + 1, 0);
  uint64_t max_seq = 0;
  for (size_t i = 0; i < n; i++) {
    // Counts are kept one place to the right, so the running sum turns them into start offsets.
    // Entries for shards 2, 0, 2, 3, 0 of 4 give counts 0 2 0 2 1 and then offsets 0 2 2 4 5:
    // shard 2 owns places 2 and 3, and shard 1 owns none.
    start[route(tier->shards, entries[i].id) + 1]++;
    max_seq = std::max(max_seq, entries[i].seq);
  }
  for (uint32_t s = 0; s < tier->shards; s++)
    start[s + 1] += start[s];
  std::vector<PartitionEntry> grouped;
  // The copy of the whole batch is the big allocation; when it fails, the publish answers -1 with
  // no shard written.
  try {
    grouped.resize(n);
  } catch (...) {
    return -1;
  }
  // A second copy of the offsets serves as write cursors, because start itself is still needed for
  // the ranges below.
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; i++)
    grouped[fill[route(tier->shards, entries[i].id)]++] = entries[i];
  for (uint32_t s = 0; s < tier->shards; s++) {
    size_t count = start[s + 1] - start[s];
    if (count == 0) continue;
    // The first failing shard ends the publish. Shards before it keep their runs, but coverage is
    // not raised, so the caller has to publish the batch again.
    if (dedup_runset_publish(tier->slots[s].set, grouped.data() + start[s], count) != 0) return -1;
  }
  // Reached only when every shard accepted its part, since one number covers all shards. A batch
  // whose sequences are all 0 has nothing to claim.
  if (covered && max_seq != 0) return coverage_raise(tier, max_seq);
  return 0;
}

// Hashes bytes 8 to 15 of the identity, not the leading bytes used for routing. The multiplication
// carries differences upward, so the upper half is kept. A collision costs only extra probes,
// because the full 32 bytes are compared.
uint64_t batch_hash(const uint8_t* id) { return (get_u64le(id + 8) * 0x9E3779B97F4A7C15ULL) >> 32; }

}  // namespace

void dedup_tier_record_encode(uint32_t magic, uint64_t value, uint8_t* out) {
  memset(out, 0, DEDUP_TIER_RECORD_SIZE);
  put_u32le(out + DEDUP_TIER_REC_OFF_MAGIC, magic);
  put_u32le(out + DEDUP_TIER_REC_OFF_VERSION, DEDUP_TIER_RECORD_VERSION);
  put_u64le(out + DEDUP_TIER_REC_OFF_VALUE, value);
  // Must be written last: the checksum covers everything in front of its own field, including the
  // bytes the memset left zero.
  put_u32le(out + DEDUP_TIER_REC_OFF_CRC, wal_crc32(out, DEDUP_TIER_REC_OFF_CRC));
}

// The magic keeps a SHARDS record from being read as COVERAGE and the other way round, and the
// checksum catches a torn write. value is assigned only after all checks have passed, so a
// caller's default survives a failure.
int dedup_tier_record_decode(const uint8_t* in, size_t len, uint32_t magic, uint64_t* value) {
  if (!in || len < DEDUP_TIER_RECORD_SIZE) return -1;
  if (get_u32le(in + DEDUP_TIER_REC_OFF_MAGIC) != magic) return -1;
  if (get_u32le(in + DEDUP_TIER_REC_OFF_VERSION) != DEDUP_TIER_RECORD_VERSION) return -1;
  if (get_u32le(in + DEDUP_TIER_REC_OFF_CRC) != wal_crc32(in, DEDUP_TIER_REC_OFF_CRC)) return -1;
  if (value) *value = get_u64le(in + DEDUP_TIER_REC_OFF_VALUE);
  return 0;
}

// Lets the shard count be read without opening the tier. The file is opened read-only and never
// created, and *out is written only on success.
int dedup_shardset_read_shards(const char* path, uint32_t* out) {
  if (!path || !out) return -1;
  char file[TIER_PATH_MAX + 16];
  if (snprintf(file, sizeof(file), "%s/SHARDS", path) >= int(sizeof(file))) return -1;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t value = 0;
  int rc = record_read(fd, DEDUP_SHARDS_MAGIC, &value);
  close(fd);
  if (rc != 0 || value < 1 || value > DEDUP_TIER_MAX_SHARDS) return -1;
  *out = uint32_t(value);
  return 0;
}

int dedup_shardset_open(const char* path, uint32_t shards, RunStoreState* state) {
  return dedup_shardset_open_ex(path, shards, 0, state);
}

int dedup_shardset_open_ex(const char* path, uint32_t shards, int io_idle, RunStoreState* state) {
  if (!path || !state) return -1;
  // Cleared on entry so that a text found after a failure belongs to this call. Refusals that only
  // log leave it empty, and run_open then writes a general one.
  state->open_error[0] = '\0';
  // Must hold before anything touches the disk, because route masks with shards - 1 and the SHARDS
  // record would make a wrong count permanent.
  if (shards == 0 || shards > DEDUP_TIER_MAX_SHARDS || (shards & (shards - 1)) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_count_invalid",
                       "[dedup-run] run tier at %s: %u shards is not a power of two in 1..%u\n", path, shards,
                       DEDUP_TIER_MAX_SHARDS);
    return -1;
  }
  // Every name built below ("<path>/s063/MANIFEST" the longest) must fit the 512-byte path fields.
  if (strlen(path) + 16 >= TIER_PATH_MAX) {
    log_open_io("create the directory", path, ENAMETOOLONG);
    return -1;
  }
  // 1. The tier directory.
  if (make_dir(path) != 0) {
    log_open_io("create the directory", path, errno);
    return -1;
  }
  // 2. A flat manifest predates sharding: its runs mix every shard's identities.
  char file[TIER_PATH_MAX + 32];
  snprintf(file, sizeof(file), "%s/MANIFEST", path);
  // Checked before the SHARDS record is created, so the refused directory is left without a new
  // file in it.
  if (exists(file)) {
    ledger_log_message(
        LOG_LEVEL_ERROR, "dedup", "dedup_run_tier_unsharded",
        "[dedup-run] tier at %s is UNSHARDED (a flat %s/MANIFEST). Its runs hold identities from every shard, so "
        "sharded lookups cannot prove absence against them. Refusing to start.\n  The tier is a cache of the "
        "resident index and the WAL, so it can be rebuilt \xE2\x80\x94 but ONLY if local segments reach genesis; "
        "otherwise recovery fails closed and this node will not start.\n  Check first:  obridb_upgrade --check "
        "--data-dir <data-dir>\n  Then, stopped:  mv %s %s.bak   (move, do NOT delete \xE2\x80\x94 if the node "
        "refuses to start, move it back)\n",
        path, path, path, path);
    return -1;
  }
  // 3.-5. The SHARDS record.
  snprintf(file, sizeof(file), "%s/SHARDS", path);
  // Has to be asked before the open below, which creates the file. Later refusals remove SHARDS
  // only when this call made it.
  bool shards_existed = exists(file);
  int shards_fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (shards_fd < 0) {
    log_open_io("open the SHARDS record", path, errno);
    return -1;
  }
  // An empty, damaged or out-of-range record counts as not valid and takes the creation path,
  // which has checks of its own before it writes.
  uint64_t recorded = 0;
  bool valid =
      record_read(shards_fd, DEDUP_SHARDS_MAGIC, &recorded) == 0 && recorded >= 1 && recorded <= DEDUP_TIER_MAX_SHARDS;
  // An identity starting 0xABC lies in shard 4 of 8 but would be looked for in shard 12 of 16, and
  // the lookup would answer absent. So a different count is refused, not adapted.
  if (valid && recorded != shards) {
    close(shards_fd);
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_mismatch",
                       "[dedup-run] tier at %s was built with %llu shards but the configuration asks for %u. Shard "
                       "count is part of the routing function; changing it would make live runs unreachable from "
                       "lookup. Refusing to start \xE2\x80\x94 either restore dedup_run_shards=%llu or remove %s and "
                       "let the tier rebuild.\n",
                       path, (unsigned long long)recorded, shards, (unsigned long long)recorded, path);
    return -1;
  }
  if (valid) {
    // Every shard was made durable before SHARDS was, so a missing one is damage.
    for (uint32_t s = 0; s < shards; s++) {
      char shard_dir[TIER_PATH_MAX + 32], manifest[TIER_PATH_MAX + 48];
      snprintf(shard_dir, sizeof(shard_dir), "%s/s%03u", path, s);
      snprintf(manifest, sizeof(manifest), "%s/MANIFEST", shard_dir);
      if (!is_dir(shard_dir)) {
        close(shards_fd);
        return refuse_missing_shard(path, shards, s, shard_dir, "directory", state);
      }
      if (!exists(manifest)) {
        close(shards_fd);
        return refuse_missing_shard(path, shards, s, manifest, "MANIFEST", state);
      }
    }
  }
  if (!valid) {
    // Scans every possible shard number, not just the configured ones, since the tier may have
    // been built with more shards than are asked for now. Bare shards are passed over, so a
    // creation cut short by a crash can be repeated.
    for (uint32_t s = 0; s < DEDUP_TIER_MAX_SHARDS; s++) {
      char manifest[TIER_PATH_MAX + 48], shard_dir[TIER_PATH_MAX + 32];
      snprintf(shard_dir, sizeof(shard_dir), "%s/s%03u", path, s);
      snprintf(manifest, sizeof(manifest), "%s/MANIFEST", shard_dir);
      if (!exists(manifest) || shard_is_bare(shard_dir)) continue;
      close(shards_fd);
      if (!shards_existed) unlink(file);  // a refusal leaves the directory as it found it
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_unknown",
                         "[dedup-run] tier at %s has shard %u on disk but no readable %s record, so the shard count "
                         "it was built with \xE2\x80\x94 and therefore its routing \xE2\x80\x94 cannot be proven. "
                         "Refusing to start; remove %s and let the tier rebuild.\n",
                         path, s, "SHARDS", path);
      return -1;
    }
    // The shards first: SHARDS must never name a shard a crash could still lose.
    for (uint32_t s = 0; s < shards; s++) {
      char shard_dir[TIER_PATH_MAX + 32];
      snprintf(shard_dir, sizeof(shard_dir), "%s/s%03u", path, s);
      const char* step = "";
      if (make_shard_skeleton(shard_dir, &step) != 0) {
        // Saved at once, because close, unlink and logging may all change errno.
        int err = errno;
        close(shards_fd);
        if (!shards_existed) unlink(file);
        snprintf(state->open_error, sizeof(state->open_error),
                 "cannot create shard %u of the run tier at %s: could not %s (%s)", s, path, step, strerror(err));
        ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_create_failed", "[dedup-run] %s\n",
                           state->open_error);
        return -1;
      }
    }
    // This write commits the shard count. A crash before it leaves only bare shards, which the
    // scan above accepts, so the next open simply creates again.
    if (record_write(shards_fd, DEDUP_SHARDS_MAGIC, shards) != 0) {
      int err = errno;
      close(shards_fd);
      log_open_io("write and fsync the SHARDS record", path, err);
      return -1;
    }
    // Syncing the file does not make its name durable. If the directory cannot be synced the
    // record is removed again, so the tier does not start on a count that could vanish.
    if (ledger_fsync_dir(path) != 0) {
      int err = errno;
      close(shards_fd);
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shards_dir_sync_failed",
                         "[dedup-run] directory fsync after writing %s/%s failed: %s; refusing to open the tier\n",
                         path, "SHARDS", strerror(err));
      unlink(file);
      return -1;
    }
  }
  close(shards_fd);
  // 6. The tier and its shard slots.
  auto* tier = new (std::nothrow) DedupRunTier();
  if (!tier) {
    log_open_io("allocate the shard set", path, ENOMEM);
    return -1;
  }
  snprintf(tier->path, sizeof(tier->path), "%s", path);
  tier->shards = shards;
  tier->io_idle.store(io_idle ? 1 : 0);
  // Failing to get the reaper is not fatal; the flag only decides whether tier_free drains and
  // releases it.
  tier->reaper_ref = dedup_run_reaper_acquire() == 0;
  tier->slots.reset(new (std::nothrow) ShardSlot[shards]);
  if (!tier->slots) {
    log_open_io("allocate the shards", path, ENOMEM);
    tier_free(tier);
    return -1;
  }
  // 7. COVERAGE, kept open; an unreadable record proves nothing (0).
  snprintf(file, sizeof(file), "%s/COVERAGE", path);
  tier->coverage_fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (tier->coverage_fd < 0) {
    log_open_io("open the COVERAGE record", path, errno);
    tier_free(tier);
    return -1;
  }
  uint64_t coverage = 0;
  // An empty or damaged record gives 0, which claims nothing. Any guess above the truth would let
  // the tier vouch for identities it may not hold.
  if (record_read(tier->coverage_fd, DEDUP_COVERAGE_MAGIC, &coverage) != 0) coverage = 0;
  tier->coverage = coverage;
  // 8.-9. The shards, opened in parallel.
  for (uint32_t i = 0; i < shards; i++) {
    ShardSlot& s = tier->slots[i];
    // The slots are filled in before the workers start, which read path from them without a lock.
    s.tier = tier;
    s.index = i;
    snprintf(s.path, sizeof(s.path), "%s/s%03u", path, i);
  }
  // Reset for each open, so the test figure describes the latest one only.
  g_test_opening_max.store(0);
  open_shards_parallel(tier);
  for (uint32_t i = 0; i < shards; i++) {
    ShardSlot& s = tier->slots[i];
    // Reports the first failed shard by index and gives up the whole tier, since a lookup routed
    // to the missing shard could prove nothing. No threads run yet, so tier_free alone is enough
    // here.
    if (s.open_status == 0) continue;
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_open_failed",
                       "[dedup-run] cannot open shard %u at %s: could not %s (%s, errno=%d) \xE2\x80\x94 refusing to "
                       "open the tier without it\n",
                       i, s.path, s.open_step ? s.open_step : "open it",
                       s.open_errno ? strerror(s.open_errno) : "no errno", s.open_errno);
    snprintf(state->open_error, sizeof(state->open_error),
             "cannot open shard %u of the run tier (%s): could not %s (%s)", i, s.path,
             s.open_step ? s.open_step : "open it", s.open_errno ? strerror(s.open_errno) : "no errno");
    tier_free(tier);
    return -1;
  }
  // 10. One compactor per shard.
  for (uint32_t i = 0; i < shards; i++) {
    ShardSlot& s = tier->slots[i];
    try {
      // Threads start only after every shard has opened, so neither a compactor nor a big-lane
      // thread can meet a slot without a run set.
      s.compactor = std::thread(compactor_main, &s);
      s.compactor_started = 1;
    } catch (...) {
      // The tier runs on without this thread. The shard then loses its scrubbing and background
      // small merges, but run_compact_step can still reduce its runs once they reach the
      // threshold.
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_compactor_start_failed",
                         "[dedup-run] shard %u has no compactor thread; its run count will be bounded only by "
                         "admission control\n",
                         i);
    }
  }
  // 11. Big-lane threads.
  uint32_t want = std::min(shards, BIG_LANE_THREADS);
  // A single-shard tier gets one big-lane thread and larger ones get two.
  for (uint32_t i = 0; i < want; i++) {
    try {
      tier->big[i] = std::thread(big_lane_main, tier, i);
      // Raised only after the thread exists, so stop_threads joins just those that started. While
      // it stays 0 the shard compactors do the big merges too.
      tier->big_count++;
    } catch (...) {
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_big_lane_start_failed",
                         "[dedup-run] started %u of %u big-lane compactor threads%s\n", tier->big_count, want,
                         tier->big_count == 0 ? "; shard compactors will run big merges themselves" : "");
      break;
    }
  }
  // 12. Quarantined runs mean the tier proves nothing until recovery rebuilds it.
  uint32_t quarantined = 0;
  for (uint32_t i = 0; i < shards; i++)
    quarantined += dedup_runset_quarantined(tier->slots[i].set);
  if (quarantined > 0) {
    // Quarantined runs hold identities that lookups can no longer see, so the old watermark would
    // claim too much. The reset reaches the disk before the tier is handed out.
    std::lock_guard<std::mutex> lock(tier->coverage_mu);
    if (coverage_store(tier, 0) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_coverage_reset_failed",
                         "[dedup-run] %u run(s) quarantined but the coverage watermark could not be reset to 0 "
                         "\xE2\x80\x94 refusing to start rather than run with a watermark that overstates what this "
                         "tier can prove\n",
                         quarantined);
      // The threads are already running at this stage, so they must be joined before anything is
      // freed, unlike in the earlier failure paths.
      stop_threads(tier);
      tier_free(tier);
      return -1;
    }
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_coverage_unproven",
                       "[dedup-run] %u unreadable run(s) quarantined; coverage watermark reset to 0. This node proves "
                       "NO dedup coverage until recovery rebuilds the index from segments, and must not be promoted "
                       "to voter before then\n",
                       quarantined);
  }
  // 13.
  state->tier = tier;
  // The state receives the tier as the very last step, so no refusal above can leave it pointing
  // at freed memory.
  return 0;
}

void dedup_shardset_close(DedupRunTier* tier) {
  if (!tier) return;
  // The threads use the run sets without holding any reference of their own, so they have to be
  // gone before the sets are closed.
  stop_threads(tier);
  tier_free(tier);
}

uint32_t dedup_shardset_count(const DedupRunTier* tier) { return tier ? tier->shards : 0; }

uint32_t dedup_shardset_shard_of(const DedupRunTier* tier, const uint8_t* id) {
  if (!tier || !id) return 0;
  return route(tier->shards, id);
}

// Only one shard is asked, because publishing used the same routing: if that shard proves absence,
// no other shard can hold the identity.
int dedup_shardset_lookup(DedupRunTier* tier, const uint8_t* id, DedupRunEntry* entry) {
  if (!tier || !id) return -1;
  return dedup_runset_lookup(tier->slots[route(tier->shards, id)].set, id, entry);
}

// Goes over the whole input once per shard and gathers matches in a stack buffer. It allocates
// nothing, so it still works as the fallback when a batch could not be allocated. 300 identities
// of one shard go out in calls of 128, 128 and 44.
uint64_t dedup_shardset_prefetch(DedupRunTier* tier, const uint8_t (*ids)[32], size_t n) {
  if (!tier || !ids || n == 0) return 0;
  // With one shard nothing needs sorting, so the caller's array is passed on without copying.
  if (tier->shards == 1) return dedup_runset_prefetch(tier->slots[0].set, ids, n);
  uint64_t hints = 0;
  uint8_t chunk[PREFETCH_CHUNK][32];
  for (uint32_t s = 0; s < tier->shards; s++) {
    size_t filled = 0;
    for (size_t i = 0; i < n; i++) {
      if (route(tier->shards, ids[i]) != s) continue;
      memcpy(chunk[filled++], ids[i], 32);
      if (filled == PREFETCH_CHUNK) {
        hints += dedup_runset_prefetch(tier->slots[s].set, chunk, filled);
        filled = 0;
      }
    }
    if (filled) hints += dedup_runset_prefetch(tier->slots[s].set, chunk, filled);
  }
  return hints;
}

DedupLookupBatch* dedup_shardset_batch_begin(DedupRunTier* tier, const uint8_t (*ids)[32], size_t n, int prefetch,
                                             uint64_t* hints) {
  if (hints) *hints = 0;
  // The upper limit keeps the table arithmetic within 32 bits: n stays below 2^30, so 2 * n stays
  // below 2^31 and the size never exceeds 2^31.
  if (!tier || !ids || n == 0 || n > UINT32_MAX / 4) return nullptr;
  DedupLookupBatch* batch = nullptr;
  try {
    std::unique_ptr<DedupLookupBatch> b(new DedupLookupBatch());
    b->tier = tier;
    b->n = uint32_t(n);
    // The table has at least twice as many places as identities: 5 identities need 10 and get 16.
    // It is thus at most half full, and a probe always meets an empty place.
    uint32_t size = 2;
    while (size < 2 * b->n)
      size <<= 1;
    b->mask = size - 1;
    b->table.assign(size, 0);
    b->ids.resize(n * 32);
    b->fuse_keys.resize(n);
    b->position_group.resize(n);
    // Groups in the order their shards first appear; identities keep input order within a group.
    std::vector<int32_t> group_of_shard(tier->shards, -1);
    std::vector<uint32_t> shard_of(n), counts;
    // For identities routed to shards 3, 1, 3 the groups are shard 3 with two and shard 1 with
    // one. Their starts are 0 and 2, so the inputs land at positions 0, 2 and 1.
    for (size_t i = 0; i < n; i++) {
      uint32_t s = route(tier->shards, ids[i]);
      shard_of[i] = s;
      if (group_of_shard[s] < 0) {
        group_of_shard[s] = int32_t(b->group_shard.size());
        b->group_shard.push_back(s);
        counts.push_back(0);
      }
      counts[size_t(group_of_shard[s])]++;
    }
    uint32_t at = 0;
    for (uint32_t c : counts) {
      b->group_start.push_back(at);
      at += c;
    }
    std::vector<uint32_t> fill(b->group_start);
    for (size_t i = 0; i < n; i++) {
      uint32_t g = uint32_t(group_of_shard[shard_of[i]]);
      uint32_t pos = fill[g]++;
      memcpy(&b->ids[size_t(pos) * 32], ids[i], 32);
      b->fuse_keys[pos] = dedup_fuse_key(ids[i]);
      b->position_group[pos] = g;
    }
    for (uint32_t pos = 0; pos < b->n; pos++) {
      const uint8_t* id = &b->ids[size_t(pos) * 32];
      uint32_t slot = uint32_t(batch_hash(id)) & b->mask;
      for (;;) {
        uint32_t held = b->table[slot];
        if (held == 0) {
          // The position is stored plus one because 0 marks an empty place.
          b->table[slot] = pos + 1;
          break;
        }
        // A repeated identity keeps its later positions in ids and in the filter work, but lookups
        // always find the first one.
        if (memcmp(&b->ids[size_t(held - 1) * 32], id, 32) == 0) break;  // first position kept
        slot = (slot + 1) & b->mask;
      }
    }
    // Each group's shard evaluates its runs' filters for the whole group at once.
    b->states.assign(b->group_shard.size(), DedupShardBatchState{});
    uint64_t total_hints = 0;
    for (size_t g = 0; g < b->group_shard.size(); g++) {
      uint32_t first = b->group_start[g];
      // A group ends where the next begins, and the last one ends at n. The states vector has its
      // full size before the loop, so the addresses passed down do not move.
      uint32_t count = (g + 1 < b->group_start.size() ? b->group_start[g + 1] : b->n) - first;
      total_hints += dedup_runset_batch_begin(tier->slots[b->group_shard[g]].set,
                                              reinterpret_cast<const uint8_t(*)[32]>(&b->ids[size_t(first) * 32]),
                                              &b->fuse_keys[first], count, prefetch, &b->states[g]);
      // Counted only after the begin call returned, which tells the destructor exactly which
      // states to end if a later group throws.
      b->opened_states = uint32_t(g + 1);
    }
    if (hints) *hints = total_hints;
    batch = b.release();
  } catch (...) {
    // Failing to build the batch loses only the shared filter work. The prefetch the caller asked
    // for is still done, and the null answer sends it to single lookups.
    if (prefetch) {
      uint64_t h = dedup_shardset_prefetch(tier, ids, n);
      if (hints) *hints = h;
    }
    return nullptr;
  }
  return batch;
}

int dedup_shardset_lookup_batched(DedupRunTier* tier, DedupLookupBatch* batch, const uint8_t* id,
                                  DedupRunEntry* entry) {
  if (!tier || !id) return -1;
  // A batch made for another tier is ignored, since its groups and states refer to that tier's
  // shards.
  if (batch && batch->tier == tier) {
    uint32_t slot = uint32_t(batch_hash(id)) & batch->mask;
    for (uint32_t probes = 0; probes <= batch->mask; probes++) {
      uint32_t held = batch->table[slot];
      if (held == 0) break;
      if (memcmp(&batch->ids[size_t(held - 1) * 32], id, 32) == 0) {
        // The shard state counts within its group, so the group's start is taken off. With starts
        // 0 and 2, position 2 is index 0 of group 1.
        uint32_t g = batch->position_group[held - 1];
        return dedup_runset_lookup_batched(tier->slots[batch->group_shard[g]].set, &batch->states[g],
                                           held - 1 - batch->group_start[g], id, entry);
      }
      slot = (slot + 1) & batch->mask;
    }
  }
  // An identity that was not part of the batch, or a batch that does not fit, gets an ordinary
  // lookup, so a batch changes the cost and never the answer's availability.
  return dedup_shardset_lookup(tier, id, entry);
}

// Same probe as the batched lookup, but without its fallback: everything the batch does not know
// answers 2, undecided, because a real lookup might have to read a run.
int dedup_shardset_absent_without_read(DedupRunTier* tier, const DedupLookupBatch* batch, const uint8_t* id) {
  if (!tier || !id || !batch || batch->tier != tier) return 2;
  uint32_t slot = uint32_t(batch_hash(id)) & batch->mask;
  for (uint32_t probes = 0; probes <= batch->mask; probes++) {
    uint32_t held = batch->table[slot];
    if (held == 0) return 2;
    if (memcmp(&batch->ids[size_t(held - 1) * 32], id, 32) == 0) {
      uint32_t g = batch->position_group[held - 1];
      return dedup_runset_absent_without_read(tier->slots[batch->group_shard[g]].set, &batch->states[g],
                                              held - 1 - batch->group_start[g], id);
    }
    slot = (slot + 1) & batch->mask;
  }
  return 2;
}

// Deleting the batch runs its destructor, which ends the state of every shard group that was
// begun. A null batch is fine.
void dedup_shardset_batch_end(DedupLookupBatch* batch) { delete batch; }

int dedup_shardset_publish(DedupRunTier* tier, const PartitionEntry* entries, size_t n) {
  return publish_grouped(tier, entries, n, true);
}

int dedup_shardset_publish_uncovered(DedupRunTier* tier, const PartitionEntry* entries, size_t n) {
  return publish_grouped(tier, entries, n, false);
}

// Raises coverage without publishing entries. The caller vouches that everything up to seq is
// already in the tier.
int dedup_shardset_coverage_advance(DedupRunTier* tier, uint64_t seq) {
  if (!tier) return -1;
  if (seq == 0) return 0;
  return coverage_raise(tier, seq);
}

uint64_t dedup_shardset_coverage_seq(DedupRunTier* tier) {
  if (!tier) return 0;
  // Takes the lock coverage_store is called under, so a reader waits for a write and sync in
  // progress and never sees a value that is not on disk.
  std::lock_guard<std::mutex> lock(tier->coverage_mu);
  return tier->coverage;
}

void dedup_shardset_signal_compaction(DedupRunTier* tier) {
  if (!tier) return;
  // Wakes every shard, also those with nothing to merge, whose compactors then go back to sleep.
  // Several signals before a thread wakes fold into one, which is enough because each round merges
  // until no work is left.
  for (uint32_t i = 0; i < tier->shards; i++) {
    ShardSlot& s = tier->slots[i];
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.wake = 1;
    }
    s.cv.notify_one();
  }
  if (tier->big_count > 0) {
    {
      std::lock_guard<std::mutex> lock(tier->big_mu);
      tier->big_wake = 1;
    }
    tier->big_cv.notify_all();
  }
}

// Works on the calling thread, one shard after another. Shards below the threshold are skipped; a
// failure is remembered but does not keep the remaining shards from being compacted.
int dedup_shardset_compact_to(DedupRunTier* tier, uint32_t threshold, uint32_t target) {
  if (!tier) return -1;
  int rc = 0;
  for (uint32_t i = 0; i < tier->shards; i++) {
    ShardRunSet* set = tier->slots[i].set;
    if (dedup_runset_run_count(set) < threshold) continue;
    if (dedup_runset_compact(set, target) < 0) rc = -1;
  }
  return rc;
}

// Takes the maximum and not the sum, because a lookup has to deal with the runs of one shard only.
// The shards are read one after another, so the result may be slightly out of date.
uint32_t dedup_shardset_max_run_count(DedupRunTier* tier) {
  if (!tier) return 0;
  uint32_t most = 0;
  for (uint32_t i = 0; i < tier->shards; i++)
    most = std::max(most, dedup_runset_run_count(tier->slots[i].set));
  return most;
}

uint32_t dedup_shardset_run_count(DedupRunTier* tier) {
  if (!tier) return 0;
  uint32_t total = 0;
  for (uint32_t i = 0; i < tier->shards; i++)
    total += dedup_runset_run_count(tier->slots[i].set);
  return total;
}

void dedup_shardset_debt(DedupRunTier* tier, DedupCompactionDebt* debt) {
  if (!debt) return;
  // Zeroed before anything else, so a caller that adds figures of its own has to do so afterwards.
  // Most figures are summed; the ages and consecutive deferrals take the worst shard.
  memset(debt, 0, sizeof(*debt));
  if (!tier) return;
  uint32_t most = 0;
  for (uint32_t i = 0; i < tier->shards; i++) {
    DedupCompactionDebt d;
    dedup_runset_debt(tier->slots[i].set, &d);
    debt->pending_bytes += d.pending_bytes;
    debt->pending_runs += d.pending_runs;
    debt->oldest_age_ns = std::max(debt->oldest_age_ns, d.oldest_age_ns);
    debt->input_bytes_total += d.input_bytes_total;
    debt->output_bytes_total += d.output_bytes_total;
    // The test for i == 0 sets worst_shard even when all shards are empty. On a tie the lower
    // index stays: run counts 4, 9, 9 report shard 1.
    if (i == 0 || d.max_shard_live_runs > most) {
      most = d.max_shard_live_runs;
      debt->worst_shard = i;
    }
    debt->live_bytes += d.live_bytes;
    // Counts shards with a merge running, not merges, and stops at 255.
    if (d.active_merges && debt->active_merges < 255) debt->active_merges++;
    debt->total_runs += d.total_runs;
    debt->floor_drops_deferred_total += d.floor_drops_deferred_total;
    debt->floor_drops_deferred_consecutive =
        std::max(debt->floor_drops_deferred_consecutive, d.floor_drops_deferred_consecutive);
    debt->merge_failures_total += d.merge_failures_total;
    debt->backoff_runs += d.backoff_runs;
    debt->small_lane_merges += d.small_lane_merges;
    debt->big_lane_merges += d.big_lane_merges;
    if (dedup_runset_manifest_broken(tier->slots[i].set)) debt->manifest_broken_shards++;
  }
  debt->max_shard_live_runs = most;
  debt->shard_count = tier->shards;
}

void dedup_shardset_set_compactor_io_idle(DedupRunTier* tier, int flag) {
  if (tier) tier->io_idle.store(flag ? 1 : 0);
}

int64_t dedup_shardset_floor_drop(DedupRunTier* tier, uint64_t floor, uint32_t* dropped, uint32_t* kept) {
  if (dropped) *dropped = 0;
  if (kept) *kept = 0;
  if (!tier) return -1;
  int64_t identities = 0;
  bool failed = false;
  for (uint32_t i = 0; i < tier->shards; i++) {
    uint32_t d = 0, k = 0;
    int64_t rc = dedup_runset_floor_drop(tier->slots[i].set, floor, &d, &k);
    // A failing shard does not stop the others. The dropped and kept totals are filled in even
    // when the answer is -1, so they tell how much was done.
    if (rc < 0) {
      failed = true;
    } else {
      identities += rc;
    }
    if (dropped) *dropped += d;
    if (kept) *kept += k;
  }
  return failed ? -1 : identities;
}

int dedup_shardset_reset(DedupRunTier* tier) {
  if (!tier) return -1;
  {
    // Coverage goes to 0 on disk before any run is dropped. A crash in between leaves runs nobody
    // vouches for, while the other order could leave a claim over runs that are gone. If the reset
    // fails, nothing is dropped.
    std::lock_guard<std::mutex> lock(tier->coverage_mu);
    if (coverage_store(tier, 0) != 0) return -1;
  }
  int rc = 0;
  for (uint32_t i = 0; i < tier->shards; i++) {
    if (dedup_runset_drop_all(tier->slots[i].set) != 0) rc = -1;
  }
  return rc;
}

uint32_t dedup_shardset_quarantined(DedupRunTier* tier) {
  if (!tier) return 0;
  uint32_t total = 0;
  for (uint32_t i = 0; i < tier->shards; i++)
    total += dedup_runset_quarantined(tier->slots[i].set);
  return total;
}

int dedup_shardset_retire_quarantined(DedupRunTier* tier) {
  if (!tier) return -1;
  uint32_t quarantined = dedup_shardset_quarantined(tier);
  // Without quarantined runs the call returns before the reset, so using it on a healthy tier does
  // not cost its coverage.
  if (quarantined == 0) return 0;
  // Held until the last shard is done, so no publish can raise coverage again while quarantined
  // runs are still being retired.
  std::lock_guard<std::mutex> lock(tier->coverage_mu);
  if (coverage_store(tier, 0) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_coverage_reset_failed",
                       "[dedup-run] the coverage watermark could not be reset to 0 before retiring %u quarantined "
                       "run(s); they stay quarantined\n",
                       quarantined);
    return -1;
  }
  int rc = 0;
  for (uint32_t i = 0; i < tier->shards; i++) {
    if (dedup_runset_retire_quarantined(tier->slots[i].set) != 0) rc = -1;
  }
  return rc;
}

int dedup_shardset_verify(DedupRunTier* tier) {
  if (!tier) return -1;
  int rc = 0;
  // Goes through all shards even after a failure, so one damaged shard does not hide another from
  // the check.
  for (uint32_t i = 0; i < tier->shards; i++) {
    if (dedup_runset_verify(tier->slots[i].set) != 0) rc = -1;
  }
  return rc;
}

int dedup_shardset_walk(DedupRunTier* tier, DedupScanFn callback, void* user) {
  if (!tier || !callback) return -1;
  // Entries arrive shard by shard, not in one order over the whole tier. The first non-zero answer
  // ends the walk, and the callback may by then have seen earlier shards in full.
  for (uint32_t i = 0; i < tier->shards; i++) {
    if (dedup_runset_walk(tier->slots[i].set, callback, user) != 0) return -1;
  }
  return 0;
}

void dedup_shardset_set_scrub_rate(DedupRunTier* tier, uint64_t bytes_per_second) {
  if (!tier) return;
  tier->scrub_rate.store(bytes_per_second);
  for (uint32_t i = 0; i < tier->shards; i++) {
    ShardSlot& s = tier->slots[i];
    { std::lock_guard<std::mutex> lock(s.mu); }  // a waiter between its check and its wait sees the new rate
    // The wakeup makes each compactor work out its wait again with the new rate. The wake flag
    // stays untouched, so no merge is started by it.
    s.cv.notify_all();
  }
}

void dedup_shardset_set_write_filter(DedupRunTier* tier, uint32_t mode) {
  if (!tier) return;
  for (uint32_t i = 0; i < tier->shards; i++)
    dedup_runset_set_write_filter(tier->slots[i].set, mode);
}

void dedup_shardset_scrub_stats(DedupRunTier* tier, uint64_t* passes, uint64_t* bytes, uint64_t* failures) {
  uint64_t p = 0, b = 0, f = 0;
  // The tier test in the loop condition makes a null tier report zeros instead of leaving the
  // outputs unset.
  for (uint32_t i = 0; tier && i < tier->shards; i++) {
    uint64_t sp, sb, sf;
    dedup_runset_scrub_stats(tier->slots[i].set, &sp, &sb, &sf);
    p += sp;
    b += sb;
    f += sf;
  }
  if (passes) *passes = p;
  if (bytes) *bytes = b;
  if (failures) *failures = f;
}

void dedup_shardset_filter_stats(DedupRunTier* tier, uint64_t* negatives, uint64_t* bypass,
                                 uint64_t* valid_filter_runs) {
  uint64_t n = 0, b = 0, v = 0;
  for (uint32_t i = 0; tier && i < tier->shards; i++) {
    uint64_t sn, sb, sv;
    dedup_runset_filter_stats(tier->slots[i].set, &sn, &sb, &sv);
    n += sn;
    b += sb;
    v += sv;
  }
  if (negatives) *negatives = n;
  if (bypass) *bypass = b;
  if (valid_filter_runs) *valid_filter_runs = v;
}

void dedup_shardset_filter_totals(DedupRunTier* tier, DedupFilterTotals* totals) {
  if (!totals) return;
  // Each shard adds into this one struct, so it is cleared once here and not per shard.
  memset(totals, 0, sizeof(*totals));
  for (uint32_t i = 0; tier && i < tier->shards; i++)
    dedup_runset_filter_totals(tier->slots[i].set, totals);
}

// A null tier counts as poisoned, because it can prove nothing, whereas
// dedup_shardset_poisoned_shard answers -1 for it as if no shard were.
int dedup_shardset_is_poisoned(DedupRunTier* tier) { return dedup_shardset_poisoned_shard(tier) >= 0 || !tier; }

int dedup_shardset_poisoned_shard(DedupRunTier* tier) {
  if (!tier) return -1;
  // Reports the lowest poisoned index; further shards may be poisoned as well.
  for (uint32_t i = 0; i < tier->shards; i++) {
    if (dedup_runset_is_poisoned(tier->slots[i].set)) return int(i);
  }
  return -1;
}

uint64_t dedup_shardset_entry_count(DedupRunTier* tier) {
  uint64_t total = 0;
  for (uint32_t i = 0; tier && i < tier->shards; i++)
    total += dedup_runset_entry_count(tier->slots[i].set);
  return total;
}

uint64_t dedup_shardset_empty_lookups(DedupRunTier* tier) {
  uint64_t total = 0;
  for (uint32_t i = 0; tier && i < tier->shards; i++)
    total += dedup_runset_empty_lookups(tier->slots[i].set);
  return total;
}

// Bytes one shard may scrub after the given time. At 64,000,000 bytes per second over 8 shards
// each share is 8,000,000, so 100 ms allow 800,000 bytes. Five seconds count as one and allow
// 8,000,000.
uint64_t dedup_shardset_scrub_budget(uint64_t rate_bytes_per_second, uint32_t shards, uint64_t elapsed_ns) {
  if (rate_bytes_per_second == 0 || shards == 0) return 0;
  // The lower bound of 1 keeps a rate smaller than the shard count from rounding to 0 and
  // switching scrubbing off.
  uint64_t share = std::max<uint64_t>(1, rate_bytes_per_second / shards);
  uint64_t elapsed = std::min(elapsed_ns, SCRUB_BUDGET_CAP_NS);
  // Multiplied in 128 bits because the time can be 10^9, and the product would pass 64 bits for
  // shares above about 18 GB per second.
  return uint64_t((unsigned __int128)elapsed * share / 1000000000ULL);
}

// Applies to tiers opened afterwards; 0 goes back to one worker per online processor.
void dedup_shardset_set_open_threads(uint32_t n) { g_open_threads.store(n); }
void dedup_shardset_test_set_open_delay_us(uint32_t us) { g_test_open_delay_us.store(us); }
uint32_t dedup_shardset_test_open_max_concurrency() { return g_test_opening_max.load(); }

// The run set still belongs to the tier, so the pointer is good only until the tier is closed.
ShardRunSet* dedup_shardset_test_runset(DedupRunTier* tier, uint32_t index) {
  if (!tier || index >= tier->shards) return nullptr;
  return tier->slots[index].set;
}
