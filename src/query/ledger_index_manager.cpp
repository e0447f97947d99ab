// The index manager's catalogue (every index the engine keeps, and the three query indexes as checkpoints see
// them) and the query indexes' health and rebuild bookkeeping.
// Invariant: every health and bookkeeping field is a single atomic word, so readers never take a lock and a report
// read during a transition may only mix values of both moments.
// Callers: the checkpoint writer and loader (k_qkinds), the query-index rebuild and recovery (marks, schedules),
// the daemon's metrics snapshot and transaction search (health).
#include "query/ledger_index_manager.h"

#include <stddef.h>
#include <string.h>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "query/ledger_query_state.h"

namespace {

// Describes each query index by a row of sizes, offsets and two function pointers, so checkpoint
// code can walk k_qkinds without knowing a reference's type. A range function fills a buffer with
// in-memory references, and its serialize partner turns one of them into a record. The rest moves
// the engine's shared health state: scheduling leaves it degraded, a start mark makes it
// rebuilding, a done mark makes it ready or degraded, and health is written last each time. The
// asserts here pin the batch_seq offsets that the k_qkinds rows repeat as plain numbers.
static_assert(offsetof(AccountHistoryRef, batch_seq) == 24);
static_assert(offsetof(TimestampRef, batch_seq) == 8);
static_assert(offsetof(FacetTimeRef, batch_seq) == 8);

// Adapts the typed copy to the untyped signature of QueryIndexKind::range. The cast trusts the
// caller: dest must be aligned for AccountHistoryRef and have room for count of them, which is
// count * 48 bytes by the kind's ref_size.
int range_account_history(LedgerEngine* engine, uint32_t first, uint32_t count, void* dest, uint32_t* out_count,
                          uint64_t* out_generation) {
  return ledger_account_history_index_copy_refs_range(&engine->query->account_history, first, count,
                                                      static_cast<AccountHistoryRef*>(dest), out_count, out_generation);
}

// Same contract with TimestampRef, so dest needs count * 32 bytes.
int range_timestamp(LedgerEngine* engine, uint32_t first, uint32_t count, void* dest, uint32_t* out_count,
                    uint64_t* out_generation) {
  return ledger_timestamp_index_copy_refs_range(&engine->query->timestamp, first, count,
                                                static_cast<TimestampRef*>(dest), out_count, out_generation);
}

// Same contract with FacetTimeRef, so dest needs count * 40 bytes.
int range_facet_time(LedgerEngine* engine, uint32_t first, uint32_t count, void* dest, uint32_t* out_count,
                     uint64_t* out_generation) {
  return ledger_facet_time_index_copy_refs_range(&engine->query->facet_time, first, count,
                                                 static_cast<FacetTimeRef*>(dest), out_count, out_generation);
}

// Record writers: the reference's fields at their record offsets; the chain link and reserved bytes stay zero.
void serialize_account_history(const void* ref, uint8_t* record) {
  const AccountHistoryRef* r = static_cast<const AccountHistoryRef*>(ref);
  // The account id is copied byte for byte, while the numbers after it are written little-endian.
  // The fields end at byte 44 of a 48-byte record, so bytes 44 to 47 keep the zeroes the caller
  // put there; the buffer must arrive zeroed.
  memcpy(record, r->account_id, 16);
  put_u64le(record + 16, r->timestamp);
  put_u64le(record + 24, r->batch_seq);
  put_u64le(record + 32, r->segment_id);
  put_u32le(record + 40, r->slot);
}

void serialize_timestamp(const void* ref, uint8_t* record) {
  const TimestampRef* r = static_cast<const TimestampRef*>(ref);
  // Fields end at byte 28 of 32. The batch seq lands at offset 8, the record_seq_offset this kind
  // announces in k_qkinds; moving it means changing both places and breaks the reading of existing
  // files.
  put_u64le(record + 0, r->timestamp);
  put_u64le(record + 8, r->batch_seq);
  put_u64le(record + 16, r->segment_id);
  put_u32le(record + 24, r->slot);
}

void serialize_facet_time(const void* ref, uint8_t* record) {
  const FacetTimeRef* r = static_cast<const FacetTimeRef*>(ref);
  put_u64le(record + 0, r->timestamp);
  put_u64le(record + 8, r->batch_seq);
  put_u64le(record + 16, r->segment_id);
  // The facet value sits before the slot so that all 8-byte fields stay on 8-byte offsets. The
  // last field, a 2-byte kind at 36, ends at byte 38 of 40.
  put_u64le(record + 24, r->facet_value);
  put_u32le(record + 32, r->slot);
  put_u16le(record + 36, r->facet_kind);
}

}  // namespace

