// State fingerprints and digests of one engine: FNV-1a chains over accounts and open holds in canonical order,
// order-free sums over accounts and identities, and the identity phase digest with its seq buckets.
// Invariant: two engines holding the same state hash alike whatever order it arrived in; reads take only the
// slab, partition, hold-index and table locks the walks need. Called by the metrics daemon, the digest cut and the
// mirror.
#include "engine/ledger_engine_fingerprint.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"

// Reduces an engine's state to 64-bit values that two engines can compare, in two ways. The
// chained fingerprints copy rows under their locks, sort the copies and hash them one after
// another, passing the running hash from call to call. The digests hash each row on its own and
// add the results with wrapping sums, which needs neither copy nor sort. The apply fingerprint
// extends the account fingerprint with tier sums, open holds and live identities, and answers 0
// when any part cannot be had. The identity phase digest covers a seq window and reports a
// resident floor with it.
uint64_t fp_fnv(uint64_t h, const void* bytes, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < len; i++) {
    h ^= p[i];
    h *= FP_FNV_PRIME;
  }
  return h;
}

// The number is written little-endian before hashing, so the result does not depend on the byte
// order of the host.
uint64_t fp_fnv_u64(uint64_t h, uint64_t v) {
  uint8_t b[8];
  put_u64le(b, v);
  return fp_fnv(h, b, 8);
}

uint64_t fp_fnv_u32(uint64_t h, uint32_t v) {
  uint8_t b[4];
  put_u32le(b, v);
  return fp_fnv(h, b, 4);
}

namespace {

// Canonical order: ledger, then the id as an unsigned little-endian 128-bit number, then currency.
bool fp_account_less(const AccountRecord& a, const AccountRecord& b) {
  uint32_t la = get_u32le(a.bytes + AccountRecord::LEDGER), lb = get_u32le(b.bytes + AccountRecord::LEDGER);
  if (la != lb) return la < lb;
  // The id is little-endian, so its upper eight bytes are compared before the lower eight.
  uint64_t ha = get_u64le(a.bytes + 8), hb = get_u64le(b.bytes + 8);
  if (ha != hb) return ha < hb;
  uint64_t lo_a = get_u64le(a.bytes), lo_b = get_u64le(b.bytes);
  if (lo_a != lo_b) return lo_a < lo_b;
  return get_u32le(a.bytes + AccountRecord::CURRENCY) < get_u32le(b.bytes + AccountRecord::CURRENCY);
}

uint64_t history_purge_floor(const LedgerEngine* engine) {
  return engine->segments != nullptr ? engine->segments->floor.load(std::memory_order_acquire) : 0;
}

uint64_t current_batch_seq(const LedgerEngine* engine) { return engine->published_batch_seq.load(); }

// Copies every account and sorts the copy canonically. false when the copy cannot be had.
bool copy_accounts(LedgerEngine* engine, std::vector<AccountRecord>* out) {
  uint32_t total = engine->accounts.live_count.load(std::memory_order_acquire);
  try {
    // Room for accounts created while we copy: the flatten stops at max.
    out->resize(size_t(total) + 64);
  } catch (...) {
    return false;
  }
  uint32_t n = ledger_account_dir_flatten(&engine->accounts, out->data(), uint32_t(out->size()));
  // Cuts the vector down to the rows really written, so that spare rows are neither sorted nor
  // hashed.
  out->resize(n);
  std::sort(out->begin(), out->end(), fp_account_less);
  return true;
}

}  // namespace

uint64_t engine_state_fingerprint(LedgerEngine* engine) {
  return engine_state_fingerprint_keep(engine, nullptr, nullptr);
}

