// Targeted snapshot reads: the open holds, the feature records and export coverage, the dedup section's
// position, header fields, the recorded chain mode, the whole file as a blob, the account array alone, and
// the format scan of the upgrade program.
// Invariant: every walk checks that each section header lies inside the payload before reading it, and a
// sealed file is walked only after its whole payload was opened.
// Callers: boot recovery, registry load, the shipping build, install, backup and upgrade programs.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/snapshot_store_internal.h"

namespace {

// Advances *p by n when that stays inside the payload.
bool skip(uint64_t* p, uint64_t n, uint64_t len) {
  // The first test keeps len - *p from wrapping, and comparing n with that remainder avoids the
  // sum *p + n, which could overflow. With *p 100 and len 120, n 20 moves to the end and passes,
  // while n 50 is refused and leaves *p at 100.
  if (*p > len || n > len - *p) return false;
  *p += n;
  // Landing exactly on len counts as inside, so the last section may end flush with the payload.
  // Whether anything follows is for the caller to test.
  return true;
}

bool senl_header_size(const uint8_t* h, uint16_t* out_version, uint16_t* out_size) {
  uint16_t v = snap_tag_version(h), s = snap_tag_hdr_size(h);
  // Version and size must match as a pair: a version 1 header with the longer size is refused,
  // because the size decides where the lane seqs begin. The outputs are left untouched on failure.
  if (!((v == 1 && s == SNAP_SENL_V1_HDR) || (v == 2 && s == SNAP_SENL_V2_HDR))) return false;
  *out_version = v;
  *out_size = s;
  return true;
}

// Works out the length alone; neither the magic nor the fit inside the payload is checked, so the
// callers do both.
bool dedp_body_len(const uint8_t* h, uint64_t* out) {
  uint16_t v = snap_tag_version(h);
  if (v == 1) {
    *out = get_u32le(h + 8);
  } else if (v == 2) {
    *out = get_u64le(h + 16);
  } else {
    // An unknown version may keep its length somewhere else, so the walk has to stop rather than
    // skip by a guessed amount.
    return false;
  }
  return true;
}

// Walks REGS, GCLC, SENL, DEDP and CHNS from the end of the accounts; *p ends behind the chain entries.
// Only the SENL, DEDP and CHNS magics are checked; REGS and GCLC are skipped by their counts. set_slots: the
// GCLC and lanes headers fill the thread's result slots on the way.
bool walk_to_after_chain(SnapPayloadSource* src, uint32_t account_count, uint64_t* p, bool set_slots) {
  // Not compared with the payload length here; the first skip refuses a start beyond the end.
  uint64_t pos = uint64_t(account_count) * SNAPSHOT_ACCOUNT_BYTES;
  uint8_t h[SNAP_SENL_V2_HDR];
  if (!src->read(h, SNAP_REGS_HDR, pos)) return false;
  // The size of the arrays is derived from the counts in the header just read, which is why the
  // header must be read before the skip.
  uint64_t arrays = snap_regs_body_bytes_of_header(h);
  if (!skip(&pos, SNAP_REGS_HDR + arrays, src->len)) return false;
  if (!src->read(h, SNAP_GCLC_HDR, pos)) return false;
  // Has to happen before the next read, which reuses the same buffer h.
  if (set_slots) snap_slots_from_gclc_header(h);
  // The 32-bit length is widened before the header size is added, so the sum cannot wrap.
  if (!skip(&pos, SNAP_GCLC_HDR + uint64_t(get_u32le(h + 8)), src->len)) return false;
  if (!src->read(h, SNAP_SENL_V1_HDR, pos)) return false;
  uint16_t sv = 0, shs = 0;
  if (!senl_header_size(h, &sv, &shs)) return false;
  // The shorter read has shown which form this is; the longer one is read again from the same
  // position so that its extra fields are in h before the slots take them.
  if (shs == SNAP_SENL_V2_HDR && !src->read(h, SNAP_SENL_V2_HDR, pos)) return false;
  if (snap_tag_magic(h) != SNAP_SECTION_SENL) return false;
  if (set_slots) snap_slots_from_lanes_header(h, shs, sv);
  if (!skip(&pos, shs + 8 * uint64_t(get_u32le(h + 8)), src->len)) return false;
  if (!src->read(h, SNAP_DEDP_HDR, pos) || snap_tag_magic(h) != SNAP_SECTION_DEDP) return false;
  uint64_t dl = 0;
  // Header and body are skipped in two steps because a version 2 length uses all 64 bits: adding
  // the header size to a length near the maximum would wrap to a small number and pass.
  if (!dedp_body_len(h, &dl) || !skip(&pos, SNAP_DEDP_HDR, src->len) || !skip(&pos, dl, src->len)) return false;
  if (!src->read(h, SNAP_CHNS_HDR, pos) || snap_tag_magic(h) != SNAP_SECTION_CHNS) return false;
  if (!skip(&pos, SNAP_CHNS_HDR + uint64_t(get_u32le(h + 8)) * SnapshotChainEntry::SIZE, src->len)) return false;
  *p = pos;
  return true;
}

// FACT (want_hcov false) or HCOV body of a version 8 file.
int read_tail_section(const char* dir, const StorageKey* key, bool want_hcov, uint8_t* buf, uint32_t capacity,
                      uint32_t* out_len) {
  // Set first, so a result of 0 with length 0 means that there is nothing to read: no file, a
  // version below 8, or no coverage section.
  if (out_len != nullptr) *out_len = 0;
  if (dir == nullptr) return -1;
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  // A missing snapshot is a normal state and not an error. Other open failures return -2, which
  // keeps input/output trouble apart from -1 for bad contents or arguments.
  if (fd.fd < 0) return errno == ENOENT ? 0 : -2;
  SnapshotFileHeader h;
  uint64_t size = 0;
  // The header reader's errno decides the code: EINVAL and EOPNOTSUPP speak of the contents and
  // give -1, anything else gives -2.
  if (snapshot_read_header_fd(fd.fd, &h, &size) != 0) return (errno == EINVAL || errno == EOPNOTSUPP) ? -1 : -2;
  if (h.version != 8) return 0;
  SnapPayloadSource src;
  src.fd = fd.fd;
  src.len = size - SNAPSHOT_HEADER_BYTES;
  uint8_t* opened = nullptr;
  if (snap_unsealed_refused(key, &h)) return -1;
  // A sealed file is opened whole into memory and the source then reads from there; an unsealed
  // one is read piece by piece through the descriptor. The walk below is the same for both.
  if (h.flags & SNAPSHOT_FLAG_SEALED) {
    uint64_t olen = 0;
    int rc = snap_read_payload(key, fd.fd, &h, size, &opened, &olen);
    if (rc != 0) return rc == -2 ? -2 : -1;
    src.mem = opened;
  }
  struct FreeOnExit {
    // Holds null for an unsealed file, which free accepts, so one holder serves both cases and
    // each later return.
    uint8_t* p;
    ~FreeOnExit() { free(p); }
  } free_opened{opened};
  // Turns a failed step into the right code: -2 if the source met a read error, -1 if the bytes
  // did not have the expected form.
  auto fail = [&src]() { return src.io_error ? -2 : -1; };
  uint64_t p = 0;
  // Passes false so that asking for a tail section leaves the thread's result slots as an earlier
  // read set them.
  if (!walk_to_after_chain(&src, h.account_count, &p, false)) return fail();
  uint8_t th[32];
  // The pending section is optional in version 8, so the next magic is looked at first, and p
  // moves only if it is SDNP. Otherwise the feature section starts at this same p.
  if (src.len - p >= 4) {
    if (!src.read(th, 4, p)) return fail();
    if (get_u32le(th) == SNAP_SECTION_SDNP) {
      if (!src.read(th, SNAP_SDNP_HDR, p)) return fail();
      if (!skip(&p, SNAP_SDNP_HDR + uint64_t(get_u32le(th + 8)) * SNAPSHOT_PENDING_RECORD_BYTES, src.len)) return fail();
    }
  }
  if (!src.read(th, SNAP_FACT_HDR, p)) return fail();
  uint16_t fv = snap_tag_version(th);
  uint64_t flen = get_u32le(th + 8);
  // An empty feature body is invalid. The last test bounds flen, which keeps q below within the
  // payload.
  if (snap_tag_magic(th) != SNAP_SECTION_FACT || (fv != 1 && fv != 2) || snap_tag_hdr_size(th) != SNAP_FACT_HDR ||
      flen == 0 || flen > src.len - p - SNAP_FACT_HDR)
    return -1;
  uint64_t target_off = p + SNAP_FACT_HDR;
  uint64_t target_len = flen;
  uint32_t target_crc = get_u32le(th + 12);
  uint64_t q = p + SNAP_FACT_HDR + flen;
  bool is_hcov = false;
  // The payload may end behind the feature section. The coverage section is then simply absent,
  // which is success with length 0.
  if (q == src.len) {
    if (want_hcov) return 0;
  } else {
    // Anything behind the feature body must be a well-formed coverage section, and this is checked
    // even when the caller asked for the feature body.
    if (!src.read(th, SNAP_HCOV_HDR, q)) return fail();
    uint16_t hv = snap_tag_version(th);
    uint64_t hlen = get_u32le(th + 8);
    // The coverage body has to end exactly at the end of the payload, so trailing bytes are
    // refused.
    if (snap_tag_magic(th) != SNAP_SECTION_HCOV || (hv != 1 && hv != 2) || snap_tag_hdr_size(th) != SNAP_HCOV_HDR ||
        hlen == 0 || hlen != src.len - q - SNAP_HCOV_HDR)
      return -1;
    if (want_hcov) {
      target_off = q + SNAP_HCOV_HDR;
      target_len = hlen;
      target_crc = get_u32le(th + 12);
      is_hcov = true;
    }
  }
  // th holds the coverage header here only if one was read; otherwise it is still the feature
  // header. The value is therefore used under is_hcov alone.
  uint16_t hcov_version = snap_tag_version(th);
  if (buf == nullptr || target_len > capacity) return -1;
  // The body lands in the caller's buffer before its CRC is known, and out_len is still 0. The
  // length is set last and is what marks the bytes as usable.
  if (!src.read(buf, target_len, target_off)) return fail();
  if (wal_crc32(buf, size_t(target_len)) != target_crc) return -1;
  // The version the body itself shows must agree with the one in the section header, a
  // disagreement the CRC over the body cannot reveal.
  if (is_hcov && snapshot_hcov_section_version(buf, size_t(target_len)) != hcov_version) return -1;
  if (out_len != nullptr) *out_len = uint32_t(target_len);
  return 0;
}

}  // namespace

