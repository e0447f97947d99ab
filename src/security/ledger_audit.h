// The audit log as the engine start and shutdown see it: open, live stream, close, chain head, signed watermark,
// and the decoding of the watermark key from its configured hex text.
// Invariant: nothing here reports an open or an append that did not happen; the watermark key never reaches a log.
// Callers: engine start (open, stream, watermark thread) and shutdown (close); the server appends (later).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t AUDIT_WATERMARK_KEY_BYTES = 32;
constexpr size_t AUDIT_HEAD_HASH_BYTES = 32;

// The engine's audit log handle; zero = closed.
// TODO: the hash-chained log file, its rotation and the live stream socket land with the audit work.
struct AuditLog {
  uint8_t open;
  uint8_t stream_open;
  uint64_t next_seq;  // readable after a successful open
};

// 0 with the log open at path, or non-zero with a reason in err. The engine passes 0, 0 for flags and reserved.
int audit_log_open(AuditLog* log, const char* path, uint32_t flags, uint32_t reserved, char* err, size_t err_size);
// 0 with the stream listening at socket_path (mode 0600), or non-zero with a reason in err.
int audit_log_open_stream(AuditLog* log, const char* socket_path, char* err, size_t err_size);
// Closes the stream and the log; a closed (or null) log is left alone.
void audit_log_close(AuditLog* log);
// Syncs, closes and reopens the audit log's file at the same path (after an external rotation): 0, or -1 with errno.
// TODO: lands with the audit work; until then refused (ENOTSUP), which the daemon logs.
int audit_log_reopen(AuditLog* log);
// 0 with the sequence and hash of the newest entry; non-zero when the head could not be read.
int audit_log_chain_head(AuditLog* log, uint64_t* seq_out, uint8_t hash_out[AUDIT_HEAD_HASH_BYTES]);
// Watermarks: watermark.log beside the audit log signs the chain head at intervals; its high-water anchor
// (anchor_path, or "<path>.hw" when null or empty) records the newest one.
constexpr size_t AUDIT_WATERMARK_MAC_BYTES = 32;
// HMAC (RFC 2104) over SHA3-256: 0, or -1 (out zeroed) when the library refuses.
int hmac_sha3_256(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                  uint8_t out[AUDIT_WATERMARK_MAC_BYTES]);
// Appends one watermark for (node_id, seq, head_hash) signed with key and moves the anchor up to it: 0, or -1 with
// the reason in err (the watermark line may stay written when only the anchor update failed).
int audit_watermark_append(const char* path, const char* anchor_path, uint32_t node_id, uint64_t seq,
                           const uint8_t head_hash[AUDIT_HEAD_HASH_BYTES], const uint8_t key[AUDIT_WATERMARK_KEY_BYTES],
                           char* err, size_t err_size);
// 0 when the audit log at audit_log_path, its watermarks and the anchor are all consistent, else -1 with the first
// inconsistency in err. For operators' tools.
int audit_watermark_verify(const char* path, const char* anchor_path, const char* audit_log_path,
                           const uint8_t key[AUDIT_WATERMARK_KEY_BYTES], char* err, size_t err_size);

// Appends one hash-chained record (ts_ns 0 = now; op's low byte): 0, or non-zero when it was not appended,
// which includes a closed log.
int audit_log_append(AuditLog* log, uint64_t ts_ns, const char* principal, const char* role, const char* peer,
                     uint32_t op, const uint8_t* payload, uint32_t payload_len, uint32_t result);

// 0 when the whole file at path verifies (every record's chain), else -1 with a message in err. For operators'
// tools and the watermark check; no node process calls it.
int audit_log_verify(const char* path, char* err, size_t err_size);

// Decodes exactly 64 hexadecimal digits (either case) into the 32-byte key: 0, or -1 (key zeroed) for any other
// text, including a short, long or empty one.
int audit_watermark_key_decode(const char* hex, uint8_t key_out[AUDIT_WATERMARK_KEY_BYTES]);
