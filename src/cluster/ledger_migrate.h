// Warm join: manifests of the live WAL (windows of 1,024 global seqs with a chained digest), the comparison of a
// joiner's manifest with a source's, the plan, the range collector, the message codecs and the joiner's driver and
// source client. The history digests and pages below serve the full-copy sync.
// Invariant: a range is applied only after every chunk arrived and every entry passed its checks; nothing here
// keeps state between calls except the engine's coverage figures and its join-running flag.
// Called by the migration source requests of the client server (offer, pull, start) and the full-copy sync.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster/ledger_history_digest.h"
#include "foundation/ledger_seq_range.h"  // a plan range reads both ends as inclusive

struct LedgerEngine;
struct SegmentHistoryKey;
struct TxnSegmentRecord;
struct WalState;

constexpr uint32_t MIG_WIRE_MAX_SEGMENTS = 4096;
constexpr uint32_t MIG_WINDOW_FRAMES = 1024;
constexpr uint32_t MIG_PLAN_MAX_RANGES = 58;
constexpr uint32_t MIG_PLAN_REPLY_MAX_BYTES = 1000;
constexpr uint32_t MIG_MAGIC = 0x4D494752;
constexpr uint16_t MIG_VERSION = 3;
constexpr uint32_t MIG_WINDOW_BYTES = 48;
constexpr uint32_t MIG_OFFER_HEADER_BYTES = 48;
constexpr uint32_t MIG_PLAN_HEADER_BYTES = 64;
constexpr uint32_t MIG_SEQ_RANGE_BYTES = 16;
constexpr uint32_t MIG_RANGE_REQUEST_BYTES = 40;
constexpr uint32_t MIG_RANGE_REPLY_HEADER_BYTES = 56;
constexpr uint32_t MIG_FRAME_ENTRY_BYTES = 40;
constexpr uint32_t MIG_RANGE_CHUNK_MAX = 944;
constexpr uint64_t MIG_RANGE_COLLECT_MAX_BYTES = 268435456;  // 256 MiB
constexpr uint32_t MIG_OFFER_REPLY_CAP = 65600;
constexpr uint32_t MIG_PULL_REPLY_CAP = 65536;

// One window of a manifest: the frames of one bucket of W global seqs, folded into a chained digest. On the wire
// (inside an offer) the six fields in this order, little-endian.
struct MigWindow {
  uint64_t first_seq, last_seq, min_term, max_term, frame_count, digest;
};
static_assert(sizeof(MigWindow) == MIG_WINDOW_BYTES);

struct MigManifestState {
  uint32_t window_size;  // 0 is taken as 1
  MigWindow* windows;
  uint32_t capacity, count;
  uint8_t overflow, order_error, has_current;
  uint64_t bucket;
};

struct MigManifestMatch {
  uint64_t common;    // last_seq of the common prefix's last window, 0 when none
  uint32_t diverged;  // the joiner holds a window the source does not hold identically
  uint64_t fork;      // first_seq of that window
  uint64_t resume;    // index of the source's first window above common (its count when none)
};

// Decoded headers of the messages (host values; the codecs read and write the little-endian layouts).
struct MigOfferHeader {
  uint32_t joiner_node_id, window_size;
  uint64_t joiner_tail;
  uint32_t window_count;
};
enum MigPlanStatus : uint32_t { MIG_PLAN_USABLE = 0, MIG_PLAN_WINDOW_SIZE_DIFFERS = 1, MIG_PLAN_SOURCE_LACKS_NEXT = 2 };
struct MigPlanHeader {
  uint32_t source_node_id, status;
  uint64_t common, fork, target, source_floor;
  uint32_t source_window_size, diverged, range_count;
};
struct MigRangeRequest {
  uint64_t lo, hi, offset;
};
enum MigPullStatus : uint32_t { MIG_PULL_CHUNK = 0, MIG_PULL_UNACCOUNTED = 1, MIG_PULL_NOT_RETAINED = 2 };
struct MigRangeReplyHeader {
  uint32_t source_node_id, status;
  uint64_t lo, hi, offset, total;
  uint32_t chunk_len;
  uint8_t last;
};
// In front of each frame's payload in a range buffer.
struct MigFrameEntry {
  uint64_t global_seq, term;
  uint32_t crc;
  int32_t ledger_id;  // or the negative batch kind of a transfer frame
  uint32_t payload_len;
  uint8_t frame_type;  // 0 data, 1 metadata, 2 cluster configuration
  uint64_t batch_seq;
};

