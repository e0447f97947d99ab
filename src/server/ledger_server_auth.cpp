// The gates every request passes: the per-port message filter, the in-band authentication exchange with its
// failure limit and growing delay, credential expiry, and the role gate with its peer half.
// Invariant: the credential of an authentication exchange never reaches a log line or a reply; principals and
// peers are escaped before they are logged; peer traffic is served to authenticated cluster peers only.
// Callers: the connection threads (and the dispatch, for the port filter).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "security/ledger_authn.h"
#include "security/ledger_authz.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

namespace {

// Upper bound of the delay conn_auth_exchange hands back. With auth_failure_delay_ms at 300, the
// third failure yields 900 and the fourth yields 1000 instead of 1200.
constexpr uint32_t AUTH_DELAY_CAP_MS = 1000;
// Longest single sleep in server_auth_failure_delay, and so roughly how late a waiting thread
// notices that the server is stopping.
constexpr uint32_t AUTH_DELAY_NAP_MS = 50;

// n counts elements. Callers pass sizeof(list), which equals the count only because the entries
// are one byte wide.
bool in_list(uint8_t id, const uint8_t* list, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (list[i] == id) return true;
  }
  return false;
}

// An allow list: an id that is missing here is refused on the query port, so a new read message
// stays unreachable there until it is added.
constexpr uint8_t QUERY_PORT_IDS[] = {6,  7,  8,  9,  12, 14, 15, 16, 20,  22,  23,  32,
                                      34, 35, 38, 44, 49, 50, 81, 82, 112, 113, 114, 117};
// Accepted on the fabric port with or without a flag. conn_peer_gate also uses this list: a
// flagged id outside it counts as a forwarded client request.
constexpr uint8_t FABRIC_ALWAYS_IDS[] = {9, 10, 11, 12, 99, 100, 102, 103, 115, 116};
// Accepted on the fabric port only when the frame carries the fabric or the proxied flag.
constexpr uint8_t FABRIC_INTERNAL_IDS[] = {21, 24, 25, 26, 27, 28, 29, 30, 31, 33, 36, 37, 39,
                                           40, 48, 51, 64, 65, 80, 83, 84, 85, 87, 96, 97, 98};
// What only a peer sends to the fabric port, with or without a flag: replication, snapshot chunks, the chain
// checks and the migration source walk (the fabric port's own messages other than ping and cluster status).
constexpr uint8_t PEER_ONLY_IDS[] = {10, 11, 99, 100, 102, 103, 115, 116};

// kind is used directly as the index into the engine's counters. Without a server or an engine
// nothing is counted.
void count_rejection(LedgerServer* server, AuthRejectKind kind) {
  if (server != nullptr && server->engine != nullptr) server->engine->auth_rejections[kind].fetch_add(1);
}

const char* anon(const char* principal) {
  return principal != nullptr && principal[0] != 0 ? principal : "(anonymous)";
}

}  // namespace

// A null text is escaped as an empty string. A log call that escapes several values needs a
// separate buffer for each, because all of them are read when the one message is formatted.
const char* server_escape(char* out, size_t out_size, const char* text) {
  return ledger_log_escape_untrusted(out, out_size, text != nullptr ? text : "");
}

// Returns 1 when the port takes the message. Otherwise returns 0 and points reason, if given, at a
// string literal the caller must not free; reason is left untouched on success. The generic mode
// has no case of its own and filters nothing.
int server_mode_allows_message(ServerMode mode, const WireHeader* header, const char** reason) {
  const char* why = nullptr;
  uint8_t id = header->msg_type;
  bool internal = (header->flags & (WIRE_FLAG_FABRIC | WIRE_FLAG_PROXIED)) != 0;
  switch (mode) {
    case SERVER_MODE_QUERY:
      if (internal) {
        why = "query port rejects internal replication/proxy frames";
      } else if (!in_list(id, QUERY_PORT_IDS, sizeof(QUERY_PORT_IDS))) {
        why = "query port is read-only";
      }
      break;
    case SERVER_MODE_CLIENT:
      if (internal) {
        why = "client port rejects internal replication/proxy frames";
      } else if (id == MSG_APPEND_ENTRIES || id == MSG_INSTALL_SNAPSHOT) {
        why = "client port rejects replication messages";
      } else if (id == MSG_EXPORT_LEASE_CLAIM) {
        why = "client port rejects internal export lease-owner claims";
      }
      break;
    case SERVER_MODE_FABRIC:
      // Id 9 passes with any flags, id 21 passes only with the fabric or proxied flag, and id 6 is
      // refused either way because it is in neither list.
      if (!in_list(id, FABRIC_ALWAYS_IDS, sizeof(FABRIC_ALWAYS_IDS)) &&
          !(internal && in_list(id, FABRIC_INTERNAL_IDS, sizeof(FABRIC_INTERNAL_IDS))))
        why = "fabric port accepts only replication/proxy messages";
      break;
    default:
      break;
  }
  if (why == nullptr) return 1;
  if (reason != nullptr) *reason = why;
  return 0;
}