// A null keep takes every account; otherwise accounts for which keep answers 0 are left out, and
// the count folded in covers only the kept ones. Returns 0 for a null engine or when the accounts
// cannot be copied.
uint64_t engine_state_fingerprint_keep(LedgerEngine* engine, StateFingerprintKeepFn keep, void* context) {
  if (engine == nullptr) return 0;
  uint64_t h;
  // An engine without accounts starts from its own seed and folds in no count, so it is hashed
  // differently from one whose accounts were all filtered out.
  if (engine->accounts.live_count.load(std::memory_order_acquire) == 0) {
    h = FP_SEED_EMPTY;
  } else {
    std::vector<AccountRecord> all;
    if (!copy_accounts(engine, &all)) return 0;
    h = FP_SEED;
    uint32_t kept = 0;
    for (const AccountRecord& r : all) {
      if (keep != nullptr && keep(&r, context) == 0) continue;
      // Bytes 28 to 31 are left out of the hash: this call takes 0 to 27 and the next one 32 to
      // 95.
      h = fp_fnv(h, r.bytes, 28);
      h = fp_fnv(h, r.bytes + 32, 64);
      kept++;
    }
    h = fp_fnv_u32(h, kept);
  }
  h = fp_fnv_u64(h, current_batch_seq(engine));
  uint64_t floor = history_purge_floor(engine);
  // Engines purged to different floors hash differently even when their accounts agree. A floor of
  // 0 adds nothing to the chain.
  if (floor != 0) h = fp_fnv_u64(h, floor);
  return h;
}

// Splits the account hash into four chains, so a mismatch can be narrowed to static fields, posted
// amounts, pending amounts or record seqs. The samples and the id buckets then help to find the
// accounts concerned. The result stays zeroed when the engine is null or the copy fails.
void engine_state_fingerprint_detail(LedgerEngine* engine, StateFingerprintDetail* detail) {
  if (detail == nullptr) return;
  memset(detail, 0, sizeof(*detail));
  if (engine == nullptr) return;
  std::vector<AccountRecord> all;
  if (!copy_accounts(engine, &all)) return;
  detail->static_chain = detail->posted = detail->pending = detail->seq = FP_SEED;
  for (const AccountRecord& r : all) {
    detail->static_chain = fp_fnv(fp_fnv(detail->static_chain, r.bytes, 28), r.bytes + 64, 16);
    detail->posted = fp_fnv(detail->posted, r.bytes + 32, 16);
    detail->pending = fp_fnv(detail->pending, r.bytes + 48, 16);
    detail->seq = fp_fnv(detail->seq, r.bytes + AccountRecord::RECORD_SEQ, 8);
    uint64_t record_seq = get_u64le(r.bytes + AccountRecord::RECORD_SEQ);
    if (detail->sample_count < FP_SAMPLE_MAX) {
      uint32_t i = detail->sample_count++;
      memcpy(detail->sample_ids[i], r.bytes, 16);
      detail->sample_credits_posted[i] = int64_t(get_u64le(r.bytes + AccountRecord::CREDITS_POSTED));
      detail->sample_debits_posted[i] = int64_t(get_u64le(r.bytes + AccountRecord::DEBITS_POSTED));
      detail->sample_seqs[i] = record_seq;
    }
    // The mask keeps the index in range, and it reaches every bucket only while FP_BUCKETS is a
    // power of two.
    uint64_t bucket = (get_u64le(r.bytes) ^ get_u64le(r.bytes + 8)) & (FP_BUCKETS - 1);
    detail->bucket_seq_sums[bucket] += record_seq;
    detail->bucket_counts[bucket]++;
    detail->account_count++;
  }
  detail->batch_seq = current_batch_seq(engine);
}

