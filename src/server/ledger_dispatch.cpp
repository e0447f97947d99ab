// Message dispatch: the checks every message shares (retired ids, port filter, deadline budget, the admission gate
// of registry and account writes), then the route by id to the handler, which leaves exactly one reply frame.
// Invariant: every call writes a frame; nothing here closes a connection or sends anything.
// Callers: both ingress models and the leader write path (for requests it serves alone).
#include <string.h>

#include "apply/ledger_emit_cert.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "server/ledger_admin_requests.h"
#include "server/ledger_batch_runners.h"
#include "server/ledger_cluster_admin.h"
#include "server/ledger_export_cursor.h"
#include "server/ledger_export_pages.h"
#include "server/ledger_migration_source.h"
#include "server/ledger_read_requests.h"
#include "server/ledger_repl_endpoints.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

namespace {

// One text serves retired ids, ids that no route claims and most requests arriving without an
// engine, so a client cannot tell these cases apart from the reply.
constexpr const char* UNKNOWN = "unknown msg_type";

// Picks the ids that must pass the leader readiness check in dispatch(). A registry or account
// write left out of this list would run with the gate term still 0. The batch writes are not
// listed, so they reach their handler without this check.
bool admission_gated(uint8_t id) {
  switch (id) {
    case MSG_UPDATE_ACCOUNT:
    case MSG_LEDGER_CREATE:
    case MSG_LEDGER_ADD_SOURCE:
    case MSG_LEDGER_REMOVE_SOURCE:
    case MSG_LEDGER_SET_EXPIRY:
    case MSG_LEDGER_SET_MAX_AMOUNT:
    case MSG_SOURCE_CREATE:
    case MSG_SOURCE_SET_ACTIVE:
    case MSG_ACCOUNT_SET_ACTIVE:
    case MSG_CREATE_ACCOUNT_BATCH:
    case MSG_CURRENCY_CREATE:
    case MSG_CURRENCY_SET_ACTIVE:
    case MSG_REGISTRY_STRICT_MODE:
    case MSG_FEATURE_ACTIVATE:
      return true;
    default:
      return false;
  }
}

uint32_t empty_ok(uint8_t* response) { return resp_ok_payload(response, nullptr, 0); }

}  // namespace

