// Shared by the tiered two-phase tests: an engine with a position-settlement ledger (tiers 1 and 2, reservations
// that expire after ten minutes) and four accounts, tiered holds made through the tiered reserve batch, the four
// balance counters of an account, the identity's partition entry and the kind -1 frames read back from the WAL.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/transfer_test_support.h"
#include "query/ledger_txn_scan.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_reserve_expiry.h"

namespace tieredtest {

using namespace xfertest;

constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;  // no deadline passes on the wall clock in a test
// The four accounts in leg order: position debit and credit (tier 1), settlement debit and credit (tier 2).
constexpr uint64_t DP = 11, CP = 12, DS = 21, CS = 22;
constexpr uint64_t ACCOUNTS[4] = {DP, CP, DS, CS};

struct Counters {
  int64_t cp, dp, cq, dq;
  bool operator==(const Counters& o) const { return cp == o.cp && dp == o.dp && cq == o.cq && dq == o.dq; }
};

inline std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{cp " << c.cp << ", dp " << c.dp << ", cq " << c.cq << ", dq " << c.dq << "}";
}

struct TieredHold {
  uint8_t id[32];
  uint32_t partition;
  uint64_t deadline;
  uint64_t reserve_seq;
  int64_t amount;
};

struct TieredFixture {
  TransferEngine f;
  TieredFixture() {
    LedgerRecord ledger{};
    ledger.ledger_id = LEDGER;
    ledger.currency = CURRENCY;
    ledger.mode = 1;  // position-settlement
    ledger.active = 1;
    ledger.position_tier = 1;
    ledger.settlement_tier = 2;
    uint32_t id_out = 0;
    EXPECT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
    EXPECT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
    for (uint64_t id : ACCOUNTS) {
      AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, id < 20 ? 1 : 2);
      EXPECT_EQ(engine_create_account(f.e(), &r), OK) << "account " << id;
    }
  }
  LedgerEngine* e() { return f.e(); }

  static TieredTransferRequest request(const std::string& txn, int64_t amount) {
    return tiered_request(txn, DP, CP, DS, CS, amount);
  }

  TieredHold reserve(const std::string& txn, int64_t amount) {
    TieredTransferRequest r = request(txn, amount);
    TieredTransferResult result{};
    uint32_t status = 0;
    EXPECT_EQ(engine_tiered_reserve_batch(e(), &r, 1, &result, &status), OK) << txn;
    EXPECT_EQ(status, OK) << txn;
    TieredHold h{};
    memcpy(h.id, result.identity, 32);
    h.partition = partition_id_from_digest(h.id, e()->partition_index.partition_count);
    PartitionEntry entry = entry_of(h.id);
    EXPECT_EQ(entry.phase, PHASE_PENDING) << txn;
    h.deadline = entry.deadline;
    h.reserve_seq = entry.seq;
    h.amount = amount;
    return h;
  }

  // A workload of every tiered outcome: two posted transfers in one batch, then holds committed, rolled back
  // and expired by a reaper pass.
  void run_every_outcome() {
    std::vector<TieredTransferRequest> posted = {request("t-post-0", 5), request("t-post-1", 7)};
    std::vector<TieredTransferResult> results(posted.size());
    std::vector<uint32_t> statuses(posted.size());
    ASSERT_EQ(engine_tiered_transfer_batch(e(), posted.data(), 2, results.data(), statuses.data()), OK);
    TieredHold commit = reserve("t-commit", 11);
    TieredHold roll = reserve("t-roll", 13);
    TieredHold expire = reserve("t-expire", 17);
    TieredTransferResult answer{};
    uint32_t status = 0;
    ASSERT_EQ(engine_tiered_commit_batch(e(), &commit.id, 1, &answer, &status), OK);
    ASSERT_EQ(status, OK);
    ASSERT_EQ(engine_tiered_rollback_batch(e(), &roll.id, 1, &answer, &status), OK);
    ASSERT_EQ(status, OK);
    ASSERT_EQ(engine_reserve_expiry_pass(e(), expire.deadline + 1, 0), 0);
    ASSERT_EQ(entry_of(expire.id).phase, PHASE_EXPIRED);
  }

  PartitionEntry entry_of(const uint8_t* id) {
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    partition_lock(&index->slabs[p]);
    PartitionEntry* entry = partition_probe(index, id, p);
    PartitionEntry copy{};
    if (entry != nullptr) copy = *entry;
    partition_unlock(&index->slabs[p]);
    return copy;
  }

  // Moves the hold's deadline 1 ms into the past rather than waiting for the clock.
  void overdue(const uint8_t* id) {
    PartitionIndex* index = &e()->partition_index;
    uint32_t p = partition_id_from_digest(id, index->partition_count);
    partition_lock(&index->slabs[p]);
    partition_probe(index, id, p)->deadline = engine_hlc_now(e()) - (uint64_t(1) << 16);
    partition_unlock(&index->slabs[p]);
  }

  // How many history records of the identity in that phase the segments hold (a tiered step writes two).
  int history_records(const uint8_t* id, uint8_t phase) {
    TxnSegmentRecord newest, records[4];
    if (engine_find_txn_record_by_id_phase(e(), UINT64_MAX, phase, &newest, nullptr, id) != 0) return 0;
    uint32_t n = 0;
    if (engine_collect_txn_records_by_id_phase_batch(e(), txn_record_batch_seq(&newest), phase, records, 4, &n, id,
                                                     nullptr) != 0) {
      return -1;
    }
    return int(n);
  }

  Counters counters(uint64_t id) {
    AccountRecord r = f.record(id);
    return Counters{int64_t(acct_get_u64(&r, AccountRecord::CREDITS_POSTED)),
                    int64_t(acct_get_u64(&r, AccountRecord::DEBITS_POSTED)),
                    int64_t(acct_get_u64(&r, AccountRecord::CREDITS_PENDING)),
                    int64_t(acct_get_u64(&r, AccountRecord::DEBITS_PENDING))};
  }
  // The four accounts' counters in leg order against want.
  void expect_all(const Counters (&want)[4], const char* when) {
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(counters(ACCOUNTS[i]), want[i]) << when << ": account " << ACCOUNTS[i];
  }
};

// The records of every kind -1 frame on lane 0: (seq, phase byte) per record.
struct PairRecord {
  uint64_t seq;
  uint8_t id[32];
  uint8_t phase;
};

inline std::vector<PairRecord> tiered_pair_records(WalState* wal) {
  std::vector<PairRecord> out;
  waltest::LaneRead lane = waltest::read_lane(wal, 0, true);
  for (const waltest::Frame& fr : lane.frames) {
    if (fr.header.frame_type != WAL_FRAME_TYPE_DATA || fr.header.ledger_id != TRANSFER_FRAME_KIND_TIERED_PAIR) {
      continue;
    }
    size_t at = 0;
    const std::vector<uint8_t>& p = fr.payload;
    while (at + 2 <= p.size()) {
      uint32_t len = get_u16le(p.data() + at);
      if (len < 85 || at + 2 + len > p.size()) break;
      PairRecord r{};
      r.seq = fr.header.batch_seq;
      memcpy(r.id, p.data() + at + 2, 32);
      r.phase = p[at + 2 + 84];
      out.push_back(r);
      at += 2 + len;
    }
  }
  return out;
}

}  // namespace tieredtest
