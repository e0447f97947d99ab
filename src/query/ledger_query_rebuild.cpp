// The query-index rebuild: refills the three derived indexes from the history segments (at boot, as a live repair,
// as a tail catch-up onto a loaded checkpoint, after a snapshot install) and, from the same records, brings the
// partition index's identities and history locations up to date, on up to 64 "odb-rebuild" workers. A resume skips
// the segments the checkpoints cover, except those that may hold identities the partition index has no location for.
// Invariant: a rebuild marks the indexes complete only when no invalidation arrived while it ran; a live repair
// never fights a snapshot install (it gives way and is requested again); a boot or install rebuild that missed an
// identity answers -3, never 0.
// Callers: boot recovery, the query repair thread, snapshot install; the per-index record functions by the append
// path.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_start.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_identity_rebuild.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "query/ledger_query_state.h"

namespace {

constexpr const char* COMPONENT = "engine";
constexpr uint32_t MAX_WORKERS = 64;
constexpr uint32_t ABORT_CHECK_SLOTS = 64;
constexpr uint32_t PAUSE_TIMEOUT_MS = 30000;
constexpr uint32_t INLINE_GATE_WAIT_S = 30;
constexpr uint64_t NS_PER_MS = 1000000;

// The calling thread's depth inside a snapshot install's rebuild gate.
thread_local uint32_t t_install_gate_depth = 0;

// Test seam: set only by tests, null in the program.
std::atomic<QueryRebuildTestHook> g_rebuild_hook{nullptr};
std::atomic<void*> g_rebuild_hook_context{nullptr};

enum RebuildMode { MODE_BOOT, MODE_LIVE, MODE_TAIL, MODE_INSTALL };

struct CutSegment {
  uint64_t id;
  uint32_t count;
  uint64_t lowest;
  uint64_t highest;
  uint8_t closed;
};

struct RebuildRun {
  LedgerEngine* engine;
  RebuildMode mode;
  uint64_t target;
  uint64_t start_seq;   // records at or below are already in the loaded checkpoint
  uint64_t skip_bound;  // closed segments wholly at or below are not read
  uint64_t coverage;    // closed segments wholly at or below are read for the derived indexes only
  bool has_cut;
  bool identities;  // boot and install re-create identities inside the window
  bool cold;        // the cold tier is on: evicted references are flushed to it while the scan runs
  uint64_t window_above;
  uint64_t window_below;  // 0 = no bound
  uint64_t floor;
  // Seq range of the identities the partition index holds without a history location (0, 0 = none): a segment
  // the checkpoint covers is still read, for their locations only, when it may hold one of their records.
  uint64_t unlocated_low;
  uint64_t unlocated_high;
  std::vector<CutSegment> segments;
};

struct RebuildSlice {
  const RebuildRun* run;
  uint32_t first;
  uint32_t last;  // exclusive
  uint8_t aborted;
  uint8_t corrupt;
  uint8_t derived_failed;
  uint8_t identity_missing;
  uint32_t read_skipped;
  uint32_t read_for_locations;  // checkpoint-covered segments read only to stamp locations
  uint64_t located;             // locations stamped
};

void give_way(LedgerEngine* engine, const char* where) {
  engine->query->repair_yield.store(1);
  ledger_query_repair_request(engine);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "query_repair_yielded",
                     "[rebuild] live repair gave way to a snapshot install %s; derived reads stay closed and it runs "
                     "again after the install\n",
                     where);
}

bool shutting_down(const LedgerEngine* engine) { return engine->threads.qrepair_stop.load() != 0; }

bool slice_should_abort(const RebuildRun& run) {
  LedgerEngine* engine = run.engine;
  if (run.mode != MODE_LIVE && run.mode != MODE_TAIL) return false;
  if (engine->query->install_gate_count.load() != 0) return true;
  return run.mode == MODE_TAIL && shutting_down(engine);
}

// Stamps the record's location on its identity when the entry has none and names this very step; true when it did.
bool stamp_location(LedgerEngine* engine, const TxnSegmentRecord* r, uint64_t segment_id, uint32_t slot) {
  if (segment_id >= (uint64_t(1) << 40) || slot >= (1u << 24)) return false;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return false;
  uint8_t id[32];
  uint32_t partition = rebuild_record_identity(engine, r, id);
  uint64_t seq = txn_record_batch_seq(r);
  PartitionSlab* slab = &index->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(index, id, partition);
  bool stamped = false;
  if (e != nullptr && e->location == 0 && e->seq == seq && e->phase == r->bytes[TxnSegmentRecord::PHASE] &&
      e->result == rebuild_record_frame_index(r)) {
    e->location = segment_location_word(segment_id, slot);
    stamped = true;
  }
  partition_unlock(slab);
  return stamped;
}

