// The full-copy join's view of the engine: positions, install gaps, the hidden set, the identity index, the account
// store, the query-index rebuild and checkpoint, and the exporters' WAL hold.
#include <string.h>

#include <vector>

#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_install_hidden.h"
#include "checkpoint/ledger_qidx_publish.h"
#include "cluster/ledger_fullsync_engine.h"
#include "cluster/ledger_fullsync_view.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_ckpt_cursor.h"
#include "engine/ledger_engine_install_hidden.h"
#include "engine/ledger_engine_record_gaps.h"
#include "engine/ledger_engine_transfer.h"
#include "engine/ledger_engine_watermark.h"
#include "engine/ledger_registry.h"
#include "query/ledger_history_retention.h"
#include "query/ledger_query_state.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_id.h"
#include "wal/wal.h"

// Adapts an engine to the table the full-copy join works through: small local functions wrap
// engine state and engine calls, and fullsync_engine_view stores their addresses beside direct
// pointers into the engine. Each function takes the engine as an argument and reads it at call
// time, whereas the segments pointer, the account store pointer and the lane count are copied when
// the view is built. The view owns nothing, so it must not be used after its engine is freed. When
// the test hook is set, its result replaces the whole view.
FullsyncEngineView (*fullsync_engine_view_test_hook)(LedgerEngine*) = nullptr;

namespace {

static_assert(sizeof(FullsyncReplacement) == sizeof(InstallHiddenItem));
// record_gaps and meta_gaps pass the caller's array on without a length, so these limits have to
// agree for an array of FULLSYNC_GAPS_MAX ranges to hold either list.
static_assert(INSTALL_GAP_MAX == FULLSYNC_GAPS_MAX && ENGINE_META_GAP_MAX == FULLSYNC_GAPS_MAX);

// The published batch sequence is a separate counter from applied.applied_seq, which
// applied_watermark returns; the two are not interchangeable.
uint64_t applied_position(LedgerEngine* e) { return e->published_batch_seq.load(); }
uint64_t applied_watermark(LedgerEngine* e) { return e->applied.applied_seq.load(); }
uint64_t install_generation(LedgerEngine* e) { return e->write.install_generation.load(); }
uint64_t snapshot_seq(LedgerEngine* e) { return engine_snapshot_index(e); }
uint64_t activation_seq(LedgerEngine* e) { return ledger_features_jfs_activation_seq(&e->features); }
uint32_t record_gaps(LedgerEngine* e, SeqRange* out) { return engine_install_gap_get(e, out); }
uint32_t meta_gaps(LedgerEngine* e, SeqRange* out) { return engine_meta_gap_get(e, out); }
int prestaged(LedgerEngine* e) { return engine_install_gap_prestage_pending(e); }
int barrier_closed(LedgerEngine* e) { return e->write.cut.gate_closed.load() != 0 ? 1 : 0; }
uint64_t retire_floor(LedgerEngine* e) { return engine_idem_retire_floor(e); }

int hide(LedgerEngine* e, const FullsyncReplacement* items, uint64_t count) {
  std::vector<InstallHiddenItem> copy(count);
  // The items are converted member by member and by position, so the order here must follow the
  // member order of InstallHiddenItem.
  for (uint64_t i = 0; i < count; i++)
    copy[i] = {items[i].segment_id, items[i].slot, items[i].crc, items[i].batch_seq, items[i].key_prefix};
  return engine_install_hidden_add(e, copy.data(), count);
}

// The record's transfer identity as its partition entry is keyed: stored, else derived from its key fields.
int identity_entry(LedgerEngine* e, const TxnSegmentRecord* r, PartitionEntry* out) {
  PartitionIndex* index = &e->partition_index;
  // A partition count of 0 becomes 1 for the key functions only; the slab check below still
  // compares with the real count, so 0 < 0 skips the slabs and the id goes straight to the dedup
  // store.
  uint32_t count = index->partition_count != 0 ? index->partition_count : 1;
  uint8_t id[32];
  uint32_t partition = 0;
  if (r->bytes[TxnSegmentRecord::IDENTITY_PRESENT] != 0) {
    memcpy(id, r->bytes + TxnSegmentRecord::IDENTITY, 32);
    partition = partition_id_from_digest(id, count);
  } else {
    char txn[TxnSegmentRecord::TXN_ID_MAX + 1] = {};
    uint8_t len = r->bytes[TxnSegmentRecord::TXN_ID_LEN];
    // The length byte comes from the record, so it is capped to keep the copy inside txn; the
    // extra zeroed byte keeps the text terminated even at TXN_ID_MAX.
    if (len > TxnSegmentRecord::TXN_ID_MAX) len = TxnSegmentRecord::TXN_ID_MAX;
    memcpy(txn, r->bytes + TxnSegmentRecord::TXN_ID, len);
    partition = partition_id_for_key(get_u32le(r->bytes + TxnSegmentRecord::SOURCE_ID),
                                     get_u32le(r->bytes + TxnSegmentRecord::CURRENCY), txn, int8_t(len),
                                     get_u32le(r->bytes + TxnSegmentRecord::LEDGER), count,
                                     e->config.use_iso20022_ref_size ? 1 : 0, id);
  }
  if (index->slabs != nullptr && partition < index->partition_count) {
    PartitionSlab* slab = &index->slabs[partition];
    partition_lock(slab);
    const PartitionEntry* found = partition_probe(index, id, partition);
    bool used = found != nullptr && found->state == PARTITION_SLOT_USED;
    // The entry is copied out while the slab lock is held, because the probe returns a pointer to
    // an entry that may change once the lock is released.
    if (used) *out = *found;
    partition_unlock(slab);
    if (used) return 1;
  }
  if (e->dedup_store == nullptr) return 0;
  int cold = dedup_store_lookup(e->dedup_store, id, out);
  // 1 means found and 0 means absent in both places; any other answer of the dedup store becomes
  // -1, so a failed lookup is not mistaken for an absent identity.
  return cold == 1 ? 1 : cold == 0 ? 0 : -1;
}

int account_held(LedgerEngine* e, const uint8_t* event) {
  AccountHistoryEvent copy;
  memcpy(copy.bytes, event, sizeof copy.bytes);
  AccountKey key = acct_event_key(&copy);
  return engine_get_account_ptr(e, &key) != nullptr ? 1 : 0;
}

int rebuild_query_indexes(LedgerEngine* e, uint64_t seq) {
  return engine_rebuild_query_index_with_mode(e, seq, 1, 1) == 0 ? 0 : -1;
}

int publish_query_checkpoint(LedgerEngine* e, uint64_t seq, int* published) {
  uint64_t stamped = 0;
  // Success alone does not mean a checkpoint was published: rc 0 with stamped still 0 returns 0
  // and sets *published to 0, so the caller has to look at both.
  int rc = engine_publish_query_index_checkpoint(e, seq, &stamped);
  *published = rc == 0 && stamped != 0 ? 1 : 0;
  return rc < 0 ? -1 : 0;
}

uint64_t export_hold(LedgerEngine* e) {
  return history_retention_export_wal_hold_peek(e, e->published_batch_seq.load(), 0);
}

uint64_t wal_oldest(LedgerEngine* e) { return e->wal != nullptr ? wal_oldest_retained_seq(e->wal, 0) : 0; }

}  // namespace

