// Reply builders (see ledger_server_reply.h).
#include "server/ledger_server_reply.h"

#include <string.h>

#include "foundation/ledger_status.h"
#include "server/ledger_wire.h"

namespace {

constexpr const char* TOO_LARGE = "response too large";

uint32_t seal(uint8_t* resp, uint8_t type, uint32_t payload_len) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, payload_len, 0, 0, 0};
  wire_header_encode(&h, resp);
  h.crc = wire_crc32(resp, resp + WIRE_HEADER_SIZE, payload_len);
  wire_header_encode(&h, resp);
  return WIRE_HEADER_SIZE + payload_len;
}

}  // namespace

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
  if (len > 0) memmove(resp + WIRE_HEADER_SIZE, payload, len);
  return seal(resp, MSG_REPLY_OK, len);
}

uint32_t resp_ok_payload_inplace_cap(uint8_t* resp, uint32_t len, uint32_t cap) {
  if (len > cap) return resp_error(resp, ERR_CAPACITY, TOO_LARGE);
  return seal(resp, MSG_REPLY_OK, len);
}