// Counts one failed attempt and returns 1 once the connection has to be closed. With a limit of 3,
// the first two failures return 0 and the third returns 1. A limit of 0, also used when there is
// no server or engine, never closes.
int conn_auth_note_failure(LedgerServer* server, uint32_t* failures, const char* peer, const char* principal) {
  // Saturates, since wrapping to 0 would start the count afresh.
  if (*failures != UINT32_MAX) (*failures)++;
  uint32_t limit =
      server != nullptr && server->engine != nullptr ? server->engine->config.auth_max_failures_per_conn : 0;
  if (limit == 0 || *failures < limit) return 0;
  char p1[512], p2[512];
  ledger_log_message(LOG_LEVEL_WARN, "server", "conn_authn_throttled",
                     "%s connection from %s principal=%s closed after failures=%u failed MSG_AUTH attempts "
                     "(auth_max_failures_per_conn=%u)",
                     server_log_label(server), server_escape(p1, sizeof(p1), peer),
                     server_escape(p2, sizeof(p2), anon(principal)), *failures, limit);
  return 1;
}

// Puts the connection back on its base identity after a failed exchange. The message is logged
// first because it names the principal that the copy below overwrites.
void conn_auth_on_failure(LedgerServer* server, ConnAuthState* auth, const char* peer) {
  char p1[512], p2[512], p3[512];
  ledger_log_message(LOG_LEVEL_INFO, "server", "conn_authn_dropped",
                     "%s connection from %s: MSG_AUTH failed; dropping principal=%s, reverting to principal=%s role=%s",
                     server_log_label(server), server_escape(p1, sizeof(p1), peer),
                     server_escape(p2, sizeof(p2), auth->principal),
                     server_escape(p3, sizeof(p3), anon(auth->base_principal)), ledger_role_name(auth->base_role));
  memcpy(auth->principal, auth->base_principal, sizeof(auth->principal));
  auth->role = auth->base_role;
  auth->upgraded = 0;
  auth->expiry_ns = 0;
}

// Reverts an upgraded connection once its deadline is reached; an expiry_ns of 0 means no
// deadline. conn_role_gate compares only the role and never reads expiry_ns, so this has to run
// before the gate for an expiry to take effect.
void conn_auth_expire_if_due(LedgerServer* server, ConnAuthState* auth, const char* peer) {
  if (!auth->upgraded || auth->expiry_ns == 0 || auth->expiry_ns > ledger_mono_ns()) return;
  char p1[512], p2[512], p3[512];
  ledger_log_message(LOG_LEVEL_INFO, "server", "conn_authn_expired",
                     "%s connection from %s: MSG_AUTH credential for principal=%s expired; reverting to principal=%s "
                     "role=%s until re-authenticated",
                     server_log_label(server), server_escape(p1, sizeof(p1), peer),
                     server_escape(p2, sizeof(p2), auth->principal),
                     server_escape(p3, sizeof(p3), anon(auth->base_principal)), ledger_role_name(auth->base_role));
  memcpy(auth->principal, auth->base_principal, sizeof(auth->principal));
  auth->role = auth->base_role;
  auth->expiry_ns = 0;
  auth->upgraded = 0;
  // Makes conn_role_gate add the re-authenticate hint to its refusals. The next successful
  // exchange clears it.
  auth->expired = 1;
}

// Blocks the calling thread for ms milliseconds, or less when the server stops. A delay of 120 is
// slept as about 50, 50 and 20. An interrupted nanosleep needs no handling because each round
// recomputes the time left from the fixed end.
void server_auth_failure_delay(LedgerServer* server, uint32_t ms) {
  uint64_t end = ledger_mono_ns() + uint64_t(ms) * 1000000ULL;
  while (server->stop.load() == 0) {
    uint64_t now = ledger_mono_ns();
    if (now >= end) return;
    uint64_t nap = end - now;
    if (nap > uint64_t(AUTH_DELAY_NAP_MS) * 1000000ULL) nap = uint64_t(AUTH_DELAY_NAP_MS) * 1000000ULL;
    struct timespec ts = {time_t(nap / 1000000000ULL), long(nap % 1000000000ULL)};
    nanosleep(&ts, nullptr);
  }
}