// Whether a segment's records may include one of an unlocated identity's (an unknown lowest seq may).
bool may_hold_unlocated(const RebuildRun& run, const CutSegment& s) {
  if (run.unlocated_high == 0) return false;
  return (s.lowest == 0 || s.lowest <= run.unlocated_high) && (s.highest == 0 || s.highest >= run.unlocated_low);
}

// Files one record into the derived indexes; false when one of them failed (the query state is invalidated).
bool index_record(LedgerEngine* engine, const TxnSegmentRecord* r, uint64_t segment_id, uint32_t slot) {
  bool ok = account_history_index_record(engine, r, segment_id, slot) == 0;
  ok = timestamp_index_record(engine, r, segment_id, slot) == 0 && ok;
  if (engine->config.disable_facet_time_index == 0)
    ok = facet_time_index_record(engine, r, segment_id, slot) == 0 && ok;
  return ok;
}

// True when a spill list holds at least twice its index's bound: the workers outrun the flusher, and a full spill
// list would drop references the cold tier must hold (readers would then take the segment scan below them).
bool spill_heavy(LedgerEngine* engine) {
  QueryState& q = *engine->query;
  auto heavy = [](uint32_t staged, uint32_t max_refs) { return max_refs != 0 && staged >= 2 * uint64_t(max_refs); };
  return heavy(ledger_account_history_index_spill_staged(&q.account_history), q.account_history.max_refs) ||
         heavy(ledger_timestamp_index_spill_staged(&q.timestamp), q.timestamp.max_refs) ||
         heavy(ledger_facet_time_index_spill_staged(&q.facet_time), q.facet_time.max_refs);
}

void scan_segment(RebuildSlice* slice, const CutSegment& s) {
  const RebuildRun& run = *slice->run;
  LedgerEngine* engine = run.engine;
  if (!run.has_cut && s.lowest > run.target) return;
  // The loaded checkpoints hold everything such a segment holds, except the history locations of the identities
  // whose checkpoint form kept none: without them every read by id would scan the history.
  bool locate = may_hold_unlocated(run, s);
  if (s.closed && s.highest != 0 && s.highest <= run.skip_bound) {
    if (!locate) {
      slice->read_skipped++;
      return;
    }
    slice->read_for_locations++;
  }
  bool derived_only = s.closed && s.highest != 0 && s.highest <= run.coverage;
  bool unreadable_logged = false;
  for (uint32_t slot = 1; slot <= s.count; slot++) {
    if (slot % ABORT_CHECK_SLOTS == 0) {
      if (slice_should_abort(run)) {
        slice->aborted = 1;
        return;
      }
      if (run.cold && spill_heavy(engine)) engine_flush_index_spill(engine);
    }
    TxnSegmentRecord r;
    int rc = segment_read_record(engine->segments, s.id, slot, &r);
    if (rc == SEGMENT_READ_PURGED) continue;
    if (rc != SEGMENT_READ_OK) {
      engine->query->unreadable_slots.fetch_add(1);
      if (!unreadable_logged) {
        unreadable_logged = true;
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "query_index_unreadable_slot",
                           "[rebuild] segment %llu slot %u would not read; skipped (derived indexes lack it; see "
                           "query_index_unreadable_slots_total)\n",
                           (unsigned long long)s.id, slot);
      }
      continue;
    }
    uint64_t seq = txn_record_batch_seq(&r);
    if (seq == 0) continue;
    if (!run.has_cut && seq > run.target) continue;
    if (r.bytes[TxnSegmentRecord::TXN_ID_LEN] > TxnSegmentRecord::TXN_ID_MAX) {
      slice->corrupt = 1;
      return;
    }
    if (engine_install_hidden_kind(engine, s.id, slot, &r) == INSTALL_HIDDEN_KIND_HIDDEN) continue;
    if (seq > run.start_seq && !index_record(engine, &r, s.id, slot)) slice->derived_failed = 1;
    if (seq > run.target || (derived_only && !locate)) continue;
    bool in_window = seq > run.window_above && (run.window_below == 0 || seq < run.window_below);
    if (run.identities && in_window && engine->partition_index.slabs != nullptr) {
      uint8_t id[32];
      uint32_t partition = rebuild_record_identity(engine, &r, id);
      if (rebuild_identity_step(engine, &r, id, partition, s.id, slot, run.floor, "the query-index rebuild", nullptr) ==
          REBUILD_STEP_MISSING) {
        slice->identity_missing = 1;
      }
    } else if (stamp_location(engine, &r, s.id, slot)) {
      slice->located++;
    }
  }
}

