// Run back end: RUN_STORE_OPS, the idempotency store's operations over the sharded run tier, with its counters,
// the publish hold-back while a shard has too many runs, and the once-per-poisoning shard message.
// Invariant: without an open tier every lookup and publish answers -2 (nothing proven, nothing written); a
// negative tier answer is never turned into "absent".
// Callers: the engine open creates, configures and opens it; afterwards only the dedup_store_* front calls it.
#include "dedup/ledger_dedup_runstore.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_shardset.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

namespace {

// Null both for a null handle and after run_close, which clears handle->state, so each operation
// below tests this result before touching a counter.
RunStoreState* run_state(DedupStoreHandle* handle) {
  return handle ? static_cast<RunStoreState*>(handle->state) : nullptr;
}

// Null covers three cases alike: no handle, no state and a tier that is not open. Callers that
// also need a counter take run_state instead.
DedupRunTier* run_tier(DedupStoreHandle* handle) {
  RunStoreState* st = run_state(handle);
  return st ? st->tier : nullptr;
}

// Turns a run entry into the resident index's form. The memset comes first so that any field not
// assigned here reads as zero. The run packs the batch sequence and the position within it into
// one terminal_id, which is split back into seq and result.
void fill_entry(const DedupRunEntry& run, PartitionEntry* out) {
  memset(out, 0, sizeof(*out));
  memcpy(out->id, run.id, 32);
  out->seq = terminal_id_seq(run.terminal_id);
  out->result = int32_t(terminal_id_index(run.terminal_id));
  out->kind = run.status;
  out->phase = run.phase;
  out->state = PARTITION_SLOT_USED;
}

// Creates every missing directory along path (mode 0700); each new one is made durable in its parent.
int make_dirs(const char* path) {
  // An empty path and one of 512 bytes or more are both refused with ENAMETOOLONG, so the copies
  // below always have room for their terminator.
  char partial[512];
  size_t len = strlen(path);
  if (len == 0 || len >= sizeof(partial)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Each prefix that ends before a slash, and finally the whole path, is created in turn. Starting
  // at 1 skips a leading slash. For "/a/b" the loop acts at i=2 with "/a" and at i=4 with "/a/b".
  for (size_t i = 1; i <= len; i++) {
    if (i < len && path[i] != '/') continue;
    memcpy(partial, path, i);
    partial[i] = 0;
    if (mkdir(partial, 0700) == 0) {
      char parent[512];
      memcpy(parent, path, i);
      parent[i] = 0;
      char* slash = strrchr(parent, '/');
      // The parent is "/" when the only slash is the first character, the text before the last
      // slash otherwise, and "." when there is no slash: "/a" gives "/", "/a/b" gives "/a" and "a"
      // gives ".".
      if (slash == parent) {
        parent[1] = 0;
      } else if (slash) {
        *slash = 0;
      } else {
        parent[0] = '.';
        parent[1] = 0;
      }
      if (ledger_fsync_dir(parent) != 0) return -1;
      continue;
    }
    if (errno != EEXIST) return -1;
  }
  // EEXIST is also what mkdir answers when a plain file holds the name, so the last component is
  // checked to be a directory.
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// Shared end of both lookup paths. A tier answer of 0 is absence, a positive one a hit, and a
// negative one becomes -2 so the caller cannot take a failure for absence. found is read only on a
// hit; on the other answers it may never have been filled.
int answer_lookup(RunStoreState* st, int rc, const DedupRunEntry& found, PartitionEntry* entry) {
  if (rc == 0) return 0;
  if (rc > 0) {
    st->hits.fetch_add(1, std::memory_order_relaxed);
    if (entry) fill_entry(found, entry);
    return 1;
  }
  st->errors.fetch_add(1, std::memory_order_relaxed);
  // The exchange lets one failing lookup at a time look for the poisoned shard, and the latch then
  // stays set so later failures do not log again. run_after_repair clears it once no shard is
  // poisoned.
  if (st->poison_logged.exchange(1) == 0) {
    int shard = dedup_shardset_poisoned_shard(st->tier);
    if (shard >= 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_shard_poisoned",
                         "[dedup-run] shard %d of %u is POISONED \xE2\x80\x94 it can no longer prove absence, so "
                         "every lookup now fails closed. Its own dedup_run_* error above says why; the shard is at "
                         "%s/s%03d. Restart is required to clear it.\n",
                         shard, st->shards, st->path, shard);
    } else {
      // Not a poisoning (a run read failed): leave the latch for the poisoning message.
      st->poison_logged.store(0);
    }
  }
  return -2;
}

int run_open(DedupStoreHandle* handle, const char* dir) {
  RunStoreState* st = run_state(handle);
  // A handle opens once: with a tier already in place the call answers -3 instead of overwriting
  // the pointer and losing the running tier.
  if (!dir || !st || st->tier) return -3;
  int n = snprintf(st->path, sizeof(st->path), "%s/dedup_runs", dir);
  int err = 0;
  if (n < 0 || size_t(n) >= sizeof(st->path)) {
    err = ENAMETOOLONG;
  } else if (make_dirs(st->path) != 0) {
    err = errno;
  }
  if (err != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_store_dir_failed",
                       "[dedup-run] cannot create the run tier directory %s: %s (dedup_dir, else meta_dir, else "
                       "data_dir)\n",
                       n > 0 && size_t(n) < sizeof(st->path) ? st->path : dir, strerror(err));
    return -3;
  }
  // Both error texts are cleared before the attempt, so a text found afterwards belongs to this
  // open and not to an earlier refused one.
  st->open_error[0] = '\0';
  handle->open_error[0] = '\0';
  if (dedup_shardset_open_ex(st->path, st->shards, int(st->io_idle), st) != 0) {
    // Only some refusals in the shard set fill st->open_error. For the others a general text is
    // written, so handle->open_error is not empty after a refused tier open.
    if (st->open_error[0] != '\0') {
      snprintf(handle->open_error, sizeof(handle->open_error), "%s", st->open_error);
    } else {
      snprintf(handle->open_error, sizeof(handle->open_error),
               "cannot open the run tier at %s with %u shards (the dedup_run_* error logged names the cause)", st->path,
               st->shards);
    }
    ledger_log_message(LOG_LEVEL_ERROR, "dedup", "dedup_run_store_open_failed",
                       "[dedup-run] cannot open run tier at %s with %u shards \xE2\x80\x94 refusing to start it; the "
                       "dedup_run_* error above names the cause\n",
                       st->path, st->shards);
    return -2;
  }
  // The configure calls may have run before there was a tier and could then only store their
  // values; they are applied here. Until this point the compactor threads run with scrubbing off.
  dedup_shardset_set_scrub_rate(st->tier, st->scrub_bytes_per_sec);
  dedup_shardset_set_write_filter(st->tier, st->write_filter);
  return 0;
}

int run_lookup(DedupStoreHandle* handle, const uint8_t* id, PartitionEntry* entry) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return -2;
  st->lookups.fetch_add(1, std::memory_order_relaxed);
  DedupRunEntry found;
  int rc = dedup_shardset_lookup(st->tier, id, &found);
  return answer_lookup(st, rc, found, entry);
}

