// Pruning of the checkpoint mirror's partition index before a checkpoint and during the warm feed: the floor prune,
// the tier prune over one or more partition ranges (the extra ranges on "odb-ckpt-prune" threads), its logs and
// counters on the live engine, and the clearing of the sampling-off latch after a clean full check.
// Invariant: the tier prune removes an identity only when the live tier answered for it at or above its final seq.
// Entry point: checkpoint_mirror_prune_at().
#include "checkpoint/ledger_mirror_prune.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "apply/ledger_boot_proof.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_cpu_budget.h"
#include "store/ledger_partition_index.h"

namespace {

// Runs two prunes in sequence over the mirror's partition index, then settles their results on the
// live engine. The floor prune removes by seq bound alone. The tier prune splits the partitions
// into disjoint ranges, and for each candidate the index walk calls back into the batch and
// approval functions here, which query the live dedup store. Each range tallies into its own
// context, so workers share no counters. After the joins the tallies are summed, and the sums
// drive the live atomics, the sampling latch and the logs.
constexpr const char* PRUNE_COMPONENT = "storage";

int approve_retired(void* user, const PartitionEntry* entry) { return checkpoint_prune_retired(entry, user); }
int approve_tier(void* user, const PartitionEntry* entry) { return checkpoint_prune_tier_holds(entry, user); }

// Ends whatever batched lookup the context still holds.
void context_batch_close(CheckpointPruneContext* context) {
  // Ending a batch needs the store, which is reached through live. Clearing the pointer afterwards
  // makes a second close harmless, so the batch callback and prune_range_run can both call this
  // without tracking who closed last.
  if (context->batch != nullptr && context->live != nullptr) {
    dedup_store_batch_end(context->live->dedup_store, context->batch);
  }
  context->batch = nullptr;
  context->batch_count = 0;
}

// Runs on the calling thread or on a worker. It writes its counts only into the range it was
// given, so no lock guards them; the caller must join the thread before reading them.
void prune_range_run(CheckpointPruneRange* range) {
  uint64_t withheld = 0;
  range->removed = pidx_prune_terminal_below_range_ex(range->index, range->first, range->end, range->bound,
                                                      approve_tier, checkpoint_prune_batch, &range->context, &withheld);
  // The walk ends every batch it opened; a range cut short must not leave one behind either.
  context_batch_close(&range->context);
  range->withheld = withheld;
}

void range_init(CheckpointPruneRange* range, PartitionIndex* index, uint32_t first, uint32_t end, uint64_t bound,
                LedgerEngine* live, uint64_t highest_before) {
  // The ranges come from a plain array new or from the stack and start uninitialised. Zeroing them
  // makes the tallies start at 0 and, above all, leaves batch null, which context_batch_close
  // would otherwise take for an open lookup.
  memset(range, 0, sizeof *range);
  range->index = index;
  range->first = first;
  range->end = end;
  range->bound = bound;
  range->context.live = live;
  range->context.highest_before = highest_before;
}

// Clears the sampling-off latch after a prune that checked every identity cleanly.
void prune_latch_rearm(LedgerEngine* live, uint64_t g) {
  // The file goes first and the in-memory flag last. If the unlink fails, the flag stays 1 and
  // agrees with the file that the next open will load. A file that is already gone (ENOENT) counts
  // as removed.
  char path[4096];
  if (checkpoint_prune_latch_path(live, path, sizeof path) != 0) return;
  if (unlink(path) != 0 && errno != ENOENT) {
    // errno is copied at once because a later library call may overwrite it before it is printed.
    int err = errno;
    ledger_log_message(LOG_LEVEL_ERROR, PRUNE_COMPONENT, "checkpoint_prune_latch_clear_failed",
                       "[checkpoint] a full prune verified every identity below coverage %llu, but the sampling-off "
                       "latch %s could not be removed (errno=%d %s); sampling stays off\n",
                       (unsigned long long)g, path, err, strerror(err));
    return;
  }
  // A failed directory sync can only bring the file back after a crash, which keeps sampling off: the safe side.
  (void)ledger_fsync_dir(engine_account_store_dir(live));
  live->ckpt_prune->checkpoint_prune_sampling_off.store(0);
  ledger_log_message(LOG_LEVEL_WARN, PRUNE_COMPONENT, "checkpoint_prune_sampling_rearmed",
                     "[checkpoint] a full-check prune found every identity below coverage %llu vouched for by the run "
                     "tier: sampled verification is back on\n",
                     (unsigned long long)g);
}

}  // namespace

