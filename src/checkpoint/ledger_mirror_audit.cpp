// The mirror state digest, the warm mirror's image and the content check against the cold build.
// Invariant: sets are summed, never chained, so insertion order never shows; a candidate one side lacks passes only
// when the live idempotency tier answers for it (a tier that cannot answer fails the check, never excuses it).
// Callers: the committed-WAL checkpoint; the digest also serves tests that compare a mirror with the live engine.
#include "checkpoint/ledger_mirror_audit.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "checkpoint/ledger_mirror_prune.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"


namespace {

constexpr uint64_t MIB = 1048576;
constexpr size_t CATALOG_FEATURE_MAX = 2048;

// Also lays down the one-byte tags that start the catalog hashes, so equal bytes in two kinds of
// record still give different sums.
uint64_t fnv_u8(uint64_t h, uint8_t v) { return fp_fnv(h, &v, 1); }

// A numeric range test: it holds only while the phase constants from PHASE_POSTED to PHASE_EXPIRED
// are all final ones. A new open phase numbered between them would become a prune candidate.
bool is_final_phase(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

// Whether a used entry enters the identity sums under keep_floor.
bool counted_in_pidx(const PartitionEntry* e, int64_t keep_floor) {
  // Without a floor, final entries count at any seq and only seq 0 is left out.
  if (keep_floor < 0) return e->seq != 0;
  // With a floor the sums cover exactly what is not a prune candidate, the same split the image
  // makes between its hashes and its candidates. At floor 100 a posted entry at 90 is left out,
  // while a posted one at 101 and an open one at 90 are counted. An entry at seq 0 is no
  // candidate, so here it is counted.
  return mirror_prune_candidate(e, keep_floor) == 0;
}

// Calls fn(partition, entry) for every used entry of one partition, under its lock.
template <typename Fn>
void each_used_in(PartitionIndex* index, uint32_t p, Fn fn) {
  // The caller checks index->slabs first; a partition or sprig without a table simply yields
  // nothing. fn runs with the partition lock held, so it must not take a partition lock or call
  // anything that may block. The entry pointer is good only inside fn: callers hash or copy what
  // they need.
  PartitionSlab* slab = &index->slabs[p];
  partition_lock(slab);
  for (uint32_t s = 0; slab->sprigs != nullptr && s < slab->sprig_count; s++) {
    const PartitionSprig* sprig = &slab->sprigs[s];
    for (uint32_t i = 0; sprig->table != nullptr && i < sprig->slots; i++) {
      if (sprig->table[i].state == PARTITION_SLOT_USED) fn(&sprig->table[i]);
    }
  }
  partition_unlock(slab);
}

// The half of a hold that says what is reserved: transfer id, accounts, amounts, partition, flags
// and legs. The stamp is left out and goes to hold_since, so a mismatch can be pinned on the
// reservation or on its stamp.
uint64_t hold_stable(const PendingCacheEntry* h) {
  uint64_t x = fp_fnv(FP_SEED, h->transfer_id, 32);
  x = fp_fnv(x, h->debit_account, 16);
  x = fp_fnv(x, h->credit_account, 16);
  x = fp_fnv(x, h->second_debit_account, 16);
  x = fp_fnv(x, h->second_credit_account, 16);
  x = fp_fnv_u32(x, h->ledger_id);
  x = fp_fnv_u32(x, h->currency_id);
  x = fp_fnv_u64(x, uint64_t(h->amount));
  x = fp_fnv_u64(x, uint64_t(h->second_amount));
  x = fp_fnv_u32(x, h->partition);
  x = fnv_u8(x, h->flags);
  return fnv_u8(x, h->leg_count);
}

// The other half: when the hold was stamped. The transfer id is mixed in because the results are
// summed: if hold A had stamp 5 and B stamp 7 on one side, and the reverse on the other, hashes of
// the stamps alone would give equal sums.
uint64_t hold_since(const PendingCacheEntry* h) {
  uint64_t x = fp_fnv(FP_SEED, h->transfer_id, 32);
  x = fp_fnv_u64(x, h->stamp_seq);
  return fp_fnv_u64(x, h->hlc);
}

// Copies the account directory; false when the copy cannot be had.
bool flatten_accounts(LedgerEngine* engine, std::vector<AccountRecord>* out) {
  // An engine without an account directory is a success with no accounts, not a failure.
  if (engine->accounts.slabs == nullptr) return true;
  uint32_t total = engine->accounts.live_count.load(std::memory_order_acquire);
  // A failed allocation becomes a false return here, so the callers can handle it as a result
  // rather than as an exception.
  try {
    out->resize(size_t(total) + 64);  // room for accounts created while the copy runs
  } catch (...) {
    return false;
  }
  uint32_t n = ledger_account_dir_flatten(&engine->accounts, out->data(), uint32_t(out->size()));
  // Cuts the vector down to the records really copied; the spare ones left at the end would
  // otherwise be hashed and counted as accounts.
  out->resize(n);
  return true;
}

// Values 10 and 11. Each record is hashed on its own and summed: a registry's storage order (the allow-list moves
// its last pair into a removed one's place) must not show. false when the buffers cannot be allocated.
bool digest_catalog(LedgerEngine* engine, uint64_t* catalog, uint64_t* bytes) {
  SnapshotRegistryCopies copies;
  if (snapshot_registry_copies_alloc(&copies) != 0) return false;
  snapshot_registry_copies_fill(engine, &copies);
  const LedgerRecord* ledgers = copies.ledgers;
  const SourceRecord* sources = copies.sources;
  const CurrencyRecord* currencies = copies.currencies;
  const SourceAllowPair* pairs = copies.allow;
  uint32_t nl = copies.ledger_count, ns = copies.source_count, nc = copies.currency_count, na = copies.allow_count;
  // Two sums over the same records: logical takes the fields picked below, raw takes the full
  // encoded form. A source or currency that differs only in an encoded field outside the picked
  // ones changes raw alone.
  uint64_t logical = 0, raw = 0;
  for (uint32_t i = 0; i < nl; i++) {
    uint8_t rec[LEDGER_RECORD_SIZE];
    ledger_record_encode(&ledgers[i], rec);
    // The tag is a capital letter for the logical sum and a small one for the raw sum. For a
    // ledger both hash the same encoded bytes, so the tag is all that tells the two values apart.
    logical += fp_fnv(fnv_u8(FP_SEED, 'L'), rec, LEDGER_RECORD_SIZE);
    raw += fp_fnv(fnv_u8(FP_SEED, 'l'), rec, LEDGER_RECORD_SIZE);
  }
  for (uint32_t i = 0; i < ns; i++) {
    const SourceRecord& r = sources[i];
    // A source's logical hash is its numeric code, alpha code and active flag; the rest of its
    // encoded record shows in raw only.
    uint64_t x = fp_fnv_u32(fnv_u8(FP_SEED, 'S'), r.numeric);
    x = fp_fnv(x, r.alpha, SOURCE_ALPHA_SIZE);
    logical += fnv_u8(x, r.active);
    uint8_t rec[SOURCE_RECORD_SIZE];
    source_record_encode(&r, rec);
    raw += fp_fnv(fnv_u8(FP_SEED, 's'), rec, SOURCE_RECORD_SIZE);
  }
  for (uint32_t i = 0; i < nc; i++) {
    const CurrencyRecord& r = currencies[i];
    uint64_t x = fp_fnv_u32(fnv_u8(FP_SEED, 'C'), r.numeric);
    x = fp_fnv(x, r.alpha, CURRENCY_ALPHA_SIZE);
    x = fnv_u8(fnv_u8(x, r.scale), r.active);
    logical += fp_fnv(x, r.name, CURRENCY_NAME_SIZE);
    uint8_t rec[CURRENCY_RECORD_SIZE];
    currency_record_encode(&r, rec);
    raw += fp_fnv(fnv_u8(FP_SEED, 'c'), rec, CURRENCY_RECORD_SIZE);
  }
  for (uint32_t i = 0; i < na; i++) {
    uint8_t rec[SOURCE_ALLOW_PAIR_SIZE];
    source_allow_pair_encode(&pairs[i], rec);
    // The allow pair is hashed as a unit, so the same ledgers and sources paired differently do
    // not add up to the same sum.
    logical += fp_fnv_u32(fp_fnv_u32(fnv_u8(FP_SEED, 'A'), pairs[i].ledger_id), pairs[i].numeric);
    raw += fp_fnv(fnv_u8(FP_SEED, 'a'), rec, SOURCE_ALLOW_PAIR_SIZE);
  }
  // Goes into the catalog value only, so a change in enforcement alone leaves the bytes value
  // equal. An engine without currency records counts as not enforced.
  uint32_t enforced = engine->currencies.records != nullptr && currency_directory_enforced(&engine->currencies) ? 1 : 0;
  // The counts are chained in a fixed order, unlike the records: 2 ledgers with 3 sources must not
  // look like 3 ledgers with 2 sources.
  uint64_t counts = fp_fnv_u32(fp_fnv_u32(fp_fnv_u32(fp_fnv_u32(FP_SEED, nl), ns), nc), na);
  *catalog = fp_fnv_u64(fp_fnv_u32(counts, enforced), logical);
  *bytes = fp_fnv_u64(counts, raw);
  return true;
}

// One chained hash, so the order of the steps is part of the value: purge floor, the zero length,
// the feature records, then the activated mask. Both sides of a comparison must be digested by the
// same sequence.
uint64_t digest_history(LedgerEngine* engine) {
  uint64_t h = fp_fnv_u64(FP_SEED, engine_idem_purge_floor(engine));
  // TODO: the encoded history coverage lands with history retention; until then no engine holds one and its
  // length is fed as 0.
  h = fp_fnv_u32(h, 0);
  uint8_t facts[CATALOG_FEATURE_MAX];
  size_t len = ledger_features_encode_records(&engine->features, facts, sizeof(facts));
  // The length goes in ahead of the bytes, so feature records of another length cannot run into
  // the mask that follows and read as the same input.
  h = fp_fnv_u32(h, uint32_t(len));
  h = fp_fnv(h, facts, len);
  return fp_fnv_u64(h, ledger_features_activated_mask(&engine->features));
}

}  // namespace

// Hashes an identity's id, seq, result, kind, phase, location and deadline. The fields are first
// written little-endian into small buffers, which keeps struct padding and host byte order out of
// the value. The slot state is not covered. The image, the digest and the comparison all use this
// hash, so a changed field list changes what each of them calls equal.
uint64_t mirror_pidx_entry_hash(const PartitionEntry* entry) {
  uint64_t h = fp_fnv(FP_SEED, entry->id, 32);
  // 14 bytes: 8 for seq, 4 for result, 1 each for kind and phase.
  uint8_t tail[14];
  put_u64le(tail, entry->seq);
  put_u32le(tail + 8, uint32_t(entry->result));
  tail[12] = entry->kind;
  tail[13] = entry->phase;
  h = fp_fnv(h, tail, sizeof(tail));
  uint8_t where[16];
  put_u64le(where, entry->location);
  put_u64le(where + 8, entry->deadline);
  return fp_fnv(h, where, sizeof(where));
}

// Says whether pruning may already have dropped this entry: it is final and its seq is at or below
// the floor. With floor 100, a posted entry at 100 gives 1; a posted one at 101, an open one at 50
// and an entry at seq 0 give 0.
int mirror_prune_candidate(const PartitionEntry* entry, int64_t keep_floor) {
  // The negative floor has to be ruled out before the cast: -1 as an unsigned number is the
  // largest value, and each final entry would pass as a candidate.
  if (keep_floor < 0 || entry->seq == 0 || entry->seq > uint64_t(keep_floor)) return 0;
  return is_final_phase(entry->phase) ? 1 : 0;
}

// The callback for tier_sum_foreach; user is the digest being filled. Hashes are added up, so the
// order in which groups are visited does not matter.
void mirror_tier_visit(void* user, uint32_t ledger_id, uint32_t currency_id, uint32_t tier, int64_t sum) {
  // A group whose sum went back to zero must equal a group that was never made, so zero sums add
  // neither a hash nor a group.
  if (sum == 0) return;
  MirrorStateDigest* d = static_cast<MirrorStateDigest*>(user);
  uint64_t h = fp_fnv_u32(fp_fnv_u32(fp_fnv_u32(FP_SEED, ledger_id), currency_id), tier);
  d->tier += fp_fnv_u64(h, uint64_t(sum));
  d->groups++;
}

// Fills the values that need neither the partition walk nor the pending lock. It adds to
// acct_meta, accounts, tier and groups, so the caller has to zero the digest first. The keep
// filter applies to accounts only: catalog, history and tier sums are taken whole.
void mirror_digest_rest(LedgerEngine* engine, MirrorStateDigest* out, StateFingerprintKeepFn keep, void* keep_arg) {
  std::vector<AccountRecord> accounts;
  if (flatten_accounts(engine, &accounts)) {
    for (const AccountRecord& r : accounts) {
      // A null filter keeps all accounts; otherwise a result of 0 drops the account from both the
      // sum and the count.
      if (keep != nullptr && keep(&r, keep_arg) == 0) continue;
      // Two stretches of 24 bytes are hashed, the start of the record and the part from CREATED_AT
      // on. A difference in the bytes outside them does not show in acct_meta.
      out->acct_meta += fp_fnv(fp_fnv(FP_SEED, r.bytes, 24), r.bytes + AccountRecord::CREATED_AT, 24);
      out->accounts++;
    }
  } else {
    out->acct_meta = 1;  // cannot be equal to a real sum by chance: no account was hashed
  }
  if (!digest_catalog(engine, &out->catalog, &out->bytes)) {
    out->catalog = 1;
    out->bytes = 0;
  }
  out->history = digest_history(engine);
  // Tier sums that were not initialised are not walked; tier and groups then stay 0.
  if (engine->tier_sums.initialised.load() != 0) tier_sum_foreach(&engine->tier_sums, mirror_tier_visit, out);
}

// Builds the digest of one engine, part by part and each under its own locks, so the values belong
// together only if the engine does not change meanwhile. keep_floor leaves prune candidates out of
// the identity sums; keep limits which accounts are counted.
void mirror_state_digest_above_keep(LedgerEngine* engine, MirrorStateDigest* out, int64_t keep_floor,
                                    StateFingerprintKeepFn keep, void* keep_arg) {
  if (out == nullptr) return;
  // Zeroed before the engine is looked at: a null engine leaves an all-zero digest, and the sums
  // below start from nothing.
  memset(out, 0, sizeof(*out));
  if (engine == nullptr) return;
  out->state_fp = engine_state_fingerprint_keep(engine, keep, keep_arg);
  PartitionIndex* index = &engine->partition_index;
  for (uint32_t p = 0; index->slabs != nullptr && p < index->partition_count; p++) {
    each_used_in(index, p, [&](const PartitionEntry* e) {
      if (!counted_in_pidx(e, keep_floor)) return;
      // Unsigned addition wraps and does not depend on order, so two indexes that filled their
      // slots in a different order give the same sum. The count beside it is compared as well.
      out->pidx += mirror_pidx_entry_hash(e);
      out->pidx_count++;
    });
  }
  if (engine->pending.chunks != nullptr || engine->pending.slots != nullptr) {
    // Held over the whole walk: positions 0 to live - 1 mean something only while no hold is added
    // or removed.
    pc_lock(engine);
    uint32_t live = pc_live_count_locked(engine);
    for (uint32_t i = 0; i < live; i++) {
      const PendingCacheEntry* h = pc_live_at_locked(engine, i);
      uint64_t stable = hold_stable(h), since = hold_since(h);
      // Ties the two halves of one hold together. The separate stable and since sums below do not
      // decide more; they show in the mismatch log which half moved.
      out->holds += fp_fnv_u64(stable, since);
      out->hold_count++;
      out->stable += stable;
      out->since += since;
    }
    pc_unlock(engine);
  }
  mirror_digest_rest(engine, out, keep, keep_arg);
}

// The unfiltered form: all accounts, and final identities at any seq.
void engine_mirror_state_digest(LedgerEngine* engine, MirrorStateDigest* out) {
  mirror_state_digest_above_keep(engine, out, MIRROR_NO_KEEP_FLOOR, nullptr, nullptr);
}

int audit_u64_cmp(const void* a, const void* b) {
  uint64_t x = *static_cast<const uint64_t*>(a), y = *static_cast<const uint64_t*>(b);
  // Compared, not subtracted: the difference of two 64-bit values does not fit the int that qsort
  // wants.
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Orders by hash in the same way as audit_u64_cmp. The merge in log_first_differing_identity walks
// rows sorted by this one beside hashes sorted by the other, and would report false differences if
// they disagreed.
int audit_hashed_cmp(const void* a, const void* b) {
  return audit_u64_cmp(&static_cast<const AuditHashedEntry*>(a)->hash, &static_cast<const AuditHashedEntry*>(b)->hash);
}

// Serves both the sort of the image's accounts and the binary search in audit_keep_account; the
// two must keep using one order, or accounts that are present would not be found.
int audit_key_cmp(const void* a, const void* b) {
  const AccountKey& x = static_cast<const WarmAuditAccountKey*>(a)->key;
  const AccountKey& y = static_cast<const WarmAuditAccountKey*>(b)->key;
  if (x.ledger != y.ledger) return x.ledger < y.ledger ? -1 : 1;
  if (x.currency != y.currency) return x.currency < y.currency ? -1 : 1;
  if (x.id_hi != y.id_hi) return x.id_hi < y.id_hi ? -1 : 1;
  if (x.id_lo != y.id_lo) return x.id_lo < y.id_lo ? -1 : 1;
  return 0;
}

// Looks at the 32-byte id alone, so a search probe needs no other field filled in.
int audit_cand_cmp(const void* a, const void* b) {
  return memcmp(static_cast<const WarmAuditCandidate*>(a)->entry.id,
                static_cast<const WarmAuditCandidate*>(b)->entry.id, 32);
}

// 1 when the image holds the account's key, else 0. Needs image->accounts sorted by audit_key_cmp.
// An image without accounts keeps none.
int audit_keep_account(const WarmAuditImage* image, const AccountRecord* account) {
  if (image == nullptr || account == nullptr || image->account_count == 0) return 0;
  WarmAuditAccountKey probe{};
  probe.key = acct_record_key(account);
  return bsearch(&probe, image->accounts, image->account_count, sizeof(WarmAuditAccountKey), audit_key_cmp) != nullptr
             ? 1
             : 0;
}

// Fits audit_keep_account to the keep callback's signature, with the image passed as the
// callback's argument.
int audit_keep_account_filter(const void* record, void* image) {
  return audit_keep_account(static_cast<const WarmAuditImage*>(image), static_cast<const AccountRecord*>(record));
}

// Judges a prune candidate that one side lacks: either something vouches for its absence, or it
// counts as a lost identity. The tier lookup may block, so call it with no partition lock held.
void audit_below_one_sided(LedgerEngine* live, const PartitionEntry* entry, AuditOneSided* counters) {
  counters->one_side++;
  PartitionEntry found{};
  // Without a live engine the result is 0, the same as not found, and the decision goes to
  // checkpoint_prune_special.
  int rc = live != nullptr ? dedup_store_lookup(live->dedup_store, entry->id, &found) : 0;
  bool vouched;
  // An older tier record does not answer for a newer entry: for an entry at seq 90, a tier record
  // at 95 vouches, while one at 80 falls through to the special case below.
  if (rc == 1 && found.seq >= entry->seq) {
    vouched = true;
  } else if (rc < 0) {
    // A tier that cannot answer vouches for nothing: counting it vouched would let a lost identity pass the check.
    vouched = false;
  } else {
    vouched = checkpoint_prune_special(live, entry) != 0;
  }
  if (vouched) {
    counters->vouched++;
    return;
  }
  counters->unvouched++;
  // One example per side is kept for the log, the first found. The slot may already hold a
  // candidate that both sides had but that differed.
  if (counters->have_first != 0) return;
  counters->have_first = 1;
  counters->first = *entry;
  counters->first_other_present = 0;
  snprintf(counters->first_reason, sizeof(counters->first_reason), "unvouched");
}

// Writes one line of AUDIT_DIFF_TEXT_SIZE bytes at most about one identity and its counterpart.
// The labels do not follow the field names: idx prints the entry's result field, and result prints
// its kind.
void audit_pidx_diff_str(const char* side, const char* other, const AuditPidxPair* pair, char* out) {
  const PartitionEntry& s = pair->side;
  // The first 8 bytes of the id as 16 hex digits, plus the terminator.
  char hex[17];
  for (int i = 0; i < 8; i++)
    snprintf(hex + 2 * i, 3, "%02x", s.id[i]);
  int n =
      snprintf(out, AUDIT_DIFF_TEXT_SIZE, "%s digest %s.. seq %llu idx %u phase %u result %u expiry %llu loc %llu; %s ",
               side, hex, (unsigned long long)s.seq, unsigned(s.result), unsigned(s.phase), unsigned(s.kind),
               (unsigned long long)s.deadline, (unsigned long long)s.location, other);
  // snprintf returns the length it wanted, so after a cut-off text out + n would lie past the
  // buffer. The truncated first half is then left as it is.
  if (n < 0 || size_t(n) >= AUDIT_DIFF_TEXT_SIZE) return;
  char* rest = out + n;
  size_t room = AUDIT_DIFF_TEXT_SIZE - size_t(n);
  if (pair->other_present == 0) {
    snprintf(rest, room, "lacks it");
    return;
  }
  const PartitionEntry& o = pair->other;
  // Equal hashes mean the other side holds the same entry, so the text must not claim a
  // difference.
  bool differs = mirror_pidx_entry_hash(&s) != mirror_pidx_entry_hash(&o);
  snprintf(rest, room, "%s: state %u seq %llu idx %u phase %u result %u expiry %llu loc %llu",
           differs ? "differs" : "holds it uncompared", unsigned(o.state), (unsigned long long)o.seq,
           unsigned(o.result), unsigned(o.phase), unsigned(o.kind), (unsigned long long)o.deadline,
           (unsigned long long)o.location);
}

// Accepts a half-built image: the struct starts zeroed, so arrays not yet allocated are null and
// free ignores them.
void warm_audit_image_free(WarmAuditImage* image) {
  if (image == nullptr) return;
  free(image->offsets);
  free(image->hashes);
  free(image->candidates);
  free(image->accounts);
  free(image);
}

// Condenses the warm mirror into what the later comparison needs, so that the mirror can be freed
// before the cold build. Entries that pruning cannot have touched become hashes sorted within
// their partition; prune candidates are kept whole, since they may have to be judged one by one.
// The caller owns the result and frees it with warm_audit_image_free. Null means no warm mirror,
// or no memory, which also counts a skip.
WarmAuditImage* checkpoint_warm_audit_image(LedgerEngine* live, LedgerEngine* warm, uint64_t seq, uint64_t coverage_seq,
                                            int64_t d1_durable_seq) {
  if (warm == nullptr) return nullptr;
  WarmAuditImage* image = static_cast<WarmAuditImage*>(calloc(1, sizeof(WarmAuditImage)));
  uint64_t identities = 0;
  bool ok = image != nullptr;
  if (ok) {
    image->seq = seq;
    image->coverage_seq = coverage_seq;
    image->d1_durable_seq = d1_durable_seq;
    // Only identities at or below both bounds may be missing on one side with good reason. With
    // seq 500 and coverage 300 the floor is 300; with coverage 0 it is 0 and there are no
    // candidates, so all identities are compared exactly.
    image->keep_floor = int64_t(std::min(seq, coverage_seq));
    // Unfiltered on accounts: the warm mirror's own set is the reference, and the cold digest is
    // later narrowed to it.
    mirror_state_digest_above_keep(warm, &image->digest, image->keep_floor, nullptr, nullptr);
    PartitionIndex* index = &warm->partition_index;
    uint32_t P = index->slabs != nullptr ? index->partition_count : 0;
    image->partition_count = P;
    // Count first, then fill within the counts: the mirror is idle on the checkpoint's thread, and the bounds keep
    // a change in between from writing past the arrays.
    std::vector<uint64_t> per(P, 0);
    uint64_t candidates = 0;
    for (uint32_t p = 0; p < P; p++) {
      each_used_in(index, p, [&](const PartitionEntry* e) {
        if (mirror_prune_candidate(e, image->keep_floor)) {
          candidates++;
        } else {
          per[p]++;
        }
      });
    }
    for (uint64_t c : per)
      identities += c;
    identities += candidates;
    // One more than the partitions, so that partition p's hashes lie from offsets[p] up to
    // offsets[p + 1]. Counts of 3, 0 and 2 give offsets 0, 3, 3, 5.
    image->offsets = static_cast<uint64_t*>(calloc(size_t(P) + 1, sizeof(uint64_t)));
    // At least one element, because malloc(0) may return null and would be taken for a lack of
    // memory.
    image->hashes = static_cast<uint64_t*>(malloc(std::max<uint64_t>(identities - candidates, 1) * sizeof(uint64_t)));
    image->candidates =
        static_cast<WarmAuditCandidate*>(calloc(std::max<uint64_t>(candidates, 1), sizeof(WarmAuditCandidate)));
    ok = image->offsets != nullptr && image->hashes != nullptr && image->candidates != nullptr;
    for (uint32_t p = 0; ok && p < P; p++) {
      uint64_t begin = image->offsets[p], end = begin;
      each_used_in(index, p, [&](const PartitionEntry* e) {
        if (mirror_prune_candidate(e, image->keep_floor)) {
          if (image->candidate_count < candidates) {
            WarmAuditCandidate* c = &image->candidates[image->candidate_count++];
            c->entry = *e;
            c->partition = p;
          }
        } else if (end - begin < per[p]) {
          image->hashes[end++] = mirror_pidx_entry_hash(e);
        }
      });
      // Sorted within the partition, not across the array: log_first_differing_identity merges
      // partition by partition.
      qsort(image->hashes + begin, size_t(end - begin), sizeof(uint64_t), audit_u64_cmp);
      // Uses the number of hashes really written, not the number counted, so the ranges stay
      // gapless even if the second walk finds fewer.
      image->offsets[p + 1] = end;
    }
    if (ok) {
      image->hash_count = image->offsets[P];
      // Candidates are sorted by id over all partitions, because the comparison searches them
      // without using the partition.
      qsort(image->candidates, size_t(image->candidate_count), sizeof(WarmAuditCandidate), audit_cand_cmp);
      std::vector<AccountRecord> accounts;
      ok = flatten_accounts(warm, &accounts);
      if (ok) {
        image->accounts = static_cast<WarmAuditAccountKey*>(
            calloc(std::max<size_t>(accounts.size(), 1), sizeof(WarmAuditAccountKey)));
        ok = image->accounts != nullptr;
      }
      if (ok) {
        for (const AccountRecord& r : accounts)
          image->accounts[image->account_count++].key = acct_record_key(&r);
        qsort(image->accounts, image->account_count, sizeof(WarmAuditAccountKey), audit_key_cmp);
        // A size estimate in 8-byte words, used for the logs: one per hash and per partition, 9
        // per candidate, 4 per account and 32 more. With 1000 hashes, 16 partitions, 10 candidates
        // and 100 accounts that is 1538 words, or 12304 bytes.
        image->size_bytes =
            (image->hash_count + P + 9 * image->candidate_count + 4 * uint64_t(image->account_count) + 32) * 8;
      }
    }
  }
  if (ok) return image;
  warm_audit_image_free(image);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_audit_skipped",
                     "[checkpoint] warm-mirror content check at seq %llu skipped: no memory for its image (%llu "
                     "identities)\n",
                     (unsigned long long)seq, (unsigned long long)identities);
  if (live != nullptr) live->warm_audit->skipped_total.fetch_add(1);
  return nullptr;
}

void checkpoint_warm_audit_log_start(const WarmAuditImage* image, uint64_t anon_before_mib, uint64_t anon_after_mib) {
  if (image == nullptr) return;
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_audit_start",
                     "[checkpoint] periodic cold checkpoint: the warm mirror at seq %llu was imaged (%llu MiB: %llu "
                     "identity hashes, %llu prune candidates, %u accounts) and freed (anon %llu -> %llu MiB) before "
                     "the cold build it is compared with\n",
                     (unsigned long long)image->seq, (unsigned long long)(image->size_bytes / MIB),
                     (unsigned long long)image->hash_count, (unsigned long long)image->candidate_count,
                     image->account_count, (unsigned long long)anon_before_mib, (unsigned long long)anon_after_mib);
}

