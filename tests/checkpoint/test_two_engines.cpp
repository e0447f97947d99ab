// Two engines in one process, each on its own directory under its own storage key, take writes from several
// threads at once, each writes a live snapshot and a committed checkpoint (whose mirror is a third engine), and
// both are opened again side by side. Each keeps its own key, counters and files: with one process-wide key the
// second open resealed the first engine's later files under the second key, and the first could not boot.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "engine/engine_test_support.h"
#include "engine/ledger_engine.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_crypto.h"
#include "store/snapshot_store.h"
#include "support/node_api.h"
#include "wal/wal.h"

namespace {

using xfertest::EngineOptions;
using xfertest::TransferEngine;

constexpr const char* KEY_A = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* KEY_B = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff";
constexpr int THREADS_PER_ENGINE = 2;
constexpr int TRANSFERS_PER_THREAD = 60;

void seal_with(NodeConfig* c, const char* hex) {
  c->storage_encryption_enabled = 1;
  snprintf(c->storage_encryption_key_hex, sizeof(c->storage_encryption_key_hex), "%s", hex);
}
void seal_with_a(NodeConfig* c) { seal_with(c, KEY_A); }
void seal_with_b(NodeConfig* c) { seal_with(c, KEY_B); }

EngineOptions sealed_options(void (*tweak)(NodeConfig*)) {
  EngineOptions o;
  o.tweak = tweak;
  return o;
}

// Engine k's thread j moves 1 from account 2j + 1 to 2j + 2, (k + 1) x TRANSFERS_PER_THREAD times: the two
// engines do different amounts of work, so a counter either shares shows up in both.
int transfers_of(int k) { return (k + 1) * TRANSFERS_PER_THREAD; }
std::string txn_of(int k, int j, int i) { return "e" + std::to_string(k) + "-" + std::to_string(j) + "-" + std::to_string(i); }

uint64_t credits_of(LedgerEngine* e, uint64_t id) {
  AccountRecord r;
  if (!enginetest::find_account(e, enginetest::key_of(id, xfertest::LEDGER, xfertest::CURRENCY), &r)) return UINT64_MAX;
  return acct_get_u64(&r, AccountRecord::CREDITS_POSTED);
}

TEST(TwoEngines, EachSealsItsOwnFilesUnderItsOwnKeyAndBootsFromThem) {
  waltest::quiet_logs();
  waltest::TempDir dir_a;
  waltest::TempDir dir_b;
  uint64_t published[2] = {};
  uint64_t appends[2] = {};
  {
    TransferEngine a(sealed_options(seal_with_a), dir_a.path);
    TransferEngine b(sealed_options(seal_with_b), dir_b.path);
    LedgerEngine* engines[2] = {a.e(), b.e()};
    for (LedgerEngine* e : engines) {
      ASSERT_EQ(ledger_start(e), 0);
      for (uint64_t id = 1; id <= 2 * THREADS_PER_ENGINE; id++) {
        AccountCreateRequest r = enginetest::create_req(id, xfertest::LEDGER, xfertest::CURRENCY);
        ASSERT_EQ(OK, engine_create_account(e, &r));
      }
    }
    // Two rounds of writes to both at once: a committed checkpoint on each after the first, a live snapshot after
    // the second.
    for (int round = 0; round < 2; round++) {
      std::vector<std::thread> writers;
      std::atomic<int> refused{0};
      for (int k = 0; k < 2; k++) {
        for (int j = 0; j < THREADS_PER_ENGINE; j++) {
          writers.emplace_back([&, k, j] {
            const int half = transfers_of(k) / 2;
            for (int i = round * half; i < (round + 1) * half; i++) {
              xfertest::Posted p = xfertest::post(engines[k], xfertest::req(txn_of(k, j, i), 2 * j + 1, 2 * j + 2, 1));
              if (p.status != OK) refused.fetch_add(1);
            }
          });
        }
      }
      for (std::thread& t : writers) t.join();
      ASSERT_EQ(refused.load(), 0);
      for (int k = 0; k < 2; k++) {
        uint64_t seq = 0;
        if (round == 0) {
          char why[256];
          int rc = ledger_write_committed_wal_checkpoint(engines[k], &seq);
          checkpoint_last_failure_reason(engines[k], why, sizeof why);
          ASSERT_EQ(rc, 0) << "engine " << k << ": " << why;
        } else {
          ASSERT_EQ(ledger_write_state_snapshot(engines[k], &seq), SNAPSHOT_WRITTEN) << "engine " << k;
        }
      }
    }
    for (int k = 0; k < 2; k++) {
      published[k] = engines[k]->published_batch_seq.load();
      WalMetrics w{};
      wal_get_metrics(engines[k]->wal, &w);
      appends[k] = w.appends;
    }
    // Each counts only its own work: the seqs and appends differ by the second engine's extra transfers.
    EXPECT_EQ(published[1] - published[0], uint64_t(THREADS_PER_ENGINE * TRANSFERS_PER_THREAD));
    EXPECT_EQ(appends[1] - appends[0], uint64_t(THREADS_PER_ENGINE * TRANSFERS_PER_THREAD));
  }

  // Each directory's snapshot opens under its own engine's key and not under the other's.
  StorageKey keys[2];
  ASSERT_EQ(ledger_crypto_parse_hex_key(KEY_A, keys[0].bytes), 0);
  ASSERT_EQ(ledger_crypto_parse_hex_key(KEY_B, keys[1].bytes), 0);
  const std::string dirs[2] = {dir_a.path, dir_b.path};
  for (int k = 0; k < 2; k++) {
    for (int with = 0; with < 2; with++) {
      std::vector<AccountRecord> accounts(64);
      SnapshotContentBuffers read{};
      read.key = &keys[with];
      read.accounts = accounts.data();
      read.account_cap = uint32_t(accounts.size());
      int rc = snapshot_store_read_content(dirs[k].c_str(), &read, 0);
      if (with == k) {
        EXPECT_EQ(rc, 0) << "engine " << k;
        EXPECT_EQ(read.account_count, uint32_t(2 * THREADS_PER_ENGINE)) << "engine " << k;
      } else {
        EXPECT_NE(rc, 0) << "engine " << k << " under the other key";
      }
    }
  }

  TransferEngine a(sealed_options(seal_with_a), dir_a.path);
  TransferEngine b(sealed_options(seal_with_b), dir_b.path);
  LedgerEngine* engines[2] = {a.e(), b.e()};
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(engines[k]->published_batch_seq.load(), published[k]) << "engine " << k;
    for (int j = 0; j < THREADS_PER_ENGINE; j++) {
      EXPECT_EQ(credits_of(engines[k], 2 * j + 2), uint64_t(transfers_of(k))) << "engine " << k;
      xfertest::Posted again = xfertest::post(engines[k], xfertest::req(txn_of(k, j, 0), 2 * j + 1, 2 * j + 2, 1));
      EXPECT_EQ(uint32_t(OK_DUPLICATE), again.status) << "engine " << k;
    }
  }
}

}  // namespace
