// The live state snapshot writer, the shared snapshot-file step with its dedup section, and the chain record
// (see ledger_state_snapshot.h).
// Invariant: everything the snapshot carries is as it stood in one freeze at a seq a committed label covers
// exactly (the partition index is armed there and copied partition by partition as it stood); nothing is published
// after an install ran between the cut and the publish; a failure at any step leaves the previous pair published.
// Called by the idempotency evictor, the committed-log checkpoint and the shipping snapshot build.
#include "checkpoint/ledger_state_snapshot.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "checkpoint/ledger_reclaim_floor.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "cluster/ledger_cluster.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "planning/ledger_io_stats.h"
#include "query/ledger_index_builder.h"
#include "query/ledger_query_state.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

namespace {

// Per thread: the encoded configuration a snapshot writer on this thread reads until its next encode.
thread_local uint8_t t_config_buf[SNAPSHOT_CCFG_MAX];

// Everything the cut copies; freed on every way out.
struct CutCopies {
  AccountRecord* accounts = nullptr;
  uint32_t account_count = 0;
  SnapshotRegistryCopies registries;
  uint8_t* holds = nullptr;
  uint32_t hold_count = 0;
  // Filled by the collect that follows the freeze. Both arrays go with the one captured_count, and
  // both are passed on together when the private index is rebuilt from them.
  PartitionEntry* captured = nullptr;
  uint32_t* captured_partitions = nullptr;
  uint64_t captured_count = 0;
  PartitionCaptureArena capture_arena;
  // The last seq written to each lane's log, read inside the freeze. It stays 0 for each lane when
  // the engine has no log, and it labels the lanes of a node with several lanes and no peers.
  uint64_t lane_last[SNAPSHOT_MAX_LANES] = {};
  uint32_t lane_count = 1;
  ~CutCopies() {
    // cut_and_copy frees the arena itself once the rows are collected, so on that path this is a
    // second call on the same arena. Early exits reach it with the arena not yet set up, or set up
    // and still full.
    partition_capture_arena_free(&capture_arena);
    free(accounts);
    free(holds);
    free(captured);
    free(captured_partitions);
  }
};

// Accounts the copy buffer allocated before the freeze has room for beyond the count read then.
constexpr uint64_t ACCOUNT_COPY_SLACK = 1024;
// Identities the capture's rows have room for beyond the live count read before the freeze: an eighth more, and
// some for a small index (the partitions that do not fit copy into the heap).
constexpr uint64_t CAPTURE_SLACK_DIVISOR = 8;
constexpr uint64_t CAPTURE_SLACK_ROWS = 65536;

// Takes the slabs in ascending order and returns with all of them held, so no account record can
// change under a slab lock while the cut copies. Other code that holds several slabs at once has
// to use the same order, or the two can deadlock.
void lock_all_slabs(AccountDirectory* dir) {
  for (uint32_t i = 0; i < dir->slab_count; i++)
    ledger_account_slab_lock(&dir->slabs[i]);
}

// Releases in the reverse of the locking order. The index runs from slab_count down to 1 and is
// used as i - 1, because an unsigned counter tested for >= 0 would wrap at zero and not stop. A
// directory without slabs does nothing.
void unlock_all_slabs(AccountDirectory* dir) {
  for (uint32_t i = dir->slab_count; i > 0; i--)
    ledger_account_slab_unlock(&dir->slabs[i - 1]);
}

// The whole wait goes into the nanosecond field, which nanosleep accepts up to 999,999,999, so us
// must stay below 1,000,000. A signal can end the sleep early. The polling loop that calls this
// reads the clock again, so a short sleep costs it no more than an extra try.
void sleep_us(long us) {
  struct timespec ts = {0, us * 1000};
  nanosleep(&ts, nullptr);
}

// Polls for the apply lock until SNAPSHOT_APPLY_TRY_NS has passed. The lock is tried before the
// clock is checked, so there is at least one attempt whatever the budget, and the last sleep may
// overrun it by a poll interval. On true the caller owns the lock and must release it. On false
// nothing is held.
bool try_apply_exclusive(LedgerEngine* engine) {
  uint64_t start = ledger_mono_ns();
  for (;;) {
    if (engine->apply_driver.apply_lock.try_lock()) return true;
    if (ledger_mono_ns() - start >= SNAPSHOT_APPLY_TRY_NS) return false;
    sleep_us(long(SNAPSHOT_APPLY_POLL_US));
  }
}

void log_deferred_inflight(bool replica) {
  ledger_log_message(LOG_LEVEL_INFO, "snapshot", "snapshot_deferred_inflight",
                     replica ? "[snapshot] live snapshot deferred: replica apply did not yield for a consistent cut\n"
                             : "[snapshot] live snapshot deferred: in-flight writes did not drain in time for a "
                               "consistent cut\n");
}

// An open log's own lane count wins over the configured one. Zero becomes one lane, and the result
// is capped at SNAPSHOT_MAX_LANES, the size of the lane_last array that the cut indexes with it.
uint32_t engine_wal_lanes(LedgerEngine* engine) {
  uint32_t n = engine->wal != nullptr ? wal_lane_count(engine->wal) : engine->config.wal_lane_count;
  if (n == 0) n = 1;
  return std::min<uint32_t>(n, SNAPSHOT_MAX_LANES);
}

// Step 9, read inside the freeze: whether a committed label can cover S exactly, from in-memory state only. With
// one lane the label is the term of the log frame at S, read after the freeze (the frame is committed, or the node
// has no peers, so it no longer changes; an install in between is caught before the publish).
struct CutLabel {
  // contiguous is the seq up to which frames are applied without a gap, and parked counts those
  // applied out of order. Both are needed: state may already hold a frame beyond the contiguous
  // position, and then no single seq describes it.
  uint64_t contiguous = 0;
  uint64_t commit = 0;
  uint32_t parked = 0;
  uint64_t term = 0;
  bool fetch_term = false;  // the term is the lane-0 frame's at S, still to be read
};

void log_deferred_inexact(uint64_t S, const CutLabel& l) {
  ledger_log_message(LOG_LEVEL_INFO, "snapshot", "snapshot_deferred_inexact",
                     "[snapshot] live snapshot deferred: state reaches seq %llu (contiguous applied %llu, parked "
                     "%u, commit %llu), which no committed label covers exactly\n",
                     (unsigned long long)S, (unsigned long long)l.contiguous, l.parked, (unsigned long long)l.commit);
}

// False (logged) when no committed label covers S exactly.
bool cut_label(LedgerEngine* engine, uint64_t S, uint32_t lanes, CutLabel* out) {
  // Fills the label from counters in memory, so the freeze does no log read. The fields are set
  // even when the answer is false, because the deferral message prints them.
  ClusterState* c = engine->runtime.cluster;
  out->contiguous = engine->applied.applied_seq.load();
  out->parked = engine->applied.ooo_count.load();
  out->commit = cluster_commit_index(c);
  // With one lane the commit position known to the apply lane counts too, and the higher of the
  // two is used. With several lanes the cluster's own position stands alone.
  if (lanes == 1) out->commit = std::max(out->commit, engine_apply_lane_commit(engine, 0));
  bool peers = cluster_peer_count(c) > 0;
  bool exact = true;
  if (S == 0) {
    // An empty state has no frame to take a term from, so the current term serves. It still must
    // have nothing parked, since a parked frame would mean that the state is not empty after all.
    out->term = cluster_current_term(c);
    exact = out->parked == 0;
  } else if (out->contiguous != S || out->parked != 0 || (peers && out->commit < S)) {
    // Three ways to be inexact. With S = 120 and contiguous = 118, frame 119 is missing below the
    // cut. With parked = 1, a frame sits outside the contiguous run. With peers and commit = 115,
    // frames 116 to 120 could still be replaced by another leader's, so the state must not be
    // published under them.
    exact = false;
  } else if (lanes == 1) {
    // The frame at S is the source of the term here, so a node without a log cannot label a
    // non-empty state. The read itself is left to cut_label_term, after the freeze has ended.
    exact = engine->wal != nullptr;
    out->fetch_term = exact;
  } else if (peers) {
    // Several lanes: the cluster's committed label (committed and applied) must name S exactly, and gives its term.
    uint64_t label_term = 0;
    exact = cluster_committed_apply_index(c, &label_term) == S && label_term != 0;
    if (exact) out->term = label_term;
  } else {
    // Several lanes and no peers: no other node can contest the frames, so the current term is
    // taken and no log frame is consulted.
    out->term = cluster_current_term(c);
  }
  if (!exact) log_deferred_inexact(S, *out);
  return exact;
}

// The lane-0 frame's term at S, after the freeze. A node without peers may hold frames of term 0 (written before it
// kept a term); there the frame being in the log is the label.
bool cut_label_term(LedgerEngine* engine, uint64_t S, CutLabel* label) {
  // For the other cases cut_label has already set the term inside the freeze, and there is nothing
  // left to read.
  if (!label->fetch_term) return true;
  uint64_t term = 0;
  // A failed read and a term of 0 both make the label inexact, except that 0 is accepted on a node
  // without peers. By now the barrier and locks are released, so a false return leaves the caller
  // nothing to reopen.
  bool exact = engine->wal != nullptr && wal_fetch_term(engine->wal, 0, S, &term) == 0 &&
               (term != 0 || cluster_has_peers(engine->runtime.cluster) == 0);
  if (!exact) {
    log_deferred_inexact(S, *label);
    return false;
  }
  label->term = term;
  return true;
}

// Step 7: a coverage walk stalled at an applied frame it cannot account for.
bool coverage_walk_unaccountable(LedgerEngine* engine, uint64_t S) {
  // A stall matters when it lies above what the walk has verified and at or below the cut. With
  // stalled = 90, verified = 80 and S = 100, the frame is looked at. With verified = 95 the walk
  // has got past it, and with S = 85 the state does not reach it. A stall_seq of 0 means there is
  // no stall.
  uint64_t stalled = engine->dedup_index.counters.stall_seq.load();
  uint64_t verified = engine->dedup_index.counters.durable_seq.load();
  if (stalled == 0 || stalled <= verified || stalled > S) return false;
  // A stalled frame that is not known to be applied has put nothing into the live state, so it
  // does not hold up the snapshot.
  if (engine_frame_already_applied(engine, stalled) != 1) return false;
  // The caller also counts this outcome in `deferred`, so the two counters overlap and should not
  // be added together.
  engine->snapshot->deferred_unaccountable.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "snapshot_deferred_unaccountable",
                     "[snapshot] live snapshot deferred: the D1 walk is stalled at applied frame %llu whose "
                     "identities disagree with the log; live state must not be published past it\n",
                     (unsigned long long)stalled);
  return true;
}