// Returns 0 with the length (0 when there is no such section), -1 for bad contents, a refused file
// or a short buffer, and -2 when reading failed.
int snapshot_store_read_feature_section(const char* dir, const StorageKey* key, uint8_t* buf, uint32_t capacity,
                                        uint32_t* out_len) {
  return read_tail_section(dir, key, false, buf, capacity, out_len);
}

// The feature section in front is still validated by its header, because its length is what
// locates the coverage section.
int snapshot_store_read_history_coverage(const char* dir, const StorageKey* key, uint8_t* buf, uint32_t capacity,
                                         uint32_t* out_len) {
  return read_tail_section(dir, key, true, buf, capacity, out_len);
}

// Serves two calls: with buf null and capacity 0 it validates the section and reports its size,
// with a buffer it copies the body as well. Both load and check the whole payload, and a new
// snapshot may appear in between, so the second call can need more room than the first reported.
int snapshot_store_read_pending_section(const char* dir, const StorageKey* key, uint8_t* buf, uint64_t capacity,
                                        uint64_t* out_len, uint32_t* out_count) {
  if (out_len != nullptr) *out_len = 0;
  if (out_count != nullptr) *out_count = 0;
  if (dir == nullptr) return 0;
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  if (fd.fd < 0) return 0;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd.fd, &h, &size) != 0) return -1;
  // Other versions have no pending section; that is success with count 0, the same answer as for a
  // missing file.
  if (h.version != 7 && h.version != 8) return 0;
  uint8_t* payload = nullptr;
  uint64_t plen = 0;
  // The whole payload is loaded for sealed and unsealed files alike, so the body can be checked in
  // place before any byte is copied out.
  if (snap_read_payload(key, fd.fd, &h, size, &payload, &plen) != 0) return -1;
  struct FreeOnExit {
    uint8_t* p;
    ~FreeOnExit() { free(p); }
  } free_payload{payload};
  SnapPayloadSource src;
  src.mem = payload;
  src.len = plen;
  uint64_t p = 0;
  // Passes true, so this read also leaves the configuration and lanes header values in the
  // thread's result slots.
  if (!walk_to_after_chain(&src, h.account_count, &p, true)) return -1;
  uint8_t sh[SNAP_SDNP_HDR];
  // In version 8 the section may be left out, and the feature section then follows the chain
  // directly. A version 7 file has no such choice and fails the next test without it.
  if (h.version == 8 && src.read(sh, 4, p) && get_u32le(sh) == SNAP_SECTION_FACT) return 0;
  if (!src.read(sh, SNAP_SDNP_HDR, p) || snap_tag_magic(sh) != SNAP_SECTION_SDNP) return -1;
  uint32_t count = get_u32le(sh + 8);
  // The file states its own record size. A different size would make count times the built-in size
  // cover the wrong bytes, so it is refused before body is computed.
  if (get_u32le(sh + 12) != SNAPSHOT_PENDING_RECORD_BYTES) return -1;
  uint64_t body = uint64_t(count) * SNAPSHOT_PENDING_RECORD_BYTES;
  // Compared with what is left behind the section header, so a count larger than the file can back
  // is refused before the CRC reads that many bytes.
  if (body > plen - p - SNAP_SDNP_HDR) return -1;
  const uint8_t* b = payload + p + SNAP_SDNP_HDR;
  if (wal_crc32(b, size_t(body)) != get_u32le(sh + 16)) return -1;
  // No buffer and no capacity asks for the size only, so a caller can allocate before the real read.
  if (count != 0 && !(buf == nullptr && capacity == 0)) {
    // Reached when there are records and the caller gave a buffer or a capacity: a null buffer
    // with a capacity is an error, not a question for the size.
    if (buf == nullptr || body > capacity) return -1;
    memcpy(buf, b, size_t(body));
  }
  if (out_len != nullptr) *out_len = body;
  if (out_count != nullptr) *out_count = count;
  return 0;
}