void run_slice(RebuildSlice* slice) {
  for (uint32_t i = slice->first; i < slice->last && slice->aborted == 0 && slice->corrupt == 0; i++) {
    scan_segment(slice, slice->run->segments[i]);
  }
}

struct Flusher {
  LedgerEngine* engine;
  std::atomic<uint8_t> stop{0};
};

void run_flusher(Flusher* f) {
  while (f->stop.load() == 0) {
    engine_flush_index_spill(f->engine);
    usleep(2000);
  }
}

// Runs every slice on workers, one of them on this thread; slices whose thread could not start run here too.
void run_workers(LedgerEngine* engine, std::vector<RebuildSlice>* slices) {
  uint32_t n = uint32_t(slices->size());
  bool cold = engine->query->cold_tier_on.load() != 0;
  Flusher flusher{engine};
  std::thread flush_thread;
  if (cold) {
    try {
      flush_thread = std::thread(run_flusher, &flusher);
    } catch (...) {
    }
  }
  std::vector<std::thread> threads;
  uint32_t started = 1;
  for (uint32_t i = 1; i < n; i++) {
    try {
      threads.emplace_back([slice = &(*slices)[i]] {
        pthread_setname_np(pthread_self(), "odb-rebuild");
        run_slice(slice);
      });
      started++;
    } catch (...) {
      break;
    }
  }
  if (started < n) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "thread_start_failed",
                       "[rebuild] only %u/%u workers started; running the remainder inline\n", started, n);
  }
  run_slice(&(*slices)[0]);
  for (uint32_t i = started; i < n; i++)
    run_slice(&(*slices)[i]);
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  if (flush_thread.joinable()) {
    flusher.stop.store(1);
    flush_thread.join();
  }
  // Without a flusher (or after it) what the workers evicted last still goes to the cold tier.
  if (cold) engine_flush_index_spill(engine);
}

uint32_t online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : uint32_t(n);
}

void wipe(LedgerEngine* engine) {
  QueryState& q = *engine->query;
  ledger_account_history_index_reset(&q.account_history);
  ledger_timestamp_index_reset(&q.timestamp);
  ledger_facet_time_index_reset(&q.facet_time);
  if (q.cold_tier_on.load() != 0) {
    for (IndexColdStore* store : q.cold_stores) {
      if (store != nullptr) ledger_cold_store_truncate(store);
    }
  }
  q.health.checkpoint_loaded.store(0);
  q.checkpoint_seq.store(0);
  // A new lineage: checkpoint files of the old contents are never taken for this index's.
  uint64_t prev = q.chain.index_epoch.load();
  q.chain.index_epoch.store((uint64_t(uintptr_t(engine)) ^ (prev << 1) ^ ledger_mono_ns()) | 1);
}

void clear_partition_slabs(LedgerEngine* engine) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    partition_lock(&index->slabs[p]);
    partition_slab_clear(&index->slabs[p]);
    partition_unlock(&index->slabs[p]);
  }
}

void snapshot_segments(LedgerEngine* engine, std::vector<CutSegment>* out) {
  SegmentDirectory* dir = engine->segments;
  for (uint32_t i = 0; dir->table != nullptr && i < dir->count; i++) {
    const SegmentEntry* e = &dir->table[i];
    out->push_back(CutSegment{e->segment_id, e->count.load(std::memory_order_acquire), e->lowest_seq, e->highest_seq,
                              e->not_appendable});
  }
}

void log_unfenced(LedgerEngine* engine, const char* why) {
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "query_rebuild_unfenced",
                     "[rebuild] %s; this rebuild runs unfenced, so a record may be indexed twice or missed. Derived "
                     "reads stay closed and a query-index repair is requested to put it right.\n",
                     why);
  ledger_query_repair_request(engine);
}

