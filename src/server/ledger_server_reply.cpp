// Reply builders, request completion (audit, request log, trace), request metrics and the server's cancel-safe
// condition wait.
// Invariant: a reply never exceeds its buffer (it becomes "response too large"); a failed audit under strict mode
// replaces the reply, so nothing unaudited is answered as done.
// Callers: every request handler and both ingress models.
#include "server/ledger_server_reply.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "apply/ledger_emit_cert.h"
#include "checkpoint/ledger_install_gap.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "server/ledger_server_internal.h"
#include "wal/wal.h"

namespace {

// Frames replies and later reads the finished frames back to record how each request ended. The
// builders place a payload behind the header and finish in seal, so a byte changed afterwards
// needs a new CRC. Audit, log, trace and metrics take their status from the frame itself, which
// ties both halves to one layout: type at byte 5, then the error status or the batch's item count
// as the first payload word. conn_finish_request audits before it logs, because a failed audit can
// swap the reply; server_observe_response counts whatever frame it is given, so only a later call
// sees that swap.
constexpr const char* TOO_LARGE = "response too large";

// The CRC takes in the encoded header as well as the payload, so the header is encoded once with a
// zero CRC and again to store the result. The payload must already be in place.
uint32_t seal(uint8_t* resp, uint8_t type, uint32_t payload_len) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, payload_len, 0, 0, 0};
  wire_header_encode(&h, resp);
  h.crc = wire_crc32(resp, resp + WIRE_HEADER_SIZE, payload_len);
  wire_header_encode(&h, resp);
  return WIRE_HEADER_SIZE + payload_len;
}

}  // namespace

// The status goes out little-endian ahead of the text. Status 4 with the 18-byte "response too
// large" gives a frame of 24 + 4 + 18 = 46 bytes.
uint32_t resp_error(uint8_t* resp, uint32_t status, const char* text) {
  uint32_t n = text != nullptr ? uint32_t(strnlen(text, WIRE_ERROR_TEXT_MAX)) : 0;
  uint8_t* p = resp + WIRE_HEADER_SIZE;
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(status >> (8 * i));
  if (n > 0) memcpy(p + 4, text, n);
  return seal(resp, MSG_REPLY_ERROR, 4 + n);
}

uint32_t resp_ok_payload(uint8_t* resp, const void* payload, uint32_t len) {
  if (len > CONN_BUF) return resp_error(resp, ERR_CAPACITY, TOO_LARGE);
  // memmove allows the payload to overlap the reply buffer; with len 0 the pointer is not read and
  // may be null.
  if (len > 0) memmove(resp + WIRE_HEADER_SIZE, payload, len);
  return seal(resp, MSG_REPLY_OK, len);
}

uint32_t resp_ok_payload_inplace_cap(uint8_t* resp, uint32_t len, uint32_t cap) {
  if (len > cap) return resp_error(resp, ERR_CAPACITY, TOO_LARGE);
  return seal(resp, MSG_REPLY_OK, len);
}

uint32_t resp_snapshot(uint8_t* resp, LedgerEngine* engine, uint64_t term, uint64_t index, uint64_t position,
                       uint8_t accepted, uint8_t code) {
  constexpr uint32_t PAYLOAD = 160;
  uint8_t* p = resp + WIRE_HEADER_SIZE;
  // Zeroing first means bytes 27..31, and the figures when they are skipped, go out as zero. The
  // figures fill the payload exactly: 32 + 16 * 8 = 160.
  memset(p, 0, PAYLOAD);
  put_u64le(p, term);
  put_u64le(p + 8, index);
  put_u64le(p + 16, position);
  p[24] = accepted;
  p[25] = code;
  uint32_t chain_mode = engine != nullptr && engine->wal != nullptr ? wal_chain_mode(engine->wal) : 0;
  // A null engine, a null WAL and a reported mode of 0 all go out as 255.
  p[26] = chain_mode == 0 ? 255 : uint8_t(chain_mode);
  if (accepted == 1 && engine != nullptr) {
    uint64_t values[16];
    cluster_snapshot_reply_values(engine->runtime.cluster, values);
    for (int i = 0; i < 16; i++)
      put_u64le(p + 32 + 8 * i, values[i]);
  }
  return seal(resp, MSG_REPLY_INSTALL_SNAPSHOT, PAYLOAD);
}

uint32_t resp_query_refusal(uint8_t* resp, LedgerEngine* engine, uint32_t status, uint64_t position, int direction) {
  // The note is taken last in the condition, so another status or a null engine leaves it untaken.
  if (status == ERR_QUERY_UNAVAILABLE && engine != nullptr && engine_record_gap_note_take() != 0) {
    // With direction -1 the gap is looked up one position higher, 100 for position 99. UINT64_MAX
    // is kept, since adding one would wrap to 0.
    uint64_t at = direction == -1 && position != UINT64_MAX ? position + 1 : position;
    char text[257];
    if (engine_install_gap_describe(engine, at, text, sizeof(text)) > 0) return resp_error(resp, status, text);
  }
  return resp_error(resp, status, ledger_status_str(status));
}

