// The digest at cut on one in-process node (the consistent cut of a single node): the refusals and their
// all-zero tails, the capture's components against known answers and against each other, the options and the
// history floor, and the write barrier the daemon's fingerprint reads.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "cluster/ledger_history_digest.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "server/ledger_digest_cut.h"

namespace {

// Asks an in-process engine for its digest at a chosen batch sequence and reads the raw result
// buffer by fixed offsets. The usual path is to load an engine, take its published sequence with
// applied(), request the cut through cut_at() and compare components as text from hex(). Expected
// values are either known answers for single items or another cut of the same engine. Several
// tests change engine state directly between cuts; this leaves the sequence where it was, so the
// same cut point can be asked for again.
constexpr uint32_t OFF_BUCKET_COUNT = 68;
constexpr uint32_t OFF_ACCOUNTS = 176;
constexpr uint32_t OFF_IDENTITY_PENDING = 184;
constexpr uint32_t OFF_HOLDS_WITHOUT_ENTRY = 200;
constexpr uint32_t OFF_HISTORY_ROWS = 208;
// Digests take 24 bytes each. The 14 components named below end at 288 + 14 * 24 = 624, short of
// the identity buckets at 672.
constexpr uint32_t OFF_COMPONENTS = 288;
// Each bucket table holds 64 digests, 1536 bytes, so the tables follow one another without a gap:
// 672, 2208, 3744, and 5280 for the field after the last.
constexpr uint32_t OFF_IDENTITY_BUCKETS = 672;
constexpr uint32_t OFF_HISTORY_BUCKETS = 2208;
constexpr uint32_t OFF_IDEM_ALL_BUCKETS = 3744;
constexpr uint32_t OFF_COLD_READ = 5280;

// The order is the slot order in the result, since comp() multiplies the value by 24: HISTORY is 5
// and is read at 288 + 120 = 408. Inserting a name in the middle would shift every later
// component.
enum Comp : uint32_t {
  TIER_SUMS,
  HOLDS,
  STAGE,
  IDEM,
  IDENTITY,
  HISTORY,
  LEDGERS,
  LEDGER_SOURCES,
  CURRENCIES,
  SOURCES,
  FEATURES,
  CLUSTER_CONFIG,
  RETENTION,
  IDEM_ALL,
};

struct Cut {
  uint32_t status = 0;
  // Filled with 0xEE beforehand, so a zero found after the call was written by the engine and is
  // not left over from the buffer's creation.
  std::vector<uint8_t> r = std::vector<uint8_t>(DIGEST_CUT_RESULT_SIZE, 0xEE);
  uint32_t flags() const { return get_u32le(r.data() + DIGEST_CUT_OFF_FLAGS); }
  uint64_t u64(uint32_t off) const { return get_u64le(r.data() + off); }
  HistoryDigest128 comp(Comp c) const { return ledger_digest128_get(r.data() + OFF_COMPONENTS + 24 * c); }
  // Adds up the 64 buckets of one table, item counts included. The result equals the whole
  // component only if the buckets together hold each item once, which makes it a check on the
  // split.
  HistoryDigest128 bucket_sum(uint32_t off) const {
    HistoryDigest128 sum{};
    for (uint32_t k = 0; k < 64; k++) {
      HistoryDigest128 b = ledger_digest128_get(r.data() + off + 24 * k);
      ledger_digest128_add(&sum, &b);
    }
    return sum;
  }
};

// Also checks that the status returned and the status stored in the buffer agree, on refusals as
// well as on success.
Cut cut_at(LedgerEngine* e, uint64_t seq, uint32_t wait_ms = 2000, uint32_t options = 0) {
  Cut c;
  c.status = engine_digest_at_cut_ex(e, seq, wait_ms, options, 0, c.r.data());
  EXPECT_EQ(get_u32le(c.r.data() + DIGEST_CUT_OFF_STATUS), c.status);
  return c;
}

bool zero_from(const Cut& c, size_t from) {
  for (size_t i = from; i < c.r.size(); i++) {
    if (c.r[i] != 0) return false;
  }
  return true;
}

// The item count goes in front of the 32 hex digits, so two digests with equal sums but different
// counts still compare unequal. The 33rd char is the terminator.
std::string hex(const HistoryDigest128& d) {
  char out[33];
  ledger_digest128_hex(&d, out);
  return std::to_string(d.count) + ":" + out;
}

HistoryDigest128 one_item(uint64_t a, uint64_t b) { return HistoryDigest128{1, a, b}; }

// The sequence to cut at when the engine is idle: a lower one is refused as too late, and a higher
// one waits for batches that nobody sends.
uint64_t applied(LedgerEngine* e) { return e->published_batch_seq.load(); }

// A node with accounts, posted transfers and holds in every phase: 3 open, 3 committed, 3 rolled back.
struct Loaded {
  xfertest::TransferEngine f;
  uint32_t accounts = 8;
  explicit Loaded(const xfertest::EngineOptions& o = xfertest::EngineOptions()) : f(o) {
    for (uint64_t id = 1; id <= accounts; id++)
      f.account(id);
    std::vector<TransferResult> results(10);
    std::vector<uint32_t> statuses(10);
    // Four batches of ten give t-0 to t-39. The two accounts are 3 apart modulo 8 and so never the
    // same: j = 0 uses 1 and 4, j = 7 uses 8 and 3.
    for (uint32_t i = 0; i < 40; i += 10) {
      std::vector<TransferRequest> reqs;
      for (uint32_t j = i; j < i + 10; j++)
        reqs.push_back(xfertest::req("t-" + std::to_string(j), 1 + j % 8, 1 + (j + 3) % 8, 5));
      engine_transfer_batch(e(), reqs.data(), 10, results.data(), statuses.data());
    }
    for (int i = 0; i < 9; i++) {
      TransferRequest q = xfertest::req("h-" + std::to_string(i), 2, 5, 3);
      // Commit and rollback write to their own result, because r.identity from the reserve is what
      // they use to find the hold.
      TransferResult r{}, done{};
      EXPECT_EQ(engine_reserve(e(), &q, &r), OK);
      // Holds 0, 3 and 6 are committed, 1, 4 and 7 rolled back, and 2, 5 and 8 stay open; the
      // later counts of 3 rest on this.
      if (i % 3 == 0) {
        EXPECT_EQ(engine_commit(e(), &done, r.identity), OK);
      } else if (i % 3 == 1) {
        EXPECT_EQ(engine_rollback(e(), &done, r.identity), OK);
      }
    }
  }
  LedgerEngine* e() { return f.e(); }
};

TEST(DigestCut, SeedPairsGiveTheirKnownAnswers) {
  // From tests/server/digest_cut_vectors.py: each seed pair over words 1, 0xfedcba9876543210, the 10 bytes
  // "obridb-cut", word 7.
  struct Row {
    const char* name;
    DigestCutSeed seed;
    uint64_t a, b;
  };
  const Row rows[] = {
      {"TIER_SUMS", DIGEST_CUT_SEED_TIER_SUMS, 0x6fdb3916913e91cbULL, 0xc6d66a5e4d4a798aULL},
      {"HOLDS", DIGEST_CUT_SEED_HOLDS, 0x3b2220b78de334b1ULL, 0x042f703ad87c834eULL},
      {"STAGE", DIGEST_CUT_SEED_STAGE, 0x0d1d9875741b1b39ULL, 0x18c475ab952d16baULL},
      {"IDEM", DIGEST_CUT_SEED_IDEM, 0xbe3ea6f4bfd6e96aULL, 0xcb0e0aeed30a4648ULL},
      {"IDENTITY", DIGEST_CUT_SEED_IDENTITY, 0x8aeb30922058dcd3ULL, 0xdab630b122a384abULL},
      {"LEDGERS", DIGEST_CUT_SEED_LEDGERS, 0x3a41278b20f842b8ULL, 0xbcbe7bb583bbceb1ULL},
      {"LEDGER_SOURCES", DIGEST_CUT_SEED_LEDGER_SOURCES, 0x8ab6e33d7381a0c0ULL, 0xe91a6f12fbd1c25fULL},
      {"CURRENCY", DIGEST_CUT_SEED_CURRENCY, 0x698af5c4b2db40f5ULL, 0x6d0115cbf0b4cc82ULL},
      {"CURRENCY_ENFORCED", DIGEST_CUT_SEED_CURRENCY_ENFORCED, 0x3713d7b0f031ee84ULL, 0x3c3371945a969074ULL},
      {"SOURCES", DIGEST_CUT_SEED_SOURCES, 0xc809a70d38a8a8efULL, 0xfb05981d7f530a54ULL},
      {"FEATURES", DIGEST_CUT_SEED_FEATURES, 0x3228f25ee46d6541ULL, 0x25b43b1b27adce96ULL},
      {"CONFIG_HEADER", DIGEST_CUT_SEED_CONFIG_HEADER, 0x352a3c217664ec58ULL, 0x8ab87348aa447877ULL},
      {"CONFIG_MEMBER", DIGEST_CUT_SEED_CONFIG_MEMBER, 0xcff93ce32088a8eaULL, 0x5d47b8652508e560ULL},
      {"RETENTION_FLOOR", DIGEST_CUT_SEED_RETENTION_FLOOR, 0x8e3b80d4198451ccULL, 0xa9ded212994af5d0ULL},
      {"RETENTION_PIPELINE", DIGEST_CUT_SEED_RETENTION_PIPELINE, 0xa09b2b1a32d13006ULL, 0x8a2b61b6a02c7ffdULL},
      {"RETENTION_GROUP", DIGEST_CUT_SEED_RETENTION_GROUP, 0x7ddf013882973ba4ULL, 0x3662ab20f662eb88ULL},
      {"IDEM_ALL", DIGEST_CUT_SEED_IDEM_ALL, 0x4831102d07095f7cULL, 0x2fcad6f48975c83fULL},
  };
  // An array of chars without a terminator, so sizeof gives exactly the 10 bytes that the known
  // answers cover.
  const uint8_t text[] = {'o', 'b', 'r', 'i', 'd', 'b', '-', 'c', 'u', 't'};
  // Every row hashes the same input and differs only in its seed pair, so a mismatch points at the
  // seed of the named row. If all rows fail together, the item hash itself has changed.
  for (const Row& row : rows) {
    HistoryItemHash h;
    ledger_history_item_begin(&h, row.seed.a, row.seed.b);
    ledger_history_item_word(&h, 1);
    ledger_history_item_word(&h, 0xfedcba9876543210ULL);
    ledger_history_item_bytes(&h, text, sizeof(text));
    ledger_history_item_word(&h, 7);
    HistoryDigest128 d{};
    ledger_history_item_fold(&d, &h);
    EXPECT_EQ(hex(d), hex(one_item(row.a, row.b))) << row.name;
  }
  // The history component's seed pair is the record fold's own: a record hashed alone by the fold starts there.
  HistoryItemHash h;
  // The pair is spelled out as numbers, so this answer is tied to the values themselves and not to
  // a named constant that could change along with the code.
  ledger_history_item_begin(&h, 0xdd21c55839dd26efULL, 0x69e442398442bcbcULL);
  ledger_history_item_word(&h, 1);
  ledger_history_item_word(&h, 0xfedcba9876543210ULL);
  ledger_history_item_bytes(&h, text, sizeof(text));
  ledger_history_item_word(&h, 7);
  HistoryDigest128 d{};
  ledger_history_item_fold(&d, &h);
  EXPECT_EQ(hex(d), hex(one_item(0xf5fa1388d67be1c1ULL, 0xd7677cbaf7901f05ULL)));
}

TEST(DigestCut, RefusalsCarryOnlyTheirHeaderAndAZeroTail) {
  Loaded l;
  LedgerEngine* e = l.e();
  uint64_t s = applied(e);
  // Makes s - 2 at least 2, so the second case is a real earlier sequence and does not fall
  // together with the seq 0 case.
  ASSERT_GT(s, 3u);
  struct Case {
    const char* what;
    uint64_t seq;
    uint32_t wait_ms;
    uint32_t status;
    uint64_t applied_seq;
  };
  const Case cases[] = {
      {"seq 0", 0, 10, DIGEST_CUT_TOO_LATE, s},
      {"below the applied seq", s - 2, 10, DIGEST_CUT_TOO_LATE, s},
      {"never applied within the wait", s + 1000, 20, DIGEST_CUT_NOT_REACHED, s},
  };
  for (const Case& c : cases) {
    Cut r = cut_at(e, c.seq, c.wait_ms);
    EXPECT_EQ(r.status, c.status) << c.what;
    // A refusal still echoes the sequence asked for and reports the one applied, so the caller can
    // tell how far off the request was.
    EXPECT_EQ(r.u64(DIGEST_CUT_OFF_SEQ), c.seq) << c.what;
    EXPECT_EQ(r.u64(DIGEST_CUT_OFF_APPLIED_SEQ), c.applied_seq) << c.what;
    EXPECT_EQ(get_u32le(r.r.data() + DIGEST_CUT_OFF_VERSION), DIGEST_CUT_VERSION) << c.what;
    EXPECT_EQ(r.flags(), 0u) << c.what;
    EXPECT_TRUE(zero_from(r, 32)) << c.what;
  }
  EXPECT_EQ(engine_digest_cut_active(e), 0u) << "every refusal released its cut";

  // One cut at a time: a second request while one is armed is busy at once, and the first still ends.
  Cut armed;
  // Nothing is applied after this, so the cut stays armed at s + 1000 for as long as the test
  // needs it.
  ASSERT_EQ(engine_digest_cut_arm_ex(e, s + 1000, 0, 0, armed.r.data()), uint32_t(DIGEST_CUT_OK));
  EXPECT_EQ(engine_digest_cut_active(e), 1u);
  // Sequence s would succeed on a free engine, so the armed cut is the only reason for this
  // refusal.
  Cut busy = cut_at(e, s, 10);
  EXPECT_EQ(busy.status, uint32_t(DIGEST_CUT_BUSY));
  EXPECT_TRUE(zero_from(busy, 32));
  // The wait gives up after 10 ms and releases the cut. Without this call the last request of the
  // test would be busy too.
  EXPECT_EQ(engine_digest_cut_wait(e, 10, armed.r.data()), uint32_t(DIGEST_CUT_NOT_REACHED));
  EXPECT_TRUE(zero_from(armed, 32));
  EXPECT_EQ(cut_at(e, s).status, uint32_t(DIGEST_CUT_OK)) << "the engine is free for the next cut";
}

TEST(DigestCut, MultilaneAndHaltedNodesAnswerWithoutArming) {
  xfertest::EngineOptions two;
  two.lanes = 2;
  xfertest::TransferEngine multilane(two);
  multilane.account(1);
  Cut r = cut_at(multilane.e(), 1, 10);
  EXPECT_EQ(r.status, uint32_t(DIGEST_CUT_MULTILANE));
  EXPECT_TRUE(zero_from(r, 32));

  Loaded l;
  // The sequence asked for is already applied, which leaves the halt flag as the only reason to
  // refuse. It is lowered again below, before Loaded is torn down.
  l.e()->halted.store(1);
  r = cut_at(l.e(), applied(l.e()), 10);
  EXPECT_EQ(r.status, uint32_t(DIGEST_CUT_UNAVAILABLE));
  EXPECT_TRUE(zero_from(r, 32));
  l.e()->halted.store(0);
}

TEST(DigestCut, AConsistentCutCapturesTheWholeStateRepeatably) {
  Loaded l;
  LedgerEngine* e = l.e();
  uint64_t s = applied(e);
  Cut a = cut_at(e, s);
  ASSERT_EQ(a.status, uint32_t(DIGEST_CUT_OK));
  EXPECT_EQ(a.u64(DIGEST_CUT_OFF_APPLIED_SEQ), s);
  EXPECT_EQ(a.flags() & DIGEST_CUT_FLAG_BY_APPLY, 0u) << "a single node captures under the consistent cut";
  EXPECT_NE(a.flags() & DIGEST_CUT_FLAG_HISTORY_VALID, 0u);
  EXPECT_NE(a.flags() & DIGEST_CUT_FLAG_IDEM_ALL_VALID, 0u);
  EXPECT_EQ(a.u64(OFF_ACCOUNTS), l.accounts);
  EXPECT_EQ(a.comp(HOLDS).count, 3u) << "the open holds";
  EXPECT_EQ(a.u64(OFF_HOLDS_WITHOUT_ENTRY), 0u);
  EXPECT_EQ(a.u64(OFF_IDENTITY_PENDING), 3u);
  HistoryDigest128 history = a.comp(HISTORY);
  // A lower bound: the 40 transfers give at least one record each, and the holds may add their
  // own.
  EXPECT_GE(history.count, 40u);
  EXPECT_EQ(history.count, a.u64(OFF_HISTORY_ROWS)) << "nothing hidden";
  // Buckets split each ranged component exactly.
  EXPECT_EQ(hex(a.bucket_sum(OFF_HISTORY_BUCKETS)), hex(history));
  // The bucket sums are compared with their counts, so an item put in two buckets, or in none,
  // fails here.
  EXPECT_EQ(hex(a.bucket_sum(OFF_IDENTITY_BUCKETS)), hex(a.comp(IDENTITY)));
  EXPECT_EQ(hex(a.bucket_sum(OFF_IDEM_ALL_BUCKETS)), hex(a.comp(IDEM_ALL)));
  EXPECT_GE(a.comp(IDENTITY).count, 49u) << "40 transfers and 9 holds";
  EXPECT_EQ(a.comp(STAGE).count, 0u);

  // The same cut again gives the same bytes but for the two durations.
  Cut b = cut_at(e, s);
  ASSERT_EQ(b.status, uint32_t(DIGEST_CUT_OK));
  // Only these two 8-byte fields may differ between the runs. They lie before the components at
  // 288, so b can still serve as the reference for the quick cut below.
  for (uint32_t off : {32u, 40u}) {
    put_u64le(a.r.data() + off, 0);
    put_u64le(b.r.data() + off, 0);
  }
  EXPECT_TRUE(a.r == b.r);

  // Option bit 1: no identity walk (and with it no cold walk); everything else unchanged.
  Cut quick = cut_at(e, s, 2000, 2);
  ASSERT_EQ(quick.status, uint32_t(DIGEST_CUT_OK));
  EXPECT_NE(quick.flags() & DIGEST_CUT_FLAG_IDENTITIES_SKIPPED, 0u);
  EXPECT_NE(quick.flags() & DIGEST_CUT_FLAG_IDEM_ALL_SKIPPED, 0u);
  EXPECT_EQ(quick.flags() & DIGEST_CUT_FLAG_IDEM_ALL_VALID, 0u);
  // Skipped components are zero with a zero count, the same as an empty one; only the flags
  // checked above tell the two apart.
  for (Comp c : {STAGE, IDEM, IDENTITY, IDEM_ALL})
    EXPECT_EQ(hex(quick.comp(c)), hex(HistoryDigest128{})) << c;
  for (Comp c : {TIER_SUMS, HOLDS, HISTORY, LEDGERS, CURRENCIES, FEATURES, CLUSTER_CONFIG, RETENTION})
    EXPECT_EQ(hex(quick.comp(c)), hex(b.comp(c))) << c;
}

TEST(DigestCut, AHistoryFloorAtTheCutLeavesHistoryEmptyAndValid) {
  Loaded l;
  LedgerEngine* e = l.e();
  uint64_t s = applied(e);
  // The result must be 1, since a floor that did not move would leave records above it and the
  // empty history below would not follow.
  ASSERT_EQ(segment_dir_advance_history_floor(e->segments, s, s, 0, 0, 0), 1) << "the floor moved up to the cut";
  Cut r = cut_at(e, s);
  ASSERT_EQ(r.status, uint32_t(DIGEST_CUT_OK));
  // The flag stays set because an empty history is the correct answer here, not a missing one.
  // With no range left to split, the bucket count is 0 and the identity component is empty as
  // well.
  EXPECT_NE(r.flags() & DIGEST_CUT_FLAG_HISTORY_VALID, 0u);
  EXPECT_EQ(get_u32le(r.r.data() + OFF_BUCKET_COUNT), 0u);
  EXPECT_EQ(hex(r.comp(HISTORY)), hex(HistoryDigest128{}));
  EXPECT_EQ(hex(r.comp(IDENTITY)), hex(HistoryDigest128{}));
  EXPECT_EQ(r.u64(OFF_HISTORY_ROWS), 0u);
}

TEST(DigestCut, SingleItemComponentsMatchTheirKnownAnswers) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  f.account(1);
  f.account(2);
  TransferRequest t = xfertest::req("one", 1, 2, 5);
  TransferResult done{};
  uint32_t st = 0;
  // Sequence 0 is refused as too late, so one transfer has to be applied before there is a point
  // to cut at.
  engine_transfer_batch(e, &t, 1, &done, &st);
  uint64_t s = applied(e);
  ASSERT_GT(s, 0u);
  // The net is 150 - 50 = 100, which makes one item. Like the settings below, it is written
  // straight into the engine and does not move the sequence, so a cut at s sees it.
  tier_sum_apply(&e->tier_sums, 1, 2, 3, 150, 50);
  ASSERT_EQ(ledger_source_allow_add(&e->source_allow, 5, 9), OK);
  e->features.active_mask.store(5);
  e->features.hp_activation_seq.store(7);
  e->features.hp_activation_hlc.store(9);
  Cut r = cut_at(e, s);
  ASSERT_EQ(r.status, uint32_t(DIGEST_CUT_OK));
  // From tests/server/digest_cut_vectors.py.
  EXPECT_EQ(hex(r.comp(TIER_SUMS)), hex(one_item(0x15953d0848f61d54ULL, 0x309dffcb2ad89e82ULL)));
  EXPECT_EQ(hex(r.comp(LEDGER_SOURCES)), hex(one_item(0x3b10aa0c7ab6744aULL, 0x7b9884c4e99fb40bULL)));
  EXPECT_EQ(hex(r.comp(FEATURES)), hex(one_item(0x1742c65a09990c61ULL, 0x69a0f4f578ed2467ULL)));
  // Nothing in this test sets retention, so the answer stands for the state a new engine starts
  // with.
  EXPECT_EQ(hex(r.comp(RETENTION)), hex(one_item(0x1803162d0823823eULL, 0x24dfa3419e5de91cULL)));
  // Asserted first because the known answer below is the one for a node without a membership
  // record.
  ASSERT_NE(r.flags() & DIGEST_CUT_FLAG_CONFIG_BOOTSTRAP, 0u) << "a single node holds no membership record";
  EXPECT_EQ(hex(r.comp(CLUSTER_CONFIG)), hex(one_item(0x3f1aabf5f886791bULL, 0xeb5fd739d6339b6fULL)));
  // With no currency entries, the enforcement switch alone makes up the component's single item.
  // Any entry would add its own item and the known answer would not apply.
  if (e->currencies.count == 0) {
    e->currencies.enforcement.store(1);
    Cut enforced = cut_at(e, s);
    EXPECT_EQ(hex(enforced.comp(CURRENCIES)), hex(one_item(0xfafab9b55df2fcf2ULL, 0x6458161060aa731dULL)));
  }
  // A zero net sum is no item.
  tier_sum_apply(&e->tier_sums, 1, 2, 3, 0, 100);
  EXPECT_EQ(cut_at(e, s).comp(TIER_SUMS).count, 0u);
}