int checkpoint_prune_latch_path(const LedgerEngine* live, char* out, size_t out_size) {
  if (live == nullptr || out == nullptr || out_size == 0) return -1;
  int n = snprintf(out, out_size, "%s/%s", engine_account_store_dir(live), CHECKPOINT_PRUNE_SAMPLING_OFF_FILE);
  // snprintf returns the length it wanted without the terminator, so a result equal to out_size is
  // already a truncation: with out_size 64, a path of 63 characters fits and one of 64 answers -1.
  return n < 0 || size_t(n) >= out_size ? -1 : 0;
}

int checkpoint_prune_retired(const PartitionEntry* entry, void* context) {
  (void)entry;
  (void)context;
  // The choice was already made by the bound passed to pidx_prune_terminal_below, so there is
  // nothing left to check per entry.
  return 1;
}

void checkpoint_prune_batch(const PartitionEntry* candidates, uint32_t count, void* context) {
  auto* c = static_cast<CheckpointPruneContext*>(context);
  if (c == nullptr) return;
  // Closing first lets one callback serve both purposes: a new batch replaces the previous one,
  // and the final (null, 0) call ends the last one and returns at the next check.
  context_batch_close(c);
  if (candidates == nullptr || count == 0 || c->live == nullptr) return;
  // Leaving c->batch null is the signal for checkpoint_prune_tier_holds to use the single lookup.
  // The same fallback applies when the store has no batch support or when batch_begin returns
  // null.
  DedupStoreHandle* store = c->live->dedup_store;
  // A batch larger than the context holds is looked up singly: slower, never wrong.
  if (count > CHECKPOINT_PRUNE_BATCH_MAX || !dedup_store_has_batch(store)) return;
  for (uint32_t i = 0; i < count; ++i)
    memcpy(c->ids[i], candidates[i].id, 32);
  // The ids handed to the store are the context's own copy, which stays in place for as long as
  // the batch is open.
  c->batch_count = count;
  c->batch = dedup_store_batch_begin(store, c->ids, count, 0);
}

int checkpoint_prune_special(const LedgerEngine* live, const PartitionEntry* entry) {
  if (live == nullptr || entry == nullptr) return 0;
  // Consulted only after the tier failed to vouch for an entry. The answer never permits a
  // removal; it decides whether the absence counts as expected or unexpected, and so whether it
  // raises an error log and blocks the latch from clearing.
  uint64_t seq = entry->seq;
  // Retired at the live history floor: swept on the live node once its window closed.
  if (entry->state == PARTITION_SLOT_USED && engine_idem_key_retired_pos(live, entry->phase, seq) != 0) return 1;
  // Came with the last install's dedup set, which the tier need not hold.
  uint64_t install_floor = live->snapshot->install_floor.load(std::memory_order_acquire);
  // An install floor of 0 means there is no install set to excuse. With a floor of 500, an entry
  // at seq 500 is expected to be absent and one at 501 is not.
  if (install_floor != 0 && install_floor >= seq) return 1;
  // Rebuilt by boot recovery from history (0 and -1 bound nothing).
  int64_t rebuilt = live->boot_proof->dedup_rebuilt_through.load(std::memory_order_acquire);
  // The sign is tested before the cast because -1 converted to uint64_t is the largest value and
  // would excuse every entry.
  if (rebuilt > 0 && uint64_t(rebuilt) >= seq) return 1;
  return 0;
}