// Steps 2-12: the freeze, then the partition index's copy and the label's term beside the writers. 0 copied,
// otherwise the writer's result.
struct CutResult {
  // Written by cut_and_copy just before it returns 0. After another result both fields keep their
  // zeros and mean nothing.
  uint64_t S = 0;
  uint64_t term = 0;
};

// Order matters here: allocate, close the barrier, take the apply lock, take the slabs, read S,
// run the checks that can refuse, copy, arm the index, release. What has been allocated belongs to
// cp, so an early return needs no cleanup of memory, but from the slab locks until the release
// each return has to call reopen first.
int cut_and_copy(LedgerEngine* engine, CutCopies* cp, CutResult* out) {
  // Everything that may be large or slow happens outside the freeze: the registry buffers before it, the
  // partition index's copy after it (the freeze only arms it, see partition_capture_arm).
  int registries = snapshot_registry_copies_alloc(&cp->registries);
  if (registries != 0) return SNAPSHOT_FAILED;
  AccountDirectory* dir = &engine->accounts;
  // The account buffer too, its pages touched; the freeze grows it only for accounts created in between.
  uint64_t account_cap = uint64_t(dir->live_count.load()) + ACCOUNT_COPY_SLACK;
  cp->accounts = static_cast<AccountRecord*>(malloc(sizeof(AccountRecord) * account_cap));
  if (cp->accounts == nullptr) return SNAPSHOT_FAILED;
  // Writing to the pages now makes the system back them with memory here. Otherwise the first
  // touch of each page would fault while all writers are stopped, and the freeze would grow with
  // the number of accounts.
  memset(static_cast<void*>(cp->accounts), 0, sizeof(AccountRecord) * account_cap);
  // And the rows of the partition index's copy, with room for what is inserted before the cut; without it (no
  // memory now) each partition's copy comes from the heap.
  uint64_t live = engine_partition_live_total(engine);  // no lock taken: a partition may be held across the cut
  partition_capture_arena_init(&cp->capture_arena, live + live / CAPTURE_SLACK_DIVISOR + CAPTURE_SLACK_ROWS);
  // A failed close means the barrier is not held, so this path returns without opening it.
  // In-flight writes that did not drain in time are a reason to try later, hence deferred and not
  // failed.
  if (engine_cut_close(engine, SNAPSHOT_CUT_DRAIN_MS) != 0) {
    log_deferred_inflight(false);
    return SNAPSHOT_DEFERRED;
  }
  if (!try_apply_exclusive(engine)) {
    // The barrier is already closed at this point and has to be opened by hand, since the reopen
    // helper would also release the slabs and the apply lock, neither of which is held yet.
    engine_cut_open(engine);
    log_deferred_inflight(true);
    return SNAPSHOT_DEFERRED;
  }
  lock_all_slabs(dir);
  // Undoes the freeze in the reverse order of taking it. The barrier opens last, so writers let
  // through do not run into locks that the cut still holds.
  auto reopen = [&]() {
    unlock_all_slabs(dir);
    engine->apply_driver.apply_lock.unlock();
    engine_cut_open(engine);
  };
  // Read with the barrier closed and the apply lock and slabs held, so it does not move while the
  // copies are made. Each later check and copy relies on this one value. Reading it before the
  // freeze would label the state with a seq it may already have passed.
  uint64_t S = engine->state_batch_seq.load();
  int hole = checkpoint_refuse_over_hole(engine, S);
  if (hole != 0) {
    reopen();
    // The refusal code goes up unchanged. The writer counts it as neither deferred nor failed; the
    // hole check keeps its own counter.
    return hole;
  }
  if (coverage_walk_unaccountable(engine, S)) {
    reopen();
    return SNAPSHOT_DEFERRED;
  }
  pc_lock(engine);
  uint32_t holds = pc_live_count_locked(engine);
  pc_unlock(engine);
  // Without live holds the buffer stays null and hold_count stays 0, so the file gets a pending
  // section of length 0 and nothing is allocated inside the freeze.
  if (holds != 0) {
    // The count is widened to 64 bits before the multiplication so that the size cannot wrap. The
    // slack leaves room in case the encoder meets more holds than were counted, as the lock is
    // dropped in between.
    uint64_t cap = (uint64_t(holds) + SNAPSHOT_HOLD_SLACK) * PENDING_SNAPSHOT_RECORD_BYTES;
    cp->holds = static_cast<uint8_t*>(malloc(cap));
    uint64_t len = 0;
    if (cp->holds == nullptr || pc_encode_snapshot(engine, cp->holds, cap, &len, &cp->hold_count) != 0) {
      reopen();
      // Both running out of memory and an encoder that reports an error are treated as deferred
      // here, unlike the account and registry buffers, whose allocation failures count as failed.
      return SNAPSHOT_DEFERRED;
    }
  }
  uint32_t lanes = engine_wal_lanes(engine);
  CutLabel label;
  if (!cut_label(engine, S, lanes, &label)) {
    reopen();
    return SNAPSHOT_DEFERRED;
  }
  // Counted again under the slab locks, because the buffer was sized from a count read while
  // accounts could still be created. With 10,000 accounts then, the room is 11,024. If 11,500
  // exist now, the buffer grows to exactly that, and with 11,000 it is left alone.
  uint64_t n = 0;
  for (uint32_t i = 0; i < dir->slab_count; i++)
    n += dir->slabs[i].count;
  if (n > account_cap) {
    auto* grown = static_cast<AccountRecord*>(realloc(cp->accounts, sizeof(AccountRecord) * n));
    // realloc leaves the old block valid when it fails, and cp->accounts still points to it, so
    // the destructor frees it. Assigning the result directly would lose that block.
    if (grown == nullptr) {
      reopen();
      return SNAPSHOT_FAILED;
    }
    cp->accounts = grown;
  }
  // The slabs are walked in the order they were just counted in, with their locks still held, so
  // account_count ends at n and cannot run past the buffer.
  for (uint32_t i = 0; i < dir->slab_count; i++) {
    AccountSlab* slab = &dir->slabs[i];
    for (uint32_t j = 0; j < slab->count; j++)
      ledger_account_durable_copy(dir, &slab->records[j], &cp->accounts[cp->account_count++]);
  }
  // Uses the buffers allocated before the freeze, so this step adds copying but no allocation of
  // them to the time writers wait.
  snapshot_registry_copies_fill(engine, &cp->registries);
  // Staged inside the freeze so that these values belong to the same moment as the copies. They
  // stay with the snapshot store until the file is written, and the writer clears the staged
  // records on each way out after this.
  snapshot_stage_sections(engine, engine->latches.replay_hole_seq.load());
  cp->lane_count = lanes;
  for (uint32_t l = 0; l < lanes && engine->wal != nullptr; l++)
    cp->lane_last[l] = wal_lane_last_written_seq(engine->wal, l);
  // Last, so that no way out of the freeze below leaves it armed.
  if (partition_capture_arm(&engine->partition_index, &cp->capture_arena) != 0) {
    reopen();
    return SNAPSHOT_FAILED;
  }
  // Writers run again from here. The index rows are still to be copied, but the armed capture
  // keeps them as they stood at S.
  reopen();
  int collected = pidx_store_capture_collect(&engine->partition_index, &cp->captured, &cp->captured_partitions,
                                             &cp->captured_count);
  // The collect dropped the capture and copied every row out: the arena is not needed while the pair is written.
  partition_capture_arena_free(&cp->capture_arena);
  // Tested after the arena is freed, so that memory goes back whether or not the collect
  // succeeded.
  if (collected != 0) return SNAPSHOT_FAILED;
  if (!cut_label_term(engine, S, &label)) return SNAPSHOT_DEFERRED;
  out->S = S;
  out->term = label.term;
  return 0;
}

