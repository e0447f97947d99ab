// Shared by the apply tests that replicate a leader: a registry made of committed metadata frames (so a follower
// applying or replaying the log gets it too) and the tiered request on its position-settlement ledger.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "engine/ledger_account_codec.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/registry_test_support.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "twophase/tiered_test_support.h"
#include "wal/wal.h"

namespace reptest {

using namespace xfertest;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t TTL_NS = 600ULL * 1000000000ULL;
constexpr uint32_t TIERED_LEDGER = 2;
constexpr uint64_t LIMITED = 9;

// The server's write of one registry or account record: commit it, apply it on the leader, publish it.
inline uint64_t commit_meta(TransferEngine& leader, uint32_t kind, const Bytes& body) {
  uint64_t seq = wal_metadata_submit_and_wait_ex(leader.w(), kind, 0, body.data(), body.size(), 0);
  EXPECT_NE(seq, 0u) << "kind " << kind;
  WalFrameHeader header{};
  uint8_t* payload = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(wal_fetch_frame(leader.w(), 0, seq, &header, &payload, &len), 0);
  EXPECT_LE(engine_apply_metadata_wal_frame_ex(leader.e(), &header, payload, len, nullptr, 0), OK_DUPLICATE);
  free(payload);
  engine_note_metadata_frame_applied(leader.e(), seq);
  return seq;
}

inline Bytes account_body(uint64_t id, uint32_t ledger, uint16_t tier, int64_t low, uint64_t ts) {
  AccountCreateRequest r = enginetest::create_req(id, ledger, CURRENCY, tier, 0, low, INT64_MAX / 2);
  Bytes b(WIRE_ACCOUNT_RECORD_SIZE);
  wire_encode_account(&r, b.data());
  put_u64le(b.data() + WIRE_ACCOUNT_RECORD_TIMESTAMP, ts);
  return b;
}

inline Bytes ledger_body(LedgerRecord r) {
  r.created_at = 1700000000;
  Bytes b(LEDGER_RECORD_SIZE);
  ledger_record_encode(&r, b.data());
  return b;
}

inline Bytes u64_pair(uint64_t a, uint64_t b) {
  Bytes out(16);
  put_u64le(out.data(), a);
  put_u64le(out.data() + 8, b);
  return out;
}

// Ledger 1 (plain) and ledger 2 (position-settlement, tiers 1 and 2), both with expiring holds; accounts 1..6 and a
// limited 9 on ledger 1, the four tiered accounts on ledger 2: all through committed metadata frames.
inline void setup_registry(TransferEngine& leader) {
  uint64_t ts = engine_hlc_now(leader.e());
  commit_meta(leader, META_KIND_LEDGER_CREATE, ledger_body(regtest::ledger(LEDGER, CURRENCY)));
  commit_meta(leader, META_KIND_LEDGER_CREATE, ledger_body(regtest::ledger(TIERED_LEDGER, CURRENCY, 1, 1, 0, 1, 2)));
  commit_meta(leader, META_KIND_LEDGER_SET_EXPIRY, u64_pair(LEDGER, TTL_NS));
  commit_meta(leader, META_KIND_LEDGER_SET_EXPIRY, u64_pair(TIERED_LEDGER, TTL_NS));
  for (uint64_t id = 1; id <= 6; id++)
    commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(id, LEDGER, 0, INT64_MIN / 2, ts));
  commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(LIMITED, LEDGER, 0, 0, ts));
  for (uint64_t id : {11, 12, 21, 22})
    commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(id, TIERED_LEDGER, id < 20 ? 1 : 2, INT64_MIN / 2, ts));
}

// Appends every frame of the leader's lane 0 to the follower's log, as replication would; answers the frames.
inline std::vector<waltest::Frame> replicate(TransferEngine& leader, TransferEngine& follower) {
  waltest::LaneRead lane = waltest::read_lane(leader.w(), 0, true);
  for (const waltest::Frame& f : lane.frames) {
    EXPECT_EQ(wal_append_replica_frame(follower.w(), &f.header, f.payload.data(), 0), 0) << f.header.batch_seq;
  }
  return lane.frames;
}

// Drains until a pass processes nothing (bounded); answers the frames processed.
inline uint64_t drain_all(LedgerEngine* e) {
  uint64_t total = 0;
  for (int i = 0; i < 1000; i++) {
    uint64_t n = engine_apply_committed_drain(e, nullptr, nullptr);
    if (n == 0) break;
    total += n;
  }
  return total;
}

inline TieredTransferRequest tiered(const std::string& txn, int64_t amount) {
  TieredTransferRequest r = tiered_request(txn, 11, 12, 21, 22, amount);
  r.ledger_id = TIERED_LEDGER;
  return r;
}

}  // namespace reptest
