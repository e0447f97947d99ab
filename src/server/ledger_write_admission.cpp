// Write admission against the latency objective.
// TODO: the queue-depth, resource-ceiling and adaptive-limit checks, the lag refusal and the release with a latency
// sample land with the write admission; until then every request is admitted without taking a limiter place.
#include "foundation/ledger_status.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_server_reply.h"

int server_write_slo_try_enter(LedgerServer* server, const WireHeader* header, const uint8_t* payload,
                               uint8_t* admitted, const char** reason) {
  (void)server;
  (void)header;
  (void)payload;
  (void)reason;
  if (admitted != nullptr) *admitted = 0;
  return 1;
}

uint32_t server_write_slo_reject_response(uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                                          uint8_t* reply, uint32_t reply_cap, const char* reason) {
  (void)msg_type;
  (void)payload;
  (void)payload_len;
  (void)reply_cap;
  return resp_error(reply, ERR_CAPACITY, reason != nullptr ? reason : "write admission refused");
}

void server_write_slo_finish_elapsed(LedgerServer* server, uint64_t latency_ns) {
  (void)server;
  (void)latency_ns;
}
