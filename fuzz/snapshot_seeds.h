// Seed snapshots for the two snapshot harnesses (the file readers and the chunked install): one file per format
// version the store's writer produces, 1 and 3..8, all made by snapshot_store_write_content.
// Invariant: every seed is a file the program itself would publish. Used by fuzz_snapshot_file.cpp and
// fuzz_snapshot_install.cpp in their seed mode only.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ledger_registry.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_partition_index.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_pending.h"
#include "twophase/ledger_pending_index.h"

namespace fuzz {

// The snapshot file name inside a snapshot directory.
constexpr const char* SNAPSHOT_SEED_FILE = "state_snapshot.dat";

// version 1, 3..7 as asked, 8 = 7 with feature records staged. The file's bytes, empty on failure.
inline std::string snapshot_seed(uint32_t version, uint32_t accounts_n) {
  std::string dir = fresh_dir("snapshot-seed");
  std::vector<AccountRecord> accounts(accounts_n);
  for (uint32_t i = 0; i < accounts_n; i++) {
    AccountRecord r{};
    put_u64le(r.bytes + AccountRecord::ID, 1000 + i);
    put_u32le(r.bytes + AccountRecord::LEDGER, 1);
    put_u32le(r.bytes + AccountRecord::CURRENCY, 840);
    put_u16le(r.bytes + AccountRecord::FLAGS, ACCOUNT_FLAG_CREDIT_NORMAL);
    put_u64le(r.bytes + AccountRecord::CREDITS_POSTED, 500 + i);
    put_u64le(r.bytes + AccountRecord::RECORD_SEQ, 10 + i);
    acct_store_image(&r, &accounts[i]);
  }
  LedgerRecord ledger{};
  ledger.ledger_id = 1;
  ledger.currency = 840;
  ledger.active = 1;
  ledger.created_at = 1700000000;
  SourceRecord source{};
  source.numeric = 7;
  strcpy(source.alpha, "BRANCH7");
  source.active = 1;
  CurrencyRecord currency{};
  currency.numeric = 840;
  strcpy(currency.alpha, "USD");
  currency.scale = 2;
  currency.active = 1;
  strcpy(currency.name, "US dollar");
  SourceAllowPair allow{1, 7};
  SnapshotLanesInfo lanes{};
  lanes.lane_count = 2;
  lanes.global_seq = 42;
  lanes.lane_seqs[0] = 20;
  lanes.lane_seqs[1] = 22;
  SnapshotChainInfo chain{};
  chain.entry_count = 2;
  chain.mode = 1;
  uint8_t head[32];
  for (uint32_t i = 0; i < 32; i++)
    head[i] = uint8_t(i * 5 + 3);
  snapshot_chain_entry_set(&chain.entries[0], 20, 1, head);
  snapshot_chain_entry_set(&chain.entries[1], 22, 0, nullptr);

  PendingCacheEntry hold{};
  memset(hold.transfer_id, 0x5A, sizeof hold.transfer_id);
  put_u64le(hold.debit_account, 1000);
  put_u64le(hold.credit_account, 1001);
  hold.ledger_id = 1;
  hold.currency_id = 840;
  hold.amount = 250;
  hold.hlc = 1700000000000ULL << 16;
  hold.stamp_seq = 41;
  hold.leg_count = 1;
  hold.txn_id_len = 4;
  memcpy(hold.txn_id, "hold", 5);
  hold.live = 1;
  uint8_t pending[PENDING_SNAPSHOT_RECORD_BYTES];
  pending_snapshot_record_encode(&hold, pending);

  // The dedup body is what the partition index serialises (here an index with nothing in it).
  PartitionIndex index{};
  uint8_t* dedup = nullptr;
  uint64_t dedup_len = 0;
  bool have_index = partition_index_init_ex(&index, nullptr, 4, 64, 0, 0) == 0;
  if (have_index) (void)pidx_store_serialize_dedup(&index, 40, &dedup, &dedup_len);

  SnapshotContent c{};
  c.accounts = accounts.data();
  c.account_count = accounts_n;
  c.ledgers = &ledger;
  c.ledger_count = 1;
  c.sources = &source;
  c.source_count = 1;
  c.currencies = &currency;
  c.currency_count = 1;
  c.allow = &allow;
  c.allow_count = 1;
  c.lanes = &lanes;
  c.chain = &chain;
  c.pending = pending;
  c.pending_len = version >= 7 ? sizeof pending : 0;
  c.dedup = dedup;
  c.dedup_len = uint32_t(dedup_len);
  c.seq = 42;
  c.term = 3;
  snapshot_store_stage_currency_enforcement(1);
  snapshot_store_stage_feature_mask(0x5);
  snapshot_store_stage_replay_hole(version >= 6 ? 17 : 0);
  snapshot_store_stage_history_floor(version >= 6 ? 9 : 0);
  if (version == 8) {
    FeatureSet features;
    ledger_features_init(&features);
    (void)ledger_features_set_mask(&features, ledger_features_supported_mask());
    ledger_features_set_hp_activation(&features, 30, 1700000000000ULL << 16);
    uint8_t records[SNAPSHOT_FACT_MAX];
    size_t n = ledger_features_encode_records(&features, records, sizeof records);
    snapshot_store_stage_feature_records(records, n);
  }
  int rc = snapshot_store_write_content(dir.c_str(), &c, version == 8 ? 7 : version);
  if (dedup != nullptr) pidx_dedup_free(dedup);
  if (have_index) partition_index_destroy(&index);
  snapshot_store_stage_currency_enforcement(0);
  snapshot_store_stage_feature_mask(0);
  snapshot_store_stage_replay_hole(0);
  snapshot_store_stage_history_floor(0);
  snapshot_store_stage_feature_records(nullptr, 0);
  std::string bytes = rc == 0 ? read_file(dir + "/" + SNAPSHOT_SEED_FILE) : std::string();
  remove_tree(dir);
  return bytes;
}

// The versions the writer produces, in seed order.
constexpr uint32_t SNAPSHOT_SEED_VERSIONS[] = {1, 3, 4, 5, 6, 7, 8};

}  // namespace fuzz
