// The cluster-status reply: the 56-byte ClusterStatus record a node answers about itself, the 16-byte readiness
// trailer (its last word carries the reason's detail: the latched status of a failed WAL, else 0), and the
// NodeReadyReason values with the texts the tools print.
// Invariant: the encoders and decoders use exactly the offsets below, little-endian; a reader treats a reply as
// carrying a verdict only when it is at least 72 bytes and bytes 56..59 hold "RDY1".
// Callers: the server's cluster-status request (encode); the client library and its tools (decode). This header
// carries no engine code, so the client library compiles it on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_endian.h"

constexpr size_t CLUSTER_STATUS_BYTES = 56;
constexpr size_t CLUSTER_STATUS_READY_BYTES = 72;            // the status with its readiness trailer
constexpr uint32_t CLUSTER_STATUS_READY_MAGIC = 0x31594452;  // "RDY1"

struct ClusterStatus {
  uint32_t node_id;
  uint32_t leader_id;  // 0 when none is known
  uint32_t role;       // RaftRole: 0 leader, 1 follower, 2 candidate
  uint32_t peer_count;
  uint64_t commit_index;
  uint64_t apply_index;
  uint64_t current_term;
  uint64_t forwarded_total;
  uint64_t forward_failures_total;
};

enum NodeReadyReason : uint32_t {
  NODE_READY = 0,
  NODE_READY_NO_LEADER = 1,
  NODE_READY_LEADER_NO_QUORUM = 2,
  NODE_READY_RAFT_META_FAULT = 3,
  NODE_READY_COMMIT_META_FAULT = 4,
  NODE_READY_ENGINE_HALTED = 5,
  NODE_READY_WAL_FAILED = 6,
  NODE_READY_SETTLE_ORDER_DEGRADED = 7,
  NODE_READY_CONTROL_ACCOUNT_DIVERGED = 8,
  NODE_READY_DISK_RESERVE = 9,  // a guarded filesystem is below its free-space reserve: new transfers are refused
};

// The text a tool prints for a reason; "not-ready" for a value it does not know.
inline const char* node_ready_reason_name(uint32_t reason) {
  static const char* const NAMES[] = {
      "ready",         "no-leader",  "leader-no-quorum",      "raft-meta-fault",          "commit-meta-fault",
      "engine-halted", "wal-failed", "settle-order-degraded", "control-account-diverged", "disk-reserve-reached"};
  return reason < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[reason] : "not-ready";
}

inline void cluster_status_encode(const ClusterStatus& s, uint8_t out[CLUSTER_STATUS_BYTES]) {
  put_u32le(out + 0, s.node_id);
  put_u32le(out + 4, s.leader_id);
  put_u32le(out + 8, s.role);
  put_u32le(out + 12, s.peer_count);
  put_u64le(out + 16, s.commit_index);
  put_u64le(out + 24, s.apply_index);
  put_u64le(out + 32, s.current_term);
  put_u64le(out + 40, s.forwarded_total);
  put_u64le(out + 48, s.forward_failures_total);
}

// 0, or -1 when fewer than 56 bytes are given.
inline int cluster_status_decode(const uint8_t* in, size_t len, ClusterStatus* out) {
  if (in == nullptr || out == nullptr || len < CLUSTER_STATUS_BYTES) return -1;
  out->node_id = get_u32le(in + 0);
  out->leader_id = get_u32le(in + 4);
  out->role = get_u32le(in + 8);
  out->peer_count = get_u32le(in + 12);
  out->commit_index = get_u64le(in + 16);
  out->apply_index = get_u64le(in + 24);
  out->current_term = get_u64le(in + 32);
  out->forwarded_total = get_u64le(in + 40);
  out->forward_failures_total = get_u64le(in + 48);
  return 0;
}

// The trailer at bytes 56..71 of a 72-byte reply. A reader that knows no detail finds 0 there, as before.
inline void cluster_ready_trailer_encode(uint32_t ready, uint32_t reason, uint8_t out[16], uint32_t detail = 0) {
  put_u32le(out + 0, CLUSTER_STATUS_READY_MAGIC);
  put_u32le(out + 4, ready);
  put_u32le(out + 8, reason);
  put_u32le(out + 12, detail);
}

// 1 with the verdict when the reply carries the trailer, else 0.
inline int cluster_ready_trailer_decode(const uint8_t* reply, size_t len, uint32_t* ready, uint32_t* reason,
                                        uint32_t* detail = nullptr) {
  if (reply == nullptr || len < CLUSTER_STATUS_READY_BYTES) return 0;
  if (get_u32le(reply + CLUSTER_STATUS_BYTES) != CLUSTER_STATUS_READY_MAGIC) return 0;
  if (ready != nullptr) *ready = get_u32le(reply + CLUSTER_STATUS_BYTES + 4);
  if (reason != nullptr) *reason = get_u32le(reply + CLUSTER_STATUS_BYTES + 8);
  if (detail != nullptr) *detail = get_u32le(reply + CLUSTER_STATUS_BYTES + 12);
  return 1;
}
