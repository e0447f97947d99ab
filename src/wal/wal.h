// The write-ahead log's public interface: the on-disk formats, the settings it opens from, submission and
// waiting, control frames, the frame readers, the durability back ends, metrics; its state is private to wal/.
// The CRC-32 comes from foundation/ledger_crc32.h.
// Invariant: a batch is reported done without failure only after its frame is durable (and, clustered,
// acknowledged by a quorum); every on-disk byte is put and got explicitly, little-endian, at fixed offsets.
// Entry points: wal_open()/wal_shutdown() (the engine's wal_init); wal_batch_alloc()/wal_submit()/wal_wait().
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "foundation/ledger_crc32.h"  // the CRC-32 every frame and segment header carries

// ---------------------------------------------------------------------------------------------------------
// Formats.

constexpr uint32_t WAL_MAX_LANES = 16;
constexpr uint32_t WAL_MAX_SEGMENTS = 64;
constexpr uint32_t WAL_SEGMENT_HEADER_SIZE = 64;
constexpr uint32_t WAL_FRAME_HEADER_SIZE = 56;
constexpr uint32_t WAL_SEGMENT_MAGIC = 0x57414C53u;  // "SLAW" on disk
constexpr uint32_t WAL_FRAME_MAGIC = 0x4C454447u;    // "GDEL" on disk
constexpr uint8_t WAL_FORMAT_VERSION = 4;
constexpr uint32_t WAL_FRAME_ALIGN = 512;
constexpr uint32_t WAL_SEAL_TAG_BYTES = 32;
constexpr uint32_t WAL_READ_PAYLOAD_MAX = 0x4000000u;  // a header announcing more is not a frame
constexpr uint32_t WAL_SEQ_INDEX_ENTRIES = 65536;
constexpr uint32_t WAL_PATH_MAX = 320;
constexpr uint32_t WAL_DIR_MAX = 300;
constexpr uint32_t WAL_TERM_RUNS = 32;
constexpr uint32_t WAL_POOL_CACHE_SLOTS = 64;
constexpr uint32_t WAL_NOOP_PAYLOAD_BYTES = 8;
constexpr const char* WAL_SEAL_LABEL = "wal-frame";

// Segment header flags.
constexpr uint8_t WAL_SEGMENT_FLAG_SEALED = 0x01;
constexpr uint8_t WAL_SEGMENT_FLAG_PREV_LAST = 0x02;

// Segment header offsets.
constexpr size_t WAL_SEG_OFF_MAGIC = 0;
constexpr size_t WAL_SEG_OFF_VERSION = 4;
constexpr size_t WAL_SEG_OFF_SEGMENT_ID = 8;
constexpr size_t WAL_SEG_OFF_FIRST_SEQ = 16;
constexpr size_t WAL_SEG_OFF_CRC = 24;
constexpr size_t WAL_SEG_OFF_FLAGS = 28;
constexpr size_t WAL_SEG_OFF_PREV_LAST_SEQ = 36;

// Frame header offsets.
constexpr size_t WAL_FRAME_OFF_MAGIC = 0;
constexpr size_t WAL_FRAME_OFF_VERSION = 4;
constexpr size_t WAL_FRAME_OFF_TYPE = 5;
constexpr size_t WAL_FRAME_OFF_LANE = 6;
constexpr size_t WAL_FRAME_OFF_BATCH_SEQ = 8;
constexpr size_t WAL_FRAME_OFF_LEDGER_ID = 16;
constexpr size_t WAL_FRAME_OFF_COUNT = 20;
constexpr size_t WAL_FRAME_OFF_PAYLOAD_LEN = 24;
constexpr size_t WAL_FRAME_OFF_TERM = 32;
constexpr size_t WAL_FRAME_OFF_CRC = 40;
constexpr size_t WAL_FRAME_OFF_GLOBAL_SEQ = 48;

enum WalFrameType : uint8_t {
  WAL_FRAME_TYPE_DATA = 0,
  WAL_FRAME_TYPE_METADATA = 1,
  WAL_FRAME_TYPE_CONFIG = 2,
};

constexpr int32_t WAL_BATCH_KIND_NOOP = -4;

// Decoded segment header.
struct WalSegmentHeader {
  uint32_t magic;
  uint8_t version;
  uint64_t segment_id;
  uint64_t first_seq;
  uint32_t crc;
  uint8_t flags;
  uint64_t prev_last_seq;
};

// Decoded frame header.
struct WalFrameHeader {
  uint32_t magic;
  uint8_t version;
  uint8_t frame_type;
  uint16_t lane;
  uint64_t batch_seq;
  int32_t ledger_id;
  uint32_t count;
  uint32_t payload_len;
  uint64_t term;
  uint32_t crc;
  uint64_t global_seq;
};

// Outcome of a segment header check.
enum WalSegmentHeaderCheck : int {
  WAL_SEGHDR_VALID = 0,
  WAL_SEGHDR_SHORT = -1,        // fewer than 64 bytes
  WAL_SEGHDR_BAD_MAGIC = -2,
  WAL_SEGHDR_BAD_CRC = -3,
  WAL_SEGHDR_OTHER_VERSION = -4,  // magic and CRC fine, version not 4: refused, never skipped
};

// Writes the 64 header bytes with the CRC computed over them (crc field zero while computing).
void wal_segment_header_encode(const WalSegmentHeader* header, uint8_t out[WAL_SEGMENT_HEADER_SIZE]);
// Classifies and decodes `len` bytes; `out` is filled whenever at least 64 bytes are given.
int wal_segment_header_decode(const uint8_t* bytes, size_t len, WalSegmentHeader* out);
// Writes the 56 header bytes exactly as given (crc as in the struct).
void wal_frame_header_encode(const WalFrameHeader* header, uint8_t out[WAL_FRAME_HEADER_SIZE]);
// 0 when at least 56 bytes hold the frame magic and version 4 and payload_len is at most 64 MiB; -1 otherwise
// (out filled whenever 56 bytes were given).
int wal_frame_header_decode(const uint8_t* bytes, size_t len, WalFrameHeader* out);
// Bytes a frame occupies on disk: 56 + payload + tag rounded up to 512.
uint64_t wal_frame_aligned_size(uint32_t payload_len, uint32_t tag_len);
// CRC-32 of the header (its crc field taken as zero), the payload and the tag.
uint32_t crc32_frame_bytes(const uint8_t header[WAL_FRAME_HEADER_SIZE], const uint8_t* payload, uint32_t payload_len,
                           const uint8_t* tag, uint32_t tag_len);
