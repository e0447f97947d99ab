// State fingerprints and digests: equal state (accounts, open holds) gives equal hashes whatever order it arrived
// in, a differing amount or transaction id changes the hashes that cover it, and the identity digest's window,
// shift and floors.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine_test_support.h"
#include "transfer_test_support.h"

namespace {

using enginetest::EngineFixture;
using xfertest::TransferEngine;

// The chains these tests expect for the state fingerprint end with eight zero bytes, hashed here
// onto whatever came before.
uint64_t fnv_zero8(uint64_t seed) {
  uint8_t zero[8] = {};
  return fp_fnv(seed, zero, 8);
}

TEST(StateFingerprint, EmptyEngineUsesTheEmptySeedAndOneAccountTheChain) {
  EngineFixture fx;
  // An engine without accounts hashes from its own seed and with no account count, unlike the
  // filter below that keeps nothing, which uses FP_SEED and a count of 0. The two situations are
  // thus told apart.
  EXPECT_EQ(engine_state_fingerprint(fx.e()), fnv_zero8(FP_SEED_EMPTY));
  EXPECT_EQ(engine_state_fingerprint(nullptr), 0u);
  ASSERT_EQ(enginetest::apply_create(fx.e(), enginetest::create_req(7, 1)), OK);
  AccountRecord r;
  ASSERT_TRUE(enginetest::find_account(fx.e(), enginetest::key_of(7, 1), &r));
  // The record's share is bytes 0..27 and 32..95. Bytes 28..31 and those from 96 on are left out,
  // so a change there cannot move the fingerprint. The number of accounts follows as four
  // little-endian bytes.
  uint64_t h = fp_fnv(fp_fnv(FP_SEED, r.bytes, 28), r.bytes + 32, 64);
  uint8_t one[4] = {1, 0, 0, 0};
  h = fp_fnv(h, one, 4);
  EXPECT_EQ(engine_state_fingerprint(fx.e()), fnv_zero8(h));
  // A filter that keeps nothing still hashes from S, with a count of 0.
  uint8_t none[4] = {};
  uint64_t kept_none = engine_state_fingerprint_keep(
      fx.e(), [](const void*, void*) { return 0; }, nullptr);
  EXPECT_EQ(kept_none, fnv_zero8(fp_fnv(FP_SEED, none, 4)));
}

// Same accounts (and balances) created in two orders.
void fill(LedgerEngine* e, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    // Ledger and currency follow from the id: 5 gives ledger 3 and currency 841. The key two lines
    // down must repeat the same formulas, or the record is not found.
    ASSERT_EQ(enginetest::apply_create(e, enginetest::create_req(id, 1 + id % 3, 840 + uint32_t(id % 2))), OK);
    AccountRecord r;
    AccountKey k = enginetest::key_of(id, 1 + id % 3, 840 + uint32_t(id % 2));
    AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &k));
    ledger_account_slab_lock(slab);
    AccountRecord* rec = ledger_account_slab_find_exact(slab, &k);
    ASSERT_NE(rec, nullptr);
    acct_put_u64(rec, AccountRecord::CREDITS_POSTED, id * 100);
    acct_put_u64(rec, AccountRecord::RECORD_SEQ, id + 3);
    // Creation time differs between runs and enters no hash.
    acct_put_u64(rec, AccountRecord::CREATED_AT, id * 7 + uint64_t(ids.front()));
    r = *rec;
    ledger_account_slab_unlock(slab);
  }
}

