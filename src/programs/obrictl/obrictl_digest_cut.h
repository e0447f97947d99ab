// obrictl's digest-at-cut reply reader, apart from the command so a fuzz harness and the tests can drive it with
// any bytes: it judges one reply frame (CRC, error reply, result length) and prints the result.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "foundation/ledger_wire.h"

namespace obrictl {

// The largest reply payload the command reads; a header announcing more is malformed.
constexpr uint32_t DC_REPLY_PAYLOAD_MAX = 1048576;

// header: the reply's 24 bytes; payload: the payload_len bytes its header announces. Prints the result (JSON when
// json) to out and the diagnostics to err; returns the exit code: 0 captured, 4 answered with another status,
// 1 an error reply, 3 a CRC mismatch or an unexpected reply.
int dc_report_reply(const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, bool json, FILE* out, FILE* err);

}  // namespace obrictl