// ---------------------------------------------------------------------------------------------------------------
// Completion.

namespace {

bool batch_msg(uint8_t id) { return id == MSG_TRANSFER_BATCH || (id >= 24 && id <= 30) || id == 65; }

// The item statuses of an OK batch reply, when its payload holds the count and that many statuses.
uint32_t batch_item_count(uint8_t id, const uint8_t* reply, uint32_t reply_len) {
  if (!batch_msg(id) || reply_len < WIRE_HEADER_SIZE + 4 || reply[5] != MSG_REPLY_OK) return 0;
  uint32_t payload_len = reply_len - WIRE_HEADER_SIZE;
  uint32_t count = get_u32le(reply + WIRE_HEADER_SIZE);
  // Three items need 4 + 4 * 3 = 16 payload bytes. The sum is 64-bit because a count of 0x40000000
  // times 4 would wrap to 0 in 32 bits and pass the check.
  if (count == 0 || uint64_t(payload_len) < 4 + 4ULL * count) return 0;
  return count;
}

}  // namespace

// Reduces a reply to one status: an error reply's own, or the first item status of 2 or more in an
// OK batch. Items 0, 1, 7, 9 give 7; statuses 0 and 1 are passed over. A null or truncated reply
// gives 0, the same as success.
uint32_t reply_result_status(uint8_t msg_type, const uint8_t* reply, uint32_t reply_len) {
  if (reply == nullptr || reply_len < WIRE_HEADER_SIZE) return 0;
  if (reply[5] == MSG_REPLY_ERROR) return reply_len < 28 ? 0 : get_u32le(reply + WIRE_HEADER_SIZE);
  uint32_t count = batch_item_count(msg_type, reply, reply_len);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t st = get_u32le(reply + WIRE_HEADER_SIZE + 4 + 4 * i);
    if (st >= 2) return st;
  }
  return 0;
}

// Returns 0 when the record was appended or auditing is off, and -1 only when the append failed.
// The recorded result comes from the reply as passed in, so the call belongs before that reply is
// replaced.
int conn_audit_request(LedgerEngine* engine, const char* principal, const char* peer, LedgerRole role, uint8_t msg_type,
                       const uint8_t* payload, uint32_t payload_len, const uint8_t* reply, uint32_t reply_len) {
  if (engine == nullptr || !engine->config.audit_log_enabled) return 0;
  uint32_t result = reply_result_status(msg_type, reply, reply_len);
  const char* who = principal != nullptr && principal[0] != 0 ? principal : "(anonymous)";
  if (audit_log_append(&engine->runtime.audit_log, 0, who, ledger_role_name(role), peer != nullptr ? peer : "",
                       msg_type, payload, payload_len, result) == 0)
    return 0;
  char escaped[512];
  ledger_log_message(LOG_LEVEL_WARN, "server", "audit_append_failed",
                     "audit_log_append failed for principal=%s op=0x%02x result=%d",
                     server_escape(escaped, sizeof(escaped), who), unsigned(msg_type), int(result));
  // Set on a failed append whether or not strict mode is on; the strict decision is left to
  // conn_finish_request.
  engine->audit_failure_latch.store(1);
  return -1;
}

void conn_finish_request(LedgerEngine* engine, LedgerServer* server, const char* principal, const char* peer,
                         LedgerRole role, uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                         uint8_t* reply, uint32_t* reply_len, uint64_t start_ns, TraceSpan* span) {
  (void)server;
  uint32_t len = reply != nullptr && reply_len != nullptr ? *reply_len : 0;
  uint32_t result = reply_result_status(msg_type, reply, len);
  // The audit call must stay first in this condition: placed after the strict-mode test, it would
  // be skipped whenever strict mode is off. The replacement changes only the reply and does not
  // undo the request's effects. It needs 24 + 4 + 21 = 49 bytes in the reply buffer, even if the
  // original reply was shorter.
  if (conn_audit_request(engine, principal, peer, role, msg_type, payload, payload_len, reply, len) != 0 &&
      engine != nullptr && engine->config.audit_log_strict_fail_closed && reply != nullptr && reply_len != nullptr) {
    *reply_len = resp_error(reply, ERR_DISK_WRITE, "audit log unavailable");
    result = ERR_DISK_WRITE;
  }
  uint64_t latency = ledger_mono_ns() - start_ns;
  if (ledger_log_should_emit(LOG_LEVEL_INFO)) {
    const char* op_name = wire_msg_type_name(msg_type);
    const char* result_name = ledger_status_str(result);
    const char* role_name = engine != nullptr ? cluster_self_role_name(engine->runtime.cluster) : "unknown";
    LogField fields[6] = {{"op", LOG_FIELD_I64, {.i64 = msg_type}},
                          {"op_name", LOG_FIELD_STRING, {.str = op_name}},
                          {"result", LOG_FIELD_I64, {.i64 = int64_t(result)}},
                          {"result_name", LOG_FIELD_STRING, {.str = result_name}},
                          {"latency_ns", LOG_FIELD_I64, {.i64 = int64_t(latency)}},
                          {"cluster_role", LOG_FIELD_STRING, {.str = role_name}}};
    ledger_log_message_fields(LOG_LEVEL_INFO, "server", "request_completed", fields, 6, "%s op=%s result=%s",
                              "dispatched", op_name, result_name);
  }
  if (span != nullptr) {
    ledger_trace_set_attr_i64(span, "result", int64_t(result));
    ledger_trace_set_attr_i64(span, "latency_ns", int64_t(latency));
    ledger_trace_span_end(span, result != 0 ? 2 : 1);
  }
  // Cleared last, so the completion line above is still logged with the request's context.
  ledger_log_ctx_clear();
}