// Addition does not care about order, so accounts are visited slab by slab with one slab lock held
// at a time. With writers running, the slabs are therefore not read at one common moment.
void engine_state_digest(LedgerEngine* engine, StateDigest* digest) {
  if (digest == nullptr) return;
  memset(digest, 0, sizeof(*digest));
  if (engine == nullptr || engine->accounts.slabs == nullptr) return;
  AccountDirectory* dir = &engine->accounts;
  for (uint32_t s = 0; s < dir->slab_count; s++) {
    AccountSlab* slab = &dir->slabs[s];
    ledger_account_slab_lock(slab);
    for (uint32_t i = 0; slab->records != nullptr && i < slab->count; i++) {
      const AccountRecord* r = &slab->records[i];
      // Each field hash starts from the account's own first 24 bytes. Without that, two accounts
      // that swapped balances would leave the sums unchanged.
      uint64_t k = fp_fnv(FP_SEED, r->bytes, 24);
      digest->static_sum += fp_fnv(fp_fnv(k, r->bytes + 24, 4), r->bytes + 64, 16);
      digest->posted += fp_fnv(k, r->bytes + 32, 16);
      digest->pending += fp_fnv(k, r->bytes + 48, 16);
      digest->seq += fp_fnv(k, r->bytes + AccountRecord::RECORD_SEQ, 8);
      digest->account_count++;
    }
    ledger_account_slab_unlock(slab);
  }
}

// Returns the live account count and not the number of rows written, so a call with null rows
// serves to size the buffer. A smaller max gets the first rows in canonical order, and a count
// above max tells that some were left out.
uint32_t engine_state_seq_rows(LedgerEngine* engine, StateSeqRow* rows, uint32_t max) {
  if (engine == nullptr) return 0;
  uint32_t count = engine->accounts.live_count.load(std::memory_order_acquire);
  if (rows == nullptr || max == 0 || count == 0) return count;
  std::vector<AccountRecord> all;
  if (!copy_accounts(engine, &all)) return count;
  uint32_t n = uint32_t(std::min<size_t>(all.size(), max));
  for (uint32_t i = 0; i < n; i++) {
    const AccountRecord& r = all[i];
    StateSeqRow* row = &rows[i];
    memcpy(row->account_id, r.bytes, 16);
    row->record_seq = get_u64le(r.bytes + AccountRecord::RECORD_SEQ);
    row->debits_posted = int64_t(get_u64le(r.bytes + AccountRecord::DEBITS_POSTED));
    row->credits_posted = int64_t(get_u64le(r.bytes + AccountRecord::CREDITS_POSTED));
    row->debits_pending = int64_t(get_u64le(r.bytes + AccountRecord::DEBITS_PENDING));
    row->credits_pending = int64_t(get_u64le(r.bytes + AccountRecord::CREDITS_PENDING));
  }
  return count;
}

namespace {

struct TierRow {
  uint32_t ledger, currency, tier;
  int64_t sum;
};

void collect_tier(void* user, uint32_t ledger, uint32_t currency, uint32_t tier, int64_t sum) {
  // Zero sums are dropped, so a tier that went back to zero hashes like one that was never used.
  if (sum == 0) return;
  static_cast<std::vector<TierRow>*>(user)->push_back(TierRow{ledger, currency, tier, sum});
}

// Identity, status byte, phase and slot state of one live entry.
struct IdentityRow {
  uint8_t bytes[35];
};

// One open hold as it is hashed: its id, then the fields a hold's snapshot record carries at offsets 32..95
// (accounts), 132..139 (ledger, currency), 96..111 (amounts) and 140..145 (partition, flags, leg count), in
// that order. The stamps, the source id and the transaction id are left out.
constexpr size_t HOLD_ROW_BYTES = 32 + 64 + 8 + 16 + 6;
struct HoldRow {
  uint8_t bytes[HOLD_ROW_BYTES];
};

// The offsets must fill the row exactly: the last byte written is 125, and 32 + 64 + 8 + 16 + 6
// makes 126. The row is not cleared first, so a gap would put stray bytes into the hash.
HoldRow hold_row(const PendingCacheEntry* e) {
  HoldRow row;
  uint8_t* p = row.bytes;
  memcpy(p, e->transfer_id, 32);
  memcpy(p + 32, e->debit_account, 16);
  memcpy(p + 48, e->credit_account, 16);
  memcpy(p + 64, e->second_debit_account, 16);
  memcpy(p + 80, e->second_credit_account, 16);
  put_u32le(p + 96, e->ledger_id);
  put_u32le(p + 100, e->currency_id);
  put_u64le(p + 104, uint64_t(e->amount));
  put_u64le(p + 112, uint64_t(e->second_amount));
  put_u32le(p + 120, e->partition);
  p[124] = e->flags;
  p[125] = e->leg_count;
  return row;
}

// Copies the open holds under the index lock and sorts them by transfer id; room is made with the lock released
// (the index allocates nothing under it, nor do its walkers). false when the holds outgrow every try.
constexpr uint32_t HOLD_COPY_TRIES = 8;

bool copy_holds(LedgerEngine* engine, std::vector<HoldRow>* out) {
  uint64_t want = engine->pending.published_count.load(std::memory_order_acquire);
  for (uint32_t attempt = 0; attempt < HOLD_COPY_TRIES; attempt++) {
    // The spare room absorbs holds opened between reading the count and taking the lock.
    out->reserve(want + 64);
    pc_lock(engine);
    uint32_t live = pc_live_count_locked(engine);
    // Compared with the real capacity, so the pushes below cannot reallocate while the index lock
    // is held.
    if (live <= out->capacity()) {
      for (uint32_t i = 0; i < live; i++)
        out->push_back(hold_row(pc_live_at_locked(engine, i)));
      pc_unlock(engine);
      std::sort(out->begin(), out->end(),
                [](const HoldRow& a, const HoldRow& b) { return memcmp(a.bytes, b.bytes, 32) < 0; });
      return true;
    }
    pc_unlock(engine);
    // The next try sizes itself by the count just seen: a published count of 100 reserves 164, and
    // if 200 holds turn out to be live, the next try reserves 264.
    want = live;
  }
  return false;
}

}  // namespace

