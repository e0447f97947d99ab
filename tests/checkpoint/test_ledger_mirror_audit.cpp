// The mirror state digest and the warm mirror's content check: engines that applied the same frames digest alike
// whatever order their sets were filled in; a planted difference in a balance, an identity or a hold changes the
// digest part it belongs to and fails the check with the mismatch lines and the warm-disabled latch; a prune
// candidate one side lacks passes only when the idempotency tier answers for it, and a tier lookup error fails.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_mirror_audit.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"

namespace {

using applytest::LogCapture;
using xfertest::TransferEngine;

// FNV-1a written out independently of the code under test.
uint64_t ref_fnv(uint64_t h, const std::vector<uint8_t>& bytes) {
  // The byte is XORed in before the multiply, which is what makes this FNV-1a and not FNV-1. The
  // start value comes from the caller, so a test can chain calls or pin the seed.
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Appends the low n bytes of x, least significant first, whatever the host's byte order: x =
// 0x0102 with n = 4 appends 02 01 00 00. Bits above the n bytes are dropped.
void push_le(std::vector<uint8_t>* v, uint64_t x, int n) {
  for (int i = 0; i < n; i++)
    v->push_back(uint8_t(x >> (8 * i)));
}

// The id bytes run 1, 8, 15 and so on up to 218, all distinct, so a hash that skipped or reordered
// id bytes would give another value. The text test further down prints these same numbers, so
// changing a value here means changing its expected strings too.
PartitionEntry sample_entry() {
  PartitionEntry e{};
  for (int i = 0; i < 32; i++)
    e.id[i] = uint8_t(i * 7 + 1);
  e.location = 0x0000000500000123ULL;
  e.deadline = 0x1122334455667788ULL;
  e.seq = 42;
  e.result = 3;
  e.kind = 0;
  e.phase = PHASE_POSTED;
  e.state = PARTITION_SLOT_USED;
  return e;
}

TEST(MirrorDigest, EntryHashIsFnvOverIdentityThenSeqFieldsThenLocationAndDeadline) {
  // The buffer is built field by field instead of hashing the struct's memory, so neither padding
  // nor member order can enter the expected value. Moving a push, changing a width or changing the
  // seed makes the hashes disagree.
  PartitionEntry e = sample_entry();
  std::vector<uint8_t> bytes(e.id, e.id + 32);
  push_le(&bytes, e.seq, 8);
  push_le(&bytes, uint32_t(e.result), 4);
  bytes.push_back(e.kind);
  bytes.push_back(e.phase);
  push_le(&bytes, e.location, 8);
  push_le(&bytes, e.deadline, 8);
  EXPECT_EQ(mirror_pidx_entry_hash(&e), ref_fnv(0x14650fb0739d0383ULL, bytes));

  // Each case changes one field of a copy and says whether the hash must notice. Slot state and
  // flags are left out of the hash, so two engines that differ only in those still digest alike.
  // The case names show how the fields are used: `result` holds the index in the frame and `kind`
  // the result byte.
  struct Case {
    const char* field;
    void (*change)(PartitionEntry*);
    bool hashed;
  } cases[] = {
      {"identity", [](PartitionEntry* x) { x->id[31] ^= 1; }, true},
      {"seq", [](PartitionEntry* x) { x->seq++; }, true},
      {"index in frame", [](PartitionEntry* x) { x->result++; }, true},
      {"result byte", [](PartitionEntry* x) { x->kind = 9; }, true},
      {"phase", [](PartitionEntry* x) { x->phase = PHASE_VOIDED; }, true},
      {"location", [](PartitionEntry* x) { x->location++; }, true},
      {"deadline", [](PartitionEntry* x) { x->deadline++; }, true},
      {"slot state", [](PartitionEntry* x) { x->state = PARTITION_SLOT_TOMBSTONE; }, false},
      {"flags", [](PartitionEntry* x) { x->flags = PARTITION_FLAG_SWEEP_QUEUED; }, false},
  };
  // Comparing "did the hash change" with `hashed` checks both directions, so a field that wrongly
  // enters the hash fails just as one that is wrongly left out.
  for (const Case& c : cases) {
    PartitionEntry changed = e;
    c.change(&changed);
    EXPECT_EQ(mirror_pidx_entry_hash(&changed) != mirror_pidx_entry_hash(&e), c.hashed) << c.field;
  }
}

TEST(MirrorDigest, PruneCandidatesAreFinalEntriesAtOrBelowTheKeepFloor) {
  // A candidate needs a final phase, a non-zero seq and a seq no higher than the floor. Seq 5
  // passes at floor 5 and seq 6 does not; seq 0 fails even under floor 5. The floor is signed, and
  // -1 admits nothing: treated as unsigned it would be the largest value and would admit seq 5.
  struct Case {
    uint64_t seq;
    uint8_t phase;
    int64_t floor;
    int candidate;
  } cases[] = {
      {5, PHASE_POSTED, 5, 1},     {5, PHASE_VOIDED, 9, 1},  {5, PHASE_EXPIRED, 5, 1},
      {6, PHASE_POSTED, 5, 0},     {0, PHASE_POSTED, 5, 0},  {5, PHASE_PENDING, 5, 0},
      {5, PHASE_COMMITTING, 5, 0}, {5, PHASE_POSTED, -1, 0}, {1, PHASE_POSTED, 0, 0},
  };
  for (const Case& c : cases) {
    PartitionEntry e = sample_entry();
    e.seq = c.seq;
    e.phase = c.phase;
    EXPECT_EQ(mirror_prune_candidate(&e, c.floor), c.candidate)
        << c.seq << " phase " << int(c.phase) << " K " << c.floor;
  }
}

TEST(MirrorDigest, NoEngineDigestsToZeros) {
  // The digest is filled with 0xAB first, so the zeros found afterwards must have been written by
  // the call and cannot be left over from the stack.
  MirrorStateDigest d;
  memset(&d, 0xAB, sizeof(d));
  engine_mirror_state_digest(nullptr, &d);
  MirrorStateDigest zero{};
  EXPECT_EQ(memcmp(&d, &zero, sizeof(d)), 0);
}

TEST(MirrorDigest, OrdersCompareAsDocumented) {
  uint64_t a = 1, b = 2;
  EXPECT_LT(audit_u64_cmp(&a, &b), 0);
  EXPECT_GT(audit_u64_cmp(&b, &a), 0);
  EXPECT_EQ(audit_u64_cmp(&a, &a), 0);
  // Keys: ledger first, then currency, then the id's high half before its low half.
  WarmAuditAccountKey k[4] = {};
  // The initialisers run id low, id high, ledger, currency. In each neighbouring pair the deciding
  // field rises while a less significant one falls: k[0] to k[1] goes from high 1 to 2 while low
  // drops from 9 to 1, and k[2] to k[3] goes from ledger 1 to 2 while currency drops from 2 to 0.
  // A comparison that weighed the fields in another order would fail one of the pairs.
  k[0].key = AccountKey{9, 1, 1, 1};
  k[1].key = AccountKey{1, 2, 1, 1};
  k[2].key = AccountKey{0, 0, 1, 2};
  k[3].key = AccountKey{0, 0, 2, 0};
  for (int i = 0; i + 1 < 4; i++)
    EXPECT_LT(audit_key_cmp(&k[i], &k[i + 1]), 0) << i;
  WarmAuditCandidate c1{}, c2{};
  // The ids differ in their first byte, 1 against 2, and that alone must decide. With the
  // partition compared first, c1 at 7 would sort after c2 at 0.
  c1.entry.id[0] = 1;
  c2.entry.id[0] = 2;
  c1.partition = 7;  // the partition plays no part
  EXPECT_LT(audit_cand_cmp(&c1, &c2), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Engines that applied the same frames: one engine writes, is shut down, and its data directory is copied twice;
// each copy opens through boot recovery.

constexpr uint64_t ACCOUNTS = 6;

// Two engines with equal history that share no storage, so a change planted in one can't reach the
// other. The directories are declared before the engines because members are destroyed in reverse
// order: the engines close before their directories go away.
struct Twins {
  test_support::TempDir source{"mdigest-src"};
  test_support::TempDir dir_a{"mdigest-a"};
  test_support::TempDir dir_b{"mdigest-b"};
  std::unique_ptr<TransferEngine> a, b;

  // Failures here are recorded with EXPECT because gtest's ASSERT macros can't be used in a
  // constructor. After a failed step the setup goes on, and the counts checked in the tests will
  // be off as well.
  Twins() {
    {
      // The writer lives in its own block so that it is destroyed before the copies are made.
      // Copying a directory still being written could give the twins different or incomplete
      // histories.
      TransferEngine w(xfertest::EngineOptions(), source.path);
      for (uint64_t id = 1; id <= ACCOUNTS; id++)
        w.account(id);
      // The transfers go round the six accounts: i = 0 moves 100 from 1 to 2, i = 5 moves 105 from
      // 6 back to 1, and i = 11 moves 111 from 6 to 1. Distinct amounts leave the accounts with
      // distinguishable histories.
      for (int i = 0; i < 12; i++) {
        xfertest::Posted p = xfertest::post(
            w.e(), xfertest::req("t" + std::to_string(i), 1 + i % ACCOUNTS, 1 + (i + 1) % ACCOUNTS, uint64_t(100 + i)));
        EXPECT_EQ(p.status, 0u) << i;
      }
      // The reserve is neither posted nor voided, so it stays pending. It counts as the thirteenth
      // identity next to the twelve transfers, but not being final it can't be a prune candidate.
      // The tests rely on this 12 + 1 split.
      TransferRequest hold = xfertest::req("hold-1", 2, 3, 55);
      TransferResult r{};
      EXPECT_EQ(engine_reserve(w.e(), &hold, &r), OK);
    }
    for (const std::string& to : {dir_a.path, dir_b.path}) {
      // The target is cleared first so that the copy holds nothing but the writer's files; a
      // recursive copy without an overwrite option reports an error on a file that already exists.
      std::filesystem::remove_all(to);
      std::filesystem::copy(source.path, to, std::filesystem::copy_options::recursive);
    }
    a = std::make_unique<TransferEngine>(xfertest::EngineOptions(), dir_a.path);
    b = std::make_unique<TransferEngine>(xfertest::EngineOptions(), dir_b.path);
  }
  LedgerEngine* ea() { return a->e(); }
  LedgerEngine* eb() { return b->e(); }
};

uint64_t seq_of(LedgerEngine* e) { return e->published_batch_seq.load(); }

MirrorStateDigest digest_of(LedgerEngine* e) {
  MirrorStateDigest d;
  engine_mirror_state_digest(e, &d);
  return d;
}

// Names of the digest values that differ.
std::string differing(const MirrorStateDigest& x, const MirrorStateDigest& y) {
  // The digest is read as consecutive 64-bit words, so these names must stay in the order of the
  // struct's fields, and the count must grow with them. The result lists names in that order
  // joined by single spaces, for example "holds stable", and is empty when all the words agree;
  // the expected strings in the tests depend on it.
  static const char* const names[14] = {"state_fp", "pidx",    "pidx_count", "holds",    "hold_count",
                                        "stable",   "since",   "acct_meta",  "accounts", "catalog",
                                        "bytes",    "history", "tier",       "groups"};
  const uint64_t* a = reinterpret_cast<const uint64_t*>(&x);
  const uint64_t* b = reinterpret_cast<const uint64_t*>(&y);
  std::string out;
  for (int i = 0; i < 14; i++)
    if (a[i] != b[i]) out += std::string(out.empty() ? "" : " ") + names[i];
  return out;
}

// The first used entry of the lowest non-empty partition, changed in place under its lock.
bool change_first_entry(LedgerEngine* e, void (*change)(PartitionEntry*)) {
  // Slots must be both used and posted to match, so tombstones and the pending hold are passed
  // over, and so is a partition that has no posted entry. The callback runs with the partition's
  // lock held and should do no more than touch the entry it is given. False means nothing matched
  // and nothing was changed.
  PartitionIndex* index = &e->partition_index;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    PartitionSlab* slab = &index->slabs[p];
    partition_lock(slab);
    for (uint32_t s = 0; s < slab->sprig_count; s++) {
      PartitionSprig* sprig = &slab->sprigs[s];
      // A sprig may have no table yet; the null test is part of the loop condition, so such a
      // sprig is skipped without reading its slots.
      for (uint32_t i = 0; sprig->table != nullptr && i < sprig->slots; i++) {
        if (sprig->table[i].state == PARTITION_SLOT_USED && sprig->table[i].phase == PHASE_POSTED) {
          change(&sprig->table[i]);
          partition_unlock(slab);
          return true;
        }
      }
    }
    partition_unlock(slab);
  }
  return false;
}

// Removes the first posted identity from the cold side, as a prune there would.
PartitionEntry drop_first_posted(LedgerEngine* e) {
  // The callback is a plain function pointer, so the lambda can't capture anything and needs a
  // variable with static storage. It is cleared on each call because it would otherwise keep the
  // entry from an earlier test.
  static PartitionEntry dropped;
  memset(&dropped, 0, sizeof(dropped));
  // The callback copies the entry and leaves it as it was. The removal follows as a separate step,
  // once the walk has released the partition lock, and finds the partition again from the digest.
  change_first_entry(e, [](PartitionEntry* x) { dropped = *x; });
  uint32_t partition = partition_id_from_digest(dropped.id, e->partition_index.partition_count);
  EXPECT_EQ(partition_tombstone(&e->partition_index, dropped.id, partition), 0);
  return dropped;
}

void plant_balance(LedgerEngine* e) {
  AccountSlab* slab = nullptr;
  // Slabs may be empty, so the search goes on to the first one holding a record before records[0]
  // is touched.
  for (uint32_t s = 0; s < e->accounts.slab_count && slab == nullptr; s++)
    if (e->accounts.slabs[s].count > 0) slab = &e->accounts.slabs[s];
  ASSERT_NE(slab, nullptr);
  ledger_account_slab_lock(slab);
  AccountRecord* r = &slab->records[0];
  // One unit is added to posted credits with no matching debit. The account set and its metadata
  // stay as they were, so the balances' part of the digest is the one that moves.
  acct_put_u64(r, AccountRecord::CREDITS_POSTED, acct_get_u64(r, AccountRecord::CREDITS_POSTED) + 1);
  ledger_account_slab_unlock(slab);
}

void plant_identity(LedgerEngine* e) {
  // The entry stays in its slot with its id, seq and phase. Its hash changes but the number of
  // identities doesn't, which is why the mismatch text still reads 13 vs 13.
  ASSERT_TRUE(change_first_entry(e, [](PartitionEntry* x) { x->result += 1000; }));
}

// The tag fills all 32 id bytes, so two holds collide exactly when their tags match. Apart from
// the tag and the amount the fields are fixed, which lets a test vary one thing at a time.
PendingCacheEntry a_hold(uint8_t tag, int64_t amount) {
  PendingCacheEntry h{};
  memset(h.transfer_id, tag, 32);
  xfertest::put_account_id(h.debit_account, 1);
  xfertest::put_account_id(h.credit_account, 4);
  h.ledger_id = xfertest::LEDGER;
  h.currency_id = xfertest::CURRENCY;
  h.amount = amount;
  h.partition = 0;
  h.hlc = 77;
  h.stamp_seq = 3;
  h.leg_count = 1;
  return h;
}

void plant_tier_sum(LedgerEngine* e) { tier_sum_apply(&e->tier_sums, xfertest::LEDGER, xfertest::CURRENCY, 5, 10, 0); }

// The hold goes straight into the pending cache and gets no entry in the partition index. That is
// why the hold values of the digest move while pidx and pidx_count stay put.
void plant_hold(LedgerEngine* e) {
  PendingCacheEntry h = a_hold(0xEE, 9);
  ASSERT_EQ(pc_put_entry(e, &h), OK);
}

TEST(MirrorDigest, EnginesThatAppliedTheSameFramesDigestAlike) {
  Twins t;
  MirrorStateDigest da = digest_of(t.ea()), db = digest_of(t.eb());
  EXPECT_EQ(differing(da, db), "");
  EXPECT_EQ(da.accounts, ACCOUNTS);
  EXPECT_EQ(da.hold_count, 1u);
  EXPECT_EQ(da.pidx_count, 13u) << "twelve posted transfers and one hold";
  EXPECT_EQ(da.groups, 0u) << "transfers within one tier leave its sum at zero";
  EXPECT_NE(da.state_fp, 0u);
  EXPECT_NE(da.catalog, 1u) << "the registries were digested";
}

// A mirror engine fed the live engine's committed frames one by one reaches the live engine's digest.
TEST(MirrorDigest, AMirrorFedTheLiveFramesDigestsAsTheLiveEngine) {
  TransferEngine live;
  for (uint64_t id = 1; id <= ACCOUNTS; id++)
    live.account(id);
  // Accounts reach a mirror through the account store, not the log: the mirror takes them as they were created.
  std::vector<AccountRecord> created(ACCOUNTS + 8);
  // The buffer has eight spare places and is then cut to the number flattened, so an unexpected
  // extra account shows up as a wrong size and isn't silently lost. The copy is taken before the
  // transfers below: taken later, the records would already carry those balances and feeding the
  // frames would count them twice.
  created.resize(ledger_account_dir_flatten(&live.e()->accounts, created.data(), uint32_t(created.size())));
  ASSERT_EQ(created.size(), ACCOUNTS);
  for (int i = 0; i < 10; i++) {
    xfertest::Posted p = xfertest::post(
        live.e(), xfertest::req("m" + std::to_string(i), 1 + i % ACCOUNTS, 1 + (i + 2) % ACCOUNTS, uint64_t(7 + i)));
    ASSERT_EQ(p.status, 0u) << i;
  }
  TransferRequest hold = xfertest::req("mirror-hold", 3, 5, 21);
  TransferResult r{};
  ASSERT_EQ(engine_reserve(live.e(), &hold, &r), OK);

  NodeConfig mc{};
  char path[CHECKPOINT_MIRROR_PATH_MAX];
  ASSERT_EQ(checkpoint_mirror_config_from_live(live.e(), &mc, path, sizeof(path)), 0);
  auto mirror = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  int opened = ledger_init_checkpoint_mirror(mirror.get(), &mc, err, sizeof(err));
  ASSERT_EQ(opened, 0) << err;
  uint32_t added = 0;
  ASSERT_EQ(ledger_account_dir_merge_missing(&mirror->accounts, created.data(), uint32_t(created.size()), &added), 0);
  // All six must be new to the mirror. A lower count would mean it already had some accounts, and
  // the test would no longer show that it was built from the records and frames given here.
  ASSERT_EQ(added, ACCOUNTS);
  waltest::LaneRead lane = waltest::read_lane(live.w(), 0, true);
  ASSERT_FALSE(lane.failed) << lane.reason;
  uint32_t fed = 0;
  for (const waltest::Frame& f : lane.frames) {
    // Frame types above WAL_FRAME_TYPE_CONFIG are passed over; the others go to the mirror in the
    // order they were read from the lane.
    if (f.header.frame_type > WAL_FRAME_TYPE_CONFIG) continue;
    engine_idem_frame_pos_set(f.header.batch_seq);  // as the committed drain does around each frame
    LedgerStatus st =
        engine_apply_replica_wal_frame_typed(mirror.get(), f.header.batch_seq, f.header.ledger_id, f.header.frame_type,
                                             f.payload.data(), uint32_t(f.payload.size()));
    // The position is cleared before the status is checked, so it covers exactly one apply call
    // and can't carry over to later work.
    engine_idem_frame_pos_set(0);
    EXPECT_TRUE(engine_drain_status_is_applied(st))
        << "frame " << f.header.batch_seq << " ledger " << f.header.ledger_id << " status " << int(st);
    fed++;
  }
  // Guards against an empty pass: ten transfers and one hold were committed, so a filter that
  // dropped too much would be caught here and not only as a puzzling digest difference.
  EXPECT_GT(fed, 10u);
  MirrorStateDigest dl = digest_of(live.e()), dm = digest_of(mirror.get());
  EXPECT_EQ(differing(dl, dm), "");
  EXPECT_EQ(dm.hold_count, 1u);
  EXPECT_EQ(dm.accounts, ACCOUNTS);
  // And the content check between the two passes, with every posted identity a candidate kept by both.
  uint64_t G = seq_of(live.e());
  // Both engines must stand at the same seq before their contents are compared; otherwise a
  // lagging mirror would look like a diverging one.
  ASSERT_EQ(seq_of(mirror.get()), G);
  WarmAuditImage* image = checkpoint_warm_audit_image(live.e(), live.e(), G, G, -1);
  ASSERT_NE(image, nullptr);
  // With coverage at G the keep floor reaches every entry, so all ten posted transfers are
  // candidates. The hold is pending and stays outside them.
  EXPECT_EQ(image->candidate_count, 10u);
  EXPECT_EQ(checkpoint_warm_audit_compare(live.e(), image, mirror.get()), 0);
  warm_audit_image_free(image);
  EXPECT_EQ(live.e()->warm_audit->warm_disabled.load(), 0);

  // The warm-versus-live comparison: equal, then refused off the seq, then a changed and a lost identity named.
  MirrorVsLive vs;
  // The return value says whether a comparison took place, not whether it came out equal: -1
  // without a mirror, 0 when the mirror isn't at the seq asked for, 1 when the two were compared.
  // Differences are reported through `vs`, so the later calls still return 1 after a change was
  // planted.
  EXPECT_EQ(mirror_audit_vs_live(live.e(), nullptr, G, &vs), -1);
  EXPECT_EQ(mirror_audit_vs_live(live.e(), mirror.get(), G + 1, &vs), 0);
  ASSERT_EQ(mirror_audit_vs_live(live.e(), mirror.get(), G, &vs), 1);
  EXPECT_EQ(vs.digest_values_differing, 0u);
  EXPECT_EQ(vs.identities_missing + vs.identities_differing, 0u);
  EXPECT_STREQ(vs.first, "");
  ASSERT_TRUE(change_first_entry(mirror.get(), [](PartitionEntry* x) { x->phase = PHASE_VOIDED; }));
  ASSERT_EQ(mirror_audit_vs_live(live.e(), mirror.get(), G, &vs), 1);
  EXPECT_EQ(vs.identities_differing, 1u);
  EXPECT_EQ(vs.identities_missing, 0u);
  // Each pair is result byte, then phase: the result byte is 0 on both sides, and the phase is 2
  // (voided) on the mirror against 1 (posted) on the live engine.
  EXPECT_STREQ(vs.first, "pidx result/phase mirror 0/2 live 0/1");
  EXPECT_GT(vs.digest_values_differing, 0u);
  uint64_t coverage = dedup_store_coverage_seq(live.e()->dedup_store);
  // The entry changed above is now voided, so the search for a posted one passes it and drops
  // another identity. The two plants therefore show up apart, one as differing and one as missing.
  PartitionEntry lost = drop_first_posted(mirror.get());
  ASSERT_EQ(mirror_audit_vs_live(live.e(), mirror.get(), G, &vs), 1);
  ASSERT_GT(lost.seq, coverage) << "the identity lies above the live coverage";
  EXPECT_EQ(vs.identities_missing, 1u);
  // The mirror is shut down and freed before its directory is removed, so no open engine is left
  // working in a deleted tree.
  ledger_shutdown(mirror.get());
  mirror.reset();
  EXPECT_EQ(checkpoint_mirror_remove_tree(path), 0);
}

TEST(MirrorDigest, HoldsInsertedInEitherOrderDigestAlike) {
  Twins t;
  // The two holds differ in both id and amount, and each engine takes them in the opposite order.
  // A digest that chained entries in storage order could differ here.
  PendingCacheEntry h1 = a_hold(0x51, 10), h2 = a_hold(0x52, 20);
  ASSERT_EQ(pc_put_entry(t.ea(), &h1), OK);
  ASSERT_EQ(pc_put_entry(t.ea(), &h2), OK);
  ASSERT_EQ(pc_put_entry(t.eb(), &h2), OK);
  ASSERT_EQ(pc_put_entry(t.eb(), &h1), OK);
  EXPECT_EQ(differing(digest_of(t.ea()), digest_of(t.eb())), "");
}

TEST(MirrorDigest, AHoldDifferingOnlyInItsAmountChangesHoldsAndStableButNotSince) {
  Twins t;
  // Both holds carry tag 0x61 and so the same id; only 10 against 11 sets them apart. Each engine
  // gains one hold, so hold_count agrees too, and the difference has to come from the hashed
  // contents.
  PendingCacheEntry h1 = a_hold(0x61, 10), h2 = a_hold(0x61, 11);
  ASSERT_EQ(pc_put_entry(t.ea(), &h1), OK);
  ASSERT_EQ(pc_put_entry(t.eb(), &h2), OK);
  EXPECT_EQ(differing(digest_of(t.ea()), digest_of(t.eb())), "holds stable");
}

// One row drives two tests: digest_parts is checked by comparing the twins' digests directly,
// while reason and mismatch are checked through the full content check. Adding a kind of
// divergence means filling in all the expectations.
struct Plant {
  const char* what;
  void (*plant)(LedgerEngine*);
  const char* digest_parts;  // the digest values that move
  const char* reason;        // the latch's reason text
  const char* mismatch;      // a piece of the mismatch line
};

// The plants go into the cold twin, and the counts read warm first, then cold: the added hold
// gives 1 vs 2.
const Plant PLANTS[] = {
    {"an account balance", plant_balance, "state_fp", "balances/cursor differing from the cold build",
     "balances/cursor DIFFER, identities equal (13 vs 13), holds equal (1 vs 1), account metadata equal, "
     "directories equal/equal bytes, history/features equal, tier sums equal."},
    {"an identity", plant_identity, "pidx", "identities differing from the cold build",
     "balances/cursor equal, identities DIFFER (13 vs 13), holds equal (1 vs 1), account metadata equal, "
     "directories equal/equal bytes, history/features equal, tier sums equal."},
    {"a hold", plant_hold, "holds hold_count stable since", "holds differing from the cold build",
     "balances/cursor equal, identities equal (13 vs 13), holds DIFFER (1 vs 2), account metadata equal, "
     "directories equal/equal bytes, history/features equal, tier sums equal."},
    {"a tier sum", plant_tier_sum, "tier groups", "tier-sums differing from the cold build",
     "balances/cursor equal, identities equal (13 vs 13), holds equal (1 vs 1), account metadata equal, "
     "directories equal/equal bytes, history/features equal, tier sums DIFFER."},
};

TEST(MirrorDigest, APlantedDifferenceMovesItsOwnPart) {
  for (const Plant& p : PLANTS) {
    // Fresh twins for each row keep one plant from adding to the next, so a row's expected parts
    // are its effect alone.
    Twins t;
    p.plant(t.eb());
    EXPECT_EQ(differing(digest_of(t.ea()), digest_of(t.eb())), p.digest_parts) << p.what;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The content check. The first twin plays the live engine and the warm mirror, the second the cold build.

TEST(MirrorAudit, EqualMirrorsPassAndLeaveTheWarmMirrorOn) {
  Twins t;
  // The two coverages are the extremes: at 0 nothing is a candidate and everything is compared by
  // hash, while at the published seq every final entry becomes a candidate.
  for (uint64_t coverage : {uint64_t(0), seq_of(t.ea())}) {
    WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), seq_of(t.ea()), coverage, -1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->keep_floor, int64_t(coverage));
    EXPECT_EQ(image->partition_count, t.ea()->partition_index.partition_count);
    EXPECT_EQ(image->account_count, ACCOUNTS);
    // An identity is kept either as a hash or as a candidate, and not as both: 13 + 0 at coverage
    // 0, and 1 + 12 at full coverage, where the pending hold is the one left as a hash.
    EXPECT_EQ(image->hash_count + image->candidate_count, 13u);
    EXPECT_EQ(image->candidate_count, coverage == 0 ? 0u : 12u) << "the posted transfers are final";
    // The size is counted in 8-byte words: one per hash, one per partition, nine per candidate,
    // four per account and 32 more. With P partitions that is 13 + P + 0 + 24 + 32 = 69 + P words
    // at coverage 0, and 1 + P + 108 + 24 + 32 = 165 + P at full coverage. A change to the image's
    // layout has to be matched here.
    EXPECT_EQ(image->size_bytes,
              (image->hash_count + image->partition_count + 9 * image->candidate_count + 4 * ACCOUNTS + 32) * 8);
    LogCapture logs;
    EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), 0) << "coverage " << coverage;
    EXPECT_TRUE(logs.of("checkpoint_warm_audit_mismatch").empty());
    warm_audit_image_free(image);
  }
  EXPECT_EQ(t.ea()->warm_audit->audit_total.load(), 2u);
  EXPECT_EQ(t.ea()->warm_audit->mismatch_total.load(), 0u);
  EXPECT_EQ(t.ea()->warm_audit->warm_disabled.load(), 0);
}

TEST(MirrorAudit, APlantedDifferenceFailsTheCheckAndSwitchesTheWarmMirrorOff) {
  for (const Plant& p : PLANTS) {
    Twins t;
    uint64_t G = seq_of(t.ea());
    WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), G, 0, -1);
    ASSERT_NE(image, nullptr);
    p.plant(t.eb());
    LogCapture logs;
    EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), 1) << p.what;
    warm_audit_image_free(image);
    // The outcome is kept on the live engine and not in the image, so it can still be read after
    // the image is freed. A failed check counts as an audit and as a mismatch, and the latch
    // records the seq and time at which it was set.
    const CheckpointWarmAuditState& st = *t.ea()->warm_audit;
    EXPECT_EQ(st.audit_total.load(), 1u) << p.what;
    EXPECT_EQ(st.mismatch_total.load(), 1u) << p.what;
    EXPECT_EQ(st.warm_disabled.load(), 1) << p.what;
    EXPECT_EQ(st.disabled_seq.load(), G) << p.what;
    EXPECT_NE(st.disabled_at_ns.load(), 0u) << p.what;
    EXPECT_STREQ(st.reason, p.reason) << p.what;
    std::vector<LogCapture::Line> lines = logs.of("checkpoint_warm_audit_mismatch");
    ASSERT_EQ(lines.size(), 1u) << p.what;
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    std::string head = "[checkpoint] the warm mirror DIVERGED from the cold build at seq " + std::to_string(G) + ": ";
    // The whole message is compared, not a part of it, so a change to the log's wording has to be
    // made here and in the table of plants together.
    EXPECT_EQ(lines[0].message,
              head + p.mismatch +
                  " Checkpoints published from the warm mirror since the last cold one may be wrong; this one is "
                  "built cold, and the warm mirror stays off until restart\n")
        << p.what;
    std::vector<LogCapture::Line> detail = logs.of("checkpoint_warm_audit_mismatch_detail");
    ASSERT_EQ(detail.size(), 1u) << p.what;
    // rfind with position 0 can match only at the start of the string, so this is a starts-with
    // test. The warm and cold values that follow the prefix are left free.
    EXPECT_EQ(detail[0].message.rfind("[checkpoint] content check at seq " + std::to_string(G) +
                                          ", bounds read once: coverage 0 (compared above 0), D1 durable 0; warm/cold:",
                                      0),
              0u)
        << detail[0].message;
  }
}

