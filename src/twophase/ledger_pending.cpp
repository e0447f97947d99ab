// The snapshot image of the open holds, its restore, and the dead-hold reaper (see ledger_pending.h).
// Invariant: an encoded section is a consistent image of one moment of the index; the reaper never removes a
// hold whose identity it could not find final, nor one put again since it copied it.
// Called by the snapshot writers and loads, the TTL reaper and the stale-pending report.
#include "twophase/ledger_pending.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_transfer.h"
#include "store/snapshot_store.h"

// Turns the in-memory index of open holds into fixed-size records and back, and sweeps out holds
// whose transfer has already ended. The encoder reads the index under its lock, while the restore
// decodes record by record and inserts through the index's own put. The reaper copies small
// batches under the index lock, drops it, then judges and removes each hold under its partition
// lock. A hold's stamp seq ties the copy to the removal. The encoder and the reaper's copy step
// walk the same dense live positions, which are only meaningful while the index lock is held.
void (*g_pending_reap_between_hook)(LedgerEngine* engine) = nullptr;

// The snapshot store and this encoder take the record size from separate constants; a mismatch
// would split a section at the wrong offsets, so it stops the build.
static_assert(PENDING_SNAPSHOT_RECORD_BYTES == SNAPSHOT_PENDING_RECORD_BYTES);

void pending_snapshot_record_encode(const PendingCacheEntry* h, uint8_t out[PENDING_SNAPSHOT_RECORD_BYTES]) {
  using R = PendingSnapshotRecord;
  // Clearing first gives fixed bytes to the gaps no field covers: offset 147, the unused tail of
  // the id text, and 184 to 191. Equal holds then encode to equal records.
  memset(out, 0, R::SIZE);
  memcpy(out + R::TRANSFER_ID, h->transfer_id, 32);
  memcpy(out + R::DEBIT, h->debit_account, 16);
  memcpy(out + R::CREDIT, h->credit_account, 16);
  memcpy(out + R::SECOND_DEBIT, h->second_debit_account, 16);
  memcpy(out + R::SECOND_CREDIT, h->second_credit_account, 16);
  // Signed amounts travel as their 64-bit pattern, so a negative value survives the round trip
  // through the unsigned helpers.
  put_u64le(out + R::AMOUNT, uint64_t(h->amount));
  put_u64le(out + R::SECOND_AMOUNT, uint64_t(h->second_amount));
  put_u64le(out + R::HLC, h->hlc);
  put_u64le(out + R::STAMP_SEQ, h->stamp_seq);
  put_u32le(out + R::SOURCE, h->source_id);
  put_u32le(out + R::LEDGER, h->ledger_id);
  put_u32le(out + R::CURRENCY, h->currency_id);
  put_u32le(out + R::PARTITION, h->partition);
  out[R::FLAGS] = h->flags;
  out[R::LEG_COUNT] = h->leg_count;
  // The clamp bounds the copy below: at 36 bytes the text ends at offset 184, inside the 192-byte
  // record.
  uint8_t len = std::min<uint8_t>(h->txn_id_len, TXN_ID_MAX_LEN);
  out[R::TXN_ID_LEN] = len;
  memcpy(out + R::TXN_ID, h->txn_id, len);
}

void pending_snapshot_record_decode(const uint8_t in[PENDING_SNAPSHOT_RECORD_BYTES], PendingCacheEntry* h) {
  using R = PendingSnapshotRecord;
  memset(static_cast<void*>(h), 0, sizeof(*h));
  memcpy(h->transfer_id, in + R::TRANSFER_ID, 32);
  memcpy(h->debit_account, in + R::DEBIT, 16);
  memcpy(h->credit_account, in + R::CREDIT, 16);
  memcpy(h->second_debit_account, in + R::SECOND_DEBIT, 16);
  memcpy(h->second_credit_account, in + R::SECOND_CREDIT, 16);
  h->amount = int64_t(get_u64le(in + R::AMOUNT));
  h->second_amount = int64_t(get_u64le(in + R::SECOND_AMOUNT));
  h->hlc = get_u64le(in + R::HLC);
  h->stamp_seq = get_u64le(in + R::STAMP_SEQ);
  h->source_id = get_u32le(in + R::SOURCE);
  h->ledger_id = get_u32le(in + R::LEDGER);
  h->currency_id = get_u32le(in + R::CURRENCY);
  h->partition = get_u32le(in + R::PARTITION);
  h->flags = in[R::FLAGS];
  h->leg_count = in[R::LEG_COUNT];
  // The length byte comes from stored data, so it is clamped again before it sizes the copy and
  // places the terminating zero. A stored 200 becomes 36.
  h->txn_id_len = std::min<uint8_t>(in[R::TXN_ID_LEN], TXN_ID_MAX_LEN);
  memcpy(h->txn_id, in + R::TXN_ID, h->txn_id_len);
  h->txn_id[h->txn_id_len] = 0;
  // The live mark is not part of the record; being in the section is what makes a hold live.
  h->live = 1;
}

