// The committed transfer-frame apply: frame kinds, single records (accepted and durable rejections), tiered
// pairs and groups, expiry frames, with the history records of modes 1 and 2, and the apply-context wrapper.
// Invariant: the partition lock and the account slab locks are never held together; a slot reserved for a record
// that then fails is tombstoned before the answer; a frame is marked applied only when it applied.
// Called by the committed-frame drain (and recursively for the records of batch kinds).
#include "apply/ledger_apply_transfer.h"
#include "engine/ledger_engine_admit_gate.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apply/ledger_replica_veto.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_snapshot.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_query_append.h"
#include "query/ledger_query_state.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_multileg.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// Record-seq sites (ledger_seq_site_names).
constexpr uint32_t SITE_REPLICA_TIERED_PENDING = 8;
constexpr uint32_t SITE_REPLICA_TIERED_POSTED = 9;
constexpr uint32_t SITE_REPLICA_TIERED_OTHER = 10;
constexpr uint32_t SITE_REPLICA_POSTED = 12;
constexpr uint32_t SITE_REPLICA_PENDING = 13;
constexpr uint32_t SITE_REPLICA_VOIDED = 14;
constexpr uint32_t SITE_NOTE_REJECT_REPLICA_SINGLE = 17;
constexpr uint32_t SITE_NOTE_REJECT_REPLICA_TIERED = 18;

// A 32-byte identity followed by one phase byte. apply_frame recognises the format by this length
// together with kind 0, only to refuse it.
constexpr uint32_t LEGACY_PHASE_FRAME_BYTES = 33;
constexpr uint32_t NOOP_FRAME_BYTES = 8;
constexpr uint64_t LAGGING_FRAMES = 64;  // a frame this far below the commit position is old news to the clock

// Balances sit in the record as raw 64-bit words. They are read as signed values so that sums can
// be widened to 128 bits and checked before they are stored again.
int64_t get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
void put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }
// The sum must be formed in 128 bits before it comes here: INT64_MAX + 1 is then seen as too large
// and refused, where a 64-bit sum would already have wrapped.
bool fits(__int128 v) { return v >= __int128(INT64_MIN) && v <= __int128(INT64_MAX); }
// Relies on the final phases having consecutive values from PHASE_POSTED to PHASE_EXPIRED; a new
// phase numbered between them would count as final.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }
// Engine-wide flag, separate from the frame's mode. The mode picks clock and history handling,
// while this flag decides whether an index without a free slot may be tolerated.
bool replaying(const LedgerEngine* engine) { return engine->replay_active.load() != 0; }

uint32_t partition_of(LedgerEngine* engine, const uint8_t* id) {
  return partition_id_from_digest(id, engine->partition_index.partition_count);
}

// The engine's clock sees every applied timestamp except during boot replay; one from a frame far below the
// cluster's commit position is flagged lagging, so an old timestamp is not taken for clock skew.
void observe_clock(LedgerEngine* engine, uint64_t seq, const LedgerWalDecoded* r, int mode) {
  // A record without a timestamp, or with a zero one, tells the clock nothing.
  if (mode == TRANSFER_APPLY_REPLAY || r->has_flags_timestamp == 0 || r->hlc_timestamp == 0) return;
  ClusterState* cluster = engine->runtime.cluster;
  uint64_t commit = std::max(cluster_commit_index(cluster), cluster_lane_commit_position(cluster, 0));
  // With a commit position of 1000, seq 935 is lagging (935 + 64 = 999, below 1000) and seq 936 is
  // not (exactly 1000).
  int lagging = seq + LAGGING_FRAMES < commit ? 1 : 0;
  engine_hlc_observe_peer_ex(engine, 0, HlcTimestamp(r->hlc_timestamp), lagging);
}

// Halts and then answers ERR_CAPACITY, so a caller can return it directly. Since the status is not
// OK, the frame is not marked applied either.
LedgerStatus halt_capacity(LedgerEngine* engine) {
  engine_halt_fmt(engine, "core", "replica_apply_dedup_capacity",
                  "[replica] committed-frame apply mutated ledger state but the idempotency index is full; halting "
                  "fail-closed to prevent a double-apply on retry/recovery (M-latent)");
  return ERR_CAPACITY;
}

// Returns the pending cache's own status. The debit's pending total has already moved at this
// point, so the ordinary refusal, which only tombstones the slot, would leave a held amount with
// no hold on record.
LedgerStatus halt_hold_capacity(LedgerEngine* engine, LedgerStatus st) {
  engine_halt_fmt(engine, "core", "replica_apply_pc_capacity",
                  "[replica] committed PENDING apply placed the hold(s) on-balance but the 2PC pending-commit cache "
                  "is full; halting fail-closed to prevent a double-apply on retry/recovery");
  return st;
}

// An overflow of a pending total is refused with ERR_LIMIT; an overflow of a posted total stops
// the engine. Both callers release the account slab locks first.
LedgerStatus halt_posted_overflow(LedgerEngine* engine) {
  engine_halt_fmt(engine, "core", "replica_posted_overflow",
                  "[replica] committed POSTED apply would overflow a balance counter (corrupt/hostile WAL); halting "
                  "to prevent a silent balance wrap");
  return ERR_CORRUPTION;
}