TEST(MirrorAudit, TheFirstDifferingIdentityIsNamedOnBothSides) {
  Twins t;
  uint64_t G = seq_of(t.ea());
  WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), G, 0, -1);
  ASSERT_NE(image, nullptr);
  // At coverage 0 the warm side keeps just a hash for each identity. A changed entry thus can't be
  // paired by id: it appears as a warm hash that cold lacks and as a cold entry that warm lacks,
  // and the message names both halves.
  plant_identity(t.eb());
  LogCapture logs;
  EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), 1);
  warm_audit_image_free(image);
  std::vector<LogCapture::Line> first = logs.of("checkpoint_warm_audit_first_key");
  ASSERT_EQ(first.size(), 1u);
  const std::string& m = first[0].message;
  std::string head =
      "[checkpoint] content check at seq " + std::to_string(G) + ", first differing identity: warm entry hash ";
  ASSERT_EQ(m.rfind(head, 0), 0u) << m;
  EXPECT_NE(m.find("(its fields are not kept: the warm mirror was freed before the cold build); cold lacks it | cold "
                   "digest "),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("; warm lacks it\n"), std::string::npos) << m;
}

// ---------------------------------------------------------------------------------------------------------------
// One-sided prune candidates and the idempotency tier.

std::atomic<int> g_fake_lookup_rc{0};
// The fake's answer is held in globals because the lookup is a plain function pointer and ignores
// its handle. They keep their values between tests, so a test that installs the fake sets what it
// needs first.
std::atomic<uint64_t> g_fake_seq{0};