void log_deferred_install() {
  ledger_log_message(LOG_LEVEL_INFO, "snapshot", "snapshot_deferred_install",
                     "[snapshot] live snapshot deferred: an install ran after its cut\n");
}

// Step 22, the successful side: the missing-identity flag goes at the second publish after its rebuild.
void advance_missing_flag(LedgerEngine* engine) {
  RecoveryLatchState& l = engine->latches;
  // dedup_missing_cleared_through is nonzero while a rebuild waits for its flag to be removed. If
  // the latch is set, identities are still missing, and the flag has to stay whatever was
  // published.
  uint64_t cleared = l.dedup_missing_cleared_through.load();
  if (cleared == 0 || l.dedup_missing_latched.load() != 0) return;
  // The first publish after the rebuild just arms the removal: the fallback generation is then
  // still one from before the rebuild, and a start from it would need the flag. The second publish
  // finds the removal armed, and both retained generations then hold the rebuilt identities.
  if (l.dedup_missing_removal_armed.load() == 0) {
    l.dedup_missing_removal_armed.store(1);
    ledger_log_message(LOG_LEVEL_INFO, "engine", "dedup_rebuild_missing_clear_staged",
                       "[snapshot] the current checkpoint holds the rebuilt identities; the missing-identity flag "
                       "goes once the next one retires the pre-rebuild fallback generation\n");
    return;
  }
  // On failure the armed state is kept, so the next publish tries the removal again without
  // waiting another generation.
  if (dedup_missing_clear(engine) != 0) return;
  // Resets the mark if it still holds the value read at the top. A value stored in the meantime
  // belongs to another rebuild and is left in place.
  if (l.dedup_missing_cleared_through.compare_exchange_strong(cleared, 0)) {
    l.dedup_missing_removal_armed.store(0);
    ledger_log_message(LOG_LEVEL_INFO, "engine", "dedup_rebuild_missing_flag_removed",
                       "[%s] the identities the boot rebuilt are durable; the missing-identity flag is removed\n",
                       "snapshot");
  }
}

// Rows and deadlines collected from an index or cold tier walk, as two arrays with one index.
// `full` says that the row limit was hit and `failed` that memory ran out. The caller checks both
// flags, and each makes the collection unusable as a whole.
struct ColdCollect {
  DedupSectionRow* rows = nullptr;
  uint64_t* deadlines = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint64_t limit = 0;
  bool full = false;
  bool failed = false;
  ~ColdCollect() {
    free(rows);
    free(deadlines);
  }
  bool add(const uint8_t* id, uint8_t status, uint8_t phase, uint64_t seq, uint32_t index, uint64_t deadline) {
    // Checked before growing, so the limit holds exactly and a limit of 0 refuses the first row.
    // Reaching the limit is no problem by itself; `full` is set by the row that comes after it.
    if (count == limit) {
      full = true;
      return false;
    }
    if (count == capacity) {
      // Doubles from 4096 and stops at the limit. With a limit of 10,000 the capacity goes 4096,
      // 8192, 10,000.
      uint64_t next = std::min<uint64_t>(capacity == 0 ? 4096 : capacity * 2, limit);
      DedupSectionRow* r = static_cast<DedupSectionRow*>(realloc(rows, next * sizeof(DedupSectionRow)));
      if (r == nullptr) {
        failed = true;
        return false;
      }
      // Stored at once, because a successful realloc has released the old block. Should the
      // deadlines then fail to grow, rows is merely larger than capacity says, and the destructor
      // still frees the right pointers.
      rows = r;
      uint64_t* d = static_cast<uint64_t*>(realloc(deadlines, next * sizeof(uint64_t)));
      if (d == nullptr) {
        failed = true;
        return false;
      }
      deadlines = d;
      capacity = next;
    }
    DedupSectionRow& row = rows[count];
    memcpy(row.id, id, 32);
    row.status = status;
    row.phase = phase;
    row.seq = seq;
    row.index_in_frame = index;
    // The count moves last, when both arrays hold the row, so rows below count are complete.
    deadlines[count++] = deadline;
    return true;
  }
};

int cold_collect_cb(void* user, const PartitionEntry* e, uint8_t status, uint8_t phase, uint64_t seq, uint32_t index,
                    uint64_t deadline) {
  // Turns add's answer into the walk's return code: 0 for a stored row, 1 for a refused one. The
  // reason for the refusal is left in the collector's flags.
  return static_cast<ColdCollect*>(user)->add(e->id, status, phase, seq, index, deadline) ? 0 : 1;
}