// Sets the identity's outcome (updating a resident entry in place, else inserting one). 0, or -1 when no slot.
int record_entry(LedgerEngine* engine, const uint8_t* id, uint32_t partition, uint8_t phase, uint8_t kind,
                 uint64_t deadline, uint64_t seq, uint32_t index, int* claims) {
  PartitionIndex* pidx = &engine->partition_index;
  PartitionSlab* slab = &pidx->slabs[partition];
  // The lock spans the probe, the update and the claim count, so no other holder of it can see the
  // new phase with the old kind or deadline.
  partition_lock(slab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  int rc = 0;
  if (e != nullptr && e->state == PARTITION_SLOT_USED) {
    // The store's update keeps the location and fires the index hooks (terminal, deadline).
    uint64_t location = e->location;
    // The packed location is split into its upper part (shift) and its slot (mask) and handed back
    // unchanged. The mask is right only while PARTITION_SLOT_LIMIT is a power of two.
    rc = partition_update_slot(pidx, id, partition, phase, location >> PARTITION_LOCATION_SHIFT,
                               location & (PARTITION_SLOT_LIMIT - 1), seq, int32_t(index), deadline);
    // Probed afresh, so the writes below go to the slot the identity holds after the update, and
    // are skipped when it holds none.
    e = partition_probe(pidx, id, partition);
    if (e != nullptr) {
      // The update takes no kind, so it is set here: 0 for an accepted outcome, the status cut to
      // one byte for a rejection.
      e->kind = kind;
      // A finished identity has nothing left to expire, whatever deadline its reserve had.
      if (phase_final(phase)) e->deadline = 0;
    }
  } else {
    rc = replay_partition_insert(engine, slab, id, partition, kind, phase, deadline, seq, index);
  }
  // Counted only once the outcome stands, and under the same lock. The caller notes the claims on
  // the accounts after this lock is released, because the two kinds of lock are never held
  // together.
  if (rc == 0 && claims != nullptr) *claims = engine_reject_claim_count_locked(engine, id, seq, partition);
  partition_unlock(slab);
  return rc;
}

// A hot-ring slot for a posted outcome, so the retry is answered from the ring.
void hot_ring_record(LedgerEngine* engine, const uint8_t* id, uint32_t partition, uint64_t seq, uint32_t index) {
  HotRingSlot* h = engine_hot_ring_slot_for(&engine->write.hot_ring, id);
  // Without a slot the outcome is simply not cached here; the caller has already put it through
  // the partition index.
  if (h == nullptr) return;
  // Worked out before the slot is locked, to keep the clock read outside the lock.
  uint64_t deadline = engine_hot_ring_deadline(engine, engine_hlc_now(engine));
  engine_hot_slot_lock(h);
  // Overwrites whatever identity the slot held before. The fields change together under the slot
  // lock, so another holder of it never sees a new id with an old seq.
  memcpy(h->id, id, 32);
  h->state = HOT_RING_LIVE;
  h->phase = PHASE_POSTED;
  h->status = 0;
  h->partition = partition;
  h->seq = seq;
  h->frame_index = index;
  h->deadline = deadline;
  engine_hot_slot_unlock(h);
}

// The history record of one applied outcome, as the mode asks.
void push_history(LedgerEngine* engine, ApplyHistoryBatch* batch, int mode, const TransferRequest* request,
                  const LedgerWalDecoded* r, const AccountRecord* debit, const AccountRecord* credit, uint64_t seq,
                  uint32_t partition) {
  // The remaining modes change state only and leave no history row.
  if (mode != TRANSFER_APPLY_REPLICA && mode != TRANSFER_APPLY_REPLAY) return;
  if (mode == TRANSFER_APPLY_REPLAY) {
    // In replay a record without a usable timestamp gets no row. The query state is given up
    // instead, so that no row is stored under time zero.
    if (r->has_flags_timestamp == 0 || r->hlc_timestamp == 0) {
      ledger_query_state_invalidate(engine);
      return;
    }
    // Three answers matter: positive means the row is already stored and nothing is added, zero
    // means it must be appended, and negative means it could not be told. In the last case no row
    // is added, which avoids a double, and the query state is invalidated.
    int present = recovery_query_record_present(engine, seq, r->phase, 1, r->transfer_id);
    if (present < 0) ledger_query_state_invalidate(engine);
    if (present != 0) return;
  }
  QueryAppendEntry entry{};
  // Only a post that succeeded takes the posted form. A refused post goes through the phase form,
  // which carries the status and the record's index as well.
  int rc = r->phase == PHASE_POSTED && r->status == 0
               ? ledger_query_append_init_posted(engine, &entry, request, r->transfer_id, debit, credit,
                                                 request->amount, seq, r->hlc_timestamp, 0, partition)
               : ledger_query_append_init_phase(engine, &entry, request, r->transfer_id, debit, credit,
                                                r->hlc_timestamp, seq, partition, r->phase, r->status, r->index);
  // A failure to write history does not fail the apply: the outcome is already recorded, so an
  // error here would only make the frame look unapplied. The query state is invalidated instead.
  if (rc != 0 || apply_history_batch_push(engine, batch, &entry) != 0) ledger_query_state_invalidate(engine);
}

AccountKey debit_key(const TransferRequest& q) {
  return engine_key_from_id(q.debit_account_id, q.ledger_id, q.currency_id);
}
AccountKey credit_key(const TransferRequest& q) {
  return engine_key_from_id(q.credit_account_id, q.ledger_id, q.currency_id);
}

// Callers run this after releasing the partition lock, as it works on account records.
void note_claims(LedgerEngine* engine, uint32_t site, uint64_t seq, const TransferRequest* const* requests,
                 uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    AccountKey d = debit_key(*requests[i]);
    AccountKey c = credit_key(*requests[i]);
    engine_account_note_record_seq(engine, site, seq, &d);
    engine_account_note_record_seq(engine, site, seq, &c);
  }
}

// Copies of both accounts under their slab locks, for a rejection's history record.
bool account_copies(LedgerEngine* engine, const TransferRequest& q, AccountRecord* debit, AccountRecord* credit) {
  AccountDirectory* dir = &engine->accounts;
  AccountKey dk = debit_key(q), ck = credit_key(q);
  uint32_t ds = ledger_account_slab_id(dir, &dk), cs = ledger_account_slab_id(dir, &ck);
  // Both slabs are taken in one call, also when the two accounts share a slab, so no order has to
  // be chosen here.
  ledger_account_slabs_lock(dir, ds, cs);
  AccountRecord* d = ledger_account_slab_find(ledger_account_slab_at(dir, ds), &dk);
  AccountRecord* c = ledger_account_slab_find(ledger_account_slab_at(dir, cs), &ck);
  // Copied while both slabs are locked, so the history row shows the two accounts at one moment.
  if (d != nullptr) ledger_account_durable_copy(dir, d, debit);
  if (c != nullptr) ledger_account_durable_copy(dir, c, credit);
  ledger_account_slabs_unlock(dir, ds, cs);
  // False when either account is missing, even though the other may have been copied; the caller
  // must then use neither copy.
  return d != nullptr && c != nullptr;
}

