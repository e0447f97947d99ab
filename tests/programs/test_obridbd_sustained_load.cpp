// A sustained in-process load as obridbd carries it: the shipped configuration with its sizes scaled down (hot
// target, hard limit, WAL ring, checkpoint interval) so the load crosses the limits many times in seconds, the
// daemon's checkpoint worker driven by its tick, client threads posting 1,024-transfer batches back to back.
// Nothing is refused, every transfer is applied once, the coverage indexer keeps pace under the load (so the
// evictor holds the resident identities near the hard limit) and covers every frame after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_ckpt_committed.h"
#include "engine/transfer_test_support.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_start.h"
#include "programs/obridbd/obridbd_checkpoint_worker.h"

namespace {

using xfertest::req;
using xfertest::TransferEngine;

constexpr uint32_t CLIENTS = 4;
constexpr uint32_t BATCH = 1024;
constexpr uint32_t BATCHES_PER_CLIENT = 24;  // 98,304 transfers, about 11 MiB of WAL
constexpr uint64_t HOT_TARGET = 2000;
constexpr uint64_t HARD_LIMIT = 6000;  // three times the target, as the shipped defaults have it
constexpr uint32_t ACCOUNTS = 64;

uint32_t account_from(uint32_t client, uint32_t batch, uint32_t item) {
  return 1 + (client * 7 + batch * 3 + item) % ACCOUNTS;
}
uint32_t account_to(uint32_t from) { return 1 + from % ACCOUNTS; }

// The shipped configuration over the test's data directory, scaled down.
void shipped_scaled(NodeConfig* c) {
  std::string dir = c->data_dir;
  ledger_config_defaults(c);
  if (ledger_config_load(c, OBRIDB_SINGLE_NODE_CONFIG) != 0) ADD_FAILURE() << "the shipped configuration";
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  c->max_accounts = 1000;
  c->dedup_hot_target_entries = HOT_TARGET;
  c->dedup_hot_hard_limit_entries = HARD_LIMIT;
  c->wal_max_payload_bytes = 256 * 1024;  // a 1,024-transfer frame is about 120 KiB
  // Reclaim keeps the WAL back to the checkpoint before the last, so the ring holds two checkpoints' time of load:
  // under a sanitizer a checkpoint takes about as long as the whole load here, so the ring holds all of it. (The
  // checkpoint worker's own tests fill and reclaim a ring.)
  c->wal_segment_bytes = 1 << 20;
  c->wal_segment_count = 32;
  c->snapshot_interval_batches = 16;
  // A loaded test machine's disk is not what this test measures: its stalls must not answer ERR_WAL_TIMEOUT.
  c->wal_write_timeout_us = c->wal_fsync_timeout_us = 30000000;
}

struct StoppingWorker : CheckpointWorker {
  ~StoppingWorker() { checkpoint_worker_stop(this); }
};

TEST(SustainedLoad, BatchesOverSeveralCheckpointIntervalsAndHardLimitsAreNeverRefused) {
  xfertest::EngineOptions o;
  o.tweak = shipped_scaled;
  TransferEngine t(o);
  LedgerEngine* e = t.e();
  ASSERT_EQ(e->config.dedup_hot_hard_limit_entries, HARD_LIMIT);
  for (uint32_t a = 1; a <= ACCOUNTS; a++)
    t.account(a);
  ASSERT_EQ(ledger_start(e), 0);
  StoppingWorker worker;
  ASSERT_EQ(checkpoint_worker_start(&worker, e), 0);
  auto metrics = std::make_unique<EngineMetrics>();
  CheckpointPeriodicState periodic;
  engine_get_metrics(e, metrics.get());
  uint64_t sim_ms = ledger_mono_ns() / 1000000;
  checkpoint_periodic_init(&periodic, &e->config, metrics.get(), sim_ms);

  std::vector<uint64_t> refused(CLIENTS, 0), first_refusal(CLIENTS, 0);
  std::atomic<uint32_t> running{CLIENTS};
  std::vector<std::thread> clients;
  for (uint32_t c = 0; c < CLIENTS; c++) {
    clients.emplace_back([&, c] {
      std::vector<TransferRequest> reqs(BATCH);
      std::vector<TransferResult> results(BATCH);
      std::vector<uint32_t> statuses(BATCH);
      for (uint32_t b = 0; b < BATCHES_PER_CLIENT; b++) {
        // Half-way, the load waits for the first checkpoint, so that the rest of it runs beside the checkpoints
        // that follow (their pace varies too much with the machine to count them).
        for (int w = 0; b == BATCHES_PER_CLIENT / 2 && w < 60000 && e->ckpt_committed->written_total.load() == 0; w++)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (uint32_t i = 0; i < BATCH; i++) {
          uint32_t from = account_from(c, b, i);
          reqs[i] = req("s" + std::to_string(c) + "-" + std::to_string(b) + "-" + std::to_string(i), from,
                        account_to(from), 1);
        }
        engine_transfer_batch(e, reqs.data(), BATCH, results.data(), statuses.data());
        for (uint32_t i = 0; i < BATCH; i++) {
          if (statuses[i] == OK) continue;
          if (refused[c]++ == 0) first_refusal[c] = statuses[i];
        }
      }
      running.fetch_sub(1);
    });
  }
  // The daemon's main loop, a tick a simulated second (every 20 ms here): the periodic decision every tenth, the
  // ring-pressure decision on the others. The coverage indexer's durable seq is sampled on each.
  uint64_t ticks = 0, queued = 0, durable_moves = 0, last_durable = 0;
  while (running.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim_ms += 1000;
    engine_get_metrics(e, metrics.get());
    if (++ticks % 10 == 0) {
      queued += uint64_t(checkpoint_periodic_tick(&worker, &periodic, e, metrics.get(), sim_ms));
    } else {
      queued += uint64_t(checkpoint_pressure_tick(&worker, &periodic, e, metrics.get(), sim_ms));
    }
    uint64_t durable = e->dedup_index.counters.durable_seq.load();
    if (durable > last_durable) durable_moves++;
    last_durable = durable;
  }
  for (auto& c : clients)
    c.join();

  const uint64_t posted = uint64_t(CLIENTS) * BATCHES_PER_CLIENT * BATCH;
  for (uint32_t c = 0; c < CLIENTS; c++)
    EXPECT_EQ(refused[c], 0u) << "client " << c << " was refused, first with status " << first_refusal[c];
  EXPECT_EQ(e->write.admission.hard_limit_rejected_total.load(), 0u);
  // Every transfer applied once.
  std::vector<int64_t> want(ACCOUNTS + 1, 0);
  for (uint32_t c = 0; c < CLIENTS; c++) {
    for (uint32_t b = 0; b < BATCHES_PER_CLIENT; b++) {
      for (uint32_t i = 0; i < BATCH; i++) {
        uint32_t from = account_from(c, b, i);
        want[from]--;
        want[account_to(from)]++;
      }
    }
  }
  for (uint32_t a = 1; a <= ACCOUNTS; a++)
    EXPECT_EQ(t.net(a), want[a]) << "account " << a;
  // The writers never ran far past the hard limit: the evictor, and the coverage indexer under it, kept pace. A
  // batch that enters below the limit keeps all its items, and the writers' recount trails the count by a few
  // batches, so the count passes the limit by at most a few batches per writer.
  EXPECT_GT(e->write.eviction.evicted_entries.load() + e->write.eviction.sweep_removed.load(),
            posted - (HARD_LIMIT + 3 * uint64_t(CLIENTS) * BATCH));
  EXPECT_GE(durable_moves, 3u) << "the coverage indexer's durable seq advanced under the load";
  // The load spanned several checkpoint intervals, with checkpoints written beside it.
  EXPECT_GE(e->published_batch_seq.load(), 4 * e->config.snapshot_interval_batches);
  EXPECT_GE(e->ckpt_committed->written_total.load(), 1u);
  EXPECT_GE(queued, 1u);
  // After the load the indexer covers every frame published.
  uint64_t published = e->published_batch_seq.load();
  bool covered = false;
  for (int i = 0; i < 6000 && !covered; i++) {
    covered = e->dedup_index.counters.durable_seq.load() >= published;
    if (!covered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(covered) << "durable " << e->dedup_index.counters.durable_seq.load() << " of " << published;
  checkpoint_worker_stop(&worker);
}

}  // namespace