int cold_collect_cold_cb(void* user, const DedupRunEntry* e, uint8_t status, uint8_t phase, uint64_t seq,
                         uint32_t index) {
  // The cold walk supplies no deadline, so its rows are recorded with 0. The streamed path passes
  // the same 0 for them.
  return static_cast<ColdCollect*>(user)->add(e->id, status, phase, seq, index, 0) ? 0 : 1;
}

int cold_stream_put_cb(void* user, const DedupRunEntry* e, uint8_t status, uint8_t phase, uint64_t seq,
                       uint32_t index) {
  // The callback has one user pointer but needs the open stream and the counters, so the caller
  // passes a pair that lives on its stack for the length of the scan.
  auto* pair = static_cast<std::pair<DedupSectionStream*, SnapshotDedupStreamCtx*>*>(user);
  PartitionEntry entry{};
  memcpy(entry.id, e->id, 32);
  if (pidx_dedup_stream_put(pair->first, &entry, status, phase, seq, index, 0) != 0) return 1;
  // Counted after the put succeeded, so the figure covers entries handed to the stream, not
  // entries visited.
  pair->second->cold_embedded++;
  return 0;
}

uint64_t cold_tier_label(DedupStoreHandle* cold) {
  // Gives a nonzero label when the cold tier holds identities that a snapshot without them would
  // lack. Coverage 500 gives 500. No coverage but three cold entries gives 1, just enough to be
  // nonzero. No tier, or an empty one without coverage, gives 0.
  if (cold == nullptr) return 0;
  uint64_t cov = dedup_store_coverage_seq(cold);
  if (cov != 0) return cov;
  DedupStoreStats stats{};
  if (cold->ops != nullptr && cold->ops->stats != nullptr) cold->ops->stats(cold, &stats);
  return stats.cold_entries != 0 ? 1 : 0;
}

// Passed to the drain wait and again to the cold flush, so the two steps do not share one budget.
constexpr uint32_t INDEX_DRAIN_WAIT_MS = 10000;

}  // namespace

void snapshot_stage_sections(LedgerEngine* state, uint64_t replay_hole_seq) {
  if (state == nullptr) return;
  snapshot_store_stage_currency_enforcement(currency_directory_enforced(&state->currencies) ? 1 : 0);
  snapshot_store_stage_feature_mask(ledger_features_activated_mask(&state->features));
  snapshot_store_stage_replay_hole(replay_hole_seq);
  // TODO: history retention's coverage block lands with the history-retention work; none is staged yet.
  snapshot_store_stage_history_floor(engine_idem_purge_floor(state));
  uint8_t fact[SNAPSHOT_FACT_MAX];
  size_t fact_len = ledger_features_encode_records(&state->features, fact, sizeof(fact));
  // Nothing is staged when the encoder returns 0, and the call leaves an earlier staging as it
  // was. That is why the writer clears the records after each attempt: a later snapshot could
  // otherwise carry an older cut's records.
  if (fact_len != 0) snapshot_store_stage_feature_records(fact, fact_len);
}

void snapshot_clear_staged_sections(void) {
  snapshot_store_stage_feature_records(nullptr, 0);
  snapshot_store_stage_history_coverage(nullptr, 0);
}

void snapshot_record_chain_bases(LedgerEngine* engine, const SnapshotChainInfo* chain_info, uint64_t seq) {
  if (engine == nullptr || engine->wal == nullptr) return;
  // With chaining on, the heads at this checkpoint are recorded. With it off, the fact that it is
  // off is recorded instead. In both cases a failed write is logged and the checkpoint goes on.
  if (wal_chain_mode(engine->wal) != 0) {
    checkpoint_record_chain_base(engine, chain_info, seq);
  } else if (wal_chain_base_record_off(engine->wal) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_base_write_failed",
                       "[checkpoint] could not record wal_chain_mode=0 in chain_base.dat at seq=%llu; retried at "
                       "the next checkpoint\n",
                       (unsigned long long)seq);
  }
}

void snapshot_checkpoint_lanes(WalState* wal, const SnapshotLaneSeqs* lanes, CheckpointLanes* out) {
  if (out == nullptr) return;
  *out = CheckpointLanes{};
  if (lanes == nullptr) return;
  // Clamped to the size of the arrays in CheckpointLanes. The output was reset first, so lanes
  // beyond the count read as 0, as does everything when no lanes are given.
  out->lane_count = std::min<uint32_t>(lanes->lane_count, PIDX_MAX_LANES);
  for (uint32_t l = 0; l < out->lane_count; l++) {
    out->batch_seq[l] = lanes->lane_seqs[l];
    // A lane at seq 0 has no frame to look up, so it gets segment 0, and so does each lane when
    // there is no log.
    out->segment_id[l] =
        lanes->lane_seqs[l] == 0 || wal == nullptr ? 0 : wal_segment_id_for_seq_lane(wal, l, lanes->lane_seqs[l]);
  }
}

void snapshot_prune_query_cold_stores(LedgerEngine* engine) {
  if (engine == nullptr) return;
  uint64_t floor = 0;
  uint64_t position = 0;
  segment_dir_floor_read(engine->segments, &floor, &position);
  // A floor of 0 means there is nothing to prune below.
  if (floor == 0) return;
  // Holds the pruning back until lane 0 is synced through the position that came with the floor.
  // The stores keep their entries until then, and a later checkpoint prunes them.
  if (engine->wal != nullptr && wal_synced_through(engine->wal, 0) < position) return;
  for (IndexColdStore* store : engine->query->cold_stores)
    if (store != nullptr) ledger_cold_store_prune_below(store, floor);
}

uint64_t engine_snapshot_dedup_direct_sections(const LedgerEngine* engine) {
  return engine != nullptr ? engine->snapshot->dedup_direct_sections.load() : 0;
}
uint64_t engine_snapshot_dedup_direct_fallbacks(const LedgerEngine* engine) {
  return engine != nullptr ? engine->snapshot->dedup_direct_fallbacks.load() : 0;
}

SnapshotRegistryCopies::~SnapshotRegistryCopies() {
  free(ledgers);
  free(sources);
  free(currencies);
  free(allow);
}

// Each buffer has the registry's maximum size, so the fill inside the freeze needs no count
// beforehand and no growth. On -1 some of the four may be allocated; they stay in the struct and
// its destructor frees them.
int snapshot_registry_copies_alloc(SnapshotRegistryCopies* c) {
  c->ledgers = static_cast<LedgerRecord*>(malloc(sizeof(LedgerRecord) * SNAPSHOT_MAX_LEDGERS));
  c->sources = static_cast<SourceRecord*>(malloc(sizeof(SourceRecord) * SNAPSHOT_MAX_SOURCES));
  c->currencies = static_cast<CurrencyRecord*>(malloc(sizeof(CurrencyRecord) * SNAPSHOT_MAX_CURRENCIES));
  c->allow = static_cast<SourceAllowPair*>(malloc(sizeof(SourceAllowPair) * SNAPSHOT_MAX_ALLOW));
  return c->ledgers != nullptr && c->sources != nullptr && c->currencies != nullptr && c->allow != nullptr ? 0 : -1;
}