// Returns 0 when the identity was upgraded, 1 when the attempt failed but the connection may go
// on, and 2 when it must close. A reply is written in all three cases. The delay is nonzero only
// with 1 and is not slept here. The payload holds the type in byte 0, the blob length as
// little-endian 32 bits at offset 4, and the blob from offset 8. server must not be null, though
// its engine may be.
int conn_auth_exchange(LedgerServer* server, ConnAuthState* auth, const char* peer, const uint8_t* payload,
                       uint32_t payload_len, uint8_t* reply, uint32_t* reply_len, uint32_t* delay_ms_out) {
  *delay_ms_out = 0;
  LedgerEngine* engine = server->engine;
  char text[256];
  uint32_t auth_type = 0;
  bool ok = false;
  // Has to come first: the length field read by the next check lies in bytes 4 to 7.
  if (payload_len < 8) {
    snprintf(text, sizeof(text), "%s", "MSG_AUTH payload too short");
    // The length must match exactly, so trailing bytes are refused too: a payload of 40 bytes
    // needs a blob length of 32. The sum is 64-bit, so a huge length cannot wrap.
    count_rejection(server, AUTH_REJECT_MALFORMED);
  } else if (uint64_t(payload_len) != 8ULL + get_u32le(payload + 4)) {
    snprintf(text, sizeof(text), "%s", "MSG_AUTH blob_len mismatch");
    count_rejection(server, AUTH_REJECT_MALFORMED);
  } else {
    auth_type = payload[0];
    char principal[SERVER_PRINCIPAL_MAX + 1] = {};
    char why[200] = {};
    uint64_t lifetime_ns = 0;
    if (ledger_authn_validate_ex(engine, auth_type, payload + 8, payload_len - 8, principal, sizeof(principal),
                                 &lifetime_ns, why, sizeof(why)) == 0) {
      ok = true;
      // auth changes only after validation succeeded, and the principal is copied before the role
      // is resolved from it. The failure count is left as it was.
      snprintf(auth->principal, sizeof(auth->principal), "%s", principal);
      auth->role = ledger_authz_resolve(engine != nullptr ? &engine->config : nullptr, auth->principal);
      uint64_t now = ledger_mono_ns();
      // A lifetime of 0 stores 0, meaning no expiry. A lifetime too long to add to the clock is
      // clamped to UINT64_MAX rather than wrapping into the past.
      auth->expiry_ns = lifetime_ns == 0 ? 0 : (lifetime_ns > UINT64_MAX - now ? UINT64_MAX : now + lifetime_ns);
      auth->upgraded = 1;
      auth->expired = 0;
    } else {
      snprintf(text, sizeof(text), "authn rejected: %s", why);
      count_rejection(server, auth_type == 2   ? AUTH_REJECT_API_KEY
                              : auth_type == 1 ? AUTH_REJECT_BEARER
                                               : AUTH_REJECT_AUTH_TYPE);
    }
  }
  if (ok) {
    // The success body is the role byte followed by the name without its terminator, so a
    // five-letter principal gives 6 bytes.
    uint8_t body[1 + SERVER_PRINCIPAL_MAX];
    size_t n = strlen(auth->principal);
    body[0] = auth->role;
    memcpy(body + 1, auth->principal, n);
    *reply_len = resp_ok_payload(reply, body, uint32_t(1 + n));
    char p1[512], p2[512];
    ledger_log_message(LOG_LEVEL_INFO, "server", "conn_authn_upgraded",
                       "%s connection from %s upgraded to principal=%s role=%s via auth_type=%u",
                       server_log_label(server), server_escape(p1, sizeof(p1), peer),
                       server_escape(p2, sizeof(p2), auth->principal), ledger_role_name(auth->role), auth_type);
    return 0;
  }
  // Any failure, even a malformed payload, costs an upgraded connection its upgraded identity.
  // This runs before the failure is counted, so the throttling message names the base principal.
  if (auth->upgraded) conn_auth_on_failure(server, auth, peer);
  if (conn_auth_note_failure(server, &auth->failures, peer, auth->principal)) {
    *reply_len = resp_error(reply, ERR_PERMISSION,
                            "authn rejected: too many failed MSG_AUTH attempts on this connection; closing it");
    return 2;
  }
  *reply_len = resp_error(reply, ERR_PERMISSION, text);
  if (engine != nullptr) {
    // Grows linearly with the failures on this connection: a setting of 100 gives 100, 200, 300
    // and so on up to the cap. The product is taken in 64 bits so that it cannot overflow before
    // it is capped.
    uint64_t delay = uint64_t(auth->failures) * engine->config.auth_failure_delay_ms;
    *delay_ms_out = uint32_t(delay > AUTH_DELAY_CAP_MS ? AUTH_DELAY_CAP_MS : delay);
  }
  return 1;
}