// On success the caller receives an open descriptor plus the place of the body in the file. The
// body is neither read nor checked here; its stored CRC and section version are passed along for
// whoever reads it.
int snapshot_store_locate_dedup_section(const char* dir, const StorageKey* key, int* out_fd, uint64_t* out_offset,
                                        uint64_t* out_len, uint32_t* out_crc, uint16_t* out_version) {
  if (out_fd != nullptr) *out_fd = -1;
  if (out_offset != nullptr) *out_offset = 0;
  if (out_len != nullptr) *out_len = 0;
  if (out_crc != nullptr) *out_crc = 0;
  if (out_version != nullptr) *out_version = 0;
  if (dir == nullptr) return -1;
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  // 1 means no snapshot exists yet, which the caller can tell apart from the failure code -1.
  if (fd.fd < 0) return errno == ENOENT ? 1 : -1;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd.fd, &h, &size) != 0) return -1;
  // The offset handed out refers to the file itself, and in a sealed file it would point into
  // ciphertext.
  if ((h.flags & SNAPSHOT_FLAG_SEALED) || snap_unsealed_refused(key, &h)) return -1;
  // For a version below 5 the call still succeeds and hands over the descriptor, with offset,
  // length, CRC and section version left at 0. A present section has version 1 or 2, so 0 marks
  // its absence.
  if (h.version >= 5) {
    SnapPayloadSource src;
    src.fd = fd.fd;
    src.len = size - SNAPSHOT_HEADER_BYTES;
    uint64_t p = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
    uint8_t hb[SNAP_SENL_V2_HDR];
    if (!src.read(hb, SNAP_REGS_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_REGS) return -1;
    uint64_t arrays = snap_regs_body_bytes_of_header(hb);
    if (!skip(&p, SNAP_REGS_HDR + arrays, src.len)) return -1;
    if (!src.read(hb, SNAP_GCLC_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_GCLC) return -1;
    snap_slots_from_gclc_header(hb);
    uint32_t n = get_u32le(hb + 8);
    uint32_t ccfg_crc = get_u32le(hb + 12);
    if (!skip(&p, SNAP_GCLC_HDR, src.len)) return -1;
    // As in the streaming read, a configuration that is too long or damaged sets a status in the
    // slots and does not stop the search; a body that cannot be read does.
    if (n > SNAPSHOT_CCFG_MAX) {
      snap_tls()->ccfg_status = -1;
    } else if (n != 0) {
      std::vector<uint8_t> body(n);
      if (!src.read(body.data(), n, p)) return -1;
      snap_slots_ccfg_from_body(body.data(), n, ccfg_crc);
    }
    if (!skip(&p, n, src.len)) return -1;
    if (!src.read(hb, SNAP_SENL_V1_HDR, p)) return -1;
    uint16_t sv = 0, shs = 0;
    if (!senl_header_size(hb, &sv, &shs)) return -1;
    if (shs == SNAP_SENL_V2_HDR && !src.read(hb, SNAP_SENL_V2_HDR, p)) return -1;
    uint32_t k = get_u32le(hb + 8);
    if (snap_tag_magic(hb) != SNAP_SECTION_SENL || k < 1 || k > SNAPSHOT_MAX_LANES) return -1;
    snap_slots_from_lanes_header(hb, shs, sv);
    if (!skip(&p, shs + 8 * uint64_t(k), src.len)) return -1;
    if (!src.read(hb, SNAP_DEDP_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_DEDP) return -1;
    uint64_t dl = 0;
    if (!dedp_body_len(hb, &dl) || snap_tag_hdr_size(hb) != SNAP_DEDP_HDR) return -1;
    // p moves to the start of the body and stays there, since that is the position to report; the
    // second test just confirms that the body fits.
    if (!skip(&p, SNAP_DEDP_HDR, src.len) || dl > src.len - p) return -1;
    // Turns the payload offset into a file offset: with p at 5000 the body starts 5000 bytes
    // behind the end of the snapshot header.
    if (out_offset != nullptr) *out_offset = SNAPSHOT_HEADER_BYTES + p;
    if (out_len != nullptr) *out_len = dl;
    if (out_crc != nullptr) *out_crc = get_u32le(hb + 12);
    if (out_version != nullptr) *out_version = snap_tag_version(hb);
  }
  // Released as the last step, so on each failure above the local holder still owns the descriptor
  // and the caller sees -1.
  if (out_fd != nullptr) *out_fd = fd.release();
  return 0;
}

namespace {

// Opens the current file through the pin and runs the header check: 0, 1 (no file), -1.
int open_checked(const char* dir, SnapFd* fd, SnapshotFileHeader* h, uint64_t* size) {
  if (dir == nullptr) return -1;
  fd->fd = snap_open_current(dir, nullptr, 0);
  // errno is examined directly after the open, before another call can change it. The descriptor
  // sits in the caller's SnapFd from the line above, so a failed header check does not lose it.
  if (fd->fd < 0) return errno == ENOENT ? 1 : -1;
  return snapshot_read_header_fd(fd->fd, h, size) == 0 ? 0 : -1;
}

}  // namespace

// Reads the header alone. The out values are written on success only, so after 1 or -1 the
// caller's variables keep what they held.
int snapshot_store_read_meta(const char* dir, uint32_t* out_account_count, uint64_t* out_seq, uint64_t* out_term,
                             uint64_t* out_size) {
  SnapFd fd;
  SnapshotFileHeader h;
  uint64_t size = 0;
  int rc = open_checked(dir, &fd, &h, &size);
  if (rc != 0) return rc;
  if (out_account_count) *out_account_count = h.account_count;
  if (out_seq) *out_seq = h.seq;
  if (out_term) *out_term = h.term;
  if (out_size) *out_size = size;
  return 0;
}

// Size, seq and term come from the same open file as the descriptor, so they go on describing the
// stream even if a newer snapshot becomes current meanwhile. The caller owns the descriptor after
// a result of 0.
int snapshot_store_open_for_stream(const char* dir, int* out_fd, uint64_t* out_size, uint64_t* out_seq,
                                   uint64_t* out_term) {
  if (out_fd != nullptr) *out_fd = -1;
  SnapFd fd;
  SnapshotFileHeader h;
  uint64_t size = 0;
  int rc = open_checked(dir, &fd, &h, &size);
  if (rc != 0) return rc;
  if (out_size) *out_size = size;
  if (out_seq) *out_seq = h.seq;
  if (out_term) *out_term = h.term;
  if (out_fd != nullptr) *out_fd = fd.release();
  return 0;
}

int snapshot_store_peek_version(const char* dir, uint32_t* out_version, uint64_t* out_seq) {
  if (dir == nullptr || out_version == nullptr || out_seq == nullptr) return -1;
  SnapFd fd;
  SnapshotFileHeader h;
  uint64_t size = 0;
  // Folds the result for a missing file into -1; a caller that must tell the two apart can use
  // snapshot_store_read_meta.
  if (open_checked(dir, &fd, &h, &size) != 0) return -1;
  *out_version = h.version;
  *out_seq = h.seq;
  return 0;
}

int snapshot_store_read_version(const char* dir) {
  SnapFd fd;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (open_checked(dir, &fd, &h, &size) != 0) return -1;
  // The version is at once the result, so the failure value -1 also stands for a missing file.
  return h.version;
}

int snapshot_store_has_registry_sections(const char* dir) {
  int v = snapshot_store_read_version(dir);
  if (v < 0) return -1;
  return v >= 3 ? 1 : 0;  // every version from 3 on carries the registries
}

// Gives 1 when a mode is recorded, 2 when the file is readable but records none, and -1 on failure
// or for a sealed file, as no key is passed in. The descriptor comes from the caller and is not
// closed here, and the thread's result slots stay untouched.
int snapshot_peek_chain_mode_fd(int fd, uint32_t* out_mode) {
  if (out_mode != nullptr) *out_mode = 0;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd, &h, &size) != 0 || (h.flags & SNAPSHOT_FLAG_SEALED)) return -1;
  // Files outside these versions have no chain section this walk could reach, which counts as no
  // recorded mode and not as an error.
  if (h.version < 6 || h.version > 8) return 2;
  SnapPayloadSource src;
  src.fd = fd;
  src.len = size - SNAPSHOT_HEADER_BYTES;
  uint64_t p = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  uint8_t hb[SNAP_SENL_V2_HDR];
  if (!src.read(hb, SNAP_REGS_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_REGS) return -1;
  uint64_t arrays = snap_regs_body_bytes_of_header(hb);
  if (!skip(&p, SNAP_REGS_HDR + arrays, src.len)) return -1;
  if (!src.read(hb, SNAP_GCLC_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_GCLC) return -1;
  if (!skip(&p, SNAP_GCLC_HDR + uint64_t(get_u32le(hb + 8)), src.len)) return -1;
  // The shorter header is enough here: the lane count is at offset 8 in both forms, and shs
  // carries the real size for the skip.
  if (!src.read(hb, SNAP_SENL_V1_HDR, p)) return -1;
  uint16_t sv = 0, shs = 0;
  if (!senl_header_size(hb, &sv, &shs)) return -1;
  uint32_t k = get_u32le(hb + 8);
  if (snap_tag_magic(hb) != SNAP_SECTION_SENL || k > SNAPSHOT_MAX_LANES) return -1;
  if (!skip(&p, shs + 8 * uint64_t(k), src.len)) return -1;
  if (!src.read(hb, SNAP_DEDP_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_DEDP) return -1;
  uint64_t dl = 0;
  if (!dedp_body_len(hb, &dl) || !skip(&p, SNAP_DEDP_HDR, src.len) || !skip(&p, dl, src.len)) return -1;
  if (!src.read(hb, SNAP_CHNS_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_CHNS) return -1;
  uint32_t e = get_u32le(hb + 8);
  // Must precede the read into the fixed array below, which has room for exactly this many
  // entries.
  if (e > SNAPSHOT_MAX_CHAIN_ENTRIES) return -1;
  if (e == 0) return 2;
  uint8_t mode = hb[16];
  uint32_t stored = get_u32le(hb + 12);
  uint8_t entries[SNAPSHOT_MAX_CHAIN_ENTRIES * SnapshotChainEntry::SIZE];
  if (!src.read(entries, uint64_t(e) * SnapshotChainEntry::SIZE, p + SNAP_CHNS_HDR)) return -1;
  // Same formula as chain_crc_bytes in the full readers: the mode byte joins the CRC when it is
  // not 0. The mode is reported only after this matched.
  uint32_t s = wal_crc32_continue(0xFFFFFFFFu, entries, size_t(e) * SnapshotChainEntry::SIZE);
  if (mode != 0) s = wal_crc32_continue(s, &mode, 1);
  if (~s != stored) return -1;
  if (mode == 0) return 2;
  // A stored 255 is reported as mode 0 with result 1, which keeps it apart from a stored 0,
  // reported with result 2. A stored 3 comes back as mode 3 with result 1.
  if (out_mode != nullptr) *out_mode = mode == 255 ? 0 : mode;
  return 1;
}

int snapshot_store_peek_chain_mode(const char* dir, uint32_t* out_mode) {
  if (out_mode != nullptr) *out_mode = 0;
  if (dir == nullptr) return -1;
  SnapFd fd(snap_open_current(dir, nullptr, 0));
  // Adds a fourth result to those of the descriptor variant: 0 when there is no snapshot file.
  if (fd.fd < 0) return errno == ENOENT ? 0 : -1;
  return snapshot_peek_chain_mode_fd(fd.fd, out_mode);
}

// Copies the file from its first byte, header included and just as stored, so a sealed snapshot
// arrives sealed. The buffer comes from malloc and the caller must release it with free.
int snapshot_store_load_blob(const char* dir, uint8_t** out_buf, uint64_t* out_size, uint64_t* out_seq,
                             uint64_t* out_term) {
  if (out_buf != nullptr) *out_buf = nullptr;
  if (out_size != nullptr) *out_size = 0;
  SnapFd fd;
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (open_checked(dir, &fd, &h, &size) != 0) return -1;
  // Keeps the blob below 4 GiB: a size of 4294967295 still passes, 4294967296 does not.
  if (size >= (uint64_t(1) << 32)) return -1;
  uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(size)));
  if (buf == nullptr) return -1;
  ssize_t n = snap_pread_full(fd.fd, buf, size_t(size), 0);
  // A file that became shorter than the size taken from the header check is treated as a failure,
  // so a partly filled buffer is never handed out.
  if (n < 0 || uint64_t(n) != size) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_store", "[snapshot] read blob: %s",
                       n < 0 ? strerror(errno) : "short read");
    free(buf);
    return -1;
  }
  if (out_size != nullptr) *out_size = size;
  if (out_seq != nullptr) *out_seq = h.seq;
  if (out_term != nullptr) *out_term = h.term;
  // Without a place for the pointer nobody could release the buffer, so it is freed here, while
  // size, seq and term are still reported.
  if (out_buf != nullptr) {
    *out_buf = buf;
  } else {
    free(buf);
  }
  return 0;
}