TEST(StateFingerprint, InsertionOrderAndUnhashedBytesDoNotMatter) {
  EngineFixture a, b;
  // Eleven accounts spread over three ledgers, enough to fill the sample up to FP_SAMPLE_MAX.
  std::vector<uint64_t> ids = {5, 11, 2, 40, 19, 8, 3, 27, 13, 1, 33};
  std::vector<uint64_t> reversed(ids.rbegin(), ids.rend());
  fill(a.e(), ids);
  fill(b.e(), reversed);
  EXPECT_EQ(engine_state_fingerprint(a.e()), engine_state_fingerprint(b.e()));
  StateFingerprintDetail da, db;
  engine_state_fingerprint_detail(a.e(), &da);
  engine_state_fingerprint_detail(b.e(), &db);
  // The whole structs are compared, so the detail call must give each byte a defined value, unused
  // places and padding included; the locals are not initialised beforehand.
  EXPECT_EQ(memcmp(&da, &db, sizeof(da)), 0);
  EXPECT_EQ(da.account_count, ids.size());
  EXPECT_EQ(da.sample_count, FP_SAMPLE_MAX);
  uint64_t bucket_total = 0;
  for (uint32_t i = 0; i < FP_BUCKETS; i++)
    bucket_total += da.bucket_counts[i];
  EXPECT_EQ(bucket_total, ids.size());
  // Samples come in canonical order: ledger first.
  for (uint32_t i = 1; i < da.sample_count; i++) {
    // The ledger is worked out again from the sampled id by the formula in fill. Neighbours may
    // share a ledger, hence less-or-equal.
    EXPECT_LE(1 + get_u64le(da.sample_ids[i - 1]) % 3, 1 + get_u64le(da.sample_ids[i]) % 3);
  }
  StateDigest ga, gb;
  engine_state_digest(a.e(), &ga);
  engine_state_digest(b.e(), &gb);
  EXPECT_EQ(memcmp(&ga, &gb, sizeof(ga)), 0);
  EXPECT_EQ(ga.account_count, ids.size());
  std::vector<StateSeqRow> ra(20), rb(20);
  EXPECT_EQ(engine_state_seq_rows(a.e(), ra.data(), 20), ids.size());
  EXPECT_EQ(engine_state_seq_rows(b.e(), rb.data(), 20), ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    // The comparison stops at `unused`, so whatever the rows carry from there on does not count.
    EXPECT_EQ(memcmp(&ra[i], &rb[i], offsetof(StateSeqRow, unused)), 0) << i;
  }
  // With no buffer the call still returns the number of rows, so a caller can ask for the size
  // first.
  EXPECT_EQ(engine_state_seq_rows(a.e(), nullptr, 0), ids.size());
  EXPECT_EQ(engine_state_seq_rows(nullptr, ra.data(), 20), 0u);
}