// Each section ends with its row count, which marks where one section stops and the next begins in
// the chain. A failed allocation or hold copy gives 0, so callers must take 0 as no result and not
// as a hash to compare.
uint64_t engine_apply_fingerprint(LedgerEngine* engine) {
  uint64_t h = engine_state_fingerprint(engine);
  if (h == 0) return 0;
  try {
    // 1. Tier sums that are not zero.
    std::vector<TierRow> groups;
    if (engine->tier_sums.initialised.load() != 0) tier_sum_foreach(&engine->tier_sums, collect_tier, &groups);
    // Sorted by ledger, currency and tier, so the order in which the table hands out its sums does
    // not reach the hash.
    std::sort(groups.begin(), groups.end(), [](const TierRow& a, const TierRow& b) {
      if (a.ledger != b.ledger) return a.ledger < b.ledger;
      if (a.currency != b.currency) return a.currency < b.currency;
      return a.tier < b.tier;
    });
    for (const TierRow& g : groups) {
      h = fp_fnv_u32(fp_fnv_u32(fp_fnv_u32(h, g.ledger), g.currency), g.tier);
      h = fp_fnv_u64(h, uint64_t(g.sum));
    }
    h = fp_fnv_u32(h, uint32_t(groups.size()));
    // 2. Open holds.
    std::vector<HoldRow> holds;
    if (!copy_holds(engine, &holds)) return 0;
    for (const HoldRow& row : holds)
      h = fp_fnv(h, row.bytes, sizeof(row.bytes));
    h = fp_fnv_u32(h, uint32_t(holds.size()));
    // 3. Live identities.
    std::vector<IdentityRow> rows;
    PartitionIndex* index = &engine->partition_index;
    if (index->slabs != nullptr) {
      uint64_t want = 0;
      for (uint32_t p = 0; p < index->partition_count; p++)
        want += index->slabs[p].live.load();
      rows.reserve(want);
      for (uint32_t p = 0; p < index->partition_count; p++) {
        PartitionSlab* slab = &index->slabs[p];
        partition_lock(slab);
        for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; s++) {
          const PartitionSprig* sprig = &slab->sprigs[s];
          for (uint32_t i = 0; sprig->table != nullptr && i < sprig->slots; i++) {
            const PartitionEntry* e = &sprig->table[i];
            // The room was reserved before any partition was locked. Stopping at want keeps the
            // push from allocating under a partition lock.
            if (e->state != PARTITION_SLOT_USED || rows.size() >= want) continue;
            IdentityRow row;
            memcpy(row.bytes, e->id, 32);
            row.bytes[32] = e->kind;
            row.bytes[33] = e->phase;
            row.bytes[34] = e->state;
            rows.push_back(row);
          }
        }
        partition_unlock(slab);
      }
    }
    // Slot positions are no part of the state being compared, so rows are put in id order before
    // they are chained.
    std::sort(rows.begin(), rows.end(),
              [](const IdentityRow& a, const IdentityRow& b) { return memcmp(a.bytes, b.bytes, 32) < 0; });
    for (const IdentityRow& row : rows)
      h = fp_fnv(h, row.bytes, sizeof(row.bytes));
    h = fp_fnv_u32(h, uint32_t(rows.size()));
  } catch (...) {
    return 0;
  }
  return h;
}

