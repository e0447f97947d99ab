// The shared frame walk of the query-record emitter (see the header).
#include "apply/ledger_emit_walk.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_transfer.h"
#include "query/ledger_query_append.h"
#include "query/ledger_txn_presence.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_reserve_expiry.h"
#include "wal/wal.h"

namespace {

// Decodes one log frame into a flat list of records, then takes that list in order in the mode the
// context asks for: counting, probing which records already have a query entry, rewinding
// balances, or re-emitting missing entries. Decoding marks repeats inside the frame as skipped but
// keeps them in the list, so record indexes stay stable. The rewind and re-emit modes share a
// shadow table of balances, which can be seeded from the live accounts; one subtracts each
// record's effect, the other adds it back. Probe and re-emit are tied by a record's position in
// the frame, so both must walk the same payload. Failures are gathered in the context's error
// flag.
constexpr uint32_t TIERED_PAIR_MAX = 64;
constexpr uint32_t GROUP_MAX_RECORDS = 64;

// ---------------------------------------------------------------------------------------------------------------
// First pass: one frame's records.

// Walks a u16-length list from p to end, calling fn(bytes, len) per element; stops at a malformed prefix.
template <typename Fn>
void each_prefixed(const uint8_t* p, const uint8_t* end, Fn fn) {
  // At least two bytes must remain for the length itself, so a single trailing byte ends the walk
  // unread.
  while (end - p >= 2) {
    // The length is little-endian: bytes 0x2C 0x01 give 300.
    uint16_t n = uint16_t(p[0] | (p[1] << 8));
    p += 2;
    // A zero length ends the list just as an overrun does; elements already handed to fn stay
    // handled.
    if (n == 0 || size_t(end - p) < n) return;
    if (!fn(p, size_t(n))) return;
    p += n;
  }
}

// 1 when the hold an expiry names was already final before this frame.
bool expiry_already_final(LedgerEngine* engine, const ReserveExpiryItem& item, uint64_t seq) {
  if (engine == nullptr) return false;  // a walk that only counts has no engine to ask
  PartitionIndex* index = &engine->partition_index;
  PartitionEntry found{};
  bool have = false;
  if (index->slabs != nullptr && index->partition_count != 0) {
    // A partition number outside the index is replaced by one computed from the transfer id, which
    // keeps the slab access in bounds.
    uint32_t partition = item.partition < index->partition_count
                             ? item.partition
                             : partition_id_from_digest(item.transfer_id, index->partition_count);
    PartitionSlab* slab = &index->slabs[partition];
    partition_lock(slab);
    const PartitionEntry* e = partition_probe(index, item.transfer_id, partition);
    if (e != nullptr) {
      // The entry is copied while the partition is locked, because the pointer into the slab may
      // not be relied on after the unlock.
      found = *e;
      have = true;
    }
    partition_unlock(slab);
  }
  // The dedup store is asked only when the in-memory index has no entry; an entry found there is
  // taken as it stands.
  if (!have && engine->dedup_store != nullptr)
    have = dedup_store_lookup(engine->dedup_store, item.transfer_id, &found) == 1;
  if (!have) return false;
  bool final_phase = found.phase >= PHASE_POSTED && found.phase <= PHASE_EXPIRED;
  // The comparison is strict so that a phase set by this very frame doesn't hide its own record:
  // at seq 120, a hold finalised at 90 is skipped, while one whose entry says 120 is kept.
  return final_phase && found.seq != 0 && found.seq < seq;
}

void collect_expiry(FrameWalk* w, const uint8_t* payload, uint32_t len) {
  // Each element carries a two-byte length, so len / 2 bounds their number; a 10-byte payload gets
  // 6 slots. The extra slot also keeps the allocation above zero bytes for an empty payload.
  uint32_t max = len / 2 + 1;
  auto* elements = static_cast<ExpiryFrameElement*>(malloc(size_t(max) * sizeof(ExpiryFrameElement)));
  // A failed allocation and a negative result from the duplicate marking end up in the same oom
  // flag, which makes emit_walk_collect refuse the whole frame.
  int64_t n = elements != nullptr ? expiry_frame_mark_duplicates(payload, len, elements, max) : -1;
  if (n < 0) {
    free(elements);
    w->oom = true;
    return;
  }
  uint32_t index = 0;
  for (int64_t i = 0; i < n; i++) {
    ReserveExpiryItem item;
    if (reserve_expire_record_decode(elements[i].bytes, elements[i].len, &item) != OK) continue;
    if (item.leg_count == 0) continue;  // a hold that was not found: no record
    bool skip = elements[i].duplicate != 0 || expiry_already_final(w->engine, item, w->seq);
    // One record is made per leg, at most two. Skipped legs still use up an index: a duplicate
    // two-leg hold in front moves the next hold's legs to 2 and 3.
    for (uint32_t leg = 0; leg < item.leg_count && leg < 2; leg++) {
      LedgerWalDecoded r{};
      memcpy(r.transfer_id, item.transfer_id, 32);
      memcpy(r.debit_account_id, item.legs[leg].debit_account, 16);
      memcpy(r.credit_account_id, item.legs[leg].credit_account, 16);
      r.source_id = item.source_id;
      r.ledger_id = item.ledger_id;
      r.currency_id = item.currency_id;
      r.amount = uint64_t(item.legs[leg].amount);
      r.phase = PHASE_EXPIRED;
      r.flags = item.leg_count == 2 ? TRANSFER_FLAG_TIERED : 0;  // the legs of a tiered hold say so
      r.status = 0;
      r.txn_id_len = item.txn_id_len;
      memcpy(r.txn_id, item.txn_id, sizeof(r.txn_id));
      // The timestamp comes from the expiry item and not from a clock, so walking the same frame
      // again builds the same record.
      r.hlc_timestamp = item.expiry_time;
      // These two flags are set by hand because no wire record was decoded; without the first,
      // walk_record would treat the leg as one that writes no entry.
      r.has_flags_timestamp = 1;
      r.has_status = 1;
      w->add(r, index++, skip);
    }
  }
  free(elements);
}

void fill_image(AccountRecord* image, const EmitShadowSlot* s) {
  memset(image, 0, sizeof(*image));
  memcpy(image->bytes + AccountRecord::ID, &s->id[0], 8);
  memcpy(image->bytes + AccountRecord::ID + 8, &s->id[1], 8);
  memcpy(image->bytes + AccountRecord::LEDGER, &s->ledger_currency, 8);
  memcpy(image->bytes + AccountRecord::CREDITS_POSTED, &s->credits_posted, 8);
  memcpy(image->bytes + AccountRecord::DEBITS_POSTED, &s->debits_posted, 8);
  memcpy(image->bytes + AccountRecord::CREDITS_PENDING, &s->credits_pending, 8);
  memcpy(image->bytes + AccountRecord::DEBITS_PENDING, &s->debits_pending, 8);
}


}  // namespace

