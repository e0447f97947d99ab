// Committed-frame apply rate against the write rate of the same frames: a leader engine (opened and started) posts
// plain transfers in batches from several client threads; a follower engine over its own directory then applies
// every committed frame of the leader's log, in commit order, through the apply driver's typed apply on one thread
// (as the replica-apply thread does). It reports the leader's transfers per second over its posting phase (history
// included), the follower's transfers per second over its apply phase (the frames are read from the leader's WAL
// beforehand, so the figure is the apply alone), their ratio, and whether the two engines' state fingerprints are
// equal.
// Usage: apply_bench [transfers, default 200000] [client threads, default 4] [batch 1..1024, default 64]
//                    [accounts >= 2, default 10000]
// Both engines open fresh data directories under $TMPDIR (run back end, one sync WAL lane), removed at the end.
//
// Results (Release; AMD EPYC virtual machine, 8 CPUs shared with other work; sync WAL; 200,000 transfers,
// 4 client threads, batches of 64, 10,000 accounts; three runs in one sitting, the first quoted):
// clang-format off
//   leader write         follower apply       apply/write   frames   state equal
//   155,214 transfers/s  318,215 transfers/s  2.050         3,128    yes
//   (the other two runs: 145,596 / 263,385 / 1.809 and 159,221 / 231,880 / 1.456)
// clang-format on
// Both sides write history: the started leader through its query-record emitter (drained before its phase ends),
// the follower's apply itself. The follower applies on one thread what four clients wrote, without the WAL sync
// the leader waits for. The figures move by a fifth or more between runs on this shared machine.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "bench_support.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "wal/wal.h"

namespace {

using benchsupport::now_ns;
using benchsupport::put_account_id;
using benchsupport::remove_entry;

using benchsupport::BENCH_CURRENCY;
using benchsupport::BENCH_LEDGER;

struct Node {
  std::string dir;
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  bool open = false;
  ~Node() {
    if (open) ledger_shutdown(engine.get());
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  LedgerEngine* e() { return engine.get(); }
};

bool open_node(Node* node, uint64_t accounts, uint64_t transfers) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/apply_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return false;
  }
  node->dir = buf.data();
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", node->dir.c_str());
  c.max_accounts = accounts * 8 + 4096;  // slabs are filled by hash: room for the unevenness
  c.partition_count = 256;
  c.max_transfers = transfers + 1024;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 64ULL << 20;
  c.wal_segment_count = 32;  // no checkpoints: the ring holds the whole run
  c.replica_count = 0;
  c.wal_group_flush_ns = 0;
  c.wal_write_timeout_us = 0;
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  char err[1024] = {};
  if (ledger_init(node->e(), &c, err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
    return false;
  }
  node->open = true;
  // The same accounts on both nodes.
  return benchsupport::create_accounts(node->e(), accounts, BENCH_LEDGER, BENCH_CURRENCY);
}

struct Frame {
  WalFrameHeader header;
  uint8_t* payload;
  uint32_t len;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t transfers = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200000;
  uint32_t threads = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 4;
  uint32_t batch = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 64;
  uint64_t accounts = argc > 4 ? strtoull(argv[4], nullptr, 10) : 10000;
  if (transfers == 0 || threads == 0 || batch == 0 || batch > 1024 || accounts < 2) {
    fprintf(stderr, "usage: apply_bench [transfers] [threads] [batch 1..1024] [accounts >= 2]\n");
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
  printf("apply_bench: %llu transfers, %u threads, batches of %u, %llu accounts\n", (unsigned long long)transfers,
         threads, batch, (unsigned long long)accounts);
  Node leader, follower;
  if (!open_node(&leader, accounts, transfers) || !open_node(&follower, accounts, transfers)) return 1;
  if (ledger_start(leader.e()) != 0) {
    fprintf(stderr, "leader start failed\n");
    return 1;
  }

  // Leader: the clients post their share in batches of unique transfers between random account pairs.
  std::atomic<uint64_t> refused{0};
  uint64_t w0 = now_ns();
  std::vector<std::thread> clients;
  for (uint32_t t = 0; t < threads; t++) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      uint64_t share = transfers / threads + (t < transfers % threads ? 1 : 0);
      std::vector<TransferRequest> reqs(batch);
      std::vector<TransferResult> results(batch);
      std::vector<uint32_t> statuses(batch);
      for (uint64_t done = 0; done < share;) {
        uint32_t n = uint32_t(share - done < batch ? share - done : batch);
        for (uint32_t i = 0; i < n; i++) {
          TransferRequest& r = reqs[i];
          r = TransferRequest{};
          int len = snprintf(reinterpret_cast<char*>(r.txn_id), sizeof(r.txn_id), "a%u-%llu", t,
                             (unsigned long long)(done + i));
          r.txn_id_len = uint8_t(len);
          r.ledger_id = BENCH_LEDGER;
          r.currency_id = BENCH_CURRENCY;
          uint64_t d = 1 + rng() % accounts, c = 1 + rng() % accounts;
          if (c == d) c = d % accounts + 1;
          put_account_id(r.debit_account_id, d);
          put_account_id(r.credit_account_id, c);
          r.amount = 1 + rng() % 1000;
        }
        engine_transfer_batch(leader.e(), reqs.data(), n, results.data(), statuses.data());
        for (uint32_t i = 0; i < n; i++)
          if (statuses[i] != OK) refused.fetch_add(1);
        done += n;
      }
    });
  }
  for (std::thread& c : clients)
    c.join();
  // The started leader leaves history to its query-record emitter; the follower's apply writes its own, so the
  // leader's phase ends once the emitter has written every record too.
  engine_query_emit_drain(leader.e());
  double write_s = double(now_ns() - w0) / 1e9;

  // The leader's committed frames, read back in commit order (not timed).
  uint64_t last = leader.e()->published_batch_seq.load();
  std::vector<Frame> frames;
  frames.reserve(last);
  for (uint64_t seq = 1; seq <= last; seq++) {
    Frame f{};
    if (wal_fetch_frame(leader.e()->wal, 0, seq, &f.header, &f.payload, &f.len) != 0) {
      fprintf(stderr, "frame %llu could not be read\n", (unsigned long long)seq);
      return 1;
    }
    frames.push_back(f);
  }

  // Follower: every frame through the typed apply, one thread, publishing and marking each applied.
  uint64_t failed = 0;
  uint64_t a0 = now_ns();
  for (const Frame& f : frames) {
    LedgerStatus st = engine_apply_replica_wal_frame_typed(follower.e(), f.header.batch_seq, f.header.ledger_id,
                                                           f.header.frame_type, f.payload, f.len);
    if (!engine_drain_status_is_applied(st)) failed++;
  }
  double apply_s = double(now_ns() - a0) / 1e9;
  for (Frame& f : frames)
    free(f.payload);
  bool equal = engine_state_fingerprint(leader.e()) == engine_state_fingerprint(follower.e());

  uint64_t written = transfers - refused.load();
  double write_rate = double(written) / write_s;
  double apply_rate = double(written) / apply_s;
  printf("leader write:    %12.0f transfers/s  (%llu transfers in %.3f s, %llu refused)\n", write_rate,
         (unsigned long long)written, write_s, (unsigned long long)refused.load());
  printf("follower apply:  %12.0f transfers/s  (%llu frames in %.3f s, %llu not applied)\n", apply_rate,
         (unsigned long long)frames.size(), apply_s, (unsigned long long)failed);
  printf("apply/write:     %12.3f\n", apply_rate / write_rate);
  printf("state equal:     %s\n", equal ? "yes" : "NO");
  return failed == 0 && equal ? 0 : 1;
}