// ---------------------------------------------------------------------------------------------------------------
// Window digest and manifests.

void mig_range_digest_init(MigWindow* window);
// 1 folded, 0 refused (the window is not empty and seq is not above its last_seq).
int mig_range_digest_update(MigWindow* window, uint64_t seq, uint64_t term, uint32_t crc);
int mig_range_digest_equal(const MigWindow* a, const MigWindow* b);
void mig_manifest_builder_init(MigManifestState* state, uint32_t window_size, MigWindow* windows, uint32_t capacity);
int mig_manifest_builder_add(MigManifestState* state, uint64_t seq, uint64_t term, uint32_t crc);
uint32_t mig_manifest_builder_finish(MigManifestState* state);
// The window count of the WAL's manifest up to upto_seq (0 = no bound); -1 without a WAL, windows or capacity.
int mig_scan_wal_manifest_live(WalState* wal, uint64_t upto_seq, uint32_t window_frames, MigWindow* windows,
                               uint32_t capacity, MigManifestState* state_out);
int mig_scan_wal_manifest(WalState* wal, uint32_t window_frames, MigWindow* windows, uint32_t capacity,
                          MigManifestState* state_out);
// 1 when the common prefix is non-empty.
int mig_verify_manifest(const MigWindow* joiner, uint32_t joiner_count, const MigWindow* source, uint32_t source_count,
                        MigManifestMatch* match_out);
// 0 with a range buffer of MigFrameEntry + payload records (the caller frees it with free()); -1 bad arguments,
// over max_bytes or no memory; -2 the head of the range is no longer retained; -3 the range is not complete.
int mig_collect_range_frames(WalState* wal, uint64_t lo, uint64_t hi, uint64_t max_bytes, uint8_t** buf_out,
                             uint64_t* len_out);
// Test hook: called for every frame the collector sees, before any check. Unset in production.
extern void (*mig_collect_test_frame_hook)(WalState* wal, uint64_t global_seq);

// ---------------------------------------------------------------------------------------------------------------
// Message codecs and the plan.

void mig_range_to_wire(const MigWindow* window, uint8_t out[MIG_WINDOW_BYTES]);
void mig_range_from_wire(const uint8_t in[MIG_WINDOW_BYTES], MigWindow* window);
// (n + 1) x 48, or -1.
int mig_wire_offer_encode(uint8_t* buf, uint32_t cap, const MigOfferHeader* header, const MigWindow* windows,
                          uint32_t n);
// 0, or -1 when malformed. windows_out receives the decoded windows (at least n slots; the caller passes
// MIG_WIRE_MAX_SEGMENTS).
int mig_wire_offer_decode(const uint8_t* buf, uint32_t len, MigOfferHeader* header_out, MigWindow* windows_out,
                          uint32_t* n_out);
// (n + 4) x 16, or -1.
int mig_wire_plan_encode(uint8_t* buf, uint32_t cap, const MigPlanHeader* plan, const SeqRange* ranges, uint32_t n);
// 0, or -1. ranges_out receives the decoded ranges (at least n slots; MIG_WIRE_MAX_SEGMENTS).
int mig_wire_plan_decode(const uint8_t* buf, uint32_t len, MigPlanHeader* plan_out, SeqRange* ranges_out,
                         uint32_t* n_out);