// The rebuild proper, under the segment directory's read lock and the builder's rebuild exclusion.
int rebuild_locked(LedgerEngine* engine, uint64_t seq, int full, RebuildMode mode, bool inline_blocked) {
  QueryState& q = *engine->query;
  EngineQueryFlags& flags = engine->query_flags;
  IndexBuilder* builder = &q.builder;
  bool async = ledger_index_builder_is_async(builder) != 0;
  uint64_t generation = flags.invalidations.load();
  bool loaded = q.health.checkpoint_loaded.load() != 0 && q.checkpoint_seq.load() != 0;
  uint64_t ckpt = q.checkpoint_seq.load();
  // 1.
  if (mode == MODE_TAIL && !(loaded && ckpt <= seq)) {
    if (inline_blocked) ledger_index_builder_inline_unblock(builder);
    return -4;
  }
  RebuildRun run{};
  run.engine = engine;
  run.mode = mode;
  run.target = seq;
  // 2. Fencing and the cut.
  // The cut is taken once the indexer is paused (or inline filing blocked), so nothing filed before it lies beyond
  // the cut, where the wipe below would erase it and the scan would not put it back.
  bool paused = false, covered = false;
  auto take_cut = [&] {
    try {
      snapshot_segments(engine, &run.segments);
    } catch (...) {
      run.segments.clear();
      log_unfenced(engine, "could not size the rebuild's cut (out of memory)");
    }
  };
  if (async && (mode == MODE_LIVE || mode == MODE_INSTALL)) {
    int pause_rc = ledger_index_builder_pause(builder, PAUSE_TIMEOUT_MS, &engine->threads.qrepair_stop);
    take_cut();
    if (pause_rc != 0) {
      if (mode == MODE_LIVE) {
        ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "query_repair_indexer_stuck",
                           "[rebuild] live repair abandoned: the async indexer did not finish its current batch "
                           "within %u ms (or shutdown began)\n",
                           PAUSE_TIMEOUT_MS);
        return -1;
      }
      log_unfenced(engine,
                   "snapshot-install rebuild: the async indexer did not finish its current batch in time (or "
                   "shutdown began)");
    } else {
      paused = true;
      std::vector<uint64_t> ids;
      std::vector<uint32_t> slots;
      bool sized = true;
      try {
        for (const CutSegment& s : run.segments) {
          ids.push_back(s.id);
          slots.push_back(s.count);
        }
      } catch (...) {
        sized = false;
      }
      if (sized && ledger_index_builder_set_cover(builder, ids.data(), slots.data(), uint32_t(ids.size())) == 0) {
        covered = true;
        run.has_cut = true;
      } else {
        ledger_index_builder_resume(builder);
        paused = false;
        log_unfenced(engine, "could not fence the async indexer (out of memory)");
      }
    }
  } else {
    take_cut();
    run.has_cut = inline_blocked;
  }
  auto undo_fence = [&] {
    if (covered) ledger_index_builder_end_cover(builder);
    if (paused) ledger_index_builder_resume(builder);
    if (inline_blocked) ledger_index_builder_inline_unblock(builder);
    covered = paused = inline_blocked = false;
  };
  // 3.
  if ((mode == MODE_LIVE || mode == MODE_TAIL) && q.install_gate_count.load() != 0) {
    if (covered) {
      // Events published meanwhile carry the new generation; an empty cover skips nothing.
      ledger_index_builder_set_cover(builder, nullptr, nullptr, 0);
      covered = false;
    }
    undo_fence();
    give_way(engine, mode == MODE_LIVE ? "before pausing the indexer" : "before its wipe");
    return -2;
  }
  // 4. Wipe, or resume from the checkpoint.
  bool resume = (mode == MODE_BOOT || mode == MODE_TAIL) && loaded && ckpt <= seq;
  uint64_t unlocated = 0;
  if (resume) {
    run.start_seq = ckpt;
    run.coverage = std::min(ckpt, engine->rebuild.pidx_checkpoint_seq.load());
    run.skip_bound = run.coverage;
    if (run.coverage != 0)
      unlocated = partition_unlocated_range(&engine->partition_index, &run.unlocated_low, &run.unlocated_high);
  } else {
    wipe(engine);
  }
  // 5. The builder and inline filing run again during the scan; the cut keeps them apart.
  if (paused) ledger_index_builder_resume(builder);
  paused = false;
  if (inline_blocked) ledger_index_builder_inline_unblock(builder);
  inline_blocked = false;
  if (full && mode != MODE_INSTALL) clear_partition_slabs(engine);
  run.identities = mode == MODE_BOOT || mode == MODE_INSTALL;
  run.cold = q.cold_tier_on.load() != 0;
  // Identities at or below the seed floor came from a snapshot (or the partition-index checkpoint), not the log.
  run.window_above =
      std::max(engine->rebuild.pidx_checkpoint_seq.load(), engine->fingerprint.identity_seed_floor.load());
  run.window_below = engine->rebuild.replay_bound.load();
  run.floor = rebuild_retirement_floor(engine);
  if (run.identities) {
    engine->rebuild.misses.store(0);
    engine->rebuild.lowest_missing_seq.store(0);
    engine->rebuild.insert_full_seen.store(0);
  }
  uint64_t misses_before = engine->rebuild.misses.load();
  // 6.
  uint32_t nseg = uint32_t(run.segments.size());
  int background = mode == MODE_LIVE || mode == MODE_TAIL ? 1 : 0;
  uint32_t workers = 0;
  std::vector<RebuildSlice> slices;
  bool aborted = false, corrupt = false, derived_failed = false, missing = false;
  uint32_t read_skipped = 0, read_for_locations = 0;
  uint64_t located = 0;
  if (nseg == 0) {
    undo_fence();
    ledger_index_manager_mark_rebuild_start(engine, run.start_seq, seq, 0, background);
  } else {
    // 7.
    workers = std::min(std::min(online_processors(), nseg), MAX_WORKERS);
    ledger_index_manager_mark_rebuild_start(engine, run.start_seq, seq, workers, background);
    try {
      slices.resize(workers);
    } catch (...) {
      undo_fence();
      ledger_index_manager_mark_rebuild_done(engine, 1, run.start_seq, seq, workers);
      return -1;
    }
    uint32_t base = nseg / workers, extra = nseg % workers, at = 0;
    for (uint32_t i = 0; i < workers; i++) {
      uint32_t len = base + (i < extra ? 1 : 0);
      slices[i] = RebuildSlice{&run, at, at + len, 0, 0, 0, 0, 0, 0, 0};
      at += len;
    }
    run_workers(engine, &slices);
    // 8.
    undo_fence();
    for (const RebuildSlice& s : slices) {
      aborted |= s.aborted != 0;
      corrupt |= s.corrupt != 0;
      derived_failed |= s.derived_failed != 0;
      missing |= s.identity_missing != 0;
      read_skipped += s.read_skipped;
      read_for_locations += s.read_for_locations;
      located += s.located;
    }
  }
  if (aborted) {
    ledger_index_manager_mark_rebuild_done(engine, 1, run.start_seq, seq, workers);
    if (mode == MODE_TAIL && shutting_down(engine) && q.install_gate_count.load() == 0) return -1;
    give_way(engine, "mid-scan");
    return -2;
  }
  if (corrupt) {
    ledger_index_manager_mark_rebuild_done(engine, 1, run.start_seq, seq, workers);
    return -1;
  }
  if (derived_failed) {
    ledger_query_state_invalidate(engine);
    ledger_index_manager_schedule_background_rebuild(engine, run.start_seq);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "query_index_rebuild_degraded",
                       "[rebuild] derived query indexes failed to populate through seq=%llu; the partition index is "
                       "intact and the engine stays up. Derived reads are gated until odb-qrepair rebuilds them.\n",
                       (unsigned long long)seq);
  }
  // 9.
  if (resume) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "query_index_tail_replayed",
                       "[rebuild] query indexes loaded through seq=%llu; replayed tail through seq=%llu using %u "
                       "worker(s); read-skipped %u/%u checkpoint-covered segment(s)\n",
                       (unsigned long long)ckpt, (unsigned long long)seq, workers, read_skipped, nseg);
    if (read_for_locations != 0) {
      ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "query_rebuild_locations_restored",
                         "[rebuild] read %u checkpoint-covered segment(s) for the history locations of %llu "
                         "identit%s the partition-index checkpoint kept without one; %llu restored\n",
                         read_for_locations, (unsigned long long)unlocated, unlocated == 1 ? "y" : "ies",
                         (unsigned long long)located);
    }
    q.health.checkpoint_loaded.store(0);
  }
  // 10.
  if (mode == MODE_LIVE) q.repair_yield.store(0);
  if (flags.invalidations.load() == generation && q.repair_yield.load() == 0) {
    uint8_t before = flags.reads_closed.exchange(0);
    if (flags.invalidations.load() != generation) flags.reads_closed.store(before);
  }
  ledger_index_manager_mark_rebuild_done(engine, derived_failed ? 1 : 0, run.start_seq, seq, workers);
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "query_index_rebuilt",
                     "[rebuild] query index rebuilt using %u worker(s)\n", workers);
  uint64_t missed = engine->rebuild.misses.load() - misses_before;
  if (missing || missed != 0) {
    if (missed == 0) missed = 1;
    bool insert_full = engine->rebuild.insert_full_seen.load() != 0;
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "rebuild_dedup_incomplete",
                       "[rebuild] %llu idempotency entr%s through seq=%llu could not be re-created (%s); a retry of "
                       "such a transfer would be admitted again\n",
                       (unsigned long long)missed, missed == 1 ? "y" : "ies", (unsigned long long)seq,
                       insert_full ? "insert_full: raise idem_slab_max_slots" : "partition_insert failed");
    return -3;
  }
  return 0;
}

