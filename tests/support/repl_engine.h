// An engine as one node of a replicating test cluster, behind a small surface the cluster tests (which may not
// include the engine's or the server's headers) drive: open over a data directory with the cluster threads not
// started, a close that skips the clean cluster stop, the follower's AppendEntries endpoint, the committed-frame
// apply, account and transfer writes, balance reads and the WAL's lane positions.
// Invariant: every function takes the engine it acts on; nothing here holds state of its own.
// Callers: tests/cluster/cluster_repl_sim.cpp, test_cluster_repl_tcp.cpp and bench/cluster_bench.cpp.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_admin_requests.h"
#include "server/ledger_repl_endpoints.h"
#include "server/ledger_server.h"
#include "server/ledger_wire_payload.h"
#include "wal/wal.h"

namespace test_support {

constexpr uint32_t REPL_LEDGER = 1;
constexpr uint32_t REPL_CURRENCY = 840;

// A configuration sized for tests over data_dir: small stores, one WAL lane, synchronous group commit, no disk
// reserve, an in-memory dedup store.
inline void repl_engine_sizing(NodeConfig* c) {
  c->max_accounts = 1000;
  c->max_transfers = 200000;
  c->partition_count = 4;
  c->hot_ring_slots = 1024;
  c->arena_growth_quantum = 2u << 20;
  c->max_segments = 64;
  c->wal_lane_count = 1;
  c->wal_segment_bytes = 4 << 20;
  c->wal_segment_count = 16;
  c->pinned_wal_segments = 2;
  c->wal_max_payload_bytes = 256 * 1024;
  c->max_inflight_batches = 256;
  c->wal_group_flush_ns = 0;
  c->dedup_run_shards = 4;
  c->disk_min_free_pct = 0;
  c->disk_min_free_bytes = 0;
  snprintf(c->wal_backend, sizeof(c->wal_backend), "%s", "sync");
  snprintf(c->dedup_backend, sizeof(c->dedup_backend), "%s", "memory");
}

// Opens an engine on config without starting it (no cluster thread runs): the engine, or null with err filled.
inline LedgerEngine* repl_engine_open(const NodeConfig& config, std::string* err) {
  LedgerEngine* engine = new LedgerEngine();
  char text[1024] = {};
  if (ledger_init(engine, &config, text, sizeof(text)) != 0) {
    if (err != nullptr) *err = text;
    ledger_shutdown(engine);
    delete engine;
    return nullptr;
  }
  return engine;
}

// Starts the engine's threads (the cluster's among them): 0, or -1.
inline int repl_engine_start(LedgerEngine* engine) { return ledger_start(engine); }

// Ends the engine. No hand-off of leadership and no clean cluster stop before it: the node just goes, as a
// killed one does (what its WAL synced is what a restart finds).
inline void repl_engine_close(LedgerEngine* engine) {
  if (engine == nullptr) return;
  ledger_shutdown(engine);
  delete engine;
}

inline ClusterState* repl_engine_cluster(LedgerEngine* engine) { return engine->runtime.cluster; }
inline WalState* repl_engine_wal(LedgerEngine* engine) { return engine->wal; }
inline uint64_t repl_engine_durable_seq(LedgerEngine* engine, uint32_t lane) {
  return engine->wal != nullptr ? wal_lane_durable_seq(engine->wal, lane) : 0;
}
inline uint64_t repl_engine_assigned_seq(LedgerEngine* engine, uint32_t lane) {
  return engine->wal != nullptr ? wal_lane_assigned_seq(engine->wal, lane) : 0;
}
inline int repl_engine_halted(LedgerEngine* engine) { return engine_halted(engine) != 0 ? 1 : 0; }

// The follower's AppendEntries endpoint on one whole request frame (header and payload): the reply frame's
// length, or 0 when the request is not an AppendEntries frame. Accepted appends are applied by
// repl_engine_apply_committed, so nothing is queued.
inline uint32_t repl_engine_append_entries(LedgerEngine* engine, const uint8_t* request, uint32_t request_len,
                                           uint8_t* reply, uint32_t reply_cap) {
  if (request_len < WIRE_HEADER_SIZE || reply == nullptr) return 0;
  WireHeader header;
  wire_header_decode(request, &header);
  if (header.msg_type != MSG_APPEND_ENTRIES || WIRE_HEADER_SIZE + uint64_t(header.payload_len) != request_len) return 0;
  auto no_queue = [](void*, const uint8_t*, uint32_t) { return 0; };
  // The endpoint writes into a buffer of its own size; the caller's may be just the largest reply frame (the
  // leader's replica worker hands AE_REPLY_FRAME_MAX bytes).
  uint8_t frame[512] = {};
  uint32_t n = server_handle_append_entries(engine, &header, request + WIRE_HEADER_SIZE, frame, no_queue, nullptr);
  if (n == 0 || n > reply_cap || n > sizeof(frame)) return 0;
  memcpy(reply, frame, n);
  return n;
}

// One pass of the committed-frame apply, as the follower's apply thread runs it: the frames processed.
inline uint64_t repl_engine_apply_committed(LedgerEngine* engine) {
  uint64_t counts[6] = {};
  ApplyDrainStats stats{&counts[0], &counts[1], &counts[2], &counts[3], &counts[4], &counts[5]};
  std::atomic<uint8_t> stop{0};
  return engine_apply_committed_drain(engine, &stop, &stats);
}

inline void repl_account_id(uint8_t out[16], uint64_t id) {
  put_u64le(out, id);
  put_u64le(out + 8, id ^ 0xABCDEF0000000000ULL);
}

// Creates account id (ledger 1, currency 840, wide limits): the status.
inline uint32_t repl_engine_create_account(LedgerEngine* engine, uint64_t id) {
  AccountCreateRequest r{};
  repl_account_id(r.account_id, id);
  r.ledger = REPL_LEDGER;
  r.currency = REPL_CURRENCY;
  r.limit_low = INT64_MIN / 2;
  r.limit_high = INT64_MAX / 2;
  // Through the server's account path: it writes the replicated record the followers apply (the engine's own
  // create keeps the account on this node alone).
  uint8_t payload[4 + 128];
  uint32_t len = 0;
  wire_encode_account_batch(&r, 1, payload, sizeof(payload), &len);
  if (len == 0) return ERR_CONFIG;
  uint32_t status = ERR_CORRUPTION;
  LedgerStatus call = server_create_accounts(engine, payload, 1, &status, 0);
  return call != OK ? uint32_t(call) : status;
}

// One transfer of a batch: its id text, debit and credit account ids and amount.
struct ReplTransfer {
  std::string txn;
  uint64_t debit = 0, credit = 0, amount = 0;
};

inline TransferRequest repl_transfer_request(const ReplTransfer& t) {
  TransferRequest r{};
  size_t n = t.txn.size() > 36 ? 36 : t.txn.size();
  memcpy(r.txn_id, t.txn.data(), n);
  r.txn_id_len = uint8_t(n);
  r.ledger_id = REPL_LEDGER;
  r.currency_id = REPL_CURRENCY;
  repl_account_id(r.debit_account_id, t.debit);
  repl_account_id(r.credit_account_id, t.credit);
  r.amount = t.amount;
  return r;
}

// Posts n transfers as one batch: the batch status; statuses (n entries) get each item's, seqs (optional) each
// item's WAL seq.
inline uint32_t repl_engine_transfer_batch(LedgerEngine* engine, const TransferRequest* requests, uint32_t n,
                                           uint32_t* statuses, std::vector<int64_t>* seqs) {
  std::vector<TransferResult> results(n);
  LedgerStatus st = engine_transfer_batch(engine, requests, n, results.data(), statuses);
  if (seqs != nullptr) {
    seqs->clear();
    for (const TransferResult& r : results)
      seqs->push_back(r.seq);
  }
  return uint32_t(st);
}

// The account's posted net balance (credits - debits) through the engine's read API: 1 found, 0 not.
inline int repl_engine_balance(LedgerEngine* engine, uint64_t id, int64_t* posted) {
  AccountSnapshot s{};
  AccountKey k{};
  k.id_lo = id;
  k.id_hi = id ^ 0xABCDEF0000000000ULL;
  k.ledger = REPL_LEDGER;
  k.currency = REPL_CURRENCY;
  if (engine_get_balance(engine, &s, &k) != OK) return 0;
  *posted = s.posted;
  return 1;
}

}  // namespace test_support