void FrameWalk::add(const LedgerWalDecoded& r, uint32_t index, bool skip) {
  EmitItem it{};
  it.record = r;
  it.record.index = index;
  it.skip = skip ? 1 : 0;
  // A record with a nonzero status is writable whatever its phase; one with status 0 needs a phase
  // no higher than PHASE_EXPIRED.
  it.writable = (r.status != 0 || r.phase <= PHASE_EXPIRED) ? 1 : 0;
  try {
    items->push_back(it);
  } catch (...) {
    // The exception is turned into a flag, so decoding carries on and emit_walk_collect fails the
    // frame at the end.
    oom = true;
  }
}

// The shadow key of one side of a record: the live account's key when it is found, else the record's.
EmitShadowKey emit_walk_record_key(LedgerEngine* engine, const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  AccountKey key = engine_key_from_id(id, ledger, currency);
  const AccountRecord* live = engine_get_account_ptr(engine, &key);
  // Taking ledger and currency from the live account gives the same key that
  // emit_shadow_seed_from_accounts uses, so the record lands on the seeded slot.
  if (live != nullptr) {
    return emit_shadow_key(live->bytes + AccountRecord::ID, acct_get_u32(live, AccountRecord::LEDGER),
                           acct_get_u32(live, AccountRecord::CURRENCY));
  }
  return emit_shadow_key(id, ledger, currency);
}

