// Snapshot file format: header codec and the header check, section tags, guarded records, the tail-section
// version rules, the per-thread staged values and result slots, the pin, the fault plan and the durable I/O steps.
// Invariant: the header check refuses a wrong magic, a damaged header and a version this build does not read
// (telling damage from an unknown version by the header CRC) before any reader looks further.
// Callers: every snapshot_store_*.cpp file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_io_stats.h"
#include "store/snapshot_store_internal.h"

// These asserts pin the 64-byte header layout at compile time: the tag starts at 32, and tag plus
// nonce fill it exactly to byte 64. Moving a field or resizing the nonce breaks the build here
// instead of writing files older readers misparse. The last assert ties the on-disk account size
// to the in-memory AccountRecord.
static_assert(SNAPSHOT_HEADER_BYTES == 64);
static_assert(SNAP_HDR_TAG == 32 && SNAP_HDR_TERM == 24 && SNAP_HDR_CRC == 12);
static_assert(SNAP_HDR_TAG + SNAPSHOT_NONCE_TAG_BYTES == SNAP_HDR_NONCE);
static_assert(SNAP_HDR_NONCE + LEDGER_SEAL_NONCE_BYTES == SNAPSHOT_HEADER_BYTES);
static_assert(SNAPSHOT_ACCOUNT_BYTES == sizeof(AccountRecord));

// ---------------------------------------------------------------------------------------------------------
// Header.

void snapshot_header_encode(const SnapshotFileHeader* h, uint8_t out[SNAPSHOT_HEADER_BYTES]) {
  // Bytes that no field covers must be zero, because both the header CRC and the sealed payload's
  // additional data run over all 64 bytes.
  memset(out, 0, SNAPSHOT_HEADER_BYTES);
  put_u32le(out + SNAP_HDR_MAGIC, h->magic);
  out[SNAP_HDR_VERSION] = snapshot_header_version_byte(h);
  out[SNAP_HDR_FLAGS] = h->flags;
  put_u32le(out + SNAP_HDR_ACCOUNT_COUNT, h->account_count);
  put_u32le(out + SNAP_HDR_CRC, h->header_crc);
  put_u64le(out + SNAP_HDR_SEQ, h->seq);
  put_u64le(out + SNAP_HDR_TERM, h->term);
  if (h->nonce_sealed) {
    memcpy(out + SNAP_HDR_TAG, h->tag, SNAPSHOT_NONCE_TAG_BYTES);
    memcpy(out + SNAP_HDR_NONCE, h->nonce, LEDGER_SEAL_NONCE_BYTES);
  } else {
    // Without a per-file nonce the whole 32-byte area from the tag offset on is tag, so the nonce
    // field is not written.
    memcpy(out + SNAP_HDR_TAG, h->tag, 32);
  }
}

void snapshot_header_decode(const uint8_t in[SNAPSHOT_HEADER_BYTES], SnapshotFileHeader* out) {
  out->magic = get_u32le(in + SNAP_HDR_MAGIC);
  uint8_t version_byte = in[SNAP_HDR_VERSION];
  // One bit of the version byte marks the nonce layout. It is split off here so that later version
  // comparisons see the plain number, and snapshot_header_version_byte joins the two again.
  out->nonce_sealed = (version_byte & SNAPSHOT_VERSION_NONCE_SEALED) != 0 ? 1 : 0;
  out->version = uint8_t(version_byte & ~SNAPSHOT_VERSION_NONCE_SEALED);
  out->flags = in[SNAP_HDR_FLAGS];
  out->account_count = get_u32le(in + SNAP_HDR_ACCOUNT_COUNT);
  out->header_crc = get_u32le(in + SNAP_HDR_CRC);
  out->seq = get_u64le(in + SNAP_HDR_SEQ);
  out->term = get_u64le(in + SNAP_HDR_TERM);
  // Both arrays are cleared first because the nonce layout fills only part of the tag, and the
  // other layout leaves the nonce unset.
  memset(out->tag, 0, sizeof(out->tag));
  memset(out->nonce, 0, sizeof(out->nonce));
  if (out->nonce_sealed) {
    memcpy(out->tag, in + SNAP_HDR_TAG, SNAPSHOT_NONCE_TAG_BYTES);
    memcpy(out->nonce, in + SNAP_HDR_NONCE, LEDGER_SEAL_NONCE_BYTES);
  } else {
    memcpy(out->tag, in + SNAP_HDR_TAG, 32);
  }
}

uint8_t snapshot_header_version_byte(const SnapshotFileHeader* h) {
  return h->nonce_sealed ? uint8_t(h->version | SNAPSHOT_VERSION_NONCE_SEALED) : h->version;
}