// Needs a successful snapshot_registry_copies_alloc first, since the flatten calls write into
// those buffers without a check here. The counts tell the file writer how many records of each
// buffer are filled.
void snapshot_registry_copies_fill(LedgerEngine* engine, SnapshotRegistryCopies* c) {
  // A registry that was never set up (an engine only partly opened) flattens to nothing.
  c->ledger_count = engine->ledgers.records != nullptr
                        ? ledger_directory_flatten(&engine->ledgers, c->ledgers, SNAPSHOT_MAX_LEDGERS)
                        : 0;
  c->source_count = engine->sources.records != nullptr
                        ? source_directory_flatten(&engine->sources, c->sources, SNAPSHOT_MAX_SOURCES)
                        : 0;
  c->currency_count = engine->currencies.records != nullptr
                          ? currency_directory_flatten(&engine->currencies, c->currencies, SNAPSHOT_MAX_CURRENCIES)
                          : 0;
  c->allow_count = engine->source_allow.pairs != nullptr
                       ? ledger_source_allow_flatten(&engine->source_allow, c->allow, SNAPSHOT_MAX_ALLOW)
                       : 0;
}

// Returns 0 when the dedup identities up to the cut are covered, otherwise a label to store with
// the section. An uncovered latch counts unless its marker is both valid and covering. With the
// latch set, a valid marker that does not cover and a cut at 700, the label is 700.
uint64_t snapshot_uncovered_label(LedgerEngine* engine, uint64_t cut_seq) {
  if (engine == nullptr) return 0;
  RecoveryLatchState& l = engine->latches;
  // The flags are read as a group under their mutex, so that the answer is not put together from
  // values before and after a change.
  std::lock_guard<std::mutex> g(l.dedup_uncovered_mutex);
  if (l.dedup_uncovered.load() != 0 &&
      !(l.dedup_uncovered_marker_valid.load() != 0 && l.dedup_uncovered_covering.load() != 0)) {
    // A cut at seq 0 would give label 0, which reads as covered, so 1 is returned in its place.
    return cut_seq == 0 ? 1 : cut_seq;
  }
  return l.dedup_coverage_ok.load() != 0 ? 0 : cut_seq;
}

void snapshot_fill_chain_info(WalState* wal, const SnapshotLaneSeqs* lanes, SnapshotChainInfo* chain) {
  if (chain == nullptr) return;
  // Clears padding and unused entries too, so the bytes that go into the file do not depend on
  // what was on the stack.
  memset(chain, 0, sizeof(*chain));
  if (lanes == nullptr || lanes->lane_count == 0) return;
  uint32_t n = std::min<uint32_t>(lanes->lane_count, SNAPSHOT_MAX_CHAIN_ENTRIES);
  chain->entry_count = n;
  uint32_t mode = wal != nullptr ? wal_chain_mode(wal) : 0;
  // A log without chaining, or no log, is stored as 255. Mode 0 is what the cleared struct holds
  // after the early returns, so the two stay distinct.
  chain->mode = mode == 0 ? 255 : mode;
  uint32_t wal_lanes = wal != nullptr ? wal_lane_count(wal) : 0;
  for (uint32_t l = 0; l < n; l++) {
    uint64_t seq = lanes->lane_seqs[l];
    uint8_t head[WAL_CHAIN_HEAD_BYTES] = {};
    int known = 0;
    // A lane at seq 0 has a known head, the zeroed one, as nothing has been chained yet. Any other
    // seq must still be found by the log. Lanes beyond the log's own count are not asked for and
    // remain unknown, and an unknown head is passed on as null.
    if (mode != 0 && l < wal_lanes) known = seq == 0 || wal_chain_head_at(wal, l, seq, head) == 1;
    snapshot_chain_entry_set(&chain->entries[l], seq, known, known ? head : nullptr);
  }
}

// The returned pointer refers to this thread's buffer and is overwritten by the next encode on the
// same thread, so it has to be used before then and not freed. Length 0 comes with a null pointer
// and means that there is no configuration to write.
uint32_t snapshot_cluster_config_encode(LedgerEngine* engine, const uint8_t** out) {
  if (out != nullptr) *out = nullptr;
  if (engine == nullptr) return 0;
  uint32_t len = cluster_committed_config_encode(engine->runtime.cluster, t_config_buf, SNAPSHOT_CCFG_MAX);
  if (len == 0 || len > SNAPSHOT_CCFG_MAX) return 0;
  if (out != nullptr) *out = t_config_buf;
  return len;
}

// Writes the dedup section at offset and reports its length and checksum. Without a cold tier it
// first tries to write directly, sized by the live count. If that count and the walk disagree, it
// starts over through the spill path, which needs no count in advance. A cold tier goes straight
// to the spill path.
int snapshot_dedup_stream_section(int fd, uint64_t offset, void* ctx_ptr, uint64_t* out_len, uint32_t* out_crc) {
  SnapshotDedupStreamCtx* ctx = static_cast<SnapshotDedupStreamCtx*>(ctx_ptr);
  if (ctx == nullptr || ctx->resident == nullptr) return -1;
  if (ctx->cold == nullptr && pidx_dedup_direct_allowed()) {
    uint64_t live = pidx_store_live_count(ctx->resident);
    DedupSectionStream* s = pidx_dedup_stream_begin_sized(fd, offset, ctx->spill_dir, live);
    bool fallback = s == nullptr;
    if (s != nullptr) {
      int put = pidx_dedup_stream_put_resident(s, ctx->resident);
      // A mismatch between count and walk can be repaired by rewriting. Any other failure of the
      // put would hit the second attempt as well, so it ends the section here.
      if (put != 0 && !pidx_dedup_stream_mismatched(s)) {
        pidx_dedup_stream_abort(s);
        return -1;
      }
      if (put != 0) {
        pidx_dedup_stream_abort(s);
        fallback = true;
      } else {
        int fin = pidx_dedup_stream_finish(s, ctx->uncovered_label, out_len, out_crc);
        if (fin == 0) {
          if (ctx->engine != nullptr) ctx->engine->snapshot->dedup_direct_sections.fetch_add(1);
          return 0;
        }
        // The result -2, or a positive one, leads to the rewrite. Other negative results are
        // passed to the caller as they are.
        if (fin < 0 && fin != -2) return fin;
        fallback = true;
      }
    }
    if (fallback) {
      uint64_t n = ctx->engine != nullptr ? ctx->engine->snapshot->dedup_direct_fallbacks.fetch_add(1) + 1 : 1;
      ledger_log_message(LOG_LEVEL_WARN, "storage", "snapshot_dedup_direct_fallback",
                         "[snapshot] the resident dedup set's live count did not match its walk; rewriting the "
                         "section through the deadline spill (fallback #%llu)\n",
                         (unsigned long long)n);
      // Removes what the direct attempt wrote. The second attempt starts at the same offset, and
      // if it were shorter, old bytes would otherwise remain behind its end.
      if (ftruncate(fd, off_t(offset)) != 0) return -1;
    }
  }
  DedupSectionStream* s = pidx_dedup_stream_begin(fd, offset, ctx->spill_dir);
  if (s == nullptr) return -1;
  // Resident identities go in first and cold ones after them, into the same stream. A failure in
  // either part aborts the whole section, so a partial one is not finished with a valid checksum.
  if (pidx_dedup_stream_put_resident(s, ctx->resident) != 0) {
    pidx_dedup_stream_abort(s);
    return -1;
  }
  if (ctx->cold != nullptr) {
    std::pair<DedupSectionStream*, SnapshotDedupStreamCtx*> pair{s, ctx};
    if (dedup_store_scan_all(ctx->cold, cold_stream_put_cb, &pair) != 0) {
      // A tier that cannot be walked whole (an unreadable shard, a run whose body failed its CRC) must not
      // leave part of itself in a snapshot that claims to carry it.
      pidx_dedup_stream_abort(s);
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "snapshot_dedup_serialize_failed",
                         "[snapshot] dedup section could not be serialized; snapshot at seq=%llu not written\n",
                         (unsigned long long)ctx->seq);
      return -1;
    }
  }
  if (pidx_dedup_stream_finish(s, ctx->uncovered_label, out_len, out_crc) != 0) return -1;
  return 0;
}