// The range count, or -1.
int mig_build_plan(uint32_t source_node, uint32_t source_window_size, uint64_t target, uint64_t source_floor,
                   const MigOfferHeader* offer, const MigWindow* joiner_windows, uint32_t joiner_count,
                   const MigWindow* source_windows, uint32_t source_count, MigPlanHeader* plan_out,
                   SeqRange* ranges_out, uint32_t max_ranges);
// 40 bytes, or -1 when cap is short.
int mig_wire_range_request_encode(uint8_t* buf, uint32_t cap, const MigRangeRequest* request);
// 0, or -1 short (< 40); -2 wrong magic or version.
int mig_wire_range_request_decode(const uint8_t* buf, uint32_t len, MigRangeRequest* request_out);
// 56 + chunk_len, or -1 when cap is short.
int mig_wire_range_reply_encode(uint8_t* buf, uint32_t cap, const MigRangeReplyHeader* header, const uint8_t* chunk);
// 0 with the header and the chunk pointing into buf; -1 shorter than 56 bytes; -2 wrong magic or version; -3 the
// length is not exactly 56 + chunk length.
int mig_wire_range_reply_decode(const uint8_t* buf, uint32_t len, MigRangeReplyHeader* header_out,
                                const uint8_t** chunk_out);
void mig_frame_entry_encode(const MigFrameEntry* entry, uint8_t out[MIG_FRAME_ENTRY_BYTES]);
void mig_frame_entry_decode(const uint8_t in[MIG_FRAME_ENTRY_BYTES], MigFrameEntry* entry);

// ---------------------------------------------------------------------------------------------------------------
// Full-copy sync messages: the record digest (102, reply 0x90) and record page (103, reply 0x91) of a history range
// (lo, hi], kind 0 the transaction history, kind 1 the account metadata history. The source encodes replies and
// decodes requests, the joiner the reverse.

constexpr uint32_t MIG_REC_DIGEST_REQUEST_BYTES = 40;
constexpr uint32_t MIG_REC_DIGEST_REPLY_BYTES = 80;
constexpr uint32_t MIG_REC_PAGE_REQUEST_BYTES = 144;
constexpr uint32_t MIG_REC_PAGE_HEADER_BYTES = 160;
constexpr uint32_t MIG_REC_PAGE_LIMIT_MAX = 512;
constexpr uint32_t MIG_REC_DIGEST_BYTES = 24;
constexpr uint32_t MIG_PAGE_POSITION_BYTES = 96;  // the cursor, opaque to the joiner
constexpr uint32_t MIG_TXN_ROW_BYTES = 384;
constexpr uint32_t MIG_ACCOUNT_EVENT_BYTES = 80;
constexpr uint32_t MIG_ACCOUNT_POSITION_BYTES = 16;  // u64 seq, u32 index within the frame, u32 flags
constexpr uint32_t MIG_ACCOUNT_ROW_BYTES = MIG_ACCOUNT_EVENT_BYTES + MIG_ACCOUNT_POSITION_BYTES;
static_assert(MIG_REC_DIGEST_BYTES == HISTORY_DIGEST_BYTES && MIG_TXN_ROW_BYTES == HISTORY_REC_BYTES);
static_assert(MIG_REC_PAGE_HEADER_BYTES == 64 + MIG_PAGE_POSITION_BYTES);
enum MigRecKind : uint32_t { MIG_REC_KIND_TXN = 0, MIG_REC_KIND_ACCOUNT = 1 };

