// The leader write path as the ingress sees it: the routing decision every request passes, the request slots of a
// pipelined write run, and the processing of a run.
// TODO: forwarding to the leader, redirects and the read-consistency rules land with the leader write path; until
// then this node serves every request itself.
#include <stdlib.h>
#include <string.h>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

int server_build_nonlocal_route_response(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                                         uint64_t routing_key, uint8_t* reply, uint32_t reply_cap, uint32_t* reply_len,
                                         uint64_t recv_ns) {
  (void)server;
  (void)header;
  (void)payload;
  (void)routing_key;
  (void)reply;
  (void)reply_cap;
  (void)recv_ns;
  if (reply_len != nullptr) *reply_len = 0;
  return 0;
}

const uint8_t* conn_batch_req_payload(const ConnBatchReq* slot) {
  return slot->payload_large ? slot->large_payload : slot->inline_payload;
}

uint8_t* conn_batch_req_reply(ConnBatchReq* slot) { return slot->reply_large ? slot->large_reply : slot->inline_reply; }

namespace {

// Everything but the kept large buffers is cleared.
void slot_reset(ConnBatchReq* slot, const WireHeader* header) {
  uint8_t* lp = slot->large_payload;
  uint8_t* lr = slot->large_reply;
  uint32_t lpc = slot->large_payload_cap, lrc = slot->large_reply_cap;
  memset(static_cast<void*>(slot), 0, sizeof(*slot));
  slot->large_payload = lp;
  slot->large_reply = lr;
  slot->large_payload_cap = lpc;
  slot->large_reply_cap = lrc;
  slot->reply_cap = CONN_SLOT_INLINE_REPLY;
  if (header != nullptr) slot->header = *header;
}

bool grow(uint8_t** buf, uint32_t* cap, uint32_t want) {
  if (*cap >= want) return true;
  uint8_t* bigger = static_cast<uint8_t*>(realloc(*buf, want));
  if (bigger == nullptr) return false;
  *buf = bigger;
  *cap = want;
  return true;
}

}  // namespace

int conn_batch_req_prepare(ConnBatchReq* slot, const WireHeader* header, const uint8_t* payload) {
  if (slot == nullptr || header == nullptr || (header->payload_len > 0 && payload == nullptr)) return -1;
  slot_reset(slot, header);
  uint32_t len = header->payload_len;
  bool ok = true;
  if (len > CONN_SLOT_INLINE_PAYLOAD) {
    ok = grow(&slot->large_payload, &slot->large_payload_cap, len);
    slot->payload_large = 1;
  }
  if (ok && len > 0) memcpy(slot->payload_large ? slot->large_payload : slot->inline_payload, payload, len);
  uint8_t id = header->msg_type;
  bool batch = id == MSG_TRANSFER_BATCH || (id >= MSG_RESERVE_BATCH && id <= MSG_TIERED_ROLLBACK_BATCH);
  if (ok && batch && len >= 4) {
    uint32_t count = get_u32le(payload);
    uint32_t result_size = id >= MSG_TIERED_TRANSFER_BATCH ? 128 : 96;
    uint64_t need = WIRE_HEADER_SIZE + 4 + uint64_t(count) * (4 + result_size);
    if (count >= 1 && count <= 1024 && need > CONN_SLOT_INLINE_REPLY) {
      ok = grow(&slot->large_reply, &slot->large_reply_cap, uint32_t(need));
      slot->reply_large = 1;
      slot->reply_cap = uint32_t(need);
    }
  }
  if (ok) return 0;
  slot_reset(slot, header);
  slot->prep_failed = 1;
  return -1;
}

int server_process_leader_local_pipeline(LedgerServer* server, int sock, ConnBatchReq* slots, uint32_t count,
                                         int close_flag, uint8_t* chain) {
  (void)sock;
  if (server == nullptr || slots == nullptr || count == 0) return -1;
  if (chain != nullptr) *chain = 0;
  // TODO: forwarding on a follower, per-RPC deadlines, admission and grouping through the leader ingress batcher
  // land with the leader write path; until then each slot is served alone through the dispatch.
  for (uint32_t i = 0; i < count; i++) {
    ConnBatchReq* slot = &slots[i];
    if (slot->answered || slot->reply_len != 0) continue;
    const uint8_t* payload = conn_batch_req_payload(slot);
    if (!slot->crc_verified) {
      uint64_t t = ledger_mono_ns();
      uint8_t raw[WIRE_HEADER_SIZE];
      wire_header_encode(&slot->header, raw);
      uint32_t crc = wire_crc32(raw, payload, slot->header.payload_len);
      server->crc_ns.fetch_add(ledger_mono_ns() - t);
      if (crc != slot->header.crc) {
        slot->reply_len = resp_error(conn_batch_req_reply(slot), ERR_CORRUPTION, "CRC mismatch");
        slot->answered = 1;
        return 1;
      }
      slot->crc_verified = 1;
    }
    uint64_t t0 = ledger_mono_ns();
    slot->reply_len = dispatch(server, server->engine, &slot->header, payload, conn_batch_req_reply(slot), nullptr);
    slot->elapsed_ns = ledger_mono_ns() - t0;
    server->dispatch_ns.fetch_add(slot->elapsed_ns);
    server->msg_dispatch_count[slot->header.msg_type].fetch_add(1);
    server->msg_dispatch_ns[slot->header.msg_type].fetch_add(slot->elapsed_ns);
    server->requests.fetch_add(1);
    slot->answered = 1;
  }
  return close_flag != 0 ? 1 : 0;
}