// Writes one state snapshot file by one of two routes. The streamed route is taken for a plain
// file with usable lanes and keeps the dedup section out of memory. The other builds the section
// in memory and is bounded by the cold cap. A nonzero return means the snapshot was not written as
// asked, and the caller must not advance its cursor.
int write_v6_snapshot_with_dedup(int writer_class, LedgerEngine* engine, const char* snapshot_dir,
                                 const AccountRecord* accounts, uint32_t account_count, const LedgerRecord* ledgers,
                                 uint32_t ledger_count, const SourceRecord* sources, uint32_t source_count,
                                 const CurrencyRecord* currencies, uint32_t currency_count,
                                 const SourceAllowPair* allow_pairs, uint32_t allow_count,
                                 const SnapshotLaneSeqs* lanes, const SnapshotChainInfo* chain_info,
                                 PartitionIndex* resident, DedupStoreHandle* cold, uint64_t cold_cap_bytes,
                                 const uint8_t* holds, uint32_t hold_count, uint64_t seq, uint64_t term) {
  // The thread's caller class for the section writers' failure accounting, put back as it was on the way out.
  struct ClassScope {
    int previous;
    // A destructor does this so that each of the returns below restores the class without code of
    // its own.
    ~ClassScope() { pidx_store_dexp_class_leave(previous); }
  } class_scope{pidx_store_dexp_class_enter(writer_class)};
  // Files written into the engine's own snapshot directory are the newest checkpoint's.
  struct NewestScope {
    bool entered;
    ~NewestScope() {
      if (entered) ledger_io_newest_scope_leave();
    }
  } newest{engine != nullptr && strcmp(snapshot_dir, engine_snapshot_dir(engine)) == 0};
  if (newest.entered) ledger_io_newest_scope_enter();
  if (engine != nullptr && cluster_adopt_committed_log_config(engine->runtime.cluster) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "snapshot_config_adopt_failed",
                       "[snapshot] a committed cluster config could not be persisted; snapshot at seq=%llu NOT "
                       "written (it would outlive the only copy of that config)\n",
                       (unsigned long long)seq);
    return -1;
  }
  const uint8_t* config = nullptr;
  uint32_t config_len = snapshot_cluster_config_encode(engine, &config);
  // `label` speaks for the resident identities alone, `folded` also for a cold tier that stays out
  // of the file. With label 0 and cold coverage 500, a section without the cold entries is marked
  // 500, while one that embeds them keeps 0.
  uint64_t label = snapshot_uncovered_label(engine, seq);
  uint64_t folded = std::max(label, cold_tier_label(cold));
  uint32_t pending_len = hold_count * PENDING_SNAPSHOT_RECORD_BYTES;
  // A null engine has no key: the file is written plain.
  const StorageKey* key = engine != nullptr ? engine_storage_key(engine) : nullptr;
  bool encrypted = key != nullptr;
  bool lanes_ok = lanes != nullptr && chain_info != nullptr && lanes->lane_count >= 1 &&
                  lanes->lane_count <= SNAPSHOT_MAX_LANES && chain_info->entry_count >= 1 &&
                  chain_info->entry_count <= SNAPSHOT_MAX_CHAIN_ENTRIES;
  if (!encrypted && lanes_ok) {
    // Here the cap acts as a switch: 0 leaves the cold tier out, and any other value embeds it
    // whole. The label follows that choice, so leaving a non-empty tier out marks the section
    // uncovered.
    SnapshotDedupStreamCtx ctx{engine,
                               resident,
                               cold_cap_bytes != 0 ? cold : nullptr,
                               cold_cap_bytes != 0 && cold != nullptr ? label : folded,
                               snapshot_dir,
                               seq,
                               0};
    uint64_t start = ledger_mono_ns();
    int rc = snapshot_store_write_full_v7_streaming(snapshot_dir, key, accounts, account_count, ledgers, ledger_count,
                                                    sources, source_count, currencies, currency_count, allow_pairs,
                                                    allow_count, config, config_len, lanes, chain_info,
                                                    snapshot_dedup_stream_section, &ctx, holds, pending_len, seq, term);
    // Stored whether or not the write succeeded, so after a failure it shows how many cold entries
    // had been streamed by then.
    if (engine != nullptr) engine->snapshot->cold_embedded_last.store(ctx.cold_embedded);
    if (ctx.cold != nullptr) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "snapshot_cold_embed_ms",
                         "[snapshot] cold-tier embed: %.0fms for %llu records (rc=%d)\n",
                         double(ledger_mono_ns() - start) / 1e6, (unsigned long long)ctx.cold_embedded, rc);
    }
    return rc;
  }
  // In memory: encryption on, or a lane count the stream cannot describe.
  uint8_t* section = nullptr;
  uint64_t section_len = 0;
  int rc = 0;
  bool tier_empty = cold == nullptr || cold_tier_label(cold) == 0;
  // With an empty tier `folded` equals `label`, so one call serves both cases: nothing to embed,
  // and embedding turned off.
  if (tier_empty || cold_cap_bytes == 0) {
    rc = pidx_store_serialize_dedup(resident, folded, &section, &section_len);
  } else {
    ColdCollect collect;
    // Resident and cold rows share this limit, since the collector takes both. A cap worth 1000
    // entries with 900 resident identities leaves room for 100 cold ones. The upper bound keeps
    // the row count within 32 bits.
    collect.limit = std::min<uint64_t>(cold_cap_bytes / SNAPSHOT_COLD_ENTRY_BYTES, 4294967295ULL);
    bool walked =
        pidx_store_collect_live_exp(resident, cold_collect_cb, &collect) == 0 && !collect.full && !collect.failed;
    // Only the cold entries are handed to the serializer as extra rows: the resident set is written by it.
    uint64_t resident_rows = collect.count;
    if (walked) walked = dedup_store_scan_all(cold, cold_collect_cold_cb, &collect) == 0;
    if (walked && !collect.full && !collect.failed) {
      // The cold rows follow the resident ones in the arrays. With 300 resident and 50 cold, the
      // pointers start at row 300 and the count passed is 50.
      rc = pidx_store_serialize_dedup_ex_exp(resident, collect.rows + resident_rows, collect.deadlines + resident_rows,
                                             collect.count - resident_rows, label, &section, &section_len);
    } else {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "snapshot_dedup_cold_not_shipped",
                         "[snapshot] the dedup cold tier was NOT embedded (%s, cap=%llu bytes); a node installing "
                         "this snapshot is dedup-uncovered and ineligible for promotion. Raise "
                         "dedup_snapshot_cold_cap_bytes (this bounded writer is used when storage encryption is "
                         "on)\n",
                         collect.full ? "it exceeds dedup_snapshot_cold_cap_bytes" : "tier walk failed",
                         (unsigned long long)cold_cap_bytes);
      // The snapshot is still written, without the cold entries and with the folded label, so a
      // node that loads it can tell that identities are missing.
      rc = pidx_store_serialize_dedup(resident, folded, &section, &section_len);
    }
  }
  // The file writer takes the section length as 32 bits. A longer section is refused here, because
  // the cast below would cut the length short without notice.
  if (rc != 0 || section_len > 0xFFFFFFFFULL) {
    pidx_dedup_free(section);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "snapshot_dedup_serialize_failed",
                       "[snapshot] dedup section could not be serialized; snapshot at seq=%llu not written\n",
                       (unsigned long long)seq);
    return -1;
  }
  rc = snapshot_store_write_full_v7(snapshot_dir, key, accounts, account_count, ledgers, ledger_count, sources,
                                    source_count, currencies, currency_count, allow_pairs, allow_count, config,
                                    config_len, lanes, section, uint32_t(section_len), chain_info, holds, pending_len,
                                    seq, term);
  pidx_dedup_free(section);
  return rc;
}