int run_under_read_lock(LedgerEngine* engine, uint64_t seq, int full, RebuildMode mode, bool inline_blocked) {
  segment_dir_read_lock(engine->segments);
  int rc;
  try {
    rc = rebuild_locked(engine, seq, full, mode, inline_blocked);
  } catch (...) {
    rc = -1;
  }
  segment_dir_read_unlock(engine->segments);
  return rc;
}

int hooked(LedgerEngine* engine, int kind, int* rc) {
  QueryRebuildTestHook hook = g_rebuild_hook.load();
  if (hook == nullptr) return 0;
  *rc = hook(engine, kind, g_rebuild_hook_context.load());
  return 1;
}

// Takes the gate for a boot, full or live rebuild and runs it.
int rebuild_gated(LedgerEngine* engine, uint64_t seq, int full, int live) {
  QueryState& q = *engine->query;
  IndexBuilder* builder = &q.builder;
  bool async = ledger_index_builder_is_async(builder) != 0;
  bool inline_blocked = false;
  int token = 0;
  if (full && !live) {
    q.install_gate_count.fetch_add(1);
    token = ledger_index_builder_rebuild_exclude(builder);
    q.install_gate_count.fetch_sub(1);
    if (!async) inline_blocked = ledger_index_builder_inline_block(builder) == 1;
  } else if (live) {
    if (q.install_gate_count.load() != 0) {
      give_way(engine, "before taking the gate");
      return -2;
    }
    token = ledger_index_builder_rebuild_exclude(builder);
    if (!async) {
      uint64_t started = ledger_mono_ns();
      bool intent = false;
      int rc = 0;
      for (;;) {
        int got = ledger_index_builder_inline_tryblock(builder);
        if (got != -1) {
          inline_blocked = got == 1;
          break;
        }
        q.inline_gate_busy.fetch_add(1);
        if (!intent) {
          ledger_index_builder_inline_intent(builder, 1);
          intent = true;
        }
        ledger_index_builder_rebuild_admit(builder, token);
        if (q.install_gate_count.load() != 0) {
          give_way(engine, "while waiting for the inline gate");
          rc = -2;
        } else if (shutting_down(engine)) {
          rc = -1;
        } else if (ledger_mono_ns() - started >= uint64_t(INLINE_GATE_WAIT_S) * 1000 * NS_PER_MS) {
          ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "query_repair_inline_gate_busy",
                             "[rebuild] live repair could not fence inline indexing for %us (an inline append kept "
                             "the gate); derived reads stay closed and the repair is retried\n",
                             INLINE_GATE_WAIT_S);
          rc = -1;
        }
        if (rc != 0) {
          ledger_index_builder_inline_intent(builder, 0);
          return rc;
        }
        usleep(1000);
        token = ledger_index_builder_rebuild_exclude(builder);
      }
      if (intent) ledger_index_builder_inline_intent(builder, 0);
    }
  } else {
    token = ledger_index_builder_rebuild_exclude(builder);
  }
  int rc = run_under_read_lock(engine, seq, full, live ? MODE_LIVE : MODE_BOOT, inline_blocked);
  ledger_index_builder_rebuild_admit(builder, token);
  return rc;
}

}  // namespace

