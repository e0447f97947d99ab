// The follower's replication endpoints on the fabric port (AppendEntries, snapshot chunks, chain lookup and chain
// repair), their reply frames, and the replica-apply queue the accepted appends feed.
// Invariant: every request is answered with exactly one frame; a refused append leaves the WAL as it was.
// Callers: dispatch routes ids 10, 11, 115 and 116 here; the server start runs the apply thread.
#pragma once

#include <stdint.h>

#include "cluster/ledger_cluster.h"     // the chain lookup and repair wire forms and result codes
#include "cluster/ledger_cluster_ae.h"  // the AppendEntries wire forms and reject codes
#include "foundation/ledger_wire.h"

struct LedgerEngine;
struct LedgerServer;

constexpr uint32_t WIRE_SNAPSHOT_CHUNK_HEADER_SIZE = 56;
constexpr uint32_t FAE_PROFILE_COUNTERS = 11;

// Routes ids 10, 11, 115 and 116 (the fabric listener's apply queue takes accepted appends).
uint32_t server_handle_repl_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response);

typedef int (*ServerReplEnqueueFn)(void* ctx, const uint8_t* payload, uint32_t payload_len);
// Returns 48 or 104 (the reply frame length).
uint32_t server_handle_append_entries(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                      uint8_t* reply, ServerReplEnqueueFn enqueue_fn, void* enqueue_ctx);
uint32_t resp_append_chain(uint8_t* reply, uint64_t term, uint64_t match, uint8_t success, uint8_t code,
                           LedgerEngine* engine, uint32_t lane, uint8_t request_flags);
uint32_t server_handle_install_snapshot(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                        uint8_t* reply);
uint32_t server_handle_chain_lookup(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                    uint8_t* reply);
uint32_t server_handle_chain_repair(LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                    uint8_t* reply);
// 1 with the 32-byte chain hash at seq in out, else 0.
int server_chain_head_answer(LedgerEngine* engine, uint32_t lane, uint64_t seq, uint8_t out[32]);
// 0 accept, 1 refuse (counted per engine; logged at most once every 10 s per engine).
int server_key_format_refused(LedgerEngine* engine, const char* label, uint32_t leader, uint8_t stated_code);
// 0 queued, -1 refused (null server, stopping, or full).
int server_repl_apply_enqueue_fn(void* server, const uint8_t* payload, uint32_t len);
// Copies the engine's eleven follower append cost counters in order; nothing for a null engine or out.
void server_fae_prof_get(const LedgerEngine* engine, uint64_t* out);

// The follower's own counters, kept by the engine.
struct ServerFollowerCounters {
  uint64_t append_calls, append_entries, disk_refusals, chain_repair_stale, chain_mode_refusals, key_format_refusals;
};
void server_follower_counters_get(const LedgerEngine* engine, ServerFollowerCounters* out);