int checkpoint_refuse_over_hole(LedgerEngine* engine, uint64_t cursor) {
  if (engine == nullptr) return 0;
  uint64_t hole = engine->applied.gap_open_seq.load();
  // Cursor 0 stands for the position published now, so a caller without a seq of its own can still
  // ask.
  if (cursor == 0) cursor = engine->published_batch_seq.load();
  // The hole itself counts as covered by the cursor. With the hole at 50, a cursor of 49 passes
  // and a cursor of 50 goes on to the check.
  if (hole == 0 || cursor < hole) return 0;
  engine->snapshot->checkpoint_over_hole_total.fetch_add(1);
  bool on_disk = false;
  if (engine->wal != nullptr) {
    WalFrameHeader header{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    // The frame is fetched just to learn whether lane 0 still has it, and the payload is dropped
    // at once. Without a log it counts as gone.
    on_disk = wal_fetch_frame(engine->wal, 0, hole, &header, &payload, &len) == 0;
    free(payload);
  }
  ledger_log_message(LOG_LEVEL_WARN, "snapshot", "checkpoint_over_hole",
                     "[checkpoint] the apply hole at seq=%llu lies at or below the checkpoint cursor %llu; %s\n",
                     (unsigned long long)hole, (unsigned long long)cursor,
                     on_disk ? "its frame is still in the log, so the checkpoint is refused and the gap stays "
                               "repairable"
                             : "its frame is gone from the log, nothing can repair it, and the checkpoint proceeds");
  // A frame that still exists can fill the gap later, but a checkpoint past it would let the log
  // be reclaimed and take the frame with it. Once the frame is gone, refusing would gain nothing
  // and would block checkpoints from then on.
  return on_disk ? SNAPSHOT_REFUSED_HOLE : 0;
}

void checkpoint_record_chain_base(LedgerEngine* engine, const SnapshotChainInfo* chain, uint64_t seq) {
  if (engine == nullptr || engine->wal == nullptr || chain == nullptr) return;
  CheckpointLanes prior{};
  uint64_t floors[PIDX_MAX_LANES] = {};
  // Reads the lane positions of the checkpoint now on disk, which become the floors passed with
  // the new bases. This has to run before the new partition index is written to the same
  // directory. If there is none to read, the floors stay 0.
  if (pidx_store_peek_lanes(engine_snapshot_dir(engine), &prior) == 0) {
    for (uint32_t l = 0; l < std::min<uint32_t>(prior.lane_count, PIDX_MAX_LANES); l++)
      floors[l] = prior.batch_seq[l];
  }
  uint32_t n = std::min<uint32_t>(chain->entry_count, SNAPSHOT_MAX_CHAIN_ENTRIES);
  WalChainBase bases[SNAPSHOT_MAX_CHAIN_ENTRIES] = {};
  uint32_t live_unknown = 0;
  for (uint32_t l = 0; l < n; l++) {
    const SnapshotChainEntry* e = &chain->entries[l];
    bases[l].seq = snapshot_chain_entry_seq(e);
    bases[l].known = uint8_t(snapshot_chain_entry_head_valid(e));
    memcpy(bases[l].head, e->bytes + SnapshotChainEntry::HEAD, WAL_CHAIN_HEAD_BYTES);
    // Counts a lane whose chain is running but whose head at the checkpoint is unknown. A lane at
    // seq 0 has no head to miss and is not counted.
    if (bases[l].known == 0 && bases[l].seq != 0 && wal_chain_head(engine->wal, l, nullptr, nullptr) == 1) {
      live_unknown++;
    }
  }
  if (live_unknown != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_base_unavailable",
                       "[checkpoint] %u lane(s) have a live hash chain whose head at the checkpoint fell out of the "
                       "%u-entry chain-head ring; a restart from this generation pauses those lanes' chains\n",
                       live_unknown, SNAPSHOT_CHAIN_HEAD_RING);
  }
  if (wal_chain_base_record(engine->wal, bases, n, floors, 0) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "wal", "chain_base_write_failed",
                       "[checkpoint] could not record the chain bases in chain_base.dat at seq=%llu; retried at the "
                       "next checkpoint\n",
                       (unsigned long long)seq);
  }
}

void snapshot_query_side_catch_up(LedgerEngine* engine) {
  // With an emit interval of 0 the emitter is drained here, so the index builder waited for below
  // has the emitted rows to work on.
  if (engine->emitter != nullptr && engine->config.query_emit_interval_us == 0) engine_query_emit_drain(engine);
  // The query indexes catch up before their checkpoint is stamped; a rebuild holding the gate skips the flush.
  IndexBuilder* builder = ledger_index_builder_of(engine);
  ledger_index_builder_wait_drained(builder, INDEX_DRAIN_WAIT_MS);
  int gate = ledger_index_builder_publish_tryenter(builder);
  // A negative gate means that entry was refused, and the flush is left out. Any other value has
  // to be given back to the exit call.
  if (gate >= 0) {
    ledger_index_builder_cold_flush_through(engine, INDEX_DRAIN_WAIT_MS, 1);
    ledger_index_builder_publish_exit(builder, gate);
  }
}