// The seal's first number: SplitMix64(term) XOR segment id.
uint64_t wal_seal_number_a(uint64_t term, uint64_t segment_id);

// ---------------------------------------------------------------------------------------------------------
// Names.

enum WalBackend : uint8_t { WAL_BACKEND_AUTO = 0, WAL_BACKEND_SYNC = 1, WAL_BACKEND_IO_URING = 2 };
enum WalDirectIoMode : uint8_t { WAL_DIO_OFF = 0, WAL_DIO_O_DIRECT = 1, WAL_DIO_F_NOCACHE = 2 };
enum WalDioFallback : uint8_t {
  WAL_DIO_FALLBACK_NONE = 0,
  WAL_DIO_FALLBACK_UNSUPPORTED_PLATFORM = 1,
  WAL_DIO_FALLBACK_OPEN_FAILED = 2,
  WAL_DIO_FALLBACK_PROBE_WRITE_FAILED = 3,
  WAL_DIO_FALLBACK_NOT_BLOCK_DEVICE_FS = 4,
  WAL_DIO_FALLBACK_ALIGNMENT_UNUSABLE = 5,
  WAL_DIO_FALLBACK_WRITE_EINVAL = 6,
  WAL_DIO_FALLBACK_NO_MEMORY = 7,
  WAL_DIO_FALLBACK_AUTO_NOT_LINUX = 8,
};
// Requested direct-I/O setting.
enum WalDioRequest : uint8_t { WAL_DIO_REQ_OFF = 0, WAL_DIO_REQ_ON = 1, WAL_DIO_REQ_AUTO = 2 };

const char* wal_backend_name(uint32_t value);
const char* wal_dio_mode_name(uint32_t value);
const char* wal_dio_fallback_name(uint32_t value);

// ---------------------------------------------------------------------------------------------------------
// Submission batch.

struct WalSubmitBatch {
  uint8_t* payload;  // owned by the pool, wal_max_payload_bytes long
  uint32_t capacity;
  uint32_t payload_len;
  uint32_t count;
  int32_t ledger_id;
  uint64_t term;
  uint8_t frame_type;
  uint16_t lane;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  uint8_t local_durable;
  uint8_t quorum_acked;
  uint8_t failed;
  std::atomic<uint8_t> done;
  uint8_t waiter_sleeping;
  uint64_t submit_generation;
  int32_t status;
  uint64_t batch_seq;
  uint64_t global_seq;
  uint64_t file_offset;
  uint64_t write_ns;
  uint64_t fsync_ns;
  WalSubmitBatch* next;
  WalSubmitBatch* inflight_next;
  // Set when the waiter gave up (its lane was rebased) while the WAL may still hold the batch: 1, or 2 once the
  // caller freed it too. The WAL's last touch lets go of it and, at 2, gives it back to the pool.
  std::atomic<uint8_t> abandoned;
};

typedef int (*WalReplicationFn)(void* ctx, uint32_t lane, uint64_t first_seq, uint64_t last_seq);
typedef void (*WalFailedKeptFn)(void* ctx, uint32_t lane, uint64_t seq, const char* reason);
// Hands out the next global batch seq (0: none, the frame then carries its lane seq).
typedef uint64_t (*WalGlobalSeqFn)(void* ctx);
typedef int (*WalStrandHookFn)(void* ctx, uint32_t lane, uint64_t truncation_start, uint64_t applied_seq,
                               uint64_t merged_high, uint64_t merged_low);

// ---------------------------------------------------------------------------------------------------------
// Log state: private to the log (wal_internal.h); others hold a pointer and use the functions below.

struct WalState;

struct WalConfigLogEntry {
  uint32_t lane;
  uint64_t seq;
  uint64_t global_seq;
  uint64_t term;
  uint32_t len;
  uint8_t* payload;
};

// ---------------------------------------------------------------------------------------------------------
// Lifecycle and directory utilities.

struct NodeConfig;

// What the log opens with, as the node configuration gives it; the open applies the defaults and limits (a lane
// count of 0 is 1, a segment count above 64 is 64, ...). The texts are read during the open only.
struct WalSettings {
  const char* wal_dir;   // "" = <data_dir>/wal
  const char* data_dir;
  uint32_t lane_count;
  uint64_t segment_bytes;
  uint32_t segment_count;
  uint32_t pinned_segments;
  uint32_t group_max_batches;
  uint64_t group_flush_ns;
  uint32_t group_early_flush_batches;
  uint32_t fsync_timeout_us;
  uint32_t write_timeout_us;
  uint32_t max_payload_bytes;
  uint32_t max_inflight_batches;
  uint32_t replica_count;  // 0 = single node
  uint8_t backend;         // WalBackend
  uint32_t iouring_ring_depth;
  uint8_t async_flush;
  uint8_t direct_io;  // WalDioRequest
  uint64_t direct_io_frame_cache_bytes;
  uint8_t encryption;
  const char* encryption_key_hex;
  const char* encryption_key_file;
  uint8_t pwrite_csw_probe;
  uint32_t chain_mode;
  uint8_t halt_on_stranded;
  uint8_t archive_enabled;
  uint8_t archive_fail_closed;
  const char* archive_dir;  // "" = <data_dir>/wal_archive
  uint32_t archive_max_backlog;
  uint32_t archive_backpressure_timeout_ms;
  uint64_t archive_copy_pace_bytes;
  uint64_t archive_copy_pace_ns;
  uint32_t archive_retention_hours;
  uint64_t archive_max_bytes;
  const char* archive_command;
};