// Returns 1 for found, 0 for absent and -1 for an error, and fills the entry only when found and
// when the caller passed one. Fields other than id, seq, phase and slot state are zero, so a check
// that vouches on this answer can't be asking for an equal location or deadline.
int fake_lookup(DedupStoreHandle*, const uint8_t* id, PartitionEntry* entry) {
  int rc = g_fake_lookup_rc.load();
  if (rc == 1 && entry != nullptr) {
    memset(entry, 0, sizeof(*entry));
    memcpy(entry->id, id, 32);
    entry->seq = g_fake_seq.load();
    entry->phase = PHASE_POSTED;
    entry->state = PARTITION_SLOT_USED;
  }
  return rc;
}

// Puts a tier whose every lookup answers g_fake_lookup_rc in place of the live engine's, for the object's life.
struct FakeTier {
  // The engine is given the address of a member, so the object must stay where it is and must not
  // be copied while installed. Declare it after the engine it patches: it is then destroyed first
  // and puts the saved handle back while the engine still exists.
  LedgerEngine* live;
  DedupStoreHandle* saved;
  DedupStoreOps ops{};
  DedupStoreHandle handle{};
  explicit FakeTier(LedgerEngine* e) : live(e), saved(e->dedup_store) {
    ops.name = "fake";
    ops.lookup = fake_lookup;
    handle.ops = &ops;
    live->dedup_store = &handle;
  }
  ~FakeTier() { live->dedup_store = saved; }
};


