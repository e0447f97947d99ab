// Reply frames every request handler builds: OK with a payload, OK over a payload already in place, and the error
// reply. Each writes the header (version 4, flags 0, deadline and reserved 0), places the payload, stores the CRC
// and returns the frame length.
#pragma once

#include <stdint.h>

// OK reply copying len payload bytes; above CONN_BUF it becomes status 4 "response too large". resp holds at least
// CONN_REPLY_BUF bytes.
uint32_t resp_ok_payload(uint8_t* resp, const void* payload, uint32_t len);
// OK reply whose len payload bytes the caller already wrote behind the header; above cap (the caller's buffer
// capacity) it becomes status 4 "response too large".
uint32_t resp_ok_payload_inplace_cap(uint8_t* resp, uint32_t len, uint32_t cap);
// Error reply: the status, then the text cut to 200 bytes without a NUL (null text: none); 28 + text length.
uint32_t resp_error(uint8_t* resp, uint32_t status, const char* text);

struct LedgerEngine;
struct WireHeader;

// The InstallSnapshot reply (type 0x8b, 160-byte payload); returns 184. With accepted and an engine, the cluster's
// 16 figures follow at offset 32.
uint32_t resp_snapshot(uint8_t* resp, LedgerEngine* engine, uint64_t term, uint64_t index, uint64_t position,
                       uint8_t accepted, uint8_t code);
// The error reply of a refused query read: an install gap's description when the status is
// ERR_QUERY_UNAVAILABLE and this thread noted a gap hit, else the status with its name.
uint32_t resp_query_refusal(uint8_t* resp, LedgerEngine* engine, uint32_t status, uint64_t position, int direction);

// Answers a header of a foreign protocol version with an error reply the client can parse in its own framing;
// does nothing for an invalid socket, a foreign magic or version 4. Sent once, non-blocking.
void wire_send_version_refusal(int sock, const WireHeader* header);
