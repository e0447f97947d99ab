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