// Returns the length of the reply frame written to response. The order of the checks decides which
// error a request gets when several apply: a retired id is reported as unknown even on a port that
// would refuse it. payload can be null when payload_len is 0 (the migrate worker passes it so), so
// a length has to be checked before any byte is read.
uint32_t dispatch(LedgerServer* server, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                  uint8_t* response, const char* principal) {
  (void)principal;
  // Runs ahead of the first return, so refused requests reset it too.
  engine_record_gap_note_reset();
  uint8_t id = header->msg_type;
  // Retired single-item writes are unknown before anything else is checked.
  if (wire_msg_type_retired(id)) return resp_error(response, ERR_CONFIG, UNKNOWN);
  if (server == nullptr) return resp_error(response, ERR_WRONG_MODE, "message not allowed on this port");
  // The default text stands if the mode check refuses without setting a reason of its own.
  const char* why = "message not allowed on this port";
  if (!server_mode_allows_message(server->mode, header, &why)) return resp_error(response, ERR_WRONG_MODE, why);
  // Only a flagged budget of exactly 0 is refused here; without the flag, deadline_ms is ignored.
  if ((header->flags & WIRE_FLAG_DEADLINE) != 0 && header->deadline_ms == 0)
    return resp_error(response, ERR_DEADLINE_EXCEEDED, "per-RPC deadline exceeded");
  // Cleared for gated and ungated requests alike, so a term left by an earlier call cannot be
  // taken for this one's.
  tl_meta_gate_term = 0;
  engine_admission_term_adopt(0);
  if (admission_gated(id)) {
    if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
    ClusterState* cluster = engine->runtime.cluster;
    // The term is read on both sides of the readiness check because leadership can change in
    // between. With 7 before and 8 after, the answer may belong to either term, so the request is
    // refused even if ready is set; with 7 and 7, term 7 is recorded for the write.
    uint64_t before = cluster_current_term(cluster);
    int ready = engine_leader_admission_ready(engine);
    uint64_t after = cluster_current_term(cluster);
    if (!ready || before != after)
      return resp_error(response, ERR_QUORUM_TIMEOUT,
                        "leader not ready: it has not applied the log it inherited; retry");
    tl_meta_gate_term = after;
  }
  switch (id) {
    case MSG_PING:
      return empty_ok(response);
    case MSG_TRANSFER_BATCH:
    case MSG_RESERVE_BATCH:
    case MSG_COMMIT_BATCH:
    case MSG_ROLLBACK_BATCH:
    case MSG_TIERED_TRANSFER_BATCH:
    case MSG_TIERED_RESERVE_BATCH:
    case MSG_TIERED_COMMIT_BATCH:
    case MSG_TIERED_ROLLBACK_BATCH:
      if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
      return server_dispatch_batch_write(engine, header, payload, response);
    case MSG_TRANSFER_LEADERSHIP: {
      // Must precede get_u32le, which reads four bytes: a 3-byte payload is refused, while bytes
      // past the fourth are ignored.
      if (header->payload_len < 4)
        return resp_error(response, ERR_WIRE_PARSE, "short payload (expected uint32 target_node_id)");
      // Zeroed so that a failure that writes no message still yields a terminated, empty error
      // text.
      char text[160] = {};
      // A missing engine becomes a null cluster here instead of the unknown-type error.
      if (cluster_transfer_leadership(engine != nullptr ? engine->runtime.cluster : nullptr, get_u32le(payload), text,
                                      sizeof(text)) != 0)
        return resp_error(response, ERR_CONFIG, text);
      return empty_ok(response);
    }
    case MSG_CLUSTER_RECONFIG:
    case MSG_CLUSTER_PROMOTE_STANDBY:
      if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
      if (id == MSG_CLUSTER_RECONFIG) return server_handle_cluster_reconfig(engine, header, payload, response);
      return server_handle_cluster_promote_standby_rpc(engine, header, payload, response);
    case MSG_MIGRATION_OFFER:
    case MSG_MIGRATION_RANGE_PULL:
    case MSG_MIGRATION_START:
    case MSG_MIGRATION_RECORD_DIGEST:
    case MSG_MIGRATION_RECORD_PAGES:
      if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
      return server_handle_migration_request(server, engine, header, payload, response);
    case MSG_APPEND_ENTRIES:
    case MSG_INSTALL_SNAPSHOT:
    case MSG_CHAIN_LOOKUP:
    case MSG_CHAIN_REPAIR:
      return server_handle_repl_request(server, engine, header, payload, response);
    case MSG_EXPORT_BOOTSTRAP:
      if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
      return server_handle_export_bootstrap(engine, header, payload, response);
    default:
      // These predicates own their id sets, so a new read or admin id needs no case above. Reads
      // are asked first and would win an id claimed by both; an id with its own case never gets
      // here.
      if (server_read_request_handles(id)) {
        if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
        return server_handle_read_request(server, engine, header, payload, response);
      }
      if (server_admin_request_handles(id)) {
        if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
        return server_handle_admin_request(server, engine, header, payload, response);
      }
      if (id == MSG_EXPORT_CURSOR || id == MSG_EXPORT_LEASE_CLAIM) {
        if (engine == nullptr) return resp_error(response, ERR_CONFIG, UNKNOWN);
        if (id == MSG_EXPORT_LEASE_CLAIM) return server_handle_export_lease_claim(engine, header, payload, response);
        return server_handle_export_cursor(engine, header, payload, response, principal);
      }
      return resp_error(response, ERR_CONFIG, UNKNOWN);
  }
}
