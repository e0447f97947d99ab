// Shared by the live snapshot tests: a started leader with a registry, a write load on its own thread, and what a
// published pair reads back as (accounts, open holds, the identity sets of the partition index file and of the
// dedup section) beside the same views of a reference engine.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apply/replicated_registry_support.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "foundation/ledger_durable.h"
#include "store/ledger_dedup_section.h"
#include "store/ledger_pidx_checkpoint.h"
#include "support/node_api.h"
#include "twophase/ledger_engine_twopc.h"
#include "twophase/ledger_pending.h"

namespace snaptest {

using namespace reptest;

// Vetoes the data sync of any descriptor whose file name contains the armed text.
inline std::string g_veto_name;
inline int veto_by_name(int fd, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE || g_veto_name.empty()) return 0;
  char link[64], target[512];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  return strstr(target, g_veto_name.c_str()) != nullptr ? 1 : 0;
}

// The lines of `log` (a file the test's log output goes to) holding `text`; leaves the file at its end.
inline std::vector<std::string> logged_lines(FILE* log, const char* text) {
  flockfile(log);  // another thread's line between the rewind and the seek back would overwrite the start
  fflush(log);
  rewind(log);
  std::vector<std::string> out;
  char line[2048];
  while (fgets(line, sizeof line, log) != nullptr)
    if (strstr(line, text) != nullptr) out.push_back(line);
  fseek(log, 0, SEEK_END);
  funlockfile(log);
  return out;
}

// An opened, empty mirror engine of `live` in a directory of its own (its path in *dir).
inline LedgerEngine* open_empty_mirror(const LedgerEngine* live, std::string* dir) {
  NodeConfig c{};
  char at[CHECKPOINT_MIRROR_PATH_MAX];
  EXPECT_EQ(checkpoint_mirror_config_from_live(live, &c, at, sizeof at), 0);
  auto* m = new LedgerEngine();
  char err[512] = {};
  int rc = ledger_init_checkpoint_mirror(m, &c, err, sizeof err);
  EXPECT_EQ(rc, 0) << err;
  *dir = at;
  return m;
}

// Transfers, reservations with commits and rollbacks, tiered holds and tiered transfers, from one seed; every write
// passes the engine's write barrier, so a cut can fall between any two of them.
inline void write_load(TransferEngine& leader, uint32_t seed, int steps, std::atomic<bool>* stop) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<std::array<uint8_t, 32>> open;
  for (int step = 0; step < steps && (stop == nullptr || !stop->load()); step++) {
    std::string txn = "s" + std::to_string(seed) + "-" + std::to_string(step);
    TransferResult result{};
    switch (pick(6)) {
      case 0:
      case 1: {
        std::vector<TransferRequest> batch;
        uint32_t count = 1 + pick(8);
        for (uint32_t i = 0; i < count; i++)
          batch.push_back(req(txn + "b" + std::to_string(i), 1 + pick(6), 1 + pick(6), 1 + pick(50)));
        std::vector<TransferResult> results(count);
        std::vector<uint32_t> statuses(count);
        engine_transfer_batch(leader.e(), batch.data(), count, results.data(), statuses.data());
        break;
      }
      case 2:
      case 3: {
        TransferRequest r = req(txn, 1 + pick(6), 1 + pick(6), 1 + pick(40));
        if (engine_reserve(leader.e(), &r, &result) == OK) {
          open.emplace_back();
          memcpy(open.back().data(), result.identity, 32);
        }
        break;
      }
      case 4:
        if (!open.empty()) {
          uint32_t i = pick(uint32_t(open.size()));
          if (pick(2) == 0) {
            engine_commit(leader.e(), &result, open[i].data());
          } else {
            engine_rollback(leader.e(), &result, open[i].data());
          }
          open.erase(open.begin() + i);
        }
        break;
      default: {
        TieredTransferRequest r = tiered(txn, 1 + pick(30));
        TieredTransferResult tresult{};
        uint32_t status = 0;
        if (pick(2) == 0) {
          engine_tiered_reserve_batch(leader.e(), &r, 1, &tresult, &status);
        } else {
          engine_tiered_transfer_batch(leader.e(), &r, 1, &tresult, &status);
        }
        break;
      }
    }
  }
}

struct IdentityView {
  uint8_t phase;
  uint64_t seq;
  bool operator==(const IdentityView& o) const { return phase == o.phase && seq == o.seq; }
};
using IdentitySet = std::map<std::string, IdentityView>;