// A durable rejection: no balance moves, the identity records the refusal, its accounts count it once.
LedgerStatus apply_rejection(LedgerEngine* engine, const LedgerWalDecoded* r, const TransferRequest& q, uint64_t seq,
                             int mode, int publish, ApplyHistoryBatch* batch) {
  const uint8_t* id = r->transfer_id;
  uint32_t partition = partition_of(engine, id);
  PartitionIndex* pidx = &engine->partition_index;
  PartitionSlab* slab = &pidx->slabs[partition];
  partition_lock(slab);
  PartitionEntry* e = partition_probe(pidx, id, partition);
  bool used = e != nullptr && e->state == PARTITION_SLOT_USED;
  // A local stage still in flight on this identity must not be overwritten by the committed
  // refusal. The frame is turned back with nothing changed.
  if (used && replica_phase_in_flight(e->phase)) {
    // Read under the lock, since the entry may change as soon as it is released.
    uint8_t entry_phase = e->phase;
    partition_unlock(slab);
    return replica_refuse_midstage(engine, seq, r->phase, entry_phase);
  }
  const TransferRequest* requests[1] = {&q};
  if (used && phase_final(e->phase)) {
    uint64_t low = 0, high = 0;
    // An identity that is already final is normally a duplicate. It can be taken anew when its
    // flags match under the mask or when its seq lies in a stranded WAL range. The mask ignores
    // two bits (0x18), so flags 0xA5 and 0xBD both match. The range lookup is skipped when there
    // is no WAL.
    bool may_readmit = (e->flags & 0xE7) == 0xA5 ||
                       (engine->wal != nullptr && wal_stranded_range_find(engine->wal, e->seq, &low, &high) == 1);
    // The resident entry must also come from an earlier, non-zero seq. A second delivery of the
    // same record has an equal seq and so goes down the duplicate path.
    if (e->seq != 0 && e->seq < seq && may_readmit) {
      // Tested while the partition lock is held, so the entry judged is the entry replaced. A
      // readmission without backing is answered as corruption, and the old outcome stays.
      if (!replica_readmit_backed(engine, id, e->seq, seq)) {
        partition_unlock(slab);
        return ERR_CORRUPTION;
      }
      engine->replica_apply->readmissions.fetch_add(1);
    } else {
      uint8_t entry_phase = e->phase;
      // The claims are asked for on the duplicate path too, and a positive count is noted on the
      // accounts before the duplicate is completed.
      int claims = engine_reject_claim_count_locked(engine, id, seq, partition);
      partition_unlock(slab);
      if (claims > 0) note_claims(engine, SITE_NOTE_REJECT_REPLICA_SINGLE, seq, requests, 1);
      return replica_apply_duplicate_complete(engine, seq, entry_phase, mode, publish, id);
    }
  }
  // Must be released here, because record_entry takes the same partition lock itself.
  partition_unlock(slab);
  int claims = 0;
  if (record_entry(engine, id, partition, r->phase, uint8_t(r->status), 0, seq, r->index, &claims) != 0) {
    // Live apply halts when the outcome finds no slot. Boot replay goes on: a rejection moves no
    // balance, so the miss is counted, reported for this seq, and the rest of the record is still
    // handled.
    if (!replaying(engine)) return halt_capacity(engine);
    engine->replica_apply->replay_rejections_missing.fetch_add(1);
    replay_terminal_missing(engine, seq);
  }
  if (claims > 0) note_claims(engine, SITE_NOTE_REJECT_REPLICA_SINGLE, seq, requests, 1);
  if (mode == TRANSFER_APPLY_REPLICA || mode == TRANSFER_APPLY_REPLAY) {
    AccountRecord debit{}, credit{};
    if (account_copies(engine, q, &debit, &credit)) {
      push_history(engine, batch, mode, &q, r, &debit, &credit, seq, partition);
    } else {
      ledger_query_state_invalidate(engine);
    }
  }
  // Published last, after the outcome, the claims and the history row are dealt with.
  if (publish != 0) engine_publish_batch_seq(engine, seq);
  return OK;
}

