// Idempotency store front and the memory back end.
// Invariant: every front function tolerates a null handle, table or slot with a fixed answer, and every positive
// answer passes the leaked-reserve filter, so a retried failed reserve is never taken for a finished transfer.
// Callers: the engine's idempotency glue, recovery and snapshot paths through dedup_store_*.
#include "dedup/ledger_dedup_store.h"

#include <string.h>

#include <atomic>
#include <new>

#include "foundation/ledger_status.h"

namespace {

// Test seam: set only by tests, read by every store's batched lookups.
std::atomic<int> g_batch_disabled{0};

// A failed staged reserve that never reached the log leaves this shape behind; its retry must run afresh.
int dedup_filter_leaked_reserve(DedupStoreHandle* handle, int rc, const PartitionEntry* entry) {
  // Misses and negative codes pass straight through, so a back end's doubt is not turned into
  // absence here. The entry is read on rc 1 alone, because its contents mean nothing for the other
  // answers.
  if (rc != 1) return rc;
  // All three fields have to match. A voided entry with ERR_DISK_WRITE and seq 9 did get a log
  // position and stays found; the same entry with seq 0 turns the answer from 1 into 0.
  if (entry->phase == PHASE_VOIDED && entry->kind == uint8_t(ERR_DISK_WRITE) && entry->seq == 0) {
    handle->leaked_reserve_ignored.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return 1;
}

// Memory back end: no cold tier; it only counts lookups.
struct DedupMemoryState {
  std::atomic<uint64_t> lookups;
};

int dedup_memory_open(DedupStoreHandle* handle, const char* dir) {
  (void)dir;
  // Nothing is allocated here: dedup_store_memory_create attaches the state, so open just confirms
  // it is there.
  return (handle && handle->state) ? 0 : -3;
}

int dedup_memory_lookup(DedupStoreHandle* handle, const uint8_t* id, PartitionEntry* entry) {
  (void)id;
  (void)entry;
  // A handle without state answers -3 rather than 0, and dedup_store_lookup hands that negative on
  // instead of reporting the identity absent.
  if (!handle || !handle->state) return -3;
  static_cast<DedupMemoryState*>(handle->state)->lookups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void dedup_memory_stats(DedupStoreHandle* handle, DedupStoreStats* out) {
  if (!out) return;
  // Zeroed before the state check, so the counters this back end does not keep read 0, as does the
  // whole record when the state is gone.
  memset(out, 0, sizeof(*out));
  if (!handle || !handle->state) return;
  out->lookups = static_cast<DedupMemoryState*>(handle->state)->lookups.load(std::memory_order_relaxed);
}

void dedup_memory_close(DedupStoreHandle* handle) {
  if (!handle) return;
  // Frees the state but not the handle, which dedup_store_close deletes afterwards. With state
  // nulled, a repeated close deletes a null pointer, which does nothing.
  delete static_cast<DedupMemoryState*>(handle->state);
  handle->state = nullptr;
}

}  // namespace

// The initialisers are positional and must keep the member order of DedupStoreOps. A null slot
// makes the matching front function give its fixed answer, for example -1 from
// dedup_store_persist_uncovered and 0 from dedup_store_quarantined.
const DedupStoreOps g_memory_ops = {
    "memory",
    dedup_memory_open,
    dedup_memory_lookup,
    nullptr,  // prefetch
    nullptr,  // batch_begin
    nullptr,  // lookup_batched
    nullptr,  // batch_end
    nullptr,  // persist_batch
    nullptr,  // persist_batch_uncovered
    nullptr,  // coverage_advance
    nullptr,  // publish_blocked
    nullptr,  // compact_step
    nullptr,  // verify
    nullptr,  // coverage_seq
    nullptr,  // compaction_debt
    nullptr,  // floor_drop
    nullptr,  // scan_all
    nullptr,  // quarantined
    nullptr,  // retire_quarantined
    nullptr,  // reset
    dedup_memory_stats,
    dedup_memory_close,
    nullptr,  // absent_without_read
};

DedupStoreHandle* dedup_store_memory_create() {
  auto* state = new (std::nothrow) DedupMemoryState{};
  if (!state) return nullptr;
  auto* handle = new (std::nothrow) DedupStoreHandle{};
  // No handle owns the state yet, so it has to be released here.
  if (!handle) {
    delete state;
    return nullptr;
  }
  handle->ops = &g_memory_ops;
  handle->state = state;
  return handle;
}

void dedup_store_close(DedupStoreHandle* handle) {
  if (!handle) return;
  // Close comes before the delete because the back end reaches its state through the handle.
  if (handle->ops && handle->ops->close) handle->ops->close(handle);
  delete handle;
}

int dedup_store_lookup(DedupStoreHandle* handle, const uint8_t* id, PartitionEntry* entry) {
  if (!handle || !handle->ops || !handle->ops->lookup) return 0;
  // The filter must inspect the entry even when the caller passed null, so the back end then fills
  // this local one.
  PartitionEntry scratch;
  PartitionEntry* out = entry ? entry : &scratch;
  return dedup_filter_leaked_reserve(handle, handle->ops->lookup(handle, id, out), out);
}

bool dedup_store_lookup_may_block(const DedupStoreHandle* handle) {
  // The memory back end is recognised by the address of its table; its lookup just bumps an atomic
  // counter. Another table with a lookup slot is reported as possibly blocking.
  return handle && handle->ops && handle->ops != &g_memory_ops && handle->ops->lookup;
}

bool dedup_store_has_prefetch(const DedupStoreHandle* handle) {
  return handle && handle->ops && handle->ops->prefetch;
}

int dedup_store_prefetch(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count) {
  if (!dedup_store_has_prefetch(handle) || !ids || count == 0) return 0;
  return handle->ops->prefetch(handle, ids, count);
}

bool dedup_store_has_batch(const DedupStoreHandle* handle) {
  // The three slots count as one feature: a table that lacks one of them is treated as having no
  // batches.
  return handle && handle->ops && handle->ops->batch_begin && handle->ops->lookup_batched &&
         handle->ops->batch_end && g_batch_disabled.load(std::memory_order_relaxed) == 0;
}

void* dedup_store_batch_begin(DedupStoreHandle* handle, const uint8_t (*ids)[32], size_t count, int prefetch) {
  if (!handle || !ids || count == 0) return nullptr;
  if (dedup_store_has_batch(handle)) return handle->ops->batch_begin(handle, ids, count, prefetch);
  // Without batches the prefetch hint is still passed on. The null returned next is an ordinary
  // result: dedup_store_lookup_batched then uses the plain lookup, and dedup_store_batch_end
  // ignores it.
  if (prefetch && dedup_store_has_prefetch(handle)) (void)handle->ops->prefetch(handle, ids, count);
  return nullptr;
}

int dedup_store_lookup_batched(DedupStoreHandle* handle, void* batch, const uint8_t* id, PartitionEntry* entry) {
  if (!handle || !handle->ops) return 0;
  PartitionEntry scratch;
  PartitionEntry* out = entry ? entry : &scratch;
  int rc;
  // Tests the batch itself and not dedup_store_has_batch, so a batch begun before the test switch
  // was set is still answered through its own back end.
  if (batch && handle->ops->lookup_batched) {
    rc = handle->ops->lookup_batched(handle, batch, id, out);
  } else if (handle->ops->lookup) {
    rc = handle->ops->lookup(handle, id, out);
  } else {
    return 0;
  }
  return dedup_filter_leaked_reserve(handle, rc, out);
}

int dedup_store_absent_without_read(DedupStoreHandle* handle, void* batch, const uint8_t* id) {
  // 2 is the cautious answer: it claims nothing about the identity and sends the caller to
  // dedup_store_lookup_batched.
  if (!batch || !handle || !handle->ops || !handle->ops->absent_without_read || !dedup_store_has_batch(handle)) {
    return 2;
  }
  return handle->ops->absent_without_read(handle, batch, id) == 0 ? 0 : 2;
}

void dedup_store_batch_end(DedupStoreHandle* handle, void* batch) {
  // The test switch is not consulted, so a batch that is already open still gets released.
  if (!batch || !handle || !handle->ops || !handle->ops->batch_end) return;
  handle->ops->batch_end(handle, batch);
}

int dedup_store_persist_uncovered(DedupStoreHandle* handle, const PartitionEntry* entries, size_t count) {
  // -1 and not 0, because nothing was stored and the caller must not take the entries as
  // persisted.
  if (!handle || !handle->ops || !handle->ops->persist_batch_uncovered) return -1;
  return handle->ops->persist_batch_uncovered(handle, entries, count);
}

int dedup_store_coverage_advance(DedupStoreHandle* handle, uint64_t seq) {
  if (!handle || !handle->ops || !handle->ops->coverage_advance) return -1;
  return handle->ops->coverage_advance(handle, seq);
}

uint64_t dedup_store_coverage_seq(DedupStoreHandle* handle) {
  // 0 claims no coverage at all, the cautious reading for a back end that keeps none.
  if (!handle || !handle->ops || !handle->ops->coverage_seq) return 0;
  return handle->ops->coverage_seq(handle);
}

int dedup_store_publish_blocked(DedupStoreHandle* handle) {
  if (!handle || !handle->ops || !handle->ops->publish_blocked) return 0;
  return handle->ops->publish_blocked(handle);
}

int dedup_store_compact_step(DedupStoreHandle* handle) {
  if (!handle || !handle->ops || !handle->ops->compact_step) return 0;
  return handle->ops->compact_step(handle);
}

void dedup_store_compaction_debt(DedupStoreHandle* handle, DedupCompactionDebt* debt) {
  if (!debt) return;
  memset(debt, 0, sizeof(*debt));
  if (!handle || !handle->ops || !handle->ops->compaction_debt) return;
  handle->ops->compaction_debt(handle, debt);
}

int64_t dedup_store_floor_drop(DedupStoreHandle* handle, uint64_t floor, uint32_t* runs_out, uint32_t* kept_out) {
  // Both outputs are cleared before the early return, so the caller reads 0 when no drop ran.
  if (runs_out) *runs_out = 0;
  if (kept_out) *kept_out = 0;
  if (floor == 0 || !handle || !handle->ops || !handle->ops->floor_drop) return 0;
  return handle->ops->floor_drop(handle, floor, runs_out, kept_out);
}

int dedup_store_scan_all(DedupStoreHandle* handle, DedupScanFn callback, void* user) {
  if (!handle || !handle->ops || !handle->ops->scan_all) return 0;
  return handle->ops->scan_all(handle, callback, user);
}

uint64_t dedup_store_quarantined(DedupStoreHandle* handle) {
  if (!handle || !handle->ops || !handle->ops->quarantined) return 0;
  return handle->ops->quarantined(handle);
}

int dedup_store_retire_quarantined(DedupStoreHandle* handle) {
  if (!handle || !handle->ops || !handle->ops->retire_quarantined) return 0;
  return handle->ops->retire_quarantined(handle);
}

int dedup_store_reset(DedupStoreHandle* handle) {
  if (!handle || !handle->ops || !handle->ops->reset) return 0;
  return handle->ops->reset(handle);
}

uint64_t dedup_store_cold_leaked_reserve_ignored_total(const DedupStoreHandle* handle) {
  return handle ? handle->leaked_reserve_ignored.load(std::memory_order_relaxed) : 0;
}

int dedup_store_test_disable_batch(int flag) {
  // Any non-zero flag is stored as 1, so 7 becomes 1. The old value comes back and can be passed
  // in again to restore the switch.
  return g_batch_disabled.exchange(flag != 0 ? 1 : 0, std::memory_order_relaxed);
}