inline IdentitySet identities_of(PartitionIndex* index) {
  IdentitySet out;
  pidx_store_collect_live(
      index,
      [](void* user, const PartitionEntry* e, uint8_t, uint8_t phase, uint64_t seq, uint32_t) {
        (*static_cast<IdentitySet*>(user))[std::string(reinterpret_cast<const char*>(e->id), 32)] = {phase, seq};
        return 0;
      },
      &out);
  return out;
}

inline std::map<std::string, std::string> accounts_by_id(const AccountRecord* records, uint32_t n) {
  std::map<std::string, std::string> out;
  for (uint32_t i = 0; i < n; i++) {
    std::string bytes(reinterpret_cast<const char*>(records[i].bytes), AccountRecord::SIZE);
    out[bytes.substr(0, 16)] = bytes;
  }
  return out;
}

inline std::map<std::string, std::string> holds_of(LedgerEngine* e) {
  std::map<std::string, std::string> out;
  pc_lock(e);
  for (uint32_t i = 0; i < pc_live_count_locked(e); i++) {
    uint8_t rec[PENDING_SNAPSHOT_RECORD_BYTES];
    PendingCacheEntry h = *pc_live_at_locked(e, i);
    h.stamp_seq = 0;  // where a hold was stamped is the node's own bookkeeping
    h.partition = 0;
    pending_snapshot_record_encode(&h, rec);
    out[std::string(reinterpret_cast<const char*>(h.transfer_id), 32)] =
        std::string(reinterpret_cast<const char*>(rec), sizeof(rec));
  }
  pc_unlock(e);
  return out;
}

// What a published pair in dir reads back as.
struct PublishedPair {
  bool ok = false;
  uint64_t seq = 0, term = 0, pidx_seq = 0;
  std::map<std::string, std::string> accounts;
  std::map<std::string, std::string> holds;
  IdentitySet pidx_identities;
  IdentitySet dedup_identities;
  SnapshotLanesInfo lanes{};     // the snapshot's lanes
  CheckpointLanes pidx_lanes{};  // the partition index's
};

inline PublishedPair read_pair(const std::string& dir, uint32_t partitions, uint32_t max_accounts) {
  PublishedPair p;
  std::vector<AccountRecord> accounts(max_accounts + 1);
  std::vector<LedgerRecord> ledgers(SNAPSHOT_MAX_LEDGERS);
  std::vector<SourceRecord> sources(256);
  std::vector<CurrencyRecord> currencies(256);
  std::vector<SourceAllowPair> allow(256);
  std::vector<uint8_t> config(SNAPSHOT_CCFG_MAX), dedup(64 << 20);
  uint32_t na = 0, nl = 0, ns = 0, nc = 0, nal = 0, config_len = 0;
  uint64_t dedup_len = 0;
  SnapshotLanesInfo lanes{};
  SnapshotChainInfo chain{};
  if (snapshot_store_read_full_v6(dir.c_str(), nullptr, accounts.data(), max_accounts + 1, &na, ledgers.data(),
                                  uint32_t(ledgers.size()), &nl, sources.data(), 256, &ns, currencies.data(), 256, &nc,
                                  allow.data(), 256, &nal, config.data(), uint32_t(config.size()), &config_len, &lanes,
                                  dedup.data(), dedup.size(), &dedup_len, &chain, &p.seq, &p.term) != 0) {
    return p;
  }
  p.lanes = lanes;
  p.accounts = accounts_by_id(accounts.data(), na);
  // Holds: through the restore a boot would run.
  auto holder = std::make_unique<LedgerEngine>();
  holder->config.pending_index_initial_slots = 1024;
  EXPECT_EQ(pc_index_init(holder.get()), 0);
  EXPECT_EQ(recovery_restore_pending_holds(holder.get(), dir.c_str(), "test"), 0);
  p.holds = holds_of(holder.get());
  pc_index_free(holder.get());
  PartitionIndex index{};
  EXPECT_EQ(partition_index_init(&index, nullptr, partitions, 1024), 0);
  uint64_t segment = 0;
  CheckpointLanes pl{};
  if (pidx_store_read(dir.c_str(), nullptr, &index, &p.pidx_seq, &segment, &pl) == 0) {
    p.pidx_identities = identities_of(&index);
    p.pidx_lanes = pl;
  }
  partition_index_destroy(&index);
  PartitionIndex from_dedup{};
  EXPECT_EQ(partition_index_init(&from_dedup, nullptr, partitions, 1024), 0);
  uint64_t uncovered = 0;
  EXPECT_EQ(pidx_store_load_dedup(&from_dedup, partitions, dedup.data(), dedup_len, &uncovered), 0);
  p.dedup_identities = identities_of(&from_dedup);
  partition_index_destroy(&from_dedup);
  p.ok = true;
  return p;
}

}  // namespace snaptest