// Prefetching is only a hint, so without a tier it answers 0 rather than an error. The counter
// keeps the full number of hints, while the returned int is capped at INT32_MAX.
int run_prefetch(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return 0;
  uint64_t hints = dedup_shardset_prefetch(st->tier, ids, count);
  st->prefetch_batches.fetch_add(1, std::memory_order_relaxed);
  st->prefetch_hints.fetch_add(hints, std::memory_order_relaxed);
  return int(std::min<uint64_t>(hints, uint64_t(INT32_MAX)));
}

// A null result is not an error: run_lookup_batched then answers each identity by a single lookup.
// The prefetch counters move only when prefetching was asked for, even if the batch itself could
// not be built.
void* run_batch_begin(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count, int prefetch) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return nullptr;
  uint64_t hints = 0;
  DedupLookupBatch* batch = dedup_shardset_batch_begin(st->tier, ids, count, prefetch, &hints);
  if (prefetch) {
    st->prefetch_batches.fetch_add(1, std::memory_order_relaxed);
    st->prefetch_hints.fetch_add(hints, std::memory_order_relaxed);
  }
  return batch;
}

int run_lookup_batched(DedupStoreHandle* handle, void* batch, const uint8_t* id, PartitionEntry* entry) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return -2;
  st->lookups.fetch_add(1, std::memory_order_relaxed);
  DedupRunEntry found;
  int rc = batch ? dedup_shardset_lookup_batched(st->tier, static_cast<DedupLookupBatch*>(batch), id, &found)
                 : dedup_shardset_lookup(st->tier, id, &found);
  return answer_lookup(st, rc, found, entry);
}