// An accepted single record: reserve, post (two-phase or single-phase), void or expire.
LedgerStatus apply_accepted(LedgerEngine* engine, const LedgerWalDecoded* r, const TransferRequest& q, uint64_t seq,
                            int mode, int publish, ApplyHistoryBatch* batch) {
  const uint8_t* id = r->transfer_id;
  uint32_t partition = partition_of(engine, id);
  bool apply = false, reserved = false;
  // Sets apply when the record still has work to do, and reserved when a slot was taken for it. OK
  // with apply false means the record has been fully answered, so that status goes straight back.
  LedgerStatus st = replica_apply_check_duplicate(engine, id, partition, r, seq, mode, publish, &apply, &reserved);
  if (st != OK || !apply) return st;
  // The way out for failures before a balance has moved. It tombstones only a slot this call
  // reserved, so an entry left by the earlier reserve survives. It works on the partition index,
  // so the account slab locks must be released before it is called.
  auto refuse = [&](LedgerStatus status) {
    if (reserved) replica_apply_tombstone_reserved(engine, id, partition);
    return status;
  };
  bool single = (r->flags & TRANSFER_FLAG_SINGLE_PHASE) != 0;
  bool has_hold = false;
  // A two-phase post, void or expiry consumes the hold its pending record placed. A single-phase
  // transfer never placed one, so it skips the whole check.
  if (phase_final(r->phase) && !single) {
    PendingCacheEntry hold;
    pc_snapshot(&hold, engine, id);
    has_hold = hold.live != 0;
    if (!has_hold) {
      PartitionIndex* pidx = &engine->partition_index;
      partition_lock(&pidx->slabs[partition]);
      PartitionEntry* e = partition_probe(pidx, id, partition);
      // The slot just reserved for this record carries this seq and must not pass for evidence of
      // an earlier reserve. Any other used entry means the identity is known but has no hold,
      // which is a wrong phase; no entry at all means the reserve never landed here.
      bool entry = e != nullptr && e->state == PARTITION_SLOT_USED && !(reserved && e->seq == seq);
      partition_unlock(&pidx->slabs[partition]);
      if (entry) return refuse(ERR_WRONG_PHASE);
      // Called only to tombstone the reserved slot; its status is dropped, and the real answer
      // follows the log message.
      refuse(OK);
      engine->replica_apply->terminal_without_reserve.fetch_add(1);
      ledger_log_message(LOG_LEVEL_ERROR, "core", "replica_terminal_without_reserve",
                         "[replica-apply] committed terminal frame (batch_seq=%llu phase=%u) has NO reserve on "
                         "record in the idempotency index — its effects are absent and cannot be applied here; "
                         "refusing to report success so the apply cursor cannot advance past a committed transfer "
                         "that never landed\n",
                         (unsigned long long)seq, unsigned(r->phase));
      return ERR_INVARIANT_VIOLATED;
    }
    if (!reserved) {
      // The slot is secured before any balance moves, so a failure here can return with nothing to
      // undo.
      st = replica_apply_reserve_pending_slot_before_terminal(engine, id, partition, seq, r->index, &reserved);
      if (st != OK) return st;
    }
  }
  AccountDirectory* dir = &engine->accounts;
  AccountKey dk = debit_key(q), ck = credit_key(q);
  uint32_t ds = ledger_account_slab_id(dir, &dk), cs = ledger_account_slab_id(dir, &ck);
  // The partition lock is not held at this point. From here until the unlock, both records can be
  // read and changed as one step.
  ledger_account_slabs_lock(dir, ds, cs);
  AccountRecord* debit = ledger_account_slab_find(ledger_account_slab_at(dir, ds), &dk);
  AccountRecord* credit = ledger_account_slab_find(ledger_account_slab_at(dir, cs), &ck);
  if (debit == nullptr || credit == nullptr) {
    ledger_account_slabs_unlock(dir, ds, cs);
    return refuse(ERR_NOT_FOUND);
  }
  int64_t amount = int64_t(q.amount);
  uint64_t deadline = 0;
  switch (r->phase) {
    case PHASE_PENDING: {
      // A reserve raises only the debit account's pending total. The credit account gets a
      // sequence bump but no amount until the post.
      __int128 pending = __int128(get_i64(debit, AccountRecord::DEBITS_PENDING)) + amount;
      // Checked before the first write, so a refusal leaves both accounts as they were.
      if (!fits(pending)) {
        ledger_account_slabs_unlock(dir, ds, cs);
        return refuse(ERR_LIMIT);
      }
      put_i64(debit, AccountRecord::DEBITS_PENDING, int64_t(pending));
      engine_seq_bump(engine, debit, SITE_REPLICA_PENDING);
      // When an account pays itself, both pointers are the same record, which must be bumped only
      // once.
      if (credit != debit) engine_seq_bump(engine, credit, SITE_REPLICA_PENDING);
      // For a pending record this word is the deadline, and record_entry stores it in the index.
      // The other phases leave it 0.
      deadline = r->pending_word;
      break;
    }
    case PHASE_POSTED: {
      if (!single) {
        // The held total must cover the amount being posted, or the subtraction below would take
        // it under zero.
        if (get_i64(debit, AccountRecord::DEBITS_PENDING) < amount) {
          ledger_account_slabs_unlock(dir, ds, cs);
          return refuse(ERR_INVARIANT_VIOLATED);
        }
      }
      // Both new totals are range-checked before either account is written, so an overflow leaves
      // the two untouched.
      __int128 dp = __int128(get_i64(debit, AccountRecord::DEBITS_POSTED)) + amount;
      __int128 cp = __int128(get_i64(credit, AccountRecord::CREDITS_POSTED)) + amount;
      if (!fits(dp) || !fits(cp) || (debit == credit && !fits(cp + amount))) {
        ledger_account_slabs_unlock(dir, ds, cs);
        return halt_posted_overflow(engine);
      }
      if (!single)
        put_i64(debit, AccountRecord::DEBITS_PENDING, get_i64(debit, AccountRecord::DEBITS_PENDING) - amount);
      // Example for a two-phase post of 30: a debit account with 100 pending and 40 posted ends at
      // 70 and 70, and the credit account's posted total rises by 30. In a single-phase post the
      // pending total stays at 100.
      put_i64(debit, AccountRecord::DEBITS_POSTED, get_i64(debit, AccountRecord::DEBITS_POSTED) + amount);
      put_i64(credit, AccountRecord::CREDITS_POSTED, get_i64(credit, AccountRecord::CREDITS_POSTED) + amount);
      engine_seq_bump(engine, debit, SITE_REPLICA_POSTED);
      if (credit != debit) engine_seq_bump(engine, credit, SITE_REPLICA_POSTED);
      // Runs while the slab locks are still held, since it is given the live records.
      engine_apply_tier_sums(engine, debit, credit, q.ledger_id, q.currency_id, amount, false);
      break;
    }
    case PHASE_VOIDED:
    case PHASE_EXPIRED: {
      // A void or an expiry only gives the held amount back: with 100 pending and an amount of 30,
      // 70 remain and no posted total changes. A hold larger than the pending total is refused.
      if (get_i64(debit, AccountRecord::DEBITS_PENDING) < amount) {
        ledger_account_slabs_unlock(dir, ds, cs);
        return refuse(ERR_INVARIANT_VIOLATED);
      }
      put_i64(debit, AccountRecord::DEBITS_PENDING, get_i64(debit, AccountRecord::DEBITS_PENDING) - amount);
      engine_seq_bump(engine, debit, SITE_REPLICA_VOIDED);
      if (credit != debit) engine_seq_bump(engine, credit, SITE_REPLICA_VOIDED);
      break;
    }
    default:
      ledger_account_slabs_unlock(dir, ds, cs);
      return refuse(ERR_WRONG_PHASE);
  }
  AccountRecord debit_copy{}, credit_copy{};
  // Copied after the change and before the unlock, so the history row shows the balances this very
  // record produced, not those of a later one.
  ledger_account_durable_copy(dir, debit, &debit_copy);
  ledger_account_durable_copy(dir, credit, &credit_copy);
  ledger_account_slabs_unlock(dir, ds, cs);
  // The hold follows the balance: a hold the index cannot take, or cannot give up, would post twice later.
  if (r->phase == PHASE_PENDING) {
    LedgerStatus put = pc_put(engine, q.debit_account_id, q.credit_account_id, q.source_id, id, q.ledger_id,
                              q.currency_id, amount, r->flags, q.txn_id, q.txn_id_len, partition, r->hlc_timestamp);
    if (put != OK) return halt_hold_capacity(engine, put);
  } else if (has_hold && pc_del(engine, id) != OK) {
    return halt_capacity(engine);
  }
  if (record_entry(engine, id, partition, r->phase, 0, deadline, seq, r->index, nullptr) != 0) {
    // The balances have moved, so a missing index entry is tolerated only in boot replay, for a
    // final phase, and when replay_terminal_missing agrees. A pending record that finds no slot
    // halts even in replay.
    if (!(replaying(engine) && phase_final(r->phase) && replay_terminal_missing(engine, seq))) {
      return halt_capacity(engine);
    }
  }
  // Only posts are cached; voids, expiries and reserves are left to the partition index.
  if (r->phase == PHASE_POSTED) hot_ring_record(engine, id, partition, seq, r->index);
  push_history(engine, batch, mode, &q, r, &debit_copy, &credit_copy, seq, partition);
  // Comes after every step that can fail, so a reader of the published seq does not meet a
  // half-applied record.
  if (publish != 0) engine_publish_batch_seq(engine, seq);
  return OK;
}

// One decoded record at its position in the frame.
LedgerStatus apply_decoded(LedgerEngine* engine, uint64_t seq, uint32_t index, LedgerWalDecoded* r, int mode,
                           int publish, ApplyHistoryBatch* batch) {
  // The record's place in the frame is set by the caller, and goes from here into the index entry
  // and the history row.
  r->index = index;
  observe_clock(engine, seq, r, mode);
  // From here on the emitter's apply counts as state-only, so push_history adds no row for it.
  if (mode == TRANSFER_APPLY_EMITTER) mode = TRANSFER_APPLY_STATE_ONLY;
  TransferRequest q;
  ledger_transfer_create_from_decoded_wal(r, &q);
  q.item_index = index;
  // Without the partition index no duplicate could be recognised, so nothing is applied.
  if (engine->partition_index.slabs == nullptr) return ERR_CAPACITY;
  // The committed status, not a fresh check of limits, decides between refusal and acceptance.
  // This is what gives every replica the same outcome.
  if (r->status != 0) return apply_rejection(engine, r, q, seq, mode, publish, batch);
  return apply_accepted(engine, r, q, seq, mode, publish, batch);
}

// For a lone record the frame's kind field is its ledger id, and the decoder needs it. Records
// inside batches and pairs are decoded with 0 instead.
LedgerStatus apply_single(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t frame_ledger,
                          const uint8_t* bytes, uint32_t len, int mode, int publish, ApplyHistoryBatch* batch) {
  LedgerWalDecoded r;
  if (ledger_wal_record_decode(bytes, len, frame_ledger, &r) != OK) return ERR_CORRUPTION;
  return apply_decoded(engine, seq, index, &r, mode, publish, batch);
}