int checkpoint_prune_tier_holds(const PartitionEntry* entry, void* context) {
  auto* c = static_cast<CheckpointPruneContext*>(context);
  if (c == nullptr || entry == nullptr || c->live == nullptr) return 0;
  // Gets one answer from the tier, batched or single, and sorts it into remove, lookup error,
  // expected absence or unexpected absence. Everything but the first returns 0, so a doubtful
  // entry stays resident.
  DedupStoreHandle* store = c->live->dedup_store;
  PartitionEntry found{};
  int rc = c->batch != nullptr ? dedup_store_lookup_batched(store, c->batch, entry->id, &found)
                               : dedup_store_lookup(store, entry->id, &found);
  // Finding the id is not enough: an entry at seq 120 whose tier record stands at 90 is kept,
  // because the tier has an older state than the mirror would lose. Such an entry goes on to be
  // counted as withheld.
  if (rc == 1 && found.seq >= entry->seq) return 1;
  // A failed lookup says nothing about whether the tier holds the entry, so it is kept out of the
  // absence counts.
  if (rc < 0) {
    c->lookup_errors++;
    return 0;
  }
  if (checkpoint_prune_special(c->live, entry) != 0) {
    c->withheld_expected++;
    return 0;
  }
  c->withheld_unexpected++;
  // Separates new ground from old: with earlier prunes up to 1000, an unexpected absence at 1200
  // is counted here too, while one at 900 adds only to withheld_unexpected.
  if (entry->seq > c->highest_before) c->withheld_unexpected_above++;
  // The three phase counts add up to withheld_unexpected, since a phase that is neither posted nor
  // voided lands in the last one.
  if (entry->phase == PHASE_POSTED) {
    c->unexpected_posted++;
  } else if (entry->phase == PHASE_VOIDED) {
    c->unexpected_voided++;
  } else {
    c->unexpected_expired++;
  }
  return 0;
}

void* checkpoint_prune_worker(void* range) {
  // Linux limits a thread name to 15 characters plus the terminator; this one has 14.
  pthread_setname_np(pthread_self(), "odb-ckpt-prune");
  prune_range_run(static_cast<CheckpointPruneRange*>(range));
  return nullptr;
}

uint32_t checkpoint_prune_thread_plan(uint32_t partition_count, uint64_t resident, int64_t cpus,
                                      uint32_t dedup_run_shards) {
  if (partition_count <= 1 || resident <= CHECKPOINT_PRUNE_THREADED_MIN) return 1;
  if (cpus < 2) return 1;
  // The result counts ranges, including the one the caller runs itself. With 12 CPUs, no shard
  // limit and 64 partitions, half is 6 and the result 4. With 32 CPUs, half is 16, capped to 8; 5
  // run shards then lower it to 5, which rounds down to 4.
  uint64_t n = uint64_t(cpus) / 2;
  if (n > CHECKPOINT_PRUNE_THREADS_MAX) n = CHECKPOINT_PRUNE_THREADS_MAX;
  if (dedup_run_shards != 0 && dedup_run_shards < n) n = dedup_run_shards;
  if (n > partition_count) n = partition_count;
  uint32_t power = 1;
  while (uint64_t(power) * 2 <= n)
    power *= 2;
  return power;
}