// Decides whether a frame is peer traffic and, if so, whether this connection may send it.
// Ordinary client frames are admitted here and left to the role check in conn_role_gate.
ConnPeerVerdict conn_peer_gate(const LedgerServer* server, const ConnAuthState* auth, const WireHeader* header) {
  uint8_t id = header->msg_type;
  bool internal = (header->flags & (WIRE_FLAG_FABRIC | WIRE_FLAG_PROXIED)) != 0;
  bool peer_port = server != nullptr && (server->mode == SERVER_MODE_FABRIC || server->mode == SERVER_MODE_GENERIC);
  // On a fabric or generic port id 10 is peer traffic even without flags, while an unflagged id 9
  // is not. On the other ports only the flags make a frame peer traffic.
  if (!internal && !(peer_port && in_list(id, PEER_ONLY_IDS, sizeof(PEER_ONLY_IDS)))) return CONN_PEER_ADMITTED;
  if (auth->peer == 0) return CONN_PEER_NOT_A_PEER;
  // A forwarded frame is a client's request a follower passes to its leader: a node without peers has no
  // follower, so whoever sends one is not what it claims.
  bool forwarded = internal && !in_list(id, FABRIC_ALWAYS_IDS, sizeof(FABRIC_ALWAYS_IDS));
  LedgerEngine* engine = server != nullptr ? server->engine : nullptr;
  // With no peers configured, a flagged id 21 is refused even from an authenticated peer, while a
  // flagged id 10 is still admitted because it is not a forwarded request.
  if (forwarded && cluster_peer_count(engine != nullptr ? engine->runtime.cluster : nullptr) == 0)
    return CONN_PEER_NO_PEERS;
  return CONN_PEER_ADMITTED;
}

// Returns 0 to let the request through, leaving reply untouched, or 1 with the refusal already
// written to reply and counted. The peer verdict comes first, so the fabric flag can skip the role
// check below only on a connection already accepted as a peer.
int conn_role_gate(LedgerServer* server, const ConnAuthState* auth, const WireHeader* header, const uint8_t* payload,
                   uint8_t* reply, uint32_t* reply_len) {
  ConnPeerVerdict verdict = conn_peer_gate(server, auth, header);
  if (verdict != CONN_PEER_ADMITTED) {
    char text[224], what[32];
    const char* name = wire_msg_type_name(header->msg_type);
    if (strcmp(name, "unknown") == 0) {
      snprintf(what, sizeof(what), "message %u", unsigned(header->msg_type));
    } else {
      snprintf(what, sizeof(what), "%s", name);
    }
    unsigned flags = header->flags;
    if (verdict == CONN_PEER_NOT_A_PEER) {
      snprintf(text, sizeof(text),
               "permission denied: %s with flags 0x%02x is peer traffic, served only to an authenticated cluster "
               "peer; this connection is not one",
               what, flags);
    } else {
      snprintf(text, sizeof(text),
               "permission denied: %s with flags 0x%02x is a forwarded frame, and this node has no peers to forward "
               "it",
               what, flags);
    }
    *reply_len = resp_error(reply, ERR_PERMISSION, text);
    count_rejection(server, AUTH_REJECT_FABRIC_PEER);
    return 1;
  }
  // An authenticated peer acts for the cluster in its own frames.
  if ((header->flags & WIRE_FLAG_FABRIC) != 0) return 0;
  // Frames with only the proxied flag get this far, so a forwarded request is still measured
  // against the role of the connection that carries it.
  LedgerRole required = ledger_authz_required_role_for_request(header->msg_type, payload, header->payload_len);
  // A plain numeric comparison: role values must stay ordered from least to most privileged.
  if (auth->role >= required) return 0;
  char text[224];
  snprintf(text, sizeof(text), "permission denied: principal=%s role=%s required=%s%s", anon(auth->principal),
           ledger_role_name(auth->role), ledger_role_name(required),
           auth->expired ? " (MSG_AUTH credential expired; re-authenticate)" : "");
  *reply_len = resp_error(reply, ERR_PERMISSION, text);
  count_rejection(server, AUTH_REJECT_ROLE);
  return 1;
}