// Reads the account array without looking at later sections. Unsealed files of other versions work
// too, but a sealed one can be read this way only in version 1.
int snapshot_store_read(const char* dir, const StorageKey* key, AccountRecord* accounts, uint32_t capacity,
                        uint32_t* out_count, uint64_t* out_seq, uint64_t* out_term) {
  if (out_count != nullptr) *out_count = 0;
  if (dir == nullptr) return -1;
  char path[SNAPSHOT_PATH_MAX];
  SnapFd fd(snap_open_current(dir, path, sizeof(path)));
  if (fd.fd < 0) {
    if (errno != ENOENT) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "open_failed", "[snapshot] open %s: %s", path,
                         strerror(errno));
    }
    return -1;
  }
  SnapshotFileHeader h;
  uint64_t size = 0;
  if (snapshot_read_header_fd(fd.fd, &h, &size) != 0) return -1;
  uint32_t cap = accounts != nullptr ? capacity : 0;
  // Refused before the buffer is allocated, so the allocation is bounded by the capacity the
  // caller gave.
  if (h.account_count > cap) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "snapshot_store", "[snapshot] too many accounts: %u > max %u",
                       h.account_count, cap);
    return -1;
  }
  size_t bytes = size_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  // The accounts pass through a private buffer, so the caller's array is not touched until the
  // seal or the CRC has been accepted.
  std::vector<uint8_t> buf(bytes);
  ssize_t n = snap_pread_full(fd.fd, buf.data(), bytes, SNAPSHOT_HEADER_BYTES);
  if (n < 0 || size_t(n) != bytes) {
    ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "read_failed", "[snapshot] short account payload read");
    return -1;
  }
  if (snap_unsealed_refused(key, &h)) return -1;
  if (h.flags & SNAPSHOT_FLAG_SEALED) {
    if (key == nullptr) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "crypto_failed",
                         "[snapshot] encrypted snapshot requires storage encryption key");
      return -1;
    }
    // The tag covers the whole payload, which is the account array only in a version 1 file.
    if (h.version != 1 || snap_open_sealed(key, &h, buf.data(), bytes) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "crypto_failed",
                         "[snapshot] decrypt/authenticate payload failed");
      return -1;
    }
  } else if (h.flags & SNAPSHOT_FLAG_PAYLOAD_CRC) {
    // The else branch matters: the tag field holds this CRC in an unsealed file only, while in a
    // sealed file it belongs to the seal.
    uint32_t actual = wal_crc32(buf.data(), bytes);
    uint32_t stored = get_u32le(h.tag);
    if (actual != stored) {
      ledger_log_message(LOG_LEVEL_ERROR, SNAP_LOG_COMPONENT, "integrity_error",
                         "[snapshot] account CRC mismatch stored=%08x actual=%08x", stored, actual);
      return -1;
    }
  }
  // Skipped for an empty snapshot, where accounts may be null.
  if (bytes) memcpy(accounts, buf.data(), bytes);
  // The count was 0 until this point. seq and term, in contrast, are not cleared at the start, so
  // they are meaningful after a result of 0 alone.
  if (out_count != nullptr) *out_count = h.account_count;
  if (out_seq != nullptr) *out_seq = h.seq;
  if (out_term != nullptr) *out_term = h.term;
  ledger_log_message(LOG_LEVEL_INFO, SNAP_LOG_COMPONENT, "loaded", "[snapshot] loaded %u accounts from %s (seq=%llu term=%llu)",
                     h.account_count, path, (unsigned long long)h.seq, (unsigned long long)h.term);
  return 0;
}