// The settings a node configuration gives, value for value (its texts are pointed at, not copied).
void wal_settings_from_config(const NodeConfig* config, WalSettings* out);
// Opens the log from its settings; `wal` is cleared first. 0, or -1 with errno.
int wal_open(WalState* wal, const WalSettings* settings);
void wal_shutdown(WalState* wal);
// The state is private to the log: callers allocate it here (cleared, not opened) and free it after shutdown.
WalState* wal_state_alloc(void);
void wal_state_free(WalState* wal);
int wal_mkdir_p(const char* path);
int wal_fsync_dir_path(const char* path);
int wal_fsync_lane_dir(WalState* wal, uint32_t lane);
int wal_fsync_parent_dir_path(const char* path);

// ---------------------------------------------------------------------------------------------------------
// Submission, waiting and quorum completion.

// A pooled batch; none when len is above the payload limit, or when the WAL stops or is latched unhealthy while
// the caller waits for a free one (a hung device must not hold callers here either).
WalSubmitBatch* wal_batch_alloc(WalState* wal, uint32_t len);
// Gives a batch back. One whose waiter gave up while the WAL still holds it returns when the WAL lets go of it.
void wal_batch_free(WalState* wal, WalSubmitBatch* batch);
int wal_submit(WalState* wal, WalSubmitBatch* batch);
// The frame's global seq once the batch is done, 0 on failure. No time-out of its own: it returns when the batch
// is done or its lane was rebased under it (ERR_WAL_TIMEOUT); time limits belong to whoever completes or fails the
// batch. A slow device only delays it.
uint64_t wal_wait(WalState* wal, WalSubmitBatch* batch);
// How long a caller is willing to hold its client for the batch: 1 once the batch is done (or its lane rebased),
// 0 when wal_write_timeout_us has passed since since_ns first. Either way the batch stays submitted and its
// outcome is still wal_wait's; 0 never fails it. Always 1 when wal_write_timeout_us is 0.
int wal_wait_bounded(WalState* wal, WalSubmitBatch* batch, uint64_t since_ns);
uint64_t wal_submit_and_wait(WalState* wal, WalSubmitBatch* batch);
uint32_t wal_batch_result(const WalSubmitBatch* batch);
// True once the writer has answered the batch (durable or failed): a wait on it returns without sleeping.
bool wal_batch_answered(const WalSubmitBatch* batch);
void wal_set_replication_callback(WalState* wal, WalReplicationFn fn, void* ctx);
void wal_on_quorum_ack_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last);
void wal_on_quorum_ack(WalState* wal, uint32_t lane, uint64_t seq);
void wal_on_quorum_failure_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last);
void wal_on_quorum_failure(WalState* wal, uint32_t lane, uint64_t seq);
uint64_t wal_lane_quorum_acked_seq(WalState* wal, uint32_t lane);
uint64_t wal_lane_take_failed_kept(WalState* wal, uint32_t lane);
void wal_set_local_open_term(WalState* wal, int64_t term);
void wal_close_local_terms_through(WalState* wal, uint64_t term);
void wal_mark_unhealthy(WalState* wal, uint32_t status, const char* reason);
void wal_fail_closed(WalState* wal, const char* reason);
int wal_inflight_waiter_peek(WalState* wal, uint32_t lane, uint64_t seq);
// Test seam: enters a batch into the in-flight table as locally durable and not done.
void wal_test_park_waiter(WalState* wal, WalSubmitBatch* batch);
// Set by the engine right after the log opens.
void wal_set_replication_limit(WalState* wal, uint32_t bytes);
void wal_set_capacity_latch(WalState* wal, int on);
// 1 while the capacity latch is set (the history segment table cannot take a committed frame's records), else 0.
int wal_capacity_latched(const WalState* wal);
void wal_set_failed_kept_hook(WalState* wal, WalFailedKeptFn fn, void* ctx);
void wal_set_strand_hook(WalState* wal, WalStrandHookFn fn, void* ctx, const std::atomic<uint64_t>* applied_seq);
// Several lanes: a frame submitted without a global seq takes one from fn where its lane orders it (under the
// lane's write lock), so the global seq strictly rises along every lane. Set by the engine right after the open.
void wal_set_global_seq_source(WalState* wal, WalGlobalSeqFn fn, void* ctx);

// Writer-side completion helpers (writer thread and io_uring completion).
void wal_complete_durable_group(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last,
                                uint64_t now_ns);
void wal_fail_group_record_not_durable(WalState* wal, uint32_t lane, WalSubmitBatch* first, WalSubmitBatch* last);
void wal_lane_return_failed_range(WalState* wal, uint32_t lane, uint64_t first, uint64_t last);

// Lane positions read without locks.
uint64_t wal_lane_durable_seq(WalState* wal, uint32_t lane);
uint64_t wal_lane_written_seq(WalState* wal, uint32_t lane);
uint64_t wal_lane_assigned_seq(WalState* wal, uint32_t lane);
// The lane's last frame written to its file, in every flush mode (written_seq moves only with async flush).
uint64_t wal_lane_last_written_seq(WalState* wal, uint32_t lane);
// Batches submitted to the lane that its writer has not taken yet, read without locks; 0 for a lane out of range.
uint32_t wal_lane_queued_batches(const WalState* wal, uint32_t lane);
// Test seam, off by default (negative): while set, wal_lane_queued_batches answers this count for every lane.
void wal_test_set_lane_queued_batches(int64_t count);

// The settings an open log runs with.
uint32_t wal_lane_count(const WalState* wal);
const char* wal_dir(const WalState* wal);
bool wal_single_node(const WalState* wal);
bool wal_async_flush(const WalState* wal);
uint32_t wal_chain_mode(const WalState* wal);
// True while the log holds its key: sealed segments then replay with opened payloads, whose bytes no longer give
// the stored CRC (the replay checked it over the sealed bytes).
bool wal_seals_frames(const WalState* wal);
uint32_t wal_max_payload(const WalState* wal);
// Lowers the payload limit to `cap` (never raises it: the pool's buffers were sized at the open).
void wal_cap_max_payload(WalState* wal, uint32_t cap);
// A counter the log bumps whenever it moves frames within or out of its segment rings (ring compaction, reset to
// a snapshot, suffix truncation, cut-back of a failed write): a reader that keeps a cursor between calls reopens it
// when the counter moved since the open.
uint64_t wal_layout_epoch(const WalState* wal);
// Whether a truncation of applied frames halts the node (the engine sets it right after the open).
void wal_set_halt_on_stranded(WalState* wal, bool halt);
bool wal_halt_on_stranded(const WalState* wal);
// The installed failed-kept hook and its context (both null when none).
void wal_failed_kept_hook(const WalState* wal, WalFailedKeptFn* out_fn, void** out_ctx);

