// The committed transfer-frame apply: a follower that applies a leader's committed frames in order ends with the
// leader's balances, identities and holds; every frame kind answers as it should; malformed frames are refused
// without being counted applied; one identity in two frames posts once; history records of mode 1 read back.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "apply/ledger_apply_transfer.h"
#include "apply/ledger_replica_veto.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_store.h"
#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_reserve_expiry.h"
#include "twophase/tiered_test_support.h"

namespace {

using namespace xfertest;

// Ten minutes in nanoseconds. The ULL suffixes keep the product in 64 bits, since 600,000,000,000
// does not fit in 32.
constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;
constexpr uint64_t LIMITED = 9;  // an account that cannot go below zero: its overdrafts are durable rejections

// Creates the ledger under the fixed id LEDGER and then gives it an expiry, which needs the ledger
// to exist. A failed ASSERT here returns from this helper, not from the test that called it.
void expiring_ledger(TransferEngine& f) {
  LedgerRecord ledger{};
  ledger.ledger_id = LEDGER;
  ledger.currency = CURRENCY;
  ledger.active = 1;
  uint32_t id_out = 0;
  ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
  ASSERT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
}

// Leader and follower both go through this before any frame moves, so their balances start equal
// and later differences come from the applied frames.
void plain_setup(TransferEngine& f) {
  expiring_ledger(f);
  for (uint64_t id = 1; id <= 4; id++)
    f.account(id);
  f.account(LIMITED, 0);
}

// Returns a copy taken under the slab lock, so the caller can read it after the lock is gone. An
// identity without a used slot comes back as an all-zero entry, which is how a test sees that no
// slot exists.
PartitionEntry entry_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* entry = partition_probe(index, id, p);
  PartitionEntry copy{};
  if (entry != nullptr && entry->state == PARTITION_SLOT_USED) copy = *entry;
  partition_unlock(&index->slabs[p]);
  return copy;
}

// The members are posted credits, posted debits, pending credits and pending debits. balances()
// fills them by position, so the order here and the order of its return list must stay the same.
struct Balances {
  int64_t cp, dp, cq, dq;
  bool operator==(const Balances& o) const { return cp == o.cp && dp == o.dp && cq == o.cq && dq == o.dq; }
};
Balances balances(TransferEngine& f, uint64_t id) {
  AccountRecord r = f.record(id);
  return {int64_t(acct_get_u64(&r, AccountRecord::CREDITS_POSTED)),
          int64_t(acct_get_u64(&r, AccountRecord::DEBITS_POSTED)),
          int64_t(acct_get_u64(&r, AccountRecord::CREDITS_PENDING)),
          int64_t(acct_get_u64(&r, AccountRecord::DEBITS_PENDING))};
}

// Every committed transfer frame of the leader's lane 0, applied on the follower in log order.
size_t apply_all(LedgerEngine* leader, LedgerEngine* follower, int mode) {
  size_t applied = 0;
  waltest::LaneRead lane = waltest::read_lane(leader->wal, 0, true);
  for (const waltest::Frame& fr : lane.frames) {
    // Frames of other types carry no transfers to apply and are left out of the returned count.
    if (fr.header.frame_type != WAL_FRAME_TYPE_DATA) continue;
    // The header's ledger_id is passed on as the frame kind: an ordinary ledger number stands for
    // a single record, while the TRANSFER_FRAME_KIND values select the other payload layouts.
    LedgerStatus st = engine_apply_wal_frame_internal(follower, fr.header.batch_seq, 0, fr.header.ledger_id,
                                                      fr.payload.data(), uint32_t(fr.payload.size()), mode, 1, nullptr);
    EXPECT_EQ(st, OK) << "frame seq " << fr.header.batch_seq << " kind " << fr.header.ledger_id;
    // The answer has more than two values: 0 is not applied, 1 is applied, and anything above 1
    // means the watermark cannot tell. Comparing with exactly 1 keeps that last answer from
    // passing as applied.
    EXPECT_EQ(engine_frame_already_applied(follower, fr.header.batch_seq), 1u) << fr.header.batch_seq;
    applied++;
  }
  return applied;
}