// The result indexes the first dimension of the server's class_* counters, so those need seven
// rows; a new class needs another.
uint32_t server_op_class(uint8_t msg_type) {
  switch (msg_type) {
    case MSG_TRANSFER_BATCH:
      return 0;
    case 27:
    case 28:
    case 29:
    case 30:
      return 1;
    case MSG_RESERVE_BATCH:
      return 2;
    case MSG_COMMIT_BATCH:
      return 3;
    case MSG_ROLLBACK_BATCH:
      return 4;
    case MSG_GET_BALANCE:
      return 5;
    default:
      return 6;
  }
}

void server_observe_response(LedgerServer* server, uint8_t msg_type, const uint8_t* reply, uint32_t reply_len,
                             uint64_t latency_ns) {
  if (server == nullptr) return;
  uint32_t c = server_op_class(msg_type);
  uint32_t bucket = 0;
  // Bounds are inclusive: a latency equal to a bound stays in that bucket, and one nanosecond more
  // moves on. The last bucket takes everything above the bounds before it.
  while (bucket < SERVER_LATENCY_BUCKETS - 1 && SERVER_E2E_BUCKET_LE_NS[bucket] < latency_ns)
    bucket++;
  server->class_lat_bucket[c][bucket].fetch_add(1);
  server->class_lat_ns[c].fetch_add(latency_ns);
  if (reply == nullptr || reply_len < WIRE_HEADER_SIZE) return;
  // Statuses beyond the table share its last slot instead of indexing past the end.
  auto slot = [](uint32_t st) { return st > SERVER_STATUS_SLOTS - 1 ? SERVER_STATUS_SLOTS - 1 : st; };
  if (reply[5] == MSG_REPLY_ERROR) {
    uint32_t st = reply_len < 28 ? 0 : get_u32le(reply + WIRE_HEADER_SIZE);
    server->class_status[c][slot(st)].fetch_add(1);
    return;
  }
  // A batch adds one status per item but only one latency sample, so status totals can exceed the
  // number of requests. Other OK replies, and batches whose count does not fit the payload, add a
  // single 0.
  uint32_t count = batch_item_count(msg_type, reply, reply_len);
  if (count == 0) {
    server->class_status[c][0].fetch_add(1);
    return;
  }
  for (uint32_t i = 0; i < count; i++)
    server->class_status[c][slot(get_u32le(reply + WIRE_HEADER_SIZE + 4 + 4 * i))].fetch_add(1);
}

// Has the signature of a pthread cleanup handler. A thread cancelled in a condition wait
// reacquires the mutex before its handlers run, so without this unlock the mutex would stay held.
void server_mutex_cleanup_unlock(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

// The wait is relative, 250 ms becoming 250000000 ns, but is turned into an absolute deadline.
// Each call computes a new one, so a loop that calls again after an early wakeup starts the full
// wait over.
int server_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t ms) {
  struct timespec deadline;
  ledger_make_realtime_deadline(ms * 1000000ULL, &deadline);
  return ledger_cond_timedwait_cancel_safe(cond, mutex, &deadline);
}

void wire_send_version_refusal(int sock, const WireHeader* h) {
  if (sock < 0 || h == nullptr || h->magic != WIRE_MAGIC || h->version == WIRE_VERSION) return;
  char text[96];
  snprintf(text, sizeof text, "wire_version_unsupported client=%u server_min=%u server_max=%u", unsigned(h->version),
           unsigned(WIRE_VERSION), unsigned(WIRE_VERSION));
  uint8_t reply[WIRE_HEADER_SIZE + 4 + sizeof text];
  uint32_t len = resp_error(reply, ERR_WIRE_PARSE, text);
  // The client's own version byte, so that it parses the refusal with its own framing.
  reply[WIRE_OFF_VERSION] = h->version;
  uint32_t payload_len = len - WIRE_HEADER_SIZE;
  // The version byte changed after resp_error stored its CRC, so the CRC is computed again over
  // the patched header.
  put_u32le(reply + WIRE_OFF_CRC, wire_crc32(reply, reply + WIRE_HEADER_SIZE, payload_len));
  (void)send(sock, reply, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