// Columns after the two names are index id, reference size, record size, then the batch seq offset
// in the reference and in the record. Row order is the kind number used by every per-kind array,
// such as chain and force_base, so rows must not be reordered. The ids 6, 7 and 10 must match rows
// of g_index_descriptors.
const QueryIndexKind k_qkinds[QIDX_KIND_COUNT] = {
    {"account_history", "account_history.idx", 6, 48, 48, 24, 24, range_account_history, serialize_account_history},
    {"timestamp", "timestamp.idx", 7, 32, 32, 8, 8, range_timestamp, serialize_timestamp},
    {"facet_time", "facet_time.idx", 10, 40, 40, 8, 8, range_facet_time, serialize_facet_time},
};

// Position and id are different things here: id 10 stands at position 7, ahead of ids 8 and 9,
// next to the other query indexes. The numeric columns after the name are class, recovery mode and
// the three flags persisted, checkpointed and rebuildable.
const IndexDescriptor g_index_descriptors[INDEX_DESCRIPTOR_COUNT] = {
    {1, "account_state", 1, 1, 1, 1, 1, "account snapshot/store + WAL tail", "accounts.dat / snapshot"},
    {2, "partition_idempotency", 1, 1, 1, 1, 1, "partition checkpoint + WAL/segment tail", "partition_idx.dat"},
    {3, "pending_2pc", 1, 1, 1, 0, 1, "WAL/segment replay of open reserve records", nullptr},
    {4, "completed_duplicate_cache_retired", 2, 2, 0, 0, 1,
     "retired \xE2\x80\x94 superseded by the partition idempotency index", nullptr},
    {5, "hot_ring", 3, 3, 0, 0, 0, "none; performance-only cache", nullptr},
    {6, "account_history", 2, 2, 0, 1, 1, "segment query records", "indexes/account_history.c<seq>[.b].idx"},
    {7, "timestamp", 2, 2, 0, 1, 1, "segment query records", "indexes/timestamp.c<seq>[.b].idx"},
    {10, "facet_time", 2, 2, 0, 1, 1, "segment query records", "indexes/facet_time.c<seq>[.b].idx"},
    {8, "wal_fetch", 2, 2, 0, 0, 1, "WAL segment scan", nullptr},
    {9, "tier_sums", 2, 2, 0, 0, 1, "posted account balances (rebuilt after load/replay, install, mirror)", nullptr},
};

uint32_t ledger_index_manager_descriptor_count(void) { return INDEX_DESCRIPTOR_COUNT; }

// Takes a position, not an id: 7 yields the row with id 10. A position past the end yields null,
// so a caller can also loop until null.
const IndexDescriptor* ledger_index_manager_descriptor_at(uint32_t i) {
  return i < INDEX_DESCRIPTOR_COUNT ? &g_index_descriptors[i] : nullptr;
}