// The stored CRC field is zeroed in a copy, so the result is the same before and after the CRC is
// written into the header. The tag and nonce are covered, so they must be final before this is
// called.
uint32_t snapshot_header_crc(const uint8_t in[SNAPSHOT_HEADER_BYTES]) {
  uint8_t copy[SNAPSHOT_HEADER_BYTES];
  memcpy(copy, in, sizeof(copy));
  put_u32le(copy + SNAP_HDR_CRC, 0);
  return wal_crc32(copy, sizeof(copy));
}

// Gives the smallest possible tail after the accounts, counting section headers with empty bodies.
// The sections add up with the version: 3 needs the first two headers, 5 needs those plus SENL and
// DEDP, and 6, 7 and 8 share the same minimum.
uint64_t snap_version_min_sections(uint32_t version) {
  uint64_t bytes = SNAP_REGS_HDR + SNAP_GCLC_HDR;
  if (version >= 4) bytes += SNAP_SENL_V1_HDR;
  if (version >= 5) bytes += SNAP_DEDP_HDR;
  if (version >= 6) bytes += SNAP_CHNS_HDR;
  return bytes;
}

// Takes the raw version byte, with or without the nonce bit. Versions 0 and 2 are refused, as is
// anything above 8. The 0xFF test stops a wider number from passing on its low bits.
int snapshot_version_readable(uint32_t version_byte) {
  uint32_t version = version_byte & ~uint32_t(SNAPSHOT_VERSION_NONCE_SEALED);
  return version_byte <= 0xFF && (version == 1 || (version >= 3 && version <= 8));
}

// Reads and checks the header in a fixed order: magic, version with CRC, flag consistency, then
// file size. Returns 0 or -1 with errno set. out and out_size may be null and are written only on
// success, so a caller never sees a half-checked header.
int snapshot_read_header_fd(int fd, SnapshotFileHeader* out, uint64_t* out_size) {
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  ssize_t n = snap_pread_full(fd, raw, sizeof(raw), 0);
  if (n != ssize_t(sizeof(raw))) {
    // A short read leaves errno without a meaning of its own, so it is reported as EINVAL. The
    // value is kept in a local because logging may change errno.
    int err = n < 0 ? errno : EINVAL;
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "read_failed", "[snapshot] read hdr: %s",
                       n < 0 ? strerror(err) : "short read");
    errno = err;
    return -1;
  }
  SnapshotFileHeader h;
  snapshot_header_decode(raw, &h);
  if (h.magic != SNAPSHOT_MAGIC) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error", "[snapshot] bad snapshot header magic");
    errno = EINVAL;
    return -1;
  }
  // The CRC is computed before the version test but judged after it. With an unreadable version, a
  // good CRC means an intact file of another format (EOPNOTSUPP), while a bad one means the
  // version byte itself may be damaged (EINVAL).
  bool crc_ok = snapshot_header_crc(raw) == h.header_crc;
  if (!snapshot_version_readable(raw[SNAP_HDR_VERSION])) {
    if (crc_ok) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_version_unsupported",
                         "[snapshot] snapshot version %u is not one this build reads (%s); recreate the store, or "
                         "re-seed this node from a peer",
                         unsigned(raw[SNAP_HDR_VERSION]), SNAPSHOT_READABLE_VERSIONS_TEXT);
      errno = EOPNOTSUPP;
    } else {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error",
                         "[snapshot] header CRC mismatch (version byte %u)", unsigned(raw[SNAP_HDR_VERSION]));
      errno = EINVAL;
    }
    return -1;
  }
  if (!crc_ok) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error", "[snapshot] header CRC mismatch");
    errno = EINVAL;
    return -1;
  }
  // The nonce bit and the sealed flag must agree. The CRC has already matched here, so this is a
  // contradictory header rather than a damaged one.
  if (h.nonce_sealed && (h.flags & SNAPSHOT_FLAG_SEALED) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error",
                       "[snapshot] version byte %u names a sealed file but the sealed flag is clear",
                       unsigned(raw[SNAP_HDR_VERSION]));
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "snapshot_store", "[snapshot] stat: %s", strerror(err));
    errno = err;
    return -1;
  }
  uint64_t size = uint64_t(st.st_size);
  // The count is widened to 64 bits before the multiplication, so a large account_count cannot
  // wrap and slip past the size checks below.
  uint64_t accounts = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  // Version 1 holds only the header and the accounts, so its size must match exactly. Later
  // versions carry sections of variable length, so only a lower bound can be checked here.
  if (h.version == 1) {
    if (size != SNAPSHOT_HEADER_BYTES + accounts) {
      ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "snapshot_store", "[snapshot] v1 size mismatch");
      errno = EINVAL;
      return -1;
    }
  } else {
    if (size < accounts + SNAPSHOT_HEADER_BYTES + snap_version_min_sections(h.version)) {
      ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "snapshot_store", "[snapshot] v%u size too small",
                         unsigned(h.version));
      errno = EINVAL;
      return -1;
    }
  }
  if (out != nullptr) *out = h;
  if (out_size != nullptr) *out_size = size;
  return 0;
}