void ledger_query_rebuild_test_set_hook(QueryRebuildTestHook hook, void* context) {
  g_rebuild_hook_context.store(context);
  g_rebuild_hook.store(hook);
}

int engine_rebuild_query_index_with_mode(LedgerEngine* engine, uint64_t seq, int full, int live) {
  if (engine == nullptr) return -1;
  int rc = 0;
  if (hooked(engine, 0, &rc)) return rc;
  if (engine->segments == nullptr) return -1;
  return rebuild_gated(engine, seq, full, live);
}

int engine_rebuild_query_index(LedgerEngine* engine, uint64_t seq, int full) {
  return engine_rebuild_query_index_with_mode(engine, seq, full, 0);
}

int engine_rebuild_query_index_tail_catchup(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return -1;
  int rc = 0;
  if (hooked(engine, 1, &rc)) return rc;
  if (engine->segments == nullptr) return -1;
  if (engine->query->install_gate_count.load() != 0) {
    give_way(engine, "before the tail catch-up took the gate");
    return -2;
  }
  IndexBuilder* builder = &engine->query->builder;
  int token = ledger_index_builder_rebuild_exclude(builder);
  rc = run_under_read_lock(engine, seq, 0, MODE_TAIL, false);
  ledger_index_builder_rebuild_admit(builder, token);
  return rc;
}