// Answers 0 only when the batch's filters already prove the identity absent; 2 means undecided and
// calls for a real lookup. Only the proven case is counted in lookups, so an identity that goes on
// to a full lookup is not counted twice.
int run_absent_without_read(DedupStoreHandle* handle, void* batch, const uint8_t* id) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier || !batch) return 2;
  if (dedup_shardset_absent_without_read(st->tier, static_cast<DedupLookupBatch*>(batch), id) != 0) return 2;
  st->lookups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void run_batch_end(DedupStoreHandle*, void* batch) { dedup_shardset_batch_end(static_cast<DedupLookupBatch*>(batch)); }

int run_persist(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count, bool covered) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return -2;
  if (count == 0) return 0;
  // Holds the publish back while the fullest shard has 72 runs or more. The compactors are
  // signalled first, then the count is polled up to 250 times with 2 ms sleeps, so the wait is
  // roughly half a second at the least before a refusal.
  if (dedup_shardset_max_run_count(st->tier) > DEDUP_RUN_PUBLISH_RUN_LIMIT) {
    dedup_shardset_signal_compaction(st->tier);
    st->publish_waits.fetch_add(1, std::memory_order_relaxed);
    for (uint32_t i = 0; i < DEDUP_RUN_PUBLISH_POLLS && !st->closing.load() &&
                         dedup_shardset_max_run_count(st->tier) > DEDUP_RUN_PUBLISH_RUN_LIMIT;
         i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(DEDUP_RUN_PUBLISH_POLL_MS));
    }
    if (dedup_shardset_max_run_count(st->tier) > DEDUP_RUN_PUBLISH_RUN_LIMIT) {
      // Refused before any entry reached the tier, so the caller still holds the whole batch and
      // may publish it again later.
      st->publish_refusals.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
  }
  int rc = covered ? dedup_shardset_publish(st->tier, entries, count)
                   : dedup_shardset_publish_uncovered(st->tier, entries, count);
  // Unlike the refusal above, this -1 can follow a partial write: shards published before the
  // failing one keep their new runs. The coverage value was not raised by this batch.
  if (rc != 0) return -1;
  // The compactors merge only when signalled, since their timed wakeups serve scrubbing alone.
  // Without this call new runs would pile up until a later publish reached the limit.
  dedup_shardset_signal_compaction(st->tier);
  return 0;
}

// Covered publish: once all shards hold their part, coverage rises to the largest seq in the
// batch. Use the uncovered form when earlier sequences may not be stored yet.
int run_persist_batch(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count) {
  return run_persist(handle, entries, count, true);
}

int run_persist_batch_uncovered(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count) {
  return run_persist(handle, entries, count, false);
}

int run_coverage_advance(DedupStoreHandle* handle, uint64_t seq) {
  DedupRunTier* tier = run_tier(handle);
  if (!tier) return -2;
  return dedup_shardset_coverage_advance(tier, seq) != 0 ? -1 : 0;
}

// Applies the same test run_persist starts with, without waiting or signalling, so 1 means a
// publish made now would first be held back.
int run_publish_blocked(DedupStoreHandle* handle) {
  DedupRunTier* tier = run_tier(handle);
  if (!tier) return 0;
  return dedup_shardset_max_run_count(tier) > DEDUP_RUN_PUBLISH_RUN_LIMIT ? 1 : 0;
}