// Runs a live snapshot from cut to publish. Copying and rebuilding happen beside the writers, and
// the checkpoint mutex is taken for the publish alone. out_seq is set when SNAPSHOT_WRITTEN is
// returned and left untouched otherwise.
int ledger_write_state_snapshot(LedgerEngine* engine, uint64_t* out_seq) {
  if (engine == nullptr) return SNAPSHOT_FAILED;
  engine_query_emit_drain(engine);
  EngineSnapshotState& st = *engine->snapshot;
  // Read before the cut and compared again under the checkpoint mutex. If it was 7 here and is 8
  // there, an install replaced the state in between, and the copies describe a state the engine no
  // longer has.
  uint64_t generation = engine->write.install_generation.load();
  // The position published before this run. It becomes the fallback's position once the new
  // snapshot file is in place, and it is what the cursor stays at if the index write fails.
  uint64_t prev_index = engine_snapshot_index(engine);
  uint64_t prev_lanes[RECLAIM_LANES];
  for (uint32_t l = 0; l < RECLAIM_LANES; l++)
    prev_lanes[l] = engine->ckpt.snapshot_lane_seqs[l].load();

  CutCopies cp;
  CutResult cut;
  // A caller inside the write barrier is refused by the cut at once: it must not wait here for a writer whose cut
  // waits for it.
  std::unique_lock<std::mutex> capture(st.capture_mutex, std::defer_lock);
  if (engine_cut_inside(engine) == 0) capture.lock();
  int rc = cut_and_copy(engine, &cp, &cut);
  // Released as soon as the rows are collected, so another writer can make its cut while this one
  // is still writing files.
  if (capture.owns_lock()) capture.unlock();
  if (rc != 0) {
    // The cut may have staged sections before it failed, for instance when the capture could not
    // be armed, and they must not reach the next snapshot.
    snapshot_clear_staged_sections();
    if (rc == SNAPSHOT_DEFERRED) st.deferred.fetch_add(1);
    if (rc == SNAPSHOT_FAILED) st.failed.fetch_add(1);
    return rc;
  }
  uint64_t S = cut.S;
  const NodeConfig& c = engine->config;
  PartitionIndex index{};
  // Builds a private index from the captured rows, with the live index's partition count. The file
  // writers below walk this one, so they see the state at S and do not compete with writers for
  // the live partitions.
  if (pidx_store_index_from_capture(&index, engine->partition_index.partition_count, c.idem_slab_grow_pct,
                                    c.idem_slab_max_slots, cp.captured, cp.captured_partitions,
                                    cp.captured_count) != 0) {
    snapshot_clear_staged_sections();
    st.failed.fetch_add(1);
    return SNAPSHOT_FAILED;
  }
  struct IndexGuard {
    PartitionIndex* index;
    ~IndexGuard() { partition_index_destroy(index); }
  } index_guard{&index};

  SnapshotLaneSeqs lanes{};
  lanes.lane_count = cp.lane_count;
  lanes.global_seq = S;
  if (cp.lane_count == 1) {
    lanes.lane_seqs[0] = S;
  } else {
    for (uint32_t l = 0; l < cp.lane_count; l++) {
      // With several lanes S does not give a position in each lane. A node with peers takes what
      // the cluster has committed per lane, and a node alone takes the last seq the freeze saw
      // written.
      lanes.lane_seqs[l] = cluster_peer_count(engine->runtime.cluster) > 0
                               ? cluster_lane_commit_position(engine->runtime.cluster, l)
                               : cp.lane_last[l];
    }
  }
  SnapshotChainInfo chain;
  snapshot_fill_chain_info(engine->wal, &lanes, &chain);
  // Done before the checkpoint mutex is taken, as it may wait for the index builder and would hold
  // up other checkpoints and installs.
  snapshot_query_side_catch_up(engine);

  // Everything published runs under the checkpoint mutex with bulk I/O pacing suspended; the superseded files'
  // pages are dropped once both are released.
  auto publish = [&]() -> int {
    // Declared before the pacing hold, so the hold ends first and the mutex is released after it.
    std::lock_guard<std::mutex> checkpoint(engine->ckpt.checkpoint_mutex);
    struct PacingHold {
      PacingHold() { ledger_io_budget_hold_enter(); }
      ~PacingHold() { ledger_io_budget_hold_leave(); }
    } pacing;
    if (engine->write.install_generation.load() != generation) {
      snapshot_clear_staged_sections();
      log_deferred_install();
      st.deferred.fetch_add(1);
      return SNAPSHOT_DEFERRED;
    }
    if (checkpoint_settle_install_floor(engine, S) != 0) {
      snapshot_clear_staged_sections();
      log_deferred_install();
      st.deferred.fetch_add(1);
      return SNAPSHOT_DEFERRED;
    }
    // Comes before the new files, since it reads the previous checkpoint's lane positions from the
    // same directory.
    snapshot_record_chain_bases(engine, &chain, S);
    const char* dir = engine_snapshot_dir(engine);
    const SnapshotRegistryCopies& reg = cp.registries;
    rc = write_v6_snapshot_with_dedup(1, engine, dir, cp.accounts, cp.account_count, reg.ledgers, reg.ledger_count,
                                      reg.sources, reg.source_count, reg.currencies, reg.currency_count, reg.allow,
                                      reg.allow_count, &lanes, &chain, &index, engine->dedup_store,
                                      c.dedup_snapshot_cold_cap_bytes, cp.holds, cp.hold_count, S, cut.term);
    snapshot_clear_staged_sections();
    // The previous pair is still the published one here: neither the fallback position nor the
    // cursor has been moved.
    if (rc != 0) {
      st.failed.fetch_add(1);
      return SNAPSHOT_FAILED;
    }
    // The generation just replaced is the fallback now.
    engine_fallback_generation_set(engine, prev_index, prev_lanes);
    snapshot_fallback_restored_check(engine, dir);
    CheckpointLanes pl{};
    snapshot_checkpoint_lanes(engine->wal, &lanes, &pl);
    // The segment that holds S in lane 0, or 0 when there is no log or nothing has been applied.
    uint64_t segment = engine->wal != nullptr && S != 0 ? wal_segment_id_for_seq_lane(engine->wal, 0, S) : 0;
    ledger_io_newest_scope_enter();
    // Written with the same S as the snapshot file, because the two are used as a pair and a
    // differing seq would make them unusable together.
    int pidx_rc = pidx_store_write_cov(dir, engine_storage_key(engine), &index, S, segment, &pl,
                                       dedup_store_coverage_seq(engine->dedup_store));
    ledger_io_newest_scope_leave();
    if (pidx_rc != 0) {
      // The snapshot already stands published: put the previous generation back so the pair stays coherent, and
      // answer failure, since nothing new was published.
      int rollback = snapshot_store_rollback_to_prev(dir);
      st.pidx_publish_failed.fetch_add(1);
      st.failed.fetch_add(1);
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_pidx_publish_failed",
                         "[snapshot] partition-index publish FAILED at seq=%llu after the state snapshot was already "
                         "published; rolled back to the retained generation (rc=%d). WAL reclaim is held%s\n",
                         (unsigned long long)S, pidx_rc,
                         rollback == 0 ? ""
                                       : " -- ROLLBACK FAILED, no retained generation; the published snapshot now sits "
                                         "ahead of the partition index and checkpoints will wedge at "
                                         "stage=pidx-seq-mismatch until the seed self-heal republishes");
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "pidx_checkpoint_failed",
                         "[snapshot] partition-index checkpoint write failed at seq=%llu; skipping segment reclaim so "
                         "recovery can rebuild the index from segments\n",
                         (unsigned long long)S);
      ledger_log_message(LOG_LEVEL_WARN, "storage", "snapshot_cursor_held",
                         "[snapshot] checkpoint did NOT become durable at seq=%llu — holding cluster.snapshot_index at "
                         "%llu. Advancing it would let the timer reclaim path free WAL for a snapshot that does not "
                         "exist (P28)\n",
                         (unsigned long long)S, (unsigned long long)prev_index);
      return SNAPSHOT_FAILED;
    }
    segment_highwater_publish(engine);
    advance_missing_flag(engine);
    // The query indexes can be rebuilt from the segments, so a failure here is logged and the
    // checkpoint still counts as written.
    if (query_index_checkpoint_publish(engine, S, nullptr) < 0) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "index_checkpoint_failed",
                         "[index-manager] WARNING: query index checkpoint failed; recovery will rebuild from "
                         "segments\n");
    }
    uint64_t published_lanes[RECLAIM_LANES] = {};
    for (uint32_t l = 0; l < RECLAIM_LANES && l < lanes.lane_count; l++)
      published_lanes[l] = lanes.lane_seqs[l];
    // The partition index followed the snapshot (a failure returned above): the WAL behind the pair may go.
    engine_snapshot_reclaim_pass(engine, S, published_lanes, lanes.lane_count, true);
    snapshot_prune_query_cold_stores(engine);
    // The cursor moves after both files are on disk. A cursor advanced earlier would let other
    // reclaim paths free log that a restart from the old pair still needs.
    engine_snapshot_cursor_publish(engine, S, cut.term, published_lanes);
    // Comes after the cursor has moved, so that a cached copy of the former snapshot is not used
    // for the new position.
    cluster_snapshot_cache_invalidate(engine->runtime.cluster);
    st.written.fetch_add(1);
    if (out_seq != nullptr) *out_seq = S;
    return SNAPSHOT_WRITTEN;
  };
  rc = publish();
  if (rc == SNAPSHOT_WRITTEN) ledger_io_prev_drop_flush();
  return rc;
}