// Splits a u16-length list: the element at *at, advancing past it; false on a zero length or an overrun.
bool next_element(const uint8_t* payload, uint32_t len, uint32_t* at, const uint8_t** element, uint32_t* size) {
  // The caller keeps *at within len; the subtraction is unsigned and would wrap otherwise.
  if (len - *at < 2) return false;
  uint32_t n = get_u16le(payload + *at);
  // Compared by subtraction so that a large size cannot wrap an addition. In a 10-byte payload
  // read from 0, a size of 8 just fits and moves *at to 10, while 9 is refused.
  if (n == 0 || n > len - *at - 2) return false;
  *element = payload + *at + 2;
  *size = n;
  *at += 2 + n;
  return true;
}

// A batch frame's records in order. Their account lookups are most of an apply's time, each a cache miss on the
// primary-index slot and another on the record: the records are decoded a chunk at a time and both of every
// record's lookups asked for ahead, so a chunk's misses overlap instead of following one another. A record that
// does not decode ends the frame as corruption once the records before it are applied, as one at a time would.
LedgerStatus apply_batch_frame(LedgerEngine* engine, uint64_t seq, const uint8_t* payload, uint32_t len, int mode,
                               ApplyHistoryBatch* batch) {
  // Each record has two accounts, so a full chunk asks for 64 keys. Raising this also enlarges the
  // arrays below, which live on the stack.
  constexpr uint32_t CHUNK = 32;
  LedgerWalDecoded chunk[CHUNK];
  AccountKey keys[2 * CHUNK];
  AccountDirectory* dir = &engine->accounts;
  uint32_t at = 0;
  uint32_t index = 0;
  // An empty payload runs no round and answers OK.
  while (at < len) {
    uint32_t n = 0;
    bool corrupt = false;
    while (n < CHUNK && at < len) {
      const uint8_t* element;
      uint32_t size;
      if (!next_element(payload, len, &at, &element, &size) ||
          ledger_wal_record_decode(element, size, 0, &chunk[n]) != OK) {
        corrupt = true;
        break;
      }
      n++;
    }
    for (uint32_t i = 0; i < n; i++) {
      // The keys of record i sit at 2i (debit) and 2i + 1 (credit), so record 3 uses places 6 and
      // 7.
      keys[2 * i] = engine_key_from_id(chunk[i].debit_account_id, chunk[i].ledger_id, chunk[i].currency_id);
      keys[2 * i + 1] = engine_key_from_id(chunk[i].credit_account_id, chunk[i].ledger_id, chunk[i].currency_id);
    }
    // Index slots are requested for the whole chunk before any record, because a record is reached
    // through its slot. One mixed loop would wait on each slot in turn.
    for (uint32_t k = 0; k < 2 * n; k++)
      ledger_account_prefetch(dir, keys[k].id_lo, keys[k].id_hi);
    for (uint32_t k = 0; k < 2 * n; k++)
      ledger_account_prefetch_record(dir, keys[k].id_lo, keys[k].id_hi);
    for (uint32_t i = 0; i < n; i++) {
      // The index runs on across chunks, so the first record of the second chunk has index 32.
      // Publishing is switched off per record, because apply_frame publishes the seq once for the
      // whole frame.
      LedgerStatus st = apply_decoded(engine, seq, index++, &chunk[i], mode, 0, batch);
      // Stops at the first failure. Records already applied stay applied, and the frame is not
      // marked.
      if (st != OK) return st;
    }
    if (corrupt) return ERR_CORRUPTION;
  }
  return OK;
}

