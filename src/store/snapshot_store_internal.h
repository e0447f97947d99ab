// Snapshot store internals shared by its files: paths, descriptor guard, positioned I/O with the fault plan,
// the pin-aware open, the durable sync steps, the section header codecs and the result-slot parsers.
// Invariant: every read of a section header is bounds-checked by the caller against the payload first.
// Callers: src/store/snapshot_store_*.cpp only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "store/snapshot_store.h"

constexpr const char* SNAP_LOG_COMPONENT = "storage";
constexpr const char* SNAP_FILE_NAME = "state_snapshot.dat";
constexpr size_t SNAP_IO_PIECE = size_t(16) << 20;        // sequential write piece and write-back window
constexpr size_t SNAP_PIO_MAX = size_t(512) << 20;        // positioned read/write cap per call
constexpr size_t SNAP_REGS_HDR = 32;
constexpr size_t SNAP_GCLC_HDR = 32;
constexpr size_t SNAP_SENL_V1_HDR = 64;
constexpr size_t SNAP_SENL_V2_HDR = 96;
constexpr size_t SNAP_DEDP_HDR = 32;
constexpr size_t SNAP_CHNS_HDR = 32;
constexpr size_t SNAP_SDNP_HDR = 32;
constexpr size_t SNAP_FACT_HDR = 32;
constexpr size_t SNAP_HCOV_HDR = 32;