// Returns 1, and counts a skip, when the cold build will not pass through the image's seq. Both
// ends belong to the range: for 100..200 an image at 100 or 200 can be compared, one at 99 or 201
// cannot.
int checkpoint_warm_audit_outside(LedgerEngine* live, uint64_t image_seq, uint64_t base, uint64_t target) {
  if (image_seq >= base && image_seq <= target) return 0;
  if (live != nullptr) live->warm_audit->skipped_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_audit_skipped",
                     "[checkpoint] warm-mirror content check skipped: its seq %llu is outside this cold build's range "
                     "%llu..%llu\n",
                     (unsigned long long)image_seq, (unsigned long long)base, (unsigned long long)target);
  return 1;
}

void checkpoint_warm_audit_skip_stopped(LedgerEngine* live, uint64_t stopped_at, uint64_t image_seq) {
  // Counted as a skip, not a mismatch: a build that never reached the image's seq says nothing
  // about the warm mirror, so the latch is left alone.
  if (live != nullptr) live->warm_audit->skipped_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_audit_skipped",
                     "[checkpoint] warm-mirror content check skipped: the cold build stopped at %llu on its way to "
                     "the warm mirror's seq %llu\n",
                     (unsigned long long)stopped_at, (unsigned long long)image_seq);
}

void checkpoint_warm_audit_skip_merge(LedgerEngine* live, uint64_t image_seq) {
  // As above, a failed merge proves nothing against the warm mirror and only the skip counter
  // moves.
  if (live != nullptr) live->warm_audit->skipped_total.fetch_add(1);
  ledger_log_message(LOG_LEVEL_WARN, "storage", "checkpoint_warm_audit_skipped",
                     "[checkpoint] warm-mirror content check at seq %llu skipped: merging accounts failed\n",
                     (unsigned long long)image_seq);
}