// ---------------------------------------------------------------------------------------------------------
// Control frames and the config-frame log.

constexpr uint32_t WAL_METADATA_MAGIC = 0x4D455441u;  // "ATEM" on disk
constexpr uint32_t WAL_METADATA_HEADER_SIZE = 16;

struct WalMetadataDecoded {
  uint8_t kind;
  const uint8_t* body;
  uint32_t body_len;
};

uint64_t wal_metadata_submit_and_wait_ex(WalState* wal, uint32_t kind, uint64_t term, const void* body,
                                         uint64_t body_len, uint64_t global_seq);
uint64_t wal_metadata_submit_and_wait(WalState* wal, uint32_t kind, uint64_t term, const void* body,
                                      uint64_t body_len);
uint64_t wal_config_submit_and_wait_ex(WalState* wal, uint64_t term, const void* payload, uint32_t len,
                                       uint64_t global_seq);
uint64_t wal_config_submit_and_wait(WalState* wal, uint64_t term, const void* payload, uint32_t len);
uint64_t wal_noop_submit_and_wait(WalState* wal, uint64_t term, uint32_t lane, uint64_t global_seq);
int wal_metadata_decode(const WalFrameHeader* frame_header, const uint8_t* payload, uint32_t payload_len,
                        WalMetadataDecoded* out);
typedef void (*WalConfigLogFn)(void* ctx, const WalConfigLogEntry* entry);
uint64_t wal_cfglog_generation(WalState* wal);
uint64_t wal_cfglog_visit(WalState* wal, uint64_t committed_seq, WalConfigLogFn committed_fn,
                          WalConfigLogFn pending_fn, void* ctx);
void wal_cfglog_note(WalState* wal, uint32_t lane, uint64_t seq, uint64_t global_seq, uint64_t term,
                     const uint8_t* payload, uint32_t len);
void wal_cfglog_destroy(WalState* wal);

// ---------------------------------------------------------------------------------------------------------
// Synced-through record.

constexpr uint32_t WAL_SYNCED_RECORD_BYTES = 144;
constexpr uint32_t WAL_SYNCED_MAGIC = 0x544E5953u;  // "SYNT"
constexpr uint32_t WAL_SYNCED_VERSION = 1;

int wal_synced_record_advance(WalState* wal, uint32_t lane, uint64_t seq);
void wal_synced_record_hold(WalState* wal, uint32_t lane, uint64_t seq);
int wal_synced_record_supersede(WalState* wal, uint32_t lane, uint64_t seq);
uint64_t wal_synced_through(WalState* wal, uint32_t lane);
int wal_synced_record_write_locked(WalState* wal);
// CRC of a 144-byte record image.
uint32_t wal_synced_record_crc(const uint8_t record[WAL_SYNCED_RECORD_BYTES]);
// Builds the 144-byte image from a lane count and 16 seqs.
void wal_synced_record_encode(uint32_t lane_count, const uint64_t synced[WAL_MAX_LANES],
                              uint8_t out[WAL_SYNCED_RECORD_BYTES]);
// 0 and the seqs and lane count when the image is valid; -1 otherwise.
int wal_synced_record_decode(const uint8_t* bytes, size_t len, uint32_t* lane_count, uint64_t synced[WAL_MAX_LANES]);

// ---------------------------------------------------------------------------------------------------------
// Frame reading and verification.

struct WalReplayCursor {
  uint32_t lane;
  uint32_t slot;
  int32_t fd;
  uint8_t sealed;
  uint64_t segment_id;
  const char* path;
  uint64_t offset;
  uint8_t* payload;
  uint32_t payload_capacity;
  uint8_t header[WAL_FRAME_HEADER_SIZE];
  uint8_t tag[WAL_SEAL_TAG_BYTES];
  uint8_t ready;
  uint8_t exhausted;
  uint32_t ready_len;
  uint32_t ready_aligned;
  uint32_t tag_len;
  uint8_t ready_header[WAL_FRAME_HEADER_SIZE];
  uint64_t skip_through;
  uint64_t start_segment;
  uint8_t torn;
  uint32_t torn_slot;
  uint64_t torn_offset;
  uint8_t failed;
  char reason[96];
  uint64_t committed_floor;
  uint64_t validated;
  uint8_t single_node;
  uint64_t prev_seq;
  uint8_t read_only;
  uint8_t owns_fd;
  uint8_t resume_by_id;
  int32_t size_fd;
  uint64_t size;
  char own_path[WAL_PATH_MAX];
};

int wal_read_frame_at_fd(WalState* wal, int fd, uint64_t segment_id, int sealed, uint64_t offset,
                         uint64_t expected_seq, WalFrameHeader* out_header, uint8_t** out_payload,
                         uint32_t* out_len);
int wal_frame_verify_open(WalState* wal, uint64_t segment_id, int sealed, uint8_t header[WAL_FRAME_HEADER_SIZE],
                          uint8_t* payload, const uint8_t* tag);
// Prepares a cursor for one lane (zeroed, fd -1, validated = skip_through, single-node flag from the WAL).
void replay_cursor_init(WalState* wal, WalReplayCursor* cursor, uint32_t lane, int read_only, uint64_t skip_through);
// Closes an owned descriptor and frees the payload buffer.
void replay_cursor_release(WalReplayCursor* cursor);
int replay_cursor_peek(WalState* wal, WalReplayCursor* cursor, uint64_t* segments_skipped, uint64_t* frames_skipped,
                       uint64_t* last_skipped_seq);