// Owns one descriptor; closes it on scope exit unless released.
struct SnapFd {
  int fd = -1;
  SnapFd() = default;
  explicit SnapFd(int f) : fd(f) {}
  SnapFd(const SnapFd&) = delete;
  SnapFd& operator=(const SnapFd&) = delete;
  ~SnapFd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// "<dir>/state_snapshot.dat<suffix>"; -1 when dir is null or the path does not fit.
int snap_path(char* out, size_t out_size, const char* dir, const char* suffix);
int snap_mkdir(const char* dir);

// Full positioned read: the bytes read (short only at end of file), or -1 with errno.
ssize_t snap_pread_full(int fd, void* buf, size_t len, uint64_t off);

// Reads payload-relative ranges from memory (opened seal) or by pread; remembers whether an I/O error happened.
struct SnapPayloadSource {
  int fd = -1;
  const uint8_t* mem = nullptr;
  uint64_t len = 0;
  bool io_error = false;
  bool read(void* dst, uint64_t n, uint64_t off) {
    if (off > len || n > len - off) return false;
    if (n == 0) return true;
    if (mem != nullptr) {
      memcpy(dst, mem + off, size_t(n));
      return true;
    }
    ssize_t got = snap_pread_full(fd, dst, size_t(n), SNAPSHOT_HEADER_BYTES + off);
    if (got < 0 || uint64_t(got) != n) {
      io_error = true;
      return false;
    }
    return true;
  }
};
// Full positioned / sequential write with the fault plan's write check, EINTR retried, 0 bytes = EIO,
// counted in the snapshot I/O class. 0 or -1 with errno.
int snap_pwrite_full(int fd, const void* buf, size_t len, uint64_t off);
int snap_write_full(int fd, const void* buf, size_t len);
// fdatasync through the observer after the fault plan's sync check.
int snap_sync_data(int fd);
// Directory fsync after the fault plan's directory check; an empty path is EINVAL.
int snap_sync_dir(const char* dir);
// sync_file_range over [off, off+len) (wait, write, wait), noted and paced; logs and fails like the writers.
int snap_writeback_range(int fd, uint64_t off, uint64_t len);

// Opens "<dir>/state_snapshot.dat" read-only, duplicating the thread's pinned descriptor when it pins that path.
int snap_open_current(const char* dir, char* path_out, size_t path_out_size);

// Guarded records.
uint32_t snap_feat_crc(uint64_t value);                   // value then magic
uint32_t snap_tail_record_crc(uint32_t magic, uint64_t value);  // magic then value

// Result slots shared between writers (staged) and readers (found).
struct SnapTls {
  int enforcement;
  uint64_t feature_mask;
  int feature_mask_status;
  uint8_t ccfg[SNAPSHOT_CCFG_MAX];
  uint32_t ccfg_len;
  int ccfg_status;
  int retired_idem_pad;
  uint64_t replay_hole;
  uint64_t history_floor;
  int history_floor_status;
  uint8_t fact[SNAPSHOT_FACT_MAX];
  uint32_t fact_len;
  uint8_t hcov[SNAPSHOT_HCOV_MAX];
  uint32_t hcov_len;
};
SnapTls* snap_tls(void);
void snap_tls_clear_tail(void);

// Reaching GCLC: feature slots from its header, lanes slots reset, configuration slots reset.
void snap_slots_from_gclc_header(const uint8_t* h);
// Configuration slots from a body: status 1 and copied when at most 16 KiB and the CRC matches, else -1.
// Returns 1 when the body's CRC matched.
int snap_slots_ccfg_from_body(const uint8_t* body, uint32_t len, uint32_t stored_crc);
// Lanes-header slots; hdr_size 64 or 96.
void snap_slots_from_lanes_header(const uint8_t* h, size_t hdr_size, uint16_t section_version);

inline uint32_t snap_tag_magic(const uint8_t* h) { return uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24; }
inline uint16_t snap_tag_version(const uint8_t* h) { return uint16_t(h[4] | (h[5] << 8)); }
inline uint16_t snap_tag_hdr_size(const uint8_t* h) { return uint16_t(h[6] | (h[7] << 8)); }
void snap_put_tag(uint8_t* h, uint32_t magic, uint16_t version, uint16_t header_size);

// The registry section's body: ledgers, sources, currencies and allow pairs in their registry file forms.
uint64_t snap_regs_body_bytes(uint32_t ledgers, uint32_t sources, uint32_t currencies, uint32_t allow);
// The body length a REGS section header announces (counts at 8, 12, 16 and 20).
uint64_t snap_regs_body_bytes_of_header(const uint8_t* regs_header);
void snap_regs_encode(uint8_t* out, const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                      uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                      const SourceAllowPair* allow, uint32_t allow_count);
// Decodes a body of exactly snap_regs_body_bytes(counts) bytes into the four arrays.
void snap_regs_decode(const uint8_t* in, LedgerRecord* ledgers, uint32_t ledger_count, SourceRecord* sources,
                      uint32_t source_count, CurrencyRecord* currencies, uint32_t currency_count,
                      SourceAllowPair* allow, uint32_t allow_count);

// The fixed section headers a file of this version carries at the least (REGS and GCLC; then a version 1 SENL,
// DEDP and CHNS as the version has them): 64, 128, 160, or 192 from version 6 on. The header check and the
// full read require them before trusting any count.
uint64_t snap_version_min_sections(uint32_t version);

// Whole-payload read of an open snapshot with the seal opened under key (null: encryption off, so a sealed file
// fails and an unsealed one is read): malloc'd buffer of size - 64 bytes.
// 0 ok; -1 seal/format failure; -2 I/O or allocation failure. errno set.
int snap_read_payload(const StorageKey* key, int fd, const SnapshotFileHeader* h, uint64_t size, uint8_t** out,
                      uint64_t* out_len);
// Dedup body length above which the streaming writer uses DEDP version 2.
uint64_t snap_dedup_v2_threshold(void);
// Additional data of the seal: the header with CRC field and bytes 32..63 zero.
void snap_seal_additional(const uint8_t header[SNAPSHOT_HEADER_BYTES], uint8_t out[SNAPSHOT_HEADER_BYTES]);
// Seals a payload in place with key under a fresh nonce, filling the header's flags, version bit, tag and nonce
// (its version, count, seq and term must be final). 0, or -1 (the payload is then unusable).
int snap_seal_payload(const StorageKey* key, SnapshotFileHeader* h, uint8_t* payload, size_t len);
// Opens a sealed payload in place, as the header says it was sealed; -1 without a key. 0, or -1 with the payload
// untouched.
int snap_open_sealed(const StorageKey* key, const SnapshotFileHeader* h, uint8_t* payload, size_t len);
// With storage encryption on (a key), an unsealed file is not this node's: true (logged, errno EACCES) for such
// a file, which every reader of its payload then refuses as damaged.
bool snap_unsealed_refused(const StorageKey* key, const SnapshotFileHeader* h);
