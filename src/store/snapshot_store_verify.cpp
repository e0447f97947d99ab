// Whole-file check of a snapshot before it may become current: header, seal or account CRC, every section's tag,
// length and CRC in file order, the guarded records, the bytes the writers leave zero, and the exact end.
// Invariant: a file that passes reads back under every reader; a staged install is verified whole, so damage in
// any chunk refuses it before the good generation is moved to ".prev".
// Callers: the chunked install (last chunk) and anything that must trust a file it did not write.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/snapshot_store_internal.h"

namespace {

constexpr size_t VERIFY_PIECE = size_t(1) << 20;

// Payload-relative reads from the opened seal or by pread, with CRCs computed piecewise so an unsealed file of any
// size is checked in bounded memory.
struct VerifySource {
  SnapPayloadSource src;
  uint8_t* piece = nullptr;
  ~VerifySource() { free(piece); }
  bool read(void* dst, uint64_t n, uint64_t off) { return src.read(dst, n, off); }
  // The raw CRC state over [off, off + n), continued from state.
  bool crc_state(uint64_t off, uint64_t n, uint32_t* state) {
    if (off > src.len || n > src.len - off) return false;
    if (src.mem != nullptr) {
      *state = wal_crc32_continue(*state, src.mem + off, size_t(n));
      return true;
    }
    if (piece == nullptr) piece = static_cast<uint8_t*>(malloc(VERIFY_PIECE));
    if (piece == nullptr) return false;
    for (uint64_t done = 0; done < n;) {
      size_t step = n - done < VERIFY_PIECE ? size_t(n - done) : VERIFY_PIECE;
      if (!read(piece, step, off + done)) return false;
      *state = wal_crc32_continue(*state, piece, step);
      done += step;
    }
    return true;
  }
  bool crc(uint64_t off, uint64_t n, uint32_t* out) {
    uint32_t s = 0xFFFFFFFFu;
    if (!crc_state(off, n, &s)) return false;
    *out = ~s;
    return true;
  }
};

bool zero(const uint8_t* p, size_t from, size_t to) {
  for (size_t i = from; i < to; i++)
    if (p[i] != 0) return false;
  return true;
}

// A guarded 12-byte record (value then magic-mixed CRC): absent as all zero, or its CRC must match.
bool guarded_ok(uint64_t value, uint32_t check, uint32_t expected) {
  return (value == 0 && check == 0) || check == expected;
}

bool tag_is(const uint8_t* h, uint32_t magic, uint16_t version, uint16_t size) {
  return snap_tag_magic(h) == magic && snap_tag_version(h) == version && snap_tag_hdr_size(h) == size;
}

// Walks the payload; 0 sound, -1 with the name of the first part that failed.
int walk(VerifySource* src, const SnapshotFileHeader& h, const char** what) {
  const uint64_t len = src->src.len;
  uint64_t p = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  *what = "accounts";
  if (p > len) return -1;
  // Every writer seals the payload or puts the account CRC in the tag: a file with neither has unguarded accounts.
  if ((h.flags & (SNAPSHOT_FLAG_SEALED | SNAPSHOT_FLAG_PAYLOAD_CRC)) == 0) return -1;
  if (!(h.flags & SNAPSHOT_FLAG_SEALED)) {
    uint32_t c = 0;
    if (!src->crc(0, p, &c) || c != get_u32le(h.tag) || !zero(h.tag, 4, 32)) return -1;
  }
  if (h.version == 1) return p == len ? 0 : -1;
  uint8_t hb[SNAP_SENL_V2_HDR];
  *what = "REGS";
  if (!src->read(hb, SNAP_REGS_HDR, p) || !tag_is(hb, SNAP_SECTION_REGS, 1, SNAP_REGS_HDR) || get_u32le(hb + 28) > 1)
    return -1;
  uint64_t arrays = snap_regs_body_bytes_of_header(hb);
  uint32_t c = 0;
  if (!src->crc(p + SNAP_REGS_HDR, arrays, &c) || c != get_u32le(hb + 24)) return -1;
  p += SNAP_REGS_HDR + arrays;
  *what = "GCLC";
  if (!src->read(hb, SNAP_GCLC_HDR, p) || !tag_is(hb, SNAP_SECTION_GCLC, 1, SNAP_GCLC_HDR)) return -1;
  uint32_t n = get_u32le(hb + 8);
  uint64_t mask = get_u64le(hb + 16);
  bool feat_ok = (mask == 0 && get_u32le(hb + 28) == 0 && (get_u32le(hb + 24) == SNAP_RECORD_FEAT ||
                                                            get_u32le(hb + 24) == 0)) ||
                 (get_u32le(hb + 24) == SNAP_RECORD_FEAT && get_u32le(hb + 28) == wal_crc32(hb + 16, 12));
  if (!feat_ok) return -1;
  if (n == 0 ? get_u32le(hb + 12) != 0 : !src->crc(p + SNAP_GCLC_HDR, n, &c) || c != get_u32le(hb + 12)) return -1;
  p += SNAP_GCLC_HDR + n;
  if (h.version == 3) return p == len ? 0 : -1;
  *what = "SENL";
  if (!src->read(hb, SNAP_SENL_V1_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_SENL) return -1;
  uint16_t shs = snap_tag_hdr_size(hb);
  uint16_t sv = snap_tag_version(hb);
  if (!((sv == 1 && shs == SNAP_SENL_V1_HDR) || (sv == 2 && shs == SNAP_SENL_V2_HDR))) return -1;
  if (!src->read(hb, shs, p)) return -1;
  uint32_t k = get_u32le(hb + 8);
  // The lanes header's global seq is the snapshot's seq; no CRC covers it, so it must say so exactly.
  if (k < 1 || k > SNAPSHOT_MAX_LANES || get_u64le(hb + 16) != h.seq) return -1;
  if (!src->crc(p + shs, 8 * uint64_t(k), &c) || c != get_u32le(hb + 12)) return -1;
  if (!zero(hb, 24, 52)) return -1;
  uint64_t v52 = get_u64le(hb + 52);
  uint32_t c60 = get_u32le(hb + 60);
  if (!guarded_ok(v52, c60, snap_tail_record_crc(SNAP_RECORD_RHOL, v52)) &&
      !(sv == 1 && c60 == snap_tail_record_crc(SNAP_RECORD_HPFL, v52))) {
    return -1;
  }
  if (sv == 2) {
    uint64_t v64 = get_u64le(hb + 64);
    if (!guarded_ok(v64, get_u32le(hb + 72), snap_tail_record_crc(SNAP_RECORD_HPFL, v64)) || !zero(hb, 76, 96))
      return -1;
  }
  p += shs + 8 * uint64_t(k);
  if (h.version == 4) return p == len ? 0 : -1;
  *what = "DEDP";
  if (!src->read(hb, SNAP_DEDP_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_DEDP ||
      snap_tag_hdr_size(hb) != SNAP_DEDP_HDR)
    return -1;
  uint16_t dv = snap_tag_version(hb);
  uint64_t dl = 0;
  if (dv == 1) {
    dl = get_u32le(hb + 8);
    if (!zero(hb, 16, 32)) return -1;
  } else if (dv == 2) {
    dl = get_u64le(hb + 16);
    if (!zero(hb, 8, 12) || !zero(hb, 24, 32)) return -1;
  } else {
    return -1;
  }
  if (dl != 0) {
    if (!src->crc(p + SNAP_DEDP_HDR, dl, &c) || c != get_u32le(hb + 12)) return -1;
  } else if (get_u32le(hb + 12) != 0) {
    return -1;
  }
  p += SNAP_DEDP_HDR + dl;
  if (h.version == 5) return p == len ? 0 : -1;
  *what = "CHNS";
  if (!src->read(hb, SNAP_CHNS_HDR, p) || !tag_is(hb, SNAP_SECTION_CHNS, 1, SNAP_CHNS_HDR)) return -1;
  uint32_t e = get_u32le(hb + 8);
  if (e < 1 || e > SNAPSHOT_MAX_CHAIN_ENTRIES || !zero(hb, 17, 32)) return -1;
  uint8_t mode = hb[16];
  uint32_t s = 0xFFFFFFFFu;
  if (!src->crc_state(p + SNAP_CHNS_HDR, uint64_t(e) * SnapshotChainEntry::SIZE, &s)) return -1;
  if (mode != 0) s = wal_crc32_continue(s, &mode, 1);
  if (~s != get_u32le(hb + 12)) return -1;
  p += SNAP_CHNS_HDR + uint64_t(e) * SnapshotChainEntry::SIZE;
  if (h.version == 6) return p == len ? 0 : -1;
  if (len - p >= SNAP_SDNP_HDR && src->read(hb, SNAP_SDNP_HDR, p) && snap_tag_magic(hb) == SNAP_SECTION_SDNP) {
    *what = "SDNP";
    if (!tag_is(hb, SNAP_SECTION_SDNP, 1, SNAP_SDNP_HDR) || get_u32le(hb + 12) != SNAPSHOT_PENDING_RECORD_BYTES ||
        !zero(hb, 20, 32))
      return -1;
    uint64_t body = uint64_t(get_u32le(hb + 8)) * SNAPSHOT_PENDING_RECORD_BYTES;
    if (!src->crc(p + SNAP_SDNP_HDR, body, &c) || c != get_u32le(hb + 16)) return -1;
    p += SNAP_SDNP_HDR + body;
  }
  if (h.version == 7) return p == len ? 0 : -1;
  for (uint32_t magic : {SNAP_SECTION_FACT, SNAP_SECTION_HCOV}) {
    if (p == len && magic == SNAP_SECTION_HCOV) break;
    *what = magic == SNAP_SECTION_FACT ? "FACT" : "HCOV";
    if (!src->read(hb, 32, p) || snap_tag_magic(hb) != magic || snap_tag_hdr_size(hb) != 32 ||
        (snap_tag_version(hb) != 1 && snap_tag_version(hb) != 2) || !zero(hb, 16, 32))
      return -1;
    uint32_t body = get_u32le(hb + 8);
    if (!src->crc(p + 32, body, &c) || c != get_u32le(hb + 12)) return -1;
    p += 32 + uint64_t(body);
  }
  *what = "end";
  return p == len ? 0 : -1;
}

}  // namespace

int snapshot_verify_fd(const StorageKey* key, int fd) {
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd, &h, &size) != 0 || snap_unsealed_refused(key, &h)) return -1;
  VerifySource src;
  src.src.fd = fd;
  src.src.len = size - SNAPSHOT_HEADER_BYTES;
  uint8_t* opened = nullptr;
  if (h.flags & SNAPSHOT_FLAG_SEALED) {
    uint64_t olen = 0;
    if (snap_read_payload(key, fd, &h, size, &opened, &olen) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_verify_failed",
                         "[snapshot] snapshot seq=%llu fails its seal; refusing it", (unsigned long long)h.seq);
      return -1;
    }
    src.src.mem = opened;
    src.src.len = olen;
  }
  const char* what = "";
  int rc = walk(&src, h, &what);
  free(opened);
  if (rc != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_verify_failed",
                       "[snapshot] snapshot seq=%llu (%llu bytes) is damaged at its %s part; refusing it",
                       (unsigned long long)h.seq, (unsigned long long)size, what);
    errno = EINVAL;
  }
  return rc;
}

int snapshot_store_verify_file(const char* path, const StorageKey* key) {
  if (path == nullptr) return -1;
  SnapFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  return snapshot_verify_fd(key, fd.fd);
}