// Decodes the frame into items: false when the duplicate table or the item list cannot grow.
bool emit_walk_collect(FrameWalk* w, int32_t kind, const uint8_t* payload, uint32_t len, WalkResult* why) {
  const uint8_t* end = payload + len;
  // Lives on the stack (about 37 KiB); heap only past 1,024 records. Freed on every way out below.
  FrameShadow dups;
  frame_shadow_init(&dups);
  bool dups_failed = false;
  LedgerWalDecoded r;
  // Kinds from 0 up, and those below the reserved range, are a single plain record. The kind is
  // passed on to the decoder here, while the list forms below pass 0.
  if (kind >= 0 || kind < TRANSFER_FRAME_KIND_RESERVED_LAST) {
    if (ledger_wal_record_decode(payload, len, kind, &r) == OK) w->add(r, 0, false);
  } else if (kind == TRANSFER_FRAME_KIND_TIERED_PAIR) {
    uint32_t n = 0;
    each_prefixed(payload, end, [&](const uint8_t* p, size_t m) {
      // The limit and the index both count decoded records: if the second of three elements fails
      // to decode, the others get 0 and 1.
      if (n >= TIERED_PAIR_MAX) return false;
      if (ledger_wal_record_decode(p, m, 0, &r) == OK) {
        w->add(r, n, false);
        n++;
      }
      return true;
    });
  } else if (kind == TRANSFER_FRAME_KIND_BATCH) {
    uint32_t pos = 0;
    each_prefixed(payload, end, [&](const uint8_t* p, size_t m) {
      // Here the index is the element's place in the batch, taken before decoding: if the second
      // of three fails, the others keep 0 and 2.
      uint32_t here = pos++;
      if (ledger_wal_record_decode(p, m, 0, &r) != OK) return true;
      int d = frame_shadow_skip(&dups, &r, 0);
      if (d < 0) {
        dups_failed = true;
        return false;
      }
      w->add(r, here, d == 1);
      return true;
    });
  } else if (kind == TRANSFER_FRAME_KIND_GROUPS) {
    uint32_t index = 0;
    each_prefixed(payload, end, [&](const uint8_t* g, size_t glen) {
      LedgerWalDecoded first;
      bool skip = false;
      // The first record decides for the whole group: when it repeats an earlier one, each record
      // of the group is marked skipped. If it can't be decoded, the group is kept.
      if (ledger_wal_record_decode_batched_2pc_first(g, glen, &first) == OK) {
        int d = frame_shadow_skip(&dups, &first, 1);
        if (d < 0) {
          dups_failed = true;
          return false;
        }
        skip = d == 1;
      }
      uint32_t in_group = 0;
      each_prefixed(g, g + glen, [&](const uint8_t* p, size_t m) {
        // The limit counts undecodable elements too, whereas the index runs on across groups and
        // advances only for decoded records.
        if (in_group++ >= GROUP_MAX_RECORDS) return false;
        if (ledger_wal_record_decode(p, m, 0, &r) == OK) w->add(r, index++, skip);
        return true;
      });
      return true;
    });
  } else if (kind == TRANSFER_FRAME_KIND_RESERVE_EXPIRE) {
    collect_expiry(w, payload, len);
  }
  frame_shadow_free(&dups);
  if (dups_failed) {
    *why = WALK_HOLD_DUPS;
    return false;
  }
  if (w->oom) {
    *why = WALK_HOLD_DUPS;
    return false;
  }
  return true;
}

int emit_walk_build_entry(LedgerEngine* engine, uint64_t seq, const LedgerWalDecoded* r, const EmitShadowSlot* debit,
                          const EmitShadowSlot* credit, QueryAppendEntry* entry) {
  AccountRecord di, ci;
  // The images are taken from the shadow slots as they are now, so walk_record must apply the
  // record to both slots before calling this.
  fill_image(&di, debit);
  fill_image(&ci, credit);
  TransferRequest request;
  ledger_transfer_create_from_decoded_wal(r, &request);
  uint32_t partitions = engine->partition_index.partition_count;
  // With no partitions set up the entry gets partition 0, and the digest is never reduced by a
  // zero count.
  uint32_t partition = partitions != 0 ? partition_id_from_digest(r->transfer_id, partitions) : 0;
  return r->phase == PHASE_POSTED && r->status == 0
             ? ledger_query_append_init_posted(engine, entry, &request, r->transfer_id, &di, &ci, request.amount, seq,
                                               r->hlc_timestamp, 0, partition)
             : ledger_query_append_init_phase(engine, entry, &request, r->transfer_id, &di, &ci, r->hlc_timestamp,
                                              seq, partition, r->phase, r->status, r->index);
}

