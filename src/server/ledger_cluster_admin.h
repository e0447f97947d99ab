// Cluster administration requests: reconfiguration (id 96) and promote-standby (id 98), and the commit of one
// membership configuration frame through the log, the quorum and the local apply.
// Invariant: one membership change at a time (the membership-change gate is released on every return), and a
// success is answered only once the configuration is replicated, applied and is the persisted one.
// Callers: dispatch for ids 96 and 98 (through the gated entry points); tests call the parts directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ClusterConfig;
struct ClusterState;
struct LedgerEngine;
struct StandbyCandidate;
struct WireHeader;

constexpr const char* CLUSTER_ADMIN_GATE_BUSY = "another membership change is in progress on the leader; retry";
constexpr uint32_t CLUSTER_ADMIN_GROUP_MAX = 39;        // bytes of a standby group name that are used
constexpr uint32_t CLUSTER_ADMIN_CANDIDATES_MAX = 32;   // learners judged per promotion
constexpr uint32_t CLUSTER_ADMIN_READINESS_TEXT = 201;  // a readiness message of at most 200 bytes
constexpr uint32_t CLUSTER_ADMIN_COMMIT_TEXT = 200;     // refusal text of a configuration commit

// The handlers proper, run inside the gate: each writes one reply frame into reply and returns its length.
uint32_t server_handle_cluster_reconfig_gated(LedgerEngine* engine, uint32_t payload_len, const uint8_t* payload,
                                              uint8_t* reply);
uint32_t server_handle_cluster_promote_standby(LedgerEngine* engine, uint32_t payload_len, const uint8_t* payload,
                                               uint8_t* reply);
// The same behind the membership-change gate (what dispatch calls); a gate not taken in time answers 19 with
// CLUSTER_ADMIN_GATE_BUSY.
uint32_t server_handle_cluster_reconfig(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* reply);
uint32_t server_handle_cluster_promote_standby_rpc(LedgerEngine* engine, const WireHeader* header,
                                                   const uint8_t* payload, uint8_t* reply);
// How long the gate is waited for: twice quorum_ack_timeout_ms, 10,000 ms when that key is 0.
uint32_t server_cluster_change_timeout_ms(uint32_t quorum_ack_timeout_ms);

// Submits, replicates, reads back and applies one encoded configuration: 0, or a status with text set.
uint32_t server_commit_one_config_frame(LedgerEngine* engine, const uint8_t* encoded_config, uint32_t len, char* text,
                                        size_t text_size);
// 0 when every voter the proposal adds (absent or a learner in current, other than this node) reports the join
// readiness a voter needs; -1 with a message naming the first one that does not.
int reconfig_promotion_readiness(ClusterState* cluster, const ClusterConfig* current, const ClusterConfig* proposed,
                                 char* msg_out, size_t msg_size);
// The candidate list of a promotion: config's learners in member order (at most capacity), each eligible when it
// is a known peer caught up on every lane (lane_commit[0..lane_count)) whose join state passes; logs why a
// caught-up learner is not eligible. Returns the count.
uint32_t server_standby_candidates(ClusterState* cluster, const ClusterConfig* config, const uint64_t* lane_commit,
                                   uint32_t lane_count, uint64_t current_term, uint64_t active_features,
                                   StandbyCandidate* out, uint32_t capacity);