namespace {

// Calls fn(entry) for every live entry, one partition at a time under its lock.
template <typename Fn>
void each_live_entry(LedgerEngine* engine, Fn fn) {
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr) return;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; s++) {
      const PartitionSprig* sprig = &slab->sprigs[s];
      for (uint32_t i = 0; sprig->table != nullptr && i < sprig->slots; i++) {
        // fn runs with the partition lock held, so it must stay short and must not take a
        // partition lock itself.
        if (sprig->table[i].state == PARTITION_SLOT_USED) fn(sprig->table[i]);
      }
    }
    partition_unlock(slab);
  }
}

// Scatters the bits of a hash before it is added to a sum. Each step can be undone (xor with a
// right shift, multiplication by an odd constant), so different inputs stay different.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// Adds one hash per final entry over its id, phase, seq and result, so partition layout and slot
// order have no influence. Entries in other phases are neither hashed nor counted, and a null
// engine gives a sum and count of 0.
uint64_t engine_terminal_stamp_digest(LedgerEngine* engine, uint64_t* out_count) {
  uint64_t sum = 0, count = 0;
  if (engine != nullptr) {
    each_live_entry(engine, [&](const PartitionEntry& e) {
      if (e.phase < PHASE_POSTED || e.phase > PHASE_EXPIRED) return;
      uint64_t h = fp_fnv(FP_SEED, e.id, 32);
      h = fp_fnv(h, &e.phase, 1);
      h = fp_fnv_u64(h, e.seq);
      h = fp_fnv_u32(h, uint32_t(e.result));
      sum += h;
      count++;
    });
  }
  if (out_count != nullptr) *out_count = count;
  return sum;
}

void engine_identity_phase_digest(LedgerEngine* engine, uint64_t lo, uint64_t hi, IdentityPhaseDigest* out) {
  engine_identity_phase_digest_ex(engine, lo, hi, IDENTITY_DIGEST_DEFAULT_SHIFT, out);
}