FullsyncEngineView fullsync_engine_view(LedgerEngine* engine) {
  // The hook is consulted before the null check, so a test can supply a view without any engine.
  if (fullsync_engine_view_test_hook != nullptr) return fullsync_engine_view_test_hook(engine);
  // A null engine gives a view whose pointers are all null, function pointers included.
  if (engine == nullptr) return FullsyncEngineView{};
  FullsyncEngineView v{};
  v.config = &engine->config;
  v.segments = engine->segments;
  // This is the engine's own checkpoint mutex, not a copy, so whoever locks it through the view
  // excludes other holders of that mutex.
  v.install_mutex = &engine->ckpt.checkpoint_mutex;
  v.acct_store = engine->acct_store;
  v.lane_count = engine->config.wal_lane_count;
  v.applied_position = applied_position;
  v.applied_watermark = applied_watermark;
  v.install_generation = install_generation;
  v.snapshot_seq = snapshot_seq;
  v.activation_seq = activation_seq;
  v.record_gaps = record_gaps;
  v.meta_gaps = meta_gaps;
  v.record_gap_fill = engine_install_gap_fill;
  v.meta_gap_fill = engine_meta_gap_fill;
  v.prestaged = prestaged;
  v.barrier_closed = barrier_closed;
  v.hidden_kind = engine_install_hidden_kind;
  v.hide = hide;
  v.identity_entry = identity_entry;
  v.retire_floor = retire_floor;
  v.account_held = account_held;
  v.rebuild_query_indexes = rebuild_query_indexes;
  v.publish_query_checkpoint = publish_query_checkpoint;
  v.export_hold = export_hold;
  v.wal_oldest = wal_oldest;
  // Both log times live in the engine, so a value written through one view is still there for the
  // next.
  v.begin_failed_log_ms = &engine->fullsync_begin_failed_log_ms;
  v.wait_export_log_ms = &engine->fullsync_wait_export_log_ms;
  return v;
}
