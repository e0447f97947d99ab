// A hold whose account changed after the reservation (closed, inactive, debits or credits no longer allowed):
// its rollback, through the group and through the slow path, and its expiry by a reaper pass still release it,
// plain and tiered, while its commit keeps the account checks it always had. A table of states x operations.
#include <gtest/gtest.h>

#include <string>

#include "tiered_test_support.h"

using namespace tieredtest;

namespace {

enum Op { ROLLBACK, ROLLBACK_ALONE, EXPIRY, COMMIT };
const char* const OP_NAMES[] = {"rollback", "rollback by the slow path", "expiry", "commit"};

struct StateRow {
  const char* name;
  uint32_t leg;  // plain: 0 debit, 1 credit; tiered: the leg whose account changes
  uint16_t flag;
  uint32_t commit_status;  // what a commit answers
};

// What each state does to a commit; a rollback and an expiry answer as on an unchanged account.
const StateRow PLAIN_ROWS[] = {
    {"closed debit account", 0, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
    {"closed credit account", 1, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
    {"inactive debit account", 0, ACCOUNT_FLAG_INACTIVE, OK},
    {"inactive credit account", 1, ACCOUNT_FLAG_INACTIVE, OK},
    {"debits no longer allowed", 0, ACCOUNT_FLAG_NO_DEBITS, ERR_DEBIT_NOT_ALLOWED},
    {"credits no longer allowed", 1, ACCOUNT_FLAG_NO_CREDITS, ERR_CREDIT_NOT_ALLOWED},
};
const StateRow TIERED_ROWS[] = {
    {"closed position debit account", 0, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
    {"closed settlement credit account", 3, ACCOUNT_FLAG_CLOSED, ERR_ACCOUNT_CLOSED},
    {"inactive settlement debit account", 2, ACCOUNT_FLAG_INACTIVE, OK},
    {"inactive position credit account", 1, ACCOUNT_FLAG_INACTIVE, OK},
    {"debits no longer allowed on the settlement debit", 2, ACCOUNT_FLAG_NO_DEBITS, ERR_DEBIT_NOT_ALLOWED},
    {"credits no longer allowed on the position credit", 1, ACCOUNT_FLAG_NO_CREDITS, ERR_CREDIT_NOT_ALLOWED},
};

// The account takes the state after its hold was made: inactive through the engine's call, the others (which
// no call sets on an existing account yet) written into the live record as such a change would.
void change_account(LedgerEngine* e, uint64_t id, uint16_t flag) {
  AccountKey key = enginetest::key_of(id, LEDGER, CURRENCY);
  if (flag == ACCOUNT_FLAG_INACTIVE) {
    ASSERT_EQ(engine_set_account_active(e, 0, &key), OK) << "account " << id;
    return;
  }
  AccountSlab* slab = ledger_account_slab_at(&e->accounts, ledger_account_slab_id(&e->accounts, &key));
  ASSERT_NE(slab, nullptr);
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find(slab, &key);
  if (r != nullptr) acct_put_u16(r, AccountRecord::FLAGS, uint16_t(acct_get_u16(r, AccountRecord::FLAGS) | flag));
  ledger_account_slab_unlock(slab);
  ASSERT_NE(r, nullptr) << "account " << id;
}

uint8_t final_phase(Op op) { return op == COMMIT ? PHASE_POSTED : op == EXPIRY ? PHASE_EXPIRED : PHASE_VOIDED; }

}  // namespace

TEST(HoldAccountStates, PlainHoldIsReleasedWhateverItsAccountsBecame) {
  for (const StateRow& row : PLAIN_ROWS) {
    for (Op op : {ROLLBACK, ROLLBACK_ALONE, EXPIRY, COMMIT}) {
      SCOPED_TRACE(std::string(row.name) + ", " + OP_NAMES[op]);
      // The tiered fixture's position-settlement ledger has no plain tier rule on ledger 1's accounts: a plain
      // ledger of its own, with expiring holds, and two accounts.
      TransferEngine f;
      LedgerRecord ledger{};
      ledger.ledger_id = LEDGER;
      ledger.currency = CURRENCY;
      ledger.active = 1;
      uint32_t id_out = 0;
      ASSERT_EQ(ledger_directory_create_exact(&f.e()->ledgers, &ledger, &id_out), OK);
      ASSERT_EQ(ledger_directory_set_expiry(&f.e()->ledgers, LEDGER, TTL_NS), OK);
      f.account(1);
      f.account(2);
      TransferRequest r = req("held", 1, 2, 40);
      TransferResult held{};
      ASSERT_EQ(engine_reserve(f.e(), &r, &held), OK);
      change_account(f.e(), row.leg == 0 ? 1 : 2, row.flag);
      uint32_t want = op == COMMIT ? row.commit_status : OK;
      TransferResult answer{};
      uint32_t status = 0;
      if (op == ROLLBACK) {
        status = engine_rollback(f.e(), &answer, held.identity);
      } else if (op == ROLLBACK_ALONE) {
        status = engine_rollback_inner(f.e(), &answer, held.identity);
      } else if (op == COMMIT) {
        status = engine_commit(f.e(), &answer, held.identity);
      } else {
        PartitionIndex* index = &f.e()->partition_index;
        uint32_t p = partition_id_from_digest(held.identity, index->partition_count);
        partition_lock(&index->slabs[p]);
        uint64_t deadline = partition_probe(index, held.identity, p)->deadline;
        partition_unlock(&index->slabs[p]);
        ASSERT_NE(deadline, 0u);
        EXPECT_EQ(engine_reserve_expiry_pass(f.e(), deadline + 1, 0), 0);
      }
      EXPECT_EQ(status, want);
      AccountRecord debit = f.record(1), credit = f.record(2);
      PartitionIndex* index = &f.e()->partition_index;
      uint32_t p = partition_id_from_digest(held.identity, index->partition_count);
      partition_lock(&index->slabs[p]);
      uint8_t phase = partition_probe(index, held.identity, p)->phase;
      partition_unlock(&index->slabs[p]);
      if (want != OK) {
        EXPECT_EQ(phase, PHASE_PENDING) << "a refused commit leaves the hold open";
        EXPECT_EQ(acct_get_u64(&debit, AccountRecord::DEBITS_PENDING), 40u);
        continue;
      }
      EXPECT_EQ(phase, final_phase(op));
      EXPECT_EQ(pc_get(f.e(), held.identity), nullptr) << "the hold is gone";
      EXPECT_EQ(acct_get_u64(&debit, AccountRecord::DEBITS_PENDING), 0u) << "the money is no longer held";
      EXPECT_EQ(acct_get_u64(&debit, AccountRecord::DEBITS_POSTED), op == COMMIT ? 40u : 0u);
      EXPECT_EQ(acct_get_u64(&credit, AccountRecord::CREDITS_POSTED), op == COMMIT ? 40u : 0u);
    }
  }
}

TEST(HoldAccountStates, TieredHoldIsReleasedWhateverItsAccountsBecame) {
  for (const StateRow& row : TIERED_ROWS) {
    for (Op op : {ROLLBACK, ROLLBACK_ALONE, EXPIRY, COMMIT}) {
      SCOPED_TRACE(std::string(row.name) + ", " + OP_NAMES[op]);
      TieredFixture x;
      TieredHold h = x.reserve("held", 25);
      change_account(x.e(), ACCOUNTS[row.leg], row.flag);
      uint32_t want = op == COMMIT ? row.commit_status : OK;
      TieredTransferResult answer{};
      uint32_t status = 0;
      const uint8_t(*ids)[32] = &h.id;
      if (op == ROLLBACK) {
        EXPECT_EQ(engine_tiered_rollback_batch(x.e(), ids, 1, &answer, &status), OK);
      } else if (op == ROLLBACK_ALONE) {
        status = engine_tiered_rollback_inner(x.e(), &answer, h.id);
      } else if (op == COMMIT) {
        EXPECT_EQ(engine_tiered_commit_batch(x.e(), ids, 1, &answer, &status), OK);
      } else {
        EXPECT_EQ(engine_reserve_expiry_pass(x.e(), h.deadline + 1, 0), 0);
      }
      EXPECT_EQ(status, want);
      PartitionEntry entry = x.entry_of(h.id);
      if (want != OK) {
        EXPECT_EQ(entry.phase, PHASE_PENDING) << "a refused commit leaves the hold open";
        x.expect_all({{0, 0, 0, 25}, {0, 0, 0, 0}, {0, 0, 0, 25}, {0, 0, 0, 0}}, "refused commit");
        continue;
      }
      EXPECT_EQ(entry.phase, final_phase(op));
      EXPECT_EQ(pc_get(x.e(), h.id), nullptr) << "the hold is gone";
      if (op == COMMIT) {
        x.expect_all({{0, 25, 0, 0}, {25, 0, 0, 0}, {0, 25, 0, 0}, {25, 0, 0, 0}}, "committed");
      } else {
        x.expect_all({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, "released");
      }
      if (op == EXPIRY) {
        EXPECT_EQ(x.history_records(h.id, PHASE_EXPIRED), 2) << "both legs' expiry records";
      }
    }
  }
}