// Builds the additional data that binds the header to the sealed payload. The tag area is zeroed
// because the tag is the output of sealing, and the CRC because it covers the tag. The 32 bytes
// cleared also span the nonce, which enters through the numbers derived from it. Sealing and
// opening must both use this function or the tag will not match.
void snap_seal_additional(const uint8_t header[SNAPSHOT_HEADER_BYTES], uint8_t out[SNAPSHOT_HEADER_BYTES]) {
  memcpy(out, header, SNAPSHOT_HEADER_BYTES);
  put_u32le(out + SNAP_HDR_CRC, 0);
  memset(out + SNAP_HDR_TAG, 0, 32);
}

// With a null key unsealed files pass. A sealed file also passes this check, key or not, and is
// left for snap_open_sealed to accept or reject.
bool snap_unsealed_refused(const StorageKey* key, const SnapshotFileHeader* h) {
  if ((h->flags & SNAPSHOT_FLAG_SEALED) != 0 || key == nullptr) return false;
  // Every writer seals under encryption, so the file predates it or came from elsewhere: trusting it would let a
  // planted file stand in for this node's state.
  ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "crypto_failed",
                     "[snapshot] snapshot seq=%llu is not sealed but storage encryption is on: it was written before "
                     "encryption was turned on, or not by this node; refusing it. Restore the snapshot directory from "
                     "a backup or re-seed the node from a peer; turning storage encryption on for an existing data "
                     "directory is not supported in place",
                     (unsigned long long)h->seq);
  errno = EACCES;
  return true;
}

// Encrypts payload in place and fills flags, nonce and tag in h. Version, account count, seq and
// term must be final before the call, since they are authenticated. header_crc is not updated, so
// the caller computes it afterwards, over the header that holds the new tag. On -1 the header has
// already been changed and must not be used.
int snap_seal_payload(const StorageKey* key, SnapshotFileHeader* h, uint8_t* payload, size_t len) {
  h->flags = SNAPSHOT_FLAG_SEALED;
  h->nonce_sealed = 1;
  memset(h->tag, 0, sizeof(h->tag));
  // Two different snapshots can be sealed at one seq and term (a rewritten checkpoint, a rolled-back node):
  // the file's own nonce keeps their keystreams apart.
  if (ledger_crypto_fresh_nonce(h->nonce) != 0) return -1;
  uint8_t raw[SNAPSHOT_HEADER_BYTES], ad[SNAPSHOT_HEADER_BYTES];
  snapshot_header_encode(h, raw);
  snap_seal_additional(raw, ad);
  uint64_t a = 0, b = 0;
  ledger_crypto_nonce_numbers(h->nonce, h->seq, h->term, &a, &b);
  uint8_t tag[LEDGER_CRYPTO_TAG_BYTES];
  if (ledger_crypto_seal_in_place(key, SNAPSHOT_SEAL_LABEL, a, b, ad, sizeof(ad), payload, len, tag) != 0) return -1;
  // The header has room for only SNAPSHOT_NONCE_TAG_BYTES of the tag next to the nonce, so the
  // opening side passes that same length for its comparison.
  memcpy(h->tag, tag, SNAPSHOT_NONCE_TAG_BYTES);
  ledger_secure_zero(tag, sizeof(tag));
  return 0;
}

// Rebuilds the additional data by encoding h again, so h must be the header as decoded from the
// file. A change to any authenticated field, such as seq or account_count, makes the open fail.
int snap_open_sealed(const StorageKey* key, const SnapshotFileHeader* h, uint8_t* payload, size_t len) {
  if (key == nullptr) return -1;
  uint8_t raw[SNAPSHOT_HEADER_BYTES], ad[SNAPSHOT_HEADER_BYTES];
  snapshot_header_encode(h, raw);
  snap_seal_additional(raw, ad);
  // Files sealed without a nonce use seq and term directly as the two nonce numbers and carry a
  // 32-byte tag. This branch keeps them readable.
  if (!h->nonce_sealed) {
    return ledger_crypto_open_in_place(key, SNAPSHOT_SEAL_LABEL, h->seq, h->term, ad, sizeof(ad), payload, len, h->tag,
                                       32);
  }
  uint64_t a = 0, b = 0;
  ledger_crypto_nonce_numbers(h->nonce, h->seq, h->term, &a, &b);
  return ledger_crypto_open_in_place(key, SNAPSHOT_SEAL_LABEL, a, b, ad, sizeof(ad), payload, len, h->tag,
                                     SNAPSHOT_NONCE_TAG_BYTES);
}