namespace {

// Collects into an array owned by the caller; count is a pointer, so the caller's total is current
// after each add, even if the walk later fails.
struct ScanList {
  SnapshotSectionVersion* entries;
  uint32_t capacity;
  uint32_t* count;
  void add(const char* name, uint16_t version) {
    // Entries beyond the capacity are dropped without an error, and the count covers stored
    // entries only. With capacity 4, a version 8 file with all eight sections reports its first
    // four; a null array reports 0.
    if (*count < capacity && entries != nullptr) {
      entries[*count].name = name;
      entries[*count].version = version;
      (*count)++;
    }
  }
};

// Walks headers only and checks no CRC, so it tells which formats a file uses, not whether its
// contents are intact. A section is listed once its magic matches, before its size is checked, so
// a result of -1 may come with a partly filled list.
int scan_walk(SnapPayloadSource* src, const SnapshotFileHeader& h, ScanList* list) {
  uint64_t p = uint64_t(h.account_count) * SNAPSHOT_ACCOUNT_BYTES;
  uint8_t hb[SNAP_SENL_V2_HDR];
  if (!src->read(hb, SNAP_REGS_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_REGS) return -1;
  list->add("snapshot_registry", snap_tag_version(hb));
  uint64_t arrays = snap_regs_body_bytes_of_header(hb);
  if (!skip(&p, SNAP_REGS_HDR + arrays, src->len)) return -1;
  if (!src->read(hb, SNAP_GCLC_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_GCLC) return -1;
  list->add("snapshot_cluster_config", snap_tag_version(hb));
  if (!skip(&p, SNAP_GCLC_HDR + uint64_t(get_u32le(hb + 8)), src->len)) return -1;
  if (!src->read(hb, SNAP_SENL_V1_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_SENL) return -1;
  list->add("snapshot_lanes", snap_tag_version(hb));
  uint16_t sv = 0, shs = 0;
  if (!senl_header_size(hb, &sv, &shs)) return -1;
  if (!skip(&p, shs + 8 * uint64_t(get_u32le(hb + 8)), src->len)) return -1;
  if (!src->read(hb, SNAP_DEDP_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_DEDP) return -1;
  list->add("snapshot_dedup", snap_tag_version(hb));
  uint64_t dl = 0;
  // Two skips for the same reason as in walk_to_after_chain: a 64-bit length plus the header size
  // could wrap.
  if (!dedp_body_len(hb, &dl) || !skip(&p, SNAP_DEDP_HDR, src->len) || !skip(&p, dl, src->len)) return -1;
  if (h.version == 5) return 0;
  if (!src->read(hb, SNAP_CHNS_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_CHNS) return -1;
  list->add("snapshot_chain", snap_tag_version(hb));
  if (!skip(&p, SNAP_CHNS_HDR + uint64_t(get_u32le(hb + 8)) * SnapshotChainEntry::SIZE, src->len)) return -1;
  if (h.version == 6) return 0;
  // Tries the pending section without insisting on it. If the magic differs, p has not moved and
  // the feature header is read from the same position below.
  bool have_sdnp = src->read(hb, SNAP_SDNP_HDR, p) && snap_tag_magic(hb) == SNAP_SECTION_SDNP;
  // A read error also leaves have_sdnp false, so it has to be ruled out before false can mean that
  // the section is absent.
  if (src->io_error) return -1;
  if (have_sdnp) {
    list->add("snapshot_pending", snap_tag_version(hb));
    if (!skip(&p, SNAP_SDNP_HDR + uint64_t(get_u32le(hb + 8)) * SNAPSHOT_PENDING_RECORD_BYTES, src->len)) return -1;
  } else if (h.version == 7) {
    // Version 7 must have the pending section; in version 8 it is optional.
    return -1;
  }
  if (h.version == 7) return 0;
  if (!src->read(hb, SNAP_FACT_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_FACT) return -1;
  list->add("snapshot_fact", snap_tag_version(hb));
  if (!skip(&p, SNAP_FACT_HDR + uint64_t(get_u32le(hb + 8)), src->len)) return -1;
  // Bytes left behind the feature body must begin with a coverage header. Its body length is not
  // examined, since nothing is walked after it.
  if (p < src->len) {
    if (!src->read(hb, SNAP_HCOV_HDR, p) || snap_tag_magic(hb) != SNAP_SECTION_HCOV) return -1;
    list->add("snapshot_hcov", snap_tag_version(hb));
  }
  return 0;
}

}  // namespace

// Returns 0 with the list, 1 for a snapshot this scan does not cover, and -1 on failure. The path
// names the file itself, not the store directory, so a file other than the current one can be
// scanned.
int snapshot_store_section_versions(const char* path, SnapshotSectionVersion* entries, uint32_t capacity,
                                    uint32_t* out_count) {
  uint32_t local_count = 0;
  // A local counter stands in when the caller wants no count, because the list relies on it to
  // find the next free entry.
  uint32_t* count = out_count != nullptr ? out_count : &local_count;
  *count = 0;
  if (path == nullptr) return -1;
  SnapFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return -1;
  uint8_t raw[SNAPSHOT_HEADER_BYTES];
  ssize_t n = snap_pread_full(fd.fd, raw, sizeof(raw), 0);
  struct stat st;
  if (n != ssize_t(sizeof(raw)) || fstat(fd.fd, &st) != 0) return -1;
  SnapshotFileHeader h;
  snapshot_header_decode(raw, &h);
  // Sealed files cannot be walked without a key, and versions outside 5 to 8 are not laid out as
  // the walk expects. Both give 1 with an empty list, which is not a failure.
  if ((h.flags & SNAPSHOT_FLAG_SEALED) || h.version < 5 || h.version > 8) return 1;
  SnapPayloadSource src;
  src.fd = fd.fd;
  // A file too short to hold the header has already returned above, so this subtraction starts
  // from a size that covers it.
  src.len = uint64_t(st.st_size) - SNAPSHOT_HEADER_BYTES;
  ScanList list{entries, capacity, count};
  return scan_walk(&src, h, &list);
}