// Both outputs are zeroed on entry, so a caller that gets -1 reads a length and count of 0,
// although buf may already hold records from an abandoned pass.
int pc_encode_snapshot(LedgerEngine* engine, uint8_t* buf, uint64_t capacity, uint64_t* out_len, uint32_t* out_count) {
  if (out_len != nullptr) *out_len = 0;
  if (out_count != nullptr) *out_count = 0;
  if (engine == nullptr) return 0;
  PendingCache* pc = &engine->pending;
  uint32_t restarts = 0;
  pc_lock(engine);
  for (;;) {
    uint32_t n = pc_live_count_locked(engine);
    if (n == 0) {
      pc_unlock(engine);
      return 0;
    }
    // Checked again on each restart, because the index may have grown past the caller's buffer.
    // The count is widened first: 22,369,622 holds times 192 would already overflow 32 bits.
    if (buf == nullptr || capacity < uint64_t(n) * PENDING_SNAPSHOT_RECORD_BYTES) {
      pc_unlock(engine);
      return -1;
    }
    uint64_t mutations = pc->mutation_count;
    bool restarted = false;
    for (uint32_t i = 0; i < n; i++) {
      // With 5000 holds the lock is opened before records 2048 and 4096. Once three restarts are
      // used up, the fourth pass skips this branch, so steady writers cannot keep the encode from
      // finishing.
      if (i != 0 && i % PENDING_ENCODE_SLICE == 0 && restarts < PENDING_ENCODE_MAX_RESTARTS) {
        // Let writers in between slices; a change meanwhile makes the slices no longer one moment.
        pc_unlock(engine);
        pc_lock(engine);
        // Compared after the lock is retaken. An equal count means n and the dense positions still
        // hold; otherwise position i may name another hold or none, so the pass starts over with a
        // fresh n.
        if (pc->mutation_count != mutations) {
          restarts++;
          restarted = true;
          break;
        }
      }
      pending_snapshot_record_encode(pc_live_at_locked(engine, i), buf + uint64_t(i) * PENDING_SNAPSHOT_RECORD_BYTES);
    }
    if (restarted) continue;
    pc_unlock(engine);
    if (out_len != nullptr) *out_len = uint64_t(n) * PENDING_SNAPSHOT_RECORD_BYTES;
    if (out_count != nullptr) *out_count = n;
    return 0;
  }
}

int pc_restore_encoded(LedgerEngine* engine, const uint8_t* section, uint64_t len) {
  if (engine == nullptr) return -1;
  // Tested before the pointer, so an empty section may come with a null pointer and still
  // succeeds.
  if (len == 0) return 0;
  if (section == nullptr || len % PENDING_SNAPSHOT_RECORD_BYTES != 0) return -1;
  for (uint64_t off = 0; off < len; off += PENDING_SNAPSHOT_RECORD_BYTES) {
    PendingCacheEntry hold;
    pending_snapshot_record_decode(section + off, &hold);
    if (pc_put_entry(engine, &hold) != OK) return -1;
  }
  return 0;
}