struct MigRecDigestRequest {
  uint64_t requester, lo, hi;
  uint32_t budget_ms;  // 0 means the source's default
  uint32_t kind;
};
struct MigRecDigestReply {
  uint8_t key_format;  // 1 ISO 20022 reference identities, else 2
  uint64_t source_node_id;
  uint32_t status, retry_after_ms;
  uint64_t lo, hi, history_floor;
  HistoryDigest128 digest;  // zero unless status 0
  uint64_t rows;
};
struct MigRecPageRequest {
  uint64_t requester, lo, hi;
  uint32_t page_size;   // 0 or above 512 means 512
  uint32_t has_cursor;  // 1 when cursor holds the previous page's position
  uint32_t budget_ms, kind;
  uint8_t cursor[MIG_PAGE_POSITION_BYTES];
};
struct MigRecPageReplyHeader {
  uint8_t key_format;
  uint64_t source_node_id;
  uint32_t status, retry_after_ms;
  uint64_t lo, hi;
  uint32_t count, more;
  uint32_t crc;  // of the row bytes; the encoder computes it
  uint64_t history_floor;
  uint8_t cursor[MIG_PAGE_POSITION_BYTES];  // after the page's last row
};

// The retry-after a source sends with a status: 100 ms for 3 (not yet), 10 for 5 (floor moved), 50 for 17 (rate).
uint32_t mig_rec_retry_hint_ms(int32_t status);
// Bytes of one page row of a kind: 384 or 96; 0 for an unknown kind.
uint32_t mig_rec_row_bytes(uint32_t kind);
// The requests: the size (40 or 144), or -1 when cap is short.
int mig_wire_rec_digest_request_encode(uint8_t* buf, uint32_t cap, const MigRecDigestRequest* request);
int mig_wire_rec_page_request_encode(uint8_t* buf, uint32_t cap, const MigRecPageRequest* request);
// 0; -1 a length other than 40 (144); -2 wrong magic or version. Ranges and kinds are the caller's to judge.
int mig_wire_rec_digest_request_decode(const uint8_t* buf, uint32_t len, MigRecDigestRequest* request_out);
int mig_wire_rec_page_request_decode(const uint8_t* buf, uint32_t len, MigRecPageRequest* request_out);
// 80, or -1 when cap is short.
int mig_wire_rec_digest_reply_encode(uint8_t* buf, uint32_t cap, const MigRecDigestReply* reply);
// 0; -1 a length other than 80; -2 wrong magic or version; -3 a non-zero digest with a non-zero status.
int mig_wire_rec_digest_reply_decode(const uint8_t* buf, uint32_t len, MigRecDigestReply* reply_out);
// 160 + count x row bytes of kind, with the CRC of the rows filled in; rows may already lie at buf + 160. -1 when cap
// is short, the kind unknown, count above 512 or rows given with a non-zero status.
int mig_wire_rec_page_reply_encode(uint8_t* buf, uint32_t cap, uint32_t kind, const MigRecPageReplyHeader* header,
                                   const uint8_t* rows);
// 0 with rows_out pointing at the rows inside buf; -1 shorter than 160 bytes or an unknown kind; -2 wrong magic or
// version; -3 the length is not 160 + count x row bytes, count is above 512 or rows come with a non-zero status;
// -4 the rows fail their CRC.
int mig_wire_rec_page_reply_decode(const uint8_t* buf, uint32_t len, uint32_t kind, MigRecPageReplyHeader* header_out,
                                   const uint8_t** rows_out);
// The kind 0 cursor: a history page key, field by field.
void mig_rec_txn_cursor_put(const SegmentHistoryKey* key, uint8_t out[MIG_PAGE_POSITION_BYTES]);
void mig_rec_txn_cursor_get(const uint8_t in[MIG_PAGE_POSITION_BYTES], SegmentHistoryKey* key);

// ---------------------------------------------------------------------------------------------------------------
// The joiner: driver and source client.

struct MigJoinResult {
  uint32_t plan_status, diverged;
  uint64_t fork, target, verified_coverage, frames_applied;
  uint32_t ranges_done, caught_up;
};