// A tiered pair: two records of one identity moved together across four legs.
LedgerStatus apply_tiered_pair(LedgerEngine* engine, uint64_t seq, uint32_t index, const uint8_t* payload, uint32_t len,
                               int mode) {
  uint32_t at = 0;
  const uint8_t* bytes[2];
  uint32_t sizes[2];
  for (int i = 0; i < 2; i++)
    if (!next_element(payload, len, &at, &bytes[i], &sizes[i])) return ERR_CORRUPTION;
  // Exactly two records must fill the payload; trailing bytes are corruption.
  if (at != len) return ERR_CORRUPTION;
  LedgerWalDecoded r[2];
  TransferRequest q[2];
  for (int i = 0; i < 2; i++) {
    if (ledger_wal_record_decode(bytes[i], sizes[i], 0, &r[i]) != OK) return ERR_CORRUPTION;
    // Both records carry the one index of their pair, since a single identity and a single index
    // entry stand for the two.
    r[i].index = index;
    ledger_transfer_create_from_decoded_wal(&r[i], &q[i]);
    q[i].item_index = index;
  }
  // One index entry records one phase and one status, so two halves that disagree could not be
  // represented. They are turned away before any lookup.
  if (memcmp(r[0].transfer_id, r[1].transfer_id, 32) != 0 || r[0].phase != r[1].phase || r[0].status != r[1].status) {
    return ERR_CORRUPTION;
  }
  // The first record speaks for the pair here, in the duplicate check below and for the deadline.
  observe_clock(engine, seq, &r[0], mode);
  if (engine->partition_index.slabs == nullptr) return ERR_CAPACITY;
  const uint8_t* id = r[0].transfer_id;
  uint32_t partition = partition_of(engine, id);
  bool apply = false, reserved = false;
  LedgerStatus st = replica_apply_check_duplicate(engine, id, partition, &r[0], seq, mode, 0, &apply, &reserved);
  if (st != OK || !apply) return st;
  auto refuse = [&](LedgerStatus status) {
    if (reserved) replica_apply_tombstone_reserved(engine, id, partition);
    return status;
  };
  uint8_t phase = r[0].phase;
  uint64_t deadline = 0;
  // A refused pair moves nothing and goes straight to recording its outcome.
  if (r[0].status == 0) {
    if (phase > PHASE_EXPIRED) return refuse(ERR_WRONG_PHASE);
    bool single = (r[0].flags & TRANSFER_FLAG_SINGLE_PHASE) != 0;
    bool has_hold = false;
    if (phase_final(phase) && !single) {
      PendingCacheEntry hold;
      pc_snapshot(&hold, engine, id);
      // An ordinary hold under the same identity does not count: the legs of a pair can only be
      // settled against a tiered hold.
      has_hold = hold.live != 0 && ledger_pc_entry_is_tiered(&hold) != 0;
      if (!has_hold) return refuse(ERR_WRONG_PHASE);
      if (!reserved) {
        st = replica_apply_reserve_pending_slot_before_terminal(engine, id, partition, seq, index, &reserved);
        if (st != OK) return st;
      }
    }
    AccountDirectory* dir = &engine->accounts;
    AccountKey keys[4] = {debit_key(q[0]), credit_key(q[0]), debit_key(q[1]), credit_key(q[1])};
    uint32_t slabs[4];
    for (int i = 0; i < 4; i++)
      slabs[i] = ledger_account_slab_id(dir, &keys[i]);
    // Sorting gives all pairs one locking order, and removing repeats keeps a shared slab from
    // being locked twice. Slabs 7, 3, 7, 5 become 3, 5, 7 with a count of 3.
    uint32_t slab_count = sort_dedup_sids(slabs, 4);
    acct_n_slabs_lock(dir, slabs, slab_count);
    AccountRecord* acc[4];
    bool all = true;
    for (int i = 0; i < 4; i++) {
      // The slab is worked out again from the key, because the sorted list no longer lines up with
      // the four legs.
      acc[i] = ledger_account_slab_find(ledger_account_slab_at(dir, ledger_account_slab_id(dir, &keys[i])), &keys[i]);
      all = all && acc[i] != nullptr;
    }
    // All four accounts must exist before any leg moves, or the pair could be applied by half.
    if (!all) {
      acct_n_slabs_unlock(dir, slabs, slab_count);
      return refuse(ERR_NOT_FOUND);
    }
    int64_t a[2] = {int64_t(q[0].amount), int64_t(q[1].amount)};
    AccountRecord* debits[2] = {acc[0], acc[2]};
    AccountRecord* credits[2] = {acc[1], acc[3]};
    // Both legs may draw on the same debit account, so the first amount is taken off before the
    // second is tested. With 100 pending and amounts of 60 and 50, the first passes and the second
    // sees 40, so the pair is refused. With separate accounts each is tested against its own
    // total.
    auto covers = [&]() {
      int64_t first = get_i64(debits[0], AccountRecord::DEBITS_PENDING);
      __int128 second =
          __int128(get_i64(debits[1], AccountRecord::DEBITS_PENDING)) - (debits[1] == debits[0] ? a[0] : 0);
      return first >= a[0] && second >= a[1];
    };
    auto bump_legs = [&](uint32_t site) {
      for (int i = 0; i < 2; i++) {
        engine_seq_bump(engine, debits[i], site);
        if (credits[i] != debits[i]) engine_seq_bump(engine, credits[i], site);
      }
    };
    if (phase == PHASE_POSTED) {
      // A single-phase pair has no hold, so it needs no cover.
      if (has_hold && !covers()) {
        acct_n_slabs_unlock(dir, slabs, slab_count);
        return refuse(ERR_INVARIANT_VIOLATED);
      }
      for (int i = 0; i < 2; i++) {
        // Read anew for each leg, so a shared account includes the leg before: amounts of 60 and
        // 50 on a debit account with nothing posted give 60, then 110.
        __int128 dp = __int128(get_i64(debits[i], AccountRecord::DEBITS_POSTED)) + a[i];
        __int128 cp = __int128(get_i64(credits[i], AccountRecord::CREDITS_POSTED)) + a[i];
        if (!fits(dp) || !fits(cp)) {
          acct_n_slabs_unlock(dir, slabs, slab_count);
          return halt_posted_overflow(engine);
        }
        if (has_hold) {
          put_i64(debits[i], AccountRecord::DEBITS_PENDING, get_i64(debits[i], AccountRecord::DEBITS_PENDING) - a[i]);
        }
        put_i64(debits[i], AccountRecord::DEBITS_POSTED, int64_t(dp));
        put_i64(credits[i], AccountRecord::CREDITS_POSTED, int64_t(cp));
        engine_seq_bump(engine, debits[i], SITE_REPLICA_TIERED_POSTED);
        if (credits[i] != debits[i]) engine_seq_bump(engine, credits[i], SITE_REPLICA_TIERED_POSTED);
        engine_apply_tier_sums(engine, debits[i], credits[i], q[i].ledger_id, q[i].currency_id, a[i], false);
      }
    } else if (phase == PHASE_VOIDED || phase == PHASE_EXPIRED) {
      if (has_hold && !covers()) {
        acct_n_slabs_unlock(dir, slabs, slab_count);
        return refuse(ERR_INVARIANT_VIOLATED);
      }
      // Without a hold there is nothing to give back, and only the sequences are bumped.
      if (has_hold) {
        for (int i = 0; i < 2; i++)
          put_i64(debits[i], AccountRecord::DEBITS_PENDING, get_i64(debits[i], AccountRecord::DEBITS_PENDING) - a[i]);
      }
      bump_legs(SITE_REPLICA_TIERED_OTHER);
    } else {
      // Both legs are checked before either is written. When they share a debit account, the
      // second sum includes the first amount: 10 pending with amounts of 60 and 50 gives 70 and
      // 120, and the 120 must fit too.
      __int128 first = __int128(get_i64(debits[0], AccountRecord::DEBITS_PENDING)) + a[0];
      __int128 second =
          __int128(get_i64(debits[1], AccountRecord::DEBITS_PENDING)) + a[1] + (debits[1] == debits[0] ? a[0] : 0);
      if (!fits(first) || !fits(second)) {
        acct_n_slabs_unlock(dir, slabs, slab_count);
        return refuse(ERR_LIMIT);
      }
      // The total is read again for the second leg, so a shared debit account gathers both
      // amounts.
      for (int i = 0; i < 2; i++)
        put_i64(debits[i], AccountRecord::DEBITS_PENDING, get_i64(debits[i], AccountRecord::DEBITS_PENDING) + a[i]);
      bump_legs(SITE_REPLICA_TIERED_PENDING);
      deadline = r[0].pending_word;
    }
    // Released before the hold cache and the partition index are touched.
    acct_n_slabs_unlock(dir, slabs, slab_count);
    if (phase == PHASE_PENDING) {
      LedgerStatus put = pc_put_tiered(engine, q[0].debit_account_id, q[0].credit_account_id, q[1].debit_account_id,
                                       q[1].credit_account_id, id, q[0].source_id, q[0].ledger_id, q[0].currency_id,
                                       a[0], uint8_t(r[0].flags | TRANSFER_FLAG_TIERED), q[0].txn_id, q[0].txn_id_len,
                                       partition, r[0].hlc_timestamp);
      if (put != OK) return halt_hold_capacity(engine, put);
    } else if (has_hold) {
      LedgerStatus del = pc_del(engine, id);
      if (del != OK) {
        if (phase == PHASE_POSTED) {
          halt_capacity(engine);
          return del;
        }
        return refuse(del);
      }
    }
  }
  int claims = 0;
  // Claims are counted only for a refused pair; passing null for an accepted one leaves the count
  // at 0.
  if (record_entry(engine, id, partition, phase, uint8_t(r[0].status), deadline, seq, index,
                   r[0].status != 0 ? &claims : nullptr) != 0) {
    // In boot replay a final or refused pair may go without an entry when replay_terminal_missing
    // agrees. A pending pair that finds no slot halts.
    if (!(replaying(engine) && (phase_final(phase) || r[0].status != 0) && replay_terminal_missing(engine, seq))) {
      return halt_capacity(engine);
    }
  }
  // The accounts of both records are noted, which makes four calls for the pair.
  if (claims > 0) {
    const TransferRequest* requests[2] = {&q[0], &q[1]};
    note_claims(engine, SITE_NOTE_REJECT_REPLICA_TIERED, seq, requests, 2);
  }
  return OK;
}