TEST(MirrorAudit, JudgingOneSidedCandidates) {
  // The entry sits at seq 40, so the tier's answers of 39, 40 and 41 lie just below, at and just
  // above it. A tier entry at or above the candidate's seq vouches for it; a lower one doesn't.
  PartitionEntry e = sample_entry();
  e.seq = 40;
  struct Case {
    const char* what;
    int lookup_rc;
    uint64_t tier_seq;
    bool special;
    bool vouched;
  } cases[] = {
      {"tier holds it at the same seq", 1, 40, false, true},
      {"tier holds it higher", 1, 41, false, true},
      {"tier holds it lower", 1, 39, false, false},
      {"tier lacks it", 0, 0, false, false},
      {"tier lacks it, absence expected", 0, 0, true, true},
      {"lookup error", -1, 0, false, false},
      {"lookup error, even where absence is expected", -1, 0, true, false},
  };
  for (const Case& c : cases) {
    applytest::BareEngine live;
    FakeTier tier(live.e());
    g_fake_lookup_rc = c.lookup_rc;
    g_fake_seq = c.tier_seq;
    // The install floor is set to the entry's own seq, 40, when absence is expected, and to 0
    // otherwise. It excuses a tier that lacks the entry, but not a lookup error, since an error
    // doesn't show that the entry is absent.
    live.e()->snapshot->install_floor.store(c.special ? e.seq : 0);  // the last install's set: absence expected
    AuditOneSided s{};
    audit_below_one_sided(live.e(), &e, &s);
    // A judged entry counts once as one-sided and once as either vouched or unvouched. The first
    // failing entry is kept for the report, so have_first stays 0 when the tier answers for it.
    EXPECT_EQ(s.one_side, 1u) << c.what;
    EXPECT_EQ(s.vouched, c.vouched ? 1u : 0u) << c.what;
    EXPECT_EQ(s.unvouched, c.vouched ? 0u : 1u) << c.what;
    EXPECT_EQ(s.have_first, c.vouched ? 0 : 1) << c.what;
    if (!c.vouched) {
      EXPECT_STREQ(s.first_reason, "unvouched") << c.what;
      EXPECT_EQ(memcmp(s.first.id, e.id, 32), 0) << c.what;
    }
  }
}