// kind 1 offer, 2 pull. rpc returns the reply payload length or -1 (-3: a reply that failed its CRC); apply returns
// 0 on success. store, when set, runs once per range after its entries passed the walk and before any is applied:
// it checks each frame against its CRC and makes the range durable in the local log; 0, or the join result code
// to end with (nothing of the range is applied then).
struct MigJoinOps {
  int (*rpc)(void* user, int kind, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity);
  int (*apply)(void* user, const MigFrameEntry* entry, const uint8_t* payload);
  void* user;
  int (*store)(void* user, const uint8_t* range, uint64_t length);
};

struct MigSourceConn {
  int fd;  // -1 when not connected
  char address[128];
  uint32_t timeout_ms;
  LedgerEngine* apply_engine;  // none in verify-only joins
  LedgerEngine* tls_engine;
};

// Join result codes: 0 done; -1 bad arguments or local manifest; -2 no source or an RPC failed; -3 malformed
// reply; -4 apply failed; -5 plan status not 0; -6 a range does not account for every seq; -7 not retained.
int mig_join_run(const MigWindow* windows, uint32_t window_count, uint32_t window_size, uint32_t node_id,
                 uint64_t tail_seq, const MigJoinOps* ops, MigJoinResult* result);
int ledger_migrate_join_from_source(LedgerEngine* engine, const char* source, int cold, int apply, uint32_t timeout_ms,
                                    MigJoinResult* result);
// 0 when the join thread started.
int ledger_migrate_join_async(LedgerEngine* engine, const char* source, int cold, int apply, uint32_t timeout_ms);
int mig_client_rpc(void* conn, int kind, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity);
int mig_client_apply(void* conn, const MigFrameEntry* entry, const uint8_t* payload);
// The store of a real join: frame CRCs checked against the headers rebuilt for the local log (not on a node with
// storage encryption), then, when applying, the range appended to the log and synced. 0, -3 or -4.
int mig_client_store(void* conn, const uint8_t* range, uint64_t length);
int mig_client_connect(LedgerEngine* tls_engine, const char* address, uint32_t timeout_ms);
// One request of any type over the connection in *fd_inout (-1: connect first; timeout 0 means 5000): the reply
// payload length (its type in *reply_type_out), or -1 (-3 when the reply failed its CRC); a failure closes it.
int ledger_migrate_rpc(LedgerEngine* tls_engine, int* fd_inout, const char* address, uint32_t timeout_ms,
                       uint8_t msg_type, const uint8_t* payload, uint32_t length, uint8_t* reply, uint32_t capacity,
                       uint8_t* reply_type_out);
void ledger_migrate_rpc_close(int* fd_inout);

// ---------------------------------------------------------------------------------------------------------------
// History digests and pages of the full-copy sync: the transaction history's in ledger_history_serve.cpp, the
// account history's in ledger_fullsync_engine.cpp.

// History-range statuses (0 done .. 6 bad arguments); the digest is 24 bytes.
int engine_history_partition_digest(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                    uint8_t* digest_out, uint64_t* second_out);
int engine_account_history_digest(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                  uint8_t* digest_out, uint64_t* second_out);
// resume: the 96-byte position of the previous page's last row, or null; positions_out: limit x 96 bytes.
int engine_history_partition_page(LedgerEngine* engine, uint64_t first, uint64_t last, const uint8_t* resume,
                                  uint32_t limit, uint32_t budget_ms, TxnSegmentRecord* records_out,
                                  uint8_t* positions_out, uint32_t* count_out, uint8_t* more_out, void* none);
// resume_seq/resume_index: the last row's position or null; resume_word: the walk's offset or null. events_out:
// limit x 80 bytes, positions_out: limit x 16 bytes (u64 seq, u32 index, u32 flags).
int engine_account_history_page(LedgerEngine* engine, uint64_t first, uint64_t last, uint32_t budget_ms,
                                const uint64_t* resume_seq, const uint32_t* resume_index, const uint64_t* resume_word,
                                uint32_t limit, uint8_t* events_out, uint8_t* positions_out, uint32_t* count_out,
                                uint8_t* more_out, uint64_t* next_out);
