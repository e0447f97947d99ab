// Private to the partition-index store: the fixed blocks of partition_idx.dat and their codecs, the chain
// manifest, the bulk I/O helpers with paced write-back, publication, and the shared insert and scrub steps.
// Invariant: every fixed block is encoded field by field and verified (magic, version, CRC) before use.
// Callers: ledger_pidx_checkpoint.cpp, ledger_pidx_chain.cpp, ledger_pidx_incremental.cpp,
// ledger_pidx_capture.cpp, ledger_dedup_section.cpp and ledger_dedup_stream.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "store/ledger_pidx_checkpoint.h"

constexpr uint32_t PIDX_HEADER_SIZE = 64;
constexpr uint32_t PIDX_LANES_OFFSET = 64;
constexpr uint32_t PIDX_LANES_SIZE = 264;
constexpr uint32_t PIDX_COVERAGE_OFFSET = 328;
constexpr uint32_t PIDX_COVERAGE_SIZE = 16;
constexpr uint32_t PIDX_FIXED_OLD = 328;  // versions 4 and 5
constexpr uint32_t PIDX_FIXED = 344;      // versions 6, 7 and 8
constexpr uint32_t PIDX_NONCE_OFFSET = 344;
constexpr uint32_t PIDX_NONCE_SIZE = 16;
constexpr uint32_t PIDX_FIXED_NONCE = 360;  // version 9
constexpr uint32_t PIDX_COMPACT_ROW = 56;
constexpr uint32_t PIDX_ENTRY_ROW = 64;
constexpr uint32_t PIDX_FLAG_SEALED = 1;
constexpr uint8_t PIDX_LOADED_FLAGS = 0xA5;
constexpr size_t PIDX_IO_PIECE = 4u << 20;
constexpr uint64_t PIDX_WRITEBACK_WINDOW = 0xFFFFFF;  // more than this beyond the mark forces write-back
constexpr uint32_t PIDX_COMPACT_CHUNK_ROWS = 74898;   // 4,194,288 bytes
static_assert(PIDX_LANES_OFFSET + PIDX_LANES_SIZE == PIDX_FIXED_OLD);
static_assert(PIDX_COVERAGE_OFFSET + PIDX_COVERAGE_SIZE == PIDX_FIXED);
static_assert(PIDX_NONCE_OFFSET == PIDX_FIXED && PIDX_NONCE_OFFSET + PIDX_NONCE_SIZE == PIDX_FIXED_NONCE);
static_assert(uint64_t(PIDX_COMPACT_CHUNK_ROWS) * PIDX_COMPACT_ROW == 4194288);

// Chain manifest and chain files.
constexpr uint32_t PIDX_CHAIN_HEAD_SIZE = 56;
constexpr uint32_t PIDX_CHAIN_RECORD_SIZE = 48;
constexpr uint32_t PIDX_CHAIN_MAX_FILES = 65;
constexpr uint32_t PIDX_CHAIN_MANIFEST_MIN = PIDX_FIXED + PIDX_CHAIN_HEAD_SIZE;  // 400
constexpr uint32_t PIDX_CHAIN_MANIFEST_BYTES = PIDX_CHAIN_MANIFEST_MIN + PIDX_CHAIN_MAX_FILES * PIDX_CHAIN_RECORD_SIZE;
constexpr uint32_t PIDX_CHAIN_ROW = 64;
constexpr uint32_t PIDX_CHAIN_MAX_BUCKET_BITS = 25;
static_assert(PIDX_CHAIN_MANIFEST_BYTES == 3520);

// Versions 4 to 9 are read; 8 is the chain manifest, every other one holds its body itself.
inline bool pidx_version_readable(uint32_t version) { return version >= 4 && version <= PIDX_VERSION_NONCE_SEALED; }
inline bool pidx_version_unchained(uint32_t version) {
  return pidx_version_readable(version) && version != PIDX_VERSION_CHAIN;
}

