// Tiered transfers on a started engine (background services running): every step of the single-phase and
// two-phase forms moves exactly its legs and a refusal on either leg moves none; and after a tiered workload the
// identity rebuild re-creates every final identity from the history records those steps appended.
#include <array>
#include <map>

#include "support/node_api.h"
#include "tiered_test_support.h"

using namespace tieredtest;

namespace {

// Position debit (tier 1) and settlement debit (tier 2) accounts that may not go below zero.
constexpr uint64_t DP_FLOOR = 13, DS_FLOOR = 23;

void floor_accounts(TieredFixture& fx) {
  for (uint64_t id : {DP_FLOOR, DS_FLOOR}) {
    AccountCreateRequest r = enginetest::create_req(id, LEDGER, CURRENCY, id < 20 ? 1 : 2, 0, 0);
    ASSERT_EQ(engine_create_account(fx.e(), &r), OK) << "account " << id;
  }
}

enum class Step { POST, RESERVE, COMMIT, ROLLBACK };

struct StepCase {
  const char* what;
  Step step;
  const char* txn;
  uint64_t dp, ds;  // the debit accounts; the credits are always CP and CS
  int64_t amount;
  uint32_t want;
};

}  // namespace

TEST(TieredStarted, EveryStepMovesExactlyItsLegs) {
  TieredFixture fx;
  floor_accounts(fx);
  ASSERT_EQ(ledger_start(fx.e()), 0);
  const uint64_t all[6] = {DP, CP, DS, CS, DP_FLOOR, DS_FLOOR};
  std::map<uint64_t, Counters> model;
  for (uint64_t id : all)
    model[id] = fx.counters(id);
  std::map<std::string, std::array<uint8_t, 32>> held;
  const StepCase cases[] = {
      {"posted", Step::POST, "t1", DP, DS, 100, OK},
      {"posted again", Step::POST, "t1", DP, DS, 100, OK_DUPLICATE},
      {"position leg short", Step::POST, "t2", DP_FLOOR, DS, 10, ERR_LIMIT},
      {"settlement leg short", Step::POST, "t3", DP, DS_FLOOR, 10, ERR_LIMIT},
      {"reserve", Step::RESERVE, "r1", DP, DS, 50, OK},
      {"reserve again", Step::RESERVE, "r1", DP, DS, 50, OK_DUPLICATE},
      {"commit", Step::COMMIT, "r1", DP, DS, 50, OK},
      {"commit again", Step::COMMIT, "r1", DP, DS, 50, OK_DUPLICATE},
      {"reserve to roll back", Step::RESERVE, "r2", DP, DS, 30, OK},
      {"posted while a hold is open", Step::POST, "t4", DP, DS, 5, OK},
      {"rollback", Step::ROLLBACK, "r2", DP, DS, 30, OK},
      {"rollback again", Step::ROLLBACK, "r2", DP, DS, 30, OK_DUPLICATE},
      {"commit a voided hold", Step::COMMIT, "r2", DP, DS, 30, ERR_WRONG_PHASE},
      {"reserve, position leg short", Step::RESERVE, "r3", DP_FLOOR, DS, 10, ERR_LIMIT},
      {"reserve, settlement leg short", Step::RESERVE, "r4", DP, DS_FLOOR, 10, ERR_LIMIT},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    TieredTransferRequest r = tiered_request(c.txn, c.dp, CP, c.ds, CS, c.amount);
    TieredTransferResult result{};
    uint32_t status = 0xFFFF;
    switch (c.step) {
      case Step::POST:
        engine_tiered_transfer_batch(fx.e(), &r, 1, &result, &status);
        break;
      case Step::RESERVE:
        engine_tiered_reserve_batch(fx.e(), &r, 1, &result, &status);
        if (status == OK) memcpy(held[c.txn].data(), result.identity, 32);
        break;
      case Step::COMMIT:
      case Step::ROLLBACK: {
        const uint8_t(*id)[32] = reinterpret_cast<const uint8_t(*)[32]>(held.at(c.txn).data());
        if (c.step == Step::COMMIT) {
          engine_tiered_commit_batch(fx.e(), id, 1, &result, &status);
        } else {
          engine_tiered_rollback_batch(fx.e(), id, 1, &result, &status);
        }
        break;
      }
    }
    ASSERT_EQ(status, c.want);
    if (c.want == OK) {
      int64_t a = c.amount;
      switch (c.step) {
        case Step::POST:
        case Step::COMMIT:
          model[c.dp].dp += a;
          model[c.ds].dp += a;
          model[CP].cp += a;
          model[CS].cp += a;
          if (c.step == Step::COMMIT) {
            model[c.dp].dq -= a;
            model[c.ds].dq -= a;
          }
          break;
        case Step::RESERVE:
          model[c.dp].dq += a;
          model[c.ds].dq += a;
          break;
        case Step::ROLLBACK:
          model[c.dp].dq -= a;
          model[c.ds].dq -= a;
          break;
      }
    }
    for (uint64_t id : all)
      EXPECT_EQ(fx.counters(id), model[id]) << "account " << id;
  }
  EXPECT_EQ(engine_halted(fx.e()), 0);
}