// Both engines hold the same outcome for every identity the leader's log names, and the same holds.
void expect_same_identities(LedgerEngine* leader, LedgerEngine* follower) {
  std::vector<WalRecordSeen> seen = wal_records(leader->wal);
  // Without this an empty log would skip the loop and the comparison would pass having checked
  // nothing.
  ASSERT_FALSE(seen.empty());
  for (const WalRecordSeen& s : seen) {
    PartitionEntry a = entry_of(leader, s.record.transfer_id);
    PartitionEntry b = entry_of(follower, s.record.transfer_id);
    EXPECT_EQ(a.state, b.state) << "seq " << s.seq;
    EXPECT_EQ(a.phase, b.phase) << "seq " << s.seq;
    // The stored seq names the frame that gave the outcome, so equality shows that the follower
    // credits the same frame as the leader, not just the same phase.
    EXPECT_EQ(a.seq, b.seq) << "seq " << s.seq;
    EXPECT_EQ(a.kind, b.kind) << "seq " << s.seq;
    PendingCacheEntry ha, hb;
    pc_snapshot(&ha, leader, s.record.transfer_id);
    pc_snapshot(&hb, follower, s.record.transfer_id);
    EXPECT_EQ(ha.live, hb.live) << "seq " << s.seq;
    EXPECT_EQ(ha.amount, hb.amount) << "seq " << s.seq;
    EXPECT_EQ(ha.second_amount, hb.second_amount) << "seq " << s.seq;
    // The mask limits the comparison to the tiered bit; other flag bits may differ between the
    // engines without failing the test.
    EXPECT_EQ(ha.flags & PC_FLAG_TIERED, hb.flags & PC_FLAG_TIERED) << "seq " << s.seq;
  }
}

// Each hold made here debits account 1 towards account 2, so account 1's pending debits add up the
// open ones. The returned identity is what commit and rollback need later.
TransferResult reserve(TransferEngine& f, const std::string& txn, uint64_t amount) {
  TransferRequest r = req(txn, 1, 2, amount);
  TransferResult result{};
  EXPECT_EQ(engine_reserve(f.e(), &r, &result), OK) << txn;
  return result;
}