// Also answers a no-op frame whose length is not the expected one, so such a frame is never
// skipped silently.
LedgerStatus refuse_reserved_kind(uint64_t seq, int32_t kind, uint32_t len) {
  ledger_log_message(LOG_LEVEL_ERROR, "engine", "reserved_ledger_frame_refused",
                     "[apply] transfer frame seq=%llu carries reserved ledger_id 0x%08X (payload %u bytes) and is no "
                     "control frame this binary writes: a client write on a reserved ledger id, admitted by a binary "
                     "without the reserved-range admission check. Not applied\n",
                     (unsigned long long)seq, unsigned(uint32_t(kind)), unsigned(len));
  return ERR_CORRUPTION;
}

// Maps the apply mode to the expiry code's own. State-only and emitter applies, like any other
// value, take the default and leave no history record.
int expiry_apply_type(int mode) {
  switch (mode) {
    case TRANSFER_APPLY_REPLICA:
      return RESERVE_EXPIRE_APPLY_RECORD;
    case TRANSFER_APPLY_REPLAY:
      return RESERVE_EXPIRE_APPLY_REPLAY;
    default:
      return RESERVE_EXPIRE_APPLY_NO_RECORD;
  }
}

LedgerStatus apply_expiry_frame(LedgerEngine* engine, uint64_t seq, const uint8_t* payload, uint32_t len, int mode) {
  PartitionIndex* pidx = &engine->partition_index;
  // First pass: an in-flight local stage of any expired identity refuses the whole frame before anything moves.
  uint32_t at = 0;
  const uint8_t* element;
  uint32_t size;
  while (at < len && next_element(payload, len, &at, &element, &size)) {
    ReserveExpiryItem item;
    // A malformed record ends only this scan. The second pass applies the records before it, meets
    // it at the same place and answers corruption.
    if (reserve_expire_record_decode(element, size, &item) != OK) break;
    // A partition outside the table would index past the slabs, so the scan passes over it; the
    // item still reaches the second pass.
    if (pidx->slabs == nullptr || item.partition >= pidx->partition_count) continue;
    PartitionSlab* slab = &pidx->slabs[item.partition];
    // Each partition is locked on its own and released before the next, so the scan never holds
    // two.
    partition_lock(slab);
    PartitionEntry* e = partition_probe(pidx, item.transfer_id, item.partition);
    bool in_flight = e != nullptr && e->state == PARTITION_SLOT_USED && replica_phase_in_flight(e->phase);
    uint8_t entry_phase = e != nullptr ? e->phase : 0;
    partition_unlock(slab);
    if (in_flight) return replica_refuse_midstage(engine, seq, PHASE_EXPIRED, entry_phase);
  }
  // Second pass: every record well formed, applied in order.
  at = 0;
  uint32_t index = 0;
  uint32_t history_pos = 0;
  while (at < len) {
    if (!next_element(payload, len, &at, &element, &size)) return ERR_CORRUPTION;
    ReserveExpiryItem item;
    if (reserve_expire_record_decode(element, size, &item) != OK) return ERR_CORRUPTION;
    // Must be set before the running position moves on: an item is given the position reached by
    // those ahead of it, and the helper then returns where the next one starts.
    item.history_pos = history_pos;
    history_pos = reserve_expire_history_position(history_pos, &item);
    // A failure ends the frame at this item; the items before it stay expired.
    int rc = engine_apply_reserve_expire_default(engine, &item, seq, index++, expiry_apply_type(mode));
    if (rc != 0) return LedgerStatus(rc);
  }
  return OK;
}

// The frame kinds; marks nothing applied (the caller does, once).
LedgerStatus apply_frame(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t kind, const uint8_t* payload,
                         uint32_t len, int mode, int publish, ApplyHistoryBatch* batch) {
  // A null payload is accepted only with length 0, which then falls to the checks of each kind.
  if (payload == nullptr && len != 0) return ERR_CORRUPTION;
  // Reserved kinds count downwards, so the first is the larger number and the comparison looks
  // reversed.
  if (kind <= TRANSFER_FRAME_KIND_RESERVED_FIRST && kind >= TRANSFER_FRAME_KIND_RESERVED_LAST) {
    return refuse_reserved_kind(seq, kind, len);
  }
  LedgerStatus st = OK;
  uint32_t at = 0;
  const uint8_t* element;
  uint32_t size;
  switch (kind) {
    case TRANSFER_FRAME_KIND_NOOP:
      if (len != NOOP_FRAME_BYTES) return refuse_reserved_kind(seq, kind, len);
      // Uses the publishing call for a seq that changed no state, and returns here so that the
      // shared publish at the end does not run as well.
      if (publish != 0) engine_publish_batch_seq_nostate(engine, seq);
      return OK;
    case TRANSFER_FRAME_KIND_RESERVE_EXPIRE:
      // The expiry apply is not given the batch. Rows gathered earlier are written out first, or
      // they would land behind the rows of this later frame.
      if (apply_history_batch_flush(engine, batch) != 0) ledger_query_state_invalidate(engine);
      st = apply_expiry_frame(engine, seq, payload, len, mode);
      break;
    case TRANSFER_FRAME_KIND_GROUPS:
      // Each element is itself a whole pair with its own two length prefixes, and its group number
      // becomes the index of both records. The loop stops at the first group that fails.
      for (uint32_t g = 0; at < len && st == OK; g++) {
        if (!next_element(payload, len, &at, &element, &size)) return ERR_CORRUPTION;
        st = apply_tiered_pair(engine, seq, g, element, size, mode);
      }
      break;
    case TRANSFER_FRAME_KIND_BATCH:
      st = apply_batch_frame(engine, seq, payload, len, mode, batch);
      break;
    case TRANSFER_FRAME_KIND_TIERED_PAIR:
      // Two u16 length prefixes alone take four bytes.
      if (len < 4) return ERR_CORRUPTION;
      st = apply_tiered_pair(engine, seq, index, payload, len, mode);
      break;
    default:
      // The top sixteen values, -16 to -1 as signed numbers, that matched no case above are
      // refused rather than read as a ledger id.
      if (uint32_t(kind) >= 0xFFFFFFF0u) return ERR_CORRUPTION;
      if (kind == 0 && len == LEGACY_PHASE_FRAME_BYTES) {
        // Two hex digits for each of the 32 identity bytes, plus the terminator.
        char tid[65];
        for (int i = 0; i < 32; i++)
          snprintf(tid + 2 * i, 3, "%02x", payload[i]);
        ledger_log_message(LOG_LEVEL_ERROR, "engine", "legacy_phase_frame_refused",
                           "[apply] frame seq=%llu is a legacy 33-byte 2PC phase frame (ledger_id 0, tid=%s "
                           "phase=%u), a format no binary writes; refused as corruption, not applied\n",
                           (unsigned long long)seq, tid, unsigned(payload[32]));
        return ERR_CORRUPTION;
      }
      // Returns directly because a lone record publishes for itself; passing through the shared
      // publish below would do it twice.
      return apply_single(engine, seq, index, kind, payload, len, mode, publish, batch);
  }
  if (st != OK) return st;
  if (publish != 0) engine_publish_batch_seq(engine, seq);
  return OK;
}

}  // namespace