// Identities moved to the cold tier still count in idem_all, with the same items they gave while resident: the
// component does not depend on where a node keeps an identity.
TEST(DigestCut, IdemAllIsTheSameWhetherIdentitiesAreResidentOrCold) {
  xfertest::EngineOptions o;
  o.tweak = [](NodeConfig* c) { snprintf(c->dedup_backend, sizeof(c->dedup_backend), "%s", "run"); };
  Loaded l(o);
  LedgerEngine* e = l.e();
  uint64_t s = applied(e);
  Cut resident = cut_at(e, s);
  ASSERT_EQ(resident.status, uint32_t(DIGEST_CUT_OK));
  ASSERT_NE(resident.flags() & DIGEST_CUT_FLAG_IDEM_ALL_VALID, 0u);
  xfertest::ExpireHotRing(e);
  // At least one identity must really move. Otherwise the second cut would repeat the first and
  // the equal idem_all digests would prove nothing.
  ASSERT_GT(engine_dedup_evict_below(e, s), 0);
  Cut cold = cut_at(e, s);
  ASSERT_EQ(cold.status, uint32_t(DIGEST_CUT_OK));
  EXPECT_NE(cold.flags() & DIGEST_CUT_FLAG_IDEM_ALL_VALID, 0u);
  EXPECT_GT(cold.u64(OFF_COLD_READ), 0u);
  // The resident component shrinks while idem_all below stays equal, so the cold walk has to
  // supply exactly the items that left.
  EXPECT_LT(cold.comp(IDEM).count, resident.comp(IDEM).count) << "the evicted identities left the resident walk";
  EXPECT_EQ(hex(cold.comp(IDEM_ALL)), hex(resident.comp(IDEM_ALL)));
  EXPECT_EQ(hex(cold.bucket_sum(OFF_IDEM_ALL_BUCKETS)), hex(cold.comp(IDEM_ALL)));
  // Without the cold walk idem_all is not vouched for.
  Cut skipped = cut_at(e, s, 2000, 1);
  EXPECT_NE(skipped.flags() & DIGEST_CUT_FLAG_IDEM_ALL_SKIPPED, 0u);
  EXPECT_EQ(skipped.flags() & DIGEST_CUT_FLAG_IDEM_ALL_VALID, 0u);
}

TEST(DigestCut, TheFingerprintReadsTheBarrierOnlyWhenNoWriterOrCutHoldsIt) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  f.account(1);
  uint64_t seq = 0;
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint32_t cuts = 9;
  ASSERT_EQ(engine_write_barrier_try_read(e, &seq, &cuts), 0);
  EXPECT_EQ(seq, e->state_batch_seq.load());
  EXPECT_EQ(cuts, 0u);
  ASSERT_EQ(engine_cut_close(e, 100), 0);
  int closed_answer = -1;
  // Reads from a second thread while this one holds the cut, and joins at once so that
  // closed_answer is set before it is checked.
  std::thread([&] { closed_answer = engine_write_barrier_try_read(e, &seq, &cuts); }).join();
  EXPECT_EQ(closed_answer, 1) << "a cut holds the barrier";
  engine_cut_open(e);
  engine_cut_enter(e);
  // The reader is the very thread that is inside as a writer, so the call has to answer at once;
  // waiting for the writer to leave would never end.
  EXPECT_EQ(engine_write_barrier_try_read(e, &seq, &cuts), 1) << "a writer is inside";
  engine_cut_exit(e);
  EXPECT_EQ(engine_digest_cut_barrier_closed(e), 0);
}

}  // namespace