TEST(ApplyTransfer, FollowerMatchesLeaderOnPlainAndTwoPhaseWorkload) {
  TransferEngine leader, follower;
  plain_setup(leader);
  plain_setup(follower);
  // Plain transfers in one batch, a retry, and a refused overdraft that is recorded.
  std::vector<TransferRequest> batch;
  // Debits rotate over accounts 1 to 3 and credits over 2 to 4: p-0 moves 10 from 1 to 2, p-1
  // moves 11 from 2 to 3, p-2 moves 12 from 3 to 4, then the pattern repeats with 13 to 15.
  for (int i = 0; i < 6; i++)
    batch.push_back(req("p-" + std::to_string(i), 1 + i % 3, 2 + i % 3, 10 + i));
  std::vector<TransferResult> results(batch.size());
  std::vector<uint32_t> statuses(batch.size());
  ASSERT_EQ(engine_transfer_batch(leader.e(), batch.data(), uint32_t(batch.size()), results.data(), statuses.data()),
            OK);
  EXPECT_EQ(post(leader.e(), batch[0]).result.duplicate, 1) << "a retry is answered, not written";
  // LIMITED has no money and may not go below zero, so a debit of 5 must fail. The refusal still
  // reaches the log, and the follower has to reproduce it.
  Posted refused = post(leader.e(), req("overdraft", LIMITED, 1, 5));
  EXPECT_NE(refused.status, OK);
  // Two-phase: one committed, one rolled back, one expired by the reaper pass, one left open.
  TransferResult committed = reserve(leader, "r-commit", 40);
  TransferResult rolled = reserve(leader, "r-roll", 30);
  TransferResult expiring = reserve(leader, "r-expire", 20);
  TransferResult open = reserve(leader, "r-open", 15);
  TransferResult answer{};
  ASSERT_EQ(engine_commit(leader.e(), &answer, committed.identity), OK);
  ASSERT_EQ(engine_rollback(leader.e(), &answer, rolled.identity), OK);
  // Passes for any status value up to OK_DUPLICATE, so the test does not depend on which success
  // code a repeated commit gets.
  EXPECT_LE(engine_commit(leader.e(), &answer, committed.identity), OK_DUPLICATE) << "a retried commit";
  PartitionEntry open_entry = entry_of(leader.e(), open.identity);
  PartitionEntry expiring_entry = entry_of(leader.e(), expiring.identity);
  {
    // Only the expiring hold is overdue at the pass's time.
    PartitionIndex* index = &leader.e()->partition_index;
    uint32_t p = partition_id_from_digest(open.identity, index->partition_count);
    // The deadline is changed in place inside the live index, so the slab lock must be held from
    // the probe until the write is done.
    partition_lock(&index->slabs[p]);
    // Both holds were reserved moments apart under the same expiry. Adding 60000 << 16, which is
    // 3,932,160,000, puts the open hold's deadline well past the pass time of the expiring
    // deadline plus 1.
    partition_probe(index, open.identity, p)->deadline = expiring_entry.deadline + (uint64_t(60000) << 16);
    partition_unlock(&index->slabs[p]);
  }
  EXPECT_EQ(engine_reserve_expiry_pass(leader.e(), expiring_entry.deadline + 1, 0), 0);
  // Fatal on failure, because the identity comparison and the PHASE_EXPIRED history lookup below
  // mean little unless the leader really expired this hold.
  ASSERT_EQ(entry_of(leader.e(), expiring.identity).phase, PHASE_EXPIRED);
  (void)open_entry;

  // The replica mode is used here because the end of the test looks up history records on the
  // follower; tests that check state alone pass TRANSFER_APPLY_STATE_ONLY.
  size_t frames = apply_all(leader.e(), follower.e(), TRANSFER_APPLY_REPLICA);
  // Nine steps above write to the log: the batch, the refusal, four reserves, the commit, the
  // rollback and the expiry. The floor of 8 catches a mostly empty replay without fixing the exact
  // number of frames.
  EXPECT_GE(frames, 8u);
  EXPECT_EQ(engine_halted(follower.e()), 0);
  for (uint64_t id : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(4), LIMITED})
    EXPECT_EQ(balances(leader, id), balances(follower, id)) << "account " << id;
  expect_same_identities(leader.e(), follower.e());
  // Only the open reservation's hold remains on both.
  EXPECT_EQ(balances(follower, 1).dq, 15);

  // The follower's mode-1 history records read back and match the leader's (a rejection in its record's phase).
  uint8_t refused_phase = 0xFF;
  for (const WalRecordSeen& s : wal_records(leader.w()))
    if (memcmp(s.record.transfer_id, refused.result.identity, 32) == 0) refused_phase = s.record.phase;
  ASSERT_NE(refused_phase, 0xFF) << "the refusal is in the log";
  // The committed identity is listed twice because a reservation and its commit leave separate
  // history records under one identity, told apart by phase.
  struct Case {
    const uint8_t* id;
    uint8_t phase;
  } cases[] = {{results[0].identity, PHASE_POSTED}, {committed.identity, PHASE_PENDING},
               {committed.identity, PHASE_POSTED},  {rolled.identity, PHASE_VOIDED},
               {expiring.identity, PHASE_EXPIRED},  {refused.result.identity, refused_phase}};
  for (const Case& c : cases) {
    TxnSegmentRecord a{}, b{};
    ASSERT_EQ(engine_find_txn_record_by_id_phase(leader.e(), UINT64_MAX, c.phase, &a, nullptr, c.id), 0)
        << "leader, phase " << unsigned(c.phase) << " case " << (&c - cases);
    ASSERT_EQ(engine_find_txn_record_by_id_phase(follower.e(), UINT64_MAX, c.phase, &b, nullptr, c.id), 0)
        << unsigned(c.phase);
    for (size_t off : {TxnSegmentRecord::TRANSFER_ID, TxnSegmentRecord::BATCH_SEQ, TxnSegmentRecord::AMOUNT,
                       TxnSegmentRecord::DEBIT_ACCOUNT_ID, TxnSegmentRecord::CREDIT_ACCOUNT_ID}) {
      // The segment record is raw bytes addressed by offset, so the width must be chosen per
      // field: 32 bytes for the identity, 8 for the sequence and the amount, 16 for an account id.
      // A field added to the list above needs its width here.
      size_t n = off == TxnSegmentRecord::TRANSFER_ID                                    ? 32
                 : off == TxnSegmentRecord::BATCH_SEQ || off == TxnSegmentRecord::AMOUNT ? 8
                                                                                         : 16;
      EXPECT_EQ(memcmp(a.bytes + off, b.bytes + off, n), 0) << "phase " << unsigned(c.phase) << " offset " << off;
    }
    EXPECT_EQ(a.bytes[TxnSegmentRecord::STATUS], b.bytes[TxnSegmentRecord::STATUS]) << unsigned(c.phase);
  }
}