bool emit_shadow_seed_from_accounts(LedgerEngine* engine, EmitShadow* shadow) {
  if (engine == nullptr || shadow == nullptr || shadow->slots == nullptr) return false;
  uint32_t n = engine->accounts.live_count.load();
  if (n == 0) return true;
  std::vector<AccountRecord> all;
  try {
    // Flatten is given this size as its limit, so it can't be asked to fill more than was
    // allocated.
    all.resize(size_t(n) + 64);  // room for accounts created while the list is taken
  } catch (...) {
    return false;
  }
  uint32_t got = ledger_account_dir_flatten(&engine->accounts, all.data(), uint32_t(all.size()));
  bool ok = true;
  for (uint32_t i = 0; i < got; i++) {
    const AccountRecord* a = &all[i];
    EmitShadowKey k = emit_shadow_key(a->bytes + AccountRecord::ID, acct_get_u32(a, AccountRecord::LEDGER),
                                      acct_get_u32(a, AccountRecord::CURRENCY));
    if (!emit_shadow_reserve(shadow, k)) {
      // The remaining accounts are still seeded after a failed reserve, but the false result tells
      // the caller that the shadow is incomplete.
      ok = false;
      continue;
    }
    // The slot is looked up afresh after each reserve, since growing the table can move earlier
    // slots.
    EmitShadowSlot* s = emit_shadow_find_slot(shadow->slots, shadow->slot_count, k);
    s->credits_posted = int64_t(acct_get_u64(a, AccountRecord::CREDITS_POSTED));
    s->debits_posted = int64_t(acct_get_u64(a, AccountRecord::DEBITS_POSTED));
    s->credits_pending = int64_t(acct_get_u64(a, AccountRecord::CREDITS_PENDING));
    s->debits_pending = int64_t(acct_get_u64(a, AccountRecord::DEBITS_PENDING));
  }
  return ok;
}

namespace {

// A record with a timestamp and the full trailing metadata (flags, status and the rest of the tail).
bool has_metadata(const LedgerWalDecoded& r) {
  return r.has_flags_timestamp != 0 && r.hlc_timestamp != 0 && r.has_status != 0;
}

// The shadow slot of one side, claimed (the shadow grows) when absent; none when no slot is left.
EmitShadowSlot* side_slot(EmitShadow* shadow, const EmitShadowKey& key) {
  if (shadow == nullptr || !emit_shadow_reserve(shadow, key)) return nullptr;
  return emit_shadow_find_slot(shadow->slots, shadow->slot_count, key);
}

// One yielded record in ctx's mode. False stops the frame (a record that cannot find its shadow slots).
bool walk_record(LedgerEngine* engine, EmitShadow* shadow, EmitWalkContext* ctx, uint64_t seq, EmitItem& it) {
  const LedgerWalDecoded& r = it.record;
  // The position advances for every record that isn't skipped, before the mode is looked at, so a
  // given record has the same position in the probe and re-emit passes.
  int32_t pos = ctx->position++;
  bool in_probe = pos >= 0 && uint32_t(pos) < EMIT_PROBE_POSITIONS;
  bool writes = it.writable != 0 && r.has_flags_timestamp != 0;
  switch (ctx->mode) {
    case EMIT_WALK_COUNT:
      if (writes) ctx->count++;
      return true;
    case EMIT_WALK_COUNT_METALESS:
      if (it.writable != 0 && !has_metadata(r)) ctx->count++;
      return true;
    case EMIT_WALK_PROBE: {
      if (!writes) {
        // Marking a record that writes nothing keeps the probe array aligned with the positions.
        if (in_probe && ctx->probe != nullptr) ctx->probe[pos] = EMIT_PROBE_NOTHING;
        return true;
      }
      // A writing record beyond the array has nowhere to store its answer, so the probe is flagged
      // as failed instead of being silently short.
      if (!in_probe || ctx->probe == nullptr) {
        ctx->error = 1;
        return true;
      }
      int present = engine_has_txn_record_at_seq_index(engine, seq, r.index, r.phase, r.transfer_id);
      if (present < 0) ctx->error = 1;
      // A failed lookup is also stored as absent, so the array means something only while the
      // error flag is clear.
      ctx->probe[pos] = present == 1 ? EMIT_PROBE_PRESENT : EMIT_PROBE_ABSENT;
      return true;
    }
    default:
      break;
  }
  // Rewind and re-emit: records that write nothing never moved a balance either.
  if (it.writable == 0) return true;
  it.debit = emit_walk_record_key(engine, r.debit_account_id, r.ledger_id, r.currency_id);
  it.credit = emit_walk_record_key(engine, r.credit_account_id, r.ledger_id, r.currency_id);
  EmitShadowSlot* d = side_slot(shadow, it.debit);
  EmitShadowSlot* c = d != nullptr ? side_slot(shadow, it.credit) : nullptr;
  if (c != nullptr) d = emit_shadow_find_slot(shadow->slots, shadow->slot_count, it.debit);  // the table may have grown
  if (d == nullptr || c == nullptr) {
    ctx->error = 1;
    return false;
  }
  // The balances move before the checks below, so a record that is already present, or whose entry
  // fails to write, still counts in the images of later records.
  emit_shadow_step(d, c, &r, ctx->mode == EMIT_WALK_REWIND ? -1 : 1);
  if (ctx->mode == EMIT_WALK_REWIND) return true;
  // Re-emit.
  if (!in_probe) {
    // Past the probe range nothing says whether the entry already exists, so it isn't written and
    // the walk is marked failed.
    ctx->error = 1;
    return true;
  }
  if (ctx->probe != nullptr && ctx->probe[pos] == EMIT_PROBE_PRESENT) {
    ctx->skipped++;
    return true;
  }
  if (r.has_flags_timestamp == 0) return true;
  QueryAppendEntry entry;
  if (emit_walk_build_entry(engine, seq, &r, d, c, &entry) != 0) {
    ctx->error = 1;
    return true;
  }
  int rc = ledger_query_append_flush_batch(engine, &entry, 1);
  if (rc != 0) {
    ctx->error = 1;
    // Code -2 is passed on separately as capacity, in addition to the general error.
    if (rc == -2) ctx->capacity = 1;
    return true;
  }
  ctx->emitted++;
  return true;
}

}  // namespace