// Reads everything after the header and decrypts it if sealed. Returns 0 with a malloc'd buffer
// the caller must free, -1 when the file is refused or fails to open under the key, and -2 for
// memory or read errors. On failure *out stays null. size must come from snapshot_read_header_fd,
// which guarantees that it covers the header.
int snap_read_payload(const StorageKey* key, int fd, const SnapshotFileHeader* h, uint64_t size, uint8_t** out,
                      uint64_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  if (snap_unsealed_refused(key, h)) return -1;
  uint64_t len = size - SNAPSHOT_HEADER_BYTES;
  if (len > SIZE_MAX - 1) {
    errno = ENOMEM;
    return -2;
  }
  // malloc(0) may return null, which would look like an allocation failure, so an empty payload
  // still asks for one byte.
  uint8_t* buf = static_cast<uint8_t*>(malloc(len == 0 ? 1 : size_t(len)));
  if (buf == nullptr) {
    errno = ENOMEM;
    return -2;
  }
  ssize_t n = snap_pread_full(fd, buf, size_t(len), SNAPSHOT_HEADER_BYTES);
  if (n < 0 || uint64_t(n) != len) {
    // A short read sets no errno, so EIO is supplied. The file had the full size when it was
    // checked, so bytes missing now count as an I/O failure.
    if (n >= 0) errno = EIO;
    free(buf);
    return -2;
  }
  if (h->flags & SNAPSHOT_FLAG_SEALED) {
    if (snap_open_sealed(key, h, buf, size_t(len)) != 0) {
      free(buf);
      errno = EACCES;
      return -1;
    }
  }
  *out = buf;
  *out_len = len;
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Sections and guarded records.

void snap_put_tag(uint8_t* h, uint32_t magic, uint16_t version, uint16_t header_size) {
  put_u64le(h, snapshot_section_tag_u64(magic, version, header_size));
}

// The byte order, value and then record tag, matches bytes 16 to 27 of the GCLC header. That lets
// snap_slots_from_gclc_header check the record with one CRC directly over the file bytes.
uint32_t snap_feat_crc(uint64_t value) {
  uint8_t b[12];
  put_u64le(b, value);
  put_u32le(b + 8, SNAP_RECORD_FEAT);
  return wal_crc32(b, sizeof(b));
}

// Tail records store only the value and this CRC, not the magic. Mixing the magic in is what tells
// record kinds apart: the same number gives a different check as RHOL than as HPFL.
uint32_t snap_tail_record_crc(uint32_t magic, uint64_t value) {
  uint8_t b[12];
  put_u32le(b, magic);
  put_u64le(b + 4, value);
  return wal_crc32(b, sizeof(b));
}

// Walks records made of an 8-byte head, with the kind in the first four bytes and the body length
// at offset 6, followed by the body. One record of kind 8 makes the section version 2. A body
// length of 4 moves the walk on by 12 bytes.
uint16_t snapshot_fact_section_version(const uint8_t* body, size_t len) {
  size_t off = 0;
  // off <= len must be tested before the subtraction: a record length running past the end would
  // otherwise wrap len - off to a huge value and read out of bounds.
  while (body != nullptr && off <= len && len - off >= 8) {
    if (get_u32le(body + off) == 8) return 2;
    off += 8 + size_t(get_u16le(body + off + 6));
  }
  return 1;
}

// Tells the versions apart by length alone. Version 1 is an 8-byte head plus 72 bytes per entry,
// so a count of 2 expects 152 bytes, and any other length of at least 8 is version 2. A null or
// shorter body counts as version 1.
uint16_t snapshot_hcov_section_version(const uint8_t* body, size_t len) {
  if (body == nullptr || len < 8) return 1;
  uint64_t expect = 8 + 72 * uint64_t(get_u32le(body));
  return uint64_t(len) == expect ? 1 : 2;
}

void snapshot_chain_entry_set(SnapshotChainEntry* e, uint64_t seq, int head_valid, const uint8_t* head32) {
  // Clearing the whole entry keeps the head at zero when it is not valid, so equal inputs give
  // equal bytes.
  memset(e->bytes, 0, sizeof(e->bytes));
  put_u64le(e->bytes + SnapshotChainEntry::SEQ, seq);
  e->bytes[SnapshotChainEntry::HEAD_VALID] = head_valid ? 1 : 0;
  if (head_valid && head32 != nullptr) memcpy(e->bytes + SnapshotChainEntry::HEAD, head32, 32);
}

uint64_t snapshot_chain_entry_seq(const SnapshotChainEntry* e) { return get_u64le(e->bytes + SnapshotChainEntry::SEQ); }

// Only the exact value 1 counts as valid, so a stray nonzero byte does not vouch for the head
// hash.
int snapshot_chain_entry_head_valid(const SnapshotChainEntry* e) {
  return e->bytes[SnapshotChainEntry::HEAD_VALID] == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Per-thread slots.

namespace {
// Per thread: a call's staged and found slots and its pinned snapshot file, never shared between calls.
thread_local SnapTls t_snap_tls{};
// While this is 0 or above, t_pin_path holds the path it was opened from. snapshot_store_pin sets
// the two together and pin_drop clears them together.
thread_local int t_pin_fd = -1;
thread_local char t_pin_path[SNAPSHOT_PATH_MAX] = {0};
}  // namespace

// The pointer refers to the calling thread's slots, so it must not be handed to another thread.
SnapTls* snap_tls(void) { return &t_snap_tls; }

// Only the lengths are reset. The old bytes stay in the buffers, so readers must go by the length.
void snap_tls_clear_tail(void) {
  t_snap_tls.fact_len = 0;
  t_snap_tls.hcov_len = 0;
}

// Staged values and values found by a read share the same slots. Loading a snapshot on this thread
// after staging therefore overwrites what was staged, for example the feature mask in
// snap_slots_from_gclc_header.
void snapshot_store_stage_currency_enforcement(int on) { t_snap_tls.enforcement = on; }
void snapshot_store_stage_feature_mask(uint64_t mask) { t_snap_tls.feature_mask = mask; }
void snapshot_store_stage_replay_hole(uint64_t seq) { t_snap_tls.replay_hole = seq; }
void snapshot_store_stage_history_floor(uint64_t floor) { t_snap_tls.history_floor = floor; }

// Input that is null or longer than SNAPSHOT_FACT_MAX empties the slot without reporting an error,
// so an earlier staged value does not survive a rejected one.
void snapshot_store_stage_feature_records(const void* data, size_t len) {
  if (data == nullptr || len > SNAPSHOT_FACT_MAX) {
    t_snap_tls.fact_len = 0;
    return;
  }
  memcpy(t_snap_tls.fact, data, len);
  t_snap_tls.fact_len = uint32_t(len);
}

void snapshot_store_stage_history_coverage(const void* data, size_t len) {
  if (data == nullptr || len > SNAPSHOT_HCOV_MAX) {
    t_snap_tls.hcov_len = 0;
    return;
  }
  memcpy(t_snap_tls.hcov, data, len);
  t_snap_tls.hcov_len = uint32_t(len);
}

// Hands out pointers into this thread's slots, not copies. Their contents change with the next
// stage call on the same thread. Each output may be null.
void snapshot_store_staged_tail(const uint8_t** fact, uint32_t* fact_len, const uint8_t** hcov, uint32_t* hcov_len) {
  if (fact) *fact = t_snap_tls.fact;
  if (fact_len) *fact_len = t_snap_tls.fact_len;
  if (hcov) *hcov = t_snap_tls.hcov;
  if (hcov_len) *hcov_len = t_snap_tls.hcov_len;
}

int snapshot_store_read_currency_enforcement(void) { return t_snap_tls.enforcement; }
uint64_t snapshot_store_read_feature_mask(void) { return t_snap_tls.feature_mask; }
int snapshot_store_read_feature_mask_status(void) { return t_snap_tls.feature_mask_status; }
int snapshot_store_read_cluster_config_status(void) { return t_snap_tls.ccfg_status; }
int snapshot_store_read_retired_idem_pad(void) { return t_snap_tls.retired_idem_pad; }
uint64_t snapshot_store_read_replay_hole(void) { return t_snap_tls.replay_hole; }
uint64_t snapshot_store_read_history_floor(void) { return t_snap_tls.history_floor; }
int snapshot_store_read_history_floor_status(void) { return t_snap_tls.history_floor_status; }

// Returns the stored length even when buf is null or too small, and copies only when the whole
// value fits. A caller can ask for the size first, and must compare the result with capacity
// before using buf.
uint32_t snapshot_store_read_cluster_config(void* buf, size_t capacity) {
  uint32_t len = t_snap_tls.ccfg_len;
  if (buf != nullptr && len >= 1 && len <= capacity) memcpy(buf, t_snap_tls.ccfg, len);
  return len;
}

// Resets the slots that later sections fill as well as the feature mask, so it has to run before
// snap_slots_from_lanes_header and snap_slots_ccfg_from_body or it wipes their results. A status
// of 0 means no record, 1 a good one and -1 a damaged one, with the mask left at 0.
void snap_slots_from_gclc_header(const uint8_t* h) {
  SnapTls& t = t_snap_tls;
  t.feature_mask = 0;
  t.feature_mask_status = 0;
  if (snap_tag_version(h) == 1 && get_u32le(h + 24) == SNAP_RECORD_FEAT) {
    uint64_t value = get_u64le(h + 16);
    uint32_t check = get_u32le(h + 28);
    if (value == 0 && check == 0) {
      // A zero mask is written without a record: nothing recorded, not damage.
    } else if (check == wal_crc32(h + 16, 12)) {
      t.feature_mask = value;
      t.feature_mask_status = 1;
    } else {
      t.feature_mask_status = -1;
    }
  }
  t.retired_idem_pad = 0;
  t.replay_hole = 0;
  t.history_floor = 0;
  t.history_floor_status = 0;
  t.ccfg_len = 0;
  t.ccfg_status = 0;
}

// The return value says only whether the CRC matched, while ccfg_status says whether the value is
// usable. An oversized body with a good CRC returns 1 but sets status -1 and stores nothing. An
// empty body must carry a stored CRC of 0.
int snap_slots_ccfg_from_body(const uint8_t* body, uint32_t len, uint32_t stored_crc) {
  SnapTls& t = t_snap_tls;
  t.ccfg_len = 0;
  if (len == 0) {
    t.ccfg_status = 0;
    return stored_crc == 0 ? 1 : 0;
  }
  int crc_ok = wal_crc32(body, len) == stored_crc ? 1 : 0;
  if (len > SNAPSHOT_CCFG_MAX || !crc_ok) {
    t.ccfg_status = -1;
    return crc_ok;
  }
  memcpy(t.ccfg, body, len);
  t.ccfg_len = len;
  t.ccfg_status = 1;
  return 1;
}

// Loads the replay hole and history floor from the lanes header. h must hold at least 64 bytes,
// and 76 when hdr_size reaches SNAP_SENL_V2_HDR.
void snap_slots_from_lanes_header(const uint8_t* h, size_t hdr_size, uint16_t section_version) {
  SnapTls& t = t_snap_tls;
  t.retired_idem_pad = 0;
  for (size_t i = 24; i < 52; i++) {
    if (h[i] != 0) t.retired_idem_pad = 1;
  }
  t.replay_hole = 0;
  t.history_floor = 0;
  t.history_floor_status = 0;
  uint64_t v52 = get_u64le(h + 52);
  uint32_t c60 = get_u32le(h + 60);
  // The pair at 52 and 60 has no kind field, so the kind is found by trying each magic in the CRC.
  // In section version 1 this one place may hold either a hole or a floor; version 2 has a
  // separate place for the floor at 64.
  if (v52 != 0 && c60 == snap_tail_record_crc(SNAP_RECORD_RHOL, v52)) {
    t.replay_hole = v52;
  } else if (section_version == 1 && v52 != 0 && c60 == snap_tail_record_crc(SNAP_RECORD_HPFL, v52)) {
    t.history_floor = v52;
    t.history_floor_status = 1;
    return;
  } else if (v52 == 0 && c60 == 0) {
    t.replay_hole = 0;
  } else {
    // A damaged hole record must not read as "no hole": 1 makes recovery treat the position as suspect.
    t.replay_hole = 1;
  }
  // A shorter header has no floor record at 64, so the status stays 0, meaning none was recorded.
  if (hdr_size < SNAP_SENL_V2_HDR) return;
  uint64_t v64 = get_u64le(h + 64);
  uint32_t c72 = get_u32le(h + 72);
  if (v64 == 0 && c72 == 0) return;
  if (c72 == snap_tail_record_crc(SNAP_RECORD_HPFL, v64)) {
    t.history_floor = v64;
    t.history_floor_status = 1;
  } else {
    t.history_floor_status = -1;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Fault plan.

namespace {
// Counters per fault kind, all guarded by lock. calls counts only while the kind is armed, and
// injected counts the failures handed out.
struct SnapFaultPlan {
  std::mutex lock;
  bool armed[SNAP_FAULT_KINDS] = {};
  uint64_t after[SNAP_FAULT_KINDS] = {};
  uint64_t calls[SNAP_FAULT_KINDS] = {};
  uint64_t injected[SNAP_FAULT_KINDS] = {};
};
// Test seams: armed or set only by tests, read by every snapshot write.
SnapFaultPlan g_snap_fault;
std::atomic<uint64_t> g_snap_dedup_v2_threshold{0xFFFFFFFFull};
}  // namespace

// Relaxed order is enough because the threshold is a single value and no other data is published
// through it.
uint64_t snap_dedup_v2_threshold(void) { return g_snap_dedup_v2_threshold.load(std::memory_order_relaxed); }

// Passing 0 restores the default. snapshot_fault_injection_reset does not touch this value, so a
// test must restore it separately.
void snapshot_store_test_set_dedup_v2_threshold(uint64_t threshold) {
  g_snap_dedup_v2_threshold.store(threshold == 0 ? 0xFFFFFFFFull : threshold, std::memory_order_relaxed);
}

// Arming again restarts the call count but keeps injected, which only the reset clears.
void snapshot_fault_arm(uint32_t kind, uint64_t after_calls) {
  if (kind >= SNAP_FAULT_KINDS) return;
  std::lock_guard<std::mutex> g(g_snap_fault.lock);
  g_snap_fault.armed[kind] = true;
  g_snap_fault.after[kind] = after_calls;
  g_snap_fault.calls[kind] = 0;
}

void snapshot_fault_injection_reset(void) {
  std::lock_guard<std::mutex> g(g_snap_fault.lock);
  for (uint32_t k = 0; k < SNAP_FAULT_KINDS; k++) {
    g_snap_fault.armed[k] = false;
    g_snap_fault.after[k] = 0;
    g_snap_fault.calls[k] = 0;
    g_snap_fault.injected[k] = 0;
  }
}

uint64_t snapshot_fault_calls(uint32_t kind) {
  if (kind >= SNAP_FAULT_KINDS) return 0;
  std::lock_guard<std::mutex> g(g_snap_fault.lock);
  return g_snap_fault.calls[kind];
}

uint64_t snapshot_fault_injected(uint32_t kind) {
  if (kind >= SNAP_FAULT_KINDS) return 0;
  std::lock_guard<std::mutex> g(g_snap_fault.lock);
  return g_snap_fault.injected[kind];
}

// Lets the first after_calls calls through and fails every later one until the plan is reset or
// armed again. With after_calls 2, calls 0 and 1 pass, and call 2 and those following fail with
// EIO.
int snapshot_fault_should_fail(uint32_t kind) {
  if (kind >= SNAP_FAULT_KINDS) return 0;
  std::lock_guard<std::mutex> g(g_snap_fault.lock);
  if (!g_snap_fault.armed[kind]) return 0;
  uint64_t n = g_snap_fault.calls[kind]++;
  if (n < g_snap_fault.after[kind]) return 0;
  g_snap_fault.injected[kind]++;
  errno = EIO;
  return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Paths and I/O.

int snap_path(char* out, size_t out_size, const char* dir, const char* suffix) {
  // An empty directory would name a file in the root directory.
  if (dir == nullptr || dir[0] == 0 || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int n = snprintf(out, out_size, "%s/%s%s", dir, SNAP_FILE_NAME, suffix ? suffix : "");
  // snprintf returns the length it wanted to write, without the terminator, so a result equal to
  // out_size is already cut off. A truncated path could name a different file.
  if (n < 0 || size_t(n) >= out_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// An existing entry counts as success, so repeated calls are harmless. Only one level is created,
// so the parent must exist.
int snap_mkdir(const char* dir) {
  if (mkdir(dir, 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

ssize_t snap_pread_full(int fd, void* buf, size_t len, uint64_t off) { return ledger_pread_full(fd, buf, len, off); }

// Writes in pieces of at most SNAP_PIO_MAX and asks the fault plan before each piece, so a test
// can stop a large write partway. On failure the pieces before it are already in the file.
int snap_pwrite_full(int fd, const void* buf, size_t len, uint64_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    if (snapshot_fault_should_fail(SNAP_FAULT_WRITE)) return -1;
    size_t want = len - done < SNAP_PIO_MAX ? len - done : SNAP_PIO_MAX;
    if (ledger_pwrite_full(fd, p + done, want, off + done) != 0) return -1;
    ledger_io_bytes_add(IO_CLASS_SNAPSHOT, uint64_t(want));
    done += want;
  }
  return 0;
}

// Unlike snap_pwrite_full, this asks the fault plan once per call whatever the length, and an
// empty write does not use up a planned call.
int snap_write_full(int fd, const void* buf, size_t len) {
  if (len > 0 && snapshot_fault_should_fail(SNAP_FAULT_WRITE)) return -1;
  if (ledger_write_full(fd, buf, len) != 0) return -1;
  ledger_io_bytes_add(IO_CLASS_SNAPSHOT, uint64_t(len));
  return 0;
}

int snap_sync_data(int fd) {
  if (snapshot_fault_should_fail(SNAP_FAULT_SYNC)) return -1;
  return ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC);
}

int snap_sync_dir(const char* dir) {
  if (dir == nullptr || dir[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  if (snapshot_fault_should_fail(SNAP_FAULT_DIR_SYNC)) return -1;
  return ledger_fsync_dir(dir);
}

// Forces a written range towards disk, then waits on the shared bulk I/O budget. The wait comes
// only after success, since a failed range means the snapshot is abandoned.
int snap_writeback_range(int fd, uint64_t off, uint64_t len) {
  int rc = 0;
  if (ledger_writeback_fault_should_fail()) {
    errno = EIO;
    rc = -1;
  } else {
    rc = ledger_io_force_writeback(fd, off, len);
  }
  if (rc != 0) {
    int err = errno;
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "writeback_failed",
                       "[snapshot] paced writeback: %s (snapshot abandoned)", strerror(err));
    errno = err;
    return -1;
  }
  ledger_io_bulk_budget_wait(len);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Pin.

namespace {
void pin_drop() {
  if (t_pin_fd >= 0) {
    close(t_pin_fd);
    t_pin_fd = -1;
    // Balances the +1 in snapshot_store_pin. It sits inside the descriptor check so that dropping
    // twice does not count down twice.
    ledger_io_newest_reader_pin(-1);
  }
  t_pin_path[0] = 0;
}
}  // namespace

// Holds the current snapshot file open for this thread, so later snap_open_current calls for the
// same path keep reading that file even if another is renamed over it. The previous pin is dropped
// first, so a failed call leaves the thread with no pin.
int snapshot_store_pin(const char* dir) {
  pin_drop();
  char path[SNAPSHOT_PATH_MAX];
  if (snap_path(path, sizeof(path), dir, "") != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ledger_fd_exhausted_note(errno);
    return -1;
  }
  t_pin_fd = fd;
  memcpy(t_pin_path, path, strlen(path) + 1);
  ledger_io_newest_reader_pin(+1);
  return 0;
}

void snapshot_store_unpin(void) { pin_drop(); }

// Returns a descriptor the caller must close, or -1. The path is filled in even when the pin
// supplies the file. The pin matches by exact text, so the same directory spelled differently
// opens the file by name instead.
int snap_open_current(const char* dir, char* path_out, size_t path_out_size) {
  char local[SNAPSHOT_PATH_MAX];
  char* path = path_out != nullptr ? path_out : local;
  size_t size = path_out != nullptr ? path_out_size : sizeof(local);
  if (snap_path(path, size, dir, "") != 0) return -1;
  if (t_pin_fd >= 0 && strcmp(path, t_pin_path) == 0) {
    // A duplicate lets the caller close its descriptor without ending the pin. Duplicates share
    // one file offset, so reads should be positional, as in snap_pread_full.
    int fd = fcntl(t_pin_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) ledger_fd_exhausted_note(errno);
    return fd;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) ledger_fd_exhausted_note(errno);
  return fd;
}

// Each count is widened before multiplying, so the sum does not wrap at 32 bits. snap_regs_encode
// writes exactly this many bytes for the same counts.
uint64_t snap_regs_body_bytes(uint32_t ledgers, uint32_t sources, uint32_t currencies, uint32_t allow) {
  return uint64_t(ledgers) * LEDGER_RECORD_SIZE + uint64_t(sources) * SOURCE_RECORD_SIZE +
         uint64_t(currencies) * CURRENCY_RECORD_SIZE + uint64_t(allow) * SOURCE_ALLOW_PAIR_SIZE;
}

// The four counts sit at offsets 8, 12, 16 and 20, in the same order as the arrays in the body.
// They come straight from the file, so the result must be compared with the bytes available before
// decoding.
uint64_t snap_regs_body_bytes_of_header(const uint8_t* h) {
  return snap_regs_body_bytes(get_u32le(h + 8), get_u32le(h + 12), get_u32le(h + 16), get_u32le(h + 20));
}

// Writes the four arrays back to back with no padding or counts between them. snap_regs_decode
// relies on this order, so the two must change together, and out needs snap_regs_body_bytes of
// room.
void snap_regs_encode(uint8_t* out, const LedgerRecord* ledgers, uint32_t ledger_count, const SourceRecord* sources,
                      uint32_t source_count, const CurrencyRecord* currencies, uint32_t currency_count,
                      const SourceAllowPair* allow, uint32_t allow_count) {
  for (uint32_t i = 0; i < ledger_count; i++, out += LEDGER_RECORD_SIZE) ledger_record_encode(&ledgers[i], out);
  for (uint32_t i = 0; i < source_count; i++, out += SOURCE_RECORD_SIZE) source_record_encode(&sources[i], out);
  for (uint32_t i = 0; i < currency_count; i++, out += CURRENCY_RECORD_SIZE)
    currency_record_encode(&currencies[i], out);
  for (uint32_t i = 0; i < allow_count; i++, out += SOURCE_ALLOW_PAIR_SIZE) source_allow_pair_encode(&allow[i], out);
}

// Does no bounds checking: the caller must have confirmed that in holds the full body and that
// each output array has room for its count.
void snap_regs_decode(const uint8_t* in, LedgerRecord* ledgers, uint32_t ledger_count, SourceRecord* sources,
                      uint32_t source_count, CurrencyRecord* currencies, uint32_t currency_count,
                      SourceAllowPair* allow, uint32_t allow_count) {
  for (uint32_t i = 0; i < ledger_count; i++, in += LEDGER_RECORD_SIZE) ledger_record_decode(in, &ledgers[i]);
  for (uint32_t i = 0; i < source_count; i++, in += SOURCE_RECORD_SIZE) source_record_decode(in, &sources[i]);
  for (uint32_t i = 0; i < currency_count; i++, in += CURRENCY_RECORD_SIZE)
    currency_record_decode(in, &currencies[i]);
  for (uint32_t i = 0; i < allow_count; i++, in += SOURCE_ALLOW_PAIR_SIZE) source_allow_pair_decode(in, &allow[i]);
}