TEST(MirrorAudit, ACandidateTheColdSidePrunedPassesOnlyWhenTheTierAnswersForIt) {
  struct Case {
    const char* what;
    int lookup_rc;
    int64_t tier_seq_offset;
    int expect;
  } cases[] = {
      {"the tier holds it at its seq", 1, 0, 0},
      {"the tier holds it higher", 1, 5, 0},
      {"the tier lacks it", 0, 0, 1},
      {"the tier lookup fails", -1, 0, 1},
  };
  for (const Case& c : cases) {
    Twins t;
    uint64_t G = seq_of(t.ea());
    WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), G, G, -1);
    ASSERT_NE(image, nullptr);
    ASSERT_GT(image->candidate_count, 0u);
    // The cold twin now has twelve identities against the warm side's thirteen. That count
    // difference must not fail the check by itself; the verdict rests on what the tier says about
    // the dropped one.
    PartitionEntry dropped = drop_first_posted(t.eb());
    FakeTier tier(t.ea());
    g_fake_lookup_rc = c.lookup_rc;
    // The offset is added as a signed number to the dropped entry's own seq, so 0 makes the tier
    // hold it exactly there and 5 makes it hold a later one.
    g_fake_seq = uint64_t(int64_t(dropped.seq) + c.tier_seq_offset);
    LogCapture logs;
    EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), c.expect) << c.what;
    warm_audit_image_free(image);
    // `expect` serves twice: the check returns 1 exactly in the cases that must also set the
    // warm-disabled latch, and 0 where the warm mirror must stay on.
    EXPECT_EQ(t.ea()->warm_audit->warm_disabled.load(), c.expect) << c.what;
    if (c.expect == 0) {
      EXPECT_TRUE(logs.of("checkpoint_warm_audit_mismatch").empty()) << c.what;
      continue;
    }
    EXPECT_STREQ(t.ea()->warm_audit->reason, "identities differing from the cold build") << c.what;
    ASSERT_EQ(logs.of("checkpoint_warm_audit_mismatch").size(), 1u) << c.what;
    std::vector<LogCapture::Line> keys = logs.of("checkpoint_warm_audit_first_key");
    ASSERT_FALSE(keys.empty()) << c.what;
    std::string want = "[checkpoint] content check at seq " + std::to_string(G) +
                       ", first prune candidate at or below coverage " + std::to_string(G) +
                       " that is wrong (unvouched): warm digest ";
    // The last first-key line is the one about candidates; a line about a plain identity may come
    // before it. Candidates are kept as whole entries, so the warm side's digest can be named
    // here, unlike an identity kept as a hash.
    EXPECT_EQ(keys.back().message.rfind(want, 0), 0u) << keys.back().message;
    EXPECT_NE(keys.back().message.find("; cold lacks it\n"), std::string::npos) << keys.back().message;
  }
}