int recovery_restore_pending_holds(LedgerEngine* engine, const char* dir, const char* name) {
  if (engine == nullptr || dir == nullptr) return -1;
  uint64_t size = 0;
  uint32_t count = 0;
  const StorageKey* key = engine_storage_key(engine);
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size. Returning on size 0 keeps an empty section from reaching malloc.
  if (snapshot_store_read_pending_section(dir, key, nullptr, 0, &size, &count) != 0) return -1;
  if (size == 0) return 0;
  uint8_t* buf = static_cast<uint8_t*>(malloc(size));
  if (buf == nullptr) return -1;
  uint64_t got = 0;
  int rc = snapshot_store_read_pending_section(dir, key, buf, size, &got, &count);
  if (rc == 0) rc = pc_restore_encoded(engine, buf, got);
  // Freed before the result is tested, so success and failure both release the buffer.
  free(buf);
  if (rc != 0) return -1;
  ledger_log_message(LOG_LEVEL_INFO, "engine", "pending_holds_restored",
                     "[%s] restored %u open 2PC hold(s) from the snapshot; the balances it carries can be committed "
                     "or rolled back by the frames above it\n",
                     name != nullptr ? name : "recovery", count);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Dead-hold reaper.

namespace {

// What the reaper needs of a hold after the index lock is dropped; a pointer into the index could
// go stale by then.
struct CopiedHold {
  uint8_t id[32];
  uint32_t partition;
  uint64_t stamp_seq;
  uint64_t hlc;
};

bool phase_final(uint8_t phase) { return phase == PHASE_POSTED || phase == PHASE_VOIDED || phase == PHASE_EXPIRED; }

// 1 resident, 2 cold, 0 unknown; phase, seq and recorded value of the identity when found.
int identity_verdict(LedgerEngine* engine, const CopiedHold& h, uint32_t partition, PartitionEntry* found) {
  PartitionIndex* index = &engine->partition_index;
  PartitionEntry* e = partition_probe(index, h.id, partition);
  if (e != nullptr && e->state == PARTITION_SLOT_USED) {
    *found = *e;
    return 1;
  }
  if (engine->dedup_store != nullptr && dedup_store_lookup(engine->dedup_store, h.id, found) == 1) return 2;
  return 0;
}

void log_reaped(LedgerEngine* engine, const CopiedHold& h, const PartitionEntry& id, int verdict) {
  EngineMaintState& m = engine->maint;
  uint64_t installs = m.installs_total.load(), install_seq = m.last_install_seq.load();
  uint64_t install_hlc = m.last_install_hlc.load();
  uint64_t heals = m.heals_total.load(), heal_seq = m.last_heal_seq.load();
  // Either clock is enough: with a hold stamped at seq 500, an install at seq 480 still counts as
  // later if its hlc is higher. Heals are compared by seq alone.
  bool install_after = installs != 0 && (install_hlc > h.hlc || install_seq > h.stamp_seq);
  bool heal_after = heals != 0 && heal_seq > h.stamp_seq;
  char cold[64] = "";
  if (verdict == 2) {
    uint64_t coverage = dedup_store_coverage_seq(engine->dedup_store);
    snprintf(cold, sizeof(cold), " cold_coverage=%llu", (unsigned long long)coverage);
  }
  ledger_log_message(
      LOG_LEVEL_WARN, "core", "pending_dead_hold_reaped",
      "[pending] reaped a leaked hold: transfer %02x%02x%02x%02x... is already terminal (phase=%u) yet held a "
      "pending-cache entry since seq %llu; it pinned the checkpoint cap. verdict_source=%s%s identity_seq=%llu "
      "identity_index=%u identity_term=unrecorded hold_stamp_seq=%llu hold_stamp_hlc=%llu install_after_stamp=%s "
      "(installs=%llu last_seq=%llu) heal_after_stamp=%s (heals=%llu last_seq=%llu) reaped_resident=%llu "
      "reaped_cold=%llu\n",
      h.id[0], h.id[1], h.id[2], h.id[3], unsigned(id.phase), (unsigned long long)h.stamp_seq,
      verdict == 1 ? "resident" : "cold", cold, (unsigned long long)id.seq, uint32_t(id.result),
      (unsigned long long)h.stamp_seq, (unsigned long long)h.hlc, install_after ? "yes" : "no",
      (unsigned long long)installs, (unsigned long long)install_seq, heal_after ? "yes" : "no",
      (unsigned long long)heals, (unsigned long long)heal_seq, (unsigned long long)m.dead_holds_reaped_resident.load(),
      (unsigned long long)m.dead_holds_reaped_cold.load());
}

}  // namespace

// Runs one sweep at a time and returns what was removed so far, even when it stops early. Batches
// go from the end of the live list down: 300 holds are taken as 172 to 299, 44 to 171, then 0 to
// 43.
uint64_t engine_reap_dead_pending_holds(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  EngineMaintState& m = engine->maint;
  std::lock_guard<std::mutex> one_reaper(m.dead_hold_reap_mutex);
  PartitionIndex* index = &engine->partition_index;
  uint64_t reaped = 0;
  uint32_t below = UINT32_MAX;  // dense position the previous batch started at
  CopiedHold batch[PENDING_REAP_BATCH];
  for (;;) {
    // Taken anew for each batch and held to its end. The sweep gives up rather than wait when the
    // mutex is busy or the generation is odd; an odd generation on a halted engine is counted
    // separately.
    std::unique_lock<std::mutex> gate(m.pending_report_mutex, std::try_to_lock);
    uint64_t generation = engine->write.install_generation.load(std::memory_order_acquire);
    if (!gate.owns_lock() || (generation & 1) != 0) {
      if (engine_halted(engine) != 0 && (generation & 1) != 0) {
        m.dead_hold_sweeps_abandoned_incomplete.fetch_add(1);
      } else {
        m.dead_hold_sweeps_abandoned_install.fetch_add(1);
      }
      break;
    }
    uint32_t n = 0;
    pc_lock(engine);
    uint32_t live = pc_live_count_locked(engine);
    // The list may have shrunk since the last batch: if that one started at 172 and 100 holds
    // remain, this one ends at 100.
    uint32_t end = std::min(below, live);
    uint32_t start = end > PENDING_REAP_BATCH ? end - PENDING_REAP_BATCH : 0;
    for (uint32_t i = start; i < end; i++) {
      const PendingCacheEntry* e = pc_live_at_locked(engine, i);
      CopiedHold& c = batch[n++];
      memcpy(c.id, e->transfer_id, 32);
      c.partition = e->partition;
      c.stamp_seq = e->stamp_seq;
      c.hlc = e->hlc;
    }
    // Released before any partition lock is taken, so the two are not nested in
    // index-then-partition order here.
    pc_unlock(engine);
    if (n == 0) break;
    below = start;
    // Runs with the reaper mutex and the report mutex held, so a hook must not start another
    // sweep: it would block on its own thread's lock.
    if (g_pending_reap_between_hook != nullptr) g_pending_reap_between_hook(engine);
    for (uint32_t i = 0; i < n; i++) {
      const CopiedHold& h = batch[i];
      if (index->slabs == nullptr || index->partition_count == 0) break;
      // A copied partition outside the index's range is not used as a subscript; the partition is
      // derived from the transfer id instead.
      uint32_t p =
          h.partition < index->partition_count ? h.partition : partition_id_from_digest(h.id, index->partition_count);
      partition_lock(&index->slabs[p]);
      PartitionEntry id{};
      // Lookup and removal share one hold of the partition lock, so the phase that was read is the
      // one acted on.
      int verdict = identity_verdict(engine, h, p, &id);
      int removed = 0;
      if (verdict == 0) {
        m.dead_holds_unresolved.fetch_add(1);
      } else if (phase_final(id.phase)) {
        // The copied stamp seq is the guard: a hold copied at 900 and put again at 950 stays,
        // removed remains 0, and nothing is counted.
        pc_del_if_since(engine, h.stamp_seq, &removed, h.id);
      }
      partition_unlock(&index->slabs[p]);
      if (removed == 0) continue;
      reaped++;
      m.dead_holds_reaped.fetch_add(1);
      (verdict == 1 ? m.dead_holds_reaped_resident : m.dead_holds_reaped_cold).fetch_add(1);
      // Logged after the partition lock is released, from local copies, and after the counters are
      // raised, so the printed totals include this hold.
      log_reaped(engine, h, id, verdict);
    }
    if (start == 0) break;
  }
  return reaped;
}
