// Frames for the wire harnesses: a whole request frame as a client sends it (header with its CRC, then the
// payload) for the seed writers, and the CRC repair of their fix-CRC mode. Used by fuzz_wire_frame.cpp (seeds),
// fuzz_server_conn.cpp (seeds, repair) and fuzz_client_reply.cpp (repair).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"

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

// Puts back the CRC a sender writes into every whole frame of a stream, walking frame to frame by payload_len; a
// torn last frame is left as it is. Mutated payloads then get past the receiver's CRC check to the checks behind it.
inline void fix_frame_crcs(uint8_t* stream, size_t size) {
  size_t at = 0;
  while (size - at >= WIRE_HEADER_SIZE) {
    uint8_t* header = stream + at;
    uint32_t payload_len = get_u32le(header + WIRE_OFF_PAYLOAD_LEN);
    if (payload_len > size - at - WIRE_HEADER_SIZE) break;
    put_u32le(header + WIRE_OFF_CRC, wire_crc32(header, header + WIRE_HEADER_SIZE, payload_len));
    at += WIRE_HEADER_SIZE + payload_len;
  }
}

}  // namespace fuzz