TEST(MirrorAudit, WithAnotherPartitionCountCandidatesAreStillJudged) {
  for (bool drop : {false, true}) {
    Twins t;
    uint64_t G = seq_of(t.ea());
    WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), G, G, -1);
    ASSERT_NE(image, nullptr);
    ASSERT_GT(image->candidate_count, 0u);
    uint32_t real_count = image->partition_count;
    // With unequal partition counts the two sides can't be lined up partition by partition, so
    // candidates have to be matched by id. The true count is put back before the image is freed,
    // so it is released with the count it was built with.
    image->partition_count = real_count / 2;  // as if the warm mirror had been sized otherwise
    if (drop) drop_first_posted(t.eb());
    FakeTier tier(t.ea());
    // The tier denies every entry, so the run without a drop passes only if each candidate was
    // found on both sides. One wrongly taken as one-sided would go unvouched and fail it.
    g_fake_lookup_rc = 0;
    EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), drop ? 1 : 0) << "dropped " << drop;
    image->partition_count = real_count;
    warm_audit_image_free(image);
  }
}

TEST(MirrorAudit, ACandidateBothSidesHoldDifferentlyIsReportedAsDiffering) {
  Twins t;
  uint64_t G = seq_of(t.ea());
  WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), G, G, -1);
  ASSERT_NE(image, nullptr);
  // Flipping one bit of the location leaves id, seq and phase alone, so the entry is still a
  // candidate on both sides. It must be reported as "differs" and not as "unvouched", and in the
  // text state 1 is a used slot.
  ASSERT_TRUE(change_first_entry(t.eb(), [](PartitionEntry* x) { x->location ^= 1; }));
  LogCapture logs;
  EXPECT_EQ(checkpoint_warm_audit_compare(t.ea(), image, t.eb()), 1);
  warm_audit_image_free(image);
  std::vector<LogCapture::Line> keys = logs.of("checkpoint_warm_audit_first_key");
  ASSERT_FALSE(keys.empty());
  const std::string& m = keys.back().message;
  EXPECT_NE(m.find("that is wrong (differs): warm digest "), std::string::npos) << m;
  EXPECT_NE(m.find("; cold differs: state 1 seq "), std::string::npos) << m;
}