// Searches by id because ids do not follow table order; an unknown id yields null.
const IndexDescriptor* ledger_index_manager_find_descriptor(uint32_t id) {
  for (const IndexDescriptor& d : g_index_descriptors) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const char* ledger_index_manager_class_name(uint32_t index_class) {
  switch (index_class) {
    case INDEX_CLASS_AUTHORITATIVE_CHECKPOINT:
      return "authoritative_checkpoint";
    case INDEX_CLASS_DERIVED_CHECKPOINT:
      return "derived_checkpoint";
    case INDEX_CLASS_EPHEMERAL_CACHE:
      return "ephemeral_cache";
    default:
      return "unknown";
  }
}

const char* ledger_index_manager_recovery_mode_name(uint32_t mode) {
  switch (mode) {
    case INDEX_RECOVERY_LOAD_REPLAY_TAIL:
      return "load_replay_tail";
    case INDEX_RECOVERY_REBUILD_OR_SCAN:
      return "rebuild_or_scan";
    case INDEX_RECOVERY_START_EMPTY:
      return "start_empty";
    default:
      return "unknown";
  }
}

// For example 0x103 masks to 3 and is named "rebuilding".
const char* ledger_index_manager_health_status_name(uint32_t health) {
  // Only the low byte carries the state; callers may pass a wider word.
  switch (health & 0xFF) {
    case QUERY_HEALTH_UNAVAILABLE:
      return "unavailable";
    case QUERY_HEALTH_READY:
      return "ready";
    case QUERY_HEALTH_LOADING:
      return "loading";
    case QUERY_HEALTH_REBUILDING:
      return "rebuilding";
    case QUERY_HEALTH_DEGRADED_REBUILD:
      return "degraded_rebuild";
    default:
      return "unknown";
  }
}

// Either output may be null when the caller wants just the other; -1 is returned for a null engine
// alone.
int ledger_index_manager_get_query_health(LedgerEngine* engine, QueryHealthReport* report, IndexRebuildStats* stats) {
  if (engine == nullptr) return -1;
  const QueryIndexHealthState& h = engine->query->health;
  if (report != nullptr) {
    *report = QueryHealthReport{};
    // Health is loaded before the details and the marks store it after them. A reader that sees a
    // mark's new state therefore gets that mark's range and worker count, or newer ones.
    report->health = h.health.load();
    report->checkpoint_loaded = h.checkpoint_loaded.load();
    report->rebuild_active = h.rebuild_active.load();
    report->rebuild_background = h.rebuild_background.load();
    report->checkpoint_loaded_seq = h.checkpoint_loaded_seq.load();
    report->last_checkpoint_seq = h.last_checkpoint_seq.load();
    report->manifest_seq_at_load = h.manifest_seq_at_load.load();
    report->rebuild_from_seq = h.rebuild_from_seq.load();
    report->rebuild_to_seq = h.rebuild_to_seq.load();
    report->rebuild_workers = h.rebuild_workers.load();
    report->last_checkpoint_refs = h.last_checkpoint_refs.load();
    report->loaded_refs = h.loaded_refs.load();
  }
  if (stats != nullptr) {
    *stats = IndexRebuildStats{};
    stats->checkpoint_attempts = h.ckpt_attempts.load();
    stats->checkpoint_published = h.ckpt_published.load();
    stats->checkpoint_failed = h.ckpt_failed.load();
    stats->checkpoint_refused_torn = h.ckpt_refused_torn.load();
    stats->checkpoint_torn_retries = h.ckpt_torn_retries.load();
    stats->checkpoint_published_after_retry = h.ckpt_published_after_retry.load();
    stats->checkpoint_refused_straddle = h.ckpt_refused_straddle.load();
    stats->load_attempts = h.load_attempts.load();
    stats->load_succeeded = h.load_succeeded.load();
    stats->load_failed = h.load_failed.load();
    stats->load_fallback_rebuild = h.load_fallback_rebuild.load();
    stats->rebuilds_started = h.rebuilds_started.load();
    stats->rebuilds_succeeded = h.rebuilds_succeeded.load();
    stats->rebuilds_failed = h.rebuilds_failed.load();
    stats->last_rebuild_ns = h.last_rebuild_ns.load();
    stats->rebuilds_bounded = h.rebuilds_bounded.load();
    stats->rebuilds_to_tail = h.rebuilds_to_tail.load();
  }
  return 0;
}

// A to_seq of 0 means an open-ended rebuild that runs to the tail, and is counted as such; any
// other value counts as bounded.
void ledger_index_manager_mark_rebuild_start(LedgerEngine* engine, uint64_t from_seq, uint64_t to_seq, uint64_t workers,
                                             int background) {
  if (engine == nullptr) return;
  QueryIndexHealthState& h = engine->query->health;
  // The start time is kept for mark_rebuild_done, which turns it into a duration.
  h.rebuild_start_ns.exchange(ledger_mono_ns());
  h.rebuilds_started.fetch_add(1);
  (to_seq != 0 ? h.rebuilds_bounded : h.rebuilds_to_tail).fetch_add(1);
  h.rebuild_active.exchange(1);
  h.rebuild_background.exchange(background != 0 ? 1 : 0);
  h.rebuild_from_seq.exchange(from_seq);
  h.rebuild_to_seq.exchange(to_seq);
  h.rebuild_workers.exchange(workers);
  // Stored last, so REBUILDING does not become visible before the range it refers to.
  h.health.exchange(QUERY_HEALTH_REBUILDING);
}

void ledger_index_manager_mark_rebuild_done(LedgerEngine* engine, int failed, uint64_t from_seq, uint64_t to_seq,
                                            uint64_t workers) {
  if (engine == nullptr) return;
  QueryIndexHealthState& h = engine->query->health;
  // Swapping in 0 hands the start time to exactly one done call, even if two arrive together.
  uint64_t start_ns = h.rebuild_start_ns.exchange(0);
  // A done without a start (or a second done) keeps the previous duration.
  if (start_ns != 0) {
    uint64_t now_ns = ledger_mono_ns();
    // The duration is at least 1 ns, so a rebuild too quick for the clock still differs from 0,
    // the value before the first timed rebuild.
    h.last_rebuild_ns.exchange(now_ns > start_ns ? now_ns - start_ns : 1);
  }
  h.rebuild_active.exchange(0);
  h.rebuild_from_seq.exchange(from_seq);
  h.rebuild_to_seq.exchange(to_seq);
  h.rebuild_workers.exchange(workers);
  if (failed != 0) {
    h.rebuilds_failed.fetch_add(1);
    // A failed rebuild leaves the state degraded rather than unavailable, the same state the
    // schedule functions set.
    h.health.exchange(QUERY_HEALTH_DEGRADED_REBUILD);
  } else {
    h.rebuilds_succeeded.fetch_add(1);
    h.health.exchange(QUERY_HEALTH_READY);
  }
}

// Records a request, not a run: rebuild_active goes to 0 and rebuilds_started is left alone until
// a start mark arrives. The end of 0 means up to the tail.
void ledger_index_manager_schedule_background_rebuild(LedgerEngine* engine, uint64_t from_seq) {
  if (engine == nullptr) return;
  QueryIndexHealthState& h = engine->query->health;
  h.rebuild_active.exchange(0);
  h.rebuild_background.exchange(1);
  h.rebuild_from_seq.exchange(from_seq);
  h.rebuild_to_seq.exchange(0);
  h.rebuild_workers.exchange(0);
  engine->query_flags.invalidations.fetch_add(1);
  // Raised after the range fields are in place, so whoever sees the flag can read the range that
  // belongs to it.
  engine->query_flags.repair_requested.store(1);
  h.health.exchange(QUERY_HEALTH_DEGRADED_REBUILD);
}

// A through_seq of 0 means there is nothing to catch up to, and leaves health and reads as they
// are.
void ledger_index_manager_schedule_tail_catchup(LedgerEngine* engine, uint64_t through_seq) {
  if (engine == nullptr || through_seq == 0) return;
  QueryIndexHealthState& h = engine->query->health;
  h.rebuild_active.exchange(0);
  h.rebuild_background.exchange(1);
  h.rebuild_from_seq.exchange(through_seq);
  h.rebuild_to_seq.exchange(h.checkpoint_loaded_seq.load());
  h.rebuild_workers.exchange(0);
  // Reads of derived history take the segment fallback until the repair thread has caught the tail up.
  engine->query_flags.reads_closed.store(1);
  // Requested after reads are closed, so no catch-up starts while reads still rely on the derived
  // history.
  ledger_query_catchup_request(engine, through_seq);
  h.health.exchange(QUERY_HEALTH_DEGRADED_REBUILD);
}

// Drops the cached manifest but keeps index_epoch, disk_epoch and disk_seq, which describe the
// index and the set on disk. The cleared fields are plain memory without a lock, so this must not
// run while the checkpoint worker is using them.
void ledger_index_manager_forget_cache(LedgerEngine* engine) {
  if (engine == nullptr) return;
  QueryIndexChainState& c = engine->query->chain;
  c.cache_valid = 0;
  c.cache_epoch = 0;
  c.cache_seq = 0;
  memset(c.force_base, 0, sizeof(c.force_base));
  memset(c.chain_len, 0, sizeof(c.chain_len));
  memset(c.chain, 0, sizeof(c.chain));
}