TEST(StateFingerprint, EachCoveredFieldChangesItsHashes) {
  struct Case {
    const char* name;
    size_t offset;
    bool state_changes;
  };
  const Case cases[] = {
      {"credits posted", AccountRecord::CREDITS_POSTED, true},
      {"debits pending", AccountRecord::DEBITS_PENDING, true},
      {"limit high", AccountRecord::LIMIT_HIGH, true},
      {"record seq", AccountRecord::RECORD_SEQ, true},
      {"created at (bytes 96..127)", AccountRecord::CREATED_AT, false},
      {"value (bytes 96..127)", AccountRecord::VALUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture a, b;
    fill(a.e(), {4, 9, 12});
    fill(b.e(), {4, 9, 12});
    AccountKey k = enginetest::key_of(9, 1 + 9 % 3, 840 + 1);
    AccountSlab* slab = ledger_account_slab_at(&b.e()->accounts, ledger_account_slab_id(&b.e()->accounts, &k));
    AccountRecord* rec = ledger_account_slab_find_exact(slab, &k);
    ASSERT_NE(rec, nullptr);
    // Adding 1 to what is stored makes sure the value differs, whatever fill or the creation put
    // there.
    acct_put_u64(rec, c.offset, acct_get_u64(rec, c.offset) + 1);
    EXPECT_EQ(engine_state_fingerprint(a.e()) != engine_state_fingerprint(b.e()), c.state_changes);
    StateDigest ga, gb;
    engine_state_digest(a.e(), &ga);
    engine_state_digest(b.e(), &gb);
    EXPECT_EQ(memcmp(&ga, &gb, sizeof(ga)) != 0, c.state_changes);
  }
}

// Two engines fed the same transfer batches in the same order.
struct Pair {
  TransferEngine a, b;
  Pair() {
    for (TransferEngine* t : {&a, &b}) {
      for (uint64_t id = 1; id <= 4; id++)
        t->account(id);
    }
  }
  // Each engine gets its own id and amount, so a test can plant one difference and keep the rest
  // equal. Both posts move money between accounts 1 and 2 and must be accepted as new.
  void post_both(const std::string& txn_a, const std::string& txn_b, uint64_t amount_a, uint64_t amount_b) {
    EXPECT_EQ(xfertest::post(a.e(), xfertest::req(txn_a, 1, 2, amount_a)).status, uint32_t(OK));
    EXPECT_EQ(xfertest::post(b.e(), xfertest::req(txn_b, 1, 2, amount_b)).status, uint32_t(OK));
  }
};

void digest(LedgerEngine* e, IdentityPhaseDigest* d) { engine_identity_phase_digest(e, 0, 1000, d); }

TEST(StateFingerprint, SameBatchesInSameOrderGiveEqualHashes) {
  Pair p;
  // Amounts run from 10 to 15, so t-3 carried 13, and the retry below repeats exactly that.
  for (int i = 0; i < 6; i++) {
    std::string txn = "t-" + std::to_string(i);
    p.post_both(txn, txn, 10 + i, 10 + i);
  }
  // A retry on both gets the same answer on both and changes nothing.
  EXPECT_EQ(xfertest::post(p.a.e(), xfertest::req("t-3", 1, 2, 13)).status,
            xfertest::post(p.b.e(), xfertest::req("t-3", 1, 2, 13)).status);
  EXPECT_EQ(engine_state_fingerprint(p.a.e()), engine_state_fingerprint(p.b.e()));
  uint64_t fa = engine_apply_fingerprint(p.a.e());
  // Two engines that both returned 0 would pass the comparison that follows.
  EXPECT_NE(fa, 0u);
  EXPECT_EQ(fa, engine_apply_fingerprint(p.b.e()));
  uint64_t ca = 0, cb = 0;
  EXPECT_EQ(engine_terminal_stamp_digest(p.a.e(), &ca), engine_terminal_stamp_digest(p.b.e(), &cb));
  EXPECT_EQ(ca, 6u);
  EXPECT_EQ(cb, 6u);
  IdentityPhaseDigest da, db;
  digest(p.a.e(), &da);
  digest(p.b.e(), &db);
  EXPECT_EQ(memcmp(&da, &db, sizeof(da)), 0);
  EXPECT_EQ(da.hashed, 6u);
}

TEST(StateFingerprint, DifferingAmountChangesTheStateFingerprint) {
  Pair p;
  p.post_both("same", "same", 10, 11);
  EXPECT_NE(engine_state_fingerprint(p.a.e()), engine_state_fingerprint(p.b.e()));
  EXPECT_NE(engine_apply_fingerprint(p.a.e()), engine_apply_fingerprint(p.b.e()));
}

TEST(StateFingerprint, DifferingTransactionIdChangesApplyFingerprintAndIdentityDigests) {
  Pair p;
  p.post_both("alpha", "alpha", 10, 10);
  // The amounts match, so balances and record seqs agree, and the transaction id is the one thing
  // left that can separate the hashes.
  p.post_both("beta", "gamma", 20, 20);
  // Same balances and seqs: the account state agrees.
  EXPECT_EQ(engine_state_fingerprint(p.a.e()), engine_state_fingerprint(p.b.e()));
  EXPECT_NE(engine_apply_fingerprint(p.a.e()), engine_apply_fingerprint(p.b.e()));
  uint64_t ca = 0, cb = 0;
  EXPECT_NE(engine_terminal_stamp_digest(p.a.e(), &ca), engine_terminal_stamp_digest(p.b.e(), &cb));
  EXPECT_EQ(ca, cb);
  IdentityPhaseDigest da, db;
  digest(p.a.e(), &da);
  digest(p.b.e(), &db);
  EXPECT_NE(da.sum, db.sum);
  EXPECT_EQ(da.hashed, db.hashed);
}

// An engine with a pending-hold index and holds put in the order given.
struct HoldEngine {
  EngineFixture fx;
  HoldEngine() { EXPECT_EQ(pc_index_init(fx.e()), 0); }
  ~HoldEngine() { pc_index_free(fx.e()); }
  LedgerEngine* e() { return fx.e(); }
  void put(const std::vector<PendingCacheEntry>& holds) {
    for (const PendingCacheEntry& h : holds)
      ASSERT_EQ(pc_put_entry(e(), &h), OK);
  }
};

// Builds the hold from n alone, so two engines given the same n get identical fields. Ids,
// accounts and amounts differ between holds: n 2 gives amount 1002 from account 102 to account 202
// in partition 2.
PendingCacheEntry hold(uint32_t n) {
  PendingCacheEntry h{};
  put_u32le(h.transfer_id, n);
  h.transfer_id[31] = uint8_t(n * 13);
  put_u64le(h.debit_account, 100 + n);
  put_u64le(h.credit_account, 200 + n);
  h.source_id = 1;
  h.ledger_id = 2;
  h.currency_id = 840;
  h.amount = 1000 + n;
  h.partition = n % 4;
  h.hlc = uint64_t(n) << 20;
  h.stamp_seq = 5 + n;
  h.flags = 0x01;
  h.leg_count = 1;
  h.txn_id_len = 2;
  memcpy(h.txn_id, "tx", 3);
  return h;
}

TEST(ApplyFingerprint, OpenHoldsHashAlikeWhateverTheirInsertionOrder) {
  std::vector<PendingCacheEntry> holds;
  for (uint32_t n = 1; n <= 9; n++)
    holds.push_back(hold(n));
  HoldEngine a, b, none;
  a.put(holds);
  b.put(std::vector<PendingCacheEntry>(holds.rbegin(), holds.rend()));
  // Removing a hold and putting it back moves it to another dense position.
  ASSERT_EQ(pc_del(b.e(), holds[2].transfer_id), OK);
  ASSERT_EQ(pc_put_entry(b.e(), &holds[2]), OK);
  uint64_t fa = engine_apply_fingerprint(a.e());
  EXPECT_NE(fa, 0u);
  EXPECT_EQ(fa, engine_apply_fingerprint(b.e()));
  EXPECT_NE(fa, engine_apply_fingerprint(none.e())) << "the holds enter the chain";
  ASSERT_EQ(pc_del(b.e(), holds[4].transfer_id), OK);
  EXPECT_NE(fa, engine_apply_fingerprint(b.e())) << "so does their number";
}

// One field of one hold differs between two engines: the fields a hold's snapshot record carries change the
// apply fingerprint, its stamps, source id and transaction id do not.
TEST(ApplyFingerprint, TheHashedHoldFieldsAndOnlyThoseChangeIt) {
  struct Case {
    const char* name;
    void (*change)(PendingCacheEntry*);
    bool changes;
  } cases[] = {
      {"amount", [](PendingCacheEntry* h) { h->amount++; }, true},
      {"second amount", [](PendingCacheEntry* h) { h->second_amount = 7; }, true},
      {"debit account", [](PendingCacheEntry* h) { h->debit_account[15] = 1; }, true},
      {"second credit account", [](PendingCacheEntry* h) { h->second_credit_account[0] = 1; }, true},
      {"ledger", [](PendingCacheEntry* h) { h->ledger_id = 3; }, true},
      {"currency", [](PendingCacheEntry* h) { h->currency_id = 978; }, true},
      {"partition", [](PendingCacheEntry* h) { h->partition = 3; }, true},
      {"flags", [](PendingCacheEntry* h) { h->flags = 0x09; }, true},
      {"leg count", [](PendingCacheEntry* h) { h->leg_count = 2; }, true},
      {"HLC stamp", [](PendingCacheEntry* h) { h->hlc += 1 << 16; }, false},
      {"stamp seq", [](PendingCacheEntry* h) { h->stamp_seq = 99; }, false},
      {"source id", [](PendingCacheEntry* h) { h->source_id = 9; }, false},
      {"transaction id", [](PendingCacheEntry* h) { memcpy(h->txn_id, "zz", 3); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldEngine a, b;
    std::vector<PendingCacheEntry> holds = {hold(1), hold(2), hold(3)};
    a.put(holds);
    // The change is made after the first engine was filled and before the second is, so the two
    // differ in this hold alone. The new values must differ from what hold(2) sets: its partition
    // is 2, its ledger 2 and its stamp seq 7, replaced by 3, 3 and 99.
    c.change(&holds[1]);
    b.put(holds);
    EXPECT_EQ(engine_apply_fingerprint(a.e()) != engine_apply_fingerprint(b.e()), c.changes);
  }
}

// An engine with only a partition index, for the identity digest's window.
struct IdentityEngine {
  EngineFixture fx;
  IdentityEngine() { EXPECT_EQ(partition_index_init(&fx.e()->partition_index, nullptr, 4, 256), 0); }
  ~IdentityEngine() { partition_index_destroy(&fx.e()->partition_index); }
  LedgerEngine* e() { return fx.e(); }
  // Bytes 0 and 1 of the id stay zero, so each identity belongs to partition 0, whose slab is
  // locked here. The seq is chosen apart from n and places the entry in the digest's buckets.
  void add(uint32_t n, uint8_t phase, uint64_t seq) {
    uint8_t id[32] = {};
    put_u32le(id + 4, n);
    id[25] = uint8_t(n);
    PartitionSlab* slab = &e()->partition_index.slabs[0];
    partition_lock(slab);
    EXPECT_EQ(partition_insert(&e()->partition_index, id, 0, 0, phase, 0, 0, 0, seq, 0), 0);
    partition_unlock(slab);
  }
};

TEST(IdentityPhaseDigest, ShiftLoHiAndNullOut) {
  IdentityEngine ie;
  ie.add(1, PHASE_POSTED, 5);
  IdentityPhaseDigest d;
  // Both 0 and 41 are outside the accepted range and fall back to 16, while the 3 used below is
  // taken as given.
  for (uint32_t shift : {0u, 41u}) {
    engine_identity_phase_digest_ex(ie.e(), 0, 10, shift, &d);
    EXPECT_EQ(d.bucket_shift, 16u) << shift;
    EXPECT_EQ(d.hashed, 1u);
  }
  // A range with lo equal to hi is empty: no buckets and nothing hashed, yet the bounds and the
  // shift are still reported.
  engine_identity_phase_digest_ex(ie.e(), 10, 10, 3, &d);
  EXPECT_EQ(d.lo, 10u);
  EXPECT_EQ(d.hi, 10u);
  EXPECT_EQ(d.bucket_shift, 3u);
  EXPECT_EQ(d.hashed, 0u);
  EXPECT_EQ(d.bucket_count, 0u);
  EXPECT_EQ(d.sum, 0u);
  engine_identity_phase_digest(ie.e(), 0, 10, nullptr);
  engine_identity_phase_digest(nullptr, 0, 10, &d);
  // For a null engine the resident floor is hi, which leaves no part of the range claimed as
  // resident.
  EXPECT_EQ(d.resident_floor, 10u);
}

TEST(IdentityPhaseDigest, WindowKeepsTheLast17BucketsAndTotalsCountAll) {
  IdentityEngine ie;
  // Shift 1: seq s is in bucket s >> 1. lo 0, hi 201: B_lo 0, B_hi 100, window 84..100.
  ie.add(1, PHASE_POSTED, 3);        // bucket 1, totals only
  ie.add(2, PHASE_PENDING, 170);     // bucket 85
  ie.add(3, PHASE_EXPIRED, 201);     // bucket 100
  ie.add(4, PHASE_COMMITTING, 200);  // bucket 100, in flight
  ie.add(5, PHASE_POSTED, 202);      // above hi
  IdentityPhaseDigest d;
  // 201 >> 1 is 100 and the window keeps 17 buckets, so it starts at 100 - 16 = 84. Of the five
  // entries, seqs 3, 170 and 201 are hashed; 200 is in flight and is counted apart without being
  // hashed; 202 lies above hi, which is itself included.
  engine_identity_phase_digest_ex(ie.e(), 0, 201, 1, &d);
  EXPECT_EQ(d.first_bucket, 84u);
  EXPECT_EQ(d.bucket_count, 17u);
  EXPECT_EQ(d.hashed, 3u);
  EXPECT_EQ(d.pending, 1u);
  EXPECT_EQ(d.expired, 1u);
  EXPECT_EQ(d.in_flight, 1u);
  uint64_t window_hashed = 0, window_sum = 0;
  for (uint32_t i = 0; i < d.bucket_count; i++) {
    window_hashed += d.buckets[i].hashed;
    window_sum += d.buckets[i].sum;
  }
  EXPECT_EQ(window_hashed, 2u);
  // The index is the bucket number less first_bucket, so seq 170 is found at index 1 and seq 201
  // at index 16.
  EXPECT_EQ(d.buckets[85 - 84].pending, 1u);
  EXPECT_EQ(d.buckets[100 - 84].expired, 1u);
  EXPECT_EQ(d.buckets[100 - 84].in_flight, 1u);
  EXPECT_NE(window_sum, d.sum) << "the bucket-1 entry counts only in the totals";
  // A narrow range keeps every bucket from B_lo.
  engine_identity_phase_digest_ex(ie.e(), 180, 201, 1, &d);
  // 180 >> 1 is 90, and 90..100 are 11 buckets, fewer than 17, so none is cut off. Seq 170 now
  // lies below lo, which leaves seq 201 as the one hashed entry.
  EXPECT_EQ(d.first_bucket, 90u);
  EXPECT_EQ(d.bucket_count, 11u);
  EXPECT_EQ(d.hashed, 1u);
  EXPECT_EQ(d.buckets[100 - 90].expired, 1u);
}

TEST(IdentityPhaseDigest, LowerBoundAndFloors) {
  IdentityEngine ie;
  struct Case {
    uint64_t seq, purge_floor, lo;
  };
  // The lower bound is seq less 1048576, stopped at 0 and raised to the purge floor: 1048577 gives
  // 1, but 900 once the floor is 900.
  const Case cases[] = {
      {1048576, 0, 0}, {1048577, 0, 1}, {5, 0, 0}, {2000000, 0, 2000000 - 1048576}, {1048577, 900, 900},
  };
  SegmentDirectory* segs = new SegmentDirectory();
  ie.e()->segments = segs;
  for (const Case& c : cases) {
    segs->floor.store(c.purge_floor);
    EXPECT_EQ(engine_identity_phase_digest_lo(ie.e(), c.seq), c.lo) << c.seq;
  }
  segs->floor.store(0);
  EXPECT_EQ(engine_identity_phase_digest_lo(nullptr, 1048577), 1u);
  // Resident floor: the highest of purge floor, seed floor and evicted-through; hi while a latch is up.
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 0u);
  engine_identity_seed_floor_raise(ie.e(), 40);
  // The seed floor moves upward only: 30 and 0 after 40 leave it at 40.
  engine_identity_seed_floor_raise(ie.e(), 30);
  engine_identity_seed_floor_raise(ie.e(), 0);
  EXPECT_EQ(ie.e()->fingerprint.identity_seed_floor.load(), 40u);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 40u);
  // The answer is capped at hi, so a floor of 40 asked about with hi 20 gives 20.
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 20), 20u);
  segs->floor.store(60);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 60u);
  // One slab out of four is enough to raise the answer, since the highest mark counts: 70 now
  // beats the purge floor of 60.
  ie.e()->partition_index.slabs[2].highest_removed_seq.store(70);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 70u);
  // The latch does not touch the floors: while it is up the answer is hi, and clearing it brings
  // 70 back.
  ie.e()->latches.dedup_missing_latched.store(1);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 100u);
  ie.e()->latches.dedup_missing_latched.store(0);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 70u);
  // The 5 is not itself taken as a floor; a recorded hole works like a latch and again gives hi.
  ie.e()->latches.replay_hole_seq.store(5);
  EXPECT_EQ(engine_identity_digest_resident_floor(ie.e(), 100), 100u);
  EXPECT_EQ(engine_identity_digest_resident_floor(nullptr, 9), 9u);
  // Detached before the delete, so the engine is not torn down with a pointer to freed memory.
  ie.e()->segments = nullptr;
  delete segs;
}

}  // namespace