void engine_identity_phase_digest_ex(LedgerEngine* engine, uint64_t lo, uint64_t hi, uint32_t shift,
                                     IdentityPhaseDigest* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  out->lo = lo;
  out->hi = hi;
  // A shift outside 1 to 40 falls back to the default, and the one really used is reported in
  // bucket_shift.
  uint32_t k = (shift >= 1 && shift <= 40) ? shift : IDENTITY_DIGEST_DEFAULT_SHIFT;
  out->bucket_shift = k;
  if (engine == nullptr) {
    // A floor equal to hi claims nothing in the window as fully resident.
    out->resident_floor = hi;
    return;
  }
  if (engine->partition_index.slabs == nullptr || lo >= hi) {
    out->resident_floor = engine_identity_digest_resident_floor(engine, hi);
    return;
  }
  // The window excludes lo and includes hi, so the first bucket is that of lo + 1. With k = 4, lo
  // = 15 and hi = 100, b_lo is 1 and b_hi is 6, which makes six buckets.
  uint64_t b_hi = hi >> k, b_lo = (lo + 1) >> k;
  // A window spanning more buckets than there is room for keeps the newest IDENTITY_DIGEST_BUCKETS
  // of them. Older entries still enter the totals but have no bucket. At exactly that many, both
  // branches give b_lo.
  uint64_t first = (b_hi - b_lo + 1 < IDENTITY_DIGEST_BUCKETS) ? b_lo : b_hi - (IDENTITY_DIGEST_BUCKETS - 1);
  out->first_bucket = first;
  out->bucket_count = uint32_t(b_hi - first + 1);
  each_live_entry(engine, [&](const PartitionEntry& e) {
    if (e.seq <= lo || e.seq > hi) return;
    uint64_t b = e.seq >> k;
    // Entries above hi were turned away already, so b - first stays below bucket_count.
    IdentityDigestBucket* bucket = b >= first ? &out->buckets[b - first] : nullptr;
    // In-flight entries are counted but kept out of the sum, so an identity caught between two
    // phases does not change it.
    if (e.phase >= PHASE_COMMITTING && e.phase <= PHASE_RESERVING) {
      out->in_flight++;
      if (bucket != nullptr) bucket->in_flight++;
      return;
    }
    uint64_t x = fp_fnv(FP_SEED, e.id, 32);
    x = fp_fnv(x, &e.phase, 1);
    x = fp_fnv(x, &e.kind, 1);
    x = fp_fnv_u64(x, e.seq);
    x = fp_fnv_u32(x, uint32_t(e.result));
    x = mix64(x);
    uint64_t pending = e.phase == PHASE_PENDING ? 1 : 0, expired = e.phase == PHASE_EXPIRED ? 1 : 0;
    out->sum += x;
    out->hashed++;
    out->pending += pending;
    out->expired += expired;
    if (bucket != nullptr) {
      bucket->sum += x;
      bucket->hashed++;
      bucket->pending += pending;
      bucket->expired += expired;
    }
  });
  // Read after the walk, so a floor that rose while the partitions were being visited still shows
  // in this result.
  out->resident_floor = engine_identity_digest_resident_floor(engine, hi);
}

// Gives the exclusive lower bound of a window ending at seq. A seq within the window length starts
// at 0 and does not wrap below it, and the purge floor lifts the bound further.
uint64_t engine_identity_phase_digest_lo(LedgerEngine* engine, uint64_t seq) {
  uint64_t lo = seq > IDENTITY_DIGEST_WINDOW ? seq - IDENTITY_DIGEST_WINDOW : 0;
  if (engine != nullptr) lo = std::max(lo, history_purge_floor(engine));
  return lo;
}

// Gives the seq up to which identities may be absent from memory: the largest of the purge floor,
// the seed floor and every partition's highest removed seq, capped at hi. Floors of 100, 250 and
// 400 give 400 for a hi of 1000, and 300 for a hi of 300.
uint64_t engine_identity_digest_resident_floor(LedgerEngine* engine, uint64_t hi) {
  if (engine == nullptr) return hi;
  // With a replay hole or a missing-identity latch set, the floors say nothing reliable about what
  // is resident, so the whole range up to hi is given up.
  if (engine->latches.replay_hole_seq.load() != 0 || engine->latches.dedup_missing_latched.load() != 0) return hi;
  uint64_t f = std::max(history_purge_floor(engine), engine->fingerprint.identity_seed_floor.load());
  PartitionIndex* index = &engine->partition_index;
  for (uint32_t p = 0; index->slabs != nullptr && p < index->partition_count; p++) {
    f = std::max(f, index->slabs[p].highest_removed_seq.load());
  }
  return std::min(hi, f);
}

// The floor only moves up. A failed exchange reloads cur, so a higher value stored by another
// thread ends the loop and stays; a seq of 0 is ignored.
void engine_identity_seed_floor_raise(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr || seq == 0) return;
  uint64_t cur = engine->fingerprint.identity_seed_floor.load();
  while (cur < seq && !engine->fingerprint.identity_seed_floor.compare_exchange_weak(cur, seq)) {
  }
}
