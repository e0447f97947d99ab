// Private to the client library: one request/reply exchange over a handle, the frame writer and reader, the error
// and log helpers, the handle's pool mutex and the wire constants the library checks against.
// Invariant: client_send_frame and client_recv_frame run with the handle's pool mutex held (client_send_recv takes
// it itself); a transport is dropped only through client_io_abort_transport_locked, which keeps the saved options.
// Callers: every kavrin_client_*.cpp file (typed requests, decoders, batching and leader-following clients).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "foundation/ledger_endian.h"  // put_u32le/get_u32le...: header-only, no engine code
#include "kavrin_client.h"

constexpr uint32_t KAVRIN_WIRE_MAGIC = 0x4C454447u;
constexpr uint8_t KAVRIN_WIRE_VERSION = 4;
constexpr uint32_t KAVRIN_WIRE_HEADER_SIZE = 24;
// The largest payload any header may announce; a reply announcing more is refused and the session closed.
constexpr uint32_t KAVRIN_MAX_REPLY_PAYLOAD = 4194304;
constexpr uint8_t KAVRIN_MSG_REPLY_OK = 0x81;
constexpr uint8_t KAVRIN_MSG_REPLY_ERROR = 0x82;
constexpr uint8_t KAVRIN_MSG_AUTH = 112;
// An error reply kept whole when the caller has no room for it: u32 status and 200 text bytes.
constexpr uint32_t KAVRIN_ERROR_REPLY_KEEP = 204;
constexpr uint32_t KAVRIN_IO_LOCK_COUNT = 256;

// Formats at most 255 characters into the handle's error text and sets its last status to -1; null is ignored.
void client_set_error(KavrinClientHandle* handle, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// An error reply's payload as the handle's error: "server error %u: %.*s" and that status as the last status; fewer
// than 4 bytes are the text themselves and leave the last status -1.
void client_set_server_error(KavrinClientHandle* handle, const uint8_t* payload, uint32_t len);
// A refused item: "server error %u: %s" with the status name, and that status as the last status.
void client_set_item_error(KavrinClientHandle* handle, int32_t status);
// "<what>: <first queued OpenSSL error>", or "<what>" alone when the queue is empty; clears the queue.
void client_set_tls_error(KavrinClientHandle* handle, const char* what);
// Hands at most 511 characters to log_fn; nothing when log_fn is null.
void client_log(KavrinLogFn log_fn, void* user_data, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The handle's pool mutex, assigned round-robin on first use.
std::mutex& client_io_lock_for(KavrinClientHandle* handle);
// Drops the transport after an I/O, framing or protocol failure: quiet TLS shutdown (no close_notify), session
// and context freed, socket closed. The saved options stay, so kavrin_client_reconnect works. Lock held.
void client_io_abort_transport_locked(KavrinClientHandle* handle);

// Lock held. Sends one request frame (header with the handle's default flags, then the payload).
int client_send_frame(KavrinClientHandle* handle, uint8_t msg_type, const void* payload, uint32_t payload_len);
// Lock held. Reads one reply frame into buffer (may be null with capacity 0). *length_out is the payload length,
// or what was kept of an error reply that did not fit. An error reply the caller had no room for is decoded here
// into the error text and last status, and *server_error_out is set; the call still returns 0.
int client_recv_frame(KavrinClientHandle* handle, uint8_t* msg_type_out, void* buffer, uint32_t capacity,
                      uint32_t* length_out, int* server_error_out);
// One exchange under the handle's lock: 0 when the reply is OK (0x81), else -1 with the error in the handle.
// reply may be null (capacity 0); *reply_length_out (optional) gets the received length.
int client_send_recv(KavrinClientHandle* handle, uint8_t msg_type, const void* payload, uint32_t payload_len,
                     void* reply, uint32_t capacity, uint32_t* reply_length_out);