TEST(MirrorAudit, DiffTextNamesBothSidesFields) {
  AuditPidxPair pair{};
  pair.side = sample_entry();
  char out[AUDIT_DIFF_TEXT_SIZE];
  // With the pair's other side zeroed, the text says the second side lacks the entry. The digest
  // shows the first eight id bytes, idx is the `result` field (3), result is `kind` (0), and
  // location 0x0000000500000123 prints as 21474836771.
  audit_pidx_diff_str("cold", "warm", &pair, out);
  EXPECT_STREQ(out,
               "cold digest 01080f161d242b32.. seq 42 idx 3 phase 1 result 0 expiry 1234605616436508552 loc "
               "21474836771; warm lacks it");
  pair.other = pair.side;
  // Setting other_present alone gives the "holds it uncompared" wording, even though both sides
  // are equal here. The text for a real difference, "cold differs", belongs to a pair that was
  // compared.
  pair.other_present = 1;
  audit_pidx_diff_str("warm", "cold", &pair, out);
  EXPECT_STREQ(out,
               "warm digest 01080f161d242b32.. seq 42 idx 3 phase 1 result 0 expiry 1234605616436508552 loc "
               "21474836771; cold holds it uncompared: state 1 seq 42 idx 3 phase 1 result 0 expiry "
               "1234605616436508552 loc 21474836771");
}