void replay_cursor_mark_integrity_boundary(WalReplayCursor* cursor, const char* reason);
void replay_cursor_mark_header_corruption(WalState* wal, WalReplayCursor* cursor, const char* reason);
void replay_restore_short_padding(WalState* wal, WalReplayCursor* cursor, uint64_t seq, uint32_t content_len,
                                  uint32_t aligned);
// wal_fc_open verifies and opens a copy of a cached frame (wal_fc_copy_at_locked) as a file read would, and
// always frees it.
int wal_fc_open(WalState* wal, uint8_t* copy, uint32_t copy_size, uint64_t segment_id, int sealed,
                uint64_t expected_seq, WalFrameHeader* out_header, uint8_t** out_payload, uint32_t* out_len);
int seg_frames_compatible_at(int fd, uint64_t file_size, uint32_t* out_version, uint64_t* out_offset);
int wal_dir_probe_damaged_first_frame(const char* wal_dir, char* out_path, size_t out_path_size, uint64_t* out_offset);
int wal_dir_probe_unsupported(const char* wal_dir, char* out_path, size_t out_path_size, uint32_t* out_version,
                              int* out_is_frame);

// ---------------------------------------------------------------------------------------------------------
// Boot replay and tail repair.

// Called once per delivered frame; the payload is opened and valid only during the call.
typedef void (*WalReplayFn)(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len, void* ctx);

// Boot replay over every lane merged by global seq; cuts torn tails, latches 17 on damage. Arrays, when
// given, hold one value per lane and override the scalars. Returns the last good seq.
uint64_t wal_replay_from_lanes(WalState* wal, const uint64_t* lane_skip_seqs, const uint64_t* lane_start_segments,
                               uint64_t skip_seq, uint64_t start_segment, uint64_t commit_floor,
                               const uint64_t* lane_commit_floors, WalReplayFn fn, void* ctx);
uint64_t wal_replay_from(WalState* wal, uint64_t skip_seq, uint64_t start_segment, WalReplayFn fn, void* ctx);
uint64_t wal_replay(WalState* wal, WalReplayFn fn, void* ctx);
// Read-only replay on a live log: never cuts or repairs; a stop seq of 0 means none.
uint64_t wal_replay_from_lanes_readonly(WalState* wal, const uint64_t* lane_skip_seqs,
                                        const uint64_t* lane_start_segments, uint64_t skip_seq,
                                        uint64_t start_segment, uint64_t stop_seq, WalReplayFn fn, void* ctx);
int wal_recover_truncate_lane_suffix(WalState* wal, uint32_t lane, uint32_t slot, uint64_t offset, uint64_t next_seq);
int wal_boot_hole_above(WalState* wal, uint32_t lane, uint64_t seq, uint64_t* out_low, uint64_t* out_high);
// The replay's commit bound (a global seq; 0 = none): on one lane the committed floor of the next boot replay.
void wal_set_replay_commit_floor(WalState* wal, uint64_t seq);
// 1 with the latched status and its reason (the replay's hard-stop location when one was recorded) while the log is
// latched unhealthy, else 0.
int wal_health_fault(WalState* wal, uint32_t* out_status, char* reason, size_t reason_size);

// ---------------------------------------------------------------------------------------------------------
// Suffix truncation, reset to snapshot, quorum fail-stop recovery.

// Cuts the lane back to just before `from_seq` (the caller holds the lane write lock). 0 or -1.
int wal_truncate_suffix(WalState* wal, uint32_t lane, uint64_t from_seq);
// The calling thread's lowest truncation start between begin and end (0 when none ran).
void wal_truncation_report_begin(void);
uint64_t wal_truncation_report_end(void);
uint64_t wal_suffix_trunc_last_from(WalState* wal);
uint64_t wal_suffix_trunc_total(WalState* wal);
// 1 with the first stranded range holding `seq`, else 0.
int wal_stranded_range_find(WalState* wal, uint64_t seq, uint64_t* out_low, uint64_t* out_high);
void wal_suffix_trunc_forget(WalState* wal);
// Rebases lanes onto snapshot seqs: every lane to `seq`, or lane i to seqs[i] (lanes at or above count to 0).
int wal_reset_to_snapshot(WalState* wal, uint64_t seq);
int wal_reset_to_snapshot_per_lane(WalState* wal, const uint64_t* seqs, uint32_t count);
uint64_t wal_lane_reset_generation(WalState* wal, uint32_t lane);
// Clears a quorum-failure latch (status 12) once the lane's unacknowledged local tail from the discard floor on
// is gone; never cuts at or below the quorum-acknowledged seq or the commit index. 0 or -1.
int wal_quorum_failstop_recover(WalState* wal, uint32_t lane, uint64_t discard_floor, uint64_t term_ceiling,
                                int foreign_leader_known, const uint64_t* commit_index, uint64_t* out_discard_floor);
// Frames of the lane with a seq in [low, high] and their lowest and highest term; -1 on a header announcing more
// than 64 MiB. The caller holds the lane lock.
int64_t wal_suffix_term_range_locked(WalState* wal, uint32_t lane, uint64_t low, uint64_t high, uint64_t* out_lowest_term,
                                     uint64_t* out_highest_term);

// ---------------------------------------------------------------------------------------------------------
// Follower append.

struct WalReplicaProfile {
  uint64_t calls, wrlock_ns, write_ns, seg_sync_ns, synced_rec_ns;
};
int wal_append_replica_frames_batch(WalState* wal, const WalFrameHeader* headers, const uint8_t* const* payloads,
                                    const uint32_t* lengths, uint32_t count, uint64_t commit_index);
int wal_append_replica_frame(WalState* wal, const WalFrameHeader* header, const uint8_t* payload,
                             uint64_t commit_index);
// 1 identical, 0 nothing held there or another term, -1 same term but different.
int wal_replica_entry_matches(WalState* wal, const WalFrameHeader* header, const uint8_t* payload, uint32_t len);
int wal_replica_same_term_conflict(WalState* wal, const WalFrameHeader* header, const uint8_t* payload);
int wal_replica_record_held(WalState* wal, uint32_t lane, uint64_t seq, uint64_t truncation_generation);
int wal_truncate_uncommitted_suffix(WalState* wal, uint32_t lane, uint64_t seq, uint64_t committed);
// This WAL's follower append cost split; zeros without a WAL.
void wal_replica_prof_get(const WalState* wal, WalReplicaProfile* out);