int apply_history_batch_init(ApplyHistoryBatch* batch) {
  if (batch == nullptr) return -1;
  batch->count = 0;
  batch->entries = static_cast<QueryAppendEntry*>(calloc(APPLY_HISTORY_BATCH_ROWS, sizeof(QueryAppendEntry)));
  // A failed allocation leaves capacity 0, which apply_history_batch_push takes as a sign to write
  // each row at once. The batch therefore still works after a -1, only without gathering.
  batch->capacity = batch->entries != nullptr ? APPLY_HISTORY_BATCH_ROWS : 0;
  return batch->entries != nullptr ? 0 : -1;
}

void apply_history_batch_free(ApplyHistoryBatch* batch) {
  if (batch == nullptr) return;
  // Rows not yet flushed are dropped. The reset afterwards clears the pointer, so a second call
  // frees nothing.
  free(batch->entries);
  *batch = ApplyHistoryBatch{};
}

int apply_history_batch_flush(LedgerEngine* engine, ApplyHistoryBatch* batch) {
  if (batch == nullptr || batch->count == 0) return 0;
  uint32_t n = batch->count;
  // Cleared before the write, so a failed flush drops its rows instead of offering them again, and
  // the batch can be refilled either way.
  batch->count = 0;
  return ledger_query_append_flush_batch(engine, batch->entries, n) != 0 ? -1 : 0;
}

int apply_history_batch_push(LedgerEngine* engine, ApplyHistoryBatch* batch, const QueryAppendEntry* entry) {
  if (entry == nullptr || entry->valid == 0) return -1;
  if (batch == nullptr || batch->capacity == 0) {
    // With no batch to gather in, the row is written immediately from a local copy, which leaves
    // the caller's const entry alone.
    QueryAppendEntry one = *entry;
    return ledger_query_append_flush_batch(engine, &one, 1) != 0 ? -1 : 0;
  }
  int rc = 0;
  // A full batch is emptied first and the new row then takes place 0. If that flush fails, -1
  // reports the loss of the older rows, while the new one is still queued.
  if (batch->count == batch->capacity) rc = apply_history_batch_flush(engine, batch);
  batch->entries[batch->count++] = *entry;
  return rc;
}

// Applies one frame and marks it, without touching the thread's apply context; the wrapper below
// sets that up. A seq of 0 is applied but never marked.
LedgerStatus engine_apply_wal_frame_inner(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t ledger_id,
                                          const uint8_t* payload, uint32_t len, int mode, int publish,
                                          ApplyHistoryBatch* batch) {
  if (engine == nullptr) return ERR_CONFIG;
  LedgerStatus st = apply_frame(engine, seq, index, ledger_id, payload, len, mode, publish, batch);
  // A record whose applied state could not be told latched a hole at seq: that frame is not counted applied.
  if (st == OK && seq != 0 && replica_apply_hole_seq() != seq) engine_apply_mark_applied(engine, seq);
  return st;
}

LedgerStatus engine_apply_wal_frame_internal(LedgerEngine* engine, uint64_t seq, uint32_t index, int32_t ledger_id,
                                             const uint8_t* payload, uint32_t len, int mode, int publish,
                                             ApplyHistoryBatch* batch) {
  if (engine == nullptr) return ERR_CONFIG;
  // A halted engine takes no more frames, and this answer keeps the caller from counting the frame
  // as applied.
  if (engine_halted(engine) != 0) return ERR_CORRUPTION;
  // Several lanes: the caller passes the lane's batch seq and sets the frame's global seq; identities, holds and
  // the applied marks take the global one, as the leader stamped them when it answered.
  seq = engine_idem_frame_pos(seq);
  ApplyThreadContext* ctx = engine_apply_thread_context();
  // Taken by value and put back at the end, so a nested apply leaves the outer frame's context as
  // it found it.
  ApplyThreadContext saved = *ctx;
  // A nested call belongs to the frame already under way. It keeps that frame's captured entry and
  // its hole, and only the outermost call captures and resets them.
  if (ctx->depth > 0) {
    ctx->depth++;
  } else {
    engine_apply_frame_entry_capture(engine, seq, &ctx->entry);
    ctx->depth = 1;
    ctx->midstage_refused = 0;
    replica_apply_hole_reset();
  }
  // Boot replay checks each record's presence in history: the frame's rows are gathered once for all of them.
  bool scoped = mode == TRANSFER_APPLY_REPLAY;
  if (scoped) engine_presence_frame_begin(engine);
  LedgerStatus st = engine_apply_wal_frame_inner(engine, seq, index, ledger_id, payload, len, mode, publish, batch);
  // Runs before the status is looked at, so a failed frame closes its presence scope too.
  if (scoped) engine_presence_frame_end(engine);
  // Read before the context is restored, which would wipe it. Passing it on this way carries a
  // refusal in a nested apply up to the outermost caller, while a zero leaves the outer value
  // alone.
  int32_t refused = ctx->midstage_refused;
  *ctx = saved;
  if (refused != 0) ctx->midstage_refused = refused;  // read by the drain right after the answer
  return st;
}

// Applies one record as part of a frame whose entry the caller already holds. It changes state
// only: no history, no publishing and no applied mark, which stay with the owner of the frame. The
// seq is used as given, without the lane mapping of the wrapper above.
LedgerStatus engine_apply_wal_record_in_frame(LedgerEngine* engine, const ApplyFrameEntry* entry, uint64_t seq,
                                              uint32_t index, int32_t ledger_id, const uint8_t* payload, uint32_t len) {
  if (engine == nullptr || entry == nullptr) return ERR_CONFIG;
  ApplyThreadContext* ctx = engine_apply_thread_context();
  ApplyThreadContext saved = *ctx;
  ctx->entry = *entry;
  // Always above zero, so any apply nested in this one counts as inside the frame and does not
  // capture a new entry over the one given.
  ctx->depth = saved.depth + 1;
  LedgerStatus st = apply_frame(engine, seq, index, ledger_id, payload, len, TRANSFER_APPLY_STATE_ONLY, 0, nullptr);
  int32_t refused = ctx->midstage_refused;
  *ctx = saved;
  if (refused != 0) ctx->midstage_refused = refused;
  return st;
}