// Compacts on the caller's thread. The threshold of 72 matches the publish limit of 71, so only
// shards that hold publishes back are worked on. The answer is the net fall in runs: 90 before and
// 54 after gives 36, and 0 is possible after real merges if publishes added as many runs
// meanwhile.
int run_compact_step(DedupStoreHandle* handle) {
  DedupRunTier* tier = run_tier(handle);
  if (!tier) return -1;
  uint32_t before = dedup_shardset_run_count(tier);
  if (dedup_shardset_compact_to(tier, DEDUP_RUN_COMPACT_THRESHOLD, DEDUP_RUN_COMPACT_TARGET) != 0) return -1;
  uint32_t after = dedup_shardset_run_count(tier);
  return after < before ? int(before - after) : 0;
}

int run_verify(DedupStoreHandle* handle) {
  DedupRunTier* tier = run_tier(handle);
  if (!tier || dedup_shardset_verify(tier) != 0) return -2;
  return 0;
}

uint64_t run_coverage_seq(DedupStoreHandle* handle) { return dedup_shardset_coverage_seq(run_tier(handle)); }

void run_compaction_debt(DedupStoreHandle* handle, DedupCompactionDebt* debt) {
  RunStoreState* st = run_state(handle);
  if (!st || !debt) return;
  // dedup_shardset_debt zeroes the whole struct before filling it, so the two publish counters
  // must be written after it.
  if (st->tier) dedup_shardset_debt(st->tier, debt);
  debt->publish_waits = st->publish_waits.load(std::memory_order_relaxed);
  debt->publish_refusals = st->publish_refusals.load(std::memory_order_relaxed);
}

int64_t run_floor_drop(DedupStoreHandle* handle, uint64_t floor, uint32_t* runs, uint32_t* kept) {
  if (runs) *runs = 0;
  if (kept) *kept = 0;
  DedupRunTier* tier = run_tier(handle);
  if (!tier) return -1;
  return dedup_shardset_floor_drop(tier, floor, runs, kept);
}

int run_scan_all(DedupStoreHandle* handle, DedupScanFn callback, void* user) {
  DedupRunTier* tier = run_tier(handle);
  if (!tier || !callback) return -1;
  return dedup_shardset_walk(tier, callback, user) == 0 ? 0 : -1;
}

uint64_t run_quarantined(DedupStoreHandle* handle) { return dedup_shardset_quarantined(run_tier(handle)); }

// A successful repair that leaves no shard poisoned re-arms the poisoning message.
int run_after_repair(RunStoreState* st, int rc) {
  // While any shard is still poisoned the latch stays set, because that poisoning has already been
  // reported.
  if (rc == 0 && dedup_shardset_poisoned_shard(st->tier) < 0) st->poison_logged.store(0);
  return rc;
}

int run_retire_quarantined(DedupStoreHandle* handle) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return -1;
  return run_after_repair(st, dedup_shardset_retire_quarantined(st->tier) != 0 ? -1 : 0);
}

int run_reset(DedupStoreHandle* handle) {
  RunStoreState* st = run_state(handle);
  if (!st || !st->tier) return -1;
  return run_after_repair(st, dedup_shardset_reset(st->tier) != 0 ? -1 : 0);
}

// The struct is zeroed first, so a closed store reports zeros and one without a tier reports only
// the counters kept here.
void run_stats(DedupStoreHandle* handle, DedupStoreStats* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  RunStoreState* st = run_state(handle);
  if (!st) return;
  out->lookups = st->lookups.load(std::memory_order_relaxed);
  out->found = st->hits.load(std::memory_order_relaxed);
  out->errors = st->errors.load(std::memory_order_relaxed);
  out->prefetch_batches = st->prefetch_batches.load(std::memory_order_relaxed);
  out->prefetch_hints = st->prefetch_hints.load(std::memory_order_relaxed);
  if (!st->tier) return;
  out->cold_entries = dedup_shardset_entry_count(st->tier);
  out->runs = dedup_shardset_run_count(st->tier);
  DedupFilterTotals totals;
  dedup_shardset_filter_totals(st->tier, &totals);
  out->filter_bytes = totals.filter_bytes;
  out->fuse_runs = totals.fuse_runs;
  out->fuse32_runs = totals.fuse32_runs;
  out->filter_drops = totals.filter_drops;
  out->index_retirements = totals.index_retirements;
  out->addressing_failed = totals.addressing_failed;
  out->reopened = totals.reopened;
  dedup_shardset_scrub_stats(st->tier, &out->scrub_passes, &out->scrub_bytes, &out->scrub_failures);
  uint64_t valid = 0;
  dedup_shardset_filter_stats(st->tier, &out->filter_negatives, &out->filter_bypass, &valid);
  out->empty_lookups = dedup_shardset_empty_lookups(st->tier);
  // False positives are what remains of the lookups after the explained ones. With 1000 lookups,
  // 900 filter negatives, 20 bypasses, 70 found and 5 empty, 995 are explained and 5 remain. The
  // counters are read at slightly different moments, so the sum can pass lookups; the result is
  // then 0 instead of wrapping.
  uint64_t accounted = out->filter_negatives + out->filter_bypass + out->found + out->empty_lookups;
  out->false_positives = out->lookups > accounted ? out->lookups - accounted : 0;
}