namespace {

// One flag per compared group, true when the sides differ. The check passes only when all of them
// are false.
struct DigestParts {
  bool state, identities, holds, meta, catalog, bytes, history, tier;
};

// Takes the differ flag, so true prints DIFFER.
const char* eq(bool differ) { return differ ? "DIFFER" : "equal"; }

// Step 10: the first identity hash only one side has, per partition in order.
void log_first_differing_identity(const WarmAuditImage* image, LedgerEngine* cold) {
  // These texts stand when the search ends without a find on that side.
  char warm_text[AUDIT_DIFF_TEXT_SIZE] = "none in warm";
  char cold_text[AUDIT_DIFF_TEXT_SIZE] = "none in cold";
  bool warm_found = false, cold_found = false;
  PartitionIndex* index = &cold->partition_index;
  std::vector<AuditHashedEntry> rows;
  // Both sides are walked under the same partition number, so the caller must have checked that
  // the partition counts match. The search stops once each side has shown one example.
  for (uint32_t p = 0; p < image->partition_count && !(warm_found && cold_found); p++) {
    rows.clear();
    try {
      each_used_in(index, p, [&](const PartitionEntry* e) {
        // The filter has to match the one behind the image's hashes; without it each prune
        // candidate in the cold index would be reported as a difference.
        if (counted_in_pidx(e, image->keep_floor)) rows.push_back(AuditHashedEntry{mirror_pidx_entry_hash(e), *e});
      });
    } catch (...) {
      break;  // no memory for the search: the mismatch itself is already logged
    }
    if (!rows.empty()) qsort(rows.data(), rows.size(), sizeof(AuditHashedEntry), audit_hashed_cmp);
    const uint64_t* w = image->hashes + image->offsets[p];
    size_t wn = size_t(image->offsets[p + 1] - image->offsets[p]), wi = 0, ci = 0;
    // A merge of two sorted lists: the smaller head has no partner on the other side, equal heads
    // advance together. Warm 5, 9 against cold 5, 7, 9 passes 5, then reports 7 as cold only. An
    // identity held by both with one changed field has two hashes, so it can show up on both
    // sides.
    while ((wi < wn || ci < rows.size()) && !(warm_found && cold_found)) {
      if (ci >= rows.size() || (wi < wn && w[wi] < rows[ci].hash)) {
        if (!warm_found) {
          warm_found = true;
          snprintf(warm_text, sizeof(warm_text),
                   "warm entry hash %016llx in partition %u (its fields are not kept: the warm mirror was freed "
                   "before the cold build); cold lacks it",
                   (unsigned long long)w[wi], p);
        }
        wi++;
      } else if (wi >= wn || rows[ci].hash < w[wi]) {
        if (!cold_found) {
          cold_found = true;
          // Zeroed, so other_present is 0 and the text ends with the warm side lacking the entry.
          AuditPidxPair pair{};
          pair.side = rows[ci].entry;
          audit_pidx_diff_str("cold", "warm", &pair, cold_text);
        }
        ci++;
      } else {
        wi++;
        ci++;
      }
    }
  }
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_warm_audit_first_key",
                     "[checkpoint] content check at seq %llu, first differing identity: %s | %s\n",
                     (unsigned long long)image->seq, warm_text, cold_text);
}

}  // namespace