// ---------------------------------------------------------------------------------------------------------
// Hash chain.

constexpr uint32_t WAL_CHAIN_HEAD_BYTES = 32;
constexpr uint32_t WAL_CHAIN_RING_ENTRIES = 16384;
constexpr uint32_t WAL_CHAIN_STEP_BYTES = 76;

struct WalChainRingEntry {
  std::atomic<uint64_t> seq;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
};

// One chain step over a frame (mode 1 binds the payload by CRC-32, mode 2 hashes it in full).
void wal_chain_step(uint32_t mode, const uint8_t prev_head[WAL_CHAIN_HEAD_BYTES], const WalFrameHeader* header,
                    const uint8_t* payload, uint32_t payload_len, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]);
int wal_chain_head(WalState* wal, uint32_t lane, uint64_t* out_seq, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]);
int wal_chain_head_at(WalState* wal, uint32_t lane, uint64_t seq, uint8_t out_head[WAL_CHAIN_HEAD_BYTES]);
void wal_chain_seed(WalState* wal, uint32_t lane, uint64_t seq, const uint8_t head[WAL_CHAIN_HEAD_BYTES]);
// Rewinds the lane's chain to the head at `seq` (taken from the ring); pauses it when that head is gone.
void wal_chain_rewind(WalState* wal, uint32_t lane, uint64_t seq);
// How long the lane-0 chain has been paused, in ms (0 when known); warns after 300 s, then every 30 minutes.
uint64_t wal_chain_pause_observe(WalState* wal, uint64_t now_ms);
// Marks the lane's chain unknown until it is seeded again (head and seq stay).
void wal_chain_pause(WalState* wal, uint32_t lane);

// Chain base file ("chain_base.dat" in the WAL directory).
constexpr uint32_t WAL_CHAIN_BASE_MAGIC = 0x4C424843u;  // "CHBL" on disk
constexpr uint32_t WAL_CHAIN_BASE_VERSION = 3;
constexpr uint32_t WAL_CHAIN_BASE_BYTES = 48;
constexpr uint32_t WAL_CHAIN_BASES_PER_LANE = 8;
constexpr uint32_t WAL_CHAIN_BASE_FILE_HEAD = 24;

struct WalChainBase {
  uint64_t seq;
  uint8_t known;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
};
struct WalChainBaseSet {
  uint32_t lane_count;
  uint32_t mode;
  uint32_t count[WAL_MAX_LANES];
  WalChainBase bases[WAL_MAX_LANES][WAL_CHAIN_BASES_PER_LANE];  // newest first
};
// 0 with the set loaded (a missing file loads as empty, *out_present 0); -1 when the file is damaged or foreign.
int wal_chain_base_load(const char* wal_dir, WalChainBaseSet* out, int* out_present);
// Writes the set through "chain_base.dat.tmp", synced, renamed, directory synced. 0 or -1.
int wal_chain_base_store(const char* wal_dir, const WalChainBaseSet* set);

// Merges one checkpoint's bases (one per lane; seq 0 leaves a lane alone) with floors per lane or none.
int wal_chain_base_record(WalState* wal, const WalChainBase* bases, uint32_t count, const uint64_t* floors, int force);
// One base per lane from the ring at the given seqs: persist merges, reset replaces the whole file.
int wal_chain_base_persist(WalState* wal, const uint64_t* seqs, uint32_t count);
int wal_chain_base_reset(WalState* wal, const uint64_t* seqs, uint32_t count);
int wal_chain_base_record_off(WalState* wal);
int wal_chain_base_remove(WalState* wal);
// 0 (mode 0) with no file, 1 with the recorded mode, 3 when the file exists but cannot be loaded.
int wal_chain_base_peek_mode(const char* wal_dir, uint32_t* out_mode);
// At boot, before replay: seeds each lane's chain for its replay start, or pauses it.
void wal_chain_base_seed(WalState* wal, const uint64_t* starts, uint32_t count, uint64_t scalar_start);

// Offline verification of a stopped node's WAL directory.
struct WalChainVerifyLane {
  uint8_t has_segments;
  uint8_t base_found;
  uint8_t verified;
  uint8_t torn_tail_met;
  uint64_t base_seq;
  uint64_t frames_hashed;
  uint64_t frames_skipped;
  uint64_t final_seq;
  uint8_t final_head[WAL_CHAIN_HEAD_BYTES];
  char message[128];
  // Every segment file of the lane is walked: files found, and files walked (spares, torn creates and
  // unreadable files are left out; an unreadable one also fails the lane with its name in the message).
  uint32_t segments_found;
  uint32_t segments_walked;
};
struct WalChainVerifyReport {
  uint32_t lane_count;
  WalChainVerifyLane lanes[WAL_MAX_LANES];
};
int wal_chain_offline_verify(const char* wal_dir, uint32_t chain_mode, const char* key_hex, const char* key_file,
                             WalChainVerifyReport* out);

// ---------------------------------------------------------------------------------------------------------
// Lane cursors and frame fetch.

// Streams one lane's frames in file order from a seq, through descriptors duplicated at open.
struct WalLaneCursor {
  WalState* wal;
  uint32_t lane;
  uint32_t slot;
  uint32_t slot_count;
  uint64_t offset;
  int32_t fds[WAL_MAX_SEGMENTS];
  uint64_t segment_ids[WAL_MAX_SEGMENTS];
  uint8_t sealed[WAL_MAX_SEGMENTS];
  uint32_t open;
  uint64_t ring_generation;
  uint32_t peeked;
  uint8_t peeked_header[WAL_FRAME_HEADER_SIZE];
  uint8_t prefix[8];
  uint32_t prefix_len;
  uint64_t prev_seq, last_seq;
  uint64_t prev_offset, last_offset;
  uint32_t prev_slot, last_slot;
  uint64_t next_seq;
  uint8_t* copy;
  uint32_t copy_size;
};

