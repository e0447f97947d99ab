// Source side of warm joins and full-copy syncs: the migration offer (99), range pull (100), start (101), record
// digest (102) and record pages (103), with the server's pull cache and the engine's record pages' rate bucket.
// Invariant: every request gets exactly one frame; a refusal the joiner must act on is an OK-shaped reply carrying
// a status, a malformed request is an error reply, and the pull cache holds at most one collected range.
// Callers: dispatch (ledger_dispatch.cpp) for ids 99..103; the join and full-copy sync drivers read the replies.
#pragma once

#include <stdint.h>

#include <atomic>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_migrate.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_wire.h"
#include "planning/ledger_resource_ceiling.h"

struct ClusterState;
struct LedgerEngine;
struct LedgerServer;
struct TxnSegmentRecord;
struct WalState;

static_assert(WIRE_HEADER_SIZE + MIG_RANGE_REPLY_HEADER_BYTES + MIG_RANGE_CHUNK_MAX == 1024);

constexpr uint32_t MIG_START_REPLY_BYTES = 48;
constexpr uint32_t MIG_START_ADDRESS_MAX = 127;
constexpr uint32_t MIG_JOIN_TIMEOUT_MS = 8000;

// The record digest and page layouts and their codecs are the cluster's (ledger_migrate.h).
constexpr uint32_t MIG_REC_BUDGET_DEFAULT_MS = 500;
constexpr uint32_t MIG_REC_BUDGET_MAX_MS = 2000;
constexpr uint32_t MIG_REC_BUDGET_EVENT_THREAD_MS = 20;  // the cap on an event thread
static_assert(MIG_REC_PAGE_HEADER_BYTES + MIG_REC_PAGE_LIMIT_MAX * MIG_TXN_ROW_BYTES <= CONN_BUF);

// Request ids 99..103.
bool server_migration_request_handles(uint8_t id);
// Answers one migration request into response (at least CONN_REPLY_BUF bytes); returns the frame length.
uint32_t server_handle_migration_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response);

// The server's pull cache as it stands: 1 with its range and size when it holds one, else 0 (also for a null
// server). For tests and diagnostics.
int server_migrate_pull_cache_peek(LedgerServer* server, uint64_t* first, uint64_t* last, uint64_t* size);
// Empties the server's pull cache (tests; a server keeps it for its lifetime).
void server_migrate_pull_cache_clear(LedgerServer* server);

// Test seam, unset by default: while set, each non-null entry answers in place of the neighbour service it names.
struct MigSourceTestHooks {
  decltype(&mig_wire_offer_decode) offer_decode;
  decltype(&mig_scan_wal_manifest_live) scan_manifest;
  decltype(&mig_build_plan) build_plan;
  decltype(&mig_wire_plan_encode) plan_encode;
  decltype(&mig_collect_range_frames) collect_range;
  decltype(&ledger_migrate_join_async) join_async;
  decltype(&ledger_migrate_join_from_source) join_from_source;
  decltype(&engine_loaded_log_position) loaded_log_position;
  decltype(&cluster_peer_is_member) peer_is_member;
  decltype(&engine_history_partition_digest) history_digest;
  decltype(&engine_account_history_digest) account_digest;
  decltype(&engine_history_partition_page) history_page;
  decltype(&engine_account_history_page) account_page;
  decltype(&rc_bucket_admit_room) bucket_admit_room;
};
void server_migration_test_set_hooks(const MigSourceTestHooks* hooks);