struct PidxHeader {
  uint32_t magic;
  uint32_t version;
  uint64_t seq;
  uint64_t entry_count;
  uint32_t header_crc;
  uint64_t segment_id;
  uint32_t flags;
  uint8_t tag[16];
  uint32_t zero;
  uint32_t body_crc;
};

struct PidxChainFileRecord {
  uint32_t gen;
  uint32_t kind;
  uint64_t seq;
  uint64_t rows;
  uint64_t listed;
  uint64_t size;
  uint32_t body_crc;
  uint32_t header_crc;
};

// A verified manifest: its decoded fields and the exact bytes it was read from (or will be written as).
struct PidxChainManifest {
  PidxHeader header;
  CheckpointLanes lanes;
  uint64_t coverage_seq;
  uint64_t chain_id;
  uint32_t partition_count;
  uint32_t shift;
  uint32_t file_count;
  PidxChainFileRecord records[PIDX_CHAIN_MAX_FILES];
  uint8_t bytes[PIDX_CHAIN_MANIFEST_BYTES];
  uint32_t byte_len;
};

// Header and block codecs. Decoders check magic, CRC and ranges as documented at each.
void pidx_header_encode(const PidxHeader& h, uint8_t out[PIDX_HEADER_SIZE]);  // fills in the header CRC
void pidx_header_decode(const uint8_t in[PIDX_HEADER_SIZE], PidxHeader* h);
bool pidx_header_crc_ok(const uint8_t in[PIDX_HEADER_SIZE]);
void pidx_lanes_fill(CheckpointLanes* out, const CheckpointLanes* in, uint64_t seq, uint64_t segment_id);
void pidx_lanes_encode(const CheckpointLanes& lanes, uint8_t out[PIDX_LANES_SIZE]);
// 0 ok, -1 CRC mismatch, -2 lane count out of range.
int pidx_lanes_decode(const uint8_t in[PIDX_LANES_SIZE], CheckpointLanes* out);
void pidx_coverage_encode(uint64_t coverage_seq, uint32_t flag, uint8_t out[PIDX_COVERAGE_SIZE]);
bool pidx_coverage_decode(const uint8_t in[PIDX_COVERAGE_SIZE], uint64_t* coverage_seq, uint32_t* flag);

// Bulk I/O. Sequential writes keep a paced write-back mark.
struct PidxWriter {
  int fd;
  uint64_t written;  // file offset of the next sequential write
  uint64_t mark;     // start of the range not yet forced out
};
int pidx_write_all(PidxWriter* w, const void* data, size_t len);  // 0 or -1 with errno
int pidx_pwrite_all(int fd, const void* data, size_t len, uint64_t offset);
// Forces write-back when more than 16 MiB lie beyond the mark: 0, or -1 with errno.
int pidx_paced_writeback(int fd, uint64_t* mark, uint64_t end);
int pidx_read_full(int fd, void* buf, size_t size, size_t* got);
// 0, -1 with errno on a read error, -2 when the file ends first.
int pidx_pread_exact(int fd, void* buf, size_t size, uint64_t offset);
int pidx_pread_full(int fd, void* buf, size_t size, uint64_t offset);
int pidx_read_hdr_checked_path(const char* path, PidxHeader* out);
int pidx_fsync_parent_dir(const char* dir);
int pidx_publish_checked(const char* dir, const char* tmp_path, const char* final_path);
void pidx_strerror(int err, char* buf, size_t len);
// A fault seam's answer as a failure: true (errno EIO unless the seam set one) when the seam fired.
bool pidx_seam_fired(int answer);

// Entries.
uint32_t pidx_slab_copy_live_locked(PartitionSlab* slab, PartitionEntry* out, uint32_t capacity);
uint32_t pidx_slab_used_locked(const PartitionSlab* slab);
int pidx_entry_digest_cmp(const void* a, const void* b);
inline uint32_t pidx_partition_of(const uint8_t* id, uint32_t partition_count) {
  return ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & (partition_count - 1);
}
inline bool pidx_is_leaked_reserve(uint8_t phase, uint8_t status, uint64_t seq) {
  return phase == PHASE_VOIDED && status == 18 && seq == 0;
}
// Adds to the process-wide counter and logs once per load when count > 0.
void pidx_leaked_reserve_note(const char* context, uint64_t count);
void pidx_set_read_cause(const char* cause);
// Empties every partition, each under its lock, leaving each slab's highest removed seq where it stood:
// a refused load leaves no trace in the index.
void pidx_index_empty(PartitionIndex* index);