int wal_seq_cursor_open(WalState* wal, uint32_t lane, uint64_t after_seq, WalLaneCursor* cursor);
int wal_seq_cursor_peek(WalLaneCursor* cursor, WalFrameHeader* out_header);
int wal_seq_cursor_verify_peeked(WalLaneCursor* cursor);
int wal_seq_cursor_skip(WalLaneCursor* cursor);
// 1 with a verified frame (payload allocated, owned by the caller), 0 at the end, -1 on error.
int wal_seq_cursor_next(WalLaneCursor* cursor, WalFrameHeader* out_header, uint8_t** out_payload, uint32_t* out_len);
void wal_seq_cursor_remember(WalLaneCursor* cursor);
void wal_seq_cursor_close(WalLaneCursor* cursor);
// 0 with the verified frame (payload allocated, owned by the caller), -1 when not found or not verified.
int wal_fetch_frame(WalState* wal, uint32_t lane, uint64_t seq, WalFrameHeader* out_header, uint8_t** out_payload,
                    uint32_t* out_len);
int wal_fetch_term(WalState* wal, uint32_t lane, uint64_t seq, uint64_t* out_term);

// ---------------------------------------------------------------------------------------------------------
// Segment reclaim.

// Frees each lane's sealed segments whose frames all lie at or below that lane's floor (one u64 per lane).
void wal_reclaim_segments_lanes(WalState* wal, const uint64_t* floors, const char* caller);
// The same when no other reclaim runs: 1 after a pass, 0 when another reclaim holds the reclaim mutex (nothing done).
int wal_reclaim_segments_lanes_try(WalState* wal, const uint64_t* floors, const char* caller);
void wal_reclaim_segments(WalState* wal, uint64_t floor);
uint64_t wal_ring_pressure_floor(WalState* wal, uint32_t lane, uint32_t percent, uint64_t* out_bytes_in_use,
                                 uint64_t* out_threshold);
// How full the lane's segment ring is, in hundredths of a percent: each slot holding frames counts whole (a segment
// is sealed before its bytes run out, so bytes undercount a full ring), the active one by its written share, against
// the segment count less the spare a roll needs. 0 when the WAL or the lane is absent.
uint32_t wal_ring_fill_bp(WalState* wal, uint32_t lane);
uint64_t wal_reclaimed_through(WalState* wal, uint32_t lane);
int wal_test_reclaim_dir_sync(WalState* wal, uint32_t lane);

// ---------------------------------------------------------------------------------------------------------
// WAL archive.

// The segment in `slot` is about to be cut: its published copy is stale and is retracted.
void wal_segment_archive_rewound(WalState* wal, uint32_t lane, uint32_t slot);
// Prunes every lane's archive by age and size; returns the number of copies deleted.
uint32_t wal_archive_prune(WalState* wal);
// How many of the oldest entries (arrays ordered oldest first) to delete; 0 limits mean none.
uint32_t wal_archive_prune_count(const uint64_t* sizes, const uint64_t* ages_s, uint32_t count, uint64_t max_age_s,
                                 uint64_t max_bytes, uint32_t min_kept);
struct WalArchiveEntry {
  uint64_t segment_id;
  uint64_t size;
  uint64_t age_s;
};
int wal_archive_entry_cmp(const void* a, const void* b);
// 64 lower-case hex digits and a NUL.
void wal_hex32(const uint8_t digest[32], char out[65]);
// The archive command with %p and %f expanded, each expansion single-quoted for the shell so that a path can
// never change what the command does; %% is one percent sign. 0, or -1 (ENAMETOOLONG) past 2047 characters.
int wal_archive_expand_command(const char* command, const char* full_path, const char* file_name, char* out,
                               size_t out_size);
// Waits (bounded) until the lane's archive queue is empty, so a caller knows every queued copy has been decided:
// 0 when empty, -1 at the deadline. Used by checkpoint tooling and tests.
int wal_archive_wait_idle(WalState* wal, uint32_t lane, uint64_t timeout_ms);

// ---------------------------------------------------------------------------------------------------------
// Lane seq bookkeeping queries.

uint64_t wal_segment_id_for_seq(WalState* wal, uint64_t seq);
uint64_t wal_segment_id_for_seq_lane(WalState* wal, uint32_t lane, uint64_t seq);
void wal_note_wasted_gseq(WalState* wal, uint64_t global_seq);
uint64_t wal_wasted_gseq_total(WalState* wal);
uint64_t wal_next_present_seq(WalState* wal, uint32_t lane, uint64_t seq);
uint64_t wal_oldest_retained_seq(WalState* wal, uint32_t lane);
uint64_t wal_written_tail(WalState* wal, uint32_t lane);
int wal_lane_durable_tail(WalState* wal, uint32_t lane, uint64_t* out_durable_seq, uint64_t* out_global_seq,
                          uint64_t* out_term);

// ---------------------------------------------------------------------------------------------------------
// Durability back ends.

int wal_fdatasync_checked(WalState* wal, int fd, uint64_t* elapsed_ns);
void wal_truncate_active_segment_after_failed_sync(WalState* wal, uint32_t lane, uint32_t slot, uint64_t offset);
int wal_cond_timedwait_cancel_safe(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_mono_ns);
int wal_iouring_sync_gate(void* ctx, int fd);
void wal_iouring_sync_done(int fd, uint64_t end_offset);
// The end offset an io_uring sync covered, for the observer's after-call on the same thread; -1 outside one.
// Per thread, so a blocking sync's after-call elsewhere never reads another file's bound.
extern thread_local std::atomic<int64_t> g_ledger_sync_after_bound;

struct WalRetireCandidate {
  uint64_t seq;
  uint64_t start_offset;
  uint32_t lane;
  uint32_t slot;
  uint32_t eligible;
  uint32_t completed;
  uint32_t failed;
  uint32_t retired;
};
struct WalRetireAction {
  uint8_t kind;  // 1 retire a durable group, 2 fail the lane from a failed group
  uint32_t record;
  uint32_t lane;
  uint32_t slot;
  uint64_t truncate_offset;
};
// The same on a copy of at most 1024 candidates in a per-thread scratch array (the caller's are left as given).
uint32_t wal_iouring_plan_retirement(const WalRetireCandidate* candidates, uint32_t count, uint32_t lane_count,
                                     WalRetireAction* actions, uint32_t action_capacity);