TEST(MirrorAudit, AnImageKeepsOnlyTheAccountsItSaw) {
  Twins t;
  WarmAuditImage* image = checkpoint_warm_audit_image(t.ea(), t.ea(), seq_of(t.ea()), 0, -1);
  ASSERT_NE(image, nullptr);
  AccountRecord known = t.a->record(3), unknown = known;
  // The copy keeps account 3's id and changes its currency alone. It must be refused, because the
  // currency is part of an account's key and the image saw no such account.
  acct_put_u32(&unknown, AccountRecord::CURRENCY, 978);
  EXPECT_EQ(audit_keep_account(image, &known), 1);
  EXPECT_EQ(audit_keep_account(image, &unknown), 0);
  // A cold build holding an account the warm mirror never saw: the filter leaves it out of the account parts.
  t.b->account(99);
  MirrorStateDigest filtered;
  mirror_state_digest_above_keep(t.eb(), &filtered, 0, audit_keep_account_filter, image);
  // The filtered digest counts 6 accounts where the unfiltered one below counts 7, and its
  // metadata equals the image's. An account created on one side alone thus doesn't read as a
  // divergence.
  EXPECT_EQ(filtered.accounts, ACCOUNTS);
  EXPECT_EQ(filtered.acct_meta, image->digest.acct_meta);
  EXPECT_EQ(digest_of(t.eb()).accounts, ACCOUNTS + 1);
  warm_audit_image_free(image);
}

TEST(MirrorAudit, SkipsAreCountedAndNeverSwitchTheWarmMirrorOff) {
  applytest::BareEngine live;
  struct Case {
    uint64_t seq, base, target;
    // Both ends belong to the range: 10 and 20 are inside 10..20, while 9 and 21 are outside. Each
    // outside answer also adds one to the skip counter, which therefore stands at 2 after the
    // loop.
    int outside;
  } cases[] = {{9, 10, 20, 1}, {21, 10, 20, 1}, {10, 10, 20, 0}, {20, 10, 20, 0}, {15, 10, 20, 0}};
  uint64_t skipped = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(checkpoint_warm_audit_outside(live.e(), c.seq, c.base, c.target), c.outside) << c.seq;
    skipped += uint64_t(c.outside);
    EXPECT_EQ(live.e()->warm_audit->skipped_total.load(), skipped) << c.seq;
  }
  LogCapture logs;
  checkpoint_warm_audit_skip_merge(live.e(), 33);
  checkpoint_warm_audit_skip_stopped(live.e(), 30, 33);
  std::vector<LogCapture::Line> lines = logs.of("checkpoint_warm_audit_skipped");
  ASSERT_EQ(lines.size(), 1u) << "the stopped replay is an INFO line, below the capture";
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(lines[0].message, "[checkpoint] warm-mirror content check at seq 33 skipped: merging accounts failed\n");
  // The failed merge and the stopped replay each count as one skip, bringing the total to 4. The
  // number of audits stays 0, so a skipped check can't be mistaken for one that passed.
  EXPECT_EQ(live.e()->warm_audit->skipped_total.load(), skipped + 2);
  EXPECT_EQ(live.e()->warm_audit->warm_disabled.load(), 0);
  EXPECT_EQ(live.e()->warm_audit->audit_total.load(), 0u);
}

}  // namespace