// The tier is closed before the state is deleted, because its threads must be joined first. The
// handle itself is not freed here; its null state makes later calls answer as for a store without
// a tier.
void run_close(DedupStoreHandle* handle) {
  RunStoreState* st = run_state(handle);
  if (!st) return;
  st->closing.store(1);
  dedup_shardset_close(st->tier);
  st->tier = nullptr;
  delete st;
  handle->state = nullptr;
}

}  // namespace

// The entries are positional, so their order must match DedupStoreOps. run_persist_batch and
// run_persist_batch_uncovered have the same signature, so swapping them would compile and silently
// change what coverage claims.
const DedupStoreOps RUN_STORE_OPS = {
    "run",
    run_open,
    run_lookup,
    run_prefetch,
    run_batch_begin,
    run_lookup_batched,
    run_batch_end,
    run_persist_batch,
    run_persist_batch_uncovered,
    run_coverage_advance,
    run_publish_blocked,
    run_compact_step,
    run_verify,
    run_coverage_seq,
    run_compaction_debt,
    run_floor_drop,
    run_scan_all,
    run_quarantined,
    run_retire_quarantined,
    run_reset,
    run_stats,
    run_close,
    run_absent_without_read,
};

DedupStoreHandle* dedup_store_run_create(uint32_t shards) {
  if (shards == 0) shards = 1;
  // Routing masks with shards - 1, which reaches every shard only for a power of two: with 6
  // shards the mask 5 would never select shards 2 and 3.
  if (shards > 64 || (shards & (shards - 1)) != 0) return nullptr;
  // The parentheses value-initialize the state. Its members have no initializers of their own, so
  // this is what starts the counters, flags and tier pointer at zero.
  auto* st = new (std::nothrow) RunStoreState();
  if (!st) return nullptr;
  st->shards = shards;
  auto* handle = new (std::nothrow) DedupStoreHandle{};
  if (!handle) {
    delete st;
    return nullptr;
  }
  handle->ops = &RUN_STORE_OPS;
  handle->state = st;
  return handle;
}

void dedup_store_run_configure_io_idle(DedupStoreHandle* handle, int flag) {
  // The ops comparison protects the cast in run_state: a handle of another back end carries a
  // different state type.
  if (!handle || handle->ops != &RUN_STORE_OPS || !handle->state) return;
  RunStoreState* st = run_state(handle);
  st->io_idle = flag ? 1 : 0;  // handed to the tier at open; compactor threads read it when they start
}

void dedup_store_run_configure_scrub(DedupStoreHandle* handle, uint64_t bytes_per_second) {
  if (!handle || handle->ops != &RUN_STORE_OPS || !handle->state) return;
  RunStoreState* st = run_state(handle);
  // The rate is stored even when a tier is open, and is passed on at once in that case; otherwise
  // run_open applies it.
  st->scrub_bytes_per_sec = bytes_per_second;
  if (st->tier) dedup_shardset_set_scrub_rate(st->tier, bytes_per_second);
}

void dedup_store_run_configure_filter(DedupStoreHandle* handle, uint32_t mode) {
  if (!handle || handle->ops != &RUN_STORE_OPS || !handle->state) return;
  RunStoreState* st = run_state(handle);
  // Any mode other than 2 falls back to 0, so the tier sees only these two values.
  st->write_filter = mode == 2 ? 2 : 0;
  if (st->tier) dedup_shardset_set_write_filter(st->tier, st->write_filter);
}