uint32_t wal_iouring_plan_retirement_inplace(WalRetireCandidate* candidates, uint32_t count, uint32_t lane_count,
                                             WalRetireAction* actions, uint32_t action_capacity);
void wal_iouring_retire_lane(WalState* wal, uint32_t lane);

// ---------------------------------------------------------------------------------------------------------
// Direct I/O.

int wal_dio_flush(WalState* wal, uint32_t lane);
void wal_dio_disable(WalState* wal, uint32_t reason, int err, const char* path);
void wal_dio_init_fallback(WalState* wal, uint32_t reason, int err);

// ---------------------------------------------------------------------------------------------------------
// Metrics.

constexpr uint32_t WAL_LATENCY_BUCKETS = 14;

struct WalFsyncLatency {
  uint64_t count, total_ns, max_ns;
  uint64_t buckets[WAL_LATENCY_BUCKETS];
};
struct WalPwriteLatency {
  uint64_t count, total_ns;
  uint64_t buckets[WAL_LATENCY_BUCKETS];
  uint64_t slow_writes, slow_involuntary, slow_voluntary, slow_preempted;
};

struct WalMetrics {
  uint64_t appends, items, bytes, fsync_alerts, write_errors, disk_full, eio;
  uint64_t lane0_assigned_seq, lane0_durable_seq, lane0_written_seq, lane0_active_segment_id, lane0_active_offset;
  uint64_t lane0_pending;
  uint64_t wait_ns, wait_count, groups, grouped_batches, largest_group;
  uint64_t archive[11];
  uint64_t archive_pruned_segments;
  uint64_t iouring_fallbacks;
  uint8_t iouring_degraded;
  uint32_t archive_backlog_bound;
  uint32_t backend_word;
  uint8_t unhealthy;
  uint32_t unhealthy_status;
  uint64_t lane_submits[WAL_MAX_LANES];
  uint32_t lane_count;
  uint64_t lane_assigned_seq[WAL_MAX_LANES], lane_durable_seq[WAL_MAX_LANES], lane_written_seq[WAL_MAX_LANES];
  uint64_t lane_pending[WAL_MAX_LANES], lane_active_segment_id[WAL_MAX_LANES], lane_active_offset[WAL_MAX_LANES];
  uint8_t dio_active, dio_mode, dio_fallback, dio_fallback_reason;
  uint32_t dio_alignment;
  uint64_t dio_writes, dio_bytes, dio_tail_rewrites, dio_tail_rewrite_bytes, dio_buffered_tail_bytes;
  uint64_t dio_cache_hits, dio_cache_misses;
};

void wal_get_metrics(WalState* wal, WalMetrics* out);
// Rollovers refused for want of a pinned spare segment (the ring is full); 0 for a null WAL.
uint64_t wal_rollover_refused_total(WalState* wal);
// The writers' figures and the refused or kept frames, read in place (all 0 for a null WAL): busy ns, group-commit
// window (linger) ns and writer loops (each takes one snapshot of the pending batches), local frames refused for a
// term this node does not lead, and frames reported failed to their caller yet kept in the log (outside quorum loss).
struct WalWriterFigures {
  uint64_t writer_busy_ns, writer_window_ns, writer_snapshots, local_term_refused, failed_kept;
};
void wal_get_writer_figures(WalState* wal, WalWriterFigures* out);
// This WAL's sync and write latency histograms (zeros for a null WAL); the window maximum is taken and reset.
void wal_fsync_latency_snapshot(const WalState* wal, WalFsyncLatency* out);
void wal_pwrite_latency_snapshot(const WalState* wal, WalPwriteLatency* out);
uint64_t wal_pwrite_window_max_take(WalState* wal);
bool wal_pwrite_csw_supported(void);
uint64_t wal_pwrite_csw_probe_cost_ns(uint32_t n);
void wal_pwrite_latency_record(WalState* wal, uint64_t ns, int has_csw, uint64_t involuntary, uint64_t voluntary);
void wal_fsync_latency_record(WalState* wal, uint64_t ns);
// Bucket index of a latency in ns.
uint32_t wal_latency_bucket(uint64_t ns);
// Test seams.
void wal_pwrite_latency_test_note(WalState* wal, uint64_t ns, uint64_t involuntary, uint64_t voluntary);
void wal_pwrite_latency_test_reset(WalState* wal);

// ---------------------------------------------------------------------------------------------------------
// Test seams: compiled in, inert until a test arms them.

struct WalTestFaults {
  std::atomic<int> refuse_iouring;       // io_uring set-up answers EPERM (as a kernel that disables it)
  std::atomic<int> iouring_submit_fail;  // io_uring submissions fail (blocking fallback path)
  std::atomic<int> dio_fs_type_override; // statfs type the direct-I/O probe sees (0 = the real one)
  std::atomic<int> dio_open_fail;        // the O_DIRECT probe open fails with EINVAL
  std::atomic<int> dio_write_einval;     // O_DIRECT writes fail with EINVAL at run time
  std::atomic<int> pwrite_fail_errno;    // frame pwrites fail with this errno (0 = off)
  std::atomic<int> dio_write_fail_errno; // direct-I/O stage writes (direct and tail) fail with this errno
  std::atomic<int> submit_pause_ms;      // wal_submit pauses this long between its stop check and the push
  std::atomic<int> hold_syncs;           // segment syncs and io_uring completions wait while set (a hung device)
  std::atomic<int> hold_writes;          // frame writes and direct-I/O stage flushes wait while set
  std::atomic<uint64_t> holds_caught;    // device calls (and completion reaps) a hold caught
  std::atomic<int> sync_delay_us;        // every segment sync takes at least this long (a slow device)
  std::atomic<int> truncate_fail_errno;  // the cut-back after a failed sync fails its ftruncate with this errno
};
extern WalTestFaults g_wal_test_faults;
void wal_fault_injection_reset(void);

// Roll threshold of a segment for the WAL's settings (exposed for tests).
uint64_t wal_roll_threshold_for_test(const WalState* wal);