int checkpoint_mirror_prune_at(LedgerEngine* mirror, LedgerEngine* live, uint64_t a,
                               const CheckpointPruneBounds* bounds, uint64_t* floor_pruned, uint64_t* tier_pruned,
                               uint64_t* tier_withheld, uint32_t* threads, uint64_t* floor_done_ns,
                               uint64_t* tier_done_ns) {
  uint64_t floor_count = 0, tier_count = 0, withheld = 0;
  uint32_t threads_used = 1;
  uint64_t floor_ns = 0, tier_ns = 0;
  // Returns go through this lambda so that the optional outputs are filled on early exits too. It
  // captures by reference and therefore reports the values as they stand at the return, such as
  // zero counts and one thread for a missing engine.
  auto report = [&](int rc) {
    if (floor_pruned != nullptr) *floor_pruned = floor_count;
    if (tier_pruned != nullptr) *tier_pruned = tier_count;
    if (tier_withheld != nullptr) *tier_withheld = withheld;
    if (threads != nullptr) *threads = threads_used;
    if (floor_done_ns != nullptr) *floor_done_ns = floor_ns;
    if (tier_done_ns != nullptr) *tier_done_ns = tier_ns;
    return rc;
  };
  if (mirror == nullptr || live == nullptr || bounds == nullptr) return report(-1);
  PartitionIndex* index = &mirror->partition_index;
  CheckpointPruneCounters& counters = *live->ckpt_prune;

  // 1. Floor prune: what the mirror's history retired, never beyond what the indexer made durable or beyond a.
  uint64_t floor = engine_idem_purge_floor(mirror);
  // A durable seq of -1 sets no limit, while 0 stops the floor prune altogether. For example, a
  // purge floor of 900 with durable seq 700 and a of 800 prunes at 700.
  if (bounds->d1_durable >= 0 && uint64_t(bounds->d1_durable) < floor) floor = uint64_t(bounds->d1_durable);
  if (a < floor) floor = a;
  if (floor != 0) {
    // Entries dropped here are gone before the tier walk starts, so they cost no tier lookup and
    // do not appear among the withheld.
    floor_count = pidx_prune_terminal_below(index, floor, approve_retired, nullptr, nullptr);
    if (floor_count != 0) {
      counters.idem_floor_mirror_pruned_total.fetch_add(floor_count);
      ledger_log_message(LOG_LEVEL_INFO, PRUNE_COMPONENT, "checkpoint_pidx_floor_pruned",
                         "[checkpoint] dropped %llu idempotency identities retired at the history floor %llu from "
                         "the partition-index checkpoint\n",
                         (unsigned long long)floor_count, (unsigned long long)floor);
    }
  }
  floor_ns = ledger_mono_ns();

  // 2. Tier prune bound.
  uint64_t g = bounds->coverage_seq < a ? bounds->coverage_seq : a;
  if (g == 0) {
    tier_ns = ledger_mono_ns();
    return report(0);
  }

  // 3. Ranges.
  uint64_t highest_before = counters.highest_tier_prune_seq.load();
  uint32_t partitions = index->partition_count;
  uint32_t n = 1;
  if (partitions > 1 && engine_partition_live_total(mirror) > CHECKPOINT_PRUNE_THREADED_MIN) {
    CpuBudget budget{};
    ledger_cpu_budget_resolve(&budget, live->config.cpu_budget);
    n = checkpoint_prune_thread_plan(partitions, engine_partition_live_total(mirror), budget.effective,
                                     live->config.dedup_run_shards);
  }
  std::unique_ptr<CheckpointPruneRange[]> ranges(new (std::nothrow) CheckpointPruneRange[n]);
  // Running out of memory costs only the parallelism: one range on the stack then covers the whole
  // index. n must drop to 1 before the partitions are divided, or the rest would go unvisited.
  if (ranges == nullptr) n = 1;
  CheckpointPruneRange single;
  CheckpointPruneRange* r = ranges != nullptr ? ranges.get() : &single;
  uint32_t per = partitions / n;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t first = i * per;
    // The last range takes the remainder. Ten partitions in 4 ranges give per = 2 and the ranges
    // [0,2), [2,4), [4,6) and [6,10).
    uint32_t end = i + 1 == n ? partitions : first + per;
    range_init(&r[i], index, first, end, g, live, highest_before);
  }
  // 4. Ranges 1..n-1 on threads of their own, range 0 here, and any range whose thread did not start after it.
  pthread_t handles[CHECKPOINT_PRUNE_THREADS_MAX];
  bool started[CHECKPOINT_PRUNE_THREADS_MAX] = {};
  uint32_t started_count = 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (pthread_create(&handles[i], nullptr, checkpoint_prune_worker, &r[i]) == 0) {
      started[i] = true;
      started_count++;
    }
  }
  prune_range_run(&r[0]);
  for (uint32_t i = 1; i < n; ++i)
    if (!started[i]) prune_range_run(&r[i]);
  // The joins must precede the summing, which reads plain fields the workers wrote, and must
  // precede the return, which frees the ranges.
  for (uint32_t i = 1; i < n; ++i)
    if (started[i]) pthread_join(handles[i], nullptr);
  threads_used = started_count + 1;

  CheckpointPruneContext sum{};
  for (uint32_t i = 0; i < n; ++i) {
    tier_count += r[i].removed;
    withheld += r[i].withheld;
    const CheckpointPruneContext& c = r[i].context;
    sum.lookup_errors += c.lookup_errors;
    sum.withheld_expected += c.withheld_expected;
    sum.withheld_unexpected += c.withheld_unexpected;
    sum.withheld_unexpected_above += c.withheld_unexpected_above;
    sum.unexpected_posted += c.unexpected_posted;
    sum.unexpected_voided += c.unexpected_voided;
    sum.unexpected_expired += c.unexpected_expired;
  }

  // 5. The instant and the live engine's counters.
  tier_ns = ledger_mono_ns();
  counters.withheld_expected_total.fetch_add(sum.withheld_expected);
  counters.withheld_unexpected_above_total.fetch_add(sum.withheld_unexpected_above);
  counters.lookup_errors_total.fetch_add(sum.lookup_errors);
  uint64_t highest = counters.highest_tier_prune_seq.load();
  // Raises the mark and never lowers it. A failed exchange reloads highest, so the loop also ends
  // when another caller has already reached g or more.
  while (highest < g && !counters.highest_tier_prune_seq.compare_exchange_weak(highest, g)) {
  }

  // 6. A clean prune that checked identities against the tier re-arms sampled verification.
  if (counters.checkpoint_prune_sampling_off.load() != 0 && sum.lookup_errors == 0 && sum.withheld_unexpected == 0 &&
      tier_count + withheld > 0) {
    // At least one candidate must have been examined, because an empty walk proves nothing about
    // the tier. Expected absences do not stand in the way; a single lookup error or unexpected
    // absence does.
    prune_latch_rearm(live, g);
  }

  // 7. Logs.
  uint64_t last = counters.last_withheld.load();
  // Shifts the history by one prune, and last also serves as the baseline for the log level below.
  counters.previous_withheld.store(last);
  counters.last_withheld.store(sum.withheld_expected);
  if (sum.withheld_expected > 0) {
    // Only growth is a warning: after 40 withheld last time, 55 now logs at WARN, while 40 or 30
    // logs at INFO.
    ledger_log_message(sum.withheld_expected > last ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, PRUNE_COMPONENT,
                       "checkpoint_pidx_prune_withheld",
                       "[checkpoint] kept %llu terminal idem entries below cold coverage=%llu resident that the tier "
                       "does not hold, as expected: their window closed (swept on the live node) or they are an "
                       "uncovered install's set\n",
                       (unsigned long long)sum.withheld_expected, (unsigned long long)g);
  }
  if (sum.withheld_unexpected > 0) {
    ledger_log_message(LOG_LEVEL_ERROR, PRUNE_COMPONENT, "checkpoint_pidx_prune_withheld_unexpected",
                       "[checkpoint] kept %llu LIVE-window terminal idem entries below cold coverage=%llu that the "
                       "tier does not hold (posted=%llu voided=%llu expired=%llu): the coverage watermark "
                       "over-claims; kept resident, nothing pruned\n",
                       (unsigned long long)sum.withheld_unexpected, (unsigned long long)g,
                       (unsigned long long)sum.unexpected_posted, (unsigned long long)sum.unexpected_voided,
                       (unsigned long long)sum.unexpected_expired);
  }
  if (sum.lookup_errors > 0) {
    ledger_log_message(LOG_LEVEL_ERROR, PRUNE_COMPONENT, "checkpoint_pidx_prune_lookup_error",
                       "[checkpoint] the cold tier could not answer for %llu terminal idem entries below "
                       "coverage=%llu; kept resident\n",
                       (unsigned long long)sum.lookup_errors, (unsigned long long)g);
  }
  if (tier_count > 0) {
    ledger_log_message(LOG_LEVEL_WARN, PRUNE_COMPONENT, "checkpoint_pidx_pruned",
                       "[checkpoint] handed %llu terminal idem entries below cold coverage=%llu to the run tier "
                       "(resident now %llu)\n",
                       (unsigned long long)tier_count, (unsigned long long)g,
                       (unsigned long long)engine_partition_live_total(mirror));
  }
  return report(0);
}

CheckpointPruneBounds checkpoint_prune_bounds_live(LedgerEngine* live) {
  CheckpointPruneBounds b{};
  // For a missing engine both fields are 0, which as bounds permits neither prune.
  if (live == nullptr) return b;
  b.coverage_seq = live->dedup_store != nullptr ? dedup_store_coverage_seq(live->dedup_store) : 0;
  b.d1_durable = live->dedup_index.active.load() != 0 ? int64_t(live->dedup_index.counters.durable_seq.load()) : -1;
  return b;
}
