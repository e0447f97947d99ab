// The hash-chained audit log: one JSON line per answered request in audit.log, each carrying its predecessor's
// hash and its own, an optional live copy of every line to local subscribers over a Unix-domain socket, and the
// signed watermarks over the chain head.
// Invariant: next_seq and head always describe the last line in the file; nothing reports an append, a flush or a
// watermark that did not happen; the watermark key never reaches a log.
// Callers: engine start and shutdown (open, stream, watermark thread, close), the server (append), the daemon
// (reopen on SIGHUP, the lost-sync count), operators' tools (verify).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

constexpr size_t AUDIT_WATERMARK_KEY_BYTES = 32;
constexpr size_t AUDIT_HEAD_HASH_BYTES = 32;

constexpr size_t AUDIT_PATH_BYTES = 512;         // the file's path: at most 511 bytes
constexpr size_t AUDIT_STREAM_PATH_BYTES = 256;  // the socket's path: at most 255 bytes
constexpr size_t AUDIT_STREAM_PATH_MAX = 107;    // what sun_path holds with its terminator
constexpr uint32_t AUDIT_FLUSH_EVERY_DEFAULT = 64;
constexpr uint64_t AUDIT_FLUSH_INTERVAL_NS_DEFAULT = 100000000ULL;
constexpr uint32_t AUDIT_FAULT_SITE = 7;  // the audit log's site at the metadata fault seams
constexpr size_t AUDIT_LINE_MAX = 767;    // a longer line is refused, never written
constexpr size_t AUDIT_READ_LINE_MAX = 8191;
// Field widths of the three texts; an escaped text stops growing once it reaches its width less 8.
constexpr size_t AUDIT_PRINCIPAL_BYTES = 256;
constexpr size_t AUDIT_ROLE_BYTES = 64;
constexpr size_t AUDIT_PEER_BYTES = 96;
constexpr size_t AUDIT_FIELD_SLACK = 8;

// The live copy of the log: the listening socket, its accept thread and the connected subscribers.
struct AuditStream {
  int fd = -1;
  char path[AUDIT_STREAM_PATH_BYTES] = {};
  std::atomic<uint8_t> stop{0};
  uint8_t started = 0;
  pthread_t thread{};
  std::mutex lock;  // guards the subscriber list; taken inside the log lock, never the other way round
  int* subscribers = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// One engine's audit log. The descriptor stays -1 and the path empty until it is opened.
struct AuditLogState {
  int fd = -1;
  char path[AUDIT_PATH_BYTES] = {};
  std::mutex lock;  // serialises appends, flushes, reopen and chain-head reads
  uint32_t flush_every = 0;
  uint64_t flush_interval_ns = 0;
  uint64_t last_flush_ns = 0;  // monotonic: the last good sync, or the open or reopen
  uint64_t next_seq = 0;
  uint8_t head[AUDIT_HEAD_HASH_BYTES] = {};
  uint32_t pending = 0;    // records written since the last good sync
  bool sync_lost = false;  // a sync failed with records pending: every flush fails until a reopen
  // A short write that could not be cut back leaves a partial line in the file: appends are refused until a reopen
  // so that no record lands behind it.
  bool append_refused = false;
  uint64_t flushes_refused = 0;
  std::atomic<uint64_t> sync_lost_events{0};  // read by the daemon's metrics snapshot
  AuditStream stream;
};

// One line of audit.log as the verifier reads it: the three texts unescaped, the hashes decoded.
struct AuditRecord {
  uint64_t seq;
  uint64_t ts_ns;
  uint8_t op;
  int32_t result;
  char principal[AUDIT_PRINCIPAL_BYTES];
  char role[AUDIT_ROLE_BYTES];
  char peer[AUDIT_PEER_BYTES];
  uint8_t payload_sha3_256[AUDIT_HEAD_HASH_BYTES];
  uint8_t prev_hash[AUDIT_HEAD_HASH_BYTES];
  uint8_t this_hash[AUDIT_HEAD_HASH_BYTES];
};

// 0 with the log open at path and its head recovered from the last line (a torn last line is cut off), or -1 with
// a reason in err. flush_every / flush_interval_ns of 0 take the defaults (64 records, 100 ms).
int audit_log_open(AuditLogState* log, const char* path, uint32_t flush_every, uint64_t flush_interval_ns, char* err,
                   size_t err_size);
// 0 with the stream listening at socket_path (mode 0600), or -1 with a reason in err. Needs an open log.
int audit_log_open_stream(AuditLogState* log, const char* socket_path, char* err, size_t err_size);
// Stops the accept thread and drops every subscriber; nothing happens on a stream that was never opened.
void audit_log_close_stream(AuditLogState* log);
// Closes the stream, flushes once, closes the file; safe on a log never opened and after a failed reopen.
void audit_log_close(AuditLogState* log);
// Appends one hash-chained record (ts_ns 0 = now; op's low byte; payload may be null): 0, or -1 when it was not
// appended or its sync failed.
int audit_log_append(AuditLogState* log, uint64_t ts_ns, const char* principal, const char* role, const char* peer,
                     uint32_t op, const uint8_t* payload, uint32_t payload_len, int32_t result);
// Syncs the written lines: 0, or -1 with errno (EIO while a lost sync is latched).
int audit_log_flush(AuditLogState* log);
// Syncs, closes and reopens the file at the same path (after an external rotation); the chain carries on. 0, or -1
// with errno (EINVAL without a path); after a failure the log stays closed.
int audit_log_reopen(AuditLogState* log);
// 0 with the last record's seq and hash; 1 with seq 0 and a zero hash when the log holds no record; -1 when the
// state is missing or the file is not open.
int audit_log_chain_head(AuditLogState* log, uint64_t* seq_out, uint8_t hash_out[AUDIT_HEAD_HASH_BYTES]);

// 0 when the whole file at path verifies from seq 0, else -1 with the first failure in err. For operators' tools
// and the watermark check; no node process calls it.
int audit_log_verify(const char* path, char* err, size_t err_size);

// Parses one line (without its newline) by the verifier's rules: 0, or -1 when a member is missing or malformed.
int audit_record_parse(const char* line, size_t len, AuditRecord* out);
// Head recovery's reading of a line: only its seq and this_hash. 0, or -1 when either is missing or malformed.
int audit_record_head(const char* line, size_t len, uint64_t* seq, uint8_t hash[AUDIT_HEAD_HASH_BYTES]);
// The chain hash of a record from its fields (prev_hash, seq, ts_ns, op, result, the texts, the payload digest).
void audit_record_chain_hash(const AuditRecord* rec, uint8_t out[AUDIT_HEAD_HASH_BYTES]);
// Writes the record's line with its newline (texts escaped, not cut): its length, or 0 when it does not fit cap.
size_t audit_record_format(const AuditRecord* rec, char* out, size_t cap);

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

// Decodes exactly 64 hexadecimal digits (either case) into the 32-byte key: 0, or -1 (key zeroed) for any other
// text, including a short, long or empty one.
int audit_watermark_key_decode(const char* hex, uint8_t key_out[AUDIT_WATERMARK_KEY_BYTES]);