int emit_walk_frame(LedgerEngine* engine, EmitShadow* shadow, EmitWalkContext* ctx, uint64_t seq,
                    const WalFrameHeader* header, const uint8_t* payload, uint32_t len) {
  if (ctx == nullptr) return -1;
  // Positions restart at 0 for each frame, while counts and the error flag carry over from frame
  // to frame.
  ctx->position = 0;
  // EMIT_WALK_EMIT and lower modes are refused here. Rewind and re-emit need both an engine and a
  // shadow; the counting modes work without either.
  if (ctx->mode <= EMIT_WALK_EMIT || ctx->mode > EMIT_WALK_REEMIT || header == nullptr ||
      ((ctx->mode == EMIT_WALK_REWIND || ctx->mode == EMIT_WALK_REEMIT) && (shadow == nullptr || engine == nullptr))) {
    ctx->error = 1;
    return -1;
  }
  if (header->frame_type != WAL_FRAME_TYPE_DATA) return 0;
  // The header's ledger_id field doubles as the frame kind.
  int32_t kind = header->ledger_id;
  if (kind == TRANSFER_FRAME_KIND_NOOP ||
      (kind <= TRANSFER_FRAME_KIND_RESERVED_FIRST && kind >= TRANSFER_FRAME_KIND_RESERVED_LAST)) {
    return 0;
  }
  if (payload == nullptr && len != 0) {
    ctx->error = 1;
    return -1;
  }
  std::vector<EmitItem> items;
  FrameWalk w{engine, seq, &items};
  WalkResult why = WALK_OK;
  // Nothing has been applied yet when collecting fails, so a refused frame leaves the shadow and
  // the counts untouched.
  if (!emit_walk_collect(&w, kind, payload, len, &why)) {
    ctx->error = 1;
    return -1;
  }
  for (EmitItem& it : items) {
    if (it.skip != 0) continue;
    // A stop here still returns 0, so callers must look at the error flag as well as the return
    // value.
    if (!walk_record(engine, shadow, ctx, seq, it)) break;
  }
  return 0;
}