TEST(ApplyTransfer, FollowerMatchesLeaderOnTieredWorkload) {
  tieredtest::TieredFixture leader, follower;
  leader.run_every_outcome();
  // Nothing ends this hold, so the comparison also covers a tiered reservation that is still open
  // when the log is replayed.
  tieredtest::TieredHold open = leader.reserve("t-open", 19);
  (void)open;

  apply_all(leader.e(), follower.e(), TRANSFER_APPLY_STATE_ONLY);
  EXPECT_EQ(engine_halted(follower.e()), 0);
  for (uint64_t id : tieredtest::ACCOUNTS)
    EXPECT_EQ(leader.counters(id), follower.counters(id)) << "account " << id;
  expect_same_identities(leader.e(), follower.e());
}

// A frame the follower is given directly.
struct FrameCase {
  const char* name;
  // Passed to the apply as it stands, so a case can use a ledger number, a named kind or a
  // reserved value.
  int32_t kind;
  std::vector<uint8_t> payload;
  LedgerStatus want;
};

// Packs one log record under an identity made from the transaction name instead of a real digest.
// Equal names therefore give equal identities, which the tests use to build pairs, groups and
// repeats. The identity is copied to id when the caller wants to look the entry up later.
std::vector<uint8_t> one_record(const std::string& txn, uint64_t debit, uint64_t credit, uint64_t amount, uint8_t phase,
                                uint32_t status, uint8_t flags, uint8_t id[32] = nullptr) {
  TransferRequest r = req(txn, debit, credit, amount);
  r.flags = flags;
  uint8_t identity[32] = {};
  // The name is copied from byte 0 and the rest stays zero. Byte 31 is then overwritten, so names
  // must differ within their first 31 characters to give different identities.
  for (size_t i = 0; i < txn.size() && i < 32; i++)
    identity[i] = uint8_t(txn[i]);
  identity[31] = 0x5A;
  if (id != nullptr) memcpy(id, identity, 32);
  // The buffer starts larger than needed and is cut to the packed length, because the apply
  // receives the vector's size as the payload size.
  std::vector<uint8_t> out(256);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&r, phase, status, 1ULL << 20, out.data(), out.size(), identity, &len), 0);
  out.resize(len);
  return out;
}