uint64_t engine_install_rebuild_gate_enter(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  engine->query->install_gate_count.fetch_add(1);
  int token = ledger_index_builder_rebuild_exclude(&engine->query->builder);
  t_install_gate_depth++;
  return uint64_t(uint32_t(token));
}

void engine_install_rebuild_gate_exit(LedgerEngine* engine, uint64_t token) {
  if (engine == nullptr) return;
  if (t_install_gate_depth > 0) t_install_gate_depth--;
  ledger_index_builder_rebuild_admit(&engine->query->builder, int(uint32_t(token)));
  engine->query->install_gate_count.fetch_sub(1);
}

int engine_rebuild_query_index_after_install(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return -1;
  if (t_install_gate_depth == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "install_rebuild_ungated",
                       "[rebuild] install rebuild called without the install's publish gate; refusing (a live repair "
                       "could overwrite the installed dedup set)\n");
    return -1;
  }
  int rc = 0;
  if (hooked(engine, 0, &rc)) return rc;
  if (engine->segments == nullptr) return -1;
  IndexBuilder* builder = &engine->query->builder;
  bool inline_blocked = false;
  if (ledger_index_builder_is_async(builder) == 0) inline_blocked = ledger_index_builder_inline_block(builder) == 1;
  return run_under_read_lock(engine, seq, 0, MODE_INSTALL, inline_blocked);
}

int account_history_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id,
                                 uint32_t slot) {
  if (engine == nullptr || record == nullptr) return 0;
  const uint8_t* b = record->bytes;
  int rc = ledger_account_history_index_record_pair(
      &engine->query->account_history, b + TxnSegmentRecord::DEBIT_ACCOUNT_ID, b + TxnSegmentRecord::CREDIT_ACCOUNT_ID,
      get_u64le(b + TxnSegmentRecord::TIMESTAMP), get_u64le(b + TxnSegmentRecord::BATCH_SEQ), segment_id, slot);
  if (rc != 0) ledger_query_state_invalidate(engine);
  return rc;
}

int timestamp_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  if (engine == nullptr || record == nullptr) return 0;
  const uint8_t* b = record->bytes;
  int rc = ledger_timestamp_index_record(&engine->query->timestamp, get_u64le(b + TxnSegmentRecord::TIMESTAMP),
                                         get_u64le(b + TxnSegmentRecord::BATCH_SEQ), segment_id, slot);
  if (rc != 0) ledger_query_state_invalidate(engine);
  return rc;
}

int facet_time_index_record(LedgerEngine* engine, const TxnSegmentRecord* record, uint64_t segment_id, uint32_t slot) {
  if (engine == nullptr || record == nullptr) return 0;
  int rc = ledger_facet_time_index_record_txn(&engine->query->facet_time, record, segment_id, slot);
  if (rc != 0) ledger_query_state_invalidate(engine);
  return rc;
}