// Returns 0 when the warm image matches the cold build and 1 when it does not; a null argument
// also gives 1, with no counter moved. Digests are compared first hand, and prune candidates,
// which the digests leave out, are looked up one by one in both directions. The first mismatch
// latches the warm mirror off.
int checkpoint_warm_audit_compare(LedgerEngine* live, const WarmAuditImage* image, LedgerEngine* cold) {
  if (live == nullptr || image == nullptr || cold == nullptr) return 1;
  const int64_t K = image->keep_floor;
  MirrorStateDigest cd;
  // Uses the image's floor and accounts, so that both digests cover the same ground; with another
  // floor the identity sums would differ even for equal mirrors. The cast only fits the callback's
  // argument type: the filter reads the image.
  mirror_state_digest_above_keep(cold, &cd, K, audit_keep_account_filter, const_cast<WarmAuditImage*>(image));
  const MirrorStateDigest& wd = image->digest;
  AuditOneSided warm_side{}, cold_side{};
  PartitionIndex* index = &cold->partition_index;
  bool same_p = index->slabs != nullptr && index->partition_count == image->partition_count;
  {
    // Warm candidates: looked up in the cold index under their partition's lock, judged with it released (the
    // tier lookup may block). With another partition count the cold side's own partition of the identity is
    // asked: skipping them would let a candidate the cold build lost pass unjudged.
    for (uint64_t i = 0; i < image->candidate_count; i++) {
      const WarmAuditCandidate& c = image->candidates[i];
      PartitionEntry there{};
      bool present = false;
      // The image's partition number means nothing under another partition count, so it is then
      // worked out again from the id.
      uint32_t partition = same_p ? c.partition : partition_id_from_digest(c.entry.id, index->partition_count);
      if (index->slabs != nullptr && partition < index->partition_count) {
        PartitionSlab* slab = &index->slabs[partition];
        partition_lock(slab);
        const PartitionEntry* e = partition_probe(index, c.entry.id, partition);
        // The probe's answer is taken only if the slot is in use and holds this very id. The entry
        // is copied because the pointer is not valid once the lock is released.
        if (e != nullptr && e->state == PARTITION_SLOT_USED && memcmp(e->id, c.entry.id, 32) == 0) {
          there = *e;
          present = true;
        }
        partition_unlock(slab);
      }
      if (!present) {
        audit_below_one_sided(live, &c.entry, &warm_side);
        continue;
      }
      // Counts all candidates present on both sides, those that differ included; differ is a part
      // of it.
      warm_side.kept_both++;
      if (mirror_pidx_entry_hash(&there) == mirror_pidx_entry_hash(&c.entry)) continue;
      warm_side.differ++;
      // Shares its slot with the first unvouched candidate, so the log shows whichever came first
      // in id order.
      if (warm_side.have_first == 0) {
        warm_side.have_first = 1;
        warm_side.first = c.entry;
        warm_side.first_other = there;
        warm_side.first_other_present = 1;
        snprintf(warm_side.first_reason, sizeof(warm_side.first_reason), "differs");
      }
    }
  }
  // Cold candidates the warm side did not keep.
  std::vector<PartitionEntry> cold_only;
  uint64_t cold_candidates = 0;
  bool cold_walk_ok = true;
  for (uint32_t p = 0; index->slabs != nullptr && p < index->partition_count && cold_walk_ok; p++) {
    try {
      each_used_in(index, p, [&](const PartitionEntry* e) {
        if (!mirror_prune_candidate(e, K)) return;
        cold_candidates++;
        WarmAuditCandidate probe{};
        // The id is all that audit_cand_cmp reads, so the rest of the probe stays zero.
        memcpy(probe.entry.id, e->id, 32);
        if (bsearch(&probe, image->candidates, size_t(image->candidate_count), sizeof(WarmAuditCandidate),
                    audit_cand_cmp) == nullptr) {
          // Copied for later: this runs under the partition lock, and audit_below_one_sided may
          // block on the tier.
          cold_only.push_back(*e);
        }
      });
    } catch (...) {
      cold_walk_ok = false;
    }
  }
  for (const PartitionEntry& e : cold_only)
    audit_below_one_sided(live, &e, &cold_side);
  if (!cold_walk_ok) {
    // Not judged is not vouched.
    cold_side.unvouched++;
  }

  CheckpointWarmAuditState& st = *live->warm_audit;
  st.audit_total.fetch_add(1);
  DigestParts d{};
  d.state = wd.state_fp != cd.state_fp;
  // The sums and counts cover only identities that are not candidates. Without the three side
  // counters, a candidate that was changed or lost would pass unseen.
  d.identities = wd.pidx != cd.pidx || wd.pidx_count != cd.pidx_count || warm_side.differ != 0 ||
                 warm_side.unvouched != 0 || cold_side.unvouched != 0;
  d.holds = wd.holds != cd.holds || wd.hold_count != cd.hold_count || wd.stable != cd.stable || wd.since != cd.since;
  d.meta = wd.acct_meta != cd.acct_meta || wd.accounts != cd.accounts;
  d.catalog = wd.catalog != cd.catalog;
  d.bytes = wd.bytes != cd.bytes;
  d.history = wd.history != cd.history;
  // groups is compared beside the sum, as are the other counts.
  d.tier = wd.tier != cd.tier || wd.groups != cd.groups;
  bool pass = !(d.state || d.identities || d.holds || d.meta || d.catalog || d.bytes || d.history || d.tier);
  if (pass) {
    ledger_log_message(LOG_LEVEL_INFO, "storage", "checkpoint_warm_audit_ok",
                       "[checkpoint] the warm mirror matched the cold build at seq %llu (%llu identities compared "
                       "exactly; at or below coverage %llu: %llu kept by both and equal, %llu/%llu on one side only, "
                       "vouched for by the tier; %llu holds, %llu accounts; image %llu MiB)\n",
                       (unsigned long long)image->seq, (unsigned long long)cd.pidx_count, (unsigned long long)K,
                       (unsigned long long)warm_side.kept_both, (unsigned long long)warm_side.one_side,
                       (unsigned long long)cold_side.one_side, (unsigned long long)cd.hold_count,
                       (unsigned long long)cd.accounts, (unsigned long long)(image->size_bytes / MIB));
    return 0;
  }

  st.mismatch_total.fetch_add(1);
  char reason[WARM_AUDIT_REASON_SIZE];
  // Each differing group adds its word and a space: with balances and holds wrong the text is
  // "balances/cursor holds differing from the cold build". Catalog and bytes share the word
  // directories.
  snprintf(reason, sizeof(reason), "%s%s%s%s%s%s%sdiffering from the cold build", d.state ? "balances/cursor " : "",
           d.identities ? "identities " : "", d.holds ? "holds " : "", d.meta ? "account-metadata " : "",
           (d.catalog || d.bytes) ? "directories " : "", d.history ? "history/features " : "",
           d.tier ? "tier-sums " : "");
  // The first mismatch keeps the latch: later ones still count and log, but do not overwrite the
  // stored reason, seq and time.
  if (st.warm_disabled.load() == 0) {
    // The reason is written before the latch is raised; readers look at it only once the latch is set.
    memcpy(st.reason, reason, sizeof(reason));
    st.disabled_seq.store(image->seq);
    st.disabled_at_ns.store(ledger_mono_ns());
    st.notice_at_ns.store(0);
    // The release store makes the reason and the fields above visible to a reader that loads the
    // flag with acquire and finds it set. It has to stay the last store of the block.
    st.warm_disabled.store(1, std::memory_order_release);
  }
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_warm_audit_mismatch",
                     "[checkpoint] the warm mirror DIVERGED from the cold build at seq %llu: balances/cursor %s, "
                     "identities %s (%llu vs %llu), holds %s (%llu vs %llu), account metadata %s, directories %s/%s "
                     "bytes, history/features %s, tier sums %s. Checkpoints published from the warm mirror since the "
                     "last cold one may be wrong; this one is built cold, and the warm mirror stays off until "
                     "restart\n",
                     (unsigned long long)image->seq, eq(d.state), eq(d.identities), (unsigned long long)wd.pidx_count,
                     (unsigned long long)cd.pidx_count, eq(d.holds), (unsigned long long)wd.hold_count,
                     (unsigned long long)cd.hold_count, eq(d.meta), eq(d.catalog), eq(d.bytes), eq(d.history),
                     eq(d.tier));
  typedef unsigned long long ull;
  ledger_log_message(
      LOG_LEVEL_ERROR, "storage", "checkpoint_warm_audit_mismatch_detail",
      "[checkpoint] content check at seq %llu, bounds read once: coverage %llu (compared above %llu), D1 durable "
      "%llu; warm/cold: state_fp %016llx/%016llx pidx %016llx/%016llx (%llu/%llu; prune candidates %llu/%llu: kept "
      "by both %llu, differ %llu, one side only %llu/%llu, unvouched %llu/%llu) holds %016llx/%016llx stable "
      "%016llx/%016llx since %016llx/%016llx acct_meta %016llx/%016llx accounts %llu/%llu catalog %016llx/%016llx "
      "bytes %016llx/%016llx history %016llx/%016llx tier %016llx/%016llx groups %llu/%llu\n",
      ull(image->seq), ull(image->coverage_seq), ull(K), ull(image->d1_durable_seq < 0 ? 0 : image->d1_durable_seq),
      ull(wd.state_fp), ull(cd.state_fp), ull(wd.pidx), ull(cd.pidx), ull(wd.pidx_count), ull(cd.pidx_count),
      ull(image->candidate_count), ull(cold_candidates), ull(warm_side.kept_both), ull(warm_side.differ),
      ull(warm_side.one_side), ull(cold_side.one_side), ull(warm_side.unvouched), ull(cold_side.unvouched),
      ull(wd.holds), ull(cd.holds), ull(wd.stable), ull(cd.stable), ull(wd.since), ull(cd.since), ull(wd.acct_meta),
      ull(cd.acct_meta), ull(wd.accounts), ull(cd.accounts), ull(wd.catalog), ull(cd.catalog), ull(wd.bytes),
      ull(cd.bytes), ull(wd.history), ull(cd.history), ull(wd.tier), ull(cd.tier), ull(wd.groups), ull(cd.groups));
  // Needs equal partition counts, because the image's hash ranges are cut by the warm mirror's
  // partitions.
  if (d.identities && same_p) log_first_differing_identity(image, cold);
  // One candidate is logged, and the warm side's goes first when both sides have one.
  const AuditOneSided* wrong =
      warm_side.have_first != 0 ? &warm_side : (cold_side.have_first != 0 ? &cold_side : nullptr);
  if (wrong != nullptr) {
    AuditPidxPair pair{};
    pair.side = wrong->first;
    pair.other = wrong->first_other;
    pair.other_present = wrong->first_other_present;
    char text[AUDIT_DIFF_TEXT_SIZE];
    bool warm_first = wrong == &warm_side;
    audit_pidx_diff_str(warm_first ? "warm" : "cold", warm_first ? "cold" : "warm", &pair, text);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "checkpoint_warm_audit_first_key",
                       "[checkpoint] content check at seq %llu, first prune candidate at or below coverage %llu that "
                       "is wrong (%s): %s\n",
                       ull(image->seq), ull(K), wrong->first_reason, text);
  }
  return 1;
}