// Joins elements as a two-byte length, low byte first, followed by the bytes; a 300-byte element
// starts with 0x2C 0x01. There is no element count. Calling it on its own output gives the nested
// form that a groups frame uses. Elements must stay below 65,536 bytes, or the length loses its
// upper bits.
std::vector<uint8_t> listed(const std::vector<std::vector<uint8_t>>& elements) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& e : elements) {
    out.push_back(uint8_t(e.size()));
    out.push_back(uint8_t(e.size() >> 8));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST(ApplyTransfer, EveryFrameKindAnswersAndRefusalsAreNotApplied) {
  std::vector<uint8_t> posted = one_record("k-post", 1, 2, 5, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
  std::vector<uint8_t> second = one_record("k-batch", 2, 3, 6, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
  std::vector<uint8_t> reserve = one_record("k-hold", 1, 3, 7, PHASE_PENDING, 0, 0);
  // A record with a failure status is a valid frame: it must be accepted and counted applied while
  // moving no money, so its amount of 8 is absent from the totals at the end.
  std::vector<uint8_t> rejection = one_record("k-reject", 1, 2, 8, PHASE_POSTED, ERR_LIMIT, 0);
  std::vector<uint8_t> tiered_a = one_record("k-tier", 1, 2, 3, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
  std::vector<uint8_t> tiered_b = one_record("k-tier", 3, 4, 3, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
  // Same accounts and amount as tiered_b but another name, so the identity is the one thing wrong
  // when it is paired with tiered_a.
  std::vector<uint8_t> other_b = one_record("k-tier-other", 3, 4, 3, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
  std::vector<uint8_t> overrun = listed({posted});
  // The length prefix still states the full record size, so the element now claims one byte more
  // than the payload holds.
  overrun.pop_back();
  std::vector<uint8_t> legacy(33, 0xAB);
  // Cuts inside the record; this relies on a packed record being longer than 60 bytes.
  std::vector<uint8_t> truncated(posted.begin(), posted.begin() + 60);
  std::vector<uint8_t> bad_expiry = listed({std::vector<uint8_t>(61, 0)});
  const FrameCase cases[] = {
      {"single record", int32_t(LEDGER), posted, OK},
      {"plain batch", TRANSFER_FRAME_KIND_BATCH, listed({second, reserve}), OK},
      {"durable rejection", int32_t(LEDGER), rejection, OK},
      {"tiered pair", TRANSFER_FRAME_KIND_TIERED_PAIR, listed({tiered_a, tiered_b}), OK},
      {"tiered groups", TRANSFER_FRAME_KIND_GROUPS,
       listed(
           {listed({one_record("k-g", 1, 2, 2, PHASE_POSTED, 0, 4), one_record("k-g", 3, 4, 2, PHASE_POSTED, 0, 4)})}),
       OK},
      {"no-op", TRANSFER_FRAME_KIND_NOOP, std::vector<uint8_t>(8, 0), OK},
      {"empty expiry", TRANSFER_FRAME_KIND_RESERVE_EXPIRE, {}, OK},
      {"no-op of 9 bytes", TRANSFER_FRAME_KIND_NOOP, std::vector<uint8_t>(9, 0), ERR_CORRUPTION},
      {"reserved kind -6", -6, listed({posted}), ERR_CORRUPTION},
      {"reserved kind -16", -16, listed({posted}), ERR_CORRUPTION},
      {"batch overrun", TRANSFER_FRAME_KIND_BATCH, overrun, ERR_CORRUPTION},
      {"batch zero length", TRANSFER_FRAME_KIND_BATCH, {0, 0}, ERR_CORRUPTION},
      {"expiry of one byte", TRANSFER_FRAME_KIND_RESERVE_EXPIRE, {1}, ERR_CORRUPTION},
      {"expiry wrong length", TRANSFER_FRAME_KIND_RESERVE_EXPIRE, bad_expiry, ERR_CORRUPTION},
      {"tiered pair of 3 bytes", TRANSFER_FRAME_KIND_TIERED_PAIR, {1, 0, 0}, ERR_CORRUPTION},
      {"tiered pair of two identities", TRANSFER_FRAME_KIND_TIERED_PAIR, listed({tiered_a, other_b}), ERR_CORRUPTION},
      {"legacy phase frame", 0, legacy, ERR_CORRUPTION},
      {"truncated record", int32_t(LEDGER), truncated, ERR_CORRUPTION},
  };
  // One engine takes every case in turn, so the totals at the end also show that the refused
  // frames left nothing behind.
  TransferEngine f;
  plain_setup(f);
  uint64_t seq = 100;
  for (const FrameCase& c : cases) {
    seq += 2;  // gaps: each frame is judged alone
    LedgerStatus st = engine_apply_wal_frame_internal(
        f.e(), seq, 0, c.kind, c.payload.data(), uint32_t(c.payload.size()), TRANSFER_APPLY_STATE_ONLY, 1, nullptr);
    EXPECT_EQ(st, c.want) << c.name;
    EXPECT_EQ(engine_frame_already_applied(f.e(), seq), c.want == OK ? 1u : 0u) << c.name;
    // A malformed frame is refused without stopping the engine, unlike the overflow case further
    // down, which halts it.
    EXPECT_EQ(engine_halted(f.e()), 0) << c.name;
  }
  // What the accepted cases moved: 5 + 3 + 2 posted from 1 (single, pair and group position legs), the hold of 7.
  EXPECT_EQ(balances(f, 1).dp, 5 + 3 + 2);
  EXPECT_EQ(balances(f, 1).dq, 7);
  EXPECT_EQ(balances(f, 2).dp, 6);
  // The second legs of the accepted pair and group debit account 3. Had the refused pair posted
  // its k-tier-other leg, which is a new identity, this would read 8 instead of 5.
  EXPECT_EQ(balances(f, 3).dp, 3 + 2);
}

// A batch frame longer than the apply's lookahead: every record applies once, in order, at its own position; a
// record that does not decode ends the frame as corruption with exactly the records before it applied.
TEST(ApplyTransfer, ALongBatchAppliesEveryRecordAndStopsAtTheFirstCorruptOne) {
  struct Case {
    const char* name;
    uint32_t records;
    // Because indexes start at 0, this is also the number of records expected to apply before the
    // frame is refused.
    int corrupt_at;  // -1: none
    LedgerStatus want;
  };
  const Case cases[] = {
      {"one record", 1, -1, OK},
      {"a whole lookahead", 32, -1, OK},
      {"past two lookaheads", 70, -1, OK},
      {"corrupt first", 40, 0, ERR_CORRUPTION},
      {"corrupt at a lookahead's start", 40, 32, ERR_CORRUPTION},
      {"corrupt in the second lookahead", 70, 37, ERR_CORRUPTION},
      {"corrupt last", 70, 69, ERR_CORRUPTION},
  };
  uint64_t seq = 500;
  for (const Case& c : cases) {
    // A new engine per case is required: the record names repeat from case to case, so a shared
    // engine would treat them as already applied.
    TransferEngine f;
    plain_setup(f);
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < c.records; i++) {
      // Even records move money from 1 to 2 and odd ones from 2 to 1, with amounts 1, 2, 3 and so
      // on. The differing amounts make a skipped or repeated record show up in the totals.
      std::vector<uint8_t> r = one_record(std::string("k-long-") + std::to_string(i), 1 + (i % 2), 2 - (i % 2),
                                          i + 1, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE);
      // The cut comes before listed() writes the lengths, so the framing stays consistent and the
      // record itself is what fails to decode.
      if (int(i) == c.corrupt_at) r.resize(60);
      records.push_back(r);
    }
    std::vector<uint8_t> payload = listed(records);
    seq += 2;
    LedgerStatus st = engine_apply_wal_frame_internal(f.e(), seq, 0, TRANSFER_FRAME_KIND_BATCH, payload.data(),
                                                      uint32_t(payload.size()), TRANSFER_APPLY_STATE_ONLY, 1, nullptr);
    EXPECT_EQ(st, c.want) << c.name;
    uint32_t applied = c.corrupt_at < 0 ? c.records : uint32_t(c.corrupt_at);
    int64_t from_1 = 0, from_2 = 0;
    // With corrupt_at 37, records 0 to 36 count: the even ones sum to 1 + 3 + ... + 37 = 361 out
    // of account 1, the odd ones to 2 + 4 + ... + 36 = 342 out of account 2.
    for (uint32_t i = 0; i < applied; i++)
      (i % 2 == 0 ? from_1 : from_2) += int64_t(i) + 1;
    EXPECT_EQ(balances(f, 1).dp, from_1) << c.name;
    EXPECT_EQ(balances(f, 2).dp, from_2) << c.name;
    EXPECT_EQ(balances(f, 1).cp, from_2) << c.name;
    EXPECT_EQ(balances(f, 2).cp, from_1) << c.name;
  }
}

TEST(ApplyTransfer, OneIdentityInTwoFramesAppliesOnce) {
  TransferEngine f;
  plain_setup(f);
  uint8_t id[32];
  std::vector<uint8_t> posted = one_record("twice", 1, 2, 25, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE, id);
  // Sends the same bytes under a chosen seq, so the seq alone decides between a replay of the same
  // frame and a second frame for the same identity.
  auto apply_at = [&](uint64_t seq) {
    return engine_apply_wal_frame_internal(f.e(), seq, 0, int32_t(LEDGER), posted.data(), uint32_t(posted.size()),
                                           TRANSFER_APPLY_STATE_ONLY, 1, nullptr);
  };
  EXPECT_EQ(apply_at(1), OK);
  // The entry already carries seq 1, equal to this frame's, which is what sets a self match apart
  // from the veto at seq 2.
  EXPECT_EQ(apply_at(1), OK) << "its own frame again is a self match";
  EXPECT_EQ(f.e()->replica_apply->self_matches.load(), 1u);
  EXPECT_EQ(apply_at(2), OK) << "the retry's frame is vetoed, and counts as applied";
  EXPECT_EQ(f.e()->replica_apply->hot_vetoes.load(), 1u);
  EXPECT_EQ(engine_frame_already_applied(f.e(), 2), 1u);
  EXPECT_EQ(balances(f, 1).dp, 25) << "posted once";
  EXPECT_EQ(balances(f, 2).cp, 25);
  PartitionEntry e = entry_of(f.e(), id);
  EXPECT_EQ(e.phase, PHASE_POSTED);
  // The vetoed frame must not overwrite the entry: the outcome stays tied to the frame that posted
  // it.
  EXPECT_EQ(e.seq, 1u);
}

// A store entry whose frame falls in a range the applied watermark lost track of: the apply cannot tell whether
// the record's transfer is already in the state. It neither posts nor counts the frame applied, and latches the
// frame as a replay hole (so the node does not admit or lead until an install covers it) instead of dropping it.
TEST(ApplyTransfer, CannotTellWhetherAppliedLatchesAReplayHole) {
  TransferEngine f;
  plain_setup(f);
  // A run-tier store (the test engine's memory store keeps nothing cold); the engine's teardown closes it.
  dedup_store_close(f.e()->dedup_store);
  f.e()->dedup_store = dedup_store_run_create(4);
  ASSERT_NE(f.e()->dedup_store, nullptr);
  std::string idem = f.path + "/idem-runs";
  ASSERT_EQ(mkdir(idem.c_str(), 0755), 0);
  ASSERT_EQ(f.e()->dedup_store->ops->open(f.e()->dedup_store, idem.c_str()), 0);
  uint8_t id[32];
  std::vector<uint8_t> posted = one_record("unknown", 1, 2, 25, PHASE_POSTED, 0, TRANSFER_FLAG_SINGLE_PHASE, id);
  // Two frames far above the applied seq marked applied, one between them not: the range is no longer exact.
  constexpr uint64_t FAR = WATERMARK_NEAR_BITS + 100;
  engine_note_frame_applied(f.e(), FAR);
  engine_note_frame_applied(f.e(), FAR + 2);
  ASSERT_GT(engine_frame_already_applied(f.e(), FAR + 1), 1u) << "the watermark cannot tell";
  PartitionEntry cold{};
  memcpy(cold.id, id, 32);
  // The entry points at the unmarked frame between the two marks, the one seq for which the
  // watermark has no definite answer.
  cold.seq = FAR + 1;
  cold.phase = PHASE_POSTED;
  cold.state = PARTITION_SLOT_USED;
  DedupStoreHandle* store = f.e()->dedup_store;
  // Written straight to the store and not to the partition index, so the apply can learn of this
  // identity only through the cold lookup.
  ASSERT_EQ(store->ops->persist_batch(store, &cold, 1), 0);
  // Differs from the stored entry's seq, so the frame cannot pass as a self match and the apply
  // has to ask about FAR + 1.
  constexpr uint64_t FRAME = FAR + 10;
  LedgerStatus st = engine_apply_wal_frame_internal(f.e(), FRAME, 0, int32_t(LEDGER), posted.data(),
                                                    uint32_t(posted.size()), TRANSFER_APPLY_STATE_ONLY, 1, nullptr);
  // OK here does not mean posted. The counter, the latch and the applied check below are what show
  // the real outcome.
  EXPECT_EQ(st, OK);
  EXPECT_EQ(f.e()->replica_apply->state_unknown.load(), 1u);
  EXPECT_EQ(f.e()->latches.replay_hole_seq.load(), FRAME);
  EXPECT_EQ(engine_frame_already_applied(f.e(), FRAME), 0u) << "never counted applied";
  EXPECT_EQ(balances(f, 1).dp, 0) << "not posted";
  EXPECT_EQ(engine_halted(f.e()), 0);
}

TEST(ApplyTransfer, TerminalWithoutReserveIsRefusedAndLeavesNoSlot) {
  TransferEngine f;
  plain_setup(f);
  uint8_t id[32];
  // PHASE_POSTED without the single-phase flag describes the end of a reservation, and no
  // reservation with this identity was ever applied.
  std::vector<uint8_t> commit = one_record("no-hold", 1, 2, 9, PHASE_POSTED, 0, 0, id);
  EXPECT_EQ(engine_apply_wal_frame_internal(f.e(), 5, 0, int32_t(LEDGER), commit.data(), uint32_t(commit.size()),
                                            TRANSFER_APPLY_STATE_ONLY, 1, nullptr),
            ERR_INVARIANT_VIOLATED);
  // entry_of gives state 0 when no used slot exists, so a slot taken during the failed apply must
  // have been given back.
  EXPECT_EQ(entry_of(f.e(), id).state, 0) << "no slot left behind";
  EXPECT_EQ(engine_frame_already_applied(f.e(), 5), 0u);
  EXPECT_EQ(balances(f, 1).dp, 0);
}

TEST(ApplyTransfer, PostedOverflowHaltsInsteadOfWrapping) {
  TransferEngine f;
  plain_setup(f);
  std::vector<uint8_t> first = one_record("big-1", 1, 2, uint64_t(INT64_MAX) - 1, PHASE_POSTED, 0, 4);
  // Account 2 would reach INT64_MAX - 1 + 5, which is 4 beyond the limit. The debit comes from
  // account 3 instead of 1, so the overflow is on the credit side alone.
  std::vector<uint8_t> second = one_record("big-2", 3, 2, 5, PHASE_POSTED, 0, 4);
  ASSERT_EQ(engine_apply_wal_frame_internal(f.e(), 1, 0, int32_t(LEDGER), first.data(), uint32_t(first.size()),
                                            TRANSFER_APPLY_STATE_ONLY, 1, nullptr),
            OK);
  EXPECT_EQ(engine_apply_wal_frame_internal(f.e(), 2, 0, int32_t(LEDGER), second.data(), uint32_t(second.size()),
                                            TRANSFER_APPLY_STATE_ONLY, 1, nullptr),
            ERR_CORRUPTION);
  // The record itself is well formed, but the balance cannot hold the result, so the engine stops
  // instead of just refusing the frame.
  EXPECT_NE(engine_halted(f.e()), 0);
  EXPECT_EQ(balances(f, 2).cp, INT64_MAX - 1) << "nothing wrapped";
}

}  // namespace
