// A whole request frame as a client sends it (header with its CRC, then the payload), for the seed writers of the
// wire harnesses. Used by fuzz_wire_frame.cpp and fuzz_server_conn.cpp in seed mode.
#pragma once

#include <stdint.h>

#include <string>

#include "server/ledger_wire.h"

namespace fuzz {

inline std::string request_frame(uint8_t msg_type, const uint8_t* payload, uint32_t payload_len,
                                 uint8_t version = WIRE_VERSION, uint16_t flags = 0) {
  WireHeader header{WIRE_MAGIC, version, msg_type, flags, payload_len, 0, 0, 0};
  uint8_t raw[WIRE_HEADER_SIZE];
  wire_header_encode(&header, raw);
  header.crc = wire_crc32(raw, payload, payload_len);
  wire_header_encode(&header, raw);
  std::string out(reinterpret_cast<const char*>(raw), WIRE_HEADER_SIZE);
  if (payload_len > 0) out.append(reinterpret_cast<const char*>(payload), payload_len);
  return out;
}

}  // namespace fuzz