// Compares a mirror with the running engine. -1 means no comparison was possible, 0 that the two
// do not both stand at mirror_applied_seq, and 1 that it ran; 1 does not mean equal, the findings
// are in out. Identities are walked from the live side, so one that only the mirror has shows in
// the digests alone.
int mirror_audit_vs_live(LedgerEngine* live, LedgerEngine* mirror, uint64_t mirror_applied_seq, MirrorVsLive* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (live == nullptr || mirror == nullptr) return -1;
  PartitionIndex* li = &live->partition_index;
  PartitionIndex* mi = &mirror->partition_index;
  // Equal partition counts are required because each live partition is probed in the mirror under
  // the same number.
  if (li->slabs == nullptr || mi->slabs == nullptr || li->partition_count != mi->partition_count) return -1;
  if (live->published_batch_seq.load() != mirror_applied_seq ||
      mirror->published_batch_seq.load() != mirror_applied_seq) {
    return 0;
  }
  engine_mirror_state_digest(live, &out->live);
  engine_mirror_state_digest(mirror, &out->mirror);
  // Reads both digests as arrays of 64-bit words and counts the unequal ones, so the digest has to
  // stay made of 8-byte values. Both were zeroed before filling.
  const uint64_t* a = reinterpret_cast<const uint64_t*>(&out->live);
  const uint64_t* b = reinterpret_cast<const uint64_t*>(&out->mirror);
  for (size_t i = 0; i < sizeof(MirrorStateDigest) / 8; i++)
    out->digest_values_differing += a[i] != b[i] ? 1 : 0;
  // Without a tier the coverage is 0, so no missing identity with a real seq is excused.
  uint64_t coverage = live->dedup_store != nullptr ? dedup_store_coverage_seq(live->dedup_store) : 0;
  std::vector<PartitionEntry> rows;
  for (uint32_t p = 0; p < li->partition_count; p++) {
    // The live partition is copied first so that no two partition locks are ever held together.
    rows.clear();
    try {
      each_used_in(li, p, [&](const PartitionEntry* e) { rows.push_back(*e); });
    } catch (...) {
      return -1;
    }
    for (const PartitionEntry& e : rows) {
      PartitionEntry there{};
      bool present = false;
      PartitionSlab* slab = &mi->slabs[p];
      partition_lock(slab);
      // Looked up under the mirror's lock and copied out; the comparison below runs with the lock
      // released.
      const PartitionEntry* m = partition_probe(mi, e.id, p);
      if (m != nullptr && m->state == PARTITION_SLOT_USED && memcmp(m->id, e.id, 32) == 0) {
        there = *m;
        present = true;
      }
      partition_unlock(slab);
      if (!present) {
        // With coverage 300, an identity at seq 300 may be absent, while one at 301 counts as
        // missing.
        if (e.seq <= coverage) continue;  // the mirror may have pruned what the tier holds
        out->identities_missing++;
        // Only the first finding is put into words, whether missing or differing; the counters
        // carry the rest.
        if (out->first[0] == 0) {
          snprintf(out->first, sizeof(out->first), "live identity at seq %llu (cov %llu) missing from the mirror",
                   (unsigned long long)e.seq, (unsigned long long)coverage);
        }
        continue;
      }
      // Only kind and phase decide here. A differing seq, location or deadline does not count as a
      // differing identity, though it still changes the pidx value of the digests.
      if (there.kind == e.kind && there.phase == e.phase) continue;
      out->identities_differing++;
      if (out->first[0] == 0) {
        snprintf(out->first, sizeof(out->first), "pidx result/phase mirror %u/%u live %u/%u", unsigned(there.kind),
                 unsigned(there.phase), unsigned(e.kind), unsigned(e.phase));
      }
    }
  }
  return 1;
}