// Tiered outcomes of every kind, then the partition index is lost: the rebuild from the history records gives
// every final identity back with its phase, seq and recorded status.
TEST(TieredStarted, IdentityRebuildRecreatesEveryTieredOutcome) {
  TieredFixture fx;
  floor_accounts(fx);
  std::vector<std::array<uint8_t, 32>> finals;
  auto keep = [&](const TieredTransferResult& r) {
    std::array<uint8_t, 32> id;
    memcpy(id.data(), r.identity, 32);
    finals.push_back(id);
  };
  std::vector<TieredTransferRequest> posted;
  for (int i = 0; i < 20; i++)
    posted.push_back(tiered_request("p" + std::to_string(i), DP, CP, DS, CS, 1 + i));
  posted.push_back(tiered_request("short", DP_FLOOR, CP, DS, CS, 5));  // a recorded refusal
  std::vector<TieredTransferResult> res(posted.size());
  std::vector<uint32_t> st(posted.size());
  engine_tiered_transfer_batch(fx.e(), posted.data(), uint32_t(posted.size()), res.data(), st.data());
  for (size_t i = 0; i < posted.size(); i++) {
    ASSERT_EQ(st[i], i < 20 ? uint32_t(OK) : uint32_t(ERR_LIMIT)) << i;
    keep(res[i]);
  }
  for (int i = 0; i < 6; i++) {
    TieredHold h = fx.reserve("r" + std::to_string(i), 3);
    TieredTransferResult done{};
    uint32_t status = 0;
    const uint8_t(*id)[32] = reinterpret_cast<const uint8_t(*)[32]>(h.id);
    if (i % 2 == 0) {
      engine_tiered_commit_batch(fx.e(), id, 1, &done, &status);
    } else {
      engine_tiered_rollback_batch(fx.e(), id, 1, &done, &status);
    }
    ASSERT_EQ(status, OK) << i;
    keep(done);
  }
  std::vector<PartitionEntry> before;
  for (const auto& id : finals)
    before.push_back(fx.entry_of(id.data()));
  PartitionIndex* index = &fx.e()->partition_index;
  for (uint32_t p = 0; p < index->partition_count; p++) {
    partition_lock(&index->slabs[p]);
    partition_slab_clear(&index->slabs[p]);
    partition_unlock(&index->slabs[p]);
  }
  uint64_t missing = 99;
  ASSERT_EQ(engine_dedup_rebuild_from_segments_ex(fx.e(), fx.e()->published_batch_seq.load(), &missing), 0);
  EXPECT_EQ(missing, 0u);
  for (size_t i = 0; i < finals.size(); i++) {
    SCOPED_TRACE(i);
    PartitionEntry now = fx.entry_of(finals[i].data());
    ASSERT_EQ(now.state, PARTITION_SLOT_USED);
    EXPECT_EQ(now.phase, before[i].phase);
    EXPECT_EQ(now.seq, before[i].seq);
    EXPECT_EQ(now.kind, before[i].kind);
    // Tiered records carry each leg's position, not the transfer's place in its frame: the rebuilt entry has none.
    EXPECT_EQ(now.result, 0);
  }
  // A retry is answered by its first outcome again.
  TieredTransferRequest again = tiered_request("p3", DP, CP, DS, CS, 4);
  TieredTransferResult r{};
  uint32_t status = 0;
  engine_tiered_transfer_batch(fx.e(), &again, 1, &r, &status);
  EXPECT_EQ(status, uint32_t(OK_DUPLICATE));
}
