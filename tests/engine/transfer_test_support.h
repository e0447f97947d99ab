// Shared by the transfer tests: an engine opened through ledger_init, or assembled here from the parts the write
// road needs (account directory, registries, partition index, tier sums, staging gate, hot ring, an open WAL) for
// shapes the open does not make; account, request and tiered request builders, balance reads, and a reader that
// decodes the transfer records of every data frame on lane 0.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "engine_open_test_support.h"
#include "engine_test_support.h"
#include "engine_wal_test_support.h"
#include "registry_test_support.h"
#include "support/node_api.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal_test_support.h"

namespace xfertest {

using waltest::TempDir;

constexpr uint32_t LEDGER = 1;
constexpr uint32_t CURRENCY = 840;

struct EngineOptions {
  uint64_t max_accounts = 1000;
  uint32_t partitions = 16;
  uint32_t wal_max_payload = 256 * 1024;
  uint32_t lanes = 1;
  uint32_t hot_ring_slots = 1024;  // 0: no hot ring
  bool open_wal = true;
  bool real_open = true;                 // open through ledger_init; false (or no WAL) assembles the parts here
  bool mirror = false;                   // a real open as a checkpoint mirror
  void (*tweak)(NodeConfig*) = nullptr;  // last word on the configuration of a real open
};

// Everything is torn down in reverse; the WAL goes first so no writer thread outlives the state it touches.
struct TransferEngine {
  std::string path;
  std::unique_ptr<TempDir> owned_dir;
  std::unique_ptr<LedgerEngine> engine;
  waltest::WalPtr wal;
  std::unique_ptr<HotRingSlot[]> hot_ring;
  bool real = false;

  explicit TransferEngine(const EngineOptions& o = EngineOptions(), const std::string& at = std::string()) {
    waltest::quiet_logs();
    if (at.empty()) {
      owned_dir = std::make_unique<TempDir>();
      path = owned_dir->path;
    } else {
      path = at;
    }
    if (o.real_open && o.open_wal) {
      real = true;
      NodeConfig c = opentest::test_config(path);
      c.max_accounts = o.max_accounts;
      c.partition_count = o.partitions;
      c.wal_lane_count = o.lanes;
      c.wal_allow_unsafe_multi_lane = o.lanes > 1 ? 1 : 0;  // the open refuses several lanes without it
      c.wal_max_payload_bytes = o.wal_max_payload;
      c.hot_ring_slots = o.hot_ring_slots;
      if (o.tweak != nullptr) o.tweak(&c);
      engine = std::make_unique<LedgerEngine>();
      char err[1024] = {};
      int rc = o.mirror ? ledger_init_checkpoint_mirror(engine.get(), &c, err, sizeof(err))
                        : ledger_init(engine.get(), &c, err, sizeof(err));
      if (rc != 0) ADD_FAILURE() << "open refused: " << err;
      return;
    }
    engine = walengine::make_engine(path);
    NodeConfig& c = engine->config;
    c.max_accounts = o.max_accounts;
    c.partition_count = o.partitions;
    c.wal_lane_count = o.lanes;
    c.wal_max_payload_bytes = o.wal_max_payload;
    c.hot_ring_slots = o.hot_ring_slots;
    char err[256] = {};
    if (ledger_account_dir_init(&engine->accounts, o.max_accounts, o.partitions, 0, o.lanes, err, sizeof(err)) != 0) {
      ADD_FAILURE() << "account directory: " << err;
    }
    ledger_directory_init(&engine->ledgers);
    source_directory_init(&engine->sources);
    currency_directory_init(&engine->currencies);
    ledger_features_init(&engine->features);
    ledger_source_allow_init(&engine->source_allow);
    EXPECT_EQ(partition_index_init(&engine->partition_index, nullptr, o.partitions, 1024), 0);
    tier_sum_init(&engine->tier_sums);
    engine_hlc_seed(engine.get());
    engine->acct_store = acct_store_open(path.c_str(), engine_storage_key(engine.get()));
    EXPECT_NE(engine->acct_store, nullptr);
    EXPECT_EQ(engine_batch_scratch_init(engine.get()), 0);
    engine_write_path_init(engine.get());
    if (o.hot_ring_slots != 0) {
      hot_ring.reset(new HotRingSlot[o.hot_ring_slots]());
      EXPECT_EQ(engine_hot_ring_attach(engine.get(), hot_ring.get(), o.hot_ring_slots, c.hot_ring_ttl_ns), 0);
    }
    if (o.open_wal) {
      wal = walengine::open_wal(engine.get());
      EXPECT_NE(wal, nullptr);
      engine->wal = wal.get();
      engine->wal_opened.store(1);
      // As the open does: several lanes take each frame's global seq where the lane orders it.
      wal_set_global_seq_source(wal.get(), engine_global_seq_source, engine.get());
    }
  }
  ~TransferEngine() {
    if (real) {
      ledger_shutdown(engine.get());
      return;
    }
    engine->wal_opened.store(0);
    engine->wal = nullptr;
    wal.reset();
    engine_batch_scratch_destroy(engine.get());
    tier_sum_destroy(&engine->tier_sums);
    partition_index_destroy(&engine->partition_index);
    ledger_account_dir_destroy(&engine->accounts);
    ledger_directory_destroy(&engine->ledgers);
    source_directory_destroy(&engine->sources);
    currency_directory_destroy(&engine->currencies);
    ledger_source_allow_destroy(&engine->source_allow);
    acct_store_close(engine->acct_store);
    engine->acct_store = nullptr;
  }
  LedgerEngine* e() { return engine.get(); }
  WalState* w() { return engine->wal; }