// Presizing table: one row per partition, one column per sprig of the widest partition.
struct PidxPresize {
  std::vector<uint32_t> counts;
  uint32_t columns = 0;
  bool ok = false;
  void init(PartitionIndex* index);
  void add(PartitionIndex* index, const uint8_t* id);
  void add_to(PartitionIndex* index, uint32_t partition, const uint8_t* id);
  void apply(PartitionIndex* index);
};

// Inserts one entry under its partition's lock and stamps the checkpoint-loaded flags. 1 inserted,
// 0 skipped (no such partition), -1 insert failed; partition_out gets the partition number.
int pidx_insert_loaded(PartitionIndex* index, const uint8_t* id, uint8_t status, uint8_t phase, uint64_t location,
                       uint64_t deadline, uint64_t seq, uint32_t index_in_frame, uint32_t* partition_out);

// Chain internals shared by the loader and the incremental writer.
extern std::mutex g_chain_mu;
// Adds files a collection removed to the statistics of dir's chain. g_chain_mu held.
void pidx_chain_note_removed(const char* dir, int removed);

// 0 valid v8 manifest; 1 valid header of versions 4..7 or 9; -2 read error; -3 too short; -1 anything else.
int pidx_chain_manifest_read_fd(int fd, PidxChainManifest* out);
int pidx_chain_load(const char* dir, int fd, PartitionIndex* index, uint64_t* seq_out, uint64_t* segment_id_out,
                    CheckpointLanes* lanes_out);
// Encodes manifest bytes from its decoded fields (records, head, lanes, coverage, header with both CRCs).
void pidx_chain_manifest_encode(PidxChainManifest* m);
int pidx_chain_publish_manifest(const char* dir, PidxChainManifest* m, uint64_t seq, uint64_t segment_id,
                                const CheckpointLanes* lanes, uint64_t coverage_seq, uint64_t live_rows);
void pidx_chain_file_path(char* out, size_t len, const char* dir, uint64_t chain_id, uint32_t gen, bool tmp);

struct PidxChainOut {
  int fd = -1;
  char tmp_path[512];
  char final_path[512];
  uint32_t kind;
  uint32_t gen;
  uint64_t chain_id;
  uint32_t partition_count;
  uint32_t shift;
  uint64_t seq;
  uint32_t crc_state;
  PidxWriter writer;
};
int pidx_chain_out_begin(PidxChainOut* out, const char* dir, uint64_t chain_id, uint32_t gen, uint32_t kind,
                         uint32_t partition_count, uint32_t shift, uint64_t seq);
int pidx_chain_out_write(PidxChainOut* out, const void* data, size_t len);
int pidx_chain_out_finish(PidxChainOut* out, const char* dir, uint64_t rows, uint64_t listed,
                          PidxChainFileRecord* record);
// Closes and removes a chain file that was not finished.
void pidx_chain_out_discard(PidxChainOut* out);
void pidx_chain_row_from_entry(uint8_t out[PIDX_CHAIN_ROW], const PartitionEntry* entry, bool location_mode);

// Entry images in checkpoint bodies: the 64 bytes of a PartitionEntry, field by field at their offsets.
void pidx_entry_encode(const PartitionEntry& e, uint8_t out[PIDX_ENTRY_ROW]);
void pidx_entry_decode(const uint8_t in[PIDX_ENTRY_ROW], PartitionEntry* e);

#define PIDX_LOG(level, event, ...) ledger_log_message((level), "storage", (event), __VA_ARGS__)

// Dedup section writers' failure accounting (writer 0 in-memory, writer 1 stream), shared by both writers.
void pidx_dexp_write_failed(int writer, const char* text);
void pidx_dexp_write_succeeded(int writer, bool with_rows);