  void account(uint64_t id, int64_t low = INT64_MIN / 2, int64_t high = INT64_MAX / 2, uint16_t flags = 0,
               uint32_t ledger = LEDGER, uint32_t currency = CURRENCY) {
    AccountCreateRequest r = enginetest::create_req(id, ledger, currency, 0, flags, low, high);
    if (real) {
      ASSERT_EQ(engine_create_account(e(), &r), OK) << "account " << id;
    } else {
      ASSERT_EQ(enginetest::apply_create(e(), r), OK) << "account " << id;
    }
  }
  AccountRecord record(uint64_t id, uint32_t ledger = LEDGER, uint32_t currency = CURRENCY) {
    AccountRecord out{};
    EXPECT_TRUE(enginetest::find_account(e(), enginetest::key_of(id, ledger, currency), &out)) << "account " << id;
    return out;
  }
  // Durable net balance: credits posted - debits posted (no pending in these paths).
  int64_t net(uint64_t id, uint32_t ledger = LEDGER, uint32_t currency = CURRENCY) {
    AccountSnapshot s{};
    AccountKey k = enginetest::key_of(id, ledger, currency);
    EXPECT_EQ(engine_get_balance(e(), &s, &k), OK) << "account " << id;
    return s.posted;
  }
  uint64_t frames() { return engine->published_batch_seq.load(); }
};

inline void put_account_id(uint8_t out[16], uint64_t id) {
  put_u64le(out, id);
  put_u64le(out + 8, id ^ 0xABCDEF0000000000ULL);
}

// A tiered transfer over the four accounts in leg order: position debit and credit, settlement debit and credit.
inline TieredTransferRequest tiered_request(const std::string& txn, uint64_t dp, uint64_t cp, uint64_t ds, uint64_t cs,
                                            int64_t amount) {
  TieredTransferRequest r{};
  size_t n = txn.size() > 36 ? 36 : txn.size();
  memcpy(r.txn_id, txn.data(), n);
  r.txn_id_len = uint8_t(n);
  r.ledger_id = LEDGER;
  r.currency_id = CURRENCY;
  r.amount = amount;
  put_account_id(r.debit_position_account_id, dp);
  put_account_id(r.credit_position_account_id, cp);
  put_account_id(r.debit_settlement_account_id, ds);
  put_account_id(r.credit_settlement_account_id, cs);
  return r;
}

inline TransferRequest req(const std::string& txn, uint64_t debit, uint64_t credit, uint64_t amount,
                           uint32_t ledger = LEDGER, uint32_t currency = CURRENCY, uint32_t source = 0) {
  TransferRequest r{};
  size_t n = txn.size() > 36 ? 36 : txn.size();
  memcpy(r.txn_id, txn.data(), n);
  r.txn_id_len = uint8_t(txn.size() > 255 ? 255 : txn.size());
  r.source_id = source;
  r.ledger_id = ledger;
  r.currency_id = currency;
  put_account_id(r.debit_account_id, debit);
  put_account_id(r.credit_account_id, credit);
  r.amount = amount;
  return r;
}

struct Posted {
  TransferResult result;
  uint32_t status;
};

inline Posted post(LedgerEngine* e, const TransferRequest& r) {
  Posted p{};
  p.status = engine_transfer(e, &r, &p.result);
  return p;
}

// A copy of the identity's partition entry, taken under its partition's lock (all zeros when there is none).
inline PartitionEntry partition_entry_of(LedgerEngine* e, const uint8_t* id) {
  PartitionIndex* index = &e->partition_index;
  uint32_t p = partition_id_from_digest(id, index->partition_count);
  partition_lock(&index->slabs[p]);
  PartitionEntry* found = partition_probe(index, id, p);
  PartitionEntry copy = found != nullptr ? *found : PartitionEntry{};
  partition_unlock(&index->slabs[p]);
  return copy;
}

// Every transfer record of the data frames on lane 0 of a WAL, with its frame's seq and its position.
struct WalRecordSeen {
  uint64_t seq;
  uint32_t position;
  int32_t kind;
  LedgerWalDecoded record;
};

inline std::vector<WalRecordSeen> wal_records(WalState* wal) {
  std::vector<WalRecordSeen> out;
  waltest::LaneRead lane = waltest::read_lane(wal, 0, true);
  for (const waltest::Frame& f : lane.frames) {
    if (f.header.frame_type != WAL_FRAME_TYPE_DATA) continue;
    struct Ctx {
      std::vector<WalRecordSeen>* out;
      int32_t kind;
    } ctx{&out, f.header.ledger_id};
    wal_frame_visit_terminal_identities(
        f.header.ledger_id, f.header.batch_seq, f.payload.data(), f.payload.size(),
        [](const LedgerWalDecoded* r, uint64_t seq, uint32_t index, void* c) {
          Ctx* x = static_cast<Ctx*>(c);
          x->out->push_back(WalRecordSeen{seq, index, x->kind, *r});
        },
        &ctx);
  }
  return out;
}

// Ends every hot-ring slot's life, so a retry must be answered by the partition index or the store.
inline void ExpireHotRing(LedgerEngine* e) {
  HotRing& ring = e->write.hot_ring;
  for (uint32_t i = 0; i < ring.slot_count; i++)
    ring.slots[i].state = HOT_RING_EXPIRED;
}

// One posted transfer as its answer saw the debit account: the frame seq and position give its place in the log.
struct SettleAnswer {
  uint64_t seq;
  uint32_t position;
  uint64_t amount;
  uint64_t debits_posted;
  uint64_t record_seq;
};

inline SettleAnswer settle_answer(const TransferRequest& r, const TransferResult& result) {
  return {uint64_t(result.seq), result.frame_index, r.amount, result.debit.debits_posted, result.debit.account_word};
}

// Puts every thread's answers into log order (*total of them) and counts those whose debit balance and record seq
// are not the log-order prefix of one shared debit account that held `before`; *sum and *record_seq get the
// account's expected end.
inline uint32_t answers_out_of_log_order(const std::vector<std::vector<SettleAnswer>>& seen,
                                         const AccountRecord& before, size_t* total, uint64_t* sum,
                                         uint64_t* record_seq) {
  std::vector<SettleAnswer> all;
  for (const std::vector<SettleAnswer>& v : seen)
    all.insert(all.end(), v.begin(), v.end());
  *total = all.size();
  std::sort(all.begin(), all.end(), [](const SettleAnswer& a, const SettleAnswer& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.position < b.position;
  });
  *sum = acct_get_u64(&before, AccountRecord::DEBITS_POSTED);
  *record_seq = acct_get_u64(&before, AccountRecord::RECORD_SEQ);
  uint32_t out_of_order = 0;
  for (const SettleAnswer& a : all) {
    *sum += a.amount;
    ++*record_seq;
    if (a.debits_posted != *sum || a.record_seq != *record_seq) out_of_order++;
  }
  return out_of_order;
}

}  // namespace xfertest
